// Whole-program runs in which writing the output goes wrong: a full disk (the file size limit),
// things in the way in the output tree, a stop by a signal, memory that runs out and two runs on
// one device folder.
// Checked every time: an input that lost a row is kept and fails the run, every CSV file ends at
// a row boundary and holds the rows of the undisturbed conversion once each and in order, and
// nothing outside the output root changes.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

constexpr std::uint64_t kNoon = 1709985600;  // 2024-03-09 12:00:00 UTC

const char kDbc[] =
    "BO_ 256 Engine: 8 ECU\n"
    " SG_ Speed : 0|16@1+ (0.125,0) [0|8000] \"rpm\" Vector__XXX\n"
    " SG_ Temp : 16|8@1+ (1,-40) [-40|120] \"degC\" Vector__XXX\n"
    "BO_ 257 Gear: 8 ECU\n"
    " SG_ Gear : 0|8@1+ (1,0) [0|0] \"\" Vector__XXX\n"
    "BA_DEF_  \"BusType\" STRING ;\n"
    "BA_ \"BusType\" \"CAN\";\n";

// `count` frames, 1 ms apart, alternating between the two messages: one row each. Another salt
// gives other values.
std::vector<MdfLogFrame> frames(int count, int salt = 0) {
  std::vector<MdfLogFrame> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const double t = 0.001 * i;
    const int temp = 100 + (i + salt) % 50;
    if (i % 2 == 0) {
      out.push_back(
          canFrame(t, 1, 0x100, false, bytes({i & 0xFF, (i >> 8) & 0x3F, temp, 0, 0, 0, 0, 0})));
    } else {
      out.push_back(canFrame(t, 1, 0x101, false, bytes({i % 7, 0, 0, 0, 0, 0, 0, 0})));
    }
  }
  return out;
}

struct Ended {
  int exitCode = -1;  // exit status, -1 when ended by a signal
  int signal = 0;     // the signal that ended it
  std::string out;
  std::string err;
};

// What a busconv process starts with, as a shell would set it up.
struct Setup {
  rlim_t fileSizeLimit = 0;       // > 0: `ulimit -f` (the size of the files it writes)
  rlim_t addressSpace = 0;        // > 0: `prlimit --as` (its memory)
  std::vector<int> ignored = {};  // signals ignored from the start, as nohup does for SIGHUP
  std::string binary = BUSCONV_BIN;
};

// A busconv process started in a folder (no core files).
class Process {
 public:
  Process(const std::string& cwd, const std::vector<std::string>& args, const Setup& setup = {}) {
    std::vector<std::string> store{setup.binary};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    outName_ = cwd + "/.stdout." + std::to_string(++counter_);
    errName_ = cwd + "/.stderr." + std::to_string(counter_);
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(cwd.c_str()) != 0) _exit(250);
      if (!std::freopen(outName_.c_str(), "w", stdout)) _exit(250);
      if (!std::freopen(errName_.c_str(), "w", stderr)) _exit(250);
      const auto limit = [](int resource, rlim_t value) {
        struct rlimit current {};
        getrlimit(resource, &current);
        current.rlim_cur = value;
        if (setrlimit(resource, &current) != 0) _exit(252);
      };
      limit(RLIMIT_CORE, 0);
      if (setup.fileSizeLimit > 0) limit(RLIMIT_FSIZE, setup.fileSizeLimit);
      if (setup.addressSpace > 0) limit(RLIMIT_AS, setup.addressSpace);
      for (const int sig : setup.ignored) signal(sig, SIG_IGN);
      execv(argv[0], argv.data());
      _exit(251);
    }
  }
  void kill(int sig) { ::kill(pid_, sig); }
  // Holds the process where it is (SIGSTOP), so that what a test does next lands in the middle of
  // the run whatever the machine's load. False when the run had already ended.
  bool pause() {
    ::kill(pid_, SIGSTOP);
    int status = 0;
    while (waitpid(pid_, &status, WUNTRACED) < 0 && errno == EINTR) {
    }
    if (WIFSTOPPED(status)) return true;
    endStatus_ = status;
    return false;
  }
  void resume() { ::kill(pid_, SIGCONT); }
  Ended wait() {
    Ended ended;
    int status = endStatus_.value_or(0);
    while (!endStatus_ && waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status)) ended.exitCode = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) ended.signal = WTERMSIG(status);
    ended.out = readFile(outName_);
    ended.err = readFile(errName_);
    fs::remove(outName_);
    fs::remove(errName_);
    return ended;
  }

 private:
  static inline int counter_ = 0;
  pid_t pid_ = -1;
  std::optional<int> endStatus_;  // the run's end, when pause() found it over
  std::string outName_;
  std::string errName_;
};

Ended run(const std::string& cwd, const std::vector<std::string>& args, const Setup& setup = {}) {
  return Process(cwd, args, setup).wait();
}

// Checks every CSV file of `tree` against the file of the same name in `full`: it ends at a row
// boundary and its lines are the first lines of the full file. Answers the data rows on disk.
std::size_t checkRowsWhole(const std::map<std::string, std::string>& tree,
                           const std::map<std::string, std::string>& full) {
  std::size_t rows = 0;
  for (const auto& [name, text] : tree) {
    SCOPED_TRACE(name);
    if (name.find(".csv") == std::string::npos) continue;
    const auto reference = full.find(name);
    if (reference == full.end()) {
      ADD_FAILURE() << "no such file in the undisturbed conversion";
      continue;
    }
    if (text.empty()) continue;
    EXPECT_EQ(text.back(), '\n') << "cut row at the end";
    EXPECT_EQ(reference->second.compare(0, text.size(), text), 0) << "not a prefix";
    rows += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) - 1;
  }
  return rows;
}

// Waits (up to a minute) until a file below the folder holds more than 4096 bytes.
bool waitForRows(const std::string& folder) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    for (const auto& [name, text] : readTree(folder)) {
      if (text.size() > 4096) return true;
    }
  }
  return false;
}

// The files below `folder` of a tree, named relative to it.
std::map<std::string, std::string> below(const std::map<std::string, std::string>& tree,
                                         const std::string& folder) {
  std::map<std::string, std::string> out;
  for (const auto& [name, text] : tree) {
    if (name.rfind(folder, 0) == 0) out[name.substr(folder.size())] = text;
  }
  return out;
}

// The data rows of a tree by device and message folder (the first two path components): the same
// rows, each as often, whatever file of the folder holds them. A row cut short counts as itself.
std::map<std::string, std::multiset<std::string>> rowsByMessage(
    const std::map<std::string, std::string>& tree) {
  std::map<std::string, std::multiset<std::string>> rows;
  for (const auto& [name, text] : tree) {
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".csv") != 0) continue;
    const std::size_t first = name.find('/');
    const std::string folder = name.substr(0, name.find('/', first + 1));
    const std::vector<std::string> lines = splitLines(text);
    for (std::size_t i = 1; i < lines.size(); ++i) rows[folder].insert(lines[i]);
    if (!text.empty() && text.back() != '\n') rows[folder].insert("(cut) " + lines.back());
  }
  return rows;
}

// Waits (up to a minute) until some file below the folder holds more than `bytes` bytes.
bool waitForBytes(const std::string& folder, std::size_t bytes) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    for (const auto& [name, text] : readTree(folder)) {
      if (text.size() > bytes) return true;
    }
  }
  return false;
}

class FaultTest : public ::testing::Test {
 protected:
  void SetUp() override { writeFile(dir_ / "can1-engine.dbc", kDbc); }
  // The device logs, and their undisturbed conversion below full/.
  void writeLogs(int framesA, int framesB) {
    writeLog(dir_ / "logs/A/00000001_00000001.mf4", "AAAA", 1, 1, kNoon, frames(framesA));
    writeLog(dir_ / "logs/B/00000001_00000001.mf4", "BBBB", 1, 1, kNoon, frames(framesB));
    fs::remove_all(dir_ / "full");
    makeDirs(dir_ / "full");
    const Ended ended = run(dir_.path(), {"-O", "full", "logs"});
    ASSERT_EQ(ended.exitCode, 0) << ended.err;
    full_ = readTree(dir_ / "full");
    ASSERT_EQ(full_.size(), 4u);
  }
  std::size_t fullRows(const std::string& device) const {
    std::size_t rows = 0;
    for (const auto& [name, text] : below(full_, device)) {
      rows += static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')) - 1;
    }
    return rows;
  }

  ScratchDir dir_;
  std::map<std::string, std::string> full_;
};

const std::string kInputA = "logs/A/00000001_00000001.mf4";
const std::string kInputB = "logs/B/00000001_00000001.mf4";

// A disk that fills while one input is written (here `ulimit -f`, whose SIGXFSZ the program
// ignores): the loss is counted and reported, the input is kept and none of its rows stays in the
// output (so that converting it again gives each row once); the other input is written and
// deleted.
TEST_F(FaultTest, FullDiskKeepsTheInputThatLostRows) {
  writeLogs(20000, 20);
  makeDirs(dir_ / "out");
  const Ended ended = run(dir_.path(), {"-d", "-O", "out", "logs"}, {.fileSizeLimit = 60000});
  EXPECT_EQ(ended.signal, 0);
  EXPECT_EQ(ended.exitCode, 8);
  EXPECT_TRUE(exists(dir_ / kInputA));
  EXPECT_FALSE(exists(dir_ / kInputB));

  const auto tree = readTree(dir_ / "out");
  const std::size_t onDisk = checkRowsWhole(tree, full_);
  EXPECT_EQ(below(tree, "BBBB_out/"), below(full_, "BBBB_out/"));
  const std::string engine =
      (dir_ / "out") + "/AAAA_out/CAN1_Engine/2024/03/09/00000001_00000001.csv";
  EXPECT_NE(ended.err.find("Could not write output file " + engine + ": File too large"),
            std::string::npos)
      << ended.err;
  const std::size_t end = ended.err.find(" rows of input file " + kInputA + "\n");
  const std::size_t start = ended.err.rfind("Lost ", end);
  ASSERT_TRUE(end != std::string::npos && start != std::string::npos) << ended.err;
  EXPECT_GT(std::stoul(ended.err.substr(start + 5, end - start - 5)), 0u);
  EXPECT_EQ(onDisk, fullRows("BBBB_out/"));
  EXPECT_TRUE(below(tree, "AAAA_out/").empty());
  EXPECT_NE(ended.err.find("Error during conversion of " + kInputA), std::string::npos);
}

// Something in the way below the output root: a file where the device folder should be, or a
// symbolic link at a message folder, a hard link to a file outside at a CSV name, a device at a
// CSV name. No link is followed, nothing but a file of the run's own is written, the input is
// kept, the run fails.
TEST_F(FaultTest, ThingsInTheOutputTreeFailTheirFilesOnly) {
  writeLogs(40, 20);
  enum class Plant { File, FolderLink, HardLink, Device };
  const std::string engine = "AAAA_out/CAN1_Engine/2024/03/09/00000001_00000001.csv";
  const std::string gear = "AAAA_out/CAN1_Gear/2024/03/09/00000001_00000001.csv";
  struct Case {
    const char* label;
    std::string plant;
    Plant kind;
    std::string failed;  // the file reported
    const char* reason;
  } cases[] = {
      {"file at the device folder", "AAAA_out", Plant::File, engine, "Not a directory"},
      {"link at a message folder", "AAAA_out/CAN1_Gear", Plant::FolderLink, gear,
       "Not a directory"},
      {"hard link at a CSV file", gear, Plant::HardLink, gear,
       "a file with more than one name (hard link)"},
      {"device at a CSV file", engine, Plant::Device, engine, "not a regular file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir_ / "out");
    fs::remove_all(dir_ / "outside");
    writeFile(dir_ / "outside/keep.csv", "outside\n");
    writeLog(dir_ / kInputA, "AAAA", 1, 1, kNoon, frames(40));
    writeLog(dir_ / kInputB, "BBBB", 1, 1, kNoon, frames(20));
    makeDirs(dir_ / "out");
    const std::string plant = dir_ / ("out/" + c.plant);
    makeDirs(fs::path(plant).parent_path());
    switch (c.kind) {
      case Plant::File:
        writeFile(plant, "in the way\n");
        break;
      case Plant::FolderLink:
        fs::create_directory_symlink(dir_ / "outside", plant);
        break;
      case Plant::HardLink:
        fs::create_hard_link(dir_ / "outside/keep.csv", plant);
        break;
      case Plant::Device:  // what /dev/null is
        if (mknod(plant.c_str(), S_IFCHR | 0666, makedev(1, 3)) != 0) {
          std::printf("[ SKIPPED  ] %s: no device nodes here\n", c.label);
          continue;
        }
        break;
    }
    const Ended ended = run(dir_.path(), {"-d", "-O", "out", "logs"});
    EXPECT_EQ(readTree(dir_ / "outside"),
              (std::map<std::string, std::string>{{"keep.csv", "outside\n"}}));
    auto tree = readTree(dir_ / "out");
    EXPECT_EQ(below(tree, "BBBB_out/"), below(full_, "BBBB_out/"));
    EXPECT_FALSE(exists(dir_ / kInputB));
    if (c.kind == Plant::HardLink || c.kind == Plant::Device) {
      // A file the output's record does not know is left as it is: the rows go to a numbered
      // twin beside it, all of them.
      EXPECT_EQ(ended.exitCode, 0) << ended.err;
      EXPECT_FALSE(exists(dir_ / kInputA));
      if (c.kind == Plant::Device) {
        struct stat st {};
        EXPECT_TRUE(::stat(plant.c_str(), &st) == 0 && S_ISCHR(st.st_mode));
      }
      tree.erase(c.plant);  // the outside file, unchanged
      const std::string twin = c.plant.substr(0, c.plant.size() - 4) + "_2.csv";
      EXPECT_EQ(tree[twin], full_.at(c.plant));
      tree.erase(twin);
      checkRowsWhole(tree, full_);
      continue;
    }
    EXPECT_EQ(ended.exitCode, 8);
    EXPECT_TRUE(exists(dir_ / kInputA));
    EXPECT_NE(ended.err.find("Could not create output writer for " + (dir_ / "out") + "/" +
                             c.failed + ": " + c.reason),
              std::string::npos)
        << ended.err;
    checkRowsWhole(tree, full_);
  }
}

// SIGTERM, SIGHUP (a closed terminal, a dropped connection) or SIGQUIT in the middle of a run:
// the process ends by that signal after closing what it wrote whole; the interrupted input is
// kept, and an input that was deleted has all its rows on disk.
TEST_F(FaultTest, StopBySignalKeepsRowsWholeAndTheInterruptedInput) {
  const auto check = [this](int sig, const Ended& ended) {
    ASSERT_EQ(ended.signal, sig) << "exit " << ended.exitCode << "\n" << ended.err;
    EXPECT_NE(ended.err.find("Stopped by signal " + std::to_string(sig)), std::string::npos);
    const auto tree = readTree(dir_ / "out");
    checkRowsWhole(tree, full_);
    bool kept = false;
    for (const auto& [input, device] : {std::pair{kInputA, std::string("AAAA_out/")},
                                        std::pair{kInputB, std::string("BBBB_out/")}}) {
      if (exists(dir_ / input)) {
        kept = true;
      } else {
        EXPECT_TRUE(below(tree, device) == below(full_, device)) << input << " deleted early";
      }
    }
    EXPECT_TRUE(kept);
  };
  for (const int sig : {SIGTERM, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(sig));
    // The signal comes while the run is held with an input left to convert. When the run got past
    // its last input before the test could hold it (a loaded machine), again with more frames.
    bool midRun = false;
    for (int count = 200000; !midRun && count <= 800000; count *= 2) {
      writeLogs(count, count);
      fs::remove_all(dir_ / "out");
      makeDirs(dir_ / "out");
      Process process(dir_.path(), {"-d", "-O", "out", "logs"});
      const bool rows = waitForRows(dir_ / "out");
      midRun = process.pause() && (exists(dir_ / kInputA) || exists(dir_ / kInputB));
      if (midRun) process.kill(sig);
      process.resume();
      const Ended ended = process.wait();
      ASSERT_TRUE(rows);
      if (midRun) check(sig, ended);
    }
    EXPECT_TRUE(midRun) << "every run ended before the test could stop it";
  }
}

// A run started with SIGTERM and SIGHUP ignored (under nohup, or as a background job) keeps
// ignoring them: it converts everything as if they never came.
TEST_F(FaultTest, SignalsIgnoredAtTheStartStayIgnored) {
  // The signals come while the run is held with an input left to convert (again with more frames
  // when the run got past its last input first).
  bool midRun = false;
  for (int count = 200000; !midRun && count <= 800000; count *= 2) {
    writeLogs(count, count);
    fs::remove_all(dir_ / "out");
    makeDirs(dir_ / "out");
    Process process(dir_.path(), {"-d", "-O", "out", "logs"}, {.ignored = {SIGTERM, SIGHUP}});
    const bool rows = waitForRows(dir_ / "out");
    midRun = process.pause() && (exists(dir_ / kInputA) || exists(dir_ / kInputB));
    process.kill(SIGTERM);
    process.kill(SIGHUP);
    process.resume();
    const Ended ended = process.wait();
    ASSERT_TRUE(rows);
    EXPECT_EQ(ended.signal, 0);
    EXPECT_EQ(ended.exitCode, 0) << ended.err;
    EXPECT_EQ(ended.err.find("Stopped by signal"), std::string::npos);
    EXPECT_EQ(readTree(dir_ / "out"), full_);
    EXPECT_FALSE(exists(dir_ / kInputA));
    EXPECT_FALSE(exists(dir_ / kInputB));
  }
  EXPECT_TRUE(midRun) << "every run ended before the test could hold it";
}

// The busconv binary for runs under a memory limit, "" when there is none: a sanitized build
// reserves far more address space than the limit leaves, so the release tree's binary runs then.
std::string binaryForMemoryLimits() {
#if defined(__SANITIZE_ADDRESS__)
  return exists(BUSCONV_RELEASE_BIN) ? BUSCONV_RELEASE_BIN : "";
#else
  return BUSCONV_BIN;
#endif
}

// Memory limits (`prlimit --as`) from too small to start up to enough for the whole conversion:
// in steps of 256 KiB, then page by page across the limit where the whole-file buffer starts to
// fit. Whatever the limit, the run ends normally, never by an abort: converted; or an input failed
// with a message and kept (result 8); or, with too little memory to set up, "Out of memory" and
// 129. Files hold whole rows, and an input that was deleted has all its rows on disk. Just past
// the buffer's limit the memory runs out in the middle of converting the input: those runs end
// in its out-of-memory message.
TEST_F(FaultTest, MemoryLimitsFailTheInputNeverTheProcess) {
  const std::string binary = binaryForMemoryLimits();
  if (binary.empty()) GTEST_SKIP() << "no binary without sanitizers: build the release tree";
  // Input A with its data in compressed blocks, which are inflated as they are read.
  MdfLogOptions options;
  options.serialNumber = "AAAA";
  options.startTimeNs = kNoon * 1000000000ull;
  options.compress = true;
  options.blockSize = 256 * 1024;
  const std::string inputA = writeMdfLog(options, frames(120000));
  options.serialNumber = "BBBB";
  options.compress = false;
  const std::string inputB = writeMdfLog(options, frames(20));
  const auto writeInputs = [&] {
    writeFile(dir_ / kInputA, inputA);
    writeFile(dir_ / kInputB, inputB);
  };
  writeInputs();
  makeDirs(dir_ / "full");
  ASSERT_EQ(run(dir_.path(), {"-O", "full", "logs"}).exitCode, 0);
  full_ = readTree(dir_ / "full");
  ASSERT_EQ(full_.size(), 4u);

  constexpr rlim_t kKiB = 1024;
  std::map<std::string, int> outcomes;
  // One run under the limit: its outcome, checked and counted.
  const auto runWith = [&](rlim_t limit) -> std::string {
    SCOPED_TRACE(std::to_string(limit / kKiB) + " KiB");
    writeInputs();
    fs::remove_all(dir_ / "out");
    makeDirs(dir_ / "out");
    const Ended ended =
        run(dir_.path(), {"-d", "-O", "out", "logs"}, {.addressSpace = limit, .binary = binary});
    const auto logged = [&ended](const std::string& text) {
      return ended.err.find(text) != std::string::npos;
    };
    std::string outcome;
    if (ended.exitCode == 127 && logged("error while loading shared libraries")) {
      outcome = "too small to load";
    } else if (ended.signal != 0) {
      outcome = "ended by a signal";
      ADD_FAILURE() << ended.err;
    } else if (ended.exitCode == 0) {
      outcome = "converted";
      EXPECT_TRUE(readTree(dir_ / "out") == full_)
          << testing::PrintToString(listTree(dir_ / "out"));
    } else if (ended.exitCode == 129) {
      outcome = "too small to set up";
      EXPECT_TRUE(logged("F Out of memory\n")) << ended.err;
    } else if (ended.exitCode == 8) {
      EXPECT_TRUE(exists(dir_ / kInputA));
      EXPECT_TRUE(logged("Error during conversion of " + kInputA)) << ended.err;
      outcome = logged("Out of memory while converting " + kInputA) ? "input out of memory"
                : logged("Could not allocate buffer of size")       ? "no whole-file buffer"
                                                                    : "other failure of the input";
    } else {
      outcome = "exit " + std::to_string(ended.exitCode);
      ADD_FAILURE() << ended.err;
    }
    const auto tree = readTree(dir_ / "out");
    checkRowsWhole(tree, full_);
    for (const auto& [input, device] : {std::pair{kInputA, std::string("AAAA_out/")},
                                        std::pair{kInputB, std::string("BBBB_out/")}}) {
      if (!exists(dir_ / input)) {
        EXPECT_TRUE(below(tree, device) == below(full_, device)) << input << " deleted early";
      }
    }
    if (outcome == "input out of memory") {
      // None of A's rows stays, so the same command without the limit gives the clean tree.
      EXPECT_TRUE(rowsByMessage(below(tree, "AAAA_out/")).empty()) << ended.err;
      const Ended again = run(dir_.path(), {"-d", "-O", "out", "logs"}, {.binary = binary});
      EXPECT_EQ(again.exitCode, 0) << again.err;
      // Compared as a whole: a difference is shown by the names of the files only.
      EXPECT_TRUE(readTree(dir_ / "out") == full_)
          << testing::PrintToString(listTree(dir_ / "out")) << again.err;
    }
    ++outcomes[outcome];
    return outcome;
  };
  rlim_t noBuffer = 0;  // the highest limit at which the buffer did not fit
  rlim_t limit = 4 * kKiB * kKiB;
  for (std::string outcome; outcome != "converted"; limit += 256 * kKiB) {
    ASSERT_LT(limit, 1024 * kKiB * kKiB);
    outcome = runWith(limit);
    if (outcome == "no whole-file buffer") noBuffer = limit;
  }
  ASSERT_GT(noBuffer, 0u);
  for (rlim_t fine = noBuffer + 4 * kKiB; fine < noBuffer + 256 * kKiB; fine += 4 * kKiB) {
    runWith(fine);
  }
  for (const auto& [outcome, count] : outcomes) std::printf("%s: %d\n", outcome.c_str(), count);
  EXPECT_GT(outcomes["input out of memory"], 0);
}

// Two runs that write one device folder at the same time, here two recordings of one session
// that give other rows to the same files (six split files, continued, and one other split 1):
// the second run waits for the first, and its split 1 then replaces the first run's split 1 in
// the files, which keep the rows of splits 2 to 6.
TEST_F(FaultTest, TwoRunsOnOneDeviceFolderWriteOneAfterTheOther) {
  std::vector<std::map<std::string, std::string>> alone;
  for (const int salt : {0, 1}) {
    const std::string logs = "logs" + std::to_string(salt);
    for (std::uint32_t split = 1; split <= (salt == 0 ? 6u : 1u); ++split) {
      writeLog(dir_ / (logs + "/A/00000001_0000000" + std::to_string(split) + ".mf4"), "AAAA", 1,
               split, kNoon + 60 * split, frames(30000, salt));
    }
    const std::string ref = "ref" + std::to_string(salt);
    makeDirs(dir_ / ref);
    ASSERT_EQ(run(dir_.path(), {"-O", ref, logs}).exitCode, 0);
    alone.push_back(readTree(dir_ / ref));
  }
  ASSERT_NE(alone[0], alone[1]);
  makeDirs(dir_ / "out");
  // The second run starts once the first has written rows.
  Process first(dir_.path(), {"-O", "out", "logs0"});
  const bool rows = waitForRows(dir_ / "out");
  Process second(dir_.path(), {"-O", "out", "logs1"});
  const Ended a = first.wait();
  const Ended b = second.wait();
  EXPECT_EQ(a.exitCode, 0) << a.err;
  EXPECT_EQ(b.exitCode, 0) << b.err;
  const auto tree = readTree(dir_ / "out");
  EXPECT_TRUE(rows);
  // The rows of the first set without its split 1, and those of the second set.
  makeDirs(dir_ / "split1/A");
  makeDirs(dir_ / "ref-split1");
  fs::copy(dir_ / "logs0/A/00000001_00000001.mf4", dir_ / "split1/A/");
  ASSERT_EQ(run(dir_.path(), {"-O", "ref-split1", "split1"}).exitCode, 0);
  auto expected = rowsByMessage(alone[0]);
  for (const auto& [folder, lines] : rowsByMessage(readTree(dir_ / "ref-split1"))) {
    for (const std::string& line : lines) expected[folder].erase(expected[folder].find(line));
  }
  for (const auto& [folder, lines] : rowsByMessage(alone[1])) {
    expected[folder].insert(lines.begin(), lines.end());
  }
  EXPECT_EQ(rowsByMessage(tree), expected);
}

// A run with -d that ends by a signal in the middle of split 2 of a session written into the
// files of split 1, then the same command again: the stop takes split 2's rows out of those files
// (SIGTERM at once, SIGKILL by the next run), split 2 stays, and the second run writes every row
// once.
TEST_F(FaultTest, StoppedInputLeavesNoRowAndARerunWritesEachRowOnce) {
  for (const int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    fs::remove_all(dir_ / "logs");
    fs::remove_all(dir_ / "out");
    fs::remove_all(dir_ / "ref");
    fs::remove_all(dir_ / "ref1");
    fs::remove_all(dir_ / "logs1");
    writeLog(dir_ / "logs/A/00000001_00000001.mf4", "AAAA", 1, 1, kNoon, frames(400));
    writeLog(dir_ / "logs/A/00000001_00000002.mf4", "AAAA", 1, 2, kNoon + 1, frames(600000, 1));
    makeDirs(dir_ / "ref");
    ASSERT_EQ(run(dir_.path(), {"-O", "ref", "logs"}).exitCode, 0);
    // Split 1 alone: what its files hold before split 2 goes on in them.
    makeDirs(dir_ / "logs1/A");
    makeDirs(dir_ / "ref1");
    fs::copy(dir_ / "logs/A/00000001_00000001.mf4", dir_ / "logs1/A/");
    ASSERT_EQ(run(dir_.path(), {"-O", "ref1", "logs1"}).exitCode, 0);
    const auto split1 = readTree(dir_ / "ref1");

    makeDirs(dir_ / "out");
    const std::vector<std::string> command{"-d", "--verbosity=3", "-O", "out", "logs"};
    Process process(dir_.path(), command);
    std::size_t split1Bytes = 0;
    for (const auto& [name, text] : split1) split1Bytes = std::max(split1Bytes, text.size());
    const bool rows = waitForBytes(dir_ / "out", split1Bytes + 4096);
    // Held, so that the signal lands in split 2 whatever the machine's load.
    const bool midRun = process.pause() && exists(dir_ / "logs/A/00000001_00000002.mf4");
    process.kill(sig);
    process.resume();
    const Ended stopped = process.wait();
    ASSERT_TRUE(rows);
    ASSERT_TRUE(midRun) << "the run ended before the test could hold it";
    ASSERT_EQ(stopped.signal, sig) << stopped.exitCode << stopped.err;
    EXPECT_TRUE(exists(dir_ / "logs/A/00000001_00000002.mf4"));
    if (sig == SIGTERM) {
      // Split 1 ended whole before the stop: committed and deleted on the way out.
      EXPECT_FALSE(exists(dir_ / "logs/A/00000001_00000001.mf4"));
      EXPECT_EQ(readTree(dir_ / "out"), split1);
      EXPECT_NE(stopped.err.find("Rows of input file logs/A/00000001_00000002.mf4 taken out"),
                std::string::npos)
          << stopped.err;
    }

    const Ended again = run(dir_.path(), command);
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_FALSE(exists(dir_ / "logs/A/00000001_00000001.mf4"));
    EXPECT_FALSE(exists(dir_ / "logs/A/00000001_00000002.mf4"));
    EXPECT_EQ(rowsByMessage(readTree(dir_ / "out")), rowsByMessage(readTree(dir_ / "ref")));
  }
}

// Two -d runs on one folder of two continued splits, the second started while the first writes:
// the second waits for the device folder, then finds both inputs converted (and deleted) and
// skips them. Every row once, both runs succeed, nothing is left to convert.
TEST_F(FaultTest, ConcurrentDeletingRunsConvertEachInputOnce) {
  for (std::uint32_t split = 1; split <= 2; ++split) {
    writeLog(dir_ / ("logs/A/00000001_0000000" + std::to_string(split) + ".mf4"), "AAAA", 1, split,
             kNoon + split, frames(150000, static_cast<int>(split)));
  }
  makeDirs(dir_ / "ref");
  ASSERT_EQ(run(dir_.path(), {"-O", "ref", "logs"}).exitCode, 0);
  makeDirs(dir_ / "out");
  const std::vector<std::string> command{"-d", "--verbosity=3", "-O", "out", "logs"};
  Process first(dir_.path(), command);
  ASSERT_TRUE(waitForBytes(dir_ / "out", 4096));
  Process second(dir_.path(), command);
  const Ended a = first.wait();
  const Ended b = second.wait();
  EXPECT_EQ(a.exitCode, 0) << a.err;
  EXPECT_EQ(b.exitCode, 0) << b.err;
  // Under load the second run may list the folder only after the first one deleted both inputs;
  // then it has nothing to skip. Either way every row lands once and both inputs are gone.
  EXPECT_FALSE(exists(dir_ / "logs/A/00000001_00000001.mf4"));
  EXPECT_FALSE(exists(dir_ / "logs/A/00000001_00000002.mf4"));
  EXPECT_EQ(readTree(dir_ / "out"), readTree(dir_ / "ref"));
}

// An input replaced while it is converted (a new file renamed over it, or new bytes copied into
// it): -d keeps it with an error and the run fails; the rows of what was converted stay whole.
// Removed instead, it is simply gone.
TEST_F(FaultTest, DeleteKeepsAnInputThatChangedDuringItsConversion) {
  struct Case {
    const char* label;
    bool rename;
  } cases[] = {{"renamed over", true}, {"copied into", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const std::string input = dir_ / "logs/A/00000001_00000001.mf4";
    // The input is replaced while the run is held in its conversion; when the run had already
    // deleted it (a loaded machine), again with more frames.
    bool midRun = false;
    Ended ended;
    for (int count = 300000; !midRun && count <= 1200000; count *= 2) {
      fs::remove_all(dir_ / "logs");
      fs::remove_all(dir_ / "out");
      writeLog(input, "AAAA", 1, 1, kNoon, frames(count));
      writeLog(dir_ / "new/00000001_00000001.mf4", "AAAA", 1, 1, kNoon, frames(200, 3));
      makeDirs(dir_ / "out");
      Process process(dir_.path(), {"-d", "-O", "out", "logs"});
      const bool rows = waitForBytes(dir_ / "out", 4096);
      midRun = process.pause() && exists(input);
      if (midRun && c.rename) {
        fs::rename(dir_ / "new/00000001_00000001.mf4", input);
      } else if (midRun) {
        writeFile(input, readFile(dir_ / "new/00000001_00000001.mf4"));
      }
      process.resume();
      ended = process.wait();
      ASSERT_TRUE(rows);
    }
    ASSERT_TRUE(midRun) << "every run ended before the test could hold it";
    EXPECT_EQ(ended.exitCode, 8) << ended.err;
    EXPECT_TRUE(exists(input));
    EXPECT_NE(ended.err.find("Input file logs/A/00000001_00000001.mf4 kept: it was changed or "
                             "replaced after it was opened for conversion"),
              std::string::npos)
        << ended.err;
    for (const auto& [name, text] : readTree(dir_ / "out")) {
      EXPECT_TRUE(!text.empty() && text.back() == '\n') << name;
    }
  }
}

// Running again over an earlier run's tree: the same command over the same inputs gives the same
// bytes; an input uploaded again after -d deleted it (split 3 of a session whose split 4 went
// into the same files) replaces its own rows only, and split 4's rows stay.
TEST_F(FaultTest, RunningAgainReplacesOnlyTheRowsOfTheInputsConvertedAgain) {
  for (std::uint32_t split = 3; split <= 4; ++split) {
    writeLog(dir_ / ("logs/A/00000001_0000000" + std::to_string(split) + ".mf4"), "AAAA", 1, split,
             kNoon + split, frames(3000, static_cast<int>(split)));
  }
  fs::copy(dir_ / "logs", dir_ / "upload", fs::copy_options::recursive);
  makeDirs(dir_ / "ref");
  ASSERT_EQ(run(dir_.path(), {"-O", "ref", "logs"}).exitCode, 0);
  const auto reference = readTree(dir_ / "ref");
  ASSERT_EQ(run(dir_.path(), {"-O", "ref", "logs"}).exitCode, 0);
  EXPECT_EQ(readTree(dir_ / "ref"), reference);

  makeDirs(dir_ / "out");
  ASSERT_EQ(run(dir_.path(), {"-d", "-O", "out", "logs"}).exitCode, 0);
  EXPECT_FALSE(exists(dir_ / "logs/A/00000001_00000003.mf4"));
  fs::copy(dir_ / "upload/A/00000001_00000003.mf4", dir_ / "logs/A/");
  const Ended again = run(dir_.path(), {"-d", "-O", "out", "logs"});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_FALSE(exists(dir_ / "logs/A/00000001_00000003.mf4"));
  EXPECT_EQ(rowsByMessage(readTree(dir_ / "out")), rowsByMessage(reference));
}

// Splits 1 and 2 of a session (of different lengths) converted with -d into the files of split 1,
// both uploaded again and converted again in one -d batch, then split 2 once more: each time the
// files hold every row of the two splits once. Taking out split 2's earlier rows moves split 1's
// new rows, which wait for the batch's commit; the record must say where they went.
TEST_F(FaultTest, SplitsConvertedAgainInOneBatchKeepTheirRowsOnce) {
  writeLog(dir_ / "upload/A/00000001_00000001.mf4", "AAAA", 1, 1, kNoon, frames(1200, 1));
  writeLog(dir_ / "upload/A/00000001_00000002.mf4", "AAAA", 1, 2, kNoon + 2, frames(500, 2));
  makeDirs(dir_ / "ref");
  ASSERT_EQ(run(dir_.path(), {"-O", "ref", "upload"}).exitCode, 0);
  const auto reference = rowsByMessage(readTree(dir_ / "ref"));
  makeDirs(dir_ / "out");
  for (const char* again : {"", "", "00000001_00000002.mf4", "00000001_00000001.mf4"}) {
    SCOPED_TRACE(*again == '\0' ? "both splits" : again);
    makeDirs(dir_ / "logs/A");
    for (const char* split : {"00000001_00000001.mf4", "00000001_00000002.mf4"}) {
      if (*again == '\0' || std::strcmp(again, split) == 0) {
        fs::copy(dir_ / (std::string("upload/A/") + split), dir_ / "logs/A/");
      }
    }
    const Ended ended = run(dir_.path(), {"-d", "-O", "out", "logs"});
    EXPECT_EQ(ended.exitCode, 0) << ended.err;
    EXPECT_TRUE(fs::is_empty(dir_ / "logs/A"));
    EXPECT_EQ(rowsByMessage(readTree(dir_ / "out")), reference);
  }
}

// The frames of one message only.
std::vector<MdfLogFrame> only(std::vector<MdfLogFrame> all, std::uint32_t id) {
  all.erase(
      std::remove_if(all.begin(), all.end(), [id](const MdfLogFrame& f) { return f.id != id; }),
      all.end());
  return all;
}

// Split 2 of a session uploaded again after splits 1 and 2 were converted into the files of
// split 1, and converted alone (into files of its own): its earlier rows leave split 1's files,
// and the Gear file that held only them goes with its folders. The tree is what converting
// split 1 and the new split 2 each alone gives, with -d (the batch commit) and without.
TEST_F(FaultTest, AnInputConvertedAgainLeavesNoRowsInFilesItNoLongerWrites) {
  for (const bool deleting : {false, true}) {
    SCOPED_TRACE(deleting ? "-d" : "no -d");
    for (const char* folder : {"logs", "out", "ref", "one", "two"}) fs::remove_all(dir_ / folder);
    writeLog(dir_ / "one/A/00000001_00000001.mf4", "AAAA", 1, 1, kNoon, only(frames(400), 0x100));
    writeLog(dir_ / "logs/A/00000001_00000002.mf4", "AAAA", 1, 2, kNoon + 1, frames(300, 1));
    writeLog(dir_ / "two/A/00000001_00000002.mf4", "AAAA", 1, 2, kNoon + 1,
             only(frames(200, 2), 0x100));
    fs::copy(dir_ / "one/A/00000001_00000001.mf4", dir_ / "logs/A/");
    makeDirs(dir_ / "ref");
    ASSERT_EQ(run(dir_.path(), {"-O", "ref", "one"}).exitCode, 0);
    ASSERT_EQ(run(dir_.path(), {"-O", "ref", "two"}).exitCode, 0);

    makeDirs(dir_ / "out");
    std::vector<std::string> command{"-O", "out", "logs"};
    if (deleting) command.insert(command.begin(), "-d");
    ASSERT_EQ(run(dir_.path(), command).exitCode, 0);
    ASSERT_EQ(listTree(dir_ / "out").size(), 2u);
    fs::remove_all(dir_ / "logs");
    fs::copy(dir_ / "two", dir_ / "logs", fs::copy_options::recursive);
    const Ended again = run(dir_.path(), command);
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(readTree(dir_ / "out"), readTree(dir_ / "ref"));
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "out")) {
      EXPECT_EQ(entry.path().string().find("Gear"), std::string::npos) << entry.path();
    }
    // And once more: nothing changes.
    EXPECT_EQ(run(dir_.path(), command).exitCode, 0);
    EXPECT_EQ(readTree(dir_ / "out"), readTree(dir_ / "ref"));
  }
}

// Frames that go back across midnight reopen the file of the earlier day within one input: the
// same command again gives the same bytes.
TEST_F(FaultTest, FramesBackAcrossMidnightGiveTheSameTreeAgain) {
  constexpr std::uint64_t kBeforeMidnight = kNoon + 12 * 3600 - 1;
  std::vector<MdfLogFrame> back = frames(60);
  for (std::size_t i = 0; i < back.size(); ++i) back[i].time = (i / 10) % 2 == 0 ? 0.5 : 1.5;
  writeLog(dir_ / "logs/A/00000001_00000001.mf4", "AAAA", 1, 1, kBeforeMidnight, frames(50));
  writeLog(dir_ / "logs/A/00000001_00000002.mf4", "AAAA", 1, 2, kBeforeMidnight, back);
  makeDirs(dir_ / "out");
  ASSERT_EQ(run(dir_.path(), {"-O", "out", "logs"}).exitCode, 0);
  const auto first = readTree(dir_ / "out");
  ASSERT_EQ(first.size(), 4u);
  const Ended again = run(dir_.path(), {"-O", "out", "logs"});
  EXPECT_EQ(again.exitCode, 0) << again.err;
  EXPECT_EQ(readTree(dir_ / "out"), first);
}

// A signal added to the database after splits 1 and 2 went into the files of split 1. Both
// converted again: the files are those of one clean run with the new database, byte for byte.
// Split 1 alone converted again: the file keeps split 2's rows of the old columns, split 1's new
// rows go to a twin, and a warning names both.
TEST_F(FaultTest, ADatabaseChangeReplacesTheFilesOfTheInputsConvertedAgain) {
  const std::string changed = std::string(kDbc).insert(
      std::string(kDbc).find("BO_ 257"), " SG_ Load : 24|8@1+ (1,0) [0|250] \"%\" Vector__XXX\n");
  for (const bool deleting : {false, true}) {
    for (const bool both : {true, false}) {
      SCOPED_TRACE(std::string(deleting ? "-d, " : "") + (both ? "both splits" : "split 1"));
      for (const char* folder : {"logs", "out", "ref", "upload"}) fs::remove_all(dir_ / folder);
      writeFile(dir_ / "can1-engine.dbc", kDbc);
      for (std::uint32_t split = 1; split <= 2; ++split) {
        writeLog(dir_ / ("upload/A/00000001_0000000" + std::to_string(split) + ".mf4"), "AAAA", 1,
                 split, kNoon + split, frames(500, static_cast<int>(split)));
      }
      fs::copy(dir_ / "upload", dir_ / "logs", fs::copy_options::recursive);
      std::vector<std::string> command{"--verbosity=3", "-O", "out", "logs"};
      if (deleting) command.insert(command.begin(), "-d");
      makeDirs(dir_ / "out");
      ASSERT_EQ(run(dir_.path(), command).exitCode, 0);
      const auto before = readTree(dir_ / "out");
      ASSERT_EQ(before.size(), 2u);

      writeFile(dir_ / "can1-engine.dbc", changed);
      makeDirs(dir_ / "ref");
      ASSERT_EQ(run(dir_.path(), {"-O", "ref", "upload"}).exitCode, 0);
      fs::remove_all(dir_ / "logs");
      makeDirs(dir_ / "logs/A");
      fs::copy(dir_ / "upload/A/00000001_00000001.mf4", dir_ / "logs/A/");
      if (both) fs::copy(dir_ / "upload/A/00000001_00000002.mf4", dir_ / "logs/A/");
      const Ended again = run(dir_.path(), command);
      EXPECT_EQ(again.exitCode, 0) << again.err;
      const auto tree = readTree(dir_ / "out");
      if (both) {
        EXPECT_EQ(tree, readTree(dir_ / "ref"));
        EXPECT_EQ(run(dir_.path(), command).exitCode, 0);
        EXPECT_EQ(readTree(dir_ / "out"), tree);
        continue;
      }
      ASSERT_EQ(tree.size(), 3u);
      for (const auto& [name, text] : before) {
        if (name.find("Engine") == std::string::npos) continue;
        const std::string twin = name.substr(0, name.size() - 4) + "_2.csv";
        ASSERT_EQ(tree.count(twin), 1u) << twin;
        EXPECT_NE(again.err.find("holds rows this run does not replace: kept"), std::string::npos)
            << again.err;
        EXPECT_EQ(firstLines(tree.at(name), 1), firstLines(text, 1));
        EXPECT_EQ(firstLines(tree.at(twin), 1), firstLines(readTree(dir_ / "ref").at(name), 1));
        // Split 2's rows stay in the kept file; the twin holds split 1's rows only.
        EXPECT_EQ(splitLines(tree.at(name)).size() + splitLines(tree.at(twin)).size(),
                  splitLines(text).size() + 1);
      }
    }
  }
}

}  // namespace
