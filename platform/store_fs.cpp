/*
 * SystemStoreFs forwards each virtual StoreFs call to the system call of the same meaning, and
 * systemStoreFs hands out one function-local instance. The non-virtual helpers use only those
 * virtual calls, so a replacement StoreFs sees every step. openFolder walks a path with
 * directory-only, no-follow opens. openFileForWriting opens without truncating, checks the file
 * with fstat, and only then cuts or seeks it. Both hold descriptors in StoreFd, so each error path
 * closes them.
 */
#include "platform/store_fs.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "platform/file_system.h"

namespace {

class SystemStoreFs final : public StoreFs {
 public:
  int open(const char* path, int flags, mode_t mode) override { return ::open(path, flags, mode); }
  int openAt(int dir, const char* name, int flags, mode_t mode) override {
    return ::openat(dir, name, flags, mode);
  }
  int mkdirAt(int dir, const char* name, mode_t mode) override {
    return ::mkdirat(dir, name, mode);
  }
  int close(int fd) override { return ::close(fd); }
  ssize_t pread(int fd, void* data, std::size_t size, off_t offset) override {
    return ::pread(fd, data, size, offset);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    return ::write(fd, data, size);
  }
  off_t seek(int fd, off_t offset, int whence) override { return ::lseek(fd, offset, whence); }
  int truncate(int fd, off_t length) override { return ::ftruncate(fd, length); }
  int fsync(int fd) override { return ::fsync(fd); }
  int syncAll(int fd) override { return ::syncfs(fd); }
  int startWriteback(int fd, off_t offset, off_t length) override {
    return ::sync_file_range(fd, offset, length, SYNC_FILE_RANGE_WRITE);
  }
  int fstat(int fd, struct stat* st) override { return ::fstat(fd, st); }
  int fstatAt(int dir, const char* name, struct stat* st) override {
    return ::fstatat(dir, name, st, AT_SYMLINK_NOFOLLOW);
  }
  int stat(const char* path, struct stat* st) override { return ::stat(path, st); }
  int renameAt(int fromDir, const char* from, int toDir, const char* to) override {
    return ::renameat(fromDir, from, toDir, to);
  }
  int unlinkAt(int dir, const char* name, int flags) override {
    return ::unlinkat(dir, name, flags);
  }
  // LOCK_NB makes a lock held elsewhere fail at once instead of waiting.
  int lock(int fd) override { return ::flock(fd, LOCK_EX | LOCK_NB); }
};

}  // namespace

StoreFs& systemStoreFs() {
  static SystemStoreFs fs;
  return fs;
}

bool StoreFs::syncDescriptor(int fd) {
  while (fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

bool StoreFs::writeAll(int fd, const void* data, std::size_t size) {
  const char* bytes = static_cast<const char*>(data);
  std::size_t done = 0;
  while (done < size) {
    // write may take fewer bytes than asked; the loop resumes at the first byte not yet taken and
    // retries after EINTR.
    const ssize_t n = write(fd, bytes + done, size - done);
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

int StoreFs::openFolder(int base, std::string_view path, bool make,
                        std::vector<std::string>* changed) {
  // Opening "." gives a new descriptor for base, so the caller can close the result without
  // closing base, and an empty path still yields one.
  StoreFd current(*this, openAt(base, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC, 0));
  std::size_t i = 0;
  std::string name;
  while (current.get() >= 0 && i < path.size()) {
    while (i < path.size() && path[i] == '/') ++i;
    const std::size_t begin = i;
    while (i < path.size() && path[i] != '/') ++i;
    // Only trailing slashes leave an empty component, and that ends the walk.
    if (i == begin) break;
    name.assign(path.substr(begin, i - begin));
    int error = 0;
    bool made = false;
    if (name == "." || name == "..") {
      error = EINVAL;
    } else if (make) {
      // EEXIST is not an error: an existing folder is opened like a new one, and O_DIRECTORY with
      // O_NOFOLLOW rejects a link or file in its place.
      if (mkdirAt(current.get(), name.c_str(), 0700) == 0) {
        made = true;
      } else if (errno != EEXIST) {
        error = errno;
      }
    }
    int next = -1;
    if (error == 0) {
      next =
          openAt(current.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC, 0);
      if (next < 0) error = errno;
    }
    // The folder just walked is closed before its successor is adopted; closing can change errno,
    // so the step's errno is kept in error and restored afterwards.
    current.reset();
    StoreFd opened(*this, next);
    if (made && changed) {
      // The parent of the new folder is recorded: for "a/b" with b made, begin is 2, the slash is
      // stripped and "a" is appended; for a first component it is "". next is already held by
      // opened, so it is closed if this allocation throws.
      std::size_t end = begin;
      while (end > 0 && path[end - 1] == '/') --end;
      changed->emplace_back(path.substr(0, end));
    }
    std::swap(current, opened);
    if (error != 0) errno = error;
  }
  // After a failed step current holds -1, so -1 is returned with the saved errno.
  return current.release();
}

int StoreFs::openFileForWriting(int folder, std::string_view name, bool truncate) {
  const std::string text(name);
  // O_NONBLOCK: a FIFO planted at the name fails (ENXIO) instead of blocking the run. The file is
  // emptied only once it is known to be a file of its own: opened without O_TRUNC, a hard link to
  // a file elsewhere keeps its bytes.
  const int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
  const int fd = openAt(folder, text.c_str(), flags, 0666);
  if (fd < 0) return fd;
  int error = 0;
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    error = errno;
  } else if (!S_ISREG(st.st_mode)) {
    error = kFsErrorNotRegularFile;
  } else if (st.st_nlink > 1) {
    error = kFsErrorLinkedFile;
  } else if (truncate ? this->truncate(fd, 0) != 0 : seek(fd, 0, SEEK_END) < 0) {
    error = errno;
  }
  if (error == 0) return fd;
  // close may change errno, so the check's error is restored after it.
  close(fd);
  errno = error;
  return -1;
}
