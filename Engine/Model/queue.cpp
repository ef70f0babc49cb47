/* Delivery queues: the queue store's registration, the queue timer of every
 * active account that sends or notifies (its queue records cached in due
 * order), the one engine timer set for the earliest due account, and the
 * queue workers started for due accounts.
 *
 * An account whose run leaves its first record in place is due again one
 * minute later per run in a row; so is an account for which no worker
 * fits, whose user cannot be signed on or whose worker fails at once. */
#include <limits.h>
#include <stdint.h>
#include <string.h>

#include <set>
#include <vector>

#include "component_tables.h"
#include "engine_text.h"
#include "live_record.h"
#include "engine_failed.h"
#include "engine_hash.h"
#include "engine_internal.h"
#include "store_facade.h"
#include "system_user.h"
#include "zq_account.h"
#include "zq_facade.h"
#include "zq_hash.h"
#include "zq_list.h"
#include "zq_queue.h"
#include "zq_res.h"
#include "zq_session.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_text.h"
#include "zq_timer.h"
#include "zq_trace.h"
#include "zq_user.h"
#include "account_internal.h"
#include "queue_internal.h"
#include "table_internal.h"

namespace {

const char kTrace[] = "Engine:Queue";

/* One cached queue record ("Queue Entry"). */
struct ZQ_Engine_QueueCacheEntry {
    ZQ_Res_Handle handle;
    ZQ_ListTag list;
    ZQ_Time due;
    ZQ_Time time;
    int32_t action;
};

/* One account's queue timer ("Queue Timer"). */
struct ZQ_Engine_QueueTimer {
    ZQ_Res_Handle handle;
    uint64_t listed; /* while scheduled: its place in timerList among equal due times; else 0 */
    ZQ_Time due;
    ZQ_WCHAR user[ZQ_ENGINE_USER_LEN];
    char accountType[ZQ_ENGINE_ACCOUNT_TYPE_LEN];
    char address[ZQ_ENGINE_ADDRESS_LEN];
    ZQ_ListTag entries; /* ZQ_Engine_QueueCacheEntry in due order */
    uint32_t strikeCount;
    ZQ_Time strikeDue;
    ZQ_Engine_QueueWorkerFunc worker;
    void *workerTag;
    uint8_t workerActive;
    ZQ_Res_Handle session;
    uint8_t deactivated;
};

/* One queue worker ("Queue Worker"). */
struct ZQ_Engine_QueueWorkerRegistration {
    ZQ_Res_Handle handle;
    char name[ZQ_ENGINE_QUEUE_WORKER_NAME_LEN];
    ZQ_ListTag list;
    char accountType[ZQ_ENGINE_ACCOUNT_TYPE_LEN];
    char address[ZQ_ENGINE_ADDRESS_LEN];
    ZQ_Engine_QueueWorkerFunc worker;
    void *workerTag;
};

/* The order of the timer list: by due time, and among equal due times in
 * the order the timers were put in. */
struct DueOrder {
    bool operator()(const ZQ_Engine_QueueTimer *a, const ZQ_Engine_QueueTimer *b) const
    {
        const int order = ZQ_Time_Compare(&a->due, &b->due);
        return order != 0 ? order < 0 : a->listed < b->listed;
    }
};

bool initialized = false;
/* The single registration of the queue store. */
ZqEngineSingleStore<ZQ_Engine_QueueHandler, ZQ_Engine_QueueFunctions> store{
    kTrace, ZQ_RES_TYPE_QUEUE_HANDLER, ZQ_RSNotInitialized, ZqStoreRemoval::Begun, [] { return initialized; }};
/* The scheduled timers, the first due first: an ordered set, so that putting
 * an account in or out costs no walk past the other accounts. A listed
 * timer's due time stays as it is until it is out again. */
std::set<ZQ_Engine_QueueTimer *, DueOrder> timerList;
uint64_t listedCount = 0; /* timers ever put into the list */
ZQ_ListTag workerList = {&workerList, &workerList};
ZQ_HashTableTag *timers = nullptr;
ZQ_Res_Handle engineTimer{0, 0};
bool processingStarted = false;
uint32_t counter = 0;
int32_t sessionExpirySecs = 300;
int32_t notifyDelayMinimumSecs = 10;

/* A store change made inside an open table transaction. */
struct PendingChange {
    ZQ_Engine_QueueTimer key; /* user, account type and address */
    int32_t change;
    ZQ_Time due;
    ZQ_Engine_TableQueueEntry info;
    uint32_t level; /* of the write (ZQ_Engine_TableWritesLevel) */
};
std::vector<PendingChange> pending;

/* The timer table is made for 64 accounts and grows with them. */
constexpr uint32_t kTimerTableSize = 64;
const ZQ_Time kNullTime = {0, 0};

ZQ_ENGINE_FAILED_HELPER(kTrace)

const char *printable(const ZQ_WCHAR *text)
{
    return text != nullptr ? ZQ_WChar_ToUtf8String(text) : "(none)";
}

ZQ_Engine_QueueCacheEntry *entryOf(ZQ_ListTag *link)
{
    return ZQ_LIST_RECORD(link, ZQ_Engine_QueueCacheEntry, list);
}

ZQ_Engine_QueueWorkerRegistration *workerOf(ZQ_ListTag *link)
{
    return ZQ_LIST_RECORD(link, ZQ_Engine_QueueWorkerRegistration, list);
}

/* ---- The timer list, by due time ---- */

/* Behind the timers due at the same time. */
void listIn(ZQ_Engine_QueueTimer *t)
{
    t->listed = ++listedCount;
    timerList.insert(t);
}

void listOut(ZQ_Engine_QueueTimer *t)
{
    if (t->listed == 0)
        return;
    timerList.erase(t);
    t->listed = 0;
}

/* The first due timer; NULL with an empty list. */
ZQ_Engine_QueueTimer *listFirst()
{
    return timerList.empty() ? nullptr : *timerList.begin();
}

/* ---- The timer table, keyed by user, type and address ---- */

uint32_t timerCode(const void *elem)
{
    const auto *t = static_cast<const ZQ_Engine_QueueTimer *>(elem);
    return zqEngineAccountKeyCode(zqEngineNameCode(t->user, zqTextLength(t->user, ZQ_ENGINE_USER_LEN)),
                                  t->accountType, t->address);
}

ZQ_BOOL timerEquals(const void *stored, const void *key)
{
    const auto *a = static_cast<const ZQ_Engine_QueueTimer *>(stored);
    const auto *b = static_cast<const ZQ_Engine_QueueTimer *>(key);
    const size_t n = zqTextLength(a->user, ZQ_ENGINE_USER_LEN);
    return n == zqTextLength(b->user, ZQ_ENGINE_USER_LEN) && memcmp(a->user, b->user, n * sizeof(ZQ_WCHAR)) == 0 &&
                   strcmp(a->accountType, b->accountType) == 0 && strcmp(a->address, b->address) == 0
               ? TRUE
               : FALSE;
}

/* Fills a lookup key; false when a text does not fit. */
bool keyOf(ZQ_Engine_QueueTimer *key, const ZQ_WCHAR *user, const char *accountType, const char *address)
{
    memset(key, 0, sizeof *key);
    return user != nullptr && accountType != nullptr && address != nullptr &&
           zqCopyText(key->user, ZQ_ENGINE_USER_LEN, user) &&
           zqCopyText(key->accountType, ZQ_ENGINE_ACCOUNT_TYPE_LEN, accountType) &&
           zqCopyText(key->address, ZQ_ENGINE_ADDRESS_LEN, address);
}

ZQ_Engine_QueueTimer *timerFind(const ZQ_WCHAR *user, const char *accountType, const char *address)
{
    ZQ_Engine_QueueTimer key;
    if (timers == nullptr || !keyOf(&key, user, accountType, address))
        return nullptr;
    void *found = nullptr;
    return ZQ_HashTable_Find(timers, &key, &found) == ZQ_RSNoError ? static_cast<ZQ_Engine_QueueTimer *>(found)
                                                                   : nullptr;
}

/* ---- Cached records ---- */

ZQ_RS entryAdd(ZQ_Engine_QueueTimer *t, const ZQ_Time &due, const ZQ_Time &time, int32_t action)
{
    ZQ_Res_Handle h{0, 0};
    void *payload = nullptr;
    ZQ_RS rs = ZQ_Res_Create(ZQ_RES_TYPE_QUEUE_ENTRY, &h, &payload);
    if (rs != ZQ_RSNoError)
        return rs;
    auto *e = static_cast<ZQ_Engine_QueueCacheEntry *>(payload);
    e->handle = h;
    e->due = due;
    e->time = time;
    e->action = action;
    /* Before the first entry with a later due time, that is after the last
     * one due no later. New records are mostly the latest: the walk starts
     * at the end, so that a long queue costs no walk through it all. */
    ZQ_ListTag *at = t->entries.bck;
    while (at != &t->entries && ZQ_Time_Compare(&entryOf(at)->due, &due) > 0)
        at = at->bck;
    ZQ_List_InsertAfter(at, &e->list);
    return ZQ_RSNoError;
}

/* The entry due at the time; from the end, as entries are in due order. */
ZQ_Engine_QueueCacheEntry *entryFind(ZQ_Engine_QueueTimer *t, const ZQ_Time &due)
{
    for (ZQ_ListTag *at = t->entries.bck; at != &t->entries; at = at->bck) {
        const int order = ZQ_Time_Compare(&entryOf(at)->due, &due);
        if (order == 0)
            return entryOf(at);
        if (order < 0)
            break;
    }
    return nullptr;
}

void entryDestroy(ZQ_Engine_QueueCacheEntry *e)
{
    ZQ_List_Delete(&e->list);
    ZQ_Res_Handle h = e->handle;
    ZQ_Res_Destroy(ZQ_RES_TYPE_QUEUE_ENTRY, &h);
}

/* Mirrors a store change into the cached records. A record the cache
 * missed is taken in (or, deleted, needs nothing): the store has changed
 * already and the cache follows it. */
ZQ_RS entryUpdate(ZQ_Engine_QueueTimer *t, int32_t change, const ZQ_Time &due,
                  const ZQ_Engine_TableQueueEntry &info)
{
    ZQ_Engine_QueueCacheEntry *e = entryFind(t, due);
    switch (change) {
    case ZQ_ENGINE_CHANGE_NONE:
        return ZQ_RSNoError;
    case ZQ_ENGINE_CHANGE_ADDED:
    case ZQ_ENGINE_CHANGE_UPDATED:
        if (e != nullptr) {
            e->time = info.time;
            e->action = info.action;
            return ZQ_RSNoError;
        }
        if (change == ZQ_ENGINE_CHANGE_UPDATED)
            ZQ_TRACE_WARN(kTrace, "QueueCacheEntryUpdate: %s not cached, taken in", ZQ_Time_ToString(&due));
        return entryAdd(t, due, info.time, info.action);
    case ZQ_ENGINE_CHANGE_DELETED:
        if (e != nullptr)
            entryDestroy(e);
        else
            ZQ_TRACE_WARN(kTrace, "QueueCacheEntryUpdate: %s not cached", ZQ_Time_ToString(&due));
        return ZQ_RSNoError;
    default:
        return failed("QueueCacheEntryUpdate", ZQ_RSWrongState);
    }
}

/* ---- Timers ---- */

ZQ_RS schedule(ZQ_Engine_QueueTimer *t);

/* Mirrors a store change into the timer of the account named by key, if it
 * has one, and schedules the account unless its worker runs. */
ZQ_RS mirror(const ZQ_Engine_QueueTimer &key, int32_t change, const ZQ_Time &due,
             const ZQ_Engine_TableQueueEntry &info)
{
    ZQ_Engine_QueueTimer *t = timerFind(key.user, key.accountType, key.address);
    if (t == nullptr)
        return ZQ_RSNoError;
    ZQ_RS rs = entryUpdate(t, change, due, info);
    if (rs != ZQ_RSNoError)
        return rs;
    /* A running worker's account is scheduled when the run ends. */
    if (t->workerActive)
        return ZQ_RSNoError;
    t->strikeDue = kNullTime;
    t->strikeCount = 0;
    return schedule(t);
}

/* The end of a table transaction: its changes reach the timers when its
 * writes stand, and are forgotten when they were dropped; the changes of a
 * savepoint that was dropped are forgotten at once. */
void transactionEnded(uint8_t outcome, uint32_t level)
{
    if (outcome == ZQ_ENGINE_WRITES_KEPT || outcome == ZQ_ENGINE_WRITES_UNDONE) {
        std::vector<PendingChange> kept;
        for (PendingChange &c : pending) {
            if (c.level < level)
                kept.push_back(c);
            else if (outcome == ZQ_ENGINE_WRITES_KEPT)
                kept.push_back(PendingChange{c.key, c.change, c.due, c.info, level - 1});
        }
        pending.swap(kept);
        return;
    }
    std::vector<PendingChange> changes;
    changes.swap(pending);
    for (const PendingChange &c : changes) {
        if (outcome != ZQ_ENGINE_WRITES_STAND)
            continue;
        ZQ_RS rs = mirror(c.key, c.change, c.due, c.info);
        if (rs != ZQ_RSNoError)
            ZQ_TRACE_FAIL(kTrace, "QueueRelease: %s:%s not mirrored (%s)", c.key.accountType, c.key.address,
                          ZQ_RS_ToString(rs));
    }
}

void timerDestroy(ZQ_Engine_QueueTimer *t)
{
    listOut(t);
    while (!ZQ_List_Empty(&t->entries))
        entryDestroy(entryOf(t->entries.fwd));
    ZQ_Res_Handle h = t->handle;
    ZQ_Res_Destroy(ZQ_RES_TYPE_QUEUE_TIMER, &h);
}

/* Out of the list and the table, and gone. */
void timerRemove(ZQ_Engine_QueueTimer *t)
{
    ZQ_HashTable_DeleteDuplicate(timers, t);
    timerDestroy(t);
}

void engineTimerFired(void *);

ZQ_RS engineTimerArm(int32_t secs, int32_t usecs)
{
    if (!ZQ_Res_HandleIsNull(engineTimer))
        ZQ_Engine_TimerDestroy(&engineTimer);
    engineTimer = ZQ_Res_Handle{0, 0};
    ZQ_RS rs = ZQ_Engine_TimerCreate(secs, usecs, engineTimerFired, nullptr, &engineTimer);
    if (rs != ZQ_RSNoError) {
        engineTimer = ZQ_Res_Handle{0, 0};
        return failed("QueueSetTimer", rs);
    }
    ZQ_TRACE_INFO(kTrace, "QueueSetTimer: %d.%06d seconds", secs, usecs);
    return ZQ_RSNoError;
}

/* Puts the account into the timer list by its next due time and sets the
 * engine timer. Without records it stays out and waits for a new one. */
ZQ_RS schedule(ZQ_Engine_QueueTimer *t)
{
    listOut(t);
    if (!ZQ_List_Empty(&t->entries)) {
        const ZQ_Time first = entryOf(t->entries.fwd)->due;
        if (ZQ_Time_Compare(&first, &t->strikeDue) != 0) {
            t->strikeDue = first;
            t->strikeCount = 0;
            t->due = first;
        } else {
            t->strikeCount++;
            ZQ_Engine_ClockWall(&t->due);
            const int64_t later = static_cast<int64_t>(t->due.secs) +
                                  static_cast<int64_t>(t->strikeCount) * ZQ_ENGINE_QUEUE_RETRY_SECS;
            t->due.secs = later > INT32_MAX ? INT32_MAX : static_cast<int32_t>(later);
        }
        listIn(t);
        ZQ_TRACE_INFO(kTrace, "QueueSchedule: %s %s:%s due %s, strike %u", printable(t->user), t->accountType,
                      t->address, ZQ_Time_ToString(&t->due), t->strikeCount);
    }
    return ZQ_Engine_QueueSetTimer();
}

/* A run has ended: the account is scheduled again, or its timer removed when
 * it was deactivated meanwhile. */
ZQ_RS runEnded(ZQ_Engine_QueueTimer *t)
{
    t->workerActive = 0;
    if (t->deactivated) {
        timerRemove(t);
        return ZQ_Engine_QueueSetTimer();
    }
    return schedule(t);
}

/* Reads the account's stored records into the timer, as the system user. */
ZQ_RS cacheRead(ZQ_Engine_QueueTimer *t)
{
    const char *op = "QueueTimerCacheRead";
    return store.walkAsSystem(op, "no queue store, no records", [&](const ZQ_Engine_QueueFunctions &functions,
                                                                   ZqEngineSystemUser &system) -> ZQ_RS {
        ZQ_RS rs;
        ZQ_Time key = kNullTime;
        uint32_t mode = ZQ_ENGINE_FIND_SCAN;
        for (;;) {
            ZQ_Time due{};
            ZQ_Engine_TableQueueEntry *info = nullptr;
            ZQ_Res_Handle record{0, 0};
            rs = functions.find(system.handle(), t->user, t->accountType, t->address, &key, mode, &due, &info,
                                &record);
            if (rs != ZQ_RSNoError)
                break;
            rs = entryAdd(t, due, info->time, info->action);
            functions.release(record, ZQ_ENGINE_RELEASE_ABANDON, nullptr);
            if (rs != ZQ_RSNoError)
                break;
            key = due;
            mode = ZQ_ENGINE_FIND_NEXT;
        }
        system.end();
        if (rs != ZQ_RSNotFound)
            return failed(op, rs);
        return ZQ_RSNoError;
    });
}

/* The best worker for the account: a set type or address must be equal;
 * each equal one scores 1; the first added wins among equal scores. */
ZQ_Engine_QueueWorkerRegistration *workerChoose(const ZQ_Engine_QueueTimer *t)
{
    ZQ_Engine_QueueWorkerRegistration *best = nullptr;
    int bestScore = -1;
    for (ZQ_ListTag *at = workerList.fwd; at != &workerList; at = at->fwd) {
        ZQ_Engine_QueueWorkerRegistration *w = workerOf(at);
        int score = 0;
        if (w->accountType[0] != 0) {
            if (strcmp(w->accountType, t->accountType) != 0)
                continue;
            score++;
        }
        if (w->address[0] != 0) {
            if (strcmp(w->address, t->address) != 0)
                continue;
            score++;
        }
        if (score > bestScore) {
            best = w;
            bestScore = score;
        }
    }
    return best;
}

/* Signs the account's user on through the system user and opens the
 * worker's session, which then holds the user's handle. */
ZQ_RS sessionOpen(ZQ_Engine_QueueTimer *t)
{
    ZqEngineSystemUser system;
    ZQ_Res_Handle user{0, 0};
    ZQ_RS rs = system.signOn(t->user, &user);
    if (rs == ZQ_RSNoError) {
        t->session = ZQ_Res_Handle{0, 0};
        rs = ZQ_Engine_SessionCreate(&user, static_cast<uint32_t>(sessionExpirySecs), 0, &t->session, nullptr);
        if (rs != ZQ_RSNoError)
            ZQ_Engine_UserSignOff(user);
    }
    return rs;
}

/* The first due account's run. */
void invoke()
{
    ZQ_Engine_QueueTimer *t = listFirst();
    if (t == nullptr) {
        ZQ_TRACE_INFO(kTrace, "QueueInvokeTimer: no account due");
        return;
    }
    ZQ_Time now;
    ZQ_Engine_ClockWall(&now);
    if (ZQ_Time_Compare(&t->due, &now) > 0) {
        /* Armed for an account that has left the list since. */
        ZQ_Engine_QueueSetTimer();
        return;
    }
    ZQ_Engine_QueueWorkerRegistration *w = workerChoose(t);
    if (w == nullptr) {
        ZQ_TRACE_WARN(kTrace, "QueueInvokeTimer: no worker for %s %s:%s", printable(t->user), t->accountType,
                      t->address);
        schedule(t);
        return;
    }
    t->worker = w->worker;
    t->workerTag = w->workerTag;
    ZQ_RS rs = sessionOpen(t);
    if (rs != ZQ_RSNoError) {
        failed("QueueWorkerInvoke", rs);
        schedule(t);
        return;
    }
    t->workerActive = 1;
    listOut(t);
    ZQ_TRACE_INFO(kTrace, "QueueWorkerInvoke: %s for %s %s:%s", w->name, printable(t->user), t->accountType,
                  t->address);
    /* The timer may be gone when the worker returns (its run ended inside
     * the call): look it up again by its handle. */
    const ZQ_Res_Handle handle = t->handle;
    const ZQ_Time due = t->due;
    rs = t->worker(handle, t->workerTag, t->user, t->accountType, t->address, &due, t->session);
    void *payload = nullptr;
    if (ZQ_Res_Find(ZQ_RES_TYPE_QUEUE_TIMER, handle, &payload) != ZQ_RSNoError)
        return;
    t = static_cast<ZQ_Engine_QueueTimer *>(payload);
    if (!t->workerActive)
        return;
    if (rs == ZQ_RSOperationPending) {
        /* The run goes on out of the list; the other accounts are due as
         * before. */
        ZQ_Engine_QueueSetTimer();
        return;
    }
    if (rs != ZQ_RSNoError)
        failed("QueueWorkerNotify", rs);
    runEnded(t);
}

void engineTimerFired(void *)
{
    engineTimer = ZQ_Res_Handle{0, 0};
    if (!initialized)
        return;
    if (!processingStarted) {
        ZQ_TRACE_INFO(kTrace, "QueueInvokeTimer: processing starts");
        processingStarted = true;
        ZQ_Engine_QueueSetTimer();
        return;
    }
    invoke();
}

ZQ_RS hookActivate(const ZQ_WCHAR *user, const char *accountType, const char *address)
{
    return ZQ_Engine_QueueActivate(user, accountType, address);
}

ZQ_RS hookDeactivate(const ZQ_WCHAR *user, const char *accountType, const char *address)
{
    return ZQ_Engine_QueueDeactivate(user, accountType, address);
}

}  // namespace

/* ---- The queue store ---- */

ZQ_ENGINE_SINGLE_STORE_HANDLERS(Queue, store)

/* ---- Queue records ---- */

ZQ_RS ZQ_Engine_QueueFind(ZQ_Res_Handle userHandle, const ZQ_WCHAR *name, const char *accountType,
                          const char *address, const ZQ_Time *timeKey, uint32_t flags, ZQ_Time *time,
                          ZQ_Engine_TableQueueEntry **queueInfo, ZQ_Res_Handle *queueHandle)
{
    return store.call("QueueFind", &ZQ_Engine_QueueFunctions::find, ZqStoreAnswer::WalkEnd, userHandle, name,
                      accountType, address, timeKey, flags, time, queueInfo, queueHandle);
}

ZQ_RS ZQ_Engine_QueueFindWithHandle(ZQ_Res_Handle userHandle, ZQ_Res_Handle acctHandle, const ZQ_Time *timeKey,
                                    uint32_t flags, ZQ_Time *time, ZQ_Engine_TableQueueEntry **queueInfo,
                                    ZQ_Res_Handle *queueHandle)
{
    const char *op = "QueueFindWithHandle";
    const ZQ_Engine_QueueFunctions *functions = nullptr;
    ZQ_RS rs = store.functionsFor(op, &functions);
    if (rs != ZQ_RSNoError)
        return rs;
    const ZQ_WCHAR *user = nullptr;
    const char *accountType = nullptr, *address = nullptr;
    rs = _ZQ_Engine_AccountLookup(acctHandle, &user, &accountType, &address);
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    return ZQ_Engine_QueueFind(userHandle, user, accountType, address, timeKey, flags, time, queueInfo, queueHandle);
}

ZQ_RS ZQ_Engine_QueueRelease(ZQ_Res_Handle queueHandle, uint16_t commit, int32_t *change)
{
    const char *op = "QueueRelease";
    const ZQ_Engine_QueueFunctions *functions = nullptr;
    ZQ_RS rs = store.heldFunctionsFor(op, &functions);
    if (rs != ZQ_RSNoError)
        return rs;
    if (commit == ZQ_ENGINE_RELEASE_ABANDON)
        return functions->release(queueHandle, commit, change);
    const ZQ_WCHAR *userView = nullptr;
    const char *typeView = nullptr, *addressView = nullptr;
    ZQ_Time due{};
    ZQ_Engine_TableQueueEntry *infoView = nullptr;
    rs = functions->query(queueHandle, &userView, &typeView, &addressView, &due, &infoView);
    if (rs != ZQ_RSNoError) {
        functions->release(queueHandle, ZQ_ENGINE_RELEASE_ABANDON, nullptr);
        return failed(op, rs);
    }
    /* The views end with the release. */
    ZQ_Engine_QueueTimer key;
    const bool keyed = keyOf(&key, userView, typeView, addressView);
    const ZQ_Engine_TableQueueEntry info = infoView != nullptr ? *infoView : ZQ_Engine_TableQueueEntry{};
    int32_t changed = 0;
    rs = store.releaseReporting(op, *functions, queueHandle, commit, change, &changed);
    if (rs != ZQ_RSNoError)
        return rs;
    if (!keyed || changed == ZQ_ENGINE_CHANGE_NONE)
        return ZQ_RSNoError;
    /* Inside a table transaction the change may still be dropped: the timer
     * follows it when the transaction's writes stand. */
    if (_ZQ_Engine_TableInTransaction()) {
        pending.push_back(PendingChange{key, changed, due, info, ZQ_Engine_TableWritesLevel()});
        return ZQ_RSNoError;
    }
    return mirror(key, changed, due, info);
}

ZQ_RS ZQ_Engine_Queue(ZQ_Res_Handle userHandle, ZQ_Res_Handle acctHandle, ZQ_Res_Handle jourHandle, ZQ_Time *due,
                      int32_t action)
{
    const char *op = "Queue";
    ZQ_TRACE_INFO(kTrace, "%s", op);
    const ZQ_Engine_QueueFunctions *functions = nullptr;
    ZQ_RS rs = store.functionsFor(op, &functions);
    if (rs != ZQ_RSNoError)
        return rs;
    if (due == nullptr || due->msecs < 0 || due->msecs > 999999)
        return failed(op, ZQ_RSInvalidParameter);
    counter = (counter + 1) % 1000;
    due->msecs += static_cast<int32_t>(counter);
    if (due->msecs > 999999) {
        due->msecs -= 1000000;
        if (due->secs < INT32_MAX)
            due->secs++;
    }
    const ZQ_WCHAR *user = nullptr;
    const char *accountType = nullptr, *address = nullptr;
    rs = _ZQ_Engine_AccountLookup(acctHandle, &user, &accountType, &address);
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    ZQ_Time journalTime{};
    rs = ZQ_Engine_JournalQuery(jourHandle, nullptr, &journalTime, nullptr, nullptr);
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    ZQ_Engine_TableQueueEntry *info = nullptr;
    ZQ_Res_Handle record{0, 0};
    rs = ZQ_Engine_QueueFind(userHandle, user, accountType, address, due, ZQ_ENGINE_FIND_NEW, nullptr, &info,
                             &record);
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    info->time = journalTime;
    info->action = action;
    rs = ZQ_Engine_QueueRelease(record, ZQ_ENGINE_RELEASE_COMMIT, nullptr);
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    ZQ_TRACE_INFO(kTrace, "%s: success", op);
    return ZQ_RSNoError;
}

/* ---- Queue timers ---- */

namespace {

/* The first steps of a call of op on an account's timer: its trace, and
 * ZQ_RSNotInitialized (traced) before the start. */
ZQ_RS timerCallBegin(const char *op, const ZQ_WCHAR *user, const char *accountType, const char *address)
{
    ZQ_TRACE_INFO(kTrace, "%s: %s %s:%s", op, printable(user), accountType ? accountType : "(none)",
                  address ? address : "(none)");
    return initialized ? ZQ_RSNoError : failed(op, ZQ_RSNotInitialized);
}

}  // namespace

ZQ_RS ZQ_Engine_QueueActivate(const ZQ_WCHAR *user, const char *accountType, const char *address)
{
    const char *op = "QueueActivate";
    ZQ_RS rs = timerCallBegin(op, user, accountType, address);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_Engine_QueueTimer key;
    if (!keyOf(&key, user, accountType, address))
        return failed(op, ZQ_RSInvalidParameter);
    if (ZQ_Engine_QueueTimer *t = timerFind(user, accountType, address)) {
        /* Revived: what the account's runs left behind is not held against
         * it; a running worker's account is scheduled when the run ends. */
        t->deactivated = 0;
        if (t->workerActive)
            return ZQ_RSNoError;
        t->strikeDue = kNullTime;
        t->strikeCount = 0;
        return schedule(t);
    }
    ZQ_Engine_QueueTimer *t = nullptr;
    rs = zqEngineResCreate(ZQ_RES_TYPE_QUEUE_TIMER, &t);
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    key.handle = t->handle;
    *t = key;
    ZQ_List_Init(&t->entries);
    rs = cacheRead(t);
    if (rs == ZQ_RSNoError)
        rs = ZQ_HashTable_InsertGrowing(timers, t);
    if (rs != ZQ_RSNoError) {
        timerDestroy(t);
        return failed(op, rs);
    }
    return schedule(t);
}

ZQ_RS ZQ_Engine_QueueDeactivate(const ZQ_WCHAR *user, const char *accountType, const char *address)
{
    const char *op = "QueueDeactivate";
    ZQ_RS rs = timerCallBegin(op, user, accountType, address);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_Engine_QueueTimer *t = timerFind(user, accountType, address);
    if (t == nullptr)
        return ZQ_RSNoError;
    if (t->workerActive) {
        t->deactivated = 1;
        return ZQ_RSNoError;
    }
    timerRemove(t);
    return ZQ_Engine_QueueSetTimer();
}

ZQ_RS ZQ_Engine_QueueStartProcessing(void)
{
    const char *op = "QueueStartProcessing";
    ZQ_TRACE_INFO(kTrace, "%s", op);
    if (!initialized)
        return failed(op, ZQ_RSNotInitialized);
    processingStarted = false;
    return engineTimerArm(ZQ_ENGINE_QUEUE_START_SECS, 0);
}

ZQ_RS ZQ_Engine_QueueSetTimer(void)
{
    if (!initialized)
        return failed("QueueSetTimer", ZQ_RSNotInitialized);
    if (!processingStarted)
        return ZQ_RSNoError;
    if (!ZQ_Res_HandleIsNull(engineTimer))
        ZQ_Engine_TimerDestroy(&engineTimer);
    engineTimer = ZQ_Res_Handle{0, 0};
    const ZQ_Engine_QueueTimer *first = listFirst();
    if (first == nullptr)
        return ZQ_RSNoError;
    ZQ_Time now, left;
    ZQ_Engine_ClockWall(&now);
    ZQ_Time_Diff(&first->due, &now, &left);
    const int32_t secs = left.secs > notifyDelayMinimumSecs ? left.secs : notifyDelayMinimumSecs;
    return engineTimerArm(secs, left.msecs);
}

/* ---- Queue workers ---- */

ZQ_RS ZQ_Engine_QueueWorkerAdd(const char *workerName, const char *accountType, const char *address,
                               ZQ_Engine_QueueWorkerFunc worker, void *workerTag, ZQ_Res_Handle *handle)
{
    const char *op = "QueueWorkerAdd";
    ZQ_TRACE_INFO(kTrace, "%s: %s", op, workerName ? workerName : "(none)");
    if (!initialized)
        return failed(op, ZQ_RSNotInitialized);
    if (worker == nullptr || handle == nullptr ||
        zqTextLength(workerName, ZQ_ENGINE_QUEUE_WORKER_NAME_LEN) >= ZQ_ENGINE_QUEUE_WORKER_NAME_LEN ||
        zqTextLength(accountType, ZQ_ENGINE_ACCOUNT_TYPE_LEN) >= ZQ_ENGINE_ACCOUNT_TYPE_LEN ||
        zqTextLength(address, ZQ_ENGINE_ADDRESS_LEN) >= ZQ_ENGINE_ADDRESS_LEN)
        return failed(op, ZQ_RSInvalidParameter);
    ZQ_Engine_QueueWorkerRegistration *w = nullptr;
    ZQ_RS rs = zqEngineResCreate(ZQ_RES_TYPE_QUEUE_WORKER, &w);
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    *handle = w->handle;
    zqCopyText(w->name, sizeof w->name, workerName != nullptr ? workerName : "");
    zqCopyText(w->accountType, sizeof w->accountType, accountType != nullptr ? accountType : "");
    zqCopyText(w->address, sizeof w->address, address != nullptr ? address : "");
    w->worker = worker;
    w->workerTag = workerTag;
    ZQ_List_EnQueue(&workerList, &w->list);
    ZQ_TRACE_INFO(kTrace, "%s: success", op);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_QueueWorkerRemove(ZQ_Res_Handle handle)
{
    ZQ_Engine_QueueWorkerRegistration *w = nullptr;
    ZQ_RS rs = zqEngineLiveRecord(initialized, failed, "QueueWorkerRemove", ZQ_RES_TYPE_QUEUE_WORKER, handle, &w);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_List_Delete(&w->list);
    ZQ_Res_Destroy(ZQ_RES_TYPE_QUEUE_WORKER, &handle);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_QueueWorkerDone(ZQ_Res_Handle timerHandle)
{
    const char *op = "QueueWorkerDone";
    ZQ_Engine_QueueTimer *t = nullptr;
    ZQ_RS rs = zqEngineLiveRecord(initialized, failed, op, ZQ_RES_TYPE_QUEUE_TIMER, timerHandle, &t);
    if (rs != ZQ_RSNoError)
        return rs;
    /* A run that ended already (its worker failed at once) is not ended
     * twice. */
    if (!t->workerActive)
        return failed(op, ZQ_RSWrongState);
    return runEnded(t);
}

/* ---- Component ---- */

ZQ_RS _ZQ_Engine_QueueLibStart(void)
{
    const char *op = "QueueLibStart";
    if (initialized)
        return ZQ_RSNoError;
    ZQ_TRACE_INFO(kTrace, "%s", op);
    ZQ_RS rs = zqEngineTableAndTypesCreate(
        timerCode, timerEquals, kTimerTableSize, &timers,
        {
            {ZQ_RES_TYPE_QUEUE_HANDLER, "Queue Handler", sizeof(ZQ_Engine_QueueHandler)},
            {ZQ_RES_TYPE_QUEUE_WORKER, "Queue Worker", sizeof(ZQ_Engine_QueueWorkerRegistration)},
            {ZQ_RES_TYPE_QUEUE_TIMER, "Queue Timer", sizeof(ZQ_Engine_QueueTimer)},
            {ZQ_RES_TYPE_QUEUE_ENTRY, "Queue Entry", sizeof(ZQ_Engine_QueueCacheEntry)},
        });
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    sessionExpirySecs = ZQ_Engine_ConfigInt("/engine/notifications/session_expiry_secs", 300);
    if (sessionExpirySecs < 0)
        sessionExpirySecs = 300;
    notifyDelayMinimumSecs = ZQ_Engine_ConfigInt("/engine/notifications/notify_delay_minimum_secs", 10);
    if (notifyDelayMinimumSecs < 0)
        notifyDelayMinimumSecs = 10;
    timerList.clear();
    ZQ_List_Init(&workerList);
    store.forget();
    engineTimer = ZQ_Res_Handle{0, 0};
    processingStarted = false;
    counter = 0;
    pending.clear();
    rs = ZQ_Engine_TableWritesHandler(1, transactionEnded);
    if (rs != ZQ_RSNoError) {
        zqEngineResTypesDestroy(
            {ZQ_RES_TYPE_QUEUE_ENTRY, ZQ_RES_TYPE_QUEUE_TIMER, ZQ_RES_TYPE_QUEUE_WORKER, ZQ_RES_TYPE_QUEUE_HANDLER});
        ZQ_HashTable_Destroy(&timers);
        return failed(op, rs);
    }
    _ZQ_Engine_AccountHooks.queueActivate = hookActivate;
    _ZQ_Engine_AccountHooks.queueDeactivate = hookDeactivate;
    initialized = true;
    ZQ_TRACE_INFO(kTrace, "%s: success", op);
    return ZQ_RSNoError;
}

ZQ_RS _ZQ_Engine_QueueLibStop(void)
{
    const char *op = "QueueLibStop";
    if (!initialized)
        return ZQ_RSNoError;
    ZQ_TRACE_INFO(kTrace, "%s", op);
    ZQ_Engine_TableWritesHandler(0, transactionEnded);
    pending.clear();
    if (_ZQ_Engine_AccountHooks.queueActivate == hookActivate)
        _ZQ_Engine_AccountHooks.queueActivate = nullptr;
    if (_ZQ_Engine_AccountHooks.queueDeactivate == hookDeactivate)
        _ZQ_Engine_AccountHooks.queueDeactivate = nullptr;
    if (!ZQ_Res_HandleIsNull(engineTimer))
        ZQ_Engine_TimerDestroy(&engineTimer);
    engineTimer = ZQ_Res_Handle{0, 0};
    initialized = false;
    processingStarted = false;
    ZQ_HashTable_AllDelete(timers);
    timerList.clear();
    ZQ_List_Init(&workerList);
    zqEngineResDestroyAll(ZQ_RES_TYPE_QUEUE_ENTRY);
    zqEngineResDestroyAll(ZQ_RES_TYPE_QUEUE_TIMER);
    zqEngineResDestroyAll(ZQ_RES_TYPE_QUEUE_WORKER);
    zqEngineResDestroyAll(ZQ_RES_TYPE_QUEUE_HANDLER);
    ZQ_HashTable_Destroy(&timers);
    store.forget();
    const ZQ_RS result = zqEngineResTypesDestroy(
        {ZQ_RES_TYPE_QUEUE_ENTRY, ZQ_RES_TYPE_QUEUE_TIMER, ZQ_RES_TYPE_QUEUE_WORKER, ZQ_RES_TYPE_QUEUE_HANDLER});
    if (result != ZQ_RSNoError)
        return failed(op, result);
    return ZQ_RSNoError;
}
