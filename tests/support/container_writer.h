#pragma once
// Writes the program's compressed and encrypted container files for tests, the demo and the
// benchmark. Everything here is built from the file layout itself, never by calling the reader:
// a test that opens these files checks the reader against a second implementation of the format.
//
// Layout (every container starts with the same 20 bytes, numbers big-endian):
//   0  "Generic File" (12 bytes)  12 flagA  13 flagB  14 kind  15 version  16 serial (4)
// Compressed (kind 0x22, flagA = flagB = 1 with a CRC footer, 0 without):
//   20 lookahead field (4, low byte = lookahead bits)  24 window field (4, = 2^window bits)
//   28 LZSS bit stream ... [size-4: CRC footer = CRC-32 register of the LZSS bytes, not inverted]
// Encrypted (kind 0x11, flagB 0):
//   20 nonce (12)  32 PBKDF2 iterations (4)  36 salt (16)  52 ciphertext ...  size-16 GCM tag
//   key = PBKDF2-HMAC-SHA-256(password, salt, iterations, 32 bytes); AES-256-GCM; the additional
//   authenticated data are file bytes 0 to 51.
//
// Typical use:
//   std::string mdf = ...;
//   std::string file = testsupport::wrapEncrypted(testsupport::wrapCompressed(mdf), "secret");

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace testsupport {

inline constexpr std::uint8_t kContainerKindCompressed = 0x22;
inline constexpr std::uint8_t kContainerKindEncrypted = 0x11;

// The 20-byte container header.
std::string containerHeaderBytes(std::uint8_t kind, std::uint32_t serial, std::uint8_t flagA,
                                 std::uint8_t flagB, std::uint8_t version = 1);

// Token-level writer of the LZSS bit stream: each token starts with a tag bit (1 literal,
// 0 back-reference), bits are packed most significant bit first. finish() pads the last byte
// with zero bits, which never complete a token.
class LzssBitWriter {
 public:
  LzssBitWriter(unsigned windowBits, unsigned lookaheadBits);
  void literal(std::uint8_t byte);
  // distance 1 .. 2^windowBits, length 1 .. 2^lookaheadBits.
  void reference(unsigned distance, unsigned length);
  std::string finish();

 private:
  void bits(std::uint32_t value, unsigned count);
  unsigned windowBits_;
  unsigned lookaheadBits_;
  std::string out_;
  std::uint8_t current_ = 0;
  unsigned used_ = 0;
};

// Greedy LZSS compression of data (hash chains over 3-byte prefixes; matches may overlap the
// bytes they produce). windowBits 4..15, lookaheadBits 3..windowBits-1.
std::string lzssCompress(std::string_view data, unsigned windowBits, unsigned lookaheadBits);

// CRC-32 register (reflected, polynomial 0xEDB88320, start 0xFFFFFFFF) after data, without the
// final complement: the value of the compressed container's footer.
std::uint32_t crcRegister(std::string_view data);

struct CompressOptions {
  std::uint32_t serial = 0x1A2B3C4D;
  unsigned windowBits = 12;
  unsigned lookaheadBits = 4;
  bool footer = true;
};

// A compressed container holding content.
std::string wrapCompressed(std::string_view content, const CompressOptions& options = {});

// The container around an already made LZSS bit stream (for hand-made or damaged data).
std::string compressedContainerFromBits(std::string_view lzssBits, const CompressOptions& options);

struct EncryptOptions {
  std::uint32_t serial = 0x1A2B3C4D;
  std::uint32_t iterations = 1000;
  std::array<std::uint8_t, 16> salt{0x53, 0x41, 0x4c, 0x54, 0x01, 0x02, 0x03, 0x04,
                                    0x05, 0x06, 0x07, 0x08, 0x09, 0x0a, 0x0b, 0x0c};
  std::array<std::uint8_t, 12> nonce{0x4e, 0x4f, 0x4e, 0x43, 0x45, 0x21,
                                     0xa0, 0xb1, 0xc2, 0xd3, 0xe4, 0xf5};
  std::uint8_t flagA = 0;
  std::uint8_t flagB = 0;  // other values make a file the reader must refuse
  std::uint8_t version = 1;
};

// An encrypted container holding content, keyed with password (its bytes, no terminator).
// Answers an empty string if the crypto library fails.
std::string wrapEncrypted(std::string_view content, std::string_view password,
                          const EncryptOptions& options = {});

// The building blocks of the encryption, open for checks against published vectors.
// PBKDF2 with HMAC-SHA-256, written out over the HMAC primitive; keyLength bytes.
std::string pbkdf2HmacSha256(std::string_view password, std::string_view salt,
                             std::uint32_t iterations, std::size_t keyLength);
// AES-256-GCM encryption with a 32-byte key; answers ciphertext followed by the 16-byte tag,
// or an empty string on failure.
std::string aes256GcmSeal(std::string_view key, std::string_view nonce, std::string_view aad,
                          std::string_view plaintext);

}  // namespace testsupport
