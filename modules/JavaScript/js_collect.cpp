/* Collection of the script heap on the module's own schedule (see
 * js_internal.h). On its own the script engine lets its young generation
 * grow to 16 MiB, collects the rest when its own thresholds say, and the
 * allocator keeps what the finalisers freed: a service that runs many small
 * calls would carry tens of megabytes it does not use. */
#include <malloc.h>

#include <js/GCAPI.h>
#include <js/SliceBudget.h>

#include "js_internal.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_timer.h"
#include "zq_trace.h"

namespace {

/* A moment without calls: the dispatcher counts as idle. */
constexpr int32_t kIdleMicroseconds = 500 * 1000;
/* Growth of the heap since the last collection from which the calls of a
 * busy dispatcher start an incremental collection. */
constexpr uint32_t kGrowthStartBytes = 4u << 20;
/* Calls after which a busy dispatcher starts one all the same. */
constexpr uint64_t kCallsPerCollection = 2000;
/* Milliseconds of collection work after one call. */
constexpr int64_t kSliceMilliseconds = 4;
/* The young generation's most: what it takes stays resident. */
constexpr uint32_t kNurseryMaxBytes = 2u << 20;

struct Collector {
    bool running = false;
    ZQ_Res_Handle timer{0, 0};
    bool timerArmed = false;
    bool collecting = false;   /* a collection of ours has not ended yet */
    uint64_t callsEnded = 0;
    uint64_t callsAtTick = 0;
    uint64_t callsAtStart = 0; /* at the start of the last collection */
    uint32_t bytesAfter = 0;   /* the heap after the last collection */
};

Collector collector;

uint32_t heapBytes(JSContext *cx)
{
    return JS_GetGCParameter(cx, JSGC_BYTES);
}

/* A collection of ours that has ended (its last slice may have been the
 * script engine's own): the heap's size is kept for the next growth, and
 * what the collection freed of the allocator's memory goes back to the
 * system. */
void endedCheck(JSContext *cx)
{
    if (!collector.collecting || JS::IsIncrementalGCInProgress(cx))
        return;
    collector.collecting = false;
    collector.bytesAfter = heapBytes(cx);
    malloc_trim(0);
    ZQ_TRACE_INFO(ZQ_JS_TRACE, "Collect: heap %u bytes", collector.bytesAfter);
}

void idleTick(void *) noexcept;

void arm()
{
    if (collector.timerArmed)
        return;
    collector.callsAtTick = collector.callsEnded;
    if (ZQ_Engine_TimerCreate(0, kIdleMicroseconds, idleTick, nullptr, &collector.timer) == ZQ_RSNoError)
        collector.timerArmed = true;
}

/* No call ended since the last tick and none runs: the rest of a collection
 * in progress, else a whole one when the heap has grown. Otherwise the
 * next moment is watched. */
void idleTick(void *) noexcept
{
    collector.timerArmed = false;
    JSContext *cx = ZQ_JS_Cx();
    if (!collector.running || cx == nullptr)
        return;
    if (collector.callsEnded != collector.callsAtTick || ZQ_JS_InvocationsAlive() != 0) {
        arm();
        return;
    }
    if (JS::IsIncrementalGCInProgress(cx)) {
        JS::PrepareForIncrementalGC(cx);
        JS::FinishIncrementalGC(cx, JS::GCReason::API);
        collector.collecting = true;
    } else if (heapBytes(cx) > collector.bytesAfter) {
        JS::PrepareForFullGC(cx);
        JS::NonIncrementalGC(cx, JS::GCOptions::Normal, JS::GCReason::API);
        collector.collecting = true;
    }
    endedCheck(cx);
}

}  // namespace

void ZQ_JS_CollectStart(JSContext *cx)
{
    JS_SetGCParameter(cx, JSGC_INCREMENTAL_GC_ENABLED, 1);
    JS_SetGCParameter(cx, JSGC_MAX_NURSERY_BYTES, kNurseryMaxBytes);
    collector = Collector{};
    collector.running = true;
    collector.bytesAfter = heapBytes(cx);
}

void ZQ_JS_CollectStop(void)
{
    if (collector.timerArmed)
        ZQ_Engine_TimerDestroy(&collector.timer);
    collector = Collector{};
}

void ZQ_JS_CollectAfterCall(void)
{
    JSContext *cx = ZQ_JS_Cx();
    if (!collector.running || cx == nullptr)
        return;
    collector.callsEnded++;
    /* A collection of the engine's own may have left less. */
    const uint32_t bytes = heapBytes(cx);
    if (bytes < collector.bytesAfter && !JS::IsIncrementalGCInProgress(cx))
        collector.bytesAfter = bytes;
    if (JS::IsIncrementalGCInProgress(cx)) {
        JS::PrepareForIncrementalGC(cx);
        JS::IncrementalGCSlice(cx, JS::GCReason::API, js::SliceBudget(js::TimeBudget(kSliceMilliseconds)));
    }
    endedCheck(cx);
    /* Read again: a collection that just ended moved the mark. */
    const uint32_t now = heapBytes(cx);
    if (!collector.collecting && !JS::IsIncrementalGCInProgress(cx) &&
        ((now >= collector.bytesAfter && now - collector.bytesAfter >= kGrowthStartBytes) ||
         collector.callsEnded - collector.callsAtStart >= kCallsPerCollection)) {
        collector.callsAtStart = collector.callsEnded;
        collector.collecting = true;
        JS::PrepareForFullGC(cx);
        JS::StartIncrementalGC(cx, JS::GCOptions::Normal, JS::GCReason::API,
                               js::SliceBudget(js::TimeBudget(kSliceMilliseconds)));
        endedCheck(cx);
    }
    arm();
}
