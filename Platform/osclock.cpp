/*
 * Reads the monotonic clock as seconds plus microseconds, the latter stored in msecs.
 */
#include "zq_osclock.h"

#include <time.h>

ZQ_Time *ZQ_OS_MonotonicNow(ZQ_Time *now)
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    now->secs = static_cast<int32_t>(ts.tv_sec);
    now->msecs = static_cast<int32_t>(ts.tv_nsec / 1000);
    return now;
}
