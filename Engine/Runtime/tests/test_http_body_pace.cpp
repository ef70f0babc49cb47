/* A request body's pace as the server counts it, fed the times and bytes
 * as a clock would give them: a grace, then the rate on average from the
 * body's arrival, bytes sent ahead of the pace counting for later; a
 * silence is judged against what the body brought, up to its own bound, and
 * a receive waits no longer than the body keeps both without more. */
#include <gtest/gtest.h>

#include <vector>

#include "http_body.h"

namespace {

/* 500 bytes a second after a grace of 5 s, silences of at most 60 s. */
ZQ_HttpBodyPace pace()
{
    ZQ_HttpBodyPace p{};
    p.rate = 500;
    p.graceMs = 5000;
    p.silenceMs = 60000;
    return p;
}

/* The second (counted from the body's start) at which a body that brings
 * bytesOf(s) in its second s falls below the pace; seconds: never. */
template <typename Bytes>
int cutAt(int seconds, Bytes bytesOf)
{
    const ZQ_HttpBodyPace p = pace();
    uint64_t bytes = 0;
    for (int s = 1; s <= seconds; s++) {
        bytes += bytesOf(s);
        if (!zqHttpBodyOnPace(&p, static_cast<uint64_t>(s) * 1000, bytes))
            return s;
    }
    return seconds;
}

TEST(HttpBodyPace, TheRateOnAverageAfterTheGrace)
{
    const struct {
        const char *what;
        int seconds;
        uint64_t (*bytesOf)(int);
        int cut;
    } cases[] = {
        {"1,000 bytes a second", 600, [](int) -> uint64_t { return 1000; }, 600},
        {"at the rate", 600, [](int) -> uint64_t { return 500; }, 600},
        {"4 KB/s with 4-s stalls every 10 s", 600, [](int s) -> uint64_t { return s % 10 < 6 ? 4000 : 0; }, 600},
        {"bytes sent ahead count", 600, [](int s) -> uint64_t { return s <= 5 ? 150000 : 200; }, 600},
        /* 5 + 0.6 t < t from t = 12.5 s */
        {"300 bytes a second", 600, [](int) -> uint64_t { return 300; }, 13},
        {"a slow start is the grace's", 600, [](int s) -> uint64_t { return s <= 4 ? 0 : 1000; }, 600},
        {"nothing after the grace", 600, [](int) -> uint64_t { return 0; }, 6},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(cutAt(c.seconds, c.bytesOf), c.cut);
    }
}

TEST(HttpBodyPace, AReceiveWaitsAtMostTillThePaceIsDue)
{
    const ZQ_HttpBodyPace p = pace();
    EXPECT_EQ(zqHttpBodyPaceLeftMs(&p, 0, 0), 5000u);
    EXPECT_EQ(zqHttpBodyPaceLeftMs(&p, 3200, 0), 1800u);
    EXPECT_EQ(zqHttpBodyPaceLeftMs(&p, 3200, 1000), 3800u);
    EXPECT_EQ(zqHttpBodyPaceLeftMs(&p, 9000, 1000), 0u);
    /* Without a rate there is no pace. */
    const ZQ_HttpBodyPace none{0, 5000, 0};
    EXPECT_EQ(zqHttpBodyPaceLeftMs(&none, 600000, 0), UINT64_MAX);
    EXPECT_TRUE(zqHttpBodyOnPace(&none, 600000, 0));
}

/* The second at which a body that brings bytesOf(s) in its second s ends,
 * by its pace or its silence; seconds: never. */
template <typename Bytes>
int endsAt(int seconds, Bytes bytesOf)
{
    const ZQ_HttpBodyPace p = pace();
    uint64_t bytes = 0, heard = 0;
    for (int s = 1; s <= seconds; s++) {
        const uint64_t more = bytesOf(s);
        const uint64_t now = static_cast<uint64_t>(s) * 1000;
        bytes += more;
        if (more != 0)
            heard = now;
        if (zqHttpBodyWaitLeftMs(&p, now, bytes, heard) == 0)
            return s;
    }
    return seconds;
}

TEST(HttpBodyPace, ASilenceIsJudgedByWhatTheBodyBrought)
{
    const struct {
        const char *what;
        int seconds;
        uint64_t (*bytesOf)(int);
        int end;
    } cases[] = {
        {"1,000 B/s", 300, [](int) -> uint64_t { return 1000; }, 300},
        {"2 KB/s, a 10-s stall every 30 s", 300, [](int s) -> uint64_t { return s % 30 < 20 ? 2000 : 0; }, 300},
        {"1 KB/s, a 20-s silence every 60 s", 300, [](int s) -> uint64_t { return s % 60 < 40 ? 1000 : 0; }, 300},
        {"64 KiB at once, then 5 s of silence", 20, [](int s) -> uint64_t { return s == 1 ? 65536 : s > 6; }, 20},
        /* Far ahead of the pace, but silent for the bound. */
        {"a silence of 60 s", 300, [](int s) -> uint64_t { return s == 1 ? 200000 : 0; }, 61},
        /* A byte every 3 s: 5 + 2 * 3 / 1000 s of pace. */
        {"a byte every 3 s", 300, [](int s) -> uint64_t { return s % 3 == 0; }, 6},
        /* 5 + 0.5 t reached by t = 10 s */
        {"250 B/s", 300, [](int) -> uint64_t { return 250; }, 10},
        {"nothing", 300, [](int) -> uint64_t { return 0; }, 5},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(endsAt(c.seconds, c.bytesOf), c.end);
    }
    /* A receive waits till the pace is due or the silence ends. */
    const ZQ_HttpBodyPace p = pace();
    EXPECT_EQ(zqHttpBodyWaitLeftMs(&p, 10000, 100000, 10000), 60000u);
    EXPECT_EQ(zqHttpBodyWaitLeftMs(&p, 10000, 10000, 10000), 15000u);
    EXPECT_EQ(zqHttpBodyWaitLeftMs(&p, 70000, 100000, 10000), 0u);
    const ZQ_HttpBodyPace unbounded{0, 5000, 0};
    EXPECT_EQ(zqHttpBodyWaitLeftMs(&unbounded, 600000, 0, 0), UINT64_MAX);
}

}  // namespace
