/* The registry: a small file-backed store of keys with typed values.
 *
 * Keys are paths of names separated by backslashes ("SOFTWARE\Ostrel\
 * Quelvane"); key and value names compare without regard to ASCII case.
 * The store is one XML file, by default ZQ_REG_DEFAULT_PATH, or the file
 * named by the environment variable ZQ_REG_PATH_ENV. Every change re-reads
 * the file and writes it anew under a lock (the file beside it with ".lock"
 * appended), to a temporary file of mode 0600 that is renamed over the old
 * one. A missing file is an empty store.
 *
 * Functions return 0 or an errno value: ENOENT for a missing key or value,
 * EINVAL for bad arguments (names with control characters or invalid UTF-8,
 * empty path components, wrong data size of a number), ERANGE when the
 * caller's buffer is too small, EBADMSG for a malformed store file, EFBIG
 * beyond the store's limits, else the error of the failing system call. */
#ifndef ZQ_REGISTRY_H
#define ZQ_REGISTRY_H

#include "zq_defs.h"

ZQ_BEGIN_C

#define ZQ_REG_DEFAULT_PATH "/etc/quelvane/registry.xml"
#define ZQ_REG_PATH_ENV "QVL_REGISTRY"

/* Value types. */
#define ZQ_REG_SZ 1u        /* text, stored with its terminating zero */
#define ZQ_REG_EXPAND_SZ 2u /* text that may hold environment references */
#define ZQ_REG_DWORD 4u     /* 32-bit number, 4 bytes */
#define ZQ_REG_MULTI_SZ 7u  /* texts, each zero-terminated, and one more zero */

/* Limits: a key path, a value name, the data of one value, the store file. */
#define ZQ_REG_PATH_MAX 255
#define ZQ_REG_NAME_MAX 255
#define ZQ_REG_DATA_MAX 65536
#define ZQ_REG_FILE_MAX (1024 * 1024)

typedef struct ZQ_OS_RegKey ZQ_OS_RegKey;

/* The store file in use. */
ZQ_API const char *ZQ_OS_RegStorePath(void);

/* Opens the key, creating it and its missing parents. */
ZQ_API int ZQ_OS_RegKeyCreate(const char *path, ZQ_OS_RegKey **key);
/* Opens an existing key; ENOENT when it is missing. */
ZQ_API int ZQ_OS_RegKeyOpen(const char *path, ZQ_OS_RegKey **key);
/* Closes the handle (NULL is ignored). */
ZQ_API void ZQ_OS_RegKeyClose(ZQ_OS_RegKey *key);
/* Deletes the key with its values and every key below it. */
ZQ_API int ZQ_OS_RegKeyDelete(const char *path);

/* Sets a value (name "" is the key's default value). Texts are taken up to
 * their first zero or `size` bytes; a list ends at its first empty text.
 * ENOENT when the key was deleted since it was opened. */
ZQ_API int ZQ_OS_RegValueSet(ZQ_OS_RegKey *key, const char *name, uint32_t type, const void *data, uint32_t size);
/* Reads a value as stored: *type (may be NULL) and, when data is not NULL,
 * the bytes into data of *size bytes. *size receives the length of the
 * value (texts with their zero); ERANGE when it does not fit. */
ZQ_API int ZQ_OS_RegValueQuery(ZQ_OS_RegKey *key, const char *name, uint32_t *type, void *data, uint32_t *size);
/* Deletes a value. */
ZQ_API int ZQ_OS_RegValueDelete(ZQ_OS_RegKey *key, const char *name);

ZQ_END_C

#endif
