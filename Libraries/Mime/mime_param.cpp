/* Parameters of "content-" fields (name=value pairs; RFC 2231 values with
 * charset, language, percent-encoding and continuations joined and
 * decoded to UTF-8) and the parser's charset helpers. */
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "mime_internal.h"

size_t ZQ_Mime_ConvertLossy(zq_iconv_t cd, const char *in, size_t inLeft, size_t inUnit, char *out,
                            size_t outSize, const char *question, size_t qLen)
{
    char *start = out;
    size_t outLeft = outSize;
    while (inLeft > 0) {
        if (zq_iconv(cd, &in, &inLeft, &out, &outLeft) != ZQ_ICONV_ERROR)
            break;
        int err = errno;
        if (err == E2BIG || outLeft < qLen)
            break;
        memcpy(out, question, qLen);
        out += qLen;
        outLeft -= qLen;
        if (err != EILSEQ)
            break; /* a sequence cut by the end of the input */
        size_t skip = inLeft < inUnit ? inLeft : inUnit;
        in += skip;
        inLeft -= skip;
    }
    zq_iconv(cd, nullptr, nullptr, nullptr, nullptr);
    return (size_t)(out - start);
}

bool ZQ_Mime_IsUtf8(const char *s, uint32_t len)
{
    const auto *u = reinterpret_cast<const unsigned char *>(s);
    for (uint32_t i = 0; i < len;) {
        unsigned char c = u[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        uint32_t n;
        uint32_t cp;
        if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        if (len - i <= n)
            return false;
        for (uint32_t k = 1; k <= n; ++k) {
            if ((u[i + k] & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (u[i + k] & 0x3F);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        i += n + 1;
    }
    return true;
}

namespace {

/* One parameter and the RFC 2231 form of its name: base "*" (the whole
 * value, extended), base "*" section (a literal piece) or base "*" section
 * "*" (an extended piece). */
struct Param {
    char *name;
    const char *value;
    uint32_t baseLen;
    int section; /* -1: no section */
    bool ext;    /* percent-encoded; the first piece starts with charset'language' */
    bool rfc2231;
    bool done;
};

void ReadName(Param &e)
{
    const char *star = strchr(e.name, '*');
    e.baseLen = (uint32_t)strlen(e.name);
    e.section = -1;
    e.ext = false;
    e.rfc2231 = false;
    e.done = false;
    if (!star || star == e.name)
        return;
    const char *rest = star + 1;
    int section = -1;
    bool ext = true; /* base "*": the whole value, extended */
    if (*rest != '\0') {
        if (*rest < '0' || *rest > '9')
            return;
        section = 0;
        for (; *rest >= '0' && *rest <= '9'; ++rest)
            if (section < 100000)
                section = section * 10 + (*rest - '0');
        ext = *rest == '*';
        if (ext)
            ++rest;
        if (*rest != '\0')
            return;
    }
    e.baseLen = (uint32_t)(star - e.name);
    e.section = section;
    e.ext = ext;
    e.rfc2231 = true;
}

bool SameBase(const Param &a, const Param &b)
{
    return a.baseLen == b.baseLen && memcmp(a.name, b.name, a.baseLen) == 0;
}

/* Adds an extended value's bytes: "%" and two hexadecimal digits stand for
 * a byte. The first piece begins with charset'language', taken into
 * *charset. */
void AddExtended(std::string &raw, std::string *charset, const char *s)
{
    if (charset) {
        const char *q1 = strchr(s, '\'');
        const char *q2 = q1 ? strchr(q1 + 1, '\'') : nullptr;
        if (q2) {
            charset->assign(s, (size_t)(q1 - s));
            s = q2 + 1;
        }
    }
    for (; *s; ++s) {
        int hi, lo;
        if (s[0] == '%' && (hi = ZQ_Mime_HexValue(s[1])) >= 0 && (lo = ZQ_Mime_HexValue(s[2])) >= 0) {
            raw += static_cast<char>(hi << 4 | lo);
            s += 2;
        } else {
            raw += *s;
        }
    }
}

/* The value of an RFC 2231 parameter from its pieces, in UTF-8, written to
 * out (room bytes, NUL-terminated); false when the pieces give none. */
bool JoinValue(std::vector<Param> &ps, size_t first, char *out, uint32_t room)
{
    std::string raw, charset;
    const Param &base = ps[first];
    bool found = false;
    for (size_t j = first; j < ps.size(); ++j) {
        if (ps[j].rfc2231 && ps[j].section < 0 && SameBase(base, ps[j])) {
            AddExtended(raw, &charset, ps[j].value);
            found = true;
            break;
        }
    }
    const bool whole = found;
    for (int section = 0; !whole; ++section) {
        size_t j = first;
        for (; j < ps.size(); ++j)
            if (ps[j].rfc2231 && ps[j].section == section && SameBase(base, ps[j]))
                break;
        if (j == ps.size())
            break; /* the pieces end at the first number missing */
        if (ps[j].ext)
            AddExtended(raw, section == 0 ? &charset : nullptr, ps[j].value);
        else
            raw += ps[j].value;
        found = true;
    }
    if (!found || room == 0)
        return false;
    zq_iconv_t cd = charset.empty() ? nullptr : zq_iconv_open("UTF-8", charset.c_str());
    if (!cd) /* unknown or not given: UTF-8, also for US-ASCII */
        cd = zq_iconv_open("UTF-8", "UTF-8");
    size_t n = cd ? ZQ_Mime_ConvertLossy(cd, raw.data(), raw.size(), 1, out, room - 1, "?", 1) : 0;
    zq_iconv_close(cd);
    out[n] = '\0';
    return true;
}

/* Replaces the pieces of every RFC 2231 parameter by one pair, in the
 * place of its first piece (or of a plain parameter of the same name). */
void Join(const char **list, uint32_t pairs, char *decoded, uint32_t size)
{
    std::vector<Param> ps(pairs);
    for (uint32_t i = 0; i < pairs; ++i) {
        ps[i].name = const_cast<char *>(list[2 * i]);
        ps[i].value = list[2 * i + 1];
        ReadName(ps[i]);
    }
    uint32_t o = 0, used = 0;
    for (size_t i = 0; i < ps.size(); ++i) {
        Param &e = ps[i];
        if (e.done)
            continue;
        bool extended = false;
        for (size_t j = i; j < ps.size() && !extended; ++j)
            extended = ps[j].rfc2231 && SameBase(e, ps[j]);
        if (!extended) {
            e.done = true;
            list[2 * o] = e.name;
            list[2 * o + 1] = e.value;
            ++o;
            continue;
        }
        char *out = decoded + used;
        const char *value = nullptr;
        if (JoinValue(ps, i, out, size - used)) {
            value = out;
            used += (uint32_t)strlen(out) + 1;
        }
        for (size_t j = i; j < ps.size(); ++j) {
            if (ps[j].done || !SameBase(e, ps[j]))
                continue;
            if (!value && !ps[j].rfc2231)
                value = ps[j].value; /* pieces without a start: the plain value */
            ps[j].done = true;
        }
        if (!value)
            continue;
        e.name[e.baseLen] = '\0';
        list[2 * o] = e.name;
        list[2 * o + 1] = value;
        ++o;
    }
    list[2 * o] = nullptr;
}

} // namespace

ZQ_Text ZQ_Mime_ParamSplit(ZQ_Text value, const char **list, char *decoded, uint32_t size)
{
    ZQ_Text main;
    ZQ_Text_PartQuoteSafe(&value, ";", &main);
    ZQ_Text_Strip(&main);
    uint32_t n = 0;
    bool starred = false;
    /* Every terminator lands behind a piece already split off, never in the
     * text still to be scanned. */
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
        ZQ_Mime_Lower(const_cast<char *>(name.val), name.len);
        starred = starred || memchr(name.val, '*', name.len) != nullptr;
        list[n++] = ZQ_Mime_Terminate(name);
        list[n++] = ZQ_Mime_Terminate(val);
    }
    list[n] = nullptr;
    if (starred)
        Join(list, n / 2, decoded, size);
    return main;
}
