/* "SMS Modem" channels: an open grabs the modem and dials the SMS centre;
 * every send is one UCP operation 51 frame written on the data connection
 * and ends with the centre's answer, one message in flight at a time; a
 * close hangs up and gives the modem back. */
#include <stdio.h>
#include <string.h>

#include "modem_internal.h"
#include "zq_alert.h"
#include "zq_res.h"
#include "zq_sms_dialup.h"
#include "zq_status.h"
#include "zq_trace.h"

namespace {

// Passed to the shared ZQ_SMS_Dialup calls that open channels, take messages from the queue, end
// them and raise incidents, so that code works for this module. The code below adds the modem
// steps: grab, dial, write, read and disconnect.
const ZQ_SMS_Dialup *const D = &ZQ_Modem_Dialup;

void *tagOf(ZQ_Res_Handle h)
{
    return ZQ_SMS_DialupTag(h);
}

// Completions carry a tag made from the handle, not a channel pointer. One that arrives after the
// channel was destroyed gets null here, so each completion must check for null before it touches
// the channel.
ZQ_Modem_SMS *find(void *tag)
{
    return static_cast<ZQ_Modem_SMS *>(ZQ_SMS_DialupFind(ZQ_Modem_ResTypeSMS, tag));
}

// The strings a and b become the incident's parameters: for a busy line, incident 415 carries the
// device "modem" and the response "BUSY".
void incident(const ZQ_WCHAR *user, const char *address, uint32_t id, const char *a, const char *b)
{
    ZQ_SMS_DialupIncident(D, 3, user, address, id, a, b);
}

// Clearing grabbed makes a second call do nothing, so the modem is given back at most once per
// grab.
void release(ZQ_Modem_SMS *ch)
{
    if (ch->grabbed) {
        ZQ_Engine_ModemRelease(ch->modem);
        ch->grabbed = 0;
    }
}

/* The channel ends: queued and active messages fail with lastError, the
 * opener (when still waiting) hears it too, the modem goes back. */
void channelEnd(ZQ_Modem_SMS *ch)
{
    ZQ_RS rs = ch->lastError != ZQ_RSNoError ? ch->lastError : ZQ_RSDisconnected;
    ZQ_SMS_DialupMessagesEnd(D, &ch->msgActive, &ch->msgList, rs, 1);
    release(ch);
    // Copied out first because they live in the record that ZQ_Res_Destroy ends. The opener is
    // called last, when the messages have ended and the modem is released.
    ZQ_Engine_OpCompletion done = ch->openCompl;
    void *doneTag = ch->openComplTag;
    ZQ_Res_Handle h = ch->handle;
    ZQ_Res_Destroy(ZQ_Modem_ResTypeSMS, &h);
    if (done != nullptr)
        done(doneTag, rs);
}

// The result of the disconnect is only traced: whether or not the hang-up worked, the channel ends
// with the lastError that hangUp stored.
void SMSDisconnectComplete(void *tag, ZQ_RS rs)
{
    ZQ_Modem_SMS *ch = find(tag);
    if (ch == nullptr)
        return;
    ZQ_TRACE_INFO(ZQ_MODEM_TRACE, "SMSDisconnectComplete: %s", ZQ_RS_ToString(rs));
    channelEnd(ch);
}

/* Hangs up with status (the status queued messages fail with). While the
 * manager runs a dial or read for the channel the hang-up waits for its
 * end. */
void hangUp(ZQ_Modem_SMS *ch, ZQ_RS status)
{
    ch->lastError = status;
    // A second hang-up request starts no second disconnect, but its status has already replaced
    // the earlier one and is what the remaining messages fail with.
    if (ch->phase == ModemSMSHangingUp)
        return;
    if (ch->busy) {
        ch->hangUp = 1;
        return;
    }
    ch->phase = ModemSMSHangingUp;
    ZQ_RS rs = ZQ_Engine_ModemDisconnect(ch->modem, SMSDisconnectComplete, tagOf(ch->handle));
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(ZQ_MODEM_TRACE, "SMSDisconnect: failed (%s)", ZQ_RS_ToString(rs));
        // With no disconnect under way no completion would end the channel, so it ends here. A
        // caller must therefore treat ch as gone once hangUp returns.
        channelEnd(ch);
    }
}

/* A dial or read of the manager ended; false when a hang-up waited for
 * it and has now started. */
bool idle(ZQ_Modem_SMS *ch)
{
    ch->busy = 0;
    if (!ch->hangUp)
        return true;
    ch->hangUp = 0;
    // The status comes from the request that had to wait, not from the operation that just ended:
    // a close during a silent read gives ZQ_RSDisconnected even though the read timed out.
    hangUp(ch, ch->lastError);
    return false;
}

// Declared ahead because the calls form a circle: SMSStart starts a read through readReply, the
// read completes in SMSDataReceive, and that calls SMSStart for the next message.
void SMSDataReceive(void *tag, ZQ_RS rs, uint32_t bytes);
void SMSStart(ZQ_Modem_SMS *ch);

ZQ_RS readReply(ZQ_Modem_SMS *ch)
{
    ZQ_RS rs = ZQ_Engine_ModemRead(ch->modem, ch->readTimeoutSecs, sizeof ch->readBuff, ch->readBuff, SMSDataReceive,
                                   tagOf(ch->handle));
    // Set only when a read is really pending. After a failed start it stays 0, so the hangUp that
    // follows in exchangeFailed acts at once instead of waiting for a completion.
    ch->busy = rs == ZQ_RSNoError;
    return rs;
}

/* The exchange failed: incident 423, the message in flight fails, hang up. */
void exchangeFailed(ZQ_Modem_SMS *ch, ZQ_RS rs)
{
    // Only the message in flight ends here; the queued ones fail with the same rs when the hang-up
    // reaches channelEnd.
    ZQ_SMS_DialupFailed(D, &ch->msgActive, ch->smsc, ch->user, ch->address, rs);
    hangUp(ch, rs);
}

// Collects the answer piece by piece: an incomplete one starts another read with the full read
// timeout, a complete one ends the message and lets SMSStart send the next. A read error or an
// answer that cannot be parsed ends the call.
void SMSDataReceive(void *tag, ZQ_RS rs, uint32_t bytes)
{
    ZQ_Modem_SMS *ch = find(tag);
    // idle must run before anything else is looked at, since it clears busy and may start the
    // waiting hang-up. When it returns false the channel may already be destroyed, so nothing of
    // it is used.
    if (ch == nullptr || !idle(ch))
        return;
    if (ZQ_List_Empty(&ch->msgActive))
        return;
    if (rs == ZQ_RSNoError)
        rs = ZQ_SMS_UCPReplyAdd(&ch->reply, bytes < sizeof ch->readBuff ? bytes : sizeof ch->readBuff, ch->readBuff);
    if (rs == ZQ_RSIncomplete) {
        rs = readReply(ch);
        if (rs != ZQ_RSNoError)
            exchangeFailed(ch, rs);
        return;
    }
    if (rs != ZQ_RSNoError)
        return exchangeFailed(ch, rs);
    // False means the answer did not settle the message in flight, for example one for another
    // transaction number. It is dropped and reading goes on, so the right answer can still follow.
    if (!ZQ_SMS_DialupAnswered(D, &ch->msgActive, ch->smsc, &ch->reply)) {
        ZQ_SMS_UCPReplyReset(&ch->reply);
        if ((rs = readReply(ch)) != ZQ_RSNoError)
            exchangeFailed(ch, rs);
        return;
    }
    SMSStart(ch);
}

// Success needs no action, because SMSStart starts the read without waiting for this. After a
// failed write the hang-up usually finds that read pending and waits for it.
void SMSDataSent(void *tag, ZQ_RS rs, uint32_t)
{
    ZQ_Modem_SMS *ch = find(tag);
    if (ch == nullptr)
        return;
    ZQ_TRACE_INFO(ZQ_MODEM_TRACE, "SMSDataSent: %s", ZQ_RS_ToString(rs));
    if (rs != ZQ_RSNoError)
        hangUp(ch, rs);
}

/* Sends the next queued message when none is in flight. */
void SMSStart(ZQ_Modem_SMS *ch)
{
    // Messages sent before the phase is ModemSMSOpen, or while another is in flight, stay queued.
    // The loop goes round again only when a message failed before its frame was accepted for
    // writing, so one bad message does not hold up those behind it.
    while (ch->phase == ModemSMSOpen && ZQ_List_Empty(&ch->msgActive)) {
        ZQ_RS rs = ZQ_RSNoError;
        ZQ_Modem_SMSMessage *m = ZQ_SMS_DialupNext(D, &ch->msgActive, &ch->msgList, ch->from, sizeof ch->writeBuff,
                                                   ch->writeBuff, &ch->writeBuffUsed, &rs);
        if (m == nullptr)
            return;
        if (rs == ZQ_RSNoError) {
            rs = ZQ_Engine_ModemWrite(ch->modem, ch->writeBuffUsed, ch->writeBuff, SMSDataSent, tagOf(ch->handle));
        }
        if (rs == ZQ_RSNoError) {
            // Drops what is left of the previous answer, so that it cannot be joined to the answer
            // for this frame.
            ZQ_SMS_UCPReplyReset(&ch->reply);
            ch->readBuffUsed = 0;
            rs = readReply(ch);
            if (rs != ZQ_RSNoError) {
                /* Written but no answer can be read: the call is of no use. */
                exchangeFailed(ch, rs);
                return;
            }
        }
        if (rs == ZQ_RSNoError)
            return;
        ZQ_TRACE_FAIL(ZQ_MODEM_TRACE, "SMSStart: failed (%s)", ZQ_RS_ToString(rs));
        ZQ_SMS_DialupMessageEnd(D, m, rs);
    }
}

void openFailed(ZQ_Modem_SMS *ch, ZQ_RS rs)
{
    ch->lastError = rs;
    channelEnd(ch);
}

void SMSDialComplete(void *tag, ZQ_RS rs, uint32_t bytes)
{
    ZQ_Modem_SMS *ch = find(tag);
    if (ch == nullptr)
        return;
    // Remembered before the flags are cleared. busy must be 0 before any hangUp below, or that
    // hang-up would wait for a dial that is already over.
    bool closing = ch->hangUp;
    ch->busy = 0;
    ch->hangUp = 0;
    uint32_t n = bytes < sizeof ch->readBuff - 1 ? bytes : sizeof ch->readBuff - 1;
    ch->readBuff[rs == ZQ_RSNoError ? n : 0] = '\0';
    ZQ_TRACE_INFO(ZQ_MODEM_TRACE, "SMSDialComplete: %s", rs == ZQ_RSNoError ? ch->readBuff : ZQ_RS_ToString(rs));
    // The nine bytes compared cover CR, LF and CONNECT, so a result with a speed after it, such as
    // CONNECT 9600, also counts as connected.
    if (rs == ZQ_RSNoError && n > 8 && memcmp(ch->readBuff, "\r\nCONNECT", 9) == 0) {
        ch->phase = ModemSMSOpen;
        if (closing)
            return hangUp(ch, ch->lastError);
        // Sending goes on only through the pointer handed back; on null nothing more is done with
        // the channel.
        if (ZQ_SMS_DialupChannel *open = ZQ_SMS_DialupOpened(ZQ_Modem_ResTypeSMS, ch))
            SMSStart(static_cast<ZQ_Modem_SMS *>(open));
        return;
    }
    if (rs == ZQ_RSNoError && n > 4) {
        ZQ_TRACE_FAIL(ZQ_MODEM_TRACE, "SMSDialComplete: unexpected response");
        char response[ZQ_MODEM_BUFF];
        // Cuts the CR LF at both ends: for "\r\nBUSY\r\n" n is 8, so 4 characters from offset 2
        // give "BUSY". The check for n > 4 keeps the length positive.
        snprintf(response, sizeof response, "%.*s", static_cast<int>(n - 4), ch->readBuff + 2);
        incident(ch->user, ch->address, 415, ch->device, response);
        rs = ZQ_RSDisconnected;
    } else {
        if (rs == ZQ_RSNoError)
            rs = ZQ_RSDisconnected;
        ZQ_TRACE_FAIL(ZQ_MODEM_TRACE, "SMSDialComplete: failed (%s)", ZQ_RS_ToString(rs));
        incident(ch->user, ch->address, 415, ch->device, ZQ_RS_ToString(rs));
    }
    if (closing && ch->lastError != ZQ_RSNoError)
        rs = ch->lastError;
    /* A dial that got no result may leave the modem calling: hang up. */
    if (rs == ZQ_RSTimedOut) {
        ch->phase = ModemSMSDialling;
        return hangUp(ch, rs);
    }
    openFailed(ch, rs);
}

// Once the modem is granted, reads its maker and model for alert 412 and starts the dial. A failed
// grab, a failed query and a dial that cannot start all end in incident 413 and a failed open.
void SMSGrabComplete(void *tag, ZQ_RS rs)
{
    ZQ_Modem_SMS *ch = find(tag);
    if (ch == nullptr)
        return;
    if (rs == ZQ_RSNoError && ch->hangUp) {
        ch->hangUp = 0;
        return channelEnd(ch);
    }
    if (rs == ZQ_RSNoError) {
        rs = ZQ_Engine_ModemQuery(ch->modem, sizeof ch->manufacturer, ch->manufacturer, sizeof ch->model, ch->model, 0,
                                  nullptr);
    } else {
        ch->grabbed = 0; /* the manager ended the request */
    }
    if (rs == ZQ_RSNoError) {
        ZQ_TRACE_INFO(ZQ_MODEM_TRACE, "ModemOpenComplete: success, found '%s %s'", ch->manufacturer, ch->model);
        ZQ_Engine_Alert(1, __FILE__, __LINE__,
                        ZQ_Engine_AlertParamsFunc(ZQ_MODEM_MODULE, 412, ZQ_Engine_AlertParamString(ch->device),
                                                  ZQ_Engine_AlertParamString(ch->manufacturer),
                                                  ZQ_Engine_AlertParamString(ch->model)));
        ch->readBuffUsed = 0;
        ch->phase = ModemSMSDialling;
        // One byte less than the buffer is offered, which leaves room for the terminating zero
        // SMSDialComplete writes.
        rs = ZQ_Engine_ModemDial(ch->modem, ch->smsc, ch->connectTimeoutSecs, sizeof ch->readBuff - 1, ch->readBuff,
                                 SMSDialComplete, tag);
        ch->busy = rs == ZQ_RSNoError;
    }
    if (rs == ZQ_RSNoError)
        return;
    ZQ_TRACE_FAIL(ZQ_MODEM_TRACE, "ModemGrabComplete: failed (%s)", ZQ_RS_ToString(rs));
    incident(ch->user, ch->address, 413, ch->device, ZQ_RS_ToString(rs));
    openFailed(ch, rs);
}

/* The manager ended our hold of the modem (the device went away). */
void SMSCloseComplete(void *tag, ZQ_RS rs)
{
    ZQ_Modem_SMS *ch = find(tag);
    if (ch == nullptr)
        return;
    // Cleared first so that channelEnd does not release a modem the manager has already taken
    // back.
    ch->grabbed = 0;
    incident(ch->user, ch->address, 414, ch->device, ZQ_RS_ToString(rs));
    // A reason stored earlier, such as that of a close under way, is kept. Otherwise the manager's
    // status is used, and ZQ_RSDisconnected stands in when that is no error, so messages never end
    // as sent.
    if (ch->lastError == ZQ_RSNoError)
        ch->lastError = rs != ZQ_RSNoError ? rs : ZQ_RSDisconnected;
    channelEnd(ch);
}

}  // namespace

ZQ_RS ZQ_Modem_SMSOpen(const ZQ_WCHAR *user, const char *address, uint32_t itemCount, const ZQ_Message_Item *items,
                       ZQ_Res_Handle *out, ZQ_Engine_OpCompletion done, void *tag)
{
    auto [ch, rs, it] = ZQ_SMS_DialupOpenAs<ZQ_Modem_SMS>(D, ZQ_Modem_ResTypeSMS, user, address, itemCount, items, 1);
    if (ch == nullptr)
        return rs;
    snprintf(ch->device, sizeof ch->device, "%s", it.modem);
    ch->dataBits = it.dataBits;
    ch->parity = it.parity;
    ch->stopBits = it.stopBits;
    // The timeouts are copied at open; the dial and the reads of this channel use these copies,
    // even if the module's settings change later.
    ch->grabTimeoutSecs = static_cast<uint32_t>(ZQ_Modem_GrabTimeoutSecs);
    ch->connectTimeoutSecs = static_cast<uint32_t>(ZQ_Modem_ConnectTimeoutSecs);
    ch->readTimeoutSecs = static_cast<uint32_t>(ZQ_Modem_ReadTimeoutSecs);
    ch->openCompl = done;
    ch->openComplTag = tag;
    ch->phase = ModemSMSGrabbing;
    rs = ZQ_Engine_ModemGrab(ch->device, ZQ_Modem_GrabTimeoutSecs, &ch->modem, SMSGrabComplete, SMSCloseComplete,
                             tagOf(ch->handle));
    if (rs != ZQ_RSNoError) {
        incident(ch->user, ch->address, 413, ch->device, ZQ_RS_ToString(rs));
        return ZQ_SMS_DialupOpenFailed(D, ZQ_Modem_ResTypeSMS, ch, rs);
    }
    // Set as soon as the request is accepted, before the modem is granted, so a close during the
    // wait also gives the request back through release.
    ch->grabbed = 1;
    return ZQ_SMS_DialupOpenPending(D, ch, out);
}

ZQ_RS ZQ_Modem_SMSClose(ZQ_Res_Handle *handle)
{
    auto *ch = static_cast<ZQ_Modem_SMS *>(ZQ_SMS_DialupClosing(D, ZQ_Modem_ResTypeSMS, handle));
    if (ch == nullptr)
        return ZQ_RSNotFound;
    if (ch->phase == ModemSMSGrabbing) {
        /* Still waiting for the modem: the wait ends here; the opener
         * hears of it through a task of its own. */
        ch->lastError = ZQ_RSDisconnected;
        if (ch->openCompl != nullptr)
            ZQ_Engine_ProcessQueueOpCompletion(ch->openCompl, ch->openComplTag, ZQ_RSDisconnected);
        // The opener's completion is already queued, so it is cleared to keep channelEnd from
        // calling it a second time.
        ch->openCompl = nullptr;
        channelEnd(ch);
        return ZQ_RSNoError;
    }
    // During a dial or a read this only marks the hang-up; the channel lives on until that
    // operation ends and the disconnect completes.
    hangUp(ch, ZQ_RSDisconnected);
    return ZQ_RSNoError;
}

// Ends the channel within the call: no disconnect is started or awaited, and the opener's
// completion is not called. Messages in flight or queued end with ZQ_RSDisconnected.
ZQ_RS ZQ_Modem_SMSCloseNow(ZQ_Res_Handle handle)
{
    ZQ_Modem_SMS *ch = find(tagOf(handle));
    if (ch == nullptr)
        return ZQ_RSNotFound;
    release(ch);
    ZQ_SMS_DialupMessagesEnd(D, &ch->msgActive, &ch->msgList, ZQ_RSDisconnected, 0);
    return ZQ_Res_Destroy(ZQ_Modem_ResTypeSMS, &handle);
}

ZQ_RS ZQ_Modem_SMSSend(ZQ_Res_Handle *handle, const ZQ_WCHAR *user, const char *address, ZQ_SMS_Message *msg,
                       ZQ_Engine_OpCompletion done, void *tag)
{
    // The callback may come while a message is in flight or the call is not yet open; SMSStart
    // then does nothing and the message waits its turn.
    return ZQ_SMS_DialupSend(D, ZQ_Modem_ResTypeSMS, handle, user, address, msg, done, tag,
                             [](ZQ_SMS_DialupChannel *ch) { SMSStart(static_cast<ZQ_Modem_SMS *>(ch)); });
}

ZQ_RS ZQ_Modem_SMSReceive(ZQ_Res_Handle *, ZQ_Engine_SMSReceiveCompletion, void *)
{
    return ZQ_SMS_DialupReceive(D);
}
