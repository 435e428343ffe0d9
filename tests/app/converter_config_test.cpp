/*
 * Tests how option parsing fills a converter configuration: flag pairs, DBC entries filed into CAN
 * and LIN tables by channel, load failures, discovery of DBC files in the working folder, JSON
 * dumps, and two parser callbacks. Each fixture test runs in a scratch working folder holding an
 * empty input file, and parse() rebuilds the configuration, prepends a verbosity option and
 * appends that input before calling appOptionsParse. Results are read from the configuration
 * fields, the return value, the exit code and the captured log lines. The code starts at 129, so a
 * check can tell whether the parser wrote it: it stays 129 on success and on "No DBC files found",
 * and becomes 134 when a named DBC fails.
 */
#include "app/converter_config.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "app/arg_ext.h"
#include "decoding/message_db.h"
#include "tests/app/config_test_support.h"

namespace {

using cfgtest::Args;
using cfgtest::LogLines;
using cfgtest::ScratchCwd;

// Minimal DBC texts with one message each (key 256 EngineData, key 512 BodyData); tests tell the
// loaded databases apart by that first message name.
const char kEngineDbc[] =
    "VERSION \"\"\n\nBU_: ECU\n\nBO_ 256 EngineData: 8 ECU\n"
    " SG_ Speed : 0|16@1+ (0.1,0) [0|6553.5] \"km/h\" Vector__XXX\n";
const char kBodyDbc[] =
    "VERSION \"\"\n\nBU_: ECU\n\nBO_ 512 BodyData: 2 ECU\n"
    " SG_ Door : 0|8@1+ (1,0) [0|255] \"\" Vector__XXX\n";

class ConverterConfigTest : public ::testing::Test {
 protected:
  // The empty in/x.mf4 is the input that parse() appends; a configuration is created here too, for
  // tests that never call parse().
  void SetUp() override {
    scratch_.mkdir("in");
    scratch_.write("in/x.mf4", "");
    config_.reset(converterConfigCreate());
    ASSERT_NE(config_, nullptr);
  }
  // Parses the options (with one input file added) into a fresh configuration.
  bool parse(std::vector<std::string> args, int* code) {
    // A fresh configuration per call, so a test that parses several times sees no entries from an
    // earlier run.
    config_.reset(converterConfigCreate());
    args.insert(args.begin(), "--verbosity=4");
    args.push_back(scratch_.path() + "in/x.mf4");
    Args a(args);
    return appOptionsParse(config_.get(), a.argc(), a.argv(), code);
  }
  // Returns 0 for a channel with no entry instead of throwing, so absent channels can be checked
  // directly.
  static size_t count(const ChannelDbTable& table, std::uint8_t channel) {
    auto it = table.find(channel);
    return it == table.end() ? 0 : it->second.databases.size();
  }
  static std::string firstMessageName(const ChannelDbTable& table, std::uint8_t channel,
                                      size_t index) {
    // Uses at(), which throws on a missing channel or index, so callers assert the count first.
    const MessageDb* db = table.at(channel).databases.at(index).get();
    return db->messages.empty() ? "" : db->messages.begin()->second.name;
  }

  ScratchCwd scratch_;
  LogLines log_;
  ConverterConfigPtr config_;
};

// Defaults are concat on, source merge off, destination merge on, dump off; a DBC option is added
// to each case so parsing does not depend on discovery.
TEST_F(ConverterConfigTest, DefaultsAndFlagPairs) {
  struct {
    std::vector<std::string> flags;
    bool concat, srcMerge, dstMerge, dump;
  } cases[] = {
      {{}, 1, 0, 1, 0},
      {{"--no-concat", "--pgn-src-merge", "--no-pgn-dst-merge", "--dbdump"}, 0, 1, 0, 1},
      // Both forms given: the "no-" form wins, wherever it stands.
      {{"--no-concat", "--concat", "--pgn-src-merge", "--no-pgn-src-merge", "--no-pgn-dst-merge",
        "--pgn-dst-merge", "--dbdump", "--no-dbdump"},
       0,
       0,
       0,
       0},
  };
  std::string dbc = scratch_.write("engine.dbc", kEngineDbc);
  for (const auto& c : cases) {
    // The flag count (0, 4 or 8) is enough to tell the three cases apart in a failure.
    SCOPED_TRACE(c.flags.size());
    std::vector<std::string> args = c.flags;
    args.push_back("--dbc-can1=" + dbc);
    int code = 129;
    ASSERT_TRUE(parse(args, &code));
    EXPECT_EQ(config_->concatEnabled, c.concat);
    EXPECT_EQ(config_->pgnSrcMerge, c.srcMerge);
    EXPECT_EQ(config_->pgnDstMerge, c.dstMerge);
    EXPECT_EQ(config_->dbdumpEnabled, c.dump);
    EXPECT_EQ(code, 129);
  }
}

TEST_F(ConverterConfigTest, DbcEntriesAreFiledByBusAndChannel) {
  std::string engine = scratch_.write("engine.dbc", kEngineDbc);
  std::string body = scratch_.write("body.dbc", kBodyDbc);
  int code = 129;
  ASSERT_TRUE(parse(
      {"--dbc-lin2=" + body, "--dbc-can007=" + engine, "--dbc-can7=" + body, "--dbc-can0=" + engine,
       "--dbc-can256=" + engine, "--dbc-can99999999999999999999=" + engine,
       "--dbc-can4=" + engine + ".txt", "--dbc-can5=" + body, "--dbc-lin5=" + body},
      &code));
  // CAN entries come first, each in command-line order.
  EXPECT_EQ(config_->dbcArgs.front(), "dbc-can007=" + engine);
  // Entries are stored without the leading "--", and the refused ones are kept in dbcArgs as well.
  EXPECT_EQ(config_->dbcArgs.back(), "dbc-lin5=" + body);

  // Only channels 7 and 5 are accepted: 0, 256 and the overflowing number are refused, as is can4,
  // whose path ends in ".txt".
  EXPECT_EQ(config_->canTable.size(), 2u);
  ASSERT_EQ(count(config_->canTable, 7), 2u);
  EXPECT_EQ(firstMessageName(config_->canTable, 7, 0), "EngineData");
  EXPECT_EQ(firstMessageName(config_->canTable, 7, 1), "BodyData");
  // "007" and "7" both land on channel 7, and the table entry records its own channel number.
  EXPECT_EQ(config_->canTable.at(7).channel, 7);
  EXPECT_EQ(count(config_->canTable, 5), 1u);
  EXPECT_EQ(config_->linTable.size(), 2u);
  EXPECT_EQ(count(config_->linTable, 2), 1u);
  EXPECT_EQ(count(config_->linTable, 5), 1u);
  // One file on two channels gives two databases.
  EXPECT_NE(config_->canTable.at(5).databases[0].get(), config_->linTable.at(5).databases[0].get());

  // Each refused entry is logged as "Invalid argument: " followed by its text.
  for (const char* refused :
       {"dbc-can0=", "dbc-can256=", "dbc-can99999999999999999999=", "dbc-can4="})
    EXPECT_TRUE(log_.contains(std::string("Invalid argument: ") + refused)) << refused;
  EXPECT_TRUE(log_.contains("Successfully loaded DBC file: " + engine));
}

TEST_F(ConverterConfigTest, DbcPathsAreBytes) {
  // A file name in a legacy 8-bit encoding is a path like any other.
  std::string latin1 = scratch_.write("r\xe9seau.dbc", kEngineDbc);
  int code = 129;
  ASSERT_TRUE(parse({"--dbc-can9=" + latin1}, &code));
  EXPECT_EQ(count(config_->canTable, 9), 1u);
}

// A missing path or a folder fails to open; an empty file or a message key given twice fails to
// load. Either way parsing returns false with code 134 and does not fall back to discovery.
TEST_F(ConverterConfigTest, NamedDbcThatDoesNotLoadIsAnOptionError) {
  std::string engine = scratch_.write("engine.dbc", kEngineDbc);
  std::string empty = scratch_.write("empty.dbc", "");
  std::string twice = scratch_.write(
      "twice.dbc", "VERSION \"\"\nBO_ 256 A: 8 ECU\nBO_ 256 B: 8 ECU\n");  // one key twice
  std::string folder = scratch_.mkdir("folder.dbc");
  std::string missing = scratch_.path() + "missing.dbc";
  const struct {
    std::string path;
    const char* message;
  } cases[] = {
      {missing, "Failed to open DBC file: "},
      {folder, "Failed to open DBC file: "},
      {empty, "Failed to load DBC file: "},
      {twice, "Failed to load DBC file: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // Alone, after a database that loads and between two, on either bus.
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"--dbc-can1=" + c.path},
             {"--dbc-can1=" + engine, "--dbc-lin2=" + c.path},
             {"--dbc-can1=" + engine, "--dbc-can2=" + c.path, "--dbc-lin1=" + engine}}) {
      // Cleared so the log checks see only the parse of this case.
      log_.clear();
      int code = 129;
      EXPECT_FALSE(parse(args, &code));
      EXPECT_EQ(code, 134);
      EXPECT_TRUE(log_.contains(c.message + c.path));
      EXPECT_FALSE(log_.contains("No DBC files found"));
    }
  }
  // Loading stops at the failing entry.
  log_.clear();
  int code = 129;
  // With the failing entry first, the valid file after it is never reached.
  EXPECT_FALSE(parse({"--dbc-can1=" + missing, "--dbc-can2=" + engine}, &code));
  EXPECT_FALSE(log_.contains("Successfully loaded DBC file: " + engine));
}

// A discovered file that fails to load is logged and skipped; with nothing loaded, parsing fails
// on "No DBC files found" and leaves the code at 129, and it succeeds once a loadable file is
// present beside the broken one.
TEST_F(ConverterConfigTest, DiscoveredDbcThatDoesNotLoadIsSkipped) {
  scratch_.write("can1-empty.dbc", "");
  int code = 129;
  EXPECT_FALSE(parse({}, &code));
  EXPECT_EQ(code, 129);
  EXPECT_TRUE(log_.contains("Failed to load DBC file: " + scratch_.path() + "can1-empty.dbc"));
  EXPECT_TRUE(log_.contains("No DBC files found"));

  scratch_.write("can3-engine.dbc", kEngineDbc);
  ASSERT_TRUE(parse({}, &code));
  EXPECT_EQ(code, 129);
  EXPECT_EQ(count(config_->canTable, 3), 1u);
}

// A file is discovered when its name has a '-' and ends in ".dbc" in any letter case, and it is
// not a folder; the part before the '-' becomes the option name.
TEST_F(ConverterConfigTest, DiscoveryInTheWorkingFolder) {
  scratch_.write("can1-engine.dbc", kEngineDbc);
  scratch_.write("lin3-body.Dbc", kBodyDbc);
  scratch_.write("CAN1-upper.dbc", kEngineDbc);
  scratch_.write("can2-upper.DBC", kEngineDbc);
  scratch_.write("vehicle-can1.dbc", kEngineDbc);
  scratch_.write("can4.dbc", kEngineDbc);             // no '-'
  scratch_.write("can5-engine.dbc.bak", kEngineDbc);  // not ending in .dbc
  scratch_.mkdir("can6-folder.dbc");
  int code = 129;
  ASSERT_TRUE(parse({}, &code));
  const std::string& cwd = scratch_.path();
  std::vector<std::string> expected = {
      "dbc-CAN1=" + cwd + "CAN1-upper.dbc",      "dbc-can1=" + cwd + "can1-engine.dbc",
      "dbc-can2=" + cwd + "can2-upper.DBC",      "dbc-lin3=" + cwd + "lin3-body.Dbc",
      "dbc-vehicle=" + cwd + "vehicle-can1.dbc",
  };
  // Entries come out in byte order of the file names, so "CAN1" sorts before "can1".
  EXPECT_EQ(config_->dbcArgs, expected);
  // The pattern is case-sensitive: only can1-engine.dbc loads.
  EXPECT_EQ(config_->canTable.size(), 1u);
  EXPECT_EQ(count(config_->canTable, 1), 1u);
  EXPECT_TRUE(config_->linTable.empty());
  // Discovered entries go through the same checks as given ones: the upper-case prefix, "vehicle",
  // ".DBC" and ".Dbc" are all refused there.
  EXPECT_TRUE(log_.contains("Invalid argument: dbc-lin3=" + cwd + "lin3-body.Dbc"));
}

TEST_F(ConverterConfigTest, NoDiscoveryOnceAnyDbcOptionIsGiven) {
  scratch_.write("can1-engine.dbc", kEngineDbc);
  int code = 129;
  // Any DBC option, even a refused one, turns discovery off, so can1-engine.dbc in the folder is
  // not used.
  EXPECT_FALSE(parse({"--dbc-can0=can1-engine.dbc"}, &code));
  EXPECT_EQ(config_->dbcArgs, std::vector<std::string>{"dbc-can0=can1-engine.dbc"});
  EXPECT_TRUE(log_.contains("No DBC files found"));
  EXPECT_EQ(code, 129);

  scratch_.mkdir("empty");
  // In an empty folder discovery finds nothing, so dbcArgs stays empty and parsing fails without
  // setting the code.
  ASSERT_EQ(chdir((scratch_.path() + "empty").c_str()), 0);
  EXPECT_FALSE(parse({}, &code));
  EXPECT_TRUE(config_->dbcArgs.empty());
  EXPECT_EQ(code, 129);
}

// The dump is named after the DBC's base name and written into the working folder, not beside the
// DBC; a file named just ".dbc" has no base name, so its dump fails while loading goes on.
TEST_F(ConverterConfigTest, DumpWritesJsonIntoTheWorkingFolder) {
  scratch_.mkdir("dbcs");
  std::string engine = scratch_.write("dbcs/engine.dbc", kEngineDbc);
  std::string bare = scratch_.write("dbcs/.dbc", kBodyDbc);
  int code = 129;
  ASSERT_TRUE(parse(
      {"--dbdump", "--dbc-can1=" + engine, "--dbc-can2=" + engine, "--dbc-lin1=" + bare}, &code));
  std::ifstream in(scratch_.path() + "engine.json");
  std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // rfind with position 0 only matches at the start, so this is a prefix check on the JSON.
  EXPECT_EQ(json.rfind("{\"bus\":\"CAN\",\"messages\":[{ \"key\":256,\"name\":\"EngineData\"", 0),
            0u)
      << json;
  EXPECT_TRUE(log_.contains("Dumping DB " + engine + " to engine.json"));
  EXPECT_TRUE(log_.contains("Could not dump " + bare));
  EXPECT_EQ(count(config_->linTable, 1), 1u);  // a failed dump does not stop loading
}

// Count 0 leaves the byte alone; count 1 stores 1 for "dbdump" and 0 for "no-dbdump"; a count of 2
// or any other name returns -1 without writing. The byte starts at 7 so that any write shows.
TEST(ConverterCallbacks, FlagCheckRefusesOtherNamesAndCounts) {
  struct {
    const char* longName;
    int count;
    int result;
    int byte;  // starts at 7
  } cases[] = {
      {"dbdump", 0, 0, 7},  {"dbdump", 1, 0, 1},      {"no-dbdump", 1, 0, 0},
      {"dbdump", 2, -1, 7}, {"no-dbdumpx", 1, -1, 7}, {"concat", 1, -1, 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.longName);
    std::uint8_t byte = 7;
    arg_flag* flag = arg_flagn(nullptr, c.longName, 0, 2, nullptr, dbdumpFlagCheck, nullptr, &byte);
    ASSERT_NE(flag, nullptr);
    flag->count = c.count;
    EXPECT_EQ(dbdumpFlagCheck(flag, &byte), c.result);
    EXPECT_EQ(byte, c.byte);
    std::free(flag);
  }
}

TEST(ConverterCallbacks, OptionValueErrorText) {
  arg_str_ext* option =
      arg_strn(nullptr, "dbc-can*", nullptr, 0, 99, nullptr, nullptr, nullptr, nullptr);
  ASSERT_NE(option, nullptr);
  // The value quoted in the message is taken from sval[0].
  option->sval[0] = "dbc-can1=x";
  char* buf = nullptr;
  size_t size = 0;
  // open_memstream gathers the output in memory; buf and size are read only after fclose, which
  // makes them final.
  FILE* out = open_memstream(&buf, &size);
  optionValueError(option, nullptr, out, 1, "", "busconv");
  std::fclose(out);
  EXPECT_EQ(std::string(buf, size), "invalid value \"dbc-can1=x\" to option --dbc-can*=<string>\n");
  std::free(buf);
  std::free(option);
}

}  // namespace
