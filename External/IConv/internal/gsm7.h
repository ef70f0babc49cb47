/* The "GSM-7" character set: the GSM 7-bit default alphabet (3GPP TS 23.038)
 * with its extension table, one character per byte (unpacked septets).
 *
 * Two stateless step functions with the usual converter return conventions;
 * the conversion loop around them is zq_iconv (zq_iconv.h). */
#ifndef ZQ_GSM7_H
#define ZQ_GSM7_H

#include "zq_defs.h"

ZQ_BEGIN_C

/* A Unicode code point. */
typedef uint32_t zq_ucs4_t;

/* Negative results of the step functions. */
enum {
    GSM7_RET_ILSEQ = -1,    /* invalid sequence / character not representable */
    GSM7_RET_TOOSMALL = -2, /* encoder: output room too small */
    GSM7_RET_TOOFEW = -3    /* decoder: input ends inside an escape pair */
};

/* Decodes one character from `s` (`n` bytes available) into `*pwc`.
 * Returns the bytes used (1, or 2 for an escape pair) or a GSM7_RET_ value.
 * An escape pair whose code the extension table lacks decodes to the
 * default alphabet's character of that code (0x1B 0x1B to a space).
 * `conv` is the converter state; GSM-7 keeps none, so it may be NULL. */
int gsm7_mbtowc(void *conv, zq_ucs4_t *pwc, const unsigned char *s, size_t n);

/* Encodes the code point `wc` into `r` (`n` bytes of room). Accented Latin
 * letters the alphabet lacks fold to the bare letter and Greek capitals that
 * look like Latin ones take the Latin letter; any other character outside
 * the alphabet is not representable.
 * Returns the bytes written (1, or 2 for an escape pair) or a GSM7_RET_ value;
 * nothing is written on failure. `conv` may be NULL. */
int gsm7_wctomb(void *conv, unsigned char *r, zq_ucs4_t wc, size_t n);

ZQ_END_C

#endif
