#pragma once
// Runs of the converter inside the test process with the output tree on a test file system, and
// sequences of such runs (commands with the inputs and databases each one finds), for the loops
// that put a fault at every operation of a sequence.

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "platform/store_fs.h"
#include "tests/store/alloc_hook.h"
#include "tests/support/memory_store_fs.h"
#include "tests/support/scratch_dir.h"

namespace storetest {

// What a run ended with: its exit code, or that it ran out of memory outside every input (main
// then exits with the code of a run that did not start).
struct RunEnd {
  int exitCode = -1;
  bool outOfMemory = false;
};

// One command of a sequence.
struct Step {
  // Input files put in place before the command (path below the inputs folder -> bytes); an
  // empty text removes the file.
  std::map<std::string, std::string> inputs;
  std::string dbc;  // the CAN 1 database from now on (empty: unchanged)
  // Arguments between the fixed ones (verbosity, database, output folder) and the inputs folder.
  std::vector<std::string> args;
  // With -d, the inputs of a batch (0: the writer's own number).
  std::size_t batchInputs = 0;
};

struct Sequence {
  std::string name;
  std::vector<Step> steps;
};

// The rows of a tree by device and message folder, each as often as it is there; and what is
// wrong with the tree whatever its rows (a file that does not end at a row boundary, a row of
// another width than its header, a file without a header).
struct TreeRows {
  std::map<std::string, std::multiset<std::string>> rows;
  std::vector<std::string> faults;
};
TreeRows treeRows(const std::map<std::string, std::string>& files);

// The differences between two trees' rows, as lines ("" when there are none).
std::string rowDifferences(const TreeRows& expected, const TreeRows& actual);

// A scratch folder with the inputs folder "in/", the database and the output folder "out/"; the
// output tree itself lives on whatever StoreFs a run is given, mounted at outputRoot().
class Bench {
 public:
  Bench();
  const std::string& outputRoot() const { return outputRoot_; }
  // Removes every input (the state before a sequence).
  void clearInputs();
  // Puts the step's inputs and database in place, then runs the converter on the inputs folder.
  RunEnd run(const Step& step, StoreFs* fs);
  // The same command again, nothing changed.
  RunEnd rerun(const Step& step, StoreFs* fs);
  // The input files there now (relative paths).
  std::set<std::string> inputs() const;

 private:
  RunEnd runArgs(const Step& step, StoreFs* fs);
  testsupport::ScratchDir dir_;
  std::string outputRoot_;
};

// The output tree on a MemoryStoreFs; every other path (the input files whose identity the
// writer checks) is the system's.
class TreeOnMemory final : public StoreFs {
 public:
  explicit TreeOnMemory(testsupport::MemoryStoreFs* memory) : memory_(memory) {}
  int open(const char* path, int flags, mode_t mode) override {
    allochook::Pause pause;
    return memory_->open(path, flags, mode);
  }
  int openAt(int dir, const char* name, int flags, mode_t mode) override {
    allochook::Pause pause;
    return memory_->openAt(dir, name, flags, mode);
  }
  int mkdirAt(int dir, const char* name, mode_t mode) override {
    allochook::Pause pause;
    return memory_->mkdirAt(dir, name, mode);
  }
  int close(int fd) override {
    allochook::Pause pause;
    return memory_->close(fd);
  }
  ssize_t pread(int fd, void* data, std::size_t size, off_t offset) override {
    allochook::Pause pause;
    return memory_->pread(fd, data, size, offset);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    allochook::Pause pause;
    return memory_->write(fd, data, size);
  }
  off_t seek(int fd, off_t offset, int whence) override {
    allochook::Pause pause;
    return memory_->seek(fd, offset, whence);
  }
  int truncate(int fd, off_t length) override {
    allochook::Pause pause;
    return memory_->truncate(fd, length);
  }
  int fsync(int fd) override {
    allochook::Pause pause;
    return memory_->fsync(fd);
  }
  int syncAll(int fd) override {
    allochook::Pause pause;
    return memory_->syncAll(fd);
  }
  int startWriteback(int fd, off_t offset, off_t length) override {
    allochook::Pause pause;
    return memory_->startWriteback(fd, offset, length);
  }
  int fstat(int fd, struct stat* st) override {
    allochook::Pause pause;
    return memory_->fstat(fd, st);
  }
  int fstatAt(int dir, const char* name, struct stat* st) override {
    allochook::Pause pause;
    return memory_->fstatAt(dir, name, st);
  }
  int stat(const char* path, struct stat* st) override;
  int renameAt(int fromDir, const char* from, int toDir, const char* to) override {
    allochook::Pause pause;
    return memory_->renameAt(fromDir, from, toDir, to);
  }
  int unlinkAt(int dir, const char* name, int flags) override {
    allochook::Pause pause;
    return memory_->unlinkAt(dir, name, flags);
  }
  int lock(int fd) override {
    allochook::Pause pause;
    return memory_->lock(fd);
  }

 private:
  testsupport::MemoryStoreFs* memory_;
};

// Runs busconv's conversion in this process as main does, with every call on the output tree
// through fs; the log is off.
RunEnd runConverter(const std::vector<std::string>& args, StoreFs* fs, std::size_t batchInputs = 0);

// Test inputs: a bus-log file of a device, session and split starting at `startSeconds`, with
// `frames` frames 10 ms apart of the two messages of kDbc (values from salt).
std::string logFile(const std::string& serial, std::uint32_t session, std::uint32_t split,
                    std::uint64_t startSeconds, int frames, int salt = 0);

// The database of the inputs, and the same with a further signal (other columns).
extern const char* const kDbc;
extern const char* const kDbcChanged;

// 2024-03-09 12:00:00 UTC and the last minute of that day.
inline constexpr std::uint64_t kNoon = 1709985600;
inline constexpr std::uint64_t kBeforeMidnight = 1710028740;

}  // namespace storetest
