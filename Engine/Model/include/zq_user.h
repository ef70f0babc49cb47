/* Users: the engine side of the user stores.
 *
 * Users live in store modules; the rest of the system reaches them only
 * through these calls. Several stores may be registered at once, each under
 * a name prefix: a lookup by name goes to the registration whose prefix is
 * the longest one that starts the name (equal lengths: the one registered
 * first; the empty prefix fits every name). The engine wraps every store
 * handle in an engine user handle of its own, which also carries
 * notification callbacks: a store module ties per-user state (its open
 * tables) to a user handle and is told when that handle ends.
 *
 * Every call answers ZQ_RSNotInitialized before the component is started.
 * Only the dispatcher thread calls these. */
#ifndef ZQ_USER_H
#define ZQ_USER_H

#include "zq_defs.h"
#include "zq_list.h"
#include "zq_records.h"
#include "zq_res_types.h"

ZQ_BEGIN_C

/* Longest prefix of a user or contact store registration, in UTF-16
 * units. */
#define ZQ_ENGINE_HANDLER_PREFIX_MAX 15

/* ---- The store's function table ----
 * Keys, names and passwords are UTF-16 text; commit is a release code
 * (ZQ_ENGINE_RELEASE_*). find receives the caller's engine user handle
 * unchanged; every other slot receives the store's own handles. */
typedef ZQ_RS (*ZQ_Engine_UserFindFunc)(ZQ_Res_Handle currentUserHandle, const ZQ_WCHAR *key, uint32_t flags,
                                        const ZQ_WCHAR **userName, ZQ_Engine_TableUserEntry **userInfo,
                                        ZQ_Res_Handle *userItems, ZQ_Res_Handle *userHandle);
typedef ZQ_RS (*ZQ_Engine_UserReleaseFunc)(ZQ_Res_Handle userHandle, uint16_t commit);
typedef ZQ_RS (*ZQ_Engine_UserSystemFunc)(ZQ_Res_Handle *userHandle);
/* currentUserHandle is the store's handle of a signed-on administrator on
 * whose behalf the sign-on is made (no password check), or {0, 0}. */
typedef ZQ_RS (*ZQ_Engine_UserSignOnFunc)(ZQ_Res_Handle currentUserHandle, const ZQ_WCHAR *key,
                                          const ZQ_WCHAR *password, ZQ_Res_Handle *userHandle, uint8_t *admin);
typedef ZQ_RS (*ZQ_Engine_UserQueryFunc)(ZQ_Res_Handle userHandle, const ZQ_WCHAR **name, uint8_t *signedOn,
                                         ZQ_Engine_TableUserEntry **info, ZQ_Res_Handle *items);
typedef ZQ_RS (*ZQ_Engine_UserPasswordFunc)(ZQ_Res_Handle userHandle, const ZQ_WCHAR *password);
typedef ZQ_RS (*ZQ_Engine_UserSignOffFunc)(ZQ_Res_Handle userHandle);

typedef struct ZQ_Engine_UserFunctions {
    ZQ_Engine_UserFindFunc find;
    ZQ_Engine_UserReleaseFunc release;
    ZQ_Engine_UserSystemFunc system;
    ZQ_Engine_UserSignOnFunc signOn;
    ZQ_Engine_UserQueryFunc query;
    ZQ_Engine_UserPasswordFunc password;
    ZQ_Engine_UserSignOffFunc signOff;
} ZQ_Engine_UserFunctions;

/* A notification routine: called with its tag when the user handle it is
 * registered on ends. */
typedef void (*ZQ_Engine_UserNotifyFunc)(void *tag);

/* A user store registration (resource type 36, "User Handler"). */
typedef struct ZQ_Engine_UserHandler {
    ZQ_Res_Handle handle;
    ZQ_WCHAR prefix[ZQ_ENGINE_HANDLER_PREFIX_MAX + 1];
    ZQ_Engine_UserFunctions functions;
    ZQ_ListTag users; /* its engine user handles */
    uint32_t prefixLength;
    uint8_t removing; /* being removed: no new users */
} ZQ_Engine_UserHandler;

/* An engine user handle (resource type 35, "User"). */
typedef struct ZQ_Engine_User {
    ZQ_Res_Handle handle;
    ZQ_ListTag list; /* link in its registration's users */
    ZQ_Engine_UserHandler *handler;
    ZQ_Res_Handle userHandle; /* the store's handle */
    ZQ_ListTag notifyList;    /* newest first */
    uint8_t ending;           /* its release or sign-off is running */
} ZQ_Engine_User;

/* One notification registration (resource type 37, "User Handler"). */
typedef struct ZQ_Engine_UserNotify {
    ZQ_Res_Handle handle;
    ZQ_ListTag list;
    ZQ_Engine_UserNotifyFunc notify;
    void *tag;
} ZQ_Engine_UserNotify;

/* ---- Registrations ---- */

/* Registers a user store. Slots may be NULL: a registration without a slot
 * is passed over by the calls that need it. A NULL prefix is the empty one;
 * one of more than ZQ_ENGINE_HANDLER_PREFIX_MAX units gives ZQ_RSInvalidParameter. */
ZQ_API ZQ_RS ZQ_Engine_UserHandlerAdd(const ZQ_WCHAR *prefix, ZQ_Engine_UserFindFunc find,
                                      ZQ_Engine_UserReleaseFunc release, ZQ_Engine_UserSystemFunc system,
                                      ZQ_Engine_UserSignOnFunc signOn, ZQ_Engine_UserQueryFunc query,
                                      ZQ_Engine_UserPasswordFunc password, ZQ_Engine_UserSignOffFunc signOff,
                                      ZQ_Res_Handle *handle);
/* Signs off every user handle of the registration (as ZQ_Engine_UserSignOff,
 * notifications included), then removes it. */
ZQ_API ZQ_RS ZQ_Engine_UserHandlerRemove(ZQ_Res_Handle handle);

/* ---- Users ---- */

/* Routes by the key's prefix to the store's find (the current user handle
 * is passed on unchanged) and wraps the store's handle in a new engine user
 * handle. ZQ_RSNotFound when no registration fits. */
ZQ_API ZQ_RS ZQ_Engine_UserFind(ZQ_Res_Handle currentUserHandle, const ZQ_WCHAR *key, uint32_t flags,
                                const ZQ_WCHAR **userName, ZQ_Engine_TableUserEntry **userInfo,
                                ZQ_Res_Handle *userItems, ZQ_Res_Handle *userHandle);
/* A handle on the system user, from the registration with the shortest
 * prefix that has a system slot. */
ZQ_API ZQ_RS ZQ_Engine_UserSystem(ZQ_Res_Handle *userHandle);
/* Without a current user handle ({0, 0}): routes by the key's prefix and
 * the store checks the password. With one: that handle's store signs the
 * user on; only a current user that is a signed-on administrator signs on
 * on the user's behalf (without a password); any other current user is not
 * passed to the store, so the password is checked as for anyone. admin may
 * be NULL. */
ZQ_API ZQ_RS ZQ_Engine_UserSignOn(ZQ_Res_Handle currentUserHandle, const ZQ_WCHAR *key, const ZQ_WCHAR *password,
                                  ZQ_Res_Handle *userHandle, uint8_t *admin);
/* Each out pointer may be NULL. A user handle from a sign-on reports the
 * user as stored now: the store passes every change of the user on to it,
 * and it stops being signed on (signedOn 0) once the user is deleted or
 * made inactive, or given a new password through another handle. */
ZQ_API ZQ_RS ZQ_Engine_UserQuery(ZQ_Res_Handle userHandle, const ZQ_WCHAR **name, uint8_t *signedOn,
                                 ZQ_Engine_TableUserEntry **info, ZQ_Res_Handle *items);
ZQ_API ZQ_RS ZQ_Engine_UserPassword(ZQ_Res_Handle userHandle, const ZQ_WCHAR *password);
/* Release and sign-off end the handle whatever the store answers: the
 * store's release (or sign-off) runs, then every notification, newest
 * first, then the handle is destroyed. The result is the store's status (0
 * when it succeeded); a stale handle gives its lookup status; a handle whose
 * release or sign-off is already running gives ZQ_RSWrongState. A user
 * store answers ZQ_RSNotAllowed to a commit or delete that would leave no
 * active administrator (nothing is written), and ZQ_RSAlreadyExists to the
 * commit of a new user whose name still has records of a deleted user's
 * (ZQ_Engine_UserRecordsRemain): a new user takes over none of them. A
 * delete the store did stops the user's accounts at once: each one still
 * active is made inactive (the records stay, under the name). */
ZQ_API ZQ_RS ZQ_Engine_UserRelease(ZQ_Res_Handle userHandle, uint16_t commit);
/* Whether records under the user name remain in the stores' tables (what
 * a deleted user leaves: accounts, contacts and their addresses, messages,
 * queued deliveries, stored files, rules, profiles, devices): *tables gets
 * the bit 1 << n of each table n that holds one (0: none). A table that
 * cannot be read gives its status (out of memory, a store's failure). The
 * users' table itself is not looked at. */
ZQ_API ZQ_RS ZQ_Engine_UserRecordsRemain(const ZQ_WCHAR *name, uint32_t *tables);
ZQ_API ZQ_RS ZQ_Engine_UserSignOff(ZQ_Res_Handle userHandle);

/* ---- Notifications ---- */

/* Adds a registration at the head of the handle's list; the same routine
 * may be registered more than once. */
ZQ_API ZQ_RS ZQ_Engine_UserNotifyRegister(ZQ_Res_Handle userHandle, ZQ_Engine_UserNotifyFunc notify, void *tag);
/* The tag of the newest registration of the routine; ZQ_RSNotFound when
 * there is none. */
ZQ_API ZQ_RS ZQ_Engine_UserNotifyTag(ZQ_Res_Handle userHandle, ZQ_Engine_UserNotifyFunc notify, void **tag);
/* Removes the newest registration of the routine without calling it;
 * ZQ_RSNotFound when there is none. */
ZQ_API ZQ_RS ZQ_Engine_UserNotifyDeregister(ZQ_Res_Handle userHandle, ZQ_Engine_UserNotifyFunc notify);
/* Removes every registration of the routine on every user handle without
 * calling it, for a store that drops its per-user state at disconnect;
 * withdrawn (may be NULL) gets their number. */
ZQ_API ZQ_RS ZQ_Engine_UserNotifyWithdraw(ZQ_Engine_UserNotifyFunc notify, uint32_t *withdrawn);

ZQ_END_C

#endif
