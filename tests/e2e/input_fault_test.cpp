// Whole-program runs on hostile or awkward inputs: folder links, repeated files, unreadable
// entries, crafted containers, control bytes in files, files that must not be replaced or
// must not block, and the number of DBC options the command line takes.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/e2e/e2e_support.h"
#include "tests/support/container_writer.h"

namespace {

using namespace e2e;
namespace fs = std::filesystem;

constexpr std::uint64_t kNoon = 1709985600;  // 2024-03-09 12:00:00 UTC

const char kEngineDbc[] =
    "BO_ 256 Engine: 8 ECU\n"
    " SG_ Speed : 0|16@1+ (0.125,0) [0|8000] \"rpm\" Vector__XXX\n"
    "BA_DEF_  \"BusType\" STRING ;\n"
    "BA_ \"BusType\" \"CAN\";\n";

MdfLogFrame engine(double t, int speedRaw) {
  return canFrame(t, 1, 0x100, false,
                  bytes({speedRaw & 0xFF, (speedRaw >> 8) & 0xFF, 0, 0, 0, 0, 0, 0}));
}

std::string mdfLog(const std::string& serial, std::uint32_t split) {
  MdfLogOptions opt;
  opt.serialNumber = serial;
  opt.startTimeNs = kNoon * 1000000000ull;
  opt.session = 1;
  opt.split = split;
  return writeMdfLog(opt, {engine(split, 8000 + static_cast<int>(split))});
}

// Every byte of stderr is printable, a line feed or part of well-formed UTF-8 text.
bool onlyPrintable(const std::string& text) {
  for (unsigned char c : text) {
    if ((c < 0x20 && c != '\n') || c == 0x7F) return false;
  }
  return true;
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class InputFaultTest : public ::testing::Test {
 protected:
  void SetUp() override { writeFile(dir_ / "can1-engine.dbc", kEngineDbc); }
  RunResult run(const std::vector<std::string>& args) { return runBusconv(dir_.path(), args); }
  // The CSV files below every "_out" folder, then those folders removed.
  std::map<std::string, std::string> takeOutput() {
    std::map<std::string, std::string> out;
    for (const auto& [name, text] : readTree(dir_.path())) {
      const std::size_t at = name.find("_out/");
      if (at != std::string::npos) out[name] = text;
    }
    for (const auto& entry : fs::directory_iterator(dir_.path())) {
      if (entry.path().filename().string().ends_with("_out")) fs::remove_all(entry.path());
    }
    for (const auto& entry : fs::directory_iterator(dir_ / "in")) {
      if (entry.path().filename().string().ends_with("_out")) fs::remove_all(entry.path());
    }
    return out;
  }
  ScratchDir dir_;
};

TEST_F(InputFaultTest, LinkLoopsAndRepeatedListingsWriteEveryRowOnce) {
  writeFile(dir_ / "in/a.mf4", mdfLog("AAAA0001", 1));
  writeFile(dir_ / "in/sub/b.mf4", mdfLog("AAAA0001", 2));
  RunResult r = run({"in"});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const auto reference = takeOutput();
  ASSERT_EQ(reference.size(), 1u);

  // One link back to the top, then a second one (2^n paths at depth n when followed).
  fs::create_directory_symlink(dir_ / "in", dir_ / "in/sub/up");
  r = run({"in"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(takeOutput(), reference);
  fs::create_directory_symlink(dir_ / "in", dir_ / "in/loop");
  r = run({"in"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(takeOutput(), reference);
  fs::remove(dir_ / "in/sub/up");
  fs::remove(dir_ / "in/loop");

  // X, Y, X, where Y is a copy of X under another name: X's row is written once.
  fs::copy_file(dir_ / "in/a.mf4", dir_ / "in/c.mf4");
  r = run({"in/a.mf4", "in/c.mf4", "in/a.mf4"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const auto once = takeOutput();
  ASSERT_EQ(once.size(), 1u);
  EXPECT_EQ(splitLines(once.begin()->second).size(), 2u);  // header and the one row
  r = run({"in/c.mf4", "in/a.mf4", "-d"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(takeOutput(), once);
  EXPECT_FALSE(exists(dir_ / "in/c.mf4"));
  EXPECT_TRUE(exists(dir_ / "in/a.mf4"));  // a repeated file is never deleted
}

TEST_F(InputFaultTest, UnreadableEntriesOfAnInputFolderAreReported) {
  writeFile(dir_ / "in/a.mf4", mdfLog("AAAA0001", 1));
  fs::create_symlink(dir_ / "nowhere.mf4", dir_ / "in/gone.mf4");
  const RunResult r = run({"in"});
  EXPECT_EQ(r.exitCode, 8) << r.err;
  EXPECT_TRUE(contains(r.err, " E Could not read in/gone.mf4: No such file or directory\n"))
      << r.err;
  EXPECT_EQ(takeOutput().size(), 1u);  // the readable file is converted
}

TEST_F(InputFaultTest, CraftedContainersEndAtOnceWithTheirResult) {
  writeFile(dir_ / "passwords.json", "{\"default\": \"pw\"}\n");
  // An encrypted file that claims 2^32-1 key derivation rounds (about an hour).
  std::string costly = testsupport::wrapEncrypted(std::string(16, 'm'), "pw", {.iterations = 1});
  costly.replace(32, 4, "\xFF\xFF\xFF\xFF");
  writeFile(dir_ / "in/costly.mfe", costly);
  // A compressed file whose 20 KB decode to 88 MB of MDF-looking bytes.
  testsupport::LzssBitWriter bits(15, 14);
  for (char c : std::string("MDF     ")) bits.literal(static_cast<std::uint8_t>(c));
  for (int i = 0; i < 5400; ++i) bits.reference(1, 16384);
  writeFile(dir_ / "in/bomb.mfc",
            testsupport::compressedContainerFromBits(
                bits.finish(), {.windowBits = 15, .lookaheadBits = 14, .footer = false}));
  // A compressed file that holds no MDF file.
  writeFile(dir_ / "in/other.mfc", testsupport::wrapCompressed(std::string(100000, 'z')));

  const struct {
    const char* name;
    int exitCode;
    const char* message;
  } cases[] = {
      {"costly.mfe", 2, "PBKDF2 iteration count 4294967295 is above the limit of 10000000"},
      {"bomb.mfc", 4, "Decompressed content exceeds 67108864 bytes"},
      {"other.mfc", 4, "Decompressed content is neither an MDF file nor a container"},
  };
  for (const auto& c : cases) {
    const RunResult r = run({std::string("in/") + c.name, "-d"});
    EXPECT_EQ(r.exitCode, c.exitCode) << c.name << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
    EXPECT_TRUE(exists(dir_ / (std::string("in/") + c.name)));
  }
}

TEST_F(InputFaultTest, ControlBytesFromFilesAreEscapedInTheLog) {
  // A DBC text and a block id of a damaged MDF file.
  writeFile(dir_ / "can2-odd.dbc",
            "BO_ 256 Engine: 8 ECU\n"
            " SG_ Speed : 0|16@1+ (1,0) [0|1] \"\" Vector__XXX\n"
            "BA_DEF_  \"BusType\" STRING ;\n"
            "BA_ \"BusType\" \"\x1b[2J\x07\\x\";\n");
  std::string damaged = mdfLog("AAAA0001", 1);
  const std::size_t dg = damaged.find("##DG");
  ASSERT_NE(dg, std::string::npos);
  damaged.replace(dg + 2, 2, "\x1b\x9b");
  writeFile(dir_ / "in/damaged.mf4", damaged);
  // Names of files and folders: a line feed that would forge a log line of its own, a terminal
  // escape and bytes that are no UTF-8.
  writeFile(dir_ / "can3-\x1b[1m\xff.dbc", kEngineDbc);
  writeFile(dir_ / "in/\xff\nE forged.mf4", "not an MDF file");

  RunResult r = run({"in", "missing\n\x1b.mf4", "--verbosity=4"});
  EXPECT_EQ(r.exitCode, 8 | 1) << r.err;
  EXPECT_TRUE(onlyPrintable(r.err)) << r.err;
  EXPECT_TRUE(contains(r.err, "Unknown \"BusType\": \"\\x1b[2J\\x07\\x5cx\"")) << r.err;
  EXPECT_TRUE(contains(r.err, "##\\x1b\\x9b")) << r.err;
  EXPECT_TRUE(
      contains(r.err, "Successfully loaded DBC file: " + dir_.path() + "/can3-\\x1b[1m\\xff.dbc\n"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "Error during conversion of in/\\xff\\x0aE forged.mf4\n")) << r.err;
  EXPECT_TRUE(contains(r.err, "Could not find input file/folder missing\\x0a\\x1b.mf4\n")) << r.err;
  for (const std::string& line : splitLines(r.err)) {
    EXPECT_TRUE(line.size() > 33 && line[2] == '-' && line[8] == ':') << "not a log line: " << line;
    EXPECT_EQ(line.find('\xff'), std::string::npos) << line;
  }

  // The passwords file named on the command line.
  r = run({"in", "-p", "pw\n\x1b.json"});
  EXPECT_TRUE(onlyPrintable(r.err)) << r.err;
  EXPECT_TRUE(contains(r.err, "password file at " + dir_.path() + "/pw\\x0a\\x1b.json\n")) << r.err;
}

TEST_F(InputFaultTest, DbdumpNeverReplacesAFileTheRunReads) {
  writeFile(dir_ / "in/a.mf4", mdfLog("AAAA0001", 1));
  const std::string passwords = "{\"default\": \"pw\"}\n";
  writeFile(dir_ / "passwords.json", passwords);
  writeFile(dir_ / "passwords.dbc", kEngineDbc);
  writeFile(dir_ / "engine.dbc", kEngineDbc);
  writeFile(dir_ / "other.dbc", kEngineDbc);
  // The dump of other.dbc would go through this link into a DBC file.
  fs::create_symlink(dir_ / "engine.dbc", dir_ / "other.json");

  const RunResult r = run({"--dbdump", "--dbc-can1=passwords.dbc", "--dbc-can2=other.dbc",
                           "--dbc-can3=engine.dbc", "in"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(readFile(dir_ / "passwords.json"), passwords);
  EXPECT_EQ(readFile(dir_ / "engine.dbc"), kEngineDbc);
  EXPECT_TRUE(contains(r.err,
                       "Could not dump passwords.dbc: passwords.json is a file this run "
                       "reads"))
      << r.err;
  EXPECT_TRUE(contains(r.err, "Could not dump other.dbc: other.json is a file this run reads"));
  EXPECT_TRUE(contains(readFile(dir_ / "engine.json"), "Engine"));  // other dumps are written
}

TEST_F(InputFaultTest, PipesDevicesAndHugeFilesAreRefusedWithoutBlocking) {
  writeFile(dir_ / "in/a.mf4", mdfLog("AAAA0001", 1));
  ASSERT_EQ(mkfifo((dir_ / "fifo.dbc").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
  RunResult r = run({"--dbc-can1=fifo.dbc", "--dbc-can2=can1-engine.dbc", "in"});
  EXPECT_EQ(r.exitCode, 134) << r.err;
  EXPECT_TRUE(contains(r.err, "Failed to open DBC file: fifo.dbc")) << r.err;

  const struct {
    std::string path;
    const char* message;
  } refused[] = {
      {"fifo.json", "is not a regular file"},
      {"/dev/zero", "Password file at /dev/zero is not a regular file"},
      {"huge.json", "is larger than 67108864 bytes"},
  };
  {
    // 64 MiB and one byte, without writing them.
    const std::string huge = dir_ / "huge.json";
    writeFile(huge, "");
    ASSERT_EQ(truncate(huge.c_str(), (64 << 20) + 1), 0);
  }
  for (const auto& c : refused) {
    r = run({"-p", c.path, "in"});
    EXPECT_EQ(r.exitCode, 129) << c.path << r.err;
    EXPECT_TRUE(contains(r.err, c.message)) << r.err;
  }
  // Not named by option, a huge default file loads no password, as an unreadable one.
  fs::rename(dir_ / "huge.json", dir_ / "passwords.json");
  r = run({"in"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
}

TEST_F(InputFaultTest, CommandLineTakesNinetyNineDbcOptionsPerBus) {
  writeFile(dir_ / "in/a.mf4", mdfLog("AAAA0001", 1));
  std::vector<std::string> args;
  for (const char* bus : {"can", "lin"}) {
    for (int i = 1; i <= 99; ++i) {
      args.push_back("--dbc-" + std::string(bus) + std::to_string(i) + "=can1-engine.dbc");
    }
  }
  args.push_back("in");
  RunResult r = run(args);
  EXPECT_EQ(r.exitCode, 0) << r.out << r.err;
  takeOutput();
  args.insert(args.begin(), "--dbc-can100=can1-engine.dbc");
  r = run(args);
  EXPECT_EQ(r.exitCode, 134) << r.out << r.err;
}

}  // namespace
