/* The fuzz targets of the line-based reply readers: the input is a
 * server's byte stream, cut into lines as the line reader cuts it (lines
 * of up to 4096 bytes; a longer one is passed over). */
#ifndef ZQ_FUZZ_LINES_H
#define ZQ_FUZZ_LINES_H

#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "zq_line.h"
#include "zq_status.h"

/* Hands every line of data to f(line, length): NUL-terminated, without
 * its CR LF. */
template <typename F>
void fuzzLines(const uint8_t *data, size_t size, F f)
{
    uint8_t buff[4098];
    ZQ_LineFramer framer;
    ZQ_LineFramer_Init(&framer, buff, sizeof buff, FALSE);
    size_t at = 0;
    for (;;) {
        char *line = nullptr;
        uint32_t length = 0;
        ZQ_RS rs = ZQ_LineFramer_Next(&framer, &line, &length);
        if (rs == ZQ_RSIncomplete) {
            if (at == size)
                break;
            uint32_t space = 0;
            uint8_t *to = ZQ_LineFramer_Space(&framer, &space);
            const size_t n = size - at < space ? size - at : space;
            memcpy(to, data + at, n);
            ZQ_LineFramer_Added(&framer, static_cast<uint32_t>(n));
            at += n;
            continue;
        }
        if (rs == ZQ_RSNoError)
            f(line, length);
    }
}

#endif
