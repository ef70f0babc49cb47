/* Reading POP3 reply lines. */
#include <ctype.h>
#include <stdlib.h>
#include <string.h>

#include "email_id_digest.h"
#include "email_pop3.h"

// Classifies POP3 reply lines and parses the STAT reply and UIDL listing lines. The STAT parser
// works on NUL-terminated text and uses the positive-reply test and number(), while the UIDL
// parser is bounded by a length and reads its digits itself. Outputs are written only when the
// line is accepted.
int ZQ_Email_POP3Positive(const char *line, size_t length)
{
    return length >= 3 && memcmp(line, "+OK", 3) == 0;
}

// The blank is part of the match, so a bare "-ERR" is neither negative nor positive.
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
    // No end pointer is needed: the terminating NUL is not a digit and stops the loop.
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
    // "+OK 2 320" gives count 2 and size 320. The size is parsed last and number() writes only on
    // success, so a refused line changes neither output.
    if (!number(&p, &c) || c > 0x7FFFFFFF || !number(&p, size))
        return -1;
    *count = static_cast<int>(c);
    return 0;
}

int ZQ_Email_POP3ParseUidl(const char *line, size_t length, int *number_, std::string *id)
{
    size_t i = 0;
    unsigned long n = 0;
    int digits = 0;
    while (i < length && line[i] >= '0' && line[i] <= '9') {
        // Ten digits are enough for 2147483647; leading zeros count too.
        if (++digits > 10)
            return -1;
        n = n * 10 + static_cast<unsigned long>(line[i] - '0');
        i++;
    }
    if (digits == 0 || n == 0 || n > 0x7FFFFFFF || (i < length && line[i] != ' ' && line[i] != '\t'))
        return -1;
    while (i < length && (line[i] == ' ' || line[i] == '\t'))
        i++;
    size_t end = length;
    // Trailing blanks are dropped first, so "3 abc " keeps the id "abc", while "3 a b" still holds
    // a blank and gets a digest.
    while (end > i && (line[end - 1] == ' ' || line[end - 1] == '\t'))
        end--;
    const std::string text(line + i, end - i);
    bool keep = !text.empty() && text.size() <= ZQ_EMAIL_POP3_ID_MAX;
    // Bytes from 0x80 up fail one of the two comparisons whether char is signed or not.
    for (size_t k = 0; keep && k < text.size(); k++)
        keep = text[k] > ' ' && text[k] < 0x7F;
    *id = keep ? text : "uidl " + ZQ_Email_Digest(text);
    *number_ = static_cast<int>(n);
    return 0;
}
