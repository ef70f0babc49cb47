/*
 * Checks one wait that serves events, window messages and file descriptors together. A wait
 * returns the index of a set event, or reports input when messages or descriptors are ready; it
 * runs no callbacks itself. ZQ_OS_MessagesDispatch then runs them on the calling thread, and they
 * note what they got in structures the tests own. Those structures must therefore outlive the
 * registration or window that points to them. Timeouts are in milliseconds: 0 only looks, -1 waits
 * without limit.
 */
#include <gtest/gtest.h>
#include <poll.h>
#include <stdio.h>
#include <time.h>
#include <unistd.h>

#include <array>
#include <thread>
#include <vector>

#include "zq_osevent.h"
#include "zq_oswait.h"
#include "zq_status.h"

namespace {

// Owns a list of events and closes them at the end of the scope. Each bool makes one event: true
// for manual reset, false for one that a wait takes. The position in the list is the index a wait
// returns.
struct Events {
    std::vector<ZQ_OS_Event *> list;
    Events(std::initializer_list<bool> manual)
    {
        for (bool m : manual) {
            ZQ_OS_Event *e = nullptr;
            // A constructor cannot use the ASSERT macros, which return from the function, so a
            // failure is recorded and construction goes on.
            EXPECT_EQ(ZQ_OS_EventCreate(m, FALSE, &e), ZQ_RSNoError);
            list.push_back(e);
        }
    }
    ~Events()
    {
        for (auto *e : list)
            ZQ_OS_EventClose(e);
        ZQ_OS_WaitReset();
    }
    ZQ_OS_Event *operator[](size_t i) { return list[i]; }
    int wait(int32_t ms) { return ZQ_OS_Wait(list.data(), list.size(), ms); }
};

struct Received {
    std::vector<uint32_t> msgs;
    std::vector<uintptr_t> params;
};

// The context must be a Received pointer exactly, because the cast from void * cannot adjust an
// address.
intptr_t record(ZQ_OS_Window *, void *context, uint32_t msg, uintptr_t wParam, intptr_t)
{
    auto *r = static_cast<Received *>(context);
    r->msgs.push_back(msg);
    r->params.push_back(wParam);
    return 0;
}

/* A window whose messages are recorded; the test destroys it. */
struct Recorder : Received {
    ZQ_OS_Window *w = nullptr;
    // Members are initialised in order of declaration, so w must stay above this line: placed
    // below, its nullptr would overwrite the window just created.
    ZQ_RS created = ZQ_OS_WindowCreate(record, static_cast<Received *>(this), &w);
};

/* A pipe, closed at the end of the scope unless shut before. */
struct Pipe {
    int fd[2] = {-1, -1};
    // Must follow fd for the same reason: the initialiser of fd would otherwise wipe out the two
    // descriptors.
    int made = pipe(fd);

    ~Pipe() { shut(); }
    int operator[](int i) const { return fd[i]; }
    void shut()
    {
        for (int &f : fd) {
            if (f >= 0)
                close(f);
            // Makes a second shut, such as the destructor's, do nothing. The old number may by
            // then belong to another open file.
            f = -1;
        }
    }
};

TEST(Wait, AutoResetEventIsTakenByTheWait)
{
    Events ev({false});
    ASSERT_EQ(ZQ_OS_EventSet(ev[0]), ZQ_RSNoError);
    ASSERT_EQ(ZQ_OS_EventSet(ev[0]), ZQ_RSNoError);  // still one signal
    EXPECT_EQ(ev.wait(-1), 0);
    EXPECT_FALSE(ZQ_OS_EventIsSet(ev[0]));
    EXPECT_EQ(ev.wait(0), ZQ_OS_WAIT_TIMEOUT);
}

TEST(Wait, ManualResetEventStaysSetUntilReset)
{
    Events ev({true});
    ZQ_OS_EventSet(ev[0]);
    EXPECT_EQ(ev.wait(0), 0);
    EXPECT_EQ(ev.wait(0), 0);
    ZQ_OS_EventReset(ev[0]);
    EXPECT_EQ(ev.wait(0), ZQ_OS_WAIT_TIMEOUT);
}

TEST(Wait, LowestEventWinsAndInputComesLast)
{
    Events ev({false, false, false});
    Recorder r;
    ASSERT_EQ(r.created, ZQ_RSNoError);
    ZQ_OS_Window *w = r.w;
    ASSERT_EQ(ZQ_OS_MessagePost(w, ZQ_WM_USER, 7, 0), ZQ_RSNoError);
    ZQ_OS_EventSet(ev[2]);
    ZQ_OS_EventSet(ev[1]);
    // Events 2 and 1 were set in that order and a message was posted before both, yet the waits
    // give 1, then 2, then input. Each wait takes its auto-reset event, which uncovers the next
    // choice.
    EXPECT_EQ(ev.wait(0), 1);
    EXPECT_EQ(ev.wait(0), 2);
    EXPECT_EQ(ev.wait(0), ZQ_OS_WAIT_INPUT);
    // The wait has reported the message but not delivered it; that is left to the dispatch.
    EXPECT_TRUE(r.msgs.empty());
    EXPECT_EQ(ZQ_OS_MessagesDispatch(), ZQ_RSNoError);
    ASSERT_EQ(r.msgs.size(), 1u);
    EXPECT_EQ(r.params[0], 7u);
    EXPECT_EQ(ev.wait(0), ZQ_OS_WAIT_TIMEOUT);
    ZQ_OS_WindowDestroy(w);
}

/* No events, and a window whose messages are recorded. */
class WaitWindow : public ::testing::Test {
protected:
    Events ev{std::initializer_list<bool>{}};
    Recorder r;
};

TEST_F(WaitWindow, QuitEndsTheDispatchAndKeepsLaterMessages)
{
    // The window was made while the fixture was constructed, where no assertion can stop the test,
    // so its result is checked here.
    ASSERT_EQ(r.created, ZQ_RSNoError);
    ZQ_OS_Window *w = r.w;
    ZQ_OS_MessagePost(w, ZQ_WM_USER, 1, 0);
    ZQ_OS_MessagePost(nullptr, ZQ_WM_QUIT, 0, 0);
    ZQ_OS_MessagePost(w, ZQ_WM_USER, 2, 0);
    // A post without a window is accepted for the quit message above, but not for an ordinary one.
    EXPECT_EQ(ZQ_OS_MessagePost(nullptr, ZQ_WM_USER, 0, 0), ZQ_RSInvalidParameter);
    EXPECT_EQ(ev.wait(0), ZQ_OS_WAIT_INPUT);
    // The queue holds 1, quit, 2. This dispatch delivers 1 and stops at the quit, which it reports
    // by this status; 2 stays queued, so the next wait still sees input and the second dispatch
    // delivers it.
    EXPECT_EQ(ZQ_OS_MessagesDispatch(), ZQ_RSInternalInconsistency);
    EXPECT_EQ(r.msgs.size(), 1u);
    EXPECT_EQ(ev.wait(0), ZQ_OS_WAIT_INPUT);
    EXPECT_EQ(ZQ_OS_MessagesDispatch(), ZQ_RSNoError);
    EXPECT_EQ(r.msgs.size(), 2u);
    ZQ_OS_WindowDestroy(w);
}

TEST_F(WaitWindow, DestroyedWindowLosesItsMessages)
{
    ASSERT_EQ(r.created, ZQ_RSNoError);
    ZQ_OS_Window *w = r.w;
    ZQ_OS_MessagePost(w, ZQ_WM_USER, 1, 0);
    ZQ_OS_WindowDestroy(w);
    // The message was still queued when its window went. The dispatch succeeds without calling
    // back for it.
    EXPECT_EQ(ZQ_OS_MessagesDispatch(), ZQ_RSNoError);
    EXPECT_TRUE(r.msgs.empty());
}

struct FdSeen {
    int calls = 0;
    uint32_t revents = 0;
};

void onFd(void *context, int fd, uint32_t revents)
{
    auto *seen = static_cast<FdSeen *>(context);
    seen->calls++;
    seen->revents = revents;
    char c;
    // Takes exactly one byte per call. A pipe holding one byte is then no longer ready, while one
    // holding two still is.
    ASSERT_EQ(read(fd, &c, 1), 1);
}

/* Writes a byte into the pipe: the wait reports input, then the
 * dispatch runs the callbacks. */
void writeAndDispatch(Events &ev, const Pipe &p, char byte)
{
    ASSERT_EQ(write(p[1], &byte, 1), 1);
    EXPECT_EQ(ev.wait(1000), ZQ_OS_WAIT_INPUT);
    EXPECT_EQ(ZQ_OS_MessagesDispatch(), ZQ_RSNoError);
}

/* No events, and a pipe whose reading end the test watches. */
class WaitPipe : public ::testing::Test {
protected:
    Events ev{std::initializer_list<bool>{}};
    Pipe p;
    FdSeen seen;
};

TEST_F(WaitPipe, ReadyDescriptorIsInputAndRunsItsCallback)
{
    ASSERT_EQ(p.made, 0);
    ASSERT_EQ(ZQ_OS_FdRegister(p[0], POLLIN, onFd, &seen), ZQ_RSNoError);
    // A descriptor has one registration at a time; the second attempt leaves the first working, as
    // the callback below shows.
    EXPECT_EQ(ZQ_OS_FdRegister(p[0], POLLIN, onFd, &seen), ZQ_RSAlreadyExists);
    EXPECT_EQ(ev.wait(0), ZQ_OS_WAIT_TIMEOUT);
    writeAndDispatch(ev, p, 'x');
    EXPECT_EQ(seen.calls, 1);
    EXPECT_TRUE(seen.revents & POLLIN);
    /* Silenced: data waits but the descriptor is not watched. */
    ASSERT_EQ(write(p[1], "y", 1), 1);
    // An event mask of 0 keeps the registration, so the descriptor can still be unregistered
    // afterwards.
    EXPECT_EQ(ZQ_OS_FdModify(p[0], 0), ZQ_RSNoError);
    EXPECT_EQ(ev.wait(0), ZQ_OS_WAIT_TIMEOUT);
    EXPECT_EQ(ZQ_OS_FdUnregister(p[0]), ZQ_RSNoError);
    EXPECT_EQ(ZQ_OS_FdUnregister(p[0]), ZQ_RSNotFound);
}

TEST_F(WaitPipe, SilencedDescriptorSpeaksAgainWhenAskedAgain)
{
    ASSERT_EQ(p.made, 0);
    ASSERT_EQ(ZQ_OS_FdRegister(p[0], POLLIN, onFd, &seen), ZQ_RSNoError);
    ASSERT_EQ(write(p[1], "xy", 2), 2);
    EXPECT_EQ(ev.wait(0), ZQ_OS_WAIT_INPUT);
    EXPECT_EQ(ZQ_OS_FdModify(p[0], 0), ZQ_RSNoError);
    // Silencing also withdraws the input that the wait above had already reported but no dispatch
    // had served.
    EXPECT_EQ(ev.wait(0), ZQ_OS_WAIT_TIMEOUT);
    EXPECT_EQ(ZQ_OS_FdModify(p[0], POLLIN), ZQ_RSNoError);
    EXPECT_EQ(ev.wait(0), ZQ_OS_WAIT_INPUT);
    EXPECT_EQ(ZQ_OS_MessagesDispatch(), ZQ_RSNoError);
    // Two bytes were waiting, but one dispatch calls the callback once and leaves the second byte
    // in the pipe.
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(ZQ_OS_FdUnregister(p[0]), ZQ_RSNoError);
}

/* A descriptor forgotten and closed gives its number to the next one,
 * which is watched on its own terms. */
TEST(Wait, ForgottenDescriptorsNumberServesTheNextOne)
{
    Events ev({});
    Pipe p;
    ASSERT_EQ(p.made, 0);
    FdSeen first, second;
    ASSERT_EQ(ZQ_OS_FdRegister(p[0], POLLIN, onFd, &first), ZQ_RSNoError);
    EXPECT_EQ(ev.wait(0), ZQ_OS_WAIT_TIMEOUT);  // now in the system's set
    int number = p[0];
    EXPECT_EQ(ZQ_OS_FdForget(p[0]), ZQ_RSNoError);
    EXPECT_EQ(ZQ_OS_FdForget(p[0]), ZQ_RSNotFound);
    p.shut();
    Pipe q;
    ASSERT_EQ(q.made, 0);
    // The system hands out the lowest free number, so q gets p's old one. This needs both ends of
    // p closed first and nothing opened in between.
    ASSERT_EQ(q[0], number);
    EXPECT_EQ(ev.wait(0), ZQ_OS_WAIT_TIMEOUT);
    ASSERT_EQ(ZQ_OS_FdRegister(q[0], POLLIN, onFd, &second), ZQ_RSNoError);
    EXPECT_EQ(ev.wait(0), ZQ_OS_WAIT_TIMEOUT);
    writeAndDispatch(ev, q, 'z');
    // A leftover of the first registration would show up here, as a call made with the old
    // context.
    EXPECT_EQ(first.calls, 0);
    EXPECT_EQ(second.calls, 1);
    EXPECT_EQ(ZQ_OS_FdUnregister(q[0]), ZQ_RSNoError);
}

void onInvalid(void *context, int fd, uint32_t revents)
{
    auto *seen = static_cast<FdSeen *>(context);
    seen->calls++;
    seen->revents = revents;
    // Unregisters from within its own callback, which the dispatch has to allow. The test's last
    // wait times out because nothing is registered any more.
    ZQ_OS_FdUnregister(fd);
}

/* A descriptor that cannot be watched (a regular file) is reported invalid
 * to its callback, as poll(2) reports a closed one. */
TEST(Wait, UnwatchableDescriptorIsReportedInvalid)
{
    Events ev({});
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    FdSeen seen;
    ASSERT_EQ(ZQ_OS_FdRegister(fileno(f), POLLIN, onInvalid, &seen), ZQ_RSNoError);
    // The wait has no limit, so a descriptor that was silently ignored would hang the test here.
    EXPECT_EQ(ev.wait(-1), ZQ_OS_WAIT_INPUT);
    EXPECT_EQ(ZQ_OS_MessagesDispatch(), ZQ_RSNoError);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_TRUE(seen.revents & POLLNVAL);
    EXPECT_EQ(ev.wait(0), ZQ_OS_WAIT_TIMEOUT);
    fclose(f);
}

TEST(Wait, ManyReadyDescriptorsAreAllServed)
{
    Events ev({});
    std::vector<std::array<int, 2>> pipes(150);
    // Sized in full beforehand, because the addresses of its elements are registered as contexts
    // and growth would move them.
    std::vector<FdSeen> seen(pipes.size());
    for (size_t i = 0; i < pipes.size(); i++) {
        ASSERT_EQ(pipe(pipes[i].data()), 0);
        ASSERT_EQ(ZQ_OS_FdRegister(pipes[i][0], POLLIN, onFd, &seen[i]), ZQ_RSNoError);
        ASSERT_EQ(write(pipes[i][1], "x", 1), 1);
    }
    // Up to four rounds let the ready descriptors be served in batches. Each pipe holds one byte,
    // so however they are split, each callback must run exactly once.
    for (int round = 0; round < 4 && ev.wait(0) == ZQ_OS_WAIT_INPUT; round++)
        EXPECT_EQ(ZQ_OS_MessagesDispatch(), ZQ_RSNoError);
    for (size_t i = 0; i < pipes.size(); i++) {
        EXPECT_EQ(seen[i].calls, 1) << i;
        ZQ_OS_FdUnregister(pipes[i][0]);
        close(pipes[i][0]);
        close(pipes[i][1]);
    }
}

/* The dispatcher's own post needs no wake-up: the wait finds it queued. */
TEST(Wait, OwnPostEndsAnUnboundedWaitAtOnce)
{
    Events ev({false});
    Recorder r;
    ASSERT_EQ(r.created, ZQ_RSNoError);
    ZQ_OS_Window *w = r.w;
    ASSERT_EQ(ZQ_OS_MessagePost(w, ZQ_WM_USER, 5, 0), ZQ_RSNoError);
    EXPECT_EQ(ev.wait(-1), ZQ_OS_WAIT_INPUT);
    /* An event still comes first. */
    ZQ_OS_EventSet(ev[0]);
    EXPECT_EQ(ev.wait(-1), 0);
    EXPECT_EQ(ZQ_OS_MessagesDispatch(), ZQ_RSNoError);
    EXPECT_EQ(r.msgs.size(), 1u);
    EXPECT_EQ(ev.wait(0), ZQ_OS_WAIT_TIMEOUT);
    ZQ_OS_WindowDestroy(w);
}

TEST(Wait, EventSetOnAnotherThreadWakesAnUnboundedWait)
{
    Events ev({false});
    std::thread other([&] {
        // The 20 ms make it likely that the wait is already blocked when the event is set. The
        // result is the same either way, since the event stays set until a wait takes it.
        usleep(20000);
        ZQ_OS_EventSet(ev[0]);
    });
    EXPECT_EQ(ev.wait(-1), 0);
    // The thread must end before ev goes out of scope and closes the event it uses.
    other.join();
}

TEST(Wait, MessagePostedOnAnotherThreadWakesTheWait)
{
    Events ev({});
    Recorder r;
    ASSERT_EQ(r.created, ZQ_RSNoError);
    ZQ_OS_Window *w = r.w;
    // There is no delay here, so the post may come before or during the wait; both must end it.
    std::thread other([&] { ZQ_OS_MessagePost(w, ZQ_WM_USER, 3, 0); });
    EXPECT_EQ(ev.wait(-1), ZQ_OS_WAIT_INPUT);
    // Joined before the window is destroyed, as the thread still posts to it.
    other.join();
    EXPECT_EQ(ZQ_OS_MessagesDispatch(), ZQ_RSNoError);
    EXPECT_EQ(r.msgs.size(), 1u);
    ZQ_OS_WindowDestroy(w);
}

/* A wait in microseconds ends when its time is up, never before, whatever
 * part of a millisecond that is; an event set before it still ends it at
 * once. */
TEST(Wait, AWaitInMicrosecondsEndsNotBeforeItsTime)
{
    Events ev({false});
    // Cut down to whole milliseconds, these would be 0, 0, 1 and 2 ms, and each wait would end too
    // early.
    for (int64_t micros : {1, 999, 1500, 2300}) {
        timespec began{}, ended{};
        clock_gettime(CLOCK_MONOTONIC, &began);
        EXPECT_EQ(ZQ_OS_WaitMicros(ev.list.data(), ev.list.size(), micros), ZQ_OS_WAIT_TIMEOUT) << micros;
        clock_gettime(CLOCK_MONOTONIC, &ended);
        // The nanosecond part may be negative when a second has passed. From 10 s 999999000 ns to
        // 11 s 500000 ns gives 1000000 - 999499 = 501 microseconds.
        const int64_t waited = (ended.tv_sec - began.tv_sec) * 1000000 + (ended.tv_nsec - began.tv_nsec) / 1000;
        EXPECT_GE(waited, micros);
    }
    ZQ_OS_EventSet(ev[0]);
    // The limit is one hour, so only the event already set can end this wait promptly.
    EXPECT_EQ(ZQ_OS_WaitMicros(ev.list.data(), ev.list.size(), 3600000000LL), 0);
}

TEST(Wait, TooManyEventsFail)
{
    // One entry over the limit. The entries can be null, since the call is expected to fail and no
    // real event is needed.
    std::vector<ZQ_OS_Event *> many(ZQ_OS_WAIT_MAX_EVENTS + 1, nullptr);
    EXPECT_EQ(ZQ_OS_Wait(many.data(), many.size(), 0), ZQ_OS_WAIT_FAILED);
}

}  // namespace
