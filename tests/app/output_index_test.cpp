#include "app/store/record.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/log.h"
#include "platform/store_fs.h"
#include "tests/support/scratch_dir.h"

namespace {

using testsupport::ScratchDir;

std::string readAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

void writeAll(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A record line as the index writes it: checksum, space, body.
std::string rec(const std::string& body) {
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08lx ",
                ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size()));
  return crc + body + "\n";
}

const InputKey kSplit1{"AB 12%", 7, 1};  // a serial with bytes that need escaping
const InputKey kSplit2{"AB 12%", 7, 2};
const InputIdentity kIdentity{1, 2, 3, 4};

class OutputIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    folder_ = ::open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder_, 0);
  }
  void TearDown() override { ::close(folder_); }
  std::string indexPath() const { return dir_ / kOutputIndexName; }

  ScratchDir dir_;
  int folder_ = -1;
};

// Commits survive a reopen with their segments. A torn last line (a write cut short anywhere, with
// or without its line end, or bytes the file grew by that were never written) is dropped, and the
// file is cut back so that the next commit follows the last whole line and is read again.
TEST_F(OutputIndexTest, CommitsSurviveAndATornLastLineIsDropped) {
  {
    OutputIndex index;
    ASSERT_TRUE(index.open(systemStoreFs(), folder_, dir_.path(), false));
    ASSERT_TRUE(index.noteFile("m/a b.csv", true));
    ASSERT_TRUE(index.commit(kSplit1, kIdentity, 100, {{"m/a b.csv", 4, 20}}));
    ASSERT_TRUE(index.commit(kSplit2, kIdentity, 200, {{"m/a b.csv", 20, 35}}));
    ASSERT_TRUE(index.close());
  }
  const std::string whole = readAll(indexPath());
  const std::string last = rec("C AB 7 3 1 2 3 4 5 1 m/a%20b.csv 35 40");
  std::string badChecksum = last;
  badChecksum[3] = badChecksum[3] == '0' ? '1' : '0';
  const std::string nuls(600, '\0');
  struct Case {
    const char* label;
    std::string tail;
  } cases[] = {
      {"nothing", ""},
      {"one byte of a line", last.substr(0, 1)},
      {"checksum and space only", last.substr(0, 9)},
      {"cut in its body", last.substr(0, last.size() / 2)},
      {"all but its line end", last.substr(0, last.size() - 1)},
      {"checksum fails", badChecksum},
      {"not a record", "00000000 E\n"},
      {"bytes never written", nuls},
      {"bytes never written, then a line end", nuls + "\n"},
      {"cut, then bytes never written", last.substr(0, 20) + nuls},
  };
  const InputKey split4{"AB 12%", 7, 4};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeAll(indexPath(), whole + c.tail);
    {
      OutputIndex index;
      ASSERT_TRUE(index.open(systemStoreFs(), folder_, dir_.path(), false));
      EXPECT_FALSE(index.damaged());
      EXPECT_EQ(index.bytes(), whole.size());
      EXPECT_EQ(readAll(indexPath()), whole);
      const IndexFile* file = index.file("m/a b.csv");
      ASSERT_NE(file, nullptr);
      EXPECT_EQ(file->headerEnd, 4u);
      ASSERT_EQ(file->segments.size(), 2u);
      EXPECT_EQ(file->segments[0].input, kSplit1);
      EXPECT_EQ(file->segments[1].start, 20u);
      EXPECT_EQ(file->length(), 35u);
      ASSERT_NE(index.commitOf(kSplit2), nullptr);
      EXPECT_EQ(index.commitOf(kSplit2)->timeNs, 200);
      EXPECT_EQ(index.commitOf(kSplit2)->identity, kIdentity);
      EXPECT_EQ(index.commitOf(InputKey{"AB 12%", 7, 3}), nullptr);
      ASSERT_TRUE(index.noteFile("m/a b.csv", false));
      ASSERT_TRUE(index.commit(split4, kIdentity, 300, {{"m/a b.csv", 35, 41}}));
      ASSERT_TRUE(index.close());
    }
    OutputIndex again;
    ASSERT_TRUE(again.open(systemStoreFs(), folder_, dir_.path(), false));
    EXPECT_FALSE(again.damaged());
    ASSERT_NE(again.commitOf(split4), nullptr);
    EXPECT_EQ(again.commitOf(split4)->timeNs, 300);
    ASSERT_NE(again.file("m/a b.csv"), nullptr);
    EXPECT_EQ(again.file("m/a b.csv")->length(), 41u);
    EXPECT_EQ(again.filesHolding(kSplit1), std::vector<std::string>{"m/a b.csv"});
  }
}

// A conversion that died: the next open cuts each file it noted back to its committed rows (a
// file with none is removed, with the folders that held only it) and leaves what it never made.
TEST_F(OutputIndexTest, OpenAfterADeadConversionCutsItsFilesBack) {
  std::string dead;
  {
    OutputIndex index;
    ASSERT_TRUE(index.open(systemStoreFs(), folder_, dir_.path(), false));
    ASSERT_TRUE(index.noteFile("old.csv", true));
    ASSERT_TRUE(index.commit(kSplit1, kIdentity, 100, {{"old.csv", 4, 8}}));
    ASSERT_TRUE(index.noteFile("new/day/new.csv", true));
    ASSERT_TRUE(index.noteFile("foreign.csv", false));
    dead = readAll(indexPath());  // as the process left it when it was killed here
  }
  writeAll(indexPath(), dead);
  writeAll(dir_ / "old.csv", "t,V\n1,2\n3,4\n5,6\n");  // committed: "t,V\n1,2\n" (8 bytes)
  ::mkdir((dir_ / "new").c_str(), 0700);
  ::mkdir((dir_ / "new/day").c_str(), 0700);
  writeAll(dir_ / "new/day/new.csv", "t,W\n7,8\n");
  writeAll(dir_ / "foreign.csv", "not ours\n");
  OutputIndex index;
  ASSERT_TRUE(index.open(systemStoreFs(), folder_, dir_.path(), false));
  EXPECT_EQ(readAll(dir_ / "old.csv"), "t,V\n1,2\n");
  EXPECT_NE(::access((dir_ / "new").c_str(), F_OK), 0);
  EXPECT_EQ(readAll(dir_ / "foreign.csv"), "not ours\n");
  index.close();
  // The recovery is recorded: a second open changes nothing.
  writeAll(dir_ / "old.csv", "t,V\n1,2\n9,9\n");
  OutputIndex again;
  ASSERT_TRUE(again.open(systemStoreFs(), folder_, dir_.path(), false));
  EXPECT_EQ(readAll(dir_ / "old.csv"), "t,V\n1,2\n9,9\n");
}

// The files holding an input's rows follow its commits, removals and renames, also across a
// reopen; a rename of a twin over the kept file's name that a crash interrupted (recorded, file
// not yet renamed) is finished by the next open, and the uncommitted rows in it are cut back.
TEST_F(OutputIndexTest, FilesHoldingAnInputAndARenameFinishedAfterACrash) {
  std::string dead;
  {
    OutputIndex index;
    ASSERT_TRUE(index.open(systemStoreFs(), folder_, dir_.path(), false));
    EXPECT_TRUE(index.filesHolding(kSplit1).empty());
    ASSERT_TRUE(index.noteFile("a.csv", true));
    ASSERT_TRUE(index.noteFile("b.csv", true));
    ASSERT_TRUE(index.commit(kSplit1, kIdentity, 100, {{"a.csv", 4, 8}, {"b.csv", 4, 8}}));
    ASSERT_TRUE(index.commit(kSplit2, kIdentity, 100, {{"a.csv", 8, 12}}));
    EXPECT_EQ(index.filesHolding(kSplit1), (std::vector<std::string>{"a.csv", "b.csv"}));
    ASSERT_TRUE(index.removeSegment("a.csv", kSplit1));
    EXPECT_EQ(index.filesHolding(kSplit1), std::vector<std::string>{"b.csv"});
    ASSERT_TRUE(index.close());
  }
  {
    OutputIndex index;
    ASSERT_TRUE(index.open(systemStoreFs(), folder_, dir_.path(), false));
    EXPECT_EQ(index.filesHolding(kSplit1), std::vector<std::string>{"b.csv"});
    EXPECT_EQ(index.filesHolding(kSplit2), std::vector<std::string>{"a.csv"});
    ASSERT_TRUE(index.dropFile("a.csv"));
    EXPECT_TRUE(index.filesHolding(kSplit2).empty());
    ASSERT_TRUE(index.noteFile("b_2.csv", true));
    ASSERT_TRUE(index.commit(kSplit2, kIdentity, 200, {{"b_2.csv", 4, 9}}));
    ASSERT_TRUE(index.dropFile("b.csv"));
    ASSERT_TRUE(index.noteFile("b.csv", false));
    ASSERT_TRUE(index.moveFile("b_2.csv", "b.csv"));
    EXPECT_EQ(index.filesHolding(kSplit2), std::vector<std::string>{"b.csv"});
    EXPECT_EQ(index.file("b_2.csv"), nullptr);
    dead = readAll(indexPath());  // killed before the file was renamed
  }
  writeAll(indexPath(), dead);
  writeAll(dir_ / "b_2.csv", "t,W\n1,22\n3,4\n");  // committed: "t,W\n1,22\n" (9 bytes)
  OutputIndex index;
  ASSERT_TRUE(index.open(systemStoreFs(), folder_, dir_.path(), false));
  EXPECT_NE(::access((dir_ / "b_2.csv").c_str(), F_OK), 0);
  EXPECT_EQ(readAll(dir_ / "b.csv"), "t,W\n1,22\n");
  ASSERT_NE(index.file("b.csv"), nullptr);
  EXPECT_EQ(index.file("b.csv")->length(), 9u);
}

// Layouts as an older version wrote them (unsorted, no region) and as a compaction writes them
// (an S record, then the layouts sorted by path): every file is found, a path with escaped bytes
// too; an older record past the compaction size is written afresh in the sorted form. A layout
// that fails its checksum (checked only when it is looked up) leaves its file unknown and the
// rest of the record stands.
TEST_F(OutputIndexTest, LayoutsOfOlderAndCompactedRecordsAreFound) {
  // A path that another one begins with ("a.csv" and "a.csv_2.csv").
  const std::string a = rec("F a.csv 4 1 K 1 1 9") + rec("F a.csv_2.csv 4 1 K 1 4 6");
  const std::string b = rec("F b%20c.csv 4 1 K 1 2 7");
  const std::string x = rec("F x.csv 4 1 K 1 6 5");
  const std::string z = rec("F z.csv 4 1 K 1 3 8");
  const std::string k = rec("K K 1 1 1 2 3 4 5") + rec("K K 1 2 1 2 3 4 5") +
                        rec("K K 1 3 1 2 3 4 5") + rec("K K 1 4 1 2 3 4 5");
  const std::string region = a + b + x + z;  // "b%20c" sorts between "a" and "x"
  std::string badB = b;
  badB[0] = badB[0] == '0' ? '1' : '0';
  const auto s = [](std::size_t n) { return rec("S " + std::to_string(n)); };
  struct Case {
    const char* label;
    std::string text;
    bool bFound;
  } cases[] = {
      {"older, unsorted", z + b + x + a + k, true},
      {"region", s(region.size()) + region + k, true},
      {"older, bad checksum of a layout", z + badB + x + a + k, false},
      {"region, bad checksum of a layout", s(region.size()) + a + badB + x + z + k, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeAll(indexPath(), c.text);
    OutputIndex index;
    ASSERT_TRUE(index.open(systemStoreFs(), folder_, dir_.path(), false));
    EXPECT_FALSE(index.damaged());
    ASSERT_NE(index.file("a.csv"), nullptr);
    EXPECT_EQ(index.file("a.csv")->length(), 9u);
    ASSERT_NE(index.file("a.csv_2.csv"), nullptr);
    EXPECT_EQ(index.file("a.csv_2.csv")->length(), 6u);
    EXPECT_EQ(index.file("a.cs"), nullptr);
    EXPECT_EQ(index.file("b c.csv") != nullptr, c.bFound);
    ASSERT_NE(index.file("z.csv"), nullptr);
    EXPECT_EQ(index.file("z.csv")->segments.at(0).input, (InputKey{"K", 1, 3}));
    EXPECT_EQ(index.file("y.csv"), nullptr);
    EXPECT_NE(index.commitOf(InputKey{"K", 1, 3}), nullptr);
    // A file looked for in vain, then committed, and one emptied by a new conversion.
    ASSERT_TRUE(index.commit(InputKey{"K", 1, 5}, kIdentity, 1, {{"y.csv", 4, 12}}));
    ASSERT_NE(index.file("y.csv"), nullptr);
    EXPECT_EQ(index.file("y.csv")->length(), 12u);
    ASSERT_TRUE(index.noteFile("x.csv", true));
    EXPECT_EQ(index.file("x.csv"), nullptr);
  }

  // Past the compaction size: written afresh, sorted in a region, and found again.
  std::string older;
  std::string keys;
  for (int i = 2999; i >= 0; --i) {
    older += rec("F m/" + std::to_string(i) + ".csv 4 1 K 2 " + std::to_string(i) + " 20");
    keys += rec("K K 2 " + std::to_string(i) + " 1 2 3 4 5");
  }
  writeAll(indexPath(), older + keys);
  {
    OutputIndex index;
    ASSERT_TRUE(index.open(systemStoreFs(), folder_, dir_.path(), false));
    ASSERT_TRUE(index.close());
  }
  const std::string compacted = readAll(indexPath());
  EXPECT_EQ(compacted.compare(9, 2, "S "), 0) << compacted.substr(0, 40);
  EXPECT_LT(compacted.size(), older.size() + keys.size() + 100);
  OutputIndex index;
  ASSERT_TRUE(index.open(systemStoreFs(), folder_, dir_.path(), false));
  for (int i = 0; i < 3000; ++i) {
    const IndexFile* file = index.file("m/" + std::to_string(i) + ".csv");
    ASSERT_NE(file, nullptr) << i;
    EXPECT_EQ(file->segments.at(0).input, (InputKey{"K", 2, static_cast<std::uint32_t>(i)}));
  }
  EXPECT_EQ(index.filesHolding(InputKey{"K", 2, 500}), std::vector<std::string>{"m/500.csv"});
}

// The log's messages while it lives, each "<level> <text>".
class LogCapture {
 public:
  LogCapture() {
    logSetOutput(kLogMaskMessage, &lines_, collect);
    logSetOutputLevel(kLogVerbose);
  }
  ~LogCapture() {
    logSetOutputLevel(kLogOff);
    logSetOutput(logDefaultOutput.mask, nullptr, logOutputStderr);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;
  // The messages that hold `text`.
  std::vector<std::string> with(const std::string& text) const {
    std::vector<std::string> found;
    for (const std::string& line : lines_) {
      if (line.find(text) != std::string::npos) found.push_back(line);
    }
    return found;
  }

 private:
  static long collect(LogMessage* line, void* arg) {
    const char* begin = line->msgBegin != nullptr ? line->msgBegin : line->buf;
    static_cast<std::vector<std::string>*>(arg)->push_back(
        std::to_string(line->level) + " " +
        std::string(begin, static_cast<const char*>(line->pos)));
    return 0;
  }
  std::vector<std::string> lines_;
};

// The system's calls, with faults where they are asked for.
class FailingFs : public StoreFs {
 public:
  bool failOpen = false;      // openAt: EACCES
  bool failRead = false;      // pread: EIO
  bool cutWrite = false;      // the next write takes half its bytes and the one after it fails
  bool failTruncate = false;  // truncate: EIO
  bool failSeek = false;      // seek: EIO

  int open(const char* path, int flags, mode_t mode) override {
    return sys().open(path, flags, mode);
  }
  int openAt(int dir, const char* name, int flags, mode_t mode) override {
    if (failOpen) return fail(EACCES);
    return sys().openAt(dir, name, flags, mode);
  }
  int mkdirAt(int dir, const char* name, mode_t mode) override {
    return sys().mkdirAt(dir, name, mode);
  }
  int close(int fd) override { return sys().close(fd); }
  ssize_t pread(int fd, void* data, std::size_t size, off_t offset) override {
    if (failRead) return fail(EIO);
    return sys().pread(fd, data, size, offset);
  }
  ssize_t write(int fd, const void* data, std::size_t size) override {
    if (noSpace_) {
      noSpace_ = false;
      return fail(ENOSPC);
    }
    if (cutWrite && size > 1) {
      cutWrite = false;
      noSpace_ = true;
      return sys().write(fd, data, size / 2);
    }
    return sys().write(fd, data, size);
  }
  off_t seek(int fd, off_t offset, int whence) override {
    if (failSeek) return fail(EIO);
    return sys().seek(fd, offset, whence);
  }
  int truncate(int fd, off_t length) override {
    if (failTruncate) return fail(EIO);
    return sys().truncate(fd, length);
  }
  int fsync(int fd) override { return sys().fsync(fd); }
  int syncAll(int fd) override { return sys().syncAll(fd); }
  int startWriteback(int fd, off_t offset, off_t length) override {
    return sys().startWriteback(fd, offset, length);
  }
  int fstat(int fd, struct stat* st) override { return sys().fstat(fd, st); }
  int fstatAt(int dir, const char* name, struct stat* st) override {
    return sys().fstatAt(dir, name, st);
  }
  int stat(const char* path, struct stat* st) override { return sys().stat(path, st); }
  int renameAt(int fromDir, const char* from, int toDir, const char* to) override {
    return sys().renameAt(fromDir, from, toDir, to);
  }
  int unlinkAt(int dir, const char* name, int flags) override {
    return sys().unlinkAt(dir, name, flags);
  }
  int lock(int fd) override { return sys().lock(fd); }

 private:
  static StoreFs& sys() { return systemStoreFs(); }
  static int fail(int error) {
    errno = error;
    return -1;
  }
  bool noSpace_ = false;
};

const InputKey kK1{"K", 1, 1};
const InputKey kK2{"K", 1, 2};
const InputKey kK3{"K", 2, 1};

// The files of a folder whose record holds two finished runs: a.csv has k1 [4,8), k2 [8,12) and
// k3 [12,16), m/c.csv k1 [4,10), b.csv k3 [4,8).
const std::vector<std::pair<std::string, std::string>> kCsvFiles = {
    {"a.csv", "t,V\n1,2\n3,4\n5,6\n"}, {"b.csv", "t,W\n7,8\n"}, {"m/c.csv", "t,X\n11,12\n"}};

// The text split into lines, each with its line end.
std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find('\n', pos), text.size() - 1);
    lines.push_back(text.substr(pos, end + 1 - pos));
    pos = end + 1;
  }
  return lines;
}

std::string joined(const std::vector<std::string>& lines, std::size_t from = 0,
                   std::size_t to = std::string::npos) {
  std::string text;
  for (std::size_t i = from; i < std::min(to, lines.size()); ++i) text += lines[i];
  return text;
}

class DamagedRecordTest : public OutputIndexTest {
 protected:
  void writeFiles() {
    ::mkdir((dir_ / "m").c_str(), 0700);
    for (const auto& [path, bytes] : kCsvFiles) writeAll(dir_ / path, bytes);
  }
  void expectFilesUnchanged() {
    for (const auto& [path, bytes] : kCsvFiles) EXPECT_EQ(readAll(dir_ / path), bytes) << path;
    EXPECT_NE(::access((dir_ / ".busconv-index.new").c_str(), F_OK), 0);
  }
  // The record of kCsvFiles as the index writes it: two runs, each ended.
  std::string twoRuns() {
    OutputIndex index;
    EXPECT_TRUE(index.open(systemStoreFs(), folder_, dir_.path(), false));
    EXPECT_TRUE(index.noteFile("a.csv", true) && index.noteFile("m/c.csv", true));
    EXPECT_TRUE(index.commit(kK1, kIdentity, 100, {{"a.csv", 4, 8}, {"m/c.csv", 4, 10}}));
    EXPECT_TRUE(index.commit(kK2, kIdentity, 200, {{"a.csv", 8, 12}}));
    EXPECT_TRUE(index.close());
    EXPECT_TRUE(index.open(systemStoreFs(), folder_, dir_.path(), false));
    EXPECT_TRUE(index.noteFile("a.csv", false) && index.noteFile("b.csv", true));
    EXPECT_TRUE(index.commit(kK3, kIdentity, 300, {{"a.csv", 12, 16}, {"b.csv", 4, 8}}));
    EXPECT_TRUE(index.close());
    return readAll(indexPath());
  }
  // An open damaged record: it knows nothing, takes notes without writing them and refuses a
  // commit; then it is closed (the callers check that the record and the files stayed as they
  // were).
  void expectDamaged(OutputIndex& index) {
    EXPECT_TRUE(index.damaged());
    EXPECT_TRUE(index.isOpen());
    for (const auto& [path, bytes] : kCsvFiles) EXPECT_EQ(index.file(path), nullptr) << path;
    for (const InputKey& key : {kK1, kK2, kK3}) {
      EXPECT_EQ(index.commitOf(key), nullptr);
      EXPECT_TRUE(index.filesHolding(key).empty());
    }
    EXPECT_TRUE(index.noteFile("a_2.csv", true));
    EXPECT_TRUE(index.dropFile("a.csv"));
    EXPECT_TRUE(index.removeSegment("b.csv", kK3));
    EXPECT_TRUE(index.moveFile("a_2.csv", "a.csv"));
    errno = 0;
    EXPECT_FALSE(index.commit(InputKey{"K", 3, 1}, kIdentity, 400, {{"a_2.csv", 4, 8}}));
    EXPECT_EQ(errno, EIO);
    EXPECT_EQ(index.file("a_2.csv"), nullptr);
    EXPECT_TRUE(index.sync());
    EXPECT_TRUE(index.close());
    EXPECT_FALSE(index.isOpen());
  }
};

// A line that does not check with lines after it is damage, not a torn end: the run that the
// record would seem to leave unfinished is not recovered (the files stay as they are), the record
// is left as it is, and it answers as if it knew no file and no input; the message names the
// record and where it does not hold, once. A compaction's region of layouts is damaged when its
// byte count does not end at a line end, at a layout that checks, with no layout after it.
TEST_F(DamagedRecordTest, ALineThatDoesNotCheckWithLinesAfterItIsDamage) {
  const std::string run = twoRuns();
  const std::vector<std::string> lines = linesOf(run);
  // T a.csv 1 | T m/c.csv 1 | C k1 | C k2 | E | T a.csv 0 | T b.csv 1 | C k3 | E
  ASSERT_EQ(lines.size(), 9u);
  ASSERT_EQ(lines[6].substr(9), "T b.csv 1\n");
  const std::size_t at5 = joined(lines, 0, 5).size();
  const std::size_t at6 = joined(lines, 0, 6).size();
  const std::size_t at7 = joined(lines, 0, 7).size();
  std::string garbage;
  for (int i = 0; i < 48; ++i) garbage.push_back(static_cast<char>(i % 3 == 0 ? 0 : 0xA0 + i));
  std::string flipped6 = lines[6];
  flipped6[12] ^= 0x20;
  std::string flipped0 = lines[0];
  flipped0[10] ^= 0x01;
  std::string merged6 = lines[6];
  merged6.pop_back();

  // A compaction: S, the layouts sorted by path, the commits; then a run that ended.
  const std::string fa = rec("F a.csv 4 3 K 1 1 8 K 1 2 12 K 2 1 16");
  const std::string fb = rec("F b.csv 4 1 K 2 1 8");
  const std::string fc = rec("F m/c.csv 4 1 K 1 1 10");
  const std::string region = fa + fb + fc;
  const std::string keys =
      rec("K K 1 1 1 2 3 4 100") + rec("K K 1 2 1 2 3 4 200") + rec("K K 2 1 1 2 3 4 300");
  const std::string after = rec("T a.csv 0") + rec("E");
  const auto s = [](std::size_t n) { return rec("S " + std::to_string(n)); };
  std::string badS = s(region.size());
  badS[0] = badS[0] == '0' ? '1' : '0';
  // Where the region of a compaction whose S line counts n bytes ends when it holds `bytes`.
  const auto regionAt = [&](std::size_t n, std::size_t bytes) { return s(n).size() + bytes; };
  constexpr std::size_t kAnywhere = std::string::npos;

  struct Case {
    const char* label;
    std::string text;
    bool damaged;
    std::size_t at;  // the byte the message names (kAnywhere: not checked)
  } cases[] = {
      {"two runs", run, false, 0},
      {"a byte flipped in a line", joined(lines, 0, 6) + flipped6 + joined(lines, 7), true, at6},
      {"a byte flipped in the first line", flipped0 + joined(lines, 1), true, 0},
      {"48 bytes inserted in a line", run.substr(0, at7 + 20) + garbage + run.substr(at7 + 20),
       true, at7},
      {"a line of 48 bytes inserted",
       run.substr(0, at7) + garbage.substr(0, 47) + "\n" + run.substr(at7), true, at7},
      {"a line end removed", joined(lines, 0, 6) + merged6 + joined(lines, 7), true, at6},
      {"a record of no known kind", run.substr(0, at5) + rec("Q 1") + run.substr(at5), true, at5},
      {"a path with a '..'", run.substr(0, at5) + rec("T m/../b.csv 1") + run.substr(at5), true,
       at5},
      {"a line that fails, then part of one", run + "00000000 E\n0badc0de C", true, run.size()},
      {"two lines that fail at the end", run + "00000000 E\n00000000 E\n", true, run.size()},
      {"compacted", s(region.size()) + region + keys + after, false, 0},
      {"compacted, a layout removed", s(region.size()) + fa + fc + keys + after, true, kAnywhere},
      {"compacted, count one short", s(region.size() - 1) + region + keys + after, true,
       regionAt(region.size() - 1, region.size() - 1)},
      {"compacted, count one past", s(region.size() + 1) + region + keys + after, true,
       regionAt(region.size() + 1, region.size() + 1)},
      {"compacted, count past the end",
       s(region.size() + keys.size() + after.size() + 1) + region + keys + after, true,
       regionAt(region.size() + keys.size() + after.size() + 1,
                region.size() + keys.size() + after.size())},
      {"compacted, count ends before a layout", s(fa.size() + fb.size()) + region + keys + after,
       true, regionAt(fa.size() + fb.size(), fa.size() + fb.size())},
      {"compacted, count ends after a commit",
       s(region.size() + linesOf(keys)[0].size()) + region + keys + after, true,
       regionAt(region.size() + linesOf(keys)[0].size(), region.size())},
      {"compacted, S fails its checksum", badS + region + keys + after, true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeFiles();
    writeAll(indexPath(), c.text);
    LogCapture log;
    OutputIndex index;
    ASSERT_TRUE(index.open(systemStoreFs(), folder_, dir_.path(), false));
    if (c.damaged) {
      expectDamaged(index);
      EXPECT_EQ(readAll(indexPath()), c.text);
      const std::vector<std::string> messages = log.with("is damaged");
      EXPECT_EQ(messages.size(), 1u);
      const std::string message = messages.empty() ? std::string() : messages[0];
      const std::string expected =
          "5 Output record " + dir_.path() + "/.busconv-index is damaged at byte " +
          (c.at == kAnywhere ? std::string()
                             : std::to_string(c.at) +
                                   ": this run keeps every file of that folder "
                                   "and writes new rows to numbered twins; "
                                   "remove or repair the record");
      EXPECT_EQ(message.substr(0, c.at == kAnywhere ? expected.size() : std::string::npos),
                expected);
    } else {
      EXPECT_FALSE(index.damaged());
      ASSERT_NE(index.file("a.csv"), nullptr);
      EXPECT_EQ(index.file("a.csv")->length(), 16u);
      EXPECT_EQ(index.filesHolding(kK1), (std::vector<std::string>{"a.csv", "m/c.csv"}));
      EXPECT_TRUE(log.with("is damaged").empty());
      EXPECT_TRUE(index.close());
    }
    expectFilesUnchanged();
  }
}

// A record that is there but cannot be read whole (with the system's reason) is not written on:
// the open fails, so the folder is not written in this run (its rows would be there twice once
// the record reads again), and the record and the files stay as they are.
TEST_F(DamagedRecordTest, ARecordThatCannotBeReadFailsTheOpen) {
  struct Case {
    const char* label;
    int place;  // 0: a folder in its place, 1: a link in its place, 2: a record
    bool failRead;
    const char* reason;
  } cases[] = {
      {"a folder in its place", 0, false, "Is a directory"},
      {"a link in its place", 1, false, "Too many levels of symbolic links"},
      {"a read that fails", 2, true, "Input/output error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ScratchDir dir;
    const int folder = ::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_GE(folder, 0);
    const std::string record = dir / kOutputIndexName;
    ::mkdir((dir / "m").c_str(), 0700);
    for (const auto& [path, bytes] : kCsvFiles) dir.write(path, bytes);
    std::string text;
    if (c.place == 0) {
      ASSERT_EQ(::mkdir(record.c_str(), 0700), 0);
    } else if (c.place == 1) {
      ASSERT_EQ(::symlink("a.csv", record.c_str()), 0);
    } else {
      text = rec("T a.csv 0") + rec("T b.csv 1");  // a run that did not end
      writeAll(record, text);
    }
    FailingFs fs;
    fs.failRead = c.failRead;
    LogCapture log;
    OutputIndex index;
    EXPECT_FALSE(index.open(fs, folder, dir.path(), false));
    EXPECT_FALSE(index.damaged());
    EXPECT_FALSE(index.isOpen());
    EXPECT_EQ(log.with("Could not read the output record"),
              std::vector<std::string>{"5 Could not read the output record " + dir.path() +
                                       "/.busconv-index: " + c.reason});
    for (const auto& [path, bytes] : kCsvFiles) EXPECT_EQ(readAll(dir / path), bytes) << path;
    struct stat st {};
    ASSERT_EQ(::lstat(record.c_str(), &st), 0);
    EXPECT_EQ(S_ISDIR(st.st_mode), c.place == 0);
    EXPECT_EQ(S_ISLNK(st.st_mode), c.place == 1);
    EXPECT_EQ(c.place == 2 ? readAll(record) : std::string(), text);
    ::close(folder);
  }

  FailingFs cannotOpen;
  cannotOpen.failOpen = true;
  OutputIndex index;
  EXPECT_FALSE(index.open(cannotOpen, folder_, dir_.path(), false));
  EXPECT_FALSE(index.damaged());
  EXPECT_FALSE(index.isOpen());
}

// A write of the record that fails part way (no space left) is cut off again when it can be;
// either way nothing more is written until the record is opened again (the writer then gives the
// folder up and recovers it), and the next open reads every whole record before it and none
// after it, the record not damaged.
TEST_F(OutputIndexTest, APartOfAFailedWriteIsCutOff) {
  struct Case {
    const char* label;
    bool failTruncate;
    bool failSeek;
    bool writesOn;
  } cases[] = {
      {"cut off", false, false, false},
      {"the cut fails", true, false, false},
      {"the seek fails", false, true, false},
  };
  const InputKey split3{"AB 12%", 7, 3};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    ::unlink(indexPath().c_str());
    {
      FailingFs fs;
      OutputIndex index;
      ASSERT_TRUE(index.open(fs, folder_, dir_.path(), false));
      ASSERT_TRUE(index.noteFile("a.csv", true));
      ASSERT_TRUE(index.commit(kSplit1, kIdentity, 100, {{"a.csv", 4, 8}}));
      fs.cutWrite = true;
      fs.failTruncate = c.failTruncate;
      fs.failSeek = c.failSeek;
      EXPECT_FALSE(index.commit(kSplit2, kIdentity, 200, {{"a.csv", 8, 12}}));
      fs.failTruncate = false;
      fs.failSeek = false;
      EXPECT_EQ(index.commit(split3, kIdentity, 300, {{"a.csv", 8, 16}}), c.writesOn);
      EXPECT_EQ(index.close(), c.writesOn);
    }
    OutputIndex index;
    ASSERT_TRUE(index.open(systemStoreFs(), folder_, dir_.path(), false));
    EXPECT_FALSE(index.damaged());
    EXPECT_NE(index.commitOf(kSplit1), nullptr);
    EXPECT_EQ(index.commitOf(kSplit2), nullptr);
    EXPECT_EQ(index.commitOf(split3) != nullptr, c.writesOn);
  }
}

// A record past the compaction size whose files hold the rows of many inputs each (some cut back
// and written again, one file dropped) is written afresh by the next open (an S region, its
// layouts, K records): that open and the one after it read every file's segments, every commit
// and the files holding each input as the record had them.
TEST_F(OutputIndexTest, ACompactionKeepsEverySegmentAndCommit) {
  // Paths with escaped bytes, and one that another begins with.
  const std::vector<std::string> paths = {"a.csv", "a.csv_2.csv", "m/a b.csv", "m/%.csv",
                                          "z/y.csv"};
  std::map<std::string, IndexFile> files;
  std::map<InputKey, IndexCommit> commits;
  std::map<InputKey, std::vector<std::string>> holding;
  {
    OutputIndex index;
    ASSERT_TRUE(index.open(systemStoreFs(), folder_, dir_.path(), false));
    std::map<std::string, std::uint64_t> starts;  // of the last segment of each file
    std::map<std::string, std::uint64_t> ends;
    for (const std::string& path : paths) {
      ASSERT_TRUE(index.noteFile(path, true));
      starts[path] = 4;
      ends[path] = 4;
    }
    for (std::uint32_t i = 0; i < 1000; ++i) {
      const InputKey key{"S" + std::to_string(i % 3), i / 100, i % 100};
      std::vector<CommitSegment> segments;
      for (std::size_t j = 0; j < 3; ++j) {
        const std::string& path = paths[(i + 2 * j) % paths.size()];
        // Now and then a file cut back to the start of its last segment and written again: that
        // segment is replaced.
        const std::uint64_t start = i % 37 == 36 ? starts[path] : ends[path];
        segments.push_back(CommitSegment{path, start, start + 10 + i % 7});
        starts[path] = start;
        ends[path] = segments.back().end;
      }
      ASSERT_TRUE(index.commit(key, InputIdentity{i, i + 1, i + 2, -std::int64_t{i}},
                               1000 + std::int64_t{i}, segments));
    }
    ASSERT_TRUE(index.dropFile("z/y.csv"));
    ASSERT_GT(index.bytes(), 64u * 1024);  // past the compaction size
    for (const std::string& path : paths) {
      if (index.file(path) != nullptr) files[path] = *index.file(path);
    }
    EXPECT_EQ(files.size(), paths.size() - 1);
    for (std::uint32_t i = 0; i < 1000; ++i) {
      const InputKey key{"S" + std::to_string(i % 3), i / 100, i % 100};
      ASSERT_NE(index.commitOf(key), nullptr);
      commits[key] = *index.commitOf(key);
      holding[key] = index.filesHolding(key);
    }
    ASSERT_TRUE(index.close());
  }
  for (int pass = 0; pass < 2; ++pass) {
    SCOPED_TRACE(pass == 0 ? "the open that compacts" : "the compacted record");
    OutputIndex index;
    ASSERT_TRUE(index.open(systemStoreFs(), folder_, dir_.path(), false));
    EXPECT_FALSE(index.damaged());
    EXPECT_EQ(readAll(indexPath()).compare(9, 2, "S "), 0);  // it was not before
    for (const std::string& path : paths) {
      SCOPED_TRACE(path);
      const IndexFile* file = index.file(path);
      const auto expected = files.find(path);
      ASSERT_EQ(file != nullptr, expected != files.end());
      if (file == nullptr) continue;
      EXPECT_EQ(file->headerEnd, expected->second.headerEnd);
      ASSERT_EQ(file->segments.size(), expected->second.segments.size());
      for (std::size_t i = 0; i < file->segments.size(); ++i) {
        EXPECT_EQ(file->segments[i].input, expected->second.segments[i].input) << i;
        EXPECT_EQ(file->segments[i].start, expected->second.segments[i].start) << i;
        EXPECT_EQ(file->segments[i].end, expected->second.segments[i].end) << i;
      }
    }
    for (const auto& [key, commit] : commits) {
      const IndexCommit* read = index.commitOf(key);
      ASSERT_NE(read, nullptr);
      EXPECT_EQ(read->identity, commit.identity);
      EXPECT_EQ(read->timeNs, commit.timeNs);
      EXPECT_EQ(index.filesHolding(key), holding[key]);
    }
    ASSERT_TRUE(index.close());
  }
}

}  // namespace
