/*
 * Raises real signals in the test process and checks the two ways they come out: as a mark with an
 * event set, or as a control event passed to a registered handler. The event or handler has to be
 * in place before the signal is raised. Signal actions belong to the whole process, so each test
 * undoes its own catching before it ends.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <mutex>
#include <vector>

#include "zq_osevent.h"
#include "zq_ossignal.h"
#include "zq_oswait.h"
#include "zq_status.h"

namespace {

TEST(Signal, CaughtSignalMarksAndSetsTheEvent)
{
    ZQ_OS_Event *ev = nullptr;
    ASSERT_EQ(ZQ_OS_EventCreate(FALSE, FALSE, &ev), ZQ_RSNoError);
    ZQ_OS_SignalEventSet(ev);
    ASSERT_EQ(ZQ_OS_SignalCatch(SIGUSR1), ZQ_RSNoError);
    // The system lets no process catch SIGKILL, and 0 is not a signal number.
    EXPECT_EQ(ZQ_OS_SignalCatch(SIGKILL), ZQ_RSBadSignal);
    EXPECT_EQ(ZQ_OS_SignalCatch(0), ZQ_RSBadSignal);
    ASSERT_EQ(raise(SIGUSR1), 0);
    EXPECT_EQ(ZQ_OS_Wait(&ev, 1, 1000), 0);
    // Taking clears the mark, so one raise is reported once and the second call finds nothing.
    EXPECT_TRUE(ZQ_OS_SignalTake(SIGUSR1));
    EXPECT_FALSE(ZQ_OS_SignalTake(SIGUSR1));
    EXPECT_FALSE(ZQ_OS_SignalTake(SIGUSR2));
    ZQ_OS_SignalRestoreAll();
    ZQ_OS_SignalEventSet(nullptr);
    ZQ_OS_EventClose(ev);
    struct sigaction now;
    // With a null new action, sigaction only reads the current one.
    sigaction(SIGUSR1, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
}

// Guards the list, so that the handler may run on a different thread from the test.
std::mutex seenLock;
std::vector<uint32_t> seen;
ZQ_OS_Event *seenEvent = nullptr;

ZQ_BOOL recordCtrl(uint32_t ctrlType)
{
    std::lock_guard<std::mutex> guard(seenLock);
    seen.push_back(ctrlType);
    // Set after the push, so a wait that returns finds the entry already in the list.
    ZQ_OS_EventSet(seenEvent);
    return TRUE;
}

TEST(Signal, ConsoleSignalsBecomeControlEvents)
{
    // The event must exist before the handler is added and outlive its removal, since the handler
    // sets it unconditionally.
    ASSERT_EQ(ZQ_OS_EventCreate(FALSE, FALSE, &seenEvent), ZQ_RSNoError);
    ASSERT_EQ(ZQ_OS_ConsoleCtrlHandlerAdd(recordCtrl), ZQ_RSNoError);
    EXPECT_EQ(ZQ_OS_ConsoleCtrlHandlerAdd(recordCtrl), ZQ_RSAlreadyExists);
    const struct {
        int sig;
        uint32_t ctrl;
    } cases[] = {{SIGINT, ZQ_CTRL_C_EVENT},
                 {SIGQUIT, ZQ_CTRL_BREAK_EVENT},
                 {SIGHUP, ZQ_CTRL_CLOSE_EVENT},
                 {SIGTERM, ZQ_CTRL_SHUTDOWN_EVENT}};
    for (const auto &c : cases) {
        // Signals go one at a time, each awaited before the next, so the last entry belongs to the
        // signal just raised.
        ASSERT_EQ(raise(c.sig), 0);
        ASSERT_EQ(ZQ_OS_Wait(&seenEvent, 1, 5000), 0) << c.sig;
        std::lock_guard<std::mutex> guard(seenLock);
        ASSERT_FALSE(seen.empty());
        EXPECT_EQ(seen.back(), c.ctrl);
    }
    EXPECT_EQ(ZQ_OS_ConsoleCtrlHandlerRemove(recordCtrl), ZQ_RSNoError);
    EXPECT_EQ(ZQ_OS_ConsoleCtrlHandlerRemove(recordCtrl), ZQ_RSNotFound);
    struct sigaction now;
    sigaction(SIGTERM, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL);
    ZQ_OS_EventClose(seenEvent);
}

TEST(Signal, CaughtConsoleSignalGoesToTheEngineWithoutAConsoleHandler)
{
    ZQ_OS_Event *ev = nullptr;
    ASSERT_EQ(ZQ_OS_EventCreate(FALSE, FALSE, &ev), ZQ_RSNoError);
    ZQ_OS_SignalEventSet(ev);
    ASSERT_EQ(ZQ_OS_SignalCatch(SIGINT), ZQ_RSNoError);
    ASSERT_EQ(raise(SIGINT), 0);
    EXPECT_EQ(ZQ_OS_Wait(&ev, 1, 1000), 0);
    EXPECT_TRUE(ZQ_OS_SignalTake(SIGINT));
    ZQ_OS_SignalRestoreAll();
    ZQ_OS_SignalEventSet(nullptr);
    ZQ_OS_EventClose(ev);
}

}  // namespace
