/* The journal store: every user's journal in table 6, one entry for each
 * event the engine journals, keyed by the user and the event's time and
 * holding the event's description and items (at most 1024 bytes stored).
 * The table keeps a user's entries newest first, so mode 1 scans from the
 * greatest time and meets the newest entry, and mode 3 walks towards older
 * ones. A delete also deletes the stored file the entry names. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "zq_file.h"
#include "zq_store_module.h"
#include "zq_trace.h"

namespace {

const char kTrace[] = "Journal:DB";

/* The held record. */
struct ZQ_Journal {
    ZQ_Res_Handle handle;
    ZQ_Res_Handle owner;
    uint8_t isNew;
    ZQ_Engine_TableJournalKey journal;
    ZQ_Engine_TableJournalEntry info;
    uint32_t varSize;
    uint8_t varData[ZQ_ENGINE_VAR_MAX_JOURNAL];
    ZQ_Res_Handle items;
};
ZQ_STORE_HELD_CHECK(ZQ_Journal);

/* The per-caller cache entry. */
typedef ZQ_StoreTable ZQ_Journal_Table;

/* The time mode 1 scans from: the greatest there is, the start of a user's
 * entries in the table's order. */
const ZQ_Time maxTime = {2147483647, 2147483647};

ZQ_Journal *held(void *rec)
{
    return static_cast<ZQ_Journal *>(rec);
}

/* The store's own key argument of a find. */
struct JournalKeyArgs {
    const ZQ_Time *time;
};

ZQ_RS keyBuild(void *key, const ZQ_WCHAR *searchUser, const void *keyArgs)
{
    ZQ_Engine_TableJournalKey *k = static_cast<ZQ_Engine_TableJournalKey *>(key);
    const JournalKeyArgs *a = static_cast<const JournalKeyArgs *>(keyArgs);
    if (a->time == nullptr)
        return ZQ_RSInvalidParameter;
    ZQ_RS rs = ZQ_Store_CopyWide(k->user, ZQ_ENGINE_USER_LEN, searchUser);
    if (rs == ZQ_RSNoError)
        k->time = *a->time;
    return rs;
}

ZQ_RS keyClean(void *dst, const void *src)
{
    ZQ_Engine_TableJournalKey *d = static_cast<ZQ_Engine_TableJournalKey *>(dst);
    const ZQ_Engine_TableJournalKey *s = static_cast<const ZQ_Engine_TableJournalKey *>(src);
    ZQ_WCHAR user[ZQ_ENGINE_USER_LEN + 1] = {};
    memcpy(user, s->user, sizeof s->user);
    ZQ_RS rs = ZQ_Store_CopyWide(d->user, ZQ_ENGINE_USER_LEN, user);
    if (rs == ZQ_RSNoError)
        d->time = s->time;
    return rs;
}

/* Mode 1 starts at the user's newest entry. */
void keyReset(void *key)
{
    static_cast<ZQ_Engine_TableJournalKey *>(key)->time = maxTime;
}

void keyText(const void *key, char *text, size_t size)
{
    const ZQ_Time &t = static_cast<const ZQ_Engine_TableJournalKey *>(key)->time;
    snprintf(text, size, "%d.%06d", t.secs, t.msecs);
}

void argsText(const void *keyArgs, char *text, size_t size)
{
    const ZQ_Time *t = static_cast<const JournalKeyArgs *>(keyArgs)->time;
    if (t == nullptr)
        snprintf(text, size, "<no time>");
    else
        snprintf(text, size, "%d.%06d", t->secs, t->msecs);
}

/* Delete: the stored file the entry names goes first; whether it is found
 * and deleted does not change the result, which is the row's delete. */
ZQ_RS remove(ZQ_StoreModule *m, void *rec)
{
    ZQ_Journal *r = held(rec);
    ZQ_Res_Handle table;
    ZQ_RS rs = ZQ_Store_CallerTable(m, 0, r->owner, &table);
    if (rs != ZQ_RSNoError)
        return rs;
    char file[sizeof r->info.file + 1] = {};
    memcpy(file, r->info.file, sizeof r->info.file);
    if (file[0] != 0) {
        ZQ_Res_Handle fileHandle{0, 0};
        if (ZQ_Engine_FileFind(r->owner, r->journal.user, file, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr,
                               &fileHandle) == ZQ_RSNoError) {
            ZQ_RS frs = ZQ_Engine_FileRelease(fileHandle, ZQ_ENGINE_RELEASE_DELETE);
            if (frs != ZQ_RSNoError)
                ZQ_TRACE_WARN(kTrace, "Release: file %s not deleted (%s)", file, ZQ_RS_ToString(frs));
        } else {
            ZQ_TRACE_WARN(kTrace, "Release: file %s not found", file);
        }
    }
    return ZQ_Store_DeleteDefault(m, rec);
}

ZQ_RS handlerAdd(ZQ_StoreModule *m);
ZQ_RS handlerRemove(ZQ_StoreModule *m);
void ZQ_Journal_Notify(void *tag);

ZQ_StoreModule g_store = {
    kTrace,
    "Journal",
    "Journal Table",
    nullptr,
    0,
    ZQ_STORE_LAYOUT(ZQ_Journal, journal, info, varSize, varData, items),
    1,
    {{ZQ_ENGINE_TABLE_JOURNAL, ZQ_Journal_Notify}},
    ZQ_STORE_FINDER_ANY,
    ZQ_STORE_SEARCH_USER,
    ZQ_STORE_MODE1_SCAN_RESET,
    ZQ_STORE_CREDENTIALS_OWNER,
    0,
    {nullptr, handlerAdd, handlerRemove, keyBuild, keyClean, keyReset, keyText, argsText, nullptr, nullptr, remove,
     nullptr},
    {},
};

void ZQ_Journal_Notify(void *tag)
{
    ZQ_Store_TableNotify(&g_store, 0, tag);
}

/* The views of a held record; each out pointer may be NULL. */
void views(ZQ_Journal *rec, const ZQ_WCHAR **user, ZQ_Time *time, ZQ_Engine_TableJournalEntry **info,
           ZQ_Res_Handle *items)
{
    if (user)
        *user = rec->journal.user;
    if (time)
        *time = rec->journal.time;
    if (info)
        *info = &rec->info;
    if (items)
        *items = rec->items;
}

ZQ_RS ZQ_Journal_Find(ZQ_Res_Handle currentHandle, const ZQ_WCHAR *user, const ZQ_Time *time, uint32_t flags,
                      const ZQ_WCHAR **outUser, ZQ_Time *outTime, ZQ_Engine_TableJournalEntry **info,
                      ZQ_Res_Handle *items, ZQ_Res_Handle *handle)
{
    if (handle == nullptr) {
        ZQ_TRACE_FAIL(kTrace, "Find: failed (%s)", ZQ_RS_ToString(ZQ_RSInvalidParameter));
        return ZQ_RSInvalidParameter;
    }
    *handle = ZQ_Res_Handle{0, 0};
    /* Mode 1 replaces whatever time was given, none included. */
    JournalKeyArgs args{flags == ZQ_ENGINE_FIND_FIRST ? &maxTime : time};
    ZQ_StoreFindRequest request{currentHandle, user, &args, flags};
    void *rec = nullptr;
    ZQ_RS rs = ZQ_Store_Find(&g_store, &request, &rec);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_Journal *r = held(rec);
    views(r, outUser, outTime, info, items);
    *handle = r->handle;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Journal_Query(ZQ_Res_Handle handle, const ZQ_WCHAR **user, ZQ_Time *time,
                       ZQ_Engine_TableJournalEntry **info, ZQ_Res_Handle *items)
{
    void *rec = nullptr;
    ZQ_RS rs = ZQ_Store_Query(&g_store, handle, &rec);
    if (rs == ZQ_RSNoError)
        views(held(rec), user, time, info, items);
    return rs;
}

ZQ_RS ZQ_Journal_Release(ZQ_Res_Handle handle, uint16_t commit)
{
    return ZQ_Store_Release(&g_store, handle, commit);
}

ZQ_RS handlerAdd(ZQ_StoreModule *m)
{
    return ZQ_Engine_JournalHandlerAdd(ZQ_Journal_Find, ZQ_Journal_Query, ZQ_Journal_Release,
                                       &m->state.registration);
}

ZQ_RS handlerRemove(ZQ_StoreModule *m)
{
    return ZQ_Engine_JournalHandlerRemove(m->state.registration);
}

const ZQ_Module_Identity kIdentity = {"Journal", ZQ_MODULE_TYPE_RECORDS, 1, 0, 1, "journal store, revision 1"};

}  // namespace

ZQ_STORE_MODULE_ENTRY(Journal, g_store, kIdentity)
