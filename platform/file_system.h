// File-system object: queries, lists, creates, removes and opens files below one root folder.
// Every path is relative to the root; an operation joins root text and path text as they are
// (no separator inserted, nothing normalised: root "/data/" + "in/a.mf4" = "/data/in/a.mf4",
// + "/in" = "/data//in", + "" = "/data/").
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "platform/stream.h"

enum class FsEntryKind : uint32_t {
  Other = 0,  // exists, but neither regular file nor folder
  File = 1,   // regular file
  Directory = 2,
  NotFound = 3,
};

struct FsStat {
  FsEntryKind kind;
  uint64_t size;  // regular files only; 0 for every other kind
  // Identity of what the path names (links followed); both 0 when unknown or NotFound. The
  // local file system fills them, so that a walk can tell a folder it has seen already.
  uint64_t device = 0;
  uint64_t inode = 0;
};

struct FsEntry {
  std::string name;
  FsStat stat;
};

// An entry of a listed folder that could not be queried (stat failed, or a symbolic link whose
// target is missing): its bare name and the system's error number.
struct FsListFailure {
  std::string name;
  int error;
};

// Byte-wise order of the names (strcmp order).
struct FsEntryLess {
  using is_transparent = void;
  bool operator()(const FsEntry& a, const FsEntry& b) const { return a.name < b.name; }
  bool operator()(const FsEntry& a, std::string_view b) const {
    return std::string_view(a.name) < b;
  }
  bool operator()(std::string_view a, const FsEntry& b) const {
    return a < std::string_view(b.name);
  }
};

// Unique by name; inserting a present name keeps the present entry.
using FsNameSet = std::set<FsEntry, FsEntryLess>;

// Bits of the open request; combine with |. The numeric values are part of the interface: an
// open slot receives them as they are.
enum class FsOpenFlags : uint32_t {
  None = 0,
  Read = 1,
  Write = 2,
  Extra = 4,  // no meaning to the local file system, which ignores it; the input reader sets it
};

constexpr FsOpenFlags operator|(FsOpenFlags a, FsOpenFlags b) {
  return static_cast<FsOpenFlags>(static_cast<uint32_t>(a) | static_cast<uint32_t>(b));
}
// true when any bit of `bits` is set in `flags`.
constexpr bool fsOpenFlagsHave(FsOpenFlags flags, FsOpenFlags bits) {
  return (static_cast<uint32_t>(flags) & static_cast<uint32_t>(bits)) != 0;
}

// The base answers every question negatively: stat false, list adds nothing, makeDir and remove
// false, open nullptr. Slots receive the joined path (not NUL-terminated).
class FileSystem {
 public:
  FileSystem() = default;
  virtual ~FileSystem() = default;
  FileSystem(const FileSystem&) = delete;
  FileSystem& operator=(const FileSystem&) = delete;

  virtual void destroy() {}
  virtual bool stat(std::string_view path, FsStat* out);
  virtual void list(std::string_view path, FsNameSet* out);
  // list, reporting what it could not read (see fsListChecked). The base calls list and
  // answers 0.
  virtual int listChecked(std::string_view path, FsNameSet* out,
                          std::vector<FsListFailure>* failures);
  virtual bool makeDir(std::string_view path);
  virtual bool remove(std::string_view path);
  virtual Stream* open(std::string_view path, FsOpenFlags flags);

  std::string root;  // not empty, ends in '/'
};

// The local file system: slots call the operating system.
class LocalFileSystem : public FileSystem {
 public:
  bool stat(std::string_view path, FsStat* out) override;
  void list(std::string_view path, FsNameSet* out) override;
  int listChecked(std::string_view path, FsNameSet* out,
                  std::vector<FsListFailure>* failures) override;
  bool makeDir(std::string_view path) override;  // mode 0700 (before the umask)
  bool remove(std::string_view path) override;   // a file or an empty folder
  Stream* open(std::string_view path, FsOpenFlags flags) override;
};

// false, with nothing changed, when fs is null, the root is empty or does not end in '/'.
bool fsInit(FileSystem* fs, std::string_view root);
// A FileSystem with the negative base behaviour; nullptr on failure. No caller in the program;
// kept as library API (a base for file systems of other kinds).
FileSystem* fsCreate(std::string_view root);
// A local file system; nullptr unless the root ends in '/' and names an existing folder.
FileSystem* localFsCreate(std::string_view root);
// destroy, then releases the root text; the object stays.
void fsCleanup(FileSystem* fs);
// fsCleanup, then deletes the object; null: nothing.
void fsFree(FileSystem* fs);

// Owner of a created file system: fsFree on release.
struct FileSystemDeleter {
  void operator()(FileSystem* fs) const { fsFree(fs); }
};
using FileSystemPtr = std::unique_ptr<FileSystem, FileSystemDeleter>;

// true with kind NotFound for a missing path; false for a real failure (or null fs / out).
bool fsStat(FileSystem* fs, std::string_view path, FsStat* out);
// Adds the entries of a folder (bare names, byte order); a missing folder adds nothing. Names
// that begin with the root text lose it (and one following '/').
void fsList(FileSystem* fs, std::string_view path, FsNameSet* set);
// fsList that says what it could not read: answers 0 when the folder was read to its end, else
// the system's error number (EINVAL for a null fs or set); entries read before a failure stay in
// the set. An entry whose query fails, or a symbolic link whose target is missing, goes to
// failures (when not null) instead of being left out without a word; an entry that vanished
// while the folder was read, pipes, devices and sockets are left out as by fsList.
int fsListChecked(FileSystem* fs, std::string_view path, FsNameSet* set,
                  std::vector<FsListFailure>* failures);
// Makes one folder; true when a folder stands there afterwards.
bool fsMakeDir(FileSystem* fs, std::string_view path);
// Makes every missing folder of the path, from the top; stops at the first failure.
bool fsMakeDirs(FileSystem* fs, std::string_view path);
// Descriptor of the root folder of a local file system, for the folder-relative operations below.
// Symbolic links on the way to the root are followed (the caller named it). -1 with errno set.
int fsOpenRootFolder(FileSystem* fs);
// Opens the folder `path` below the open folder `base` one component at a time ('/' separated;
// empty components are skipped, so the empty path opens base again). With make, each missing
// folder is made (mode 0700 before the umask), and the path of every folder that received a new
// folder is appended to changed (may be null), relative to base ("" for base itself). No symbolic
// link below base is followed: a link or a file where a folder should be fails (ELOOP or
// ENOTDIR), and so does a "." or ".." component (EINVAL). A close-on-exec descriptor, or -1 with
// errno set; folders made before a failure remain.
int fsOpenFolderAt(int base, std::string_view path, bool make, std::vector<std::string>* changed);
// Appends root text + path text to out; nothing for a null out or the path "..".
void fsFullPath(FileSystem* fs, std::string_view path, std::string* out);
bool fsRemove(FileSystem* fs, std::string_view path);
// The stream belongs to the caller. Neither Read nor Write in flags: nullptr.
Stream* fsOpen(FileSystem* fs, std::string_view path, FsOpenFlags flags);
// Opens the regular file `name` of an open folder for writing, making it when missing (mode 0666
// before the umask); truncate empties it, otherwise writing goes on after its end. Only a file of
// its own is written: a symbolic link is not followed (ELOOP), and anything but a regular file
// (kFsErrorNotRegularFile) or a file with further names (kFsErrorLinkedFile) fails unchanged.
// A close-on-exec descriptor, or -1 with errno set.
int fsOpenFileForWriting(int folder, std::string_view name, bool truncate);
// Error numbers of fsOpenFileForWriting beyond the system's own (errno holds no such value
// otherwise): the name holds a device, FIFO or socket, or a file with other names (hard links),
// which may lie outside the folder.
inline constexpr int kFsErrorNotRegularFile = 0x10001;
inline constexpr int kFsErrorLinkedFile = 0x10002;
// The text of an error number: the two above, or strerror's text.
const char* fsErrorText(int error);
// Makes the system write what it holds of an open file or folder to the disk (fsync): true when
// done, false with errno set.
bool fsSyncDescriptor(int fd);
// Every regular file and folder below the path, at any depth, named relative to the root. No
// caller in the program (the input reader walks folders itself); kept as library API.
void fsListRecursive(FileSystem* fs, std::string_view path, FsNameSet* set);

// The local slots, also callable directly (fs is not used and may be null).
bool localFsStat(FileSystem* fs, std::string_view path, FsStat* out);
void localFsList(FileSystem* fs, std::string_view path, FsNameSet* set);
int localFsListChecked(FileSystem* fs, std::string_view path, FsNameSet* set,
                       std::vector<FsListFailure>* failures);
bool localFsMakeDir(FileSystem* fs, std::string_view path);
bool localFsRemove(FileSystem* fs, std::string_view path);
Stream* localFsOpen(FileSystem* fs, std::string_view path, FsOpenFlags flags);
