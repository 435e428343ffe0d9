/*
 * Checks the path helpers in two groups. The pure string pickers run over tables of inputs.
 * Normalization and the working-folder query run in a fixture that moves into a fresh temporary
 * folder and routes log output into a vector, so a test can assert whether a message was written;
 * teardown restores logging and the old folder.
 */
#include "platform/path.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/log.h"
#include "tests/platform/platform_test_util.h"

namespace {

using platform_test::TempDir;

// Extension is the text after the basename's last '.', or the whole basename when there is none;
// stem is the text before that dot, except that a trailing dot keeps the whole basename ("a."
// gives stem "a." and an empty extension); dirname keeps its trailing '/'.
TEST(PathPicking, ComponentsOfATable) {
  const struct {
    const char* path;
    const char* basename;
    const char* extension;
    const char* stem;
    const char* dirname;
  } cases[] = {
      {"dir/a.mf4", "a.mf4", "mf4", "a", "dir/"},
      {"dir/archive.tar.gz", "archive.tar.gz", "gz", "archive.tar", "dir/"},
      {"dir/a.MF4", "a.MF4", "MF4", "a", "dir/"},
      {"dir/mf4", "mf4", "mf4", "", "dir/"},
      {"dir/x.mf4.bak", "x.mf4.bak", "bak", "x.mf4", "dir/"},
      {"a.", "a.", "", "a.", ""},
      {".mf4", ".mf4", "mf4", "", ""},
      {".hidden", ".hidden", "hidden", "", ""},
      {"a.b/c", "c", "c", "", "a.b/"},
      {"a.b/", "", "", "", "a.b/"},
      {"dir/", "", "", "", "dir/"},
      {"a/b/c", "c", "c", "", "a/b/"},
      {"/x", "x", "x", "", "/"},
      {"a.mf4", "a.mf4", "mf4", "a", ""},
      {"", "", "", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathBasename(c.path), c.basename) << c.path;
    EXPECT_EQ(pathExtension(c.path), c.extension) << c.path;
    EXPECT_EQ(pathStem(c.path), c.stem) << c.path;
    EXPECT_EQ(pathDirname(c.path), c.dirname) << c.path;
  }
  // Views point into the caller's text.
  const char* p = "dir/a.mf4";
  // p + 6 is the byte after "dir/a.", so the result is a view into p and lives only as long as p's
  // text.
  EXPECT_EQ(pathExtension(p).data(), p + 6);
  // An empty view over "a/b" yields an empty dirname, so the helpers read only the view's length,
  // not up to a terminator.
  EXPECT_EQ(pathDirname(std::string_view("a/b", 0)), "");
}

TEST(PathPicking, IsAbsolute) {
  EXPECT_TRUE(pathIsAbsolute("/x"));
  EXPECT_TRUE(pathIsAbsolute("/"));
  EXPECT_FALSE(pathIsAbsolute(""));
  EXPECT_FALSE(pathIsAbsolute("x/"));
  // Only a leading '/' counts; backslashes, drive letters and an empty view of "/x" do not.
  EXPECT_FALSE(pathIsAbsolute("\\x"));
  EXPECT_FALSE(pathIsAbsolute("C:/x"));
  EXPECT_FALSE(pathIsAbsolute(std::string_view("/x", 0)));
}

struct CapturedLines {
  std::vector<std::string> lines;
};

// Log sink: stores the first pos bytes of the message buffer as one line; arg must point to a
// CapturedLines.
long captureMessage(LogMessage* line, void* arg) {
  static_cast<CapturedLines*>(arg)->lines.emplace_back(line->buf, line->pos);
  return 0;
}

// Runs inside a temporary working folder (a real folder path, links resolved) holding the file
// in/a.mf4, the file a.mf4, the folders logs/ and a/b/, and restores the working folder after.
class PathNormalizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char* old = getcwd(nullptr, 0);
    ASSERT_NE(old, nullptr);
    saved = old;
    free(old);
    // Links are resolved so cwd matches what the working-folder query reports; the added '/' lets
    // tests append relative names.
    char* real = realpath(tmp.path.c_str(), nullptr);
    ASSERT_NE(real, nullptr);
    cwd = std::string(real) + "/";
    free(real);
    ASSERT_EQ(chdir(cwd.c_str()), 0);
    mkdir("in", 0700);
    mkdir("logs", 0700);
    mkdir("a", 0700);
    mkdir("a/b", 0700);
    tmp.file("in/a.mf4", "x");
    tmp.file("a.mf4", "x");
    logSetOutput(8, &captured, captureMessage);
    logSetOutputLevel(kLogVerbose);
  }
  void TearDown() override {
    // Logging is restored before the chdir assertion, because a failing ASSERT leaves TearDown
    // early.
    logSetOutput(kLogMaskAll, nullptr, logOutputStderr);
    logSetOutputLevel(kLogOff);
    ASSERT_EQ(chdir(saved.c_str()), 0);
  }
  std::string normalized(const std::string& in) {
    std::string s = in;
    pathNormalize(&s);
    return s;
  }
  TempDir tmp;
  std::string saved;
  std::string cwd;
  CapturedLines captured;
};

// Existing folders gain a trailing '/', backslashes become '/', and a missing path gets no slash
// and logs nothing.
TEST_F(PathNormalizeTest, RelativePathsGetTheWorkingFolderAndFolderSlashes) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"in\\a.mf4", cwd + "in/a.mf4"},
      {"logs", cwd + "logs/"},
      {"logs/", cwd + "logs/"},
      {"", cwd},
      {".", cwd + "./"},
      {"..", ""},
      {"../x", cwd + "../x"},
      {"a///b", cwd + "a//b/"},
      {"a////b", cwd + "a//b/"},
      {"a//b", cwd + "a/b/"},
      {"a\\\\b", cwd + "a/b/"},
      {"missing/f", cwd + "missing/f"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalized(c.in), c.out) << "'" << c.in << "'";
  EXPECT_TRUE(captured.lines.empty());
}

TEST_F(PathNormalizeTest, AbsolutePathsAndStatFailures) {
  EXPECT_EQ(normalized(cwd + "logs"), cwd + "logs/");
  EXPECT_EQ(normalized("/nonexistent-busconv//x"), "/nonexistent-busconv/x");
  EXPECT_EQ(normalized("//"), "/");
  EXPECT_TRUE(captured.lines.empty());

  // A path through a regular file cannot be queried: logged at kLogError, left as it stands.
  EXPECT_EQ(normalized("a.mf4/"), cwd + "a.mf4/");
  ASSERT_EQ(captured.lines.size(), 1u);
  EXPECT_EQ(captured.lines[0], "Could not stat path " + cwd + "a.mf4/");

  logSetOutputLevel(kLogFatal);  // the message is an error: suppressed above that level
  EXPECT_EQ(normalized("a.mf4/"), cwd + "a.mf4/");
  EXPECT_EQ(captured.lines.size(), 1u);
}

// The old text is replaced, the root is not given a second '/', and a null output is refused.
TEST_F(PathNormalizeTest, WorkingFolder) {
  std::string out = "junk";
  ASSERT_TRUE(pathGetCwd(&out));
  EXPECT_EQ(out, cwd);
  ASSERT_EQ(chdir("/"), 0);
  ASSERT_TRUE(pathGetCwd(&out));
  EXPECT_EQ(out, "/");
  EXPECT_FALSE(pathGetCwd(nullptr));
}

TEST_F(PathNormalizeTest, WorkingFolderTooLongOrRemoved) {
  // Build a working folder deeper than 2047 characters.
  std::string component(200, 'd');
  std::string out = "junk";
  while (cwd.size() + component.size() * 11 < 2100) component += "d";
  for (int i = 0; i < 11; ++i) {
    ASSERT_EQ(mkdir(component.c_str(), 0700), 0);
    ASSERT_EQ(chdir(component.c_str()), 0);
  }
  // The query fails at this depth and clears the output instead of keeping "junk".
  EXPECT_FALSE(pathGetCwd(&out));
  EXPECT_TRUE(out.empty());
  // A relative path then stays relative.
  EXPECT_EQ(normalized("x//y"), "x/y");

  // A string with a larger capacity lends it to the query.
  std::string roomy;
  roomy.reserve(8192);
  EXPECT_TRUE(pathGetCwd(&roomy));
  EXPECT_GT(roomy.size(), 2048u);
  EXPECT_EQ(roomy.back(), '/');
}

}  // namespace
