/*
 * Positioned binary reads and writes on a Stream. Every public operation goes through transferIn
 * or transferOut, which seek to base plus position, move the bytes, and advance position only when
 * the full count moved. The typed readers and writers wrap two templates that copy sizeof(T) bytes
 * in host order, while strings, bools and the big-endian word add their own checks on the same
 * path.
 */
#include "platform/binary_cursor.h"

#include <cstring>

namespace {

// Seeking before every read lets other users move the stream between accesses; a short read
// returns false without advancing, so a retry starts at the same offset.
bool transferIn(BinaryCursor* cursor, void* buffer, uint64_t n) {
  if (!cursor || !cursor->stream) return false;
  streamSeek(cursor->stream, cursor->base + cursor->position, 0);
  if (streamRead(cursor->stream, buffer, n) != static_cast<int64_t>(n)) return false;
  cursor->position += static_cast<int64_t>(n);
  return true;
}

// Same order as transferIn: reposition, write, and count the bytes only when all n went out.
bool transferOut(BinaryCursor* cursor, const void* data, uint64_t n) {
  if (!cursor || !cursor->stream) return false;
  streamSeek(cursor->stream, cursor->base + cursor->position, 0);
  if (streamWrite(cursor->stream, data, n) != static_cast<int64_t>(n)) return false;
  cursor->position += static_cast<int64_t>(n);
  return true;
}

template <typename T>
bool readValue(BinaryCursor* cursor, T* out) {
  // A null out is refused before the stream is touched.
  if (!out) return false;
  return transferIn(cursor, out, sizeof(T));
}

template <typename T>
bool writeValue(BinaryCursor* cursor, T value) {
  // value is a local copy, so its bytes go out exactly as the host stores them.
  return transferOut(cursor, &value, sizeof(T));
}

}  // namespace

BinaryCursor* cursorInit(BinaryCursor* cursor, Stream* stream) {
  if (!cursor) return nullptr;
  cursor->stream = stream;
  // Positions are relative to wherever the stream stands now; a null stream gives base 0, and
  // every later transfer then fails.
  cursor->base = stream ? streamTell(stream) : 0;
  cursor->position = 0;
  return cursor;
}

bool cursorSkip(BinaryCursor* cursor, uint64_t n) {
  if (!cursor) return false;
  // Only the counter moves, so an offset past the stream's end shows up only when the next
  // transfer fails there.
  cursor->position += static_cast<int64_t>(n);
  return true;
}

bool cursorReadBytes(BinaryCursor* cursor, void* buffer, size_t n) {
  return transferIn(cursor, buffer, n);
}

bool cursorReadString(BinaryCursor* cursor, std::string* s, size_t n) {
  if (!cursor || !cursor->stream || !s) return false;
  // Refuses a length that would push the string past its size limit, before anything is read.
  if (n > s->max_size() - s->size()) return false;
  const size_t oldLength = s->size();
  // Read in pieces so that a damaged length does not allocate far beyond the stream's data.
  streamSeek(cursor->stream, cursor->base + cursor->position, 0);
  size_t done = 0;
  while (done < n) {
    // Example: n = 150000 reads pieces of 65536, 65536 and 18928, growing the string each time, so
    // a bogus huge n stops at the first short piece instead of being allocated up front.
    size_t piece = n - done < 65536 ? n - done : 65536;
    s->resize(oldLength + done + piece);
    int64_t got = streamRead(cursor->stream, s->data() + oldLength + done, piece);
    if (got != static_cast<int64_t>(piece)) {
      // Drops every piece appended so far, keeping the caller's original text.
      s->resize(oldLength);
      return false;
    }
    done += piece;
  }
  cursor->position += static_cast<int64_t>(n);
  return true;
}

bool cursorReadU32Be(BinaryCursor* cursor, uint32_t* out) {
  if (!out) return false;
  uint32_t raw = 0;
  if (!cursorReadU32(cursor, &raw)) return false;
  *out = __builtin_bswap32(raw);
  return true;
}

bool cursorWriteBytes(BinaryCursor* cursor, const void* data, size_t n) {
  return transferOut(cursor, data, n);
}
bool cursorWriteString(BinaryCursor* cursor, std::string s) {
  return transferOut(cursor, s.data(), s.size());
}
bool cursorWriteStringRef(BinaryCursor* cursor, const std::string* s) {
  if (!s) return false;
  return transferOut(cursor, s->data(), s->size());
}

bool cursorReadU8(BinaryCursor* cursor, uint8_t* out) {
  return readValue(cursor, out);
}
bool cursorReadByte(BinaryCursor* cursor, uint8_t* out) {
  return cursorReadU8(cursor, out);
}
bool cursorReadU16(BinaryCursor* cursor, uint16_t* out) {
  return readValue(cursor, out);
}
bool cursorReadU32(BinaryCursor* cursor, uint32_t* out) {
  return readValue(cursor, out);
}
bool cursorReadU64(BinaryCursor* cursor, uint64_t* out) {
  return readValue(cursor, out);
}
bool cursorReadI8(BinaryCursor* cursor, int8_t* out) {
  return readValue(cursor, out);
}
bool cursorReadI16(BinaryCursor* cursor, int16_t* out) {
  return readValue(cursor, out);
}
bool cursorReadI32(BinaryCursor* cursor, int32_t* out) {
  return readValue(cursor, out);
}
bool cursorReadI64(BinaryCursor* cursor, int64_t* out) {
  return readValue(cursor, out);
}
bool cursorReadF32(BinaryCursor* cursor, float* out) {
  return readValue(cursor, out);
}
bool cursorReadF64(BinaryCursor* cursor, double* out) {
  return readValue(cursor, out);
}
bool cursorReadBool(BinaryCursor* cursor, bool* out) {
  // A byte other than 0 and 1 is no valid bool object: read the byte and convert.
  if (!out) return false;
  uint8_t byte = 0;
  if (!transferIn(cursor, &byte, 1)) return false;
  *out = byte != 0;
  return true;
}

bool cursorWriteU8(BinaryCursor* cursor, uint8_t value) {
  return writeValue(cursor, value);
}
bool cursorWriteU16(BinaryCursor* cursor, uint16_t value) {
  return writeValue(cursor, value);
}
bool cursorWriteU32(BinaryCursor* cursor, uint32_t value) {
  return writeValue(cursor, value);
}
bool cursorWriteU64(BinaryCursor* cursor, uint64_t value) {
  return writeValue(cursor, value);
}
bool cursorWriteI8(BinaryCursor* cursor, int8_t value) {
  return writeValue(cursor, value);
}
bool cursorWriteI16(BinaryCursor* cursor, int16_t value) {
  return writeValue(cursor, value);
}
bool cursorWriteI32(BinaryCursor* cursor, int32_t value) {
  return writeValue(cursor, value);
}
bool cursorWriteI64(BinaryCursor* cursor, int64_t value) {
  return writeValue(cursor, value);
}
bool cursorWriteF32(BinaryCursor* cursor, float value) {
  return writeValue(cursor, value);
}
bool cursorWriteF64(BinaryCursor* cursor, double value) {
  return writeValue(cursor, value);
}
bool cursorWriteBool(BinaryCursor* cursor, bool value) {
  // Writes sizeof(bool) bytes of the host's bool representation, while cursorReadBool reads back
  // one byte.
  return writeValue(cursor, value);
}
