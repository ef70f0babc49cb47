/* CR LF line framing. */
#include <string.h>

#include "zq_line.h"
#include "zq_status.h"

int32_t ZQ_Line_FindCRLF(const uint8_t *data, uint32_t size, uint32_t from)
{
    for (uint32_t i = from; i + 1 < size; i++) {
        const void *cr = memchr(data + i, '\r', size - 1 - i);
        if (cr == nullptr)
            return -1;
        i = static_cast<uint32_t>(static_cast<const uint8_t *>(cr) - data);
        if (data[i + 1] == '\n')
            return static_cast<int32_t>(i);
    }
    return -1;
}

ZQ_RS ZQ_LineFramer_Init(ZQ_LineFramer *framer, uint8_t *buff, uint32_t size, ZQ_BOOL dotUnstuff)
{
    if (framer == nullptr || buff == nullptr || size < 3)
        return ZQ_RSInvalidParameter;
    *framer = ZQ_LineFramer{buff, size, 0, 0, 0, static_cast<uint8_t>(dotUnstuff ? 1 : 0), 0};
    return ZQ_RSNoError;
}

uint8_t *ZQ_LineFramer_Space(ZQ_LineFramer *framer, uint32_t *space)
{
    /* Held bytes move to the front so that a line can use the whole buffer. */
    if (framer->start > 0) {
        uint32_t held = framer->used - framer->start;
        memmove(framer->buff, framer->buff + framer->start, held);
        framer->used = held;
        framer->start = 0;
    }
    *space = framer->size - framer->used;
    return framer->buff + framer->used;
}

void ZQ_LineFramer_Added(ZQ_LineFramer *framer, uint32_t n)
{
    uint32_t room = framer->size - framer->used;
    framer->used += n < room ? n : room;
}

uint32_t ZQ_LineFramer_Pending(const ZQ_LineFramer *framer)
{
    return framer->used - framer->start;
}

ZQ_RS ZQ_LineFramer_Next(ZQ_LineFramer *framer, char **line, uint32_t *length)
{
    uint8_t *held = framer->buff + framer->start;
    uint32_t count = framer->used - framer->start;
    /* A CR LF may straddle the bytes searched before and the new ones. */
    uint32_t from = framer->scanned > 0 ? framer->scanned - 1 : 0;
    int32_t end = ZQ_Line_FindCRLF(held, count, from);
    if (framer->skipping) {
        if (end < 0) {
            /* Drop what is held but a CR that may start the CR LF. */
            uint32_t keep = count > 0 && held[count - 1] == '\r' ? 1 : 0;
            framer->start = framer->used - keep;
            framer->scanned = keep;
            return ZQ_RSIncomplete;
        }
        framer->start += static_cast<uint32_t>(end) + 2;
        framer->scanned = 0;
        framer->skipping = 0;
        return ZQ_LineFramer_Next(framer, line, length);
    }
    if (end < 0) {
        framer->scanned = count;
        if (framer->start == 0 && framer->used == framer->size) {
            /* The buffer is full without a line end: the line is too long. */
            uint32_t keep = held[count - 1] == '\r' ? 1 : 0;
            framer->start = framer->used - keep;
            framer->scanned = keep;
            framer->skipping = 1;
            return ZQ_RSBufferOverflow;
        }
        return ZQ_RSIncomplete;
    }
    held[end] = 0;
    char *text = reinterpret_cast<char *>(held);
    uint32_t n = static_cast<uint32_t>(end);
    if (framer->dotUnstuff && n >= 2 && text[0] == '.' && text[1] == '.') {
        text++;
        n--;
    }
    framer->start += static_cast<uint32_t>(end) + 2;
    framer->scanned = 0;
    *line = text;
    *length = n;
    return ZQ_RSNoError;
}
