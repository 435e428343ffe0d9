#include "app/csv_value_text.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

// stb_sprintf's own digit generation, private to this file: values print exactly as its "%f"
// prints them, without parsing a format and passing arguments for every value.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wunused-variable"
#define STB_SPRINTF_STATIC
#define STB_SPRINTF_IMPLEMENTATION
#define STB_SPRINTF_NOUNALIGNED
#include <stb/stb_sprintf.h>
#pragma GCC diagnostic pop

namespace {

constexpr std::uint32_t kPrecision = 6;  // digits after the point, as "%f" prints them

__extension__ typedef unsigned __int128 Uint128;

// Powers of ten from 10^0 to 10^19.
constexpr std::uint64_t kPowersOfTen[20] = {1ull,
                                            10ull,
                                            100ull,
                                            1000ull,
                                            10000ull,
                                            100000ull,
                                            1000000ull,
                                            10000000ull,
                                            100000000ull,
                                            1000000000ull,
                                            10000000000ull,
                                            100000000000ull,
                                            1000000000000ull,
                                            10000000000000ull,
                                            100000000000000ull,
                                            1000000000000000ull,
                                            10000000000000000ull,
                                            100000000000000000ull,
                                            1000000000000000000ull,
                                            10000000000000000000ull};

// Decimal digits of n (none for 0).
inline std::size_t decimalDigits(std::uint64_t n) {
  const unsigned bits = 64u - static_cast<unsigned>(__builtin_clzll(n | 1));
  const unsigned guess = (bits * 1233u) >> 12;  // the digits or one less
  return guess + (n >= kPowersOfTen[guess] ? 1u : 0u);
}

// The eight decimal digits of n (below 10^8), leading zeros included, as the characters of a
// little-endian word (the first digit in its lowest byte): the halves of four digits, the pairs
// and the single digits are split in parallel lanes of the word by multiplications with the
// reciprocals of 100 and 10 (exact for lanes below 10000 and 100).
inline std::uint64_t eightDigitWord(std::uint32_t n) {
  std::uint64_t x = (n / 10000) | (static_cast<std::uint64_t>(n % 10000) << 32);
  const std::uint64_t hundreds = ((x * 10486) >> 20) & 0x0000007F0000007Full;
  x = hundreds | ((x - hundreds * 100) << 16);
  const std::uint64_t tens = ((x * 103) >> 10) & 0x000F000F000F000Full;
  x = tens | ((x - tens * 10) << 8);
  return x + 0x3030303030303030ull;
}

// Stores the little-endian word's bytes at out, in the order of the word's bytes.
inline void storeWord(char* out, std::uint64_t word) {
  if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
  std::memcpy(out, &word, sizeof word);
}

// A value's text as three words: `lead` (the sign and the digits of the whole part above its last
// eight; leadLength bytes, at most 3), `body` (the whole part's last eight digits, or all of a
// shorter one, or "NaN"/"Inf"; bodyLength bytes) and `tail` (the point and six decimals, or
// nothing; tailLength bytes). Written by one store of each word, never read back: bytes written
// piecewise and read at once would wait for the stores to complete.
struct ValueWords {
  std::uint64_t lead = 0;
  std::uint64_t body = 0;
  std::uint64_t tail = 0;
  std::uint32_t leadLength = 0;
  std::uint32_t bodyLength = 0;
  std::uint32_t tailLength = 0;
};

// Writes the words' text to out, which has room for 19 bytes (the text and the bytes after it up
// to the end of the last word stored); answers the text's length.
[[gnu::always_inline]] inline std::size_t storeWords(const ValueWords& words, char* out) {
  storeWord(out, words.lead);
  storeWord(out + words.leadLength, words.body);
  storeWord(out + words.leadLength + words.bodyLength, words.tail);
  return words.leadLength + words.bodyLength + words.tailLength;
}

// 2 * 10^(d - 18) as a fraction of 2^64, rounded up, for d = 0 .. 17 digits.
constexpr std::uint64_t kTieMargins[18] = {37ull,
                                           369ull,
                                           3690ull,
                                           36894ull,
                                           368935ull,
                                           3689349ull,
                                           36893489ull,
                                           368934882ull,
                                           3689348815ull,
                                           36893488148ull,
                                           368934881475ull,
                                           3689348814742ull,
                                           36893488147420ull,
                                           368934881474192ull,
                                           3689348814741911ull,
                                           36893488147419104ull,
                                           368934881474191033ull,
                                           3689348814741910324ull};

// a * 10^6 rounded as "%f" rounds it, for a magnitude a from 1e-6 to below 1e10, from exact
// integer arithmetic; false where that is not certain (see certainWords).
inline bool exactScaled(std::uint64_t magnitude, std::uint64_t* scaled) {
  // magnitude = mantissa * 2^-shift exactly, the shift from 19 to 72 in this range.
  const unsigned shift = 1075u - static_cast<unsigned>(magnitude >> 52);
  const std::uint64_t mantissa =
      (magnitude & ((std::uint64_t{1} << 52) - 1)) | (std::uint64_t{1} << 52);
  const Uint128 product = static_cast<Uint128>(mantissa) * 1000000u;
  const std::uint64_t below = static_cast<std::uint64_t>(product >> shift);  // a * 10^6, cut
  // The fraction cut off, in units of 2^-64 (rounded down), and whether that is exact.
  const std::uint64_t fraction = static_cast<std::uint64_t>((product << (128 - shift)) >> 64);
  const bool exact = shift <= 64 || (static_cast<std::uint64_t>(product) &
                                     ((std::uint64_t{1} << (shift - 64)) - 1)) == 0;
  constexpr std::uint64_t kHalf = std::uint64_t{1} << 63;
  const std::uint64_t distance = fraction >= kHalf ? fraction - kHalf : kHalf - fraction;
  if (!(distance == 0 && exact) && distance < kTieMargins[decimalDigits(below)]) return false;
  *scaled = below + (fraction >= kHalf ? 1 : 0);
  return true;
}

// exactScaled by one product of doubles where that is certain, which is for about every value a
// decoder gives and every time; false for the others, which go on to exactScaled. For y = a * 10^6
// rounded to a double below 2^52, the fraction of y is exact and y lies within half a unit in its
// last place of a * 10^6, which is more than the margin of exactScaled for every y of its binade
// (2^(e - 53) against at most 2^(e + 2) * 10^-17). So a * 10^6 within that margin of a tie makes y
// the tie itself (a double too), which is left to exactScaled, and any other y rounds as
// a * 10^6 does.
inline bool quickScaled(std::uint64_t magnitude, std::uint64_t* scaled) {
  const double y = std::bit_cast<double>(magnitude) * 1e6;
  if (y >= 0x1p52) return false;
  const auto whole = static_cast<std::uint64_t>(y);
  const double fraction = y - static_cast<double>(whole);
  if (fraction == 0.5) return false;
  *scaled = whole + (fraction > 0.5 ? 1 : 0);
  return true;
}

// The text of value where it is certain (quickScaled, else exactScaled), as words. stb_sprintf's
// "%f" takes the magnitude a as an integer X of 18 or 19 decimal digits (a times a power of ten,
// from a double-double product whose low part is cut toward zero, so X may be one unit off on
// either side) and rounds X half up to six decimals. For a from 1e-6 to below 1e10 that gives
// a * 10^6 rounded half up, except where a * 10^6 lies within one unit of X, 10^(k - 12) for k
// digits before the point, of a tie (ties themselves are exact products and round up). There,
// and outside that range, this answers false and the value is left to csvFormatValueStb. Zero,
// NaN and the infinities are certain too.
[[gnu::always_inline]] inline bool certainWords(double value, ValueWords* words) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  const std::uint64_t magnitude = bits & ~(std::uint64_t{1} << 63);
  const unsigned sign = static_cast<unsigned>(bits >> 63);
  constexpr std::uint64_t kInfinity = 0x7FF0000000000000ull;
  std::uint64_t scaled = 0;  // the magnitude times 10^6, rounded as "%f" rounds it
  words->lead = sign != 0 ? '-' : 0;
  words->leadLength = sign;
  if (magnitude >= kInfinity) {  // "NaN" or "Inf" after the sign
    words->body = magnitude == kInfinity ? 0x666E49u : 0x4E614Eu;
    words->bodyLength = 3;
    words->tail = 0;
    words->tailLength = 0;
    return true;
  }
  if (magnitude != 0) {
    // 1e-6 <= magnitude < 1e10, compared as the bit images of positive doubles.
    constexpr std::uint64_t kLow = 0x3EB0C6F7A0B5ED8Dull;   // 1e-6
    constexpr std::uint64_t kHigh = 0x4202A05F20000000ull;  // 1e10
    if (magnitude < kLow || magnitude >= kHigh) return false;
    if (!quickScaled(magnitude, &scaled) && !exactScaled(magnitude, &scaled)) return false;
    if (scaled >= kPowersOfTen[16]) return false;  // 10^10 after rounding
  }
  // The whole part (below 10^10): its digits above the last eight after the sign, then the last
  // eight (leading zeros cut from a shorter whole part, which keeps at least "0"); then the point
  // and six decimals ("00dddddd" moved down a byte, its second zero replaced by the point).
  const std::uint64_t whole = scaled / 1000000u;
  const auto decimals = static_cast<std::uint32_t>(scaled - whole * 1000000u);
  if (whole < 100000000u) {
    const auto digits = static_cast<std::uint32_t>(whole >= 10 ? decimalDigits(whole) : 1);
    words->body = eightDigitWord(static_cast<std::uint32_t>(whole)) >> (8 * (8 - digits));
    words->bodyLength = digits;
  } else {
    const auto high = static_cast<std::uint32_t>(whole / 100000000u);  // 1 to 99
    const std::uint64_t highText =
        high < 10 ? '0' + high : ('0' + high / 10) | ('0' + high % 10) << 8;
    words->lead |= highText << (8 * sign);
    words->leadLength += high < 10 ? 1 : 2;
    words->body = eightDigitWord(static_cast<std::uint32_t>(whole - high * 100000000ull));
    words->bodyLength = 8;
  }
  words->tail = ((eightDigitWord(decimals) >> 8) & ~std::uint64_t{0xFF}) | '.';
  words->tailLength = 7;
  return true;
}

}  // namespace

std::size_t csvFormatValue(double value, char* out) {
  ValueWords words;
  return certainWords(value, &words) ? storeWords(words, out) : csvFormatValueStb(value, out);
}

std::size_t csvFormatValueCopy(double value, char* out, char* copy) {
  ValueWords words;
  if (certainWords(value, &words)) {
    storeWords(words, copy);
    return storeWords(words, out);
  }
  const std::size_t length = csvFormatValueStb(value, out);
  if (length <= kCsvValueCopyBytes) std::memcpy(copy, out, kCsvValueCopyBytes);
  return length;
}

std::size_t csvFormatValueStb(double value, char* out) {
  // stbsp__real_to_str writes the significant digits so that they end at digits + 64 (zero
  // alone at digits + 0). With '0' around them, the whole part and the six decimals of every
  // value below 1e32 come out by copies of fixed length: "%f" pads with exactly these zeros.
  constexpr std::ptrdiff_t kZeroed = 96;
  alignas(8) char digits[512];  // the digits are stored as pairs
  std::memset(digits, '0', kZeroed);
  const char* sn = nullptr;
  std::uint32_t l = 0;
  std::int32_t dp = 0;  // digits before the point
  char* o = out;
  if (stbsp__real_to_str(&sn, &l, digits, &dp, value, kPrecision) != 0) *o++ = '-';
  if (!std::isfinite(value)) {  // "NaN" or "Inf"
    std::memcpy(o, sn, 3);
    return static_cast<std::size_t>(o + 3 - out);
  }
  // Whole part: "0" below 1, else the digits and zeros up to the point.
  constexpr std::int32_t kWholeCopy = 32;
  if (dp <= 0) {
    *o++ = '0';
  } else if (dp <= kWholeCopy && sn + kWholeCopy <= digits + kZeroed) {
    std::memcpy(o, sn, kWholeCopy);
    o += dp;
  } else {
    std::memcpy(o, sn, l);
    std::memset(o + l, '0', static_cast<std::uint32_t>(dp) - l);
    o += dp;
  }
  *o++ = '.';
  // Decimals: the digits after the point (zeros between the point and the first digit of a value
  // below 0.1, zeros after the last one), cut after six.
  char decimals[8];
  if (dp >= static_cast<std::int32_t>(l)) {
    std::memset(decimals, '0', sizeof decimals);
  } else {
    std::memcpy(decimals, sn + std::max<std::int32_t>(dp, -static_cast<std::int32_t>(kPrecision)),
                sizeof decimals);
  }
  std::memcpy(o, decimals, kPrecision);
  return static_cast<std::size_t>(o + kPrecision - out);
}
