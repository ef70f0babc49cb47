/*
 * Hands out fixed-size memory blocks by type number, each named by a handle made of a slot index
 * and a nonce. A type must be registered first, which puts its table into resTable. Inside a table
 * the finder array maps an index to its slot, while the slot hangs in either the free list or the
 * used list. Creating takes a slot from the free list and raises its nonce, so handles from its
 * earlier use stop matching; destroying only puts the slot back. Slot memory is given back by
 * compaction or together with the type.
 */
#include "zq_res.h"

#include <stdio.h>
#include <string.h>

#include "zq_list.h"
#include "zq_mem.h"
#include "res_private.h"
#include "zq_status.h"

namespace {

constexpr uint32_t kFinderStep = 32;

ZQ_Res_Table *resTable[ZQ_RES_TYPES];

ZQ_Res_Table *TableOf(uint16_t resType)
{
    return resType < ZQ_RES_TYPES ? resTable[resType] : nullptr;
}

ZQ_Res_Int *EntryOf(ZQ_ListTag *link)
{
    // Works because list is the first member of ZQ_Res_Int, so the link and the entry share one
    // address; it must stay first.
    return reinterpret_cast<ZQ_Res_Int *>(link);
}

// The live entry named by handle, or NULL; *wrongType reports a live slot
// that carries a foreign type number.
ZQ_Res_Int *Lookup(ZQ_Res_Table *t, uint16_t resType, ZQ_Res_Handle handle, bool *wrongType)
{
    *wrongType = false;
    if (handle.l1 >= t->finderUsed)
        return nullptr;
    ZQ_Res_Int *e = t->finder[handle.l1];
    // A slot that was handed out again has a higher nonce, which is how a handle from an earlier
    // use is told apart.
    if (e == nullptr || e->resFree || e->resIndex != handle.l1 || e->resNonce != handle.l2)
        return nullptr;
    if (e->resType != resType) {
        *wrongType = true;
        return nullptr;
    }
    return e;
}

// Makes a new free slot at the end of the slot array.
ZQ_RS NewSlot(ZQ_Res_Table *t, uint16_t resType)
{
    if (t->finderUsed == t->finderSize) {
        uint32_t size = t->finderSize + kFinderStep;
        auto *finder = static_cast<ZQ_Res_Int **>(ZQ_Mem_Realloc(t->finder, sizeof(ZQ_Res_Int *) * size));
        if (finder == nullptr)
            return ZQ_RSOutOfMemory;
        for (uint32_t i = t->finderSize; i < size; i++)
            finder[i] = nullptr;
        t->finder = finder;
        t->finderSize = size;
    }
    auto *e = static_cast<ZQ_Res_Int *>(ZQ_Mem_Alloc(sizeof(ZQ_Res_Int) + t->resSize));
    if (e == nullptr)
        return ZQ_RSOutOfMemory;
    e->resFree = 1;
    e->resType = resType;
    e->resIndex = t->finderUsed;
    // Only a starting value: ZQ_Res_Create adds one before the handle leaves. For type 5 the first
    // slot starts at 5 and its first handle is 0:6; the second slot starts at 6 and gives 1:7.
    e->resNonce = t->nextNonce++;
    t->finder[t->finderUsed++] = e;
    ZQ_List_Init(&e->list);
    ZQ_List_InsertAfter(&t->resFreeList, &e->list);
    return ZQ_RSNoError;
}

} // namespace

ZQ_RS ZQ_Res_TypeCreate(uint16_t resType, const char *resName, uint32_t resSize, ZQ_BOOL resZero)
{
    if (resType >= ZQ_RES_TYPES)
        return ZQ_RSNoSuchType;
    if (resTable[resType] != nullptr)
        return ZQ_RSAlreadyExists;
    auto *t = static_cast<ZQ_Res_Table *>(ZQ_Mem_Alloc(sizeof(ZQ_Res_Table)));
    if (t == nullptr)
        return ZQ_RSOutOfMemory;
    t->resName = ZQ_Mem_Strdup(resName != nullptr ? resName : "");
    t->finder = static_cast<ZQ_Res_Int **>(ZQ_Mem_Alloc(sizeof(ZQ_Res_Int *) * kFinderStep));
    if (t->resName == nullptr || t->finder == nullptr) {
        ZQ_Mem_Free(t->resName);
        ZQ_Mem_Free(t->finder);
        ZQ_Mem_Free(t);
        return ZQ_RSOutOfMemory;
    }
    t->resSize = resSize;
    t->resZero = resZero ? 1 : 0;
    ZQ_List_Init(&t->resFreeList);
    t->resUsed = 0;
    ZQ_List_Init(&t->resUsedList);
    t->nextNonce = resType;
    t->finderSize = kFinderStep;
    t->finderUsed = 0;
    for (uint32_t i = 0; i < kFinderStep; i++)
        t->finder[i] = nullptr;
    // Stored last, so a failed set-up leaves the type unregistered.
    resTable[resType] = t;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Res_TypeDestroy(uint16_t resType)
{
    ZQ_Res_Table *t = TableOf(resType);
    if (t == nullptr)
        return ZQ_RSNoSuchType;
    if (t->resUsed != 0)
        return ZQ_RSInUse;
    if (!ZQ_List_Empty(&t->resUsedList))
        return ZQ_RSMemoryCorrupt;
    for (uint32_t i = 0; i < t->finderUsed; i++) {
        ZQ_Res_Int *e = t->finder[i];
        if (e == nullptr || !e->resFree)
            return ZQ_RSMemoryCorrupt;
        // Each slot leaves the free list before its memory goes, so the list must be empty after
        // the loop; the check below relies on this.
        ZQ_List_Delete(&e->list);
        t->finder[i] = nullptr;
        ZQ_Mem_Free(e);
    }
    if (!ZQ_List_Empty(&t->resFreeList))
        return ZQ_RSMemoryCorrupt;
    ZQ_Mem_Free(t->finder);
    ZQ_Mem_Free(t->resName);
    ZQ_Mem_Free(t);
    resTable[resType] = nullptr;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Res_TypeQuery(uint16_t resType, const char **resName, uint32_t *resSize, uint32_t *resUsed)
{
    ZQ_Res_Table *t = TableOf(resType);
    if (t == nullptr)
        return ZQ_RSNoSuchType;
    // The caller gets the table's own string, which lasts until the type is destroyed.
    if (resName != nullptr)
        *resName = t->resName;
    if (resSize != nullptr)
        *resSize = t->resSize;
    if (resUsed != nullptr)
        *resUsed = t->resUsed;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Res_Create(uint16_t resType, ZQ_Res_Handle *handle, void **buffer)
{
    ZQ_Res_Table *t = TableOf(resType);
    if (t == nullptr)
        return ZQ_RSNoSuchType;
    if (ZQ_List_Empty(&t->resFreeList)) {
        ZQ_RS rs = NewSlot(t, resType);
        if (rs != ZQ_RSNoError)
            return rs;
    }
    ZQ_Res_Int *e = EntryOf(t->resFreeList.fwd);
    if (!e->resFree || e->resType != resType)
        return ZQ_RSMemoryCorrupt;
    ZQ_List_Delete(&e->list);
    ZQ_List_EnQueue(&t->resUsedList, &e->list);
    e->resFree = 0;
    // Raised at hand-out, not at release: in between, the resFree mark makes Lookup refuse the old
    // handle.
    e->resNonce++;
    t->resUsed++;
    handle->l1 = e->resIndex;
    handle->l2 = e->resNonce;
    // Done at each hand-out, as a reused slot still holds the bytes of its last user; without
    // resZero the caller sees them.
    if (t->resZero)
        memset(e->data, 0, t->resSize);
    *buffer = e->data;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Res_Find(uint16_t resType, ZQ_Res_Handle handle, void **buffer)
{
    ZQ_Res_Table *t = TableOf(resType);
    if (t == nullptr)
        return ZQ_RSNoSuchType;
    bool wrongType;
    ZQ_Res_Int *e = Lookup(t, resType, handle, &wrongType);
    if (e == nullptr)
        return wrongType ? ZQ_RSWrongHandle : ZQ_RSNotFound;
    *buffer = e->data;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Res_Destroy(uint16_t resType, ZQ_Res_Handle *handle)
{
    ZQ_Res_Table *t = TableOf(resType);
    if (t == nullptr)
        return ZQ_RSNoSuchType;
    bool wrongType;
    ZQ_Res_Int *e = Lookup(t, resType, *handle, &wrongType);
    if (e == nullptr)
        return ZQ_RSNotFound;
    e->resFree = 1;
    ZQ_List_Delete(&e->list);
    ZQ_List_InsertAfter(&t->resFreeList, &e->list);
    t->resUsed--;
    handle->l1 = 0;
    handle->l2 = 0;
    return ZQ_RSNoError;
}

// The walk's cursor is the successor's slot index plus one (so that NULL
// starts the walk), or kWalkEnd behind the last entry. Keeping the index
// rather than the entry's address stays safe when compaction frees slots
// between two steps.
namespace {
const uintptr_t kWalkEnd = UINTPTR_MAX;
}

ZQ_RS ZQ_Res_Walk(uint16_t resType, ZQ_Res_Handle *handle, void **buffer, void **next)
{
    ZQ_Res_Table *t = TableOf(resType);
    if (t == nullptr)
        return ZQ_RSNoSuchType;
    ZQ_Res_Int *e;
    auto cursor = reinterpret_cast<uintptr_t>(*next);
    if (cursor == 0) {
        if (ZQ_List_Empty(&t->resUsedList))
            return ZQ_RSNotFound;
        e = EntryOf(t->resUsedList.fwd);
    } else {
        // Compaction may have cut the finder since the last step, so the index is checked against
        // finderUsed again before it is used.
        if (cursor == kWalkEnd || cursor - 1 >= t->finderUsed)
            return ZQ_RSNotFound;
        e = t->finder[cursor - 1];
        if (e == nullptr || e->resFree || e->resType != resType)
            return ZQ_RSNotFound;
    }
    handle->l1 = e->resIndex;
    handle->l2 = e->resNonce;
    *buffer = e->data;
    // With slots 0 and 2 live in that order, the first call leaves 3 in *next, the second leaves
    // kWalkEnd and the third returns ZQ_RSNotFound.
    ZQ_ListTag *succ = e->list.fwd;
    *next = reinterpret_cast<void *>(succ == &t->resUsedList ? kWalkEnd
                                                             : static_cast<uintptr_t>(EntryOf(succ)->resIndex) + 1);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Res_Iterate(uint16_t resType, ZQ_Res_IterateFunc iterator, void *context)
{
    ZQ_Res_Table *t = TableOf(resType);
    if (t == nullptr)
        return ZQ_RSNoSuchType;
    for (ZQ_ListTag *l = t->resUsedList.fwd; l != &t->resUsedList;) {
        ZQ_Res_Int *e = EntryOf(l);
        // Read the successor first: the iterator may destroy its own entry.
        ZQ_ListTag *next = l->fwd;
        ZQ_Res_Handle handle = {e->resIndex, e->resNonce};
        ZQ_RS rs = iterator(handle, e->data, context);
        if (rs != ZQ_RSNoError)
            return rs;
        // Destroying moves the entry into the free list, where its fwd no longer leads through the
        // used list, so the saved successor is needed then. For a live entry the link is read
        // anew, which takes in entries the iterator created or destroyed behind it.
        if (!e->resFree)
            next = l->fwd; // still live: take the successor as it is now
        else if (next != &t->resUsedList && EntryOf(next)->resFree)
            break; // the iterator destroyed the successor as well: the walk cannot go on
        l = next;
    }
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Res_TypeCompact(uint16_t resType, uint32_t *freed)
{
    ZQ_Res_Table *t = TableOf(resType);
    if (t == nullptr)
        return ZQ_RSNoSuchType;
    // Slots are dropped from the end only, as the index in a live handle must keep its place, and
    // slot 0 is kept even when free. With slots 0 and 2 live and 1, 3 and 4 free, 4 and 3 go, slot
    // 1 stays and finderUsed becomes 3.
    while (t->finderUsed > 1) {
        ZQ_Res_Int *e = t->finder[t->finderUsed - 1];
        if (e != nullptr && !e->resFree)
            break;
        if (e != nullptr) {
            ZQ_List_Delete(&e->list);
            ZQ_Mem_Free(e);
        }
        t->finder[--t->finderUsed] = nullptr;
        // Adds to the caller's count instead of setting it, which lets ZQ_Res_Compact sum over the
        // types.
        if (freed != nullptr)
            (*freed)++;
    }
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Res_Compact(uint32_t *freed)
{
    uint32_t count = 0;
    for (uint32_t type = 0; type < ZQ_RES_TYPES; type++) {
        if (resTable[type] != nullptr)
            ZQ_Res_TypeCompact(static_cast<uint16_t>(type), &count);
    }
    if (freed != nullptr)
        *freed = count;
    return ZQ_RSNoError;
}

const char *ZQ_Res_HandleToString(ZQ_Res_Handle handle)
{
    // Shared by all calls, so a text lasts until the next one. Two numbers of up to 10 digits, the
    // colon and the terminator need 22 bytes.
    static char text[25];
    snprintf(text, sizeof text, "%u:%u", handle.l1, handle.l2);
    return text;
}
