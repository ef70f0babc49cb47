/* Counts the syncs of SQLite's write-ahead logs in this process: a VFS
 * made the default in front of the system's, passing every call on and
 * counting xSync on the files whose names end in "-wal" and the writes
 * into SQLite's temporary files (statement and savepoint journals, temporary
 * tables: "etilqs_*" in the temporary folder). The database
 * module uses the same SQLite library as the test program, so its files
 * go through it too. Install it before the database is opened. */
#ifndef SQLITE_SYNC_COUNT_H
#define SQLITE_SYNC_COUNT_H

#include <sqlite3.h>
#include <string.h>

namespace sqlite_sync {

struct State {
    sqlite3_vfs *real = nullptr;
    sqlite3_vfs counting{};
    sqlite3_io_methods methods{};
    int walSyncs = 0;
    int tempWrites = 0;
};

inline State &state()
{
    static State s;
    return s;
}

/* Our file: its own head, then the real VFS's file. */
struct File {
    sqlite3_file base;
    bool wal;
    bool temp;
    sqlite3_file *real() { return reinterpret_cast<sqlite3_file *>(this + 1); }
};

inline sqlite3_file *realOf(sqlite3_file *f)
{
    return reinterpret_cast<File *>(f)->real();
}

inline int xClose(sqlite3_file *f)
{
    return realOf(f)->pMethods->xClose(realOf(f));
}
inline int xRead(sqlite3_file *f, void *b, int n, sqlite3_int64 o)
{
    return realOf(f)->pMethods->xRead(realOf(f), b, n, o);
}
inline int xWrite(sqlite3_file *f, const void *b, int n, sqlite3_int64 o)
{
    if (reinterpret_cast<File *>(f)->temp)
        state().tempWrites++;
    return realOf(f)->pMethods->xWrite(realOf(f), b, n, o);
}
inline int xTruncate(sqlite3_file *f, sqlite3_int64 size)
{
    return realOf(f)->pMethods->xTruncate(realOf(f), size);
}
inline int xSync(sqlite3_file *f, int flags)
{
    if (reinterpret_cast<File *>(f)->wal)
        state().walSyncs++;
    return realOf(f)->pMethods->xSync(realOf(f), flags);
}
inline int xFileSize(sqlite3_file *f, sqlite3_int64 *size)
{
    return realOf(f)->pMethods->xFileSize(realOf(f), size);
}
inline int xLock(sqlite3_file *f, int lock)
{
    return realOf(f)->pMethods->xLock(realOf(f), lock);
}
inline int xUnlock(sqlite3_file *f, int lock)
{
    return realOf(f)->pMethods->xUnlock(realOf(f), lock);
}
inline int xCheckReservedLock(sqlite3_file *f, int *out)
{
    return realOf(f)->pMethods->xCheckReservedLock(realOf(f), out);
}
inline int xFileControl(sqlite3_file *f, int op, void *arg)
{
    return realOf(f)->pMethods->xFileControl(realOf(f), op, arg);
}
inline int xSectorSize(sqlite3_file *f)
{
    return realOf(f)->pMethods->xSectorSize(realOf(f));
}
inline int xDeviceCharacteristics(sqlite3_file *f)
{
    return realOf(f)->pMethods->xDeviceCharacteristics(realOf(f));
}
inline int xShmMap(sqlite3_file *f, int page, int size, int extend, void volatile **p)
{
    return realOf(f)->pMethods->xShmMap(realOf(f), page, size, extend, p);
}
inline int xShmLock(sqlite3_file *f, int offset, int n, int flags)
{
    return realOf(f)->pMethods->xShmLock(realOf(f), offset, n, flags);
}
inline void xShmBarrier(sqlite3_file *f)
{
    realOf(f)->pMethods->xShmBarrier(realOf(f));
}
inline int xShmUnmap(sqlite3_file *f, int deleteFlag)
{
    return realOf(f)->pMethods->xShmUnmap(realOf(f), deleteFlag);
}
inline int xFetch(sqlite3_file *f, sqlite3_int64 o, int n, void **p)
{
    return realOf(f)->pMethods->xFetch(realOf(f), o, n, p);
}
inline int xUnfetch(sqlite3_file *f, sqlite3_int64 o, void *p)
{
    return realOf(f)->pMethods->xUnfetch(realOf(f), o, p);
}

inline int xOpen(sqlite3_vfs *, const char *name, sqlite3_file *f, int flags, int *outFlags)
{
    State &s = state();
    File *own = reinterpret_cast<File *>(f);
    own->base.pMethods = nullptr;
    size_t len = name != nullptr ? strlen(name) : 0;
    own->wal = len > 4 && strcmp(name + len - 4, "-wal") == 0;
    own->temp = (flags & (SQLITE_OPEN_SUBJOURNAL | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_TEMP_DB |
                          SQLITE_OPEN_TRANSIENT_DB)) != 0;
    int rc = s.real->xOpen(s.real, name, own->real(), flags, outFlags);
    /* Without methods of the real file there is nothing to close. */
    if (own->real()->pMethods != nullptr)
        own->base.pMethods = &s.methods;
    return rc;
}

/* Makes the counting VFS the default (once) and sets the count to 0. */
inline void install()
{
    State &s = state();
    s.walSyncs = 0;
    s.tempWrites = 0;
    if (s.real != nullptr)
        return;
    s.real = sqlite3_vfs_find(nullptr);
    s.counting = *s.real;
    s.counting.zName = "zq-sync-count";
    s.counting.szOsFile = static_cast<int>(sizeof(File)) + s.real->szOsFile;
    s.counting.pNext = nullptr;
    s.counting.xOpen = xOpen;
    /* The other calls need no file of ours: the real ones do. */
    s.methods = sqlite3_io_methods{3,           xClose,       xRead,         xWrite,
                                   xTruncate,   xSync,        xFileSize,     xLock,
                                   xUnlock,     xCheckReservedLock, xFileControl, xSectorSize,
                                   xDeviceCharacteristics, xShmMap, xShmLock, xShmBarrier,
                                   xShmUnmap,   xFetch,       xUnfetch};
    sqlite3_vfs_register(&s.counting, 1);
}

/* Syncs of write-ahead logs since install(). */
inline int walSyncs()
{
    return state().walSyncs;
}

/* Writes into temporary files since install(). */
inline int tempWrites()
{
    return state().tempWrites;
}

inline void reset()
{
    state().walSyncs = 0;
    state().tempWrites = 0;
}

}  // namespace sqlite_sync

#endif
