/* Transactions of the table layer: the back-end's begin and end, the
 * joining of nested begins, the savepoints inside a transaction, and the
 * handlers told what became of the writes; the stores' syncs per commit
 * or per batch. */
#include <vector>

#include "engine_failed.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_trace.h"
#include "table_internal.h"

namespace {

const char kTrace[] = "Engine:Table";
constexpr int kHooksMax = 4;

/* A savepoint marked and not yet ended. */
struct Savepoint {
    uint32_t depth;  /* the transaction level it was marked at */
    bool rolledBack; /* the transaction's roll-back asked for before the mark */
};
constexpr size_t kSavepointsMax = 64;

struct Transactions {
    bool running = false;
    ZQ_Engine_TableBeginFunc begin = nullptr;
    ZQ_Engine_TableEndFunc end = nullptr;
    ZQ_Engine_TableSavepointFunc savepoint = nullptr;
    uint32_t depth = 0;       /* begins not yet ended */
    bool rolledBack = false;  /* an inner end asked for the roll-back */
    bool backEnd = false;     /* the open transaction is the back-end's */
    std::vector<Savepoint> savepoints; /* innermost last */
    ZQ_Engine_TableWritesFunc hooks[kHooksMax] = {};
    uint32_t batches = 0;     /* store batches open */
    bool scratch = false;     /* a scratch stretch is open */
    ZQ_Engine_StoreSyncFunc syncs[kHooksMax] = {};
    bool content[kHooksMax] = {}; /* syncs[i] is a content store's */
};
Transactions T;

ZQ_ENGINE_FAILED_HELPER(kTrace)

void tellHooks(uint8_t outcome, uint32_t level)
{
    /* A copy: a handler may remove itself. */
    ZQ_Engine_TableWritesFunc hooks[kHooksMax];
    for (int i = 0; i < kHooksMax; i++)
        hooks[i] = T.hooks[i];
    for (ZQ_Engine_TableWritesFunc hook : hooks)
        if (hook != nullptr)
            hook(outcome, level);
}

/* The level of the savepoint at index i of the list. */
uint32_t savepointLevel(size_t i)
{
    return static_cast<uint32_t>(i) + 1;
}

/* Ends the innermost savepoint through the back-end: kept, or dropped
 * with the roll-back asked for since its mark. A failure leaves the whole
 * transaction to roll back. */
ZQ_RS savepointClose(bool keep)
{
    const Savepoint sp = T.savepoints.back();
    const uint32_t level = savepointLevel(T.savepoints.size() - 1);
    T.savepoints.pop_back();
    ZQ_RS rs = T.savepoint(keep ? ZQ_ENGINE_SAVEPOINT_KEEP : ZQ_ENGINE_SAVEPOINT_DROP, level);
    if (rs != ZQ_RSNoError) {
        T.rolledBack = true;
        return rs;
    }
    if (!keep)
        T.rolledBack = sp.rolledBack;
    /* Writes level: the savepoint's is its level + 1. */
    tellHooks(keep ? ZQ_ENGINE_WRITES_KEPT : ZQ_ENGINE_WRITES_UNDONE, level + 1);
    return ZQ_RSNoError;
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
    /* Savepoints left open at this level end with it (kept: an end
     * without commit drops the transaction or the enclosing savepoint's
     * writes as it is). */
    while (!T.savepoints.empty() && T.savepoints.back().depth == T.depth) {
        ZQ_TRACE_WARN(kTrace, "%s: a savepoint left open", op);
        if (T.depth == 1)
            T.savepoints.pop_back(); /* the back-end's end ends it */
        else
            savepointClose(true);
    }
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
    T.savepoints.clear();
    tellHooks(stands ? ZQ_ENGINE_WRITES_STAND : ZQ_ENGINE_WRITES_DROPPED, 1);
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    return ZQ_RSNoError;
}

ZQ_BOOL _ZQ_Engine_TableInTransaction(void)
{
    return T.depth > 0 ? TRUE : FALSE;
}

ZQ_RS ZQ_Engine_TableSavepointHandler(uint8_t set, ZQ_Engine_TableSavepointFunc savepoint)
{
    static const char op[] = "TableSavepointHandler";
    if (!T.running)
        return failed(op, ZQ_RSNotInitialized);
    if (T.depth > 0)
        return failed(op, ZQ_RSWrongState);
    if (set == 0) {
        if (T.savepoint == nullptr)
            return failed(op, ZQ_RSWrongState);
        T.savepoint = nullptr;
        return ZQ_RSNoError;
    }
    if (T.savepoint != nullptr)
        return failed(op, ZQ_RSWrongState);
    if (savepoint == nullptr)
        return failed(op, ZQ_RSInvalidParameter);
    T.savepoint = savepoint;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_TableSavepointBegin(void)
{
    static const char op[] = "TableSavepointBegin";
    if (!T.running)
        return failed(op, ZQ_RSNotInitialized);
    if (T.depth == 0)
        return failed(op, ZQ_RSWrongState);
    if (!T.backEnd || T.savepoint == nullptr)
        return ZQ_RSNotImplemented;
    if (T.savepoints.size() >= kSavepointsMax)
        return failed(op, ZQ_RSTooMany);
    ZQ_RS rs = T.savepoint(ZQ_ENGINE_SAVEPOINT_MARK, savepointLevel(T.savepoints.size()));
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    T.savepoints.push_back(Savepoint{T.depth, T.rolledBack});
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_TableSavepointEnd(uint8_t keep)
{
    static const char op[] = "TableSavepointEnd";
    if (!T.running)
        return failed(op, ZQ_RSNotInitialized);
    if (T.savepoints.empty() || T.savepoints.back().depth != T.depth)
        return failed(op, ZQ_RSWrongState);
    /* A nested transaction that failed since the mark: its writes go with
     * the savepoint's. */
    const bool aborted = keep != 0 && T.rolledBack && !T.savepoints.back().rolledBack;
    ZQ_RS rs = savepointClose(keep != 0 && !aborted);
    if (rs == ZQ_RSNoError && aborted)
        rs = ZQ_RSAborted;
    return rs != ZQ_RSNoError ? failed(op, rs) : rs;
}

ZQ_RS ZQ_Engine_TableWritesHandler(uint8_t set, ZQ_Engine_TableWritesFunc handler)
{
    static const char op[] = "TableWritesHandler";
    if (handler == nullptr)
        return failed(op, ZQ_RSInvalidParameter);
    ZQ_Engine_TableWritesFunc *free = nullptr;
    for (ZQ_Engine_TableWritesFunc &h : T.hooks) {
        if (h == handler) {
            if (set != 0)
                return failed(op, ZQ_RSWrongState);
            h = nullptr;
            return ZQ_RSNoError;
        }
        if (h == nullptr && free == nullptr)
            free = &h;
    }
    if (set == 0)
        return failed(op, ZQ_RSWrongState);
    if (free == nullptr)
        return failed(op, ZQ_RSTooMany);
    *free = handler;
    return ZQ_RSNoError;
}

uint32_t ZQ_Engine_TableWritesLevel(void)
{
    return T.depth == 0 ? 0 : static_cast<uint32_t>(T.savepoints.size()) + 1;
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
    ZQ_Engine_TableWritesFunc hooks[kHooksMax];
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
