/* The store module pattern, written once for every store module.
 *
 * A store module keeps one kind of record in the engine's table layer. All
 * stores share one life cycle, one per-caller cache of open tables, one
 * find that turns a key and a find mode into a held record, one release
 * that commits, abandons or deletes it, and one set of trace points. A
 * store describes itself in a ZQ_StoreModule: its constant variant points
 * (names, layout of its held record, tables, rules) and a few hooks for
 * what is its own (building and printing keys, extra work after a find, at
 * commit or delete). The code here does the rest, reaching the engine only
 * through its exported ZQ_* functions.
 *
 * Held record layout: every store's held record begins with the fields of
 * ZQ_StoreHeld (handle, owner, new flag) and holds, at offsets given in
 * ZQ_StoreLayout, its key (whose first field is always the user, 64 UTF-16
 * units), its entry, the variable part (varSize and varData) and the item
 * message handle. ZQ_STORE_LAYOUT builds the layout from the record type.
 *
 * A store module typically has (the device store is the worked example):
 *
 *   static ZQ_StoreModule g_store = {...};           // variant points
 *   static void ZQ_Device_Notify(void *tag) { ZQ_Store_TableNotify(&g_store, 0, tag); }
 *   ... find, query and release call ZQ_Store_Find, ZQ_Store_Query and
 *   ZQ_Store_Release;
 *   ZQ_STORE_MODULE_ENTRY(Device, g_store, kIdentity)  // life cycle, ZQ_Discovery
 *
 * Each store module links its own copy of this code and of the trace
 * library, so the static trace points here belong to the one store of the
 * module and carry its trace word. Only the dispatcher thread comes here. */
#ifndef ZQ_STORE_MODULE_H
#define ZQ_STORE_MODULE_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "zq_defs.h"
#include "zq_module.h"
#include "zq_records.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_user.h"

/* ---- Variant points ---- */

/* Who may find. */
enum ZQ_StoreFinder {
    ZQ_STORE_FINDER_ANY = 0,   /* any caller; an administrator may name another user */
    ZQ_STORE_FINDER_ADMIN = 1, /* signed-on administrators only; others get ZQ_RSNotAuthorized */
};

/* Whose records a find searches. */
enum ZQ_StoreSearch {
    /* The user given when the caller is a signed-on administrator and named
     * one, else the caller's own name; the found key's user must equal it. */
    ZQ_STORE_SEARCH_USER = 0,
    /* No search user and no key comparison: the key comes from the
     * arguments alone (the user store, whose key is the user). */
    ZQ_STORE_SEARCH_NONE = 1,
};

/* What mode 1 (first) becomes. Whatever the variant, a store with a search
 * user never walks outside that user's records: mode 2 (last) becomes a
 * previous from just behind the user's records. */
enum ZQ_StoreMode1 {
    /* Scan (6) from the key as given (the device, queue and profile stores). */
    ZQ_STORE_MODE1_SCAN_KEEP = 0,
    /* Scan from the search user's first key: the fields behind the user are
     * reset by hooks.keyReset (zero when it is NULL). */
    ZQ_STORE_MODE1_SCAN_RESET = 1,
    /* Passed to the table as first (stores without a search user). */
    ZQ_STORE_MODE1_FIRST = 2,
};

/* Who may commit and delete; anyone else's commit or delete is abandoned
 * with the warning trace and answers ZQ_RSNotAuthorized. */
enum ZQ_StoreCredentials {
    ZQ_STORE_CREDENTIALS_OWNER = 0, /* owner signed on and administrator, or owner is the key's user */
    ZQ_STORE_CREDENTIALS_ADMIN = 1, /* owner signed on and administrator */
};

/* Most tables a store keeps open per caller. */
#define ZQ_STORE_TABLES_MAX 4

/* Length of the user field that begins every key (UTF-16 units, terminator
 * included). */
#define ZQ_STORE_USER_LEN 64

/* The fields every held record begins with. */
typedef struct ZQ_StoreHeld {
    ZQ_Res_Handle handle; /* the record's own handle */
    ZQ_Res_Handle owner;  /* user handle of the caller that found it */
    uint8_t isNew;        /* made by a find in mode 7; not in the table yet */
} ZQ_StoreHeld;

/* Checks that the held record type Rec begins with the fields of
 * ZQ_StoreHeld. */
#define ZQ_STORE_HELD_CHECK(Rec)                                                                              \
    static_assert(offsetof(Rec, handle) == offsetof(ZQ_StoreHeld, handle) &&                                  \
                      offsetof(Rec, owner) == offsetof(ZQ_StoreHeld, owner) &&                                \
                      offsetof(Rec, isNew) == offsetof(ZQ_StoreHeld, isNew),                                  \
                  "the held record begins with the pattern's fields")

/* The per-caller cache entry of one open table. */
typedef struct ZQ_StoreTable {
    ZQ_Res_Handle handle; /* first: the entry is destroyed through a pointer to it */
    ZQ_Res_Handle table;  /* the caller's open table */
} ZQ_StoreTable;

/* Where the parts of a store's held record lie. */
typedef struct ZQ_StoreLayout {
    uint32_t recordSize;
    uint32_t keyOffset, keySize;
    uint32_t entryOffset, entrySize;
    uint32_t varSizeOffset, varDataOffset;
    uint32_t varMax;      /* 0: no variable part (and varSize/varData unused) */
    uint32_t itemsOffset; /* ZQ_STORE_NO_ITEMS: no item message */
} ZQ_StoreLayout;

#define ZQ_STORE_NO_ITEMS UINT32_MAX

/* Layout of a held record type with key, entry, varSize, varData and items
 * fields of the given names. */
#define ZQ_STORE_LAYOUT(Rec, key, entry, varSize, varData, items)                                              \
    {                                                                                                         \
        sizeof(Rec), offsetof(Rec, key), sizeof(((Rec *)0)->key), offsetof(Rec, entry),                       \
            sizeof(((Rec *)0)->entry), offsetof(Rec, varSize), offsetof(Rec, varData),                        \
            sizeof(((Rec *)0)->varData), offsetof(Rec, items)                                                 \
    }
/* Layout of a held record type without variable part and items. */
#define ZQ_STORE_LAYOUT_FIXED(Rec, key, entry)                                                                 \
    {                                                                                                         \
        sizeof(Rec), offsetof(Rec, key), sizeof(((Rec *)0)->key), offsetof(Rec, entry),                       \
            sizeof(((Rec *)0)->entry), 0, 0, 0, ZQ_STORE_NO_ITEMS                                             \
    }

/* One table kept open per caller, bound to the caller's user handle through
 * its own notification routine (which calls ZQ_Store_TableNotify). */
typedef struct ZQ_StoreTableSlot {
    uint16_t tableId;
    ZQ_Engine_UserNotifyFunc notify;
} ZQ_StoreTableSlot;

typedef struct ZQ_StoreModule ZQ_StoreModule;

/* What a store adds. Every hook may be NULL unless said otherwise. */
typedef struct ZQ_StoreHooks {
    /* Runs at start once the resource types exist (reads the store's
     * settings). A failure fails the start, which then leaves nothing
     * behind. */
    ZQ_RS (*configure)(ZQ_StoreModule *m);
    /* Registers the store's function table with the engine (keeping the
     * registration in state.registration). Required. */
    ZQ_RS (*handlerAdd)(ZQ_StoreModule *m);
    /* Removes it. Required. */
    ZQ_RS (*handlerRemove)(ZQ_StoreModule *m);
    /* Copies the key of a find into the zero-filled key of a new held
     * record: searchUser (NULL with ZQ_STORE_SEARCH_NONE; already checked
     * for length) into the user field, then the store's own key fields
     * from keyArgs. ZQ_RSInvalidParameter for a missing field,
     * ZQ_RSBufferOverflow for one at or over its limit. Required. */
    ZQ_RS (*keyBuild)(void *key, const ZQ_WCHAR *searchUser, const void *keyArgs);
    /* Copies src's fields into the zero-filled dst, checking the limits
     * (ZQ_RSBufferOverflow); used for the key of an update or a delete.
     * NULL: the key is checked for the user's terminator and copied as
     * it is. */
    ZQ_RS (*keyClean)(void *dst, const void *src);
    /* Sets the fields behind the user to the start of a user's records
     * (ZQ_STORE_MODE1_SCAN_RESET). NULL: they become zero. */
    void (*keyReset)(void *key);
    /* The key's fields behind the user as printable text for the traces.
     * NULL: keys are traced by the user alone (one-field formats). */
    void (*keyText)(const void *key, char *text, size_t size);
    /* The arguments of a find as printable text for "Find: %s, %s". NULL:
     * the store traces the find itself. */
    void (*argsText)(const void *keyArgs, char *text, size_t size);
    /* Runs after a successful table find (mode 7: after "Not found").
     * NULL: ZQ_Store_ItemsLoad. A failure ends the find. */
    ZQ_RS (*afterFind)(ZQ_StoreModule *m, void *rec);
    /* Commit with credentials. NULL: ZQ_Store_CommitDefault. */
    ZQ_RS (*commit)(ZQ_StoreModule *m, void *rec);
    /* Delete with credentials. NULL: ZQ_Store_DeleteDefault. */
    ZQ_RS (*remove)(ZQ_StoreModule *m, void *rec);
    /* Frees what the store keeps beside the items (runs before the item
     * message and the record are destroyed); may return a failure. */
    ZQ_RS (*freeExtra)(ZQ_StoreModule *m, void *rec);
} ZQ_StoreHooks;

/* Module-wide state, filled in at run time. */
typedef struct ZQ_StoreState {
    uint16_t recordType;          /* resource type of the held records */
    uint16_t partType;            /* resource type of the held parts (when the store has them) */
    uint16_t tableType;           /* resource type of the per-caller tables */
    ZQ_Res_Handle registration;   /* the handler registration */
    uint8_t started;
} ZQ_StoreState;

/* The table of variant points of one store. */
struct ZQ_StoreModule {
    const char *trace;            /* trace word, such as "Device:DB" */
    const char *recordTypeName;   /* "Device" */
    const char *tableTypeName;    /* "Device Table" */
    /* A further resource type for the store's second kind of held record
     * (an account's references, a profile's elements, a file's parts),
     * made between the two above; NULL: none. */
    const char *partTypeName;
    uint32_t partTypeSize;        /* record size of the part type */
    ZQ_StoreLayout layout;
    uint32_t tableCount;          /* tables open per caller (1 to ZQ_STORE_TABLES_MAX) */
    ZQ_StoreTableSlot tables[ZQ_STORE_TABLES_MAX]; /* [0] holds the records */
    int finder;                   /* ZQ_StoreFinder */
    int search;                   /* ZQ_StoreSearch */
    int mode1;                    /* ZQ_StoreMode1 */
    int credentials;              /* ZQ_StoreCredentials */
    uint8_t allUsers;             /* flag 0x1000000 accepted: walks may cross users */
    ZQ_StoreHooks hooks;
    ZQ_StoreState state;
};

/* ---- Life cycle (traces "Start", "Connect", ... with ": success" and
 * ": failed (%s)") ---- */

/* Traces "Identity" and "Identity: success". */
void ZQ_Store_Identity(ZQ_StoreModule *m);
/* Creates the record type, the part type (when there is one), then the
 * table type, each with a number from ZQ_Module_ResTypeGet (kept for the
 * module's life) and zero-filled; then runs hooks.configure. A module whose
 * start fails is never stopped, so a failure destroys the types made and
 * finishes tracing. */
ZQ_RS ZQ_Store_Start(ZQ_StoreModule *m);
/* "DatabaseOpen", then hooks.handlerAdd. */
ZQ_RS ZQ_Store_Connect(ZQ_StoreModule *m);
/* hooks.handlerRemove, then ZQ_Store_DatabaseClose; the first failure is
 * the result (both run). */
ZQ_RS ZQ_Store_Disconnect(ZQ_StoreModule *m);
/* Destroys the table type, the part type, then the record type (a failure
 * skips the rest); finishes tracing in every case. */
ZQ_RS ZQ_Store_Stop(ZQ_StoreModule *m);

/* The module entry of a store: defines its life cycle functions
 * ZQ_<Name>_Start, _Connect, _Disconnect and _Stop on the four above for
 * the store, and ZQ_Discovery, which traces "Identity" and hands out the
 * identity and the four. Written once, at file scope outside any
 * namespace. */
#define ZQ_STORE_MODULE_ENTRY(Name, storeModule, moduleIdentity)                                              \
    static ZQ_RS ZQ_##Name##_Start(ZQ_Res_Handle *) { return ZQ_Store_Start(&(storeModule)); }                \
    static ZQ_RS ZQ_##Name##_Connect(ZQ_Res_Handle *) { return ZQ_Store_Connect(&(storeModule)); }            \
    static ZQ_RS ZQ_##Name##_Disconnect(ZQ_Res_Handle *) { return ZQ_Store_Disconnect(&(storeModule)); }      \
    static ZQ_RS ZQ_##Name##_Stop(ZQ_Res_Handle *) { return ZQ_Store_Stop(&(storeModule)); }                  \
    extern "C" ZQ_API ZQ_RS ZQ_Discovery(const ZQ_Module_Identity **outIdentity, ZQ_Module_Func *outStart,    \
                                         ZQ_Module_Func *outConnect, ZQ_Module_Func *outDisconnect,           \
                                         ZQ_Module_Func *outStop)                                             \
    {                                                                                                         \
        ZQ_Store_Identity(&(storeModule));                                                                    \
        *outIdentity = &(moduleIdentity);                                                                     \
        *outStart = ZQ_##Name##_Start;                                                                        \
        *outConnect = ZQ_##Name##_Connect;                                                                    \
        *outDisconnect = ZQ_##Name##_Disconnect;                                                              \
        *outStop = ZQ_##Name##_Stop;                                                                          \
        return ZQ_RSNoError;                                                                                  \
    }

/* ---- Per-caller tables ---- */

/* The caller's open table of slot (0 to tableCount - 1): the cached one, or
 * a new entry whose table is opened and bound to the caller's user handle
 * through the slot's notification. */
ZQ_RS ZQ_Store_CallerTable(ZQ_StoreModule *m, uint32_t slot, ZQ_Res_Handle caller, ZQ_Res_Handle *table);
/* The body of a slot's notification routine: closes the entry's table and
 * destroys the entry. */
void ZQ_Store_TableNotify(ZQ_StoreModule *m, uint32_t slot, void *tag);
/* At disconnect: withdraws every notification of the slots from the user
 * handles, then closes every cached table and destroys its entry. */
ZQ_RS ZQ_Store_DatabaseClose(ZQ_StoreModule *m);

/* ---- Callers ---- */

typedef struct ZQ_StoreCaller {
    ZQ_Res_Handle handle;
    const ZQ_WCHAR *name;
    uint8_t signedOn;
    uint8_t administrator;
} ZQ_StoreCaller;

/* ZQ_Engine_UserQuery on the handle; its failure is the result. */
ZQ_RS ZQ_Store_CallerQuery(ZQ_Res_Handle handle, ZQ_StoreCaller *caller);
/* The given user when the caller is a signed-on administrator and named
 * one, else the caller's own name. */
const ZQ_WCHAR *ZQ_Store_SearchUser(const ZQ_StoreCaller *caller, const ZQ_WCHAR *given);

/* ---- Held records ---- */

/* Views into a held record. */
static inline ZQ_StoreHeld *ZQ_Store_Held(void *rec) { return (ZQ_StoreHeld *)rec; }
static inline void *ZQ_Store_Key(const ZQ_StoreModule *m, void *rec) { return (char *)rec + m->layout.keyOffset; }
static inline void *ZQ_Store_Entry(const ZQ_StoreModule *m, void *rec)
{
    return (char *)rec + m->layout.entryOffset;
}
static inline uint32_t *ZQ_Store_VarSize(const ZQ_StoreModule *m, void *rec)
{
    return (uint32_t *)((char *)rec + m->layout.varSizeOffset);
}
static inline void *ZQ_Store_VarData(const ZQ_StoreModule *m, void *rec)
{
    return (char *)rec + m->layout.varDataOffset;
}
/* NULL when the store keeps no item message. */
static inline ZQ_Res_Handle *ZQ_Store_Items(const ZQ_StoreModule *m, void *rec)
{
    return m->layout.itemsOffset == ZQ_STORE_NO_ITEMS ? NULL : (ZQ_Res_Handle *)((char *)rec + m->layout.itemsOffset);
}
/* The user field that begins every key. */
static inline const ZQ_WCHAR *ZQ_Store_KeyUser(const ZQ_StoreModule *m, void *rec)
{
    return (const ZQ_WCHAR *)ZQ_Store_Key(m, rec);
}

/* A zero-filled held record of the record type. */
ZQ_RS ZQ_Store_RecordCreate(ZQ_StoreModule *m, void **rec);
/* The held record of a handle (the resource layer's status when unknown). */
ZQ_RS ZQ_Store_RecordGet(ZQ_StoreModule *m, ZQ_Res_Handle handle, void **rec);
/* Unlocks and destroys the item message (when there is one), runs
 * hooks.freeExtra and destroys the record; the first failure is returned,
 * but every step runs. */
ZQ_RS ZQ_Store_RecordFree(ZQ_StoreModule *m, void *rec);

/* Creates the item message, locks it and parses the variable part into it
 * (when varSize is not 0). On failure nothing is left behind. */
ZQ_RS ZQ_Store_ItemsLoad(ZQ_StoreModule *m, void *rec);
/* Serializes the item message into varData (at most varMax bytes). */
ZQ_RS ZQ_Store_ItemsSave(ZQ_StoreModule *m, void *rec);

/* ---- Find, query, release ---- */

/* A find as the engine hands it to a store. */
typedef struct ZQ_StoreFindRequest {
    ZQ_Res_Handle caller;  /* the caller's user handle */
    const ZQ_WCHAR *user;  /* user named by the caller, or NULL */
    const void *keyArgs;   /* the store's own key arguments, for hooks.keyBuild */
    uint32_t flags;        /* find mode (and ZQ_ENGINE_FIND_ALL_USERS where allowed) */
} ZQ_StoreFindRequest;

/* Name of a find mode for the traces ("first" ... "new", "unknown"). */
const char *ZQ_Store_ModeName(uint32_t mode);
/* Name of a release code for the traces ("commit", "abandon", "delete",
 * "unknown"). */
const char *ZQ_Store_CommitName(uint16_t commit);

/* The pattern's find: query the caller, choose the search user, map the
 * mode, get the caller's table, build the key, find in the table, check the
 * found key's user, run afterFind, set the owner. On success *rec is the
 * held record (its handle in ZQ_Store_Held(*rec)->handle); on failure
 * nothing is held and *rec is NULL. Traces "Find: %s, %s" when
 * hooks.argsText is set, and the "FindDirect:" points. */
ZQ_RS ZQ_Store_Find(ZQ_StoreModule *m, const ZQ_StoreFindRequest *request, void **rec);
/* The held record of a handle for a query; traces "Query" and failures. */
ZQ_RS ZQ_Store_Query(ZQ_StoreModule *m, ZQ_Res_Handle handle, void **rec);
/* TRUE when the record's owner may commit and delete it. */
ZQ_BOOL ZQ_Store_HasCredentials(ZQ_StoreModule *m, void *rec);
/* The pattern's release: commit (1), abandon (2) or delete (3). The held
 * record is freed whatever happens; the result is the status of the first
 * step that failed (freeing included), ZQ_RSNotAuthorized for a commit or
 * delete without credentials (abandoned), else 0. */
ZQ_RS ZQ_Store_Release(ZQ_StoreModule *m, ZQ_Res_Handle handle, uint16_t commit);

/* ZQ_Store_Release for stores that report what changed (rule and queue
 * stores): *change (when given) receives ZQ_ENGINE_CHANGE_ADDED, _UPDATED or
 * _DELETED after a successful commit or delete, ZQ_ENGINE_CHANGE_NONE after
 * an abandon or a write refused for want of credentials, and is left as it
 * is after any other failure. */
ZQ_RS ZQ_Store_ReleaseChange(ZQ_StoreModule *m, ZQ_Res_Handle handle, uint16_t commit, int32_t *change);

/* The default commit: owner's table of slot 0, serialize the items, insert
 * (new) or update (existing) under a clean copy of the key. */
ZQ_RS ZQ_Store_CommitDefault(ZQ_StoreModule *m, void *rec);
/* The same with the variable part as the store has written it (a store
 * that serializes its items its own way). */
ZQ_RS ZQ_Store_CommitWritten(ZQ_StoreModule *m, void *rec);
/* The default delete: owner's table of slot 0, delete under a clean copy of
 * the key. */
ZQ_RS ZQ_Store_DeleteDefault(ZQ_StoreModule *m, void *rec);

/* ---- Helpers for the stores ---- */

/* Copies a UTF-16 text into dst[size] (zero-filled behind it); NULL copies
 * as empty. ZQ_RSBufferOverflow when it has size units or more. */
ZQ_RS ZQ_Store_CopyWide(ZQ_WCHAR *dst, size_t size, const ZQ_WCHAR *src);
/* The same for 8-bit text. */
ZQ_RS ZQ_Store_CopyText(char *dst, size_t size, const char *src);
/* UTF-16 text as UTF-8 into buf[size] (cut before a character that does
 * not fit): names in the traces. */
const char *ZQ_Store_WideText(const ZQ_WCHAR *text, char *buf, size_t size);
/* Units of a UTF-16 text before its terminator, at most limit. */
size_t ZQ_Store_WideLength(const ZQ_WCHAR *text, size_t limit);
/* TRUE when the UTF-16 text a is shorter than limit units and b is the same
 * text. */
ZQ_BOOL ZQ_Store_SameWide(const ZQ_WCHAR *a, const ZQ_WCHAR *b, size_t limit);

#ifdef __cplusplus
#include <string>

/* A user or other UTF-16 name as printable text for the traces. */
inline std::string ZQ_Store_Printable(const ZQ_WCHAR *text)
{
    char buf[ZQ_STORE_USER_LEN * 4];
    return ZQ_Store_WideText(text, buf, sizeof buf);
}

/* Runs write() (the writes of a record and of what belongs to it) as one
 * transaction of the table layer, so that a crash leaves all of them or
 * none: its own transaction, committed when write() answers 0 and rolled
 * back otherwise, or the caller's open one (its end decides). The status
 * of write(), else that of the commit. */
template <typename Write>
ZQ_RS ZQ_Store_Transaction(Write write)
{
    const bool own = ZQ_Engine_TableWritesLevel() == 0 && ZQ_Engine_TableTransactionBegin() == ZQ_RSNoError;
    ZQ_RS rs = write();
    if (own) {
        const ZQ_RS ended = ZQ_Engine_TableTransactionEnd(rs == ZQ_RSNoError ? 1 : 0);
        if (rs == ZQ_RSNoError)
            rs = ended;
    }
    return rs;
}

/* A text field of a stored key as a terminated text (a field filled to the
 * end has no terminator of its own). */
template <size_t N>
std::string ZQ_Store_FieldText(const char (&field)[N])
{
    return std::string(field, strnlen(field, N));
}
#endif

#endif
