/*
 * Checks appOptionsParse in a scratch working folder that holds two input folders and an output
 * folder. The cases cover how the inputs give the common root and the relative input paths, how
 * flags map to settings and the log level, the output directory, and the passwords file. Each case
 * resets options_ with appOptionsCleanup, so one fixture serves many parses. On success the exit
 * code passed in is expected to stay as it was; on a refusal it is expected to be set.
 */
#include "app/app_options.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/file_system.h"
#include "platform/log.h"
#include "tests/app/config_test_support.h"

namespace {

using cfgtest::Args;
using cfgtest::LogLines;
using cfgtest::ScratchCwd;

class AppOptionsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    scratch_.mkdir("a");
    scratch_.mkdir("b");
    scratch_.mkdir("out");
    scratch_.write("a/x.mf4", "");
    scratch_.write("a/y.mf4", "");
    scratch_.write("b/z.mf4", "");
  }
  // Parses with a plain AppOptions; the exit code starts at `code`.
  bool parse(const std::vector<std::string>& args, int* code) {
    Args a(args);
    return appOptionsParse(&options_, a.argc(), a.argv(), code);
  }
  std::string at(const std::string& rel) const { return scratch_.path() + rel; }

  ScratchCwd scratch_;
  LogLines log_;
  AppOptions options_;
};

TEST_F(AppOptionsTest, CommonRootOfTheInputs) {
  struct {
    std::vector<std::string> inputs;
    std::string root;  // empty: refused with 132
    std::vector<std::string> relative;
    std::string message;
  } cases[] = {
      {{at("a/x.mf4"), at("a/y.mf4")}, at("a/"), {"x.mf4", "y.mf4"}, ""},
      {{at("a")}, scratch_.path(), {"a/"}, ""},  // an existing folder gets its '/'
      {{at("a/")}, scratch_.path(), {"a/"}, ""},
      {{"a/x.mf4"}, at("a/"), {"x.mf4"}, ""},  // relative to the working folder
      {{at("a/x.mf4"), at("b/z.mf4")}, "", {}, "No common root detected for all inputs"},
      {{at("a/x.mf4"), at("a/")}, "", {}, "No common root detected for all inputs"},
      {{"/x.mf4"}, "", {}, "Could not find root for /x.mf4"},
      {{"/"}, "", {}, "Could not find root for /"},
  };
  // --verbosity=1 sets the log level to 6, as SettingsAndLogLevel shows, so the refusal messages
  // reach log_.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.inputs.front());
    appOptionsCleanup(&options_);
    std::vector<std::string> args = {"--verbosity=1"};
    args.insert(args.end(), c.inputs.begin(), c.inputs.end());
    // 7 is only a marker. A successful parse must leave it untouched, and a refusal must replace
    // it with 132.
    int code = 7;
    bool ok = parse(args, &code);
    if (c.root.empty()) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(code, 132);
      EXPECT_TRUE(log_.contains(c.message)) << c.message;
      continue;
    }
    ASSERT_TRUE(ok);
    EXPECT_EQ(code, 7);
    EXPECT_EQ(options_.commonRoot, c.root);
    EXPECT_EQ(options_.inputPaths, c.relative);
    ASSERT_NE(options_.inputRoot, nullptr);
    EXPECT_EQ(options_.inputRoot->root, c.root);
    // Without -O the output root is the same object as the input root.
    EXPECT_EQ(options_.outputRoot, options_.inputRoot);
  }
}

TEST_F(AppOptionsTest, SettingsAndLogLevel) {
  // Without --verbosity the level is 5. Verbosity 0 gives 255, and 1, 3, 4 and 5 give 6, 4, 3 and
  // 3. A buffer size of -1 is what the settings hold when -b is absent.
  struct {
    std::vector<std::string> args;
    bool deleteConverted, noAppendRoot, nonInteractive;
    long long bufferSize;
    int level;
  } cases[] = {
      {{}, 0, 0, 0, -1, 5},
      {{"-d", "-X", "--non-interactive", "-b", "0", "--verbosity=0"}, 1, 1, 1, 0, 255},
      {{"--buffer=4096", "--verbosity=5"}, 0, 0, 0, 4096, 3},
      {{"--verbosity=1"}, 0, 0, 0, -1, 6},
      {{"--verbosity=3"}, 0, 0, 0, -1, 4},
      {{"--verbosity=4", "-i"}, 0, 0, 0, -1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args.empty() ? "none" : c.args.front());
    appOptionsCleanup(&options_);
    // Init after cleanup gives every case the defaults, so flags from the previous case do not
    // carry over.
    appOptionsInit(&options_);
    std::vector<std::string> args = c.args;
    args.push_back(at("a/x.mf4"));
    int code = 129;
    ASSERT_TRUE(parse(args, &code));
    EXPECT_EQ(options_.settings.deleteConverted, c.deleteConverted);
    EXPECT_EQ(options_.settings.noAppendRoot, c.noAppendRoot);
    EXPECT_EQ(options_.settings.nonInteractive, c.nonInteractive);
    EXPECT_EQ(options_.settings.bufferSize, c.bufferSize);
    EXPECT_EQ(logOutputLevel, c.level);
  }
}

TEST_F(AppOptionsTest, OutputDirectory) {
  int code = 129;
  ASSERT_TRUE(parse({"-O", at("out"), at("a/x.mf4")}, &code));
  ASSERT_NE(options_.outputRoot, nullptr);
  // -O makes a separate output root, and its root gets a trailing '/'.
  EXPECT_NE(options_.outputRoot, options_.inputRoot);
  EXPECT_EQ(options_.outputRoot->root, at("out/"));
  // Cleanup releases both roots and leaves both pointers null.
  appOptionsCleanup(&options_);
  EXPECT_EQ(options_.inputRoot, nullptr);
  EXPECT_EQ(options_.outputRoot, nullptr);

  // A missing output folder is refused, but unlike the root failures the code keeps its 129.
  EXPECT_FALSE(parse({"--output-directory=" + at("missing"), at("a/x.mf4")}, &code));
  EXPECT_EQ(code, 129);
  EXPECT_TRUE(log_.contains("Invalid output path: " + at("missing")));
}

TEST_F(AppOptionsTest, PasswordsFile) {
  // The default file in the working folder is read when there is no option.
  scratch_.write("passwords.json", R"({"default":"d1"})");
  int code = 129;
  ASSERT_TRUE(parse({at("a/x.mf4")}, &code));
  // One entry, from the default file.
  EXPECT_EQ(options_.settings.passwords.size(), 1u);

  appOptionsCleanup(&options_);
  EXPECT_TRUE(options_.settings.passwords.empty());
  // The -p name is relative and is resolved against the working folder, which is the scratch
  // folder; passwordFiles holds the full path that write returned.
  std::string named = scratch_.write("keys.txt", R"({"0A1B2C3D":"p","default":"q"})");
  ASSERT_TRUE(parse({"-p", "keys.txt", at("a/x.mf4")}, &code));
  EXPECT_EQ(options_.passwordFiles, std::vector<std::string>{named});
  EXPECT_EQ(options_.settings.passwords.size(), 2u);

  // A named file that cannot be opened sets bit 0 of the caller's code.
  for (int start : {128, 129, 2}) {
    appOptionsCleanup(&options_);
    code = start;
    EXPECT_FALSE(parse({"--verbosity=2", "-p", at("none.json"), at("a/x.mf4")}, &code));
    // 128 becomes 129, 129 stays 129, and 2 becomes 3: only bit 0 is or-ed in.
    EXPECT_EQ(code, start | 1);
  }
  EXPECT_TRUE(log_.contains("Failed to open password file at " + at("none.json")));
}

}  // namespace
