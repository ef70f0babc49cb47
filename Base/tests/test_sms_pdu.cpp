// GSM 7-bit packing, address fields and the SMS-SUBMIT / SMS-DELIVER
// transfer units.
#include "zq_sms.h"
#include "sms_build.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

Bytes FromHex(const std::string &hex)
{
    Bytes out;
    for (size_t k = 0; k + 1 < hex.size(); k += 2)
        out.push_back(static_cast<unsigned char>(std::stoi(hex.substr(k, 2), nullptr, 16)));
    return out;
}

std::string ToHex(const unsigned char *data, size_t size)
{
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    for (size_t k = 0; k < size; k++) {
        out += digits[data[k] >> 4];
        out += digits[data[k] & 0x0F];
    }
    return out;
}

// Reference packing: septets laid down bit by bit, least significant first,
// after fill zero bits.
Bytes ReferencePack(const std::string &septets, unsigned fill)
{
    size_t bits = fill + 7 * septets.size();
    Bytes out((bits + 7) / 8, 0);
    size_t pos = fill;
    for (char s : septets)
        for (int b = 0; b < 7; b++, pos++)
            if (s >> b & 1)
                out[pos / 8] |= static_cast<unsigned char>(1 << (pos % 8));
    return out;
}

std::string ReferenceUnpack(const Bytes &octets, unsigned fill, size_t count)
{
    std::string out;
    for (size_t k = 0; k < count; k++) {
        int v = 0;
        for (int b = 0; b < 7; b++) {
            size_t pos = fill + 7 * k + b;
            if (octets[pos / 8] >> (pos % 8) & 1)
                v |= 1 << b;
        }
        out += static_cast<char>(v);
    }
    return out;
}

std::string TestSeptets(size_t n)
{
    std::string s;
    for (size_t k = 0; k < n; k++)
        s += static_cast<char>((k * 37 + 11) & 0x7F);
    return s;
}

ZQ_SMS_Message Gsm(const char *address, const char *text, uint32_t validity = 0,
                   uint16_t flags = 0)
{
    ZQ_SMS_Message sms;
    ZQ_SMS_Create(&sms, validity, flags, 0, ZQ_SMS_ENCODING_GSM7);
    EXPECT_EQ(ZQ_SMS_AddressSet(&sms, address), ZQ_RSNoError);
    EXPECT_EQ(ZQ_SMS_TextAdd(&sms, nullptr, static_cast<uint32_t>(strlen(text)), text, nullptr),
              ZQ_RSNoError);
    return sms;
}

std::string Submit(const ZQ_SMS_Message &sms, ZQ_RS expect = ZQ_RSNoError)
{
    unsigned char buff[200];
    uint32_t used = 0;
    EXPECT_EQ(ZQ_SMS_PDUSubmitFormat(&sms, sizeof(buff), &used, buff), expect);
    return expect == ZQ_RSNoError ? ToHex(buff, used) : std::string();
}

std::string Body(const ZQ_SMS_Message &sms)
{
    return std::string(sms.content.encoded.gsm7.data, sms.content.encoded.gsm7.septets);
}

// ---- Packing ----

TEST(SmsPacking, EightSeptetsInSevenOctets)
{
    std::string in = "ABCDEFGH";
    unsigned char out[8];
    uint32_t used = 0;
    ASSERT_EQ(ZQ_SMS_GSMEncode(8, in.data(), 0, sizeof(out), out, &used), ZQ_RSNoError);
    ASSERT_EQ(used, 7u);
    EXPECT_EQ(Bytes(out, out + 7), ReferencePack(in, 0));

    char back[8];
    uint32_t n = 0;
    ASSERT_EQ(ZQ_SMS_GSMDecode(7, out, 8, sizeof(back), back, &n), ZQ_RSNoError);
    EXPECT_EQ(std::string(back, n), in);
    n = 0;
    ASSERT_EQ(ZQ_SMS_GSMDecode(7, out, 7, sizeof(back), back, &n), ZQ_RSNoError);
    EXPECT_EQ(std::string(back, n), "ABCDEFG");
}

TEST(SmsPacking, RoundTripForEveryFill)
{
    for (unsigned fill = 0; fill <= 6; fill++) {
        for (size_t len = 0; len <= 24; len++) {
            SCOPED_TRACE(testing::Message() << "fill " << fill << " septets " << len);
            std::string in = TestSeptets(len);
            unsigned char out[32];
            memset(out, 0xEE, sizeof(out));
            uint32_t used = 99;
            ASSERT_EQ(ZQ_SMS_GSMEncode(static_cast<uint32_t>(len), in.data(), fill, sizeof(out), out,
                                       &used),
                      ZQ_RSNoError);
            Bytes packed(out, out + used);
            EXPECT_EQ(packed, ReferencePack(in, len ? fill : 0));
            EXPECT_EQ(out[used], 0xEE);
            EXPECT_EQ(ReferenceUnpack(packed, fill, len), in);
            if (fill == 0) {
                char back[32];
                uint32_t n = 0;
                ASSERT_EQ(ZQ_SMS_GSMDecode(used, out, static_cast<uint32_t>(len), sizeof(back),
                                           back, &n),
                          ZQ_RSNoError);
                EXPECT_EQ(std::string(back, n), in);
            }
        }
    }
}

TEST(SmsPacking, FillWithoutSeptetsWritesNothing)
{
    unsigned char out = 0xEE;
    uint32_t used = 7;
    for (unsigned fill = 1; fill <= 6; fill++) {
        EXPECT_EQ(ZQ_SMS_GSMEncode(0, "", fill, 0, &out, &used), ZQ_RSNoError);
        EXPECT_EQ(used, 0u);
        EXPECT_EQ(ZQ_SMS_GSMEncode(1, "A", fill, 0, &out, &used), ZQ_RSBufferOverflow);
        EXPECT_EQ(out, 0xEE);
    }
}

TEST(SmsPacking, NoRoom)
{
    std::string in = TestSeptets(16);
    unsigned char out[13];
    uint32_t used = 0;
    EXPECT_EQ(ZQ_SMS_GSMEncode(16, in.data(), 0, 13, out, &used), ZQ_RSBufferOverflow);
    unsigned char full[14];
    ASSERT_EQ(ZQ_SMS_GSMEncode(16, in.data(), 0, 14, full, &used), ZQ_RSNoError);
    EXPECT_EQ(used, 14u);
    char back[16];
    uint32_t n = 0;
    EXPECT_EQ(ZQ_SMS_GSMDecode(14, full, 16, 15, back, &n), ZQ_RSBufferOverflow);
    EXPECT_EQ(n, 15u);
}

// ---- Address fields ----

struct AddressCase {
    const char *text;
    int octets;
    const char *field;
};

TEST(SmsAddress, Format)
{
    const AddressCase cases[] = {
        {"+31612345678", 0, "0B911316325476F8"},
        {"0612345678", 0, "0AA16021436587"},
        {"0031612345678", 0, "0B911316325476F8"},
        {"+31624000000", 1, "07911326040000F0"},
        {"+46708251358", 0, "0B916407281553F8"},
        {"12", 0, "02A121"},
        {"0", 0, "01A1F0"},
        // 20 digits, the most an address field holds.
        {"+12345678901234567890", 0, "149121436587092143658709"},
    };
    for (const AddressCase &c : cases) {
        SCOPED_TRACE(c.text);
        unsigned char buff[32];
        uint32_t used = 0;
        ASSERT_EQ(ZQ_SMS_PDUAddressFormat(c.text, c.octets, sizeof(buff), &used, buff), ZQ_RSNoError);
        EXPECT_EQ(ToHex(buff, used), c.field);
    }
}

TEST(SmsAddress, FormatErrors)
{
    unsigned char buff[32];
    uint32_t used = 0;
    EXPECT_EQ(ZQ_SMS_PDUAddressFormat("", 0, sizeof(buff), &used, buff), ZQ_RSInvalidAddress);
    EXPECT_EQ(ZQ_SMS_PDUAddressFormat("+", 0, sizeof(buff), &used, buff), ZQ_RSInvalidAddress);
    std::string digits41(41, '5');
    EXPECT_EQ(ZQ_SMS_PDUAddressFormat(digits41.c_str(), 0, sizeof(buff), &used, buff),
              ZQ_RSBufferOverflow);
    // An address field holds at most 20 semi-octets.
    EXPECT_EQ(ZQ_SMS_PDUAddressFormat("+123456789012345678901", 0, sizeof(buff), &used, buff),
              ZQ_RSBufferOverflow);
    EXPECT_EQ(ZQ_SMS_PDUAddressFormat("00123456789012345678901", 0, sizeof(buff), &used, buff),
              ZQ_RSBufferOverflow);
    // The field (8 octets) must be shorter than the buffer.
    EXPECT_EQ(ZQ_SMS_PDUAddressFormat("+31612345678", 0, 8, &used, buff), ZQ_RSBufferOverflow);
    EXPECT_EQ(ZQ_SMS_PDUAddressFormat("+31612345678", 0, 9, &used, buff), ZQ_RSNoError);
}

struct ParseCase {
    const char *field;
    int octets;
    ZQ_RS rs;
    const char *text;
};

// 42 digits: 21 digit octets.
const std::string kLongFieldText = "2A91" + std::string(42, '1');
const char *const kLongField = kLongFieldText.c_str();

// 21 digits: one more than an address field holds.
const std::string kField21Text = "1591" + std::string(20, '1') + "F1";
const char *const kField21 = kField21Text.c_str();

// Type of address: bit 7 set, type of number in bits 6-4 (0 unknown,
// 1 international, 2 national, 3 network specific, 4 subscriber,
// 5 alphanumeric, 6 abbreviated), numbering plan in bits 3-0.
// Semi-octets 0-9 are digits, 1010 '*', 1011 '#', 1100 'a', 1101 'b',
// 1110 'c', 1111 the end mark of an odd count.
TEST(SmsAddress, Parse)
{
    const ParseCase cases[] = {
        {"0B911316325476F8", 0, ZQ_RSNoError, "+31612345678"},
        {"0AA16021436587", 0, ZQ_RSNoError, "0612345678"},
        {"0A816021436587", 0, ZQ_RSNoError, "0612345678"},
        {"07911326040000F0", 1, ZQ_RSNoError, "+31624000000"},
        // Only the international type of number gets the '+'.
        {"0B811316325476F8", 0, ZQ_RSNoError, "31612345678"},    // unknown, ISDN
        {"0B901316325476F8", 0, ZQ_RSNoError, "+31612345678"},   // international, unknown plan
        {"0B981316325476F8", 0, ZQ_RSNoError, "+31612345678"},   // international, national plan
        {"0B801316325476F8", 0, ZQ_RSNoError, "31612345678"},    // unknown, unknown plan
        {"0BC81316325476F8", 0, ZQ_RSNoError, "31612345678"},    // subscriber, national plan
        {"0B851316325476F8", 0, ZQ_RSNoError, "31612345678"},    // unknown, reserved plan
        {"05B12143F5", 0, ZQ_RSNoError, "12345"},                // network specific, ISDN
        {"04E14321", 0, ZQ_RSNoError, "3412"},                   // abbreviated
        {"0B211316325476F8", 0, ZQ_RSNoError, "31612345678"},    // bit 7 clear
        // '*', '#', a, b, c.
        {"05811A32FB", 0, ZQ_RSNoError, "*123#"},
        {"04813BB1", 0, ZQ_RSNoError, "#31#"},
        {"0381DCFE", 0, ZQ_RSNoError, "abc"},
        // The length counts the useful semi-octets: what follows is not read.
        {"0B91131632547698", 0, ZQ_RSNoError, "+31612345678"},
        // 20 digits, the most an address field holds.
        {"149121436587092143658709", 0, ZQ_RSNoError, "+12345678901234567890"},
        // Alphanumeric originators (TS 23.040 9.1.2.5: GSM 7-bit characters,
        // the length in useful semi-octets), as Gammu reads them: "Quelvane"
        // in 14 semi-octets, "diafaan" (a published DELIVER's) in 13, eleven
        // characters in 20, and characters outside ASCII.
        {"0ED0D17A996D0FBBCB", 0, ZQ_RSNoError, "Quelvane"},
        {"0DD0E474D81C0EBB01", 0, ZQ_RSNoError, "diafaan"},
        {"14D0D17A996D0FBBCBE5A0D6", 0, ZQ_RSNoError, "QuelvaneeAZ"},
        // (Gammu gives the septets B 10 05 01 40 and Bank 1B 65: the default
        // alphabet's Delta, e acute, pound, inverted exclamation mark, and
        // the euro sign of the extension table)
        {"09D04248210004", 0, ZQ_RSNoError, "B\xCE\x94\xC3\xA9\xC2\xA3\xC2\xA1"},
        {"0BD0C2B07BBD2903", 0, ZQ_RSNoError, "Bank\xE2\x82\xAC"},
        // a CR in the seven spare bits of the last octet is padding (TS
        // 23.038 6.1.2.3.1)
        {"0ED0E474D81C0EBB1B", 0, ZQ_RSNoError, "diafaan"},
        {"0B501316325476F8", 0, ZQ_RSNoError, nullptr},
        {"0B91", 0, ZQ_RSInvalidParameter, nullptr},
        {"0B911316325476", 0, ZQ_RSInvalidParameter, nullptr},
        {"009100", 1, ZQ_RSInvalidParameter, nullptr},
        {kLongField, 0, ZQ_RSBufferOverflow, nullptr},
        {kField21, 0, ZQ_RSBufferOverflow, nullptr},
        {"0C911111111111111111111111", 1, ZQ_RSBufferOverflow, nullptr}, // 22 semi-octets
    };
    for (const ParseCase &c : cases) {
        SCOPED_TRACE(c.field);
        Bytes field = FromHex(c.field);
        char out[40];
        uint32_t used = 0;
        ASSERT_EQ(ZQ_SMS_PDUAddressParse(sizeof(out), out, c.octets,
                                         static_cast<uint32_t>(field.size()), &used, field.data()),
                  c.rs);
        if (c.text) {
            EXPECT_STREQ(out, c.text);
            EXPECT_EQ(used, field.size());
        }
    }
}

TEST(SmsAddress, ParseNeedsRoomForTextAndOneMore)
{
    Bytes field = FromHex("0B911316325476F8");
    char out[16];
    uint32_t used = 0;
    // 6 digit octets: 12 digits, '+', terminator and one byte more.
    EXPECT_EQ(ZQ_SMS_PDUAddressParse(14, out, 0, 8, &used, field.data()), ZQ_RSBufferOverflow);
    EXPECT_EQ(ZQ_SMS_PDUAddressParse(15, out, 0, 8, &used, field.data()), ZQ_RSNoError);
    EXPECT_EQ(ZQ_SMS_PDUAddressParse(15, out, 0, 2, &used, field.data()), ZQ_RSInvalidParameter);
}

// ---- SMS-SUBMIT ----

TEST(SmsSubmit, PublishedHelloHello)
{
    // The well-known SMS-SUBMIT example: relative validity of 4 days.
    ZQ_SMS_Message sms = Gsm("+46708251358", "hellohello", 4 * 86400);
    EXPECT_EQ(Submit(sms), "11000B916407281553F80000AA0AE8329BFD4697D9EC37");
}

struct VpCase {
    uint32_t validity;
    ZQ_RS rs;
    uint8_t vp;
};

uint8_t ValidityOctetOf(uint32_t validity)
{
    ZQ_SMS_Message sms = Gsm("+31612345678", "x", validity);
    unsigned char buff[64];
    uint32_t used = 0;
    EXPECT_EQ(ZQ_SMS_PDUSubmitFormat(&sms, sizeof(buff), &used, buff), ZQ_RSNoError);
    // first, MR, DA (8), PID, DCS, VP
    return used > 12 ? buff[12] : 0xFF;
}

// The relative TP-VP table: 0-143 (VP + 1) x 5 minutes, 144-167 12 hours +
// (VP - 143) x 30 minutes, 168-196 (VP - 166) days, 197-255 (VP - 192) weeks.
// Each period the table gives is written as its own value (up to the 58
// weeks that the writer allows).
TEST(SmsSubmit, ValidityPeriodOfEveryTableValue)
{
    for (uint32_t vp = 0; vp <= 250; vp++) {
        uint32_t minutes = vp <= 143   ? (vp + 1) * 5
                           : vp <= 167 ? 12 * 60 + (vp - 143) * 30
                           : vp <= 196 ? (vp - 166) * 24 * 60
                                       : (vp - 192) * 7 * 24 * 60;
        EXPECT_EQ(ValidityOctetOf(minutes * 60), vp) << minutes << " minutes";
        // A little longer gives the same value: the period is not stretched.
        if (vp < 250) {
            EXPECT_EQ(ValidityOctetOf(minutes * 60 + 59), vp) << minutes << " minutes + 59 s";
        }
    }
}

TEST(SmsSubmit, ValidityPeriodTable)
{
    const VpCase cases[] = {
        {1, ZQ_RSNoError, 0},       {300, ZQ_RSNoError, 0},        {600, ZQ_RSNoError, 1},
        {3600, ZQ_RSNoError, 11},   {43200, ZQ_RSNoError, 143},    {45000, ZQ_RSNoError, 144},
        {86400, ZQ_RSNoError, 167}, {172800, ZQ_RSNoError, 168},   {2419200, ZQ_RSNoError, 194},
        {2419201, ZQ_RSNoError, 194}, {29 * 86400, ZQ_RSNoError, 0xC3},
        {30 * 86400, ZQ_RSNoError, 196}, {35 * 86400 - 1, ZQ_RSNoError, 196},
        {35 * 86400, ZQ_RSNoError, 197}, {35078400, ZQ_RSNoError, 250},
        {35078401, ZQ_RSInvalidParameter, 0},
    };
    for (const VpCase &c : cases) {
        SCOPED_TRACE(c.validity);
        ZQ_SMS_Message sms = Gsm("+31612345678", "x", c.validity);
        unsigned char buff[64];
        uint32_t used = 0;
        ASSERT_EQ(ZQ_SMS_PDUSubmitFormat(&sms, sizeof(buff), &used, buff), c.rs);
        if (c.rs == ZQ_RSNoError) {
            // first, MR, DA (8), PID, DCS, VP
            ASSERT_GT(used, 12u);
            EXPECT_EQ(buff[12], c.vp);
        }
    }
}

TEST(SmsSubmit, FirstOctet)
{
    ZQ_SMS_Message sms = Gsm("+31612345678", "x", 3600, ZQ_SMS_FLAG_REJECT_DUPLICATES);
    EXPECT_EQ(Submit(sms).substr(0, 2), "15");
    const unsigned char concat[] = {0x2A, 0x02, 0x01};
    ASSERT_EQ(ZQ_SMS_UserDataElemAdd(&sms, 0x00, 3, concat), ZQ_RSNoError);
    EXPECT_EQ(Submit(sms).substr(0, 2), "55");

    ZQ_SMS_Message other = Gsm("+31612345678", "x", 0,
                               ZQ_SMS_FLAG_REPLY_PATH | ZQ_SMS_FLAG_STATUS_REPORT);
    EXPECT_EQ(Submit(other).substr(0, 2), "A1");
}

TEST(SmsSubmit, HeaderWithFillBits)
{
    // Concatenation element (reference 0x2A, 2 parts, part 1), one fill
    // bit, then "Hi": written out by hand from the TPDU layout.
    ZQ_SMS_Message sms = Gsm("+31641600986", "Hi");
    const unsigned char concat[] = {0x2A, 0x02, 0x01};
    ASSERT_EQ(ZQ_SMS_UserDataElemAdd(&sms, 0x00, 3, concat), ZQ_RSNoError);
    EXPECT_EQ(Submit(sms), "41000B911346610089F60000090500032A02019069");
}

TEST(SmsSubmit, HeaderWithoutText)
{
    // Six octets of header and one fill bit make 7 septets: TP-UDL 7 and 7
    // octets of user data, the last holding the fill bit alone.
    ZQ_SMS_Message sms = Gsm("+31641600986", "");
    const unsigned char concat[] = {0x2A, 0x02, 0x01};
    ASSERT_EQ(ZQ_SMS_UserDataElemAdd(&sms, 0x00, 3, concat), ZQ_RSNoError);
    EXPECT_EQ(Submit(sms), "41000B911346610089F60000" "07" "0500032A0201" "00");

    // Headers of 1..7 octets: the user data is always ceil(7 x TP-UDL / 8) octets.
    for (uint32_t udhl = 1; udhl <= 7; udhl++) {
        ZQ_SMS_Message bare = Gsm("+31641600986", "");
        Bytes header(udhl, 0x71);
        ASSERT_EQ(ZQ_SMS_UserDataAdd(&bare, udhl, header.data()), ZQ_RSNoError);
        unsigned char buff[64];
        uint32_t used = 0;
        ASSERT_EQ(ZQ_SMS_PDUSubmitFormat(&bare, sizeof(buff), &used, buff), ZQ_RSNoError);
        // first, MR, DA (8), PID, DCS, UDL at 12, then the user data.
        const uint32_t udl = buff[12];
        EXPECT_EQ(udl, ((udhl + 1) * 8 + 6) / 7) << udhl;
        EXPECT_EQ(used - 13, (udl * 7 + 7) / 8) << udhl;
        EXPECT_EQ(buff[used - 1], udhl == 6 ? 0x71 : 0x00) << udhl; // no fill after 7 octets
        for (uint32_t size = 0; size < used; size++)
            EXPECT_EQ(ZQ_SMS_PDUSubmitFormat(&bare, size, &used, buff), ZQ_RSBufferOverflow);
    }
}

TEST(SmsSubmit, Ucs2AndData)
{
    EXPECT_EQ(Submit(smsUcs2("+31641600986", {u'H', 0x20AC})), "01000B911346610089F6000804004820AC");

    ZQ_SMS_Message data = smsData("0612345678", 5, {0x01, 0x02, 0xFF});
    const unsigned char port[] = {0x0B, 0x84, 0x23, 0xF0};
    ASSERT_EQ(ZQ_SMS_UserDataElemAdd(&data, 0x05, 4, port), ZQ_RSNoError);
    EXPECT_EQ(Submit(data), "41000AA160214365870014" "0A" "06" "05040B8423F0" "0102FF");
}

TEST(SmsSubmit, LongestMessagesFit)
{
    ZQ_SMS_Message sms;
    ZQ_SMS_Create(&sms, 0, 0, 0, ZQ_SMS_ENCODING_GSM7);
    ASSERT_EQ(ZQ_SMS_AddressSet(&sms, "+31612345678"), ZQ_RSNoError);
    const unsigned char port[] = {0x0B, 0x84, 0x23, 0xF0};
    ASSERT_EQ(ZQ_SMS_UserDataElemAdd(&sms, 0x05, 4, port), ZQ_RSNoError);
    std::string text(200, '@' + 1);
    ASSERT_EQ(ZQ_SMS_TextAdd(&sms, nullptr, 200, text.data(), nullptr), ZQ_RSNoError);
    ASSERT_EQ(sms.content.encoded.gsm7.septets, 152u);
    unsigned char buff[200];
    uint32_t used = 0;
    ASSERT_EQ(ZQ_SMS_PDUSubmitFormat(&sms, sizeof(buff), &used, buff), ZQ_RSNoError);
    // first, MR, DA (8), PID, DCS, UDL at 12, then 140 octets of user data.
    EXPECT_EQ(buff[12], 160);
    EXPECT_EQ(used, 13u + 140u);
    for (uint32_t size = 0; size < used; size++) {
        uint32_t n = 0;
        EXPECT_EQ(ZQ_SMS_PDUSubmitFormat(&sms, size, &n, buff), ZQ_RSBufferOverflow) << size;
    }
}

TEST(SmsSubmit, Errors)
{
    ZQ_SMS_Message sms = Gsm("+31612345678", "x");
    sms.msgClass = 3;
    sms.content.encoding = ZQ_SMS_ENCODING_UCS2;
    sms.content.encoded.ucs2.wchars = 1;
    Submit(sms, ZQ_RSInvalidParameter);

    ZQ_SMS_Message noAddress;
    ZQ_SMS_Create(&noAddress, 0, 0, 0, ZQ_SMS_ENCODING_GSM7);
    Submit(noAddress, ZQ_RSInvalidAddress);

    ZQ_SMS_Message corrupt = Gsm("+31612345678", "x");
    corrupt.content.encoded.gsm7.septets = 500;
    Submit(corrupt, ZQ_RSInvalidParameter);

    // A record filled past one SMS by hand.
    ZQ_SMS_Message over = Gsm("+31612345678", "x");
    over.content.encoded.gsm7.septets = 160;
    over.content.userDataOctets = 6;
    Submit(over, ZQ_RSBufferOverflow);
}

// ---- SMS-DELIVER ----

// The classic example: service-centre address, then the TPDU of "How are
// you?" from +31641600986.
const char kHowAreYou[] =
    "07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07";

TEST(SmsDeliver, PublishedExampleDecodesAndReencodes)
{
    Bytes pdu = FromHex(kHowAreYou);
    char smsc[20];
    uint32_t used = 0;
    ASSERT_EQ(ZQ_SMS_PDUAddressParse(sizeof(smsc), smsc, 1, static_cast<uint32_t>(pdu.size()),
                                     &used, pdu.data()),
              ZQ_RSNoError);
    EXPECT_STREQ(smsc, "+31624000000");
    ASSERT_EQ(used, 8u);

    ZQ_SMS_Message sms;
    ASSERT_EQ(ZQ_SMS_PDUDeliverParse(&sms, static_cast<uint32_t>(pdu.size() - used),
                                     pdu.data() + used),
              ZQ_RSNoError);
    EXPECT_STREQ(sms.address, "+31641600986");
    EXPECT_EQ(sms.content.encoding, ZQ_SMS_ENCODING_GSM7);
    EXPECT_EQ(sms.content.userDataOctets, 0u);
    EXPECT_EQ(sms.flags, 0);
    EXPECT_EQ(Body(sms), "How are you?");
    EXPECT_STREQ(ZQ_SMS_ToString(&sms), "from +31641600986: How are you?");

    // Sent back: the same address field and user data.
    EXPECT_EQ(Submit(sms), "01000B911346610089F600000CC8F71D14969741F977FD07");

    // And the published SMS-SUBMIT's user data reads back as its text.
    Bytes deliver = FromHex("040B916407281553F80000208062917314080AE8329BFD4697D9EC37");
    ASSERT_EQ(ZQ_SMS_PDUDeliverParse(&sms, static_cast<uint32_t>(deliver.size()), deliver.data()),
              ZQ_RSNoError);
    EXPECT_STREQ(sms.address, "+46708251358");
    EXPECT_EQ(Body(sms), "hellohello");
}

TEST(SmsDeliver, ServiceCentreTimeStampInUtc)
{
    // The published DELIVER of the tutorials with its time stamp varied:
    // 2002-08-26 19:37:41 in swapped semi-octets, then the zone in quarters
    // of an hour, its sign in bit 3 (3GPP TS 23.040, 9.2.3.11).
    struct {
        const char *scts;
        int32_t utc;
    } cases[] = {
        {"20806291731408", 1030390661}, // "-0": the digits written unswapped
        {"20806291731480", 1030383461}, // +8 quarters: two hours ahead
        {"2080629173148A", 1030415861}, // -28 quarters: seven hours behind
        {"99309251619580", 922713419},  // 1999-03-29 15:16:59 +2 hours
        {"20F06291731408", 0},          // no month: no time
        {"20806291739908", 0},          // second 99
        {"208062917314F0", 0},          // a zone digit beyond 9
        // days the month does not have (Gammu reads no time either)
        {"20200391731408", 0},          // 30 February 2002
        {"40209291731400", 1078083461}, // 29 February 2004 19:37:41
        {"00209291731400", 951853061},  // 29 February 2000
        {"10209291731400", 0},          // 29 February 2001
        {"20401391731408", 0},          // 31 April
        {"20111391731408", 0},          // 31 November
    };
    for (const auto &c : cases) {
        Bytes pdu = FromHex(std::string("040B911346610089F60000") + c.scts + "0CC8F71D14969741F977FD07");
        ZQ_SMS_Message sms;
        ASSERT_EQ(ZQ_SMS_PDUDeliverParse(&sms, static_cast<uint32_t>(pdu.size()), pdu.data()), ZQ_RSNoError)
            << c.scts;
        EXPECT_EQ(sms.timestamp.secs, c.utc) << c.scts;
        EXPECT_EQ(sms.timestamp.msecs, 0) << c.scts;
    }
}

TEST(SmsDeliver, UserDataHeaderIsKeptApart)
{
    // Written out by hand: TP-UDHI, concatenation element, one fill bit, "Hi".
    Bytes pdu = FromHex("440B911346610089F6000020806291731408090500032A02019069");
    ZQ_SMS_Message sms;
    ASSERT_EQ(ZQ_SMS_PDUDeliverParse(&sms, static_cast<uint32_t>(pdu.size()), pdu.data()),
              ZQ_RSNoError);
    EXPECT_EQ(Body(sms), "Hi");
    ASSERT_EQ(sms.content.userDataOctets, 5u);
    EXPECT_EQ(ToHex(sms.content.userData, 5), "00032A0201");
    EXPECT_EQ(ZQ_SMS_SeptetsFree(&sms), 160 - 2 - 7);
}

TEST(SmsDeliver, RoundTripThroughSubmitForEveryFill)
{
    // No header, then headers of 1..7 octets: fills of 0, 5, 4, 3, 2, 1, 0, 6 bits.
    for (uint32_t udhl = 0; udhl <= 7; udhl++) {
        SCOPED_TRACE(udhl);
        ZQ_SMS_Message sms = Gsm("+31612345678", "The quick brown fox {jumps} over 10 dogs");
        if (udhl) {
            // One element filling the header (a lone identifier for 1 octet).
            Bytes header{0x71};
            if (udhl >= 2) {
                header = {0x70, static_cast<unsigned char>(udhl - 2)};
                for (uint32_t k = 2; k < udhl; k++)
                    header.push_back(static_cast<unsigned char>(0xA0 + k));
            }
            ASSERT_EQ(ZQ_SMS_UserDataAdd(&sms, udhl, header.data()), ZQ_RSNoError);
        }
        unsigned char submit[200];
        uint32_t used = 0;
        ASSERT_EQ(ZQ_SMS_PDUSubmitFormat(&sms, sizeof(submit), &used, submit), ZQ_RSNoError);
        // SUBMIT: first, MR, DA (8), PID, DCS, UDL, UD.
        Bytes deliver = FromHex("000B911316325476F8000020806291731408");
        deliver[0] = udhl ? 0x40 : 0x00;
        deliver.insert(deliver.end(), submit + 12, submit + used);
        ZQ_SMS_Message back;
        ASSERT_EQ(ZQ_SMS_PDUDeliverParse(&back, static_cast<uint32_t>(deliver.size()),
                                         deliver.data()),
                  ZQ_RSNoError);
        EXPECT_EQ(Body(back), Body(sms));
        ASSERT_EQ(back.content.userDataOctets, udhl);
        EXPECT_EQ(memcmp(back.content.userData, sms.content.userData, udhl), 0);
        EXPECT_STREQ(back.address, "+31612345678");
    }
}

TEST(SmsDeliver, FlagsFromFirstOctet)
{
    Bytes pdu = FromHex("A40B911346610089F60000208062917314080CC8F71D14969741F977FD07");
    ZQ_SMS_Message sms;
    ASSERT_EQ(ZQ_SMS_PDUDeliverParse(&sms, static_cast<uint32_t>(pdu.size()), pdu.data()),
              ZQ_RSNoError);
    EXPECT_EQ(sms.flags, ZQ_SMS_FLAG_REPLY_PATH | ZQ_SMS_FLAG_STATUS_REPORT);
}

struct BadPdu {
    std::string hex;
    ZQ_RS rs;
};

TEST(SmsDeliver, Refused)
{
    const BadPdu cases[] = {
        // 8-bit data and compressed text.
        {"040B911346610089F60004208062917314080400480069", ZQ_RSUnsupportedPDU},
        {"040B911346610089F600F4208062917314080400480069", ZQ_RSUnsupportedPDU},
        {"040B911346610089F60024208062917314080400480069", ZQ_RSUnsupportedPDU},
        {"040B911346610089F60020208062917314080CC8F71D14969741F977FD07", ZQ_RSUnsupportedPDU},
        // UCS-2: an odd octet, more octets than an SMS holds, a header
        // longer than the user data.
        {"040B911346610089F600082080629173140803004800", ZQ_RSInvalidPDU},
        {"440B911346610089F60008208062917314080405000300", ZQ_RSInvalidPDU},
        {"040B911346610089F600082080629173140890" + std::string(288, '0'), ZQ_RSInvalidPDU},
        {"440B911346610089F6000820806291731408020500", ZQ_RSInvalidPDU},
        // Not an SMS-DELIVER.
        {"050B911346610089F60000208062917314080CC8F71D14969741F977FD07", ZQ_RSInvalidPDU},
        // Too short.
        {"04019121000020806291731408", ZQ_RSInvalidPDU},
        // User data cut short, or followed by more octets.
        {"040B911346610089F60000208062917314080CC8F71D14969741F977FD", ZQ_RSInvalidPDU},
        {"040B911346610089F60000208062917314080CC8F71D14969741F977FD0700", ZQ_RSInvalidPDU},
        // More septets than an SMS holds.
        {"040B911346610089F6000020806291731408A1C8F71D14969741F977FD07", ZQ_RSInvalidPDU},
        // Header longer than the user data, and a header flag without user data.
        {"440B911346610089F6000020806291731408090900032A02019069", ZQ_RSInvalidPDU},
        {"440B911346610089F6000020806291731408000000", ZQ_RSInvalidPDU},
        {"440B911346610089F600002080629173140800", ZQ_RSInvalidPDU},
        // Header septets beyond TP-UDL.
        {"440B911346610089F60000208062917314080706050400000000", ZQ_RSInvalidPDU},
        // Originator longer than the record holds, and longer than any address.
        {"041491111111111111111111110000208062917314080141", ZQ_RSBufferOverflow},
        {"041591111111111111111111F10000208062917314080141", ZQ_RSBufferOverflow},
    };
    for (const BadPdu &c : cases) {
        SCOPED_TRACE(c.hex);
        Bytes pdu = FromHex(c.hex);
        ZQ_SMS_Message sms;
        EXPECT_EQ(ZQ_SMS_PDUDeliverParse(&sms, static_cast<uint32_t>(pdu.size()), pdu.data()), c.rs);
    }
}

// A message refused for its coding still names its sender, so that the
// refusal can be reported (Gammu reads the same senders from these PDUs).
TEST(SmsDeliver, RefusedMessageStillNamesItsSender)
{
    const struct {
        const char *hex;
        const char *from;
    } cases[] = {
        {"040B911346610089F6000420806291731408" "04DEADBEEF", "+31641600986"},
        {"040DD0E474D81C0EBB010004111011315214000400480069", "diafaan"},
        {"040DD0E474D81C0EBB01002420806291731408" "0400480069", "diafaan"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.hex);
        Bytes pdu = FromHex(c.hex);
        ZQ_SMS_Message sms;
        EXPECT_EQ(ZQ_SMS_PDUDeliverParse(&sms, static_cast<uint32_t>(pdu.size()), pdu.data()),
                  ZQ_RSUnsupportedPDU);
        EXPECT_STREQ(sms.address, c.from);
    }
}

std::u16string Wide(const ZQ_SMS_Message &sms)
{
    const ZQ_SMS_UCS2Encoded &u = sms.content.encoded.ucs2;
    return std::u16string(reinterpret_cast<const char16_t *>(u.data), u.wchars);
}

struct DcsCase {
    uint8_t dcs;
    ZQ_RS rs;
    int32_t encoding;
    int32_t msgClass; // 1-4 message waiting type + 1, 5-8 message class + 5
    uint16_t flags;
};

// The coding groups of the data coding scheme: every class and indication
// of GSM 7-bit and UCS-2 text is read; 8-bit data and compressed text are
// refused; reserved codings are read as the default alphabet.
TEST(SmsDeliver, DataCodingSchemes)
{
    const int32_t G = ZQ_SMS_ENCODING_GSM7, U = ZQ_SMS_ENCODING_UCS2;
    const uint16_t D = ZQ_SMS_FLAG_DISCARD, I = ZQ_SMS_FLAG_INDICATION;
    const ZQ_RS ok = ZQ_RSNoError, no = ZQ_RSUnsupportedPDU;
    const DcsCase cases[] = {
        // General data coding: bit 5 compressed, bit 4 class present,
        // bits 3-2 alphabet, bits 1-0 class.
        {0x00, ok, G, 0, 0}, {0x03, ok, G, 0, 0}, {0x08, ok, U, 0, 0},
        {0x0C, ok, G, 0, 0}, // reserved alphabet
        {0x10, ok, G, 5, 0}, {0x11, ok, G, 6, 0}, {0x12, ok, G, 7, 0}, {0x13, ok, G, 8, 0},
        {0x18, ok, U, 5, 0}, {0x1B, ok, U, 8, 0},
        {0x04, no, 0, 0, 0}, {0x15, no, 0, 0, 0}, {0x20, no, 0, 0, 0}, {0x38, no, 0, 0, 0},
        // Marked for automatic deletion.
        {0x40, ok, G, 0, D}, {0x48, ok, U, 0, D}, {0x52, ok, G, 7, D}, {0x59, ok, U, 6, D},
        {0x44, no, 0, 0, 0}, {0x60, no, 0, 0, 0},
        // Reserved coding groups.
        {0x80, ok, G, 0, 0}, {0x9D, ok, G, 0, 0}, {0xBF, ok, G, 0, 0},
        // Message waiting: discard (GSM 7-bit), store (GSM 7-bit), store (UCS-2);
        // bit 3 indication active, bits 1-0 voice mail, fax, e-mail, other.
        {0xC0, ok, G, 1, D}, {0xC8, ok, G, 1, D | I}, {0xCB, ok, G, 4, D | I},
        {0xD1, ok, G, 2, 0}, {0xD9, ok, G, 2, I}, {0xE2, ok, U, 3, 0}, {0xEB, ok, U, 4, I},
        // Data coding and message class: bit 2 8-bit data, bits 1-0 class.
        {0xF0, ok, G, 5, 0}, {0xF1, ok, G, 6, 0}, {0xF2, ok, G, 7, 0}, {0xF3, ok, G, 8, 0},
        {0xF4, no, 0, 0, 0}, {0xF7, no, 0, 0, 0},
    };
    for (const DcsCase &c : cases) {
        SCOPED_TRACE(testing::Message() << "DCS 0x" << std::hex << int(c.dcs));
        const bool ucs2 = c.rs == ZQ_RSNoError && c.encoding == ZQ_SMS_ENCODING_UCS2;
        Bytes pdu = FromHex(std::string("040B911346610089F600") + "00" + "20806291731408" +
                            (ucs2 ? "0400480069" : "0CC8F71D14969741F977FD07"));
        pdu[10] = c.dcs; // first, OA (8), PID, DCS
        ZQ_SMS_Message sms;
        ASSERT_EQ(ZQ_SMS_PDUDeliverParse(&sms, static_cast<uint32_t>(pdu.size()), pdu.data()), c.rs);
        if (c.rs != ZQ_RSNoError)
            continue;
        EXPECT_EQ(sms.content.encoding, c.encoding);
        EXPECT_EQ(sms.msgClass, c.msgClass);
        EXPECT_EQ(sms.flags, c.flags);
        if (ucs2)
            EXPECT_EQ(Wide(sms), u"Hi");
        else
            EXPECT_EQ(Body(sms), "How are you?");
    }
}

struct Sample {
    const char *hex; // service-centre address and TPDU
    const char *address;
    int32_t encoding;
    int32_t msgClass;
    const char *utf8;
    const char *header;
};

// Made by an independent encoder (Gammu) and read back by it: UCS-2 with
// and without a header, characters beyond the basic plane, the four message
// classes, a number of unknown type.
TEST(SmsDeliver, IndependentEncoderSamples)
{
    const Sample samples[] = {
        {"07911326040000F0000B911346610089F60018208062917314000E0047007200FC00DF00650020263A",
         "+31641600986", ZQ_SMS_ENCODING_UCS2, 5, "Gr\xC3\xBC\xC3\x9F" "e \xE2\x98\xBA", ""},
        {"07911326040000F0000B911346610089F60008208062917314000A004800690020D83DDE00",
         "+31641600986", ZQ_SMS_ENCODING_UCS2, 0, "Hi \xF0\x9F\x98\x80", ""},
        {"07911326040000F0400B911346610089F6000820806291731400120500032A0201039403B503AF03B303BC"
         "03B1",
         "+31641600986", ZQ_SMS_ENCODING_UCS2, 0,
         "\xCE\x94\xCE\xB5\xCE\xAF\xCE\xB3\xCE\xBC\xCE\xB1", "00032A0201"},
        {"07911326040000F0400B911346610089F60000208062917314000F0500032A0201A061391DF4769701",
         "+31641600986", ZQ_SMS_ENCODING_GSM7, 0, "Part one", "00032A0201"},
        {"07911326040000F0000B911346610089F600F020806291731400064676788E0E01", "+31641600986",
         ZQ_SMS_ENCODING_GSM7, 5, "Flash!", ""},
        {"07911326040000F0000B911346610089F600F120806291731400074376783E07C500", "+31641600986",
         ZQ_SMS_ENCODING_GSM7, 6, "Class 1", ""},
        {"07911326040000F0000B911346610089F600F220806291731400074376783E07C900", "+31641600986",
         ZQ_SMS_ENCODING_GSM7, 7, "Class 2", ""},
        {"07911326040000F0000B911346610089F600F320806291731400074376783E07CD00", "+31641600986",
         ZQ_SMS_ENCODING_GSM7, 8, "Class 3", ""},
        {"07911326040000F0000B811346610089F60000208062917314000755F7DAFDBEBB01", "31641600986",
         ZQ_SMS_ENCODING_GSM7, 0, "Unknown", ""},
    };
    for (const Sample &c : samples) {
        SCOPED_TRACE(c.hex);
        Bytes pdu = FromHex(c.hex);
        uint32_t sca = pdu[0] + 1u;
        ZQ_SMS_Message sms;
        ASSERT_EQ(ZQ_SMS_PDUDeliverParse(&sms, static_cast<uint32_t>(pdu.size() - sca),
                                         pdu.data() + sca),
                  ZQ_RSNoError);
        EXPECT_STREQ(sms.address, c.address);
        EXPECT_EQ(sms.content.encoding, c.encoding);
        EXPECT_EQ(sms.msgClass, c.msgClass);
        EXPECT_EQ(ToHex(sms.content.userData, sms.content.userDataOctets), c.header);
        char text[200];
        uint32_t used = 0;
        ASSERT_EQ(ZQ_SMS_TextGet(&sms, "UTF-8", sizeof(text), text, &used), ZQ_RSNoError);
        EXPECT_EQ(std::string(text, used), c.utf8);
    }
}

TEST(SmsDeliver, EveryTruncationGivesAStatus)
{
    const char *vectors[] = {
        "040B911346610089F60000208062917314080CC8F71D14969741F977FD07",
        "440B911346610089F6000020806291731408090500032A02019069",
        "400B911346610089F6000820806291731400120500032A0201039403B503AF03B303BC03B1",
    };
    for (const char *hex : vectors) {
        Bytes pdu = FromHex(hex);
        for (size_t size = 0; size < pdu.size(); size++) {
            // Exactly the truncated bytes, so that the sanitizer sees any
            // read past them.
            Bytes cut(pdu.begin(), pdu.begin() + static_cast<long>(size));
            ZQ_SMS_Message sms;
            EXPECT_NE(ZQ_SMS_PDUDeliverParse(&sms, static_cast<uint32_t>(size), cut.data()),
                      ZQ_RSNoError)
                << hex << " cut at " << size;
        }
    }
}

} // namespace
