/* Insert, exact find and next-walk through the table layer on the database
 * module, beside the same operations on bare SQLite: one prepared statement
 * each, one transaction per write, the same WAL and synchronisation
 * settings. Prints the time ratio of each pair at the end. */
#include <benchmark/benchmark.h>
#include <sqlite3.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "zq_free_port.h"
#include "zq_process.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_timer.h"

namespace {

namespace fs = std::filesystem;

const int kRecords = 10000;
const char kVar[] = "0123456789012345678901234567890123456789012345678901234567890123"; /* 64 bytes */

ZQ_Engine_TableDeviceKey keyOf(int n)
{
    ZQ_Engine_TableDeviceKey k;
    memset(&k, 0, sizeof k);
    memcpy(k.user, u"bench", 12);
    snprintf(k.device, sizeof k.device, "device-%08d", n);
    return k;
}

ZQ_Engine_TableDeviceEntry entry()
{
    ZQ_Engine_TableDeviceEntry e;
    memset(&e, 0, sizeof e);
    strcpy(e.type, "phone");
    return e;
}

void finish(void *)
{
    ZQ_Engine_ProcessFinish();
}

/* ---- Through the table layer ---- */

struct Layer {
    ZQ_Res_Handle table{0, 0};
    int next = 0; /* next key to insert */
} layer;

void startEngine(const fs::path &dir)
{
    fs::create_directories(dir / "mods");
    fs::create_symlink(ZQ_SQLITE_MODULE, dir / "mods" / "zq_sqlite_mod.so");
    std::ofstream(dir / "qvl.cfg") << "<?xml version='1.0' encoding='UTF-8' ?>\n<configuration><engine>"
                                   << zqTestHttpXml() << "<modules>"
                                      "<directory type='string' value='"
                                   << (dir / "mods").string()
                                   << "/'/></modules><alerts><log_to_file type='bool' value='0'/></alerts>"
                                      "</engine><module><database><file type='string' value='layer.db'/>"
                                      "</database></module></configuration>\n";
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

void must(int rc)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(bare.db));
        abort();
    }
}

bool insertBare(int n)
{
    auto k = keyOf(n);
    auto e = entry();
    sqlite3_bind_blob(bare.insert, 1, &k, sizeof k, SQLITE_STATIC);
    sqlite3_bind_blob(bare.insert, 2, &e, sizeof e, SQLITE_STATIC);
    sqlite3_bind_blob(bare.insert, 3, kVar, 64, SQLITE_STATIC);
    int rc = sqlite3_step(bare.insert);
    sqlite3_reset(bare.insert);
    return rc == SQLITE_DONE;
}

void openBare()
{
    must(sqlite3_open("bare.db", &bare.db));
    must(sqlite3_exec(bare.db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr));
    must(sqlite3_exec(bare.db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr));
    must(sqlite3_exec(bare.db, "CREATE TABLE t (k BLOB PRIMARY KEY NOT NULL, e BLOB NOT NULL, v BLOB NOT NULL) "
                               "WITHOUT ROWID",
                      nullptr, nullptr, nullptr));
    must(sqlite3_prepare_v2(bare.db, "INSERT INTO t (k, e, v) VALUES (?1, ?2, ?3)", -1, &bare.insert, nullptr));
    must(sqlite3_prepare_v2(bare.db, "SELECT k, e, v FROM t WHERE k = ?1", -1, &bare.exact, nullptr));
    must(sqlite3_prepare_v2(bare.db, "SELECT k, e, v FROM t WHERE k > ?1 ORDER BY k LIMIT 1", -1, &bare.next,
                            nullptr));
    for (; bare.nextKey < kRecords; bare.nextKey++)
        insertBare(bare.nextKey);
}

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
    int n = 0;
    for (auto _ : state) {
        auto key = keyOf((n++ * 7919) % kRecords);
        sqlite3_bind_blob(bare.exact, 1, &key, sizeof key, SQLITE_STATIC);
        if (sqlite3_step(bare.exact) != SQLITE_ROW) {
            state.SkipWithError("find failed");
        } else {
            memcpy(&k, sqlite3_column_blob(bare.exact, 0), sizeof k);
            memcpy(&e, sqlite3_column_blob(bare.exact, 1), sizeof e);
            memcpy(var, sqlite3_column_blob(bare.exact, 2), sqlite3_column_bytes(bare.exact, 2));
        }
        sqlite3_reset(bare.exact);
    }
}

void BareNextWalk(benchmark::State &state)
{
    ZQ_Engine_TableDeviceEntry e;
    char var[ZQ_ENGINE_VAR_MAX_DEVICE];
    auto k = keyOf(0);
    for (auto _ : state) {
        sqlite3_bind_blob(bare.next, 1, &k, sizeof k, SQLITE_TRANSIENT);
        if (sqlite3_step(bare.next) == SQLITE_ROW) {
            memcpy(&k, sqlite3_column_blob(bare.next, 0), sizeof k);
            memcpy(&e, sqlite3_column_blob(bare.next, 1), sizeof e);
            memcpy(var, sqlite3_column_blob(bare.next, 2), sqlite3_column_bytes(bare.next, 2));
        } else {
            k = keyOf(0);
        }
        sqlite3_reset(bare.next);
    }
}

BENCHMARK(LayerInsert);
BENCHMARK(BareInsert);
BENCHMARK(LayerFindExact);
BENCHMARK(BareFindExact);
BENCHMARK(LayerNextWalk);
BENCHMARK(BareNextWalk);

/* Keeps the time per operation of each benchmark for the ratios. */
class Reporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run> &runs) override
    {
        for (const Run &r : runs)
            times[r.benchmark_name()] = r.GetAdjustedRealTime();
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> times;
};

}  // namespace

int main(int argc, char **argv)
{
    fs::path dir = fs::temp_directory_path() / ("zq_table_bench_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::path saved = fs::current_path();
    startEngine(dir);
    openBare();

    benchmark::Initialize(&argc, argv);
    Reporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    printf("\nTable layer on the module / bare SQLite (target below 1.5):\n");
    for (const char *op : {"Insert", "FindExact", "NextWalk"}) {
        auto layerTime = reporter.times.find(std::string("Layer") + op);
        auto bareTime = reporter.times.find(std::string("Bare") + op);
        if (layerTime != reporter.times.end() && bareTime != reporter.times.end() && bareTime->second > 0)
            printf("  %-10s %.2f\n", op, layerTime->second / bareTime->second);
    }

    closeBare();
    stopEngine();
    fs::current_path(saved);
    fs::remove_all(dir);
    return 0;
}
