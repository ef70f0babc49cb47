// The content formatter from notification to SMS-SUBMIT transfer units,
// read back by independent decoders: Gammu (python3-gammu) for the units
// and their concatenation, wbxml2xml (libwbxml2-utils) for the pushed
// documents. The push heads are checked against WAP-230-WSP codings (the
// browser settings head is the one of the published over-the-air settings
// example, transaction id aside).
#include "wbxml_check.h"
#include "zq_sms_format.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace {

using wbxml_check::Bytes;
using wbxml_check::Hex;
using wbxml_check::HexOf;

// Feeds text and documents to the content formatter and checks the records it fills, both directly
// and through outside decoders. Parse leaves its result in the fixture's out and used; ReadByGammu
// writes such records as hex submit units to a file, runs the Python script on it and returns the
// script's key=value fields. A later call overwrites out and used, so a test copies what it still
// needs. The exchange files have fixed names in the working directory, so two runs there at once
// would disturb each other.
const std::string kScript = std::string(ZQ_TEST_DATA_DIR) + "/gammu_submit.py";

bool GammuThere()
{
    return std::system("/usr/bin/python3 -c 'import gammu' 2> /dev/null") == 0;
}

std::string Compact(const unsigned char *p, size_t n)
{
    std::string h = Hex(p, n), out;
    for (char ch : h)
        if (ch != ' ')
            out += ch;
    return out;
}

using Fields = std::map<std::string, std::string>;

// Gammu's reading of each message's SMS-SUBMIT unit.
std::vector<Fields> ReadByGammu(const ZQ_SMS_Message *out, uint32_t n)
{
    {
        // The stream lives in a block of its own, so the file is flushed and closed before the
        // shell opens it.
        std::ofstream in("gammu_submit.in");
        for (uint32_t k = 0; k < n; k++) {
            // Enough for the longest unit: 140 octets of user data, an address field of at most 12
            // octets and six single octets around it make 158.
            unsigned char pdu[200];
            uint32_t used = 0;
            EXPECT_EQ(ZQ_SMS_PDUSubmitFormat(&out[k], sizeof(pdu), &used, pdu), ZQ_RSNoError);
            in << Compact(pdu, used) << '\n';
        }
    }
    std::string command = "/usr/bin/python3 " + kScript +
                          " < gammu_submit.in > gammu_submit.out 2> gammu_submit.err";
    std::vector<Fields> result;
    // A failed script gives an empty result, which callers catch by comparing its size with the
    // number of messages.
    if (std::system(command.c_str()) != 0)
        return result;
    std::ifstream answers("gammu_submit.out");
    for (std::string line; std::getline(answers, line);) {
        Fields f;
        std::istringstream fields(line);
        for (std::string field; std::getline(fields, field, '\t');) {
            // Only the first '=' separates, so a value may hold more of them; a field without one
            // is left out.
            size_t eq = field.find('=');
            if (eq != std::string::npos)
                f[field.substr(0, eq)] = field.substr(eq + 1);
        }
        result.push_back(f);
    }
    return result;
}

class SmsFormat : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(ZQ_SMS_FormatterCreate(ZQ_SMS_FORMAT_ALL, &fmt), 0); }
    void TearDown() override { EXPECT_EQ(ZQ_SMS_FormatterDestroy(fmt), 0); }
    // Runs the formatter into out and used. The count is cleared first, so that a refused call
    // does not leave the previous one standing. max must not exceed the six records of out.
    ZQ_RS Parse(const char *type, const std::string &content, uint32_t max = 6,
                const char *sender = nullptr)
    {
        used = 0;
        return ZQ_SMS_FormatParse(fmt, sender, "+4512345678", type, (uint32_t)content.size(),
                                  content.data(), max, out, &used, nullptr, nullptr);
    }
    ZQ_SMS_Formatter *fmt = nullptr;
    ZQ_SMS_Message out[6];
    uint32_t used = 0;
};

const char kSi[] =
    "<?xml version=\"1.0\"?><!DOCTYPE si PUBLIC \"-//WAPFORUM//DTD SI 1.0//EN\" "
    "\"http://www.wapforum.org/DTD/si.dtd\"><si><indication "
    "href=\"http://www.xyz.com/email/123/abc.wml\" si-id=\"1\">You have 4 new emails"
    "</indication></si>";
const char kSl[] = "<!DOCTYPE sl PUBLIC \"-//WAPFORUM//DTD SL 1.0//EN\" \"\">"
                   "<sl href=\"http://www.xyz.com/ppaid/123/abc.wml\"/>";
// Sent under the service loading type like kSl, yet the expected head has B2 where kSl has B0: the
// content type in the head follows the document, not the type passed in.
const char kCo[] = "<!DOCTYPE co PUBLIC \"-//WAPFORUM//DTD CO 1.0//EN\" \"\">"
                   "<co><invalidate-service uri=\"http://www.xyz.com/\"/></co>";
const char kSettings[] =
    "<!DOCTYPE CHARACTERISTIC-LIST SYSTEM \"/DTD/characteristic_list.xml\">"
    "<CHARACTERISTIC-LIST><CHARACTERISTIC TYPE=\"ADDRESS\">"
    "<PARM NAME=\"BEARER\" VALUE=\"GPRS\"/><PARM NAME=\"PROXY\" VALUE=\"10.0.0.1\"/>"
    "<PARM NAME=\"GPRS_ACCESSPOINTNAME\" VALUE=\"internet\"/></CHARACTERISTIC>"
    "<CHARACTERISTIC TYPE=\"URL\" VALUE=\"http://wap.example/\"/>"
    "<CHARACTERISTIC TYPE=\"NAME\"><PARM NAME=\"NAME\" VALUE=\"Example\"/></CHARACTERISTIC>"
    "</CHARACTERISTIC-LIST>";
const char kBookmark[] =
    "<!DOCTYPE CHARACTERISTIC-LIST SYSTEM \"/DTD/characteristic_list.xml\">"
    "<CHARACTERISTIC-LIST><CHARACTERISTIC TYPE=\"BOOKMARK\"><PARM NAME=\"NAME\" VALUE=\"News\"/>"
    "<PARM NAME=\"URL\" VALUE=\"http://news.example/\"/></CHARACTERISTIC></CHARACTERISTIC-LIST>";
const char kSync[] = "<!DOCTYPE SyncSettings><SyncSettings><Version>1.0</Version>"
                     "<HostAddr>http://sync.example/</HostAddr></SyncSettings>";

// Builds four cards of 71 text characters each, 284 in all. That is more than the 256 octets two
// parts can carry, so the deck needs a third.
std::string LongWml()
{
    std::string deck = "<!DOCTYPE wml PUBLIC \"-//WAPFORUM//DTD WML 1.3//EN\" \"\"><wml>";
    for (int k = 0; k < 4; k++)
        deck += "<card id=\"c" + std::to_string(k) + "\" title=\"Card " + std::to_string(k) +
                "\"><p>Dear $(name), this is card number " + std::to_string(k) +
                " of a deck too long for one message.</p></card>";
    return deck + "</wml>";
}

// One push and what its records must hold. head and ports mix hex octets with literal text in
// quotes; parts is the exact number of messages.
struct PushCase {
    const char *name;
    const char *type;
    // Holds its own copy: LongWml returns a temporary, and a pointer into it would dangle once the
    // table is built.
    std::string doc;
    const char *sender;
    const char *head;     // the push PDU head
    const char *ports;    // the port element
    const char *language; // for wbxml2xml; "-" when it has no reader for the type
    size_t parts;
};

TEST_F(SmsFormat, EachPushKindThroughSubmitUnits)
{
    // The third octet of a head counts the octets after it. With the initiator it is 1A, 26: four
    // for 03 AE 81 EA, one for B1, 20 for the text and one for its 00. The content type of the
    // browser settings takes 42 octets (39 of name, a 00, then 81 EA), hence 2A after the length
    // quote 1F, and 44, 2C, for the whole. In the port element 0B 84 is the destination, 2948, and
    // C0 02 the source, 49154.
    const PushCase cases[] = {
        {"service indication", "text/vnd.wap.si", kSi, nullptr, "0A 06 04 03 AE 81 EA",
         "05 04 0B 84 C0 02", nullptr, 1},
        {"service indication with initiator", "text/vnd.wap.si", kSi, "http://push.example/",
         "0A 06 1A 03 AE 81 EA B1 'http://push.example/' 00", "05 04 0B 84 C0 02", nullptr, 1},
        {"service loading", "text/vnd.wap.sl", kSl, nullptr, "0A 06 04 03 B0 81 EA",
         "05 04 0B 84 C0 02", nullptr, 1},
        {"WML deck over two or more parts", "text/vnd.wap.wml", LongWml(), nullptr,
         "0A 06 04 03 94 81 EA", "05 04 0B 84 C0 02", nullptr, 3},
        {"browser settings", "text/x-wap-prov.browser-settings", kSettings, nullptr,
         "0A 06 2C 1F 2A 'application/x-wap-prov.browser-settings' 00 81 EA",
         "05 04 C3 4F C0 02", "OTA", 2},
        {"browser bookmark", "text/x-wap-prov.browser-bookmarks", kBookmark, nullptr,
         "0A 06 2D 1F 2B 'application/x-wap-prov.browser-bookmarks' 00 81 EA",
         "05 04 C3 4F C0 02", "OTA", 1},
        {"cache operation", "text/vnd.wap.sl", kCo, nullptr, "0A 06 04 03 B2 81 EA",
         "05 04 0B 84 C0 02", nullptr, 1},
        {"sync settings", "text/vnd.nokia.syncset", kSync, nullptr,
         "0A 06 06 05 02 02 0B 81 EA", "05 04 C3 4C C0 02", "-", 1},
    };
    bool gammu = GammuThere(), decoder = wbxml_check::DecoderThere();
    for (const PushCase &c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(Parse(c.type, c.doc, 6, c.sender), 0);
        ASSERT_EQ(used, c.parts);
        // Our own record: the push PDU in order, the elements in place.
        std::vector<unsigned char> pdu;
        for (uint32_t k = 0; k < used; k++) {
            EXPECT_EQ(out[k].content.encoding, ZQ_SMS_ENCODING_DATA);
            EXPECT_STREQ(out[k].address, "+4512345678");
            // Six octets of port element and five of concatenation element, present even when the
            // push fits one message.
            EXPECT_EQ(out[k].content.userDataOctets, 11u);
            // With its length octet the header takes 12 of 140 octets, which leaves 128 for
            // content; the last part holds only the rest.
            if (k + 1 < used) {
                EXPECT_EQ(out[k].content.encoded.data.bytes, 128u);
            }
            const unsigned char *d = out[k].content.encoded.data.data;
            pdu.insert(pdu.end(), d, d + out[k].content.encoded.data.bytes);
        }
        std::vector<unsigned char> head = Bytes(c.head);
        ASSERT_GE(pdu.size(), head.size());
        EXPECT_EQ(Hex(pdu.data(), head.size()), HexOf(c.head));
        // The independent readers.
        if (gammu) {
            std::vector<Fields> read = ReadByGammu(out, used);
            ASSERT_EQ(read.size(), used);
            std::string data;
            for (uint32_t k = 0; k < used; k++) {
                Fields &f = read[k];
                ASSERT_EQ(f.count("error"), 0u) << f["error"];
                EXPECT_EQ(f["type"], "Submit");
                EXPECT_EQ(f["number"], "+4512345678");
                EXPECT_EQ(f["coding"], "8bit");
                // The header as Gammu cut it from the unit: ports, then the
                // concatenation element with this push's reference.
                unsigned char concat[3] = {out[0].content.userData[8], (unsigned char)used,
                                           (unsigned char)(k + 1)};
                // 0B is the header length, 11. For part 2 of 3 the header ends in 00 03, the
                // reference, 03 and 02. The reference changes from push to push, so it is taken
                // from the first record.
                std::vector<unsigned char> udh = Bytes(std::string("0B ") + c.ports + " 00 03");
                udh.insert(udh.end(), concat, concat + 3);
                EXPECT_EQ(f["udh"], Compact(udh.data(), udh.size()));
                data += f["body"];
            }
            EXPECT_EQ(data, Compact(pdu.data(), pdu.size()));
        }
        // A null language is passed on to Decode as it is, but a std::string must not be
        // constructed from null, so the comparison uses an empty string instead.
        if (decoder && std::string(c.language ? c.language : "") != "-") {
            std::string xml =
                wbxml_check::Decode(pdu.data() + head.size(), pdu.size() - head.size(), c.language);
            EXPECT_NE(xml, "error");
            EXPECT_NE(xml.find('<'), std::string::npos) << xml;
        }
    }
    // Skipped only at the end, after the checks that need no outside tool have run, so a missing
    // package shows without hiding them.
    if (!gammu || !decoder)
        GTEST_SKIP() << "python3-gammu or libwbxml2-utils is not installed";
}

TEST_F(SmsFormat, TextAndEmsThroughSubmitUnits)
{
    // Each x is one septet: 158 of the 170 are kept and the other 12 dropped without an error,
    // although six messages were allowed. The type is matched without regard to case.
    ASSERT_EQ(Parse("TEXT/PLAIN", std::string(170, 'x')), 0);
    ASSERT_EQ(used, 1u);
    EXPECT_EQ(out[0].content.encoded.gsm7.septets, 158u); // cut at one message
    ASSERT_EQ(Parse("text/plain", "Hello \xE2\x82\xAC"), 0);
    // Copied now, because the EMS call below writes over out.
    std::vector<ZQ_SMS_Message> plain(out, out + 1);

    const std::string ems = "<ems><body><p>Hi <bold>there</bold> " + std::string(160, 'z') +
                            "</p></body></ems>";
    ASSERT_EQ(Parse("text/x-ostrel-ems", ems, 3), 0);
    ASSERT_EQ(used, 2u);
    if (!GammuThere())
        GTEST_SKIP() << "python3-gammu is not installed";
    std::vector<Fields> read = ReadByGammu(plain.data(), 1);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0]["coding"], "Default_No_Compression");
    EXPECT_EQ(read[0]["body"], Compact(reinterpret_cast<const unsigned char *>("Hello \xE2\x82\xAC"),
                                       9));
    read = ReadByGammu(out, 2);
    ASSERT_EQ(read.size(), 2u);
    // The concatenation element, then the formatting elements: bold from
    // position 3, plain again from 8.
    unsigned char reference = out[0].content.userData[2];
    // 0F is 15: five octets of concatenation and two formatting elements of five each. "Hi " is
    // three characters, so bold starts at 3, and the five of "there" end it at 8. With no port
    // element in front, the reference is at index 2, not at 8 as in a push.
    EXPECT_EQ(read[0]["udh"], "0F0003" + Compact(&reference, 1) + "0201" + "0A030300100A03080000");
    EXPECT_EQ(read[1]["udh"], "050003" + Compact(&reference, 1) + "0202");
    // Compared with as many z as the body itself has: this checks what the second part holds, not
    // where the text was split.
    EXPECT_EQ(read[1]["body"], Compact(std::vector<unsigned char>(read[1]["body"].size() / 2,
                                                                  'z').data(),
                                       read[1]["body"].size() / 2));
}

TEST_F(SmsFormat, SegmentsOfAPush)
{
    // A 20-octet push head and 200 octets of content: 128 and 92.
    std::vector<unsigned char> content(200);
    for (size_t k = 0; k < content.size(); k++)
        content[k] = (unsigned char)k;
    // The head is 0A 06 11, the 16 characters of the type and a 00, 20 octets; 11 is 17, the text
    // with its 00. Of the 220 octets in all, 92 remain after the first 128.
    ASSERT_EQ(ZQ_SMS_WDPCreate("Content-Type: application/x-ab", 200, content.data(), "+4512",
                               2948, 49154, 2, out, &used),
              0);
    ASSERT_EQ(used, 2u);
    EXPECT_EQ(out[0].content.encoded.data.bytes, 128u);
    EXPECT_EQ(out[1].content.encoded.data.bytes, 92u);
    EXPECT_EQ(Hex(out[0].content.encoded.data.data, 20),
              HexOf("0A 06 11 'application/x-ab' 00"));
    for (uint32_t k = 0; k < 2; k++) {
        const unsigned char *u = out[k].content.userData;
        EXPECT_EQ(Hex(u, 8), "05 04 0B 84 C0 02 00 03");
        EXPECT_EQ(u[8], out[0].content.userData[8]);
        EXPECT_EQ(u[9], 2);
        EXPECT_EQ(u[10], k + 1);
    }
    // The next push has another reference.
    uint8_t first = out[0].content.userData[8];
    ASSERT_EQ(ZQ_SMS_WDPCreate("Content-Type: application/x-ab", 10, content.data(), "+4512",
                               2948, 49154, 1, out, &used),
              0);
    EXPECT_NE(out[0].content.userData[8], first);
    // More segments than allowed.
    EXPECT_EQ(ZQ_SMS_WDPCreate("Content-Type: application/x-ab", 200, content.data(), "+4512",
                               2948, 49154, 1, out, &used),
              ZQ_RSBufferOverflow);
    // The refusals differ in status: a wildcard type and headers without a Content-Type are
    // invalid PDUs, a limit of zero messages is an invalid parameter.
    EXPECT_EQ(ZQ_SMS_WDPCreate("Content-Type: text/*", 2, content.data(), "+4512", 2948, 49154, 1,
                               out, &used),
              ZQ_RSInvalidPDU);
    EXPECT_EQ(ZQ_SMS_WDPCreate("X-Wap-Application-Id: 2", 2, content.data(), "+4512", 2948,
                               49154, 1, out, &used),
              ZQ_RSInvalidPDU);
    EXPECT_EQ(ZQ_SMS_WDPCreate("Content-Type: text/plain", 2, content.data(), "+4512", 2948,
                               49154, 0, out, &used),
              ZQ_RSInvalidParameter);
}

TEST_F(SmsFormat, TypesAndRefusals)
{
    struct {
        uint32_t fmt;
        const char *type;
    } kinds[] = {{1, "text/plain"},
                 {2, "text/x-ostrel-ems"},
                 {16, "text/vnd.wap.si"},
                 {32, "text/vnd.wap.sl"},
                 {64, "text/vnd.wap.wml"},
                 {256, "text/x-wap-prov.browser-bookmarks"},
                 {512, "text/x-wap-prov.browser-settings"},
                 {1024, "text/vnd.nokia.syncset"}};
    for (auto &k : kinds) {
        const char *type = nullptr;
        ASSERT_EQ(ZQ_SMS_FormatToMimeType(k.fmt, &type), 0);
        EXPECT_STREQ(type, k.type);
        uint32_t fmtOut = 0;
        ASSERT_EQ(ZQ_SMS_FormatFromMimeType(k.type, &fmtOut), 0);
        EXPECT_EQ(fmtOut, k.fmt);
    }
    const char *type;
    uint32_t f;
    EXPECT_EQ(ZQ_SMS_FormatToMimeType(4, &type), ZQ_RSInvalidParameter);
    EXPECT_EQ(ZQ_SMS_FormatFromMimeType("TEXT/VND.WAP.SI; charset=utf-8", &f), 0);
    EXPECT_EQ(f, 16u);
    EXPECT_EQ(ZQ_SMS_FormatFromMimeType("image/png", &f), ZQ_RSUnsupportedFormat);

    EXPECT_EQ(Parse("image/png", "x"), ZQ_RSUnsupportedFormat);
    EXPECT_EQ(Parse("text/*", "x"), ZQ_RSInvalidPDU);
    EXPECT_EQ(Parse("text/plain", "x", 0), ZQ_RSInvalidParameter);
    // The sender becomes a push header, so one with a line feed, which would begin a header of its
    // own, is refused; so is one of 128 characters.
    EXPECT_EQ(Parse("text/vnd.wap.si", kSi, 2, "a\nContent-Length: 3"), ZQ_RSInvalidParameter);
    // The temporary string lives until the whole expression ends, so the pointer stays good for
    // the call.
    EXPECT_EQ(Parse("text/vnd.wap.si", kSi, 2, std::string(128, 's').c_str()),
              ZQ_RSInvalidParameter);
    // A document of another type than the format.
    EXPECT_EQ(Parse("text/vnd.wap.si", kSettings), ZQ_RSInvalidDocumentType);
    EXPECT_EQ(Parse("text/vnd.wap.si", kSl), ZQ_RSInvalidDocumentType);
    EXPECT_EQ(Parse("text/vnd.wap.sl", LongWml()), ZQ_RSInvalidDocumentType);
    EXPECT_EQ(Parse("text/vnd.wap.si", "<si/>"), ZQ_RSInvalidDocumentType);

    // A known type that this formatter was not created for gives ZQ_RSUnsupportedPDU, not the
    // ZQ_RSUnsupportedFormat of an unknown one. TearDown destroys only fmt, so this formatter is
    // destroyed here.
    ZQ_SMS_Formatter *emsOnly = nullptr;
    ASSERT_EQ(ZQ_SMS_FormatterCreate(ZQ_SMS_FORMAT_EMS, &emsOnly), 0);
    EXPECT_EQ(ZQ_SMS_FormatParse(emsOnly, nullptr, "+4512", "text/vnd.wap.si", sizeof(kSi) - 1,
                                 kSi, 2, out, &used, nullptr, nullptr),
              ZQ_RSUnsupportedPDU);
    EXPECT_EQ(ZQ_SMS_FormatterDestroy(emsOnly), 0);
}

} // namespace
