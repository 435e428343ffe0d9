// A read-only stream serving reads and seeks from a memory buffer filled from an inner stream.
// A seek inside the buffered range (both ends included) and tell never touch the inner stream.
#pragma once

#include <cstdint>

#include "platform/stream.h"

class BufferedStream : public Stream {
 public:
  // A failed refill is reported as a short read.
  int64_t read(void* buffer, uint64_t n) override;
  int64_t tell() override;
  int64_t seek(int64_t offset, int whence) override;
  // Closes an owned inner stream first; when that fails, answers its result and stays.
  int close() override;

  // The n bytes at pos when the buffer holds the whole inner stream, else null. Those bytes
  // stay where they are while the stream lives: a buffer that holds everything is only ever
  // refilled with the same bytes.
  const uint8_t* view(uint64_t pos, uint64_t n);
  // Up to n bytes at pos into dest, from the buffer when it holds them, else read straight from
  // the inner stream (the buffer and the read position stay as they were). The count read, or a
  // negative value when the inner stream fails.
  int64_t readAt(uint64_t pos, void* dest, uint64_t n);

  // The stream's fields, for inspection: no caller in the program; kept as library API.
  uint64_t bufferCapacity() const { return bufferCapacity_; }
  uint64_t filled() const { return filled_; }
  uint64_t offset() const { return offset_; }
  uint64_t bufferStart() const { return bufferStart_; }
  Stream* inner() const { return inner_; }
  bool ownsInner() const { return ownsInner_ != 0; }

 private:
  friend Stream* bufferedStreamCreateWithBuffer(Stream* inner, uint8_t ownsInner, void* buffer,
                                                uint64_t size);
  BufferedStream() = default;
  ~BufferedStream() override;
  void refill(uint64_t at);
  uint64_t bufferCapacity_ = 0;
  uint64_t filled_ = 0;
  uint64_t offset_ = 0;
  uint64_t bufferStart_ = 0;
  uint8_t* buffer_ = nullptr;
  Stream* inner_ = nullptr;
  FileStream* innerFile_ = nullptr;  // inner_ when it is a file (readAt reads it positioned)
  uint8_t ownsInner_ = 0;
  bool ownsBuffer_ = false;
  uint64_t allocated_ = 0;  // bytes of an owned buffer (at least bufferCapacity_)
  int8_t whole_ = -1;       // whether the buffer holds the whole inner stream (-1: not known yet)
};

// An owned buffer of kBufferKeepMin to kBufferKeepMax bytes is kept when its stream closes (one
// at a time, the largest) and serves the next stream that needs no more: its pages are in place.
constexpr uint64_t kBufferKeepMin = 4u << 20;
constexpr uint64_t kBufferKeepMax = 512u << 20;
// Bytes of the buffer kept for the next stream (0: none). No caller in the program; kept as
// library API, the one view of the keep rule above (the tests check the rule by it).
uint64_t bufferedStreamKeptBytes();

// Buffer of size rounded up to a multiple of 8 bytes; nullptr when allocation fails.
// ownsInner 1: closing the buffered stream closes inner. inner is not tested for null.
Stream* bufferedStreamCreate(Stream* inner, uint8_t ownsInner, uint64_t size);
// With a non-null buffer, uses it (exactly size bytes; it stays the caller's). With a null
// buffer, as bufferedStreamCreate.
Stream* bufferedStreamCreateWithBuffer(Stream* inner, uint8_t ownsInner, void* buffer,
                                       uint64_t size);
