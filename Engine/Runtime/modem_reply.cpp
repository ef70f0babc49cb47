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

/* Whether line (without its line end) is a number of value (leading zeros
 * allowed, as V.250 writes a parameter's three digits). */
bool numberIs(const uint8_t *line, uint32_t size, uint32_t value)
{
    if (size == 0 || size > 8)
        return false;
    uint32_t n = 0;
    for (uint32_t i = 0; i < size; i++) {
        if (line[i] < '0' || line[i] > '9')
            return false;
        n = n * 10 + (line[i] - '0');
    }
    return n == value;
}

bool startsWith(const uint8_t *line, uint32_t size, const char *head)
{
    const size_t n = strlen(head);
    return size >= n && memcmp(line, head, n) == 0;
}

}  // namespace

int _ZQ_Engine_ModemProbeEnd(const uint8_t *data, uint32_t size, uint32_t value, uint8_t *kept, uint32_t *keptLen,
                             uint32_t *used)
{
    *keptLen = 0;
    *used = 0;
    bool valueSeen = false, keepNext = false;
    uint32_t valueAt = 0;
    for (uint32_t at = 0; at < size;) {
        const uint8_t *lf = static_cast<const uint8_t *>(memchr(data + at, '\n', size - at));
        if (lf == nullptr)
            break;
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
         * is kept whole for the listeners. */
        const bool unit = startsWith(line, n, "+CMT:") || startsWith(line, n, "+CDS:") ||
                          startsWith(line, n, "+CBM:");
        if (keepNext || unit || startsWith(line, n, "+CMTI:") || startsWith(line, n, "+CDSI:") ||
            startsWith(line, n, "+CBMI:") || startsWith(line, n, "RING") || startsWith(line, n, "+CRING:")) {
            /* As the modem wrote them: the unit right behind its line. */
            if (!keepNext) {
                memcpy(kept + *keptLen, "\r\n", 2);
                *keptLen += 2;
            }
            memcpy(kept + *keptLen, line, n);
            memcpy(kept + *keptLen + n, "\r\n", 2);
            *keptLen += n + 2;
            keepNext = unit;
            valueSeen = false;
            continue;
        }
        if (valueSeen && n == 2 && line[0] == 'O' && line[1] == 'K')
            return 1;
        valueSeen = numberIs(line, n, value);
        valueAt = static_cast<uint32_t>(line - data);
    }
    /* The value read, its OK still to come: the value stays. */
    if (valueSeen)
        *used = valueAt;
    return 0;
}
