/*
 * Drives the regular expression functions through their C interface and checks match offsets,
 * error messages and the compiled block itself. Two tables hold pattern cases, each walked by one
 * test, so a new case is usually just a new row. Other tests read the search hints and the program
 * bytes directly and therefore depend on the exact node layout. The error message is global and
 * outlives a call, so several tests reset it before they check it.
 */
#include "zq_regexp.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

// The block comes from malloc, so the smart pointer must release it through regexp_free and not
// with delete.
struct RegexpDeleter {
    void operator()(regexp_tag *r) const { regexp_free(r); }
};
using Regexp = std::unique_ptr<regexp_tag, RegexpDeleter>;

// A failed compile gives an empty pointer. The pattern may be a temporary, because the compiler
// copies its literals into the program.
Regexp compile(const std::string &pattern) { return Regexp(regexp_comp(pattern.c_str())); }

// No pointer into the subject gives offset -1, so this stays distinct from an empty match such as
// {0, 0}.
constexpr std::pair<int, int> kUnset{-1, -1};

struct MatchCase {
    std::string pattern;
    std::string subject;
    bool matches;
    /* Entry 0 is the whole match, then groups 1..n; groups not listed must
     * be unset. kUnset marks a listed group that took no part. */
    std::vector<std::pair<int, int>> spans;
};

// Builds n groups in a row. 15 is the most that compiles; with 16 the group counter reaches
// ZQ_REGEXP_NSUBEXP and the compiler refuses.
std::string groups(int n)
{
    std::string s;
    for (int i = 0; i < n; i++)
        s += "(a)";
    return s;
}

// Alternatives are tried in order and the first that lets the rest match wins, not the longest:
// "a|ab" on "abc" stops at 1, while "(foo|foobar)x" falls back to the second. A repeated group
// reports its last round, since positions are stored while the recursion unwinds and the innermost
// one gets there first: "(a)*" on "aaa" gives {2, 3}.
const std::vector<MatchCase> kMatchCases = {
    {"a|ab", "abc", true, {{0, 1}}},
    {"(a)*", "aaa", true, {{0, 3}, {2, 3}}},
    {"x*", "yyy", true, {{0, 0}}},
    {"[]a]", "]", true, {{0, 1}}},
    {"[]a]", "xa", true, {{1, 2}}},
    {"[]a]", "b", false, {}},
    {"[a-]", "x-", true, {{1, 2}}},
    {"[-a]", "-", true, {{0, 1}}},
    {"[^-a]", "-a b", true, {{2, 3}}},
    {"[^]]", "]]x", true, {{2, 3}}},
    {"abc$", "abc\n", false, {}},
    {"abc$", "xabc", true, {{1, 4}}},
    {"$", "abc", true, {{3, 3}}},
    {"^abc", "xabc", false, {}},
    {"^abc", "abcd", true, {{0, 3}}},
    {"a^b", "a^b", false, {}},
    {"a{2}", "a{2}", true, {{0, 4}}},
    {"a{2}", "aa", false, {}},
    {"ab*", "xabbbc", true, {{1, 5}}},
    {"ab*", "xa", true, {{1, 2}}},
    {"ab+", "xa", false, {}},
    {"ab?c", "ac abc", true, {{0, 2}}},
    {"a.c", "abc", true, {{0, 3}}},
    {"a.c", "ac", false, {}},
    {"[^abc]+", "abcdef", true, {{3, 6}}},
    {"[a-c]+", "xxabcabd", true, {{2, 7}}},
    {"\\.", "a.b", true, {{1, 2}}},
    {"a\\*", "a*", true, {{0, 2}}},
    {"\\(x\\)", "(x)", true, {{0, 3}}},
    {"(a|b)+c", "xababc", true, {{1, 6}, {4, 5}}},
    {"(ab)?c", "c", true, {{0, 1}, kUnset}},
    {"(ab)?c", "abc", true, {{0, 3}, {0, 2}}},
    {"(a)|b", "b", true, {{0, 1}, kUnset}},
    {"a+b", "aaab", true, {{0, 4}}},
    {"a+", "b", false, {}},
    {"(a*)b", "b", true, {{0, 1}, {0, 0}}},
    {"(a*)?", "b", true, {{0, 0}, {0, 0}}},
    {"x(y|z)*w", "xyzyw", true, {{0, 5}, {3, 4}}},
    {"((a)b)+", "abab", true, {{0, 4}, {2, 4}, {2, 3}}},
    {"(foo|foobar)x", "foobarx", true, {{0, 7}, {0, 6}}},
    {"(a|ab)(c|bcd)(d*)", "abcd", true, {{0, 4}, {0, 1}, {1, 4}, {4, 4}}},
    {"a.*b", "axxbyyb", true, {{0, 7}}},
    {"x*abc", "zzabc", true, {{2, 5}}},
    {"x*abc", "xxab", false, {}},
    {"", "abc", true, {{0, 0}}},
    {"a|", "b", true, {{0, 0}}},
    {"[\x80-\xff]", "a\xe9z", true, {{1, 2}}},
    {"\xe9+", "a\xe9\xe9z", true, {{1, 3}}},
    {"ABC", "abc", false, {}},
    {"(ab)(cd)|(ef)", "xef", true, {{1, 3}, kUnset, kUnset, {1, 3}}},
    {groups(15), std::string(15, 'a'), true,
     {{0, 15}, {0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}, {8, 9},
      {9, 10}, {10, 11}, {11, 12}, {12, 13}, {13, 14}, {14, 15}}},
};

TEST(Regexp, MatchTable)
{
    for (const auto &c : kMatchCases) {
        SCOPED_TRACE("pattern '" + c.pattern + "' subject '" + c.subject + "'");
        Regexp re = compile(c.pattern);
        ASSERT_NE(re, nullptr) << regexp_error();
        // The matcher stores pointers into this very buffer, so the offsets below must be taken
        // from the same pointer.
        const char *subject = c.subject.c_str();
        ASSERT_EQ(regexp_exec(re.get(), subject), c.matches ? 1 : 0);
        if (!c.matches)
            continue;
        // Goes through all the entries, not just the listed ones, so a group position set by
        // mistake is noticed too.
        for (size_t i = 0; i < ZQ_REGEXP_NSUBEXP; i++) {
            SCOPED_TRACE("entry " + std::to_string(i));
            std::pair<int, int> want = i < c.spans.size() ? c.spans[i] : kUnset;
            if (want == kUnset) {
                EXPECT_EQ(re->startp[i], nullptr);
                EXPECT_EQ(re->endp[i], nullptr);
            } else {
                // Stops here on NULL, because the subtractions below need pointers into the
                // subject.
                ASSERT_NE(re->startp[i], nullptr);
                ASSERT_NE(re->endp[i], nullptr);
                EXPECT_EQ(re->startp[i] - subject, want.first);
                EXPECT_EQ(re->endp[i] - subject, want.second);
            }
        }
    }
}

// A null message marks a pattern that must compile.
struct ErrorCase {
    std::string pattern;
    const char *message;
};

// A group that can be empty may not be repeated with * or +, since a round could consume nothing.
// In "[]" the bracket counts as a member, so the set is still open at the end. Each dot costs a
// three-byte node: 200 dots need 1 + 3 + 600 + 3 = 607 bytes, 20000 need 60007.
const std::vector<ErrorCase> kErrorCases = {
    {"a**", "nested *?+"},
    {"a??", "nested *?+"},
    {"x+*", "nested *?+"},
    {"(a*)*", "*+ operand could be empty"},
    {"(a*)+", "*+ operand could be empty"},
    {"(a|)*", "*+ operand could be empty"},
    {"^*", "*+ operand could be empty"},
    {"$+", "*+ operand could be empty"},
    {"[z-a]", "invalid [] range"},
    {"[abc", "unmatched []"},
    {"[", "unmatched []"},
    {"[]", "unmatched []"},
    {"\\", "trailing \\"},
    {"ab\\", "trailing \\"},
    {groups(16), "too many ()"},
    {"(abc", "unterminated ()"},
    {"((a)", "unterminated ()"},
    {"abc)", "unmatched ()"},
    {")", "unmatched ()"},
    {"*a", "?+* follows nothing"},
    {"a|*b", "?+* follows nothing"},
    {"(+a)", "?+* follows nothing"},
    {"?", "?+* follows nothing"},
    /* magic + branch + literal node + 32756 characters + NUL + end = 32767 */
    {std::string(32756, 'a'), "regexp too big"},
    {std::string(200, '.'), nullptr},
    {std::string(20000, '.'), "regexp too big"},
};

TEST(Regexp, ErrorTable)
{
    for (const auto &c : kErrorCases) {
        SCOPED_TRACE("pattern '" + c.pattern.substr(0, 40) + "'");
        // Without the reset, a message left by an earlier row could satisfy the checks below.
        regexp_global_error = nullptr;
        Regexp re = compile(c.pattern);
        if (c.message == nullptr) {
            EXPECT_NE(re, nullptr);
            continue;
        }
        EXPECT_EQ(re, nullptr);
        ASSERT_NE(regexp_error(), nullptr);
        EXPECT_STREQ(regexp_error(), c.message);
    }
}

TEST(Regexp, LargestProgramCompilesAndMatches)
{
    // Needs 1 + 3 + 3 + 32755 + 1 + 3 = 32766 bytes, one below the refused size of 32767. The "$"
    // node adds three more.
    std::string literal(32755, 'q');
    Regexp re = compile(literal + "$");
    ASSERT_EQ(re, nullptr); /* the end anchor pushes it over */
    re = compile(literal);
    ASSERT_NE(re, nullptr);
    std::string subject = "x" + literal;
    ASSERT_EQ(regexp_exec(re.get(), subject.c_str()), 1);
    EXPECT_EQ(re->startp[0] - subject.c_str(), 1);
    EXPECT_EQ(re->endp[0] - subject.c_str(), 32756);
    // The subject holds exactly as many q's as the literal needs, so changing one leaves no
    // position that fits.
    subject[100] = 'r';
    EXPECT_EQ(regexp_exec(re.get(), subject.c_str()), 0);
}

TEST(Regexp, NullArguments)
{
    regexp_global_error = nullptr;
    EXPECT_EQ(regexp_comp(nullptr), nullptr);
    EXPECT_STREQ(regexp_error(), "NULL argument to regcomp");

    Regexp re = compile("a");
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(regexp_exec(nullptr, "a"), 0);
    EXPECT_STREQ(regexp_error(), "NULL argument to regexec");
    // The same message is expected twice, so the first one is cleared to prove that the second
    // call sets it again.
    regexp_global_error = nullptr;
    EXPECT_EQ(regexp_exec(re.get(), nullptr), 0);
    EXPECT_STREQ(regexp_error(), "NULL argument to regexec");
    regexp_free(nullptr);
}

TEST(Regexp, CorruptedProgramIsRefused)
{
    Regexp re = compile("abc");
    ASSERT_NE(re, nullptr);
    // Overwrites the magic byte, which regexp_exec compares before it uses the hints or runs any
    // node.
    re->program[0] = 0;
    EXPECT_EQ(regexp_exec(re.get(), "abc"), 0);
    EXPECT_STREQ(regexp_error(), "corrupted regexp");
}

TEST(Regexp, ErrorIsKeptAfterSuccess)
{
    EXPECT_EQ(compile("(a"), nullptr);
    Regexp re = compile("a");
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(regexp_exec(re.get(), "a"), 1);
    EXPECT_STREQ(regexp_error(), "unterminated ()");
}

// Hints are filled in only for a single top-level alternative, so "a|b" has none. regmust is
// looked for only when the expression starts with a repetition, which is why "abc" leaves it NULL.
TEST(Regexp, SearchHints)
{
    Regexp re = compile("abc");
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->regstart, 'a');
    EXPECT_EQ(re->reganch, 0);
    EXPECT_EQ(re->regmust, nullptr);

    re = compile("^x");
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->regstart, 0);
    EXPECT_NE(re->reganch, 0);

    re = compile("x*ab.cde.fg");
    ASSERT_NE(re, nullptr);
    ASSERT_NE(re->regmust, nullptr);
    EXPECT_STREQ(re->regmust, "cde");
    EXPECT_EQ(re->regmlen, 3);

    re = compile("x+ab.cd");
    ASSERT_NE(re, nullptr);
    ASSERT_NE(re->regmust, nullptr);
    EXPECT_STREQ(re->regmust, "cd"); /* the later one of equal length */

    re = compile("a|b");
    ASSERT_NE(re, nullptr);
    EXPECT_EQ(re->regstart, 0);
    EXPECT_EQ(re->reganch, 0);
    EXPECT_EQ(re->regmust, nullptr);
}

TEST(Regexp, NodeProgramLayout)
{
    /* magic, BRANCH(link 9) EXACTLY "ab" (link 6) END */
    Regexp re = compile("ab");
    ASSERT_NE(re, nullptr);
    // Links count from their own node: BRANCH at byte 1 plus 9 and EXACTLY at byte 4 plus 6 both
    // reach END at byte 10.
    const unsigned char expected[] = {0x9C, 6, 0, 9, 8, 0, 6, 'a', 'b', 0, 0, 0, 0};
    EXPECT_EQ(std::memcmp(re->program, expected, sizeof expected), 0);
}

// A repeated single character is counted in a loop, so the million a's cost one nested match call
// for the rest, far from the depth limit.
TEST(Regexp, SimpleRepetitionHandlesLongSubjects)
{
    std::string subject(1000000, 'a');
    subject += 'c';
    Regexp re = compile("a*c");
    ASSERT_NE(re, nullptr);
    ASSERT_EQ(regexp_exec(re.get(), subject.c_str()), 1);
    EXPECT_EQ(re->endp[0] - re->startp[0], 1000001);
}

// Each round of "(a|b)*" opens four matcher levels: the loop branch, the group start, the inner
// alternative and the group end. 100 characters need about 400 of the 1000 levels, a million far
// too many.
TEST(Regexp, DeepBacktrackingIsNoMatchInsteadOfOverflow)
{
    regexp_global_error = nullptr;
    Regexp re = compile("(a|b)*c");
    ASSERT_NE(re, nullptr);

    std::string shallow(100, 'a');
    shallow += 'c';
    ASSERT_EQ(regexp_exec(re.get(), shallow.c_str()), 1);
    EXPECT_EQ(re->endp[0] - re->startp[0], 101);

    std::string deep(1000000, 'a');
    // The final c satisfies the regmust check, so the search really enters the matcher.
    deep += 'c';
    EXPECT_EQ(regexp_exec(re.get(), deep.c_str()), 0);
    // Giving up at the depth limit sets no message, so the result looks like an ordinary mismatch.
    EXPECT_EQ(regexp_error(), nullptr);

    /* The program stays usable afterwards. */
    EXPECT_EQ(regexp_exec(re.get(), shallow.c_str()), 1);

    // The + loop is built from different nodes and takes three levels a round, so 200000 rounds
    // pass the limit as well.
    Regexp plus = compile("x(ab)+y");
    ASSERT_NE(plus, nullptr);
    std::string deepPlus = "x";
    for (int i = 0; i < 200000; i++)
        deepPlus += "ab";
    deepPlus += 'y';
    EXPECT_EQ(regexp_exec(plus.get(), deepPlus.c_str()), 0);
}

} // namespace
