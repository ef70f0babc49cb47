/* Accounts: the account store's registration, the release that keeps a
 * live account in step with its record, the activation of every account at
 * engine connect, and the incident history kept in the account entry. */
#include <string.h>

#include "engine_failed.h"
#include "engine_internal.h"
#include "store_facade.h"
#include "system_user.h"
#include "zq_account.h"
#include "zq_alert.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_text.h"
#include "zq_trace.h"
#include "zq_user.h"
#include "account_internal.h"

// Passes account calls on to the one registered store and keeps the account's type, its queue
// timer and its event signalling in step with the record. A release reads the held record, tells
// the type, sets the queue and the signalling through the hooks, and only then hands the record to
// the store. The walks over accounts run as the system user and copy each account's key before
// releasing it, since the next find starts from that key. Incidents are merged into the entry and
// stored without telling the type.
ZQ_Engine_AccountHooks _ZQ_Engine_AccountHooks = {nullptr, nullptr, nullptr};

namespace {

const char kTrace[] = "Engine:Account";
// Goes with the incident number below into the alert raised when an account cannot be activated at
// connect.
const char kAlertModule[] = "Accounts";
constexpr uint32_t kAlertActivateFailed = 59;

/* The single registration of the account store; its resource type is made
 * with the account types. */
ZqEngineSingleStore<ZQ_Engine_AccountHandler, ZQ_Engine_AccountFunctions> store{
    kTrace, ZQ_RES_TYPE_ACCOUNT_HANDLER, ZQ_RSWrongState, ZqStoreRemoval::Begun,
    [] { return _ZQ_Engine_AccountInitialized() != FALSE; }};

ZQ_ENGINE_FAILED_HELPER(kTrace)

const char *printable(const ZQ_WCHAR *text)
{
    // The null check comes first, so a trace line can be written even for a call that came without
    // a user.
    return text != nullptr ? ZQ_WChar_ToUtf8String(text) : "(none)";
}

const char *printable(const char *text)
{
    return text != nullptr ? text : "(none)";
}

// True only for a non-null entry, so callers may read info->inactive right after it without a
// check of their own.
bool sendsOrNotifies(const ZQ_Engine_TableAccountEntry *info)
{
    return info != nullptr && (info->flags & (ZQ_ENGINE_ACCOUNT_SENDS | ZQ_ENGINE_ACCOUNT_NOTIFIES)) != 0;
}

/* The queue and event hooks; a missing hook does nothing. */
ZQ_RS queueSwitch(bool on, const ZQ_WCHAR *user, const char *accountType, const char *address)
{
    // With no queue component running the hook is NULL and the answer is ZQ_RSNoError, so accounts
    // can still be stored and activated.
    auto hook = on ? _ZQ_Engine_AccountHooks.queueActivate : _ZQ_Engine_AccountHooks.queueDeactivate;
    return hook != nullptr ? hook(user, accountType, address) : ZQ_RSNoError;
}

// The hook takes both settings in one call, so a caller has to pass the two together; false for
// both ends all signalling of the account.
ZQ_RS signalSet(const ZQ_WCHAR *user, const char *accountType, const char *address, bool signal, bool incident)
{
    auto hook = _ZQ_Engine_AccountHooks.eventSignalAccount;
    return hook != nullptr ? hook(user, accountType, address, signal ? 1 : 0, incident ? 1 : 0) : ZQ_RSNoError;
}

// Derives both settings from the entry's flags alone; the inactive mark plays no part here. A null
// entry counts as flags 0 and switches both off.
ZQ_RS signalFrom(const ZQ_WCHAR *user, const char *accountType, const char *address,
                 const ZQ_Engine_TableAccountEntry *info)
{
    uint32_t flags = info != nullptr ? info->flags : 0;
    return signalSet(user, accountType, address, (flags & ZQ_ENGINE_ACCOUNT_SIGNALS) != 0,
                     (flags & ZQ_ENGINE_ACCOUNT_INCIDENTS) != 0);
}

/* A signed-on administrator (the system user is one). */
bool isAdministrator(ZQ_Res_Handle userHandle)
{
    uint8_t signedOn = 0;
    ZQ_Engine_TableUserEntry *info = nullptr;
    // A handle that cannot be queried counts as no administrator, so a failed query narrows what
    // the caller may see and does not widen it.
    if (ZQ_Engine_UserQuery(userHandle, nullptr, &signedOn, &info, nullptr) != ZQ_RSNoError)
        return false;
    return signedOn != 0 && info != nullptr && info->administrator != 0;
}

// Copies at most size - 1 characters and fills the rest of the field with zeros, so the result is
// terminated and holds no remains of a longer earlier text. With size 4, "abcdef" becomes "abc"
// and one zero. A null text clears the whole field.
template <typename C>
void copyText(C *field, size_t size, const C *text)
{
    size_t n = 0;
    if (text != nullptr)
        while (n + 1 < size && text[n] != 0)
            n++;
    // With a null text n is 0, and memcpy must not be given a null source even for zero bytes.
    if (n > 0)
        memcpy(field, text, n * sizeof(C));
    memset(field + n, 0, (size - n) * sizeof(C));
}

/* The activation of one account at connect; a failure of the queue or the
 * signalling ends the walk, a failure of the type does not. */
ZQ_RS activateOne(const ZQ_WCHAR *user, const char *accountType, const char *address,
                  ZQ_Engine_TableAccountEntry *info, ZQ_Res_Handle items)
{
    ZQ_RS rs = ZQ_Engine_AccountActivate(ZQ_ENGINE_ACCOUNT_CHANGE_CREATED, user, accountType, address, info, items);
    // An account whose type fails gets an alert, and its queue and signalling are left alone;
    // ZQ_RSNoError lets the caller's walk go on to the next account.
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_WARN(kTrace, "AccountActivateAll: %s %s:%s not activated (%s)", printable(user),
                      printable(accountType), printable(address), ZQ_RS_ToString(rs));
        ZQ_Engine_Alert(ZQ_ALERT_FAILURE, __FILE__, __LINE__,
                        ZQ_Engine_AlertIncidentParamsFunc(kAlertModule, kAlertActivateFailed, user, accountType,
                                                          address, ZQ_Engine_AlertParamString(ZQ_RS_ToString(rs))));
        return ZQ_RSNoError;
    }
    // An inactive account's queue timer is simply not switched on here, while its signalling is
    // still set from its flags below.
    if (sendsOrNotifies(info) && !info->inactive) {
        rs = queueSwitch(true, user, accountType, address);
        if (rs != ZQ_RSNoError)
            return rs;
    }
    return signalFrom(user, accountType, address, info);
}

// Compares exactly, within a bound of ZQ_ENGINE_USER_LEN characters, so a field without a
// terminator is not read past its end. A null on either side matches nothing, not even another
// null.
bool sameUser(const ZQ_WCHAR *a, const ZQ_WCHAR *b)
{
    if (a == nullptr || b == nullptr)
        return false;
    size_t i = 0;
    while (i < ZQ_ENGINE_USER_LEN && a[i] != 0 && a[i] == b[i])
        i++;
    // The loop stops at the bound, at a's terminator or at the first difference. For "ann" and
    // "anna" it stops at i = 3, where zero and 'a' differ, so the answer is false; two equal names
    // stop with zero on both sides.
    return i == ZQ_ENGINE_USER_LEN || a[i] == b[i];
}

/* Whether the user's record is stored (a table that cannot be read, or
 * none, counts as holding it: only a user known to be gone loses their
 * accounts). */
bool userExists(const ZQ_WCHAR *user)
{
    ZQ_Res_Handle table{0, 0};
    if (user == nullptr || ZQ_Engine_TableOpen(ZQ_ENGINE_TABLE_USERS, &table) != ZQ_RSNoError)
        return true;
    ZQ_Engine_TableUserKey key;
    memset(&key, 0, sizeof key);
    copyText(key.user, ZQ_ENGINE_USER_LEN, user);
    ZQ_Engine_TableUserEntry entry;
    // Only receives the variable part of the user record; its content is not used. Being static it
    // takes no stack, but all calls share it.
    static uint8_t var[ZQ_ENGINE_VAR_MAX_USER];
    uint32_t varSize = 0;
    const ZQ_RS rs = ZQ_Engine_TableFind(table, ZQ_ENGINE_FIND_EXACT, nullptr, &key, &entry, sizeof var, &varSize, var);
    ZQ_Engine_TableClose(table);
    // Only ZQ_RSNotFound proves the user gone; any other failure of the find counts as existing.
    return rs != ZQ_RSNotFound;
}

}  // namespace

/* ---- Internal ---- */

ZQ_RS _ZQ_Engine_AccountStoreCheck(void)
{
    return store.registered() != nullptr ? ZQ_RSNoError : ZQ_RSNotInitialized;
}

// The strings belong to the held record, so they must be used before the account is released. The
// three null arguments leave out the entry, the items and the new mark.
ZQ_RS _ZQ_Engine_AccountLookup(ZQ_Res_Handle accountHandle, const ZQ_WCHAR **user, const char **accountType,
                               const char **address)
{
    ZQ_Engine_AccountHandler *handler = store.registered();
    if (handler == nullptr)
        return ZQ_RSNotInitialized;
    if (handler->functions.query == nullptr)
        return ZQ_RSWrongState;
    return handler->functions.query(accountHandle, user, accountType, address, nullptr, nullptr, nullptr);
}

// Walks the accounts from the user's first key onwards and commits each active one with its
// inactive mark set. The commit goes through ZQ_Engine_AccountRelease, which tells the type of a
// change and switches the queue timer off before the record is stored. Accounts already inactive
// are abandoned untouched, so a repeated call after an interrupted one carries on with what is
// left.
ZQ_RS _ZQ_Engine_AccountsOfUserStop(const ZQ_WCHAR *user)
{
    const char *op = "AccountsOfUserStop";
    ZQ_Engine_AccountHandler *handler = store.registered();
    if (handler == nullptr || user == nullptr)
        return ZQ_RSNoError;
    ZQ_TRACE_INFO(kTrace, "%s: %s", op, printable(user));
    // The walk needs an administrator's handle, because ZQ_Engine_AccountFind drops the all-users
    // flag for anyone else.
    ZqEngineSystemUser system;
    ZQ_RS rs = system.status();
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    ZQ_Field_AccountKey key;
    // Type and address start out empty, so the first find begins from the user's name alone; after
    // that the key holds the last account found.
    memset(&key, 0, sizeof key);
    copyText(key.user, ZQ_ENGINE_USER_LEN, user);
    uint32_t mode = ZQ_ENGINE_FIND_SCAN;
    uint32_t stopped = 0;
    for (;;) {
        const ZQ_WCHAR *owner = nullptr;
        const char *accountType = nullptr, *address = nullptr;
        ZQ_Engine_TableAccountEntry *info = nullptr;
        ZQ_Res_Handle account{0, 0};
        rs = ZQ_Engine_AccountFind(system.handle(), key.user, key.accountType, key.address,
                                   ZQ_ENGINE_FIND_ALL_USERS | mode, &owner, &accountType, &address, &info, nullptr,
                                   &account);
        if (rs != ZQ_RSNoError)
            break;
        mode = ZQ_ENGINE_FIND_NEXT;
        // The find spans all users, so the first account of another owner marks the end of this
        // user's accounts. It is abandoned unchanged, and ZQ_RSNotFound makes this end look the
        // same as the end of the table.
        if (!sameUser(owner, key.user)) {
            ZQ_Engine_AccountRelease(account, ZQ_ENGINE_RELEASE_ABANDON);
            rs = ZQ_RSNotFound;
            break;
        }
        // Must come before the release, because accountType and address point into the record that
        // the release gives up.
        copyText(key.accountType, ZQ_ENGINE_ACCOUNT_TYPE_LEN, accountType);
        copyText(key.address, ZQ_ENGINE_ADDRESS_LEN, address);
        if (info == nullptr || info->inactive) {
            ZQ_Engine_AccountRelease(account, ZQ_ENGINE_RELEASE_ABANDON);
            continue;
        }
        info->inactive = 1;
        rs = ZQ_Engine_AccountRelease(account, ZQ_ENGINE_RELEASE_COMMIT);
        // A failed commit ends the walk and is returned; accounts stopped before it stay stopped.
        if (rs != ZQ_RSNoError)
            break;
        stopped++;
    }
    system.end();
    // ZQ_RSNotFound is the normal way out of the loop, also for a user without accounts; anything
    // else is a real failure.
    if (rs != ZQ_RSNotFound)
        return failed(op, rs);
    ZQ_TRACE_INFO(kTrace, "%s: success, %u accounts stopped", op, stopped);
    return ZQ_RSNoError;
}

/* ---- The account store ---- */

ZQ_RS ZQ_Engine_AccountHandlerAdd(ZQ_Engine_AccountFindFunc find, ZQ_Engine_AccountQueryFunc query,
                                  ZQ_Engine_AccountReleaseFunc release, ZQ_Engine_AccountRefFindFunc findRef,
                                  ZQ_Engine_AccountRefReleaseFunc releaseRef, ZQ_Res_Handle *handle)
{
    return store.add("AccountHandlerAdd", ZQ_Engine_AccountFunctions{find, query, release, findRef, releaseRef},
                     handle);
}

ZQ_RS ZQ_Engine_AccountHandlerRemove(ZQ_Res_Handle handle)
{
    return store.remove("AccountHandlerRemove", handle);
}

// The store does the search; this adds the check on walking across users. Its result is handed
// back as it is, so a walk can take ZQ_RSNotFound as its end.
ZQ_RS ZQ_Engine_AccountFind(ZQ_Res_Handle userHandle, const ZQ_WCHAR *userKey, const char *accountTypeKey,
                            const char *addressKey, uint32_t flags, const ZQ_WCHAR **userName,
                            const char **accountTypeName, const char **addressName,
                            ZQ_Engine_TableAccountEntry **accountInfo, ZQ_Res_Handle *accountItems,
                            ZQ_Res_Handle *accountHandle)
{
    const char *op = "AccountFind";
    ZQ_Engine_AccountFindFunc find = nullptr;
    ZQ_RS rs = store.slotFor(op, &ZQ_Engine_AccountFunctions::find, &find);
    if (rs != ZQ_RSNoError)
        return rs;
    /* Account items hold channel passwords: only an administrator walks
     * across users. */
    if ((flags & ZQ_ENGINE_FIND_ALL_USERS) && !isAdministrator(userHandle)) {
        ZQ_TRACE_WARN(kTrace, "%s: all users for administrators only, flag ignored", op);
        // The call is not refused: it goes on as a find without the all-users flag.
        flags &= ~ZQ_ENGINE_FIND_ALL_USERS;
    }
    return find(userHandle, userKey, accountTypeKey, addressKey, flags, userName, accountTypeName, addressName,
                accountInfo, accountItems, accountHandle);
}

ZQ_RS ZQ_Engine_AccountQuery(ZQ_Res_Handle accountHandle, const ZQ_WCHAR **name, const char **accountType,
                             const char **address, ZQ_Engine_TableAccountEntry **info, ZQ_Res_Handle *msg,
                             uint8_t *isNew)
{
    return store.call("AccountQuery", &ZQ_Engine_AccountFunctions::query, ZqStoreAnswer::Untraced, accountHandle, name,
                      accountType, address, info, msg, isNew);
}

// Ends the hold on an account and, for a commit or delete, first brings the live account in line
// with the record. The store is written last, so when the type, the queue or the signalling fails,
// the record is abandoned and the caller gets the error. The handle is used up on every path that
// reaches the store's release.
ZQ_RS ZQ_Engine_AccountRelease(ZQ_Res_Handle accountHandle, uint16_t commit)
{
    const char *op = "AccountRelease";
    ZQ_TRACE_INFO(kTrace, "%s: %u", op, commit);
    const ZQ_Engine_AccountFunctions *functions = nullptr;
    ZQ_RS rs = store.functionsFor(op, &functions);
    if (rs != ZQ_RSNoError)
        return rs;
    if (functions->query == nullptr || functions->release == nullptr)
        return failed(op, ZQ_RSWrongState);
    const ZQ_WCHAR *user = nullptr;
    const char *accountType = nullptr, *address = nullptr;
    ZQ_Engine_TableAccountEntry *info = nullptr;
    ZQ_Res_Handle items{0, 0};
    uint8_t isNew = 0;
    // The values are views into the held record, so all work with them has to be done before the
    // release below.
    rs = functions->query(accountHandle, &user, &accountType, &address, &info, &items, &isNew);
    if (rs != ZQ_RSNoError) {
        /* Whatever the store still holds under the handle is let go. */
        functions->release(accountHandle, ZQ_ENGINE_RELEASE_ABANDON);
        return failed(op, rs);
    }
    uint32_t change = 0;
    // Turns the release mode and the new mark into the change the type is told: commit of a new
    // record gives CREATED, commit of a stored one CHANGED, delete of a stored one DELETED.
    // Abandoning tells nobody and returns at once.
    switch (commit) {
    case ZQ_ENGINE_RELEASE_ABANDON:
        return functions->release(accountHandle, ZQ_ENGINE_RELEASE_ABANDON);
    case ZQ_ENGINE_RELEASE_DELETE:
        /* A record that was never stored has nothing to delete. */
        if (isNew)
            return functions->release(accountHandle, ZQ_ENGINE_RELEASE_ABANDON);
        change = ZQ_ENGINE_ACCOUNT_CHANGE_DELETED;
        break;
    case ZQ_ENGINE_RELEASE_COMMIT:
        change = isNew ? ZQ_ENGINE_ACCOUNT_CHANGE_CREATED : ZQ_ENGINE_ACCOUNT_CHANGE_CHANGED;
        break;
    default:
        // An unknown mode skips the activation and the hooks, and the record is abandoned below.
        rs = ZQ_RSWrongState;
        break;
    }
    if (rs == ZQ_RSNoError)
        rs = ZQ_Engine_AccountActivate(change, user, accountType, address, info, items);
    if (rs == ZQ_RSNoError) {
        if (change == ZQ_ENGINE_ACCOUNT_CHANGE_DELETED) {
            /* A deleted account has no queue to work and nothing to be
             * signalled of. */
            if (sendsOrNotifies(info))
                rs = queueSwitch(false, user, accountType, address);
            if (rs == ZQ_RSNoError)
                rs = signalSet(user, accountType, address, false, false);
        } else {
            // The timer follows the inactive mark: a commit with inactive set to 1 switches it
            // off, with 0 on. Accounts that neither send nor notify have their timer left alone.
            if (sendsOrNotifies(info))
                rs = queueSwitch(!info->inactive, user, accountType, address);
            if (rs == ZQ_RSNoError)
                rs = signalFrom(user, accountType, address, info);
        }
    }
    if (rs != ZQ_RSNoError) {
        functions->release(accountHandle, ZQ_ENGINE_RELEASE_ABANDON);
        return failed(op, rs);
    }
    /* The store frees the record whatever it answers. */
    rs = functions->release(accountHandle, commit);
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    ZQ_TRACE_INFO(kTrace, "%s: success", op);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_AccountRefFind(ZQ_Res_Handle acctHandle, const char *msgIdKey, uint32_t flags,
                               const char **msgIdValue, ZQ_Engine_TableReferenceEntry **refInfo,
                               ZQ_Res_Handle *refHandle)
{
    return store.call("AccountRefFind", &ZQ_Engine_AccountFunctions::findRef, ZqStoreAnswer::Untraced, acctHandle,
                      msgIdKey, flags, msgIdValue, refInfo, refHandle);
}

// Hands the mode straight to the store; unlike an account release, nothing is told to the
// account's type, queue or signalling.
ZQ_RS ZQ_Engine_AccountRefRelease(ZQ_Res_Handle refHandle, uint16_t commit)
{
    return store.call("AccountRefRelease", &ZQ_Engine_AccountFunctions::releaseRef, ZqStoreAnswer::Untraced,
                      refHandle, commit);
}

/* ---- Activation ---- */

ZQ_RS ZQ_Engine_AccountActivate(uint32_t op, const ZQ_WCHAR *user, const char *acctType, const char *address,
                                ZQ_Engine_TableAccountEntry *info, ZQ_Res_Handle msg)
{
    // The type table exists only between start and stop, so this check has to precede the lookup.
    if (!_ZQ_Engine_AccountInitialized())
        return failed("AccountActivate", ZQ_RSNotInitialized);
    // A name must leave room for its terminator within ZQ_ENGINE_ACCOUNT_TYPE_LEN, so a name of
    // exactly that length is already refused.
    if (acctType == nullptr || strlen(acctType) >= ZQ_ENGINE_ACCOUNT_TYPE_LEN)
        return failed("AccountActivate", ZQ_RSInvalidParameter);
    ZQ_Engine_AccountType *type = _ZQ_Engine_AccountTypeFind(acctType);
    // A type that is unregistered, not active or without a change function counts as success.
    // Accounts of such a type can therefore still be stored, changed and deleted.
    if (type == nullptr || !type->active || type->change == nullptr) {
        ZQ_TRACE_INFO(kTrace, "AccountActivate: %s not told", acctType);
        return ZQ_RSNoError;
    }
    // The type gets its own tag back along with the change. Its failure is returned to the caller:
    // a release then abandons the record, while the walk at connect raises an alert and goes on.
    ZQ_RS rs = type->change(type->accountTypeTag, op, user, address, info, msg);
    if (rs != ZQ_RSNoError)
        return failed("AccountActivate", rs);
    return ZQ_RSNoError;
}

// Visits each stored account once and tells its type CREATED, as if it had just been made, then
// sets queue and signalling. Nothing is written: each record is released as abandoned.
ZQ_RS ZQ_Engine_AccountActivateAll(void)
{
    const char *op = "AccountActivateAll";
    ZQ_TRACE_INFO(kTrace, "%s", op);
    if (!_ZQ_Engine_AccountInitialized())
        return failed(op, ZQ_RSNotInitialized);
    ZQ_Engine_AccountHandler *handler = store.registered();
    if (handler == nullptr) {
        /* No store, no stored accounts. */
        ZQ_TRACE_INFO(kTrace, "%s: no account store", op);
        return ZQ_RSNoError;
    }
    // A copy of the function table, so the loop works with the same functions throughout and does
    // not go back to the handler.
    const ZQ_Engine_AccountFunctions functions = handler->functions;
    if (functions.find == nullptr || functions.release == nullptr)
        return failed(op, ZQ_RSWrongState);
    ZqEngineSystemUser system;
    ZQ_RS rs = system.status();
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    ZQ_Field_AccountKey key;
    memset(&key, 0, sizeof key);
    uint32_t flags = ZQ_ENGINE_FIND_ALL_USERS | ZQ_ENGINE_FIND_FIRST;
    uint32_t count = 0;
    for (;;) {
        const ZQ_WCHAR *user = nullptr;
        const char *accountType = nullptr, *address = nullptr;
        ZQ_Engine_TableAccountEntry *info = nullptr;
        ZQ_Res_Handle items{0, 0}, account{0, 0};
        rs = functions.find(system.handle(), key.user, key.accountType, key.address, flags, &user, &accountType,
                            &address, &info, &items, &account);
        if (rs != ZQ_RSNoError)
            break;
        // Counts accounts visited, including those of deleted users and those whose type failed,
        // so the final trace is not a count of working accounts.
        count++;
        /* A deleted user's account (a stop cut short by a crash) works
         * for no one. */
        rs = userExists(user) ? activateOne(user, accountType, address, info, items) : ZQ_RSNoError;
        // The key is copied while the record is still held, as the three strings point into it;
        // the next find continues after this key.
        copyText(key.user, ZQ_ENGINE_USER_LEN, user);
        copyText(key.accountType, ZQ_ENGINE_ACCOUNT_TYPE_LEN, accountType);
        copyText(key.address, ZQ_ENGINE_ADDRESS_LEN, address);
        functions.release(account, ZQ_ENGINE_RELEASE_ABANDON);
        if (rs != ZQ_RSNoError)
            break;
        flags = ZQ_ENGINE_FIND_ALL_USERS | ZQ_ENGINE_FIND_NEXT;
    }
    system.end();
    // Running out of accounts ends the walk with ZQ_RSNotFound, so an empty store is a success
    // with count 0.
    if (rs != ZQ_RSNotFound)
        return failed(op, rs);
    ZQ_TRACE_INFO(kTrace, "%s: success, %u accounts", op, count);
    return ZQ_RSNoError;
}

/* ---- Incidents ---- */

ZQ_RS ZQ_Engine_AccountIncidentMerge(ZQ_Engine_TableAccountEntry *info, uint32_t id, int32_t level,
                                     const ZQ_Time *time, const ZQ_WCHAR *description, uint32_t *count)
{
    if (info == nullptr)
        return failed("AccountIncidentMerge", ZQ_RSInvalidParameter);
    // Declared outside the if because time may point to it until the end of the method.
    ZQ_Time now;
    if (time == nullptr)
        time = ZQ_Time_Now(&now);
    ZQ_Engine_TableAccountIncident *slots = info->incidents;
    if (slots[0].id == id) {
        slots[0].count++;
        slots[0].last = *time;
        slots[0].level = level;
    } else {
        // Moves all slots but the last down by one, so the oldest incident drops out. The ranges
        // overlap, which memmove allows and memcpy does not.
        memmove(&slots[1], &slots[0], (ZQ_ENGINE_ACCOUNT_INCIDENTS_MAX - 1) * sizeof slots[0]);
        // After the move slot 0 still holds the previous incident, so it is cleared before the new
        // one is filled in.
        memset(&slots[0], 0, sizeof slots[0]);
        slots[0].last = *time;
        slots[0].count = 1;
        slots[0].level = level;
        slots[0].id = id;
    }
    // Done for both cases, so a repeated incident shows the text, level and time of its latest
    // report; a null description clears the text.
    copyText(slots[0].subject, ZQ_ENGINE_SUBJECT_LEN, description);
    if (count)
        *count = slots[0].count;
    return ZQ_RSNoError;
}

// Finds the exact account, merges the incident into its entry and commits it in one go. The handle
// of the user goes to the store unchanged.
ZQ_RS ZQ_Engine_AccountIncidentFile(ZQ_Res_Handle userHandle, const ZQ_WCHAR *user, const char *accountType,
                                    const char *address, uint32_t id, int32_t level, const ZQ_Time *time,
                                    const ZQ_WCHAR *description, uint32_t *count)
{
    const char *op = "AccountIncidentFile";
    ZQ_TRACE_INFO(kTrace, "%s: %s %s:%s %u", op, printable(user), printable(accountType), printable(address), id);
    const ZQ_Engine_AccountFunctions *functions = nullptr;
    ZQ_RS rs = store.functionsFor(op, &functions);
    if (rs != ZQ_RSNoError)
        return rs;
    if (functions->find == nullptr || functions->release == nullptr)
        return failed(op, ZQ_RSWrongState);
    ZQ_Engine_TableAccountEntry *info = nullptr;
    ZQ_Res_Handle account{0, 0};
    rs = functions->find(userHandle, user, accountType, address, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr,
                         &info, nullptr, &account);
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    // The merge also refuses a null entry, so a find that succeeds without giving one ends in the
    // abandon below. The count is already set here, before the commit, and stands for a stored
    // value only when the method returns ZQ_RSNoError.
    rs = ZQ_Engine_AccountIncidentMerge(info, id, level, time, description, count);
    if (rs != ZQ_RSNoError) {
        functions->release(account, ZQ_ENGINE_RELEASE_ABANDON);
        return failed(op, rs);
    }
    // Calls the store's own release and not ZQ_Engine_AccountRelease: a new incident does not
    // change how the account works, so its type, queue timer and signalling are not touched.
    rs = functions->release(account, ZQ_ENGINE_RELEASE_COMMIT);
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    ZQ_TRACE_INFO(kTrace, "%s: success", op);
    return ZQ_RSNoError;
}
