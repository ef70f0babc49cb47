/* Chained hash tables of caller objects with a capacity fixed at creation. */
#ifndef ZQ_HASH_H
#define ZQ_HASH_H

#include "zq_defs.h"
#include "zq_list.h"

ZQ_BEGIN_C

/* Hash code of an element (or of a key element of the caller's own type). */
typedef uint32_t (*ZQ_HashTable_CodeComputeFunc)(const void *elem);
/* TRUE when the stored element equals the key element. */
typedef ZQ_BOOL (*ZQ_HashTable_EqualsFunc)(const void *stored, const void *key);
/* Iteration callback; see ZQ_HASHTABLE_ITERATE_*. */
typedef int (*ZQ_HashTable_IterateFunc)(void *tag, void *elem);

/* Result bits of a ZQ_HashTable_IterateFunc. */
#define ZQ_HASHTABLE_ITERATE_DELETE 0x1 /* remove this element */
#define ZQ_HASHTABLE_ITERATE_STOP 0x2   /* end the walk (ZQ_RSIncomplete) */

/* A chain link: in a bucket while it holds an element, else in the free
 * list with elem NULL. */
typedef struct ZQ_HashTable_Elem2Tag {
    ZQ_ListTag listElem;
    void *elem;
} ZQ_HashTable_Elem2Tag;

typedef struct ZQ_HashTableTag {
    ZQ_HashTable_CodeComputeFunc codeCompute;
    ZQ_HashTable_EqualsFunc equals;
    uint32_t size;                   /* capacity = number of buckets */
    uint32_t numElems;               /* elements held */
    ZQ_ListTag *entryListAnchor;     /* size bucket anchors */
    ZQ_HashTable_Elem2Tag *e;        /* size chain links */
    uint32_t iterating;              /* nesting count of running iterations */
    uint32_t currentIndex;           /* bucket of the last lookup, ~0 for none */
    ZQ_HashTable_Elem2Tag *currentElem; /* cursor */
    ZQ_ListTag freeListAnchor;       /* links holding no element */
} ZQ_HashTableTag;

/* Capacity of a table asked for approximately size elements: 39 below 39,
 * else the smallest of the first 50000 odd primes at or above size
 * (611957 and more are taken unchanged). */
ZQ_API uint32_t ZQ_HashTable_SizeAdjust(uint32_t size);

ZQ_API ZQ_RS ZQ_HashTable_Create(ZQ_HashTable_CodeComputeFunc codeCompute, ZQ_HashTable_EqualsFunc equals,
                                 uint32_t approxTableSizeMax, ZQ_HashTableTag **ht);
/* Frees the table's own memory and clears *ht. Fatal during an iteration. */
ZQ_API ZQ_RS ZQ_HashTable_Destroy(ZQ_HashTableTag **ht);
/* ZQ_RSAlreadyExists for an equal element, ZQ_RSTooMany when full,
 * ZQ_RSInvalidParameter for NULL. */
ZQ_API ZQ_RS ZQ_HashTable_Insert(ZQ_HashTableTag *ht, void *elem);
/* Insert without the equality refusal. */
ZQ_API ZQ_RS ZQ_HashTable_Insert_Duplicate(ZQ_HashTableTag *ht, void *elem);
/* *found = the equal element, or the key itself after inserting it. */
ZQ_API ZQ_RS ZQ_HashTable_FindOrInsert(ZQ_HashTableTag *ht, void *key, void **found);
/* *found = the first equal element; ZQ_RSNotFound when absent. */
ZQ_API ZQ_RS ZQ_HashTable_Find(ZQ_HashTableTag *ht, const void *key, void **found);
/* Collects the equal elements into foundlist[*found .. maxfound - 1] and
 * advances *found; TRUE when at least one was found. */
ZQ_API ZQ_BOOL ZQ_HashTable_FindEntryAndDuplicates(ZQ_HashTableTag *ht, const void *elem, void **foundlist,
                                                   uint32_t maxfound, uint32_t *found);
/* Removes the first element equal to elem. */
ZQ_API ZQ_RS ZQ_HashTable_Delete(ZQ_HashTableTag *ht, const void *elem);
/* Removes the entry whose stored pointer is elem itself. */
ZQ_API ZQ_RS ZQ_HashTable_DeleteDuplicate(ZQ_HashTableTag *ht, const void *elem);
/* Removes every element equal to elem; ZQ_RSNotFound when there was none. */
ZQ_API ZQ_RS ZQ_HashTable_DeleteAllDuplicates(ZQ_HashTableTag *ht, const void *elem);
/* Removes the cursor's element; ZQ_RSNotFound without a cursor. */
ZQ_API ZQ_RS ZQ_HashTable_CurrentDelete(ZQ_HashTableTag *ht);
/* Empties the table. */
ZQ_API void ZQ_HashTable_AllDelete(ZQ_HashTableTag *ht);
/* Calls iterator(tag, elem) for every element, bucket by bucket; 0, or
 * ZQ_RSIncomplete when the iterator asked to stop. */
ZQ_API ZQ_RS ZQ_HashTable_Iterate(ZQ_HashTableTag *ht, ZQ_HashTable_IterateFunc iterator, void *tag);
/* Rebuilds the table with the capacity for newSize; the table pointer stays
 * valid. ZQ_RSWrongState while iterating, ZQ_RSBufferOverflow when newSize
 * is below the element count, ZQ_RSMemoryCorrupt (table unchanged) when it
 * holds equal elements. */
ZQ_API ZQ_RS ZQ_HashTable_Resize(ZQ_HashTableTag *ht, uint32_t newSize);
/* ZQ_HashTable_Insert into a table that grows: when it is full its
 * capacity is doubled first (ZQ_HashTable_Resize's status when that
 * fails). */
ZQ_API ZQ_RS ZQ_HashTable_InsertGrowing(ZQ_HashTableTag *ht, void *elem);
ZQ_API uint32_t ZQ_HashTable_ElementCount(const ZQ_HashTableTag *ht);
ZQ_API uint32_t ZQ_HashTable_Size(const ZQ_HashTableTag *ht);

/* Hash functions for codeCompute callbacks. */
ZQ_API uint32_t ZQ_HashTable_StringCodeCompute(const void *str, size_t strLength);
/* The same over strLength 16-bit units; the result stays below 4096. */
ZQ_API uint32_t ZQ_HashTable_WStringCodeCompute(const ZQ_WCHAR *str, size_t strLength);
ZQ_API uint32_t ZQ_HashTable_StringCodeComputeFast(const void *str, size_t strLength);

ZQ_END_C

#endif
