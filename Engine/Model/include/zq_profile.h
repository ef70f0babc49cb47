/* Profiles: named sets of a user's accounts and rules.
 *
 * Profiles and their elements are records of the profile store module,
 * reached through one registration (ZQ_Engine_ProfileHandlerAdd) to which
 * the engine forwards every profile operation. An element names an account
 * (its type and address) or a rule (its owner and creation time).
 *
 * Activating a profile makes exactly the accounts and rules it lists active
 * and every other account and rule of the user inactive, writing only the
 * records whose state changes: an account's type is told of its change, a
 * rule's change reaches the rule cache.
 *
 * Every operation answers ZQ_RSNotInitialized before the component is
 * started and while no profile store is registered. Only the dispatcher
 * thread calls these. */
#ifndef ZQ_PROFILE_H
#define ZQ_PROFILE_H

#include "zq_defs.h"
#include "zq_records.h"
#include "zq_res_types.h"

ZQ_BEGIN_C

/* Buckets of an activation's working table. */
#define ZQ_ENGINE_PROFILE_ACTIVE_BUCKETS 128

/* ---- The profile store's function table ----
 * userHandle is the caller's engine user handle; a profile handle or an
 * element handle is the store's own handle of a held record. flags: the
 * find mode. Out views point into the held record and stay valid until its
 * release (the element reference is copied); each may be NULL, the handle
 * is always written. commit is a release code. */
typedef ZQ_RS (*ZQ_Engine_ProfileFindFunc)(ZQ_Res_Handle userHandle, const ZQ_WCHAR *userKey,
                                           const ZQ_WCHAR *profileKey, uint32_t flags, const ZQ_WCHAR **userName,
                                           const ZQ_WCHAR **profileName, ZQ_Engine_TableProfileEntry **profileInfo,
                                           ZQ_Res_Handle *profileHandle);
typedef ZQ_RS (*ZQ_Engine_ProfileQueryFunc)(ZQ_Res_Handle profileHandle, const ZQ_WCHAR **userName,
                                            const ZQ_WCHAR **profileName, ZQ_Engine_TableProfileEntry **profileInfo);
/* A profile's delete deletes its elements first. */
typedef ZQ_RS (*ZQ_Engine_ProfileReleaseFunc)(ZQ_Res_Handle profileHandle, uint16_t commit);
/* The elements of a held profile; a walk never leaves the profile. */
typedef ZQ_RS (*ZQ_Engine_ProfileElemFindFunc)(ZQ_Res_Handle profileHandle, const ZQ_Engine_TableProfileRef *refKey,
                                               uint32_t flags, ZQ_Engine_TableProfileRef *ref,
                                               ZQ_Engine_TableProfElemEntry **elemInfo, ZQ_Res_Handle *elemHandle);
typedef ZQ_RS (*ZQ_Engine_ProfileElemReleaseFunc)(ZQ_Res_Handle elemHandle, uint16_t commit);

/* The registration's slots, in order. */
typedef struct ZQ_Engine_ProfileFunctions {
    ZQ_Engine_ProfileFindFunc find;
    ZQ_Engine_ProfileQueryFunc query;
    ZQ_Engine_ProfileReleaseFunc release;
    ZQ_Engine_ProfileElemFindFunc elemFind;
    ZQ_Engine_ProfileElemReleaseFunc elemRelease;
} ZQ_Engine_ProfileFunctions;

/* The profile store's registration (resource type 56). */
typedef struct ZQ_Engine_ProfileHandler {
    ZQ_Res_Handle handle;
    ZQ_Engine_ProfileFunctions functions;
} ZQ_Engine_ProfileHandler;

/* One account or rule of an activation: the record's handle while it is
 * held, and whether the profile lists it. */
typedef struct ZQ_Engine_ProfileActive {
    ZQ_Engine_TableProfileRef info;
    ZQ_Res_Handle elemHandle;
    uint8_t active;
} ZQ_Engine_ProfileActive;

/* Registers the profile store; ZQ_RSAlreadyExists when one is registered,
 * ZQ_RSInvalidParameter for a missing function or handle. */
ZQ_API ZQ_RS ZQ_Engine_ProfileHandlerAdd(ZQ_Engine_ProfileFindFunc find, ZQ_Engine_ProfileQueryFunc query,
                                         ZQ_Engine_ProfileReleaseFunc release,
                                         ZQ_Engine_ProfileElemFindFunc elemFind,
                                         ZQ_Engine_ProfileElemReleaseFunc elemRelease, ZQ_Res_Handle *handle);
/* Removes it; the lookup status for an unknown handle. */
ZQ_API ZQ_RS ZQ_Engine_ProfileHandlerRemove(ZQ_Res_Handle handle);

/* Forwarded unchanged to the store. */
ZQ_API ZQ_RS ZQ_Engine_ProfileFind(ZQ_Res_Handle userHandle, const ZQ_WCHAR *userKey, const ZQ_WCHAR *profileKey,
                                   uint32_t flags, const ZQ_WCHAR **userName, const ZQ_WCHAR **profileName,
                                   ZQ_Engine_TableProfileEntry **profileInfo, ZQ_Res_Handle *profileHandle);
ZQ_API ZQ_RS ZQ_Engine_ProfileQuery(ZQ_Res_Handle profileHandle, const ZQ_WCHAR **userName,
                                    const ZQ_WCHAR **profileName, ZQ_Engine_TableProfileEntry **profileInfo);
ZQ_API ZQ_RS ZQ_Engine_ProfileRelease(ZQ_Res_Handle profileHandle, uint16_t commit);
ZQ_API ZQ_RS ZQ_Engine_ProfileElemFind(ZQ_Res_Handle profileHandle, const ZQ_Engine_TableProfileRef *refKey,
                                       uint32_t flags, ZQ_Engine_TableProfileRef *ref,
                                       ZQ_Engine_TableProfElemEntry **elemInfo, ZQ_Res_Handle *elemHandle);
ZQ_API ZQ_RS ZQ_Engine_ProfileElemRelease(ZQ_Res_Handle elemHandle, uint16_t commit);

/* A record whose write failed in an activation (its account type refused
 * the change, and the account stays as it was; or the store failed): what
 * it is, the state the profile asks of it (1 active, 0 inactive) and the
 * status of the write. */
typedef void (*ZQ_Engine_ProfileRefusedFunc)(void *tag, const ZQ_Engine_TableProfileRef *ref, uint8_t active,
                                             ZQ_RS rs);

/* Applies a held profile to the user behind userHandle: every account and
 * rule the profile lists becomes active, every other account and rule of
 * the user inactive. Listed records that no longer exist are skipped. A
 * failure while the accounts and rules are collected ends the activation
 * before anything is written, every record it holds abandoned. A failure
 * while they are written does not stop the rest: the first is returned
 * after the rest has been written. An activation cut short leaves each
 * record as it was or as the profile says: applying it again completes
 * it. */
ZQ_API ZQ_RS ZQ_Engine_ProfileActivate(ZQ_Res_Handle userHandle, ZQ_Res_Handle profileHandle);
/* The same, and each record whose write failed is reported to refused
 * (with tag; refused may be NULL) as it fails. */
ZQ_API ZQ_RS ZQ_Engine_ProfileActivateReporting(ZQ_Res_Handle userHandle, ZQ_Res_Handle profileHandle,
                                                ZQ_Engine_ProfileRefusedFunc refused, void *tag);

/* Hash code and equality of the working entries (by info alone). */
ZQ_API uint32_t ZQ_Engine_ProfileActiveCode(const void *elem);
ZQ_API ZQ_BOOL ZQ_Engine_ProfileActiveEqual(const void *stored, const void *key);

ZQ_END_C

#endif
