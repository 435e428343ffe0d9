// Whole-program runs: the busconv binary on bus-log files written by tests/support, checked by
// output tree, file names, CSV bytes, summaries and exit codes.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/container_writer.h"

namespace {

using namespace e2e;

constexpr std::uint64_t kNoon = 1709985600;      // 2024-03-09 12:00:00 UTC
constexpr std::uint64_t kMidnight = 1710028800;  // 2024-03-10 00:00:00 UTC

// Engine (id 256) matches the 0x100 frames of engine(), so raw speed 8000 × 0.125 gives 1000 rpm
// and raw temperature 100 − 40 gives 60 degC. Multi (id 512) has the selector Sel: A is decoded
// only when Sel is 1, and B (signed, factor 0.5) only when Sel is 2.
const char kPowertrainDbc[] =
    "VERSION \"\"\n"
    "BU_: ECU\n"
    "BO_ 256 Engine: 8 ECU\n"
    " SG_ Speed : 0|16@1+ (0.125,0) [0|8000] \"rpm\" Vector__XXX\n"
    " SG_ Temp : 16|8@1+ (1,-40) [-40|120] \"degC\" Vector__XXX\n"
    "BO_ 512 Multi: 8 ECU\n"
    " SG_ Sel M : 0|8@1+ (1,0) [0|0] \"\" Vector__XXX\n"
    " SG_ A m1 : 8|8@1+ (1,0) [0|0] \"\" Vector__XXX\n"
    " SG_ B m2 : 8|8@1- (0.5,0) [0|0] \"\" Vector__XXX\n"
    "BA_DEF_  \"BusType\" STRING ;\n"
    "BA_ \"BusType\" \"CAN\";\n";

// LIN message 33 is the 0x21 id of the LIN frames below. A Dim value above its range of 0 to 100
// is written as NaN.
const char kBodyLinDbc[] =
    "BO_ 33 Lights: 2 Vector__XXX\n"
    " SG_ Head : 0|1@1+ (1,0) [0|1] \"\" Vector__XXX\n"
    " SG_ Dim : 8|8@1+ (1,0) [0|100] \"%\" Vector__XXX\n"
    "BA_DEF_  \"BusType\" STRING ;\n"
    "BA_ \"BusType\" \"LIN\";\n";

// EngSpeed reads bytes 3 and 4 and ReqSpeed reads bytes 1 and 2. The shared test payload 00 40 1F
// 40 1F therefore gives raw 0x1F40 = 8000, which is 1000 rpm, for both messages.
const char kJ1939Dbc[] =
    "BA_DEF_  \"BusType\" STRING ;\n"
    "BA_DEF_  \"ProtocolType\" STRING ;\n"
    "BA_ \"BusType\" \"CAN\";\n"
    "BA_ \"ProtocolType\" \"J1939\";\n"
    "BO_ 2364539904 EEC1: 8 Vector__XXX\n"
    " SG_ EngSpeed : 24|16@1+ (0.125,0) [0|8031.875] \"rpm\" Vector__XXX\n"
    "BO_ 2348810240 TSC1: 8 Vector__XXX\n"
    " SG_ ReqSpeed : 8|16@1+ (0.125,0) [0|8031.875] \"rpm\" Vector__XXX\n";

// Engine frame: speed raw (0.125 rpm) and temperature raw (offset -40).
MdfLogFrame engine(double t, int speedRaw, int tempRaw) {
  // Channel 1, standard id 0x100. Speed is split little-endian over bytes 0 and 1, and temperature
  // sits in byte 2.
  return canFrame(t, 1, 0x100, false,
                  bytes({speedRaw & 0xFF, (speedRaw >> 8) & 0xFF, tempRaw, 0, 0, 0, 0, 0}));
}

// The output files of a run: every file below a "<device>_out" folder.
std::map<std::string, std::string> outputTree(const ScratchDir& dir) {
  std::map<std::string, std::string> out;
  for (const auto& [name, text] : readTree(dir.path())) {
    // Matching "_out/" anywhere in the relative path keeps only the converter's output and skips
    // the logs and DBC files the test wrote itself.
    if (name.find("_out/") != std::string::npos) out[name] = text;
  }
  return out;
}

// Keys come out of the map sorted, so every expected name list below is written in lexicographic
// order.
std::vector<std::string> names(const std::map<std::string, std::string>& tree) {
  std::vector<std::string> n;
  for (const auto& [name, text] : tree) n.push_back(name);
  return n;
}

class RunTest : public ::testing::Test {
 protected:
  // Runs without a --dbc option still decode CAN1 frames by finding this file in the working
  // folder.
  void SetUp() override { writeFile(dir_ / "can1-powertrain.dbc", kPowertrainDbc); }
  // env adds entries to the child's environment; only the sanitizer case at the end passes any.
  RunResult run(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
    return runBusconv(dir_.path(), args, env);
  }
  ScratchDir dir_;
};

TEST_F(RunTest, DevicesSessionsAndSplitsWithAndWithoutConcat) {
  // Device AAAA0001 has session 1 in splits 1 and 2, then session 2. A row's time is the file
  // start plus the frame offset, e.g. kNoon + 10 + 1 = 1709985611 for row3.
  writeLog(dir_ / "logs/a1.mf4", "AAAA0001", 1, 1, kNoon,
           {engine(1, 8000, 100), engine(2, 8001, 101)});
  writeLog(dir_ / "logs/a2.mf4", "AAAA0001", 1, 2, kNoon + 10, {engine(1, 8002, 102)});
  writeLog(dir_ / "logs/a3.mf4", "AAAA0001", 2, 1, kNoon + 20, {engine(1, 8003, 103)});
  // Device B traced: 16000 × 0.125 = 2000 rpm and 140 − 40 = 100 degC, at kNoon + 1.5.
  writeLog(dir_ / "logs/b1.mf4", "BBBB0002", 1, 1, kNoon, {engine(1.5, 16000, 140)});
  const std::string a = "AAAA0001_out/CAN1_Engine/2024/03/09/";
  const std::string b = "BBBB0002_out/CAN1_Engine/2024/03/09/";
  const std::string header = "t,Speed,Temp\n";
  const std::string row1 = "1709985601.000000,1000.000000,60.000000\n";
  const std::string row2 = "1709985602.000000,1000.125000,61.000000\n";
  const std::string row3 = "1709985611.000000,1000.250000,62.000000\n";
  const std::string row4 = "1709985621.000000,1000.375000,63.000000\n";

  {
    SCOPED_TRACE("concat");
    const RunResult r = run({"logs"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto tree = outputTree(dir_);
    // With concatenation, splits 1 and 2 of session 1 land in one file named after its first
    // split. Session 2 and the other device get files of their own.
    EXPECT_EQ(names(tree),
              (std::vector<std::string>{a + "00000001_00000001.csv", a + "00000002_00000001.csv",
                                        b + "00000001_00000001.csv"}));
    EXPECT_EQ(tree.at(a + "00000001_00000001.csv"), header + row1 + row2 + row3);
    EXPECT_EQ(tree.at(a + "00000002_00000001.csv"), header + row4);
    EXPECT_EQ(tree.at(b + "00000001_00000001.csv"),
              header + "1709985601.500000,2000.000000,100.000000\n");
    // The reader counts four files and five frames. The writer's 10 signals are five rows of two
    // values each, and logs this small show a size of 0 MB.
    EXPECT_EQ(summaryValue(r.out, "Reader summary", "Files"), "4");
    EXPECT_EQ(summaryValue(r.out, "Reader summary", "Messages"), "5");
    EXPECT_EQ(summaryValue(r.out, "Reader summary", "Size"), "0 MB");
    EXPECT_EQ(summaryValue(r.out, "Writer summary", "Files"), "3");
    EXPECT_EQ(summaryValue(r.out, "Writer summary", "Messages"), "5");
    EXPECT_EQ(summaryValue(r.out, "Writer summary", "Signals"), "10");
  }
  // Clearing the output keeps the no-concat run from seeing the first run's files.
  std::filesystem::remove_all(dir_ / "AAAA0001_out");
  std::filesystem::remove_all(dir_ / "BBBB0002_out");
  {
    SCOPED_TRACE("no concat");
    const RunResult r = run({"--no-concat", "logs"});
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    const auto tree = outputTree(dir_);
    // Without concatenation each split is its own file: session 1 split 1, session 1 split 2,
    // session 2 and device B make four.
    EXPECT_EQ(tree.size(), 4u);
    EXPECT_EQ(tree.at(a + "00000001_00000001.csv"), header + row1 + row2);
    EXPECT_EQ(tree.at(a + "00000001_00000002.csv"), header + row3);
    EXPECT_EQ(summaryValue(r.out, "Writer summary", "Files"), "4");
  }
}

TEST_F(RunTest, DaySwitchAtMidnightUtcKeepsTheRunsName) {
  // Split 1 starts two seconds before midnight UTC. Its frame at offset 1 falls on March 9, and
  // the one at offset 3 (kMidnight + 1) falls on March 10.
  writeLog(dir_ / "logs/s1.mf4", "CCCC0003", 9, 1, kMidnight - 2,
           {engine(1, 8000, 100), engine(3, 8001, 101)});
  writeLog(dir_ / "logs/s2.mf4", "CCCC0003", 9, 2, kMidnight + 3, {engine(1, 8002, 102)});
  const RunResult r = run({"logs"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  const auto tree = outputTree(dir_);
  const std::string dev = "CCCC0003_out/CAN1_Engine/2024/03/";
  // Rows of March 10 go to a new day folder, but the file keeps the name of the run it continues,
  // 00000009_00000001, and split 2 joins it there.
  EXPECT_EQ(names(tree), (std::vector<std::string>{dev + "09/00000009_00000001.csv",
                                                   dev + "10/00000009_00000001.csv"}));
  EXPECT_EQ(tree.at(dev + "09/00000009_00000001.csv"),
            "t,Speed,Temp\n1710028799.000000,1000.000000,60.000000\n");
  EXPECT_EQ(tree.at(dev + "10/00000009_00000001.csv"),
            "t,Speed,Temp\n1710028801.000000,1000.125000,61.000000\n"
            "1710028804.000000,1000.250000,62.000000\n");
}

TEST_F(RunTest, MultiplexedMessagesValuesOutOfRangeAndLinFrames) {
  writeFile(dir_ / "lin1-body.dbc", kBodyLinDbc);
  // A remote frame carries no data. It is counted by the reader but yields no row.
  MdfLogFrame remote = canFrame(0.5, 1, 0x100, false, "");
  remote.kind = FrameKind::CanRemoteFrame;
  writeLog(dir_ / "logs/m.mf4", "DDDD0004", 1, 1, kNoon,
           {remote, canFrame(1, 1, 0x200, false, bytes({1, 5, 0, 0, 0, 0, 0, 0})),
            canFrame(2, 1, 0x200, false, bytes({2, 0xF8, 0, 0, 0, 0, 0, 0})),
            canFrame(3, 1, 0x200, false, bytes({7, 1, 0, 0, 0, 0, 0, 0})),
            engine(4, 8000, 200),    // temperature out of range
            engine(5, 0xFFFF, 250),  // nothing in range: no row
            linFrame(6, 1, 0x21, bytes({1, 50})), linFrame(7, 1, 0x21, bytes({0, 101}))});
  const RunResult r = run({"logs"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  const auto tree = outputTree(dir_);
  const std::string d = "DDDD0004_out/";
  const std::string f = "/2024/03/09/00000001_00000001.csv";
  // Sel 1 selects A = 5. Sel 2 selects B, where raw 0xF8 read signed is −8 and × 0.5 gives −4. Sel
  // 7 selects neither, so only Sel goes to CAN1_Multi. The engine frame at t=4 has temp 200 − 40 =
  // 160, above 120, so it is written as NaN. At t=5, speed 65535 × 0.125 = 8191.875 exceeds 8000
  // and temp 210 exceeds 120, so no row is written.
  EXPECT_EQ(tree,
            (std::map<std::string, std::string>{
                {d + "CAN1_Engine" + f, "t,Speed,Temp\n1709985604.000000,1000.000000,NaN\n"},
                {d + "CAN1_Multi" + f, "t,Sel\n1709985603.000000,7.000000\n"},
                {d + "CAN1_Multi_Sel_M01" + f, "t,Sel,A\n1709985601.000000,1.000000,5.000000\n"},
                {d + "CAN1_Multi_Sel_M02" + f, "t,Sel,B\n1709985602.000000,2.000000,-4.000000\n"},
                {d + "LIN1_Lights" + f,
                 "t,Head,Dim\n1709985606.000000,1.000000,50.000000\n"
                 "1709985607.000000,0.000000,NaN\n"},
            }));
  // Eight frames are read and six rows written. The 9 signals equal the eleven cells of those rows
  // less the two NaN cells.
  EXPECT_EQ(summaryValue(r.out, "Reader summary", "Messages"), "8");
  EXPECT_EQ(summaryValue(r.out, "Writer summary", "Files"), "5");
  EXPECT_EQ(summaryValue(r.out, "Writer summary", "Messages"), "6");
  EXPECT_EQ(summaryValue(r.out, "Writer summary", "Signals"), "9");
}

TEST_F(RunTest, J1939AddressMergeOptions) {
  writeFile(dir_ / "j1939.dbc", kJ1939Dbc);
  const std::string data = bytes({0, 0x40, 0x1F, 0x40, 0x1F, 0, 0, 0});
  // The low byte of each id is the source address: EEC1 comes from 00 and 01, and TSC1 from 03.
  // For TSC1 the byte above it is the destination, 00 or 10.
  writeLog(dir_ / "logs/j.mf4", "EEEE0005", 1, 1, kNoon,
           {canFrame(1, 2, 0x0CF00400, true, data), canFrame(2, 2, 0x0CF00401, true, data),
            canFrame(3, 2, 0x0C000003, true, data), canFrame(4, 2, 0x0C001003, true, data)});
  // By default sources stay apart as _Sxx suffixes and destinations are merged. --no-pgn-dst-merge
  // adds _Dxx, and --pgn-src-merge drops the _Sxx part.
  struct Case {
    std::vector<std::string> options;
    std::vector<std::string> folders;
  } cases[] = {
      {{}, {"CAN2_EEC1_S00", "CAN2_EEC1_S01", "CAN2_TSC1_S03"}},
      {{"--no-pgn-dst-merge"},
       {"CAN2_EEC1_S00", "CAN2_EEC1_S01", "CAN2_TSC1_S03_D00", "CAN2_TSC1_S03_D10"}},
      {{"--pgn-src-merge"}, {"CAN2_EEC1", "CAN2_TSC1"}},
      {{"--pgn-src-merge", "--no-pgn-dst-merge"}, {"CAN2_EEC1", "CAN2_TSC1_D00", "CAN2_TSC1_D10"}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.options;
    args.push_back("--dbc-can2=" + (dir_ / "j1939.dbc"));
    args.push_back("logs");
    // For the first case args.front() is the --dbc option itself, because that case has no other
    // options.
    SCOPED_TRACE(args.front());
    const RunResult r = run(args);
    EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
    std::vector<std::string> expected;
    for (const std::string& folder : c.folders) {
      expected.push_back("EEEE0005_out/" + folder + "/2024/03/09/00000001_00000001.csv");
    }
    EXPECT_EQ(names(outputTree(dir_)), expected);
    // Clearing the device folder lets each case's expected list describe only its own run.
    std::filesystem::remove_all(dir_ / "EEEE0005_out");
  }
}

TEST_F(RunTest, MessageNamesDoNotAddFolders) {
  // The message name holds path separators. The expected folder shows each slash turned into an
  // underscore with the dots kept, so the output stays inside the device folder.
  writeFile(dir_ / "odd.dbc",
            "BO_ 256 ../../x/Eng: 8 ECU\n SG_ V : 0|8@1+ (1,0) [0|0] \"\" Vector__XXX\n");
  // Byte 0 of the engine frame is 7, read as the 8-bit V.
  writeLog(dir_ / "logs/o.mf4", "FFFF0006", 1, 1, kNoon, {engine(1, 7, 0)});
  const RunResult r = run({"--dbc-can1=" + (dir_ / "odd.dbc"), "logs"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  EXPECT_EQ(
      names(outputTree(dir_)),
      std::vector<std::string>{"FFFF0006_out/CAN1_.._.._x_Eng/2024/03/09/00000001_00000001.csv"});
}

TEST_F(RunTest, RepeatedFilesFailedFilesAndDeleteConverted) {
  writeLog(dir_ / "logs/a.mf4", "AAAA0001", 1, 1, kNoon, {engine(1, 8000, 100)});
  // Same content, device, session and split: it is reported as a repeat of a.mf4, not converted
  // again and, though -d is given, not deleted.
  writeFile(dir_ / "logs/b.mf4", readFile(dir_ / "logs/a.mf4"));  // the same file again
  // 1000 bytes of 'x' cannot be opened as MDF. The file gives exit code 8 and is kept.
  writeFile(dir_ / "logs/c.mf4", std::string(1000, 'x'));         // not a bus-log file
  // The .txt file is neither read nor counted, which is why the reader reports 3 files.
  writeFile(dir_ / "logs/d.txt", "notes");
  const RunResult r = run({"-d", "--verbosity=3", "logs"});
  EXPECT_EQ(r.exitCode, 8) << r.out << r.err;
  EXPECT_NE(r.err.find("Repeated input file (AAAA0001, 00000001, 00000001)"), std::string::npos);
  EXPECT_NE(r.err.find("Could not open MDF"), std::string::npos);
  EXPECT_NE(r.err.find("Error during conversion of logs/c.mf4"), std::string::npos);
  // Only a.mf4, converted without error, is removed by -d.
  EXPECT_EQ(listTree(dir_ / "logs"), (std::vector<std::string>{"b.mf4", "c.mf4", "d.txt"}));
  const auto tree = outputTree(dir_);
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree.begin()->second, "t,Speed,Temp\n1709985601.000000,1000.000000,60.000000\n");
  EXPECT_EQ(summaryValue(r.out, "Reader summary", "Files"), "3");
}

TEST_F(RunTest, ExitCodesCombineThePathResults) {
  writeLog(dir_ / "in/ok.mf4", "AAAA0001", 1, 1, kNoon, {engine(1, 8000, 100)});
  writeFile(dir_ / "in/bad.mf4", std::string(100, '\0'));
  writeFile(dir_ / "in/notes.txt", "x");
  makeDirs(dir_ / "other");
  ASSERT_EQ(mkfifo((dir_ / "other/pipe.mf4").c_str(), 0600), 0);
  // A missing path gives 1, a failed file 8 and a pipe 129. The expected 9 is 1 | 8, so the
  // results combine as bits. The folder holding bad.mf4 gives 8, and a named .txt file is skipped
  // with 0.
  struct Case {
    std::vector<std::string> inputs;
    int exitCode;
  } cases[] = {
      {{"in/ok.mf4"}, 0},
      {{"in/missing.mf4", "in/ok.mf4"}, 1},
      {{"in/missing.mf4", "in/bad.mf4"}, 9},
      {{"in/bad.mf4"}, 8},
      {{"in/notes.txt"}, 0},
      {{"in"}, 8},
      {{"other/pipe.mf4"}, 129},
      {{"in/ok.mf4", "in/ok.mf4"}, 0},  // the second is a repeat
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.inputs.front() + " ...");
    const RunResult r = run(c.inputs);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.out << r.err;
    EXPECT_NE(r.out.find("Writer summary"), std::string::npos);  // summaries after every run
  }
}

TEST_F(RunTest, CompressedAndEncryptedInputs) {
  MdfLogOptions opt;
  opt.serialNumber = "1A2B3C4D";
  opt.startTimeNs = kNoon * 1000000000ull;
  opt.split = 1;
  const std::string first = writeMdfLog(opt, {engine(1, 8000, 100)});
  opt.split = 2;
  const std::string second = writeMdfLog(opt, {engine(2, 8001, 101)});
  writeFile(dir_ / "in/a.mfc", testsupport::wrapCompressed(first));
  // b is compressed and then encrypted with the password that passwords.json lists for 1A2B3C4D.
  // Its split 2 concatenates with a's split 1 into one file.
  writeFile(dir_ / "in/b.mfe",
            testsupport::wrapEncrypted(testsupport::wrapCompressed(second), "s3cret"));
  testsupport::EncryptOptions other;
  // Serial 0xBEEF has no entry in passwords.json and is reported as device 0000BEEF.
  other.serial = 0xBEEF;
  writeFile(dir_ / "in/c.mfe", testsupport::wrapEncrypted(first, "unknown", other));
  writeFile(dir_ / "passwords.json", "{\n  \"1A2B3C4D\": \"s3cret\"\n}\n");

  RunResult r = run({"in/a.mfc", "in/b.mfe"});
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  const auto tree = outputTree(dir_);
  ASSERT_EQ(tree.size(), 1u);
  EXPECT_EQ(tree.begin()->second,
            "t,Speed,Temp\n1709985601.000000,1000.000000,60.000000\n"
            "1709985602.000000,1000.125000,61.000000\n");
  // A missing path (1) and a file without a password (2).
  r = run({"in/missing.mf4", "in/c.mfe"});
  // 1 for the missing path OR 2 for the missing password gives 3.
  EXPECT_EQ(r.exitCode, 3) << r.out << r.err;
  EXPECT_NE(r.err.find("No password found for device 0000BEEF"), std::string::npos) << r.err;
}

TEST_F(RunTest, SummaryLayout) {
  makeDirs(dir_ / "empty");
  RunResult r = run({"empty"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const std::string sep(79, '-');
  const std::vector<std::string> lines = splitLines(r.out);
  ASSERT_GE(lines.size(), 12u) << r.out;
  const std::vector<std::string> reader = {sep, "Reader summary", "- Files: 0", "- Messages: 0",
                                           "- Size: 0 MB"};
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + 5), reader);
  // Further blocks may stand between the reader and writer blocks; the run ends with these.
  const std::vector<std::string> tail = {
      sep, "Writer summary", "- Files: 0", "- Messages: 0", "- Signals: 0", sep};
  // lines.end() − 8 through end() − 3 hold the separator, the writer title, three counts and the
  // separator before the time line. end() − 2 is the time line and end() − 1 the closing
  // separator.
  EXPECT_EQ(std::vector<std::string>(lines.end() - 8, lines.end() - 2), tail);
  const std::string& time = lines[lines.size() - 2];
  EXPECT_EQ(time.rfind("Execution time: ", 0), 0u) << time;
  EXPECT_EQ(time.substr(time.size() - 2), " s");
  EXPECT_EQ(lines.back(), sep);
  int separators = 0;
  for (const std::string& line : lines) {
    // Any line starting with two dashes must be the full 79-dash separator, so a malformed one
    // fails here instead of being counted.
    if (line.rfind("--", 0) == 0) {
      EXPECT_EQ(line, sep);
      ++separators;
    }
  }
  // Reader, transport-protocol, writer and time blocks, each after a separator, and one last.
  EXPECT_EQ(separators, 5) << r.out;
  EXPECT_EQ(r.out.back(), '\n');

  // Sizes count every accepted file, failed ones too, in whole MiB.
  writeFile(dir_ / "big/x.mf4", std::string(3 * 1024 * 1024 + 1, 'x'));
  r = run({"big"});
  EXPECT_EQ(r.exitCode, 8);
  EXPECT_EQ(summaryValue(r.out, "Reader summary", "Files"), "1");
  EXPECT_EQ(summaryValue(r.out, "Reader summary", "Size"), "3 MB");
}

TEST_F(RunTest, BufferOptionValues) {
  writeLog(dir_ / "logs/a.mf4", "AAAA0001", 1, 1, kNoon,
           {engine(1, 8000, 100), engine(2, 8001, 101)});
  const std::string expected =
      "t,Speed,Temp\n1709985601.000000,1000.000000,60.000000\n"
      "1709985602.000000,1000.125000,61.000000\n";
  // Zero, a small odd size and a negative value must all give the same CSV as a default run.
  for (const char* buffer : {"--buffer=0", "--buffer=13", "--buffer=-1"}) {
    SCOPED_TRACE(buffer);
    const RunResult r = run({buffer, "logs"});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const auto tree = outputTree(dir_);
    ASSERT_EQ(tree.size(), 1u);
    EXPECT_EQ(tree.begin()->second, expected);
  }
#if defined(__SANITIZE_ADDRESS__)
  // A buffer that cannot be allocated fails the file instead of the program. The sanitizer
  // caps allocations so the failure is certain.
  const RunResult r = run({"--buffer=200000000", "logs"},
                          {"ASAN_OPTIONS=allocator_may_return_null=1:max_allocation_size_mb=64"});
  // Exit 8 means only this file failed while the run still finished and reported.
  EXPECT_EQ(r.exitCode, 8) << r.err;
  EXPECT_NE(r.err.find("Could not allocate buffer of size 200000000"), std::string::npos) << r.err;
#endif
}

}  // namespace
