#pragma once
// The record of a device output folder, kept in the hidden file ".busconv-index" at its top and
// read and written only while the folder's lock is held. It knows, for every CSV file of the
// folder that a conversion wrote, which input files' rows it holds and where (one contiguous
// segment per input, in conversion order after the header), and for every converted input its
// identity (device, inode, size, modification time) and when its conversion was committed.
// It is also the journal of the run that holds the lock: every CSV file the run writes is noted
// before its first byte, so that after a crash the next run cuts each noted file back to the end
// of its last committed segment (removing files that hold no committed segment) and no row of an
// unfinished input stays.
//
// The file is a sequence of text lines, each "<crc32 of the rest, 8 hex digits> <record>\n";
// fields are separated by one space, and a byte of a text field that is a space, a control byte,
// '%' or above 0x7E is written as %XX. A last line that does not check (with or without its
// '\n', or bytes without a '\n' after the last whole line) is a torn last write: it is dropped.
// A line that does not check (checksum, form, or a path that is not a relative one below the
// folder) with any line after it means the record is damaged, and so does one that cannot be
// read whole: it is then left as it is, nothing is cut back or removed on its word, and it
// answers as if it knew no file and no input (see damaged()). An F record of a compaction's
// region is checked only when it is parsed (a compaction writes the region whole: its byte count
// must end at a line end, at a layout that checks, with no layout after it), and one that does
// not check leaves its file unknown. Records:
//   S <bytes>   first line of a compaction: the F records that follow, sorted by path (as
//     written), take this many bytes
//   F <path> <header end> <n> (<serial> <session> <split> <end>)*n   layout of a file (compacted)
//   K <serial> <session> <split> <dev> <ino> <size> <mtime ns> <time ns>  a committed input
//   C <serial> <session> <split> <dev> <ino> <size> <mtime ns> <time ns> <n> (<path> <start>
//     <end>)*n      an input committed, with its segment in each file it wrote
//   T <path> <made 0|1>   the running conversion writes this file (made: created or emptied)
//   D <path>              the file's rows of every input were removed (file deleted or replaced)
//   R <path> <serial> <session> <split> <copy>   the input's rows were taken out of the file:
//     the copy without them (named "<path>.busconv-new-<n>", n counting the R records of the
//     running conversion) replaces it; the later rows move up. A record of an earlier version
//     names no copy: its copy was "<path>.busconv-new"
//   M <from> <to>         the file was renamed (its rows and its note in the journal go along);
//     after a crash, the next open finishes the rename when only <from> exists
//   E                     the running conversion ended: nothing of it is pending
// When most of the file is history that the state no longer needs, or its F records are not in
// a sorted region (an older record), it is written afresh (S, F and K records) into a temporary
// file that replaces it. The protocol (which record is written when, what is synced before what,
// and why each step is safe) is in CONTRIBUTING.md, "The output store".

#include <compare>
#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "platform/store_fs.h"

// An input file as the output tree knows it: the device serial, session and split.
struct InputKey {
  std::string serial;
  std::uint32_t session = 0;
  std::uint32_t split = 0;
  auto operator<=>(const InputKey&) const = default;
  bool operator==(const InputKey&) const = default;
};

// What an input path named when it was opened; all 0 when unknown.
struct InputIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t mtimeNs = 0;
  bool operator==(const InputIdentity&) const = default;
};

// One input's rows in a file: bytes [start, end).
struct IndexSegment {
  InputKey input;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// A CSV file of the folder: its header and the committed segments, in file order.
struct IndexFile {
  std::uint64_t headerEnd = 0;
  std::vector<IndexSegment> segments;
  std::uint64_t length() const { return segments.empty() ? headerEnd : segments.back().end; }
};

struct IndexCommit {
  InputIdentity identity;
  std::int64_t timeNs = 0;  // when the conversion was committed (CLOCK_REALTIME)
};

// A segment of a commit: the file (relative to the device folder) and its bytes.
struct CommitSegment {
  std::string path;
  std::uint64_t start = 0;
  std::uint64_t end = 0;
};

// The bytes of a file read whole into memory mapped for them (a large buffer is neither zeroed
// first nor faulted in page by page).
class RecordText {
 public:
  RecordText() = default;
  ~RecordText() { clear(); }
  RecordText(const RecordText&) = delete;
  RecordText& operator=(const RecordText&) = delete;
  // Reads the file of fd from its start to its end; false with errno set.
  bool read(StoreFs& fs, int fd);
  void clear();
  const char* data() const { return data_; }
  std::size_t size() const { return size_; }
  char operator[](std::size_t i) const { return data_[i]; }
  operator std::string_view() const { return std::string_view(data_, size_); }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

class OutputIndex {
 public:
  OutputIndex() = default;
  ~OutputIndex();
  OutputIndex(const OutputIndex&) = delete;
  OutputIndex& operator=(const OutputIndex&) = delete;

  // Opens (or makes) the index of the locked device folder `folder` (a descriptor that stays the
  // caller's), reads it and finishes what a conversion that died left: the files it noted are
  // cut back to their committed rows. shownFolder names the folder in messages. sync: every
  // record that must survive a power cut is synced. False (logged) when there is no index and
  // none can be made, its torn end cannot be cut off, or recovery fails; the folder must then not
  // be written. A record that is there but damaged, or cannot be read, answers true with
  // damaged() set (logged once): nothing is recovered on its word. quiet: recovery says nothing
  // of the files it cuts back or removes (the caller undoes its own input and says so).
  bool open(StoreFs& fs, int folder, const std::string& shownFolder, bool sync, bool quiet = false);
  // Ends the running conversion's record (E), syncs and closes the file. Nothing when not open.
  bool close();
  // Closes the file without ending the running conversion: the next open recovers the folder as
  // after a crash (every file cut back to its committed rows).
  void abandon();
  bool isOpen() const { return fd_ >= 0 || damaged_; }
  // The record could not be read whole, or a line that does not check has lines after it (logged
  // once by open). Until close: nothing is read from or written to it, and no file of the folder
  // is changed on its word. file(), commitOf() and filesHolding() know nothing; noteFile,
  // dropFile, removeSegment and moveFile answer true without writing, so that rows can still go
  // to files the record would not know; commit() fails (EIO) and sync() has nothing to do.
  bool damaged() const { return damaged_; }

  const IndexFile* file(const std::string& path) const;
  const IndexCommit* commitOf(const InputKey& key) const;

  // Notes that the running conversion writes `path` (once per path while open); made: the file
  // is created, or emptied, by it. The record is written at once; sync() makes it durable.
  bool noteFile(const std::string& path, bool made);
  // Records an input as committed with its segments.
  bool commit(const InputKey& key, const InputIdentity& identity, std::int64_t timeNs,
              const std::vector<CommitSegment>& segments);
  // Forgets the rows of a file (it was removed).
  bool dropFile(const std::string& path);
  // The name of the copy that the next removeSegment announces for path: the caller makes it,
  // whole (and with sync, synced), before it calls removeSegment.
  std::string nextCopy(const std::string& path) const;
  // Records that the copy nextCopy(path) of a file without the input's rows replaces the file;
  // made durable at once (with sync). The caller renames the copy over the file afterwards;
  // after a crash, the next open finishes that. A false answer may still have written the
  // record: the caller must then give the folder up (abandon) and open it again.
  bool removeSegment(const std::string& path, const InputKey& key);
  // The files whose layout holds rows of the input (none for an input never committed).
  std::vector<std::string> filesHolding(const InputKey& key);
  // Records that the file `from` is renamed to `to` (which holds no rows): its layout and note go
  // along. Made durable at once (with sync); the caller renames the file afterwards.
  bool moveFile(const std::string& from, const std::string& to);
  // Makes every record written so far durable (fsync), when any is not yet.
  bool sync();
  bool unsynced() const { return unsynced_; }
  // A write or sync of the record failed: nothing more is written until it is opened again.
  bool broken() const { return broken_; }

  // Bytes of the index file as it stands (for measurements and tests).
  std::uint64_t bytes() const { return bytes_; }

 private:
  bool append(const std::string& body);
  bool applyLine(std::string_view body, bool* pendingSession);
  void applyRemove(const std::string& path, const InputKey& key);
  void applyMove(const std::string& from, const std::string& to);
  void eraseFile(const std::string& path);
  void buildHolders();
  void applyCommit(const InputKey& key, const IndexCommit& commit,
                   const std::vector<CommitSegment>& segments);
  bool recover();
  static std::string copyName(const std::string& path, std::uint64_t number);
  bool compact();
  // Whether the line [offset, end) (end: its '\n') has the form of one and its checksum holds.
  bool lineChecks(std::size_t offset, std::size_t end) const;
  // Where a compaction's region of `length` bytes from `begin` shows damage, or npos.
  std::size_t regionDamage(std::size_t begin, std::uint64_t length) const;
  void becomeDamaged();
  std::string compactText() const;

  StoreFs* fs_ = nullptr;  // the calls that reach the folder (set by open)
  int folder_ = -1;
  int fd_ = -1;
  bool sync_ = false;
  bool unsynced_ = false;
  bool broken_ = false;
  bool quiet_ = false;
  bool damaged_ = false;
  bool writeStopped_ = false;  // a failed write's part could not be cut off: nothing is appended
  std::uint64_t bytes_ = 0;
  std::string shownFolder_;
  // Files by path: parsed on first use. Until then an F record is only its place in text_ (the
  // record as it was read): a compaction writes them sorted by path (as written, escaped) in one
  // region that an S record announces, found by a binary search, so that reading a long history
  // touches only its other records; an older record's F lines are collected and sorted once.
  // An F record's checksum is checked when it is parsed (only a compaction writes them, whole).
  IndexFile* materialize(const std::string& path) const;
  // Where the unparsed F record of a path (escaped) starts in text_, or npos.
  std::size_t findRaw(const std::string& key) const;
  // How the path of the F record at offset compares with an escaped path (<0, 0, >0).
  int comparePath(std::size_t offset, std::string_view key) const;
  std::string_view rawPath(std::size_t offset) const;
  std::size_t lineEnd(std::size_t offset) const;  // offset of the line's '\n' (or the end)
  template <typename Fn>
  void forEachRaw(Fn fn) const;
  mutable std::map<std::string, IndexFile> files_;
  RecordText text_;
  std::size_t regionBegin_ = 0;  // the sorted F records: [regionBegin_, regionEnd_)
  std::size_t regionEnd_ = 0;
  std::vector<std::size_t> rawLines_;  // F records outside it, sorted by path
  // Paths (escaped) looked for, parsed or forgotten since: none of them has a record left here.
  struct TextHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const {
      return std::hash<std::string_view>()(text);
    }
  };
  mutable std::unordered_set<std::string, TextHash, std::equal_to<>> rawGone_;
  std::vector<std::string_view> fields_;  // fields of the record being read
  std::map<InputKey, IndexCommit> commits_;
  // Files noted by the running conversion (or by a dead one, before recovery), with "made".
  std::map<std::string, bool> noted_;
  // The copy named by the last R record of each file in the running conversion (or in a dead
  // one, before recovery), and the number of R records in it.
  std::map<std::string, std::string> replaced_;
  std::uint64_t removals_ = 0;
  // Moves (from, to) of the running conversion (or of a dead one, before recovery).
  std::vector<std::pair<std::string, std::string>> moved_;
  // The files holding rows of each input: built on first use (every layout parsed then), kept
  // up to date afterwards.
  bool holdersBuilt_ = false;
  std::map<InputKey, std::set<std::string>> holders_;
};

// The index's file name in a device folder.
extern const char* const kOutputIndexName;
// What is added to a file's name for the copy that replaces it.
extern const char* const kReplacementSuffix;

// The current time in nanoseconds since 1970 (CLOCK_REALTIME).
std::int64_t indexNowNs();
