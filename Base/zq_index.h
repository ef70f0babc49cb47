/* Ordered index: variable-length keys in sorted order inside one block. */
#ifndef ZQ_INDEX_H
#define ZQ_INDEX_H

#include "zq_defs.h"

ZQ_BEGIN_C

/* Negative, 0 or positive as the left key sorts before, with or after the
 * right key. */
typedef int (*ZQ_Index_CompareFunc)(const void *left, uint32_t leftLength, const void *right,
                                    uint32_t rightLength);
/* Iteration callback; value gives access to the element's value. See
 * ZQ_INDEX_ITERATE_*. */
typedef int (*ZQ_Index_IterateFunc)(void *tag, const void *key, uint32_t keyLength, void **value);

/* Result bits of a ZQ_Index_IterateFunc. */
#define ZQ_INDEX_ITERATE_DELETE 0x1 /* remove this element */
#define ZQ_INDEX_ITERATE_STOP 0x4   /* end the walk (ZQ_RSIncomplete) */

/* Smallest block that ZQ_Index_Create refuses: the block must be larger. */
#define ZQ_INDEX_BYTES_MIN 72

/* Allocates an index of bytes bytes (more than ZQ_INDEX_BYTES_MIN). */
ZQ_API ZQ_RS ZQ_Index_Create(ZQ_Index_CompareFunc comparator, uint32_t bytes, void **index);
ZQ_API ZQ_RS ZQ_Index_Destroy(void *index);
/* ZQ_RSAlreadyExists for an equal key, ZQ_RSBufferOverflow when full. */
ZQ_API ZQ_RS ZQ_Index_Insert(void *index, const void *key, uint32_t keyLength, void *value);
/* *value receives the existing value, or is inserted as the key's value. */
ZQ_API ZQ_RS ZQ_Index_FindOrInsert(void *index, const void *key, uint32_t keyLength, void **value);
ZQ_API ZQ_RS ZQ_Index_Find(void *index, const void *key, uint32_t keyLength, void **value);
/* value is optional. */
ZQ_API ZQ_RS ZQ_Index_Delete(void *index, const void *key, uint32_t keyLength, void **value);
ZQ_API ZQ_RS ZQ_Index_CurrentDelete(void *index);
ZQ_API ZQ_RS ZQ_Index_CurrentValueGet(void *index, void **value);
ZQ_API ZQ_RS ZQ_Index_CurrentValueSet(void *index, void *value);
ZQ_API ZQ_RS ZQ_Index_AllDelete(void *index);
/* ZQ_RSNotFound on an empty index; ZQ_RSIncomplete when stopped. */
ZQ_API ZQ_RS ZQ_Index_Iterate(void *index, ZQ_Index_IterateFunc iterator, void *tag);

/* Comparators: signed and unsigned 32-bit numbers in the first four key
 * bytes, NUL-terminated strings (byte order and case-insensitive). */
ZQ_API int ZQ_Index_SlongCompare(const void *left, uint32_t leftLength, const void *right, uint32_t rightLength);
ZQ_API int ZQ_Index_UlongCompare(const void *left, uint32_t leftLength, const void *right, uint32_t rightLength);
ZQ_API int ZQ_Index_StringCompare(const void *left, uint32_t leftLength, const void *right, uint32_t rightLength);
ZQ_API int ZQ_Index_StringNoCaseCompare(const void *left, uint32_t leftLength, const void *right,
                                        uint32_t rightLength);

ZQ_END_C

#endif
