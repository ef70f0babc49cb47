/* One-shot timers: a list sorted by due time, dispatched into the task
 * ring. */
#include <limits.h>
#include <stddef.h>
#include <time.h>

#include "engine_internal.h"
#include "zq_list.h"
#include "zq_osclock.h"
#include "zq_process.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_timer.h"
#include "zq_trace.h"

namespace {

// Keeps pending timers in one list ordered by due time and hands those that are due to the task
// ring. ZQ_Engine_TimerCreate inserts a timer, ZQ_Engine_TimerDispatch turns due ones at the front
// of the list into tasks, and timerInvocation later calls the routine and releases the timer. The
// timeout functions read the same front entry to tell how long the loop may wait. Due times are
// measured with ZQ_Engine_ClockNow, which follows the monotonic clock or a virtual one moved by
// hand. Fields and parameters called msecs hold microseconds, 0 to 999999.
struct ZQ_Engine_Timer {
    ZQ_ListTag link;
    ZQ_Res_Handle self;
    ZQ_Time timestamp;
    ZQ_Engine_TimerRoutine timerRtn;
    void *timerTag;
};

bool moduleInitialized = false;
ZQ_ListTag timerList = {&timerList, &timerList};

bool virtualClock = false;
ZQ_Time virtualNow = {0, 0};
/* The virtual clock's reading and the wall time when it was switched on:
 * while it runs, the wall time moves with it. */
ZQ_Time virtualStart = {0, 0};
ZQ_Time wallStart = {0, 0};

ZQ_Engine_Timer *timerOf(ZQ_ListTag *link)
{
    return reinterpret_cast<ZQ_Engine_Timer *>(link);  // link is the first field
}

bool selfLinked(const ZQ_ListTag *link)
{
    // True for a timer that is in no list, which means its task is queued. TimerDestroy counts on
    // ZQ_List_Delete leaving a removed link pointing to itself.
    return link->fwd == link;
}

/* now + interval, held at the largest time instead of overflowing. */
void dueTime(int32_t secs, int32_t msecs, ZQ_Time *due)
{
    ZQ_Engine_ClockNow(due);
    // The extra 1 leaves room for a carry from the microseconds. At due->secs 100, the largest
    // interval added is 2147483546: the sum is 2147483646, and a carry brings it exactly to
    // INT32_MAX.
    if (secs > INT32_MAX - due->secs - 1) {
        due->secs = INT32_MAX;
        due->msecs = 999999;
        return;
    }
    ZQ_Time interval = {secs, msecs};
    ZQ_Time_Add(&interval, due);
}

// The resource outlives the routine, so the handle is still valid inside it. A routine that
// destroys its own timer only clears timerRtn, and the release happens once, here. A null routine
// is skipped.
void timerInvocation(void *taskData)
{
    auto *t = static_cast<ZQ_Engine_Timer *>(taskData);
    if (t->timerRtn)
        t->timerRtn(t->timerTag);
    ZQ_Res_Handle self = t->self;
    ZQ_Res_Destroy(ZQ_RES_TYPE_TIMER, &self);
}

}  // namespace

ZQ_RS _ZQ_Engine_TimerLibStart(void)
{
    if (moduleInitialized)
        return ZQ_RSNoError;
    ZQ_RS rs = ZQ_Res_TypeCreate(ZQ_RES_TYPE_TIMER, "Timer", sizeof(ZQ_Engine_Timer), FALSE);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:Timer", "TimerLibStart: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    ZQ_List_Init(&timerList);
    moduleInitialized = true;
    return ZQ_RSNoError;
}

ZQ_RS _ZQ_Engine_TimerLibStop(void)
{
    if (!moduleInitialized)
        return ZQ_RSNoError;
    /* Timers that their owners left behind are dropped unrun: the engine
     * stops whatever is left instead of refusing to stop. */
    uint32_t left = 0;
    ZQ_Res_TypeQuery(ZQ_RES_TYPE_TIMER, nullptr, nullptr, &left);
    if (left != 0) {
        ZQ_TRACE_WARN("Engine:Timer", "TimerLibStop: %u timers left, dropped", left);
        ZQ_Res_Iterate(
            ZQ_RES_TYPE_TIMER,
            [](ZQ_Res_Handle handle, void *payload, void *) -> ZQ_RS {
                ZQ_List_Delete(&static_cast<ZQ_Engine_Timer *>(payload)->link);
                return ZQ_Res_Destroy(ZQ_RES_TYPE_TIMER, &handle);
            },
            nullptr);
    }
    ZQ_RS rs = ZQ_Res_TypeDestroy(ZQ_RES_TYPE_TIMER);
    // moduleInitialized stays true on this path, so the stop can be called again.
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:Timer", "TimerLibStop: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    ZQ_List_Init(&timerList);
    moduleInitialized = false;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_TimerCreate(int32_t secs, int32_t msecs, ZQ_Engine_TimerRoutine timerRtn, void *timerTag,
                            ZQ_Res_Handle *timerHandle)
{
    if (!moduleInitialized)
        return ZQ_RSNotInitialized;
    // The upper bound keeps the microsecond part below one second, as the carry in the time sums
    // needs. A missing timerHandle is reported with the same status.
    if (secs < 0 || msecs < 0 || msecs > 999999 || timerHandle == nullptr) {
        ZQ_TRACE_FAIL("Engine:Timer", "TimerCreate: failed (%s)", ZQ_RS_ToString(ZQ_RSBadTimestamp));
        return ZQ_RSBadTimestamp;
    }
    ZQ_Res_Handle handle;
    void *payload = nullptr;
    ZQ_RS rs = ZQ_Res_Create(ZQ_RES_TYPE_TIMER, &handle, &payload);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:Timer", "TimerCreate: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    auto *t = static_cast<ZQ_Engine_Timer *>(payload);
    ZQ_List_Init(&t->link);
    t->self = handle;
    t->timerRtn = timerRtn;
    t->timerTag = timerTag;
    t->timestamp = {0, 0};
    if (secs == 0 && msecs == 0) {
        /* Due at once: runs in this pass of the loop, behind the tasks
         * queued before it. */
        rs = ZQ_Engine_ProcessQueueTask(timerInvocation, t, 0);
        if (rs != ZQ_RSNoError) {
            ZQ_Res_Destroy(ZQ_RES_TYPE_TIMER, &handle);
            ZQ_TRACE_FAIL("Engine:Timer", "TimerCreate: failed (%s)", ZQ_RS_ToString(rs));
            return rs;
        }
    } else {
        dueTime(secs, msecs, &t->timestamp);
        /* Behind every timer due at the same moment. */
        ZQ_ListTag *at = timerList.bck;
        // Searches from the latest timer backwards. With timers due at 5, 8 and 8, a new 8 goes
        // behind both and a new 6 goes behind the 5. If all are later, at ends on the list head
        // and the timer becomes first.
        while (at != &timerList && ZQ_Time_Compare(&timerOf(at)->timestamp, &t->timestamp) > 0)
            at = at->bck;
        ZQ_List_InsertAfter(at, &t->link);
    }
    *timerHandle = handle;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_TimerDestroy(ZQ_Res_Handle *timerHandle)
{
    if (!moduleInitialized)
        return ZQ_RSNotInitialized;
    if (timerHandle == nullptr)
        return ZQ_RSInvalidParameter;
    void *payload = nullptr;
    ZQ_RS rs = ZQ_Res_Find(ZQ_RES_TYPE_TIMER, *timerHandle, &payload);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_WARN("Engine:Timer", "TimerDestroy: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    auto *t = static_cast<ZQ_Engine_Timer *>(payload);
    if (selfLinked(&t->link)) {
        /* Due: its task is queued and will only release it. */
        t->timerRtn = nullptr;
        return ZQ_RSNoError;
    }
    ZQ_List_Delete(&t->link);
    return ZQ_Res_Destroy(ZQ_RES_TYPE_TIMER, timerHandle);
}

ZQ_RS ZQ_Engine_TimerDispatch(void)
{
    if (!moduleInitialized)
        return ZQ_RSNotInitialized;
    if (ZQ_List_Empty(&timerList))
        return ZQ_RSNoError;
    ZQ_Time now;
    // Read once for the whole pass, so timers falling due while it runs wait for the next one.
    ZQ_Engine_ClockNow(&now);
    while (!ZQ_List_Empty(&timerList)) {
        ZQ_Engine_Timer *t = timerOf(timerList.fwd);
        if (ZQ_Time_Compare(&t->timestamp, &now) > 0)
            break;
        ZQ_RS rs = ZQ_Engine_ProcessQueueTask(timerInvocation, t, 0);
        if (rs != ZQ_RSNoError) {
            /* Stays listed and due; tried again after the next wait. */
            ZQ_TRACE_WARN("Engine:Timer", "TimerDispatch: failed (%s)", ZQ_RS_ToString(rs));
            return rs;
        }
        ZQ_List_Delete(&t->link);
    }
    return ZQ_RSNoError;
}

ZQ_RS _ZQ_Engine_TimeoutMicros(int64_t *timeout)
{
    if (!moduleInitialized)
        return ZQ_RSNotInitialized;
    if (ZQ_List_Empty(&timerList)) {
        *timeout = -1;
        return ZQ_RSNoError;
    }
    ZQ_Time now;
    ZQ_Engine_ClockNow(&now);
    const ZQ_Time &due = timerOf(timerList.fwd)->timestamp;
    // Due {10, 200} and now {9, 999900} give 1000000 - 999700 = 300 microseconds. The 64-bit cast
    // is needed because the product passes 32 bits from 2148 seconds on.
    const int64_t left = (static_cast<int64_t>(due.secs) - now.secs) * 1000000 + (due.msecs - now.msecs);
    *timeout = left < 0 ? 0 : left;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_TimeoutValueGet(int32_t *timeout)
{
    int64_t micros = -1;
    ZQ_RS rs = _ZQ_Engine_TimeoutMicros(&micros);
    if (rs != ZQ_RSNoError)
        return rs;
    if (micros < 0) {
        *timeout = -1;
        return ZQ_RSNoError;
    }
    // Rounds up so that the wait does not end before the timer is due: 300 microseconds give 1 ms,
    // 1500 give 2.
    int64_t ms = micros / 1000 + 1;
    /* Longer than a signed 32-bit wait: wait as long as it allows and look
     * again. */
    *timeout = ms > INT32_MAX ? INT32_MAX : static_cast<int32_t>(ms);
    return ZQ_RSNoError;
}

void ZQ_Engine_ClockVirtual(ZQ_BOOL on)
{
    // Only the change from off to on takes the readings. The virtual clock starts at the monotonic
    // time, so timers already listed keep their remaining time.
    if (on && !virtualClock) {
        ZQ_OS_MonotonicNow(&virtualNow);
        virtualStart = virtualNow;
        ZQ_Time_Now(&wallStart);
    }
    virtualClock = on != FALSE;
}

void ZQ_Engine_ClockAdvance(int32_t secs, int32_t msecs)
{
    if (!virtualClock || secs < 0 || msecs < 0 || msecs > 999999)
        return;
    if (secs > INT32_MAX - virtualNow.secs - 1)
        virtualNow = {INT32_MAX, 999999};
    else {
        ZQ_Time interval = {secs, msecs};
        ZQ_Time_Add(&interval, &virtualNow);
    }
}

ZQ_Time *ZQ_Engine_ClockNow(ZQ_Time *now)
{
    if (virtualClock)
        *now = virtualNow;
    else
        ZQ_OS_MonotonicNow(now);
    return now;
}

ZQ_Time *ZQ_Engine_ClockWall(ZQ_Time *now)
{
    if (!virtualClock)
        return ZQ_Time_Now(now);
    ZQ_Time passed;
    // A wall time of {1000, 0} at the switch and 5 virtual seconds since then read as {1005, 0}.
    ZQ_Time_Diff(&virtualNow, &virtualStart, &passed);
    *now = wallStart;
    ZQ_Time_Add(&passed, now);
    return now;
}

ZQ_Time *_ZQ_Engine_ClockWallLocal(ZQ_Time *now)
{
    static bool zoneSet = false;
    if (!zoneSet) {
        tzset();
        zoneSet = true;
    }
    ZQ_Engine_ClockWall(now);
    // timezone counts seconds west of UTC, hence the subtraction: one hour east is -3600 and adds
    // 3600. The result is then held between 0 and INT32_MAX.
    const int64_t local = static_cast<int64_t>(now->secs) - timezone;
    now->secs = local < 0 ? 0 : local > INT32_MAX ? INT32_MAX : static_cast<int32_t>(local);
    return now;
}

ZQ_BOOL _ZQ_Engine_ClockIsVirtual(void)
{
    return virtualClock ? TRUE : FALSE;
}

void _ZQ_Engine_ClockAdvanceMs(int32_t ms)
{
    // 2500 ms become 2 seconds and 500000 microseconds.
    if (ms > 0)
        ZQ_Engine_ClockAdvance(ms / 1000, (ms % 1000) * 1000);
}
