/* The profile store: the users' profiles in table 13, keyed by the user and
 * the profile's name and holding its comment, and the profiles' elements in
 * table 14, one row per account or rule a profile lists, keyed by user,
 * profile and the element's reference. Profiles follow the store module
 * pattern; elements are found and released through a held profile, and a
 * profile's delete deletes its elements first. A profile and its elements
 * are written in one transaction: the elements a profile not yet stored is
 * given wait with it and are written with its row; the delete takes them
 * all with the row. Element rows under a name that no stored profile has
 * are the leftover of a profile whose writing was cut short (by an earlier
 * build): a new profile of that name does not take them over, it is
 * refused ("Already exists") unless it is given every one of them again
 * (an import run again); they are kept. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "zq_profile.h"
#include "zq_res.h"
#include "zq_store_entry.h"
#include "zq_trace.h"

namespace {

const char kTrace[] = "Profile:DB";

/* The held profile. */
struct ZQ_Profile_DBRec {
    ZQ_Res_Handle handle;
    ZQ_Res_Handle owner;
    uint8_t isNew;
    ZQ_Engine_TableProfileKey profile;
    ZQ_Engine_TableProfileEntry info;
};
ZQ_STORE_HELD_CHECK(ZQ_Profile_DBRec);

/* The held element. */
struct ZQ_Profile_ElemDBRec {
    ZQ_Res_Handle handle;
    ZQ_Res_Handle owner; /* the owner of the profile it was found through */
    uint8_t isNew;
    ZQ_Engine_TableProfElemKey profElem;
    ZQ_Engine_TableProfElemEntry info;
    ZQ_Res_Handle profile; /* the held profile it was found through */
};

/* An element committed through a held profile that is not stored yet: it
 * is written with the profile's row (pending.rec.handle is not used). */
struct Pending {
    ZQ_Res_Handle profile;
    ZQ_Profile_ElemDBRec rec;
};
std::vector<Pending> pending;

/* Whether p waits for the profile (and is of the reference, when one is
 * given). */
bool waitsFor(const Pending &p, ZQ_Res_Handle profile, const ZQ_Engine_TableProfileRef *ref)
{
    return p.profile.l1 == profile.l1 && p.profile.l2 == profile.l2 &&
           (ref == nullptr || memcmp(&p.rec.profElem.ref, ref, sizeof *ref) == 0);
}

/* Forgets the elements that wait for the profile (only the one of the
 * reference, when one is given). */
void pendingForget(ZQ_Res_Handle profile, const ZQ_Engine_TableProfileRef *ref)
{
    pending.erase(std::remove_if(pending.begin(), pending.end(),
                                 [&](const Pending &p) { return waitsFor(p, profile, ref); }),
                  pending.end());
}

/* The per-caller cache entries (tables 13 and 14). */
typedef ZQ_StoreTable ZQ_Profile_Table;

/* Table slots of a caller. */
constexpr uint32_t kProfiles = 0, kElements = 1;

/* The empty name that stands for a missing profile name. */
const ZQ_WCHAR nullWString[1] = {0};
/* The start of a profile's elements. */
const ZQ_Engine_TableProfileRef nullRef = {};

const char *wide(const ZQ_WCHAR *text, char *buf, size_t size)
{
    return ZQ_Store_WideText(text, buf, size);
}

ZQ_Profile_DBRec *held(void *rec)
{
    return static_cast<ZQ_Profile_DBRec *>(rec);
}

/* ---- Profiles: the pattern's hooks ---- */

struct ProfileKeyArgs {
    const ZQ_WCHAR *profile;
};

ZQ_RS keyBuild(void *key, const ZQ_WCHAR *searchUser, const void *keyArgs)
{
    ZQ_Engine_TableProfileKey *k = static_cast<ZQ_Engine_TableProfileKey *>(key);
    const ZQ_WCHAR *profile = static_cast<const ProfileKeyArgs *>(keyArgs)->profile;
    ZQ_RS rs = ZQ_Store_CopyWide(k->user, ZQ_ENGINE_USER_LEN, searchUser);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Store_CopyWide(k->profile, ZQ_ENGINE_USER_LEN, profile != nullptr ? profile : nullWString);
    return rs;
}

/* The fields behind the user, for the key of an update or a delete. */
ZQ_RS keyRest(ZQ_Engine_TableProfileKey *d, const ZQ_Engine_TableProfileKey *s)
{
    return ZQ_Store_CopyWide(d->profile, ZQ_ENGINE_USER_LEN, s->profile);
}

constexpr auto keyClean = ZQ_Store_KeyClean<ZQ_Engine_TableProfileKey, keyRest>;

void keyText(const void *key, char *text, size_t size)
{
    wide(static_cast<const ZQ_Engine_TableProfileKey *>(key)->profile, text, size);
}

void argsText(const void *keyArgs, char *text, size_t size)
{
    wide(static_cast<const ProfileKeyArgs *>(keyArgs)->profile, text, size);
}

ZQ_RS profileRemove(ZQ_StoreModule *m, void *rec);
extern ZQ_StoreModule g_store;

/* ---- Elements ---- */

ZQ_RS elemGet(ZQ_Res_Handle handle, ZQ_Profile_ElemDBRec **rec)
{
    void *payload = nullptr;
    ZQ_RS rs = ZQ_Res_Find(g_store.state.partType, handle, &payload);
    if (rs == ZQ_RSNoError)
        *rec = static_cast<ZQ_Profile_ElemDBRec *>(payload);
    return rs;
}

void elemFree(ZQ_Profile_ElemDBRec *rec)
{
    ZQ_Res_Handle handle = rec->handle;
    ZQ_Res_Destroy(g_store.state.partType, &handle);
}

/* Refuses a missing or over-long user or profile name. */
ZQ_RS checkNames(const ZQ_WCHAR *user, const ZQ_WCHAR *profile)
{
    if (user == nullptr || profile == nullptr)
        return ZQ_RSInvalidParameter;
    if (ZQ_Store_WideLength(user, ZQ_ENGINE_USER_LEN) >= ZQ_ENGINE_USER_LEN ||
        ZQ_Store_WideLength(profile, ZQ_ENGINE_USER_LEN) >= ZQ_ENGINE_USER_LEN)
        return ZQ_RSBufferOverflow;
    return ZQ_RSNoError;
}

/* A zero-filled element key of the user, profile and the whole reference. */
ZQ_RS elemKey(ZQ_Engine_TableProfElemKey *key, const ZQ_WCHAR *user, const ZQ_WCHAR *profile,
              const ZQ_Engine_TableProfileRef *ref)
{
    memset(key, 0, sizeof *key);
    ZQ_RS rs = checkNames(user, profile);
    if (rs == ZQ_RSNoError && ref == nullptr)
        rs = ZQ_RSInvalidParameter;
    if (rs != ZQ_RSNoError)
        return rs;
    memcpy(key->user, user, ZQ_Store_WideLength(user, ZQ_ENGINE_USER_LEN) * sizeof(ZQ_WCHAR));
    memcpy(key->profile, profile, ZQ_Store_WideLength(profile, ZQ_ENGINE_USER_LEN) * sizeof(ZQ_WCHAR));
    memcpy(&key->ref, ref, sizeof key->ref);
    return ZQ_RSNoError;
}

/* A held key's copy for the table (its names may fill their fields). */
ZQ_RS elemKeyClean(ZQ_Engine_TableProfElemKey *key, const ZQ_Engine_TableProfElemKey *src)
{
    ZQ_WCHAR user[ZQ_ENGINE_USER_LEN + 1] = {}, profile[ZQ_ENGINE_USER_LEN + 1] = {};
    memcpy(user, src->user, sizeof src->user);
    memcpy(profile, src->profile, sizeof src->profile);
    return elemKey(key, user, profile, &src->ref);
}

/* The element lookup on the given table. A walk stays within the user and
 * the profile: last is the last element before the key just behind the
 * profile's, and a record of another user or profile is none. */
ZQ_RS ZQ_Profile_ElemFindDirect(ZQ_Res_Handle table, const ZQ_WCHAR *user, const ZQ_WCHAR *profile,
                                const ZQ_Engine_TableProfileRef *ref, uint32_t mode, ZQ_Profile_ElemDBRec **out)
{
    char u[ZQ_ENGINE_USER_LEN * 4], p[ZQ_ENGINE_USER_LEN * 4];
    ZQ_TRACE_INFO(kTrace, "ElemFindDirect: (%s) %s, %s", ZQ_Store_ModeName(mode), wide(user, u, sizeof u),
                  wide(profile, p, sizeof p));
    *out = nullptr;
    ZQ_Engine_TableProfElemKey key;
    ZQ_RS rs = elemKey(&key, user, profile, ref);
    ZQ_Profile_ElemDBRec *rec = nullptr;
    if (rs == ZQ_RSNoError) {
        ZQ_Res_Handle handle;
        void *payload = nullptr;
        rs = ZQ_Res_Create(g_store.state.partType, &handle, &payload);
        if (rs == ZQ_RSNoError) {
            rec = static_cast<ZQ_Profile_ElemDBRec *>(payload);
            rec->handle = handle;
            rec->profElem = key;
        }
    }
    if (rs == ZQ_RSNoError) {
        uint32_t tableMode = mode;
        if (mode == ZQ_ENGINE_FIND_NEW) {
            tableMode = ZQ_ENGINE_FIND_EXACT;
        } else if (mode == ZQ_ENGINE_FIND_LAST) {
            /* The profile name's terminator becomes unit 1: the key sorts
             * behind the profile's elements and before the next profile's. */
            ZQ_WCHAR *name = rec->profElem.profile;
            name[ZQ_Store_WideLength(name, ZQ_ENGINE_USER_LEN)] = 1;
            memset(&rec->profElem.ref, 0, sizeof rec->profElem.ref);
            tableMode = ZQ_ENGINE_FIND_PREVIOUS;
        } else if (mode < ZQ_ENGINE_FIND_FIRST || mode > ZQ_ENGINE_FIND_NEW) {
            rs = ZQ_RSInvalidParameter;
        }
        if (rs == ZQ_RSNoError)
            rs = ZQ_Engine_TableFind(table, tableMode, nullptr, &rec->profElem, &rec->info, 0, nullptr, nullptr);
        if (mode == ZQ_ENGINE_FIND_NEW) {
            if (rs == ZQ_RSNoError) {
                rs = ZQ_RSAlreadyExists;
            } else if (rs == ZQ_RSNotFound) {
                rs = ZQ_RSNoError;
                rec->isNew = 1;
            }
        }
        if (rs == ZQ_RSNoError && !ZQ_Store_SameWide(user, rec->profElem.user, ZQ_ENGINE_USER_LEN))
            rs = ZQ_RSNotFound;
    }
    if (rs != ZQ_RSNoError) {
        if (rec != nullptr)
            elemFree(rec);
        ZQ_TRACE_FAIL(kTrace, "ElemFindDirect: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    ZQ_TRACE_INFO(kTrace, "ElemFindDirect: success found %s, %s", wide(rec->profElem.user, u, sizeof u),
                  wide(rec->profElem.profile, p, sizeof p));
    *out = rec;
    return ZQ_RSNoError;
}

/* Deletes one element row under a clean copy of the key. */
ZQ_RS ZQ_Profile_ElemDeleteDirect(ZQ_Res_Handle table, const ZQ_Engine_TableProfElemKey *src)
{
    char u[ZQ_ENGINE_USER_LEN * 4], p[ZQ_ENGINE_USER_LEN * 4];
    ZQ_TRACE_INFO(kTrace, "ElemDeleteDirect: %s, %s", wide(src->user, u, sizeof u), wide(src->profile, p, sizeof p));
    ZQ_Engine_TableProfElemKey key;
    ZQ_RS rs = elemKeyClean(&key, src);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Engine_TableDelete(table, 0, nullptr, &key);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL(kTrace, "ElemDeleteDirect: failed (%s)", ZQ_RS_ToString(rs));
    return rs;
}

/* Inserts (new) or updates one element row. */
ZQ_RS ZQ_Profile_ElemUpdateDirect(ZQ_Res_Handle table, ZQ_Profile_ElemDBRec *rec)
{
    char u[ZQ_ENGINE_USER_LEN * 4], p[ZQ_ENGINE_USER_LEN * 4];
    ZQ_TRACE_INFO(kTrace, "ElemUpdateDirect: %s, %s", wide(rec->profElem.user, u, sizeof u),
                  wide(rec->profElem.profile, p, sizeof p));
    ZQ_Engine_TableProfElemKey key;
    ZQ_RS rs = elemKeyClean(&key, &rec->profElem);
    if (rs == ZQ_RSNoError) {
        if (rec->isNew)
            rs = ZQ_Engine_TableInsert(table, 0, nullptr, &key, &rec->info, 0, nullptr);
        else
            rs = ZQ_Engine_TableUpdate(table, 0, nullptr, &key, &rec->info, 0, nullptr);
    }
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(kTrace, "ElemUpdateDirect: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    ZQ_TRACE_INFO(kTrace, "ElemUpdateDirect: success");
    return ZQ_RSNoError;
}

/* Deletes every element of one profile. */
ZQ_RS ZQ_Profile_ElemDeleteAll(ZQ_Res_Handle owner, const ZQ_WCHAR *user, const ZQ_WCHAR *profile)
{
    char u[ZQ_ENGINE_USER_LEN * 4], p[ZQ_ENGINE_USER_LEN * 4];
    ZQ_TRACE_INFO(kTrace, "ElemDeleteAll: %s, %s", wide(user, u, sizeof u), wide(profile, p, sizeof p));
    ZQ_Res_Handle table;
    ZQ_RS rs = ZQ_Store_CallerTable(&g_store, kElements, owner, &table);
    ZQ_Engine_TableProfileRef from = nullRef;
    while (rs == ZQ_RSNoError) {
        ZQ_Profile_ElemDBRec *rec = nullptr;
        rs = ZQ_Profile_ElemFindDirect(table, user, profile, &from, ZQ_ENGINE_FIND_SCAN, &rec);
        if (rs != ZQ_RSNoError)
            break;
        const bool ours = ZQ_Store_SameWide(profile, rec->profElem.profile, ZQ_ENGINE_USER_LEN);
        const ZQ_Engine_TableProfElemKey key = rec->profElem;
        elemFree(rec);
        if (!ours) {
            rs = ZQ_RSNotFound;
            break;
        }
        from = key.ref;
        rs = ZQ_Profile_ElemDeleteDirect(table, &key);
    }
    if (rs != ZQ_RSNoError && rs != ZQ_RSNotFound) {
        ZQ_TRACE_FAIL(kTrace, "ElemDeleteAll: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    ZQ_TRACE_INFO(kTrace, "ElemDeleteAll: success");
    return ZQ_RSNoError;
}

/* A profile's delete: its elements, then its row. */
ZQ_RS profileRemove(ZQ_StoreModule *m, void *rec)
{
    ZQ_Profile_DBRec *r = held(rec);
    ZQ_Res_Handle table;
    ZQ_RS rs = ZQ_Store_CallerTable(m, kProfiles, r->owner, &table);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_WCHAR user[ZQ_ENGINE_USER_LEN + 1] = {}, profile[ZQ_ENGINE_USER_LEN + 1] = {};
    memcpy(user, r->profile.user, sizeof r->profile.user);
    memcpy(profile, r->profile.profile, sizeof r->profile.profile);
    return ZQ_Store_Transaction([&]() -> ZQ_RS {
        ZQ_RS d = ZQ_Profile_ElemDeleteAll(r->owner, user, profile);
        return d == ZQ_RSNoError ? ZQ_Store_DeleteDefault(m, rec) : d;
    });
}

/* A new profile's commit: its row and the elements that wait for it, in
 * one transaction. Element rows stored under its name before (a leftover)
 * that it is not given again refuse it, and are kept. A stored profile's
 * commit writes its row (its elements were written as they came). */
ZQ_RS profileCommit(ZQ_StoreModule *m, void *rec)
{
    ZQ_Profile_DBRec *r = held(rec);
    if (!r->isNew)
        return ZQ_Store_CommitDefault(m, rec);
    ZQ_Res_Handle table;
    ZQ_RS rs = ZQ_Store_CallerTable(m, kElements, r->owner, &table);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_WCHAR user[ZQ_ENGINE_USER_LEN + 1] = {}, name[ZQ_ENGINE_USER_LEN + 1] = {};
    memcpy(user, r->profile.user, sizeof r->profile.user);
    memcpy(name, r->profile.profile, sizeof r->profile.profile);
    return ZQ_Store_Transaction([&]() -> ZQ_RS {
        ZQ_Engine_TableProfileRef from = nullRef;
        ZQ_RS t;
        for (uint32_t mode = ZQ_ENGINE_FIND_SCAN;; mode = ZQ_ENGINE_FIND_NEXT) {
            ZQ_Profile_ElemDBRec *found = nullptr;
            t = ZQ_Profile_ElemFindDirect(table, user, name, &from, mode, &found);
            if (t != ZQ_RSNoError)
                break;
            const bool ours = ZQ_Store_SameWide(name, found->profElem.profile, ZQ_ENGINE_USER_LEN);
            from = found->profElem.ref;
            elemFree(found);
            if (!ours) {
                t = ZQ_RSNotFound;
                break;
            }
            if (std::none_of(pending.begin(), pending.end(),
                             [&](const Pending &p) { return waitsFor(p, r->handle, &from); })) {
                char u[ZQ_ENGINE_USER_LEN * 2], p[ZQ_ENGINE_USER_LEN * 2];
                ZQ_TRACE_WARN(kTrace, "Commit: %s, %s: elements of an unfinished profile of the name are stored",
                              wide(user, u, sizeof u), wide(name, p, sizeof p));
                return ZQ_RSAlreadyExists;
            }
        }
        if (t != ZQ_RSNotFound)
            return t;
        t = ZQ_Store_CommitDefault(m, rec);
        for (Pending &p : pending)
            if (t == ZQ_RSNoError && waitsFor(p, r->handle, nullptr))
                t = ZQ_Profile_ElemUpdateDirect(table, &p.rec);
        return t;
    });
}

/* The elements that waited for a profile go with its hold. */
ZQ_RS pendingDrop(ZQ_StoreModule *, void *rec)
{
    pendingForget(held(rec)->handle, nullptr);
    return ZQ_RSNoError;
}

/* ---- The function table ---- */

void views(ZQ_Profile_DBRec *rec, const ZQ_WCHAR **user, const ZQ_WCHAR **profile,
           ZQ_Engine_TableProfileEntry **info)
{
    ZQ_Store_Views(&g_store, rec, user, info);
    ZQ_Store_Out(profile, rec->profile.profile);
}

ZQ_RS ZQ_Profile_Find(ZQ_Res_Handle currentHandle, const ZQ_WCHAR *user, const ZQ_WCHAR *profile, uint32_t flags,
                      const ZQ_WCHAR **outUser, const ZQ_WCHAR **outProfile, ZQ_Engine_TableProfileEntry **info,
                      ZQ_Res_Handle *handle)
{
    ProfileKeyArgs args{profile};
    return ZQ_Store_FindOut<ZQ_Profile_DBRec>(&g_store, {currentHandle, user, &args, flags}, handle,
                                              ZQ_STORE_MISSING_TRACED,
                                              [&](ZQ_Profile_DBRec *r) { views(r, outUser, outProfile, info); });
}

ZQ_RS ZQ_Profile_Query(ZQ_Res_Handle handle, const ZQ_WCHAR **user, const ZQ_WCHAR **profile,
                       ZQ_Engine_TableProfileEntry **info)
{
    return ZQ_Store_QueryOut<ZQ_Profile_DBRec>(&g_store, handle,
                                               [&](ZQ_Profile_DBRec *r) { views(r, user, profile, info); });
}

ZQ_RS ZQ_Profile_Release(ZQ_Res_Handle handle, uint16_t commit)
{
    return ZQ_Store_Release(&g_store, handle, commit);
}

ZQ_RS elemFindFailed(ZQ_RS rs)
{
    ZQ_TRACE_FAIL(kTrace, "ElemFind: failed (%s)", ZQ_RS_ToString(rs));
    return rs;
}

ZQ_RS ZQ_Profile_ElemFind(ZQ_Res_Handle profileHandle, const ZQ_Engine_TableProfileRef *refKey, uint32_t flags,
                          ZQ_Engine_TableProfileRef *ref, ZQ_Engine_TableProfElemEntry **info,
                          ZQ_Res_Handle *elemHandle)
{
    if (elemHandle == nullptr)
        return elemFindFailed(ZQ_RSInvalidParameter);
    *elemHandle = ZQ_Res_Handle{0, 0};
    void *payload = nullptr;
    ZQ_RS rs = ZQ_Store_RecordGet(&g_store, profileHandle, &payload);
    if (rs != ZQ_RSNoError)
        return elemFindFailed(rs);
    ZQ_Profile_DBRec *profile = held(payload);
    char u[ZQ_ENGINE_USER_LEN * 4], p[ZQ_ENGINE_USER_LEN * 4];
    ZQ_TRACE_INFO(kTrace, "ElemFind: %s, %s", wide(profile->profile.user, u, sizeof u),
                  wide(profile->profile.profile, p, sizeof p));

    const uint32_t mode = flags == ZQ_ENGINE_FIND_FIRST ? ZQ_ENGINE_FIND_SCAN : flags;
    ZQ_Res_Handle table;
    rs = ZQ_Store_CallerTable(&g_store, kElements, profile->owner, &table);
    if (rs != ZQ_RSNoError)
        return elemFindFailed(rs);
    ZQ_WCHAR user[ZQ_ENGINE_USER_LEN + 1] = {}, name[ZQ_ENGINE_USER_LEN + 1] = {};
    memcpy(user, profile->profile.user, sizeof profile->profile.user);
    memcpy(name, profile->profile.profile, sizeof profile->profile.profile);
    ZQ_Profile_ElemDBRec *rec = nullptr;
    rs = ZQ_Profile_ElemFindDirect(table, user, name, refKey, mode, &rec);
    if (rs != ZQ_RSNoError)
        return elemFindFailed(rs);
    /* Elements are handed out for the profile given only. */
    if (!ZQ_Store_SameWide(user, rec->profElem.user, ZQ_ENGINE_USER_LEN) ||
        !ZQ_Store_SameWide(name, rec->profElem.profile, ZQ_ENGINE_USER_LEN)) {
        elemFree(rec);
        return elemFindFailed(ZQ_RSNotFound);
    }
    rec->owner = profile->owner;
    rec->profile = profile->handle;
    if (ref)
        *ref = rec->profElem.ref;
    if (info)
        *info = &rec->info;
    *elemHandle = rec->handle;
    ZQ_TRACE_INFO(kTrace, "ElemFind: success");
    return ZQ_RSNoError;
}

/* Anyone who holds an element may commit or delete it. */
ZQ_RS ZQ_Profile_ElemRelease(ZQ_Res_Handle elemHandle, uint16_t commit)
{
    ZQ_TRACE_INFO(kTrace, "ElemRelease: %s", ZQ_Store_CommitName(commit));
    ZQ_Profile_ElemDBRec *rec = nullptr;
    ZQ_RS rs = elemGet(elemHandle, &rec);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(kTrace, "ElemRelease: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    ZQ_Res_Handle table;
    void *profile = nullptr;
    switch (commit) {
    case ZQ_ENGINE_RELEASE_COMMIT:
        /* An element of a profile not stored yet waits for the profile's
         * commit (the last commit of a reference counts). */
        if (ZQ_Store_RecordGet(&g_store, rec->profile, &profile) == ZQ_RSNoError && held(profile)->isNew) {
            pendingForget(rec->profile, &rec->profElem.ref);
            pending.push_back(Pending{rec->profile, *rec});
            break;
        }
        rs = ZQ_Store_CallerTable(&g_store, kElements, rec->owner, &table);
        if (rs == ZQ_RSNoError)
            rs = ZQ_Profile_ElemUpdateDirect(table, rec);
        break;
    case ZQ_ENGINE_RELEASE_ABANDON:
        break;
    case ZQ_ENGINE_RELEASE_DELETE:
        rs = ZQ_Store_CallerTable(&g_store, kElements, rec->owner, &table);
        if (rs == ZQ_RSNoError)
            rs = ZQ_Profile_ElemDeleteDirect(table, &rec->profElem);
        break;
    default:
        rs = ZQ_RSInvalidParameter;
        break;
    }
    elemFree(rec);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(kTrace, "ElemRelease: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    ZQ_TRACE_INFO(kTrace, "Release: success");
    return ZQ_RSNoError;
}

using Handlers = ZQ_StoreHandlers<ZQ_Engine_ProfileHandlerAdd, ZQ_Engine_ProfileHandlerRemove, ZQ_Profile_Find,
                                  ZQ_Profile_Query, ZQ_Profile_Release, ZQ_Profile_ElemFind, ZQ_Profile_ElemRelease>;

/* Any caller finds its own profiles; the elements are the part type. */
ZQ_StoreModule g_store = {
    kTrace, "Profile", "Profile Table", "Profile Element", sizeof(ZQ_Profile_ElemDBRec),
    ZQ_STORE_LAYOUT_FIXED(ZQ_Profile_DBRec, profile, info),
    2, {{ZQ_ENGINE_TABLE_PROFILES, ZQ_Store_Notify<&g_store, kProfiles>},
        {ZQ_ENGINE_TABLE_PROFILE_ELEMENTS, ZQ_Store_Notify<&g_store, kElements>}},
    ZQ_STORE_FINDER_ANY, ZQ_STORE_SEARCH_USER, ZQ_STORE_MODE1_SCAN_KEEP, ZQ_STORE_CREDENTIALS_OWNER, 0,
    Handlers::hooks(nullptr, keyBuild, keyClean, nullptr, keyText, argsText, nullptr, profileCommit, profileRemove,
                    pendingDrop),
    {}};

}  // namespace

ZQ_STORE_MODULE(Profile, g_store, "profile store, revision 1")
