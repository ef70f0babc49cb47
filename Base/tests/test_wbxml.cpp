// The WBXML encoder against the tokenised examples of the WAP push
// standards (WAP-167 SI, WAP-168 SL, WAP-175 CO), the WML token tables
// (WAP-191) and the over-the-air settings tables, each document decoded
// again by an independent reader (wbxml2xml).
#include "wbxml_check.h"
#include "zq_wbxml.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using wbxml_check::Decode;
using wbxml_check::Hex;
using wbxml_check::HexOf;

// Gathers what the encoder reports during one run. Each entry has the form "line:column text", and
// the tests depend on that shape when they cut the position off again.
struct Errors {
    std::vector<std::string> texts;
    // Static so that it can be handed over as a plain function pointer. The object that receives
    // the message travels beside it as tag.
    static void Take(void *tag, int line, int column, const char *text)
    {
        // The cast holds because Encode passes the address of an Errors as the argument behind
        // this function. Any other pointer given there would be written to as if it were one.
        static_cast<Errors *>(tag)->texts.push_back(std::to_string(line) + ":" +
                                                    std::to_string(column) + " " + text);
    }
};

// Gives each test a fresh codec with the push, WML and settings tables loaded, so a type that one
// test registers is unknown to the next. Encode leaves its results in the members below, and the
// tests read them from there until the next call.
class Wbxml : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed assertion here keeps the test body from running, as nothing in it works without
        // a codec and its tables. TearDown still runs.
        ASSERT_EQ(ZQ_WBXML_Create(&codec), 0);
        ASSERT_EQ(ZQ_WAPPush_Load(codec), 0);
        ASSERT_EQ(ZQ_WML_Load(codec), 0);
        ASSERT_EQ(ZQ_OTA_Load(codec), 0);
    }
    void TearDown() override
    {
        // Takes the address of the handle, since destroying must also set it to null, which the
        // next line checks.
        ZQ_WBXML_Destroy(&codec);
        EXPECT_EQ(codec, nullptr);
    }
    // Runs one document through the codec and returns the status. The size argument lets a test
    // announce less room than out really has, which is how the overflow limit is probed without a
    // second buffer.
    ZQ_RS Encode(const std::string &doc, uint32_t size = sizeof(out))
    {
        // The results of the previous call are cleared first. Without this a failing document
        // could appear to have the length, type or messages of the one before it.
        used = 0;
        type = nullptr;
        errors.texts.clear();
        // The length is passed explicitly, so the document does not depend on a closing zero
        // octet.
        return ZQ_WBXML_Encode(codec, (uint32_t)doc.size(), doc.data(), &type, size, out, &used,
                               Errors::Take, &errors);
    }
    // Reads just the first used octets, because what lies behind them is left over from earlier,
    // longer documents or was never written.
    std::string Result() const { return Hex(out, used); }

    ZQ_WBXML_Codec *codec = nullptr;
    // Not initialised: contents count up to used and no further. The size is also the default
    // limit that Encode announces.
    unsigned char out[2048];
    uint32_t used = 0;
    // Set by the encoder to the media type of the document. The tests compare the text and do not
    // free it.
    const char *type = nullptr;
    Errors errors;
};

const char kSiType[] =
    "<?xml version=\"1.0\"?>\n<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" "
    "\"http://www.wapforum.org/DTD/si.dtd\">\n";
// No XML declaration from here on: the encoder has to take a document that starts with its
// DOCTYPE.
const char kSlType[] = "<!DOCTYPE sl PUBLIC \"-//WAPFORUM//DTD SL 1.0//EN\" "
                       "\"http://www.wapforum.org/DTD/sl.dtd\">";
const char kCoType[] = "<!DOCTYPE co PUBLIC \"-//WAPFORUM//DTD CO 1.0//EN\" "
                       "\"http://www.wapforum.org/DTD/co_1.0.dtd\">";
const char kWml13[] = "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.3//EN\" "
                      "\"http://www.wapforum.org/DTD/wml13.dtd\">";
// Has a system identifier and no public one, so the expected header carries 01 as its public
// identifier, the WBXML code for unknown or missing.
const char kOtaType[] = "<!DOCTYPE CHARACTERISTIC-LIST SYSTEM \"/DTD/characteristic_list.xml\">";

// One document with everything expected of it. In bytes, text between single quotes stands for its
// own characters and the rest is hexadecimal, so 03 'x' 00 is an inline string of one letter with
// its terminator.
struct DocCase {
    const char *name;
    std::string doc;
    const char *type;
    // The tokens: the standard's examples, with attribute values written as
    // inline strings where the standard uses the value tokens (.com/ ...).
    const char *bytes;
    const char *language; // for the independent decoder, when it cannot tell
    // Null where no independent reading is possible; the byte comparison is then the whole check.
    const char *decoded;  // what the independent decoder reads
};

// Encodes each document with the same codec, one after another, and compares status, media type
// and octets before asking the decoder. A document that left something behind in the codec would
// therefore spoil a later row.
TEST_F(Wbxml, DocumentsOfTheStandards)
{
    // In the first row 02 05 6A 00 is version 1.2, public identifier 5, UTF-8 (106) and an empty
    // string table. Tag 05 with content (40) gives 45, and tag 06 with attributes (80) and content
    // gives C6. Dates are opaque data (C3) with two digits to an octet and the zero octets at the
    // end dropped: 1999-06-25T15:23:15Z takes seven octets, 1999-06-30T00:00:00Z shrinks to the
    // four 19 99 06 30.
    const DocCase cases[] = {
        {"SI (WAP-167 example)",
         std::string(kSiType) +
             "<si><indication href=\"http://www.xyz.com/email/123/abc.wml\" "
             "created=\"1999-06-25T15:23:15Z\" si-expires=\"1999-06-30T00:00:00Z\">You have 4 "
             "new emails</indication></si>",
         "application/vnd.wap.sic",
         "02 05 6A 00 45 C6 0D 03 'xyz.com/email/123/abc.wml' 00 0A C3 07 19 99 06 25 15 23 15 "
         "10 C3 04 19 99 06 30 01 03 'You have 4 new emails' 00 01 01",
         nullptr,
         "<si><indication href=\"http://www.xyz.com/email/123/abc.wml\" "
         "created=\"1999-06-25T15:23:15Z\" si-expires=\"1999-06-30T00:00:00Z\">You have 4 new "
         "emails</indication></si>"},
        {"SI dates on the first day of a year and on a leap day: the shortest date a reader takes",
         std::string(kSiType) +
             "<si><indication created=\"1983-01-01T00:00:00Z\" si-expires=\"2000-02-29T23:59:59Z\"/></si>",
         "application/vnd.wap.sic", "02 05 6A 00 45 86 0A C3 04 19 83 01 01 10 C3 07 20 00 02 29 23 59 59 01 01",
         nullptr,
         "<si><indication created=\"1983-01-01T00:00:00Z\" si-expires=\"2000-02-29T23:59:59Z\"/></si>"},
        {"SI with an https address, an id and a delete action",
         std::string(kSiType) +
             "<si><indication href=\"https://example.org/x\" si-id=\"7\" action=\"delete\"/>"
             "</si>",
         "application/vnd.wap.sic",
         "02 05 6A 00 45 86 0E 03 'example.org/x' 00 11 03 '7' 00 09 01 01", nullptr,
         "<si><indication href=\"https://example.org/x\" si-id=\"7\" action=\"delete\"/></si>"},
        {"SI with an ftp address: no prefix row matches but the plain href",
         std::string(kSiType) + "<si><indication href=\"ftp://a.b/c\">x</indication></si>",
         "application/vnd.wap.sic", "02 05 6A 00 45 C6 0B 03 'ftp://a.b/c' 00 01 03 'x' 00 01 01",
         nullptr, "<si><indication href=\"ftp://a.b/c\">x</indication></si>"},
        {"SL (WAP-168 example)",
         std::string(kSlType) + "<sl href=\"http://www.xyz.com/ppaid/123/abc.wml\"></sl>",
         "application/vnd.wap.slc", "02 06 6A 00 85 0A 03 'xyz.com/ppaid/123/abc.wml' 00 01",
         nullptr, "<sl href=\"http://www.xyz.com/ppaid/123/abc.wml\"/>"},
        {"SL with an action",
         std::string(kSlType) + "<sl href=\"https://www.a.b/\" action=\"execute-high\"/>",
         "application/vnd.wap.slc", "02 06 6A 00 85 0C 03 'a.b/' 00 06 01", nullptr,
         "<sl href=\"https://www.a.b/\" action=\"execute-high\"/>"},
        {"CO (WAP-175 example)",
         std::string(kCoType) +
             "<co>\n <invalidate-object uri=\"http://www.xyz.com/ppaid/123/abc.wml\">"
             "</invalidate-object>\n <invalidate-service uri=\"http://www.xyz.com/ppaid\">"
             "</invalidate-service>\n</co>",
         "application/vnd.wap.coc",
         "02 07 6A 00 45 86 07 03 'xyz.com/ppaid/123/abc.wml' 00 01 87 07 03 'xyz.com/ppaid' 00 "
         "01 01",
         nullptr,
         "<co><invalidate-object uri=\"http://www.xyz.com/ppaid/123/abc.wml\"/>"
         "<invalidate-service uri=\"http://www.xyz.com/ppaid\"/></co>"},
        {"WML 1.3 deck with a variable",
         std::string(kWml13) +
             "<wml><card id=\"c1\" title=\"Hi\"><p align=\"center\">Hello $(user:unesc)!<br/>"
             "<a href=\"http://a.b/\">go</a></p></card></wml>",
         "application/vnd.wap.wmlc",
         "03 0A 6A 05 'user' 00 7F E7 55 03 'c1' 00 36 03 'Hi' 00 01 E0 07 01 03 'Hello ' 00 81 "
         "00 03 '!' 00 26 DC 4B 03 'a.b/' 00 01 03 'go' 00 01 01 01 01",
         nullptr,
         "<wml><card id=\"c1\" title=\"Hi\"><p align=\"center\">Hello $(user:unesc)!<br/>"
         "<a href=\"http://a.b/\">go</a></p></card></wml>"},
        {"OTA browser settings",
         std::string(kOtaType) +
             "<CHARACTERISTIC-LIST>\n"
             " <CHARACTERISTIC TYPE=\"ADDRESS\">\n"
             "  <PARM NAME=\"BEARER\" VALUE=\"GSM/CSD\"/>\n"
             "  <PARM NAME=\"PROXY\" VALUE=\"10.11.12.13\"/>\n"
             "  <PARM NAME=\"CSD_DIALSTRING\" VALUE=\"+12345678\"/>\n"
             "  <PARM NAME=\"PPP_AUTHTYPE\" VALUE=\"PAP\"/>\n"
             " </CHARACTERISTIC>\n"
             " <CHARACTERISTIC TYPE=\"URL\" VALUE=\"http://wap.dk\"/>\n"
             " <CHARACTERISTIC TYPE=\"NAME\">\n"
             "  <PARM NAME=\"NAME\" VALUE=\"Mobile Wap\"/>\n"
             " </CHARACTERISTIC>\n"
             "</CHARACTERISTIC-LIST>\n",
         "application/x-wap-prov.browser-settings",
         "01 01 6A 00 45 C6 06 01 87 12 45 01 87 13 11 03 '10.11.12.13' 00 01 87 21 11 03 "
         "'+12345678' 00 01 87 22 70 01 01 86 07 11 03 'http://wap.dk' 00 01 C6 08 01 87 15 11 "
         "03 'Mobile Wap' 00 01 01 01",
         "OTA",
         "<CHARACTERISTIC-LIST><CHARACTERISTIC TYPE=\"ADDRESS\"><PARM NAME=\"BEARER\" "
         "VALUE=\"GSM/CSD\"/><PARM NAME=\"PROXY\" VALUE=\"10.11.12.13\"/><PARM "
         "NAME=\"CSD_DIALSTRING\" VALUE=\"+12345678\"/><PARM NAME=\"PPP_AUTHTYPE\" "
         "VALUE=\"PAP\"/></CHARACTERISTIC><CHARACTERISTIC TYPE=\"URL\" "
         "VALUE=\"http://wap.dk\"/><CHARACTERISTIC TYPE=\"NAME\"><PARM NAME=\"NAME\" "
         "VALUE=\"Mobile Wap\"/></CHARACTERISTIC></CHARACTERISTIC-LIST>"},
        {"OTA bookmark",
         std::string(kOtaType) +
             "<CHARACTERISTIC-LIST><CHARACTERISTIC TYPE=\"BOOKMARK\">"
             "<PARM NAME=\"NAME\" VALUE=\"News\"/><PARM NAME=\"URL\" VALUE=\"http://n.example/\"/>"
             "</CHARACTERISTIC></CHARACTERISTIC-LIST>",
         "application/x-wap-prov.browser-settings",
         "01 01 6A 00 45 C6 7F 01 87 15 11 03 'News' 00 01 87 17 11 03 'http://n.example/' 00 01 "
         "01 01",
         "OTA",
         "<CHARACTERISTIC-LIST><CHARACTERISTIC TYPE=\"BOOKMARK\"><PARM NAME=\"NAME\" "
         "VALUE=\"News\"/><PARM NAME=\"URL\" VALUE=\"http://n.example/\"/></CHARACTERISTIC>"
         "</CHARACTERISTIC-LIST>"},
        // No independent decoder knows this one: the tag codes alone.
        {"Synchronisation settings",
         "<!DOCTYPE SyncSettings><SyncSettings><Version>1.0</Version><HostAddr>"
         "http://sync.example/</HostAddr><RemoteDB><CTType>text/x-vcard</CTType>"
         "<URI>./Contacts</URI></RemoteDB></SyncSettings>",
         "application/vnd.nokia.syncset+wbxml",
         "01 01 6A 00 55 58 03 '1.0' 00 01 50 03 'http://sync.example/' 00 01 54 4E 03 "
         "'text/x-vcard' 00 01 56 03 './Contacts' 00 01 01 01",
         nullptr, nullptr},
    };
    // Asked once ahead of the loop. The byte comparisons do not need the program and run either
    // way.
    bool decoder = wbxml_check::DecoderThere();
    // In the browser settings, known pairs shrink to tokens: NAME="BEARER" is 12 and
    // VALUE="GSM/CSD" is 45. A free value such as the proxy address is 11 followed by an inline
    // string. The line feeds and blanks between the elements must leave no octets at all.
    for (const DocCase &c : cases) {
        SCOPED_TRACE(c.name);
        // On a failure the first message of the encoder is printed. The test for an empty list is
        // needed because an error status may come without any message, and indexing would then be
        // undefined.
        ASSERT_EQ(Encode(c.doc), 0) << (errors.texts.empty() ? "" : errors.texts[0]);
        EXPECT_STREQ(type, c.type);
        // The WML row shows a string table: 05 counts 'user' and its zero octet. In the text, 81
        // 00 is the unescaped variable whose name starts at offset 0 of that table. The reference
        // splits the text, so 'Hello ' and '!' are two inline strings around it.
        EXPECT_EQ(Result(), HexOf(c.bytes));
        if (decoder && c.decoded) {
            // The comparison is with the reader's own spelling, not with the source: an empty pair
            // such as <sl ...></sl> comes back as <sl .../>, and blanks between elements are gone.
            EXPECT_EQ(Decode(out, used, c.language), c.decoded);
        }
    }
    // Stands behind the loop so that all octets have been compared by then. A mismatch found there
    // still makes the test fail, as a failure outweighs a skip.
    if (!decoder)
        GTEST_SKIP() << "wbxml2xml (libwbxml2-utils) is not installed";
}

// Checks three things in turn: the header octets of each WML version, variables in element text,
// and the conversion a variable takes in an attribute.
TEST_F(Wbxml, WmlVersionsAndVariables)
{
    struct {
        const char *id;
        // The first octet is the WBXML version, major number less one in the high half and minor
        // in the low half: 03 is 1.3. The second names the document type.
        const char *head; // version, public id
    } versions[] = {{"-//WAPFORUM//DTD WML 1.3//EN", "03 0A"},
                    {"-//WAPFORUM//DTD WML 1.2//EN", "02 09"},
                    {"-//WAPFORUM//DTD WML 1.1//EN", "01 04"},
                    {"-//WAPFORUM//DTD WML 1.0//EN", "01 02"}};
    bool decoder = wbxml_check::DecoderThere();
    for (auto &v : versions) {
        // The system identifier is a mere "x", so the type has to be found by its public
        // identifier.
        ASSERT_EQ(Encode(std::string("<!DOCTYPE wml PUBLIC \"") + v.id + "\" \"x\"><wml/>"), 0);
        // 3F is the wml tag with neither content nor attributes, so no end token follows. The
        // decks below have content and start with 3F + 40 = 7F.
        EXPECT_EQ(Result(), HexOf(std::string(v.head) + " 6A 00 3F"));
        // The public identifier code names the same version to a reader.
        if (decoder) {
            // Looked for anywhere in the decoder's output, since the rest of that text does not
            // matter here.
            EXPECT_NE(Decode(out, used, nullptr, true).find(v.id), std::string::npos) << v.id;
        }
    }
    struct {
        const char *text;
        const char *bytes; // behind the header and "<wml><card><p>"
    } texts[] = {
        {"a$$b", "03 'a$b' 00"},
        {"$x and $(y) and $(z:escape) $(w:n)",
         "82 00 03 ' and ' 00 82 02 03 ' and ' 00 80 04 03 ' ' 00 82 06"},
        {"$x.", "82 00 03 '.' 00"},
    };
    // The string table for the text of the same index. Four names of one letter take two octets
    // each, so the length is 8 and the names start at offsets 0, 2, 4 and 6, the numbers behind 82
    // and 80 above. "$$" is a plain dollar sign and enters no name.
    const char *tables[] = {"00", "08 'x' 00 'y' 00 'z' 00 'w' 00", "02 'x' 00"};
    // The bound is the length of both arrays, texts and tables; a row added to one needs its
    // partner in the other and a higher bound.
    for (size_t k = 0; k < 3; k++) {
        SCOPED_TRACE(texts[k].text);
        ASSERT_EQ(Encode(std::string(kWml13) + "<wml><card><p>" + texts[k].text +
                         "</p></card></wml>"),
                  0);
        // 7F 67 60 opens wml, card and p, each with content (3F, 27 and 20 plus 40), and the three
        // 01 close them in reverse.
        EXPECT_EQ(Result(), HexOf(std::string("03 0A 6A ") + tables[k] + " 7F 67 60 " + texts[k].bytes +
                                 " 01 01 01"));
    }
    // In an attribute a reference without a conversion takes WML's default:
    // escape (EXT_T_0, 80) in href, src and the on... event attributes (the
    // %HREF attributes of the WML 1.3 DTD), no conversion (EXT_T_2, 82) in
    // any other value (WML 1.3, 10.3.2), as in element text.
    struct {
        const char *element;
        const char *bytes; // the element behind the header and "<wml>"
    } attributes[] = {
        {"<go href=\"$v\"/>", "AB 4A 80 00 01"},
        {"<a href=\"http://a.b/$v\"/>", "9C 4B 03 'a.b/' 00 80 00 01"},
        {"<img src=\"$v\" alt=\"x\"/>", "AE 32 80 00 0C 03 'x' 00 01"},
        {"<card onenterforward=\"$v\"/>", "A7 26 80 00 01"},
        {"<card ontimer=\"$v\"/>", "A7 27 80 00 01"},
        {"<option onpick=\"$v\"/>", "B5 24 80 00 01"},
        {"<card title=\"$v\"/>", "A7 36 82 00 01"},
        {"<setvar name=\"n\" value=\"$v\"/>", "BE 21 03 'n' 00 4D 82 00 01"},
        {"<postfield name=\"n\" value=\"$(v)\"/>", "A1 21 03 'n' 00 4D 82 00 01"},
        {"<input name=\"n\" value=\"$v\"/>", "AF 21 03 'n' 00 4D 82 00 01"},
        // a conversion that is written stays
        {"<setvar name=\"n\" value=\"$(v:e)\"/>", "BE 21 03 'n' 00 4D 80 00 01"},
        {"<go href=\"$(v:noesc)\"/>", "AB 4A 82 00 01"},
    };
    // Each element uses v as its one variable, so the string table is 02 'v' 00 throughout and the
    // reference offset is 0.
    for (const auto &a : attributes) {
        SCOPED_TRACE(a.element);
        ASSERT_EQ(Encode(std::string(kWml13) + "<wml>" + a.element + "</wml>"), 0);
        EXPECT_EQ(Result(), HexOf(std::string("03 0A 6A 02 'v' 00 7F ") + a.bytes + " 01"));
        if (decoder) {
            std::string back = Decode(out, used, nullptr);
            // Derives the expected conversion from the row itself: an octet 80 standing between
            // blanks marks the escaped form. A new row whose bytes contain 80 for another reason
            // would mislead this.
            bool escaped = std::string(a.bytes).find(" 80 ") != std::string::npos;
            // The reader writes the conversion out even where the source left it to the default,
            // so a plain $v comes back as $(v:escape) or $(v:noesc).
            EXPECT_NE(back.find(escaped ? "$(v:escape)" : "$(v:noesc)"), std::string::npos) << back;
        }
    }
}

// A document that must be refused, used by the two tests of error answers. A null text means that
// neither the number nor the wording of the messages is checked.
struct BadCase {
    std::string doc;
    ZQ_RS rs;
    const char *text; // the reported message (after "line:column ")
};

// Entity references (WML 1.3 11.5, which SI takes over): nbsp and shy are
// the WML DTD's, XML's own and the internal subset's are resolved, in text
// and in attribute values; any other fails with its name.
TEST_F(Wbxml, EntitiesResolvedOrNamed)
{
    ASSERT_EQ(Encode(std::string(kSiType) + "<si><indication href=\"http://a.b/?x=1&amp;y=&#50;\">"
                                            "1&nbsp;000&shy;x &lt;3</indication></si>"),
              0)
        << (errors.texts.empty() ? "" : errors.texts[0]);
    // nbsp becomes C2 A0 and shy C2 AD, their UTF-8 forms. The literal is split behind \xA0
    // because a hexadecimal escape takes in all hex digits that follow, so the zeros of "000"
    // would be read as part of it.
    EXPECT_EQ(Result(), HexOf("02 05 6A 00 45 C6 0C 03 'a.b/?x=1&y=2' 00 01 03 '1\xC2\xA0" "000\xC2\xADx <3' 00 01 01"));
    // The same through the WML tables, once in an attribute and once in text. The split before the
    // "b" below has the same cause, b being a hex digit.
    ASSERT_EQ(Encode(std::string(kWml13) + "<wml><card title=\"a&nbsp;b\"><p>1&nbsp;000</p></card></wml>"), 0);
    EXPECT_EQ(Result(), HexOf("03 0A 6A 00 7F E7 36 03 'a\xC2\xA0" "b' 00 01 60 03 '1\xC2\xA0" "000' 00 01 01 01"));
    // An entity declared in the document itself. It is replaced in the si-id attribute and in the
    // text, and the output holds 'ACME' both times.
    ASSERT_EQ(Encode("<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" \"http://www.wapforum.org/DTD/si.dtd\" "
                     "[<!ENTITY co \"ACME\">]><si><indication si-id=\"&co;\">&co;</indication></si>"),
              0);
    EXPECT_EQ(Result(), HexOf("02 05 6A 00 45 C6 11 03 'ACME' 00 01 03 'ACME' 00 01 01"));

    // The first row mixes a known and an unknown entity: &nbsp; must not hide the &euro; behind
    // it, and the message names the one that failed.
    const BadCase cases[] = {
        {std::string(kSiType) + "<si><indication>1&nbsp;000 &euro;</indication></si>",
         ZQ_RSSyntaxError, "unknown entity '&euro;'"},
        {std::string(kSiType) + "<si><indication href=\"http://a.b/&copy;\">x</indication></si>",
         ZQ_RSSyntaxError, "unknown entity '&copy;'"},
        {std::string(kWml13) + "<wml><card><p>&auml;</p></card></wml>", ZQ_RSSyntaxError,
         "unknown entity '&auml;'"},
        {"<!DOCTYPE SyncSettings><SyncSettings><Version>&x;</Version></SyncSettings>",
         ZQ_RSSyntaxError, "unknown entity '&x;'"},
        // an external entity is never loaded
        {"<!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" \"http://www.wapforum.org/DTD/si.dtd\" "
         "[<!ENTITY e SYSTEM \"/etc/passwd\">]><si><indication>&e;</indication></si>",
         ZQ_RSSyntaxError, nullptr},
    };
    for (const BadCase &c : cases) {
        SCOPED_TRACE(c.doc);
        errors.texts.clear();
        used = 0;
        EXPECT_EQ(Encode(c.doc), c.rs);
        // A refused document reports no octets, so a caller who goes by the length has nothing
        // half written to send.
        EXPECT_EQ(used, 0u);
        if (c.text) {
            // One cause must give one message. It is an assertion because the next line reads the
            // first entry.
            ASSERT_EQ(errors.texts.size(), 1u);
            // The position contains no blank, so cutting behind the first blank removes exactly
            // "line:column " and leaves the blanks of the message alone.
            EXPECT_EQ(errors.texts[0].substr(errors.texts[0].find(' ') + 1), c.text);
        }
    }
}

// Guards against traces of piecewise handling in the output: long text must not fall apart into
// several strings, and a variable must not be torn.
TEST_F(Wbxml, LongTextIsWrittenInPieces)
{
    // 700 characters with a single blank at index 300, which has to survive in its place and must
    // not start a new string.
    std::string text(700, 'x');
    text[300] = ' ';
    ASSERT_EQ(Encode(std::string(kSiType) + "<si><indication>" + text + "</indication></si>"), 0);
    // One inline string however the text was collected.
    std::string expected = "02 05 6A 00 45 46 03 '" + text + "' 00 01 01";
    // 46 is indication with content and no attributes (06 + 40). The whole text stands between one
    // 03 and one 00.
    EXPECT_EQ(Result(), HexOf(expected));
    // Variables cut by the piece boundary still come out whole.
    std::string wml(255, 'y');
    // The 255 letters make the dollar sign the 256th character, so a boundary at 256 would part it
    // from its parenthesis.
    ASSERT_EQ(Encode(std::string(kWml13) + "<wml><card><p>" + wml + "$(abc)</p></card></wml>"),
              0);
    EXPECT_EQ(Result(),
              HexOf("03 0A 6A 04 'abc' 00 7F 67 60 03 '" + wml + "' 00 82 00 01 01 01"));
}

// Pairs each kind of bad document with its status and message, then measures the limit of the
// output buffer.
TEST_F(Wbxml, MalformedDocumentsAnswerTheirStatus)
{
    std::string names;
    // Thirty different names, so none can share an entry. The first ten take 9 octets each with
    // their zero, the others 10: after 26 names the table holds 90 + 160 = 250 octets, and the
    // 27th would make it 260.
    for (int k = 0; k < 30; k++)
        names += "$(v" + std::to_string(k) + "abcdef)";
    // Statuses differ by cause: an unknown conversion like "loud" is a syntax error, while the
    // longer "escapeit" and a name of 64 letters are overflows. Among the dates, 2100 is no leap
    // year because it divides by 100 but not by 400, while 29 February 2000 is accepted in the
    // test of the standard documents.
    const BadCase cases[] = {
        {"<si/>", ZQ_RSInvalidDocumentType, "document si type '' unknown"},
        {"<!DOCTYPE si PUBLIC \"-//X//EN\" \"x\"><si/>", ZQ_RSInvalidDocumentType,
         "document si type '-//X//EN' unknown"},
        {"", ZQ_RSSyntaxError, "no element found"},
        {std::string(kSiType) + "<si><indication", ZQ_RSSyntaxError, "unclosed token"},
        {std::string(kSiType) + "<si><bogus/></si>", ZQ_RSSyntaxError, "unknown element 'bogus'"},
        {std::string(kSiType) + "<si><indication bogus=\"1\"/></si>", ZQ_RSSyntaxError,
         "unknown attribute 'bogus'"},
        {std::string(kSiType) + "<si><indication action=\"loud\"/></si>", ZQ_RSSyntaxError,
         "invalid attribute value"},
        {std::string(kSiType) + "<si><indication si-expires=\"2003-06-30T00:00:00\"/></si>",
         ZQ_RSSyntaxError, "error processing attribute value"},
        {std::string(kSiType) + "<si><indication created=\"2003-06-30 00:00:00Z\"/></si>",
         ZQ_RSSyntaxError, "error processing attribute value"},
        // Times that do not exist; day 00 and month 00 would also leave
        // fewer than the four octets a reader takes for a date.
        {std::string(kSiType) + "<si><indication created=\"1983-02-00T00:00:00Z\"/></si>",
         ZQ_RSSyntaxError, "error processing attribute value"},
        {std::string(kSiType) + "<si><indication created=\"1983-00-05T00:00:00Z\"/></si>",
         ZQ_RSSyntaxError, "error processing attribute value"},
        {std::string(kSiType) + "<si><indication si-expires=\"1983-13-01T00:00:00Z\"/></si>",
         ZQ_RSSyntaxError, "error processing attribute value"},
        {std::string(kSiType) + "<si><indication created=\"2100-02-29T00:00:00Z\"/></si>",
         ZQ_RSSyntaxError, "error processing attribute value"},
        {std::string(kSiType) + "<si><indication created=\"2003-04-31T00:00:00Z\"/></si>",
         ZQ_RSSyntaxError, "error processing attribute value"},
        {std::string(kSiType) + "<si><indication created=\"2003-06-30T24:00:00Z\"/></si>",
         ZQ_RSSyntaxError, "error processing attribute value"},
        {std::string(kSiType) + "<si><indication created=\"2003-06-30T23:60:00Z\"/></si>",
         ZQ_RSSyntaxError, "error processing attribute value"},
        {std::string(kSiType) + "<si><indication created=\"2003-06-30T23:59:60Z\"/></si>",
         ZQ_RSSyntaxError, "error processing attribute value"},
        {std::string(kWml13) + "<wml><card><p>$(x:loud)</p></card></wml>", ZQ_RSSyntaxError,
         "invalid variable syntax"},
        {std::string(kWml13) + "<wml><card><p>$(x</p></card></wml>", ZQ_RSSyntaxError,
         "invalid variable syntax"},
        {std::string(kWml13) + "<wml><card><p>a $</p></card></wml>", ZQ_RSSyntaxError,
         "invalid variable syntax"},
        {std::string(kWml13) + "<wml><card><p>$(x:escapeit)</p></card></wml>",
         ZQ_RSBufferOverflow, "invalid variable"},
        {std::string(kWml13) + "<wml><card><p>$(" + std::string(64, 'n') + ")</p></card></wml>",
         ZQ_RSBufferOverflow, "variable name too long"},
        // A string table past 255 octets.
        {std::string(kWml13) + "<wml><card><p>" + names + "</p></card></wml>",
         ZQ_RSBufferOverflow, nullptr},
    };
    for (const BadCase &c : cases) {
        SCOPED_TRACE(c.doc);
        EXPECT_EQ(Encode(c.doc), c.rs);
        EXPECT_EQ(used, 0u);
        if (c.text) {
            // The count comes first, so that a missing message fails here and does not lead to
            // reading an empty list.
            ASSERT_EQ(errors.texts.size(), 1u);
            EXPECT_EQ(errors.texts[0].substr(errors.texts[0].find(' ') + 1), c.text);
        }
    }
    // The output buffer full.
    std::string doc = std::string(kSlType) + "<sl href=\"http://www.xyz.com/\"/>";
    // A run with plenty of room finds the exact length: 02 06 6A 00 85 0A 03, the eight characters
    // of 'xyz.com/', 00 and 01 make 17 octets.
    ASSERT_EQ(Encode(doc), 0);
    // Kept in a variable of its own because the next Encode sets used back to 0.
    uint32_t whole = used;
    // One octet short must fail, and the exact size must do. The second call also shows that an
    // overflow leaves the codec usable.
    EXPECT_EQ(Encode(doc, whole - 1), ZQ_RSBufferOverflow);
    EXPECT_EQ(Encode(doc, whole), 0);
}

// Covers what registering a type refuses, and then a type registered without the strict flag.
TEST_F(Wbxml, Registry)
{
    // Two attribute names with the same code on the same page. A code stands for one name, so the
    // table cannot be taken.
    const ZQ_WBXML_Map dup[] = {
        {0, 5, ZQ_WBXML_MAP_ATTRIBUTE, "a", nullptr, nullptr, nullptr},
        {0, 5, ZQ_WBXML_MAP_ATTRIBUTE, "b", nullptr, nullptr, nullptr},
        {0, 0, ZQ_WBXML_MAP_END, nullptr, nullptr, nullptr, nullptr}};
    EXPECT_EQ(ZQ_WBXML_Load(codec, "x", "", 1, 1, "x/y", nullptr, nullptr, dup, 1),
              ZQ_RSAlreadyExists);
    // The same code 5, now for an element whose first field is 2 instead of 0, which is refused
    // with a different status.
    const ZQ_WBXML_Map page[] = {{2, 5, ZQ_WBXML_MAP_ELEMENT, "a", nullptr, nullptr, nullptr},
                                 {0, 0, ZQ_WBXML_MAP_END, nullptr, nullptr, nullptr, nullptr}};
    EXPECT_EQ(ZQ_WBXML_Load(codec, "x", "", 1, 1, "x/y", nullptr, nullptr, page, 1),
              ZQ_RSInvalidParameter);
    // SetUp has loaded these tables already, so a second load must be turned down.
    EXPECT_EQ(ZQ_WAPPush_Load(codec), ZQ_RSAlreadyExists);
    // A non-strict type writes unknown names as literals from the string table.
    const ZQ_WBXML_Map loose[] = {{0, 5, ZQ_WBXML_MAP_ELEMENT, "r", nullptr, nullptr, nullptr},
                                  {0, 0, ZQ_WBXML_MAP_END, nullptr, nullptr, nullptr, nullptr}};
    // The last argument is 0 here and 1 in the refused calls above. The 3 and the 1 before the
    // media type come out as the first two octets of the document, 03 01.
    ASSERT_EQ(ZQ_WBXML_Load(codec, "r", "", 3, 1, "x/y", nullptr, nullptr, loose, 0), 0);
    ASSERT_EQ(Encode("<!DOCTYPE r><r><q z=\"1\"/></r>"), 0);
    // Both unknown names go into the string table, q at offset 0 and z at 2. 45 is r with content,
    // 84 00 a literal tag with attributes, 04 02 the literal attribute, and 03 '1' 00 its value.
    // The first 01 ends the attributes of q, the second ends r.
    EXPECT_EQ(Result(), HexOf("03 01 6A 04 'q' 00 'z' 00 45 84 00 04 02 03 '1' 00 01 01"));
}

} // namespace
