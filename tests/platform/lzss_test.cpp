/*
 * Tests the LZSS decoder on hand-built and random token streams and the stream wrapper built on
 * it. BitWriter packs tokens most significant bit first, and randomTokens builds random tokens
 * together with the bytes a plain window model says they decode to. decode drives lzssDecoderSink
 * and lzssDecoderPoll with chosen input, output and buffer sizes, so every split point inside a
 * token or a copy gets exercised. Other tests pin down the parameter limits, the return codes and
 * states of sink, poll and finish, and reading through lzssStreamCreate from a Trickle source that
 * hands out a few bytes at a time.
 */
#include "platform/lzss.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "platform/stream.h"

namespace {

const std::vector<uint8_t> kAbc = {0xB0, 0xD8, 0xAC, 0x60, 0x25};  // "abcabcabc" (8, 4)

// Writes tokens bit by bit, most significant bit first.
class BitWriter {
 public:
  // Writes the low count bits of value, highest first; a fresh zero byte is pushed whenever fill_
  // wraps to 0, so unused low bits of the last byte stay zero. bits(1, 1) on an empty writer gives
  // {0x80} with fill_ at 1.
  void bits(unsigned value, int count) {
    for (int i = count - 1; i >= 0; --i) {
      if (fill_ == 0) bytes.push_back(0);
      if ((value >> i) & 1) bytes.back() |= static_cast<uint8_t>(0x80 >> fill_);
      fill_ = (fill_ + 1) % 8;
    }
  }
  std::vector<uint8_t> bytes;

 private:
  // Bits already used in bytes.back(), 0..7; 0 means the next bit starts a new byte.
  int fill_ = 0;
};

// A token sequence with the output it stands for, built from a plain model of the window.
struct Encoded {
  std::vector<uint8_t> input;
  std::vector<uint8_t> output;
};

// Literal token: bit 1 then 8 data bits. Reference token: bit 0, index in windowBits, count in
// lookaheadBits, copying count + 1 bytes from index + 1 bytes back. The window starts zero-filled,
// and a copy whose distance is at most its count reads bytes written earlier in that same copy.
Encoded randomTokens(int windowBits, int lookaheadBits, int tokens, unsigned seed) {
  std::mt19937 rng(seed);
  BitWriter w;
  Encoded e;
  const size_t windowSize = size_t{1} << windowBits;
  std::vector<uint8_t> window(windowSize, 0);
  size_t head = 0;
  auto emit = [&](uint8_t b) {
    e.output.push_back(b);
    window[head++ % windowSize] = b;
  };
  for (int t = 0; t < tokens; ++t) {
    if (rng() % 3 == 0) {
      uint8_t b = static_cast<uint8_t>(rng());
      w.bits(1, 1);
      w.bits(b, 8);
      emit(b);
    } else {
      unsigned index = rng() % (windowSize);
      if (rng() % 2) index %= 8;  // short distances overlap the copy
      unsigned count = rng() % (1u << lookaheadBits);
      w.bits(0, 1);
      w.bits(index, windowBits);
      w.bits(count, lookaheadBits);
      size_t distance = index + 1;
      // head never wraps and head - distance may wrap below zero as size_t, but windowSize is a
      // power of two, so the modulo still picks the right slot: head 2, distance 5, window 16
      // gives slot 13.
      for (unsigned i = 0; i <= count; ++i) emit(window[(head - distance) % windowSize]);
    }
  }
  e.input = w.bytes;
  return e;
}

// Decodes with the given input and output piece sizes, polling until nothing more comes.
std::vector<uint8_t> decode(const std::vector<uint8_t>& input, int windowBits, int lookaheadBits,
                            size_t inPiece, size_t outPiece, uint16_t bufferSize = 64) {
  LzssDecoder* d = lzssDecoderCreate(bufferSize, static_cast<uint8_t>(windowBits),
                                     static_cast<uint8_t>(lookaheadBits));
  EXPECT_NE(d, nullptr);
  std::vector<uint8_t> out;
  std::vector<uint8_t> piece(outPiece);
  size_t at = 0;
  // Poll first: r == 1 means output is still pending, so poll again without feeding; otherwise
  // feed the next piece of at most inPiece bytes, advancing by what Sink took, which may be less
  // than offered. Stops once all input is taken and a poll reports nothing pending.
  for (;;) {
    uint64_t produced = 0;
    int r = lzssDecoderPoll(d, piece.data(), outPiece, &produced);
    EXPECT_GE(r, 0);
    out.insert(out.end(), piece.begin(), piece.begin() + static_cast<long>(produced));
    if (r == 1) continue;
    if (at == input.size()) break;
    size_t n = std::min(inPiece, input.size() - at);
    uint64_t taken = 0;
    EXPECT_EQ(lzssDecoderSink(d, input.data() + at, n, &taken), 0);
    EXPECT_GT(taken, 0u);
    at += taken;
  }
  lzssDecoderFree(d);
  return out;
}

std::string text(const std::vector<uint8_t>& v) {
  return std::string(v.begin(), v.end());
}

TEST(LzssDecoder, LiteralsThenOverlappingBackReference) {
  EXPECT_EQ(text(decode(kAbc, 8, 4, 5, 100)), "abcabcabc");
  std::vector<uint8_t> padded = kAbc;
  padded.push_back(0x00);  // trailing bits that do not complete a token
  EXPECT_EQ(text(decode(padded, 8, 4, 6, 100)), "abcabcabc");
}

// Pieces of 1 force a stop between every input byte and after every output byte, including inside
// the copy.
TEST(LzssDecoder, ResumesAtEveryInputAndOutputBoundary) {
  for (size_t inPiece : {1u, 2u, 5u}) {
    for (size_t outPiece : {1u, 2u, 4u, 100u}) {
      EXPECT_EQ(text(decode(kAbc, 8, 4, inPiece, outPiece)), "abcabcabc")
          << inPiece << "/" << outPiece;
    }
  }
}

TEST(LzssDecoder, BackReferenceBeforeTheFirstOutputGivesZeros) {
  BitWriter w;
  w.bits(0, 1);
  w.bits(9, 8);  // distance 10
  w.bits(2, 4);  // length 3
  w.bits(1, 1);
  w.bits('x', 8);
  // The three copied bytes come from the zero-filled window, then the literal follows.
  EXPECT_EQ(decode(w.bytes, 8, 4, 100, 100), (std::vector<uint8_t>{0, 0, 0, 'x'}));
}

TEST(LzssDecoder, RandomTokenStreamsAcrossParameters) {
  const struct {
    int windowBits, lookaheadBits;
  } params[] = {{4, 3}, {8, 4}, {10, 4}, {11, 9}, {12, 4}, {15, 14}, {15, 8}};
  unsigned seed = 1;
  for (const auto& p : params) {
    // Seeds are fixed and differ per parameter set; each stream is decoded whole, with 1-byte
    // input and a 1-byte buffer, and with 1-byte output.
    Encoded e = randomTokens(p.windowBits, p.lookaheadBits, 400, seed++);
    EXPECT_EQ(decode(e.input, p.windowBits, p.lookaheadBits, e.input.size(), 1 << 20, 1024),
              e.output)
        << p.windowBits << "/" << p.lookaheadBits;
    EXPECT_EQ(decode(e.input, p.windowBits, p.lookaheadBits, 1, 3, 1), e.output)
        << p.windowBits << "/" << p.lookaheadBits << " in small pieces";
    EXPECT_EQ(decode(e.input, p.windowBits, p.lookaheadBits, 7, 1, 16), e.output)
        << p.windowBits << "/" << p.lookaheadBits << " one byte out";
  }
}

// Window 4 to 15 with a smaller lookahead is accepted; window 3 or 16, lookahead 2, lookahead
// equal to the window and a zero buffer are refused. Refused cases pass the null result to
// lzssDecoderFree.
TEST(LzssDecoder, ParameterLimits) {
  const struct {
    uint16_t buffer;
    uint8_t windowBits, lookaheadBits;
    bool ok;
  } cases[] = {
      {16, 4, 3, true},   {16, 15, 14, true}, {1, 8, 4, true},   {16, 3, 2, false},
      {16, 16, 4, false}, {16, 8, 2, false},  {16, 8, 8, false}, {0, 8, 4, false},
  };
  for (const auto& c : cases) {
    LzssDecoder* d = lzssDecoderCreate(c.buffer, c.windowBits, c.lookaheadBits);
    EXPECT_EQ(d != nullptr, c.ok) << int(c.buffer) << " " << int(c.windowBits) << " "
                                  << int(c.lookaheadBits);
    lzssDecoderFree(d);
  }
}

// A 4-byte buffer: Sink takes 4 of 5 bytes, Finish returns 1 while input is buffered, and a full
// buffer takes 0 bytes and returns 1.
TEST(LzssDecoder, SinkPollFinishContracts) {
  LzssDecoder* d = lzssDecoderCreate(4, 8, 4);
  ASSERT_NE(d, nullptr);
  uint64_t taken = 99, produced = 99;
  uint8_t out[16];
  // A null decoder, input or output is refused with -1.
  EXPECT_EQ(lzssDecoderSink(nullptr, kAbc.data(), 5, &taken), -1);
  EXPECT_EQ(lzssDecoderSink(d, nullptr, 5, &taken), -1);
  EXPECT_EQ(lzssDecoderPoll(d, nullptr, 5, &produced), -1);
  EXPECT_EQ(lzssDecoderFinish(nullptr), -1);
  EXPECT_EQ(lzssDecoderFinish(d), 0);

  EXPECT_EQ(lzssDecoderSink(d, kAbc.data(), 5, &taken), 0);
  EXPECT_EQ(taken, 4u);
  EXPECT_EQ(lzssDecoderFinish(d), 1);  // buffered input
  EXPECT_EQ(lzssDecoderSink(d, kAbc.data() + 4, 1, &taken), 1);
  EXPECT_EQ(taken, 0u);

  // 32 bits hold three literals and the tag of the reference, not its index.
  EXPECT_EQ(lzssDecoderPoll(d, out, 16, &produced), 0);
  EXPECT_EQ(produced, 3u);
  EXPECT_EQ(d->state, LzssState::IndexLow);
  // Finish returns 0 here although the decoder stopped mid-token, once the buffer is empty and no
  // output is pending.
  EXPECT_EQ(lzssDecoderFinish(d), 0);
  EXPECT_EQ(lzssDecoderSink(d, kAbc.data() + 4, 1, &taken), 0);

  // One output byte: stops inside the copy, which counts as pending work.
  EXPECT_EQ(lzssDecoderPoll(d, out, 1, &produced), 1);
  EXPECT_EQ(produced, 1u);
  EXPECT_EQ(out[0], 'a');
  EXPECT_EQ(d->state, LzssState::Copy);
  EXPECT_EQ(lzssDecoderFinish(d), 1);

  // An unknown state makes Poll return -2 without output; Reset then returns the decoder to TagBit
  // with an empty input buffer.
  d->state = static_cast<LzssState>(7);
  EXPECT_EQ(lzssDecoderPoll(d, out, 4, &produced), -2);
  EXPECT_EQ(produced, 0u);
  lzssDecoderReset(d);
  EXPECT_EQ(d->state, LzssState::TagBit);
  EXPECT_EQ(d->inputFill, 0);
  lzssDecoderFree(d);
}

// A stream that hands out its bytes a few at a time.
class Trickle : public Stream {
 public:
  Trickle(std::vector<uint8_t> data, size_t piece) : data_(std::move(data)), piece_(piece) {}
  int64_t read(void* buffer, uint64_t n) override {
    // Once at_ reaches failAt every read fails; failAt -1 never fails. Otherwise each read returns
    // at most piece_ bytes and 0 at the end.
    if (failAt >= 0 && at_ >= static_cast<size_t>(failAt)) return kStreamFailed;
    size_t count = std::min({static_cast<size_t>(n), piece_, data_.size() - at_});
    std::memcpy(buffer, data_.data() + at_, count);
    at_ += count;
    return static_cast<int64_t>(count);
  }
  long failAt = -1;

 private:
  std::vector<uint8_t> data_;
  size_t piece_;
  size_t at_ = 0;
};

// Reads until streamRead returns 0 or less and requires the last result to be 0, meaning end of
// data rather than failure.
std::vector<uint8_t> readAll(Stream* s, size_t piece) {
  std::vector<uint8_t> out;
  std::vector<uint8_t> buf(piece);
  int64_t got;
  while ((got = streamRead(s, buf.data(), piece)) > 0)
    out.insert(out.end(), buf.begin(), buf.begin() + got);
  EXPECT_EQ(got, 0);
  return out;
}

TEST(LzssStream, DecompressesItsSourceInAnyReadSize) {
  Encoded e = randomTokens(12, 4, 3000, 42);
  // With 1024-byte source pieces the wrapper must refill from the source several times.
  ASSERT_GT(e.input.size(), 2048u);  // more than one source piece
  for (size_t sourcePiece : {size_t{1}, size_t{1024}, size_t{100000}}) {
    for (size_t readPiece : {size_t{1}, size_t{333}, size_t{65536}}) {
      Trickle source(e.input, sourcePiece);
      StreamPtr s(lzssStreamCreate(&source, 12, 4));
      ASSERT_TRUE(s);
      EXPECT_EQ(readAll(s.get(), readPiece), e.output) << sourcePiece << "/" << readPiece;
    }
  }
}

TEST(LzssStream, EmptySourceFailuresAndMissingOperations) {
  StreamPtr empty(memoryStreamCreate());
  StreamPtr s(lzssStreamCreate(empty.get(), 8, 4));
  ASSERT_TRUE(s);
  uint8_t buf[8];
  // An empty source gives end of data, and so does a 0-byte read.
  EXPECT_EQ(streamRead(s.get(), buf, 8), 0);
  EXPECT_EQ(streamRead(s.get(), buf, 0), 0);
  // The wrapper only reads: write, tell and seek fail.
  EXPECT_EQ(streamWrite(s.get(), buf, 1), kStreamFailed);
  EXPECT_EQ(streamTell(s.get()), kStreamFailed);
  EXPECT_EQ(streamSeek(s.get(), 0, 0), kStreamFailed);
  EXPECT_EQ(lzssStreamCreate(nullptr, 8, 4), nullptr);
  // Lookahead equal to the window is refused here as in lzssDecoderCreate.
  EXPECT_EQ(lzssStreamCreate(empty.get(), 8, 8), nullptr);

  Trickle failing(kAbc, 1);
  // The source fails from its third read on, and that failure is what the 8-byte read returns.
  failing.failAt = 2;
  StreamPtr f(lzssStreamCreate(&failing, 8, 4));
  EXPECT_EQ(streamRead(f.get(), buf, 8), kStreamFailed);
}

}  // namespace
