/*
 * Keeps a crash-safe log, in a record file in the output folder, of which byte ranges of each
 * output file came from which input, and repairs output files after an unfinished run. Every
 * record is one line: the CRC-32 of the body as eight hex digits, a space, then the body. open
 * replays the lines into files_, rawFiles_ and commits_, stops at the first line that fails its
 * check or its parse, cuts the file there, and runs recover when T or R records were left without
 * a closing E. Writers call noteFile before touching a file, then commit, removeSegment or
 * dropFile, each appending its record before changing memory. close or recover ends the session
 * with E, and compact rewrites a large log that is mostly history as F and K lines.
 */
#include "app/output_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "platform/crc32.h"
#include "platform/file_system.h"
#include "platform/log.h"

const char* const kOutputIndexName = ".busconv-index";
// recover moves a copy named path plus this suffix over path only when an R record named that path
// in the unfinished session; otherwise it deletes the copy.
const char* const kReplacementSuffix = ".busconv-new";

namespace {

// compact writes this file, syncs it and renames it over the index, so a crash during the write
// leaves the old index whole.
constexpr const char* kCompactName = ".busconv-index.new";
// The index is written afresh when it is larger than this and most of it is history.
constexpr std::uint64_t kCompactMinBytes = 64 * 1024;

// Percent-encodes space, control bytes, '%' and bytes above 0x7E as %XX in uppercase hex, so no
// field holds the space that fieldsOf splits on or a newline; e.g. "a b" becomes "a%20b".
void appendEscaped(std::string* out, const std::string& text) {
  static const char* const hex = "0123456789ABCDEF";
  for (const char c : text) {
    const auto b = static_cast<unsigned char>(c);
    if (b <= 0x20 || b == '%' || b > 0x7E) {
      out->push_back('%');
      out->push_back(hex[b >> 4]);
      out->push_back(hex[b & 15]);
    } else {
      out->push_back(c);
    }
  }
}

// Returns -1 for any non-hex character; lowercase is accepted because line() writes the CRC in
// lowercase.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Reverses appendEscaped and copies all other bytes unchanged; fails when a '%' is not followed by
// two hex digits.
bool unescape(const std::string& text, std::string* out) {
  out->clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out->push_back(text[i]);
      continue;
    }
    // The check needs two characters after the '%'; e.g. "a%2" has size 3 and '%' at 1, so 3 >= 3
    // rejects it.
    if (i + 2 >= text.size()) return false;
    const int hi = hexValue(text[i + 1]);
    const int lo = hexValue(text[i + 2]);
    if (hi < 0 || lo < 0) return false;
    out->push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return true;
}

// The fields of a record body, split at single spaces.
std::vector<std::string> fieldsOf(const std::string& body) {
  std::vector<std::string> fields;
  std::size_t begin = 0;
  // Using <= keeps a trailing empty field, so "K " yields {"K", ""} and then fails its count check
  // instead of passing as "K".
  while (begin <= body.size()) {
    const std::size_t space = body.find(' ', begin);
    const std::size_t end = space == std::string::npos ? body.size() : space;
    fields.emplace_back(body, begin, end - begin);
    if (space == std::string::npos) break;
    begin = space + 1;
  }
  return fields;
}

// Accepts plain decimal digits only, with no sign or spaces; UINT64_MAX has 20 digits.
bool parseU64(const std::string& text, std::uint64_t* out) {
  if (text.empty() || text.size() > 20) return false;
  std::uint64_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return false;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // v * 10 + digit stays within UINT64_MAX exactly when v <= (UINT64_MAX - digit) / 10, so this
    // rejects any value that would wrap.
    if (v > (UINT64_MAX - digit) / 10) return false;
    v = v * 10 + digit;
  }
  *out = v;
  return true;
}

// Takes an optional leading '-' before the digits; magnitudes above INT64_MAX fail for both signs,
// so INT64_MIN never parses, and "-" alone fails because the empty rest fails parseU64.
bool parseI64(const std::string& text, std::int64_t* out) {
  const bool negative = !text.empty() && text[0] == '-';
  std::uint64_t v = 0;
  if (!parseU64(negative ? text.substr(1) : text, &v)) return false;
  if (v > static_cast<std::uint64_t>(INT64_MAX)) return false;
  *out = negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
  return true;
}

bool parseU32(const std::string& text, std::uint32_t* out) {
  std::uint64_t v = 0;
  if (!parseU64(text, &v) || v > UINT32_MAX) return false;
  *out = static_cast<std::uint32_t>(v);
  return true;
}

// Appends three space-led fields (escaped serial, session, split), the layout parseKey reads back
// from three consecutive fields.
void appendKey(std::string* out, const InputKey& key) {
  out->push_back(' ');
  appendEscaped(out, key.serial);
  char numbers[32];
  std::snprintf(numbers, sizeof numbers, " %u %u", key.session, key.split);
  *out += numbers;
}

// Needs fields at, at+1 and at+2 to exist before reading them.
bool parseKey(const std::vector<std::string>& f, std::size_t at, InputKey* key) {
  return at + 3 <= f.size() && unescape(f[at], &key->serial) &&
         parseU32(f[at + 1], &key->session) && parseU32(f[at + 2], &key->split);
}

// 24 bytes hold the leading space, up to 20 digits and the terminator; appendI64 needs one more
// for a sign.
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

// Five fields in the order parseCommit reads them: device, inode, size, mtime, then commit time.
void appendCommit(std::string* out, const IndexCommit& commit) {
  appendU64(out, commit.identity.device);
  appendU64(out, commit.identity.inode);
  appendU64(out, commit.identity.size);
  appendI64(out, commit.identity.mtimeNs);
  appendI64(out, commit.timeNs);
}

bool parseCommit(const std::vector<std::string>& f, std::size_t at, IndexCommit* commit) {
  return at + 5 <= f.size() && parseU64(f[at], &commit->identity.device) &&
         parseU64(f[at + 1], &commit->identity.inode) &&
         parseU64(f[at + 2], &commit->identity.size) &&
         parseI64(f[at + 3], &commit->identity.mtimeNs) && parseI64(f[at + 4], &commit->timeNs);
}

// The %08 format gives exactly the eight hex digits and the space that open expects at offsets 0
// to 8.
std::string line(const std::string& body) {
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08" PRIx32 " ",
                static_cast<std::uint32_t>(crc32Compute(body.data(), body.size())));
  return crc + body + "\n";
}

// Retries short writes and EINTR; a write returning 0 is reported as ENOSPC so that callers can
// always log errno.
bool writeAll(int fd, const std::string& text) {
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      if (n == 0) errno = ENOSPC;
      return false;
    }
  }
  return true;
}

// Reads from the current offset to end of file; open calls it right after openat, so the whole
// index is read.
bool readAll(int fd, std::string* out) {
  out->clear();
  char buffer[65536];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
      out->append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0) {
      return true;
    } else if (errno != EINTR) {
      return false;
    }
  }
}

// Removes the folders of a relative path that became empty, deepest first (never the base).
void removeEmptyFolders(int base, std::string path) {
  for (;;) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return;
    path.resize(slash);
    if (::unlinkat(base, path.c_str(), AT_REMOVEDIR) != 0) return;
  }
}

}  // namespace

// Wall-clock time since the epoch in nanoseconds.
std::int64_t indexNowNs() {
  struct timespec ts {};
  ::clock_gettime(CLOCK_REALTIME, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

// Errors from close are dropped here; close still writes the E record when a session was noted.
OutputIndex::~OutputIndex() {
  (void)close();
}

namespace {

// The layout of an F record's rest ("<header end> <n> (<serial> <session> <split> <end>)*n").
bool parseLayout(const std::string& rest, IndexFile* file) {
  const std::vector<std::string> f = fieldsOf(rest);
  std::uint64_t header = 0;
  std::uint64_t n = 0;
  // The field count must equal 2 + 4n exactly, so any extra or missing field rejects the whole
  // layout.
  if (f.size() < 2 || !parseU64(f[0], &header) || !parseU64(f[1], &n) || f.size() != 2 + 4 * n) {
    return false;
  }
  file->headerEnd = header;
  // Only ends are stored, so segments are contiguous: e.g. header 100 with ends 300 and 450 gives
  // [100,300) and [300,450).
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

// F records stay as unparsed text in rawFiles_ until their path is asked for; the first lookup
// parses the text into files_ and drops it, even from const lookups.
IndexFile* OutputIndex::materialize(const std::string& path) const {
  const auto raw = rawFiles_.find(path);
  if (raw != rawFiles_.end()) {
    IndexFile parsed;
    // A layout that does not parse (its line checked) leaves the file unknown.
    if (parseLayout(raw->second, &parsed)) files_[path] = std::move(parsed);
    // The text is erased even when parsing fails, so a bad layout is not parsed again on each
    // lookup.
    rawFiles_.erase(raw);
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

// Removes the first segment of key and shifts every later segment back by its length, matching a
// file rewritten without those bytes; e.g. [100,300),[300,450) minus the first leaves [100,250).
// An unknown path or key changes nothing.
void OutputIndex::applyRemove(const std::string& path, const InputKey& key) {
  IndexFile* f = materialize(path);
  if (f == nullptr) return;
  for (std::size_t i = 0; i < f->segments.size(); ++i) {
    if (f->segments[i].input != key) continue;
    const std::uint64_t length = f->segments[i].end - f->segments[i].start;
    f->segments.erase(f->segments.begin() + static_cast<std::ptrdiff_t>(i));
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
      // A new file's header ends where its first committed segment starts.
      it->second.headerEnd = s.start;
    }
    IndexFile& f = it->second;
    // Segments end in file order; a segment that starts before the end of the ones before it
    // replaces them from there (the file was cut back and written again).
    while (!f.segments.empty() && f.segments.back().end > s.start) f.segments.pop_back();
    // When everything was cut away, the header shrinks so the new segment does not start inside
    // it.
    if (f.segments.empty() && s.start < f.headerEnd) f.headerEnd = s.start;
    f.segments.push_back(IndexSegment{key, s.start, s.end});
  }
}

// Applies one record body to memory; pendingSession becomes true after T or R and false after E,
// which tells open whether recover must run.
bool OutputIndex::applyLine(std::string_view body, bool* pendingSession) {
  if (body.size() > 1 && body[0] == 'F') {
    // Only the path is read now; the layout when it is needed.
    const std::size_t end = body.find(' ', 2);
    std::string path;
    if (body.size() < 3 || body[1] != ' ' || end == std::string_view::npos ||
        !unescape(std::string(body.substr(2, end - 2)), &path)) {
      return false;
    }
    // A later F for a path replaces an earlier parsed or raw layout of it.
    if (!files_.empty()) files_.erase(path);
    rawFiles_.insert_or_assign(std::move(path), std::string(body.substr(end + 1)));
    return true;
  }
  const std::vector<std::string> f = fieldsOf(std::string(body));
  if (f.empty() || f[0].size() != 1) return false;
  switch (f[0][0]) {
    // K carries a commit without segments, as written by compact.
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
      // C has nine fixed fields, then n triples of path, start and end.
      if (f.size() < 10 || !parseKey(f, 1, &key) || !parseCommit(f, 4, &commit) ||
          !parseU64(f[9], &n) || f.size() != 10 + 3 * n) {
        return false;
      }
      std::vector<CommitSegment> segments(n);
      for (std::uint64_t i = 0; i < n; ++i) {
        if (!unescape(f[10 + 3 * i], &segments[i].path) ||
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
      if (f.size() != 3 || !unescape(f[1], &path) || (f[2] != "0" && f[2] != "1")) return false;
      const bool made = f[2] == "1";
      if (made) {  // emptied: the rows it held are gone
        files_.erase(path);
        rawFiles_.erase(path);
      }
      auto [it, inserted] = noted_.emplace(path, made);
      // Once a path is noted as made it stays made, even if a later T says 0.
      if (!inserted && made) it->second = true;
      *pendingSession = true;
      return true;
    }
    case 'R': {
      std::string path;
      InputKey key;
      if (f.size() != 5 || !unescape(f[1], &path) || !parseKey(f, 2, &key)) return false;
      applyRemove(path, key);
      replaced_.insert(path);
      *pendingSession = true;
      return true;
    }
    case 'D': {
      std::string path;
      if (f.size() != 2 || !unescape(f[1], &path)) return false;
      files_.erase(path);
      rawFiles_.erase(path);
      return true;
    }
    case 'E':
      if (f.size() != 1) return false;
      noted_.clear();
      replaced_.clear();
      *pendingSession = false;
      return true;
    default:
      return false;
  }
}

bool OutputIndex::open(int folder, const std::string& shownFolder, bool sync) {
  (void)close();
  folder_ = folder;
  sync_ = sync;
  shownFolder_ = shownFolder;
  files_.clear();
  rawFiles_.clear();
  commits_.clear();
  noted_.clear();
  // O_CREAT lets a missing index start empty, and O_NOFOLLOW refuses a symlink in its place.
  fd_ = ::openat(folder, kOutputIndexName, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0666);
  std::string text;
  if (fd_ < 0 || !readAll(fd_, &text)) {
    BC_LOG(kLogError, "Could not read the output record %s/%s: %s", shownFolder.c_str(),
           kOutputIndexName, std::strerror(errno));
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return false;
  }
  bool pendingSession = false;
  std::size_t pos = 0;
  std::uint64_t good = 0;
  std::uint64_t history = 0;  // bytes of records that the compacted form does not need
  while (pos < text.size()) {
    const std::size_t end = text.find('\n', pos);
    // A line needs eight digits, a space and at least one body byte; a last line without a newline
    // ends the replay.
    if (end == std::string::npos || end - pos < 10 || text[pos + 8] != ' ') break;
    std::uint64_t crc = 0;
    bool crcOk = true;
    for (std::size_t i = pos; i < pos + 8; ++i) {
      const int v = hexValue(text[i]);
      if (v < 0) crcOk = false;
      // Hex digits are summed into the expected CRC; a bad digit only clears crcOk so the check
      // below fails.
      crc = crc * 16 + static_cast<std::uint64_t>(v < 0 ? 0 : v);
    }
    const std::string_view body = std::string_view(text).substr(pos + 9, end - pos - 9);
    if (!crcOk || crc != crc32Compute(body.data(), body.size())) break;
    if (!applyLine(body, &pendingSession)) break;
    // Every record except F and K counts as history, because compact keeps state as F and K lines
    // only.
    if (body[0] != 'F' && body[0] != 'K') history += end + 1 - pos;
    pos = end + 1;
    good = pos;
  }
  // bytes_ is the size of the index up to the last line that passed.
  bytes_ = good;
  if (good != text.size()) {
    // A torn or foreign tail: dropped, so that new records follow the last whole one.
    if (::ftruncate(fd_, static_cast<off_t>(good)) != 0) {
      BC_LOG(kLogError, "Could not repair the output record %s/%s: %s", shownFolder.c_str(),
             kOutputIndexName, std::strerror(errno));
      return false;
    }
  }
  // After a cut, the offset left by readAll lies past the new end, so appends must be moved to the
  // end.
  if (::lseek(fd_, 0, SEEK_END) < 0) return false;
  if (pendingSession && !recover()) return false;
  // A failed compact is ignored and the old index stays in use.
  if (bytes_ > kCompactMinBytes && history * 2 > bytes_) (void)compact();
  return true;
}

bool OutputIndex::recover() {
  bool ok = true;
  for (const auto& [path, made] : noted_) {
    // A copy without an input's rows that was recorded replaces the file; an unrecorded one is
    // dropped.
    const std::string copy = path + kReplacementSuffix;
    struct stat copySt {};
    if (::fstatat(folder_, copy.c_str(), &copySt, AT_SYMLINK_NOFOLLOW) == 0) {
      // The copy is handled before the file is measured, so a moved copy is what gets checked
      // below.
      if (replaced_.count(path) != 0) {
        if (::renameat(folder_, copy.c_str(), folder_, path.c_str()) != 0) ok = false;
      } else {
        (void)::unlinkat(folder_, copy.c_str(), 0);
      }
    }
    (void)materialize(path);
    const auto known = files_.find(path);
    struct stat st {};
    if (::fstatat(folder_, path.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;  // gone
    if (!S_ISREG(st.st_mode)) continue;
    if (known == files_.end()) {
      // A file noted without made existed before and has no layout here, so it is left untouched.
      if (!made) continue;  // never ours: left as it is
      if (::unlinkat(folder_, path.c_str(), 0) != 0) {
        BC_LOG(kLogError, "Could not remove unfinished output file %s/%s: %s", shownFolder_.c_str(),
               path.c_str(), std::strerror(errno));
        ok = false;
        continue;
      }
      BC_LOG(kLogWarning, "Removed output file %s/%s of a conversion that did not finish",
             shownFolder_.c_str(), path.c_str());
      removeEmptyFolders(folder_, path);
      continue;
    }
    const std::uint64_t length = known->second.length();
    // Files at or below the recorded length are kept; longer ones are cut to the length known from
    // the index.
    if (static_cast<std::uint64_t>(st.st_size) <= length) continue;
    const int fd = ::openat(folder_, path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0 || ::ftruncate(fd, static_cast<off_t>(length)) != 0 ||
        (sync_ && !fsSyncDescriptor(fd))) {
      BC_LOG(kLogError, "Could not cut back output file %s/%s: %s", shownFolder_.c_str(),
             path.c_str(), std::strerror(errno));
      ok = false;
    } else {
      BC_LOG(kLogWarning,
             "Removed %llu bytes of a conversion that did not finish from output file %s/%s",
             static_cast<unsigned long long>(st.st_size - static_cast<off_t>(length)),
             shownFolder_.c_str(), path.c_str());
    }
    if (fd >= 0) ::close(fd);
  }
  // On any failure noted_ stays and no E is written, so the next open tries again.
  if (!ok) return false;
  if (sync_ && !fsSyncDescriptor(folder_)) return false;
  noted_.clear();
  replaced_.clear();
  return append("E") && sync();
}

// Raw F texts are copied unparsed; parsed files write only headerEnd and segment ends, since
// parseLayout rebuilds each start from the end before it. Pending T and R state is not carried
// over.
std::string OutputIndex::compactText() const {
  std::string text;
  for (const auto& [path, rest] : rawFiles_) {
    std::string body = "F ";
    appendEscaped(&body, path);
    body.push_back(' ');
    body += rest;
    text += line(body);
  }
  for (const auto& [path, f] : files_) {
    std::string body = "F ";
    appendEscaped(&body, path);
    appendU64(&body, f.headerEnd);
    appendU64(&body, f.segments.size());
    for (const IndexSegment& s : f.segments) {
      appendKey(&body, s.input);
      appendU64(&body, s.end);
    }
    text += line(body);
  }
  for (const auto& [key, commit] : commits_) {
    std::string body = "K";
    appendKey(&body, key);
    appendCommit(&body, commit);
    text += line(body);
  }
  return text;
}

bool OutputIndex::compact() {
  const std::string text = compactText();
  const int fd =
      ::openat(folder_, kCompactName, O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  // The new file is synced before the rename, so the rename never exposes an index whose data is
  // not on disk.
  if (!writeAll(fd, text) || !fsSyncDescriptor(fd) ||
      ::renameat(folder_, kCompactName, folder_, kOutputIndexName) != 0) {
    ::close(fd);
    (void)::unlinkat(folder_, kCompactName, 0);
    return false;
  }
  (void)fsSyncDescriptor(folder_);
  ::close(fd_);
  // The new descriptor's offset is at its end after writeAll, so later appends continue the
  // compacted file.
  fd_ = fd;
  bytes_ = text.size();
  unsynced_ = false;
  return true;
}

// Writes E only when files were noted in this session, and always closes and forgets the state,
// returning false if E failed.
bool OutputIndex::close() {
  if (fd_ < 0) return true;
  bool ok = true;
  if (!noted_.empty()) {
    ok = append("E") && sync();
    noted_.clear();
    replaced_.clear();
  }
  ::close(fd_);
  fd_ = -1;
  folder_ = -1;
  files_.clear();
  rawFiles_.clear();
  commits_.clear();
  return ok;
}

// Writes without syncing; unsynced_ tells sync there is data to flush.
bool OutputIndex::append(const std::string& body) {
  if (fd_ < 0) {
    errno = EBADF;
    return false;
  }
  const std::string text = line(body);
  if (!writeAll(fd_, text)) {
    const int error = errno;
    // Whatever part reached the file fails its check and is dropped when the index is read.
    BC_LOG(kLogError, "Could not write the output record %s/%s: %s", shownFolder_.c_str(),
           kOutputIndexName, std::strerror(error));
    errno = error;
    return false;
  }
  bytes_ += text.size();
  unsynced_ = true;
  return true;
}

bool OutputIndex::sync() {
  // Nothing unsynced returns true without a flush, and a closed index returns false.
  if (fd_ < 0 || !unsynced_) return fd_ >= 0;
  if (!fsSyncDescriptor(fd_)) {
    BC_LOG(kLogError, "Could not sync the output record %s/%s: %s", shownFolder_.c_str(),
           kOutputIndexName, std::strerror(errno));
    return false;
  }
  unsynced_ = false;
  return true;
}

bool OutputIndex::noteFile(const std::string& path, bool made) {
  auto [it, inserted] = noted_.emplace(path, made);
  // A repeat call with made false for a path already noted writes nothing; made true always writes
  // a T record.
  if (!inserted && !made) return true;
  it->second = it->second || made;
  std::string body = "T ";
  appendEscaped(&body, path);
  body += made ? " 1" : " 0";
  if (!append(body)) return false;
  // Matches the replay of "T path 1": a made file's old layout no longer holds.
  if (made) {
    files_.erase(path);
    rawFiles_.erase(path);
  }
  return true;
}

bool OutputIndex::commit(const InputKey& key, const InputIdentity& identity, std::int64_t timeNs,
                         const std::vector<CommitSegment>& segments) {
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
  // The record goes to the log before memory changes, but is not synced here.
  if (!append(body)) return false;
  applyCommit(key, c, segments);
  return true;
}

bool OutputIndex::removeSegment(const std::string& path, const InputKey& key) {
  std::string body = "R ";
  appendEscaped(&body, path);
  appendKey(&body, key);
  if (!append(body)) return false;
  applyRemove(path, key);
  replaced_.insert(path);
  // Syncs right away when sync_ is set, so the R record is durable.
  return !sync_ || sync();
}

// Forgets the path's layout after logging a D record; this is not synced here.
bool OutputIndex::dropFile(const std::string& path) {
  std::string body = "D ";
  appendEscaped(&body, path);
  if (!append(body)) return false;
  files_.erase(path);
  rawFiles_.erase(path);
  return true;
}
