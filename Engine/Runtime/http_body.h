/* A message body that came partly with its head, as the server reads a
 * request's and the client a response's: what is in the buffer is handed
 * out first, the rest comes from the network, never beyond the body. */
#ifndef HTTP_BODY_H
#define HTTP_BODY_H

#include <stdint.h>
#include <string.h>

/* Copies up to size of the *avail bytes at *ptr into buffer and counts
 * them off *avail and *left; the count. */
inline uint32_t zqHttpBodyTake(const char **ptr, uint32_t *avail, int32_t *left, uint32_t size, void *buffer)
{
    uint32_t n = size < *avail ? size : *avail;
    memcpy(buffer, *ptr, n);
    *ptr += n;
    *avail -= n;
    *left -= static_cast<int32_t>(n);
    return n;
}

/* What a receive of at most size bytes may ask for of the left bytes. */
inline uint32_t zqHttpBodyWant(uint32_t size, int32_t left)
{
    return size < static_cast<uint32_t>(left) ? size : static_cast<uint32_t>(left);
}

#endif
