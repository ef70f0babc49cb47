/* Header field handling of the MIME parser: decoding, content fields with
 * their parameters, address lists, dates and the subject. */
#include <cstring>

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

/* Copies UTF-8 text into a fixed field, cut at a character boundary when
 * it does not fit. */
void StoreCut(char *dest, size_t size, const ZQ_Text &t)
{
    size_t n = t.len;
    if (n >= size) {
        n = size - 1;
        while (n > 0 && (static_cast<unsigned char>(t.val[n]) & 0xC0) == 0x80)
            --n;
    }
    memcpy(dest, t.val, n);
    dest[n] = '\0';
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
            StoreCut(part->fileName, sizeof part->fileName, param);
            part->nameFromType = 1;
        }
    } else if (Equals(name, "content-disposition")) {
        Store(part->disposition, sizeof part->disposition, v, true);
        if (FindParam(params, "filename", &param)) {
            StoreCut(part->fileName, sizeof part->fileName, param);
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
    bool utf8 = IsRawUtf8(p->header, p->headerSize);
    uint32_t wideLen = 0;
    ZQ_RS rs = ZQ_Printable_HeaderDecode(p->headerSize, p->header,
                                         utf8 ? "UTF-8" : p->headerCharset, ZQ_MIME_HEADER_MAX,
                                         w->wide, &wideLen);
    if (rs == ZQ_RSInvalidCharacterData) {
        /* A malformed encoded word: read the field as plain text. */
        wideLen = (uint32_t)(ZQ_Mime_ConvertLossy(utf8 ? w->utf8 : w->plain, p->header,
                                                  p->headerSize, 1,
                                                  reinterpret_cast<char *>(w->wide),
                                                  ZQ_MIME_HEADER_MAX * sizeof(ZQ_WCHAR),
                                                  "?\0", sizeof(ZQ_WCHAR)) /
                             sizeof(ZQ_WCHAR));
    } else if (rs == ZQ_RSBufferOverflow) {
        /* cut: what was decoded stands */
    } else if (rs != ZQ_RSNoError) {
        return rs;
    }
    w->wide[wideLen] = 0;
    size_t textLen = ZQ_Mime_ConvertLossy(p->headerConverter,
                                          reinterpret_cast<const char *>(w->wide),
                                          (size_t)wideLen * sizeof(ZQ_WCHAR), sizeof(ZQ_WCHAR),
                                          w->text, sizeof w->text - 1, "?", 1);
    w->text[textLen] = '\0';

    /* 2. Name and value. A line without a colon is no header field. */
    char *colon = static_cast<char *>(memchr(w->text, ':', textLen));
    if (!colon)
        return ZQ_RSNoError;
    ZQ_Text name{(uint32_t)(colon - w->text), w->text};
    ZQ_Text value{(uint32_t)(textLen - name.len - 1), colon + 1};
    ZQ_Text_Strip(&name);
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

    /* 5. The date. */
    if (p->dateFunc && Equals(name, "date")) {
        ZQ_Time t{0, 0};
        rs = ZQ_Time_Parse((int)value.len, value.val, &t);
        if (rs != ZQ_RSNoError)
            return rs;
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
        size_t len = (size_t)(end - s);
        if (len < ZQ_MIME_SUBJECT_MAX) {
            memcpy(part->subject, s, len * sizeof(ZQ_WCHAR));
            part->subject[len] = 0;
        }
    }
    const char *nameText = ZQ_Mime_Terminate(name);
    const char *valueText = ZQ_Mime_Terminate(value);
    ZQ_Mime_BodyFlush(p);
    if (p->headerFunc)
        p->headerFunc(p->userTag, nameText, valueText, kNoParams);
    return ZQ_RSNoError;
}
