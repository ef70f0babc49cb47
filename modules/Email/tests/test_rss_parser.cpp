/* The feed reader over real-world shapes of RSS 2.0 documents (fixtures in
 * data/rss), fed whole and byte by byte; the media types read as feeds;
 * item ids. */
#include <stdio.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "email_rss.h"
#include "email_rss_parser.h"

namespace {

struct Got {
    std::string channel, channelLink, imageUrl, title, link, description, author;
    int32_t itemTime, channelTime;
};

std::string fixture(const std::string &name)
{
    std::ifstream in(std::string(ZQ_TEST_DATA_DIR) + "/rss/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

/* Every reported item (with title and link) of a document fed in pieces. */
std::vector<Got> parse(const std::string &doc, size_t piece, bool *ok = nullptr, const char *encoding = nullptr)
{
    std::vector<Got> out;
    ZQ_Email_RSSParser p(encoding, [&](const ZQ_Email_RSSChannel &c, const ZQ_Email_RSSItem &i) {
        if (i.hasTitle && i.hasLink)
            out.push_back({c.title, c.link, c.imageUrl, i.title, i.link, i.description, i.author, i.time.secs,
                           c.time.secs});
    });
    bool good = true;
    for (size_t at = 0; at < doc.size() && good; at += piece)
        good = p.Feed(doc.data() + at, std::min(piece, doc.size() - at));
    if (ok)
        *ok = good;
    return out;
}

TEST(RssParser, RealWorldShapesWholeAndByteByByte)
{
    for (size_t piece : {size_t(1), size_t(7), size_t(4096)}) {
        SCOPED_TRACE(piece);
        bool ok = false;
        std::vector<Got> g = parse(fixture("cdata.xml"), piece, &ok);
        ASSERT_TRUE(ok);
        ASSERT_EQ(g.size(), 2u);
        EXPECT_EQ(g[0].channel, "Harbour Notes");
        EXPECT_EQ(g[0].channelLink, "http://news.example.org/");
        EXPECT_EQ(g[0].imageUrl, "http://news.example.org/logo.png");
        EXPECT_EQ(g[0].title, "Tides & currents <this week>");
        EXPECT_EQ(g[0].description, "<p>High water at <b>06:12</b>.</p>");
        EXPECT_EQ(g[0].itemTime, 1031337000); /* Fri, 06 Sep 2002 18:30:00 GMT */
        EXPECT_EQ(g[1].title, "Ferry timetable");
        EXPECT_EQ(g[1].itemTime, 0);
        EXPECT_EQ(g[1].channelTime, 1031356801); /* Sat, 07 Sep 2002 00:00:01 GMT */

        g = parse(fixture("entities.xml"), piece, &ok);
        ASSERT_TRUE(ok);
        ASSERT_EQ(g.size(), 1u) << "no item without title or link";
        EXPECT_EQ(g[0].channel, "Caf\xC3\xA9 & Bar");
        EXPECT_EQ(g[0].title, "Soup & bread \xE2\x80\x93 \xE2\x82\xAC" "4");
        EXPECT_EQ(g[0].link, "http://cafe.example.net/menu?day=1&lang=en");
        EXPECT_EQ(g[0].description.rfind("<script>alert(1)</script>", 0), 0u);
        EXPECT_EQ(g[0].author, "chef@cafe.example.net (Chef)");

        g = parse(fixture("latin1.xml"), piece, &ok);
        ASSERT_TRUE(ok);
        ASSERT_EQ(g.size(), 1u);
        EXPECT_EQ(g[0].channel, "Z\xC3\xBCrcher Bl\xC3\xA4tter");
        EXPECT_EQ(g[0].title, "Gr\xC3\xBC\xC3\x9F" "e aus Z\xC3\xBCrich");
        EXPECT_EQ(g[0].itemTime, 1136192400); /* Mon, 02 Jan 2006 10:00:00 +0100 */

        g = parse(fixture("cp1252.xml"), piece, &ok);
        ASSERT_TRUE(ok);
        ASSERT_EQ(g.size(), 1u);
        EXPECT_EQ(g[0].title, "\xE2\x80\x9CSmart\xE2\x80\x9D quotes \xE2\x80\x93 \xE2\x82\xAC 5");

        /* Multibyte and stateful encodings (written by Python's codecs). */
        for (const char *name : {"shift_jis.xml", "iso-2022-jp.xml"}) {
            SCOPED_TRACE(name);
            g = parse(fixture(name), piece, &ok);
            ASSERT_TRUE(ok);
            ASSERT_EQ(g.size(), 1u);
            EXPECT_EQ(g[0].link, "http://news.example.jp/1");
            EXPECT_EQ(g[0].itemTime, 1797210000); /* Mon, 14 Dec 2026 10:00:00 +0900 */
        }
        EXPECT_EQ(parse(fixture("shift_jis.xml"), piece)[0].title, "\xE3\x82\xBD\xE3\x83\x95\xE3\x83\x88\xE8\xA1\xA8\xE7\xA4\xBA\xE3\x81\xAE\xE3\x83\x8B\xE3\x83\xA5\xE3\x83\xBC\xE3\x82\xB9 1");
        EXPECT_EQ(parse(fixture("iso-2022-jp.xml"), piece)[0].title, "\xE6\x97\xA5\xE6\x9C\xAC\xE3\x81\xAE\xE3\x83\x8B\xE3\x83\xA5\xE3\x83\xBC\xE3\x82\xB9 1");

        g = parse(fixture("atom.xml"), piece, &ok);
        EXPECT_TRUE(ok) << "another document element is no error";
        EXPECT_TRUE(g.empty());
    }
}

TEST(RssParser, PathsAndLimits)
{
    struct Case {
        const char *doc;
        size_t items;
        const char *title; /* of the first item */
    } cases[] = {
        /* an item directly in rss, prefixed names: ignored */
        {"<rss><item><title>a</title><link>l</link></item></rss>", 0, ""},
        {"<rss><channel><x:item><title>a</title><link>l</link></x:item></channel></rss>", 0, ""},
        /* an unknown element is transparent */
        {"<rss><channel><item><wrap><title>a</title></wrap><link>l</link></item></channel></rss>", 1, "a"},
        {"<rss><channel><item><title>a<b>b</b>c</title><link>l</link></item></channel></rss>", 1, "abc"},
        /* the same link twice: two items */
        {"<rss><channel><item><title>a</title><link>l</link></item><item><title>b</title><link>l</link></item>"
         "</channel></rss>",
         2, "a"},
        /* a cut document keeps its complete items, without an error */
        {"<rss><channel><item><title>a</title><link>l</link></item><item><title>b</ti", 1, "a"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.doc);
        bool ok = false;
        std::vector<Got> g = parse(c.doc, 3, &ok);
        EXPECT_TRUE(ok);
        ASSERT_EQ(g.size(), c.items);
        if (c.items > 0) {
            EXPECT_EQ(g[0].title, c.title);
        }
    }
    /* A text beyond the store is cut; the texts after it keep theirs. */
    const std::string big(20000, 'x');
    std::vector<Got> g =
        parse("<rss><channel><item><title>" + big + "</title><link>l</link></item></channel></rss>", 4096);
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].title.size(), ZQ_Email_RSSParser::kStoreBytes);
    EXPECT_EQ(g[0].link, "l");
}

TEST(RssParser, MalformedDocumentsFailWithAPlace)
{
    for (const char *doc : {"<rss><channel></rss>", "<rss>&bogus;</rss>", "\x01", "<rss><channel><item a='1' a='2'/>"}) {
        SCOPED_TRACE(doc);
        ZQ_Email_RSSParser p(nullptr, nullptr);
        EXPECT_FALSE(p.Feed(doc, strlen(doc)));
        EXPECT_STRNE(p.ErrorText(), "");
        EXPECT_GE(p.ErrorLine(), 1u);
        EXPECT_FALSE(p.Feed("<a/>", 4)) << "a failed reader stays failed";
    }
    /* An encoding no one knows is an error, not a crash. */
    const char doc[] = "<?xml version='1.0' encoding='X-NO-SUCH-SET'?><rss/>";
    ZQ_Email_RSSParser p(nullptr, nullptr);
    EXPECT_FALSE(p.Feed(doc, sizeof doc - 1));
}

/* A feed in each family of encodings (the encoded titles as Python's
 * codecs write them), declared in the prolog or given to the reader, fed
 * whole and byte by byte; the item link loses its surrounding blanks. */
TEST(RssParser, FeedsInEveryEncodingTheCharsetLayerReads)
{
    struct Case {
        const char *encoding;
        const char *title;  /* in the encoding */
        const char *utf8;   /* the same in UTF-8 */
    } cases[] = {
        {"EUC-KR", "\xBE\xC8\xB3\xE7\xC7\xCF\xBC\xBC\xBF\xE4 \xB4\xBA\xBD\xBA",
         "\xEC\x95\x88\xEB\x85\x95\xED\x95\x98\xEC\x84\xB8\xEC\x9A\x94 \xEB\x89\xB4\xEC\x8A\xA4"},
        {"KOI8-R", "\xEE\xCF\xD7\xCF\xD3\xD4\xC9 \xC4\xCE\xD1",
         "\xD0\x9D\xD0\xBE\xD0\xB2\xD0\xBE\xD1\x81\xD1\x82\xD0\xB8 \xD0\xB4\xD0\xBD\xD1\x8F"},
        {"windows-1251", "\xCD\xEE\xE2\xE8\xED\xE8 \xE4\xED\xFF",
         "\xD0\x9D\xD0\xBE\xD0\xB2\xD0\xB8\xD0\xBD\xD0\xB8 \xD0\xB4\xD0\xBD\xD1\x8F"},
        {"Shift_JIS", "\x83\x5C\x83t\x83g\x95\x5C\x8E\xA6\x82\xCC\x83j\x83\x85\x81[\x83X",
         "\xE3\x82\xBD\xE3\x83\x95\xE3\x83\x88\xE8\xA1\xA8\xE7\xA4\xBA\xE3\x81\xAE\xE3\x83\x8B\xE3\x83\xA5\xE3\x83\xBC\xE3\x82\xB9"},
        {"EUC-JP", "\x8F\xB0\xA1\xC6\xFC\xCB\xDC\xA4\xCE\xA5\xCB\xA5\xE5\xA1\xBC\xA5\xB9",
         "\xE4\xB8\x82\xE6\x97\xA5\xE6\x9C\xAC\xE3\x81\xAE\xE3\x83\x8B\xE3\x83\xA5\xE3\x83\xBC\xE3\x82\xB9"},
        {"GB2312", "\xBD\xF1\xC8\xD5\xD0\xC2\xCE\xC5",
         "\xE4\xBB\x8A\xE6\x97\xA5\xE6\x96\xB0\xE9\x97\xBB"},
        {"Big5", "\xA4\xB5\xA4\xE9\xB7s\xBB" "D",
         "\xE4\xBB\x8A\xE6\x97\xA5\xE6\x96\xB0\xE8\x81\x9E"},
        {"ISO-8859-2", "Zpr\xE1vy dne: \xA3\xF3" "d\xBC",
         "Zpr\xC3\xA1vy dne: \xC5\x81\xC3\xB3" "d\xC5\xBA"},
        {"ISO-8859-7", "\xC5\xE9\xE4\xDE\xF3\xE5\xE9\xF2 \xF4\xE7\xF2 \xE7\xEC\xDD\xF1\xE1\xF2",
         "\xCE\x95\xCE\xB9\xCE\xB4\xCE\xAE\xCF\x83\xCE\xB5\xCE\xB9\xCF\x82 \xCF\x84\xCE\xB7\xCF\x82 \xCE\xB7\xCE\xBC\xCE\xAD\xCF\x81\xCE\xB1\xCF\x82"},
        {"ISO-2022-JP", "\x1B$BF|K\x5C$N%K%e!<%9\x1B(B",
         "\xE6\x97\xA5\xE6\x9C\xAC\xE3\x81\xAE\xE3\x83\x8B\xE3\x83\xA5\xE3\x83\xBC\xE3\x82\xB9"},
        {"GB18030", "\xD0\xC2\xCE\xC5 \x95" "2\x82" "6 \xA2\xE3",
         "\xE6\x96\xB0\xE9\x97\xBB \xF0\xA0\x80\x80 \xE2\x82\xAC"},
    };
    for (const Case &c : cases) {
        for (bool declared : {true, false}) {
            const std::string doc = std::string(declared ? "<?xml version=\"1.0\" encoding=\"" : "<?xml version=\"1.0\"") +
                                    (declared ? c.encoding + std::string("\"") : "") +
                                    " ?>\n<rss version=\"2.0\"><channel><title>" + c.title +
                                    "</title><item><title>" + c.title + " 1</title><link>\n  http://news.example/1 \t\n"
                                    "</link></item></channel></rss>\n";
            for (size_t piece : {size_t(1), size_t(4096)}) {
                SCOPED_TRACE(std::string(c.encoding) + (declared ? " declared, piece " : " given, piece ") +
                             std::to_string(piece));
                bool ok = false;
                std::vector<Got> g = parse(doc, piece, &ok, declared ? nullptr : c.encoding);
                EXPECT_TRUE(ok);
                ASSERT_EQ(g.size(), 1u);
                EXPECT_EQ(g[0].channel, c.utf8);
                EXPECT_EQ(g[0].title, std::string(c.utf8) + " 1");
                EXPECT_EQ(g[0].link, "http://news.example/1");
            }
        }
    }
    /* A byte the encoding lacks becomes U+FFFD; the rest is read. */
    bool ok = false;
    std::vector<Got> g = parse("<?xml version='1.0' encoding='Shift_JIS'?><rss><channel><item><title>a\xFF" "b"
                               "</title><link>l</link></item></channel></rss>",
                               1, &ok);
    EXPECT_TRUE(ok);
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].title, "a\xEF\xBF\xBD" "b");
}

/* A document labelled ISO-8859-1 or US-ASCII, by any of their names, is
 * read as windows-1252 (as browsers read it: the WHATWG Encoding
 * standard's labels of windows-1252), its unassigned bytes as the
 * characters of their value; an encoding given to the reader is used as
 * given. The texts are in windows-1252 as Python's codecs write them. */
TEST(RssParser, Latin1AndAsciiLabelsAreReadAsWindows1252UnlessAnEncodingIsGiven)
{
    /* „Angebot“ – € 5 ™ … ‘a’ — Œ Größe */
    const std::string cp1252 = "\x84" "Angebot\x93 \x96 \x80 5 \x99 \x85 \x91" "a\x92 \x97 \x8C Gr\xF6\xDF" "e";
    const std::string asCp1252 = "\xE2\x80\x9E" "Angebot\xE2\x80\x9C \xE2\x80\x93 \xE2\x82\xAC 5 \xE2\x84\xA2 "
                                 "\xE2\x80\xA6 \xE2\x80\x98" "a\xE2\x80\x99 \xE2\x80\x94 \xC5\x92 Gr\xC3\xB6\xC3\x9F" "e";
    /* Each byte as ISO-8859-1 reads it: 0x80-0x9F are C1 controls. */
    const std::string asLatin1 = "\xC2\x84" "Angebot\xC2\x93 \xC2\x96 \xC2\x80 5 \xC2\x99 \xC2\x85 \xC2\x91" "a\xC2\x92 "
                                 "\xC2\x97 \xC2\x8C Gr\xC3\xB6\xC3\x9F" "e";
    /* The bytes windows-1252 leaves unassigned. */
    const std::string unassigned = "a\x81" "b\x8D" "c\x8F" "d\x90" "e\x9D" "f";
    const std::string asC1 = "a\xC2\x81" "b\xC2\x8D" "c\xC2\x8F" "d\xC2\x90" "e\xC2\x9D" "f";
    struct Case {
        const char *declared; /* "" for no declaration of an encoding */
        const char *given;    /* the encoding given to the reader, or nullptr */
        std::string text, utf8;
    } cases[] = {
        {"ISO-8859-1", nullptr, cp1252, asCp1252},     {"iso-8859-1", nullptr, cp1252, asCp1252},
        {"latin1", nullptr, cp1252, asCp1252},         {"l1", nullptr, cp1252, asCp1252},
        {"iso_8859-1", nullptr, cp1252, asCp1252},     {"iso8859-1", nullptr, cp1252, asCp1252},
        {"iso88591", nullptr, cp1252, asCp1252},       {"iso-ir-100", nullptr, cp1252, asCp1252},
        {"cp819", nullptr, cp1252, asCp1252},
        {"IBM819", nullptr, cp1252, asCp1252},         {"csISOLatin1", nullptr, cp1252, asCp1252},
        {"US-ASCII", nullptr, cp1252, asCp1252},       {"us-ascii", nullptr, cp1252, asCp1252},
        {"ascii", nullptr, cp1252, asCp1252},          {"ANSI_X3.4-1968", nullptr, cp1252, asCp1252},
        {"windows-1252", nullptr, cp1252, asCp1252},
        {"ISO-8859-1", nullptr, unassigned, asC1},     {"US-ASCII", nullptr, unassigned, asC1},
        /* Given: used as given, whatever the document declares. */
        {"ISO-8859-1", "ISO-8859-1", cp1252, asLatin1}, {"", "ISO-8859-1", cp1252, asLatin1},
        {"windows-1252", "latin1", cp1252, asLatin1},  {"ISO-8859-1", "windows-1252", cp1252, asCp1252},
        {"ISO-8859-1", "ISO-8859-1", unassigned, asC1},
        /* ISO-8859-15 is no name of ISO-8859-1: 0xA4 is the euro sign. */
        {"ISO-8859-15", nullptr, "5 \xA4", "5 \xE2\x82\xAC"},
    };
    for (const Case &c : cases) {
        const std::string doc = std::string("<?xml version=\"1.0\"") +
                                (*c.declared ? std::string(" encoding=\"") + c.declared + "\"" : "") +
                                "?>\n<rss version=\"2.0\"><channel><title>" + c.text + "</title><item><title>" +
                                c.text + "</title><link>http://news.example/1</link></item></channel></rss>\n";
        for (size_t piece : {size_t(1), size_t(4096)}) {
            SCOPED_TRACE(std::string("declared \"") + c.declared + "\", given " + (c.given ? c.given : "none") +
                         ", piece " + std::to_string(piece));
            bool ok = false;
            std::vector<Got> g = parse(doc, piece, &ok, c.given);
            EXPECT_TRUE(ok);
            ASSERT_EQ(g.size(), 1u);
            EXPECT_EQ(g[0].channel, c.utf8);
            EXPECT_EQ(g[0].title, c.utf8);
        }
    }
}

/* What a python3 program prints (its standard output's bytes). */
std::string python(const std::string &program)
{
    std::string out;
    FILE *p = popen(("python3 -c '" + program + "'").c_str(), "r");
    char buff[4096];
    size_t n;
    while (p != nullptr && (n = fread(buff, 1, sizeof buff, p)) > 0)
        out.append(buff, n);
    if (p != nullptr)
        pclose(p);
    return out;
}

/* Every byte of a document read as windows-1252 for its label is read as
 * Python's cp1252 codec decodes it, the bytes that codec leaves unassigned
 * as the characters of their value: the printable ASCII ones but "<" and
 * "&", then 0x80-0xFF, fed whole, in pieces and byte by byte; a text of
 * such characters beyond the store is cut at a character boundary; a
 * byte XML forbids ends the document where it stands, as it did read as
 * ISO-8859-1. */
TEST(RssParser, EveryByteReadAsWindows1252IsAsPythonsCp1252Codec)
{
    std::string bytes, hex;
    for (int b = 0x20; b <= 0xFF; b++) {
        if (b == '<' || b == '&')
            continue;
        bytes += static_cast<char>(b);
        static const char digits[] = "0123456789abcdef";
        hex += digits[b >> 4];
        hex += digits[b & 15];
    }
    const std::string expected = python("import sys\n"
                                        "out = \"\"\n"
                                        "for b in bytes.fromhex(\"" + hex + "\"):\n"
                                        "    try:\n"
                                        "        out += bytes([b]).decode(\"cp1252\")\n"
                                        "    except UnicodeDecodeError:\n"
                                        "        out += chr(b)\n"
                                        "sys.stdout.buffer.write(out.encode())");
    ASSERT_EQ(expected.substr(0, 3), " !\"") << "python3 runs";
    /* OSF00010001 is an alias of the system converter's alone. */
    for (const char *label : {"ISO-8859-1", "latin1", "US-ASCII", "OSF00010001"}) {
        const std::string doc = std::string("<?xml version=\"1.0\" encoding=\"") + label +
                                "\"?>\n<rss version=\"2.0\"><channel><title>" + bytes + "</title><item><title>" +
                                bytes + "</title><link>http://news.example/1</link></item></channel></rss>\n";
        for (size_t piece : {size_t(1), size_t(7), size_t(100), doc.size()}) {
            SCOPED_TRACE(std::string(label) + ", piece " + std::to_string(piece));
            bool ok = false;
            std::vector<Got> g = parse(doc, piece, &ok);
            EXPECT_TRUE(ok);
            ASSERT_EQ(g.size(), 1u);
            EXPECT_EQ(g[0].channel, expected);
            EXPECT_EQ(g[0].title, expected);
        }
    }

    /* 3,000 euro signs of 3 bytes each: 2,730 of them fill the store. */
    std::string euros;
    for (size_t i = 0; i < ZQ_Email_RSSParser::kStoreBytes / 3; i++)
        euros += "\xE2\x82\xAC";
    std::vector<Got> g = parse("<?xml version='1.0' encoding='ISO-8859-1'?><rss><channel><item><title>" +
                                   std::string(3000, '\x80') + "</title><link>l</link></item></channel></rss>",
                               4096);
    ASSERT_EQ(g.size(), 1u);
    EXPECT_EQ(g[0].title, euros);

    /* A control character: not well-formed, at its line and column. */
    const std::string bad = "<?xml version='1.0' encoding='ISO-8859-1'?>\n<rss><channel><item><title>\x93" "a\x01";
    for (size_t piece : {size_t(1), bad.size()}) {
        ZQ_Email_RSSParser p(nullptr, nullptr);
        bool ok = true;
        for (size_t at = 0; at < bad.size() && ok; at += piece)
            ok = p.Feed(bad.data() + at, std::min(piece, bad.size() - at));
        EXPECT_FALSE(ok);
        EXPECT_STREQ(p.ErrorText(), "not well-formed (invalid token)");
        EXPECT_EQ(p.ErrorLine(), 2u);
        EXPECT_EQ(p.ErrorColumn(), 29u);
    }
}

/* UTF-32 in either byte order, with its byte order mark or without: one
 * code point in four bytes. */
std::string utf32(const std::u32string &text, bool bigEndian, bool mark)
{
    std::string out;
    for (char32_t c : (mark ? U"\uFEFF" : U"") + text)
        for (int k = 0; k < 4; k++)
            out.push_back(static_cast<char>(c >> (bigEndian ? 24 - 8 * k : 8 * k)));
    return out;
}

/* Documents whose bytes the encoding does not allow, or in an encoding
 * expat does not read: the items come, a byte that cannot be decoded
 * becoming U+FFFD. */
TEST(RssParser, InvalidUtf8AndUtf32FeedsGiveTheirItems)
{
    const std::string body = "<rss version=\"2.0\"><channel><title>c</title><item><title>a\xFF" "b \xF0\x9F\x8E\x89 \xE2\x82"
                             "</title><link>l</link></item></channel></rss>\n";
    /* One for the byte, one for the cut sequence, as Python's decode with
     * "replace" makes them. */
    const std::string fixed = "a\xEF\xBF\xBD" "b \xF0\x9F\x8E\x89 \xEF\xBF\xBD";
    const std::u32string wide = U"<?xml version='1.0' encoding='UTF-32'?><rss version='2.0'><channel><title>c</title>"
                                U"<item><title>Party \U0001F389 \U00020000 caf\u00e9</title><link>l</link></item></channel></rss>";
    const std::string wideTitle = "Party \xF0\x9F\x8E\x89 \xF0\xA0\x80\x80 caf\xC3\xA9";
    struct Case {
        const char *name;
        std::string doc;
        const char *given;
        std::string title;
    } cases[] = {
        {"UTF-8 declared", "<?xml version='1.0' encoding='UTF-8'?>" + body, nullptr, fixed},
        {"utf-8 declared", "<?xml version='1.0' encoding='utf-8'?>" + body, nullptr, fixed},
        {"UTF-8 given", "<?xml version='1.0'?>" + body, "UTF-8", fixed},
        {"no declaration", body, nullptr, fixed},
        {"UTF-8 byte order mark", "\xEF\xBB\xBF<?xml version='1.0' encoding='UTF-8'?>" + body, nullptr, fixed},
        {"UTF-32BE with its mark", utf32(wide, true, true), nullptr, wideTitle},
        {"UTF-32LE with its mark", utf32(wide, false, true), nullptr, wideTitle},
        {"UTF-32BE without a mark", utf32(wide, true, false), nullptr, wideTitle},
        {"UTF-32LE without a mark", utf32(wide, false, false), nullptr, wideTitle},
        {"UTF-32 given", utf32(wide, false, true), "UTF-32", wideTitle},
    };
    for (const Case &c : cases) {
        for (size_t piece : {size_t(1), size_t(3), size_t(4096)}) {
            SCOPED_TRACE(std::string(c.name) + ", piece " + std::to_string(piece));
            bool ok = false;
            std::vector<Got> g = parse(c.doc, piece, &ok, c.given);
            EXPECT_TRUE(ok);
            ASSERT_EQ(g.size(), 1u);
            EXPECT_EQ(g[0].channel, "c");
            EXPECT_EQ(g[0].title, c.title);
        }
    }
}

TEST(RssParser, MediaTypesReadAsFeeds)
{
    struct Case {
        const char *type;
        bool feed;
    } cases[] = {
        {nullptr, true},           {"", true},
        {"text/xml", true},        {"text/rss", true},
        {"application/xml", true}, {"application/rss+xml", true},
        {"Application/RSS+XML", true}, {"application/atom+xml", true},
        {"text/html", false},      {"text/plain", false},
        {"application/json", false}, {"+xml", false},
        {"/+xml", false},          {"application/+xml", false},
    };
    for (const Case &c : cases)
        EXPECT_EQ(ZQ_Email_RSSFeedType(c.type), c.feed) << (c.type ? c.type : "(none)");
}

/* An item's link is kept as a URI, as RFC 3987 (3.1) maps an IRI to one
 * (its examples first); a link whose URI is longer than an id holds is
 * told apart by a digest of the whole. */
TEST(RssParser, ItemIdsAreTheLinksAsUris)
{
    const struct {
        std::string link, id;
    } cases[] = {
        {"http://www.example.org/D\xC3\xBCrst", "http://www.example.org/D%C3%BCrst"},
        {"http://www.example.org/red%09ros\xC3\xA9#red", "http://www.example.org/red%09ros%C3%A9#red"},
        {"http://xn--99zt52a.example.org/%e2%80%ae", "http://xn--99zt52a.example.org/%e2%80%ae"},
        {"https://ja.wikipedia.org/wiki/\xE6\x96\x87\xE5\xAD\x97", "https://ja.wikipedia.org/wiki/%E6%96%87%E5%AD%97"},
        {"http://a/b c\x7F", "http://a/b%20c%7F"},
        {"http://a/\xF0\x9F\x8E\x89", "http://a/%F0%9F%8E%89"},
        {std::string(127, 'a'), std::string(127, 'a')},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ZQ_Email_RSSItemId(c.link), c.id) << c.link;
    const std::string longA = "http://a/" + std::string(200, 'x') + "1", longB = "http://a/" + std::string(200, 'x') + "2";
    const std::string idA = ZQ_Email_RSSItemId(longA);
    EXPECT_LE(idA.size(), 127u);
    EXPECT_NE(idA, ZQ_Email_RSSItemId(longB));
    EXPECT_EQ(idA, ZQ_Email_RSSItemId(longA));
    EXPECT_EQ(idA.compare(0, 20, longA, 0, 20), 0) << "the start of the link shows";
    /* A cut never splits an escape. */
    const std::string wide = "http://a/" + std::string(50, 'x');
    std::string utf8;
    for (int i = 0; i < 40; i++)
        utf8 += "\xC3\xA9";
    for (const std::string &link : {wide + utf8, wide + "x" + utf8, wide + "xx" + utf8}) {
        const std::string id = ZQ_Email_RSSItemId(link), channel = ZQ_Email_RSSChannelLink(link);
        EXPECT_LE(id.size(), 127u);
        EXPECT_LE(channel.size(), 127u);
        const std::string start = id.substr(0, id.find(' '));
        for (const std::string *t : {&start, &channel})
            EXPECT_TRUE(t->size() < 3 || (t->back() != '%' && (*t)[t->size() - 2] != '%')) << *t;
    }
}

/* The id an earlier build gave an item (the link's first 127 characters,
 * one of ISO-8859-1 as its byte, every other character or byte that is no
 * UTF-8 as "?"), as Python's latin-1 encoding with "replace" writes it;
 * and the item link of an event, cut before a character, bytes that are
 * no UTF-8 standing alone. */
TEST(RssParser, EarlierIdsAndItemLinks)
{
    const struct {
        std::string link, earlier;
    } ids[] = {
        {"http://a/caf\xC3\xA9", "http://a/caf\xE9"},
        {"http://a/\xE6\x96\x87 \xF0\x9F\x8E\x89", "http://a/? ?"},
        {"http://a/\xC3", "http://a/?"},
        {"http://a/\xFF\xC3\xA9\xE6\x96", "http://a/?\xE9??"},
        {"http://a/" + std::string(200, 'x'), "http://a/" + std::string(118, 'x')},
        {std::string(126, 'a') + "\xE6\x96\x87" + "b", std::string(126, 'a') + "?"},
    };
    for (const auto &c : ids)
        EXPECT_EQ(ZQ_Email_RSSEarlierItemId(c.link), c.earlier) << c.link;
    const struct {
        std::string link, item;
    } links[] = {
        {"http://a/b c", "http://a/b%20c"},
        {std::string(511, 'a'), std::string(511, 'a')},
        {std::string(512, 'a'), std::string(511, 'a')},
        {std::string(503, 'a') + "\xE6\x96\x87", std::string(503, 'a')},
        {std::string(502, 'a') + "\xE6\x96\x87", std::string(502, 'a') + "%E6%96%87"},
        {std::string(505, 'a') + "\xFF\xFF\xE6", std::string(505, 'a') + "%FF%FF"},
    };
    for (const auto &c : links)
        EXPECT_EQ(ZQ_Email_RSSItemLink(c.link), c.item) << c.link.size();
}

}  // namespace

namespace {

/* The HTML part of an item of the entities fixture: its script, event
 * handler and javascript: link arrive as text, never as markup. */
TEST(RssHtml, FeedTextIsEscapedAndOnlyWebLinksBecomeHrefs)
{
    ZQ_Email_RSSChannel c;
    c.title = "Caf\xC3\xA9 <b>&</b>";
    c.imageUrl = "javascript:alert(4)";
    c.imageTitle = "logo";
    c.imageLink = "http://cafe.example.net/";
    ZQ_Email_RSSItem i;
    i.title = "<img src=x onerror=alert(5)>";
    i.link = "http://cafe.example.net/menu?day=1&lang=en\"onclick=\"alert(6)";
    i.description = "<script>alert(1)</script><a href=\"javascript:alert(3)\">menu</a>";
    const std::string h = ZQ_Email_RSSHtml(c, i);
    EXPECT_EQ(h, "<h3>Caf\xC3\xA9 &lt;b&gt;&amp;&lt;/b&gt;</h3>"
                 "<h4>&lt;img src=x onerror=alert(5)&gt;</h4>"
                 "&lt;script&gt;alert(1)&lt;/script&gt;&lt;a href=&quot;javascript:alert(3)&quot;&gt;menu&lt;/a&gt;"
                 "<p><a href=\"http://cafe.example.net/menu?day=1&amp;lang=en&quot;onclick=&quot;alert(6)\" "
                 "target=\"extra\">[source]</a>");
    i.link = " JavaScript:alert(7)";
    c.imageUrl = "https://cafe.example.net/logo.png";
    const std::string h2 = ZQ_Email_RSSHtml(c, i);
    EXPECT_EQ(h2.find("href=\" JavaScript"), std::string::npos);
    EXPECT_NE(h2.find("<p> JavaScript:alert(7)"), std::string::npos) << h2;
    EXPECT_NE(h2.find("<a href=\"http://cafe.example.net/\" target=\"extra\"><img "
                      "src=\"https://cafe.example.net/logo.png\" alt=\"logo\"></a>"),
              std::string::npos)
        << h2;
}

}  // namespace
