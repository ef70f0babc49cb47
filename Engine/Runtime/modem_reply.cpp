/* Reading the modem's replies: where an unsolicited line ends, whether a
 * command's reply is complete, where it begins behind the command's echo,
 * the identification lines. */
#include <string.h>

#include "modem_internal.h"
#include "zq_line.h"
#include "zq_status.h"

namespace {

bool endsWith(const uint8_t *data, uint32_t size, const char *tail)
{
    size_t n = strlen(tail);
    return size >= n && memcmp(data + size - n, tail, n) == 0;
}

bool contains(const uint8_t *data, uint32_t size, const char *what)
{
    size_t n = strlen(what);
    if (n == 0 || n > size)
        return false;
    for (uint32_t i = 0; i + n <= size; i++)
        if (data[i] == static_cast<uint8_t>(what[0]) && memcmp(data + i, what, n) == 0)
            return true;
    return false;
}

}  // namespace

uint32_t _ZQ_Engine_ModemFirstLine(const uint8_t *data, uint32_t size)
{
    if (size < 2 || !endsWith(data, size, "\r\n"))
        return 0;
    return _ZQ_Engine_ModemNextLine(data, size);
}

uint32_t _ZQ_Engine_ModemNextLine(const uint8_t *data, uint32_t size)
{
    int32_t end = ZQ_Line_FindCRLF(data, size, 2);
    return end < 0 ? size : static_cast<uint32_t>(end) + 2;
}

namespace {

/* Whether data, which ends with a line, closes a reply. */
bool replyClosed(const uint8_t *data, uint32_t size, const char *const *terms, uint32_t termCount, ZQ_BOOL hangUp,
                 ZQ_RS *rs, uint32_t *replyLen)
{
    if (size > 8 && endsWith(data, size, "\r\nERROR\r\n")) {
        *rs = ZQ_RSDeviceError;
        *replyLen = size - 9;
        return true;
    }
    if (size > 5 && endsWith(data, size, "\r\nOK\r\n")) {
        *rs = ZQ_RSNoError;
        *replyLen = size - 6;
        return true;
    }
    if (hangUp && size > 13 && endsWith(data, size, "\r\nNO CARRIER\r\n")) {
        *rs = ZQ_RSNoError;
        *replyLen = size - 14;
        return true;
    }
    for (uint32_t t = 0; !hangUp && t < termCount; t++) {
        if (terms[t] != nullptr && contains(data, size, terms[t])) {
            *rs = ZQ_RSNoError;
            *replyLen = size;
            return true;
        }
    }
    return false;
}

}  // namespace

int _ZQ_Engine_ModemReplyEnd(const uint8_t *data, uint32_t size, uint32_t limit, const char *const *terms,
                             uint32_t termCount, ZQ_BOOL hangUp, ZQ_RS *rs, uint32_t *replyLen, uint32_t *used)
{
    if (size >= 3) {
        for (int32_t at = ZQ_Line_FindCRLF(data, size, 0); at >= 0;
             at = ZQ_Line_FindCRLF(data, size, static_cast<uint32_t>(at) + 2)) {
            uint32_t end = static_cast<uint32_t>(at) + 2;
            if (end >= 3 && replyClosed(data, end, terms, termCount, hangUp, rs, replyLen)) {
                *used = end;
                return 1;
            }
        }
    }
    if (size >= limit) {
        *rs = ZQ_RSBufferOverflow;
        *replyLen = 0;
        *used = size;
        return 1;
    }
    return 0;
}

uint32_t _ZQ_Engine_ModemEchoSkip(const uint8_t *data, uint32_t size, const char *echo, int *found)
{
    const uint32_t n = static_cast<uint32_t>(strlen(echo));
    *found = 0;
    if (n == 0) {
        *found = 1;
        return 0;
    }
    for (uint32_t i = 0; i + n <= size; i++)
        if (memcmp(data + i, echo, n) == 0) {
            *found = 1;
            return i + n;
        }
    /* The longest tail of data that begins the echo stays. */
    for (uint32_t keep = n - 1 < size ? n - 1 : size; keep > 0; keep--)
        if (memcmp(data + size - keep, echo, keep) == 0)
            return size - keep;
    return size;
}

int32_t _ZQ_Engine_ModemEchoAt(const uint8_t *data, uint32_t size, const char *echo)
{
    const uint32_t n = static_cast<uint32_t>(strlen(echo));
    if (n == 0)
        return -1;
    for (uint32_t i = 0; i + n <= size; i++)
        if ((i == 0 || data[i - 1] == '\n') && memcmp(data + i, echo, n) == 0)
            return static_cast<int32_t>(i);
    return -1;
}

ZQ_RS _ZQ_Engine_ModemIdentity(const char *reply, char manufacturer[64], char model[64], char capabilities[64])
{
    char *out[3] = {manufacturer, model, capabilities};
    const char *p = reply;
    for (char *field : out) {
        p += strspn(p, "\r\n");
        size_t n = strcspn(p, "\r\n");
        if (n == 0)
            return ZQ_RSDeviceError;
        size_t keep = n < 63 ? n : 63;
        memcpy(field, p, keep);
        field[keep] = 0;
        p += n;
    }
    return ZQ_RSNoError;
}

namespace {

bool startsWith(const uint8_t *line, uint32_t size, const char *head)
{
    const size_t n = strlen(head);
    return size >= n && memcmp(line, head, n) == 0;
}

/* Whether a line of text (up to its '\n' or end) is a number. */
bool digitsOnly(const char *text, size_t n)
{
    if (n == 0 || n > 8)
        return false;
    for (size_t i = 0; i < n; i++)
        if (text[i] < '0' || text[i] > '9')
            return false;
    return true;
}

/* Whether line (without its line end) is the expected line (the text up to
 * its '\n' or end): numbers by their value (leading zeros allowed, as V.250
 * writes a parameter's three digits), other text as it stands; an expected
 * line of 63 characters (kept cut to that) begins the line. */
bool lineIs(const uint8_t *line, uint32_t size, const char *expected)
{
    const size_t n = strcspn(expected, "\n");
    if (n == 0 || size == 0)
        return false;
    if (digitsOnly(expected, n)) {
        if (!digitsOnly(reinterpret_cast<const char *>(line), size))
            return false;
        uint32_t a = 0, b = 0;
        for (uint32_t i = 0; i < size; i++)
            a = a * 10 + (line[i] - '0');
        for (size_t i = 0; i < n; i++)
            b = b * 10 + static_cast<uint32_t>(expected[i] - '0');
        return a == b;
    }
    if (n >= 63)
        return size >= n && memcmp(line, expected, n) == 0;
    return size == n && memcmp(line, expected, n) == 0;
}

/* The line of an expected answer after the one at text ('\n' apart), or
 * NULL after the last. */
const char *nextExpected(const char *text)
{
    const char *lf = strchr(text, '\n');
    return lf != nullptr ? lf + 1 : nullptr;
}

}  // namespace

int _ZQ_Engine_ModemProbeEnd(const uint8_t *data, uint32_t size, const char *const *answers, uint32_t count,
                             uint8_t *kept, uint32_t *keptLen, uint32_t *used)
{
    *keptLen = 0;
    *used = 0;
    uint32_t answered = 0;
    /* The answer being read: its probe (-1: none), where it began, the line
     * of it expected next (NULL: its OK). */
    int32_t reading = -1;
    uint32_t readingAt = 0, keptReading = 0;
    const char *expect = nullptr;
    /* An indication whose unit's line is to come: where it began, and what
     * was kept before it. */
    bool unitOpen = false;
    uint32_t unitAt = 0, keptBefore = 0;
    for (uint32_t at = 0; at < size;) {
        const uint8_t *lf = static_cast<const uint8_t *>(memchr(data + at, '\n', size - at));
        if (lf == nullptr)
            break;
        const uint32_t begin = at;
        const uint32_t next = static_cast<uint32_t>(lf - data) + 1;
        const uint8_t *line = data + at;
        uint32_t n = next - at;
        while (n > 0 && (line[n - 1] == '\n' || line[n - 1] == '\r'))
            n--;
        while (n > 0 && line[0] == '\r') {
            line++;
            n--;
        }
        at = next;
        *used = next;
        if (n == 0)
            continue;
        /* An indication, and the line behind one that carries its unit,
         * is kept whole for the listeners, wherever it stands. */
        const bool unit = startsWith(line, n, "+CMT:") || startsWith(line, n, "+CDS:") ||
                          startsWith(line, n, "+CBM:");
        if (unitOpen || unit || startsWith(line, n, "+CMTI:") || startsWith(line, n, "+CDSI:") ||
            startsWith(line, n, "+CBMI:") || startsWith(line, n, "RING") || startsWith(line, n, "+CRING:")) {
            /* As the modem wrote them: the unit right behind its line. */
            const bool unitLine = unitOpen;
            if (!unitLine) {
                keptBefore = *keptLen;
                unitAt = begin;
                memcpy(kept + *keptLen, "\r\n", 2);
                *keptLen += 2;
            }
            memcpy(kept + *keptLen, line, n);
            memcpy(kept + *keptLen + n, "\r\n", 2);
            *keptLen += n + 2;
            unitOpen = !unitLine && unit;
            continue;
        }
        if (reading >= 0 && expect == nullptr && n == 2 && line[0] == 'O' && line[1] == 'K') {
            answered = static_cast<uint32_t>(reading) + 1;
            reading = -1;
            if (answered == count)
                return static_cast<int>(answered);
            continue;
        }
        if (reading >= 0 && expect != nullptr && lineIs(line, n, expect)) {
            expect = nextExpected(expect);
            continue;
        }
        reading = -1;
        for (uint32_t i = answered; i < count; i++)
            if (answers[i] != nullptr && lineIs(line, n, answers[i])) {
                reading = static_cast<int32_t>(i);
                readingAt = begin;
                keptReading = *keptLen;
                expect = nextExpected(answers[i]);
                break;
            }
    }
    /* What is begun stays for the next read: a unit still to come with its
     * indication, an answer whose OK is still to come. */
    if (unitOpen) {
        *used = unitAt;
        *keptLen = keptBefore;
    }
    if (reading >= 0 && readingAt < *used) {
        *used = readingAt;
        *keptLen = keptReading;
    }
    return static_cast<int>(answered);
}
