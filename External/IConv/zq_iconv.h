/* Character-set conversion.
 *
 * Every part of the system opens its converters here. The contract is the
 * one of iconv(3):
 *   - zq_iconv_open(to, from) opens a converter by charset names (compared
 *     without regard to case); an unknown name or an unsupported pair gives
 *     NULL with errno EINVAL (ENOMEM when memory runs out).
 *   - zq_iconv(cd, &in, &inleft, &out, &outleft) converts as much as it can,
 *     moving the pointers and counts past what it used and wrote. It returns
 *     the number of characters converted in a non-reversible way, or
 *     ZQ_ICONV_ERROR with errno:
 *       EILSEQ  a character that cannot be decoded or that the target cannot
 *               hold; the input is left at it and nothing is written for it;
 *       E2BIG   the next character does not fit into the output room;
 *       EINVAL  the input ends inside a multibyte sequence (the input is left
 *               at the start of that sequence);
 *       EBADF   no converter; EFAULT missing buffer arguments.
 *     With a NULL `in` (or *in), the converter returns to its initial state,
 *     writing the target's closing sequence when `out` is given.
 *   - zq_iconv_close(cd) frees the converter (NULL is accepted). The thread
 *     keeps the last few closed ones, reset to their initial state, and an
 *     open of the same names (spelled alike) in that thread gets one of them
 *     back: opening a system converter loads charset modules, which costs
 *     far more than a short conversion.
 *
 * The charset "GSM-7" (ZQ_CHARSET_GSM7) is served here: the GSM 7-bit default
 * alphabet with its extension table, one character per byte, escape pairs
 * 0x1B + code. A lone 0x1B as the very last input byte is incomplete input
 * (EINVAL, left in the input): the first half of a pair whose second half
 * comes with the next call; an escape pair whose code the extension table lacks reads as the
 * default alphabet's character of that code (counted as irreversible), and
 * 0x1B 0x1B as a space. Every other charset name is the system's iconv(3), and "GSM-7"
 * pairs with any of them.
 *
 * A converter is not shared between threads. */
#ifndef ZQ_ICONV_H
#define ZQ_ICONV_H

#include "zq_defs.h"

ZQ_BEGIN_C

#define ZQ_CHARSET_GSM7 "GSM-7"

/* The error result of zq_iconv. */
#define ZQ_ICONV_ERROR ((size_t)-1)

typedef struct zq_iconv_s *zq_iconv_t;

ZQ_API zq_iconv_t zq_iconv_open(const char *tocode, const char *fromcode);

ZQ_API size_t zq_iconv(zq_iconv_t cd, const char **inbuf, size_t *inleft, char **outbuf,
                       size_t *outleft);

ZQ_API int zq_iconv_close(zq_iconv_t cd);

/* Internal: runs a converter over inBytes bytes of input whose units are
 * inUnit bytes wide (1 for UTF-8 and other byte charsets, 2 for the
 * system's UTF-16, "UTF-16LE") into a new debug-heap block. An invalid
 * input sequence skips one input unit (both units of a UTF-16 surrogate
 * pair the target lacks) and writes '?' (one outUnit wide); any other failure ends the conversion with
 * what was converted so far. The block is terminated by an outUnit-wide NUL
 * and shrunk to fit; *outBytes (when given) receives its length without the
 * terminator. NULL without a converter or without memory. */
void *zq_iconv_convert(zq_iconv_t cd, const void *in, size_t inBytes, size_t inUnit, size_t outUnit,
                       size_t *outBytes);

ZQ_END_C

#endif
