#include "tests/support/container_writer.h"

#include <gtest/gtest.h>

#include <string>

namespace {

std::string unhex(std::string_view hex) {
  std::string out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

// The fixture writer is checked against published values, so that the reader tests below
// compare two independent implementations of the format.
TEST(ContainerWriter, LzssBitsMatchTheFormat) {
  // Three literals, then distance 3 / length 6 copied over itself.
  EXPECT_EQ(testsupport::lzssCompress("abcabcabc", 8, 4), unhex("B0D8AC6025"));
  testsupport::LzssBitWriter bits(8, 4);
  bits.literal('a');
  bits.reference(256, 16);
  EXPECT_EQ(bits.finish(), unhex("B0BFFC"));
}

TEST(ContainerWriter, CrcRegisterIsNotInverted) {
  EXPECT_EQ(testsupport::crcRegister(""), 0xFFFFFFFFu);
  EXPECT_EQ(testsupport::crcRegister("abc"), 0xCADBBE3Du);
}

TEST(ContainerWriter, CryptoMatchesPublishedVectors) {
  // PBKDF2-HMAC-SHA-256, RFC 7914 section 11.
  EXPECT_EQ(testsupport::pbkdf2HmacSha256("passwd", "salt", 1, 64),
            unhex("55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
                  "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783"));
  // AES-256-GCM, test case 16 of the GCM specification (with additional data).
  const std::string key =
      unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const std::string sealed = testsupport::aes256GcmSeal(
      key, unhex("cafebabefacedbaddecaf888"), unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
      unhex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
            "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39"));
  EXPECT_EQ(sealed, unhex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
                          "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
                          "76fc6ece0f4e1768cddf8853bb2d551b"));
}

}  // namespace
