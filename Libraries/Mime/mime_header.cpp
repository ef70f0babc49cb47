/* Header field handling of the MIME parser: decoding, content fields with
 * their parameters, address lists, dates and the subject. */
#include <cerrno>
#include <cstring>

#include "mime_internal.h"
#include "zq_status.h"
#include "zq_text.h"
#include "zq_timeparse.h"

namespace {

const char *const kNoParams[] = {nullptr};
const char kEmpty[] = "";

const char *const kAddressFields[] = {"from",     "to",        "cc",          "bcc",
                                      "sender",   "reply-to",  "errors-to",   "return-path"};

char Lower(char c)
{
    return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

void LowerText(char *s, uint32_t len)
{
    for (uint32_t i = 0; i < len; ++i)
        s[i] = Lower(s[i]);
}

/* Converts with '?' for every character that cannot be converted; out has
 * room enough for the whole input (checked by the callers' sizes). Returns
 * the number of bytes written. */
size_t ConvertLossy(zq_iconv_t cd, const char *in, size_t inLeft, char *out, size_t outSize,
                    size_t unit, const char *question)
{
    char *start = out;
    size_t outLeft = outSize;
    while (inLeft > 0) {
        if (zq_iconv(cd, &in, &inLeft, &out, &outLeft) != ZQ_ICONV_ERROR)
            break;
        int err = errno;
        if (err == E2BIG || outLeft < unit)
            break;
        memcpy(out, question, unit);
        out += unit;
        outLeft -= unit;
        if (err != EILSEQ)
            break; /* a sequence cut by the end of the field */
        size_t skip = inLeft < unit ? inLeft : unit;
        in += skip;
        inLeft -= skip;
    }
    zq_iconv(cd, nullptr, nullptr, nullptr, nullptr);
    return (size_t)(out - start);
}

/* Writes the terminator behind a view and returns its start; an empty view
 * gives a constant empty string (its position may be another view's). */
const char *Terminate(const ZQ_Text &t)
{
    if (t.len == 0)
        return kEmpty;
    const_cast<char *>(t.val)[t.len] = '\0';
    return t.val;
}

/* Copies a value into a fixed field; false when it does not fit. */
bool Store(char *dest, size_t size, const ZQ_Text &t, bool lower)
{
    if (t.len >= size)
        return false;
    memcpy(dest, t.val, t.len);
    dest[t.len] = '\0';
    if (lower)
        LowerText(dest, t.len);
    return true;
}

bool Equals(const ZQ_Text &t, const char *s)
{
    size_t n = strlen(s);
    return t.len == n && memcmp(t.val, s, n) == 0;
}

bool EqualsNoCase(const ZQ_Text &t, const char *s)
{
    size_t n = strlen(s);
    if (t.len != n)
        return false;
    for (size_t i = 0; i < n; ++i)
        if (Lower(t.val[i]) != Lower(s[i]))
            return false;
    return true;
}

/* Splits the value of a "content-" field into its main value and the
 * name=value parameters behind ";" (at most ZQ_MIME_PARAMS_MAX pairs),
 * written into list as NUL-terminated texts. Every terminator lands behind
 * a piece already split off, never in the text still to be scanned. */
ZQ_Text SplitContent(ZQ_Text value, const char **list)
{
    ZQ_Text main;
    ZQ_Text_PartQuoteSafe(&value, ";", &main);
    ZQ_Text_Strip(&main);
    uint32_t n = 0;
    while (value.len > 0 && n < 2 * ZQ_MIME_PARAMS_MAX) {
        ZQ_Text param;
        ZQ_Text_PartQuoteSafe(&value, ";", &param);
        const char *eq = static_cast<const char *>(memchr(param.val, '=', param.len));
        if (!eq)
            continue;
        ZQ_Text name{(uint32_t)(eq - param.val), param.val};
        ZQ_Text val{(uint32_t)(param.len - name.len - 1), eq + 1};
        ZQ_Text_Strip(&name);
        ZQ_Text_Strip(&val);
        ZQ_Text_StripQuotes(&val);
        if (name.len == 0)
            continue;
        LowerText(const_cast<char *>(name.val), name.len);
        list[n++] = Terminate(name);
        list[n++] = Terminate(val);
    }
    list[n] = nullptr;
    return main;
}

/* The value of a parameter as a view, or false when it is not there. */
bool FindParam(const char *const *list, const char *name, ZQ_Text *out)
{
    for (; list[0]; list += 2) {
        if (strcmp(list[0], name) == 0) {
            out->val = list[1];
            out->len = (uint32_t)strlen(list[1]);
            return true;
        }
    }
    return false;
}

/* Applies a "content-" field to the part; 420003 for a value over its
 * limit. */
ZQ_RS ApplyContent(ZQ_Mime_Parser *p, ZQ_Mime_Part *part, const ZQ_Text &name, const ZQ_Text &v,
                   const char *const *params)
{
    ZQ_Text param;
    if (Equals(name, "content-id")) {
        ZQ_Text id = v;
        if (id.len >= 2 && id.val[0] == '<' && id.val[id.len - 1] == '>') {
            ++id.val;
            id.len -= 2;
        }
        if (v.len > 63 || !Store(part->id, sizeof part->id, id, false))
            return ZQ_RSBufferOverflow;
    } else if (Equals(name, "content-type")) {
        if (!Store(part->type, sizeof part->type, v, true))
            return ZQ_RSBufferOverflow;
        if (FindParam(params, "charset", &param) &&
            !Store(part->charset, sizeof part->charset, param, true))
            return ZQ_RSBufferOverflow;
        if (FindParam(params, "boundary", &param)) {
            if (param.len > ZQ_MIME_BOUNDARY_MAX)
                return ZQ_RSBufferOverflow;
            if (param.len > 0) {
                memcpy(p->boundary, param.val, param.len);
                p->boundary[param.len] = '\0';
                p->boundaryLen = param.len;
                part->isMultipart = 1;
            }
        }
    } else if (Equals(name, "content-disposition")) {
        if (!Store(part->disposition, sizeof part->disposition, v, true))
            return ZQ_RSBufferOverflow;
        if (FindParam(params, "filename", &param) &&
            !Store(part->fileName, sizeof part->fileName, param, false))
            return ZQ_RSBufferOverflow;
        if (EqualsNoCase(v, "form-data") && FindParam(params, "name", &param) &&
            !Store(part->id, sizeof part->id, param, false))
            return ZQ_RSBufferOverflow;
    } else if (Equals(name, "content-transfer-encoding")) {
        if (!Store(part->encoding, sizeof part->encoding, v, true))
            return ZQ_RSBufferOverflow;
        static const char *const kEncodings[] = {"7bit", "8bit", "binary", "base64",
                                                 "quoted-printable"};
        for (int i = 0; i < 5; ++i)
            if (strcmp(part->encoding, kEncodings[i]) == 0)
                part->encType = i + 1;
    }
    return ZQ_RSNoError;
}

bool IsAddressField(const ZQ_Text &name)
{
    if (name.len >= 5 && memcmp(name.val, "list-", 5) == 0)
        return true;
    for (const char *f : kAddressFields)
        if (Equals(name, f))
            return true;
    return false;
}

/* Splits an address field into display name / address pairs (see
 * SplitContent for where the terminators go). */
void SplitAddresses(ZQ_Text value, const char **list)
{
    uint32_t n = 0;
    while (value.len > 0 && n < 2 * ZQ_MIME_LIST_MAX) {
        ZQ_Text entry;
        ZQ_Text_PartQuoteSafe(&value, ",", &entry);
        ZQ_Text_Strip(&entry);
        if (entry.len == 0)
            continue;
        ZQ_Text before, inner, after;
        ZQ_Text name{0, entry.val}, addr = entry;
        if (ZQ_Text_FindQuoted(&entry, "<>", &before, &inner, &after)) {
            addr = inner;
            name = before;
            if (name.len >= 2 && name.val[0] == '(' && name.val[name.len - 1] == ')') {
                ++name.val;
                name.len -= 2;
                ZQ_Text_Strip(&name);
            } else {
                ZQ_Text_StripQuotes(&name);
            }
        } else if (ZQ_Text_FindQuoted(&entry, "()", &before, &inner, &after)) {
            addr = before;
            name = inner;
        }
        LowerText(const_cast<char *>(addr.val), addr.len);
        list[n++] = Terminate(name);
        list[n++] = Terminate(addr);
    }
    list[n] = nullptr;
}

} // namespace

ZQ_RS ZQ_Mime_HeaderParse(ZQ_Mime_Parser *p)
{
    ZQ_Mime_Work *w = p->work;
    ZQ_Mime_Part *part = ZQ_Mime_PartPeek(p);
    if (!part)
        return ZQ_RSInternalInconsistency;

    /* 1. Encoded words and header charset -> UTF-16 -> UTF-8. */
    uint32_t wideLen = 0;
    ZQ_RS rs = ZQ_Printable_HeaderDecode(p->headerSize, p->header, p->headerCharset,
                                         ZQ_MIME_HEADER_MAX, w->wide, &wideLen);
    if (rs == ZQ_RSInvalidCharacterData) {
        /* A malformed encoded word: read the field as plain text. */
        wideLen = (uint32_t)(ConvertLossy(w->plain, p->header, p->headerSize,
                                          reinterpret_cast<char *>(w->wide),
                                          ZQ_MIME_HEADER_MAX * sizeof(ZQ_WCHAR), sizeof(ZQ_WCHAR),
                                          "?\0") /
                             sizeof(ZQ_WCHAR));
    } else if (rs != ZQ_RSNoError) {
        return rs;
    }
    w->wide[wideLen] = 0;
    size_t textLen = ConvertLossy(p->headerConverter, reinterpret_cast<const char *>(w->wide),
                                  (size_t)wideLen * sizeof(ZQ_WCHAR), w->text,
                                  sizeof w->text - 1, 1, "?");
    w->text[textLen] = '\0';

    /* 2. Name and value. A line without a colon is no header field. */
    char *colon = static_cast<char *>(memchr(w->text, ':', textLen));
    if (!colon)
        return ZQ_RSNoError;
    ZQ_Text name{(uint32_t)(colon - w->text), w->text};
    ZQ_Text value{(uint32_t)(textLen - name.len - 1), colon + 1};
    ZQ_Text_Strip(&name);
    ZQ_Text_Strip(&value);
    LowerText(const_cast<char *>(name.val), name.len);

    /* 3. Content fields. */
    if (name.len >= 8 && memcmp(name.val, "content-", 8) == 0) {
        ZQ_Text main = SplitContent(value, w->list);
        rs = ApplyContent(p, part, name, main, w->list);
        if (rs != ZQ_RSNoError)
            return rs;
        const char *nameText = Terminate(name);
        const char *valueText = Terminate(main);
        if (p->headerFunc)
            p->headerFunc(p->userTag, nameText, valueText, w->list);
        return ZQ_RSNoError;
    }

    /* 4. Address fields. */
    if (p->addressFunc && IsAddressField(name)) {
        SplitAddresses(value, w->list);
        p->addressFunc(p->userTag, Terminate(name), w->list);
        return ZQ_RSNoError;
    }

    /* 5. The date. */
    if (p->dateFunc && Equals(name, "date")) {
        ZQ_Time t{0, 0};
        rs = ZQ_Time_Parse((int)value.len, value.val, &t);
        if (rs != ZQ_RSNoError)
            return rs;
        p->dateFunc(p->userTag, Terminate(name), &t);
        return ZQ_RSNoError;
    }

    /* 6. Everything else; the subject is also kept (UTF-16) for the
     * summary. */
    if (Equals(name, "subject")) {
        const ZQ_WCHAR *s = w->wide;
        const ZQ_WCHAR *end = w->wide + wideLen;
        while (s < end && *s != u':')
            ++s;
        if (s < end)
            ++s;
        while (s < end && (*s == u' ' || *s == u'\t'))
            ++s;
        while (end > s && (end[-1] == u' ' || end[-1] == u'\t'))
            --end;
        size_t len = (size_t)(end - s);
        if (len < 255) {
            memcpy(part->subject, s, len * sizeof(ZQ_WCHAR));
            part->subject[len] = 0;
        }
    }
    const char *nameText = Terminate(name);
    const char *valueText = Terminate(value);
    if (p->headerFunc)
        p->headerFunc(p->userTag, nameText, valueText, kNoParams);
    return ZQ_RSNoError;
}
