/* The monotonic clock of the dispatcher's timers. */
#ifndef ZQ_OSCLOCK_H
#define ZQ_OSCLOCK_H

#include "zq_defs.h"
#include "zq_time.h"

ZQ_BEGIN_C

/* CLOCK_MONOTONIC as seconds and microseconds; returns now. */
ZQ_API ZQ_Time *ZQ_OS_MonotonicNow(ZQ_Time *now);

ZQ_END_C

#endif
