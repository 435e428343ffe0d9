// MD5 message digest (RFC 1321), computed incrementally.
#pragma once

#include <cstdint>

struct Md5Context {
  uint32_t a, b, c, d;
  uint32_t countLow;   // low 29 bits of the byte count
  uint32_t countHigh;  // times the 29-bit count wrapped
  uint8_t buffer[64];  // bytes of the incomplete block
};

// false for a null context.
bool md5Init(Md5Context* context);
// Absorbs length bytes; any split of the input gives the same digest.
void md5Update(Md5Context* context, const void* data, uint32_t length);
// Pads, writes the 16-byte digest; false when context or digest is null. Init again before reuse.
bool md5Final(Md5Context* context, uint8_t* digest);
