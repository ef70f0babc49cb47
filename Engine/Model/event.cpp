/* Events: submission (journal, rules, incident history, handlers), handler
 * registrations and invocations, the per-user signalling of accounts and
 * the users' event sessions. */
#include <stddef.h>
#include <string.h>

#include <vector>

#include "engine_text.h"
#include "live_record.h"
#include "engine_failed.h"
#include "engine_hash.h"
#include "engine_internal.h"
#include "system_user.h"
#include "zq_account.h"
#include "zq_alert.h"
#include "zq_event.h"
#include "zq_facade.h"
#include "zq_hash.h"
#include "zq_message.h"
#include "zq_res.h"
#include "zq_rule_store.h"
#include "zq_session.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_timer.h"
#include "zq_trace.h"
#include "zq_user.h"
#include "account_internal.h"
#include "alert_internal.h"
#include "event_internal.h"

namespace {

// Takes submitted events through the journal and rules, or the incident history, and then to the
// handlers registered for the user's signalled accounts. A table keyed by user name holds one
// entry per user with the account list and a session the engine opens for that user; submissions
// and handler calls share this session. Each handler call gets an invocation record that locks the
// message, and the record lives until the handler returns or, for a pending call, until it is
// reported done. Library start has to run first; stop detaches the hooks and then clears what is
// left.
const char kTrace[] = "Engine:Evt";

// Set last during start and cleared early during stop, so the public calls are refused while the
// tables are not complete.
bool moduleInitialized = false;
ZQ_HashTableTag *userTable = nullptr;
ZQ_ListTag registrations; /* in add order */
// Lifetime given to a user's session when it is created or extended; library start replaces it
// with the configured value.
uint32_t sessionExpirySecs = 300;

ZQ_ENGINE_FAILED_HELPER(kTrace)

/* The record's texts end within their fields, whatever the submitter
 * left in them. */
void terminateTexts(ZQ_Engine_TableJournalEntry *event)
{
    event->accountType[sizeof event->accountType - 1] = '\0';
    event->address[sizeof event->address - 1] = '\0';
    event->originatorName[ZQ_ENGINE_USER_LEN - 1] = 0;
    event->originator[sizeof event->originator - 1] = '\0';
    event->subject[ZQ_ENGINE_SUBJECT_LEN - 1] = 0;
    event->file[sizeof event->file - 1] = '\0';
}

bool isZero(const ZQ_Time &t)
{
    return t.secs == 0 && t.msecs == 0;
}

/* ---- The user table: it holds pointers to the users' name fields, so that
 * a key is just a name. ---- */

ZQ_Engine_EventUser *userOfName(void *name)
{
    // The table hands back a pointer to the name field, and subtracting that field's offset gives
    // the record. The name must therefore stay inside its record, unmoved, for as long as it is in
    // the table.
    return reinterpret_cast<ZQ_Engine_EventUser *>(static_cast<char *>(name) - offsetof(ZQ_Engine_EventUser, user));
}

uint32_t nameCode(const void *elem)
{
    const ZQ_WCHAR *name = static_cast<const ZQ_WCHAR *>(elem);
    return zqEngineNameCode(name, zqTextLength(name, ZQ_ENGINE_USER_LEN));
}

ZQ_BOOL nameEqual(const void *stored, const void *key)
{
    const ZQ_WCHAR *a = static_cast<const ZQ_WCHAR *>(stored);
    const ZQ_WCHAR *b = static_cast<const ZQ_WCHAR *>(key);
    size_t i = 0;
    // Stops at the first difference or at the end of a. For "ab" and "abc" it stops at 2, where
    // zero meets "c", so the names differ.
    for (; a[i] != 0 && a[i] == b[i]; i++) {
    }
    return a[i] == b[i] ? TRUE : FALSE;
}

/* The user's entry, or NULL. name holds at most 63 units. */
ZQ_Engine_EventUser *findUser(const ZQ_WCHAR *name)
{
    void *found = nullptr;
    if (ZQ_HashTable_Find(userTable, name, &found) != ZQ_RSNoError)
        return nullptr;
    return userOfName(found);
}

/* The user's entry, made when missing (then *created, when given, is set);
 * the table grows with the users. */
ZQ_RS findOrAddUser(const ZQ_WCHAR *name, ZQ_Engine_EventUser **entry, bool *created = nullptr)
{
    if (created != nullptr)
        *created = false;
    // Zero-filled, because the whole array is later copied into the record. A name too long for it
    // is refused rather than cut, which keeps two long names from sharing an entry.
    ZQ_WCHAR key[ZQ_ENGINE_USER_LEN] = {};
    if (!zqCopyText(key, ZQ_ENGINE_USER_LEN, name))
        return ZQ_RSInvalidParameter;
    if ((*entry = findUser(key)) != nullptr)
        return ZQ_RSNoError;
    ZQ_Res_Handle handle{0, 0};
    void *payload = nullptr;
    ZQ_RS rs = ZQ_Res_Create(ZQ_RES_TYPE_EVENT_USER, &handle, &payload);
    if (rs != ZQ_RSNoError)
        return rs;
    auto *user = static_cast<ZQ_Engine_EventUser *>(payload);
    user->handle = handle;
    // The name has to be written before the insertion: the table hashes it and keeps a pointer to
    // this very field.
    memcpy(user->user, key, sizeof key);
    ZQ_List_Init(&user->accounts);
    rs = ZQ_HashTable_InsertGrowing(userTable, user->user);
    if (rs != ZQ_RSNoError) {
        // The record never got into the table, so destroying it is enough to undo the creation.
        ZQ_Res_Destroy(ZQ_RES_TYPE_EVENT_USER, &handle);
        return rs;
    }
    *entry = user;
    if (created != nullptr)
        *created = true;
    return ZQ_RSNoError;
}

ZQ_Engine_EventAccount *accountOf(ZQ_ListTag *link)
{
    return ZQ_LIST_RECORD(link, ZQ_Engine_EventAccount, list);
}

ZQ_Engine_EventRegistration *registrationOf(ZQ_ListTag *link)
{
    return ZQ_LIST_RECORD(link, ZQ_Engine_EventRegistration, list);
}

/* Drops a user's entry with its accounts; a live session no longer tells
 * the entry of its end. */
void destroyUser(ZQ_Engine_EventUser *user)
{
    // The notification was registered with this entry as its tag. It has to be withdrawn before
    // the record goes, or the end of the session would write into a destroyed entry. The session
    // itself is not ended here.
    if (user->haveSession) {
        ZQ_Res_Handle userHandle{0, 0};
        if (ZQ_Engine_SessionInfo(user->sesHandle, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                  &userHandle) == ZQ_RSNoError)
            ZQ_Engine_UserNotifyDeregister(userHandle, ZQ_Engine_EventSessionNotify);
    }
    while (ZQ_ListTag *link = ZQ_List_DeQueue(&user->accounts)) {
        ZQ_Res_Handle handle = accountOf(link)->handle;
        ZQ_Res_Destroy(ZQ_RES_TYPE_EVENT_ACCOUNT, &handle);
    }
    // The table is left alone, so a caller that goes on using it has to delete the name from it
    // first.
    ZQ_Res_Handle handle = user->handle;
    ZQ_Res_Destroy(ZQ_RES_TYPE_EVENT_USER, &handle);
}

/* Ends an invocation: the payload is unlocked. */
void endInvocation(ZQ_Engine_EventInvocation *invocation)
{
    ZQ_Engine_MessageUnlock(invocation->msg);
    ZQ_Res_Handle handle = invocation->handle;
    ZQ_Res_Destroy(ZQ_RES_TYPE_EVENT_INVOCATION, &handle);
}

/* The handles of every live entry of a resource type. */
std::vector<ZQ_Res_Handle> handlesOf(uint16_t type)
{
    // A snapshot, so that callers can destroy records while going through it. A handle may be dead
    // by the time it is reached, which is why callers look each one up again.
    std::vector<ZQ_Res_Handle> handles;
    ZQ_Res_Iterate(
        type,
        [](ZQ_Res_Handle handle, void *, void *context) -> ZQ_RS {
            static_cast<std::vector<ZQ_Res_Handle> *>(context)->push_back(handle);
            return ZQ_RSNoError;
        },
        &handles);
    return handles;
}

/* Whether the registration is for the account. */
bool registrationTakes(const ZQ_Engine_EventRegistration &reg, const ZQ_Engine_EventAccount &account)
{
    // An empty field in the registration stands for any value. With the type "mail" and an empty
    // address it takes each account of type "mail"; with both empty it takes all accounts.
    return (reg.accountType[0] == '\0' || strcmp(reg.accountType, account.accountType) == 0) &&
           (reg.address[0] == '\0' || strcmp(reg.address, account.address) == 0);
}

/* Whether the account is signalled of the event. */
bool accountTakes(const ZQ_Engine_EventAccount &account, const ZQ_Engine_TableJournalEntry &event, bool incident)
{
    // An account carries two separate switches, one for ordinary events and one for incidents.
    if (!incident)
        return account.signal != 0;
    /* An incident never goes to the account it is about. */
    return account.incident != 0 &&
           !(strncmp(account.accountType, event.accountType, sizeof event.accountType) == 0 &&
             strncmp(account.address, event.address, sizeof event.address) == 0);
}

/* Calls the handler of one registration for one account. Only a failure to
 * get the session or to set up the call is returned; the handler's own
 * failure is traced. */
ZQ_RS invoke(const ZQ_Engine_EventRegistration &reg, const ZQ_Engine_EventAccount &account, const ZQ_WCHAR *user,
             const ZQ_Engine_TableJournalEntry &event, const ZQ_Time &when, ZQ_Res_Handle msg)
{
    ZQ_Res_Handle session{0, 0};
    // The last argument also extends an existing session, so the handler starts with a freshly
    // prolonged one.
    ZQ_RS rs = ZQ_Engine_EventSession(user, nullptr, &session, 1);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_Res_Handle handle{0, 0};
    void *payload = nullptr;
    rs = ZQ_Res_Create(ZQ_RES_TYPE_EVENT_INVOCATION, &handle, &payload);
    if (rs != ZQ_RSNoError)
        return rs;
    auto *invocation = static_cast<ZQ_Engine_EventInvocation *>(payload);
    invocation->handle = handle;
    invocation->handler = reg.handler;
    invocation->handlerTag = reg.handlerTag;
    // The event, texts and time are copied into the record because a handler may go on working
    // after this call has returned, when the submitter's data is gone.
    invocation->event = event;
    zqCopyText(invocation->user, ZQ_ENGINE_USER_LEN, user);
    memcpy(invocation->accountType, account.accountType, sizeof invocation->accountType);
    memcpy(invocation->address, account.address, sizeof invocation->address);
    invocation->when = when;
    invocation->session = session;
    invocation->msg = msg;
    // The lock keeps the message for the handler until endInvocation releases it. If locking
    // fails, the record is destroyed directly, since there is no lock to undo.
    rs = ZQ_Engine_MessageLock(msg);
    if (rs != ZQ_RSNoError) {
        ZQ_Res_Destroy(ZQ_RES_TYPE_EVENT_INVOCATION, &handle);
        return rs;
    }
    ZQ_TRACE_INFO(kTrace, "EventNotify: %s for %s %s", reg.name, account.accountType, account.address);
    // The handler gets pointers into the invocation record, so they are good until the invocation
    // ends.
    rs = invocation->handler(handle, invocation->handlerTag, invocation->user, invocation->accountType,
                             invocation->address, &invocation->when, &invocation->event, session, msg);
    // The handler will finish later. The record and its message lock stay until
    // ZQ_Engine_EventHandlerDone is called with this handle.
    if (rs == ZQ_RSOperationPending)
        return ZQ_RSNoError;
    if (rs != ZQ_RSNoError)
        failed("EventNotify", rs);
    /* The handler may have ended the invocation itself already. */
    if (ZQ_Res_Find(ZQ_RES_TYPE_EVENT_INVOCATION, handle, &payload) == ZQ_RSNoError)
        endInvocation(static_cast<ZQ_Engine_EventInvocation *>(payload));
    return ZQ_RSNoError;
}

/* Runs the handlers for the user's signalled accounts: registration by
 * registration, account by account. Registrations and accounts are taken
 * by handle, so that a handler may add or remove registrations. */
ZQ_RS runHandlers(const ZQ_WCHAR *user, const ZQ_Engine_TableJournalEntry &event, const ZQ_Time &when,
                  ZQ_Res_Handle msg)
{
    ZQ_WCHAR key[ZQ_ENGINE_USER_LEN] = {};
    zqCopyText(key, ZQ_ENGINE_USER_LEN, user);
    ZQ_Engine_EventUser *entry = findUser(key);
    // Without an entry the user has no signalled accounts, so there is nobody to notify.
    if (entry == nullptr)
        return ZQ_RSNoError;
    bool incident = event.type == ZQ_ENGINE_EVENT_INCIDENT;
    // The handles are collected before the first handler runs. A registration or account added by
    // a handler is therefore not considered for this event.
    std::vector<ZQ_Res_Handle> regs, accounts;
    for (ZQ_ListTag *link = registrations.fwd; link != &registrations; link = link->fwd)
        regs.push_back(registrationOf(link)->handle);
    for (ZQ_ListTag *link = entry->accounts.fwd; link != &entry->accounts; link = link->fwd)
        accounts.push_back(accountOf(link)->handle);
    for (const ZQ_Res_Handle &regHandle : regs) {
        for (const ZQ_Res_Handle &accountHandle : accounts) {
            void *payload = nullptr;
            // Looked up again for each account, because the previous handler may have removed this
            // registration. Its remaining accounts are then skipped and the next registration
            // follows.
            if (ZQ_Res_Find(ZQ_RES_TYPE_EVENT_HANDLER, regHandle, &payload) != ZQ_RSNoError)
                break;
            // Worked on as a copy, since the handler about to be called may remove the
            // registration behind it.
            ZQ_Engine_EventRegistration reg = *static_cast<ZQ_Engine_EventRegistration *>(payload);
            // The wanted types are a bit mask: 12 takes an event of type 8, while 4 does not. The
            // answer is the same for all accounts, hence break and not continue.
            if ((reg.eventTypes & event.type) == 0)
                break;
            // An account that has disappeared is passed over; the others can still be signalled.
            if (ZQ_Res_Find(ZQ_RES_TYPE_EVENT_ACCOUNT, accountHandle, &payload) != ZQ_RSNoError)
                continue;
            ZQ_Engine_EventAccount account = *static_cast<ZQ_Engine_EventAccount *>(payload);
            if (!accountTakes(account, event, incident) || !registrationTakes(reg, account))
                continue;
            ZQ_RS rs = invoke(reg, account, user, event, when, msg);
            // A call that could not be set up ends the whole run, so later accounts and
            // registrations do not get this event.
            if (rs != ZQ_RSNoError)
                return rs;
        }
    }
    return ZQ_RSNoError;
}

/* The journal's side of an incident raised as an alert: an event of the
 * incident's user with an empty payload. */
ZQ_RS fileIncident(const ZQ_WCHAR *user, const char *accountType, const char *address, uint32_t type, int32_t level,
                   const ZQ_Time *tim, const ZQ_WCHAR *subject)
{
    ZQ_Engine_TableJournalEntry event;
    memset(&event, 0, sizeof event);
    // Passed on as given: the incident bit in it decides how the submission treats the event.
    event.type = type;
    event.level = level;
    // An account type or address that does not fit is refused, since a shortened one would name
    // another account. The subject below is merely cut.
    if (!zqCopyText(event.accountType, sizeof event.accountType, accountType) ||
        !zqCopyText(event.address, sizeof event.address, address))
        return ZQ_RSInvalidParameter;
    size_t len = zqTextLength(subject, ZQ_ENGINE_SUBJECT_LEN - 1);
    if (len > 0)
        memcpy(event.subject, subject, len * sizeof(ZQ_WCHAR));
    ZQ_Res_Handle msg{0, 0};
    ZQ_RS rs = ZQ_Engine_MessageCreate(&msg, 0, nullptr);
    if (rs != ZQ_RSNoError)
        return rs;
    // A zero time leaves it to the submission to take the wall clock. The time it settles on stays
    // in this local copy.
    ZQ_Time when = tim != nullptr ? *tim : ZQ_Time{0, 0};
    rs = ZQ_Engine_EventSubmit(user, &event, msg, &when);
    ZQ_Engine_MessageDestroy(msg);
    return rs;
}

/* Runs work(record) on the live record of resType behind handle for a call
 * of operation and traces its success; a failure to find it is traced. */
template <typename Record, typename Work>
ZQ_RS onLiveRecord(const char *operation, uint16_t resType, ZQ_Res_Handle handle, Work work)
{
    Record *record = nullptr;
    ZQ_RS rs = zqEngineLiveRecord(moduleInitialized, failed, operation, resType, handle, &record);
    if (rs != ZQ_RSNoError)
        return rs;
    // Success is traced after the work, whose own result is not checked; work that can fail does
    // not belong here.
    work(record);
    ZQ_TRACE_INFO(kTrace, "%s: success", operation);
    return ZQ_RSNoError;
}

}  // namespace

ZQ_RS ZQ_Engine_EventHandlerAdd(const char *handlerName, uint32_t eventTypes, const char *accountType,
                                const char *address, ZQ_Engine_EventHandlerFunc handler, void *handlerTag,
                                ZQ_Res_Handle *handle)
{
    static const char op[] = "EventHandlerAdd";
    ZQ_TRACE_INFO(kTrace, "%s: %s", op, handlerName != nullptr ? handlerName : "");
    if (!moduleInitialized)
        return failed(op, ZQ_RSNotInitialized);
    // The texts are checked and copied into a local record first, so a name that does not fit is
    // refused before any resource exists.
    ZQ_Engine_EventRegistration reg;
    memset(&reg, 0, sizeof reg);
    if (handlerName == nullptr || handler == nullptr || !zqCopyText(reg.name, sizeof reg.name, handlerName) ||
        !zqCopyText(reg.accountType, sizeof reg.accountType, accountType) ||
        !zqCopyText(reg.address, sizeof reg.address, address))
        return failed(op, ZQ_RSInvalidParameter);
    ZQ_Res_Handle created{0, 0};
    void *payload = nullptr;
    ZQ_RS rs = ZQ_Res_Create(ZQ_RES_TYPE_EVENT_HANDLER, &created, &payload);
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    auto *record = static_cast<ZQ_Engine_EventRegistration *>(payload);
    *record = reg;
    // Set after the whole-record assignment above, which would otherwise overwrite the handle with
    // zero.
    record->handle = created;
    record->eventTypes = eventTypes;
    record->handler = handler;
    record->handlerTag = handlerTag;
    // Added at the end, which makes the order of registration the order in which handlers are
    // called.
    ZQ_List_EnQueue(&registrations, &record->list);
    if (handle != nullptr)
        *handle = created;
    ZQ_TRACE_INFO(kTrace, "%s: success", op);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_EventHandlerRemove(ZQ_Res_Handle handle)
{
    return onLiveRecord<ZQ_Engine_EventRegistration>(
        "EventHandlerRemove", ZQ_RES_TYPE_EVENT_HANDLER, handle, [handle](ZQ_Engine_EventRegistration *registration) {
            // Unlinked before it is destroyed, because the list link is part of the record.
            ZQ_List_Delete(&registration->list);
            ZQ_Res_Handle ended = handle;
            ZQ_Res_Destroy(ZQ_RES_TYPE_EVENT_HANDLER, &ended);
        });
}

ZQ_RS ZQ_Engine_EventHandlerDone(ZQ_Res_Handle evtHandle)
{
    // Meant for a handler that answered "Operation pending". It may also be called from within the
    // handler, as invoke checks whether the record still exists before ending it.
    return onLiveRecord<ZQ_Engine_EventInvocation>("EventHandlerDone", ZQ_RES_TYPE_EVENT_INVOCATION, evtHandle,
                                                   endInvocation);
}

ZQ_RS ZQ_Engine_EventSession(const ZQ_WCHAR *user, ZQ_Res_Handle *userHandle, ZQ_Res_Handle *sesHandle,
                             uint8_t update)
{
    static const char op[] = "EventSession";
    if (!moduleInitialized)
        return failed(op, ZQ_RSNotInitialized);
    ZQ_Engine_EventUser *entry = nullptr;
    bool created = false;
    // Remembers whether the entry is new, so a failed sign-on can remove it without touching an
    // entry that existed before and may hold accounts.
    ZQ_RS rs = findOrAddUser(user, &entry, &created);
    if (rs != ZQ_RSNoError)
        return failed(op, rs);

    ZQ_Res_Handle signedOn{0, 0};
    if (entry->haveSession) {
        // Confirms that the session still exists and fetches its user handle for the caller.
        rs = ZQ_Engine_SessionInfo(entry->sesHandle, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &signedOn);
        if (rs == ZQ_RSNoError && update)
            rs = ZQ_Engine_SessionUpdate(entry->sesHandle, sessionExpirySecs, 0, nullptr);
        if (rs != ZQ_RSNoError)
            return failed(op, rs);
    } else {
        /* A session of its own for the user, signed on through the system
         * user without a password. */
        ZQ_Res_Handle session{0, 0};
        {
            // Lives just for this block; the user is signed on through it.
            ZqEngineSystemUser system;
            rs = system.signOn(entry->user, &signedOn);
            if (rs == ZQ_RSNoError) {
                rs = ZQ_Engine_SessionCreate(&signedOn, sessionExpirySecs, 0, &session, nullptr);
                // Without a session nothing would own the new sign-on, so it is signed off here.
                // Once the session exists, the failure path below destroys the session instead.
                if (rs != ZQ_RSNoError)
                    ZQ_Engine_UserSignOff(signedOn);
            }
            if (rs == ZQ_RSNoError) {
                // The entry is the tag, so the end of the session can clear the entry's session
                // fields.
                rs = ZQ_Engine_UserNotifyRegister(signedOn, ZQ_Engine_EventSessionNotify, entry);
                if (rs != ZQ_RSNoError)
                    ZQ_Engine_SessionDestroy(session);
            }
        }
        if (rs != ZQ_RSNoError) {
            /* An entry made for a user who cannot be signed on (one the
             * store does not know) would keep a place in the table for
             * good: a few such names would lock every later user out. */
            if (created) {
                // The name leaves the table before the record is destroyed, since the table points
                // into that record.
                ZQ_HashTable_DeleteDuplicate(userTable, entry->user);
                destroyUser(entry);
            }
            return failed(op, rs);
        }
        // Stored once all steps have succeeded. A half-made session is never visible in the entry,
        // and destroyUser does not look for one after a failure.
        entry->sesHandle = session;
        entry->haveSession = 1;
    }
    if (userHandle != nullptr)
        *userHandle = signedOn;
    if (sesHandle != nullptr)
        *sesHandle = entry->sesHandle;
    return ZQ_RSNoError;
}

// Runs when the session of an entry ends. The entry and its accounts are kept, and the next
// ZQ_Engine_EventSession call finds no session and signs the user on again.
void ZQ_Engine_EventSessionNotify(void *tag)
{
    auto *entry = static_cast<ZQ_Engine_EventUser *>(tag);
    ZQ_TRACE_INFO(kTrace, "EventSessionNotify: session ended");
    entry->haveSession = 0;
    entry->sesHandle = ZQ_Res_Handle{0, 0};
}

ZQ_RS ZQ_Engine_EventSubmit(const ZQ_WCHAR *user, ZQ_Engine_TableJournalEntry *event, ZQ_Res_Handle msgHandle,
                            ZQ_Time *tim)
{
    static const char op[] = "EventSubmit";
    ZQ_TRACE_INFO(kTrace, "%s", op);
    if (!moduleInitialized)
        return failed(op, ZQ_RSNotInitialized);
    if (user == nullptr || event == nullptr || zqTextLength(user, ZQ_ENGINE_USER_LEN) >= ZQ_ENGINE_USER_LEN)
        return failed(op, ZQ_RSInvalidParameter);
    terminateTexts(event);

    // The time works both ways: a null pointer or a zero time means now, and the time used is
    // written back to the caller.
    ZQ_Time when = tim != nullptr ? *tim : ZQ_Time{0, 0};
    if (isZero(when))
        ZQ_Engine_ClockWall(&when);
    if (tim != nullptr)
        *tim = when;

    // The type carries the event's kind together with control bits. They are saved here because
    // the record's type is reduced next to the bare kind or the incident bit, which is what
    // journal, rules and handlers see.
    const uint32_t flags = event->type;
    const bool incident = (flags & ZQ_ENGINE_EVENT_INCIDENT) != 0;
    const uint32_t number = flags & ZQ_ENGINE_EVENT_KIND_MASK;
    event->type = incident ? ZQ_ENGINE_EVENT_INCIDENT : number;

    ZQ_RS rs = ZQ_RSNoError;
    // With the no-journal bit set, neither a session nor any storage is touched here, and the
    // event goes straight to the handlers.
    if ((flags & ZQ_ENGINE_EVENT_NO_JOURNAL) == 0) {
        ZQ_Res_Handle userHandle{0, 0};
        // Called for the user handle the storage calls need; the last argument of 0 leaves the
        // session's expiry alone.
        rs = ZQ_Engine_EventSession(user, &userHandle, nullptr, 0);
        if (rs != ZQ_RSNoError)
            return failed(op, rs);
        if (incident) {
            uint32_t count = 0;
            // The incident's number travels separately, as the record's type now says just that it
            // is an incident.
            rs = ZQ_Engine_AccountIncidentFile(userHandle, user, event->accountType, event->address, number,
                                               event->level, &when, event->subject, &count);
            if (rs != ZQ_RSNoError)
                return failed(op, rs);
            /* A repeat of the account's newest incident is not signalled
             * again. */
            if (count > 1) {
                ZQ_TRACE_INFO(kTrace, "%s: success", op);
                return ZQ_RSNoError;
            }
        } else {
            /* The journal entry and the queue records the rules make are
             * written together or not at all. */
            uint32_t itemCount = 0;
            ZQ_Message_Item *items = nullptr;
            rs = ZQ_Engine_MessageItemsGet(msgHandle, 0, &itemCount, &items);
            // The journal gets its own copy of the time, which it may change. The copy is taken
            // over after the commit, so a failed submission does not report a time that was never
            // stored.
            ZQ_Time journalled = when;
            if (rs == ZQ_RSNoError)
                rs = ZQ_Engine_TableTransactionBegin();
            if (rs == ZQ_RSNoError) {
                rs = ZQ_Engine_Journal(userHandle, &journalled, event, itemCount, items);
                if (rs == ZQ_RSNoError)
                    rs = ZQ_Engine_RuleApply(userHandle, user, &journalled, event);
                // Ended after success and failure alike, with 1 to keep the writes and 0 to drop
                // them. The first error is the one returned; the status of the ending counts if
                // nothing failed before it.
                ZQ_RS ended = ZQ_Engine_TableTransactionEnd(rs == ZQ_RSNoError ? 1 : 0);
                if (rs == ZQ_RSNoError)
                    rs = ended;
            }
            if (rs != ZQ_RSNoError)
                return failed(op, rs);
            // The handlers and the caller now see the time the entry was journalled under.
            when = journalled;
            if (tim != nullptr)
                *tim = when;
        }
    }
    // Runs after the transaction has ended, so handlers find the journal entry stored. A failure
    // here is returned although that entry remains.
    if ((flags & ZQ_ENGINE_EVENT_NO_HANDLERS) == 0) {
        rs = runHandlers(user, *event, when, msgHandle);
        if (rs != ZQ_RSNoError)
            return failed(op, rs);
    }
    ZQ_TRACE_INFO(kTrace, "%s: success", op);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_EventSubmitToAll(ZQ_Engine_TableJournalEntry *event, ZQ_Res_Handle msgHandle, ZQ_Time *tim)
{
    static const char op[] = "EventSubmitToAll";
    ZQ_TRACE_INFO(kTrace, "%s", op);
    if (!moduleInitialized)
        return failed(op, ZQ_RSNotInitialized);
    if (event == nullptr)
        return failed(op, ZQ_RSInvalidParameter);
    // The time is settled once, before the walk, so that all users' submissions start from the
    // same one.
    ZQ_Time when = tim != nullptr ? *tim : ZQ_Time{0, 0};
    if (isZero(when))
        ZQ_Engine_ClockWall(&when);
    if (tim != nullptr)
        *tim = when;

    ZqEngineSystemUser system;
    ZQ_RS rs = system.status();
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    ZQ_WCHAR key[ZQ_ENGINE_USER_LEN] = {};
    // The walk starts with an empty key and the find-first mode, then continues from the last name
    // copied into key.
    uint32_t mode = ZQ_ENGINE_FIND_FIRST;
    for (;;) {
        const ZQ_WCHAR *name = nullptr;
        ZQ_Res_Handle found{0, 0};
        rs = ZQ_Engine_UserFind(system.handle(), key, mode, &name, nullptr, nullptr, &found);
        if (rs != ZQ_RSNoError)
            break;
        // The name is copied before the user is released, because it is needed afterwards as the
        // starting point of the next find.
        bool named = name != nullptr && zqCopyText(key, ZQ_ENGINE_USER_LEN, name);
        if (named) {
            /* Each user gets the event as given: a submission rewrites the
             * record it is handed. */
            ZQ_Engine_TableJournalEntry copy = *event;
            // A copy as well, since the submission may write the journalled time back; one user's
            // time does not carry over to the next.
            ZQ_Time at = when;
            // The status is not looked at, so a failure for one user does not stop the event from
            // reaching the others.
            ZQ_Engine_EventSubmit(key, &copy, msgHandle, &at);
        }
        ZQ_Engine_UserRelease(found, ZQ_ENGINE_RELEASE_ABANDON);
        // Without a usable name the next find would have no new starting point, so the walk ends
        // with an error instead of repeating itself.
        if (!named) {
            rs = ZQ_RSInternalInconsistency;
            break;
        }
        mode = ZQ_ENGINE_FIND_NEXT;
    }
    system.end();
    // "Not found" is the regular end of the walk, after the last user; another status means it
    // broke off.
    if (rs != ZQ_RSNotFound)
        return failed(op, rs);
    // The submissions worked on copies, so the caller's record gets its type reduced here, as a
    // single submission would have done.
    event->type = (event->type & ZQ_ENGINE_EVENT_INCIDENT) != 0 ? ZQ_ENGINE_EVENT_INCIDENT
                                                                 : event->type & ZQ_ENGINE_EVENT_KIND_MASK;
    ZQ_TRACE_INFO(kTrace, "%s: success", op);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_EventSignalAccount(const ZQ_WCHAR *user, const char *accountType, const char *address,
                                   uint8_t signal, uint8_t incident)
{
    static const char op[] = "EventSignalAccount";
    if (!moduleInitialized)
        return failed(op, ZQ_RSNotInitialized);
    // Zero-filled and later copied whole, so the new record has no leftover bytes behind the
    // texts.
    char type[ZQ_ENGINE_ACCOUNT_TYPE_LEN] = {}, addr[ZQ_ENGINE_ADDRESS_LEN] = {};
    if (!zqCopyText(type, sizeof type, accountType) || !zqCopyText(addr, sizeof addr, address))
        return failed(op, ZQ_RSInvalidParameter);
    ZQ_Engine_EventUser *entry = nullptr;
    ZQ_RS rs = findOrAddUser(user, &entry);
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    // An account already listed just gets its two switches replaced. Calling this twice does not
    // list it twice, which would make handlers run twice for one event.
    for (ZQ_ListTag *link = entry->accounts.fwd; link != &entry->accounts; link = link->fwd) {
        ZQ_Engine_EventAccount *account = accountOf(link);
        if (strcmp(account->accountType, type) == 0 && strcmp(account->address, addr) == 0) {
            account->signal = signal ? 1 : 0;
            account->incident = incident ? 1 : 0;
            return ZQ_RSNoError;
        }
    }
    ZQ_Res_Handle handle{0, 0};
    void *payload = nullptr;
    rs = ZQ_Res_Create(ZQ_RES_TYPE_EVENT_ACCOUNT, &handle, &payload);
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    auto *account = static_cast<ZQ_Engine_EventAccount *>(payload);
    account->handle = handle;
    memcpy(account->accountType, type, sizeof type);
    memcpy(account->address, addr, sizeof addr);
    // Any nonzero value is stored as 1. An account with both switches off stays in the list and is
    // passed over when events are delivered.
    account->signal = signal ? 1 : 0;
    account->incident = incident ? 1 : 0;
    ZQ_List_EnQueue(&entry->accounts, &account->list);
    return ZQ_RSNoError;
}

ZQ_RS _ZQ_Engine_EventLibStart(void)
{
    static const char op[] = "EventLibStart";
    if (moduleInitialized)
        return ZQ_RSNoError;
    ZQ_RS rs = ZQ_HashTable_Create(nameCode, nameEqual, ZQ_ENGINE_EVENT_USERS, &userTable);
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    rs = zqEngineResTypesCreate({
        {ZQ_RES_TYPE_EVENT_HANDLER, "Handlers", sizeof(ZQ_Engine_EventRegistration)},
        {ZQ_RES_TYPE_EVENT_USER, "Event User", sizeof(ZQ_Engine_EventUser)},
        {ZQ_RES_TYPE_EVENT_ACCOUNT, "Event Account", sizeof(ZQ_Engine_EventAccount)},
        {ZQ_RES_TYPE_EVENT_INVOCATION, "Events", sizeof(ZQ_Engine_EventInvocation)},
    });
    // The table was made first, so it has to be undone when the resource types cannot be created.
    if (rs != ZQ_RSNoError) {
        ZQ_HashTable_Destroy(&userTable);
        return failed(op, rs);
    }
    ZQ_List_Init(&registrations);
    int32_t expiry = ZQ_Engine_ConfigInt("/engine/signals/session_expiry_secs", 300);
    // A zero or negative setting becomes 0, as a direct conversion of -5 would give a huge
    // unsigned value; 600 stays 600.
    sessionExpirySecs = expiry > 0 ? static_cast<uint32_t>(expiry) : 0;
    // From here on other components reach this one through hooks: accounts report their
    // signalling, and alerts file incidents.
    _ZQ_Engine_AccountHooks.eventSignalAccount = ZQ_Engine_EventSignalAccount;
    _ZQ_Engine_IncidentFileSet(fileIncident);
    moduleInitialized = true;
    ZQ_TRACE_INFO(kTrace, "%s: success", op);
    return ZQ_RSNoError;
}

ZQ_RS _ZQ_Engine_EventLibStop(void)
{
    static const char op[] = "EventLibStop";
    if (!moduleInitialized)
        return ZQ_RSNoError;
    _ZQ_Engine_IncidentFileSet(nullptr);
    // Cleared just when it still holds this component's function, so a hook set by somebody else
    // survives.
    if (_ZQ_Engine_AccountHooks.eventSignalAccount == ZQ_Engine_EventSignalAccount)
        _ZQ_Engine_AccountHooks.eventSignalAccount = nullptr;
    moduleInitialized = false;

    /* What the modules left behind: calls still pending and registrations
     * never removed. */
    for (ZQ_Res_Handle handle : handlesOf(ZQ_RES_TYPE_EVENT_INVOCATION)) {
        void *payload = nullptr;
        if (ZQ_Res_Find(ZQ_RES_TYPE_EVENT_INVOCATION, handle, &payload) == ZQ_RSNoError) {
            ZQ_TRACE_WARN(kTrace, "%s: handler call still pending", op);
            // Unlocks the message as well, which the handler can no longer do because the module
            // is already marked as stopped.
            endInvocation(static_cast<ZQ_Engine_EventInvocation *>(payload));
        }
    }
    while (ZQ_ListTag *link = ZQ_List_DeQueue(&registrations)) {
        ZQ_Engine_EventRegistration *reg = registrationOf(link);
        // The name is traced before the record holding it is destroyed.
        ZQ_TRACE_WARN(kTrace, "%s: handler '%s' still registered", op, reg->name);
        ZQ_Res_Handle handle = reg->handle;
        ZQ_Res_Destroy(ZQ_RES_TYPE_EVENT_HANDLER, &handle);
    }
    for (ZQ_Res_Handle handle : handlesOf(ZQ_RES_TYPE_EVENT_USER)) {
        void *payload = nullptr;
        // Drops the accounts with the user and withdraws the session notification, so a session
        // that outlives the component no longer calls into it.
        if (ZQ_Res_Find(ZQ_RES_TYPE_EVENT_USER, handle, &payload) == ZQ_RSNoError)
            destroyUser(static_cast<ZQ_Engine_EventUser *>(payload));
    }
    ZQ_HashTable_Destroy(&userTable);
    // Destroyed last, after the loops above have removed the records of these types.
    const ZQ_RS rs = zqEngineResTypesDestroy(
        {ZQ_RES_TYPE_EVENT_ACCOUNT, ZQ_RES_TYPE_EVENT_USER, ZQ_RES_TYPE_EVENT_HANDLER, ZQ_RES_TYPE_EVENT_INVOCATION});
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    ZQ_TRACE_INFO(kTrace, "%s: success", op);
    return ZQ_RSNoError;
}
