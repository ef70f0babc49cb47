/* What the dial-up SMS providers share: items and numbers, the channel
 * records and their opening, closing and sending, and the message queue. */
#include "zq_sms_dialup.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <stdio.h>

#include <initializer_list>
#include <vector>

#include "zq_address.h"
#include "zq_alert.h"
#include "zq_facade.h"
#include "zq_module.h"
#include "zq_res.h"
#include "zq_text.h"
#include "zq_trace.h"
#include "zq_ucp.h"

namespace {

/* Transaction numbers of every frame of this module; never reset. */
uint32_t transaction = 0;

/* The item's text when its length with the zero lies in [low, high]. */
bool textOf(const ZQ_Message_Item &item, uint32_t low, uint32_t high, char *out, size_t size)
{
    // The length is the item's own and counts a closing zero, so a low of 2 demands room for at
    // least one character.
    if (item.value == nullptr || item.len < low || item.len > high)
        return false;
    // The value need not be terminated: the scan stops at the first zero or at item.len. Three
    // bytes "abc" with len 3 give n = 3.
    size_t n = strnlen(static_cast<const char *>(item.value), item.len);
    // Text too long for the buffer is cut, not refused, leaving a byte for the terminator.
    if (n >= size)
        n = size - 1;
    memcpy(out, item.value, n);
    out[n] = '\0';
    return true;
}

/* A decimal item; false when it is absent or no number. */
bool numberOf(const ZQ_Message_Item &item, uint32_t *out)
{
    char text[16];
    // One digit with its zero has length 2, the least accepted. On failure *out is left alone,
    // which is what lets ZQ_SMS_DialupItemsRead keep its defaults.
    if (!textOf(item, 2, sizeof text, text, sizeof text))
        return false;
    char *end = nullptr;
    unsigned long v = strtoul(text, &end, 10);
    // Only a text without a leading number is refused; "8x" reads as 8. Larger values are capped,
    // so 4294967296 becomes 4294967295.
    if (end == text)
        return false;
    *out = v > 0xFFFFFFFFul ? 0xFFFFFFFFu : static_cast<uint32_t>(v);
    return true;
}

}  // namespace

// Fills *out from the items in one pass, then judges the result as a whole. Unknown ids are
// skipped, and when an id comes twice the later usable item wins. Even on ZQ_RSInvalidParameter,
// *out holds whatever was read.
ZQ_RS ZQ_SMS_DialupItemsRead(uint32_t itemCount, const ZQ_Message_Item *items, int needModem,
                             ZQ_SMS_DialupItems *out)
{
    memset(out, 0, sizeof *out);
    // These line settings stand unless a readable number item replaces them.
    out->dataBits = 8;
    out->parity = 0;
    out->stopBits = 1;
    /* The text items, each at most high bytes long with the zero, and the
     * number items. */
    const struct {
        uint32_t id, high;
        char *to;
        size_t size;
    } texts[] = {{ZQ_SMS_ITEM_MODEM, 259, out->modem, sizeof out->modem},
                 {ZQ_SMS_ITEM_SMSC, 127, out->smsc, sizeof out->smsc},
                 {ZQ_SMS_ITEM_SENDERPHONE, 127, out->sender, sizeof out->sender},
                 {ZQ_SMS_ITEM_SMSPROTOCOL, 31, out->protocol, sizeof out->protocol}};
    const struct {
        uint32_t id;
        uint32_t *to;
    } numbers[] = {{ZQ_SMS_ITEM_MODEMBITS, &out->dataBits},
                   {ZQ_SMS_ITEM_MODEMPARITY, &out->parity},
                   {ZQ_SMS_ITEM_MODEMSTOP, &out->stopBits}};
    // A null items pointer counts as no items, whatever itemCount says; the check at the end then
    // fails for want of the required texts.
    for (uint32_t i = 0; items != nullptr && i < itemCount; i++) {
        const ZQ_Message_Item &it = items[i];
        // An item that textOf refuses leaves the field as it was: empty, or the value of an
        // earlier item with the same id.
        for (const auto &t : texts)
            if (it.id == t.id)
                textOf(it, 2, t.high, t.to, t.size);
        for (const auto &n : numbers)
            if (it.id == n.id)
                numberOf(it, n.to);
        if (it.id == ZQ_SMS_ITEM_ANALOG) {
            char v[8];
            // Unlike the other items, an unusable or different value here clears the flag, even
            // after an earlier "yes". The length test comes first, so v is not compared before it
            // is filled.
            out->analog = textOf(it, 1, 0xFFFF, v, sizeof v) &&
                          (strcasecmp(v, "yes") == 0 || strcasecmp(v, "true") == 0 || strcasecmp(v, "on") == 0);
        }
    }
    // The numbers and the protocol are required of every provider, the modem name only with
    // needModem. An explicit 0 for data or stop bits is refused, while parity may be 0.
    if (out->smsc[0] == '\0' || out->sender[0] == '\0' || out->protocol[0] == '\0' ||
        (needModem && out->modem[0] == '\0') || out->dataBits == 0 || out->stopBits == 0)
        return ZQ_RSInvalidParameter;
    return ZQ_RSNoError;
}

// Each number goes through prefix analysis and then normalisation, and the first failure stops the
// chain. When the analysis gives no dial string, the number as configured is normalised. If the
// sender fails, smscOut may already be written, so use neither output unless the status is
// ZQ_RSNoError.
ZQ_RS ZQ_SMS_DialupNumbers(const char *smsc, const char *sender, char smscOut[20], char senderOut[20])
{
    const char *dial = nullptr;
    int32_t type = 0;
    ZQ_RS rs = ZQ_Engine_PrefixAnalyze(0, smsc, &dial, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Address_Normalize(2, dial != nullptr ? dial : smsc, &type, 20, smscOut);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Engine_PrefixAnalyze(2, sender, &dial, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Address_Normalize(2, dial != nullptr ? dial : sender, &type, 20, senderOut);
    return rs;
}

// Packs the handle into a pointer-sized tag, l1 in the upper 32 bits and l2 in the lower: l1 = 1,
// l2 = 5 gives 0x100000005. This needs 64-bit pointers. The tag is not an address and must not be
// dereferenced.
void *ZQ_SMS_DialupTag(ZQ_Res_Handle h)
{
    return reinterpret_cast<void *>((static_cast<uintptr_t>(h.l1) << 32) | h.l2);
}

ZQ_Res_Handle ZQ_SMS_DialupHandle(void *tag)
{
    uintptr_t v = reinterpret_cast<uintptr_t>(tag);
    return ZQ_Res_Handle{static_cast<uint32_t>(v >> 32), static_cast<uint32_t>(v)};
}

// Looks the record up by handle each time, so a tag that outlives its record yields null rather
// than a stale pointer. Type 0 marks types not created or already destroyed, and also yields null.
void *ZQ_SMS_DialupFind(uint16_t type, void *tag)
{
    void *payload = nullptr;
    if (type == 0 || ZQ_Res_Find(type, ZQ_SMS_DialupHandle(tag), &payload) != ZQ_RSNoError)
        return nullptr;
    return payload;
}

// Creates both types or neither: if the message type fails, the channel type is taken back. On
// failure both numbers become 0, so ZQ_SMS_DialupFind finds nothing.
ZQ_RS ZQ_SMS_DialupTypesCreate(ZQ_SMS_Dialup *d, uint16_t *chType, const char *chName, uint32_t chSize,
                               const char *msgName)
{
    *chType = ZQ_Module_ResTypeGet();
    d->messageType = ZQ_Module_ResTypeGet();
    ZQ_RS rs = ZQ_Res_TypeCreate(*chType, chName, chSize, TRUE);
    if (rs == ZQ_RSNoError) {
        rs = ZQ_Res_TypeCreate(d->messageType, msgName, sizeof(ZQ_SMS_DialupMessage), TRUE);
        if (rs != ZQ_RSNoError)
            ZQ_Res_TypeDestroy(*chType);
    }
    if (rs != ZQ_RSNoError)
        *chType = d->messageType = 0;
    return rs;
}

void ZQ_SMS_DialupTypesDestroy(ZQ_SMS_Dialup *d, uint16_t *chType)
{
    ZQ_Res_TypeDestroy(d->messageType);
    ZQ_Res_TypeDestroy(*chType);
    *chType = d->messageType = 0;
}

// Gathers the handles first and calls fn after the walk, so fn may destroy records without
// disturbing the iteration. A handle may already be gone when its turn comes if an earlier call
// closed that record too.
void ZQ_SMS_DialupEach(uint16_t type, void (*fn)(ZQ_Res_Handle h))
{
    std::vector<ZQ_Res_Handle> open;
    ZQ_Res_Iterate(
        type,
        [](ZQ_Res_Handle h, void *, void *context) -> ZQ_RS {
            static_cast<std::vector<ZQ_Res_Handle> *>(context)->push_back(h);
            return ZQ_RSNoError;
        },
        &open);
    for (ZQ_Res_Handle h : open)
        fn(h);
}

// Does the part of opening that needs no line: reads the items, creates the record and fills it.
// Null means failure with the reason in *rs and no record left. Otherwise the provider goes on
// with the channel and ends with ZQ_SMS_DialupOpenFailed or ZQ_SMS_DialupOpenPending.
ZQ_SMS_DialupChannel *ZQ_SMS_DialupOpen(const ZQ_SMS_Dialup *d, uint16_t chType, const ZQ_WCHAR *user,
                                        const char *address, uint32_t itemCount, const ZQ_Message_Item *items,
                                        int needModem, ZQ_SMS_DialupItems *it, ZQ_RS *rs)
{
    ZQ_TRACE_INFO(d->word, "SMSOpen");
    *rs = ZQ_SMS_DialupItemsRead(itemCount, items, needModem, it);
    void *payload = nullptr;
    ZQ_Res_Handle h{0, 0};
    if (*rs == ZQ_RSNoError)
        *rs = ZQ_Res_Create(chType, &h, &payload);
    // Nothing has been created at this point, so there is only the trace to write.
    if (*rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(d->word, "SMSOpen: failed (%s)", ZQ_RS_ToString(*rs));
        return nullptr;
    }
    auto *ch = static_cast<ZQ_SMS_DialupChannel *>(payload);
    ch->handle = h;
    ZQ_SMS_DialupUserCopy(ch->user, user);
    snprintf(ch->address, sizeof ch->address, "%s", address != nullptr ? address : "");
    snprintf(ch->protocol, sizeof ch->protocol, "%s", it->protocol);
    ZQ_List_Init(&ch->msgList);
    ZQ_List_Init(&ch->msgActive);
    *rs = ZQ_SMS_DialupNumbers(it->smsc, it->sender, ch->smsc, ch->from);
    // From here on the record exists, so failure must go through ZQ_SMS_DialupOpenFailed, which
    // destroys it.
    if (*rs != ZQ_RSNoError) {
        ZQ_SMS_DialupOpenFailed(d, chType, ch, *rs);
        return nullptr;
    }
    return ch;
}

// Destroys the channel record, so ch must not be used afterwards. It neither runs openCompl nor
// ends messages. The status is handed back so that a caller can return it directly.
ZQ_RS ZQ_SMS_DialupOpenFailed(const ZQ_SMS_Dialup *d, uint16_t chType, ZQ_SMS_DialupChannel *ch, ZQ_RS rs)
{
    ZQ_TRACE_FAIL(d->word, "SMSOpen: failed (%s)", ZQ_RS_ToString(rs));
    // The handle is copied out because the original lies inside the record being destroyed.
    ZQ_Res_Handle h = ch->handle;
    ZQ_Res_Destroy(chType, &h);
    return rs;
}

// Success here means only that opening has begun; ZQ_SMS_DialupOpened reports the finished opening
// through openCompl.
ZQ_RS ZQ_SMS_DialupOpenPending(const ZQ_SMS_Dialup *d, const ZQ_SMS_DialupChannel *ch, ZQ_Res_Handle *out)
{
    *out = ch->handle;
    ZQ_TRACE_INFO(d->word, "SMSOpen: pending");
    return ZQ_RSNoError;
}

// Runs the open completion and returns the channel if it still exists. The completion may close
// the channel, so the caller must go on with the returned pointer, which can be null, and not with
// ch.
ZQ_SMS_DialupChannel *ZQ_SMS_DialupOpened(uint16_t chType, ZQ_SMS_DialupChannel *ch)
{
    void *tag = ZQ_SMS_DialupTag(ch->handle);
    ZQ_Engine_OpCompletion done = ch->openCompl;
    // Cleared before the call, so the completion cannot run twice.
    ch->openCompl = nullptr;
    if (done != nullptr)
        done(ch->openComplTag, ZQ_RSNoError);
    return static_cast<ZQ_SMS_DialupChannel *>(ZQ_SMS_DialupFind(chType, tag));
}

// Only finds the channel to close; ending its messages and destroying the record stay with the
// caller. Null means there is no such channel, already traced.
ZQ_SMS_DialupChannel *ZQ_SMS_DialupClosing(const ZQ_SMS_Dialup *d, uint16_t chType, const ZQ_Res_Handle *handle)
{
    ZQ_TRACE_INFO(d->word, "SMSClose");
    void *ch = handle != nullptr ? ZQ_SMS_DialupFind(chType, ZQ_SMS_DialupTag(*handle)) : nullptr;
    if (ch == nullptr)
        ZQ_TRACE_FAIL(d->word, "SMSClose: failed (%s)", ZQ_RS_ToString(ZQ_RSNotFound));
    return static_cast<ZQ_SMS_DialupChannel *>(ch);
}

// Queues the message, then lets start get the channel going. On an error return nothing was queued
// and done will not be called; after ZQ_RSNoError the outcome comes through done.
ZQ_RS ZQ_SMS_DialupSend(const ZQ_SMS_Dialup *d, uint16_t chType, const ZQ_Res_Handle *handle,
                        const ZQ_WCHAR *user, const char *address, const ZQ_SMS_Message *msg,
                        ZQ_Engine_OpCompletion done, void *tag, void (*start)(ZQ_SMS_DialupChannel *ch))
{
    ZQ_TRACE_INFO(d->word, "SMSSend");
    auto *ch = static_cast<ZQ_SMS_DialupChannel *>(
        handle != nullptr ? ZQ_SMS_DialupFind(chType, ZQ_SMS_DialupTag(*handle)) : nullptr);
    ZQ_RS rs = ch == nullptr ? ZQ_RSNotFound : msg == nullptr ? ZQ_RSInvalidParameter : ZQ_RSNoError;
    if (rs == ZQ_RSNoError)
        rs = ZQ_SMS_DialupMessageQueue(d, &ch->msgList, user, address, msg, ch->smsc, done, tag);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(d->word, "SMSSend: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    // Called only once the message is in msgList, so that start can find it there. ch is not
    // touched afterwards.
    start(ch);
    ZQ_TRACE_INFO(d->word, "SMSSend: queued");
    return ZQ_RSNoError;
}

ZQ_RS ZQ_SMS_DialupReceive(const ZQ_SMS_Dialup *d)
{
    ZQ_TRACE_INFO(d->word, "SMSReceive: not available");
    return ZQ_RSNoError;
}

// Copies at most 63 units and always terminates; a null source gives an empty name.
void ZQ_SMS_DialupUserCopy(ZQ_WCHAR to[64], const ZQ_WCHAR *from)
{
    size_t i = 0;
    for (; from != nullptr && from[i] != 0 && i + 1 < 64; i++)
        to[i] = from[i];
    to[i] = 0;
}

void ZQ_SMS_DialupIncident(const ZQ_SMS_Dialup *d, int32_t level, const ZQ_WCHAR *user, const char *address,
                           uint32_t id, const char *a, const char *b)
{
    // File and line are those of this helper, so incidents are told apart by id and parameters,
    // not by place.
    ZQ_Engine_AlertIncident(level, __FILE__, __LINE__,
                            ZQ_Engine_AlertIncidentParamsFunc(d->word, id, user, d->provider, address,
                                                              ZQ_Engine_AlertParamString(a),
                                                              ZQ_Engine_AlertParamString(b)));
}

// Creates a message record, copies in what sending needs later and puts it on the queue. The only
// failure is creating the record, and then the queue is unchanged.
ZQ_RS ZQ_SMS_DialupMessageQueue(const ZQ_SMS_Dialup *d, ZQ_ListTag *queue, const ZQ_WCHAR *user,
                                const char *address, const ZQ_SMS_Message *msg, const char *smsc,
                                ZQ_Engine_OpCompletion done, void *tag)
{
    void *payload = nullptr;
    ZQ_Res_Handle h{0, 0};
    ZQ_RS rs = ZQ_Res_Create(d->messageType, &h, &payload);
    if (rs != ZQ_RSNoError)
        return rs;
    auto *m = static_cast<ZQ_SMS_DialupMessage *>(payload);
    m->handle = h;
    ZQ_SMS_DialupUserCopy(m->user, user);
    snprintf(m->address, sizeof m->address, "%s", address != nullptr ? address : "");
    m->sendCompl = done;
    m->sendComplTag = tag;
    snprintf(m->smsc, sizeof m->smsc, "%s", smsc);
    m->sms = *msg;
    ZQ_List_EnQueue(queue, &m->list);
    return ZQ_RSNoError;
}

// Returns the record at the front without unlinking it, or null for an empty list.
ZQ_SMS_DialupMessage *ZQ_SMS_DialupFirst(ZQ_ListTag *list)
{
    return ZQ_List_Empty(list) ? nullptr : ZQ_LIST_RECORD(list->fwd, ZQ_SMS_DialupMessage, list);
}

// Takes the message off whichever list holds it, passes its completion on with rs and destroys the
// record. m is invalid afterwards.
void ZQ_SMS_DialupMessageEnd(const ZQ_SMS_Dialup *d, ZQ_SMS_DialupMessage *m, ZQ_RS rs)
{
    ZQ_List_Delete(&m->list);
    // The completion goes through the engine's queue instead of being called here.
    if (m->sendCompl != nullptr)
        ZQ_Engine_ProcessQueueOpCompletion(m->sendCompl, m->sendComplTag, rs);
    ZQ_Res_Handle h = m->handle;
    ZQ_Res_Destroy(d->messageType, &h);
}

// Ends the active messages first, then the queued ones. Each round removes the first record, which
// is what ends the loop. Without tell the completions are dropped, so the senders hear nothing.
void ZQ_SMS_DialupMessagesEnd(const ZQ_SMS_Dialup *d, ZQ_ListTag *active, ZQ_ListTag *queued, ZQ_RS rs, int tell)
{
    for (ZQ_ListTag *list : {active, queued})
        while (ZQ_SMS_DialupMessage *m = ZQ_SMS_DialupFirst(list)) {
            if (!tell)
                m->sendCompl = nullptr;
            ZQ_SMS_DialupMessageEnd(d, m, rs);
        }
}

// Moves the first queued message to the active list and formats its frame into buff. Null means
// nothing is queued, and *rs is then untouched. A non-null result can still come with a failure in
// *rs, so check it before writing the *used bytes.
ZQ_SMS_DialupMessage *ZQ_SMS_DialupNext(const ZQ_SMS_Dialup *d, ZQ_ListTag *active, ZQ_ListTag *queued,
                                        const char *from, uint32_t size, char *buff, uint32_t *used, ZQ_RS *rs)
{
    ZQ_SMS_DialupMessage *m = ZQ_SMS_DialupFirst(queued);
    if (m == nullptr)
        return nullptr;
    // Moved before formatting, so that a message whose frame fails is already active, where
    // ZQ_SMS_DialupFailed looks for it.
    ZQ_List_Delete(&m->list);
    ZQ_List_EnQueue(active, &m->list);
    ZQ_TRACE_INFO(d->word, "SMSStart: sending message to %s", m->sms.address);
    m->tid = ++transaction;
    *rs = ZQ_SMS_UCPSubmitFormat(&m->sms, 1, transaction, from, nullptr, size, buff, used);
    if (*rs == ZQ_RSNoError)
        ZQ_TRACE_INFO(d->word, "SMSStart: writing\n%s\n", ZQ_Hex_Show(*used, buff));
    return m;
}

// Returns 1 when no answer is awaited any more, because the message has ended or none was active,
// and 0 when the wait goes on. Only the first active message is compared, so an answer to a second
// one would be ignored.
int ZQ_SMS_DialupAnswered(const ZQ_SMS_Dialup *d, ZQ_ListTag *active, const char *smsc,
                          const ZQ_SMS_UCPReply *reply)
{
    ZQ_SMS_DialupMessage *m = ZQ_SMS_DialupFirst(active);
    if (m == nullptr)
        return 1;
    // The answer carries the transaction number modulo 100 while tid keeps counting: a message
    // with tid 205 is answered by 5, and an answer with 4 is ignored.
    if (reply->tid != m->tid % 100) {
        ZQ_TRACE_WARN(d->word, "SMSDataReceive: response to transaction %02u ignored, waiting for %02u", reply->tid,
                      m->tid % 100);
        return 0;
    }
    if (reply->success) {
        ZQ_TRACE_INFO(d->word, "SMSDataReceive: got positive response");
        ZQ_SMS_DialupMessageEnd(d, m, ZQ_RSNoError);
        return 1;
    }
    ZQ_TRACE_WARN(d->word, "SMSDataReceive: got error from SMSC (%s)", reply->error);
    // Raised before the message ends, since it reads the user and address from the record.
    ZQ_SMS_DialupIncident(d, 3, m->user, m->address, 424, smsc, reply->error);
    ZQ_SMS_DialupMessageEnd(d, m, ZQ_RSDeviceError);
    return 1;
}

// Reports a failure of the line or the data and ends the first active message with rs; queued
// messages stay. With no active message, the incident names the user and address passed in.
void ZQ_SMS_DialupFailed(const ZQ_SMS_Dialup *d, ZQ_ListTag *active, const char *smsc, const ZQ_WCHAR *user,
                         const char *address, ZQ_RS rs)
{
    ZQ_TRACE_FAIL(d->word, "SMSDataReceive: failed (%s)", ZQ_RS_ToString(rs));
    ZQ_SMS_DialupMessage *m = ZQ_SMS_DialupFirst(active);
    ZQ_SMS_DialupIncident(d, 3, m != nullptr ? m->user : user, m != nullptr ? m->address : address, 423, smsc,
                          ZQ_RS_ToString(rs));
    if (m != nullptr)
        ZQ_SMS_DialupMessageEnd(d, m, rs);
}
