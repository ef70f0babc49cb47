/* The FLAP frame reader and the TOC command reader over arbitrary received
 * bytes, the way a session meets them: frames one after another in a
 * buffer of 2048 bytes, each DATA frame taken apart, and its text quoted
 * back as a command argument. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "toc_frame.h"
#include "zq_status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static uint8_t buffer[2048];
    const size_t n = size < sizeof buffer ? size : sizeof buffer;
    memcpy(buffer, data, n);
    uint32_t parsed = 0;
    while (parsed < n) {
        ZQ_IM_TOCFrameView f;
        ZQ_RS rs = ZQ_IM_TOCFrameRead(buffer + parsed, static_cast<uint32_t>(n - parsed), sizeof buffer, &f);
        if (rs != ZQ_RSNoError)
            break;
        if (f.size < ZQ_IM_TOC_HEADER || f.size > n - parsed || f.data != buffer + parsed + ZQ_IM_TOC_HEADER)
            __builtin_trap();
        parsed += f.size;
        if (f.type != ZQ_IM_TOC_FRAME_DATA)
            continue;
        ZQ_IM_TOCCommand c;
        if (ZQ_IM_TOCCommandParse(f.data, f.length, &c) != ZQ_RSNoError)
            continue;
        if (c.kind == ZQ_IM_TOC_UPDATE_BUDDY && (c.nameLength == 0 || c.nameLength > ZQ_IM_TOC_NAME_MAX))
            __builtin_trap();
        if (c.name && (c.name < reinterpret_cast<const char *>(f.data) ||
                       c.name + c.nameLength > reinterpret_cast<const char *>(f.data) + f.length))
            __builtin_trap();
        if (c.text && c.text + c.textLength > reinterpret_cast<const char *>(f.data) + f.length)
            __builtin_trap();
        uint8_t out[2048];
        ZQ_IM_TOCWriter w{out, 0, sizeof out};
        if (c.text && ZQ_IM_TOCPutQuoted(&w, c.text, c.textLength) == ZQ_RSNoError) {
            for (uint32_t i = 0; i < w.used; i++)
                if (out[i] == '\r' || out[i] == '\n')
                    __builtin_trap();
        }
        ZQ_IM_TOCErrorText(c.code);
    }
    return 0;
}
