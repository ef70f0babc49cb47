/* The NNTP reply reader: the input is a server's byte stream, cut into
 * lines as the line reader cuts it; every line goes through the status,
 * GROUP and XHDR listing readers. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "email_nntp.h"
#include "fuzz_lines.h"

namespace {

void readLine(const char *line, uint32_t length)
{
    const int status = ZQ_Email_NNTPStatus(line, length);
    if (status != -1 && (status < 100 || status > 999))
        __builtin_trap();
    int count = 0, first = 0, last = 0;
    if (ZQ_Email_NNTPParseGroup(line, length, &count, &first, &last) == 0 && (count < 0 || first < 0 || last < 0))
        __builtin_trap();
    const char *text = length >= 2 && line[0] == '.' ? line + 1 : line;
    int nr = 0;
    char id[128];
    const int found = ZQ_Email_NNTPParseXhdr(text, length - static_cast<uint32_t>(text - line), &nr, id, 127);
    if (found >= 0 && nr <= 0)
        __builtin_trap();
    if (found == 1) {
        const size_t n = strlen(id);
        if (n == 0 || n > 127)
            __builtin_trap();
        for (size_t i = 0; i < n; i++)
            if (static_cast<unsigned char>(id[i]) <= ' ' || static_cast<unsigned char>(id[i]) >= 0x7F)
                __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    fuzzLines(data, size, readLine);
    return 0;
}
