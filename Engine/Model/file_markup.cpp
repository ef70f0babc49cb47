/* Markup of a served text part: line ends, web addresses, mail addresses
 * and telephone numbers become links (the latter two to the site's reply
 * page), and in HTML parts the references to other parts ("cid:") become
 * URLs that fetch those parts through the same handler (with the served
 * part's grant, when it has one).
 *
 * Decoded text collects in playBuff; the markup moves it, escaped for the
 * mode, into sendBuff. Both buffers grow as needed, so no text is lost;
 * playBuff never keeps back more than ZQ_ENGINE_FILE_PLAY_BUFF - 1 bytes
 * between two calls. */
#include <string.h>

#include "zq_file.h"
#include "zq_mem.h"
#include "zq_regexp.h"
#include "zq_status.h"
#include "zq_text.h"
#include "zq_trace.h"
#include "file_internal.h"

namespace {

const char kTrace[] = "Engine:File";

/* Line end (group 1), web address with scheme (2), web address beginning
 * with www (6), mail address (10), telephone-number candidate (12). */
const char kLinkPattern[] =
    "(\r?\n)"
    "|(https?://[a-zA-Z0-9][-a-zA-Z0-9]*[a-zA-Z0-9](\\.[a-zA-Z0-9][-a-zA-Z0-9]*[a-zA-Z0-9])*\\.[a-zA-Z][a-zA-Z]*"
    "[a-zA-Z](/([-a-zA-Z0-9._@,=%/:;#?&~+]*[a-zA-Z0-9/])?)?)"
    "|(www(\\.[a-zA-Z0-9][-a-zA-Z0-9]*[a-zA-Z0-9])*\\.[a-zA-Z][a-zA-Z]*[a-zA-Z](/([-a-zA-Z0-9._@,=%/:;#?&~+]*"
    "[a-zA-Z0-9/])?)?)"
    "|([a-zA-Z][-.a-zA-Z0-9_]*[a-zA-Z0-9]@[a-zA-Z0-9][-a-zA-Z0-9]*[a-zA-Z0-9](\\.[a-zA-Z0-9][-a-zA-Z0-9]*"
    "[a-zA-Z0-9])*\\.[a-zA-Z][a-zA-Z]*[a-zA-Z])"
    "|((\\+|\\()?[0-9][-.0-9 ()]*[0-9])";
enum { kLineEnd = 1, kWeb = 2, kWww = 6, kMail = 10, kPhone = 12 };

/* The attribute with its "=" (group 1), the quotes (2 and 4) and the
 * Content-ID (3). */
const char kReferencePattern[] =
    "([hH][rR][eE][fF]=|[sS][rR][cC]=)(\"|')?cid:([-a-zA-Z0-9._@,=%/:;#?&~+]*[a-zA-Z0-9/])(\"|')?";

/* A match ending this close to the end of collected text may still grow. */
constexpr uint32_t kGrowZone = 32;

regexp_tag *linkPattern = nullptr;
regexp_tag *referencePattern = nullptr;

bool htmlMode(int mode)
{
    return mode == ZQ_ENGINE_FILE_MARKUP_HTML_EXTRA || mode == ZQ_ENGINE_FILE_MARKUP_HTML;
}

/* Makes room for n more bytes (and a terminator) in a growing buffer. */
ZQ_RS reserve(char *&buff, uint32_t &size, uint32_t used, uint64_t n)
{
    uint64_t need = used + n + 1;
    if (need <= size)
        return ZQ_RSNoError;
    if (need > UINT32_MAX / 2)
        return ZQ_RSOutOfMemory;
    uint64_t grown = size != 0 ? size : ZQ_ENGINE_FILE_SEND_BUFF;
    while (grown < need)
        grown *= 2;
    void *p = ZQ_Mem_Realloc(buff, static_cast<size_t>(grown));
    if (p == nullptr)
        return ZQ_RSOutOfMemory;
    buff = static_cast<char *>(p);
    size = static_cast<uint32_t>(grown);
    return ZQ_RSNoError;
}

ZQ_RS sendReserve(ZQ_Engine_File *f, uint64_t n)
{
    return reserve(f->sendBuff, f->sendBuffSize, f->sendBuffUsed, n);
}

ZQ_RS appendRaw(ZQ_Engine_File *f, const char *text, uint32_t length)
{
    ZQ_RS rs = sendReserve(f, length);
    if (rs == ZQ_RSNoError && length != 0) {
        memcpy(f->sendBuff + f->sendBuffUsed, text, length);
        f->sendBuffUsed += length;
    }
    return rs;
}

ZQ_RS appendString(ZQ_Engine_File *f, const char *text)
{
    return appendRaw(f, text, static_cast<uint32_t>(strlen(text)));
}

/* An encoder writing into sendBuff; each takes the room it is given. */
using Encoder = ZQ_RS (*)(uint32_t, const char *, uint32_t, char *, uint32_t *);

ZQ_RS appendEncoded(ZQ_Engine_File *f, Encoder encode, uint32_t growth, uint32_t length, const char *text)
{
    if (length == 0)
        return ZQ_RSNoError;
    ZQ_RS rs = sendReserve(f, static_cast<uint64_t>(length) * growth);
    uint32_t used = 0;
    if (rs == ZQ_RSNoError)
        rs = encode(length, text, f->sendBuffSize - f->sendBuffUsed, f->sendBuff + f->sendBuffUsed, &used);
    if (rs == ZQ_RSNoError)
        f->sendBuffUsed += used;
    return rs;
}

/* "&#x22;" is the longest escape of one byte. */
ZQ_RS entityHtml(uint32_t n, const char *s, uint32_t size, char *out, uint32_t *used)
{
    return ZQ_Entity_EncodeS(n, s, FALSE, size, out, used);
}

ZQ_RS entityWml(uint32_t n, const char *s, uint32_t size, char *out, uint32_t *used)
{
    return ZQ_Entity_EncodeS(n, s, TRUE, size, out, used);
}

ZQ_RS appendHtml(ZQ_Engine_File *f, uint32_t n, const char *s)
{
    return appendEncoded(f, entityHtml, 6, n, s);
}

ZQ_RS appendWml(ZQ_Engine_File *f, uint32_t n, const char *s)
{
    return appendEncoded(f, entityWml, 6, n, s);
}

ZQ_RS appendUrl(ZQ_Engine_File *f, uint32_t n, const char *s)
{
    return appendEncoded(f, ZQ_Url_Encode, 3, n, s);
}

/* A query value: '+', '&', '=', '@' and the like are escaped as well, so
 * that the reply page gets the number or address as it stands (its output
 * needs no entity escaping in any mode). */
ZQ_RS appendUrlValue(ZQ_Engine_File *f, uint32_t n, const char *s)
{
    return appendEncoded(f, ZQ_Url_EncodePart, 3, n, s);
}

struct Link {
    const char *prefix;
    const char *middle;
    const char *close;
};

/* Links by kind, for modes 1, 2 and 3. */
const Link kWebLinks[] = {{"<A HREF=\"", "\" TARGET=extra>", "</A>"},
                          {"<A HREF=\"", "\">", "</A>"},
                          {"<a href=\"", "\">", "</a>"}};
const Link kWwwLinks[] = {{"<A HREF=http://", " TARGET=extra>", "</A>"},
                          {"<A HREF=http://", ">", "</A>"},
                          {"<a href=\"http://", "\">", "</a>"}};
const Link kMailLinks[] = {{"<A HREF=\"/reply?address_type=1&address=", "\">", "</A>"},
                           {"<A HREF=\"/reply?address_type=1&address=", "\">", "</A>"},
                           {"<a href=\"/reply?address_type=1&amp;address=", "\">", "</a>"}};
const Link kPhoneLinks[] = {{"<A HREF=\"/reply?address_type=2&address=", "\">", "</A>"},
                            {"<A HREF=\"/reply?address_type=2&address=", "\">", "</A>"},
                            {"<a href=\"/reply?address_type=2&amp;address=", "\">", "</a>"}};

/* A link to the reply page: the address is a query value in every mode. */
ZQ_RS appendReplyLink(ZQ_Engine_File *f, const Link *links, uint32_t n, const char *s)
{
    int mode = f->encoding;
    if (mode < ZQ_ENGINE_FILE_MARKUP_HTML_EXTRA || mode > ZQ_ENGINE_FILE_MARKUP_WML)
        return ZQ_RSWrongState;
    const Link &l = links[mode - 1];
    ZQ_RS rs = appendString(f, l.prefix);
    if (rs == ZQ_RSNoError)
        rs = appendUrlValue(f, n, s);
    if (rs == ZQ_RSNoError)
        rs = appendString(f, l.middle);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Engine_FileEncodeText(f, n, s);
    if (rs == ZQ_RSNoError)
        rs = appendString(f, l.close);
    return rs;
}

ZQ_RS appendLink(ZQ_Engine_File *f, const Link *links, uint32_t n, const char *s)
{
    int mode = f->encoding;
    if (mode < ZQ_ENGINE_FILE_MARKUP_HTML_EXTRA || mode > ZQ_ENGINE_FILE_MARKUP_WML)
        return ZQ_RSWrongState;
    const Link &l = links[mode - 1];
    return ZQ_Engine_FileEncodeUrl(f, l.prefix, l.middle, l.close, n, s);
}

/* A telephone-number candidate is a number when it has at least 7 digits,
 * at most 3 separators and balanced parentheses. */
bool isPhoneNumber(uint32_t n, const char *s)
{
    int digits = 0, separators = 0, open = 0;
    for (uint32_t i = 0; i < n; i++) {
        char c = s[i];
        if (c >= '0' && c <= '9')
            digits++;
        else if (c == ' ' || c == '-' || c == '.')
            separators++;
        else if (c == '(')
            open++;
        else if (c == ')')
            open--;
    }
    return digits >= 7 && separators <= 3 && open == 0;
}

ZQ_RS replaceLink(ZQ_Engine_File *f, const regexp_tag *re, uint32_t n, const char *s)
{
    int mode = f->encoding;
    if (re->startp[kLineEnd] != nullptr) {
        if (mode == ZQ_ENGINE_FILE_MARKUP_WML)
            return appendString(f, "<br/>");
        if (htmlMode(mode))
            return appendString(f, "\n");
        return ZQ_RSWrongState;
    }
    if (re->startp[kWeb] != nullptr)
        return appendLink(f, kWebLinks, n, s);
    if (re->startp[kWww] != nullptr)
        return appendLink(f, kWwwLinks, n, s);
    if (re->startp[kMail] != nullptr)
        return appendReplyLink(f, kMailLinks, n, s);
    if (isPhoneNumber(n, s))
        return appendReplyLink(f, kPhoneLinks, n, s);
    return ZQ_Engine_FileEncodeText(f, n, s);
}

/* src="<path URL-encoded>?id=<Content-ID>" */
ZQ_RS replaceReference(ZQ_Engine_File *f, const regexp_tag *re)
{
    ZQ_RS rs = appendRaw(f, re->startp[1], static_cast<uint32_t>(re->endp[1] - re->startp[1]));
    if (rs == ZQ_RSNoError)
        rs = appendString(f, "\"");
    if (rs == ZQ_RSNoError)
        rs = appendUrl(f, static_cast<uint32_t>(strlen(f->path)), f->path);
    /* The grant first: a Content-ID may hold what ends a query. */
    if (rs == ZQ_RSNoError && f->grant[0] != '\0') {
        rs = appendString(f, "?grant=");
        if (rs == ZQ_RSNoError)
            rs = appendString(f, f->grant);
        if (rs == ZQ_RSNoError)
            rs = appendString(f, "&id=");
    } else if (rs == ZQ_RSNoError) {
        rs = appendString(f, "?id=");
    }
    if (rs == ZQ_RSNoError)
        rs = appendRaw(f, re->startp[3], static_cast<uint32_t>(re->endp[3] - re->startp[3]));
    if (rs == ZQ_RSNoError)
        rs = appendString(f, "\"");
    return rs;
}

}  // namespace

ZQ_RS _ZQ_Engine_FileMarkupStart(void)
{
    linkPattern = regexp_comp(kLinkPattern);
    referencePattern = regexp_comp(kReferencePattern);
    if (linkPattern != nullptr && referencePattern != nullptr)
        return ZQ_RSNoError;
    ZQ_TRACE_FAIL(kTrace, "FileMarkup: expressions not compiled (%s)", regexp_error());
    _ZQ_Engine_FileMarkupStop();
    return ZQ_RSWrongState;
}

void _ZQ_Engine_FileMarkupStop(void)
{
    regexp_free(linkPattern);
    regexp_free(referencePattern);
    linkPattern = nullptr;
    referencePattern = nullptr;
}

ZQ_RS ZQ_Engine_FileEncodeNone(ZQ_Engine_File *file, uint32_t length, const char *text)
{
    return appendRaw(file, text, length);
}

ZQ_RS ZQ_Engine_FileEncodeText(ZQ_Engine_File *file, uint32_t length, const char *text)
{
    switch (file->encoding) {
    case ZQ_ENGINE_FILE_MARKUP_HTML_EXTRA:
    case ZQ_ENGINE_FILE_MARKUP_HTML:
        return appendHtml(file, length, text);
    case ZQ_ENGINE_FILE_MARKUP_WML:
        return appendWml(file, length, text);
    case ZQ_ENGINE_FILE_MARKUP_CID:
        return appendRaw(file, text, length);
    default:
        return ZQ_RSNoError;
    }
}

ZQ_RS ZQ_Engine_FileEncodeUrl(ZQ_Engine_File *file, const char *prefix, const char *middle, const char *close,
                              uint32_t length, const char *text)
{
    int mode = file->encoding;
    if (mode < ZQ_ENGINE_FILE_MARKUP_HTML_EXTRA || mode > ZQ_ENGINE_FILE_MARKUP_WML)
        return ZQ_RSWrongState;
    ZQ_RS rs = appendString(file, prefix);
    if (rs == ZQ_RSNoError)
        rs = mode == ZQ_ENGINE_FILE_MARKUP_WML ? appendWml(file, length, text) : appendUrl(file, length, text);
    if (rs == ZQ_RSNoError)
        rs = appendString(file, middle);
    if (rs == ZQ_RSNoError)
        rs = ZQ_Engine_FileEncodeText(file, length, text);
    if (rs == ZQ_RSNoError)
        rs = appendString(file, close);
    return rs;
}

ZQ_RS ZQ_Engine_FileEmit(ZQ_Engine_File *file, ZQ_BOOL last)
{
    ZQ_Engine_File *f = file;
    bool references = f->encoding == ZQ_ENGINE_FILE_MARKUP_CID;
    regexp_tag *re = references ? referencePattern : linkPattern;
    if (re == nullptr)
        return ZQ_RSNotInitialized;
    if (f->playBuffUsed == 0)
        return ZQ_RSNoError;
    /* The text is searched as a C string; bytes behind a NUL byte are
     * still written, only not searched. */
    f->playBuff[f->playBuffUsed] = '\0';
    uint32_t pos = 0;
    ZQ_RS rs = ZQ_RSNoError;
    while (rs == ZQ_RSNoError && pos < f->playBuffUsed) {
        const char *text = f->playBuff + pos;
        uint32_t left = f->playBuffUsed - pos;
        if (!regexp_exec(re, text) || re->endp[0] <= re->startp[0]) {
            rs = ZQ_Engine_FileEncodeText(f, left, text);
            pos = f->playBuffUsed;
            break;
        }
        uint32_t start = static_cast<uint32_t>(re->startp[0] - text);
        uint32_t end = static_cast<uint32_t>(re->endp[0] - text);
        rs = ZQ_Engine_FileEncodeText(f, start, text);
        if (rs != ZQ_RSNoError)
            break;
        /* A match that may still grow waits for more text, unless that
         * would keep back a whole buffer's worth. */
        if (!last && left - end < kGrowZone && left - start < ZQ_ENGINE_FILE_PLAY_BUFF - 1) {
            pos += start;
            break;
        }
        if (references)
            rs = replaceReference(f, re);
        else
            rs = replaceLink(f, re, end - start, text + start);
        pos += end;
    }
    if (rs != ZQ_RSNoError)
        return rs;
    f->playBuffUsed -= pos;
    memmove(f->playBuff, f->playBuff + pos, f->playBuffUsed);
    f->playBuff[f->playBuffUsed] = '\0';
    return ZQ_RSNoError;
}

/* Appends decoded text to playBuff. */
ZQ_RS _ZQ_Engine_FilePlayAppend(ZQ_Engine_File *file, uint32_t length, const char *bytes)
{
    ZQ_RS rs = reserve(file->playBuff, file->playBuffSize, file->playBuffUsed, length);
    if (rs != ZQ_RSNoError)
        return rs;
    memcpy(file->playBuff + file->playBuffUsed, bytes, length);
    file->playBuffUsed += length;
    file->playBuff[file->playBuffUsed] = '\0';
    return ZQ_RSNoError;
}
