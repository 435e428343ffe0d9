#include "app/store/record.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/file_system.h"
#include "platform/log.h"
#include "platform/store_fs.h"

const char* const kOutputIndexName = ".busconv-index";
const char* const kReplacementSuffix = ".busconv-new";

namespace {

constexpr const char* kCompactName = ".busconv-index.new";
// The index is written afresh when it is larger than this and most of it is history.
constexpr std::uint64_t kCompactMinBytes = 64 * 1024;

bool plainByte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b > 0x20 && b != '%' && b <= 0x7E;
}

void appendEscaped(std::string* out, const std::string& text) {
  static const char* const hex = "0123456789ABCDEF";
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t plain = i;
    while (plain < text.size() && plainByte(text[plain])) ++plain;
    out->append(text, i, plain - i);  // the bytes as they are, a run at a time
    if (plain == text.size()) return;
    const auto b = static_cast<unsigned char>(text[plain]);
    out->push_back('%');
    out->push_back(hex[b >> 4]);
    out->push_back(hex[b & 15]);
    i = plain + 1;
  }
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool unescape(std::string_view text, std::string* out) {
  if (text.find('%') == std::string_view::npos) {  // nothing escaped: the text as it is
    out->assign(text);
    return true;
  }
  out->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    if (i + 2 >= text.size()) return false;
    const int hi = hexValue(text[i + 1]);
    const int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// The fields of a record body, split at single spaces (views into the body).
void fieldsOf(std::string_view body, std::vector<std::string_view>* fields) {
  fields->clear();
  std::size_t begin = 0;
  while (begin <= body.size()) {
    const std::size_t space = body.find(' ', begin);
    const std::size_t end = space == std::string_view::npos ? body.size() : space;
    fields->push_back(body.substr(begin, end - begin));
    if (space == std::string_view::npos) break;
    begin = space + 1;
  }
}

using Fields = std::vector<std::string_view>;

bool parseU64(std::string_view text, std::uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *out = v;
  return true;
}

bool parseI64(std::string_view text, std::int64_t* out) {
  const bool negative = !text.empty() && text[0] == '-';
  std::uint64_t v = 0;
  if (!parseU64(negative ? text.substr(1) : text, &v)) return false;
  if (v > static_cast<std::uint64_t>(INT64_MAX)) return false;
  *out = negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
  return true;
}

bool parseU32(std::string_view text, std::uint32_t* out) {
  std::uint64_t v = 0;
  if (!parseU64(text, &v) || v > UINT32_MAX) return false;
  *out = static_cast<std::uint32_t>(v);
  return true;
}

void appendKey(std::string* out, const InputKey& key) {
  out->push_back(' ');
  appendEscaped(out, key.serial);
  char numbers[32];
  std::snprintf(numbers, sizeof numbers, " %u %u", key.session, key.split);
  *out += numbers;
}

bool parseKey(const Fields& f, std::size_t at, InputKey* key) {
  return at + 3 <= f.size() && unescape(f[at], &key->serial) &&
         parseU32(f[at + 1], &key->session) && parseU32(f[at + 2], &key->split);
}

void appendU64(std::string* out, std::uint64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, " %" PRIu64, v);
  *out += text;
}

void appendI64(std::string* out, std::int64_t v) {
  char text[24];
  std::snprintf(text, sizeof text, " %" PRId64, v);
  *out += text;
}

void appendCommit(std::string* out, const IndexCommit& commit) {
  appendU64(out, commit.identity.device);
  appendU64(out, commit.identity.inode);
  appendU64(out, commit.identity.size);
  appendI64(out, commit.identity.mtimeNs);
  appendI64(out, commit.timeNs);
}

bool parseCommit(const Fields& f, std::size_t at, IndexCommit* commit) {
  return at + 5 <= f.size() && parseU64(f[at], &commit->identity.device) &&
         parseU64(f[at + 1], &commit->identity.inode) &&
         parseU64(f[at + 2], &commit->identity.size) &&
         parseI64(f[at + 3], &commit->identity.mtimeNs) && parseI64(f[at + 4], &commit->timeNs);
}

// CRC-32 (the zlib polynomial, as crc32Compute): zlib's is several times faster on long
// records.
std::uint32_t checksum(const char* data, std::size_t size) {
  std::uint32_t crc = static_cast<std::uint32_t>(::crc32(0, nullptr, 0));
  while (size > 0) {
    const auto chunk = static_cast<uInt>(std::min<std::size_t>(size, 1u << 30));
    crc = static_cast<std::uint32_t>(::crc32(crc, reinterpret_cast<const Bytef*>(data), chunk));
    data += chunk;
    size -= chunk;
  }
  return crc;
}

std::string line(const std::string& body) {
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08" PRIx32 " ", checksum(body.data(), body.size()));
  return crc + body + "\n";
}

// The checksum written at the start of a line (8 hex digits), or -1.
std::int64_t checksumOf(const char* line) {
  std::int64_t crc = 0;
  for (int i = 0; i < 8; ++i) {
    const int v = hexValue(line[i]);
    if (v < 0) return -1;
    crc = crc * 16 + v;
  }
  return crc;
}

std::string escaped(const std::string& text) {
  std::string out;
  appendEscaped(&out, text);
  return out;
}

// A path as the writer names a file of the folder: relative, below it (no "." or ".."
// component), without a NUL byte. A record naming any other is not one this program wrote.
bool folderPath(const std::string& path) {
  if (path.empty() || path[0] == '/' || path.find('\0') != std::string::npos) return false;
  std::size_t begin = 0;
  while (begin <= path.size()) {
    std::size_t end = path.find('/', begin);
    if (end == std::string::npos) end = path.size();
    const std::string_view part = std::string_view(path).substr(begin, end - begin);
    if (part == "." || part == "..") return false;
    begin = end + 1;
  }
  return true;
}

// Removes the folders of a relative path that became empty, deepest first (never the base).
void removeEmptyFolders(StoreFs& fs, int base, std::string path) {
  for (;;) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return;
    path.resize(slash);
    if (fs.unlinkAt(base, path.c_str(), AT_REMOVEDIR) != 0) return;
  }
}

}  // namespace

void RecordText::clear() {
  if (data_ != nullptr) ::munmap(data_, capacity_);
  data_ = nullptr;
  size_ = 0;
  capacity_ = 0;
}

bool RecordText::read(StoreFs& fs, int fd) {
  clear();
  struct stat st {};
  if (fs.fstat(fd, &st) != 0) return false;
  const std::size_t page = 4096;
  // One byte more than the file, so that a file that grew since is noticed.
  std::size_t capacity = (static_cast<std::size_t>(st.st_size) + 1 + page - 1) / page * page;
  for (;;) {
    void* memory = ::mmap(nullptr, capacity, PROT_READ | PROT_WRITE,
                          MAP_PRIVATE | MAP_ANONYMOUS | MAP_POPULATE, -1, 0);
    if (memory == MAP_FAILED) return false;
    if (data_ != nullptr) {
      std::memcpy(memory, data_, size_);
      ::munmap(data_, capacity_);
    }
    data_ = static_cast<char*>(memory);
    capacity_ = capacity;
    while (size_ < capacity_) {
      const ssize_t n = fs.pread(fd, data_ + size_, capacity_ - size_, static_cast<off_t>(size_));
      if (n > 0) {
        size_ += static_cast<std::size_t>(n);
      } else if (n == 0) {
        return true;
      } else if (errno != EINTR) {
        const int error = errno;
        clear();
        errno = error;
        return false;
      }
    }
    capacity *= 2;
  }
}

std::int64_t indexNowNs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

OutputIndex::~OutputIndex() {
  // Not closed: as after a crash, the next open recovers what the running conversion noted.
  abandon();
}

namespace {

// The layout of an F record's rest ("<header end> <n> (<serial> <session> <split> <end>)*n").
bool parseLayout(std::string_view rest, IndexFile* file) {
  Fields f;
  fieldsOf(rest, &f);
  std::uint64_t header = 0;
  std::uint64_t n = 0;
  if (f.size() < 2 || !parseU64(f[0], &header) || !parseU64(f[1], &n) || f.size() != 2 + 4 * n) {
    return false;
  }
  file->headerEnd = header;
  std::uint64_t start = header;
  for (std::uint64_t i = 0; i < n; ++i) {
    IndexSegment s;
    if (!parseKey(f, 2 + 4 * i, &s.input) || !parseU64(f[5 + 4 * i], &s.end)) return false;
    s.start = start;
    start = s.end;
    file->segments.push_back(std::move(s));
  }
  return true;
}

}  // namespace

std::string_view OutputIndex::rawPath(std::size_t offset) const {
  // "<crc> F <path> <rest>": the path ends at the next space (or the line's end).
  if (offset + 11 > text_.size()) return std::string_view();
  const char* path = text_.data() + offset + 11;
  const char* limit = text_.data() + text_.size();
  const char* end = path;
  while (end < limit && *end != ' ' && *end != '\n') ++end;
  return std::string_view(path, static_cast<std::size_t>(end - path));
}

std::size_t OutputIndex::lineEnd(std::size_t offset) const {
  if (offset >= text_.size()) return text_.size();
  const void* newline = std::memchr(text_.data() + offset, '\n', text_.size() - offset);
  return newline == nullptr
             ? text_.size()
             : static_cast<std::size_t>(static_cast<const char*>(newline) - text_.data());
}

template <typename Fn>
void OutputIndex::forEachRaw(Fn fn) const {
  for (std::size_t at = regionBegin_; at < regionEnd_; at = lineEnd(at) + 1) {
    if (rawGone_.find(rawPath(at)) == rawGone_.end()) fn(at);
  }
  for (const std::size_t at : rawLines_) {
    if (rawGone_.find(rawPath(at)) == rawGone_.end()) fn(at);
  }
}

int OutputIndex::comparePath(std::size_t offset, std::string_view key) const {
  // "<crc> F <path> <rest>": the path ends at a space or the line's end, bytes below every byte
  // of an escaped path, so a path that is a prefix of the key compares before it.
  const std::size_t at = offset + 11;
  const std::size_t avail = at < text_.size() ? text_.size() - at : 0;
  const std::size_t n = std::min(avail, key.size());
  if (n > 0) {
    const int order = std::memcmp(text_.data() + at, key.data(), n);
    if (order != 0) return order;
  }
  if (n < key.size()) return -1;
  if (avail == n) return 0;
  const char next = text_[at + n];
  return next == ' ' || next == '\n' ? 0 : 1;
}

std::size_t OutputIndex::findRaw(const std::string& key) const {
  if (rawGone_.find(key) != rawGone_.end()) return std::string::npos;
  if (regionBegin_ < regionEnd_) {
    // The first line of the region whose path is not before the key.
    std::size_t lo = regionBegin_;
    std::size_t hi = regionEnd_;
    while (lo < hi) {
      const std::size_t mid = lo + (hi - lo) / 2;
      const void* newline = ::memrchr(text_.data() + lo, '\n', mid - lo);
      const std::size_t start =
          newline == nullptr
              ? lo
              : static_cast<std::size_t>(static_cast<const char*>(newline) - text_.data()) + 1;
      if (comparePath(start, key) < 0) {
        lo = lineEnd(start) + 1;
      } else {
        hi = start;
      }
    }
    if (lo < regionEnd_ && comparePath(lo, key) == 0) return lo;
  }
  if (!rawLines_.empty()) {
    const auto it = std::lower_bound(
        rawLines_.begin(), rawLines_.end(), key,
        [this](std::size_t offset, const std::string& k) { return comparePath(offset, k) < 0; });
    if (it != rawLines_.end() && comparePath(*it, key) == 0) return *it;
  }
  return std::string::npos;
}

IndexFile* OutputIndex::materialize(const std::string& path) const {
  // A file known already has no unparsed record left (parsing or replacing it forgot that).
  const auto known = files_.find(path);
  if (known != files_.end()) return &known->second;
  std::string key = escaped(path);
  const std::size_t offset = findRaw(key);
  // Looked for once: whatever it held is in files_ from now on.
  if (regionBegin_ < regionEnd_ || !rawLines_.empty()) rawGone_.insert(std::move(key));
  if (offset != std::string::npos) {
    const std::size_t end = lineEnd(offset);
    const std::size_t rest = 2 + rawPath(offset).size() + 1;
    IndexFile parsed;
    // A record that does not check or parse leaves the file unknown (never emptied).
    if (end >= offset + 9 + rest && text_[offset + 9] == 'F' &&
        checksumOf(text_.data() + offset) ==
            checksum(text_.data() + offset + 9, end - offset - 9) &&
        parseLayout(std::string_view(text_.data() + offset + 9 + rest, end - offset - 9 - rest),
                    &parsed)) {
      files_[path] = std::move(parsed);
    }
  }
  const auto it = files_.find(path);
  return it == files_.end() ? nullptr : &it->second;
}

const IndexFile* OutputIndex::file(const std::string& path) const {
  return materialize(path);
}

const IndexCommit* OutputIndex::commitOf(const InputKey& key) const {
  const auto it = commits_.find(key);
  return it == commits_.end() ? nullptr : &it->second;
}

void OutputIndex::applyRemove(const std::string& path, const InputKey& key) {
  IndexFile* f = materialize(path);
  if (f == nullptr) return;
  for (std::size_t i = 0; i < f->segments.size(); ++i) {
    if (f->segments[i].input != key) continue;
    const std::uint64_t length = f->segments[i].end - f->segments[i].start;
    f->segments.erase(f->segments.begin() + static_cast<std::ptrdiff_t>(i));
    if (holdersBuilt_) holders_[key].erase(path);
    for (std::size_t j = i; j < f->segments.size(); ++j) {
      f->segments[j].start -= length;
      f->segments[j].end -= length;
    }
    return;
  }
}

void OutputIndex::applyCommit(const InputKey& key, const IndexCommit& commit,
                              const std::vector<CommitSegment>& segments) {
  commits_[key] = commit;
  for (const CommitSegment& s : segments) {
    (void)materialize(s.path);
    auto it = files_.find(s.path);
    if (it == files_.end()) {
      it = files_.emplace(s.path, IndexFile{}).first;
      it->second.headerEnd = s.start;
    }
    IndexFile& f = it->second;
    // Segments end in file order; a segment that starts before the end of the ones before it
    // replaces them from there (the file was cut back and written again).
    while (!f.segments.empty() && f.segments.back().end > s.start) {
      if (holdersBuilt_) holders_[f.segments.back().input].erase(s.path);
      f.segments.pop_back();
    }
    if (f.segments.empty() && s.start < f.headerEnd) f.headerEnd = s.start;
    f.segments.push_back(IndexSegment{key, s.start, s.end});
    if (holdersBuilt_) holders_[key].insert(s.path);
  }
}

bool OutputIndex::applyLine(std::string_view body, bool* pendingSession) {
  Fields& f = fields_;
  fieldsOf(body, &f);
  if (f[0] == "F") {
    // A layout after other records (not written so by this version): parsed at once.
    std::string path;
    IndexFile parsed;
    if (f.size() < 2 || !unescape(f[1], &path) || !folderPath(path)) return false;
    eraseFile(path);
    if (f.size() > 2 && parseLayout(body.substr(2 + f[1].size() + 1), &parsed)) {
      files_[path] = std::move(parsed);
    }
    return true;
  }
  if (f.empty() || f[0].size() != 1) return false;
  switch (f[0][0]) {
    case 'K': {
      InputKey key;
      IndexCommit commit;
      if (f.size() != 9 || !parseKey(f, 1, &key) || !parseCommit(f, 4, &commit)) return false;
      commits_[key] = commit;
      return true;
    }
    case 'C': {
      InputKey key;
      IndexCommit commit;
      std::uint64_t n = 0;
      if (f.size() < 10 || !parseKey(f, 1, &key) || !parseCommit(f, 4, &commit) ||
          !parseU64(f[9], &n) || f.size() != 10 + 3 * n) {
        return false;
      }
      std::vector<CommitSegment> segments(n);
      for (std::uint64_t i = 0; i < n; ++i) {
        if (!unescape(f[10 + 3 * i], &segments[i].path) || !folderPath(segments[i].path) ||
            !parseU64(f[11 + 3 * i], &segments[i].start) ||
            !parseU64(f[12 + 3 * i], &segments[i].end)) {
          return false;
        }
      }
      applyCommit(key, commit, segments);
      return true;
    }
    case 'T': {
      std::string path;
      if (f.size() != 3 || !unescape(f[1], &path) || !folderPath(path) ||
          (f[2] != "0" && f[2] != "1")) {
        return false;
      }
      const bool made = f[2] == "1";
      if (made) {  // emptied: the rows it held are gone
        eraseFile(path);
      }
      auto [it, inserted] = noted_.emplace(path, made);
      if (!inserted && made) it->second = true;
      *pendingSession = true;
      return true;
    }
    case 'R': {
      // The copy is named in the record; a record of an earlier version names none (the copy
      // then has the one name of that version).
      std::string path;
      InputKey key;
      std::string copy;
      if ((f.size() != 5 && f.size() != 6) || !unescape(f[1], &path) || !folderPath(path) ||
          !parseKey(f, 2, &key) ||
          (f.size() == 6 && (!unescape(f[5], &copy) || !folderPath(copy)))) {
        return false;
      }
      if (f.size() == 5) copy = path + kReplacementSuffix;
      applyRemove(path, key);
      replaced_[path] = copy;
      ++removals_;
      *pendingSession = true;
      return true;
    }
    case 'D': {
      std::string path;
      if (f.size() != 2 || !unescape(f[1], &path) || !folderPath(path)) return false;
      eraseFile(path);
      return true;
    }
    case 'M': {
      std::string from;
      std::string to;
      if (f.size() != 3 || !unescape(f[1], &from) || !unescape(f[2], &to) || !folderPath(from) ||
          !folderPath(to)) {
        return false;
      }
      applyMove(from, to);
      *pendingSession = true;
      return true;
    }
    case 'E':
      if (f.size() != 1) return false;
      noted_.clear();
      replaced_.clear();
      moved_.clear();
      removals_ = 0;
      *pendingSession = false;
      return true;
    default:
      return false;
  }
}

bool OutputIndex::lineChecks(std::size_t offset, std::size_t end) const {
  if (end - offset < 10 || text_[offset + 8] != ' ') return false;
  const std::int64_t crc = checksumOf(text_.data() + offset);
  return crc >= 0 &&
         static_cast<std::uint32_t>(crc) == checksum(text_.data() + offset + 9, end - offset - 9);
}

std::size_t OutputIndex::regionDamage(std::size_t begin, std::uint64_t length) const {
  // A compaction writes the region whole, in one file that replaces the record: it ends at a line
  // end within the file, its last line is a layout that checks, and no layout follows it (none is
  // ever appended). The layouts inside it are checked only when they are parsed: one that does
  // not check leaves its file unknown.
  const std::size_t size = text_.size();
  if (length > size - begin) return size;
  const std::size_t end = begin + static_cast<std::size_t>(length);
  if (length > 0) {
    if (text_[end - 1] != '\n') return end;
    const void* newline = ::memrchr(text_.data() + begin, '\n', end - 1 - begin);
    const std::size_t last =
        newline == nullptr
            ? begin
            : static_cast<std::size_t>(static_cast<const char*>(newline) - text_.data()) + 1;
    if (!lineChecks(last, end - 1) || text_[last + 9] != 'F' || text_[last + 10] != ' ') {
      return last;
    }
  }
  if (end + 11 <= size && text_[end + 9] == 'F' && text_[end + 10] == ' ') return end;
  return std::string::npos;
}

void OutputIndex::becomeDamaged() {
  // Nothing of it is trusted, and it is never written: every file of the folder is unknown.
  if (fd_ >= 0) fs_->close(fd_);
  fd_ = -1;
  damaged_ = true;
  files_.clear();
  rawLines_.clear();
  rawGone_.clear();
  regionBegin_ = 0;
  regionEnd_ = 0;
  text_.clear();
  commits_.clear();
  noted_.clear();
  replaced_.clear();
  moved_.clear();
  holdersBuilt_ = false;
  holders_.clear();
  unsynced_ = false;
}

bool OutputIndex::open(StoreFs& fs, int folder, const std::string& shownFolder, bool sync,
                       bool quiet) {
  (void)close();
  fs_ = &fs;
  quiet_ = quiet;
  folder_ = folder;
  sync_ = sync;
  shownFolder_ = shownFolder;
  damaged_ = false;
  writeStopped_ = false;
  bytes_ = 0;
  files_.clear();
  rawLines_.clear();
  rawGone_.clear();
  regionBegin_ = 0;
  regionEnd_ = 0;
  commits_.clear();
  noted_.clear();
  replaced_.clear();
  moved_.clear();
  holdersBuilt_ = false;
  holders_.clear();
  fd_ = fs_->openAt(folder, kOutputIndexName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  const RecordText& text = text_;
  if (fd_ < 0 || !text_.read(*fs_, fd_)) {
    // Not read whole (most often an I/O error that passes): the folder is not written in this
    // run at all. Rows written to twins now would be there twice once the record reads again.
    const int error = errno;
    BC_LOG(kLogError, "Could not read the output record %s/%s: %s", logEscape(shownFolder).c_str(),
           kOutputIndexName, std::strerror(error));
    if (fd_ >= 0) fs_->close(fd_);
    fd_ = -1;
    text_.clear();
    return false;
  }
  bool pendingSession = false;
  std::size_t pos = 0;
  std::size_t damage = std::string::npos;  // where the record does not hold
  std::uint64_t history = 0;               // bytes of records that the compacted form does not need
  bool sorted = true;  // the F records are in the order of their paths (as compactions write)
  bool layoutsDone = false;
  std::string_view lastPath;
  // The layouts come first (a compaction writes them); once another record follows, they are
  // made ready for lookups.
  const auto finishLayouts = [&] {
    layoutsDone = true;
    if (!sorted) {
      // Written by an older version: sorted once (the last layout of a path wins), and
      // compacted below so that the next open finds them sorted.
      std::stable_sort(rawLines_.begin(), rawLines_.end(),
                       [this](std::size_t a, std::size_t b) { return rawPath(a) < rawPath(b); });
      std::vector<std::size_t> unique;
      unique.reserve(rawLines_.size());
      for (std::size_t i = 0; i < rawLines_.size(); ++i) {
        if (i + 1 < rawLines_.size() && rawPath(rawLines_[i]) == rawPath(rawLines_[i + 1])) {
          continue;
        }
        unique.push_back(rawLines_[i]);
      }
      rawLines_ = std::move(unique);
    }
  };
  // Reads up to the first line that does not check (or the end); pos is then its start.
  while (pos < text.size()) {
    const void* newline = std::memchr(text.data() + pos, '\n', text.size() - pos);
    if (newline == nullptr) break;
    const std::size_t end =
        static_cast<std::size_t>(static_cast<const char*>(newline) - text.data());
    if (end - pos < 10 || text[pos + 8] != ' ') break;
    const std::string_view body = std::string_view(text).substr(pos + 9, end - pos - 9);
    if (pos == 0 && body.size() > 2 && body[0] == 'S' && body[1] == ' ') {
      // The sorted layouts of a compaction follow, in this many bytes.
      std::uint64_t length = 0;
      if (!lineChecks(pos, end) || !parseU64(body.substr(2), &length)) break;
      const std::size_t begin = end + 1;
      damage = regionDamage(begin, length);
      if (damage != std::string::npos) break;
      regionBegin_ = begin;
      regionEnd_ = begin + static_cast<std::size_t>(length);
      pos = regionEnd_;
      continue;
    }
    if (!layoutsDone && body.size() > 3 && body[0] == 'F' && body[1] == ' ') {
      // A file's layout: only found now (checked and parsed when it is needed).
      const std::size_t space = body.find(' ', 2);
      if (space == std::string_view::npos || space == 2) break;
      const std::string_view path = body.substr(2, space - 2);
      if (!files_.empty()) {  // a later layout replaces what earlier records said
        std::string plain;
        if (unescape(path, &plain)) files_.erase(plain);
      }
      if (!lastPath.empty() && !(lastPath < path)) sorted = false;
      lastPath = path;
      rawLines_.push_back(pos);
      pos = end + 1;
      continue;
    }
    if (!layoutsDone) finishLayouts();
    if (!lineChecks(pos, end) || !applyLine(body, &pendingSession)) break;
    if (body[0] != 'F' && body[0] != 'K') history += end + 1 - pos;
    pos = end + 1;
  }
  if (damage == std::string::npos && pos < text.size()) {
    // A line that does not check is a torn last write only when it is the last line (with or
    // without its line end); when any line follows it, the record was damaged.
    const void* newline = std::memchr(text.data() + pos, '\n', text.size() - pos);
    if (newline != nullptr && newline != text.data() + text.size() - 1) damage = pos;
  }
  if (damage != std::string::npos) {
    // Not an unfinished run: nothing is cut back or removed on its word, and it stays as it is.
    BC_LOG(kLogError,
           "Output record %s/%s is damaged at byte %llu: this run keeps every file of that folder "
           "and writes new rows to numbered twins; remove or repair the record",
           logEscape(shownFolder).c_str(), kOutputIndexName,
           static_cast<unsigned long long>(damage));
    becomeDamaged();
    return true;
  }
  if (!layoutsDone) finishLayouts();
  bytes_ = pos;
  if (pos != text.size()) {
    // A torn tail: dropped, so that new records follow the last whole one.
    if (fs_->truncate(fd_, static_cast<off_t>(pos)) != 0) {
      BC_LOG(kLogError, "Could not repair the output record %s/%s: %s",
             logEscape(shownFolder).c_str(), kOutputIndexName, std::strerror(errno));
      return false;
    }
  }
  if (fs_->seek(fd_, 0, SEEK_END) < 0) return false;
  if (pendingSession && !recover()) return false;
  // Mostly history, or layouts of an older record (not in a sorted region): written afresh.
  if (bytes_ > kCompactMinBytes && (history * 2 > bytes_ || !rawLines_.empty())) (void)compact();
  return true;
}

bool OutputIndex::recover() {
  bool ok = true;
  for (const auto& [from, to] : moved_) {
    // A recorded rename that did not happen is finished.
    struct stat st {};
    if (fs_->fstatAt(folder_, to.c_str(), &st) != 0 &&
        fs_->fstatAt(folder_, from.c_str(), &st) == 0 &&
        fs_->renameAt(folder_, from.c_str(), folder_, to.c_str()) != 0) {
      ok = false;
    }
  }
  // The copy a take-out was making when the conversion died: named as the next R record would
  // have named it. It is no part of any file.
  for (const auto& [path, made] : noted_) {
    const std::string stray = copyName(path, removals_ + 1);
    (void)fs_->unlinkAt(folder_, stray.c_str(), 0);
  }
  for (const auto& [path, made] : noted_) {
    // A copy without an input's rows that the record announced replaces the file, unless the
    // rename was done (then the copy is gone). A copy of the earlier version's one name that
    // the record does not announce is dropped: it is never renamed over a file.
    const auto announced = replaced_.find(path);
    struct stat copySt {};
    if (announced != replaced_.end() &&
        fs_->fstatAt(folder_, announced->second.c_str(), &copySt) == 0) {
      if (fs_->renameAt(folder_, announced->second.c_str(), folder_, path.c_str()) != 0) {
        ok = false;
      }
    }
    const std::string legacy = path + kReplacementSuffix;
    if ((announced == replaced_.end() || announced->second != legacy) &&
        fs_->fstatAt(folder_, legacy.c_str(), &copySt) == 0) {
      (void)fs_->unlinkAt(folder_, legacy.c_str(), 0);
    }
    (void)materialize(path);
    const auto known = files_.find(path);
    struct stat st {};
    if (fs_->fstatAt(folder_, path.c_str(), &st) != 0) continue;  // gone
    if (!S_ISREG(st.st_mode)) continue;
    if (known == files_.end()) {
      if (!made) continue;  // never ours: left as it is
      if (fs_->unlinkAt(folder_, path.c_str(), 0) != 0) {
        BC_LOG(kLogError, "Could not remove unfinished output file %s/%s: %s",
               logEscape(shownFolder_).c_str(), logEscape(path).c_str(), std::strerror(errno));
        ok = false;
        continue;
      }
      if (!quiet_) {
        BC_LOG(kLogWarning, "Removed output file %s/%s of a conversion that did not finish",
               logEscape(shownFolder_).c_str(), logEscape(path).c_str());
      }
      removeEmptyFolders(*fs_, folder_, path);
      continue;
    }
    const std::uint64_t length = known->second.length();
    if (static_cast<std::uint64_t>(st.st_size) <= length) continue;
    StoreFd fd(*fs_, fs_->openAt(folder_, path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0));
    if (fd.get() < 0 || fs_->truncate(fd.get(), static_cast<off_t>(length)) != 0) {
      BC_LOG(kLogError, "Could not cut back output file %s/%s: %s", logEscape(shownFolder_).c_str(),
             logEscape(path).c_str(), std::strerror(errno));
      ok = false;
    } else if (!quiet_) {
      BC_LOG(kLogWarning,
             "Removed %llu bytes of a conversion that did not finish from output file %s/%s",
             static_cast<unsigned long long>(st.st_size - static_cast<off_t>(length)),
             logEscape(shownFolder_).c_str(), logEscape(path).c_str());
    }
  }
  if (!ok) return false;
  // What recovery changed (cut files, renames, removals) is on disk before the record says the
  // conversion is over: a power cut before that point recovers again.
  if (fs_->syncAll(folder_) != 0) {
    BC_LOG(kLogError, "Could not sync output folder %s: %s", logEscape(shownFolder_).c_str(),
           std::strerror(errno));
    return false;
  }
  noted_.clear();
  replaced_.clear();
  moved_.clear();
  removals_ = 0;
  return append("E") && sync();
}

std::string OutputIndex::compactText() const {
  // The layouts in the order of their paths as written (so that the next open finds them by
  // a binary search): the unparsed ones as they were read, when they check.
  std::vector<std::pair<std::string_view, std::string>> layouts;
  forEachRaw([&](std::size_t offset) {
    const std::size_t end = lineEnd(offset);
    if (end >= text_.size() || end < offset + 12 || text_[offset + 9] != 'F' ||
        checksumOf(text_.data() + offset) !=
            checksum(text_.data() + offset + 9, end - offset - 9)) {
      return;  // unknown from now on
    }
    layouts.emplace_back(rawPath(offset), std::string(text_.data() + offset, end + 1 - offset));
  });
  std::vector<std::string> paths;
  paths.reserve(files_.size());
  for (const auto& [path, f] : files_) {
    std::string body = "F ";
    appendEscaped(&body, path);
    paths.push_back(body.substr(2));
    appendU64(&body, f.headerEnd);
    appendU64(&body, f.segments.size());
    for (const IndexSegment& s : f.segments) {
      appendKey(&body, s.input);
      appendU64(&body, s.end);
    }
    layouts.emplace_back(std::string_view(), line(body));
  }
  for (std::size_t i = 0; i < paths.size(); ++i) {
    layouts[layouts.size() - paths.size() + i].first = paths[i];
  }
  std::sort(layouts.begin(), layouts.end(),
            [](const auto& a, const auto& b) { return a.first < b.first; });
  std::size_t length = 0;
  for (const auto& [path, layout] : layouts) length += layout.size();
  std::string text = line("S " + std::to_string(length));
  for (const auto& [path, layout] : layouts) text += layout;
  for (const auto& [key, commit] : commits_) {
    std::string body = "K";
    appendKey(&body, key);
    appendCommit(&body, commit);
    text += line(body);
  }
  return text;
}

bool OutputIndex::compact() {
  // The layouts it makes durable describe the files as they are: those are put on disk first.
  if (fs_->syncAll(folder_) != 0) return false;
  const std::string text = compactText();
  const int fd = fs_->openAt(folder_, kCompactName,
                             O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  if (!fs_->writeAll(fd, text.data(), text.size()) || !fs_->syncDescriptor(fd) ||
      fs_->renameAt(folder_, kCompactName, folder_, kOutputIndexName) != 0) {
    fs_->close(fd);
    (void)fs_->unlinkAt(folder_, kCompactName, 0);
    return false;
  }
  (void)fs_->syncDescriptor(folder_);
  fs_->close(fd_);
  fd_ = fd;
  bytes_ = text.size();
  unsynced_ = false;
  return true;
}

bool OutputIndex::close() {
  damaged_ = false;
  if (fd_ < 0) return true;
  bool ok = true;
  if (!noted_.empty()) {
    // Every change of the conversion that its end relies on is on disk already (with sync): the
    // rows and new names at their batch's commit, each rename and removal before its commit,
    // what recovery changed before its own end.
    ok = append("E") && sync();
  }
  abandon();
  return ok;
}

void OutputIndex::abandon() {
  broken_ = false;
  damaged_ = false;
  writeStopped_ = false;
  if (fd_ < 0) return;
  noted_.clear();
  replaced_.clear();
  moved_.clear();
  removals_ = 0;
  fs_->close(fd_);
  fd_ = -1;
  folder_ = -1;
  files_.clear();
  rawLines_.clear();
  rawGone_.clear();
  regionBegin_ = 0;
  regionEnd_ = 0;
  text_.clear();
  commits_.clear();
  holdersBuilt_ = false;
  holders_.clear();
}

bool OutputIndex::append(const std::string& body) {
  if (fd_ < 0 || broken_) {
    errno = fd_ < 0 ? EBADF : EIO;
    return false;
  }
  if (writeStopped_) {
    errno = EIO;
    return false;
  }
  const std::string text = line(body);
  if (!fs_->writeAll(fd_, text.data(), text.size())) {
    const int error = errno;
    // The writer gives the folder up and reads the record again before it writes on.
    broken_ = true;
    BC_LOG(kLogError, "Could not write the output record %s/%s: %s",
           logEscape(shownFolder_).c_str(), kOutputIndexName, std::strerror(error));
    // Whatever part reached the file is cut off again, so that the next record follows the last
    // whole one (a line that does not check with lines after it would make the record damaged).
    // When that fails, nothing more is written: the part stays a torn last line, dropped when the
    // record is read.
    if (fs_->truncate(fd_, static_cast<off_t>(bytes_)) != 0 ||
        fs_->seek(fd_, static_cast<off_t>(bytes_), SEEK_SET) < 0) {
      writeStopped_ = true;
    }
    errno = error;
    return false;
  }
  bytes_ += text.size();
  unsynced_ = true;
  return true;
}

bool OutputIndex::sync() {
  if (damaged_) return true;  // nothing was written
  if (broken_) {
    errno = EIO;
    return false;
  }
  if (fd_ < 0 || !unsynced_) return fd_ >= 0;
  if (!fs_->syncDescriptor(fd_)) {
    // What reached the disk is not known: the record is read again before it is written on.
    broken_ = true;
    BC_LOG(kLogError, "Could not sync the output record %s/%s: %s", logEscape(shownFolder_).c_str(),
           kOutputIndexName, std::strerror(errno));
    return false;
  }
  unsynced_ = false;
  return true;
}

bool OutputIndex::noteFile(const std::string& path, bool made) {
  if (damaged_) return true;
  auto [it, inserted] = noted_.emplace(path, made);
  if (!inserted && !made) return true;
  it->second = it->second || made;
  std::string body = "T ";
  appendEscaped(&body, path);
  body += made ? " 1" : " 0";
  if (!append(body)) return false;
  if (made) eraseFile(path);
  return true;
}

bool OutputIndex::commit(const InputKey& key, const InputIdentity& identity, std::int64_t timeNs,
                         const std::vector<CommitSegment>& segments) {
  if (damaged_) {
    errno = EIO;  // nothing can be committed in a record that is not read
    return false;
  }
  IndexCommit c;
  c.identity = identity;
  c.timeNs = timeNs;
  std::string body = "C";
  appendKey(&body, key);
  appendCommit(&body, c);
  appendU64(&body, segments.size());
  for (const CommitSegment& s : segments) {
    body.push_back(' ');
    appendEscaped(&body, s.path);
    appendU64(&body, s.start);
    appendU64(&body, s.end);
  }
  if (!append(body)) return false;
  applyCommit(key, c, segments);
  return true;
}

std::string OutputIndex::copyName(const std::string& path, std::uint64_t number) {
  return path + kReplacementSuffix + "-" + std::to_string(number);
}

std::string OutputIndex::nextCopy(const std::string& path) const {
  return copyName(path, removals_ + 1);
}

bool OutputIndex::removeSegment(const std::string& path, const InputKey& key) {
  if (damaged_) return true;
  const std::string copy = nextCopy(path);
  std::string body = "R ";
  appendEscaped(&body, path);
  appendKey(&body, key);
  body.push_back(' ');
  appendEscaped(&body, copy);
  if (!append(body)) return false;
  applyRemove(path, key);
  replaced_[path] = copy;
  ++removals_;
  return !sync_ || sync();
}

bool OutputIndex::dropFile(const std::string& path) {
  if (damaged_) return true;
  std::string body = "D ";
  appendEscaped(&body, path);
  if (!append(body)) return false;
  eraseFile(path);
  return true;
}

void OutputIndex::eraseFile(const std::string& path) {
  const auto it = files_.find(path);
  if (it != files_.end()) {
    if (holdersBuilt_) {
      for (const IndexSegment& s : it->second.segments) holders_[s.input].erase(path);
    }
    files_.erase(it);
  }
  // Its unparsed record, if any, is forgotten (without looking for it).
  if (regionBegin_ < regionEnd_ || !rawLines_.empty()) rawGone_.insert(escaped(path));
}

void OutputIndex::applyMove(const std::string& from, const std::string& to) {
  eraseFile(to);
  IndexFile* f = materialize(from);
  if (f != nullptr) {
    IndexFile moved = *f;  // copied: erasing `from` forgets the holders of its segments
    eraseFile(from);
    if (holdersBuilt_) {
      for (const IndexSegment& s : moved.segments) holders_[s.input].insert(to);
    }
    files_[to] = std::move(moved);
  }
  const auto note = noted_.find(from);
  if (note != noted_.end()) {
    // The file as it was noted (made by the running conversion, or not) now stands at `to`.
    const bool made = note->second;
    noted_.erase(note);
    auto [it, inserted] = noted_.emplace(to, made);
    if (!inserted) it->second = it->second || made;
  }
  moved_.emplace_back(from, to);
}

void OutputIndex::buildHolders() {
  std::vector<std::string> raw;
  forEachRaw([&](std::size_t offset) {
    std::string plain;
    if (unescape(rawPath(offset), &plain)) raw.push_back(std::move(plain));
  });
  for (const std::string& path : raw) (void)materialize(path);
  holders_.clear();
  for (const auto& [path, f] : files_) {
    for (const IndexSegment& s : f.segments) holders_[s.input].insert(path);
  }
  holdersBuilt_ = true;
}

std::vector<std::string> OutputIndex::filesHolding(const InputKey& key) {
  if (commits_.count(key) == 0) return {};
  if (!holdersBuilt_) buildHolders();
  const auto it = holders_.find(key);
  if (it == holders_.end()) return {};
  return std::vector<std::string>(it->second.begin(), it->second.end());
}

bool OutputIndex::moveFile(const std::string& from, const std::string& to) {
  if (damaged_) return true;
  std::string body = "M ";
  appendEscaped(&body, from);
  body.push_back(' ');
  appendEscaped(&body, to);
  if (!append(body)) return false;
  applyMove(from, to);
  return !sync_ || sync();
}
