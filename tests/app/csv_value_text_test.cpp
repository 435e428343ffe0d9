#include "app/csv_value_text.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

std::string fast(double v) {
  char text[kCsvValueTextMax];
  return std::string(text, csvFormatValue(v, text));
}

std::string reference(double v) {
  char text[kCsvValueTextMax];
  return std::string(text, csvFormatValueStb(v, text));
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

}  // namespace
