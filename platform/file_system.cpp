/*
 * Joins a root prefix onto caller paths and hands them to virtual FileSystem operations. The base
 * versions of those operations report failure or nothing, and LocalFileSystem maps them onto POSIX
 * calls. Listings come back as names relative to the root: the local lister inserts bare entry
 * names, and fsList and fsListChecked strip the root from any name that arrives joined.
 * fsListRecursive builds slash-separated child paths and, on a local file system, tracks the
 * device and inode of each folder on the current descent to stop at link cycles. Folder-descriptor
 * and sync helpers defer to systemStoreFs.
 */
#include "platform/file_system.h"
#include "platform/store_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "platform/string_append.h"

namespace {

// The root text immediately followed by the path text.
std::string joined(const FileSystem* fs, std::string_view path) {
  // No separator is added: fsInit requires the root to end in '/', so 'data/' plus 'a.mf4' gives
  // 'data/a.mf4'.
  std::string full = fs->root;
  full.append(path);
  return full;
}

// Inserts an entry unless its name is present.
void insertEntry(FsNameSet* set, std::string name, const FsStat& stat) {
  set->insert(FsEntry{std::move(name), stat});
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Base behaviour: every question answered negatively.

bool FileSystem::stat(std::string_view, FsStat*) {
  return false;
}
void FileSystem::list(std::string_view, FsNameSet*) {}
int FileSystem::listChecked(std::string_view path, FsNameSet* out, std::vector<FsListFailure>*) {
  // The default never reports per-entry failures and always answers 0.
  list(path, out);
  return 0;
}
bool FileSystem::makeDir(std::string_view) {
  return false;
}
bool FileSystem::remove(std::string_view) {
  return false;
}
Stream* FileSystem::open(std::string_view, FsOpenFlags) {
  return nullptr;
}

bool fsInit(FileSystem* fs, std::string_view root) {
  // The root must be non-empty and end in '/', since joined appends paths without a separator.
  if (!fs || root.empty() || root.back() != '/') return false;
  fs->root.assign(root);
  return true;
}

FileSystem* fsCreate(std::string_view root) {
  FileSystem* fs = new (std::nothrow) FileSystem();
  if (!fs) return nullptr;
  if (!fsInit(fs, root)) {
    delete fs;
    return nullptr;
  }
  return fs;
}

FileSystem* localFsCreate(std::string_view root) {
  FileSystem* fs = new (std::nothrow) LocalFileSystem();
  if (!fs) return nullptr;
  FsStat st{};
  // Refuses a root that cannot be stat'ed or is not an existing folder, freeing the half-made
  // object.
  if (!fsInit(fs, root) || !localFsStat(fs, root, &st) || st.kind != FsEntryKind::Directory) {
    fsFree(fs);
    return nullptr;
  }
  return fs;
}

void fsCleanup(FileSystem* fs) {
  if (!fs) return;
  fs->destroy();
  // Swapping with an empty string releases the root's storage, which clear alone would keep.
  std::string().swap(fs->root);
}

void fsFree(FileSystem* fs) {
  if (!fs) return;
  fsCleanup(fs);
  delete fs;
}

bool fsStat(FileSystem* fs, std::string_view path, FsStat* out) {
  if (!fs || !out) return false;
  std::string full = joined(fs, path);
  return fs->stat(full, out);
}

namespace {

// Names entered as joined paths become names relative to the root. Each entry is edited once;
// the edited entries are put back afterwards (a name now present keeps the present entry).
void cleanListedNames(const FileSystem* fs, FsNameSet* set) {
  const std::string& root = fs->root;
  std::vector<FsNameSet::node_type> edited;
  for (auto it = set->begin(); it != set->end();) {
    // Names that do not start with the root, such as the bare names the local lister inserts, stay
    // as they are.
    if (it->name.compare(0, root.size(), root) != 0) {
      ++it;
      continue;
    }
    // Extracting with it++ keeps the loop's iterator valid, and holding the nodes until the loop
    // ends keeps an edited name from being met and stripped a second time.
    auto node = set->extract(it++);
    std::string& name = node.value().name;
    name.erase(0, root.size());
    // With root 'data/', a name 'data//x' becomes '/x' and then 'x'.
    if (!name.empty() && name[0] == '/') name.erase(0, 1);
    edited.push_back(std::move(node));
  }
  for (auto& node : edited) set->insert(std::move(node));
}

}  // namespace

void fsList(FileSystem* fs, std::string_view path, FsNameSet* set) {
  if (!fs || !set) return;
  std::string full = joined(fs, path);
  fs->list(full, set);
  cleanListedNames(fs, set);
}

int fsListChecked(FileSystem* fs, std::string_view path, FsNameSet* set,
                  std::vector<FsListFailure>* failures) {
  if (!fs || !set) return EINVAL;
  std::string full = joined(fs, path);
  const int error = fs->listChecked(full, set, failures);
  cleanListedNames(fs, set);
  return error;
}

bool fsMakeDir(FileSystem* fs, std::string_view path) {
  if (!fs) return false;
  FsStat st{};
  // A failed stat refuses. An existing folder counts as success, so repeating the call is
  // harmless, while a file or other entry at the path refuses.
  if (!fsStat(fs, path, &st)) return false;
  if (st.kind == FsEntryKind::Directory) return true;
  if (st.kind != FsEntryKind::NotFound) return false;
  std::string full = joined(fs, path);
  return fs->makeDir(full);
}

bool fsMakeDirs(FileSystem* fs, std::string_view path) {
  std::string accumulated;
  size_t i = 0;
  while (i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const size_t begin = i;
    while (i < path.size() && path[i] != '/') ++i;
    if (i == begin) break;
    // Each step appends '/' and one component: 'x//y/' makes '/x' then '/x/y', and the trailing
    // slash ends the loop because no component follows it.
    strAppendFormat(&accumulated, "%s%.*s", "/", static_cast<int>(i - begin), path.data() + begin);
    if (!fsMakeDir(fs, accumulated)) return false;
  }
  return true;
}

int fsOpenRootFolder(FileSystem* fs) {
  if (!fs) {
    // A null file system sets errno the way a failed open does, so callers see one failure
    // convention.
    errno = EINVAL;
    return -1;
  }
  // O_DIRECTORY makes the open fail when the root is not a folder.
  return ::open(fs->root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

int fsOpenFolderAt(int base, std::string_view path, bool make, std::vector<std::string>* changed) {
  return systemStoreFs().openFolder(base, path, make, changed);
}

void fsFullPath(FileSystem* fs, std::string_view path, std::string* out) {
  if (!fs || !out) return;
  if (path == "..") return;
  out->append(joined(fs, path));
}

bool fsRemove(FileSystem* fs, std::string_view path) {
  if (!fs) return false;
  std::string full = joined(fs, path);
  return fs->remove(full);
}

Stream* fsOpen(FileSystem* fs, std::string_view path, FsOpenFlags flags) {
  if (!fs) return nullptr;
  std::string full = joined(fs, path);
  return fs->open(full, flags);
}

int fsOpenFileForWriting(int folder, std::string_view name, bool truncate) {
  return systemStoreFs().openFileForWriting(folder, name, truncate);
}

const char* fsErrorText(int error) {
  switch (error) {
    // Program-defined codes get their own text; any other value is treated as an errno.
    case kFsErrorNotRegularFile:
      return "not a regular file";
    case kFsErrorLinkedFile:
      return "a file with more than one name (hard link)";
    default:
      return std::strerror(error);
  }
}

bool fsSyncDescriptor(int fd) {
  return systemStoreFs().syncDescriptor(fd);
}

namespace {

struct FolderId {
  dev_t device;
  ino_t inode;
};

void listRecursive(FileSystem* fs, std::string_view path, FsNameSet* set,
                   std::vector<FolderId>* trail) {
  FsNameSet own;
  fsList(fs, path, &own);
  // Cycle tracking needs ::stat on real paths, so it runs only for the local file system.
  const bool local = dynamic_cast<LocalFileSystem*>(fs) != nullptr;
  for (const FsEntry& entry : own) {
    if (entry.stat.kind != FsEntryKind::File && entry.stat.kind != FsEntryKind::Directory) continue;
    std::string child;
    strAppendFormat(&child, "%.*s%s%s", static_cast<int>(path.size()), path.data(),
                    path.empty() ? "" : "/", entry.name.c_str());
    // The entry is recorded before the cycle check, so a link closing a cycle still appears in the
    // listing, just without its contents.
    insertEntry(set, child, entry.stat);
    if (entry.stat.kind != FsEntryKind::Directory) continue;
    // A symbolic link back to a folder on the current descent would recurse without end.
    FolderId id{};
    bool known = false;
    if (local) {
      struct stat st;
      std::string full = joined(fs, child);
      // If ::stat fails, the folder is still descended but does not join the trail.
      if (::stat(full.c_str(), &st) == 0) {
        id = FolderId{st.st_dev, st.st_ino};
        known = true;
        bool cycle = false;
        for (const FolderId& seen : *trail)
          cycle = cycle || (seen.device == id.device && seen.inode == id.inode);
        if (cycle) continue;
      }
    }
    // The trail holds only ancestors of the current folder: a folder reached through two separate
    // branches is listed twice, and only a return to an ancestor is cut.
    if (known) trail->push_back(id);
    listRecursive(fs, child, set, trail);
    if (known) trail->pop_back();
  }
}

}  // namespace

void fsListRecursive(FileSystem* fs, std::string_view path, FsNameSet* set) {
  if (!fs || !set) return;
  std::vector<FolderId> trail;
  if (dynamic_cast<LocalFileSystem*>(fs)) {
    struct stat st;
    std::string full = joined(fs, path);
    // Seeding the trail with the start folder stops a link back to it at the first level.
    if (::stat(full.c_str(), &st) == 0) trail.push_back(FolderId{st.st_dev, st.st_ino});
  }
  listRecursive(fs, path, set, &trail);
}

// ---------------------------------------------------------------------------------------------
// Local file system

bool LocalFileSystem::stat(std::string_view path, FsStat* out) {
  return localFsStat(this, path, out);
}
void LocalFileSystem::list(std::string_view path, FsNameSet* out) {
  localFsList(this, path, out);
}
int LocalFileSystem::listChecked(std::string_view path, FsNameSet* out,
                                 std::vector<FsListFailure>* failures) {
  return localFsListChecked(this, path, out, failures);
}
bool LocalFileSystem::makeDir(std::string_view path) {
  return localFsMakeDir(this, path);
}
bool LocalFileSystem::remove(std::string_view path) {
  return localFsRemove(this, path);
}
Stream* LocalFileSystem::open(std::string_view path, FsOpenFlags flags) {
  return localFsOpen(this, path, flags);
}

bool localFsStat(FileSystem*, std::string_view path, FsStat* out) {
  if (!out) return false;
  std::string p = std::string(path);
  struct stat st;
  // ::stat follows symbolic links, so a link reports its target's kind and size.
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISREG(st.st_mode)) {
      *out = FsStat{FsEntryKind::File, static_cast<uint64_t>(st.st_size)};
    } else if (S_ISDIR(st.st_mode)) {
      *out = FsStat{FsEntryKind::Directory, 0};
    } else {
      *out = FsStat{FsEntryKind::Other, 0};
    }
    out->device = static_cast<uint64_t>(st.st_dev);
    out->inode = static_cast<uint64_t>(st.st_ino);
    return true;
  }
  // A missing path is a successful answer of kind NotFound; any other failure returns false with
  // errno left from ::stat.
  if (errno == ENOENT) {
    *out = FsStat{FsEntryKind::NotFound, 0};
    return true;
  }
  return false;
}

void localFsList(FileSystem* fs, std::string_view path, FsNameSet* set) {
  (void)localFsListChecked(fs, path, set, nullptr);
}

int localFsListChecked(FileSystem* fs, std::string_view path, FsNameSet* set,
                       std::vector<FsListFailure>* failures) {
  if (!set) return EINVAL;
  std::string dir = std::string(path);
  DIR* handle = opendir(dir.c_str());
  // A failing opendir returns its errno, or EIO when errno was not set.
  if (!handle) return errno != 0 ? errno : EIO;
  int error = 0;
  for (;;) {
    // Clearing errno lets a null readdir tell the end of the folder (errno 0) from a read error.
    errno = 0;
    struct dirent* entry = readdir(handle);
    if (!entry) {
      error = errno;
      break;
    }
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
    std::string child;
    strAppendFormat(&child, "%.*s/%s", static_cast<int>(dir.size()), dir.data(), name);
    FsStat st{};
    if (!localFsStat(fs, child, &st)) {
      // A stat failure is recorded against the bare name, and the rest of the folder is still
      // listed.
      const int statError = errno != 0 ? errno : EIO;
      if (failures) failures->push_back(FsListFailure{name, statError});
      continue;
    }
    // Without a failures list, NotFound falls through and is dropped by the kind check below.
    if (st.kind == FsEntryKind::NotFound && failures) {
      // A link whose target is missing is still there; an entry that vanished is not.
      struct stat link;
      if (::lstat(child.c_str(), &link) == 0) {
        failures->push_back(FsListFailure{name, ENOENT});
      }
      continue;
    }
    if (st.kind != FsEntryKind::File && st.kind != FsEntryKind::Directory) continue;
    insertEntry(set, name, st);
  }
  closedir(handle);
  return error;
}

bool localFsMakeDir(FileSystem*, std::string_view path) {
  std::string p = std::string(path);
  // 0700 gives access to the owner alone, further narrowed by the umask.
  return ::mkdir(p.c_str(), 0700) == 0;
}

bool localFsRemove(FileSystem*, std::string_view path) {
  std::string p = std::string(path);
  return std::remove(p.c_str()) == 0;
}

Stream* localFsOpen(FileSystem*, std::string_view path, FsOpenFlags flags) {
  int mode;
  bool read = fsOpenFlagsHave(flags, FsOpenFlags::Read);
  bool write = fsOpenFlagsHave(flags, FsOpenFlags::Write);
  if (read && write) {
    mode = static_cast<int>(FileStreamMode::ReadWrite);
  } else if (read) {
    mode = static_cast<int>(FileStreamMode::Read);
  } else if (write) {
    mode = static_cast<int>(FileStreamMode::Write);
  } else {
    return nullptr;
  }
  std::string p = std::string(path);
  return fileStreamCreate(p.c_str(), mode);
}
