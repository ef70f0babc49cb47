/* The item blob: the flat byte form of an item list, stored in records and
 * files. All numbers are little-endian:
 *
 *   0          4  itemCount N
 *   4 + 8i     4  item i: id
 *   8 + 8i     2  item i: offset of its value in the value area
 *   10 + 8i    2  reserved (not written, ignored)
 *   4 + 8N        value area: the values back to back
 *
 * The blob carries no lengths: every value ends with its terminator, a NUL
 * byte, or a NUL 16-bit unit when the id carries ZQ_MESSAGE_ITEM_WIDE. */
#ifndef ZQ_MESSAGE_BLOB_H
#define ZQ_MESSAGE_BLOB_H

#include "zq_defs.h"

ZQ_BEGIN_C

/* Item id flag: the value is UTF-16 text (little-endian units ending in a
 * zero unit); without it the value is 8-bit text ending in a zero byte. */
#define ZQ_MESSAGE_ITEM_WIDE 0x2u

/* The caller's view of one item: id, value length in bytes (terminator
 * included) and the value. */
typedef struct ZQ_Message_Item {
    uint32_t id;
    uint16_t len;
    const void *value;
} ZQ_Message_Item;

/* Called for each item of a parsed blob with the id and a pointer to the
 * value inside the blob; a nonzero result stops the walk. */
typedef ZQ_RS (*ZQ_Message_ParseAdd)(void *tag, uint32_t id, const void *value);

/* Writes the blob of the items whose id, value and len are all nonzero, in
 * item order. *serCount receives the number of items written, *buffUsed the
 * blob's size (4 + 8 N + the sum of the lengths). 420003, with nothing
 * written, when the blob exceeds buffSize or a value would start beyond the
 * reach of the 16-bit offsets (65535). */
ZQ_API ZQ_RS ZQ_Message_Serialize(uint32_t itemCount, uint32_t *serCount,
                                  const ZQ_Message_Item *items, uint32_t buffSize,
                                  uint32_t *buffUsed, void *buff);

/* Walks a blob of buffSize bytes and calls add(tag, id, value) for each
 * item in order; the first nonzero result stops the walk and is returned;
 * 0 after the last item. 420013 when an entry, a value or its terminator
 * lies outside the buffer (the earlier items have been delivered). */
ZQ_API ZQ_RS ZQ_Message_Parse(uint32_t buffSize, const void *buff, ZQ_Message_ParseAdd add,
                              void *tag);

ZQ_END_C

#endif
