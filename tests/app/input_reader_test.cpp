/*
 * Tests the input reader, which walks listed files and folders, opens bus-log files (plain or
 * inside compressed or encrypted containers) and gives each one to a pipeline stage as a new-file
 * event, frame events and an end-file event. The fixture makes a fresh temporary folder of
 * generated log files and a reader over a local file system. It also routes warning log lines
 * through a callback into a vector so tests can match messages exactly. RecordingStage turns
 * events into strings and can be set to fail or throw at chosen points, while small file-system
 * and stream subclasses inject unreadable folders, files that vanish after listing and memory
 * running out mid-read. Each test checks readerRun's result bits, the event sequence, the reader's
 * counters and which inputs remain when converted files are deleted.
 */
#include "app/input_reader.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "app/run_signals.h"
#include "platform/file_system.h"
#include "platform/log.h"
#include "tests/support/container_writer.h"
#include "tests/support/mdf_writer.h"

namespace {

namespace fs = std::filesystem;

// Records the events it receives; can be told to fail one of them.
class RecordingStage : public PipelineStage {
 public:
  // Appends the event before it throws or fails, so even a new-file event that fails still shows
  // in `events`. The continues flag is printed as c0 or c1, which the continuation tests read back
  // as the last two characters.
  bool onNewFile(FileInfo* info, bool continues) override {
    events.push_back("new " + info->inputPath + " -> " + info->outputPath + " " +
                     info->serialNumber + " " + std::to_string(info->session) + "/" +
                     std::to_string(info->split) + " c" + std::to_string(continues));
    // std::exchange clears the flag as it reads it, so only the first new-file event after it is
    // set throws; later files in the same run convert normally.
    if (std::exchange(throwNewFile, false)) throw std::bad_alloc();
    return !failNewFile;
  }
  // `frames` is raised before any trigger is compared, so the triggers are 1-based and the failing
  // frame is itself counted: failAtFrame 2 leaves frames at 2. Frames of kind None are counted but
  // add no id.
  bool onFrame(BusFrame* frame) override {
    ++frames;
    if (frame->kind != FrameKind::None) ids.push_back(frame->id);
    // The interrupt stays set after this call; the test that uses it clears it with
    // runInterruptSet(0) right after the run.
    if (frames == stopAtFrame) runInterruptSet(SIGTERM);  // as the signal handler does
    if (frames == throwAtFrame) throw std::bad_alloc();
    return frames != failAtFrame;
  }
  // The " abandoned" suffix shows whether the reader marked the input abandoned. It is recorded
  // before the throw, so the end-file throwing case still lists its end event.
  bool onEndFile(FileInfo* info) override {
    events.push_back("end " + info->inputPath + (info->abandoned ? " abandoned" : ""));
    if (std::exchange(throwEndFile, false)) throw std::bad_alloc();
    return !failEndFile;
  }

  std::vector<std::string> events;
  std::vector<std::uint32_t> ids;
  int frames = 0;
  // A value of -1 turns a trigger off, because `frames` is at least 1 whenever it is compared.
  int failAtFrame = -1;
  int stopAtFrame = -1;
  bool failNewFile = false;
  bool failEndFile = false;
  // Memory running out in the stage: std::bad_alloc from the next of these events.
  bool throwNewFile = false;
  int throwAtFrame = -1;
  bool throwEndFile = false;
};

// Log lines of a run, message text only.
std::vector<std::string>* gLog = nullptr;
// Keeps only lines that have message text, and only while a fixture has set gLog. Returns 0 in
// every case.
long captureLog(LogMessage* line, void*) {
  if (gLog != nullptr && line->msgBegin != nullptr) {
    gLog->emplace_back(line->msgBegin, line->pos);
  }
  return 0;
}

class InputReaderTest : public ::testing::Test {
 protected:
  // mkdtemp rewrites the XXXXXX in place, so tmpl then holds the created folder. The trailing
  // slash lets every path be built as dir_ + name. gLog is pointed at log_ before the callback is
  // installed, so no captured line is lost.
  void SetUp() override {
    char tmpl[] = "/tmp/input_reader_test_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = std::string(tmpl) + "/";
    root_.reset(localFsCreate(dir_));
    ASSERT_NE(root_, nullptr);
    gLog = &log_;
    logSetOutput(kLogMaskMessage, nullptr, captureLog);
    logSetOutputLevel(kLogWarning);
  }
  void TearDown() override {
    // Tests that destroy a reader themselves either set reader_ to nullptr or replace it, so this
    // never frees the same reader twice. Logging goes back to stderr before gLog is cleared, so
    // the callback never runs without a target.
    readerDestroy(reader_);
    logSetOutputLevel(kLogOff);
    logSetOutput(kLogMaskAll, nullptr, logOutputStderr);
    gLog = nullptr;
    root_.reset();
    fs::remove_all(dir_);
  }

  // A bus-log file with `count` CAN frames whose identifiers are 1..count.
  void writeLog(const std::string& name, const std::string& serial, std::uint32_t session,
                std::uint32_t split, int count = 2) {
    // Every frame is on bus channel 1 with the one data byte "x" and time 0.1·i. With count 3, the
    // ids are 1, 2 and 3 at times 0.1, 0.2 and 0.3.
    MdfLogOptions opt;
    opt.serialNumber = serial;
    opt.session = session;
    opt.split = split;
    std::vector<MdfLogFrame> frames;
    for (int i = 1; i <= count; ++i) {
      MdfLogFrame f;
      f.time = 0.1 * i;
      f.busChannel = 1;
      f.id = static_cast<std::uint32_t>(i);
      f.dlc = 1;
      f.data = "x";
      frames.push_back(f);
    }
    fs::create_directories(fs::path(dir_ + name).parent_path());
    ASSERT_TRUE(writeMdfLogFile(dir_ + name, opt, frames));
  }
  // Writes the bytes as given, for inputs that must not be valid logs: garbage, empty files and
  // damaged containers.
  void writeRaw(const std::string& name, const std::string& bytes) {
    fs::create_directories(fs::path(dir_ + name).parent_path());
    std::ofstream(dir_ + name, std::ios::binary) << bytes;
  }

  // Uses the one local file system for both input and output. The reader is kept in reader_ so
  // TearDown frees it.
  InputReader* makeReader(int mode = 0) {
    reader_ = readerCreate(root_.get(), root_.get(), mode, &settings_, &stage_);
    return reader_;
  }
  // Compares whole lines, so the expected text must match a message exactly, not as a substring.
  bool logged(const std::string& text) const {
    for (const std::string& line : log_) {
      if (line == text) return true;
    }
    return false;
  }

  std::string dir_;
  FileSystemPtr root_;
  AppSettings settings_;
  RecordingStage stage_;
  InputReader* reader_ = nullptr;
  std::vector<std::string> log_;
};

// Byte order puts uppercase before lowercase, so B.mf4 comes first, then a.mf4, then b.MF4. The
// mf4, mfc, mfe and mfm extensions match in any case, while x.mf4.bak, x.mf and x.mf44 are
// skipped. Output paths swap the listed root "logs" for "logs_out" and drop the extension.
TEST_F(InputReaderTest, WalksFoldersInByteOrderAndFiltersExtensions) {
  writeLog("logs/b.MF4", "S", 1, 3);
  writeLog("logs/a.mf4", "S", 1, 2);
  writeLog("logs/B.mf4", "S", 1, 1);
  writeLog("logs/sub/mf4", "S", 1, 4);  // a name without dot is its own extension
  writeLog("logs/x.Mfc", "S", 1, 5);
  writeLog("logs/x.mfE", "S", 1, 6);
  writeLog("logs/x.mfm", "S", 1, 7);
  writeLog("logs/x.mf4.bak", "S", 1, 8);
  writeLog("logs/x.mf", "S", 1, 8);
  writeLog("logs/x.mf44", "S", 1, 8);
  ASSERT_NE(makeReader(), nullptr);
  EXPECT_EQ(readerRun(reader_, {"logs/"}), 0);
  const std::vector<std::string> expected = {
      "new logs/B.mf4 -> logs_out/B S 1/1 c0",     "end logs/B.mf4",
      "new logs/a.mf4 -> logs_out/a S 1/2 c1",     "end logs/a.mf4",
      "new logs/b.MF4 -> logs_out/b S 1/3 c1",     "end logs/b.MF4",
      "new logs/sub/mf4 -> logs_out/sub S 1/4 c1", "end logs/sub/mf4",  // drops "/mf4"
      "new logs/x.Mfc -> logs_out/x S 1/5 c1",     "end logs/x.Mfc",
      "new logs/x.mfE -> logs_out/x S 1/6 c1",     "end logs/x.mfE",
      "new logs/x.mfm -> logs_out/x S 1/7 c1",     "end logs/x.mfm",
  };
  EXPECT_EQ(stage_.events, expected);
  // fileCount and totalBytes cover only the seven accepted files. Each file holds 2 frames, so 14
  // ids come through and recordCount equals the frames handed out.
  EXPECT_EQ(reader_->fileCount, 7u);
  std::uint64_t bytes = 0;
  for (const char* n : {"b.MF4", "a.mf4", "B.mf4", "sub/mf4", "x.Mfc", "x.mfE", "x.mfm"}) {
    bytes += fs::file_size(dir_ + "logs/" + n);
  }
  EXPECT_EQ(reader_->totalBytes, bytes);
  EXPECT_EQ(reader_->recordCount, static_cast<std::uint64_t>(stage_.frames));
  EXPECT_EQ(stage_.ids.size(), 14u);
}

// With noAppendRoot set, the output path keeps the input folder (logs/d/a). The second reader,
// without it, writes below logs_out instead.
TEST_F(InputReaderTest, OutputPathsWithoutAppendedRootAndOutputFolders) {
  writeLog("logs/d/a.mf4", "S", 1, 1);
  settings_.noAppendRoot = 1;
  ASSERT_NE(makeReader(/*mode=*/1), nullptr);
  EXPECT_EQ(readerRun(reader_, {"logs/"}), 0);
  ASSERT_FALSE(stage_.events.empty());
  EXPECT_EQ(stage_.events[0], "new logs/d/a.mf4 -> logs/d/a S 1/1 c0");
  // Replacing reader_ through makeReader below needs the old reader freed first.
  readerDestroy(reader_);
  settings_.noAppendRoot = 0;
  stage_.events.clear();
  ASSERT_NE(makeReader(/*mode=*/1), nullptr);
  EXPECT_EQ(readerRun(reader_, {"logs/"}), 0);
  EXPECT_EQ(stage_.events[0], "new logs/d/a.mf4 -> logs_out/d/a S 1/1 c0");
  EXPECT_TRUE(fs::is_directory(dir_ + "logs_out/d"));  // made because of mode 1
}

TEST_F(InputReaderTest, ContinuationsRepeatsAndDeletion) {
  struct Step {
    const char* serial;
    std::uint32_t session;
    std::uint32_t split;
    const char* event;  // expected new-file flag, or nullptr for a repeated file
  };
  const std::vector<Step> steps = {
      {"A", 5, 3, "c0"}, {"A", 5, 4, "c1"},   {"A", 5, 4, nullptr},  // repeated
      {"A", 6, 5, "c0"}, {"A", 6, 256, "c0"}, {"A", 7, 257, "c1"},   // session step at 256
      {"A", 8, 1, "c0"}, {"B", 8, 2, "c0"},   {"A", 8, 2, "c0"},     // other device between
      {"A", 8, 3, "c1"},
  };
  // Names f10 to f19 have the same width, so byte order is step order. In the steps, A 6/256
  // followed by A 7/257 counts as a continuation (c1), while A 6/5 followed by A 6/256 does not.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    writeLog("in/f" + std::to_string(10 + i) + ".mf4", steps[i].serial, steps[i].session,
             steps[i].split);
  }
  settings_.deleteConverted = 1;
  ASSERT_NE(makeReader(), nullptr);
  EXPECT_EQ(readerRun(reader_, {"in/"}), 0);
  std::vector<std::string> flags;
  for (const std::string& e : stage_.events) {
    // rfind at position 0 is a prefix test; the flag is the last two characters of a new-file
    // event.
    if (e.rfind("new ", 0) == 0) flags.push_back(e.substr(e.size() - 2));
  }
  std::vector<std::string> expected;
  for (const Step& s : steps) {
    if (s.event != nullptr) expected.push_back(s.event);
  }
  EXPECT_EQ(flags, expected);
  // A repeated file gets no events. It is logged with its serial and with session and split as
  // eight hex digits: session 5 becomes 00000005.
  EXPECT_TRUE(logged("Repeated input file (A, 00000005, 00000004)"));
  // Only the repeated file stays.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_ + "in")) left.push_back(e.path().filename());
  EXPECT_EQ(left, std::vector<std::string>{"f12.mf4"});
}

// All six files pass the extension filter, so fileCount is 6 even though only f_ok reaches the
// stage. Each failure sets bit 8 of the result, and no failed file is deleted.
TEST_F(InputReaderTest, BadFilesFailWithEightAndAreCountedAndKept) {
  writeRaw("in/a_garbage.mf4", std::string(4096, 'z'));
  writeRaw("in/b_empty.mf4", "");
  writeLog("in/c_nosession.mf4", "S", 0, 1);
  writeLog("in/d_nosplit.mf4", "S", 1, 0);
  writeLog("in/e_noserial.mf4", "", 1, 1);
  writeLog("in/f_ok.mf4", "S", 1, 1);
  settings_.deleteConverted = 1;
  ASSERT_NE(makeReader(), nullptr);
  EXPECT_EQ(readerRun(reader_, {"in/"}), 8);
  EXPECT_EQ(reader_->fileCount, 6u);
  EXPECT_EQ(stage_.events, (std::vector<std::string>{"new in/f_ok.mf4 -> in_out/f_ok S 1/1 c0",
                                                     "end in/f_ok.mf4"}));
  EXPECT_TRUE(logged("Could not open MDF"));
  EXPECT_TRUE(logged("Could not parse file header"));
  EXPECT_TRUE(logged("Error during conversion of in/a_garbage.mf4"));
  EXPECT_TRUE(logged("Error during conversion of in/b_empty.mf4"));
  EXPECT_TRUE(logged("Error during conversion of in/e_noserial.mf4"));
  EXPECT_FALSE(fs::exists(dir_ + "in/f_ok.mf4"));
  EXPECT_TRUE(fs::exists(dir_ + "in/a_garbage.mf4"));
  EXPECT_TRUE(fs::exists(dir_ + "in/e_noserial.mf4"));
}

// The log has no frames. badFooter flips the lowest bit of the last byte, and otherKind overwrites
// one header byte. a.mfe is encrypted with a password that is not configured, while d.mfe is
// compressed and then encrypted with the configured "pw", so it unwraps through both layers.
TEST_F(InputReaderTest, ContainerFailuresGiveTheirBitsAndKeepTheFile) {
  MdfLogOptions opt;
  opt.serialNumber = "S";
  opt.session = 1;
  opt.split = 1;
  const std::string log = writeMdfLog(opt, {});
  std::string badFooter = testsupport::wrapCompressed(log);
  badFooter.back() ^= 1;
  std::string otherKind = testsupport::wrapCompressed(log);
  otherKind[14] = 0x33;
  writeRaw("in/a.mfe", testsupport::wrapEncrypted(log, "wrong"));
  writeRaw("in/b.mfc", badFooter);
  writeRaw("in/c.mfc", otherKind);
  writeRaw("in/d.mfe", testsupport::wrapEncrypted(testsupport::wrapCompressed(log), "pw"));
  settings_.passwords = {{"default", "pw"}};
  settings_.deleteConverted = 1;
  ASSERT_NE(makeReader(), nullptr);
  // The result ORs one bit for each kind of failure met in the run. The path "in", without a
  // trailing slash, is walked the same as "in/".
  EXPECT_EQ(readerRun(reader_, {"in"}), 2 | 4 | 8);
  EXPECT_EQ(reader_->fileCount, 4u);
  // Only the file that unwraps reaches the stage and is deleted.
  EXPECT_EQ(stage_.events,
            (std::vector<std::string>{"new in/d.mfe -> in_out/d S 1/1 c0", "end in/d.mfe"}));
  for (const char* name : {"a.mfe", "b.mfc", "c.mfc"}) {
    EXPECT_TRUE(fs::exists(dir_ + "in/" + name)) << name;
    EXPECT_TRUE(logged(std::string("Error during conversion of in/") + name)) << name;
  }
  EXPECT_FALSE(fs::exists(dir_ + "in/d.mfe"));
  EXPECT_TRUE(logged("Could not decrypt file"));
  EXPECT_TRUE(logged("Could not decompress file"));
}

// Each case rewrites one.mf4, resets the stage and makes a new reader, so no state carries over. A
// failing new-file event hands out no frames. Failing at the second frame stops at 2 of the 3
// frames. A failing end-file event comes after all 3.
TEST_F(InputReaderTest, StageFailuresFailTheFile) {
  struct Case {
    const char* label;
    bool failNewFile;
    int failAtFrame;
    bool failEndFile;
    int frames;  // records handed out
    const char* message;
    const char* end;  // the end event: a stage failed before it, so the input's rows go again
  } cases[] = {
      {"new file", true, -1, false, 0, "Error on new file", "end one.mf4 abandoned"},
      {"second frame", false, 2, false, 2, "Error during handle record callback",
       "end one.mf4 abandoned"},
      {"end file", false, -1, true, 3, "Error during end file callback", "end one.mf4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeLog("one.mf4", "S", 1, 1, 3);
    stage_ = RecordingStage();
    stage_.failNewFile = c.failNewFile;
    stage_.failAtFrame = c.failAtFrame;
    stage_.failEndFile = c.failEndFile;
    settings_.deleteConverted = 1;
    log_.clear();
    readerDestroy(reader_);
    ASSERT_NE(makeReader(), nullptr);
    EXPECT_EQ(readerRun(reader_, {"one.mf4"}), 8);
    EXPECT_EQ(stage_.frames, c.frames);
    EXPECT_EQ(reader_->recordCount, static_cast<std::uint64_t>(c.frames));
    ASSERT_EQ(stage_.events.size(), 2u);
    EXPECT_EQ(stage_.events[1], c.end);  // the end event comes in every case
    EXPECT_TRUE(logged(c.message));
    EXPECT_TRUE(fs::exists(dir_ + "one.mf4"));  // a failed file is never deleted
  }
}

// A stop request (SIGINT, SIGTERM) ends the input after the frame being handed out: its end
// event still comes, it fails and is kept, and nothing after it is started.
TEST_F(InputReaderTest, StopRequestEndsTheRunAfterTheCurrentFrame) {
  // Stopping at frame 2 of a.mf4 leaves in/b.mf4 and later.mf4 unstarted, so fileCount stays 1.
  // All three files remain, since the stopped input fails and the others are never converted.
  writeLog("in/a.mf4", "S", 1, 1, 5);
  writeLog("in/b.mf4", "S", 1, 2, 5);
  writeLog("later.mf4", "S", 2, 1, 5);
  settings_.deleteConverted = 1;
  stage_.stopAtFrame = 2;
  ASSERT_NE(makeReader(), nullptr);
  const int result = readerRun(reader_, {"in", "later.mf4"});
  // Clears the stop request at once, before any check, so it cannot carry into later runs or
  // tests.
  runInterruptSet(0);
  EXPECT_EQ(result, 8);
  EXPECT_EQ(stage_.frames, 2);
  EXPECT_EQ(stage_.events, (std::vector<std::string>{"new in/a.mf4 -> in_out/a S 1/1 c0",
                                                     "end in/a.mf4 abandoned"}));
  EXPECT_TRUE(fs::exists(dir_ + "in/a.mf4"));
  EXPECT_TRUE(fs::exists(dir_ + "in/b.mf4"));
  EXPECT_TRUE(fs::exists(dir_ + "later.mf4"));
  EXPECT_EQ(reader_->fileCount, 1u);
}

// One reader serves four runs; each result belongs to its own run, and events add up until they
// are cleared.
TEST_F(InputReaderTest, ListedPathResults) {
  writeLog("ok.mf4", "S", 1, 1);
  writeLog("later.mf4", "S", 1, 2);
  // A named pipe with a log extension is neither a regular file nor a folder.
  ASSERT_EQ(mkfifo((dir_ + "pipe.mf4").c_str(), 0600), 0);
  ASSERT_NE(makeReader(), nullptr);
  // A missing path answers 1 and the others are still converted.
  EXPECT_EQ(readerRun(reader_, {"missing.mf4", "ok.mf4"}), 1);
  EXPECT_TRUE(logged("Could not find input file/folder missing.mf4"));
  // Only ok.mf4 gave events: its new-file and end-file.
  EXPECT_EQ(stage_.events.size(), 2u);
  // Neither file nor folder: 129.
  EXPECT_EQ(readerRun(reader_, {"pipe.mf4"}), 129);
  // A listed path that cannot be queried ends the run at once.
  stage_.events.clear();
  // A path below a regular file cannot be queried. Here that ends the run with 129 before
  // later.mf4 is reached.
  EXPECT_EQ(readerRun(reader_, {"ok.mf4/x", "later.mf4"}), 129);
  EXPECT_TRUE(logged("Could not query ok.mf4/x for information"));
  EXPECT_TRUE(stage_.events.empty());
  // Without the root query the same path fails (8) and the run goes on.
  settings_.noAppendRoot = 1;
  // The same path, with noAppendRoot set, fails only itself. later.mf4 is still converted, adding
  // its two events, and an empty list returns 0.
  EXPECT_EQ(readerRun(reader_, {"ok.mf4/x", "later.mf4"}), 8);
  EXPECT_TRUE(logged("Error during stat of ok.mf4/x, exiting"));
  EXPECT_EQ(stage_.events.size(), 2u);
  EXPECT_EQ(readerRun(reader_, {}), 0);
}

// Each case makes its links, runs a fresh reader and then removes the links, so the next case
// starts from the plain tree. Every case must convert a.mf4 and sub/b.mf4 exactly once.
TEST_F(InputReaderTest, FoldersReachedAgainThroughLinksAreWalkedOnce) {
  writeLog("logs/a.mf4", "S", 1, 1);
  writeLog("logs/sub/b.mf4", "S", 1, 2);
  const struct {
    const char* label;
    std::vector<std::pair<std::string, std::string>> links;  // link -> target below dir_
    std::vector<std::string> listed;
  } cases[] = {
      {"link to the parent", {{"logs/sub/up", "logs"}}, {"logs"}},
      // Two links to the top make 2^n paths at depth n when followed.
      {"two links", {{"logs/l1", "logs"}, {"logs/sub/l2", "logs"}}, {"logs"}},
      {"folder listed twice", {}, {"logs", "logs/sub", "logs"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    for (const auto& [link, target] : c.links) {
      fs::create_directory_symlink(dir_ + target, dir_ + link);
    }
    stage_ = RecordingStage();
    log_.clear();
    readerDestroy(reader_);
    ASSERT_NE(makeReader(), nullptr);
    EXPECT_EQ(readerRun(reader_, c.listed), 0);
    EXPECT_EQ(stage_.events,
              (std::vector<std::string>{"new logs/a.mf4 -> logs_out/a S 1/1 c0", "end logs/a.mf4",
                                        "new logs/sub/b.mf4 -> logs_out/sub/b S 1/2 c1",
                                        "end logs/sub/b.mf4"}));
    EXPECT_EQ(reader_->fileCount, 2u);
    // The message names the first path that reaches a folder already walked: the first link, or,
    // with no links, "logs/sub" listed after "logs" walked it.
    const std::string first = c.links.empty() ? "logs/sub" : c.links.front().first;
    EXPECT_TRUE(logged("Folder " + first + " was walked already in this run"));
    for (const auto& [link, target] : c.links) fs::remove(dir_ + link);
  }
}

TEST_F(InputReaderTest, FilesConvertedEarlierInTheRunAreRepeatedFiles) {
  struct Step {
    const char* serial;
    std::uint32_t split;
    const char* event;  // expected new-file flag, or nullptr for a repeated file
  };
  const std::vector<Step> steps = {
      {"S", 1, "c0"},
      {"S", 2, "c1"},
      {"T", 1, "c0"},
      // another device's file came between
      {"S", 1, nullptr},
      // follows the repeated file, which became the previous one
      {"S", 3, "c0"},
      // continue the previous file, but were converted before
      {"S", 2, nullptr},
      {"S", 3, nullptr},
  };
  // Single-digit names f0 to f6 keep byte order equal to step order. Every file uses session 1, so
  // only serial and split vary.
  for (std::size_t i = 0; i < steps.size(); ++i) {
    writeLog("in/f" + std::to_string(i) + ".mf4", steps[i].serial, 1, steps[i].split);
  }
  settings_.deleteConverted = 1;
  ASSERT_NE(makeReader(), nullptr);
  EXPECT_EQ(readerRun(reader_, {"in"}), 0);
  std::vector<std::string> flags;
  for (const std::string& e : stage_.events) {
    if (e.rfind("new ", 0) == 0) flags.push_back(e.substr(e.size() - 2));
  }
  std::vector<std::string> expected;
  std::vector<std::string> kept;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    if (steps[i].event != nullptr) expected.push_back(steps[i].event);
    if (steps[i].event == nullptr) kept.push_back("f" + std::to_string(i) + ".mf4");
  }
  EXPECT_EQ(flags, expected);
  EXPECT_TRUE(logged("Repeated input file (S, 00000001, 00000003)"));
  // directory_iterator gives no set order, so the names are sorted before they are compared.
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(dir_ + "in")) left.push_back(e.path().filename());
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, kept);  // repeated files are never deleted

  // The same file listed X, Y, X: its second listing adds nothing.
  writeLog("x.mf4", "X", 1, 1);
  writeLog("y.mf4", "Y", 1, 1);
  // Deletion is off, so x.mf4 still exists when it is listed a second time. The repeat is still
  // found within this run, and only x and y add events: four in all.
  settings_.deleteConverted = 0;
  stage_.events.clear();
  EXPECT_EQ(readerRun(reader_, {"x.mf4", "y.mf4", "x.mf4"}), 0);
  EXPECT_EQ(stage_.events.size(), 4u);
  EXPECT_TRUE(logged("Repeated input file (X, 00000001, 00000001)"));
}

// Lists like the local file system, except that folders named "locked" cannot be read.
class LockedFolderFs : public LocalFileSystem {
 public:
  // Returns EACCES for any path ending in "/locked" without listing it; every other path is listed
  // by the local file system.
  int listChecked(std::string_view path, FsNameSet* out,
                  std::vector<FsListFailure>* failures) override {
    if (path.ends_with("/locked")) return EACCES;
    return LocalFileSystem::listChecked(path, out, failures);
  }
};

TEST_F(InputReaderTest, UnreadableEntriesOfAFolderFailWithAMessage) {
  writeLog("in/a.mf4", "S", 1, 1);
  writeLog("in/locked/b.mf4", "S", 1, 2);
  writeLog("in/z.mf4", "S", 1, 3);
  fs::create_symlink(dir_ + "nowhere.mf4", dir_ + "in/gone.mf4");
  fs::create_symlink(dir_ + "in/loop", dir_ + "in/loop");
  LockedFolderFs locked;
  ASSERT_TRUE(fsInit(&locked, dir_));
  reader_ = readerCreate(&locked, root_.get(), 0, &settings_, &stage_);
  ASSERT_NE(reader_, nullptr);
  EXPECT_EQ(readerRun(reader_, {"in"}), 8);
  // Everything readable is still converted.
  EXPECT_EQ(stage_.events.size(), 4u);
  EXPECT_TRUE(logged("Could not read in/gone.mf4: " + std::string(std::strerror(ENOENT))));
  EXPECT_TRUE(logged("Could not read in/loop: " + std::string(std::strerror(ELOOP))));
  EXPECT_TRUE(logged("Could not read folder in/locked: " + std::string(std::strerror(EACCES))));
  // The reader is freed before the file system it reads, and reader_ is cleared so TearDown does
  // not free it again.
  readerDestroy(reader_);
  reader_ = nullptr;
  fsCleanup(&locked);

  // Permissions stop only other users than root.
  if (geteuid() != 0) {
    fs::remove(dir_ + "in/gone.mf4");
    fs::remove(dir_ + "in/loop");
    ASSERT_EQ(chmod((dir_ + "in/locked").c_str(), 0), 0);
    log_.clear();
    ASSERT_NE(makeReader(), nullptr);
    EXPECT_EQ(readerRun(reader_, {"in"}), 8);
    EXPECT_TRUE(logged("Could not read folder in/locked: " + std::string(std::strerror(EACCES))));
    chmod((dir_ + "in/locked").c_str(), 0700);
  }
}

// Lists like the local file system, then removes the listed files whose names hold "gone", as
// another run converting and deleting them between the listing and their turn would.
class RemovingFs : public LocalFileSystem {
 public:
  // Removes matching files only after listing them, so they are in the listing but missing when
  // their turn comes. The listing's result is returned unchanged.
  int listChecked(std::string_view path, FsNameSet* out,
                  std::vector<FsListFailure>* failures) override {
    const int result = LocalFileSystem::listChecked(path, out, failures);
    for (const FsEntry& entry : *out) {
      if (entry.name.find("gone") != std::string::npos)
        remove(std::string(path) + "/" + entry.name);
    }
    return result;
  }
};

// The name holds a newline and an escape sequence. A file that vanished is skipped, not failed, so
// the run returns 0. The log must show the control bytes as \x0a and \x1b, and no captured line
// may hold them raw.
TEST_F(InputReaderTest, FilesRemovedAfterTheListingAreSkippedWithTheirNamesEscaped) {
  writeLog("in/a.mf4", "S", 1, 1);
  writeLog("in/gone\n\x1b[2J.mf4", "S", 1, 2);
  writeLog("in/z.mf4", "S", 1, 3);
  RemovingFs removing;
  ASSERT_TRUE(fsInit(&removing, dir_));
  reader_ = readerCreate(&removing, root_.get(), 0, &settings_, &stage_);
  ASSERT_NE(reader_, nullptr);
  EXPECT_EQ(readerRun(reader_, {"in"}), 0);
  EXPECT_EQ(stage_.events.size(), 4u);  // a.mf4 and z.mf4, new-file and end-file each
  EXPECT_TRUE(
      logged("Input file in/gone\\x0a\\x1b[2J.mf4 was removed before it was converted: skipped"));
  for (const std::string& line : log_) {
    EXPECT_EQ(line.find_first_of("\n\x1b"), std::string::npos) << line;
  }
  readerDestroy(reader_);
  reader_ = nullptr;
  fsCleanup(&removing);
}

// Reads like the file it wraps, but memory runs out (std::bad_alloc) when a read reaches the byte
// at `limit`.
class MemoryOutStream : public Stream {
 public:
  MemoryOutStream(Stream* inner, std::int64_t limit) : inner_(inner), limit_(limit) {}
  // Throws when the read would go past limit_: with limit 64 at position 0, a 64-byte read
  // succeeds and a 65-byte read throws. Zero-byte reads never throw.
  std::int64_t read(void* buffer, std::uint64_t n) override {
    const std::int64_t at = streamTell(inner_);
    if (n > 0 && at + static_cast<std::int64_t>(n) > limit_) throw std::bad_alloc();
    return streamRead(inner_, buffer, n);
  }
  std::int64_t tell() override { return streamTell(inner_); }
  std::int64_t seek(std::int64_t offset, int whence) override {
    return streamSeek(inner_, offset, whence);
  }
  // Closes the wrapped stream and then deletes itself, so the stream owns itself and must not be
  // used after close.
  int close() override {
    const int result = streamClose(inner_);
    delete this;
    return result;
  }

 private:
  Stream* inner_;
  std::int64_t limit_;
};

// Opens files named "a.mf4" through a MemoryOutStream.
class MemoryOutFs : public LocalFileSystem {
 public:
  // Only paths ending in "/a.mf4" are wrapped. `limit` is read when the file is opened, so it must
  // be set before the run.
  Stream* open(std::string_view path, FsOpenFlags flags) override {
    Stream* stream = LocalFileSystem::open(path, flags);
    if (stream == nullptr || !path.ends_with("/a.mf4")) return stream;
    return new MemoryOutStream(stream, limit);
  }
  std::int64_t limit = 0;
};

// Memory that runs out while one input is converted, wherever it happens, fails that input alone:
// its stage events stay paired, it is kept, and the run goes on with the next input.
TEST_F(InputReaderTest, AllocationFailureFailsTheInputAndTheRunGoesOn) {
  // Each case rewrites both files because b.mf4 is deleted once it converts. A read limit of -1
  // becomes the largest int64, so reads never run out and only the stage flags throw. With a limit
  // of size - 16, the failure comes near the end of the records.
  writeLog("in/a.mf4", "S", 1, 1, 20000);
  writeLog("in/b.mf4", "T", 1, 1, 3);
  const std::int64_t size = static_cast<std::int64_t>(fs::file_size(dir_ + "in/a.mf4"));
  struct Case {
    const char* label;
    std::int64_t bufferSize;
    std::int64_t readLimit;  // bytes of a.mf4 readable before memory runs out; -1: all
    bool throwNewFile;
    int throwAtFrame;
    bool throwEndFile;
    bool stageReached;  // a.mf4 got its new-file event
  } cases[] = {
      {"whole-file buffer filled", -1, 0, false, -1, false, false},
      {"opening the MDF file", 0, 64, false, -1, false, false},
      {"reading the records", 0, size - 16, false, -1, false, true},
      {"new-file event", -1, -1, true, -1, false, true},
      {"a frame", -1, -1, false, 7, false, true},
      {"end-file event", -1, -1, false, -1, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeLog("in/a.mf4", "S", 1, 1, 20000);
    writeLog("in/b.mf4", "T", 1, 1, 3);
    stage_ = RecordingStage();
    stage_.throwNewFile = c.throwNewFile;
    stage_.throwAtFrame = c.throwAtFrame;
    stage_.throwEndFile = c.throwEndFile;
    settings_.deleteConverted = 1;
    settings_.bufferSize = c.bufferSize;
    log_.clear();
    MemoryOutFs input;
    ASSERT_TRUE(fsInit(&input, dir_));
    input.limit = c.readLimit < 0 ? std::numeric_limits<std::int64_t>::max() : c.readLimit;
    readerDestroy(reader_);
    reader_ = readerCreate(&input, root_.get(), 0, &settings_, &stage_);
    ASSERT_NE(reader_, nullptr);

    EXPECT_EQ(readerRun(reader_, {"in"}), 8);
    // After a failure, no open MDF handle is left on the reader.
    EXPECT_EQ(reader_->mdfHandle, nullptr);
    EXPECT_TRUE(fs::exists(dir_ + "in/a.mf4"));
    EXPECT_FALSE(fs::exists(dir_ + "in/b.mf4"));
    EXPECT_EQ(log_, (std::vector<std::string>{"Out of memory while converting in/a.mf4",
                                              "Error during conversion of in/a.mf4"}));
    std::vector<std::string> events;
    if (c.stageReached) {
      // The end event tells the stages to take the input's rows out again, unless it was the
      // event that ran out of memory.
      events = {"new in/a.mf4 -> in_out/a S 1/1 c0",
                c.throwEndFile ? "end in/a.mf4" : "end in/a.mf4 abandoned"};
    }
    events.push_back("new in/b.mf4 -> in_out/b T 1/1 c0");
    events.push_back("end in/b.mf4");
    EXPECT_EQ(stage_.events, events);
    // Only the records case sets a limit above 64. More than 3 frames means some of a.mf4 was
    // read, on top of b.mf4's 3. Fewer than 20003 means a.mf4 did not finish.
    if (c.readLimit > 64) {
      EXPECT_GT(stage_.frames, 3) << "the records were read up to the failure";
      EXPECT_LT(stage_.frames, 20003);
    }
    readerDestroy(reader_);
    reader_ = nullptr;
    fsCleanup(&input);
  }
}

// Whatever the buffer size (-1, 0, 5 bytes, 1000 or 1 MiB), the same 50 ids must come through in
// the same order as in the first run.
TEST_F(InputReaderTest, BufferSizesReadTheSameRecords) {
  writeLog("a.mf4", "S", 1, 1, 50);
  std::vector<std::uint32_t> first;
  for (std::int64_t size : {-1, 0, 5, 1000, 1 << 20}) {
    SCOPED_TRACE(size);
    stage_ = RecordingStage();
    settings_.bufferSize = size;
    readerDestroy(reader_);
    ASSERT_NE(makeReader(), nullptr);
    EXPECT_EQ(readerRun(reader_, {"a.mf4"}), 0);
    ASSERT_EQ(stage_.ids.size(), 50u);
    if (first.empty()) first = stage_.ids;
    EXPECT_EQ(stage_.ids, first);
  }
}

// Any null argument makes readerCreate return null, and readerDestroy accepts null.
TEST_F(InputReaderTest, CreateRefusesMissingParts) {
  EXPECT_EQ(readerCreate(nullptr, root_.get(), 0, &settings_, &stage_), nullptr);
  EXPECT_EQ(readerCreate(root_.get(), nullptr, 0, &settings_, &stage_), nullptr);
  EXPECT_EQ(readerCreate(root_.get(), root_.get(), 0, nullptr, &stage_), nullptr);
  EXPECT_EQ(readerCreate(root_.get(), root_.get(), 0, &settings_, nullptr), nullptr);
  readerDestroy(nullptr);
}

}  // namespace
