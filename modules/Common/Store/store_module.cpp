/* The store module pattern: life cycle, per-caller tables, find and
 * release, shared by every store module (see zq_store_module.h). */
#include "zq_store_module.h"

#include <string.h>

#include <vector>

#include "zq_message.h"
#include "zq_res.h"
#include "zq_text.h"
#include "zq_trace.h"

namespace {

// Keeps keyed records for modules that describe themselves in a ZQ_StoreModule with a layout,
// hooks and search rules. Start makes the resource types and Connect adds the handler; Disconnect
// closes the tables and Stop destroys the types. Between them, Find reads a record through the
// caller's own table into a held resource, and Release commits, deletes or abandons it and then
// frees it. The caller's handle stays in the record as its owner, so that Release can ask for the
// rights again and reach the same table. Where cleanup fails as well, the earlier error is the one
// returned.
constexpr size_t kTextSize = 260;

const ZQ_Res_Handle kNullHandle = {0, 0};

/* The key's user and the rest of it as text for the traces. */
struct KeyTexts {
    char user[kTextSize];
    char rest[kTextSize];
};

// Relies on the user name being the first field of a key. Without a keyText hook the rest stays an
// empty text.
void keyTexts(ZQ_StoreModule *m, const void *key, KeyTexts *t)
{
    ZQ_Store_WideText(static_cast<const ZQ_WCHAR *>(key), t->user, sizeof t->user);
    t->rest[0] = 0;
    if (m->hooks.keyText)
        m->hooks.keyText(key, t->rest, sizeof t->rest);
}

/* A zero-filled copy of a record's key, cleaned by the store's hook. */
ZQ_RS cleanKey(ZQ_StoreModule *m, void *rec, std::vector<uint64_t> *buffer)
{
    const uint32_t size = m->layout.keySize;
    // Whole 64-bit words keep the copy aligned for key structures with 8-byte fields. The size is
    // rounded up: a key of 70 bytes takes 9 words.
    buffer->assign((size + sizeof(uint64_t) - 1) / sizeof(uint64_t), 0);
    void *dst = buffer->data();
    const void *src = ZQ_Store_Key(m, rec);
    if (m->hooks.keyClean)
        return m->hooks.keyClean(dst, src);
    const ZQ_WCHAR *user = static_cast<const ZQ_WCHAR *>(src);
    // A length equal to the limit means that no terminator was found in the user field; such a key
    // is refused before it reaches the table.
    if (ZQ_Store_WideLength(user, ZQ_STORE_USER_LEN) >= ZQ_STORE_USER_LEN)
        return ZQ_RSBufferOverflow;
    memcpy(dst, src, size);
    return ZQ_RSNoError;
}

/* The key just behind every key of the user in it: the user's terminator
 * becomes unit 1 and the fields behind it zero. */
void keyBehindUser(ZQ_StoreModule *m, void *key)
{
    // For the user "bob" the units b, o, b, 0 become b, o, b, 1. Ordered by unit, that is behind
    // all keys of "bob" and still before those of "bobby". A field without a terminator keeps its
    // units.
    ZQ_WCHAR *user = static_cast<ZQ_WCHAR *>(key);
    size_t n = ZQ_Store_WideLength(user, ZQ_STORE_USER_LEN);
    if (n < ZQ_STORE_USER_LEN)
        user[n] = 1;
    const size_t userBytes = ZQ_STORE_USER_LEN * sizeof(ZQ_WCHAR);
    if (m->layout.keySize > userBytes)
        memset(static_cast<char *>(key) + userBytes, 0, m->layout.keySize - userBytes);
}

// Keeps the user and clears the fields behind it, so that a scan starts at the low end of the
// user's keys. The hook runs last, so what it sets stands.
void keyReset(ZQ_StoreModule *m, void *key)
{
    const size_t userBytes = ZQ_STORE_USER_LEN * sizeof(ZQ_WCHAR);
    if (m->layout.keySize > userBytes)
        memset(static_cast<char *>(key) + userBytes, 0, m->layout.keySize - userBytes);
    if (m->hooks.keyReset)
        m->hooks.keyReset(key);
}

ZQ_RS closeEntry(ZQ_StoreModule *m, ZQ_StoreTable *entry)
{
    ZQ_RS rs = ZQ_Engine_TableClose(entry->table);
    // The handle is copied out because the entry lies in the memory of the very resource being
    // destroyed. The destroy runs even when the table failed to close, and the close error is then
    // the one returned.
    ZQ_Res_Handle handle = entry->handle;
    ZQ_RS drs = ZQ_Res_Destroy(m->state.tableType, &handle);
    return rs != ZQ_RSNoError ? rs : drs;
}

// The context handed through the iteration to closeOne: the module, and the first error met on the
// way.
struct CloseAll {
    ZQ_StoreModule *m;
    ZQ_RS first;
};

ZQ_RS closeOne(ZQ_Res_Handle, void *payload, void *context)
{
    CloseAll *c = static_cast<CloseAll *>(context);
    ZQ_RS rs = closeEntry(c->m, static_cast<ZQ_StoreTable *>(payload));
    if (rs != ZQ_RSNoError && c->first == ZQ_RSNoError)
        c->first = rs;
    // A failed close is kept in the context and not returned, so the iteration is not told of it
    // and the other entries can still be closed.
    return ZQ_RSNoError;
}

/* One of the module's resource types. */
struct StoreType {
    // Points into the module's state, so a number assigned through it is kept there after the
    // local array is gone.
    uint16_t *number;
    const char *name;
    uint32_t size;
};

// Sizes the arrays in Start and Stop. storeTypes does not check it, so another type there needs a
// larger value here.
constexpr size_t kStoreTypesMax = 3;

/* The module's resource types in the order they are made: records, parts
 * (when the store has them), per-caller tables. */
size_t storeTypes(ZQ_StoreModule *m, StoreType types[kStoreTypesMax])
{
    // The order matters to both users of the list: Start creates from the front, while Stop and a
    // failed Start destroy from the back.
    size_t n = 0;
    types[n++] = StoreType{&m->state.recordType, m->recordTypeName, m->layout.recordSize};
    if (m->partTypeName != nullptr)
        types[n++] = StoreType{&m->state.partType, m->partTypeName, m->partTypeSize};
    types[n++] = StoreType{&m->state.tableType, m->tableTypeName, static_cast<uint32_t>(sizeof(ZQ_StoreTable))};
    return n;
}

}  // namespace

/* ---- Helpers ---- */

size_t ZQ_Store_WideLength(const ZQ_WCHAR *text, size_t limit)
{
    // Without a terminator in the first limit units the result is the limit itself, and
    // text[limit] is not read. Callers therefore test for a length at or above the limit to find
    // text that is too long.
    size_t n = 0;
    while (n < limit && text[n] != 0)
        n++;
    return n;
}

ZQ_BOOL ZQ_Store_SameWide(const ZQ_WCHAR *a, const ZQ_WCHAR *b, size_t limit)
{
    // The terminator of b is checked apart from the compare: "bob" against "bobby" agrees in three
    // units, but b[3] is not 0, so they differ. An a without a terminator within the limit equals
    // nothing.
    size_t n = ZQ_Store_WideLength(a, limit);
    return n < limit && memcmp(a, b, n * sizeof(ZQ_WCHAR)) == 0 && b[n] == 0 ? TRUE : FALSE;
}

ZQ_RS ZQ_Store_CopyWide(ZQ_WCHAR *dst, size_t size, const ZQ_WCHAR *src)
{
    // Clearing the whole field first leaves an empty text on a null source or an overflow, and
    // zeros behind a shorter text. The size counts units with the terminator: a size of 4 takes
    // "bob" but refuses "anna".
    memset(dst, 0, size * sizeof(ZQ_WCHAR));
    if (src == nullptr)
        return ZQ_RSNoError;
    size_t n = ZQ_Store_WideLength(src, size);
    if (n >= size)
        return ZQ_RSBufferOverflow;
    memcpy(dst, src, n * sizeof(ZQ_WCHAR));
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Store_CopyText(char *dst, size_t size, const char *src)
{
    memset(dst, 0, size);
    if (src == nullptr)
        return ZQ_RSNoError;
    // strnlen stops at the size, so a source without a terminator in that range is refused and not
    // cut short.
    size_t n = strnlen(src, size);
    if (n >= size)
        return ZQ_RSBufferOverflow;
    memcpy(dst, src, n);
    return ZQ_RSNoError;
}

const char *ZQ_Store_WideText(const ZQ_WCHAR *text, char *buf, size_t size)
{
    // The buffer is returned in each case so that a call can stand directly among trace arguments.
    // A null text gives an empty one; with a size of 0 not even a terminator is written.
    if (size == 0)
        return buf;
    buf[0] = 0;
    if (text == nullptr)
        return buf;
    const size_t n = ZQ_Store_WideLength(text, ZQ_WCHAR_STRING_MAX - 1);
    ZQ_WChar_ToUtf8(text, static_cast<uint32_t>(n), buf, static_cast<uint32_t>(size));
    return buf;
}

const char *ZQ_Store_CommitName(uint16_t commit)
{
    switch (commit) {
    case ZQ_ENGINE_RELEASE_COMMIT:
        return "commit";
    case ZQ_ENGINE_RELEASE_ABANDON:
        return "abandon";
    case ZQ_ENGINE_RELEASE_DELETE:
        return "delete";
    default:
        return "unknown";
    }
}

const char *ZQ_Store_ModeName(uint32_t mode)
{
    // Modes count from 1, so mode 2 is names[1], "last". Mode 0, which Find uses for flags it does
    // not know, gives "unknown".
    static const char *const names[] = {"first", "last", "next", "previous", "exact", "scan", "new"};
    return mode >= 1 && mode <= 7 ? names[mode - 1] : "unknown";
}

/* ---- Life cycle ---- */

void ZQ_Store_Identity(ZQ_StoreModule *m)
{
    ZQ_TRACE_INFO(m->trace, "Identity");
    ZQ_TRACE_INFO(m->trace, "Identity: success");
}

ZQ_RS ZQ_Store_Start(ZQ_StoreModule *m)
{
    ZQ_TRACE_INFO(m->trace, "Start");
    StoreType types[kStoreTypesMax];
    const size_t count = storeTypes(m, types);
    // The numbers are fetched once for all types, with recordType standing for the whole set. Stop
    // leaves them in the state, so a later start uses the same ones.
    if (m->state.recordType == 0)
        for (size_t i = 0; i < count; i++)
            *types[i].number = ZQ_Module_ResTypeGet();
    ZQ_RS rs = ZQ_RSNoError;
    // Counts only the types really created, which is what the failure path takes back: if the
    // third one fails, made is 2 and types[1] and then types[0] are destroyed.
    size_t made = 0;
    while (made < count && rs == ZQ_RSNoError) {
        rs = ZQ_Res_TypeCreate(*types[made].number, types[made].name, types[made].size, TRUE);
        if (rs == ZQ_RSNoError)
            made++;
    }
    // Runs when all types exist; an error from the hook takes them all back again.
    if (rs == ZQ_RSNoError && m->hooks.configure)
        rs = m->hooks.configure(m);
    if (rs != ZQ_RSNoError) {
        while (made > 0)
            ZQ_Res_TypeDestroy(*types[--made].number);
        /* A module whose start fails is never stopped: nothing of it may be
         * left behind, its tracing included. */
        ZQ_TRACE_FAIL(m->trace, "Start: failed (%s)", ZQ_RS_ToString(rs));
        ZQ_Trace_Finish();
        return rs;
    }
    m->state.started = 1;
    ZQ_TRACE_INFO(m->trace, "Start: success");
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Store_Connect(ZQ_StoreModule *m)
{
    ZQ_TRACE_INFO(m->trace, "Connect");
    // No table is opened at this point. Each one is opened by ZQ_Store_CallerTable when a caller
    // first needs it.
    ZQ_TRACE_INFO(m->trace, "DatabaseOpen");
    ZQ_RS rs = m->hooks.handlerAdd(m);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(m->trace, "Connect: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    ZQ_TRACE_INFO(m->trace, "Connect: success");
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Store_Disconnect(ZQ_StoreModule *m)
{
    ZQ_TRACE_INFO(m->trace, "Disconnect");
    ZQ_RS rs = m->hooks.handlerRemove(m);
    // The tables are closed even if the handler could not be removed; the handler's error is then
    // the one returned.
    ZQ_RS crs = ZQ_Store_DatabaseClose(m);
    if (rs == ZQ_RSNoError)
        rs = crs;
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(m->trace, "Disconnect: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    ZQ_TRACE_INFO(m->trace, "Disconnect: success");
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Store_Stop(ZQ_StoreModule *m)
{
    ZQ_TRACE_INFO(m->trace, "Stop");
    StoreType types[kStoreTypesMax];
    ZQ_RS rs = ZQ_RSNoError;
    // Ends at the first type that cannot be destroyed. The types before it in the list then still
    // exist and started keeps its value.
    for (size_t i = storeTypes(m, types); i > 0 && rs == ZQ_RSNoError; i--)
        rs = ZQ_Res_TypeDestroy(*types[i - 1].number);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(m->trace, "Stop: failed (%s)", ZQ_RS_ToString(rs));
    } else {
        m->state.started = 0;
        ZQ_TRACE_INFO(m->trace, "Stop: success");
    }
    // Tracing ends on failure too, so nothing may be traced after this.
    ZQ_Trace_Finish();
    return rs;
}

/* ---- Per-caller tables ---- */

ZQ_RS ZQ_Store_CallerTable(ZQ_StoreModule *m, uint32_t slot, ZQ_Res_Handle caller, ZQ_Res_Handle *table)
{
    if (slot >= m->tableCount)
        return ZQ_RSInvalidParameter;
    const ZQ_StoreTableSlot &s = m->tables[slot];
    void *tag = nullptr;
    // The entry registered with the caller's handle serves as the cache: a table is opened once
    // per caller and slot, and later calls get the same one.
    if (ZQ_Engine_UserNotifyTag(caller, s.notify, &tag) == ZQ_RSNoError && tag != nullptr) {
        *table = static_cast<ZQ_StoreTable *>(tag)->table;
        return ZQ_RSNoError;
    }
    ZQ_Res_Handle handle;
    void *buffer = nullptr;
    ZQ_RS rs = ZQ_Res_Create(m->state.tableType, &handle, &buffer);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_StoreTable *entry = static_cast<ZQ_StoreTable *>(buffer);
    // closeEntry is given only the payload, so the entry has to carry its own handle to be
    // destroyed by.
    entry->handle = handle;
    rs = ZQ_Engine_TableOpen(s.tableId, &entry->table);
    if (rs != ZQ_RSNoError) {
        // No table is open yet, so only the resource is taken back; closeEntry would try to close
        // a table as well.
        ZQ_Res_Destroy(m->state.tableType, &handle);
        return rs;
    }
    rs = ZQ_Engine_UserNotifyRegister(caller, s.notify, entry);
    if (rs != ZQ_RSNoError) {
        // Without a registered notification nothing would lead back to this entry for the caller,
        // so the table and the resource both go at once.
        closeEntry(m, entry);
        return rs;
    }
    *table = entry->table;
    return ZQ_RSNoError;
}

// The tag is the entry that ZQ_Store_CallerTable registered. Closing it here ends both the table
// and its resource, so the tag must not be used afterwards.
void ZQ_Store_TableNotify(ZQ_StoreModule *m, uint32_t, void *tag)
{
    if (tag != nullptr)
        closeEntry(m, static_cast<ZQ_StoreTable *>(tag));
}

ZQ_RS ZQ_Store_DatabaseClose(ZQ_StoreModule *m)
{
    ZQ_TRACE_INFO(m->trace, "DatabaseClose");
    CloseAll c{m, ZQ_RSNoError};
    /* The notifications go first: a user handle that ends later must not
     * reach an entry that is gone. */
    for (uint32_t i = 0; i < m->tableCount; i++) {
        // A failure is noted but does not end the loop: the other slots are still withdrawn and
        // the tables still closed.
        ZQ_RS rs = ZQ_Engine_UserNotifyWithdraw(m->tables[i].notify, nullptr);
        if (rs != ZQ_RSNoError && c.first == ZQ_RSNoError)
            c.first = rs;
    }
    ZQ_RS rs = ZQ_Res_Iterate(m->state.tableType, closeOne, &c);
    // ZQ_RSNotFound is not a failure here, since a module may be closed before any caller has
    // opened a table.
    if (rs != ZQ_RSNoError && rs != ZQ_RSNotFound && c.first == ZQ_RSNoError)
        c.first = rs;
    if (c.first != ZQ_RSNoError)
        ZQ_TRACE_FAIL(m->trace, "DatabaseClose: failed (%s)", ZQ_RS_ToString(c.first));
    return c.first;
}

/* ---- Callers ---- */

ZQ_RS ZQ_Store_CallerQuery(ZQ_Res_Handle handle, ZQ_StoreCaller *caller)
{
    memset(caller, 0, sizeof *caller);
    caller->handle = handle;
    ZQ_Engine_TableUserEntry *info = nullptr;
    ZQ_RS rs = ZQ_Engine_UserQuery(handle, &caller->name, &caller->signedOn, &info, nullptr);
    if (rs != ZQ_RSNoError)
        return rs;
    // The flag stays 0 from the clearing above unless the engine hands out a user entry that
    // carries it.
    caller->administrator = info != nullptr && info->administrator ? 1 : 0;
    return ZQ_RSNoError;
}

const ZQ_WCHAR *ZQ_Store_SearchUser(const ZQ_StoreCaller *caller, const ZQ_WCHAR *given)
{
    // Anyone but a signed-on administrator gets their own name, and a different given name is
    // ignored without an error. The result can be null, which Find checks.
    if (caller->signedOn && caller->administrator && given != nullptr)
        return given;
    return caller->name;
}

/* ---- Held records ---- */

ZQ_RS ZQ_Store_RecordCreate(ZQ_StoreModule *m, void **rec)
{
    ZQ_Res_Handle handle;
    void *buffer = nullptr;
    ZQ_RS rs = ZQ_Res_Create(m->state.recordType, &handle, &buffer);
    if (rs != ZQ_RSNoError)
        return rs;
    // The record lies in the resource's own buffer and carries its handle, so RecordFree needs no
    // more than the pointer.
    ZQ_Store_Held(buffer)->handle = handle;
    *rec = buffer;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Store_RecordGet(ZQ_StoreModule *m, ZQ_Res_Handle handle, void **rec)
{
    return ZQ_Res_Find(m->state.recordType, handle, rec);
}

ZQ_RS ZQ_Store_RecordFree(ZQ_StoreModule *m, void *rec)
{
    ZQ_RS first = ZQ_RSNoError;
    ZQ_Res_Handle *items = ZQ_Store_Items(m, rec);
    // Find also frees records whose items were never loaded, so a null handle is passed over.
    if (items != nullptr && !ZQ_Res_HandleIsNull(*items)) {
        first = ZQ_Engine_MessageUnlockDestroy(*items);
        *items = kNullHandle;
    }
    if (m->hooks.freeExtra) {
        ZQ_RS rs = m->hooks.freeExtra(m, rec);
        if (first == ZQ_RSNoError)
            first = rs;
    }
    // Copied first because the handle lies inside the record being destroyed. The destroy is tried
    // even after an earlier error, so callers must not touch the record again whatever is
    // returned.
    ZQ_Res_Handle handle = ZQ_Store_Held(rec)->handle;
    ZQ_RS rs = ZQ_Res_Destroy(m->state.recordType, &handle);
    return first != ZQ_RSNoError ? first : rs;
}

ZQ_RS ZQ_Store_ItemsLoad(ZQ_StoreModule *m, void *rec)
{
    ZQ_Res_Handle *items = ZQ_Store_Items(m, rec);
    if (items == nullptr)
        return ZQ_RSNoError;
    // The message stays local until it is locked and filled, so a failure leaves no half-made
    // message in the record. What is undone depends on the step reached: a plain destroy before
    // the lock, unlock and destroy after it.
    ZQ_Res_Handle message;
    ZQ_RS rs = ZQ_Engine_MessageCreate(&message, 0, nullptr);
    if (rs != ZQ_RSNoError)
        return rs;
    rs = ZQ_Engine_MessageLock(message);
    if (rs != ZQ_RSNoError) {
        ZQ_Engine_MessageDestroy(message);
        return rs;
    }
    // With no stored data the record gets an empty message, as a new record does.
    uint32_t size = m->layout.varMax ? *ZQ_Store_VarSize(m, rec) : 0;
    if (size != 0) {
        // The stored size is checked against the room in the record before parsing, so that the
        // parser is not sent past the end of the data.
        rs = size <= m->layout.varMax ? ZQ_Engine_MessageParse(message, size, ZQ_Store_VarData(m, rec))
                                      : ZQ_RSBufferOverflow;
        if (rs != ZQ_RSNoError) {
            ZQ_Engine_MessageUnlockDestroy(message);
            return rs;
        }
    }
    *items = message;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Store_ItemsSave(ZQ_StoreModule *m, void *rec)
{
    ZQ_Res_Handle *items = ZQ_Store_Items(m, rec);
    if (items == nullptr || m->layout.varMax == 0)
        return ZQ_RSNoError;
    // Writes the items into the record's own variable part and sets its size; the table itself is
    // not touched until the commit that follows.
    return ZQ_Engine_MessageSerialize(*items, m->layout.varMax, ZQ_Store_VarSize(m, rec), ZQ_Store_VarData(m, rec));
}

/* ---- Find and query ---- */

ZQ_RS ZQ_Store_Find(ZQ_StoreModule *m, const ZQ_StoreFindRequest *request, void **out)
{
    *out = nullptr;
    if (m->hooks.argsText) {
        char user[kTextSize], args[kTextSize];
        args[0] = 0;
        m->hooks.argsText(request->keyArgs, args, sizeof args);
        ZQ_TRACE_INFO(m->trace, "Find: %s, %s", ZQ_Store_WideText(request->user, user, sizeof user), args);
    }

    void *rec = nullptr;
    ZQ_StoreCaller caller;
    const ZQ_WCHAR *searchUser = nullptr;
    ZQ_RS rs = ZQ_Store_CallerQuery(request->caller, &caller);
    // Refused before a table is opened or a record made, so the early return has nothing to free.
    if (rs == ZQ_RSNoError && m->finder == ZQ_STORE_FINDER_ADMIN && !(caller.signedOn && caller.administrator))
        rs = ZQ_RSNotAuthorized;
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(m->trace, "Find: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    if (m->search == ZQ_STORE_SEARCH_USER)
        searchUser = ZQ_Store_SearchUser(&caller, request->user);

    /* The mode: the whole low byte, plus the all-users flag where the store
     * takes it; any other bit makes it unknown. */
    const bool allUsers = m->allUsers && (request->flags & ZQ_ENGINE_FIND_ALL_USERS) != 0;
    // A store without all-users searches keeps that flag in extra. The mode then becomes 0 and is
    // refused by the range check before the table is read.
    const uint32_t extra = request->flags & ~ZQ_ENGINE_FIND_MODE_MASK & ~(allUsers ? ZQ_ENGINE_FIND_ALL_USERS : 0u);
    uint32_t mode = extra != 0 ? 0 : request->flags & ZQ_ENGINE_FIND_MODE_MASK;
    bool reset = false, behind = false;
    // True when the search must stay within one user's records; the found key is compared with the
    // user again after the read.
    const bool ownWalk = m->search == ZQ_STORE_SEARCH_USER && !allUsers;
    if (mode == ZQ_ENGINE_FIND_FIRST) {
        // The first record of the whole table is of no use to a walk through one user's records,
        // so the mode becomes a scan from the built key. The key is lowered to the start of the
        // user's range unless the store asks for it to be kept.
        if (ownWalk || m->mode1 != ZQ_STORE_MODE1_FIRST) {
            mode = ZQ_ENGINE_FIND_SCAN;
            reset = m->mode1 != ZQ_STORE_MODE1_SCAN_KEEP;
        }
    } else if (mode == ZQ_ENGINE_FIND_LAST && ownWalk) {
        /* The user's last record: the last one before the key just behind
         * all of the user's keys. */
        mode = ZQ_ENGINE_FIND_PREVIOUS;
        behind = true;
    }

    ZQ_Res_Handle table;
    rs = ZQ_Store_CallerTable(m, 0, caller.handle, &table);
    if (rs == ZQ_RSNoError && m->search == ZQ_STORE_SEARCH_USER) {
        // The name is checked before keyBuild gets it, so the hook sees neither a null nor a name
        // too long for the key's user field.
        if (searchUser == nullptr)
            rs = ZQ_RSInvalidParameter;
        else if (ZQ_Store_WideLength(searchUser, ZQ_STORE_USER_LEN) >= ZQ_STORE_USER_LEN)
            rs = ZQ_RSBufferOverflow;
    }
    if (rs == ZQ_RSNoError)
        rs = ZQ_Store_RecordCreate(m, &rec);
    if (rs == ZQ_RSNoError) {
        void *key = ZQ_Store_Key(m, rec);
        rs = m->hooks.keyBuild(key, searchUser, request->keyArgs);
        // Both adjustments work on the finished key; done before keyBuild they could be
        // overwritten by it.
        if (rs == ZQ_RSNoError && reset)
            keyReset(m, key);
        if (rs == ZQ_RSNoError && behind)
            keyBehindUser(m, key);
    }
    if (rs == ZQ_RSNoError) {
        void *key = ZQ_Store_Key(m, rec);
        KeyTexts t;
        keyTexts(m, key, &t);
        if (m->hooks.keyText)
            ZQ_TRACE_INFO(m->trace, "FindDirect: (%s) %s, %s", ZQ_Store_ModeName(mode), t.user, t.rest);
        else
            ZQ_TRACE_INFO(m->trace, "FindDirect: %s", t.user);
        if (mode < ZQ_ENGINE_FIND_FIRST || mode > ZQ_ENGINE_FIND_NEW) {
            rs = ZQ_RSInvalidParameter;
        } else {
            const bool fresh = mode == ZQ_ENGINE_FIND_NEW;
            const bool var = m->layout.varMax != 0;
            // A search for a new record is an exact read with the outcome turned round: a hit
            // becomes ZQ_RSAlreadyExists, while a miss succeeds and sets isNew, which makes the
            // commit insert and not update.
            rs = ZQ_Engine_TableFind(table, fresh ? ZQ_ENGINE_FIND_EXACT : mode, nullptr, key, ZQ_Store_Entry(m, rec),
                                     m->layout.varMax, var ? ZQ_Store_VarSize(m, rec) : nullptr,
                                     var ? ZQ_Store_VarData(m, rec) : nullptr);
            if (fresh) {
                if (rs == ZQ_RSNoError) {
                    rs = ZQ_RSAlreadyExists;
                } else if (rs == ZQ_RSNotFound) {
                    rs = ZQ_RSNoError;
                    ZQ_Store_Held(rec)->isNew = 1;
                }
            }
        }
        // A walk can run past the user's last key: a scan for "bob" may stop at a record of
        // "carl". That counts as not found, so another user's record is not handed out.
        if (rs == ZQ_RSNoError && ownWalk &&
            !ZQ_Store_SameWide(searchUser, ZQ_Store_KeyUser(m, rec), ZQ_STORE_USER_LEN))
            rs = ZQ_RSNotFound;
        if (rs == ZQ_RSNoError) {
            keyTexts(m, key, &t);
            if (m->hooks.keyText)
                ZQ_TRACE_INFO(m->trace, "FindDirect: success found %s, %s", t.user, t.rest);
            else
                ZQ_TRACE_INFO(m->trace, "FindDirect: success");
        } else {
            ZQ_TRACE_FAIL(m->trace, "FindDirect: failed (%s)", ZQ_RS_ToString(rs));
        }
    }
    if (rs == ZQ_RSNoError)
        rs = m->hooks.afterFind ? m->hooks.afterFind(m, rec) : ZQ_Store_ItemsLoad(m, rec);
    if (rs != ZQ_RSNoError) {
        // The result of the free is dropped so that the caller learns why the find failed.
        if (rec != nullptr)
            ZQ_Store_RecordFree(m, rec);
        ZQ_TRACE_FAIL(m->trace, "Find: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    ZQ_Store_Held(rec)->owner = caller.handle;
    *out = rec;
    ZQ_TRACE_INFO(m->trace, "Find: success");
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Store_Query(ZQ_StoreModule *m, ZQ_Res_Handle handle, void **rec)
{
    ZQ_TRACE_INFO(m->trace, "Query");
    // The caller gets the held record itself and not a copy, so changes made through the pointer
    // are what a later commit writes.
    ZQ_RS rs = ZQ_Store_RecordGet(m, handle, rec);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL(m->trace, "Query: failed (%s)", ZQ_RS_ToString(rs));
    return rs;
}

/* ---- Release ---- */

ZQ_BOOL ZQ_Store_HasCredentials(ZQ_StoreModule *m, void *rec)
{
    ZQ_StoreCaller owner;
    // The owner is asked for again at release, so someone who has signed off since the find can no
    // longer write.
    if (ZQ_Store_CallerQuery(ZQ_Store_Held(rec)->owner, &owner) != ZQ_RSNoError || !owner.signedOn)
        return FALSE;
    if (owner.administrator)
        return TRUE;
    // Others than administrators may write only where the store grants it to owners, and then only
    // records whose key carries their own name.
    if (m->credentials != ZQ_STORE_CREDENTIALS_OWNER || owner.name == nullptr)
        return FALSE;
    return ZQ_Store_SameWide(owner.name, ZQ_Store_KeyUser(m, rec), ZQ_STORE_USER_LEN);
}

namespace {

ZQ_RS commitRecord(ZQ_StoreModule *m, void *rec, bool itemsSave)
{
    ZQ_Res_Handle table;
    // The table, the items and the key are all prepared before the first write, so a failure in
    // any of them leaves the stored record as it was.
    ZQ_RS rs = ZQ_Store_CallerTable(m, 0, ZQ_Store_Held(rec)->owner, &table);
    if (rs == ZQ_RSNoError && itemsSave)
        rs = ZQ_Store_ItemsSave(m, rec);
    std::vector<uint64_t> key;
    if (rs == ZQ_RSNoError)
        rs = cleanKey(m, rec, &key);
    if (rs != ZQ_RSNoError)
        return rs;
    KeyTexts t;
    keyTexts(m, key.data(), &t);
    if (m->hooks.keyText)
        ZQ_TRACE_INFO(m->trace, "UpdateDirect: %s, %s", t.user, t.rest);
    else
        ZQ_TRACE_INFO(m->trace, "UpdateDirect: %s", t.user);
    const bool var = m->layout.varMax != 0;
    // Read only now, because ItemsSave has just set the size.
    const uint32_t varSize = var ? *ZQ_Store_VarSize(m, rec) : 0;
    const void *varData = var ? ZQ_Store_VarData(m, rec) : nullptr;
    if (ZQ_Store_Held(rec)->isNew)
        rs = ZQ_Engine_TableInsert(table, 0, nullptr, key.data(), ZQ_Store_Entry(m, rec), varSize, varData);
    else
        rs = ZQ_Engine_TableUpdate(table, 0, nullptr, key.data(), ZQ_Store_Entry(m, rec), varSize, varData);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_INFO(m->trace, "UpdateDirect: failed (%s)", ZQ_RS_ToString(rs));
    else
        ZQ_TRACE_INFO(m->trace, "UpdateDirect: success");
    return rs;
}

}  // namespace

ZQ_RS ZQ_Store_CommitDefault(ZQ_StoreModule *m, void *rec)
{
    return commitRecord(m, rec, true);
}

ZQ_RS ZQ_Store_CommitWritten(ZQ_StoreModule *m, void *rec)
{
    // Skips ItemsSave and writes the variable part as it stands in the record, so changes made
    // only in the items message are not stored.
    return commitRecord(m, rec, false);
}

ZQ_RS ZQ_Store_DeleteDefault(ZQ_StoreModule *m, void *rec)
{
    ZQ_Res_Handle table;
    ZQ_RS rs = ZQ_Store_CallerTable(m, 0, ZQ_Store_Held(rec)->owner, &table);
    std::vector<uint64_t> key;
    // Only the key decides what is deleted; the entry and the variable part play no role.
    if (rs == ZQ_RSNoError)
        rs = cleanKey(m, rec, &key);
    if (rs != ZQ_RSNoError)
        return rs;
    KeyTexts t;
    keyTexts(m, key.data(), &t);
    if (m->hooks.keyText)
        ZQ_TRACE_INFO(m->trace, "DeleteDirect: %s, %s", t.user, t.rest);
    else
        ZQ_TRACE_INFO(m->trace, "DeleteDirect: %s", t.user);
    rs = ZQ_Engine_TableDelete(table, 0, nullptr, key.data());
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL(m->trace, "DeleteDirect: failed (%s)", ZQ_RS_ToString(rs));
    return rs;
}

ZQ_RS ZQ_Store_Release(ZQ_StoreModule *m, ZQ_Res_Handle handle, uint16_t commit)
{
    ZQ_TRACE_INFO(m->trace, "Release: %s", ZQ_Store_CommitName(commit));
    void *rec = nullptr;
    ZQ_RS rs = ZQ_Store_RecordGet(m, handle, &rec);
    // No record is held under this handle, so there is nothing to free.
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(m->trace, "Release: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    switch (commit) {
    case ZQ_ENGINE_RELEASE_COMMIT:
    case ZQ_ENGINE_RELEASE_DELETE:
        if (!ZQ_Store_HasCredentials(m, rec)) {
            /* Abandoned: nothing is written, and the caller is told. */
            ZQ_TRACE_WARN(m->trace, "No credentials, abandoning changes");
            rs = ZQ_RSNotAuthorized;
        } else if (commit == ZQ_ENGINE_RELEASE_COMMIT) {
            // A hook replaces the default write completely, but it is reached only after the
            // credentials check.
            rs = m->hooks.commit ? m->hooks.commit(m, rec) : ZQ_Store_CommitDefault(m, rec);
        } else {
            rs = m->hooks.remove ? m->hooks.remove(m, rec) : ZQ_Store_DeleteDefault(m, rec);
        }
        break;
    case ZQ_ENGINE_RELEASE_ABANDON:
        break;
    default:
        rs = ZQ_RSInvalidParameter;
        break;
    }
    // The record is freed after each outcome, a refused or failed write and an unknown commit
    // value included. The handle cannot be released a second time to try again.
    ZQ_RS frs = ZQ_Store_RecordFree(m, rec);
    if (rs == ZQ_RSNoError)
        rs = frs;
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(m->trace, "Release: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    ZQ_TRACE_INFO(m->trace, "Release: success");
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Store_ReleaseChange(ZQ_StoreModule *m, ZQ_Res_Handle handle, uint16_t commit, int32_t *change)
{
    void *rec = nullptr;
    // Read before the release, which frees the record and isNew with it.
    const bool isNew = ZQ_Store_RecordGet(m, handle, &rec) == ZQ_RSNoError && ZQ_Store_Held(rec)->isNew;
    ZQ_RS rs = ZQ_Store_Release(m, handle, commit);
    const bool writes = commit == ZQ_ENGINE_RELEASE_COMMIT || commit == ZQ_ENGINE_RELEASE_DELETE;
    // A refused write reports no change and still returns ZQ_RSNotAuthorized. After other errors
    // *change is left untouched, so callers must look at the result first.
    if (change != nullptr && (rs == ZQ_RSNoError || (rs == ZQ_RSNotAuthorized && writes))) {
        if (rs != ZQ_RSNoError || commit == ZQ_ENGINE_RELEASE_ABANDON)
            *change = ZQ_ENGINE_CHANGE_NONE;
        else if (commit == ZQ_ENGINE_RELEASE_DELETE)
            *change = ZQ_ENGINE_CHANGE_DELETED;
        else
            *change = isNew ? ZQ_ENGINE_CHANGE_ADDED : ZQ_ENGINE_CHANGE_UPDATED;
    }
    return rs;
}
