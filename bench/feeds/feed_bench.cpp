/* The feed reader's work on one feed file, for bench/feeds/run.sh to count
 * under callgrind. The file is read whole, then parsed PARSES times (default
 * 1), each time by a new reader, fed in the feed account's pieces (1 MiB,
 * then the body's end) as the account feeds a fetched body. Each parse is
 * one call of parseFeed, which the script has callgrind count alone
 * (--toggle-collect) and dump after each call. Each parse prints its items
 * and the bytes of their texts, so that the script can see both builds
 * read the same items.
 *
 *   feed_bench FILE [PARSES]
 *
 * It uses the reader's interface alone, so that an earlier tree builds it
 * as it is. */
#include <stdio.h>
#include <stdlib.h>

#include <fstream>
#include <sstream>
#include <string>

#include "email_rss_parser.h"

namespace {

/* The account's piece (kParsePiece of zq_email_rss_acts.cpp). */
constexpr size_t kPiece = 1u << 20;

struct Read {
    size_t items = 0, bytes = 0;
    bool ok = false;
};

/* One parse of the feed by a new reader. */
__attribute__((noinline)) Read parseFeed(const std::string &feed)
{
    Read r;
    ZQ_Email_RSSParser parser(nullptr, [&r](const ZQ_Email_RSSChannel &, const ZQ_Email_RSSItem &i) {
        r.items++;
        r.bytes += i.title.size() + i.link.size() + i.description.size() + i.author.size();
    });
    bool ok = true;
    for (size_t at = 0; ok && at < feed.size(); at += kPiece)
        ok = parser.Feed(feed.data() + at, feed.size() - at < kPiece ? feed.size() - at : kPiece);
    r.ok = ok && parser.BodyEnd();
    return r;
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        fprintf(stderr, "usage: %s FILE [PARSES]\n", argv[0]);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    const std::string feed = s.str();
    if (!in || feed.empty()) {
        fprintf(stderr, "%s: cannot be read\n", argv[1]);
        return 1;
    }
    const int parses = argc > 2 ? atoi(argv[2]) : 1;
    for (int i = 0; i < parses; i++) {
        const Read r = parseFeed(feed);
        printf("parse %d: %zu items, %zu bytes of text%s\n", i + 1, r.items, r.bytes, r.ok ? "" : ", failed");
        if (!r.ok)
            return 1;
    }
    return 0;
}
