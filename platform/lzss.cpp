/*
 * Decodes an LZSS bit stream incrementally. The caller sinks compressed bytes into the decoder's
 * fixed input buffer and polls for decoded bytes. The state machine keeps its place between polls,
 * so a token may be split across refills or across output limits. Each token is a tag bit followed
 * by an 8-bit literal (tag 1) or a back reference (tag 0): a windowBits-wide distance field and a
 * lookaheadBits-wide length field, read most significant bit first. LzssStream wraps a source
 * Stream and decodes on read, refilling from the source 1024 bytes at a time.
 */
#include "platform/lzss.h"

#include <cstring>
#include <new>

LzssDecoder* lzssDecoderCreate(uint16_t inputBufferSize, uint8_t windowBits,
                               uint8_t lookaheadBits) {
  if (!lzssParametersUsable(windowBits, lookaheadBits) || inputBufferSize < 1) return nullptr;
  LzssDecoder* decoder = new (std::nothrow) LzssDecoder();
  if (!decoder) return nullptr;
  // One allocation holds both the input buffer and the window: 1024 input bytes with 12 window
  // bits make 5120 bytes.
  decoder->storage.reset(new (std::nothrow)
                             uint8_t[size_t{inputBufferSize} + (size_t{1} << windowBits)]);
  if (!decoder->storage) {
    delete decoder;
    return nullptr;
  }
  decoder->windowBits = windowBits;
  decoder->lookaheadBits = lookaheadBits;
  decoder->inputBufferSize = inputBufferSize;
  lzssDecoderReset(decoder);
  return decoder;
}

void lzssDecoderReset(LzssDecoder* decoder) {
  if (!decoder) return;
  // Zeroing the window means that a back reference made before any output copies zero bytes.
  std::memset(decoder->storage.get(), 0,
              size_t{decoder->inputBufferSize} + (size_t{1} << decoder->windowBits));
  decoder->inputFill = 0;
  decoder->inputIndex = 0;
  decoder->copyLength = 0;
  decoder->copyDistance = 0;
  decoder->windowHead = 0;
  decoder->state = LzssState::TagBit;
  decoder->currentByte = 0;
  decoder->bitMask = 0;
}

void lzssDecoderFree(LzssDecoder* decoder) {
  delete decoder;
}

int lzssDecoderSink(LzssDecoder* decoder, const void* input, uint64_t n, uint64_t* taken) {
  if (!decoder || !input || !taken) return -1;
  // Space is reclaimed only after the buffer has been read to its end (readBits then resets fill
  // and index), so a full buffer takes nothing and answers 1.
  uint16_t room = static_cast<uint16_t>(decoder->inputBufferSize - decoder->inputFill);
  if (room == 0) {
    *taken = 0;
    return 1;
  }
  uint64_t count = n < room ? n : room;
  std::memcpy(decoder->input() + decoder->inputFill, input, static_cast<size_t>(count));
  decoder->inputFill = static_cast<uint16_t>(decoder->inputFill + count);
  *taken = count;
  return 0;
}

namespace {

// Reads a field of k bits (1..8), all or nothing; false when it cannot be completed yet.
bool readBits(LzssDecoder* d, int k, unsigned* value) {
  // The current byte holds r bits when bitMask == 1 << (r - 1); with an empty buffer and r < k the
  // read waits. Any buffered byte completes a field of at most 8 bits. Example: bitMask 0x02 with
  // k = 8 reads nothing.
  if (d->inputFill == 0 && d->bitMask < (1u << (k - 1))) return false;
  unsigned v = 0;
  for (int i = 0; i < k; ++i) {
    if (d->bitMask == 0) {
      d->currentByte = d->input()[d->inputIndex++];
      if (d->inputIndex == d->inputFill) {
        d->inputIndex = 0;
        d->inputFill = 0;
      }
      d->bitMask = 0x80;
    }
    v = v * 2 + ((d->currentByte & d->bitMask) != 0 ? 1 : 0);
    d->bitMask = static_cast<uint8_t>(d->bitMask >> 1);
  }
  *value = v;
  return true;
}

}  // namespace

int lzssDecoderPoll(LzssDecoder* decoder, void* output, uint64_t n, uint64_t* produced) {
  if (!decoder || !output || !produced) return -1;
  *produced = 0;
  // A state byte beyond the seven handled states answers -2.
  if (static_cast<uint8_t>(decoder->state) > 6) return -2;
  LzssDecoder* d = decoder;
  auto* out = static_cast<uint8_t*>(output);
  uint8_t* window = d->window();
  // windowHead wraps at 2^16, and the mask keeps its low windowBits bits as the window position.
  const uint16_t mask = static_cast<uint16_t>((1u << d->windowBits) - 1);
  unsigned value = 0;
  for (;;) {
    switch (d->state) {
      case LzssState::TagBit:
        if (!readBits(d, 1, &value)) goto stopped;
        if (value) {
          d->state = LzssState::Literal;
        } else if (d->windowBits > 8) {
          d->state = LzssState::IndexHigh;
        } else {
          // With at most 8 window bits there is no high part, so the distance must be cleared
          // here.
          d->copyDistance = 0;
          d->state = LzssState::IndexLow;
        }
        break;
      case LzssState::Literal:
        // Room is checked before the bits are read, so a literal is never consumed without a place
        // to put it.
        if (*produced == n) goto stopped;
        if (!readBits(d, 8, &value)) goto stopped;
        window[d->windowHead & mask] = static_cast<uint8_t>(value);
        d->windowHead = static_cast<uint16_t>(d->windowHead + 1);
        out[(*produced)++] = static_cast<uint8_t>(value);
        d->state = LzssState::TagBit;
        break;
      case LzssState::IndexHigh:
        if (!readBits(d, d->windowBits - 8, &value)) goto stopped;
        d->copyDistance = static_cast<uint16_t>(value * 256);
        d->state = LzssState::IndexLow;
        break;
      case LzssState::IndexLow:
        if (!readBits(d, d->windowBits < 8 ? d->windowBits : 8, &value)) goto stopped;
        // Fields hold the value minus one: windowBits 12 with high part 0x01 and low part 0x05
        // gives distance 0x106, that is 262.
        d->copyDistance = static_cast<uint16_t>((d->copyDistance | value) + 1);
        d->copyLength = 0;
        d->state = d->lookaheadBits > 8 ? LzssState::CountHigh : LzssState::CountLow;
        break;
      case LzssState::CountHigh:
        if (!readBits(d, d->lookaheadBits - 8, &value)) goto stopped;
        d->copyLength = static_cast<uint16_t>(value * 256);
        d->state = LzssState::CountLow;
        break;
      case LzssState::CountLow:
        if (!readBits(d, d->lookaheadBits < 8 ? d->lookaheadBits : 8, &value)) goto stopped;
        d->copyLength = static_cast<uint16_t>((d->copyLength | value) + 1);
        d->state = LzssState::Copy;
        break;
      case LzssState::Copy: {
        if (*produced == n) goto stopped;
        uint64_t room = n - *produced;
        uint64_t k = d->copyLength < room ? d->copyLength : room;
        // Copying byte by byte lets a reference overlap its own output: after 'a', distance 1 and
        // length 4 give "aaaa".
        for (uint64_t i = 0; i < k; ++i) {
          uint8_t byte = window[static_cast<uint16_t>(d->windowHead - d->copyDistance) & mask];
          window[d->windowHead & mask] = byte;
          d->windowHead = static_cast<uint16_t>(d->windowHead + 1);
          out[(*produced)++] = byte;
        }
        d->copyLength = static_cast<uint16_t>(d->copyLength - k);
        // The output is full mid-copy; the rest of the copy resumes on the next poll.
        if (d->copyLength != 0) goto stopped;
        d->state = LzssState::TagBit;
        break;
      }
    }
  }
stopped:
  // 1 means that the output was filled; 0 means that more input is needed.
  return *produced == n ? 1 : 0;
}

int lzssDecoderFinish(LzssDecoder* decoder) {
  if (!decoder) return -1;
  // 1 while a copy or unread input remains. Spare bits of the current byte and a half-read token
  // do not count.
  return (decoder->state == LzssState::Copy || decoder->inputFill != 0) ? 1 : 0;
}

// ---------------------------------------------------------------------------------------------
// LZSS stream

namespace {
constexpr uint16_t kStreamInputSize = 1024;
}

Stream* lzssStreamCreate(Stream* source, uint8_t windowBits, uint8_t lookaheadBits) {
  if (!source) return nullptr;
  LzssDecoder* decoder = lzssDecoderCreate(kStreamInputSize, windowBits, lookaheadBits);
  if (!decoder) return nullptr;
  LzssStream* stream = new (std::nothrow) LzssStream(source, decoder);
  // On failure the decoder is freed; the source is not touched.
  if (!stream) lzssDecoderFree(decoder);
  return stream;
}

LzssStream::~LzssStream() {
  lzssDecoderFree(decoder_);
}

int64_t LzssStream::read(void* buffer, uint64_t n) {
  if (n == 0) return 0;
  auto* out = static_cast<uint8_t*>(buffer);
  uint64_t remaining = n;
  bool drained = false;  // the source ended and pending work was polled once more
  for (;;) {
    uint64_t produced = 0;
    int r = lzssDecoderPoll(decoder_, out, remaining, &produced);
    out += produced;
    remaining -= produced;
    if (r < 0) return kStreamFailed;
    if (r == 1) {
      if (remaining == 0) break;
      continue;
    }
    uint8_t input[kStreamInputSize] = {};
    // Poll answered 0, which happens only when readBits stopped with an empty input buffer. The
    // sink therefore has all 1024 bytes of room and takes everything read.
    int64_t got = streamRead(source_, input, sizeof input);
    if (got < 0) return kStreamFailed;
    if (got > 0) {
      uint64_t taken = 0;
      lzssDecoderSink(decoder_, input, static_cast<uint64_t>(got), &taken);
      drained = false;
      continue;
    }
    // At the end of the source, work that the decoder still reports gets one more poll; new input
    // clears drained again.
    if (lzssDecoderFinish(decoder_) == 1 && !drained) {
      drained = true;
      continue;
    }
    break;
  }
  // Bytes produced before the source ran dry; 0 once everything is decoded.
  return static_cast<int64_t>(n - remaining);
}

int64_t LzssStream::write(const void*, uint64_t) {
  return kStreamFailed;
}
int64_t LzssStream::tell() {
  return kStreamFailed;
}
int64_t LzssStream::seek(int64_t, int) {
  return kStreamFailed;
}

int LzssStream::close() {
  // The stream frees itself, so it must have come from new, as in lzssStreamCreate, and it must
  // not be used after this call.
  delete this;
  return 0;
}
