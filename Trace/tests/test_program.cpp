/*
 * Checks the program-information functions against what the system itself reports. The error,
 * abort and exit functions end the process, so they run as death tests in a child, where output
 * and exit status are examined. Path, process id and host name are compared with /proc/self/exe,
 * getpid and gethostname, and the cached texts must read the same after they were freed.
 */
#include <gtest/gtest.h>

#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "zq_program.h"

namespace {

class Program : public ::testing::Test {
protected:
    // The threadsafe style runs the binary afresh for each death test instead of continuing from a
    // bare fork.
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(Program, ErrorWritesTheLineAndAborts)
{
    EXPECT_DEATH(ZQ_Program_Error("zq_file", 17, "!x", "ASSERTION FAILED"), "^zq_file\\(17\\): !x -> ASSERTION FAILED\n");
    int x = 0;
    EXPECT_DEATH(ZQ_ASSERT(x == 1), "test_program\\.cpp\\([0-9]+\\): x == 1 -> ASSERTION FAILED");
}

TEST_F(Program, EPrintfWritesOnlyTheText)
{
    EXPECT_DEATH(ZQ_Program_EPrintf("somefile", 3, "bad %s %d", "value", 42), "^bad value 42\n$");
}

TEST_F(Program, AbortAndExit)
{
    EXPECT_EXIT(ZQ_Program_Abort(), ::testing::KilledBySignal(SIGABRT), "");
    EXPECT_EXIT(ZQ_Program_Exit(3), ::testing::ExitedWithCode(3), "");
}

TEST_F(Program, FileDirAndName)
{
    char real[PATH_MAX];
    ASSERT_NE(realpath("/proc/self/exe", real), nullptr);
    ASSERT_NE(ZQ_Program_File(), nullptr);
    EXPECT_STREQ(ZQ_Program_File(), real);
    std::string path = real;
    EXPECT_EQ(ZQ_Program_Dir(), path.substr(0, path.rfind('/')));
    EXPECT_STREQ(ZQ_Program_Name(), "TRACE_TEST");
}

TEST_F(Program, InvocationAndMachine)
{
    EXPECT_EQ(ZQ_Program_Invocation(), std::to_string(getpid()));
    char host[256] = {};
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_STREQ(ZQ_Program_Machine(), host);
}

TEST_F(Program, FreeAllForgetsTheCachedTexts)
{
    // Copied into std::string because the cached texts are dropped below.
    std::string name = ZQ_Program_Name();
    std::string dir = ZQ_Program_Dir();
    std::string inv = ZQ_Program_Invocation();
    ZQ_Program_FreeAll();
    EXPECT_EQ(ZQ_Program_Name(), name);
    EXPECT_EQ(ZQ_Program_Dir(), dir);
    EXPECT_EQ(ZQ_Program_Invocation(), inv);
    // Two calls in a row, so the second finds nothing cached.
    ZQ_Program_FreeAll();
    ZQ_Program_FreeAll();
}

} // namespace
