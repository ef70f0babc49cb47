/* The MSN command reader over arbitrary received bytes, the way a session
 * meets them: commands one after another in a buffer of 2048 bytes, each
 * "MSG" payload taken apart into its head and body, and its content type
 * read; addresses of the XFR and RNG commands as well. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "msn_line.h"
#include "zq_status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static char buffer[2048];
    const uint32_t n = static_cast<uint32_t>(size < sizeof buffer ? size : sizeof buffer);
    memcpy(buffer, data, n);
    uint32_t parsed = 0;
    while (parsed < n) {
        ZQ_IM_MSNCommand c;
        if (ZQ_IM_MSNCommandRead(buffer + parsed, n - parsed, sizeof buffer, &c) != ZQ_RSNoError)
            break;
        if (c.size == 0 || c.size > n - parsed || c.line != buffer + parsed)
            __builtin_trap();
        parsed += c.size;
        if (c.payload != nullptr) {
            const char *type, *typeEnd, *body;
            uint32_t bodyLength;
            if (ZQ_IM_MSNMessageParse(c.payload, c.payloadLength, &type, &typeEnd, &body, &bodyLength) ==
                ZQ_RSNoError) {
                if (body + bodyLength != c.payload + c.payloadLength)
                    __builtin_trap();
                char media[64], charset[16];
                if (ZQ_IM_MSN_ContentTypeParse(type, typeEnd, media, charset) == ZQ_RSNoError &&
                    (strlen(media) >= 64 || strlen(charset) >= 16))
                    __builtin_trap();
            }
        }
        char line[2049];
        memcpy(line, c.line, c.lineLength);
        line[c.lineLength] = 0;
        char host[16];
        uint16_t port;
        if (ZQ_IM_MSNAddressParse(line, 1863, host, &port) == ZQ_RSNoError && strlen(host) > 15)
            __builtin_trap();
    }
    return 0;
}
