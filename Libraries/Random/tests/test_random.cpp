/* The generator is replaced by a recording method, so that the tests see
 * every piece of seed material and can make the generator fail. */
#define OPENSSL_SUPPRESS_DEPRECATED
#include "zq_random.h"
#include "zq_status.h"

#include <openssl/rand.h>

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Seed pieces are joined here in order of arrival, so seededWith can also find a text that was
// split over two calls.
std::string g_seeded;
// Size of the biggest single seed call; it shows that long command output is handed over in
// pieces.
size_t g_largestSeed = 0;
// When set, fillBytes reports failure and leaves the buffer alone.
bool g_bytesFail = false;

// Appends by length, not as a C string, so binary seed material with zero bytes is kept whole.
// Returning 1 means success to OpenSSL.
int recordSeed(const void *buf, int num)
{
    g_seeded.append(static_cast<const char *>(buf), static_cast<size_t>(num));
    g_largestSeed = std::max(g_largestSeed, static_cast<size_t>(num));
    return 1;
}

// The fixed pattern 0x5A differs from the 0xEE that tests put in their buffers, so a buffer shows
// whether the generator wrote to it.
int fillBytes(unsigned char *buf, int num)
{
    if (g_bytesFail)
        return 0;
    std::memset(buf, 0x5A, static_cast<size_t>(num));
    return 1;
}

// Material that comes through RAND_add is accepted but not recorded; g_seeded holds what arrives
// through RAND_seed.
int addNothing(const void *, int, double) { return 1; }
int statusOk() { return 1; }

// The slots are seed, bytes, cleanup, add, pseudorand and status, in that order; fillBytes serves
// both kinds of draw.
const RAND_METHOD kRecorder = {recordSeed, fillBytes, nullptr, addNothing, fillBytes, statusOk};

// A file that cannot be opened gives an empty string, which is why runs() is 0 before a script has
// ever run.
std::string readFile(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Counts names other than "." and ".."; a directory that cannot be opened also counts as 0.
size_t entries(const std::string &dir)
{
    size_t n = 0;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return 0;
    while (dirent *e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            n++;
    }
    closedir(d);
    return n;
}

// Gives each test the recording generator, a scratch directory and a TEMP of its own, and puts the
// process-wide state back afterwards. The library keeps its started state between calls, so
// TearDown has to stop it, or the next test's start would return at once without seeding.
class Random : public ::testing::Test {
protected:
    void SetUp() override
    {
        previous_ = RAND_get_rand_method();
        ASSERT_EQ(RAND_set_rand_method(&kRecorder), 1);
        g_seeded.clear();
        g_largestSeed = 0;
        g_bytesFail = false;

        // A writable array, because mkdtemp replaces the X's in place.
        char base[] = "/tmp/zq_random_test.XXXXXX";
        ASSERT_NE(mkdtemp(base), nullptr);
        dir_ = base;
        tempDir_ = dir_ + "/temp";
        ASSERT_EQ(mkdir(tempDir_.c_str(), 0700), 0);
        const char *old = std::getenv("TEMP");
        hadTemp_ = old != nullptr;
        // Copied now, since the setenv below may invalidate the pointer from getenv.
        if (hadTemp_)
            oldTemp_ = old;
        setenv("TEMP", tempDir_.c_str(), 1);
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        oldCwd_ = cwd;
    }

    void TearDown() override
    {
        // The result is ignored: a test may have stopped the library itself or never have started
        // it.
        ZQ_Random_LibStop();
        RAND_set_rand_method(previous_);
        if (hadTemp_)
            setenv("TEMP", oldTemp_.c_str(), 1);
        else
            unsetenv("TEMP");
        // Leaves the scratch directory, which one test makes its working directory, before it is
        // deleted.
        EXPECT_EQ(chdir(oldCwd_.c_str()), 0);
        std::string rm = "rm -rf '" + dir_ + "'";
        EXPECT_EQ(std::system(rm.c_str()), 0);
    }

    /* A script that notes each run in "marker" and prints `output`. */
    std::string writeScript(const std::string &name, const std::string &output, mode_t mode = 0755)
    {
        std::string path = dir_ + "/" + name;
        // The stream is a temporary and closes at the end of the statement, so the script is
        // complete before it is made executable. The output stands in single quotes in the script
        // and must not contain one itself.
        std::ofstream(path) << "#!/bin/sh\necho run >> '" << marker() << "'\nprintf '%s' '" << output << "'\n";
        EXPECT_EQ(chmod(path.c_str(), mode), 0);
        return path;
    }

    std::string marker() const { return dir_ + "/marker"; }
    // Each run appends one line to the marker, so the number of line ends is the number of runs.
    size_t runs() const
    {
        std::string m = readFile(marker());
        return static_cast<size_t>(std::count(m.begin(), m.end(), '\n'));
    }
    bool seededWith(const std::string &text) const { return g_seeded.find(text) != std::string::npos; }

    const RAND_METHOD *previous_ = nullptr;
    std::string dir_, tempDir_, oldTemp_, oldCwd_;
    bool hadTemp_ = false;
};

TEST_F(Random, NotInitializedBeforeStartAndAfterStop)
{
    unsigned char buf[8];
    // The 0xEE filling proves that a refused call leaves the buffer untouched.
    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(ZQ_Random_Bytes(sizeof buf, buf), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Random_LibStop(), ZQ_RSNotInitialized);
    for (unsigned char b : buf)
        EXPECT_EQ(b, 0xEE);

    ASSERT_EQ(ZQ_Random_LibStart(FALSE, nullptr), 0);
    EXPECT_EQ(ZQ_Random_Bytes(sizeof buf, buf), 0);
    EXPECT_EQ(buf[0], 0x5A);
    ASSERT_EQ(ZQ_Random_LibStop(), 0);

    std::memset(buf, 0xEE, sizeof buf);
    EXPECT_EQ(ZQ_Random_Bytes(sizeof buf, buf), ZQ_RSNotInitialized);
    EXPECT_EQ(buf[0], 0xEE);
    EXPECT_EQ(ZQ_Random_LibStop(), ZQ_RSNotInitialized);
}

TEST_F(Random, SeedsMachineStateWithoutCommands)
{
    // The script is valid and could run; only execCmds being FALSE keeps it from running, so
    // runs() must stay 0.
    std::string script = writeScript("extra.sh", "TOKEN-EXTRA");
    ASSERT_EQ(ZQ_Random_LibStart(FALSE, script.c_str()), 0);
    EXPECT_EQ(runs(), 0u);
    EXPECT_FALSE(seededWith("Hello world!"));
    // Zero-filled and one byte longer than the size passed, so the name is terminated even if
    // gethostname cuts it.
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_TRUE(seededWith(host));
    EXPECT_TRUE(seededWith("MemTotal:"));  /* memory figures */
    EXPECT_TRUE(seededWith("cpu "));       /* processor figures */
    EXPECT_TRUE(seededWith("self"));       /* an entry of /proc */
    // Temporary files used while seeding must be gone once the start returns.
    EXPECT_EQ(entries(tempDir_), 0u);
}

TEST_F(Random, SecondStartReturnsAtOnce)
{
    std::string script = writeScript("extra.sh", "x");
    ASSERT_EQ(ZQ_Random_LibStart(TRUE, script.c_str()), 0);
    EXPECT_EQ(runs(), 1u);
    // An unchanged total shows that the second start added no seed material at all, not just that
    // the script was not run again.
    size_t seeded = g_seeded.size();
    EXPECT_EQ(ZQ_Random_LibStart(TRUE, script.c_str()), 0);
    EXPECT_EQ(runs(), 1u);
    EXPECT_EQ(g_seeded.size(), seeded);
}

TEST_F(Random, DefaultCommandsRunAndAreSeeded)
{
    ASSERT_EQ(ZQ_Random_LibStart(TRUE, nullptr), 0);
    EXPECT_TRUE(seededWith("Hello world!"));
    EXPECT_TRUE(seededWith("Iface")); /* the routing table's head line */
    EXPECT_EQ(entries(tempDir_), 0u);
}

TEST_F(Random, ExtraCommandReplacesTheFirst)
{
    // 20000 bytes are more than the 8192 allowed in one seed call, so this output has to arrive in
    // several pieces.
    std::string big(20000, 'q');
    // The apostrophe and blanks in the name check that the path is quoted properly for the shell.
    std::string script = writeScript("it's an extra.sh", "TOKEN-EXTRA" + big);
    ASSERT_EQ(ZQ_Random_LibStart(TRUE, script.c_str()), 0);
    EXPECT_EQ(runs(), 1u);
    EXPECT_TRUE(seededWith("TOKEN-EXTRA"));
    EXPECT_TRUE(seededWith(big.substr(0, 8000)));
    EXPECT_FALSE(seededWith("Hello world!"));
    EXPECT_LE(g_largestSeed, 8192u);
    EXPECT_EQ(entries(tempDir_), 0u);
}

TEST_F(Random, ExtraCommandThatIsNoAbsolutePathIsIgnored)
{
    writeScript("extra.sh", "TOKEN-EXTRA");
    // From here "extra.sh" and "./extra.sh" name a file that exists, so they can be refused only
    // for not being absolute.
    ASSERT_EQ(chdir(dir_.c_str()), 0);
    const std::vector<std::string> ignored = {"extra.sh", "./extra.sh", "/", dir_ + "/missing.sh", ""};
    for (const auto &extra : ignored) {
        SCOPED_TRACE(extra);
        // Cleared in each round, so that "Hello world!" from the round before cannot satisfy the
        // check.
        g_seeded.clear();
        ASSERT_EQ(ZQ_Random_LibStart(TRUE, extra.c_str()), 0);
        EXPECT_TRUE(seededWith("Hello world!"));
        EXPECT_EQ(runs(), 0u);
        // Without this stop the next start would return at once and test nothing.
        ASSERT_EQ(ZQ_Random_LibStop(), 0);
    }
}

TEST_F(Random, CommandThatCannotRunFailsTheStart)
{
    // Mode 0644 lets the file be opened, so it is accepted as the extra command, but /bin/sh
    // cannot execute it.
    std::string script = writeScript("extra.sh", "x", 0644);
    EXPECT_EQ(ZQ_Random_LibStart(TRUE, script.c_str()), ZQ_RSOSCallFailed);
    unsigned char buf[4];
    EXPECT_EQ(ZQ_Random_Bytes(sizeof buf, buf), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Random_LibStop(), ZQ_RSNotInitialized);
    EXPECT_EQ(entries(tempDir_), 0u);

    /* Without commands the same extra command is never run. */
    EXPECT_EQ(ZQ_Random_LibStart(FALSE, script.c_str()), 0);
}

TEST_F(Random, NoTemporaryFileFailsTheStart)
{
    std::string missing = dir_ + "/no/such/dir";
    setenv("TEMP", missing.c_str(), 1);
    // Both values must fail, as the temporary file is needed even without commands. The failed
    // first round leaves the library stopped, so the second is a real attempt.
    for (ZQ_BOOL execCmds : {FALSE, TRUE}) {
        EXPECT_EQ(ZQ_Random_LibStart(execCmds, nullptr), ZQ_RSOSCallFailed);
        unsigned char buf[4];
        EXPECT_EQ(ZQ_Random_Bytes(sizeof buf, buf), ZQ_RSNotInitialized);
    }
}

TEST_F(Random, TemporaryDirectoryFallsBackWithoutTemp)
{
    const char *old = std::getenv("TMPDIR");
    std::string oldTmpdir = old != nullptr ? old : "";
    unsetenv("TEMP");
    setenv("TMPDIR", tempDir_.c_str(), 1);
    // EXPECT and not ASSERT: a failed ASSERT would leave the test before TMPDIR is put back.
    EXPECT_EQ(ZQ_Random_LibStart(TRUE, nullptr), 0);
    if (old != nullptr)
        setenv("TMPDIR", oldTmpdir.c_str(), 1);
    else
        unsetenv("TMPDIR");
    EXPECT_EQ(entries(tempDir_), 0u);
}

TEST_F(Random, BytesArguments)
{
    ASSERT_EQ(ZQ_Random_LibStart(FALSE, nullptr), 0);
    EXPECT_EQ(ZQ_Random_Bytes(0, nullptr), 0);
    EXPECT_EQ(ZQ_Random_Bytes(4, nullptr), ZQ_RSInvalidParameter);
    // Set after the start, so that only the draw fails and not the seeding.
    g_bytesFail = true;
    unsigned char buf[4];
    EXPECT_EQ(ZQ_Random_Bytes(sizeof buf, buf), ZQ_RSOSCallFailed);
}

// Runs without the fixture and so on OpenSSL's own generator. Two equal draws of 32 bytes would
// have a chance of 1 in 2^256. With no TearDown here, the test stops the library itself.
TEST(RandomOpenSSL, DrawsDifferentBytes)
{
    ASSERT_EQ(ZQ_Random_LibStart(TRUE, nullptr), 0);
    unsigned char a[32] = {}, b[32] = {};
    ASSERT_EQ(ZQ_Random_Bytes(sizeof a, a), 0);
    ASSERT_EQ(ZQ_Random_Bytes(sizeof b, b), 0);
    EXPECT_NE(std::memcmp(a, b, sizeof a), 0);
    EXPECT_EQ(ZQ_Random_LibStop(), 0);
}

} // namespace
