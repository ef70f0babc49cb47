/*
 * Checks the ZQ_Time functions: arithmetic, comparison, conversion to and from time_t, text forms
 * and the clock. A time is whole seconds in secs plus microseconds in msecs, so a full second
 * there is 1000000. The arithmetic tests run tables of inputs through one call, while the clock
 * tests bracket each reading between two readings of the system clock. The zone test changes TZ
 * for the whole process and leaves it at UTC, the zone the local-time formatting check counts on.
 */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <time.h>

#include <string>

#include "zq_status.h"
#include "zq_time.h"

namespace {

struct TimeCase {
    ZQ_Time a;
    ZQ_Time b;
    ZQ_Time expected;
};

TEST(Time, Add)
{
    // Microseconds carry into seconds: 500000 + 500000 is a full second, so 0 + 10 + 1 gives {11,
    // 0}.
    const TimeCase cases[] = {
        {{0, 500000}, {10, 500000}, {11, 0}},
        {{1, 1}, {10, 2}, {11, 3}},
        {{0, 999999}, {0, 1}, {1, 0}},
        {{5, 0}, {ZQ_TIME_SECS_MAX, 0}, {ZQ_TIME_SECS_MAX, 0}}, // sticks at the end
    };
    for (const TimeCase &c : cases) {
        // The second argument is both addend and result, so each const case is copied first.
        ZQ_Time t = c.b;
        EXPECT_EQ(ZQ_Time_Add(&c.a, &t), ZQ_RSNoError);
        EXPECT_EQ(t.secs, c.expected.secs);
        EXPECT_EQ(t.msecs, c.expected.msecs);
    }
}

TEST(Time, Diff)
{
    // A borrow takes one second: 100 - 200 microseconds becomes 999900, and 5 - 3 - 1 leaves 1. A
    // negative difference is cut to zero.
    const TimeCase cases[] = {
        {{5, 100}, {3, 200}, {1, 999900}},
        {{5, 300}, {3, 200}, {2, 100}},
        {{3, 200}, {5, 100}, {0, 0}}, // past is later
        {{3, 200}, {3, 300}, {0, 0}},
        {{3, 200}, {3, 200}, {0, 0}},
    };
    for (const TimeCase &c : cases) {
        // Starts at -1 so that the rows expecting {0, 0} prove the result was written.
        ZQ_Time d = {-1, -1};
        EXPECT_EQ(ZQ_Time_Diff(&c.a, &c.b, &d), ZQ_RSNoError);
        EXPECT_EQ(d.secs, c.expected.secs);
        EXPECT_EQ(d.msecs, c.expected.msecs);
    }
}

TEST(Time, Compare)
{
    // c has more seconds but fewer microseconds than b, so seconds must be compared first.
    ZQ_Time a = {10, 5}, b = {10, 6}, c = {11, 0}, a2 = {10, 5};
    EXPECT_EQ(ZQ_Time_Compare(&a, &a2), 0);
    EXPECT_EQ(ZQ_Time_Compare(&a, &b), -1);
    EXPECT_EQ(ZQ_Time_Compare(&b, &a), 1);
    EXPECT_EQ(ZQ_Time_Compare(&b, &c), -1);
    EXPECT_EQ(ZQ_Time_Compare(&c, &b), 1);
}

TEST(Time, Native)
{
    // The 77 must be cleared, since time_t has no fraction.
    ZQ_Time t = {0, 77};
    EXPECT_EQ(ZQ_Time_FromNative(1078142405, &t), ZQ_RSNoError);
    EXPECT_EQ(t.secs, 1078142405);
    EXPECT_EQ(t.msecs, 0);
    time_t n = 0;
    t.msecs = 5;
    EXPECT_EQ(ZQ_Time_ToNative(&t, &n), ZQ_RSNoError);
    EXPECT_EQ(n, 1078142405);
}

TEST(Time, ToString)
{
    // The seconds alone select "(zero)"; the 123 microseconds do not matter.
    ZQ_Time zero = {0, 123}, max = {ZQ_TIME_SECS_MAX, 0};
    EXPECT_STREQ(ZQ_Time_ToString(&zero), "(zero)");
    EXPECT_STREQ(ZQ_Time_ToString(&max), "(max)");
    ZQ_Time t = {1078142405, 250000}; // 2004-03-01 12:00:05 UTC
    EXPECT_STREQ(ZQ_Time_ToString(&t), "2004-03-01 12:00:05.250000");
    // Microseconds count forward even before 1970: -1 s plus 7 µs is 23:59:59.000007.
    ZQ_Time early = {-1, 7};
    EXPECT_STREQ(ZQ_Time_ToString(&early), "1969-12-31 23:59:59.000007");
    std::string now = ZQ_Time_ToString(nullptr);
    EXPECT_EQ(now.size(), strlen("2004-03-01 12:00:05.250000"));
}

TEST(Time, Strftime)
{
    ZQ_Time t = {1078142405, 0};
    char buf[64];
    size_t used = 0;
    EXPECT_EQ(ZQ_Time_Strftime(buf, &used, sizeof buf, FALSE, nullptr, &t), ZQ_RSNoError);
    EXPECT_STREQ(buf, "Mon, 01 Mar 2004 12:00:05 GMT");
    EXPECT_EQ(used, strlen(buf));
    EXPECT_EQ(ZQ_Time_Strftime(buf, &used, sizeof buf, TRUE, "%Y/%m/%d %H", &t), ZQ_RSNoError); // TZ=UTC
    EXPECT_STREQ(buf, "2004/03/01 12");
    // The date needs 29 characters and a terminator, so 10 bytes fail and the count is reset to 0.
    EXPECT_EQ(ZQ_Time_Strftime(buf, &used, 10, FALSE, nullptr, &t), ZQ_RSBufferOverflow);
    EXPECT_EQ(used, 0u);
    EXPECT_EQ(ZQ_Time_Strftime(buf, &used, 0, FALSE, nullptr, &t), ZQ_RSBufferOverflow);
}

TEST(Time, NowFollowsTheWallClockAndNeverGoesBack)
{
    ZQ_Time a, b;
    /* The wall clock read as the system reads it (time() may lag a tick
     * behind it on a coarse clock). */
    auto wall = [] {
        timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return ts.tv_sec;
    };
    time_t before = wall();
    EXPECT_EQ(ZQ_Time_Now(&a), &a);
    time_t after = wall();
    EXPECT_GE(a.secs, before);
    EXPECT_LE(a.secs, after);
    EXPECT_GE(a.msecs, 0);
    EXPECT_LT(a.msecs, 1000000);
    EXPECT_EQ(a.msecs % 1000, 0); // millisecond resolution
    for (int i = 0; i < 1000; i++) {
        ZQ_Time_Now(&b);
        ASSERT_GE(ZQ_Time_Compare(&b, &a), 0);
        a = b;
    }
}

// Alert logs and journal entries carry these times: they must not lag the
// wall clock by the part of a second at which the clock was first read.
TEST(Time, NowIsTheWallClockToTheMillisecond)
{
    auto wallMillis = [] {
        struct timespec ts;
        clock_gettime(CLOCK_REALTIME, &ts);
        return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
    };
    for (int i = 0; i < 100; i++) {
        int64_t before = wallMillis();
        ZQ_Time t;
        ZQ_Time_Now(&t);
        int64_t after = wallMillis();
        // Widened before multiplying, as 1078142405 * 1000 does not fit in 32 bits.
        int64_t now = static_cast<int64_t>(t.secs) * 1000 + t.msecs / 1000;
        // Two readings of two clocks, each cut to the millisecond.
        ASSERT_GE(now, before - 2) << i;
        ASSERT_LE(now, after + 2) << i;
    }
}

TEST(Time, LocalSubtractsTheZoneOffsetWithoutDaylightSaving)
{
    // The zone is read once, on the first call.
    setenv("TZ", "EST5EDT", 1);
    ZQ_Time utc, local;
    ZQ_Time_Local(&local);
    ZQ_Time_Now(&utc);
    // Local time is read first, so a second that ticks over in between gives 18001 instead of
    // 18000. Daylight saving would give about 14400 and fail.
    int32_t offset = utc.secs - local.secs;
    EXPECT_GE(offset, 5 * 3600);
    EXPECT_LE(offset, 5 * 3600 + 1);
    setenv("TZ", "UTC", 1);
    tzset();
}

} // namespace
