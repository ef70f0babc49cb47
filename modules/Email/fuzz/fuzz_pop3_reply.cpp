/* The POP3 reply reader: the input is a server's byte stream, cut into
 * lines as the line reader cuts it; every line goes through the status,
 * STAT and UIDL readers. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "email_pop3.h"
#include "fuzz_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzLines(data, size, [](const char *line, uint32_t length) {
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
    });
    return 0;
}
