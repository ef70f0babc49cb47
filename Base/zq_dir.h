/* Directory paths, file data and wildcard file listings.
 *
 * Paths use '/' as separator; a '\' is taken as '/'. Listings are sorted by
 * name, so the order of the matches is the same on every run. */
#ifndef ZQ_DIR_H
#define ZQ_DIR_H

#include "zq_defs.h"

ZQ_BEGIN_C

/* Longest path handled, in characters (a buffer holds one more). */
#define ZQ_DIR_PATH_MAX 259

/* Data of one file. */
typedef struct ZQ_Dir_FileData {
    int32_t lastModified;   /* last write, seconds since 1970-01-01 UTC */
    uint32_t fileSizeBytes; /* low 32 bits of the size */
} ZQ_Dir_FileData;

/* The system's data of the current match. */
typedef struct ZQ_Dir_FindData {
    char name[256];         /* file name without directory */
    ZQ_Dir_FileData data;
} ZQ_Dir_FindData;

/* Search handle of a file listing. */
typedef struct ZQ_Dir_Context {
    char eyeCatcher[2];                 /* "ST" */
    void *NTHandle;                     /* the sorted listing and position */
    ZQ_Dir_FindData ntData;             /* current match */
    char dirName[ZQ_DIR_PATH_MAX + 1];  /* directory part of the pattern */
    /* dirName + current file name; room for the longest file name, so that
     * a caller sees (and can refuse) a full name of 260 characters or more */
    char fullName[ZQ_DIR_PATH_MAX + 1 + 256];
} ZQ_Dir_Context;

/* Creates every missing directory of the path, the last component
 * included (relative paths from the current directory), each one for its
 * owner only (0700). 420003 for a path
 * of 260 characters or more; 420020 when a component cannot be created or
 * exists as a file; 420002 for a NULL or empty path. */
ZQ_API ZQ_RS ZQ_Dir_Create(const char *fileName);

/* Takes the group's and the others' permissions away from the file or
 * folder at the path and, for a folder, from everything beneath it (its
 * data stays; symbolic links are neither followed nor changed), so that
 * only its owner can read it. A missing path is no error; 420020 when a
 * mode cannot be read or changed (the rest is still done), 420002 for a
 * NULL path. */
ZQ_API ZQ_RS ZQ_Dir_OwnerOnly(const char *path);

/* The same for one file that a setting names (a database, a log, the
 * configuration): only a regular file at the path loses the group's and
 * the others' permissions; anything else there (a folder, a link, a
 * device) is left as it is, and nothing beneath it is walked. A missing
 * path is no error; 420020 when the mode cannot be read or changed, 420002
 * for a NULL path. */
ZQ_API ZQ_RS ZQ_Dir_FileOwnerOnly(const char *path);

/* Data of one file: 420004 when the file or its path is missing, 420008
 * when its time does not fit 32-bit seconds, 420020 on other errors. */
ZQ_API ZQ_RS ZQ_Dir_FileInfo(const char *fileName, ZQ_Dir_FileData *fileData);

/* Starts a wildcard search (the pattern's last component may hold *, ?
 * and [...]). `*handle` receives a new context, `*fileName` the full name of
 * the first match (valid until the next call on the handle) and `fileData`
 * its data. 420004 when nothing matches or the directory is missing, 420020
 * on other errors, 420003 for a pattern of 260 characters or more, 420001
 * without memory, 420002 for NULL arguments; `*handle` is NULL after a
 * failure. "." and ".." are never returned, nor files whose time does not
 * fit 32-bit seconds. */
ZQ_API ZQ_RS ZQ_Dir_FileNameFindFirst(const char *pattern, ZQ_Dir_Context **handle,
                                      const char **fileName, ZQ_Dir_FileData *fileData);

/* The next match; 420004 after the last, 420011 for a NULL or foreign
 * handle, 420020 on errors. */
ZQ_API ZQ_RS ZQ_Dir_FileNameFindNext(ZQ_Dir_Context *handle, const char **fileName,
                                     ZQ_Dir_FileData *fileData);

/* Ends a search and frees its context; NULL is accepted (0); 420011 for a
 * foreign handle. */
ZQ_API ZQ_RS ZQ_Dir_FileNameFindDestroy(ZQ_Dir_Context *handle);

ZQ_END_C

#endif
