/* The database module: keeps every store table in one SQLite database file
 * ("/module/database/file", default "qvl.db") and serves the table layer's
 * back-end calls for each table number the stores use.
 *
 * Each table is a table of the database keyed by the encoded key (a BLOB
 * whose byte order is the key order, see ZQ_Engine_TableKeyEncode), with the
 * entry and the variable part as BLOBs. The database runs in WAL mode with
 * full synchronisation, and every write is one statement in its own
 * transaction: when a call returns 0 the record is on disk, and a crash
 * never leaves half of it. A meta table holds the schema version and the
 * record sizes; a database written for other sizes is refused at start. */
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>

#include <string>
#include <unordered_map>

#include "zq_alert.h"
#include "zq_facade.h"
#include "zq_module.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_trace.h"

namespace {

const char kTrace[] = "SQLite:DB";
const char kAlertModule[] = "SQLite";
const int kSchemaVersion = 1;
/* Room for the longest encoded key (checked at start). */
constexpr uint32_t kKeyMax = 512;

/* Alert ids of the database templates. */
enum : uint32_t {
    kAlertOpened = 204,
    kAlertOpenFailed = 205,
    kAlertCloseFailed = 208,
    kAlertInsertFailed = 211,
    kAlertUpdateFailed = 212,
    kAlertDeleteFailed = 213,
    kAlertFindFailed = 214,
};

/* The database tables by table number (NULL: not used). */
const char *const kNames[ZQ_ENGINE_TABLE_LIMIT] = {
    nullptr,   "users",          nullptr,     "accounts", "contacts",         "addresses",
    "journal", nullptr,          "queue",     "files",    "file_parts",       "message_references",
    "rules",   "profiles",       "profile_elements",     "devices",
};

enum Statement { Insert, Delete, Update, UpdateEntry, Find0 /* + mode */, StatementCount = Find0 + 7 };

struct Table {
    uint32_t keySize = 0, entrySize = 0, varMax = 0;
    sqlite3_stmt *statements[StatementCount] = {};
};

struct Module {
    sqlite3 *db = nullptr;
    std::string file;
    bool registered[ZQ_ENGINE_TABLE_LIMIT] = {};
    Table tables[ZQ_ENGINE_TABLE_LIMIT];
    std::unordered_map<uint32_t, uint16_t> open; /* open handle serial -> table number */
    uint32_t serial = 0;
};
Module M;

const ZQ_Module_Identity identity = {"SQLite", ZQ_MODULE_TYPE_DATABASE, 1, 0, 1, "SQLite database"};

void alert(int32_t level, uint32_t id, const char *first, const char *second)
{
    ZQ_Engine_Alert(level, __FILE__, __LINE__,
                    ZQ_Engine_AlertParamsFunc(kAlertModule, id, ZQ_Engine_AlertParamString(first),
                                              ZQ_Engine_AlertParamString(second)));
}

/* A failed database call: traced, alerted, and "Database call failed". */
ZQ_RS failure(uint32_t alertId, uint16_t tableId, int rc)
{
    const char *text = M.db ? sqlite3_errmsg(M.db) : sqlite3_errstr(rc);
    ZQ_TRACE_FAIL(kTrace, "table %s: %s (%d)", kNames[tableId], text, rc);
    alert(ZQ_ALERT_FAILURE, alertId, kNames[tableId], text);
    return ZQ_RSDatabaseCallFailed;
}

std::string sqlFor(uint16_t tableId, int statement)
{
    std::string t = std::string("\"") + kNames[tableId] + "\"";
    switch (statement) {
    case Insert:
        return "INSERT INTO " + t + " (k, e, v) VALUES (?1, ?2, ?3)";
    case Delete:
        return "DELETE FROM " + t + " WHERE k = ?1";
    case Update:
        return "UPDATE " + t + " SET e = ?2, v = ?3 WHERE k = ?1";
    case UpdateEntry:
        return "UPDATE " + t + " SET e = ?2 WHERE k = ?1";
    }
    /* One indexed seek per find mode. */
    const std::string select = "SELECT k, e, v FROM " + t;
    switch (statement - Find0) {
    case ZQ_ENGINE_FIND_FIRST:
        return select + " ORDER BY k LIMIT 1";
    case ZQ_ENGINE_FIND_LAST:
        return select + " ORDER BY k DESC LIMIT 1";
    case ZQ_ENGINE_FIND_NEXT:
        return select + " WHERE k > ?1 ORDER BY k LIMIT 1";
    case ZQ_ENGINE_FIND_PREVIOUS:
        return select + " WHERE k < ?1 ORDER BY k DESC LIMIT 1";
    case ZQ_ENGINE_FIND_EXACT:
        return select + " WHERE k = ?1";
    default:
        return select + " WHERE k >= ?1 ORDER BY k LIMIT 1";
    }
}

/* The table's prepared statement, prepared on first use and kept. */
int statementOf(uint16_t tableId, int statement, sqlite3_stmt **stmt)
{
    sqlite3_stmt *&s = M.tables[tableId].statements[statement];
    if (s == nullptr) {
        std::string sql = sqlFor(tableId, statement);
        int rc = sqlite3_prepare_v3(M.db, sql.c_str(), -1, SQLITE_PREPARE_PERSISTENT, &s, nullptr);
        if (rc != SQLITE_OK)
            return rc;
    }
    *stmt = s;
    return SQLITE_OK;
}

/* Resets the statement when the call ends, so that its implicit transaction
 * ends too and no caller buffer stays bound. */
struct Step {
    sqlite3_stmt *stmt = nullptr;
    ~Step()
    {
        if (stmt) {
            sqlite3_reset(stmt);
            sqlite3_clear_bindings(stmt);
        }
    }
};

ZQ_RS tableOf(ZQ_Res_Handle handle, uint16_t *tableId)
{
    if (M.db == nullptr)
        return ZQ_RSNotInitialized;
    auto it = M.open.find(handle.l2);
    if (it == M.open.end() || it->second != handle.l1)
        return ZQ_RSInvalidHandle;
    *tableId = it->second;
    return ZQ_RSNoError;
}

/* ---- Back-end calls ---- */

ZQ_RS dbOpen(uint16_t tableId, ZQ_Res_Handle *handle)
{
    if (M.db == nullptr)
        return ZQ_RSNotInitialized;
    if (tableId >= ZQ_ENGINE_TABLE_LIMIT || kNames[tableId] == nullptr)
        return ZQ_RSIndexOutOfBounds;
    if (handle == nullptr)
        return ZQ_RSInvalidParameter;
    uint32_t serial = ++M.serial;
    M.open[serial] = tableId;
    *handle = ZQ_Res_Handle{tableId, serial};
    return ZQ_RSNoError;
}

ZQ_RS dbClose(ZQ_Res_Handle handle)
{
    uint16_t tableId;
    ZQ_RS rs = tableOf(handle, &tableId);
    if (rs == ZQ_RSNoError)
        M.open.erase(handle.l2);
    return rs;
}

ZQ_RS writeRecord(ZQ_Res_Handle handle, int statement, const void *key, const void *entry, uint32_t varSize,
            const void *varData)
{
    uint16_t tableId;
    ZQ_RS rs = tableOf(handle, &tableId);
    if (rs != ZQ_RSNoError)
        return rs;
    const Table &t = M.tables[tableId];
    if (key == nullptr || entry == nullptr || (varSize > 0 && varData == nullptr))
        return ZQ_RSInvalidParameter;
    if (varSize > t.varMax)
        return ZQ_RSBufferOverflow;
    if (statement == Update && varSize == 0)
        statement = UpdateEntry; /* the stored variable part stays */
    uint32_t alertId = statement == Insert ? kAlertInsertFailed : kAlertUpdateFailed;
    uint8_t encoded[kKeyMax];
    ZQ_Engine_TableKeyEncode(tableId, key, encoded);
    Step step;
    int rc = statementOf(tableId, statement, &step.stmt);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_blob(step.stmt, 1, encoded, static_cast<int>(t.keySize), SQLITE_STATIC);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_blob(step.stmt, 2, entry, static_cast<int>(t.entrySize), SQLITE_STATIC);
    if (rc == SQLITE_OK && statement != UpdateEntry)
        rc = sqlite3_bind_blob(step.stmt, 3, varSize ? varData : "", static_cast<int>(varSize), SQLITE_STATIC);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(step.stmt);
    if (rc == SQLITE_DONE)
        return statement == Insert || sqlite3_changes(M.db) > 0 ? ZQ_RSNoError : ZQ_RSNotFound;
    if (statement == Insert && sqlite3_extended_errcode(M.db) == SQLITE_CONSTRAINT_PRIMARYKEY)
        return ZQ_RSAlreadyExists;
    return failure(alertId, tableId, rc);
}

ZQ_RS dbInsert(ZQ_Res_Handle handle, uint32_t, void **, const void *key, const void *entry, uint32_t varSize,
               const void *varData)
{
    return writeRecord(handle, Insert, key, entry, varSize, varData);
}

ZQ_RS dbUpdate(ZQ_Res_Handle handle, uint32_t, void **, const void *key, const void *entry, uint32_t varSize,
               const void *varData)
{
    return writeRecord(handle, Update, key, entry, varSize, varData);
}

ZQ_RS dbDelete(ZQ_Res_Handle handle, uint32_t, void **, const void *key)
{
    uint16_t tableId;
    ZQ_RS rs = tableOf(handle, &tableId);
    if (rs != ZQ_RSNoError)
        return rs;
    if (key == nullptr)
        return ZQ_RSInvalidParameter;
    uint8_t encoded[kKeyMax];
    ZQ_Engine_TableKeyEncode(tableId, key, encoded);
    Step step;
    int rc = statementOf(tableId, Delete, &step.stmt);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_blob(step.stmt, 1, encoded, static_cast<int>(M.tables[tableId].keySize), SQLITE_STATIC);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(step.stmt);
    if (rc == SQLITE_DONE)
        return sqlite3_changes(M.db) > 0 ? ZQ_RSNoError : ZQ_RSNotFound;
    return failure(kAlertDeleteFailed, tableId, rc);
}

ZQ_RS dbFind(ZQ_Res_Handle handle, uint32_t flags, void **, void *key, void *entry, uint32_t varMax,
             uint32_t *varSize, void *varData)
{
    uint16_t tableId;
    ZQ_RS rs = tableOf(handle, &tableId);
    if (rs != ZQ_RSNoError)
        return rs;
    if (key == nullptr || entry == nullptr)
        return ZQ_RSInvalidParameter;
    uint32_t mode = flags & ZQ_ENGINE_FIND_MODE_MASK;
    if (mode < ZQ_ENGINE_FIND_FIRST || mode > ZQ_ENGINE_FIND_SCAN)
        return ZQ_RSInvalidParameter;
    const Table &t = M.tables[tableId];
    uint8_t encoded[kKeyMax];
    Step step;
    int rc = statementOf(tableId, Find0 + static_cast<int>(mode), &step.stmt);
    if (rc == SQLITE_OK && mode != ZQ_ENGINE_FIND_FIRST && mode != ZQ_ENGINE_FIND_LAST) {
        ZQ_Engine_TableKeyEncode(tableId, key, encoded);
        rc = sqlite3_bind_blob(step.stmt, 1, encoded, static_cast<int>(t.keySize), SQLITE_STATIC);
    }
    if (rc == SQLITE_OK)
        rc = sqlite3_step(step.stmt);
    if (rc == SQLITE_DONE)
        return ZQ_RSNotFound;
    if (rc != SQLITE_ROW)
        return failure(kAlertFindFailed, tableId, rc);
    const void *k = sqlite3_column_blob(step.stmt, 0);
    uint32_t kSize = static_cast<uint32_t>(sqlite3_column_bytes(step.stmt, 0));
    const void *e = sqlite3_column_blob(step.stmt, 1);
    uint32_t eSize = static_cast<uint32_t>(sqlite3_column_bytes(step.stmt, 1));
    const void *v = sqlite3_column_blob(step.stmt, 2);
    uint32_t vSize = static_cast<uint32_t>(sqlite3_column_bytes(step.stmt, 2));
    if (kSize != t.keySize || eSize != t.entrySize || k == nullptr || e == nullptr) {
        ZQ_TRACE_FAIL(kTrace, "table %s: a record of %u/%u bytes", kNames[tableId], kSize, eSize);
        alert(ZQ_ALERT_FAILURE, kAlertFindFailed, kNames[tableId], "record of the wrong size");
        return ZQ_RSDatabaseCallFailed;
    }
    /* All or nothing: a variable part without room is not cut. */
    if (vSize > varMax)
        return ZQ_RSBufferOverflow;
    if (vSize > 0 && varData == nullptr)
        return ZQ_RSInvalidParameter;
    ZQ_Engine_TableKeyDecode(tableId, k, key);
    memcpy(entry, e, eSize);
    if (vSize > 0)
        memcpy(varData, v, vSize);
    if (varSize != nullptr)
        *varSize = vSize;
    return ZQ_RSNoError;
}

/* ---- Opening the database ---- */

int exec(const char *sql)
{
    return sqlite3_exec(M.db, sql, nullptr, nullptr, nullptr);
}

/* One integer of the meta table; FALSE when absent. */
bool metaValue(const std::string &name, int64_t *value)
{
    sqlite3_stmt *s = nullptr;
    bool found = false;
    if (sqlite3_prepare_v2(M.db, "SELECT value FROM meta WHERE name = ?1", -1, &s, nullptr) == SQLITE_OK &&
        sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
        *value = sqlite3_column_int64(s, 0);
        found = true;
    }
    sqlite3_finalize(s);
    return found;
}

int metaSet(const std::string &name, int64_t value)
{
    sqlite3_stmt *s = nullptr;
    int rc = sqlite3_prepare_v2(M.db, "INSERT OR REPLACE INTO meta (name, value) VALUES (?1, ?2)", -1, &s, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_text(s, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_int64(s, 2, value);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(s);
    sqlite3_finalize(s);
    return rc == SQLITE_DONE ? SQLITE_OK : rc;
}

bool hasTable(const char *name)
{
    sqlite3_stmt *s = nullptr;
    bool found = sqlite3_prepare_v2(M.db, "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1", -1, &s,
                                    nullptr) == SQLITE_OK &&
                 sqlite3_bind_text(s, 1, name, -1, SQLITE_STATIC) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW;
    sqlite3_finalize(s);
    return found;
}

/* Creates the tables of a new database, or checks that an existing one was
 * written with this schema and these record sizes. A mismatch is described
 * in *reason. */
int prepareSchema(std::string *reason)
{
    int rc = exec("BEGIN IMMEDIATE");
    if (rc != SQLITE_OK)
        return rc;
    bool fresh = !hasTable("meta");
    if (fresh) {
        rc = exec("CREATE TABLE meta (name TEXT PRIMARY KEY NOT NULL, value INTEGER NOT NULL) WITHOUT ROWID");
        if (rc == SQLITE_OK)
            rc = metaSet("schema_version", kSchemaVersion);
    } else {
        int64_t version = 0;
        if (!metaValue("schema_version", &version) || version != kSchemaVersion)
            *reason = "schema version " + std::to_string(version) + " found, " + std::to_string(kSchemaVersion) +
                      " expected";
    }
    for (uint16_t id = 1; rc == SQLITE_OK && reason->empty() && id < ZQ_ENGINE_TABLE_LIMIT; id++) {
        if (kNames[id] == nullptr)
            continue;
        const Table &t = M.tables[id];
        std::string keyName = std::string(kNames[id]) + ".key_size", entryName = std::string(kNames[id]) + ".entry_size";
        if (fresh) {
            std::string sql = std::string("CREATE TABLE \"") + kNames[id] +
                              "\" (k BLOB PRIMARY KEY NOT NULL, e BLOB NOT NULL, v BLOB NOT NULL) WITHOUT ROWID";
            rc = exec(sql.c_str());
            if (rc == SQLITE_OK)
                rc = metaSet(keyName, t.keySize);
            if (rc == SQLITE_OK)
                rc = metaSet(entryName, t.entrySize);
            continue;
        }
        int64_t keySize = -1, entrySize = -1;
        metaValue(keyName, &keySize);
        metaValue(entryName, &entrySize);
        if (keySize != t.keySize || entrySize != t.entrySize || !hasTable(kNames[id]))
            *reason = std::string("records of table ") + kNames[id] + " have key " + std::to_string(keySize) +
                      " and entry " + std::to_string(entrySize) + " bytes, this program uses " +
                      std::to_string(t.keySize) + " and " + std::to_string(t.entrySize);
    }
    if (rc == SQLITE_OK && reason->empty())
        return exec("COMMIT");
    exec("ROLLBACK");
    return rc;
}

void closeDatabase()
{
    for (auto &t : M.tables)
        for (auto &s : t.statements) {
            sqlite3_finalize(s);
            s = nullptr;
        }
    if (M.db != nullptr) {
        int rc = sqlite3_close(M.db);
        if (rc != SQLITE_OK)
            alert(ZQ_ALERT_FAILURE, kAlertCloseFailed, M.file.c_str(), sqlite3_errstr(rc));
    }
    M.db = nullptr;
    M.open.clear();
}

void unregister()
{
    for (uint16_t id = 1; id < ZQ_ENGINE_TABLE_LIMIT; id++)
        if (M.registered[id]) {
            ZQ_Engine_TableHandler(id, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
            M.registered[id] = false;
        }
}

ZQ_RS openFailed(const std::string &reason, ZQ_RS rs)
{
    ZQ_TRACE_FAIL(kTrace, "Start: %s: %s", M.file.c_str(), reason.c_str());
    alert(ZQ_ALERT_FATAL, kAlertOpenFailed, M.file.c_str(), reason.c_str());
    unregister();
    closeDatabase();
    return rs;
}

ZQ_RS sqliteStart(ZQ_Res_Handle *)
{
    ZQ_TRACE_INFO(kTrace, "Start");
    if (M.db != nullptr)
        return ZQ_RSNoError;
    ZQ_Engine_ConfigAddNone("/module/database");
    M.file = ZQ_Engine_ConfigString("/module/database/file", "qvl.db");
    for (uint16_t id = 1; id < ZQ_ENGINE_TABLE_LIMIT; id++)
        if (kNames[id] != nullptr) {
            Table &t = M.tables[id];
            ZQ_Engine_TableLayout(id, &t.keySize, &t.entrySize, &t.varMax);
            if (t.keySize > kKeyMax)
                return openFailed(std::string("no room for the keys of table ") + kNames[id], ZQ_RSInternalInconsistency);
        }

    int rc = sqlite3_open_v2(M.file.c_str(), &M.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_extended_result_codes(M.db, 1);
    if (rc == SQLITE_OK)
        rc = sqlite3_busy_timeout(M.db, 2000);
    /* A file that is no database shows here, at the first read. */
    if (rc == SQLITE_OK)
        rc = exec("PRAGMA journal_mode = WAL");
    if (rc == SQLITE_OK)
        rc = exec("PRAGMA synchronous = FULL");
    if (rc != SQLITE_OK)
        return openFailed(M.db ? sqlite3_errmsg(M.db) : sqlite3_errstr(rc), ZQ_RSDatabaseCallFailed);
    sqlite3_stmt *s = nullptr;
    bool wal = sqlite3_prepare_v2(M.db, "PRAGMA journal_mode", -1, &s, nullptr) == SQLITE_OK &&
               sqlite3_step(s) == SQLITE_ROW &&
               strcmp(reinterpret_cast<const char *>(sqlite3_column_text(s, 0)), "wal") == 0;
    sqlite3_finalize(s);
    if (!wal)
        return openFailed("the database cannot use a write-ahead log", ZQ_RSDatabaseCallFailed);

    std::string reason;
    rc = prepareSchema(&reason);
    if (!reason.empty())
        return openFailed(reason, ZQ_RSInvalidVersion);
    if (rc != SQLITE_OK)
        return openFailed(sqlite3_errmsg(M.db), ZQ_RSDatabaseCallFailed);

    for (uint16_t id = 1; id < ZQ_ENGINE_TABLE_LIMIT; id++) {
        if (kNames[id] == nullptr)
            continue;
        ZQ_RS rs = ZQ_Engine_TableHandler(id, 1, dbOpen, dbClose, dbInsert, dbDelete, dbUpdate, dbFind);
        if (rs != ZQ_RSNoError)
            return openFailed(std::string("table ") + kNames[id] + " not registered: " + ZQ_RS_ToString(rs), rs);
        M.registered[id] = true;
    }
    ZQ_Engine_Alert(ZQ_ALERT_INFO, __FILE__, __LINE__,
                    ZQ_Engine_AlertParamsFunc(kAlertModule, kAlertOpened, ZQ_Engine_AlertParamString(M.file.c_str())));
    ZQ_TRACE_INFO(kTrace, "Start: success");
    return ZQ_RSNoError;
}

ZQ_RS sqliteStop(ZQ_Res_Handle *)
{
    ZQ_TRACE_INFO(kTrace, "Stop");
    unregister();
    closeDatabase();
    ZQ_TRACE_INFO(kTrace, "Stop: success");
    return ZQ_RSNoError;
}

}  // namespace

extern "C" ZQ_API ZQ_RS ZQ_Discovery(const ZQ_Module_Identity **id, ZQ_Module_Func *start, ZQ_Module_Func *connect,
                                     ZQ_Module_Func *disconnect, ZQ_Module_Func *stop)
{
    *id = &identity;
    *start = sqliteStart;
    *connect = nullptr;
    *disconnect = nullptr;
    *stop = sqliteStop;
    return ZQ_RSNoError;
}
