#pragma once
// The "%f" text of one CSV value, as stb_sprintf's printf engine prints it.

#include <cstddef>

// Longest text of one value: sign, 309 digits before the point, the point and 6 digits.
constexpr std::size_t kCsvValueTextMax = 320;

// Writes the "%f" text of value (as stb_sprintf prints it: "NaN", "Inf", "-Inf", "-0.000000")
// to out, which has room for kCsvValueTextMax bytes; answers its length. Values from 1e-6 to
// 1e10 in magnitude, zero, NaN and the infinities are laid out with integer arithmetic, the
// others by csvFormatValueStb; both give the same bytes for every value.
std::size_t csvFormatValue(double value, char* out);

// Bytes a copy of a short text holds (see csvFormatValueCopy).
constexpr std::size_t kCsvValueCopyBytes = 23;

// csvFormatValue that also writes a text of at most kCsvValueCopyBytes bytes to copy (room for
// kCsvValueCopyBytes bytes, of which only the text's length counts), from the same words it
// stores to out: faster than copying out afterwards. Answers the length.
std::size_t csvFormatValueCopy(double value, char* out, char* copy);

// The same text from stb_sprintf's own digit generation, for every value.
std::size_t csvFormatValueStb(double value, char* out);
