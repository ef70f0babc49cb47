/* The NNTP reply reader against the replies of RFC 3977's and RFC 2980's
 * examples and malformed lines. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "email_nntp.h"

namespace {

// A status counts only as exactly three digits followed by the end of the line, a space or a tab,
// so "205" and "205\tbye" give 205, while "20", "2000" and "099" give -1.
TEST(NntpReply, StatusOfAReplyLine)
{
    struct {
        const char *line;
        int status;
    } cases[] = {
        {"200 NNTP Service Ready, posting permitted", 200},
        {"201 NNTP Service Ready, posting prohibited", 201},
        {"211 1234 3000234 3002322 misc.test", 211},
        {"411 example.is.sob.bradner.or.barber is unknown", 411},
        {"381 Enter passphrase", 381},
        {"205", 205},
        {"205\tbye", 205},
        {"20", -1},
        {"2000 too long", -1},
        {"2x0 not a number", -1},
        {"099 below every status", -1},
        {"", -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ZQ_Email_NNTPStatus(c.line, strlen(c.line)), c.status) << c.line;
}

// The numbers are count, first and last, and the group's name may be absent. An empty group is a
// success even though its last number is one below its first (3000233 after 3000234). 2147483647
// still fits an int; one more must be refused, not wrapped.
TEST(NntpReply, GroupReply)
{
    struct {
        const char *line;
        int rc, count, first, last;
    } cases[] = {
        {"211 1234 3000234 3002322 misc.test", 0, 1234, 3000234, 3002322},
        {"211 0 3000234 3000233 example.currently.empty.newsgroup", 0, 0, 3000234, 3000233},
        {"211 2 10 11", 0, 2, 10, 11},
        {"211 3 2147483645 2147483647 big", 0, 3, 2147483645, 2147483647},
        {"211 3 1 2147483648 too.big", -1, 0, 0, 0},
        {"211 1234 3000234", -1, 0, 0, 0},
        {"211 12a 1 2 g", -1, 0, 0, 0},
        {"211", -1, 0, 0, 0},
        {"411 example.is.sob.bradner.or.barber is unknown", -1, 0, 0, 0},
    };
    for (const auto &c : cases) {
        int count = 0, first = 0, last = 0;
        ASSERT_EQ(ZQ_Email_NNTPParseGroup(c.line, strlen(c.line), &count, &first, &last), c.rc) << c.line;
        // The numbers are compared only after a success, so the zeros in the refused rows promise
        // nothing about what the parser leaves in its outputs.
        if (c.rc == 0) {
            EXPECT_EQ(count, c.count) << c.line;
            EXPECT_EQ(first, c.first) << c.line;
            EXPECT_EQ(last, c.last) << c.line;
        }
    }
}

/* Listing lines of XHDR (RFC 2980) and of its successor HDR (RFC 3977),
 * whose example for an article without the header has an empty value. */
TEST(NntpReply, ListingLine)
{
    // 127 characters between the brackets is the longest id accepted; one more makes the id
    // unusable (0) instead of cutting it short.
    const std::string longId = "<" + std::string(127, 'a') + ">";
    const std::string tooLong = "<" + std::string(128, 'a') + ">";
    struct {
        std::string line;
        // rc is 1 for a number with a usable id, 0 for a number without one, and -1 when the line
        // has no valid article number.
        int rc, number;
        const char *id;
    } cases[] = {
        {"3000234 <45223423@example.com>", 1, 3000234, "45223423@example.com"},
        {"10 <i.am.an.article.you.will.want@example.com>  ", 1, 10, "i.am.an.article.you.will.want@example.com"},
        {"7 " + longId, 1, 7, nullptr},
        {"7 " + tooLong, 0, 7, nullptr},
        {"3000235 (none)", 0, 3000235, nullptr},
        {"3000235 ", 0, 3000235, nullptr},
        {"3000235", 0, 3000235, nullptr},
        {"12 <open-ended@example.com", 0, 12, nullptr},
        {"12 <a b@example.com>", 0, 12, nullptr},
        {"12 <a@example.com> trailing", 0, 12, nullptr},
        {"12 <>", 0, 12, nullptr},
        {"<45223423@example.com>", -1, 0, nullptr},
        {"0 <zero@example.com>", -1, 0, nullptr},
        {"99999999999 <big@example.com>", -1, 0, nullptr},
        {"", -1, 0, nullptr},
    };
    for (const auto &c : cases) {
        int number = 0;
        // The limit of 127 passed below leaves one byte of the buffer for the closing NUL.
        char id[128] = "";
        ASSERT_EQ(ZQ_Email_NNTPParseXhdr(c.line.data(), c.line.size(), &number, id, 127), c.rc) << c.line;
        // The number must be set even when the id is unusable.
        if (c.rc >= 0) {
            EXPECT_EQ(number, c.number) << c.line;
        }
        // A null id in a row with rc 1 stands for the 127 letters of longId.
        if (c.rc == 1) {
            EXPECT_EQ(std::string(id), c.id != nullptr ? c.id : std::string(127, 'a')) << c.line;
        }
    }
}

/* A line need not end with a NUL: nothing after its length is read. */
TEST(NntpReply, ReadsOnlyTheLinesLength)
{
    const char text[] = "15 <x@example.com>99";
    int number = 0;
    char id[128];
    // 18 bytes end just after the ">", so the 99 must not be seen as trailing text.
    ASSERT_EQ(ZQ_Email_NNTPParseXhdr(text, 18, &number, id, 127), 1);
    EXPECT_STREQ(id, "x@example.com");
    int count = 0, first = 0, last = 0;
    // 9 bytes end at "211 3 1 3"; reading one further would make last 37.
    EXPECT_EQ(ZQ_Email_NNTPParseGroup("211 3 1 37", 9, &count, &first, &last), 0);
    EXPECT_EQ(last, 3);
}

}  // namespace
