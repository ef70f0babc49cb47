/* The table layer: the registry of database back-ends by table number and
 * the calls that open tables and work on their records. */
#include <string.h>

#include "engine_failed.h"
#include "live_record.h"
#include "zq_mem.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_trace.h"
#include "table_internal.h"

namespace {

const char kTrace[] = "Engine:Table";

// Gates the whole layer. Start sets it only after the resource type, both arrays and the
// transaction state are ready; stop clears it only after all of these are torn down.
bool tableInitialized = false;
/* One registration (a debug-heap block) or NULL per table number. */
ZQ_Engine_TableFunctions *registry[ZQ_ENGINE_TABLE_LIMIT];
/* The count of each registration, or NULL. */
ZQ_Engine_TableCountFunc counts[ZQ_ENGINE_TABLE_LIMIT];

bool validTable(uint32_t table)
{
    // Number 0 is refused, so slot 0 of both arrays stays unused. With a limit of 10, numbers 1 to
    // 9 would pass. Callers check this before they index registry or counts.
    return table >= 1 && table < ZQ_ENGINE_TABLE_LIMIT;
}

ZQ_ENGINE_FAILED_HELPER(kTrace)

ZQ_RS lookup(const char *operation, ZQ_Res_Handle handle, ZQ_Engine_Table **table)
{
    // The calls that take a table handle make no start check of their own; the flag handed in here
    // covers them.
    return zqEngineLiveRecord(tableInitialized, failed, operation, ZQ_RES_TYPE_TABLE, handle, table);
}

ZQ_RS passed(const char *operation, ZQ_RS rs)
{
    if (rs != ZQ_RSNoError)
        return failed(operation, rs);
    return rs;
}

/* A record call of operation: the open table behind handle, then
 * call(table) with the find mode of flags; every failure traced. */
template <typename Call>
ZQ_RS recordCall(const char *operation, ZQ_Res_Handle handle, uint32_t flags, Call call)
{
    // The shared path of insert, delete and update. The lambda of each gets the function set and
    // the back-end's own refer, never the caller's handle.
    ZQ_Engine_Table *table = nullptr;
    ZQ_RS rs = lookup(operation, handle, &table);
    if (rs != ZQ_RSNoError)
        return rs;
    // Flag bits outside the find mode are stripped here, so a back-end sees none of them.
    return passed(operation, call(table->functions, table->refer, flags & ZQ_ENGINE_FIND_MODE_MASK));
}

}  // namespace

ZQ_RS _ZQ_Engine_TableLibStart(void)
{
    // A repeated start must not reach the memsets below: they would wipe live registrations and
    // lose their blocks.
    if (tableInitialized)
        return ZQ_RSNoError;
    ZQ_TRACE_INFO(kTrace, "TableLibStart");
    // When this fails the flag is still false and nothing else has changed, so start can be called
    // again.
    ZQ_RS rs = ZQ_Res_TypeCreate(ZQ_RES_TYPE_TABLE, "Table", sizeof(ZQ_Engine_Table), TRUE);
    if (rs != ZQ_RSNoError)
        return failed("TableLibStart", rs);
    memset(registry, 0, sizeof registry);
    memset(counts, 0, sizeof counts);
    _ZQ_Engine_TableTransactionReset(TRUE);
    tableInitialized = true;
    ZQ_TRACE_INFO(kTrace, "TableLibStart: success");
    return ZQ_RSNoError;
}

ZQ_RS _ZQ_Engine_TableLibStop(void)
{
    if (!tableInitialized)
        return ZQ_RSNoError;
    ZQ_TRACE_INFO(kTrace, "TableLibStop");
    /* Tables still open are dropped; their back-ends have stopped by now. */
    ZQ_Res_Iterate(
        ZQ_RES_TYPE_TABLE,
        [](ZQ_Res_Handle handle, void *, void *) -> ZQ_RS {
            ZQ_TRACE_WARN(kTrace, "TableLibStop: table %s still open", ZQ_Res_HandleToString(handle));
            // Only the record goes: the back-end's close is not called, so its refer is given up
            // without notice.
            ZQ_Res_Destroy(ZQ_RES_TYPE_TABLE, &handle);
            return ZQ_RSNoError;
        },
        nullptr);
    // Comes before the registry is cleared. On failure the layer still counts as started and keeps
    // its registrations, so a later stop runs the whole teardown again.
    ZQ_RS rs = ZQ_Res_TypeDestroy(ZQ_RES_TYPE_TABLE);
    if (rs != ZQ_RSNoError)
        return failed("TableLibStop", rs);
    for (auto &entry : registry) {
        ZQ_Mem_Free(entry);
        entry = nullptr;
    }
    memset(counts, 0, sizeof counts);
    _ZQ_Engine_TableTransactionReset(FALSE);
    tableInitialized = false;
    ZQ_TRACE_INFO(kTrace, "TableLibStop: success");
    return ZQ_RSNoError;
}

// Registers a back-end (set nonzero) or removes it (set 0, where the function arguments are
// ignored). An occupied slot is never overwritten: changing a back-end takes a removal first, and
// removing from an empty slot is ZQ_RSWrongState too.
ZQ_RS ZQ_Engine_TableHandler(uint16_t table, uint8_t set, ZQ_Engine_TableOpenFunc open,
                             ZQ_Engine_TableCloseFunc close, ZQ_Engine_TableInsertFunc insert,
                             ZQ_Engine_TableDeleteFunc del, ZQ_Engine_TableUpdateFunc update,
                             ZQ_Engine_TableFindFunc find)
{
    ZQ_TRACE_INFO(kTrace, "TableHandler %u %s", table, set ? "set" : "remove");
    if (!validTable(table))
        return failed("TableHandler", ZQ_RSIndexOutOfBounds);
    if (!tableInitialized)
        return failed("TableHandler", ZQ_RSNotInitialized);
    ZQ_Engine_TableFunctions *&slot = registry[table];
    if (set == 0) {
        if (slot == nullptr)
            return failed("TableHandler", ZQ_RSWrongState);
        // Tables already open hold their own copy of the functions, so they do not refer to this
        // block and keep calling the old back-end.
        ZQ_Mem_Free(slot);
        slot = nullptr;
        // The count belongs to the registration; left here, it would be handed to whichever
        // back-end next takes this number.
        counts[table] = nullptr;
        ZQ_TRACE_INFO(kTrace, "TableHandler: success");
        return ZQ_RSNoError;
    }
    if (slot != nullptr)
        return failed("TableHandler", ZQ_RSWrongState);
    // All six are required because the open, close and record calls invoke them without a null
    // check.
    if (!open || !close || !insert || !del || !update || !find)
        return failed("TableHandler", ZQ_RSInvalidParameter);
    auto *functions = static_cast<ZQ_Engine_TableFunctions *>(ZQ_Mem_Alloc(sizeof(ZQ_Engine_TableFunctions)));
    if (functions == nullptr)
        return failed("TableHandler", ZQ_RSOutOfMemory);
    *functions = ZQ_Engine_TableFunctions{open, close, insert, del, update, find};
    slot = functions;
    ZQ_TRACE_INFO(kTrace, "TableHandler: success");
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_TableOpen(uint16_t tableId, ZQ_Res_Handle *handle)
{
    ZQ_TRACE_INFO(kTrace, "TableOpen %u", tableId);
    if (!validTable(tableId))
        return failed("TableOpen", ZQ_RSIndexOutOfBounds);
    if (handle == nullptr)
        return failed("TableOpen", ZQ_RSInvalidParameter);
    // A number without a back-end gives the same status as a layer that has not started.
    if (!tableInitialized || registry[tableId] == nullptr)
        return failed("TableOpen", ZQ_RSNotInitialized);
    ZQ_Res_Handle own;
    void *payload = nullptr;
    // The record is made before the back-end is asked, since open writes its refer straight into
    // it.
    ZQ_RS rs = ZQ_Res_Create(ZQ_RES_TYPE_TABLE, &own, &payload);
    if (rs != ZQ_RSNoError)
        return failed("TableOpen", rs);
    auto *table = static_cast<ZQ_Engine_Table *>(payload);
    table->handle = own;
    // Copied by value, so a later removal from the registry leaves this table working.
    table->functions = *registry[tableId];
    // A snapshot as well: a count function set or removed after this point affects only tables
    // opened later.
    table->count = counts[tableId];
    rs = table->functions.open(tableId, &table->refer);
    if (rs != ZQ_RSNoError) {
        // No back-end table exists to close here, so dropping the record is enough. The caller's
        // handle is left unwritten.
        ZQ_Res_Destroy(ZQ_RES_TYPE_TABLE, &own);
        return failed("TableOpen", rs);
    }
    *handle = own;
    ZQ_TRACE_INFO(kTrace, "TableOpen: success");
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_TableClose(ZQ_Res_Handle handle)
{
    ZQ_TRACE_INFO(kTrace, "TableClose %s", ZQ_Res_HandleToString(handle));
    ZQ_Engine_Table *table = nullptr;
    ZQ_RS rs = lookup("TableClose", handle, &table);
    if (rs != ZQ_RSNoError)
        return rs;
    // The back-end closes first. If it refuses, the record is kept and the handle stays usable, so
    // the close can be repeated.
    rs = table->functions.close(table->refer);
    if (rs != ZQ_RSNoError)
        return failed("TableClose", rs);
    ZQ_Res_Destroy(ZQ_RES_TYPE_TABLE, &handle);
    ZQ_TRACE_INFO(kTrace, "TableClose: success");
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_TableInsert(ZQ_Res_Handle handle, uint32_t flags, void **txn, const void *key, const void *entry,
                            uint32_t varSize, const void *varData)
{
    return recordCall("TableInsert", handle, flags, [&](const auto &f, ZQ_Res_Handle refer, uint32_t mode) {
        return f.insert(refer, mode, txn, key, entry, varSize, varData);
    });
}

ZQ_RS ZQ_Engine_TableDelete(ZQ_Res_Handle handle, uint32_t flags, void **txn, const void *key)
{
    return recordCall("TableDelete", handle, flags, [&](const auto &f, ZQ_Res_Handle refer, uint32_t mode) {
        return f.del(refer, mode, txn, key);
    });
}

ZQ_RS ZQ_Engine_TableUpdate(ZQ_Res_Handle handle, uint32_t flags, void **txn, const void *key, const void *entry,
                            uint32_t varSize, const void *varData)
{
    return recordCall("TableUpdate", handle, flags, [&](const auto &f, ZQ_Res_Handle refer, uint32_t mode) {
        return f.update(refer, mode, txn, key, entry, varSize, varData);
    });
}

ZQ_RS ZQ_Engine_TableFind(ZQ_Res_Handle handle, uint32_t flags, void **txn, void *key, void *entry, uint32_t varMax,
                          uint32_t *varSize, void *varData)
{
    // Does not go through recordCall, whose passed() would treat ZQ_RSNotFound as a failure.
    ZQ_Engine_Table *table = nullptr;
    ZQ_RS rs = lookup("TableFind", handle, &table);
    if (rs != ZQ_RSNoError)
        return rs;
    rs = table->functions.find(table->refer, flags & ZQ_ENGINE_FIND_MODE_MASK, txn, key, entry, varMax, varSize,
                               varData);
    /* "Not found" ends every walk: not worth a failure trace. */
    if (rs != ZQ_RSNoError && rs != ZQ_RSNotFound)
        return failed("TableFind", rs);
    return rs;
}

ZQ_RS ZQ_Engine_TableCountHandler(uint16_t table, uint8_t set, ZQ_Engine_TableCountFunc count)
{
    if (!validTable(table))
        return failed("TableCountHandler", ZQ_RSIndexOutOfBounds);
    // The back-end has to be registered first, for removing a count as well as for setting one.
    if (!tableInitialized || registry[table] == nullptr)
        return failed("TableCountHandler", ZQ_RSWrongState);
    if (set != 0 && count == nullptr)
        return failed("TableCountHandler", ZQ_RSInvalidParameter);
    // Unlike TableHandler, this replaces an existing function directly, and removing one that was
    // never set succeeds.
    counts[table] = set != 0 ? count : nullptr;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_TableCount(ZQ_Res_Handle handle, const void *from, const void *to, uint32_t most, uint32_t *count)
{
    ZQ_Engine_Table *table = nullptr;
    ZQ_RS rs = lookup("TableCount", handle, &table);
    if (rs != ZQ_RSNoError)
        return rs;
    if (from == nullptr || to == nullptr || count == nullptr)
        return failed("TableCount", ZQ_RSInvalidParameter);
    // A count is optional for a back-end, so its absence is answered without a failure trace.
    if (table->count == nullptr)
        return ZQ_RSUnsupportedOperation;
    // The bounds and most go to the back-end unchecked beyond the null tests above; how they limit
    // the count is its decision.
    return passed("TableCount", table->count(table->refer, from, to, most, count));
}
