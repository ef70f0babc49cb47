/*
 * Runs the option parser over short command lines and compares its answers, call by call, with an
 * expected list. The parser keeps its index, argument and error switch in shared variables reached
 * through pointer functions, so run resets the index for each command line and copies each
 * argument before the next call. The tests then read the index to see where the options ended.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zq_getopt.h"

namespace {

const char *const kOptions = "iarhqdc:m:";

struct Result {
    int c;
    std::string arg; // "<null>" for none
};

// words is a copy, so the parser gets writable strings, as from main. The last entry of the result
// is the call that answered -1.
std::vector<Result> run(std::vector<std::string> words, int *indexAfter = nullptr) {
    std::vector<char *> argv;
    for (std::string &w : words) argv.push_back(&w[0]);
    argv.push_back(nullptr);
    *ZQ_OptIndPtr() = 0;
    std::vector<Result> out;
    // Ends the loop even if the parser never answers -1.
    for (int guard = 0; guard < 20; ++guard) {
        int c = ZQ_GetOpt((int)words.size(), argv.data(), kOptions);
        char *arg = *ZQ_OptArgPtr();
        out.push_back({c, arg ? arg : "<null>"});
        if (c == -1) break;
    }
    if (indexAfter) *indexAfter = *ZQ_OptIndPtr();
    return out;
}

void expect(const std::vector<Result> &got, const std::vector<Result> &want) {
    ASSERT_EQ(got.size(), want.size());
    for (size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].c, want[i].c) << "call " << i;
        EXPECT_EQ(got[i].arg, want[i].arg) << "call " << i;
    }
}

TEST(GetOpt, ArgumentAsNextWord) {
    int index;
    expect(run({"qvl", "-c", "qvl.cfg", "-d"}, &index),
           {{'c', "qvl.cfg"}, {'d', "<null>"}, {-1, "<null>"}});
    EXPECT_EQ(index, 4);
}

TEST(GetOpt, ArgumentInTheSameWord) {
    expect(run({"qvl", "-cqvl.cfg", "-d"}), {{'c', "qvl.cfg"}, {'d', "<null>"}, {-1, "<null>"}});
}

TEST(GetOpt, SeveralLettersInOneWord) {
    expect(run({"qvl", "-dq", "-mfoo"}),
           {{'d', "<null>"}, {'q', "<null>"}, {'m', "foo"}, {-1, "<null>"}});
    expect(run({"qvl", "-dc", "x"}), {{'d', "<null>"}, {'c', "x"}, {-1, "<null>"}});
}

TEST(GetOpt, EndOfOptions) {
    int index;
    expect(run({"qvl", "-d", "--", "-q"}, &index), {{'d', "<null>"}, {-1, "<null>"}});
    EXPECT_EQ(index, 3); // "--" is passed over
    expect(run({"qvl", "-d", "file", "-q"}, &index), {{'d', "<null>"}, {-1, "<null>"}});
    // The first plain word ends the options, so -q is not read and the index stays on "file".
    EXPECT_EQ(index, 2);
    expect(run({"qvl", "-", "-q"}, &index), {{-1, "<null>"}});
    EXPECT_EQ(index, 1);
    expect(run({"qvl"}, &index), {{-1, "<null>"}});
}

TEST(GetOpt, UnknownLetter) {
    *ZQ_OptErrPtr() = 0;
    testing::internal::CaptureStderr();
    expect(run({"qvl", "-x", "-d"}), {{'?', "<null>"}, {'d', "<null>"}, {-1, "<null>"}});
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(*ZQ_OptOptPtr(), 'd');

    *ZQ_OptErrPtr() = 1;
    testing::internal::CaptureStderr();
    // In kOptions the colon marks letters that take an argument; it is no option itself.
    expect(run({"qvl", "-x:"}), {{'?', "<null>"}, {'?', "<null>"}, {-1, "<null>"}});
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "qvl: unknown option x\nqvl: unknown option :\n");
    *ZQ_OptErrPtr() = 0;
}

TEST(GetOpt, MissingArgumentIsRefused) {
    int index;
    expect(run({"qvl", "-d", "-c"}, &index), {{'d', "<null>"}, {'?', "<null>"}, {-1, "<null>"}});
    EXPECT_EQ(*ZQ_OptOptPtr(), 'c');
    EXPECT_EQ(index, 3);
}

} // namespace
