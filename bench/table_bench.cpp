/* Insert, exact find and next-walk through the table layer on the database
 * module, beside the same operations on bare SQLite: one prepared statement
 * each, one transaction per write, the same WAL, synchronisation and log
 * size settings, and the same rows: keys in the order-preserving encoding,
 * entries packed as the module stores them (unpacked and the key decoded
 * again on a find). The two sides alternate in short blocks (many
 * interleaved repetitions of 0.1 s by default). Prints the ratio of each
 * pair, by wall and by CPU time, and the CPU time per operation at the end,
 * the median and spread of the alternating runs. */
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "bench_reporter.h"
#include "record_pack.h"
#include "zq_free_port.h"
#include "zq_process.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_timer.h"

namespace {

namespace fs = std::filesystem;

// Both sides are loaded with keys 0 to 9999 before anything is measured. The exact finds take
// their key numbers modulo this count, so they ask for loaded rows, and the measured inserts start
// right behind it at key 10000.
const int kRecords = 10000;
const char kVar[] = "0123456789012345678901234567890123456789012345678901234567890123"; /* 64 bytes */

// The number is padded to eight digits so that the byte order of the device texts is also their
// number order: 42 gives "device-00000042", which sorts before "device-00000100". The key is
// zeroed first, so the bytes behind the texts are the same for equal keys.
ZQ_Engine_TableDeviceKey keyOf(int n)
{
    ZQ_Engine_TableDeviceKey k;
    memset(&k, 0, sizeof k);
    // Five UTF-16 units and the terminator, two bytes each, make the 12 bytes.
    memcpy(k.user, u"bench", 12);
    snprintf(k.device, sizeof k.device, "device-%08d", n);
    return k;
}

// Zeroed as a whole, padding included, because rowOf packs the raw bytes of the struct and
// uninitialised ones would change the packed result.
ZQ_Engine_TableDeviceEntry entry()
{
    ZQ_Engine_TableDeviceEntry e;
    memset(&e, 0, sizeof e);
    strcpy(e.type, "phone");
    return e;
}

// Timer callback that ends the first ZQ_Engine_Process run, so that startEngine can go on and open
// the table.
void finish(void *)
{
    ZQ_Engine_ProcessFinish();
}

/* ---- Through the table layer ---- */

struct Layer {
    ZQ_Res_Handle table{0, 0};
    // Kept outside the benchmark function because the library calls that function several times,
    // for its trial runs and for each repetition; a local counter would start again and insert
    // keys that already exist.
    int next = 0; /* next key to insert */
} layer;

// Leaves the process inside dir, with the engine initialised, the devices table open and the first
// kRecords rows inserted. A failed start or table open aborts, since no measurement would mean
// anything after it.
void startEngine(const fs::path &dir)
{
    fs::create_directories(dir / "mods");
    fs::create_symlink(ZQ_SQLITE_MODULE, dir / "mods" / "zq_sqlite_mod.so");
    // The stream is a temporary, destroyed at the end of this statement, so the file is flushed
    // and closed before ZQ_Engine_PreProcess reads it.
    std::ofstream(dir / "qvl.cfg") << "<?xml version='1.0' encoding='UTF-8' ?>\n<configuration><engine>"
                                   << zqTestHttpXml() << "<modules>"
                                      "<directory type='string' value='"
                                   << (dir / "mods").string()
                                   << "/'/></modules><alerts><log_to_file type='bool' value='0'/></alerts>"
                                      "</engine><module><database><file type='string' value='layer.db'/>"
                                      "</database></module></configuration>\n";
    // The configuration is opened by its bare name below, and openBare later creates bare.db
    // relative to this directory too.
    fs::current_path(dir);
    if (ZQ_Engine_PreProcess("qvl.cfg") != ZQ_RSNoError)
        abort();
    ZQ_Engine_ClockVirtual(TRUE);
    ZQ_Res_Handle timer;
    ZQ_Engine_TimerCreate(1, 0, finish, nullptr, &timer);
    ZQ_Engine_Process();
    if (ZQ_Engine_TableOpen(ZQ_ENGINE_TABLE_DEVICES, &layer.table) != ZQ_RSNoError)
        abort();
    auto e = entry();
    for (; layer.next < kRecords; layer.next++) {
        auto k = keyOf(layer.next);
        ZQ_Engine_TableInsert(layer.table, 0, nullptr, &k, &e, 64, kVar);
    }
}

// Takes down what startEngine set up: the table handle is closed while the engine still runs, and
// the shutdown request is followed by another ZQ_Engine_Process run before the final clean-up.
void stopEngine()
{
    ZQ_Engine_TableClose(layer.table);
    ZQ_Engine_ProcessShutdown();
    ZQ_Engine_Process();
    ZQ_Engine_PostProcess();
}

void LayerInsert(benchmark::State &state)
{
    auto e = entry();
    for (auto _ : state) {
        auto k = keyOf(layer.next++);
        if (ZQ_Engine_TableInsert(layer.table, 0, nullptr, &k, &e, 64, kVar) != ZQ_RSNoError)
            state.SkipWithError("insert failed");
    }
}

// The stride 7919 shares no factor with 10000, so 10000 finds in a row visit each loaded key once,
// in scattered order: 0, 7919, 5838, 3757 and so on. BareFindExact uses the same sequence.
void LayerFindExact(benchmark::State &state)
{
    ZQ_Engine_TableDeviceEntry e;
    char var[ZQ_ENGINE_VAR_MAX_DEVICE];
    uint32_t size;
    int n = 0;
    for (auto _ : state) {
        auto k = keyOf((n++ * 7919) % kRecords);
        if (ZQ_Engine_TableFind(layer.table, ZQ_ENGINE_FIND_EXACT, nullptr, &k, &e, sizeof var, &size, var) !=
            ZQ_RSNoError)
            state.SkipWithError("find failed");
    }
}

// The key is input and output at once: a find replaces k with the key it found, and the next
// iteration continues from there. When no further row is found, the walk restarts behind key 0;
// that iteration is timed like the others. Rows added by the insert benchmarks are walked as well.
void LayerNextWalk(benchmark::State &state)
{
    ZQ_Engine_TableDeviceEntry e;
    char var[ZQ_ENGINE_VAR_MAX_DEVICE];
    uint32_t size;
    auto k = keyOf(0);
    for (auto _ : state) {
        if (ZQ_Engine_TableFind(layer.table, ZQ_ENGINE_FIND_NEXT, nullptr, &k, &e, sizeof var, &size, var) !=
            ZQ_RSNoError)
            k = keyOf(0); /* round again */
    }
}

/* ---- Bare SQLite ---- */

struct Bare {
    sqlite3 *db = nullptr;
    sqlite3_stmt *insert = nullptr, *exact = nullptr, *next = nullptr;
    int nextKey = 0;
} bare;

// For the setup calls, where a failure ends the program. The measured loops report theirs through
// SkipWithError instead.
void must(int rc)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(bare.db));
        abort();
    }
}

/* The row of a record as the database module writes it: the key
 * encoded, the entry packed when that is shorter. */
struct Row {
    // Twice the struct's size, to leave room for an encoding longer than the key itself. The
    // length really used is keySize, which rowOf checks against this buffer before encoding.
    uint8_t key[sizeof(ZQ_Engine_TableDeviceKey) * 2];
    uint8_t entry[sizeof(ZQ_Engine_TableDeviceEntry)];
    uint32_t keySize = 0, entrySize = 0;
};

bool rowOf(const ZQ_Engine_TableDeviceKey &k, const ZQ_Engine_TableDeviceEntry &e, Row *row)
{
    uint32_t entrySize = 0;
    if (ZQ_Engine_TableLayout(ZQ_ENGINE_TABLE_DEVICES, &row->keySize, &entrySize, nullptr) != ZQ_RSNoError ||
        row->keySize > sizeof row->key || entrySize != sizeof e ||
        ZQ_Engine_TableKeyEncode(ZQ_ENGINE_TABLE_DEVICES, &k, row->key) != ZQ_RSNoError)
        return false;
    // A result of 0 means the entry was not packed, and its raw bytes are stored instead. recordOf
    // tells the two forms apart by length alone: a blob of exactly sizeof e is copied, any other
    // length is unpacked.
    const size_t n = zqRecordPack(reinterpret_cast<const uint8_t *>(&e), sizeof e, row->entry);
    if (n == 0)
        memcpy(row->entry, &e, sizeof e);
    row->entrySize = n != 0 ? static_cast<uint32_t>(n) : static_cast<uint32_t>(sizeof e);
    return true;
}

/* A found row back into the records, as the module answers a find. */
bool recordOf(sqlite3_stmt *s, ZQ_Engine_TableDeviceKey *k, ZQ_Engine_TableDeviceEntry *e, char *var)
{
    // Columns 0, 1 and 2 are k, e and v, in the order both SELECT statements name them. The blob
    // pointers last only until the statement is stepped or reset, so everything is copied out
    // here, before the caller's sqlite3_reset.
    const auto *entry = static_cast<const uint8_t *>(sqlite3_column_blob(s, 1));
    const size_t eSize = static_cast<size_t>(sqlite3_column_bytes(s, 1));
    if (eSize == sizeof *e)
        memcpy(e, entry, sizeof *e);
    else if (!zqRecordUnpack(entry, eSize, reinterpret_cast<uint8_t *>(e), sizeof *e))
        return false;
    ZQ_Engine_TableKeyDecode(ZQ_ENGINE_TABLE_DEVICES, sqlite3_column_blob(s, 0), k);
    memcpy(var, sqlite3_column_blob(s, 2), static_cast<size_t>(sqlite3_column_bytes(s, 2)));
    return true;
}

// SQLITE_STATIC makes SQLite keep pointers instead of copies. The local row outlives the step that
// reads it, and the next call binds all three parameters again before it steps. With no BEGIN
// around it, each step commits as its own transaction.
bool insertBare(int n)
{
    Row row;
    if (!rowOf(keyOf(n), entry(), &row))
        return false;
    sqlite3_bind_blob(bare.insert, 1, row.key, static_cast<int>(row.keySize), SQLITE_STATIC);
    sqlite3_bind_blob(bare.insert, 2, row.entry, static_cast<int>(row.entrySize), SQLITE_STATIC);
    sqlite3_bind_blob(bare.insert, 3, kVar, 64, SQLITE_STATIC);
    int rc = sqlite3_step(bare.insert);
    // Parameters can't be bound again on a stepped statement until it is reset. The step's result
    // is kept in rc first, as that is what decides success.
    sqlite3_reset(bare.insert);
    return rc == SQLITE_DONE;
}

// Must follow startEngine, whose change of directory places bare.db. The table has to exist before
// the statements are prepared, because SQLite resolves table and column names at that point.
void openBare()
{
    must(sqlite3_open("bare.db", &bare.db));
    must(sqlite3_exec(bare.db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr));
    must(sqlite3_exec(bare.db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr));
    must(sqlite3_exec(bare.db, "PRAGMA journal_size_limit = 4194304", nullptr, nullptr, nullptr));
    // Without a rowid the rows live in the primary key's own tree, so a find needs one search
    // rather than an index lookup followed by a row lookup.
    must(sqlite3_exec(bare.db, "CREATE TABLE t (k BLOB PRIMARY KEY NOT NULL, e BLOB NOT NULL, v BLOB NOT NULL) "
                               "WITHOUT ROWID",
                      nullptr, nullptr, nullptr));
    must(sqlite3_prepare_v2(bare.db, "INSERT INTO t (k, e, v) VALUES (?1, ?2, ?3)", -1, &bare.insert, nullptr));
    must(sqlite3_prepare_v2(bare.db, "SELECT k, e, v FROM t WHERE k = ?1", -1, &bare.exact, nullptr));
    // SQLite compares blobs byte by byte, so this yields the next record only because the key
    // encoding preserves order. Behind the last key the step returns SQLITE_DONE, not a row.
    must(sqlite3_prepare_v2(bare.db, "SELECT k, e, v FROM t WHERE k > ?1 ORDER BY k LIMIT 1", -1, &bare.next,
                            nullptr));
    for (; bare.nextKey < kRecords; bare.nextKey++)
        insertBare(bare.nextKey);
}

// The statements go first: sqlite3_close refuses with SQLITE_BUSY while any of them is left.
void closeBare()
{
    sqlite3_finalize(bare.insert);
    sqlite3_finalize(bare.exact);
    sqlite3_finalize(bare.next);
    sqlite3_close(bare.db);
}

void BareInsert(benchmark::State &state)
{
    for (auto _ : state)
        if (!insertBare(bare.nextKey++))
            state.SkipWithError("insert failed");
}

void BareFindExact(benchmark::State &state)
{
    ZQ_Engine_TableDeviceKey k;
    ZQ_Engine_TableDeviceEntry e;
    char var[ZQ_ENGINE_VAR_MAX_DEVICE];
    uint8_t key[sizeof k * 2];
    uint32_t keySize = 0;
    ZQ_Engine_TableLayout(ZQ_ENGINE_TABLE_DEVICES, &keySize, nullptr, nullptr);
    int n = 0;
    for (auto _ : state) {
        auto wanted = keyOf((n++ * 7919) % kRecords);
        ZQ_Engine_TableKeyEncode(ZQ_ENGINE_TABLE_DEVICES, &wanted, key);
        sqlite3_bind_blob(bare.exact, 1, key, static_cast<int>(keySize), SQLITE_STATIC);
        if (sqlite3_step(bare.exact) != SQLITE_ROW || !recordOf(bare.exact, &k, &e, var))
            state.SkipWithError("find failed");
        // Ends the read that the returned row keeps open, and lets the next iteration bind its
        // key.
        sqlite3_reset(bare.exact);
    }
}

// recordOf decodes the found key into k, which is encoded again as the lower bound of the next
// step, so the walk advances as LayerNextWalk does.
void BareNextWalk(benchmark::State &state)
{
    ZQ_Engine_TableDeviceEntry e;
    char var[ZQ_ENGINE_VAR_MAX_DEVICE];
    uint8_t key[sizeof(ZQ_Engine_TableDeviceKey) * 2];
    uint32_t keySize = 0;
    ZQ_Engine_TableLayout(ZQ_ENGINE_TABLE_DEVICES, &keySize, nullptr, nullptr);
    auto k = keyOf(0);
    for (auto _ : state) {
        ZQ_Engine_TableKeyEncode(ZQ_ENGINE_TABLE_DEVICES, &k, key);
        sqlite3_bind_blob(bare.next, 1, key, static_cast<int>(keySize), SQLITE_STATIC);
        if (sqlite3_step(bare.next) != SQLITE_ROW || !recordOf(bare.next, &k, &e, var))
            k = keyOf(0); /* round again */
        sqlite3_reset(bare.next);
    }
}

// MeasureProcessCPUTime counts the CPU time of all threads in the process, not just the calling
// one. It also appends "/process_time" to the benchmark names, which main needs for its lookups.
BENCHMARK(LayerInsert)->MeasureProcessCPUTime();
BENCHMARK(BareInsert)->MeasureProcessCPUTime();
BENCHMARK(LayerFindExact)->MeasureProcessCPUTime();
BENCHMARK(BareFindExact)->MeasureProcessCPUTime();
BENCHMARK(LayerNextWalk)->MeasureProcessCPUTime();
BENCHMARK(BareNextWalk)->MeasureProcessCPUTime();

}  // namespace

int main(int argc, char **argv)
{
    fs::path dir = fs::temp_directory_path() / ("zq_table_bench_" + std::to_string(getpid()));
    fs::remove_all(dir);
    // Remembered before startEngine changes it, and restored before the directory is removed at
    // the end.
    fs::path saved = fs::current_path();
    startEngine(dir);
    openBare();

    /* Short blocks: nine repetitions of 0.1 s, unless ZQ_BENCH_RUNS or
     * the command line says otherwise. */
    zqBenchInit(&argc, argv, 9, 0.1);
    ZqBenchReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    /* The goal is on the layer's time over bare SQLite's (below 1.5);
     * printed as bare / layer, at least 1 / 1.5 = 0.67. */
    printf("\nBare SQLite's time / the table layer's on the module (goal at least 0.67, the layer below 1.5 times "
           "bare SQLite's time):\n");
    for (const char *op : {"Insert", "FindExact", "NextWalk"}) {
        // These must match the registered names letter for letter, suffix included, for example
        // "LayerInsert/process_time".
        const std::string layer = std::string("Layer") + op + "/process_time", bareOp = std::string("Bare") + op +
                                                                                      "/process_time";
        reporter.ratio((std::string(op) + ", wall").c_str(), bareOp, layer, 1 / 1.5);
        reporter.cpuRatio((std::string(op) + ", CPU ").c_str(), bareOp, layer);
    }
    printf("CPU time per operation (median of the runs):\n");
    // The reporter's CPU times are divided by 1000 to turn nanoseconds into microseconds: 12500
    // prints as 12.5 us.
    for (const char *op : {"Insert", "FindExact", "NextWalk"})
        for (const char *side : {"Layer", "Bare"})
            printf("  %-5s %-10s %.1f us\n", side, op,
                   ZqBenchReporter::median(reporter.cpu[std::string(side) + op + "/process_time"]) / 1e3);

    // Both databases are closed before their directory is deleted.
    closeBare();
    stopEngine();
    fs::current_path(saved);
    fs::remove_all(dir);
    return 0;
}
