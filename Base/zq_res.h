/* Typed resource tables: objects named by {slot index, nonce} handles. */
#ifndef ZQ_RES_H
#define ZQ_RES_H

#include "zq_defs.h"

ZQ_BEGIN_C

/* Number of resource types (0 to 255). */
#define ZQ_RES_TYPES 256

/* Iteration callback of ZQ_Res_Iterate; nonzero stops the walk. */
typedef ZQ_RS (*ZQ_Res_IterateFunc)(ZQ_Res_Handle handle, void *payload, void *context);

/* Every call answers ZQ_RSNoSuchType for a type of 256 or more or one not
 * registered. */

/* Registers a type whose entries carry resSize payload bytes, zero-filled
 * on each hand-out when resZero is set. ZQ_RSAlreadyExists when taken. */
ZQ_API ZQ_RS ZQ_Res_TypeCreate(uint16_t resType, const char *resName, uint32_t resSize, ZQ_BOOL resZero);
/* ZQ_RSInUse while any entry is live. */
ZQ_API ZQ_RS ZQ_Res_TypeDestroy(uint16_t resType);
/* Each out pointer is optional; the name is the table's own copy. */
ZQ_API ZQ_RS ZQ_Res_TypeQuery(uint16_t resType, const char **resName, uint32_t *resSize, uint32_t *resUsed);
/* Hands out an entry: its handle and its payload address. */
ZQ_API ZQ_RS ZQ_Res_Create(uint16_t resType, ZQ_Res_Handle *handle, void **buffer);
/* The payload of the live entry named by handle in resType's table;
 * ZQ_RSNotFound for a stale handle (or a handle of another type). */
ZQ_API ZQ_RS ZQ_Res_Find(uint16_t resType, ZQ_Res_Handle handle, void **buffer);
/* Frees the entry and resets *handle to {0, 0}. */
ZQ_API ZQ_RS ZQ_Res_Destroy(uint16_t resType, ZQ_Res_Handle *handle);
/* Cursor walk over the live entries: start with *next NULL; each call
 * returns one entry and advances *next; ZQ_RSNotFound at the end. */
ZQ_API ZQ_RS ZQ_Res_Walk(uint16_t resType, ZQ_Res_Handle *handle, void **buffer, void **next);
/* Calls iterator(handle, payload, context) for every live entry in hand-out
 * order; a nonzero result stops the walk and is returned. The iterator may
 * destroy the entry it is given. */
ZQ_API ZQ_RS ZQ_Res_Iterate(uint16_t resType, ZQ_Res_IterateFunc iterator, void *context);
/* Frees the free slots at the end of the type's slot array (never slot 0)
 * and adds their number to *freed. */
ZQ_API ZQ_RS ZQ_Res_TypeCompact(uint16_t resType, uint32_t *freed);
/* Sets *freed to 0 and compacts every registered type. */
ZQ_API ZQ_RS ZQ_Res_Compact(uint32_t *freed);
/* "index:nonce" in a static buffer that the next call overwrites. */
ZQ_API const char *ZQ_Res_HandleToString(ZQ_Res_Handle handle);

ZQ_END_C

#endif
