/* FLAP frames and TOC command text. */
#include "toc_frame.h"

#include <string.h>

#include "zq_status.h"

namespace {

// Reads and writes FLAP frames and the command text inside them, without any connection state of
// its own. Reading goes in two steps: ZQ_IM_TOCFrameRead finds one frame in a byte buffer, then
// ZQ_IM_TOCCommandParse splits its data; both hand out pointers into the caller's bytes. Writing
// goes through a ZQ_IM_TOCWriter: start the frame, put the pieces, then finish it, which fills in
// the length. A put that fails leaves the writer's used count as it was.
const char kRoast[] = "Tic/Toc";

/* The data up to its first NUL byte. */
uint32_t textLength(const uint8_t *data, uint32_t length)
{
    const void *nul = memchr(data, 0, length);
    return nul ? static_cast<uint32_t>(static_cast<const uint8_t *>(nul) - data) : length;
}

const char *findColon(const char *p, const char *end)
{
    const void *c = memchr(p, ':', static_cast<size_t>(end - p));
    return static_cast<const char *>(c);
}

bool hasLineEnd(const char *text)
{
    return strpbrk(text, "\r\n") != nullptr;
}

}  // namespace

// Pending means that more bytes may complete the frame; invalid means that they cannot. A header
// 2A 02 00 05 00 0E gives type 2, sequence 5, length 14 and size 20, so 12 available bytes are
// still pending.
ZQ_RS ZQ_IM_TOCFrameRead(const uint8_t *bytes, uint32_t avail, uint32_t limit, ZQ_IM_TOCFrameView *frame)
{
    if (avail == 0)
        return ZQ_RSOperationPending;
    // Tested on the first byte alone, so a stream that is out of step fails at once and does not
    // wait for a full header.
    if (bytes[0] != '*')
        return ZQ_RSInvalidPDU;
    if (avail < ZQ_IM_TOC_HEADER)
        return ZQ_RSOperationPending;
    const uint32_t length = static_cast<uint32_t>(bytes[4]) << 8 | bytes[5];
    // A frame larger than the caller's whole buffer could never become complete, so waiting for it
    // would stall.
    if (ZQ_IM_TOC_HEADER + length > limit)
        return ZQ_RSInvalidPDU;
    if (avail < ZQ_IM_TOC_HEADER + length)
        return ZQ_RSOperationPending;
    frame->type = bytes[1];
    frame->sequence = static_cast<uint16_t>(bytes[2] << 8 | bytes[3]);
    frame->data = bytes + ZQ_IM_TOC_HEADER;
    frame->length = length;
    frame->size = ZQ_IM_TOC_HEADER + length;
    return ZQ_RSNoError;
}

// Names and texts in the result are not terminated and stay valid only as long as data does.
// Unknown commands with a colon succeed as ZQ_IM_TOC_OTHER; PAUSE is the one command accepted
// without a colon.
ZQ_RS ZQ_IM_TOCCommandParse(const uint8_t *data, uint32_t length, ZQ_IM_TOCCommand *command)
{
    memset(command, 0, sizeof *command);
    const char *p = reinterpret_cast<const char *>(data);
    const char *end = p + textLength(data, length);
    const char *colon = findColon(p, end);
    if (colon == nullptr) {
        if (end - p == 5 && memcmp(p, "PAUSE", 5) == 0) {
            command->kind = ZQ_IM_TOC_PAUSE;
            return ZQ_RSNoError;
        }
        return ZQ_RSInvalidPDU;
    }
    const size_t cmdLength = static_cast<size_t>(colon - p);
    auto is = [&](const char *name) { return strlen(name) == cmdLength && memcmp(p, name, cmdLength) == 0; };
    const char *rest = colon + 1;
    if (is("SIGN_ON")) {
        command->kind = ZQ_IM_TOC_SIGN_ON;
        return ZQ_RSNoError;
    }
    if (is("IM_IN")) {
        const char *c = findColon(rest, end);
        // The length test comes first so that c[1] and c[2] can be read. "IM_IN:joe:F:hi: there"
        // gives the name joe and the text "hi: there": later colons belong to the message, which
        // may also be empty.
        if (c == nullptr || end - c < 3 || (c[1] != 'T' && c[1] != 'F') || c[2] != ':')
            return ZQ_RSInvalidPDU;
        command->kind = ZQ_IM_TOC_IM_IN;
        command->name = rest;
        command->nameLength = static_cast<uint32_t>(c - rest);
        // An overlong sender is cut so that the message still arrives, whereas UPDATE_BUDDY
        // rejects an overlong or empty name.
        if (command->nameLength > ZQ_IM_TOC_SENDER_MAX)
            command->nameLength = ZQ_IM_TOC_SENDER_MAX;
        command->text = c + 3;
        command->textLength = static_cast<uint32_t>(end - (c + 3));
        return ZQ_RSNoError;
    }
    if (is("UPDATE_BUDDY")) {
        const char *c = findColon(rest, end);
        if (c == nullptr || end - c < 3 || (c[1] != 'T' && c[1] != 'F') || c[2] != ':')
            return ZQ_RSInvalidPDU;
        if (c - rest == 0 || c - rest > ZQ_IM_TOC_NAME_MAX)
            return ZQ_RSInvalidPDU;
        command->kind = ZQ_IM_TOC_UPDATE_BUDDY;
        command->name = rest;
        command->nameLength = static_cast<uint32_t>(c - rest);
        command->online = c[1] == 'T';
        return ZQ_RSNoError;
    }
    if (is("ERROR")) {
        if (end - rest < 3)
            return ZQ_RSInvalidPDU;
        int code = 0;
        for (int i = 0; i < 3; i++) {
            if (rest[i] < '0' || rest[i] > '9')
                return ZQ_RSInvalidPDU;
            code = code * 10 + (rest[i] - '0');
        }
        command->kind = ZQ_IM_TOC_ERROR;
        command->code = code;
        // "ERROR:901:joe" gives code 901 and the parameter joe. A colon with nothing after it
        // counts as no parameter.
        if (end - rest > 4 && rest[3] == ':') {
            command->hasParam = 1;
            command->text = rest + 4;
            command->textLength = static_cast<uint32_t>(end - (rest + 4));
        }
        return ZQ_RSNoError;
    }
    command->kind = ZQ_IM_TOC_OTHER;
    return ZQ_RSNoError;
}

const char *ZQ_IM_TOCErrorText(int code)
{
    static const struct {
        int code;
        const char *text;
    } texts[] = {
        {901, "Error, currently not available"},
        {902, "Warning, currently not available"},
        {903, "Server speed limit exceeded, messages dropped"},
        {911, "Error validating input, protocol error"},
        {912, "Invalid account"},
        {913, "Error encountered while processing request"},
        {914, "Service unavailable"},
        {950, "Chat is unavailable"},
        {960, "Sending too fast"},
        {961, "Incoming message dropped, it was too big"},
        {962, "Incoming message dropped, it was too fast"},
        {970, "Failure"},
        {971, "Too many matches"},
        {972, "Need more qualifiers"},
        {973, "Directory service temporarily unavailable"},
        {974, "Email lookup restricted"},
        {975, "Keyword ignored"},
        {976, "No keywords"},
        {977, "Language not supported"},
        {978, "Country not supported"},
        {979, "Unknown failure"},
        {980, "Incorrect nickname or password"},
        {981, "Service temporarily unavailable"},
        {982, "Your warning level is too high"},
        {983, "Connecting and disconnecting too frequently"},
        {989, "Unknown signon error uccurred"},
    };
    for (const auto &t : texts)
        if (t.code == code)
            return t.text;
    return "Unknown error code";
}

ZQ_RS ZQ_IM_TOCPutRaw(ZQ_IM_TOCWriter *w, const void *bytes, uint32_t length)
{
    // Subtracting avoids the overflow that used + length could have; it relies on used never
    // exceeding size.
    if (length > w->size - w->used)
        return ZQ_RSBufferOverflow;
    if (length != 0)
        memcpy(w->buffer + w->used, bytes, length);
    w->used += length;
    return ZQ_RSNoError;
}

// Writes the name without spaces and tabs and with ASCII capitals lowered, so "Joe User" becomes
// "joeuser". A line end is refused.
ZQ_RS ZQ_IM_TOCPutName(ZQ_IM_TOCWriter *w, const char *name)
{
    if (hasLineEnd(name))
        return ZQ_RSInvalidParameter;
    const uint32_t start = w->used;
    for (const char *p = name; *p; p++) {
        if (*p == ' ' || *p == '\t')
            continue;
        char c = (*p >= 'A' && *p <= 'Z') ? static_cast<char>(*p - 'A' + 'a') : *p;
        if (ZQ_IM_TOCPutRaw(w, &c, 1) != ZQ_RSNoError) {
            w->used = start;
            return ZQ_RSBufferOverflow;
        }
    }
    return ZQ_RSNoError;
}

// XORs each byte with the repeating 7-character kRoast and writes it as two hex digits after "0x".
// For "ab", 61 ^ 54 is 35 and 62 ^ 69 is 0b, giving "0x350b". The limit of 31 characters matches
// the size of out.
ZQ_RS ZQ_IM_TOCPutRoasted(ZQ_IM_TOCWriter *w, const char *password)
{
    const size_t n = strlen(password);
    if (n > 31)
        return ZQ_RSBufferOverflow;
    if (hasLineEnd(password))
        return ZQ_RSInvalidParameter;
    static const char hex[] = "0123456789abcdef";
    char out[2 + 2 * 31];
    out[0] = '0';
    out[1] = 'x';
    for (size_t i = 0; i < n; i++) {
        const uint8_t b = static_cast<uint8_t>(password[i]) ^ static_cast<uint8_t>(kRoast[i % 7]);
        out[2 + 2 * i] = hex[b >> 4];
        out[3 + 2 * i] = hex[b & 15];
    }
    return ZQ_IM_TOCPutRaw(w, out, static_cast<uint32_t>(2 + 2 * n));
}

// Stops at length or at a NUL, whichever comes first. The pieces are put one by one, so on
// overflow used is set back to drop the partial text.
ZQ_RS ZQ_IM_TOCPutQuoted(ZQ_IM_TOCWriter *w, const char *text, uint32_t length)
{
    const uint32_t start = w->used;
    ZQ_RS rs = ZQ_IM_TOCPutRaw(w, "\"", 1);
    for (uint32_t i = 0; rs == ZQ_RSNoError && i < length && text[i] != 0; i++) {
        const char c = text[i];
        if (c == '\r' || c == '\n') {
            // CR LF counts as one line end and gives a single <BR>, as does a lone CR or LF.
            if (c == '\r' && i + 1 < length && text[i + 1] == '\n')
                i++;
            rs = ZQ_IM_TOCPutRaw(w, "<BR>", 4);
            continue;
        }
        // These characters get a backslash in front, so a quote in the text does not end the
        // argument. The loop condition keeps NUL out, which strchr would otherwise match.
        if (strchr("${}[]()\"\\", c) != nullptr)
            rs = ZQ_IM_TOCPutRaw(w, "\\", 1);
        if (rs == ZQ_RSNoError)
            rs = ZQ_IM_TOCPutRaw(w, &c, 1);
    }
    if (rs == ZQ_RSNoError)
        rs = ZQ_IM_TOCPutRaw(w, "\"", 1);
    if (rs != ZQ_RSNoError)
        w->used = start;
    return rs;
}

ZQ_RS ZQ_IM_TOCPutUnchanged(ZQ_IM_TOCWriter *w, const char *text)
{
    if (hasLineEnd(text))
        return ZQ_RSInvalidParameter;
    return ZQ_IM_TOCPutRaw(w, text, static_cast<uint32_t>(strlen(text)));
}

// Discards whatever the writer held. The two length bytes stay zero until ZQ_IM_TOCFinishFrame.
ZQ_RS ZQ_IM_TOCStartFrame(ZQ_IM_TOCWriter *w, uint8_t type, uint16_t sequence)
{
    w->used = 0;
    const uint8_t head[ZQ_IM_TOC_HEADER] = {'*', type, static_cast<uint8_t>(sequence >> 8),
                                            static_cast<uint8_t>(sequence & 0xFF), 0, 0};
    return ZQ_IM_TOCPutRaw(w, head, sizeof head);
}

// Must follow the last put, since the length is taken from used at this moment and leaves out the
// header: 20 bytes used give 14.
void ZQ_IM_TOCFinishFrame(ZQ_IM_TOCWriter *w)
{
    const uint32_t length = w->used - ZQ_IM_TOC_HEADER;
    w->buffer[4] = static_cast<uint8_t>(length >> 8);
    w->buffer[5] = static_cast<uint8_t>(length & 0xFF);
}
