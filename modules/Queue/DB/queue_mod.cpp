/* The queue store: the delivery queues in table 8, one record for each
 * journal entry that waits to be delivered through one account, keyed by
 * the user, the account's type and address and the due time. It follows
 * the store module pattern; a find never hands out a record of another
 * account, and every release reports to the engine what it changed, which
 * the engine mirrors into the account's queue timer. */
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "zq_queue.h"
#include "zq_store_entry.h"
#include "zq_trace.h"

namespace {

const char kTrace[] = "Queue:DB";

/* The held record. */
struct ZQ_Queue {
    ZQ_Res_Handle handle;
    ZQ_Res_Handle owner;
    uint8_t isNew;
    ZQ_Engine_TableQueueKey queue;
    ZQ_Engine_TableQueueEntry info;
};
ZQ_STORE_HELD_CHECK(ZQ_Queue);

/* The per-caller cache entry. */
typedef ZQ_StoreTable ZQ_Queue_Table;

/* The due time of a walk's start within an account. */
const ZQ_Time nullTime = {0, 0};

/* The store's own key arguments of a find. */
struct QueueKeyArgs {
    const char *accountType;
    const char *address;
    const ZQ_Time *time;
    bool behind; /* just behind the account's last key (mode 2) */
};

/* The account of the find under way, zero-filled as in a key, for the
 * account check (one find at a time: only the dispatcher thread comes here
 * and nothing inside a find calls back). */
struct Account {
    char accountType[ZQ_ENGINE_ACCOUNT_TYPE_LEN];
    char address[ZQ_ENGINE_ADDRESS_LEN];
};
const Account *g_account = nullptr;

ZQ_Queue *held(void *rec)
{
    return static_cast<ZQ_Queue *>(rec);
}

ZQ_RS keyBuild(void *key, const ZQ_WCHAR *searchUser, const void *keyArgs)
{
    ZQ_Engine_TableQueueKey *k = static_cast<ZQ_Engine_TableQueueKey *>(key);
    const QueueKeyArgs *a = static_cast<const QueueKeyArgs *>(keyArgs);
    if (a->accountType == nullptr || a->address == nullptr || a->time == nullptr)
        return ZQ_RSInvalidParameter;
    ZQ_RS rs = ZQ_Store_CopyWide(k->user, ZQ_ENGINE_USER_LEN, searchUser);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Store_CopyText(k->accountType, sizeof k->accountType, a->accountType);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Store_CopyText(k->address, sizeof k->address, a->address);
    if (rs != ZQ_RSNoError)
        return rs;
    if (a->behind) {
        /* The address's terminator becomes 1: the key sorts after every
         * key of the account and before the next account's. */
        k->address[strlen(k->address)] = 1;
        k->due = nullTime;
    } else {
        k->due = *a->time;
    }
    return ZQ_RSNoError;
}

/* The fields behind the user, for the key of an update or a delete: the
 * key's texts are measured again. */
ZQ_RS keyRest(ZQ_Engine_TableQueueKey *d, const ZQ_Engine_TableQueueKey *s)
{
    d->due = s->due;
    ZQ_RS rs = ZQ_Store_CopyText(d->accountType, sizeof d->accountType, s->accountType);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Store_CopyText(d->address, sizeof d->address, s->address);
    return rs;
}

constexpr auto keyClean = ZQ_Store_KeyClean<ZQ_Engine_TableQueueKey, keyRest>;

void keyText(const void *key, char *text, size_t size)
{
    const ZQ_Engine_TableQueueKey *k = static_cast<const ZQ_Engine_TableQueueKey *>(key);
    snprintf(text, size, "%.*s/%.*s %d.%06d", static_cast<int>(sizeof k->accountType), k->accountType,
             static_cast<int>(sizeof k->address), k->address, k->due.secs, k->due.msecs);
}

void argsText(const void *keyArgs, char *text, size_t size)
{
    const QueueKeyArgs *a = static_cast<const QueueKeyArgs *>(keyArgs);
    snprintf(text, size, "%.*s/%.*s", ZQ_ENGINE_ACCOUNT_TYPE_LEN, a->accountType ? a->accountType : "",
             ZQ_ENGINE_ADDRESS_LEN, a->address ? a->address : "");
}

/* The account check (the user was checked by the pattern). Queue records
 * have no item message. */
ZQ_RS afterFind(ZQ_StoreModule *, void *rec)
{
    const ZQ_Engine_TableQueueKey &k = held(rec)->queue;
    if (g_account == nullptr || memcmp(k.accountType, g_account->accountType, sizeof k.accountType) != 0 ||
        memcmp(k.address, g_account->address, sizeof k.address) != 0)
        return ZQ_RSNotFound;
    return ZQ_RSNoError;
}

extern ZQ_StoreModule g_store;

ZQ_RS ZQ_Queue_Find(ZQ_Res_Handle currentHandle, const ZQ_WCHAR *user, const char *accountType,
                    const char *address, const ZQ_Time *time, uint32_t flags, ZQ_Time *due,
                    ZQ_Engine_TableQueueEntry **info, ZQ_Res_Handle *handle)
{
    QueueKeyArgs args{accountType, address, time, false};
    uint32_t mode = flags;
    if (flags == ZQ_ENGINE_FIND_FIRST) {
        /* Every caller's mode 1 scans the account from due time 0. */
        args.time = &nullTime;
    } else if (flags == ZQ_ENGINE_FIND_LAST) {
        /* The account's last record: the last before the key just behind
         * the account's keys. */
        mode = ZQ_ENGINE_FIND_PREVIOUS;
        args.behind = true;
    }
    Account account;
    ZQ_Store_CopyText(account.accountType, sizeof account.accountType, accountType);
    ZQ_Store_CopyText(account.address, sizeof account.address, address);

    g_account = &account;
    ZQ_RS rs = ZQ_Store_FindOut<ZQ_Queue>(&g_store, {currentHandle, user, &args, mode}, handle, ZQ_STORE_MISSING_TRACED,
                                          [&](ZQ_Queue *r) {
                                              ZQ_Store_Out(due, r->queue.due);
                                              ZQ_Store_Out(info, &r->info);
                                          });
    g_account = nullptr;
    return rs;
}

ZQ_RS ZQ_Queue_Query(ZQ_Res_Handle handle, const ZQ_WCHAR **user, const char **accountType, const char **address,
                     ZQ_Time *due, ZQ_Engine_TableQueueEntry **info)
{
    return ZQ_Store_QueryOut<ZQ_Queue>(&g_store, handle, [&](ZQ_Queue *r) {
        ZQ_Store_Out(user, r->queue.user);
        ZQ_Store_Out(accountType, r->queue.accountType);
        ZQ_Store_Out(address, r->queue.address);
        ZQ_Store_Out(due, r->queue.due);
        ZQ_Store_Out(info, &r->info);
    });
}

/* A commit or delete without credentials ends as an abandon: nothing
 * changed, and the caller is told with ZQ_RSNotAuthorized. */
ZQ_RS ZQ_Queue_Release(ZQ_Res_Handle handle, uint16_t commit, int32_t *change)
{
    return ZQ_Store_ReleaseChange(&g_store, handle, commit, change);
}

using Handlers = ZQ_StoreHandlers<ZQ_Engine_QueueHandlerAdd, ZQ_Engine_QueueHandlerRemove, ZQ_Queue_Find,
                                  ZQ_Queue_Query, ZQ_Queue_Release>;

/* Any caller finds its own records, within one account; no items. */
ZQ_StoreModule g_store = {
    kTrace, "Queue", "Queue Table", nullptr, 0, ZQ_STORE_LAYOUT_FIXED(ZQ_Queue, queue, info),
    1, {{ZQ_ENGINE_TABLE_QUEUE, ZQ_Store_Notify<&g_store, 0>}},
    ZQ_STORE_FINDER_ANY, ZQ_STORE_SEARCH_USER, ZQ_STORE_MODE1_SCAN_KEEP, ZQ_STORE_CREDENTIALS_OWNER, 0,
    Handlers::hooks(nullptr, keyBuild, keyClean, nullptr, keyText, argsText, afterFind, nullptr, nullptr, nullptr),
    {}};

}  // namespace

ZQ_STORE_MODULE(Queue, g_store, "queue store, revision 1")
