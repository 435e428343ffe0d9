/*
 * Computes MD5 digests incrementally. md5Init sets the chaining words and zeroes the count.
 * md5Update buffers bytes in the context and runs md5Transform on every completed 64-byte block.
 * md5Final pads the rest with the bit length and writes the digest. The number of buffered bytes
 * is always the byte count modulo 64, so the calls must run in the order init, updates, final on
 * one context.
 */
#include "platform/md5.h"

#include <cstring>

namespace {

// c is always one of the S amounts, 4 to 23, so neither shift reaches 32.
inline uint32_t rotl(uint32_t x, int c) {
  return (x << c) | (x >> (32 - c));
}

// Reads four bytes as a little-endian word, the byte order of MD5 message words.
inline uint32_t loadLe(const uint8_t* p) {
  return uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
}

// The four rounds of RFC 1321 over `blocks` consecutive 64-byte blocks.
void md5Transform(Md5Context* ctx, const uint8_t* data, size_t blocks) {
  // One additive constant per step, indexed by the step number i; S likewise gives the left
  // rotation of each step.
  static const uint32_t K[64] = {
      0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613,
      0xfd469501, 0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193,
      0xa679438e, 0x49b40821, 0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d,
      0x02441453, 0xd8a1e681, 0xe7d3fbc8, 0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed,
      0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a, 0xfffa3942, 0x8771f681, 0x6d9d6122,
      0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70, 0x289b7ec6, 0xeaa127fa,
      0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665, 0xf4292244,
      0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
      0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb,
      0xeb86d391,
  };
  static const int S[64] = {
      7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 7,  12, 17, 22, 5,  9,  14, 20, 5,  9,
      14, 20, 5,  9,  14, 20, 5,  9,  14, 20, 4,  11, 16, 23, 4,  11, 16, 23, 4,  11, 16, 23,
      4,  11, 16, 23, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21, 6,  10, 15, 21,
  };
  for (size_t block = 0; block < blocks; ++block, data += 64) {
    uint32_t m[16];
    for (int i = 0; i < 16; ++i) m[i] = loadLe(data + 4 * i);
    uint32_t a = ctx->a, b = ctx->b, c = ctx->c, d = ctx->d;
    for (int i = 0; i < 64; ++i) {
      uint32_t f;
      int g;
      // Each group of 16 steps has its own mixing function and its own order g of the 16 message
      // words.
      if (i < 16) {
        f = (b & c) | (~b & d);
        g = i;
      } else if (i < 32) {
        f = (d & b) | (~d & c);
        g = (5 * i + 1) % 16;
      } else if (i < 48) {
        f = b ^ c ^ d;
        g = (3 * i + 5) % 16;
      } else {
        f = c ^ (b | ~d);
        g = (7 * i) % 16;
      }
      uint32_t next = b + rotl(a + f + K[i] + m[g], S[i]);
      // The four working words shift along so that b receives the new value; after all 64 steps
      // they are added into the chaining words.
      a = d;
      d = c;
      c = b;
      b = next;
    }
    ctx->a += a;
    ctx->b += b;
    ctx->c += c;
    ctx->d += d;
  }
}

}  // namespace

bool md5Init(Md5Context* context) {
  if (!context) return false;
  context->a = 0x67452301;
  context->b = 0xefcdab89;
  context->c = 0x98badcfe;
  context->d = 0x10325476;
  context->countLow = 0;
  context->countHigh = 0;
  return true;
}

void md5Update(Md5Context* context, const void* data, uint32_t length) {
  if (!context || length == 0 || !data) return;
  const auto* bytes = static_cast<const uint8_t*>(data);
  // countLow keeps only 29 bits of the byte count, so that shifting it left by 3 in md5Final gives
  // the low 32 bits of the bit count; a carry out of those bits shows as the new value falling
  // below old.
  const uint32_t old = context->countLow;
  context->countLow = (old + length) & 0x1FFFFFFF;
  if (context->countLow < old) context->countHigh += 1;
  context->countHigh += length >> 29;

  // Example: with 70 bytes absorbed before, used is 6 and free is 58; a 100-byte call fills the
  // block with 58 bytes, hashes it and leaves 42 bytes buffered.
  uint32_t used = old & 63;
  if (used != 0) {
    uint32_t free = 64 - used;
    if (length < free) {
      std::memcpy(context->buffer + used, bytes, length);
      return;
    }
    std::memcpy(context->buffer + used, bytes, free);
    md5Transform(context, context->buffer, 1);
    bytes += free;
    length -= free;
  }
  if (length >= 64) {
    md5Transform(context, bytes, length / 64);
    bytes += length & ~uint32_t{63};
    length &= 63;
  }
  std::memcpy(context->buffer, bytes, length);
}

bool md5Final(Md5Context* context, uint8_t* digest) {
  if (!context || !digest) return false;
  uint32_t used = context->countLow & 63;
  context->buffer[used++] = 0x80;
  // The 8-byte length needs bytes 56 to 63, so when more than 56 are used the block is zero-filled
  // and hashed first. For example, 60 buffered bytes make used 61 with 3 free, so the length goes
  // into an extra block.
  if (64 - used < 8) {
    std::memset(context->buffer + used, 0, 64 - used);
    md5Transform(context, context->buffer, 1);
    used = 0;
  }
  std::memset(context->buffer + used, 0, 56 - used);
  // Each wrap counted in countHigh is 2^29 bytes, which is 2^32 bits, so countHigh is directly the
  // high word of the bit count; countLow is changed in place, which is why the context must be
  // initialised again.
  context->countLow <<= 3;
  const uint64_t bits = (uint64_t{context->countHigh} << 32) | context->countLow;
  for (int i = 0; i < 8; ++i) context->buffer[56 + i] = static_cast<uint8_t>(bits >> (8 * i));
  md5Transform(context, context->buffer, 1);
  // The digest is the four words in order, each least significant byte first.
  const uint32_t words[4] = {context->a, context->b, context->c, context->d};
  for (int w = 0; w < 4; ++w) {
    for (int i = 0; i < 4; ++i) digest[4 * w + i] = static_cast<uint8_t>(words[w] >> (8 * i));
  }
  return true;
}
