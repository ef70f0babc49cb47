/* The MIME parser: parts and labels, the feeding loop, line splitting,
 * delimiters and the end of a part's header (header fields are in
 * mime_header.cpp, body decoding in mime_body.cpp). */
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "mime_internal.h"
#include "zq_mem.h"
#include "zq_status.h"
#include "zq_text.h"

namespace {

const char kUtf16[] = "UTF-16LE";
const char kUtf8[] = "UTF-8";
const char kDefaultHeaderCharset[] = "WINDOWS-1252";

/* Content bytes of a line handled whole (room is left for CR LF); a longer
 * line is handled in pieces of this size. */
constexpr uint32_t kLineContentMax = ZQ_MIME_LINE_MAX - 2;

ZQ_Mime_Part *PartOf(ZQ_ListTag *link)
{
    return ZQ_LIST_RECORD(link, ZQ_Mime_Part, list);
}

bool IsBlank(char c)
{
    return c == ' ' || c == '\t';
}

/* The label of `part`: the counters of the open parts from the outermost
 * to it, joined by "."; false when it does not fit. */
bool BuildLabel(ZQ_Mime_Parser *p, ZQ_Mime_Part *part, uint32_t counter,
                char (&label)[ZQ_MIME_LABEL_MAX])
{
    size_t used = 0;
    for (ZQ_ListTag *l = p->stack.fwd; l != &p->stack; l = l->fwd) {
        ZQ_Mime_Part *e = PartOf(l);
        uint32_t c = e == part ? counter : e->counter;
        int n = snprintf(label + used, sizeof label - used, used ? ".%u" : "%u", c);
        if (n < 0 || (size_t)n >= sizeof label - used)
            return false;
        used += (size_t)n;
        if (e == part)
            break;
    }
    return true;
}

void PartStart(ZQ_Mime_Parser *p, ZQ_Mime_Part *part)
{
    ZQ_Mime_BodyFlush(p);
    if (p->partStartFunc)
        p->partStartFunc(p->userTag, part->label);
}

void PartEnd(ZQ_Mime_Parser *p, ZQ_Mime_Part *part)
{
    ZQ_Mime_BodyFlush(p);
    if (p->partEndFunc)
        p->partEndFunc(p->userTag, part->label);
}

/* Delivers the held-back line end as body: no delimiter followed it. */
ZQ_RS DeliverHeld(ZQ_Mime_Parser *p)
{
    if (p->heldLen == 0)
        return ZQ_RSNoError;
    char held[2];
    uint32_t n = p->heldLen;
    memcpy(held, p->held, n);
    p->heldLen = 0;
    return ZQ_Mime_BodyParse(p, n, held);
}

/* The empty line (or the end of the input, or a delimiter) completed the
 * part's header. */
ZQ_RS HeaderEnd(ZQ_Mime_Parser *p, ZQ_Mime_Part *part, bool openContent)
{
    part->headerDone = 1;
    ZQ_Mime_Part *parent = ZQ_Mime_PartParent(p, part);
    if (!part->type[0] && parent && strcmp(parent->type, "multipart/digest") == 0)
        strcpy(part->type, "message/rfc822"); /* RFC 2046 5.1.5 */
    const char *t = part->type;
    /* Only a multipart has parts. */
    if (strncmp(t, "multipart/", 10) != 0) {
        part->boundary[0] = '\0';
        part->boundaryLen = 0;
    }
    /* Non-text bodies without a line-oriented transfer encoding are read
     * raw; dot-stuffed input is line-oriented by definition. */
    if (!p->email && t[0] && strncmp(t, "text/", 5) != 0 && strncmp(t, "multipart/", 10) != 0 &&
        strncmp(t, "message/", 8) != 0 && part->encType != ZQ_MIME_ENC_BASE64 &&
        part->encType != ZQ_MIME_ENC_QP)
        part->isBinary = 1;
    ZQ_Mime_BodyFlush(p);
    if (p->summaryFunc)
        p->summaryFunc(p->userTag, part->label, part->type, part->charset, part->disposition,
                       part->id, p->work->subject, part->fileName);
    if (openContent && strcmp(t, "message/rfc822") == 0) {
        ZQ_RS rs = ZQ_Mime_PartPush(p, 0, TRUE);
        if (rs != ZQ_RSNoError)
            return rs;
        PartStart(p, ZQ_Mime_PartPeek(p));
    }
    return ZQ_RSNoError;
}

/* Completes the header field held in the work area. */
ZQ_RS FlushHeader(ZQ_Mime_Parser *p)
{
    if (p->headerSize == 0)
        return ZQ_RSNoError;
    ZQ_RS rs = ZQ_Mime_HeaderParse(p);
    p->headerSize = 0;
    p->headerCut = 0;
    return rs;
}

/* Adds header bytes to the field being collected; what does not fit is
 * cut off, before a UTF-8 continuation byte (so that raw UTF-8 stays
 * valid), and nothing is added behind the cut. */
void AppendHeader(ZQ_Mime_Parser *p, const char *bytes, uint32_t len)
{
    if (p->headerCut)
        return;
    uint32_t room = ZQ_MIME_HEADER_MAX - p->headerSize;
    if (len > room) {
        len = room;
        while (len > 0 && (static_cast<unsigned char>(bytes[len]) & 0xC0) == 0x80)
            --len;
        p->headerCut = 1;
    }
    memcpy(p->work->header + p->headerSize, bytes, len);
    p->headerSize += len;
}

/* Ends the message: the held-back line end is delivered (whole) or
 * dropped, the decoders give what they hold, every open part from the
 * innermost outwards gets its end call and is closed. */
ZQ_RS CloseAll(ZQ_Mime_Parser *p, bool whole)
{
    ZQ_Mime_Part *part = ZQ_Mime_PartPeek(p);
    if (!part)
        return ZQ_RSNoError;
    ZQ_RS rs = ZQ_RSNoError;
    if (!part->headerDone) {
        rs = FlushHeader(p);
        if (rs == ZQ_RSNoError)
            rs = HeaderEnd(p, part, false);
    }
    if (rs == ZQ_RSNoError) {
        if (whole)
            rs = DeliverHeld(p);
        else
            p->heldLen = 0;
    }
    if (rs == ZQ_RSNoError)
        rs = ZQ_Mime_BodyEnd(p);
    if (rs != ZQ_RSNoError)
        return rs;
    while ((part = ZQ_Mime_PartPeek(p)) != nullptr) {
        PartEnd(p, part);
        ZQ_Mime_PartPop(p);
    }
    return ZQ_RSNoError;
}

/* The open multipart whose delimiter the line (content bytes without its
 * terminator) is, innermost first; NULL when it is none. *close is set for
 * the close delimiter, which ends the list of parts whatever follows on
 * its line; behind another delimiter only transport padding (white space)
 * may follow. */
ZQ_Mime_Part *MatchDelimiter(ZQ_Mime_Parser *p, const char *line, uint32_t content, bool *close)
{
    if (content < 3 || line[0] != '-' || line[1] != '-')
        return nullptr;
    for (ZQ_ListTag *l = p->stack.bck; l != &p->stack; l = l->bck) {
        ZQ_Mime_Part *e = PartOf(l);
        uint32_t n = e->boundaryLen;
        if (!e->headerDone || n == 0 || content < 2 + n || memcmp(line + 2, e->boundary, n) != 0)
            continue;
        const char *rest = line + 2 + n;
        uint32_t left = content - 2 - n;
        bool closing = left >= 2 && rest[0] == '-' && rest[1] == '-';
        if (closing) {
            *close = true;
            return e;
        }
        /* (a CR can remain here only in a binary body's last line) */
        while (left > 0 && (IsBlank(*rest) || *rest == '\r')) {
            ++rest;
            --left;
        }
        if (left == 0) {
            *close = false;
            return e;
        }
    }
    return nullptr;
}

/* A delimiter of `owner`: the body before it ends (its line end dropped).
 * The first delimiter of a multipart opens its first part; any other ends
 * the owner's current part and every part opened inside it, and opens the
 * next sibling; the close delimiter ends the list of parts, the owner's
 * epilogue follows. */
ZQ_RS Delimiter(ZQ_Mime_Parser *p, ZQ_Mime_Part *owner, bool close)
{
    p->heldLen = 0;
    ZQ_RS rs = ZQ_Mime_BodyEnd(p);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_Mime_Part *cur = ZQ_Mime_PartPeek(p);
    if (cur != owner) {
        while (ZQ_Mime_PartParent(p, cur) != owner) {
            PartEnd(p, cur);
            ZQ_Mime_PartPop(p);
            cur = ZQ_Mime_PartPeek(p);
        }
        PartEnd(p, cur);
        if (!close) {
            rs = ZQ_Mime_PartNext(cur);
            if (rs == ZQ_RSNoError)
                PartStart(p, cur);
            return rs;
        }
        ZQ_Mime_PartPop(p);
    }
    if (close) {
        owner->boundary[0] = '\0';
        owner->boundaryLen = 0;
        return ZQ_RSNoError;
    }
    rs = ZQ_Mime_PartPush(p, 1, FALSE);
    if (rs == ZQ_RSNoError)
        PartStart(p, ZQ_Mime_PartPeek(p));
    return rs;
}

void CallLine(ZQ_Mime_Parser *p, const char *line, uint32_t len)
{
    ZQ_Mime_BodyFlush(p);
    if (p->lineFunc)
        p->lineFunc(p->userTag, len, line);
}

/* Handles one line of len bytes whose last term bytes are its terminator.
 * `complete`: the line ends here (else it is a piece of a longer line and
 * goes on). */
ZQ_RS HandleLine(ZQ_Mime_Parser *p, const char *line, uint32_t len, uint32_t term, bool complete)
{
    ZQ_Mime_Work *w = p->work;
    bool atStart = !p->lineCont;
    p->lineCont = complete ? 0 : 1;
    if (p->email && atStart && len > 0 && line[0] == '.') {
        if (complete && len - term == 1) {
            ZQ_RS rs = CloseAll(p, false);
            if (rs == ZQ_RSNoError) {
                w->ended = 1;
                w->dotEnd = 1;
            }
            return rs;
        }
        ++line; /* dot-stuffing */
        --len;
    }
    ZQ_Mime_Part *part = ZQ_Mime_PartPeek(p);
    if (!part)
        return ZQ_RSInternalInconsistency;
    bool binaryBody = part->headerDone && part->isBinary;
    if (!binaryBody)
        CallLine(p, line, len);

    uint32_t content = len - term;
    bool close = false;
    ZQ_Mime_Part *owner = atStart && complete ? MatchDelimiter(p, line, content, &close) : nullptr;
    ZQ_RS rs;
    if (!part->headerDone) {
        if (owner) {
            /* A part without the empty line behind its header. */
            rs = FlushHeader(p);
            if (rs == ZQ_RSNoError)
                rs = HeaderEnd(p, part, false);
            return rs == ZQ_RSNoError ? Delimiter(p, owner, close) : rs;
        }
        if (!atStart || (content > 0 && IsBlank(line[0]))) {
            AppendHeader(p, line, content); /* folded, or a piece of a long line */
            return ZQ_RSNoError;
        }
        rs = FlushHeader(p);
        if (rs != ZQ_RSNoError)
            return rs;
        if (content > 0) {
            AppendHeader(p, line, content);
            return ZQ_RSNoError;
        }
        return HeaderEnd(p, part, true);
    }

    if (owner) {
        if (binaryBody)
            CallLine(p, line, len);
        return Delimiter(p, owner, close);
    }
    rs = DeliverHeld(p);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Mime_BodyParse(p, content, line);
    memcpy(p->held, line + content, term);
    p->heldLen = term;
    return rs;
}

/* The first CR or LF among n bytes. */
const char *FindLineEnd(const char *data, uint32_t n)
{
    const char *lf = static_cast<const char *>(memchr(data, '\n', n));
    const char *cr = static_cast<const char *>(memchr(data, '\r', lf ? (size_t)(lf - data) : n));
    return cr ? cr : lf;
}

void AppendLine(ZQ_Mime_Parser *p, const char *data, uint32_t n)
{
    memcpy(p->line + p->lineSize, data, n);
    p->lineSize += n;
}

/* Line mode: collects the current line and handles it when it is complete
 * (or when it has grown to a piece). A line ends at CR LF, LF or a lone
 * CR; in a binary body only at LF (CR LF). *used: the bytes taken. */
ZQ_RS LineStep(ZQ_Mime_Parser *p, ZQ_Mime_Part *part, const char *data, uint32_t n, uint32_t *used)
{
    *used = 0;
    if (p->lineLf) {
        /* The last chunk ended with a CR: a LF here belongs to that line end. */
        p->lineLf = 0;
        uint32_t term = 1;
        if (data[0] == '\n') {
            p->line[p->lineSize++] = '\n';
            term = 2;
            *used = 1;
        }
        uint32_t size = p->lineSize;
        p->lineSize = 0;
        return HandleLine(p, p->line, size, term, true);
    }
    bool binary = part->headerDone && part->isBinary;
    uint32_t room = kLineContentMax - p->lineSize;
    uint32_t window = n < room + 1 ? n : room + 1;
    const char *end = binary ? static_cast<const char *>(memchr(data, '\n', window))
                             : FindLineEnd(data, window);
    if (end) {
        uint32_t e = (uint32_t)(end - data);
        uint32_t lineEnd, term;
        if (*end == '\n') {
            char before = e > 0 ? data[e - 1] : p->lineSize > 0 ? p->line[p->lineSize - 1] : 0;
            lineEnd = e + 1;
            term = before == '\r' ? 2 : 1;
        } else if (e + 1 == n) {
            AppendLine(p, data, n); /* a CR at the chunk end: a LF may follow */
            p->lineLf = 1;
            *used = n;
            return ZQ_RSNoError;
        } else {
            lineEnd = data[e + 1] == '\n' ? e + 2 : e + 1;
            term = lineEnd - e;
        }
        *used = lineEnd;
        if (p->lineSize == 0)
            return HandleLine(p, data, lineEnd, term, true);
        AppendLine(p, data, lineEnd);
        uint32_t size = p->lineSize;
        p->lineSize = 0;
        return HandleLine(p, p->line, size, term, true);
    }
    if (n <= room) {
        AppendLine(p, data, n);
        *used = n;
        return ZQ_RSNoError;
    }
    /* A line longer than the buffer: this piece is handled now. In a
     * binary body a CR stays with the LF that may follow it. */
    uint32_t take = room;
    if (binary && take > 0 && data[take - 1] == '\r' && p->lineSize + take > 1)
        --take;
    *used = take;
    if (p->lineSize == 0)
        return HandleLine(p, data, take, 0, false);
    AppendLine(p, data, take);
    uint32_t size = p->lineSize;
    p->lineSize = 0;
    return HandleLine(p, p->line, size, 0, false);
}

/* Body mode without lines: only a line that begins with "-" can be a
 * delimiter, so the bytes up to the next such line are body as they stand
 * and are delivered in one run; the line end in front of that line is
 * held back. In a binary body only a LF ends a line. *used: the bytes
 * taken; the caller hands a line that begins with "-" to line mode. */
ZQ_RS ScanBody(ZQ_Mime_Parser *p, ZQ_Mime_Part *part, const char *data, uint32_t n,
               uint32_t *used)
{
    bool binary = part->isBinary;
    if (p->heldLen == 1 && p->held[0] == '\r' && data[0] == '\n') {
        p->held[1] = '\n';
        p->heldLen = 2;
        p->lineCont = 0;
        *used = 1;
        return ZQ_RSNoError;
    }
    uint32_t stop = n;
    for (uint32_t s = 0; s < n;) {
        const char *d = static_cast<const char *>(memchr(data + s, '-', n - s));
        if (!d)
            break;
        uint32_t j = (uint32_t)(d - data);
        if (j > 0 && (data[j - 1] == '\n' || (!binary && data[j - 1] == '\r'))) {
            stop = j;
            break;
        }
        s = j + 1;
    }
    char last = data[stop - 1];
    uint32_t term = 0;
    if (last == '\n')
        term = stop >= 2 && data[stop - 2] == '\r' ? 2 : 1;
    else if (last == '\r')
        term = 1;
    ZQ_RS rs = DeliverHeld(p);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Mime_BodyParse(p, stop - term, data);
    memcpy(p->held, data + stop - term, term);
    p->heldLen = term;
    p->lineCont = !(last == '\n' || (!binary && last == '\r'));
    *used = stop;
    return rs;
}

} // namespace

/* ---- Parts ---- */

ZQ_Mime_Part *ZQ_Mime_PartPeek(ZQ_Mime_Parser *p)
{
    return ZQ_List_Empty(&p->stack) ? nullptr : PartOf(p->stack.bck);
}

ZQ_Mime_Part *ZQ_Mime_PartParent(ZQ_Mime_Parser *p, ZQ_Mime_Part *part)
{
    return part->list.bck == &p->stack ? nullptr : PartOf(part->list.bck);
}

ZQ_RS ZQ_Mime_PartPush(ZQ_Mime_Parser *p, uint32_t counter, ZQ_BOOL isContent)
{
    auto *part = static_cast<ZQ_Mime_Part *>(ZQ_Mem_Alloc(sizeof(ZQ_Mime_Part)));
    if (!part)
        return ZQ_RSOutOfMemory;
    memset(part, 0, sizeof *part);
    part->parser = p;
    ZQ_List_Init(&part->list);
    part->counter = counter;
    part->isContent = isContent ? 1 : 0;
    ZQ_List_EnQueue(&p->stack, &part->list);
    p->work->subject[0] = 0;
    if (!BuildLabel(p, part, counter, part->label)) {
        ZQ_List_Delete(&part->list);
        ZQ_Mem_Free(part);
        return ZQ_RSBufferOverflow;
    }
    return ZQ_RSNoError;
}

void ZQ_Mime_PartPop(ZQ_Mime_Parser *p)
{
    ZQ_Mime_Part *part = ZQ_Mime_PartPeek(p);
    if (!part)
        return;
    ZQ_List_Delete(&part->list);
    ZQ_Mem_Free(part);
}

extern "C" ZQ_RS ZQ_Mime_PartNext(ZQ_Mime_Part *part)
{
    if (!part || !part->parser)
        return ZQ_RSInvalidParameter;
    char label[ZQ_MIME_LABEL_MAX];
    if (part->counter == UINT32_MAX || !BuildLabel(part->parser, part, part->counter + 1, label))
        return ZQ_RSBufferOverflow;
    memcpy(part->label, label, sizeof label);
    ++part->counter;
    part->encType = ZQ_MIME_ENC_NONE;
    part->headerDone = 0;
    part->isBinary = 0;
    part->nameFromType = 0;
    part->type[0] = '\0';
    part->charset[0] = '\0';
    part->boundary[0] = '\0';
    part->boundaryLen = 0;
    part->encoding[0] = '\0';
    part->disposition[0] = '\0';
    part->fileName[0] = '\0';
    /* A sibling describes itself: nothing of the part before carries over. */
    part->id[0] = '\0';
    part->parser->work->subject[0] = 0;
    return ZQ_RSNoError;
}

/* ---- Lines ---- */

ZQ_RS ZQ_Mime_PartParse(ZQ_Mime_Parser *p, uint32_t len, const char *chunk, uint32_t *consumed)
{
    ZQ_Mime_Work *w = p->work;
    *consumed = 0;
    if (len == 0)
        return ZQ_RSIncomplete;
    uint32_t pos = 0;
    while (pos < len) {
        ZQ_Mime_Part *part = ZQ_Mime_PartPeek(p);
        if (!part)
            return ZQ_RSInternalInconsistency;
        bool scan = part->headerDone && !p->email && (part->isBinary || !p->lineFunc) &&
                    p->lineSize == 0 && !p->lineLf && (p->lineCont || chunk[pos] != '-');
        uint32_t used = 0;
        ZQ_RS rs = scan ? ScanBody(p, part, chunk + pos, len - pos, &used)
                        : LineStep(p, part, chunk + pos, len - pos, &used);
        if (rs != ZQ_RSNoError)
            return rs;
        pos += used;
        if (w->ended) {
            *consumed = pos;
            return ZQ_RSNoError;
        }
    }
    return ZQ_RSIncomplete;
}

/* ---- Parser ---- */

namespace {

/* The work area of the thread's last parser, kept for its next one. It is
 * larger than the C library's heap trim threshold, so giving it back at
 * every parser's end would shrink the heap and grow it again (system calls
 * and page faults) around each message. */
thread_local ZQ_Mime_Work *spareWork = nullptr;

} // namespace

void ZQ_Mime_SpareFree(void)
{
    ZQ_Mem_Free(spareWork);
    spareWork = nullptr;
}

extern "C" ZQ_RS ZQ_Mime_ParserCreate(ZQ_Mime_Parser **parser, const char *headerCharset,
                                      ZQ_BOOL email)
{
    if (!parser)
        return ZQ_RSInvalidParameter;
    *parser = nullptr;
    if (headerCharset && strlen(headerCharset) > ZQ_MIME_CHARSET_MAX)
        return ZQ_RSInvalidParameter;
    auto *p = static_cast<ZQ_Mime_Parser *>(ZQ_Mem_Alloc(sizeof(ZQ_Mime_Parser)));
    ZQ_Mime_Work *w = spareWork;
    spareWork = nullptr;
    if (!w)
        w = static_cast<ZQ_Mime_Work *>(ZQ_Mem_Alloc(sizeof(ZQ_Mime_Work)));
    if (!p || !w) {
        ZQ_Mem_Free(p);
        ZQ_Mem_Free(w);
        return ZQ_RSOutOfMemory;
    }
    memset(p, 0, sizeof *p);
    /* The buffers need no clearing: only their counts. */
    w->outLen = 0;
    w->plain = nullptr;
    w->utf8 = nullptr;
    w->ended = 0;
    w->dotEnd = 0;
    p->work = w;
    ZQ_Mime_BodyReset(p);
    ZQ_List_Init(&p->stack);
    if (headerCharset)
        strcpy(p->headerCharset, headerCharset);
    p->email = email ? 1 : 0;
    p->headerConverter = zq_iconv_open(kUtf8, kUtf16);
    w->plain = zq_iconv_open(kUtf16, p->headerCharset[0] ? p->headerCharset
                                                         : kDefaultHeaderCharset);
    w->utf8 = zq_iconv_open(kUtf16, kUtf8);
    if (!p->headerConverter || !w->plain || !w->utf8) {
        ZQ_Mime_ParserDestroy(p);
        return ZQ_RSInvalidCharset;
    }
    *parser = p;
    return ZQ_RSNoError;
}

extern "C" ZQ_RS ZQ_Mime_ParserDestroy(ZQ_Mime_Parser *parser)
{
    if (!parser)
        return ZQ_RSInvalidParameter;
    ZQ_ListTag *l;
    while ((l = ZQ_List_DeQueue(&parser->stack)) != nullptr)
        ZQ_Mem_Free(PartOf(l));
    zq_iconv_close(parser->headerConverter);
    zq_iconv_close(parser->work->plain);
    zq_iconv_close(parser->work->utf8);
    if (!spareWork)
        spareWork = parser->work;
    else
        ZQ_Mem_Free(parser->work);
    ZQ_Mem_Free(parser);
    return ZQ_RSNoError;
}

#define ZQ_MIME_SETTER(fn, field, type)                                                        \
    extern "C" ZQ_RS fn(ZQ_Mime_Parser *parser, type value)                                   \
    {                                                                                          \
        if (!parser)                                                                           \
            return ZQ_RSInvalidParameter;                                                      \
        parser->field = value;                                                                 \
        return ZQ_RSNoError;                                                                   \
    }

ZQ_MIME_SETTER(ZQ_Mime_UserDataSet, userTag, void *)
ZQ_MIME_SETTER(ZQ_Mime_HeaderHandlerSet, headerFunc, ZQ_Mime_HeaderFunc)
ZQ_MIME_SETTER(ZQ_Mime_AddressHandlerSet, addressFunc, ZQ_Mime_AddressFunc)
ZQ_MIME_SETTER(ZQ_Mime_DateHandlerSet, dateFunc, ZQ_Mime_DateFunc)
ZQ_MIME_SETTER(ZQ_Mime_SummaryHandlerSet, summaryFunc, ZQ_Mime_SummaryFunc)
ZQ_MIME_SETTER(ZQ_Mime_BodyHandlerSet, bodyFunc, ZQ_Mime_BodyFunc)
ZQ_MIME_SETTER(ZQ_Mime_LineHandlerSet, lineFunc, ZQ_Mime_LineFunc)

extern "C" ZQ_RS ZQ_Mime_PartHandlerSet(ZQ_Mime_Parser *parser, ZQ_Mime_PartFunc partStart,
                                        ZQ_Mime_PartFunc partEnd)
{
    if (!parser)
        return ZQ_RSInvalidParameter;
    parser->partStartFunc = partStart;
    parser->partEndFunc = partEnd;
    return ZQ_RSNoError;
}

extern "C" ZQ_RS ZQ_Mime_Parse(ZQ_Mime_Parser *parser, uint32_t length, const char *chunk,
                               ZQ_BOOL final, uint32_t *used)
{
    if (used)
        *used = 0;
    if (!parser || (length && !chunk))
        return ZQ_RSInvalidParameter;
    ZQ_Mime_Parser *p = parser;
    ZQ_Mime_Work *w = p->work;
    if (ZQ_List_Empty(&p->stack)) {
        /* A new message. */
        p->headerSize = 0;
        p->headerCut = 0;
        p->lineLf = 0;
        p->lineCont = 0;
        p->lineSize = 0;
        p->heldLen = 0;
        w->outLen = 0;
        ZQ_Mime_BodyReset(p);
        ZQ_RS rs = ZQ_Mime_PartPush(p, 0, FALSE);
        if (rs != ZQ_RSNoError)
            return rs;
        PartStart(p, ZQ_Mime_PartPeek(p));
    }
    if (length == 0 && !final)
        return ZQ_RSIncomplete;

    w->ended = 0;
    w->dotEnd = 0;
    uint32_t consumed = 0;
    ZQ_RS rs = ZQ_Mime_PartParse(p, length, chunk, &consumed);
    if (rs == ZQ_RSNoError) {
        /* The message ended inside this chunk. */
        if (used)
            *used = length - consumed + (w->dotEnd ? 5 : 0);
        return ZQ_RSNoError;
    }
    if (rs != ZQ_RSIncomplete)
        return rs;
    if (!final) {
        ZQ_Mime_BodyFlush(p);
        return rs;
    }

    /* The final chunk: a partly collected line is handled as a line (with
     * the CR that ended it, or without terminator), then everything open is
     * closed. */
    if (p->lineLf || p->lineSize) {
        uint32_t n = p->lineSize;
        uint32_t term = p->lineLf ? 1 : 0;
        p->lineSize = 0;
        p->lineLf = 0;
        rs = HandleLine(p, p->line, n, term, true);
        if (rs != ZQ_RSNoError)
            return rs;
        if (w->ended)
            return ZQ_RSNoError;
    }
    return CloseAll(p, true);
}
