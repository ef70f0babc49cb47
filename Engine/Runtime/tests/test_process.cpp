/*
 * Drives the engine's dispatcher through queued tasks, completions, timers, waited events and the
 * whole cycle from start to stop. Tests on the EngineTest fixture get a started engine, queue work
 * and run the loop until something ends it; those on ProcessLifeCycle call PreProcess, Process and
 * PostProcess themselves, in that order. Callbacks leave their traces in namespace-level
 * variables, which outlive a test, so a test clears those it compares as a whole. Steps swapped in
 * the engine's global tables by a single test are put back before it ends.
 */
#include <string.h>
#include <unistd.h>

#include <thread>

#include "engine_test.h"
#include "zq_module.h"
#include "zq_io.h"
#include "zq_osevent.h"
#include "module_internal.h"

namespace {

/* No module libraries here: only the engine's own module takes part. */
ZQ_RS engineModuleOnly(void)
{
    ZQ_RS rs = _ZQ_Engine_ModulesQuery();
    return rs != ZQ_RSNoError ? rs : _ZQ_Engine_ModulesPrioritize();
}
// The comma expression makes the assignment during static initialization, before any test runs;
// the constant exists only to carry it. The replaced step then holds for the whole program.
const bool engineOnly = (_ZQ_Engine_Modules.prepare = engineModuleOnly, true);


std::vector<std::string> trail;

// Expects a C string queued with size 0. The pointer itself is passed on, so the string has to
// live until the task has run; the tests use literals.
void note(void *data)
{
    trail.push_back(static_cast<const char *>(data));
}

struct Sized {
    const void *seen = nullptr;
    unsigned char bytes[16];
};
Sized sizedSeen;

// Reads 16 bytes whatever size was queued, so the data behind the pointer must be at least that
// long. Keeping the pointer as well shows whether the task got the caller's memory or a copy.
void copyTask(void *data)
{
    sizedSeen.seen = data;
    memcpy(sizedSeen.bytes, data, 16);
}

using ProcessTest = EngineTest;

TEST_F(ProcessTest, TaskDataIsPassedOrCopied)
{
    static char shared[] = "kept by the caller";
    // Size 0 means that the pointer is handed through, not that there is no data.
    ASSERT_EQ(ZQ_Engine_ProcessQueueTask(copyTask, shared, 0), ZQ_RSNoError);
    ASSERT_EQ(runQueued(), ZQ_RSNoError);
    EXPECT_EQ(sizedSeen.seen, shared);

    unsigned char data[17];
    for (int i = 0; i < 17; i++)
        data[i] = static_cast<unsigned char>(i + 1);
    ASSERT_EQ(ZQ_Engine_ProcessQueueTask(copyTask, data, 16), ZQ_RSNoError);
    memset(data, 0, sizeof data);  // the slot holds its own copy
    // 16 bytes are accepted and 17 refused. The note queued next shows that a refusal leaves the
    // ring usable.
    EXPECT_EQ(ZQ_Engine_ProcessQueueTask(copyTask, data, 17), ZQ_RSBufferOverflow);
    trail.clear();
    ASSERT_EQ(ZQ_Engine_ProcessQueueTask(note, "after the refusal", 0), ZQ_RSNoError);
    ASSERT_EQ(runQueued(), ZQ_RSNoError);
    EXPECT_NE(sizedSeen.seen, static_cast<const void *>(data));
    for (int i = 0; i < 16; i++)
        EXPECT_EQ(sizedSeen.bytes[i], i + 1);
    EXPECT_EQ(trail, std::vector<std::string>{"after the refusal"});
}

std::vector<uint32_t> ranInOrder;

// The data is a copy of the number, read with memcpy so that no alignment is assumed. The task
// with the highest number ends the loop, so all those before it have to run for the test to finish
// normally.
void numbered(void *data)
{
    uint32_t n;
    memcpy(&n, data, sizeof n);
    ranInOrder.push_back(n);
    if (n == ZQ_ENGINE_DEF_MAX_TASKS - 1)
        ZQ_Engine_ProcessFinish();
}

TEST_F(ProcessTest, RingHolds1023TasksAndRunsThemInOrder)
{
    ranInOrder.clear();
    // One task fewer than ZQ_ENGINE_DEF_MAX_TASKS fits. Each call copies n, so the loop may go on
    // changing it.
    for (uint32_t n = 1; n < ZQ_ENGINE_DEF_MAX_TASKS; n++)
        ASSERT_EQ(ZQ_Engine_ProcessQueueTask(numbered, &n, sizeof n), ZQ_RSNoError) << n;
    uint32_t extra = 9999;
    EXPECT_EQ(ZQ_Engine_ProcessQueueTask(numbered, &extra, sizeof extra), ZQ_RSTooMany);
    ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
    ASSERT_EQ(ranInOrder.size(), ZQ_ENGINE_DEF_MAX_TASKS - 1u);
    for (uint32_t i = 0; i < ranInOrder.size(); i++)
        ASSERT_EQ(ranInOrder[i], i + 1);
}

void queuesAnother(void *)
{
    trail.push_back("first");
    ZQ_Engine_ProcessQueueTask(note, const_cast<char *>("queued by first"), 0);
}

void finishesEarly(void *)
{
    trail.push_back("finisher");
    ZQ_Engine_ProcessFinish();
}

// Queues the finish instead of being it. The ring starts as queuesAnother, "second", queuesFinish;
// the first adds "queued by first" at the end and this one adds finishTask behind that. With
// finishTask queued directly in third place, the loop would stop before "queued by first".
void queuesFinish(void *)
{
    ZQ_Engine_ProcessQueueTask(finishTask, nullptr, 0);
}

TEST_F(ProcessTest, TasksQueuedByTasksRunInTheSamePass)
{
    trail.clear();
    ZQ_Engine_ProcessQueueTask(queuesAnother, nullptr, 0);
    ZQ_Engine_ProcessQueueTask(note, const_cast<char *>("second"), 0);
    ZQ_Engine_ProcessQueueTask(queuesFinish, nullptr, 0);
    ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
    EXPECT_EQ(trail, (std::vector<std::string>{"first", "second", "queued by first"}));
}

// A finish takes effect before the next task, even one already queued. That task is not dropped:
// it stays in the ring until runQueued starts the loop again.
TEST_F(ProcessTest, FinishStopsTheLoopRightAfterItsTask)
{
    trail.clear();
    ZQ_Engine_ProcessQueueTask(finishesEarly, nullptr, 0);
    ZQ_Engine_ProcessQueueTask(note, const_cast<char *>("left for later"), 0);
    ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
    EXPECT_EQ(trail, std::vector<std::string>{"finisher"});
    ASSERT_NE(findAlert("Engine", 52), nullptr);
    EXPECT_EQ(findAlert("Engine", 52)->level, 1);
    /* The task left behind runs in the next loop. */
    ASSERT_EQ(runQueued(), ZQ_RSNoError);
    EXPECT_EQ(trail.back(), "left for later");
}

std::vector<std::string> completions;

void opDone(void *tag, ZQ_RS rs)
{
    completions.push_back(std::string(static_cast<const char *>(tag)) + ":" + std::to_string(rs));
}

// Ends the loop only when it is the third completion recorded, so the test relies on "c" coming
// after "a" and "b".
void ioDone(void *tag, ZQ_RS rs, uint32_t bytes)
{
    completions.push_back(std::string(static_cast<const char *>(tag)) + ":" + std::to_string(rs) + ":" +
                          std::to_string(bytes));
    if (completions.size() == 3)
        ZQ_Engine_ProcessFinish();
}

void noop(void *) {}

TEST_F(ProcessTest, CompletionsThatMeetAFullRingAreKeptInOrder)
{
    completions.clear();
    // Leaves exactly one free place: the loop queues ZQ_ENGINE_DEF_MAX_TASKS - 2 tasks, and
    // completion "a" takes the last.
    for (int n = 1; n < ZQ_ENGINE_DEF_MAX_TASKS - 1; n++)
        ASSERT_EQ(ZQ_Engine_ProcessQueueTask(noop, nullptr, 0), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_ProcessQueueOpCompletion(opDone, const_cast<char *>("a"), 0), ZQ_RSNoError);
    /* The ring is full now: the task call is refused, completions wait. */
    EXPECT_EQ(ZQ_Engine_ProcessQueueTask(noop, nullptr, 0), ZQ_RSTooMany);
    // A completion has no caller that could try again later, so a full ring must not refuse it.
    // "b" and "c" are accepted and run after "a", with their result codes and the byte count
    // intact.
    EXPECT_EQ(ZQ_Engine_ProcessQueueOpCompletion(opDone, const_cast<char *>("b"), ZQ_RSTimedOut), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_ProcessQueueIOCompletion(ioDone, const_cast<char *>("c"), ZQ_RSDisconnected, 4096),
              ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
    EXPECT_EQ(completions, (std::vector<std::string>{"a:0", "b:420064", "c:420027:4096"}));
}

/* Counts the turns of the busy event; the first one sets the timer, so that
 * the timer is only due once events are already arriving (however slowly the
 * loop gets to its first wait). */
void stampEvent(void *tag)
{
    if (++*static_cast<int *>(tag) == 1) {
        ZQ_Res_Handle timer;
        ASSERT_EQ(ZQ_Engine_TimerCreate(0, 20000, finishTimer, nullptr, &timer), ZQ_RSNoError);
    }
}

TEST_F(ProcessTest, DueTimersRunEvenWhileEventsKeepArriving)
{
    /* An event that is always set: no wait ever times out. */
    ZQ_OS_Event *busy = nullptr;
    ASSERT_EQ(ZQ_OS_EventCreate(TRUE, TRUE, &busy), ZQ_RSNoError);
    int turns = 0;
    // The event calls back with the address of a local variable, so it has to be abandoned before
    // the test returns.
    ASSERT_EQ(ZQ_Engine_IORegister_NT(busy, stampEvent, &turns), ZQ_RSNoError);
    // Only the timer ends this loop. If arriving events kept timers from running, the call would
    // never return.
    ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
    EXPECT_GT(turns, 1);
    // Abandoned before it is closed, so that the dispatcher never holds a closed event.
    EXPECT_EQ(ZQ_Engine_IOAbandon_NT(busy), ZQ_RSNoError);
    ZQ_OS_EventClose(busy);
}

// 2 is SIGINT. Calling the entry from a task gives the same path without a real signal to the test
// program. No finish is queued: the shutdown that follows has to end the loop.
void ctrlC(void *)
{
    ZQ_Engine_SignalRaised(2);
}

TEST_F(ProcessTest, ControlCRaisesItsAlertAndShutsDown)
{
    ZQ_Engine_ProcessQueueTask(ctrlC, nullptr, 0);
    ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
    ASSERT_NE(findAlert("Engine", 51), nullptr);
    EXPECT_NE(findAlert("Engine", 102), nullptr);
    EXPECT_NE(findAlert("Engine", 52), nullptr);
}

/* The engine started whole, as the host starts it, from the test
 * configuration in the current directory, its HTTP server on a port no
 * other test holds. */
class ProcessLifeCycle : public ::testing::Test {
protected:
    // Starts nothing; each test decides when PreProcess runs. The port setting is global, so
    // TearDown takes it back.
    void SetUp() override
    {
        writeTestConfig();
        ZQ_Engine_HTTPAnyPort(TRUE);
    }
    void TearDown() override { ZQ_Engine_HTTPAnyPort(FALSE); }
};

TEST_F(ProcessLifeCycle, NothingRunsBeforeTheStart)
{
    EXPECT_EQ(ZQ_Engine_Process(), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_ProcessFinish(), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_ProcessQueueTask(noop, nullptr, 0), ZQ_RSNotInitialized);
    ZQ_Engine_ProcessShutdown();  // nothing to shut down
}

TEST_F(ProcessLifeCycle, ShutdownFromAnotherThreadEndsAnUnboundedWait)
{
    // This fixture installs no alert capture, so the test sets it before the start and removes it
    // at the end.
    capturedAlerts().clear();
    _ZQ_Engine_AlertRaiseSet(captureAlert);
    ASSERT_EQ(ZQ_Engine_PreProcess(nullptr), ZQ_RSNoError);
    // The 50 ms give the main thread time to enter its wait. No test task or timer is pending, so
    // the call from this thread has to wake the dispatcher.
    std::thread other([] {
        usleep(50000);
        ZQ_Engine_ProcessShutdown();
    });
    // EXPECT and not ASSERT: an early return would destroy a thread that was not joined, which
    // terminates the program.
    EXPECT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
    other.join();
    EXPECT_NE(findAlert("Engine", 102), nullptr);
    EXPECT_NE(findAlert("Engine", 52), nullptr);
    EXPECT_EQ(ZQ_Engine_PostProcess(), ZQ_RSNoError);
    _ZQ_Engine_AlertRaiseSet(nullptr);
}

/* Module steps of a test: a start-up chain that ends when told. */
int shutdownSteps = 0;
// Takes the place of the modules' shutdown step, and therefore has to bring about the end of the
// loop itself.
ZQ_RS countShutdown(void)
{
    shutdownSteps++;
    trail.push_back("module shutdown");
    return ZQ_Engine_ProcessQueueTask(finishTask, nullptr, 0);
}

void startupEnds(void *)
{
    trail.push_back("startup done");
    _ZQ_Engine_ProcessStartupDone();
}

// Asks for the shutdown twice while the chain is still open, then leaves the end of the chain to a
// timer. A shutdown that did not wait would put "module shutdown" ahead of "startup done" in the
// trail.
void startupBegins(void *)
{
    trail.push_back("startup");
    ZQ_Engine_ProcessShutdown();  // arrives during the chain
    ZQ_Engine_ProcessShutdown();
    ZQ_Res_Handle timer;
    ZQ_Engine_TimerCreate(1, 0, startupEnds, nullptr, &timer);
}

ZQ_RS slowStartup(void)
{
    return ZQ_Engine_ProcessQueueTask(startupBegins, nullptr, 0);
}

TEST_F(ProcessLifeCycle, ShutdownDuringTheStartupChainWaitsAndHappensOnce)
{
    ZQ_Engine_ModuleSteps saved = _ZQ_Engine_Modules;
    _ZQ_Engine_Modules.startup = slowStartup;
    _ZQ_Engine_Modules.shutdown = countShutdown;
    trail.clear();
    shutdownSteps = 0;
    // With the virtual clock the timer of the chain needs no real waiting.
    ZQ_Engine_ClockVirtual(TRUE);
    ASSERT_EQ(ZQ_Engine_PreProcess(nullptr), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
    EXPECT_EQ(trail, (std::vector<std::string>{"startup", "startup done", "module shutdown"}));
    EXPECT_EQ(shutdownSteps, 1);
    EXPECT_EQ(ZQ_Engine_PostProcess(), ZQ_RSNoError);
    ZQ_Engine_ClockVirtual(FALSE);
    _ZQ_Engine_Modules = saved;
}

std::vector<std::string> stops;
// Named arrays, because a string literal cannot be a template argument.
const char kEvent[] = "Event";
const char kTable[] = "Table";
const char kModules[] = "Modules";
const char kMessage[] = "Message";

/* A stop that records the name of the component it stands in for. */
template <const char *Name>
ZQ_RS recordedStop(void)
{
    stops.push_back(Name);
    return ZQ_RSNoError;
}

TEST_F(ProcessLifeCycle, TableStopsBeforeModules)
{
    const char *names[] = {kEvent, kTable, kModules, kMessage};
    // A component's stop takes no argument that could tell which one is meant, so each name gets
    // its own instance of the template. The entries match names index by index.
    ZQ_RS (*recorders[])(void) = {recordedStop<kEvent>, recordedStop<kTable>, recordedStop<kModules>,
                                  recordedStop<kMessage>};
    ZQ_RS (*saved[4])(void);
    for (int i = 0; i < 4; i++) {
        saved[i] = _ZQ_Engine_ComponentFind(names[i])->stop;
        _ZQ_Engine_ComponentFind(names[i])->stop = recorders[i];
    }
    stops.clear();
    ASSERT_EQ(ZQ_Engine_PreProcess(nullptr), ZQ_RSNoError);
    ZQ_Engine_ProcessShutdown();  // on the dispatcher: queued at once
    EXPECT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_PostProcess(), ZQ_RSNoError);
    EXPECT_EQ(stops, (std::vector<std::string>{"Event", "Table", "Modules", "Message"}));
    /* The recorders stood in for the real stops: those components stop
     * now, in the same order, so that the next test finds them stopped. */
    for (int i = 0; i < 4; i++) {
        _ZQ_Engine_ComponentFind(names[i])->stop = saved[i];
        EXPECT_EQ(saved[i](), ZQ_RSNoError) << names[i];
    }
}

ZQ_RS failingStart(const char *)
{
    return ZQ_RSSyntaxError;
}

TEST_F(ProcessLifeCycle, AFailingComponentStartEndsThePreProcess)
{
    ZQ_Engine_Component *config = _ZQ_Engine_ComponentFind("Config");
    ASSERT_NE(config, nullptr);
    // A copy of the whole entry, so that the real start can be put back after the test has changed
    // it twice.
    const ZQ_Engine_Component saved = *config;
    config->start = failingStart;
    EXPECT_EQ(ZQ_Engine_PreProcess(nullptr), ZQ_RSSyntaxError);
    config->start = nullptr;
    EXPECT_EQ(ZQ_Engine_Process(), ZQ_RSNotInitialized);  // nothing after it started
    EXPECT_EQ(_ZQ_Engine_ComponentFind("NoSuchComponent"), nullptr);
    *config = saved;
}

}  // namespace
