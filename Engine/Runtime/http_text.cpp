/* UTF-16 text into an HTTP buffer. */
#include "http_text.h"

#include <errno.h>

#include "zq_defs.h"
#include "zq_text.h"

// Lets the converter run as far as it can, puts a '?' in place of the character it stopped at, and
// resumes behind it until the rest converts or the room is used up.
void zqHttpConvertText(zq_iconv_t cd, const char **in, size_t *inLeft, char **out, uint32_t *outFree)
{
    size_t outLeft = *outFree;
    while (*inLeft >= sizeof(ZQ_WCHAR)) {
        if (zq_iconv(cd, in, inLeft, out, &outLeft) != ZQ_ICONV_ERROR)
            break;
        // With no room for the '?', the character stays unread at *in, so a call with fresh room
        // can still replace it.
        if ((errno != EILSEQ && errno != EINVAL) || outLeft == 0)
            break;
        /* one '?' for a character: both halves of a surrogate pair */
        const size_t skip = sizeof(ZQ_WCHAR) * ZQ_WChar_CharUnits(reinterpret_cast<const ZQ_WCHAR *>(*in),
                                                                  *inLeft / sizeof(ZQ_WCHAR));
        *in += skip;
        *inLeft -= skip;
        *(*out)++ = '?';
        outLeft--;
    }
    if (*inLeft < sizeof(ZQ_WCHAR))
        *inLeft = 0;
    *outFree = static_cast<uint32_t>(outLeft);
}
