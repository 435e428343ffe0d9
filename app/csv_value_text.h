#pragma once
// The "%f" text of one CSV value, as stb_sprintf's printf engine prints it.

#include <cstddef>

// Longest text of one value: sign, 309 digits before the point, the point and 6 digits.
constexpr std::size_t kCsvValueTextMax = 320;

// Writes the "%f" text of value (as stb_sprintf prints it: "NaN", "Inf", "-Inf", "-0.000000")
// to out, which has room for kCsvValueTextMax bytes; answers its length.
std::size_t csvFormatValue(double value, char* out);
