/* The item blob codec (see zq_message_blob.h). */
#include "zq_message_blob.h"

#include <cstring>

#include "zq_status.h"

namespace {

// Packs message items into one flat buffer and walks such a buffer back into a callback. The
// layout is a 32-bit item count, one fixed-size entry per item (id, then the value's 16-bit
// offset) and the values back to back. Offsets count from the end of the entry table, and no
// length is stored, so parsing relies on each value's terminator.
const uint32_t kHeaderSize = 4;
const uint32_t kEntrySize = 8;
/* Value offsets are 16-bit: the last value must start at or below this. */
const uint64_t kMaxValueOffset = 0xFFFF;

// Bytes are written one by one, low byte first, so the blob is the same on every host and p needs
// no alignment.
void Put32(unsigned char *p, uint32_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
    p[2] = (unsigned char)(v >> 16);
    p[3] = (unsigned char)(v >> 24);
}

void Put16(unsigned char *p, uint16_t v)
{
    p[0] = (unsigned char)v;
    p[1] = (unsigned char)(v >> 8);
}

uint32_t Get32(const unsigned char *p)
{
    return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

uint16_t Get16(const unsigned char *p)
{
    return (uint16_t)(p[0] | p[1] << 8);
}

bool Qualifies(const ZQ_Message_Item &item)
{
    return item.id != 0 && item.value != nullptr && item.len != 0;
}

/* True when a terminator of the value's kind lies in [start, end). */
bool TerminatorInside(uint32_t id, const unsigned char *start, const unsigned char *end)
{
    if (id & ZQ_MESSAGE_ITEM_WIDE) {
        // Steps by whole units: in 41 00 00 42 the two zeros belong to different units and do not
        // count.
        for (const unsigned char *p = start; end - p >= 2; p += 2)
            if (p[0] == 0 && p[1] == 0)
                return true;
        return false;
    }
    return memchr(start, 0, (size_t)(end - start)) != nullptr;
}

} // namespace

extern "C" ZQ_RS ZQ_Message_Serialize(uint32_t itemCount, uint32_t *serCount,
                                      const ZQ_Message_Item *items, uint32_t buffSize,
                                      uint32_t *buffUsed, void *buff)
{
    if ((itemCount && !items) || !serCount || !buffUsed || (buffSize && !buff))
        return ZQ_RSInvalidParameter;

    /* First pass: count the qualifying items and where their values go. */
    uint32_t count = 0;
    uint64_t values = 0;
    for (uint32_t i = 0; i < itemCount; ++i) {
        if (!Qualifies(items[i]))
            continue;
        // Tested before the item's length is added, so a last value may start at 65535 and run
        // beyond it.
        if (values > kMaxValueOffset)
            return ZQ_RSBufferOverflow; /* its offset would not fit 16 bits */
        ++count;
        values += items[i].len;
    }
    // Two items of 6 and 4 bytes need 4 + 16 + 10 = 30 bytes. Nothing is written until this is
    // known to fit.
    uint64_t size = kHeaderSize + (uint64_t)kEntrySize * count + values;
    if (size > buffSize)
        return ZQ_RSBufferOverflow;

    unsigned char *out = static_cast<unsigned char *>(buff);
    unsigned char *area = out + kHeaderSize + (size_t)kEntrySize * count;
    Put32(out, count);
    uint32_t entry = 0, offset = 0;
    // Must skip the same items as the first pass, as the value area's start was derived from that
    // count.
    for (uint32_t i = 0; i < itemCount; ++i) {
        const ZQ_Message_Item &item = items[i];
        if (!Qualifies(item))
            continue;
        unsigned char *e = out + kHeaderSize + (size_t)kEntrySize * entry++;
        Put32(e, item.id);
        Put16(e + 4, (uint16_t)offset);
        memcpy(area + offset, item.value, item.len);
        offset += item.len;
    }
    *serCount = count;
    *buffUsed = (uint32_t)size;
    return ZQ_RSNoError;
}

extern "C" ZQ_RS ZQ_Message_Parse(uint32_t buffSize, const void *buff, ZQ_Message_ParseAdd add,
                                  void *tag)
{
    if ((buffSize && !buff) || !add)
        return ZQ_RSInvalidParameter;
    const unsigned char *in = static_cast<const unsigned char *>(buff);
    if (buffSize < kHeaderSize)
        return ZQ_RSMemoryCorrupt;
    const unsigned char *end = in + buffSize;
    uint32_t count = Get32(in);
    // 64-bit, since a count read from the buffer could overflow 32 bits when multiplied.
    uint64_t areaStart = kHeaderSize + (uint64_t)kEntrySize * count;
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t entry = kHeaderSize + (uint64_t)kEntrySize * i;
        /* the id and the offset must lie inside the buffer */
        if (entry + 6 > buffSize)
            return ZQ_RSMemoryCorrupt;
        uint32_t id = Get32(in + entry);
        uint64_t value = areaStart + Get16(in + entry + 4);
        if (value >= buffSize || !TerminatorInside(id, in + value, end))
            return ZQ_RSMemoryCorrupt;
        // The callback gets a pointer into buff, and may already have received earlier items when
        // a later one fails. Its own error ends the walk and is returned.
        ZQ_RS rs = add(tag, id, in + value);
        if (rs != ZQ_RSNoError)
            return rs;
    }
    return ZQ_RSNoError;
}
