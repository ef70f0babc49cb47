/* MSN command lines and message heads. */
#include "msn_line.h"

#include <string.h>
#include <strings.h>

#include "zq_status.h"

namespace {

// Parses text from the servers without allocating: it cuts one command out of the received bytes,
// splits an address, and takes a message payload apart. A MSG payload goes first through
// ZQ_IM_MSNMessageParse, whose Content-Type range is then the input of ZQ_IM_MSN_ContentTypeParse.
// Command and payload results point into the caller's bytes and last only as long as those do,
// while host, media type and charset are copied out with a terminator.
bool digit(char c)
{
    return c >= '0' && c <= '9';
}

}  // namespace

// The result may be used only on ZQ_RSNoError: while a payload is incomplete the line fields are
// already filled, but size does not count the payload yet.
ZQ_RS ZQ_IM_MSNCommandRead(const char *bytes, uint32_t avail, uint32_t limit, ZQ_IM_MSNCommand *c)
{
    memset(c, 0, sizeof *c);
    const char *end = nullptr;
    // Written as i + 1 < avail because avail - 1 would wrap around for an empty buffer.
    for (uint32_t i = 0; i + 1 < avail; i++)
        if (bytes[i] == '\r' && bytes[i + 1] == '\n') {
            end = bytes + i;
            break;
        }
    if (end == nullptr)
        return avail >= limit ? ZQ_RSInvalidPDU : ZQ_RSOperationPending;
    c->line = bytes;
    c->lineLength = static_cast<uint32_t>(end - bytes);
    c->size = c->lineLength + 2;
    // "911 5" sets this, "USR 5 OK" does not; the command is still returned as whole, so the
    // caller must test the flag.
    c->error = c->lineLength >= 3 && digit(bytes[0]) && digit(bytes[1]) && digit(bytes[2]);
    if (c->lineLength >= 4 && memcmp(bytes, "MSG ", 4) == 0) {
        /* The payload length ends the line. */
        const char *p = end;
        // Walks back over the digits at the end of the line. The line begins with "MSG ", so the
        // walk stops inside it and p[-1] can be read.
        while (p > bytes && digit(p[-1]))
            p--;
        // At most 9 digits, so the largest value, 999999999, fits into 32 bits.
        if (p == end || p[-1] != ' ' || end - p > 9)
            return ZQ_RSInvalidPDU;
        uint32_t n = 0;
        for (; p < end; p++)
            n = n * 10 + static_cast<uint32_t>(*p - '0');
        // Testing n alone first keeps the sum from wrapping.
        if (n > limit || c->size + n > limit)
            return ZQ_RSInvalidPDU;
        if (avail < c->size + n)
            return ZQ_RSOperationPending;
        c->payload = bytes + c->size;
        c->payloadLength = n;
        // For "MSG 4 N 133" the line has 11 bytes, size is 13 with CR LF and becomes 146 with the
        // payload.
        c->size += n;
    }
    return ZQ_RSNoError;
}

ZQ_RS ZQ_IM_MSNAddressParse(const char *text, uint16_t defaultPort, char host[16], uint16_t *port)
{
    const char *colon = strchr(text, ':');
    const size_t n = colon ? static_cast<size_t>(colon - text) : strlen(text);
    if (n == 0 || n > 15)
        return ZQ_RSInvalidPDU;
    memcpy(host, text, n);
    host[n] = 0;
    *port = defaultPort;
    if (colon) {
        unsigned long v = 0;
        const char *p = colon + 1;
        if (*p == 0)
            return ZQ_RSInvalidPDU;
        for (; *p; p++) {
            // Checked at each digit, so v never exceeds 65535 before the next multiplication and a
            // long digit string can't overflow it.
            if (!digit(*p) || (v = v * 10 + static_cast<unsigned long>(*p - '0')) > 65535)
                return ZQ_RSInvalidPDU;
        }
        *port = static_cast<uint16_t>(v);
    }
    return ZQ_RSNoError;
}

ZQ_RS ZQ_IM_MSN_ContentTypeParse(const char *value, const char *end, char *mediaType, char *charset)
{
    auto skip = [](char c) { return c == ' ' || c == '\t' || c == '"'; };
    const char *semi = static_cast<const char *>(memchr(value, ';', static_cast<size_t>(end - value)));
    const char *tEnd = semi ? semi : end;
    const char *t = value;
    while (t < tEnd && skip(*t))
        t++;
    while (tEnd > t && skip(tEnd[-1]))
        tEnd--;
    // Nothing but blanks and quotes counts as an empty type.
    if (t == tEnd)
        return ZQ_RSInvalidPDU;
    if (tEnd - t >= 64)
        return ZQ_RSBufferOverflow;
    memcpy(mediaType, t, static_cast<size_t>(tEnd - t));
    mediaType[tEnd - t] = 0;
    // Set first, so it stands when no charset parameter follows; a later charset replaces an
    // earlier one.
    strcpy(charset, "US-ASCII");
    // Each round starts on a ';' and steps over it. "text/plain; charset=UTF-8" takes one round,
    // while a ';' at the very end leaves an empty parameter, which is refused for lack of '='.
    for (const char *p = semi; p != nullptr && p < end;) {
        p++;
        while (p < end && (*p == ' ' || *p == '\t'))
            p++;
        const char *next = static_cast<const char *>(memchr(p, ';', static_cast<size_t>(end - p)));
        const char *pEnd = next ? next : end;
        const char *eq = static_cast<const char *>(memchr(p, '=', static_cast<size_t>(pEnd - p)));
        if (eq == nullptr)
            return ZQ_RSInvalidPDU;
        const char *nEnd = eq;
        while (nEnd > p && (nEnd[-1] == ' ' || nEnd[-1] == '\t'))
            nEnd--;
        const size_t nameLength = static_cast<size_t>(nEnd - p);
        if (nameLength > 0 && nameLength <= 7 && strncasecmp(p, "charset", nameLength) == 0) {
            const char *v = eq + 1;
            while (v < pEnd && (*v == ' ' || *v == '\t'))
                v++;
            const char *vEnd = v;
            while (vEnd < pEnd && *vEnd != ' ' && *vEnd != '\t')
                vEnd++;
            // 15 characters and the terminator fill the 16 bytes of charset.
            if (vEnd - v >= 16)
                return ZQ_RSBufferOverflow;
            memcpy(charset, v, static_cast<size_t>(vEnd - v));
            charset[vEnd - v] = 0;
        }
        p = next;
    }
    return ZQ_RSNoError;
}

ZQ_RS ZQ_IM_MSNMessageParse(const char *payload, uint32_t length, const char **typeValue, const char **typeEnd,
                            const char **body, uint32_t *bodyLength)
{
    *typeValue = *typeEnd = nullptr;
    const char *end = payload + length;
    const char *p = payload;
    for (;;) {
        const char *eol = p;
        while (eol < end && *eol != '\r' && *eol != '\n')
            eol++;
        if (eol >= end)
            return ZQ_RSInvalidPDU; /* no empty line */
        // A lone CR or LF ends a line too, so the step is 2 bytes for CR LF and 1 otherwise.
        if (eol == p) {
            /* The empty line: the body follows its line end. */
            const char *b = eol + ((end - eol >= 2 && eol[0] == '\r' && eol[1] == '\n') ? 2 : 1);
            *body = b;
            *bodyLength = static_cast<uint32_t>(end - b);
            // Equal pointers tell the caller that there is no type; a Content-Type header with an
            // empty value gives the same result.
            if (*typeValue == nullptr)
                *typeValue = *typeEnd = b;
            return ZQ_RSNoError;
        }
        const char *colon = static_cast<const char *>(memchr(p, ':', static_cast<size_t>(eol - p)));
        if (colon == nullptr)
            return ZQ_RSInvalidPDU;
        // 12 is the length of the name, so longer names that begin alike don't match. With several
        // such headers the last one counts.
        if (colon - p == 12 && strncasecmp(p, "content-type", 12) == 0) {
            const char *v = colon + 1;
            while (v < eol && (*v == ' ' || *v == '\t'))
                v++;
            *typeValue = v;
            *typeEnd = eol;
        }
        p = eol + ((end - eol >= 2 && eol[0] == '\r' && eol[1] == '\n') ? 2 : 1);
    }
}
