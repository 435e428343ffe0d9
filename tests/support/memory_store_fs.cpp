/*
 * Models a POSIX-style file system in memory for tests. Calls name files under the mount path;
 * numbered inodes hold either folder entries or file bytes, and descriptors point at inodes. Each
 * call asks begin() whether a scheduled fault or stop is due, resolves its name through split,
 * placeFull or placeAt and walk into a Place, applies the change, and passes the result through
 * finish, which sets errno and may add a trace line. A change marks its inode dirty; fsync,
 * syncAll and makeDurable copy live entries or bytes into durable copies, and powerCut restores
 * the durable copy of every dirty inode. The set-up helpers at the end change the tree directly,
 * with no call count, fault or trace.
 */
#include "tests/support/memory_store_fs.h"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <utility>

namespace testsupport {

namespace {

// The open flags the model knows; any other answers EINVAL.
constexpr int kKnownOpenFlags = O_ACCMODE | O_CREAT | O_EXCL | O_TRUNC | O_APPEND | O_DIRECTORY |
                                O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_LARGEFILE;
// st_mtim of clock 0.
constexpr time_t kEpoch = 1700000000;

// Splits a name into its components: empty and "." components are dropped, ".." pops the one
// before it when dotDotPops (full paths), else answers EINVAL. trailing: the last component is
// followed by '/' or "/." (it must be a folder).
int split(std::string_view name, bool dotDotPops, std::vector<std::string_view>* parts,
          bool* trailing) {
  // Examples: "a/./b/" gives {a, b} with trailing set; with dotDotPops, "a/b/.." gives {a} with
  // trailing set (a must be a folder), and "a/.." gives {} with trailing clear.
  parts->clear();
  *trailing = false;
  std::size_t i = 0;
  while (i < name.size()) {
    const std::size_t slash = name.find('/', i);
    const std::size_t end = slash == std::string_view::npos ? name.size() : slash;
    const std::string_view part = name.substr(i, end - i);
    if (part.empty() || part == ".") {
      // An empty or "." part after a real one means the part before it must be a folder; leading
      // ones, such as the empty part before a path's first '/', say nothing.
      if (!parts->empty()) *trailing = true;
    } else if (part == "..") {
      if (!dotDotPops) return EINVAL;
      // ".." at the top stays at the top, as the root's parent is the root.
      if (!parts->empty()) parts->pop_back();
      *trailing = !parts->empty();
    } else {
      parts->push_back(part);
      *trailing = false;
    }
    // Skips the slash; when no slash is left, i passes the end and the loop stops.
    i = end + 1;
  }
  // A final '/' leaves an empty part that the loop never visits ("a/" stops right after "a"), so
  // the flag is set here.
  if (!name.empty() && name.back() == '/' && !parts->empty()) *trailing = true;
  return 0;
}

// An empty folder stands for the mount root, so paths come out relative to it: join("", "a") is
// "a", not "/a".
std::string join(const std::string& folder, std::string_view name) {
  if (folder.empty()) return std::string(name);
  return folder + "/" + std::string(name);
}

// Codes not listed answer nullptr, and finish then prints "errno <number>".
const char* errnoName(int error) {
  switch (error) {
    case ENOENT:
      return "ENOENT";
    case EEXIST:
      return "EEXIST";
    case ENOTDIR:
      return "ENOTDIR";
    case EISDIR:
      return "EISDIR";
    case ENOTEMPTY:
      return "ENOTEMPTY";
    case EBADF:
      return "EBADF";
    case EINVAL:
      return "EINVAL";
    case ENOSPC:
      return "ENOSPC";
    case EDQUOT:
      return "EDQUOT";
    case EIO:
      return "EIO";
    case EINTR:
      return "EINTR";
    case EWOULDBLOCK:
      return "EWOULDBLOCK";
    case EFBIG:
      return "EFBIG";
    case ELOOP:
      return "ELOOP";
    case EROFS:
      return "EROFS";
    case EACCES:
      return "EACCES";
    default:
      return nullptr;
  }
}

// Renders flags for the trace: O_WRONLY|O_CREAT|O_TRUNC gives "O_WRONLY|O_CREAT|O_TRUNC", and any
// bits missing from the table are added as one hex part.
std::string flagsText(int flags) {
  std::string text;
  switch (flags & O_ACCMODE) {
    case O_RDONLY:
      text = "O_RDONLY";
      break;
    case O_WRONLY:
      text = "O_WRONLY";
      break;
    case O_RDWR:
      text = "O_RDWR";
      break;
    default:
      // Both access bits set is no valid mode; open and openAt refuse it with EINVAL, but the
      // trace still shows it.
      text = "O_ACCMODE";
      break;
  }
  int rest = flags & ~O_ACCMODE;
  static const std::pair<int, const char*> kNames[] = {
      {O_CREAT, "O_CREAT"},       {O_EXCL, "O_EXCL"},           {O_TRUNC, "O_TRUNC"},
      {O_APPEND, "O_APPEND"},     {O_DIRECTORY, "O_DIRECTORY"}, {O_NOFOLLOW, "O_NOFOLLOW"},
      {O_NONBLOCK, "O_NONBLOCK"}, {O_CLOEXEC, "O_CLOEXEC"}};
  for (const auto& [bit, name] : kNames) {
    if ((rest & bit) != 0) {
      text += "|";
      text += name;
      // Each named bit is cleared once shown, so whatever remains afterwards is exactly the
      // unnamed bits.
      rest &= ~bit;
    }
  }
  if (rest != 0) {
    char hex[16];
    // At most "|0x" plus eight hex digits and a NUL, which fits the 16-byte buffer.
    std::snprintf(hex, sizeof hex, "|0x%x", static_cast<unsigned>(rest));
    text += hex;
  }
  return text;
}

// "<descriptor>:<name>", as the trace shows the name of an *At call.
std::string shownAt(int dir, const char* name) {
  return std::to_string(dir) + ":" + (name != nullptr ? name : "(null)");
}

}  // namespace

// Parts of the mount path are kept so placeFull can match and strip them from every full path.
MemoryStoreFs::MemoryStoreFs(std::string mountPath) : mount_(std::move(mountPath)) {
  std::vector<std::string_view> parts;
  bool trailing = false;
  (void)split(mount_, true, &parts, &trailing);
  for (std::string_view p : parts) mountParts_.emplace_back(p);
  // The root inode is made before any other, with no entry naming it.
  const ino_t root = makeInode(true);
  // recountLinks gives the root this same single link.
  node(root).links = 1;  // named by the mount
}

// ---- Faults and the trace ----

void MemoryStoreFs::failAt(std::uint64_t n, int error, bool sticky) {
  // Call number n fails with error; with sticky, every later call fails too. fired_ starts clear
  // so a test can see whether the fault was hit.
  failAt_ = n;
  failError_ = error;
  failSticky_ = sticky;
  fired_ = false;
}

void MemoryStoreFs::stopAt(std::uint64_t n) {
  stopAt_ = n;
  stopped_ = false;
}

void MemoryStoreFs::clearFaults() {
  failAt_ = 0;
  stopAt_ = 0;
  fired_ = false;
  stopped_ = false;
  writeLimit_ = 0;
}

// Every call is counted, failed ones included, so n in failAt and stopAt counts all calls since
// the start.
MemoryStoreFs::Call MemoryStoreFs::begin() {
  ++count_;
  Call call;
  // A stop wins over a fault and, through >=, fails this call and every later one with EIO until
  // kill or clearFaults clears stopAt_.
  if (stopAt_ != 0 && count_ >= stopAt_) {
    call.error = EIO;
    call.stop = true;
  } else if (failAt_ != 0 && (count_ == failAt_ || (failSticky_ && count_ > failAt_))) {
    call.error = failError_;
    // A sticky full disk or quota fault is only armed here: callers check call.error again just at
    // the steps that need room, so reads and other calls still succeed.
    call.ifSpace = failSticky_ && (failError_ == ENOSPC || failError_ == EDQUOT);
  }
  return call;
}

// Marks the call so finish labels the trace line "(stop)" or "(fault)", and records that a stop or
// fault really fired.
int MemoryStoreFs::inject(Call& call) {
  call.used = true;
  if (call.stop) {
    stopped_ = true;
  } else {
    fired_ = true;
  }
  return call.error;
}

template <class Describe>
long long MemoryStoreFs::finish(const Call& call, long long result, int error, Describe describe,
                                const std::string* opened) {
  // errno is set before the trace check, so it is right whether or not tracing is on.
  if (result < 0) errno = error;
  if (!trace_) return result;
  // describe runs only when tracing, so untraced calls never build the text; a line looks like "5
  // close 3 = 0" or "6 close 3 = -1 EBADF".
  std::string line = std::to_string(count_) + " " + describe() + " = " + std::to_string(result);
  if (result < 0) {
    const char* name = errnoName(error);
    line += " ";
    line += name != nullptr ? name : "errno " + std::to_string(error);
    if (call.used) line += call.stop ? " (stop)" : " (fault)";
  } else if (opened != nullptr) {
    // A successful open adds the path it opened, "." for the mount root.
    line += " " + (opened->empty() ? std::string(".") : *opened);
  }
  traceLines_.push_back(std::move(line));
  return result;
}

std::string MemoryStoreFs::traceText() const {
  std::string text;
  for (const std::string& line : traceLines_) text += line + "\n";
  return text;
}

// ---- Inodes and descriptors ----

ino_t MemoryStoreFs::makeInode(bool folder) {
  // Collects before allocating once the map reaches the threshold; the next threshold is twice the
  // survivors, at least 256 (300 survivors give 600, 50 give 256).
  if (inodes_.size() >= collectAt_) {
    collect();
    collectAt_ = std::max<std::size_t>(256, 2 * inodes_.size());
  }
  // Numbers only grow, so an inode number is never reused even after collection. New inodes start
  // with no links; callers set them.
  const ino_t number = nextInode_++;
  Inode& inode = inodes_[number];
  inode.folder = folder;
  inode.time = clock_;
  return number;
}

// nullptr for a negative, out-of-range or closed descriptor.
MemoryStoreFs::Descriptor* MemoryStoreFs::descriptor(int fd) {
  if (fd < 0 || static_cast<std::size_t>(fd) >= descriptors_.size()) return nullptr;
  Descriptor& d = descriptors_[static_cast<std::size_t>(fd)];
  return d.open ? &d : nullptr;
}

// The lowest free slot from 3 up is used, as POSIX hands out the lowest free number; 0 to 2 are
// never handed out.
int MemoryStoreFs::newDescriptor(ino_t inode, int flags, std::string shown) {
  std::size_t fd = 3;
  while (fd < descriptors_.size() && descriptors_[fd].open) ++fd;
  if (fd >= descriptors_.size()) descriptors_.resize(fd + 1);
  Descriptor& d = descriptors_[fd];
  d.open = true;
  d.inode = inode;
  d.offset = 0;
  // Readable unless opened O_WRONLY, writable unless O_RDONLY. The offset starts at 0 even with
  // O_APPEND, since write picks the end at each call.
  d.readable = (flags & O_ACCMODE) != O_WRONLY;
  d.writable = (flags & O_ACCMODE) != O_RDONLY;
  d.append = (flags & O_APPEND) != 0;
  d.shown = std::move(shown);
  ++openCount_;
  return static_cast<int>(fd);
}

void MemoryStoreFs::release(int fd) {
  Descriptor& d = descriptors_[static_cast<std::size_t>(fd)];
  const auto held = locks_.find(d.inode);
  // The lock goes only if this descriptor holds it; another descriptor's lock on the same inode
  // stays.
  if (held != locks_.end() && held->second == fd) locks_.erase(held);
  // Resetting the slot marks it closed; the vector never shrinks, so the number can be reused.
  d = Descriptor{};
  --openCount_;
}

// Drops every inode that neither an entry, a durable entry nor a descriptor reaches from the
// root.
void MemoryStoreFs::collect() {
  // Open descriptors are roots too, so an unlinked file that is still open survives; durable
  // entries are followed so powerCut can bring their inodes back.
  std::set<ino_t> reached;
  std::vector<ino_t> todo{kRoot};
  for (const Descriptor& d : descriptors_) {
    if (d.open) todo.push_back(d.inode);
  }
  while (!todo.empty()) {
    const ino_t number = todo.back();
    todo.pop_back();
    // The reached set stops the walk from visiting an inode twice when several entries name it.
    if (!reached.insert(number).second) continue;
    const Inode& inode = node(number);
    for (const auto& [name, child] : inode.entries) todo.push_back(child);
    for (const auto& [name, child] : inode.durableEntries) todo.push_back(child);
  }
  for (auto it = inodes_.begin(); it != inodes_.end();) {
    // erase answers the next iterator, so the loop advances whether or not it erased.
    it = reached.count(it->first) != 0 ? std::next(it) : inodes_.erase(it);
  }
}

// Links count live entries only; powerCut needs this after it swaps entries back to their durable
// state.
void MemoryStoreFs::recountLinks() {
  for (auto& [number, inode] : inodes_) inode.links = number == kRoot ? 1 : 0;
  for (auto& [number, inode] : inodes_) {
    for (const auto& [name, child] : inode.entries) node(child).links++;
  }
}

// Only dirty inodes copy: a folder's entries or a file's bytes become the state powerCut returns
// to.
void MemoryStoreFs::syncInode(Inode& inode) {
  if (!inode.dirty) return;
  if (inode.folder) {
    inode.durableEntries = inode.entries;
  } else {
    inode.durableBytes = inode.bytes;
  }
  inode.dirty = false;
}

bool MemoryStoreFs::anyDirty() const {
  return std::any_of(inodes_.begin(), inodes_.end(),
                     [](const auto& item) { return item.second.dirty; });
}

// Times are kEpoch plus the inode's logical clock, the same for all three stamps.
void MemoryStoreFs::fill(ino_t number, struct stat* st) const {
  const Inode& inode = node(number);
  *st = {};
  st->st_dev = kDevice;
  st->st_ino = number;
  if (inode.folder) {
    st->st_mode = S_IFDIR | 0755;
    nlink_t links = 0;
    // A folder with no links has been removed and reports 0; otherwise 2 plus one per subfolder,
    // so a folder holding two subfolders and a file reports 4.
    if (inode.links != 0) {
      links = 2;
      for (const auto& [name, child] : inode.entries) links += node(child).folder ? 1 : 0;
    }
    st->st_nlink = links;
  } else {
    st->st_mode = S_IFREG | 0644;
    st->st_nlink = inode.links;
    st->st_size = static_cast<off_t>(inode.bytes.size());
  }
  st->st_mtim.tv_sec = kEpoch + static_cast<time_t>(inode.time);
  st->st_atim = st->st_mtim;
  st->st_ctim = st->st_mtim;
}

// ---- Names ----

int MemoryStoreFs::walk(ino_t start, std::string shown, const std::vector<std::string_view>& parts,
                        bool trailing, Place* out) const {
  // Resolves every part but the last, which stays a leaf for target; shown grows with each part
  // for the trace and for descriptors.
  ino_t current = start;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    const Inode& folder = node(current);
    if (!folder.folder) return ENOTDIR;
    const auto it = folder.entries.find(std::string(parts[i]));
    if (it == folder.entries.end()) return ENOENT;
    current = it->second;
    shown = join(shown, parts[i]);
  }
  // The leaf's parent must be a folder, so "file/x" fails with ENOTDIR rather than ENOENT.
  if (!node(current).folder) return ENOTDIR;
  out->parent = current;
  // No parts means the Place names the start folder itself, with an empty leaf.
  out->leaf = parts.empty() ? std::string() : std::string(parts.back());
  out->trailing = trailing;
  out->shown = parts.empty() ? shown : join(shown, parts.back());
  return 0;
}

// Only absolute paths under the mount resolve; a relative path or one outside the mount answers
// ENOENT.
int MemoryStoreFs::placeFull(const char* path, Place* out) const {
  if (path == nullptr) return EFAULT;
  const std::string_view text(path);
  if (text.empty() || text.front() != '/') return ENOENT;
  std::vector<std::string_view> parts;
  bool trailing = false;
  (void)split(text, true, &parts, &trailing);
  if (parts.size() < mountParts_.size()) return ENOENT;
  for (std::size_t i = 0; i < mountParts_.size(); ++i) {
    if (parts[i] != mountParts_[i]) return ENOENT;
  }
  parts.erase(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(mountParts_.size()));
  // Trailing is dropped when the path names the mount root, which is a folder anyway.
  return walk(kRoot, "", parts, trailing && !parts.empty(), out);
}

// Relative names resolve against a folder descriptor; AT_FDCWD has no meaning here and answers
// ENOENT, and an absolute name ignores dir.
int MemoryStoreFs::placeAt(int dir, const char* name, Place* out) const {
  if (name == nullptr) return EFAULT;
  const std::string_view text(name);
  if (text.empty()) return ENOENT;
  if (text.front() == '/') return placeFull(name, out);
  if (dir == AT_FDCWD) return ENOENT;
  if (dir < 0 || static_cast<std::size_t>(dir) >= descriptors_.size() ||
      !descriptors_[static_cast<std::size_t>(dir)].open) {
    return EBADF;
  }
  const Descriptor& d = descriptors_[static_cast<std::size_t>(dir)];
  if (!node(d.inode).folder) return ENOTDIR;
  std::vector<std::string_view> parts;
  bool trailing = false;
  // ".." is refused in relative names (EINVAL), so such a name never leaves dir.
  if (const int error = split(text, false, &parts, &trailing); error != 0) return error;
  return walk(d.inode, d.shown, parts, trailing, out);
}

// Answers 0 when the leaf has no entry; an empty leaf names the parent folder itself.
ino_t MemoryStoreFs::target(const Place& place, int* error) const {
  *error = 0;
  if (place.leaf.empty()) return place.parent;
  const Inode& folder = node(place.parent);
  const auto it = folder.entries.find(place.leaf);
  if (it == folder.entries.end()) return 0;
  // A file named with a trailing '/' sets ENOTDIR but is still answered, so callers can tell it
  // from a missing name.
  if (place.trailing && !node(it->second).folder) *error = ENOTDIR;
  return it->second;
}

// Whether folder is ancestor or lies below it.
bool MemoryStoreFs::below(ino_t folder, ino_t ancestor) const {
  // Depth-first over subfolders only, since a file cannot contain a folder; renameAt uses it to
  // refuse moving a folder into its own subtree.
  std::vector<ino_t> todo{ancestor};
  while (!todo.empty()) {
    const ino_t number = todo.back();
    todo.pop_back();
    if (number == folder) return true;
    for (const auto& [name, child] : node(number).entries) {
      if (node(child).folder) todo.push_back(child);
    }
  }
  return false;
}

// ---- The calls ----

int MemoryStoreFs::doOpen(Call& call, const Place& place, int flags, int* fd) {
  int error = 0;
  ino_t number = target(place, &error);
  if (error != 0) return error;
  const int access = flags & O_ACCMODE;
  // A missing name is created only with O_CREAT and a leaf without trailing '/'.
  if (number == 0) {
    if ((flags & O_CREAT) == 0) return ENOENT;
    if (place.trailing) return EISDIR;
    if (removed(place.parent)) return ENOENT;
    if (call.error != 0) return inject(call);  // only a full disk gets here: a new file needs room
    number = makeInode(false);
    const std::uint64_t now = tick();
    Inode& folder = node(place.parent);
    // The new entry lives only in the parent's live entries and marks the parent dirty: after a
    // power cut the name is gone unless the folder was synced. The empty file itself is not dirty.
    folder.entries[place.leaf] = number;
    folder.dirty = true;
    folder.time = now;
    Inode& file = node(number);
    file.links = 1;
    file.time = now;
  } else {
    // With O_CREAT|O_EXCL, an existing name fails even if it is a folder.
    if ((flags & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL)) return EEXIST;
    Inode& inode = node(number);
    if (inode.folder) {
      // Folders open only read-only and without O_CREAT or O_TRUNC.
      if (access != O_RDONLY || (flags & (O_CREAT | O_TRUNC)) != 0) return EISDIR;
    } else {
      if ((flags & O_DIRECTORY) != 0) return ENOTDIR;
      // O_TRUNC empties the file whatever the access mode.
      if ((flags & O_TRUNC) != 0) {
        inode.bytes.clear();
        inode.dirty = true;
        inode.time = tick();
      }
    }
  }
  *fd = newDescriptor(number, flags, place.shown);
  return 0;
}

// The mode argument is ignored: the model has no permissions.
int MemoryStoreFs::open(const char* path, int flags, mode_t) {
  Call call = begin();
  int fd = -1;
  Place place;
  int error = 0;
  // A scheduled non-space fault fires before any checking, so it hits even calls with bad
  // arguments.
  if (call.error != 0 && !call.ifSpace) {
    error = inject(call);
  } else if ((flags & ~kKnownOpenFlags) != 0 || (flags & O_ACCMODE) == O_ACCMODE ||
             (flags & (O_CREAT | O_DIRECTORY)) == (O_CREAT | O_DIRECTORY)) {
    error = EINVAL;
  } else {
    error = placeFull(path, &place);
    if (error == 0) error = doOpen(call, place, flags, &fd);
  }
  return static_cast<int>(finish(
      call, error == 0 ? fd : -1, error,
      [&] { return std::string("open ") + (path ? path : "(null)") + " " + flagsText(flags); },
      &place.shown));
}

int MemoryStoreFs::openAt(int dir, const char* name, int flags, mode_t) {
  Call call = begin();
  int fd = -1;
  Place place;
  int error = 0;
  if (call.error != 0 && !call.ifSpace) {
    error = inject(call);
  } else if ((flags & ~kKnownOpenFlags) != 0 || (flags & O_ACCMODE) == O_ACCMODE ||
             (flags & (O_CREAT | O_DIRECTORY)) == (O_CREAT | O_DIRECTORY)) {
    error = EINVAL;
  } else {
    error = placeAt(dir, name, &place);
    if (error == 0) error = doOpen(call, place, flags, &fd);
  }
  return static_cast<int>(finish(
      call, error == 0 ? fd : -1, error,
      [&] { return "openAt " + shownAt(dir, name) + " " + flagsText(flags); }, &place.shown));
}

// Follows open: an existing name answers EEXIST even when it is a file or carries a bad trailing
// '/', and a sticky space fault fires only when a folder would be made.
int MemoryStoreFs::mkdirAt(int dir, const char* name, mode_t) {
  Call call = begin();
  Place place;
  int error = 0;
  if (call.error != 0 && !call.ifSpace) {
    error = inject(call);
  } else if ((error = placeAt(dir, name, &place)) == 0) {
    int ignored = 0;
    if (target(place, &ignored) != 0) {
      error = EEXIST;
    } else if (removed(place.parent)) {
      error = ENOENT;
    } else if (call.error != 0) {
      error = inject(call);
    } else {
      const ino_t number = makeInode(true);
      const std::uint64_t now = tick();
      Inode& parent = node(place.parent);
      parent.entries[place.leaf] = number;
      parent.dirty = true;
      parent.time = now;
      Inode& folder = node(number);
      folder.links = 1;
      folder.time = now;
    }
  }
  return static_cast<int>(
      finish(call, error == 0 ? 0 : -1, error, [&] { return "mkdirAt " + shownAt(dir, name); }));
}

// With no open descriptor a pending fault is reported instead of EBADF; with one, the descriptor
// is closed first.
int MemoryStoreFs::close(int fd) {
  Call call = begin();
  int error = 0;
  if (descriptor(fd) == nullptr) {
    error = call.error != 0 && !call.ifSpace ? inject(call) : EBADF;
  } else {
    release(fd);  // even when the call fails, as Linux does
    if (call.error != 0 && !call.ifSpace) error = inject(call);
  }
  return static_cast<int>(
      finish(call, error == 0 ? 0 : -1, error, [&] { return "close " + std::to_string(fd); }));
}

// Reads at offset without moving the descriptor's offset; an offset past the end reads 0 bytes.
// For a 10-byte file, size 5 at offset 8 copies 2 bytes.
ssize_t MemoryStoreFs::pread(int fd, void* data, std::size_t size, off_t offset) {
  Call call = begin();
  ssize_t n = -1;
  int error = 0;
  const Descriptor* d = descriptor(fd);
  if (call.error != 0 && !call.ifSpace) {
    error = inject(call);
  } else if (d == nullptr || !d->readable) {
    error = EBADF;
  } else if (node(d->inode).folder) {
    error = EISDIR;
  } else if (offset < 0) {
    error = EINVAL;
  } else {
    const std::string& bytes = node(d->inode).bytes;
    const std::size_t from = std::min(bytes.size(), static_cast<std::size_t>(offset));
    const std::size_t count = std::min(size, bytes.size() - from);
    if (count != 0) std::memcpy(data, bytes.data() + from, count);
    n = static_cast<ssize_t>(count);
  }
  return static_cast<ssize_t>(finish(call, n, error, [&] {
    return "pread " + std::to_string(fd) + " " + std::to_string(size) + "@" +
           std::to_string(offset);
  }));
}

// A zero-size write answers 0 before the sticky space check, so it never fails for lack of room.
ssize_t MemoryStoreFs::write(int fd, const void* data, std::size_t size) {
  Call call = begin();
  ssize_t n = -1;
  int error = 0;
  Descriptor* d = descriptor(fd);
  if (call.error != 0 && !call.ifSpace) {
    error = inject(call);
  } else if (d == nullptr || !d->writable) {
    error = EBADF;
  } else if (size == 0) {
    n = 0;
  } else if (call.error != 0) {
    error = inject(call);
  } else {
    Inode& file = node(d->inode);
    // writeLimit_ forces short writes: size 100 with a limit of 30 writes 30 and answers 30, and
    // the caller must write the rest.
    const std::size_t count = writeLimit_ != 0 ? std::min(size, writeLimit_) : size;
    // Append writes at the current end whatever the offset; either way the offset afterwards
    // points past the written bytes.
    const off_t at = d->append ? static_cast<off_t>(file.bytes.size()) : d->offset;
    // Written as a subtraction so at plus count cannot overflow off_t.
    if (at > kMaxFileBytes || static_cast<off_t>(count) > kMaxFileBytes - at) {
      error = EFBIG;
    } else {
      const std::size_t from = static_cast<std::size_t>(at);
      // Writing past the end fills the gap with zeros.
      if (file.bytes.size() < from + count) file.bytes.resize(from + count, '\0');
      file.bytes.replace(from, count, static_cast<const char*>(data), count);
      file.dirty = true;
      file.time = tick();
      d->offset = at + static_cast<off_t>(count);
      n = static_cast<ssize_t>(count);
    }
  }
  return static_cast<ssize_t>(finish(
      call, n, error, [&] { return "write " + std::to_string(fd) + " " + std::to_string(size); }));
}

// An offset past the end is allowed; only a negative or overflowing result answers EINVAL.
off_t MemoryStoreFs::seek(int fd, off_t offset, int whence) {
  Call call = begin();
  off_t result = -1;
  int error = 0;
  Descriptor* d = descriptor(fd);
  if (call.error != 0 && !call.ifSpace) {
    error = inject(call);
  } else if (d == nullptr) {
    error = EBADF;
  } else {
    off_t base = 0;
    if (whence == SEEK_SET) {
      base = 0;
    } else if (whence == SEEK_CUR) {
      base = d->offset;
    } else if (whence == SEEK_END) {
      base = static_cast<off_t>(node(d->inode).bytes.size());
    } else {
      error = EINVAL;
    }
    off_t to = 0;
    // __builtin_add_overflow detects an off_t overflow such as SEEK_END with a huge offset; an
    // invalid whence already set error and skips this.
    if (error == 0 && (__builtin_add_overflow(base, offset, &to) || to < 0)) error = EINVAL;
    if (error == 0) result = d->offset = to;
  }
  return static_cast<off_t>(finish(call, result, error, [&] {
    static const char* const kWhence[] = {"SEEK_SET", "SEEK_CUR", "SEEK_END"};
    return "seek " + std::to_string(fd) + " " + std::to_string(offset) + " " +
           (whence >= 0 && whence <= 2 ? kWhence[whence] : std::to_string(whence));
  }));
}

int MemoryStoreFs::truncate(int fd, off_t length) {
  Call call = begin();
  int error = 0;
  const Descriptor* d = descriptor(fd);
  if (call.error != 0 && !call.ifSpace) {
    error = inject(call);
  } else if (d == nullptr) {
    error = EBADF;
  } else if (!d->writable || node(d->inode).folder || length < 0) {
    error = EINVAL;
  } else if (length > kMaxFileBytes) {
    error = EFBIG;
  } else {
    // Takes no room: a longer file reads zeros (a hole).
    Inode& file = node(d->inode);
    file.bytes.resize(static_cast<std::size_t>(length), '\0');
    file.dirty = true;
    file.time = tick();
  }
  return static_cast<int>(finish(call, error == 0 ? 0 : -1, error, [&] {
    return "truncate " + std::to_string(fd) + " " + std::to_string(length);
  }));
}

// Syncs this inode only: a newly created file's name lives in its folder, which needs its own
// fsync to survive a power cut.
int MemoryStoreFs::fsync(int fd) {
  Call call = begin();
  int error = 0;
  const Descriptor* d = descriptor(fd);
  if (call.error != 0 && !call.ifSpace) {
    error = inject(call);
  } else if (d == nullptr) {
    error = EBADF;
  } else if (call.error != 0 && node(d->inode).dirty) {
    error = inject(call);
  } else {
    syncInode(node(d->inode));
  }
  return static_cast<int>(
      finish(call, error == 0 ? 0 : -1, error, [&] { return "fsync " + std::to_string(fd); }));
}

// Needs an open descriptor but syncs every inode, like syncfs.
int MemoryStoreFs::syncAll(int fd) {
  Call call = begin();
  int error = 0;
  if (call.error != 0 && !call.ifSpace) {
    error = inject(call);
  } else if (descriptor(fd) == nullptr) {
    error = EBADF;
  } else if (call.error != 0 && anyDirty()) {
    error = inject(call);
  } else {
    for (auto& [number, inode] : inodes_) syncInode(inode);
  }
  return static_cast<int>(
      finish(call, error == 0 ? 0 : -1, error, [&] { return "syncAll " + std::to_string(fd); }));
}

// Makes nothing durable; it only reports argument errors and, for a dirty inode, a pending space
// fault.
int MemoryStoreFs::startWriteback(int fd, off_t offset, off_t length) {
  Call call = begin();
  int error = 0;
  const Descriptor* d = descriptor(fd);
  if (call.error != 0 && !call.ifSpace) {
    error = inject(call);
  } else if (d == nullptr) {
    error = EBADF;
  } else if (offset < 0 || length < 0) {
    error = EINVAL;
  } else if (call.error != 0 && node(d->inode).dirty) {
    error = inject(call);
  }
  return static_cast<int>(finish(call, error == 0 ? 0 : -1, error, [&] {
    return "startWriteback " + std::to_string(fd) + " " + std::to_string(offset) + "+" +
           std::to_string(length);
  }));
}

int MemoryStoreFs::fstat(int fd, struct stat* st) {
  Call call = begin();
  int error = 0;
  const Descriptor* d = descriptor(fd);
  if (call.error != 0 && !call.ifSpace) {
    error = inject(call);
  } else if (d == nullptr) {
    error = EBADF;
  } else {
    fill(d->inode, st);
  }
  return static_cast<int>(
      finish(call, error == 0 ? 0 : -1, error, [&] { return "fstat " + std::to_string(fd); }));
}

int MemoryStoreFs::fstatAt(int dir, const char* name, struct stat* st) {
  Call call = begin();
  int error = 0;
  Place place;
  if (call.error != 0 && !call.ifSpace) {
    error = inject(call);
  } else if ((error = placeAt(dir, name, &place)) == 0) {
    // A trailing '/' on a file answers ENOTDIR; a missing leaf answers ENOENT.
    const ino_t number = target(place, &error);
    if (error == 0 && number == 0) error = ENOENT;
    if (error == 0) fill(number, st);
  }
  return static_cast<int>(
      finish(call, error == 0 ? 0 : -1, error, [&] { return "fstatAt " + shownAt(dir, name); }));
}

int MemoryStoreFs::stat(const char* path, struct stat* st) {
  Call call = begin();
  int error = 0;
  Place place;
  if (call.error != 0 && !call.ifSpace) {
    error = inject(call);
  } else if ((error = placeFull(path, &place)) == 0) {
    // Same lookup as fstatAt, from a full path.
    const ino_t number = target(place, &error);
    if (error == 0 && number == 0) error = ENOENT;
    if (error == 0) fill(number, st);
  }
  return static_cast<int>(finish(call, error == 0 ? 0 : -1, error, [&] {
    return std::string("stat ") + (path != nullptr ? path : "(null)");
  }));
}

// Checks go in order, so the first failing one decides the error; both names must resolve before
// any check.
int MemoryStoreFs::renameAt(int fromDir, const char* from, int toDir, const char* to) {
  Call call = begin();
  int error = 0;
  Place source;
  Place dest;
  if (call.error != 0 && !call.ifSpace) {
    error = inject(call);
  } else if ((error = placeAt(fromDir, from, &source)) == 0 &&
             (error = placeAt(toDir, to, &dest)) == 0) {
    int ignored = 0;  // a trailing '/' of the target: checked against the moved inode below
    const ino_t moved = target(source, &error);
    const ino_t replaced = target(dest, &ignored);
    if (error != 0) {
      // a file named with a trailing '/'
    } else if (source.leaf.empty() || dest.leaf.empty()) {
      error = EINVAL;  // "." is no entry of its folder
    } else if (moved == 0) {
      error = ENOENT;
    } else if (replaced == moved) {
      // One inode under both names: nothing to do.
    } else if (replaced != 0 && node(replaced).folder && !node(moved).folder) {
      error = EISDIR;
    } else if ((replaced != 0 && !node(replaced).folder && node(moved).folder) ||
               (dest.trailing && !node(moved).folder)) {
      error = ENOTDIR;
    } else if (replaced != 0 && node(replaced).folder && !node(replaced).entries.empty()) {
      error = ENOTEMPTY;
    } else if (node(moved).folder && below(dest.parent, moved)) {
      error = EINVAL;
    } else if (removed(dest.parent)) {
      error = ENOENT;
    } else {
      const std::uint64_t now = tick();
      // The replaced inode loses its link but stays while a descriptor holds it; moved keeps its
      // count, as one entry goes and one comes.
      if (replaced != 0) node(replaced).links--;
      Inode& oldFolder = node(source.parent);
      oldFolder.entries.erase(source.leaf);
      // Both folders turn dirty; each needs a sync before the move survives a power cut. With one
      // folder both names refer to the same inode.
      oldFolder.dirty = true;
      oldFolder.time = now;
      Inode& newFolder = node(dest.parent);
      newFolder.entries[dest.leaf] = moved;
      newFolder.dirty = true;
      newFolder.time = now;
    }
  }
  return static_cast<int>(finish(call, error == 0 ? 0 : -1, error, [&] {
    return "renameAt " + shownAt(fromDir, from) + " -> " + shownAt(toDir, to);
  }));
}

// flags must be 0 or AT_REMOVEDIR; a name with no leaf (the folder itself) answers EISDIR without
// AT_REMOVEDIR and EINVAL with it.
int MemoryStoreFs::unlinkAt(int dir, const char* name, int flags) {
  Call call = begin();
  int error = 0;
  Place place;
  if (call.error != 0 && !call.ifSpace) {
    error = inject(call);
  } else if (flags != 0 && flags != AT_REMOVEDIR) {
    error = EINVAL;
  } else if ((error = placeAt(dir, name, &place)) == 0) {
    const ino_t number = target(place, &error);
    if (error != 0) {
      // a file named with a trailing '/'
    } else if (place.leaf.empty()) {
      error = flags == 0 ? EISDIR : EINVAL;
    } else if (number == 0) {
      error = ENOENT;
    } else if (flags == 0 && node(number).folder) {
      error = EISDIR;
    } else if (flags == AT_REMOVEDIR && !node(number).folder) {
      error = ENOTDIR;
    } else if (node(number).folder && !node(number).entries.empty()) {
      error = ENOTEMPTY;
    } else {
      const std::uint64_t now = tick();
      // The inode keeps living while a descriptor is open on it; collect drops it once nothing
      // reaches it.
      node(number).links--;
      Inode& folder = node(place.parent);
      folder.entries.erase(place.leaf);
      folder.dirty = true;
      folder.time = now;
    }
  }
  return static_cast<int>(finish(call, error == 0 ? 0 : -1, error, [&] {
    return "unlinkAt " + shownAt(dir, name) + (flags == AT_REMOVEDIR ? " AT_REMOVEDIR" : "");
  }));
}

// One lock per inode: locking again through the same descriptor succeeds, any other descriptor
// gets EWOULDBLOCK until release drops it.
int MemoryStoreFs::lock(int fd) {
  Call call = begin();
  int error = 0;
  const Descriptor* d = descriptor(fd);
  if (call.error != 0 && !call.ifSpace) {
    error = inject(call);
  } else if (d == nullptr) {
    error = EBADF;
  } else {
    const auto [held, added] = locks_.emplace(d->inode, fd);
    if (!added && held->second != fd) error = EWOULDBLOCK;
  }
  return static_cast<int>(
      finish(call, error == 0 ? 0 : -1, error, [&] { return "lock " + std::to_string(fd); }));
}

// ---- Crashes ----

void MemoryStoreFs::kill() {
  for (std::size_t fd = 0; fd < descriptors_.size(); ++fd) {
    if (descriptors_[fd].open) release(static_cast<int>(fd));
  }
  locks_.clear();
  stopAt_ = 0;
  collect();
}

// Each dirty inode returns to its last synced state, and a file's time advances for the change.
void MemoryStoreFs::powerCut() {
  kill();
  for (auto& [number, inode] : inodes_) {
    if (!inode.dirty) continue;
    if (inode.folder) {
      inode.entries = inode.durableEntries;
    } else {
      inode.bytes = inode.durableBytes;
      inode.time = tick();
    }
    inode.dirty = false;
  }
  // Inodes reached only through undone live entries become unreachable and are dropped; links are
  // then counted again from the restored entries.
  collect();
  recountLinks();
}

// ---- Checks and set-up ----

std::map<std::string, std::string> MemoryStoreFs::files() const {
  std::map<std::string, std::string> out;
  std::vector<std::pair<ino_t, std::string>> todo{{kRoot, ""}};
  while (!todo.empty()) {
    const auto [number, path] = todo.back();
    todo.pop_back();
    for (const auto& [name, child] : node(number).entries) {
      if (node(child).folder) {
        todo.emplace_back(child, join(path, name));
      } else {
        out[join(path, name)] = node(child).bytes;
      }
    }
  }
  return out;
}

// Every folder path below the mount root; the root itself is left out.
std::set<std::string> MemoryStoreFs::folders() const {
  std::set<std::string> out;
  std::vector<std::pair<ino_t, std::string>> todo{{kRoot, ""}};
  while (!todo.empty()) {
    const auto [number, path] = todo.back();
    todo.pop_back();
    for (const auto& [name, child] : node(number).entries) {
      if (!node(child).folder) continue;
      out.insert(join(path, name));
      todo.emplace_back(child, join(path, name));
    }
  }
  return out;
}

// Resolves a path relative to the mount root without ".."; with leaf set, the last part is
// returned through it and only the parts before it are folders. Answers 0 for an empty path, a
// file on the way, or, without make, a missing folder.
ino_t MemoryStoreFs::folderOf(std::string_view path, bool make, std::string* leaf) {
  std::vector<std::string_view> parts;
  bool trailing = false;
  if (split(path, false, &parts, &trailing) != 0 || parts.empty()) return 0;
  // Each folder on the way gets a durable entry in its parent: the tree was on the disk.
  ino_t current = kRoot;
  // A one-part path with a leaf walks no folders and answers the root.
  const std::size_t folders = leaf != nullptr ? parts.size() - 1 : parts.size();
  for (std::size_t i = 0; i < folders; ++i) {
    const std::string name(parts[i]);
    const auto it = node(current).entries.find(name);
    ino_t child = 0;
    if (it != node(current).entries.end()) {
      child = it->second;
      if (!node(child).folder) return 0;
    } else {
      if (!make) return 0;
      child = makeInode(true);
      node(child).links = 1;
      node(child).time = tick();
      node(current).entries[name] = child;
      node(current).time = node(child).time;
    }
    // Only with make does each step's entry become durable; lookups leave durable state alone.
    if (make) node(current).durableEntries[name] = child;
    current = child;
  }
  if (leaf != nullptr) *leaf = std::string(parts.back());
  return current;
}

// Answers live bytes, not the durable ones; nullopt for a missing name or a folder.
std::optional<std::string> MemoryStoreFs::readFile(std::string_view path) const {
  std::vector<std::string_view> parts;
  bool trailing = false;
  Place place;
  if (split(path, false, &parts, &trailing) != 0 || walk(kRoot, "", parts, false, &place) != 0) {
    return std::nullopt;
  }
  int error = 0;
  const ino_t number = target(place, &error);
  if (number == 0 || node(number).folder) return std::nullopt;
  return node(number).bytes;
}

// Writes a file as if already synced: its entry and bytes are durable and it is not dirty, so a
// power cut keeps it. An existing file is overwritten, a folder answers false.
bool MemoryStoreFs::writeFile(std::string_view path, std::string_view bytes) {
  std::string leaf;
  const ino_t folder = folderOf(path, true, &leaf);
  if (folder == 0) return false;
  const auto it = node(folder).entries.find(leaf);
  ino_t number = 0;
  if (it != node(folder).entries.end()) {
    number = it->second;
    if (node(number).folder) return false;
  } else {
    number = makeInode(false);
    node(folder).entries[leaf] = number;
    node(folder).time = tick();
    node(number).links = 1;
  }
  node(folder).durableEntries[leaf] = number;
  Inode& file = node(number);
  file.bytes = bytes;
  file.durableBytes = bytes;
  file.dirty = false;
  file.time = tick();
  return true;
}

// Missing folders are made, each with a durable entry.
bool MemoryStoreFs::makeFolders(std::string_view path) {
  return folderOf(path, true, nullptr) != 0;
}

bool MemoryStoreFs::removeFile(std::string_view path) {
  std::string leaf;
  const ino_t folder = folderOf(path, false, &leaf);
  if (folder == 0) return false;
  Inode& parent = node(folder);
  const auto it = parent.entries.find(leaf);
  if (it == parent.entries.end() || node(it->second).folder) return false;
  const ino_t number = it->second;
  node(number).links--;
  parent.entries.erase(it);
  const auto durable = parent.durableEntries.find(leaf);
  // The durable entry goes only when it names the same inode; one naming an older inode stays, and
  // a power cut brings that file back.
  if (durable != parent.durableEntries.end() && durable->second == number) {
    parent.durableEntries.erase(durable);
  }
  parent.time = tick();
  return true;
}

// Adds a second name for an existing file, live and durable at once; the source must be a file,
// and the target's folder must exist and lack the name.
bool MemoryStoreFs::linkFile(std::string_view existing, std::string_view path) {
  const std::optional<std::string> bytes = readFile(existing);
  std::string fromLeaf;
  std::string leaf;
  const ino_t fromFolder = folderOf(existing, false, &fromLeaf);
  const ino_t folder = folderOf(path, false, &leaf);
  if (!bytes || fromFolder == 0 || folder == 0 || node(folder).entries.count(leaf) != 0) {
    return false;
  }
  const ino_t number = node(fromFolder).entries.at(fromLeaf);
  Inode& parent = node(folder);
  parent.entries[leaf] = number;
  parent.durableEntries[leaf] = number;
  parent.time = tick();
  node(number).links++;
  return true;
}

// Like syncAll but counts no call and fires no fault.
void MemoryStoreFs::makeDurable() {
  for (auto& [number, inode] : inodes_) syncInode(inode);
}

}  // namespace testsupport
