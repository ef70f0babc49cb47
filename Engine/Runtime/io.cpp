/* The event wait of the dispatcher and the engine's signal handlers. */
#include <stdio.h>

#include "engine_internal.h"
#include "zq_io.h"
#include "zq_list.h"
#include "zq_mem.h"
#include "zq_ossignal.h"
#include "zq_oswait.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_trace.h"

namespace {

// Lets the dispatcher wait on a list of registered events and on caught signals together. Each
// wait puts the signal event first and the events of ioList behind it, then serves one outcome: a
// registration's completion, the marked signals, the pending messages or a timeout. The signal
// layer below only marks a signal and sets the event, so handlers run from the wait as ordinary
// code, found by number in sigList. Both halves must be started before use, each by its own start
// function, and an IO call made before that gets ZQ_RSNotInitialized.
struct ZQ_Engine_IORec {
    ZQ_ListTag link;
    ZQ_OS_Event *eventHandle;
    ZQ_Engine_IOCompletionFunc completion;
    void *ioTag;
    // TRUE for records made by ZQ_Engine_IOPrepare_NT: the record then owns its event, which is
    // closed with it. FALSE leaves the event to the caller.
    ZQ_BOOL oneShot;
};

// Payload of a ZQ_RES_TYPE_SIGNALS resource, so it is released through ZQ_Res_Destroy and not
// ZQ_Mem_Free. The link comes first because list entries are cast straight to the record.
struct sig_tag {
    ZQ_ListTag link;
    ZQ_Res_Handle self;
    ZQ_Engine_SignalHandler signalHandler;
    int32_t signalNr;
    void *signalTag;
};

bool ioInitialized = false;
// An empty list points at itself, so a walk over it ends at once.
ZQ_ListTag ioList = {&ioList, &ioList};
// Number of records in ioList; it must change with every insertion and removal, as the limit check
// in ioCreate rests on it.
uint32_t outstandingIos = 0;
ZQ_OS_Event *signalEventHandle = nullptr;

bool signalInitialized = false;
ZQ_ListTag sigList = {&sigList, &sigList};

ZQ_Engine_IORec *findIo(const ZQ_OS_Event *event)
{
    for (ZQ_ListTag *l = ioList.fwd; l != &ioList; l = l->fwd)
        if (reinterpret_cast<ZQ_Engine_IORec *>(l)->eventHandle == event)
            return reinterpret_cast<ZQ_Engine_IORec *>(l);
    return nullptr;
}

void freeIo(ZQ_Engine_IORec *rec)
{
    ZQ_List_Delete(&rec->link);
    if (rec->oneShot)
        ZQ_OS_EventClose(rec->eventHandle);
    ZQ_Mem_Free(rec);
    outstandingIos--;
}

/* Appends a registration: the limit check and the allocation. */
ZQ_RS ioCreate(ZQ_OS_Event *event, ZQ_Engine_IOCompletionFunc completion, void *ioTag, ZQ_BOOL oneShot)
{
    // The limit also bounds the arrays in _ZQ_Engine_IOWaitMicros, which have one slot more for
    // the signal event.
    if (outstandingIos >= ZQ_ENGINE_MAX_IOS)
        return ZQ_RSTooManyIOs;
    auto *rec = static_cast<ZQ_Engine_IORec *>(ZQ_Mem_Alloc(sizeof(ZQ_Engine_IORec)));
    if (rec == nullptr)
        return ZQ_RSOutOfMemory;
    ZQ_List_Init(&rec->link);
    rec->eventHandle = event;
    rec->completion = completion;
    rec->ioTag = ioTag;
    rec->oneShot = oneShot;
    ZQ_List_EnQueue(&ioList, &rec->link);
    outstandingIos++;
    return ZQ_RSNoError;
}

}  // namespace

/* ---- IO ---- */

ZQ_RS _ZQ_Engine_IOLibStart(void)
{
    if (ioInitialized)
        return ZQ_RSNoError;
    if (ZQ_OS_EventCreate(FALSE, FALSE, &signalEventHandle) != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:IO", "IOLibStart: failed (%s)", ZQ_RS_ToString(ZQ_RSInternalInconsistency));
        return ZQ_RSInternalInconsistency;
    }
    ZQ_List_Init(&ioList);
    outstandingIos = 0;
    ZQ_OS_SignalEventSet(signalEventHandle);
    /* A signal caught before the event existed is only marked: look once. */
    ZQ_OS_EventSet(signalEventHandle);
    ioInitialized = true;
    return ZQ_RSNoError;
}

ZQ_RS _ZQ_Engine_IOLibStop(void)
{
    if (!ioInitialized)
        return ZQ_RSNoError;
    /* Owners abandon their registrations; drop what is left. */
    while (!ZQ_List_Empty(&ioList))
        freeIo(reinterpret_cast<ZQ_Engine_IORec *>(ioList.fwd));
    ZQ_OS_SignalRestoreAll();
    // The signal layer must let go of the event before it is closed, or a signal caught later
    // would set a closed event.
    ZQ_OS_SignalEventSet(nullptr);
    ZQ_OS_EventClose(signalEventHandle);
    signalEventHandle = nullptr;
    ZQ_OS_WaitReset();
    ioInitialized = false;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_IORegister_NT(ZQ_OS_Event *hEvent, ZQ_Engine_IOCompletionFunc completionFunc, void *ioTag)
{
    if (!ioInitialized)
        return ZQ_RSNotInitialized;
    if (hEvent == nullptr || completionFunc == nullptr)
        return ZQ_RSInvalidParameter;
    // An event identifies its registration, so a second one for the same event could be neither
    // told apart by the wait nor abandoned by itself.
    if (findIo(hEvent) != nullptr)
        return ZQ_RSAlreadyExists;
    ZQ_RS rs = ioCreate(hEvent, completionFunc, ioTag, FALSE);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL("Engine:IO", "IORegister: failed (%s)", ZQ_RS_ToString(rs));
    return rs;
}

ZQ_RS ZQ_Engine_IOPrepare_NT(ZQ_Engine_IOCompletionFunc completionFunc, void *ioTag, ZQ_OS_Event **ioId)
{
    if (!ioInitialized)
        return ZQ_RSNotInitialized;
    if (completionFunc == nullptr || ioId == nullptr)
        return ZQ_RSInvalidParameter;
    ZQ_OS_Event *event = nullptr;
    if (ZQ_OS_EventCreate(FALSE, FALSE, &event) != ZQ_RSNoError)
        return ZQ_RSInternalInconsistency;
    ZQ_RS rs = ioCreate(event, completionFunc, ioTag, TRUE);
    if (rs != ZQ_RSNoError) {
        // ioCreate takes over the event only on success, so a refused one is closed here.
        ZQ_OS_EventClose(event);
        ZQ_TRACE_FAIL("Engine:IO", "IOPrepare: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    *ioId = event;
    return ZQ_RSNoError;
}

// Abandoning a prepared one-shot also closes its event, after which the caller's pointer must not
// be used.
ZQ_RS ZQ_Engine_IOAbandon_NT(ZQ_OS_Event *hEvent)
{
    if (!ioInitialized)
        return ZQ_RSNotInitialized;
    ZQ_Engine_IORec *rec = findIo(hEvent);
    if (rec == nullptr)
        return ZQ_RSNotFound;
    freeIo(rec);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_FdRegister(int fd, uint32_t events, ZQ_Engine_FdCompletionFunc completion, void *tag)
{
    if (!ioInitialized)
        return ZQ_RSNotInitialized;
    if (fd < 0 || completion == nullptr)
        return ZQ_RSInvalidParameter;
    ZQ_RS rs = ZQ_OS_FdRegister(fd, events, completion, tag);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL("Engine:IO", "FdRegister: %d failed (%s)", fd, ZQ_RS_ToString(rs));
    return rs;
}

ZQ_RS ZQ_Engine_FdModify(int fd, uint32_t events)
{
    if (!ioInitialized)
        return ZQ_RSNotInitialized;
    return ZQ_OS_FdModify(fd, events);
}

ZQ_RS ZQ_Engine_FdDeregister(int fd)
{
    if (!ioInitialized)
        return ZQ_RSNotInitialized;
    return ZQ_OS_FdUnregister(fd);
}

ZQ_RS ZQ_Engine_IOWait(int32_t *checkTimers, int32_t timeout)
{
    // Milliseconds become microseconds, 250 giving 250000. The cast comes before the
    // multiplication because 32 bits would overflow above 2147483 ms. Each negative timeout
    // becomes -1.
    return _ZQ_Engine_IOWaitMicros(checkTimers, timeout < 0 ? -1 : static_cast<int64_t>(timeout) * 1000);
}

ZQ_RS _ZQ_Engine_IOWaitMicros(int32_t *checkTimers, int64_t timeout)
{
    *checkTimers = 0;
    if (!ioInitialized)
        return ZQ_RSNotInitialized;
    ZQ_OS_Event *events[ZQ_ENGINE_MAX_IOS + 1];
    ZQ_Engine_IORec *recs[ZQ_ENGINE_MAX_IOS + 1];
    uint32_t n = 0;
    // Slot 0 is the signal event and has no record; recs and events share their index, so the
    // outcome of the wait finds the record directly.
    events[n] = signalEventHandle;
    recs[n++] = nullptr;
    for (ZQ_ListTag *l = ioList.fwd; l != &ioList && n <= ZQ_ENGINE_MAX_IOS; l = l->fwd) {
        recs[n] = reinterpret_cast<ZQ_Engine_IORec *>(l);
        events[n] = recs[n]->eventHandle;
        n++;
    }

    int outcome = ZQ_OS_WaitMicros(events, n, timeout);
    switch (outcome) {
    // The one outcome that sets *checkTimers; after the others it stays 0.
    case ZQ_OS_WAIT_TIMEOUT:
        *checkTimers = 1;
        return ZQ_RSNoError;
    case ZQ_OS_WAIT_ALERTED:
        return ZQ_RSNoError;
    case ZQ_OS_WAIT_INPUT:
        return ZQ_OS_MessagesDispatch();
    case ZQ_OS_WAIT_FAILED:
        ZQ_TRACE_FAIL("Engine:IO", "IOWait: failed (%s)", ZQ_RS_ToString(ZQ_RSInternalInconsistency));
        return ZQ_RSInternalInconsistency;
    default:
        break;
    }
    if (outcome == 0) {
        /* The signal event (taken by the wait): every marked signal once. */
        for (int32_t sig = 0; sig < ZQ_ENGINE_SIGNALS; sig++)
            if (ZQ_OS_SignalTake(sig))
                ZQ_Engine_SignalRaised(sig);
        return ZQ_RSNoError;
    }
    if (outcome < 0 || static_cast<uint32_t>(outcome) >= n)
        return ZQ_RSInternalInconsistency;
    ZQ_Engine_IORec *rec = recs[outcome];
    // Copied out first, because the record may be gone once the completion runs: a one-shot is
    // freed below, and a lasting registration may abandon itself in its own completion.
    ZQ_Engine_IOCompletionFunc completion = rec->completion;
    void *tag = rec->ioTag;
    if (rec->oneShot) {
        ZQ_OS_Event *event = rec->eventHandle;
        // The one-shot leaves the list before its completion is called, so the completion can
        // prepare a new one even when the list was full. The event stays open until the completion
        // returns.
        ZQ_List_Delete(&rec->link);
        ZQ_Mem_Free(rec);
        outstandingIos--;
        completion(tag);
        ZQ_OS_EventClose(event);
    } else {
        completion(tag);
    }
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_IOSignalHandlerSet(int32_t signal_number)
{
    // Whatever the reason for the failure, callers see ZQ_RSBadSignal.
    return ZQ_OS_SignalCatch(signal_number) == ZQ_RSNoError ? ZQ_RSNoError : ZQ_RSBadSignal;
}

/* ---- Signal ---- */

ZQ_RS _ZQ_Engine_SignalLibStart(void)
{
    if (signalInitialized)
        return ZQ_RSNoError;
    ZQ_RS rs = ZQ_Res_TypeCreate(ZQ_RES_TYPE_SIGNALS, "Signals", sizeof(sig_tag), FALSE);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_List_Init(&sigList);
    signalInitialized = true;
    return ZQ_RSNoError;
}

ZQ_RS _ZQ_Engine_SignalLibStop(void)
{
    if (!signalInitialized)
        return ZQ_RSNoError;
    while (!ZQ_List_Empty(&sigList)) {
        auto *s = reinterpret_cast<sig_tag *>(ZQ_List_DeQueue(&sigList));
        // The handle is copied because the record that holds it is destroyed by the next call.
        ZQ_Res_Handle self = s->self;
        ZQ_Res_Destroy(ZQ_RES_TYPE_SIGNALS, &self);
    }
    // If this fails, the library still counts as started, with an empty list, so the stop can be
    // called again.
    ZQ_RS rs = ZQ_Res_TypeDestroy(ZQ_RES_TYPE_SIGNALS);
    if (rs != ZQ_RSNoError)
        return rs;
    signalInitialized = false;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_SignalHandlerCreate(int32_t signalNr, ZQ_Engine_SignalHandler signalHandler, void *signalTag,
                                    ZQ_Res_Handle *signalHandle)
{
    if (!signalInitialized)
        return ZQ_RSNotInitialized;
    ZQ_Res_Handle handle;
    void *payload = nullptr;
    ZQ_RS rs = ZQ_Res_Create(ZQ_RES_TYPE_SIGNALS, &handle, &payload);
    if (rs == ZQ_RSNoError) {
        // Checked after the resource is made, so that a bad argument takes the same way out as a
        // failed creation: the resource is destroyed, then the alert and the trace are given. A
        // null handler is also reported as ZQ_RSBadSignal.
        if (signalNr < 0 || signalNr >= ZQ_ENGINE_SIGNALS || signalHandler == nullptr)
            rs = ZQ_RSBadSignal;
        else
            rs = ZQ_Engine_IOSignalHandlerSet(signalNr);
        if (rs != ZQ_RSNoError)
            ZQ_Res_Destroy(ZQ_RES_TYPE_SIGNALS, &handle);
    }
    if (rs != ZQ_RSNoError) {
        char number[16];
        snprintf(number, sizeof number, "%d", signalNr);
        ZQ_ENGINE_ALERT("Signal", 58, 3, number, ZQ_RS_ToString(rs));
        ZQ_TRACE_FAIL("Engine:Signal", "SignalHandlerCreate: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    auto *s = static_cast<sig_tag *>(payload);
    ZQ_List_Init(&s->link);
    s->self = handle;
    s->signalHandler = signalHandler;
    s->signalNr = signalNr;
    s->signalTag = signalTag;
    ZQ_List_EnQueue(&sigList, &s->link);
    // The handle is optional; a caller that passes null cannot remove the handler, which then
    // stays until the library stops.
    if (signalHandle)
        *signalHandle = handle;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_SignalHandlerDestroy(ZQ_Res_Handle *signalHandle)
{
    if (!signalInitialized)
        return ZQ_RSNotInitialized;
    if (signalHandle == nullptr)
        return ZQ_RSInvalidParameter;
    void *payload = nullptr;
    ZQ_RS rs = ZQ_Res_Find(ZQ_RES_TYPE_SIGNALS, *signalHandle, &payload);
    if (rs != ZQ_RSNoError)
        return rs;
    // Unlinked before the resource is destroyed, since the link lies inside the payload.
    ZQ_List_Delete(&static_cast<sig_tag *>(payload)->link);
    return ZQ_Res_Destroy(ZQ_RES_TYPE_SIGNALS, signalHandle);
}

ZQ_RS ZQ_Engine_SignalRaised(int32_t signalNr)
{
    /* The successor is read before each call: a handler may remove itself. */
    for (ZQ_ListTag *l = sigList.fwd, *next; l != &sigList; l = next) {
        next = l->fwd;
        auto *s = reinterpret_cast<sig_tag *>(l);
        // Several handlers may share a number, and each of them is called.
        if (s->signalNr == signalNr)
            s->signalHandler(signalNr, s->signalTag);
    }
    return ZQ_RSNoError;
}
