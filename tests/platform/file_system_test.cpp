/*
 * Tests the FileSystem base, with its root prefix, path joining, listing and directory-creation
 * helpers, and the local disk implementation. RecordingFs overrides stat, list and makeDir to
 * capture the joined paths the helpers pass on. This shows that the root is prepended verbatim and
 * that fsList strips it back off listed names. The LocalFsTest fixture makes a local file system
 * rooted at a temporary folder and frees it in TearDown. Its tests cover stat kinds, byte-ordered
 * listing, checked listing that reports unreadable entries, recursive listing, open flags, removal
 * and the refusals of fsOpenFileForWriting.
 */
#include "platform/file_system.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "platform/stream.h"
#include "tests/platform/platform_test_util.h"

namespace {

using platform_test::readFile;
using platform_test::TempDir;

// Collects entry names in the set's iteration order, which the tests compare against byte-sorted
// lists.
std::vector<std::string> names(const FsNameSet& set) {
  std::vector<std::string> out;
  for (const FsEntry& e : set) out.push_back(e.name);
  return out;
}

// A file system that records the joined paths its slots receive.
class RecordingFs : public FileSystem {
 public:
  // Records the joined path and reports kind with size 0, returning statAnswer so tests can force
  // a failure.
  bool stat(std::string_view path, FsStat* out) override {
    seen.emplace_back(path);
    *out = FsStat{kind, 0};
    return statAnswer;
  }
  // Hands back each name in listed verbatim as a size-1 file, so tests can feed names that still
  // carry the root.
  void list(std::string_view path, FsNameSet* out) override {
    seen.emplace_back(path);
    for (const std::string& n : listed) out->insert(FsEntry{n, FsStat{FsEntryKind::File, 1}});
  }
  // Records the path and succeeds, so fsMakeDirs never stops here because makeDir failed.
  bool makeDir(std::string_view path) override {
    made.emplace_back(path);
    return true;
  }
  std::vector<std::string> seen, made, listed;
  // NotFound by default, so fsMakeDirs tries to create every prefix.
  FsEntryKind kind = FsEntryKind::NotFound;
  bool statAnswer = true;
};

TEST(FileSystem, InitNeedsARootEndingInSlash) {
  FileSystem fs;
  // An empty root, a root without a trailing slash and a null file system all fail, and root stays
  // empty.
  EXPECT_FALSE(fsInit(&fs, ""));
  EXPECT_FALSE(fsInit(&fs, "data"));
  EXPECT_FALSE(fsInit(nullptr, "/"));
  EXPECT_TRUE(fs.root.empty());
  EXPECT_TRUE(fsInit(&fs, "/"));
  EXPECT_EQ(fs.root, "/");
  fsCleanup(&fs);
  // fsCleanup empties the root again.
  EXPECT_TRUE(fs.root.empty());
}

TEST(FileSystem, DefaultBehaviourAnswersNegatively) {
  FileSystem* fs = fsCreate("/tmp/");
  ASSERT_NE(fs, nullptr);
  FsStat st{FsEntryKind::File, 7};
  FsNameSet set;
  // The base slots answer negatively: stat returns false without writing st, list adds nothing,
  // and open gives null.
  EXPECT_FALSE(fsStat(fs, "x", &st));
  EXPECT_EQ(st.size, 7u);  // untouched
  fsList(fs, "", &set);
  EXPECT_TRUE(set.empty());
  EXPECT_FALSE(fsMakeDir(fs, "x"));
  EXPECT_FALSE(fsRemove(fs, "x"));
  EXPECT_EQ(fsOpen(fs, "x", FsOpenFlags::Read), nullptr);
  // fsCreate also refuses a root without the trailing slash.
  EXPECT_EQ(fsCreate("tmp"), nullptr);
  fsFree(fs);
  fsFree(nullptr);
  EXPECT_FALSE(fsStat(nullptr, "x", &st));
}

TEST(FileSystem, PathsAreJoinedWithoutNormalisation) {
  RecordingFs fs;
  ASSERT_TRUE(fsInit(&fs, "/data/"));
  FsStat st;
  const struct {
    const char* path;
    const char* joined;
  } cases[] = {
      {"x", "/data/x"}, {"/x", "/data//x"}, {"", "/data/"}, {"in/a.mf4", "/data/in/a.mf4"}};
  for (const auto& c : cases) {
    fs.seen.clear();
    EXPECT_TRUE(fsStat(&fs, c.path, &st));
    EXPECT_EQ(fs.seen.at(0), c.joined);
  }

  std::string full = "<";
  fsFullPath(&fs, "../x", &full);
  fsFullPath(&fs, "..", &full);
  fsFullPath(&fs, "y", &full);
  // fsFullPath appends to the string, so the three calls concatenate after '<', and '..' passes
  // through unresolved.
  EXPECT_EQ(full, "</data/../x/data/y");
  fsFullPath(&fs, "y", nullptr);
}

TEST(FileSystem, ListedJoinedNamesBecomeRelative) {
  RecordingFs fs;
  ASSERT_TRUE(fsInit(&fs, "/r/"));
  fs.listed = {"/r/b", "/r//a", "plain", "/other"};
  FsNameSet set;
  fsList(&fs, "", &set);
  // Names that start with the root '/r/' lose it along with any further slashes, so '/r//a'
  // becomes 'a'. Other names stay as given, and the set orders them by byte, which puts '/' first.
  EXPECT_EQ(names(set), (std::vector<std::string>{"/other", "a", "b", "plain"}));
}

TEST(FileSystem, MakeDirsWalksPrefixesAndStopsAtTheFirstFailure) {
  RecordingFs fs;
  ASSERT_TRUE(fsInit(&fs, "/out/"));
  // Each piece is added after a slash and empty pieces are dropped, so 'x//y/' yields '/out//x'
  // and then '/out//x/y', keeping the root's own slash.
  EXPECT_TRUE(fsMakeDirs(&fs, "x//y/"));
  EXPECT_EQ(fs.made, (std::vector<std::string>{"/out//x", "/out//x/y"}));

  fs.made.clear();
  fs.seen.clear();
  EXPECT_TRUE(fsMakeDirs(&fs, "///"));
  EXPECT_TRUE(fsMakeDirs(&fs, ""));
  // Paths made of only slashes, or of nothing, have no pieces, so neither stat nor makeDir is
  // called.
  EXPECT_TRUE(fs.seen.empty());

  fs.kind = FsEntryKind::File;  // a file stands in the way
  EXPECT_FALSE(fsMakeDirs(&fs, "a/b"));
  // A prefix that exists as a file stops the walk after its single stat, before any makeDir.
  EXPECT_EQ(fs.seen.size(), 1u);
  EXPECT_TRUE(fs.made.empty());

  fs.kind = FsEntryKind::Directory;
  EXPECT_TRUE(fsMakeDir(&fs, "a"));
  // An existing directory counts as success without calling makeDir.
  EXPECT_TRUE(fs.made.empty());
  fs.statAnswer = false;
  // When stat itself fails, fsMakeDir fails too.
  EXPECT_FALSE(fsMakeDir(&fs, "a"));
}

class LocalFsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // localFsCreate needs the root to end in a slash.
    root = tmp.path + "/";
    fs = localFsCreate(root);
    ASSERT_NE(fs, nullptr);
  }
  void TearDown() override { fsFree(fs); }
  TempDir tmp;
  std::string root;
  FileSystem* fs = nullptr;
};

TEST_F(LocalFsTest, CreateNeedsAnExistingFolderWithSlash) {
  std::string file = tmp.file("f", "x") + "/";
  // A path without a trailing slash, a file and a missing folder are all refused.
  EXPECT_EQ(localFsCreate(tmp.path), nullptr);
  EXPECT_EQ(localFsCreate(file), nullptr);
  std::string missing = tmp.path + "/missing/";
  EXPECT_EQ(localFsCreate(missing), nullptr);
  const FileSystemPtr rootFs(localFsCreate("/"));
  EXPECT_NE(rootFs, nullptr);
}

TEST_F(LocalFsTest, StatKinds) {
  tmp.file("data.bin", "12345");
  mkdir((tmp.path + "/sub").c_str(), 0700);
  mkfifo((tmp.path + "/pipe").c_str(), 0600);
  const struct {
    const char* path;
    bool answer;
    FsEntryKind kind;
    uint64_t size;
  } cases[] = {
      {"data.bin", true, FsEntryKind::File, 5},
      {"sub", true, FsEntryKind::Directory, 0},
      {"/sub/", true, FsEntryKind::Directory, 0},
      {"pipe", true, FsEntryKind::Other, 0},
      {"missing", true, FsEntryKind::NotFound, 0},
      {"data.bin/x", false, FsEntryKind::Other, 99},  // runs through a file: a real failure
  };
  for (const auto& c : cases) {
    // Each case starts from Other/99 so untouched fields show. A missing entry still answers true
    // with NotFound, while a path through a file fails and leaves both fields as they were.
    FsStat st{FsEntryKind::Other, 99};
    EXPECT_EQ(fsStat(fs, c.path, &st), c.answer) << c.path;
    EXPECT_EQ(st.kind, c.kind) << c.path;
    EXPECT_EQ(st.size, c.size) << c.path;
  }
}

TEST_F(LocalFsTest, ListingInByteOrderWithFilesAndFoldersOnly) {
  tmp.file("b", "");
  tmp.file("a", "");
  tmp.file("C", "123");
  mkdir((tmp.path + "/d").c_str(), 0700);
  mkfifo((tmp.path + "/pipe").c_str(), 0600);
  ASSERT_EQ(symlink((tmp.path + "/nowhere").c_str(), (tmp.path + "/dangling").c_str()), 0);
  ASSERT_EQ(symlink((tmp.path + "/d").c_str(), (tmp.path + "/linkdir").c_str()), 0);

  FsNameSet set;
  fsList(fs, "", &set);
  // The FIFO and the dangling link are left out, 'linkdir' follows its link and counts as a
  // directory, and uppercase 'C' sorts before lowercase by byte.
  EXPECT_EQ(names(set), (std::vector<std::string>{"C", "a", "b", "d", "linkdir"}));
  EXPECT_EQ(set.find(std::string_view("linkdir"))->stat.kind, FsEntryKind::Directory);
  EXPECT_EQ(set.find(std::string_view("C"))->stat.size, 3u);
  fsList(fs, "", &set);  // no duplicates
  EXPECT_EQ(set.size(), 5u);
  // A missing folder adds nothing and reports nothing.
  fsList(fs, "missing", &set);
  EXPECT_EQ(set.size(), 5u);
}

TEST_F(LocalFsTest, CheckedListingSaysWhatItCouldNotRead) {
  tmp.file("a", "");
  mkdir((tmp.path + "/d").c_str(), 0700);
  mkfifo((tmp.path + "/pipe").c_str(), 0600);
  ASSERT_EQ(symlink((tmp.path + "/nowhere").c_str(), (tmp.path + "/dangling").c_str()), 0);
  ASSERT_EQ(symlink((tmp.path + "/loop").c_str(), (tmp.path + "/loop").c_str()), 0);
  ASSERT_EQ(symlink((tmp.path + "/d").c_str(), (tmp.path + "/linkdir").c_str()), 0);

  FsNameSet set;
  std::vector<FsListFailure> failures;
  // The folder itself was read, so the result is 0 even though two entries failed. The FIFO is
  // left out silently rather than listed as a failure.
  EXPECT_EQ(fsListChecked(fs, "", &set, &failures), 0);
  EXPECT_EQ(names(set), (std::vector<std::string>{"a", "d", "linkdir"}));
  std::vector<std::string> failed;
  // The failures come in no set order, so they are sorted after formatting.
  for (const FsListFailure& f : failures) failed.push_back(f.name + " " + std::strerror(f.error));
  std::sort(failed.begin(), failed.end());
  EXPECT_EQ(failed, (std::vector<std::string>{"dangling " + std::string(std::strerror(ENOENT)),
                                              "loop " + std::string(std::strerror(ELOOP))}));
  // A folder and a link to it name one folder; the listing carries its identity.
  const FsStat& folder = set.find(std::string_view("d"))->stat;
  const FsStat& link = set.find(std::string_view("linkdir"))->stat;
  EXPECT_NE(folder.inode, 0u);
  EXPECT_EQ(folder.device, link.device);
  EXPECT_EQ(folder.inode, link.inode);
  // The distinct file 'a' has a different inode, so the identity separates different entries.
  EXPECT_NE(set.find(std::string_view("a"))->stat.inode, folder.inode);

  // A folder that cannot be read answers the system's reason and adds nothing.
  FsNameSet none;
  // A missing path gives ENOENT, a file gives ENOTDIR and a null set gives EINVAL. None of them
  // adds entries or failures, so failures keeps its two.
  EXPECT_EQ(fsListChecked(fs, "missing", &none, &failures), ENOENT);
  EXPECT_EQ(fsListChecked(fs, "a", &none, &failures), ENOTDIR);
  EXPECT_EQ(fsListChecked(fs, "a", nullptr, &failures), EINVAL);
  EXPECT_TRUE(none.empty());
  EXPECT_EQ(failures.size(), 2u);
  // The plain listing still leaves every such entry out without a word.
  FsNameSet plain;
  fsList(fs, "", &plain);
  EXPECT_EQ(names(plain), names(set));
}

TEST(FileSystem, CheckedListingOfAnotherKindFallsBackToItsListSlot) {
  RecordingFs fs;
  ASSERT_TRUE(fsInit(&fs, "/r/"));
  fs.listed = {"/r/x", "y"};
  FsNameSet set;
  // RecordingFs has no checked listing of its own, so fsListChecked falls back to list, returns 0
  // and accepts a null failures list.
  EXPECT_EQ(fsListChecked(&fs, "in", &set, nullptr), 0);
  EXPECT_EQ(names(set), (std::vector<std::string>{"x", "y"}));  // made relative as by fsList
  // A null file system answers EINVAL.
  EXPECT_EQ(fsListChecked(nullptr, "in", &set, nullptr), EINVAL);
}

TEST_F(LocalFsTest, MakeDirsOnDisk) {
  EXPECT_TRUE(fsMakeDirs(fs, "x//y/"));
  FsStat st;
  ASSERT_TRUE(fsStat(fs, "x/y", &st));
  EXPECT_EQ(st.kind, FsEntryKind::Directory);
  struct stat info;
  ASSERT_EQ(::stat((tmp.path + "/x").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0077, 0u);  // made with 0700

  tmp.file("f", "");
  // 'f' is a file, so creating 'f/g' fails and the file is left as it was.
  EXPECT_FALSE(fsMakeDirs(fs, "f/g"));
  ASSERT_TRUE(fsStat(fs, "f", &st));
  EXPECT_EQ(st.kind, FsEntryKind::File);
}

TEST_F(LocalFsTest, OpenFlagsAndRemove) {
  tmp.file("in.mf4", "abc");
  // Neither None nor Extra on its own grants read or write, so both opens fail, while Extra is
  // accepted alongside Read.
  EXPECT_EQ(fsOpen(fs, "in.mf4", FsOpenFlags::None), nullptr);
  EXPECT_EQ(fsOpen(fs, "in.mf4", FsOpenFlags::Extra), nullptr);
  StreamPtr r(fsOpen(fs, "in.mf4", FsOpenFlags::Read | FsOpenFlags::Extra));
  ASSERT_TRUE(r);
  EXPECT_EQ(streamWrite(r.get(), "x", 1), kStreamMissingOp);  // read-only
  EXPECT_EQ(streamSize(r.get()), 3);
  // Read|Write opens without truncating and starts at offset 0, so reading gets 'abc' and the
  // write lands after it.
  StreamPtr rw(fsOpen(fs, "in.mf4", FsOpenFlags::Read | FsOpenFlags::Write));
  ASSERT_TRUE(rw);
  // Read and write: the file keeps its bytes and takes new ones.
  char got[3] = {};
  EXPECT_EQ(streamRead(rw.get(), got, 3), 3);
  EXPECT_EQ(std::string(got, 3), "abc");
  EXPECT_EQ(streamWrite(rw.get(), "d", 1), 1);
  EXPECT_EQ(streamSize(rw.get()), 4);
  rw.reset();
  StreamPtr w(fsOpen(fs, "new.txt", FsOpenFlags::Write));
  ASSERT_TRUE(w);
  // A write-only stream has no read operation, even for zero bytes.
  EXPECT_EQ(streamRead(w.get(), nullptr, 0), kStreamMissingOp);
  r.reset();
  w.reset();

  // The second remove fails, and stat of the removed name answers true with NotFound.
  EXPECT_TRUE(fsRemove(fs, "in.mf4"));
  EXPECT_FALSE(fsRemove(fs, "in.mf4"));
  FsStat st;
  ASSERT_TRUE(fsStat(fs, "in.mf4", &st));
  EXPECT_EQ(st.kind, FsEntryKind::NotFound);
}

TEST_F(LocalFsTest, RecursiveListingNamesEntriesRelativeToTheRoot) {
  mkdir((tmp.path + "/top").c_str(), 0700);
  mkdir((tmp.path + "/top/sub").c_str(), 0700);
  tmp.file("top/sub/deep.mf4", "");
  tmp.file("top/a.txt", "");
  tmp.file("z", "");
  // A link back up would otherwise recurse without end.
  ASSERT_EQ(symlink((tmp.path + "/top").c_str(), (tmp.path + "/top/sub/loop").c_str()), 0);

  FsNameSet all;
  fsListRecursive(fs, "", &all);
  // Names are relative to the root and cover folders and files at every depth. 'top/sub/loop'
  // appears once and is not descended into.
  EXPECT_EQ(names(all), (std::vector<std::string>{"top", "top/a.txt", "top/sub", "top/sub/deep.mf4",
                                                  "top/sub/loop", "z"}));
  FsNameSet below;
  // Starting at 'top' lists its contents, still named relative to the root, without 'top' itself.
  fsListRecursive(fs, "top", &below);
  EXPECT_EQ(names(below),
            (std::vector<std::string>{"top/a.txt", "top/sub", "top/sub/deep.mf4", "top/sub/loop"}));
}

// Only a regular file with one name is written. A file with a second name (a hard link that may
// lead outside the output tree), a FIFO or a device fails before any byte of it changes; once the
// other name is gone it is a file of its own again.
TEST_F(LocalFsTest, WritingOpensOnlyFilesOfTheirOwn) {
  mkdir((tmp.path + "/out").c_str(), 0700);
  // fsOpenFileForWriting takes a directory descriptor and a name relative to it.
  const int folder = ::open((tmp.path + "/out").c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(folder, 0);
  const std::string outside = tmp.file("outside.csv", "keep\n");
  ASSERT_EQ(::link(outside.c_str(), (tmp.path + "/out/linked.csv").c_str()), 0);
  tmp.file("out/own.csv", "old\n");
  ASSERT_EQ(mkfifo((tmp.path + "/out/fifo.csv").c_str(), 0600), 0);
  const int fifoReader = ::open((tmp.path + "/out/fifo.csv").c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(fifoReader, 0);  // with a reader, opening it for writing would succeed
  ASSERT_EQ(symlink(outside.c_str(), (tmp.path + "/out/symlink.csv").c_str()), 0);

  struct Case {
    const char* name;
    bool truncate;
    int error;            // 0: opened
    std::int64_t offset;  // where writing starts
  } cases[] = {
      {"new.csv", true, 0, 0},
      {"own.csv", false, 0, 4},
      {"own.csv", true, 0, 0},
      {"linked.csv", true, kFsErrorLinkedFile, 0},
      {"linked.csv", false, kFsErrorLinkedFile, 0},
      {"fifo.csv", true, kFsErrorNotRegularFile, 0},
      {"symlink.csv", true, ELOOP, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.truncate ? " truncate" : " append"));
    // errno is cleared so that any failure must set it.
    errno = 0;
    const int fd = fsOpenFileForWriting(folder, c.name, c.truncate);
    if (c.error != 0) {
      EXPECT_EQ(fd, -1);
      // Failures come back through errno: kFsErrorLinkedFile for the hard link,
      // kFsErrorNotRegularFile for the FIFO, and ELOOP for the symbolic link, which is not
      // followed.
      EXPECT_EQ(errno, c.error);
      continue;
    }
    ASSERT_GE(fd, 0);
    // Append leaves the offset after 'old\n', at 4, and the later truncate case starts at 0.
    EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), c.offset);
    ::close(fd);
  }
  // The hard-linked outside file still holds its text, so the refused opens changed nothing, even
  // with truncate.
  EXPECT_EQ(readFile(outside), "keep\n");
  ::close(fifoReader);

  // One name again: written like any other file.
  ASSERT_EQ(::unlink(outside.c_str()), 0);
  // With outside.csv unlinked, linked.csv has one name, and truncate empties it.
  const int fd = fsOpenFileForWriting(folder, "linked.csv", true);
  EXPECT_GE(fd, 0);
  if (fd >= 0) ::close(fd);
  EXPECT_EQ(readFile(tmp.path + "/out/linked.csv"), "");
  ::close(folder);

  // fsErrorText gives fixed text for the two file-system codes and falls back to strerror for
  // system codes.
  EXPECT_STREQ(fsErrorText(kFsErrorNotRegularFile), "not a regular file");
  EXPECT_STREQ(fsErrorText(kFsErrorLinkedFile), "a file with more than one name (hard link)");
  EXPECT_STREQ(fsErrorText(ENOSPC), std::strerror(ENOSPC));
}

}  // namespace
