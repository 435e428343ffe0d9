/*
 * Tests the log module through a capturing output callback that the fixture installs, so each test
 * can inspect whole lines, message parts and tag parts. Tests write lines with logWrite,
 * logWriteAt, logWriteMem or BC_LOG, and the fixture mask chooses which parts of a line are built.
 * TearDown puts back the stderr output, level kLogOff, no tag prefix and a dump width of 32,
 * because all of these are process-wide state that later tests would otherwise inherit. Separate
 * tests check logEscape on its own, the shared time cache, and the default stderr output by
 * redirecting descriptor 2 into a pipe.
 */
#include "platform/log.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Collects every line handed to the output callback.
struct Captured {
  std::vector<std::string> lines;
  std::vector<std::string> messages;  // from msgBegin
  std::vector<std::string> tags;      // [tagBegin, tagEnd)
};

// Records the whole line as buf..pos, the message as msgBegin..pos and the tag as
// tagBegin..tagEnd, pushing an empty string when a start pointer is null so the three vectors stay
// index-aligned. The returned byte count is what logWriteMem hands back for its last line.
long captureLine(LogMessage* line, void* arg) {
  auto* c = static_cast<Captured*>(arg);
  c->lines.emplace_back(line->buf, line->pos);
  c->messages.emplace_back(line->msgBegin ? std::string(line->msgBegin, line->pos) : std::string());
  c->tags.emplace_back(line->tagBegin ? std::string(line->tagBegin, line->tagEnd) : std::string());
  return static_cast<long>(line->pos - line->buf);
}

// Installs a capturing output with the given mask and restores the defaults afterwards.
class LogTest : public ::testing::Test {
 protected:
  // Full mask, so every line carries the 33-byte time, id and level prefix that hasPrefix checks.
  void SetUp() override { install(kLogMaskAll); }
  // Resetting the output also drops the pointer to this fixture's Captured, which is destroyed
  // after the test; without it a later log call would write through a dangling pointer.
  void TearDown() override {
    logSetOutput(kLogMaskAll, nullptr, logOutputStderr);
    logSetOutputLevel(kLogOff);
    logSetTagPrefix(nullptr);
    logSetMemWidth(32);
  }
  // Replaces the output each call, so tests call it again after SetUp to narrow the mask.
  void install(uint32_t mask) { logSetOutput(mask, &captured, captureLine); }
  Captured captured;
};

// "MM-DD hh:mm:ss.mmm PPPPP TTTTT L " with the given letter.
bool hasPrefix(const std::string& line, char letter) {
  // 'd' must be a digit, 'n' a space, minus or digit, 'L' the expected letter, and any other
  // character must match literally; the pattern is 33 characters long, the letter sits at index 31
  // and the two id fields start at 19 and 25.
  static const char kPattern[] = "dd-dd dd:dd:dd.ddd nnnnn nnnnn L ";
  if (line.size() < 33) return false;
  for (size_t i = 0; i < 33; ++i) {
    char c = line[i];
    switch (kPattern[i]) {
      case 'd':
        if (c < '0' || c > '9') return false;
        break;
      case 'n':
        if (!(c == ' ' || c == '-' || (c >= '0' && c <= '9'))) return false;
        break;
      case 'L':
        if (c != letter) return false;
        break;
      default:
        if (c != kPattern[i]) return false;
    }
  }
  // Numbers in the id fields are right-aligned.
  for (size_t field : {19u, 25u}) {
    // Index field+4 is the last column of a 5-wide field, which a right-aligned number always
    // fills: pid 42 gives "   42", so column 23 holds '2'.
    if (line[field + 4] == ' ') return false;
  }
  return true;
}

TEST_F(LogTest, CallSiteTestsOutputLevelBeforeEvaluatingArguments) {
  int evaluated = 0;
  auto arg = [&] { return ++evaluated; };
  BC_LOG(kLogFatal, "x=%d", arg());  // start level kLogOff lets nothing through
  EXPECT_TRUE(captured.lines.empty());
  EXPECT_EQ(evaluated, 0);

  // Threshold kLogError: the Warning call is dropped and its argument is never evaluated, while
  // Error and Fatal pass, so two lines and two evaluations.
  logSetOutputLevel(kLogError);
  BC_LOG(kLogWarning, "x=%d", arg());
  BC_LOG(kLogError, "x=%d", arg());
  BC_LOG(kLogFatal, "x=%d", arg());
  ASSERT_EQ(captured.lines.size(), 2u);
  EXPECT_EQ(evaluated, 2);
  EXPECT_TRUE(hasPrefix(captured.lines[0], 'E'));
  EXPECT_TRUE(hasPrefix(captured.lines[1], 'F'));
}

TEST_F(LogTest, PlainLineIsPrefixThenText) {
  // No output level is set here, yet a line appears: logWrite itself does not filter, only the
  // BC_LOG call site does.
  logWrite(kLogError, nullptr, "x=%d", 7);
  ASSERT_EQ(captured.lines.size(), 1u);
  const std::string& line = captured.lines[0];
  EXPECT_TRUE(hasPrefix(line, 'E')) << line;
  EXPECT_EQ(line.substr(33), "x=7");
  // Process id right-aligned in 5 columns at 19..23.
  std::string pid = std::to_string(getpid());
  // A pid longer than five digits cannot be right-aligned in the field, so the check is skipped.
  if (pid.size() <= 5) {
    EXPECT_EQ(line.substr(19, 5), std::string(5 - pid.size(), ' ') + pid);
  }
}

// Levels 1 to 6 map to V, D, I, W, E, F; anything outside, such as 0, 7 or -1, prints '?'.
TEST_F(LogTest, LevelLetters) {
  const struct {
    int level;
    char letter;
  } cases[] = {{1, 'V'}, {2, 'D'}, {3, 'I'}, {4, 'W'}, {5, 'E'},
               {6, 'F'}, {0, '?'}, {7, '?'}, {-1, '?'}};
  for (const auto& c : cases) {
    captured.lines.clear();
    logWrite(c.level, nullptr, "m");
    ASSERT_EQ(captured.lines.size(), 1u);
    // Column 31 is the level letter in the prefix.
    EXPECT_EQ(captured.lines[0][31], c.letter) << "level " << c.level;
  }
}

// The cut applies to the whole line: a 33-byte prefix leaves 477 of the 600 'z' characters, and
// nothing is appended to mark the cut.
TEST_F(LogTest, LongMessageIsCutAt510Characters) {
  std::string text(600, 'z');
  logWrite(kLogError, nullptr, "%s", text.c_str());
  ASSERT_EQ(captured.lines.size(), 1u);
  EXPECT_EQ(captured.lines[0].size(), 510u);
  EXPECT_EQ(captured.lines[0].substr(33), std::string(510 - 33, 'z'));
}

TEST_F(LogTest, TagPart) {
  // Only tag and message: the tag part is prefix, '.', tag, or whichever of the two is non-empty,
  // followed by one space; with neither there is no tag and no space, and the captured tag never
  // includes the space.
  install(kLogMaskTag | kLogMaskMessage);
  const struct {
    const char* prefix;
    const char* tag;
    const char* line;
    const char* tagText;
  } cases[] = {
      {"A", "B", "A.B msg", "A.B"}, {"A", nullptr, "A msg", "A"}, {"A", "", "A msg", "A"},
      {nullptr, "B", "B msg", "B"}, {nullptr, "", "msg", ""},     {nullptr, nullptr, "msg", ""},
  };
  for (const auto& c : cases) {
    captured = Captured();
    logSetTagPrefix(c.prefix);
    logWrite(kLogInfo, c.tag, "msg");
    ASSERT_EQ(captured.lines.size(), 1u);
    EXPECT_EQ(captured.lines[0], c.line);
    EXPECT_EQ(captured.tags[0], c.tagText);
  }
}

TEST_F(LogTest, SourceLocationPart) {
  install(kLogMaskLocation | kLogMaskMessage);
  logWriteAt(nullptr, "top\\dir/reader", 42, kLogInfo, nullptr, "m");
  logWriteAt("fn", "src/a.cpp", 7, kLogInfo, nullptr, "m");
  logWriteAt("fn", "plain", 0, kLogInfo, nullptr, "m");
  ASSERT_EQ(captured.lines.size(), 3u);
  EXPECT_EQ(captured.lines[0], "@reader:42 m");
  EXPECT_EQ(captured.lines[1], "fn@a.cpp:7 m");
  EXPECT_EQ(captured.lines[2], "fn@plain:0 m");

  install(kLogMaskMessage);  // location bit off: nothing added
  captured = Captured();
  logWriteAt("fn", "a.cpp", 7, kLogInfo, nullptr, "m");
  EXPECT_EQ(captured.lines.at(0), "m");
}

TEST_F(LogTest, FullLineOrderAndMessageBegin) {
  // All parts in order: prefix, tag, location, message, one space apart; msgBegin points past them
  // so messages[0] holds only the formatted text.
  logSetTagPrefix("P");
  logWriteAt("f", "d/x.c", 3, kLogWarning, "T", "v=%s", "ok");
  ASSERT_EQ(captured.lines.size(), 1u);
  EXPECT_TRUE(hasPrefix(captured.lines[0], 'W'));
  EXPECT_EQ(captured.lines[0].substr(33), "P.T f@x.c:3 v=ok");
  EXPECT_EQ(captured.messages[0], "v=ok");
}

TEST_F(LogTest, MemoryDumpLines) {
  install(kLogMaskMessage);
  unsigned char data[40];
  // Bytes 0..31 are 'A'..'Z' then 'A'..'F', bytes 32..39 are 0..7; data[1] becomes 0x7F to show a
  // non-printable byte as '?' in the text column.
  for (int i = 0; i < 40; ++i) data[i] = static_cast<unsigned char>(i < 32 ? 'A' + i % 26 : i - 32);
  data[1] = 0x7F;
  // With the default width of 32, the message line comes first, then one dump line per 32 bytes:
  // 40 bytes give two dump lines.
  logWriteMem(kLogInfo, nullptr, data, sizeof data, "dump");
  ASSERT_EQ(captured.lines.size(), 3u);
  EXPECT_EQ(captured.lines[0], "dump");

  std::string first = captured.lines[1];
  // Two hex digits per byte (64), two spaces, then one character per byte (32).
  ASSERT_EQ(first.size(), 64u + 2 + 32);
  EXPECT_EQ(first.substr(0, 8), "417f4344");
  EXPECT_EQ(first.substr(64, 2), "  ");
  EXPECT_EQ(first.substr(66, 4), "A?CD");

  std::string second = captured.lines[2];
  // A short last line pads the hex column to full width: 24 missing bytes are 48 spaces plus the 2
  // separator spaces, 50 in all, and bytes 0..7 all show as '?'.
  EXPECT_EQ(second, "0001020304050607" + std::string(50, ' ') + "????????");
}

TEST_F(LogTest, MemoryDumpKeepsPrefixPartsAndReturnsLastCallback) {
  install(kLogMaskTag | kLogMaskMessage);
  logSetTagPrefix("T");
  // Width 4: six bytes give one full line and one of two bytes; each dump line repeats the enabled
  // prefix parts ("T " here) and pads the hex column ("6566" then 4 pad plus 2 separator spaces).
  logSetMemWidth(4);
  const char data[] = "abcdef";
  long r = logWriteMem(kLogInfo, nullptr, data, 6, "m");
  ASSERT_EQ(captured.lines.size(), 3u);
  EXPECT_EQ(captured.lines[1], "T 61626364  abcd");
  EXPECT_EQ(captured.lines[2], "T 6566      ef");
  EXPECT_EQ(r, static_cast<long>(captured.lines[2].size()));
}

TEST_F(LogTest, MemoryDumpThatDoesNotFitIsSkipped) {
  // In every case the "m" message line is still written; only the dump lines are dropped when a
  // line would not fit or the width is 0.
  install(kLogMaskMessage);
  const char data[] = "abc";
  logSetMemWidth(170);  // 3 * 170 + 2 = 512 > 510
  logWriteMem(kLogInfo, nullptr, data, 3, "m");
  EXPECT_EQ(captured.lines.size(), 1u);
  captured = Captured();
  logSetMemWidth(169);  // 509 fits
  logWriteMem(kLogInfo, nullptr, data, 3, "m");
  EXPECT_EQ(captured.lines.size(), 2u);
  captured = Captured();
  logSetMemWidth(0);  // unusable width: no dump, no hang
  logWriteMem(kLogInfo, nullptr, data, 3, "m");
  EXPECT_EQ(captured.lines.size(), 1u);
}

TEST_F(LogTest, TimeCacheIsUsedWithinOneSecondAndRefreshedAfter) {
  // A cached entry for the current second with a marker date must be copied, not recomputed.
  for (int attempt = 0; attempt < 5; ++attempt) {
    captured = Captured();
    struct timeval now;
    gettimeofday(&now, nullptr);
    // The test writes the global cache directly; with control 0 and tv in the current second, the
    // formatted time comes from the cached tm, so the marker shows up as "12-31 23:58:57" (tm_mon
    // 11 prints as 12, as struct tm months count from 0).
    logTimeCache.control.store(0);
    logTimeCache.tv = now;
    std::memset(&logTimeCache.tm, 0, sizeof logTimeCache.tm);
    logTimeCache.tm.tm_mon = 11;
    logTimeCache.tm.tm_mday = 31;
    logTimeCache.tm.tm_hour = 23;
    logTimeCache.tm.tm_min = 58;
    logTimeCache.tm.tm_sec = 57;
    logWrite(kLogInfo, nullptr, "m");
    struct timeval after;
    gettimeofday(&after, nullptr);
    if (after.tv_sec != now.tv_sec) continue;  // the second changed under us: try again
    EXPECT_EQ(captured.lines.at(0).substr(0, 14), "12-31 23:58:57");
    // The write leaves control back at 0.
    EXPECT_EQ(logTimeCache.control.load(), 0u);
    break;
  }
  // A cache entry for another second is stale: the line refreshes it.
  logTimeCache.control.store(0);
  // Second 1000 is long past, so the line must recompute the time: the cache tv ends within a
  // second of now and the marker date is gone.
  logTimeCache.tv.tv_sec = 1000;
  logWrite(kLogInfo, nullptr, "m");
  struct timeval now;
  gettimeofday(&now, nullptr);
  EXPECT_EQ(logTimeCache.control.load(), 0u);
  EXPECT_LE(now.tv_sec - logTimeCache.tv.tv_sec, 1);
  EXPECT_NE(captured.lines.back().substr(0, 14), "12-31 23:58:57");
}

// The default output: one write of the whole line plus '\n' to descriptor 2.
TEST(LogEscape, ControlBytesBackslashAndBrokenUtf8BecomeHexEscapes) {
  using namespace std::string_literals;
  // The literal is split so the hex escape ends before 'e', which is itself a hex digit and would
  // otherwise be read as part of "\x9F"; the "31m" and "A" cases below are split for the same
  // reason.
  const std::string kUtf8 =
      "Gr\xC3\xBC\xC3\x9F"
      "e \xE2\x82\xAC \xF0\x9F\x9A\x97";
  // The "s" suffix on the NUL case builds a std::string that keeps the embedded zero byte, which a
  // plain C string would end at.
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"CAN_DataFrame.ID 0x1F", "CAN_DataFrame.ID 0x1F"},
      {"", ""},
      {"a\nb\r\tc", "a\\x0ab\\x0d\\x09c"},
      {"\x1b[2J##DG\x7f", "\\x1b[2J##DG\\x7f"},
      {"nul\0in"s, "nul\\x00in"},
      {"C:\\logs\\x41", "C:\\x5clogs\\x5cx41"},  // an escape in a line is always one made here
      // Well-formed UTF-8 stays: 2, 3 and 4 bytes.
      {kUtf8, kUtf8},
      // C1 control characters (U+009B is a terminal's one-byte CSI), Latin-1, overlong forms,
      // surrogates, values above U+10FFFF and cut sequences do not.
      {"\xC2\x9B"
       "31m",
       "\\xc2\\x9b"
       "31m"},
      {"\xC2\xA0", "\xC2\xA0"},
      {"r\xE9seau", "r\\xe9seau"},
      {"\xC0\xAF", "\\xc0\\xaf"},
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},
      {"\xF4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"\xE2\x82", "\\xe2\\x82"},
      {"\xE2\x82"
       "A",
       "\\xe2\\x82"
       "A"},
  };
  for (const auto& c : cases) EXPECT_EQ(logEscape(c.in), c.out) << c.out;
}

TEST(LogEscape, EdgesOfTheControlRanges) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"\x1F", "\\x1f"},           // last C0 control
      {"\x20\x7E", "\x20\x7E"},    // first and last printable ASCII
      {"\x7F", "\\x7f"},           // DEL
      {"\xC2\x80", "\\xc2\\x80"},  // U+0080, first C1 control
      {"\xC2\x9F", "\\xc2\\x9f"},  // U+009F, last C1 control
      {"\xC2\xA0", "\xC2\xA0"},    // U+00A0, first character after them
      {"\xC2\x7F", "\\xc2\\x7f"},  // a lead byte before ASCII is no sequence
      {"\xC2\xC0", "\\xc2\\xc0"},  // nor before a byte above the continuation range
      {"\xC2", "\\xc2"},           // cut at the end
      {"\xDF\xBF", "\xDF\xBF"},    // U+07FF, the last 2-byte character
  };
  for (const auto& c : cases) EXPECT_EQ(logEscape(c.in), c.out) << c.out;
}

// Descriptor 2 is pointed at the pipe's write end, the lines are written, then descriptor 2 is
// restored and both write ends closed so the read loop ends with end of file instead of blocking.
TEST(LogStderrTest, LevelFiveLineOnDescriptorTwo) {
  int pipeFds[2];
  ASSERT_EQ(pipe(pipeFds), 0);
  int saved = dup(2);
  ASSERT_GE(saved, 0);
  ASSERT_GE(dup2(pipeFds[1], 2), 0);
  logSetOutputLevel(kLogError);
  // Below the kLogError threshold: writes nothing to the pipe.
  BC_LOG(kLogWarning, "hidden");
  BC_LOG(kLogError, "x=%d", 7);
  std::string long600(600, 'q');
  // Cut to 510 bytes like any line; the stderr output then appends '\n', so this line is 511
  // bytes.
  BC_LOG(kLogError, "%s", long600.c_str());
  logSetOutputLevel(kLogOff);
  dup2(saved, 2);
  close(saved);
  close(pipeFds[1]);
  std::string out;
  char chunk[1024];
  ssize_t got;
  while ((got = read(pipeFds[0], chunk, sizeof chunk)) > 0)
    out.append(chunk, static_cast<size_t>(got));
  close(pipeFds[0]);

  size_t nl = out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  std::string first = out.substr(0, nl);
  // 33-byte prefix plus "x=7".
  EXPECT_EQ(first.size(), 36u);
  EXPECT_TRUE(hasPrefix(first, 'E')) << first;
  EXPECT_EQ(first.substr(33), "x=7");
  std::string second = out.substr(nl + 1);
  EXPECT_EQ(second.size(), 511u);
  EXPECT_EQ(second.back(), '\n');
  EXPECT_EQ(second.substr(33, 510 - 33), std::string(510 - 33, 'q'));
}

}  // namespace
