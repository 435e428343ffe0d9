#pragma once
// The file-system calls of the output store, behind one interface. Every call the store makes on
// the output tree (opening, making, writing, syncing, cutting, renaming and removing files and
// folders, the folder lock) goes through a StoreFs, so that a test can put a fault (an error, a
// stop, a power cut) at any single call. The system's StoreFs makes the system calls of the same
// names; the calls below the line are built on those above it, one call each step.

#include <sys/stat.h>
#include <sys/types.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

class StoreFs {
 public:
  StoreFs() = default;
  virtual ~StoreFs() = default;
  StoreFs(const StoreFs&) = delete;
  StoreFs& operator=(const StoreFs&) = delete;

  // Each answers as the system call it is named after: a result >= 0, or -1 with errno set.
  virtual int open(const char* path, int flags, mode_t mode) = 0;
  virtual int openAt(int dir, const char* name, int flags, mode_t mode) = 0;
  virtual int mkdirAt(int dir, const char* name, mode_t mode) = 0;
  virtual int close(int fd) = 0;
  virtual ssize_t pread(int fd, void* data, std::size_t size, off_t offset) = 0;
  virtual ssize_t write(int fd, const void* data, std::size_t size) = 0;
  virtual off_t seek(int fd, off_t offset, int whence) = 0;
  virtual int truncate(int fd, off_t length) = 0;
  virtual int fsync(int fd) = 0;
  // Puts everything of the file system that holds fd on disk (syncfs).
  virtual int syncAll(int fd) = 0;
  // Asks the system to begin writing bytes [offset, offset + length) of fd to the disk without
  // waiting (sync_file_range with SYNC_FILE_RANGE_WRITE); durable only after a sync.
  virtual int startWriteback(int fd, off_t offset, off_t length) = 0;
  virtual int fstat(int fd, struct stat* st) = 0;
  // fstatat without following a symbolic link.
  virtual int fstatAt(int dir, const char* name, struct stat* st) = 0;
  // stat of a full path, links followed (the input files: are they still what was converted?).
  virtual int stat(const char* path, struct stat* st) = 0;
  virtual int renameAt(int fromDir, const char* from, int toDir, const char* to) = 0;
  // unlinkat; flags 0 for a file, AT_REMOVEDIR for an empty folder.
  virtual int unlinkAt(int dir, const char* name, int flags) = 0;
  // An exclusive advisory lock on an open folder without waiting (flock LOCK_EX | LOCK_NB).
  virtual int lock(int fd) = 0;

  // fsync, again after EINTR: true when done, false with errno set.
  bool syncDescriptor(int fd);
  // Writes all bytes at the descriptor's offset: true, or false with errno set (ENOSPC for a
  // write that took nothing).
  bool writeAll(int fd, const void* data, std::size_t size);
  // Opens the folder `path` below the open folder `base` one component at a time ('/' separated;
  // empty components are skipped, so the empty path opens base again). With make, each missing
  // folder is made (mode 0700 before the umask), and the path of every folder that received a
  // new folder is appended to changed (may be null), relative to base ("" for base itself). No
  // symbolic link below base is followed: a link or a file where a folder should be fails (ELOOP
  // or ENOTDIR), and so does a "." or ".." component (EINVAL). A close-on-exec descriptor, or -1
  // with errno set; folders made before a failure remain.
  int openFolder(int base, std::string_view path, bool make, std::vector<std::string>* changed);
  // Opens the regular file `name` of an open folder for writing, making it when missing (mode
  // 0666 before the umask); truncate empties it, otherwise writing goes on after its end. Only a
  // file of its own is written: a symbolic link is not followed (ELOOP), and anything but a
  // regular file (kFsErrorNotRegularFile) or a file with further names (kFsErrorLinkedFile)
  // fails unchanged. A close-on-exec descriptor, or -1 with errno set.
  int openFileForWriting(int folder, std::string_view name, bool truncate);
};

// The operating system's calls.
StoreFs& systemStoreFs();

// An open descriptor of a StoreFs, closed when the holder goes unless it was given away: what is
// opened is closed also when memory runs out on the way.
class StoreFd {
 public:
  StoreFd(StoreFs& fs, int fd) : fs_(&fs), fd_(fd) {}
  ~StoreFd() { reset(); }
  StoreFd(const StoreFd&) = delete;
  StoreFd& operator=(const StoreFd&) = delete;
  StoreFd(StoreFd&& other) noexcept : fs_(other.fs_), fd_(other.release()) {}
  StoreFd& operator=(StoreFd&& other) noexcept {
    if (this != &other) {
      reset();
      fs_ = other.fs_;
      fd_ = other.release();
    }
    return *this;
  }
  int get() const { return fd_; }
  // Gives the descriptor away (the holder no longer closes it).
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor now (answering close's result; 0 when none is held).
  int reset() {
    const int fd = release();
    return fd >= 0 ? fs_->close(fd) : 0;
  }

 private:
  StoreFs* fs_;
  int fd_;
};
