/* The SMS provider "SMS ISDN": an open calls the SMS centre over ISDN
 * (a data call, or an analog modem call through the controller), every
 * send is one UCP operation 51 frame on the B channel that ends with the
 * centre's answer, one message in flight at a time; a close clears the
 * call. Everything a channel holds ends when its call is gone (state 0).
 *
 * The channel's handle is the connection tag and the timer tag: an upcall
 * or timer that comes after the channel ended finds nothing. */
#include <stdio.h>
#include <string.h>

#include "isdn_internal.h"
#include "zq_alert.h"
#include "zq_facade.h"
#include "zq_list.h"
#include "zq_module.h"
#include "zq_res.h"
#include "zq_sms.h"
#include "zq_sms_dialup.h"
#include "zq_sms_provider.h"
#include "zq_status.h"
#include "zq_timer.h"
#include "zq_trace.h"
#include "zq_ucp_reply.h"

#define ISDN_SMS_PROVIDER "SMS ISDN"
#define ISDN_SMS_BUFF 1024

namespace {

// One open connection to an SMS centre. The shared dial-up code sees the base part with its
// message lists, reply and completion; this part adds the call and the timer. Records are reached
// through find by handle, not by a kept pointer, as they can end between upcalls.
struct ZQ_ISDN_SMS : ZQ_SMS_DialupChannel {
    // Null once state 0 has been reported, so each later disconnect tests it first.
    ZQ_CAPI_Connection *conn;
    uint8_t connected; /* the B3 connection is up */
    uint8_t detached;  /* the opener has gone: end quietly at state 0 */
    uint8_t analog;
    uint32_t readTimeoutSecs, connectTimeoutSecs;
    ZQ_Res_Handle timer;
    // Tells whether timer holds a running timer. timerStart sets it, and both timerStop and the
    // timeout itself clear it.
    uint8_t timed;
    // Holds the one frame in flight. SMSStart fills it only while msgActive is empty, so a frame
    // still awaiting its answer is not overwritten.
    char writeBuff[ISDN_SMS_BUFF];
    uint32_t writeBuffUsed;
};

typedef ZQ_SMS_DialupMessage ZQ_ISDN_SMSMessage;

// Both item lists end with 0.
const uint32_t kRequired[] = {ZQ_SMS_ITEM_SMSC, ZQ_SMS_ITEM_SENDERPHONE, ZQ_SMS_ITEM_SMSPROTOCOL, 0};
const uint32_t kOptional[] = {ZQ_SMS_ITEM_ANALOG,      ZQ_SMS_ITEM_MODEMBITS, ZQ_SMS_ITEM_MODEMPARITY,
                              ZQ_SMS_ITEM_MODEMSTOP,   ZQ_SMS_ITEM_SENDDELAY, 0};

uint16_t typeSMS = 0;
ZQ_SMS_Dialup dialup = {ZQ_ISDN_MODULE, ISDN_SMS_PROVIDER, 0};
// The channel code reads the provider description through this const pointer; only creating and
// destroying the types gets the changeable one.
const ZQ_SMS_Dialup *const D = &dialup;
ZQ_Res_Handle provider{0, 0};
// Read from the configuration at registration and copied into each channel when it opens. 0 means
// no timeout.
uint32_t readTimeoutSecs = 10, connectTimeoutSecs = 10;

void *tagOf(ZQ_Res_Handle h)
{
    return ZQ_SMS_DialupTag(h);
}

ZQ_ISDN_SMS *find(void *tag)
{
    return static_cast<ZQ_ISDN_SMS *>(ZQ_SMS_DialupFind(typeSMS, tag));
}

void incident(int32_t level, const ZQ_WCHAR *user, const char *address, uint32_t id, const char *a, const char *b)
{
    ZQ_SMS_DialupIncident(D, level, user, address, id, a, b);
}

void messagesEnd(ZQ_ISDN_SMS *ch, ZQ_RS rs, bool tell)
{
    ZQ_SMS_DialupMessagesEnd(D, &ch->msgActive, &ch->msgList, rs, tell);
}

void timerStop(ZQ_ISDN_SMS *ch)
{
    if (ch->timed)
        ZQ_Engine_TimerDestroy(&ch->timer);
    ch->timed = 0;
}

void SMSTimeout(void *tag);

ZQ_RS timerStart(ZQ_ISDN_SMS *ch, uint32_t secs)
{
    // A channel has one timer for all its waits, so starting one replaces the last. 0 seconds
    // leaves it without a timer and counts as success.
    timerStop(ch);
    if (secs == 0)
        return ZQ_RSNoError;
    ZQ_RS rs = ZQ_Engine_TimerCreate(static_cast<int32_t>(secs), 0, SMSTimeout, tagOf(ch->handle), &ch->timer);
    ch->timed = rs == ZQ_RSNoError;
    return rs;
}

void destroy(ZQ_ISDN_SMS *ch)
{
    timerStop(ch);
    // The handle is copied out because the original lies inside the record that is being
    // destroyed.
    ZQ_Res_Handle h = ch->handle;
    ZQ_Res_Destroy(typeSMS, &h);
}

/* The exchange failed: incident 423, the message in flight fails, the
 * call is cleared (the rest ends at state 0). */
void exchangeFailed(ZQ_ISDN_SMS *ch, ZQ_RS rs)
{
    ZQ_SMS_DialupFailed(D, &ch->msgActive, ch->smsc, ch->user, ch->address, rs);
    // Stopped here so that the read timeout cannot fire while the call is being cleared.
    timerStop(ch);
    if (ch->conn != nullptr)
        ZQ_CAPI_Disconnect(ch->conn);
}

void SMSStart(ZQ_ISDN_SMS *ch);

void SMSDataSent(void *connTag, void *, ZQ_RS rs)
{
    ZQ_ISDN_SMS *ch = find(connTag);
    if (ch == nullptr)
        return;
    ZQ_TRACE_INFO(ZQ_ISDN_TRACE, "SMSDataSent: %s", ZQ_RS_ToString(rs));
    // A successful send proves only that the frame left. The message stays in flight until the
    // centre answers or the read timer runs out.
    if (rs == ZQ_RSNoError)
        return;
    // The frame did not go out, so no answer will come: this message alone fails, the timer set
    // for its answer is stopped, and the next one is tried on the same call.
    if (ZQ_ISDN_SMSMessage *m = ZQ_SMS_DialupFirst(&ch->msgActive))
        ZQ_SMS_DialupMessageEnd(D, m, rs);
    timerStop(ch);
    SMSStart(ch);
}

void SMSStart(ZQ_ISDN_SMS *ch)
{
    // Both conditions are checked again on every pass. Calling this at the wrong moment is
    // harmless: it does nothing before the B3 connection is up or while a message is in flight, so
    // sends, answers and the end of the open can all call it.
    while (ch->connected && ZQ_List_Empty(&ch->msgActive)) {
        ZQ_RS rs = ZQ_RSNoError;
        ZQ_ISDN_SMSMessage *m = ZQ_SMS_DialupNext(D, &ch->msgActive, &ch->msgList, ch->from, sizeof ch->writeBuff,
                                                  ch->writeBuff, &ch->writeBuffUsed, &rs);
        // Null means the queue is empty. A message that was taken but could not be prepared comes
        // back with rs set instead, and fails below before the loop takes the next one.
        if (m == nullptr)
            return;
        if (rs == ZQ_RSNoError) {
            // What is left of an earlier answer must not be read as the start of this one.
            ZQ_SMS_UCPReplyReset(&ch->reply);
            rs = ZQ_CAPI_DataSend(ch->conn, ch->writeBuffUsed, reinterpret_cast<const uint8_t *>(ch->writeBuff),
                                  SMSDataSent, nullptr);
        }
        // The timer starts only after the send was accepted. If it cannot be started the message
        // fails as well, since nothing would end a wait for a missing answer.
        if (rs == ZQ_RSNoError)
            rs = timerStart(ch, ch->readTimeoutSecs);
        if (rs == ZQ_RSNoError)
            return;
        ZQ_TRACE_FAIL(ZQ_ISDN_TRACE, "SMSStart: failed (%s)", ZQ_RS_ToString(rs));
        /* Still on the list: a send that went out may yet be answered. */
        if (ZQ_SMS_DialupFirst(&ch->msgActive) == m)
            ZQ_SMS_DialupMessageEnd(D, m, rs);
    }
}

void SMSDataReceive(void *tag, uint32_t size, const uint8_t *data)
{
    ZQ_ISDN_SMS *ch = find(tag);
    if (ch == nullptr)
        return;
    // With nothing in flight there is nothing to answer, so the bytes are dropped before they
    // reach the reply buffer.
    if (ZQ_List_Empty(&ch->msgActive))
        return;
    // Taken before the bytes are added, to tell data with no start of a PDU from a PDU that has
    // begun and is not yet complete. Only the trace differs; both go on waiting under the running
    // timer.
    const bool started = ch->reply.used > 0;
    ZQ_RS rs = ZQ_SMS_UCPReplyAdd(&ch->reply, size, data);
    if (rs == ZQ_RSIncomplete) {
        if (!started && ch->reply.used == 0)
            ZQ_TRACE_INFO(ZQ_ISDN_TRACE, "SMSDataReceive: no start of PDU, waiting for more");
        else
            ZQ_TRACE_INFO(ZQ_ISDN_TRACE, "SMSDataReceive: incomplete PDU, waiting for more");
        return;
    }
    if (rs != ZQ_RSNoError)
        return exchangeFailed(ch, rs);
    // A complete PDU that does not answer the message in flight is discarded and the wait goes on.
    // The timer is not restarted, so such PDUs cannot stretch the wait beyond the read timeout.
    if (!ZQ_SMS_DialupAnswered(D, &ch->msgActive, ch->smsc, &ch->reply)) {
        ZQ_SMS_UCPReplyReset(&ch->reply);
        return;
    }
    timerStop(ch);
    SMSStart(ch);
}

void SMSTimeout(void *tag)
{
    ZQ_ISDN_SMS *ch = find(tag);
    if (ch == nullptr)
        return;
    ZQ_TRACE_WARN(ZQ_ISDN_TRACE, "SMSTimeout");
    // The timer has fired, so it only needs to be marked as gone, not destroyed.
    ch->timed = 0;
    // Serves the connect wait and the read wait alike. While connecting there is no message in
    // flight and only the call is cleared; otherwise that message ends as timed out, and the
    // queued ones end as disconnected at state 0.
    if (ZQ_ISDN_SMSMessage *m = ZQ_SMS_DialupFirst(&ch->msgActive))
        ZQ_SMS_DialupMessageEnd(D, m, ZQ_RSTimedOut);
    if (ch->conn != nullptr)
        ZQ_CAPI_Disconnect(ch->conn);
}

void SMSState(void *tag, uint32_t state, const uint8_t *, uint32_t reason)
{
    ZQ_ISDN_SMS *ch = find(tag);
    if (ch == nullptr)
        return;
    switch (state) {
    case ZQ_CAPI_CONNECTED: {
        ZQ_TRACE_INFO(ZQ_ISDN_TRACE, "SMSState: D-channel connected to %s", ch->smsc);
        // Restarts the connect timeout for the B channel. With the default of 10 seconds, dialling
        // and the B3 connection may each take 10, so an open can wait about 20 seconds in all.
        ZQ_RS rs = timerStart(ch, ch->connectTimeoutSecs);
        if (rs != ZQ_RSNoError) {
            ZQ_TRACE_FAIL(ZQ_ISDN_TRACE, "SMSState: failed (%s)", ZQ_RS_ToString(rs));
            ZQ_CAPI_Disconnect(ch->conn);
        }
        return;
    }
    case ZQ_CAPI_B3_CONNECTED: {
        ZQ_TRACE_INFO(ZQ_ISDN_TRACE, "SMSState: connected to %s", ch->smsc);
        timerStop(ch);
        ch->connected = 1;
        // Sending starts on the channel that comes back, not on ch; null means there is none to
        // start.
        if (ZQ_SMS_DialupChannel *open = ZQ_SMS_DialupOpened(typeSMS, ch))
            SMSStart(static_cast<ZQ_ISDN_SMS *>(open));
        return;
    }
    case ZQ_CAPI_B3_DISCONNECTING:
    case ZQ_CAPI_B3_CONNECTING:
        // Only the disconnecting state clears the flag; a connecting state leaves it as it was.
        ch->connected = state == ZQ_CAPI_B3_CONNECTING ? ch->connected : 0;
        return;
    case ZQ_CAPI_DISCONNECTING:
        if (ZQ_CAPI_ReasonIsError(reason) && !ch->detached) {
            ZQ_TRACE_WARN(ZQ_ISDN_TRACE, "SMSState: B-channel disconnected (%s)", ZQ_CAPI_ErrorToString(reason));
            incident(2, ch->user, ch->address, 421, ch->smsc, ZQ_CAPI_ErrorToString(reason));
        }
        return;
    case ZQ_CAPI_DISCONNECTED: {
        ch->conn = nullptr; /* freed by the layer after this upcall */
        ch->connected = 0;
        // The completion is moved to locals because the record is destroyed before it is called.
        // One still pending here means the open never succeeded, which also selects incident 420
        // instead of 421.
        ZQ_Engine_OpCompletion done = ch->openCompl;
        void *doneTag = ch->openComplTag;
        ch->openCompl = nullptr;
        if (ch->detached) {
            /* The open already ended (or the module is going): quietly. */
        } else if (done != nullptr) {
            ZQ_TRACE_FAIL(ZQ_ISDN_TRACE, "SMSState: connect to %s failed (%s)", ch->smsc,
                          ZQ_CAPI_ErrorToString(reason));
            incident(3, ch->user, ch->address, 420, ch->smsc, ZQ_CAPI_ErrorToString(reason));
        } else if (ZQ_CAPI_ReasonIsError(reason)) {
            ZQ_TRACE_WARN(ZQ_ISDN_TRACE, "SMSState: disconnected (%s)", ZQ_CAPI_ErrorToString(reason));
            incident(2, ch->user, ch->address, 421, ch->smsc, ZQ_CAPI_ErrorToString(reason));
        }
        // Order matters: the messages end while the record still holds their lists, then the
        // record goes, and the opener hears last, when nothing here uses the channel any more.
        messagesEnd(ch, ZQ_RSDisconnected, true);
        destroy(ch);
        if (done != nullptr)
            done(doneTag, ZQ_RSDisconnected);
        return;
    }
    default:
        return;
    }
}

ZQ_RS SMSOpen(const ZQ_WCHAR *user, const char *address, uint32_t itemCount, const ZQ_Message_Item *items,
              ZQ_Res_Handle *out, ZQ_Engine_OpCompletion done, void *doneTag)
{
    auto [ch, rs, it] = ZQ_SMS_DialupOpenAs<ZQ_ISDN_SMS>(D, typeSMS, user, address, itemCount, items, 0);
    if (ch == nullptr)
        return rs;
    ch->analog = it.analog;
    ch->readTimeoutSecs = readTimeoutSecs;
    ch->connectTimeoutSecs = connectTimeoutSecs;
    const ZQ_CAPI_ConnectionUpcalls upcalls = {SMSDataReceive, SMSState};
    // The tag is made from the handle, not the address of the record, so that find can reject a
    // late upcall.
    void *const tag = tagOf(ch->handle);
    // The stop bits are passed on less one: a setting of 1 becomes 0 and 2 becomes 1.
    rs = ch->analog ? ZQ_ISDN_CAPIDialAnalog(ch->smsc, nullptr, &upcalls, static_cast<uint16_t>(it.dataBits),
                                             static_cast<uint16_t>(it.parity), static_cast<uint16_t>(it.stopBits - 1),
                                             tag, &ch->conn)
                    : ZQ_ISDN_CAPIDialDigital(ch->smsc, nullptr, &upcalls, tag, &ch->conn);
    if (rs != ZQ_RSNoError)
        return ZQ_SMS_DialupOpenFailed(D, typeSMS, ch, rs);
    rs = timerStart(ch, ch->connectTimeoutSecs);
    if (rs != ZQ_RSNoError) {
        /* The call is placed and hands its upcalls to this record: clear it
         * and let the record end at its state 0, without the opener. */
        ZQ_TRACE_FAIL(ZQ_ISDN_TRACE, "SMSOpen: failed (%s)", ZQ_RS_ToString(rs));
        ch->detached = 1;
        ZQ_CAPI_Disconnect(ch->conn);
        return rs;
    }
    // Set only once nothing can fail any more, so an opener that gets an error from this function
    // is not called back as well.
    ch->openCompl = done;
    ch->openComplTag = doneTag;
    return ZQ_SMS_DialupOpenPending(D, ch, out);
}

ZQ_RS SMSClose(ZQ_Res_Handle *handle)
{
    auto *ch = static_cast<ZQ_ISDN_SMS *>(ZQ_SMS_DialupClosing(D, typeSMS, handle));
    if (ch == nullptr)
        return ZQ_RSNotFound;
    // Closing only asks for the call to be cleared; the record itself ends in SMSState when the
    // call reports state 0.
    ZQ_RS rs = ch->conn != nullptr ? ZQ_CAPI_Disconnect(ch->conn) : ZQ_RSNoError;
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL(ZQ_ISDN_TRACE, "SMSClose: failed (%s)", ZQ_RS_ToString(rs));
    return rs;
}

ZQ_RS SMSSend(ZQ_Res_Handle *handle, const ZQ_WCHAR *user, const char *address, ZQ_SMS_Message *msg,
              ZQ_Engine_OpCompletion done, void *tag)
{
    // The message is queued by the shared code, which is given SMSStart to get the queue moving.
    // If another message is in flight, that call does nothing and the new one waits its turn.
    return ZQ_SMS_DialupSend(D, typeSMS, handle, user, address, msg, done, tag, [](ZQ_SMS_DialupChannel *ch) {
        SMSStart(static_cast<ZQ_ISDN_SMS *>(ch));
    });
}

ZQ_RS SMSReceive(ZQ_Res_Handle *, ZQ_Engine_SMSReceiveCompletion, void *)
{
    return ZQ_SMS_DialupReceive(D);
}

}  // namespace

ZQ_RS ZQ_ISDN_SMSRegister()
{
    ZQ_TRACE_INFO(ZQ_ISDN_TRACE, "SMSRegister");
    // The types must exist before the provider, since an open may create a channel as soon as the
    // provider is known. If the provider is refused, the types are destroyed again.
    ZQ_RS rs = ZQ_SMS_DialupTypesCreate(&dialup, &typeSMS, "ISDN SMS", sizeof(ZQ_ISDN_SMS), "ISDN SMS Message");
    if (rs == ZQ_RSNoError) {
        rs = ZQ_Engine_SMSRegister(ISDN_SMS_PROVIDER, 0, SMSOpen, kRequired, kOptional, SMSClose, SMSSend,
                                   SMSReceive, &provider);
        if (rs != ZQ_RSNoError)
            ZQ_SMS_DialupTypesDestroy(&dialup, &typeSMS);
    }
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(ZQ_ISDN_TRACE, "SMSRegister: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    ZQ_Engine_ConfigNone("/module/sms");
    ZQ_Engine_ConfigNone("/module/sms/isdn");
    int32_t v = ZQ_Engine_ConfigInt("/module/sms/isdn/read_timeout_secs", 10);
    // Zero and negative settings both become 0, which turns the timeout off. Later changes to the
    // configuration have no effect until the next registration.
    readTimeoutSecs = v > 0 ? static_cast<uint32_t>(v) : 0;
    v = ZQ_Engine_ConfigInt("/module/sms/isdn/connect_timeout_secs", 10);
    connectTimeoutSecs = v > 0 ? static_cast<uint32_t>(v) : 0;
    ZQ_TRACE_INFO(ZQ_ISDN_TRACE, "SMSRegister: success");
    return ZQ_RSNoError;
}

void ZQ_ISDN_SMSCloseAll()
{
    // 0 means the types were never created or are already gone, so there are no channels to walk.
    if (typeSMS == 0)
        return;
    ZQ_SMS_DialupEach(typeSMS, [](ZQ_Res_Handle h) {
        // Unlike SMSClose this does not wait for the call to clear. Messages end without being
        // told, the record goes at once, and its calls end with the application in
        // ZQ_ISDN_CAPIDisconnect.
        if (ZQ_ISDN_SMS *ch = find(tagOf(h))) {
            messagesEnd(ch, ZQ_RSDisconnected, false);
            destroy(ch);
        }
    });
}

ZQ_RS ZQ_ISDN_SMSDeregister()
{
    ZQ_RS rs = ZQ_RSNoError;
    // The provider goes first, so that no new channel opens while the existing ones are closed.
    // Each part is checked on its own, which also covers a registration that failed.
    if (!ZQ_Res_HandleIsNull(provider)) {
        rs = ZQ_Engine_SMSDeregister(provider);
        provider = ZQ_Res_Handle{0, 0};
    }
    if (typeSMS != 0) {
        ZQ_ISDN_SMSCloseAll();
        ZQ_SMS_DialupTypesDestroy(&dialup, &typeSMS);
    }
    return rs;
}
