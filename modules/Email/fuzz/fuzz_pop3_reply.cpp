/* The POP3 reply reader: the input is a server's byte stream, cut into
 * lines as the line reader cuts it; every line goes through the status,
 * STAT and UIDL readers. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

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
        std::string id;
        const size_t skip = length >= 2 && line[0] == '.' ? 1 : 0;
        /* Every id kept is one a reference holds: 1 to 127 bytes, no NUL. */
        if (ZQ_Email_POP3ParseUidl(line + skip, length - skip, &nr, &id) == 0 &&
            (id.empty() || id.size() > ZQ_EMAIL_POP3_ID_MAX || id.find('\0') != std::string::npos || nr <= 0))
            __builtin_trap();
    });
    return 0;
}
