#include "input/container.h"

#include <mbedtls/cipher.h>
#include <mbedtls/md.h>
#include <mbedtls/pkcs5.h>
#include <mbedtls/platform_util.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <memory>
#include <new>
#include <string_view>

#include "platform/binary_cursor.h"
#include "platform/crc32.h"
#include "platform/log.h"
#include "platform/lzss.h"
#include "platform/window_stream.h"

namespace {

constexpr char kMagic[12] = {'G', 'e', 'n', 'e', 'r', 'i', 'c', ' ', 'F', 'i', 'l', 'e'};
constexpr std::int64_t kCompressedDataOffset = 28;
constexpr std::int64_t kEncryptedAadSize = 52;
constexpr std::int64_t kTagSize = 16;
constexpr std::int64_t kEncryptedMinimumSize = kEncryptedAadSize + kTagSize;
constexpr std::uint64_t kCopyPiece = 4096;
constexpr std::uint64_t kCipherPiece = 512;
// Each byte of LZSS data decodes to fewer than 4370 bytes: the longest back-reference, 1 + 15 + 14
// bits, copies 16384 bytes.
constexpr std::uint64_t kMaxExpansion = 4370;

// Reads until n bytes arrived or a read yields nothing; answers the count.
std::uint64_t readFully(Stream* stream, void* buffer, std::uint64_t n) {
  auto* out = static_cast<unsigned char*>(buffer);
  std::uint64_t got = 0;
  while (got < n) {
    const std::int64_t r = streamRead(stream, out + got, n - got);
    if (r <= 0) break;
    got += static_cast<std::uint64_t>(r);
  }
  return got;
}

// Appends to a container's content, an in-memory stream: a write that falls short is memory
// running out, which is no fault of the file.
void writeContent(Stream* content, const void* buffer, std::uint64_t n) {
  if (n != 0 && streamWrite(content, buffer, n) != static_cast<std::int64_t>(n)) {
    throw std::bad_alloc();
  }
}

// A stream of the reading chain, whose making fails only when memory runs out.
Stream* madeOrThrow(Stream* stream) {
  if (stream == nullptr) throw std::bad_alloc();
  return stream;
}

// Whether bytes[0, n) begin with prefix, letters in any case.
bool startsWithAnyCase(const unsigned char* bytes, std::uint64_t n, std::string_view prefix) {
  if (n < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    const auto lower = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; };
    if (lower(bytes[i]) != lower(static_cast<unsigned char>(prefix[i]))) return false;
  }
  return true;
}

// Whether a content that starts with bytes[0, n) may go on: an MDF file (the file ids the MDF
// reader accepts: "MDF     " and the unfinished "UnFinMF ", any case) or another container.
// Undecided while fewer than 12 bytes are out and more may come; an empty content passes.
enum class ContentStart { Undecided, Accepted, Refused };

ContentStart judgeStart(const unsigned char* bytes, std::uint64_t n, bool ended) {
  if (startsWithAnyCase(bytes, n, "MDF") || startsWithAnyCase(bytes, n, "UnFinMF")) {
    return ContentStart::Accepted;
  }
  if (n >= sizeof kMagic && std::memcmp(bytes, kMagic, sizeof kMagic) == 0) {
    return ContentStart::Accepted;
  }
  if (n >= sizeof kMagic || (ended && n > 0)) return ContentStart::Refused;
  return ended ? ContentStart::Accepted : ContentStart::Undecided;
}

// Copies the LZSS output into the content. The end of the data and a decoding error both end
// the copy; content beyond limit bytes and content that starts as neither an MDF file nor a
// container (checked as soon as its first bytes are out) fail it. A content write that falls short
// throws std::bad_alloc, so that a container never opens with silently truncated content.
bool copyContent(Stream* src, Stream* dst, std::uint64_t limit) {
  unsigned char piece[kCopyPiece];
  unsigned char start[sizeof kMagic];
  std::uint64_t total = 0;
  ContentStart judged = ContentStart::Undecided;
  for (;;) {
    const std::int64_t r = streamRead(src, piece, sizeof piece);
    if (judged == ContentStart::Undecided) {
      const std::uint64_t got = r > 0 ? static_cast<std::uint64_t>(r) : 0;
      const std::uint64_t take = std::min<std::uint64_t>(got, sizeof start - total);
      std::memcpy(start + total, piece, take);
      judged = judgeStart(start, total + take, got == 0);
      if (judged == ContentStart::Refused) {
        BC_LOG(kLogError, "Decompressed content is neither an MDF file nor a container");
        return false;
      }
    }
    if (r <= 0) return true;
    total += static_cast<std::uint64_t>(r);
    if (total > limit) {
      BC_LOG(kLogError, "Decompressed content exceeds %llu bytes",
             static_cast<unsigned long long>(limit));
      return false;
    }
    writeContent(dst, piece, static_cast<std::uint64_t>(r));
  }
}

// The streams of the reading chain, closed from the top down; none of them closes the stream
// below it.
struct ReadingChain {
  StreamPtr window;
  StreamPtr crc;
  StreamPtr lzss;
  void closeAll() {
    lzss.reset();
    crc.reset();
    window.reset();
  }
};

struct CipherGuard {
  mbedtls_cipher_context_t ctx;
  CipherGuard() { mbedtls_cipher_init(&ctx); }
  ~CipherGuard() { mbedtls_cipher_free(&ctx); }
};

struct KeyGuard {
  unsigned char key[32] = {};
  ~KeyGuard() { mbedtls_platform_zeroize(key, sizeof key); }
};

// The fields of an encrypted container's header after the common 20 bytes.
struct EncryptionFields {
  unsigned char nonce[12];
  std::uint32_t iterations = 0;
  unsigned char salt[16];
};

bool acceptsEncryptedHeader(const ContainerHeader& header) {
  return header.kind == static_cast<std::uint8_t>(ContainerKind::Encrypted) &&
         header.version == 1 && header.flagA <= 1 && header.flagB == 0;
}

bool readEncryptionFields(Stream* stream, EncryptionFields* out) {
  streamSeek(stream, 20, 0);
  BinaryCursor cursor;
  cursorInit(&cursor, stream);
  return cursorReadBytes(&cursor, out->nonce, sizeof out->nonce) &&
         cursorReadU32Be(&cursor, &out->iterations) &&
         cursorReadBytes(&cursor, out->salt, sizeof out->salt);
}

bool deriveKey(const char* password, std::size_t passwordLength, const unsigned char* salt,
               std::uint32_t iterations, unsigned char* key) {
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  if (info == nullptr) return false;
  mbedtls_md_context_t md;
  mbedtls_md_init(&md);
  int rc = mbedtls_md_setup(&md, info, 1);
  if (rc == 0) {
    rc = mbedtls_pkcs5_pbkdf2_hmac(&md, reinterpret_cast<const unsigned char*>(password),
                                   passwordLength, salt, 16, iterations, 32, key);
  }
  mbedtls_md_free(&md);
  if (rc == MBEDTLS_ERR_MD_ALLOC_FAILED) throw std::bad_alloc();
  return rc == 0;
}

// AES-256-GCM set up for decryption with the key derived from the password, the nonce given.
bool startDecryption(CipherGuard* cipher, const char* password, std::size_t passwordLength,
                     const EncryptionFields& fields) {
  KeyGuard key;
  if (!deriveKey(password, passwordLength, fields.salt, fields.iterations, key.key)) return false;
  const mbedtls_cipher_info_t* info = mbedtls_cipher_info_from_type(MBEDTLS_CIPHER_AES_256_GCM);
  if (info == nullptr) return false;
  const int setup = mbedtls_cipher_setup(&cipher->ctx, info);
  if (setup == MBEDTLS_ERR_CIPHER_ALLOC_FAILED) throw std::bad_alloc();
  return setup == 0 && mbedtls_cipher_setkey(&cipher->ctx, key.key, 256, MBEDTLS_DECRYPT) == 0 &&
         mbedtls_cipher_set_iv(&cipher->ctx, fields.nonce, sizeof fields.nonce) == 0 &&
         mbedtls_cipher_reset(&cipher->ctx) == 0;
}

// Reads the tag at the end of the file (of size bytes), then hands the header bytes to the cipher
// as additional authenticated data; the stream is left at the start of the ciphertext.
bool readTagAndAad(Stream* stream, std::int64_t size, CipherGuard* cipher, unsigned char* tag) {
  if (streamSeek(stream, size - kTagSize, 0) != size - kTagSize ||
      readFully(stream, tag, kTagSize) < static_cast<std::uint64_t>(kTagSize)) {
    return false;
  }
  unsigned char aad[kEncryptedAadSize];
  return streamSeek(stream, 0, 0) == 0 && readFully(stream, aad, sizeof aad) == sizeof aad &&
         mbedtls_cipher_update_ad(&cipher->ctx, aad, sizeof aad) == 0;
}

// Decrypts length bytes of ciphertext read from stream into content. GCM takes whole blocks in
// every update but the last: each piece is read in full.
bool decryptBody(Stream* stream, std::uint64_t length, CipherGuard* cipher, Stream* content) {
  unsigned char in[kCipherPiece];
  unsigned char out[kCipherPiece + 16];
  std::uint64_t remaining = length;
  while (remaining > 0) {
    const std::uint64_t want = remaining < kCipherPiece ? remaining : kCipherPiece;
    if (readFully(stream, in, want) < want) return false;
    std::size_t produced = 0;
    if (mbedtls_cipher_update(&cipher->ctx, in, want, out, &produced) != 0) return false;
    writeContent(content, out, produced);
    remaining -= want;
  }
  std::size_t produced = 0;
  if (mbedtls_cipher_finish(&cipher->ctx, out, &produced) != 0) return false;
  writeContent(content, out, produced);
  mbedtls_platform_zeroize(out, sizeof out);
  return true;
}

}  // namespace

// The bound for containers decoded from stream: that of the outer file when stream is itself the
// content of a container, else kContainerExpansionLimit bytes per byte of stream, at least
// kContainerMinContentLimit and at most kMaxExpansion per byte, rounded up to a power of two (a
// MemoryStream's capacity is one, so its growth by doubling never passes the bound).
static std::uint64_t contentLimitOf(Stream* stream) {
  if (const auto* content = dynamic_cast<const ContainerContentStream*>(stream)) {
    return content->contentLimit();
  }
  const std::int64_t size = streamSize(stream);
  return containerContentLimit(size < 0 ? UINT64_MAX : static_cast<std::uint64_t>(size));
}

std::uint64_t containerContentLimit(std::uint64_t fileSize) {
  constexpr std::uint64_t kLargest = std::uint64_t{1} << 62;
  if (fileSize > kLargest / kMaxExpansion) return kLargest;
  const std::uint64_t limit =
      std::min(fileSize * kMaxExpansion,
               std::max(fileSize * kContainerExpansionLimit, kContainerMinContentLimit));
  return std::bit_ceil(limit);
}

// PBKDF2 iterations still allowed for encrypted containers opened from stream.
static std::uint32_t iterationBudgetOf(Stream* stream) {
  if (const auto* content = dynamic_cast<const ContainerContentStream*>(stream)) {
    return content->iterationBudget();
  }
  return kContainerMaxIterations;
}

Stream* (*containerContentStreamCreate)() = memoryStreamCreate;

ContainerContentStream::ContainerContentStream(const ContainerHeader& header) : header_(header) {}

ContainerContentStream::~ContainerContentStream() = default;

std::int64_t ContainerContentStream::read(void* buffer, std::uint64_t n) {
  return streamRead(content_.get(), buffer, n);
}

std::int64_t ContainerContentStream::write(const void* buffer, std::uint64_t n) {
  return streamWrite(content_.get(), buffer, n);
}

std::int64_t ContainerContentStream::tell() {
  return streamTell(content_.get());
}

std::int64_t ContainerContentStream::seek(std::int64_t offset, int whence) {
  return streamSeek(content_.get(), offset, whence);
}

int ContainerContentStream::close() {
  const int result = streamClose(content_.release());
  delete this;
  return result;
}

bool containerReadHeader(Stream* stream, ContainerHeader* out) {
  if (stream == nullptr || out == nullptr) return false;
  streamSeek(stream, 0, 0);
  BinaryCursor cursor;
  cursorInit(&cursor, stream);
  bool ok = cursorReadBytes(&cursor, out->magic, sizeof out->magic);
  ok = cursorReadByte(&cursor, &out->flagA) && ok;
  ok = cursorReadByte(&cursor, &out->flagB) && ok;
  ok = cursorReadByte(&cursor, &out->kind) && ok;
  ok = cursorReadByte(&cursor, &out->version) && ok;
  ok = cursorReadU32Be(&cursor, &out->serial) && ok;
  return ok && std::memcmp(out->magic, kMagic, sizeof kMagic) == 0;
}

Stream* containerOpenCompressed(Stream* stream, const ContainerHeader* header) {
  if (stream == nullptr || header == nullptr) return nullptr;
  if (header->kind != static_cast<std::uint8_t>(ContainerKind::Compressed) ||
      header->version != 1 || header->flagA != header->flagB || header->flagA > 1) {
    return nullptr;
  }
  std::unique_ptr<CompressedStream, StreamCloser> result(new CompressedStream(*header));

  streamSeek(stream, 20, 0);
  BinaryCursor cursor;
  cursorInit(&cursor, stream);
  if (!cursorReadU32Be(&cursor, &result->lookaheadField_) ||
      !cursorReadU32Be(&cursor, &result->windowField_)) {
    return nullptr;
  }
  result->content_.reset(madeOrThrow(containerContentStreamCreate()));
  result->contentLimit_ = contentLimitOf(stream);
  result->iterationBudget_ = iterationBudgetOf(stream);

  const bool hasFooter = header->flagB == 1;
  const std::int64_t end = hasFooter ? streamSize(stream) - 4 : -1;
  const auto windowBits = static_cast<std::uint8_t>(
      result->windowField_ == 0 ? 0 : std::countr_zero(result->windowField_));
  const auto lookaheadBits = static_cast<std::uint8_t>(result->lookaheadField_ & 0xFF);

  if (!lzssParametersUsable(windowBits, lookaheadBits)) return nullptr;
  ReadingChain chain;
  chain.window.reset(madeOrThrow(windowStreamCreate(stream, kCompressedDataOffset, end)));
  streamSeek(chain.window.get(), 0, 0);
  chain.crc.reset(madeOrThrow(crcStreamCreate(chain.window.get())));
  chain.lzss.reset(madeOrThrow(lzssStreamCreate(chain.crc.get(), windowBits, lookaheadBits)));

  if (!copyContent(chain.lzss.get(), result->content_.get(), result->contentLimit_)) {
    return nullptr;
  }
  const std::uint32_t computed = crcStreamValue(chain.crc.get());
  chain.closeAll();

  if (hasFooter) {
    unsigned char footer[4];
    if (streamSeek(stream, -4, 2) < 0 || readFully(stream, footer, 4) < 4) {
      BC_LOG(kLogError, "Expected to read out CRC from footer, but found none");
      return nullptr;
    }
    const std::uint32_t expected = (std::uint32_t{footer[0]} << 24) |
                                   (std::uint32_t{footer[1]} << 16) |
                                   (std::uint32_t{footer[2]} << 8) | std::uint32_t{footer[3]};
    if (expected != computed) {
      BC_LOG(kLogError, "Could not validate checksum, expected %08X but found %08X", expected,
             computed);
      return nullptr;
    }
  }
  return result.release();
}

Stream* containerOpenEncrypted(Stream* stream, const ContainerHeader* header, const char* password,
                               std::size_t passwordLength) {
  if (stream == nullptr || header == nullptr || !acceptsEncryptedHeader(*header)) return nullptr;
  if (password == nullptr) {
    if (passwordLength != 0) return nullptr;
    password = "";
  }
  EncryptionFields fields;
  if (!readEncryptionFields(stream, &fields)) return nullptr;

  // The file sets the cost of the key derivation: a count no genuine file uses is refused.
  const std::uint32_t budget = iterationBudgetOf(stream);
  if (fields.iterations > budget) {
    BC_LOG(kLogError, "PBKDF2 iteration count %u is above the limit of %u",
           static_cast<unsigned>(fields.iterations), static_cast<unsigned>(budget));
    return nullptr;
  }

  // A file too short for its tag is refused before the costly key derivation.
  if (streamSeek(stream, 0, 2) < 0) return nullptr;
  const std::int64_t size = streamTell(stream);
  if (size < kEncryptedMinimumSize) return nullptr;

  std::unique_ptr<EncryptedStream, StreamCloser> result(new EncryptedStream(*header));
  result->content_.reset(madeOrThrow(containerContentStreamCreate()));
  result->contentLimit_ = contentLimitOf(stream);
  result->iterationBudget_ = budget - fields.iterations;

  // The content is handed out only after the tag was verified.
  CipherGuard cipher;
  unsigned char tag[kTagSize];
  if (!startDecryption(&cipher, password, passwordLength, fields) ||
      !readTagAndAad(stream, size, &cipher, tag) ||
      !decryptBody(stream, static_cast<std::uint64_t>(size - kEncryptedMinimumSize), &cipher,
                   result->content_.get()) ||
      mbedtls_cipher_check_tag(&cipher.ctx, tag, sizeof tag) != 0) {
    return nullptr;
  }
  return result.release();
}
