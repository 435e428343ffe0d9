#include "platform/file_system.h"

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

using platform_test::TempDir;

std::vector<std::string> names(const FsNameSet& set) {
    std::vector<std::string> out;
    for (const FsEntry& e : set) out.push_back(e.name);
    return out;
}

// A file system that records the joined paths its slots receive.
class RecordingFs : public FileSystem {
public:
    bool stat(const char* path, int64_t len, FsStat* out) override {
        seen.emplace_back(path, static_cast<size_t>(len));
        *out = FsStat{kind, 0};
        return statAnswer;
    }
    void list(const char* path, int64_t len, FsNameSet* out) override {
        seen.emplace_back(path, static_cast<size_t>(len));
        for (const std::string& n : listed) out->insert(FsEntry{n, FsStat{FsEntryKind::File, 1}});
    }
    bool makeDir(const char* path, int64_t len) override {
        made.emplace_back(path, static_cast<size_t>(len));
        return true;
    }
    std::vector<std::string> seen, made, listed;
    FsEntryKind kind = FsEntryKind::NotFound;
    bool statAnswer = true;
};

TEST(FileSystem, InitNeedsARootEndingInSlash) {
    FileSystem fs;
    EXPECT_FALSE(fsInit(&fs, "", 0));
    EXPECT_FALSE(fsInit(&fs, "data", 4));
    EXPECT_FALSE(fsInit(nullptr, "/", 1));
    EXPECT_TRUE(fs.root.empty());
    EXPECT_TRUE(fsInit(&fs, "/", 1));
    EXPECT_EQ(fs.root, "/");
    fsCleanup(&fs);
    EXPECT_TRUE(fs.root.empty());
}

TEST(FileSystem, DefaultBehaviourAnswersNegatively) {
    FileSystem* fs = fsCreate("/tmp/", 5);
    ASSERT_NE(fs, nullptr);
    FsStat st{FsEntryKind::File, 7};
    FsNameSet set;
    EXPECT_FALSE(fsStat(fs, "x", 1, &st));
    EXPECT_EQ(st.size, 7u);  // untouched
    fsList(fs, "", 0, &set);
    EXPECT_TRUE(set.empty());
    EXPECT_FALSE(fsMakeDir(fs, "x", 1));
    EXPECT_FALSE(fsRemove(fs, "x", 1));
    EXPECT_EQ(fsOpen(fs, "x", 1, FsOpenFlags::Read), nullptr);
    EXPECT_EQ(fsCreate("tmp", 3), nullptr);
    fsFree(fs);
    fsFree(nullptr);
    EXPECT_FALSE(fsStat(nullptr, "x", 1, &st));
}

TEST(FileSystem, PathsAreJoinedWithoutNormalisation) {
    RecordingFs fs;
    ASSERT_TRUE(fsInit(&fs, "/data/", 6));
    FsStat st;
    const struct {
        const char* path;
        const char* joined;
    } cases[] = {{"x", "/data/x"}, {"/x", "/data//x"}, {"", "/data/"}, {"in/a.mf4", "/data/in/a.mf4"}};
    for (const auto& c : cases) {
        fs.seen.clear();
        EXPECT_TRUE(fsStat(&fs, c.path, static_cast<int64_t>(std::strlen(c.path)), &st));
        EXPECT_EQ(fs.seen.at(0), c.joined);
    }

    std::string full = "<";
    fsFullPath(&fs, "../x", 4, &full);
    fsFullPath(&fs, "..", 2, &full);
    fsFullPath(&fs, "y", 1, &full);
    EXPECT_EQ(full, "</data/../x/data/y");
    fsFullPath(&fs, "y", 1, nullptr);
}

TEST(FileSystem, ListedJoinedNamesBecomeRelative) {
    RecordingFs fs;
    ASSERT_TRUE(fsInit(&fs, "/r/", 3));
    fs.listed = {"/r/b", "/r//a", "plain", "/other"};
    FsNameSet set;
    fsList(&fs, "", 0, &set);
    EXPECT_EQ(names(set), (std::vector<std::string>{"/other", "a", "b", "plain"}));
}

TEST(FileSystem, MakeDirsWalksPrefixesAndStopsAtTheFirstFailure) {
    RecordingFs fs;
    ASSERT_TRUE(fsInit(&fs, "/out/", 5));
    EXPECT_TRUE(fsMakeDirs(&fs, "x//y/", 5));
    EXPECT_EQ(fs.made, (std::vector<std::string>{"/out//x", "/out//x/y"}));

    fs.made.clear();
    fs.seen.clear();
    EXPECT_TRUE(fsMakeDirs(&fs, "///", 3));
    EXPECT_TRUE(fsMakeDirs(&fs, "", 0));
    EXPECT_TRUE(fs.seen.empty());

    fs.kind = FsEntryKind::File;  // a file stands in the way
    EXPECT_FALSE(fsMakeDirs(&fs, "a/b", 3));
    EXPECT_EQ(fs.seen.size(), 1u);
    EXPECT_TRUE(fs.made.empty());

    fs.kind = FsEntryKind::Directory;
    EXPECT_TRUE(fsMakeDir(&fs, "a", 1));
    EXPECT_TRUE(fs.made.empty());
    fs.statAnswer = false;
    EXPECT_FALSE(fsMakeDir(&fs, "a", 1));
}

class LocalFsTest : public ::testing::Test {
protected:
    void SetUp() override {
        root = tmp.path + "/";
        fs = localFsCreate(root.c_str(), static_cast<int64_t>(root.size()));
        ASSERT_NE(fs, nullptr);
    }
    void TearDown() override { fsFree(fs); }
    TempDir tmp;
    std::string root;
    FileSystem* fs = nullptr;
};

TEST_F(LocalFsTest, CreateNeedsAnExistingFolderWithSlash) {
    std::string file = tmp.file("f", "x") + "/";
    EXPECT_EQ(localFsCreate(tmp.path.c_str(), static_cast<int64_t>(tmp.path.size())), nullptr);
    EXPECT_EQ(localFsCreate(file.c_str(), static_cast<int64_t>(file.size())), nullptr);
    std::string missing = tmp.path + "/missing/";
    EXPECT_EQ(localFsCreate(missing.c_str(), static_cast<int64_t>(missing.size())), nullptr);
    FileSystem* rootFs = localFsCreate("/", 1);
    EXPECT_NE(rootFs, nullptr);
    fsFree(rootFs);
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
        FsStat st{FsEntryKind::Other, 99};
        EXPECT_EQ(fsStat(fs, c.path, static_cast<int64_t>(std::strlen(c.path)), &st), c.answer) << c.path;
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
    fsList(fs, "", 0, &set);
    EXPECT_EQ(names(set), (std::vector<std::string>{"C", "a", "b", "d", "linkdir"}));
    EXPECT_EQ(set.find(std::string_view("linkdir"))->stat.kind, FsEntryKind::Directory);
    EXPECT_EQ(set.find(std::string_view("C"))->stat.size, 3u);
    fsList(fs, "", 0, &set);  // no duplicates
    EXPECT_EQ(set.size(), 5u);
    fsList(fs, "missing", 7, &set);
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
    EXPECT_EQ(fsListChecked(fs, "", 0, &set, &failures), 0);
    EXPECT_EQ(names(set), (std::vector<std::string>{"a", "d", "linkdir"}));
    std::vector<std::string> failed;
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
    EXPECT_NE(set.find(std::string_view("a"))->stat.inode, folder.inode);

    // A folder that cannot be read answers the system's reason and adds nothing.
    FsNameSet none;
    EXPECT_EQ(fsListChecked(fs, "missing", 7, &none, &failures), ENOENT);
    EXPECT_EQ(fsListChecked(fs, "a", 1, &none, &failures), ENOTDIR);
    EXPECT_EQ(fsListChecked(fs, "a", 1, nullptr, &failures), EINVAL);
    EXPECT_TRUE(none.empty());
    EXPECT_EQ(failures.size(), 2u);
    // The plain listing still leaves every such entry out without a word.
    FsNameSet plain;
    fsList(fs, "", 0, &plain);
    EXPECT_EQ(names(plain), names(set));
}

TEST(FileSystem, CheckedListingOfAnotherKindFallsBackToItsListSlot) {
    RecordingFs fs;
    ASSERT_TRUE(fsInit(&fs, "/r/", 3));
    fs.listed = {"/r/x", "y"};
    FsNameSet set;
    EXPECT_EQ(fsListChecked(&fs, "in", 2, &set, nullptr), 0);
    EXPECT_EQ(names(set), (std::vector<std::string>{"x", "y"}));  // made relative as by fsList
    EXPECT_EQ(fsListChecked(nullptr, "in", 2, &set, nullptr), EINVAL);
}

TEST_F(LocalFsTest, MakeDirsOnDisk) {
    EXPECT_TRUE(fsMakeDirs(fs, "x//y/", 5));
    FsStat st;
    ASSERT_TRUE(fsStat(fs, "x/y", 3, &st));
    EXPECT_EQ(st.kind, FsEntryKind::Directory);
    struct stat info;
    ASSERT_EQ(::stat((tmp.path + "/x").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0077, 0u);  // made with 0700

    tmp.file("f", "");
    EXPECT_FALSE(fsMakeDirs(fs, "f/g", 3));
    ASSERT_TRUE(fsStat(fs, "f", 1, &st));
    EXPECT_EQ(st.kind, FsEntryKind::File);
}

TEST_F(LocalFsTest, OpenFlagsAndRemove) {
    tmp.file("in.mf4", "abc");
    EXPECT_EQ(fsOpen(fs, "in.mf4", 6, 0), nullptr);
    EXPECT_EQ(fsOpen(fs, "in.mf4", 6, 4), nullptr);
    StreamPtr r(fsOpen(fs, "in.mf4", 6, 5));
    ASSERT_TRUE(r);
    EXPECT_EQ(streamWrite(r.get(), "x", 1), -2);  // read-only
    EXPECT_EQ(streamSize(r.get()), 3);
    StreamPtr rw(fsOpen(fs, "in.mf4", 6, FsOpenFlags::Read | FsOpenFlags::Write));
    ASSERT_TRUE(rw);
    EXPECT_EQ(static_cast<FileStream*>(rw.get())->mode(), static_cast<int>(FileStreamMode::ReadWrite));
    rw.reset();
    StreamPtr w(fsOpen(fs, "new.txt", 7, FsOpenFlags::Write));
    ASSERT_TRUE(w);
    EXPECT_EQ(streamRead(w.get(), nullptr, 0), -2);
    r.reset();
    w.reset();

    EXPECT_TRUE(fsRemove(fs, "in.mf4", 6));
    EXPECT_FALSE(fsRemove(fs, "in.mf4", 6));
    FsStat st;
    ASSERT_TRUE(fsStat(fs, "in.mf4", 6, &st));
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
    fsListRecursive(fs, "", 0, &all);
    EXPECT_EQ(names(all), (std::vector<std::string>{"top", "top/a.txt", "top/sub", "top/sub/deep.mf4",
                                                    "top/sub/loop", "z"}));
    FsNameSet below;
    fsListRecursive(fs, "top", 3, &below);
    EXPECT_EQ(names(below), (std::vector<std::string>{"top/a.txt", "top/sub", "top/sub/deep.mf4", "top/sub/loop"}));
}

}  // namespace
