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

/* A date text, the status reading it gives and the seconds it stands for
 * (ignored unless the status is 0). */
struct DateCase {
    const char *text;
    ZQ_RS status;
    int64_t secs;
};

class TimeParseTable : public testing::TestWithParam<DateCase> {};

TEST_P(TimeParseTable, Parses) {
    const DateCase &c = GetParam();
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
        DateCase{"Sun, 06 Nov 1994 08:49:37 GMT", ZQ_RSNoError, 784111777},
        DateCase{"Sun, 06 Nov 1994 08:49:37 +0100", ZQ_RSNoError, 784111777 - 3600},
        DateCase{"Sun, 06 Nov 1994 08:49:37 CET", ZQ_RSNoError, 784111777 - 3600},
        DateCase{"Sun, 06 Nov 1994 08:49:37 -0500", ZQ_RSNoError, 784111777 + 18000},
        DateCase{"Sun, 06 Nov 1994 08:49:37 EST", ZQ_RSNoError, 784111777 + 18000},
        DateCase{"Sun, 06 Nov 1994 08:49:37 NST", ZQ_RSNoError, 784111777 + 12600},
        DateCase{"Sun, 06 Nov 1994 08:49:37 Z", ZQ_RSNoError, 784111777},
        DateCase{"sun, 06 nov 1994 08:49:37 cet", ZQ_RSNoError, 784111777 - 3600},
        DateCase{"Sun, 06 Nov 1994 08:49:37", ZQ_RSNoError, 784111777},
        DateCase{"Sun, 06 Nov 1994 08:49:37 XYZ", ZQ_RSNoError, 784111777},   // unknown zone: 0
        DateCase{"Sun, 06 Nov 1994 08:49:37 +2400", ZQ_RSNoError, 784111777}, // out of range: 0
        DateCase{"Sun, 06 Nov 1994 08:49:37 +0160", ZQ_RSNoError, 784111777},
        DateCase{"Sun, 06 Nov 1994 08:49 GMT", ZQ_RSNoError, 784111740},
        // two-digit years
        DateCase{"Sun, 06 Nov 94 08:49:37 GMT", ZQ_RSNoError, 784111777},
        DateCase{"Sat, 06 Nov 04 08:49:37 GMT", ZQ_RSNoError, 1099730977},
        // month before day
        DateCase{"Nov 6 1994 08:49", ZQ_RSNoError, 784111740},
        // RFC 850 and asctime
        DateCase{"Sunday, 06-Nov-94 08:49:37 GMT", ZQ_RSNoError, 784111777},
        DateCase{"Sun Nov  6 08:49:37 1994", ZQ_RSNoError, 784111777},
        DateCase{"Sun Nov 6 08:49 1994", ZQ_RSNoError, 784111740},
        // leap years
        DateCase{"Tue, 29 Feb 2000 00:00:00 GMT", ZQ_RSNoError, 951782400},
        DateCase{"Thu, 29 Feb 2001 00:00:00 GMT", ZQ_RSInvalidDate, 0},
        DateCase{"31 Apr 2001 00:00:00 GMT", ZQ_RSInvalidDate, 0},
        // the edges of 32-bit seconds
        DateCase{"Thu, 01 Jan 1970 00:00:00 GMT", ZQ_RSNoError, 0},
        DateCase{"Tue, 19 Jan 2038 03:14:07 GMT", ZQ_RSNoError, 2147483647},
        DateCase{"Tue, 19 Jan 2038 03:14:08 GMT", ZQ_RSInvalidDate, 0},
        DateCase{"Sun, 01 Jan 2040 00:00:00 GMT", ZQ_RSInvalidDate, 0},
        // text it cannot read
        DateCase{"", ZQ_RSInvalidDate, 0},
        DateCase{"Sun, 06 Nov", ZQ_RSInvalidDate, 0},
        DateCase{"06 November 1994 08:49:37 GMT", ZQ_RSInvalidDate, 0},
        DateCase{"00 Nov 1994 08:49:37 GMT", ZQ_RSInvalidDate, 0},
        DateCase{"06 07 Nov 1994 08:49:37 GMT", ZQ_RSInvalidDate, 0},
        DateCase{"06 Nov 1994", ZQ_RSInvalidDate, 0},
        DateCase{"06 Nov 1994 24:00:00 GMT", ZQ_RSInvalidDate, 0},
        DateCase{"06 Nov 1994 08:60:00 GMT", ZQ_RSInvalidDate, 0},
        DateCase{"06 Nov 1994 08:49:61 GMT", ZQ_RSInvalidDate, 0},
        DateCase{"06 Nov 1994 08: GMT", ZQ_RSInvalidDate, 0},
        DateCase{"99999999999999999999 Nov 1994 08:49", ZQ_RSInvalidDate, 0},
        // a day with a sign is no day
        DateCase{"Sun, -6 Nov 1994 08:49:37 GMT", ZQ_RSInvalidDate, 0},
        DateCase{"Sun, +6 Nov 1994 08:49:37 GMT", ZQ_RSInvalidDate, 0},
        DateCase{"Nov -6 1994 08:49", ZQ_RSInvalidDate, 0}));

/* The forms real mail carries, in 64-bit seconds; the values are those
 * of Python's email.utils.parsedate_tz and mktime_tz, except for the
 * years of two and three digits, which follow RFC 5322 4.3 (Python takes
 * 50-68 as 2050-2068 and three digits as they stand). */
class TimeParseWide : public testing::TestWithParam<DateCase> {};

TEST_P(TimeParseWide, Parses) {
    const DateCase &c = GetParam();
    int64_t secs = -7;
    ASSERT_EQ(ZQ_Time_Parse64((int)strlen(c.text), c.text, &secs), c.status) << c.text;
    EXPECT_EQ(secs, c.status == ZQ_RSNoError ? c.secs : -7) << c.text;
    /* the 32-bit reader gives the same where the date fits */
    ZQ_Time out;
    bool fits = c.secs >= INT32_MIN && c.secs <= INT32_MAX;
    ZQ_RS rs = parse(c.text, &out);
    if (c.status != ZQ_RSNoError || !fits) {
        EXPECT_EQ(rs, ZQ_RSInvalidDate) << c.text;
    } else {
        EXPECT_EQ(rs, ZQ_RSNoError) << c.text;
        EXPECT_EQ(out.secs, c.secs) << c.text;
    }
}

INSTANTIATE_TEST_SUITE_P(
    MailForms, TimeParseWide,
    testing::Values(
        // a leap second is the first second of the next minute
        DateCase{"Sat, 31 Dec 2016 23:59:60 +0000", ZQ_RSNoError, 1483228800},
        // after 2038-01-19, without wrapping
        DateCase{"Mon, 14 Dec 2026 10:00:00 +0000", ZQ_RSNoError, 1797242400},
        DateCase{"Sun, 01 Jan 2040 00:00:00 GMT", ZQ_RSNoError, 2208988800},
        DateCase{"Fri, 31 Dec 9999 23:59:59 GMT", ZQ_RSNoError, 253402300799},
        // asctime, also with the zone date(1) writes before the year
        DateCase{"Mon Dec 14 10:00:00 UTC 2026", ZQ_RSNoError, 1797242400},
        DateCase{"Mon Dec 14 11:00:00 CET 2026", ZQ_RSNoError, 1797242400},
        DateCase{"Mon Dec 14 11:00:00 +0100 2026", ZQ_RSNoError, 1797242400},
        DateCase{"Mon Dec 14 10:00:00 2026", ZQ_RSNoError, 1797242400},
        // obsolete years: three digits count from 1900, two digits 00-49 are 20xx, 50-99 19xx
        DateCase{"Mon, 14 Dec 126 10:00:00 +0000", ZQ_RSNoError, 1797242400},
        DateCase{"Mon, 14 Dec 26 10:00:00 +0000", ZQ_RSNoError, 1797242400},
        DateCase{"Tue, 14 Dec 49 10:00:00 +0000", ZQ_RSNoError, 2523088800},
        DateCase{"Sat, 06 Nov 194 08:49:37 GMT", ZQ_RSNoError, 3939871777},
        // fractions of a second are passed over, never taken for a zone
        DateCase{"Tue, 15 Dec 2026 10:00:00.123 +0000", ZQ_RSNoError, 1797328800},
        DateCase{"Tue, 15 Dec 2026 10:00:00,5 +0100", ZQ_RSNoError, 1797325200},
        DateCase{"Tue, 15 Dec 2026 10:00:00.123", ZQ_RSNoError, 1797328800},
        DateCase{"Tue Dec 15 10:00:00.999 UTC 2026", ZQ_RSNoError, 1797328800},
        // still unreadable
        DateCase{"", ZQ_RSInvalidDate, 0},
        DateCase{"   ", ZQ_RSInvalidDate, 0},
        DateCase{"Mon, 14 Dec 2026", ZQ_RSInvalidDate, 0},
        DateCase{"Tue, 31 Nov 2026 10:00:00 +0000", ZQ_RSInvalidDate, 0},
        DateCase{"Mon, 14 Dec 2026 24:00:00 +0000", ZQ_RSInvalidDate, 0},
        DateCase{"Mon, 14 Dec 2026 10:00:61 +0000", ZQ_RSInvalidDate, 0},
        DateCase{"01 Jan 10000 00:00:00 GMT", ZQ_RSInvalidDate, 0},
        DateCase{"01 Jan 1899 00:00:00 GMT", ZQ_RSInvalidDate, 0},
        // before 1970, without wrapping; the two-digit year 50 is 1950
        DateCase{"Wed, 31 Dec 1969 23:59:59 GMT", ZQ_RSNoError, -1},
        DateCase{"Fri, 13 Dec 1901 20:45:52 GMT", ZQ_RSNoError, INT32_MIN},
        DateCase{"Sat, 01 Jan 1949 00:00:00 GMT", ZQ_RSNoError, -662688000},
        DateCase{"Mon, 01 Jan 1900 00:00:00 GMT", ZQ_RSNoError, -2208988800},
        DateCase{"Thu, 14 Dec 50 10:00:00 +0000", ZQ_RSNoError, -601135200}));

TEST(TimeParse, LengthLimits) {
    ZQ_Time out;
    std::string date = "Sun, 06 Nov 1994 08:49:37 GMT";
    std::string padded = date + std::string(79 - date.size(), ' ');
    EXPECT_EQ(parse(padded, &out), ZQ_RSNoError);
    EXPECT_EQ(out.secs, 784111777);
    /* 80 characters or more: 420003, out untouched (a mail's Date field
     * comes without its comments and folding) */
    EXPECT_EQ(parse(padded + " ", &out), ZQ_RSBufferOverflow);
    EXPECT_EQ(out.secs, kUntouched.secs);
    EXPECT_EQ(parse(date + " (" + std::string(5000, 'x') + ")", &out), ZQ_RSBufferOverflow);
    int64_t secs = -7;
    EXPECT_EQ(ZQ_Time_Parse64((int)padded.size() + 1, (padded + " ").c_str(), &secs), ZQ_RSBufferOverflow);
    EXPECT_EQ(secs, -7);
    EXPECT_EQ(parse(std::string(79, 'x'), &out), ZQ_RSInvalidDate);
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
