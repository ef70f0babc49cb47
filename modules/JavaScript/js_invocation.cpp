/* Engine-to-script calls. Each runs on an engine thread of its own; calls
 * that are inside script code form a stack (last in, first out): a call
 * suspended in a wait resumes only once every call that entered script
 * code after it has left it, because the script engine's rooted values and
 * activations are chained through the threads' stacks in that order. A
 * resumption that arrives out of order waits at the call's gate until the
 * call is innermost. */
#include <algorithm>
#include <map>
#include <vector>

#include "js_internal.h"
#include "zq_process.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_thread.h"
#include "zq_trace.h"

namespace {

bool sameHandle(ZQ_Res_Handle a, ZQ_Res_Handle b)
{
    return a.l1 == b.l1 && a.l2 == b.l2;
}

struct State {
    std::vector<ZQ_Res_Handle> inScript;           /* innermost last */
    std::map<uint32_t, ZQ_Res_Handle> byThread;    /* engine thread id -> invocation */
    ZQ_JS_WrapperRelease release[ZQ_JS_REFS] = {};
    bool unwinding = false;
    void (*unwound)(void *) = nullptr;
    void *unwoundTag = nullptr;
};

State &S()
{
    static State state;
    return state;
}

ZQ_JS_Invocation *find(ZQ_Res_Handle handle)
{
    void *payload = nullptr;
    return ZQ_Res_Find(ZQ_JS_ResTypeInvocation(), handle, &payload) == ZQ_RSNoError
               ? static_cast<ZQ_JS_Invocation *>(payload)
               : nullptr;
}

/* A semaphore that only its own thread used: counts left by posts nobody
 * waited for are taken first (only possible on that thread). */
void semaphoreDrop(ZQ_Res_Handle *sem)
{
    if (ZQ_Res_HandleIsNull(*sem))
        return;
    while (ZQ_Engine_SemaphoreDestroy(sem) == ZQ_RSInUse && ZQ_Engine_ThreadSelf() != 0)
        if (ZQ_Engine_SemaphoreWait(*sem) != ZQ_RSNoError)
            break;
}

void releaseLists(ZQ_JS_Invocation *inv)
{
    for (int list = 0; list < ZQ_JS_REFS; list++) {
        ZQ_ListTag *head = &inv->refs[list];
        if (head->fwd == nullptr)
            continue;
        while (!ZQ_List_Empty(head)) {
            ZQ_JS_Wrapper *w = ZQ_LIST_RECORD(head->fwd, ZQ_JS_Wrapper, link);
            ZQ_List_Delete(&w->link);
            if (S().release[list])
                S().release[list](inv, w);
        }
    }
}

void unwoundTask(void *) noexcept
{
    State &s = S();
    s.unwinding = false;
    if (s.unwound)
        s.unwound(s.unwoundTag);
    s.unwound = nullptr;
}

/* Frees what the invocation owns and the record itself. */
void destroy(ZQ_JS_Invocation *inv)
{
    releaseLists(inv);
    semaphoreDrop(&inv->semaphore);
    semaphoreDrop(&inv->gate);
    S().byThread.erase(inv->thread);
    ZQ_Res_Handle handle = inv->handle;
    ZQ_Res_Destroy(ZQ_JS_ResTypeInvocation(), &handle);
    if (S().unwinding && ZQ_JS_InvocationsAlive() == 0)
        ZQ_Engine_ProcessQueueTask(unwoundTask, nullptr, 0);
}

void enterScript(ZQ_JS_Invocation *inv)
{
    S().inScript.push_back(inv->handle);
    inv->inScript = 1;
}

/* Leaves script code; the call below, when it was resumed meanwhile, may go
 * on now. */
void leaveScript(ZQ_JS_Invocation *inv)
{
    std::vector<ZQ_Res_Handle> &stack = S().inScript;
    auto it = std::find_if(stack.begin(), stack.end(),
                           [inv](ZQ_Res_Handle h) { return sameHandle(h, inv->handle); });
    if (it != stack.end() && it + 1 != stack.end())
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "Invocation: left script code out of order");
    if (it != stack.end())
        stack.erase(it);
    inv->inScript = 0;
    if (stack.empty())
        return;
    ZQ_JS_Invocation *below = find(stack.back());
    if (below && below->parked)
        ZQ_Engine_SemaphorePost(below->gate);
}

void threadBody(void *tag) noexcept
{
    const ZQ_Res_Handle handle = *static_cast<ZQ_Res_Handle *>(tag);
    delete static_cast<ZQ_Res_Handle *>(tag);
    ZQ_JS_Invocation *inv = find(handle);
    if (inv == nullptr)
        return;
    JSContext *cx = ZQ_JS_Cx();
    ZQ_RS rs = ZQ_RSAborted;
    if (cx && !S().unwinding && !inv->aborted) {
        enterScript(inv);
        rs = inv->call(cx, inv);
        inv = find(handle);
        if (inv == nullptr)
            return;
        leaveScript(inv);
    }
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_WARN(ZQ_JS_TRACE, "Invocation: call failed (%s)", ZQ_RS_ToString(rs));
    inv->answer(inv, inv->tag, rs);
    destroy(inv);
    ZQ_JS_CollectAfterCall();
}

}  // namespace

ZQ_RS ZQ_JS_InvocationInit(ZQ_JS_Invocation *inv)
{
    for (ZQ_ListTag &list : inv->refs)
        ZQ_List_Init(&list);
    return ZQ_RSNoError;
}

void ZQ_JS_InvocationListRelease(ZQ_JS_RefList list, ZQ_JS_WrapperRelease release)
{
    S().release[list] = release;
}

uint32_t ZQ_JS_InvocationsAlive(void)
{
    uint32_t used = 0;
    ZQ_Res_TypeQuery(ZQ_JS_ResTypeInvocation(), nullptr, nullptr, &used);
    return used;
}

ZQ_RS ZQ_JS_InvocationStart(int32_t type, ZQ_Res_Handle sessHandle, ZQ_JS_InvocationCall call,
                            ZQ_JS_InvocationAnswer answer, void *tag, ZQ_Res_Handle *out)
{
    if (call == nullptr || answer == nullptr)
        return ZQ_RSInvalidParameter;
    ZQ_Res_Handle handle;
    void *payload = nullptr;
    ZQ_RS rs = S().unwinding ? ZQ_RSWrongState : ZQ_Res_Create(ZQ_JS_ResTypeInvocation(), &handle, &payload);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "Invoke: failed (%s)", ZQ_RS_ToString(rs));
        answer(nullptr, tag, rs);
        return rs;
    }
    auto *inv = static_cast<ZQ_JS_Invocation *>(payload);
    *inv = ZQ_JS_Invocation{handle, type, nullptr, 0, sessHandle, {}, {}, call, answer, tag, 0, 0, 0, 0, {}};
    ZQ_JS_InvocationInit(inv);
    rs = ZQ_Engine_SemaphoreCreate(&inv->semaphore);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Engine_SemaphoreCreate(&inv->gate);
    ZQ_Res_Handle *threadTag = nullptr;
    if (rs == ZQ_RSNoError) {
        threadTag = new ZQ_Res_Handle(handle);
        rs = ZQ_Engine_ThreadCreate(threadBody, threadTag, &inv->thread);
    }
    if (rs != ZQ_RSNoError) {
        delete threadTag;
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "Invoke: failed (%s)", ZQ_RS_ToString(rs));
        answer(inv, tag, rs);
        destroy(inv);
        return rs;
    }
    S().byThread[inv->thread] = handle;
    if (out)
        *out = handle;
    return ZQ_RSNoError;
}

ZQ_JS_Invocation *ZQ_JS_InvocationOf(ZQ_Res_Handle handle)
{
    return find(handle);
}

ZQ_JS_Invocation *ZQ_JS_InvocationCurrent(void)
{
    auto it = S().byThread.find(ZQ_Engine_ThreadSelf());
    return it == S().byThread.end() ? nullptr : find(it->second);
}

namespace {

/* ZQ_JS_Wait; started: for the completion of an operation the call has
 * started, waited for and not failed in a call being unwound. */
ZQ_RS waitOn(ZQ_JS_Invocation *inv, bool started)
{
    /* Only on the invocation's own thread: an object of another call
     * (kept in a global, used from a call nested in it) must not make
     * this thread wait on that call's semaphore. */
    if (ZQ_Engine_ThreadSelf() == 0 || inv == nullptr || inv->thread != ZQ_Engine_ThreadSelf())
        return ZQ_RSBadThread;
    if (inv->aborted && !started)
        return ZQ_RSAborted;
    const ZQ_Res_Handle handle = inv->handle;
    inv->waiting = 1;
    ZQ_RS rs = ZQ_Engine_SemaphoreWait(inv->semaphore);
    inv = find(handle);
    if (inv == nullptr)
        return ZQ_RSAborted;
    inv->waiting = 0;
    if (rs != ZQ_RSNoError)
        return rs;
    /* Only a call inside script code must wait to be innermost: one that
     * has left it (its answer's work) holds no script frames. */
    while (inv->inScript && !S().inScript.empty() && !sameHandle(S().inScript.back(), handle)) {
        ZQ_TRACE_INFO(ZQ_JS_TRACE, "Wait: resumed out of order, waits to be innermost");
        inv->parked = 1;
        rs = ZQ_Engine_SemaphoreWait(inv->gate);
        inv = find(handle);
        if (inv == nullptr)
            return ZQ_RSAborted;
        inv->parked = 0;
        if (rs != ZQ_RSNoError)
            return rs;
    }
    return inv->aborted && !started ? ZQ_RSAborted : ZQ_RSNoError;
}

} // namespace

ZQ_RS ZQ_JS_Wait(ZQ_JS_Invocation *inv)
{
    return waitOn(inv, false);
}

ZQ_RS ZQ_JS_WaitCompletion(ZQ_JS_Invocation *inv)
{
    return waitOn(inv, true);
}

ZQ_RS ZQ_JS_InvocationsUnwind(void (*done)(void *tag), void *tag)
{
    State &s = S();
    if (ZQ_JS_InvocationsAlive() == 0) {
        s.unwinding = false;
        return ZQ_RSNoError;
    }
    ZQ_TRACE_WARN(ZQ_JS_TRACE, "Unwind: %u invocations", ZQ_JS_InvocationsAlive());
    s.unwinding = true;
    s.unwound = done;
    s.unwoundTag = tag;
    /* Innermost first: the resumptions run in the order of the posts. */
    const std::vector<ZQ_Res_Handle> stack = s.inScript;
    for (auto it = stack.rbegin(); it != stack.rend(); ++it) {
        ZQ_JS_Invocation *inv = find(*it);
        if (inv == nullptr)
            continue;
        inv->aborted = 1;
        if (inv->waiting)
            ZQ_Engine_SemaphorePost(inv->semaphore);
    }
    return ZQ_RSOperationPending;
}
