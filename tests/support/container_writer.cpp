/*
 * Builds container files byte by byte: a shared 20-byte header, then either an LZSS-compressed
 * payload or an AES-256-GCM-sealed payload. For compression, lzssCompress runs a greedy hash-chain
 * search and hands literal and back-reference tokens to LzssBitWriter. compressedContainerFromBits
 * then adds the header, the two parameter fields and an optional CRC footer around the bit stream.
 * For encryption, the key comes from a PBKDF2 written out over mbed TLS HMAC, and the content is
 * sealed with the file's prefix as additional authenticated data. Crypto failures come back as an
 * empty string, and wrapEncrypted passes that on unchanged.
 */
#include "tests/support/container_writer.h"

#include <mbedtls/gcm.h>
#include <mbedtls/md.h>

#include <algorithm>
#include <vector>

namespace testsupport {

namespace {

// Appends v most significant byte first, so 0x1A2B3C4D becomes the bytes 1A 2B 3C 4D.
void appendU32Be(std::string& out, std::uint32_t v) {
  out.push_back(static_cast<char>((v >> 24) & 0xFF));
  out.push_back(static_cast<char>((v >> 16) & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
  out.push_back(static_cast<char>(v & 0xFF));
}

// Reinterprets a byte array as chars without copying; the view lives only as long as the array.
template <std::size_t N>
std::string_view asView(const std::array<std::uint8_t, N>& a) {
  return {reinterpret_cast<const char*>(a.data()), N};
}

}  // namespace

std::string containerHeaderBytes(std::uint8_t kind, std::uint32_t serial, std::uint8_t flagA,
                                 std::uint8_t flagB, std::uint8_t version) {
  // The 12 text bytes fill offsets 0 to 11, so the four single bytes land at 12 to 15 and the
  // serial at 16 to 19, making 20 bytes.
  std::string out = "Generic File";
  out.push_back(static_cast<char>(flagA));
  out.push_back(static_cast<char>(flagB));
  out.push_back(static_cast<char>(kind));
  out.push_back(static_cast<char>(version));
  appendU32Be(out, serial);
  return out;
}

LzssBitWriter::LzssBitWriter(unsigned windowBits, unsigned lookaheadBits)
    : windowBits_(windowBits), lookaheadBits_(lookaheadBits) {}

// Emits the low count bits of value, highest first, into current_; each full byte goes to out_,
// and leftover bits wait in current_ for the next call or finish().
void LzssBitWriter::bits(std::uint32_t value, unsigned count) {
  for (unsigned i = count; i-- > 0;) {
    current_ = static_cast<std::uint8_t>((current_ << 1) | ((value >> i) & 1u));
    if (++used_ == 8) {
      out_.push_back(static_cast<char>(current_));
      current_ = 0;
      used_ = 0;
    }
  }
}

void LzssBitWriter::literal(std::uint8_t byte) {
  bits(1, 1);
  bits(byte, 8);
}

// Both fields are stored minus one, so distance 2^windowBits and length 2^lookaheadBits still fit
// their bit widths; a distance or length of 0 would wrap and keep only the low bits.
void LzssBitWriter::reference(unsigned distance, unsigned length) {
  bits(0, 1);
  bits(distance - 1, windowBits_);
  bits(length - 1, lookaheadBits_);
}

std::string LzssBitWriter::finish() {
  if (used_ != 0) {
    // Left-aligns the partial byte, e.g. three used bits 101 become 10100000.
    out_.push_back(static_cast<char>(current_ << (8 - used_)));
    current_ = 0;
    used_ = 0;
  }
  return std::move(out_);
}

std::string lzssCompress(std::string_view data, unsigned windowBits, unsigned lookaheadBits) {
  const std::size_t n = data.size();
  const std::size_t window = std::size_t{1} << windowBits;
  const std::size_t maxLength = std::size_t{1} << lookaheadBits;
  // Bits one back-reference token costs, against 9 for each literal it replaces.
  const unsigned referenceCost = 1 + windowBits + lookaheadBits;
  constexpr std::size_t kHashSize = 1u << 15;
  constexpr int kMaxChain = 256;

  std::vector<std::int64_t> head(kHashSize, -1);
  // prev[i] links position i to the previous position with the same 3-byte hash, so each chain
  // runs from newer to older positions.
  std::vector<std::int64_t> prev(n, -1);
  auto hashAt = [&](std::size_t i) {
    const auto b0 = static_cast<std::uint8_t>(data[i]);
    const auto b1 = static_cast<std::uint8_t>(data[i + 1]);
    const auto b2 = static_cast<std::uint8_t>(data[i + 2]);
    return ((b0 << 10) ^ (b1 << 5) ^ b2) & (kHashSize - 1);
  };
  // Positions within two bytes of the end are never hashed, because hashAt reads three bytes.
  auto insert = [&](std::size_t i) {
    if (i + 3 > n) return;
    const std::size_t h = hashAt(i);
    prev[i] = head[h];
    head[h] = static_cast<std::int64_t>(i);
  };

  LzssBitWriter writer(windowBits, lookaheadBits);
  std::size_t i = 0;
  while (i < n) {
    std::size_t bestLength = 0;
    std::size_t bestDistance = 0;
    if (i + 3 <= n) {
      const std::size_t limit = std::min(maxLength, n - i);
      // Only positions already inserted are in the chains, so every candidate lies before i and
      // the distance is at least 1.
      std::int64_t candidate = head[hashAt(i)];
      for (int depth = 0; candidate >= 0 && depth < kMaxChain; ++depth) {
        const std::size_t distance = i - static_cast<std::size_t>(candidate);
        // Chains run toward older positions, so once one candidate is out of the window every
        // later one is too.
        if (distance > window) break;
        std::size_t length = 0;
        // The source may run into the bytes being produced: compare byte by byte.
        while (length < limit &&
               data[static_cast<std::size_t>(candidate) + length] == data[i + length]) {
          ++length;
        }
        if (length > bestLength) {
          bestLength = length;
          bestDistance = distance;
          // A match as long as the limit cannot be beaten, so the search ends early.
          if (length == limit) break;
        }
        candidate = prev[static_cast<std::size_t>(candidate)];
      }
    }
    // With windowBits 12 and lookaheadBits 4 a reference costs 17 bits, so a 3-byte match (27
    // literal bits) is taken; with 15 and 14 it costs 30 bits and a 3-byte match stays literal.
    if (bestLength >= 3 && bestLength * 9 > referenceCost) {
      writer.reference(static_cast<unsigned>(bestDistance), static_cast<unsigned>(bestLength));
      // Every covered position is hashed so later matches can start inside this one.
      for (std::size_t k = 0; k < bestLength; ++k) insert(i + k);
      i += bestLength;
    } else {
      writer.literal(static_cast<std::uint8_t>(data[i]));
      insert(i);
      ++i;
    }
  }
  return writer.finish();
}

std::uint32_t crcRegister(std::string_view data) {
  std::uint32_t crc = 0xFFFFFFFFu;
  for (char c : data) {
    crc ^= static_cast<std::uint8_t>(c);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1u) ? (crc >> 1) ^ 0xEDB88320u : crc >> 1;
    }
  }
  return crc;
}

std::string compressedContainerFromBits(std::string_view lzssBits, const CompressOptions& options) {
  const std::uint8_t flag = options.footer ? 1 : 0;
  std::string out = containerHeaderBytes(kContainerKindCompressed, options.serial, flag, flag);
  appendU32Be(out, options.lookaheadBits);
  // The window field holds the window size, not its bit count: windowBits 12 gives 4096.
  appendU32Be(out, std::uint32_t{1} << options.windowBits);
  out.append(lzssBits);
  // The CRC covers only the LZSS bytes, not the header or the two parameter fields.
  if (options.footer) appendU32Be(out, crcRegister(lzssBits));
  return out;
}

std::string wrapCompressed(std::string_view content, const CompressOptions& options) {
  return compressedContainerFromBits(
      lzssCompress(content, options.windowBits, options.lookaheadBits), options);
}

std::string pbkdf2HmacSha256(std::string_view password, std::string_view salt,
                             std::uint32_t iterations, std::size_t keyLength) {
  const mbedtls_md_info_t* info = mbedtls_md_info_from_type(MBEDTLS_MD_SHA256);
  mbedtls_md_context_t ctx;
  mbedtls_md_init(&ctx);
  std::string key;
  // The third argument of mbedtls_md_setup enables HMAC on the context; ok then carries any
  // failure through every later step.
  bool ok = info != nullptr && mbedtls_md_setup(&ctx, info, 1) == 0;
  const auto* pw = reinterpret_cast<const unsigned char*>(password.data());
  auto hmac = [&](const unsigned char* a, std::size_t aLen, const unsigned char* b,
                  std::size_t bLen, unsigned char* out) {
    // Short-circuiting skips all remaining HMAC calls once one has failed, and the loops below
    // stop on ok.
    ok = ok && mbedtls_md_hmac_starts(&ctx, pw, password.size()) == 0 &&
         mbedtls_md_hmac_update(&ctx, a, aLen) == 0 &&
         (bLen == 0 || mbedtls_md_hmac_update(&ctx, b, bLen) == 0) &&
         mbedtls_md_hmac_finish(&ctx, out) == 0;
  };
  // Block indices start at 1 and are written big-endian; each block gives 32 bytes, and the last
  // one is cut to fit keyLength.
  for (std::uint32_t block = 1; ok && key.size() < keyLength; ++block) {
    unsigned char index[4] = {
        static_cast<unsigned char>(block >> 24), static_cast<unsigned char>(block >> 16),
        static_cast<unsigned char>(block >> 8), static_cast<unsigned char>(block)};
    unsigned char u[32];
    unsigned char t[32];
    hmac(reinterpret_cast<const unsigned char*>(salt.data()), salt.size(), index, 4, u);
    std::copy(u, u + 32, t);
    // U1 is already in t, so iterations 0 and 1 both give T = U1; each later round feeds the
    // previous U back in and XORs it into t.
    for (std::uint32_t round = 1; ok && round < iterations; ++round) {
      hmac(u, 32, nullptr, 0, u);
      for (int k = 0; k < 32; ++k) t[k] ^= u[k];
    }
    key.append(reinterpret_cast<const char*>(t), std::min<std::size_t>(32, keyLength - key.size()));
  }
  mbedtls_md_free(&ctx);
  // keyLength 0 also answers an empty string, because no block is produced.
  return ok ? key : std::string();
}

std::string aes256GcmSeal(std::string_view key, std::string_view nonce, std::string_view aad,
                          std::string_view plaintext) {
  // AES-256 needs exactly a 32-byte key; any other length is refused before mbed TLS is touched.
  if (key.size() != 32) return {};
  mbedtls_gcm_context gcm;
  mbedtls_gcm_init(&gcm);
  // Ciphertext fills the first plaintext.size() bytes and the 16-byte tag is written straight into
  // the tail.
  std::string out(plaintext.size() + 16, '\0');
  auto* outBytes = reinterpret_cast<unsigned char*>(out.data());
  bool ok =
      mbedtls_gcm_setkey(&gcm, MBEDTLS_CIPHER_ID_AES,
                         reinterpret_cast<const unsigned char*>(key.data()), 256) == 0 &&
      mbedtls_gcm_crypt_and_tag(&gcm, MBEDTLS_GCM_ENCRYPT, plaintext.size(),
                                reinterpret_cast<const unsigned char*>(nonce.data()), nonce.size(),
                                reinterpret_cast<const unsigned char*>(aad.data()), aad.size(),
                                reinterpret_cast<const unsigned char*>(plaintext.data()), outBytes,
                                16, outBytes + plaintext.size()) == 0;
  mbedtls_gcm_free(&gcm);
  return ok ? out : std::string();
}

std::string wrapEncrypted(std::string_view content, std::string_view password,
                          const EncryptOptions& options) {
  std::string out = containerHeaderBytes(kContainerKindEncrypted, options.serial, options.flagA,
                                         options.flagB, options.version);
  out.append(asView(options.nonce));
  appendU32Be(out, options.iterations);
  out.append(asView(options.salt));
  // The key is derived from the same salt bytes that were just written into the header.
  const std::string key = pbkdf2HmacSha256(password, asView(options.salt), options.iterations, 32);
  if (key.empty()) return {};
  // out holds exactly bytes 0 to 51 here (20 header, 12 nonce, 4 iterations, 16 salt), so it must
  // be complete before sealing; changing any of those bytes afterwards changes the expected tag.
  const std::string sealed = aes256GcmSeal(key, asView(options.nonce), out, content);
  if (sealed.empty()) return {};
  return out + sealed;
}

}  // namespace testsupport
