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

/* A request body's pace, counted from when the body arrived (its head was
 * read), whether its page reads it meanwhile or not: after a grace, the
 * body must have brought rate bytes a second on average, so that by
 * graceMs + t the bytes that came are at least rate * t; bytes sent ahead
 * of the pace count for later. Each body is held to it on its own, however
 * many others there are. A silence is judged against what the body has
 * brought: a body ahead of the pace may be silent until the pace is due,
 * but never longer than silenceMs between two arrivals of bytes. */
struct ZQ_HttpBodyPace {
    uint32_t rate;      /* bytes per second; 0: no pace */
    uint32_t graceMs;   /* the grace */
    uint32_t silenceMs; /* the longest silence; 0: no bound */
};

/* The milliseconds left, elapsedMs after the body's start with bytes come,
 * before the body falls below the pace (0: it has); UINT64_MAX without a
 * pace. */
inline uint64_t zqHttpBodyPaceLeftMs(const ZQ_HttpBodyPace *p, uint64_t elapsedMs, uint64_t bytes)
{
    if (p->rate == 0)
        return UINT64_MAX;
    const uint64_t due = p->graceMs + bytes * 1000 / p->rate;
    return due > elapsedMs ? due - elapsedMs : 0;
}

/* Whether the body keeps the pace elapsedMs after its start with bytes
 * come. */
inline bool zqHttpBodyOnPace(const ZQ_HttpBodyPace *p, uint64_t elapsedMs, uint64_t bytes)
{
    return p->rate == 0 || elapsedMs <= p->graceMs ||
           bytes * 1000 >= static_cast<uint64_t>(p->rate) * (elapsedMs - p->graceMs);
}

/* The milliseconds the body may still wait for its next bytes, elapsedMs
 * after its start with bytes come, the last of them heardMs after the
 * start: till the pace is due or the silence reaches its bound, whichever
 * comes first (0: the body has ended); UINT64_MAX without either. */
inline uint64_t zqHttpBodyWaitLeftMs(const ZQ_HttpBodyPace *p, uint64_t elapsedMs, uint64_t bytes, uint64_t heardMs)
{
    uint64_t left = zqHttpBodyPaceLeftMs(p, elapsedMs, bytes);
    if (p->silenceMs != 0) {
        const uint64_t silent = elapsedMs > heardMs ? elapsedMs - heardMs : 0;
        const uint64_t silenceLeft = silent < p->silenceMs ? p->silenceMs - silent : 0;
        left = silenceLeft < left ? silenceLeft : left;
    }
    return left;
}

#endif
