/*
 * Table-driven CRC-32: the 256-entry table is filled on first use, fold runs bytes through
 * crc32UpdateByte, and CrcStream folds whatever passes through it into its register.
 */
#include "platform/crc32.h"

#include <new>

uint32_t crc32Table[256];

namespace {

bool tableBuilt = false;

void buildTable() {
  // The flag turns every call after the first into a no-op.
  if (tableBuilt) return;
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t value = i;
    for (int bit = 0; bit < 8; ++bit) {
      value = (value & 1) ? (value >> 1) ^ 0xEDB88320u : value >> 1;
    }
    crc32Table[i] = value;
  }
  tableBuilt = true;
}

uint32_t fold(uint32_t crc, const uint8_t* bytes, uint64_t n) {
  for (uint64_t i = 0; i < n; ++i) crc = crc32UpdateByte(crc, bytes[i]);
  return crc;
}

}  // namespace

uint32_t crc32UpdateByte(uint32_t crc, uint8_t byte) {
  // Builds the table itself, so direct calls need no setup.
  buildTable();
  return (crc >> 8) ^ crc32Table[(crc ^ byte) & 0xFF];
}

uint32_t crc32Compute(const void* data, uint64_t length) {
  buildTable();
  if (!data || length == 0) return 0;
  // The register starts at all ones and is inverted at the end.
  return ~fold(0xFFFFFFFFu, static_cast<const uint8_t*>(data), length);
}

Stream* crcStreamCreate(Stream* inner) {
  if (!inner) return nullptr;
  return new (std::nothrow) CrcStream(inner);
}

int64_t CrcStream::read(void* buffer, uint64_t n) {
  int64_t r = streamRead(inner_, buffer, n);
  // Only bytes actually transferred are folded; an error or end of data leaves the register alone.
  if (r > 0) crc_ = fold(crc_, static_cast<const uint8_t*>(buffer), static_cast<uint64_t>(r));
  return r;
}

int64_t CrcStream::write(const void* buffer, uint64_t n) {
  int64_t r = streamWrite(inner_, buffer, n);
  if (r > 0) crc_ = fold(crc_, static_cast<const uint8_t*>(buffer), static_cast<uint64_t>(r));
  return r;
}

int CrcStream::close() {
  delete this;
  return 0;
}

uint32_t crcStreamValue(Stream* crcStream) {
  auto* crc = dynamic_cast<CrcStream*>(crcStream);
  return crc ? crc->crc() : 0;
}
