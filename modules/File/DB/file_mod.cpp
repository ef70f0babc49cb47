/* The file store: the users' personal files (received mail, faxes, voice
 * messages, documents). Each file is a row of table 9, optionally a list of
 * described parts in table 10 (one per MIME part label), and its content as
 * a disk file in one directory. It follows the store module pattern; a
 * held file also holds its open disk file (read for a stored file, write
 * for a new one) and its parts list, and release does the disk work:
 * committing a new file puts its content on the disk (flushed and synced,
 * with its directory) before its row is written, and a content that did not
 * reach the disk fails the commit, with an alert, and its disk file is
 * removed, as is the disk file of a commit whose rows are not written or
 * are dropped later with the transaction (or savepoint) that wrote them;
 * abandoning a new file removes its disk file, deleting a stored
 * file removes its rows and its disk file. A stored file whose disk file
 * has gone is still found: reading or seeking it answers ZQ_RSNotFound,
 * and deleting it removes its rows, with an alert that names the missing
 * disk file.
 *
 * A disk file is written before its rows commit, and a crash may take the
 * rows back (a mail run's group, a transaction) or leave a deleted row's
 * disk file. So the store records in the database what disk files are its
 * own (see "The records of disk files" below): each start's token, which
 * every name it makes carries, recorded once at the start; each scratch
 * file, before it is made, until it is kept; each disk file being removed,
 * with the removal of its rows. A record needs no sync of its own: one a
 * crash takes back leaves its file on the disk. At each start, once the
 * rows are there, the disk files so recorded that no row names (and those
 * of the scratch rows, taken out, and of an earlier build's scratch rows,
 * whose comment is ZQ_ENGINE_FILE_SCRATCH_MARK) are moved aside into the
 * folder kLeftovers in the store's folder, never deleted: the database may
 * be a copy put back, whose records name files finished and kept after
 * it was taken. Only a scratch file whose record is marked read, never
 * kept (ZQ_ENGINE_FILE_FIND_SOURCE: no keep of it is taken after the mark,
 * so no copy of the database holds the mark of a file kept later) has its
 * disk file deleted, when it is of the store's names in its folder. A disk
 * file of the store's names that no row names and no record names (of
 * another database, or another service sharing the folder) is left, and
 * the alert log counts such files with those moved aside. The disk files
 * the rows name lose others' access; nothing else in the directory is
 * touched, and nothing below it. */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "file_name.h"
#include "zq_alert.h"
#include "zq_dir.h"
#include "zq_facade.h"
#include "zq_file.h"
#include "zq_list.h"
#include "zq_res.h"
#include "zq_store_entry.h"
#include "zq_trace.h"

namespace {

const char kTrace[] = "File:DB";
const char kAlertModule[] = "File";
constexpr uint32_t kAlertDirectory = 215;
constexpr uint32_t kAlertOperation = 203;
constexpr uint32_t kAlertDiskMissing = 216;
constexpr uint32_t kAlertStartLeftovers = 217;

const char kConfigSection[] = "/module/personal_files";
const char kConfigDirectory[] = "/module/personal_files/directory";
const char kConfigPrefix[] = "/module/personal_files/prefix";
const char kDefaultDirectory[] = "file";
const char kDefaultPrefix[] = "M_";

/* Slots of the per-caller tables. */
constexpr uint32_t kFiles = 0;
constexpr uint32_t kParts = 1;

constexpr size_t kFileNameLen = sizeof(ZQ_Engine_TableFileKey::file);
constexpr size_t kLabelLen = sizeof(ZQ_Engine_TableFilePartKey::label);

/* The part labels of the store's records: of one disk file (a scratch
 * file, one being removed, or, in the earlier build, one being written),
 * and of a start's token. */
const char kRecordLabel[] = "\001";
const char kTokenLabel[] = "\002";

bool recordLabel(const char *label)
{
    return label[0] == kRecordLabel[0] || label[0] == kTokenLabel[0];
}

/* The folder, in the store's folder, of the disk files the start moved
 * aside. */
const char kLeftovers[] = "leftovers";

/* The held record. */
struct ZQ_File {
    ZQ_Res_Handle handle;
    ZQ_Res_Handle owner;
    uint8_t isNew;
    FILE *fd; /* the open disk file */
    ZQ_Engine_TableFileKey file;
    ZQ_Engine_TableFileEntry info;
    uint8_t signedOn;
    ZQ_ListTag parts;   /* ZQ_File_Part entries */
    uint8_t keepDisk;    /* a commit of the new file was tried: its disk file stays */
    int storeError;      /* errno of a new file's content that did not reach the disk; 0 */
    char diskName[kFileNameSize]; /* the disk file opened or made by the find */
    uint8_t diskMissing; /* a stored file whose disk file is not there */
    uint8_t scratch;     /* a new file found with ZQ_ENGINE_FILE_FIND_SCRATCH */
    uint8_t keep;        /* a stored file found with ZQ_ENGINE_FILE_FIND_KEEP */
    uint8_t source;      /* a stored file found with ZQ_ENGINE_FILE_FIND_SOURCE */
};
ZQ_STORE_HELD_CHECK(ZQ_File);

/* One described part of a file. */
struct ZQ_File_Part {
    ZQ_ListTag list;
    ZQ_Res_Handle handle;
    ZQ_Engine_TableFilePartKey part;
    ZQ_Engine_TableFilePartEntry info;
};

const ZQ_Res_Handle kNull = {0, 0};

ZQ_File_Namer g_namer;
/* The caller of the find in progress (its part table is read after the
 * table find). Only the dispatcher thread comes here. */
ZQ_Res_Handle g_findCaller = {0, 0};
/* Whether the find in progress makes a scratch file. */
bool g_findScratch = false;
/* The store's variant points (defined with its hooks below). */
extern ZQ_StoreModule g_store;

ZQ_File *held(void *rec)
{
    return static_cast<ZQ_File *>(rec);
}

ZQ_File_Part *partOf(ZQ_ListTag *link)
{
    return ZQ_LIST_RECORD(link, ZQ_File_Part, list);
}

bool terminated(const char *text, size_t size)
{
    return memchr(text, 0, size) != nullptr;
}

/* ---- Parts ---- */

bool partsReady(ZQ_File *f)
{
    return f->parts.fwd != nullptr;
}

void partsFree(ZQ_File *f)
{
    if (!partsReady(f))
        return;
    while (!ZQ_List_Empty(&f->parts)) {
        ZQ_File_Part *p = partOf(f->parts.fwd);
        ZQ_List_Delete(&p->list);
        ZQ_Res_Handle h = p->handle;
        ZQ_Res_Destroy(g_store.state.partType, &h);
    }
}

ZQ_File_Part *partFindLabel(ZQ_File *f, const char *label)
{
    for (ZQ_ListTag *l = f->parts.fwd; l != &f->parts; l = l->fwd) {
        ZQ_File_Part *p = partOf(l);
        if (strcmp(p->part.label, label) == 0)
            return p;
    }
    return nullptr;
}

ZQ_RS partAppend(ZQ_File *f, const ZQ_Engine_TableFilePartKey &key, const ZQ_Engine_TableFilePartEntry &info)
{
    ZQ_Res_Handle h;
    void *buffer = nullptr;
    ZQ_RS rs = ZQ_Res_Create(g_store.state.partType, &h, &buffer);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_File_Part *p = static_cast<ZQ_File_Part *>(buffer);
    p->handle = h;
    p->part = key;
    p->info = info;
    ZQ_List_EnQueue(&f->parts, &p->list);
    return ZQ_RSNoError;
}

/* The key from which a file's part rows start. */
ZQ_Engine_TableFilePartKey partsStart(const ZQ_Engine_TableFileKey &file)
{
    ZQ_Engine_TableFilePartKey key;
    memset(&key, 0, sizeof key);
    memcpy(key.user, file.user, sizeof key.user);
    memcpy(key.file, file.file, sizeof key.file);
    return key;
}

bool partOfFile(const ZQ_Engine_TableFilePartKey &key, const ZQ_Engine_TableFileKey &file)
{
    return memcmp(key.user, file.user, sizeof key.user) == 0 && memcmp(key.file, file.file, sizeof key.file) == 0;
}

/* Reads the file's part rows, in table order, into its list. A row whose
 * label has no terminator is refused. */
ZQ_RS partsRead(ZQ_File *f, ZQ_Res_Handle table)
{
    ZQ_Engine_TableFilePartKey key = partsStart(f->file);
    uint32_t mode = ZQ_ENGINE_FIND_SCAN;
    for (;;) {
        ZQ_Engine_TableFilePartEntry entry;
        memset(&entry, 0, sizeof entry);
        ZQ_RS rs = ZQ_Engine_TableFind(table, mode, nullptr, &key, &entry, 0, nullptr, nullptr);
        if (rs == ZQ_RSNotFound || (rs == ZQ_RSNoError && !partOfFile(key, f->file)))
            return ZQ_RSNoError;
        if (rs == ZQ_RSNoError && !terminated(key.label, kLabelLen))
            rs = ZQ_RSInvalidValue;
        if (rs == ZQ_RSNoError && !recordLabel(key.label))
            rs = partAppend(f, key, entry);
        if (rs != ZQ_RSNoError)
            return rs;
        mode = ZQ_ENGINE_FIND_NEXT;
    }
}

/* Deletes every part row of the file: from its first, each row of this
 * file, until the table has no more or another file's row comes. */
ZQ_RS partsDelete(ZQ_Res_Handle table, const ZQ_Engine_TableFileKey &file)
{
    ZQ_Engine_TableFilePartKey key = partsStart(file);
    for (;;) {
        ZQ_Engine_TableFilePartEntry entry;
        ZQ_RS rs = ZQ_Engine_TableFind(table, ZQ_ENGINE_FIND_SCAN, nullptr, &key, &entry, 0, nullptr, nullptr);
        if (rs == ZQ_RSNotFound || (rs == ZQ_RSNoError && !partOfFile(key, file)))
            return ZQ_RSNoError;
        if (rs == ZQ_RSNoError)
            rs = ZQ_Engine_TableDelete(table, 0, nullptr, &key);
        if (rs != ZQ_RSNoError)
            return rs;
    }
}

/* ---- The disk file ---- */

/* Closes the disk file, if one is open. */
bool diskClose(ZQ_File *f)
{
    if (f->fd == nullptr)
        return false;
    fclose(f->fd);
    f->fd = nullptr;
    return true;
}

/* Syncs: each stored file's own (deferred false), or one of the whole
 * file system at the store's sync (deferred true, while the engine has a
 * batch open); unsynced is set while a stored file may not be on the disk. */
bool g_deferred = false;
bool g_unsynced = false;

/* The disk files of new files committed inside a table transaction whose
 * outcome is not known yet, with the level of their rows: removed when
 * those rows are dropped (the transaction rolled back, or the savepoint
 * that holds them), forgotten when they stand. */
struct CommittedDisk {
    std::string name;
    uint32_t level;
};
std::vector<CommittedDisk> g_committed;

void committedForget(const char *name)
{
    for (size_t i = g_committed.size(); i-- > 0;)
        if (g_committed[i].name == name)
            g_committed.erase(g_committed.begin() + static_cast<std::ptrdiff_t>(i));
}

void writesOutcome(uint8_t outcome, uint32_t level)
{
    std::vector<CommittedDisk> left;
    for (CommittedDisk &c : g_committed) {
        const bool dropped = outcome == ZQ_ENGINE_WRITES_DROPPED ||
                             (outcome == ZQ_ENGINE_WRITES_UNDONE && c.level >= level);
        if (dropped) {
            ZQ_TRACE_INFO(kTrace, "FileRelease: '%s' dropped with its rows", c.name.c_str());
            if (unlink(c.name.c_str()) != 0 && errno != ENOENT)
                ZQ_TRACE_WARN(kTrace, "FileRelease: could not remove '%s' (errno %d)", c.name.c_str(), errno);
        } else if (outcome == ZQ_ENGINE_WRITES_KEPT || outcome == ZQ_ENGINE_WRITES_UNDONE) {
            left.push_back({c.name, c.level >= level ? level - 1 : c.level});
        }
    }
    g_committed.swap(left);
}

/* The directory synced for the names in it, or the whole file system
 * holding it; errno on failure. */
int dirSync(bool whole)
{
    int error = 0;
    int dir = open(g_namer.directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || (whole ? syncfs(dir) : fsync(dir)) != 0)
        error = errno;
    if (dir >= 0)
        close(dir);
    return error;
}

/* Closes a new file's disk file with its content handed to the system:
 * what is still buffered written out and, unless syncs are deferred to the
 * store's sync, the file synced and its directory synced for its name.
 * What fails is noted for the commit. */
bool diskStore(ZQ_File *f)
{
    if (f->fd == nullptr)
        return false;
    int error = 0;
    if (fflush(f->fd) != 0 || (!g_deferred && fsync(fileno(f->fd)) != 0))
        error = errno;
    if (fclose(f->fd) != 0 && error == 0)
        error = errno;
    f->fd = nullptr;
    if (error == 0 && g_deferred)
        g_unsynced = true;
    else if (error == 0)
        error = dirSync(false);
    /* A write that failed before stands. */
    if (f->storeError == 0)
        f->storeError = error;
    return true;
}

ZQ_RS storeSync(uint8_t deferred)
{
    g_deferred = (deferred & 1) != 0;
    if (!g_unsynced || (deferred & ZQ_ENGINE_STORE_MODE_ONLY) != 0)
        return ZQ_RSNoError;
    int error = dirSync(true);
    if (error != 0) {
        ZQ_TRACE_FAIL(kTrace, "StoreSync: '%s' not synced (errno %d)", g_namer.directory.c_str(), error);
        return ZQ_RSOSCallFailed;
    }
    g_unsynced = false;
    return ZQ_RSNoError;
}

ZQ_RS diskRemove(const char *realName)
{
    if (unlink(realName) != 0) {
        ZQ_TRACE_WARN(kTrace, "FileRelease: could not remove '%s' (errno %d)", realName, errno);
        return ZQ_RSOSCallFailed;
    }
    committedForget(realName);
    return ZQ_RSNoError;
}

/* ---- The records of disk files ----
 * Rows of the part table under the empty user name (no user has it) and a
 * label no part has (see ZQ_File_PartAdd). A start's token: the label
 * kTokenLabel, keyed by the token, whose part name is the store's folder;
 * every disk file of a name with that token is this store's, written at
 * the start before any is made and taken out at the next start. One disk
 * file: the label kRecordLabel, keyed by the disk file's last name, whose
 * part name is the disk file's path: a scratch file's (from before it is
 * made until it is kept), or one whose rows went; an earlier build's also
 * of a disk file being written. It goes when a scratch file is kept, and
 * at the start; never at a removal, whose durability a crash may take
 * back (the start finds the file gone, or moves it aside). A scratch
 * file's record whose disposition is kReadMark is of a file read, never
 * kept: it is never kept after, and the start deletes its disk file. */
const char kReadMark[] = "read";

/* The record's key of a disk file; false for a name too long for it. */
bool recordKey(const char *realName, ZQ_Engine_TableFilePartKey *key, const char *label = kRecordLabel)
{
    memset(key, 0, sizeof *key);
    const char *slash = strrchr(realName, '/');
    const char *base = slash != nullptr ? slash + 1 : realName;
    const size_t n = strlen(base);
    if (n == 0 || n >= sizeof key->file)
        return false;
    memcpy(key->file, base, n);
    memcpy(key->label, label, strlen(label) + 1);
    return true;
}

/* Records a disk file as this store's, to be moved aside after a crash
 * unless a row names it: a scratch file, or one being removed (or, with
 * kTokenLabel, the token of the names this start makes, with the folder).
 * *had (may be NULL): the record was there already. ZQ_RSBufferOverflow
 * for a name the record cannot hold; a full disk leaves errno ENOSPC. */
ZQ_RS recordWrite(const char *realName, bool *had = nullptr, const char *label = kRecordLabel,
                  const char *path = nullptr)
{
    ZQ_Engine_TableFilePartKey key;
    if (!recordKey(realName, &key, label))
        return ZQ_RSBufferOverflow;
    ZQ_Engine_TableFilePartEntry entry;
    memset(&entry, 0, sizeof entry);
    entry.nameType = ZQ_ENGINE_PART_NAME_FILE;
    snprintf(entry.name.fileName, sizeof entry.name.fileName, "%s", path != nullptr ? path : realName);
    ZQ_Res_Handle parts{0, 0};
    errno = 0;
    ZQ_RS rs = ZQ_Engine_TableOpen(ZQ_ENGINE_TABLE_FILE_PARTS, &parts);
    if (rs == ZQ_RSNoError) {
        rs = ZQ_Engine_TableInsert(parts, 0, nullptr, &key, &entry, 0, nullptr);
        const int error = errno;
        ZQ_Engine_TableClose(parts);
        errno = error;
    }
    if (had != nullptr)
        *had = rs == ZQ_RSAlreadyExists;
    if (rs == ZQ_RSAlreadyExists)
        rs = ZQ_RSNoError;
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL(kTrace, "FileRecord: '%s' not recorded (%s)", realName, ZQ_RS_ToString(rs));
    return rs;
}

/* Takes a disk file's record (or a token's) out (none there: done). */
ZQ_RS recordForget(const char *realName, const char *label = kRecordLabel)
{
    ZQ_Engine_TableFilePartKey key;
    if (!recordKey(realName, &key, label))
        return ZQ_RSNoError;
    ZQ_Res_Handle parts{0, 0};
    errno = 0;
    ZQ_RS rs = ZQ_Engine_TableOpen(ZQ_ENGINE_TABLE_FILE_PARTS, &parts);
    if (rs == ZQ_RSNoError) {
        rs = ZQ_Engine_TableDelete(parts, 0, nullptr, &key);
        const int error = errno;
        ZQ_Engine_TableClose(parts);
        errno = error;
    }
    if (rs == ZQ_RSNotFound)
        rs = ZQ_RSNoError;
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_WARN(kTrace, "FileRecord: the record of '%s' not taken out (%s)", realName, ZQ_RS_ToString(rs));
    return rs;
}

/* The record of a stored file's disk file (kRecordLabel, naming that
 * path), which only a scratch file has: ZQ_RSNotFound when there is none;
 * *read: it is marked read, never kept. */
ZQ_RS recordFind(ZQ_Res_Handle parts, const char *realName, ZQ_Engine_TableFilePartKey *key,
                 ZQ_Engine_TableFilePartEntry *entry, bool *read)
{
    if (!recordKey(realName, key))
        return ZQ_RSNotFound;
    memset(entry, 0, sizeof *entry);
    ZQ_RS rs = ZQ_Engine_TableFind(parts, ZQ_ENGINE_FIND_EXACT, nullptr, key, entry, 0, nullptr, nullptr);
    if (rs == ZQ_RSNoError &&
        (entry->nameType != ZQ_ENGINE_PART_NAME_FILE ||
         strncmp(entry->name.fileName, realName, sizeof entry->name.fileName) != 0))
        rs = ZQ_RSNotFound;
    *read = rs == ZQ_RSNoError && strncmp(entry->disposition, kReadMark, sizeof entry->disposition) == 0;
    return rs;
}

/* What a found scratch file's commit does to its record: with mark, it
 * is marked read, never kept; without, taken out (the file kept), which a
 * marked one refuses. ZQ_RSWrongState for a file that is not scratch, or
 * a keep of one marked. */
ZQ_RS recordScratchEnd(const char *realName, bool mark)
{
    ZQ_Res_Handle parts{0, 0};
    errno = 0;
    ZQ_RS rs = ZQ_Engine_TableOpen(ZQ_ENGINE_TABLE_FILE_PARTS, &parts);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_Engine_TableFilePartKey key;
    ZQ_Engine_TableFilePartEntry entry;
    bool read = false;
    rs = recordFind(parts, realName, &key, &entry, &read);
    if (rs == ZQ_RSNotFound && !mark) {
        rs = ZQ_RSNoError; /* kept already */
    } else if (rs == ZQ_RSNotFound || (rs == ZQ_RSNoError && read && !mark)) {
        ZQ_TRACE_FAIL(kTrace, "UpdateDirect: '%s' is %s", realName, mark ? "no scratch file" : "read, never kept");
        rs = ZQ_RSWrongState;
    } else if (rs == ZQ_RSNoError && mark && !read) {
        snprintf(entry.disposition, sizeof entry.disposition, "%s", kReadMark);
        errno = 0;
        rs = ZQ_Engine_TableUpdate(parts, 0, nullptr, &key, &entry, 0, nullptr);
        if (rs != ZQ_RSNoError)
            ZQ_TRACE_WARN(kTrace, "FileRecord: '%s' not marked read (%s)", realName, ZQ_RS_ToString(rs));
    }
    const int error = errno;
    ZQ_Engine_TableClose(parts);
    errno = error;
    if (rs == ZQ_RSNoError && !mark && !read)
        rs = recordForget(realName);
    return rs;
}

/* A stored file: opens its disk file for reading. A new file: makes a new
 * disk file of this start's token; a scratch file's recorded first. */
ZQ_RS diskOpen(ZQ_File *f)
{
    if (!f->isNew) {
        memcpy(f->diskName, f->info.realName, sizeof f->diskName);
        f->fd = fopen(f->diskName, "rb");
        if (f->fd == nullptr && errno == ENOENT) {
            ZQ_TRACE_WARN(kTrace, "FindDirect: disk file '%s' is missing", f->diskName);
            f->diskMissing = 1;
            return ZQ_RSNoError;
        }
    } else {
        ZQ_Time now;
        ZQ_Time_Now(&now);
        /* A record there already (of a leftover the last start could not
         * remove) stays when the name turns out to be taken. */
        bool had = false;
        ZQ_File_Recorder recorder;
        if (g_findScratch)
            recorder = {[&had](const char *name) { return recordWrite(name, &had); },
                        [&had](const char *name) {
                            if (!had)
                                recordForget(name);
                        }};
        ZQ_RS rs = ZQ_File_Create(&g_namer, &now, f->diskName, &f->fd, recorder);
        if (rs != ZQ_RSNoError && rs != ZQ_RSOSCallFailed) {
            const int error = errno;
            ZQ_TRACE_FAIL(kTrace, "CreateFileName: failed (%s)", ZQ_RS_ToString(rs));
            errno = error;
            return rs;
        }
        memcpy(f->info.realName, f->diskName, sizeof f->info.realName);
    }
    if (f->fd == nullptr) {
        const int error = errno;
        ZQ_TRACE_FAIL(kTrace, "FindDirect: could not open '%s'", f->diskName);
        /* Nothing of this name is the record's to remove. */
        memset(f->diskName, 0, sizeof f->diskName);
        errno = error;
        return ZQ_RSOSCallFailed;
    }
    return ZQ_RSNoError;
}

/* ---- Pattern hooks ---- */

struct FileKeyArgs {
    const char *file;
};

ZQ_RS keyBuild(void *key, const ZQ_WCHAR *searchUser, const void *args)
{
    ZQ_Engine_TableFileKey *k = static_cast<ZQ_Engine_TableFileKey *>(key);
    const char *file = static_cast<const FileKeyArgs *>(args)->file;
    if (file == nullptr)
        return ZQ_RSInvalidParameter;
    ZQ_RS rs = ZQ_Store_CopyWide(k->user, ZQ_ENGINE_USER_LEN, searchUser);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Store_CopyText(k->file, kFileNameLen, file);
    return rs;
}

ZQ_RS keyClean(void *dst, const void *src)
{
    ZQ_Engine_TableFileKey *d = static_cast<ZQ_Engine_TableFileKey *>(dst);
    const ZQ_Engine_TableFileKey *s = static_cast<const ZQ_Engine_TableFileKey *>(src);
    ZQ_RS rs = ZQ_Store_CopyWide(d->user, ZQ_ENGINE_USER_LEN, s->user);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Store_CopyText(d->file, kFileNameLen, s->file);
    return rs;
}

void keyText(const void *key, char *text, size_t size)
{
    snprintf(text, size, "%s", ZQ_Store_FieldText(static_cast<const ZQ_Engine_TableFileKey *>(key)->file).c_str());
}

void argsText(const void *args, char *text, size_t size)
{
    const char *file = static_cast<const FileKeyArgs *>(args)->file;
    snprintf(text, size, "%.*s", static_cast<int>(kFileNameLen), file ? file : "");
}

/* After the table find: the stored row's texts the store relies on are
 * checked, the disk file opened or made, and the parts read. */
ZQ_RS afterFind(ZQ_StoreModule *m, void *rec)
{
    ZQ_File *f = held(rec);
    ZQ_List_Init(&f->parts);
    if (!f->isNew && (!terminated(f->file.file, kFileNameLen) || !terminated(f->info.realName, kFileNameSize) ||
                      f->info.realName[0] == 0)) {
        ZQ_TRACE_FAIL(kTrace, "FindDirect: stored row of '%s' is malformed", ZQ_Store_FieldText(f->file.file).c_str());
        return ZQ_RSInvalidValue;
    }
    /* The caller's part table is opened with its file table. */
    ZQ_Res_Handle table;
    ZQ_RS rs = ZQ_Store_CallerTable(m, kParts, g_findCaller, &table);
    if (rs == ZQ_RSNoError)
        rs = diskOpen(f);
    if (rs == ZQ_RSNoError && f->info.hasParts)
        rs = partsRead(f, table);
    return rs;
}

/* Closes the disk file (when the release has not), removes a new file's
 * disk file unless a commit was tried, and frees the parts. */
ZQ_RS freeExtra(ZQ_StoreModule *, void *rec)
{
    ZQ_File *f = held(rec);
    diskClose(f);
    ZQ_RS rs = ZQ_RSNoError;
    if (f->isNew && !f->keepDisk && f->diskName[0] != 0)
        rs = diskRemove(f->diskName);
    partsFree(f);
    return rs;
}

/* What a commit or a delete writes with: the owner's tables and a clean
 * copy of the file's key. */
ZQ_RS ownerTables(ZQ_StoreModule *m, ZQ_File *f, ZQ_Res_Handle *files, ZQ_Res_Handle *parts,
                  ZQ_Engine_TableFileKey *key)
{
    ZQ_RS rs = ZQ_Store_CallerTable(m, kFiles, f->owner, files);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Store_CallerTable(m, kParts, f->owner, parts);
    if (rs == ZQ_RSNoError)
        rs = keyClean(key, &f->file);
    return rs;
}

/* Whether a stored file's comment is the earlier build's scratch mark. */
bool scratchMarked(const ZQ_Engine_TableFileEntry &info)
{
    const char *mark = ZQ_ENGINE_FILE_SCRATCH_MARK;
    size_t i = 0;
    for (; mark[i] != 0; i++)
        if (info.comment[i] != static_cast<unsigned char>(mark[i]))
            return false;
    return info.comment[i] == 0;
}

/* Takes the rows a failed commit of a new file wrote back out: true when
 * they are out. */
bool newRowsTakeBack(ZQ_Res_Handle files, ZQ_Res_Handle parts, const ZQ_Engine_TableFileKey &key)
{
    return partsDelete(parts, key) == ZQ_RSNoError && ZQ_Engine_TableDelete(files, 0, nullptr, &key) == ZQ_RSNoError;
}

/* A new file: its row first (a name taken meanwhile fails here, before any
 * part row is written), then its parts, in one transaction (or the
 * caller's; a scratch file's record stays until it is kept);
 * without one of its own a step that fails takes the rows of this commit
 * back out. The disk file stays with its rows: it is removed when no row
 * of it was written or the rows were taken out, and later when a
 * transaction drops them (writesOutcome). A stored file: its entry is
 * rewritten; its parts stay. A stored file found to be kept: its record
 * taken out, nothing else (refused for one marked read); found as a
 * source: its record marked read, nothing else. A comment that is the
 * earlier build's scratch mark is refused. */
ZQ_RS commit(ZQ_StoreModule *m, void *rec)
{
    ZQ_File *f = held(rec);
    if (f->isNew)
        f->keepDisk = 1;
    if (scratchMarked(f->info)) {
        ZQ_TRACE_FAIL(kTrace, "UpdateDirect: the comment is the scratch mark, refused");
        if (f->isNew)
            f->keepDisk = 0;
        return ZQ_RSInvalidValue;
    }
    ZQ_Res_Handle files, parts;
    ZQ_Engine_TableFileKey key;
    ZQ_RS rs = ownerTables(m, f, &files, &parts, &key);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_TRACE_INFO(kTrace, "UpdateDirect: %s, %s", ZQ_Store_Printable(key.user).c_str(), key.file);
    int error = 0;
    if (!f->isNew && (f->keep || f->source)) {
        errno = 0;
        rs = recordScratchEnd(f->info.realName, f->source != 0);
        error = errno;
    } else if (!f->isNew) {
        rs = ZQ_Engine_TableUpdate(files, 0, nullptr, &key, &f->info, 0, nullptr);
    } else if (f->storeError != 0) {
        /* No row for a content that is not on the disk, and no disk file
         * left of it. */
        ZQ_TRACE_FAIL(kTrace, "UpdateDirect: '%s' was not written completely (errno %d)", f->diskName,
                      f->storeError);
        const std::string operation = std::string("store file '") + f->diskName + "'";
        ZQ_Engine_Alert(ZQ_ALERT_FAILURE, __FILE__, __LINE__,
                        ZQ_Engine_AlertParamsFunc(kAlertModule, kAlertOperation,
                                                  ZQ_Engine_AlertParamString(operation.c_str()),
                                                  ZQ_Engine_AlertParamString(strerror(f->storeError))));
        f->keepDisk = 0;
        rs = ZQ_RSOSCallFailed;
    } else {
        /* The row names the disk file this store made. */
        memcpy(f->info.realName, f->diskName, sizeof f->info.realName);
        const uint32_t level = ZQ_Engine_TableWritesLevel();
        const bool own = level == 0 && ZQ_Engine_TableTransactionBegin() == ZQ_RSNoError;
        errno = 0;
        rs = ZQ_Engine_TableInsert(files, 0, nullptr, &key, &f->info, 0, nullptr);
        bool written = rs == ZQ_RSNoError;
        if (rs == ZQ_RSNoError && f->info.hasParts) {
            /* Rows left by an earlier failed delete are no parts of this file. */
            rs = partsDelete(parts, key);
            for (ZQ_ListTag *l = f->parts.fwd; rs == ZQ_RSNoError && l != &f->parts; l = l->fwd) {
                ZQ_File_Part *p = partOf(l);
                rs = ZQ_Engine_TableInsert(parts, 0, nullptr, &p->part, &p->info, 0, nullptr);
            }
        }
        error = errno;
        if (own) {
            const ZQ_RS ended = ZQ_Engine_TableTransactionEnd(rs == ZQ_RSNoError ? 1 : 0);
            if (rs == ZQ_RSNoError && ended != ZQ_RSNoError) {
                rs = ended;
                error = errno;
            }
            written = rs == ZQ_RSNoError;
        } else if (written && rs != ZQ_RSNoError && newRowsTakeBack(files, parts, key)) {
            written = false;
        }
        /* No row of it stands. */
        if (!written)
            f->keepDisk = 0;
        if (rs == ZQ_RSNoError && level > 0)
            g_committed.push_back({f->diskName, level});
    }
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_INFO(kTrace, "UpdateDirect: failed (%s)", ZQ_RS_ToString(rs));
    else
        ZQ_TRACE_INFO(kTrace, "UpdateDirect: success");
    /* A full disk is told to the caller (errno). */
    if (rs != ZQ_RSNoError && error != 0)
        errno = error;
    return rs;
}

/* Says that a stored file was deleted without its disk file, which had
 * gone. */
void diskMissingAlert(const ZQ_File *f)
{
    ZQ_TRACE_WARN(kTrace, "DeleteDirect: disk file '%s' was missing", f->diskName);
    const std::string file = ZQ_Store_FieldText(f->file.file);
    ZQ_Engine_Alert(ZQ_ALERT_WARNING, __FILE__, __LINE__,
                    ZQ_Engine_AlertParamsFunc(kAlertModule, kAlertDiskMissing, ZQ_Engine_AlertParamString(file.c_str()),
                                              ZQ_Engine_AlertParamString(f->diskName)));
}

/* The disk file recorded as this store's (so that a crash before its
 * removal is durable leaves it to the next start), the file's row and its
 * part rows taken out, in one transaction (or the caller's); then its disk
 * file removed (none to remove when it had gone). */
ZQ_RS remove(ZQ_StoreModule *m, void *rec)
{
    ZQ_File *f = held(rec);
    ZQ_Res_Handle files, parts;
    ZQ_Engine_TableFileKey key;
    ZQ_RS rs = ownerTables(m, f, &files, &parts, &key);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_TRACE_INFO(kTrace, "DeleteDirect: %s, %s", ZQ_Store_Printable(key.user).c_str(), key.file);
    const bool own = ZQ_Engine_TableWritesLevel() == 0 && ZQ_Engine_TableTransactionBegin() == ZQ_RSNoError;
    if (!f->diskMissing)
        rs = recordWrite(f->diskName);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Engine_TableDelete(files, 0, nullptr, &key);
    if (rs == ZQ_RSNoError && f->info.hasParts)
        rs = partsDelete(parts, key);
    if (own) {
        const ZQ_RS ended = ZQ_Engine_TableTransactionEnd(rs == ZQ_RSNoError ? 1 : 0);
        if (rs == ZQ_RSNoError)
            rs = ended;
    }
    if (rs == ZQ_RSNoError && f->diskMissing)
        diskMissingAlert(f);
    else if (rs == ZQ_RSNoError)
        rs = diskRemove(f->diskName);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL(kTrace, "DeleteDirect: failed (%s)", ZQ_RS_ToString(rs));
    return rs;
}

ZQ_RS configure(ZQ_StoreModule *m);
ZQ_RS handlerAdd(ZQ_StoreModule *m);
ZQ_RS handlerRemove(ZQ_StoreModule *m);

/* Any caller finds its own files; the parts are the part type and the
 * second table. */
ZQ_StoreModule g_store = {
    kTrace, "File", "File Table", "File Part", sizeof(ZQ_File_Part), ZQ_STORE_LAYOUT_FIXED(ZQ_File, file, info),
    2, {{ZQ_ENGINE_TABLE_FILES, ZQ_Store_Notify<&g_store, kFiles>},
        {ZQ_ENGINE_TABLE_FILE_PARTS, ZQ_Store_Notify<&g_store, kParts>}},
    ZQ_STORE_FINDER_ANY, ZQ_STORE_SEARCH_USER, ZQ_STORE_MODE1_SCAN_RESET, ZQ_STORE_CREDENTIALS_OWNER, 0,
    {configure, handlerAdd, handlerRemove, keyBuild, keyClean, nullptr, keyText, argsText, afterFind, commit, remove,
     freeExtra},
    {}};

/* ---- The file function table ---- */

void views(ZQ_File *f, const ZQ_WCHAR **user, const char **file, ZQ_Engine_TableFileEntry **info)
{
    ZQ_Store_Views(&g_store, f, user, info);
    ZQ_Store_Out(file, f->file.file);
}

ZQ_RS held(ZQ_Res_Handle handle, ZQ_File **f)
{
    void *rec = nullptr;
    ZQ_RS rs = ZQ_Store_RecordGet(&g_store, handle, &rec);
    *f = held(rec);
    return rs;
}

ZQ_RS failed(const char *operation, ZQ_RS rs)
{
    ZQ_TRACE_FAIL(kTrace, "%s: failed (%s)", operation, ZQ_RS_ToString(rs));
    return rs;
}

/* The content of a stored file whose disk file has gone is not found. */
ZQ_RS missing(const char *operation, const ZQ_File *f)
{
    ZQ_TRACE_FAIL(kTrace, "%s: disk file '%s' is missing", operation, f->diskName);
    return failed(operation, ZQ_RSNotFound);
}

ZQ_RS ZQ_File_Find(ZQ_Res_Handle currentHandle, const ZQ_WCHAR *user, const char *file, uint32_t flags,
                   const ZQ_WCHAR **outUser, const char **outFile, ZQ_Engine_TableFileEntry **info,
                   ZQ_Res_Handle *handle)
{
    /* The store's own flags, each with the one mode it goes with. */
    const uint32_t own = flags & (ZQ_ENGINE_FILE_FIND_SCRATCH | ZQ_ENGINE_FILE_FIND_KEEP | ZQ_ENGINE_FILE_FIND_SOURCE);
    flags &= ~own;
    if (((own & ZQ_ENGINE_FILE_FIND_SCRATCH) != 0 && flags != ZQ_ENGINE_FIND_NEW) ||
        ((own & (ZQ_ENGINE_FILE_FIND_KEEP | ZQ_ENGINE_FILE_FIND_SOURCE)) != 0 && flags != ZQ_ENGINE_FIND_EXACT) ||
        (own & (ZQ_ENGINE_FILE_FIND_KEEP | ZQ_ENGINE_FILE_FIND_SOURCE)) ==
            (ZQ_ENGINE_FILE_FIND_KEEP | ZQ_ENGINE_FILE_FIND_SOURCE))
        return failed("Find", ZQ_RSInvalidParameter);
    /* Mode 1 starts at the user's first file, whatever name was given. */
    FileKeyArgs args{flags == ZQ_ENGINE_FIND_FIRST ? "" : file};
    g_findCaller = currentHandle;
    g_findScratch = (own & ZQ_ENGINE_FILE_FIND_SCRATCH) != 0;
    errno = 0;
    ZQ_RS rs = ZQ_Store_FindOut<ZQ_File>(&g_store, {currentHandle, user, &args, flags}, handle, ZQ_STORE_MISSING_QUIET,
                                         [&](ZQ_File *f) {
                                             f->scratch = (own & ZQ_ENGINE_FILE_FIND_SCRATCH) != 0;
                                             f->keep = (own & ZQ_ENGINE_FILE_FIND_KEEP) != 0;
                                             f->source = (own & ZQ_ENGINE_FILE_FIND_SOURCE) != 0;
                                             views(f, outUser, outFile, info);
                                         });
    g_findCaller = kNull;
    g_findScratch = false;
    return rs;
}

ZQ_RS ZQ_File_PartFind(ZQ_Res_Handle fileHandle, const char *partKey, uint32_t flags, const char **selectedKey,
                       ZQ_Engine_TableFilePartEntry **partInfo)
{
    ZQ_TRACE_INFO(kTrace, "PartFind");
    ZQ_File *f = nullptr;
    ZQ_RS rs = held(fileHandle, &f);
    if (rs != ZQ_RSNoError)
        return failed("PartFind", rs);
    if (!f->info.hasParts || !partsReady(f) || ZQ_List_Empty(&f->parts))
        return failed("PartFind", ZQ_RSNotFound);
    if (partKey != nullptr && strnlen(partKey, kLabelLen) >= kLabelLen)
        return failed("PartFind", ZQ_RSInvalidParameter);
    ZQ_File_Part *p = nullptr;
    if (flags == ZQ_ENGINE_FIND_FIRST) {
        p = partOf(f->parts.fwd);
    } else if (flags == ZQ_ENGINE_FIND_NEXT || flags == ZQ_ENGINE_FIND_EXACT) {
        if (partKey == nullptr)
            return failed("PartFind", ZQ_RSInvalidParameter);
        p = partFindLabel(f, partKey);
        if (p != nullptr && flags == ZQ_ENGINE_FIND_NEXT)
            p = p->list.fwd == &f->parts ? nullptr : partOf(p->list.fwd);
        if (p == nullptr)
            return failed("PartFind", ZQ_RSNotFound);
    } else {
        return failed("PartFind", ZQ_RSInvalidParameter);
    }
    if (selectedKey)
        *selectedKey = p->part.label;
    if (partInfo)
        *partInfo = &p->info;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_File_PartAdd(ZQ_Res_Handle fileHandle, const char *partKey, const ZQ_Engine_TableFilePartEntry *partInfo)
{
    ZQ_TRACE_INFO(kTrace, "PartAdd: %.*s", static_cast<int>(kLabelLen), partKey ? partKey : "");
    ZQ_File *f = nullptr;
    ZQ_RS rs = held(fileHandle, &f);
    if (rs != ZQ_RSNoError)
        return failed("PartAdd", rs);
    if (!f->isNew)
        return failed("PartAdd", ZQ_RSWrongState);
    if (partInfo == nullptr || (partKey != nullptr && strnlen(partKey, kLabelLen) >= kLabelLen))
        return failed("PartAdd", ZQ_RSInvalidParameter);
    ZQ_Engine_TableFilePartKey key = partsStart(f->file);
    snprintf(key.label, sizeof key.label, "%s", partKey ? partKey : "");
    /* The label of the store's own records is no part's. */
    if (recordLabel(key.label))
        return failed("PartAdd", ZQ_RSInvalidParameter);
    if (partFindLabel(f, key.label) != nullptr)
        return failed("PartAdd", ZQ_RSAlreadyExists);
    rs = partAppend(f, key, *partInfo);
    if (rs != ZQ_RSNoError)
        return failed("PartAdd", rs);
    f->info.hasParts = 1;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_File_Read(ZQ_Res_Handle fileHandle, uint32_t size, void *buffer, uint32_t *bytesRead)
{
    ZQ_TRACE_INFO(kTrace, "Read");
    ZQ_File *f = nullptr;
    ZQ_RS rs = held(fileHandle, &f);
    if (rs != ZQ_RSNoError)
        return failed("Read", rs);
    if (f->isNew)
        return failed("Read", ZQ_RSUnsupportedOperation);
    if (bytesRead == nullptr || (buffer == nullptr && size != 0))
        return failed("Read", ZQ_RSInvalidParameter);
    if (f->diskMissing)
        return missing("Read", f);
    if (f->fd == nullptr)
        return failed("Read", ZQ_RSWrongState);
    *bytesRead = 0;
    size_t n = fread(buffer, 1, size, f->fd);
    if (n < size && ferror(f->fd)) {
        ZQ_TRACE_FAIL(kTrace, "Read: fread returned errno %d", errno);
        clearerr(f->fd);
        return failed("Read", ZQ_RSOSCallFailed);
    }
    *bytesRead = static_cast<uint32_t>(n);
    ZQ_TRACE_INFO(kTrace, "Read: success");
    return ZQ_RSNoError;
}

ZQ_RS ZQ_File_Seek(ZQ_Res_Handle fileHandle, uint32_t offset, int origin)
{
    ZQ_TRACE_INFO(kTrace, "Seek");
    ZQ_File *f = nullptr;
    ZQ_RS rs = held(fileHandle, &f);
    if (rs != ZQ_RSNoError)
        return failed("Seek", rs);
    static const int whence[] = {SEEK_SET, SEEK_CUR, SEEK_END};
    if (origin < 0 || origin > 2)
        return failed("Seek", ZQ_RSInvalidParameter);
    if (f->diskMissing)
        return missing("Seek", f);
    if (f->fd == nullptr)
        return failed("Seek", ZQ_RSWrongState);
    if (fseek(f->fd, static_cast<long>(offset), whence[origin]) != 0) {
        ZQ_TRACE_FAIL(kTrace, "Seek: fseek failed");
        return failed("Seek", ZQ_RSOSCallFailed);
    }
    ZQ_TRACE_INFO(kTrace, "Seek: success");
    return ZQ_RSNoError;
}

ZQ_RS ZQ_File_Write(ZQ_Res_Handle fileHandle, uint32_t size, const void *bytes)
{
    ZQ_TRACE_INFO(kTrace, "Write");
    ZQ_File *f = nullptr;
    ZQ_RS rs = held(fileHandle, &f);
    if (rs != ZQ_RSNoError)
        return failed("Write", rs);
    if (!f->isNew)
        return failed("Write", ZQ_RSUnsupportedOperation);
    if (bytes == nullptr && size != 0)
        return failed("Write", ZQ_RSInvalidParameter);
    if (f->fd == nullptr)
        return failed("Write", ZQ_RSWrongState);
    /* The size is counted in 32 bits: a file may not grow past it. */
    if (size > UINT32_MAX - f->info.size)
        return failed("Write", ZQ_RSBufferOverflow);
    /* A content that did not reach the disk takes no more bytes. */
    if (f->storeError != 0) {
        errno = f->storeError;
        return ZQ_RSOSCallFailed;
    }
    size_t n = size != 0 ? fwrite(bytes, 1, size, f->fd) : 0;
    f->info.size += static_cast<uint32_t>(n);
    if (n != size) {
        /* Said once (a full disk), with the reason; errno kept for the
         * caller. */
        const int error = errno != 0 ? errno : EIO;
        f->storeError = error;
        ZQ_TRACE_FAIL(kTrace, "Write: unable to write all data (errno %d)", error);
        const std::string operation = std::string("write file '") + f->diskName + "'";
        ZQ_Engine_Alert(ZQ_ALERT_FAILURE, __FILE__, __LINE__,
                        ZQ_Engine_AlertParamsFunc(kAlertModule, kAlertOperation,
                                                  ZQ_Engine_AlertParamString(operation.c_str()),
                                                  ZQ_Engine_AlertParamString(strerror(error))));
        failed("Write", ZQ_RSOSCallFailed);
        errno = error;
        return ZQ_RSOSCallFailed;
    }
    ZQ_TRACE_INFO(kTrace, "Write: success");
    return ZQ_RSNoError;
}

ZQ_RS ZQ_File_Query(ZQ_Res_Handle fileHandle, const ZQ_WCHAR **user, const char **file,
                    ZQ_Engine_TableFileEntry **info)
{
    return ZQ_Store_QueryOut<ZQ_File>(&g_store, fileHandle, [&](ZQ_File *f) { views(f, user, file, info); });
}

/* The disk file is closed first (a new file's committed with its content
 * on the disk); the pattern's release does the rest. */
ZQ_RS ZQ_File_Release(ZQ_Res_Handle fileHandle, uint16_t commit)
{
    ZQ_File *f = nullptr;
    int storeError = 0;
    if (held(fileHandle, &f) == ZQ_RSNoError && !f->diskMissing &&
        !(f->isNew && commit == ZQ_ENGINE_RELEASE_COMMIT ? diskStore(f) : diskClose(f)))
        ZQ_TRACE_WARN(kTrace, "FileRelease: file '%s, %s', '%s' not opened", ZQ_Store_Printable(f->file.user).c_str(),
                      ZQ_Store_FieldText(f->file.file).c_str(), ZQ_Store_FieldText(f->info.realName).c_str());
    if (f != nullptr && f->isNew && commit == ZQ_ENGINE_RELEASE_COMMIT)
        storeError = f->storeError;
    const ZQ_RS rs = ZQ_Store_Release(&g_store, fileHandle, commit);
    /* A commit that failed for its content tells the caller why (errno). */
    if (rs != ZQ_RSNoError && storeError != 0)
        errno = storeError;
    return rs;
}

/* ---- Start: what a crash left ---- */

/* A name this store makes in its directory (see file_name.h); token (may
 * be NULL) its token, empty for the earlier build's form. */
bool storeMade(const char *name, std::string *token = nullptr)
{
    return ZQ_File_NameMade(name, g_namer.prefix, token);
}

/* A disk file known by what it is, not by how a row spells its path: an
 * earlier setting of the directory ("file", "./file", an absolute path)
 * names the same files in other words. */
struct DiskId {
    dev_t dev;
    ino_t ino;
    bool operator==(const DiskId &o) const { return dev == o.dev && ino == o.ino; }
};
struct DiskIdHash {
    size_t operator()(const DiskId &d) const
    {
        return std::hash<uint64_t>()(static_cast<uint64_t>(d.ino) ^ (static_cast<uint64_t>(d.dev) << 32));
    }
};
using DiskIds = std::unordered_set<DiskId, DiskIdHash>;

/* The disk files this database recorded as its own, and the tokens of
 * the starts it recorded with the folders they were recorded for. */
struct Recorded {
    std::vector<std::string> names;
    std::unordered_map<std::string, DiskId> tokens;
    std::unordered_set<std::string> spelled;
    std::unordered_set<std::string> read; /* of scratch files read, never kept */
    DiskIds ids;

    bool has(const char *realName) const
    {
        struct stat st;
        return spelled.count(realName) != 0 ||
               (lstat(realName, &st) == 0 && ids.count(DiskId{st.st_dev, st.st_ino}) != 0);
    }
};

/* Reads the records (the part rows under the empty user name). False when
 * they could not be read. */
bool recordsRead(ZQ_Res_Handle parts, Recorded *recorded)
{
    ZQ_Engine_TableFilePartKey key;
    memset(&key, 0, sizeof key);
    for (uint32_t mode = ZQ_ENGINE_FIND_SCAN;; mode = ZQ_ENGINE_FIND_NEXT) {
        ZQ_Engine_TableFilePartEntry entry;
        memset(&entry, 0, sizeof entry);
        const ZQ_RS rs = ZQ_Engine_TableFind(parts, mode, nullptr, &key, &entry, 0, nullptr, nullptr);
        if (rs == ZQ_RSNotFound || (rs == ZQ_RSNoError && key.user[0] != 0))
            return true;
        if (rs != ZQ_RSNoError)
            return false;
        if (key.label[0] == kTokenLabel[0] && key.label[1] == 0 && terminated(key.file, sizeof key.file) &&
            strlen(key.file) == kFileTokenLength) {
            struct stat st;
            const bool folder = entry.nameType == ZQ_ENGINE_PART_NAME_FILE &&
                                terminated(entry.name.fileName, sizeof entry.name.fileName) &&
                                stat(entry.name.fileName, &st) == 0;
            recorded->tokens[key.file] = folder ? DiskId{st.st_dev, st.st_ino} : DiskId{0, 0};
            continue;
        }
        if (key.label[0] != kRecordLabel[0] || entry.nameType != ZQ_ENGINE_PART_NAME_FILE ||
            !terminated(entry.name.fileName, sizeof entry.name.fileName) || entry.name.fileName[0] == 0)
            continue;
        recorded->names.push_back(entry.name.fileName);
        recorded->spelled.insert(entry.name.fileName);
        if (strncmp(entry.disposition, kReadMark, sizeof entry.disposition) == 0)
            recorded->read.insert(entry.name.fileName);
        struct stat st;
        if (lstat(entry.name.fileName, &st) == 0)
            recorded->ids.insert(DiskId{st.st_dev, st.st_ino});
    }
}

/* Notes the disk file a row names and takes others' access from it (a
 * plain file only). False when it cannot be looked at for another reason
 * than its absence. */
bool rowFileNoted(const char *realName, DiskIds *named)
{
    struct stat st;
    if (lstat(realName, &st) != 0)
        return errno == ENOENT || errno == ENOTDIR;
    named->insert(DiskId{st.st_dev, st.st_ino});
    if (S_ISREG(st.st_mode) && (st.st_mode & (S_IRWXG | S_IRWXO)) != 0 && chmod(realName, st.st_mode & 07700) != 0)
        ZQ_TRACE_WARN(kTrace, "Start: could not take others' access from '%s' (errno %d)", realName, errno);
    return true;
}

/* Moves a plain disk file that this database recorded as its own aside,
 * into kLeftovers in its own folder (made when missing), under its name
 * (or, when one of that name is there, with ".1", ".2", ... added): never
 * over another file. True when it is gone from its place (or was not
 * there). */
bool recordedMoveAside(const char *realName, uint32_t *moved)
{
    struct stat st;
    if (lstat(realName, &st) != 0)
        return errno == ENOENT || errno == ENOTDIR;
    if (!S_ISREG(st.st_mode))
        return false;
    const char *slash = strrchr(realName, '/');
    const std::string folder =
        (slash != nullptr ? std::string(realName, static_cast<size_t>(slash - realName)) : std::string(".")) + "/" +
        kLeftovers;
    const std::string base = slash != nullptr ? slash + 1 : realName;
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        ZQ_TRACE_WARN(kTrace, "Start: could not make '%s' (errno %d)", folder.c_str(), errno);
        return false;
    }
    for (int n = 0; n < 1000; n++) {
        const std::string to = folder + "/" + base + (n == 0 ? "" : "." + std::to_string(n));
        if (link(realName, to.c_str()) != 0) {
            if (errno == EEXIST)
                continue;
            ZQ_TRACE_WARN(kTrace, "Start: could not move '%s' aside (errno %d)", realName, errno);
            return false;
        }
        /* The new name is on the disk before the old one goes. */
        const int dir = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (dir >= 0) {
            fsync(dir);
            close(dir);
        }
        if (unlink(realName) != 0) {
            ZQ_TRACE_WARN(kTrace, "Start: could not move '%s' aside (errno %d)", realName, errno);
            unlink(to.c_str());
            return false;
        }
        ZQ_TRACE_INFO(kTrace, "Start: '%s' moved aside to '%s'", realName, to.c_str());
        ++*moved;
        return true;
    }
    return false;
}

/* Deletes the disk file of a scratch file read, never kept: a plain file
 * of the store's names in its folder; another is moved aside. True when
 * it is gone from its place (or was not there). */
bool readRemove(const char *realName, uint32_t *deleted, uint32_t *moved)
{
    struct stat st, folder, here;
    if (lstat(realName, &st) != 0)
        return errno == ENOENT || errno == ENOTDIR;
    const char *slash = strrchr(realName, '/');
    const std::string parent =
        slash != nullptr ? std::string(realName, static_cast<size_t>(slash - realName) + 1) : std::string(".");
    const bool ours = S_ISREG(st.st_mode) && storeMade(slash != nullptr ? slash + 1 : realName) &&
                      stat(parent.c_str(), &here) == 0 && stat(g_namer.directory.c_str(), &folder) == 0 &&
                      here.st_dev == folder.st_dev && here.st_ino == folder.st_ino;
    if (!ours)
        return recordedMoveAside(realName, moved);
    if (unlink(realName) != 0) {
        ZQ_TRACE_WARN(kTrace, "Start: could not remove '%s' (errno %d)", realName, errno);
        return false;
    }
    ZQ_TRACE_INFO(kTrace, "Start: '%s', read and never kept, removed", realName);
    ++*deleted;
    return true;
}

/* Walks every file row: removes the rows of scratch files (those this
 * database recorded, and the earlier build's marked ones, whose disk files
 * are moved aside here) with their parts, and gathers the disk files of
 * the others.
 * False when the rows, or a disk file they name, could not be read (then
 * nothing more is removed from the disk). */
bool rowsWalk(ZQ_Res_Handle files, ZQ_Res_Handle parts, const Recorded &recorded, DiskIds *named,
              uint32_t *scratch, uint32_t *removed)
{
    ZQ_Engine_TableFileKey key;
    memset(&key, 0, sizeof key);
    for (uint32_t mode = ZQ_ENGINE_FIND_FIRST;; mode = ZQ_ENGINE_FIND_NEXT) {
        ZQ_Engine_TableFileEntry info;
        memset(&info, 0, sizeof info);
        ZQ_RS rs = ZQ_Engine_TableFind(files, mode, nullptr, &key, &info, 0, nullptr, nullptr);
        if (rs == ZQ_RSNotFound)
            return true;
        if (rs != ZQ_RSNoError)
            return false;
        if (!terminated(info.realName, kFileNameSize))
            continue;
        const bool earlier = scratchMarked(info);
        if ((earlier || recorded.has(info.realName)) && partsDelete(parts, key) == ZQ_RSNoError &&
            ZQ_Engine_TableDelete(files, 0, nullptr, &key) == ZQ_RSNoError) {
            ZQ_TRACE_INFO(kTrace, "Start: scratch file '%s' removed", ZQ_Store_FieldText(key.file).c_str());
            ++*scratch;
            /* The earlier build's scratch file has no record: its disk
             * file, of this store's names, is moved aside here. */
            const char *slash = strrchr(info.realName, '/');
            if (earlier && !recorded.has(info.realName) && storeMade(slash != nullptr ? slash + 1 : info.realName))
                recordedMoveAside(info.realName, removed);
            continue;
        }
        if (!rowFileNoted(info.realName, named)) {
            ZQ_TRACE_WARN(kTrace, "Start: '%s' could not be looked at (errno %d)", info.realName, errno);
            return false;
        }
    }
}

/* The disk files of this store's names in its directory that no row
 * names: those of a token recorded for this folder go into tokened (to be
 * moved aside), the others are counted (they are left as they are). False
 * when the directory could not be read. */
bool unnamedWalk(const DiskIds &named, const Recorded &recorded, std::vector<std::string> *tokened,
                 uint32_t *unnamed)
{
    struct stat folder;
    if (stat(g_namer.directory.c_str(), &folder) != 0)
        return false;
    const DiskId here{folder.st_dev, folder.st_ino};
    DIR *d = opendir(g_namer.directory.c_str());
    if (d == nullptr)
        return false;
    std::string token;
    while (const dirent *e = readdir(d)) {
        if (!storeMade(e->d_name, &token))
            continue;
        const std::string full = g_namer.directory + "/" + e->d_name;
        struct stat st;
        if (lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || named.count(DiskId{st.st_dev, st.st_ino}) != 0)
            continue;
        const auto recordedToken = token.empty() ? recorded.tokens.end() : recorded.tokens.find(token);
        if (recordedToken != recorded.tokens.end() && recordedToken->second == here)
            tokened->push_back(full);
        else
            ++*unnamed;
    }
    closedir(d);
    return true;
}

/* What a crash left that this database recorded as its own, moved aside:
 * the scratch files (their rows taken out), the disk files recorded as
 * being removed or (by the earlier build) written, and those of the
 * recorded starts' tokens, whose rows never came or went; each record goes
 * once its disk files have. Nothing is removed from the disk but the disk
 * files of scratch files read, never kept (the folder synced before their
 * records go). This start's token is recorded. The alert log says how many
 * disk files were moved aside and how many of the store's names that no
 * row names are left, and where. */
void leftoversMoveAside()
{
    ZQ_Res_Handle files{0, 0}, parts{0, 0};
    Recorded recorded;
    DiskIds named;
    uint32_t scratch = 0, removed = 0, unnamed = 0, deleted = 0;
    bool whole = ZQ_Engine_TableOpen(ZQ_ENGINE_TABLE_FILES, &files) == ZQ_RSNoError;
    whole = whole && ZQ_Engine_TableOpen(ZQ_ENGINE_TABLE_FILE_PARTS, &parts) == ZQ_RSNoError;
    whole = whole && recordsRead(parts, &recorded);
    /* The rows and records taken out here go in one transaction. */
    const bool own = !ZQ_Res_HandleIsNull(parts) && ZQ_Engine_TableTransactionBegin() == ZQ_RSNoError;
    whole = whole && rowsWalk(files, parts, recorded, &named, &scratch, &removed);
    for (size_t i = 0; whole && i < recorded.names.size(); i++) {
        const char *name = recorded.names[i].c_str();
        struct stat st;
        /* A disk file a row names after all stays; its record goes. */
        const bool rowNamed = lstat(name, &st) == 0 && named.count(DiskId{st.st_dev, st.st_ino}) != 0;
        if (rowNamed || (recorded.read.count(recorded.names[i]) != 0 ? readRemove(name, &deleted, &removed)
                                                                      : recordedMoveAside(name, &removed)))
            recordForget(name);
    }
    /* A deleted disk file's name is gone from the disk before its record
     * is. */
    if (deleted != 0)
        dirSync(false);
    std::vector<std::string> tokened;
    const bool walked = whole && unnamedWalk(named, recorded, &tokened, &unnamed);
    bool tokensDone = walked;
    for (const std::string &name : tokened)
        tokensDone = recordedMoveAside(name.c_str(), &removed) && tokensDone;
    for (const auto &token : recorded.tokens)
        if (tokensDone)
            recordForget(token.first.c_str(), kTokenLabel);
    /* The names this start makes are its own. */
    if (!ZQ_Res_HandleIsNull(parts))
        recordWrite(g_namer.token.c_str(), nullptr, kTokenLabel, g_namer.directory.c_str());
    if (own)
        ZQ_Engine_TableTransactionEnd(1);
    if (!ZQ_Res_HandleIsNull(parts))
        ZQ_Engine_TableClose(parts);
    if (!ZQ_Res_HandleIsNull(files))
        ZQ_Engine_TableClose(files);
    if (!whole) {
        ZQ_TRACE_WARN(kTrace, "Start: the file rows could not be read; no more disk files moved aside");
        return;
    }
    if (scratch != 0 || removed != 0)
        dirSync(false);
    ZQ_TRACE_INFO(kTrace, "Start: %u scratch files taken out, %u disk files read and never kept removed and %u "
                          "moved aside, %u disk files no row names left",
                  scratch, deleted, removed, unnamed);
    if (removed == 0 && unnamed == 0)
        return;
    ZQ_Engine_Alert(ZQ_ALERT_WARNING, __FILE__, __LINE__,
                    ZQ_Engine_AlertParamsFunc(kAlertModule, kAlertStartLeftovers,
                                              ZQ_Engine_AlertParamString(g_namer.directory.c_str()),
                                              ZQ_Engine_AlertParamULong(removed), ZQ_Engine_AlertParamULong(unnamed)));
}

ZQ_RS handlerAdd(ZQ_StoreModule *m)
{
    leftoversMoveAside();
    ZQ_RS rs = ZQ_Engine_FileHandlerAdd("", ZQ_File_Find, ZQ_File_PartFind, ZQ_File_PartAdd, ZQ_File_Read,
                                        ZQ_File_Seek, ZQ_File_Write, ZQ_File_Query, ZQ_File_Release,
                                        &m->state.registration);
    if (rs == ZQ_RSNoError && (rs = ZQ_Engine_StoreSyncHandler(ZQ_ENGINE_STORE_CONTENT, storeSync)) != ZQ_RSNoError)
        ZQ_Engine_FileHandlerRemove(m->state.registration);
    if (rs == ZQ_RSNoError && (rs = ZQ_Engine_TableWritesHandler(1, writesOutcome)) != ZQ_RSNoError) {
        ZQ_Engine_StoreSyncHandler(0, storeSync);
        ZQ_Engine_FileHandlerRemove(m->state.registration);
    }
    return rs;
}

/* What was stored is synced before the store goes. */
ZQ_RS handlerRemove(ZQ_StoreModule *m)
{
    ZQ_Engine_TableWritesHandler(0, writesOutcome);
    g_committed.clear();
    ZQ_Engine_StoreSyncHandler(0, storeSync);
    storeSync(0);
    return ZQ_Engine_FileHandlerRemove(m->state.registration);
}

/* ---- Start: the settings ---- */

const char *configText(const char *path, const char *fallback)
{
    const char *value = ZQ_Engine_ConfigString(path, fallback);
    return value != nullptr ? value : fallback;
}

/* Reads the settings and makes sure the directory exists. */
ZQ_RS configure(ZQ_StoreModule *)
{
    ZQ_Engine_ConfigNone(kConfigSection);
    g_namer.directory = configText(kConfigDirectory, kDefaultDirectory);
    /* A folder made here is the service's alone; one that is there is
     * left as it is (the disk files its rows name lose others' access at
     * the start, see leftoversRemove). */
    ZQ_RS rs = ZQ_Dir_Create(g_namer.directory.c_str());
    if (rs != ZQ_RSNoError) {
        ZQ_Engine_Alert(ZQ_ALERT_FAILURE, __FILE__, __LINE__,
                        ZQ_Engine_AlertParamsFunc(kAlertModule, kAlertDirectory,
                                                  ZQ_Engine_AlertParamString(g_namer.directory.c_str()),
                                                  ZQ_Engine_AlertParamString(ZQ_RS_ToString(rs))));
        return ZQ_RSOSCallFailed;
    }
    g_namer.prefix = configText(kConfigPrefix, kDefaultPrefix);
    g_namer.counter = 0;
    /* Without random bits the token is made of the process and the time. */
    if (ZQ_File_TokenDraw(&g_namer.token) != ZQ_RSNoError) {
        char token[kFileTokenLength + 1];
        snprintf(token, sizeof token, "%08x",
                 static_cast<unsigned>(getpid()) * 2654435761u ^ static_cast<unsigned>(time(nullptr)));
        g_namer.token = token;
    }
    return ZQ_RSNoError;
}

const ZQ_Module_Identity kIdentity = {"File", ZQ_MODULE_TYPE_RECORDS, 1, 0, 1, "file store, revision 1"};

}  // namespace

ZQ_STORE_MODULE_ENTRY(File, g_store, kIdentity)
