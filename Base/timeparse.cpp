/* Textual dates: RFC 822/1123, RFC 850 and asctime forms; the HTTP form. */
#include "zq_timeparse.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>
#include <strings.h>
#include <time.h>

#include "zq_status.h"

namespace {

const char *const kWeekdays[7] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
const char *const kMonths[12] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const int kMonthDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};

struct Zone {
    const char *name;
    int offset; // seconds east of UTC
};

const Zone kZones[] = {
    {"UT", 0},          {"UTC", 0},         {"GMT", 0},         {"BST", 3600},      {"EST", -18000},
    {"EDT", -14400},    {"CST", -21600},    {"CDT", -18000},    {"MST", -25200},
    {"MDT", -21600},    {"PST", -28800},    {"PDT", -25200},    {"Z", 0},
    {"A", -3600},       {"B", -7200},       {"C", -10800},      {"D", -14400},
    {"E", -18000},      {"F", -21600},      {"G", -25200},      {"H", -28800},
    {"I", -32400},      {"K", -36000},      {"L", -39600},      {"M", -43200},
    {"N", 3600},        {"O", 7200},        {"P", 10800},       {"Q", 14400},
    {"R", 18000},       {"S", 21600},       {"T", 25200},       {"U", 28800},
    {"V", 32400},       {"W", 36000},       {"X", 39600},       {"Y", 43200},
    {"AEDT", 39600},    {"AEST", 36000},    {"ACDT", 37800},    {"ACST", 34200},
    {"AWDT", 32400},    {"AWST", 28800},    {"AKDT", -28800},   {"AKST", -32400},
    {"CEST", 7200},     {"CET", 3600},      {"EEST", 10800},    {"EET", 7200},
    {"WEST", 3600},     {"WET", 0},         {"NDT", -9000},     {"NST", -12600},
};

const int kTextMax = 80;

bool is_digit(char c) { return isdigit((unsigned char)c) != 0; }
bool is_alpha(char c) { return isalpha((unsigned char)c) != 0; }
bool is_space(char c) { return isspace((unsigned char)c) != 0; }

/* A run of digits; values beyond any valid field are held at a cap so a
 * long run cannot overflow. Returns false when no digit is there. */
bool read_number(const char *&p, long &value) {
    if (!is_digit(*p)) return false;
    value = 0;
    while (is_digit(*p)) {
        if (value < 1000000) value = value * 10 + (*p - '0');
        ++p;
    }
    return true;
}

void skip_space(const char *&p) {
    while (is_space(*p)) ++p;
}

bool leap(long year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

/* Days from 1970-01-01 to the date (Gregorian calendar). */
long long days_from_epoch(long year, int month /* 1..12 */, long day) {
    long long y = year - (month <= 2 ? 1 : 0);
    long long era = (y >= 0 ? y : y - 399) / 400;
    long long yoe = y - era * 400;
    long long mp = (month + 9) % 12;
    long long doy = (153 * mp + 2) / 5 + day - 1;
    long long doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

/* hh ':' mm [':' ss [fraction]]; second 60 is a leap second (RFC 5322 3.3). */
bool read_time(const char *&p, long &hours, long &minutes, long &seconds) {
    skip_space(p);
    if (!read_number(p, hours) || hours > 23 || *p != ':') return false;
    ++p;
    if (!read_number(p, minutes) || minutes > 59) return false;
    seconds = 0;
    if (*p == ':') {
        ++p;
        if (!read_number(p, seconds) || seconds > 60) return false;
        // Fractions of a second ("10:00:00.123") are passed over, never
        // taken for a zone.
        if ((*p == '.' || *p == ',') && is_digit(p[1]))
            for (++p; is_digit(*p); ++p) {}
    }
    return true;
}

/* Two-digit years 00-49 are 2000-2049, 50-99 are 1950-1999; a year of
 * three digits is counted from 1900 (RFC 5322 4.3). */
bool read_year(const char *&p, long &year) {
    skip_space(p);
    const char *start = p;
    if (!read_number(p, year)) return false;
    if (p - start <= 2)
        year += year < 50 ? 2000 : 1900;
    else if (p - start == 3)
        year += 1900;
    return true;
}

/* Offset in seconds east of UTC of the zone at p, 0 for an unknown one;
 * p is moved behind the zone. */
int read_zone_at(const char *&p) {
    if (is_alpha(*p)) {
        const char *start = p;
        while (is_alpha(*p)) ++p;
        size_t len = (size_t)(p - start);
        for (const Zone &z : kZones)
            if (strlen(z.name) == len && strncasecmp(z.name, start, len) == 0) return z.offset;
        return 0;
    }
    int sign = 1;
    if (*p == '+' || *p == '-') {
        if (*p == '-') sign = -1;
        ++p;
    }
    long value;
    if (!read_number(p, value) || value > 2359 || value % 100 > 59) return 0;
    return sign * (int)((value / 100) * 60 + value % 100) * 60;
}

/* The zone that follows, 0 without one. */
int read_zone(const char *p) {
    while (*p && !is_alpha(*p) && !is_digit(*p) && *p != '+' && *p != '-') ++p;
    return read_zone_at(p);
}

} // namespace

extern "C" {

ZQ_RS ZQ_Time_Parse64(int len, const char *source, int64_t *secsOut) {
    if (len < 0 || source == nullptr || secsOut == nullptr) return ZQ_RSInvalidParameter;
    if (len >= kTextMax) return ZQ_RSBufferOverflow;
    char text[kTextMax];
    memcpy(text, source, (size_t)len);
    text[len] = '\0';

    // Day and month in either order; other words (weekdays) are passed over.
    const char *p = text;
    long day = -1;
    int month = -1;
    while (day < 0 || month < 0) {
        if (*p == '\0') return ZQ_RSInvalidDate;
        if (is_digit(*p)) {
            // A day has no sign: "-6 Nov" is no day.
            if (day >= 0 || (p > text && (p[-1] == '-' || p[-1] == '+'))) return ZQ_RSInvalidDate;
            read_number(p, day);
            if (day == 0) return ZQ_RSInvalidDate;
        } else if (is_alpha(*p)) {
            if (month >= 0) return ZQ_RSInvalidDate;
            for (int m = 0; m < 12 && month < 0; ++m)
                if (strncasecmp(p, kMonths[m], 3) == 0) month = m;
            if (month >= 0) {
                p += 3;
            } else {
                while (is_alpha(*p)) ++p;
            }
        } else {
            ++p;
        }
    }

    long year = 0, hours = 0, minutes = 0, seconds = 0;
    int offset = 0;
    const char *q = p;
    skip_space(q);
    const char *digitsEnd = q;
    while (is_digit(*digitsEnd)) ++digitsEnd;
    if (digitsEnd != q && *digitsEnd == ':') {
        // asctime: "Sun Nov  6 08:49:37 1994", the time before the year;
        // date(1) writes a zone between them: "Mon Dec 14 10:00:00 UTC 2026".
        if (!read_time(p, hours, minutes, seconds)) return ZQ_RSInvalidDate;
        skip_space(p);
        if (is_alpha(*p) || *p == '+' || *p == '-') {
            offset = read_zone_at(p);
            while (is_alpha(*p)) ++p; // the rest of an unknown zone name
        }
        if (!read_year(p, year)) return ZQ_RSInvalidDate;
        if (day > (month == 1 && leap(year) ? 29 : kMonthDays[month])) return ZQ_RSInvalidDate;
        if (offset == 0) offset = read_zone(p);
    } else {
        // RFC 850 writes the year right behind the month after a dash: "06-Nov-94".
        if (*p == '-') ++p;
        if (!read_year(p, year)) return ZQ_RSInvalidDate;
        if (day > (month == 1 && leap(year) ? 29 : kMonthDays[month])) return ZQ_RSInvalidDate;
        if (!read_time(p, hours, minutes, seconds)) return ZQ_RSInvalidDate;
        offset = read_zone(p);
    }

    if (year < 1900 || year > 9999) return ZQ_RSInvalidDate;
    *secsOut = days_from_epoch(year, month + 1, day) * 86400LL + hours * 3600LL +
               minutes * 60LL + seconds - offset;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Time_Parse(int len, const char *source, ZQ_Time *out) {
    if (out == nullptr) return ZQ_RSInvalidParameter;
    int64_t secs = 0;
    ZQ_RS rs = ZQ_Time_Parse64(len, source, &secs);
    if (rs != ZQ_RSNoError) return rs;
    if (secs > INT32_MAX || secs < INT32_MIN) return ZQ_RSInvalidDate;
    out->secs = (int32_t)secs;
    out->msecs = 0;
    return ZQ_RSNoError;
}

const char *ZQ_Time_Make(const ZQ_Time *t) {
    static char text[kTextMax];
    text[0] = '\0';
    if (t == nullptr) return text;
    time_t secs = t->secs;
    struct tm tmv;
    if (gmtime_r(&secs, &tmv) == nullptr) return text;
    snprintf(text, sizeof text, "%s, %02d %s %04d %02d:%02d:%02d GMT", kWeekdays[tmv.tm_wday],
             tmv.tm_mday, kMonths[tmv.tm_mon], tmv.tm_year + 1900, tmv.tm_hour, tmv.tm_min,
             tmv.tm_sec);
    return text;
}

} // extern "C"
