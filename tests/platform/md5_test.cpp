/*
 * Checks the MD5 functions against known digests, including message lengths around the 64-byte
 * block boundary, and shows that splitting the input across md5Update calls, with zero-length
 * calls in between, gives the same digest as one call. hex renders the 16 digest bytes as 32
 * lowercase digits, high nibble first.
 */
#include "platform/md5.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

std::string hex(const uint8_t* digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; ++i) {
    s += kDigits[digest[i] >> 4];
    s += kDigits[digest[i] & 15];
  }
  return s;
}

// Digest of `message` fed in pieces of the given sizes (cycled), with 0-byte calls in between.
std::string digestInPieces(const std::string& message, const std::vector<uint32_t>& pieces) {
  Md5Context ctx;
  EXPECT_TRUE(md5Init(&ctx));
  size_t at = 0;
  // An empty piece list means one update with the whole message; the last piece is cut to what
  // remains. An empty message runs no updates, so its digest comes from md5Init and md5Final
  // alone.
  for (size_t i = 0; at < message.size(); ++i) {
    uint32_t n = pieces.empty() ? static_cast<uint32_t>(message.size()) : pieces[i % pieces.size()];
    if (n > message.size() - at) n = static_cast<uint32_t>(message.size() - at);
    md5Update(&ctx, message.data() + at, n);
    // A zero-length update after each piece must leave the state unchanged.
    md5Update(&ctx, message.data(), 0);
    at += n;
  }
  uint8_t digest[16];
  EXPECT_TRUE(md5Final(&ctx, digest));
  return hex(digest);
}

TEST(Md5, Rfc1321TestSuite) {
  const struct {
    std::string message;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) EXPECT_EQ(digestInPieces(c.message, {}), c.digest) << c.message;
}

TEST(Md5, AnySplitGivesTheSameDigest) {
  std::string message;
  // 1000 bytes of i*31+7 truncated to char span many 64-byte blocks.
  for (int i = 0; i < 1000; ++i) message += static_cast<char>(i * 31 + 7);
  const std::string whole = digestInPieces(message, {});
  // Splits such as {63, 1} and {65} put update boundaries off the block boundaries.
  const std::vector<std::vector<uint32_t>> splits = {{1},         {63, 1}, {64, 64},
                                                     {7, 100, 3}, {65},    {128, 5}};
  for (const auto& split : splits) EXPECT_EQ(digestInPieces(message, split), whole);
}

TEST(Md5, PaddingAtTheBlockBoundaries) {
  // 55 bytes pad within one block; 56 and 63 need a second one; 64 a whole padding block.
  const struct {
    size_t length;
    const char* digest;
  } cases[] = {
      {55, "ef1772b6dff9a122358552954ad0df65"},
      {56, "3b0c8ac703f828b04c6c197006d17218"},
      {63, "b06521f39153d618550606be297466d5"},
      {64, "014842d480b571495a4a0363793f7367"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(digestInPieces(std::string(c.length, 'a'), {}), c.digest) << c.length;
    // One byte per update must pad the same way as a single update.
    EXPECT_EQ(digestInPieces(std::string(c.length, 'a'), {1}), c.digest) << c.length;
  }
}

// Null context or output buffer makes md5Init and md5Final return false.
TEST(Md5, NullArgumentsAreRefused) {
  Md5Context ctx;
  EXPECT_FALSE(md5Init(nullptr));
  ASSERT_TRUE(md5Init(&ctx));
  md5Update(&ctx, "abc", 3);
  EXPECT_FALSE(md5Final(&ctx, nullptr));
  uint8_t digest[16];
  EXPECT_FALSE(md5Final(nullptr, digest));
}

}  // namespace
