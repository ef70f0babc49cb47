/*
 * Checks the engine's timers: the order they run in, the intervals accepted, destroying them, and
 * the wait limit that follows from the earliest one. Timer routines append their tags to the
 * shared list fired, which the tests compare with the expected order. The fixture turns on the
 * virtual clock before a test creates its timers, so minutes pass without real waiting. Where
 * ZQ_Engine_Process() drives the loop, the last routine has to call ZQ_Engine_ProcessFinish() to
 * let it return.
 */
#include "engine_test.h"
#include "zq_res.h"

namespace {

std::vector<std::string> fired;

/* The virtual time between two readings, in microseconds. */
int64_t microsBetween(const ZQ_Time &before, const ZQ_Time &after)
{
    // The msecs field counts microseconds, and its difference may be negative: from 1 s 900000 to
    // 2 s 100000 gives 1000000 - 800000 = 200000. The cast keeps the sum in 64 bits, as 32 bits of
    // microseconds end at about 2147 seconds.
    return (static_cast<int64_t>(after.secs) - before.secs) * 1000000 + (after.msecs - before.msecs);
}

void fire(void *tag)
{
    fired.push_back(static_cast<const char *>(tag));
}

void fireAndFinish(void *tag)
{
    fire(tag);
    ZQ_Engine_ProcessFinish();
}

void note(void *tag)
{
    fired.push_back(static_cast<const char *>(tag));
}

class TimerTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        ZQ_Engine_ClockVirtual(TRUE);
        fired.clear();
    }
    // Uses EXPECT because ASSERT cannot be used in a function that returns a value; after a failed
    // create the test goes on.
    ZQ_Res_Handle timer(int32_t secs, int32_t usecs, void (*rtn)(void *), const char *tag)
    {
        ZQ_Res_Handle h = {0, 0};
        EXPECT_EQ(ZQ_Engine_TimerCreate(secs, usecs, rtn, const_cast<char *>(tag), &h), ZQ_RSNoError);
        return h;
    }
};

TEST_F(TimerTest, TimersRunInDueOrderAndEqualOnesInCreationOrder)
{
    timer(3, 0, fireAndFinish, "3s");
    timer(1, 0, fire, "1s a");
    timer(2, 500000, fire, "2.5s");
    timer(1, 0, fire, "1s b");
    timer(1, 0, fire, "1s c");
    ZQ_Time before, after;
    ZQ_Engine_ClockNow(&before);
    ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
    EXPECT_EQ(fired, (std::vector<std::string>{"1s a", "1s b", "1s c", "2.5s", "3s"}));
    ZQ_Engine_ClockNow(&after);
    /* Nothing slept: the clock jumped from due time to due time (each wait
     * rounded up to the next millisecond); a real wait would not move it. */
    EXPECT_GE(microsBetween(before, after), 3000000);
    // Three different due times, 1 s, 2.5 s and 3 s, make three jumps, each up to 1000
    // microseconds late.
    EXPECT_LE(microsBetween(before, after), 3000000 + 3 * 1000);
}

TEST_F(TimerTest, ZeroTimerRunsBehindEarlierTasksWithoutAWait)
{
    ZQ_Engine_ProcessQueueTask(note, const_cast<char *>("task"), 0);
    timer(0, 0, fire, "zero");
    ZQ_Engine_ClockVirtual(FALSE);  // a real wait would block: there is none
    ASSERT_EQ(runQueued(), ZQ_RSNoError);
    EXPECT_EQ(fired, (std::vector<std::string>{"task", "zero"}));
}

ZQ_Res_Handle victim;
// A successful destroy zeroes the handle it is given, so asking for the same timer again takes a
// copy made beforehand.
ZQ_Res_Handle victimCopy;

void destroyVictim(void *)
{
    fired.push_back("killer");
    EXPECT_EQ(ZQ_Engine_TimerDestroy(&victim), ZQ_RSNoError);  // due: silenced
}

void checkVictimGone(void *)
{
    EXPECT_EQ(ZQ_Engine_TimerDestroy(&victimCopy), ZQ_RSNotFound);
    ZQ_Engine_ProcessFinish();
}

// Both timers are due at 1 s and the killer, created first, runs first, so the victim is destroyed
// when it is already due. The check at 2 s gives the victim time to show up if it was not
// silenced.
TEST_F(TimerTest, TimerDestroyedWhileDueNeverRuns)
{
    timer(1, 0, destroyVictim, "killer");
    victim = timer(1, 0, fire, "victim");
    victimCopy = victim;
    timer(2, 0, checkVictimGone, "check");
    ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
    EXPECT_EQ(fired, std::vector<std::string>{"killer"});
}

// Microseconds must lie within 0 to 999999 and seconds may not be negative. The null tag, which
// fire could not take, does no harm as accepted timers are destroyed before the loop runs.
TEST_F(TimerTest, IntervalsAreChecked)
{
    const struct {
        int32_t secs, usecs;
        ZQ_RS rs;
    } cases[] = {{0, 1000000, ZQ_RSBadTimestamp}, {0, -1, ZQ_RSBadTimestamp}, {-1, 0, ZQ_RSBadTimestamp},
                 {0, 999999, ZQ_RSNoError},       {2147483647, 0, ZQ_RSNoError}};
    for (const auto &c : cases) {
        ZQ_Res_Handle h = {0, 0};
        EXPECT_EQ(ZQ_Engine_TimerCreate(c.secs, c.usecs, fire, nullptr, &h), c.rs) << c.secs << " " << c.usecs;
        if (c.rs == ZQ_RSNoError) {
            EXPECT_EQ(ZQ_Engine_TimerDestroy(&h), ZQ_RSNoError);
        }
    }
}

TEST_F(TimerTest, WaitLimitFollowsTheEarliestTimer)
{
    int32_t timeout = 0;
    ASSERT_EQ(ZQ_Engine_TimeoutValueGet(&timeout), ZQ_RSNoError);
    // With no timer there is no limit, given as -1.
    EXPECT_EQ(timeout, -1);
    ZQ_Res_Handle later = timer(2, 500000, fire, "later");
    ASSERT_EQ(ZQ_Engine_TimeoutValueGet(&timeout), ZQ_RSNoError);
    // 2.5 s are 2500 ms, and rounding up to the next millisecond adds one even to an exact value.
    EXPECT_EQ(timeout, 2501);
    ZQ_Res_Handle sooner = timer(1, 0, fire, "sooner");
    ASSERT_EQ(ZQ_Engine_TimeoutValueGet(&timeout), ZQ_RSNoError);
    EXPECT_EQ(timeout, 1001);
    ZQ_Engine_ClockAdvance(5, 0);
    ASSERT_EQ(ZQ_Engine_TimeoutValueGet(&timeout), ZQ_RSNoError);
    EXPECT_EQ(timeout, 1);  // overdue
    ZQ_Res_Handle far = timer(2147483647, 0, fire, "far");
    // Both overdue timers have to go first, or the limit would stay at 1 instead of following the
    // far one.
    EXPECT_EQ(ZQ_Engine_TimerDestroy(&sooner), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_TimerDestroy(&later), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_TimeoutValueGet(&timeout), ZQ_RSNoError);
    EXPECT_EQ(timeout, 2147483647);  // held at the longest wait
    EXPECT_EQ(ZQ_Engine_TimerDestroy(&far), ZQ_RSNoError);
}

TEST_F(TimerTest, DestroyingTwiceGivesNotFound)
{
    ZQ_Res_Handle h = timer(10, 0, fire, "never");
    ZQ_Res_Handle copy = h;
    EXPECT_EQ(ZQ_Engine_TimerDestroy(&h), ZQ_RSNoError);
    EXPECT_EQ(h.l1, 0u);
    EXPECT_EQ(h.l2, 0u);
    EXPECT_EQ(ZQ_Engine_TimerDestroy(&copy), ZQ_RSNotFound);
}

TEST_F(TimerTest, StopDropsTheTimersLeftUnrun)
{
    timer(10, 0, fire, "waiting");
    timer(20, 0, fire, "later");
    EXPECT_EQ(_ZQ_Engine_TimerLibStop(), ZQ_RSNoError);
    ASSERT_EQ(_ZQ_Engine_TimerLibStart(), ZQ_RSNoError);
    int32_t timeout = 0;
    ASSERT_EQ(ZQ_Engine_TimeoutValueGet(&timeout), ZQ_RSNoError);
    EXPECT_EQ(timeout, -1);  // no timer left
    EXPECT_TRUE(fired.empty());
}

// Counts down and creates the next timer from inside the running one. The handle is dropped, since
// a timer runs once and needs no destroy afterwards. Starting from 5, it runs five times and
// creates four more timers, so 5 * 60 = 300 seconds pass.
void requeue(void *tag)
{
    int *left = static_cast<int *>(tag);
    if (--*left == 0) {
        ZQ_Engine_ProcessFinish();
        return;
    }
    ZQ_Res_Handle h;
    ZQ_Engine_TimerCreate(60, 0, requeue, tag, &h);
}

TEST_F(TimerTest, MinuteTimersRunWithoutSleeping)
{
    int left = 5;
    ZQ_Res_Handle h;
    ASSERT_EQ(ZQ_Engine_TimerCreate(60, 0, requeue, &left, &h), ZQ_RSNoError);
    ZQ_Time before, after;
    ZQ_Engine_ClockNow(&before);
    ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
    ZQ_Engine_ClockNow(&after);
    EXPECT_EQ(left, 0);
    EXPECT_GE(microsBetween(before, after), 300000000);
    EXPECT_LE(microsBetween(before, after), 300000000 + 5 * 1000);  // one jump per timer
}

TEST(TimerLifeCycle, NotStarted)
{
    ZQ_Res_Handle h = {0, 0};
    EXPECT_EQ(ZQ_Engine_TimerCreate(1, 0, fire, nullptr, &h), ZQ_RSNotInitialized);
    // Even with a zero handle the answer is ZQ_RSNotInitialized and not ZQ_RSNotFound.
    EXPECT_EQ(ZQ_Engine_TimerDestroy(&h), ZQ_RSNotInitialized);
}

}  // namespace
