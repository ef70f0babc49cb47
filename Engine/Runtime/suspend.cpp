/* Power, session-end, log-off and console notifications. */
#include <atomic>

#include "engine_internal.h"
#include "power_internal.h"
#include "zq_io.h"
#include "zq_list.h"
#include "zq_ossignal.h"
#include "zq_oswait.h"
#include "zq_process.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_trace.h"

namespace {

// Turns operating-system notices into calls of registered functions and, for a shut-down or
// session end, into the stop of the process. Power and session messages arrive at a window, while
// console signals arrive on another thread and are passed on through two events whose completions
// do the work. Both routes end in ZQ_Engine_SuspendNotifyAll, which walks the suspenders list.
// That list has no lock of its own, so the console handler must not touch it. Registration works
// only between the library's start and stop.
struct ZQ_Engine_Suspend {
    // Kept in the record because destroying the resource needs it, and callers only know their
    // function.
    ZQ_Res_Handle handle;
    ZQ_ListTag list;
    // A bit mask: one registration can ask for several kinds of notification.
    uint32_t type;
    ZQ_Engine_SuspendFunc func;
    void *tag;
};

bool moduleInitialized = false;
// Linked to itself, which means empty, so a walk before the start ends at once.
ZQ_ListTag suspenders = {&suspenders, &suspenders};
ZQ_OS_Window *eventHandle = nullptr;
ZQ_OS_Event *shutdownEvent = nullptr;
ZQ_OS_Event *logoffEvent = nullptr;
bool ctrlHandlerSet = false;
/* Set by the console thread on Ctrl-C or Ctrl-Break, taken by the shut-down
 * event's completion: the user ends the console program, which is neither
 * a shut-down of the system nor a log-off. */
std::atomic<bool> interrupted{false};

// The link must be one inside a record; passing the list head would give a bogus record.
ZQ_Engine_Suspend *suspendOf(ZQ_ListTag *link)
{
    return ZQ_LIST_RECORD(link, ZQ_Engine_Suspend, list);
}

ZQ_Engine_Suspend *findFunc(ZQ_Engine_SuspendFunc func)
{
    for (ZQ_ListTag *l = suspenders.fwd; l != &suspenders; l = l->fwd)
        if (suspendOf(l)->func == func)
            return suspendOf(l);
    return nullptr;
}

intptr_t suspendEventUpcall(ZQ_OS_Window *window, void *, uint32_t msg, uintptr_t wParam, intptr_t lParam)
{
    switch (msg) {
    case ZQ_WM_POWERBROADCAST:
        if (wParam == ZQ_PBT_APMSUSPEND) {
            ZQ_ENGINE_ALERT("Process", 81, 2);
            ZQ_Engine_SuspendNotifyAll(ZQ_ENGINE_SUSPEND_SUSPEND);
        } else if (wParam == ZQ_PBT_APMRESUMESUSPEND) {
            ZQ_ENGINE_ALERT("Process", 82, 2);
        }
        return 1;
    case ZQ_WM_QUERYENDSESSION:
        // A nonzero answer agrees to the end of the session; the work waits for the end-session
        // message.
        return 1;
    case ZQ_WM_ENDSESSION:
        ZQ_ENGINE_ALERT("Process", 50, 2);
        // Registered functions run before the process shut-down is requested, and they see the
        // log-off type here, not the shut-down type.
        ZQ_Engine_SuspendNotifyAll(ZQ_ENGINE_SUSPEND_LOGOFF);
        ZQ_Engine_ProcessShutdown();
        return 0;
    default:
        return ZQ_OS_WindowDefaultProc(window, msg, wParam, lParam);
    }
}

void suspendShutdown(void *)
{
    // Reads and clears the flag in one step, so a later close or shut-down signal on the same
    // event is not mistaken for Ctrl-C.
    if (interrupted.exchange(false)) {
        ZQ_Engine_ProcessCtrlC(2, nullptr);
        return;
    }
    ZQ_ENGINE_ALERT("Process", 50, 2);
    ZQ_Engine_SuspendNotifyAll(ZQ_ENGINE_SUSPEND_SHUTDOWN);
    ZQ_Engine_ProcessShutdown();
}

void suspendLogoff(void *)
{
    ZQ_ENGINE_ALERT("Process", 48, 2);
    ZQ_Engine_SuspendNotifyAll(ZQ_ENGINE_SUSPEND_LOGOFF);
}

// Also cleans up after an osStart that failed halfway, hence the tests on each event. The console
// handler goes before the events it sets, and each event is abandoned before it is closed.
void osStop()
{
    _ZQ_Engine_PowerStop();
    if (ctrlHandlerSet) {
        ZQ_OS_ConsoleCtrlHandlerRemove(ZQ_Engine_SuspendCtrlHandler);
        ctrlHandlerSet = false;
    }
    ZQ_OS_WindowDestroy(eventHandle);
    eventHandle = nullptr;
    if (logoffEvent) {
        ZQ_Engine_IOAbandon_NT(logoffEvent);
        ZQ_OS_EventClose(logoffEvent);
        logoffEvent = nullptr;
    }
    if (shutdownEvent) {
        ZQ_Engine_IOAbandon_NT(shutdownEvent);
        ZQ_OS_EventClose(shutdownEvent);
        shutdownEvent = nullptr;
    }
}

// On failure it returns with whatever was made so far still in place; the caller must run osStop.
ZQ_RS osStart()
{
    if (ZQ_OS_WindowCreate(suspendEventUpcall, nullptr, &eventHandle) != ZQ_RSNoError)
        return ZQ_RSOSCallFailed;
    if (ZQ_OS_EventCreate(FALSE, FALSE, &shutdownEvent) != ZQ_RSNoError)
        return ZQ_RSOSCallFailed;
    ZQ_RS rs = ZQ_Engine_IORegister_NT(shutdownEvent, suspendShutdown, nullptr);
    if (rs != ZQ_RSNoError)
        return rs;
    if (ZQ_OS_EventCreate(FALSE, FALSE, &logoffEvent) != ZQ_RSNoError)
        return ZQ_RSOSCallFailed;
    rs = ZQ_Engine_IORegister_NT(logoffEvent, suspendLogoff, nullptr);
    if (rs != ZQ_RSNoError)
        return rs;
    // Added only once both events exist, since the handler may use them from then on. A failure
    // here is just a warning: the start still succeeds, without console signals.
    rs = ZQ_OS_ConsoleCtrlHandlerAdd(ZQ_Engine_SuspendCtrlHandler);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_WARN("Engine:Suspend", "SuspendOSStart: could not set control handler (%x)", rs);
    else
        ctrlHandlerSet = true;
    /* Power messages come from logind on Linux. */
    _ZQ_Engine_PowerStart(eventHandle);
    return ZQ_RSNoError;
}

}  // namespace

/* Runs on the console thread of the platform layer: only sets events. */
ZQ_BOOL ZQ_Engine_SuspendCtrlHandler(uint32_t ctrlType)
{
    switch (ctrlType) {
    case ZQ_CTRL_C_EVENT:
    case ZQ_CTRL_BREAK_EVENT:
        // Stored before the event is set, so that the completion it wakes finds the flag.
        interrupted.store(true);
        ZQ_OS_EventSet(shutdownEvent);
        return TRUE;
    case ZQ_CTRL_CLOSE_EVENT:
    case ZQ_CTRL_SHUTDOWN_EVENT:
        ZQ_OS_EventSet(shutdownEvent);
        // Both events are set, so a close or shut-down signals two notifications, each with its
        // own type.
        ZQ_OS_EventSet(logoffEvent);
        return TRUE;
    case ZQ_CTRL_LOGOFF_EVENT:
        ZQ_OS_EventSet(logoffEvent);
        return TRUE;
    default:
        return FALSE;
    }
}

ZQ_OS_Window *_ZQ_Engine_SuspendWindow(void)
{
    // Null before the start and after the stop.
    return eventHandle;
}

ZQ_RS _ZQ_Engine_SuspendLibStart(void)
{
    if (moduleInitialized)
        return ZQ_RSNoError;
    ZQ_RS rs = ZQ_Res_TypeCreate(ZQ_RES_TYPE_SUSPEND, "Suspend Registration", sizeof(ZQ_Engine_Suspend), TRUE);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_List_Init(&suspenders);
    rs = osStart();
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:Suspend", "SuspendOSStart: failed (%s), error %d", ZQ_RS_ToString(rs), rs);
        osStop();
        ZQ_Res_TypeDestroy(ZQ_RES_TYPE_SUSPEND);
        return rs;
    }
    moduleInitialized = true;
    return ZQ_RSNoError;
}

ZQ_RS _ZQ_Engine_SuspendLibStop(void)
{
    if (!moduleInitialized)
        return ZQ_RSNoError;
    osStop();
    while (!ZQ_List_Empty(&suspenders)) {
        // The record lives in the resource's payload, so the handle is copied out before the
        // destroy.
        ZQ_Engine_Suspend *s = suspendOf(ZQ_List_DeQueue(&suspenders));
        ZQ_Res_Handle handle = s->handle;
        ZQ_Res_Destroy(ZQ_RES_TYPE_SUSPEND, &handle);
    }
    // If this fails, moduleInitialized stays true and another stop call tries again.
    ZQ_RS rs = ZQ_Res_TypeDestroy(ZQ_RES_TYPE_SUSPEND);
    if (rs != ZQ_RSNoError)
        return rs;
    moduleInitialized = false;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_SuspendRegister(uint32_t type, ZQ_Engine_SuspendFunc func, void *tag)
{
    if (!moduleInitialized)
        return ZQ_RSNotInitialized;
    if (func == nullptr)
        return ZQ_RSInvalidParameter;
    // The function alone is the key: registering it again is refused even with another type or
    // tag, as ZQ_Engine_SuspendDeregister could not tell the two apart.
    if (findFunc(func) != nullptr)
        return ZQ_RSAlreadyExists;
    ZQ_Res_Handle handle;
    void *payload = nullptr;
    ZQ_RS rs = ZQ_Res_Create(ZQ_RES_TYPE_SUSPEND, &handle, &payload);
    if (rs != ZQ_RSNoError)
        return rs;
    auto *s = static_cast<ZQ_Engine_Suspend *>(payload);
    s->handle = handle;
    ZQ_List_Init(&s->list);
    s->type = type;
    s->func = func;
    s->tag = tag;
    ZQ_List_EnQueue(&suspenders, &s->list);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_SuspendDeregister(ZQ_Engine_SuspendFunc func)
{
    if (!moduleInitialized)
        return ZQ_RSNotInitialized;
    ZQ_Engine_Suspend *s = findFunc(func);
    if (s == nullptr)
        return ZQ_RSNotFound;
    // Unlinked first, because the link is part of the payload that the destroy ends.
    ZQ_List_Delete(&s->list);
    ZQ_Res_Handle handle = s->handle;
    return ZQ_Res_Destroy(ZQ_RES_TYPE_SUSPEND, &handle);
}

ZQ_RS ZQ_Engine_SuspendNotifyAll(uint32_t type)
{
    for (ZQ_ListTag *l = suspenders.fwd, *next; l != &suspenders; l = next) {
        // Read before the call, as the function may deregister itself and take its link with it.
        next = l->fwd;
        ZQ_Engine_Suspend *s = suspendOf(l);
        // One shared bit is enough: a registration for suspend and log-off is called for either,
        // and one with type 0 for none. The function receives the type being announced, not its
        // own mask.
        if (s->func && (s->type & type))
            s->func(s->tag, type);
    }
    return ZQ_RSNoError;
}
