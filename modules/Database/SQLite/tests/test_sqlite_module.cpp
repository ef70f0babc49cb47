/* The database module beyond the shared contract: the file it keeps, its
 * refusal of databases it cannot read, I/O failures and crashes. */
#include <gtest/gtest.h>

#include <signal.h>
#include <sqlite3.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "sqlite_sync_count.h"
#include "zq_free_port.h"
#include "sqlite_test.h"
#include "zq_table.h"

namespace {

using namespace sqlite_test;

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

/* Writes the device with the items "items" on the started engine. */
void insertDevice(const ZQ_Engine_TableDeviceKey &key, const ZQ_Engine_TableDeviceEntry &entry)
{
    ZQ_Res_Handle table;
    ASSERT_EQ(ZQ_Engine_TableOpen(ZQ_ENGINE_TABLE_DEVICES, &table), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_TableInsert(table, 0, nullptr, &key, &entry, 5, "items"), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_TableClose(table), ZQ_RSNoError);
}

/* Alice's device 1: the row the tests that restart the engine store and
 * read back. */
const ZQ_Engine_TableDeviceKey kAliceKey = deviceKey(u"alice", 1);
const ZQ_Engine_TableDeviceEntry kAliceEntry = deviceEntry(1);

class SqliteModule : public SqliteDir {
protected:
    /* Stores Alice's device 1 with the items "items" on a run of the engine
     * of its own. */
    void storeAliceDevice()
    {
        startEngine();
        insertDevice(kAliceKey, kAliceEntry);
        stopEngine();
    }
    /* Starts the engine and reads Alice's device 1 back; the engine stays
     * running. */
    void readAliceDevice(ZQ_Engine_TableDeviceEntry *found, std::string *var)
    {
        startEngine();
        ZQ_Res_Handle table;
        ASSERT_EQ(ZQ_Engine_TableOpen(ZQ_ENGINE_TABLE_DEVICES, &table), ZQ_RSNoError);
        ASSERT_EQ(findDevice(table, kAliceKey, found, var), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_TableClose(table), ZQ_RSNoError);
    }
};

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

/* Runs the statements on the file directly. */
void sqlExec(const char *file, const char *statements)
{
    sqlite3 *db = nullptr;
    ASSERT_EQ(sqlite3_open(file, &db), SQLITE_OK);
    char *error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, statements, nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
}

/* Version 1's record sizes of the two tables whose entries grew since
 * (content types, character sets and Content-IDs of files and parts). */
const char kVersion1Sizes[] = "UPDATE meta SET value = 692 WHERE name = 'files.entry_size';"
                              "UPDATE meta SET value = 676 WHERE name = 'file_parts.entry_size';";

TEST_F(SqliteModule, RecordsOutliveTheEngineInAWriteAheadLoggedFile)
{
    storeAliceDevice();
    ASSERT_NE(findAlert(204), nullptr) << "no alert that the database was opened";

    EXPECT_TRUE(fs::exists(dir / "test.db"));
    EXPECT_EQ(sql("test.db", "PRAGMA journal_mode"), "wal");
    /* Marked as ours ("QVLD"), with its schema version. */
    EXPECT_EQ(sql("test.db", "PRAGMA application_id"), std::to_string(0x51564C44));
    EXPECT_EQ(sql("test.db", "PRAGMA user_version"), "2");
    EXPECT_EQ(sql("test.db", "SELECT value FROM meta WHERE name = 'devices.entry_size'"),
              std::to_string(sizeof(ZQ_Engine_TableDeviceEntry)));

    ZQ_Engine_TableDeviceEntry found;
    std::string var;
    ASSERT_NO_FATAL_FAILURE(readAliceDevice(&found, &var));
    EXPECT_STREQ(found.type, "type 1");
    EXPECT_EQ(var, "items");
}

/* The bytes as an SQL blob literal. */
std::string blobLiteral(const void *data, size_t size)
{
    std::string out = "X'";
    char hex[3];
    for (size_t i = 0; i < size; i++) {
        snprintf(hex, sizeof hex, "%02X", static_cast<const uint8_t *>(data)[i]);
        out += hex;
    }
    return out + "'";
}

/* Entries are stored packed (their zero runs folded); an entry stored whole,
 * as every database from before packing holds them, reads the same; a
 * damaged packed entry fails the find with an alert and leaves the
 * caller's record as it was. */
TEST_F(SqliteModule, EntriesAreStoredPackedAndWholeOnesAreReadToo)
{
    storeAliceDevice();
    const ZQ_Engine_TableDeviceEntry &entry = kAliceEntry;
    const int stored = std::stoi(sql("test.db", "SELECT length(e) FROM devices"));
    EXPECT_LT(stored, static_cast<int>(sizeof entry) / 2) << "not packed";

    struct {
        const char *what;
        std::string blob;
        ZQ_RS rs;
    } cases[] = {
        {"whole", blobLiteral(&entry, sizeof entry), ZQ_RSNoError},
        {"packed, short of the entry", "X'0174'", ZQ_RSDatabaseCallFailed},
        {"packed, a length cut", "X'0574797065'", ZQ_RSDatabaseCallFailed},
        {"whole but one byte", blobLiteral(&entry, sizeof entry - 1), ZQ_RSDatabaseCallFailed},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        sqlExec("test.db", ("UPDATE devices SET e = " + c.blob).c_str());
        startEngine();
        ZQ_Res_Handle table;
        ASSERT_EQ(ZQ_Engine_TableOpen(ZQ_ENGINE_TABLE_DEVICES, &table), ZQ_RSNoError);
        ZQ_Engine_TableDeviceEntry found;
        memset(&found, 0x5A, sizeof found);
        std::string var;
        EXPECT_EQ(findDevice(table, kAliceKey, &found, &var), c.rs);
        if (c.rs == ZQ_RSNoError) {
            EXPECT_EQ(memcmp(&found, &entry, sizeof entry), 0);
            EXPECT_EQ(var, "items");
        } else {
            ZQ_Engine_TableDeviceEntry untouched;
            memset(&untouched, 0x5A, sizeof untouched);
            EXPECT_EQ(memcmp(&found, &untouched, sizeof found), 0) << "the caller's record changed";
            const Alert *a = findAlert(214);
            ASSERT_NE(a, nullptr);
        }
        ASSERT_EQ(ZQ_Engine_TableClose(table), ZQ_RSNoError);
        stopEngine();
    }
}

/* A database of ours from before the mark (its schema version, 1, in the
 * meta table, no application id) is ours: it gets the mark and this
 * schema version, and keeps its rows. */
TEST_F(SqliteModule, ADatabaseOfOursFromBeforeTheMarkIsMarkedAndKept)
{
    configure("test.db", 1);
    storeAliceDevice();
    sqlExec("test.db", "PRAGMA application_id = 0; PRAGMA user_version = 0; "
                       "INSERT INTO meta (name, value) VALUES ('schema_version', 1)");
    sqlExec("test.db", kVersion1Sizes);

    ZQ_Engine_TableDeviceEntry found;
    std::string var;
    ASSERT_NO_FATAL_FAILURE(readAliceDevice(&found, &var));
    EXPECT_EQ(var, "items");
    stopEngine();
    EXPECT_EQ(sql("test.db", "PRAGMA application_id"), std::to_string(0x51564C44));
    EXPECT_EQ(sql("test.db", "PRAGMA user_version"), "2");
    EXPECT_EQ(sql("test.db", "SELECT count(*) FROM meta WHERE name = 'schema_version'"), "0");
}

/* A file part's entry as schema version 1 laid it out: content type (64
 * bytes), character set (16), disposition (16), Content-ID (64), the name's
 * type (u32) and the name (a file name of 260 bytes or a subject of 256
 * UTF-16 units). */
std::string version1Part(const std::string &type, const std::string &charset, const std::string &id,
                         const std::string &fileName)
{
    std::string e(676, '\0');
    e.replace(0, type.size(), type);
    e.replace(64, charset.size(), charset);
    e.replace(80, 10, "attachment");
    e.replace(96, id.size(), id);
    e.replace(164, fileName.size(), fileName);
    return e;
}

std::string partKey(const char *file, const char *label)
{
    ZQ_Engine_TableFilePartKey key;
    memset(&key, 0, sizeof key);
    memcpy(key.user, u"alice", 12);
    snprintf(key.file, sizeof key.file, "%s", file);
    snprintf(key.label, sizeof key.label, "%s", label);
    std::string encoded(sizeof key, '\0');
    EXPECT_EQ(ZQ_Engine_TableKeyEncode(ZQ_ENGINE_TABLE_FILE_PARTS, &key, &encoded[0]), ZQ_RSNoError);
    return encoded;
}

/* A database of schema version 1 is brought to version 2 at start: the
 * entries of file parts (and files) widened with every field kept, the
 * record sizes and the version set, other tables untouched; a version 1
 * entry that cannot be read refuses the start and leaves the database as
 * it was, all of it. */
TEST_F(SqliteModule, AVersion1DatabaseIsUpgradedAtStartInOneTransaction)
{
    storeAliceDevice();
    const std::string longType = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
    const std::string parts[][4] = {
        {"1", std::string(longType, 0, 63), "utf-8", "a@example.org"},
        {"2", "text/plain", "iso-8859-15", std::string(63, 'i')},
    };
    std::string statements = std::string("PRAGMA user_version = 1;") + kVersion1Sizes;
    for (const auto &p : parts) {
        const std::string key = partKey("mail", p[0].c_str()), entry = version1Part(p[1], p[2], p[3], "x.xlsx");
        statements += "INSERT INTO file_parts VALUES (" + blobLiteral(key.data(), key.size()) + ", " +
                      blobLiteral(entry.data(), entry.size()) + ", X'');";
    }
    sqlExec("test.db", statements.c_str());
    const std::string devices = sql("test.db", "SELECT hex(k) || hex(e) || hex(v) FROM devices");

    /* An entry that does not unpack to version 1's size, after the good
     * ones: nothing changes. */
    const std::string bad = partKey("mail", "3");
    sqlExec("test.db", ("INSERT INTO file_parts VALUES (" + blobLiteral(bad.data(), bad.size()) + ", X'0174', X'')")
                           .c_str());
    const std::string before = sql("test.db", "SELECT group_concat(hex(e)) FROM file_parts");
    std::string reason;
    EXPECT_EQ(startRefused(&reason), ZQ_RSInvalidVersion);
    EXPECT_NE(reason.find("a record of table file_parts cannot be read"), std::string::npos) << reason;
    EXPECT_EQ(sql("test.db", "PRAGMA user_version"), "1");
    EXPECT_EQ(sql("test.db", "SELECT value FROM meta WHERE name = 'file_parts.entry_size'"), "676");
    EXPECT_EQ(sql("test.db", "SELECT group_concat(hex(e)) FROM file_parts"), before);

    sqlExec("test.db", ("DELETE FROM file_parts WHERE k = " + blobLiteral(bad.data(), bad.size())).c_str());
    startEngine();
    ZQ_Res_Handle table;
    ASSERT_EQ(ZQ_Engine_TableOpen(ZQ_ENGINE_TABLE_FILE_PARTS, &table), ZQ_RSNoError);
    for (const auto &p : parts) {
        SCOPED_TRACE(p[0]);
        ZQ_Engine_TableFilePartKey key;
        ZQ_Engine_TableFilePartEntry entry;
        ASSERT_EQ(ZQ_Engine_TableKeyDecode(ZQ_ENGINE_TABLE_FILE_PARTS, partKey("mail", p[0].c_str()).data(), &key),
                  ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_TableFind(table, ZQ_ENGINE_FIND_EXACT, nullptr, &key, &entry, 0, nullptr, nullptr),
                  ZQ_RSNoError);
        EXPECT_EQ(entry.mimeType, p[1]);
        EXPECT_EQ(entry.charSet, p[2]);
        EXPECT_STREQ(entry.disposition, "attachment");
        EXPECT_EQ(entry.id, p[3]);
        EXPECT_EQ(entry.nameType, 0u);
        EXPECT_STREQ(entry.name.fileName, "x.xlsx");
        /* The whole content type fits now. */
        snprintf(entry.mimeType, sizeof entry.mimeType, "%s", longType.c_str());
        ASSERT_EQ(ZQ_Engine_TableUpdate(table, 0, nullptr, &key, &entry, 0, nullptr), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_TableFind(table, ZQ_ENGINE_FIND_EXACT, nullptr, &key, &entry, 0, nullptr, nullptr),
                  ZQ_RSNoError);
        EXPECT_EQ(entry.mimeType, longType);
    }
    ASSERT_EQ(ZQ_Engine_TableClose(table), ZQ_RSNoError);
    stopEngine();
    EXPECT_EQ(sql("test.db", "PRAGMA user_version"), "2");
    EXPECT_EQ(sql("test.db", "SELECT value FROM meta WHERE name = 'file_parts.entry_size'"),
              std::to_string(sizeof(ZQ_Engine_TableFilePartEntry)));
    EXPECT_EQ(sql("test.db", "SELECT value FROM meta WHERE name = 'files.entry_size'"),
              std::to_string(sizeof(ZQ_Engine_TableFileEntry)));
    EXPECT_EQ(sql("test.db", "SELECT hex(k) || hex(e) || hex(v) FROM devices"), devices);
    /* Started again: nothing more to do. */
    startEngine();
    stopEngine();
    EXPECT_EQ(sql("test.db", "PRAGMA user_version"), "2");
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

/* The whole file as bytes. */
std::string fileBytes(const fs::path &path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void removeDatabase(const char *file)
{
    for (const char *suffix : {"", "-wal", "-shm"})
        fs::remove(std::string(file) + suffix);
}


/* Files the module refuses at start, each made as it is met in the field:
 * the start-up of the engine ends with the module's status, the reason is
 * the one the host prints, no table has a back-end, and a file that is not
 * ours is left as it was. */
TEST_F(SqliteModule, RefusesWhatItCannotUseAndEndsTheStart)
{
    enum class Make {
        Ours,        /* a database of this program, then the statements */
        Bytes,       /* 8 KiB of text */
        Corrupt,     /* a database of this program, its first page's b-tree overwritten */
        Foreign,     /* a database another program made with the statements */
        NoDirectory, /* a file in a directory that does not exist */
        FullDisk,    /* an empty file, and no room to write */
    };
    struct {
        const char *name;
        Make make;
        const char *statements;
        ZQ_RS expected;
        const char *reason;
    } cases[] = {
        {"newer schema version", Make::Ours, "PRAGMA user_version = 3", ZQ_RSInvalidVersion,
         "schema version 3 found, 2 expected"},
        {"no schema version", Make::Ours, "PRAGMA user_version = 0", ZQ_RSInvalidVersion,
         "schema version 0 found, 2 expected"},
        {"entry size", Make::Ours, "UPDATE meta SET value = value + 4 WHERE name = 'journal.entry_size'",
         ZQ_RSInvalidVersion, "records of table journal"},
        {"key size gone", Make::Ours, "DELETE FROM meta WHERE name = 'rules.key_size'", ZQ_RSInvalidVersion,
         "records of table rules"},
        {"table gone", Make::Ours, "DROP TABLE queue", ZQ_RSInvalidVersion, "table queue is missing"},
        {"a column renamed", Make::Ours, "ALTER TABLE users RENAME COLUMN e TO entry", ZQ_RSInvalidVersion,
         "table users has the columns (k BLOB PRIMARY KEY NOT NULL, entry BLOB NOT NULL, v BLOB NOT NULL), this "
         "program uses (k BLOB PRIMARY KEY NOT NULL, e BLOB NOT NULL, v BLOB NOT NULL)"},
        {"a column more", Make::Ours, "ALTER TABLE journal ADD COLUMN seen INTEGER", ZQ_RSInvalidVersion,
         "table journal has the columns (k BLOB PRIMARY KEY NOT NULL, e BLOB NOT NULL, v BLOB NOT NULL, seen "
         "INTEGER)"},
        {"a column fewer", Make::Ours, "ALTER TABLE journal DROP COLUMN v", ZQ_RSInvalidVersion,
         "table journal has the columns (k BLOB PRIMARY KEY NOT NULL, e BLOB NOT NULL), this program uses"},
        {"another table in its place", Make::Ours,
         "DROP TABLE users; CREATE TABLE users (name TEXT, password TEXT)", ZQ_RSInvalidVersion,
         "table users has the columns (name TEXT, password TEXT)"},
        {"the record sizes' table changed", Make::Ours, "ALTER TABLE meta RENAME COLUMN value TO size",
         ZQ_RSInvalidVersion, "table meta has the columns (name TEXT PRIMARY KEY NOT NULL, size INTEGER NOT NULL)"},
        {"no database", Make::Bytes, nullptr, ZQ_RSDatabaseCallFailed, "the file is not an SQLite database"},
        {"corrupt", Make::Corrupt, nullptr, ZQ_RSDatabaseCallFailed, "the file is corrupt"},
        {"another program's tables", Make::Foreign,
         "CREATE TABLE customers (name TEXT); INSERT INTO customers VALUES ('Ann')", ZQ_RSFormatNotSupported,
         "the file is a database of another program (application id 0x00000000, 1 schema objects)"},
        {"another program's mark", Make::Foreign, "PRAGMA application_id = 42", ZQ_RSFormatNotSupported,
         "application id 0x0000002a, 0 schema objects"},
        {"missing directory", Make::NoDirectory, nullptr, ZQ_RSOSCallFailed,
         "cannot open the file: No such file or directory"},
        {"full disk", Make::FullDisk, nullptr, ZQ_RSDatabaseCallFailed, "disk"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        removeDatabase("test.db");
        configure(c.make == Make::NoDirectory ? "missing/test.db" : "test.db", 1);
        switch (c.make) {
        case Make::Ours:
        case Make::Corrupt:
            startEngine();
            stopEngine();
            if (c.make == Make::Ours) {
                sqlExec("test.db", c.statements);
            } else {
                std::fstream f("test.db", std::ios::in | std::ios::out | std::ios::binary);
                f.seekp(100);
                f << std::string(4096 - 100, '\xA5');
            }
            break;
        case Make::Bytes:
            std::ofstream("test.db", std::ios::trunc) << std::string(8192, 'x');
            break;
        case Make::Foreign:
            sqlExec("test.db", c.statements);
            break;
        case Make::FullDisk:
            std::ofstream("test.db", std::ios::trunc);
            break;
        case Make::NoDirectory:
            break;
        }
        const std::string before = fileBytes("test.db");
        /* Readable by others, as another program may leave its file. */
        const fs::perms shared = fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                 fs::perms::others_read;
        if (c.make == Make::Foreign || c.make == Make::Bytes)
            fs::permissions("test.db", shared);
        alerts().clear();
        std::string reason;
        ZQ_RS rs = startRefused(&reason, c.make == Make::FullDisk ? 2048 : 0);
        EXPECT_EQ(rs, c.expected) << reason;
        const std::string file = c.make == Make::NoDirectory ? "missing/test.db" : "test.db";
        EXPECT_EQ(reason.rfind("could not open database " + file + "; ", 0), 0u) << reason;
        EXPECT_NE(reason.find(c.reason), std::string::npos) << reason;
        /* The message of the failing call, not of a call after it. */
        EXPECT_EQ(reason.find("not an error"), std::string::npos) << reason;
        const Alert *a = findAlert(205);
        ASSERT_NE(a, nullptr);
        ASSERT_EQ(a->params.size(), 2u);
        EXPECT_NE(reason.find(narrow(a->params[1])), std::string::npos) << reason;
        if (c.make == Make::Foreign || c.make == Make::Bytes) {
            EXPECT_TRUE(fileBytes("test.db") == before) << "the file was changed";
            EXPECT_EQ(fs::status("test.db").permissions() & fs::perms::all, shared) << "its mode was changed";
            EXPECT_FALSE(fs::exists("test.db-wal"));
        }
        if (c.make == Make::NoDirectory) {
            EXPECT_FALSE(fs::exists("missing"));
        }
    }
    /* An empty file becomes a database of ours. */
    removeDatabase("test.db");
    configure("test.db", 1);
    std::ofstream("test.db", std::ios::trunc);
    startEngine();
    stopEngine();
    EXPECT_EQ(sql("test.db", "PRAGMA application_id"), std::to_string(0x51564C44));
}

/* Who holds the database while the engine starts. */
enum class Holder {
    Engine,  /* another engine on the same file */
    Program, /* another program, with SQLite's exclusive lock */
};

/* Starts a process that holds the database and writes a byte to ready when
 * it does. It lets go after a moment (forMoment) or when it reads a byte
 * from release; then it ends with 0. */
pid_t holdDatabase(Holder holder, bool forMoment, int ready, int release)
{
    pid_t child = fork();
    if (child != 0)
        return child;
    char byte = 1;
    if (holder == Holder::Engine) {
        if (ZQ_Engine_PreProcess("qvl.cfg") != ZQ_RSNoError)
            _exit(2);
        ZQ_Engine_ClockVirtual(TRUE);
        ZQ_Res_Handle timer, table;
        ZQ_Engine_TimerCreate(1, 0, finishTimer, nullptr, &timer);
        if (ZQ_Engine_Process() != ZQ_RSNoError || ZQ_Engine_TableOpen(ZQ_ENGINE_TABLE_USERS, &table) != ZQ_RSNoError)
            _exit(3);
        ZQ_Engine_TableClose(table);
    }
    sqlite3 *db = nullptr;
    if (holder == Holder::Program &&
        (sqlite3_open("test.db", &db) != SQLITE_OK ||
         sqlite3_exec(db, "PRAGMA locking_mode = EXCLUSIVE; BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK))
        _exit(4);
    if (write(ready, &byte, 1) != 1)
        _exit(5);
    if (forMoment)
        usleep(300 * 1000);
    else if (read(release, &byte, 1) != 1)
        _exit(6);
    if (holder == Holder::Engine) {
        ZQ_Engine_ProcessShutdown();
        ZQ_Engine_Process();
        ZQ_Engine_PostProcess();
    } else {
        sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    _exit(0);
}

/* A lock held at start: waited for while the configured time lasts; a
 * second engine on the file that stays is refused, and so is a program
 * that keeps SQLite's lock. */
TEST_F(SqliteModule, LocksHeldAtStartAreWaitedForThenRefused)
{
    struct {
        const char *name;
        Holder holder;
        bool forMoment;
        ZQ_RS expected;
        const char *reason;
    } cases[] = {
        {"an engine for a moment", Holder::Engine, true, ZQ_RSNoError, ""},
        {"a second engine", Holder::Engine, false, ZQ_RSInUse,
         "the database is in use by another engine (its lock on the file stayed for 1 s)"},
        {"a program for a moment", Holder::Program, true, ZQ_RSNoError, ""},
        {"a program that keeps its lock", Holder::Program, false, ZQ_RSDatabaseCallFailed,
         "another program kept the file locked (database is locked)"},
    };
    startEngine();
    stopEngine();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        /* The holder waits for no lock of its own. */
        configure("test.db", 1);
        int ready[2], release[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(release), 0);
        pid_t child = holdDatabase(c.holder, c.forMoment, ready[1], release[0]);
        ASSERT_GE(child, 0);
        char byte = 0;
        ASSERT_EQ(read(ready[0], &byte, 1), 1) << "the holder did not take the database";
        /* A moment is well within the wait; a lock that stays outlasts it. */
        configure("test.db", c.forMoment ? 60 : 1);
        alerts().clear();
        std::string reason;
        EXPECT_EQ(startRefused(&reason), c.expected) << reason;
        if (c.expected != ZQ_RSNoError) {
            EXPECT_EQ(reason, std::string("could not open database test.db; ") + c.reason);
        }
        ASSERT_EQ(write(release[1], &byte, 1), 1);
        int status = -1;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        for (int fd : {ready[0], ready[1], release[0], release[1]})
            close(fd);
    }
    /* With the holders gone the file is the engine's. */
    configure("test.db", 1);
    startEngine();
    EXPECT_NE(findAlert(204), nullptr);
}

/* Records of one journal entry and its two queue records, as an event
 * submission writes them. */
struct EventRows {
    ZQ_Engine_TableJournalKey journal;
    ZQ_Engine_TableJournalEntry journalEntry;
    ZQ_Engine_TableQueueKey queue[2];
    ZQ_Engine_TableQueueEntry queueEntry;
};

EventRows eventRows(int32_t secs)
{
    EventRows r;
    memset(&r, 0, sizeof r);
    memcpy(r.journal.user, u"alice", sizeof u"alice");
    r.journal.time = ZQ_Time{secs, 0};
    for (int i = 0; i < 2; i++) {
        memcpy(r.queue[i].user, u"alice", sizeof u"alice");
        snprintf(r.queue[i].accountType, sizeof r.queue[i].accountType, "NOTE");
        snprintf(r.queue[i].address, sizeof r.queue[i].address, "+31%d", i);
        r.queue[i].due = ZQ_Time{secs, 0};
    }
    r.queueEntry.time = r.journal.time;
    return r;
}

/* Writes the rows, in a table transaction or each on its own; the status of
 * the first failure (the end's in a transaction). */
ZQ_RS writeEvent(ZQ_Res_Handle journal, ZQ_Res_Handle queue, const EventRows &r, bool transaction)
{
    ZQ_RS rs = transaction ? ZQ_Engine_TableTransactionBegin() : ZQ_RSNoError;
    if (rs != ZQ_RSNoError)
        return rs;
    rs = ZQ_Engine_TableInsert(journal, 0, nullptr, &r.journal, &r.journalEntry, 5, "items");
    for (int i = 0; i < 2 && rs == ZQ_RSNoError; i++)
        rs = ZQ_Engine_TableInsert(queue, 0, nullptr, &r.queue[i], &r.queueEntry, 0, nullptr);
    if (!transaction)
        return rs;
    ZQ_RS ended = ZQ_Engine_TableTransactionEnd(rs == ZQ_RSNoError ? 1 : 0);
    return rs != ZQ_RSNoError ? rs : ended;
}

/* How many of the rows are stored. */
int storedRows(ZQ_Res_Handle journal, ZQ_Res_Handle queue, const EventRows &r)
{
    int n = 0;
    ZQ_Engine_TableJournalKey jk = r.journal;
    ZQ_Engine_TableJournalEntry je;
    char items[16];
    uint32_t size = 0;
    n += ZQ_Engine_TableFind(journal, ZQ_ENGINE_FIND_EXACT, nullptr, &jk, &je, sizeof items, &size, items) ==
         ZQ_RSNoError;
    for (int i = 0; i < 2; i++) {
        ZQ_Engine_TableQueueKey qk = r.queue[i];
        ZQ_Engine_TableQueueEntry qe;
        n += ZQ_Engine_TableFind(queue, ZQ_ENGINE_FIND_EXACT, nullptr, &qk, &qe, 0, nullptr, nullptr) ==
             ZQ_RSNoError;
    }
    return n;
}

/* The journal and queue tables open on a started engine, the log's first
 * write (its header) behind it, its syncs counted from here. */
class SqliteSyncs : public SqliteDir {
protected:
    void SetUp() override
    {
        SqliteDir::SetUp();
        sqlite_sync::install();
        startEngine();
        ASSERT_EQ(ZQ_Engine_TableOpen(ZQ_ENGINE_TABLE_JOURNAL, &journal), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_TableOpen(ZQ_ENGINE_TABLE_QUEUE, &queue), ZQ_RSNoError);
        ASSERT_EQ(writeEvent(journal, queue, eventRows(1), false), ZQ_RSNoError);
        sqlite_sync::reset();
    }
    void TearDown() override
    {
        EXPECT_EQ(ZQ_Engine_TableClose(journal), ZQ_RSNoError);
        EXPECT_EQ(ZQ_Engine_TableClose(queue), ZQ_RSNoError);
        SqliteDir::TearDown();
    }
    /* Writes the rows of count events, each in a transaction. */
    void events(int count)
    {
        for (int i = 0; i < count; i++) {
            EventRows r = eventRows(++secs);
            ASSERT_EQ(writeEvent(journal, queue, r, true), ZQ_RSNoError);
            EXPECT_EQ(storedRows(journal, queue, r), 3);
        }
    }

    ZQ_Res_Handle journal{0, 0}, queue{0, 0};
    int32_t secs = 10;
};

/* The three rows of an event in a transaction are written with one sync of
 * the log; each on its own costs one each. */
TEST_F(SqliteSyncs, ATransactionIsWrittenWithOneSync)
{
    struct {
        bool transaction;
        int syncs;
    } cases[] = {{true, 1}, {false, 3}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.transaction ? "in a transaction" : "each on its own");
        sqlite_sync::reset();
        EventRows r = eventRows(++secs);
        ASSERT_EQ(writeEvent(journal, queue, r, c.transaction), ZQ_RSNoError);
        EXPECT_EQ(sqlite_sync::walSyncs(), c.syncs);
        EXPECT_EQ(storedRows(journal, queue, r), 3);
    }
}

/* In a store batch commits are handed to the system without a sync; the
 * log is synced once when asked and at the batch's end, and after it each
 * commit is synced again. */
TEST_F(SqliteSyncs, InABatchTheLogIsSyncedWhenAskedAndAtItsEnd)
{
    ASSERT_EQ(ZQ_Engine_StoreBatchBegin(), ZQ_RSNoError);
    sqlite_sync::reset();
    events(3);
    EXPECT_EQ(sqlite_sync::walSyncs(), 0);
    EXPECT_EQ(ZQ_Engine_StoreSync(), ZQ_RSNoError);
    EXPECT_EQ(sqlite_sync::walSyncs(), 1);
    events(2);
    EXPECT_EQ(sqlite_sync::walSyncs(), 1);
    EXPECT_EQ(ZQ_Engine_StoreBatchEnd(), ZQ_RSNoError);
    EXPECT_EQ(sqlite_sync::walSyncs(), 2);
    events(2);
    EXPECT_EQ(sqlite_sync::walSyncs(), 4);
}

/* A transaction of many events, each behind a savepoint of its own (as a
 * group of mails is written), some of them taken back: what the savepoints
 * roll back to is kept in memory, so no temporary file is written, and the
 * events kept are stored whole. */
TEST_F(SqliteSyncs, SavepointsWriteNoTemporaryFile)
{
    ZQ_Res_Handle table;
    ASSERT_EQ(ZQ_Engine_TableOpen(ZQ_ENGINE_TABLE_DEVICES, &table), ZQ_RSNoError);
    const std::string big(ZQ_ENGINE_VAR_MAX_DEVICE, 's');
    auto entry = deviceEntry(0);
    /* Rows written before, that the savepoints change: what a savepoint
     * rolls back to is the pages as they were, over 64 KiB for each (more
     * than SQLite keeps in memory by default). */
    constexpr int kGroup = 40, kChanged = 20;
    ASSERT_EQ(ZQ_Engine_TableTransactionBegin(), ZQ_RSNoError);
    for (int n = 0; n < kGroup * kChanged; n++) {
        auto key = deviceKey(u"before", n);
        ASSERT_EQ(ZQ_Engine_TableInsert(table, 0, nullptr, &key, &entry, static_cast<uint32_t>(big.size()),
                                        big.data()),
                  ZQ_RSNoError);
    }
    ASSERT_EQ(ZQ_Engine_TableTransactionEnd(1), ZQ_RSNoError);
    sqlite_sync::reset();
    ASSERT_EQ(ZQ_Engine_TableTransactionBegin(), ZQ_RSNoError);
    for (int n = 0; n < kGroup; n++) {
        ASSERT_EQ(ZQ_Engine_TableSavepointBegin(), ZQ_RSNoError);
        auto key = deviceKey(u"group", n);
        ASSERT_EQ(ZQ_Engine_TableInsert(table, 0, nullptr, &key, &entry, static_cast<uint32_t>(big.size()),
                                        big.data()),
                  ZQ_RSNoError);
        for (int k = 0; k < kChanged; k++) {
            auto old = deviceKey(u"before", n * kChanged + k);
            ASSERT_EQ(ZQ_Engine_TableDelete(table, 0, nullptr, &old), ZQ_RSNoError);
        }
        ASSERT_EQ(ZQ_Engine_TableSavepointEnd(n % 10 != 3 ? 1 : 0), ZQ_RSNoError);
    }
    ASSERT_EQ(ZQ_Engine_TableTransactionEnd(1), ZQ_RSNoError);
    EXPECT_EQ(sqlite_sync::tempWrites(), 0);
    for (int n = 0; n < kGroup; n++) {
        SCOPED_TRACE(n);
        const bool kept = n % 10 != 3;
        ZQ_Engine_TableDeviceEntry found;
        std::string var(big.size(), '\0');
        uint32_t size = 0;
        auto key = deviceKey(u"group", n);
        EXPECT_EQ(ZQ_Engine_TableFind(table, ZQ_ENGINE_FIND_EXACT, nullptr, &key, &found,
                                      static_cast<uint32_t>(var.size()), &size, &var[0]),
                  kept ? ZQ_RSNoError : ZQ_RSNotFound);
        for (int k = 0; k < kChanged; k++) {
            auto old = deviceKey(u"before", n * kChanged + k);
            EXPECT_EQ(ZQ_Engine_TableFind(table, ZQ_ENGINE_FIND_EXACT, nullptr, &old, &found,
                                          static_cast<uint32_t>(var.size()), &size, &var[0]),
                      kept ? ZQ_RSNotFound : ZQ_RSNoError);
        }
    }
    EXPECT_EQ(ZQ_Engine_TableClose(table), ZQ_RSNoError);
}

/* The syncs a content store was asked for (not those that only set its
 * mode), with the log's syncs before each. */
std::vector<int> &contentSyncs()
{
    static std::vector<int> calls;
    return calls;
}
ZQ_RS contentSync(uint8_t mode)
{
    if ((mode & ZQ_ENGINE_STORE_MODE_ONLY) == 0)
        contentSyncs().push_back(sqlite_sync::walSyncs());
    return ZQ_RSNoError;
}

/* Rows committed in a scratch stretch are synced with the next commit that
 * syncs the log, whoever makes it: the content stores sync first, so that
 * no row is durable before the content it names; commits after it, and
 * commits with no stretch before them, ask the content stores for
 * nothing. */
TEST_F(SqliteSyncs, TheCommitAfterAScratchStretchSyncsTheContentFirst)
{
    ASSERT_EQ(ZQ_Engine_StoreSyncHandler(ZQ_ENGINE_STORE_CONTENT, contentSync), ZQ_RSNoError);
    contentSyncs().clear();
    events(1);
    EXPECT_EQ(contentSyncs(), std::vector<int>{}) << "no stretch before";
    sqlite_sync::reset();
    ASSERT_EQ(ZQ_Engine_StoreScratch(1), ZQ_RSNoError);
    events(2);
    ASSERT_EQ(ZQ_Engine_StoreScratch(0), ZQ_RSNoError);
    EXPECT_EQ(sqlite_sync::walSyncs(), 0);
    EXPECT_EQ(contentSyncs(), std::vector<int>{});
    events(1);
    EXPECT_EQ(contentSyncs(), std::vector<int>{0}) << "before the log's sync";
    EXPECT_EQ(sqlite_sync::walSyncs(), 1);
    events(1);
    EXPECT_EQ(contentSyncs(), std::vector<int>{0});
    EXPECT_EQ(ZQ_Engine_StoreSyncHandler(0, contentSync), ZQ_RSNoError);
}

/* In a store batch the log is checkpointed at a larger size only: commits
 * well past the usual checkpoint's thousand pages leave the log growing;
 * after the batch the next commits checkpoint it and cut it back. */
TEST_F(SqliteSyncs, InABatchTheLogIsCheckpointedLater)
{
    ZQ_Res_Handle table;
    ASSERT_EQ(ZQ_Engine_TableOpen(ZQ_ENGINE_TABLE_DEVICES, &table), ZQ_RSNoError);
    const std::string big(ZQ_ENGINE_VAR_MAX_DEVICE, 'b');
    auto entry = deviceEntry(0);
    const auto insert = [&](const std::u16string &user, int n) {
        auto key = deviceKey(user, n);
        ASSERT_EQ(ZQ_Engine_TableInsert(table, 0, nullptr, &key, &entry, static_cast<uint32_t>(big.size()),
                                        big.data()),
                  ZQ_RSNoError);
    };
    const uintmax_t thousandPages = 1000 * (4096 + 24);
    ASSERT_EQ(ZQ_Engine_StoreBatchBegin(), ZQ_RSNoError);
    for (int n = 0; n < 1500; n++)
        insert(u"batch", n);
    EXPECT_GT(fs::file_size("test.db-wal"), 2 * thousandPages) << "checkpointed in the batch";
    ASSERT_EQ(ZQ_Engine_StoreBatchEnd(), ZQ_RSNoError);
    insert(u"after", 0);
    insert(u"after", 1);
    EXPECT_LE(fs::file_size("test.db-wal"), 4u * 1024 * 1024);
    EXPECT_EQ(ZQ_Engine_TableClose(table), ZQ_RSNoError);
}

/* A queue record SQLite refuses (a trigger of the database, as a full
 * table would), and a commit the disk refuses: the transaction leaves no
 * row, the caller learns why, and with the cause gone the same rows are
 * written. */
TEST_F(SqliteModule, AFailedTransactionLeavesNoRowAndSaysWhy)
{
    startEngine();
    ZQ_Res_Handle journal, queue;
    ASSERT_EQ(ZQ_Engine_TableOpen(ZQ_ENGINE_TABLE_JOURNAL, &journal), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_TableOpen(ZQ_ENGINE_TABLE_QUEUE, &queue), ZQ_RSNoError);

    /* The second queue record of the event is refused. */
    sqlExec("test.db", "CREATE TRIGGER full BEFORE INSERT ON queue WHEN (SELECT count(*) FROM queue) >= 1 "
                       "BEGIN SELECT RAISE(ABORT, 'the queue is full'); END");
    EventRows r = eventRows(100);
    alerts().clear();
    EXPECT_EQ(writeEvent(journal, queue, r, true), ZQ_RSDatabaseCallFailed);
    EXPECT_EQ(storedRows(journal, queue, r), 0);
    const Alert *a = findAlert(211);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(narrow(a->params[1]), "the queue is full");
    sqlExec("test.db", "DROP TRIGGER full");
    ASSERT_EQ(writeEvent(journal, queue, r, true), ZQ_RSNoError);
    EXPECT_EQ(storedRows(journal, queue, r), 3);

    /* No room for the commit. */
    struct stat db, wal;
    ASSERT_EQ(stat("test.db", &db), 0);
    ASSERT_EQ(stat("test.db-wal", &wal), 0);
    r = eventRows(200);
    alerts().clear();
    {
        FileSizeLimit limit(static_cast<rlim_t>(std::max(db.st_size, wal.st_size)));
        EXPECT_EQ(writeEvent(journal, queue, r, true), ZQ_RSDatabaseCallFailed);
    }
    EXPECT_EQ(storedRows(journal, queue, r), 0);
    a = findAlert(202);
    ASSERT_NE(a, nullptr);
    ASSERT_EQ(a->params.size(), 1u);
    const std::string why = narrow(a->params[0]);
    EXPECT_NE(why.find("disk"), std::string::npos) << why;
    EXPECT_EQ(why.find("not an error"), std::string::npos) << why;
    ASSERT_EQ(writeEvent(journal, queue, r, true), ZQ_RSNoError);
    EXPECT_EQ(storedRows(journal, queue, r), 3);
    EXPECT_EQ(ZQ_Engine_TableClose(journal), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_TableClose(queue), ZQ_RSNoError);
}

/* A transaction larger than the log's limit grows the log; after the
 * checkpoint the next write cuts it back, so that space a full disk needs
 * comes back. */
TEST_F(SqliteModule, TheLogShrinksBackAfterCheckpoints)
{
    startEngine();
    ZQ_Res_Handle table;
    ASSERT_EQ(ZQ_Engine_TableOpen(ZQ_ENGINE_TABLE_DEVICES, &table), ZQ_RSNoError);
    const std::string big(ZQ_ENGINE_VAR_MAX_DEVICE, 'b');
    auto entry = deviceEntry(0);
    ASSERT_EQ(ZQ_Engine_TableTransactionBegin(), ZQ_RSNoError);
    for (int n = 0; n < 2000; n++) {
        auto key = deviceKey(u"big", n);
        ASSERT_EQ(ZQ_Engine_TableInsert(table, 0, nullptr, &key, &entry, static_cast<uint32_t>(big.size()),
                                        big.data()),
                  ZQ_RSNoError);
    }
    ASSERT_EQ(ZQ_Engine_TableTransactionEnd(1), ZQ_RSNoError);
    const uintmax_t limit = 4 * 1024 * 1024;
    ASSERT_GT(fs::file_size("test.db-wal"), limit) << "the transaction did not outgrow the limit";
    auto key = deviceKey(u"small", 0);
    ASSERT_EQ(ZQ_Engine_TableInsert(table, 0, nullptr, &key, &entry, 0, nullptr), ZQ_RSNoError);
    EXPECT_LE(fs::file_size("test.db-wal"), limit);
    EXPECT_EQ(ZQ_Engine_TableClose(table), ZQ_RSNoError);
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
    int failedAt = -1;
    ZQ_RS rs = ZQ_RSNoError;
    {
        FileSizeLimit limit(static_cast<rlim_t>(std::max(db.st_size, wal.st_size) + 3 * 4200));
        for (int n = 1; n < 200 && failedAt < 0; n++) {
            auto key = deviceKey(u"a", n);
            rs = ZQ_Engine_TableInsert(table, 0, nullptr, &key, &entry, static_cast<uint32_t>(big.size()),
                                       big.data());
            if (rs != ZQ_RSNoError)
                failedAt = n;
        }
    }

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
 * is intact, and holds every write that was acknowledged, also when the
 * writes were made in a store batch (synced only at its end). */
TEST_F(SqliteModule, EveryAcknowledgedWriteSurvivesAKill)
{
    for (bool batch : {false, true}) {
        SCOPED_TRACE(batch ? "in a batch" : "each synced");
        const char16_t *writer = batch ? u"batched" : u"writer";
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
            if (ZQ_Engine_TableOpen(ZQ_ENGINE_TABLE_DEVICES, &table) != ZQ_RSNoError ||
                (batch && ZQ_Engine_StoreBatchBegin() != ZQ_RSNoError))
                _exit(3);
            auto entry = deviceEntry(7);
            for (int n = 0;; n++) {
                auto key = deviceKey(writer, n);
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
            ASSERT_EQ(findDevice(table, deviceKey(writer, k), &found, &var), ZQ_RSNoError) << "write " << k;
            EXPECT_EQ(var, "stream");
        }
        EXPECT_EQ(ZQ_Engine_TableClose(table), ZQ_RSNoError);
        stopEngine();
        EXPECT_EQ(sql("test.db", "PRAGMA integrity_check"), "ok");
    }
}

}  // namespace
