/*
 * Tests the password store. passwordsParse pulls name/password pairs out of loosely JSON-shaped
 * text. passwordLookup picks an id's own entry before "default". passwordsLoad reads a file and
 * logs what it did. Before each load test, the fixture sends every log line into logText through
 * collect, and afterwards it restores the old output, so each test can check what was logged and
 * that no password text appears. When the path was named by option (third argument true), an
 * unreadable, non-regular or oversized file is an error; otherwise it counts as an empty list.
 */
#include "app/passwords.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>

#include "platform/log.h"
#include "tests/support/scratch_dir.h"

namespace {

// Copies the store into an ordered map so the comparison does not depend on the store's iteration
// order.
std::map<std::string, std::string> sorted(const PasswordStore& store) {
  return std::map<std::string, std::string>(store.begin(), store.end());
}

// The expected maps pin down the scan: the first of duplicate names is kept, a value stops at the
// next quote even after a backslash, a value crossing a newline is dropped, names are kept as
// written, and NUL or non-UTF-8 bytes inside a value survive.
TEST(PasswordsParse, EntriesOfTrickyFiles) {
  struct {
    const char* name;
    std::string text;
    std::map<std::string, std::string> expected;
  } cases[] = {
      {"usual",
       "{\n  \"default\": \"pw0\",\n  \"0A1B2C3D\": \"secret\"\n}\n",
       {{"default", "pw0"}, {"0A1B2C3D", "secret"}}},
      {"shortest password",
       R"({"00000001":"a", "00000002":"b"})",
       {{"00000001", "a"}, {"00000002", "b"}}},
      {"first of a name wins",
       R"({"0A1B2C3D":"first","0A1B2C3D":"second"})",
       {{"0A1B2C3D", "first"}}},
      {"escaped quote ends at the backslash",
       R"({"00000001":"ab\"cd","00000002":"ok"})",
       {{"00000001", "ab\\"}, {"00000002", "ok"}}},
      {"password across a line end",
       "{\"00000001\":\"ab\ncd\", \"00000002\":\"ok\"}",
       {{"00000002", "ok"}}},
      {"empty password", R"({"default":""})", {{"default", ""}}},
      {"lower-case and odd-length names load",
       R"({"0a1b2c3d":"x","":"e","ABC":"y"})",
       {{"0a1b2c3d", "x"}, {"", "e"}, {"ABC", "y"}}},
      {"capitalised Default is no entry", R"({"Default":"p"})", {}},
      {"other keys and comments", "// c\n{\"name\": \"x\", \"serial\": 5}", {}},
      {"empty file", "", {}},
      {"text with NUL bytes",
       std::string("\0\"00000001\":\"a\0b\"", 17),
       {{"00000001", std::string("a\0b", 3)}}},
      {"password bytes that are not UTF-8",
       "{\"00000001\":\"pw\xf6rd\xff\"}",
       {{"00000001", "pw\xf6rd\xff"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PasswordStore store;
    // Every case, including empty or entry-less text, must parse successfully; only the resulting
    // entries differ.
    ASSERT_TRUE(passwordsParse(&store, c.text));
    EXPECT_EQ(sorted(store), c.expected);
  }
}

TEST(PasswordLookup, OwnEntryThenDefault) {
  PasswordStore store{{"default", "d"}, {"0A1B2C3D", "own"}, {"0000abcd", "lower"}};
  // Id 0x0A1B2C3D finds the entry named "0A1B2C3D", while an id without its own entry gets the
  // "default" password.
  EXPECT_EQ(*passwordLookup(store, 0x0A1B2C3D), "own");
  EXPECT_EQ(*passwordLookup(store, 0x00000001), "d");
  EXPECT_EQ(*passwordLookup(store, 0x0000ABCD), "d");  // names compare exactly
  store.erase("default");
  // Without a "default" entry, an unmatched id yields nullptr rather than an empty string.
  EXPECT_EQ(passwordLookup(store, 0x00000001), nullptr);
  EXPECT_EQ(passwordLookup(PasswordStore{}, 0x0A1B2C3D), nullptr);
}

// Collects every log line.
std::string logText;
// Log output callback: appends the first pos bytes of buf plus a newline to logText and returns 0.
long collect(LogMessage* line, void*) {
  logText.append(line->buf, line->pos);
  logText.push_back('\n');
  return 0;
}

class PasswordsLoad : public ::testing::Test {
 protected:
  // All log categories go to collect at verbose level, so even verbose lines are checked for
  // leaked secrets.
  void SetUp() override {
    logText.clear();
    logSetOutput(kLogMaskAll, nullptr, collect);
    logSetOutputLevel(kLogVerbose);
  }
  // Restores stderr output and switches logging off so later tests do not write into logText.
  void TearDown() override {
    logSetOutput(kLogMaskAll, nullptr, logOutputStderr);
    logSetOutputLevel(kLogOff);
  }
  std::string write(const std::string& name, const std::string& text) {
    return scratch_.write(name, text);
  }
  testsupport::ScratchDir scratch_{"bc-passwords-"};
  // Must stay declared after scratch_, since members initialise in declaration order and this
  // reads scratch_.path().
  const std::string dir_ = scratch_.path();
};

TEST_F(PasswordsLoad, LogsCountAndNamesButNeverPasswords) {
  std::string path = write("passwords.json",
                           R"({"default":"Sup3rS3cret","0A1B2C3D":"Hunter2","0A1B2C3D":"Other9"})");
  PasswordStore store;
  // The second "0A1B2C3D" is rejected with a logged insert failure, which leaves 2 entries, yet
  // the load still returns Loaded.
  ASSERT_EQ(passwordsLoad(&store, path, true), PasswordsLoadResult::Loaded);
  EXPECT_EQ(store.size(), 2u);
  EXPECT_NE(logText.find("Failed to insert key for \"0A1B2C3D\" in password storage"),
            std::string::npos)
      << logText;
  EXPECT_NE(logText.find("2 password(s) loaded"), std::string::npos) << logText;
  // None of the three passwords may appear in the log, not even the rejected one.
  for (const char* secret : {"Sup3rS3cret", "Hunter2", "Other9"})
    EXPECT_EQ(logText.find(secret), std::string::npos);
  passwordStoreClear(&store);
  EXPECT_TRUE(store.empty());
}

TEST_F(PasswordsLoad, MissingFileStopsOnlyWhenNamedByOption) {
  std::string missing = dir_ + "/none.json";
  PasswordStore store;
  // With false, a missing file gives Loaded, logs no open error and reports a count of 0.
  EXPECT_EQ(passwordsLoad(&store, missing, false), PasswordsLoadResult::Loaded);
  EXPECT_EQ(logText.find("Failed to open"), std::string::npos);
  EXPECT_NE(logText.find("0 password(s) loaded"), std::string::npos);

  logText.clear();
  EXPECT_EQ(passwordsLoad(&store, missing, true), PasswordsLoadResult::OpenFailed);
  EXPECT_NE(logText.find("Failed to open password file at " + missing), std::string::npos)
      << logText;
}

TEST_F(PasswordsLoad, OnlyARegularFileOfAtMost64MiBIsRead) {
  ASSERT_EQ(mkfifo((dir_ + "/fifo").c_str(), 0600), 0);  // opening it would wait for a writer
  const std::string huge = write("huge.json", "");
  // One byte over the limit: (64 << 20) + 1 = 67108865, matching the "larger than 67108864 bytes"
  // message.
  ASSERT_EQ(truncate(huge.c_str(), (64 << 20) + 1), 0);
  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {dir_ + "/", "Password file at " + dir_ + "/ is not a regular file"},
      {dir_ + "/fifo", "Password file at " + dir_ + "/fifo is not a regular file"},
      {"/dev/zero", "Password file at /dev/zero is not a regular file"},
      {huge, "Password file at " + huge + " is larger than 67108864 bytes"},
  };
  for (const auto& c : cases) {
    // Named by option: an error like a file that cannot be opened.
    PasswordStore store;
    logText.clear();
    EXPECT_EQ(passwordsLoad(&store, c.path, true), PasswordsLoadResult::OpenFailed) << c.path;
    EXPECT_NE(logText.find(c.message), std::string::npos) << logText;
    // The default file: no password, and the run goes on.
    EXPECT_EQ(passwordsLoad(&store, c.path, false), PasswordsLoadResult::Loaded) << c.path;
    // Neither call, failing or not, may leave any entry behind.
    EXPECT_TRUE(store.empty());
  }

  // From no bytes up to exactly 64 MiB a file is read whole: an empty file is an empty list, and
  // the entry at the very end of a 64 MiB file counts.
  const std::string empty = write("empty.json", "");
  PasswordStore none;
  EXPECT_EQ(passwordsLoad(&none, empty, true), PasswordsLoadResult::Loaded);
  EXPECT_TRUE(none.empty());
  const std::string entry = R"("default":"pw")";
  const std::string limit = write("limit.json", "");
  // Zero-pads to 64 MiB minus the entry's 14 bytes, then appends the entry, so the file is exactly
  // 67108864 bytes and ends with the entry.
  ASSERT_EQ(truncate(limit.c_str(), (64 << 20) - static_cast<off_t>(entry.size())), 0);
  {
    std::FILE* f = std::fopen(limit.c_str(), "ab");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(std::fwrite(entry.data(), 1, entry.size(), f), entry.size());
    std::fclose(f);
  }
  PasswordStore store;
  EXPECT_EQ(passwordsLoad(&store, limit, true), PasswordsLoadResult::Loaded);
  ASSERT_NE(passwordFind(store, "default"), nullptr);
  EXPECT_EQ(*passwordFind(store, "default"), "pw");
}

}  // namespace
