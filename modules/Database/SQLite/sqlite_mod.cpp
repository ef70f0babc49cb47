/* The database module: keeps every store table in one SQLite database file
 * ("/module/database/file", default "qvl.db") and serves the table layer's
 * back-end calls for each table number the stores use.
 *
 * Each table is a table of the database keyed by the encoded key (a BLOB
 * whose byte order is the key order, see ZQ_Engine_TableKeyEncode), with the
 * entry (packed when that is shorter, see record_pack.h) and the variable
 * part as BLOBs; a count of a key range is one statement over the key's
 * index. The database runs in WAL mode with
 * full synchronisation: a write outside a table transaction is one
 * statement in its own transaction, and a table transaction (one event's
 * journal entry and queue records) is one SQLite transaction; when the call
 * that ends either returns 0 the records are on disk, and a crash never
 * leaves part of them. After checkpoints the log shrinks back to a limit,
 * so that a disk that ran full recovers once space is freed.
 *
 * The file is ours when it carries our application id; its schema version
 * is the user version, and a meta table holds the record sizes. A database
 * of ours of an earlier schema version is brought to this one at start, in
 * one transaction (schema_upgrade.h says what changed). A database of
 * another program, of a newer schema version, with tables missing, of
 * other columns or other record sizes is refused at start and left as it
 * is; an empty file becomes ours. One engine works on a database at a
 * time: the module holds a lock on the file while it runs, and a second
 * engine is refused at start. A lock held at start (the engine's or
 * SQLite's) is waited for up to "/module/database/lock_wait_secs" (default
 * 10). */
#include <errno.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>
#include <sys/file.h>
#include <time.h>
#include <unistd.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "record_pack.h"
#include "schema_upgrade.h"
#include "zq_alert.h"
#include "zq_dir.h"
#include "zq_facade.h"
#include "zq_module.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_trace.h"

namespace {

const char kTrace[] = "SQLite:DB";
const char kAlertModule[] = "SQLite";
/* Version 2 widened the content types, character sets and Content-IDs of
 * files and file parts. */
const int kSchemaVersion = 2;
/* The mark of our databases: "QVLD". */
const int32_t kApplicationId = 0x51564C44;
/* The write-ahead log is cut back to this size after checkpoints. */
const int64_t kWalSizeLimit = 4 * 1024 * 1024;
/* Pages of the write-ahead log that start a checkpoint: SQLite's own
 * number, and a larger one while syncs are deferred to the end of a batch
 * (each checkpoint syncs). */
const int kCheckpointPages = 1000;
const int kBatchCheckpointPages = 16000;
/* How long a call waits for a lock another program holds, once started. */
const int kBusyMs = 2000;
const int32_t kDefaultLockWaitSecs = 10;
/* Room for the longest encoded key (checked at start). */
constexpr uint32_t kKeyMax = 512;

/* Alert ids of the database templates. */
enum : uint32_t {
    kAlertTxnCreateFailed = 201,
    kAlertTxnCommitFailed = 202,
    kAlertOperationFailed = 203,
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

enum Statement { Insert, Delete, Update, UpdateEntry, Count, Find0 /* + mode */, StatementCount = Find0 + 7 };

struct Table {
    uint32_t keySize = 0, entrySize = 0, varMax = 0;
    sqlite3_stmt *statements[StatementCount] = {};
};

struct Module {
    sqlite3 *db = nullptr;
    std::string file;
    int lockFd = -1;            /* the file, locked while the module runs */
    bool inTransaction = false; /* a table transaction is open */
    bool transactions = false;  /* the transaction functions are registered */
    bool registered[ZQ_ENGINE_TABLE_LIMIT] = {};
    Table tables[ZQ_ENGINE_TABLE_LIMIT];
    std::unordered_map<uint32_t, uint16_t> open; /* open handle serial -> table number */
    uint32_t serial = 0;
    std::vector<uint8_t> packed; /* an entry's packed or unpacked form */
    /* The write-ahead log's checkpoint limit, and whether syncs are
     * deferred. */
    int checkpointPages = kCheckpointPages;
    bool deferred = false;
    /* Commits made while syncs were deferred went unsynced past the end of
     * the deferral (a scratch stretch ends without a sync): the next
     * commit that syncs the log syncs the content stores first. */
    bool contentOwed = false;
};
Module M;

const ZQ_Module_Identity identity = {"SQLite", ZQ_MODULE_TYPE_DATABASE, 1, 0, 1, "SQLite database"};

void alert(int32_t level, uint32_t id, const char *first, const char *second)
{
    ZQ_Engine_Alert(level, __FILE__, __LINE__,
                    ZQ_Engine_AlertParamsFunc(kAlertModule, id, ZQ_Engine_AlertParamString(first),
                                              ZQ_Engine_AlertParamString(second)));
}

/* A failed database call: traced, alerted, and "Database call failed",
 * with errno ENOSPC when the disk was full (for the caller to tell). The
 * text is SQLite's message of the call (read before any other call), or
 * the one given. tableId 0: a transaction's failure (its alert names no
 * table). */
ZQ_RS failure(uint32_t alertId, uint16_t tableId, int rc, const char *given = nullptr)
{
    const std::string text = given != nullptr ? given : M.db != nullptr ? sqlite3_errmsg(M.db) : sqlite3_errstr(rc);
    const char *table = kNames[tableId] != nullptr ? kNames[tableId] : "(transaction)";
    ZQ_TRACE_FAIL(kTrace, "table %s: %s (%d)", table, text.c_str(), rc);
    if (tableId == 0)
        ZQ_Engine_Alert(ZQ_ALERT_FAILURE, __FILE__, __LINE__,
                        ZQ_Engine_AlertParamsFunc(kAlertModule, alertId, ZQ_Engine_AlertParamString(text.c_str())));
    else
        alert(ZQ_ALERT_FAILURE, alertId, table, text.c_str());
    if ((rc & 0xff) == SQLITE_FULL)
        errno = ENOSPC;
    return ZQ_RSDatabaseCallFailed;
}

/* A write inside a table transaction that SQLite has rolled back on its
 * own (after a failed write): it would stand alone, so it is refused. */
bool transactionLost()
{
    return M.inTransaction && sqlite3_get_autocommit(M.db);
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
    case Count: /* a range of the key's index, no further than the bound */
        return "SELECT count(*) FROM (SELECT 1 FROM " + t + " WHERE k BETWEEN ?1 AND ?2 LIMIT ?3)";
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

/* Room for an entry beside the caller's (its packed or unpacked form), or
 * NULL without memory. */
uint8_t *entryRoom(uint32_t size)
{
    try {
        if (M.packed.size() < size || M.packed.empty())
            M.packed.resize(size > 0 ? size : 1);
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
    return M.packed.data();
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
    if (transactionLost())
        return failure(alertId, tableId, SQLITE_ABORT, "the transaction was rolled back");
    uint8_t encoded[kKeyMax];
    ZQ_Engine_TableKeyEncode(tableId, key, encoded);
    /* The entry packed when that is shorter: fewer pages a write. */
    uint8_t *room = entryRoom(t.entrySize);
    if (room == nullptr)
        return ZQ_RSOutOfMemory;
    const size_t packed = zqRecordPack(static_cast<const uint8_t *>(entry), t.entrySize, room);
    const void *stored = packed != 0 ? room : entry;
    const size_t storedSize = packed != 0 ? packed : t.entrySize;
    Step step;
    int rc = statementOf(tableId, statement, &step.stmt);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_blob(step.stmt, 1, encoded, static_cast<int>(t.keySize), SQLITE_STATIC);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_blob(step.stmt, 2, stored, static_cast<int>(storedSize), SQLITE_STATIC);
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
    if (transactionLost())
        return failure(kAlertDeleteFailed, tableId, SQLITE_ABORT, "the transaction was rolled back");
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
    /* The entry as it is (its own size) or packed (any other size),
     * unpacked aside: nothing of the caller's changes on a failure. */
    const bool whole = eSize == t.entrySize;
    uint8_t *room = whole ? nullptr : entryRoom(t.entrySize);
    if (!whole && room == nullptr)
        return ZQ_RSOutOfMemory;
    if (kSize != t.keySize || k == nullptr || (e == nullptr && eSize != 0) ||
        !(whole || zqRecordUnpack(static_cast<const uint8_t *>(e), eSize, room, t.entrySize))) {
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
    if (t.entrySize > 0)
        memcpy(entry, whole ? e : room, t.entrySize);
    if (vSize > 0)
        memcpy(varData, v, vSize);
    if (varSize != nullptr)
        *varSize = vSize;
    return ZQ_RSNoError;
}

ZQ_RS dbCount(ZQ_Res_Handle handle, const void *from, const void *to, uint32_t most, uint32_t *count)
{
    uint16_t tableId;
    ZQ_RS rs = tableOf(handle, &tableId);
    if (rs != ZQ_RSNoError)
        return rs;
    const Table &t = M.tables[tableId];
    uint8_t low[kKeyMax], high[kKeyMax];
    ZQ_Engine_TableKeyEncode(tableId, from, low);
    ZQ_Engine_TableKeyEncode(tableId, to, high);
    Step step;
    int rc = statementOf(tableId, Count, &step.stmt);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_blob(step.stmt, 1, low, static_cast<int>(t.keySize), SQLITE_STATIC);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_blob(step.stmt, 2, high, static_cast<int>(t.keySize), SQLITE_STATIC);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_int64(step.stmt, 3, most);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(step.stmt);
    if (rc != SQLITE_ROW)
        return failure(kAlertFindFailed, tableId, rc);
    *count = static_cast<uint32_t>(sqlite3_column_int64(step.stmt, 0));
    return ZQ_RSNoError;
}

/* ---- Transactions ---- */

ZQ_RS dbBegin(void)
{
    if (M.db == nullptr)
        return ZQ_RSNotInitialized;
    if (M.inTransaction)
        return ZQ_RSWrongState;
    int rc = sqlite3_exec(M.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        return failure(kAlertTxnCreateFailed, 0, rc);
    M.inTransaction = true;
    return ZQ_RSNoError;
}

/* After each commit, with the frames the log holds: the checkpoint at the
 * limit (as SQLite's own automatic one). While syncs are deferred nothing
 * else hands the log to the disk, and a checkpoint (which syncs it) comes
 * only after the content stores have synced what its rows name (stored
 * files); when they cannot, it waits for the sync at the batch's end. */
int logCommitted(void *, sqlite3 *db, const char *name, int frames)
{
    if (frames >= M.checkpointPages && (!M.deferred || ZQ_Engine_StoreContentSync() == ZQ_RSNoError))
        sqlite3_wal_checkpoint_v2(db, name, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
    return SQLITE_OK;
}

/* Before each commit: unless syncs are deferred (the commit then syncs
 * nothing), the commit syncs the log and with it every commit before it,
 * those of a scratch stretch too; the content stores sync first what those
 * rows name (stored files), so that no row is durable ahead of its
 * content. A commit whose content cannot be synced is turned back. */
int beforeCommit(void *)
{
    if (M.deferred || !M.contentOwed)
        return 0;
    const ZQ_RS rs = ZQ_Engine_StoreContentSync();
    if (rs != ZQ_RSNoError && rs != ZQ_RSNotInitialized)
        return 1;
    M.contentOwed = false;
    return 0;
}

/* The stores' sync: from now on the log synced at each commit (FULL) or
 * only here and at the checkpoints (NORMAL, which keeps the database
 * consistent after a power failure but may lose the commits since the
 * last sync), fewer checkpoints while deferred; then, unless only the mode
 * is asked for, the log synced, which makes every commit so far durable. */
ZQ_RS dbSync(uint8_t mode)
{
    if (M.db == nullptr)
        return ZQ_RSNotInitialized;
    if (M.inTransaction)
        return ZQ_RSWrongState;
    const bool deferred = (mode & 1) != 0;
    int rc = sqlite3_exec(M.db, deferred ? "PRAGMA synchronous = NORMAL" : "PRAGMA synchronous = FULL", nullptr,
                          nullptr, nullptr);
    if (rc == SQLITE_OK) {
        M.checkpointPages = deferred ? kBatchCheckpointPages : kCheckpointPages;
        M.contentOwed = M.contentOwed || M.deferred;
        M.deferred = deferred;
    }
    if (rc == SQLITE_OK && (mode & ZQ_ENGINE_STORE_MODE_ONLY) != 0)
        return ZQ_RSNoError;
    sqlite3_file *log = nullptr;
    if (rc == SQLITE_OK)
        rc = sqlite3_file_control(M.db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log);
    if (rc == SQLITE_OK && log != nullptr && log->pMethods != nullptr)
        rc = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL);
    /* The content stores synced before (every sync runs theirs first). */
    if (rc == SQLITE_OK)
        M.contentOwed = false;
    return rc == SQLITE_OK ? ZQ_RSNoError : failure(kAlertTxnCommitFailed, 0, rc, sqlite3_errstr(rc));
}

ZQ_RS dbEnd(uint8_t commit)
{
    if (M.db == nullptr || !M.inTransaction)
        return ZQ_RSWrongState;
    M.inTransaction = false;
    /* A failure that made SQLite roll back on its own leaves nothing to
     * commit. */
    if (sqlite3_get_autocommit(M.db))
        return commit ? failure(kAlertTxnCommitFailed, 0, SQLITE_ABORT, "the transaction was rolled back")
                      : ZQ_RSNoError;
    int rc = sqlite3_exec(M.db, commit ? "COMMIT" : "ROLLBACK", nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        return ZQ_RSNoError;
    /* The message first: the roll-back below replaces it. */
    ZQ_RS rs = failure(kAlertTxnCommitFailed, 0, rc);
    if (!sqlite3_get_autocommit(M.db))
        sqlite3_exec(M.db, "ROLLBACK", nullptr, nullptr, nullptr);
    return rs;
}

/* A savepoint of the open transaction, named by its level. A savepoint
 * that SQLite dropped with the whole transaction (after a failed write)
 * cannot be kept. */
ZQ_RS dbSavepoint(uint8_t op, uint32_t level)
{
    if (M.db == nullptr || !M.inTransaction)
        return ZQ_RSWrongState;
    if (transactionLost())
        return failure(kAlertTxnCommitFailed, 0, SQLITE_ABORT, "the transaction was rolled back");
    const std::string name = "zq" + std::to_string(level);
    std::string sql;
    switch (op) {
    case ZQ_ENGINE_SAVEPOINT_MARK:
        sql = "SAVEPOINT " + name;
        break;
    case ZQ_ENGINE_SAVEPOINT_KEEP:
        sql = "RELEASE " + name;
        break;
    case ZQ_ENGINE_SAVEPOINT_DROP:
        sql = "ROLLBACK TO " + name + "; RELEASE " + name;
        break;
    default:
        return ZQ_RSInvalidParameter;
    }
    int rc = sqlite3_exec(M.db, sql.c_str(), nullptr, nullptr, nullptr);
    if (rc == SQLITE_OK)
        return ZQ_RSNoError;
    const std::string text = sqlite3_errmsg(M.db);
    ZQ_TRACE_FAIL(kTrace, "%s: %s (%d)", sql.c_str(), text.c_str(), rc);
    alert(ZQ_ALERT_FAILURE, kAlertOperationFailed, sql.c_str(), text.c_str());
    return ZQ_RSDatabaseCallFailed;
}

/* ---- Opening the database ---- */

/* Why the last call on the connection failed, read before anything else
 * runs on it. */
std::string reasonOf(int rc)
{
    std::string text = M.db != nullptr ? sqlite3_errmsg(M.db) : sqlite3_errstr(rc);
    switch (rc & 0xFF) {
    case SQLITE_CORRUPT:
        return "the file is corrupt (" + text + ")";
    case SQLITE_NOTADB:
        return "the file is not an SQLite database (" + text + ")";
    case SQLITE_BUSY:
    case SQLITE_LOCKED:
        return "another program kept the file locked (" + text + ")";
    default:
        return text;
    }
}

int exec(const char *sql)
{
    return sqlite3_exec(M.db, sql, nullptr, nullptr, nullptr);
}

/* The first column of the statement's first row as an integer; SQLITE_DONE
 * when it gives no row. */
int integerOf(const char *sql, const std::string &param, int64_t *value)
{
    sqlite3_stmt *s = nullptr;
    int rc = sqlite3_prepare_v2(M.db, sql, -1, &s, nullptr);
    if (rc == SQLITE_OK && !param.empty())
        rc = sqlite3_bind_text(s, 1, param.c_str(), -1, SQLITE_TRANSIENT);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(s);
    if (rc == SQLITE_ROW) {
        *value = sqlite3_column_int64(s, 0);
        rc = SQLITE_OK;
    }
    sqlite3_finalize(s);
    return rc;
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

/* A failed step of the opening: the reason and the status for the start. */
struct Refusal {
    std::string reason;
    ZQ_RS rs = ZQ_RSNoError;
};

bool refuse(Refusal *r, const std::string &reason, ZQ_RS rs)
{
    r->reason = reason;
    r->rs = rs;
    return false;
}

/* A database call failed: its reason, read at once. */
bool refuseCall(Refusal *r, int rc)
{
    return refuse(r, reasonOf(rc), ZQ_RSDatabaseCallFailed);
}

/* One engine per database: an exclusive lock on the file, held until the
 * module stops (whatever SQLite itself locks). A lock that another engine
 * holds is waited for up to waitSecs. */
bool lockFile(int32_t waitSecs, Refusal *r)
{
    M.lockFd = open(M.file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (M.lockFd < 0)
        return refuse(r, std::string("cannot open the file: ") + strerror(errno), ZQ_RSOSCallFailed);
    struct timespec started;
    clock_gettime(CLOCK_MONOTONIC, &started);
    for (;;) {
        if (flock(M.lockFd, LOCK_EX | LOCK_NB) == 0)
            return true;
        if (errno != EWOULDBLOCK && errno != EINTR)
            return refuse(r, std::string("cannot lock the file: ") + strerror(errno), ZQ_RSOSCallFailed);
        struct timespec now;
        clock_gettime(CLOCK_MONOTONIC, &now);
        const int64_t waitedMs =
            (now.tv_sec - started.tv_sec) * 1000 + (now.tv_nsec - started.tv_nsec) / (1000 * 1000);
        if (waitedMs >= static_cast<int64_t>(waitSecs) * 1000)
            return refuse(r, "the database is in use by another engine (its lock on the file stayed for " +
                                 std::to_string(waitSecs) + " s)",
                          ZQ_RSInUse);
        usleep(100 * 1000);
    }
}

/* Whether the file is one of ours (*fresh: an empty database, to be made
 * ours; else *version its schema version, *unmarked for one of ours made
 * before the mark); a database of another program or of a newer version is
 * refused before anything in it is changed. */
bool checkMark(bool *fresh, int *version, bool *unmarked, Refusal *r)
{
    int64_t applicationId = 0, userVersion = 0, objects = 0;
    int rc = integerOf("PRAGMA application_id", "", &applicationId);
    if (rc == SQLITE_OK)
        rc = integerOf("PRAGMA user_version", "", &userVersion);
    if (rc == SQLITE_OK)
        rc = integerOf("SELECT count(*) FROM sqlite_master", "", &objects);
    if (rc != SQLITE_OK)
        return refuseCall(r, rc);
    *fresh = applicationId == 0 && objects == 0;
    *unmarked = false;
    *version = kSchemaVersion;
    if (*fresh)
        return true;
    /* Databases of ours made before the mark kept their schema version (1)
     * in the meta table: they are ours, and get the mark once their tables
     * are found as version 1 wrote them. */
    int64_t oldVersion = 0, hasMeta = 0;
    if (applicationId == 0 &&
        integerOf("SELECT count(*) FROM sqlite_master WHERE type = 'table' AND name = 'meta'", "", &hasMeta) ==
            SQLITE_OK &&
        hasMeta == 1 &&
        integerOf("SELECT value FROM meta WHERE name = 'schema_version'", "", &oldVersion) == SQLITE_OK &&
        oldVersion == 1) {
        *unmarked = true;
        *version = 1;
        return true;
    }
    if (applicationId != kApplicationId) {
        char id[16];
        snprintf(id, sizeof id, "0x%08x", static_cast<uint32_t>(applicationId));
        return refuse(r,
                      std::string("the file is a database of another program (application id ") + id + ", " +
                          std::to_string(objects) + " schema objects); it is left as it is",
                      ZQ_RSFormatNotSupported);
    }
    if (userVersion < 1 || userVersion > kSchemaVersion)
        return refuse(r,
                      "schema version " + std::to_string(userVersion) + " found, " + std::to_string(kSchemaVersion) +
                          " expected",
                      ZQ_RSInvalidVersion);
    *version = static_cast<int>(userVersion);
    return true;
}

/* Write-ahead log, full synchronisation, temporary journals in memory, and
 * a log that shrinks back after checkpoints. */
bool setJournal(Refusal *r)
{
    int rc = exec("PRAGMA journal_mode = WAL");
    if (rc == SQLITE_OK)
        rc = exec("PRAGMA synchronous = FULL");
    /* The statement and savepoint journals (what a savepoint rolls back
     * to) are kept in memory, not in temporary files: they serve only the
     * open transaction and are never needed after a crash, so a savepoint
     * costs no file writes. They hold at most the pages the transaction
     * changes, which the engine keeps bounded (groups of mail, feeds). */
    if (rc == SQLITE_OK)
        rc = exec("PRAGMA temp_store = MEMORY");
    if (rc == SQLITE_OK)
        rc = exec(("PRAGMA journal_size_limit = " + std::to_string(kWalSizeLimit)).c_str());
    if (rc != SQLITE_OK)
        return refuseCall(r, rc);
    sqlite3_stmt *s = nullptr;
    rc = sqlite3_prepare_v2(M.db, "PRAGMA journal_mode", -1, &s, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_step(s);
    bool wal = rc == SQLITE_ROW && sqlite3_column_text(s, 0) != nullptr &&
               strcmp(reinterpret_cast<const char *>(sqlite3_column_text(s, 0)), "wal") == 0;
    if (rc != SQLITE_ROW) {
        std::string reason = reasonOf(rc);
        sqlite3_finalize(s);
        return refuse(r, reason, ZQ_RSDatabaseCallFailed);
    }
    sqlite3_finalize(s);
    if (!wal)
        return refuse(r, "the database cannot use a write-ahead log", ZQ_RSDatabaseCallFailed);
    return true;
}

/* Ends a schema transaction that has come as far as rc: sets the mark and
 * the schema version and commits. On a failure the call is refused and
 * the transaction rolled back. */
bool markAndCommit(Refusal *r, int rc)
{
    if (rc == SQLITE_OK)
        rc = exec(("PRAGMA application_id = " + std::to_string(kApplicationId)).c_str());
    if (rc == SQLITE_OK)
        rc = exec(("PRAGMA user_version = " + std::to_string(kSchemaVersion)).c_str());
    if (rc == SQLITE_OK)
        rc = exec("COMMIT");
    if (rc == SQLITE_OK)
        return true;
    refuseCall(r, rc);
    if (!sqlite3_get_autocommit(M.db))
        exec("ROLLBACK");
    return false;
}

/* The columns of each store table and of the meta table, as this program
 * makes them. */
const char kTableColumns[] = "k BLOB PRIMARY KEY NOT NULL, e BLOB NOT NULL, v BLOB NOT NULL";
const char kMetaColumns[] = "name TEXT PRIMARY KEY NOT NULL, value INTEGER NOT NULL";

/* Makes an empty database ours: the tables, the record sizes, the mark
 * and the schema version, in one transaction. */
bool createSchema(Refusal *r)
{
    int rc = exec("BEGIN IMMEDIATE");
    if (rc == SQLITE_OK)
        rc = exec((std::string("CREATE TABLE meta (") + kMetaColumns + ") WITHOUT ROWID").c_str());
    for (uint16_t id = 1; rc == SQLITE_OK && id < ZQ_ENGINE_TABLE_LIMIT; id++) {
        if (kNames[id] == nullptr)
            continue;
        const Table &t = M.tables[id];
        std::string sql = std::string("CREATE TABLE \"") + kNames[id] + "\" (" + kTableColumns + ") WITHOUT ROWID";
        rc = exec(sql.c_str());
        if (rc == SQLITE_OK)
            rc = metaSet(std::string(kNames[id]) + ".key_size", t.keySize);
        if (rc == SQLITE_OK)
            rc = metaSet(std::string(kNames[id]) + ".entry_size", t.entrySize);
    }
    return markAndCommit(r, rc);
}

/* The table's entry size in a schema version: this program's, or an
 * earlier one of a table whose entries changed since. */
uint32_t entrySizeIn(uint16_t id, int version)
{
    for (int from = version; from < kSchemaVersion; from++) {
        size_t count = 0;
        const ZqEntryUpgrade *upgrades = zqEntryUpgrades(from, &count);
        for (size_t i = 0; i < count; i++)
            if (upgrades[i].tableId == id)
                return upgrades[i].oldSize;
    }
    return M.tables[id].entrySize;
}

/* The table's columns as "name TYPE[ PRIMARY KEY][ NOT NULL]", in order;
 * empty for a table that is not there. */
bool columnsOf(const char *table, std::string *columns, Refusal *r)
{
    sqlite3_stmt *s = nullptr;
    int rc = sqlite3_prepare_v2(M.db, "SELECT name, type, \"notnull\", pk FROM pragma_table_info(?1) ORDER BY cid",
                                -1, &s, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_bind_text(s, 1, table, -1, SQLITE_STATIC);
    columns->clear();
    while (rc == SQLITE_OK && (rc = sqlite3_step(s)) == SQLITE_ROW) {
        const unsigned char *name = sqlite3_column_text(s, 0), *type = sqlite3_column_text(s, 1);
        if (!columns->empty())
            *columns += ", ";
        *columns += std::string(name ? reinterpret_cast<const char *>(name) : "") + " " +
                    (type ? reinterpret_cast<const char *>(type) : "");
        if (sqlite3_column_int(s, 3) != 0)
            *columns += " PRIMARY KEY";
        if (sqlite3_column_int(s, 2) != 0)
            *columns += " NOT NULL";
        rc = SQLITE_OK;
    }
    if (rc == SQLITE_DONE) {
        sqlite3_finalize(s);
        return true;
    }
    std::string reason = reasonOf(rc);
    sqlite3_finalize(s);
    return refuse(r, reason, ZQ_RSDatabaseCallFailed);
}

/* The table is there with the columns this program gives it. */
bool checkColumns(const char *table, const char *expected, Refusal *r)
{
    std::string columns;
    if (!columnsOf(table, &columns, r))
        return false;
    if (columns.empty())
        return refuse(r, std::string("table ") + table + " is missing", ZQ_RSInvalidVersion);
    if (columns != expected)
        return refuse(r,
                      std::string("table ") + table + " has the columns (" + columns + "), this program uses (" +
                          expected + ")",
                      ZQ_RSInvalidVersion);
    return true;
}

/* Checks that every table of a database of ours is there, with its columns
 * and the record sizes of its schema version. */
bool checkSchema(int version, Refusal *r)
{
    if (!checkColumns("meta", kMetaColumns, r))
        return false;
    for (uint16_t id = 1; id < ZQ_ENGINE_TABLE_LIMIT; id++) {
        if (kNames[id] == nullptr)
            continue;
        const Table &t = M.tables[id];
        const uint32_t entryExpected = entrySizeIn(id, version);
        int64_t keySize = -1, entrySize = -1;
        int rc = integerOf("SELECT value FROM meta WHERE name = ?1", std::string(kNames[id]) + ".key_size", &keySize);
        if (rc == SQLITE_OK || rc == SQLITE_DONE)
            rc = integerOf("SELECT value FROM meta WHERE name = ?1", std::string(kNames[id]) + ".entry_size",
                           &entrySize);
        if (rc != SQLITE_OK && rc != SQLITE_DONE)
            return refuseCall(r, rc);
        if (!checkColumns(kNames[id], kTableColumns, r))
            return false;
        if (keySize != t.keySize || entrySize != entryExpected)
            return refuse(r,
                          std::string("records of table ") + kNames[id] + " have key " + std::to_string(keySize) +
                              " and entry " + std::to_string(entrySize) + " bytes, schema version " +
                              std::to_string(version) + " has " + std::to_string(t.keySize) + " and " +
                              std::to_string(entryExpected),
                          ZQ_RSInvalidVersion);
    }
    return true;
}

/* Rewrites every entry of a table whose entries changed as this version's,
 * in rounds of rows read ahead in key order (only entries change, keys
 * stay). A stored entry that cannot be read ends the upgrade. */
bool upgradeTable(const ZqEntryUpgrade &u, Refusal *r)
{
    const Table &t = M.tables[u.tableId];
    const std::string name = std::string("\"") + kNames[u.tableId] + "\"";
    sqlite3_stmt *select = nullptr, *update = nullptr;
    int rc = sqlite3_prepare_v2(M.db, ("SELECT k, e FROM " + name + " WHERE k > ?1 ORDER BY k LIMIT 256").c_str(),
                                -1, &select, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_prepare_v2(M.db, ("UPDATE " + name + " SET e = ?2 WHERE k = ?1").c_str(), -1, &update, nullptr);
    std::vector<uint8_t> old(u.oldSize), entry(t.entrySize), packed(t.entrySize);
    std::vector<std::pair<std::vector<uint8_t>, std::vector<uint8_t>>> rows;
    std::vector<uint8_t> after; /* the last key rewritten; empty (a blob before every key) at first */
    bool unreadable = false;
    do {
        rows.clear();
        if (rc == SQLITE_OK)
            rc = sqlite3_bind_blob(select, 1, after.empty() ? "" : static_cast<const void *>(after.data()),
                                   static_cast<int>(after.size()), SQLITE_STATIC);
        while (rc == SQLITE_OK && (rc = sqlite3_step(select)) == SQLITE_ROW) {
            const uint8_t *k = static_cast<const uint8_t *>(sqlite3_column_blob(select, 0));
            const uint8_t *e = static_cast<const uint8_t *>(sqlite3_column_blob(select, 1));
            const int kn = sqlite3_column_bytes(select, 0), en = sqlite3_column_bytes(select, 1);
            rows.emplace_back(std::vector<uint8_t>(k, k + kn), std::vector<uint8_t>(e, e + en));
            rc = SQLITE_OK;
        }
        if (rc == SQLITE_DONE)
            rc = SQLITE_OK;
        sqlite3_reset(select);
        for (size_t i = 0; rc == SQLITE_OK && !unreadable && i < rows.size(); i++) {
            const std::vector<uint8_t> &e = rows[i].second;
            if (e.size() == u.oldSize)
                memcpy(old.data(), e.data(), e.size());
            else if (!zqRecordUnpack(e.data(), e.size(), old.data(), old.size()))
                unreadable = true;
            if (unreadable)
                break;
            u.convert(old.data(), entry.data());
            const size_t n = zqRecordPack(entry.data(), entry.size(), packed.data());
            rc = sqlite3_bind_blob(update, 1, rows[i].first.data(), static_cast<int>(rows[i].first.size()),
                                   SQLITE_STATIC);
            if (rc == SQLITE_OK)
                rc = sqlite3_bind_blob(update, 2, n != 0 ? packed.data() : entry.data(),
                                       static_cast<int>(n != 0 ? n : entry.size()), SQLITE_STATIC);
            if (rc == SQLITE_OK && (rc = sqlite3_step(update)) == SQLITE_DONE)
                rc = SQLITE_OK;
            sqlite3_reset(update);
        }
        if (!rows.empty())
            after = rows.back().first;
    } while (rc == SQLITE_OK && !unreadable && !rows.empty());
    std::string reason = rc != SQLITE_OK ? reasonOf(rc) : "";
    sqlite3_finalize(select);
    sqlite3_finalize(update);
    if (rc != SQLITE_OK)
        return refuse(r, reason, ZQ_RSDatabaseCallFailed);
    if (unreadable)
        return refuse(r, std::string("a record of table ") + kNames[u.tableId] + " cannot be read",
                      ZQ_RSInvalidVersion);
    rc = metaSet(std::string(kNames[u.tableId]) + ".entry_size", t.entrySize);
    return rc == SQLITE_OK || refuseCall(r, rc);
}

/* Brings a database of ours of an earlier schema version to this one (and
 * marks one made before the mark) in one transaction: a failing step
 * leaves nothing of it. */
bool upgrade(int version, bool unmarked, Refusal *r)
{
    ZQ_TRACE_INFO(kTrace, "Start: schema version %d brought to %d", version, kSchemaVersion);
    int rc = exec("BEGIN IMMEDIATE");
    if (rc == SQLITE_OK && unmarked)
        rc = exec("DELETE FROM meta WHERE name = 'schema_version'");
    if (rc != SQLITE_OK) {
        refuseCall(r, rc);
        if (!sqlite3_get_autocommit(M.db))
            exec("ROLLBACK");
        return false;
    }
    for (int from = version; from < kSchemaVersion; from++) {
        size_t count = 0;
        const ZqEntryUpgrade *upgrades = zqEntryUpgrades(from, &count);
        for (size_t i = 0; i < count; i++)
            if (!upgradeTable(upgrades[i], r)) {
                if (!sqlite3_get_autocommit(M.db))
                    exec("ROLLBACK");
                return false;
            }
    }
    return markAndCommit(r, SQLITE_OK);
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
    M.inTransaction = false;
    M.open.clear();
    /* Only now: closing a descriptor of the file drops every lock the
     * process holds on it, SQLite's own among them. */
    if (M.lockFd >= 0)
        close(M.lockFd);
    M.lockFd = -1;
}

void unregister()
{
    for (uint16_t id = 1; id < ZQ_ENGINE_TABLE_LIMIT; id++)
        if (M.registered[id]) {
            ZQ_Engine_TableHandler(id, 0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
            M.registered[id] = false;
        }
    if (M.transactions) {
        ZQ_Engine_TableTransactionHandler(0, nullptr, nullptr);
        ZQ_Engine_TableSavepointHandler(0, dbSavepoint);
        ZQ_Engine_StoreSyncHandler(0, dbSync);
    }
    M.transactions = false;
}

ZQ_RS openFailed(const Refusal &r)
{
    ZQ_TRACE_FAIL(kTrace, "Start: %s: %s", M.file.c_str(), r.reason.c_str());
    alert(ZQ_ALERT_FATAL, kAlertOpenFailed, M.file.c_str(), r.reason.c_str());
    unregister();
    closeDatabase();
    return r.rs;
}

/* Opens the file, refusing what is not a database of ours, and brings it
 * to the schema of this program. */
/* The log's checkpoints after each commit (logCommitted). */
void watchLog()
{
    M.checkpointPages = kCheckpointPages;
    M.deferred = false;
    M.contentOwed = false;
    sqlite3_wal_hook(M.db, logCommitted, nullptr);
    sqlite3_commit_hook(M.db, beforeCommit, nullptr);
}

bool openDatabase(int32_t lockWaitSecs, Refusal *r)
{
    if (!lockFile(lockWaitSecs, r))
        return false;
    int rc = sqlite3_open_v2(M.file.c_str(), &M.db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    if (rc == SQLITE_OK)
        rc = sqlite3_extended_result_codes(M.db, 1);
    /* A lock that another program holds for a moment is waited for. */
    if (rc == SQLITE_OK)
        rc = sqlite3_busy_timeout(M.db, lockWaitSecs * 1000);
    if (rc != SQLITE_OK)
        return refuseCall(r, rc);
    bool fresh = false, unmarked = false;
    int version = kSchemaVersion;
    if (!checkMark(&fresh, &version, &unmarked, r))
        return false;
    /* The database holds the users' secrets: its files are the service's
     * alone, those of an earlier installation too. A file refused above is
     * left as it was. */
    for (const char *tail : {"", "-wal", "-shm", "-journal"})
        ZQ_Dir_FileOwnerOnly((M.file + tail).c_str());
    if (!setJournal(r))
        return false;
    if (!(fresh ? createSchema(r) : checkSchema(version, r)))
        return false;
    if (!fresh && (unmarked || version < kSchemaVersion) && !upgrade(version, unmarked, r))
        return false;
    watchLog();
    rc = sqlite3_busy_timeout(M.db, kBusyMs);
    return rc == SQLITE_OK || refuseCall(r, rc);
}

ZQ_RS sqliteStart(ZQ_Res_Handle *)
{
    ZQ_TRACE_INFO(kTrace, "Start");
    if (M.db != nullptr)
        return ZQ_RSNoError;
    ZQ_Engine_ConfigAddNone("/module/database");
    M.file = ZQ_Engine_ConfigString("/module/database/file", "qvl.db");
    int32_t lockWaitSecs = ZQ_Engine_ConfigInt("/module/database/lock_wait_secs", kDefaultLockWaitSecs);
    if (lockWaitSecs < 0)
        lockWaitSecs = kDefaultLockWaitSecs;
    for (uint16_t id = 1; id < ZQ_ENGINE_TABLE_LIMIT; id++)
        if (kNames[id] != nullptr) {
            Table &t = M.tables[id];
            ZQ_Engine_TableLayout(id, &t.keySize, &t.entrySize, &t.varMax);
            if (t.keySize > kKeyMax)
                return openFailed(
                    Refusal{std::string("no room for the keys of table ") + kNames[id], ZQ_RSInternalInconsistency});
        }

    Refusal refusal;
    if (!openDatabase(lockWaitSecs, &refusal))
        return openFailed(refusal);

    for (uint16_t id = 1; id < ZQ_ENGINE_TABLE_LIMIT; id++) {
        if (kNames[id] == nullptr)
            continue;
        ZQ_RS rs = ZQ_Engine_TableHandler(id, 1, dbOpen, dbClose, dbInsert, dbDelete, dbUpdate, dbFind);
        M.registered[id] = rs == ZQ_RSNoError;
        if (rs == ZQ_RSNoError)
            rs = ZQ_Engine_TableCountHandler(id, 1, dbCount);
        if (rs != ZQ_RSNoError)
            return openFailed(Refusal{std::string("table ") + kNames[id] + " not registered: " + ZQ_RS_ToString(rs), rs});
    }
    ZQ_RS rs = ZQ_Engine_TableTransactionHandler(1, dbBegin, dbEnd);
    if (rs != ZQ_RSNoError)
        return openFailed(Refusal{std::string("transactions not registered: ") + ZQ_RS_ToString(rs), rs});
    rs = ZQ_Engine_TableSavepointHandler(1, dbSavepoint);
    if (rs != ZQ_RSNoError) {
        ZQ_Engine_TableTransactionHandler(0, nullptr, nullptr);
        return openFailed(Refusal{std::string("savepoints not registered: ") + ZQ_RS_ToString(rs), rs});
    }
    rs = ZQ_Engine_StoreSyncHandler(ZQ_ENGINE_STORE_ROWS, dbSync);
    if (rs != ZQ_RSNoError) {
        ZQ_Engine_TableTransactionHandler(0, nullptr, nullptr);
        ZQ_Engine_TableSavepointHandler(0, dbSavepoint);
        return openFailed(Refusal{std::string("sync not registered: ") + ZQ_RS_ToString(rs), rs});
    }
    M.transactions = true;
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
    ZQ_Trace_Finish(); /* nothing of the module outlives it, its tracing included */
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
