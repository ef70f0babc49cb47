/* The account types "ISDN Voice" and "ISDN Fax": the active accounts,
 * their configuration from the item message, and the events of calls. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>

#include "isdn_internal.h"
#include "zq_account.h"
#include "zq_event.h"
#include "zq_facade.h"
#include "zq_message.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_trace.h"

namespace {

// ZQ_ISDN_AccountConfigure reads all of these but ITEM_PAGECOUNT, which submit writes into the
// message of a fax event.
enum : uint32_t {
    ITEM_ANSWERDELAY = 0x40239000,
    ITEM_MESSAGEFILE = 0x4023A004,
    ITEM_TAKEMESSAGE = 0x4023B000,
    ITEM_LOGRINGING = 0x4023C000,
    ITEM_LOGANONYMOUS = 0x4023D000,
    ITEM_FAXHEADER = 0x4023E000,
    ITEM_STATIONID = 0x4023F000,
    ITEM_CHARSET = 0x40242000,
    ITEM_PAGECOUNT = 0x31A5A000,
};

// The handles mean something only while typesRegistered is true.
ZQ_Res_Handle voiceType{0, 0}, faxType{0, 0};
bool typesRegistered = false;
// Holds the running accounts. The records live in memory of the resource layer: add puts them in,
// and destroyAccount takes them out before that memory goes.
std::list<ZQ_ISDN_Account *> active;

// The length may count a terminating zero, so the text ends at the first zero or at len, whichever
// comes first: "yes" with length 4 gives three characters. Nothing past len is read.
std::string text(const ZQ_Message_Item &item)
{
    if (item.value == nullptr || item.len == 0)
        return std::string();
    return std::string(static_cast<const char *>(item.value), strnlen(static_cast<const char *>(item.value), item.len));
}

// Yes, true and on count in either case; anything else, a missing value included, is false.
bool boolean(const ZQ_Message_Item &item)
{
    const std::string v = text(item);
    return strcasecmp(v.c_str(), "yes") == 0 || strcasecmp(v.c_str(), "true") == 0 || strcasecmp(v.c_str(), "on") == 0;
}

// User and address must match exactly, the type in either case. Null means that the account is not
// running, which change relies on to choose its operation.
ZQ_ISDN_Account *lookup(const ZQ_WCHAR *user, const char *type, const char *address)
{
    for (ZQ_ISDN_Account *a : active)
        if (a->user == user && strcasecmp(a->accountType.c_str(), type) == 0 && a->address == address)
            return a;
    return nullptr;
}

// Ends an account that has no calls left; ZQ_ISDN_AccountClose detaches them first.
void destroyAccount(ZQ_ISDN_Account *a)
{
    if (a->msgLocked)
        ZQ_Engine_MessageUnlock(a->msg);
    active.remove(a);
    // Copied out because the handle is a member of the record, which the destructor ends. The
    // destructor is called by hand since add built the object in memory of the resource layer,
    // which ZQ_Res_Destroy gives back.
    ZQ_Res_Handle h = a->handle;
    a->~ZQ_ISDN_Account();
    ZQ_Res_Destroy(ZQ_ISDN_ResTypeAccount(), &h);
}

/* Locks the item message and configures the account from it. */
ZQ_RS takeItems(ZQ_ISDN_Account *a, ZQ_Res_Handle msg)
{
    ZQ_RS rs = ZQ_Engine_MessageLock(msg);
    if (rs != ZQ_RSNoError)
        return rs;
    a->msg = msg;
    // Set as soon as the lock is held, so that destroyAccount releases it even if reading the
    // items or configuring fails.
    a->msgLocked = true;
    uint32_t count = 0;
    ZQ_Message_Item *items = nullptr;
    rs = ZQ_Engine_MessageItemsGet(msg, 0, &count, &items);
    if (rs == ZQ_RSNoError)
        rs = ZQ_ISDN_AccountConfigure(a, count, items);
    return rs;
}

ZQ_RS add(const ZQ_WCHAR *user, const char *type, const char *address, ZQ_Engine_TableAccountEntry *entry,
          ZQ_Res_Handle msg)
{
    ZQ_Res_Handle h{0, 0};
    void *payload = nullptr;
    ZQ_RS rs = ZQ_Res_Create(ZQ_ISDN_ResTypeAccount(), &h, &payload);
    if (rs != ZQ_RSNoError)
        return rs;
    // ZQ_Res_Create provides raw memory; the object with its strings and lists has to be
    // constructed in it before any member is set.
    auto *a = new (payload) ZQ_ISDN_Account;
    a->handle = h;
    a->user = user;
    a->accountType = type;
    a->address = address;
    if (entry)
        a->info = *entry;
    // Listed before it is configured, so that a failure can be undone by destroyAccount like any
    // other account, leaving nothing behind.
    active.push_front(a);
    rs = takeItems(a, msg);
    if (rs != ZQ_RSNoError)
        destroyAccount(a);
    return rs;
}

// The engine calls this for both account types; tag is the type name given at registration. The
// requested op is first turned into what the running accounts need, then carried out: 0 does
// nothing, 1 adds, 2 closes and 3 configures anew.
ZQ_RS change(void *tag, uint32_t op, const ZQ_WCHAR *user, const char *address, ZQ_Engine_TableAccountEntry *entry,
             ZQ_Res_Handle msg)
{
    static const char *const names[] = {"none", "add", "delete", "update"};
    if (op > 3)
        return ZQ_RSInvalidParameter;
    // Accounts run only while CAPI is connected. Until then a change is accepted without effect
    // here.
    if (!ZQ_ISDN_CAPIConnected())
        return ZQ_RSNoError;
    const char *type = static_cast<const char *>(tag);
    char *u8 = ZQ_Engine_LangToUtf8(user);
    ZQ_TRACE_INFO(ZQ_ISDN_TRACE, "AccountTypeChange: %s %s, %s", names[op], u8 ? u8 : "", address);
    ZQ_ISDN_Account *a = lookup(user, type, address);
    const bool inactive = entry && entry->inactive;
    // An update that makes a running account inactive amounts to closing it.
    if (a && op == 3 && inactive)
        op = 2;
    // For an account that is not running, deleting it has nothing to do and succeeds, and an
    // update that leaves it active starts it: op 3 becomes 1. After this block, ops 2 and 3 imply
    // that a is not null.
    if (!a) {
        /* An account not run that stays inactive: its settings are stored
         * and taken when it is activated. */
        if (((op == 1 || op == 3) && inactive) || op == 2)
            op = 0;
        else if (op == 3)
            op = 1;
    }
    ZQ_RS rs = ZQ_RSNoError;
    switch (op) {
    case 1:
        rs = a ? ZQ_RSAlreadyExists : add(user, type, address, entry, msg);
        break;
    case 2:
        rs = ZQ_ISDN_AccountClose(a);
        break;
    case 3:
        if (entry)
            a->info = *entry;
        if (a->msgLocked)
            ZQ_Engine_MessageUnlock(a->msg);
        // Cleared before the new message is taken: if locking that one fails, the close below must
        // not unlock the old message a second time.
        a->msgLocked = false;
        rs = takeItems(a, msg);
        // An account without valid settings is not kept running, so a failed update closes it.
        if (rs != ZQ_RSNoError)
            ZQ_ISDN_AccountClose(a);
        break;
    default:
        break;
    }
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL(ZQ_ISDN_TRACE, "AccountTypeChange: %s, %s, failed (%s)", u8 ? u8 : "", address,
                      ZQ_ISDN_StatusText(rs));
    else
        ZQ_TRACE_INFO(ZQ_ISDN_TRACE, "AccountTypeChange: %s %s, %s, success", names[op], u8 ? u8 : "", address);
    ZQ_Engine_LangStringFree(u8);
    return rs;
}

/* The originator fields of an event from a caller number. */
void originator(ZQ_Engine_TableJournalEntry &e, const char *caller, int32_t analysedType)
{
    // If the caller's number can be analysed, its dial form and the given type go into the event.
    // With no number, or one that cannot be analysed, the type is 0 and a text from the language
    // table stands in as the name.
    const char *dial = nullptr;
    if (caller && *caller &&
        ZQ_Engine_PrefixAnalyze(5, caller, &dial, nullptr, nullptr, nullptr, nullptr, nullptr) == ZQ_RSNoError &&
        dial) {
        snprintf(e.originator, sizeof e.originator, "%s", dial);
        e.originatorType = analysedType;
        return;
    }
    e.originatorType = 0;
    if (const ZQ_WCHAR *name = ZQ_Engine_LangStringGet("en", 12, 2)) {
        size_t i = 0;
        // Stops one unit short of the array to leave room for the terminating zero.
        for (; name[i] && i + 1 < sizeof e.originatorName / sizeof e.originatorName[0]; i++)
            e.originatorName[i] = name[i];
        e.originatorName[i] = 0;
    }
}

// Room counts units, not bytes, and must be at least 1, as room - 1 would wrap at 0. With room for
// 32, a text of 40 units is cut to 31 and ended at index 31.
void copyU16(ZQ_WCHAR *out, size_t room, const std::u16string &in)
{
    size_t n = in.size() < room - 1 ? in.size() : room - 1;
    memcpy(out, in.data(), n * sizeof(ZQ_WCHAR));
    out[n] = 0;
}

/* Submits the event of the owner's account with an item message holding
 * the page count when one is given; traces the outcome as `what`. */
ZQ_RS submit(const char *what, const ZQ_ISDN_CallOwner &owner, ZQ_Engine_TableJournalEntry &e, ZQ_Time *time,
             const char *pageCount)
{
    // Account type and address are cut to fit the fixed fields of the entry.
    snprintf(e.accountType, sizeof e.accountType, "%s", owner.accountType.c_str());
    snprintf(e.address, sizeof e.address, "%s", owner.address.c_str());
    ZQ_Res_Handle msg{0, 0};
    ZQ_RS rs = ZQ_Engine_MessageCreate(&msg, 0, nullptr);
    if (rs == ZQ_RSNoError) {
        if (pageCount)
            rs = ZQ_Engine_MessageStringAdd(msg, ITEM_PAGECOUNT, pageCount);
        // An event whose page count could not be added is not submitted. The message is destroyed
        // either way once it was created.
        if (rs == ZQ_RSNoError)
            rs = ZQ_Engine_EventSubmit(owner.user.c_str(), &e, msg, time);
        ZQ_Engine_MessageDestroy(msg);
    }
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL(ZQ_ISDN_TRACE, "%s: failed (%s)", what, ZQ_ISDN_StatusText(rs));
    else
        ZQ_TRACE_INFO(ZQ_ISDN_TRACE, "%s: success", what);
    return rs;
}

}  // namespace

// Returns the list itself, not a copy, so closing an account while walking through it removes the
// element the loop stands on.
std::list<ZQ_ISDN_Account *> &ZQ_ISDN_Accounts()
{
    return active;
}

ZQ_RS ZQ_ISDN_AccountTypesRegister()
{
    // The item lists end with 0.
    static const uint32_t voiceRequired[] = {ITEM_ANSWERDELAY, ITEM_MESSAGEFILE, ITEM_TAKEMESSAGE, ITEM_LOGRINGING,
                                             ITEM_LOGANONYMOUS, 0};
    static const uint32_t faxRequired[] = {ITEM_ANSWERDELAY, ITEM_LOGRINGING, ITEM_LOGANONYMOUS, ITEM_STATIONID, 0};
    static const uint32_t none[] = {0};
    static const uint32_t faxOptional[] = {ITEM_CHARSET, 0};
    // Static because the engine keeps the name as the tag and hands it back to change on later
    // calls.
    static char voiceName[] = ZQ_ISDN_VOICE, faxName[] = ZQ_ISDN_FAX;
    ZQ_RS rs = ZQ_Engine_AccountTypeRegister(ZQ_ISDN_VOICE, voiceName, change, nullptr, nullptr, nullptr, 2, 0,
                                             voiceRequired, none, &voiceType);
    if (rs != ZQ_RSNoError)
        return rs;
    rs = ZQ_Engine_AccountTypeRegister(ZQ_ISDN_FAX, faxName, change, nullptr, nullptr, nullptr, 2, 0, faxRequired,
                                       faxOptional, &faxType);
    if (rs != ZQ_RSNoError) {
        // Both types are registered or neither, which lets one flag stand for the two.
        ZQ_Engine_AccountTypeDeregister(voiceType);
        return rs;
    }
    typesRegistered = true;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_ISDN_AccountTypesDeactivate()
{
    if (!typesRegistered)
        return ZQ_RSNoError;
    // The types stay registered, so typesRegistered is left as it is.
    ZQ_Engine_AccountTypeDeactivate(voiceType);
    ZQ_Engine_AccountTypeDeactivate(faxType);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_ISDN_AccountTypesDeregister()
{
    // Accounts go before their types, and also when no types are registered.
    ZQ_ISDN_AccountsCloseAll();
    if (!typesRegistered)
        return ZQ_RSNoError;
    typesRegistered = false;
    // The second type is deregistered even if the first fails; the first error is the one
    // returned.
    ZQ_RS rs = ZQ_Engine_AccountTypeDeregister(voiceType);
    ZQ_RS rs2 = ZQ_Engine_AccountTypeDeregister(faxType);
    return rs != ZQ_RSNoError ? rs : rs2;
}

ZQ_RS ZQ_ISDN_AccountConfigure(ZQ_ISDN_Account *a, uint32_t count, const ZQ_Message_Item *items)
{
    ZQ_TRACE_INFO(ZQ_ISDN_TRACE, "AccountConfigure: %s, %s", a->accountType.c_str(), a->address.c_str());
    const bool voice = a->accountType == ZQ_ISDN_VOICE;
    if (!voice && a->accountType != ZQ_ISDN_FAX)
        return ZQ_RSWrongState;
    ZQ_ISDN_AccountConfig &c = a->config;
    // Defaults come first, so that on an update an item missing from the new message does not keep
    // the old delay, flags or character set.
    c.answerDelay = 15;
    c.logRinging = c.logAnonymous = false;
    c.charset = "ISO-8859-1";
    if (voice)
        c.takeMessage = false;
    else
        c.stationId.clear(), c.faxHeader.clear();
    for (uint32_t i = 0; i < count; i++) {
        const ZQ_Message_Item &it = items[i];
        const std::string v = text(it);
        switch (it.id) {
        case ITEM_ANSWERDELAY:
            // Taken modulo 65536: "65541" gives 5, "-1" gives 65535, and text without a number
            // gives 0. An item without a value leaves the default of 15.
            if (it.value)
                c.answerDelay = static_cast<uint32_t>(atoi(v.c_str())) % 65536;
            break;
        case ITEM_LOGRINGING:
            c.logRinging = boolean(it);
            break;
        case ITEM_LOGANONYMOUS:
            c.logAnonymous = boolean(it);
            break;
        case ITEM_CHARSET:
            // Here and below, a text that is too long is ignored rather than cut, so the earlier
            // value stays; a character set may have up to 14 characters.
            if (!v.empty() && v.size() < 15)
                c.charset = v;
            break;
        case ITEM_MESSAGEFILE:
            // A length of 1 has room for no more than the terminating zero, so such an item does
            // not count as a file name.
            if (voice && it.len > 1 && v.size() < 128)
                c.messageFile = v;
            break;
        case ITEM_TAKEMESSAGE:
            if (voice)
                c.takeMessage = boolean(it);
            break;
        case ITEM_FAXHEADER:
            if (!voice && !v.empty() && v.size() < 79)
                c.faxHeader = v;
            break;
        case ITEM_STATIONID:
            if (!voice && !v.empty() && v.size() < 20)
                c.stationId = v;
            break;
        default:
            break;
        }
    }
    ZQ_TRACE_INFO(ZQ_ISDN_TRACE, "AccountConfigure: success");
    return ZQ_RSNoError;
}

// Frees the account, so the pointer must not be used afterwards; the closing trace therefore names
// no account. The loop relies on ZQ_ISDN_CallDetach taking the call out of a->calls.
ZQ_RS ZQ_ISDN_AccountClose(ZQ_ISDN_Account *a)
{
    ZQ_TRACE_INFO(ZQ_ISDN_TRACE, "AccountClose: %s, %s", a->accountType.c_str(), a->address.c_str());
    /* Calls still running go on without the account and end cleanly. */
    while (!a->calls.empty())
        ZQ_ISDN_CallDetach(a->calls.front());
    destroyAccount(a);
    ZQ_TRACE_INFO(ZQ_ISDN_TRACE, "AccountClose: success");
    return ZQ_RSNoError;
}

void ZQ_ISDN_AccountsCloseAll()
{
    // Takes the front each time, because closing removes the account from the list and would
    // invalidate an iterator.
    while (!active.empty())
        ZQ_ISDN_AccountClose(active.front());
}

// Takes the owner's user, type and address as a CallOwner and not an account, so a call that
// outlives its account can still submit its event. File may be null, which leaves the field empty.
ZQ_RS ZQ_ISDN_Received(const ZQ_ISDN_CallOwner &owner, uint32_t type, const char *caller, const char *file,
                       ZQ_Time *time)
{
    ZQ_TRACE_INFO(ZQ_ISDN_TRACE, "Received");
    ZQ_Engine_TableJournalEntry e;
    memset(&e, 0, sizeof e);
    e.type = type;
    originator(e, caller, 2);
    if (file)
        snprintf(e.file, sizeof e.file, "%s", file);
    return submit("Received", owner, e, time, nullptr);
}

ZQ_RS ZQ_ISDN_FaxReceived(const ZQ_ISDN_CallOwner &owner, const char *stationId, const char *caller, uint32_t pages,
                          const char *file, ZQ_Time *time)
{
    ZQ_TRACE_INFO(ZQ_ISDN_TRACE, "FaxReceived");
    ZQ_Engine_TableJournalEntry e;
    memset(&e, 0, sizeof e);
    e.type = ZQ_ISDN_EVENT_MESSAGE;
    originator(e, caller, 4);
    // For a fax the sender is named by its station id, so the text that originator may have put
    // there is wiped first. If the conversion fails, the name stays empty.
    memset(e.originatorName, 0, sizeof e.originatorName);
    if (ZQ_WCHAR *w = ZQ_Engine_LangFromCharset("ISO-8859-1", stationId ? stationId : "")) {
        // The text is copied into the entry, so the converted string can be freed right after.
        copyU16(e.originatorName, sizeof e.originatorName / sizeof e.originatorName[0], w);
        ZQ_Engine_LangStringFree(w);
    }
    char subject[256];
    if (pages == 1)
        snprintf(subject, sizeof subject, "Fax of 1 page from %s", stationId ? stationId : "");
    else
        snprintf(subject, sizeof subject, "Fax of %u pages from %s", pages, stationId ? stationId : "");
    if (ZQ_WCHAR *w = ZQ_Engine_LangFromCharset("ISO-8859-1", subject)) {
        copyU16(e.subject, sizeof e.subject / sizeof e.subject[0], w);
        ZQ_Engine_LangStringFree(w);
    }
    // Unlike in ZQ_ISDN_Received, file must not be null here.
    snprintf(e.file, sizeof e.file, "%s", file);
    char count[16];
    // The item takes the count as text; 16 bytes hold the ten digits of the largest 32-bit number.
    snprintf(count, sizeof count, "%u", pages);
    return submit("FaxReceived", owner, e, time, count);
}
