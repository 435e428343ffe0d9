#include "platform/stream.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "tests/platform/platform_test_util.h"

namespace {

using platform_test::TempDir;

// A stream kind offering nothing: every dispatcher answers the base defaults.
class BareStream : public Stream {};

TEST(StreamDispatch, MissingOperationsAnswerMinusTwoAndNullIsHarmless) {
  Stream* bare = new BareStream();
  char b[4];
  EXPECT_EQ(streamRead(bare, b, 4), kStreamMissingOp);
  EXPECT_EQ(streamWrite(bare, b, 4), kStreamMissingOp);
  EXPECT_EQ(streamTell(bare), kStreamMissingOp);
  EXPECT_EQ(streamSeek(bare, 0, 0), kStreamMissingOp);
  EXPECT_EQ(streamSize(bare), kStreamMissingOp);
  EXPECT_EQ(streamClose(bare), 0);  // default close releases the object

  uint64_t pos = 0;
  EXPECT_EQ(streamClose(nullptr), 0);
  EXPECT_FALSE(streamTellTo(nullptr, &pos));
  EXPECT_FALSE(streamSeekTo(nullptr, &pos));
  EXPECT_EQ(streamSize(nullptr), kStreamFailed);
  streamCopy(nullptr, nullptr);
}

TEST(FileStream, ModesDecideWhichOperationsExist) {
  TempDir dir;
  std::string path = dir.file("f.bin", "hello");
  EXPECT_EQ(fileStreamCreate(path.c_str(), 3), nullptr);
  EXPECT_EQ(fileStreamCreate(path.c_str(), -1), nullptr);
  EXPECT_EQ(fileStreamCreate(nullptr, 0), nullptr);
  EXPECT_EQ(fileStreamCreate((dir.path + "/missing").c_str(), 0), nullptr);

  StreamPtr r(fileStreamCreate(path.c_str(), FileStreamMode::Read));
  ASSERT_TRUE(r);
  char buf[8] = {};
  EXPECT_EQ(streamWrite(r.get(), "x", 1), kStreamMissingOp);
  EXPECT_EQ(streamRead(r.get(), buf, 8), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");

  std::string outPath = dir.path + "/out.bin";
  StreamPtr w(fileStreamCreate(outPath.c_str(), FileStreamMode::Write));
  ASSERT_TRUE(w);
  EXPECT_EQ(streamRead(w.get(), buf, 1), kStreamMissingOp);
  EXPECT_EQ(streamWrite(w.get(), "abc", 3), 3);
  EXPECT_EQ(streamTell(w.get()), 3);
  w.reset();
  EXPECT_EQ(platform_test::readFile(outPath), "abc");

  // Read-write keeps an existing file and offers every operation.
  StreamPtr rw(fileStreamCreate(path.c_str(), FileStreamMode::ReadWrite));
  ASSERT_TRUE(rw);
  EXPECT_EQ(streamSeek(rw.get(), 0, 2), 5);
  EXPECT_EQ(streamWrite(rw.get(), "!", 1), 1);
  EXPECT_EQ(streamSeek(rw.get(), 0, 0), 0);
  EXPECT_EQ(streamRead(rw.get(), buf, 8), 6);
  EXPECT_EQ(std::string(buf, 6), "hello!");

  // Switching from reading to writing and back at the tracked position.
  ASSERT_EQ(streamSeek(rw.get(), 1, 0), 1);
  ASSERT_EQ(streamRead(rw.get(), buf, 1), 1);
  EXPECT_EQ(streamWrite(rw.get(), "EL", 2), 2);
  EXPECT_EQ(streamSeek(rw.get(), 4, 0), 4);  // the tracked position: no fseek
  EXPECT_EQ(streamRead(rw.get(), buf, 2), 2);
  EXPECT_EQ(std::string(buf, 2), "o!");
  rw.reset();
  EXPECT_EQ(platform_test::readFile(path), "heELo!");
}

TEST(FileStream, SizeSeekAndTrackedPosition) {
  TempDir dir;
  std::string path = dir.file("f.bin", "0123456789");
  StreamPtr s(fileStreamCreate(path.c_str(), 0));
  ASSERT_TRUE(s);
  char c;
  ASSERT_EQ(streamSeek(s.get(), 3, 0), 3);
  EXPECT_EQ(streamSize(s.get()), 10);
  EXPECT_EQ(streamTell(s.get()), 3);  // size leaves the position where it was
  EXPECT_EQ(streamSeek(s.get(), 5, 7), kStreamFailed);
  EXPECT_EQ(streamSeek(s.get(), -2, 2), 8);
  EXPECT_EQ(streamSeek(s.get(), -3, 1), 5);
  EXPECT_EQ(streamRead(s.get(), &c, 1), 1);
  EXPECT_EQ(c, '5');
  EXPECT_EQ(static_cast<FileStream*>(s.get())->position(), 6);
  EXPECT_EQ(streamSeek(s.get(), -1, 0), kStreamFailed);
  EXPECT_EQ(streamTell(s.get()), 6);
}

TEST(FileStream, SeekToTrackedPositionDoesNotReachTheFile) {
  // Change the file under the stream after its buffer was filled: a seek to the current position
  // must keep serving the buffered bytes, a seek elsewhere must see the new bytes.
  TempDir dir;
  std::string path = dir.file("f.bin", "AAAAAAAAAA");
  StreamPtr s(fileStreamCreate(path.c_str(), 0));
  ASSERT_TRUE(s);
  char c;
  ASSERT_EQ(streamRead(s.get(), &c, 1), 1);
  {
    FILE* f = std::fopen(path.c_str(), "r+b");
    ASSERT_NE(f, nullptr);
    std::fputs("BBBBBBBBBB", f);
    std::fclose(f);
  }
  EXPECT_EQ(streamSeek(s.get(), 1, 0), 1);
  ASSERT_EQ(streamRead(s.get(), &c, 1), 1);
  EXPECT_EQ(c, 'A');  // served from the library's buffer
  EXPECT_EQ(streamSeek(s.get(), 5, 0), 5);
  ASSERT_EQ(streamRead(s.get(), &c, 1), 1);
  EXPECT_EQ(c, 'B');
}

// Positioned reads: the bytes at any offset, fewer only past the end, while the stream's
// position and its read buffer stay as they were. A stream that may write reads through its own
// buffer, so that bytes not yet flushed are seen.
TEST(FileStream, ReadAtLeavesPositionAndBuffer) {
  TempDir dir;
  std::string path = dir.file("f.bin", "0123456789");
  StreamPtr s(fileStreamCreate(path.c_str(), FileStreamMode::Read));
  ASSERT_TRUE(s);
  auto* f = static_cast<FileStream*>(s.get());
  char buf[8] = {};
  ASSERT_EQ(streamRead(s.get(), buf, 2), 2);  // fills the library's buffer
  struct Case {
    uint64_t pos, n;
    int64_t got;
    const char* bytes;
  };
  const Case cases[] = {
      {5, 3, 3, "567"}, {0, 10, 10, "0123456789"},  // inside; the whole file
      {6, 3, 3, "678"}, {7, 3, 3, "789"},
      {8, 3, 2, "89"},  // end before, at, after the file's
      {10, 1, 0, ""},   {11, 1, 0, ""},
      {4, 0, 0, ""},  // at and past the end; nothing asked
  };
  for (const Case& c : cases) {
    char out[16] = {};
    EXPECT_EQ(f->readAt(c.pos, out, c.n), c.got) << c.pos << "+" << c.n;
    EXPECT_EQ(std::string(out, static_cast<size_t>(c.got)), c.bytes) << c.pos << "+" << c.n;
  }
  EXPECT_EQ(f->position(), 2);
  EXPECT_EQ(streamTell(s.get()), 2);
  ASSERT_EQ(streamRead(s.get(), buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "234");

  StreamPtr rw(fileStreamCreate(path.c_str(), FileStreamMode::ReadWrite));
  ASSERT_TRUE(rw);
  ASSERT_EQ(streamWrite(rw.get(), "AB", 2), 2);  // still in the write buffer
  EXPECT_EQ(static_cast<FileStream*>(rw.get())->readAt(1, buf, 3), 3);
  EXPECT_EQ(std::string(buf, 3), "B23");
}

MemoryStream* asMemory(Stream* s) {
  return static_cast<MemoryStream*>(s);
}

TEST(MemoryStream, GrowsByDoubling) {
  const struct {
    uint64_t firstWrite;
    uint64_t capacity;
  } cases[] = {{1, 2}, {2, 2}, {3, 4}, {5, 8}, {9, 16}, {4097, 8192}};
  std::vector<uint8_t> bytes(5000, 0x5A);
  for (const auto& c : cases) {
    StreamPtr s(memoryStreamCreate());
    ASSERT_TRUE(s);
    EXPECT_EQ(asMemory(s.get())->capacity(), 0u);
    EXPECT_EQ(asMemory(s.get())->data(), nullptr);
    EXPECT_EQ(streamWrite(s.get(), bytes.data(), c.firstWrite), static_cast<int64_t>(c.firstWrite));
    EXPECT_EQ(asMemory(s.get())->capacity(), c.capacity) << c.firstWrite;
    EXPECT_EQ(asMemory(s.get())->size(), c.firstWrite);
  }
}

// A memory stream holding 0..9 with capacity 16.
StreamPtr tenBytes() {
  StreamPtr s(memoryStreamCreate());
  const uint8_t data[10] = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  streamWrite(s.get(), data, 5);
  streamWrite(s.get(), data + 5, 5);
  return s;
}

TEST(MemoryStream, ReadsStopAtTheData) {
  StreamPtr s = tenBytes();
  uint8_t buf[100];
  ASSERT_EQ(streamSeek(s.get(), 4, 0), 4);
  EXPECT_EQ(streamRead(s.get(), buf, 100), 6);
  EXPECT_EQ(buf[0], 4);
  EXPECT_EQ(buf[5], 9);
  EXPECT_EQ(streamTell(s.get()), 10);
  EXPECT_EQ(streamRead(s.get(), buf, 100), 0);
  EXPECT_EQ(streamSize(s.get()), 10);
}

TEST(MemoryStream, SeekRules) {
  StreamPtr s = tenBytes();
  MemoryStream* m = asMemory(s.get());
  ASSERT_EQ(m->capacity(), 16u);
  uint8_t buf[32];
  EXPECT_EQ(streamSeek(s.get(), 12, 0), 12);
  EXPECT_EQ(streamRead(s.get(), buf, 4), 0);
  EXPECT_EQ(streamSeek(s.get(), 17, 0), kStreamFailed);
  EXPECT_EQ(streamTell(s.get()), 12);
  EXPECT_EQ(streamSeek(s.get(), -1, 0), kStreamFailed);
  EXPECT_EQ(streamSeek(s.get(), -13, 1), kStreamFailed);
  EXPECT_EQ(streamSeek(s.get(), -2, 1), 10);
  EXPECT_EQ(streamSeek(s.get(), -3, 2), 7);
  EXPECT_EQ(streamSeek(s.get(), 0, 3), kStreamFailed);

  // From the end past the data: extended with zero bytes.
  EXPECT_EQ(streamSeek(s.get(), 5, 2), 15);
  EXPECT_EQ(m->size(), 15u);
  ASSERT_EQ(streamSeek(s.get(), 8, 0), 8);
  ASSERT_EQ(streamRead(s.get(), buf, 32), 7);
  const uint8_t expected[7] = {8, 9, 0, 0, 0, 0, 0};
  EXPECT_EQ(std::memcmp(buf, expected, 7), 0);

  // A long extension crosses several 512-byte zero pieces and reallocations.
  EXPECT_EQ(streamSeek(s.get(), 2000, 2), 2015);
  EXPECT_EQ(m->size(), 2015u);
  EXPECT_GE(m->capacity(), 2015u);
  for (uint64_t i = 10; i < 2015; ++i) ASSERT_EQ(m->data()[i], 0) << i;
}

TEST(MemoryStream, GapLeftBySeekThenWriteReadsAsZero) {
  StreamPtr s = tenBytes();
  ASSERT_EQ(streamSeek(s.get(), 14, 0), 14);
  ASSERT_EQ(streamWrite(s.get(), "\xEE\xEE\xEE\xEE", 4), 4);
  EXPECT_EQ(asMemory(s.get())->size(), 18u);
  uint8_t buf[8];
  ASSERT_EQ(streamSeek(s.get(), 10, 0), 10);
  ASSERT_EQ(streamRead(s.get(), buf, 8), 8);
  const uint8_t expected[8] = {0, 0, 0, 0, 0xEE, 0xEE, 0xEE, 0xEE};
  EXPECT_EQ(std::memcmp(buf, expected, 8), 0);
}

TEST(StreamCopy, CopiesEverythingAcrossPieces) {
  std::vector<uint8_t> data(10000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7 + i / 251);
  StreamPtr src(memoryStreamCreate());
  streamWrite(src.get(), data.data(), data.size());
  streamSeek(src.get(), 0, 0);
  StreamPtr dst(memoryStreamCreate());
  streamCopy(src.get(), dst.get());
  MemoryStream* m = asMemory(dst.get());
  ASSERT_EQ(m->size(), data.size());
  EXPECT_EQ(std::memcmp(m->data(), data.data(), data.size()), 0);
}

}  // namespace
