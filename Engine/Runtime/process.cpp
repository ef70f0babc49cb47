/* The dispatcher: the task ring, the loop and the shut-down request. */
#include <pthread.h>
#include <string.h>

#include <algorithm>
#include <deque>
#include <new>
#include <string>

#include "engine_internal.h"
#include "modem_internal.h"
#include "tcp_internal.h"
#include "zq_io.h"
#include "zq_mem.h"
#include "zq_osclock.h"
#include "zq_process.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_timer.h"
#include "zq_trace.h"

namespace {

/* The virtual clock's real step while a peer works on an answer. */
constexpr int32_t kPeerStepMs = 100;
/* Real time spent in the dispatcher's waits (_ZQ_Engine_ProcessWaitedMs). */
int64_t waitedMs = 0;

enum class Shutdown { None, Deferred, Initiated };

struct ProcessState {
    bool moduleInitialized = false;
    bool finishExecuting = false;
    ZQ_Engine_ProcessTask *taskTable = nullptr;
    uint32_t maxTasks = ZQ_ENGINE_DEF_MAX_TASKS;
    uint32_t tri = 0;
    uint32_t twi = 0;
    /* Completions that found the ring full, oldest first. */
    std::deque<ZQ_Engine_ProcessTask> overflow;
    ZQ_Res_Handle sigIntHandle = {0, 0};
    pthread_t dispatcher;
    /* Hand-over of shut-down requests from other threads. */
    ZQ_OS_Event *shutdownRequest = nullptr;
    bool shutdownRegistered = false;
    bool startupActive = false;
    Shutdown shutdown = Shutdown::None;
    /* The failed start of the run, and why. */
    ZQ_RS startFailure = ZQ_RSNoError;
    std::string startFailureReason;
};

ProcessState P;

uint32_t nextSlot(uint32_t i)
{
    return i + 1 == P.maxTasks ? 0 : i + 1;
}

bool ringFull()
{
    return nextSlot(P.twi) == P.tri;
}

/* Puts a task into the next slot; the ring must have room. A task whose data
 * pointer pointed into its own data is pointed at the slot's copy. */
void ringPut(const ZQ_Engine_ProcessTask &task, bool ownData)
{
    uint32_t slot = nextSlot(P.twi);
    ZQ_Engine_ProcessTask &t = P.taskTable[slot];
    t = task;
    if (ownData)
        t.taskDataPtr = &t.data;
    P.twi = slot;
}

void refillFromOverflow()
{
    while (!P.overflow.empty() && !ringFull()) {
        ringPut(P.overflow.front(), true);
        P.overflow.pop_front();
    }
}

ZQ_RS queueCompletion(const ZQ_Engine_ProcessTask &task)
{
    if (P.taskTable == nullptr)
        return ZQ_RSNotInitialized;
    /* Behind completions already waiting, to keep their order. */
    if (P.overflow.empty() && !ringFull()) {
        ringPut(task, true);
        return ZQ_RSNoError;
    }
    try {
        P.overflow.push_back(task);
    } catch (const std::bad_alloc &) {
        return ZQ_RSOutOfMemory;
    }
    ZQ_TRACE_WARN("Engine:Main", "QueueCompletion: ring full, %zu waiting", P.overflow.size());
    return ZQ_RSNoError;
}

void opCompleteTask(void *taskData)
{
    auto *data = static_cast<ZQ_Engine_ProcessTaskData *>(taskData);
    data->op.routine(data->op.tag, data->op.rs);
}

void ioCompleteTask(void *taskData)
{
    auto *data = static_cast<ZQ_Engine_ProcessTaskData *>(taskData);
    data->io.routine(data->io.tag, data->io.rs, data->io.bytes);
}

/* Raises the alert and queues the module shut-down; on the dispatcher. */
void shutdownNow()
{
    if (P.shutdown == Shutdown::Initiated) {
        ZQ_TRACE_INFO("Engine:Main", "Shutdown: already in progress");
        return;
    }
    if (P.startupActive) {
        ZQ_TRACE_INFO("Engine:Main", "Shutdown: deferred until the modules have started");
        P.shutdown = Shutdown::Deferred;
        return;
    }
    ZQ_ENGINE_ALERT("Engine", 102, 2);
    ZQ_RS rs = _ZQ_Engine_Modules.shutdown();
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:Main", "Shutdown: failed (%s)", ZQ_RS_ToString(rs));
        P.shutdown = Shutdown::None;  // a later request tries again
        return;
    }
    P.shutdown = Shutdown::Initiated;
}

void shutdownRequested(void *)
{
    shutdownNow();
}

void unregisterShutdownRequest()
{
    if (P.shutdownRegistered) {
        ZQ_Engine_IOAbandon_NT(P.shutdownRequest);
        P.shutdownRegistered = false;
    }
}

ZQ_RS processLoop()
{
    for (;;) {
        /* Run tasks, completions held back by a full ring first. */
        for (;;) {
            refillFromOverflow();
            if (P.tri == P.twi)
                break;
            P.tri = nextSlot(P.tri);
            ZQ_Engine_ProcessTask &t = P.taskTable[P.tri];
            t.function(t.taskDataPtr);
            if (P.finishExecuting)
                return ZQ_RSNoError;
        }
        int32_t timeout = -1;
        ZQ_RS rs = ZQ_Engine_TimeoutValueGet(&timeout);
        if (rs != ZQ_RSNoError)
            return rs;
        /* A virtual clock does not sleep: when nothing is ready it jumps to
         * the end of the wait. While a peer on the network works on an
         * answer (or a modem on a command's) it moves in real steps
         * instead, so that time the peer spends never counts faster than
         * it passes. */
        const bool virtualClock = _ZQ_Engine_ClockIsVirtual();
        const bool jumps = timeout > 0 && virtualClock;
        int32_t wait = timeout;
        if (jumps)
            wait = _ZQ_Engine_TcpAwaitingPeer() || _ZQ_Engine_ModemAwaitingPeer() ? std::min(timeout, kPeerStepMs) : 0;
        /* On the real clock the wait ends when the timer is due, to the
         * microsecond: a wait in whole milliseconds would end up to one
         * late, by as much as the work before it left of a millisecond,
         * so that what that work cost would show in when the timer ran. */
        int64_t waitMicros = wait < 0 ? -1 : static_cast<int64_t>(wait) * 1000;
        if (!virtualClock && timeout > 0) {
            rs = _ZQ_Engine_TimeoutMicros(&waitMicros);
            if (rs != ZQ_RSNoError)
                return rs;
        }
        int32_t checkTimers = 0;
        ZQ_Time waitBegan, waitEnded, waited;
        ZQ_OS_MonotonicNow(&waitBegan);
        rs = _ZQ_Engine_IOWaitMicros(&checkTimers, waitMicros);
        ZQ_OS_MonotonicNow(&waitEnded);
        if (ZQ_Time_Diff(&waitEnded, &waitBegan, &waited) == ZQ_RSNoError)
            waitedMs += static_cast<int64_t>(waited.secs) * 1000 + waited.msecs / 1000;
        if (rs != ZQ_RSNoError)
            return rs;
        if (checkTimers && jumps)
            _ZQ_Engine_ClockAdvanceMs(wait > 0 ? wait : timeout);
        if (P.finishExecuting)
            return ZQ_RSNoError;
        /* After every wait, not only a timed-out one: steady input must not
         * hold due timers back. */
        ZQ_Engine_TimerDispatch();
    }
}

/* A task of function with every other byte zero. */
ZQ_Engine_ProcessTask blankTask(ZQ_Engine_TaskFunction function)
{
    ZQ_Engine_ProcessTask task;
    memset(static_cast<void *>(&task), 0, sizeof task);
    task.function = function;
    return task;
}

}  // namespace

int64_t _ZQ_Engine_ProcessWaitedMs(void)
{
    return waitedMs;
}

ZQ_RS _ZQ_Engine_ProcessLibStart(void)
{
    if (P.moduleInitialized)
        return ZQ_RSNoError;
    ZQ_TRACE_INFO("Engine:Main", "ProcessLibStart");
    P.taskTable = static_cast<ZQ_Engine_ProcessTask *>(ZQ_Mem_Alloc(sizeof(ZQ_Engine_ProcessTask) * P.maxTasks));
    if (P.taskTable == nullptr) {
        ZQ_TRACE_FAIL("Engine:Main", "ProcessLibStart: failed (%s)", ZQ_RS_ToString(ZQ_RSOutOfMemory));
        return ZQ_RSOutOfMemory;
    }
    memset(static_cast<void *>(P.taskTable), 0, sizeof(ZQ_Engine_ProcessTask) * P.maxTasks);
    P.tri = P.twi = 0;
    ZQ_RS rs = ZQ_OS_EventCreate(FALSE, FALSE, &P.shutdownRequest);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Engine_SignalHandlerCreate(2, ZQ_Engine_ProcessCtrlC, nullptr, &P.sigIntHandle);
    if (rs != ZQ_RSNoError) {
        ZQ_OS_EventClose(P.shutdownRequest);
        P.shutdownRequest = nullptr;
        ZQ_Mem_Free(P.taskTable);
        P.taskTable = nullptr;
        ZQ_TRACE_FAIL("Engine:Main", "ProcessLibStart: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    P.dispatcher = pthread_self();
    P.startupActive = false;
    P.shutdown = Shutdown::None;
    P.startFailure = ZQ_RSNoError;
    P.startFailureReason.clear();
    P.finishExecuting = false;
    P.moduleInitialized = true;
    ZQ_TRACE_INFO("Engine:Main", "ProcessLibStart: success");
    return ZQ_RSNoError;
}

ZQ_RS _ZQ_Engine_ProcessLibStop(void)
{
    if (!P.moduleInitialized)
        return ZQ_RSNoError;
    ZQ_TRACE_INFO("Engine:Main", "ProcessLibStop");
    unregisterShutdownRequest();
    ZQ_Engine_SignalHandlerDestroy(&P.sigIntHandle);
    ZQ_OS_EventClose(P.shutdownRequest);
    P.shutdownRequest = nullptr;
    ZQ_Mem_Free(P.taskTable);
    P.taskTable = nullptr;
    P.overflow.clear();
    P.tri = P.twi = 0;
    P.moduleInitialized = false;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_ProcessQueueTask(ZQ_Engine_TaskFunction function, const void *taskData, uint32_t taskDataSize)
{
    if (P.taskTable == nullptr)
        return ZQ_RSNotInitialized;
    if (ringFull()) {
        ZQ_TRACE_WARN("Engine:Main", "QueueTask: failed (%s)", ZQ_RS_ToString(ZQ_RSTooMany));
        return ZQ_RSTooMany;
    }
    if (taskDataSize > ZQ_ENGINE_TASK_DATA_MAX) {
        ZQ_TRACE_FAIL("Engine:Main", "QueueTask: failed (%s)", ZQ_RS_ToString(ZQ_RSBufferOverflow));
        return ZQ_RSBufferOverflow;
    }
    ZQ_Engine_ProcessTask task = blankTask(function);
    if (taskDataSize == 0) {
        task.taskDataPtr = const_cast<void *>(taskData);
        ringPut(task, false);
    } else {
        memcpy(task.data.opague, taskData, taskDataSize);
        ringPut(task, true);
    }
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_ProcessQueueOpCompletion(ZQ_Engine_OpCompletion function, void *tag, ZQ_RS rs)
{
    ZQ_Engine_ProcessTask task = blankTask(opCompleteTask);
    task.data.op.routine = function;
    task.data.op.tag = tag;
    task.data.op.rs = rs;
    return queueCompletion(task);
}

ZQ_RS ZQ_Engine_ProcessQueueIOCompletion(ZQ_Engine_IOCompletion function, void *tag, ZQ_RS rs, uint32_t bytes)
{
    ZQ_Engine_ProcessTask task = blankTask(ioCompleteTask);
    task.data.io.routine = function;
    task.data.io.tag = tag;
    task.data.io.bytes = bytes;
    task.data.io.rs = rs;
    return queueCompletion(task);
}

ZQ_RS ZQ_Engine_Process(void)
{
    ZQ_TRACE_INFO("Engine:Main", "Process");
    if (!P.moduleInitialized) {
        ZQ_TRACE_FAIL("Engine:Main", "Process: failed (%s)", ZQ_RS_ToString(ZQ_RSNotInitialized));
        return ZQ_RSNotInitialized;
    }
    P.finishExecuting = false;
    ZQ_RS rs = ZQ_RSNoError;
    if (!P.shutdownRegistered) {
        rs = ZQ_Engine_IORegister_NT(P.shutdownRequest, shutdownRequested, nullptr);
        P.shutdownRegistered = rs == ZQ_RSNoError;
    }
    if (rs == ZQ_RSNoError)
        rs = processLoop();
    unregisterShutdownRequest();
    /* The shut-down after a failed start has ended. */
    if (rs == ZQ_RSNoError && P.finishExecuting && P.startFailure != ZQ_RSNoError)
        rs = P.startFailure;
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:Main", "Process: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    ZQ_TRACE_INFO("Engine:Main", "Process: success");
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_ProcessFinish(void)
{
    if (!P.moduleInitialized)
        return ZQ_RSNotInitialized;
    P.finishExecuting = true;
    ZQ_ENGINE_ALERT("Engine", 52, 1);
    return ZQ_RSNoError;
}

void ZQ_Engine_ProcessShutdown(void)
{
    if (!P.moduleInitialized)
        return;
    if (!pthread_equal(pthread_self(), P.dispatcher)) {
        /* Another thread only hands the request over. */
        ZQ_OS_EventSet(P.shutdownRequest);
        return;
    }
    shutdownNow();
}

void ZQ_Engine_ProcessCtrlC(int32_t, void *)
{
    ZQ_ENGINE_ALERT("Engine", 51, 2);
    shutdownNow();
}

void _ZQ_Engine_ProcessStartupBegin(void)
{
    P.startupActive = true;
}

void _ZQ_Engine_ProcessStartupDone(void)
{
    P.startupActive = false;
    if (P.shutdown == Shutdown::Deferred) {
        P.shutdown = Shutdown::None;
        shutdownNow();
    }
}

void _ZQ_Engine_ProcessStartupFailed(ZQ_RS rs, const char *reason)
{
    P.startupActive = false;
    P.startFailure = rs;
    P.startFailureReason = reason != nullptr ? reason : ZQ_RS_ToString(rs);
    ZQ_TRACE_FAIL("Engine:Main", "Startup: failed (%s)", P.startFailureReason.c_str());
    P.shutdown = Shutdown::None;
    shutdownNow();
}

ZQ_RS ZQ_Engine_ProcessStartFailure(const char **reason)
{
    if (reason != nullptr)
        *reason = P.startFailureReason.c_str();
    return P.startFailure;
}

ZQ_BOOL _ZQ_Engine_ProcessOnDispatcher(void)
{
    return P.moduleInitialized && pthread_equal(pthread_self(), P.dispatcher) ? TRUE : FALSE;
}
