/* The feed reader: RSS 2.0 documents, fed in pieces as they arrive, to
 * one item record per `item` element of the channel.
 *
 * Elements are matched by their exact name, without namespaces, along the
 * path rss/channel/{title,link,description,pubDate,ttl,image/{url,title,
 * link},item/{title,link,description,pubDate,author}}; an unknown element
 * in between is transparent (its text belongs to the enclosing text
 * element), any other element is ignored. Texts arrive as UTF-8 whatever
 * the document's encoding: the one given to the reader, else the one its
 * XML declaration names, else UTF-8, UTF-16 or UTF-32 as its first bytes show.
 * A declaration that names ISO-8859-1 or US-ASCII, by any of their names
 * (ZQ_Charset_ReadAsWindows1252), is read as windows-1252, as browsers
 * read it, the five bytes windows-1252 leaves unassigned being the
 * characters of their value; an encoding given to the reader is used as
 * it is (ISO-8859-1 given is ISO-8859-1).
 * Every encoding the charset layer converts is read, UTF-32 with or
 * without its byte order mark included: a document in any but UTF-16 and
 * a given ISO-8859-1 or US-ASCII (which expat reads itself) is converted
 * to UTF-8 before expat parses it (one read as windows-1252 by the
 * reader's own table, the others by the charset layer), a byte sequence
 * that cannot be decoded
 * (in UTF-8 too: each maximal ill-formed part, as Python's decode with
 * "replace" does) becoming U+FFFD. Item links lose the
 * white space around them. Each text of the channel and of an item is
 * limited to kStoreBytes, cut at a character boundary. A document whose top element is not
 * `rss` gives no items and no error. */
#ifndef EMAIL_RSS_PARSER_H
#define EMAIL_RSS_PARSER_H

#include <stddef.h>
#include <stdint.h>

#include <functional>
#include <string>

#include "zq_iconv.h"
#include "zq_time.h"

struct XML_ParserStruct;

struct ZQ_Email_RSSChannel {
    std::string title, link, description;
    std::string imageUrl, imageTitle, imageLink;
    ZQ_Time time = {0, 0}; /* pubDate; zero when missing or unreadable */
    uint32_t ttl = 0;
};

struct ZQ_Email_RSSItem {
    std::string title, link, description, author;
    bool hasTitle = false, hasLink = false;
    ZQ_Time time = {0, 0};
};

class ZQ_Email_RSSParser {
public:
    static constexpr size_t kStoreBytes = 8192;
    using ItemHandler = std::function<void(const ZQ_Email_RSSChannel &, const ZQ_Email_RSSItem &)>;

    /* encoding: overrides the document's declaration when not empty, used
     * as it is. */
    ZQ_Email_RSSParser(const char *encoding, ItemHandler onItem);
    ~ZQ_Email_RSSParser();
    ZQ_Email_RSSParser(const ZQ_Email_RSSParser &) = delete;
    ZQ_Email_RSSParser &operator=(const ZQ_Email_RSSParser &) = delete;

    /* False on a syntax error (then Error* describe it; later feeds fail
     * too). The end of the body is not the end of the document: a cut
     * document keeps the items completed before the cut. */
    bool Feed(const char *bytes, size_t length);
    /* The body has ended: what the parser held back (expat defers parsing
     * a long token again until much more has come) is parsed now, still
     * not as the document's end. False as Feed. */
    bool BodyEnd();
    const char *ErrorText() const { return error_.c_str(); }
    unsigned long ErrorLine() const { return errorLine_; }
    unsigned long ErrorColumn() const { return errorColumn_; }

private:
    /* Whether the held first bytes show the document's encoding yet;
     * sets up the conversion when it is one expat does not read. */
    bool EncodingKnown();
    /* Converts the document from encoding to UTF-8 (an encoding the
     * charset layer lacks is left to expat, which reports it). */
    void ConvertFrom(const char *encoding);
    bool Parse(const char *bytes, size_t length);
    bool Convert(const char *bytes, size_t length);
    static void Start(void *self, const char *name, const char **atts);
    static void End(void *self, const char *name);
    static void Text(void *self, const char *text, int length);
    std::string *TextOf(int position);

    XML_ParserStruct *parser_;
    bool encodingKnown_ = false;
    std::string head_;              /* the first bytes, until the encoding is known */
    zq_iconv_t toUtf8_ = nullptr;   /* the document's encoding to UTF-8, when converted */
    bool utf8_ = false;             /* the document is UTF-8: checked, not converted */
    bool windows1252_ = false;      /* read as windows-1252 for its ISO-8859-1 or US-ASCII label: converted here */
    std::string cut_;               /* a multibyte sequence cut by the end of a feed */
    ItemHandler onItem_;
    int current_ = 0;
    ZQ_Email_RSSChannel channel_;
    ZQ_Email_RSSItem item_;
    std::string scratch_; /* pubDate and ttl texts */
    bool failed_ = false;
    std::string error_;
    unsigned long errorLine_ = 0, errorColumn_ = 0;
};

#endif
