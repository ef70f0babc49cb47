#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "zq_status.h"
#include "zq_timeparse.h"

namespace {

const ZQ_Time kUntouched = {-7, 7};

ZQ_RS parse(const std::string &text, ZQ_Time *out) {
    *out = kUntouched;
    return ZQ_Time_Parse((int)text.size(), text.c_str(), out);
}

struct ParseCase {
    const char *text;
    ZQ_RS status;
    int32_t secs; // ignored unless the status is 0
};

class TimeParseTable : public testing::TestWithParam<ParseCase> {};

TEST_P(TimeParseTable, Parses) {
    const ParseCase &c = GetParam();
    ZQ_Time out;
    ASSERT_EQ(parse(c.text, &out), c.status) << c.text;
    if (c.status == ZQ_RSNoError) {
        EXPECT_EQ(out.secs, c.secs) << c.text;
        EXPECT_EQ(out.msecs, 0) << c.text;
    } else {
        EXPECT_EQ(out.secs, kUntouched.secs);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Dates, TimeParseTable,
    testing::Values(
        // RFC 1123 and its variants
        ParseCase{"Sun, 06 Nov 1994 08:49:37 GMT", 0, 784111777},
        ParseCase{"Sun, 06 Nov 1994 08:49:37 +0100", 0, 784111777 - 3600},
        ParseCase{"Sun, 06 Nov 1994 08:49:37 CET", 0, 784111777 - 3600},
        ParseCase{"Sun, 06 Nov 1994 08:49:37 -0500", 0, 784111777 + 18000},
        ParseCase{"Sun, 06 Nov 1994 08:49:37 EST", 0, 784111777 + 18000},
        ParseCase{"Sun, 06 Nov 1994 08:49:37 NST", 0, 784111777 + 12600},
        ParseCase{"Sun, 06 Nov 1994 08:49:37 Z", 0, 784111777},
        ParseCase{"sun, 06 nov 1994 08:49:37 cet", 0, 784111777 - 3600},
        ParseCase{"Sun, 06 Nov 1994 08:49:37", 0, 784111777},
        ParseCase{"Sun, 06 Nov 1994 08:49:37 XYZ", 0, 784111777},   // unknown zone: 0
        ParseCase{"Sun, 06 Nov 1994 08:49:37 +2400", 0, 784111777}, // out of range: 0
        ParseCase{"Sun, 06 Nov 1994 08:49:37 +0160", 0, 784111777},
        ParseCase{"Sun, 06 Nov 1994 08:49 GMT", 0, 784111740},
        // two-digit years
        ParseCase{"Sun, 06 Nov 94 08:49:37 GMT", 0, 784111777},
        ParseCase{"Sat, 06 Nov 04 08:49:37 GMT", 0, 1099730977},
        // month before day
        ParseCase{"Nov 6 1994 08:49", 0, 784111740},
        // RFC 850 and asctime
        ParseCase{"Sunday, 06-Nov-94 08:49:37 GMT", 0, 784111777},
        ParseCase{"Sun Nov  6 08:49:37 1994", 0, 784111777},
        ParseCase{"Sun Nov 6 08:49 1994", 0, 784111740},
        // leap years
        ParseCase{"Tue, 29 Feb 2000 00:00:00 GMT", 0, 951782400},
        ParseCase{"Thu, 29 Feb 2001 00:00:00 GMT", ZQ_RSInvalidDate, 0},
        ParseCase{"31 Apr 2001 00:00:00 GMT", ZQ_RSInvalidDate, 0},
        // the edges of 32-bit seconds
        ParseCase{"Thu, 01 Jan 1970 00:00:00 GMT", 0, 0},
        ParseCase{"Tue, 19 Jan 2038 03:14:07 GMT", 0, 2147483647},
        ParseCase{"Tue, 19 Jan 2038 03:14:08 GMT", ZQ_RSInvalidDate, 0},
        ParseCase{"Sun, 01 Jan 2040 00:00:00 GMT", ZQ_RSInvalidDate, 0},
        // text it cannot read
        ParseCase{"", ZQ_RSInvalidDate, 0},
        ParseCase{"Sun, 06 Nov", ZQ_RSInvalidDate, 0},
        ParseCase{"06 November 1994 08:49:37 GMT", ZQ_RSInvalidDate, 0},
        ParseCase{"00 Nov 1994 08:49:37 GMT", ZQ_RSInvalidDate, 0},
        ParseCase{"06 07 Nov 1994 08:49:37 GMT", ZQ_RSInvalidDate, 0},
        ParseCase{"06 Nov 1994", ZQ_RSInvalidDate, 0},
        ParseCase{"06 Nov 1994 24:00:00 GMT", ZQ_RSInvalidDate, 0},
        ParseCase{"06 Nov 1994 08:60:00 GMT", ZQ_RSInvalidDate, 0},
        ParseCase{"06 Nov 1994 08:49:60 GMT", ZQ_RSInvalidDate, 0},
        ParseCase{"06 Nov 1994 08: GMT", ZQ_RSInvalidDate, 0},
        ParseCase{"99999999999999999999 Nov 1994 08:49", ZQ_RSInvalidDate, 0}));

TEST(TimeParse, YearsOutsideTheRangeLeaveTheOutputUntouched) {
    for (const char *text : {"Wed, 31 Dec 1969 23:59:59 GMT", "01 Jan 10000 00:00:00 GMT",
                             "06 Nov 194 08:49:37 GMT"}) {
        ZQ_Time out;
        EXPECT_EQ(parse(text, &out), ZQ_RSNoError) << text;
        EXPECT_EQ(out.secs, kUntouched.secs) << text;
        EXPECT_EQ(out.msecs, kUntouched.msecs) << text;
    }
}

TEST(TimeParse, LengthLimits) {
    ZQ_Time out;
    std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
    std::string padded = date + std::string(79 - date.size(), ' ');
    EXPECT_EQ(parse(padded, &out), ZQ_RSNoError);
    EXPECT_EQ(out.secs, 784111777);
    EXPECT_EQ(parse(padded + " ", &out), ZQ_RSBufferOverflow);
    EXPECT_EQ(parse(std::string(500, 'x'), &out), ZQ_RSBufferOverflow);
    EXPECT_EQ(ZQ_Time_Parse(-1, "x", &out), ZQ_RSInvalidParameter);
    EXPECT_EQ(ZQ_Time_Parse(1, nullptr, &out), ZQ_RSInvalidParameter);

    // Only `len` characters count: the zone behind them is not read.
    const char *zoned = "Sun, 06 Nov 1994 08:49:37 +0100";
    ASSERT_EQ(ZQ_Time_Parse((int)strlen(zoned) - 6, zoned, &out), ZQ_RSNoError);
    EXPECT_EQ(out.secs, 784111777);
}

TEST(TimeMake, HttpForm) {
    ZQ_Time t = {784111777, 250};
    EXPECT_STREQ(ZQ_Time_Make(&t), "Sun, 06 Nov 1994 08:49:37 GMT");
    t.secs = 0;
    EXPECT_STREQ(ZQ_Time_Make(&t), "Thu, 01 Jan 1970 00:00:00 GMT");
    t.secs = 951782400;
    EXPECT_STREQ(ZQ_Time_Make(&t), "Tue, 29 Feb 2000 00:00:00 GMT");
    EXPECT_STREQ(ZQ_Time_Make(nullptr), "");

    // What it writes, it reads back.
    ZQ_Time back;
    t.secs = 1099730977;
    const char *text = ZQ_Time_Make(&t);
    ASSERT_EQ(ZQ_Time_Parse((int)strlen(text), text, &back), ZQ_RSNoError);
    EXPECT_EQ(back.secs, t.secs);
}

} // namespace
