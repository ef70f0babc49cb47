/* The account machine's actions and completions, and the account's queue
 * of operations. Each action works on the account record and answers the
 * next event, 0 to wait. */
#include <string.h>

#include "smsevent_internal.h"
#include "zq_account_sched.h"
#include "zq_alert.h"
#include "zq_sms_provider.h"
#include "zq_status.h"
#include "zq_timer.h"
#include "zq_trace.h"

namespace {

const char kTrace[] = "SMSEvent";

ZQ_SMSEvent_Account *account(void *context)
{
    return static_cast<ZQ_SMSEvent_Account *>(context);
}

void timerEnd(ZQ_SMSEvent_Account *a)
{
    if (a->timed)
        ZQ_Engine_TimerDestroy(&a->timer);
    a->timed = 0;
    a->timer = ZQ_Res_Handle{0, 0};
}

void channelClose(ZQ_SMSEvent_Account *a)
{
    if (!a->channelOpen)
        return;
    ZQ_RS rs = ZQ_Engine_SMSClose(a->smsHandle);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_WARN(kTrace, "Close: %s (%s)", a->address, ZQ_RS_ToString(rs));
    a->channelOpen = 0;
    a->smsHandle = ZQ_Res_Handle{0, 0};
}

/* What the operation at the head of the queue asks for. */
int selectEvent(ZQ_SMSEvent_Account *a)
{
    ZQ_SMSEvent_Operation *op = ZQ_SMSEvent_OperationFirst(a);
    if (op == nullptr)
        return SMSEventNothingQueued;
    if (op->type == ZQ_SMSEVENT_OP_SEND)
        return SMSEventSendWanted;
    if (op->type == ZQ_SMSEVENT_OP_LISTEN)
        return op->u.listen.listen ? SMSEventListenWanted : SMSEventDeafenWanted;
    return SMSEventFailed;
}

/* A Listen or Deafen found something else at the head of the queue. */
int wrongOperation(ZQ_SMSEvent_Account *a, ZQ_SMSEvent_Operation *op)
{
    a->lastError = ZQ_RSWrongState;
    if (op != nullptr)
        ZQ_SMSEvent_OperationEnd(op, ZQ_RSWrongState);
    return SMSEventFailed;
}

}  // namespace

/* ---- Operations ---- */

void *ZQ_SMSEvent_Tag(ZQ_Res_Handle h)
{
    return zq_account::recordTag(h);
}

ZQ_SMSEvent_Account *ZQ_SMSEvent_AccountOfTag(void *tag)
{
    return zq_account::recordOfTag<ZQ_SMSEvent_Account>(ZQ_SMSEvent_ResTypeAccount, tag);
}

ZQ_SMSEvent_Operation *ZQ_SMSEvent_OperationOfTag(void *tag)
{
    return zq_account::recordOfTag<ZQ_SMSEvent_Operation>(ZQ_SMSEvent_ResTypeOperation, tag);
}

ZQ_RS ZQ_SMSEvent_OperationCreate(ZQ_SMSEvent_Account *a, int32_t type, ZQ_SMSEvent_Operation **out)
{
    ZQ_SMSEvent_Operation *op = nullptr;
    ZQ_RS rs = zq_account::recordNew(ZQ_SMSEvent_ResTypeOperation, &op);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_List_Init(&op->list);
    op->account = a->handle;
    op->type = type;
    *out = op;
    return ZQ_RSNoError;
}

ZQ_SMSEvent_Operation *ZQ_SMSEvent_OperationFirst(ZQ_SMSEvent_Account *a)
{
    return ZQ_List_Empty(&a->operations) ? nullptr : ZQ_SMSEVENT_FROM_LIST(ZQ_SMSEvent_Operation, a->operations.fwd);
}

ZQ_SMSEvent_Operation *ZQ_SMSEvent_OperationTake(ZQ_SMSEvent_Account *a)
{
    ZQ_SMSEvent_Operation *op = ZQ_SMSEvent_OperationFirst(a);
    if (op != nullptr) {
        ZQ_List_Delete(&op->list);
        ZQ_List_Init(&op->list);
    }
    return op;
}

void ZQ_SMSEvent_OperationEnd(ZQ_SMSEvent_Operation *op, ZQ_RS rs)
{
    if (op->type == ZQ_SMSEVENT_OP_SEND && op->u.send.compl_ != nullptr)
        ZQ_Engine_ProcessQueueOpCompletion(op->u.send.compl_, op->u.send.complTag, rs);
    ZQ_List_Delete(&op->list);
    zq_account::recordDrop(ZQ_SMSEvent_ResTypeOperation, op);
}

void ZQ_SMSEvent_OperationsEnd(ZQ_SMSEvent_Account *a, ZQ_RS rs)
{
    if (a->current != nullptr) {
        ZQ_SMSEvent_Operation *op = a->current;
        a->current = nullptr;
        ZQ_SMSEvent_OperationEnd(op, rs);
    }
    while (ZQ_SMSEvent_Operation *op = ZQ_SMSEvent_OperationTake(a))
        ZQ_SMSEvent_OperationEnd(op, rs);
}

/* ---- Completions and timers ---- */

namespace {

/* A completion that arrives while the machine runs on the account (a
 * provider calling back inside its own call) comes again queued. */
bool deferred(ZQ_SMSEvent_Account *a, ZQ_Engine_OpCompletion again, void *tag, ZQ_RS rs)
{
    if (!a->running)
        return false;
    ZQ_Engine_ProcessQueueOpCompletion(again, tag, rs);
    return true;
}

void timerAgain(void *tag, ZQ_RS rs)
{
    (rs == 1 ? ZQ_SMSEvent_OpenDelayed : ZQ_SMSEvent_CloseTimer)(tag);
}

}  // namespace

void ZQ_SMSEvent_OpenComplete(void *tag, ZQ_RS rs)
{
    ZQ_SMSEvent_Account *a = ZQ_SMSEvent_AccountOfTag(tag);
    if (a == nullptr || deferred(a, ZQ_SMSEvent_OpenComplete, tag, rs))
        return;
    if (a->closing) {
        /* Closed while opening: the channel goes, and the record. */
        if (rs == ZQ_RSNoError)
            channelClose(a);
        a->channelOpen = 0;
        ZQ_Res_Handle h = a->handle;
        ZQ_Res_Destroy(ZQ_SMSEvent_ResTypeAccount, &h);
        return;
    }
    a->lastError = rs;
    if (rs != ZQ_RSNoError)
        a->channelOpen = 0; /* a failed open ends the channel */
    ZQ_SMSEvent_Feed(a, rs != ZQ_RSNoError ? SMSEventFailed : SMSEventOpened);
}

void ZQ_SMSEvent_OpenDelayed(void *tag)
{
    ZQ_SMSEvent_Account *a = ZQ_SMSEvent_AccountOfTag(tag);
    if (a == nullptr || deferred(a, timerAgain, tag, 1))
        return;
    a->timed = 0;
    a->timer = ZQ_Res_Handle{0, 0};
    ZQ_SMSEvent_Feed(a, SMSEventTimeUp);
}

void ZQ_SMSEvent_CloseTimer(void *tag)
{
    ZQ_SMSEvent_Account *a = ZQ_SMSEvent_AccountOfTag(tag);
    if (a == nullptr || deferred(a, timerAgain, tag, 2))
        return;
    a->timed = 0;
    a->timer = ZQ_Res_Handle{0, 0};
    ZQ_SMSEvent_Feed(a, SMSEventTimeUp);
}

/* ---- Actions ---- */

namespace {

/* A delay of the account: TimeUp at once for 0 seconds, else 0 and the
 * routine when it ends; Failed when no timer can be set. */
int delayStart(ZQ_SMSEvent_Account *a, uint32_t secs, ZQ_Engine_TimerRoutine routine)
{
    if (secs == 0)
        return SMSEventTimeUp;
    ZQ_RS rs = ZQ_Engine_TimerCreate(static_cast<int32_t>(secs), 0, routine, ZQ_SMSEvent_Tag(a->handle), &a->timer);
    if (rs != ZQ_RSNoError) {
        a->lastError = rs;
        return SMSEventFailed;
    }
    a->timed = 1;
    return 0;
}

}  // namespace

int _SMS_Fail(void *eventContext)
{
    ZQ_SMSEvent_Account *a = account(eventContext);
    if (a->lastError == ZQ_RSNoError)
        a->lastError = ZQ_RSAborted;
    ZQ_SMSEvent_OperationsEnd(a, a->lastError);
    timerEnd(a);
    channelClose(a);
    /* A receiving account listens again on a new channel: its channel is
     * gone, also when it was lost or could not be opened (a phone not back
     * yet is tried again at the account's next run). */
    const bool receives = (a->info.flags & (0x2 | 0x4)) != 0;
    if ((a->relisten || receives) && !a->closing) {
        a->relisten = 0;
        if (ZQ_SMSEvent_AccountListenAgain(a) != ZQ_RSNoError)
            ZQ_TRACE_WARN(kTrace, "Fail: %s will not listen again", a->address);
    }
    return 0;
}

int _SMS_Select(void *eventContext)
{
    ZQ_SMSEvent_Account *a = account(eventContext);
    /* New work ends a close delay that is still running. */
    timerEnd(a);
    /* The channel was lost while a send was with it: that send has ended,
     * and nothing more goes to the channel; the machine fails, which
     * closes it (the account listens again on a new one). */
    if (a->relisten) {
        if (a->lastError == ZQ_RSNoError)
            a->lastError = ZQ_RSDisconnected;
        return SMSEventFailed;
    }
    return selectEvent(a);
}

int _SMS_Open(void *eventContext)
{
    ZQ_SMSEvent_Account *a = account(eventContext);
    a->lastError = ZQ_RSNoError;
    ZQ_Res_Handle h{0, 0};
    ZQ_RS rs = ZQ_Engine_SMSOpen(a->user, a->accountType, a->origAddress, a->itemCount, a->items, &h,
                                 ZQ_SMSEvent_OpenComplete, ZQ_SMSEvent_Tag(a->handle));
    if (rs != ZQ_RSNoError) {
        a->lastError = rs;
        return SMSEventFailed;
    }
    a->smsHandle = h;
    a->channelOpen = 1;
    return 0;
}

int _SMS_Ignore(void *eventContext)
{
    ZQ_SMSEvent_Account *a = account(eventContext);
    if (ZQ_SMSEvent_Operation *op = ZQ_SMSEvent_OperationTake(a))
        ZQ_SMSEvent_OperationEnd(op, ZQ_RSNoError);
    /* On with what is queued behind it, so no state rests with work
     * waiting. */
    return selectEvent(a);
}

int _SMS_Noop(void *)
{
    return 0;
}

int _SMS_OpenDelay(void *eventContext)
{
    ZQ_SMSEvent_Account *a = account(eventContext);
    return delayStart(a, a->config.sendDelay, ZQ_SMSEvent_OpenDelayed);
}

int _SMS_Listen(void *eventContext)
{
    ZQ_SMSEvent_Account *a = account(eventContext);
    ZQ_SMSEvent_Operation *op = ZQ_SMSEvent_OperationTake(a);
    if (op == nullptr || op->type != ZQ_SMSEVENT_OP_LISTEN || op->u.listen.listen != 1)
        return wrongOperation(a, op);
    ZQ_SMSEvent_OperationEnd(op, ZQ_RSNoError);
    ZQ_RS rs = ZQ_Engine_SMSReceive(a->smsHandle, ZQ_SMSEvent_SMSReceive, ZQ_SMSEvent_Tag(a->handle));
    if (rs != ZQ_RSNoError) {
        a->lastError = rs;
        return SMSEventFailed;
    }
    return SMSEventListeningStarted;
}

int _SMS_Send(void *eventContext)
{
    ZQ_SMSEvent_Account *a = account(eventContext);
    ZQ_SMSEvent_Operation *op = ZQ_SMSEvent_OperationTake(a);
    if (op == nullptr)
        return SMSEventFailed;
    if (op->type != ZQ_SMSEVENT_OP_SEND) {
        ZQ_SMSEvent_OperationEnd(op, ZQ_RSWrongState);
        return SMSEventFailed;
    }
    a->current = op;
    ZQ_RS rs = ZQ_SMSEvent_SMSSend(a, op);
    if (rs == ZQ_RSNoError)
        return 0;
    a->current = nullptr;
    a->lastError = rs;
    ZQ_SMSEvent_Incident(a, 400, 3, __FILE__, __LINE__, ZQ_Engine_AlertParamString(ZQ_RS_ToString(rs)));
    ZQ_SMSEvent_OperationEnd(op, rs);
    return SMSEventFailed;
}

int _SMS_Timer(void *eventContext)
{
    ZQ_SMSEvent_Account *a = account(eventContext);
    return delayStart(a, a->config.closeDelay, ZQ_SMSEvent_CloseTimer);
}

int _SMS_Deafen(void *eventContext)
{
    ZQ_SMSEvent_Account *a = account(eventContext);
    ZQ_SMSEvent_Operation *op = ZQ_SMSEvent_OperationTake(a);
    if (op == nullptr || op->type != ZQ_SMSEVENT_OP_LISTEN || op->u.listen.listen != 0)
        return wrongOperation(a, op);
    ZQ_SMSEvent_OperationEnd(op, ZQ_RSNoError);
    ZQ_RS rs = ZQ_Engine_SMSReceive(a->smsHandle, nullptr, nullptr);
    if (rs != ZQ_RSNoError) {
        a->lastError = rs;
        return SMSEventFailed;
    }
    return SMSEventListeningStopped;
}

int _SMS_Close(void *eventContext)
{
    ZQ_SMSEvent_Account *a = account(eventContext);
    timerEnd(a);
    channelClose(a);
    return 0;
}
