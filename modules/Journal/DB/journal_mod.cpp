/* The journal store: every user's journal in table 6, one entry for each
 * event the engine journals, keyed by the user and the event's time and
 * holding the event's description and items (at most 1024 bytes stored:
 * the items that fit).
 * The table keeps a user's entries newest first, so mode 1 scans from the
 * greatest time and meets the newest entry, and mode 3 walks towards older
 * ones. A delete also deletes the stored file the entry names. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "zq_file.h"
#include "zq_message.h"
#include "zq_store_entry.h"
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

/* The fields behind the user, for the key of an update or a delete. */
ZQ_RS keyRest(ZQ_Engine_TableJournalKey *d, const ZQ_Engine_TableJournalKey *s)
{
    d->time = s->time;
    return ZQ_RSNoError;
}

constexpr auto keyClean = ZQ_Store_KeyClean<ZQ_Engine_TableJournalKey, keyRest>;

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

/* Commit: an event's items are kept as far as they fit the stored part
 * (ZQ_Engine_MessageSerializeFit: address lists cut at an address, text
 * at a character), so that an event with more than that is journalled
 * all the same; the message behind the entry (a mail's stored file)
 * keeps the whole. */
ZQ_RS commit(ZQ_StoreModule *m, void *rec)
{
    ZQ_Journal *r = held(rec);
    uint8_t cut = 0;
    ZQ_RS rs = ZQ_Engine_MessageSerializeFit(r->items, sizeof r->varData, &r->varSize, r->varData, &cut);
    if (rs != ZQ_RSNoError)
        return rs;
    if (cut)
        ZQ_TRACE_WARN(kTrace, "Commit: items cut to the %u bytes kept", static_cast<unsigned>(sizeof r->varData));
    return ZQ_Store_CommitWritten(m, rec);
}

extern ZQ_StoreModule g_store;

/* The views of a held record; each out pointer may be NULL. */
void views(ZQ_Journal *rec, const ZQ_WCHAR **user, ZQ_Time *time, ZQ_Engine_TableJournalEntry **info,
           ZQ_Res_Handle *items)
{
    ZQ_Store_Views(&g_store, rec, user, info, items);
    ZQ_Store_Out(time, rec->journal.time);
}

ZQ_RS ZQ_Journal_Find(ZQ_Res_Handle currentHandle, const ZQ_WCHAR *user, const ZQ_Time *time, uint32_t flags,
                      const ZQ_WCHAR **outUser, ZQ_Time *outTime, ZQ_Engine_TableJournalEntry **info,
                      ZQ_Res_Handle *items, ZQ_Res_Handle *handle)
{
    /* Mode 1 replaces whatever time was given, none included. */
    JournalKeyArgs args{flags == ZQ_ENGINE_FIND_FIRST ? &maxTime : time};
    return ZQ_Store_FindOut<ZQ_Journal>(&g_store, {currentHandle, user, &args, flags}, handle, ZQ_STORE_MISSING_TRACED,
                                        [&](ZQ_Journal *r) { views(r, outUser, outTime, info, items); });
}

ZQ_RS ZQ_Journal_Query(ZQ_Res_Handle handle, const ZQ_WCHAR **user, ZQ_Time *time,
                       ZQ_Engine_TableJournalEntry **info, ZQ_Res_Handle *items)
{
    return ZQ_Store_QueryOut<ZQ_Journal>(&g_store, handle, [&](ZQ_Journal *r) { views(r, user, time, info, items); });
}

ZQ_RS ZQ_Journal_Release(ZQ_Res_Handle handle, uint16_t commit)
{
    return ZQ_Store_Release(&g_store, handle, commit);
}

using Handlers = ZQ_StoreHandlers<ZQ_Engine_JournalHandlerAdd, ZQ_Engine_JournalHandlerRemove, ZQ_Journal_Find,
                                  ZQ_Journal_Query, ZQ_Journal_Release>;

/* Any caller finds its own entries; mode 1 starts at the user's newest. */
ZQ_StoreModule g_store = {
    kTrace, "Journal", "Journal Table", nullptr, 0, ZQ_STORE_LAYOUT(ZQ_Journal, journal, info, varSize, varData, items),
    1, {{ZQ_ENGINE_TABLE_JOURNAL, ZQ_Store_Notify<&g_store, 0>}},
    ZQ_STORE_FINDER_ANY, ZQ_STORE_SEARCH_USER, ZQ_STORE_MODE1_SCAN_RESET, ZQ_STORE_CREDENTIALS_OWNER, 0,
    Handlers::hooks(nullptr, keyBuild, keyClean, keyReset, keyText, argsText, nullptr, commit, remove, nullptr),
    {}};

}  // namespace

ZQ_STORE_MODULE(Journal, g_store, "journal store, revision 1")
