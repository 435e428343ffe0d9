// Whole-program runs on damaged bus-log files: the rows of the records before the damage are
// written, the run says the file is damaged and how many records were lost, the exit code shows
// it, and -d keeps the damaged input.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"

namespace {

using namespace e2e;

constexpr std::uint64_t kNoon = 1709985600;  // 2024-03-09 12:00:00 UTC

const char kDbc[] =
    "BO_ 256 Engine: 8 ECU\n"
    " SG_ Speed : 0|16@1+ (1,0) [0|65535] \"\" Vector__XXX\n"
    "BA_DEF_  \"BusType\" STRING ;\n"
    "BA_ \"BusType\" \"CAN\";\n";

std::vector<MdfLogFrame> engineFrames(int count) {
  std::vector<MdfLogFrame> frames;
  for (int i = 0; i < count; ++i)
    frames.push_back(canFrame(1 + i, 1, 0x100, false, bytes({i & 0xFF, 0, 0, 0, 0, 0, 0, 0})));
  return frames;
}

int lineCount(const std::string& text) {
  return static_cast<int>(splitLines(text).size());
}

TEST(DamagedRun, ACutFileKeepsItsIntactRowsFailsAndIsNotDeleted) {
  ScratchDir dir;
  writeFile(dir / "can1.dbc", kDbc);
  writeLog(dir / "logs/a.mf4", "DDDD0001", 1, 1, kNoon, engineFrames(100));
  writeLog(dir / "logs/b.mf4", "EEEE0002", 1, 1, kNoon, engineFrames(10));
  // a.mf4 loses its last 100 bytes: the end of its data block (the data come last).
  std::string a = readFile(dir / "logs/a.mf4");
  ASSERT_GT(a.size(), 200u);
  writeFile(dir / "logs/a.mf4", a.substr(0, a.size() - 100));

  const RunResult r = runBusconv(dir.path(), {"--dbc-can1=can1.dbc", "-d", "logs"});
  EXPECT_EQ(r.exitCode & 8, 8) << r.out << r.err;
  EXPECT_NE(r.err.find("Damaged input file logs/a.mf4: "), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" records lost"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("Error during conversion of logs/a.mf4"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("logs/b.mf4"), std::string::npos) << r.err;
  EXPECT_TRUE(exists(dir / "logs/a.mf4"));   // damaged: kept
  EXPECT_FALSE(exists(dir / "logs/b.mf4"));  // converted: deleted
  const std::string rows =
      readFile(dir / "DDDD0001_out/CAN1_Engine/2024/03/09/00000001_00000001.csv");
  // Header plus the records before the cut: most of them, the first ones unchanged.
  EXPECT_GT(lineCount(rows), 80);
  EXPECT_LT(lineCount(rows), 101);
  EXPECT_EQ(firstLines(rows, 3),
            "t,Speed\n1709985601.000000,0.000000\n1709985602.000000,1.000000\n");
  EXPECT_EQ(lineCount(readFile(dir / "EEEE0002_out/CAN1_Engine/2024/03/09/00000001_00000001.csv")),
            11);
}

TEST(DamagedRun, AnIntactFileIsNoDamage) {
  ScratchDir dir;
  writeFile(dir / "can1.dbc", kDbc);
  writeLog(dir / "logs/a.mf4", "DDDD0001", 1, 1, kNoon, engineFrames(100));
  const RunResult r = runBusconv(dir.path(), {"--dbc-can1=can1.dbc", "--verbosity=0", "logs"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(r.err.find("Damaged"), std::string::npos) << r.err;
  EXPECT_EQ(lineCount(readFile(dir / "DDDD0001_out/CAN1_Engine/2024/03/09/00000001_00000001.csv")),
            101);
}

// An unfinished file as a logger leaves it (record counts and its last data block's length not
// updated) in several data groups whose blocks are followed by zero fill: it converts to the
// rows of the finished file with result 0; and neither file logs a word about its records, even
// at the most verbose level.
TEST(DamagedRun, AnUnfinishedFileConvertsWholeAndCleanFilesSayNothingOfTheirRecords) {
  std::vector<MdfLogFrame> frames = engineFrames(41);
  for (int i = 0; i < 40; i += 4) frames.push_back(linFrame(1.5 + i, 1, 0x21, bytes({1, 2, 3})));
  MdfLogOptions o;
  o.serialNumber = "DDDD0001";
  o.startTimeNs = kNoon * 1000000000ull;
  o.sortedRecordIdSize = 1;  // 41 records of 25 bytes: zero fill after the first data block
  std::map<std::string, std::string> trees[2];
  for (const bool unfinished : {false, true}) {
    SCOPED_TRACE(unfinished ? "unfinished" : "finished");
    ScratchDir dir;
    writeFile(dir / "can1.dbc", kDbc);
    o.unfinished = unfinished;
    writeFile(dir / "logs/a.mf4", writeMdfLog(o, frames));
    const RunResult r = runBusconv(dir.path(), {"--dbc-can1=can1.dbc", "--verbosity=4", "logs"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    for (const std::string& line : splitLines(r.err)) {
      if (line.find("file is not finalized") != std::string::npos) continue;
      EXPECT_EQ(line.find("record"), std::string::npos) << line;
      EXPECT_EQ(line.find("Damaged"), std::string::npos) << line;
    }
    EXPECT_EQ(r.err.find("file is not finalized") != std::string::npos, unfinished) << r.err;
    trees[unfinished] = readTree(dir / "DDDD0001_out");
  }
  ASSERT_EQ(trees[0].size(), 1u);
  EXPECT_EQ(lineCount(trees[0].begin()->second), 42);
  EXPECT_EQ(trees[1], trees[0]);
}

}  // namespace
