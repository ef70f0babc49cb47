/* The cap on the HTTP server's connections and the deadline of their
 * request heads. */
#include "http_heads.h"

#include <stddef.h>
#include <sys/resource.h>

#include "zq_status.h"
#include "zq_timer.h"
#include "zq_trace.h"

namespace {

using Conn = ZQ_Engine_HTTPConnection;

struct Heads {
    ZQ_ListTag reading = {&reading, &reading}; /* head readers, oldest first */
    uint32_t open = 0;
    uint32_t cap = 1;
    uint32_t headSecs = 0;
    HttpHeadsEnd end = nullptr;
};

Heads heads;

Conn *connOf(ZQ_ListTag *link)
{
    return ZQ_LIST_RECORD(link, Conn, heads);
}

/* A zero-filled record is in no list either. */
bool readingHead(const Conn *c)
{
    return c->heads.fwd != nullptr && c->heads.fwd != &c->heads;
}

void headExpired(void *tag)
{
    auto *c = static_cast<Conn *>(tag);
    c->headTimed = 0;
    c->headTimer = {0, 0};
    ZQ_TRACE_WARN("Engine:HTTP", "HeadDeadline: head of %.*s not complete in %u seconds", ZQ_IP_TEXT_MAX,
                  c->address.ip, heads.headSecs);
    heads.end(c, ZQ_RSTimedOut);
}

}  // namespace

uint32_t httpHeadsCapOf(int32_t configured)
{
    if (configured > 0)
        return static_cast<uint32_t>(configured);
    /* A connection counts for two descriptors, its socket and the file a
     * download sends from, so that the connections hold at most three
     * quarters of them; the rest stay for the stores, the logs, outgoing
     * connections and sockets still draining after their close. */
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return UINT32_MAX;
    rlim_t cap = (limit.rlim_cur - limit.rlim_cur / 4) / 2;
    return cap < 1 ? 1 : cap > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(cap);
}

void httpHeadsStart(uint32_t cap, uint32_t headSecs, HttpHeadsEnd end)
{
    ZQ_List_Init(&heads.reading);
    heads.open = 0;
    heads.cap = cap < 1 ? 1 : cap;
    heads.headSecs = headSecs;
    heads.end = end;
}

bool httpHeadsMakeRoom(void)
{
    if (heads.open < heads.cap)
        return true;
    if (ZQ_List_Empty(&heads.reading))
        return false;
    Conn *oldest = connOf(heads.reading.fwd);
    ZQ_TRACE_WARN("Engine:HTTP", "Accept: %u connections open, the oldest still reading its head (%.*s) ends",
                  heads.open, ZQ_IP_TEXT_MAX, oldest->address.ip);
    heads.end(oldest, ZQ_RSTooMany);
    return heads.open < heads.cap;
}

void httpHeadsJoin(Conn *c)
{
    c->counted = 1;
    heads.open++;
    ZQ_List_Init(&c->heads);
    ZQ_List_EnQueue(&heads.reading, &c->heads);
}

ZQ_RS httpHeadsStarted(Conn *c)
{
    if (c->headTimed || heads.headSecs == 0 || !readingHead(c))
        return ZQ_RSNoError;
    int32_t secs = heads.headSecs > INT32_MAX ? INT32_MAX : static_cast<int32_t>(heads.headSecs);
    ZQ_RS rs = ZQ_Engine_TimerCreate(secs, 0, headExpired, c, &c->headTimer);
    if (rs == ZQ_RSNoError)
        c->headTimed = 1;
    return rs;
}

void httpHeadsDone(Conn *c)
{
    if (readingHead(c))
        ZQ_List_Delete(&c->heads);
    if (c->headTimed)
        ZQ_Engine_TimerDestroy(&c->headTimer);
    c->headTimed = 0;
    c->headTimer = {0, 0};
}

void httpHeadsLeave(Conn *c)
{
    httpHeadsDone(c);
    if (c->counted && heads.open > 0)
        heads.open--;
    c->counted = 0;
}
