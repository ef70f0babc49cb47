/* A request body's pace as the server counts it, fed the waits and bytes
 * of receives as a clock would give them: the first window is the grace,
 * every later window of waiting must bring the rate, bytes ahead of the
 * pace are not saved for a later window, and a receive may wait no longer
 * than its window lasts. */
#include <gtest/gtest.h>

#include <vector>

#include "http_body.h"

namespace {

struct Receive {
    uint64_t waitedMs, bytes;
};

struct PaceCase {
    const char *what;
    std::vector<Receive> receives;
    size_t endsAt; /* the receive that ends the body; receives.size(): none */
};

/* 1024 bytes a second over windows of 5 s. */
ZQ_HttpBodyPace pace()
{
    ZQ_HttpBodyPace p{};
    p.rate = 1024;
    p.windowMs = 5000;
    return p;
}

std::vector<Receive> steady(uint64_t bytesPerSecond, int seconds)
{
    return std::vector<Receive>(static_cast<size_t>(seconds), Receive{1000, bytesPerSecond});
}

TEST(HttpBodyPace, WindowsAfterTheGraceHoldTheRate)
{
    std::vector<Receive> burstThenTrickle = steady(100000, 5);
    for (Receive r : steady(10, 10))
        burstThenTrickle.push_back(r);
    std::vector<Receive> slowStart = steady(10, 5);
    for (Receive r : steady(2000, 60))
        slowStart.push_back(r);
    const PaceCase cases[] = {
        {"above the rate", steady(1100, 120), 120},
        {"at the rate", steady(1024, 120), 120},
        {"900 bytes a second: the first window after the grace", steady(900, 60), 9},
        {"500 bytes a second", steady(500, 60), 9},
        {"a byte a second", steady(1, 60), 9},
        {"bytes ahead of the pace are not saved", burstThenTrickle, 9},
        {"a slow start is the grace's", slowStart, 65},
        {"a long wait that brings enough in its window", {{4000, 10}, {1000, 10}, {4999, 5120}, {1, 0}}, 4},
        {"a long wait that brings too little", {{5000, 10}, {5000, 5119}}, 1},
    };
    for (const PaceCase &c : cases) {
        SCOPED_TRACE(c.what);
        ZQ_HttpBodyPace p = pace();
        size_t ended = c.receives.size();
        for (size_t i = 0; i < c.receives.size(); i++)
            if (!zqHttpBodyPaceCount(&p, c.receives[i].waitedMs, c.receives[i].bytes)) {
                ended = i;
                break;
            }
        EXPECT_EQ(ended, c.endsAt);
    }
}

TEST(HttpBodyPace, AReceiveWaitsAtMostTillItsWindowCloses)
{
    ZQ_HttpBodyPace p = pace();
    EXPECT_EQ(zqHttpBodyPaceWaitMs(&p), 5000u);
    ASSERT_TRUE(zqHttpBodyPaceCount(&p, 3200, 10));
    EXPECT_EQ(zqHttpBodyPaceWaitMs(&p), 1800u);
    ASSERT_TRUE(zqHttpBodyPaceCount(&p, 1800, 0));
    EXPECT_EQ(zqHttpBodyPaceWaitMs(&p), 5000u);
    /* Without a rate or a window there is no pace. */
    for (ZQ_HttpBodyPace none : {ZQ_HttpBodyPace{0, 5000, 0, 0, false}, ZQ_HttpBodyPace{1024, 0, 0, 0, false}}) {
        EXPECT_EQ(zqHttpBodyPaceWaitMs(&none), UINT64_MAX);
        EXPECT_TRUE(zqHttpBodyPaceCount(&none, 600000, 0));
        EXPECT_TRUE(zqHttpBodyPaceCount(&none, 600000, 0));
    }
}

}  // namespace
