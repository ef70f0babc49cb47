/* The modem manager: devices by name, their users, the endless read and
 * the owner's operations. */
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <vector>

#include "engine_internal.h"
#include "modem_internal.h"
#include "zq_facade.h"
#include "zq_line.h"
#include "zq_status.h"
#include "zq_text.h"
#include "zq_timer.h"
#include "zq_trace.h"

namespace {

bool started = false;
int32_t retryDelaySecs = 10;

const char *const dialTerms[] = {"CONNECT", "NO CARRIER", "BUSY", "NO ANSWER", "NO DIALTONE", nullptr};
const char *const answerTerms[] = {"CONNECT", "NO CARRIER", nullptr};

struct ByName {
    const char *name;
    ZQ_Engine_ModemDevice *found;
};

ZQ_Engine_ModemDevice *deviceFind(const char *name)
{
    ByName by{name, nullptr};
    ZQ_Res_Iterate(
        ZQ_RES_TYPE_MODEM_DEVICE,
        [](ZQ_Res_Handle, void *payload, void *context) -> ZQ_RS {
            auto *d = static_cast<ZQ_Engine_ModemDevice *>(payload);
            auto *b = static_cast<ByName *>(context);
            if (b->found == nullptr && strcmp(d->name, b->name) == 0)
                b->found = d;
            return ZQ_RSNoError;
        },
        &by);
    return by.found;
}

ZQ_RS deviceGet(const char *name, ZQ_Engine_ModemDevice **device)
{
    if (name == nullptr || strlen(name) >= ZQ_ENGINE_MODEM_NAME_MAX)
        return ZQ_RSInvalidParameter;
    if ((*device = deviceFind(name)) != nullptr)
        return ZQ_RSNoError;
    ZQ_Engine_ModemDevice *d = nullptr;
    ZQ_RS rs = zqEngineResCreate(ZQ_RES_TYPE_MODEM_DEVICE, &d);
    if (rs != ZQ_RSNoError)
        return rs;
    strcpy(d->name, name);
    d->state = ModemStateUnregistered;
    ZQ_List_Init(&d->listeners);
    ZQ_List_Init(&d->grabbers);
    ZQ_List_Init(&d->owner);
    *device = d;
    return ZQ_RSNoError;
}

ZQ_RS userCreate(ZQ_Engine_ModemDevice *d, int32_t type, ZQ_Engine_ModemUser **user)
{
    ZQ_Engine_ModemUser *u = nullptr;
    ZQ_RS rs = zqEngineResCreate(ZQ_RES_TYPE_MODEM_USER, &u);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_List_Init(&u->list);
    u->device = d;
    u->type = type;
    *user = u;
    return ZQ_RSNoError;
}

/* The record of resType named by handle, once the modems are started. */
template <typename Record>
ZQ_RS startedFind(uint16_t resType, ZQ_Res_Handle handle, Record **record)
{
    if (!started)
        return ZQ_RSNotInitialized;
    return zqEngineResFind(resType, handle, record);
}

/* The owner named by handle (owner-only operations). */
ZQ_RS ownerFind(ZQ_Res_Handle handle, ZQ_Engine_ModemUser **user)
{
    ZQ_RS rs = startedFind(ZQ_RES_TYPE_MODEM_USER, handle, user);
    if (rs == ZQ_RSNoError && (*user)->type != ModemUserOwner)
        rs = ZQ_RSWrongState;
    return rs;
}

/* The owner named by handle for an operation through its provider's op, in
 * the order the callers answer: the owner, their arguments (argsOk), an
 * operation already running (when idle is asked), a device without a
 * provider, a provider without op. */
template <typename Op>
ZQ_RS ownerFor(ZQ_Res_Handle handle, Op ZQ_Engine_ComProvider::*op, bool argsOk, bool idle,
               ZQ_Engine_ModemUser **user)
{
    ZQ_RS rs = ownerFind(handle, user);
    if (rs != ZQ_RSNoError)
        return rs;
    if (!argsOk)
        return ZQ_RSInvalidParameter;
    if (idle && (*user)->op != ModemOpNone)
        return ZQ_RSAlreadyInProgress;
    const ZQ_Engine_ComProvider *provider = (*user)->device->provider;
    if (provider == nullptr)
        return ZQ_RSWrongState;
    if (provider->*op == nullptr)
        return ZQ_RSUnsupportedOperation;
    return ZQ_RSNoError;
}

void timerStop(ZQ_Engine_ModemUser *u)
{
    if (u->opTimed) {
        ZQ_Engine_TimerDestroy(&u->opTimer);
        u->opTimed = 0;
    }
}

void opClear(ZQ_Engine_ModemUser *u)
{
    timerStop(u);
    u->op = ModemOpNone;
    u->opProbe = 0;
    u->opUnitWait = 0;
    u->opPrompt = 0;
    u->opRestKept = 0;
    u->opCompl = nullptr;
    u->disconnectCompl = nullptr;
    u->opTag = nullptr;
}

ZQ_RS ownerServe(ZQ_Engine_ModemDevice *d, ZQ_Engine_ModemUser *o);
ZQ_RS probeServe(ZQ_Engine_ModemDevice *d, ZQ_Engine_ModemUser *o);

/* Something the modem may still answer went unanswered (a command or a
 * read timed out, a text input was ended): the line is out of step, and
 * one more answer is due before the probes'. */
void stepLost(ZQ_Engine_ModemDevice *d)
{
    if (!d->outOfStep)
        d->answersDue = 0;
    d->outOfStep = 1;
    d->answersDue++;
}

ZQ_RS probeSend(ZQ_Engine_ModemDevice *d, ZQ_Engine_ModemUser *u);
ZQ_RS reopenQueue(ZQ_Engine_ModemDevice *d);
void *opTake(ZQ_Engine_ModemUser *o);

/* The ESC is written (or failed): the owner's command asked meanwhile goes
 * on as it would have gone then, behind a probe while the line is out of
 * step. */
void escSent(void *tag, ZQ_RS rs, uint32_t)
{
    ZQ_Engine_ModemDevice *d = nullptr;
    if (zqEngineResFind(ZQ_RES_TYPE_MODEM_DEVICE, zqEngineTagHandle(tag), &d) != ZQ_RSNoError || !d->escWriting)
        return;
    d->escWriting = 0;
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL("Engine:Modem", "ModemEsc: '%s' not written (%s)", d->name, ZQ_RS_ToString(rs));
    ZQ_Engine_ModemUser *o = _ZQ_Engine_ModemOwner(d);
    if (!d->opened || o == nullptr || o->op != ModemOpCommand || !o->opProbe)
        return;
    if (d->reopenDue)
        rs = reopenQueue(d);
    else if (d->outOfStep)
        rs = d->probeCount == 0 ? probeSend(d, o) : ZQ_RSNoError;
    else
        rs = probeServe(d, o);
    if (rs == ZQ_RSNoError)
        return;
    ZQ_TRACE_FAIL("Engine:Modem", "ModemCommand: '%s' failed (%s)", d->name, ZQ_RS_ToString(rs));
    ZQ_Engine_IOCompletion done = o->opCompl;
    ZQ_Engine_ProcessQueueIOCompletion(done, opTake(o), rs, 0);
}

/* Ends the modem's text input unsent (ESC), before anything else is
 * written: whatever it answers is no answer of a later command. */
void textEnd(ZQ_Engine_ModemDevice *d)
{
    ZQ_TRACE_WARN("Engine:Modem", "ModemPrompt: '%s' text input ended (ESC)", d->name);
    _ZQ_Engine_ModemEsc(d);
    stepLost(d);
}

void userTimeout(void *tag)
{
    ZQ_Engine_ModemUser *u = nullptr;
    if (zqEngineResFind(ZQ_RES_TYPE_MODEM_USER, zqEngineTagHandle(tag), &u) != ZQ_RSNoError)
        return;
    u->opTimed = 0;
    ZQ_TRACE_WARN("Engine:Modem", "Timeout: '%s' op %d", u->device->name, u->op);
    ZQ_Engine_ModemDevice *d = u->device;
    if (u->op == ModemOpCommand && u->opUnitWait == 1 && (!u->opProbe || !d->outOfStep)) {
        /* What waited for an indication behind an answer to end waits no
         * longer: the answer is handed over, or the command sent. */
        ZQ_TRACE_WARN("Engine:Modem", "Timeout: '%s' an indication not ended", d->name);
        u->opUnitWait = 2;
        ZQ_RS rs = u->opProbe ? probeServe(d, u) : ownerServe(d, u);
        if (rs != ZQ_RSNoError)
            ZQ_TRACE_FAIL("Engine:Modem", "Timeout: '%s' failed (%s)", d->name, ZQ_RS_ToString(rs));
        return;
    }
    switch (u->op) {
    case ModemOpGrab: {
        ZQ_Engine_OpCompletion grabCompl = u->grabCompl;
        void *userTag = u->tag;
        _ZQ_Engine_ModemUserDestroy(u);
        if (grabCompl != nullptr)
            grabCompl(userTag, ZQ_RSTimedOut);
        return;
    }
    case ModemOpRead:
    case ModemOpCommand: {
        ZQ_Engine_IOCompletion opCompl = u->opCompl;
        void *opTag = u->opTag;
        /* Its answer may come yet: the line is out of step until a
         * probe's own answer is read (a probe not answered in time stays
         * waited for; silence proves nothing). A command that waited for
         * the line was never sent; a prompt given up on ends the text
         * input the modem may yet begin. */
        if (u->op == ModemOpRead ? !d->outOfStep : !u->opProbe)
            stepLost(d);
        if (u->op == ModemOpCommand && u->opPrompt && !u->opProbe)
            textEnd(d);
        opClear(u);
        if (opCompl != nullptr)
            opCompl(opTag, ZQ_RSTimedOut, 0);
        return;
    }
    case ModemOpDisconnect: {
        ZQ_Engine_OpCompletion done = u->disconnectCompl;
        void *opTag = u->opTag;
        opClear(u);
        if (done != nullptr)
            done(opTag, ZQ_RSTimedOut);
        return;
    }
    default:
        return;
    }
}

ZQ_RS timerStart(ZQ_Engine_ModemUser *u, int32_t secs)
{
    ZQ_RS rs = ZQ_Engine_TimerCreate(secs, 0, userTimeout, zqEngineHandleTag(u->handle), &u->opTimer);
    if (rs == ZQ_RSNoError)
        u->opTimed = 1;
    return rs;
}

void readComplete(void *tag, ZQ_RS rs, uint32_t bytes);

ZQ_RS readNext(ZQ_Engine_ModemDevice *d)
{
    if (d->readSize >= ZQ_ENGINE_MODEM_BUFFER) {
        /* A full buffer without a line end: nothing can complete it. */
        ZQ_TRACE_WARN("Engine:Modem", "ModemDeviceReadComplete: '%s' %u bytes without CR LF discarded", d->name,
                      d->readSize);
        d->readSize = 0;
    }
    if (d->provider == nullptr || d->provider->recv == nullptr)
        return ZQ_RSWrongState;
    d->readPosted = d->readSize;
    return d->provider->recv(&d->com, ZQ_ENGINE_MODEM_BUFFER - d->readSize, d->readBuff + d->readSize, readComplete,
                             d);
}

/* Whether bytes are line ends only (the echo of a command's LF). */
bool blank(const uint8_t *data, uint32_t n)
{
    for (uint32_t i = 0; i < n; i++)
        if (data[i] != '\r' && data[i] != '\n')
            return false;
    return true;
}

/* Calls every listener with a line, copied first (they may ask the
 * manager again); a line of line ends only says nothing. */
void listenersCall(ZQ_Engine_ModemDevice *d, const uint8_t *data, uint32_t n)
{
    if (blank(data, n))
        return;
    std::vector<ZQ_Res_Handle> listeners;
    for (ZQ_ListTag *l = d->listeners.fwd; l != &d->listeners; l = l->fwd)
        listeners.push_back(ZQ_LIST_RECORD(l, ZQ_Engine_ModemUser, list)->handle);
    uint8_t line[sizeof d->readBuff];
    memcpy(line, data, n);
    line[n] = 0;
    for (ZQ_Res_Handle h : listeners) {
        ZQ_Engine_ModemUser *u = nullptr;
        if (zqEngineResFind(ZQ_RES_TYPE_MODEM_USER, h, &u) == ZQ_RSNoError && u->listenCompl != nullptr)
            u->listenCompl(u->tag, ZQ_RSNoError, n, line);
    }
}

/* Moves the listeners' line out of the buffer; what follows it is saved. */
void listenersTell(ZQ_Engine_ModemDevice *d)
{
    uint32_t n = _ZQ_Engine_ModemFirstLine(d->readBuff, d->readSize);
    if (n == 0)
        return;
    d->savedSize = d->readSize - n;
    memcpy(d->savedBuff, d->readBuff + n, d->savedSize);
    d->savedBuff[d->savedSize] = 0;
    d->readSize = 0;
    listenersCall(d, d->readBuff, n);
}

/* Whether a line waits for the listeners. */
bool lineWaits(ZQ_Engine_ModemDevice *d)
{
    return d->savedSize > 0 || _ZQ_Engine_ModemFirstLine(d->readBuff, d->readSize) > 0;
}

/* The next waiting line to the listeners: a saved one, else the first of
 * the received block. */
void lineHand(ZQ_Engine_ModemDevice *d)
{
    if (d->savedSize == 0)
        return listenersTell(d);
    uint8_t line[sizeof d->savedBuff];
    uint32_t n = _ZQ_Engine_ModemNextLine(d->savedBuff, d->savedSize);
    memcpy(line, d->savedBuff, n);
    memmove(d->savedBuff, d->savedBuff + n, d->savedSize - n);
    d->savedSize -= n;
    d->savedBuff[d->savedSize] = 0;
    listenersCall(d, line, n);
}

void linesTask(void *tag, ZQ_RS)
{
    ZQ_Engine_ModemDevice *d = nullptr;
    if (zqEngineResFind(ZQ_RES_TYPE_MODEM_DEVICE, zqEngineTagHandle(tag), &d) != ZQ_RSNoError)
        return;
    d->linesQueued = 0;
    /* An owner takes what follows (the line after +CMT is its read). */
    if (!d->opened || d->state != ModemStateListening || _ZQ_Engine_ModemOwner(d) != nullptr)
        return;
    lineHand(d);
    if (_ZQ_Engine_ModemLinesQueue(d) != ZQ_RSNoError)
        ZQ_TRACE_FAIL("Engine:Modem", "ModemLines: '%s' failed", d->name);
}

/* The line comes back another way, for the owner whose command waits:
 * the modem is opened and set up again. */
void reopenTask(void *tag, ZQ_RS)
{
    ZQ_Engine_ModemDevice *d = nullptr;
    if (zqEngineResFind(ZQ_RES_TYPE_MODEM_DEVICE, zqEngineTagHandle(tag), &d) != ZQ_RSNoError)
        return;
    d->reopenQueued = 0;
    if (d->reopenDue && d->opened && d->state == ModemStateGrabbed && _ZQ_Engine_ModemOwner(d) != nullptr)
        _ZQ_Engine_ModemFeed(d, ModemEventReopen);
}

/* Keeps what follows a command's or hang-up's final result: indications
 * for the listeners (or the owner's next read). */
void restSave(ZQ_Engine_ModemDevice *d, uint32_t used)
{
    uint32_t rest = d->readSize - used;
    if (rest == 0 || blank(d->readBuff + used, rest))
        return;
    if (d->savedSize + rest > ZQ_ENGINE_MODEM_BUFFER) {
        ZQ_TRACE_WARN("Engine:Modem", "ModemProcessCommandReply: '%s' %u bytes behind the reply discarded", d->name,
                      rest);
        return;
    }
    memcpy(d->savedBuff + d->savedSize, d->readBuff + used, rest);
    d->savedSize += rest;
    d->savedBuff[d->savedSize] = 0;
}

/* Drops n bytes at the head of the buffer. */
void dropHead(ZQ_Engine_ModemDevice *d, uint32_t n)
{
    memmove(d->readBuff, d->readBuff + n, d->readSize - n);
    d->readSize -= n;
    d->readBuff[d->readSize] = 0;
}

/* Clears the owner's operation; gives the tag its completion is called with. */
void *opTake(ZQ_Engine_ModemUser *o)
{
    void *tag = o->opTag;
    opClear(o);
    return tag;
}

/* Appends lines for the listeners to the saved ones. */
void savedAdd(ZQ_Engine_ModemDevice *d, const uint8_t *lines, uint32_t n)
{
    if (n == 0)
        return;
    if (d->savedSize + n > ZQ_ENGINE_MODEM_BUFFER) {
        ZQ_TRACE_WARN("Engine:Modem", "ModemProbe: '%s' %u bytes of indications discarded", d->name, n);
        return;
    }
    memcpy(d->savedBuff + d->savedSize, lines, n);
    d->savedSize += n;
    d->savedBuff[d->savedSize] = 0;
}

void commandSent(void *tag, ZQ_RS rs, uint32_t);

/* Whether the next probe of the spell out of step is due: the first few go
 * with the commands as they come; while none is answered, each later one
 * only once the newest has waited its interval (doubling up to a cap), so
 * that the numbers last however long the modem is silent. */
bool probeDue(const ZQ_Engine_ModemDevice *d)
{
    if (d->probeSent < ZQ_ENGINE_MODEM_PROBES_AT_ONCE)
        return true;
    int32_t interval = ZQ_ENGINE_MODEM_PROBE_FIRST_SECS;
    for (uint32_t i = ZQ_ENGINE_MODEM_PROBES_AT_ONCE; i < d->probeSent && interval < ZQ_ENGINE_MODEM_PROBE_MAX_SECS;
         i++)
        interval *= 2;
    if (interval > ZQ_ENGINE_MODEM_PROBE_MAX_SECS)
        interval = ZQ_ENGINE_MODEM_PROBE_MAX_SECS;
    ZQ_Time now, waited;
    ZQ_Engine_ClockNow(&now);
    ZQ_Time_Diff(&now, &d->probeLast, &waited);
    return waited.secs >= interval;
}

/* The next probe into probeCommand, once one is due, of the family the
 * modem answered before (else of the families by turns; the other when
 * its numbers are used up): its family and number; false when none is due
 * or none is left. */
bool probeMake(ZQ_Engine_ModemDevice *d, uint8_t *family, uint32_t *number)
{
    if (!probeDue(d))
        return false;
    const char *const identity[3] = {d->manufacturer, d->model, d->capabilities};
    uint8_t first = d->probeTurn;
    for (uint8_t f = 0; f < ModemProbeFamilies; f++)
        if ((d->probeKnown >> f & 1) != 0) {
            first = f;
            break;
        }
    for (uint8_t i = 0; i < ModemProbeFamilies; i++) {
        const uint8_t f = static_cast<uint8_t>((first + i) % ModemProbeFamilies);
        char answer[ZQ_ENGINE_MODEM_PROBE_ANSWER_MAX];
        if (!_ZQ_Engine_ModemProbeCode(f, identity, d->probeSerial[f], d->probeCommand, answer))
            continue;
        if (d->probeKnown == 0)
            d->probeTurn = static_cast<uint8_t>((f + 1) % ModemProbeFamilies);
        *family = f;
        *number = d->probeSerial[f]++;
        return true;
    }
    return false;
}

/* A spell out of step begins: the probes' numbers begin again. */
void probesClear(ZQ_Engine_ModemDevice *d)
{
    d->probeCount = 0;
    d->probeSent = 0;
    d->answersDue = 0;
    d->probeRefused = 0;
    for (uint32_t &serial : d->probeSerial)
        serial = 0;
}

/* Takes the oldest of the probes that wait off the list. */
void probeDrop(ZQ_Engine_ModemDevice *d)
{
    memmove(d->probeFamily, d->probeFamily + 1, (d->probeCount - 1u) * sizeof d->probeFamily[0]);
    memmove(d->probeNumber, d->probeNumber + 1, (d->probeCount - 1u) * sizeof d->probeNumber[0]);
    d->probeCount--;
}

/* The final results read while the probes wait, none a probe's own
 * answer: they settle, in order, the answers that were due, then the
 * oldest probes, refused. Once every family that makes probes was
 * refused, the line is to come back another way. */
void probesRefused(ZQ_Engine_ModemDevice *d, uint32_t finals)
{
    for (; finals > 0 && d->probeCount > 0; finals--) {
        if (d->answersDue > 0) {
            d->answersDue--;
            continue;
        }
        const uint8_t family = static_cast<uint8_t>(1u << d->probeFamily[0]);
        ZQ_TRACE_WARN("Engine:Modem", "ModemProbe: '%s' a probe refused", d->name);
        d->probeRefused = static_cast<uint8_t>(d->probeRefused | family);
        d->probeKnown = static_cast<uint8_t>(d->probeKnown & ~family);
        probeDrop(d);
    }
    if (d->state == ModemStateInitializing && d->probeCount == 0) {
        /* The set-up's probe refused. Nothing but the set-up was written
         * since the port was opened: the ESC, which a modem answers (OK or
         * ERROR, before ATQ0V1E1 is answered) or not, ATQ0V1E1 and the
         * probe. ATQ0V1E1 took the first final result read for its own
         * answer, which may have been the ESC's: its own OK then comes
         * while the probe waits, and is passed over (stepScan counts no
         * OK here, a probe is refused with an error). So the error read
         * is the probe's refusal (or a refusal of ATQ0V1E1 behind an
         * answered ESC, and the probe's answer is still to come: the
         * defaults that follow are answered behind their echo when the
         * modem echoes). The set-up goes on. */
        ZQ_TRACE_WARN("Engine:Modem", "ModemProbe: '%s' refused; in step for the set-up", d->name);
        d->outOfStep = 0;
        probesClear(d);
        return;
    }
    const char *const identity[3] = {d->manufacturer, d->model, d->capabilities};
    uint8_t made = 0;
    for (int f = 0; f < ModemProbeFamilies; f++) {
        char command[ZQ_ENGINE_MODEM_PROBE_COMMAND_MAX], answer[ZQ_ENGINE_MODEM_PROBE_ANSWER_MAX];
        if (_ZQ_Engine_ModemProbeCode(f, identity, 0, command, answer))
            made = static_cast<uint8_t>(made | 1u << f);
    }
    if (!d->reopenDue && made != 0 && (d->probeRefused & made) == made) {
        ZQ_TRACE_FAIL("Engine:Modem", "ModemProbe: '%s' refuses every probe; it is to be opened again", d->name);
        d->reopenDue = 1;
    }
}

/* What the modem said while probes wait, read for their answers: what came
 * before an answer is dropped (indications kept for the listeners); the
 * probes answered, and those before them, no longer wait; once the newest
 * was answered the line is in step. */
void stepScan(ZQ_Engine_ModemDevice *d)
{
    if (!d->outOfStep || d->probeCount == 0)
        return;
    const char *const identity[3] = {d->manufacturer, d->model, d->capabilities};
    char answers[ZQ_ENGINE_MODEM_PROBES][ZQ_ENGINE_MODEM_PROBE_ANSWER_MAX];
    const char *lines[ZQ_ENGINE_MODEM_PROBES];
    for (uint8_t i = 0; i < d->probeCount; i++) {
        char command[ZQ_ENGINE_MODEM_PROBE_COMMAND_MAX];
        lines[i] = _ZQ_Engine_ModemProbeCode(d->probeFamily[i], identity, d->probeNumber[i], command, answers[i])
                       ? answers[i]
                       : nullptr;
    }
    uint8_t kept[3 * (ZQ_ENGINE_MODEM_BUFFER + 1)];
    uint32_t keptLen = 0, used = 0, finals = 0;
    const int answered = _ZQ_Engine_ModemProbeEnd(d->readBuff, d->readSize, lines, d->probeCount, kept, &keptLen,
                                                  &used, &finals);
    /* The set-up's probe is refused by an error; an OK read meanwhile is
     * the answer of ATQ0V1E1 (probesRefused). */
    if (answered <= 0 && d->state == ModemStateInitializing)
        finals = _ZQ_Engine_ModemErrorsIn(d->readBuff, used);
    savedAdd(d, kept, keptLen);
    if (used > 0)
        ZQ_TRACE_WARN("Engine:Modem", "ModemProbe: '%s' %u bytes of earlier answers passed over", d->name, used);
    dropHead(d, used);
    if (answered <= 0)
        return probesRefused(d, finals);
    /* Every answer before a probe's own has come; the modem answers that
     * kind of probe. */
    d->answersDue = 0;
    d->probeKnown = static_cast<uint8_t>(d->probeKnown | 1u << d->probeFamily[answered - 1]);
    d->probeRefused = static_cast<uint8_t>(d->probeRefused & ~(1u << d->probeFamily[answered - 1]));
    const uint32_t left = d->probeCount - static_cast<uint32_t>(answered);
    memmove(d->probeFamily, d->probeFamily + answered, left * sizeof d->probeFamily[0]);
    memmove(d->probeNumber, d->probeNumber + answered, left * sizeof d->probeNumber[0]);
    d->probeCount = static_cast<uint8_t>(left);
    if (d->probeCount == 0) {
        ZQ_TRACE_INFO("Engine:Modem", "ModemProbe: '%s' answered; in step", d->name);
        d->outOfStep = 0;
        probesClear(d);
    }
}

/* Sends the next probe, when one is due, for a command that waits for the
 * line to come back in step; it waits for its answer (the oldest is let go
 * when too many wait). */
ZQ_RS probeSend(ZQ_Engine_ModemDevice *d, ZQ_Engine_ModemUser *u)
{
    uint8_t family = 0;
    uint32_t number = 0;
    if (!probeMake(d, &family, &number)) {
        ZQ_TRACE_WARN("Engine:Modem", "ModemCommand: '%s' out of step; waiting for the probes' answers", d->name);
        return ZQ_RSNoError;
    }
    const uint32_t n = static_cast<uint32_t>(strlen(d->probeCommand));
    ZQ_TRACE_WARN("Engine:Modem", "ModemCommand: '%s' out of step; %.*s first", d->name, static_cast<int>(n - 2),
                  d->probeCommand);
    ZQ_RS rs = d->provider->send(&d->com, n, d->probeCommand, commandSent, zqEngineHandleTag(u->handle));
    if (rs != ZQ_RSNoError)
        return rs;
    if (d->probeCount == ZQ_ENGINE_MODEM_PROBES)
        probeDrop(d);
    d->probeFamily[d->probeCount] = family;
    d->probeNumber[d->probeCount] = number;
    d->probeCount++;
    d->probeSent++;
    ZQ_Engine_ClockNow(&d->probeLast);
    return ZQ_RSNoError;
}

void reopenTask(void *tag, ZQ_RS);

/* The line is to come back another way: the owner's command waits for
 * it (a task, never from inside the caller's own call). */
ZQ_RS reopenQueue(ZQ_Engine_ModemDevice *d)
{
    if (d->reopenQueued)
        return ZQ_RSNoError;
    ZQ_RS rs = ZQ_Engine_ProcessQueueOpCompletion(reopenTask, zqEngineHandleTag(d->handle), ZQ_RSNoError);
    if (rs == ZQ_RSNoError)
        d->reopenQueued = 1;
    return rs;
}

/* Whether what the buffer holds ends inside an indication the command is
 * not sent in front of (unless its time to wait is up). */
bool unitHeld(ZQ_Engine_ModemDevice *d, ZQ_Engine_ModemUser *o)
{
    if (o->opUnitWait == 2 || !_ZQ_Engine_ModemUnitOpen(d->readBuff, d->readSize))
        return false;
    if (o->opUnitWait == 0)
        ZQ_TRACE_WARN("Engine:Modem", "ModemCommand: '%s' an indication is read to its end first", d->name);
    o->opUnitWait = 1;
    return true;
}

/* The probe a command out of step waits for, on what the buffer holds;
 * once the line is in step, and an indication behind the probe's answer
 * was read to its end, the command is sent and timed. */
ZQ_RS probeServe(ZQ_Engine_ModemDevice *d, ZQ_Engine_ModemUser *o)
{
    /* Nothing is written beside an ESC being written: escSent goes on. */
    if (d->escWriting)
        return ZQ_RSNoError;
    stepScan(d);
    if (d->reopenDue)
        return reopenQueue(d);
    if (d->outOfStep || unitHeld(d, o))
        return ZQ_RSNoError;
    o->opProbe = 0;
    o->opUnitWait = 0;
    restSave(d, 0);
    d->readSize = 0;
    timerStop(o);
    ZQ_RS rs = d->provider->send(&d->com, static_cast<uint32_t>(strlen(reinterpret_cast<char *>(d->command))),
                                 d->command, commandSent, zqEngineHandleTag(o->handle));
    if (rs == ZQ_RSNoError && o->opWaitSecs >= 1)
        rs = timerStart(o, o->opWaitSecs);
    o->opSince = _ZQ_Engine_ProcessWaitedMs();
    if (rs == ZQ_RSNoError)
        return ZQ_RSNoError;
    ZQ_Engine_IOCompletion done_ = o->opCompl;
    return ZQ_Engine_ProcessQueueIOCompletion(done_, opTake(o), rs, 0);
}

/* Whether the answer in data[0..used) ends with a CONNECT: the call's
 * data follow it. */
bool online(const uint8_t *data, uint32_t used)
{
    uint32_t from = used >= 2 ? used - 2 : 0;
    while (from > 0 && data[from - 1] != '\n')
        from--;
    return used - from >= 9 && memcmp(data + from, "CONNECT", 7) == 0;
}

/* The owner's operation on what the buffer holds; a failure status. */
ZQ_RS ownerServe(ZQ_Engine_ModemDevice *d, ZQ_Engine_ModemUser *o)
{
    switch (o->op) {
    case ModemOpNone:
        return ZQ_RSNoError;
    case ModemOpRead: {
        uint32_t n = d->readSize < o->opReadSize ? d->readSize : o->opReadSize;
        memcpy(o->opReadBuff, d->readBuff, n);
        memmove(d->readBuff, d->readBuff + n, d->readSize - n);
        d->readSize -= n;
        ZQ_Engine_IOCompletion done = o->opCompl;
        return ZQ_Engine_ProcessQueueIOCompletion(done, opTake(o), ZQ_RSNoError, n);
    }
    case ModemOpCommand: {
        if (o->opProbe != 0) {
            ZQ_RS rs = probeServe(d, o);
            if (rs != ZQ_RSNoError || o->opProbe != 0)
                return rs;
        }
        ZQ_RS rs = ZQ_RSNoError;
        uint32_t len = 0, used = 0;
        uint32_t limit = o->opReadSize < ZQ_ENGINE_MODEM_BUFFER ? o->opReadSize : ZQ_ENGINE_MODEM_BUFFER;
        if (d->lateEcho[0] != 0) {
            /* The echo of the command before, answered without it, and
             * its answer: that command's, not this one's. */
            const int32_t at = _ZQ_Engine_ModemEchoAt(d->readBuff, d->readSize, d->lateEcho);
            if (at >= 0) {
                const uint32_t from = static_cast<uint32_t>(at) + static_cast<uint32_t>(strlen(d->lateEcho));
                if (!_ZQ_Engine_ModemReplyEnd(d->readBuff + from, d->readSize - from, ZQ_ENGINE_MODEM_BUFFER, nullptr,
                                              0, FALSE, &rs, &len, &used))
                    return ZQ_RSNoError;
                ZQ_TRACE_WARN("Engine:Modem", "ModemProcessCommandReply: '%s' late answer of '%s' passed over", d->name,
                              d->lateEcho);
                dropHead(d, from + used);
                d->lateEcho[0] = 0;
            }
        }
        if (o->opEcho[0] != 0 && o->opEchoSought) {
            /* What comes before the echo answers an earlier command. */
            int found = 0;
            const uint32_t drop = _ZQ_Engine_ModemEchoSkip(d->readBuff, d->readSize, o->opEcho, &found);
            const uint32_t echoLen = static_cast<uint32_t>(strlen(o->opEcho));
            if (found) {
                if (drop > echoLen)
                    ZQ_TRACE_WARN("Engine:Modem", "ModemProcessCommandReply: '%s' %u bytes before the echo passed over",
                                  d->name, drop - echoLen);
                dropHead(d, drop);
                o->opEcho[0] = 0;
            } else if (drop == d->readSize && drop > 0 &&
                       _ZQ_Engine_ModemReplyEnd(d->readBuff, drop, drop + 1, o->opReadTerm, o->opReadTermCount, FALSE,
                                                &rs, &len, &used)) {
                if (rs == ZQ_RSDeviceError) {
                    /* Without the echo an ERROR may answer the command
                     * before (a modem that refused the echo): the answer
                     * is still to come, or the time-out ends the wait. */
                    ZQ_TRACE_WARN("Engine:Modem", "ModemProcessCommandReply: '%s' an ERROR without the echo passed over",
                                  d->name);
                    dropHead(d, used);
                    return ZQ_RSNoError;
                }
                /* An answer came and no echo: the modem does not echo
                 * (whatever it said to ATE1), and the answer is read as it
                 * is; should the echo come after all, it is passed over
                 * with the answer behind it. */
                ZQ_TRACE_WARN("Engine:Modem", "ModemProcessCommandReply: '%s' answered without its echo", d->name);
                memcpy(d->lateEcho, o->opEcho, echoLen + 1);
                d->lateKept = 0;
                o->opEcho[0] = 0;
            } else {
                return ZQ_RSNoError;
            }
        }
        if (o->opEcho[0] != 0) {
            /* An echoed command is never read as its answer (a modem that
             * echoes whatever it was told). */
            const int32_t at = _ZQ_Engine_ModemEchoAt(d->readBuff, d->readSize, o->opEcho);
            if (at >= 0) {
                const uint32_t n = static_cast<uint32_t>(strlen(o->opEcho));
                memmove(d->readBuff + at, d->readBuff + at + n, d->readSize - static_cast<uint32_t>(at) - n);
                d->readSize -= n;
                d->readBuff[d->readSize] = 0;
                o->opEcho[0] = 0;
            }
        }
        rs = ZQ_RSNoError;
        len = 0;
        used = 0;
        const int ended = _ZQ_Engine_ModemReplyEnd(d->readBuff, d->readSize, limit, o->opReadTerm,
                                                   o->opReadTermCount, FALSE, &rs, &len, &used);
        if (o->opPrompt) {
            /* The prompt ends it, unless an answer ended before; anything
             * else refuses the text, and its input is ended (the modem may
             * begin it all the same). */
            const int32_t prompt = _ZQ_Engine_ModemPromptAt(d->readBuff, d->readSize);
            if (prompt >= 0 && (!ended || static_cast<uint32_t>(prompt) < len)) {
                rs = ZQ_RSNoError;
                len = static_cast<uint32_t>(prompt);
                used = len + 2;
            } else if (!ended) {
                return ZQ_RSNoError;
            } else {
                ZQ_TRACE_WARN("Engine:Modem", "ModemPrompt: '%s' answered without the prompt", d->name);
                rs = rs == ZQ_RSBufferOverflow ? rs : ZQ_RSUnexpectedResponse;
                len = rs == ZQ_RSBufferOverflow ? 0 : used;
                textEnd(d);
            }
        } else if (!ended) {
            return ZQ_RSNoError;
        } else if (rs != ZQ_RSBufferOverflow && o->opUnitWait != 2 && !online(d->readBuff, used) &&
                   _ZQ_Engine_ModemUnitOpen(d->readBuff + used, d->readSize - used)) {
            /* Not closed in front of an indication whose lines have not
             * all come: the next command would be written into it. (Behind
             * a CONNECT come the call's data.) */
            if (o->opUnitWait == 0)
                ZQ_TRACE_WARN("Engine:Modem", "ModemProcessCommandReply: '%s' an indication behind the answer is "
                                              "read to its end first",
                              d->name);
            o->opUnitWait = 1;
            return ZQ_RSNoError;
        }
        ZQ_TRACE_INFO("Engine:Modem", "ModemProcessCommandReply: '%s' %u bytes\n%s", d->name, len,
                      ZQ_Hex_Show(len, d->readBuff));
        if (rs != ZQ_RSBufferOverflow) {
            if (len < o->opReadSize) {
                memcpy(o->opReadBuff, d->readBuff, len);
                o->opReadBuff[len] = 0;
            } else {
                rs = ZQ_RSBufferOverflow;
                len = 0;
            }
        }
        if (o->opRestKept) {
            dropHead(d, used);
        } else {
            restSave(d, used);
            d->readSize = 0;
        }
        ZQ_Engine_IOCompletion done = o->opCompl;
        return ZQ_Engine_ProcessQueueIOCompletion(done, opTake(o), rs, len);
    }
    case ModemOpDisconnect: {
        ZQ_RS rs = ZQ_RSNoError;
        uint32_t len = 0, used = 0;
        if (!_ZQ_Engine_ModemReplyEnd(d->readBuff, d->readSize, ZQ_ENGINE_MODEM_BUFFER, nullptr, 0, TRUE, &rs, &len,
                                      &used))
            return ZQ_RSNoError;
        restSave(d, used);
        d->readSize = 0;
        ZQ_Engine_OpCompletion done = o->disconnectCompl;
        return ZQ_Engine_ProcessQueueOpCompletion(done, opTake(o), rs);
    }
    default:
        return ZQ_RSWrongState;
    }
}

void readComplete(void *tag, ZQ_RS rs, uint32_t bytes)
{
    auto *d = static_cast<ZQ_Engine_ModemDevice *>(tag);
    d->lastError = rs;
    if (rs == ZQ_RSNoError && !d->opened)
        return; /* the port was closed meanwhile */
    if (rs == ZQ_RSNoError) {
        /* A command or a read may have emptied the buffer while the receive
         * ran: its bytes join what is held now. */
        bytes = bytes < ZQ_ENGINE_MODEM_BUFFER - d->readPosted ? bytes : ZQ_ENGINE_MODEM_BUFFER - d->readPosted;
        if (d->readPosted != d->readSize)
            memmove(d->readBuff + d->readSize, d->readBuff + d->readPosted, bytes);
        d->readSize += bytes;
        d->readBuff[d->readSize] = 0;
        ZQ_TRACE_INFO("Engine:Modem", "ModemDeviceReadComplete: '%s' got\n%s", d->name,
                      ZQ_Hex_Show(bytes, d->readBuff + d->readSize - bytes));
        ZQ_Engine_ModemUser *o = _ZQ_Engine_ModemOwner(d);
        if (o != nullptr && o->op != ModemOpNone)
            o->opSince = _ZQ_Engine_ProcessWaitedMs();
        /* Out of step, what comes while nobody waits for an answer may
         * answer a probe. */
        if (o == nullptr)
            stepScan(d);
        /* Lines that wait for their turn go first: the block waits behind. */
        if (o == nullptr && !(d->state == ModemStateListening && d->savedSize > 0))
            listenersTell(d);
        else if (o != nullptr)
            rs = ownerServe(d, o);
        if (rs == ZQ_RSNoError && d->opened && d->state == ModemStateListening && _ZQ_Engine_ModemOwner(d) == nullptr)
            rs = _ZQ_Engine_ModemLinesQueue(d);
        /* A listener's call may have ended the device's port. */
        if (rs == ZQ_RSNoError && !d->opened)
            return;
        if (rs == ZQ_RSNoError)
            rs = readNext(d);
        if (rs == ZQ_RSNoError)
            return;
        d->lastError = rs;
    }
    ZQ_TRACE_FAIL("Engine:Modem", "ModemDeviceReadComplete: failed (%s)", ZQ_RS_ToString(rs));
    _ZQ_Engine_ModemFeed(d, ModemEventError);
}

void commandSent(void *tag, ZQ_RS rs, uint32_t)
{
    if (rs == ZQ_RSNoError)
        return;
    ZQ_Engine_ModemUser *u = nullptr;
    if (zqEngineResFind(ZQ_RES_TYPE_MODEM_USER, zqEngineTagHandle(tag), &u) != ZQ_RSNoError ||
        u->op != ModemOpCommand)
        return;
    ZQ_TRACE_FAIL("Engine:Modem", "ModemCommand: '%s' send failed (%s)", u->device->name, ZQ_RS_ToString(rs));
    ZQ_Engine_IOCompletion done = u->opCompl;
    void *opTag = u->opTag;
    opClear(u);
    done(opTag, rs, 0);
}

/* Tells every user of a device at library stop; the port is closed. */
void deviceEnd(ZQ_Engine_ModemDevice *d)
{
    while (!ZQ_List_Empty(&d->listeners)) {
        auto *u = ZQ_LIST_RECORD(d->listeners.fwd, ZQ_Engine_ModemUser, list);
        ZQ_Engine_ModemListenCompletion done = u->listenCompl;
        void *tag = u->tag;
        _ZQ_Engine_ModemUserDestroy(u);
        if (done != nullptr)
            done(tag, ZQ_RSDisconnected, 0, nullptr);
    }
    while (!ZQ_List_Empty(&d->grabbers)) {
        auto *u = ZQ_LIST_RECORD(d->grabbers.fwd, ZQ_Engine_ModemUser, list);
        ZQ_Engine_OpCompletion done = u->grabCompl;
        void *tag = u->tag;
        _ZQ_Engine_ModemUserDestroy(u);
        if (done != nullptr)
            done(tag, ZQ_RSDisconnected);
    }
    while (!ZQ_List_Empty(&d->owner))
        _ZQ_Engine_ModemUserDestroy(ZQ_LIST_RECORD(d->owner.fwd, ZQ_Engine_ModemUser, list));
    if (d->opened && d->provider != nullptr && d->provider->close != nullptr)
        d->provider->close(&d->com);
    d->opened = 0;
    if (d->retryArmed)
        ZQ_Engine_TimerDestroy(&d->timer);
    d->retryArmed = 0;
}

/* The number as the modem dials it: the dial form of the prefix analysis,
 * only dial characters, at most 27. */
void dialString(const char *number, char out[5 + 27])
{
    const char *dial = nullptr;
    const char *from = number;
    if (ZQ_Engine_PrefixAnalyze(0, number, &dial, nullptr, nullptr, nullptr, nullptr, nullptr) == ZQ_RSNoError &&
        dial != nullptr && dial[0] != 0)
        from = dial;
    strcpy(out, "ATDT");
    size_t n = 4;
    for (const char *p = from; *p && n < 4 + 27; p++)
        if (isdigit(static_cast<unsigned char>(*p)) || strchr("*#+,", *p) != nullptr)
            out[n++] = *p;
    out[n] = 0;
}

/* A call's command (dial or answer): DTR up, then the command ending on
 * the call's results (terms: NULL-terminated). */
ZQ_RS callStart(ZQ_Res_Handle handle, const char *command, const char *const *terms, int32_t waitSecs,
                uint32_t replySize, char *reply, ZQ_Engine_IOCompletion compl_, void *tag)
{
    ZQ_Engine_ModemUser *u = nullptr;
    ZQ_RS rs = ownerFor(handle, &ZQ_Engine_ComProvider::escape, true, false, &u);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_Engine_ModemDevice *d = u->device;
    if ((rs = d->provider->escape(&d->com, ZQ_ENGINE_COM_SETDTR)) != ZQ_RSNoError)
        return rs;
    return _ZQ_Engine_ModemCommandStart(u, command, waitSecs, terms, ZQ_ENGINE_MODEM_TERMS, replySize, reply, compl_,
                                        tag, FALSE);
}

}  // namespace

void _ZQ_Engine_ModemEsc(ZQ_Engine_ModemDevice *device)
{
    static const uint8_t esc = 0x1B;
    if (device->provider == nullptr || device->provider->send == nullptr ||
        device->provider->send(&device->com, 1, &esc, escSent, zqEngineHandleTag(device->handle)) != ZQ_RSNoError)
        ZQ_TRACE_FAIL("Engine:Modem", "ModemEsc: '%s' not written", device->name);
    else
        device->escWriting = 1;
}

void _ZQ_Engine_ModemStepDoubt(ZQ_Engine_ModemDevice *device)
{
    if (!device->outOfStep)
        device->answersDue = 0;
    device->outOfStep = 1;
}

ZQ_Engine_ModemUser *_ZQ_Engine_ModemOwner(ZQ_Engine_ModemDevice *device)
{
    if (ZQ_List_Empty(&device->owner))
        return nullptr;
    return ZQ_LIST_RECORD(device->owner.fwd, ZQ_Engine_ModemUser, list);
}

void _ZQ_Engine_ModemUserDestroy(ZQ_Engine_ModemUser *user)
{
    timerStop(user);
    ZQ_List_Delete(&user->list);
    ZQ_Res_Handle h = user->handle;
    ZQ_Res_Destroy(ZQ_RES_TYPE_MODEM_USER, &h);
}

ZQ_RS _ZQ_Engine_ModemLinesQueue(ZQ_Engine_ModemDevice *device)
{
    if (device->linesQueued || !lineWaits(device))
        return ZQ_RSNoError;
    ZQ_RS rs = ZQ_Engine_ProcessQueueOpCompletion(linesTask, zqEngineHandleTag(device->handle), ZQ_RSNoError);
    if (rs == ZQ_RSNoError)
        device->linesQueued = 1;
    return rs;
}

void _ZQ_Engine_ModemDeviceOpenComplete(void *tag, ZQ_RS rs)
{
    auto *d = static_cast<ZQ_Engine_ModemDevice *>(tag);
    d->lastError = rs;
    if (rs == ZQ_RSNoError) {
        d->readSize = 0;
        d->lateEcho[0] = 0;
        d->outOfStep = 0;
        d->probeKnown = 0;
        d->probeTurn = 0;
        d->reopenDue = 0;
        d->escWriting = 0; /* an ESC of the port before never completes */
        probesClear(d);
        rs = readNext(d);
    }
    if (rs != ZQ_RSNoError) {
        d->lastError = rs;
        d->opened = 0;
        ZQ_TRACE_FAIL("Engine:Modem", "ModemDeviceOpenComplete: failed (%s)", ZQ_RS_ToString(rs));
        _ZQ_Engine_ModemFeed(d, ModemEventError);
        return;
    }
    _ZQ_Engine_ModemFeed(d, ModemEventOpened);
}

ZQ_RS _ZQ_Engine_ModemCommandStart(ZQ_Engine_ModemUser *u, const char *command, int32_t waitSecs,
                                   const char *const *terms, uint32_t termMax, uint32_t replySize, char *reply,
                                   ZQ_Engine_IOCompletion compl_, void *tag, ZQ_BOOL prompt)
{
    ZQ_Engine_ModemDevice *d = u->device;
    if (command == nullptr || strlen(command) > ZQ_ENGINE_MODEM_COMMAND_MAX || compl_ == nullptr ||
        (reply == nullptr && replySize > 0))
        return ZQ_RSInvalidParameter;
    if (u->op != ModemOpNone)
        return ZQ_RSAlreadyInProgress;
    if (d->provider == nullptr)
        return ZQ_RSWrongState;
    if (d->provider->recv == nullptr || d->provider->send == nullptr)
        return ZQ_RSUnsupportedOperation;
    /* What came while the owner asked for nothing answers no command, but
     * may answer a probe (a line out of step keeps what is left for the
     * probes' reading); the listeners' lines (a message delivered right
     * behind an earlier answer) are kept for them, or for the owner's next
     * read. An indication whose lines have not all come is read to its end
     * before the command is written. */
    stepScan(d);
    u->opUnitWait = 0;
    const bool held = !d->outOfStep && unitHeld(d, u);
    if (!d->outOfStep && !held) {
        if (!ZQ_List_Empty(&d->listeners))
            restSave(d, 0);
        d->readSize = 0;
    }
    if (d->lateEcho[0] != 0 && d->lateKept++ > 0)
        d->lateEcho[0] = 0;
    snprintf(u->opEcho, sizeof u->opEcho, "%s\r", command);
    u->opEchoSought = 0;
    /* A prompt's command ends with CR alone: what follows it is the text. */
    int n = snprintf(reinterpret_cast<char *>(d->command), sizeof d->command, "%s\r%s", command, prompt ? "" : "\n");
    /* A modem out of step answers a probe first; the command follows its
     * answer. While no probe is due, none is sent: the command waits for
     * the answers of those sent. Nothing is written beside an ESC being
     * written. */
    ZQ_RS rs = ZQ_RSNoError;
    if (d->reopenDue)
        rs = reopenQueue(d);
    else if (d->escWriting) {
        /* escSent goes on with it */
    } else if (d->outOfStep)
        rs = probeSend(d, u);
    else if (!held)
        rs = d->provider->send(&d->com, static_cast<uint32_t>(n), d->command, commandSent,
                               zqEngineHandleTag(u->handle));
    if (rs != ZQ_RSNoError)
        return rs;
    u->opProbe = d->outOfStep || held || d->escWriting;
    u->opPrompt = prompt ? 1 : 0;
    u->opWaitSecs = waitSecs;
    u->op = ModemOpCommand;
    u->opSince = _ZQ_Engine_ProcessWaitedMs();
    u->opCompl = compl_;
    u->opTag = tag;
    u->opReadSize = replySize;
    u->opReadBuff = reinterpret_cast<uint8_t *>(reply);
    u->opReadTermCount = 0;
    for (uint32_t i = 0; terms != nullptr && i < termMax && terms[i] != nullptr; i++)
        u->opReadTerm[u->opReadTermCount++] = terms[i];
    if (waitSecs >= 1 && (rs = timerStart(u, waitSecs)) != ZQ_RSNoError) {
        opClear(u);
        return rs;
    }
    return ZQ_RSNoError;
}

ZQ_RS _ZQ_Engine_ModemLibStart(void)
{
    if (started)
        return ZQ_RSNoError;
    ZQ_RS rs = zqEngineResTypesCreate({{ZQ_RES_TYPE_MODEM_DEVICE, "Modem Device", sizeof(ZQ_Engine_ModemDevice)},
                                       {ZQ_RES_TYPE_MODEM_USER, "Modem User", sizeof(ZQ_Engine_ModemUser)}});
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_Engine_ConfigNone("/engine/modems");
    retryDelaySecs = ZQ_Engine_ConfigInt("/engine/modems/retry_delay_secs", 10);
    started = true;
    return ZQ_RSNoError;
}

int32_t _ZQ_Engine_ModemRetryDelaySecs(void)
{
    if (retryDelaySecs > ZQ_ENGINE_MODEM_RETRY_DELAY_MAX)
        return ZQ_ENGINE_MODEM_RETRY_DELAY_MAX;
    return retryDelaySecs >= 1 ? retryDelaySecs : 1;
}

ZQ_BOOL _ZQ_Engine_ModemAwaitingPeer(void)
{
    if (!started)
        return FALSE;
    struct Probe {
        int64_t now;
        bool working;
    } probe{_ZQ_Engine_ProcessWaitedMs(), false};
    ZQ_Res_Iterate(
        ZQ_RES_TYPE_MODEM_DEVICE,
        [](ZQ_Res_Handle, void *payload, void *context) -> ZQ_RS {
            auto *p = static_cast<Probe *>(context);
            ZQ_Engine_ModemUser *o = _ZQ_Engine_ModemOwner(static_cast<ZQ_Engine_ModemDevice *>(payload));
            if (p->working || o == nullptr || o->op == ModemOpNone || o->op == ModemOpGrab)
                return ZQ_RSNoError;
            p->working = p->now - o->opSince < ZQ_ENGINE_MODEM_PEER_WORKING_SECS * 1000;
            return ZQ_RSNoError;
        },
        &probe);
    return probe.working ? TRUE : FALSE;
}

ZQ_RS _ZQ_Engine_ModemLibStop(void)
{
    if (!started)
        return ZQ_RSNoError;
    ZQ_Res_Iterate(
        ZQ_RES_TYPE_MODEM_DEVICE,
        [](ZQ_Res_Handle, void *payload, void *) -> ZQ_RS {
            deviceEnd(static_cast<ZQ_Engine_ModemDevice *>(payload));
            return ZQ_RSNoError;
        },
        nullptr);
    started = false;
    zqEngineResDestroyAll(ZQ_RES_TYPE_MODEM_USER);
    zqEngineResDestroyAll(ZQ_RES_TYPE_MODEM_DEVICE);
    return zqEngineResTypesDestroy({ZQ_RES_TYPE_MODEM_USER, ZQ_RES_TYPE_MODEM_DEVICE});
}

ZQ_RS ZQ_Engine_ModemRegister(const char *name, const ZQ_Engine_ComProvider *provider, ZQ_Res_Handle *handle)
{
    if (!started)
        return ZQ_RSNotInitialized;
    if (provider == nullptr || handle == nullptr)
        return ZQ_RSInvalidParameter;
    ZQ_Engine_ModemDevice *d = nullptr;
    ZQ_RS rs = deviceGet(name, &d);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:Modem", "ModemRegister: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    d->provider = provider;
    *handle = d->handle;
    ZQ_TRACE_INFO("Engine:Modem", "ModemRegister: '%s' success", name);
    _ZQ_Engine_ModemFeed(d, ModemEventRegister);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_ModemDeregister(ZQ_Res_Handle handle)
{
    ZQ_Engine_ModemDevice *d = nullptr;
    if (ZQ_RS rs = startedFind(ZQ_RES_TYPE_MODEM_DEVICE, handle, &d); rs != ZQ_RSNoError)
        return rs;
    ZQ_TRACE_INFO("Engine:Modem", "ModemDeregister: '%s'", d->name);
    /* The port goes with its provider. */
    if (d->opened && d->provider->close != nullptr)
        d->provider->close(&d->com);
    d->opened = 0;
    d->provider = nullptr;
    _ZQ_Engine_ModemFeed(d, ModemEventDeregister);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_ModemDevices(uint32_t max, uint32_t *count, const char **out)
{
    struct Listing {
        uint32_t max, n;
        const char **out;
    } listing{max, 0, out};
    if (started)
        ZQ_Res_Iterate(
            ZQ_RES_TYPE_MODEM_DEVICE,
            [](ZQ_Res_Handle, void *payload, void *context) -> ZQ_RS {
                auto *d = static_cast<ZQ_Engine_ModemDevice *>(payload);
                auto *l = static_cast<Listing *>(context);
                if (d->provider != nullptr && l->n < l->max)
                    l->out[l->n++] = d->name;
                return ZQ_RSNoError;
            },
            &listing);
    if (count)
        *count = listing.n;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_ModemListen(const char *name, ZQ_Res_Handle *handle, ZQ_Engine_ModemListenCompletion compl_,
                            void *tag)
{
    if (!started)
        return ZQ_RSNotInitialized;
    if (handle == nullptr || compl_ == nullptr)
        return ZQ_RSInvalidParameter;
    ZQ_Engine_ModemDevice *d = nullptr;
    ZQ_Engine_ModemUser *u = nullptr;
    ZQ_RS rs = deviceGet(name, &d);
    if (rs == ZQ_RSNoError)
        rs = userCreate(d, ModemUserListener, &u);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:Modem", "ModemListen: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    u->listenCompl = compl_;
    u->tag = tag;
    ZQ_List_InsertAfter(&d->listeners, &u->list);
    *handle = u->handle;
    ZQ_TRACE_INFO("Engine:Modem", "ModemListen: '%s' queued", name);
    _ZQ_Engine_ModemFeed(d, ModemEventListen);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_ModemGrab(const char *name, int32_t waitSecs, ZQ_Res_Handle *handle,
                          ZQ_Engine_OpCompletion grabCompl, ZQ_Engine_OpCompletion closeCompl, void *tag)
{
    if (!started)
        return ZQ_RSNotInitialized;
    if (handle == nullptr || grabCompl == nullptr)
        return ZQ_RSInvalidParameter;
    ZQ_Engine_ModemDevice *d = nullptr;
    ZQ_Engine_ModemUser *u = nullptr;
    ZQ_RS rs = deviceGet(name, &d);
    if (rs == ZQ_RSNoError && waitSecs == 0 && (!ZQ_List_Empty(&d->owner) || !ZQ_List_Empty(&d->grabbers)))
        rs = ZQ_RSDeviceNotAvailable;
    if (rs == ZQ_RSNoError)
        rs = userCreate(d, ModemUserGrabber, &u);
    if (rs == ZQ_RSNoError) {
        u->grabCompl = grabCompl;
        u->closeCompl = closeCompl;
        u->tag = tag;
        u->op = ModemOpGrab;
        if (waitSecs > 0 && (rs = timerStart(u, waitSecs)) != ZQ_RSNoError)
            _ZQ_Engine_ModemUserDestroy(u);
    }
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:Modem", "ModemGrab: '%s' failed (%s)", name ? name : "", ZQ_RS_ToString(rs));
        return rs;
    }
    /* The newest request is served first. */
    ZQ_List_InsertAfter(&d->grabbers, &u->list);
    *handle = u->handle;
    ZQ_TRACE_INFO("Engine:Modem", "ModemGrab: '%s' queued", name);
    _ZQ_Engine_ModemFeed(d, ModemEventGrab);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_ModemQuery(ZQ_Res_Handle handle, uint32_t manufSize, char *manufacturer, uint32_t modelSize,
                           char *model, uint32_t capabSize, char *capabilities)
{
    ZQ_Engine_ModemUser *u = nullptr;
    ZQ_RS rs = ownerFind(handle, &u);
    if (rs != ZQ_RSNoError)
        return rs;
    struct {
        uint32_t size;
        char *out;
        const char *value;
    } fields[] = {{manufSize, manufacturer, u->device->manufacturer},
                  {modelSize, model, u->device->model},
                  {capabSize, capabilities, u->device->capabilities}};
    for (auto &f : fields)
        if (f.size > 0 && f.out != nullptr)
            snprintf(f.out, f.size, "%s", f.value);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_ModemRelease(ZQ_Res_Handle handle)
{
    ZQ_Engine_ModemUser *u = nullptr;
    if (ZQ_RS rs = startedFind(ZQ_RES_TYPE_MODEM_USER, handle, &u); rs != ZQ_RSNoError)
        return rs;
    ZQ_Engine_ModemDevice *d = u->device;
    bool owner = u->type == ModemUserOwner;
    _ZQ_Engine_ModemUserDestroy(u);
    ZQ_TRACE_INFO("Engine:Modem", "ModemRelease: '%s' success", d->name);
    if (owner)
        _ZQ_Engine_ModemFeed(d, ModemEventRelease);
    return ZQ_RSNoError;
}

namespace {

/* The owner's command (prompt: one answered by a prompt for text), with
 * the caller's first three terms. */
ZQ_RS ownerCommand(ZQ_Res_Handle handle, const char *command, int32_t waitSecs, const char *const *terms,
                   uint32_t replySize, char *reply, ZQ_Engine_IOCompletion compl_, void *tag, ZQ_BOOL prompt)
{
    ZQ_Engine_ModemUser *u = nullptr;
    ZQ_RS rs = ownerFind(handle, &u);
    if (rs == ZQ_RSNoError)
        rs = _ZQ_Engine_ModemCommandStart(u, command, waitSecs, terms, 3, replySize, reply, compl_, tag, prompt);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL("Engine:Modem", "%s: failed (%s)", prompt ? "ModemPrompt" : "ModemCommand", ZQ_RS_ToString(rs));
    return rs;
}

}  // namespace

ZQ_RS ZQ_Engine_ModemCommand(ZQ_Res_Handle handle, const char *command, int32_t waitSecs, const char *const *terms,
                             uint32_t replySize, char *reply, ZQ_Engine_IOCompletion compl_, void *tag)
{
    return ownerCommand(handle, command, waitSecs, terms, replySize, reply, compl_, tag, FALSE);
}

ZQ_RS ZQ_Engine_ModemPrompt(ZQ_Res_Handle handle, const char *command, int32_t waitSecs, const char *const *terms,
                            uint32_t replySize, char *reply, ZQ_Engine_IOCompletion compl_, void *tag)
{
    return ownerCommand(handle, command, waitSecs, terms, replySize, reply, compl_, tag, TRUE);
}

ZQ_RS ZQ_Engine_ModemRead(ZQ_Res_Handle handle, int32_t waitSecs, uint32_t buffSize, void *buff,
                          ZQ_Engine_IOCompletion compl_, void *tag)
{
    ZQ_Engine_ModemUser *u = nullptr;
    ZQ_RS rs = ownerFor(handle, &ZQ_Engine_ComProvider::recv,
                        compl_ != nullptr && buff != nullptr && buffSize != 0, true, &u);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_Engine_ModemDevice *d = u->device;
    /* Bytes already here (saved behind a listener's line, or received while
     * the owner asked for nothing) are handed over at once. */
    uint8_t *held = d->savedSize > 0 ? d->savedBuff : d->readBuff;
    uint32_t *heldSize = d->savedSize > 0 ? &d->savedSize : &d->readSize;
    if (*heldSize > 0) {
        uint32_t n = *heldSize < buffSize ? *heldSize : buffSize;
        rs = ZQ_Engine_ProcessQueueIOCompletion(compl_, tag, ZQ_RSNoError, n);
        if (rs != ZQ_RSNoError)
            return rs;
        memcpy(buff, held, n);
        memmove(held, held + n, *heldSize - n);
        *heldSize -= n;
        return ZQ_RSNoError;
    }
    u->op = ModemOpRead;
    u->opSince = _ZQ_Engine_ProcessWaitedMs();
    u->opCompl = compl_;
    u->opTag = tag;
    u->opReadSize = buffSize;
    u->opReadBuff = static_cast<uint8_t *>(buff);
    if (waitSecs >= 1 && (rs = timerStart(u, waitSecs)) != ZQ_RSNoError) {
        opClear(u);
        return rs;
    }
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_ModemWrite(ZQ_Res_Handle handle, uint32_t buffSize, const void *buff, ZQ_Engine_IOCompletion compl_,
                           void *tag)
{
    ZQ_Engine_ModemUser *u = nullptr;
    ZQ_RS rs = ownerFor(handle, &ZQ_Engine_ComProvider::send, true, false, &u);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_Engine_ModemDevice *d = u->device;
    rs = d->provider->send(&d->com, buffSize, buff, compl_, tag);
    /* Written out of step, it may be answered before the probes are. */
    if (rs == ZQ_RSNoError && d->outOfStep)
        d->answersDue++;
    return rs;
}

ZQ_RS ZQ_Engine_ModemDial(ZQ_Res_Handle handle, const char *number, int32_t waitSecs, uint32_t replySize,
                          char *reply, ZQ_Engine_IOCompletion compl_, void *tag)
{
    char command[5 + 27] = "";
    if (number != nullptr)
        dialString(number, command);
    ZQ_RS rs = number != nullptr ? callStart(handle, command, dialTerms, waitSecs, replySize, reply, compl_, tag)
                                 : ZQ_RSInvalidParameter;
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL("Engine:Modem", "ModemDial: failed (%s)", ZQ_RS_ToString(rs));
    return rs;
}

ZQ_RS ZQ_Engine_ModemAnswer(ZQ_Res_Handle handle, int32_t waitSecs, uint32_t replySize, char *reply,
                            ZQ_Engine_IOCompletion compl_, void *tag)
{
    ZQ_RS rs = callStart(handle, "ATA", answerTerms, waitSecs, replySize, reply, compl_, tag);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL("Engine:Modem", "ModemAnswer: failed (%s)", ZQ_RS_ToString(rs));
    return rs;
}

ZQ_RS ZQ_Engine_ModemDisconnect(ZQ_Res_Handle handle, ZQ_Engine_OpCompletion compl_, void *tag)
{
    ZQ_Engine_ModemUser *u = nullptr;
    ZQ_RS rs = ownerFor(handle, &ZQ_Engine_ComProvider::escape, compl_ != nullptr, true, &u);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_Engine_ModemDevice *d = u->device;
    d->readSize = 0;
    rs = d->provider->escape(&d->com, ZQ_ENGINE_COM_CLRDTR);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:Modem", "ModemDisconnect: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    u->op = ModemOpDisconnect;
    u->opSince = _ZQ_Engine_ProcessWaitedMs();
    u->disconnectCompl = compl_;
    u->opTag = tag;
    /* A modem that never answers must not keep the hang-up waiting. */
    if ((rs = timerStart(u, ZQ_ENGINE_MODEM_HANGUP_SECS)) != ZQ_RSNoError) {
        opClear(u);
        return rs;
    }
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_ModemClose(ZQ_Res_Handle handle)
{
    ZQ_Engine_ModemUser *u = nullptr;
    ZQ_RS rs = ownerFind(handle, &u);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_Engine_ModemDevice *d = u->device;
    if (d->provider == nullptr || d->provider->close == nullptr)
        return ZQ_RSUnsupportedOperation;
    if (d->opened) {
        d->opened = 0;
        d->provider->close(&d->com);
    }
    _ZQ_Engine_ModemFeed(d, ModemEventClose);
    return ZQ_RSNoError;
}
