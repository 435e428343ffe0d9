/*
 * Tests the stream-backed cursor. cursorInit records the stream's current offset as base, and each
 * read or write works at base plus the cursor's own position. Position moves forward only when the
 * whole transfer succeeds. The tests build memory streams with memoryWith and check reads relative
 * to base, and short reads that leave both the output and the position alone. They also cover
 * string and block reads, and a round trip in which every write kind is read back in the same
 * order.
 */
#include "platform/binary_cursor.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/stream.h"

namespace {

// Fills a fresh memory stream and rewinds it to offset 0, so a cursor initialised right after it
// takes base 0.
StreamPtr memoryWith(const std::vector<uint8_t>& bytes) {
  StreamPtr s(memoryStreamCreate());
  streamWrite(s.get(), bytes.data(), bytes.size());
  streamSeek(s.get(), 0, 0);
  return s;
}

TEST(BinaryCursor, ReadsRelativeToWhereTheStreamStood) {
  std::vector<uint8_t> bytes(120, 0xEE);
  const uint8_t fields[] = {0x01, 0x02, 0x03, 0x12, 0x34, 0x56, 0x78};
  std::memcpy(bytes.data() + 100, fields, sizeof fields);
  StreamPtr s = memoryWith(bytes);
  ASSERT_EQ(streamSeek(s.get(), 100, 0), 100);
  BinaryCursor c;
  ASSERT_EQ(cursorInit(&c, s.get()), &c);
  EXPECT_EQ(c.base, 100);
  streamSeek(s.get(), 3, 0);  // another user moves the stream

  uint8_t a = 0, b = 0, d = 0;
  uint32_t be = 0;
  // Reads land at base 100 plus position, not at the offset 3 the stream was moved to.
  EXPECT_TRUE(cursorReadByte(&c, &a));
  EXPECT_TRUE(cursorReadU8(&c, &b));
  EXPECT_TRUE(cursorReadU8(&c, &d));
  // The bytes 12 34 56 78 combine most significant first into 0x12345678.
  EXPECT_TRUE(cursorReadU32Be(&c, &be));
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 2);
  EXPECT_EQ(d, 3);
  EXPECT_EQ(be, 0x12345678u);
  // The reads took 1+1+1+4 bytes, so position is 7, counted from base rather than as an absolute
  // offset.
  EXPECT_EQ(c.position, 7);
}

TEST(BinaryCursor, ShortReadFailsAndKeepsThePosition) {
  StreamPtr s = memoryWith({0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xFF});
  BinaryCursor c;
  cursorInit(&c, s.get());
  ASSERT_TRUE(cursorSkip(&c, 4));
  uint32_t value = 0x11111111;
  // At position 4 only two of the six bytes remain, so the four-byte read fails.
  EXPECT_FALSE(cursorReadU32Be(&c, &value));
  EXPECT_EQ(value, 0x11111111u);  // untouched
  EXPECT_EQ(c.position, 4);
  uint16_t v16 = 0;
  EXPECT_TRUE(cursorReadU16(&c, &v16));
  EXPECT_EQ(v16, 0xFFEE);  // host order
  // A null output or a null cursor fails instead of reading.
  EXPECT_FALSE(cursorReadU8(&c, nullptr));
  EXPECT_FALSE(cursorReadU32Be(&c, nullptr));
  uint8_t byte = 0;
  EXPECT_FALSE(cursorReadU8(nullptr, &byte));
  EXPECT_FALSE(cursorSkip(nullptr, 1));
}

TEST(BinaryCursor, StringsAndBlocks) {
  StreamPtr s = memoryWith({'G', 'e', 'n', 'e', 'r', 'i', 'c'});
  BinaryCursor c;
  cursorInit(&c, s.get());
  std::string text = ">";
  // The bytes are appended to the existing text rather than replacing it, so '>' plus 'Gen' gives
  // '>Gen'.
  EXPECT_TRUE(cursorReadString(&c, &text, 3));
  EXPECT_EQ(text, ">Gen");
  // Only four bytes remain after position 3, so asking for 10 fails.
  EXPECT_FALSE(cursorReadString(&c, &text, 10));
  EXPECT_EQ(text, ">Gen");  // a failed read keeps the old text
  EXPECT_EQ(c.position, 3);
  char block[4] = {};
  EXPECT_TRUE(cursorReadBytes(&c, block, 4));
  EXPECT_EQ(std::string(block, 4), "eric");
  // A damaged huge length fails without allocating it.
  EXPECT_FALSE(cursorReadString(&c, &text, size_t{1} << 40));
  EXPECT_EQ(text, ">Gen");
}

TEST(BinaryCursor, WritesThenReadsBackEveryKind) {
  StreamPtr s(memoryStreamCreate());
  BinaryCursor w;
  cursorInit(&w, s.get());
  EXPECT_TRUE(cursorWriteU8(&w, 0xFE));
  EXPECT_TRUE(cursorWriteU16(&w, 0xBEEF));
  EXPECT_TRUE(cursorWriteU32(&w, 0xDEADBEEF));
  EXPECT_TRUE(cursorWriteU64(&w, 0x0123456789ABCDEFull));
  EXPECT_TRUE(cursorWriteI8(&w, -5));
  EXPECT_TRUE(cursorWriteI16(&w, -300));
  EXPECT_TRUE(cursorWriteI32(&w, -70000));
  EXPECT_TRUE(cursorWriteI64(&w, -5000000000ll));
  EXPECT_TRUE(cursorWriteF32(&w, 1.5f));
  EXPECT_TRUE(cursorWriteF64(&w, -2.25));
  EXPECT_TRUE(cursorWriteBool(&w, true));
  EXPECT_TRUE(cursorWriteString(&w, std::string("ab")));
  const std::string cd = "cd";
  EXPECT_TRUE(cursorWriteStringRef(&w, &cd));
  EXPECT_TRUE(cursorWriteBytes(&w, "e", 1));
  // The total is the sum of each write's size, 48. The bool takes one byte, and strings add only
  // their bytes with no length prefix, so 'ab', 'cd' and 'e' make the final 5.
  EXPECT_EQ(w.position, 1 + 2 + 4 + 8 + 1 + 2 + 4 + 8 + 4 + 8 + 1 + 5);

  streamSeek(s.get(), 0, 0);
  BinaryCursor r;
  cursorInit(&r, s.get());
  uint8_t u8;
  uint16_t u16;
  uint32_t u32;
  uint64_t u64;
  int8_t i8;
  int16_t i16;
  int32_t i32;
  int64_t i64;
  float f32;
  double f64;
  bool flag = false;
  std::string rest;
  ASSERT_TRUE(cursorReadU8(&r, &u8) && cursorReadU16(&r, &u16) && cursorReadU32(&r, &u32) &&
              cursorReadU64(&r, &u64) && cursorReadI8(&r, &i8) && cursorReadI16(&r, &i16) &&
              cursorReadI32(&r, &i32) && cursorReadI64(&r, &i64) && cursorReadF32(&r, &f32) &&
              cursorReadF64(&r, &f64) && cursorReadBool(&r, &flag) &&
              cursorReadString(&r, &rest, 5));
  EXPECT_EQ(u8, 0xFE);
  EXPECT_EQ(u16, 0xBEEF);
  EXPECT_EQ(u32, 0xDEADBEEFu);
  EXPECT_EQ(u64, 0x0123456789ABCDEFull);
  EXPECT_EQ(i8, -5);
  EXPECT_EQ(i16, -300);
  EXPECT_EQ(i32, -70000);
  EXPECT_EQ(i64, -5000000000ll);
  EXPECT_EQ(f32, 1.5f);
  EXPECT_EQ(f64, -2.25);
  EXPECT_TRUE(flag);
  EXPECT_EQ(rest, "abcde");

  // A stream without write fails the transfer and keeps the position.
  struct ReadOnly : Stream {};
  StreamPtr ro(new ReadOnly());
  BinaryCursor c;
  cursorInit(&c, ro.get());
  // The bare Stream subtype gives base -2 rather than a real offset, and writes through it fail.
  EXPECT_EQ(c.base, -2);
  EXPECT_FALSE(cursorWriteU32(&c, 1));
  EXPECT_EQ(c.position, 0);
}

}  // namespace
