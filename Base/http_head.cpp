/* HTTP/1.x heads: values buffer, headers, URLs, request and status lines,
 * content description, credentials, cookies, query parameters, writing. */
#include <ctype.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include "zq_http.h"
#include "http_tables.h"
#include "zq_status.h"
#include "zq_text.h"

namespace {

/* Decoded request paths are at most this long. */
const uint32_t kPathMax = ZQ_HTTP_PATH_MAX;
/* Decoded Basic credentials are at most this long: a user name of 63 and a
 * password of 256 UTF-16 units, each unit at most 3 bytes of UTF-8, and
 * the colon between them. */
const uint32_t kCredentialsMax = 1023;
/* A Set-Cookie value built by ZQ_HTTP_CookieSet is at most this long. */
const size_t kCookieLineMax = 64;

bool is_ws(char c) { return c == ' ' || c == '\t'; }
bool is_eol(char c) { return c == '\r' || c == '\n'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_hex(char c)
{
    return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

/* Every '%' starts a two-digit escape. */
bool escapes_well_formed(const char *s, size_t n)
{
    for (size_t i = 0; i < n; ++i) {
        if (s[i] != '%')
            continue;
        // Both digits must lie inside the n bytes, so "%41" passes and a trailing "%4" does not.
        if (i + 2 >= n || !is_hex(s[i + 1]) || !is_hex(s[i + 2]))
            return false;
        i += 2;
    }
    return true;
}

/* A header name or a method: one or more token characters (no separators,
 * spaces or controls). */
bool is_token(const char *s, size_t n)
{
    if (n == 0)
        return false;
    for (size_t i = 0; i < n; ++i) {
        unsigned char c = (unsigned char)s[i];
        // The first test also catches a NUL, which strchr would otherwise find as the end of its
        // own string and report as a match.
        if (c <= ' ' || c >= 127 || strchr("()<>@,;:\\\"/[]?={}", c) != nullptr)
            return false;
    }
    return true;
}

bool has_line_break(const char *s, size_t n)
{
    return memchr(s, '\r', n) != nullptr || memchr(s, '\n', n) != nullptr;
}

/* A port: one or more digits, 1..65535. */
bool parse_port(const char *s, size_t n, uint16_t *port)
{
    if (n == 0)
        return false;
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        if (!is_digit(s[i]))
            return false;
        // Checking the limit after each digit keeps v at 655359 or less, so a long run of digits
        // cannot overflow it. Leading zeros are accepted: "0080" is 80.
        v = v * 10 + (uint32_t)(s[i] - '0');
        if (v > 65535)
            return false;
    }
    if (v == 0)
        return false;
    *port = (uint16_t)v;
    return true;
}

/* Finds the blank line ending a head: CR LF CR LF, LF LF, CR CR or CR LF LF,
 * whichever starts first. termStart is where it begins (the end of the last
 * head line), bodyStart the first byte behind it. False while the buffer
 * ends before one is certain. */
bool find_head_end(const char *b, uint32_t size, uint32_t *termStart, uint32_t *bodyStart)
{
    // For "A", CR LF CR LF, "B" the match is at 1, so termStart is 1 and bodyStart is 5. The end
    // of a match is at least 2, which lets 0 stand for no match.
    for (uint32_t i = 0; i + 1 < size; ++i) {
        char c = b[i], d = b[i + 1];
        uint32_t end = 0;
        if (c == '\n' && d == '\n') {
            end = i + 2;
        } else if (c == '\r' && d == '\r') {
            end = i + 2;
        } else if (c == '\r' && d == '\n') {
            // A CR LF at the end of the buffer may be a plain line end or the start of the blank
            // line, so the answer has to wait for more bytes. The same holds for CR LF CR below.
            if (i + 2 >= size)
                return false;
            if (b[i + 2] == '\n') {
                end = i + 3;
            } else if (b[i + 2] == '\r') {
                if (i + 3 >= size)
                    return false;
                if (b[i + 3] == '\n')
                    end = i + 4;
            }
        }
        if (end != 0) {
            *termStart = i;
            *bodyStart = end;
            return true;
        }
    }
    return false;
}

/* "HTTP/1.0" or "HTTP/1.1" at the start of a word of at least 8 characters. */
bool parse_version(const char *w, uint32_t n, uint16_t *major, uint16_t *minor)
{
    if (n < 8 || memcmp(w, "HTTP/1.", 7) != 0 || (w[7] != '0' && w[7] != '1'))
        return false;
    *major = 1;
    *minor = (uint16_t)(w[7] - '0');
    return true;
}

/* Content description from Content-Type, Content-Encoding and
 * Content-Length; nothing without a Content-Type. */
ZQ_RS fill_content(const ZQ_HTTP_Headers *headers, ZQ_HTTP_Content *content,
                   uint32_t *valuesBytes, char **valuesBuff)
{
    const char *type = headers->hdr[ZQ_HTTP_HDR_CONTENT_TYPE];
    if (type == nullptr)
        return ZQ_RSNoError;
    ZQ_RS rs = ZQ_HTTP_ContentTypeParse((uint32_t)strlen(type), type, content, valuesBytes,
                                        valuesBuff);
    if (rs != ZQ_RSNoError)
        return rs;
    // Shares the string stored for the header instead of copying it, so it lives only as long as
    // the values buffer.
    content->encoding = headers->hdr[ZQ_HTTP_HDR_CONTENT_ENCODING];
    if (headers->hdr[ZQ_HTTP_HDR_CONTENT_LENGTH] != nullptr) {
        int length = 0;
        rs = ZQ_HTTP_HeaderNumberGet(headers, ZQ_HTTP_HDR_CONTENT_LENGTH, &length);
        // A negative number such as "-5" reads well as a header number but is no length. All
        // failures here become InvalidRequest, whatever HeaderNumberGet returned.
        if (rs != ZQ_RSNoError || length < 0)
            return ZQ_RSInvalidRequest;
        content->length = (uint32_t)length;
    }
    return ZQ_RSNoError;
}

/* Basic credentials of the Authorization header into user and password. */
ZQ_RS parse_credentials(const char *auth, ZQ_HTTP_Request *request, uint32_t *valuesBytes,
                        char **valuesBuff)
{
    size_t n = strlen(auth);
    if (n < 9 || strncmp(auth, "Basic", 5) != 0)
        return ZQ_RSInvalidRequest;
    const char *b = auth + 5;
    while (is_ws(*b))
        ++b;
    /* The decoder wants room for a whole group of three bytes (plus one)
     * before each group, so the buffer has slack behind the limit; anything
     * beyond the limit is refused, never cut. */
    char creds[kCredentialsMax + 4];
    uint32_t used = 0;
    ZQ_RS rs = ZQ_UU_Decode((uint32_t)strlen(b), b, sizeof creds, creds, &used);
    if (rs == ZQ_RSBufferOverflow || used > kCredentialsMax)
        return ZQ_RSBufferOverflow;
    if (rs != ZQ_RSNoError)
        return ZQ_RSInvalidRequest;
    // User and password are stored as C strings, and a NUL inside would cut them short of what was
    // sent.
    if (memchr(creds, '\0', used) != nullptr)
        return ZQ_RSInvalidRequest;
    // The first colon separates the two, so a password may contain more of them: "al:b:c" has used
    // 6 and userLen 2, which leaves 3 bytes, "b:c", for the password. Either part may be empty.
    const char *colon = (const char *)memchr(creds, ':', used);
    if (colon == nullptr)
        return ZQ_RSInvalidRequest;
    uint32_t userLen = (uint32_t)(colon - creds);
    rs = ZQ_HTTP_ValueSet(&request->user, userLen, creds, valuesBytes, valuesBuff);
    if (rs != ZQ_RSNoError)
        return rs;
    return ZQ_HTTP_ValueSet(&request->password, used - userLen - 1, colon + 1, valuesBytes,
                            valuesBuff);
}

/* Output area of the head writers. */
class Writer {
  public:
    // Works directly on the caller's counter and position. When a later step fails, both have
    // already moved past what was written before it, so a caller that wants to retry must keep its
    // own copies.
    Writer(uint32_t *freeBytes, char **out) : free_(freeBytes), out_(out) {}

    ZQ_RS put(const char *s, size_t n)
    {
        // With line breaks refused here, crlf() is the only way to end a line, so no name or value
        // can begin a header of its own. Each put writes everything or nothing and adds no NUL.
        if (has_line_break(s, n))
            return ZQ_RSInvalidRequest;
        if (n > *free_)
            return ZQ_RSBufferOverflow;
        memcpy(*out_, s, n);
        *out_ += n;
        *free_ -= (uint32_t)n;
        return ZQ_RSNoError;
    }
    ZQ_RS put(const char *s) { return put(s, strlen(s)); }
    ZQ_RS crlf()
    {
        if (*free_ < 2)
            return ZQ_RSBufferOverflow;
        memcpy(*out_, "\r\n", 2);
        *out_ += 2;
        *free_ -= 2;
        return ZQ_RSNoError;
    }

  private:
    uint32_t *free_;
    char **out_;
};

// Evaluates expr once and returns from the enclosing function on any status but ZQ_RSNoError. The
// do-while wrapper makes it a single statement, which the unbraced ifs in this file rely on.
#define ZQ_TRY(expr)                       \
    do {                                   \
        ZQ_RS rs_ = (expr);                \
        if (rs_ != ZQ_RSNoError)           \
            return rs_;                    \
    } while (0)

/* The content lines of a head. Requests write charset, boundary and
 * encoding when set; responses only when set and not empty. */
ZQ_RS write_content(Writer &w, const ZQ_HTTP_Content &c, bool response)
{
    auto given = [response](const char *s) { return s != nullptr && (!response || *s != '\0'); };
    ZQ_TRY(w.put("Content-Type: "));
    ZQ_TRY(w.put(c.type));
    if (given(c.charset)) {
        ZQ_TRY(w.put(";charset="));
        ZQ_TRY(w.put(c.charset));
    }
    if (given(c.boundary)) {
        ZQ_TRY(w.put(";boundary="));
        ZQ_TRY(w.put(c.boundary));
    }
    ZQ_TRY(w.crlf());
    if (given(c.encoding)) {
        ZQ_TRY(w.put("Content-Encoding: "));
        ZQ_TRY(w.put(c.encoding));
        ZQ_TRY(w.crlf());
    }
    // A length of 0 counts as not given, so no line is written here, and write_headers may still
    // write a Content-Length from the header array.
    if (c.length != 0) {
        // A 32-bit number has at most 10 digits, so it fits with its NUL.
        char num[16];
        int n = snprintf(num, sizeof num, "%u", c.length);
        ZQ_TRY(w.put("Content-Length: "));
        ZQ_TRY(w.put(num, (size_t)n));
        ZQ_TRY(w.crlf());
    }
    return ZQ_RSNoError;
}

/* The headers carrying the request or response flag, in id order, without
 * those the content lines already gave. */
ZQ_RS write_headers(Writer &w, const ZQ_HTTP_Headers *headers, const ZQ_HTTP_Content &c,
                    bool response)
{
    if (headers == nullptr)
        return ZQ_RSNoError;
    for (int id = 0; id < ZQ_HTTP_HEADER_COUNT; ++id) {
        const char *value = headers->hdr[id];
        const ZQ_HTTP_HeaderInfo &row = httpHeaderInfo[id];
        if (value == nullptr || !(response ? row.response : row.request))
            continue;
        // A header is skipped only when the content description supplies that same item. With a
        // type set but no encoding, a Content-Encoding in the header array is still written.
        // Without a type no content lines exist, and all three come from the array.
        if (c.type != nullptr) {
            if (id == ZQ_HTTP_HDR_CONTENT_TYPE)
                continue;
            if (id == ZQ_HTTP_HDR_CONTENT_ENCODING && c.encoding != nullptr)
                continue;
            if (id == ZQ_HTTP_HDR_CONTENT_LENGTH && c.length != 0)
                continue;
        }
        ZQ_TRY(w.put(row.name));
        ZQ_TRY(w.put(": "));
        ZQ_TRY(w.put(value));
        ZQ_TRY(w.crlf());
    }
    // The used entries come first; the first null name ends the list.
    for (const ZQ_HTTP_Extra &x : headers->extra) {
        if (x.name == nullptr)
            break;
        // These names come from the caller and not from the header table, so a space or a colon in
        // one would change how the line is read.
        if (!is_token(x.name, strlen(x.name)) || x.value == nullptr)
            return ZQ_RSInvalidRequest;
        ZQ_TRY(w.put(x.name));
        ZQ_TRY(w.put(": "));
        ZQ_TRY(w.put(x.value));
        ZQ_TRY(w.crlf());
    }
    return ZQ_RSNoError;
}

/* The first line of a head, read word by word once the whole head is in. */
struct FirstLine {
    const char *buffer = nullptr;
    uint32_t term = 0, body = 0; /* where the head's lines end and the body starts */
    uint32_t end = 0;            /* the first line's end */
    uint32_t p = 0;              /* the reading position in it */

    /* The next word: skips white space, then returns its length and where it starts. */
    uint32_t word(uint32_t &start)
    {
        skip_ws();
        start = p;
        // At the end of the line this takes no step and the length is 0, which the parsers read as
        // no word left.
        while (p < end && !is_ws(buffer[p]))
            ++p;
        return p - start;
    }
    void skip_ws()
    {
        while (p < end && is_ws(buffer[p]))
            ++p;
    }
};

/* Finds the end of a whole head in buffer and its first line; Incomplete
 * while the head is not all there, InvalidRequest on a NUL inside it. */
ZQ_RS first_line_open(uint32_t size, const char *buffer, FirstLine *line)
{
    line->buffer = buffer;
    if (!find_head_end(buffer, size, &line->term, &line->body))
        return ZQ_RSIncomplete;
    // Covers the whole head, first line included, because the values taken from it are kept as C
    // strings.
    if (memchr(buffer, '\0', line->body) != nullptr)
        return ZQ_RSInvalidRequest;
    // Needs no bound: the byte at term is a CR or LF. A buffer that starts with a line end gives
    // an empty first line, in which the parsers then find no word.
    while (!is_eol(buffer[line->end]))
        ++line->end;
    return ZQ_RSNoError;
}

} // namespace

/* ---- Values and headers ---- */

extern "C" ZQ_RS ZQ_HTTP_ValueSet(const char **out, uint32_t len, const char *bytes,
                                  uint32_t *valuesBytes, char **valuesBuff)
{
    // Values are laid end to end in the caller's buffer: storing "abc" takes four bytes with its
    // NUL and moves the position past them. Space is never given back, and the out pointer is set
    // only on success.
    if (out == nullptr || valuesBytes == nullptr || valuesBuff == nullptr ||
        (len != 0 && bytes == nullptr))
        return ZQ_RSInvalidParameter;
    // Widened first, because len + 1 would wrap to 0 for the largest len and pass the check.
    if ((uint64_t)len + 1 > *valuesBytes)
        return ZQ_RSBufferOverflow;
    char *dst = *valuesBuff;
    // memmove, since the source may itself lie in the values buffer.
    if (len != 0)
        memmove(dst, bytes, len);
    dst[len] = '\0';
    *out = dst;
    *valuesBuff += len + 1;
    *valuesBytes -= len + 1;
    return ZQ_RSNoError;
}

// A header that is not there is no error: the value is set to null with ZQ_RSNoError, unlike in
// HeaderNumberGet, which answers ZQ_RSNotFound.
extern "C" ZQ_RS ZQ_HTTP_HeaderGet(const ZQ_HTTP_Headers *headers, int id, const char **value)
{
    if (headers == nullptr || value == nullptr)
        return ZQ_RSInvalidParameter;
    if (id < 0 || id >= ZQ_HTTP_HEADER_COUNT)
        return ZQ_RSIndexOutOfBounds;
    *value = headers->hdr[id];
    return ZQ_RSNoError;
}

extern "C" ZQ_RS ZQ_HTTP_HeaderSet(ZQ_HTTP_Headers *headers, int id, uint32_t len,
                                   const char *bytes, uint32_t *valuesBytes, char **valuesBuff)
{
    if (headers == nullptr || valuesBytes == nullptr || valuesBuff == nullptr ||
        (len != 0 && bytes == nullptr))
        return ZQ_RSInvalidParameter;
    if (id < 0 || id >= ZQ_HTTP_HEADER_COUNT)
        return ZQ_RSIndexOutOfBounds;
    /* A line break would let a value start a header (or body) of its own. */
    if (len != 0 && (has_line_break(bytes, len) || memchr(bytes, '\0', len) != nullptr))
        return ZQ_RSInvalidRequest;
    const char *old = headers->hdr[id];
    if (old == nullptr)
        return ZQ_HTTP_ValueSet(&headers->hdr[id], len, bytes, valuesBytes, valuesBuff);
    // Only headers marked as lists may appear twice. For the others the second value is refused
    // and the first stays in place.
    if (!httpHeaderInfo[id].isList)
        return ZQ_RSInvalidRequest;
    size_t oldLen = strlen(old);
    // The joined list is a new string and the old one stays where it was, so the room needed is
    // for all of it. Adding "br" to "gzip" takes 4 + 2 + 2 + 1 = 9 bytes for "gzip, br".
    if ((uint64_t)oldLen + 2 + len + 1 > *valuesBytes)
        return ZQ_RSBufferOverflow;
    char *dst = *valuesBuff;
    memmove(dst, old, oldLen);
    memcpy(dst + oldLen, ", ", 2);
    if (len != 0)
        memmove(dst + oldLen + 2, bytes, len);
    uint32_t total = (uint32_t)(oldLen + 2 + len);
    dst[total] = '\0';
    headers->hdr[id] = dst;
    *valuesBuff += total + 1;
    *valuesBytes -= total + 1;
    return ZQ_RSNoError;
}

// Accepts blanks around one decimal number with an optional sign, and nothing else. The out value
// is written only when the whole text was good.
extern "C" ZQ_RS ZQ_HTTP_HeaderNumberGet(const ZQ_HTTP_Headers *headers, int id, int *number)
{
    if (headers == nullptr || number == nullptr)
        return ZQ_RSInvalidParameter;
    if (id < 0 || id >= ZQ_HTTP_HEADER_COUNT)
        return ZQ_RSIndexOutOfBounds;
    const char *p = headers->hdr[id];
    if (p == nullptr)
        return ZQ_RSNotFound;
    while (is_ws(*p))
        ++p;
    bool negative = false;
    if (*p == '-' || *p == '+')
        negative = *p++ == '-';
    if (!is_digit(*p))
        return ZQ_RSInvalidRequest;
    int64_t v = 0;
    while (is_digit(*p)) {
        v = v * 10 + (*p++ - '0');
        // One more than INT_MAX is let through for now, because "-2147483648" is a valid int. The
        // check after the sign is applied refuses the positive 2147483648. Stopping at each digit
        // keeps v far from overflow.
        if (v > (int64_t)INT_MAX + 1)
            return ZQ_RSInvalidRequest;
    }
    while (is_ws(*p))
        ++p;
    // Refuses text behind the number, such as "12abc" or a joined "12, 12".
    if (*p != '\0')
        return ZQ_RSInvalidRequest;
    if (negative)
        v = -v;
    if (v > INT_MAX)
        return ZQ_RSInvalidRequest;
    *number = (int)v;
    return ZQ_RSNoError;
}

extern "C" ZQ_RS ZQ_HTTP_HeaderNumberSet(ZQ_HTTP_Headers *headers, int id, int number,
                                         uint32_t *valuesBytes, char **valuesBuff)
{
    char text[16];
    int n = snprintf(text, sizeof text, "%d", number);
    // Goes through HeaderSet and keeps its rules: a header already present is refused, or extended
    // when it is a list, but never replaced.
    return ZQ_HTTP_HeaderSet(headers, id, (uint32_t)n, text, valuesBytes, valuesBuff);
}

extern "C" ZQ_RS ZQ_HTTP_HeaderDateSet(ZQ_HTTP_Headers *headers, int id, const ZQ_Time *time,
                                       uint32_t *valuesBytes, char **valuesBuff)
{
    /* Written by hand rather than with strftime so that the day and month
     * names stay English whatever locale the process has chosen. */
    static const char *const kDays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char *const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    if (time == nullptr)
        return ZQ_RSInvalidParameter;
    time_t secs = time->secs;
    struct tm tm;
    // gmtime_r fills the caller's struct, so threads do not share a result, and it gives null when
    // the year does not fit in an int.
    if (gmtime_r(&secs, &tm) == nullptr)
        return ZQ_RSInvalidDate;
    char text[40];
    // tm_wday counts from Sunday and tm_mon from January, both starting at 0, so they index the
    // arrays directly. A four-digit year gives 29 characters, as in "Sun, 06 Nov 1994 08:49:37
    // GMT".
    int n = snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                     tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                     tm.tm_sec);
    return ZQ_HTTP_HeaderSet(headers, id, (uint32_t)n, text, valuesBytes, valuesBuff);
}

/* ---- Cookies and parameters ---- */

extern "C" ZQ_RS ZQ_HTTP_CookieGet(const ZQ_HTTP_Headers *headers, const char *name,
                                   uint32_t *len, const char **value)
{
    // An empty name is refused because it would match a pair such as "=x".
    if (headers == nullptr || name == nullptr || *name == '\0' || len == nullptr ||
        value == nullptr)
        return ZQ_RSInvalidParameter;
    const char *p = headers->hdr[ZQ_HTTP_HDR_COOKIE];
    if (p == nullptr)
        return ZQ_RSNotFound;
    size_t nameLen = strlen(name);
    /* Pairs are separated by ';' within a line and by ',' where several
     * Cookie lines were joined; a name matches only as a whole. */
    while (*p != '\0') {
        while (is_ws(*p))
            ++p;
        // In "a=1; b=2" a search for "b" first sees the pair up to ';', moves one byte past it,
        // skips the blank and then finds "b" with the value "2".
        const char *end = p + strcspn(p, ";,");
        const char *eq = (const char *)memchr(p, '=', (size_t)(end - p));
        const char *nameEnd = eq != nullptr ? eq : end;
        while (nameEnd > p && is_ws(nameEnd[-1]))
            --nameEnd;
        // The first pair with this name decides. If it has no '=' or an empty value the answer is
        // InvalidRequest, which keeps it apart from a cookie that is not there.
        if ((size_t)(nameEnd - p) == nameLen && memcmp(p, name, nameLen) == 0) {
            if (eq == nullptr)
                return ZQ_RSInvalidRequest;
            // The result points into the stored Cookie header and is not ended by a NUL, so it
            // must be used together with its length.
            const char *v = eq + 1;
            const char *vEnd = end;
            while (vEnd > v && is_ws(vEnd[-1]))
                --vEnd;
            if (vEnd == v)
                return ZQ_RSInvalidRequest;
            *value = v;
            *len = (uint32_t)(vEnd - v);
            return ZQ_RSNoError;
        }
        // Steps over the separator but stays on the final NUL, so that the loop condition sees it.
        p = *end != '\0' ? end + 1 : end;
    }
    return ZQ_RSNotFound;
}

extern "C" ZQ_RS ZQ_HTTP_CookieSet(ZQ_HTTP_Headers *headers, const char *name,
                                   const char *value, uint32_t *valuesBytes, char **valuesBuff)
{
    if (name == nullptr || value == nullptr)
        return ZQ_RSInvalidParameter;
    char line[kCookieLineMax + 1];
    int n = snprintf(line, sizeof line, "%s=%s; path=/", name, value);
    // snprintf returns the length the text would have had, so a cut line shows as n above the
    // limit. The '=' and "; path=/" take 9 of the 64 characters, which leaves 55 for name and
    // value together.
    if (n < 0 || (size_t)n > kCookieLineMax)
        return ZQ_RSBufferOverflow;
    return ZQ_HTTP_HeaderSet(headers, ZQ_HTTP_HDR_SET_COOKIE, (uint32_t)n, line, valuesBytes,
                             valuesBuff);
}

extern "C" ZQ_RS ZQ_HTTP_ParamGet(const ZQ_HTTP_Request *request, const char *name,
                                  uint32_t *len, const char **value)
{
    if (name == nullptr || *name == '\0')
        return ZQ_RSInvalidParameter;
    if (request == nullptr || len == nullptr || value == nullptr)
        return ZQ_RSInvalidParameter;
    // The query is searched as it was sent: names are compared and values returned without
    // decoding, and the result points into search.
    const char *p = request->search;
    if (p == nullptr)
        return ZQ_RSNotFound;
    size_t nameLen = strlen(name);
    for (;;) {
        const char *end = p + strcspn(p, "&");
        const char *eq = (const char *)memchr(p, '=', (size_t)(end - p));
        const char *nameEnd = eq != nullptr ? eq : end;
        // A parameter without '=' is found with an empty value: in "a=1&b" the name "b" gives
        // length 0 at the end of the string. CookieGet treats that case as an error.
        if ((size_t)(nameEnd - p) == nameLen && memcmp(p, name, nameLen) == 0) {
            *value = eq != nullptr ? eq + 1 : end;
            *len = (uint32_t)(end - *value);
            return ZQ_RSNoError;
        }
        if (*end == '\0')
            return ZQ_RSNotFound;
        p = end + 1;
    }
}

/* ---- Parsing ---- */

/* The target itself is stored last, once its parts are: a values buffer
 * that runs out leaves url null, while an over-long path leaves url stored
 * and path null, so that callers can tell the two apart. */
extern "C" ZQ_RS ZQ_HTTP_UrlParse(uint32_t len, const char *url, ZQ_HTTP_Request *request,
                                  uint32_t *valuesBytes, char **valuesBuff)
{
    if (request == nullptr || (len != 0 && url == nullptr))
        return ZQ_RSInvalidParameter;
    if (len != 0 && memchr(url, '\0', len) != nullptr)
        return ZQ_RSInvalidRequest;
    auto store_url = [&]() {
        return ZQ_HTTP_ValueSet(&request->url, len, url, valuesBytes, valuesBuff);
    };
    const char *colon = len != 0 ? (const char *)memchr(url, ':', len) : nullptr;

    // The method decides how the target is read, so it must be set before this call. CONNECT takes
    // "host:port" split at the first colon, and the port is required.
    if (request->method == ZQ_HTTP_METHOD_CONNECT) {
        if (colon == nullptr || colon == url)
            return ZQ_RSInvalidRequest;
        ZQ_TRY(ZQ_HTTP_ValueSet(&request->proxyDomain, (uint32_t)(colon - url), url,
                                valuesBytes, valuesBuff));
        if (!parse_port(colon + 1, (size_t)(url + len - colon - 1), &request->proxyPort))
            return ZQ_RSInvalidRequest;
        return store_url();
    }
    // A lone "*" stands for the server as a whole and is stored as the path without decoding.
    if (request->method == ZQ_HTTP_METHOD_OPTIONS && len == 1 && url[0] == '*') {
        ZQ_TRY(ZQ_HTTP_ValueSet(&request->path, 1, "*", valuesBytes, valuesBuff));
        return store_url();
    }

    uint32_t pos = 0;
    if (len == 0 || url[0] != '/') {
        if (colon == nullptr)
            return ZQ_RSInvalidRequest;
        uint32_t protoLen = (uint32_t)(colon - url);
        ZQ_TRY(ZQ_HTTP_ValueSet(&request->proxyProtocol, protoLen, url, valuesBytes,
                                valuesBuff));
        pos = protoLen + 1;
        // All that follows "device:" becomes the path as it stands, so neither a '?' nor a '%' has
        // a meaning there.
        if (protoLen == 6 && memcmp(url, "device", 6) == 0) {
            ZQ_TRY(ZQ_HTTP_ValueSet(&request->path, len - pos, url + pos, valuesBytes,
                                    valuesBuff));
            return store_url();
        }
        if (len - pos < 2 || url[pos] != '/' || url[pos + 1] != '/')
            return ZQ_RSInvalidRequest;
        pos += 2;
        uint32_t host = pos;
        while (pos < len && url[pos] != ':' && url[pos] != '/')
            ++pos;
        // An empty host is refused, and so is a target that ends with the host: at least a '/'
        // must follow.
        if (pos == len || pos == host)
            return ZQ_RSInvalidRequest;
        ZQ_TRY(ZQ_HTTP_ValueSet(&request->proxyDomain, pos - host, url + host, valuesBytes,
                                valuesBuff));
        if (url[pos] == ':') {
            uint32_t port = ++pos;
            while (pos < len && url[pos] != '/')
                ++pos;
            if (pos == len || !parse_port(url + port, pos - port, &request->proxyPort))
                return ZQ_RSInvalidRequest;
        }
    }

    // Searched from pos, so url + pos up to the '?' is exactly the path. The query is stored
    // undecoded, so an encoded "%26" is not taken for a separator when ParamGet splits at '&'.
    const char *query = (const char *)memchr(url + pos, '?', len - pos);
    uint32_t pathEnd = query != nullptr ? (uint32_t)(query - url) : len;
    if (!escapes_well_formed(url + pos, pathEnd - pos))
        return ZQ_RSInvalidRequest;
    // Decoded here first, so that a path which is refused takes no room in the values buffer.
    char path[kPathMax];
    uint32_t used = 0;
    ZQ_RS rs = ZQ_Url_Decode(pathEnd - pos, url + pos, sizeof path, path, &used);
    if (rs == ZQ_RSBufferOverflow) {
        ZQ_TRY(store_url());
        return ZQ_RSBufferOverflow;
    }
    ZQ_TRY(rs);
    /* An encoded 0 byte would cut the path short of what the client sent. */
    if (memchr(path, '\0', used) != nullptr)
        return ZQ_RSInvalidRequest;
    ZQ_TRY(ZQ_HTTP_ValueSet(&request->path, used, path, valuesBytes, valuesBuff));
    if (query != nullptr)
        ZQ_TRY(ZQ_HTTP_ValueSet(&request->search, len - pathEnd - 1, query + 1, valuesBytes,
                                valuesBuff));
    return store_url();
}

extern "C" ZQ_RS ZQ_HTTP_ContentTypeParse(uint32_t len, const char *value,
                                          ZQ_HTTP_Content *content, uint32_t *valuesBytes,
                                          char **valuesBuff)
{
    if (content == nullptr || (len != 0 && value == nullptr))
        return ZQ_RSInvalidParameter;
    // For the value text/html; charset="utf-8" the type is "text/html" and the charset is "utf-8"
    // without its quotes.
    const char *semi = len != 0 ? (const char *)memchr(value, ';', len) : nullptr;
    uint32_t p = semi != nullptr ? (uint32_t)(semi - value) : len;
    ZQ_TRY(ZQ_HTTP_ValueSet(&content->type, p, value, valuesBytes, valuesBuff));
    while (p < len) { /* value[p] is ';' */
        ++p;
        while (p < len && is_ws(value[p]))
            ++p;
        uint32_t name = p;
        while (p < len && !is_ws(value[p]) && value[p] != '=')
            ++p;
        uint32_t nameLen = p - name;
        while (p < len && is_ws(value[p]))
            ++p;
        if (p >= len || value[p] != '=')
            return ZQ_RSNoError; /* a parameter without a value ends the list */
        ++p;
        while (p < len && is_ws(value[p]))
            ++p;
        uint32_t start = p;
        while (p < len && value[p] != ';')
            ++p;
        uint32_t end = p;
        while (end > start && is_ws(value[end - 1]))
            --end;
        // The length test keeps a single quote character from counting as both the opening and the
        // closing one.
        if (end - start >= 2 && value[start] == '"' && value[end - 1] == '"') {
            ++start;
            --end;
        }
        // Stays null for a parameter of another name, which is then passed over. When charset or
        // boundary is given twice, the later one replaces the earlier.
        const char **field = nullptr;
        if (nameLen == 7 && strncasecmp(value + name, "charset", 7) == 0)
            field = &content->charset;
        else if (nameLen == 8 && strncasecmp(value + name, "boundary", 8) == 0)
            field = &content->boundary;
        if (field != nullptr)
            ZQ_TRY(ZQ_HTTP_ValueSet(field, end - start, value + start, valuesBytes, valuesBuff));
    }
    return ZQ_RSNoError;
}

/* A request's header line read strictly (RFC 9112, 5.1, 5.2 and 6.3): one
 * that starts with white space (a folded line), a field name that is not a
 * token (white space before the colon included) and a Content-Length that
 * is not all digits are malformed, since a peer reading them otherwise
 * would frame the request differently. */
static bool strict_line(const char *line, const char *colon, const char *end)
{
    if (!is_token(line, (size_t)(colon - line)))
        return false;
    static const char kLength[] = "Content-Length";
    // sizeof counts the NUL, hence the - 1. Lines of any other name have passed once their name is
    // a token.
    if ((size_t)(colon - line) != sizeof kLength - 1 || strncasecmp(line, kLength, sizeof kLength - 1) != 0)
        return true;
    const char *v = colon + 1;
    while (v < end && is_ws(*v))
        ++v;
    const char *e = end;
    while (e > v && is_ws(e[-1]))
        --e;
    // Ten digits are enough for any 32-bit length. An empty value is refused here too; the code in
    // headers_parse would just leave it out.
    if (v == e || e - v > 10)
        return false;
    for (; v < e; ++v)
        if (!is_digit(*v))
            return false;
    return true;
}

// Shared by requests, which are read strictly, and by ZQ_HTTP_HeadersParse, which is not strict
// and also serves responses. Headers stored before a bad line stay stored when an error is
// returned.
static ZQ_RS headers_parse(uint32_t len, const char *lines, ZQ_HTTP_Headers *headers, uint32_t *valuesBytes,
                           char **valuesBuff, bool strict)
{
    if (headers == nullptr || (len != 0 && lines == nullptr))
        return ZQ_RSInvalidParameter;
    uint32_t p = 0;
    while (p < len) {
        // Skips a whole run of CR and LF, so CR LF, a lone LF and a lone CR all end a line, and
        // the line end left in front by the callers does no harm.
        while (p < len && is_eol(lines[p]))
            ++p;
        if (p == len)
            break;
        if (strict && is_ws(lines[p]))
            return ZQ_RSInvalidRequest;
        while (p < len && is_ws(lines[p]))
            ++p;
        uint32_t end = p;
        while (end < len && !is_eol(lines[end]))
            ++end;
        if (end == p)
            return ZQ_RSInvalidRequest; /* only white space */
        const char *colon = (const char *)memchr(lines + p, ':', end - p);
        if (colon == nullptr)
            return ZQ_RSInvalidRequest; /* no continuation lines */
        if (strict && !strict_line(lines + p, colon, lines + end))
            return ZQ_RSInvalidRequest;
        uint32_t c = (uint32_t)(colon - lines);
        const ZQ_HTTP_HeaderInfo *row = nullptr;
        // A name that is not in the header table is passed over without an error.
        if (ZQ_HTTP_HeaderFindByName(c - p, lines + p, &row) == ZQ_RSNoError) {
            uint32_t v = c + 1;
            while (v < end && is_ws(lines[v]))
                ++v;
            // A header with an empty value is treated as absent and its entry stays as it was.
            if (v < end)
                ZQ_TRY(ZQ_HTTP_HeaderSet(headers, row->code, end - v, lines + v, valuesBytes,
                                         valuesBuff));
        }
        p = end;
    }
    return ZQ_RSNoError;
}

extern "C" ZQ_RS ZQ_HTTP_HeadersParse(uint32_t len, const char *lines, ZQ_HTTP_Headers *headers,
                                      uint32_t *valuesBytes, char **valuesBuff)
{
    return headers_parse(len, lines, headers, valuesBytes, valuesBuff, false);
}

extern "C" ZQ_RS ZQ_HTTP_RequestParse(uint32_t size, const char *buffer,
                                      ZQ_HTTP_Request *request, ZQ_HTTP_Headers *headers,
                                      const char **bodyStart, uint32_t *valuesBytes,
                                      char **valuesBuff)
{
    // The caller must hand in request and headers cleared: what the head does not mention is left
    // untouched, and HeaderSet takes an entry that is already set for an earlier header of the
    // same name. After an error some fields may be filled, but bodyStart is set only on success.
    if (request == nullptr || headers == nullptr || bodyStart == nullptr ||
        (size != 0 && buffer == nullptr))
        return ZQ_RSInvalidParameter;
    FirstLine line;
    // Incomplete is returned before anything is stored, so the caller can read more bytes and call
    // again with the longer buffer.
    ZQ_TRY(first_line_open(size, buffer, &line));
    /* The line's shape first: a malformed line is refused as such whatever
     * its method, and only a well-formed one with a method outside the
     * table is an unknown method. */
    uint32_t methodAt, targetAt, versionAt, restAt;
    uint32_t methodLen = line.word(methodAt);
    uint32_t targetLen = line.word(targetAt);
    uint32_t versionLen = line.word(versionAt);
    // Exactly three words are allowed; a fourth one makes the line malformed.
    if (methodLen == 0 || targetLen == 0 || line.word(restAt) != 0)
        return ZQ_RSInvalidRequest;
    if (!parse_version(buffer + versionAt, versionLen, &request->versionMajor,
                       &request->versionMinor))
        return ZQ_RSInvalidRequest;
    if (!is_token(buffer + methodAt, methodLen))
        return ZQ_RSInvalidRequest;
    const ZQ_HTTP_MethodInfo *row;
    ZQ_TRY(ZQ_HTTP_MethodFindByName(methodLen, buffer + methodAt, &row));
    // Has to come before UrlParse, which chooses the form of the target by the method.
    request->method = row->id;
    ZQ_TRY(ZQ_HTTP_UrlParse(targetLen, buffer + targetAt, request, valuesBytes, valuesBuff));

    // When the two are equal, the blank line follows the first line directly and there are no
    // headers.
    if (line.end < line.term)
        ZQ_TRY(headers_parse(line.term - line.end, buffer + line.end, headers, valuesBytes, valuesBuff, true));
    // Both this and the credentials read from headers, so they have to wait until all header lines
    // are in. An Authorization header that cannot be read as Basic credentials fails the whole
    // request.
    ZQ_TRY(fill_content(headers, &request->content, valuesBytes, valuesBuff));
    const char *auth = headers->hdr[ZQ_HTTP_HDR_AUTHORIZATION];
    if (auth != nullptr)
        ZQ_TRY(parse_credentials(auth, request, valuesBytes, valuesBuff));
    *bodyStart = buffer + line.body;
    return ZQ_RSNoError;
}

extern "C" ZQ_RS ZQ_HTTP_ResponseParse(uint32_t size, const char *buffer,
                                       ZQ_HTTP_Response *response, ZQ_HTTP_Headers *headers,
                                       const char **bodyStart, uint32_t *valuesBytes,
                                       char **valuesBuff)
{
    // As in RequestParse, response and headers must come in cleared, and bodyStart is set only on
    // success.
    if (response == nullptr || headers == nullptr || bodyStart == nullptr ||
        (size != 0 && buffer == nullptr))
        return ZQ_RSInvalidParameter;
    FirstLine line;
    ZQ_TRY(first_line_open(size, buffer, &line));
    uint32_t start;
    uint32_t n = line.word(start);
    if (!parse_version(buffer + start, n, &response->versionMajor, &response->versionMinor))
        return ZQ_RSInvalidRequest;
    n = line.word(start);
    const char *code = buffer + start;
    // Checking for three digits first keeps the arithmetic below within 0 to 999: "404" gives 4 *
    // 100 + 0 * 10 + 4.
    if (n != 3 || !is_digit(code[0]) || !is_digit(code[1]) || !is_digit(code[2]))
        return ZQ_RSInvalidRequest;
    line.skip_ws();
    if (line.p == line.end)
        return ZQ_RSInvalidRequest; /* no reason phrase */
    response->resCode = (uint16_t)((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
    // Takes the rest of the line and not just one word, so "404 Not Found" keeps "Not Found" with
    // its inner blank.
    ZQ_TRY(ZQ_HTTP_ValueSet(&response->resText, line.end - line.p, buffer + line.p, valuesBytes,
                            valuesBuff));

    if (line.end < line.term)
        ZQ_TRY(ZQ_HTTP_HeadersParse(line.term - line.end, buffer + line.end, headers, valuesBytes,
                                    valuesBuff));
    ZQ_TRY(fill_content(headers, &response->content, valuesBytes, valuesBuff));
    *bodyStart = buffer + line.body;
    return ZQ_RSNoError;
}

/* ---- Writing ---- */

extern "C" ZQ_RS ZQ_HTTP_RequestSerialize(const ZQ_HTTP_Request *request,
                                          const ZQ_HTTP_Headers *headers, uint32_t *freeBytes,
                                          char **out)
{
    // The target is written from url just as it is stored, with its escapes; path and search play
    // no part in the output.
    if (request == nullptr || freeBytes == nullptr || out == nullptr || request->url == nullptr)
        return ZQ_RSInvalidParameter;
    const ZQ_HTTP_MethodInfo *method;
    if (ZQ_HTTP_MethodFindById(request->method, &method) != ZQ_RSNoError)
        return ZQ_RSInvalidParameter;
    Writer w(freeBytes, out);
    char version[] = " HTTP/1.0";
    // Index 8 is the digit behind the dot. The remainder keeps it to one digit, and the major
    // version is written as 1 whatever the request holds.
    version[8] = (char)('0' + request->versionMinor % 10);
    ZQ_TRY(w.put(method->name));
    ZQ_TRY(w.put(" "));
    ZQ_TRY(w.put(request->url));
    ZQ_TRY(w.put(version));
    ZQ_TRY(w.crlf());
    if (request->content.type != nullptr)
        ZQ_TRY(write_content(w, request->content, false));
    // Gets the same content as write_content, so that it can leave out the headers already
    // written.
    ZQ_TRY(write_headers(w, headers, request->content, false));
    // The empty line that ends the head. The caller's position is then where the body goes.
    return w.crlf();
}

extern "C" ZQ_RS ZQ_HTTP_ResponseSerialize(const ZQ_HTTP_Response *response,
                                           const ZQ_HTTP_Headers *headers, uint32_t *freeBytes,
                                           char **out)
{
    // With the code limited to three digits the start of the line is always 13 characters, as in
    // "HTTP/1.1 200 ", and fits the 16-byte array.
    if (response == nullptr || freeBytes == nullptr || out == nullptr || response->resCode > 999)
        return ZQ_RSInvalidParameter;
    Writer w(freeBytes, out);
    char line[16];
    int n = snprintf(line, sizeof line, "HTTP/1.%c %03u ", '0' + response->versionMinor % 10,
                     (unsigned)response->resCode);
    ZQ_TRY(w.put(line, (size_t)n));
    ZQ_TRY(w.put(response->resText != nullptr ? response->resText : ""));
    ZQ_TRY(w.crlf());
    if (response->content.type != nullptr)
        ZQ_TRY(write_content(w, response->content, true));
    ZQ_TRY(write_headers(w, headers, response->content, true));
    return w.crlf();
}
