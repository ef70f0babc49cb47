/* The journal rows in a database file, read beside a running host (which
 * may hold the file: a busy database is waited for up to a second); -1
 * when the file cannot be read. */
#ifndef EMAIL_TEST_JOURNAL_ROWS_H
#define EMAIL_TEST_JOURNAL_ROWS_H

#include <sqlite3.h>

#include <filesystem>
#include <string>

namespace email_test {

inline int journalRowsIn(const std::filesystem::path &file)
{
    sqlite3 *db = nullptr;
    int rows = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
        sqlite3_busy_timeout(db, 1000);
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(db, "SELECT count(*) FROM journal", -1, &s, nullptr) == SQLITE_OK &&
            sqlite3_step(s) == SQLITE_ROW)
            rows = sqlite3_column_int(s, 0);
        sqlite3_finalize(s);
    }
    sqlite3_close(db);
    return rows;
}

/* An online copy of a database file into another (the backup API, as
 * the sqlite3 tool's .backup takes it), beside a running host; false when
 * it fails. */
inline bool databaseCopy(const std::filesystem::path &from, const std::filesystem::path &to)
{
    sqlite3 *src = nullptr, *dst = nullptr;
    bool ok = sqlite3_open_v2(from.c_str(), &src, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK &&
              sqlite3_open(to.c_str(), &dst) == SQLITE_OK;
    if (ok) {
        sqlite3_busy_timeout(src, 10000);
        sqlite3_backup *b = sqlite3_backup_init(dst, "main", src, "main");
        ok = b != nullptr;
        int rc = SQLITE_OK;
        while (ok && (rc = sqlite3_backup_step(b, -1)) != SQLITE_DONE)
            if (rc != SQLITE_OK && rc != SQLITE_BUSY && rc != SQLITE_LOCKED)
                ok = false;
        if (b != nullptr && sqlite3_backup_finish(b) != SQLITE_OK)
            ok = false;
    }
    sqlite3_close(src);
    sqlite3_close(dst);
    return ok;
}

/* Runs SQL on a database file beside the running engine (a trigger that
 * refuses some rows); false when it fails. */
inline bool databaseRun(const std::filesystem::path &file, const std::string &sql)
{
    sqlite3 *db = nullptr;
    bool ok = sqlite3_open(file.c_str(), &db) == SQLITE_OK;
    if (ok) {
        sqlite3_busy_timeout(db, 10000);
        ok = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    sqlite3_close(db);
    return ok;
}

/* A trigger that makes the database refuse every journal entry whose
 * description holds the ASCII text (a subject, as UTF-16LE). */
inline std::string journalRefusing(const std::string &text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string blob = "X'";
    for (char c : text)
        blob += std::string{hex[(c >> 4) & 0xF], hex[c & 0xF]} + "00";
    return "CREATE TRIGGER refuse BEFORE INSERT ON journal WHEN instr(NEW.e, " + blob +
           "') > 0 BEGIN SELECT RAISE(ABORT, 'refused'); END";
}

/* Triggers that make the database refuse the rows of table (a table of
 * the database: "message_references", "file_parts", ...) that a message
 * writes after its journal entry, when that entry's description holds the
 * ASCII text: the entry marks the message (in a table the message's own
 * writes hold, dropped with them), the marked message's rows are refused. */
inline std::string rowsRefusing(const std::string &table, const std::string &text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string blob = "X'";
    for (char c : text)
        blob += std::string{hex[(c >> 4) & 0xF], hex[c & 0xF]} + "00";
    return "CREATE TABLE refusal_mark (x); CREATE TRIGGER refusal_marks AFTER INSERT ON journal WHEN instr(NEW.e, " +
           blob + "') > 0 BEGIN INSERT INTO refusal_mark VALUES (1); END; CREATE TRIGGER refuse BEFORE INSERT ON \"" +
           table + "\" WHEN EXISTS (SELECT 1 FROM refusal_mark) BEGIN SELECT RAISE(ABORT, 'refused'); END";
}

}  // namespace email_test

#endif
