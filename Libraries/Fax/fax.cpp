/* The fax parser's life, handlers and the document header. */
#include <cstring>

#include "fax_internal.h"
#include "zq_mem.h"
#include "zq_status.h"

namespace {

// Takes bytes into the record buffer until it holds `want` bytes.
bool Collect(ZQ_Fax_Parser *p, uint32_t want, uint32_t *length, const uint8_t **data)
{
    // recordSize must not exceed want, or this unsigned difference wraps. It survives between
    // calls, so a record split over several inputs continues where it stopped.
    uint32_t n = want - p->recordSize;
    if (n > *length)
        n = *length;
    if (!n)
        return p->recordSize == want;
    memcpy(p->record + p->recordSize, *data, n);
    p->recordSize += n;
    *data += n;
    *length -= n;
    return p->recordSize == want;
}

// The document header: the magic, then up to the first page's offset.
ZQ_RS ParseHeader(ZQ_Fax_Parser *p, uint32_t *length, const uint8_t **data)
{
    // A resumed call that already holds the fixed header skips the magic test; the offset below is
    // read again from the kept bytes.
    if (p->recordSize < ZQ_FAX_DOC_HEADER) {
        if (!Collect(p, ZQ_FAX_DOC_HEADER, length, data))
            return ZQ_RSIncomplete;
        if (memcmp(p->record, "Sfff", 4))
            return ZQ_RSUnsupportedFormat;
    }
    const uint32_t first = ZQ_Fax_Word(p->record + 10);
    if (first > ZQ_FAX_DOC_HEADER) {
        // The offset comes from the input and decides how much Collect copies, so it is bounded
        // before the copy.
        if (first > ZQ_FAX_RECORD_MAX)
            return ZQ_RSBufferOverflow;
        if (!Collect(p, first, length, data))
            return ZQ_RSIncomplete;
    }
    p->headerDone = true;
    // The header bytes are dropped so that the content parser starts with an empty record.
    p->recordSize = 0;
    p->recordNeeded = 0;
    return ZQ_RSNoError;
}

} // namespace

ZQ_RS ZQ_Fax_ParserCreate(uint32_t inputType, uint32_t paperSize, ZQ_Fax_Parser **parser)
{
    *parser = nullptr;
    if (inputType != ZQ_FAX_INPUT_SFF)
        return ZQ_RSUnsupportedFormat;
    auto *p = static_cast<ZQ_Fax_Parser *>(ZQ_Mem_Alloc(sizeof(ZQ_Fax_Parser)));
    if (!p)
        return ZQ_RSOutOfMemory;
    // Zeroed state means no failure, header still to read, no handlers and an empty record.
    memset(p, 0, sizeof *p);
    p->paperSize = paperSize;
    *parser = p;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Fax_ParserDestroy(ZQ_Fax_Parser *parser)
{
    if (parser)
        ZQ_Mem_Free(parser);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Fax_PageHandlerSet(ZQ_Fax_Parser *parser, ZQ_Fax_PageStartFunc pageStart, ZQ_Fax_PageEndFunc pageEnd)
{
    parser->pageStartFunc = pageStart;
    parser->pageEndFunc = pageEnd;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Fax_LineHandlerSet(ZQ_Fax_Parser *parser, ZQ_Fax_LineFunc line)
{
    // Null is allowed: ZQ_Fax_DecodeLine then decodes without reporting the line.
    parser->lineFunc = line;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Fax_UserDataSet(ZQ_Fax_Parser *parser, void *tag)
{
    parser->userTag = tag;
    return ZQ_RSNoError;
}

void *ZQ_Fax_UserDataGet(ZQ_Fax_Parser *parser)
{
    return parser->userTag;
}

ZQ_RS ZQ_Fax_Parse(ZQ_Fax_Parser *parser, uint32_t length, const uint8_t *data, ZQ_BOOL final)
{
    ZQ_Fax_Parser *p = parser;
    // A failure sticks: later calls return it again without looking at their data.
    if (p->failure)
        return p->failure;
    ZQ_RS rs = ZQ_RSNoError;
    if (!p->headerDone)
        rs = ParseHeader(p, &length, &data);
    while (!rs && length && !p->ended)
        rs = ZQ_Fax_ParseContent(p, &length, &data, final);
    // Whatever follows the end of the document is not part of it.
    if (p->ended)
        return ZQ_RSNoError;
    // Running out of input is normal until the final call. From then on, a document that has not
    // reached its end is a format failure, kept in failure for later calls.
    if (rs == ZQ_RSIncomplete || (!rs && final)) {
        if (!final)
            return ZQ_RSIncomplete;
        rs = ZQ_RSUnsupportedFormat;
    }
    p->failure = rs;
    return rs;
}
