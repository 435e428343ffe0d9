// CRC-32 (reflected polynomial 0xEDB88320, as in ISO-HDLC / IEEE 802.3) and a pass-through
// stream that folds every byte read or written into a CRC register.
#pragma once

#include <cstdint>

#include "platform/stream.h"

// Built on the first call of crc32Compute or crc32UpdateByte.
extern uint32_t crc32Table[256];

// (crc >> 8) ^ crc32Table[(crc ^ byte) & 0xFF]
uint32_t crc32UpdateByte(uint32_t crc, uint8_t byte);
// Standard CRC-32 (register 0xFFFFFFFF, final inversion); 0 for null data or length 0. No caller
// in the program (the CRC stream folds bytes as they pass); kept as library API.
uint32_t crc32Compute(const void* data, uint64_t length);

// read, write and close; tell and seek are missing (kStreamMissingOp).
class CrcStream : public Stream {
 public:
  int64_t read(void* buffer, uint64_t n) override;
  int64_t write(const void* buffer, uint64_t n) override;
  // Frees the CRC stream only; the inner stream stays open.
  int close() override;

  uint32_t crc() const { return crc_; }
  // The wrapped stream, for inspection: no caller in the program; kept as library API.
  Stream* inner() const { return inner_; }

 private:
  friend Stream* crcStreamCreate(Stream* inner);
  explicit CrcStream(Stream* inner) : inner_(inner) {}
  ~CrcStream() override = default;
  uint32_t crc_ = 0xFFFFFFFFu;
  Stream* inner_;
};

// nullptr for a null inner stream or a failed allocation. The register starts at 0xFFFFFFFF.
Stream* crcStreamCreate(Stream* inner);
// The register without final inversion (the standard CRC-32 of the bytes XOR 0xFFFFFFFF).
// 0 when the stream is not a CRC stream.
uint32_t crcStreamValue(Stream* crcStream);
