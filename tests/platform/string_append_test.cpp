/*
 * Checks the formatters that append to a std::string. Each keeps the existing text, grows the
 * string when the new text needs more than its free capacity, and leaves it untouched when the
 * result is empty.
 */
#include "platform/string_append.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

TEST(StrAppendFormat, AppendsFormattedTextToWhatIsThere) {
  std::string s;
  strAppendFormat(&s, "%f", 1.5);
  EXPECT_EQ(s, "1.500000");
  strAppendFormat(&s, ",%d,%s", -3, "x");
  EXPECT_EQ(s, "1.500000,-3,x");
}

TEST(StrAppendFormat, TextLongerThanFreeRoomIsComplete) {
  std::string s = "0123456789";
  // After this the free room is smaller than the 300-character text, so the growing path must run.
  s.shrink_to_fit();
  const std::string longText(300, 'k');
  strAppendFormat(&s, "%s|%d", longText.c_str(), 42);
  EXPECT_EQ(s, "0123456789" + longText + "|42");
  EXPECT_EQ(s.c_str()[s.size()], '\0');

  // A string whose length equals its capacity keeps its text and gets the whole new one.
  std::string full(s.capacity(), 'f');
  // With length equal to capacity there is no free byte, not even for the terminator.
  ASSERT_EQ(full.size(), full.capacity());
  strAppendFormat(&full, "%s", "tail");
  EXPECT_EQ(full, std::string(full.size() - 4, 'f') + "tail");
}

TEST(StrAppendFormat, NonFiniteValuesAndEmptyResult) {
  const double inf = std::numeric_limits<double>::infinity();
  const struct {
    double value;
    const char* text;
  } cases[] = {{std::nan(""), "NaN"}, {inf, "Inf"}, {-inf, "-Inf"}, {-0.25, "-0.250000"}};
  for (const auto& c : cases) {
    std::string s = "v=";
    strAppendFormat(&s, "%f", c.value);
    EXPECT_EQ(s, std::string("v=") + c.text);
  }
  std::string s = "keep";
  strAppendFormat(&s, "%s", "");
  EXPECT_EQ(s, "keep");
}

TEST(StrAppendHex, SeparatorAndCase) {
  const unsigned char bytes[] = {0x0A, 0xFF};
  const struct {
    char separator;
    bool upper;
    const char* text;
  } cases[] = {{':', false, "0a:ff"}, {0, true, "0AFF"}, {' ', true, "0A FF"}, {0, false, "0aff"}};
  for (const auto& c : cases) {
    std::string s = ">";
    strAppendHex(&s, bytes, 2, c.separator, c.upper);
    EXPECT_EQ(s, std::string(">") + c.text);
  }
  std::string s = "same";
  // Zero bytes append nothing, not even a separator.
  strAppendHex(&s, bytes, 0, ':', false);
  EXPECT_EQ(s, "same");
}

TEST(StrAppendTime, FormatsAndLeavesStringOnEmptyResult) {
  struct tm t = {};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 14;
  t.tm_hour = 9;
  t.tm_min = 26;
  t.tm_sec = 53;
  std::string s = "at ";
  strAppendTime(&s, "%Y-%m-%d %H:%M:%S", &t);
  EXPECT_EQ(s, "at 2024-03-14 09:26:53");
  // A text longer than the first attempt's room.
  std::string longFormat;
  // 40 copies of "%Y" format to 40 × 4 = 160 characters.
  for (int i = 0; i < 40; ++i) longFormat += "%Y";
  std::string l;
  strAppendTime(&l, longFormat.c_str(), &t);
  EXPECT_EQ(l.size(), 160u);
  // A format producing nothing ends and leaves the string alone.
  std::string e = "keep";
  // An empty result must end the call without appending.
  strAppendTime(&e, "", &t);
  EXPECT_EQ(e, "keep");
}

}  // namespace
