/* Transactions of the table layer: the back-end's begin and end, the
 * joining of nested begins, and the hooks told whether the writes of an
 * ended transaction stand; the stores' syncs per commit or per batch. */
#include "engine_failed.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_trace.h"
#include "table_internal.h"

namespace {

const char kTrace[] = "Engine:Table";
constexpr int kHooksMax = 4;

struct Transactions {
    bool running = false;
    ZQ_Engine_TableBeginFunc begin = nullptr;
    ZQ_Engine_TableEndFunc end = nullptr;
    uint32_t depth = 0;       /* begins not yet ended */
    bool rolledBack = false;  /* an inner end asked for the roll-back */
    bool backEnd = false;     /* the open transaction is the back-end's */
    ZQ_Engine_TableEndHook hooks[kHooksMax] = {};
    uint32_t batches = 0;     /* store batches open */
    bool scratch = false;     /* a scratch stretch is open */
    ZQ_Engine_StoreSyncFunc syncs[kHooksMax] = {};
    bool content[kHooksMax] = {}; /* syncs[i] is a content store's */
};
Transactions T;

ZQ_ENGINE_FAILED_HELPER(kTrace)

void tellHooks(bool stands)
{
    /* A copy: a hook may remove itself. */
    ZQ_Engine_TableEndHook hooks[kHooksMax];
    for (int i = 0; i < kHooksMax; i++)
        hooks[i] = T.hooks[i];
    for (ZQ_Engine_TableEndHook hook : hooks)
        if (hook != nullptr)
            hook(stands ? TRUE : FALSE);
}

/* The content stores sync (and are told whether to defer from now on),
 * then, unless only content is asked for, the rows stores; the first
 * failure. */
ZQ_RS syncAll(bool contentOnly = false)
{
    ZQ_Engine_StoreSyncFunc syncs[kHooksMax];
    bool content[kHooksMax];
    for (int i = 0; i < kHooksMax; i++) {
        syncs[i] = T.syncs[i];
        content[i] = T.content[i];
    }
    ZQ_RS first = ZQ_RSNoError;
    for (int pass = 0; pass < (contentOnly ? 1 : 2); pass++)
        for (int i = 0; i < kHooksMax; i++) {
            if (syncs[i] == nullptr || content[i] != (pass == 0))
                continue;
            ZQ_RS rs = syncs[i](T.batches > 0 || T.scratch ? 1 : 0);
            if (rs != ZQ_RSNoError && first == ZQ_RSNoError)
                first = rs;
        }
    return first;
}

ZQ_RS batchCheck(const char *op)
{
    if (!T.running)
        return failed(op, ZQ_RSNotInitialized);
    if (T.depth > 0)
        return failed(op, ZQ_RSWrongState);
    return ZQ_RSNoError;
}

}  // namespace

ZQ_RS ZQ_Engine_TableTransactionHandler(uint8_t set, ZQ_Engine_TableBeginFunc begin, ZQ_Engine_TableEndFunc end)
{
    static const char op[] = "TableTransactionHandler";
    ZQ_TRACE_INFO(kTrace, "%s %s", op, set ? "set" : "remove");
    if (!T.running)
        return failed(op, ZQ_RSNotInitialized);
    if (T.depth > 0)
        return failed(op, ZQ_RSWrongState);
    if (set == 0) {
        if (T.begin == nullptr)
            return failed(op, ZQ_RSWrongState);
        T.begin = nullptr;
        T.end = nullptr;
        return ZQ_RSNoError;
    }
    if (T.begin != nullptr)
        return failed(op, ZQ_RSWrongState);
    if (begin == nullptr || end == nullptr)
        return failed(op, ZQ_RSInvalidParameter);
    T.begin = begin;
    T.end = end;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_TableTransactionBegin(void)
{
    static const char op[] = "TableTransactionBegin";
    if (!T.running)
        return failed(op, ZQ_RSNotInitialized);
    if (T.depth == 0) {
        if (T.begin != nullptr) {
            ZQ_RS rs = T.begin();
            if (rs != ZQ_RSNoError)
                return failed(op, rs);
        }
        T.backEnd = T.begin != nullptr;
        T.rolledBack = false;
    }
    T.depth++;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_TableTransactionEnd(uint8_t commit)
{
    static const char op[] = "TableTransactionEnd";
    if (!T.running)
        return failed(op, ZQ_RSNotInitialized);
    if (T.depth == 0)
        return failed(op, ZQ_RSWrongState);
    if (commit == 0)
        T.rolledBack = true;
    if (--T.depth > 0)
        return ZQ_RSNoError;
    ZQ_RS rs = ZQ_RSNoError;
    bool stands = true;
    if (T.backEnd) {
        /* The registration cannot change while a transaction is open. */
        rs = T.end(T.rolledBack ? 0 : 1);
        stands = !T.rolledBack && rs == ZQ_RSNoError;
        if (rs == ZQ_RSNoError && T.rolledBack && commit != 0)
            rs = ZQ_RSAborted;
    } else if (T.rolledBack && commit != 0) {
        rs = ZQ_RSAborted;
    }
    T.backEnd = false;
    T.rolledBack = false;
    tellHooks(stands);
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    return ZQ_RSNoError;
}

ZQ_BOOL _ZQ_Engine_TableInTransaction(void)
{
    return T.depth > 0 ? TRUE : FALSE;
}

ZQ_RS _ZQ_Engine_TableEndHookAdd(ZQ_Engine_TableEndHook hook)
{
    for (ZQ_Engine_TableEndHook &h : T.hooks)
        if (h == hook || h == nullptr) {
            h = hook;
            return ZQ_RSNoError;
        }
    return ZQ_RSTooMany;
}

void _ZQ_Engine_TableEndHookRemove(ZQ_Engine_TableEndHook hook)
{
    for (ZQ_Engine_TableEndHook &h : T.hooks)
        if (h == hook)
            h = nullptr;
}

ZQ_RS ZQ_Engine_StoreSyncHandler(uint8_t set, ZQ_Engine_StoreSyncFunc sync)
{
    static const char op[] = "StoreSyncHandler";
    if (sync == nullptr)
        return failed(op, ZQ_RSInvalidParameter);
    if (set != 0 && set != ZQ_ENGINE_STORE_ROWS && set != ZQ_ENGINE_STORE_CONTENT)
        return failed(op, ZQ_RSInvalidParameter);
    int free = -1;
    for (int i = 0; i < kHooksMax; i++) {
        if (T.syncs[i] == sync) {
            if (set != 0)
                return failed(op, ZQ_RSWrongState);
            T.syncs[i] = nullptr;
            return ZQ_RSNoError;
        }
        if (T.syncs[i] == nullptr && free < 0)
            free = i;
    }
    if (set == 0)
        return failed(op, ZQ_RSWrongState);
    if (free < 0)
        return failed(op, ZQ_RSTooMany);
    T.syncs[free] = sync;
    T.content[free] = set == ZQ_ENGINE_STORE_CONTENT;
    if (T.batches > 0)
        sync(1);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_StoreBatchBegin(void)
{
    static const char op[] = "StoreBatchBegin";
    ZQ_RS rs = batchCheck(op);
    if (rs != ZQ_RSNoError)
        return rs;
    if (T.batches++ > 0)
        return ZQ_RSNoError;
    rs = syncAll();
    return rs != ZQ_RSNoError ? failed(op, rs) : rs;
}

ZQ_RS ZQ_Engine_StoreBatchEnd(void)
{
    static const char op[] = "StoreBatchEnd";
    ZQ_RS rs = batchCheck(op);
    if (rs != ZQ_RSNoError)
        return rs;
    if (T.batches == 0)
        return failed(op, ZQ_RSWrongState);
    T.batches--;
    rs = syncAll();
    return rs != ZQ_RSNoError ? failed(op, rs) : rs;
}

ZQ_RS ZQ_Engine_StoreSync(void)
{
    static const char op[] = "StoreSync";
    ZQ_RS rs = batchCheck(op);
    if (rs == ZQ_RSNoError)
        rs = syncAll();
    return rs != ZQ_RSNoError ? failed(op, rs) : rs;
}

ZQ_RS ZQ_Engine_StoreScratch(uint8_t begin)
{
    static const char op[] = "StoreScratch";
    ZQ_RS rs = batchCheck(op);
    if (rs != ZQ_RSNoError)
        return rs;
    if (T.scratch == (begin != 0))
        return failed(op, ZQ_RSWrongState);
    T.scratch = begin != 0;
    const uint8_t mode = ZQ_ENGINE_STORE_MODE_ONLY | (T.batches > 0 || T.scratch ? 1 : 0);
    ZQ_Engine_StoreSyncFunc syncs[kHooksMax];
    for (int i = 0; i < kHooksMax; i++)
        syncs[i] = T.syncs[i];
    for (ZQ_Engine_StoreSyncFunc sync : syncs) {
        ZQ_RS told = sync != nullptr ? sync(mode) : ZQ_RSNoError;
        if (told != ZQ_RSNoError && rs == ZQ_RSNoError)
            rs = told;
    }
    return rs != ZQ_RSNoError ? failed(op, rs) : rs;
}

ZQ_RS ZQ_Engine_StoreContentSync(void)
{
    static const char op[] = "StoreContentSync";
    if (!T.running)
        return failed(op, ZQ_RSNotInitialized);
    ZQ_RS rs = syncAll(true);
    return rs != ZQ_RSNoError ? failed(op, rs) : rs;
}

void _ZQ_Engine_TableTransactionReset(ZQ_BOOL running)
{
    /* A transaction left open by the back-end's owner ends with it. */
    if (T.depth > 0)
        ZQ_TRACE_WARN(kTrace, "TableTransaction: still open at the table component's %s", running ? "start" : "stop");
    if (T.batches > 0)
        ZQ_TRACE_WARN(kTrace, "StoreBatch: %u still open at the table component's %s", T.batches,
                      running ? "start" : "stop");
    ZQ_Engine_TableEndHook hooks[kHooksMax];
    ZQ_Engine_StoreSyncFunc syncs[kHooksMax];
    bool content[kHooksMax];
    for (int i = 0; i < kHooksMax; i++) {
        hooks[i] = T.hooks[i];
        syncs[i] = T.syncs[i];
        content[i] = T.content[i];
    }
    T = Transactions{};
    for (int i = 0; i < kHooksMax; i++) {
        T.hooks[i] = hooks[i];
        T.syncs[i] = syncs[i];
        T.content[i] = content[i];
    }
    T.running = running != 0;
}
