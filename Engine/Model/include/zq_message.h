/* Item messages: the engine's property bag.
 *
 * A message is an unordered set of items, each a 32-bit item id with a
 * value of up to ZQ_ENGINE_MESSAGE_VALUE_MAX bytes, reached only through its
 * handle (resource type ZQ_RES_TYPE_MESSAGE). Every value is copied into
 * storage that the message owns, so the caller's buffers may be reused at
 * once; value pointers handed out stay valid until the message is removed.
 *
 * Item id: class (bits 31-28), category (27-20), item (19-12), instance
 * (11-4), flags (3-0). Ids are compared as one unsigned number, flags
 * included. Flag ZQ_MESSAGE_ITEM_WIDE marks UTF-16 text values; other values
 * are 8-bit text. An item's len counts the terminator.
 *
 * A message belongs to its creator. A holder that keeps it across callbacks
 * locks it: destroying a locked message only marks it and the last unlock
 * removes it. Every operation returns 0 or a status code; a handle naming no
 * live message gives ZQ_RSNotFound (420004), a slot of another type
 * ZQ_RSWrongHandle (420077). Only the dispatcher thread calls these. */
#ifndef ZQ_MESSAGE_H
#define ZQ_MESSAGE_H

#include "zq_defs.h"
#include "zq_message_blob.h"
#include "zq_res_types.h"

ZQ_BEGIN_C

/* Largest value of one item, terminator included. */
#define ZQ_ENGINE_MESSAGE_VALUE_MAX 2048
/* Largest byte run of ZQ_Engine_MessageStringNAdd. */
#define ZQ_ENGINE_MESSAGE_STRINGN_MAX 254

/* Item id fields. */
#define ZQ_MESSAGE_ID(cls, category, item, instance, flags)                                      \
    ((((uint32_t)(cls) & 0xFu) << 28) | (((uint32_t)(category) & 0xFFu) << 20) |                  \
     (((uint32_t)(item) & 0xFFu) << 12) | (((uint32_t)(instance) & 0xFFu) << 4) |                \
     ((uint32_t)(flags) & 0xFu))
#define ZQ_MESSAGE_ID_CLASS(id) (((uint32_t)(id) >> 28) & 0xFu)
#define ZQ_MESSAGE_ID_CATEGORY(id) (((uint32_t)(id) >> 20) & 0xFFu)
#define ZQ_MESSAGE_ID_ITEM(id) (((uint32_t)(id) >> 12) & 0xFFu)
#define ZQ_MESSAGE_ID_INSTANCE(id) (((uint32_t)(id) >> 4) & 0xFFu)
#define ZQ_MESSAGE_ID_FLAGS(id) ((uint32_t)(id) & 0xFu)

/* Creates an empty message and writes its handle; then adds the items as
 * ZQ_Engine_MessageItemsAdd does (itemCount 0: none). When that add fails
 * the message still exists, its handle is written and it holds the items
 * added before the failure. */
ZQ_API ZQ_RS ZQ_Engine_MessageCreate(ZQ_Res_Handle *handle, uint32_t itemCount, const ZQ_Message_Item *items);
/* Marks the message for removal; it is removed now when unlocked, else at
 * its last unlock. */
ZQ_API ZQ_RS ZQ_Engine_MessageDestroy(ZQ_Res_Handle handle);
ZQ_API ZQ_RS ZQ_Engine_MessageLock(ZQ_Res_Handle handle);
/* ZQ_RSNotLocked (420035) when not locked. The last unlock of a message
 * marked for removal removes it. */
ZQ_API ZQ_RS ZQ_Engine_MessageUnlock(ZQ_Res_Handle handle);
/* Unlock and destroy in one: ZQ_RSNotLocked, with nothing changed, when
 * not locked. */
ZQ_API ZQ_RS ZQ_Engine_MessageUnlockDestroy(ZQ_Res_Handle handle);

/* Adds or replaces one item of 8-bit text (len = length + 1, at most
 * 2048, else ZQ_RSInvalidParameter). A null or empty text gives an item
 * with len 0 and no value. */
ZQ_API ZQ_RS ZQ_Engine_MessageStringAdd(ZQ_Res_Handle handle, uint32_t id, const char *text);
/* The same for UTF-16 text (len = 2 x length + 2, so at most 1023 units). */
ZQ_API ZQ_RS ZQ_Engine_MessageUnicodeAdd(ZQ_Res_Handle handle, uint32_t id, const ZQ_WCHAR *text);
/* Adds or replaces one item from exactly n bytes (at most 254, else
 * ZQ_RSInvalidParameter) and a zero byte; len = n + 1 and the value is
 * always present. Zero bytes inside the run are kept. */
ZQ_API ZQ_RS ZQ_Engine_MessageStringNAdd(ZQ_Res_Handle handle, uint32_t id, uint32_t n, const void *bytes);
/* Adds or replaces each item in order (the last item of an equal id is
 * replaced; a replaced item keeps its place). A value longer than 2048
 * bytes gives ZQ_RSInvalidParameter; the items before a failing one stay
 * added. A null value is kept as null. */
ZQ_API ZQ_RS ZQ_Engine_MessageItemsAdd(ZQ_Res_Handle handle, uint32_t itemCount, const ZQ_Message_Item *items);
/* Adds every item of source to target as ZQ_Engine_MessageItemsAdd does. */
ZQ_API ZQ_RS ZQ_Engine_MessageItemsCopy(ZQ_Res_Handle target, ZQ_Res_Handle source);

/* Fills an item slot that the caller holds (not added to the message):
 * the id only when id is not 0, len, and the value: null for len 0, else a
 * copy of len bytes kept by the message. len above 2048 gives
 * ZQ_RSInvalidParameter before anything is written. */
ZQ_API ZQ_RS ZQ_Engine_MessageItemSet(ZQ_Res_Handle handle, ZQ_Message_Item *item, uint32_t id, uint32_t len,
                                      const void *bytes);
/* As ZQ_Engine_MessageItemSet with 8-bit text (len = length + 1); text
 * must not be null. */
ZQ_API ZQ_RS ZQ_Engine_MessageStringSet(ZQ_Res_Handle handle, ZQ_Message_Item *item, uint32_t id,
                                        const char *text);
/* As ZQ_Engine_MessageItemSet with UTF-16 text (len = 2 x (length + 1));
 * text must not be null. */
ZQ_API ZQ_RS ZQ_Engine_MessageUnicodeSet(ZQ_Res_Handle handle, ZQ_Message_Item *item, uint32_t id,
                                         const ZQ_WCHAR *text);

/* The item count and the message's own item array (no copy; the next add
 * may move it). When sort is not 0 the array is first sorted in place by
 * ascending unsigned id. Without sorting, items are in order of first
 * addition. */
ZQ_API ZQ_RS ZQ_Engine_MessageItemsGet(ZQ_Res_Handle handle, uint8_t sort, uint32_t *itemCount,
                                       ZQ_Message_Item **items);

/* Adds every item of an item blob, replacing equal ids. Values are measured
 * as text up to their terminator. The first failure ends the walk (the
 * items before it stay): ZQ_RSMemoryCorrupt (420013) when an entry or a
 * value lies outside the input. */
ZQ_API ZQ_RS ZQ_Engine_MessageParse(ZQ_Res_Handle handle, uint32_t inputSize, const void *input);
/* Writes the items, in array order, as an item blob into output and its
 * size into *outputSize; items with id 0 or no value are left out.
 * ZQ_RSBufferOverflow (420003), with *outputSize untouched, when the blob
 * is larger than outputMax. */
ZQ_API ZQ_RS ZQ_Engine_MessageSerialize(ZQ_Res_Handle handle, uint32_t outputMax, uint32_t *outputSize,
                                        void *output);
/* As ZQ_Engine_MessageSerialize, but a blob larger than outputMax is
 * written with the items that fit instead of failing; *cut (may be NULL)
 * receives 1 when items were left out or shortened, else 0. Items that
 * share class, category and instance are one entry (a name and its
 * address); the entries of one class and category with rising instances
 * are a list. Entries go in by instance (the first of every list, then
 * the second of every list, ...), each whole or not at all, and the first
 * entry that does not fit ends its list, so a list is cut at an entry and
 * never has a gap. An entry of UTF-16 text alone that does not fit whole
 * is then shortened to the room left, at a character boundary (a
 * surrogate pair is never split); 8-bit values (addresses, links,
 * identifiers) are never shortened. The items kept stay in message order.
 * The message itself is not changed. */
ZQ_API ZQ_RS ZQ_Engine_MessageSerializeFit(ZQ_Res_Handle handle, uint32_t outputMax, uint32_t *outputSize,
                                           void *output, uint8_t *cut);

/* Component routines of the engine life cycle. Start creates the resource
 * type; stop destroys it (ZQ_RSInUse while messages exist) and frees the
 * recycled value blocks. Both do nothing when already done. */
ZQ_RS _ZQ_Engine_MessageLibStart(void);
ZQ_RS _ZQ_Engine_MessageLibStop(void);

ZQ_END_C

#endif
