/*
 * Checks cIO_wrapper, a stream buffer over a Stream, against ScriptedStream, an in-memory Stream
 * that counts its read and seek calls and fails them on demand. Reading refills a 1024-byte get
 * area, and the tests use the call counts to show when a refill or a seek happens. The tests cover
 * end of file, the position answered by a query and the refill it causes, seeks from each
 * direction, recovery after failed reads and seeks, positioned reads that keep the istream's
 * place, and writes that pass through a 1024-byte put area.
 */
#include "input/cio_wrapper.h"

#include <gtest/gtest.h>

#include <istream>
#include <stdexcept>
#include <string>

#include "platform/buffered_stream.h"
#include "tests/platform/platform_test_util.h"

namespace {

// In-memory stream that counts its calls and can be told to fail.
class ScriptedStream : public Stream {
 public:
  explicit ScriptedStream(std::string bytes) : bytes_(std::move(bytes)) {}
  // Answers at most the bytes left from the current position, 0 at or past the end, and moves the
  // position by what it copied.
  int64_t read(void* buffer, uint64_t n) override {
    ++reads;
    if (failReads) return kStreamFailed;
    uint64_t left = pos_ < bytes_.size() ? bytes_.size() - pos_ : 0;
    uint64_t k = n < left ? n : left;
    bytes_.copy(static_cast<char*>(buffer), k, pos_);
    pos_ += k;
    lastReadSize = static_cast<int64_t>(k);
    return static_cast<int64_t>(k);
  }
  int64_t tell() override { return static_cast<int64_t>(pos_); }
  // whence 0, 1 and 2 count from the start, the current position and the end; a target below 0
  // fails and leaves the position as it was.
  int64_t seek(int64_t offset, int whence) override {
    ++seeks;
    if (failSeeks) return kStreamFailed;
    int64_t base = whence == 0   ? 0
                   : whence == 1 ? static_cast<int64_t>(pos_)
                                 : static_cast<int64_t>(bytes_.size());
    if (base + offset < 0) return kStreamFailed;
    pos_ = static_cast<uint64_t>(base + offset);
    return base + offset;
  }
  int reads = 0;
  int seeks = 0;
  int64_t lastReadSize = 0;
  bool failReads = false;
  bool failSeeks = false;

 private:
  std::string bytes_;
  uint64_t pos_ = 0;
};

// Byte i holds i * 7 + 3 truncated to a byte; 7 is odd, so any 256 consecutive offsets hold
// distinct values and a read from a nearby wrong offset answers a different byte.
std::string pattern(std::size_t n) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 7 + 3);
  return s;
}

TEST(CioWrapper, NullStreamThrowsInvalidArgument) {
  try {
    cIO_wrapper wrapper(nullptr);
    FAIL() << "no exception";
  } catch (const std::invalid_argument& e) {
    // The constructor rejects a null stream at once with this message.
    EXPECT_STREQ(e.what(), "No input argument");
  }
}

TEST(CioWrapper, EmptyStreamAnswersEndOfFile) {
  ScriptedStream stream("");
  cIO_wrapper wrapper(&stream);
  // The first refill finds 0 bytes, which the wrapper answers as end of file.
  EXPECT_EQ(wrapper.sgetc(), std::char_traits<char>::eof());
}

TEST(CioWrapper, ByteByByteReadRefillsInBlocksOf1024) {
  const std::string bytes = pattern(2500);
  ScriptedStream stream(bytes);
  cIO_wrapper wrapper(&stream);
  std::string got;
  for (int c = wrapper.sbumpc(); c != std::char_traits<char>::eof(); c = wrapper.sbumpc())
    got.push_back(static_cast<char>(c));
  EXPECT_EQ(got, bytes);
  // Three refills of 1024, 1024 and 452 bytes, then one that finds nothing.
  EXPECT_EQ(stream.reads, 4);
  EXPECT_EQ(wrapper.sgetc(), std::char_traits<char>::eof());
}

TEST(CioWrapper, PositionQueryAnswersLogicalOffsetAndRefillsFromThere) {
  const std::string bytes = pattern(3000);
  ScriptedStream stream(bytes);
  cIO_wrapper wrapper(&stream);
  char first[10];
  ASSERT_EQ(wrapper.sgetn(first, 10), 10);
  const int readsBefore = stream.reads;
  // The stream has already been read up to 1024, but the query answers the logical offset 10, the
  // bytes handed out so far.
  EXPECT_EQ(wrapper.pubseekoff(0, std::ios_base::cur), std::streampos(10));
  EXPECT_EQ(wrapper.sbumpc(), static_cast<unsigned char>(bytes[10]));
  EXPECT_EQ(stream.reads, readsBefore + 1);  // the query emptied the get area
}

TEST(CioWrapper, SeeksFromEndBeginAndCurrent) {
  const std::string bytes = pattern(2000);
  ScriptedStream stream(bytes);
  cIO_wrapper wrapper(&stream);
  // From the end: 2000 - 16 = 1984, and the next byte read is the one at that offset.
  EXPECT_EQ(wrapper.pubseekoff(-16, std::ios_base::end), std::streampos(2000 - 16));
  EXPECT_EQ(wrapper.sbumpc(), static_cast<unsigned char>(bytes[2000 - 16]));

  EXPECT_EQ(wrapper.pubseekpos(1500), std::streampos(1500));
  EXPECT_EQ(wrapper.sbumpc(), static_cast<unsigned char>(bytes[1500]));
  EXPECT_EQ(wrapper.pubseekoff(1500, std::ios_base::beg), std::streampos(1500));
  EXPECT_EQ(wrapper.sbumpc(), static_cast<unsigned char>(bytes[1500]));

  // After the seek to 1500 and one sbumpc the position is 1501, so +5 gives 1506.
  EXPECT_EQ(wrapper.pubseekoff(5, std::ios_base::cur), std::streampos(1506));
  EXPECT_EQ(wrapper.sbumpc(), static_cast<unsigned char>(bytes[1506]));
}

TEST(CioWrapper, UnknownDirectionAnswersMinusOneAndKeepsState) {
  const std::string bytes = pattern(100);
  ScriptedStream stream(bytes);
  cIO_wrapper wrapper(&stream);
  ASSERT_EQ(wrapper.sbumpc(), static_cast<unsigned char>(bytes[0]));
  const int seeks = stream.seeks;
  // An unknown direction answers -1 without calling seek on the stream.
  EXPECT_EQ(wrapper.pubseekoff(3, static_cast<std::ios_base::seekdir>(42)), std::streampos(-1));
  EXPECT_EQ(stream.seeks, seeks);
  EXPECT_EQ(wrapper.sbumpc(), static_cast<unsigned char>(bytes[1]));  // get area kept
}

TEST(CioWrapper, FailedReadAnswersEndOfFileAndRecovers) {
  const std::string bytes = pattern(100);
  ScriptedStream stream(bytes);
  cIO_wrapper wrapper(&stream);
  stream.failReads = true;
  EXPECT_EQ(wrapper.sgetc(), std::char_traits<char>::eof());
  // No bytes are left in the get area after the failure.
  EXPECT_EQ(wrapper.in_avail(), 0);
  stream.failReads = false;
  // The failed read consumed nothing, so reading starts again at byte 0.
  EXPECT_EQ(wrapper.sbumpc(), static_cast<unsigned char>(bytes[0]));
}

// A refill whose seek fails must not count the consumed bytes twice.
TEST(CioWrapper, FailedRefillSeekKeepsTheReadPosition) {
  const std::string bytes = pattern(3000);
  ScriptedStream stream(bytes);
  cIO_wrapper wrapper(&stream);
  char block[1024];
  // These 1024 bytes use up the first refill, so the next sgetc has to refill.
  ASSERT_EQ(wrapper.sgetn(block, 1024), 1024);
  stream.failSeeks = true;
  // With seeks failing the refill answers end of file each time; once seeks work, reading resumes
  // at 1024 and not 2048.
  EXPECT_EQ(wrapper.sgetc(), std::char_traits<char>::eof());
  EXPECT_EQ(wrapper.sgetc(), std::char_traits<char>::eof());
  stream.failSeeks = false;
  EXPECT_EQ(wrapper.sbumpc(), static_cast<unsigned char>(bytes[1024]));
}

// After a failed seek the stream position is unknown: reading answers end-of-file until a
// later seek succeeds, even when the stream would answer the same failure value again.
TEST(CioWrapper, FailedSeekBlocksReadingUntilTheNextGoodSeek) {
  const std::string bytes = pattern(100);
  ScriptedStream stream(bytes);
  cIO_wrapper wrapper(&stream);
  stream.failSeeks = true;
  EXPECT_EQ(wrapper.pubseekpos(10), std::streampos(-1));
  stream.failSeeks = false;
  // Seeks work again here, but no seek has succeeded since the failed one, so reading still
  // answers end of file.
  EXPECT_EQ(wrapper.sgetc(), std::char_traits<char>::eof());
  EXPECT_EQ(wrapper.pubseekpos(10), std::streampos(10));
  EXPECT_EQ(wrapper.sbumpc(), static_cast<unsigned char>(bytes[10]));
}

TEST(CioWrapper, WorksUnderAnIstream) {
  const std::string bytes = pattern(5000);
  ScriptedStream stream(bytes);
  cIO_wrapper wrapper(&stream);
  std::istream in(&wrapper);
  // seekg(4000) followed by 1000 bytes reaches exactly the end of the 5000-byte stream, where
  // tellg answers 5000.
  in.seekg(4000);
  std::string got(1000, '\0');
  in.read(got.data(), 1000);
  EXPECT_EQ(got, bytes.substr(4000));
  EXPECT_EQ(in.tellg(), std::streampos(5000));
}

// Positioned reads of data, straight from a file or through a read buffer smaller than the file:
// the bytes at the offset (fewer only past the end), and the istream reads on where it was.
TEST(CioWrapper, ReadAtOfAFileKeepsTheReadPosition) {
  platform_test::TempDir dir;
  const std::string bytes = pattern(5000);
  const std::string path = dir.file("f.bin", bytes);
  // Buffer 0 uses the file stream directly; 1024 puts a buffered stream, smaller than the
  // 5000-byte file, in front of it.
  for (uint64_t buffer : {uint64_t{0}, uint64_t{1024}}) {
    StreamPtr file(fileStreamCreate(path.c_str(), FileStreamMode::Read));
    ASSERT_TRUE(file);
    // file.release() leaves `file` empty, so only `stream` holds the stream in either case.
    StreamPtr stream(buffer > 0 ? bufferedStreamCreate(file.release(), 1, buffer) : file.release());
    cIO_wrapper wrapper(stream.get());
    std::istream in(&wrapper);
    in.seekg(100);
    std::string got(10, '\0');
    in.read(got.data(), 10);
    for (uint64_t at : {uint64_t{0}, uint64_t{3000}, uint64_t{4990}, uint64_t{4995}}) {
      char out[10] = {};
      // Reads near the end answer only what is left: at 4990 all 10 bytes, at 4995 5000 - 4995 =
      // 5.
      const int64_t want = at + 10 <= 5000 ? 10 : static_cast<int64_t>(5000 - at);
      ASSERT_EQ(wrapper.ReadAt(at, out, 10), want) << at << " buffer " << buffer;
      EXPECT_EQ(std::string(out, static_cast<size_t>(want)), bytes.substr(at, 10)) << at;
    }
    char out[1];
    // A positioned read at the end answers 0 bytes.
    EXPECT_EQ(wrapper.ReadAt(5000, out, 1), 0);
    in.read(got.data(), 10);
    // The istream went on at 110, where its first 10-byte read from 100 stopped, after all the
    // positioned reads.
    EXPECT_EQ(got, bytes.substr(110, 10)) << "buffer " << buffer;
  }
}

// Writes go out at the tracked position on a flush or when the 1024-byte put area is full.
TEST(CioWrapper, WritesLandAtTheTrackedPosition) {
  Stream* memory = memoryStreamCreate();
  ASSERT_NE(memory, nullptr);
  {
    // The wrapper sits in its own scope so that it is gone before the memory stream is closed.
    cIO_wrapper wrapper(memory);
    ASSERT_EQ(wrapper.sputn("abc", 3), 3);
    EXPECT_EQ(streamSize(memory), 0);  // still in the put area
    EXPECT_EQ(wrapper.pubsync(), 0);
    const std::string more = pattern(2100);  // fills the put area twice
    // 2100 = 1024 + 1024 + 52: the put area is full twice and 52 bytes are still pending after
    // this call.
    ASSERT_EQ(wrapper.sputn(more.data(), 2100), 2100);
    // 3 bytes plus 2100 give 2103.
    EXPECT_EQ(wrapper.pubseekoff(0, std::ios_base::cur), std::streampos(2103));
    EXPECT_EQ(wrapper.pubseekpos(1), std::streampos(1));
    std::string back(2102, '\0');
    ASSERT_EQ(wrapper.sgetn(back.data(), 2102), 2102);
    // Reading back from offset 1 gives all 2102 bytes, so the 52 pending bytes were written out by
    // the time of the read.
    EXPECT_TRUE(back == "bc" + more);
  }
  streamClose(memory);
}

}  // namespace
