/* Reading NNTP reply lines. */
#include <string.h>

#include "email_nntp.h"

namespace {

// Parses single NNTP reply lines into numbers and ids, with explicit end pointers because the
// lines need not be NUL-terminated. The GROUP parser first checks the status through
// ZQ_Email_NNTPStatus, and both it and the XHDR parser step through the line with number(), which
// moves the caller's pointer past the digits and blanks only on success. No state is kept between
// calls.
bool blank(char c)
{
    return c == ' ' || c == '\t';
}

/* A decimal number of at most 2^31-1 at *p (before end), then the blanks
 * after it. */
bool number(const char **p, const char *end, int *value)
{
    const char *s = *p;
    long long v = 0;
    if (s == end || *s < '0' || *s > '9')
        return false;
    while (s < end && *s >= '0' && *s <= '9') {
        v = v * 10 + (*s - '0');
        // Checked after each digit, so v cannot overflow: 2147483648 is refused at its tenth
        // digit.
        if (v > 0x7FFFFFFF)
            return false;
        s++;
    }
    // "12" at the line's end and "12 x" pass; "12x" is no number.
    if (s < end && !blank(*s))
        return false;
    while (s < end && blank(*s))
        s++;
    *p = s;
    *value = static_cast<int>(v);
    return true;
}

}  // namespace

int ZQ_Email_NNTPStatus(const char *line, size_t length)
{
    // The length is tested before line[3] is read. "200" and "200 ok" pass, "2000" does not.
    if (length < 3 || (length > 3 && !blank(line[3])))
        return -1;
    int code = 0;
    for (int i = 0; i < 3; i++) {
        if (line[i] < '0' || line[i] > '9')
            return -1;
        code = code * 10 + (line[i] - '0');
    }
    return code >= 100 ? code : -1;
}

int ZQ_Email_NNTPParseGroup(const char *line, size_t length, int *count, int *first, int *last)
{
    const int status = ZQ_Email_NNTPStatus(line, length);
    // Five characters at least, so that line + 4 below lies inside the line.
    if (status < 200 || status > 299 || length < 5)
        return -1;
    const char *p = line + 4, *end = line + length;
    while (p < end && blank(*p))
        p++;
    // Parsed into locals, so the outputs stay untouched on failure. "211 3 10 12 misc" gives 3, 10
    // and 12; the rest is ignored.
    int c = 0, f = 0, l = 0;
    if (!number(&p, end, &c) || !number(&p, end, &f) || !number(&p, end, &l))
        return -1;
    *count = c;
    *first = f;
    *last = l;
    return 0;
}

int ZQ_Email_NNTPParseXhdr(const char *line, size_t length, int *number_, char *id, size_t idMax)
{
    const char *p = line, *end = line + length;
    int n = 0;
    if (!number(&p, end, &n) || n == 0)
        return -1;
    const char *value = p;
    while (p < end && !blank(*p))
        p++;
    const char *valueEnd = p;
    while (p < end && blank(*p))
        p++;
    *number_ = n;
    /* The id: "<...>" with printable characters and no blanks inside. */
    const size_t len = static_cast<size_t>(valueEnd - value);
    // p short of the end means a second word followed the value. The length test comes before the
    // bracket tests, which read the value's first and last characters.
    if (p != end || len < 3 || value[0] != '<' || valueEnd[-1] != '>' || len - 2 > idMax)
        return 0;
    for (const char *c = value + 1; c < valueEnd - 1; c++)
        if (static_cast<unsigned char>(*c) <= ' ' || static_cast<unsigned char>(*c) >= 0x7F)
            return 0;
    memcpy(id, value + 1, len - 2);
    // The terminator follows up to idMax characters, so id needs room for idMax + 1 bytes.
    id[len - 2] = 0;
    return 1;
}
