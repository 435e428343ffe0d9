#pragma once
// The program's two container formats around a bus-log file: LZSS-compressed (with an optional
// CRC-32 footer) and AES-256-GCM-encrypted (key from PBKDF2-HMAC-SHA-256 over a per-device
// password). Opening a container decodes its whole body into memory and answers a stream over
// that content; the input stream is only read, never closed, by the open functions.
//
// Header, file bytes 0 to 19 (numbers big-endian):
//   0 "Generic File"  12 flagA  13 flagB  14 kind (0x22 compressed, 0x11 encrypted)  15 version 1
//   16 device serial (32-bit)
// Compressed, flagA = flagB (1: CRC footer present):
//   20 lookahead field (low byte = lookahead bits)  24 window field (2^window bits)
//   28 LZSS data ... [size-4: CRC-32 register of the LZSS bytes, without the final complement]
// Encrypted, flagA 0 or 1, flagB 0:
//   20 nonce (12)  32 PBKDF2 iterations (4)  36 salt (16)  52 ciphertext  size-16 tag (16)
//   The additional authenticated data are bytes 0 to 51; the smallest file has 68 bytes.

#include <cstddef>
#include <cstdint>

#include "platform/stream.h"

enum class ContainerKind : std::uint8_t {
  Compressed = 0x22,
  Encrypted = 0x11,
};

struct ContainerHeader {
  std::uint8_t magic[12];
  std::uint32_t serial;  // host order
  std::uint8_t flagA;
  std::uint8_t flagB;
  std::uint8_t version;
  std::uint8_t kind;
};

// Seeks the stream to 0 and reads the 20-byte header. True only when every field was read and
// the magic is "Generic File"; out is filled as far as the reads got.
bool containerReadHeader(Stream* stream, ContainerHeader* out);

// The most PBKDF2 iterations one input file may ask for, summed over its nested encrypted
// containers (a genuine file uses a few thousand; this many take some ten seconds).
inline constexpr std::uint32_t kContainerMaxIterations = 10'000'000;
// A compressed container may always decode to this many bytes, and to 64 times the size of the
// file read from disk when that is more (see containerOpenCompressed).
inline constexpr std::uint64_t kContainerMinContentLimit = std::uint64_t{64} << 20;
inline constexpr std::uint64_t kContainerExpansionLimit = 64;

// Decompresses the container read from stream (whose header is *header) into memory. nullptr for
// a header of another kind, version or flag pair, unusable LZSS parameters, a missing footer or a
// footer that differs from the checksum of the data read (the last two are logged at kLogError).
// Refused as well, with a kLogError message, so that a crafted file costs bounded time and memory:
//  - content that does not start as an MDF file (the file ids the MDF reader takes: "MDF     "
//    and the unfinished "UnFinMF ", any case) or a container ("Generic File"), found as soon
//    as its first 12 bytes are decoded (an empty content is let through);
//  - content beyond the limit: 64 times the size of the file read from disk, at least 64 MiB,
//    never more than 4370 times that size (the largest LZSS expansion), rounded up to a power of
//    two so that the content's growth by doubling stays within it. The content of a container
//    opened from another container's content keeps the limit of the outer file, so nesting
//    cannot multiply it.
// The answer stands at the end of its content; the caller closes it with streamClose.
// Running out of memory is no fault of the file: std::bad_alloc passes to the caller of both open
// functions, also when the content cannot grow (nothing is logged then).
Stream* containerOpenCompressed(Stream* stream, const ContainerHeader* header);

// The content limit of a compressed container read from a file of fileSize bytes (above).
std::uint64_t containerContentLimit(std::uint64_t fileSize);

// Decrypts the container read from stream with the password (its bytes, no terminator). nullptr
// for a header of another kind, version or flags, a file below 68 bytes, a failed read, a wrong
// password or any changed byte: the content is handed out only after the tag was verified.
// An iteration count above kContainerMaxIterations (less what the outer containers of the same
// file used) is refused before any key derivation, with a kLogError message; nothing else is
// logged. The answer stands at the end of its content; the caller closes it.
Stream* containerOpenEncrypted(Stream* stream, const ContainerHeader* header, const char* password,
                               std::size_t passwordLength);

// Makes the in-memory stream that receives a container's content: memoryStreamCreate. A test
// points it at a stream that runs out of memory.
extern Stream* (*containerContentStreamCreate)();

// The decoded content of a container; every operation works on the in-memory copy.
class ContainerContentStream : public Stream {
 public:
  std::int64_t read(void* buffer, std::uint64_t n) override;
  std::int64_t write(const void* buffer, std::uint64_t n) override;
  std::int64_t tell() override;
  std::int64_t seek(std::int64_t offset, int whence) override;
  // Closes the content, frees this object and answers the content's close result.
  int close() override;

  // The header read from the file, for inspection: no caller in the program; kept as library API.
  const ContainerHeader& header() const { return header_; }
  std::uint64_t contentLimit() const { return contentLimit_; }
  std::uint32_t iterationBudget() const { return iterationBudget_; }

 protected:
  explicit ContainerContentStream(const ContainerHeader& header);
  ~ContainerContentStream() override;

  ContainerHeader header_;
  StreamPtr content_;  // MemoryStream
  // Most bytes a container opened from this content may decode to (from the file read from disk).
  std::uint64_t contentLimit_ = UINT64_MAX;
  // PBKDF2 iterations left for the encrypted containers opened from this content.
  std::uint32_t iterationBudget_ = kContainerMaxIterations;

  friend Stream* containerOpenCompressed(Stream*, const ContainerHeader*);
  friend Stream* containerOpenEncrypted(Stream*, const ContainerHeader*, const char*, std::size_t);
};

class CompressedStream : public ContainerContentStream {
 public:
  // The LZSS fields of the header, for inspection: no caller in the program; kept as library API.
  std::uint32_t windowField() const { return windowField_; }
  std::uint32_t lookaheadField() const { return lookaheadField_; }

 private:
  friend Stream* containerOpenCompressed(Stream*, const ContainerHeader*);
  explicit CompressedStream(const ContainerHeader& header) : ContainerContentStream(header) {}
  ~CompressedStream() override = default;

  std::uint32_t windowField_ = 0;
  std::uint32_t lookaheadField_ = 0;
};

class EncryptedStream : public ContainerContentStream {
 private:
  friend Stream* containerOpenEncrypted(Stream*, const ContainerHeader*, const char*, std::size_t);
  explicit EncryptedStream(const ContainerHeader& header) : ContainerContentStream(header) {}
  ~EncryptedStream() override = default;
};
