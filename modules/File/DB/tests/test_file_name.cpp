/* Disk file names with a given clock: the form of a name, the counter and
 * its wrap, names that do not fit, and exclusive creation that never
 * opens an existing file, also when a restart begins the counter again
 * within the same second. */
#include <gtest/gtest.h>

#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "file_name.h"

namespace {

namespace fs = std::filesystem;

/* 14:07:09 UTC on 5 March 2004. */
const ZQ_Time kStamp = {1078495629, 250000};

class FileName : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("zq_file_name_" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }

    ZQ_File_Namer namer(const std::string &prefix = "M_") const
    {
        ZQ_File_Namer n;
        n.directory = dir.string();
        n.prefix = prefix;
        return n;
    }

    static std::string content(const fs::path &p)
    {
        std::ifstream in(p, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }

    /* Creates a file, writes text into it and closes it; its name. */
    static std::string create(ZQ_File_Namer *n, const char *text, ZQ_RS expect = ZQ_RSNoError)
    {
        char name[kFileNameSize];
        FILE *f = nullptr;
        EXPECT_EQ(ZQ_File_Create(n, &kStamp, name, &f), expect);
        if (f == nullptr)
            return "";
        fputs(text, f);
        EXPECT_EQ(fclose(f), 0);
        return name;
    }

    fs::path dir;
};

TEST_F(FileName, NamesCarryTheUtcSecondAndACounterFromOne)
{
    ZQ_File_Namer n;
    n.directory = "file";
    n.prefix = "M_";
    char name[kFileNameSize];
    const char *expected[] = {"file/M_20040305_140709_0001", "file/M_20040305_140709_0002",
                              "file/M_20040305_140709_0003"};
    for (const char *e : expected) {
        ASSERT_EQ(ZQ_File_Name(&n, &kStamp, name), ZQ_RSNoError);
        EXPECT_STREQ(name, e);
    }
    /* 9999 is followed by 0000, then 0001. */
    n.counter = 9998;
    for (const char *e : {"file/M_20040305_140709_9999", "file/M_20040305_140709_0000", "file/M_20040305_140709_0001"}) {
        ASSERT_EQ(ZQ_File_Name(&n, &kStamp, name), ZQ_RSNoError);
        EXPECT_STREQ(name, e);
    }
}

TEST_F(FileName, NamesThatDoNotFitAreRefused)
{
    /* "file/" + prefix + 16 stamp characters + 4 digits + terminator in
     * 260 bytes. */
    struct Case {
        size_t prefix;
        ZQ_RS result;
        uint32_t counterAfter;
    } cases[] = {
        {260 - 5 - 16 - 4 - 1, ZQ_RSNoError, 1},    // exactly full
        {260 - 5 - 16 - 4, ZQ_RSBufferOverflow, 1}, // the counter does not fit
        {260 - 5 - 16, ZQ_RSBufferOverflow, 0},     // neither does the stamp
        {260 - 5, ZQ_RSBufferOverflow, 0},          // nor the terminator of "file/prefix"
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.prefix);
        ZQ_File_Namer n;
        n.directory = "file";
        n.prefix = std::string(c.prefix, 'p');
        char name[kFileNameSize];
        EXPECT_EQ(ZQ_File_Name(&n, &kStamp, name), c.result);
        EXPECT_EQ(n.counter, c.counterAfter);
        if (c.result == ZQ_RSNoError)
            EXPECT_EQ(strlen(name), kFileNameSize - 1);
        else
            EXPECT_STREQ(name, "");
    }
    /* Creation makes nothing then. */
    ZQ_File_Namer n = namer(std::string(250, 'p'));
    create(&n, "", ZQ_RSBufferOverflow);
    EXPECT_TRUE(fs::is_empty(dir));
}

TEST_F(FileName, TakenNamesAreSkippedNeverOverwritten)
{
    ZQ_File_Namer first = namer();
    const std::string a = create(&first, "first run a");
    const std::string b = create(&first, "first run b");
    EXPECT_EQ(fs::path(a).filename(), "M_20040305_140709_0001");
    EXPECT_EQ(fs::path(b).filename(), "M_20040305_140709_0002");
    /* A restart within the same second begins the counter again: the
     * names of the first run are passed over. */
    ZQ_File_Namer second = namer();
    const std::string c = create(&second, "second run");
    EXPECT_EQ(fs::path(c).filename(), "M_20040305_140709_0003");
    EXPECT_EQ(second.counter, 3u);
    EXPECT_EQ(content(a), "first run a");
    EXPECT_EQ(content(b), "first run b");
    EXPECT_EQ(content(c), "second run");
    /* A gap is used. */
    fs::remove(b);
    ZQ_File_Namer third = namer();
    EXPECT_EQ(fs::path(create(&third, "third run")).filename(), "M_20040305_140709_0002");
    EXPECT_EQ(content(a), "first run a");
}

TEST_F(FileName, ASecondWhoseNamesAreAllTakenIsRefused)
{
    ZQ_File_Namer n = namer();
    for (uint32_t i = 0; i < kFileCounterRange; i++)
        ASSERT_FALSE(create(&n, "").empty()) << i;
    const auto count = std::distance(fs::directory_iterator(dir), fs::directory_iterator());
    EXPECT_EQ(count, static_cast<long>(kFileCounterRange));
    ZQ_File_Namer again = namer();
    create(&again, "", ZQ_RSTooMany);
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator()), count);
}

TEST_F(FileName, AMissingDirectoryIsAnOsFailure)
{
    ZQ_File_Namer n = namer();
    n.directory = (dir / "missing").string();
    create(&n, "", ZQ_RSOSCallFailed);
}

/* Two starts within one second, of one service or of two sharing the
 * folder, each with a token of its own: their names differ from the first
 * one on, and each is one the store knows as made by it, as are the
 * earlier build's names without a token; other names are not. */
TEST_F(FileName, StartsWithTokensOfTheirOwnMakeOtherNames)
{
    ZQ_File_Namer first = namer(), second = namer();
    ASSERT_EQ(ZQ_File_TokenDraw(&first.token), ZQ_RSNoError);
    ASSERT_EQ(ZQ_File_TokenDraw(&second.token), ZQ_RSNoError);
    ASSERT_NE(first.token, second.token);
    std::set<std::string> names;
    for (ZQ_File_Namer *n : {&first, &second, &first, &second})
        names.insert(fs::path(create(n, "content")).filename().string());
    EXPECT_EQ(names.size(), 4u);
    EXPECT_EQ(names.count("M_20040305_140709_0001_" + first.token), 1u);
    EXPECT_EQ(names.count("M_20040305_140709_0001_" + second.token), 1u);
    struct Case {
        const char *name;
        bool made;
        const char *token;
    } cases[] = {
        {"M_20040305_140709_0001", true, ""},
        {"M_20040305_140709_0001_0a1b2c3d", true, "0a1b2c3d"},
        {"M_20040305_140709_0001_0A1B2C3D", false, ""},
        {"M_20040305_140709_0001_0a1b2c3", false, ""},
        {"M_20040305_140709_0001_0a1b2c3d9", false, ""},
        {"M_20040305_140709_0001_", false, ""},
        {"M_20040305_140709_0001.1", false, ""},
        {"X_20040305_140709_0001", false, ""},
        {"leftovers", false, ""},
    };
    for (const Case &c : cases) {
        std::string token = "unset";
        EXPECT_EQ(ZQ_File_NameMade(c.name, "M_", &token), c.made) << c.name;
        if (c.made) {
            EXPECT_EQ(token, c.token) << c.name;
        }
    }
}

}  // namespace
