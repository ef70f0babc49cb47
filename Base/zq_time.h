/* Time stamps: seconds and microseconds since 1970-01-01 00:00:00 UTC. */
#ifndef ZQ_TIME_H
#define ZQ_TIME_H

#include <time.h>

#include "zq_defs.h"

ZQ_BEGIN_C

/* A time stamp or an interval. msecs holds MICROseconds (0 to 999999). */
typedef struct ZQ_Time {
    int32_t secs;
    int32_t msecs;
} ZQ_Time;

/* The text marks of ZQ_Time_ToString: "(max)" and "(zero)". */
#define ZQ_TIME_SECS_MAX 2147483647

/* Current UTC time (millisecond resolution); returns time1. */
ZQ_API ZQ_Time *ZQ_Time_Now(ZQ_Time *time1);
/* Current local time: UTC minus the runtime's time-zone offset (no daylight
 * saving); returns time1. */
ZQ_API ZQ_Time *ZQ_Time_Local(ZQ_Time *time1);
/* time1 += intv; returns 0. */
ZQ_API ZQ_RS ZQ_Time_Add(const ZQ_Time *intv, ZQ_Time *time1);
/* intv = future - past, or {0, 0} when past is the later; returns 0. */
ZQ_API ZQ_RS ZQ_Time_Diff(const ZQ_Time *future, const ZQ_Time *past, ZQ_Time *intv);
/* -1, 0 or 1 as time1 is earlier than, equal to or later than time2. */
ZQ_API int ZQ_Time_Compare(const ZQ_Time *time1, const ZQ_Time *time2);
/* {native, 0}; returns 0. */
ZQ_API ZQ_RS ZQ_Time_FromNative(time_t native, ZQ_Time *time1);
/* The seconds; returns 0. */
ZQ_API ZQ_RS ZQ_Time_ToNative(const ZQ_Time *time1, time_t *native);
/* strftime of tim's seconds (local or UTC); a NULL format gives the HTTP
 * date form "%a, %d %b %Y %H:%M:%S GMT". ZQ_RSBufferOverflow when nothing
 * fits in buffSize. */
ZQ_API ZQ_RS ZQ_Time_Strftime(char *buff, size_t *buffUsed, size_t buffSize, ZQ_BOOL local,
                              const char *format, const ZQ_Time *tim);
/* Trace text of a time ("2004-03-01 12:00:05.250000"); NULL means now. The
 * text lives in a static buffer that the next call overwrites. */
ZQ_API const char *ZQ_Time_ToString(const ZQ_Time *time1);

ZQ_END_C

#endif
