/* Textual dates: parsing mail and HTTP dates, writing the HTTP form. */
#ifndef ZQ_TIMEPARSE_H
#define ZQ_TIMEPARSE_H

#include "zq_defs.h"
#include "zq_time.h"

ZQ_BEGIN_C

/* Parses `len` characters of a date into `out` (microseconds 0): RFC 822 /
 * 1123 ("Sun, 06 Nov 1994 08:49:37 GMT"), RFC 850 ("Sunday, 06-Nov-94
 * 08:49:37 GMT"), asctime ("Sun Nov  6 08:49:37 1994"), with named or
 * numeric zones, two-digit years or without seconds. 420003 when `len` is
 * 80 or more; 420002 for a negative length or NULL arguments; 420067 for
 * text it cannot read and for a date that does not fit 32-bit seconds. A
 * year before 1970 or after 9999 returns 0 and leaves `out` untouched. */
ZQ_API ZQ_RS ZQ_Time_Parse(int len, const char *source, ZQ_Time *out);

/* "Sun, 06 Nov 1994 08:49:37 GMT" for the seconds of `t`, in a static
 * buffer; empty when the seconds cannot be broken down. */
ZQ_API const char *ZQ_Time_Make(const ZQ_Time *t);

ZQ_END_C

#endif
