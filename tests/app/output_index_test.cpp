#include "app/output_index.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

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
    ASSERT_TRUE(index.open(folder_, dir_.path(), false));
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
    ASSERT_TRUE(index.open(folder_, dir_.path(), false));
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
    ASSERT_TRUE(index.open(folder_, dir_.path(), false));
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
  ASSERT_TRUE(index.open(folder_, dir_.path(), false));
  EXPECT_EQ(readAll(dir_ / "old.csv"), "t,V\n1,2\n");
  EXPECT_NE(::access((dir_ / "new").c_str(), F_OK), 0);
  EXPECT_EQ(readAll(dir_ / "foreign.csv"), "not ours\n");
  index.close();
  // The recovery is recorded: a second open changes nothing.
  writeAll(dir_ / "old.csv", "t,V\n1,2\n9,9\n");
  OutputIndex again;
  ASSERT_TRUE(again.open(folder_, dir_.path(), false));
  EXPECT_EQ(readAll(dir_ / "old.csv"), "t,V\n1,2\n9,9\n");
}

}  // namespace
