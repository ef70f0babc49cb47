/* Writing a file as a whole, so that a reader (or a crash) finds either the
 * old contents or the new ones, never a part. */
#ifndef ZQ_FILE_REPLACE_H
#define ZQ_FILE_REPLACE_H

#include <stddef.h>
#include <stdint.h>

#include "zq_defs.h"

ZQ_BEGIN_C

/* Writes size bytes of data to a temporary file beside path, readable and
 * writable by its owner only (0600), syncs it, renames it over path and
 * syncs the folder. 420004 when the temporary file cannot be made (a
 * missing or closed folder), 420020 when writing, syncing or renaming
 * fails (the temporary file is removed; path is as it was), 420002 for a
 * NULL path or NULL data with a size. */
ZQ_API ZQ_RS ZQ_File_Replace(const char *path, const void *data, size_t size);

/* Removes the temporary files that rewrites of path left when they were
 * cut short before their rename (a crash): the plain 0600 files of this
 * user beside path named "<name of path>.rewrite.<six letters or digits>",
 * and nothing else (a copy of another name, whoever made it, stays). For
 * the start of whoever rewrites path, before its first rewrite. *removed
 * (may be NULL): how many went.
 * 420020 when the folder cannot be read or a leftover not removed (the
 * others are), 420002 for a NULL path. */
ZQ_API ZQ_RS ZQ_File_ReplaceLeftoversRemove(const char *path, uint32_t *removed);

ZQ_END_C

#endif
