/* Moving SMS through an open GSM channel: new-message indications fetch
 * the SMS-DELIVER PDU (from the line after +CMT, or read from the phone's
 * storage after +CMTI) and hand the message to the receive callback; sends
 * queue and go out one by one with AT+CMGS in PDU mode. The phone is held
 * for one fetch or listing, or for one run of the send queue.
 *
 * A stored message is deleted from the phone only once the receive
 * callback says it is kept (its event journalled); one it could not keep
 * stays there (incident 419) for the next listing. The stored messages are
 * listed (AT+CMGL, every status) and each received one taken as a new one
 * (outgoing ones the phone keeps are left alone) when a
 * receiver is set (the start of each session on the phone), after an
 * indication that had to be dropped while the phone was busy, and when the
 * phone reports its receiving memory full; a memory full or nearly full is
 * reported (alerts 417, 418).
 *
 * A PDU the reader refuses (8-bit data, compressed text, a malformed
 * unit) is never dropped silently: alert 416 names the sender and the
 * reason and carries the whole PDU, and a stored one is then deleted so
 * that it does not fill the phone's memory. A direct one is still
 * acknowledged (+CNMA): a negative acknowledgement would only make the
 * centre deliver the same unreadable PDU again and again. A direct one
 * the receiver could not keep is acknowledged negatively (+CNMA=2) where
 * the message service asks for acknowledgements, so that the centre
 * delivers it again. */
#include <stdio.h>
#include <string.h>

#include <initializer_list>
#include <string>
#include <string_view>

#include "gsm_internal.h"
#include "gsm_reply.h"
#include "zq_alert.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_text.h"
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

/* Reads into the rest of readBuff, one byte kept for the terminator. */
ZQ_RS readOn(ZQ_GSM *gsm, ZQ_Engine_IOCompletion done, void *tag)
{
    return ZQ_Engine_ModemRead(gsm->grabbedHandle, static_cast<int32_t>(gsm->readTimeoutSecs),
                               gsm->readBuffSize - 1 - gsm->readBuffUsed, gsm->readBuff + gsm->readBuffUsed, done, tag);
}

/* Counts the bytes a read added and terminates the text. */
void readAdd(ZQ_GSM *gsm, uint32_t bytes)
{
    uint32_t room = gsm->readBuffSize - 1 - gsm->readBuffUsed;
    gsm->readBuffUsed += bytes < room ? bytes : room;
    gsm->readBuff[gsm->readBuffUsed] = '\0';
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

/* The end of a fetch or listing: the device back, then the waiting sends
 * (or a listing that became due). */
void fetchDone(ZQ_GSM *gsm)
{
    ZQ_GSM_DeviceRelease(gsm);
    ZQ_GSM_SendKick(gsm);
}

/* A step of a fetch (what) failed with rs: traced, and the fetch ends. */
void fetchFailed(ZQ_GSM *gsm, const char *what, ZQ_RS rs)
{
    ZQ_TRACE_FAIL(GSM_TRACE, "'%s': %s failed (%s)", gsm->device, what, ZQ_RS_ToString(rs));
    fetchDone(gsm);
}

/* A command of a fetch (a +CMS error ends its reply too) from the start of
 * readBuff; done hears the reply. A command that cannot start ends the
 * fetch. */
void fetchCommand(ZQ_GSM *gsm, const char *text, ZQ_Engine_IOCompletion done, void *tag, const char *what)
{
    gsm->readBuffUsed = 0;
    ZQ_RS rs = ZQ_Engine_ModemCommand(gsm->grabbedHandle, text, static_cast<int32_t>(gsm->readTimeoutSecs),
                                      kCmsTerms, gsm->readBuffSize - 1, gsm->readBuff, done, tag);
    if (rs != ZQ_RSNoError)
        fetchFailed(gsm, what, rs);
}

/* The channel of a fetch step's completion; NULL when it is gone or no
 * longer fetching. */
ZQ_GSM *fetching(void *tag)
{
    ZQ_GSM *gsm = ZQ_GSM_Find(tag);
    return gsm != nullptr && gsm->grabPurpose == GSMGrabFetch ? gsm : nullptr;
}

/* The fullness of the receiving memory as the phone reported it: an alert
 * when it became nearly full (nine tenths) or full; a full one is listed
 * (unless a listing runs). */
void memoryCheck(ZQ_GSM *gsm, uint32_t used, uint32_t total)
{
    uint8_t level = GSMMemoryRoom;
    if (total > 0 && used >= total)
        level = GSMMemoryFull;
    else if (total > 0 && static_cast<uint64_t>(used) * 10 >= static_cast<uint64_t>(total) * 9)
        level = GSMMemoryNearlyFull;
    if (level > gsm->memoryReported) {
        ZQ_TRACE_WARN(GSM_TRACE, "'%s': message memory holds %u of %u", gsm->device, used, total);
        ZQ_Engine_Alert(level == GSMMemoryFull ? ZQ_ALERT_FAILURE : ZQ_ALERT_WARNING, __FILE__, __LINE__,
                        ZQ_Engine_AlertParamsFunc(ZQ_GSM_MODULE, level == GSMMemoryFull ? 417 : 418,
                                                  ZQ_Engine_AlertParamString(gsm->device),
                                                  ZQ_Engine_AlertParamULong(used), ZQ_Engine_AlertParamULong(total)));
    }
    gsm->memoryReported = level;
    if (level == GSMMemoryFull && !gsm->listing)
        gsm->listDue = 1;
}

/* What a fetch's reply says besides its answer: the memory's use (+CPMS)
 * and indications that came meanwhile (a listing takes their messages). */
void replyNotes(ZQ_GSM *gsm, const char *reply)
{
    char storage[3];
    uint32_t used = 0, total = 0;
    if (ZQ_GSM_StorageParse(reply, storage, &used, &total) == ZQ_RSNoError)
        memoryCheck(gsm, used, total);
    if (strstr(reply, "\n+CMTI: ") != nullptr)
        gsm->listDue = 1;
}

/* What became of a received SMS handed on. */
enum class Taken { Kept, NotKept, ChannelGone };

/* A decoded SMS: alert 404, then the receive callback, whose status says
 * whether the message is kept; incident 419 when it is not. */
Taken deliver(void *tag, ZQ_GSM *gsm, ZQ_SMS_Message *sms)
{
    ZQ_Engine_Alert(1, __FILE__, __LINE__,
                    ZQ_Engine_AlertParamsFunc(ZQ_GSM_MODULE, 404, ZQ_Engine_AlertParamString(gsm->device),
                                              ZQ_Engine_AlertParamString(sms->address)));
    if (gsm->recvCompl == nullptr)
        return Taken::NotKept;
    ZQ_RS rs = gsm->recvCompl(gsm->recvComplTag, sms);
    if (ZQ_GSM_Find(tag) != gsm)
        return Taken::ChannelGone;
    if (rs == ZQ_RSNoError)
        return Taken::Kept;
    ZQ_TRACE_FAIL(GSM_TRACE, "'%s': message from '%s' not kept (%s)", gsm->device, sms->address, ZQ_RS_ToString(rs));
    ZQ_Engine_AlertIncident(ZQ_ALERT_FAILURE, __FILE__, __LINE__,
                            ZQ_Engine_AlertIncidentParamsFunc(ZQ_GSM_MODULE, 419, gsm->user, ZQ_GSM_PROVIDER,
                                                              gsm->address, ZQ_Engine_AlertParamString(gsm->device),
                                                              ZQ_Engine_AlertParamString(sms->address),
                                                              ZQ_Engine_AlertParamString(ZQ_RS_ToString(rs))));
    return Taken::NotKept;
}

/* A PDU the reader refused: alert 416 with the sender (when the PDU gave
 * one), the reason and the PDU as the phone gave it in hexadecimal. */
void refused(ZQ_GSM *gsm, const ZQ_SMS_Message *sms, ZQ_RS rs, const char *pdu)
{
    char hex[2 * ZQ_GSM_PDU_MAX + 1];
    ZQ_GSM_PduHex(pdu, hex, sizeof hex);
    ZQ_TRACE_FAIL(GSM_TRACE, "'%s': message from '%s' not read (%s): %s", gsm->device, sms->address,
                  ZQ_RS_ToString(rs), hex);
    ZQ_Engine_Alert(ZQ_ALERT_WARNING, __FILE__, __LINE__,
                    ZQ_Engine_AlertParamsFunc(ZQ_GSM_MODULE, 416, ZQ_Engine_AlertParamString(gsm->device),
                                              ZQ_Engine_AlertParamString(sms->address[0] ? sms->address : "?"),
                                              ZQ_Engine_AlertParamString(ZQ_RS_ToString(rs)),
                                              ZQ_Engine_AlertParamString(hex)));
}

/* A direct delivery (its PDU at pdu) that came while the phone was held
 * for a fetch: taken as the listener takes one, acknowledged before the
 * phone goes back. False when the channel went. */
bool takeDirect(void *tag, ZQ_GSM *gsm, const char *pdu)
{
    ZQ_SMS_Message sms{};
    ZQ_RS rs = ZQ_GSM_DeliverDecode(pdu, &sms);
    Taken taken = Taken::Kept;
    if (rs != ZQ_RSNoError)
        refused(gsm, &sms, rs, pdu);
    else if ((taken = deliver(tag, gsm, &sms)) == Taken::ChannelGone)
        return false;
    /* One the receiver could not keep is refused to the centre, which
     * delivers it again later. */
    if (gsm->devicePhase == 1)
        gsm->ackDue = taken == Taken::NotKept && gsm->recvCompl != nullptr ? GSMAckRefuse : GSMAckKept;
    return true;
}

/* Every direct delivery in a fetch's reply; false when the channel went. */
bool takeDirects(void *tag, ZQ_GSM *gsm, const char *reply)
{
    const char *next = reply;
    for (const char *pdu; (pdu = ZQ_GSM_DirectPdu(next, &next)) != nullptr;)
        if (!takeDirect(tag, gsm, pdu))
            return false;
    return true;
}

void fetchNext(ZQ_GSM *gsm);

/* The acknowledgement of a direct delivery (+CNMA, positive or negative)
 * answered. */
void SMSAckComplete(void *tag, ZQ_RS rs, uint32_t)
{
    ZQ_GSM *gsm = fetching(tag);
    if (gsm == nullptr)
        return;
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_WARN(GSM_TRACE, "'%s': acknowledgement failed (%s)", gsm->device, ZQ_RS_ToString(rs));
    fetchNext(gsm);
}

/* The PDU line that follows +CMT is whole when it has hex digits and ends
 * with CR LF. */
const char *pduLine(const char *text, uint32_t used)
{
    if (used < 2 || text[used - 2] != '\r' || text[used - 1] != '\n')
        return nullptr;
    const char *p = text;
    while (*p == '\r' || *p == '\n')
        p++;
    return *p != '\0' ? p : nullptr;
}

void SMSReadComplete(void *tag, ZQ_RS rs, uint32_t bytes)
{
    ZQ_GSM *gsm = fetching(tag);
    if (gsm == nullptr)
        return;
    if (rs != ZQ_RSNoError)
        return fetchFailed(gsm, "reading the message", rs);
    readAdd(gsm, bytes);
    const char *line = pduLine(gsm->readBuff, gsm->readBuffUsed);
    if (line == nullptr) {
        if (gsm->readBuffUsed + 1 >= gsm->readBuffSize) {
            ZQ_TRACE_FAIL(GSM_TRACE, "'%s': message line too long", gsm->device);
            return fetchDone(gsm);
        }
        rs = readOn(gsm, SMSReadComplete, tag);
        if (rs != ZQ_RSNoError)
            fetchFailed(gsm, "reading on", rs);
        return;
    }
    if (takeDirect(tag, gsm, line))
        fetchNext(gsm); /* acknowledged there in service 1 */
}

void SMSDeleteComplete(void *tag, ZQ_RS rs, uint32_t bytes)
{
    ZQ_GSM *gsm = fetching(tag);
    if (gsm == nullptr)
        return;
    gsm->readBuff[bytes < gsm->readBuffSize ? bytes : gsm->readBuffSize - 1] = '\0';
    if (rs == ZQ_RSNoError && strstr(gsm->readBuff, "+CMS ERROR:") != nullptr)
        rs = ZQ_RSDeviceError;
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_WARN(GSM_TRACE, "'%s': stored message %s %u not deleted (%s)", gsm->device, gsm->msgStorage,
                      gsm->msgIndex, ZQ_RS_ToString(rs));
    else
        gsm->listTaken++;
    replyNotes(gsm, gsm->readBuff);
    if (!takeDirects(tag, gsm, gsm->readBuff))
        return;
    gsm->readBuffUsed = 0;
    fetchNext(gsm);
}

/* The reply to the read of a stored message. A message that was read and
 * kept, or that the reader refused (its alert carries it whole), is
 * deleted from the phone; one that the phone did not give or the receiver
 * could not keep stays there. */
void SMSRetrieveComplete(void *tag, ZQ_RS rs, uint32_t bytes)
{
    ZQ_GSM *gsm = fetching(tag);
    if (gsm == nullptr)
        return;
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(GSM_TRACE, "'%s': stored message %s %u not read (%s)", gsm->device, gsm->msgStorage,
                      gsm->msgIndex, ZQ_RS_ToString(rs));
        return fetchDone(gsm);
    }
    gsm->readBuff[bytes < gsm->readBuffSize ? bytes : gsm->readBuffSize - 1] = '\0';
    replyNotes(gsm, gsm->readBuff);
    if (!takeDirects(tag, gsm, gsm->readBuff))
        return;
    ZQ_SMS_Message sms{};
    rs = ZQ_GSM_RetrieveDecode(gsm->readBuff, &sms);
    if (rs != ZQ_RSNoError) {
        const char *pdu = ZQ_GSM_RetrievePdu(gsm->readBuff);
        if (pdu == nullptr) {
            ZQ_TRACE_FAIL(GSM_TRACE, "'%s': stored message %s %u not given (%s)", gsm->device, gsm->msgStorage,
                          gsm->msgIndex, ZQ_RS_ToString(rs));
            return fetchNext(gsm);
        }
        refused(gsm, &sms, rs, pdu);
    } else if (gsm->recvCompl == nullptr) {
        ZQ_TRACE_WARN(GSM_TRACE, "'%s': stored message %s %u left, nobody receives", gsm->device, gsm->msgStorage,
                      gsm->msgIndex);
        return fetchNext(gsm);
    } else {
        Taken taken = deliver(tag, gsm, &sms);
        if (taken == Taken::ChannelGone)
            return;
        if (taken == Taken::NotKept)
            return fetchNext(gsm);
    }
    char text[32];
    snprintf(text, sizeof text, "AT+CMGD=%u", gsm->msgIndex);
    fetchCommand(gsm, text, SMSDeleteComplete, tag, "deleting");
}

/* Reads a stored message (then deleted as SMSRetrieveComplete says). */
void fetchStored(ZQ_GSM *gsm, void *tag)
{
    char text[64];
    snprintf(text, sizeof text, "AT+CPMS=\"%s\";+CMGR=%u", gsm->msgStorage, gsm->msgIndex);
    fetchCommand(gsm, text, SMSRetrieveComplete, tag, "fetch");
}

/* ---- Listing the stored messages ---- */

void ListWriteComplete(void *tag, ZQ_RS rs, uint32_t)
{
    ZQ_GSM *gsm = fetching(tag);
    if (gsm != nullptr && rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL(GSM_TRACE, "'%s': writing the listing command failed (%s)", gsm->device, ZQ_RS_ToString(rs));
}

/* One line of the listing's reply (without its line end): 1 for the final
 * OK, -1 for a final error, -2 when the channel went, 0 otherwise. */
int listLine(void *tag, ZQ_GSM *gsm, const char *line, size_t size)
{
    if (gsm->listDirect) {
        gsm->listDirect = 0;
        std::string pdu(line, size);
        return takeDirect(tag, gsm, pdu.c_str()) ? 0 : -2;
    }
    uint32_t index = 0, stat = 0;
    if (ZQ_GSM_ListEntry(line, size, &index, &stat)) {
        /* Only received messages are taken; the phone's own outgoing ones
         * stay where they are. */
        if (stat > 1)
            return 0;
        if (gsm->listCount < ZQ_GSM_LIST_MAX)
            gsm->listIndex[gsm->listCount++] = index;
        else
            gsm->listMore = 1;
        return 0;
    }
    std::string_view text(line, size);
    if (text == "OK")
        return 1;
    if (text == "ERROR" || text.compare(0, 11, "+CMS ERROR:") == 0)
        return -1;
    if (text.compare(0, 6, "+CMT: ") == 0)
        gsm->listDirect = 1;
    if (text.compare(0, 6, "+CPMS:") == 0 || text.compare(0, 7, "+CMTI: ") == 0) {
        char copy[ZQ_GSM_LINE_MAX + 2] = "\n";
        memcpy(copy + 1, line, size < ZQ_GSM_LINE_MAX ? size : ZQ_GSM_LINE_MAX);
        replyNotes(gsm, copy);
    }
    return 0;
}

/* The whole lines that readBuff holds, which are then dropped: 1 once the
 * final OK was read, -1 for a final error, 0 while it is to come. A line
 * that fills the buffer is passed over. Lines behind the final result are
 * read for indications only. */
int listLines(void *tag, ZQ_GSM *gsm)
{
    char *buff = gsm->readBuff;
    uint32_t at = 0;
    int end = 0;
    for (;;) {
        const char *lf = static_cast<const char *>(memchr(buff + at, '\n', gsm->readBuffUsed - at));
        if (lf == nullptr)
            break;
        size_t size = static_cast<size_t>(lf - (buff + at));
        const char *line = buff + at;
        at = static_cast<uint32_t>(lf - buff) + 1;
        if (size > 0 && line[size - 1] == '\r')
            size--;
        if (gsm->listSkip) {
            gsm->listSkip = 0;
            continue;
        }
        int result = listLine(tag, gsm, line, size);
        if (result == -2)
            return result;
        if (end == 0)
            end = result;
    }
    gsm->readBuffUsed -= at;
    memmove(buff, buff + at, gsm->readBuffUsed);
    buff[gsm->readBuffUsed] = '\0';
    if (gsm->readBuffUsed + 1 >= gsm->readBuffSize) {
        gsm->listSkip = 1;
        gsm->readBuffUsed = 0;
    }
    return end;
}

void ListReadComplete(void *tag, ZQ_RS rs, uint32_t bytes)
{
    ZQ_GSM *gsm = fetching(tag);
    if (gsm == nullptr || !gsm->listing)
        return;
    if (rs != ZQ_RSNoError)
        return fetchFailed(gsm, "listing", rs);
    readAdd(gsm, bytes);
    int end = listLines(tag, gsm);
    if (end == -2)
        return;
    if (end < 0)
        return fetchFailed(gsm, "listing", ZQ_RSDeviceError);
    if (end > 0) {
        ZQ_TRACE_INFO(GSM_TRACE, "'%s': %u stored messages in %s%s", gsm->device, gsm->listCount, gsm->msgStorage,
                      gsm->listMore ? " and more" : "");
        gsm->readBuffUsed = 0;
        return fetchNext(gsm);
    }
    rs = readOn(gsm, ListReadComplete, tag);
    if (rs != ZQ_RSNoError)
        fetchFailed(gsm, "listing", rs);
}

/* The answer to AT+CPMS?: the receiving memory is listed (the SIM's when
 * the answer names none). */
void StorageQueryComplete(void *tag, ZQ_RS rs, uint32_t bytes)
{
    ZQ_GSM *gsm = fetching(tag);
    if (gsm == nullptr || !gsm->listing)
        return;
    if (rs != ZQ_RSNoError)
        return fetchFailed(gsm, "asking for the message memories", rs);
    gsm->readBuff[bytes < gsm->readBuffSize ? bytes : gsm->readBuffSize - 1] = '\0';
    char storage[3] = "";
    uint32_t used = 0, total = 0;
    if (ZQ_GSM_StorageParse(gsm->readBuff, storage, &used, &total) == ZQ_RSNoError)
        memoryCheck(gsm, used, total);
    if (!takeDirects(tag, gsm, gsm->readBuff))
        return;
    /* A memory is two letters ("SM", "ME", "MT", ...): anything else would
     * go into the command as it stands. */
    if (!isalpha(static_cast<unsigned char>(storage[0])) || !isalpha(static_cast<unsigned char>(storage[1])))
        strcpy(storage, "SM");
    memcpy(gsm->msgStorage, storage, sizeof storage);
    gsm->readBuffUsed = 0;
    snprintf(gsm->writePrompt, sizeof gsm->writePrompt, "AT+CPMS=\"%s\";+CMGL=4\r", gsm->msgStorage);
    ZQ_TRACE_INFO(GSM_TRACE, "'%s': listing %s", gsm->device, gsm->msgStorage);
    rs = readOn(gsm, ListReadComplete, tag);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Engine_ModemWrite(gsm->grabbedHandle, static_cast<uint32_t>(strlen(gsm->writePrompt)),
                                  gsm->writePrompt, ListWriteComplete, tag);
    if (rs != ZQ_RSNoError)
        fetchFailed(gsm, "listing", rs);
}

/* Goes on after a stored message was taken (or left): the next one of a
 * listing, a listing again when more were found than it holds or a new
 * indication came meanwhile, a listing that became due, or the end. */
void fetchNext(ZQ_GSM *gsm)
{
    void *tag = ZQ_GSM_Tag(gsm->handle);
    gsm->readBuffUsed = 0;
    if (gsm->ackDue != 0) {
        const char *ack = gsm->ackDue == GSMAckRefuse ? "AT+CNMA=2" : "AT+CNMA=0";
        gsm->ackDue = 0;
        return fetchCommand(gsm, ack, SMSAckComplete, tag, "acknowledging");
    }
    if (gsm->listing && gsm->recvCompl != nullptr && gsm->listNext < gsm->listCount) {
        gsm->msgIndex = gsm->listIndex[gsm->listNext++];
        return fetchStored(gsm, tag);
    }
    if (gsm->listing && gsm->listMore && gsm->listTaken > 0)
        gsm->listDue = 1;
    gsm->listing = 0;
    if (gsm->listDue && gsm->recvCompl != nullptr)
        return ZQ_GSM_ListStart(gsm);
    fetchDone(gsm);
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
    if (gsm == nullptr)
        return;
    gsm->sendOutstanding = 0;
    if (gsm->sendWaiting) {
        gsm->sendWaiting = 0;
        ZQ_RS rs = writePdu(gsm, tag);
        if (rs != ZQ_RSNoError)
            ZQ_TRACE_FAIL(GSM_TRACE, "'%s': writing the message failed (%s)", gsm->device, ZQ_RS_ToString(rs));
    }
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
    if (rs != ZQ_RSNoError)
        return activeEnd(gsm, rs);
    readAdd(gsm, bytes);
    if (!ZQ_GSM_SendReplyComplete(gsm->readBuff, gsm->readBuffUsed)) {
        if (gsm->readBuffUsed + 1 >= gsm->readBuffSize)
            return activeEnd(gsm, ZQ_RSBufferOverflow);
        rs = readOn(gsm, SMSRecvReplyComplete, tag);
        if (rs != ZQ_RSNoError)
            activeEnd(gsm, rs);
        return;
    }
    int32_t code = -1;
    /* A new message stored meanwhile is listed once the sends are done. */
    if (strstr(gsm->readBuff, "\n+CMTI: ") != nullptr)
        gsm->listDue = 1;
    rs = ZQ_GSM_SendReplyJudge(gsm->readBuff, gsm->readBuffUsed, &code);
    if (code >= 0) {
        ZQ_Engine_AlertIncident(
            3, __FILE__, __LINE__,
            ZQ_Engine_AlertIncidentParamsFunc(ZQ_GSM_MODULE, 406, m->user, ZQ_GSM_PROVIDER, m->address,
                                              ZQ_Engine_AlertParamString(gsm->device),
                                              ZQ_Engine_AlertParamString(m->sms.address),
                                              ZQ_Engine_AlertParamUShort(static_cast<uint16_t>(code)),
                                              ZQ_Engine_AlertParamString(ZQ_GSM_ErrorText(code))));
    }
    activeEnd(gsm, rs);
}

void SMSRecvPromptComplete(void *tag, ZQ_RS rs, uint32_t bytes)
{
    ZQ_GSM *gsm = ZQ_GSM_Find(tag);
    if (gsm == nullptr || first(&gsm->msgActive) == nullptr)
        return;
    if (rs == ZQ_RSNoError) {
        readAdd(gsm, bytes);
        if (gsm->readBuffUsed < 4) {
            rs = readOn(gsm, SMSRecvPromptComplete, tag);
            if (rs == ZQ_RSNoError)
                return;
        } else if (memcmp(gsm->readBuff, "\r\n> ", 4) != 0) {
            rs = ZQ_RSUnexpectedResponse;
        }
    }
    if (rs == ZQ_RSNoError) {
        gsm->readBuffUsed = 0;
        rs = readOn(gsm, SMSRecvReplyComplete, tag);
    }
    if (rs == ZQ_RSNoError) {
        if (gsm->sendOutstanding)
            gsm->sendWaiting = 1;
        else if ((rs = writePdu(gsm, tag)) != ZQ_RSNoError)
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
    snprintf(gsm->writePrompt, sizeof gsm->writePrompt, "AT+CMGS=%u\r", tpdu);
    return ZQ_RSNoError;
}

void SMSSend(ZQ_GSM *gsm)
{
    void *tag = ZQ_GSM_Tag(gsm->handle);
    for (;;) {
        if (!ZQ_List_Empty(&gsm->msgActive))
            return;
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
        if (rs == ZQ_RSNoError)
            rs = readOn(gsm, SMSRecvPromptComplete, tag);
        if (rs == ZQ_RSNoError) {
            ZQ_TRACE_INFO(GSM_TRACE, "'%s': sending %s", gsm->device, gsm->writePrompt);
            rs = ZQ_Engine_ModemWrite(gsm->grabbedHandle, static_cast<uint32_t>(strlen(gsm->writePrompt)),
                                      gsm->writePrompt, SMSSendComplete, tag);
            if (rs == ZQ_RSNoError) {
                gsm->sendOutstanding = 1;
                return;
            }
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
    gsm->sendWaiting = 0;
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

}  // namespace

void ZQ_GSM_MessagesEnd(ZQ_GSM *gsm, ZQ_RS rs)
{
    endAll(gsm, rs, false);
}

void ZQ_GSM_SMSListenComplete(void *tag, ZQ_RS rs, uint32_t size, const uint8_t *data)
{
    ZQ_GSM *gsm = ZQ_GSM_Find(tag);
    if (gsm == nullptr)
        return;
    if (data == nullptr) {
        /* The modem layer ended the listener (the phone went away): the
         * receiver is told that nothing more comes on this channel. */
        ZQ_TRACE_WARN(GSM_TRACE, "'%s': listening ended (%s)", gsm->device, ZQ_RS_ToString(rs));
        gsm->listenActive = 0;
        if (gsm->recvCompl != nullptr)
            gsm->recvCompl(gsm->recvComplTag, nullptr);
        return;
    }
    int type = 0;
    char storage[3];
    uint32_t index = 0;
    if (!ZQ_GSM_IndicationParse(reinterpret_cast<const char *>(data), size, &type, storage, &index))
        return;
    const bool stored = type % 2 == 1;
    if (stored && gsm->recvCompl == nullptr) {
        /* Nobody receives on this channel now: the message stays on the
         * phone, and the listing of the next receiver takes it. */
        ZQ_TRACE_INFO(GSM_TRACE, "'%s': stored message %s %u left, nobody receives", gsm->device, storage, index);
        return;
    }
    if (gsm->grabbedActive) {
        /* A stored message is taken by a listing once the phone is free;
         * a direct one is gone. */
        ZQ_TRACE_WARN(GSM_TRACE, "'%s': indication dropped, the device is busy%s", gsm->device,
                      stored ? "; listed later" : "");
        if (stored)
            gsm->listDue = 1;
        return;
    }
    gsm->msgType = type;
    if (stored) {
        memcpy(gsm->msgStorage, storage, sizeof storage);
        gsm->msgIndex = index;
    }
    ZQ_Res_Handle h;
    rs = ZQ_Engine_ModemGrab(gsm->device, 0, &h, ZQ_GSM_MessageGrabComplete, ZQ_GSM_MessageGrabComplete, tag);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_WARN(GSM_TRACE, "'%s': indication dropped (%s)%s", gsm->device, ZQ_RS_ToString(rs),
                      stored ? "; listed later" : "");
        if (stored) {
            gsm->listDue = 1;
            ZQ_GSM_SendKick(gsm);
        }
        return;
    }
    gsm->grabbedHandle = h;
    gsm->grabbedActive = 1;
    gsm->grabPurpose = GSMGrabFetch;
}

/* The device granted for a fetch (msgType says what), or for a listing
 * (msgType -1); or refused, or closed under the fetch. */
void ZQ_GSM_MessageGrabComplete(void *tag, ZQ_RS rs)
{
    ZQ_GSM *gsm = fetching(tag);
    if (gsm == nullptr)
        return;
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(GSM_TRACE, "'%s': fetch refused (%s)", gsm->device, ZQ_RS_ToString(rs));
        /* A listing is tried again at the next session or indication. */
        gsm->listDue = 0;
        gsm->listing = 0;
        gsm->grabbedActive = 0;
        gsm->grabPurpose = 0;
        return ZQ_GSM_SendKick(gsm);
    }
    if (gsm->msgType < 0)
        return ZQ_GSM_ListStart(gsm);
    if (gsm->msgType % 2 != 0)
        return fetchStored(gsm, tag);
    gsm->readBuffUsed = 0;
    rs = readOn(gsm, SMSReadComplete, tag);
    if (rs != ZQ_RSNoError)
        fetchFailed(gsm, "fetch", rs);
}

void ZQ_GSM_ListStart(ZQ_GSM *gsm)
{
    gsm->grabPurpose = GSMGrabFetch;
    gsm->listDue = 0;
    gsm->listing = 1;
    gsm->listMore = 0;
    gsm->listSkip = 0;
    gsm->listDirect = 0;
    gsm->listCount = 0;
    gsm->listNext = 0;
    gsm->listTaken = 0;
    fetchCommand(gsm, "AT+CPMS?", StorageQueryComplete, ZQ_GSM_Tag(gsm->handle), "asking for the message memories");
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
                                       ZQ_GSM_MessageGrabComplete, ZQ_GSM_MessageGrabComplete,
                                       ZQ_GSM_Tag(gsm->handle));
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
                                   ZQ_GSM_SendGrabComplete, ZQ_GSM_SendGrabComplete, ZQ_GSM_Tag(gsm->handle));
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
     * set-up or fetch that holds it: the send loop takes it in turn. */
    if (!idle || gsm->grabbedActive)
        return ZQ_RSNoError;
    ZQ_Res_Handle grab;
    rs = ZQ_Engine_ModemGrab(gsm->device, static_cast<int32_t>(gsm->grabTimeoutSecs), &grab, ZQ_GSM_SendGrabComplete,
                             ZQ_GSM_SendGrabComplete, ZQ_GSM_Tag(gsm->handle));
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

ZQ_RS ZQ_GSM_Receive(ZQ_Res_Handle *handle, ZQ_Engine_SMSReceiveCompletion done, void *tag)
{
    ZQ_GSM *gsm = handle != nullptr ? ZQ_GSM_Find(ZQ_GSM_Tag(*handle)) : nullptr;
    if (gsm == nullptr)
        return ZQ_RSNotFound;
    gsm->recvCompl = done;
    gsm->recvComplTag = tag;
    /* A new receiver takes what the phone holds. */
    if (done != nullptr && gsm->opened) {
        gsm->listDue = 1;
        ZQ_GSM_SendKick(gsm);
    }
    return ZQ_RSNoError;
}
