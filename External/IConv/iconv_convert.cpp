/* A whole text through a converter into a new block, '?' for what fails. */
#include <errno.h>
#include <string.h>

#include "zq_iconv.h"
#include "zq_mem.h"

void *zq_iconv_convert(zq_iconv_t cd, const void *in, size_t inBytes, size_t inUnit, size_t outUnit,
                       size_t *outBytes)
{
    if (!cd)
        return NULL;
    /* Worst case: an input byte gives at most two output bytes (a UCS-2 unit
     * at most four bytes of any charset we write). */
    size_t size = 2 * inBytes + outUnit;
    char *buff = (char *)ZQ_Mem_Alloc(size);
    if (!buff)
        return NULL;
    const char *src = (const char *)in;
    size_t srcLeft = inBytes;
    char *dst = buff;
    size_t dstLeft = size - outUnit;
    zq_iconv(cd, NULL, NULL, NULL, NULL);
    while (srcLeft > 0) {
        if (zq_iconv(cd, &src, &srcLeft, &dst, &dstLeft) != ZQ_ICONV_ERROR)
            break;
        if (errno != EILSEQ || dstLeft < outUnit)
            break;
        size_t skip = srcLeft < inUnit ? srcLeft : inUnit;
        if (inUnit == 2 && srcLeft >= 4) {
            /* one '?' for a character: both halves of a surrogate pair
             * of the system's UTF-16 (little-endian units) */
            unsigned char u[4];
            memcpy(u, src, 4);
            if ((u[1] & 0xFC) == 0xD8 && (u[3] & 0xFC) == 0xDC)
                skip = 4;
        }
        src += skip;
        srcLeft -= skip;
        memset(dst, 0, outUnit);
        dst[0] = '?';
        dst += outUnit;
        dstLeft -= outUnit;
    }
    zq_iconv(cd, NULL, NULL, &dst, &dstLeft);
    size_t used = (size_t)(dst - buff);
    memset(dst, 0, outUnit);
    char *shrunk = (char *)ZQ_Mem_Realloc(buff, used + outUnit);
    if (shrunk)
        buff = shrunk;
    if (outBytes)
        *outBytes = used;
    return buff;
}
