// DBC files that do not load, seen from outside: one named by an option stops the run before any
// input is touched (exit code 134), one found in the working folder is skipped.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace {

using namespace e2e;

constexpr std::uint64_t kNoon = 1709985600;  // 2024-03-09 12:00:00 UTC

const char kEngineDbc[] =
    "VERSION \"\"\n"
    "BO_ 256 Engine: 8 ECU\n"
    " SG_ Speed : 0|16@1+ (0.125,0) [0|8000] \"rpm\" Vector__XXX\n";

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class DbcOptionTest : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(dir_ / "engine.dbc", kEngineDbc);
    writeFile(dir_ / "empty.dbc", "");
    // dbcLoad refuses a text that gives two messages one key.
    writeFile(dir_ / "twice.dbc", "VERSION \"\"\nBO_ 256 A: 8 ECU\nBO_ 256 B: 8 ECU\n");
    makeDirs(dir_ / "folder.dbc");
    // Frames of CAN1 and CAN2: the CAN2 ones need the database that fails.
    const std::vector<MdfLogFrame> frames = {
        canFrame(1, 1, 0x100, false, bytes({1, 0, 0, 0, 0, 0, 0, 0})),
        canFrame(2, 2, 0x100, false, bytes({2, 0, 0, 0, 0, 0, 0, 0})),
    };
    writeLog(dir_ / "in/a.mf4", "AAAA0001", 1, 1, kNoon, frames);
    writeLog(dir_ / "in/sub/b.mf4", "AAAA0001", 1, 2, kNoon + 10, frames);
    inputs_ = {readFile(dir_ / "in/a.mf4"), readFile(dir_ / "in/sub/b.mf4")};
  }
  RunResult run(const std::vector<std::string>& args) { return runBusconv(dir_.path(), args); }
  std::vector<std::string> csvFiles() const {
    std::vector<std::string> csv;
    for (const std::string& path : listTree(dir_.path())) {
      if (path.ends_with(".csv")) csv.push_back(path);
    }
    return csv;
  }

  ScratchDir dir_;
  std::vector<std::string> inputs_;
};

TEST_F(DbcOptionTest, NamedDbcThatDoesNotLoadStopsTheRunBeforeAnyInput) {
  struct Case {
    std::string path;
    std::string message;
  };
  std::vector<Case> cases = {
      {"misspelt.dbc", "E Failed to open DBC file: misspelt.dbc\n"},
      {dir_ / "folder.dbc", "E Failed to open DBC file: " + (dir_ / "folder.dbc") + "\n"},
      {"empty.dbc", "E Failed to load DBC file: empty.dbc\n"},
      {"twice.dbc", "E Failed to load DBC file: twice.dbc\n"},
  };
  // Permissions stop only other users than root.
  if (geteuid() != 0) {
    writeFile(dir_ / "locked.dbc", kEngineDbc);
    EXPECT_EQ(chmod((dir_ / "locked.dbc").c_str(), 0), 0);
    cases.push_back({"locked.dbc", "E Failed to open DBC file: locked.dbc\n"});
  }
  for (const Case& c : cases) {
    for (const bool deleting : {false, true}) {
      SCOPED_TRACE(c.path + (deleting ? " -d" : ""));
      std::vector<std::string> args = {"--dbc-can1=engine.dbc", "--dbc-can2=" + c.path, "in"};
      if (deleting) args.insert(args.begin(), "-d");
      const RunResult r = run(args);
      EXPECT_EQ(r.exitCode, 134) << r.err;
      EXPECT_TRUE(contains(r.err, c.message)) << r.err;
      EXPECT_FALSE(contains(r.err, "No DBC files found")) << r.err;
      EXPECT_EQ(r.out, "");  // the run never started: no summaries
      EXPECT_EQ(csvFiles(), std::vector<std::string>{});
      EXPECT_EQ(readFile(dir_ / "in/a.mf4"), inputs_[0]);
      EXPECT_EQ(readFile(dir_ / "in/sub/b.mf4"), inputs_[1]);
    }
  }
}

TEST_F(DbcOptionTest, DiscoveredDbcThatDoesNotLoadIsSkipped) {
  writeFile(dir_ / "can1-engine.dbc", kEngineDbc);
  writeFile(dir_ / "can2-empty.dbc", "");
  writeFile(dir_ / "can3-twice.dbc", readFile(dir_ / "twice.dbc"));
  const RunResult r = run({"-d", "in"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_TRUE(contains(r.err, "E Failed to load DBC file: " + (dir_ / "can2-empty.dbc") + "\n"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "E Failed to load DBC file: " + (dir_ / "can3-twice.dbc") + "\n"))
      << r.err;
  // The CAN1 frames are converted and the inputs deleted, as before.
  const std::vector<std::string> csv = csvFiles();
  ASSERT_EQ(csv.size(), 1u);
  EXPECT_TRUE(contains(csv[0], "CAN1_Engine")) << csv[0];
  EXPECT_FALSE(exists(dir_ / "in/a.mf4"));
  EXPECT_FALSE(exists(dir_ / "in/sub/b.mf4"));
}

}  // namespace
