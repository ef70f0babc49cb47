/*
 * Runs the engine's threads and semaphores on the dispatcher loop and checks the order in which
 * their bodies ran. Thread bodies and tasks append to the shared list steps and meet at the shared
 * semaphore sem; a test creates threads, queues tasks that post, runs the loop until it is idle or
 * finished, and compares steps with the expected order. The fixture creates sem after the engine's
 * set-up and destroys it before the engine's tear-down, so a fixture test has to end with a sem
 * that has neither a waiter nor a count left.
 */
#include <alloca.h>
#include <string.h>

#include <stdexcept>

#include "engine_test.h"
#include "zq_res.h"
#include "zq_thread.h"

namespace {

std::vector<std::string> steps;
ZQ_Res_Handle sem;

uint32_t liveThreads()
{
    uint32_t used = 0;
    ZQ_Res_TypeQuery(ZQ_RES_TYPE_THREAD, nullptr, nullptr, &used);
    return used;  // the main thread included
}

class ThreadTest : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        // The list is global and outlives a test, so entries of the previous test would otherwise
        // count in this one.
        steps.clear();
        ASSERT_EQ(ZQ_Engine_SemaphoreCreate(&sem), ZQ_RSNoError);
    }
    void TearDown() override
    {
        // A check as well as a clean-up: destroying gives ZQ_RSInUse while a count or a waiter is
        // left, so a test that leaves either behind fails here.
        EXPECT_EQ(ZQ_Engine_SemaphoreDestroy(&sem), ZQ_RSNoError);
        EngineTest::TearDown();
    }
};

// Records the thread number from inside the body, which proves which thread ran it. The tag must
// be a string; NotStarted may pass null only because its create call is refused and the body never
// runs.
void shortLived(void *tag)
{
    steps.push_back(std::string(static_cast<const char *>(tag)) + " in thread " +
                    std::to_string(ZQ_Engine_ThreadSelf()));
}

TEST_F(ThreadTest, ThreadThatNeverWaitsEndsInsideItsStartTask)
{
    uint32_t a = 0, b = 0;
    ASSERT_EQ(ZQ_Engine_ThreadCreate(shortLived, const_cast<char *>("a"), &a), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_ThreadCreate(shortLived, const_cast<char *>("b"), &b), ZQ_RSNoError);
    EXPECT_EQ(a, 1u);
    EXPECT_EQ(b, 2u);
    EXPECT_EQ(liveThreads(), 3u);
    EXPECT_TRUE(steps.empty());  // started as tasks, not inside create
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(steps, (std::vector<std::string>{"a in thread 1", "b in thread 2"}));
    // Both threads gave their handles back when their bodies returned: 3 falls to 1 with no join
    // or destroy call.
    EXPECT_EQ(liveThreads(), 1u);
    EXPECT_EQ(ZQ_Engine_ThreadSelf(), 0u);
}

void waiter(void *tag)
{
    std::string name = static_cast<const char *>(tag);  // a local kept across the wait
    steps.push_back(name + " waits");
    EXPECT_EQ(ZQ_Engine_SemaphoreWait(sem), ZQ_RSNoError);
    steps.push_back(name + " resumed");
}

void post(void *)
{
    steps.push_back("post");
    EXPECT_EQ(ZQ_Engine_SemaphorePost(sem), ZQ_RSNoError);
}

// Both threads are queued ahead of the posts, so both are suspended when the first post runs. A
// post does not run the waiter inside the call: both "post" entries come before "first resumed".
TEST_F(ThreadTest, WaitersResumeFirstComeFirstServedOnePerPost)
{
    ZQ_Engine_ThreadCreate(waiter, const_cast<char *>("first"), nullptr);
    ZQ_Engine_ThreadCreate(waiter, const_cast<char *>("second"), nullptr);
    ZQ_Engine_ProcessQueueTask(post, nullptr, 0);
    ZQ_Engine_ProcessQueueTask(post, nullptr, 0);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(steps, (std::vector<std::string>{"first waits", "second waits", "post", "post", "first resumed",
                                               "second resumed"}));
    EXPECT_EQ(liveThreads(), 1u);
}

void threeWaits(void *)
{
    for (int i = 1; i <= 3; i++) {
        steps.push_back("wait " + std::to_string(i));
        EXPECT_EQ(ZQ_Engine_SemaphoreWait(sem), ZQ_RSNoError);
    }
    steps.push_back("done");
}

// Two posts raise the count to 2, so the first two waits return at once and the third suspends the
// thread, which is why "done" is missing at first. The last post makes it three posts for three
// waits, and the count is back at 0 for the tear-down.
TEST_F(ThreadTest, PostsWithoutWaitersAreCounted)
{
    EXPECT_EQ(ZQ_Engine_SemaphorePost(sem), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_SemaphorePost(sem), ZQ_RSNoError);
    // The refused destroy calls work on a copy, so sem keeps its value whatever they do to the
    // handle they are given.
    ZQ_Res_Handle copy = sem;
    EXPECT_EQ(ZQ_Engine_SemaphoreDestroy(&copy), ZQ_RSInUse);  // count 2
    ZQ_Engine_ThreadCreate(threeWaits, nullptr, nullptr);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(steps, (std::vector<std::string>{"wait 1", "wait 2", "wait 3"}));
    EXPECT_EQ(ZQ_Engine_SemaphoreDestroy(&copy), ZQ_RSInUse);  // a waiter
    ZQ_Engine_ProcessQueueTask(post, nullptr, 0);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(steps.back(), "done");
}

// The test body runs as thread 0, where both a wait and a sleep must return an error at once
// instead of suspending. The one semaphore counted at the end is the fixture's sem.
TEST_F(ThreadTest, MainThreadMayNotWait)
{
    EXPECT_EQ(ZQ_Engine_SemaphoreWait(sem), ZQ_RSBadThread);
    const CapturedAlert *a = findAlert("Threading", 57);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->level, 3);
    EXPECT_EQ(a->params, std::vector<std::string>{"Bad thread"});
    EXPECT_EQ(ZQ_Engine_ThreadSleep(1, 0), ZQ_RSBadThread);
    uint32_t semaphores = 0;
    ZQ_Res_TypeQuery(ZQ_RES_TYPE_SEMAPHORE, nullptr, nullptr, &semaphores);
    EXPECT_EQ(semaphores, 1u);  // the refused sleep left nothing behind
}

// The value -1 stands for a wait that has not returned yet, so a test can tell a suspended thread
// from one that got a result.
struct StackUse {
    size_t bytes;
    ZQ_RS rs = -1;
};

// The block has to be allocated in this very function, because alloca memory lasts only until its
// caller returns. Filling it touches the stack for real, and the write after the wait keeps the
// block in use across the suspension.
void waitWithStackInUse(void *tag)
{
    auto *use = static_cast<StackUse *>(tag);
    volatile char *block = static_cast<char *>(alloca(use->bytes));
    memset(const_cast<char *>(block), 1, use->bytes);
    use->rs = ZQ_Engine_SemaphoreWait(sem);
    block[0] = 2;
}

TEST_F(ThreadTest, WaitChecksTheStackLeft)
{
    /* What counts is the room left above the guard, however deep the
     * caller already is: 200000 bytes in use leave plenty of a 1 MiB stack,
     * while a caller within the margin of the end may not wait. */
    ASSERT_EQ(ZQ_Engine_ThreadStackSizeSet(ZQ_ENGINE_THREAD_STACK_DEFAULT), ZQ_RSNoError);
    // The deep caller leaves at most the margin less 4096 bytes, too little even before its other
    // frames count. The shallow one leaves about 1048576 - 200000 = 848576 bytes. Both structs
    // live in the test's frame and must outlast the threads that write to them.
    StackUse deep{ZQ_ENGINE_THREAD_STACK_DEFAULT - ZQ_ENGINE_THREAD_WAIT_STACK_MARGIN + 4096}, shallow{200000};
    ZQ_Engine_ThreadCreate(waitWithStackInUse, &deep, nullptr);
    ZQ_Engine_ThreadCreate(waitWithStackInUse, &shallow, nullptr);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(deep.rs, ZQ_RSStackOverflow);  // ran on without waiting
    EXPECT_EQ(shallow.rs, -1);               // waits
    // One post is enough: the deep thread was refused and never became a waiter, so the shallow
    // one is first in line.
    ZQ_Engine_ProcessQueueTask(post, nullptr, 0);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(shallow.rs, ZQ_RSNoError);
    const CapturedAlert *a = findAlert("Threading", 57);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->params, std::vector<std::string>{"Stack overflow"});
}

void sleeper(void *tag)
{
    *static_cast<ZQ_RS *>(tag) = ZQ_Engine_ThreadSleep(60, 0);
    // Ends the loop, which lets ZQ_Engine_Process() return to the test.
    ZQ_Engine_ProcessFinish();
}

/* On the virtual clock the sleep's minute passes in one jump of the clock to
 * the sleep's timer (the wait rounds up to the next millisecond): the loop
 * never waits for it, or the virtual clock would not move at all. */
TEST_F(ThreadTest, SleepFollowsTheDispatcherClock)
{
    ZQ_Engine_ClockVirtual(TRUE);
    ZQ_RS rs = -1;
    ZQ_Time before, after, slept;
    ZQ_Engine_ClockNow(&before);
    ZQ_Engine_ThreadCreate(sleeper, &rs, nullptr);
    ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
    ZQ_Engine_ClockNow(&after);
    EXPECT_EQ(rs, ZQ_RSNoError);
    ZQ_Time_Diff(&after, &before, &slept);
    EXPECT_EQ(slept.secs, 60);
    // The msecs field counts microseconds, so 1000 allows for the one millisecond of rounding up.
    EXPECT_LE(slept.msecs, 1000);
}

void shortSleeper(void *tag)
{
    steps.push_back("sleeps");
    *static_cast<ZQ_RS *>(tag) = ZQ_Engine_ThreadSleep(0, 1);
    steps.push_back("woke");
    ZQ_Engine_ProcessFinish();
}

void note_after_start(void *)
{
    steps.push_back("main goes on");
}

// Even the shortest sleep must give way to other work: the task queued behind the thread runs
// between "sleeps" and "woke".
TEST_F(ThreadTest, MicrosecondSleepSuspendsUntilTheTimerRan)
{
    ZQ_RS rs = -1;
    ZQ_Engine_ThreadCreate(shortSleeper, &rs, nullptr);
    ZQ_Engine_ProcessQueueTask(note_after_start, nullptr, 0);
    ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
    EXPECT_EQ(rs, ZQ_RSNoError);
    EXPECT_EQ(steps, (std::vector<std::string>{"sleeps", "main goes on", "woke"}));
}

int fillers = 0;

// Counts every run but logs just the first, so steps stays short while still showing that the
// fillers ran before the waiter resumed.
void filler(void *)
{
    if (++fillers == 1)
        steps.push_back("filler");
}

void fillRingThenPost(void *)
{
    /* A post that finds the ring full still resumes the waiter, after the
     * tasks that filled the ring. */
    int queued = 0;
    while (ZQ_Engine_ProcessQueueTask(filler, nullptr, 0) == ZQ_RSNoError)
        queued++;
    EXPECT_EQ(queued, ZQ_ENGINE_DEF_MAX_TASKS - 1);
    EXPECT_EQ(ZQ_Engine_SemaphorePost(sem), ZQ_RSNoError);
    EXPECT_EQ(findAlert("Threading", 56), nullptr);
    ZQ_Res_Handle copy = sem;
    // This would give ZQ_RSInUse if the post had left the waiter attached or had turned into a
    // count. The waiter's own wait still returns ZQ_RSNoError later, although its semaphore is
    // gone by then.
    EXPECT_EQ(ZQ_Engine_SemaphoreDestroy(&copy), ZQ_RSNoError) << "the waiter left the semaphore";
    // The old handle is no longer valid, and the tear-down needs a semaphore to destroy.
    ASSERT_EQ(ZQ_Engine_SemaphoreCreate(&sem), ZQ_RSNoError);
}

TEST_F(ThreadTest, PostThatMeetsAFullRingStillResumesTheWaiter)
{
    fillers = 0;
    ZQ_Engine_ThreadCreate(waiter, const_cast<char *>("patient"), nullptr);
    ZQ_Engine_ProcessQueueTask(fillRingThenPost, nullptr, 0);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(steps, (std::vector<std::string>{"patient waits", "filler", "patient resumed"}));
    EXPECT_EQ(fillers, ZQ_ENGINE_DEF_MAX_TASKS - 1);
    EXPECT_EQ(liveThreads(), 1u);
}

// The stack bounds are half open: low belongs to the stack, high is the first address past it.
struct Switch {
    uint32_t id;
    void *low, *high;
};
std::vector<Switch> switches;

void recordSwitch(void *, uint32_t id, void *low, void *high)
{
    switches.push_back({id, low, high});
}

// Checks that the latest switch names this thread and that its frame lies within the reported
// bounds. The frame address then serves as a value of its own in the thread's storage, which must
// still be there after other code ran during the wait.
void checkOwnStack(void *)
{
    void *here = __builtin_frame_address(0);
    ASSERT_FALSE(switches.empty());
    EXPECT_EQ(switches.back().id, ZQ_Engine_ThreadSelf());
    EXPECT_TRUE(here >= switches.back().low && here < switches.back().high);
    ZQ_Engine_ThreadStorageGet()->placeHolder = here;
    EXPECT_EQ(ZQ_Engine_SemaphoreWait(sem), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_ThreadStorageGet()->placeHolder, here);
}

TEST_F(ThreadTest, SwitchHookSeesEveryThreadAndItsStack)
{
    switches.clear();
    // Setting the hook reports the current thread at once, which gives the first entry. The start,
    // the wait, the resumption and the end add four more, hence five.
    ZQ_Engine_ThreadSwitchHookSet(recordSwitch, nullptr);
    uint32_t tid = 0;
    ZQ_Engine_ThreadCreate(checkOwnStack, nullptr, &tid);
    ZQ_Engine_ProcessQueueTask(post, nullptr, 0);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    // The hook is taken out before the test ends, so that threads of later tests do not go on
    // recording.
    ZQ_Engine_ThreadSwitchHookSet(nullptr, nullptr);
    ASSERT_EQ(switches.size(), 5u);  // the installing thread, in, out, in again, out
    EXPECT_EQ(switches[0].id, 0u);
    EXPECT_EQ(switches[1].id, tid);
    EXPECT_EQ(switches[2].id, 0u);
    EXPECT_EQ(switches[3].id, tid);
    EXPECT_EQ(switches[4].id, 0u);
    EXPECT_EQ(ZQ_Engine_ThreadStorageGet()->placeHolder, nullptr);  // the main thread's own
}

void thrower(void *)
{
    steps.push_back("throws");
    throw std::runtime_error("escaped");
}

// The exception must stop at its own thread: the loop still ends without error, the next thread
// runs, and the thrower's handle is released too.
TEST_F(ThreadTest, ExceptionAtTheThreadEntryIsCaught)
{
    ZQ_Engine_ThreadCreate(thrower, nullptr, nullptr);
    ZQ_Engine_ThreadCreate(shortLived, const_cast<char *>("next"), nullptr);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(steps, (std::vector<std::string>{"throws", "next in thread 2"}));
    EXPECT_EQ(liveThreads(), 1u);
}

void waitForever(void *tag)
{
    steps.push_back(static_cast<const char *>(tag));
    ZQ_Engine_SemaphoreWait(sem);
    steps.push_back("never resumed");
}

// Two waiters on sem and a count on extra are the states in which a destroy call is refused;
// stopping the library must succeed all the same, without resuming either thread.
TEST_F(ThreadTest, StopDropsWaitingThreadsAndSemaphores)
{
    ZQ_Engine_ThreadCreate(waitForever, const_cast<char *>("waits"), nullptr);
    ZQ_Engine_ThreadCreate(waitForever, const_cast<char *>("waits too"), nullptr);
    ZQ_Res_Handle extra;
    ASSERT_EQ(ZQ_Engine_SemaphoreCreate(&extra), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_SemaphorePost(extra), ZQ_RSNoError);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(liveThreads(), 3u);
    EXPECT_EQ(_ZQ_Engine_ThreadLibStop(), ZQ_RSNoError);
    EXPECT_EQ(steps, (std::vector<std::string>{"waits", "waits too"}));
    /* Started again for the fixture's own end. */
    ASSERT_EQ(_ZQ_Engine_ThreadLibStart(), ZQ_RSNoError);
    EXPECT_EQ(liveThreads(), 1u);
    // The stop dropped the fixture's semaphore, so the tear-down needs a new one.
    ASSERT_EQ(ZQ_Engine_SemaphoreCreate(&sem), ZQ_RSNoError);
}

TEST_F(ThreadTest, StackSizeAndEquality)
{
    EXPECT_EQ(ZQ_Engine_ThreadStackSizeSet(1024), ZQ_RSInvalidParameter);
    EXPECT_EQ(ZQ_Engine_ThreadStackSizeSet(256 * 1024), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_ThreadEqual(3, 3), TRUE);
    EXPECT_EQ(ZQ_Engine_ThreadEqual(3, 4), FALSE);
}

// A plain TEST without the fixture, so nothing has started the library. It therefore captures
// alerts itself: it empties the shared list first and removes the capture routine at the end.
TEST(ThreadLifeCycle, NotStarted)
{
    capturedAlerts().clear();
    _ZQ_Engine_AlertRaiseSet(captureAlert);
    uint32_t tid;
    EXPECT_EQ(ZQ_Engine_ThreadCreate(shortLived, nullptr, &tid), ZQ_RSNotInitialized);
    ASSERT_NE(findAlert("Threading", 53), nullptr);
    ZQ_Res_Handle h;
    EXPECT_EQ(ZQ_Engine_SemaphoreCreate(&h), ZQ_RSNotInitialized);
    EXPECT_NE(findAlert("Threading", 54), nullptr);
    _ZQ_Engine_AlertRaiseSet(nullptr);
}

}  // namespace
