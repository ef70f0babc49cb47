/* The account store: every user's accounts in table 3 (a user's address on
 * one channel type, with its name, comment, flags, activity and incident
 * history, and an item list of at most 1024 bytes) and, for each account,
 * the message references its channel module records in table 11 (one row
 * per message id, with a time and a status).
 *
 * Accounts follow the store module pattern. What they add: the all-users
 * flag of the find, which hands out every account of the table (used by the
 * engine's activation walk, and honoured for signed-on administrators only,
 * since account items hold channel passwords); the reference find and
 * release; and an account delete that first deletes the account's
 * references. The engine is the only caller: it tells the account's type of
 * every change before it releases a record here, and abandons the record
 * when the type vetoes the change. */
#include <stddef.h>
#include <string.h>

#include <string>

#include "zq_account.h"
#include "zq_res.h"
#include "zq_store_entry.h"
#include "zq_trace.h"

namespace {

const char kTrace[] = "Account:DB";

/* Slots of the per-caller tables. */
constexpr uint32_t kAccounts = 0;
constexpr uint32_t kReferences = 1;

constexpr size_t kTypeLen = sizeof(((ZQ_Field_AccountKey *)nullptr)->accountType);
constexpr size_t kAddressLen = sizeof(((ZQ_Field_AccountKey *)nullptr)->address);
constexpr size_t kMessageIdLen = sizeof(((ZQ_Engine_TableReferenceKey *)nullptr)->messageId);

const ZQ_Res_Handle kNull = {0, 0};

/* The held account. */
struct ZQ_Account {
    ZQ_Res_Handle handle;
    ZQ_Res_Handle owner;
    uint8_t isNew;
    ZQ_Field_AccountKey account;
    ZQ_Engine_TableAccountEntry info;
    uint32_t varSize;
    uint8_t varData[ZQ_ENGINE_VAR_MAX_ACCOUNT];
    ZQ_Res_Handle items;
};
ZQ_STORE_HELD_CHECK(ZQ_Account);

/* A held message reference: no variable part, no items. */
struct ZQ_Account_Ref {
    ZQ_Res_Handle handle;
    ZQ_Res_Handle owner; /* the owner of the account it was found through */
    uint8_t isNew;
    ZQ_Engine_TableReferenceKey ref;
    ZQ_Engine_TableReferenceEntry info;
};

typedef ZQ_StoreTable ZQ_Account_Table;

ZQ_Account *held(void *rec)
{
    return static_cast<ZQ_Account *>(rec);
}

/* The user field of a key as a terminated text. */
std::u16string fieldWide(const ZQ_WCHAR (&field)[ZQ_ENGINE_USER_LEN])
{
    return std::u16string(field, ZQ_Store_WideLength(field, ZQ_ENGINE_USER_LEN));
}

bool sameUser(const ZQ_WCHAR (&a)[ZQ_ENGINE_USER_LEN], const ZQ_WCHAR (&b)[ZQ_ENGINE_USER_LEN])
{
    return memcmp(a, b, sizeof a) == 0;
}

/* ---- Pattern hooks ---- */

struct AccountKeyArgs {
    const char *accountType;
    const char *address;
};

ZQ_RS keyBuild(void *key, const ZQ_WCHAR *searchUser, const void *args)
{
    ZQ_Field_AccountKey *k = static_cast<ZQ_Field_AccountKey *>(key);
    const AccountKeyArgs *a = static_cast<const AccountKeyArgs *>(args);
    if (a->accountType == nullptr || a->address == nullptr)
        return ZQ_RSInvalidParameter;
    ZQ_RS rs = ZQ_Store_CopyWide(k->user, ZQ_ENGINE_USER_LEN, searchUser);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Store_CopyText(k->accountType, kTypeLen, a->accountType);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Store_CopyText(k->address, kAddressLen, a->address);
    return rs;
}

ZQ_RS keyClean(void *dst, const void *src)
{
    ZQ_Field_AccountKey *d = static_cast<ZQ_Field_AccountKey *>(dst);
    const ZQ_Field_AccountKey *s = static_cast<const ZQ_Field_AccountKey *>(src);
    ZQ_RS rs = ZQ_Store_CopyWide(d->user, ZQ_ENGINE_USER_LEN, fieldWide(s->user).c_str());
    if (rs == ZQ_RSNoError && ZQ_Store_WideLength(s->user, ZQ_ENGINE_USER_LEN) >= ZQ_ENGINE_USER_LEN)
        rs = ZQ_RSBufferOverflow;
    if (rs == ZQ_RSNoError)
        rs = strnlen(s->accountType, kTypeLen) >= kTypeLen ? ZQ_RSBufferOverflow
                                                          : ZQ_Store_CopyText(d->accountType, kTypeLen, s->accountType);
    if (rs == ZQ_RSNoError)
        rs = strnlen(s->address, kAddressLen) >= kAddressLen ? ZQ_RSBufferOverflow
                                                             : ZQ_Store_CopyText(d->address, kAddressLen, s->address);
    return rs;
}

/* "type:address" behind the user in the traces. */
void keyText(const void *key, char *text, size_t size)
{
    const ZQ_Field_AccountKey *k = static_cast<const ZQ_Field_AccountKey *>(key);
    std::string t = ZQ_Store_FieldText(k->accountType) + ":" + ZQ_Store_FieldText(k->address);
    ZQ_Store_CopyText(text, size, t.substr(0, size - 1).c_str());
}

void argsText(const void *args, char *text, size_t size)
{
    const AccountKeyArgs *a = static_cast<const AccountKeyArgs *>(args);
    std::string t = std::string(a->accountType ? a->accountType : "") + ":" + (a->address ? a->address : "");
    ZQ_Store_CopyText(text, size, t.substr(0, size - 1).c_str());
}

ZQ_RS refDeleteAll(ZQ_StoreModule *m, ZQ_Res_Handle caller, const ZQ_WCHAR *user, const char *accountType,
                   const char *address);

/* Deletes the account's references, then the account row; a failure among
 * the references leaves the row. */
ZQ_RS remove(ZQ_StoreModule *m, void *rec)
{
    ZQ_Account *a = held(rec);
    ZQ_Res_Handle table;
    ZQ_RS rs = ZQ_Store_CallerTable(m, kAccounts, a->owner, &table);
    if (rs != ZQ_RSNoError)
        return rs;
    const std::u16string user = fieldWide(a->account.user);
    const std::string type = ZQ_Store_FieldText(a->account.accountType);
    const std::string address = ZQ_Store_FieldText(a->account.address);
    rs = refDeleteAll(m, a->owner, user.c_str(), type.c_str(), address.c_str());
    if (rs == ZQ_RSNoError)
        rs = ZQ_Store_DeleteDefault(m, rec);
    return rs;
}

extern ZQ_StoreModule g_store;

/* ---- References ---- */

ZQ_RS refDestroy(ZQ_Account_Ref *ref)
{
    ZQ_Res_Handle handle = ref->handle;
    return ZQ_Res_Destroy(g_store.state.partType, &handle);
}

/* Checks the texts of a reference key: missing ones are 420002, those at
 * or over their field's size 420003. */
ZQ_RS refTextsCheck(const ZQ_WCHAR *user, const char *accountType, const char *address, const char *messageId)
{
    if (user == nullptr || accountType == nullptr || address == nullptr || messageId == nullptr)
        return ZQ_RSInvalidParameter;
    if (ZQ_Store_WideLength(user, ZQ_ENGINE_USER_LEN) >= ZQ_ENGINE_USER_LEN ||
        strnlen(accountType, kTypeLen) >= kTypeLen || strnlen(address, kAddressLen) >= kAddressLen ||
        strnlen(messageId, kMessageIdLen) >= kMessageIdLen)
        return ZQ_RSBufferOverflow;
    return ZQ_RSNoError;
}

/* Looks a reference of one account up in the table into a new held
 * reference. Mode 1 scans from the account's first possible reference and
 * mode 2 finds its last one; whatever the mode, only references of the
 * account given are handed out. */
ZQ_RS ZQ_Account_RefFindDirect(ZQ_Res_Handle table, const ZQ_WCHAR *user, const char *accountType,
                               const char *address, const char *messageId, uint32_t mode, ZQ_Account_Ref **out)
{
    *out = nullptr;
    ZQ_RS rs = refTextsCheck(user, accountType, address, messageId);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(kTrace, "RefFindDirect: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    ZQ_Res_Handle handle;
    void *buffer = nullptr;
    rs = ZQ_Res_Create(g_store.state.partType, &handle, &buffer);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(kTrace, "RefFindDirect: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    ZQ_Account_Ref *ref = static_cast<ZQ_Account_Ref *>(buffer);
    ref->handle = handle;
    ZQ_Engine_TableReferenceKey &key = ref->ref;
    ZQ_Store_CopyWide(key.user, ZQ_ENGINE_USER_LEN, user);
    ZQ_Store_CopyText(key.accountType, kTypeLen, accountType);
    ZQ_Store_CopyText(key.address, kAddressLen, address);
    ZQ_Store_CopyText(key.messageId, kMessageIdLen, messageId);
    /* The account the reference must belong to. */
    ZQ_Engine_TableReferenceKey account = key;
    memset(account.messageId, 0, sizeof account.messageId);

    uint32_t tableMode = mode;
    if (mode == ZQ_ENGINE_FIND_FIRST) {
        tableMode = ZQ_ENGINE_FIND_SCAN;
        memset(key.messageId, 0, sizeof key.messageId);
    } else if (mode == ZQ_ENGINE_FIND_LAST) {
        /* The last reference before the key just behind all of the
         * account's: its address followed by unit 1, no message id. */
        tableMode = ZQ_ENGINE_FIND_PREVIOUS;
        memset(key.messageId, 0, sizeof key.messageId);
        key.address[strnlen(key.address, kAddressLen - 1)] = 1;
    } else if (mode == ZQ_ENGINE_FIND_NEW) {
        tableMode = ZQ_ENGINE_FIND_EXACT;
    }
    ZQ_TRACE_INFO(kTrace, "RefFindDirect: (%s) %s, %s:%s", ZQ_Store_ModeName(mode), ZQ_Store_Printable(user).c_str(),
                  accountType, address);
    if (mode < ZQ_ENGINE_FIND_FIRST || mode > ZQ_ENGINE_FIND_NEW) {
        rs = ZQ_RSInvalidParameter;
    } else {
        rs = ZQ_Engine_TableFind(table, tableMode, nullptr, &key, &ref->info, 0, nullptr, nullptr);
        if (mode == ZQ_ENGINE_FIND_NEW) {
            if (rs == ZQ_RSNoError) {
                rs = ZQ_RSAlreadyExists;
            } else if (rs == ZQ_RSNotFound) {
                rs = ZQ_RSNoError;
                ref->isNew = 1;
            }
        }
    }
    if (rs == ZQ_RSNoError &&
        (!sameUser(key.user, account.user) || memcmp(key.accountType, account.accountType, kTypeLen) != 0 ||
         memcmp(key.address, account.address, kAddressLen) != 0))
        rs = ZQ_RSNotFound;
    if (rs != ZQ_RSNoError) {
        refDestroy(ref);
        ZQ_TRACE_FAIL(kTrace, "RefFindDirect: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    ZQ_TRACE_INFO(kTrace, "RefFindDirect: success found %s", ZQ_Store_FieldText(key.messageId).c_str());
    *out = ref;
    return ZQ_RSNoError;
}

/* Deletes one reference row under a clean copy of its key. */
ZQ_RS ZQ_Account_RefDeleteDirect(ZQ_Res_Handle table, const ZQ_Engine_TableReferenceKey &ref)
{
    const std::u16string user = fieldWide(ref.user);
    const std::string type = ZQ_Store_FieldText(ref.accountType), address = ZQ_Store_FieldText(ref.address),
                      messageId = ZQ_Store_FieldText(ref.messageId);
    ZQ_TRACE_INFO(kTrace, "RefDeleteDirect: %s, %s:%s", messageId.c_str(), type.c_str(), address.c_str());
    ZQ_RS rs = refTextsCheck(user.c_str(), type.c_str(), address.c_str(), messageId.c_str());
    ZQ_Engine_TableReferenceKey key;
    memset(&key, 0, sizeof key);
    if (rs == ZQ_RSNoError) {
        ZQ_Store_CopyWide(key.user, ZQ_ENGINE_USER_LEN, user.c_str());
        ZQ_Store_CopyText(key.accountType, kTypeLen, type.c_str());
        ZQ_Store_CopyText(key.address, kAddressLen, address.c_str());
        ZQ_Store_CopyText(key.messageId, kMessageIdLen, messageId.c_str());
        rs = ZQ_Engine_TableDelete(table, 0, nullptr, &key);
    }
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL(kTrace, "RefDeleteDirect: failed (%s)", ZQ_RS_ToString(rs));
    return rs;
}

/* Deletes every reference of one account, walking them in key order. */
ZQ_RS refDeleteAll(ZQ_StoreModule *m, ZQ_Res_Handle caller, const ZQ_WCHAR *user, const char *accountType,
                   const char *address)
{
    ZQ_TRACE_INFO(kTrace, "RefDeleteAll: %s %s %s", ZQ_Store_Printable(user).c_str(), accountType, address);
    ZQ_Res_Handle table;
    ZQ_RS rs = ZQ_Store_CallerTable(m, kReferences, caller, &table);
    std::string from;
    while (rs == ZQ_RSNoError) {
        ZQ_Account_Ref *ref = nullptr;
        rs = ZQ_Account_RefFindDirect(table, user, accountType, address, from.c_str(), ZQ_ENGINE_FIND_SCAN, &ref);
        if (rs != ZQ_RSNoError)
            break;
        const ZQ_Engine_TableReferenceKey key = ref->ref;
        from = ZQ_Store_FieldText(key.messageId);
        refDestroy(ref);
        rs = ZQ_Account_RefDeleteDirect(table, key);
    }
    if (rs == ZQ_RSNotFound)
        rs = ZQ_RSNoError;
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(kTrace, "RefDeleteAll: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    ZQ_TRACE_INFO(kTrace, "RefDeleteAll: success");
    return ZQ_RSNoError;
}

ZQ_RS refCommit(ZQ_Account_Ref *ref)
{
    ZQ_Res_Handle table;
    ZQ_RS rs = ZQ_Store_CallerTable(&g_store, kReferences, ref->owner, &table);
    if (rs != ZQ_RSNoError)
        return rs;
    const std::u16string user = fieldWide(ref->ref.user);
    const std::string type = ZQ_Store_FieldText(ref->ref.accountType), address = ZQ_Store_FieldText(ref->ref.address),
                      messageId = ZQ_Store_FieldText(ref->ref.messageId);
    ZQ_TRACE_INFO(kTrace, "RefUpdateDirect: %s", messageId.c_str());
    rs = refTextsCheck(user.c_str(), type.c_str(), address.c_str(), messageId.c_str());
    if (rs == ZQ_RSNoError) {
        ZQ_Engine_TableReferenceKey key;
        memset(&key, 0, sizeof key);
        ZQ_Store_CopyWide(key.user, ZQ_ENGINE_USER_LEN, user.c_str());
        ZQ_Store_CopyText(key.accountType, kTypeLen, type.c_str());
        ZQ_Store_CopyText(key.address, kAddressLen, address.c_str());
        ZQ_Store_CopyText(key.messageId, kMessageIdLen, messageId.c_str());
        rs = ref->isNew ? ZQ_Engine_TableInsert(table, 0, nullptr, &key, &ref->info, 0, nullptr)
                        : ZQ_Engine_TableUpdate(table, 0, nullptr, &key, &ref->info, 0, nullptr);
    }
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL(kTrace, "RefUpdateDirect: failed (%s)", ZQ_RS_ToString(rs));
    else
        ZQ_TRACE_INFO(kTrace, "RefUpdateDirect: success");
    return rs;
}

/* ---- The account function table ---- */

void views(ZQ_Account *a, const ZQ_WCHAR **user, const char **accountType, const char **address,
           ZQ_Engine_TableAccountEntry **info, ZQ_Res_Handle *items)
{
    ZQ_Store_Views(&g_store, a, user, info, items);
    ZQ_Store_Out(accountType, a->account.accountType);
    ZQ_Store_Out(address, a->account.address);
}

ZQ_RS ZQ_Account_Find(ZQ_Res_Handle currentHandle, const ZQ_WCHAR *user, const char *accountType,
                      const char *address, uint32_t flags, const ZQ_WCHAR **outUser, const char **outType,
                      const char **outAddress, ZQ_Engine_TableAccountEntry **info, ZQ_Res_Handle *items,
                      ZQ_Res_Handle *handle)
{
    /* The mode and the all-users flag; other bits are ignored. */
    flags &= ZQ_ENGINE_FIND_MODE_MASK | ZQ_ENGINE_FIND_ALL_USERS;
    if (flags & ZQ_ENGINE_FIND_ALL_USERS) {
        /* Account items hold channel passwords: only a signed-on
         * administrator (the system user among them) walks every user's
         * accounts. For anyone else the flag does nothing and the find
         * stays within the caller's own accounts. */
        ZQ_StoreCaller caller;
        if (ZQ_Store_CallerQuery(currentHandle, &caller) == ZQ_RSNoError && !(caller.signedOn && caller.administrator))
            flags &= ~ZQ_ENGINE_FIND_ALL_USERS;
    }
    AccountKeyArgs args{accountType, address};
    if ((flags & ZQ_ENGINE_FIND_ALL_USERS) && (flags & ZQ_ENGINE_FIND_MODE_MASK) == ZQ_ENGINE_FIND_FIRST) {
        /* The table's first account whoever's it is: a scan from the
         * smallest key. */
        user = u"";
        args = AccountKeyArgs{"", ""};
    }
    return ZQ_Store_FindOut<ZQ_Account>(&g_store, {currentHandle, user, &args, flags}, handle, ZQ_STORE_MISSING_QUIET,
                                        [&](ZQ_Account *a) { views(a, outUser, outType, outAddress, info, items); });
}

ZQ_RS ZQ_Account_Query(ZQ_Res_Handle handle, const ZQ_WCHAR **user, const char **accountType, const char **address,
                       ZQ_Engine_TableAccountEntry **info, ZQ_Res_Handle *items, uint8_t *isNew)
{
    return ZQ_Store_QueryOut<ZQ_Account>(&g_store, handle, [&](ZQ_Account *a) {
        views(a, user, accountType, address, info, items);
        ZQ_Store_Out(isNew, a->isNew);
    });
}

ZQ_RS ZQ_Account_Release(ZQ_Res_Handle handle, uint16_t commit)
{
    /* A record that was never stored has nothing to delete: its delete is
     * an abandon. */
    void *rec = nullptr;
    if (commit == ZQ_ENGINE_RELEASE_DELETE && ZQ_Store_RecordGet(&g_store, handle, &rec) == ZQ_RSNoError &&
        held(rec)->isNew)
        commit = ZQ_ENGINE_RELEASE_ABANDON;
    return ZQ_Store_Release(&g_store, handle, commit);
}

ZQ_RS ZQ_Account_RefFind(ZQ_Res_Handle accountHandle, const char *messageId, uint32_t flags,
                         const char **outMessageId, ZQ_Engine_TableReferenceEntry **info, ZQ_Res_Handle *refHandle)
{
    ZQ_TRACE_INFO(kTrace, "RefFind: %s", messageId ? messageId : "");
    ZQ_RS rs = ZQ_RSNoError;
    void *rec = nullptr;
    ZQ_Res_Handle table;
    ZQ_Account_Ref *ref = nullptr;
    if (refHandle == nullptr)
        rs = ZQ_RSInvalidParameter;
    else
        *refHandle = kNull;
    if (rs == ZQ_RSNoError)
        rs = ZQ_Store_RecordGet(&g_store, accountHandle, &rec);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Store_CallerTable(&g_store, kReferences, held(rec)->owner, &table);
    if (rs == ZQ_RSNoError) {
        const ZQ_Account *a = held(rec);
        const std::u16string user = fieldWide(a->account.user);
        const std::string type = ZQ_Store_FieldText(a->account.accountType);
        const std::string address = ZQ_Store_FieldText(a->account.address);
        rs = ZQ_Account_RefFindDirect(table, user.c_str(), type.c_str(), address.c_str(), messageId,
                                      flags & ZQ_ENGINE_FIND_MODE_MASK, &ref);
    }
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(kTrace, "RefFind: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    ref->owner = held(rec)->owner;
    if (outMessageId)
        *outMessageId = ref->ref.messageId;
    if (info)
        *info = &ref->info;
    *refHandle = ref->handle;
    ZQ_TRACE_INFO(kTrace, "RefFind: success");
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Account_RefRelease(ZQ_Res_Handle refHandle, uint16_t commit)
{
    ZQ_TRACE_INFO(kTrace, "Release: %s", ZQ_Store_CommitName(commit));
    void *buffer = nullptr;
    ZQ_RS rs = ZQ_Res_Find(g_store.state.partType, refHandle, &buffer);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(kTrace, "Release: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    ZQ_Account_Ref *ref = static_cast<ZQ_Account_Ref *>(buffer);
    if (commit == ZQ_ENGINE_RELEASE_DELETE && ref->isNew)
        commit = ZQ_ENGINE_RELEASE_ABANDON;
    switch (commit) {
    case ZQ_ENGINE_RELEASE_COMMIT:
    case ZQ_ENGINE_RELEASE_DELETE: {
        /* Whoever could hold the account may change its references: the
         * owner need only be signed on. */
        ZQ_StoreCaller owner;
        if (ZQ_Store_CallerQuery(ref->owner, &owner) != ZQ_RSNoError || !owner.signedOn) {
            ZQ_TRACE_WARN(kTrace, "No credentials, abandoning changes");
            rs = ZQ_RSNotAuthorized;
        } else if (commit == ZQ_ENGINE_RELEASE_COMMIT) {
            rs = refCommit(ref);
        } else {
            ZQ_Res_Handle table;
            rs = ZQ_Store_CallerTable(&g_store, kReferences, ref->owner, &table);
            if (rs == ZQ_RSNoError)
                rs = ZQ_Account_RefDeleteDirect(table, ref->ref);
        }
        break;
    }
    case ZQ_ENGINE_RELEASE_ABANDON:
        break;
    default:
        rs = ZQ_RSInvalidParameter;
        break;
    }
    ZQ_RS drs = refDestroy(ref);
    if (rs == ZQ_RSNoError)
        rs = drs;
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(kTrace, "Release: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    ZQ_TRACE_INFO(kTrace, "RefRelease: success");
    return ZQ_RSNoError;
}

using Handlers = ZQ_StoreHandlers<ZQ_Engine_AccountHandlerAdd, ZQ_Engine_AccountHandlerRemove, ZQ_Account_Find,
                                  ZQ_Account_Query, ZQ_Account_Release, ZQ_Account_RefFind, ZQ_Account_RefRelease>;

/* Any caller finds its own accounts (a signed-on administrator, with the
 * all-users flag, everyone's); the references are the part type. */
ZQ_StoreModule g_store = {
    kTrace, "Account", "Account Table", "Account Reference", sizeof(ZQ_Account_Ref),
    ZQ_STORE_LAYOUT(ZQ_Account, account, info, varSize, varData, items),
    2, {{ZQ_ENGINE_TABLE_ACCOUNTS, ZQ_Store_Notify<&g_store, kAccounts>},
        {ZQ_ENGINE_TABLE_REFERENCES, ZQ_Store_Notify<&g_store, kReferences>}},
    ZQ_STORE_FINDER_ANY, ZQ_STORE_SEARCH_USER, ZQ_STORE_MODE1_SCAN_RESET, ZQ_STORE_CREDENTIALS_OWNER, 1,
    Handlers::hooks(nullptr, keyBuild, keyClean, nullptr, keyText, argsText, nullptr, nullptr, remove, nullptr),
    {}};

}  // namespace

ZQ_STORE_MODULE(Account, g_store, "account store, revision 1")
