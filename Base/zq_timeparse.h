/* Textual dates: parsing mail and HTTP dates, writing the HTTP form. */
#ifndef ZQ_TIMEPARSE_H
#define ZQ_TIMEPARSE_H

#include "zq_defs.h"
#include "zq_time.h"

ZQ_BEGIN_C

/* Parses `len` characters of a date into `out` (microseconds 0): RFC 5322
 * / 1123 ("Sun, 06 Nov 1994 08:49:37 GMT"), RFC 850 ("Sunday, 06-Nov-94
 * 08:49:37 GMT"), asctime ("Sun Nov  6 08:49:37 1994", also with a zone
 * before the year as date(1) writes it: "Mon Dec 14 10:00:00 UTC 2026"),
 * with named or numeric zones (an unknown zone counts as UTC), with or
 * without seconds; fractions of a second are passed over. Second 60 (a
 * leap second) is the first second of the next minute. Years of two
 * digits are 2000-2049 (00-49) and 1950-1999 (50-99), years of three
 * digits count from 1900 (126 is 2026), as RFC 5322 4.3 says; years from
 * 1900 to 9999 are read. Comments are not read: a caller whose text may
 * hold them removes them first (the MIME parser does for a Date field,
 * with its folding). 420003 when `len` is 80 or more; 420002 for a
 * negative length or NULL arguments; 420067 ("Invalid date") for text it
 * cannot read (no time, a day with a sign or one the month does not have,
 * hour 24) and for a date outside 32-bit seconds (before 1901-12-13
 * 20:45:52 or after 2038-01-19 03:14:07 UTC). */
ZQ_API ZQ_RS ZQ_Time_Parse(int len, const char *source, ZQ_Time *out);
/* The same into 64-bit seconds since 1970-01-01 00:00:00 UTC: every date
 * from the year 1900 to 9999 is read. */
ZQ_API ZQ_RS ZQ_Time_Parse64(int len, const char *source, int64_t *secs);

/* "Sun, 06 Nov 1994 08:49:37 GMT" for the seconds of `t`, in a static
 * buffer; empty when the seconds cannot be broken down. */
ZQ_API const char *ZQ_Time_Make(const ZQ_Time *t);

ZQ_END_C

#endif
