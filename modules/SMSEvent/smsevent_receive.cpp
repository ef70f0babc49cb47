/* Receiving on an account's channel. An SMS belongs to the account of the
 * channel's phone whose owner sent it: the channel's own account, or
 * another one of the same type reached through the same phone (the same
 * values of the provider's required items), so that one phone serves the
 * mobile numbers of several users and an account whose channel is not
 * listening yet still gets its owner's messages. Any other SMS is not for
 * this receiver (ZQ_RSRejected), never "kept".
 *
 * The message becomes a MESSAGE event of the owning account's user. What
 * the provider names the message by (a digest of its PDU, with the slot it
 * holds the message in: a phone's memory and index) is stored as a
 * message reference of that account in the event's own transaction: a
 * message handed over again (its delete failed, or the service stopped in
 * between) comes from the same slot and is recognised and not journalled
 * twice, while a second message of the same content (the same text sent
 * twice within a second) comes from another slot, or from the same one
 * unread, and is journalled too. Once the provider has let go of a
 * message (the phone confirmed its delete), the reference of its slot is
 * dropped: the next message in that slot is another, even of the same
 * content and reported read. A reference of an earlier build names
 * the digest alone: it recognises one message held in any slot, and then
 * names that slot instead. References older than a month are dropped when
 * the account is set up.
 *
 * The parts of a concatenated message that the provider holds (a phone's
 * stored ones) are taken in until every part has come, and journalled as
 * one message whose text is joined before it is read (a character whose
 * two UTF-16 halves lie in two parts stays whole). A part that has waited
 * ten minutes for the rest is journalled with what has come when it is
 * handed over again. A part the provider does not hold (delivered
 * directly) is journalled on its own: nothing but the provider could keep
 * it while the rest is to come. */
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "smsevent_internal.h"
#include "zq_account.h"
#include "zq_account_sched.h"
#include "zq_event.h"
#include "zq_message.h"
#include "zq_sms_provider.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_timer.h"
#include "zq_trace.h"
#include "zq_user.h"

using namespace zq_account;

namespace {

const char kTrace[] = "SMSEvent";
/* Message references of received SMS: the prefix and the provider's id. */
const char kRefPrefix[] = "pdu ";
constexpr int32_t kRefKeepSecs = 30 * 24 * 3600;
/* How long a concatenated message's parts wait for the rest. */
constexpr int32_t kHoldSecs = 600;
/* Concatenated messages taken in at a time; a part of one more is
 * journalled on its own. */
constexpr size_t kHeldMax = 64;
/* Account entry flags: receives (0x2), takes commands (0x4). */
constexpr uint32_t kListens = 0x2 | 0x4;

ZQ_Res_Handle systemUser{0, 0};

/* ---- The owner ---- */

/* The text of the last item of the account with the id; false when it has
 * none. */
bool itemText(const ZQ_SMSEvent_Account *a, uint32_t id, std::string *text)
{
    bool found = false;
    for (uint32_t i = 0; a->items != nullptr && i < a->itemCount; i++) {
        const ZQ_Message_Item &it = a->items[i];
        if (it.id != id)
            continue;
        found = true;
        const char *value = static_cast<const char *>(it.value);
        text->assign(value != nullptr ? value : "", value != nullptr ? strnlen(value, it.len) : 0);
    }
    return found;
}

/* Whether two accounts of one type reach their provider on the same device:
 * the provider's required items have the same values. */
bool samePhone(const ZQ_SMSEvent_Account *a, const ZQ_SMSEvent_Account *b)
{
    if (a == b)
        return true;
    const uint32_t *reqs = nullptr;
    if (ZQ_Engine_SMSProviderQuery(a->accountType, nullptr, &reqs, nullptr) != ZQ_RSNoError || reqs == nullptr)
        return false;
    for (; *reqs != 0; reqs++) {
        std::string x, y;
        if (itemText(a, *reqs, &x) != itemText(b, *reqs, &y) || x != y)
            return false;
    }
    return true;
}

/* The listening account of the receiving one's phone whose owner has the
 * number; NULL when there is none. */
ZQ_SMSEvent_Account *ownerOf(ZQ_SMSEvent_Account *a, const char *number)
{
    char normal[128];
    if (number == nullptr || ZQ_SMSEvent_AddressNormalise(number, normal, sizeof normal) != ZQ_RSNoError)
        return nullptr;
    ZQ_SMSEvent_Account *b = ZQ_SMSEvent_AccountByKey(a->accountType, normal);
    if (b == nullptr || b->closing || b->info.inactive || (b->info.flags & kListens) == 0 || !samePhone(a, b))
        return nullptr;
    return b;
}

/* ---- Journalling ---- */

std::string refKey(const std::string &id)
{
    return kRefPrefix + id;
}

/* The owner's engine account record, held. */
ZQ_RS accountHold(const ZQ_SMSEvent_Account *b, ZQ_Res_Handle *acct)
{
    if (ZQ_Res_HandleIsNull(systemUser))
        return ZQ_RSNotInitialized;
    return ZQ_Engine_AccountFind(systemUser, b->user, b->accountType, b->origAddress, ZQ_ENGINE_FIND_EXACT, nullptr,
                                 nullptr, nullptr, nullptr, nullptr, acct);
}

/* Whether the account has journalled the message of the id: 0 when it
 * has, ZQ_RSNotFound when not. */
ZQ_RS refFound(ZQ_Res_Handle acct, const std::string &id)
{
    ZQ_Res_Handle ref{0, 0};
    ZQ_RS rs = ZQ_Engine_AccountRefFind(acct, refKey(id).c_str(), ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, &ref);
    if (rs == ZQ_RSNoError)
        ZQ_Engine_AccountRefRelease(ref, ZQ_ENGINE_RELEASE_ABANDON);
    return rs;
}

/* Stores the reference of the id (its time renewed when it is there: a
 * message of the same content in the same slot again). */
ZQ_RS refStore(ZQ_Res_Handle acct, const std::string &id)
{
    ZQ_Engine_TableReferenceEntry *entry = nullptr;
    ZQ_Res_Handle ref{0, 0};
    ZQ_RS rs = ZQ_Engine_AccountRefFind(acct, refKey(id).c_str(), ZQ_ENGINE_FIND_NEW, nullptr, &entry, &ref);
    if (rs == ZQ_RSAlreadyExists)
        rs = ZQ_Engine_AccountRefFind(acct, refKey(id).c_str(), ZQ_ENGINE_FIND_EXACT, nullptr, &entry, &ref);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_Engine_ClockWall(&entry->time);
    entry->status = 0;
    return ZQ_Engine_AccountRefRelease(ref, ZQ_ENGINE_RELEASE_COMMIT);
}

/* The reference of an earlier build (the digest alone) becomes the
 * reference of the slot it recognised, in one transaction: it recognises
 * no other message of the same content. */
ZQ_RS refRename(ZQ_Res_Handle acct, const std::string &from, const std::string &to)
{
    const bool transaction = ZQ_Engine_TableTransactionBegin() == ZQ_RSNoError;
    ZQ_RS rs = refStore(acct, to);
    ZQ_Res_Handle ref{0, 0};
    if (rs == ZQ_RSNoError)
        rs = ZQ_Engine_AccountRefFind(acct, refKey(from).c_str(), ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, &ref);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Engine_AccountRefRelease(ref, ZQ_ENGINE_RELEASE_DELETE);
    if (transaction) {
        ZQ_RS ended = ZQ_Engine_TableTransactionEnd(rs == ZQ_RSNoError ? 1 : 0);
        if (rs == ZQ_RSNoError)
            rs = ended;
    }
    return rs;
}

/* The provider let go of the message of the id (digest and slot): its
 * reference stands for it no more, so that the next message in the slot
 * is taken as new. 0 once it is gone, ZQ_RSNotFound when there was none. */
ZQ_RS refDrop(const ZQ_SMSEvent_Account *b, const std::string &id)
{
    if (id.empty())
        return ZQ_RSNotFound;
    ZQ_Res_Handle acct{0, 0};
    ZQ_RS rs = accountHold(b, &acct);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_Res_Handle ref{0, 0};
    rs = ZQ_Engine_AccountRefFind(acct, refKey(id).c_str(), ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, &ref);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Engine_AccountRefRelease(ref, ZQ_ENGINE_RELEASE_DELETE);
    ZQ_Engine_AccountRelease(acct, ZQ_ENGINE_RELEASE_ABANDON);
    if (rs != ZQ_RSNoError && rs != ZQ_RSNotFound)
        ZQ_TRACE_WARN(kTrace, "SMSReceive: reference %s not dropped (%s)", id.c_str(), ZQ_RS_ToString(rs));
    return rs;
}

/* The provider holds the message of the id after all (its delete was
 * refused): its reference stands again. */
ZQ_RS refRestore(const ZQ_SMSEvent_Account *b, const std::string &id)
{
    if (id.empty())
        return ZQ_RSNotFound;
    ZQ_Res_Handle acct{0, 0};
    ZQ_RS rs = accountHold(b, &acct);
    if (rs != ZQ_RSNoError)
        return rs;
    rs = refStore(acct, id);
    ZQ_Engine_AccountRelease(acct, ZQ_ENGINE_RELEASE_ABANDON);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_WARN(kTrace, "SMSReceive: reference %s not restored (%s)", id.c_str(), ZQ_RS_ToString(rs));
    return rs;
}

/* Journals the event for the owner with the references of the ids, in one
 * transaction; the event's handlers run once it stands. Without a
 * transaction the references follow the event (a crash in between at worst
 * journals the message again, never loses it). */
ZQ_RS journal(ZQ_SMSEvent_Account *b, ZQ_Engine_TableJournalEntry *event, const std::vector<std::string> &ids)
{
    std::vector<std::string> refs;
    for (const std::string &id : ids)
        if (!id.empty() && !ZQ_Res_HandleIsNull(systemUser))
            refs.push_back(id);
    ZQ_Res_Handle acct{0, 0};
    ZQ_RS rs = refs.empty() ? ZQ_RSNoError : accountHold(b, &acct);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_Res_Handle msg{0, 0};
    rs = ZQ_Engine_MessageCreate(&msg, 0, nullptr);
    if (rs != ZQ_RSNoError) {
        if (!refs.empty())
            ZQ_Engine_AccountRelease(acct, ZQ_ENGINE_RELEASE_ABANDON);
        return rs;
    }
    const ZQ_Engine_TableJournalEntry given = *event;
    ZQ_Time when{0, 0};
    const bool transaction = ZQ_Engine_TableTransactionBegin() == ZQ_RSNoError;
    event->type = ZQ_ENGINE_EVENT_RECEIVED | ZQ_ENGINE_EVENT_NO_HANDLERS;
    rs = ZQ_Engine_EventSubmit(b->user, event, msg, &when);
    for (size_t i = 0; i < refs.size() && rs == ZQ_RSNoError; i++)
        rs = refStore(acct, refs[i]);
    if (transaction) {
        ZQ_RS ended = ZQ_Engine_TableTransactionEnd(rs == ZQ_RSNoError ? 1 : 0);
        if (rs == ZQ_RSNoError)
            rs = ended;
    }
    if (!refs.empty())
        ZQ_Engine_AccountRelease(acct, ZQ_ENGINE_RELEASE_ABANDON);
    if (rs == ZQ_RSNoError || (!transaction && when.secs != 0)) {
        *event = given;
        event->type = ZQ_ENGINE_EVENT_RECEIVED | ZQ_ENGINE_EVENT_NO_JOURNAL;
        ZQ_Engine_EventSubmit(b->user, event, msg, &when);
    }
    ZQ_Engine_MessageDestroy(msg);
    return rs;
}

/* The event of a message from the owner with the text (UTF-16, cut to the
 * subject's 255 units without splitting a pair). */
ZQ_Engine_TableJournalEntry eventOf(const ZQ_SMSEvent_Account *b, const std::u16string &text)
{
    ZQ_Engine_TableJournalEntry event;
    memset(&event, 0, sizeof event);
    event.type = ZQ_ENGINE_EVENT_RECEIVED;
    copyText(event.accountType, sizeof event.accountType, b->accountType);
    copyText(event.address, sizeof event.address, b->origAddress);
    event.originatorType = 3;
    copyText(event.originator, sizeof event.originator, b->origAddress);
    size_t n = text.size() < 255 ? text.size() : 255;
    if (n == 255 && text[254] >= 0xD800 && text[254] <= 0xDBFF)
        n = 254;
    memcpy(event.subject, text.data(), n * sizeof(char16_t));
    event.subject[n] = 0;
    return event;
}

/* The text of a message as UTF-16: UCS-2 as it came (its units are UTF-16
 * already), the GSM alphabet converted; none for 8-bit data. */
std::u16string textOf(const ZQ_SMS_Message *msg)
{
    const ZQ_SMS_Content &c = msg->content;
    if (c.encoding == ZQ_SMS_ENCODING_UCS2) {
        const uint32_t n = c.encoded.ucs2.wchars < ZQ_SMS_UCS2_MAX ? c.encoded.ucs2.wchars : ZQ_SMS_UCS2_MAX;
        return std::u16string(reinterpret_cast<const char16_t *>(c.encoded.ucs2.data), n);
    }
    if (c.encoding != ZQ_SMS_ENCODING_GSM7)
        return std::u16string();
    ZQ_WCHAR buff[ZQ_SMS_GSM7_MAX + 1];
    uint32_t used = 0;
    if (ZQ_SMS_WTextGet(msg, ZQ_SMS_GSM7_MAX, buff, &used) != ZQ_RSNoError || used > ZQ_SMS_GSM7_MAX)
        used = 0;
    return std::u16string(buff, used);
}

/* ---- Concatenated messages ---- */

struct Concat {
    uint32_t ref = 0;
    unsigned total = 0;
    unsigned seq = 0;
};

/* The concatenation element of the user-data header (8-bit or 16-bit
 * reference); false for a message that is no part of a longer one. */
bool concatOf(const ZQ_SMS_Message *msg, Concat *c)
{
    const unsigned char *u = msg->content.userData;
    uint32_t n = msg->content.userDataOctets < ZQ_SMS_USERDATA_SIZE ? msg->content.userDataOctets
                                                                     : ZQ_SMS_USERDATA_SIZE;
    bool found = false;
    for (uint32_t i = 0; i + 2 <= n;) {
        const uint8_t iei = u[i], len = u[i + 1];
        if (i + 2 + len > n)
            break;
        const unsigned char *d = u + i + 2;
        if (iei == 0x00 && len == 3) {
            *c = Concat{0x10000u | d[0], d[1], d[2]};
            found = true;
        } else if (iei == 0x08 && len == 4) {
            *c = Concat{static_cast<uint32_t>(d[0]) << 8 | d[1], d[2], d[3]};
            found = true;
        }
        i += 2u + len;
    }
    return found && c->total >= 2 && c->seq >= 1 && c->seq <= c->total;
}

struct Part {
    std::u16string text;
    std::string id;
};

struct Held {
    ZQ_Time since;
    unsigned total = 0;
    std::map<unsigned, Part> parts;
};

/* The concatenated messages taken in, by owner, sender and reference. */
std::map<std::string, Held> held;

std::string heldKey(const ZQ_SMSEvent_Account *b, const char *from, const Concat &c)
{
    return std::string(b->accountType) + '\n' + b->address + '\n' + from + '\n' + std::to_string(c.ref) + '/' +
           std::to_string(c.total);
}

/* Journals the parts taken in, their texts joined in order. */
ZQ_RS heldJournal(ZQ_SMSEvent_Account *b, const Held &h)
{
    std::u16string text;
    std::vector<std::string> ids;
    for (const auto &p : h.parts) {
        text += p.second.text;
        ids.push_back(p.second.id);
    }
    ZQ_Engine_TableJournalEntry event = eventOf(b, text);
    return journal(b, &event, ids);
}

/* A part of a concatenated message: taken in (ZQ_RSIncomplete) while the
 * provider holds it and the rest is to come; the whole journalled once it
 * is there, or once it has waited too long. */
ZQ_RS partTake(ZQ_SMSEvent_Account *b, const ZQ_SMS_Message *msg, const char *from, const Concat &c,
               const std::string &id, bool providerHolds)
{
    const std::string key = heldKey(b, from, c);
    auto it = held.find(key);
    if (it == held.end() && (!providerHolds || held.size() >= kHeldMax)) {
        ZQ_Engine_TableJournalEntry event = eventOf(b, textOf(msg));
        return journal(b, &event, {id});
    }
    if (it == held.end()) {
        it = held.emplace(key, Held()).first;
        ZQ_Engine_ClockWall(&it->second.since);
        it->second.total = c.total;
    }
    Held &h = it->second;
    h.parts[c.seq] = Part{textOf(msg), id};
    ZQ_Time now, waited;
    ZQ_Engine_ClockWall(&now);
    ZQ_Time_Diff(&now, &h.since, &waited);
    const bool whole = h.parts.size() == h.total;
    if (!whole && providerHolds && waited.secs < kHoldSecs)
        return ZQ_RSIncomplete;
    if (!whole)
        ZQ_TRACE_WARN(kTrace, "SMSReceive: %zu of %u parts from %s journalled without the rest", h.parts.size(),
                      h.total, from);
    ZQ_RS rs = heldJournal(b, h);
    if (rs == ZQ_RSNoError)
        held.erase(it);
    return rs;
}

/* Drops the references of the account older than a month. */
void refsPrune(const ZQ_SMSEvent_Account *b)
{
    ZQ_Res_Handle acct{0, 0};
    if (accountHold(b, &acct) != ZQ_RSNoError)
        return;
    ZQ_Time now, age;
    ZQ_Engine_ClockWall(&now);
    std::vector<std::string> old;
    std::string key = kRefPrefix;
    for (uint32_t mode = ZQ_ENGINE_FIND_SCAN;; mode = ZQ_ENGINE_FIND_NEXT) {
        const char *id = nullptr;
        ZQ_Engine_TableReferenceEntry *entry = nullptr;
        ZQ_Res_Handle ref{0, 0};
        if (ZQ_Engine_AccountRefFind(acct, key.c_str(), mode, &id, &entry, &ref) != ZQ_RSNoError)
            break;
        key = id;
        const bool ours = key.compare(0, sizeof kRefPrefix - 1, kRefPrefix) == 0;
        if (ours && ZQ_Time_Diff(&now, &entry->time, &age) == ZQ_RSNoError && age.secs > kRefKeepSecs)
            old.push_back(key);
        ZQ_Engine_AccountRefRelease(ref, ZQ_ENGINE_RELEASE_ABANDON);
        if (!ours)
            break;
    }
    for (const std::string &k : old) {
        ZQ_Res_Handle ref{0, 0};
        if (ZQ_Engine_AccountRefFind(acct, k.c_str(), ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, &ref) == ZQ_RSNoError)
            ZQ_Engine_AccountRefRelease(ref, ZQ_ENGINE_RELEASE_DELETE);
    }
    ZQ_Engine_AccountRelease(acct, ZQ_ENGINE_RELEASE_ABANDON);
}

/* ---- The channel ---- */

/* The listening channel can receive no more (its phone went away): the
 * machine fails, which closes the channel, and the account listens again on
 * a new one. A send in flight ends first, as the channel reports it (the
 * phone may still take it): its failure, or its success, fails the machine
 * then (the Select that follows it answers Failed), so that no further send
 * goes to the channel meanwhile. */
void channelLost(void *tag, ZQ_RS rs)
{
    ZQ_SMSEvent_Account *a = ZQ_SMSEvent_AccountOfTag(tag);
    if (a == nullptr || a->closing)
        return;
    if (a->running) {
        ZQ_Engine_ProcessQueueOpCompletion(channelLost, tag, rs);
        return;
    }
    if (a->state != SMSStateListening && a->state != SMSStateListeningSending)
        return;
    ZQ_TRACE_WARN(kTrace, "SMSReceive: the channel of %s receives no more", a->address);
    a->relisten = 1;
    if (a->state == SMSStateListeningSending)
        return;
    a->lastError = rs;
    ZQ_SMSEvent_Feed(a, SMSEventFailed);
}

}  // namespace

void ZQ_SMSEvent_ReceiveConnect(void)
{
    if (ZQ_Res_HandleIsNull(systemUser) && ZQ_Engine_UserSystem(&systemUser) != ZQ_RSNoError) {
        systemUser = ZQ_Res_Handle{0, 0};
        ZQ_TRACE_WARN(kTrace, "Connect: no system user; received SMS are journalled without their references");
    }
}

void ZQ_SMSEvent_ReceiveDisconnect(void)
{
    held.clear();
    if (!ZQ_Res_HandleIsNull(systemUser))
        ZQ_Engine_UserSignOff(systemUser);
    systemUser = ZQ_Res_Handle{0, 0};
}

void ZQ_SMSEvent_ReceiveSetUp(const ZQ_SMSEvent_Account *a)
{
    if ((a->info.flags & kListens) != 0)
        refsPrune(a);
}

ZQ_RS ZQ_SMSEvent_SMSReceive(void *tag, ZQ_SMS_Message *msg, const ZQ_Engine_SMSReceived *received)
{
    if (msg == nullptr) {
        /* Never inside the provider's call: as a queued completion. */
        ZQ_Engine_ProcessQueueOpCompletion(channelLost, tag, ZQ_RSDisconnected);
        return ZQ_RSNoError;
    }
    ZQ_SMSEvent_Account *a = ZQ_SMSEvent_AccountOfTag(tag);
    if (a == nullptr)
        return ZQ_RSNotFound;
    ZQ_SMSEvent_Account *b = ownerOf(a, msg->address);
    if (b == nullptr) {
        ZQ_TRACE_INFO(kTrace, "SMSReceive: not from the owner of an account on the phone of %s", a->address);
        return ZQ_RSRejected;
    }
    char from[128];
    ZQ_SMSEvent_AddressNormalise(msg->address, from, sizeof from);
    const std::string digest = received != nullptr
                                   ? std::string(received->id, strnlen(received->id, sizeof received->id))
                                   : std::string();
    /* A record of a provider built before slots ends behind its flags. */
    const uint32_t flags = received != nullptr ? received->flags : 0;
    const bool slotted = (flags & ZQ_ENGINE_SMS_SLOTTED) != 0;
    const std::string slot = slotted && !digest.empty()
                                 ? std::string(received->slot, strnlen(received->slot, sizeof received->slot))
                                 : std::string();
    /* The message's reference: its digest and its slot. */
    const std::string id = slot.empty() ? digest : digest + " " + slot;
    const bool providerHolds = (flags & ZQ_ENGINE_SMS_HELD) != 0;
    const bool unread = slotted && (flags & ZQ_ENGINE_SMS_UNREAD) != 0;
    if (slotted && (flags & ZQ_ENGINE_SMS_RELEASED) != 0)
        return refDrop(b, id);
    if (slotted && (flags & ZQ_ENGINE_SMS_RESTORED) != 0)
        return refRestore(b, id);
    ZQ_RS rs = ZQ_RSNotFound;
    if (!id.empty() && !unread) {
        ZQ_Res_Handle acct{0, 0};
        rs = accountHold(b, &acct);
        bool earlier = false;
        if (rs == ZQ_RSNoError) {
            rs = refFound(acct, id);
            /* An earlier build named the message by its digest alone. */
            if (rs == ZQ_RSNotFound && !slot.empty() && (rs = refFound(acct, digest)) == ZQ_RSNoError)
                earlier = true;
            if (earlier)
                rs = refRename(acct, digest, id);
            ZQ_Engine_AccountRelease(acct, ZQ_ENGINE_RELEASE_ABANDON);
        }
        if (rs == ZQ_RSNoError) {
            ZQ_TRACE_INFO(kTrace, "SMSReceive: %s journalled already", id.c_str());
            return ZQ_RSNoError;
        }
        if (rs != ZQ_RSNotFound && rs != ZQ_RSNotInitialized) {
            ZQ_TRACE_WARN(kTrace, "SMSReceive: references of %s not read (%s)", b->address, ZQ_RS_ToString(rs));
            return rs;
        }
    }
    Concat c;
    if (concatOf(msg, &c)) {
        rs = partTake(b, msg, from, c, id, providerHolds);
    } else {
        ZQ_Engine_TableJournalEntry event = eventOf(b, textOf(msg));
        rs = journal(b, &event, {id});
    }
    if (rs == ZQ_RSRejected)
        rs = ZQ_RSDatabaseCallFailed; /* never mistaken for "not for this receiver" */
    if (rs != ZQ_RSNoError && rs != ZQ_RSIncomplete)
        ZQ_TRACE_WARN(kTrace, "SMSReceive: %s (%s)", rs == ZQ_RSNotFound ? "no account found" : "failed",
                      ZQ_RS_ToString(rs));
    return rs;
}
