// EMI/UCP operation 51 frames and result frames.
#include "zq_ucp.h"
#include "sms_build.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace {

// 2004-03-01 12:00:00 UTC
ZQ_Time *FixedClock(ZQ_Time *now)
{
    now->secs = 1078142400;
    now->msecs = 250000;
    return now;
}

// Runs each test with the writer's clock replaced by FixedClock, so expiry times come out the same
// on every run. The clock that was set before is put back afterwards, even when a test fails.
class UcpTest : public testing::Test {
protected:
    void SetUp() override { previous_ = ZQ_SMS_UCPClockSet(FixedClock); }
    void TearDown() override { ZQ_SMS_UCPClockSet(previous_); }

    // Builds a message to +31612345678. The frames show this recipient as 0031612345678, with the
    // plus written as 00.
    static ZQ_SMS_Message Gsm(const char *text, int32_t cls = 0, uint32_t validity = 0)
    {
        ZQ_SMS_Message sms;
        ZQ_SMS_Create(&sms, validity, 0, cls, ZQ_SMS_ENCODING_GSM7);
        EXPECT_EQ(ZQ_SMS_AddressSet(&sms, "+31612345678"), ZQ_RSNoError);
        EXPECT_EQ(ZQ_SMS_TextAdd(&sms, nullptr, static_cast<uint32_t>(strlen(text)), text, nullptr),
                  ZQ_RSNoError);
        return sms;
    }

    static std::string Frame(const ZQ_SMS_Message &sms, int stx = 0, uint32_t tid = 1,
                             const char *nr = "0612345678", const ZQ_WCHAR *from = nullptr)
    {
        // Larger than the 1024 characters a frame may have, so the buffer is never the limit here.
        char buff[1100];
        uint32_t used = 0;
        EXPECT_EQ(ZQ_SMS_UCPSubmitFormat(&sms, stx, tid, nr, from, sizeof(buff), buff, &used),
                  ZQ_RSNoError);
        // Takes the length from used and does not look for a terminator.
        return std::string(buff, used);
    }

    // The data fields: after "TR/LLLLL/O/51/", before the checksum.
    static std::string Fields(const std::string &frame)
    {
        // The header "01/00077/O/51/" is 14 characters and the checksum 2, hence 16 in all. This
        // holds only for frames made without STX, and the slash that ends the last field is kept.
        return frame.substr(14, frame.size() - 16);
    }

    ZQ_SMS_UCPClock previous_ = nullptr;
};

TEST_F(UcpTest, ExampleFrameByteForByte)
{
    ZQ_SMS_Message sms = Gsm("Hi");
    std::string frame = Frame(sms);
    EXPECT_EQ(frame,
              "01/00077/O/51/0031612345678/0612345678/////////////////3//4869/////////////95");
    // Every data field ends with a slash, even an empty one. The header has four slashes of its
    // own, which leaves 33 for the 33 fields.
    EXPECT_EQ(std::count(frame.begin(), frame.end(), '/') - 4, 33);
    // STX and ETX are put around the frame; neither the length field nor the checksum changes.
    EXPECT_EQ(Frame(sms, 1), "\x02" + frame + "\x03");
}

TEST_F(UcpTest, TransactionNumberIsTwoDigits)
{
    ZQ_SMS_Message sms = Gsm("Hi");
    // Only the last two digits are kept, so 123 becomes 23, and 7 is padded to 07.
    EXPECT_EQ(Frame(sms, 0, 7).substr(0, 3), "07/");
    EXPECT_EQ(Frame(sms, 0, 123).substr(0, 3), "23/");
}

TEST_F(UcpTest, ValidityFromTheClock)
{
    // A validity of 3600 seconds from the fixed 12:00 ends at 13:00 on 1 March 2004, written as
    // day, month, year, hour, minute: 0103041300.
    ZQ_SMS_Message sms = Gsm("Hi", 0, 3600);
    std::string fields = Fields(Frame(sms));
    // AdC, OAdC, ten empty fields, then VP.
    EXPECT_EQ(fields.substr(0, 46), "0031612345678/0612345678/" + std::string(10, '/') + "0103041300/");
}

TEST_F(UcpTest, AlphanumericOriginator)
{
    ZQ_SMS_Message sms = Gsm("Hi");
    // Eight septets are 56 bits, or 14 semi-octets, so the field starts with 0E. A name also puts
    // 5039 in a later field, which stays empty when the originator is a number.
    const ZQ_WCHAR from[] = u"Quelvane";
    EXPECT_EQ(Frame(sms, 0, 7, nullptr, from),
              "07/00087/O/51/0031612345678/0ED17A996D0FBBCB/////////////////3//4869////////5039/////30");
    // Takes precedence over the number.
    EXPECT_EQ(Frame(sms, 0, 7, "0612345678", from), Frame(sms, 0, 7, nullptr, from));

    // The length counts the useful semi-octets: 7 septets are 49 bits, 13
    // semi-octets in 7 octets. The same address fields as an independent
    // encoder (Gammu) writes them into TP-OA: 0D D0 D17A996D0FBB01 for
    // "Quelvan", 06 D0 513B1B for "Qvl".
    const struct {
        const ZQ_WCHAR *name;
        const char *field;
    } names[] = {
        {u"Quelvan", "/0DD17A996D0FBB01/"},
        {u"Telekom", "/0DD432BBBC7EB701/"},
        {u"Qvl", "/06513B1B/"},
        {u"Quelvane", "/0ED17A996D0FBBCB/"},
    };
    for (const auto &n : names) {
        std::string frame = Frame(sms, 0, 7, nullptr, n.name);
        // The search text holds the recipient before the field and a slash on both sides, so a
        // longer or misplaced field does not match.
        EXPECT_NE(frame.find(std::string("/0031612345678") + n.field), std::string::npos) << frame;
    }

    // Unconvertible characters become '?'; at most 128 septets.
    const ZQ_WCHAR odd[] = {u'A', 0x4E2D, 0};
    // 'A' (41) and '?' (3F) pack into C1 1F: the lowest bit of 3F becomes the top bit of the first
    // octet. Two septets are 14 bits, so the length is 4 semi-octets.
    std::string f = Fields(Frame(sms, 0, 1, nullptr, odd));
    // Offset 14 skips the 13 digits of the recipient and their slash.
    EXPECT_EQ(f.substr(14, 7), "04C11F/");
    std::u16string longName(200, u'x');
    // 200 characters are cut to 128 septets: 896 bits, or 224 semi-octets, which is E0. They fill
    // 112 octets, so 224 hex digits follow the two of the length.
    f = Fields(Frame(sms, 0, 1, nullptr, longName.c_str()));
    EXPECT_EQ(f.substr(14, 2), "E0");
    EXPECT_EQ(f.find('/', 14), 14u + 2 + 224);
}

TEST_F(UcpTest, ExtraServices)
{
    // Flash message without a header.
    std::string fields = Fields(Frame(Gsm("Hi", 5)));
    // Each extra service is a type, a length and its data in hex: 01 01 00, then 02 01 10. For a
    // message without class or header, as in the example frame, this field is empty.
    EXPECT_NE(fields.find("/010100020110///"), std::string::npos) << fields;

    ZQ_SMS_Message concat = Gsm("Hi");
    const unsigned char element[] = {0x2A, 0x02, 0x01};
    ASSERT_EQ(ZQ_SMS_UserDataElemAdd(&concat, 0x00, 3, element), ZQ_RSNoError);
    // Service 01 now has 6 octets: the header length 05, element 00, its length 03 and the three
    // data octets. Service 02 follows it even though no class is set.
    fields = Fields(Frame(concat));
    EXPECT_NE(fields.find("/0106050003" "2A0201" "020100///"), std::string::npos) << fields;
}

TEST_F(UcpTest, Ucs2AndDataBodies)
{
    // A recipient without a plus is written as it stands. The body is counted in bits: two 16-bit
    // units make 32.
    std::string fields = Fields(Frame(smsUcs2("0612345678", {u'H', 0x20AC})));
    EXPECT_EQ(fields.substr(0, 11), "0612345678/");
    EXPECT_NE(fields.find("/4/32/004820AC/"), std::string::npos) << fields;
    EXPECT_NE(fields.find("/010100020108/"), std::string::npos) << fields;

    // Three data octets make 24 bits, and the zero octet is written like the others.
    fields = Fields(Frame(smsData("+4930123", 0, {0x00, 0x7F, 0xFF})));
    EXPECT_EQ(fields.substr(0, 10), "004930123/");
    EXPECT_NE(fields.find("/4/24/007FFF/"), std::string::npos) << fields;
}

TEST_F(UcpTest, WriterErrorsLeaveTheBufferAlone)
{
    ZQ_SMS_Message sms = Gsm("Hi");
    char buff[100];
    // All the failing calls below share this buffer, so the single comparison after them covers
    // each one. It has to come before the call that succeeds.
    memset(buff, '#', sizeof(buff));
    uint32_t used = 0;
    EXPECT_EQ(ZQ_SMS_UCPSubmitFormat(&sms, 0, 1, nullptr, nullptr, sizeof(buff), buff, &used),
              ZQ_RSInvalidParameter);
    // A separator in the number would split the field.
    EXPECT_EQ(ZQ_SMS_UCPSubmitFormat(&sms, 0, 1, "06/1", nullptr, sizeof(buff), buff, &used),
              ZQ_RSInvalidParameter);
    // This frame is 77 characters, or 79 with STX and ETX. Sizes 78 and 76 are therefore each one
    // too small, and 79 below fits exactly, with no room asked for a terminator.
    EXPECT_EQ(ZQ_SMS_UCPSubmitFormat(&sms, 1, 1, "0612345678", nullptr, 78, buff, &used),
              ZQ_RSBufferOverflow);
    EXPECT_EQ(ZQ_SMS_UCPSubmitFormat(&sms, 0, 1, "0612345678", nullptr, 76, buff, &used),
              ZQ_RSBufferOverflow);
    ZQ_SMS_Message bad = Gsm("Hi", 3);
    bad.content.encoding = ZQ_SMS_ENCODING_UCS2;
    EXPECT_EQ(ZQ_SMS_UCPSubmitFormat(&bad, 0, 1, "1", nullptr, sizeof(buff), buff, &used),
              ZQ_RSInvalidParameter);
    EXPECT_EQ(std::string(buff, sizeof(buff)), std::string(sizeof(buff), '#'));

    EXPECT_EQ(ZQ_SMS_UCPSubmitFormat(&sms, 1, 1, "0612345678", nullptr, 79, buff, &used),
              ZQ_RSNoError);
    EXPECT_EQ(used, 79u);
}

TEST_F(UcpTest, OverlongOriginatorNumber)
{
    ZQ_SMS_Message sms = Gsm("Hi");
    std::string nr(1100, '1');
    char buff[1100];
    uint32_t used = 0;
    EXPECT_EQ(ZQ_SMS_UCPSubmitFormat(&sms, 0, 1, nr.c_str(), nullptr, sizeof(buff), buff, &used),
              ZQ_RSBufferOverflow);
    // The largest number that fits makes a frame of exactly 1024 characters.
    for (size_t len = 900; len < 1010; len++) {
        // The frame takes 67 characters besides the number, so 957 digits give 1024 and 958 are
        // the first refused. The buffer holds 1100, so it is the frame limit that is met.
        nr.assign(len, '1');
        ZQ_RS rs = ZQ_SMS_UCPSubmitFormat(&sms, 0, 1, nr.c_str(), nullptr, sizeof(buff), buff, &used);
        if (rs != ZQ_RSNoError) {
            EXPECT_EQ(rs, ZQ_RSBufferOverflow);
            // Goes back one digit to show that the length just below the refused one gives a full
            // frame.
            nr.assign(len - 1, '1');
            ASSERT_EQ(ZQ_SMS_UCPSubmitFormat(&sms, 0, 1, nr.c_str(), nullptr, sizeof(buff), buff,
                                             &used),
                      ZQ_RSNoError);
            EXPECT_EQ(used, 1024u);
            EXPECT_EQ(std::string(buff + 3, 5), "01024");
            return;
        }
    }
    // Reached only when no length in the range was refused.
    FAIL() << "no overflow";
}

// ---- Result frames ----

struct Response {
    // The starting values differ from those the tests expect, so a field the parser leaves unset
    // shows up.
    ZQ_RS rs = -1;
    uint32_t tid = 999;
    int success = -1;
    std::string err;
};

// Parses one frame and gathers all results in a Response. errSize must not exceed 64, the size of
// the local text buffer.
Response Parse(const std::string &frame, int stx = 0, uint32_t errSize = 64)
{
    Response r;
    char err[64];
    memset(err, '#', sizeof(err));
    // Exactly the frame's bytes, so that a read past them is caught.
    std::string copy(frame);
    r.rs = ZQ_SMS_UCPResponseParse(static_cast<uint32_t>(copy.size()), copy.data(), stx, &r.tid,
                                   &r.success, errSize, err);
    // The text is copied only for a NACK with room for it. With errSize 0 the buffer still holds
    // its '#' fill, which has no terminator to stop the copy.
    if (r.rs == ZQ_RSNoError && r.success == 0 && errSize > 0)
        r.err = err;
    return r;
}

TEST(UcpResponse, Ack)
{
    Response r = Parse("05/00046/R/51/A//0031612345678:010304120000/C4");
    EXPECT_EQ(r.rs, ZQ_RSNoError);
    EXPECT_EQ(r.tid, 5u);
    EXPECT_EQ(r.success, 1);

    r = Parse("01/00019/R/51/A//6E");
    EXPECT_EQ(r.rs, ZQ_RSNoError);
    EXPECT_EQ(r.success, 1);

    // Bytes before STX and after ETX are passed over. The literal is split after \x02 because a
    // hex escape would take the digits that follow as part of itself.
    r = Parse("garbage\x02" "05/00046/R/51/A//0031612345678:010304120000/C4\x03tail", 1);
    EXPECT_EQ(r.rs, ZQ_RSNoError);
    EXPECT_EQ(r.tid, 5u);
}

TEST(UcpResponse, NackWithText)
{
    Response r = Parse("01/00034/R/51/N/02/Syntax error/DA");
    EXPECT_EQ(r.rs, ZQ_RSNoError);
    EXPECT_EQ(r.tid, 1u);
    EXPECT_EQ(r.success, 0);
    EXPECT_EQ(r.err, "Syntax error");

    // Seven bytes hold six characters and the terminator, so the text is cut to "Syntax"; a size
    // of 0 drops it without failing the parse.
    r = Parse("01/00034/R/51/N/02/Syntax error/DA", 0, 7);
    EXPECT_EQ(r.err, "Syntax");
    r = Parse("01/00034/R/51/N/02/Syntax error/DA", 0, 0);
    EXPECT_EQ(r.rs, ZQ_RSNoError);
}

struct BadFrame {
    std::string frame;
    int stx;
    ZQ_RS rs;
};

TEST(UcpResponse, Refused)
{
    // The operation row has a correct checksum: 'O' is 3 below 'R', so DA becomes D7. It is thus
    // refused for its type alone. ZQ_RSIncomplete is given only where an STX has come without its
    // ETX.
    const BadFrame cases[] = {
        // Wrong length.
        {"05/00045/R/51/A//0031612345678:010304120000/C4", 0, ZQ_RSInvalidPDU},
        // Checksum in lower case, and a wrong one.
        {"01/00034/R/51/N/02/Syntax error/da", 0, ZQ_RSInvalidPDU},
        {"01/00034/R/51/N/02/Syntax error/DB", 0, ZQ_RSInvalidPDU},
        // An operation, not a result.
        {"01/00034/O/51/N/02/Syntax error/D7", 0, ZQ_RSUnexpectedResponse},
        // STX without ETX: read on.
        {"\x02" "01/00034/R/51/N/02/Syntax e", 1, ZQ_RSIncomplete},
        {"\x02", 1, ZQ_RSIncomplete},
        // No STX at all.
        {"01/00034/R/51/N/02/Syntax error/DA\x03", 1, ZQ_RSInvalidPDU},
        {"", 1, ZQ_RSInvalidPDU},
        {"", 0, ZQ_RSInvalidPDU},
        {"\x02\x03", 1, ZQ_RSInvalidPDU},
        {"6E", 0, ZQ_RSInvalidPDU},
    };
    for (const BadFrame &c : cases) {
        SCOPED_TRACE(c.frame);
        EXPECT_EQ(Parse(c.frame, c.stx).rs, c.rs);
    }
}

// Builds a result frame with a correct length and checksum around fields.
std::string Framed(const std::string &trn, const std::string &rest)
{
    // The length counts the whole frame, its own five digits and the two checksum digits included:
    // 2 + 1 + 5 + 1 + 23 + 2 = 34 for the NACK above.
    size_t len = trn.size() + 1 + 5 + 1 + rest.size() + 2;
    char head[16];
    snprintf(head, sizeof(head), "/%05zu/", len);
    std::string body = trn + head + rest;
    // The checksum is the sum of all characters before it, modulo 256, in two upper-case hex
    // digits.
    unsigned sum = 0;
    for (unsigned char ch : body)
        sum += ch;
    char ck[3];
    snprintf(ck, sizeof(ck), "%02X", sum & 0xFF);
    return body + ck;
}

TEST(UcpResponse, MalformedFields)
{
    // Proves the helper against a known frame first; with a wrong length or checksum, every case
    // below would be refused for that reason instead.
    ASSERT_EQ(Framed("01", "R/51/N/02/Syntax error/"), "01/00034/R/51/N/02/Syntax error/DA");
    const std::pair<std::string, std::string> cases[] = {
        {"0x", "R/51/A//"},          // TRN not a number
        {"", "R/51/A//"},            // TRN empty
        {"1234567890", "R/51/A//"},  // TRN too long
        {"01", "R/5x/A//"},          // OT not a number
        {"01", "R/51/X//"},          // neither ACK nor NACK
        {"01", "R/51/AA//"},
        {"01", "R/51/A"},            // ends early
        {"01", "R/51/A/"},
        {"01", "R/51/N/02"},
        {"01", "R/51/N/02/text"},
    };
    for (const auto &c : cases) {
        std::string frame = Framed(c.first, c.second);
        SCOPED_TRACE(frame);
        EXPECT_EQ(Parse(frame).rs, ZQ_RSInvalidPDU);
    }
    EXPECT_EQ(Parse(Framed("01", "RR/51/A//")).rs, ZQ_RSUnexpectedResponse);
}

TEST(UcpResponse, EveryTruncationGivesAStatus)
{
    const std::string frame = "\x02" "01/00034/R/51/N/02/Syntax error/DA\x03";
    for (size_t size = 0; size < frame.size(); size++) {
        Response r = Parse(frame.substr(0, size), 1);
        EXPECT_NE(r.rs, ZQ_RSNoError) << size;
        r = Parse(frame.substr(1, size), 0);
        // At this size the cut removes just STX and ETX and leaves the complete 34-character
        // frame, which is valid without framing.
        if (size != frame.size() - 2) {
            EXPECT_NE(r.rs, ZQ_RSNoError) << size;
        }
    }
}

TEST(UcpResponse, ReadsItsOwnWritersChecksum)
{
    // A frame from the writer, turned into a result, parses with the same
    // length and checksum rules.
    ZQ_SMS_Message sms;
    ZQ_SMS_Create(&sms, 0, 0, 0, ZQ_SMS_ENCODING_GSM7);
    ASSERT_EQ(ZQ_SMS_AddressSet(&sms, "+31612345678"), ZQ_RSNoError);
    char buff[200];
    uint32_t used = 0;
    ASSERT_EQ(ZQ_SMS_UCPSubmitFormat(&sms, 0, 42, "1", nullptr, sizeof(buff), buff, &used),
              ZQ_RSNoError);
    std::string frame(buff, used);
    // The frame still carries the 'O' of an operation, so the answer is the one for a wrong type
    // and not ZQ_RSInvalidPDU, which a bad length or checksum gives.
    EXPECT_EQ(Parse(frame).rs, ZQ_RSUnexpectedResponse);
}

} // namespace
