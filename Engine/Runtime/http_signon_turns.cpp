/* One waiting sign-on per turn of the dispatcher: a manual-reset event in
 * the wait set stays signalled while requests wait; each time the wait
 * reports it, one task is queued, and the task (run after the turn's other
 * work, before the next wait) works the oldest request. */
#include "http_signon_turns.h"

#include <poll.h>

#include <deque>
#include <new>

#include "zq_io.h"
#include "zq_osevent.h"
#include "zq_process.h"
#include "zq_status.h"
#include "zq_trace.h"

namespace {

ZQ_OS_Event *ready = nullptr;
HttpSignOnTurn worker = nullptr;
std::deque<void *> waiting;
bool taskQueued = false;

void workOne(void *)
{
    taskQueued = false;
    if (waiting.empty())
        return;
    void *tag = waiting.front();
    waiting.pop_front();
    if (waiting.empty())
        ZQ_OS_EventReset(ready);
    worker(tag);
}

void turn(void *, int, uint32_t)
{
    if (taskQueued)
        return;
    if (waiting.empty()) {
        ZQ_OS_EventReset(ready);
        return;
    }
    if (ZQ_Engine_ProcessQueueTask(workOne, nullptr, 0) == ZQ_RSNoError)
        taskQueued = true;
}

}  // namespace

ZQ_RS httpSignOnTurnsStart(HttpSignOnTurn work)
{
    if (ready != nullptr)
        return ZQ_RSNoError;
    ZQ_RS rs = ZQ_OS_EventCreate(TRUE, FALSE, &ready);
    if (rs != ZQ_RSNoError)
        return rs;
    rs = ZQ_Engine_FdRegister(ZQ_OS_EventFd(ready), POLLIN, turn, nullptr);
    if (rs != ZQ_RSNoError) {
        ZQ_OS_EventClose(ready);
        ready = nullptr;
        return rs;
    }
    worker = work;
    return ZQ_RSNoError;
}

void httpSignOnTurnsStop(void)
{
    if (ready == nullptr)
        return;
    ZQ_Engine_FdDeregister(ZQ_OS_EventFd(ready));
    ZQ_OS_EventClose(ready);
    ready = nullptr;
    waiting.clear();
    /* A task still in the ring finds the queue empty. */
}

bool httpSignOnTurnsWaiting(void)
{
    return !waiting.empty();
}

ZQ_RS httpSignOnTurnsQueue(void *tag)
{
    if (ready == nullptr)
        return ZQ_RSNotInitialized;
    try {
        waiting.push_back(tag);
    } catch (const std::bad_alloc &) {
        ZQ_TRACE_FAIL("Engine:HTTP", "SignOnTurns: out of memory, worked at once");
        return ZQ_RSOutOfMemory;
    }
    if (waiting.size() == 1)
        ZQ_OS_EventSet(ready);
    return ZQ_RSNoError;
}
