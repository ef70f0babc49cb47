/* Text of the CSV import in UTF-16. */
#include "csv_text.h"

#include <errno.h>

namespace zq_csv {

// Converts between a charset and UTF-16 through a small buffer. Both functions loop in the same
// way: a full buffer is emptied and conversion goes on, and input that fails becomes '?' and is
// stepped over, so that the loop moves on. ToWide borrows its converter from the caller; ToUtf8
// opens and closes its own.
std::u16string ToWide(zq_iconv_t cd, const char *text, size_t len, size_t *at)
{
    // The full length in *at stands for no failure yet, so a later failure cannot overwrite the
    // offset of the first.
    const size_t whole = len;
    if (at != nullptr)
        *at = whole;
    std::u16string out;
    char16_t buffer[256];
    // Resets the converter, so that no state from an earlier text reaches this one.
    zq_iconv(cd, nullptr, nullptr, nullptr, nullptr);
    while (len > 0) {
        char *dst = reinterpret_cast<char *>(buffer);
        size_t room = sizeof buffer;
        const size_t rc = zq_iconv(cd, &text, &len, &dst, &room);
        out.append(buffer, (sizeof buffer - room) / 2);
        if (rc != ZQ_ICONV_ERROR)
            break;
        if (errno == E2BIG)
            continue;
        /* An invalid or cut sequence: one byte stands as '?'. */
        if (at != nullptr && *at == whole)
            *at = whole - len;
        out += u'?';
        text++;
        len--;
    }
    return out;
}

std::string ToUtf8(const std::u16string &text)
{
    zq_iconv_t cd = zq_iconv_open("UTF-8", "UTF-16LE");
    if (cd == nullptr)
        return std::string(text.size(), '?');
    std::string out;
    const char *in = reinterpret_cast<const char *>(text.data());
    size_t len = text.size() * sizeof(char16_t);
    char buffer[256];
    while (len > 0) {
        char *dst = buffer;
        size_t room = sizeof buffer;
        const size_t rc = zq_iconv(cd, &in, &len, &dst, &room);
        out.append(buffer, sizeof buffer - room);
        if (rc != ZQ_ICONV_ERROR)
            break;
        if (errno == E2BIG)
            continue;
        /* An unpaired surrogate: its unit stands as '?'. */
        out += '?';
        in += sizeof(char16_t);
        len = len >= sizeof(char16_t) ? len - sizeof(char16_t) : 0;
    }
    zq_iconv_close(cd);
    return out;
}

} // namespace zq_csv
