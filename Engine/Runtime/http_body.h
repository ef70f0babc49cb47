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

/* A request body's pace, counted over the time the server waited for its
 * bytes (never the time it took to ask for the next ones): after the first
 * window of waiting (the grace, in which only the receive time-out
 * applies), every window of waiting must bring at least rate bytes a
 * second, prorated over the time it actually lasted; bytes that came ahead
 * of the pace in one window are not saved for the next. */
struct ZQ_HttpBodyPace {
    uint32_t rate;     /* bytes per second; 0: no pace */
    uint32_t windowMs; /* a window of waiting */
    uint64_t waitedMs; /* waiting in the window in hand */
    uint64_t bytes;    /* bytes that came in it */
    bool graced;       /* the first window is over */
};

/* Counts a receive that waited waitedMs and brought bytes; false when it
 * closed a window short of the pace (the body stalled). */
inline bool zqHttpBodyPaceCount(ZQ_HttpBodyPace *p, uint64_t waitedMs, uint64_t bytes)
{
    p->waitedMs += waitedMs;
    p->bytes += bytes;
    if (p->rate == 0 || p->windowMs == 0 || p->waitedMs < p->windowMs)
        return true;
    const bool kept = !p->graced || p->bytes * 1000 >= static_cast<uint64_t>(p->rate) * p->waitedMs;
    p->graced = true;
    p->waitedMs = 0;
    p->bytes = 0;
    return kept;
}

/* The milliseconds the next receive may wait before it closes the window
 * in hand; UINT64_MAX without a pace. */
inline uint64_t zqHttpBodyPaceWaitMs(const ZQ_HttpBodyPace *p)
{
    if (p->rate == 0 || p->windowMs == 0)
        return UINT64_MAX;
    return p->waitedMs < p->windowMs ? p->windowMs - p->waitedMs : 0;
}

#endif
