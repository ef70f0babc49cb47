/* The POP3 reply reader: the input is a server's byte stream, cut into
 * lines as the line reader cuts it; every line goes through the status,
 * STAT and UIDL readers. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "email_pop3.h"
#include "zq_line.h"
#include "zq_status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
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
        if (rs != ZQ_RSNoError)
            continue;
        ZQ_Email_POP3Positive(line, length);
        ZQ_Email_POP3Negative(line, length);
        int count = 0;
        unsigned long bytes = 0;
        ZQ_Email_POP3ParseStat(line, &count, &bytes);
        int nr = 0;
        char id[128];
        const char *text = length >= 2 && line[0] == '.' ? line + 1 : line;
        if (ZQ_Email_POP3ParseUidl(text, &nr, id, 127) == 0 && (strlen(id) > 127 || nr <= 0))
            __builtin_trap();
    }
    return 0;
}
