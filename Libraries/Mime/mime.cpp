/* The MIME parser: parts, line splitting, binary mode and body decoding
 * (header fields are in mime_header.cpp). */
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "mime_internal.h"
#include "zq_mem.h"
#include "zq_status.h"
#include "zq_text.h"

namespace {

const char kUcs2[] = "UCS-2LE";
const char kDefaultHeaderCharset[] = "WINDOWS-1252";

ZQ_Mime_Part *PartOf(ZQ_ListTag *link)
{
    return reinterpret_cast<ZQ_Mime_Part *>(reinterpret_cast<char *>(link) -
                                            offsetof(ZQ_Mime_Part, list));
}

ZQ_Mime_Part *Parent(ZQ_Mime_Parser *p, ZQ_Mime_Part *part)
{
    return part->list.bck == &p->stack ? nullptr : PartOf(part->list.bck);
}

bool IsRoot(ZQ_Mime_Parser *p, ZQ_Mime_Part *part)
{
    return Parent(p, part) == nullptr;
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
    if (p->partStartFunc)
        p->partStartFunc(p->userTag, part->label);
}

void PartEnd(ZQ_Mime_Parser *p, ZQ_Mime_Part *part)
{
    if (p->partEndFunc)
        p->partEndFunc(p->userTag, part->label);
}

/* Delivers the base64 characters left over from a group cut by a line end
 * (end of the part's body). */
ZQ_RS FlushBase64(ZQ_Mime_Parser *p)
{
    ZQ_Mime_Work *w = p->work;
    uint32_t n = w->b64Len;
    w->b64Len = 0;
    if (n < 2 || !p->bodyFunc)
        return ZQ_RSNoError; /* a single character holds no whole byte */
    uint32_t out = 0;
    ZQ_RS rs = ZQ_UU_Decode(n, w->b64, sizeof w->decoded, w->decoded, &out);
    if (rs == ZQ_RSNoError && out)
        p->bodyFunc(p->userTag, out, w->decoded);
    return rs;
}

/* Decodes base64 text. Groups of four characters may be cut by line ends;
 * the cut characters are kept for the next line. A group holding padding
 * ends a decoding run, so that data concatenated behind it stays right. */
ZQ_RS DecodeBase64(ZQ_Mime_Parser *p, uint32_t len, const char *data)
{
    ZQ_Mime_Work *w = p->work;
    char batch[1020];
    uint32_t batchLen = 0;
    for (uint32_t i = 0; i <= len; ++i) {
        bool flush = i == len;
        if (!flush) {
            char c = data[i];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
                continue;
            w->b64[w->b64Len++] = c;
            if (w->b64Len < 4)
                continue;
            memcpy(batch + batchLen, w->b64, 4);
            batchLen += 4;
            w->b64Len = 0;
            flush = memchr(batch + batchLen - 4, '=', 4) || batchLen == sizeof batch;
        }
        if (flush && batchLen) {
            uint32_t out = 0;
            ZQ_RS rs = ZQ_UU_Decode(batchLen, batch, sizeof w->decoded, w->decoded, &out);
            if (rs != ZQ_RSNoError)
                return rs;
            batchLen = 0;
            if (out && p->bodyFunc)
                p->bodyFunc(p->userTag, out, w->decoded);
        }
    }
    return ZQ_RSNoError;
}

/* Delivers the held-back body line, whole or without its terminator (the
 * CR LF in front of a delimiter belongs to the delimiter; the part's body
 * ends there). */
ZQ_RS DeliverHeld(ZQ_Mime_Parser *p, bool whole)
{
    uint32_t len = whole ? p->bodySize : p->bodySize - p->bodyTerm;
    p->bodySize = 0;
    p->bodyTerm = 0;
    ZQ_RS rs = ZQ_Mime_BodyParse(p, len, p->body);
    if (rs == ZQ_RSNoError && !whole)
        rs = FlushBase64(p);
    return rs;
}

/* Binary mode: prepares the search for CR LF "--" boundary. Without a
 * boundary in force the rest of the input is the body. */
void StartBinary(ZQ_Mime_Parser *p, ZQ_Mime_Part *part)
{
    ZQ_Mime_Work *w = p->work;
    part->isBinary = 1;
    p->matchLen = 0;
    w->stageLen = 0;
    w->matchTotal = 0;
    if (p->boundaryLen == 0)
        return;
    memcpy(p->match, "\r\n--", 4);
    memcpy(p->match + 4, p->boundary, p->boundaryLen);
    w->matchTotal = 4 + p->boundaryLen;
    /* prefix table: fail[i] is the length of the longest proper prefix of
     * match[0..i] that is also its suffix */
    w->fail[0] = 0;
    for (uint32_t i = 1, k = 0; i < w->matchTotal; ++i) {
        while (k > 0 && p->match[i] != p->match[k])
            k = w->fail[k - 1];
        if (p->match[i] == p->match[k])
            ++k;
        w->fail[i] = k;
    }
}

ZQ_RS FlushStage(ZQ_Mime_Parser *p)
{
    ZQ_Mime_Work *w = p->work;
    uint32_t n = w->stageLen;
    w->stageLen = 0;
    return ZQ_Mime_BodyParse(p, n, w->stage);
}

ZQ_RS StageBytes(ZQ_Mime_Parser *p, const char *data, uint32_t len)
{
    ZQ_Mime_Work *w = p->work;
    while (len) {
        if (w->stageLen == sizeof w->stage) {
            ZQ_RS rs = FlushStage(p);
            if (rs != ZQ_RSNoError)
                return rs;
        }
        uint32_t n = (uint32_t)sizeof w->stage - w->stageLen;
        if (n > len)
            n = len;
        memcpy(w->stage + w->stageLen, data, n);
        w->stageLen += n;
        data += n;
        len -= n;
    }
    return ZQ_RSNoError;
}

/* Scans binary body bytes for the delimiter. Bytes before it go to the body
 * raw; a delimiter cut by the chunk end is remembered in matchLen. When the
 * delimiter is found, its CR LF is dropped and "--" and the boundary start
 * the current line. *consumed: the bytes used. */
ZQ_RS ScanBinary(ZQ_Mime_Parser *p, ZQ_Mime_Part *part, const char *data, uint32_t len,
                 uint32_t *consumed)
{
    ZQ_Mime_Work *w = p->work;
    const uint32_t total = w->matchTotal;
    *consumed = len;
    if (total == 0)
        return ZQ_Mime_BodyParse(p, len, data);
    uint32_t k = p->matchLen;
    ZQ_RS rs = ZQ_RSNoError;
    for (uint32_t i = 0; i < len && rs == ZQ_RSNoError; ++i) {
        if (k == 0) {
            /* fast path: everything up to the next CR is body */
            const char *cr = static_cast<const char *>(memchr(data + i, '\r', len - i));
            uint32_t run = cr ? (uint32_t)(cr - (data + i)) : len - i;
            rs = StageBytes(p, data + i, run);
            i += run;
            if (i == len || rs != ZQ_RSNoError)
                break;
        }
        char c = data[i];
        while (k > 0 && p->match[k] != c) {
            uint32_t shorter = w->fail[k - 1];
            rs = StageBytes(p, p->match, k - shorter);
            k = shorter;
        }
        if (p->match[k] == c) {
            if (++k == total) {
                p->matchLen = 0;
                part->isBinary = 0;
                memcpy(p->line, p->match + 2, total - 2);
                p->lineSize = total - 2;
                *consumed = i + 1;
                ZQ_RS frs = FlushStage(p);
                return rs != ZQ_RSNoError ? rs : frs;
            }
        } else {
            rs = StageBytes(p, &c, 1);
        }
    }
    p->matchLen = k;
    ZQ_RS frs = FlushStage(p);
    return rs != ZQ_RSNoError ? rs : frs;
}

/* The empty line (or the end of the input) completed the part's header. */
ZQ_RS HeaderEnd(ZQ_Mime_Parser *p, ZQ_Mime_Part *part, bool openContent)
{
    part->headerDone = 1;
    const char *t = part->type;
    /* Non-text bodies without a line-oriented transfer encoding are read
     * raw; dot-stuffed input is line-oriented by definition. */
    if (!p->email && t[0] && strncmp(t, "text/", 5) != 0 && strncmp(t, "multipart/", 10) != 0 &&
        strncmp(t, "message/", 8) != 0 && part->encType != ZQ_MIME_ENC_BASE64 &&
        part->encType != ZQ_MIME_ENC_QP)
        StartBinary(p, part);
    if (p->summaryFunc)
        p->summaryFunc(p->userTag, part->label, part->type, part->charset, part->disposition,
                       part->id, part->subject, part->fileName);
    if (openContent && strcmp(t, "message/rfc822") == 0) {
        ZQ_RS rs = ZQ_Mime_PartPush(p, 0, TRUE);
        if (rs != ZQ_RSNoError)
            return rs;
        PartStart(p, ZQ_Mime_PartPeek(p));
    }
    return ZQ_RSNoError;
}

/* Completes the header field held in p->header. */
ZQ_RS FlushHeader(ZQ_Mime_Parser *p)
{
    if (p->headerSize == 0)
        return ZQ_RSNoError;
    ZQ_RS rs = ZQ_Mime_HeaderParse(p);
    p->headerSize = 0;
    return rs;
}

/* Ends the message: what is held back is delivered (the held-back line
 * whole or without its terminator), every open part from the innermost
 * outwards gets its end call and is closed. */
ZQ_RS CloseAll(ZQ_Mime_Parser *p, bool whole)
{
    ZQ_Mime_Part *part = ZQ_Mime_PartPeek(p);
    if (!part)
        return ZQ_RSNoError;
    ZQ_RS rs = ZQ_RSNoError;
    if (part->isBinary && p->matchLen) {
        uint32_t n = p->matchLen;
        p->matchLen = 0;
        rs = ZQ_Mime_BodyParse(p, n, p->match);
    }
    if (rs == ZQ_RSNoError && !part->headerDone) {
        rs = FlushHeader(p);
        if (rs == ZQ_RSNoError)
            rs = HeaderEnd(p, part, false);
    }
    if (rs == ZQ_RSNoError)
        rs = DeliverHeld(p, whole);
    if (rs == ZQ_RSNoError)
        rs = FlushBase64(p);
    if (rs != ZQ_RSNoError)
        return rs;
    while ((part = ZQ_Mime_PartPeek(p)) != nullptr) {
        PartEnd(p, part);
        ZQ_Mime_PartPop(p);
    }
    return ZQ_RSNoError;
}

/* A line "--" boundary [...]: exact is the plain delimiter, otherwise the
 * close delimiter. Returns true in *handled unless the line is body text. */
ZQ_RS Delimiter(ZQ_Mime_Parser *p, ZQ_Mime_Part *part, bool exact, bool *handled)
{
    *handled = true;
    ZQ_RS rs;
    if (part->isMultipart) {
        /* The first delimiter of a multipart opens its first part; a close
         * delimiter instead ends an empty list of parts. */
        part->isMultipart = 0;
        rs = DeliverHeld(p, false);
        if (rs != ZQ_RSNoError)
            return rs;
        if (!exact) {
            memcpy(p->boundary, part->boundary, sizeof p->boundary);
            p->boundaryLen = part->boundaryLen;
            return ZQ_RSNoError;
        }
        rs = ZQ_Mime_PartPush(p, 1, FALSE);
        if (rs == ZQ_RSNoError)
            PartStart(p, ZQ_Mime_PartPeek(p));
        return rs;
    }
    /* The delimiter ends a part of the enclosing multipart; the body of an
     * enclosed message ends together with its "message/rfc822" part. */
    ZQ_Mime_Part *target = part->isContent ? Parent(p, part) : part;
    if (!target || IsRoot(p, target)) {
        *handled = false; /* no multipart around: plain body text */
        return ZQ_RSNoError;
    }
    rs = DeliverHeld(p, false);
    if (rs != ZQ_RSNoError)
        return rs;
    if (part->isContent) {
        PartEnd(p, part);
        ZQ_Mime_PartPop(p);
    }
    PartEnd(p, target);
    if (exact) {
        rs = ZQ_Mime_PartNext(target);
        if (rs == ZQ_RSNoError)
            PartStart(p, target);
        return rs;
    }
    ZQ_Mime_PartPop(p);
    return ZQ_RSNoError;
}

} // namespace

/* ---- Parts ---- */

ZQ_Mime_Part *ZQ_Mime_PartPeek(ZQ_Mime_Parser *p)
{
    return ZQ_List_Empty(&p->stack) ? nullptr : PartOf(p->stack.bck);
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
    memcpy(part->boundary, p->boundary, sizeof part->boundary);
    part->boundaryLen = p->boundaryLen;
    part->isContent = isContent ? 1 : 0;
    ZQ_List_EnQueue(&p->stack, &part->list);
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
    p->work->b64Len = 0;
    /* The boundary that was in force when the new current part opened is
     * in force again: the closed part's own boundary, if it had one, is
     * finished with it. */
    part = ZQ_Mime_PartPeek(p);
    if (part) {
        memcpy(p->boundary, part->boundary, sizeof p->boundary);
        p->boundaryLen = part->boundaryLen;
    } else {
        p->boundary[0] = '\0';
        p->boundaryLen = 0;
    }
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
    part->isMultipart = 0;
    part->type[0] = '\0';
    part->charset[0] = '\0';
    part->encoding[0] = '\0';
    part->disposition[0] = '\0';
    part->fileName[0] = '\0';
    /* A sibling describes itself: nothing of the part before carries over. */
    part->id[0] = '\0';
    part->subject[0] = 0;
    return ZQ_RSNoError;
}

/* ---- Lines ---- */

ZQ_RS ZQ_Mime_PartLine(ZQ_Mime_Parser *p, const char *line, uint32_t len, uint32_t term)
{
    ZQ_Mime_Work *w = p->work;
    if (p->email && len > 0 && line[0] == '.') {
        if (len - term == 1) {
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
    if (p->lineFunc)
        p->lineFunc(p->userTag, len, line);

    ZQ_Mime_Part *part = ZQ_Mime_PartPeek(p);
    if (!part)
        return ZQ_RSInternalInconsistency;
    uint32_t content = len - term;
    ZQ_RS rs;
    if (!part->headerDone) {
        if (content > 0 && (line[0] == ' ' || line[0] == '\t')) {
            if (p->headerSize + content > ZQ_MIME_HEADER_MAX)
                return ZQ_RSBufferOverflow;
            memcpy(p->header + p->headerSize, line, content);
            p->headerSize += content;
            return ZQ_RSNoError;
        }
        rs = FlushHeader(p);
        if (rs != ZQ_RSNoError)
            return rs;
        if (content > 0) {
            memcpy(p->header, line, content);
            p->headerSize = content;
            return ZQ_RSNoError;
        }
        return HeaderEnd(p, part, true);
    }

    if (p->boundaryLen && content >= 2 + p->boundaryLen && line[0] == '-' && line[1] == '-' &&
        memcmp(line + 2, p->boundary, p->boundaryLen) == 0) {
        /* Transport padding (white space) may follow a delimiter. */
        uint32_t rest = content - 2 - p->boundaryLen;
        const char *after = line + 2 + p->boundaryLen;
        while (rest > 0 && (after[rest - 1] == ' ' || after[rest - 1] == '\t'))
            --rest;
        bool handled = false;
        rs = Delimiter(p, part, rest == 0, &handled);
        if (rs != ZQ_RSNoError || handled) {
            if (rs == ZQ_RSNoError && ZQ_List_Empty(&p->stack))
                w->ended = 1;
            return rs;
        }
    }
    rs = DeliverHeld(p, true);
    if (rs != ZQ_RSNoError)
        return rs;
    memcpy(p->body, line, len);
    p->bodySize = len;
    p->bodyTerm = term;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Mime_PartParse(ZQ_Mime_Parser *p, uint32_t len, const char *chunk, uint32_t *consumed)
{
    ZQ_Mime_Work *w = p->work;
    uint32_t pos = 0;
    *consumed = 0;
    if (len == 0)
        return ZQ_RSIncomplete;
    if (p->lineLf) {
        /* The previous chunk ended with a CR: a LF here still belongs to that
         * line end. */
        p->lineLf = 0;
        uint32_t term = 1;
        if (chunk[0] == '\n') {
            if (p->lineSize >= ZQ_MIME_LINE_MAX)
                return ZQ_RSBufferOverflow;
            p->line[p->lineSize++] = '\n';
            pos = 1;
            term = 2;
        }
        uint32_t n = p->lineSize;
        p->lineSize = 0;
        ZQ_RS rs = ZQ_Mime_PartLine(p, p->line, n, term);
        if (rs != ZQ_RSNoError)
            return rs;
        if (w->ended) {
            *consumed = pos;
            return ZQ_RSNoError;
        }
    }
    while (pos < len) {
        ZQ_Mime_Part *part = ZQ_Mime_PartPeek(p);
        if (!part)
            return ZQ_RSInternalInconsistency;
        if (part->isBinary) {
            uint32_t used = 0;
            ZQ_RS rs = ScanBinary(p, part, chunk + pos, len - pos, &used);
            if (rs != ZQ_RSNoError)
                return rs;
            pos += used;
            continue;
        }
        const char *cr = static_cast<const char *>(memchr(chunk + pos, '\r', len - pos));
        uint32_t seg = cr ? (uint32_t)(cr - (chunk + pos)) + 1 : len - pos;
        if (p->lineSize + seg > ZQ_MIME_LINE_MAX)
            return ZQ_RSBufferOverflow;
        memcpy(p->line + p->lineSize, chunk + pos, seg);
        p->lineSize += seg;
        pos += seg;
        if (!cr)
            break;
        if (pos == len) {
            p->lineLf = 1;
            break;
        }
        uint32_t term = 1;
        if (chunk[pos] == '\n') {
            if (p->lineSize >= ZQ_MIME_LINE_MAX)
                return ZQ_RSBufferOverflow;
            p->line[p->lineSize++] = '\n';
            ++pos;
            term = 2;
        }
        uint32_t n = p->lineSize;
        p->lineSize = 0;
        ZQ_RS rs = ZQ_Mime_PartLine(p, p->line, n, term);
        if (rs != ZQ_RSNoError)
            return rs;
        if (w->ended) {
            *consumed = pos;
            return ZQ_RSNoError;
        }
    }
    return ZQ_RSIncomplete;
}

/* ---- Body ---- */

ZQ_RS ZQ_Mime_BodyParse(ZQ_Mime_Parser *p, uint32_t len, const char *data)
{
    ZQ_Mime_Part *part = ZQ_Mime_PartPeek(p);
    if (!p->bodyFunc || !part || len == 0)
        return ZQ_RSNoError;
    ZQ_Mime_Work *w = p->work;
    switch (part->encType) {
    case ZQ_MIME_ENC_BASE64:
        return DecodeBase64(p, len, data);
    case ZQ_MIME_ENC_QP:
        /* Lines are at most 1023 bytes and never grow when decoded. */
        while (len > 0) {
            uint32_t in = len > sizeof w->decoded ? (uint32_t)sizeof w->decoded : len;
            uint32_t out = 0;
            ZQ_RS rs = ZQ_Printable_BodyDecode(in, data, sizeof w->decoded, w->decoded, &out);
            if (rs != ZQ_RSNoError)
                return rs;
            if (out && p->bodyFunc)
                p->bodyFunc(p->userTag, out, w->decoded);
            data += in;
            len -= in;
        }
        return ZQ_RSNoError;
    default:
        p->bodyFunc(p->userTag, len, data);
        return ZQ_RSNoError;
    }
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
    memset(w, 0, sizeof *w);
    p->work = w;
    ZQ_List_Init(&p->stack);
    if (headerCharset)
        strcpy(p->headerCharset, headerCharset);
    p->email = email ? 1 : 0;
    p->headerConverter = zq_iconv_open("UTF-8", kUcs2);
    w->plain = zq_iconv_open(kUcs2, p->headerCharset[0] ? p->headerCharset
                                                        : kDefaultHeaderCharset);
    if (!p->headerConverter || !w->plain) {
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
        p->boundary[0] = '\0';
        p->boundaryLen = 0;
        p->matchLen = 0;
        p->headerSize = 0;
        p->lineLf = 0;
        p->lineSize = 0;
        p->bodySize = 0;
        p->bodyTerm = 0;
        w->stageLen = 0;
        w->b64Len = 0;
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
    if (rs != ZQ_RSIncomplete || !final)
        return rs;

    /* The final chunk: a partly collected line is handled as a line (with
     * the CR that ended it, or without terminator), then everything open is
     * closed. */
    if (p->lineLf || p->lineSize) {
        uint32_t n = p->lineSize;
        uint32_t term = p->lineLf ? 1 : 0;
        p->lineSize = 0;
        p->lineLf = 0;
        rs = ZQ_Mime_PartLine(p, p->line, n, term);
        if (rs != ZQ_RSNoError)
            return rs;
        if (w->ended)
            return ZQ_RSNoError;
    }
    return CloseAll(p, true);
}
