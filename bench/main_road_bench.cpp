/* Events per second along the engine's main road on the database module:
 * a received message submitted as an event becomes a journal entry, the
 * user's rule is applied (the sender looked up among the contacts) and a
 * delivery-queue record is written; beside it, bare SQLite writing the same
 * rows (one journal row and one queue row per event in one transaction, as
 * the engine writes them: keys in the order-preserving encoding, entries
 * packed as the database module stores them, with the module's WAL,
 * synchronous=FULL and log size settings).
 * Once for one user, once round-robin over 1,000 users with one account and
 * one rule each (far more than the engine's tables of event users, rule
 * users and queue timers are made for, 64). The two sides alternate in
 * short blocks (many interleaved repetitions of 0.1 s by default). Prints
 * the ratio of the rates, by wall and by CPU time, and the CPU time per
 * event at the end, the median and spread of the alternating runs (goal:
 * the engine keeps at least half of bare SQLite's rate), and the average
 * row sizes of both files, which should match. */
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
#include "zq_account.h"
#include "zq_address.h"
#include "zq_event.h"
#include "zq_message.h"
#include "zq_process.h"
#include "zq_queue.h"
#include "zq_rule_store.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_timer.h"
#include "zq_user.h"

namespace {

namespace fs = std::filesystem;

constexpr int kUsers = 1000;
constexpr char kType[] = "BENCHNOTE";
constexpr char kSender[] = "carol@example.org";
const uint32_t kTextItem = ZQ_MESSAGE_ID(1, 1, 1, 0, 2);
const char16_t kSubject[] = u"Lunch";
const char16_t kText[] = u"Noon at the corner, by the fountain?";

void finish(void *)
{
    ZQ_Engine_ProcessFinish();
}

std::u16string userName(int n)
{
    std::string name = "user" + std::to_string(n);
    return std::u16string(name.begin(), name.end());
}

std::string addressOf(int n)
{
    return "555-" + std::to_string(n);
}

ZQ_Engine_TableJournalEntry eventFor(int n)
{
    ZQ_Engine_TableJournalEntry e;
    memset(&e, 0, sizeof e);
    e.type = ZQ_ENGINE_EVENT_RECEIVED;
    strcpy(e.accountType, "MAIL");
    snprintf(e.address, sizeof e.address, "user%d@example.org", n);
    e.originatorType = ZQ_ADDRESS_EMAIL;
    strcpy(e.originator, kSender);
    memcpy(e.subject, kSubject, sizeof kSubject);
    return e;
}

/* ---- Through the engine ---- */

struct Road {
    ZQ_Res_Handle admin{0, 0};
    std::vector<std::u16string> users;
    uint32_t itemsSize = 0; /* the stored form of an event's items */
    int64_t submitted = 0;
} road;

void must(ZQ_RS rs, const char *what)
{
    if (rs != ZQ_RSNoError) {
        fprintf(stderr, "%s: %d\n", what, rs);
        abort();
    }
}

void setUpUser(int n)
{
    const std::u16string name = userName(n);
    ZQ_Res_Handle h{0, 0};
    ZQ_Engine_TableUserEntry *user = nullptr;
    must(ZQ_Engine_UserFind(road.admin, name.c_str(), ZQ_ENGINE_FIND_NEW, nullptr, &user, nullptr, &h), "user");
    must(ZQ_Engine_UserRelease(h, ZQ_ENGINE_RELEASE_COMMIT), "user commit");

    ZQ_Engine_TableAccountEntry *account = nullptr;
    must(ZQ_Engine_AccountFind(road.admin, name.c_str(), kType, addressOf(n).c_str(), ZQ_ENGINE_FIND_NEW, nullptr,
                               nullptr, nullptr, &account, nullptr, &h),
         "account");
    account->flags = ZQ_ENGINE_ACCOUNT_NOTIFIES;
    must(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT), "account commit");

    ZQ_Rule_Owner owner;
    memset(&owner, 0, sizeof owner);
    owner.type = ZQ_RULE_OWNER_USER;
    const ZQ_Time key = {1, 0};
    ZQ_Rule *rule = nullptr;
    must(ZQ_Engine_RuleFind(road.admin, name.c_str(), &owner, &key, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, nullptr,
                            &rule, &h),
         "rule");
    memset(rule, 0, sizeof *rule);
    rule->action = ZQ_RULE_ACTION_NOTIFY;
    strcpy(rule->accountType, kType);
    strcpy(rule->address, addressOf(n).c_str());
    rule->timing = ZQ_RULE_TIMING_IMMEDIATE;
    must(ZQ_Engine_RuleRelease(h, ZQ_ENGINE_RELEASE_COMMIT, nullptr), "rule commit");
    road.users.push_back(name);
}

void startEngine(const fs::path &dir)
{
    fs::create_directories(dir / "mods");
    for (const char *m : {ZQ_SQLITE_MODULE, ZQ_USER_MODULE, ZQ_ACCOUNT_MODULE, ZQ_CONTACT_MODULE, ZQ_RULE_MODULE,
                          ZQ_JOURNAL_MODULE, ZQ_QUEUE_MODULE})
        fs::create_symlink(m, dir / "mods" / fs::path(m).filename());
    std::ofstream(dir / "qvl.cfg") << "<?xml version='1.0' encoding='UTF-8' ?>\n<configuration><engine>"
                                   << zqTestHttpXml() << "<modules>"
                                      "<directory type='string' value='"
                                   << (dir / "mods").string()
                                   << "/'/></modules><alerts><log_to_file type='bool' value='0'/></alerts>"
                                      "</engine><module><database><file type='string' value='road.db'/>"
                                      "</database><users><admin_password type='wstring' value='secret'/></users>"
                                      "</module></configuration>\n";
    fs::current_path(dir);
    must(ZQ_Engine_PreProcess("qvl.cfg"), "start");
    /* Past the first expiry of the engine timer, which starts the queue
     * processing: every new record re-arms the engine timer from then on.
     * Then back to the real clock, by which events are timed. */
    ZQ_Engine_ClockVirtual(TRUE);
    ZQ_Res_Handle timer;
    ZQ_Engine_TimerCreate(ZQ_ENGINE_QUEUE_START_SECS + 1, 0, finish, nullptr, &timer);
    ZQ_Engine_Process();
    ZQ_Engine_ClockVirtual(FALSE);
    must(ZQ_Engine_UserSignOn(ZQ_Res_Handle{0, 0}, u"Administrator", u"secret", &road.admin, nullptr), "sign-on");
    for (int n = 0; n < kUsers; n++)
        setUpUser(n);
}

void stopEngine()
{
    ZQ_Engine_UserSignOff(road.admin);
    ZQ_Engine_ProcessShutdown();
    ZQ_Engine_Process();
    ZQ_Engine_PostProcess();
}

/* One event for the user: the payload made, submitted and let go, as a
 * channel module does. */
bool submit(int n)
{
    ZQ_Engine_TableJournalEntry event = eventFor(n);
    ZQ_Res_Handle msg{0, 0};
    if (ZQ_Engine_MessageCreate(&msg, 0, nullptr) != ZQ_RSNoError)
        return false;
    ZQ_Time when = {0, 0};
    ZQ_RS rs = ZQ_Engine_MessageUnicodeAdd(msg, kTextItem, kText);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Engine_EventSubmit(road.users[static_cast<size_t>(n)].c_str(), &event, msg, &when);
    ZQ_Engine_MessageDestroy(msg);
    if (rs != ZQ_RSNoError)
        return false;
    road.submitted++;
    return true;
}

void EngineRoad(benchmark::State &state)
{
    const int users = static_cast<int>(state.range(0));
    int n = 0;
    for (auto _ : state) {
        if (!submit(n))
            state.SkipWithError("submission failed");
        n = (n + 1) % users;
    }
    state.SetItemsProcessed(state.iterations());
}

/* ---- Bare SQLite ---- */

struct Bare {
    sqlite3 *db = nullptr;
    sqlite3_stmt *journal = nullptr, *queue = nullptr;
    ZQ_Time last{0, 0};
} bare;

void mustSql(int rc)
{
    if (rc != SQLITE_OK && rc != SQLITE_DONE && rc != SQLITE_ROW) {
        fprintf(stderr, "sqlite: %s\n", sqlite3_errmsg(bare.db));
        abort();
    }
}

void openBare()
{
    mustSql(sqlite3_open("bare.db", &bare.db));
    mustSql(sqlite3_exec(bare.db, "PRAGMA journal_mode = WAL", nullptr, nullptr, nullptr));
    mustSql(sqlite3_exec(bare.db, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr));
    mustSql(sqlite3_exec(bare.db, "PRAGMA journal_size_limit = 4194304", nullptr, nullptr, nullptr));
    for (const char *table : {"journal", "queue"}) {
        std::string sql = std::string("CREATE TABLE ") + table +
                          " (k BLOB PRIMARY KEY NOT NULL, e BLOB NOT NULL, v BLOB NOT NULL) WITHOUT ROWID";
        mustSql(sqlite3_exec(bare.db, sql.c_str(), nullptr, nullptr, nullptr));
    }
    mustSql(sqlite3_prepare_v2(bare.db, "INSERT INTO journal (k, e, v) VALUES (?1, ?2, ?3)", -1, &bare.journal,
                               nullptr));
    mustSql(sqlite3_prepare_v2(bare.db, "INSERT INTO queue (k, e, v) VALUES (?1, ?2, ?3)", -1, &bare.queue, nullptr));
    /* The stored form of an event's items, as the journal store writes it. */
    ZQ_Res_Handle msg{0, 0};
    ZQ_Engine_MessageCreate(&msg, 0, nullptr);
    ZQ_Engine_MessageUnicodeAdd(msg, kTextItem, kText);
    char items[1024];
    ZQ_Engine_MessageSerialize(msg, sizeof items, &road.itemsSize, items);
    ZQ_Engine_MessageDestroy(msg);
}

void closeBare()
{
    sqlite3_finalize(bare.journal);
    sqlite3_finalize(bare.queue);
    sqlite3_close(bare.db);
}

/* One row as the database module writes it: the key encoded, the entry
 * packed when that is shorter. */
bool insert(sqlite3_stmt *s, uint16_t table, const void *k, const void *e, const void *v, int vSize)
{
    uint32_t kSize = 0, eSize = 0;
    uint8_t key[512], packed[2048];
    if (ZQ_Engine_TableLayout(table, &kSize, &eSize, nullptr) != ZQ_RSNoError || kSize > sizeof key ||
        eSize > sizeof packed || ZQ_Engine_TableKeyEncode(table, k, key) != ZQ_RSNoError)
        return false;
    const size_t n = zqRecordPack(static_cast<const uint8_t *>(e), eSize, packed);
    sqlite3_bind_blob(s, 1, key, static_cast<int>(kSize), SQLITE_STATIC);
    sqlite3_bind_blob(s, 2, n != 0 ? packed : e, static_cast<int>(n != 0 ? n : eSize), SQLITE_STATIC);
    sqlite3_bind_blob(s, 3, v, vSize, SQLITE_STATIC);
    int rc = sqlite3_step(s);
    sqlite3_reset(s);
    return rc == SQLITE_DONE;
}

/* The same rows as one event of the engine: the journal row keyed by user
 * and time, the queue row by user, account and due time. */
bool writeBare(int n)
{
    ZQ_Time now;
    ZQ_Time_Now(&now);
    if (ZQ_Time_Compare(&now, &bare.last) <= 0) {
        now = bare.last;
        const ZQ_Time step = {0, 1};
        ZQ_Time_Add(&step, &now);
    }
    bare.last = now;
    const std::u16string &user = road.users[static_cast<size_t>(n)];
    ZQ_Engine_TableJournalKey jk;
    memset(&jk, 0, sizeof jk);
    memcpy(jk.user, user.c_str(), user.size() * sizeof(ZQ_WCHAR));
    jk.time = now;
    const ZQ_Engine_TableJournalEntry je = eventFor(n);
    static const char items[1024] = {};
    ZQ_Engine_TableQueueKey qk;
    memset(&qk, 0, sizeof qk);
    memcpy(qk.user, user.c_str(), user.size() * sizeof(ZQ_WCHAR));
    strcpy(qk.accountType, kType);
    strcpy(qk.address, addressOf(n).c_str());
    qk.due = now;
    const ZQ_Engine_TableQueueEntry qe = {now, ZQ_RULE_ACTION_NOTIFY};
    /* One transaction per event, as the engine writes it. */
    if (sqlite3_exec(bare.db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) != SQLITE_OK)
        return false;
    const bool written =
        insert(bare.journal, ZQ_ENGINE_TABLE_JOURNAL, &jk, &je, items, static_cast<int>(road.itemsSize)) &&
        insert(bare.queue, ZQ_ENGINE_TABLE_QUEUE, &qk, &qe, "", 0);
    const char *end = written ? "COMMIT" : "ROLLBACK";
    return sqlite3_exec(bare.db, end, nullptr, nullptr, nullptr) == SQLITE_OK && written;
}

void BareRoad(benchmark::State &state)
{
    const int users = static_cast<int>(state.range(0));
    int n = 0;
    for (auto _ : state) {
        if (!writeBare(n))
            state.SkipWithError("insert failed");
        n = (n + 1) % users;
    }
    state.SetItemsProcessed(state.iterations());
}

/* Process CPU time: whatever thread of the engine works for an event. */
BENCHMARK(EngineRoad)->Arg(1)->Arg(kUsers)->MeasureProcessCPUTime()->UseRealTime();
BENCHMARK(BareRoad)->Arg(1)->Arg(kUsers)->MeasureProcessCPUTime()->UseRealTime();


/* Rows of a table of a database file, and their average key, entry and
 * variable part sizes. */
struct Rows {
    int64_t count = -1;
    double k = 0, e = 0, v = 0;
};

Rows rowsOf(const char *file, const char *table)
{
    sqlite3 *db = nullptr;
    Rows rows;
    if (sqlite3_open_v2(file, &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_stmt *s = nullptr;
        std::string sql = std::string("SELECT count(*), avg(length(k)), avg(length(e)), avg(length(v)) FROM ") + table;
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &s, nullptr) == SQLITE_OK && sqlite3_step(s) == SQLITE_ROW) {
            rows.count = sqlite3_column_int64(s, 0);
            rows.k = sqlite3_column_double(s, 1);
            rows.e = sqlite3_column_double(s, 2);
            rows.v = sqlite3_column_double(s, 3);
        }
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return rows;
}

}  // namespace

int main(int argc, char **argv)
{
    fs::path dir = fs::temp_directory_path() / ("zq_main_road_bench_" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::path saved = fs::current_path();
    startEngine(dir);
    openBare();

    /* Short blocks: nine repetitions of 0.1 s, unless ZQ_BENCH_RUNS or
     * the command line says otherwise. */
    zqBenchInit(&argc, argv, 9, 0.1);
    ZqBenchReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);

    printf("\nEvents per second, the engine's road / bare SQLite:\n");
    for (int users : {1, kUsers}) {
        const std::string arg = "/" + std::to_string(users) + "/process_time/real_time";
        const std::string label = std::to_string(users) + (users == 1 ? " user " : " users");
        reporter.ratio((label + ", wall").c_str(), "BareRoad" + arg, "EngineRoad" + arg, 0.5);
        reporter.cpuRatio((label + ", CPU ").c_str(), "BareRoad" + arg, "EngineRoad" + arg);
    }
    printf("CPU time per event (median of the runs):\n");
    for (int users : {1, kUsers})
        for (const char *side : {"EngineRoad", "BareRoad"}) {
            const auto &c = reporter.cpu[side + ("/" + std::to_string(users) + "/process_time/real_time")];
            printf("  %-10s %4d user%s %.1f us\n", side, users, users == 1 ? ": " : "s:",
                   ZqBenchReporter::median(c) / 1e3);
        }

    /* Every event left its two rows in the engine's database file; both
     * files hold rows of the same sizes. */
    printf("  %lld events\n", static_cast<long long>(road.submitted));
    for (const char *file : {"road.db", "bare.db"})
        for (const char *table : {"journal", "queue"}) {
            const Rows r = rowsOf(file, table);
            printf("  %-7s %-7s %lld rows, average sizes: key %.1f, entry %.1f, variable part %.1f bytes\n", file,
                   table, static_cast<long long>(r.count), r.k, r.e, r.v);
        }

    closeBare();
    stopEngine();
    fs::current_path(saved);
    fs::remove_all(dir);
    return 0;
}
