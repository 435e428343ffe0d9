#include "input/container.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "platform/buffered_stream.h"
#include "platform/log.h"
#include "tests/support/container_writer.h"

namespace {

using testsupport::CompressOptions;
using testsupport::EncryptOptions;
using testsupport::wrapCompressed;
using testsupport::wrapEncrypted;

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
  // AES-256-GCM, published GCM test vector, test case 16 (with additional data).
  const std::string key = unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  const std::string sealed = testsupport::aes256GcmSeal(
      key, unhex("cafebabefacedbaddecaf888"), unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2"),
      unhex("d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a72"
            "1c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657ba637b39"));
  EXPECT_EQ(sealed, unhex("522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa"
                          "8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0abcc9f662"
                          "76fc6ece0f4e1768cddf8853bb2d551b"));
}

Stream* memoryOf(std::string_view bytes) {
  Stream* s = memoryStreamCreate();
  streamWrite(s, bytes.data(), bytes.size());
  return s;  // left at the end, as a caller might
}

std::string readAll(Stream* s) {
  std::string out;
  if (streamSeek(s, 0, 0) != 0) return "<seek failed>";
  char buf[777];
  for (std::int64_t r; (r = streamRead(s, buf, sizeof buf)) > 0;) out.append(buf, r);
  return out;
}

// The identification a compressed container's content must start with.
const std::string kMdfId = "MDF     ";

// Deterministic content with long repeats, short repeats and stretches that do not compress,
// starting as an MDF file does.
std::string sampleContent(std::size_t size) {
  std::string out = kMdfId;
  std::uint32_t x = 12345;
  while (out.size() < size) {
    x = x * 1103515245u + 12345u;
    switch ((x >> 16) % 4) {
      case 0:
        out.append("CAN_DataFrame.DataBytes");
        break;
      case 1:
        out.append(std::string((x >> 8) % 40, static_cast<char>(x >> 24)));
        break;
      default:
        out.push_back(static_cast<char>(x >> 20));
        break;
    }
  }
  out.resize(size);
  return out;
}

// Collects the text of every log line while a test runs.
class LogCapture {
 public:
  LogCapture() {
    logSetOutput(kLogMaskMessage, this, &LogCapture::collect);
    logSetOutputLevel(kLogVerbose);
  }
  ~LogCapture() {
    logSetOutputLevel(kLogOff);
    logSetOutput(logDefaultOutput.mask, nullptr, logOutputStderr);
  }
  const std::vector<std::string>& lines() const { return lines_; }

 private:
  static long collect(LogMessage* line, void* arg) {
    const char* begin = line->msgBegin != nullptr ? line->msgBegin : line->buf;
    static_cast<LogCapture*>(arg)->lines_.emplace_back(begin, static_cast<const char*>(line->pos));
    return 0;
  }
  std::vector<std::string> lines_;
};

struct Opened {
  Stream* stream = nullptr;
  std::string content;
};

// Reads the header of file and opens it as the container that header names.
Opened openContainer(const std::string& file, std::string_view password = "secret") {
  Stream* input = memoryOf(file);
  ContainerHeader header{};
  containerReadHeader(input, &header);
  Opened result;
  result.stream = header.kind == 0x11
                      ? containerOpenEncrypted(input, &header, password.data(), password.size())
                      : containerOpenCompressed(input, &header);
  streamClose(input);
  if (result.stream != nullptr) result.content = readAll(result.stream);
  return result;
}

std::string openToContent(const std::string& file, std::string_view password = "secret") {
  Opened o = openContainer(file, password);
  if (o.stream == nullptr) return "<null>";
  EXPECT_EQ(streamClose(o.stream), 0);
  return o.content;
}

TEST(ContainerReadHeader, RecognisesOnlyACompleteHeaderWithTheMagic) {
  const std::string good = testsupport::containerHeaderBytes(0x22, 0x0A1B2C3D, 1, 0, 7);
  Stream* s = memoryOf(good + "tail");
  ContainerHeader h{};
  ASSERT_TRUE(containerReadHeader(s, &h));  // the stream stood at its end: the read seeks to 0
  EXPECT_EQ(std::string(reinterpret_cast<char*>(h.magic), 12), "Generic File");
  EXPECT_EQ(h.serial, 0x0A1B2C3Du);
  EXPECT_EQ(h.flagA, 1);
  EXPECT_EQ(h.flagB, 0);
  EXPECT_EQ(h.kind, 0x22);
  EXPECT_EQ(h.version, 7);
  streamClose(s);

  std::string lastLetter = good;
  lastLetter[11] = 'f';
  const std::string refused[] = {good.substr(0, 19), lastLetter, "MDF     4.20    QX.....", ""};
  for (const std::string& bytes : refused) {
    Stream* r = memoryOf(bytes);
    EXPECT_FALSE(containerReadHeader(r, &h)) << bytes;
    streamClose(r);
  }
  EXPECT_FALSE(containerReadHeader(nullptr, &h));
}

TEST(CompressedContainer, OpensToTheOriginalBytesForEveryParameterSet) {
  const std::string content = sampleContent(70000);  // several copy pieces and input buffers
  const struct {
    unsigned windowBits, lookaheadBits;
  } params[] = {{4, 3}, {8, 4}, {12, 4}, {12, 11}, {15, 14}, {15, 3}};
  for (const auto& p : params) {
    for (bool footer : {true, false}) {
      SCOPED_TRACE(testing::Message()
                   << p.windowBits << "/" << p.lookaheadBits << " footer " << footer);
      CompressOptions options;
      options.windowBits = p.windowBits;
      options.lookaheadBits = p.lookaheadBits;
      options.footer = footer;
      const std::string file = wrapCompressed(content, options);
      ASSERT_LT(file.size(), content.size());
      Opened o = openContainer(file);
      ASSERT_NE(o.stream, nullptr);
      EXPECT_TRUE(o.content == content);
      auto* cs = static_cast<CompressedStream*>(o.stream);
      EXPECT_EQ(cs->windowField(), 1u << p.windowBits);
      EXPECT_EQ(cs->lookaheadField(), p.lookaheadBits);
      EXPECT_EQ(cs->header().serial, 0x1A2B3C4Du);
      EXPECT_EQ(streamClose(o.stream), 0);
    }
  }
  EXPECT_EQ(openToContent(wrapCompressed("")), "");
  EXPECT_EQ(openToContent(wrapCompressed(kMdfId + "x", {.footer = false})), kMdfId + "x");
}

TEST(CompressedContainer, ContentStreamServesEveryOperationAndStartsAtTheEnd) {
  Stream* input = memoryOf(wrapCompressed(kMdfId + "0123456789"));
  ContainerHeader h{};
  ASSERT_TRUE(containerReadHeader(input, &h));
  Stream* s = containerOpenCompressed(input, &h);
  streamClose(input);  // the content no longer needs the input
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(streamTell(s), 18);
  EXPECT_EQ(streamSeek(s, 11, 0), 11);
  char buf[4] = {};
  EXPECT_EQ(streamRead(s, buf, 4), 4);
  EXPECT_EQ(std::string(buf, 4), "3456");
  EXPECT_EQ(streamWrite(s, "ab", 2), 2);
  EXPECT_EQ(streamSeek(s, 0, 2), 18);
  EXPECT_EQ(readAll(s), kMdfId + "0123456ab9");
  EXPECT_EQ(streamClose(s), 0);
}

TEST(CompressedContainer, RefusesOtherFlagsVersionsAndLzssParameters) {
  const std::string good =
      wrapCompressed(kMdfId + "abcabcabc", {.windowBits = 8, .lookaheadBits = 4});
  const struct {
    std::size_t offset;
    std::string bytes;
  } patches[] = {
      {12, std::string("\x01\x00", 2)},         {12, std::string("\x00\x01", 2)},
      {12, std::string("\x02\x02", 2)},         {15, "\x02"},
      {24, std::string("\x00\x00\x00\x00", 4)},  // window field 0
      {24, std::string("\x00\x00\x01\x01", 4)},  // not a power of two: 0 window bits
      {24, std::string("\x00\x01\x00\x00", 4)},  // 16 window bits
      {20, std::string("\x00\x00\x00\x02", 4)},  // lookahead 2
      {20, std::string("\x00\x00\x00\x08", 4)},  // lookahead = window bits
  };
  LogCapture logs;
  for (const auto& p : patches) {
    std::string file = good;
    file.replace(p.offset, p.bytes.size(), p.bytes);
    EXPECT_EQ(openToContent(file), "<null>") << "patch at " << p.offset;
  }
  // Only the low byte of the lookahead field counts.
  std::string highBits = good;
  highBits[21] = 0x7F;
  EXPECT_EQ(openToContent(highBits), kMdfId + "abcabcabc");
  EXPECT_TRUE(logs.lines().empty());

  ContainerHeader h{};
  Stream* s = memoryOf(good);
  ASSERT_TRUE(containerReadHeader(s, &h));
  EXPECT_EQ(containerOpenCompressed(nullptr, &h), nullptr);
  EXPECT_EQ(containerOpenCompressed(s, nullptr), nullptr);
  streamClose(s);
  // Header complete, lookahead and window fields missing.
  EXPECT_EQ(openToContent(good.substr(0, 26)), "<null>");
}

TEST(CompressedContainer, FooterMustHoldTheChecksumOfTheDataRead) {
  const std::string good = wrapCompressed(sampleContent(3000));
  const std::string data = good.substr(28, good.size() - 32);
  LogCapture logs;

  std::string changedFooter = good;
  changedFooter.replace(changedFooter.size() - 4, 4, "\xDE\xAD\xBE\xEF");
  EXPECT_EQ(openToContent(changedFooter), "<null>");
  char expected[96];
  std::snprintf(expected, sizeof expected,
                "Could not validate checksum, expected DEADBEEF but found %08X",
                testsupport::crcRegister(data));
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0], expected);

  std::string changedData = good;
  changedData[100] ^= 0x10;
  EXPECT_EQ(openToContent(changedData), "<null>");
  // A cut file: its last 4 data bytes are taken for the footer.
  EXPECT_EQ(openToContent(good.substr(0, good.size() - 9)), "<null>");
  EXPECT_EQ(logs.lines().size(), 3u);
  for (const std::string& line : logs.lines()) {
    EXPECT_EQ(line.rfind("Could not validate checksum, expected ", 0), 0u) << line;
  }
}

TEST(CompressedContainer, FooterWithoutDataHoldsTheRegisterOfNoBytes) {
  LogCapture logs;
  const std::string header =
      testsupport::containerHeaderBytes(0x22, 1, 1, 1) + std::string("\0\0\0\x04\0\0\x10\0", 8);
  EXPECT_EQ(openToContent(header + "\xFF\xFF\xFF\xFF"), "");
  EXPECT_TRUE(logs.lines().empty());
  EXPECT_EQ(openToContent(header + std::string("\0\0\0\0", 4)), "<null>");
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_EQ(logs.lines()[0], "Could not validate checksum, expected 00000000 but found FFFFFFFF");
}

TEST(CompressedContainer, CutDataWithoutFooterOpensWithWhatWasDecoded) {
  const std::string content = sampleContent(20000);
  const std::string file = wrapCompressed(content, {.footer = false});
  const std::string opened = openToContent(file.substr(0, 28 + (file.size() - 28) / 2));
  ASSERT_NE(opened, "<null>");
  EXPECT_GT(opened.size(), 1000u);
  EXPECT_LT(opened.size(), content.size());
  EXPECT_EQ(opened, content.substr(0, opened.size()));
  // Header and parameters only: an empty content.
  EXPECT_EQ(openToContent(file.substr(0, 28)), "");
}

TEST(CompressedContainer, BackReferenceBeforeTheFirstByteYieldsZeros) {
  testsupport::LzssBitWriter bits(4, 3);
  for (char c : kMdfId) bits.literal(static_cast<std::uint8_t>(c));
  bits.reference(16, 3);  // 8 bytes before the first one
  bits.literal('z');
  const std::string file = testsupport::compressedContainerFromBits(
      bits.finish(), {.windowBits = 4, .lookaheadBits = 3});
  EXPECT_EQ(openToContent(file), kMdfId + std::string("\0\0\0z", 4));
}

TEST(CompressedContainer, ReadsThroughABufferedFileStream) {
  const std::string content = sampleContent(50000);
  const std::string path = testing::TempDir() + "container_test_input.mfc";
  std::FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  const std::string file = wrapCompressed(content);
  std::fwrite(file.data(), 1, file.size(), f);
  std::fclose(f);

  for (std::uint64_t bufferSize : {std::uint64_t{file.size()}, std::uint64_t{100}}) {
    Stream* input = bufferedStreamCreate(fileStreamCreate(path.c_str(), 0), 1, bufferSize);
    ContainerHeader h{};
    ASSERT_TRUE(containerReadHeader(input, &h));
    Stream* s = containerOpenCompressed(input, &h);
    EXPECT_EQ(streamClose(input), 0);
    ASSERT_NE(s, nullptr);
    EXPECT_TRUE(readAll(s) == content);
    streamClose(s);
  }
  std::remove(path.c_str());
}

TEST(EncryptedContainer, OpensToTheOriginalBytes) {
  const struct {
    std::size_t size;
    std::string password;
    EncryptOptions options;
  } cases[] = {
      {0, "secret", {}},  // 68 bytes: the smallest file
      {1, "secret", {.iterations = 1}},
      {511, "", {}},                              // an empty password is a password
      {512, std::string("p\0w\xC3\xA4", 5), {}},  // bytes handed on as they are
      {513, "secret", {.flagA = 1}},
      {5000, "secret", {.serial = 0xFFFFFFFF, .iterations = 2}},
  };
  LogCapture logs;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    const std::string content = sampleContent(c.size);
    const std::string file = wrapEncrypted(content, c.password, c.options);
    ASSERT_EQ(file.size(), 68 + c.size);
    Opened o = openContainer(file, c.password);
    ASSERT_NE(o.stream, nullptr);
    EXPECT_TRUE(o.content == content);
    EXPECT_EQ(static_cast<EncryptedStream*>(o.stream)->header().serial, c.options.serial);
    EXPECT_EQ(streamClose(o.stream), 0);
  }
  EXPECT_TRUE(logs.lines().empty());
}

TEST(EncryptedContainer, RefusesWrongPasswordsAndEveryChangedByte) {
  const std::string content = sampleContent(100);
  const std::string file = wrapEncrypted(content, "secret", {.iterations = 3});
  LogCapture logs;
  for (std::string_view wrong : {"Secret", "secre", "secret ", ""}) {
    EXPECT_EQ(openToContent(file, wrong), "<null>") << wrong;
  }
  for (std::size_t i = 0; i < file.size(); ++i) {
    // A bit set in the two high bytes of the iteration count (32, 33) only makes the key
    // derivation take millions of rounds; bytes 34 and 35 stand for the field.
    if (i == 32 || i == 33) continue;
    std::string changed = file;
    changed[i] ^= static_cast<char>(1u << (i % 8));
    EXPECT_EQ(openToContent(changed), "<null>") << "byte " << i;
  }
  EXPECT_TRUE(logs.lines().empty());
}

TEST(EncryptedContainer, RefusesCutFilesAndForeignHeaders) {
  const std::string file = wrapEncrypted(sampleContent(40), "secret");
  const std::size_t cuts[] = {file.size() - 1, 68, 67, 60, 52, 40, 20};
  for (std::size_t size : cuts) {
    EXPECT_EQ(openToContent(file.substr(0, size)), "<null>") << size;
  }
  // Refused before the key derivation, which would take billions of rounds here.
  std::string costly = file.substr(0, 60);
  costly.replace(32, 4, "\xFF\xFF\xFF\xFF");
  EXPECT_EQ(openToContent(costly), "<null>");
  // Properly tagged files whose header the format does not allow.
  const EncryptOptions foreign[] = {{.flagA = 2}, {.flagB = 1}, {.version = 2}};
  for (const EncryptOptions& options : foreign) {
    EXPECT_EQ(openToContent(wrapEncrypted("x", "secret", options)), "<null>");
  }
  Stream* s = memoryOf(file);
  ContainerHeader h{};
  ASSERT_TRUE(containerReadHeader(s, &h));
  EXPECT_EQ(containerOpenEncrypted(s, &h, nullptr, 6), nullptr);
  EXPECT_EQ(containerOpenEncrypted(nullptr, &h, "secret", 6), nullptr);
  EXPECT_EQ(containerOpenCompressed(s, &h), nullptr);
  streamClose(s);
}

TEST(Containers, NestingCannotMultiplyTheExpansion) {
  // 100 back-references of 16384 bytes: 1.6 MB from some 400 bytes, as one level allows.
  testsupport::LzssBitWriter bits(15, 14);
  for (char c : kMdfId) bits.literal(static_cast<std::uint8_t>(c));
  for (int i = 0; i < 100; ++i) bits.reference(1, 16384);
  const CompressOptions options{.windowBits = 15, .lookaheadBits = 14};
  const std::string inner = testsupport::compressedContainerFromBits(bits.finish(), options);
  const std::string unpacked = kMdfId + std::string(100 * 16384, ' ');
  EXPECT_TRUE(openToContent(inner) == unpacked);

  // Compressed once more the file shrinks below 100 bytes, which may not unpack to 1.6 MB: the
  // inner level keeps the bound of the file that was read.
  const std::string file = wrapCompressed(inner, options);
  ASSERT_LT(file.size() * 4370, unpacked.size());
  Opened outer = openContainer(file);
  ASSERT_NE(outer.stream, nullptr);
  EXPECT_EQ(outer.content, inner);
  ContainerHeader h{};
  ASSERT_TRUE(containerReadHeader(outer.stream, &h));
  {
    LogCapture log;
    EXPECT_EQ(containerOpenCompressed(outer.stream, &h), nullptr);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "Decompressed content exceeds " +
                               std::to_string(std::bit_ceil(file.size() * 4370)) + " bytes"});
  }
  streamClose(outer.stream);
}

TEST(CompressedContainer, ContentMustStartAsAnMdfFileOrAContainer) {
  const std::string header = testsupport::containerHeaderBytes(0x22, 9, 0, 0);
  const struct {
    std::string content;
    bool opens;
  } cases[] = {
      {sampleContent(5000), true},
      {header + "rest", true},
      {"", true},  // nothing to check, and nothing to cost
      {kMdfId, true},
      {"UnFinMF " + sampleContent(5000), true},  // an unfinished file, as the MDF reader takes
      {"mdf     " + sampleContent(5000), true},
      {"MDx     " + sampleContent(5000), false},
      {"UnFin", false},  // the data ends before the start is complete
      {"M", false},      // so does a single byte
      {std::string(3, '\0') + sampleContent(100), false},
  };
  for (const auto& c : cases) {
    LogCapture log;
    const std::string got = openToContent(wrapCompressed(c.content));
    EXPECT_EQ(got == c.content, c.opens) << c.content.substr(0, 12);
    if (!c.opens) {
      EXPECT_EQ(got, "<null>");
      EXPECT_EQ(log.lines(), std::vector<std::string>{
                                 "Decompressed content is neither an MDF file nor a container"});
    }
  }

  // A crafted file is refused after its first bytes, not after decoding all of it: 3 MB of data
  // would decode to 64 GB.
  testsupport::LzssBitWriter bits(15, 14);
  bits.literal('x');
  for (int i = 0; i < 800000; ++i) bits.reference(1, 16384);
  const std::string bomb = testsupport::compressedContainerFromBits(
      bits.finish(), {.windowBits = 15, .lookaheadBits = 14, .footer = false});
  Stream* input = memoryOf(bomb);
  ContainerHeader h{};
  ASSERT_TRUE(containerReadHeader(input, &h));
  EXPECT_EQ(containerOpenCompressed(input, &h), nullptr);
  EXPECT_LT(streamTell(input), 4096);  // of 3 MB
  streamClose(input);
}

TEST(CompressedContainer, ContentLimitGrowsWithTheFileAndIsAPowerOfTwo) {
  constexpr std::uint64_t kMiB = 1 << 20;
  const struct {
    std::uint64_t fileSize;
    std::uint64_t limit;
  } cases[] = {
      {100, 524288},           // 437,000 bytes, the most LZSS can give, rounded up
      {15000, 64 * kMiB},      // 65.5 MB of LZSS expansion, cut to the 64 MiB floor
      {kMiB, 64 * kMiB},       // a crafted 1 MiB file cannot take gigabytes
      {kMiB + 1, 128 * kMiB},  // 64 times the size, rounded up
      {3 * kMiB, 256 * kMiB}, {UINT64_MAX, std::uint64_t{1} << 62},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(containerContentLimit(c.fileSize), c.limit) << c.fileSize;
    EXPECT_TRUE(std::has_single_bit(c.limit));
  }
}

TEST(EncryptedContainer, IterationCountsAboveTheLimitAreRefusedBeforeTheDerivation) {
  // Made with few iterations, then given a count no genuine file uses: the refusal must come
  // before the derivation, which would otherwise take minutes to hours.
  const std::string file = wrapEncrypted(sampleContent(16), "secret", {.iterations = 1});
  for (const char* count : {"\x00\x98\x96\x81", "\xFF\xFF\xFF\xFF"}) {  // 10,000,001 and 2^32-1
    std::string costly = file;
    costly.replace(32, 4, count, 4);
    LogCapture log;
    EXPECT_EQ(openToContent(costly), "<null>");
    ASSERT_EQ(log.lines().size(), 1u);
    EXPECT_EQ(log.lines()[0].rfind("PBKDF2 iteration count ", 0), 0u) << log.lines()[0];
    EXPECT_NE(log.lines()[0].find(" is above the limit of 10000000"), std::string::npos);
  }

  // The limit holds for a whole file: nested levels share it.
  std::string inner = wrapEncrypted(sampleContent(16), "secret", {.iterations = 1});
  inner.replace(32, 4, "\x00\x98\x92\x99", 4);  // 9,999,001
  const std::string outer = wrapEncrypted(inner, "secret", {.iterations = 1000});
  Opened o = openContainer(outer);
  ASSERT_NE(o.stream, nullptr);
  ContainerHeader h{};
  ASSERT_TRUE(containerReadHeader(o.stream, &h));
  LogCapture log;
  EXPECT_EQ(containerOpenEncrypted(o.stream, &h, "secret", 6), nullptr);
  EXPECT_EQ(log.lines(), std::vector<std::string>{
                             "PBKDF2 iteration count 9999001 is above the limit of 9999000"});
  streamClose(o.stream);
}

// A file that answers a size of its own choosing for its end (seek from the end), while its reads
// give all of its bytes: a size below what the bytes can decode to makes the content limit of a
// container read from it reachable (no real file can decode to its limit, which lies above the
// largest LZSS expansion).
class SizedFile : public Stream {
 public:
  SizedFile(std::string bytes, std::int64_t size) : bytes_(std::move(bytes)), size_(size) {}
  std::int64_t read(void* buffer, std::uint64_t n) override {
    const auto have = static_cast<std::int64_t>(bytes_.size());
    const std::int64_t count =
        std::min<std::int64_t>(static_cast<std::int64_t>(n), std::max<std::int64_t>(have - at_, 0));
    if (count > 0) std::memcpy(buffer, bytes_.data() + at_, static_cast<std::size_t>(count));
    at_ += count;
    return count;
  }
  std::int64_t tell() override { return at_; }
  std::int64_t seek(std::int64_t offset, int whence) override {
    const std::int64_t target = offset + (whence == 0 ? 0 : whence == 1 ? at_ : size_);
    if (whence > 2 || target < 0) return kStreamFailed;
    at_ = target;
    return at_;
  }

 private:
  std::string bytes_;
  std::int64_t size_;
  std::int64_t at_ = 0;
};

TEST(CompressedContainer, ContentUpToTheLimitOpensAndOneByteMoreIsRefused) {
  // A file of 100 bytes may decode to 524,288 bytes (the table above). The content is the MDF id,
  // then back-references of the byte before: exactly `size` bytes.
  constexpr std::int64_t kFileSize = 100;
  constexpr std::uint64_t kLimit = 524288;
  ASSERT_EQ(containerContentLimit(kFileSize), kLimit);
  for (const std::uint64_t size : {kLimit - 1, kLimit, kLimit + 1}) {
    testsupport::LzssBitWriter bits(15, 14);
    for (char c : kMdfId) bits.literal(static_cast<std::uint8_t>(c));
    for (std::uint64_t left = size - kMdfId.size(); left > 0;) {
      const auto length = static_cast<unsigned>(std::min<std::uint64_t>(left, 16384));
      bits.reference(1, length);
      left -= length;
    }
    const std::string file = testsupport::compressedContainerFromBits(
        bits.finish(), {.windowBits = 15, .lookaheadBits = 14, .footer = false});
    SizedFile input(file, kFileSize);
    ContainerHeader h{};
    ASSERT_TRUE(containerReadHeader(&input, &h));
    LogCapture log;
    Stream* opened = containerOpenCompressed(&input, &h);
    if (size <= kLimit) {
      ASSERT_NE(opened, nullptr) << size;
      EXPECT_EQ(streamSize(opened), static_cast<std::int64_t>(size));
      EXPECT_TRUE(log.lines().empty());
      streamClose(opened);
    } else {
      EXPECT_EQ(opened, nullptr);
      EXPECT_EQ(log.lines(), std::vector<std::string>{"Decompressed content exceeds 524288 bytes"});
    }
  }
}

TEST(EncryptedContainer, IterationCountsUpToTheBudgetPassTheCheck) {
  // A file cut below its tag is refused silently after the iteration check and before the key
  // derivation, so a count at the limit is checked without deriving a key from it.
  const std::string made = wrapEncrypted(sampleContent(16), "secret", {.iterations = 1});
  const auto withCount = [&](std::uint32_t count) {
    std::string file = made.substr(0, 60);
    const char be[4] = {static_cast<char>(count >> 24), static_cast<char>(count >> 16),
                        static_cast<char>(count >> 8), static_cast<char>(count)};
    file.replace(32, 4, be, 4);
    return file;
  };
  const auto refusedAbove = [](const std::vector<std::string>& lines, std::uint32_t limit) {
    return lines.size() == 1 &&
           lines[0].find("is above the limit of " + std::to_string(limit)) != std::string::npos;
  };
  const struct {
    std::uint32_t count;
    bool aboveLimit;
  } cases[] = {{kContainerMaxIterations - 1, false},
               {kContainerMaxIterations, false},
               {kContainerMaxIterations + 1, true}};
  // One level: the whole budget.
  for (const auto& c : cases) {
    LogCapture log;
    EXPECT_EQ(openToContent(withCount(c.count)), "<null>");
    EXPECT_EQ(refusedAbove(log.lines(), kContainerMaxIterations), c.aboveLimit) << c.count;
    if (!c.aboveLimit) {
      EXPECT_TRUE(log.lines().empty()) << c.count;
    }
  }
  // Nested: the outer level's 1000 iterations are spent; the sum may reach the limit exactly.
  for (const auto& c : cases) {
    const std::string outer = wrapEncrypted(withCount(c.count - 1000), "secret");
    Opened o = openContainer(outer);
    ASSERT_NE(o.stream, nullptr);
    EXPECT_EQ(static_cast<ContainerContentStream*>(o.stream)->iterationBudget(),
              kContainerMaxIterations - 1000);
    ContainerHeader h{};
    ASSERT_TRUE(containerReadHeader(o.stream, &h));
    LogCapture log;
    EXPECT_EQ(containerOpenEncrypted(o.stream, &h, "secret", 6), nullptr);
    EXPECT_EQ(refusedAbove(log.lines(), kContainerMaxIterations - 1000), c.aboveLimit) << c.count;
    if (!c.aboveLimit) {
      EXPECT_TRUE(log.lines().empty()) << c.count;
    }
    streamClose(o.stream);
  }
}

// Content that can hold `gCapacity` bytes: a write beyond them falls short, as a MemoryStream's
// does when memory runs out. Installed as the container's content stream while a test runs.
std::uint64_t gCapacity = 0;

class CappedContent : public Stream {
 public:
  std::int64_t read(void* buffer, std::uint64_t n) override {
    return streamRead(inner_.get(), buffer, n);
  }
  std::int64_t write(const void* buffer, std::uint64_t n) override {
    const std::int64_t at = streamTell(inner_.get());
    if (at < 0 || static_cast<std::uint64_t>(at) + n > gCapacity) return kStreamFailed;
    return streamWrite(inner_.get(), buffer, n);
  }
  std::int64_t tell() override { return streamTell(inner_.get()); }
  std::int64_t seek(std::int64_t offset, int whence) override {
    return streamSeek(inner_.get(), offset, whence);
  }

 private:
  StreamPtr inner_{memoryStreamCreate()};
};

class ContentCapacity {
 public:
  explicit ContentCapacity(Stream* (*make)()) { containerContentStreamCreate = make; }
  ~ContentCapacity() { containerContentStreamCreate = memoryStreamCreate; }
};

// What opening the container of `file` gives: "opened", "refused" or "out of memory".
std::string openOutcome(const std::string& file) {
  const StreamPtr input(memoryOf(file));
  ContainerHeader header{};
  containerReadHeader(input.get(), &header);
  try {
    const StreamPtr opened(header.kind == 0x11
                               ? containerOpenEncrypted(input.get(), &header, "secret", 6)
                               : containerOpenCompressed(input.get(), &header));
    return opened ? "opened" : "refused";
  } catch (const std::bad_alloc&) {
    return "out of memory";
  }
}

// Memory running out is no fault of the file: the opening passes std::bad_alloc on instead of
// refusing the container, whether the content cannot grow or cannot be made at all.
TEST(Containers, MemoryRunningOutIsNotAFormatError) {
  const std::string content = sampleContent(5000);
  LogCapture log;
  {
    ContentCapacity capped([]() -> Stream* { return new CappedContent; });
    for (const std::string& file : {wrapCompressed(content), wrapEncrypted(content, "secret")}) {
      SCOPED_TRACE(static_cast<int>(static_cast<unsigned char>(file[14])));
      gCapacity = content.size() - 1;
      EXPECT_EQ(openOutcome(file), "out of memory");
      gCapacity = content.size();
      EXPECT_EQ(openOutcome(file), "opened");
    }
  }
  {
    ContentCapacity none([]() -> Stream* { return nullptr; });
    EXPECT_EQ(openOutcome(wrapCompressed(content)), "out of memory");
    EXPECT_EQ(openOutcome(wrapEncrypted(content, "secret")), "out of memory");
  }
  EXPECT_TRUE(log.lines().empty());
  // A wrong password is still a refusal.
  EXPECT_EQ(openOutcome(wrapEncrypted(content, "other")), "refused");
}

TEST(Containers, NestOpensLevelByLevel) {
  const std::string content = sampleContent(9000);
  const std::string file =
      wrapEncrypted(wrapCompressed(wrapEncrypted(content, "inner"), {.serial = 7}), "secret");
  Opened outer = openContainer(file);
  ASSERT_NE(outer.stream, nullptr);
  ContainerHeader h{};
  ASSERT_TRUE(containerReadHeader(outer.stream, &h));
  EXPECT_EQ(h.kind, 0x22);
  EXPECT_EQ(h.serial, 7u);
  Stream* middle = containerOpenCompressed(outer.stream, &h);
  streamClose(outer.stream);
  ASSERT_NE(middle, nullptr);
  ASSERT_TRUE(containerReadHeader(middle, &h));
  EXPECT_EQ(h.kind, 0x11);
  Stream* inner = containerOpenEncrypted(middle, &h, "inner", 5);
  streamClose(middle);
  ASSERT_NE(inner, nullptr);
  EXPECT_FALSE(containerReadHeader(inner, &h));
  EXPECT_TRUE(readAll(inner) == content);
  streamClose(inner);
}

}  // namespace
