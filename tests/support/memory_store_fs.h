#pragma once
// A file system in memory for the output store's fault tests: a complete StoreFs whose every call
// can be made to fail, or to be the last one before the process dies or the power goes. A test
// points OutputWriter::fs at it, runs the writer, puts a fault at the n-th call, and checks what a
// rerun on the same file system makes of the tree.
//
// The model
//   Inodes are regular files (bytes) and folders (name -> inode), numbered from 2 (the root) up,
//   never reused. fstat answers st_ino, st_dev (kDevice for all), st_mode (S_IFREG | 0644 or
//   S_IFDIR | 0755), st_nlink (the entries naming a file; 2 + subfolders for a folder, 0 once
//   removed), st_size (bytes; 0 for a folder) and st_mtim (st_atim and st_ctim the same): a clock
//   that ticks once per changing call (write, truncate, a create, mkdir, rename, unlink, O_TRUNC),
//   so that an identity check (size and time) sees every change. Everything else is 0.
//   Descriptors are the lowest free numbers from 3 up, each with its inode, offset and access
//   mode. An inode lives while an entry, a durable entry (below) or a descriptor refers to it: a
//   file removed while open stays readable and writable through its descriptor.
//   There are no symbolic links, no permissions, no umask and no hard links except those that
//   linkFile() makes. One thread only.
//
// Names
//   open() and stat() take full paths. The file system is mounted at the path given to the
//   constructor ("/mem/out/"): a path inside it is resolved from the root folder, the mount path
//   itself (with or without its '/') names the root, and a path outside it answers ENOENT (".."
//   of a full path is taken away with the component before it, as text). The *At calls take a
//   name relative to an open folder; it may hold several components ("a/b/c.csv", resolved one
//   component at a time as the system does: ENOENT for a missing folder on the way, ENOTDIR for a
//   file). "." components and repeated '/' are skipped, so "." names the folder itself; a ".."
//   component answers EINVAL (no name of the store leaves the folder it is given relative to). A
//   name ending in '/' must name a folder (ENOTDIR). An absolute name ignores the folder, as
//   POSIX says; AT_FDCWD with a relative name answers ENOENT (the working folder is outside).
//
// Errors, as POSIX gives them: ENOENT, EEXIST (O_CREAT | O_EXCL, mkdirAt), ENOTDIR (O_DIRECTORY on
//   a file, a file on the way, unlinkAt(AT_REMOVEDIR) of a file), EISDIR (a folder opened for
//   writing or with O_TRUNC or O_CREAT, unlinkAt(0) of a folder, pread of a folder), ENOTEMPTY
//   (removing a folder with entries, renaming a folder onto one), EBADF (an unknown descriptor,
//   pread on a write-only one, write on a read-only one), EINVAL (an unknown flag: a flag the
//   model does not know must be added here before the store uses it; O_CREAT | O_DIRECTORY; a
//   negative offset; a folder renamed below itself; truncate of a read-only descriptor or a
//   folder), EWOULDBLOCK (lock held through another descriptor), EFBIG (a file beyond
//   kMaxFileBytes). Creating in a removed folder answers ENOENT. renameAt replaces a file, or an
//   empty folder, at the target, across folders too; renaming an entry onto itself does nothing.
//
// Durability (the power-cut model)
//   Every file keeps a durable image of its bytes and every folder a durable image of its entries.
//   fsync of a file makes its bytes durable; fsync of a folder makes its entries durable (a create,
//   mkdir, rename or unlink is durable only once the folder holding the entry is synced: both
//   folders for a rename across folders); syncAll makes everything durable. startWriteback makes
//   nothing durable. powerCut() puts every file's bytes and every folder's entries back to their
//   durable images: an inode reachable only through entries that were never synced is gone, a file
//   whose entry is durable but whose bytes never were is empty (or holds the bytes of its last
//   sync), and a file removed without a sync of its folder is back with its durable bytes. A
//   rename across folders of which only the target folder was synced leaves the file under both
//   names (st_nlink 2), as the model says. powerCut() also closes every descriptor and ends every
//   lock; kill() (the process died, the page cache survives) only closes the descriptors and ends
//   the locks. Both end a stop (below).
//
// Faults. Every call of a virtual operation counts as one operation (opCount(), from 1 after
//   resetCount()); the helpers of StoreFs (syncDescriptor, writeAll, openFolder,
//   openFileForWriting) count as the calls they make. A call that fails by a fault has no effect,
//   except close, which releases the descriptor all the same (as Linux does).
//   failAt(n, error): the n-th call fails with error (any errno: EIO, ENOSPC, EINTR, ...), whatever
//     it is and whatever it names (the fault comes before the call's own errors).
//   failAt(n, error, sticky): every call from the n-th on fails with error. For ENOSPC and EDQUOT
//     (a full disk that stays full) only the calls that may need new blocks fail: write of one
//     byte or more, open/openAt with O_CREAT that makes a new file, mkdirAt of a new folder, and
//     fsync, syncAll and startWriteback while what they would write holds unsynced changes
//     (delayed allocation finds no room); reads, stats, seek, close, truncate, unlinkAt, renameAt
//     and lock work on, and a call's own errors come first (mkdirAt of a folder that exists
//     answers EEXIST). Any other sticky error fails every call.
//   stopAt(n): from the n-th call on every call fails with EIO and changes nothing: the process is
//     killed, or the power goes, at that call. The test then calls kill() or powerCut() and starts
//     a new run on the same file system.
//   setWriteLimit(n): each write takes at most n bytes (a short write), for the loops of partial
//     writes.
//   clearFaults() ends all three; resetCount() only starts the count again.
//
// Checks and set-up (files(), readFile(), writeFile(), ...) are not counted, never fail by a fault
// and are not traced. writeFile(), makeFolders(), linkFile() and removeFile() change the durable
// images too, as a tree that was on the disk before the run.
//
// Trace: with setTrace(true) each call adds one line, e.g.
//   37 renameAt 5:a.csv.busconv-new -> 5:a.csv = 0
//   38 fsync 5 = -1 EIO (fault)
//   12 openAt 4:CAN1_M/2024 O_RDONLY|O_DIRECTORY|O_NOFOLLOW|O_CLOEXEC = 6 AB_out/CAN1_M/2024
// (the opened path after a new descriptor; "(stop)" marks a call refused by the stop).

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "platform/store_fs.h"

namespace testsupport {

class MemoryStoreFs final : public StoreFs {
 public:
  // st_dev of every inode.
  static constexpr dev_t kDevice = 0x6d656d;
  // No file grows beyond this many bytes (EFBIG).
  static constexpr off_t kMaxFileBytes = off_t{1} << 30;

  // mountPath: where the root folder is mounted ("/mem/out/"); the full paths of open() and
  // stat() are resolved against it.
  explicit MemoryStoreFs(std::string mountPath);

  int open(const char* path, int flags, mode_t mode) override;
  int openAt(int dir, const char* name, int flags, mode_t mode) override;
  int mkdirAt(int dir, const char* name, mode_t mode) override;
  int close(int fd) override;
  ssize_t pread(int fd, void* data, std::size_t size, off_t offset) override;
  ssize_t write(int fd, const void* data, std::size_t size) override;
  off_t seek(int fd, off_t offset, int whence) override;
  int truncate(int fd, off_t length) override;
  int fsync(int fd) override;
  int syncAll(int fd) override;
  int startWriteback(int fd, off_t offset, off_t length) override;
  int fstat(int fd, struct stat* st) override;
  int fstatAt(int dir, const char* name, struct stat* st) override;
  int stat(const char* path, struct stat* st) override;
  int renameAt(int fromDir, const char* from, int toDir, const char* to) override;
  int unlinkAt(int dir, const char* name, int flags) override;
  int lock(int fd) override;

  // Faults (see above). A new failAt or stopAt replaces the earlier one of its kind.
  std::uint64_t opCount() const { return count_; }
  void resetCount() { count_ = 0; }
  void failAt(std::uint64_t n, int error, bool sticky = false);
  void stopAt(std::uint64_t n);
  void clearFaults();
  // The failAt fault failed a call since it was set; a call reached the stop since it was set
  // (still true after the kill or power cut that ended the stop).
  bool faultFired() const { return fired_; }
  bool stopped() const { return stopped_; }
  // 0: no limit.
  void setWriteLimit(std::size_t bytes) { writeLimit_ = bytes; }

  // The process died: descriptors closed, locks gone, bytes and names as they are.
  void kill();
  // The power went: everything back to its durable image, descriptors closed, locks gone.
  void powerCut();

  // Every regular file by its path below the root ("a/b/c.csv"), with its bytes.
  std::map<std::string, std::string> files() const;
  // Every folder below the root ("a", "a/b"); the root itself is not listed.
  std::set<std::string> folders() const;
  // The bytes of the file at a path below the root; nothing when no file is there.
  std::optional<std::string> readFile(std::string_view path) const;
  // Writes a file at a path below the root (made, or its bytes replaced), making the folders on
  // the way; false when a folder is in the way of the file or a file in the way of a folder.
  bool writeFile(std::string_view path, std::string_view bytes);
  bool makeFolders(std::string_view path);
  // Removes the file at a path below the root; false when there is none.
  bool removeFile(std::string_view path);
  // Gives the file at `existing` the further name `path` (a hard link; its folder must exist).
  bool linkFile(std::string_view existing, std::string_view path);
  // Everything durable, as after syncAll.
  void makeDurable();
  std::size_t openDescriptors() const { return openCount_; }
  const std::string& mountPath() const { return mount_; }

  void setTrace(bool on) { trace_ = on; }
  const std::vector<std::string>& trace() const { return traceLines_; }
  // The trace, one line each.
  std::string traceText() const;
  void clearTrace() { traceLines_.clear(); }

 private:
  struct Inode {
    bool folder = false;
    std::string bytes;                            // a file's
    std::string durableBytes;                     // a file's, as of its last sync
    std::map<std::string, ino_t> entries;         // a folder's
    std::map<std::string, ino_t> durableEntries;  // a folder's, as of its last sync
    bool dirty = false;                           // may differ from its durable image
    nlink_t links = 0;                            // entries naming it
    std::uint64_t time = 0;                       // clock of its last change
  };
  struct Descriptor {
    bool open = false;
    ino_t inode = 0;
    off_t offset = 0;
    bool readable = false;
    bool writable = false;
    bool append = false;
    std::string shown;  // path below the root, for the trace
  };
  // What a name leads to: the folder that holds its last component, and that component ("" for
  // the folder itself). trailing: a '/' followed it (it must be a folder).
  struct Place {
    ino_t parent = 0;
    std::string leaf;
    bool trailing = false;
    std::string shown;  // path below the root
  };
  // The fault of the call being made.
  struct Call {
    int error = 0;         // errno of the fault; 0: none
    bool ifSpace = false;  // only where the call needs new room (a full disk)
    bool stop = false;     // the stop
    bool used = false;     // the call failed by the fault
  };

  static constexpr ino_t kRoot = 2;

  Call begin();
  int inject(Call& call);
  // Records the answer of a call in the trace (when on) and sets errno for a failure.
  template <class Describe>
  long long finish(const Call& call, long long result, int error, Describe describe,
                   const std::string* opened = nullptr);

  Inode& node(ino_t number) { return inodes_.at(number); }
  const Inode& node(ino_t number) const { return inodes_.at(number); }
  ino_t makeInode(bool folder);
  std::uint64_t tick() { return ++clock_; }
  Descriptor* descriptor(int fd);
  int newDescriptor(ino_t inode, int flags, std::string shown);
  void release(int fd);

  // Resolution (0 or an errno).
  int placeAt(int dir, const char* name, Place* out) const;
  int placeFull(const char* path, Place* out) const;
  int walk(ino_t start, std::string shown, const std::vector<std::string_view>& parts,
           bool trailing, Place* out) const;
  // The inode a place names, 0 when missing; ENOTDIR in *error for a file named with a '/'.
  ino_t target(const Place& place, int* error) const;
  bool removed(ino_t folder) const { return folder != kRoot && node(folder).links == 0; }
  bool below(ino_t folder, ino_t ancestor) const;

  int doOpen(Call& call, const Place& place, int flags, int* fd);
  void fill(ino_t number, struct stat* st) const;
  bool anyDirty() const;
  void syncInode(Inode& inode);
  void collect();
  void recountLinks();
  // For the set-up helpers: the folder that holds the last component of a path below the root
  // (its name in *leaf), or with a null leaf the folder the whole path names; 0 when a file is in
  // the way or, without make, a folder is missing. make: missing folders are made, and every
  // folder on the way gets a durable entry.
  ino_t folderOf(std::string_view path, bool make, std::string* leaf);

  std::string mount_;
  std::vector<std::string> mountParts_;
  std::unordered_map<ino_t, Inode> inodes_;
  ino_t nextInode_ = kRoot;
  std::size_t collectAt_ = 256;
  std::uint64_t clock_ = 0;
  std::vector<Descriptor> descriptors_;
  std::size_t openCount_ = 0;
  std::map<ino_t, int> locks_;  // folder or file -> the descriptor that holds its lock

  std::uint64_t count_ = 0;
  std::uint64_t failAt_ = 0;  // 0: none
  int failError_ = 0;
  bool failSticky_ = false;
  std::uint64_t stopAt_ = 0;  // 0: none
  bool fired_ = false;
  bool stopped_ = false;
  std::size_t writeLimit_ = 0;

  bool trace_ = false;
  std::vector<std::string> traceLines_;
};

}  // namespace testsupport
