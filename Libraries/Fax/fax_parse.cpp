/* SFF records: coded lines, blank lines, page headers, the end of the
 * document, and the pages they make. */
#include <cstring>

#include "fax_internal.h"
#include "zq_status.h"

namespace {

const uint32_t kHorizontalDpi = 203;

// The record's whole length once enough of it is held, else 0.
uint32_t RecordLength(const uint8_t *r, uint32_t held)
{
    const uint8_t kind = r[0];
    if (kind == 0x00)
        return held >= 3 ? 3u + ZQ_Fax_Word(r + 1) : 0;
    if (kind <= 0xD8)
        return 1u + kind;
    if (kind <= 0xFD)
        return 1;
    return held >= 2 ? 2u + r[1] : 0;
}

// Lines of a page of unknown length, from the paper the line length implies.
uint32_t PageLines(uint32_t pixels, uint32_t paper, uint32_t v)
{
    switch (pixels) {
    case 1728:
        if (paper == ZQ_FAX_PAPER_LETTER)
            return (v * 190080 / 85) / 203 + 1;
        if (paper == ZQ_FAX_PAPER_LEGAL)
            return (v * 241920 / 85) / 203 + 1;
        return (v * 513216 / 210) / 203 + 1;
    case 2048:
        return (v * 722944 / 250) / 203 + 1;
    case 2432:
        return (v * 1021440 / 297) / 203 + 1;
    default:
        return 0;
    }
}

void StartPage(ZQ_Fax_Parser *p)
{
    p->pageCount++;
    p->lineCount = 0;
    p->pageOpen = true;
    if (p->pageStartFunc)
        p->pageStartFunc(p->userTag, p->pageCount, p->horizontalRes, p->verticalRes, p->horizontalPixels,
                         p->verticalPixels);
}

// Fills the open page with white lines to its length and ends it.
void EndPage(ZQ_Fax_Parser *p)
{
    for (; p->lineCount < p->verticalPixels; p->lineCount++)
        if (p->lineFunc)
            p->lineFunc(p->userTag, p->horizontalPixels, ZQ_Fax_WhiteLine);
    p->pageOpen = false;
    if (p->pageEndFunc)
        p->pageEndFunc(p->userTag, p->pageCount);
}

// Before each line: a full page ends, and the line starts the next page
// with the same geometry.
void MakeRoom(ZQ_Fax_Parser *p)
{
    if (p->lineCount >= p->verticalPixels) {
        EndPage(p);
        StartPage(p);
    }
}

ZQ_RS PageHeader(ZQ_Fax_Parser *p, const uint8_t *h, uint32_t size)
{
    if (size < 8)
        return ZQ_RSUnsupportedFormat;
    if (p->pageOpen)
        EndPage(p);
    const uint8_t vres = h[0], hres = h[1], coding = h[2];
    if (vres == 0xFF) {
        p->ended = true;
        return ZQ_RSNoError;
    }
    // Only one-dimensional coding is decoded.
    if (vres > 1 || hres != 0 || coding != 0)
        return ZQ_RSUnsupportedFormat;
    const uint32_t v = vres ? 192 : 96;
    const uint32_t pixels = ZQ_Fax_Word(h + 4);
    uint32_t lines = ZQ_Fax_Word(h + 6);
    if (lines == 0)
        lines = PageLines(pixels, p->paperSize, v);
    if (pixels < 1 || pixels > ZQ_FAX_PIXELS_MAX || lines < 1)
        return ZQ_RSUnsupportedFormat;
    p->horizontalRes = kHorizontalDpi;
    p->verticalRes = v;
    p->horizontalPixels = pixels;
    p->verticalPixels = lines;
    p->recordCount = 0;
    StartPage(p);
    return ZQ_RSNoError;
}

ZQ_RS HandleRecord(ZQ_Fax_Parser *p)
{
    const uint8_t *r = p->record;
    const uint8_t kind = r[0];
    if (kind == 0xFE) {
        if (r[1] == 0) {
            if (p->pageOpen)
                EndPage(p);
            p->ended = true;
            return ZQ_RSNoError;
        }
        return PageHeader(p, r + 2, r[1]);
    }
    if (kind == 0xFF)
        return ZQ_RSNoError;
    if (!p->pageOpen)
        return ZQ_RSWrongState;
    if (kind >= 0xD9) {
        for (uint32_t n = kind - 0xD8u; n; n--) {
            MakeRoom(p);
            if (p->lineFunc)
                p->lineFunc(p->userTag, p->horizontalPixels, ZQ_Fax_WhiteLine);
            p->lineCount++;
        }
        return ZQ_RSNoError;
    }
    MakeRoom(p);
    const uint32_t header = kind == 0x00 ? 3 : 1;
    ZQ_RS rs = ZQ_Fax_DecodeLine(p, p->recordSize - header, r + header);
    if (rs)
        return rs;
    p->lineCount++;
    return ZQ_RSNoError;
}

} // namespace

ZQ_RS ZQ_Fax_ParseContent(ZQ_Fax_Parser *parser, uint32_t *length, const uint8_t **data, ZQ_BOOL)
{
    ZQ_Fax_Parser *p = parser;
    // Byte by byte until the record's length is known (the kind byte, and
    // the length field of long lines and headers), then the rest at once.
    for (;;) {
        if (!p->recordNeeded && p->recordSize) {
            const uint32_t want = RecordLength(p->record, p->recordSize);
            if (want > ZQ_FAX_RECORD_MAX)
                return ZQ_RSBufferOverflow;
            p->recordNeeded = want;
        }
        if (p->recordNeeded && p->recordSize == p->recordNeeded)
            break;
        if (!*length)
            return ZQ_RSIncomplete;
        uint32_t n = p->recordNeeded ? p->recordNeeded - p->recordSize : 1;
        if (n > *length)
            n = *length;
        memcpy(p->record + p->recordSize, *data, n);
        p->recordSize += n;
        *data += n;
        *length -= n;
    }
    ZQ_RS rs = HandleRecord(p);
    p->recordSize = 0;
    p->recordNeeded = 0;
    p->recordCount++;
    return rs;
}
