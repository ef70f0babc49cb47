/* Completions of the transport tests, recorded: whether and how often a
 * completion ran, with which status and byte count. */
#ifndef IO_RESULT_H
#define IO_RESULT_H

#include <functional>

#include "zq_defs.h"

struct IoResult {
    bool done = false;
    int calls = 0;
    ZQ_RS rs = 0;
    uint32_t bytes = 0;
    std::function<void()> then; /* runs inside the completion */
};

/* An I/O completion (tag: the IoResult). */
inline void ioDone(void *tag, ZQ_RS rs, uint32_t bytes)
{
    auto *r = static_cast<IoResult *>(tag);
    r->done = true;
    r->calls++;
    r->rs = rs;
    r->bytes = bytes;
    if (r->then)
        r->then();
}

/* An operation's completion (tag: the IoResult). */
inline void opDone(void *tag, ZQ_RS rs)
{
    ioDone(tag, rs, 0);
}

#endif
