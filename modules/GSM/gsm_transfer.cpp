/* Sending through an open GSM channel: sends queue and go out one by one
 * with AT+CMGS in PDU mode, the phone held for one run of the send queue;
 * AT+CMGS waits for the line to be in step like every command, and a send
 * that gets no prompt has the phone's text input ended (the modem layer's
 * prompt command); the final reply is judged and reported to the sender (a
 * +CMS ERROR with incident 406). gsm_receive.cpp takes what the phone
 * receives. */
#include <stdio.h>
#include <string.h>

#include <initializer_list>

#include "gsm_internal.h"
#include "gsm_reply.h"
#include "zq_alert.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_text.h"
#include "zq_timer.h"
#include "zq_trace.h"

#define GSM_TRACE "GSM"

namespace {

/* Each outgoing PDU is assembled here (the dispatcher is the only user). */
uint8_t workBuff[ZQ_GSM_PDU_MAX];

const char *const kCmsTerms[] = {"+CMS ERROR: ", nullptr};

void SMSSend(ZQ_GSM *gsm);

ZQ_GSM_Message *first(ZQ_ListTag *list)
{
    return ZQ_List_Empty(list) ? nullptr : ZQ_LIST_RECORD(list->fwd, ZQ_GSM_Message, list);
}

/* Unlinks and frees a message; its sender hears rs through a queued task. */
void messageEnd(ZQ_GSM_Message *m, ZQ_RS rs)
{
    ZQ_List_Delete(&m->list);
    if (m->sendCompl != nullptr)
        ZQ_Engine_ProcessQueueOpCompletion(m->sendCompl, m->sendComplTag, rs);
    ZQ_Res_Handle h = m->handle;
    ZQ_Res_Destroy(ZQ_GSM_ResTypeMessage, &h);
}

/* The end of the message in flight; the loop goes on with the next. */
void activeEnd(ZQ_GSM *gsm, ZQ_RS rs)
{
    ZQ_GSM_Message *m = first(&gsm->msgActive);
    gsm->readBuffUsed = 0;
    if (m != nullptr)
        messageEnd(m, rs);
    SMSSend(gsm);
}

ZQ_RS writePdu(ZQ_GSM *gsm, void *tag);

void SMSSendComplete(void *tag, ZQ_RS, uint32_t)
{
    ZQ_GSM *gsm = ZQ_GSM_Find(tag);
    if (gsm != nullptr)
        gsm->sendOutstanding = 0;
}

ZQ_RS writePdu(ZQ_GSM *gsm, void *tag)
{
    ZQ_RS rs = ZQ_Engine_ModemWrite(gsm->grabbedHandle, gsm->writeBuffUsed, gsm->writeBuff, SMSSendComplete, tag);
    gsm->sendOutstanding = rs == ZQ_RSNoError;
    return rs;
}

void SMSRecvReplyComplete(void *tag, ZQ_RS rs, uint32_t bytes)
{
    ZQ_GSM *gsm = ZQ_GSM_Find(tag);
    if (gsm == nullptr)
        return;
    ZQ_GSM_Message *m = first(&gsm->msgActive);
    if (m == nullptr)
        return;
    if (rs != ZQ_RSNoError) {
        /* No answer in time (or none at all): what the phone wrote before
         * it is taken as in an answer, a direct delivery (its
         * acknowledgement follows the send) and a new stored message. */
        gsm->readBuff[gsm->readBuffUsed] = '\0';
        if (strstr(gsm->readBuff, "\n+CMTI: ") != nullptr)
            gsm->listDue = 1;
        if (!ZQ_GSM_DirectsTake(tag, gsm, gsm->readBuff) || first(&gsm->msgActive) != m)
            return;
        return activeEnd(gsm, rs);
    }
    ZQ_GSM_ReadAdd(gsm, bytes);
    /* A direct delivery the phone began before the final answer is read
     * whole first; one it began behind the final answer is read on its own
     * once the send is settled. */
    const char *open = ZQ_GSM_DirectOpen(gsm->readBuff);
    const uint32_t judged = open != nullptr ? static_cast<uint32_t>(open - gsm->readBuff) : gsm->readBuffUsed;
    if (!ZQ_GSM_SendReplyComplete(gsm->readBuff, judged)) {
        if (gsm->readBuffUsed + 1 >= gsm->readBuffSize)
            return activeEnd(gsm, ZQ_RSBufferOverflow);
        rs = ZQ_GSM_ReadOn(gsm, SMSRecvReplyComplete, tag);
        if (rs != ZQ_RSNoError)
            activeEnd(gsm, rs);
        return;
    }
    /* A direct delivery inside the reply is taken as anywhere else (its
     * acknowledgement follows the send). */
    if (!ZQ_GSM_DirectsTake(tag, gsm, gsm->readBuff))
        return;
    if (first(&gsm->msgActive) != m)
        return;
    int32_t code = -1;
    /* A new message stored meanwhile is listed once the sends are done. */
    if (strstr(gsm->readBuff, "\n+CMTI: ") != nullptr)
        gsm->listDue = 1;
    rs = ZQ_GSM_SendReplyJudge(gsm->readBuff, judged, &code);
    if (code >= 0) {
        ZQ_Engine_AlertIncident(
            3, __FILE__, __LINE__,
            ZQ_Engine_AlertIncidentParamsFunc(ZQ_GSM_MODULE, 406, m->user, ZQ_GSM_PROVIDER, m->address,
                                              ZQ_Engine_AlertParamString(gsm->device),
                                              ZQ_Engine_AlertParamString(m->sms.address),
                                              ZQ_Engine_AlertParamUShort(static_cast<uint16_t>(code)),
                                              ZQ_Engine_AlertParamString(ZQ_GSM_ErrorText(code))));
    }
    if (open == nullptr)
        return activeEnd(gsm, rs);
    messageEnd(m, rs);
    gsm->readBuffUsed -= judged;
    memmove(gsm->readBuff, gsm->readBuff + judged, gsm->readBuffUsed + 1);
    ZQ_GSM_DirectReadOn(gsm);
}

/* The answer to AT+CMGS: the prompt, behind which the PDU is written and
 * its reply read; an answer without it (the phone's text input was ended),
 * or none in time, ends the message. What the phone wrote before either
 * is taken: a direct delivery as anywhere else (its acknowledgement follows
 * the send), a new stored message listed once the sends are done. */
void SMSPromptComplete(void *tag, ZQ_RS rs, uint32_t bytes)
{
    ZQ_GSM *gsm = ZQ_GSM_Find(tag);
    ZQ_GSM_Message *m = gsm != nullptr ? first(&gsm->msgActive) : nullptr;
    if (m == nullptr)
        return;
    if (rs == ZQ_RSNoError || rs == ZQ_RSUnexpectedResponse) {
        gsm->readBuffUsed = 0;
        ZQ_GSM_ReadAdd(gsm, bytes);
        if (strstr(gsm->readBuff, "+CMTI:") != nullptr)
            gsm->listDue = 1;
        if (!ZQ_GSM_DirectsTake(tag, gsm, gsm->readBuff) || first(&gsm->msgActive) != m)
            return;
    }
    if (rs == ZQ_RSNoError) {
        gsm->readBuffUsed = 0;
        rs = ZQ_GSM_ReadOn(gsm, SMSRecvReplyComplete, tag);
    }
    if (rs == ZQ_RSNoError) {
        if ((rs = writePdu(gsm, tag)) != ZQ_RSNoError)
            ZQ_TRACE_FAIL(GSM_TRACE, "'%s': writing the message failed (%s)", gsm->device, ZQ_RS_ToString(rs));
        return; /* a failed write ends the message by the reply's time-out */
    }
    activeEnd(gsm, rs);
}

/* Builds the hexadecimal PDU text (with Ctrl-Z) and the AT+CMGS line of the
 * message. */
ZQ_RS format(ZQ_GSM *gsm, const ZQ_GSM_Message *m)
{
    uint32_t head = 0, tpdu = 0;
    ZQ_RS rs = ZQ_RSNoError;
    if (gsm->smsc[0] == '\0') {
        workBuff[0] = 0;
        head = 1;
    } else {
        rs = ZQ_SMS_PDUAddressFormat(gsm->smsc, 1, sizeof workBuff, &head, workBuff);
    }
    if (rs == ZQ_RSNoError)
        rs = ZQ_SMS_PDUSubmitFormat(&m->sms, static_cast<uint32_t>(sizeof workBuff) - head, &tpdu, workBuff + head);
    /* Room for the Ctrl-Z and the terminator behind the text. */
    if (rs == ZQ_RSNoError)
        rs = ZQ_Hex_StringCase(head + tpdu, workBuff, gsm->writeBuffSize - 1, gsm->writeBuff, FALSE);
    if (rs != ZQ_RSNoError)
        return rs;
    size_t n = strlen(gsm->writeBuff);
    gsm->writeBuff[n] = 0x1A;
    gsm->writeBuff[n + 1] = '\0';
    gsm->writeBuffUsed = static_cast<uint32_t>(n + 1);
    snprintf(gsm->writePrompt, sizeof gsm->writePrompt, "AT+CMGS=%u", tpdu);
    return ZQ_RSNoError;
}

/* The acknowledgement of a direct delivery taken during a send answered:
 * the sends go on. */
void SendAckComplete(void *tag, ZQ_RS rs, uint32_t)
{
    ZQ_GSM *gsm = ZQ_GSM_Find(tag);
    if (gsm == nullptr || gsm->grabPurpose != GSMGrabSend)
        return;
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_WARN(GSM_TRACE, "'%s': acknowledgement failed (%s)", gsm->device, ZQ_RS_ToString(rs));
    gsm->readBuffUsed = 0;
    SMSSend(gsm);
}

void SMSSend(ZQ_GSM *gsm)
{
    void *tag = ZQ_GSM_Tag(gsm->handle);
    for (;;) {
        if (!ZQ_List_Empty(&gsm->msgActive))
            return;
        /* A direct delivery the phone gave during the send before is
         * acknowledged first. */
        if (gsm->ackDue != 0) {
            const char *ack = gsm->ackDue == GSMAckRefuse ? "AT+CNMA=2" : "AT+CNMA=0";
            gsm->ackDue = 0;
            gsm->readBuffUsed = 0;
            ZQ_TRACE_INFO(GSM_TRACE, "'%s': %s", gsm->device, ack);
            ZQ_RS rs = ZQ_Engine_ModemCommand(gsm->grabbedHandle, ack, static_cast<int32_t>(gsm->readTimeoutSecs),
                                              kCmsTerms, gsm->readBuffSize - 1, gsm->readBuff, SendAckComplete, tag);
            if (rs == ZQ_RSNoError)
                return;
            ZQ_TRACE_FAIL(GSM_TRACE, "'%s': acknowledging failed (%s)", gsm->device, ZQ_RS_ToString(rs));
        }
        ZQ_GSM_Message *m = first(&gsm->msgList);
        if (m == nullptr) {
            ZQ_GSM_DeviceRelease(gsm);
            ZQ_GSM_SendKick(gsm); /* a listing that became due meanwhile */
            return;
        }
        ZQ_List_Delete(&m->list);
        ZQ_List_EnQueue(&gsm->msgActive, &m->list);
        gsm->readBuffUsed = 0;
        ZQ_RS rs = format(gsm, m);
        if (rs == ZQ_RSNoError) {
            ZQ_TRACE_INFO(GSM_TRACE, "'%s': sending %s", gsm->device, gsm->writePrompt);
            rs = ZQ_Engine_ModemPrompt(gsm->grabbedHandle, gsm->writePrompt, static_cast<int32_t>(gsm->readTimeoutSecs),
                                       kCmsTerms, gsm->readBuffSize - 1, gsm->readBuff, SMSPromptComplete, tag);
            if (rs == ZQ_RSNoError)
                return;
        }
        ZQ_TRACE_FAIL(GSM_TRACE, "'%s': send failed (%s)", gsm->device, ZQ_RS_ToString(rs));
        messageEnd(m, rs);
    }
}

/* Completes every message of the list with rs: called directly, or as
 * queued tasks. The list is taken over first, so that a completion that
 * sends again starts a queue of its own. */
void endAll(ZQ_GSM *gsm, ZQ_RS rs, bool direct)
{
    ZQ_ListTag ending;
    ZQ_List_Init(&ending);
    for (ZQ_ListTag *list : {&gsm->msgActive, &gsm->msgList})
        while (!ZQ_List_Empty(list))
            ZQ_List_EnQueue(&ending, ZQ_List_DeQueue(list));
    gsm->sendOutstanding = 0;
    while (!ZQ_List_Empty(&ending)) {
        ZQ_GSM_Message *m = ZQ_LIST_RECORD(ZQ_List_DeQueue(&ending), ZQ_GSM_Message, list);
        ZQ_Engine_OpCompletion done = m->sendCompl;
        void *doneTag = m->sendComplTag;
        ZQ_Res_Handle h = m->handle;
        ZQ_Res_Destroy(ZQ_GSM_ResTypeMessage, &h);
        if (done == nullptr)
            continue;
        if (direct)
            done(doneTag, rs);
        else
            ZQ_Engine_ProcessQueueOpCompletion(done, doneTag, rs);
    }
}

/* The wait for the device ran out while the phone is away. */
void sendWaitOver(void *tag)
{
    ZQ_GSM *gsm = ZQ_GSM_Find(tag);
    if (gsm == nullptr)
        return;
    gsm->sendWaitArmed = 0;
    gsm->sendWaitTimer = ZQ_Res_Handle{0, 0};
    if (!gsm->phoneAway)
        return;
    ZQ_TRACE_FAIL(GSM_TRACE, "'%s' is still away: the waiting sends end", gsm->device);
    ZQ_GSM_MessagesEnd(gsm, ZQ_RSTimedOut);
}

}  // namespace

void ZQ_GSM_SendWaitArm(ZQ_GSM *gsm)
{
    if (!gsm->phoneAway || gsm->sendWaitArmed || ZQ_List_Empty(&gsm->msgList))
        return;
    ZQ_RS rs = ZQ_Engine_TimerCreate(static_cast<int32_t>(gsm->grabTimeoutSecs), 0, sendWaitOver,
                                     ZQ_GSM_Tag(gsm->handle), &gsm->sendWaitTimer);
    if (rs == ZQ_RSNoError) {
        gsm->sendWaitArmed = 1;
        return;
    }
    /* Without a limit they would wait for good: they end now. */
    ZQ_TRACE_FAIL(GSM_TRACE, "'%s': no wait for the device (%s)", gsm->device, ZQ_RS_ToString(rs));
    ZQ_GSM_MessagesEnd(gsm, rs);
}

void ZQ_GSM_SendWaitEnd(ZQ_GSM *gsm)
{
    if (gsm->sendWaitArmed)
        ZQ_Engine_TimerDestroy(&gsm->sendWaitTimer);
    gsm->sendWaitArmed = 0;
    gsm->sendWaitTimer = ZQ_Res_Handle{0, 0};
}

ZQ_RS ZQ_GSM_ReadOn(ZQ_GSM *gsm, ZQ_Engine_IOCompletion done, void *tag)
{
    return ZQ_Engine_ModemRead(gsm->grabbedHandle, static_cast<int32_t>(gsm->readTimeoutSecs),
                               gsm->readBuffSize - 1 - gsm->readBuffUsed, gsm->readBuff + gsm->readBuffUsed, done, tag);
}

void ZQ_GSM_ReadAdd(ZQ_GSM *gsm, uint32_t bytes)
{
    uint32_t room = gsm->readBuffSize - 1 - gsm->readBuffUsed;
    gsm->readBuffUsed += bytes < room ? bytes : room;
    gsm->readBuff[gsm->readBuffUsed] = '\0';
}

void ZQ_GSM_MessagesEnd(ZQ_GSM *gsm, ZQ_RS rs)
{
    endAll(gsm, rs, false);
}

void ZQ_GSM_SendAbort(ZQ_GSM *gsm, ZQ_RS rs)
{
    gsm->sendOutstanding = 0;
    if (ZQ_GSM_Message *m = first(&gsm->msgActive))
        messageEnd(m, rs);
}

void ZQ_GSM_SendGrabComplete(void *tag, ZQ_RS rs)
{
    ZQ_GSM *gsm = ZQ_GSM_Find(tag);
    if (gsm == nullptr || gsm->grabPurpose != GSMGrabSend)
        return;
    if (rs == ZQ_RSNoError)
        return SMSSend(gsm);
    ZQ_TRACE_FAIL(GSM_TRACE, "'%s': device refused to the send (%s)", gsm->device, ZQ_RS_ToString(rs));
    gsm->grabbedActive = 0;
    gsm->grabPurpose = 0;
    endAll(gsm, rs, true);
}

void ZQ_GSM_SendKick(ZQ_GSM *gsm)
{
    if (gsm->grabbedActive || !ZQ_List_Empty(&gsm->msgActive))
        return;
    ZQ_Res_Handle h;
    if (ZQ_List_Empty(&gsm->msgList)) {
        if (!gsm->listDue || gsm->recvCompl == nullptr)
            return;
        /* A listing waits for the phone as a send does. */
        ZQ_RS rs = ZQ_Engine_ModemGrab(gsm->device, static_cast<int32_t>(gsm->grabTimeoutSecs), &h,
                                       ZQ_GSM_MessageGrabComplete, ZQ_GSM_DeviceClosed, ZQ_GSM_Tag(gsm->handle));
        if (rs != ZQ_RSNoError) {
            ZQ_TRACE_FAIL(GSM_TRACE, "'%s': listing refused (%s)", gsm->device, ZQ_RS_ToString(rs));
            gsm->listDue = 0;
            return;
        }
        gsm->msgType = -1;
        gsm->grabbedHandle = h;
        gsm->grabbedActive = 1;
        gsm->grabPurpose = GSMGrabFetch;
        return;
    }
    ZQ_RS rs = ZQ_Engine_ModemGrab(gsm->device, static_cast<int32_t>(gsm->grabTimeoutSecs), &h,
                                   ZQ_GSM_SendGrabComplete, ZQ_GSM_DeviceClosed, ZQ_GSM_Tag(gsm->handle));
    if (rs != ZQ_RSNoError) {
        endAll(gsm, rs, false);
        return;
    }
    gsm->grabbedHandle = h;
    gsm->grabbedActive = 1;
    gsm->grabPurpose = GSMGrabSend;
}

ZQ_RS ZQ_GSM_Send(ZQ_Res_Handle *handle, const ZQ_WCHAR *user, const char *address, ZQ_SMS_Message *msg,
                  ZQ_Engine_OpCompletion done, void *tag)
{
    ZQ_GSM *gsm = handle != nullptr ? ZQ_GSM_Find(ZQ_GSM_Tag(*handle)) : nullptr;
    if (gsm == nullptr)
        return ZQ_RSNotFound;
    if (msg == nullptr)
        return ZQ_RSInvalidParameter;
    ZQ_Res_Handle h;
    void *payload = nullptr;
    ZQ_RS rs = ZQ_Res_Create(ZQ_GSM_ResTypeMessage, &h, &payload);
    if (rs != ZQ_RSNoError)
        return rs;
    auto *m = static_cast<ZQ_GSM_Message *>(payload);
    m->handle = h;
    for (size_t i = 0; user != nullptr && user[i] != 0 && i + 1 < 64; i++)
        m->user[i] = user[i];
    snprintf(m->address, sizeof m->address, "%s", address != nullptr ? address : "");
    m->sendCompl = done;
    m->sendComplTag = tag;
    m->sms = *msg;
    bool idle = ZQ_List_Empty(&gsm->msgList) && ZQ_List_Empty(&gsm->msgActive);
    ZQ_List_EnQueue(&gsm->msgList, &m->list);
    /* Behind a message in flight or one waiting for the device, or behind a
     * set-up or fetch that holds it: the send loop takes it in turn. While
     * the phone is away it waits no longer than for the device. */
    if (!idle || gsm->grabbedActive) {
        ZQ_GSM_SendWaitArm(gsm);
        return ZQ_RSNoError;
    }
    ZQ_Res_Handle grab;
    rs = ZQ_Engine_ModemGrab(gsm->device, static_cast<int32_t>(gsm->grabTimeoutSecs), &grab, ZQ_GSM_SendGrabComplete,
                             ZQ_GSM_DeviceClosed, ZQ_GSM_Tag(gsm->handle));
    if (rs != ZQ_RSNoError) {
        /* Refused at once: the message does not stay behind. */
        ZQ_List_Delete(&m->list);
        ZQ_Res_Destroy(ZQ_GSM_ResTypeMessage, &h);
        return rs;
    }
    gsm->grabbedHandle = grab;
    gsm->grabbedActive = 1;
    gsm->grabPurpose = GSMGrabSend;
    return ZQ_RSNoError;
}
