/* Receiving through an open GSM channel: new-message indications fetch the
 * SMS-DELIVER PDU (from the line after +CMT, or read from the phone's
 * storage after +CMTI), and the phone's stored messages are listed
 * (AT+CMGL, every status) and each received one taken as a new one
 * (outgoing ones the phone keeps are left alone): when a receiver is set
 * (the start of each session on the phone), after an indication that had
 * to be dropped while the phone was busy, when the phone reports its
 * receiving memory full, and a while after the phone kept back something
 * it could not give up yet. A memory full or nearly full is reported
 * (alerts 417, 418).
 *
 * Every receiver of the phone (the channels open on the same device) has
 * its say on a message, until one keeps it. A message is deleted from the
 * phone (AT+CMGD), or a direct one acknowledged (AT+CNMA=0), only once a
 * receiver has journalled it and the stores have synced it to the disk, or
 * once every receiver has refused it as none of its owners'; a stored
 * message that was read before the service took it and that nobody wants
 * stays on the phone. One that could not be kept stays there (incident
 * 419) and is taken again after a while; a direct one is refused to the
 * centre (+CNMA=2) where the service acknowledges, so that it delivers it
 * again, and so is one that no receiver heard (the phone delivers as soon
 * as it is set up, and a receiver may come later). Each message is handed over with the digest of its PDU, by which
 * a receiver knows one it has journalled before.
 *
 * The PDU of a stored message is the line behind the +CMGR line that is
 * one, whatever the phone wrote meanwhile (empty lines, a notice, a direct
 * delivery with its own PDU, which is taken as anywhere else); an answer
 * without one, or a read not answered in time, takes nothing and deletes
 * nothing: the phone is listed again after a while, and a listing goes on
 * with its next message. A PDU the reader refuses (8-bit data, compressed
 * text, a malformed unit) is never dropped silently: alert 416 names the
 * sender and the reason and carries the whole PDU, and a stored one is then
 * deleted so that it does not fill the phone's memory (only when it came
 * as long as the +CMGR line announces); a direct one is still
 * acknowledged (a negative acknowledgement would only make the centre
 * deliver the same unreadable PDU again and again). A phone that answers
 * in text form has slipped out of PDU mode: nothing of it is taken as a
 * refused PDU, the message stays, and the phone is set up again.
 *
 * Lines are read whatever the boundaries of the reads: a direct delivery
 * right behind a listing's final result, or cut by a read, is read on to
 * its end. */
#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include <openssl/evp.h>

#include <string>
#include <string_view>
#include <vector>

#include "gsm_internal.h"
#include "gsm_reply.h"
#include "zq_alert.h"
#include "zq_process.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_text.h"
#include "zq_timer.h"
#include "zq_trace.h"

#define GSM_TRACE "GSM"

namespace {

const char *const kCmsTerms[] = {"+CMS ERROR: ", nullptr};

void fetchNext(ZQ_GSM *gsm);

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
    ZQ_TRACE_INFO(GSM_TRACE, "'%s': %s", gsm->device, text);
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

/* Terminates the reply of a finished command. */
void replyEnd(ZQ_GSM *gsm, uint32_t bytes)
{
    gsm->readBuff[bytes < gsm->readBuffSize ? bytes : gsm->readBuffSize - 1] = '\0';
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
    if (strstr(reply, "+CMTI:") != nullptr)
        gsm->listDue = 1;
}

/* Whether what the stores hold is on the disk: nothing leaves the phone
 * before the event it became is. */
bool synced(ZQ_GSM *gsm)
{
    ZQ_RS rs = ZQ_Engine_StoreSync();
    if (rs == ZQ_RSNoError)
        return true;
    ZQ_TRACE_FAIL(GSM_TRACE, "'%s': the stores are not synced (%s); the message stays with the phone", gsm->device,
                  ZQ_RS_ToString(rs));
    return false;
}

/* The identity of a received PDU (hexadecimal, the centre's address field
 * first): the SHA-256 digest of its TPDU, its more-messages bit cleared
 * (the same message delivered again may differ there), in hexadecimal.
 * Empty when the text is no PDU. */
void pduId(const char *hex, char out[ZQ_ENGINE_SMS_ID_SIZE])
{
    out[0] = '\0';
    uint8_t pdu[ZQ_GSM_PDU_MAX + 1];
    uint32_t used = 0;
    if (ZQ_Hex_Buffer(hex, sizeof pdu, &used, pdu) != ZQ_RSNoError || used < 2)
        return;
    const uint32_t head = 1u + pdu[0];
    if (head >= used)
        return;
    pdu[head] &= static_cast<uint8_t>(~0x04u);
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    if (EVP_Digest(pdu + head, used - head, md, &mdLen, EVP_sha256(), nullptr) != 1 ||
        2 * mdLen + 1 > ZQ_ENGINE_SMS_ID_SIZE)
        return;
    if (ZQ_Hex_StringCase(mdLen, md, ZQ_ENGINE_SMS_ID_SIZE, out, TRUE) != ZQ_RSNoError)
        out[0] = '\0';
}

/* What became of a received SMS handed over. */
enum class Taken { Kept, NotWanted, Held, NotKept, Nobody, ChannelGone };

/* The channels open on the phone with a receiver: this one first. */
std::vector<ZQ_Res_Handle> receiversOf(ZQ_GSM *gsm)
{
    struct Walk {
        ZQ_GSM *gsm;
        std::vector<ZQ_Res_Handle> found;
    } walk{gsm, {gsm->handle}};
    ZQ_Res_Iterate(
        ZQ_GSM_ResTypeGSM,
        [](ZQ_Res_Handle h, void *payload, void *context) -> ZQ_RS {
            auto *w = static_cast<Walk *>(context);
            auto *other = static_cast<ZQ_GSM *>(payload);
            if (other != w->gsm && other->recvCompl != nullptr && strcmp(other->device, w->gsm->device) == 0)
                w->found.push_back(h);
            return ZQ_RSNoError;
        },
        &walk);
    return walk.found;
}

/* A decoded SMS (alert 404) to the receivers of the phone in turn, until
 * one keeps it or takes it in as a part; incident 419 for each that could
 * not keep it. A stored one (held) is named by its PDU's digest, its memory
 * and index, and whether the phone reported it unread (never handed over
 * before); a direct one by its digest where the centre delivers it again
 * until it is acknowledged (service 1), else by nothing: each is new. */
Taken deliver(void *tag, ZQ_GSM *gsm, ZQ_SMS_Message *sms, const char *pdu, bool held)
{
    ZQ_Engine_Alert(1, __FILE__, __LINE__,
                    ZQ_Engine_AlertParamsFunc(ZQ_GSM_MODULE, 404, ZQ_Engine_AlertParamString(gsm->device),
                                              ZQ_Engine_AlertParamString(sms->address)));
    ZQ_Engine_SMSReceived received{};
    if (held || gsm->devicePhase == 1)
        pduId(pdu, received.id);
    received.flags = ZQ_ENGINE_SMS_SLOTTED | (held ? ZQ_ENGINE_SMS_HELD : 0);
    if (held) {
        snprintf(received.slot, sizeof received.slot, "%.2s %u", gsm->msgStorage, gsm->msgIndex);
        if (gsm->msgStat == 0)
            received.flags |= ZQ_ENGINE_SMS_UNREAD;
    }
    bool asked = false, failed = false;
    for (ZQ_Res_Handle h : receiversOf(gsm)) {
        ZQ_GSM *g = ZQ_GSM_Find(ZQ_GSM_Tag(h));
        if (g == nullptr || g->recvCompl == nullptr)
            continue;
        asked = true;
        const ZQ_SMS_Message copy = *sms;
        ZQ_RS rs = g->recvCompl(g->recvComplTag, sms, &received);
        *sms = copy;
        if (ZQ_GSM_Find(tag) != gsm)
            return Taken::ChannelGone;
        if (rs == ZQ_RSNoError)
            return Taken::Kept;
        if (rs == ZQ_RSIncomplete && held)
            return Taken::Held;
        if (rs == ZQ_RSRejected)
            continue;
        failed = true;
        g = ZQ_GSM_Find(ZQ_GSM_Tag(h));
        ZQ_TRACE_FAIL(GSM_TRACE, "'%s': message from '%s' not kept (%s)", gsm->device, sms->address,
                      ZQ_RS_ToString(rs));
        ZQ_Engine_AlertIncident(
            ZQ_ALERT_FAILURE, __FILE__, __LINE__,
            ZQ_Engine_AlertIncidentParamsFunc(ZQ_GSM_MODULE, 419, g != nullptr ? g->user : gsm->user, ZQ_GSM_PROVIDER,
                                              g != nullptr ? g->address : gsm->address,
                                              ZQ_Engine_AlertParamString(gsm->device),
                                              ZQ_Engine_AlertParamString(sms->address),
                                              ZQ_Engine_AlertParamString(ZQ_RS_ToString(rs))));
    }
    if (failed)
        return Taken::NotKept;
    if (!asked)
        return Taken::Nobody;
    ZQ_TRACE_INFO(GSM_TRACE, "'%s': message from '%s' is for none of the phone's receivers", gsm->device,
                  sms->address);
    return Taken::NotWanted;
}

/* The delete of the stored message just taken (its PDU in msgPdu) is to
 * be sent: from then on the phone may delete it, whatever becomes of the
 * answer (late, lost, the phone pulled, the service killed or without
 * power). The receivers of the phone hear first that its slot is let go of
 * (ZQ_ENGINE_SMS_RELEASED), until one knew the message (releasedBy), so
 * that the reference of its digest and slot no longer stands for the next
 * message the phone stores there; should the message stay, it is at worst
 * journalled again. A delete the phone refused gives that receiver the
 * reference back (ZQ_ENGINE_SMS_RESTORED, restore). False when the channel
 * went. */
bool releasedTell(void *tag, ZQ_GSM *gsm, bool restore)
{
    ZQ_SMS_Message sms{};
    if (gsm->msgPdu[0] == '\0' || ZQ_GSM_DeliverDecode(gsm->msgPdu, &sms) != ZQ_RSNoError)
        return true;
    ZQ_Engine_SMSReceived received{};
    pduId(gsm->msgPdu, received.id);
    received.flags = ZQ_ENGINE_SMS_SLOTTED | ZQ_ENGINE_SMS_HELD |
                     (restore ? ZQ_ENGINE_SMS_RESTORED : ZQ_ENGINE_SMS_RELEASED);
    snprintf(received.slot, sizeof received.slot, "%.2s %u", gsm->msgStorage, gsm->msgIndex);
    std::vector<ZQ_Res_Handle> receivers;
    if (!restore)
        receivers = receiversOf(gsm);
    else if (!ZQ_Res_HandleIsNull(gsm->releasedBy))
        receivers.push_back(gsm->releasedBy);
    gsm->releasedBy = ZQ_Res_Handle{0, 0};
    for (ZQ_Res_Handle h : receivers) {
        ZQ_GSM *g = ZQ_GSM_Find(ZQ_GSM_Tag(h));
        if (g == nullptr || g->recvCompl == nullptr)
            continue;
        const ZQ_SMS_Message copy = sms;
        ZQ_RS rs = g->recvCompl(g->recvComplTag, &sms, &received);
        sms = copy;
        if (ZQ_GSM_Find(tag) != gsm)
            return false;
        if (rs == ZQ_RSNoError) {
            if (!restore)
                gsm->releasedBy = h;
            break;
        }
    }
    return true;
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

/* The phone has answered in text form: it is set up again before the
 * fetch goes on. */
void textForm(ZQ_GSM *gsm, const char *what)
{
    ZQ_TRACE_WARN(GSM_TRACE, "'%s': %s in text form; the phone is set up again", gsm->device, what);
    gsm->textMode = 1;
}

/* A direct delivery, its PDU (form 1) or its text (form -1) at line:
 * handed to the receivers, and its acknowledgement (service 1) decided.
 * False when the channel went. */
bool takeDirect(void *tag, ZQ_GSM *gsm, const char *line, int form)
{
    Taken taken = Taken::NotWanted;
    if (form < 0) {
        textForm(gsm, "a direct delivery");
        taken = Taken::NotKept; /* refused to the centre, delivered again in PDU mode */
    } else {
        ZQ_SMS_Message sms{};
        ZQ_RS rs = ZQ_GSM_DeliverDecode(line, &sms);
        if (rs != ZQ_RSNoError)
            refused(gsm, &sms, rs, line);
        else if ((taken = deliver(tag, gsm, &sms, line, false)) == Taken::ChannelGone)
            return false;
        else
            gsm->modeResets = 0;
    }
    if (taken == Taken::Kept && gsm->devicePhase == 1 && !synced(gsm))
        taken = Taken::NotKept;
    /* One that could not be kept, or that no receiver heard (none listens
     * on the phone yet), is refused to the centre, which delivers it again
     * later. */
    if (gsm->devicePhase == 1)
        gsm->ackDue = taken == Taken::NotKept || taken == Taken::Nobody ? GSMAckRefuse : GSMAckKept;
    return true;
}

/* Every direct delivery in a command's reply; false when the channel
 * went. */
bool takeDirects(void *tag, ZQ_GSM *gsm, const char *reply)
{
    const char *next = reply;
    int form = 0;
    for (const char *line; (line = ZQ_GSM_DirectPdu(next, &next, &form)) != nullptr;)
        if (!takeDirect(tag, gsm, std::string(line, strcspn(line, "\r\n")).c_str(), form))
            return false;
    return true;
}

}  // namespace

bool ZQ_GSM_DirectsTake(void *tag, ZQ_GSM *gsm, const char *text)
{
    return takeDirects(tag, gsm, text);
}

namespace {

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

/* The phone set up again after it answered in text form. */
void ModeSetComplete(void *tag, ZQ_RS rs, uint32_t)
{
    ZQ_GSM *gsm = fetching(tag);
    if (gsm == nullptr)
        return;
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL(GSM_TRACE, "'%s': set-up again failed (%s)", gsm->device, ZQ_RS_ToString(rs));
    /* What it left is listed again: at once the first time, after a while
     * when the phone keeps falling back. */
    if (rs == ZQ_RSNoError && gsm->modeResets <= 1)
        gsm->listDue = 1;
    else
        ZQ_GSM_RetryArm(gsm);
    fetchNext(gsm);
}

void SMSDeleteComplete(void *tag, ZQ_RS rs, uint32_t bytes)
{
    ZQ_GSM *gsm = fetching(tag);
    if (gsm == nullptr)
        return;
    if (rs == ZQ_RSNoError || rs == ZQ_RSDeviceError)
        replyEnd(gsm, bytes);
    else
        gsm->readBuff[0] = '\0';
    if (rs == ZQ_RSNoError && strstr(gsm->readBuff, "+CMS ERROR:") != nullptr)
        rs = ZQ_RSDeviceError;
    if (rs == ZQ_RSDeviceError) {
        /* The phone refused it: still there, journalled already; the next
         * listing recognises and deletes it. */
        ZQ_TRACE_WARN(GSM_TRACE, "'%s': stored message %s %u not deleted (%s)", gsm->device, gsm->msgStorage,
                      gsm->msgIndex, ZQ_RS_ToString(rs));
        gsm->listAgain = 0;
        ZQ_GSM_RetryArm(gsm);
        if (!releasedTell(tag, gsm, true))
            return;
    } else {
        /* Deleted, or its answer did not come (late, lost, the phone gone):
         * the phone may have deleted it, and its slot was let go of before
         * (should it be there still, it is journalled again at worst); what
         * is left is listed again after a while. */
        if (rs != ZQ_RSNoError) {
            ZQ_TRACE_WARN(GSM_TRACE, "'%s': delete of stored message %s %u not confirmed (%s)", gsm->device,
                          gsm->msgStorage, gsm->msgIndex, ZQ_RS_ToString(rs));
            ZQ_GSM_RetryArm(gsm);
        }
        gsm->listTaken++;
    }
    gsm->msgPdu[0] = '\0';
    gsm->releasedBy = ZQ_Res_Handle{0, 0};
    replyNotes(gsm, gsm->readBuff);
    if (!takeDirects(tag, gsm, gsm->readBuff))
        return;
    gsm->readBuffUsed = 0;
    fetchNext(gsm);
}

void fetchStored(ZQ_GSM *gsm, void *tag);

/* The reply to the read of a stored message. A message that was kept and
 * synced, that every receiver refused (unless it was read before the
 * service took it), or that the reader refused (its alert carries it
 * whole) is deleted from the phone; any other stays there. */
void SMSRetrieveComplete(void *tag, ZQ_RS rs, uint32_t bytes)
{
    ZQ_GSM *gsm = fetching(tag);
    if (gsm == nullptr)
        return;
    if (rs == ZQ_RSNoError || rs == ZQ_RSDeviceError)
        replyEnd(gsm, bytes);
    /* A phone that refuses AT+CPMS="<mem>" is read without it, from then
     * on once that works. */
    const bool trial = gsm->cpmsTrial;
    gsm->cpmsTrial = 0;
    if (trial && rs != ZQ_RSNoError)
        gsm->cpmsRefused = 0;
    else if (trial)
        ZQ_TRACE_WARN(GSM_TRACE, "'%s': AT+CPMS refused; messages are read without it", gsm->device);
    if (rs == ZQ_RSDeviceError && !gsm->cpmsRefused && !trial && strstr(gsm->readBuff, "+CPMS:") == nullptr) {
        gsm->cpmsRefused = 1;
        gsm->cpmsTrial = 1;
        return fetchStored(gsm, tag);
    }
    if (rs == ZQ_RSNoError)
        gsm->listFailed = 0;
    /* An index the phone does not have (321): a phone that packs its
     * memory after a delete has moved what was found there, and the rest
     * of the listing is stale too: the memory is listed again at once.
     * When this run deleted nothing, nothing moved: the rest of the
     * listing is read, and the memory listed again after a while. */
    if (rs == ZQ_RSNoError && strstr(gsm->readBuff, "+CMS ERROR: 321") != nullptr) {
        ZQ_TRACE_WARN(GSM_TRACE, "'%s': stored message %s %u is not there; listed again", gsm->device,
                      gsm->msgStorage, gsm->msgIndex);
        if (!takeDirects(tag, gsm, gsm->readBuff))
            return;
        if (gsm->listing && gsm->listTaken == 0) {
            ZQ_GSM_RetryArm(gsm);
        } else {
            gsm->listNext = gsm->listCount;
            gsm->listDue = 1;
        }
        return fetchNext(gsm);
    }
    if (rs != ZQ_RSNoError) {
        /* Not read (late, lost, refused): it stays on the phone, and the
         * memory is listed again after a while. A listing goes on with the
         * next message behind a probe of the line, unless the phone
         * answered neither this read nor the one before. */
        ZQ_TRACE_FAIL(GSM_TRACE, "'%s': stored message %s %u not read (%s)", gsm->device, gsm->msgStorage,
                      gsm->msgIndex, ZQ_RS_ToString(rs));
        ZQ_GSM_RetryArm(gsm);
        if (gsm->listing && ++gsm->listFailed < 2)
            return fetchNext(gsm);
        return fetchDone(gsm);
    }
    replyNotes(gsm, gsm->readBuff);
    if (!takeDirects(tag, gsm, gsm->readBuff))
        return;
    uint32_t stat = 0;
    const int form = ZQ_GSM_RetrieveStat(gsm->readBuff, &stat);
    if (form < 0) {
        textForm(gsm, "a stored message");
        return fetchNext(gsm);
    }
    if (!gsm->listing && form > 0)
        gsm->msgStat = stat;
    ZQ_SMS_Message sms{};
    rs = ZQ_GSM_RetrieveDecode(gsm->readBuff, &sms);
    const char *pdu = ZQ_GSM_RetrievePdu(gsm->readBuff);
    gsm->msgPdu[0] = '\0';
    if (rs != ZQ_RSNoError) {
        if (pdu == nullptr) {
            /* An answer without a PDU that can be made out: nothing of it
             * is taken for the message, which stays on the phone and is
             * read again after a while. */
            ZQ_TRACE_FAIL(GSM_TRACE, "'%s': stored message %s %u not given (%s): %s", gsm->device,
                          gsm->msgStorage, gsm->msgIndex, ZQ_RS_ToString(rs), gsm->readBuff);
            ZQ_GSM_RetryArm(gsm);
            return fetchNext(gsm);
        }
        /* One the reader refuses is deleted only when its PDU came whole
         * (the alert carries all of it): a line cut short, or none of its
         * own, is no reason to let the message go. */
        if (!ZQ_GSM_RetrieveWhole(gsm->readBuff)) {
            ZQ_TRACE_FAIL(GSM_TRACE, "'%s': stored message %s %u not given whole (%s): %s", gsm->device,
                          gsm->msgStorage, gsm->msgIndex, ZQ_RS_ToString(rs), gsm->readBuff);
            ZQ_GSM_RetryArm(gsm);
            return fetchNext(gsm);
        }
        refused(gsm, &sms, rs, pdu);
    } else {
        gsm->modeResets = 0;
        std::string line(pdu, strcspn(pdu, "\r\n"));
        ZQ_GSM_PduHex(pdu, gsm->msgPdu, sizeof gsm->msgPdu);
        switch (deliver(tag, gsm, &sms, line.c_str(), true)) {
        case Taken::ChannelGone:
            return;
        case Taken::Kept:
            /* Its slot let go of, and both on the disk, before the delete. */
            if (!releasedTell(tag, gsm, false))
                return;
            if (!synced(gsm)) {
                if (!releasedTell(tag, gsm, true))
                    return;
                gsm->msgPdu[0] = '\0';
                ZQ_GSM_RetryArm(gsm);
                return fetchNext(gsm);
            }
            /* Parts of it may wait on the phone: listed again. */
            if (sms.content.userDataOctets > 0)
                gsm->listAgain = 1;
            break;
        case Taken::NotWanted:
            if (gsm->msgStat == 1) {
                ZQ_TRACE_INFO(GSM_TRACE, "'%s': stored message %s %u was read before and is for nobody: left",
                              gsm->device, gsm->msgStorage, gsm->msgIndex);
                return fetchNext(gsm);
            }
            break;
        case Taken::Nobody:
            ZQ_TRACE_WARN(GSM_TRACE, "'%s': stored message %s %u left, nobody receives", gsm->device,
                          gsm->msgStorage, gsm->msgIndex);
            return fetchNext(gsm);
        case Taken::Held:
        case Taken::NotKept:
            ZQ_GSM_RetryArm(gsm);
            return fetchNext(gsm);
        }
    }
    char text[32];
    snprintf(text, sizeof text, "AT+CMGD=%u", gsm->msgIndex);
    fetchCommand(gsm, text, SMSDeleteComplete, tag, "deleting");
}

/* Reads a stored message (then deleted as SMSRetrieveComplete says). */
void fetchStored(ZQ_GSM *gsm, void *tag)
{
    char text[64];
    if (gsm->cpmsRefused)
        snprintf(text, sizeof text, "AT+CMGR=%u", gsm->msgIndex);
    else
        snprintf(text, sizeof text, "AT+CPMS=\"%s\";+CMGR=%u", gsm->msgStorage, gsm->msgIndex);
    fetchCommand(gsm, text, SMSRetrieveComplete, tag, "fetch");
}

/* ---- Reading lines: a listing, or a direct delivery's PDU ---- */

/* One whole line read (without its line end): 1 for the listing's final
 * OK, -1 for a final error, -2 when the channel went, 0 otherwise. */
int lineTake(void *tag, ZQ_GSM *gsm, const char *line, size_t size)
{
    if (size == 0)
        return 0;
    std::string_view text(line, size);
    const bool result = text == "OK" || text == "ERROR" || text.compare(0, 11, "+CMS ERROR:") == 0;
    /* The line after +CMT is its PDU (or text), unless the phone went on
     * with another line of its own; a final result before it (of an
     * earlier command) is passed over. */
    if (gsm->listDirect != 0 && !result && line[0] != '+') {
        const int form = gsm->listDirect == 1 ? 1 : -1;
        gsm->listDirect = 0;
        return takeDirect(tag, gsm, std::string(line, size).c_str(), form) ? 0 : -2;
    }
    if (!result)
        gsm->listDirect = 0;
    if (result && gsm->listing && !gsm->listWritten) {
        ZQ_TRACE_WARN(GSM_TRACE, "'%s': %.*s before the listing command was written passed over", gsm->device,
                      static_cast<int>(size < ZQ_GSM_LINE_MAX ? size : ZQ_GSM_LINE_MAX), line);
        return 0;
    }
    uint32_t index = 0, stat = 0;
    const int entry = gsm->listing ? ZQ_GSM_ListEntry(line, size, &index, &stat) : 0;
    if (entry < 0) {
        textForm(gsm, "a listing");
        return 0;
    }
    if (entry > 0) {
        gsm->listAnswered = 1;
        /* Only received messages are taken; the phone's own outgoing ones
         * stay where they are. */
        if (stat > 1)
            return 0;
        if (gsm->listCount < ZQ_GSM_LIST_MAX) {
            gsm->listStat[gsm->listCount] = static_cast<uint8_t>(stat);
            gsm->listIndex[gsm->listCount++] = index;
        } else {
            gsm->listMore = 1;
        }
        return 0;
    }
    if (text == "OK") {
        /* An OK before the listing's answer began is an earlier answer's. */
        if (gsm->listing && !gsm->listEnded && !gsm->listPlain && !gsm->listAnswered) {
            ZQ_TRACE_WARN(GSM_TRACE, "'%s': an OK before the listing's answer passed over", gsm->device);
            return 0;
        }
        return 1;
    }
    if (result)
        return -1;
    const int header = ZQ_GSM_DirectHeader(line, size);
    if (header != 0)
        gsm->listDirect = header > 0 ? 1 : 2;
    if (text.compare(0, 6, "+CPMS:") == 0)
        gsm->listAnswered = 1;
    if (text.compare(0, 6, "+CPMS:") == 0 || text.compare(0, 6, "+CMTI:") == 0) {
        char copy[ZQ_GSM_LINE_MAX + 2] = "\n";
        memcpy(copy + 1, line, size < ZQ_GSM_LINE_MAX ? size : ZQ_GSM_LINE_MAX);
        replyNotes(gsm, copy);
    }
    return 0;
}

/* The whole lines that readBuff holds, which are then dropped: 1 once the
 * listing's final OK was read, -1 for a final error, 0 while it is to come
 * (and for a direct delivery's read). A line that fills the buffer is
 * passed over. Lines behind the final result are read for indications and
 * direct deliveries. */
int linesTake(void *tag, ZQ_GSM *gsm)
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
        while (size > 0 && (line[0] == '\r' || line[0] == '\n')) {
            line++;
            size--;
        }
        if (size > 0 && line[size - 1] == '\r')
            size--;
        if (gsm->listSkip) {
            gsm->listSkip = 0;
            continue;
        }
        int result = lineTake(tag, gsm, line, size);
        if (result == -2)
            return result;
        if (end == 0 && !gsm->listEnded)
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

/* Whether something read is still to be completed: a +CMT's PDU line, or
 * a line begun. */
bool linesOpen(const ZQ_GSM *gsm)
{
    if (gsm->listDirect != 0 || gsm->listSkip)
        return true;
    for (uint32_t i = 0; i < gsm->readBuffUsed; i++)
        if (gsm->readBuff[i] != '\r' && gsm->readBuff[i] != '\n')
            return true;
    return false;
}

void listCommand(ZQ_GSM *gsm, void *tag);

/* The listing command written (a write that failed ends the listing by
 * its read's time-out). */
void ListWriteComplete(void *tag, ZQ_RS rs, uint32_t)
{
    ZQ_GSM *gsm = fetching(tag);
    if (gsm == nullptr)
        return;
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL(GSM_TRACE, "'%s': writing the listing command failed (%s)", gsm->device, ZQ_RS_ToString(rs));
    else if (gsm->listing)
        gsm->listWritten = 1;
}

/* A listing that failed is tried again after a while. */
void listingFailed(ZQ_GSM *gsm, ZQ_RS rs)
{
    gsm->listing = 0;
    ZQ_GSM_RetryArm(gsm);
    fetchFailed(gsm, "listing", rs);
}

void ListReadComplete(void *tag, ZQ_RS rs, uint32_t bytes)
{
    ZQ_GSM *gsm = fetching(tag);
    if (gsm == nullptr || !gsm->listing)
        return;
    if (rs != ZQ_RSNoError && gsm->listEnded) {
        /* What followed the final result never ended: it is passed over. */
        ZQ_TRACE_WARN(GSM_TRACE, "'%s': a line behind the listing not ended (%s)", gsm->device, ZQ_RS_ToString(rs));
        gsm->listDirect = 0;
        gsm->listSkip = 0;
        gsm->readBuffUsed = 0;
        return fetchNext(gsm);
    }
    if (rs != ZQ_RSNoError)
        return listingFailed(gsm, rs);
    ZQ_GSM_ReadAdd(gsm, bytes);
    int end = linesTake(tag, gsm);
    if (end == -2)
        return;
    if (end < 0) {
        /* A phone that refuses AT+CPMS="<mem>" lists the memory it has
         * selected. */
        if (!gsm->listPlain && !gsm->listAnswered) {
            ZQ_TRACE_WARN(GSM_TRACE, "'%s': listing refused; listed without AT+CPMS", gsm->device);
            gsm->listPlain = 1;
            gsm->readBuffUsed = 0;
            return listCommand(gsm, tag);
        }
        return listingFailed(gsm, ZQ_RSDeviceError);
    }
    if (end > 0) {
        ZQ_TRACE_INFO(GSM_TRACE, "'%s': %u stored messages in %s%s", gsm->device, gsm->listCount,
                      gsm->listPlain ? "the selected memory" : gsm->msgStorage, gsm->listMore ? " and more" : "");
        gsm->listEnded = 1;
        /* Listed without AT+CPMS where it was refused: read without it. */
        if (gsm->listPlain && !gsm->cpmsRefused) {
            ZQ_TRACE_WARN(GSM_TRACE, "'%s': AT+CPMS refused; messages are read without it", gsm->device);
            gsm->cpmsRefused = 1;
        }
    }
    if (gsm->listEnded && !linesOpen(gsm)) {
        gsm->readBuffUsed = 0;
        return fetchNext(gsm);
    }
    rs = ZQ_GSM_ReadOn(gsm, ListReadComplete, tag);
    if (rs != ZQ_RSNoError)
        listingFailed(gsm, rs);
}

/* The listing command: the memory selected (AT+CPMS) unless the phone
 * refuses it. */
void listCommand(ZQ_GSM *gsm, void *tag)
{
    if (gsm->listPlain)
        snprintf(gsm->writePrompt, sizeof gsm->writePrompt, "AT+CMGL=4\r");
    else
        snprintf(gsm->writePrompt, sizeof gsm->writePrompt, "AT+CPMS=\"%s\";+CMGL=4\r", gsm->msgStorage);
    ZQ_TRACE_INFO(GSM_TRACE, "'%s': listing %s", gsm->device, gsm->listPlain ? "the selected memory" : gsm->msgStorage);
    gsm->readBuffUsed = 0;
    gsm->listWritten = 0;
    ZQ_RS rs = ZQ_GSM_ReadOn(gsm, ListReadComplete, tag);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Engine_ModemWrite(gsm->grabbedHandle, static_cast<uint32_t>(strlen(gsm->writePrompt)),
                                  gsm->writePrompt, ListWriteComplete, tag);
    if (rs != ZQ_RSNoError)
        listingFailed(gsm, rs);
}

/* The answer to AT+CPMS?: the receiving memory is listed (the SIM's when
 * the answer names none, or when the phone answers the question with an
 * error). */
void StorageQueryComplete(void *tag, ZQ_RS rs, uint32_t bytes)
{
    ZQ_GSM *gsm = fetching(tag);
    if (gsm == nullptr || !gsm->listing)
        return;
    if (rs != ZQ_RSNoError && rs != ZQ_RSDeviceError)
        return listingFailed(gsm, rs);
    replyEnd(gsm, bytes);
    char storage[3] = "";
    uint32_t used = 0, total = 0;
    if (rs == ZQ_RSNoError && ZQ_GSM_StorageParse(gsm->readBuff, storage, &used, &total) == ZQ_RSNoError)
        memoryCheck(gsm, used, total);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_WARN(GSM_TRACE, "'%s': AT+CPMS? refused; the SIM's memory is listed", gsm->device);
    if (!takeDirects(tag, gsm, gsm->readBuff))
        return;
    /* A memory is two letters ("SM", "ME", "MT", ...): anything else would
     * go into the command as it stands. */
    if (!isalpha(static_cast<unsigned char>(storage[0])) || !isalpha(static_cast<unsigned char>(storage[1])))
        strcpy(storage, "SM");
    memcpy(gsm->msgStorage, storage, sizeof storage);
    listCommand(gsm, tag);
}

/* The PDU of a direct delivery (the listener saw its +CMT line) read, and
 * whatever came behind it that began: read on to its end. */
void DirectReadComplete(void *tag, ZQ_RS rs, uint32_t bytes)
{
    ZQ_GSM *gsm = fetching(tag);
    if (gsm == nullptr || gsm->listing)
        return;
    if (rs != ZQ_RSNoError)
        return fetchFailed(gsm, "reading the message", rs);
    ZQ_GSM_ReadAdd(gsm, bytes);
    if (linesTake(tag, gsm) == -2)
        return;
    if (!linesOpen(gsm))
        return fetchNext(gsm); /* acknowledged there in service 1 */
    rs = ZQ_GSM_ReadOn(gsm, DirectReadComplete, tag);
    if (rs != ZQ_RSNoError)
        fetchFailed(gsm, "reading on", rs);
}

/* Goes on after a message was taken (or left): setting the phone up
 * again, an acknowledgement, the next message of a listing, a listing
 * again when more were found than it holds, a new indication came meanwhile
 * or parts of a kept message may wait, a listing that became due, or the
 * end. */
void fetchNext(ZQ_GSM *gsm)
{
    void *tag = ZQ_GSM_Tag(gsm->handle);
    gsm->readBuffUsed = 0;
    if (gsm->textMode) {
        gsm->textMode = 0;
        if (gsm->modeResets < UINT8_MAX)
            gsm->modeResets++;
        char text[64];
        ZQ_GSM_SetupCommand(gsm, text, sizeof text);
        return fetchCommand(gsm, text, ModeSetComplete, tag, "setting up again");
    }
    if (gsm->ackDue != 0) {
        const char *ack = gsm->ackDue == GSMAckRefuse ? "AT+CNMA=2" : "AT+CNMA=0";
        gsm->ackDue = 0;
        return fetchCommand(gsm, ack, SMSAckComplete, tag, "acknowledging");
    }
    if (gsm->listing && gsm->recvCompl != nullptr && gsm->listNext < gsm->listCount) {
        gsm->msgIndex = gsm->listIndex[gsm->listNext];
        gsm->msgStat = gsm->listStat[gsm->listNext];
        gsm->listNext++;
        return fetchStored(gsm, tag);
    }
    if (gsm->listing && gsm->listMore && gsm->listTaken > 0)
        gsm->listDue = 1;
    if (gsm->listAgain) {
        gsm->listAgain = 0;
        gsm->listDue = 1;
    }
    gsm->listing = 0;
    if (gsm->listDue && gsm->recvCompl != nullptr)
        return ZQ_GSM_ListStart(gsm);
    fetchDone(gsm);
}

/* The listener ended, and every user of the phone was told: a channel
 * that does not ask for the phone again receives no more. */
void listenEnded(void *tag, ZQ_RS)
{
    ZQ_GSM *gsm = ZQ_GSM_Find(tag);
    if (gsm != nullptr && !gsm->listenActive && !gsm->phoneAway)
        ZQ_GSM_ReceiverLost(gsm);
}

void retryFire(void *tag)
{
    ZQ_GSM *gsm = ZQ_GSM_Find(tag);
    if (gsm == nullptr)
        return;
    gsm->retryArmed = 0;
    gsm->retryTimer = ZQ_Res_Handle{0, 0};
    ZQ_TRACE_INFO(GSM_TRACE, "'%s': listed again", gsm->device);
    gsm->listDue = 1;
    ZQ_GSM_SendKick(gsm);
}

}  // namespace

void ZQ_GSM_RetryArm(ZQ_GSM *gsm)
{
    if (gsm->retryArmed)
        return;
    ZQ_RS rs = ZQ_Engine_TimerCreate(ZQ_GSM_RETRY_SECS, 0, retryFire, ZQ_GSM_Tag(gsm->handle), &gsm->retryTimer);
    if (rs == ZQ_RSNoError)
        gsm->retryArmed = 1;
    else
        ZQ_TRACE_FAIL(GSM_TRACE, "'%s': no retry (%s)", gsm->device, ZQ_RS_ToString(rs));
}

void ZQ_GSM_SMSListenComplete(void *tag, ZQ_RS rs, uint32_t size, const uint8_t *data)
{
    ZQ_GSM *gsm = ZQ_GSM_Find(tag);
    if (gsm == nullptr)
        return;
    if (data == nullptr) {
        /* The modem layer ended the listener (the phone went away). What
         * held the phone or waited for it hears after the listener: once
         * every user of the phone was told, the receiver hears that
         * nothing more comes, unless the channel asks for the phone again
         * (it listens anew once the phone is back and set up). */
        ZQ_TRACE_WARN(GSM_TRACE, "'%s': listening ended (%s)", gsm->device, ZQ_RS_ToString(rs));
        gsm->listenActive = 0;
        if (ZQ_Engine_ProcessQueueOpCompletion(listenEnded, tag, rs) != ZQ_RSNoError)
            listenEnded(tag, rs);
        return;
    }
    int type = 0;
    char storage[3];
    uint32_t index = 0;
    const char *line = reinterpret_cast<const char *>(data);
    if (!ZQ_GSM_IndicationParse(line, size, &type, storage, &index))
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
    gsm->msgText = 0;
    if (stored) {
        memcpy(gsm->msgStorage, storage, sizeof storage);
        gsm->msgIndex = index;
    } else {
        const size_t skip = strspn(line, "\r\n");
        const size_t length = skip < size ? strcspn(line + skip, "\r\n") : 0;
        gsm->msgText = type == ZQ_GSM_MSG_CMT && ZQ_GSM_DirectHeader(line + skip, length) < 0 ? 1 : 0;
    }
    ZQ_Res_Handle h;
    rs = ZQ_Engine_ModemGrab(gsm->device, 0, &h, ZQ_GSM_MessageGrabComplete, ZQ_GSM_DeviceClosed, tag);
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
 * (msgType -1); or refused. */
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
    if (gsm->msgType % 2 != 0) {
        gsm->msgStat = 0;
        return fetchStored(gsm, tag);
    }
    gsm->readBuffUsed = 0;
    gsm->listSkip = 0;
    gsm->listDirect = gsm->msgText ? 2 : 1;
    rs = ZQ_GSM_ReadOn(gsm, DirectReadComplete, tag);
    if (rs != ZQ_RSNoError)
        fetchFailed(gsm, "fetch", rs);
}

void ZQ_GSM_DirectReadOn(ZQ_GSM *gsm)
{
    void *tag = ZQ_GSM_Tag(gsm->handle);
    gsm->grabPurpose = GSMGrabFetch;
    gsm->msgType = ZQ_GSM_MSG_CMT;
    gsm->listing = 0;
    gsm->listSkip = 0;
    gsm->listDirect = 0;
    if (linesTake(tag, gsm) == -2)
        return;
    if (!linesOpen(gsm))
        return fetchNext(gsm);
    ZQ_RS rs = ZQ_GSM_ReadOn(gsm, DirectReadComplete, tag);
    if (rs != ZQ_RSNoError)
        fetchFailed(gsm, "reading on", rs);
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
    gsm->listFailed = 0;
    gsm->listPlain = gsm->cpmsRefused;
    gsm->listAnswered = 0;
    gsm->listEnded = 0;
    void *tag = ZQ_GSM_Tag(gsm->handle);
    if (gsm->cpmsRefused)
        return listCommand(gsm, tag);
    fetchCommand(gsm, "AT+CPMS?", StorageQueryComplete, tag, "asking for the message memories");
}

void ZQ_GSM_ReceiverLost(ZQ_GSM *gsm)
{
    ZQ_Engine_SMSReceiveCompletion done = gsm->recvCompl;
    void *tag = gsm->recvComplTag;
    gsm->recvCompl = nullptr;
    gsm->recvComplTag = nullptr;
    if (done != nullptr)
        done(tag, nullptr, nullptr);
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
