/* The queue store's registration.
 *
 * The engine keeps one queue store registration: a function table of find,
 * query and release that the queue store module registers when it connects.
 * The engine's delivery queues create, read and delete queue records through
 * it and mirror the change each release reports into the account's queue
 * timer. A queue record is keyed by the user, the delivering account's type
 * and address, and the due time (ZQ_Engine_TableQueueKey); its entry is a
 * ZQ_Engine_TableQueueEntry. */
#ifndef ZQ_QUEUE_H
#define ZQ_QUEUE_H

#include "zq_defs.h"
#include "zq_records.h"
#include "zq_res_types.h"
#include "zq_time.h"

ZQ_BEGIN_C

/* A pass that leaves an account's first record in place makes the account
 * due again this many seconds later per pass in a row. */
#define ZQ_ENGINE_QUEUE_RETRY_SECS 60
/* The first expiry of the engine timer, after processing starts, only
 * starts the processing. */
#define ZQ_ENGINE_QUEUE_START_SECS 60
/* Lengths (terminator included) of a worker's name, type and address. */
#define ZQ_ENGINE_QUEUE_WORKER_NAME_LEN 64

/* find: the caller's user handle, the user named (or NULL), the account's
 * type and address, the due-time key, the mode (1 to 7); out a copy of the
 * key's due time, the entry and the held record's handle. Every out
 * argument but queueHandle may be NULL; the entry pointer stays valid until
 * the release. */
typedef ZQ_RS (*ZQ_Engine_QueueFindFunc)(ZQ_Res_Handle userHandle, const ZQ_WCHAR *name, const char *accountType,
                                         const char *address, const ZQ_Time *timeKey, uint32_t flags,
                                         ZQ_Time *time, ZQ_Engine_TableQueueEntry **queueInfo,
                                         ZQ_Res_Handle *queueHandle);
/* query: the views of a held record; each out argument may be NULL. */
typedef ZQ_RS (*ZQ_Engine_QueueQueryFunc)(ZQ_Res_Handle queueHandle, const ZQ_WCHAR **name,
                                          const char **accountType, const char **address, ZQ_Time *time,
                                          ZQ_Engine_TableQueueEntry **queueInfo);
/* release: commit, abandon or delete (ZQ_ENGINE_RELEASE_*); on success the
 * change (ZQ_ENGINE_CHANGE_*) is written when change is not NULL. */
typedef ZQ_RS (*ZQ_Engine_QueueReleaseFunc)(ZQ_Res_Handle queueHandle, uint16_t commit, int32_t *change);

/* The registration's slots, in order. */
typedef struct ZQ_Engine_QueueFunctions {
    ZQ_Engine_QueueFindFunc find;
    ZQ_Engine_QueueQueryFunc query;
    ZQ_Engine_QueueReleaseFunc release;
} ZQ_Engine_QueueFunctions;

/* The queue store's registration (resource type ZQ_RES_TYPE_QUEUE_HANDLER). */
typedef struct ZQ_Engine_QueueHandler {
    ZQ_Res_Handle handle;
    ZQ_Engine_QueueFunctions functions;
} ZQ_Engine_QueueHandler;

/* Registers the queue store; ZQ_RSAlreadyExists when one is registered. */
ZQ_API ZQ_RS ZQ_Engine_QueueHandlerAdd(ZQ_Engine_QueueFindFunc find, ZQ_Engine_QueueQueryFunc query,
                                       ZQ_Engine_QueueReleaseFunc release, ZQ_Res_Handle *handlerHandle);
/* Removes it; ZQ_RSNotFound for a stale handle. */
ZQ_API ZQ_RS ZQ_Engine_QueueHandlerRemove(ZQ_Res_Handle handlerHandle);

/* A queue worker: delivers an account's due records (usually through the
 * account's notify operation) and deletes the records it has worked, with
 * ZQ_Engine_QueueRelease. It gets the account's queue timer (which it
 * passes to ZQ_Engine_QueueWorkerDone), its tag, the account's user, type
 * and address, the due time and a session signed on as the user. It
 * answers 0 when it is done, ZQ_RSOperationPending when it goes on and
 * calls ZQ_Engine_QueueWorkerDone later; any other answer is a failure of
 * this run, after which the account is tried again later. */
typedef ZQ_RS (*ZQ_Engine_QueueWorkerFunc)(ZQ_Res_Handle timerHandle, void *workerTag, const ZQ_WCHAR *user,
                                           const char *accountType, const char *address, const ZQ_Time *due,
                                           ZQ_Res_Handle session);

/* ---- Queue records ----
 * Every call that needs the store answers ZQ_RSNotInitialized while none
 * is registered. */

/* Forwarded to the store unchanged. */
ZQ_API ZQ_RS ZQ_Engine_QueueFind(ZQ_Res_Handle userHandle, const ZQ_WCHAR *name, const char *accountType,
                                 const char *address, const ZQ_Time *timeKey, uint32_t flags, ZQ_Time *time,
                                 ZQ_Engine_TableQueueEntry **queueInfo, ZQ_Res_Handle *queueHandle);
/* Finds under the user, type and address of a held account. */
ZQ_API ZQ_RS ZQ_Engine_QueueFindWithHandle(ZQ_Res_Handle userHandle, ZQ_Res_Handle acctHandle,
                                           const ZQ_Time *timeKey, uint32_t flags, ZQ_Time *time,
                                           ZQ_Engine_TableQueueEntry **queueInfo, ZQ_Res_Handle *queueHandle);
/* Releases through the store and mirrors the change (written to change
 * when not NULL) into the account's queue timer. A change made outside a
 * worker's run schedules the account afresh. */
ZQ_API ZQ_RS ZQ_Engine_QueueRelease(ZQ_Res_Handle queueHandle, uint16_t commit, int32_t *change);
/* Queues a held journal entry for a held account, due at *due. A counter
 * (1 to 999, then 0 again) is added to the microseconds of *due, which keeps
 * records queued within one second apart; the result is written back. */
ZQ_API ZQ_RS ZQ_Engine_Queue(ZQ_Res_Handle userHandle, ZQ_Res_Handle acctHandle, ZQ_Res_Handle jourHandle,
                             ZQ_Time *due, int32_t action);

/* ---- Queue timers ---- */

/* Creates the account's queue timer from its stored records (or revives
 * the existing one); any number of accounts have one. */
ZQ_API ZQ_RS ZQ_Engine_QueueActivate(const ZQ_WCHAR *user, const char *accountType, const char *address);
/* Removes the account's timer, or, while its worker runs, when the worker is
 * done. An account without a timer: 0. */
ZQ_API ZQ_RS ZQ_Engine_QueueDeactivate(const ZQ_WCHAR *user, const char *accountType, const char *address);
/* Arms the engine timer for ZQ_ENGINE_QUEUE_START_SECS; its first expiry
 * starts the processing (the engine's connect step). */
ZQ_API ZQ_RS ZQ_Engine_QueueStartProcessing(void);
/* Re-arms the engine timer for the earliest due account (not before the
 * processing has started). */
ZQ_API ZQ_RS ZQ_Engine_QueueSetTimer(void);

/* ---- Queue workers ---- */

/* Appends a worker for accounts of the type and address (empty or NULL:
 * any). The worker with the most equal fields runs for an account, the
 * first added among equals. ZQ_RSInvalidParameter for a name of 64, a type
 * of 32 or an address of 128 characters or more, or no worker. */
ZQ_API ZQ_RS ZQ_Engine_QueueWorkerAdd(const char *workerName, const char *accountType, const char *address,
                                      ZQ_Engine_QueueWorkerFunc worker, void *workerTag, ZQ_Res_Handle *handle);
ZQ_API ZQ_RS ZQ_Engine_QueueWorkerRemove(ZQ_Res_Handle handle);
/* Ends a worker's run for the account: the account is scheduled again (or
 * its timer removed when it was deactivated meanwhile). ZQ_RSNotFound for a
 * stale timer, ZQ_RSWrongState when no worker runs for it. */
ZQ_API ZQ_RS ZQ_Engine_QueueWorkerDone(ZQ_Res_Handle timerHandle);

ZQ_END_C

#endif
