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

}  // namespace

std::size_t csvFormatValue(double value, char* out) {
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
