/*
 * Keeps circular doubly linked lists in which the header is itself a node, so linking and
 * unlinking need no null checks.
 */
#include "zq_list.h"

void ZQ_List_Init(ZQ_ListTag *lh)
{
    lh->fwd = lh;
    lh->bck = lh;
}

ZQ_BOOL ZQ_List_Empty(const ZQ_ListTag *lh)
{
    return lh->fwd == lh ? TRUE : FALSE;
}

void ZQ_List_InsertAfter(ZQ_ListTag *el, ZQ_ListTag *nel)
{
    nel->fwd = el->fwd;
    nel->bck = el;
    el->fwd->bck = nel;
    el->fwd = nel;
}

void ZQ_List_InsertBefore(ZQ_ListTag *el, ZQ_ListTag *nel)
{
    nel->bck = el->bck;
    nel->fwd = el;
    el->bck->fwd = nel;
    el->bck = nel;
}

void ZQ_List_EnQueue(ZQ_ListTag *queueHdr, ZQ_ListTag *newElement)
{
    ZQ_List_InsertBefore(queueHdr, newElement);
}

ZQ_ListTag *ZQ_List_DeQueue(ZQ_ListTag *queueHdr)
{
    // Without this test the header itself would be returned as an element.
    if (queueHdr->fwd == queueHdr)
        return nullptr;
    ZQ_ListTag *el = queueHdr->fwd;
    ZQ_List_Delete(el);
    return el;
}

void ZQ_List_Delete(ZQ_ListTag *el)
{
    el->bck->fwd = el->fwd;
    el->fwd->bck = el->bck;
    // Linked to itself, the element can be deleted again without touching its old neighbours.
    el->fwd = el;
    el->bck = el;
}

ZQ_ListTag *ZQ_List_Iterate(ZQ_ListTag *list, ZQ_List_IterateFunc func, void *tag)
{
    if (list == nullptr)
        return nullptr;
    for (ZQ_ListTag *el = list->fwd; el != list;) {
        // Read before the call so that func may unlink el.
        ZQ_ListTag *next = el->fwd;
        if (func(el, tag))
            return el;
        el = next;
    }
    return nullptr;
}
