// The in-memory StoreFs that the output store's fault loops run on: its answers as POSIX gives
// them, its power-cut model, its faults, and the writer running on it.

#include "tests/support/memory_store_fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "app/output_writer.h"
#include "app/store/record.h"
#include "platform/file_system.h"
#include "tests/support/signal_defs.h"

namespace {

using testsupport::MemoryStoreFs;
using Files = std::map<std::string, std::string>;
using Folders = std::set<std::string>;

// Mount prefix of the model. Full paths resolve only under it; "/mem/out" without the slash also
// names the root, but "/mem/outer" does not.
constexpr const char* kMount = "/mem/out/";
// Flags for every folder descriptor in these tests; the trace spells them as
// "O_RDONLY|O_DIRECTORY|O_CLOEXEC".
constexpr int kReadFolder = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
// Has no O_TRUNC and no O_EXCL, so opening an existing file with these flags keeps its bytes and
// does not fail.
constexpr int kCreate = O_WRONLY | O_CREAT | O_CLOEXEC;

// The errno of a call's answer, 0 when it did not fail.
int errorOf(long long result) {
  // Reads errno only for a negative answer, so it must wrap the call directly, before anything
  // else can overwrite errno. A success maps to 0, which lets the tables write 0 for "no error".
  return result < 0 ? errno : 0;
}

// Answers with the write's own count, or -1 with errno set. The bytes land at the descriptor's
// offset, or at the end under O_APPEND.
ssize_t writeText(MemoryStoreFs& fs, int fd, const std::string& text) {
  return fs.write(fd, text.data(), text.size());
}

std::string readAll(MemoryStoreFs& fs, int fd) {
  // Reads from offset 0 with pread, so the descriptor's offset is left where it was. At most 4096
  // bytes come back. A failed read and an empty file both give "".
  std::string text(4096, '\0');
  const ssize_t n = fs.pread(fd, text.data(), text.size(), 0);
  text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
  return text;
}

// d/f "abc", d/sub/g "g", e (empty), all on the disk.
std::unique_ptr<MemoryStoreFs> standardTree() {
  // writeFile makes missing folders on the way, so d and d/sub exist without a makeFolders call;
  // only the empty folder e needs one.
  auto fs = std::make_unique<MemoryStoreFs>(kMount);
  fs->writeFile("d/f", "abc");
  fs->writeFile("d/sub/g", "g");
  fs->makeFolders("e");
  return fs;
}

// The expected views of standardTree. The mount root is absent from the folder set, and the empty
// folder e appears only among the folders.
const Files kStandardFiles = {{"d/f", "abc"}, {"d/sub/g", "g"}};
const Folders kStandardFolders = {"d", "d/sub", "e"};

TEST(MemoryStoreFs, FullPathsResolveInsideTheMountOnly) {
  struct Case {
    const char* path;
    int error;
    bool folder;
  };
  // Full paths are normalised: repeated slashes, "." and ".." that stay inside the mount all
  // resolve. A ".." that climbs out of the mount, a mere prefix match, a relative path and the
  // empty string all give ENOENT. A file followed by "/" or a further name gives ENOTDIR.
  const std::vector<Case> cases = {
      {"/mem/out/", 0, true},
      {"/mem/out", 0, true},
      {"/mem/out/d/f", 0, false},
      {"//mem/./out//d/./f", 0, false},
      {"/mem/out/d/sub/../f", 0, false},
      {"/mem/out/d/sub/", 0, true},
      {"/mem/out/d/f/", ENOTDIR, false},
      {"/mem/out/d/f/x", ENOTDIR, false},
      {"/mem/out/missing", ENOENT, false},
      {"/mem/outer", ENOENT, false},
      {"/mem/", ENOENT, false},
      {"/mem/out/..", ENOENT, false},
      {"mem/out/d/f", ENOENT, false},
      {"", ENOENT, false},
  };
  auto fs = standardTree();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    // Zeroed so a failed stat leaves nothing to misread; the file type is checked only when the
    // case expects success.
    struct stat st {};
    EXPECT_EQ(errorOf(fs->stat(c.path, &st)), c.error);
    if (c.error == 0) {
      EXPECT_EQ(S_ISDIR(st.st_mode), c.folder);
    }
    // open must agree with stat on every path, including the errno, so both lookups share one
    // resolution rule.
    const int fd = fs->open(c.path, O_RDONLY | O_CLOEXEC, 0);
    EXPECT_EQ(errorOf(fd), c.error);
    if (fd >= 0) {
      EXPECT_EQ(fs->close(fd), 0);
    }
  }
  // Every successful open above was closed, so a count of 0 also proves that the failing opens
  // left no descriptor behind.
  EXPECT_EQ(fs->openDescriptors(), 0u);
}

// Descriptors a call of the error table may use.
struct Fds {
  int root;
  int readOnly;   // d/f
  int writeOnly;  // d/f
};

struct ErrorCase {
  const char* label;
  // Returns long long so that int, ssize_t and off_t answers all fit one table and all pass
  // through errorOf.
  std::function<long long(MemoryStoreFs&, const Fds&)> call;
  int error;
};

TEST(MemoryStoreFs, FailingCallsAnswerAsPosixAndChangeNothing) {
  using F = MemoryStoreFs;
  // Unlike the full paths of open, a name given to openAt may not contain "..", which gives
  // EINVAL. A relative name through AT_FDCWD gives ENOENT because the working folder lies outside
  // the mount. O_SYNC is a flag the model rejects with EINVAL rather than ignores.
  const std::vector<ErrorCase> cases = {
      {"open a missing file",
       [](F& fs, const Fds& d) { return fs.openAt(d.root, "d/x", O_RDONLY, 0); }, ENOENT},
      {"O_EXCL on a file",
       [](F& fs, const Fds& d) { return fs.openAt(d.root, "d/f", kCreate | O_EXCL, 0); }, EEXIST},
      {"O_EXCL on a folder",
       [](F& fs, const Fds& d) { return fs.openAt(d.root, "e", O_RDONLY | O_CREAT | O_EXCL, 0); },
       EEXIST},
      {"O_DIRECTORY on a file",
       [](F& fs, const Fds& d) { return fs.openAt(d.root, "d/f", kReadFolder, 0); }, ENOTDIR},
      {"a file on the way",
       [](F& fs, const Fds& d) { return fs.openAt(d.root, "d/f/x", O_RDONLY, 0); }, ENOTDIR},
      {"a file named with '/'",
       [](F& fs, const Fds& d) { return fs.openAt(d.root, "d/f/", O_RDONLY, 0); }, ENOTDIR},
      {"create in a missing folder",
       [](F& fs, const Fds& d) { return fs.openAt(d.root, "x/y", kCreate, 0); }, ENOENT},
      {"create a name ending in '/'",
       [](F& fs, const Fds& d) { return fs.openAt(d.root, "d/new/", kCreate, 0); }, EISDIR},
      {"a folder for writing",
       [](F& fs, const Fds& d) { return fs.openAt(d.root, "d", O_WRONLY, 0); }, EISDIR},
      {"a folder with O_TRUNC",
       [](F& fs, const Fds& d) { return fs.openAt(d.root, "e", O_RDONLY | O_TRUNC, 0); }, EISDIR},
      {"a folder with O_CREAT",
       [](F& fs, const Fds& d) { return fs.openAt(d.root, "e", O_RDONLY | O_CREAT, 0); }, EISDIR},
      {"O_CREAT with O_DIRECTORY",
       [](F& fs, const Fds& d) {
         return fs.openAt(d.root, "x", O_RDONLY | O_CREAT | O_DIRECTORY, 0);
       },
       EINVAL},
      {"a flag the model does not know",
       [](F& fs, const Fds& d) { return fs.openAt(d.root, "d/f", O_WRONLY | O_SYNC, 0); }, EINVAL},
      {"no access mode", [](F& fs, const Fds& d) { return fs.openAt(d.root, "d/f", O_ACCMODE, 0); },
       EINVAL},
      {"'..' in a name",
       [](F& fs, const Fds& d) { return fs.openAt(d.root, "d/../d/f", O_RDONLY, 0); }, EINVAL},
      {"empty name", [](F& fs, const Fds& d) { return fs.openAt(d.root, "", O_RDONLY, 0); },
       ENOENT},
      {"unknown folder descriptor",
       [](F& fs, const Fds&) { return fs.openAt(99, "d", O_RDONLY, 0); }, EBADF},
      {"a file as the folder",
       [](F& fs, const Fds& d) { return fs.openAt(d.readOnly, "x", O_RDONLY, 0); }, ENOTDIR},
      {"the working folder is outside",
       [](F& fs, const Fds&) { return fs.openAt(AT_FDCWD, "d", O_RDONLY, 0); }, ENOENT},
      {"mkdir of a folder", [](F& fs, const Fds& d) { return fs.mkdirAt(d.root, "d", 0700); },
       EEXIST},
      {"mkdir of a file", [](F& fs, const Fds& d) { return fs.mkdirAt(d.root, "d/f", 0700); },
       EEXIST},
      {"mkdir of '.'", [](F& fs, const Fds& d) { return fs.mkdirAt(d.root, ".", 0700); }, EEXIST},
      {"mkdir in a missing folder",
       [](F& fs, const Fds& d) { return fs.mkdirAt(d.root, "x/y", 0700); }, ENOENT},
      {"unlink a folder", [](F& fs, const Fds& d) { return fs.unlinkAt(d.root, "e", 0); }, EISDIR},
      {"rmdir a file", [](F& fs, const Fds& d) { return fs.unlinkAt(d.root, "d/f", AT_REMOVEDIR); },
       ENOTDIR},
      {"rmdir a folder with entries",
       [](F& fs, const Fds& d) { return fs.unlinkAt(d.root, "d", AT_REMOVEDIR); }, ENOTEMPTY},
      {"rmdir '.'", [](F& fs, const Fds& d) { return fs.unlinkAt(d.root, ".", AT_REMOVEDIR); },
       EINVAL},
      {"unlink a missing name", [](F& fs, const Fds& d) { return fs.unlinkAt(d.root, "x", 0); },
       ENOENT},
      {"unlink a file named with '/'",
       [](F& fs, const Fds& d) { return fs.unlinkAt(d.root, "d/f/", 0); }, ENOTDIR},
      {"unlink with unknown flags",
       [](F& fs, const Fds& d) { return fs.unlinkAt(d.root, "d/f", 1); }, EINVAL},
      {"rename a missing name",
       [](F& fs, const Fds& d) { return fs.renameAt(d.root, "x", d.root, "y"); }, ENOENT},
      {"rename a file onto a folder",
       [](F& fs, const Fds& d) { return fs.renameAt(d.root, "d/f", d.root, "e"); }, EISDIR},
      {"rename a folder onto a file",
       [](F& fs, const Fds& d) { return fs.renameAt(d.root, "e", d.root, "d/f"); }, ENOTDIR},
      {"rename a folder onto one with entries",
       [](F& fs, const Fds& d) { return fs.renameAt(d.root, "e", d.root, "d"); }, ENOTEMPTY},
      {"rename a folder below itself",
       [](F& fs, const Fds& d) { return fs.renameAt(d.root, "d", d.root, "d/sub/d"); }, EINVAL},
      {"rename into a missing folder",
       [](F& fs, const Fds& d) { return fs.renameAt(d.root, "d/f", d.root, "x/f"); }, ENOENT},
      {"pread a write-only descriptor",
       [](F& fs, const Fds& d) {
         char c;
         return fs.pread(d.writeOnly, &c, 1, 0);
       },
       EBADF},
      {"pread a folder",
       [](F& fs, const Fds& d) {
         char c;
         return fs.pread(d.root, &c, 1, 0);
       },
       EISDIR},
      {"pread at a negative offset",
       [](F& fs, const Fds& d) {
         char c;
         return fs.pread(d.readOnly, &c, 1, -1);
       },
       EINVAL},
      {"write a read-only descriptor",
       [](F& fs, const Fds& d) { return writeText(fs, d.readOnly, "x"); }, EBADF},
      {"write an unknown descriptor", [](F& fs, const Fds&) { return writeText(fs, 99, "x"); },
       EBADF},
      {"truncate a read-only descriptor",
       [](F& fs, const Fds& d) { return fs.truncate(d.readOnly, 0); }, EINVAL},
      {"truncate to a negative length",
       [](F& fs, const Fds& d) { return fs.truncate(d.writeOnly, -1); }, EINVAL},
      {"truncate beyond the largest file",
       [](F& fs, const Fds& d) {
         // One byte beyond the model's size cap must give EFBIG.
         return fs.truncate(d.writeOnly, MemoryStoreFs::kMaxFileBytes + 1);
       },
       EFBIG},
      {"seek before the start",
       [](F& fs, const Fds& d) { return fs.seek(d.readOnly, -1, SEEK_SET); }, EINVAL},
      {"seek from an unknown origin", [](F& fs, const Fds& d) { return fs.seek(d.readOnly, 0, 7); },
       EINVAL},
      {"close an unknown descriptor", [](F& fs, const Fds&) { return fs.close(99); }, EBADF},
      {"fstat an unknown descriptor",
       [](F& fs, const Fds&) {
         struct stat st {};
         return fs.fstat(99, &st);
       },
       EBADF},
      {"fstatAt a missing name",
       [](F& fs, const Fds& d) {
         struct stat st {};
         return fs.fstatAt(d.root, "d/x", &st);
       },
       ENOENT},
      {"fsync an unknown descriptor", [](F& fs, const Fds&) { return fs.fsync(99); }, EBADF},
      {"syncAll of an unknown descriptor", [](F& fs, const Fds&) { return fs.syncAll(99); }, EBADF},
      {"writeback of a negative range",
       [](F& fs, const Fds& d) { return fs.startWriteback(d.writeOnly, 0, -1); }, EINVAL},
      {"lock an unknown descriptor", [](F& fs, const Fds&) { return fs.lock(99); }, EBADF},
  };
  // Each case gets a fresh tree and fresh descriptors, so a call that wrongly changed something
  // cannot spill into the next case.
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.label);
    auto fs = standardTree();
    Fds fds{};
    fds.root = fs->open(kMount, kReadFolder, 0);
    fds.readOnly = fs->openAt(fds.root, "d/f", O_RDONLY, 0);
    fds.writeOnly = fs->openAt(fds.root, "d/f", O_WRONLY, 0);
    // Descriptors are numbered lowest-free from 3, so these are 3, 4 and 5. If the last open
    // succeeded, the tree was set up as the table expects.
    ASSERT_GE(fds.writeOnly, 0);
    EXPECT_EQ(errorOf(c.call(*fs, fds)), c.error);
    EXPECT_EQ(fs->files(), kStandardFiles);
    EXPECT_EQ(fs->folders(), kStandardFolders);
    // Exactly the three set-up descriptors may remain; a failing call that opened or closed one
    // changes this count.
    EXPECT_EQ(fs->openDescriptors(), 3u);
    // A failing call must not have made anything durable or undone anything durable either, so the
    // disk's image must equal the live tree.
    fs->powerCut();
    EXPECT_EQ(fs->files(), kStandardFiles);
    EXPECT_EQ(fs->folders(), kStandardFolders);
  }
}

TEST(MemoryStoreFs, FilesAreReadWrittenAndCutAsPosixSays) {
  MemoryStoreFs fs(kMount);
  const int root = fs.open(kMount, kReadFolder, 0);
  // Numbering starts at 3, as if 0 to 2 were taken by the standard streams.
  EXPECT_EQ(root, 3);  // the lowest free number from 3 up
  const int fd = fs.openAt(root, "a", O_RDWR | O_CREAT, 0666);
  EXPECT_EQ(fd, 4);
  struct stat st {};
  ASSERT_EQ(fs.fstat(fd, &st), 0);
  // Asked for 0666, the file gets 0644; nlink 1 and the model's fixed device id come with it.
  EXPECT_EQ(st.st_mode, static_cast<mode_t>(S_IFREG | 0644));
  EXPECT_EQ(st.st_nlink, 1u);
  EXPECT_EQ(st.st_dev, MemoryStoreFs::kDevice);
  const struct stat made = st;

  EXPECT_EQ(writeText(fs, fd, "hello"), 5);
  EXPECT_EQ(fs.seek(fd, 0, SEEK_CUR), 5);
  EXPECT_EQ(fs.seek(fd, 7, SEEK_SET), 7);
  // Seeking to 7 in a 5-byte file and writing there fills bytes 5 and 6 with zeros, which makes
  // the file 8 bytes.
  EXPECT_EQ(writeText(fs, fd, "!"), 1);  // past the end: the gap reads zeros
  EXPECT_EQ(readAll(fs, fd), std::string("hello\0\0!", 8));
  // SEEK_END counts from the size: 8 - 3 = 5, so "XY" overwrites the two zero bytes.
  EXPECT_EQ(fs.seek(fd, -3, SEEK_END), 5);
  EXPECT_EQ(writeText(fs, fd, "XY"), 2);
  EXPECT_EQ(readAll(fs, fd), "helloXY!");
  char c = 0;
  // Reading at or past the end answers 0 bytes, not an error.
  EXPECT_EQ(fs.pread(fd, &c, 1, 8), 0);  // at the end
  EXPECT_EQ(fs.pread(fd, &c, 1, 100), 0);

  // The time moves with every change and only then.
  ASSERT_EQ(fs.fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, 8);
  EXPECT_EQ(st.st_ino, made.st_ino);
  const struct stat written = st;
  // The comparisons are on whole seconds, so the model's clock must move by at least a second per
  // change. The fstatAt that follows sees the same second, so a stat does not move it.
  EXPECT_GT(written.st_mtim.tv_sec, made.st_mtim.tv_sec);
  ASSERT_EQ(fs.fstatAt(root, "a", &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, written.st_mtim.tv_sec);
  // A truncate to the current length still counts as a change and moves the time.
  EXPECT_EQ(fs.truncate(fd, 8), 0);  // same length, still a change
  ASSERT_EQ(fs.fstat(fd, &st), 0);
  EXPECT_GT(st.st_mtim.tv_sec, written.st_mtim.tv_sec);

  // Cutting to 2 drops "lloXY!"; growing back to 4 adds zeros, not the old bytes.
  EXPECT_EQ(fs.truncate(fd, 2), 0);
  EXPECT_EQ(fs.truncate(fd, 4), 0);
  EXPECT_EQ(readAll(fs, fd), std::string("he\0\0", 4));

  // 3 and 4 are still open, so the new descriptor gets 5.
  const int append = fs.openAt(root, "a", O_WRONLY | O_APPEND, 0);
  EXPECT_EQ(append, 5);
  // Under O_APPEND the seek to 0 is accepted, yet the write still goes to the end: "he\0\0"
  // becomes "he\0\0++".
  EXPECT_EQ(fs.seek(append, 0, SEEK_SET), 0);
  EXPECT_EQ(writeText(fs, append, "++"), 2);  // at the end all the same
  EXPECT_EQ(fs.readFile("a"), std::string("he\0\0++", 6));
  EXPECT_EQ(fs.close(append), 0);

  // Descriptor 5 was closed just above, so its number is handed out again. O_TRUNC empties the
  // existing file on open.
  const int emptied = fs.openAt(root, "a", O_WRONLY | O_CREAT | O_TRUNC, 0666);
  EXPECT_EQ(emptied, 5);
  EXPECT_EQ(fs.readFile("a"), "");
  EXPECT_EQ(fs.close(emptied), 0);
  EXPECT_EQ(fs.close(fd), 0);
  EXPECT_EQ(fs.close(root), 0);
  EXPECT_EQ(fs.openDescriptors(), 0u);
}

TEST(MemoryStoreFs, NamesAreMadeMovedAndRemovedAsPosixSays) {
  auto fs = standardTree();
  const int root = fs->open(kMount, kReadFolder, 0);
  struct stat st {};

  // "." and an absolute name.
  const int self = fs->openAt(root, ".", kReadFolder, 0);
  struct stat rootSt {};
  ASSERT_EQ(fs->fstat(root, &rootSt), 0);
  ASSERT_EQ(fs->fstat(self, &st), 0);
  EXPECT_EQ(st.st_ino, rootSt.st_ino);
  EXPECT_EQ(rootSt.st_mode, static_cast<mode_t>(S_IFDIR | 0755));
  // Counted as for POSIX folders: "." and the parent's entry, plus one ".." for each child folder
  // (d and e).
  EXPECT_EQ(rootSt.st_nlink, 4u);  // 2 + the folders d and e
  // An absolute name ignores the folder descriptor, as openat does.
  ASSERT_EQ(fs->fstatAt(self, "/mem/out/d/f", &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));

  // A file replaced by a rename across folders stays readable through its descriptor.
  const int old = fs->openAt(root, "d/sub/g", O_RDWR, 0);
  // The rename replaces d/sub/g. The old inode loses its last name (nlink 0) but stays readable
  // and writable through old.
  EXPECT_EQ(fs->renameAt(root, "d/f", self, "d/sub/g"), 0);
  EXPECT_EQ(fs->files(), (Files{{"d/sub/g", "abc"}}));
  EXPECT_EQ(readAll(*fs, old), "g");
  EXPECT_EQ(writeText(*fs, old, "G"), 1);
  ASSERT_EQ(fs->fstat(old, &st), 0);
  EXPECT_EQ(st.st_nlink, 0u);

  // And a removed one.
  const int moved = fs->openAt(root, "d/sub/g", O_RDWR, 0);
  EXPECT_EQ(fs->unlinkAt(root, "d/sub/g", 0), 0);
  EXPECT_TRUE(fs->files().empty());
  EXPECT_EQ(writeText(*fs, moved, "+"), 1);
  EXPECT_EQ(readAll(*fs, moved), "+bc");

  // Folders: onto an empty one, removed while open (nothing can be made in it).
  EXPECT_EQ(fs->mkdirAt(root, "d/sub/x", 0700), 0);
  // Renaming a folder onto an empty folder replaces it; d/sub's child x moves along and becomes
  // e/x.
  EXPECT_EQ(fs->renameAt(root, "d/sub", root, "e"), 0);
  EXPECT_EQ(fs->folders(), (Folders{"d", "e", "e/x"}));
  const int x = fs->openAt(root, "e/x", kReadFolder, 0);
  // The folder is removed while x is open. Making a file or a folder through x then gives ENOENT,
  // though fstat still answers with nlink 0.
  EXPECT_EQ(fs->unlinkAt(root, "e/x", AT_REMOVEDIR), 0);
  EXPECT_EQ(errorOf(fs->openAt(x, "f", kCreate, 0)), ENOENT);
  EXPECT_EQ(errorOf(fs->mkdirAt(x, "f", 0700)), ENOENT);
  ASSERT_EQ(fs->fstat(x, &st), 0);
  EXPECT_EQ(st.st_nlink, 0u);

  // A rename onto another name of the same file does nothing.
  ASSERT_TRUE(fs->writeFile("e/h", "h"));
  // linkFile gives the same inode a second name, so nlink is 2.
  ASSERT_TRUE(fs->linkFile("e/h", "d/h"));
  ASSERT_EQ(fs->fstatAt(root, "d/h", &st), 0);
  EXPECT_EQ(st.st_nlink, 2u);
  // When both names refer to one inode, rename succeeds and leaves both names in place, as POSIX
  // requires.
  EXPECT_EQ(fs->renameAt(root, "e/h", root, "d/h"), 0);
  EXPECT_EQ(fs->files(), (Files{{"d/h", "h"}, {"e/h", "h"}}));

  // All five descriptors are closed, so a leak in any of the paths above would show as a non-zero
  // count.
  for (const int fd : {root, self, old, moved, x}) EXPECT_EQ(fs->close(fd), 0);
  EXPECT_EQ(fs->openDescriptors(), 0u);
}

TEST(MemoryStoreFs, LockIsHeldByOneDescriptorOfAnInode) {
  auto fs = standardTree();
  const int root = fs->open(kMount, kReadFolder, 0);
  const int first = fs->openAt(root, "d", kReadFolder, 0);
  const int second = fs->openAt(root, "d", kReadFolder, 0);
  // The lock belongs to one descriptor of an inode. Locking again through the same descriptor
  // succeeds, another descriptor of d gets EWOULDBLOCK, and closing the holder releases it.
  EXPECT_EQ(fs->lock(first), 0);
  EXPECT_EQ(fs->lock(first), 0);
  EXPECT_EQ(errorOf(fs->lock(second)), EWOULDBLOCK);
  EXPECT_EQ(fs->lock(root), 0);  // another folder
  EXPECT_EQ(fs->close(first), 0);
  EXPECT_EQ(fs->lock(second), 0);
  // kill drops every descriptor and so every lock; a new descriptor of d can take the lock right
  // away.
  fs->kill();
  const int again = fs->open("/mem/out/d", kReadFolder, 0);
  EXPECT_EQ(fs->lock(again), 0);
}

// One step of a durability case: calls on a tree of keep "k" and dir/kept "v1" (both on the
// disk) through the root's descriptor.
struct DurabilityCase {
  const char* label;
  std::function<void(MemoryStoreFs&, int root)> steps;
  // Expected tree after a power cut; after a kill the live tree is expected instead.
  Files afterPowerCut;
  Folders foldersAfterPowerCut;
};

// Leaves the descriptor open for the caller: some cases fsync it, others let kill or powerCut drop
// it.
int created(MemoryStoreFs& fs, int folder, const char* name, const std::string& text) {
  const int fd = fs.openAt(folder, name, kCreate, 0666);
  EXPECT_EQ(writeText(fs, fd, text), static_cast<ssize_t>(text.size()));
  return fd;
}

TEST(MemoryStoreFs, PowerCutKeepsWhatWasSyncedOnly) {
  using F = MemoryStoreFs;
  const Files base = {{"keep", "k"}, {"dir/kept", "v1"}};
  const Folders dir = {"dir"};
  // Renames and unlinks become durable only once their folder is synced. A file's bytes become
  // durable only once the file is synced. A name that is durable without its bytes comes back
  // empty ("new" ""). A cross-folder rename with only one side synced leaves the file under both
  // names, or under neither.
  const std::vector<DurabilityCase> cases = {
      {"new file synced, its folder not",
       [](F& fs, int root) { EXPECT_EQ(fs.fsync(created(fs, root, "new", "n")), 0); }, base, dir},
      {"folder synced, the new file not",
       [](F& fs, int root) {
         created(fs, root, "new", "n");
         EXPECT_EQ(fs.fsync(root), 0);
       },
       {{"keep", "k"}, {"dir/kept", "v1"}, {"new", ""}},
       dir},
      {"new file and its folder synced",
       [](F& fs, int root) {
         EXPECT_EQ(fs.fsync(created(fs, root, "new", "n")), 0);
         EXPECT_EQ(fs.fsync(root), 0);
       },
       {{"keep", "k"}, {"dir/kept", "v1"}, {"new", "n"}},
       dir},
      {"bytes after the last sync",
       [](F& fs, int root) {
         const int fd = fs.openAt(root, "keep", O_WRONLY | O_APPEND, 0);
         writeText(fs, fd, "2");
         EXPECT_EQ(fs.fsync(fd), 0);
         writeText(fs, fd, "3");
       },
       {{"keep", "k2"}, {"dir/kept", "v1"}},
       dir},
      {"cut and emptied, not synced",
       [](F& fs, int root) {
         EXPECT_EQ(fs.truncate(fs.openAt(root, "keep", O_WRONLY, 0), 0), 0);
         fs.openAt(root, "dir/kept", O_WRONLY | O_TRUNC, 0);
       },
       base, dir},
      {"rename, folder not synced",
       [](F& fs, int root) { EXPECT_EQ(fs.renameAt(root, "keep", root, "moved"), 0); }, base, dir},
      {"rename, folder synced",
       [](F& fs, int root) {
         EXPECT_EQ(fs.renameAt(root, "keep", root, "moved"), 0);
         EXPECT_EQ(fs.fsync(root), 0);
       },
       {{"moved", "k"}, {"dir/kept", "v1"}},
       dir},
      {"a synced copy renamed over a file, folder not synced",
       [](F& fs, int root) {
         EXPECT_EQ(fs.fsync(created(fs, root, "keep.new", "K")), 0);
         EXPECT_EQ(fs.renameAt(root, "keep.new", root, "keep"), 0);
       },
       base, dir},
      {"a synced copy renamed over a file, folder synced",
       [](F& fs, int root) {
         EXPECT_EQ(fs.fsync(created(fs, root, "keep.new", "K")), 0);
         EXPECT_EQ(fs.renameAt(root, "keep.new", root, "keep"), 0);
         EXPECT_EQ(fs.fsync(root), 0);
       },
       {{"keep", "K"}, {"dir/kept", "v1"}},
       dir},
      {"rename across folders, both synced",
       [](F& fs, int root) {
         EXPECT_EQ(fs.renameAt(root, "keep", root, "dir/keep"), 0);
         EXPECT_EQ(fs.fsync(root), 0);
         EXPECT_EQ(fs.fsync(fs.openAt(root, "dir", kReadFolder, 0)), 0);
       },
       {{"dir/keep", "k"}, {"dir/kept", "v1"}},
       dir},
      {"rename across folders, only the target synced",
       [](F& fs, int root) {
         EXPECT_EQ(fs.renameAt(root, "keep", root, "dir/keep"), 0);
         EXPECT_EQ(fs.fsync(fs.openAt(root, "dir", kReadFolder, 0)), 0);
       },
       {{"keep", "k"}, {"dir/keep", "k"}, {"dir/kept", "v1"}},
       dir},
      {"rename across folders, only the source synced",
       [](F& fs, int root) {
         EXPECT_EQ(fs.renameAt(root, "keep", root, "dir/keep"), 0);
         EXPECT_EQ(fs.fsync(root), 0);
       },
       {{"dir/kept", "v1"}},
       dir},
      {"unlink, folder not synced: back with its synced bytes",
       [](F& fs, int root) {
         writeText(fs, fs.openAt(root, "keep", O_WRONLY | O_APPEND, 0), "x");
         EXPECT_EQ(fs.unlinkAt(root, "keep", 0), 0);
       },
       base, dir},
      {"unlink, folder synced",
       [](F& fs, int root) {
         EXPECT_EQ(fs.unlinkAt(root, "keep", 0), 0);
         EXPECT_EQ(fs.fsync(root), 0);
       },
       {{"dir/kept", "v1"}},
       dir},
      {"rmdir of a synced empty folder, its parent not synced",
       [](F& fs, int root) {
         EXPECT_EQ(fs.unlinkAt(root, "dir/kept", 0), 0);
         EXPECT_EQ(fs.fsync(fs.openAt(root, "dir", kReadFolder, 0)), 0);
         EXPECT_EQ(fs.unlinkAt(root, "dir", AT_REMOVEDIR), 0);
       },
       {{"keep", "k"}},
       dir},
      {"rmdir, its parent synced",
       [](F& fs, int root) {
         EXPECT_EQ(fs.unlinkAt(root, "dir/kept", 0), 0);
         EXPECT_EQ(fs.unlinkAt(root, "dir", AT_REMOVEDIR), 0);
         EXPECT_EQ(fs.fsync(root), 0);
       },
       {{"keep", "k"}},
       {}},
      {"new folders, only the root synced",
       [](F& fs, int root) {
         EXPECT_EQ(fs.mkdirAt(root, "a", 0700), 0);
         EXPECT_EQ(fs.mkdirAt(root, "a/b", 0700), 0);
         created(fs, root, "a/b/f", "f");
         EXPECT_EQ(fs.fsync(root), 0);
       },
       base,
       {"a", "dir"}},
      {"syncAll",
       [](F& fs, int root) {
         EXPECT_EQ(fs.mkdirAt(root, "a", 0700), 0);
         EXPECT_EQ(fs.mkdirAt(root, "a/b", 0700), 0);
         created(fs, root, "a/b/f", "f");
         EXPECT_EQ(fs.renameAt(root, "keep", root, "a/keep"), 0);
         EXPECT_EQ(fs.unlinkAt(root, "dir/kept", 0), 0);
         EXPECT_EQ(fs.syncAll(root), 0);
       },
       {{"a/b/f", "f"}, {"a/keep", "k"}},
       {"a", "a/b", "dir"}},
  };
  for (const DurabilityCase& c : cases) {
    SCOPED_TRACE(c.label);
    // Every case runs twice: a power cut keeps the disk's image only, and a kill keeps the live
    // tree.
    for (const bool power : {true, false}) {
      MemoryStoreFs fs(kMount);
      fs.writeFile("keep", "k");
      fs.writeFile("dir/kept", "v1");
      const int root = fs.open(kMount, kReadFolder, 0);
      c.steps(fs, root);
      const Files live = fs.files();
      const Folders liveFolders = fs.folders();
      if (power) {
        fs.powerCut();
        EXPECT_EQ(fs.files(), c.afterPowerCut);
        EXPECT_EQ(fs.folders(), c.foldersAfterPowerCut);
      } else {
        fs.kill();  // the page cache survives
        EXPECT_EQ(fs.files(), live);
        EXPECT_EQ(fs.folders(), liveFolders);
      }
      // Both a power cut and a kill end all descriptors.
      EXPECT_EQ(fs.openDescriptors(), 0u);
      // Each file counts the names it has now.
      std::map<ino_t, nlink_t> names;
      std::map<std::string, struct stat> stats;
      const int again = fs.open(kMount, kReadFolder, 0);
      for (const auto& [path, bytes] : fs.files()) {
        ASSERT_EQ(fs.fstatAt(again, path.c_str(), &stats[path]), 0);
        // The size stat reports must match the bytes files() shows for the same name.
        EXPECT_EQ(stats[path].st_size, static_cast<off_t>(bytes.size()));
        names[stats[path].st_ino]++;
      }
      for (const auto& [path, st] : stats) EXPECT_EQ(st.st_nlink, names[st.st_ino]) << path;
    }
  }
}

// An inode lives while a descriptor or an entry of the disk's image refers to it, however many
// inodes come and go.
TEST(MemoryStoreFs, InodesLiveWhileReferenced) {
  MemoryStoreFs fs(kMount);
  fs.writeFile("durable", "d");
  const int root = fs.open(kMount, kReadFolder, 0);
  // Never synced in the root, this file exists only through its descriptor once unlinked.
  const int open = fs.openAt(root, "open", O_RDWR | O_CREAT, 0666);
  EXPECT_EQ(writeText(fs, open, "o"), 1);
  EXPECT_EQ(fs.unlinkAt(root, "open", 0), 0);
  EXPECT_EQ(fs.unlinkAt(root, "durable", 0), 0);
  // Many inodes are made and freed while the two unlinked ones are still referenced, so neither
  // may be reclaimed or reused.
  for (int i = 0; i < 2000; ++i) {
    const std::string name = "t" + std::to_string(i);
    EXPECT_EQ(fs.close(created(fs, root, name.c_str(), "t")), 0);
    EXPECT_EQ(fs.unlinkAt(root, name.c_str(), 0), 0);
  }
  EXPECT_EQ(readAll(fs, open), "o");
  // durable's unlink was never synced, so its disk entry comes back, with its data still
  // reachable.
  fs.powerCut();
  EXPECT_EQ(fs.files(), (Files{{"durable", "d"}}));
}

// A fixed sequence as the store makes it: folders made on the way, a file written, synced and
// renamed, the folder synced.
void storeSequence(MemoryStoreFs& fs) {
  // Answers are ignored because under a fault any call may fail. The later steps then run on -1
  // descriptors, and those calls are counted and traced too.
  const int root = fs.open(kMount, kReadFolder, 0);
  const int folder = fs.openFolder(root, "a/b", true, nullptr);
  const int fd = fs.openFileForWriting(folder, "x.csv", true);
  (void)fs.writeAll(fd, "rows\n", 5);
  (void)fs.syncDescriptor(fd);
  (void)fs.renameAt(folder, "x.csv", folder, "y.csv");
  (void)fs.syncDescriptor(folder);
  (void)fs.syncAll(root);
  // Closing a descriptor that failed to open answers EBADF, so each run still ends with nothing
  // open.
  for (const int d : {fd, folder, root}) (void)fs.close(d);
}

TEST(MemoryStoreFs, FailAtFailsTheNthCallAndNoOther) {
  MemoryStoreFs clean(kMount);
  clean.setTrace(true);
  storeSequence(clean);
  const std::vector<std::string> cleanTrace = clean.trace();
  const std::uint64_t calls = clean.opCount();
  ASSERT_EQ(cleanTrace.size(), calls);
  // The clean run makes 19 counted calls, one trace line each; the fault loop relies on that
  // number.
  ASSERT_EQ(calls, 19u);
  for (const int error : {EIO, ENOSPC}) {
    // n runs one past the end, so the last run sets a fault that never fires and must match the
    // clean run.
    for (std::uint64_t n = 1; n <= calls + 1; ++n) {
      SCOPED_TRACE(n);
      MemoryStoreFs fs(kMount);
      fs.setTrace(true);
      fs.failAt(n, error);
      storeSequence(fs);
      const std::vector<std::string>& trace = fs.trace();
      EXPECT_EQ(fs.faultFired(), n <= calls);
      std::size_t failed = 0;
      // Exactly one traced call may carry "(fault)", and it is the n-th (trace index n - 1) with
      // the chosen errno.
      for (std::size_t i = 0; i < trace.size(); ++i) {
        if (trace[i].find("(fault)") == std::string::npos) continue;
        ++failed;
        EXPECT_EQ(i + 1, n) << trace[i];
        EXPECT_NE(trace[i].find(error == EIO ? "= -1 EIO (fault)" : "= -1 ENOSPC (fault)"),
                  std::string::npos)
            << trace[i];
      }
      EXPECT_EQ(failed, n <= calls ? 1u : 0u) << fs.traceText();
      // Calls before the fault must match the clean run line for line; later ones may differ,
      // since the helpers react to the failure.
      for (std::size_t i = 0; i + 1 < n && i < trace.size(); ++i) {
        EXPECT_EQ(trace[i], cleanTrace[i]);
      }
      EXPECT_EQ(fs.openDescriptors(), 0u) << fs.traceText();
    }
  }
}

// The state a call may change, seen through its effects: the tree, the descriptors, the offset
// of rw (a write after the call), the lock of e, and what a power cut leaves.
struct Effects {
  Files files;
  Folders folders;
  std::size_t descriptors;
  // errno from locking e through a fresh descriptor; EWOULDBLOCK shows that the call under test
  // left e locked.
  int lockError;
  Files afterPowerCut;
  Folders foldersAfterPowerCut;
  bool operator==(const Effects& o) const {
    return files == o.files && folders == o.folders && descriptors == o.descriptors &&
           lockError == o.lockError && afterPowerCut == o.afterPowerCut &&
           foldersAfterPowerCut == o.foldersAfterPowerCut;
  }
};

// The tree of standardTree, d/f opened O_RDWR with "++" written at its offset 1 (not synced), a
// new file "fresh" not synced, and descriptors of the root and of e.
struct Prepared {
  // The members are initialised in declaration order and each uses the ones before it, so fs,
  // root, rw and e must stay in this order (descriptors 3, 4 and 5).
  std::unique_ptr<MemoryStoreFs> fs = standardTree();
  int root = fs->open(kMount, kReadFolder, 0);
  int rw = fs->openAt(root, "d/f", O_RDWR, 0);
  int e = fs->openAt(root, "e", kReadFolder, 0);
  // d/f reads "a++" live while the disk still holds "abc". "fresh" briefly takes descriptor 6 and
  // is closed.
  Prepared() {
    EXPECT_EQ(fs->seek(rw, 1, SEEK_SET), 1);
    EXPECT_EQ(writeText(*fs, rw, "++"), 2);
    EXPECT_EQ(fs->close(created(*fs, root, "fresh", "f")), 0);
  }
  Effects effects() {
    Effects out;
    // Writing "P" at rw's offset exposes any offset a call moved, or a descriptor it closed.
    // effects() also opens a descriptor and cuts power, so each Prepared can be measured once
    // only.
    EXPECT_EQ(writeText(*fs, rw, "P"), 1);
    out.files = fs->files();
    out.folders = fs->folders();
    // Counted before the extra descriptor on e is opened below.
    out.descriptors = fs->openDescriptors();
    const int other = fs->openAt(root, "e", kReadFolder, 0);
    out.lockError = errorOf(fs->lock(other));
    fs->powerCut();
    out.afterPowerCut = fs->files();
    out.foldersAfterPowerCut = fs->folders();
    return out;
  }
};

struct CallCase {
  const char* label;
  std::function<long long(Prepared&)> call;
};

// Every kind of call, each of which changes something when it succeeds (or reads).
std::vector<CallCase> everyCall() {
  using P = Prepared;
  return {
      {"open", [](P& p) { return p.fs->open("/mem/out/d/f", O_RDONLY, 0); }},
      {"openAt making a file", [](P& p) { return p.fs->openAt(p.root, "d/new", kCreate, 0666); }},
      {"openAt with O_TRUNC",
       [](P& p) { return p.fs->openAt(p.root, "d/f", O_WRONLY | O_TRUNC, 0); }},
      {"mkdirAt", [](P& p) { return p.fs->mkdirAt(p.root, "d/m", 0700); }},
      {"pread",
       [](P& p) {
         char c;
         return p.fs->pread(p.rw, &c, 1, 0);
       }},
      {"write", [](P& p) { return writeText(*p.fs, p.rw, "W"); }},
      {"seek", [](P& p) { return p.fs->seek(p.rw, 0, SEEK_SET); }},
      {"truncate", [](P& p) { return p.fs->truncate(p.rw, 1); }},
      {"fsync of a file", [](P& p) { return p.fs->fsync(p.rw); }},
      {"fsync of a folder", [](P& p) { return p.fs->fsync(p.root); }},
      {"syncAll", [](P& p) { return p.fs->syncAll(p.root); }},
      {"startWriteback", [](P& p) { return p.fs->startWriteback(p.rw, 0, 0); }},
      {"fstat",
       [](P& p) {
         struct stat st {};
         return p.fs->fstat(p.rw, &st);
       }},
      {"fstatAt",
       [](P& p) {
         struct stat st {};
         return p.fs->fstatAt(p.root, "d/f", &st);
       }},
      {"stat",
       [](P& p) {
         struct stat st {};
         return p.fs->stat("/mem/out/d/f", &st);
       }},
      {"renameAt", [](P& p) { return p.fs->renameAt(p.root, "d/f", p.root, "d/sub/g"); }},
      {"unlinkAt", [](P& p) { return p.fs->unlinkAt(p.root, "d/f", 0); }},
      {"unlinkAt of a folder", [](P& p) { return p.fs->unlinkAt(p.root, "e", AT_REMOVEDIR); }},
      {"lock", [](P& p) { return p.fs->lock(p.e); }},
  };
}

TEST(MemoryStoreFs, CallFailedByAFaultHasNoEffect) {
  for (const CallCase& c : everyCall()) {
    for (const int error : {EIO, ENOSPC}) {
      SCOPED_TRACE(std::string(c.label) + (error == EIO ? " EIO" : " ENOSPC"));
      Prepared untouched;
      Prepared failed;
      const std::uint64_t before = failed.fs->opCount();
      // The very next counted call fails. Both copies were built identically, so any difference in
      // effects must come from the failed call.
      failed.fs->failAt(before + 1, error);
      EXPECT_EQ(c.call(failed), -1);
      EXPECT_EQ(errno, error);
      EXPECT_TRUE(failed.fs->faultFired());
      // The failed call still counts once, which keeps the numbering of later calls the same as in
      // a clean run.
      EXPECT_EQ(failed.fs->opCount(), before + 1);
      EXPECT_TRUE(failed.effects() == untouched.effects());
    }
  }
  // A close fails and releases the descriptor all the same.
  Prepared p;
  p.fs->failAt(p.fs->opCount() + 1, EIO);
  EXPECT_EQ(errorOf(p.fs->close(p.rw)), EIO);
  EXPECT_EQ(p.fs->openDescriptors(), 2u);
  EXPECT_EQ(errorOf(writeText(*p.fs, p.rw, "x")), EBADF);
}

// A full disk that stays full fails only the calls that need room; any other sticky fault fails
// every call. Each row: a call and its answer on a full disk (after the tree was prepared).
TEST(MemoryStoreFs, StickyFullDiskFailsOnlyCallsThatNeedRoom) {
  using P = Prepared;
  struct Row {
    const char* label;
    std::function<long long(Prepared&)> call;
    int full;
  };
  const std::vector<Row> rows = {
      {"write", [](P& p) { return writeText(*p.fs, p.rw, "W"); }, ENOSPC},
      {"write of nothing", [](P& p) { return p.fs->write(p.rw, "", 0); }, 0},
      {"making a file", [](P& p) { return p.fs->openAt(p.root, "d/new", kCreate, 0); }, ENOSPC},
      {"O_CREAT of a file that exists",
       [](P& p) { return p.fs->openAt(p.root, "d/f", kCreate | O_TRUNC, 0); }, 0},
      {"O_CREAT|O_EXCL of a file that exists",
       [](P& p) { return p.fs->openAt(p.root, "d/f", kCreate | O_EXCL, 0); }, EEXIST},
      {"open of a missing file", [](P& p) { return p.fs->openAt(p.root, "d/new", O_RDONLY, 0); },
       ENOENT},
      {"mkdirAt", [](P& p) { return p.fs->mkdirAt(p.root, "m", 0700); }, ENOSPC},
      {"mkdirAt of a folder that exists", [](P& p) { return p.fs->mkdirAt(p.root, "d", 0700); },
       EEXIST},
      {"fsync of unsynced bytes", [](P& p) { return p.fs->fsync(p.rw); }, ENOSPC},
      {"fsync of unsynced entries", [](P& p) { return p.fs->fsync(p.root); }, ENOSPC},
      {"fsync of a synced folder", [](P& p) { return p.fs->fsync(p.e); }, 0},
      {"syncAll with unsynced changes", [](P& p) { return p.fs->syncAll(p.e); }, ENOSPC},
      {"startWriteback of unsynced bytes", [](P& p) { return p.fs->startWriteback(p.rw, 0, 0); },
       ENOSPC},
      {"pread",
       [](P& p) {
         char c;
         return p.fs->pread(p.rw, &c, 1, 0);
       },
       0},
      {"seek", [](P& p) { return p.fs->seek(p.rw, 0, SEEK_SET); }, 0},
      {"truncate", [](P& p) { return p.fs->truncate(p.rw, 0); }, 0},
      {"fstatAt",
       [](P& p) {
         struct stat st {};
         return p.fs->fstatAt(p.root, "d/f", &st);
       },
       0},
      {"stat",
       [](P& p) {
         struct stat st {};
         return p.fs->stat("/mem/out/d", &st);
       },
       0},
      {"renameAt", [](P& p) { return p.fs->renameAt(p.root, "d/f", p.root, "d/g"); }, 0},
      {"unlinkAt", [](P& p) { return p.fs->unlinkAt(p.root, "d/f", 0); }, 0},
      {"lock", [](P& p) { return p.fs->lock(p.e); }, 0},
      {"close", [](P& p) { return p.fs->close(p.rw); }, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.label);
    Prepared full;
    // The third argument keeps the fault on for every later call. faultFired becomes true only
    // when a call actually fails with it, so calls that need no room leave it false.
    full.fs->failAt(full.fs->opCount() + 1, ENOSPC, true);
    EXPECT_EQ(errorOf(row.call(full)), row.full);
    EXPECT_EQ(full.fs->faultFired(), row.full == ENOSPC);
    Prepared broken;
    // A sticky EIO fails every call in the table, even one that would need no room.
    broken.fs->failAt(broken.fs->opCount() + 1, EIO, true);
    EXPECT_EQ(errorOf(row.call(broken)), EIO);
  }
  // The disk stays full until the fault is cleared; the syncs that failed made nothing durable,
  // a sync after the room came back takes it all.
  for (const bool cleared : {false, true}) {
    SCOPED_TRACE(cleared ? "cleared" : "still full");
    Prepared p;
    // The fault starts at the second call from now, so the write of "1" succeeds and the later
    // writes and syncs fail.
    p.fs->failAt(p.fs->opCount() + 2, ENOSPC, true);
    EXPECT_EQ(writeText(*p.fs, p.rw, "1"), 1);
    EXPECT_EQ(errorOf(writeText(*p.fs, p.rw, "2")), ENOSPC);
    EXPECT_EQ(errorOf(writeText(*p.fs, p.rw, "3")), ENOSPC);
    EXPECT_EQ(errorOf(p.fs->fsync(p.rw)), ENOSPC);
    EXPECT_EQ(errorOf(p.fs->syncAll(p.root)), ENOSPC);
    if (cleared) {
      p.fs->clearFaults();
      EXPECT_EQ(writeText(*p.fs, p.rw, "4"), 1);
      EXPECT_EQ(p.fs->syncAll(p.root), 0);
    }
    p.fs->powerCut();
    // Cleared: "1" and "4" land at offsets 3 and 4 of "a++", which gives "a++14". The failed "2"
    // and "3" left nothing, and syncAll also made "fresh" durable. Still full: nothing new is
    // durable, so the standard tree comes back.
    EXPECT_EQ(p.fs->files(), cleared ? Files({{"d/f", "a++14"}, {"d/sub/g", "g"}, {"fresh", "f"}})
                                     : kStandardFiles);
  }
}

TEST(MemoryStoreFs, StopRefusesEveryLaterCallUntilKillOrPowerCut) {
  for (const bool power : {false, true}) {
    SCOPED_TRACE(power ? "power cut" : "kill");
    MemoryStoreFs fs(kMount);
    fs.setTrace(true);
    // From call 4 on, every call fails with EIO marked "(stop)". A stop is not a fault, so
    // faultFired stays false.
    fs.stopAt(4);
    const int root = fs.open(kMount, kReadFolder, 0);      // 1
    const int fd = fs.openAt(root, "a", kCreate, 0666);    // 2
    EXPECT_EQ(writeText(fs, fd, "1"), 1);                  // 3
    EXPECT_EQ(errorOf(writeText(fs, fd, "2")), EIO);       // 4: the stop
    EXPECT_EQ(errorOf(fs.fsync(fd)), EIO);                 // 5
    EXPECT_EQ(errorOf(fs.mkdirAt(root, "m", 0700)), EIO);  // 6
    // The failing close still frees fd, so only root remains (count 1).
    EXPECT_EQ(errorOf(fs.close(fd)), EIO);                 // 7, released
    EXPECT_TRUE(fs.stopped());
    EXPECT_FALSE(fs.faultFired());
    // A trace line gives the call number, the call, its descriptor, its byte count and its answer.
    EXPECT_EQ(fs.trace().at(3), "4 write 4 1 = -1 EIO (stop)");
    EXPECT_EQ(fs.files(), (Files{{"a", "1"}}));
    EXPECT_EQ(fs.openDescriptors(), 1u);
    if (power) {
      fs.powerCut();
    } else {
      fs.kill();
    }
    EXPECT_EQ(fs.openDescriptors(), 0u);
    // The stopped run's "a" was never synced, so only a kill keeps it.
    EXPECT_EQ(fs.files(), power ? Files() : Files({{"a", "1"}}));
    // The next run goes on.
    const int again = fs.open(kMount, kReadFolder, 0);
    EXPECT_EQ(fs.mkdirAt(again, "m", 0700), 0);
    EXPECT_EQ(fs.close(again), 0);
  }
}

TEST(MemoryStoreFs, HelpersCountAsTheCallsTheyMake) {
  MemoryStoreFs fs(kMount);
  const int root = fs.open(kMount, kReadFolder, 0);
  // Counts restart here, so the numbers below cover only the helpers.
  fs.resetCount();
  std::vector<std::string> made;
  const int folder = fs.openFolder(root, "a/b/c", true, &made);
  ASSERT_GE(folder, 0);
  // "" stands for the root folder. The three listed folders each gained an entry; "c" itself did
  // not.
  EXPECT_EQ(made, (std::vector<std::string>{"", "a", "a/b"}));  // the folders that got one
  // 1 + 3 × 3 = 10: openAt "." once, then mkdirAt, openAt and close for each of a, b and c.
  EXPECT_EQ(fs.opCount(), 10u);  // openAt ".", then mkdirAt, openAt and close for each folder
  fs.resetCount();
  const int fd = fs.openFileForWriting(folder, "f.csv", true);
  EXPECT_EQ(fs.opCount(), 3u);  // openAt, fstat, truncate
  fs.resetCount();
  // Each write takes at most 4 bytes, so writeAll loops until all 10 are out.
  fs.setWriteLimit(4);
  EXPECT_TRUE(fs.writeAll(fd, "0123456789", 10));
  EXPECT_EQ(fs.opCount(), 3u);  // short writes: 4 + 4 + 2
  EXPECT_EQ(fs.readFile("a/b/c/f.csv"), "0123456789");
  // An interrupted sync or write is made again.
  fs.failAt(fs.opCount() + 1, EINTR);
  EXPECT_TRUE(fs.syncDescriptor(fd));
  EXPECT_EQ(fs.opCount(), 5u);
  // Likewise the interrupted write is made again: 5 + 2 = 7.
  fs.failAt(fs.opCount() + 1, EINTR);
  EXPECT_TRUE(fs.writeAll(fd, "ab", 2));
  EXPECT_EQ(fs.opCount(), 7u);
  EXPECT_EQ(fs.readFile("a/b/c/f.csv"), "0123456789ab");
}

TEST(MemoryStoreFs, TraceNamesEachCallItsArgumentsAndItsAnswer) {
  MemoryStoreFs fs(kMount);
  const int root = fs.open(kMount, kReadFolder, 0);  // before the trace: not listed
  fs.setTrace(true);
  fs.resetCount();
  // Counted from the reset, so the 6th call (the fsync) fails and all the others succeed.
  fs.failAt(6, ENOSPC);
  EXPECT_EQ(fs.mkdirAt(root, "a", 0700), 0);
  const int fd = fs.openAt(root, "a/x.csv", kCreate, 0666);
  EXPECT_EQ(writeText(fs, fd, "abc"), 3);
  EXPECT_EQ(fs.renameAt(root, "a/x.csv", root, "a/y.csv"), 0);
  EXPECT_EQ(fs.seek(fd, 0, SEEK_END), 3);
  EXPECT_EQ(fs.fsync(fd), -1);
  EXPECT_EQ(fs.unlinkAt(root, "a/y.csv", 0), 0);
  EXPECT_EQ(fs.close(fd), 0);
  const int folder = fs.openAt(root, "a", kReadFolder, 0);
  // Folder-relative names appear as "descriptor:name". openAt also lists its flags and the path
  // its descriptor got. Descriptor 4, freed by the close, is handed out again for the folder.
  EXPECT_EQ(fs.trace(), (std::vector<std::string>{
                            "1 mkdirAt 3:a = 0",
                            "2 openAt 3:a/x.csv O_WRONLY|O_CREAT|O_CLOEXEC = 4 a/x.csv",
                            "3 write 4 3 = 3",
                            "4 renameAt 3:a/x.csv -> 3:a/y.csv = 0",
                            "5 seek 4 0 SEEK_END = 3",
                            "6 fsync 4 = -1 ENOSPC (fault)",
                            "7 unlinkAt 3:a/y.csv = 0",
                            "8 close 4 = 0",
                            "9 openAt 3:a O_RDONLY|O_DIRECTORY|O_CLOEXEC = 4 a",
                        }));
  fs.setTrace(false);
  fs.close(folder);
  // Calls made with tracing off are neither listed nor numbered in the trace.
  EXPECT_EQ(fs.trace().size(), 9u);
}

// The set-up helpers put a tree on the disk.
TEST(MemoryStoreFs, SetUpHelpersWriteADurableTree) {
  MemoryStoreFs fs(kMount);
  EXPECT_TRUE(fs.writeFile("a/b/f", "1"));
  // writeFile replaces an existing file's bytes.
  EXPECT_TRUE(fs.writeFile("a/b/f", "2"));
  EXPECT_TRUE(fs.makeFolders("a/c/d"));
  EXPECT_TRUE(fs.linkFile("a/b/f", "a/g"));
  // writeFile fails where a folder already holds the name or a file sits on the way; linkFile
  // fails when the source is missing, and removeFile fails on a folder.
  EXPECT_FALSE(fs.writeFile("a/b", "folder in the way"));
  EXPECT_FALSE(fs.writeFile("a/b/f/x", "file in the way"));
  EXPECT_FALSE(fs.linkFile("a/missing", "a/h"));
  EXPECT_FALSE(fs.removeFile("a/c"));
  // The helpers write straight to the disk's image, so a power cut keeps everything they made.
  fs.powerCut();
  EXPECT_EQ(fs.files(), (Files{{"a/b/f", "2"}, {"a/g", "2"}}));
  EXPECT_EQ(fs.folders(), (Folders{"a", "a/b", "a/c", "a/c/d"}));
  EXPECT_EQ(fs.readFile("a/g"), "2");
  // readFile gives no value for a folder, which is not the same as an empty file.
  EXPECT_EQ(fs.readFile("a/b"), std::nullopt);
  EXPECT_TRUE(fs.removeFile("a/g"));
  fs.powerCut();
  EXPECT_EQ(fs.files(), (Files{{"a/b/f", "2"}}));
}

// The writer on the file system in memory: its CSV file and record appear there and no
// descriptor is left open; with syncFiles they survive a power cut after the batch commits.
TEST(MemoryStoreFs, WriterRunsOnIt) {
  for (const bool sync : {false, true}) {
    SCOPED_TRACE(sync);
    MemoryStoreFs memory(kMount);
    // The writer still gets a platform FileSystem for the mount, but setStoreFs below routes its
    // store's file calls to memory.
    FileSystemPtr root(fsCreate(kMount));
    ASSERT_NE(root, nullptr);
    ChannelDbTable can;
    ChannelDbTable lin;
    MessageDb* db = dbCreate(DbBusType::Can);
    can[1].channel = 1;
    // can[1] takes ownership of db, so db is not freed here.
    can[1].databases.emplace_back(db);  // owns it
    DbTpSpec tp;
    // The frames below use the same id as this message's key, so they decode as Engine.
    DbMessage* message = dbAddMessage(db, "Engine", canMessageKey(0x100, false), 8, &tp, 0);
    const SignalDef speed = testsupport::signalDef(0, 8).range(0, 250);
    dbAddSignal(&message->signals, "Speed", &speed, false);
    OutputWriter* writer = writerCreate(root.get(), &can, &lin, false, true, false, true);
    ASSERT_NE(writer, nullptr);
    writer->setStoreFs(&memory);
    writer->setSyncFiles(sync);
    FileInfo info;
    info.serialNumber = "AB-12";
    info.session = 12;
    info.split = 3;
    EXPECT_TRUE(writer->onNewFile(&info, false));
    for (const int value : {100, 101}) {
      BusFrame frame;
      frame.kind = FrameKind::CanDataFrame;
      // The two frames are 0.25 s apart, which matches the two rows' times.
      frame.time = 1710028798.25 + (value - 100) * 0.25;
      frame.busChannel = 1;
      frame.id = 0x100;
      frame.can.dlc = 1;
      frame.data = std::string(1, static_cast<char>(value));
      EXPECT_TRUE(writer->onFrame(&frame));
    }
    EXPECT_TRUE(writer->onEndFile(&info));
    EXPECT_EQ(writer->flushDeletes(), 0);
    // The writer must close every descriptor it opened, at the latest here.
    writerDestroy(writer);
    EXPECT_EQ(memory.openDescriptors(), 0u);
    // The serial "AB-12" appears without its dash, and session 12 and split 3 are zero-padded to 8
    // digits.
    const std::string csv = "AB12_out/CAN1_Engine/2024/03/09/00000012_00000003.csv";
    const std::string rows =
        "t,Speed\n"
        "1710028798.250000,100.000000\n"
        "1710028798.500000,101.000000\n";
    Files files = memory.files();
    EXPECT_EQ(files.count(std::string("AB12_out/") + kOutputIndexName), 1u);
    EXPECT_EQ(files[csv], rows);
    // Only with syncFiles is the file required to survive a power cut; without it, what survives
    // is not checked.
    if (sync) {
      memory.powerCut();
      EXPECT_EQ(memory.readFile(csv), rows);
    }
  }
}

}  // namespace
