// Streaming LZSS decoder and a read-only stream that decompresses a source stream.
//
// Bit stream, most significant bit of each byte first. Tag 1: literal, 8 bits. Tag 0:
// back-reference, windowBits bits index then lookaheadBits bits count; distance = index + 1,
// length = count + 1. The window holds the last 2^windowBits output bytes, zero at the start.
// There is no end token: trailing bits that do not complete a token are ignored.
//
// The decoder takes input in pieces (sink) and writes output to a caller's buffer (poll); a
// field is read only when it can be completed, so decoding resumes exactly at any input or
// output boundary.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/stream.h"

enum class LzssState : uint8_t {
  TagBit = 0,
  Literal = 1,
  IndexHigh = 2,
  IndexLow = 3,
  CountHigh = 4,
  CountLow = 5,
  Copy = 6,
};

struct LzssDecoder {
  uint16_t inputFill;     // bytes held in the input buffer
  uint16_t inputIndex;    // next unread input byte; both reset to 0 when it reaches inputFill
  uint16_t copyLength;    // bytes of the current back-reference still to produce
  uint16_t copyDistance;  // distance of the current back-reference
  uint16_t windowHead;    // bytes written to the window, modulo 65536
  LzssState state;
  uint8_t currentByte;    // input byte whose bits are being read
  uint8_t bitMask;        // next bit of currentByte to read; 0: the next bit starts a new byte
  uint8_t windowBits;     // 4 to 15
  uint8_t lookaheadBits;  // 3 to windowBits - 1
  uint16_t inputBufferSize;
  std::unique_ptr<uint8_t[]> storage;  // input buffer, then the window
  uint8_t* input() { return storage.get(); }
  uint8_t* window() { return storage.get() + inputBufferSize; }
};

// Whether the decoder takes the parameters: 4 <= windowBits <= 15, 3 <= lookaheadBits < windowBits.
constexpr bool lzssParametersUsable(uint8_t windowBits, uint8_t lookaheadBits) {
  return windowBits >= 4 && windowBits <= 15 && lookaheadBits >= 3 && lookaheadBits < windowBits;
}

// nullptr unless the parameters are usable and inputBufferSize >= 1, or when allocation fails.
LzssDecoder* lzssDecoderCreate(uint16_t inputBufferSize, uint8_t windowBits, uint8_t lookaheadBits);
void lzssDecoderReset(LzssDecoder* decoder);
void lzssDecoderFree(LzssDecoder* decoder);
// Copies as much input as fits into the decoder. -1 for a null pointer; 1 (and *taken = 0) when
// the input buffer is full; else 0 with the count taken in *taken.
int lzssDecoderSink(LzssDecoder* decoder, const void* input, uint64_t n, uint64_t* taken);
// Decodes into output[0..n). -1 for a null pointer, -2 for a damaged state; 1 when the output
// is full (*produced == n), 0 when the decoder needs more input.
int lzssDecoderPoll(LzssDecoder* decoder, void* output, uint64_t n, uint64_t* produced);
// -1 for null; 1 when work is pending (a copy in progress or buffered input); else 0.
int lzssDecoderFinish(LzssDecoder* decoder);

// Read-only: write, tell and seek answer kStreamFailed.
class LzssStream : public Stream {
 public:
  int64_t read(void* buffer, uint64_t n) override;
  int64_t write(const void* buffer, uint64_t n) override;
  int64_t tell() override;
  int64_t seek(int64_t offset, int whence) override;
  // Frees the decoder and the stream; the source stays open.
  int close() override;

 private:
  friend Stream* lzssStreamCreate(Stream* source, uint8_t windowBits, uint8_t lookaheadBits);
  LzssStream(Stream* source, LzssDecoder* decoder) : source_(source), decoder_(decoder) {}
  ~LzssStream() override;
  Stream* source_;
  LzssDecoder* decoder_;
};

// nullptr for a null source, a failed allocation or parameters the decoder refuses. The decoder
// gets an input buffer of 1024 bytes.
Stream* lzssStreamCreate(Stream* source, uint8_t windowBits, uint8_t lookaheadBits);
