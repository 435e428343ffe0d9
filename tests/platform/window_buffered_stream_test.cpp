/*
 * Tests window streams, which expose a range of an inner stream from offset 0, and read-only
 * buffered streams over an inner stream. Inner data comes from counting(), so each byte equals its
 * offset mod 256 and a read is checked by its values. CountingStream sits between a buffered
 * stream and its data to count the calls that reach it, proving which seeks stay inside the
 * buffer. The second argument of bufferedStreamCreate decides whether closing also closes the
 * inner stream.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "platform/buffered_stream.h"
#include "platform/stream.h"
#include "platform/window_stream.h"

namespace {

// A memory stream holding bytes 0, 1, 2, ... (mod 256), positioned at 0.
StreamPtr counting(size_t n) {
  StreamPtr s(memoryStreamCreate());
  std::vector<uint8_t> data(n);
  for (size_t i = 0; i < n; ++i) data[i] = static_cast<uint8_t>(i);
  streamWrite(s.get(), data.data(), n);
  streamSeek(s.get(), 0, 0);
  return s;
}

// Counts the calls that reach a stream, forwarding them to another one.
class CountingStream : public Stream {
 public:
  explicit CountingStream(Stream* inner) : inner(inner) {}
  int64_t read(void* b, uint64_t n) override {
    ++reads;
    return streamRead(inner, b, n);
  }
  int64_t tell() override {
    ++tells;
    return streamTell(inner);
  }
  int64_t seek(int64_t o, int w) override {
    ++seeks;
    return streamSeek(inner, o, w);
  }
  // A failing close returns 5 and leaves the object alive for a retry; a successful one deletes
  // it, so it must be heap-allocated and closed only once.
  int close() override {
    ++closes;
    if (failClose) return 5;
    delete this;
    return 0;
  }
  // Closes are left out, so this counts only data and position traffic.
  int calls() const { return reads + tells + seeks; }
  Stream* inner;
  int reads = 0, tells = 0, seeks = 0, closes = 0;
  bool failClose = false;
};

TEST(WindowStream, BoundedWindowClampsAndStopsAtItsEnd) {
  StreamPtr file = counting(104);
  // The window covers inner bytes 28 to 99, 72 in all: a 200-byte read gives 72, seeks are clamped
  // into 0..72 rather than refused, and only an unknown whence fails.
  StreamPtr w(windowStreamCreate(file.get(), 28, 100));
  ASSERT_TRUE(w);
  EXPECT_EQ(streamTell(w.get()), 0);
  uint8_t buf[200];
  EXPECT_EQ(streamRead(w.get(), buf, 200), 72);
  EXPECT_EQ(buf[0], 28);
  EXPECT_EQ(buf[71], 99);
  EXPECT_EQ(streamSeek(w.get(), 0, 2), 72);
  EXPECT_EQ(streamSeek(w.get(), -5, 0), 0);
  EXPECT_EQ(streamSeek(w.get(), 1000, 0), 72);
  EXPECT_EQ(streamRead(w.get(), buf, 10), 0);
  EXPECT_EQ(streamSeek(w.get(), -2, 1), 70);
  EXPECT_EQ(streamRead(w.get(), buf, 10), 2);
  EXPECT_EQ(buf[0], 98);
  EXPECT_EQ(streamSeek(w.get(), 0, 7), kStreamFailed);
  EXPECT_EQ(streamSize(w.get()), 72);
  // Closing the window leaves the inner stream usable.
  EXPECT_EQ(streamClose(w.release()), 0);
  EXPECT_EQ(streamSeek(file.get(), 0, 0), 0);
}

TEST(WindowStream, OpenEndReachesTheInnerEnd) {
  StreamPtr file = counting(50);
  // An end of -1 runs to the inner end: 50 − 10 = 40 bytes, and a seek 4 back from the end lands
  // at 36, reading 46..49.
  StreamPtr w(windowStreamCreate(file.get(), 10, -1));
  ASSERT_TRUE(w);
  uint8_t buf[100];
  EXPECT_EQ(streamRead(w.get(), buf, 100), 40);
  EXPECT_EQ(buf[39], 49);
  EXPECT_EQ(streamSeek(w.get(), -4, 2), 36);
  EXPECT_EQ(streamRead(w.get(), buf, 100), 4);
  EXPECT_EQ(buf[0], 46);
}

TEST(WindowStream, EndBeforeStartReadsNothing) {
  StreamPtr file = counting(20);
  // End 16 lies before start 28, so reads give nothing and tell answers kStreamFailed.
  StreamPtr w(windowStreamCreate(file.get(), 28, 16));
  ASSERT_TRUE(w);
  uint8_t buf[8];
  EXPECT_EQ(streamRead(w.get(), buf, 8), 0);
  EXPECT_EQ(streamTell(w.get()), kStreamFailed);
  EXPECT_EQ(windowStreamCreate(nullptr, 0, 0), nullptr);
}

TEST(WindowStream, WritesStopAtTheEnd) {
  StreamPtr mem = counting(10);
  StreamPtr w(windowStreamCreate(mem.get(), 2, 6));
  ASSERT_TRUE(w);
  // The 4-byte window takes only "abcd" of 8 bytes; inner bytes outside 2..5 are unchanged.
  EXPECT_EQ(streamWrite(w.get(), "abcdefgh", 8), 4);
  uint8_t buf[10];
  streamSeek(mem.get(), 0, 0);
  ASSERT_EQ(streamRead(mem.get(), buf, 10), 10);
  EXPECT_EQ(std::memcmp(buf,
                        "\x00\x01"
                        "abcd"
                        "\x06\x07\x08\x09",
                        10),
            0);
}

TEST(BufferedStream, CapacityIsRoundedToEightAndZeroReadsNothing) {
  StreamPtr file = counting(40);
  // 13 is rounded up to 16; a capacity of 0 still creates a stream, which reads nothing.
  StreamPtr b13(bufferedStreamCreate(file.get(), 0, 13));
  ASSERT_TRUE(b13);
  EXPECT_EQ(static_cast<BufferedStream*>(b13.get())->bufferCapacity(), 16u);
  StreamPtr b0(bufferedStreamCreate(file.get(), 0, 0));
  ASSERT_TRUE(b0);
  uint8_t buf[4];
  EXPECT_EQ(streamRead(b0.get(), buf, 4), 0);
  EXPECT_EQ(bufferedStreamCreate(file.get(), 0, UINT64_MAX), nullptr);
}

TEST(BufferedStream, ReadsRefillsAndSeeksInsideTheBuffer) {
  StreamPtr file = counting(40);
  auto* probe = new CountingStream(file.get());
  StreamPtr b(bufferedStreamCreate(probe, 1, 16));
  ASSERT_TRUE(b);
  auto* bs = static_cast<BufferedStream*>(b.get());
  uint8_t buf[64];
  ASSERT_EQ(streamRead(b.get(), buf, 20), 20);
  for (int i = 0; i < 20; ++i) ASSERT_EQ(buf[i], i);
  // Capacity 16 and a 20-byte read: the first fill covers 0..15, the refill starts at 16 and
  // covers 16..31.
  EXPECT_EQ(probe->reads, 2);  // the first fill and one refill at 16
  EXPECT_EQ(bs->bufferStart(), 16u);

  int before = probe->calls();
  EXPECT_EQ(streamTell(b.get()), 20);
  EXPECT_EQ(streamSeek(b.get(), 18, 0), 18);  // inside the buffer
  EXPECT_EQ(streamSeek(b.get(), 16, 0), 16);  // its first byte
  EXPECT_EQ(streamSeek(b.get(), 32, 0), 32);  // one past its last byte
  EXPECT_EQ(streamSeek(b.get(), -14, 1), 18);
  // Targets from 16 up to 32, one past the last buffered byte, are answered without calling the
  // inner stream.
  EXPECT_EQ(probe->calls(), before);
  ASSERT_EQ(streamRead(b.get(), buf, 1), 1);
  EXPECT_EQ(buf[0], 18);

  // Exactly at the end of the buffered range the next read refills there.
  ASSERT_EQ(streamSeek(b.get(), 32, 0), 32);
  ASSERT_EQ(streamRead(b.get(), buf, 2), 2);
  EXPECT_EQ(buf[0], 32);
  EXPECT_EQ(bs->bufferStart(), 32u);

  EXPECT_EQ(streamSeek(b.get(), 0, 2), 40);
  EXPECT_EQ(streamRead(b.get(), buf, 8), 0);
  // A seek outside the buffer refills at once, so bufferStart and filled change before any read.
  EXPECT_EQ(streamSeek(b.get(), 4, 0), 4);  // outside: refill at 4
  EXPECT_EQ(bs->bufferStart(), 4u);
  EXPECT_EQ(bs->filled(), 16u);
  ASSERT_EQ(streamRead(b.get(), buf, 36), 36);
  EXPECT_EQ(buf[35], 39);
  EXPECT_EQ(streamSeek(b.get(), 0, 9), kStreamFailed);
  // A target before the start is refused and the position stays; the start itself is taken.
  EXPECT_EQ(streamSeek(b.get(), -1, 0), kStreamFailed);
  EXPECT_EQ(streamSeek(b.get(), -41, 1), kStreamFailed);
  EXPECT_EQ(streamTell(b.get()), 40);
  EXPECT_EQ(streamSeek(b.get(), -40, 1), 0);
  EXPECT_EQ(streamSeek(b.get(), 40, 0), 40);
  EXPECT_EQ(streamWrite(b.get(), buf, 1), kStreamMissingOp);
  EXPECT_EQ(streamSize(b.get()), 40);
  EXPECT_EQ(streamTell(b.get()), 40);
}

TEST(BufferedStream, WholeFileBufferReadsInnerOnce) {
  StreamPtr file = counting(300);
  auto* probe = new CountingStream(file.get());
  // The rounded capacity exceeds the 300-byte stream, so the first fill holds everything and later
  // seeks never reach the inner stream.
  StreamPtr b(bufferedStreamCreate(probe, 1, 300));
  uint8_t buf[300];
  ASSERT_EQ(streamRead(b.get(), buf, 10), 10);
  for (int64_t pos : {290, 0, 150, 299, 7}) {
    ASSERT_EQ(streamSeek(b.get(), pos, 0), pos);
    ASSERT_EQ(streamRead(b.get(), buf, 1), 1);
    EXPECT_EQ(buf[0], static_cast<uint8_t>(pos));
  }
  EXPECT_EQ(probe->reads, 1);
}

TEST(BufferedStream, CloseOwnershipAndFailingInnerClose) {
  StreamPtr file = counting(8);
  auto* notOwned = new CountingStream(file.get());
  // Not owned (flag 0): closing the buffered stream leaves the inner one open for its caller.
  EXPECT_EQ(streamClose(bufferedStreamCreate(notOwned, 0, 8)), 0);
  EXPECT_EQ(notOwned->closes, 0);
  EXPECT_EQ(streamClose(notOwned), 0);

  auto* failing = new CountingStream(file.get());
  failing->failClose = true;
  Stream* b = bufferedStreamCreate(failing, 1, 8);
  // The inner stream's error code comes back unchanged.
  EXPECT_EQ(streamClose(b), 5);  // the buffered stream stays allocated and usable
  EXPECT_EQ(failing->closes, 1);
  EXPECT_EQ(streamTell(b), 0);
  failing->failClose = false;
  EXPECT_EQ(streamClose(b), 0);  // closes the inner stream, then itself
}

TEST(BufferedStream, CallerBufferIsUsedAsGiven) {
  StreamPtr file = counting(40);
  uint8_t storage[13];
  // A caller buffer is used at its exact size, with no rounding to 8.
  StreamPtr b(bufferedStreamCreateWithBuffer(file.get(), 0, storage, sizeof storage));
  ASSERT_TRUE(b);
  EXPECT_EQ(static_cast<BufferedStream*>(b.get())->bufferCapacity(), 13u);
  uint8_t buf[20];
  ASSERT_EQ(streamRead(b.get(), buf, 20), 20);
  EXPECT_EQ(buf[19], 19);
  EXPECT_EQ(storage[0], 13);  // the second fill started at 13
}

TEST(BufferedStream, ViewAndPositionedReadsLeaveTheBufferAsItWas) {
  StreamPtr file = counting(300);
  // The whole stream in the buffer: views of any range inside it, none past its end.
  StreamPtr whole(bufferedStreamCreate(file.get(), 0, 300));
  auto* w = static_cast<BufferedStream*>(whole.get());
  EXPECT_EQ(w->view(0, 1), nullptr);  // nothing read yet
  uint8_t buf[16];
  ASSERT_EQ(streamRead(whole.get(), buf, 4), 4);
  ASSERT_NE(w->view(0, 300), nullptr);
  // Views are pointers into the buffer; 299 mod 256 is 43, while 299 + 2 and offset 301 reach past
  // the 300 bytes and give null.
  EXPECT_EQ(w->view(299, 1)[0], 43);  // 299 mod 256
  EXPECT_EQ(w->view(299, 2), nullptr);
  EXPECT_EQ(w->view(301, 0), nullptr);
  // A buffer of exactly the stream's size (a multiple of 8) holds all of it too; a smaller one
  // holds no view.
  StreamPtr exact(bufferedStreamCreate(counting(296).release(), 1, 296));
  ASSERT_EQ(streamRead(exact.get(), buf, 1), 1);
  EXPECT_NE(static_cast<BufferedStream*>(exact.get())->view(0, 296), nullptr);
  StreamPtr part(bufferedStreamCreate(file.get(), 0, 104));
  auto* p = static_cast<BufferedStream*>(part.get());
  ASSERT_EQ(streamRead(part.get(), buf, 4), 4);
  // Although bytes 0..3 are buffered, a buffer smaller than the stream gives no view.
  EXPECT_EQ(p->view(0, 4), nullptr);
  // Positioned reads inside and outside the buffered range; the read position stays at 4 and
  // the buffer at 0.
  for (uint64_t at : {0u, 100u, 103u, 250u, 295u}) {
    ASSERT_EQ(p->readAt(at, buf, 5), 5) << at;
    EXPECT_EQ(buf[0], static_cast<uint8_t>(at));
    EXPECT_EQ(buf[4], static_cast<uint8_t>(at + 4));
  }
  EXPECT_EQ(p->readAt(298, buf, 5), 2);  // short at the end
  EXPECT_EQ(p->bufferStart(), 0u);
  ASSERT_EQ(streamRead(part.get(), buf, 1), 1);
  EXPECT_EQ(buf[0], 4);
}

TEST(BufferedStream, LargeBuffersAreKeptForTheNextStream) {
  StreamPtr file = counting(8);
  auto closeOne = [&](uint64_t size) {
    Stream* b = bufferedStreamCreate(file.get(), 0, size);
    ASSERT_NE(b, nullptr) << size;
    EXPECT_EQ(streamClose(b), 0);
  };
  ASSERT_EQ(bufferedStreamKeptBytes(), 0u);
  // Buffers below kBufferKeepMin are freed on close, and kBufferKeepMin itself is kept.
  closeOne(kBufferKeepMin - 8);
  EXPECT_EQ(bufferedStreamKeptBytes(), 0u);
  closeOne(kBufferKeepMin);
  EXPECT_GE(bufferedStreamKeptBytes(), kBufferKeepMin);
  // A larger buffer replaces the kept one; one above kBufferKeepMax is not kept, so the kept size
  // stays below it.
  closeOne(kBufferKeepMin + 8);  // larger: kept instead
  EXPECT_GE(bufferedStreamKeptBytes(), kBufferKeepMin + 8);
  closeOne(kBufferKeepMax + 8);
  EXPECT_LT(bufferedStreamKeptBytes(), kBufferKeepMax);
  closeOne(kBufferKeepMax);
  EXPECT_GE(bufferedStreamKeptBytes(), kBufferKeepMax);
  // The next stream takes it (and gives it back when it closes).
  Stream* b = bufferedStreamCreate(file.get(), 0, kBufferKeepMin);
  EXPECT_EQ(bufferedStreamKeptBytes(), 0u);
  uint8_t buf[8];
  EXPECT_EQ(streamRead(b, buf, 8), 8);
  EXPECT_EQ(buf[7], 7);
  EXPECT_EQ(streamClose(b), 0);
  EXPECT_GE(bufferedStreamKeptBytes(), kBufferKeepMax);
}

}  // namespace
