/* Text of the CSV import in UTF-16. */
#include "csv_text.h"

#include <errno.h>

namespace zq_csv {

std::u16string ToWide(zq_iconv_t cd, const char *text, size_t len)
{
    std::u16string out;
    char16_t buffer[256];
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
        out += u'?';
        text++;
        len--;
    }
    return out;
}

} // namespace zq_csv
