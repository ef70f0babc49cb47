/* Reading POP3 reply lines. */
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "email_pop3.h"

int ZQ_Email_POP3Positive(const char *line, size_t length)
{
    return length >= 3 && memcmp(line, "+OK", 3) == 0;
}

int ZQ_Email_POP3Negative(const char *line, size_t length)
{
    return length >= 5 && memcmp(line, "-ERR ", 5) == 0;
}

namespace {

/* A decimal number of at most 9 digits at *p, then skips blanks. */
bool number(const char **p, unsigned long *value)
{
    const char *s = *p;
    unsigned long v = 0;
    int digits = 0;
    while (*s >= '0' && *s <= '9') {
        if (++digits > 18)
            return false;
        v = v * 10 + static_cast<unsigned long>(*s - '0');
        s++;
    }
    if (digits == 0)
        return false;
    while (*s == ' ' || *s == '\t')
        s++;
    *p = s;
    *value = v;
    return true;
}

}  // namespace

int ZQ_Email_POP3ParseStat(const char *line, int *count, unsigned long *size)
{
    if (!ZQ_Email_POP3Positive(line, strlen(line)))
        return -1;
    const char *p = line + 3;
    while (*p == ' ' || *p == '\t')
        p++;
    unsigned long c = 0;
    if (!number(&p, &c) || c > 0x7FFFFFFF || !number(&p, size))
        return -1;
    *count = static_cast<int>(c);
    return 0;
}

int ZQ_Email_POP3ParseUidl(const char *line, int *number_, char *id, size_t idMax)
{
    const char *p = line;
    unsigned long n = 0;
    if (!number(&p, &n) || n == 0 || n > 0x7FFFFFFF)
        return -1;
    size_t len = 0;
    while (p[len] > ' ' && p[len] < 0x7F)
        len++;
    if (len == 0 || len > idMax)
        return -1;
    for (const char *rest = p + len; *rest != 0; rest++)
        if (*rest != ' ' && *rest != '\t')
            return -1;
    memcpy(id, p, len);
    id[len] = 0;
    *number_ = static_cast<int>(n);
    return 0;
}
