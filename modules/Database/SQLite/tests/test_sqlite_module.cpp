/* The database module beyond the shared contract: the file it keeps, its
 * refusal of databases it cannot read, I/O failures and crashes. */
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "zq_free_port.h"
#include "sqlite_test.h"
#include "zq_table.h"

namespace {

using namespace sqlite_test;

using SqliteModule = SqliteDir;

ZQ_Engine_TableDeviceKey deviceKey(const std::u16string &user, int n)
{
    ZQ_Engine_TableDeviceKey key;
    memset(&key, 0, sizeof key);
    memcpy(key.user, user.c_str(), (user.size() + 1) * 2);
    snprintf(key.device, sizeof key.device, "device-%06d", n);
    return key;
}

ZQ_Engine_TableDeviceEntry deviceEntry(int n)
{
    ZQ_Engine_TableDeviceEntry entry;
    memset(&entry, 0, sizeof entry);
    snprintf(entry.type, sizeof entry.type, "type %d", n);
    return entry;
}

ZQ_RS findDevice(ZQ_Res_Handle table, ZQ_Engine_TableDeviceKey key, ZQ_Engine_TableDeviceEntry *entry,
                 std::string *var)
{
    char buffer[ZQ_ENGINE_VAR_MAX_DEVICE];
    uint32_t size = 0;
    ZQ_RS rs = ZQ_Engine_TableFind(table, ZQ_ENGINE_FIND_EXACT, nullptr, &key, entry, sizeof buffer, &size, buffer);
    if (rs == ZQ_RSNoError && var)
        var->assign(buffer, size);
    return rs;
}

/* Runs a statement on the database file directly; returns the first column
 * of the first row as text. */
std::string sql(const char *file, const char *statement)
{
    sqlite3 *db = nullptr;
    std::string result;
    EXPECT_EQ(sqlite3_open(file, &db), SQLITE_OK);
    sqlite3_stmt *s = nullptr;
    EXPECT_EQ(sqlite3_prepare_v2(db, statement, -1, &s, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    int rc = sqlite3_step(s);
    if (rc == SQLITE_ROW && sqlite3_column_text(s, 0))
        result = reinterpret_cast<const char *>(sqlite3_column_text(s, 0));
    else
        EXPECT_EQ(rc, SQLITE_DONE) << sqlite3_errmsg(db);
    sqlite3_finalize(s);
    sqlite3_close(db);
    return result;
}

TEST_F(SqliteModule, RecordsOutliveTheEngineInAWriteAheadLoggedFile)
{
    startEngine();
    ZQ_Res_Handle table;
    ASSERT_EQ(ZQ_Engine_TableOpen(ZQ_ENGINE_TABLE_DEVICES, &table), ZQ_RSNoError);
    auto key = deviceKey(u"alice", 1);
    auto entry = deviceEntry(1);
    ASSERT_EQ(ZQ_Engine_TableInsert(table, 0, nullptr, &key, &entry, 5, "items"), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_TableClose(table), ZQ_RSNoError);
    ASSERT_NE(findAlert(204), nullptr) << "no alert that the database was opened";
    stopEngine();

    EXPECT_TRUE(fs::exists(dir / "test.db"));
    EXPECT_EQ(sql("test.db", "PRAGMA journal_mode"), "wal");
    EXPECT_EQ(sql("test.db", "SELECT value FROM meta WHERE name = 'schema_version'"), "1");
    EXPECT_EQ(sql("test.db", "SELECT value FROM meta WHERE name = 'devices.entry_size'"),
              std::to_string(sizeof(ZQ_Engine_TableDeviceEntry)));

    startEngine();
    ASSERT_EQ(ZQ_Engine_TableOpen(ZQ_ENGINE_TABLE_DEVICES, &table), ZQ_RSNoError);
    ZQ_Engine_TableDeviceEntry found;
    std::string var;
    ASSERT_EQ(findDevice(table, key, &found, &var), ZQ_RSNoError);
    EXPECT_STREQ(found.type, "type 1");
    EXPECT_EQ(var, "items");
    ASSERT_EQ(ZQ_Engine_TableClose(table), ZQ_RSNoError);
}

TEST_F(SqliteModule, TheDefaultFileIsBesideTheConfiguration)
{
    std::ofstream(dir / "qvl.cfg") << "<?xml version='1.0' encoding='UTF-8' ?>\n<configuration><engine>" << zqTestHttpXml() << "<modules>"
                                      "<directory type='string' value='"
                                   << (dir / "mods").string() << "/'/></modules></engine></configuration>\n";
    startEngine();
    ZQ_Res_Handle table;
    EXPECT_EQ(ZQ_Engine_TableOpen(ZQ_ENGINE_TABLE_USERS, &table), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_TableClose(table), ZQ_RSNoError);
    EXPECT_TRUE(fs::exists(dir / "qvl.db"));
}

/* A database written for another schema or other record sizes, or a file
 * that is no database: the module refuses to start, says why, and no table
 * has a back-end. */
TEST_F(SqliteModule, RefusesDatabasesItCannotRead)
{
    struct {
        const char *name;
        const char *change; /* SQL on a good database; NULL: overwrite the file */
        const char *reason;
    } cases[] = {
        {"schema version", "UPDATE meta SET value = 2 WHERE name = 'schema_version'", "schema version 2"},
        {"entry size", "UPDATE meta SET value = value + 4 WHERE name = 'journal.entry_size'", "journal"},
        {"key size gone", "DELETE FROM meta WHERE name = 'rules.key_size'", "rules"},
        {"no database", nullptr, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove("test.db");
        fs::remove("test.db-wal");
        fs::remove("test.db-shm");
        startEngine();
        stopEngine();
        if (c.change) {
            sql("test.db", c.change);
        } else {
            fs::remove("test.db-wal");
            fs::remove("test.db-shm");
            std::ofstream("test.db", std::ios::trunc) << std::string(8192, 'x');
        }
        alerts().clear();
        startEngine();
        const Alert *a = findAlert(205);
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(a->params.size(), 2u);
        EXPECT_EQ(narrow(a->params[0]), "test.db");
        EXPECT_NE(narrow(a->params[1]).find(c.reason), std::string::npos) << narrow(a->params[1]);
        ZQ_Res_Handle table;
        EXPECT_EQ(ZQ_Engine_TableOpen(ZQ_ENGINE_TABLE_JOURNAL, &table), ZQ_RSNotInitialized);
        stopEngine();
    }
}

/* A write the file system refuses fails with a status and an alert, and
 * leaves no part of the record behind. */
TEST_F(SqliteModule, AFailedWriteIsReportedAndLeavesNothing)
{
    startEngine();
    ZQ_Res_Handle table;
    ASSERT_EQ(ZQ_Engine_TableOpen(ZQ_ENGINE_TABLE_DEVICES, &table), ZQ_RSNoError);
    std::string big(ZQ_ENGINE_VAR_MAX_DEVICE, 'i');
    auto entry = deviceEntry(0);
    auto first = deviceKey(u"a", 0);
    ASSERT_EQ(ZQ_Engine_TableInsert(table, 0, nullptr, &first, &entry, 0, nullptr), ZQ_RSNoError);

    struct stat db, wal;
    ASSERT_EQ(stat("test.db", &db), 0);
    ASSERT_EQ(stat("test.db-wal", &wal), 0);
    struct rlimit saved, limited;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
    limited = saved;
    limited.rlim_cur = static_cast<rlim_t>(std::max(db.st_size, wal.st_size) + 3 * 4200);
    sighandler_t old = signal(SIGXFSZ, SIG_IGN);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limited), 0);
    int failedAt = -1;
    ZQ_RS rs = ZQ_RSNoError;
    for (int n = 1; n < 200 && failedAt < 0; n++) {
        auto key = deviceKey(u"a", n);
        rs = ZQ_Engine_TableInsert(table, 0, nullptr, &key, &entry, static_cast<uint32_t>(big.size()), big.data());
        if (rs != ZQ_RSNoError)
            failedAt = n;
    }
    setrlimit(RLIMIT_FSIZE, &saved);
    signal(SIGXFSZ, old);

    ASSERT_GT(failedAt, 0) << "no write failed";
    EXPECT_EQ(rs, ZQ_RSDatabaseCallFailed);
    EXPECT_NE(findAlert(211), nullptr) << "no alert for the failed insert";
    ZQ_Engine_TableDeviceEntry found;
    EXPECT_EQ(findDevice(table, deviceKey(u"a", failedAt), &found, nullptr), ZQ_RSNotFound);
    for (int n = 0; n < failedAt; n++)
        EXPECT_EQ(findDevice(table, deviceKey(u"a", n), &found, nullptr), ZQ_RSNoError) << n;
    /* with room again the same write succeeds */
    auto key = deviceKey(u"a", failedAt);
    EXPECT_EQ(ZQ_Engine_TableInsert(table, 0, nullptr, &key, &entry, static_cast<uint32_t>(big.size()), big.data()),
              ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_TableClose(table), ZQ_RSNoError);
}

/* A process killed in the middle of a stream of writes: the database opens,
 * is intact, and holds every write that was acknowledged. */
TEST_F(SqliteModule, EveryAcknowledgedWriteSurvivesAKill)
{
    int acks[2];
    ASSERT_EQ(pipe(acks), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(acks[0]);
        if (ZQ_Engine_PreProcess("qvl.cfg") != ZQ_RSNoError)
            _exit(2);
        ZQ_Engine_ClockVirtual(TRUE);
        ZQ_Res_Handle timer, table;
        ZQ_Engine_TimerCreate(1, 0, finishTimer, nullptr, &timer);
        ZQ_Engine_Process();
        if (ZQ_Engine_TableOpen(ZQ_ENGINE_TABLE_DEVICES, &table) != ZQ_RSNoError)
            _exit(3);
        auto entry = deviceEntry(7);
        for (int n = 0;; n++) {
            auto key = deviceKey(u"writer", n);
            if (ZQ_Engine_TableInsert(table, 0, nullptr, &key, &entry, 6, "stream") != ZQ_RSNoError)
                _exit(4);
            if (write(acks[1], &n, sizeof n) != sizeof n)
                _exit(5);
        }
    }
    close(acks[1]);
    int n = -1, last = -1;
    while (read(acks[0], &n, sizeof n) == sizeof n) {
        last = n;
        if (last == 150)
            kill(child, SIGKILL);
    }
    close(acks[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child ended with " << status;
    ASSERT_GE(last, 150);

    startEngine();
    ZQ_Res_Handle table;
    ASSERT_EQ(ZQ_Engine_TableOpen(ZQ_ENGINE_TABLE_DEVICES, &table), ZQ_RSNoError);
    for (int k = 0; k <= last; k++) {
        ZQ_Engine_TableDeviceEntry found;
        std::string var;
        ASSERT_EQ(findDevice(table, deviceKey(u"writer", k), &found, &var), ZQ_RSNoError) << "write " << k;
        EXPECT_EQ(var, "stream");
    }
    EXPECT_EQ(ZQ_Engine_TableClose(table), ZQ_RSNoError);
    stopEngine();
    EXPECT_EQ(sql("test.db", "PRAGMA integrity_check"), "ok");
}

}  // namespace
