// Escaping of log text at the edges of the UTF-8 ranges of lead and continuation bytes.

#include <gtest/gtest.h>

#include <string>

#include "platform/log.h"

namespace {

// Just inside and just outside each range of a 3- and 4-byte sequence: the first 3-byte character
// stays, the overlong form just below it does not; U+10FFFF stays, the lead byte after F4 does
// not; 0xBF continues a sequence in its third and fourth byte, 0xC0 does not.
TEST(LogEscapeBoundary, EdgesOfTheLongerUtf8Sequences) {
  const struct {
    std::string in;
    std::string out;
  } cases[] = {
      {"\xE0\xA0\x80", "\xE0\xA0\x80"},              // U+0800
      {"\xE0\x9F\xBF", "\\xe0\\x9f\\xbf"},           // overlong U+07FF
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},      // U+10FFFF
      {"\xF5\x80\x80\x80", "\\xf5\\x80\\x80\\x80"},  // no lead byte
      {"\xE2\x82\xBF", "\xE2\x82\xBF"},              // U+20BF
      {"\xE2\x82\xC0", "\\xe2\\x82\\xc0"},           // third byte no continuation
      {"\xF0\x90\x80\xBF", "\xF0\x90\x80\xBF"},      // U+1003F
      {"\xF0\x90\x80\xC0", "\\xf0\\x90\\x80\\xc0"},  // fourth byte no continuation
  };
  for (const auto& c : cases) EXPECT_EQ(logEscape(c.in), c.out) << c.out;
}

}  // namespace
