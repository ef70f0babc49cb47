/*
 * Switches control by hand between the test thread's own fiber and one created for the test.
 * Creating a fiber does not start it; its body first runs when the test switches to it. A body
 * that runs works on the test's data through its argument and leaves by ZQ_OS_FiberExit, naming
 * the fiber to go on with, instead of returning. The test deletes the fiber once control is back.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zq_osfiber.h"
#include "zq_status.h"

namespace {

struct Script {
    ZQ_OS_Fiber *home;
    std::vector<std::string> log;
    void *local = nullptr;
};

void pingPong(void *arg)
{
    auto *s = static_cast<Script *>(arg);
    {
        /* Exit does not unwind: locals end before it. */
        std::string mine = "kept across switches";
        // The frame address lies on whichever stack is running, so the test can compare it with
        // the bounds reported for this fiber.
        s->local = __builtin_frame_address(0);
        s->log.push_back("fiber 1");
        ZQ_OS_FiberSwitch(s->home);
        s->log.push_back("fiber 2: " + mine);
    }
    ZQ_OS_FiberExit(s->home);
}

TEST(Fiber, SwitchesBackAndForthOnItsOwnStack)
{
    Script s;
    s.home = ZQ_OS_FiberCurrent();
    ASSERT_EQ(s.home, ZQ_OS_FiberOfThread());
    ZQ_OS_Fiber *f = nullptr;
    ASSERT_EQ(ZQ_OS_FiberCreate(256 * 1024, pingPong, &s, &f), ZQ_RSNoError);
    ZQ_OS_FiberSwitch(f);
    EXPECT_EQ(ZQ_OS_FiberCurrent(), s.home);
    s.log.push_back("home");
    void *low, *high;
    ZQ_OS_FiberStack(f, &low, &high);
    EXPECT_GE(static_cast<char *>(high) - static_cast<char *>(low), 256 * 1024);
    // The upper bound is exclusive: high is the first address past the stack.
    EXPECT_TRUE(s.local >= low && s.local < high);
    ZQ_OS_FiberSwitch(f);
    EXPECT_EQ(s.log, (std::vector<std::string>{"fiber 1", "home", "fiber 2: kept across switches"}));
    ZQ_OS_FiberDelete(f);
}

void quick(void *arg)
{
    ++*static_cast<int *>(arg);
    ZQ_OS_FiberExit(ZQ_OS_FiberOfThread());
}

TEST(Fiber, EndedStacksAreReused)
{
    int runs = 0;
    void *firstLow = nullptr;
    // Round 0 notes the lowest stack address and rounds 1 and 2 must get the same one. That works
    // only because each round deletes its fiber before the next is created.
    for (int i = 0; i < 3; i++) {
        ZQ_OS_Fiber *f = nullptr;
        ASSERT_EQ(ZQ_OS_FiberCreate(128 * 1024, quick, &runs, &f), ZQ_RSNoError);
        void *low;
        ZQ_OS_FiberStack(f, &low, nullptr);
        if (i == 0)
            firstLow = low;
        else
            EXPECT_EQ(low, firstLow);
        ZQ_OS_FiberSwitch(f);
        ZQ_OS_FiberDelete(f);
    }
    EXPECT_EQ(runs, 3);
    ZQ_OS_FiberPoolTrim();
}

void thrower(void *arg)
{
    // The exception is caught on the fiber's own stack, before the exit, and its text is copied
    // into the test's string.
    try {
        throw std::runtime_error("inside a fiber");
    } catch (const std::exception &e) {
        *static_cast<std::string *>(arg) = e.what();
    }
    ZQ_OS_FiberExit(ZQ_OS_FiberOfThread());
}

TEST(Fiber, ExceptionsUnwindInsideTheFiber)
{
    std::string caught;
    ZQ_OS_Fiber *f = nullptr;
    ASSERT_EQ(ZQ_OS_FiberCreate(128 * 1024, thrower, &caught, &f), ZQ_RSNoError);
    ZQ_OS_FiberSwitch(f);
    ZQ_OS_FiberDelete(f);
    EXPECT_EQ(caught, "inside a fiber");
}

}  // namespace

namespace {

void neverRuns(void *)
{
    ZQ_OS_FiberExit(ZQ_OS_FiberOfThread());
}

/* Below every stack lie 64 KiB that no access passes: its lowest and its
 * highest byte fault alike, the stack's own lowest byte does not. */
TEST(FiberDeathTest, SixtyFourKiBGuardBelowTheStack)
{
    ZQ_OS_Fiber *f = nullptr;
    ASSERT_EQ(ZQ_OS_FiberCreate(128 * 1024, neverRuns, nullptr, &f), ZQ_RSNoError);
    void *low = nullptr;
    ZQ_OS_FiberStack(f, &low, nullptr);
    // Volatile keeps the compiler from dropping stores that nothing reads.
    volatile char *bottom = static_cast<char *>(low);
    bottom[0] = 1;
    // EXPECT_DEATH runs the store in a child process, so the fault ends the child and the test
    // goes on.
    EXPECT_DEATH(bottom[-1] = 1, "");
    EXPECT_DEATH(bottom[-64 * 1024] = 1, "");
    ZQ_OS_FiberDelete(f);
    ZQ_OS_FiberPoolTrim();
}

}  // namespace
