/* An in-memory table back-end for tests of the stores: the contract of the
 * database module on ordered maps of encoded keys, so walks meet records in
 * the same order as on the database, with its transactions and savepoints
 * (an undo list of the records a transaction changed, marked at each
 * savepoint). */
#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "zq_status.h"
#include "zq_table.h"
#include "zq_trace.h"

namespace {

const char kTrace[] = "Engine:TableMemory";

/* Table numbers the stores use. */
const uint16_t kTables[] = {1, 3, 4, 5, 6, 8, 9, 10, 11, 12, 13, 14, 15};

struct Record {
    std::string entry;
    std::string var;
};
using Table = std::map<std::string, Record>;

/* What a write of the open transaction replaced: the record as it was, or
 * none. */
struct Undo {
    Table *table;
    std::string key;
    bool existed;
    Record before;
};

struct Memory {
    bool started = false;
    bool inTransaction = false;
    std::vector<Undo> undo;
    std::vector<size_t> savepoints; /* the undo list's length at each mark */
    Table tables[ZQ_ENGINE_TABLE_LIMIT];
    bool registered[ZQ_ENGINE_TABLE_LIMIT] = {};
    bool transactions = false; /* its transaction functions are registered */
    bool savepointsOffered = false; /* its savepoint function is registered */
    std::map<uint32_t, uint16_t> open; /* open handle serial -> table number */
    uint32_t serial = 0;
};
Memory &M()
{
    static Memory memory;
    return memory;
}

struct Sizes {
    uint16_t tableId;
    uint32_t key, entry, varMax;
};

/* The open table behind a back-end handle. */
ZQ_RS tableOf(ZQ_Res_Handle handle, Sizes *sizes, Table **table)
{
    Memory &m = M();
    if (!m.started)
        return ZQ_RSNotInitialized;
    auto it = m.open.find(handle.l2);
    if (it == m.open.end() || it->second != handle.l1)
        return ZQ_RSInvalidHandle;
    sizes->tableId = it->second;
    ZQ_Engine_TableLayout(sizes->tableId, &sizes->key, &sizes->entry, &sizes->varMax);
    *table = &m.tables[sizes->tableId];
    return ZQ_RSNoError;
}

std::string encodedKey(const Sizes &s, const void *key)
{
    std::string k(s.key, '\0');
    ZQ_Engine_TableKeyEncode(s.tableId, key, &k[0]);
    return k;
}

/* Notes the record under key before a write of the open transaction
 * changes it. */
void remember(Table *t, const std::string &key)
{
    Memory &m = M();
    if (!m.inTransaction)
        return;
    auto it = t->find(key);
    m.undo.push_back(it == t->end() ? Undo{t, key, false, Record{}} : Undo{t, key, true, it->second});
}

ZQ_RS checkWrite(const Sizes &s, const void *key, const void *entry, uint32_t varSize, const void *varData)
{
    if (key == nullptr || entry == nullptr || (varSize > 0 && varData == nullptr))
        return ZQ_RSInvalidParameter;
    if (varSize > s.varMax)
        return ZQ_RSBufferOverflow;
    return ZQ_RSNoError;
}

ZQ_RS memOpen(uint16_t tableId, ZQ_Res_Handle *handle)
{
    Memory &m = M();
    if (!m.started)
        return ZQ_RSNotInitialized;
    if (ZQ_Engine_TableLayout(tableId, nullptr, nullptr, nullptr) != ZQ_RSNoError)
        return ZQ_RSIndexOutOfBounds;
    uint32_t serial = ++m.serial;
    m.open[serial] = tableId;
    *handle = ZQ_Res_Handle{tableId, serial};
    return ZQ_RSNoError;
}

ZQ_RS memClose(ZQ_Res_Handle handle)
{
    Sizes s;
    Table *t;
    ZQ_RS rs = tableOf(handle, &s, &t);
    if (rs != ZQ_RSNoError)
        return rs;
    M().open.erase(handle.l2);
    return ZQ_RSNoError;
}

/* An insert (a new key) or an update (a stored key) of a record. */
ZQ_RS memWrite(bool insert, ZQ_Res_Handle handle, const void *key, const void *entry, uint32_t varSize,
               const void *varData)
{
    Sizes s;
    Table *t;
    ZQ_RS rs = tableOf(handle, &s, &t);
    if (rs == ZQ_RSNoError)
        rs = checkWrite(s, key, entry, varSize, varData);
    if (rs != ZQ_RSNoError)
        return rs;
    const std::string k = encodedKey(s, key);
    auto it = t->find(k);
    if (insert && it != t->end())
        return ZQ_RSAlreadyExists;
    if (!insert && it == t->end())
        return ZQ_RSNotFound;
    remember(t, k);
    if (insert) {
        t->emplace(k, Record{std::string(static_cast<const char *>(entry), s.entry),
                             std::string(static_cast<const char *>(varData ? varData : ""), varSize)});
        return ZQ_RSNoError;
    }
    it->second.entry.assign(static_cast<const char *>(entry), s.entry);
    /* Size 0 keeps the stored variable part (sign-on bookkeeping writes the
     * entry alone). */
    if (varSize > 0)
        it->second.var.assign(static_cast<const char *>(varData), varSize);
    return ZQ_RSNoError;
}

ZQ_RS memInsert(ZQ_Res_Handle handle, uint32_t, void **, const void *key, const void *entry, uint32_t varSize,
                const void *varData)
{
    return memWrite(true, handle, key, entry, varSize, varData);
}

ZQ_RS memDelete(ZQ_Res_Handle handle, uint32_t, void **, const void *key)
{
    Sizes s;
    Table *t;
    ZQ_RS rs = tableOf(handle, &s, &t);
    if (rs != ZQ_RSNoError)
        return rs;
    if (key == nullptr)
        return ZQ_RSInvalidParameter;
    const std::string k = encodedKey(s, key);
    if (t->count(k) == 0)
        return ZQ_RSNotFound;
    remember(t, k);
    t->erase(k);
    return ZQ_RSNoError;
}

ZQ_RS memUpdate(ZQ_Res_Handle handle, uint32_t, void **, const void *key, const void *entry, uint32_t varSize,
                const void *varData)
{
    return memWrite(false, handle, key, entry, varSize, varData);
}

/* Where a find of mode (a valid one) lands; end() when nothing is there. */
Table::iterator seek(Table *t, uint32_t mode, const std::string &k)
{
    if (mode == ZQ_ENGINE_FIND_FIRST)
        return t->begin();
    if (mode == ZQ_ENGINE_FIND_LAST)
        return t->empty() ? t->end() : std::prev(t->end());
    if (mode == ZQ_ENGINE_FIND_NEXT)
        return t->upper_bound(k);
    if (mode == ZQ_ENGINE_FIND_EXACT)
        return t->find(k);
    Table::iterator at = t->lower_bound(k);
    if (mode == ZQ_ENGINE_FIND_SCAN)
        return at;
    return at == t->begin() ? t->end() : std::prev(at); /* ZQ_ENGINE_FIND_PREVIOUS */
}

ZQ_RS memFind(ZQ_Res_Handle handle, uint32_t flags, void **, void *key, void *entry, uint32_t varMax,
              uint32_t *varSize, void *varData)
{
    Sizes s;
    Table *t;
    ZQ_RS rs = tableOf(handle, &s, &t);
    if (rs != ZQ_RSNoError)
        return rs;
    if (key == nullptr || entry == nullptr)
        return ZQ_RSInvalidParameter;
    uint32_t mode = flags & ZQ_ENGINE_FIND_MODE_MASK;
    if (mode < ZQ_ENGINE_FIND_FIRST || mode > ZQ_ENGINE_FIND_SCAN)
        return ZQ_RSInvalidParameter;
    std::string k;
    if (mode != ZQ_ENGINE_FIND_FIRST && mode != ZQ_ENGINE_FIND_LAST)
        k = encodedKey(s, key);
    Table::iterator it = seek(t, mode, k);
    if (it == t->end())
        return ZQ_RSNotFound;
    const Record &r = it->second;
    uint32_t n = static_cast<uint32_t>(r.var.size());
    if (n > varMax)
        return ZQ_RSBufferOverflow;
    if (n > 0 && varData == nullptr)
        return ZQ_RSInvalidParameter;
    ZQ_Engine_TableKeyDecode(s.tableId, it->first.data(), key);
    memcpy(entry, r.entry.data(), s.entry);
    if (n > 0)
        memcpy(varData, r.var.data(), n);
    if (varSize != nullptr)
        *varSize = n;
    return ZQ_RSNoError;
}

ZQ_RS memBegin(void)
{
    Memory &m = M();
    if (!m.started)
        return ZQ_RSNotInitialized;
    if (m.inTransaction)
        return ZQ_RSWrongState;
    m.inTransaction = true;
    m.undo.clear();
    return ZQ_RSNoError;
}

/* Puts back what the writes after the first `keep` of the undo list
 * replaced. */
void undoTo(Memory &m, size_t keep)
{
    while (m.undo.size() > keep) {
        Undo &u = m.undo.back();
        if (u.existed)
            (*u.table)[u.key] = u.before;
        else
            u.table->erase(u.key);
        m.undo.pop_back();
    }
}

ZQ_RS memEnd(uint8_t commit)
{
    Memory &m = M();
    if (!m.inTransaction)
        return ZQ_RSWrongState;
    if (commit == 0)
        undoTo(m, 0);
    m.undo.clear();
    m.savepoints.clear();
    m.inTransaction = false;
    return ZQ_RSNoError;
}

ZQ_RS memSavepoint(uint8_t op, uint32_t level)
{
    Memory &m = M();
    if (!m.inTransaction || level == 0)
        return ZQ_RSWrongState;
    if (op == ZQ_ENGINE_SAVEPOINT_MARK) {
        if (level != m.savepoints.size() + 1)
            return ZQ_RSWrongState;
        m.savepoints.push_back(m.undo.size());
        return ZQ_RSNoError;
    }
    if (op != ZQ_ENGINE_SAVEPOINT_KEEP && op != ZQ_ENGINE_SAVEPOINT_DROP)
        return ZQ_RSInvalidParameter;
    if (level != m.savepoints.size())
        return ZQ_RSWrongState;
    if (op == ZQ_ENGINE_SAVEPOINT_DROP)
        undoTo(m, m.savepoints.back());
    m.savepoints.pop_back();
    return ZQ_RSNoError;
}

}  // namespace

ZQ_RS ZQ_Engine_TableMemoryStart(void)
{
    Memory &m = M();
    if (m.started)
        return ZQ_RSWrongState;
    m.started = true;
    for (uint16_t id : kTables) {
        ZQ_RS rs = ZQ_Engine_TableHandler(id, 1, memOpen, memClose, memInsert, memDelete, memUpdate, memFind);
        if (rs != ZQ_RSNoError) {
            ZQ_TRACE_FAIL(kTrace, "TableMemoryStart: table %u failed (%s)", id, ZQ_RS_ToString(rs));
            ZQ_Engine_TableMemoryStop();
            return rs;
        }
        m.registered[id] = true;
    }
    /* Without it (another back-end's transactions are registered) the
     * records are written at once. */
    m.transactions = ZQ_Engine_TableTransactionHandler(1, memBegin, memEnd) == ZQ_RSNoError;
    m.savepointsOffered = m.transactions && ZQ_Engine_TableSavepointHandler(1, memSavepoint) == ZQ_RSNoError;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_TableMemoryStop(void)
{
    Memory &m = M();
    if (!m.started)
        return ZQ_RSWrongState;
    /* Only our own registrations are removed: a table number that another
     * back-end held at start stays with it. */
    for (uint16_t id : kTables) {
        if (m.registered[id])
            ZQ_Engine_TableHandler(id, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
        m.registered[id] = false;
    }
    if (m.transactions)
        ZQ_Engine_TableTransactionHandler(0, nullptr, nullptr);
    if (m.savepointsOffered)
        ZQ_Engine_TableSavepointHandler(0, memSavepoint);
    m.transactions = false;
    m.savepointsOffered = false;
    m.inTransaction = false;
    m.undo.clear();
    m.savepoints.clear();
    for (auto &t : m.tables)
        t.clear();
    m.open.clear();
    m.started = false;
    return ZQ_RSNoError;
}
