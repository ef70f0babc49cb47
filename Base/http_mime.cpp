/* MIME-type lists (Accept values and offered types) and their matching. */
#include <string.h>

#include "zq_http.h"
#include "zq_status.h"

namespace {

const float kWildcardFactor = 0.7f;

bool is_ws(char c) { return c == ' ' || c == '\t'; }

/* A quality number: digits, optionally '.' and more digits; what does not
 * parse counts as 0. Long runs of digits cannot overflow. */
float parse_quality(const char *p, const char *end)
{
    double v = 0;
    while (p < end && *p >= '0' && *p <= '9') {
        if (v < 1e6)
            v = v * 10 + (*p - '0');
        ++p;
    }
    if (p < end && *p == '.') {
        double scale = 0.1;
        for (++p; p < end && *p >= '0' && *p <= '9'; ++p) {
            v += (*p - '0') * scale;
            scale /= 10;
        }
    }
    return (float)v;
}

bool copy_part(char (&dst)[128], const char *s, const char *e)
{
    size_t n = (size_t)(e - s);
    if (n >= sizeof dst)
        return false;
    memcpy(dst, s, n);
    dst[n] = '\0';
    return true;
}

/* One entry between p and end; false for an empty entry or one with a part
 * too long for the record (such entries are left out). */
bool parse_entry(const char *p, const char *end, ZQ_HTTP_MimeTypes &e)
{
    while (p < end && is_ws(*p))
        ++p;
    if (p == end)
        return false;
    const char *left = p;
    while (p < end && *p != '/' && *p != ';' && !is_ws(*p))
        ++p;
    if (!copy_part(e.mimeLeft, left, p))
        return false;
    e.mimeRight[0] = '\0';
    if (p < end && *p == '/') {
        const char *right = ++p;
        while (p < end && *p != ';' && !is_ws(*p))
            ++p;
        if (!copy_part(e.mimeRight, right, p))
            return false;
    }
    float factor = 1.0f;
    if (strcmp(e.mimeLeft, "*") == 0)
        factor *= kWildcardFactor;
    if (strcmp(e.mimeRight, "*") == 0)
        factor *= kWildcardFactor;
    e.quality = factor;
    while (p < end && is_ws(*p))
        ++p;
    if (p < end && *p == ';') {
        while (p < end && *p != 'q' && *p != 'Q')
            ++p;
        if (p < end) {
            ++p;
            while (p < end && is_ws(*p))
                ++p;
            if (p < end && *p == '=') {
                ++p;
                while (p < end && is_ws(*p))
                    ++p;
                e.quality = parse_quality(p, end) * factor;
            }
        }
    }
    return true;
}

/* Calls f for every usable entry among the first 127 of the list, until f
 * answers false. */
template <class F> void for_each_entry(const char *list, F f)
{
    if (list == nullptr)
        return;
    const char *p = list;
    for (int n = 0; n < ZQ_HTTP_MIME_TYPES_MAX; ++n) {
        const char *end = p + strcspn(p, ",");
        ZQ_HTTP_MimeTypes e;
        if (parse_entry(p, end, e) && !f(e))
            return;
        if (*end == '\0')
            return;
        p = end + 1;
    }
}

bool part_matches(const char *accepted, const char *offered)
{
    return strcmp(accepted, "*") == 0 || strcmp(accepted, offered) == 0 ||
           strcmp(offered, "*") == 0;
}

} // namespace

extern "C" ZQ_RS ZQ_HTTP_MimeTypesParse(const char *list, uint32_t maxEntries,
                                        ZQ_HTTP_MimeTypes *entries, uint32_t *count)
{
    if (count == nullptr || (maxEntries != 0 && entries == nullptr))
        return ZQ_RSInvalidParameter;
    uint32_t n = 0;
    for_each_entry(list, [&](const ZQ_HTTP_MimeTypes &e) {
        if (n >= maxEntries)
            return false;
        entries[n++] = e;
        return true;
    });
    *count = n;
    return ZQ_RSNoError;
}

extern "C" uint8_t ZQ_HTTP_MimeTypesMatch(const char *accept, const char *offered, float *quality)
{
    /* Entries are parsed as they are compared, so no list is held in full. */
    float best = 0;
    for_each_entry(offered, [&](const ZQ_HTTP_MimeTypes &o) {
        for_each_entry(accept, [&](const ZQ_HTTP_MimeTypes &a) {
            if (part_matches(a.mimeLeft, o.mimeLeft) && part_matches(a.mimeRight, o.mimeRight) &&
                a.quality * o.quality > best)
                best = a.quality * o.quality;
            return true;
        });
        return true;
    });
    if (quality != nullptr)
        *quality = best;
    return best > 0 ? 1 : 0;
}

extern "C" const char *ZQ_HTTP_AcceptList(const ZQ_HTTP_Headers *headers)
{
    const char *accept = headers != nullptr ? headers->hdr[ZQ_HTTP_HDR_ACCEPT] : nullptr;
    return accept != nullptr ? accept : ZQ_HTTP_ACCEPT_ANY;
}
