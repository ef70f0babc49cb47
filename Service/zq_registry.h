/* The registry: a small file-backed store of keys with text and number
 * values, kept in the configuration store's file format (zq_config.h).
 *
 * Keys are paths of names separated by backslashes ("SOFTWARE\Ostrel\
 * Quelvane"); a key is a node without value of the configuration store and
 * each of its values a typed node below it, so the value ConfigFile of that
 * key is the configuration path "/SOFTWARE/Ostrel/Quelvane/ConfigFile".
 * Names are 1 to 63 characters of letters, digits, '_', '-' and '.', not
 * beginning with a digit, '-' or '.', and compare exactly.
 *
 * The store is one file, by default ZQ_REG_DEFAULT_PATH, or the file named
 * by the environment variable ZQ_REG_PATH_ENV. Every change re-reads the
 * file and writes it anew under a lock (the file beside it with ".lock"
 * appended); the configuration store replaces the file as a whole with one
 * of mode 0600. A missing file is an empty store.
 *
 * Functions return 0 or an errno value: ENOENT for a missing key or value,
 * EINVAL for bad arguments (bad names, texts with control characters or
 * invalid UTF-8, a value where a key is asked for or the reverse, wrong
 * data size of a number), ERANGE when the caller's buffer is too small,
 * EBADMSG for a malformed store file, EFBIG beyond the store's limits,
 * ENAMETOOLONG for a store path of more than 259 characters, else the
 * error of the failing system call.
 *
 * Compiled into the programs that use it (not part of the engine library);
 * it needs the engine's configuration store. */
#ifndef ZQ_REGISTRY_H
#define ZQ_REGISTRY_H

#include "zq_defs.h"

ZQ_BEGIN_C

#define ZQ_REG_DEFAULT_PATH "/etc/quelvane/registry.xml"
#define ZQ_REG_PATH_ENV "QVL_REGISTRY"

/* Value types. */
#define ZQ_REG_SZ 1u        /* text, stored with its terminating zero */
#define ZQ_REG_EXPAND_SZ 2u /* text as well: stored and read back as ZQ_REG_SZ */
#define ZQ_REG_DWORD 4u     /* 32-bit number, 4 bytes */

/* Limits: a key path, the bytes of a text value with its zero. */
#define ZQ_REG_PATH_MAX 255
#define ZQ_REG_DATA_MAX 4096

typedef struct ZQ_OS_RegKey ZQ_OS_RegKey;

/* The store file in use. */
const char *ZQ_OS_RegStorePath(void);

/* Opens the key, creating it and its missing parents. */
int ZQ_OS_RegKeyCreate(const char *path, ZQ_OS_RegKey **key);
/* Opens an existing key; ENOENT when it is missing. */
int ZQ_OS_RegKeyOpen(const char *path, ZQ_OS_RegKey **key);
/* Closes the handle (NULL is ignored). */
void ZQ_OS_RegKeyClose(ZQ_OS_RegKey *key);
/* Deletes the key with its values and every key below it. */
int ZQ_OS_RegKeyDelete(const char *path);

/* Sets a value, replacing one of another type. Texts are taken up to their
 * first zero or `size` bytes. ENOENT when the key was deleted since it was
 * opened. */
int ZQ_OS_RegValueSet(ZQ_OS_RegKey *key, const char *name, uint32_t type, const void *data, uint32_t size);
/* Reads a value: *type (may be NULL) and, when data is not NULL, the bytes
 * into data of *size bytes. *size receives the length of the value (texts
 * with their zero); ERANGE when it does not fit. */
int ZQ_OS_RegValueQuery(ZQ_OS_RegKey *key, const char *name, uint32_t *type, void *data, uint32_t *size);
/* Deletes a value. */
int ZQ_OS_RegValueDelete(ZQ_OS_RegKey *key, const char *name);

ZQ_END_C

#endif
