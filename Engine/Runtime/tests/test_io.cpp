/*
 * Runs the engine's loop against event registrations, signals, suspend notifications and window
 * messages. A typical test registers callbacks, triggers them by setting an event, raising a
 * signal or posting a message, and enters ZQ_Engine_Process; the callbacks note what reached them
 * in the file-level vectors seen, handled and notified, which the test then compares. Those
 * vectors outlive a single test, so a test that reads one clears it first. ZQ_Engine_Process
 * returns when a callback calls ZQ_Engine_ProcessFinish, when the engine shuts down or on a quit
 * message, so one of these has to be arranged before the loop is entered.
 */
#include <chrono>
#include <signal.h>

#include "engine_test.h"
#include "zq_io.h"
#include "zq_oswait.h"

namespace {

std::vector<std::string> seen;

// The tag has to be a C string once this runs. Tests that register it with a null tag leave the
// event unset, so the null is not read.
void completion(void *tag)
{
    seen.push_back(static_cast<const char *>(tag));
}

// Belongs on the last completion a test expects, because whatever would be handled after the
// finish request may not be recorded.
void completionAndFinish(void *tag)
{
    completion(tag);
    ZQ_Engine_ProcessFinish();
}

using IOTest = EngineTest;

// Owns the events a test creates. The destructor runs at the end of the test body, before the
// fixture's TearDown.
struct OwnedEvents {
    std::vector<ZQ_OS_Event *> list;
    ZQ_OS_Event *add()
    {
        ZQ_OS_Event *e = nullptr;
        EXPECT_EQ(ZQ_OS_EventCreate(FALSE, FALSE, &e), ZQ_RSNoError);
        list.push_back(e);
        return e;
    }
    ~OwnedEvents()
    {
        for (auto *e : list) {
            // Abandon comes before close, so that the engine does not keep a registration for a
            // closed event. The result is ignored because an event may have been refused or
            // already abandoned.
            ZQ_Engine_IOAbandon_NT(e);
            ZQ_OS_EventClose(e);
        }
    }
};

TEST_F(IOTest, SixtySecondRegistrationIsRefused)
{
    OwnedEvents events;
    /* The suspend component holds two registrations of its own. */
    int accepted = 2;
    ZQ_RS rs;
    // Registers fresh events until one is refused. With a limit of M, M - 2 of them succeed and
    // the list ends with M - 1 entries, the last being the refused one.
    while ((rs = ZQ_Engine_IORegister_NT(events.add(), completion, nullptr)) == ZQ_RSNoError)
        accepted++;
    EXPECT_EQ(rs, ZQ_RSTooManyIOs);
    EXPECT_EQ(accepted, ZQ_ENGINE_MAX_IOS);
    ZQ_OS_Event *oneShot = nullptr;
    // A one-shot registration draws on the same limit as a lasting one.
    EXPECT_EQ(ZQ_Engine_IOPrepare_NT(completion, nullptr, &oneShot), ZQ_RSTooManyIOs);
    EXPECT_EQ(ZQ_Engine_IOAbandon_NT(events.list[0]), ZQ_RSNoError);
    // Abandoning the first event freed one place, so the event refused by the loop above is now
    // accepted.
    EXPECT_EQ(ZQ_Engine_IORegister_NT(events.list.back(), completion, nullptr), ZQ_RSNoError);
}

TEST_F(IOTest, SameEventTwiceIsRefused)
{
    OwnedEvents events;
    ZQ_OS_Event *e = events.add();
    ASSERT_EQ(ZQ_Engine_IORegister_NT(e, completion, nullptr), ZQ_RSNoError);
    // The event alone identifies a registration here: a second one is refused, not merged or
    // replaced.
    EXPECT_EQ(ZQ_Engine_IORegister_NT(e, completion, nullptr), ZQ_RSAlreadyExists);
}

TEST_F(IOTest, OneShotRegistrationCompletesOnce)
{
    seen.clear();
    ZQ_OS_Event *io = nullptr;
    ASSERT_EQ(ZQ_Engine_IOPrepare_NT(completionAndFinish, const_cast<char *>("once"), &io), ZQ_RSNoError);
    // Set before the loop starts, so the signalled state has to last until ZQ_Engine_Process looks
    // at it.
    ZQ_OS_EventSet(io);  // the operation completes
    ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
    EXPECT_EQ(seen, std::vector<std::string>{"once"});
    // Completion already removed the one-shot registration, so there is nothing left to abandon.
    EXPECT_EQ(ZQ_Engine_IOAbandon_NT(io), ZQ_RSNotFound);
}

TEST_F(IOTest, EarlierRegistrationIsHandledFirstOneATurn)
{
    seen.clear();
    OwnedEvents events;
    ZQ_OS_Event *first = events.add();
    ZQ_OS_Event *second = events.add();
    ASSERT_EQ(ZQ_Engine_IORegister_NT(first, completion, const_cast<char *>("first")), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_IORegister_NT(second, completionAndFinish, const_cast<char *>("second")), ZQ_RSNoError);
    // The events are set in the reverse of their registration order; a loop that followed the
    // order of setting would put "second" in front and fail the comparison.
    ZQ_OS_EventSet(second);
    ZQ_OS_EventSet(first);
    ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
    EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
}

TEST_F(IOTest, QuitMessageEndsTheLoop)
{
    ASSERT_EQ(ZQ_OS_MessagePost(nullptr, ZQ_WM_QUIT, 0, 0), ZQ_RSNoError);
    // A quit message ends the loop with an error status, unlike ZQ_Engine_ProcessFinish, after
    // which the other tests get ZQ_RSNoError.
    EXPECT_EQ(ZQ_Engine_Process(), ZQ_RSInternalInconsistency);
}

std::vector<std::string> handled;

void onSignal(int32_t signalNumber, void *tag)
{
    // Tag and number are joined so that one comparison covers order, handler and signal: "a" with
    // signal 10 becomes "a:10".
    handled.push_back(std::string(static_cast<const char *>(tag)) + ":" + std::to_string(signalNumber));
}

void onSignalFinish(int32_t signalNumber, void *tag)
{
    onSignal(signalNumber, tag);
    ZQ_Engine_ProcessFinish();
}

// Queued as a task, so that the signal is raised while the loop is running.
void raiseUsr1(void *)
{
    raise(SIGUSR1);
}

TEST_F(IOTest, RealSignalRunsItsHandlersInCreationOrder)
{
    handled.clear();
    ZQ_Res_Handle a, b, other;
    ASSERT_EQ(ZQ_Engine_SignalHandlerCreate(SIGUSR1, onSignal, const_cast<char *>("a"), &a), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_SignalHandlerCreate(SIGUSR1, onSignalFinish, const_cast<char *>("b"), &b), ZQ_RSNoError);
    // A handler for a different signal; its tag must not turn up in handled.
    ASSERT_EQ(ZQ_Engine_SignalHandlerCreate(SIGUSR2, onSignal, const_cast<char *>("other"), &other), ZQ_RSNoError);
    ZQ_Engine_ProcessQueueTask(raiseUsr1, nullptr, 0);
    ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
    const std::string n = std::to_string(SIGUSR1);
    EXPECT_EQ(handled, (std::vector<std::string>{"a:" + n, "b:" + n}));
    EXPECT_EQ(ZQ_Engine_SignalHandlerDestroy(&a), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_SignalHandlerDestroy(&a), ZQ_RSNotFound);
}

TEST_F(IOTest, SignalNumbersFrom23AreRefused)
{
    ZQ_Res_Handle h;
    EXPECT_EQ(ZQ_Engine_SignalHandlerCreate(ZQ_ENGINE_SIGNALS, onSignal, nullptr, &h), ZQ_RSBadSignal);
    const CapturedAlert *a = findAlert("Signal", 58);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->level, 3);
    EXPECT_EQ(a->params, (std::vector<std::string>{"23", "Bad signal"}));
    // SIGKILL lies within the number range but cannot be caught, so it is refused for a different
    // reason than ZQ_ENGINE_SIGNALS, the first number past the range.
    EXPECT_EQ(ZQ_Engine_SignalHandlerCreate(SIGKILL, onSignal, nullptr, &h), ZQ_RSBadSignal);
}

std::vector<std::pair<std::string, uint32_t>> notified;

void onNotifyA(void *tag, uint32_t type)
{
    notified.emplace_back(static_cast<const char *>(tag), type);
}

// Has the same body as onNotifyA but must be a separate function: the callback identifies a
// registration, both when a duplicate is refused and when one is deregistered.
void onNotifyB(void *tag, uint32_t type)
{
    notified.emplace_back(static_cast<const char *>(tag), type);
}

TEST_F(IOTest, NotificationsReachMatchingMasks)
{
    notified.clear();
    ASSERT_EQ(ZQ_Engine_SuspendRegister(5, onNotifyA, const_cast<char *>("mask5")), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_SuspendRegister(2, onNotifyB, const_cast<char *>("mask2")), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_SuspendRegister(1, onNotifyA, nullptr), ZQ_RSAlreadyExists);
    // Masks are tested bit by bit: 5 & 4 is 4, so "mask5" is told, while 2 & 4 is 0, so "mask2" is
    // not.
    ZQ_Engine_SuspendNotifyAll(4);
    EXPECT_EQ(notified, (std::vector<std::pair<std::string, uint32_t>>{{"mask5", 4}}));
    EXPECT_EQ(ZQ_Engine_SuspendDeregister(onNotifyB), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_SuspendDeregister(onNotifyB), ZQ_RSNotFound);
}

void raiseTerm(void *)
{
    raise(SIGTERM);
}

std::chrono::steady_clock::time_point logoffDeadline;

/* Ends the loop once the log-off notification has arrived (or the deadline
 * has passed), checking every 5 ms. */
void awaitLogoff(void *)
{
    // The first loop run left one entry, so two entries mean that the log-off has arrived.
    if (notified.size() >= 2 || std::chrono::steady_clock::now() > logoffDeadline) {
        ZQ_Engine_ProcessFinish();
        return;
    }
    ZQ_Res_Handle t;
    ZQ_Engine_TimerCreate(0, 5, awaitLogoff, nullptr, &t);
}

TEST_F(IOTest, TerminationSignalBecomesShutdownThenLogoff)
{
    notified.clear();
    ZQ_Engine_ClockVirtual(TRUE);
    ASSERT_EQ(ZQ_Engine_SuspendRegister(7, onNotifyA, const_cast<char *>("all")), ZQ_RSNoError);
    ZQ_Engine_ProcessQueueTask(raiseTerm, nullptr, 0);
    /* The shut-down notification and request come first... */
    ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
    EXPECT_EQ(notified, (std::vector<std::pair<std::string, uint32_t>>{{"all", 4}}));
    EXPECT_NE(findAlert("Process", 50), nullptr);
    EXPECT_NE(findAlert("Engine", 102), nullptr);
    /* ...and the log-off in a later turn. The console handler sets it from
     * its own OS thread, so wait for it on the real clock (bounded). */
    ZQ_Engine_ClockVirtual(FALSE);
    logoffDeadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    ZQ_Res_Handle t;
    ASSERT_EQ(ZQ_Engine_TimerCreate(0, 0, awaitLogoff, nullptr, &t), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
    // If the deadline ended the loop instead, the second pair is absent and the test fails here
    // rather than hanging.
    EXPECT_EQ(notified, (std::vector<std::pair<std::string, uint32_t>>{{"all", 4}, {"all", 2}}));
    EXPECT_NE(findAlert("Process", 48), nullptr);
}

void postPower(void *)
{
    ZQ_OS_Window *w = _ZQ_Engine_SuspendWindow();
    ZQ_OS_MessagePost(w, ZQ_WM_POWERBROADCAST, ZQ_PBT_APMSUSPEND, 0);
    ZQ_OS_MessagePost(w, ZQ_WM_POWERBROADCAST, ZQ_PBT_APMRESUMESUSPEND, 0);
    ZQ_OS_MessagePost(w, ZQ_WM_QUERYENDSESSION, 0, 0);
    ZQ_OS_MessagePost(w, ZQ_WM_ENDSESSION, 1, 0);
}

TEST_F(IOTest, PowerAndSessionMessagesAreNotified)
{
    notified.clear();
    ASSERT_EQ(ZQ_Engine_SuspendRegister(7, onNotifyA, const_cast<char *>("all")), ZQ_RSNoError);
    ZQ_Engine_ProcessQueueTask(postPower, nullptr, 0);
    ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);  // the session end shuts down
    EXPECT_EQ(notified, (std::vector<std::pair<std::string, uint32_t>>{{"all", 1}, {"all", 2}}));
    EXPECT_NE(findAlert("Process", 81), nullptr);
    EXPECT_NE(findAlert("Process", 82), nullptr);
    EXPECT_NE(findAlert("Process", 50), nullptr);
}

// Uses plain TEST, not the fixture, so no SetUp starts the engine beforehand.
TEST(IOLifeCycle, NotStarted)
{
    ZQ_OS_Event *e = nullptr;
    // Starts at a non-zero value, so that the 0 expected below shows ZQ_Engine_IOWait wrote it
    // even though it failed.
    int32_t check = 5;
    EXPECT_EQ(ZQ_Engine_IOPrepare_NT(completion, nullptr, &e), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_IOWait(&check, 0), ZQ_RSNotInitialized);
    EXPECT_EQ(check, 0);
    ZQ_Res_Handle h;
    EXPECT_EQ(ZQ_Engine_SignalHandlerCreate(SIGUSR1, onSignal, nullptr, &h), ZQ_RSNotInitialized);
}

}  // namespace
