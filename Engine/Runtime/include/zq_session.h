/* Sessions: the engine's record of one client of the web interface or of
 * one automated job.
 *
 * A session has a random identifier (30 upper-case hexadecimal characters),
 * an expiry counted down by a sweep every 30 seconds (not while a request
 * of the HTTP server is in progress on it), an optional signed-on
 * user, per-session language, charset and markup texts, a request counter
 * and notification callbacks that run when it is destroyed.
 *
 * Every call answers ZQ_RSNotInitialized before the component is started
 * (ZQ_Engine_SessionDestroy excepted); a handle that names no session gives
 * the resource lookup's status. Only the dispatcher thread calls these. */
#ifndef ZQ_SESSION_H
#define ZQ_SESSION_H

#include "zq_defs.h"
#include "zq_list.h"
#include "zq_user_entry.h"
#include "zq_res_types.h"
#include "zq_time.h"

ZQ_BEGIN_C

/* Sessions the table is made for at the start; it grows as needed. */
#define ZQ_ENGINE_SESSION_MAX 1024
/* Named sessions at which, unless set otherwise, a new one pushes out the
 * least recently used anonymous one. */
#define ZQ_ENGINE_SESSION_LIMIT 10000
/* Size of an identifier buffer: 30 hexadecimal characters and a 0. */
#define ZQ_ENGINE_SESSION_ID_LEN 32
/* Random bytes behind an identifier. */
#define ZQ_ENGINE_SESSION_ID_BYTES 15
/* Interval of the expiry sweep, seconds. */
#define ZQ_ENGINE_SESSION_SWEEP_SECS 30

/* Element numbers of ZQ_Engine_SessionGet / ZQ_Engine_SessionSet. */
#define ZQ_ENGINE_SESSION_LANGUAGE (-1) /* at most 7 characters */
#define ZQ_ENGINE_SESSION_CHARSET (-2)  /* at most 15 characters */
#define ZQ_ENGINE_SESSION_MARKUP (-3)   /* at most 7 characters */

/* A notification routine, called with its tag when the session ends. */
typedef void (*ZQ_Engine_SessionNotifyFunc)(void *tag);

/* A session (resource type 24, "Session"). */
typedef struct ZQ_Engine_Session {
    ZQ_Res_Handle handle;
    char id[ZQ_ENGINE_SESSION_ID_LEN];
    uint32_t use;      /* 1 at creation, +1 per successful find */
    ZQ_Time start;     /* creation */
    uint32_t secsLeft; /* until expiry */
    ZQ_WCHAR user[ZQ_ENGINE_USER_LEN];
    uint8_t signedOn;
    uint8_t isAdmin;
    char language[8];
    char charset[16];
    char markup[8];
    ZQ_Res_Handle userHandle;            /* engine user handle when signed on */
    ZQ_Engine_TableUserEntry userInfo;   /* kept, not filled */
    ZQ_ListTag notifyList;               /* newest first */
    ZQ_ListTag recent; /* among the named sessions without a user, most recently used first */
    uint32_t held;     /* requests in progress on it: it does not expire meanwhile */
} ZQ_Engine_Session;

/* One notification registration (resource type 25, "Session Notify"). */
typedef struct ZQ_Engine_SessionNotify {
    ZQ_ListTag list;
    ZQ_Res_Handle handle;
    ZQ_Engine_SessionNotifyFunc notify;
    void *tag;
} ZQ_Engine_SessionNotify;

/* Creates a session that expires expirySecs after now (counted in whole
 * sweeps). userHandle NULL (or {0, 0}): an anonymous session. Otherwise the
 * engine user handle must be signed on: the session then carries it, its
 * name, administrator flag and language; a user that is not signed on gives
 * ZQ_RSWrongState and no session is left behind. persist has no effect.
 * handle and id (a pointer to the session's own identifier) may be NULL. */
ZQ_API ZQ_RS ZQ_Engine_SessionCreate(const ZQ_Res_Handle *userHandle, uint32_t expirySecs, uint8_t persist,
                                     ZQ_Res_Handle *handle, const char **id);
/* Finds a session by its exact identifier (idLen bytes, no terminator
 * needed) and counts a use. ZQ_RSInvalidParameter when idLen is 32 or
 * more, ZQ_RSNotFound for an unknown id. A session whose user's sign-on the
 * user layer has ended (the user deleted, deactivated or given a new
 * password by someone else) is destroyed here and not found. handle and
 * signedOn may be NULL. */
ZQ_API ZQ_RS ZQ_Engine_SessionFind(uint32_t idLen, const char *id, ZQ_Res_Handle *handle, uint8_t *signedOn);
/* Sets the time left to expirySecs. With id: gives the identifier, after
 * replacing it by a fresh random one when newId is set (the old one no
 * longer finds the session). */
ZQ_API ZQ_RS ZQ_Engine_SessionUpdate(ZQ_Res_Handle handle, uint32_t expirySecs, uint8_t newId, const char **id);
/* The session's own language, charset or markup text; ZQ_RSNotFound for
 * another element. */
ZQ_API ZQ_RS ZQ_Engine_SessionGet(ZQ_Res_Handle handle, int32_t element, const char **text);
/* Copies text (NULL: empty) into the element; ZQ_RSBufferOverflow when it
 * is longer than the element allows, ZQ_RSNotFound for another element. */
ZQ_API ZQ_RS ZQ_Engine_SessionSet(ZQ_Res_Handle handle, int32_t element, const char *text);
/* Signs the session's user off (when one is signed on), then signs user on
 * with password through the user layer. On success the session gets a new
 * identifier (the old one no longer finds it), so that an identifier known
 * before the sign-on never reaches the signed-on session. On failure the
 * user layer's status is returned and the session is left not signed on.
 * Failures are counted per client address and per user name, and sign-ons
 * are delayed after repeated failures: ZQ_RSNotAllowed, the session left as
 * it was. */
ZQ_API ZQ_RS ZQ_Engine_SessionSignOn(ZQ_Res_Handle handle, const ZQ_WCHAR *user, const ZQ_WCHAR *password);
/* TRUE while a sign-on runs whose caller (the HTTP server's Basic sign-on)
 * takes ZQ_RSOperationPending for "not decided yet, ask again shortly": a
 * user store may then check the password off the dispatcher and answer so
 * until the check is done, so that the check holds up no other
 * connection. FALSE for every other caller, who gets the answer at once. */
ZQ_API ZQ_BOOL ZQ_Engine_SessionSignOnMayWait(void);
/* TRUE while a sign-on runs (ZQ_Engine_SessionSignOn) of a user from a
 * client address the user signed on from before, or in a session in which
 * the user signed on before: a user store may then give its check a share
 * of the work that strangers' guesses cannot take. */
ZQ_API ZQ_BOOL ZQ_Engine_SessionSignOnKnown(void);
/* The seconds a sign-on of the user in the session is still delayed for
 * after repeated failures (ZQ_Engine_SessionSignOn answers ZQ_RSNotAllowed
 * without a check meanwhile); 0 when it is not delayed. */
ZQ_API uint32_t ZQ_Engine_SessionSignOnDelay(ZQ_Res_Handle handle, const ZQ_WCHAR *user);
/* Signs the user off when one is signed on. */
ZQ_API ZQ_RS ZQ_Engine_SessionSignOff(ZQ_Res_Handle handle);
/* Every out pointer may be NULL. Without a signed-on user the name is NULL,
 * isAdmin 0 and the user handle {0, 0}. isAdmin is the user's right as the
 * user layer has it now (0 once the user's sign-on has ended). Asking for
 * the id of a session that has none yet gives it one. */
ZQ_API ZQ_RS ZQ_Engine_SessionInfo(ZQ_Res_Handle handle, const char **id, ZQ_Time *start, uint32_t *use,
                                   uint8_t *signedOn, const ZQ_WCHAR **user, uint8_t *isAdmin,
                                   ZQ_Res_Handle *userHandle);
/* Signs the user off, removes the session from the table, calls every
 * notification (newest first) and destroys the session. A notification must
 * not destroy the same session again. */
ZQ_API ZQ_RS ZQ_Engine_SessionDestroy(ZQ_Res_Handle handle);
/* Adds a notification at the head of the session's list. */
ZQ_API ZQ_RS ZQ_Engine_SessionNotifyRegister(ZQ_Res_Handle handle, ZQ_Engine_SessionNotifyFunc notify, void *tag);
/* The tag of the newest registration of notify; ZQ_RSNotFound when none. */
ZQ_API ZQ_RS ZQ_Engine_SessionNotifyTag(ZQ_Res_Handle handle, ZQ_Engine_SessionNotifyFunc notify, void **tag);
/* Removes the newest registration of notify without calling it;
 * ZQ_RSNotFound when none. */
ZQ_API ZQ_RS ZQ_Engine_SessionNotifyDeregister(ZQ_Res_Handle handle, ZQ_Engine_SessionNotifyFunc notify);

ZQ_END_C

#endif
