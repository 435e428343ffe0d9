// Reads and writes fixed-size values and byte blocks at a cursor position inside a stream,
// relative to where the stream stood when the cursor was made. Every access seeks first, so
// other users may move the stream in between; a failed access leaves the cursor where it was.
//
// The program reads container headers with cursorInit, cursorReadBytes, cursorReadByte and
// cursorReadU32Be. Every other operation here has no caller in the program and is kept as library
// API: values of every width in both directions, strings, skipping.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "platform/stream.h"

struct BinaryCursor {
  Stream* stream;    // not owned
  int64_t base;      // the stream's tell when the cursor was made
  int64_t position;  // offset of the next access from base
};

// stream must not be null. Answers cursor.
BinaryCursor* cursorInit(BinaryCursor* cursor, Stream* stream);
// position += n without touching the stream; false for a null cursor.
bool cursorSkip(BinaryCursor* cursor, uint64_t n);

// All transfers answer true when every byte was transferred; false leaves position unchanged.
bool cursorReadBytes(BinaryCursor* cursor, void* buffer, size_t n);
// Appends n bytes read at the cursor; on failure the string keeps its old text.
bool cursorReadString(BinaryCursor* cursor, std::string* s, size_t n);
// 4 bytes, first byte most significant; out untouched on failure, false for a null out.
bool cursorReadU32Be(BinaryCursor* cursor, uint32_t* out);
bool cursorWriteBytes(BinaryCursor* cursor, const void* data, size_t n);
bool cursorWriteString(BinaryCursor* cursor, std::string s);
bool cursorWriteStringRef(BinaryCursor* cursor, const std::string* s);

// Values move in host byte order, without conversion.
bool cursorReadU8(BinaryCursor* cursor, uint8_t* out);
bool cursorReadByte(BinaryCursor* cursor, uint8_t* out);
bool cursorReadU16(BinaryCursor* cursor, uint16_t* out);
bool cursorReadU32(BinaryCursor* cursor, uint32_t* out);
bool cursorReadU64(BinaryCursor* cursor, uint64_t* out);
bool cursorReadI8(BinaryCursor* cursor, int8_t* out);
bool cursorReadI16(BinaryCursor* cursor, int16_t* out);
bool cursorReadI32(BinaryCursor* cursor, int32_t* out);
bool cursorReadI64(BinaryCursor* cursor, int64_t* out);
bool cursorReadF32(BinaryCursor* cursor, float* out);
bool cursorReadF64(BinaryCursor* cursor, double* out);
bool cursorReadBool(BinaryCursor* cursor, bool* out);

bool cursorWriteU8(BinaryCursor* cursor, uint8_t value);
bool cursorWriteU16(BinaryCursor* cursor, uint16_t value);
bool cursorWriteU32(BinaryCursor* cursor, uint32_t value);
bool cursorWriteU64(BinaryCursor* cursor, uint64_t value);
bool cursorWriteI8(BinaryCursor* cursor, int8_t value);
bool cursorWriteI16(BinaryCursor* cursor, int16_t value);
bool cursorWriteI32(BinaryCursor* cursor, int32_t value);
bool cursorWriteI64(BinaryCursor* cursor, int64_t value);
bool cursorWriteF32(BinaryCursor* cursor, float value);
bool cursorWriteF64(BinaryCursor* cursor, double value);
bool cursorWriteBool(BinaryCursor* cursor, bool value);
