/* Structured header fields read from their raw bytes: address lists
 * (RFC 5322 3.4, read leniently as mail readers read them) and values
 * without their comments. The addresses are found first and only then are
 * the display names decoded (RFC 2047 5: an encoded word is never part of
 * an address), so that what an encoded word stands for never makes or
 * eats an address. */
#include <cstring>

#include "mime_internal.h"
#include "zq_status.h"

namespace {

bool IsBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/* The constructs that separators inside do not count in: quoted strings
 * and domain literals (with quoted pairs), comments (nested, with quoted
 * pairs) and angle addresses (whose quoted local part may hold a ">").
 * Each function gets the index of the opening character and returns the
 * index of the closing one, or the length when the text ends first. */
uint32_t CloseQuoted(const char *s, uint32_t len, uint32_t i, char close)
{
    for (++i; i < len; ++i) {
        if (s[i] == '\\')
            ++i;
        else if (s[i] == close)
            return i;
    }
    return len;
}

uint32_t CloseComment(const char *s, uint32_t len, uint32_t i)
{
    uint32_t depth = 0;
    for (; i < len; ++i) {
        if (s[i] == '\\')
            ++i;
        else if (s[i] == '(')
            ++depth;
        else if (s[i] == ')' && --depth == 0)
            return i;
    }
    return len;
}

uint32_t CloseAngle(const char *s, uint32_t len, uint32_t i)
{
    for (++i; i < len; ++i) {
        if (s[i] == '"')
            i = CloseQuoted(s, len, i, '"');
        else if (s[i] == '>')
            return i;
    }
    return len;
}

/* Index behind the construct that opens at s[i], or i + 1 for any other
 * byte. */
uint32_t Skip(const char *s, uint32_t len, uint32_t i)
{
    uint32_t close;
    switch (s[i]) {
    case '"':
        close = CloseQuoted(s, len, i, '"');
        break;
    case '[':
        close = CloseQuoted(s, len, i, ']');
        break;
    case '(':
        close = CloseComment(s, len, i);
        break;
    case '<':
        close = CloseAngle(s, len, i);
        break;
    default:
        return i + 1;
    }
    return close < len ? close + 1 : len;
}

/* Text written into a fixed buffer; `full` when something did not fit. */
struct Out {
    char *buf;
    uint32_t size;
    uint32_t len = 0;
    bool space = false; /* a blank is due before the next character */
    bool full = false;

    void Put(char c)
    {
        if (space && len > 0)
            Add(' ');
        space = false;
        Add(c);
    }
    void Add(char c)
    {
        if (len < size)
            buf[len++] = c;
        else
            full = true;
    }
};

/* A comment's text (the comment opens at s[i]): quoted pairs unescaped,
 * the parentheses of comments inside it and blanks as one blank. */
void CommentText(const char *s, uint32_t len, uint32_t i, Out &out)
{
    uint32_t close = CloseComment(s, len, i);
    for (uint32_t k = i + 1; k < close; ++k) {
        if (IsBlank(s[k]) || s[k] == '(' || s[k] == ')') {
            out.space = true;
            continue;
        }
        if (s[k] == '\\' && k + 1 < close)
            ++k;
        out.Put(s[k]);
    }
}

/* A display name from the raw text of a phrase: words as written (encoded
 * words are decoded later), quoted strings without their quotes and with
 * their quoted pairs unescaped, comments and blanks between words as one
 * blank. */
void PhraseText(const char *s, uint32_t len, Out &out)
{
    for (uint32_t i = 0; i < len;) {
        char c = s[i];
        if (IsBlank(c) || c == '(') {
            i = c == '(' ? Skip(s, len, i) : i + 1;
            out.space = true;
        } else if (c == '"') {
            uint32_t close = CloseQuoted(s, len, i, '"');
            for (uint32_t k = i + 1; k < close; ++k) {
                if (s[k] == '\\' && k + 1 < close)
                    ++k;
                out.Put(s[k]);
            }
            i = close < len ? close + 1 : len;
        } else {
            out.Put(c);
            ++i;
        }
    }
}

/* An address from raw text: comments and blanks dropped (blanks between
 * two words of something that is no address stay as one), quoted local
 * parts and domain literals kept as written. */
void AddressText(const char *s, uint32_t len, Out &out)
{
    for (uint32_t i = 0; i < len;) {
        char c = s[i];
        if (IsBlank(c) || c == '(') {
            i = c == '(' ? Skip(s, len, i) : i + 1;
            out.space = true;
            continue;
        }
        if (c == '.' || c == '@' || (out.len > 0 && (out.buf[out.len - 1] == '.' || out.buf[out.len - 1] == '@')))
            out.space = false;
        uint32_t end = (c == '"' || c == '[') ? Skip(s, len, i) : i + 1;
        for (uint32_t k = i; k < end; ++k)
            out.Put(s[k]);
        i = end;
    }
}

/* The address inside angle brackets (s: between them): a source route
 * ("@a,@b:") in front of it is dropped. */
void AngleText(const char *s, uint32_t len, Out &out)
{
    uint32_t i = 0;
    while (i < len && (IsBlank(s[i]) || s[i] == '('))
        i = Skip(s, len, i);
    if (i < len && s[i] == '@') {
        for (uint32_t k = i; k < len; k = Skip(s, len, k)) {
            if (s[k] == ':') {
                i = k + 1;
                break;
            }
        }
    }
    AddressText(s + i, len - i, out);
}

/* Where the decoded pairs go: the parser's text buffer, each text
 * NUL-terminated. */
struct Arena {
    char *buf;
    uint32_t size;
    uint32_t used = 0;
};

bool HasHighBytes(const char *s, uint32_t len)
{
    for (uint32_t i = 0; i < len; ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80)
            return true;
    return false;
}

/* Decodes a display name into the arena; false when it does not fit. */
bool PutName(ZQ_Mime_Parser *p, const char *raw, uint32_t len, Arena &a, const char **text, ZQ_RS *rs)
{
    *text = "";
    if (len == 0)
        return true;
    ZQ_Mime_Work *w = p->work;
    uint32_t wideLen = 0;
    *rs = ZQ_Mime_HeaderDecodeWide(p, raw, len, &wideLen);
    if (*rs != ZQ_RSNoError)
        return false;
    /* without the blanks a word that decodes to nothing leaves */
    const ZQ_WCHAR *wide = w->wide;
    while (wideLen > 0 && (wide[0] == u' ' || wide[0] == u'\t')) {
        ++wide;
        --wideLen;
    }
    while (wideLen > 0 && (wide[wideLen - 1] == u' ' || wide[wideLen - 1] == u'\t'))
        --wideLen;
    /* a UTF-16 unit gives three UTF-8 bytes at most */
    if (3 * (uint64_t)wideLen + 1 > a.size - a.used)
        return false;
    char *out = a.buf + a.used;
    size_t n = ZQ_Mime_ConvertLossy(p->headerConverter, reinterpret_cast<const char *>(wide),
                                    (size_t)wideLen * sizeof(ZQ_WCHAR), sizeof(ZQ_WCHAR), out,
                                    a.size - a.used - 1, "?", 1);
    out[n] = '\0';
    a.used += (uint32_t)n + 1;
    *text = n ? out : "";
    return true;
}

/* Copies an address into the arena, lower-cased; bytes that are not UTF-8
 * are read in the header charset. False when it does not fit. */
bool PutAddress(ZQ_Mime_Parser *p, const char *raw, uint32_t len, Arena &a, const char **text)
{
    *text = "";
    if (len == 0)
        return true;
    ZQ_Mime_Work *w = p->work;
    char *out = a.buf + a.used;
    uint32_t room = a.size - a.used;
    size_t n;
    if (!HasHighBytes(raw, len) || ZQ_Mime_IsUtf8(raw, len)) {
        if (len + 1 > room)
            return false;
        memcpy(out, raw, len);
        n = len;
    } else {
        if (3 * (uint64_t)len + 1 > room || len > ZQ_MIME_TEXT_MAX)
            return false;
        size_t wideBytes = ZQ_Mime_ConvertLossy(w->plain, raw, len, 1, reinterpret_cast<char *>(w->wide),
                                                sizeof w->wide, "?\0", 2);
        n = ZQ_Mime_ConvertLossy(p->headerConverter, reinterpret_cast<const char *>(w->wide), wideBytes,
                                 sizeof(ZQ_WCHAR), out, room - 1, "?", 1);
    }
    for (size_t i = 0; i < n; ++i)
        if (out[i] == '\0')
            out[i] = '?'; /* a NUL would end the text for every reader */
    out[n] = '\0';
    ZQ_Mime_Lower(out, (uint32_t)n);
    a.used += (uint32_t)n + 1;
    *text = out;
    return true;
}

} // namespace

ZQ_RS ZQ_Mime_AddressList(ZQ_Mime_Parser *p, const char *s, uint32_t len, bool groups, bool cut)
{
    ZQ_Mime_Work *w = p->work;
    Arena arena{w->text, sizeof w->text};
    uint32_t n = 0;
    ZQ_RS rs = ZQ_RSNoError;
    for (uint32_t pos = 0; pos < len && n < 2 * ZQ_MIME_LIST_MAX;) {
        /* The entry runs to the next "," or ";" outside quotes, comments
         * and brackets; a ":" there ends the name of a group (no address:
         * its members follow). */
        uint32_t start = pos, i = pos;
        char sep = 0;
        while (i < len) {
            char c = s[i];
            if (c == ',' || c == ';' || (groups && c == ':')) {
                sep = c;
                break;
            }
            i = Skip(s, len, i);
        }
        pos = i < len ? i + 1 : len;
        if (sep == ':')
            continue;
        /* The last entry of a field that was cut may be part of one. */
        if (sep == 0 && cut)
            break;
        const char *e = s + start;
        uint32_t elen = i - start;

        /* The first angle address, and the first comment before it (which
         * names the address when no phrase does). */
        uint32_t lt = elen, comment = elen;
        for (uint32_t k = 0; k < elen && lt == elen; k = Skip(e, elen, k)) {
            if (e[k] == '(' && comment == elen)
                comment = k;
            if (e[k] == '<')
                lt = k;
        }
        Out name{w->params, (uint32_t)sizeof w->params / 2};
        Out addr{w->params + sizeof w->params / 2, (uint32_t)sizeof w->params / 2};
        if (lt < elen) {
            PhraseText(e, lt, name);
            if (name.len == 0 && comment < lt)
                CommentText(e, lt, comment, name);
            uint32_t gt = CloseAngle(e, elen, lt);
            AngleText(e + lt + 1, gt - lt - 1, addr);
        } else {
            AddressText(e, elen, addr);
            if (addr.len == 0)
                continue; /* nothing that names an address */
            if (comment < elen)
                CommentText(e, elen, comment, name);
        }
        if (name.full || addr.full)
            break; /* cut at this address */

        /* Each pair whole or not at all: the list ends at the first that
         * does not fit. */
        const char *nameText = nullptr, *addrText = nullptr;
        uint32_t mark = arena.used;
        if (!PutName(p, name.buf, name.len, arena, &nameText, &rs) ||
            !PutAddress(p, addr.buf, addr.len, arena, &addrText)) {
            arena.used = mark;
            break;
        }
        w->list[n++] = nameText;
        w->list[n++] = addrText;
    }
    w->list[n] = nullptr;
    return rs;
}

uint32_t ZQ_Mime_Uncomment(const char *s, uint32_t len, char *out, uint32_t size)
{
    Out o{out, size};
    for (uint32_t i = 0; i < len;) {
        char c = s[i];
        if (IsBlank(c) || c == '(') {
            i = c == '(' ? Skip(s, len, i) : i + 1;
            o.space = true;
            continue;
        }
        uint32_t end = c == '"' ? Skip(s, len, i) : i + 1;
        for (uint32_t k = i; k < end; ++k)
            o.Put(s[k]);
        i = end;
    }
    return o.len;
}
