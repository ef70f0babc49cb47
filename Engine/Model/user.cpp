/* Users: the user store registrations, the engine user handles that wrap
 * the stores' handles, and the notifications tied to those handles. */
#include <stddef.h>
#include <string.h>

#include "engine_internal.h"
#include "store_facade.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_text.h"
#include "zq_trace.h"
#include "zq_user.h"
#include "account_internal.h"
#include "user_internal.h"

#include <algorithm>
#include <vector>

namespace {

const char kTrace[] = "Engine:User";

struct UserStore {
    using Handler = ZQ_Engine_UserHandler;
    using Object = ZQ_Engine_User;
    using Functions = ZQ_Engine_UserFunctions;
    static constexpr ZQ_ListTag Handler::*objects = &Handler::users;
    static const Functions &functions(const Object &user) { return user.handler->functions; }
    static ZQ_Res_Handle storeHandle(const Object &user) { return user.userHandle; }
};
/* The user store registrations and the engine user handles. */
ZqEngineRoutedStore<UserStore> users{kTrace, ZQ_RES_TYPE_USER_HANDLER, ZQ_RES_TYPE_USER, ZQ_RSUnsupportedOperation};

ZQ_Engine_User *userOf(ZQ_ListTag *link)
{
    return ZQ_LIST_RECORD(link, ZQ_Engine_User, list);
}

ZQ_Engine_UserNotify *notifyOf(ZQ_ListTag *link)
{
    return ZQ_LIST_RECORD(link, ZQ_Engine_UserNotify, list);
}

const char *printable(const ZQ_WCHAR *text)
{
    return text != nullptr ? ZQ_WChar_ToUtf8String(text) : "(none)";
}

ZQ_RS failed(const char *operation, ZQ_RS rs)
{
    return users.fail(operation, rs);
}

/* A registration that is not being removed and has the slot. */
template <typename Fn>
auto serving(Fn ZQ_Engine_UserFunctions::*slot)
{
    return [slot](const ZQ_Engine_UserHandler &handler) {
        return !handler.removing && handler.functions.*slot != nullptr;
    };
}

/* How a store handle is given back when no engine handle can be made for
 * it. */
enum class Undo { Release, SignOff };

/* Wraps a store handle in a new engine user handle of the registration. */
ZQ_RS wrap(const char *operation, ZQ_Engine_UserHandler *handler, ZQ_Res_Handle storeHandle, Undo undo,
           ZQ_Res_Handle *userHandle)
{
    ZQ_Engine_User *user = nullptr;
    ZQ_RS rs = users.wrap(handler, &user);
    if (rs != ZQ_RSNoError) {
        /* The store must not keep a record that nobody can end. */
        if (undo == Undo::Release && handler->functions.release != nullptr)
            handler->functions.release(storeHandle, ZQ_ENGINE_RELEASE_ABANDON);
        else if (undo == Undo::SignOff && handler->functions.signOff != nullptr)
            handler->functions.signOff(storeHandle);
        return failed(operation, rs);
    }
    user->handler = handler;
    user->userHandle = storeHandle;
    user->ending = 0;
    ZQ_List_Init(&user->notifyList);
    *userHandle = user->handle;
    ZQ_TRACE_INFO(kTrace, "%s: success", operation);
    return ZQ_RSNoError;
}

/* Ends an engine user handle: the store's release (or sign-off), every
 * notification newest first, then the handle itself. The store's status is
 * the result; the handle ends whatever it is. */
ZQ_RS endUser(ZQ_Engine_User *user, bool signOff, uint16_t commit)
{
    user->ending = 1;
    /* Off the registration's list at once, so that a removal of the
     * registration from inside a notification does not end it twice. */
    ZQ_List_Delete(&user->list);
    const ZQ_Engine_UserFunctions functions = user->handler->functions;
    ZQ_RS rs = ZQ_RSNoError;
    if (signOff) {
        if (functions.signOff != nullptr)
            rs = functions.signOff(user->userHandle);
        if (rs != ZQ_RSNoError)
            ZQ_TRACE_WARN(kTrace, "UserSignOff: module returned %d", rs);
    } else {
        if (functions.release != nullptr)
            rs = functions.release(user->userHandle, commit);
        if (rs != ZQ_RSNoError)
            ZQ_TRACE_WARN(kTrace, "UserRelease: module returned '%s'", ZQ_RS_ToString(rs));
    }
    /* Each registration leaves the list before its call and is destroyed by
     * handle after it, so a routine may deregister or withdraw freely. */
    ZQ_ListTag *link;
    while ((link = ZQ_List_DeQueue(&user->notifyList)) != nullptr) {
        ZQ_Engine_UserNotify *entry = notifyOf(link);
        ZQ_Res_Handle entryHandle = entry->handle;
        entry->notify(entry->tag);
        ZQ_Res_Destroy(ZQ_RES_TYPE_USER_NOTIFY, &entryHandle);
    }
    ZQ_Res_Handle handle = user->handle;
    ZQ_Res_Destroy(ZQ_RES_TYPE_USER, &handle);
    return rs;
}

ZQ_RS endHandle(const char *operation, ZQ_Res_Handle userHandle, bool signOff, uint16_t commit)
{
    ZQ_TRACE_INFO(kTrace, "%s %s", operation, ZQ_Res_HandleToString(userHandle));
    ZQ_Engine_User *user = nullptr;
    ZQ_RS rs = users.lookup(operation, userHandle, &user);
    if (rs != ZQ_RSNoError)
        return rs;
    if (user->ending)
        return failed(operation, ZQ_RSWrongState);
    /* The name of a user being deleted, for the accounts to stop. */
    ZQ_WCHAR name[ZQ_ENGINE_USER_LEN] = {};
    const ZQ_WCHAR *stored = nullptr;
    if (!signOff && commit == ZQ_ENGINE_RELEASE_DELETE && user->handler->functions.query != nullptr &&
        user->handler->functions.query(user->userHandle, &stored, nullptr, nullptr, nullptr) == ZQ_RSNoError &&
        stored != nullptr)
        for (size_t i = 0; i + 1 < ZQ_ENGINE_USER_LEN && stored[i] != 0; i++)
            name[i] = stored[i];
    rs = endUser(user, signOff, commit);
    if (rs != ZQ_RSNoError)
        return failed(operation, rs);
    /* Deleted: the user's accounts work for no one from now on. A failure
     * here is traced; the next start does not run them either. */
    if (name[0] != 0)
        _ZQ_Engine_AccountsOfUserStop(name);
    ZQ_TRACE_INFO(kTrace, "%s: success", operation);
    return ZQ_RSNoError;
}

/* TRUE when the store says the user is signed on and an administrator. */
bool signedOnAdministrator(const ZQ_Engine_User *user)
{
    const ZQ_Engine_UserQueryFunc query = user->handler->functions.query;
    if (query == nullptr || user->ending)
        return false;
    uint8_t signedOn = 0;
    ZQ_Engine_TableUserEntry *info = nullptr;
    if (query(user->userHandle, nullptr, &signedOn, &info, nullptr) != ZQ_RSNoError)
        return false;
    return signedOn != 0 && info != nullptr && info->administrator != 0;
}

}  // namespace

/* ---- Life cycle ---- */

ZQ_RS _ZQ_Engine_UserLibStart(void)
{
    return users.start("UserLibStart", {{ZQ_RES_TYPE_USER, "User", sizeof(ZQ_Engine_User)},
                                        {ZQ_RES_TYPE_USER_HANDLER, "User Handler", sizeof(ZQ_Engine_UserHandler)},
                                        {ZQ_RES_TYPE_USER_NOTIFY, "User Handler", sizeof(ZQ_Engine_UserNotify)}});
}

ZQ_RS _ZQ_Engine_UserLibStop(void)
{
    /* The stores are gone by now: what they left is dropped without calls. */
    return users.stop("UserLibStop", {ZQ_RES_TYPE_USER_NOTIFY, ZQ_RES_TYPE_USER_HANDLER, ZQ_RES_TYPE_USER});
}

/* ---- Registrations ---- */

ZQ_RS ZQ_Engine_UserHandlerAdd(const ZQ_WCHAR *prefix, ZQ_Engine_UserFindFunc find,
                               ZQ_Engine_UserReleaseFunc release, ZQ_Engine_UserSystemFunc system,
                               ZQ_Engine_UserSignOnFunc signOn, ZQ_Engine_UserQueryFunc query,
                               ZQ_Engine_UserPasswordFunc password, ZQ_Engine_UserSignOffFunc signOff,
                               ZQ_Res_Handle *handle)
{
    return users.addNamed("UserHandlerAdd", prefix,
                          ZQ_Engine_UserFunctions{find, release, system, signOn, query, password, signOff}, handle);
}

ZQ_RS ZQ_Engine_UserHandlerRemove(ZQ_Res_Handle handle)
{
    ZQ_Engine_UserHandler *handler = nullptr;
    ZQ_RS rs = users.removing("UserHandlerRemove", handle, &handler);
    if (rs != ZQ_RSNoError)
        return rs;
    if (handler->removing)
        return failed("UserHandlerRemove", ZQ_RSWrongState);
    handler->removing = 1;
    /* A store failing a sign-off here is traced by endUser; the handle ends
     * and the registration goes all the same. */
    while (!ZQ_List_Empty(&handler->users))
        endUser(userOf(handler->users.fwd), true, 0);
    users.remove(handler);
    ZQ_TRACE_INFO(kTrace, "UserHandlerRemove: success");
    return ZQ_RSNoError;
}

/* ---- Users ---- */

ZQ_RS ZQ_Engine_UserFind(ZQ_Res_Handle currentUserHandle, const ZQ_WCHAR *key, uint32_t flags,
                         const ZQ_WCHAR **userName, ZQ_Engine_TableUserEntry **userInfo, ZQ_Res_Handle *userItems,
                         ZQ_Res_Handle *userHandle)
{
    ZQ_TRACE_INFO(kTrace, "UserFind: %s", printable(key));
    ZQ_RS rs = users.entered("UserFind", userHandle != nullptr);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_Engine_UserHandler *handler = users.route(key, serving(&ZQ_Engine_UserFunctions::find));
    if (handler == nullptr)
        return failed("UserFind", ZQ_RSNotFound);
    ZQ_Res_Handle storeHandle{0, 0};
    rs = handler->functions.find(currentUserHandle, key, flags, userName, userInfo, userItems, &storeHandle);
    if (rs != ZQ_RSNoError)
        return failed("UserFind", rs);
    return wrap("UserFind", handler, storeHandle, Undo::Release, userHandle);
}

ZQ_RS ZQ_Engine_UserSystem(ZQ_Res_Handle *userHandle)
{
    ZQ_TRACE_INFO(kTrace, "UserSystem");
    ZQ_RS rs = users.entered("UserSystem", userHandle != nullptr);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_Engine_UserHandler *handler = users.shortest(serving(&ZQ_Engine_UserFunctions::system));
    if (handler == nullptr)
        return failed("UserSystem", ZQ_RSNotFound);
    ZQ_Res_Handle storeHandle{0, 0};
    rs = handler->functions.system(&storeHandle);
    if (rs != ZQ_RSNoError)
        return failed("UserSystem", rs);
    return wrap("UserSystem", handler, storeHandle, Undo::SignOff, userHandle);
}

ZQ_RS ZQ_Engine_UserSignOn(ZQ_Res_Handle currentUserHandle, const ZQ_WCHAR *key, const ZQ_WCHAR *password,
                           ZQ_Res_Handle *userHandle, uint8_t *admin)
{
    ZQ_TRACE_INFO(kTrace, "UserSignOn: %s", printable(key));
    if (!users.ready())
        return failed("UserSignOn", ZQ_RSNotInitialized);
    if (userHandle == nullptr)
        return failed("UserSignOn", ZQ_RSInvalidParameter);
    ZQ_Engine_UserHandler *handler = nullptr;
    ZQ_Res_Handle onBehalfOf{0, 0};
    if (ZQ_Res_HandleIsNull(currentUserHandle)) {
        handler = users.route(key, serving(&ZQ_Engine_UserFunctions::signOn));
    } else {
        ZQ_Engine_User *current = nullptr;
        ZQ_RS rs = users.lookup("UserSignOn", currentUserHandle, &current);
        if (rs != ZQ_RSNoError)
            return rs;
        handler = current->handler;
        if (handler->functions.signOn == nullptr)
            handler = nullptr;
        /* Only a signed-on administrator signs on for someone else without
         * a password; a record that merely carries the administrator flag
         * (one found for editing) does not. Anyone else is not named to the
         * store, which then checks the password. */
        else if (signedOnAdministrator(current))
            onBehalfOf = current->userHandle;
        else
            ZQ_TRACE_WARN(kTrace, "UserSignOn: current user is no signed-on administrator, password needed");
    }
    if (handler == nullptr)
        return failed("UserSignOn", ZQ_RSNotFound);
    ZQ_Res_Handle storeHandle{0, 0};
    ZQ_RS rs = handler->functions.signOn(onBehalfOf, key, password, &storeHandle, admin);
    if (rs != ZQ_RSNoError)
        return failed("UserSignOn", rs);
    return wrap("UserSignOn", handler, storeHandle, Undo::SignOff, userHandle);
}

ZQ_RS ZQ_Engine_UserQuery(ZQ_Res_Handle userHandle, const ZQ_WCHAR **name, uint8_t *signedOn,
                          ZQ_Engine_TableUserEntry **info, ZQ_Res_Handle *items)
{
    return users.call("UserQuery", userHandle, &ZQ_Engine_UserFunctions::query, name, signedOn, info, items);
}

ZQ_RS ZQ_Engine_UserPassword(ZQ_Res_Handle userHandle, const ZQ_WCHAR *password)
{
    users.begin("UserPassword");
    ZQ_RS rs = users.call("UserPassword", userHandle, &ZQ_Engine_UserFunctions::password, password);
    if (rs != ZQ_RSNoError)
        return rs;
    users.done("UserPassword");
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_UserRelease(ZQ_Res_Handle userHandle, uint16_t commit)
{
    return endHandle("UserRelease", userHandle, false, commit);
}

ZQ_RS ZQ_Engine_UserSignOff(ZQ_Res_Handle userHandle)
{
    return endHandle("UserSignOff", userHandle, true, 0);
}

ZQ_RS ZQ_Engine_UserRecordsRemain(const ZQ_WCHAR *name, uint32_t *tables)
{
    if (name == nullptr || name[0] == 0 || tables == nullptr)
        return failed("UserRecordsRemain", ZQ_RSInvalidParameter);
    *tables = 0;
    /* Every key begins with the owning user's name, zero-filled after it:
     * the first key at or after the name alone is one of the name's when
     * the table holds any. */
    static const uint16_t kOwned[] = {ZQ_ENGINE_TABLE_ACCOUNTS,   ZQ_ENGINE_TABLE_CONTACTS,   ZQ_ENGINE_TABLE_ADDRESSES,
                                      ZQ_ENGINE_TABLE_JOURNAL,    ZQ_ENGINE_TABLE_QUEUE,      ZQ_ENGINE_TABLE_FILES,
                                      ZQ_ENGINE_TABLE_FILE_PARTS, ZQ_ENGINE_TABLE_REFERENCES, ZQ_ENGINE_TABLE_RULES,
                                      ZQ_ENGINE_TABLE_PROFILES,   ZQ_ENGINE_TABLE_PROFILE_ELEMENTS,
                                      ZQ_ENGINE_TABLE_DEVICES};
    constexpr size_t kRecordMax = 64 * 1024;
    std::vector<uint8_t> key(kRecordMax), entry(kRecordMax), var(kRecordMax);
    ZQ_WCHAR wanted[ZQ_ENGINE_USER_LEN] = {};
    for (size_t i = 0; i + 1 < ZQ_ENGINE_USER_LEN && name[i] != 0; i++)
        wanted[i] = name[i];
    for (uint16_t table : kOwned) {
        ZQ_Res_Handle handle{0, 0};
        ZQ_RS rs = ZQ_Engine_TableOpen(table, &handle);
        if (rs == ZQ_RSNotInitialized)
            continue; /* no store keeps this table */
        if (rs == ZQ_RSNoError) {
            std::fill(key.begin(), key.end(), 0);
            memcpy(key.data(), wanted, sizeof wanted);
            uint32_t varSize = 0;
            rs = ZQ_Engine_TableFind(handle, ZQ_ENGINE_FIND_SCAN, nullptr, key.data(), entry.data(),
                                     static_cast<uint32_t>(var.size()), &varSize, var.data());
            ZQ_Engine_TableClose(handle);
        }
        if (rs == ZQ_RSNotFound)
            continue;
        /* A table that cannot be read tells nothing: its status is the
         * answer (the caller adds no user on it). */
        if (rs != ZQ_RSNoError)
            return failed("UserRecordsRemain", rs);
        if (memcmp(key.data(), wanted, sizeof wanted) == 0) {
            ZQ_TRACE_WARN(kTrace, "UserRecordsRemain: %s has records in table %u", printable(name), table);
            *tables |= 1u << table;
        }
    }
    return ZQ_RSNoError;
}

/* ---- Notifications ---- */

namespace {

ZQ_Engine_UserNotify *newestOf(ZQ_Engine_User *user, ZQ_Engine_UserNotifyFunc notify)
{
    for (ZQ_ListTag *link = user->notifyList.fwd; link != &user->notifyList; link = link->fwd) {
        ZQ_Engine_UserNotify *entry = notifyOf(link);
        if (entry->notify == notify)
            return entry;
    }
    return nullptr;
}

/* The newest registration of notify on the user behind userHandle, NULL
 * when there is none; the look-up's status (traced). */
ZQ_RS newestEntry(const char *operation, ZQ_Res_Handle userHandle, ZQ_Engine_UserNotifyFunc notify,
                  ZQ_Engine_UserNotify **entry)
{
    ZQ_Engine_User *user = nullptr;
    ZQ_RS rs = users.lookup(operation, userHandle, &user);
    if (rs == ZQ_RSNoError)
        *entry = newestOf(user, notify);
    return rs;
}

struct Withdrawal {
    ZQ_Engine_UserNotifyFunc notify;
    uint32_t count;
};

ZQ_RS withdrawStep(ZQ_Res_Handle handle, void *payload, void *context)
{
    auto *withdrawal = static_cast<Withdrawal *>(context);
    auto *entry = static_cast<ZQ_Engine_UserNotify *>(payload);
    if (entry->notify == withdrawal->notify) {
        ZQ_List_Delete(&entry->list);
        ZQ_Res_Destroy(ZQ_RES_TYPE_USER_NOTIFY, &handle);
        withdrawal->count++;
    }
    return ZQ_RSNoError;
}

}  // namespace

ZQ_RS ZQ_Engine_UserNotifyRegister(ZQ_Res_Handle userHandle, ZQ_Engine_UserNotifyFunc notify, void *tag)
{
    ZQ_Engine_User *user = nullptr;
    ZQ_RS rs = users.lookup("UserNotifyRegister", userHandle, &user);
    if (rs != ZQ_RSNoError)
        return rs;
    if (notify == nullptr)
        return failed("UserNotifyRegister", ZQ_RSInvalidParameter);
    ZQ_Res_Handle own;
    void *payload = nullptr;
    rs = ZQ_Res_Create(ZQ_RES_TYPE_USER_NOTIFY, &own, &payload);
    if (rs != ZQ_RSNoError)
        return failed("UserNotifyRegister", rs);
    auto *entry = static_cast<ZQ_Engine_UserNotify *>(payload);
    entry->handle = own;
    entry->notify = notify;
    entry->tag = tag;
    ZQ_List_Init(&entry->list);
    ZQ_List_InsertAfter(&user->notifyList, &entry->list);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_UserNotifyTag(ZQ_Res_Handle userHandle, ZQ_Engine_UserNotifyFunc notify, void **tag)
{
    ZQ_Engine_UserNotify *entry = nullptr;
    ZQ_RS rs = newestEntry("UserNotifyTag", userHandle, notify, &entry);
    if (rs != ZQ_RSNoError)
        return rs;
    if (entry == nullptr)
        return ZQ_RSNotFound; /* the usual answer on a handle's first use */
    if (tag != nullptr)
        *tag = entry->tag;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_UserNotifyDeregister(ZQ_Res_Handle userHandle, ZQ_Engine_UserNotifyFunc notify)
{
    ZQ_Engine_UserNotify *entry = nullptr;
    ZQ_RS rs = newestEntry("UserNotifyDeregister", userHandle, notify, &entry);
    if (rs != ZQ_RSNoError)
        return rs;
    if (entry == nullptr)
        return failed("UserNotifyDeregister", ZQ_RSNotFound);
    ZQ_List_Delete(&entry->list);
    ZQ_Res_Handle handle = entry->handle;
    ZQ_Res_Destroy(ZQ_RES_TYPE_USER_NOTIFY, &handle);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_UserNotifyWithdraw(ZQ_Engine_UserNotifyFunc notify, uint32_t *withdrawn)
{
    ZQ_TRACE_INFO(kTrace, "UserNotifyWithdraw");
    ZQ_RS rs = users.entered("UserNotifyWithdraw", notify != nullptr);
    if (rs != ZQ_RSNoError)
        return rs;
    Withdrawal withdrawal{notify, 0};
    ZQ_Res_Iterate(ZQ_RES_TYPE_USER_NOTIFY, withdrawStep, &withdrawal);
    if (withdrawn != nullptr)
        *withdrawn = withdrawal.count;
    ZQ_TRACE_INFO(kTrace, "UserNotifyWithdraw: success, %u withdrawn", withdrawal.count);
    return ZQ_RSNoError;
}
