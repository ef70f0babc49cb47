/* Cooperative engine threads on stacks of their own, and semaphores. */
#include <stddef.h>
#include <stdlib.h>

#include <exception>

#include "engine_internal.h"
#include "zq_facade.h"
#include "zq_list.h"
#include "zq_osfiber.h"
#include "zq_process.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_thread.h"
#include "zq_timer.h"
#include "zq_trace.h"

#if defined(__SANITIZE_ADDRESS__)
// GCC announces AddressSanitizer with a macro of its own, Clang through __has_feature. Both ways
// end in ZQ_THREAD_ASAN, which dropStack tests.
#define ZQ_THREAD_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZQ_THREAD_ASAN 1
#endif
#endif
#ifdef ZQ_THREAD_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace {

// Runs cooperative threads, each on a fiber of its own, under a dispatcher that stays on the main
// fiber. ZQ_Engine_ThreadCreate queues runThread as a task; runThread switches to the fiber and
// gets control back when the thread ends or blocks in ZQ_Engine_SemaphoreWait. A post to a
// semaphore with waiters queues resumeThread, which enters runThread again. ZQ_Engine_ThreadSleep
// combines these parts: a private semaphore posted by a timer. Threads and semaphores are
// resources found by handle, and the module has to be started before use and stopped from the main
// thread.
struct ZQ_Engine_Thread {
    uint32_t id;
    ZQ_Res_Handle handle;
    ZQ_ListTag link;               // in the waiters of a semaphore
    ZQ_OS_Fiber *fiber;            // the thread's stack and context
    ZQ_Engine_ThreadRoutine startRoutine;
    void *startTag;
    ZQ_Engine_ThreadStorage threadStorage;
    // Set by threadWrapper just before its last switch. It tells runThread that the fiber came
    // back finished and not merely waiting.
    ZQ_BOOL ended;
};

struct ZQ_Engine_Semaphore {
    ZQ_Res_Handle handle;
    uint32_t id;
    // Posts not yet consumed. It rises only when a post finds no waiter, so a count above zero
    // never meets a non-empty waiters list.
    uint32_t count;
    ZQ_ListTag waiters;
};

bool moduleInitialized = false;
ZQ_Engine_Thread *mainThread = nullptr;
ZQ_Engine_Thread *currentThread = nullptr;
bool stackOnTop = false;  // the stack grows towards higher addresses
uint32_t threadCount = 0;
uint32_t semaphoreCount = 0;
uint32_t stackSize = ZQ_ENGINE_THREAD_STACK_DEFAULT;
ZQ_Engine_ThreadSwitchHook switchHook = nullptr;
void *switchHookContext = nullptr;

ZQ_Engine_Thread *threadOfLink(ZQ_ListTag *link)
{
    return ZQ_LIST_RECORD(link, ZQ_Engine_Thread, link);
}

/* The current stack position (the frame of the caller's callee). */
__attribute__((noinline)) char *stackVariable()
{
    // The noinline matters here: inlined, the function would have no frame of its own and would
    // report the frame of its caller instead.
    return static_cast<char *>(__builtin_frame_address(0));
}

__attribute__((noinline)) bool growsUp(const char *callerPosition)
{
    // This probe runs one call deeper than the one that gave callerPosition, so a higher address
    // here means upward growth.
    return stackVariable() > callerPosition;
}

/* Stack bytes left between the caller and the thread's stack end. */
__attribute__((noinline)) ptrdiff_t stackLeft(const ZQ_Engine_Thread *t)
{
    void *low = nullptr, *high = nullptr;
    ZQ_OS_FiberStack(t->fiber, &low, &high);
    const char *position = stackVariable();
    // With low 0x1000, high 0x9000 and the position at 0x3000, a downward stack has 0x2000 bytes
    // left, an upward one 0x6000.
    return stackOnTop ? static_cast<const char *>(high) - position : position - static_cast<const char *>(low);
}

// runThread calls this before it enters a thread and after it comes back, so the hook then runs on
// the main stack and learns the bounds of the stack used next.
void makeCurrent(ZQ_Engine_Thread *t)
{
    currentThread = t;
    if (switchHook) {
        void *low = nullptr, *high = nullptr;
        ZQ_OS_FiberStack(t->fiber, &low, &high);
        switchHook(switchHookContext, t->id, low, high);
    }
}

// Must run on a stack other than the thread's, because the fiber is deleted first. The handle is
// copied out since it lies in the payload that ZQ_Res_Destroy releases.
void releaseThread(ZQ_Engine_Thread *t)
{
    ZQ_OS_FiberDelete(t->fiber);
    t->fiber = nullptr;
    ZQ_Res_Handle handle = t->handle;
    ZQ_Res_Destroy(ZQ_RES_TYPE_THREAD, &handle);
}

/* Gives back the stack of a thread that will never run again. A thread
 * suspended in a wait leaves the sanitizer's marks of its frames on it:
 * they are cleared so that the next user of the memory starts clean. */
void dropStack(ZQ_OS_Fiber *fiber)
{
    if (fiber == nullptr)
        return;
#ifdef ZQ_THREAD_ASAN
    void *low = nullptr, *high = nullptr;
    ZQ_OS_FiberStack(fiber, &low, &high);
    ASAN_UNPOISON_MEMORY_REGION(low, static_cast<size_t>(static_cast<char *>(high) - static_cast<char *>(low)));
#endif
    ZQ_OS_FiberDelete(fiber);
}

/* Entry of a thread's fiber: runs the start routine, then ends. */
void threadWrapper(void *arg)
{
    auto *t = static_cast<ZQ_Engine_Thread *>(arg);
    // threadWrapper is the entry of its fiber, so an exception has no caller to unwind to. It is
    // traced, and the thread then ends like one that returned.
    try {
        t->startRoutine(t->startTag);
    } catch (const std::exception &e) {
        ZQ_TRACE_FAIL("Engine:Thread", "Thread %u: failed (exception: %s)", t->id, e.what());
    } catch (...) {
        ZQ_TRACE_FAIL("Engine:Thread", "Thread %u: failed (exception)", t->id);
    }
    t->ended = TRUE;
    // A fiber cannot free the stack it stands on. It leaves for good here, and runThread releases
    // it from the main stack on seeing ended.
    ZQ_OS_FiberExit(mainThread->fiber);
}

/* Runs a thread until it waits or ends (the start and the resume task). */
void runThread(void *tag)
{
    auto *t = static_cast<ZQ_Engine_Thread *>(tag);
    makeCurrent(t);
    ZQ_OS_FiberSwitch(t->fiber);
    makeCurrent(mainThread);
    if (t->ended)
        releaseThread(t);
}

/* The resumption after a post, queued as a completion: a full ring holds it
 * back until there is room rather than refusing it. */
void resumeThread(void *tag, ZQ_RS)
{
    runThread(tag);
}

ZQ_RS findSemaphore(ZQ_Res_Handle handle, ZQ_Engine_Semaphore **sem)
{
    void *payload = nullptr;
    ZQ_RS rs = ZQ_Res_Find(ZQ_RES_TYPE_SEMAPHORE, handle, &payload);
    *sem = static_cast<ZQ_Engine_Semaphore *>(payload);
    return rs;
}

ZQ_RS failed(uint32_t alert, const char *operation, ZQ_RS rs)
{
    ZQ_ENGINE_ALERT("Threading", alert, 3, ZQ_RS_ToString(rs));
    ZQ_TRACE_FAIL("Engine:Thread", "%s: failed (%s)", operation, ZQ_RS_ToString(rs));
    return rs;
}

// Lives on the stack of the sleeping thread. The timer holds its address, so ZQ_Engine_ThreadSleep
// may not return while that timer can still call ZQ_Engine_ThreadWake.
struct Sleep {
    ZQ_Res_Handle semaphore;
    ZQ_Res_Handle timer;
};

}  // namespace

ZQ_RS _ZQ_Engine_ThreadLibStart(void)
{
    if (moduleInitialized)
        return ZQ_RSNoError;
    ZQ_RS rs = ZQ_Res_TypeCreate(ZQ_RES_TYPE_THREAD, "Thread", sizeof(ZQ_Engine_Thread), TRUE);
    if (rs != ZQ_RSNoError)
        return rs;
    rs = ZQ_Res_TypeCreate(ZQ_RES_TYPE_SEMAPHORE, "Semaphore", sizeof(ZQ_Engine_Semaphore), FALSE);
    if (rs != ZQ_RSNoError) {
        ZQ_Res_TypeDestroy(ZQ_RES_TYPE_THREAD);
        return rs;
    }
    ZQ_Res_Handle handle;
    void *payload = nullptr;
    rs = ZQ_Res_Create(ZQ_RES_TYPE_THREAD, &handle, &payload);
    if (rs != ZQ_RSNoError) {
        // Each failure takes back the types created before it, so a later start begins from
        // nothing.
        ZQ_Res_TypeDestroy(ZQ_RES_TYPE_SEMAPHORE);
        ZQ_Res_TypeDestroy(ZQ_RES_TYPE_THREAD);
        return rs;
    }
    mainThread = static_cast<ZQ_Engine_Thread *>(payload);
    mainThread->id = 0;
    mainThread->handle = handle;
    ZQ_List_Init(&mainThread->link);
    mainThread->fiber = ZQ_OS_FiberOfThread();
    /* Frame addresses, not addresses of locals: a sanitizer may keep
     * locals off the stack. */
    stackOnTop = growsUp(stackVariable());
    {
        const int32_t bytes = ZQ_Engine_ConfigInt("/engine/threads/stack_size", ZQ_ENGINE_THREAD_STACK_DEFAULT);
        // The sign is tested before the cast, because -1 would become 4294967295 and pass the
        // minimum check. A refused size does not fail the start; the size in force before is kept.
        if (bytes < 0 || ZQ_Engine_ThreadStackSizeSet(static_cast<uint32_t>(bytes)) != ZQ_RSNoError)
            ZQ_TRACE_WARN("Engine:Thread", "ThreadLibStart: stack size %d refused, %u kept", bytes, stackSize);
    }
    threadCount = 0;
    semaphoreCount = 0;
    currentThread = mainThread;
    moduleInitialized = true;
    return ZQ_RSNoError;
}

ZQ_RS _ZQ_Engine_ThreadLibStop(void)
{
    if (!moduleInitialized)
        return ZQ_RSNoError;
    /* A thread cannot take its own stack away. */
    if (currentThread != mainThread) {
        ZQ_TRACE_FAIL("Engine:Thread", "ThreadLibStop: failed (%s)", ZQ_RS_ToString(ZQ_RSBadThread));
        return ZQ_RSBadThread;
    }
    uint32_t threads = 0, semaphores = 0;
    ZQ_Res_TypeQuery(ZQ_RES_TYPE_THREAD, nullptr, nullptr, &threads);
    ZQ_Res_TypeQuery(ZQ_RES_TYPE_SEMAPHORE, nullptr, nullptr, &semaphores);
    if (threads > 1 || semaphores > 0) {
        /* Threads still waiting are dropped without running again (their
         * code may live in a module that is unloaded by now), and so are the
         * semaphores left behind. */
        ZQ_TRACE_WARN("Engine:Thread", "ThreadLibStop: %u threads and %u semaphores left, dropped", threads - 1,
                      semaphores);
        ZQ_Res_Iterate(
            ZQ_RES_TYPE_THREAD,
            [](ZQ_Res_Handle handle, void *payload, void *) -> ZQ_RS {
                auto *t = static_cast<ZQ_Engine_Thread *>(payload);
                if (t == mainThread)
                    return ZQ_RSNoError;
                // The link sits in the payload that is about to go, so it leaves the semaphore's
                // list first. The semaphores are destroyed in a second pass, when no thread is
                // linked to them any more.
                ZQ_List_Delete(&t->link);
                dropStack(t->fiber);
                t->fiber = nullptr;
                return ZQ_Res_Destroy(ZQ_RES_TYPE_THREAD, &handle);
            },
            nullptr);
        ZQ_Res_Iterate(
            ZQ_RES_TYPE_SEMAPHORE,
            [](ZQ_Res_Handle handle, void *, void *) -> ZQ_RS { return ZQ_Res_Destroy(ZQ_RES_TYPE_SEMAPHORE, &handle); },
            nullptr);
    }
    ZQ_Res_Handle handle = mainThread->handle;
    ZQ_Res_Destroy(ZQ_RES_TYPE_THREAD, &handle);
    mainThread = currentThread = nullptr;
    ZQ_Res_TypeDestroy(ZQ_RES_TYPE_THREAD);
    ZQ_Res_TypeDestroy(ZQ_RES_TYPE_SEMAPHORE);
    ZQ_OS_FiberPoolTrim();
    moduleInitialized = false;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_ThreadCreate(ZQ_Engine_ThreadRoutine start, void *tag, uint32_t *tid)
{
    if (!moduleInitialized)
        return failed(53, "ThreadCreate", ZQ_RSNotInitialized);
    if (start == nullptr)
        return failed(53, "ThreadCreate", ZQ_RSInvalidParameter);
    ZQ_Res_Handle handle;
    void *payload = nullptr;
    ZQ_RS rs = ZQ_Res_Create(ZQ_RES_TYPE_THREAD, &handle, &payload);
    if (rs != ZQ_RSNoError)
        return failed(53, "ThreadCreate", rs);
    auto *t = static_cast<ZQ_Engine_Thread *>(payload);
    t->id = ++threadCount;
    t->handle = handle;
    ZQ_List_Init(&t->link);
    t->startRoutine = start;
    t->startTag = tag;
    rs = ZQ_OS_FiberCreate(stackSize, threadWrapper, t, &t->fiber);
    // The start routine does not run inside this call. It begins when the dispatcher reaches the
    // task, by which time *tid has been written.
    if (rs == ZQ_RSNoError)
        rs = ZQ_Engine_ProcessQueueTask(runThread, t, 0);
    if (rs != ZQ_RSNoError) {
        releaseThread(t);
        return failed(53, "ThreadCreate", rs);
    }
    if (tid)
        *tid = t->id;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_SemaphoreCreate(ZQ_Res_Handle *semHandle)
{
    if (!moduleInitialized)
        return failed(54, "SemaphoreCreate", ZQ_RSNotInitialized);
    if (semHandle == nullptr)
        return failed(54, "SemaphoreCreate", ZQ_RSInvalidParameter);
    ZQ_Res_Handle handle;
    void *payload = nullptr;
    ZQ_RS rs = ZQ_Res_Create(ZQ_RES_TYPE_SEMAPHORE, &handle, &payload);
    if (rs != ZQ_RSNoError)
        return failed(54, "SemaphoreCreate", rs);
    auto *sem = static_cast<ZQ_Engine_Semaphore *>(payload);
    sem->handle = handle;
    sem->id = ++semaphoreCount;
    sem->count = 0;
    ZQ_List_Init(&sem->waiters);
    *semHandle = handle;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_SemaphoreDestroy(ZQ_Res_Handle *semHandle)
{
    if (!moduleInitialized)
        return failed(55, "SemaphoreDestroy", ZQ_RSNotInitialized);
    if (semHandle == nullptr)
        return failed(55, "SemaphoreDestroy", ZQ_RSInvalidParameter);
    ZQ_Engine_Semaphore *sem = nullptr;
    ZQ_RS rs = findSemaphore(*semHandle, &sem);
    // An unconsumed post counts as use too: after one post without a waiter, destroying fails with
    // ZQ_RSInUse until a wait has taken it.
    if (rs == ZQ_RSNoError && (sem->count != 0 || !ZQ_List_Empty(&sem->waiters)))
        rs = ZQ_RSInUse;
    if (rs == ZQ_RSNoError)
        rs = ZQ_Res_Destroy(ZQ_RES_TYPE_SEMAPHORE, semHandle);
    return rs == ZQ_RSNoError ? rs : failed(55, "SemaphoreDestroy", rs);
}

ZQ_RS ZQ_Engine_SemaphorePost(ZQ_Res_Handle semHandle)
{
    if (!moduleInitialized)
        return failed(56, "SemaphorePost", ZQ_RSNotInitialized);
    ZQ_Engine_Semaphore *sem = nullptr;
    ZQ_RS rs = findSemaphore(semHandle, &sem);
    if (rs != ZQ_RSNoError)
        return failed(56, "SemaphorePost", rs);
    // With a waiter present the post is handed straight to it and count stays 0, so another thread
    // that waits before the resumption runs cannot take it.
    if (ZQ_List_Empty(&sem->waiters)) {
        sem->count++;
        return ZQ_RSNoError;
    }
    /* The waiter leaves the list only once its resumption is queued. */
    ZQ_Engine_Thread *t = threadOfLink(sem->waiters.fwd);
    rs = ZQ_Engine_ProcessQueueOpCompletion(resumeThread, t, ZQ_RSNoError);
    if (rs != ZQ_RSNoError)
        return failed(56, "SemaphorePost", rs);
    ZQ_List_Delete(&t->link);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_SemaphoreWait(ZQ_Res_Handle semHandle)
{
    if (!moduleInitialized)
        return failed(57, "SemaphoreWait", ZQ_RSNotInitialized);
    ZQ_Engine_Semaphore *sem = nullptr;
    ZQ_RS rs = findSemaphore(semHandle, &sem);
    if (rs != ZQ_RSNoError)
        return failed(57, "SemaphoreWait", rs);
    ZQ_Engine_Thread *self = currentThread;
    // Refused even when count is above zero. The main thread runs the dispatcher, and nobody could
    // resume it if it were suspended.
    if (self == mainThread)
        return failed(57, "SemaphoreWait", ZQ_RSBadThread);
    if (sem->count > 0) {
        sem->count--;
        return ZQ_RSNoError;
    }
    if (stackLeft(self) < static_cast<ptrdiff_t>(ZQ_ENGINE_THREAD_WAIT_STACK_MARGIN))
        return failed(57, "SemaphoreWait", ZQ_RSStackOverflow);
    ZQ_List_EnQueue(&sem->waiters, &self->link);
    // sem is not touched after the switch: the post has already unlinked this thread, and the
    // semaphore may be gone by the time it runs again.
    ZQ_OS_FiberSwitch(mainThread->fiber);
    /* Resumed by a post. */
    return ZQ_RSNoError;
}

void ZQ_Engine_ThreadWake(void *tag)
{
    auto *sleep = static_cast<Sleep *>(tag);
    sleep->timer = {0, 0};
    // After a successful post, sleep is left alone, because it disappears once the thread resumes.
    // The retry interval of 1000 is in microseconds, so 1 ms.
    if (ZQ_Engine_SemaphorePost(sleep->semaphore) != ZQ_RSNoError) {
        /* The ring was full: try again shortly rather than sleep forever. */
        ZQ_Engine_TimerCreate(0, 1000, ZQ_Engine_ThreadWake, sleep, &sleep->timer);
    }
}

ZQ_RS ZQ_Engine_ThreadSleep(int32_t secs, int32_t msecs)
{
    Sleep sleep = {{0, 0}, {0, 0}};
    ZQ_RS rs = ZQ_Engine_SemaphoreCreate(&sleep.semaphore);
    if (rs != ZQ_RSNoError)
        return rs;
    // The wake-up cannot come before the wait below: its routine runs from the dispatcher, which
    // gets control only when this thread switches away. With 0 and 0 the thread just lets the
    // tasks already queued go first.
    rs = ZQ_Engine_TimerCreate(secs, msecs, ZQ_Engine_ThreadWake, &sleep, &sleep.timer);
    if (rs == ZQ_RSNoError) {
        rs = ZQ_Engine_SemaphoreWait(sleep.semaphore);
        // A failed wait, as on the main thread, leaves a timer that holds the address of sleep. It
        // must be cancelled before this frame ends.
        if (rs != ZQ_RSNoError)
            ZQ_Engine_TimerDestroy(&sleep.timer);
    }
    ZQ_Engine_SemaphoreDestroy(&sleep.semaphore);
    return rs;
}

uint32_t ZQ_Engine_ThreadSelf(void)
{
    return currentThread ? currentThread->id : 0;
}

ZQ_BOOL ZQ_Engine_ThreadEqual(uint32_t tid1, uint32_t tid2)
{
    return tid1 == tid2 ? TRUE : FALSE;
}

ZQ_Engine_ThreadStorage *ZQ_Engine_ThreadStorageGet(void)
{
    return currentThread ? &currentThread->threadStorage : nullptr;
}

void ZQ_Engine_ThreadSwitchHookSet(ZQ_Engine_ThreadSwitchHook hook, void *context)
{
    switchHook = hook;
    switchHookContext = context;
    // A new hook is told at once which stack is in use, not only at the next switch.
    if (hook && currentThread)
        makeCurrent(currentThread);
}

ZQ_RS ZQ_Engine_ThreadStackSizeSet(uint32_t bytes)
{
    if (bytes < ZQ_ENGINE_THREAD_STACK_MIN)
        return ZQ_RSInvalidParameter;
    stackSize = bytes;
    return ZQ_RSNoError;
}
