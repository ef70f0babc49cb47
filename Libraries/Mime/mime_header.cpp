/* Header field handling of the MIME parser: decoding, content fields with
 * their parameters, address lists, dates and the subject. */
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
        ZQ_Mime_Lower(const_cast<char *>(addr.val), addr.len);
        list[n++] = ZQ_Mime_Terminate(name);
        list[n++] = ZQ_Mime_Terminate(addr);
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

    /* 1. Encoded words and header charset -> UTF-16 -> UTF-8. Bytes that
     * are valid UTF-8 (many programs write raw UTF-8 headers) are read as
     * UTF-8, others in the header charset. */
    bool utf8 = IsRawUtf8(w->header, p->headerSize);
    uint32_t wideLen = 0;
    ZQ_RS rs = ZQ_Printable_HeaderDecode(p->headerSize, w->header,
                                         utf8 ? "UTF-8" : p->headerCharset, ZQ_MIME_TEXT_MAX,
                                         w->wide, &wideLen);
    if (rs == ZQ_RSBufferOverflow) {
        /* cut: what was decoded stands, without half a surrogate pair */
        if (wideLen > 0 && w->wide[wideLen - 1] >= 0xD800 && w->wide[wideLen - 1] <= 0xDBFF)
            --wideLen;
    } else if (rs != ZQ_RSNoError) {
        return rs;
    }
    w->wide[wideLen] = 0;
    size_t textLen = ZQ_Mime_ConvertLossy(p->headerConverter,
                                          reinterpret_cast<const char *>(w->wide),
                                          (size_t)wideLen * sizeof(ZQ_WCHAR), sizeof(ZQ_WCHAR),
                                          w->text, sizeof w->text - 1, "?", 1);
    w->text[textLen] = '\0';

    /* 2. Name and value. A line without a colon, or whose name holds white
     * space (the "From " line of an mbox file), is no header field; white
     * space between the name and the colon is allowed (RFC 5322 4.5). */
    char *colon = static_cast<char *>(memchr(w->text, ':', textLen));
    if (!colon)
        return ZQ_RSNoError;
    ZQ_Text name{(uint32_t)(colon - w->text), w->text};
    ZQ_Text value{(uint32_t)(textLen - name.len - 1), colon + 1};
    ZQ_Text_Strip(&name);
    if (name.len == 0 || memchr(name.val, ' ', name.len) || memchr(name.val, '\t', name.len))
        return ZQ_RSNoError;
    ZQ_Text_Strip(&value);
    ZQ_Mime_Lower(const_cast<char *>(name.val), name.len);

    /* 3. Content fields. */
    if (name.len >= 8 && memcmp(name.val, "content-", 8) == 0) {
        ZQ_Text main = ZQ_Mime_ParamSplit(value, w->list, w->params, sizeof w->params);
        ApplyContent(part, name, main, w->list);
        const char *nameText = ZQ_Mime_Terminate(name);
        const char *valueText = ZQ_Mime_Terminate(main);
        ZQ_Mime_BodyFlush(p);
        if (p->headerFunc)
            p->headerFunc(p->userTag, nameText, valueText, w->list);
        return ZQ_RSNoError;
    }

    /* 4. Address fields. */
    if (p->addressFunc && IsAddressField(name)) {
        SplitAddresses(value, w->list);
        ZQ_Mime_BodyFlush(p);
        p->addressFunc(p->userTag, ZQ_Mime_Terminate(name), w->list);
        return ZQ_RSNoError;
    }

    /* 5. The date; one that cannot be read is left to the header
     * callback below. */
    int64_t secs = 0;
    if (p->dateFunc && Equals(name, "date") &&
        ZQ_Time_Parse64((int)value.len, value.val, &secs) == ZQ_RSNoError) {
        ZQ_Time t{secs > INT32_MAX ? INT32_MAX : secs < INT32_MIN ? INT32_MIN : (int32_t)secs, 0};
        ZQ_Mime_BodyFlush(p);
        p->dateFunc(p->userTag, ZQ_Mime_Terminate(name), &t);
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
        size_t len = (size_t)(end - s); /* fits: the decoded field was cut to it */
        memcpy(w->subject, s, len * sizeof(ZQ_WCHAR));
        w->subject[len] = 0;
    }
    const char *nameText = ZQ_Mime_Terminate(name);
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
