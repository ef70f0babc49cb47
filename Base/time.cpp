/*
 * Keeps times as 32-bit seconds since 1970 plus a part below one second, and reads, adds,
 * subtracts, compares and prints them. The msecs field counts microseconds, 0 to 999999 in a
 * normalized value, which the carry and borrow steps rely on. ZQ_Time_Now derives the time from a
 * base pair kept in file statics, and ZQ_Time_Local shifts that result by the zone. Sums and
 * differences are computed in 64 bits and clamped when stored.
 */
#include "zq_time.h"

#include <stdio.h>
#include <string.h>
#include <time.h>

#include "zq_status.h"

namespace {

// The wall clock is read once, to the millisecond; later readings add the
// elapsed time of the monotonic clock, so changes of the system clock are
// not seen.
bool clockBased = false;
// Both bases are taken together: this is the wall time at the moment the monotonic clock read
// baseMillis.
int64_t baseWallMillis = 0;
int64_t baseMillis = 0;
bool zoneSet = false;

// Seconds beyond the 32-bit range stick at its ends instead of wrapping.
int32_t ClampSecs(int64_t secs)
{
    if (secs > INT32_MAX)
        return INT32_MAX;
    if (secs < INT32_MIN)
        return INT32_MIN;
    return static_cast<int32_t>(secs);
}

int64_t Millis(clockid_t clock)
{
    struct timespec ts;
    clock_gettime(clock, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

} // namespace

ZQ_Time *ZQ_Time_Now(ZQ_Time *time1)
{
    int64_t now = Millis(CLOCK_MONOTONIC);
    // The base is taken on the first call, and again should the monotonic reading ever lie before
    // it, so the elapsed time added below is never negative.
    if (!clockBased || now < baseMillis) {
        baseWallMillis = Millis(CLOCK_REALTIME);
        baseMillis = now;
        clockBased = true;
    }
    // Floor division: wall times before 1970 keep their milliseconds
    // positive.
    int64_t wall = baseWallMillis + (now - baseMillis);
    int64_t secs = wall / 1000, millis = wall % 1000;
    // Division truncates toward zero: a wall time of -1500 ms gives -1 and -500, corrected here to
    // -2 s and 500 ms.
    if (millis < 0) {
        secs--;
        millis += 1000;
    }
    time1->secs = ClampSecs(secs);
    time1->msecs = static_cast<int32_t>(millis * 1000);
    return time1;
}

ZQ_Time *ZQ_Time_Local(ZQ_Time *time1)
{
    // tzset must run before timezone is read below.
    if (!zoneSet) {
        tzset();
        zoneSet = true;
    }
    ZQ_Time_Now(time1);
    // timezone counts seconds west of UTC, hence the subtraction: one hour east is -3600 and adds
    // 3600.
    time1->secs = ClampSecs(static_cast<int64_t>(time1->secs) - timezone);
    return time1;
}

ZQ_RS ZQ_Time_Add(const ZQ_Time *intv, ZQ_Time *time1)
{
    int64_t secs = static_cast<int64_t>(time1->secs) + intv->secs;
    int64_t usecs = static_cast<int64_t>(time1->msecs) + intv->msecs;
    // One carry is enough for two normalized parts: 700000 + 600000 becomes one second and 300000.
    if (usecs >= 1000000) {
        secs++;
        usecs -= 1000000;
    }
    time1->secs = ClampSecs(secs);
    time1->msecs = static_cast<int32_t>(usecs);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Time_Diff(const ZQ_Time *future, const ZQ_Time *past, ZQ_Time *intv)
{
    // A future that lies before past yields a zero interval, still with ZQ_RSNoError.
    if (ZQ_Time_Compare(future, past) < 0) {
        intv->secs = 0;
        intv->msecs = 0;
        return ZQ_RSNoError;
    }
    int64_t secs = static_cast<int64_t>(future->secs) - past->secs;
    int64_t usecs = static_cast<int64_t>(future->msecs) - past->msecs;
    // Borrows a second: 5.2 s less 3.7 s gives 2 and -500000, which becomes 1 and 500000.
    if (usecs < 0) {
        secs--;
        usecs += 1000000;
    }
    intv->secs = ClampSecs(secs);
    intv->msecs = static_cast<int32_t>(usecs);
    return ZQ_RSNoError;
}

int ZQ_Time_Compare(const ZQ_Time *time1, const ZQ_Time *time2)
{
    if (time1->secs != time2->secs)
        return time1->secs < time2->secs ? -1 : 1;
    if (time1->msecs != time2->msecs)
        return time1->msecs < time2->msecs ? -1 : 1;
    return 0;
}

ZQ_RS ZQ_Time_FromNative(time_t native, ZQ_Time *time1)
{
    time1->secs = static_cast<int32_t>(native);
    time1->msecs = 0;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Time_ToNative(const ZQ_Time *time1, time_t *native)
{
    *native = time1->secs;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Time_Strftime(char *buff, size_t *buffUsed, size_t buffSize, ZQ_BOOL local, const char *format,
                       const ZQ_Time *tim)
{
    if (format == nullptr)
        format = "%a, %d %b %Y %H:%M:%S GMT";
    time_t secs = tim->secs;
    struct tm tmv;
    struct tm *tp = local ? localtime_r(&secs, &tmv) : gmtime_r(&secs, &tmv);
    size_t used = 0;
    if (tp == nullptr) {
        int n = buffSize > 0 ? snprintf(buff, buffSize, "(time %d)", tim->secs) : -1;
        if (n > 0 && static_cast<size_t>(n) < buffSize)
            used = static_cast<size_t>(n);
    } else if (buffSize > 0) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral" // the caller's format, as the contract says
        used = strftime(buff, buffSize, format, tp);
#pragma GCC diagnostic pop
    }
    if (buffUsed != nullptr)
        *buffUsed = used;
    // strftime returns 0 when the text does not fit, and also for an empty result, so both end
    // here with an empty string.
    if (used == 0) {
        if (buffSize > 0)
            buff[0] = '\0';
        return ZQ_RSBufferOverflow;
    }
    return ZQ_RSNoError;
}

const char *ZQ_Time_ToString(const ZQ_Time *time1)
{
    // The result stays valid only until the next call, which overwrites it.
    static char text[64];
    ZQ_Time now;
    if (time1 == nullptr)
        time1 = ZQ_Time_Now(&now);
    if (time1->secs == ZQ_TIME_SECS_MAX) {
        strcpy(text, "(max)");
        return text;
    }
    if (time1->secs == 0) {
        strcpy(text, "(zero)");
        return text;
    }
    time_t secs = time1->secs;
    struct tm tmv;
    if (gmtime_r(&secs, &tmv) == nullptr)
        snprintf(text, sizeof text, "(time %d)", time1->secs);
    else if (strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S", &tmv) == 0)
        strcpy(text, "(invalid time)");
    size_t len = strlen(text);
    snprintf(text + len, sizeof text - len, ".%.6d", time1->msecs);
    return text;
}
