/* UTF-16 text into an HTTP buffer through a converter, as the server's
 * responses and the client's requests write it. */
#ifndef HTTP_TEXT_H
#define HTTP_TEXT_H

#include <stddef.h>
#include <stdint.h>

#include "zq_iconv.h"

/* Converts the UTF-16 text at *in (*inLeft bytes) to *out (*outFree bytes
 * of room), '?' for each character the charset lacks, until the text or
 * the room ends; moves all four along. A lone last byte counts as done. */
void zqHttpConvertText(zq_iconv_t cd, const char **in, size_t *inLeft, char **out, uint32_t *outFree);

#endif
