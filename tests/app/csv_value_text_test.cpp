#include "app/csv_value_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "platform/string_append.h"

namespace {

std::string fast(double v) {
  char text[kCsvValueTextMax];
  return std::string(text, csvFormatValue(v, text));
}

std::string reference(double v) {
  char text[kCsvValueTextMax];
  return std::string(text, csvFormatValueStb(v, text));
}

// The text the program printed with stb_sprintf's "%f" before values had their own formatter.
std::string printed(double v) {
  std::string text;
  strAppendFormat(&text, "%f", v);
  return text;
}

// Compares csvFormatValue and csvFormatValueCopy with printf's "%f" over values; the copy holds
// the text when it is short enough and is never written beyond its room.
void expectPrintedText(const std::vector<double>& values) {
  int mismatches = 0;
  for (double v : values) {
    const std::string want = printed(v);
    const std::string got = fast(v);
    char out[kCsvValueTextMax];
    char copy[kCsvValueCopyBytes + 8];
    std::memset(copy, '#', sizeof copy);
    const std::size_t length = csvFormatValueCopy(v, out, copy);
    const std::string copied(out, length);
    const bool copyOk = std::string(copy + kCsvValueCopyBytes, 8) == "########" &&
                        (length > kCsvValueCopyBytes || std::string(copy, length) == want);
    if ((got != want || copied != want || !copyOk) && ++mismatches <= 10) {
      ADD_FAILURE() << std::hexfloat << v << ": \"" << got << "\" and \"" << copied << "\" (copy "
                    << (copyOk ? "ok" : "wrong") << "), expected \"" << want << "\"";
    }
  }
  EXPECT_EQ(mismatches, 0);
}

// Edges of the integer layout: its range ends, signs, carries into a new digit, exact ties of
// the sixth decimal (odd multiples of 1/128) and values within a hair of a tie that the
// reference rounds the other way than the exact value would (its digits come from a product
// that may be one unit off in the 18th digit).
TEST(CsvValueText, EdgesPrintAsTheReferenceDoes) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0.0, "0.000000"},
      {-0.0, "-0.000000"},
      {1.5, "1.500000"},
      {-2.5, "-2.500000"},
      {600.25, "600.250000"},
      {1e-6, "0.000001"},
      {-1e-6, "-0.000001"},
      {4e-7, "0.000000"},
      {-4e-7, "-0.000000"},
      {6e-7, "0.000001"},
      {0.0078125, "0.007813"},    // 1/128: a tie, rounded away from zero
      {-0.0234375, "-0.023438"},  // 3/128
      {0.9999995, "1.000000"},
      {9.9999999, "10.000000"},
      {0.1, "0.100000"},
      {1710028798.25, "1710028798.250000"},
      {9999999999.999998, "9999999999.999998"},
      {9999999999.9999995, "10000000000.000000"},
      {1e10, "10000000000.000000"},
      {-1e10, "-10000000000.000000"},
      {0x1.f4205b9389b52p+12, "8002.022358"},        // 8002.02235749999999825...
      {0x1.c626094c81047p+30, "1904837203.125994"},  // 1904837203.12599349...
      {0x1.b0dfdb7cfe586p+10, "1731.497772"},        // 1731.49777149999999892...
      {1e30, "1000000000000000019000000000000.000000"},
      {inf, "Inf"},
      {-inf, "-Inf"},
      {nan, "NaN"},
      {-nan, "-NaN"},
      {std::numeric_limits<double>::denorm_min(), "0.000000"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reference(c.value), c.text) << std::hexfloat << c.value;
    EXPECT_EQ(fast(c.value), c.text) << std::hexfloat << c.value;
  }
}

// A seeded sample of what decoding and frame times give, of ties and their neighbours and of
// any bit pattern: the same bytes as the reference.
TEST(CsvValueText, SampleMatchesTheReference) {
  std::mt19937_64 random(20241214);
  const auto real = [&random]() { return static_cast<double>(random() >> 11) * 0x1.0p-53; };
  std::vector<double> values;
  const double factors[] = {1, 0.1, 0.01, 0.001, 0.5, 0.0078125, 0.00390625, 0.05, 3.7, 1e-5};
  const double offsets[] = {0, -40, -3276.8, 0.5, -327.68};
  for (int i = 0; i < 40000; ++i) {
    const auto raw = static_cast<std::int64_t>(random() >> (random() % 64)) * (i % 2 ? 1 : -1);
    values.push_back(static_cast<double>(raw) * factors[random() % 10] + offsets[random() % 5]);
    values.push_back(1.7e9 + real() * 1e8);
    const double tie =
        (std::floor(real() * std::ldexp(1.0, static_cast<int>(random() % 40))) * 2 + 1) / 128.0;
    const double decimalTie =
        (std::floor(real() * std::pow(10.0, static_cast<double>(random() % 16))) + 0.5) / 1e6;
    for (double v : {tie, decimalTie}) {
      values.push_back(v);
      values.push_back(std::nextafter(v, 0.0));
      values.push_back(std::nextafter(v, HUGE_VAL));
    }
    std::uint64_t bits = random();
    double any = 0.0;
    std::memcpy(&any, &bits, sizeof any);
    values.push_back(any);
  }
  int mismatches = 0;
  for (double v : values) {
    const std::string got = fast(v);
    const std::string want = reference(v);
    if (got != want && ++mismatches <= 10)
      ADD_FAILURE() << std::hexfloat << v << ": \"" << got << "\", expected \"" << want << "\"";
  }
  EXPECT_EQ(mismatches, 0);
}

// The edges of every range the formatter treats apart, each with its neighbours a few units in the
// last place either way and of either sign: powers of ten (the digit counts, the range of the
// integer layout from 1e-6 to 1e10, the rounding of 9.9999995 into a new digit), ties of the
// sixth decimal, 2^53 and the 64-bit integer limits, the smallest and largest doubles and the
// denormals, NaN and the infinities.
TEST(CsvValueText, BoundariesPrintAsPrintfDoes) {
  std::vector<double> centres = {0.0,
                                 0x1p53,
                                 0x1p63,
                                 0x1p64,
                                 static_cast<double>(INT64_MAX),
                                 static_cast<double>(INT64_MIN),
                                 static_cast<double>(UINT64_MAX),
                                 std::numeric_limits<double>::min(),
                                 std::numeric_limits<double>::max(),
                                 std::numeric_limits<double>::denorm_min(),
                                 std::nextafter(std::numeric_limits<double>::min(), 0.0),
                                 std::numeric_limits<double>::infinity(),
                                 std::numeric_limits<double>::quiet_NaN(),
                                 1.7e9,
                                 0x1p52 / 1e6,  // the products of doubles that are exact below
                                 4503599627.3671875,   // a tie just below 2^52 / 10^6
                                 4503599627.3828125};  // and just above it
  for (int e = -12; e <= 22; ++e) {
    const double p = std::pow(10.0, e);
    centres.push_back(p);
    centres.push_back(p * 0.5);
    centres.push_back(p * 5e-7);      // the tie of the sixth decimal below p
    centres.push_back(p - 5e-7);      // rounds up to p
    centres.push_back(p * 9.999995);  // near the next digit count
    centres.push_back(std::ldexp(1.0, e * 3));
  }
  for (double d = 0.5; d < 200.0; d += 1.0) centres.push_back(d / 1e6);    // the ties x.5e-6
  for (double d = 1.0; d < 256.0; d += 2.0) centres.push_back(d / 128.0);  // binary ties
  std::vector<double> values;
  for (double c : centres) {
    for (double v : {c, -c}) {
      double below = v;
      double above = v;
      values.push_back(v);
      for (int k = 0; k < 3; ++k) {
        below = std::nextafter(below, -HUGE_VAL);
        above = std::nextafter(above, HUGE_VAL);
        values.push_back(below);
        values.push_back(above);
      }
    }
  }
  std::uint64_t bits = 0x7FF8000000000001ull;  // a NaN with a payload
  double payloadNaN = 0.0;
  std::memcpy(&payloadNaN, &bits, sizeof payloadNaN);
  values.push_back(payloadNaN);
  values.push_back(-payloadNaN);
  expectPrintedText(values);
}

// What decoding gives: raw integers of the usual field widths (both signs, their limits) times
// the usual factors plus the usual offsets, the product rounded before the offset is added, and
// 32-bit floats widened to doubles. Seeded, so a failure repeats.
TEST(CsvValueText, DecodedValuesPrintAsPrintfDoes) {
  std::mt19937_64 random(20261214);
  const double factors[] = {1,    0.1,   0.01,    0.001,    0.0001, 1e-5,      1e-6,
                            0.05, 0.125, 0.03125, 0.0625,   0.5,    0.0078125, 1 / 3.0,
                            0.2,  2.5,   100,     0.000001, 1e3,    0.4,       0.00390625};
  const double offsets[] = {0, -40, -273.15, 0.5, -3276.8, -327.68, -1e4, 1e9, -0.5, 250};
  const int widths[] = {1, 2, 4, 7, 8, 10, 12, 15, 16, 20, 24, 31, 32, 40, 52, 53, 63, 64};
  std::vector<double> values;
  for (int i = 0; i < 60000; ++i) {
    const int width = widths[random() % std::size(widths)];
    const std::uint64_t mask = width == 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << width) - 1;
    std::uint64_t raw = random() & mask;
    if (i % 7 == 0) raw = mask;  // the largest raw value, and below as a signed one the smallest
    const double x = i % 2 == 0 ? static_cast<double>(raw)
                                : static_cast<double>(static_cast<std::int64_t>(
                                      width < 64 && (raw >> (width - 1)) & 1 ? raw | ~mask : raw));
    const double scaled = x * factors[random() % std::size(factors)];
    values.push_back(scaled + offsets[random() % std::size(offsets)]);
    float f = 0.0f;
    const auto floatBits = static_cast<std::uint32_t>(random());
    std::memcpy(&f, &floatBits, sizeof f);
    values.push_back(static_cast<double>(f));
  }
  expectPrintedText(values);
}

}  // namespace
