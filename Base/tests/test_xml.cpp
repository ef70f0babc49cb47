// The XML writer and reader. Escaped text is checked against expat itself
// (an independent reading): what the writer puts into an attribute or an
// element must read back as it was given.
#include "zq_status.h"
#include "zq_xml.h"

#include <errno.h>
#include <expat.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using zq_xml::kEscapeCr;
using zq_xml::kEscapeTabLf;
using zq_xml::kEscapeUtf8;

namespace {

// The tests pin the exact output of the XML writer and the events, error places and limits of the
// reader. Text goes out through Escape or a Writer and is compared with literal strings or with
// what expat reads back. Documents come in through a Recorder, whose handlers turn callbacks into
// strings, so that a whole parse is compared as one list. A reader that has failed or was stopped
// keeps its status, so a new Recorder is made for each document. The file tests share a fixture
// that gives each of them its own temporary directory.
const unsigned kAll = kEscapeCr | kEscapeTabLf | kEscapeUtf8;

// Starts from an empty string, so the result is just what Escape wrote. The text is passed as a C
// string, so a NUL inside it would end it early.
std::string Escaped(const std::string &text, unsigned flags)
{
    std::string out;
    zq_xml::Escape(out, text.c_str(), flags);
    return out;
}

// One row of a table of cases. Both texts are C strings, so a row cannot hold a NUL character.
struct EscapeCase {
    const char *text;
    unsigned flags;
    const char *escaped;
};

TEST(XmlEscape, SpecialCharactersAsTheFivePredefinedEntities)
{
    // XML 1.0, section 4.6: amp, lt, gt, quot and apos, whatever the flags.
    for (unsigned flags : std::vector<unsigned>{0, kEscapeCr, kEscapeTabLf, kEscapeUtf8, kAll}) {
        EXPECT_EQ(Escaped("&", flags), "&amp;");
        EXPECT_EQ(Escaped("<", flags), "&lt;");
        EXPECT_EQ(Escaped(">", flags), "&gt;");
        EXPECT_EQ(Escaped("\"", flags), "&quot;");
        EXPECT_EQ(Escaped("'", flags), "&apos;");
        EXPECT_EQ(Escaped("a<b>&\"c'd", flags), "a&lt;b&gt;&amp;&quot;c&apos;d");
        // The input is text, not markup: an ampersand that already looks like an entity is escaped
        // again, so that a reader gets the five characters back.
        EXPECT_EQ(Escaped("&amp;", flags), "&amp;amp;");
    }
}

TEST(XmlEscape, QuotesAsCharacterReferences)
{
    // XML 1.0, section 4.1: "&#x22;" and "&#x27;" stand for the two quotes
    // as well as the entities do; the other three stay entities.
    const unsigned refs = zq_xml::kEscapeQuoteRefs;
    EXPECT_EQ(Escaped("a<b>&\"c'd", refs), "a&lt;b&gt;&amp;&#x22;c&#x27;d");
    // The flags combine: the quote becomes a hexadecimal reference, the carriage return a decimal
    // one.
    EXPECT_EQ(Escaped("\"\r", refs | kEscapeCr), "&#x22;&#13;");
}

TEST(XmlWriter, RawTextAndClearedBuffer)
{
    // Only the quote and the line end are changed; the indent keeps its default, the three spaces
    // expected before p below.
    zq_xml::Style style;
    style.quote = '"';
    style.lineEnd = "\r\n";
    zq_xml::Writer w(style);
    w.Raw("<?xml version=\"1.0\"?>\r\n");
    w.Begin("root");
    // Ends the start tag with ">" and a line end before there is a child, so the buffer holds
    // whole lines when it is compared.
    w.Children();
    EXPECT_EQ(w.Out(), "<?xml version=\"1.0\"?>\r\n<root>\r\n");
    w.Clear();
    w.Begin("p");
    // Raw text lands in the start tag that is still open. Together with the space that Attribute
    // puts before a name it makes the two spaces expected after "p".
    w.Raw(" ");
    w.Attribute("name", "x");
    w.End();
    w.End();
    // The open elements outlive the cleared buffer.
    EXPECT_EQ(w.Out(), "   <p  name=\"x\"/>\r\n</root>\r\n");
}

TEST(XmlEscape, ControlCharacters)
{
    // kEscapeCr changes the carriage return alone, and kEscapeTabLf the tab and line feed alone;
    // the rows with the other flag show that neither touches the other's characters.
    const EscapeCase cases[] = {
        {"\t", 0, "\t"},
        {"\n", 0, "\n"},
        {"\r", 0, "\r"},
        {"\r", kEscapeCr, "&#13;"},
        {"\t\n", kEscapeCr, "\t\n"},
        {"\t", kEscapeTabLf, "&#9;"},
        {"\n", kEscapeTabLf, "&#10;"},
        {"\r", kEscapeTabLf, "\r"},
        {"a\tb\nc\rd", kEscapeCr | kEscapeTabLf, "a&#9;b&#10;c&#13;d"},
        {"\x7f", 0, "\x7f"}, // DEL is an XML character
    };
    for (const EscapeCase &c : cases)
        EXPECT_EQ(Escaped(c.text, c.flags), c.escaped) << "flags " << c.flags;
    // Every other character below 0x20 cannot stand in an XML 1.0
    // document at all, not even as a character reference.
    for (int ch = 1; ch < 0x20; ch++) {
        // These three are the control characters XML allows; the table above covers them.
        if (ch == '\t' || ch == '\n' || ch == '\r')
            continue;
        // The neighbours a and b show that one character becomes exactly one question mark and
        // that nothing beside it is lost.
        std::string text(1, static_cast<char>(ch));
        for (unsigned flags : std::vector<unsigned>{0, kAll})
            EXPECT_EQ(Escaped("a" + text + "b", flags), "a?b") << "character " << ch;
    }
}

TEST(XmlEscape, Utf8IsCheckedOnlyWhenAsked)
{
    // A refused sequence costs one question mark per byte, since reading goes on at the very next
    // byte: E0 80 80 gives three. In the cut sequence E2 82 the x after it survives. In that
    // literal the hex escape ends at the x, which is no hex digit.
    const EscapeCase cases[] = {
        {"\xC3\xA9", kEscapeUtf8, "\xC3\xA9"},                 // U+00E9
        {"\xE2\x82\xAC", kEscapeUtf8, "\xE2\x82\xAC"},         // U+20AC
        {"\xF0\x9F\x98\x80", kEscapeUtf8, "\xF0\x9F\x98\x80"}, // U+1F600
        {"\xF4\x8F\xBF\xBF", kEscapeUtf8, "\xF4\x8F\xBF\xBF"}, // U+10FFFF, the last
        {"\xEF\xBF\xBD", kEscapeUtf8, "\xEF\xBF\xBD"},         // U+FFFD
        {"\x80", kEscapeUtf8, "?"},                            // a lone continuation byte
        {"\xC0\x80", kEscapeUtf8, "??"},                       // overlong NUL
        {"\xC1\xBF", kEscapeUtf8, "??"},                       // overlong
        {"\xE0\x80\x80", kEscapeUtf8, "???"},                  // overlong
        {"\xED\xA0\x80", kEscapeUtf8, "???"},                  // a surrogate, U+D800
        {"\xF4\x90\x80\x80", kEscapeUtf8, "????"},             // above U+10FFFF
        {"\xF5\x80\x80\x80", kEscapeUtf8, "????"},
        {"\xEF\xBF\xBE", kEscapeUtf8, "???"},                  // U+FFFE, not an XML character
        {"\xEF\xBF\xBF", kEscapeUtf8, "???"},                  // U+FFFF
        {"\xE2\x82x", kEscapeUtf8, "??x"},                     // a cut sequence
        {"\xE2\x82", kEscapeUtf8, "??"},                       // cut by the end of the text
        {"\x80\xC0\xFF", 0, "\x80\xC0\xFF"},                   // unchecked: as it is
    };
    for (const EscapeCase &c : cases)
        EXPECT_EQ(Escaped(c.text, c.flags), c.escaped) << "flags " << c.flags;
}

/* What expat reads from the value of attribute v and the content of the
 * root element of doc; false when it does not parse. */
bool ExpatReads(const std::string &doc, std::string *attribute, std::string *content)
{
    // Expat hands its handlers a single user pointer, so both targets travel in one struct.
    struct Seen {
        std::string *attribute, *content;
    } seen{attribute, content};
    XML_Parser p = XML_ParserCreate("UTF-8");
    XML_SetUserData(p, &seen);
    // The lambdas capture nothing and so convert to the plain function pointers expat takes. The
    // attributes come as name, value, name, value and a null pointer, hence the steps of two.
    XML_SetStartElementHandler(p, [](void *data, const XML_Char *, const XML_Char **atts) {
        for (; atts[0]; atts += 2)
            if (strcmp(atts[0], "v") == 0)
                *static_cast<Seen *>(data)->attribute = atts[1];
    });
    // Expat may deliver one run of text in several calls, and without a terminating NUL, so the
    // pieces are appended by length.
    XML_SetCharacterDataHandler(p, [](void *data, const XML_Char *s, int len) {
        static_cast<Seen *>(data)->content->append(s, static_cast<size_t>(len));
    });
    // The last argument marks the final piece; with it a document that ends too early is an error
    // too.
    bool ok = XML_Parse(p, doc.data(), static_cast<int>(doc.size()), 1) == XML_STATUS_OK;
    XML_ParserFree(p);
    return ok;
}

TEST(XmlEscape, ExpatReadsEveryCharacterBack)
{
    // Every byte XML can carry, with a few multi-byte characters.
    std::string text = "\t\n\r";
    // Begins at 0x20 because the control characters below it, other than the three already in the
    // text, would come back as question marks.
    for (int ch = 0x20; ch < 0x80; ch++)
        text += static_cast<char>(ch);
    // One character each of two, three and four bytes.
    text += "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80";
    for (char quote : {'\'', '"'}) {
        // Both delimiters are tried, as an unescaped quote of the same kind would end the
        // attribute early. The empty indent and line end keep layout out of the output.
        zq_xml::Writer w(zq_xml::Style{quote, "", "", kAll});
        w.Begin("e");
        w.Attribute("v", text.c_str());
        w.Text(text.c_str());
        w.End();
        std::string attribute, content;
        // Stops the test here when the document does not parse, since the comparisons would then
        // say nothing.
        ASSERT_TRUE(ExpatReads(w.Out(), &attribute, &content)) << w.Out();
        EXPECT_EQ(attribute, text);
        EXPECT_EQ(content, text);
    }
    // Without the character references, a reader makes the carriage return
    // a line feed, and tab and line feed spaces in an attribute.
    zq_xml::Writer w(zq_xml::Style{'\'', "", "", 0});
    w.Begin("e");
    w.Attribute("v", "a\tb\nc\rd");
    w.Text("a\tb\nc\rd");
    w.End();
    std::string attribute, content;
    ASSERT_TRUE(ExpatReads(w.Out(), &attribute, &content));
    EXPECT_EQ(attribute, "a b c d");
    EXPECT_EQ(content, "a\tb\nc\nd");
}

TEST(XmlWriter, LayoutOfElements)
{
    // The default style: single quotes, three spaces for each level and a plain line feed.
    zq_xml::Writer w;
    w.Declaration();
    w.Begin("root");
    w.Begin("empty");
    w.Attribute("type", "int");
    w.Attribute("value", 42);
    w.End();
    w.Begin("parent");
    w.Begin("child");
    // Text keeps the element on one line: the end tag follows it directly, without line end or
    // indent.
    w.Text("x<y");
    w.End();
    w.Begin("child");
    w.Attribute("n", -7);
    // Empty text still counts as content, so this element gets a separate end tag, while the one
    // named "empty" above closes itself.
    w.Text("");
    w.End();
    w.End();
    w.Begin("open");
    // Marks the element as a parent though no child follows; its end tag then stands on a line of
    // its own.
    w.Children();
    w.End();
    w.End();
    EXPECT_EQ(w.Out(), "<?xml version='1.0' encoding='UTF-8' ?>\n"
                       "<root>\n"
                       "   <empty type='int' value='42'/>\n"
                       "   <parent>\n"
                       "      <child>x&lt;y</child>\n"
                       "      <child n='-7'></child>\n"
                       "   </parent>\n"
                       "   <open>\n"
                       "   </open>\n"
                       "</root>\n");
}

TEST(XmlWriter, EmptyRootClosesItself)
{
    // No declaration is written unless Declaration is called, and a root without content takes the
    // short form like any other element.
    zq_xml::Writer w;
    w.Begin("configuration");
    w.End();
    EXPECT_EQ(w.Out(), "<configuration/>\n");
}

TEST(XmlWriter, StyleGivesQuotesIndentAndLineEnds)
{
    zq_xml::Writer w(zq_xml::Style{'"', "  ", "\r\n", 0});
    w.Begin("a");
    w.Begin("b");
    // Both kinds of quote are escaped, whichever of them delimits the value.
    w.Attribute("q", "it's \"x\"");
    w.End();
    w.End();
    EXPECT_EQ(w.Out(), "<a>\r\n  <b q=\"it&apos;s &quot;x&quot;\"/>\r\n</a>\r\n");
}

TEST(XmlWriter, FlushHandsOutPiecesOfAnOpenDocument)
{
    // A temporary file that can be written and read back, and that vanishes when it is closed.
    FILE *f = tmpfile();
    ASSERT_NE(f, nullptr);
    zq_xml::Writer w(zq_xml::Style{'"', "  ", "\n", 0});
    w.Begin("log");
    w.Attribute("time", "now");
    // Completes the start tag, so that the first piece handed out ends with a whole line.
    w.Children();
    EXPECT_TRUE(w.Flush(f));
    // Flush empties the buffer; otherwise the next call would write the same text again.
    EXPECT_EQ(w.Out(), "");
    for (const char *text : {"one", "two"}) {
        w.Begin("entry");
        w.Text(text);
        w.End();
        EXPECT_TRUE(w.Flush(f));
    }
    // The root's name and depth have outlived the flushes, so its end tag still comes out right.
    w.End();
    EXPECT_TRUE(w.Flush(f));
    // C requires a positioning call between writing to a stream and reading from it.
    rewind(f);
    char buff[256] = {0};
    size_t n = fread(buff, 1, sizeof buff - 1, f);
    fclose(f);
    EXPECT_EQ(std::string(buff, n), "<log time=\"now\">\n  <entry>one</entry>\n  <entry>two</entry>\n</log>\n");
}

/* Records what the reader's handlers see. */
struct Recorder : zq_xml::Reader {
    // One string per event: "start name depth attributes", "end name depth" or "text ...".
    std::vector<std::string> events;
    std::string text;      // character data since the last element event
    // Name of the element at whose start the handler calls Stop; null lets the parse run through.
    const char *stopAt = nullptr;
    ZQ_RS stopWith = 0;
    const char *stopText = nullptr;

    // Joins the text collected so far into one event, so the events do not depend on how many
    // calls the text came in. Empty text gives no event.
    void FlushText()
    {
        if (!text.empty())
            events.push_back("text " + text);
        text.clear();
    }
    void OnStart(const char *name, const char **atts) override
    {
        FlushText();
        // The depth already counts the element being started, so the root shows 1.
        std::string e = "start " + std::string(name) + " " + std::to_string(Depth());
        for (; atts[0]; atts += 2)
            e += std::string(" ") + atts[0] + "=" + atts[1];
        // Recorded before Stop is called, so the element that stops the parse is the last event.
        events.push_back(e);
        if (stopAt && strcmp(name, stopAt) == 0)
            Stop(stopWith, stopText);
    }
    void OnEnd(const char *name) override
    {
        FlushText();
        // The depth still counts the element being ended, so its start and end show the same
        // number.
        events.push_back("end " + std::string(name) + " " + std::to_string(Depth()));
    }
    void OnText(const char *s, size_t len) override { text.append(s, len); }
};

const char kDocument[] = "<?xml version='1.0' encoding='UTF-8'?>\n"
                         "<a x='1' y=\"t&amp;u\"><b>one &lt;two&gt;</b><c/><!-- note --><d>\xC3\xA9</d></a>";

// The comment and the line end before the root give no events, and the short form of c gives both
// a start and an end.
const std::vector<std::string> kEvents = {
    "start a 1 x=1 y=t&u", "start b 2", "text one <two>", "end b 2", "start c 2", "end c 2",
    "start d 2",           "text \xC3\xA9", "end d 2",   "end a 1",
};

TEST(XmlReader, ElementsAttributesTextAndDepth)
{
    Recorder r;
    EXPECT_EQ(r.Parse(kDocument, strlen(kDocument), true), ZQ_RSNoError);
    EXPECT_EQ(r.events, kEvents);
    EXPECT_EQ(r.Depth(), 0u);
}

TEST(XmlReader, PiecesOfOneByteReadLikeTheWhole)
{
    Recorder r;
    // Cuts the input inside tags, inside entities and between the two bytes of the last character.
    for (const char *p = kDocument; *p; p++)
        ASSERT_EQ(r.Parse(p, 1, false), ZQ_RSNoError);
    // An empty final piece adds no text; it only tells the reader that the document is over.
    EXPECT_EQ(r.Parse("", 0, true), ZQ_RSNoError);
    EXPECT_EQ(r.events, kEvents);
}

TEST(XmlReader, AttributeLookup)
{
    // The same layout as expat's attribute list: names and values in turn, ended by a null
    // pointer.
    const char *atts[] = {"code", "31", "name", "Nederland", nullptr};
    EXPECT_STREQ(zq_xml::Reader::Attribute(atts, "name"), "Nederland");
    EXPECT_STREQ(zq_xml::Reader::Attribute(atts, "code"), "31");
    EXPECT_EQ(zq_xml::Reader::Attribute(atts, "area_length"), nullptr);
    EXPECT_EQ(zq_xml::Reader::Attribute(nullptr, "code"), nullptr);
}

TEST(XmlReader, MalformedDocumentGivesExpatsTextAndPlace)
{
    struct Case {
        const char *doc;
        int line, column;
        const char *text;
    };
    // Columns count bytes from 0 on the line.
    const Case cases[] = {
        {"<a>\n  <b></c>\n</a>", 2, 7, "mismatched tag"},
        {"<a>\n</a>\n<b/>", 3, 0, "junk after document element"},
        {"<a x='1' x='2'/>", 1, 9, "duplicate attribute"},
        {"<a>&nosuch;</a>", 1, 3, "undefined entity"},
    };
    for (const Case &c : cases) {
        Recorder r;
        EXPECT_EQ(r.Parse(c.doc, strlen(c.doc), true), ZQ_RSSyntaxError) << c.doc;
        EXPECT_EQ(r.LastError().line, c.line) << c.doc;
        EXPECT_EQ(r.LastError().column, c.column) << c.doc;
        EXPECT_EQ(r.LastError().text, c.text) << c.doc;
        // The reader stays where it stopped.
        EXPECT_EQ(r.Parse("<z/>", 4, true), ZQ_RSSyntaxError);
    }
}

TEST(XmlReader, StopFromAHandler)
{
    Recorder r;
    r.stopAt = "b";
    r.stopWith = ZQ_RSOutOfMemory;
    EXPECT_EQ(r.Parse(kDocument, strlen(kDocument), true), ZQ_RSOutOfMemory);
    // Nothing follows the stopping element, not even the text inside it.
    EXPECT_EQ(r.events, (std::vector<std::string>{"start a 1 x=1 y=t&u", "start b 2"}));
    // No text was given to Stop, so the error has none.
    EXPECT_EQ(r.LastError().text, "");
    EXPECT_EQ(r.Parse("<z/>", 4, true), ZQ_RSOutOfMemory);

    Recorder s;
    s.stopAt = "c";
    s.stopWith = ZQ_RSSyntaxError;
    s.stopText = "unexpected element";
    const char doc[] = "<a>\n <b/>\n   <c/></a>";
    EXPECT_EQ(s.Parse(doc, strlen(doc), true), ZQ_RSSyntaxError);
    EXPECT_EQ(s.LastError().line, 3);
    // The place is that of the tag whose handler stopped: three spaces stand before it on the
    // third line.
    EXPECT_EQ(s.LastError().column, 3);
    EXPECT_EQ(s.LastError().text, "unexpected element");
}

class XmlReaderFile : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp puts the chosen name into this array, so it must be writable and not a pointer
        // to a literal.
        char tmpl[] = "/tmp/zq_xml_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string Write(const char *name, const std::string &text)
    {
        std::string path = dir + "/" + name;
        // The stream is a temporary that is destroyed at the end of this statement, so the file is
        // written and closed before its path is returned.
        std::ofstream(path, std::ios::binary) << text;
        return path;
    }
    std::string dir;
};

TEST_F(XmlReaderFile, TruncatedFile)
{
    // The file ends before the root element does, and inside a tag.
    Recorder r;
    std::string path = Write("cut.xml", "<?xml version='1.0'?>\n<countries>\n   <country code='31'/>\n");
    EXPECT_EQ(r.ParseFile(path.c_str()), ZQ_RSSyntaxError);
    EXPECT_EQ(r.LastError().text, "no element found");
    EXPECT_EQ(r.LastError().line, 4);
    EXPECT_EQ(r.LastError().column, 0);
    // The last line end is missing from the events because text is recorded only when an element
    // event follows it.
    EXPECT_EQ(r.events, (std::vector<std::string>{"start countries 1", "text \n   ", "start country 2 code=31",
                                                  "end country 2"}));

    Recorder s;
    path = Write("cut2.xml", "<countries>\n   <country code='3");
    EXPECT_EQ(s.ParseFile(path.c_str()), ZQ_RSSyntaxError);
    EXPECT_EQ(s.LastError().text, "unclosed token");
    EXPECT_EQ(s.LastError().line, 2);
    // The place is the start of the tag that was never closed, not the end of the file.
    EXPECT_EQ(s.LastError().column, 3);
}

TEST_F(XmlReaderFile, FileInPiecesReadsLikeTheWhole)
{
    // Several pieces of kFilePiece bytes, elements across their borders.
    std::string doc = "<list>";
    for (int i = 0; i < 600; i++)
        doc += "<item n='" + std::to_string(i) + "'>v&amp;" + std::to_string(i) + "</item>";
    doc += "</list>";
    // Fails when the piece size grows so far that the document no longer spans several pieces.
    ASSERT_GT(doc.size(), 4 * zq_xml::Reader::kFilePiece);
    Recorder whole, pieces, limited;
    ASSERT_EQ(whole.Parse(doc.data(), doc.size(), true), ZQ_RSNoError);
    std::string path = Write("long.xml", doc);
    EXPECT_EQ(pieces.ParseFile(path.c_str()), ZQ_RSNoError);
    EXPECT_EQ(pieces.events, whole.events);
    // A limit equal to the size of the file still lets it through.
    EXPECT_EQ(limited.ParseFile(path.c_str(), doc.size()), ZQ_RSNoError);
    EXPECT_EQ(limited.events, whole.events);
}

TEST_F(XmlReaderFile, FilesThatCannotBeRead)
{
    Recorder missing;
    EXPECT_EQ(missing.ParseFile((dir + "/none.xml").c_str()), ZQ_RSNotFound);
    EXPECT_EQ(missing.LastError().sysError, ENOENT);
    EXPECT_EQ(missing.LastError().text, strerror(ENOENT));
    // No parse has begun, so there is no place to report.
    EXPECT_EQ(missing.LastError().line, 0);
    EXPECT_EQ(missing.LastError().column, 0);

    std::string empty = Write("empty.xml", "");
    for (size_t maxBytes : {size_t{0}, size_t{100}}) {
        Recorder r;
        EXPECT_EQ(r.ParseFile(empty.c_str(), maxBytes), ZQ_RSOSCallFailed);
        EXPECT_EQ(r.LastError().text, "the file is empty");
        EXPECT_EQ(r.LastError().line, 0);
    }

    // A directory opens but cannot be read.
    Recorder directory;
    // Opening succeeds here, so the status is that of a failed call and not the one for a missing
    // file.
    EXPECT_EQ(directory.ParseFile(dir.c_str()), ZQ_RSOSCallFailed);
    EXPECT_EQ(directory.LastError().sysError, EISDIR);
    EXPECT_EQ(directory.LastError().text, strerror(EISDIR));
}

TEST_F(XmlReaderFile, SizeLimitRefusesBeforeAnyHandler)
{
    // Nine characters and a line feed make ten bytes, so the limits 10 and 9 lie on the two sides
    // of the border.
    std::string path = Write("ten.xml", "<a>12</a>\n");
    Recorder exact;
    EXPECT_EQ(exact.ParseFile(path.c_str(), 10), ZQ_RSNoError);
    // The start of a, its text and its end.
    EXPECT_EQ(exact.events.size(), 3u);
    Recorder over;
    EXPECT_EQ(over.ParseFile(path.c_str(), 9), ZQ_RSBufferOverflow);
    EXPECT_EQ(over.LastError().text, "the file is too large");
    EXPECT_TRUE(over.events.empty());
}

} // namespace
