/* The table layer, the store conventions and the device and journal
 * dispatchers.
 *
 * Table layer: the only road from the store modules to record storage. A
 * database back-end registers one function table per table number (1 to 15,
 * records in zq_records.h); a store opens a table and inserts, deletes,
 * updates and finds records through it. An open table keeps the functions it
 * was opened with, so a back-end may come and go at any time.
 *
 * Back-end contract (what the stores pass and rely on):
 * - insert, update: flags 0, txn NULL, the table's fixed key and entry and
 *   the variable part (the serialized items; size 0 and NULL data where the
 *   table has none). delete: flags 0, txn NULL, the key. 0 is success.
 *   Insert of an existing key gives ZQ_RSAlreadyExists; update or delete of
 *   a missing key ZQ_RSNotFound. An update with varSize 0 keeps the stored
 *   variable part. A write is durable when the call returns, but see
 *   the batches under Durability below.
 * - find: mode 1 the table's first record, 2 its last, 3 the first whose key
 *   is greater than the given key, 4 the last whose key is smaller, 5 that
 *   key exactly, 6 the first whose key is not smaller; other modes give
 *   ZQ_RSInvalidParameter. On success key, entry and variable part (size in
 *   *varSize, at most varMax) are overwritten with the record; a stored
 *   variable part larger than varMax gives ZQ_RSBufferOverflow. When no
 *   record qualifies the answer is exactly ZQ_RSNotFound. A failing find
 *   leaves every buffer untouched.
 * - Key order: fields in declared order; texts by their zero-filled
 *   contents (UTF-16 by unit value, 8-bit by unsigned byte), whole numbers
 *   and times (seconds, then microseconds) by value, unions by their type
 *   and then the variant's fields. The journal (table 6) keeps its times
 *   descending, so a scan from (user, greatest time) meets the user's newest
 *   entry first. ZQ_Engine_TableKeyEncode gives the byte string whose
 *   unsigned byte order is this order.
 *
 * Only the dispatcher thread calls these. */
#ifndef ZQ_TABLE_H
#define ZQ_TABLE_H

#include "zq_defs.h"
#include "zq_message_blob.h"
#include "zq_records.h"
#include "zq_res_types.h"
#include "zq_time.h"

ZQ_BEGIN_C

/* ---- Store conventions ---- */

/* Find modes: the low byte of a store find's flags. */
#define ZQ_ENGINE_FIND_FIRST 1
#define ZQ_ENGINE_FIND_LAST 2
#define ZQ_ENGINE_FIND_NEXT 3     /* the first record after the key */
#define ZQ_ENGINE_FIND_PREVIOUS 4 /* the last record before the key */
#define ZQ_ENGINE_FIND_EXACT 5
#define ZQ_ENGINE_FIND_SCAN 6     /* the first record at or after the key */
#define ZQ_ENGINE_FIND_NEW 7      /* a fresh held record; ZQ_RSAlreadyExists when present */
#define ZQ_ENGINE_FIND_MODE_MASK 0xFFu
/* Lets a store walk cross users. */
#define ZQ_ENGINE_FIND_ALL_USERS 0x1000000u

/* Release codes. */
#define ZQ_ENGINE_RELEASE_COMMIT 1
#define ZQ_ENGINE_RELEASE_ABANDON 2
#define ZQ_ENGINE_RELEASE_DELETE 3

/* What a release changed (queue and rule stores). */
#define ZQ_ENGINE_CHANGE_NONE 0
#define ZQ_ENGINE_CHANGE_ADDED 1
#define ZQ_ENGINE_CHANGE_DELETED 2
#define ZQ_ENGINE_CHANGE_UPDATED 3

/* ---- Table layer ---- */

typedef ZQ_RS (*ZQ_Engine_TableOpenFunc)(uint16_t tableId, ZQ_Res_Handle *handle);
typedef ZQ_RS (*ZQ_Engine_TableCloseFunc)(ZQ_Res_Handle handle);
typedef ZQ_RS (*ZQ_Engine_TableInsertFunc)(ZQ_Res_Handle handle, uint32_t flags, void **txn, const void *key,
                                           const void *entry, uint32_t varSize, const void *varData);
typedef ZQ_RS (*ZQ_Engine_TableDeleteFunc)(ZQ_Res_Handle handle, uint32_t flags, void **txn, const void *key);
typedef ZQ_RS (*ZQ_Engine_TableUpdateFunc)(ZQ_Res_Handle handle, uint32_t flags, void **txn, const void *key,
                                           const void *entry, uint32_t varSize, const void *varData);
typedef ZQ_RS (*ZQ_Engine_TableFindFunc)(ZQ_Res_Handle handle, uint32_t flags, void **txn, void *key, void *entry,
                                         uint32_t varMax, uint32_t *varSize, void *varData);

/* The back-end of one table number. */
typedef struct ZQ_Engine_TableFunctions {
    ZQ_Engine_TableOpenFunc open;
    ZQ_Engine_TableCloseFunc close;
    ZQ_Engine_TableInsertFunc insert;
    ZQ_Engine_TableDeleteFunc del; /* "delete" */
    ZQ_Engine_TableUpdateFunc update;
    ZQ_Engine_TableFindFunc find;
} ZQ_Engine_TableFunctions;

/* How many records of the open table (the back-end's handle) have keys
 * from `from` to `to`, both included, counted no further than most. */
typedef ZQ_RS (*ZQ_Engine_TableCountFunc)(ZQ_Res_Handle handle, const void *from, const void *to, uint32_t most,
                                          uint32_t *count);

/* An open table (resource type ZQ_RES_TYPE_TABLE, "Table"). */
typedef struct ZQ_Engine_Table {
    ZQ_Res_Handle handle;
    ZQ_Res_Handle refer; /* the back-end's handle */
    ZQ_Engine_TableFunctions functions;
    ZQ_Engine_TableCountFunc count; /* NULL: the back-end counts no range */
} ZQ_Engine_Table;

/* Registers (set not 0) or removes (set 0) the back-end of a table number.
 * ZQ_RSIndexOutOfBounds outside 1 to 15; ZQ_RSWrongState when removing an
 * absent or adding a present registration; ZQ_RSInvalidParameter when a
 * function is NULL. */
ZQ_API ZQ_RS ZQ_Engine_TableHandler(uint16_t table, uint8_t set, ZQ_Engine_TableOpenFunc open,
                                    ZQ_Engine_TableCloseFunc close, ZQ_Engine_TableInsertFunc insert,
                                    ZQ_Engine_TableDeleteFunc del, ZQ_Engine_TableUpdateFunc update,
                                    ZQ_Engine_TableFindFunc find);
/* ZQ_RSIndexOutOfBounds outside 1 to 15, ZQ_RSNotInitialized without a
 * back-end; else the back-end's open status (nothing kept on failure). */
ZQ_API ZQ_RS ZQ_Engine_TableOpen(uint16_t tableId, ZQ_Res_Handle *handle);
/* The table stays open when the back-end's close fails. */
ZQ_API ZQ_RS ZQ_Engine_TableClose(ZQ_Res_Handle handle);
/* The record operations pass the low 8 bits of flags and everything else
 * unchanged to the back-end and return its status. */
ZQ_API ZQ_RS ZQ_Engine_TableInsert(ZQ_Res_Handle handle, uint32_t flags, void **txn, const void *key,
                                   const void *entry, uint32_t varSize, const void *varData);
ZQ_API ZQ_RS ZQ_Engine_TableDelete(ZQ_Res_Handle handle, uint32_t flags, void **txn, const void *key);
ZQ_API ZQ_RS ZQ_Engine_TableUpdate(ZQ_Res_Handle handle, uint32_t flags, void **txn, const void *key,
                                   const void *entry, uint32_t varSize, const void *varData);
ZQ_API ZQ_RS ZQ_Engine_TableFind(ZQ_Res_Handle handle, uint32_t flags, void **txn, void *key, void *entry,
                                 uint32_t varMax, uint32_t *varSize, void *varData);
/* Adds (set not 0) or removes (set 0) the count of a registered table
 * number's back-end, which the back-end's removal removes as well. ZQ_RS-
 * IndexOutOfBounds outside 1 to 15, ZQ_RSWrongState without a back-end,
 * ZQ_RSInvalidParameter when count is NULL. Tables opened before keep
 * what they had. */
ZQ_API ZQ_RS ZQ_Engine_TableCountHandler(uint16_t table, uint8_t set, ZQ_Engine_TableCountFunc count);
/* How many records have keys from `from` to `to` (both included, in key
 * order), counted no further than most: an answer of most means that many
 * or more. One call of the back-end (a database counts an index range);
 * ZQ_RSUnsupportedOperation when the back-end has no count, and the caller
 * walks the records instead. */
ZQ_API ZQ_RS ZQ_Engine_TableCount(ZQ_Res_Handle handle, const void *from, const void *to, uint32_t most,
                                  uint32_t *count);

/* ---- Transactions ----
 *
 * A transaction makes the record writes between its begin and its end one
 * all-or-nothing write of the back-end (one event's journal entry and its
 * delivery-queue records, written with one sync). Finds within it see its
 * writes. One transaction is open at a time: a begin inside an open one
 * joins it and the outermost end decides; an inner end without commit
 * makes the whole transaction roll back (or, after a savepoint, only what
 * the savepoint holds; see Savepoints below). The back-end that holds the
 * tables registers its begin and end; without that registration every
 * write stands at once, and a transaction only groups the engine's own
 * bookkeeping (its delivery-queue timers). Only the dispatcher thread
 * comes here. */

/* Opens the back-end's transaction. */
typedef ZQ_RS (*ZQ_Engine_TableBeginFunc)(void);
/* Ends it: commit 1 writes every record of the transaction, 0 drops them.
 * A commit that fails leaves nothing of the transaction either. */
typedef ZQ_RS (*ZQ_Engine_TableEndFunc)(uint8_t commit);

/* Registers (set not 0) or removes (set 0) the back-end's transaction
 * functions. ZQ_RSWrongState when adding a present or removing an absent
 * registration, or while a transaction is open; ZQ_RSInvalidParameter when
 * a function is NULL. */
ZQ_API ZQ_RS ZQ_Engine_TableTransactionHandler(uint8_t set, ZQ_Engine_TableBeginFunc begin,
                                               ZQ_Engine_TableEndFunc end);
/* Opens a transaction or joins the open one; the back-end's status when it
 * cannot begin (then nothing is open). ZQ_RSNotInitialized before the
 * start. */
ZQ_API ZQ_RS ZQ_Engine_TableTransactionBegin(void);
/* Ends the innermost begin. The outermost end commits (commit not 0) or
 * rolls back: 0 when the transaction ended as asked; the back-end's status
 * when its commit failed; ZQ_RSAborted when a commit was asked but an
 * inner end had rolled back. Either failure leaves none of the
 * transaction's writes. ZQ_RSWrongState without an open transaction. */
ZQ_API ZQ_RS ZQ_Engine_TableTransactionEnd(uint8_t commit);

/* ---- Savepoints ----
 *
 * A savepoint marks a place in the open transaction; its end keeps what
 * was written since (it then belongs to the enclosing savepoint or to the
 * transaction) or drops it, and the transaction goes on. A nested
 * transaction that ended without commit after the mark drops the
 * savepoint's writes only, not the whole transaction. Savepoints nest;
 * each ends at the transaction level it was marked at. A back-end offers
 * them by registering its savepoint function beside its transaction
 * functions. */
#define ZQ_ENGINE_SAVEPOINT_MARK 1 /* mark savepoint `level` */
#define ZQ_ENGINE_SAVEPOINT_KEEP 2 /* end it, its writes kept */
#define ZQ_ENGINE_SAVEPOINT_DROP 3 /* end it, its writes dropped */
/* The back-end's savepoint operation on savepoint `level` (1 for the
 * outermost). A drop that fails leaves the whole transaction to roll
 * back. */
typedef ZQ_RS (*ZQ_Engine_TableSavepointFunc)(uint8_t op, uint32_t level);
/* Registers (set not 0) or removes (set 0) the back-end's savepoint
 * function; as ZQ_Engine_TableTransactionHandler. */
ZQ_API ZQ_RS ZQ_Engine_TableSavepointHandler(uint8_t set, ZQ_Engine_TableSavepointFunc savepoint);
/* Marks a savepoint in the open transaction. ZQ_RSWrongState without one;
 * ZQ_RSNotImplemented when the back-end's transactions or savepoints are
 * not registered (nothing marked); the back-end's status when it cannot
 * mark one. */
ZQ_API ZQ_RS ZQ_Engine_TableSavepointBegin(void);
/* Ends the innermost savepoint, keeping its writes (keep not 0) or
 * dropping them. ZQ_RSAborted when keep was asked but a nested
 * transaction had ended without commit since the mark (the writes are
 * dropped); the back-end's status when its keep or drop fails (then the
 * whole transaction rolls back). ZQ_RSWrongState without a savepoint
 * marked at the current transaction level. */
ZQ_API ZQ_RS ZQ_Engine_TableSavepointEnd(uint8_t keep);

/* ---- What becomes of the writes of a transaction ----
 *
 * A component that keeps something beside the records it writes (a timer
 * per queued record, a disk file per file row) learns here whether those
 * records stand. Writes carry the level they were made at
 * (ZQ_Engine_TableWritesLevel): 0 outside a transaction, 1 in a
 * transaction outside every savepoint, n + 1 inside n savepoints. */
#define ZQ_ENGINE_WRITES_STAND 1   /* the transaction ended: its writes stand */
#define ZQ_ENGINE_WRITES_DROPPED 2 /* the transaction ended: its writes were dropped */
#define ZQ_ENGINE_WRITES_KEPT 3    /* writes of `level` now belong to level - 1 */
#define ZQ_ENGINE_WRITES_UNDONE 4  /* writes of `level` and above were dropped */
typedef void (*ZQ_Engine_TableWritesFunc)(uint8_t outcome, uint32_t level);
/* Registers (set not 0) or removes (set 0) a handler; at most four.
 * ZQ_RSTooMany when every place is taken; ZQ_RSWrongState when adding a
 * present or removing an absent one; ZQ_RSInvalidParameter for NULL. */
ZQ_API ZQ_RS ZQ_Engine_TableWritesHandler(uint8_t set, ZQ_Engine_TableWritesFunc handler);
/* The level of a write made now (see above). */
ZQ_API uint32_t ZQ_Engine_TableWritesLevel(void);

/* ---- Durability: syncs per commit or per batch ----
 *
 * A commit (and a file committed to the file store) is durable
 * when it returns: the back-end syncs it to the disk. A module that fetches
 * many messages from a source in one session (a mailbox read by one POP3
 * run) may open a batch instead: while any batch is open the stores still
 * hand every commit to the operating system before it returns (it survives
 * the end of the process), but sync it only at ZQ_Engine_StoreSync or at the
 * end of a batch, so a power failure may take back the commits
 * of an open batch (never part of one: the database stays consistent).
 * Whoever removes what a stored record depends on (deletes mail from the
 * server) calls ZQ_Engine_StoreSync first and removes nothing when it
 * fails. Batches of several callers are counted. Dispatcher thread only,
 * never inside a transaction (ZQ_RSWrongState). */

/* A store's sync: makes every write it has handed to the operating system
 * durable, then syncs each later commit itself (deferred 0) or leaves it to
 * the next call (deferred 1). With ZQ_ENGINE_STORE_MODE_ONLY added to
 * deferred it syncs nothing now and only takes the mode. */
typedef ZQ_RS (*ZQ_Engine_StoreSyncFunc)(uint8_t deferred);
#define ZQ_ENGINE_STORE_MODE_ONLY 2
/* What a store registers as: rows (a database), or content that rows name
 * (stored files). Every sync runs the content stores' first, so that no
 * row is made durable ahead of the content it names. */
#define ZQ_ENGINE_STORE_ROWS 1
#define ZQ_ENGINE_STORE_CONTENT 2
/* Registers (set ZQ_ENGINE_STORE_ROWS or ZQ_ENGINE_STORE_CONTENT) or
 * removes (set 0) a store's sync; at most four. ZQ_RSTooMany when every
 * place is taken; ZQ_RSWrongState when adding a present or removing an
 * absent one; ZQ_RSInvalidParameter for NULL or another set. A store
 * registered while a batch is open is told so at once. */
ZQ_API ZQ_RS ZQ_Engine_StoreSyncHandler(uint8_t set, ZQ_Engine_StoreSyncFunc sync);
/* Opens a batch (the first open one tells every store to defer). The first
 * failing store's status, the batch open all the same; ZQ_RSWrongState
 * (inside a transaction) and ZQ_RSNotInitialized open none. */
ZQ_API ZQ_RS ZQ_Engine_StoreBatchBegin(void);
/* Ends a batch: every store syncs (and syncs each commit again when no
 * batch is left open). The first failing store's status; the batch is
 * ended all the same. ZQ_RSWrongState when no batch is open. */
ZQ_API ZQ_RS ZQ_Engine_StoreBatchEnd(void);
/* Makes everything committed and stored so far durable: the first failing
 * store's status. */
ZQ_API ZQ_RS ZQ_Engine_StoreSync(void);
/* Makes the content stores' writes so far durable (not the rows): for a
 * rows store that is about to hand rows to the disk during a batch (a
 * checkpoint of its log). Allowed inside a transaction; the first failing
 * store's status. */
ZQ_API ZQ_RS ZQ_Engine_StoreContentSync(void);
/* Begins (begin not 0) or ends a scratch stretch, for records that no one
 * depends on and that go again soon (the uploads of one request, removed
 * when it ends): while it lasts the stores hand every write to the
 * operating system and sync none, and neither its begin nor its end syncs
 * anything; what it wrote becomes durable with the next sync that comes
 * anyway (a later commit's, a batch's end): a rows store whose commit
 * syncs rows written in a stretch calls ZQ_Engine_StoreContentSync first,
 * so that no commit, whoever makes it, makes a row durable ahead of its
 * content. Records written in a stretch that no one keeps are the
 * writer's to find again after a crash (stored files: see zq_file.h,
 * ZQ_ENGINE_FILE_SCRATCH_MARK). The caller ends it before it
 * waits, so that no other caller's commit falls into it. ZQ_RSWrongState
 * for a begin inside a stretch or a transaction, or an end without one;
 * ZQ_RSNotInitialized before the start; else the first failing store's
 * status (the stretch begun or ended all the same). */
ZQ_API ZQ_RS ZQ_Engine_StoreScratch(uint8_t begin);

/* ---- Record layouts and the key encoding shared by the back-ends ---- */

/* Key size, entry size and largest variable part of a table number;
 * ZQ_RSIndexOutOfBounds for a number no store uses. Each out pointer may be
 * NULL. */
ZQ_API ZQ_RS ZQ_Engine_TableLayout(uint16_t tableId, uint32_t *keySize, uint32_t *entrySize, uint32_t *varMax);
/* Writes the order-preserving form of a key (as many bytes as the key
 * record has): UTF-16 units big-endian, 8-bit texts at their full width,
 * signed numbers big-endian with the sign bit flipped, unions by their
 * type, journal times inverted. */
ZQ_API ZQ_RS ZQ_Engine_TableKeyEncode(uint16_t tableId, const void *key, void *encoded);
/* The key record back from its encoded form. */
ZQ_API ZQ_RS ZQ_Engine_TableKeyDecode(uint16_t tableId, const void *encoded, void *key);

/* An in-memory back-end with the same contract and key order, for tests of
 * the stores: start registers every table number the stores use with empty
 * tables, stop removes the registrations and drops the records. */
ZQ_API ZQ_RS ZQ_Engine_TableMemoryStart(void);
ZQ_API ZQ_RS ZQ_Engine_TableMemoryStop(void);

/* ---- Device dispatch ---- */

typedef ZQ_RS (*ZQ_Engine_DeviceFindFunc)(ZQ_Res_Handle userHandle, const ZQ_WCHAR *userKey, const char *deviceKey,
                                          uint32_t flags, const ZQ_WCHAR **userName, const char **deviceName,
                                          ZQ_Engine_TableDeviceEntry **deviceInfo, ZQ_Res_Handle *deviceItems,
                                          ZQ_Res_Handle *deviceHandle);
typedef ZQ_RS (*ZQ_Engine_DeviceQueryFunc)(ZQ_Res_Handle deviceHandle, const ZQ_WCHAR **user,
                                           const char **deviceName, ZQ_Engine_TableDeviceEntry **deviceInfo,
                                           ZQ_Res_Handle *deviceItems);
typedef ZQ_RS (*ZQ_Engine_DeviceReleaseFunc)(ZQ_Res_Handle deviceHandle, uint16_t commit);

typedef struct ZQ_Engine_DeviceFunctions {
    ZQ_Engine_DeviceFindFunc find;
    ZQ_Engine_DeviceQueryFunc query;
    ZQ_Engine_DeviceReleaseFunc release;
} ZQ_Engine_DeviceFunctions;

/* The device store's registration (resource type 38, "Device Handler"). */
typedef struct ZQ_Engine_DeviceHandler {
    ZQ_Res_Handle handle;
    ZQ_Engine_DeviceFunctions functions;
} ZQ_Engine_DeviceHandler;

/* Forwarded unchanged to the registration; ZQ_RSNotInitialized without
 * one. */
ZQ_API ZQ_RS ZQ_Engine_DeviceFind(ZQ_Res_Handle userHandle, const ZQ_WCHAR *userKey, const char *deviceKey,
                                  uint32_t flags, const ZQ_WCHAR **userName, const char **deviceName,
                                  ZQ_Engine_TableDeviceEntry **deviceInfo, ZQ_Res_Handle *deviceItems,
                                  ZQ_Res_Handle *deviceHandle);
ZQ_API ZQ_RS ZQ_Engine_DeviceQuery(ZQ_Res_Handle deviceHandle, const ZQ_WCHAR **user, const char **deviceName,
                                   ZQ_Engine_TableDeviceEntry **deviceInfo, ZQ_Res_Handle *deviceItems);
ZQ_API ZQ_RS ZQ_Engine_DeviceRelease(ZQ_Res_Handle deviceHandle, uint16_t commit);
/* ZQ_RSAlreadyExists when a registration is present. */
ZQ_API ZQ_RS ZQ_Engine_DeviceHandlerAdd(ZQ_Engine_DeviceFindFunc find, ZQ_Engine_DeviceQueryFunc query,
                                        ZQ_Engine_DeviceReleaseFunc release, ZQ_Res_Handle *handlerHandle);
/* ZQ_RSNotFound for a stale handle. */
ZQ_API ZQ_RS ZQ_Engine_DeviceHandlerRemove(ZQ_Res_Handle handlerHandle);

/* ---- Journal dispatch ---- */

typedef ZQ_RS (*ZQ_Engine_JournalFindFunc)(ZQ_Res_Handle userHandle, const ZQ_WCHAR *nameKey,
                                           const ZQ_Time *timeKey, uint32_t flags, const ZQ_WCHAR **name,
                                           ZQ_Time *time, ZQ_Engine_TableJournalEntry **journalInfo,
                                           ZQ_Res_Handle *journalItems, ZQ_Res_Handle *journalHandle);
typedef ZQ_RS (*ZQ_Engine_JournalQueryFunc)(ZQ_Res_Handle journalHandle, const ZQ_WCHAR **name, ZQ_Time *time,
                                            ZQ_Engine_TableJournalEntry **journalInfo,
                                            ZQ_Res_Handle *journalItems);
typedef ZQ_RS (*ZQ_Engine_JournalReleaseFunc)(ZQ_Res_Handle journalHandle, uint16_t commit);

typedef struct ZQ_Engine_JournalFunctions {
    ZQ_Engine_JournalFindFunc find;
    ZQ_Engine_JournalQueryFunc query;
    ZQ_Engine_JournalReleaseFunc release;
} ZQ_Engine_JournalFunctions;

/* The journal store's registration (resource type 41, "Journal Handler"). */
typedef struct ZQ_Engine_JournalHandler {
    ZQ_Res_Handle handle;
    ZQ_Engine_JournalFunctions functions;
} ZQ_Engine_JournalHandler;

ZQ_API ZQ_RS ZQ_Engine_JournalFind(ZQ_Res_Handle userHandle, const ZQ_WCHAR *nameKey, const ZQ_Time *timeKey,
                                   uint32_t flags, const ZQ_WCHAR **name, ZQ_Time *time,
                                   ZQ_Engine_TableJournalEntry **journalInfo, ZQ_Res_Handle *journalItems,
                                   ZQ_Res_Handle *journalHandle);
ZQ_API ZQ_RS ZQ_Engine_JournalQuery(ZQ_Res_Handle journalHandle, const ZQ_WCHAR **name, ZQ_Time *time,
                                    ZQ_Engine_TableJournalEntry **journalInfo, ZQ_Res_Handle *journalItems);
ZQ_API ZQ_RS ZQ_Engine_JournalRelease(ZQ_Res_Handle journalHandle, uint16_t commit);
ZQ_API ZQ_RS ZQ_Engine_JournalHandlerAdd(ZQ_Engine_JournalFindFunc find, ZQ_Engine_JournalQueryFunc query,
                                         ZQ_Engine_JournalReleaseFunc release, ZQ_Res_Handle *handlerHandle);
ZQ_API ZQ_RS ZQ_Engine_JournalHandlerRemove(ZQ_Res_Handle handlerHandle);

/* Writes one journal entry for the user at *time with a copy of journalInfo
 * and the items. When the user has an entry at that time already, the
 * entry goes to the microsecond after the user's latest entry of the same
 * second (of the next second when that one's last microsecond is taken),
 * written back to *time: events of one moment are kept in the order they
 * come, however many share it, each placed with at most three finds of the
 * journal store (modes 7 and 6) while its second has room after its latest
 * entry. ZQ_RSNotInitialized without a journal store that can find and
 * release. */
ZQ_API ZQ_RS ZQ_Engine_Journal(ZQ_Res_Handle userHandle, ZQ_Time *time,
                               const ZQ_Engine_TableJournalEntry *journalInfo, uint32_t itemCount,
                               const ZQ_Message_Item *items);

ZQ_END_C

#endif
