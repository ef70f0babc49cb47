/* The journal rows in a database file, read beside a running host (which
 * may hold the file: a busy database is waited for up to a second); -1
 * when the file cannot be read. */
#ifndef EMAIL_TEST_JOURNAL_ROWS_H
#define EMAIL_TEST_JOURNAL_ROWS_H

#include <sqlite3.h>

#include <filesystem>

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

}  // namespace email_test

#endif
