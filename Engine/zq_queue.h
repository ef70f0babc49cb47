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
#include "zq_time.h"

ZQ_BEGIN_C

/* Resource type of the registration ("Queue Handler"). */
#define ZQ_RES_TYPE_QUEUE_HANDLER 42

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

ZQ_END_C

#endif
