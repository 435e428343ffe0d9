/*
 * Tests containerUnwrap, which replaces the caller's stream pointer, level by level, with the
 * decoded content of compressed and encrypted containers. It also tests the path up through the
 * input reader. TrackedFile serves a string as a read-only stream and records when it is closed,
 * which shows whether the unwrapping took ownership of a level. unwrap captures log lines at the
 * verbose level and reads back whatever stream the caller is left holding. The cases cover
 * password lookup, failures at each level, the nesting limit, and memory running out.
 */
#include "app/container_unwrap.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "app/input_reader.h"
#include "app/input_result.h"
#include "input/container.h"
#include "platform/log.h"
#include "tests/support/container_writer.h"
#include "tests/support/mdf_writer.h"
#include "tests/support/recording_stage.h"

namespace {

using testsupport::wrapCompressed;
using testsupport::wrapEncrypted;

// A file's stream that tells whether its owner closed it.
class TrackedFile : public Stream {
 public:
  TrackedFile(std::string bytes, bool* closed) : bytes_(std::move(bytes)), closed_(closed) {}
  std::int64_t read(void* buffer, std::uint64_t n) override {
    // pos_ never exceeds the size because seek refuses such targets, so at the end k is 0 and the
    // read answers 0.
    const std::uint64_t k = std::min<std::uint64_t>(n, bytes_.size() - pos_);
    std::memcpy(buffer, bytes_.data() + pos_, k);
    pos_ += k;
    return static_cast<std::int64_t>(k);
  }
  std::int64_t tell() override { return static_cast<std::int64_t>(pos_); }
  std::int64_t seek(std::int64_t offset, int whence) override {
    const std::int64_t base = whence == 0   ? 0
                              : whence == 1 ? static_cast<std::int64_t>(pos_)
                                            : static_cast<std::int64_t>(bytes_.size());
    const std::int64_t target = base + offset;
    // A whence above 2 first takes the end as its base and is then refused here.
    if (whence > 2 || target < 0 || target > static_cast<std::int64_t>(bytes_.size()))
      return kStreamFailed;
    pos_ = static_cast<std::uint64_t>(target);
    return target;
  }
  int close() override {
    *closed_ = true;
    delete this;
    return 0;
  }

 private:
  std::string bytes_;
  std::uint64_t pos_ = 0;
  bool* closed_;
};

std::string readAll(Stream* s) {
  std::string out;
  // Reads from the start, wherever the unwrapping left the position.
  streamSeek(s, 0, 0);
  char buf[512];
  for (std::int64_t r; (r = streamRead(s, buf, sizeof buf)) > 0;) out.append(buf, r);
  return out;
}

struct Outcome {
  int result = -1;
  bool fileClosed = false;
  std::string content;             // of the stream left in the caller's hands
  std::vector<std::string> lines;  // "<level> <text>"
};

long collect(LogMessage* line, void* arg) {
  // When msgBegin is null, the text is taken from the start of the buffer.
  const char* begin = line->msgBegin != nullptr ? line->msgBegin : line->buf;
  static_cast<Outcome*>(arg)->lines.push_back(
      std::to_string(line->level) + " " + std::string(begin, static_cast<const char*>(line->pos)));
  return 0;
}

Outcome unwrap(const std::string& file, const PasswordStore& passwords) {
  Outcome out;
  // Log lines go to out only while containerUnwrap runs. Logging is switched off and sent back to
  // stderr before the remaining stream is read.
  logSetOutput(kLogMaskMessage, &out, collect);
  logSetOutputLevel(kLogVerbose);
  bool closed = false;
  Stream* input = new TrackedFile(file, &closed);
  // Takes the address of input. On success the original stream is closed, as fileClosed shows, and
  // input then holds the content stream.
  out.result = containerUnwrap(&input, passwords);
  out.fileClosed = closed;
  logSetOutputLevel(kLogOff);
  logSetOutput(logDefaultOutput.mask, nullptr, logOutputStderr);
  out.content = readAll(input);
  streamClose(input);
  return out;
}

// Starts as an MDF file, which ends the unwrapping; the 5000 'z' bytes below are refused as
// neither MDF nor a container.
const std::string kLog = "MDF     4.20    bus log bytes";

TEST(ContainerUnwrap, ReplacesTheInputLevelByLevel) {
  // Encrypted outside and compressed inside, so the log lines come outer level first. Serial
  // 0x0A1B2C3D is looked up as the key "0A1B2C3D".
  const std::string file = wrapEncrypted(wrapCompressed(kLog), "pw", {.serial = 0x0A1B2C3D});
  const Outcome o = unwrap(file, {{"0A1B2C3D", "pw"}});
  EXPECT_EQ(o.result, kInputOk);
  EXPECT_EQ(o.content, kLog);
  EXPECT_TRUE(o.fileClosed);
  EXPECT_EQ(o.lines,
            (std::vector<std::string>{"3 Found encrypted file", "3 Found compressed file"}));

  // A plain file is no container: the result is ok, nothing is logged, and the caller keeps the
  // same stream.
  const Outcome plain = unwrap(kLog, {});
  EXPECT_EQ(plain.result, kInputOk);
  EXPECT_EQ(plain.content, kLog);
  EXPECT_TRUE(plain.lines.empty());
}

TEST(ContainerUnwrap, FindsTheDevicePasswordThenTheDefault) {
  const std::string file = wrapEncrypted(kLog, "right", {.serial = 0x1A2B});
  const struct {
    PasswordStore store;
    int result;
    const char* lastLine;
  } cases[] = {
      {{{"00001A2B", "right"}}, kInputOk, "3 Found encrypted file"},
      {{{"00001a2b", "wrong"}, {"1A2B", "wrong"}, {"default", "right"}},
       kInputOk,
       "3 Found encrypted file"},
      // The device's own entry is used even when it is wrong.
      {{{"00001A2B", "wrong"}, {"default", "right"}},
       kInputNotDecryptable,
       "5 Could not decrypt file"},
      {{{"00001a2b", "right"}}, kInputNotDecryptable, "5 No password found for device 00001A2B"},
      {{}, kInputNotDecryptable, "5 No password found for device 00001A2B"},
  };
  for (const auto& c : cases) {
    const Outcome o = unwrap(file, c.store);
    EXPECT_EQ(o.result, c.result) << c.lastLine;
    ASSERT_FALSE(o.lines.empty());
    EXPECT_EQ(o.lines.back(), c.lastLine);
    // On failure the caller still holds the original file, and it was not closed.
    EXPECT_EQ(o.content, c.result == kInputOk ? kLog : file);
    EXPECT_EQ(o.fileClosed, c.result == kInputOk);
    for (const std::string& line : o.lines) {
      // Neither password ever appears in a log line.
      EXPECT_EQ(line.find("right"), std::string::npos) << line;
      EXPECT_EQ(line.find("wrong"), std::string::npos) << line;
    }
  }
}

TEST(ContainerUnwrap, FailuresEndTheFileWithTheirResult) {
  std::string badFooter = wrapCompressed(kLog);
  // Flipping the last bit makes the checksum check fail.
  badFooter.back() ^= 1;
  std::string otherKind = wrapCompressed(kLog);
  // With byte 14 changed, the file is handled with no log line, and the result is kInputFailed.
  otherKind[14] = 0x33;
  std::string damaged = wrapEncrypted(kLog, "pw");
  // A single flipped bit in the encrypted file makes decryption fail.
  damaged[60] ^= 1;
  // Refused before the key derivation, which would take an hour.
  std::string costly = wrapEncrypted(kLog, "pw", {.iterations = 1});
  // Bytes 32 to 35 become all ones, so the iteration count reads as 4294967295 and is refused
  // against the limit of 10000000.
  costly.replace(32, 4, "\xFF\xFF\xFF\xFF");
  const struct {
    std::string file;
    int result;
    std::vector<std::string> lines;
  } cases[] = {
      {badFooter,
       kInputNotDecompressible,
       {"3 Found compressed file", "5 Could not validate checksum, expected",
        "5 Could not decompress file"}},
      {otherKind, kInputFailed, {}},
      {damaged, kInputNotDecryptable, {"3 Found encrypted file", "5 Could not decrypt file"}},
      {damaged.substr(0, 67),
       kInputNotDecryptable,
       {"3 Found encrypted file", "5 Could not decrypt file"}},
      {costly,
       kInputNotDecryptable,
       {"3 Found encrypted file",
        "5 PBKDF2 iteration count 4294967295 is above the limit of 10000000",
        "5 Could not decrypt file"}},
      {wrapCompressed(std::string(5000, 'z')),
       kInputNotDecompressible,
       {"3 Found compressed file", "5 Decompressed content is neither an MDF file nor a container",
        "5 Could not decompress file"}},
  };
  for (const auto& c : cases) {
    // Every case uses the default password "pw", so each failure comes from the file itself; the
    // 67-byte truncation of the damaged file fails the same way.
    const Outcome o = unwrap(c.file, {{"default", "pw"}});
    EXPECT_EQ(o.result, c.result);
    ASSERT_EQ(o.lines.size(), c.lines.size()) << c.result;
    for (std::size_t i = 0; i < c.lines.size(); ++i) {
      // Lines are compared by prefix, since some carry details after the expected text.
      EXPECT_EQ(o.lines[i].rfind(c.lines[i], 0), 0u) << o.lines[i];
    }
    // The failing level was not replaced: the caller still holds the file.
    EXPECT_FALSE(o.fileClosed);
    EXPECT_EQ(o.content, c.file);
  }
}

TEST(ContainerUnwrap, FailureInsideANestedFileLeavesTheLastGoodLevel) {
  std::string inner = wrapCompressed(kLog, {.serial = 5});
  // The damage lies in the inner compressed file. The outer encrypted level still decodes, so the
  // original file is closed and the caller receives the inner file unchanged.
  inner[30] ^= 0x40;
  const std::string file = wrapEncrypted(inner, "pw");
  const Outcome o = unwrap(file, {{"default", "pw"}});
  EXPECT_EQ(o.result, kInputNotDecompressible);
  EXPECT_TRUE(o.fileClosed);
  EXPECT_EQ(o.content, inner);
  ASSERT_EQ(o.lines.size(), 4u);
  EXPECT_EQ(o.lines[0], "3 Found encrypted file");
  EXPECT_EQ(o.lines[1], "3 Found compressed file");
  EXPECT_EQ(o.lines[3], "5 Could not decompress file");
}

TEST(ContainerUnwrap, NestingIsLimitedToSixteenLevels) {
  std::string file = kLog;
  // 16 nested compressions still decode; one more gives kInputFailed and "Too many nested
  // containers".
  for (int i = 0; i < 16; ++i) file = wrapCompressed(file);
  const Outcome deep = unwrap(file, {});
  EXPECT_EQ(deep.result, kInputOk);
  EXPECT_EQ(deep.content, kLog);

  const Outcome tooDeep = unwrap(wrapCompressed(file), {});
  EXPECT_EQ(tooDeep.result, kInputFailed);
  ASSERT_FALSE(tooDeep.lines.empty());
  EXPECT_EQ(tooDeep.lines.back(), "5 Too many nested containers");
}

// Memory that runs out while a container is opened: the container's content cannot be made.
class NoContentMemory {
 public:
  NoContentMemory() {
    // A null answer from the content stream hook makes the unwrapping throw std::bad_alloc; the
    // destructor restores memoryStreamCreate.
    containerContentStreamCreate = []() -> Stream* { return nullptr; };
  }
  ~NoContentMemory() { containerContentStreamCreate = memoryStreamCreate; }
};

// Running out of memory is no fault of the file: std::bad_alloc passes through the unwrapping,
// which leaves the input in the caller's hands, and reaches the input reader, which fails that
// input alone as out of memory, not as a file that cannot be decompressed or decrypted.
TEST(ContainerUnwrap, MemoryRunningOutReachesTheCaller) {
  const NoContentMemory noMemory;
  for (const std::string& file : {wrapCompressed(kLog), wrapEncrypted(kLog, "pw")}) {
    bool closed = false;
    Stream* input = new TrackedFile(file, &closed);
    EXPECT_THROW(containerUnwrap(&input, {{"default", "pw"}}), std::bad_alloc);
    EXPECT_FALSE(closed);
    EXPECT_EQ(readAll(input), file);
    streamClose(input);
  }

  // The same failure is then run through readerRun on a folder holding one compressed container,
  // one encrypted container and one plain MDF file.
  char folder[] = "/tmp/container_unwrap_test_XXXXXX";
  ASSERT_NE(mkdtemp(folder), nullptr);
  const std::string dir = std::string(folder) + "/";
  MdfLogOptions options;
  MdfLogFrame frame;
  frame.busChannel = 1;
  frame.id = 7;
  frame.dlc = 1;
  frame.data = "x";
  std::filesystem::create_directories(dir + "in");
  for (const auto& [name, file] :
       {std::pair{"in/a.mfc", wrapCompressed(writeMdfLog(options, {frame}))},
        std::pair{"in/b.mfe", wrapEncrypted(writeMdfLog(options, {frame}), "pw")}}) {
    std::ofstream(dir + name, std::ios::binary) << file;
  }
  options.serialNumber = "0000ABCE";
  ASSERT_TRUE(writeMdfLogFile(dir + "in/c.mf4", options, {frame}));

  Outcome log;
  logSetOutput(kLogMaskMessage, &log, collect);
  // The warning level leaves out the level-3 "Found" lines, so only the error lines are collected.
  logSetOutputLevel(kLogWarning);
  FileSystemPtr root(localFsCreate(dir));
  AppSettings settings;
  settings.passwords = {{"default", "pw"}};
  testsupport::RecordingStage stage;
  InputReaderPtr reader(readerCreate(root.get(), root.get(), 0, &settings, &stage));
  ASSERT_TRUE(reader);
  const int result = readerRun(reader.get(), {"in"});
  logSetOutputLevel(kLogOff);
  logSetOutput(logDefaultOutput.mask, nullptr, logOutputStderr);
  std::filesystem::remove_all(dir);

  // Each container fails alone as out of memory and c.mf4 still converts, but the run as a whole
  // answers kInputFailed.
  EXPECT_EQ(result, kInputFailed);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"5 Out of memory while converting in/a.mfc",
                                                 "5 Error during conversion of in/a.mfc",
                                                 "5 Out of memory while converting in/b.mfe",
                                                 "5 Error during conversion of in/b.mfe"}));
  EXPECT_EQ(stage.frames.size(), 1u);  // c.mf4, converted after them
}

}  // namespace
