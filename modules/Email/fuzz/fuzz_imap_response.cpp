/* The IMAP reply reader: the input is a server's byte stream, read line by
 * line up to the tagged line as the client reads a reply; every literal
 * goes through the Message-ID reader. */
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include "email_imap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const char *p = reinterpret_cast<const char *>(data);
    const char *end = p + size;
    for (;;) {
        ZQ_Email_IMAPLine line;
        ZQ_RS rs = ZQ_Email_IMAPLineRead("A001", p, end, &line);
        if (line.lit != nullptr) {
            if (line.lit < p || line.lit > end)
                __builtin_trap();
            size_t have = static_cast<size_t>(end - line.lit);
            char id[128];
            if (ZQ_Email_IMAPMessageId(line.lit, have < line.litBytes ? have : line.litBytes, id, 127) == 1 &&
                (id[0] == 0 || strlen(id) > 127))
                __builtin_trap();
        }
        if (rs != ZQ_RSNoError || line.tagged)
            break;
        if (line.next <= p || line.next > end || line.end < line.text)
            __builtin_trap();
        p = line.next;
    }
    return 0;
}
