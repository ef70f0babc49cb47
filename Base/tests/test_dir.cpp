/*
 * Checks the folder and file calls on real files: making folders, reading size and time, finding
 * files by pattern, and taking away access for group and others. The fixture makes a new temporary
 * folder before a test and removes it with all its contents afterwards, so the tests don't see
 * each other's files. Its helpers write files with a chosen size and time, and run a whole search
 * from first match to destroyed handle. Some tests change the working directory or the umask,
 * which belong to the whole process, and put them back before they check results.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "zq_dir.h"
#include "zq_status.h"

namespace {

// Gives a test its own folder in root; the tests build their absolute paths from it.
class Dir : public testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zq_dir_test_XXXXXX";
        // mkdtemp replaces the X's in place, so the name has to be a writable array and not a
        // pointer to a literal.
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        root = tmpl;
    }
    void TearDown() override {
        // Removes the tree even if a test stopped half-way. The quotes keep the path one word for
        // the shell.
        std::string cmd = "rm -rf '" + root + "'";
        ASSERT_EQ(system(cmd.c_str()), 0);
    }
    // Makes a file of the given size and sets its time, so that tests can compare with fixed
    // values instead of the clock.
    void write(const std::string &path, size_t size, time_t mtime = 1000000000) {
        // The stream is a temporary that closes at the end of this statement; a later write would
        // change the time set below.
        std::ofstream(path, std::ios::binary) << std::string(size, 'x');
        struct timeval tv[2] = {{mtime, 0}, {mtime, 0}};
        ASSERT_EQ(utimes(path.c_str(), tv), 0);
    }
    static bool is_dir(const std::string &path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    }
    // Collects all names for a pattern and checks the rules of the search calls on the way. The
    // status of the first call goes to first, if given, so a caller can tell why the list is
    // empty.
    std::vector<std::string> find_all(const std::string &pattern, ZQ_RS *first = nullptr) {
        std::vector<std::string> names;
        // A pointer that is neither null nor usable, to prove that a failed search sets the handle
        // to null itself.
        ZQ_Dir_Context *h = reinterpret_cast<ZQ_Dir_Context *>(1);
        const char *name = nullptr;
        ZQ_Dir_FileData data;
        ZQ_RS rs = ZQ_Dir_FileNameFindFirst(pattern.c_str(), &h, &name, &data);
        if (first) *first = rs;
        if (rs != ZQ_RSNoError) {
            EXPECT_EQ(h, nullptr);
            return names;
        }
        // The first call already delivers a match, so it is stored before the next one is asked
        // for. The names are copied into strings at once.
        do names.push_back(name);
        while ((rs = ZQ_Dir_FileNameFindNext(h, &name, &data)) == ZQ_RSNoError);
        EXPECT_EQ(rs, ZQ_RSNotFound);
        // Asking again after the end must give the same answer, not start over or fail
        // differently.
        EXPECT_EQ(ZQ_Dir_FileNameFindNext(h, &name, &data), ZQ_RSNotFound);
        EXPECT_EQ(ZQ_Dir_FileNameFindDestroy(h), ZQ_RSNoError);
        return names;
    }
    std::string root;
};

TEST_F(Dir, CreateMakesEveryComponent) {
    EXPECT_EQ(ZQ_Dir_Create((root + "/a/b").c_str()), ZQ_RSNoError);
    EXPECT_TRUE(is_dir(root + "/a"));
    EXPECT_TRUE(is_dir(root + "/a/b"));
    EXPECT_EQ(ZQ_Dir_Create((root + "/a/b").c_str()), ZQ_RSNoError); // already there
    // Backslashes separate folders as slashes do, and one at the end adds no nameless folder.
    EXPECT_EQ(ZQ_Dir_Create((root + "\\c\\d\\").c_str()), ZQ_RSNoError);
    EXPECT_TRUE(is_dir(root + "/c/d"));
    EXPECT_EQ(ZQ_Dir_Create((root + "//e//f").c_str()), ZQ_RSNoError);
    EXPECT_TRUE(is_dir(root + "/e/f"));
}

TEST_F(Dir, CreateRelativePath) {
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(root.c_str()), 0);
    ZQ_RS rs = ZQ_Dir_Create("rel/x");
    // Goes back before the result is checked. If the process stayed in root, the folder would be
    // removed from under it and later relative paths would fail.
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(rs, ZQ_RSNoError);
    EXPECT_TRUE(is_dir(root + "/rel/x"));
}

TEST_F(Dir, CreateThroughAFileFails) {
    write(root + "/file", 3);
    // A plain file stands where a folder is needed, so nothing can be made below it.
    EXPECT_EQ(ZQ_Dir_Create((root + "/file/sub").c_str()), ZQ_RSOSCallFailed);
    // An existing path counts as success just when it is a folder.
    EXPECT_EQ(ZQ_Dir_Create((root + "/file").c_str()), ZQ_RSOSCallFailed);
    EXPECT_FALSE(is_dir(root + "/file/sub"));
}

TEST_F(Dir, CreateLengthAndArguments) {
    std::string path = root + "/";
    // Fills the last name until the path has 259 characters, the longest one accepted. One more,
    // 260, is refused as an overflow.
    path += std::string(259 - path.size(), 'p');
    ASSERT_EQ(path.size(), 259u);
    EXPECT_EQ(ZQ_Dir_Create(path.c_str()), ZQ_RSNoError);
    EXPECT_TRUE(is_dir(path));
    EXPECT_EQ(ZQ_Dir_Create((path + "p").c_str()), ZQ_RSBufferOverflow);
    EXPECT_EQ(ZQ_Dir_Create(""), ZQ_RSInvalidParameter);
    EXPECT_EQ(ZQ_Dir_Create(nullptr), ZQ_RSInvalidParameter);
}

TEST_F(Dir, FileInfo) {
    write(root + "/data.bin", 1234, 1100000000);
    ZQ_Dir_FileData data;
    ASSERT_EQ(ZQ_Dir_FileInfo((root + "/data.bin").c_str(), &data), ZQ_RSNoError);
    EXPECT_EQ(data.fileSizeBytes, 1234u);
    EXPECT_EQ(data.lastModified, 1100000000);
    EXPECT_EQ(ZQ_Dir_FileInfo((root + "/missing").c_str(), &data), ZQ_RSNotFound);
    EXPECT_EQ(ZQ_Dir_FileInfo((root + "/nodir/missing").c_str(), &data), ZQ_RSNotFound);
    // Going on through a plain file counts as not found, the same as a missing folder.
    EXPECT_EQ(ZQ_Dir_FileInfo((root + "/data.bin/x").c_str(), &data), ZQ_RSNotFound);

    // A time that does not fit 32-bit seconds is refused.
    write(root + "/future.bin", 1, (time_t)INT32_MAX + 100);
    // The helper got INT32_MAX + 100, cast to time_t before the addition so that the sum does not
    // overflow an int.
    EXPECT_EQ(ZQ_Dir_FileInfo((root + "/future.bin").c_str(), &data), ZQ_RSBadTimestamp);
}

// The files are made with b before a, so the order of the results shows sorting and not the order
// of creation.
TEST_F(Dir, FindListsMatchesSortedByName) {
    write(root + "/b_mod.so", 20, 1000000002);
    write(root + "/a_mod.so", 10, 1000000001);
    write(root + "/c.txt", 5);
    write(root + "/.hidden.so", 1);
    // A folder that fits the pattern is listed like a file, as d_mod.so shows below.
    ASSERT_EQ(mkdir((root + "/d_mod.so").c_str(), 0755), 0);

    ZQ_Dir_Context *h = nullptr;
    const char *name = nullptr;
    ZQ_Dir_FileData data;
    ASSERT_EQ(ZQ_Dir_FileNameFindFirst((root + "/*_mod.so").c_str(), &h, &name, &data),
              ZQ_RSNoError);
    ASSERT_NE(h, nullptr);
    // The name comes with the folder part of the pattern in front, ready to be opened.
    EXPECT_EQ(std::string(name), root + "/a_mod.so");
    EXPECT_EQ(data.fileSizeBytes, 10u);
    EXPECT_EQ(data.lastModified, 1000000001);
    ASSERT_EQ(ZQ_Dir_FileNameFindNext(h, &name, &data), ZQ_RSNoError);
    EXPECT_EQ(std::string(name), root + "/b_mod.so");
    EXPECT_EQ(data.fileSizeBytes, 20u);
    EXPECT_EQ(data.lastModified, 1000000002);
    ASSERT_EQ(ZQ_Dir_FileNameFindNext(h, &name, &data), ZQ_RSNoError);
    EXPECT_EQ(std::string(name), root + "/d_mod.so");
    EXPECT_EQ(ZQ_Dir_FileNameFindNext(h, &name, &data), ZQ_RSNotFound);
    EXPECT_EQ(ZQ_Dir_FileNameFindDestroy(h), ZQ_RSNoError);

    // "." and ".." never come back; other dot names do.
    EXPECT_EQ(find_all(root + "/.*"), std::vector<std::string>{root + "/.hidden.so"});
    // The five are the two modules, the text file, the folder and .hidden.so: here "*" matches a
    // leading dot too, unlike in a shell.
    EXPECT_EQ(find_all(root + "/*").size(), 5u);
    // '\' is a separator.
    EXPECT_EQ(find_all(root + "\\c.*"), std::vector<std::string>{root + "/c.txt"});
}

TEST_F(Dir, FindInTheCurrentDirectory) {
    write(root + "/one.cfg", 1);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(chdir(root.c_str()), 0);
    // Without a folder in the pattern the names come back bare, so "one.cfg" and not "./one.cfg".
    std::vector<std::string> names = find_all("*.cfg");
    ASSERT_EQ(chdir(cwd), 0);
    EXPECT_EQ(names, std::vector<std::string>{"one.cfg"});
}

TEST_F(Dir, FindFailures) {
    write(root + "/file", 1);
    ZQ_RS rs;
    EXPECT_TRUE(find_all(root + "/*.none", &rs).empty());
    EXPECT_EQ(rs, ZQ_RSNotFound);
    EXPECT_TRUE(find_all(root + "/missing/*", &rs).empty());
    EXPECT_EQ(rs, ZQ_RSNotFound);
    // The folder part names a plain file, which gives not found like a missing folder.
    EXPECT_TRUE(find_all(root + "/file/*", &rs).empty());
    EXPECT_EQ(rs, ZQ_RSNotFound);
    // The length of the pattern is checked too, and reported apart from a search without matches.
    EXPECT_TRUE(find_all(std::string(300, 'x'), &rs).empty());
    EXPECT_EQ(rs, ZQ_RSBufferOverflow);

    // Files whose time does not fit are passed over.
    write(root + "/late.so", 1, (time_t)INT32_MAX + 100);
    write(root + "/early.so", 1);
    EXPECT_EQ(find_all(root + "/*.so"), std::vector<std::string>{root + "/early.so"});
}

TEST_F(Dir, FullNamesLongerThanThePatternLimit) {
    std::string dir = root + "/" + std::string(240 - root.size(), 'd');
    ASSERT_EQ(ZQ_Dir_Create(dir.c_str()), ZQ_RSNoError);
    std::string file = dir + "/" + std::string(40, 'f') + ".so";
    write(file, 1);
    std::vector<std::string> names = find_all(dir + "/*.so");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0], file); // delivered whole; the caller decides about the length
}

TEST_F(Dir, HandleChecks) {
    const char *name;
    ZQ_Dir_FileData data;
    // Destroying null is fine, so clean-up code needs no check, but searching on with null is an
    // error.
    EXPECT_EQ(ZQ_Dir_FileNameFindDestroy(nullptr), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Dir_FileNameFindNext(nullptr, &name, &data), ZQ_RSInvalidHandle);
    // A zeroed context that no search has made; both calls must notice this and refuse it.
    ZQ_Dir_Context foreign = {};
    EXPECT_EQ(ZQ_Dir_FileNameFindNext(&foreign, &name, &data), ZQ_RSInvalidHandle);
    EXPECT_EQ(ZQ_Dir_FileNameFindDestroy(&foreign), ZQ_RSInvalidHandle);
    // Without a place for the handle the search could not be continued or destroyed, so it is
    // refused at the start.
    EXPECT_EQ(ZQ_Dir_FileNameFindFirst("x*", nullptr, &name, &data), ZQ_RSInvalidParameter);
}

} // namespace

namespace {

// Gives the permission bits with the setuid, setgid and sticky bits, or -1 if the path can't be
// read. It uses lstat, so for a link it looks at the link itself.
int mode_of(const std::string &path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
}

// A folder loses the group's and others' bits, and so does everything in
// it; the data stays, links are neither followed nor changed.
TEST_F(Dir, OwnerOnly) {
    const std::string tree = root + "/tree", outside = root + "/outside.txt";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    ASSERT_EQ(mkdir((tree + "/sub").c_str(), 0775), 0);
    write(tree + "/a.db", 3);
    write(tree + "/sub/b.eml", 4);
    write(outside, 5);
    // A link inside the tree to a file outside; the outside file's mode must stay 0644, which
    // shows that the walk does not go through links.
    ASSERT_EQ(symlink(outside.c_str(), (tree + "/link").c_str()), 0);
    // The modes expected after the call keep the owner's bits and lose the rest: 0775 becomes
    // 0700, and 0666 becomes 0600.
    struct Case {
        std::string path;
        int before, after;
    } cases[] = {
        {tree, 0755, 0700},           {tree + "/sub", 0775, 0700}, {tree + "/a.db", 0644, 0600},
        {tree + "/sub/b.eml", 0666, 0600}, {outside, 0644, 0644},
    };
    // Sets the modes outright, because those given to mkdir or a new file are cut down by the
    // umask of whoever runs the test.
    for (const Case &c : cases) ASSERT_EQ(chmod(c.path.c_str(), c.before), 0);
    EXPECT_EQ(ZQ_Dir_OwnerOnly(tree.c_str()), ZQ_RSNoError);
    for (const Case &c : cases) EXPECT_EQ(mode_of(c.path), c.after) << c.path;
    struct stat st;
    ASSERT_EQ(stat((tree + "/sub/b.eml").c_str(), &st), 0);
    EXPECT_EQ(st.st_size, 4);

    // A single file; a missing path is nothing to do.
    EXPECT_EQ(ZQ_Dir_OwnerOnly(outside.c_str()), ZQ_RSNoError);
    // Named directly, the same file that was spared behind the link is now restricted.
    EXPECT_EQ(mode_of(outside), 0600);
    EXPECT_EQ(ZQ_Dir_OwnerOnly((root + "/missing").c_str()), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Dir_OwnerOnly(nullptr), ZQ_RSInvalidParameter);
}

// A file a setting names loses the group's and others' bits; a folder (or
// a link) named as a file is left alone, and so is everything in it.
TEST_F(Dir, FileOwnerOnlyNeverWalksAFolder) {
    const std::string tree = root + "/tree", file = root + "/qvl.db", link = root + "/link";
    ASSERT_EQ(mkdir(tree.c_str(), 0755), 0);
    write(tree + "/inside.txt", 3);
    write(file, 4);
    ASSERT_EQ(symlink(file.c_str(), link.c_str()), 0);
    ASSERT_EQ(chmod((tree + "/inside.txt").c_str(), 0644), 0);
    ASSERT_EQ(chmod(file.c_str(), 0664), 0);
    // Leaving a folder alone counts as success, so a caller can't tell from the status that
    // nothing was changed.
    EXPECT_EQ(ZQ_Dir_FileOwnerOnly(tree.c_str()), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Dir_FileOwnerOnly(link.c_str()), ZQ_RSNoError);
    EXPECT_EQ(mode_of(tree), 0755);
    EXPECT_EQ(mode_of(tree + "/inside.txt"), 0644);
    EXPECT_EQ(mode_of(file), 0664) << "not through a link";
    // The same file by its own name is changed, so it was the link that held the call back before.
    EXPECT_EQ(ZQ_Dir_FileOwnerOnly(file.c_str()), ZQ_RSNoError);
    EXPECT_EQ(mode_of(file), 0600);
    EXPECT_EQ(ZQ_Dir_FileOwnerOnly((root + "/missing").c_str()), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Dir_FileOwnerOnly(nullptr), ZQ_RSInvalidParameter);
}

// Folders are made for their owner only, whatever the process's umask.
TEST_F(Dir, CreateMakesFoldersForTheOwnerOnly) {
    // With a umask of 0 the system takes no bits away, so a mode of 0700 must come from the call
    // itself.
    const mode_t saved = umask(0);
    EXPECT_EQ(ZQ_Dir_Create((root + "/x/y").c_str()), ZQ_RSNoError);
    // Put back at once, as the umask holds for the whole process and would affect files made by
    // later tests.
    umask(saved);
    EXPECT_EQ(mode_of(root + "/x"), 0700);
    EXPECT_EQ(mode_of(root + "/x/y"), 0700);
}

}  // namespace
