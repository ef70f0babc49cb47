/* Item messages (see zq_message.h).
 *
 * Values live in 2048-byte blocks owned by their message; a message's blocks
 * go back to a process-wide free list when it is removed, so a busy engine
 * only allocates blocks until the free list covers its peak. Values are only
 * appended to a message's newest block, each at a multiple of 8 from the
 * block's start, and never move: a replaced value stays where it is until
 * the message is removed. */
#include "engine_failed.h"
#include "engine_text.h"
#include "zq_message.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "zq_list.h"
#include "zq_mem.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_trace.h"

namespace {

// Holds each message as a record behind a resource handle: an array of items on the engine heap,
// plus the blocks their values are copied into. Most entry points resolve the handle with
// onMessage or messageFind, run their work on the record and pass the status through traced or
// reported. Additions funnel into itemsAdd, which reserves slots and then puts the items one by
// one, while the Set calls rewrite a given item in place. A lock count and a remove flag decide
// when messageRemove takes the message down. The library has to be started before messages are
// created, since that sets up the resource type and the shared list of spare blocks.
const char kTrace[] = "Engine:Msg";

#define MSG_INFO(...) ZQ_TRACE_INFO(kTrace, __VA_ARGS__)

// Supplies failed(op, rs), whose result is returned as the status, so a failure can be traced and
// handed back in one expression.
ZQ_ENGINE_FAILED_HELPER(kTrace)

/* Traces a failure of op; hands rs back. */
ZQ_RS traced(const char *op, ZQ_RS rs)
{
    return rs == ZQ_RSNoError ? rs : failed(op, rs);
}

/* Traces the failure or the success of op; hands rs back. */
ZQ_RS reported(const char *op, ZQ_RS rs)
{
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    MSG_INFO("%s: success", op);
    return ZQ_RSNoError;
}

// Both the size of a block and the longest value: a value is never split over blocks, so a longer
// one could not be stored. Lengths are tested against this before they are narrowed to the 16 bits
// of an item's len.
const uint32_t kValueMax = ZQ_ENGINE_MESSAGE_VALUE_MAX;
const uint32_t kSlotStep = 16;

/* Value storage. */
struct ZQ_Engine_MessageBlock {
    ZQ_ListTag list; /* in a message's blocks or in blockList; first field */
    // Also the place where the next value goes, once valueCopy has rounded it up to a multiple of
    // 8. It never exceeds kValueMax.
    uint16_t used;   /* bytes used in block */
    alignas(8) unsigned char block[kValueMax];
};

/* The record behind a message handle. */
struct ZQ_Engine_Message {
    // The message's own handle, kept so that messageRemove can destroy the entry when it is given
    // only the record.
    ZQ_Res_Handle handle;
    // Stays set while locks are held; the unlock that brings the count to 0 then removes the
    // message.
    uint8_t remove; /* destruction was asked for */
    uint8_t sorted; /* items are in ascending id order */
    uint32_t locks;
    uint32_t itemsAllocated;
    // Never above itemsAllocated; slotsReserve subtracts the two without a check of its own.
    uint32_t itemsUsed;
    ZQ_Message_Item *items; /* engine heap; null while nothing was added */
    ZQ_ListTag blocks;      /* newest first */
};

// Set and tested by start and stop alone, which makes a repeated start or stop a successful no-op.
bool initialised = false;
/* Blocks given back by removed messages: taken at the head, given back at
 * the tail. */
ZQ_ListTag blockList;

// The cast holds because list is the first field, so the link and its block share one address.
// Moving that field would break it, and with it the freeing of blocks in MessageLibStop.
ZQ_Engine_MessageBlock *blockOf(ZQ_ListTag *link)
{
    return reinterpret_cast<ZQ_Engine_MessageBlock *>(link);
}

// Writes *msg only on success, so callers test the status before they touch the pointer.
ZQ_RS messageFind(ZQ_Res_Handle handle, ZQ_Engine_Message **msg)
{
    void *p = nullptr;
    ZQ_RS rs = ZQ_Res_Find(ZQ_RES_TYPE_MESSAGE, handle, &p);
    if (rs == ZQ_RSNoError)
        *msg = static_cast<ZQ_Engine_Message *>(p);
    return rs;
}

/* Runs work(message) on the message behind handle: the status of the
 * find, or else of the work. */
template <typename Work>
ZQ_RS onMessage(ZQ_Res_Handle handle, Work work)
{
    ZQ_Engine_Message *m;
    ZQ_RS rs = messageFind(handle, &m);
    return rs == ZQ_RSNoError ? work(m) : rs;
}

/* Puts a block from the free list, or a new one, at the head of the
 * message's blocks. */
ZQ_RS blockAdd(ZQ_Engine_Message *m)
{
    // Null when no spare block is left; only then is a new one allocated.
    ZQ_ListTag *link = ZQ_List_DeQueue(&blockList);
    ZQ_Engine_MessageBlock *b;
    if (link) {
        b = blockOf(link);
    } else {
        b = static_cast<ZQ_Engine_MessageBlock *>(ZQ_Mem_Alloc(sizeof(ZQ_Engine_MessageBlock)));
        if (!b)
            return ZQ_RSOutOfMemory;
        ZQ_List_Init(&b->list);
    }
    // A block from the free list still carries the count of its former message.
    b->used = 0;
    // The head is where valueCopy looks for the block to append to, through blocks.fwd.
    ZQ_List_InsertAfter(&m->blocks, &b->list);
    return ZQ_RSNoError;
}

/* Copies n bytes (n at most kValueMax) into the message's blocks. */
ZQ_RS valueCopy(ZQ_Engine_Message *m, const void *bytes, uint32_t n, const void **copy)
{
    // A message starts without blocks, so one that holds no values costs no value storage.
    if (ZQ_List_Empty(&m->blocks)) {
        ZQ_RS rs = blockAdd(m);
        if (rs != ZQ_RSNoError)
            return rs;
    }
    ZQ_Engine_MessageBlock *b = blockOf(m->blocks.fwd);
    // Rounds up to the next multiple of 8: 13 becomes (13 + 7) & ~7 = 16, and 16 stays 16. A full
    // block stays at kValueMax, so the subtraction in the next test cannot wrap.
    b->used = (uint16_t)((b->used + 7u) & ~7u);
    // The value goes whole into a fresh block when the rest is too short. With 2000 bytes used, 48
    // are left, so a value of 60 moves on and those 48 stay unused until the block is recycled.
    if (kValueMax - b->used < n) {
        ZQ_RS rs = blockAdd(m);
        if (rs != ZQ_RSNoError)
            return rs;
        b = blockOf(m->blocks.fwd);
    }
    unsigned char *dst = b->block + b->used;
    if (n)
        memcpy(dst, bytes, n);
    b->used = (uint16_t)(b->used + n);
    *copy = dst;
    return ZQ_RSNoError;
}

/* Makes room for count more items: slots grow to the next multiple of 16
 * strictly above the shortfall. */
ZQ_RS slotsReserve(ZQ_Engine_Message *m, uint32_t count)
{
    // Counts every item as new, although itemPut may find that some replace existing ones; the
    // array can therefore grow a little early, but itemPut never lacks a slot.
    if (m->itemsAllocated - m->itemsUsed >= count)
        return ZQ_RSNoError;
    // The shortfall is at least 1 here, and 64-bit arithmetic keeps the sums from wrapping. From
    // an empty message, count 1 gives 0 + 1 + 16 - 1 = 16 slots, while count 16 gives 0 + 16 + 16
    // - 0 = 32.
    uint64_t need = (uint64_t)m->itemsUsed + count - m->itemsAllocated;
    uint64_t slots = m->itemsAllocated + need + kSlotStep - need % kSlotStep;
    // Keeps the array's size in bytes within 32 bits, and so also the slot count stored below.
    if (slots > UINT32_MAX / sizeof(ZQ_Message_Item))
        return ZQ_RSOutOfMemory;
    // The result goes into p first, so that a failure does not overwrite the message's pointer to
    // its array.
    void *p = ZQ_Mem_Realloc(m->items, (size_t)slots * sizeof(ZQ_Message_Item));
    if (!p)
        return ZQ_RSOutOfMemory;
    m->items = static_cast<ZQ_Message_Item *>(p);
    m->itemsAllocated = (uint32_t)slots;
    return ZQ_RSNoError;
}

/* Adds or replaces one item; room for a new one has been reserved. */
ZQ_RS itemPut(ZQ_Engine_Message *m, const ZQ_Message_Item &item)
{
    if (item.len > kValueMax)
        return ZQ_RSInvalidParameter;
    uint32_t slot = m->itemsUsed;
    // Searches from the end, so the latest item wins if an id occurs more than once. Without a
    // match, slot stays at itemsUsed, the first free one.
    for (uint32_t i = m->itemsUsed; i-- > 0;) {
        if (m->items[i].id == item.id) {
            slot = i;
            break;
        }
    }
    const void *value = nullptr;
    if (item.value) {
        // The value is copied before the slot is touched, so an item keeps its old value if no
        // block can be had. The source may be a value of this same message, because stored values
        // do not move.
        ZQ_RS rs = valueCopy(m, item.value, item.len, &value);
        if (rs != ZQ_RSNoError)
            return rs;
    }
    m->items[slot].id = item.id;
    m->items[slot].len = item.len;
    m->items[slot].value = value;
    // True only for a new item; a replacement keeps its place and the count.
    if (slot == m->itemsUsed)
        m->itemsUsed++;
    return ZQ_RSNoError;
}

// Shared by create, add, copy and parse. Items go in one at a time in the order given, so a
// repeated id within items ends with its last value. A failure part-way keeps the items already
// put. An itemCount of 0 succeeds even with a null items pointer.
ZQ_RS itemsAdd(ZQ_Engine_Message *m, uint32_t itemCount, const ZQ_Message_Item *items)
{
    if (itemCount == 0)
        return ZQ_RSNoError;
    if (!items)
        return ZQ_RSInvalidParameter;
    /* The caller may hand in (part of) this message's own array, which
     * growing would move: work from a copy then. */
    std::vector<ZQ_Message_Item> own;
    // An overlap test on address ranges: the input starts before the end of the allocated slots
    // and ends after their start. Only the item descriptors are copied; their value pointers stay
    // good because blocks are not moved.
    uintptr_t first = reinterpret_cast<uintptr_t>(items), own0 = reinterpret_cast<uintptr_t>(m->items);
    if (m->items && first < own0 + m->itemsAllocated * sizeof(ZQ_Message_Item) &&
        first + itemCount * sizeof(ZQ_Message_Item) > own0) {
        own.assign(items, items + itemCount);
        items = own.data();
    }
    ZQ_RS rs = slotsReserve(m, itemCount);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(kTrace, "MessageItemsAdd: failed (%s) after %d items", ZQ_RS_ToString(rs), 0);
        return rs;
    }
    for (uint32_t i = 0; i < itemCount; i++) {
        rs = itemPut(m, items[i]);
        if (rs != ZQ_RSNoError) {
            // Items put before the failure may have broken the order, so the flag is dropped here
            // as well as on success.
            m->sorted = 0;
            ZQ_TRACE_FAIL(kTrace, "MessageItemsAdd: failed (%s) after %d items", ZQ_RS_ToString(rs), (int)i);
            return rs;
        }
    }
    m->sorted = 0;
    return ZQ_RSNoError;
}

/* Gives the blocks back, frees the item array and the entry. */
ZQ_RS messageRemove(ZQ_Engine_Message *m)
{
    MSG_INFO("MessageRemove");
    MSG_INFO("MessageClear");
    // The blocks go back to the free list rather than to the heap, ready for blockAdd to hand to
    // another message.
    while (ZQ_ListTag *link = ZQ_List_DeQueue(&m->blocks))
        ZQ_List_EnQueue(&blockList, link);
    ZQ_Mem_Free(m->items);
    m->items = nullptr;
    m->itemsAllocated = m->itemsUsed = 0;
    MSG_INFO("MessageClear: success");
    // A copy on the stack, because the original lies in the record that the destroy call takes
    // away.
    ZQ_Res_Handle handle = m->handle;
    return reported("MessageRemove", ZQ_Res_Destroy(ZQ_RES_TYPE_MESSAGE, &handle));
}

size_t textLength(const char *text)
{
    return text ? strlen(text) : 0;
}

/* Adds one text item: len 0 and no value for an empty text. */
ZQ_RS textAdd(ZQ_Res_Handle handle, uint32_t id, const void *text, size_t len, size_t empty)
{
    // len counts the terminator, and empty is the size of a terminator alone: 1 for bytes, 2 for
    // wide text. So "ab" arrives with len 3 and is stored with its terminator, while "" arrives
    // with len 1 and becomes an item with its id but no value.
    return onMessage(handle, [&](ZQ_Engine_Message *m) -> ZQ_RS {
        if (len > kValueMax)
            return ZQ_RSInvalidParameter;
        ZQ_Message_Item item{id, (uint16_t)len, text};
        if (len <= empty) {
            item.len = 0;
            item.value = nullptr;
        }
        return itemsAdd(m, 1, &item);
    });
}

// Rewrites the item the caller points at, without searching the array or changing the item count.
// An id of 0 keeps the present id, and a len of 0 leaves the item without a value. The item is
// written only after the copy has succeeded, so a failure leaves it as it was.
ZQ_RS slotSet(ZQ_Res_Handle handle, ZQ_Message_Item *item, uint32_t id, uint32_t len, const void *bytes)
{
    if (!item || (len && !bytes) || len > kValueMax)
        return ZQ_RSInvalidParameter;
    return onMessage(handle, [&](ZQ_Engine_Message *m) -> ZQ_RS {
        const void *value = nullptr;
        if (len) {
            ZQ_RS rs = valueCopy(m, bytes, len, &value);
            if (rs != ZQ_RSNoError)
                return rs;
        }
        if (id)
            item->id = id;
        item->len = (uint16_t)len;
        item->value = value;
        return ZQ_RSNoError;
    });
}

/* Parsing: the blob walk hands out each value; it is measured afresh as
 * text, never beyond the end of the blob. */
struct ParseContext {
    ZQ_Engine_Message *m;
    // One past the last byte of the blob; bounds the search for a terminator.
    const unsigned char *end;
    // Items added so far, for the closing trace of MessageParse.
    int count;
};

// Called by ZQ_Message_Parse with the address of a value inside the blob. The length is found by
// searching for the terminator, so bytes after the first terminator are not stored.
ZQ_RS parseAdd(void *tag, uint32_t id, const void *value)
{
    ParseContext *ctx = static_cast<ParseContext *>(tag);
    const unsigned char *p = static_cast<const unsigned char *>(value);
    size_t avail = (size_t)(ctx->end - p);
    size_t len = 0;
    bool terminated = false;
    if (id & ZQ_MESSAGE_ITEM_WIDE) {
        // Steps by whole code units, so a zero high byte followed by a zero low byte is not taken
        // for the end. For the bytes 61 00 00 00 the loop stops at len 2, and adding the
        // terminator gives 4.
        for (; len + 2 <= avail; len += 2) {
            if (p[len] == 0 && p[len + 1] == 0) {
                terminated = true;
                break;
            }
        }
        len += 2;
    } else {
        const void *nul = memchr(p, 0, avail);
        terminated = nul != nullptr;
        len = terminated ? (size_t)(static_cast<const unsigned char *>(nul) - p) + 1 : 0;
    }
    // Without a terminator before the end of the blob there is no length to trust, so nothing is
    // added for this value.
    if (!terminated)
        return ZQ_RSMemoryCorrupt;
    if (len > kValueMax)
        return ZQ_RSInvalidParameter;
    ZQ_Message_Item item{id, (uint16_t)len, p};
    // Only a terminator was found: stored as an item without a value, the same form textAdd gives
    // an empty text.
    if (len <= ((id & ZQ_MESSAGE_ITEM_WIDE) ? 2u : 1u)) {
        item.len = 0;
        item.value = nullptr;
    }
    ZQ_RS rs = itemsAdd(ctx->m, 1, &item);
    if (rs == ZQ_RSNoError)
        ctx->count++;
    return rs;
}

} // namespace

extern "C" {

ZQ_RS _ZQ_Engine_MessageLibStart(void)
{
    if (initialised)
        return ZQ_RSNoError;
    MSG_INFO("MessageLibStart");
    // Comes before the flag is set, so a failed start leaves the library stopped and can be
    // repeated.
    ZQ_RS rs = ZQ_Res_TypeCreate(ZQ_RES_TYPE_MESSAGE, "Message", sizeof(ZQ_Engine_Message), TRUE);
    if (rs != ZQ_RSNoError)
        return failed("MessageLibStart", rs);
    ZQ_List_Init(&blockList);
    initialised = true;
    return reported("MessageLibStart", ZQ_RSNoError);
}

ZQ_RS _ZQ_Engine_MessageLibStop(void)
{
    if (!initialised)
        return ZQ_RSNoError;
    MSG_INFO("MessageLibStop");
    /* Messages their owners left behind are removed, locked or not. */
    uint32_t left = 0;
    // left starts at 0, so a query that does not fill it in counts as no messages left.
    ZQ_Res_TypeQuery(ZQ_RES_TYPE_MESSAGE, nullptr, nullptr, &left);
    if (left != 0) {
        ZQ_TRACE_WARN(kTrace, "MessageLibStop: %u messages left, removed", left);
        ZQ_Res_Iterate(
            ZQ_RES_TYPE_MESSAGE,
            [](ZQ_Res_Handle, void *payload, void *) -> ZQ_RS {
                return messageRemove(static_cast<ZQ_Engine_Message *>(payload));
            },
            nullptr);
    }
    // Comes after the messages are gone and before the spare blocks are freed. On failure the
    // library still counts as started, with its free list intact, so stop can be called again.
    ZQ_RS rs = ZQ_Res_TypeDestroy(ZQ_RES_TYPE_MESSAGE);
    if (rs != ZQ_RSNoError)
        return failed("MessageLibStop", rs);
    // Includes the blocks that the removals above have just given back, which is why the list is
    // emptied last.
    while (ZQ_ListTag *link = ZQ_List_DeQueue(&blockList))
        ZQ_Mem_Free(blockOf(link));
    initialised = false;
    return reported("MessageLibStop", ZQ_RSNoError);
}

ZQ_RS ZQ_Engine_MessageCreate(ZQ_Res_Handle *handle, uint32_t itemCount, const ZQ_Message_Item *items)
{
    const char *op = "MessageCreate";
    MSG_INFO("%s", op);
    if (!handle || (itemCount && !items))
        return failed(op, ZQ_RSInvalidParameter);
    void *p = nullptr;
    ZQ_Res_Handle h;
    ZQ_RS rs = ZQ_Res_Create(ZQ_RES_TYPE_MESSAGE, &h, &p);
    if (rs != ZQ_RSNoError)
        return failed(op, rs);
    ZQ_Engine_Message *m = static_cast<ZQ_Engine_Message *>(p);
    m->handle = h;
    // Only the handle and the list head are set here. The flags, counts and item pointer are used
    // as the new entry brings them and have to start at zero; a new field that needs another value
    // must be set here.
    ZQ_List_Init(&m->blocks);
    *handle = h;
    // The handle is already handed out at this point. If adding fails, the message lives on with
    // the items put so far, and the caller still has to destroy it.
    return reported(op, itemsAdd(m, itemCount, items));
}

ZQ_RS ZQ_Engine_MessageDestroy(ZQ_Res_Handle handle)
{
    MSG_INFO("MessageDestroy");
    return reported("MessageDestroy", onMessage(handle, [](ZQ_Engine_Message *m) -> ZQ_RS {
                        // With locks held this only records the wish and reports success; the
                        // message stays usable until the last unlock. With 2 locks, the second
                        // unlock removes it.
                        m->remove = 1;
                        return m->locks == 0 ? messageRemove(m) : ZQ_RSNoError;
                    }));
}

ZQ_RS ZQ_Engine_MessageLock(ZQ_Res_Handle handle)
{
    MSG_INFO("MessageLock");
    return traced("MessageLock", onMessage(handle, [](ZQ_Engine_Message *m) -> ZQ_RS {
                      m->locks++;
                      return ZQ_RSNoError;
                  }));
}

ZQ_RS ZQ_Engine_MessageUnlock(ZQ_Res_Handle handle)
{
    MSG_INFO("MessageUnlock");
    return traced("MessageUnlock", onMessage(handle, [](ZQ_Engine_Message *m) -> ZQ_RS {
                      // Refuses an unlock without a lock, which would otherwise wrap the unsigned
                      // count to its maximum and keep the message from being removed.
                      if (m->locks == 0)
                          return ZQ_RSNotLocked;
                      return --m->locks == 0 && m->remove ? messageRemove(m) : ZQ_RSNoError;
                  }));
}

ZQ_RS ZQ_Engine_MessageUnlockDestroy(ZQ_Res_Handle handle)
{
    MSG_INFO("MessageUnlockDestroy");
    return traced("MessageUnlockDestroy", onMessage(handle, [](ZQ_Engine_Message *m) -> ZQ_RS {
                      // Tested before the flag is set, so a refused call does not mark the message
                      // for removal.
                      if (m->locks == 0)
                          return ZQ_RSNotLocked;
                      m->remove = 1;
                      return --m->locks == 0 ? messageRemove(m) : ZQ_RSNoError;
                  }));
}

ZQ_RS ZQ_Engine_MessageStringAdd(ZQ_Res_Handle handle, uint32_t id, const char *text)
{
    MSG_INFO("MessageStringAdd");
    return traced("MessageStringAdd", textAdd(handle, id, text, textLength(text) + 1, 1));
}

ZQ_RS ZQ_Engine_MessageUnicodeAdd(ZQ_Res_Handle handle, uint32_t id, const ZQ_WCHAR *text)
{
    MSG_INFO("MessageUnicodeAdd");
    // Size in bytes: two for each code unit and two for the terminator, so three units give 8.
    return traced("MessageUnicodeAdd", textAdd(handle, id, text, 2 * zqTextLength(text) + 2, 2));
}

ZQ_RS ZQ_Engine_MessageStringNAdd(ZQ_Res_Handle handle, uint32_t id, uint32_t n, const void *bytes)
{
    MSG_INFO("MessageStringNAdd");
    return traced("MessageStringNAdd", onMessage(handle, [&](ZQ_Engine_Message *m) -> ZQ_RS {
                      // n is bounded before the copy into the stack buffer, whose extra byte is
                      // for the terminator.
                      if (n > ZQ_ENGINE_MESSAGE_STRINGN_MAX || (n && !bytes))
                          return ZQ_RSInvalidParameter;
                      unsigned char value[ZQ_ENGINE_MESSAGE_STRINGN_MAX + 1];
                      if (n)
                          memcpy(value, bytes, n);
                      // The bytes may contain zeros of their own; the added one ends the value as
                      // text. With n 0 a single zero byte is stored, unlike MessageStringAdd,
                      // which stores no value for an empty text.
                      value[n] = 0;
                      ZQ_Message_Item item{id, (uint16_t)(n + 1), value};
                      return itemsAdd(m, 1, &item);
                  }));
}

ZQ_RS ZQ_Engine_MessageItemsAdd(ZQ_Res_Handle handle, uint32_t itemCount, const ZQ_Message_Item *items)
{
    MSG_INFO("MessageItemsAdd");
    ZQ_Engine_Message *m;
    ZQ_RS rs = messageFind(handle, &m);
    if (rs != ZQ_RSNoError)
        return failed("MessageItemsAdd", rs);
    // Returned as it is, because itemsAdd already traces a failed reservation or item under this
    // name.
    return itemsAdd(m, itemCount, items);
}

ZQ_RS ZQ_Engine_MessageItemsCopy(ZQ_Res_Handle target, ZQ_Res_Handle source)
{
    MSG_INFO("MessageItemsCopy");
    ZQ_Engine_Message *src;
    ZQ_RS rs = messageFind(source, &src);
    if (rs != ZQ_RSNoError) {
        MSG_INFO("MessageItemsGet: failed (%s)", ZQ_RS_ToString(rs));
        return failed("MessageItemsCopy", rs);
    }
    return traced("MessageItemsCopy", onMessage(target, [src](ZQ_Engine_Message *dst) -> ZQ_RS {
                      // Values are copied into the target's own blocks, so it does not depend on
                      // the source afterwards. Source and target may be the same message: itemsAdd
                      // then sees its own array and works from a copy.
                      return itemsAdd(dst, src->itemsUsed, src->items);
                  }));
}

ZQ_RS ZQ_Engine_MessageItemSet(ZQ_Res_Handle handle, ZQ_Message_Item *item, uint32_t id, uint32_t len,
                               const void *bytes)
{
    MSG_INFO("MessageItemSet");
    return reported("MessageItemSet", slotSet(handle, item, id, len, bytes));
}

ZQ_RS ZQ_Engine_MessageStringSet(ZQ_Res_Handle handle, ZQ_Message_Item *item, uint32_t id, const char *text)
{
    MSG_INFO("MessageStringSet");
    size_t len = text ? strlen(text) + 1 : 0;
    // The length is tested as size_t before it is narrowed for slotSet. A null text is refused
    // rather than treated as empty, and "" is stored as its one terminator byte.
    ZQ_RS rs = !text || len > kValueMax ? ZQ_RSInvalidParameter : slotSet(handle, item, id, (uint32_t)len, text);
    return traced("MessageStringSet", rs);
}

ZQ_RS ZQ_Engine_MessageUnicodeSet(ZQ_Res_Handle handle, ZQ_Message_Item *item, uint32_t id,
                                  const ZQ_WCHAR *text)
{
    MSG_INFO("MessageUnicodeSet");
    size_t len = text ? 2 * (zqTextLength(text) + 1) : 0;
    ZQ_RS rs = !text || len > kValueMax ? ZQ_RSInvalidParameter : slotSet(handle, item, id, (uint32_t)len, text);
    return traced("MessageUnicodeSet", rs);
}

ZQ_RS ZQ_Engine_MessageItemsGet(ZQ_Res_Handle handle, uint8_t sort, uint32_t *itemCount,
                                ZQ_Message_Item **items)
{
    MSG_INFO("MessageItemsGet");
    return traced("MessageItemsGet", onMessage(handle, [&](ZQ_Engine_Message *m) -> ZQ_RS {
                      if (!itemCount || !items)
                          return ZQ_RSInvalidParameter;
                      // Sorts the message's own array, so the new order lasts and shows in later
                      // serializing too. The flag spares a second sort until itemsAdd clears it.
                      if (sort && !m->sorted) {
                          std::sort(m->items, m->items + m->itemsUsed,
                                    [](const ZQ_Message_Item &a, const ZQ_Message_Item &b) { return a.id < b.id; });
                          m->sorted = 1;
                      }
                      *itemCount = m->itemsUsed;
                      *items = m->items;
                      // The caller gets the message's array, not a copy. A later add may move it
                      // when it grows, and removing the message frees it, so the pointer should
                      // not be kept across such calls.
                      return ZQ_RSNoError;
                  }));
}

ZQ_RS ZQ_Engine_MessageParse(ZQ_Res_Handle handle, uint32_t inputSize, const void *input)
{
    MSG_INFO("MessageParse");
    // Lives outside the lambda so that the count can still be read for the trace once the walk is
    // over.
    ParseContext ctx{nullptr, nullptr, 0};
    ZQ_RS rs = onMessage(handle, [&](ZQ_Engine_Message *m) -> ZQ_RS {
        if (inputSize && !input)
            return ZQ_RSInvalidParameter;
        ctx.m = m;
        ctx.end = static_cast<const unsigned char *>(input) + inputSize;
        return ZQ_Message_Parse(inputSize, input, parseAdd, &ctx);
    });
    if (rs != ZQ_RSNoError)
        return failed("MessageParse", rs);
    MSG_INFO("MessageParse: succes, %d items", ctx.count);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_MessageSerialize(ZQ_Res_Handle handle, uint32_t outputMax, uint32_t *outputSize, void *output)
{
    MSG_INFO("MessageSerialize");
    // The size goes into a local first, so the caller's outputSize is written only on success.
    uint32_t written = 0, size = 0;
    ZQ_RS rs = onMessage(handle, [&](ZQ_Engine_Message *m) -> ZQ_RS {
        if (!outputSize)
            return ZQ_RSInvalidParameter;
        return ZQ_Message_Serialize(m->itemsUsed, &written, m->items, outputMax, &size, output);
    });
    if (rs != ZQ_RSNoError)
        return failed("MessageSerialize", rs);
    *outputSize = size;
    MSG_INFO("MessageSerialize: succes, %d items", (int)written);
    return ZQ_RSNoError;
}

} // extern "C"
