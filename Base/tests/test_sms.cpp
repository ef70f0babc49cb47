// The SMS record: capacity, text and data bodies, header elements,
// counters, data coding scheme.
#include "zq_sms.h"

#include <gtest/gtest.h>

#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

namespace {

// Fills the record with 0xA5 before Create, so a field that Create fails to clear shows up in the
// tests. EXPECT is used because a gtest ASSERT needs a function returning void.
ZQ_SMS_Message Make(int32_t encoding, int32_t cls = 0, uint16_t flags = 0, uint32_t validity = 0)
{
    ZQ_SMS_Message sms;
    memset(&sms, 0xA5, sizeof(sms));
    EXPECT_EQ(ZQ_SMS_Create(&sms, validity, flags, cls, encoding), ZQ_RSNoError);
    return sms;
}

// Gives the stored GSM codes, one per char, without charset conversion. The length is passed
// because code 0 is a valid GSM character ('@') and must not end the string.
std::string Septets(const ZQ_SMS_Message &sms)
{
    return std::string(sms.content.encoded.gsm7.data, sms.content.encoded.gsm7.septets);
}

/* Adds UTF-16 text to sms; gives how many characters it took. */
uint32_t AddWide(ZQ_SMS_Message *sms, std::initializer_list<ZQ_WCHAR> text)
{
    uint32_t added = 0;
    EXPECT_EQ(ZQ_SMS_WTextAdd(sms, (uint32_t)text.size(), text.begin(), &added), ZQ_RSNoError);
    return added;
}

// Reads the text into a buffer one char longer than the size it reports. The '#' behind the end
// must survive, and used starts at 12345 so that a call which does not set it fails the size
// check. The text is not expected to be terminated, so its length comes from used.
std::string Text(const ZQ_SMS_Message &sms, const char *charset, uint32_t size = 512)
{
    std::vector<char> buff(size + 1, '#');
    uint32_t used = 12345;
    EXPECT_EQ(ZQ_SMS_TextGet(&sms, charset, size, buff.data(), &used), ZQ_RSNoError);
    EXPECT_LE(used, size);
    EXPECT_EQ(buff[size], '#');
    return std::string(buff.data(), used);
}

// One header element of 6 octets: identifier 0x05, length 4, then four data bytes.
const unsigned char kPorts[] = {0x05, 0x04, 0x0B, 0x84, 0x23, 0xF0};

TEST(SmsRecord, CreateClearsAndSets)
{
    ZQ_SMS_Message sms = Make(ZQ_SMS_ENCODING_UCS2, 6, 0x12, 3600);
    EXPECT_EQ(sms.validity, 3600u);
    EXPECT_EQ(sms.flags, 0x12);
    EXPECT_EQ(sms.msgClass, 6);
    EXPECT_EQ(sms.content.encoding, ZQ_SMS_ENCODING_UCS2);
    EXPECT_EQ(sms.content.userDataOctets, 0u);
    EXPECT_EQ(sms.content.encoded.ucs2.wchars, 0u);
    EXPECT_EQ(sms.content.encodedChars, 0);
    EXPECT_EQ(sms.address[0], '\0');
}

TEST(SmsRecord, AddressSetNormalisesAndGetChecksRoom)
{
    ZQ_SMS_Message sms = Make(ZQ_SMS_ENCODING_GSM7);
    ASSERT_EQ(ZQ_SMS_AddressSet(&sms, "+31 (6) 1234-5678"), ZQ_RSNoError);
    EXPECT_STREQ(sms.address, "+31612345678");
    // The address has 12 characters and a terminating zero: a size of 12 is refused, 13 just fits.
    char buff[13];
    EXPECT_EQ(ZQ_SMS_AddressGet(&sms, 12, buff), ZQ_RSBufferOverflow);
    ASSERT_EQ(ZQ_SMS_AddressGet(&sms, 13, buff), ZQ_RSNoError);
    EXPECT_STREQ(buff, "+31612345678");

    EXPECT_EQ(ZQ_SMS_AddressSet(&sms, "call me"), ZQ_RSInvalidAddress);
    EXPECT_EQ(ZQ_SMS_AddressSet(&sms, "123456789012345678901234"), ZQ_RSBufferOverflow);
}

TEST(SmsCapacity, EmptyMessages)
{
    ZQ_SMS_Message gsm = Make(ZQ_SMS_ENCODING_GSM7);
    // An empty message has 139 octets free: 139 * 8 / 7 gives 158 whole septets, and 139 / 2 gives
    // 69 UCS-2 characters.
    EXPECT_EQ(ZQ_SMS_SeptetsFree(&gsm), 158);
    EXPECT_EQ(ZQ_SMS_CharsFree(&gsm), 158);
    EXPECT_EQ(ZQ_SMS_OctetsFree(&gsm), 139);

    ZQ_SMS_Message data = Make(ZQ_SMS_ENCODING_DATA);
    EXPECT_EQ(ZQ_SMS_OctetsFree(&data), 139);
    EXPECT_EQ(ZQ_SMS_SeptetsFree(&data), 0);
    EXPECT_EQ(ZQ_SMS_CharsFree(&data), 0);

    ZQ_SMS_Message ucs2 = Make(ZQ_SMS_ENCODING_UCS2);
    EXPECT_EQ(ZQ_SMS_CharsFree(&ucs2), 69);
    EXPECT_EQ(ZQ_SMS_OctetsFree(&ucs2), 139);
    EXPECT_EQ(ZQ_SMS_SeptetsFree(&ucs2), 0);
}

TEST(SmsCapacity, HeaderOfSixOctetsLeaves152Septets)
{
    ZQ_SMS_Message sms = Make(ZQ_SMS_ENCODING_GSM7);
    ASSERT_EQ(ZQ_SMS_UserDataAdd(&sms, sizeof(kPorts), kPorts), ZQ_RSNoError);
    // The header takes 6 of the 139 octets: 133 * 8 / 7 = 152 septets, and 133 / 2 gives the 66
    // characters below.
    EXPECT_EQ(ZQ_SMS_SeptetsFree(&sms), 152);
    EXPECT_EQ(ZQ_SMS_OctetsFree(&sms), 133);

    ZQ_SMS_Message ucs2 = Make(ZQ_SMS_ENCODING_UCS2);
    ASSERT_EQ(ZQ_SMS_UserDataAdd(&ucs2, sizeof(kPorts), kPorts), ZQ_RSNoError);
    EXPECT_EQ(ZQ_SMS_CharsFree(&ucs2), 66);
}

TEST(SmsText, TwoHundredCharactersTake158)
{
    ZQ_SMS_Message sms = Make(ZQ_SMS_ENCODING_GSM7);
    std::string text(200, 'x');
    uint32_t added = 0;
    // Too much text is no error: it is cut, and added tells the caller where to go on.
    ASSERT_EQ(ZQ_SMS_TextAdd(&sms, nullptr, 200, text.data(), &added), ZQ_RSNoError);
    EXPECT_EQ(added, 158u);
    EXPECT_EQ(sms.content.encoded.gsm7.septets, 158u);
    EXPECT_EQ(ZQ_SMS_SeptetsFree(&sms), 0);
    // Full: nothing more is taken, still no error.
    ASSERT_EQ(ZQ_SMS_TextAdd(&sms, nullptr, 5, "abcde", &added), ZQ_RSNoError);
    // Still the 158 of the first call: a call that takes nothing does not put added back to 0, so
    // the caller has to clear it.
    EXPECT_EQ(added, 158u);
}

TEST(SmsText, EuroSignTakesTwoSeptetsAndOnePosition)
{
    ZQ_SMS_Message sms = Make(ZQ_SMS_ENCODING_GSM7);
    EXPECT_EQ(AddWide(&sms, {u'a', 0x20AC, u'b'}), 3u);
    // The literal is split because a hex escape takes in every hex digit that follows, and 'b' is
    // one.
    EXPECT_EQ(Septets(sms), std::string("a\x1B\x65" "b"));
    EXPECT_EQ(ZQ_SMS_CurrentPos(&sms), 3);
    // Four septets are used, 158 - 4 = 154, though the position above counts three characters.
    EXPECT_EQ(ZQ_SMS_SeptetsFree(&sms), 154);

    ZQ_SMS_Message utf8 = Make(ZQ_SMS_ENCODING_GSM7);
    uint32_t added = 0;
    ASSERT_EQ(ZQ_SMS_TextAdd(&utf8, "UTF-8", 5, "1\xE2\x82\xAC" "2", &added), ZQ_RSNoError);
    // The count is in bytes of the caller's text, here 1 + 3 + 1, not in characters or septets.
    EXPECT_EQ(added, 5u);
    EXPECT_EQ(Septets(utf8), std::string("1\x1B\x65" "2"));
}

TEST(SmsText, EscapePairNeedsTwoSeptetsOfRoom)
{
    ZQ_SMS_Message sms = Make(ZQ_SMS_ENCODING_GSM7);
    // Leaves one septet free. The euro sign needs an escape and a code; storing only the escape
    // would damage the text, so nothing is taken.
    std::string text(157, 'x');
    ASSERT_EQ(ZQ_SMS_TextAdd(&sms, nullptr, 157, text.data(), nullptr), ZQ_RSNoError);
    ASSERT_EQ(ZQ_SMS_SeptetsFree(&sms), 1);
    const ZQ_WCHAR euro[] = {0x20AC};
    uint32_t added = 0;
    ASSERT_EQ(ZQ_SMS_WTextAdd(&sms, 1, euro, &added), ZQ_RSNoError);
    EXPECT_EQ(added, 0u);
    EXPECT_EQ(sms.content.encoded.gsm7.septets, 157u);
}

TEST(SmsText, UnconvertibleCharactersBecomeQuestionMarks)
{
    ZQ_SMS_Message sms = Make(ZQ_SMS_ENCODING_GSM7);
    EXPECT_EQ(AddWide(&sms, {u'A', 0x4E2D, u'B'}), 3u);
    EXPECT_EQ(Septets(sms), "A?B");

}

// One '?' for each character without a GSM code, however many bytes it
// takes in the caller's charset; one for each byte that is no character.
TEST(SmsText, OneQuestionMarkPerCharacter)
{
    struct Case {
        const char *charset;
        // A std::string because the UTF-16LE case contains zero bytes and has to give its length.
        std::string text;
        const char *septets;
    } cases[] = {
        {"UTF-8", "A\xC5\x91" "B", "A?B"},                          // o with double acute
        {"UTF-8", "\xE2\x80\x9CHi\xE2\x80\x9D", "?Hi?"},            // curly quotes
        {"UTF-8", "A\xF0\x9F\x98\x80" "B", "A?B"},                  // emoji, 4 bytes
        {"UTF-8", "A\xFF\xFE" "B", "A??B"},                         // two bytes that are no UTF-8
        {"UTF-8", "\xC3\xA9\xE4\xB8\xAD\xC3\xA8", "\x05?\x04"},     // é, a Han character, è
        {"ISO-2022-JP", "A\x1B$BCf\x1B(BB", "A?B"},                 // shift sequences around a kanji
        {"SHIFT_JIS", "A\x92\x86" "B", "A?B"},                      // the same kanji, 2 bytes
        {"UTF-16LE", std::string("A\0\x3D\xD8\x00\xDE" "B\0", 8), "A?B"}, // surrogate pair
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.text);
        ZQ_SMS_Message sms = Make(ZQ_SMS_ENCODING_GSM7);
        uint32_t added = 0;
        ASSERT_EQ(ZQ_SMS_TextAdd(&sms, c.charset, static_cast<uint32_t>(c.text.size()),
                                 c.text.data(), &added),
                  ZQ_RSNoError);
        // The whole input counts as taken, replaced characters and shift sequences included: the
        // first case takes 4 bytes and stores 3 septets.
        EXPECT_EQ(added, c.text.size());
        EXPECT_EQ(Septets(sms), c.septets);
    }

    // 16-bit text: a surrogate pair is one character, a lone surrogate too.
    ZQ_SMS_Message wide = Make(ZQ_SMS_ENCODING_GSM7);
    // 0xD83D 0xDE00 is a pair and 0xDC00 stands alone, so six units give five septets.
    const ZQ_WCHAR pair[] = {u'A', 0xD83D, 0xDE00, u'B', 0xDC00, u'C'};
    uint32_t added = 0;
    ASSERT_EQ(ZQ_SMS_WTextAdd(&wide, 6, pair, &added), ZQ_RSNoError);
    EXPECT_EQ(added, 6u);
    EXPECT_EQ(Septets(wide), "A?B?C");
}

TEST(SmsText, UnconvertibleCharacterWithoutRoomIsLeftForTheNextMessage)
{
    ZQ_SMS_Message sms = Make(ZQ_SMS_ENCODING_GSM7);
    std::string text = std::string(158, 'x') + "\xE2\x80\x9C" "y";
    uint32_t added = 0;
    ASSERT_EQ(ZQ_SMS_TextAdd(&sms, "UTF-8", static_cast<uint32_t>(text.size()), text.data(), &added),
              ZQ_RSNoError);
    // The quote would need a septet for its '?', so added stops at its first byte and the caller
    // can go on from there without losing it.
    EXPECT_EQ(added, 158u);
    EXPECT_EQ(sms.content.encoded.gsm7.septets, 158u);

    ZQ_SMS_Message ucs2 = Make(ZQ_SMS_ENCODING_UCS2);
    // 68 of the 69 places are filled, so the '?' for the lone surrogate takes the last one and 'y'
    // is left out.
    std::u16string wtext(68, u'x');
    wtext += u'\xD800'; // a lone surrogate where one character is free
    wtext += u'y';
    // The length is in bytes, two per unit. Reading the string's memory as UTF-16LE relies on a
    // little-endian host.
    ASSERT_EQ(ZQ_SMS_TextAdd(&ucs2, "UTF-16LE", static_cast<uint32_t>(wtext.size() * 2),
                             reinterpret_cast<const char *>(wtext.data()), &added),
              ZQ_RSNoError);
    EXPECT_EQ(ucs2.content.encoded.ucs2.wchars, 69u);
    EXPECT_EQ(ucs2.content.encoded.ucs2.data[68], u'?');
}

TEST(SmsText, Ucs2BodyKeepsCharactersBeyondTheBasicPlane)
{
    // An emoji is sent and read back as its surrogate pair.
    ZQ_SMS_Message sms = Make(ZQ_SMS_ENCODING_UCS2);
    uint32_t added = 0;
    ASSERT_EQ(ZQ_SMS_TextAdd(&sms, "UTF-8", 6, "A\xF0\x9F\x98\x80" "B", &added), ZQ_RSNoError);
    EXPECT_EQ(added, 6u);
    // 'A', the two halves of the pair and 'B': wchars counts 16-bit units, not characters.
    ASSERT_EQ(sms.content.encoded.ucs2.wchars, 4u);
    EXPECT_EQ(sms.content.encoded.ucs2.data[1], 0xD83D);
    EXPECT_EQ(sms.content.encoded.ucs2.data[2], 0xDE00);
    EXPECT_EQ(Text(sms, "UTF-8"), "A\xF0\x9F\x98\x80" "B");
    EXPECT_EQ(Text(sms, nullptr), "A?B");
    ZQ_WCHAR w[8];
    uint32_t used = 0;
    ASSERT_EQ(ZQ_SMS_WTextGet(&sms, 8, w, &used), ZQ_RSNoError);
    EXPECT_EQ(std::u16string(w, used), u"A\U0001F600B");
}

TEST(SmsText, WrongEncodingAndUnknownCharset)
{
    ZQ_SMS_Message data = Make(ZQ_SMS_ENCODING_DATA);
    EXPECT_EQ(ZQ_SMS_TextAdd(&data, nullptr, 1, "a", nullptr), ZQ_RSWrongState);
    const ZQ_WCHAR w[] = {u'a'};
    EXPECT_EQ(ZQ_SMS_WTextAdd(&data, 1, w, nullptr), ZQ_RSWrongState);
    char buff[8];
    uint32_t used = 0;
    EXPECT_EQ(ZQ_SMS_TextGet(&data, nullptr, sizeof(buff), buff, &used), ZQ_RSWrongState);

    ZQ_SMS_Message gsm = Make(ZQ_SMS_ENCODING_GSM7);
    EXPECT_EQ(ZQ_SMS_TextAdd(&gsm, "NO-SUCH-CHARSET", 1, "a", nullptr), ZQ_RSInvalidCharset);
    // An unknown charset gives a different status here than when adding.
    EXPECT_EQ(ZQ_SMS_TextGet(&gsm, "NO-SUCH-CHARSET", sizeof(buff), buff, &used),
              ZQ_RSInvalidCharacterData);
}

TEST(SmsText, Ucs2BodyTakesWholeCharacters)
{
    ZQ_SMS_Message sms = Make(ZQ_SMS_ENCODING_UCS2);
    std::string text(100, 'y');
    uint32_t added = 0;
    ASSERT_EQ(ZQ_SMS_TextAdd(&sms, "UTF-8", 100, text.data(), &added), ZQ_RSNoError);
    EXPECT_EQ(added, 69u);
    EXPECT_EQ(sms.content.encoded.ucs2.wchars, 69u);
    EXPECT_EQ(sms.content.encoded.ucs2.data[68], u'y');

    ZQ_SMS_Message direct = Make(ZQ_SMS_ENCODING_UCS2);
    std::u16string wtext(100, u'\x4E2D');
    added = 0;
    ASSERT_EQ(ZQ_SMS_WTextAdd(&direct, 100, wtext.data(), &added), ZQ_RSNoError);
    EXPECT_EQ(added, 69u);
    EXPECT_EQ(ZQ_SMS_CharsFree(&direct), 0);
    EXPECT_EQ(ZQ_SMS_CurrentPos(&direct), 69);
}

TEST(SmsText, GetConvertsAndCuts)
{
    ZQ_SMS_Message sms = Make(ZQ_SMS_ENCODING_GSM7);
    ASSERT_EQ(ZQ_SMS_TextAdd(&sms, "UTF-8", 9, "Hello \xE2\x82\xAC", nullptr), ZQ_RSNoError);
    EXPECT_EQ(Text(sms, "UTF-8"), "Hello \xE2\x82\xAC");
    // The euro sign, one escape pair, becomes a single '?' in ASCII.
    EXPECT_EQ(Text(sms, nullptr), "Hello ?");
    // Reading text into a small buffer cuts it without an error, unlike ZQ_SMS_AddressGet and
    // ZQ_SMS_DataGet, which report an overflow. A size of 0 is allowed.
    EXPECT_EQ(Text(sms, nullptr, 3), "Hel");
    EXPECT_EQ(Text(sms, nullptr, 0), "");

    ZQ_WCHAR wide[16];
    uint32_t used = 0;
    ASSERT_EQ(ZQ_SMS_WTextGet(&sms, 16, wide, &used), ZQ_RSNoError);
    EXPECT_EQ(std::u16string(wide, used), u"Hello \x20AC");
    ASSERT_EQ(ZQ_SMS_WTextGet(&sms, 2, wide, &used), ZQ_RSNoError);
    EXPECT_EQ(std::u16string(wide, used), u"He");

    ZQ_SMS_Message ucs2 = Make(ZQ_SMS_ENCODING_UCS2);
    const ZQ_WCHAR w[] = {u'O', u'k', 0x4E2D};
    ASSERT_EQ(ZQ_SMS_WTextAdd(&ucs2, 3, w, nullptr), ZQ_RSNoError);
    EXPECT_EQ(Text(ucs2, nullptr), "Ok?");
    ASSERT_EQ(ZQ_SMS_WTextGet(&ucs2, 16, wide, &used), ZQ_RSNoError);
    EXPECT_EQ(std::u16string(wide, used), u"Ok\x4E2D");
}

TEST(SmsText, LoneEscapeAtTheEndEndsTheText)
{
    ZQ_SMS_Message sms = Make(ZQ_SMS_ENCODING_GSM7);
    // Written straight into the record to leave an escape with no code after it.
    memcpy(sms.content.encoded.gsm7.data, "AB\x1B", 3);
    sms.content.encoded.gsm7.septets = 3;
    EXPECT_EQ(Text(sms, "UTF-8"), "AB");
    // The unfinished pair counts as no character, so the position is 2 although three septets are
    // stored.
    EXPECT_EQ(ZQ_SMS_CurrentPos(&sms), 2);
}

TEST(SmsText, CorruptCountsAreRefused)
{
    ZQ_SMS_Message sms = Make(ZQ_SMS_ENCODING_GSM7);
    sms.content.encoded.gsm7.septets = 161;
    char buff[8];
    uint32_t used = 0;
    EXPECT_EQ(ZQ_SMS_TextGet(&sms, nullptr, sizeof(buff), buff, &used), ZQ_RSInvalidParameter);
    EXPECT_EQ(ZQ_SMS_TextAdd(&sms, nullptr, 1, "a", nullptr), ZQ_RSInvalidParameter);
    // These two return a count and no status, so a corrupt record shows as having no room.
    EXPECT_EQ(ZQ_SMS_SeptetsFree(&sms), 0);
    EXPECT_EQ(ZQ_SMS_OctetsFree(&sms), 0);
}

TEST(SmsToString, AddressAndText)
{
    ZQ_SMS_Message sms = Make(ZQ_SMS_ENCODING_GSM7);
    ASSERT_EQ(ZQ_SMS_AddressSet(&sms, "+31612345678"), ZQ_RSNoError);
    ASSERT_EQ(ZQ_SMS_TextAdd(&sms, nullptr, 5, "Hello", nullptr), ZQ_RSNoError);
    EXPECT_STREQ(ZQ_SMS_ToString(&sms), "from +31612345678: Hello");

    ZQ_SMS_Message data = Make(ZQ_SMS_ENCODING_DATA);
    // A string comes back even on failure, with the text of the status inside it.
    EXPECT_STREQ(ZQ_SMS_ToString(&data), "<failed to show sms (Wrong state)>");
}

TEST(SmsData, AddIsCutAndGetChecksRoom)
{
    ZQ_SMS_Message sms = Make(ZQ_SMS_ENCODING_DATA);
    std::vector<unsigned char> bytes(200);
    for (size_t k = 0; k < bytes.size(); k++)
        bytes[k] = static_cast<unsigned char>(k);
    uint32_t added = 0;
    ASSERT_EQ(ZQ_SMS_DataAdd(&sms, 200, bytes.data(), &added), ZQ_RSNoError);
    EXPECT_EQ(added, 139u);
    EXPECT_EQ(ZQ_SMS_OctetsFree(&sms), 0);
    EXPECT_EQ(ZQ_SMS_CurrentPos(&sms), 139);

    std::vector<unsigned char> out(139);
    uint32_t used = 0;
    // Data is refused whole when the buffer is one byte short; it is not cut the way text is.
    EXPECT_EQ(ZQ_SMS_DataGet(&sms, 138, out.data(), &used), ZQ_RSBufferOverflow);
    ASSERT_EQ(ZQ_SMS_DataGet(&sms, 139, out.data(), &used), ZQ_RSNoError);
    EXPECT_EQ(used, 139u);
    EXPECT_TRUE(std::equal(out.begin(), out.end(), bytes.begin()));

    ZQ_SMS_Message gsm = Make(ZQ_SMS_ENCODING_GSM7);
    EXPECT_EQ(ZQ_SMS_DataAdd(&gsm, 1, bytes.data(), nullptr), ZQ_RSWrongState);
    EXPECT_EQ(ZQ_SMS_DataGet(&gsm, 10, out.data(), &used), ZQ_RSWrongState);
}

TEST(SmsUserData, ElementsAddSetAndGet)
{
    ZQ_SMS_Message sms = Make(ZQ_SMS_ENCODING_GSM7);
    const unsigned char concat1[] = {0x2A, 0x03, 0x01};
    const unsigned char concat2[] = {0x2A, 0x03, 0x02};
    const unsigned char port[] = {0x0B, 0x84, 0x23, 0xF0};
    // Only the data is passed; the identifier and the length byte are put in front, which turns 4
    // bytes into 6.
    ASSERT_EQ(ZQ_SMS_UserDataElemAdd(&sms, 0x05, 4, port), ZQ_RSNoError);
    // Not there yet: appended.
    ASSERT_EQ(ZQ_SMS_UserDataElemSet(&sms, 0x00, 3, concat1), ZQ_RSNoError);
    // There: rewritten in place.
    ASSERT_EQ(ZQ_SMS_UserDataElemSet(&sms, 0x00, 3, concat2), ZQ_RSNoError);
    // A rewrite has to keep the length: two bytes cannot replace the stored three.
    EXPECT_EQ(ZQ_SMS_UserDataElemSet(&sms, 0x00, 2, concat2), ZQ_RSWrongState);

    unsigned char out[16];
    uint32_t used = 0;
    EXPECT_EQ(ZQ_SMS_UserDataGet(&sms, 10, &used, out), ZQ_RSBufferOverflow);
    ASSERT_EQ(ZQ_SMS_UserDataGet(&sms, sizeof(out), &used, out), ZQ_RSNoError);
    const unsigned char expected[] = {0x05, 0x04, 0x0B, 0x84, 0x23, 0xF0, 0x00, 0x03, 0x2A, 0x03, 0x02};
    ASSERT_EQ(used, sizeof(expected));
    EXPECT_EQ(memcmp(out, expected, used), 0);
}

TEST(SmsUserData, ElementRunningPastTheHeaderIsCorrupt)
{
    ZQ_SMS_Message sms = Make(ZQ_SMS_ENCODING_GSM7);
    // The length byte claims 9 data bytes but one follows. ZQ_SMS_UserDataAdd takes it as it is;
    // the error appears when ZQ_SMS_UserDataElemSet searches the elements.
    const unsigned char broken[] = {0x00, 0x09, 0x2A};
    ASSERT_EQ(ZQ_SMS_UserDataAdd(&sms, sizeof(broken), broken), ZQ_RSNoError);
    const unsigned char concat[] = {0x2A, 0x03, 0x01};
    EXPECT_EQ(ZQ_SMS_UserDataElemSet(&sms, 0x00, 3, concat), ZQ_RSMemoryCorrupt);
}

TEST(SmsUserData, NoRoom)
{
    ZQ_SMS_Message sms = Make(ZQ_SMS_ENCODING_DATA);
    std::vector<unsigned char> bytes(139, 0x11);
    // Leaves 139 - 137 = 2 octets. An element needs two for identifier and length, so one with a
    // data byte fails and an empty one just fits.
    ASSERT_EQ(ZQ_SMS_DataAdd(&sms, 137, bytes.data(), nullptr), ZQ_RSNoError);
    EXPECT_EQ(ZQ_SMS_UserDataAdd(&sms, 3, bytes.data()), ZQ_RSBufferOverflow);
    EXPECT_EQ(ZQ_SMS_UserDataElemAdd(&sms, 0x05, 1, bytes.data()), ZQ_RSBufferOverflow);
    ASSERT_EQ(ZQ_SMS_UserDataElemAdd(&sms, 0x05, 0, nullptr), ZQ_RSNoError);
    EXPECT_EQ(ZQ_SMS_OctetsFree(&sms), 0);
}

// One row: what goes into the message, the status to expect and, compared only when that is
// ZQ_RSNoError, the coding scheme byte.
struct DcsCase {
    int32_t cls;
    int32_t encoding;
    uint16_t flags;
    ZQ_RS rs;
    uint8_t dcs;
};

TEST(SmsDcs, Table)
{
    // Class 0 and classes 5 to 8 build on the encoding, 0x00, 0x04 or 0x08; discard adds 0x40, and
    // classes 5 to 8 add 0x10 plus class - 5, so 8 with data and discard gives 0x04 + 0x40 + 0x10
    // + 0x03 = 0x57. Classes 1 to 4 succeed here only with GSM7 and start from 0xD0, or 0xC0 with
    // discard; indication adds 0x08 and the class adds class - 1, so class 2 with both flags gives
    // 0xC0 + 0x08 + 0x01 = 0xC9.
    const DcsCase cases[] = {
        {0, ZQ_SMS_ENCODING_GSM7, 0, ZQ_RSNoError, 0x00},
        {0, ZQ_SMS_ENCODING_DATA, 0, ZQ_RSNoError, 0x04},
        {0, ZQ_SMS_ENCODING_UCS2, 0, ZQ_RSNoError, 0x08},
        {0, ZQ_SMS_ENCODING_GSM7, ZQ_SMS_FLAG_DISCARD, ZQ_RSNoError, 0x40},
        {5, ZQ_SMS_ENCODING_GSM7, 0, ZQ_RSNoError, 0x10},
        {6, ZQ_SMS_ENCODING_UCS2, 0, ZQ_RSNoError, 0x19},
        {8, ZQ_SMS_ENCODING_DATA, ZQ_SMS_FLAG_DISCARD, ZQ_RSNoError, 0x57},
        {1, ZQ_SMS_ENCODING_GSM7, 0, ZQ_RSNoError, 0xD0},
        {2, ZQ_SMS_ENCODING_GSM7, ZQ_SMS_FLAG_DISCARD | ZQ_SMS_FLAG_INDICATION, ZQ_RSNoError, 0xC9},
        {4, ZQ_SMS_ENCODING_GSM7, ZQ_SMS_FLAG_INDICATION, ZQ_RSNoError, 0xDB},
        {3, ZQ_SMS_ENCODING_UCS2, 0, ZQ_RSInvalidParameter, 0},
        {1, ZQ_SMS_ENCODING_DATA, 0, ZQ_RSInvalidParameter, 0},
        {9, ZQ_SMS_ENCODING_GSM7, 0, ZQ_RSInvalidParameter, 0},
        {-1, ZQ_SMS_ENCODING_GSM7, 0, ZQ_RSInvalidParameter, 0},
        {0, 3, 0, ZQ_RSInvalidParameter, 0},
    };
    for (const DcsCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "class " << c.cls << " encoding " << c.encoding
                                        << " flags " << c.flags);
        // ZQ_SMS_Create takes the bad classes and encodings without complaint; it is ZQ_SMS_DCSGet
        // that refuses them.
        ZQ_SMS_Message sms = Make(c.encoding, c.cls, c.flags);
        // Not a value in the table, so an output left unwritten is noticed.
        uint8_t dcs = 0xEE;
        EXPECT_EQ(ZQ_SMS_DCSGet(&sms, &dcs), c.rs);
        if (c.rs == ZQ_RSNoError) {
            EXPECT_EQ(dcs, c.dcs);
        }
    }
}

} // namespace
