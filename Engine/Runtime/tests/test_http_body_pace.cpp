/* A request body's pace as the server counts it, fed the times and bytes
 * as a clock would give them: a grace, then the rate on average from the
 * body's start, bytes sent ahead of the pace counting for later, and a
 * receive waits no longer than the body keeps the pace without more. */
#include <gtest/gtest.h>

#include <vector>

#include "http_body.h"

namespace {

/* 500 bytes a second after a grace of 5 s. */
ZQ_HttpBodyPace pace()
{
    ZQ_HttpBodyPace p{};
    p.rate = 500;
    p.graceMs = 5000;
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
    const ZQ_HttpBodyPace none{0, 5000};
    EXPECT_EQ(zqHttpBodyPaceLeftMs(&none, 600000, 0), UINT64_MAX);
    EXPECT_TRUE(zqHttpBodyOnPace(&none, 600000, 0));
}

}  // namespace
