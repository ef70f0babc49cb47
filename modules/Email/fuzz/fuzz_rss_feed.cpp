/* The feed reader: the input is a feed document as a server sends it,
 * fed in pieces of up to 4096 bytes as the body arrives; every item's
 * texts are touched. */
#include <stddef.h>
#include <stdint.h>

#include "email_rss_parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    size_t total = 0;
    ZQ_Email_RSSParser parser(nullptr, [&total](const ZQ_Email_RSSChannel &c, const ZQ_Email_RSSItem &i) {
        total += c.title.size() + c.link.size() + i.title.size() + i.link.size() + i.description.size();
    });
    const char *p = reinterpret_cast<const char *>(data);
    while (size > 0) {
        const size_t n = size < 4096 ? size : 4096;
        if (!parser.Feed(p, n))
            break;
        p += n;
        size -= n;
    }
    return total == static_cast<size_t>(-1);
}
