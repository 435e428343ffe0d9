#include "app/output_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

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

// Commits survive a reopen with their segments; a torn last record (a write cut short) and a
// record whose checksum fails are dropped with everything after them, and the file is cut back
// so that new records follow the last whole one.
TEST_F(OutputIndexTest, CommitsSurviveAndATornTailIsDropped) {
  {
    OutputIndex index;
    ASSERT_TRUE(index.open(systemStoreFs(), folder_, dir_.path(), false));
    ASSERT_TRUE(index.noteFile("m/a b.csv", true));
    ASSERT_TRUE(index.commit(kSplit1, kIdentity, 100, {{"m/a b.csv", 4, 20}}));
    ASSERT_TRUE(index.commit(kSplit2, kIdentity, 200, {{"m/a b.csv", 20, 35}}));
    ASSERT_TRUE(index.close());
  }
  const std::string whole = readAll(indexPath());
  struct Case {
    const char* label;
    std::string tail;
  } cases[] = {
      {"nothing", ""},
      {"torn record", "0badc0de C AB 7 3 1 2"},
      {"checksum fails", "00000000 E\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeAll(indexPath(), whole + c.tail);
    OutputIndex index;
    ASSERT_TRUE(index.open(systemStoreFs(), folder_, dir_.path(), false));
    EXPECT_EQ(index.bytes(), whole.size());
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
    index.close();
    EXPECT_EQ(readAll(indexPath()).compare(0, whole.size(), whole), 0);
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

// A record line as the index writes it: checksum, space, body.
std::string rec(const std::string& body) {
  char crc[16];
  std::snprintf(crc, sizeof crc, "%08lx ",
                ::crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size()));
  return crc + body + "\n";
}

// Layouts as an older version wrote them (unsorted, no region) and as a compaction writes them
// (an S record, then the layouts sorted by path): every file is found, a path with escaped bytes
// too; an older record past the compaction size is written afresh in the sorted form. A layout
// that fails its checksum leaves its file unknown and the rest of the record stands. The region
// length is taken only when it ends at a line end within the file (one byte short or past it:
// the layouts are read one by one instead).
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
      {"region, bad checksum of a layout", s(region.size()) + a + badB + x + z + k, false},
      {"region length one short", s(region.size() - 1) + region + k, true},
      {"region length one past", s(region.size() + 1) + region + k, true},
      {"region length past the end", s(region.size() + k.size() + 1) + region + k, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    writeAll(indexPath(), c.text);
    OutputIndex index;
    ASSERT_TRUE(index.open(systemStoreFs(), folder_, dir_.path(), false));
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

}  // namespace
