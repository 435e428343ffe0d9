// Whole-program runs over an output tree that earlier runs wrote: a damaged output record, a
// database change over splits that cross midnight, a file removed and written again in one run,
// a -d batch committed in the middle of a run that keeps one of its inputs, and the same command
// run again. Checked by the bytes of the tree and of the record, the inputs left and the exit
// code.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

constexpr std::uint64_t kNoon = 1709985600;                       // 2024-03-09 12:00:00 UTC
constexpr std::uint64_t kBeforeMidnight = kNoon + 12 * 3600 - 1;  // 2024-03-09 23:59:59 UTC

const char kDbc[] =
    "BO_ 256 Engine: 8 ECU\n"
    " SG_ Speed : 0|16@1+ (0.125,0) [0|8000] \"rpm\" Vector__XXX\n"
    " SG_ Temp : 16|8@1+ (1,-40) [-40|120] \"degC\" Vector__XXX\n"
    "BO_ 257 Gear: 8 ECU\n"
    " SG_ Gear : 0|8@1+ (1,0) [0|0] \"\" Vector__XXX\n"
    "BA_DEF_  \"BusType\" STRING ;\n"
    "BA_ \"BusType\" \"CAN\";\n";

constexpr std::uint32_t kEngine = 0x100;  // the ids of kDbc's messages
constexpr std::uint32_t kGear = 0x101;

// kDbc with a further signal in Engine: Engine files get other columns, Gear files keep theirs.
std::string changedDbc() {
  std::string dbc = kDbc;
  return dbc.insert(dbc.find("BO_ 257"), " SG_ Load : 24|8@1+ (1,0) [0|250] \"%\" Vector__XXX\n");
}

// `count` frames, 1 ms apart, alternating between Engine and Gear: one row each. Another salt
// gives other values.
std::vector<MdfLogFrame> frames(int count, int salt = 0) {
  std::vector<MdfLogFrame> out;
  out.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const double t = 0.001 * i;
    const int temp = 100 + (i + salt) % 50;
    if (i % 2 == 0) {
      out.push_back(
          canFrame(t, 1, kEngine, false, bytes({i & 0xFF, (i >> 8) & 0x3F, temp, 0, 0, 0, 0, 0})));
    } else {
      out.push_back(canFrame(t, 1, kGear, false, bytes({(i + salt) % 7, 0, 0, 0, 0, 0, 0, 0})));
    }
  }
  return out;
}

// The frames of one message only.
std::vector<MdfLogFrame> only(std::vector<MdfLogFrame> all, std::uint32_t id) {
  all.erase(
      std::remove_if(all.begin(), all.end(), [id](const MdfLogFrame& f) { return f.id != id; }),
      all.end());
  return all;
}

// The file name of a split of session 1.
std::string splitName(std::uint32_t split) {
  char name[32];
  std::snprintf(name, sizeof name, "00000001_%08u.mf4", split);
  return name;
}

// The data rows of a tree by device and message folder (the first two path components): the same
// rows, each as often, whatever file of the folder holds them.
std::map<std::string, std::multiset<std::string>> rowsByMessage(
    const std::map<std::string, std::string>& tree) {
  std::map<std::string, std::multiset<std::string>> rows;
  for (const auto& [name, text] : tree) {
    const std::size_t first = name.find('/');
    const std::string folder = name.substr(0, name.find('/', first + 1));
    const std::vector<std::string> lines = splitLines(text);
    for (std::size_t i = 1; i < lines.size(); ++i) rows[folder].insert(lines[i]);
  }
  return rows;
}

// Adds the rows of a tree to those of rowsByMessage.
void addRows(std::map<std::string, std::multiset<std::string>>* to,
             const std::map<std::string, std::string>& tree) {
  for (const auto& [folder, rows] : rowsByMessage(tree)) {
    (*to)[folder].insert(rows.begin(), rows.end());
  }
}

// The name of a file's numbered twin: "<name>_<n>.csv".
std::string twinName(const std::string& name, int n) {
  return name.substr(0, name.size() - 4) + "_" + std::to_string(n) + ".csv";
}

int count(const std::string& text, const std::string& part) {
  int n = 0;
  for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

class StoreE2e : public ::testing::Test {
 protected:
  void SetUp() override { writeFile(dir_ / "can1-engine.dbc", kDbc); }

  // Writes a split of device AAAA, session 1, below <folder>/A/.
  void writeSplit(const std::string& folder, std::uint32_t split, std::uint64_t start,
                  const std::vector<MdfLogFrame>& splitFrames) {
    writeLog(dir_ / (folder + "/A/" + splitName(split)), "AAAA", 1, split, start, splitFrames);
  }
  // Copies splits of <from>/A/ into logs/A/.
  void upload(const std::string& from, std::initializer_list<std::uint32_t> splits) {
    makeDirs(dir_ / "logs/A");
    for (const std::uint32_t split : splits) {
      fs::copy_file(dir_ / (from + "/A/" + splitName(split)), dir_ / ("logs/A/" + splitName(split)),
                    fs::copy_options::overwrite_existing);
    }
  }
  // A clean conversion (no -d, no earlier output) of the splits of <from>/A/ into a fresh folder;
  // its tree.
  std::map<std::string, std::string> reference(const std::string& from,
                                               std::initializer_list<std::uint32_t> splits) {
    fs::remove_all(dir_ / "ref-logs");
    fs::remove_all(dir_ / "ref");
    makeDirs(dir_ / "ref-logs/A");
    makeDirs(dir_ / "ref");
    for (const std::uint32_t split : splits) {
      fs::copy_file(dir_ / (from + "/A/" + splitName(split)),
                    dir_ / ("ref-logs/A/" + splitName(split)));
    }
    const RunResult r = runBusconv(dir_.path(), {"-O", "ref", "ref-logs"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    return readTree(dir_ / "ref");
  }
  bool input(std::uint32_t split) const { return exists(dir_ / ("logs/A/" + splitName(split))); }

  ScratchDir dir_;
};

// Damage in the middle of a device folder's record after a -d run over splits 1 and 2 (48 bytes
// of garbage inserted, or one byte of a middle line flipped; both in the commit of split 1): the
// next -d run, over split 1 uploaded again and a new split 3, finds the record damaged. It says so
// once, leaves the record byte for byte and every CSV file as they were (nothing removed, cut back
// or renamed on the record's word), writes the new rows to numbered twins beside the files it
// finds (and to new files), fails and keeps both inputs: none can be committed. The same without
// -d. The record read up to the damage would look like an unfinished run whose recovery removes
// the files that hold the rows of the deleted inputs.
TEST_F(StoreE2e, ADamagedRecordIsLeftAsItIsWithEveryFileAndTheInputsKept) {
  writeSplit("upload", 1, kNoon + 1, frames(300, 1));
  writeSplit("upload", 2, kNoon + 2, frames(200, 2));
  writeSplit("upload", 3, kNoon + 3, frames(100, 3));
  const auto split1 = reference("upload", {1});
  const auto split3 = reference("upload", {3});
  const auto insertGarbage = [](std::string record) {
    std::string garbage;
    std::uint32_t x = 12345;
    for (int i = 0; i < 48; ++i) {
      x = x * 1103515245u + 12345u;
      garbage += static_cast<char>(x >> 24);
    }
    return record.insert(record.size() / 2, garbage);
  };
  const auto flipMiddleLine = [](std::string record) {
    const std::vector<std::string> lines = splitLines(record);
    std::size_t at = 0;
    for (std::size_t i = 0; i < lines.size() / 2; ++i) at += lines[i].size() + 1;
    record[at + lines[lines.size() / 2].size() / 2] ^= 0x01;
    return record;
  };
  struct Case {
    const char* label;
    std::function<std::string(std::string)> damage;
    bool deleting;
  } cases[] = {{"48 bytes inserted", insertGarbage, true},
               {"a byte of a middle line flipped", flipMiddleLine, true},
               {"48 bytes inserted, without -d", insertGarbage, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir_ / "logs");
    fs::remove_all(dir_ / "out");
    makeDirs(dir_ / "out");
    upload("upload", {1, 2});
    std::vector<std::string> command{"-O", "out", "logs"};
    if (c.deleting) command.insert(command.begin(), "-d");
    const RunResult first = runBusconv(dir_.path(), command);
    ASSERT_EQ(first.exitCode, 0) << first.err;
    ASSERT_NE(input(1) || input(2), c.deleting);
    fs::remove_all(dir_ / "logs");
    const auto before = readTree(dir_ / "out");
    ASSERT_EQ(before.size(), 2u);
    const std::string recordPath = dir_ / "out/AAAA_out/.busconv-index";
    const std::string record = readFile(recordPath);
    ASSERT_GE(splitLines(record).size(), 4u) << record;
    const std::string damaged = c.damage(record);
    writeFile(recordPath, damaged);

    upload("upload", {1, 3});
    const RunResult again = runBusconv(dir_.path(), command);
    EXPECT_EQ(again.exitCode, 8) << again.err;
    // Said once, as an error (level 5, "E").
    std::vector<std::string> said;
    for (const std::string& line : splitLines(again.err)) {
      if (line.find("Output record ") != std::string::npos) said.push_back(line);
    }
    EXPECT_EQ(said.size(), 1u) << again.err;
    for (const std::string& line : said) {
      EXPECT_NE(line.find(" E Output record " + recordPath + " is damaged at byte "),
                std::string::npos)
          << line;
    }
    for (const std::uint32_t split : {1u, 3u}) {
      EXPECT_TRUE(input(split)) << split;
      EXPECT_NE(again.err.find("Input file logs/A/" + splitName(split) +
                               " kept: the output record of its device folder is damaged"),
                std::string::npos)
          << again.err;
    }
    EXPECT_TRUE(readFile(recordPath) == damaged) << "the record changed";
    // The files of the first run as they were; split 1's rows in twins beside them, split 3's in
    // files of its own; nothing else.
    auto expected = before;
    for (const auto& [name, text] : split1) expected[twinName(name, 2)] = text;
    for (const auto& [name, text] : split3) expected[name] = text;
    EXPECT_EQ(readTree(dir_ / "out"), expected);
  }
}

// A database change (Engine gets a column) over three splits that cross midnight, converted into
// the files of split 1, then uploaded again and converted with the new database. Split 2 starts
// one second before midnight: in time order, or from the later day back to the earlier one (split
// 3 on the later day then reopens its files), or going back and forth across midnight. Every
// reopen of an Engine file in the run goes on in the twin made earlier in the run: no "_3" file,
// at most one twin per file. With every split converted again the tree is that of one clean run
// with the new database; with splits 1 and 2, the later day's Engine file keeps split 3's old rows
// beside its twin, and every row is there once.
TEST_F(StoreE2e, ADatabaseChangeAcrossMidnightMakesOneTwinPerKeptFile) {
  // 200 frames 1 ms apart, from 0.1 s before midnight on, or from 0.1 s after it back.
  std::vector<MdfLogFrame> inOrder = frames(200, 2);
  std::vector<MdfLogFrame> backwards = frames(200, 2);
  for (std::size_t i = 0; i < inOrder.size(); ++i) {
    inOrder[i].time = 0.9 + 0.001 * i;
    backwards[i].time = 1.1 - 0.001 * i;
  }
  std::vector<MdfLogFrame> backAndForth = frames(80, 2);
  for (std::size_t i = 0; i < backAndForth.size(); ++i) {
    backAndForth[i].time = (i / 10) % 2 == 0 ? 0.5 + 0.001 * i : 1.5 + 0.001 * i;
  }
  struct Case {
    const char* label;
    const std::vector<MdfLogFrame>& split2;
    std::initializer_list<std::uint32_t> again;
    bool deleting;
  } cases[] = {
      {"split 2 in time order, all again, -d", inOrder, {1, 2, 3}, true},
      {"split 2 backwards, all again, -d", backwards, {1, 2, 3}, true},
      {"split 2 backwards, splits 1 and 2 again, -d", backwards, {1, 2}, true},
      {"split 2 backwards, splits 1 and 2 again", backwards, {1, 2}, false},
      {"split 2 back and forth, all again, -d", backAndForth, {1, 2, 3}, true},
      {"split 2 back and forth, splits 1 and 2 again, -d", backAndForth, {1, 2}, true},
      {"split 2 back and forth, all again", backAndForth, {1, 2, 3}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const char* folder : {"logs", "out", "upload"}) fs::remove_all(dir_ / folder);
    writeFile(dir_ / "can1-engine.dbc", kDbc);
    writeSplit("upload", 1, kBeforeMidnight - 60, frames(40, 1));
    writeSplit("upload", 2, kBeforeMidnight, c.split2);
    writeSplit("upload", 3, kBeforeMidnight + 30, frames(40, 3));
    const auto oldSplit3 = reference("upload", {3});
    std::vector<std::string> command{"-O", "out", "logs"};
    if (c.deleting) command.insert(command.begin(), "-d");
    makeDirs(dir_ / "out");
    upload("upload", {1, 2, 3});
    const RunResult first = runBusconv(dir_.path(), command);
    ASSERT_EQ(first.exitCode, 0) << first.err;
    const auto before = readTree(dir_ / "out");
    ASSERT_EQ(before.size(), 4u);  // Engine and Gear, each on both days

    writeFile(dir_ / "can1-engine.dbc", changedDbc());
    const auto all = reference("upload", {1, 2, 3});
    const auto newSplits12 = reference("upload", {1, 2});
    fs::remove_all(dir_ / "logs");
    upload("upload", c.again);
    const RunResult again = runBusconv(dir_.path(), command);
    EXPECT_EQ(again.exitCode, 0) << again.err;
    const auto tree = readTree(dir_ / "out");
    for (const auto& [name, text] : tree) {
      if (name.size() > 6 && name.compare(name.size() - 6, 2, "_2") == 0) {
        EXPECT_EQ(tree.count(name.substr(0, name.size() - 6) + ".csv"), 1u) << name;
      } else {
        EXPECT_EQ(before.count(name), 1u) << "no such file before: " << name;
      }
    }
    if (c.again.size() == 3) {
      EXPECT_EQ(tree, all);
      continue;
    }
    // The Engine file of the later day keeps split 3's rows, beside its one twin; the one of the
    // first day held rows of splits 1 and 2 only, and its twin took its name.
    const std::string engine10 = "AAAA_out/CAN1_Engine/2024/03/10/00000001_00000001.csv";
    EXPECT_EQ(tree.size(), 5u) << testing::PrintToString(listTree(dir_ / "out"));
    EXPECT_EQ(tree.count(twinName(engine10, 2)), 1u);
    std::map<std::string, std::multiset<std::string>> expected;
    addRows(&expected, oldSplit3);
    addRows(&expected, newSplits12);
    EXPECT_EQ(rowsByMessage(tree), expected);
  }
}

// A file whose rows all leave it in a run and that a later input of the same run writes again:
// it starts with its header. Split 1 uploaded again without the Gear rows that were the only
// rows of its Gear file (taken out when it commits, with -d after split 2 wrote there), split 2
// with Gear rows for that file. Or, with a database change, the Engine file that held split 2's
// rows only goes when split 2 (now without Engine rows) commits, the twin split 1 made takes its
// name, and split 3 writes it again. Either way the tree is that of one clean run over the new
// uploads.
TEST_F(StoreE2e, AFileRemovedAndWrittenAgainInOneRunHasItsHeader) {
  const std::string engine = "AAAA_out/CAN1_Engine/2024/03/09/00000001_00000001.csv";
  const std::string gear = "AAAA_out/CAN1_Gear/2024/03/09/00000001_00000001.csv";
  const std::string split1 = "logs/A/" + splitName(1);
  const std::string split2 = "logs/A/" + splitName(2);
  struct Case {
    const char* label;
    bool databaseChange;
    bool deleting;
    std::vector<std::string> said;  // what the run says it did to the file
  } cases[] = {
      {"split 1 without Gear",
       false,
       false,
       {"Output file " + gear + " removed: its only rows were those of input file " + split1}},
      {"split 1 without Gear, -d",
       false,
       true,
       {"Rows of input file " + split1 + " of an earlier conversion taken out of " + gear}},
      {"Engine replaced by its twin",
       true,
       false,
       {"Output file " + engine + " removed: its only rows were those of input file " + split2,
        "Output file " + twinName(engine, 2) + " replaces " + engine.substr(9)}},
      {"Engine replaced by its twin, -d",
       true,
       true,
       {"Output file " + engine + " removed: its only rows were those of input file " + split2,
        "Output file " + twinName(engine, 2) + " replaces " + engine.substr(9)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    for (const char* folder : {"logs", "out", "first", "second"}) fs::remove_all(dir_ / folder);
    writeFile(dir_ / "can1-engine.dbc", kDbc);
    if (c.databaseChange) {
      writeSplit("first", 1, kNoon + 1, only(frames(200, 1), kGear));
      writeSplit("first", 2, kNoon + 2, frames(200, 2));
      writeSplit("second", 1, kNoon + 1, frames(200, 3));
      writeSplit("second", 2, kNoon + 2, only(frames(200, 4), kGear));
      writeSplit("second", 3, kNoon + 3, frames(200, 5));
    } else {
      writeSplit("first", 1, kNoon + 1, frames(200, 1));
      writeSplit("first", 2, kNoon + 2, only(frames(200, 2), kEngine));
      writeSplit("second", 1, kNoon + 1, only(frames(200, 3), kEngine));
      writeSplit("second", 2, kNoon + 2, frames(200, 4));
    }
    std::vector<std::string> command{"--verbosity=4", "-O", "out", "logs"};
    if (c.deleting) command.insert(command.begin(), "-d");
    makeDirs(dir_ / "out");
    upload("first", {1, 2});
    const RunResult first = runBusconv(dir_.path(), command);
    ASSERT_EQ(first.exitCode, 0) << first.err;
    ASSERT_EQ(readTree(dir_ / "out").size(), 2u);

    if (c.databaseChange) writeFile(dir_ / "can1-engine.dbc", changedDbc());
    const auto expected =
        c.databaseChange ? reference("second", {1, 2, 3}) : reference("second", {1, 2});
    fs::remove_all(dir_ / "logs");
    if (c.databaseChange) {
      upload("second", {1, 2, 3});
    } else {
      upload("second", {1, 2});
    }
    const RunResult again = runBusconv(dir_.path(), command);
    EXPECT_EQ(again.exitCode, 0) << again.err;
    for (const std::string& text : c.said) {
      EXPECT_NE(again.err.find(text), std::string::npos) << text << "\n" << again.err;
    }
    const auto tree = readTree(dir_ / "out");
    for (const auto& [name, text] : tree) {
      const auto reference = expected.find(name);
      if (reference == expected.end()) continue;
      EXPECT_EQ(firstLines(text, 1), firstLines(reference->second, 1)) << name;
    }
    EXPECT_EQ(tree, expected);
  }
}

// A busconv run in the background, its standard error in a file.
class Background {
 public:
  Background(const std::string& cwd, const std::vector<std::string>& args)
      : errName_(cwd + "/.stderr") {
    std::vector<std::string> store{BUSCONV_BIN};
    store.insert(store.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (std::string& a : store) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      if (chdir(cwd.c_str()) != 0) _exit(250);
      if (!std::freopen("/dev/null", "w", stdout)) _exit(250);
      if (!std::freopen(errName_.c_str(), "w", stderr)) _exit(250);
      execv(argv[0], argv.data());
      _exit(251);
    }
  }
  // Waits (up to a minute) until the run has said `text`.
  bool waitToSay(const std::string& text) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < deadline) {
      if (readFile(errName_).find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
  }
  // The exit status (-1 when a signal ended it) and standard error.
  RunResult wait() {
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    RunResult result;
    if (WIFEXITED(status)) result.exitCode = WEXITSTATUS(status);
    result.err = readFile(errName_);
    fs::remove(errName_);
    return result;
  }

 private:
  std::string errName_;
  pid_t pid_ = -1;
};

// A -d run of more than one batch whose first batch commits in the middle of the run and keeps
// its first input, whose modification time changed after the run opened it (while the run waited
// for the device folder, which the test held locked): the run exits with 8 and says why; the
// other inputs are deleted. The batch ends at its 64th input (65 inputs of one device), or when
// the next device's first input comes (the device folder is let go).
TEST_F(StoreE2e, ABatchCommittedMidRunThatKeepsAnInputFailsTheRun) {
  struct Case {
    const char* label;
    std::uint32_t splits;       // of device AAAA
    std::uint32_t otherDevice;  // splits of device BBBB
  } cases[] = {{"the 64th input ends the batch", 65, 0}, {"the next device ends the batch", 1, 3}};
  const std::string kept = dir_ / ("logs/A/" + splitName(1));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    fs::remove_all(dir_ / "logs");
    fs::remove_all(dir_ / "out");
    for (std::uint32_t split = 1; split <= c.splits; ++split) {
      writeSplit("logs", split, kNoon + split, frames(20, static_cast<int>(split)));
    }
    for (std::uint32_t split = 1; split <= c.otherDevice; ++split) {
      writeLog(dir_ / ("logs/B/" + splitName(split)), "BBBB", 1, split, kNoon + split,
               frames(20, static_cast<int>(split)));
    }
    makeDirs(dir_ / "out/AAAA_out");
    const int folder = ::open((dir_ / "out/AAAA_out").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(folder, 0);
    ASSERT_EQ(::flock(folder, LOCK_EX), 0);
    Background run(dir_.path(), {"-d", "--verbosity=4", "-O", "out", "logs"});
    const bool waiting = run.waitToSay("Waiting for another run that writes");
    // Split 1 is open: it changes (its modification time only) before its rows are written.
    fs::last_write_time(kept, fs::last_write_time(kept) + std::chrono::hours(1));
    ::close(folder);  // ends the lock
    const RunResult ended = run.wait();
    ASSERT_TRUE(waiting) << ended.err;
    EXPECT_EQ(ended.exitCode, 8) << ended.err;
    EXPECT_NE(ended.err.find("Input file logs/A/" + splitName(1) +
                             " kept: it was changed or replaced after it was opened for "
                             "conversion"),
              std::string::npos)
        << ended.err;
    EXPECT_EQ(count(ended.err, " kept: "), 1) << ended.err;
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "logs")) {
      if (entry.is_regular_file()) left.push_back(entry.path().string());
    }
    EXPECT_EQ(left, std::vector<std::string>{kept});
  }
}

// The same command run again over inputs it converted before, unchanged, without -d: each input
// is converted again (its earlier rows taken out first), none is taken for one that another run
// converted, the tree is the same bytes and the run succeeds.
TEST_F(StoreE2e, TheSameCommandAgainConvertsEveryInputAgain) {
  writeSplit("logs", 1, kNoon + 1, frames(300, 1));
  writeSplit("logs", 2, kNoon + 2, frames(200, 2));
  writeLog(dir_ / ("logs/B/" + splitName(1)), "BBBB", 1, 1, kNoon, frames(100, 3));
  makeDirs(dir_ / "out");
  const std::vector<std::string> command{"--verbosity=4", "-O", "out", "logs"};
  const RunResult first = runBusconv(dir_.path(), command);
  ASSERT_EQ(first.exitCode, 0) << first.err;
  const auto tree = readTree(dir_ / "out");
  ASSERT_EQ(tree.size(), 4u);
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass);
    const RunResult again = runBusconv(dir_.path(), command);
    EXPECT_EQ(again.exitCode, 0) << again.err;
    EXPECT_EQ(again.err.find("converted by another run"), std::string::npos) << again.err;
    EXPECT_EQ(again.err.find("skipped"), std::string::npos) << again.err;
    for (const std::string& path : std::vector<std::string>{
             "logs/A/" + splitName(1), "logs/A/" + splitName(2), "logs/B/" + splitName(1)}) {
      EXPECT_NE(
          again.err.find("Rows of input file " + path + " of an earlier conversion taken out"),
          std::string::npos)
          << again.err;
    }
    EXPECT_EQ(readTree(dir_ / "out"), tree);
  }
}

}  // namespace
