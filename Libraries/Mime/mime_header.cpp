/* Header field handling of the MIME parser: names, decoding, content
 * fields with their parameters, dates and the subject (address lists are
 * read in mime_address.cpp). */
#include <cstring>
#include <utility>

#include "mime_internal.h"
#include "zq_status.h"
#include "zq_text.h"
#include "zq_timeparse.h"

namespace {

const char *const kNoParams[] = {nullptr};

const char *const kAddressFields[] = {"from",     "to",        "cc",          "bcc",
                                      "sender",   "reply-to",  "errors-to",   "return-path"};

/* Copies a value into a fixed field; a value that does not fit is dropped
 * (the field is emptied): false then. */
bool Store(char *dest, size_t size, const ZQ_Text &t, bool lower)
{
    if (t.len >= size) {
        dest[0] = '\0';
        return false;
    }
    memcpy(dest, t.val, t.len);
    dest[t.len] = '\0';
    if (lower)
        ZQ_Mime_Lower(dest, t.len);
    return true;
}

/* Stores a file name, cut as ZQ_Mime_FileNameCut says. */
void StoreFileName(ZQ_Mime_Part *part, const ZQ_Text &t)
{
    ZQ_Mime_FileNameCut(t.val, t.len, ZQ_MIME_FILENAME_CHARS, ZQ_MIME_FILENAME_MAX, part->fileName);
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
        if (ZQ_Mime_LowerChar(t.val[i]) != ZQ_Mime_LowerChar(s[i]))
            return false;
    return true;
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

/* Applies a "content-" field to the part. A value too long for its field
 * is dropped (a file name is cut); the parse goes on. */
void ApplyContent(ZQ_Mime_Part *part, const ZQ_Text &name, const ZQ_Text &v,
                  const char *const *params)
{
    ZQ_Text param;
    if (Equals(name, "content-id")) {
        ZQ_Text id = v;
        if (id.len >= 2 && id.val[0] == '<' && id.val[id.len - 1] == '>') {
            ++id.val;
            id.len -= 2;
        }
        Store(part->id, sizeof part->id, id, false);
    } else if (Equals(name, "content-type")) {
        Store(part->type, sizeof part->type, v, true);
        part->charset[0] = '\0';
        if (FindParam(params, "charset", &param))
            Store(part->charset, sizeof part->charset, param, true);
        /* The boundary counts only for a multipart (checked when the
         * header is complete); over 70 characters it is no boundary. */
        part->boundaryLen = 0;
        if (FindParam(params, "boundary", &param) && Store(part->boundary, sizeof part->boundary, param, false))
            part->boundaryLen = param.len;
        if ((part->nameFromType || !part->fileName[0]) && FindParam(params, "name", &param) &&
            param.len > 0) {
            StoreFileName(part, param);
            part->nameFromType = 1;
        }
    } else if (Equals(name, "content-disposition")) {
        Store(part->disposition, sizeof part->disposition, v, true);
        if (FindParam(params, "filename", &param)) {
            StoreFileName(part, param);
            part->nameFromType = 0;
        }
        if (EqualsNoCase(v, "form-data") && FindParam(params, "name", &param))
            Store(part->id, sizeof part->id, param, false);
    } else if (Equals(name, "content-transfer-encoding")) {
        if (!Store(part->encoding, sizeof part->encoding, v, true))
            return;
        static const char *const kEncodings[] = {"7bit", "8bit", "binary", "base64",
                                                 "quoted-printable"};
        for (int i = 0; i < 5; ++i)
            if (strcmp(part->encoding, kEncodings[i]) == 0)
                part->encType = i + 1;
    }
}

/* True when the bytes hold non-ASCII characters and are valid UTF-8
 * throughout. */
bool IsRawUtf8(const char *s, uint32_t len)
{
    bool high = false;
    for (uint32_t i = 0; i < len; ++i)
        if (static_cast<unsigned char>(s[i]) >= 0x80) {
            high = true;
            break;
        }
    return high && ZQ_Mime_IsUtf8(s, len);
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

/* A field name: printable US-ASCII other than ":" (RFC 5322 2.2). */
bool IsFieldName(const ZQ_Text &name)
{
    if (name.len == 0)
        return false;
    for (uint32_t i = 0; i < name.len; ++i)
        if (name.val[i] < 33 || name.val[i] > 126)
            return false;
    return true;
}

/* Decodes raw header text into the work area's UTF-8 text
 * (NUL-terminated); *wideLen: its UTF-16 units, left in the work area. */
ZQ_RS DecodeText(ZQ_Mime_Parser *p, const char *raw, uint32_t len, uint32_t *textLen, uint32_t *wideLen)
{
    ZQ_Mime_Work *w = p->work;
    ZQ_RS rs = ZQ_Mime_HeaderDecodeWide(p, raw, len, wideLen);
    if (rs != ZQ_RSNoError)
        return rs;
    size_t n = ZQ_Mime_ConvertLossy(p->headerConverter, reinterpret_cast<const char *>(w->wide),
                                    (size_t)*wideLen * sizeof(ZQ_WCHAR), sizeof(ZQ_WCHAR), w->text,
                                    sizeof w->text - 1, "?", 1);
    w->text[n] = '\0';
    *textLen = (uint32_t)n;
    return ZQ_RSNoError;
}

} // namespace

ZQ_RS ZQ_Mime_HeaderDecodeWide(ZQ_Mime_Parser *p, const char *raw, uint32_t len, uint32_t *wideLen)
{
    ZQ_Mime_Work *w = p->work;
    /* Bytes that are valid UTF-8 (many programs write raw UTF-8 headers)
     * are read as UTF-8, others in the header charset. */
    *wideLen = 0;
    ZQ_RS rs = ZQ_Printable_HeaderDecode(len, raw, IsRawUtf8(raw, len) ? "UTF-8" : p->headerCharset,
                                         ZQ_MIME_TEXT_MAX, w->wide, wideLen);
    if (rs == ZQ_RSBufferOverflow) {
        /* cut: what was decoded stands, without half a surrogate pair */
        if (*wideLen > 0 && w->wide[*wideLen - 1] >= 0xD800 && w->wide[*wideLen - 1] <= 0xDBFF)
            --*wideLen;
    } else if (rs != ZQ_RSNoError) {
        return rs;
    }
    w->wide[*wideLen] = 0;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Mime_HeaderParse(ZQ_Mime_Parser *p)
{
    ZQ_Mime_Work *w = p->work;
    ZQ_Mime_Part *part = ZQ_Mime_PartPeek(p);
    if (!part)
        return ZQ_RSInternalInconsistency;

    /* 1. Name and value. The name is the raw text before the first colon
     * (an encoded word never makes one); a line without a colon, or whose
     * name is no field name (the "From " line of an mbox file holds a
     * blank), is no header field. White space between the name and the
     * colon is allowed (RFC 5322 4.5). */
    char *colon = static_cast<char *>(memchr(w->header, ':', p->headerSize));
    if (!colon)
        return ZQ_RSNoError;
    ZQ_Text name{(uint32_t)(colon - w->header), w->header};
    ZQ_Text_Strip(&name);
    if (!IsFieldName(name))
        return ZQ_RSNoError;
    ZQ_Mime_Lower(const_cast<char *>(name.val), name.len);
    const char *raw = colon + 1;
    const uint32_t rawLen = (uint32_t)(w->header + p->headerSize - raw);
    /* its terminator goes at or before the colon, in front of the value */
    const char *nameText = ZQ_Mime_Terminate(name);

    /* 2. Address fields: the addresses are read from the raw value, and
     * only the display names decoded. */
    if (p->addressFunc && IsAddressField(name)) {
        const bool groups = !(name.len >= 5 && memcmp(name.val, "list-", 5) == 0);
        ZQ_RS rs = ZQ_Mime_AddressList(p, raw, rawLen, groups, p->headerCut != 0);
        if (rs != ZQ_RSNoError)
            return rs;
        ZQ_Mime_BodyFlush(p);
        p->addressFunc(p->userTag, nameText, w->list);
        return ZQ_RSNoError;
    }

    /* 3. The date, without its comments and folding: it goes to the date
     * callback when it can be read, else to the header callback. */
    const bool date = Equals(name, "date");
    uint32_t textLen = 0, wideLen = 0;
    ZQ_RS rs;
    if (date) {
        uint32_t n = ZQ_Mime_Uncomment(raw, rawLen, w->params, sizeof w->params);
        rs = DecodeText(p, w->params, n, &textLen, &wideLen);
    } else {
        rs = DecodeText(p, raw, rawLen, &textLen, &wideLen);
    }
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_Text value{textLen, w->text};
    ZQ_Text_Strip(&value);

    int64_t secs = 0;
    if (date && p->dateFunc && ZQ_Time_Parse64((int)value.len, value.val, &secs) == ZQ_RSNoError) {
        ZQ_Time t{secs > INT32_MAX ? INT32_MAX : secs < INT32_MIN ? INT32_MIN : (int32_t)secs, 0};
        ZQ_Mime_BodyFlush(p);
        p->dateFunc(p->userTag, nameText, &t);
        return ZQ_RSNoError;
    }

    /* 4. Content fields. */
    if (name.len >= 8 && memcmp(name.val, "content-", 8) == 0) {
        ZQ_Text main = ZQ_Mime_ParamSplit(value, w->list, w->params, sizeof w->params);
        ApplyContent(part, name, main, w->list);
        const char *valueText = ZQ_Mime_Terminate(main);
        ZQ_Mime_BodyFlush(p);
        if (p->headerFunc)
            p->headerFunc(p->userTag, nameText, valueText, w->list);
        return ZQ_RSNoError;
    }

    /* 5. Everything else; the subject is also kept (UTF-16) for the
     * summary. */
    if (Equals(name, "subject")) {
        const ZQ_WCHAR *s = w->wide;
        const ZQ_WCHAR *end = w->wide + wideLen;
        while (s < end && (*s == u' ' || *s == u'\t'))
            ++s;
        while (end > s && (end[-1] == u' ' || end[-1] == u'\t'))
            --end;
        size_t len = (size_t)(end - s); /* fits: the decoded value was cut to it */
        memmove(w->subject, s, len * sizeof(ZQ_WCHAR));
        w->subject[len] = 0;
    }
    const char *valueText = ZQ_Mime_Terminate(value);
    ZQ_Mime_BodyFlush(p);
    if (p->headerFunc)
        p->headerFunc(p->userTag, nameText, valueText, kNoParams);
    return ZQ_RSNoError;
}

extern "C" uint32_t ZQ_Mime_FileNameCut(const char *name, uint32_t len, uint32_t maxChars,
                                        uint32_t maxBytes, char *out)
{
    /* Bytes of the first maxChars characters (at most `limit` bytes),
     * ending at a character boundary. */
    auto fit = [](const char *s, uint32_t n, uint32_t chars, uint32_t limit) {
        uint32_t i = 0, c = 0;
        while (i < n && c < chars) {
            uint32_t k = i + 1;
            while (k < n && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80)
                ++k;
            if (k > limit)
                break;
            i = k;
            ++c;
        }
        return std::pair<uint32_t, uint32_t>(i, c);
    };
    if (!name)
        len = 0;
    auto whole = fit(name, len, maxChars, maxBytes);
    uint32_t n = whole.first;
    if (n < len) {
        /* Too long: the extension stays, the stem before it is cut. */
        const char *dot = static_cast<const char *>(memrchr(name, '.', len));
        uint32_t extAt = dot ? (uint32_t)(dot - name) : 0;
        uint32_t extLen = len - extAt;
        auto ext = fit(name + extAt, extLen, maxChars, maxBytes);
        if (extAt > 0 && extLen <= 16 && ext.first == extLen) {
            auto stem = fit(name, extAt, maxChars - ext.second, maxBytes - extLen);
            memcpy(out, name, stem.first);
            memcpy(out + stem.first, name + extAt, extLen);
            out[stem.first + extLen] = '\0';
            return stem.first + extLen;
        }
    }
    memcpy(out, name, n);
    out[n] = '\0';
    return n;
}
