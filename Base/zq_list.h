/* Intrusive circular doubly linked lists. */
#ifndef ZQ_LIST_H
#define ZQ_LIST_H

#include "zq_defs.h"

ZQ_BEGIN_C

/* Link pair of a list. The same record is the anchor of a list and the link
 * inside each member record (usually its first field, so that a link pointer
 * is the record pointer). An empty anchor, and an element in no list, links
 * to itself in both directions. */
typedef struct ZQ_ListTag {
    struct ZQ_ListTag *fwd;
    struct ZQ_ListTag *bck;
} ZQ_ListTag;

/* Callback of ZQ_List_Iterate: TRUE ends the walk at this element. */
typedef ZQ_BOOL (*ZQ_List_IterateFunc)(ZQ_ListTag *element, void *tag);

/* Self-links lh: an empty anchor, or an element that is in no list. */
ZQ_API void ZQ_List_Init(ZQ_ListTag *lh);
/* TRUE when the anchor holds no element. */
ZQ_API ZQ_BOOL ZQ_List_Empty(const ZQ_ListTag *lh);
/* Links nel directly after el (after the anchor means at the head). */
ZQ_API void ZQ_List_InsertAfter(ZQ_ListTag *el, ZQ_ListTag *nel);
/* Links nel directly before el (before the anchor means at the tail). */
ZQ_API void ZQ_List_InsertBefore(ZQ_ListTag *el, ZQ_ListTag *nel);
/* Appends newElement at the tail of the list. */
ZQ_API void ZQ_List_EnQueue(ZQ_ListTag *queueHdr, ZQ_ListTag *newElement);
/* Unlinks and returns the first element (self-linked); NULL when empty. */
ZQ_API ZQ_ListTag *ZQ_List_DeQueue(ZQ_ListTag *queueHdr);
/* Unlinks el from whatever list holds it and self-links it. */
ZQ_API void ZQ_List_Delete(ZQ_ListTag *el);
/* Calls func(element, tag) from the first element to the last and returns
 * the first element for which it returned TRUE, else NULL. The successor is
 * taken before each call, so func may unlink or free the element it is
 * given (but not its successor). */
ZQ_API ZQ_ListTag *ZQ_List_Iterate(ZQ_ListTag *list, ZQ_List_IterateFunc func, void *tag);

/* The record of the given type whose ZQ_ListTag member `member` link is. */
#define ZQ_LIST_RECORD(link, type, member) ((type *)((char *)(link) - offsetof(type, member)))

ZQ_END_C

#endif
