/*
 * Checks the CRC-32 table and the one-shot compute against a bitwise reference and known check
 * values. It also checks the CRC stream wrapper, which folds every byte passing through its reads
 * and writes into a running value. That value starts at 0xFFFFFFFF and is not inverted at the end.
 * The wrapper forwards reads and writes to an inner stream that stays open after the wrapper
 * closes, and it answers tell and seek with kStreamMissingOp.
 */
#include "platform/crc32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/stream.h"

namespace {

// Bit-at-a-time reflected CRC-32 step, independent of the table.
uint32_t bitwiseUpdate(uint32_t crc, uint8_t byte) {
  crc ^= byte;
  // Each of the eight steps shifts out the low bit and, when that bit was set, xors in the
  // reflected polynomial 0xEDB88320.
  for (int i = 0; i < 8; ++i) crc = (crc & 1) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
  return crc;
}

TEST(Crc32, EveryTableEntryMatchesTheBitwiseDefinition) {
  for (uint32_t i = 0; i < 256; ++i) {
    // Updating crc i with byte 0 isolates table entry i, and the 0xFFFFFF00 | i cases also check
    // that the high bits shift into the result.
    EXPECT_EQ(crc32UpdateByte(i, 0), bitwiseUpdate(i, 0)) << "entry " << i;
    EXPECT_EQ(crc32UpdateByte(0xFFFFFF00u | i, 0x5A), bitwiseUpdate(0xFFFFFF00u | i, 0x5A)) << i;
  }
}

TEST(Crc32, KnownValues) {
  const struct {
    const char* text;
    uint32_t crc;
  } cases[] = {
      {"123456789", 0xCBF43926u},
      {"abc", 0x352441C2u},
      {"The quick brown fox jumps over the lazy dog", 0x414FA339u},
      {"a", 0xE8B7BE43u},
  };
  for (const auto& c : cases) EXPECT_EQ(crc32Compute(c.text, std::strlen(c.text)), c.crc) << c.text;
  // Null data or a zero length yields 0.
  EXPECT_EQ(crc32Compute(nullptr, 5), 0u);
  EXPECT_EQ(crc32Compute("abc", 0), 0u);
}

TEST(CrcStream, FoldsBytesReadInAnySplitWithoutFinalInversion) {
  StreamPtr mem(memoryStreamCreate());
  streamWrite(mem.get(), "abc", 3);

  for (uint64_t piece : {3u, 1u, 2u}) {
    streamSeek(mem.get(), 0, 0);
    StreamPtr crc(crcStreamCreate(mem.get()));
    ASSERT_TRUE(crc);
    EXPECT_EQ(crcStreamValue(crc.get()), 0xFFFFFFFFu);
    char buf[8];
    int64_t got;
    std::string seen;
    while ((got = streamRead(crc.get(), buf, piece)) > 0)
      seen.append(buf, static_cast<size_t>(got));
    EXPECT_EQ(seen, "abc");
    // 0xCADBBE3D is 0x352441C2, the CRC of 'abc', xor 0xFFFFFFFF. That is the value before the
    // final inversion, and it is the same whatever the piece size.
    EXPECT_EQ(crcStreamValue(crc.get()), 0xCADBBE3Du) << "pieces of " << piece;
  }
}

TEST(CrcStream, WritesFoldAndFailuresFoldNothing) {
  StreamPtr mem(memoryStreamCreate());
  StreamPtr crc(crcStreamCreate(mem.get()));
  ASSERT_EQ(streamWrite(crc.get(), "123456789", 9), 9);
  // The write path folds the same way, giving the check value of '123456789' without its final
  // inversion.
  EXPECT_EQ(crcStreamValue(crc.get()), 0xCBF43926u ^ 0xFFFFFFFFu);
  EXPECT_EQ(streamTell(crc.get()), kStreamMissingOp);
  EXPECT_EQ(streamSeek(crc.get(), 0, 0), kStreamMissingOp);

  // An inner stream without read: the failure passes through and folds nothing.
  struct NoRead : Stream {};
  StreamPtr bare(new NoRead());
  StreamPtr writeOnly(crcStreamCreate(bare.get()));
  char b[4];
  // The inner stream's failure code is returned, and the value stays at its seed.
  EXPECT_EQ(streamRead(writeOnly.get(), b, 4), kStreamMissingOp);
  EXPECT_EQ(crcStreamValue(writeOnly.get()), 0xFFFFFFFFu);
  EXPECT_EQ(crcStreamCreate(nullptr), nullptr);
}

TEST(CrcStream, CloseLeavesInnerOpen) {
  StreamPtr mem(memoryStreamCreate());
  streamWrite(mem.get(), "xyz", 3);
  // Closing the wrapper returns 0, and mem can still seek and read its three bytes afterwards.
  EXPECT_EQ(streamClose(crcStreamCreate(mem.get())), 0);
  EXPECT_EQ(streamSeek(mem.get(), 0, 0), 0);
  char b[3];
  EXPECT_EQ(streamRead(mem.get(), b, 3), 3);
}

}  // namespace
