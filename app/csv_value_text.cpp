#include "app/csv_value_text.h"

#include <algorithm>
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

constexpr char kDigitPairs[] =
    "00010203040506070809101112131415161718192021222324252627282930313233343536373839"
    "40414243444546474849505152535455565758596061626364656667686970717273747576777879"
    "8081828384858687888990919293949596979899";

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

// Writes the eight decimal digits of n (below 10^8), leading zeros included.
inline void writeEightDigits(std::uint32_t n, char* out) {
  const std::uint32_t high = n / 10000;
  const std::uint32_t low = n % 10000;
  std::memcpy(out, kDigitPairs + 2 * (high / 100), 2);
  std::memcpy(out + 2, kDigitPairs + 2 * (high % 100), 2);
  std::memcpy(out + 4, kDigitPairs + 2 * (low / 100), 2);
  std::memcpy(out + 6, kDigitPairs + 2 * (low % 100), 2);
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

// The text of value where it is certain from exact integer arithmetic. stb_sprintf's "%f" takes
// the magnitude a as an integer X of 18 or 19 decimal digits (a times a power of ten, from a
// double-double product whose low part is cut toward zero, so X may be one unit off on either
// side) and rounds X half up to six decimals. For a from 1e-6 to below 1e10 that gives
// a * 10^6 rounded half up, except where a * 10^6 lies within one unit of X, 10^(k - 12) for k
// digits before the point, of a tie (ties themselves are exact products and round up). There,
// and outside that range, this answers 0 and the value is left to csvFormatValueStb.
inline std::size_t formatCertain(double value, char* out) {
  std::uint64_t bits = 0;
  std::memcpy(&bits, &value, sizeof bits);
  const std::uint64_t magnitude = bits & ~(std::uint64_t{1} << 63);
  char* o = out;
  if (bits >> 63) *o++ = '-';
  if (magnitude == 0) {
    std::memcpy(o, "0.000000", 8);
    return static_cast<std::size_t>(o + 8 - out);
  }
  // 1e-6 <= magnitude < 1e10, compared as the bit images of positive doubles.
  constexpr std::uint64_t kLow = 0x3EB0C6F7A0B5ED8Dull;   // 1e-6
  constexpr std::uint64_t kHigh = 0x4202A05F20000000ull;  // 1e10
  if (magnitude < kLow || magnitude >= kHigh) return 0;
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
  if (!(distance == 0 && exact) && distance < kTieMargins[decimalDigits(below)]) return 0;
  const std::uint64_t scaled = below + (fraction >= kHalf ? 1 : 0);
  if (scaled >= kPowersOfTen[16]) return 0;  // 10^10 after rounding
  // All sixteen digits, then the whole part without leading zeros (at least "0"), the point
  // and six decimals. Fixed-length copies: the text has room for kCsvValueTextMax bytes.
  char digits[32] = {};
  writeEightDigits(static_cast<std::uint32_t>(scaled / 100000000u), digits);
  writeEightDigits(static_cast<std::uint32_t>(scaled % 100000000u), digits + 8);
  const std::size_t count = scaled >= kPowersOfTen[7] ? decimalDigits(scaled) : 7;
  const std::size_t wholeDigits = count - 6;
  std::memcpy(o, digits + 16 - count, 16);
  o[wholeDigits] = '.';
  std::memcpy(o + wholeDigits + 1, digits + 10, 8);
  return static_cast<std::size_t>(o + wholeDigits + 7 - out);
}

}  // namespace

std::size_t csvFormatValue(double value, char* out) {
  const std::size_t length = formatCertain(value, out);
  return length != 0 ? length : csvFormatValueStb(value, out);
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
