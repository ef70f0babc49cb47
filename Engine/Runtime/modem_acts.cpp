/* The modem machine's actions and the completions of the initialisation. */
#include <stdio.h>
#include <string.h>

#include <vector>

#include "engine_internal.h"
#include "modem_internal.h"
#include "zq_alert.h"
#include "zq_status.h"
#include "zq_timer.h"
#include "zq_trace.h"

namespace {

#define ZQ_MODEM_TRACE(action, device) ZQ_TRACE_INFO("Engine:Modem", action ": %s", (device)->name)

/* The initialisation runs on an owner of the manager's own: its tag marks it. */
char internalOwnerMark;

ZQ_Engine_ModemUser *internalOwner(ZQ_Engine_ModemDevice *d)
{
    ZQ_Engine_ModemUser *o = _ZQ_Engine_ModemOwner(d);
    return o != nullptr && o->tag == &internalOwnerMark ? o : nullptr;
}

void initFailed(ZQ_Engine_ModemDevice *d, ZQ_RS rs)
{
    ZQ_TRACE_FAIL("Engine:Modem", "DeviceInitialized: %s, failed (%s)", d->name, ZQ_RS_ToString(rs));
    d->lastError = rs;
    if (ZQ_Engine_ModemUser *o = internalOwner(d))
        _ZQ_Engine_ModemUserDestroy(o);
    _ZQ_Engine_ModemFeed(d, ModemEventError);
}

/* The first command, behind an ESC: verbose result codes, given (a saved
 * profile may give them as numbers, V0, or not at all, Q1; the answer of
 * the line that sets them comes as set), and the echo on. */
const char kFirst[] = "ATQ0V1E1";
const char kDefaults[] = "AT&FE0V1&D2";

void defaultsSet(void *tag, ZQ_RS rs, uint32_t);

void identified(void *tag, ZQ_RS rs, uint32_t)
{
    auto *d = static_cast<ZQ_Engine_ModemDevice *>(tag);
    ZQ_Engine_ModemUser *o = internalOwner(d);
    if (rs == ZQ_RSNoError && o == nullptr)
        rs = ZQ_RSWrongState;
    if (rs == ZQ_RSNoError) {
        _ZQ_Engine_ModemUserDestroy(o);
        rs = _ZQ_Engine_ModemIdentity(d->commandReply, d->manufacturer, d->model, d->capabilities);
    }
    if (rs != ZQ_RSNoError) {
        initFailed(d, rs);
        return;
    }
    d->failNamed = ZQ_RSNoError;
    /* The probes of the modem's users begin as after an open: the set-up's
     * own probe (a parameter read, its identification unknown then) tells
     * them nothing. */
    d->probeKnown = 0;
    d->probeTurn = 0;
    _ZQ_Engine_ModemFeed(d, ModemEventInitialized);
}

/* The result codes this side reads and the echo on (kFirst), answered by
 * whatever came first (the answer to the ESC in front of it, if any: its
 * own then follows, left in the buffer for the probe's reading, which
 * passes it over): the line is brought back in step by a probe, and the
 * defaults are then set with a command whose answer begins behind its
 * echo, so that what was still on its way from the modem (the end of an
 * answer to an earlier user) never answers it. A modem that refuses the
 * echo is taken at its word, and so is an ERROR that answered the ESC:
 * the defaults go out once the probe's own answer (or its refusal) was
 * read, behind both answers. */
void echoOn(void *tag, ZQ_RS rs, uint32_t)
{
    auto *d = static_cast<ZQ_Engine_ModemDevice *>(tag);
    ZQ_Engine_ModemUser *o = internalOwner(d);
    if ((rs == ZQ_RSNoError || rs == ZQ_RSDeviceError) && o == nullptr)
        rs = ZQ_RSWrongState;
    const bool echoes = rs == ZQ_RSNoError;
    if (rs == ZQ_RSNoError || rs == ZQ_RSDeviceError) {
        _ZQ_Engine_ModemStepDoubt(d);
        rs = _ZQ_Engine_ModemCommandStart(o, kDefaults, 10, nullptr, 0, sizeof d->commandReply, d->commandReply,
                                          defaultsSet, d, FALSE);
    }
    if (rs != ZQ_RSNoError) {
        initFailed(d, rs);
        return;
    }
    o->opEchoSought = echoes ? 1 : 0;
}

void defaultsSet(void *tag, ZQ_RS rs, uint32_t)
{
    auto *d = static_cast<ZQ_Engine_ModemDevice *>(tag);
    ZQ_Engine_ModemUser *o = internalOwner(d);
    if (rs == ZQ_RSNoError && o == nullptr)
        rs = ZQ_RSWrongState;
    if (rs == ZQ_RSNoError)
        rs = _ZQ_Engine_ModemCommandStart(o, "AT+GMI;+GMM;+GCAP", 10, nullptr, 0, sizeof d->commandReply,
                                          d->commandReply, identified, d, FALSE);
    if (rs != ZQ_RSNoError)
        initFailed(d, rs);
}

/* A user taken out of its list, to be told after every list is empty. */
struct Told {
    int32_t type;
    ZQ_Engine_ModemListenCompletion listenCompl;
    ZQ_Engine_OpCompletion opCompl;
    void *tag;
};

void retryFire(void *tag)
{
    ZQ_Engine_ModemDevice *d = nullptr;
    if (zqEngineResFind(ZQ_RES_TYPE_MODEM_DEVICE, zqEngineTagHandle(tag), &d) != ZQ_RSNoError)
        return;
    d->retryArmed = 0;
    d->timer = ZQ_Res_Handle{0, 0};
    if (d->state != ModemStateFailed)
        return;
    ZQ_TRACE_INFO("Engine:Modem", "Retry: %s", d->name);
    _ZQ_Engine_ModemFeed(d, ModemEventRetry);
}

/* The port closed, what was read from it dropped. */
void portClose(ZQ_Engine_ModemDevice *d)
{
    if (d->opened) {
        d->opened = 0;
        if (d->provider != nullptr && d->provider->close != nullptr)
            d->provider->close(&d->com);
    }
    d->readSize = 0;
    d->savedSize = 0;
}

void detach(ZQ_ListTag *list, std::vector<Told> *told)
{
    while (!ZQ_List_Empty(list)) {
        auto *u = ZQ_LIST_RECORD(list->fwd, ZQ_Engine_ModemUser, list);
        Told t{u->type, u->listenCompl, u->type == ModemUserGrabber ? u->grabCompl : u->closeCompl, u->tag};
        _ZQ_Engine_ModemUserDestroy(u);
        try {
            told->push_back(t);
        } catch (...) {
        }
    }
}

}  // namespace

int _Modem_Reset(void *eventContext)
{
    auto *d = static_cast<ZQ_Engine_ModemDevice *>(eventContext);
    ZQ_MODEM_TRACE("Reset", d);
    if (d->lastError == ZQ_RSNoError)
        d->lastError = ZQ_RSAborted;
    /* Every list is emptied first: a callback may ask the manager again. */
    std::vector<Told> told;
    detach(&d->listeners, &told);
    detach(&d->grabbers, &told);
    detach(&d->owner, &told);
    portClose(d);
    /* A device that failed is opened again after its retry delay when
     * somebody wants it then. */
    if (d->state == ModemStateFailed)
        _ZQ_Engine_ModemRetryArm(d);
    ZQ_RS rs = d->lastError;
    for (const Told &t : told) {
        if (t.type == ModemUserListener && t.listenCompl != nullptr)
            t.listenCompl(t.tag, rs, 0, nullptr);
        else if (t.type != ModemUserListener && t.opCompl != nullptr && t.tag != &internalOwnerMark)
            t.opCompl(t.tag, rs);
    }
    return 0;
}

/* A set-up that failed: the port is closed and opened again after the
 * retry delay, as often as it takes, while the users that wait for the
 * modem go on waiting (each within its own limit). A failure is named in
 * the alert log once, not again at every retry that fails, whichever way. */
int _Modem_Retry(void *eventContext)
{
    auto *d = static_cast<ZQ_Engine_ModemDevice *>(eventContext);
    ZQ_MODEM_TRACE("Retry", d);
    if (d->lastError == ZQ_RSNoError)
        d->lastError = ZQ_RSAborted;
    if (ZQ_Engine_ModemUser *o = internalOwner(d))
        _ZQ_Engine_ModemUserDestroy(o);
    portClose(d);
    if (d->failNamed == ZQ_RSNoError) {
        d->failNamed = d->lastError;
        ZQ_ENGINE_ALERT("Modem", 413, ZQ_ALERT_FAILURE, d->name, ZQ_RS_ToString(d->lastError));
    }
    _ZQ_Engine_ModemRetryArm(d);
    return 0;
}

/* A modem that answers no probe of its line: its owner hears that its
 * hold ended, the port is closed and the alert log names it; the retry
 * opens and sets it up again, for the users that go on waiting. */
int _Modem_Reopen(void *eventContext)
{
    auto *d = static_cast<ZQ_Engine_ModemDevice *>(eventContext);
    ZQ_MODEM_TRACE("Reopen", d);
    d->reopenDue = 0;
    d->lastError = ZQ_RSUnexpectedResponse;
    std::vector<Told> told;
    detach(&d->owner, &told);
    portClose(d);
    ZQ_ENGINE_ALERT("Modem", 425, ZQ_ALERT_FAILURE, d->name);
    _ZQ_Engine_ModemRetryArm(d);
    for (const Told &t : told)
        if (t.opCompl != nullptr && t.tag != &internalOwnerMark)
            t.opCompl(t.tag, d->lastError);
    return 0;
}

void _ZQ_Engine_ModemRetryArm(ZQ_Engine_ModemDevice *d)
{
    if (d->retryArmed)
        return;
    const int32_t secs = _ZQ_Engine_ModemRetryDelaySecs();
    ZQ_RS rs = ZQ_Engine_TimerCreate(secs, 0, retryFire, zqEngineHandleTag(d->handle), &d->timer);
    if (rs == ZQ_RSNoError)
        d->retryArmed = 1;
    else
        ZQ_TRACE_FAIL("Engine:Modem", "Retry: '%s' not armed (%s)", d->name, ZQ_RS_ToString(rs));
}

int _Modem_Noop(void *)
{
    return 0;
}

int _Modem_Select(void *eventContext)
{
    auto *d = static_cast<ZQ_Engine_ModemDevice *>(eventContext);
    ZQ_MODEM_TRACE("Select", d);
    if (!ZQ_List_Empty(&d->owner))
        return 0;
    if (!ZQ_List_Empty(&d->grabbers))
        return ModemEventGrab;
    if (!ZQ_List_Empty(&d->listeners))
        return ModemEventListen;
    return 0;
}

int _Modem_Open(void *eventContext)
{
    auto *d = static_cast<ZQ_Engine_ModemDevice *>(eventContext);
    ZQ_MODEM_TRACE("Open", d);
    ZQ_RS rs = d->provider != nullptr && d->provider->open != nullptr
                   ? d->provider->open(d->name, &d->com, _ZQ_Engine_ModemDeviceOpenComplete, d)
                   : ZQ_RSWrongState;
    if (rs != ZQ_RSNoError) {
        d->lastError = rs;
        ZQ_TRACE_FAIL("Engine:Modem", "Open: '%s' failed (%s)", d->name, ZQ_RS_ToString(rs));
        return ModemEventError;
    }
    d->opened = 1;
    return 0;
}

int _Modem_Initialize(void *eventContext)
{
    auto *d = static_cast<ZQ_Engine_ModemDevice *>(eventContext);
    ZQ_MODEM_TRACE("Initialize", d);
    ZQ_Engine_ModemUser *u = nullptr;
    ZQ_RS rs = zqEngineResCreate(ZQ_RES_TYPE_MODEM_USER, &u);
    if (rs == ZQ_RSNoError) {
        ZQ_List_Init(&u->list);
        u->device = d;
        u->type = ModemUserOwner;
        u->tag = &internalOwnerMark;
        ZQ_List_EnQueue(&d->owner, &u->list);
        /* A modem left in its text input (a send that waited for its
         * prompt when the host stopped) takes whatever is written as the
         * text of a message until an ESC ends it; one in command mode
         * discards the ESC. */
        _ZQ_Engine_ModemEsc(d);
        rs = _ZQ_Engine_ModemCommandStart(u, kFirst, 10, nullptr, 0, sizeof d->commandReply, d->commandReply, echoOn,
                                          d, FALSE);
        if (rs != ZQ_RSNoError)
            _ZQ_Engine_ModemUserDestroy(u);
        else
            u->opRestKept = 1;
    }
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:Modem", "Initialize: %s, failed (%s)", d->name, ZQ_RS_ToString(rs));
        return ModemEventError;
    }
    return 0;
}

int _Modem_Notify(void *eventContext)
{
    auto *d = static_cast<ZQ_Engine_ModemDevice *>(eventContext);
    ZQ_MODEM_TRACE("Notify", d);
    /* Waiting lines go out one by one from the dispatcher, never from
     * inside the call (a release or a listen) that made the device free. */
    ZQ_RS rs = _ZQ_Engine_ModemLinesQueue(d);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL("Engine:Modem", "Notify: '%s' failed (%s)", d->name, ZQ_RS_ToString(rs));
    return 0;
}

int _Modem_Grab(void *eventContext)
{
    auto *d = static_cast<ZQ_Engine_ModemDevice *>(eventContext);
    ZQ_MODEM_TRACE("Grab", d);
    ZQ_RS rs = ZQ_RSWrongState;
    if (ZQ_List_Empty(&d->owner) && !ZQ_List_Empty(&d->grabbers)) {
        auto *u = ZQ_LIST_RECORD(d->grabbers.fwd, ZQ_Engine_ModemUser, list);
        if (u->opTimed) {
            ZQ_Engine_TimerDestroy(&u->opTimer);
            u->opTimed = 0;
        }
        rs = ZQ_Engine_ProcessQueueOpCompletion(u->grabCompl, u->tag, ZQ_RSNoError);
        if (rs == ZQ_RSNoError) {
            ZQ_List_Delete(&u->list);
            ZQ_List_EnQueue(&d->owner, &u->list);
            u->type = ModemUserOwner;
            u->op = ModemOpNone;
            return 0;
        }
    }
    ZQ_TRACE_FAIL("Engine:Modem", "Grab: '%s' failed (%s)", d->name, ZQ_RS_ToString(rs));
    return ModemEventError;
}

int _Modem_Ungrab(void *eventContext)
{
    auto *d = static_cast<ZQ_Engine_ModemDevice *>(eventContext);
    ZQ_MODEM_TRACE("Ungrab", d);
    ZQ_Engine_ModemUser *o = _ZQ_Engine_ModemOwner(d);
    if (o != nullptr) {
        ZQ_Engine_OpCompletion closeCompl = o->closeCompl;
        void *tag = o->tag;
        _ZQ_Engine_ModemUserDestroy(o);
        if (closeCompl != nullptr && tag != &internalOwnerMark)
            closeCompl(tag, ZQ_RSAborted);
        if (ZQ_List_Empty(&d->owner))
            return 0;
    }
    ZQ_TRACE_FAIL("Engine:Modem", "Ungrab: '%s' failed", d->name);
    return ModemEventError;
}
