// The EMS markup compiler against the information elements of 3GPP TS
// 23.040 (9.2.3.24.10): text formatting, predefined sounds and animations,
// pictures, user-defined sounds (iMelody), reply address, concatenation.
#include "wbxml_check.h"
#include "zq_ems.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using wbxml_check::Hex;
using wbxml_check::HexOf;

// Error sink for the compiler. The callback's tag is the address of an Errors object; the two
// integers are dropped and the text is kept for comparison.
struct Errors {
    std::vector<std::string> texts;
    static void Take(void *tag, int, int, const char *text)
    {
        static_cast<Errors *>(tag)->texts.push_back(text);
    }
};

// Each message as "header | text"; the concatenation reference reads RR.
std::vector<std::string> Describe(const ZQ_SMS_Message *out, uint32_t n)
{
    std::vector<std::string> result;
    for (uint32_t k = 0; k < n; k++) {
        unsigned char udh[200];
        uint32_t len = 0;
        ZQ_SMS_UserDataGet(&out[k], sizeof(udh), &len, udh);
        std::string header = Hex(udh, len);
        // Element 00 with length 03 is the concatenation header, and its first data byte changes
        // from one compile to the next. In the hex text a byte takes two digits and a blank, so
        // byte 2 starts at character 6, where RR hides it. The check looks at the start of the
        // header, so a concatenation element placed later would keep its real number.
        if (len >= 5 && udh[0] == 0 && udh[1] == 3)
            header.replace(6, 2, "RR");
        char text[400];
        uint32_t used = 0;
        ZQ_SMS_TextGet(&out[k], "UTF-8", sizeof(text), text, &used);
        result.push_back(header + " | " + std::string(text, used));
    }
    return result;
}

// Repeats the pattern and cuts the last round where count is reached: 5 and "O." give O.O.O. The
// pattern must not be empty, as its length is the divisor.
std::string Pixels(uint32_t count, const char *pattern)
{
    std::string s;
    for (uint32_t k = 0; k < count; k++)
        s += pattern[k % strlen(pattern)];
    return s;
}

// One document that must compile. outMax also decides whether a concatenation header appears: 1
// gives none, 3 gives one even when the text needs a single message.
struct Case {
    const char *name;
    std::string doc;
    uint32_t outMax;
    std::vector<std::string> messages; // header tokens | text
};

TEST(Ems, Documents)
{
    // The melody text expected for style staccato and beat 120: the style shows as S2, while this
    // beat leaves no line. It has 83 characters, so the element's length byte is 84, one more for
    // the position byte.
    const std::string kMelody = "BEGIN:IMELODY\r\nVERSION:1.2\r\nFORMAT:CLASS1.0\r\nSTYLE:S2\r\n"
                                "MELODY:c2d2e2\r\nEND:IMELODY\r\n";
    std::string melodyHex;
    for (char ch : kMelody)
        melodyHex += Hex(reinterpret_cast<const unsigned char *>(&ch), 1) + " ";
    // Pixel data, eight pixels to a byte with the leftmost in the high bit. 16 by 16 pixels make
    // 32 bytes, and OOOO.... becomes F0. The length byte is 21 hex, 33, as it counts the position
    // too.
    std::string small, large, wide;
    for (int k = 0; k < 32; k++)
        small += "F0 ";
    // 32 by 32 pixels make 128 bytes, and #- repeated is 10101010, AA.
    for (int k = 0; k < 128; k++)
        large += "AA ";
    // 24 by 8 pixels make 24 bytes. The variable element also carries the width in bytes, 03, and
    // the height, 08, so its length is 1 + 2 + 24 = 27, 1B hex.
    for (int k = 0; k < 24; k++)
        wide += "80 ";
    // In the bold case "plain " puts the start at 6 with mode 10, and a second element at 10, 0A
    // hex, returns to mode 00. Mode E5 adds strike 80, underline 40, italic 20, large 04 and
    // centre 01. The colour byte has the background in its high half: 9A is bright red on white,
    // 69 white on dark blue. A concatenated GSM7 part holds 153 characters, as the six header
    // bytes take 7 of the 160 septets, so 200 letters split into 153 and 47.
    const Case cases[] = {
        {"plain paragraph", "<ems><body><p>Hello world</p></body></ems>", 1, {" | Hello world"}},
        // nbsp and shy (WML's character entities) and XML's own are resolved
        {"entities", "<ems><body><p>a&nbsp;b&amp;c&#33;</p></body></ems>", 1, {" | a?b&c!"}},
        {"single part with concatenation", "<ems><body><p>Hi</p></body></ems>", 3,
         {"00 03 RR 01 01 | Hi"}},
        {"bold after plain text",
         "<ems><body><p>plain <bold>bold</bold> after</p></body></ems>", 1,
         {"0A 03 06 00 10 0A 03 0A 00 00 | plain bold after"}},
        {"style flags, size and alignment",
         "<ems><body><p><center><large><italic><under><strike>x</strike></under></italic>"
         "</large></center><right><small>y</small></right></p></body></ems>",
         1, {"0A 03 00 00 E5 0A 03 01 00 0A | xy"}},
        {"foreground colour", "<ems><body><p><color foreground=\"brightred\">red</color></p>"
                              "</body></ems>",
         1, {"0A 04 00 00 00 9A | red"}},
        {"both colours", "<ems><body><p><color foreground=\"white\" background=\"darkblue\">"
                         "x</color></p></body></ems>",
         1, {"0A 04 00 00 00 69 | x"}},
        {"line break", "<ems><body><p>a<br/>b</p></body></ems>", 1, {" | a\r\nb"}},
        {"predefined animation and sound",
         "<ems><body><p>a<smiley type=\"wow\"/>b<sound type=\"tada\"/><smiley/><sound/></p>"
         "</body></ems>",
         1, {"0D 02 01 04 0B 02 02 03 0D 02 02 01 0B 02 02 00 | ab"}},
        {"small picture", "<ems><body><picture>" + Pixels(256, "OOOO....") +
                              "</picture></body></ems>",
         1, {"11 21 00 " + small + "|"}},
        {"large picture",
         "<ems><body><picture width=\"32\" height=\"32\" black=\"#\" white=\"-\">" +
             Pixels(1024, "#-") + "</picture></body></ems>",
         1, {"10 81 00 " + large + "|"}},
        {"variable picture", "<ems><body><picture width=\"24\" height=\"8\">\n" +
                                 Pixels(192, "O.......") + "\n</picture></body></ems>",
         1, {"12 1B 00 03 08 " + wide + "|"}},
        {"iMelody", "<ems><body><melody style=\"staccato\" beat=\"120\">c2 d2 e2</melody>"
                    "</body></ems>",
         1, {"0C " + Hex(std::vector<unsigned char>{(unsigned char)(kMelody.size() + 1)}.data(), 1) +
             " 00 " + melodyHex + "|"}},
        {"minimal iMelody with beat and volume",
         "<ems><body><melody encoding=\"minimal\" beat=\"200\" volume=\"3\">c</melody></body></ems>",
         1, {HexOf("0C 1E 00 'BEAT:200' 0D 0A 'VOLUME:V3' 0D 0A 'MELODY:c'") + " |"}},
        {"reply address",
         "<ems><addressing><from number=\"+4512345678\"/></addressing><body><p>x</p></body></ems>",
         1, {"22 07 0A 91 54 21 43 65 87 | x"}},
        {"anim and frame produce nothing",
         "<ems><body><anim><frame>zzz</frame></anim><p>t</p></body></ems>", 1, {" | t"}},
        {"text across several parts",
         "<ems><body><p>" + std::string(200, 'a') + "</p></body></ems>", 3,
         {"00 03 RR 02 01 | " + std::string(153, 'a'), "00 03 RR 02 02 | " + std::string(47, 'a')}},
        {"long text in one call beyond the work buffer",
         "<ems><body><p>" + std::string(300, 'b') + "</p></body></ems>", 3,
         {"00 03 RR 02 01 | " + std::string(153, 'b'), "00 03 RR 02 02 | " + std::string(147, 'b')}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        ZQ_SMS_Message out[4];
        uint32_t used = 99;
        Errors errors;
        ASSERT_EQ(ZQ_SMS_EMSCreate((uint32_t)c.doc.size(), c.doc.data(), "+4512345678", c.outMax,
                                   out, &used, Errors::Take, &errors),
                  0)
            << (errors.texts.empty() ? "" : errors.texts[0]);
        std::vector<std::string> expected;
        for (const std::string &m : c.messages) {
            // Splits the expected string at its bar and rebuilds it in the form Describe gives.
            // The picture rows end in a blank before the bar and an empty header is written as one
            // blank; both would fail the comparison otherwise.
            std::string header = m.substr(0, m.find('|'));
            while (!header.empty() && header.back() == ' ')
                header.pop_back();
            std::string text = m.substr(m.find('|') + 1);
            if (!text.empty() && text[0] == ' ')
                text.erase(0, 1);
            expected.push_back(header + " | " + text);
        }
        EXPECT_EQ(Describe(out, used), expected);
        for (uint32_t k = 0; k < used; k++) {
            EXPECT_STREQ(out[k].address, "+4512345678");
            EXPECT_EQ(out[k].content.encoding, ZQ_SMS_ENCODING_GSM7);
        }
        // Byte 2 is the reference that Describe masked. The parts of one text must share it, or a
        // phone could not join them.
        if (used > 1) {
            EXPECT_EQ(out[0].content.userData[2], out[1].content.userData[2]);
        }
    }
}

// No address is passed in, so the one in the to element must be used. The text is a Greek capital
// delta, which the GSM alphabet also has, so UCS2 follows from the attribute and not from the
// text.
TEST(Ems, ControlOptions)
{
    const std::string doc =
        "<ems><control class=\"flash\" encoding=\"ucs2\" statusreport=\"true\" discard=\"true\""
        " replypath=\"true\" rejectdup=\"true\" messagewaiting=\"true\"/><to number=\"+3161234\"/>"
        "<body><p>\xCE\x94</p></body></ems>";
    ZQ_SMS_Message out[1];
    uint32_t used = 0;
    ASSERT_EQ(ZQ_SMS_EMSCreate((uint32_t)doc.size(), doc.data(), nullptr, 1, out, &used, nullptr,
                               nullptr),
              0);
    ASSERT_EQ(used, 1u);
    EXPECT_EQ(out[0].msgClass, 5);
    EXPECT_EQ(out[0].content.encoding, ZQ_SMS_ENCODING_UCS2);
    // Five bits, 20 + 10 + 08 + 04 + 02 hex, for the five attributes set to true.
    EXPECT_EQ(out[0].flags, 0x3E);
    EXPECT_STREQ(out[0].address, "+3161234");
    EXPECT_EQ(Describe(out, 1)[0], " | \xCE\x94");
}

// Two messages are allowed because with one there would be no concatenation header to read the
// reference from.
TEST(Ems, ReferenceAdvancesPerCompile)
{
    const std::string doc = "<ems><body><p>x</p></body></ems>";
    ZQ_SMS_Message out[2];
    uint32_t used = 0;
    ASSERT_EQ(ZQ_SMS_EMSCreate((uint32_t)doc.size(), doc.data(), nullptr, 2, out, &used, nullptr,
                               nullptr),
              0);
    uint8_t first = out[0].content.userData[2];
    ASSERT_EQ(ZQ_SMS_EMSCreate((uint32_t)doc.size(), doc.data(), nullptr, 2, out, &used, nullptr,
                               nullptr),
              0);
    // The sum is an int; the cast brings 255 + 1 back to 0, as a one-byte counter would.
    EXPECT_EQ(out[0].content.userData[2], (uint8_t)(first + 1));
}

struct Bad {
    std::string doc;
    ZQ_RS rs;
    const char *text; // reported message, or null for unreported errors
};

TEST(Ems, MalformedMarkupAnswersItsStatus)
{
    // Some rows sit right at a limit. A picture defaults to 16 by 16, so 255 pixels are one short
    // and 257 one too many, each with its own message. 64 by 64 has allowed sides but needs 512
    // bytes, more than a one-byte element length can state. Two concatenated messages hold 306
    // characters, so 400 letters answer ZQ_RSTooMany.
    const Bad cases[] = {
        {"<ems><body><p>x</p>", ZQ_RSSyntaxError, "no element found"},
        {"<ems><blink/></ems>", ZQ_RSSyntaxError, "unknown element 'blink'"},
        {"<ems><control class=\"loud\"/></ems>", ZQ_RSSyntaxError,
         "expected 'none', 'voice', 'fax', 'email' or 'other'"},
        {"<ems><control encoding=\"latin1\"/></ems>", ZQ_RSSyntaxError, "expected 'gsm7' or 'ucs2'"},
        {"<ems><control discard=\"yes\"/></ems>", ZQ_RSSyntaxError, "expected 'true' or 'false'"},
        {"<ems><control colour=\"red\"/></ems>", ZQ_RSSyntaxError, "unknown attribute 'colour'"},
        {"<ems><body><p><color foreground=\"pink\">x</color></p></body></ems>", ZQ_RSSyntaxError,
         "not a valid color value 'pink'"},
        {"<ems><body><smiley type=\"grin\"/></body></ems>", ZQ_RSSyntaxError,
         "not a valid sound type 'grin'"},
        {"<ems><body><sound type=\"boom\"/></body></ems>", ZQ_RSSyntaxError,
         "not a valid sound type 'boom'"},
        {"<ems><body><picture width=\"12\"/></body></ems>", ZQ_RSSyntaxError,
         "value must be a multiple of 8 between 8 and 64"},
        {"<ems><body><picture height=\"72\"/></body></ems>", ZQ_RSSyntaxError,
         "value must be a multiple of 8 between 8 and 64"},
        {"<ems><body><picture black=\" \"/></body></ems>", ZQ_RSSyntaxError,
         "expected a non-white character"},
        {"<ems><body><picture depth=\"1\"/></body></ems>", ZQ_RSSyntaxError,
         "unexpected attribute 'depth'"},
        {"<ems><body><picture>" + Pixels(255, "O.") + "</picture></body></ems>", ZQ_RSSyntaxError,
         "picture data does not match picture size"},
        {"<ems><body><picture>" + Pixels(257, "O.") + "</picture></body></ems>", ZQ_RSSyntaxError,
         "picture content too big"},
        {"<ems><body><picture width=\"64\" height=\"64\">" + Pixels(4096, "O.") +
             "</picture></body></ems>",
         ZQ_RSSyntaxError, "picture content too big"},
        {"<ems><body><picture>OOx</picture></body></ems>", ZQ_RSSyntaxError,
         "unexpected character"},
        {"<ems><body><melody style=\"swing\"/></body></ems>", ZQ_RSSyntaxError,
         "expected 'natural', 'continuous' or 'staccato'"},
        {"<ems><body><melody beat=\"901\"/></body></ems>", ZQ_RSSyntaxError,
         "value must be between 25 and 900"},
        {"<ems><body><melody volume=\"16\"/></body></ems>", ZQ_RSSyntaxError,
         "value must be between 0 and 15"},
        {"<ems><body><melody encoding=\"tiny\"/></body></ems>", ZQ_RSSyntaxError,
         "expected 'full', 'partial' or 'minimal'"},
        {"<ems><body><melody>" + std::string(80, 'c') + "</melody></body></ems>",
         ZQ_RSSyntaxError, "melody too long"},
        {"<ems><body><from number=\"+4512\"/></body></ems>", ZQ_RSSyntaxError,
         "element out of place"},
        {"<ems><addressing><from number=\"abc\"/></addressing></ems>", ZQ_RSSyntaxError,
         "invalid phone number"},
        {"<ems><to number=\"\"/></ems>", ZQ_RSSyntaxError, "invalid phone number"},
        {"<ems><body><br>x</br></body></ems>", ZQ_RSSyntaxError, "element must be empty"},
        // An entity nobody declared is named, in text and in attribute values.
        {"<ems><body><p>1&nbsp;000 &euro;</p></body></ems>", ZQ_RSSyntaxError,
         "unknown entity '&euro;'"},
        {"<ems><to number=\"&tel;\"/></ems>", ZQ_RSSyntaxError, "unknown entity '&tel;'"},
        {"<!DOCTYPE ems SYSTEM \"ems.dtd\"><ems><body><p>&x;</p></body></ems>", ZQ_RSSyntaxError,
         "unknown entity '&x;'"},
        // Capacity: more text than the messages hold; an address too long for a message.
        {"<ems><body><p>" + std::string(400, 'a') + "</p></body></ems>", ZQ_RSTooMany, nullptr},
        {"<ems><to number=\"+1234567890123456789012\"/><body><p>x</p></body></ems>",
         ZQ_RSBufferOverflow, nullptr},
    };
    for (const Bad &c : cases) {
        SCOPED_TRACE(c.doc);
        ZQ_SMS_Message out[2];
        uint32_t used = 99;
        Errors errors;
        EXPECT_EQ(ZQ_SMS_EMSCreate((uint32_t)c.doc.size(), c.doc.data(), nullptr, 2, out, &used,
                                   Errors::Take, &errors),
                  c.rs);
        // A failed compile must set the count to 0, not leave the 99.
        EXPECT_EQ(used, 0u);
        if (c.text) {
            // One report for each failure, with no follow-up errors. The assertion also guards the
            // index on the next line.
            ASSERT_EQ(errors.texts.size(), 1u);
            EXPECT_EQ(errors.texts[0], c.text);
        } else {
            EXPECT_TRUE(errors.texts.empty());
        }
    }
    // Without an error routine the status is the same.
    const std::string doc = "<ems><blink/></ems>";
    ZQ_SMS_Message out[1];
    uint32_t used = 0;
    EXPECT_EQ(ZQ_SMS_EMSCreate((uint32_t)doc.size(), doc.data(), nullptr, 1, out, &used, nullptr,
                               nullptr),
              ZQ_RSSyntaxError);
    // The markup is the same broken one, yet the address error is answered, so a bad address
    // argument takes precedence over the document's errors.
    EXPECT_EQ(ZQ_SMS_EMSCreate((uint32_t)doc.size(), doc.data(), "not a number", 1, out, &used,
                               nullptr, nullptr),
              ZQ_RSInvalidAddress);
}

} // namespace
