/* Reading the modem's replies: where an unsolicited line ends, whether a
 * command's reply is complete, where it begins behind the command's echo,
 * the identification lines. */
#include <stdio.h>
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

/* Whether a line (without its line end) is the indication of a message,
 * a report or a call; *unit: one with the unit's line behind it. */
bool indication(const uint8_t *line, uint32_t size, bool *unit)
{
    *unit = startsWith(line, size, "+CMT:") || startsWith(line, size, "+CDS:") || startsWith(line, size, "+CBM:");
    return *unit || startsWith(line, size, "+CMTI:") || startsWith(line, size, "+CDSI:") ||
           startsWith(line, size, "+CBMI:") || startsWith(line, size, "RING") || startsWith(line, size, "+CRING:");
}

/* Whether a line (without its line end) is a final result code. */
bool finalResult(const uint8_t *line, uint32_t size)
{
    static const char *const results[] = {"OK", "ERROR", "NO CARRIER", "BUSY", "NO ANSWER", "NO DIALTONE"};
    for (const char *r : results)
        if (size == strlen(r) && memcmp(line, r, size) == 0)
            return true;
    return startsWith(line, size, "CONNECT") || startsWith(line, size, "+CME ERROR:") ||
           startsWith(line, size, "+CMS ERROR:");
}

/* Whether a line (without its line end) is a final result code that
 * refuses what it answers. */
bool errorResult(const uint8_t *line, uint32_t size)
{
    return (size == 5 && memcmp(line, "ERROR", 5) == 0) || startsWith(line, size, "+CME ERROR:") ||
           startsWith(line, size, "+CMS ERROR:");
}

/* The lines among the whole lines of data that are results of a kind (is). */
uint32_t resultsIn(const uint8_t *data, uint32_t size, bool (*is)(const uint8_t *, uint32_t))
{
    uint32_t n = 0;
    for (uint32_t at = 0; at < size;) {
        const uint8_t *lf = static_cast<const uint8_t *>(memchr(data + at, '\n', size - at));
        if (lf == nullptr)
            break;
        const uint8_t *line = data + at;
        uint32_t len = static_cast<uint32_t>(lf - line);
        at += len + 1;
        while (len > 0 && line[len - 1] == '\r')
            len--;
        while (len > 0 && line[0] == '\r') {
            line++;
            len--;
        }
        n += is(line, len) ? 1 : 0;
    }
    return n;
}

/* The lines of an answer ('\n' apart). */
uint32_t linesOf(const char *answer)
{
    uint32_t n = 1;
    for (const char *p = answer; *p != 0; p++)
        n += *p == '\n';
    return n;
}

/* A line read while probes wait (neither empty nor an indication): where
 * it began, and what was kept before it. */
struct Seen {
    const uint8_t *line;
    uint32_t size;
    uint32_t at;
    uint32_t keptBefore;
};

/* Whether the last lines of seen (the newest of all it saw, ring by count)
 * are the first lines of answer, as many as its lines when whole. */
bool seenAre(const Seen *seen, uint32_t seenCount, uint32_t lines, const char *answer)
{
    if (lines > seenCount || lines > ZQ_ENGINE_MODEM_PROBE_LINES || lines > linesOf(answer))
        return false;
    const char *expected = answer;
    for (uint32_t i = seenCount - lines; i < seenCount; i++) {
        const Seen &s = seen[i % ZQ_ENGINE_MODEM_PROBE_LINES];
        if (!lineIs(s.line, s.size, expected))
            return false;
        const char *lf = strchr(expected, '\n');
        expected = lf != nullptr ? lf + 1 : "";
    }
    return true;
}

}  // namespace

int _ZQ_Engine_ModemProbeEnd(const uint8_t *data, uint32_t size, const char *const *answers, uint32_t count,
                             uint8_t *kept, uint32_t *keptLen, uint32_t *used, uint32_t *finals)
{
    *keptLen = 0;
    *used = 0;
    *finals = 0;
    uint32_t answered = 0;
    Seen seen[ZQ_ENGINE_MODEM_PROBE_LINES];
    uint32_t seenCount = 0;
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
        bool unit = false;
        if (unitOpen || indication(line, n, &unit)) {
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
        /* An OK ends the answer of the newest awaited probe whose lines
         * stand right before it, if any does. */
        if (count > 0 && n == 2 && line[0] == 'O' && line[1] == 'K') {
            for (uint32_t i = count; i-- > answered;)
                if (answers[i] != nullptr && seenAre(seen, seenCount, linesOf(answers[i]), answers[i])) {
                    answered = i + 1;
                    break;
                }
            if (answered == count)
                return static_cast<int>(answered);
        }
        seen[seenCount % ZQ_ENGINE_MODEM_PROBE_LINES] = Seen{line, n, begin, *keptLen};
        seenCount++;
    }
    /* What is begun stays for the next read: a unit still to come with its
     * indication, the lines that begin an awaited answer. */
    if (unitOpen) {
        *used = unitAt;
        *keptLen = keptBefore;
    }
    const uint32_t most = seenCount < ZQ_ENGINE_MODEM_PROBE_LINES ? seenCount : ZQ_ENGINE_MODEM_PROBE_LINES;
    for (uint32_t lines = most; lines > 0; lines--) {
        bool begun = false;
        for (uint32_t i = answered; i < count && !begun; i++)
            begun = answers[i] != nullptr && seenAre(seen, seenCount, lines, answers[i]);
        if (!begun)
            continue;
        const Seen &first = seen[(seenCount - lines) % ZQ_ENGINE_MODEM_PROBE_LINES];
        if (first.at < *used) {
            *used = first.at;
            *keptLen = first.keptBefore;
        }
        break;
    }
    /* The final results passed over (when none was a probe's own). */
    *finals = resultsIn(data, *used, finalResult);
    return static_cast<int>(answered);
}

uint32_t _ZQ_Engine_ModemErrorsIn(const uint8_t *data, uint32_t size)
{
    return resultsIn(data, size, errorResult);
}

int _ZQ_Engine_ModemProbeCode(int family, const char *const identity[3], uint32_t number,
                              char command[ZQ_ENGINE_MODEM_PROBE_COMMAND_MAX],
                              char answer[ZQ_ENGINE_MODEM_PROBE_ANSWER_MAX])
{
    static const char *const reads[ModemProbeFamilies][3] = {{"S3?", "S4?", "S5?"}, {"+GMI", "+GMM", "+GCAP"}};
    static const char *const values[3] = {"13", "10", "8"};
    static const uint32_t length[ModemProbeFamilies] = {10, 7};
    if (family < 0 || family >= ModemProbeFamilies)
        return 0;
    /* The reads a probe is made of: each answered by a line of its own. */
    const char *read[3], *value[3];
    uint32_t kinds = 0;
    for (uint32_t k = 0; k < 3; k++) {
        /* An identification line that is read otherwise (a parameter's
         * value, an indication, OK) or as another one makes no probe. */
        const char *v = family == ModemProbeParameters ? values[k] : identity[k];
        const uint8_t *line = reinterpret_cast<const uint8_t *>(v);
        const uint32_t n = v != nullptr ? static_cast<uint32_t>(strcspn(v, "\r\n")) : 0;
        bool unit = false;
        bool usable = n > 0 && v[n] == 0 && !indication(line, n, &unit) && strcmp(v, "OK") != 0;
        for (uint32_t j = 0; usable && family == ModemProbeIdentity && j < 3; j++)
            usable = !lineIs(line, n, values[j]);
        for (uint32_t j = 0; usable && j < kinds; j++)
            usable = !lineIs(line, n, value[j]) &&
                     !lineIs(reinterpret_cast<const uint8_t *>(value[j]), static_cast<uint32_t>(strlen(value[j])), v);
        if (usable) {
            read[kinds] = reads[family][k];
            value[kinds++] = v;
        }
    }
    if (kinds < 2)
        return 0;
    uint32_t digits[16];
    uint32_t rest = number;
    for (uint32_t i = length[family]; i-- > 0;) {
        digits[i] = rest % kinds;
        rest /= kinds;
    }
    if (rest != 0)
        return 0;
    /* The command line, within the 40 characters every V.250 modem takes
     * behind AT. */
    size_t at = 2, written = 0;
    memcpy(command, "AT", 2);
    for (uint32_t i = 0; i < length[family]; i++) {
        const char *separator = i > 0 && family == ModemProbeIdentity ? ";" : "";
        const size_t readSize = strlen(separator) + strlen(read[digits[i]]);
        const size_t valueSize = (i > 0 ? 1 : 0) + strlen(value[digits[i]]);
        if (at + readSize > 2 + 40 || written + valueSize >= ZQ_ENGINE_MODEM_PROBE_ANSWER_MAX)
            return 0;
        snprintf(command + at, ZQ_ENGINE_MODEM_PROBE_COMMAND_MAX - at, "%s%s", separator, read[digits[i]]);
        snprintf(answer + written, ZQ_ENGINE_MODEM_PROBE_ANSWER_MAX - written, "%s%s", i > 0 ? "\n" : "",
                 value[digits[i]]);
        at += readSize;
        written += valueSize;
    }
    memcpy(command + at, "\r\n", 3);
    return 1;
}

int _ZQ_Engine_ModemUnitOpen(const uint8_t *data, uint32_t size)
{
    static const char *const heads[] = {"+CMT:", "+CMTI:", "+CDS:", "+CDSI:", "+CBM:", "+CBMI:", "RING", "+CRING:"};
    bool unitDue = false; /* an indication's unit line is still to come */
    for (uint32_t at = 0;;) {
        const uint8_t *lf = at < size ? static_cast<const uint8_t *>(memchr(data + at, '\n', size - at)) : nullptr;
        const uint8_t *line = data + at;
        uint32_t n = lf != nullptr ? static_cast<uint32_t>(lf - line) : size - at;
        while (n > 0 && line[n - 1] == '\r')
            n--;
        while (n > 0 && line[0] == '\r') {
            line++;
            n--;
        }
        if (lf == nullptr) {
            /* The line begun: the unit's, or one that is or may become an
             * indication. */
            if (unitDue)
                return 1;
            for (const char *head : heads) {
                const uint32_t h = static_cast<uint32_t>(strlen(head));
                if (n > 0 && memcmp(line, head, n < h ? n : h) == 0)
                    return 1;
            }
            return 0;
        }
        at = static_cast<uint32_t>(lf - data) + 1;
        if (n == 0)
            continue;
        bool unit = false;
        if (unitDue)
            unitDue = false;
        else if (indication(line, n, &unit))
            unitDue = unit;
    }
}

int32_t _ZQ_Engine_ModemPromptAt(const uint8_t *data, uint32_t size)
{
    for (uint32_t i = 0; i + 2 <= size; i++)
        if ((i == 0 || data[i - 1] == '\n') && data[i] == '>' && data[i + 1] == ' ')
            return static_cast<int32_t>(i);
    return -1;
}
