#include "platform/string_append.h"

#include <climits>
#include <cstring>

#define STB_SPRINTF_IMPLEMENTATION
#define STB_SPRINTF_NOUNALIGNED
#include <stb/stb_sprintf.h>

void strAppendVFormat(std::string* s, const char* format, va_list args) {
  if (!s || !format) return;
  const size_t length = s->size();
  const size_t room = s->capacity() - length;
  va_list again;
  va_copy(again, args);

  // First pass straight into the free room (plus the terminator slot); no allocation.
  s->resize(s->capacity());
  int limit = room + 1 > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(room + 1);
  int n = stbsp_vsnprintf(s->data() + length, limit, format, args);
  if (n <= 0) {
    s->resize(length);
    va_end(again);
    return;
  }
  const size_t count = static_cast<size_t>(n);
  if (count <= room) {
    s->resize(length + count);
  } else {
    // The text did not fit: grow and format again with room for all of it.
    s->resize(length + count);
    stbsp_vsnprintf(s->data() + length, n < INT_MAX ? n + 1 : INT_MAX, format, again);
  }
  va_end(again);
}

void strAppendFormat(std::string* s, const char* format, ...) {
  va_list args;
  va_start(args, format);
  strAppendVFormat(s, format, args);
  va_end(args);
}

void strAppendHex(std::string* s, const unsigned char* bytes, size_t count, char separator,
                  bool upperCase) {
  if (!s || !bytes || count == 0) return;
  const char* digits = upperCase ? "0123456789ABCDEF" : "0123456789abcdef";
  s->reserve(s->size() + count * (separator ? 3 : 2));
  for (size_t i = 0; i < count; ++i) {
    if (i != 0 && separator) s->push_back(separator);
    s->push_back(digits[bytes[i] >> 4]);
    s->push_back(digits[bytes[i] & 0x0F]);
  }
}

void strAppendTime(std::string* s, const char* format, const struct tm* time) {
  if (!s || !format || !time) return;
  // strftime answers 0 both for a text that does not fit and for an empty text; stop growing
  // at a bound far above any sensible time text and leave the string as it was.
  constexpr size_t kMaxRoom = 1u << 20;
  size_t room = 64;
  std::string text;
  while (room <= kMaxRoom) {
    text.resize(room);
    size_t k = std::strftime(text.data(), room, format, time);
    if (k > 0) {
      s->append(text.data(), k);
      return;
    }
    room *= 2;
  }
}
