// Formatted appends to std::string. The printf-style appends format with stb_sprintf, so "%f"
// of NaN and infinities gives "NaN", "Inf" and "-Inf" on every platform.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <ctime>
#include <string>

// Appends the formatted text; a formatter result of 0 or less appends nothing.
void strAppendVFormat(std::string* s, const char* format, va_list args)
    __attribute__((format(printf, 2, 0)));
void strAppendFormat(std::string* s, const char* format, ...) __attribute__((format(printf, 2, 3)));

// The two appends below have no caller in the program and are kept as library API.
//
// Two hex digits per byte, the separator between bytes (0 = none), lower or upper case digits.
void strAppendHex(std::string* s, const unsigned char* bytes, size_t count, char separator,
                  bool upperCase);

// Appends the strftime text of the time; a format that yields no text leaves s unchanged.
void strAppendTime(std::string* s, const char* format, const struct tm* time);
