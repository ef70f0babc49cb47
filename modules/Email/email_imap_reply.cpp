/* Reading IMAP4 reply lines, literals, Message-IDs; quoting arguments. */
#include <string.h>
#include <strings.h>

#include "email_imap.h"

namespace {

// The caller keeps from at or before end, since the difference is cast to an unsigned length.
const char *findCR(const char *from, const char *end)
{
    const void *p = memchr(from, '\r', static_cast<size_t>(end - from));
    return static_cast<const char *>(p);
}

/* A line ends at CR LF; a CR as the last received byte may still be
 * followed by its LF. */
bool lineEnd(const char *from, const char *end, const char **cr)
{
    const char *p = findCR(from, end);
    // A CR followed by anything but LF is part of the line, so the search goes on behind it.
    while (p != nullptr && p + 1 < end && p[1] != '\n')
        p = findCR(p + 1, end);
    if (p == nullptr || p + 1 >= end)
        return false;
    *cr = p;
    return true;
}

}  // namespace

// Rescans from the start on each call and keeps no state, so after ZQ_RSIncomplete the caller
// retries with the same start and more bytes. The pointers set in line point into the caller's
// buffer; nothing is copied.
ZQ_RS ZQ_Email_IMAPLineRead(const char *tag, const char *from, const char *end, ZQ_Email_IMAPLine *line)
{
    memset(line, 0, sizeof *line);
    if (from == nullptr || end == nullptr || from > end || tag == nullptr)
        return ZQ_RSInvalidParameter;
    const char *start = from;
    for (;;) {
        const char *cr = nullptr;
        if (!lineEnd(from, end, &cr))
            return ZQ_RSIncomplete;
        if (from == start) {
            if (start[0] == '*' || start[0] == '+') {
                line->text = start + (cr - start >= 2 && start[1] == ' ' ? 2 : 1);
            } else {
                const size_t tl = strlen(tag);
                // With tag "A001", "A001 OK done" passes: text starts at offset 5 and ok is set.
                // "A001 OKAY" passes too, but ok stays 0 because no blank follows "OK".
                if (tl == 0 || static_cast<size_t>(cr - start) < tl + 1 || memcmp(start, tag, tl) != 0 ||
                    start[tl] != ' ')
                    return ZQ_RSInvalidPDU;
                line->tagged = 1;
                line->text = start + tl + 1;
                line->ok = cr - line->text >= 2 && strncasecmp(line->text, "OK", 2) == 0 &&
                           (cr - line->text == 2 || line->text[2] == ' ');
                line->end = cr;
                line->next = cr + 2;
                return ZQ_RSNoError;
            }
        }
        // When a literal is followed directly by CR LF, cr equals from and cr[-1] would be the
        // literal's own last byte, which may be a '}'.
        if (cr == from || cr[-1] != '}') {
            line->end = cr;
            line->next = cr + 2;
            return ZQ_RSNoError;
        }
        /* "{n}" at the end: n bytes follow the CR LF, then the line goes on. */
        const char *close = cr - 1;
        const char *open = close;
        while (open > from && *open != '{')
            open--;
        if (*open != '{' || open + 1 == close)
            return ZQ_RSInvalidPDU;
        uint64_t n = 0;
        for (const char *d = open + 1; d < close; d++) {
            if (*d < '0' || *d > '9')
                return ZQ_RSInvalidPDU;
            n = n * 10 + static_cast<uint64_t>(*d - '0');
            // Checked after each digit, so n stays below 2^32 before the next multiplication and
            // cannot wrap in 64 bits.
            if (n > 0xFFFFFFFFu)
                return ZQ_RSBufferOverflow;
        }
        // Only the first literal is reported; later ones are just skipped. In "* 1 FETCH (BODY[]
        // {5}", CR LF, "hello)", CR LF, lit points at "hello", litBytes is 5 and the second pass
        // ends the line behind ")".
        if (line->lit == nullptr) {
            line->lit = cr + 2;
            line->litBytes = static_cast<uint32_t>(n);
        }
        // lit and litBytes are already set here, so they can describe a literal that has only
        // partly arrived.
        if (static_cast<uint64_t>(end - (cr + 2)) < n)
            return ZQ_RSIncomplete;
        from = cr + 2 + n;
    }
}

// Returns 1 with the id stored without its angle brackets, 0 when no line starts with the field.
// id needs idMax + 1 bytes, for the terminating zero.
int ZQ_Email_IMAPMessageId(const char *data, size_t length, char *id, size_t idMax)
{
    static const char kName[] = "Message-ID:";
    const size_t nameLen = sizeof kName - 1;
    const char *end = data + length;
    const char *p = data;
    /* Find the field at the start of a line. */
    for (;;) {
        if (static_cast<size_t>(end - p) < nameLen)
            return 0;
        if (strncasecmp(p, kName, nameLen) == 0)
            break;
        const void *nl = memchr(p, '\n', static_cast<size_t>(end - p));
        if (nl == nullptr)
            return 0;
        p = static_cast<const char *>(nl) + 1;
    }
    p += nameLen;
    /* Blanks, and line breaks followed by a blank (folding). */
    while (p < end) {
        if (*p == ' ' || *p == '\t') {
            p++;
        } else if (*p == '\r' && p + 2 < end && p[1] == '\n' && (p[2] == ' ' || p[2] == '\t')) {
            p += 3;
        } else if (*p == '\n' && p + 1 < end && (p[1] == ' ' || p[1] == '\t')) {
            p += 2;
        } else {
            break;
        }
    }
    if (p >= end || *p != '<')
        return ZQ_RSInvalidPDU;
    p++;
    size_t n = 0;
    while (p + n < end && p[n] != '>') {
        const unsigned char c = static_cast<unsigned char>(p[n]);
        if (c <= ' ' || c == 0x7F || c == '<')
            return ZQ_RSInvalidPDU;
        n++;
    }
    if (p + n >= end || n == 0)
        return ZQ_RSInvalidPDU;
    if (n > idMax)
        return ZQ_RSBufferOverflow;
    memcpy(id, p, n);
    id[n] = 0;
    return 1;
}

// Returns the length written without the zero, or -1 when s holds a control character or does not
// fit. An empty s needs max 3: two quotes and the zero.
int ZQ_Email_IMAPQuote(const char *s, char *out, size_t max)
{
    size_t o = 0;
    if (max < 3)
        return -1;
    out[o++] = '"';
    for (; *s != 0; s++) {
        const unsigned char c = static_cast<unsigned char>(*s);
        if (c < 0x20 || c == 0x7F)
            return -1;
        if (c == '"' || c == '\\') {
            // Leaves out an escape that would take the last byte; the final check then reserves
            // two bytes for the closing quote and the zero.
            if (o + 1 >= max)
                return -1;
            out[o++] = '\\';
        }
        if (o + 1 >= max)
            return -1;
        out[o++] = static_cast<char>(c);
    }
    if (o + 2 > max)
        return -1;
    out[o++] = '"';
    out[o] = 0;
    return static_cast<int>(o);
}
