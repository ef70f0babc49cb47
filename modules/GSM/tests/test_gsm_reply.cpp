/* The readers of what a GSM phone answers, on their own: set-up lines and
 * value lists, new-message indications, delivered PDUs (published and
 * hand-checked ones, see zq_modem_sim_gsm.h) and send replies. */
#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "gsm_reply.h"
#include "zq_modem_sim_gsm.h"
#include "zq_sms.h"
#include "zq_status.h"

namespace {

// Decodes the text of an SMS into UTF-16 for comparison with the u16string of a sample. The check
// is an EXPECT because an ASSERT cannot stand in a function that returns a value; used starts at
// 0, so a failing call that leaves it alone gives an empty string and the caller's own comparison
// fails too.
std::u16string textOf(const ZQ_SMS_Message &sms)
{
    // Room for 200 units, the same number as passed to the call below; used then says how many of
    // them the string takes, so no terminating zero is relied on.
    ZQ_WCHAR buff[200];
    uint32_t used = 0;
    EXPECT_EQ(ZQ_SMS_WTextGet(&sms, 200, buff, &used), ZQ_RSNoError);
    return std::u16string(buff, used);
}

// One value list as a phone offers it, and the caller's preferences, best first. The value counts
// only where rs is ZQ_RSNoError.
struct ListCase {
    const char *line;
    std::vector<uint32_t> prefs;
    ZQ_RS rs;
    uint32_t value;
};

// The order of the preferences decides, not that of the list: "(0,1)" gives 1 for {1, 0} and 0 for
// {0, 1}. A range counts as the values within it, so "(0-1)" offers 1. A list in its brackets
// without a preferred value is ZQ_RSNotFound; a missing bracket on either side is ZQ_RSInvalidPDU,
// which tells a phone that lacks a mode from an answer that cannot be read.
TEST(GsmReply, ListsGiveTheFirstPreferredValueOffered)
{
    const ListCase cases[] = {
        {"+CSMS: (0)", {1, 0}, ZQ_RSNoError, 0},
        {"+CSMS: (0,1)", {1, 0}, ZQ_RSNoError, 1},
        {"+CSMS: (0-1)", {1, 0}, ZQ_RSNoError, 1},
        {"+CMGF: (1)", {0, 1}, ZQ_RSNoError, 1},
        {"+CMGF: (0,1)", {0, 1}, ZQ_RSNoError, 0},
        {"+CSMS: (2,3)", {1, 0}, ZQ_RSNotFound, 0},
        {"+CSMS: ()", {1, 0}, ZQ_RSNotFound, 0},
        {"+CSMS: (x)", {1, 0}, ZQ_RSNoError, 0}, /* a non-digit reads as 0 */
        {"+CSMS: 0,1", {1, 0}, ZQ_RSInvalidPDU, 0},
        {"+CSMS: (0,1", {1, 0}, ZQ_RSInvalidPDU, 0},
        {"+CSMS: 0,1)", {1, 0}, ZQ_RSInvalidPDU, 0},
        {"", {1, 0}, ZQ_RSInvalidPDU, 0},
        /* ten entries: the tenth is not read */
        {"(1,2,3,4,5,6,7,8,9,10)", {10, 9}, ZQ_RSNoError, 9},
        {"(1,2,3,4,5,6,7,8,9,10)", {10}, ZQ_RSNotFound, 0},
        {"(99999999999999999999)", {7}, ZQ_RSNotFound, 0},
    };
    for (const ListCase &c : cases) {
        // The reader moves the cursor it is given, so it gets a copy and c.line stays whole for
        // the failure message.
        const char *cursor = c.line;
        // No case expects 77, so a reader that reports success without writing the value is
        // caught.
        uint32_t value = 77;
        EXPECT_EQ(ZQ_GSM_ResponseCheck(&cursor, &value, c.prefs.data(), c.prefs.size()), c.rs) << c.line;
        if (c.rs == ZQ_RSNoError) {
            EXPECT_EQ(value, c.value) << c.line;
        }
    }
}

// One cursor goes through the five lists of a +CNMI line, each call taking up where the one before
// it stopped, and each list has preferences of its own. In the third case bm offers (2,3): 0 and 1
// are preferred but not offered, so 2 is taken.
TEST(GsmReply, FiveListsOfOneLineInOrder)
{
    const uint32_t mode[] = {2, 1, 3, 0}, mt[] = {2, 1, 3, 0}, bm[] = {0, 1, 2, 3}, ds[] = {0, 1, 2}, bfr[] = {0, 1};
    const uint32_t *prefs[] = {mode, mt, bm, ds, bfr};
    // These must match the lengths of the arrays above, entry by entry, as the reader is given
    // only a pointer and a count.
    const size_t counts[] = {4, 4, 4, 3, 2};
    struct {
        const char *line;
        std::vector<uint32_t> values;
        ZQ_RS rs;
    } cases[] = {
        {"+CNMI: (0-2),(0-3),(0,2),(0-2),(0,1)", {2, 2, 0, 0, 0}, ZQ_RSNoError},
        {"+CNMI: (0,1),(0,1),(0),(0),(0)", {1, 1, 0, 0, 0}, ZQ_RSNoError},
        {"+CNMI: (3),(3),(2,3),(2),(1)", {3, 3, 2, 2, 1}, ZQ_RSNoError},
        {"+CNMI: (0-2),(0-3)", {2, 2}, ZQ_RSInvalidPDU},
    };
    for (const auto &c : cases) {
        const char *cursor = c.line;
        std::vector<uint32_t> got;
        ZQ_RS rs = ZQ_RSNoError;
        // Stops at the first list that fails, so got keeps the values read before it. With
        // "(0-2),(0-3)" two values are read and the third call gives ZQ_RSInvalidPDU.
        for (int i = 0; i < 5 && rs == ZQ_RSNoError; i++) {
            uint32_t v = 0;
            rs = ZQ_GSM_ResponseCheck(&cursor, &v, prefs[i], counts[i]);
            if (rs == ZQ_RSNoError)
                got.push_back(v);
        }
        EXPECT_EQ(rs, c.rs) << c.line;
        EXPECT_EQ(got, c.values) << c.line;
    }
}

TEST(GsmReply, ReplyLines)
{
    // The lines are taken in order through at, which each call moves on. A line already passed is
    // not found again: the second search for +CMGF: fails, having run over the +CSCA line as well,
    // so that even a call without a prefix finds nothing after it.
    const char *reply = "\r\n+CMGF: (0,1)\r\n\r\n+CNMI: (0-2),(0-3),(0,2),(0-2),(0,1)\r\n\r\n+CSCA: \"+31624000000\",145\r\n";
    char line[ZQ_GSM_LINE_MAX];
    size_t at = 0;
    ASSERT_EQ(ZQ_GSM_ReplyLine(reply, &at, "+CMGF:", line, sizeof line), ZQ_RSNoError);
    EXPECT_STREQ(line, "+CMGF: (0,1)");
    ASSERT_EQ(ZQ_GSM_ReplyLine(reply, &at, "+CNMI:", line, sizeof line), ZQ_RSNoError);
    EXPECT_STREQ(line, "+CNMI: (0-2),(0-3),(0,2),(0-2),(0,1)");
    EXPECT_EQ(ZQ_GSM_ReplyLine(reply, &at, "+CMGF:", line, sizeof line), ZQ_RSDeviceError);
    EXPECT_EQ(ZQ_GSM_ReplyLine(reply, &at, nullptr, line, sizeof line), ZQ_RSDeviceError) << "nothing left";

    // The bound of the line buffer, from both sides: "+CSMS: (" is 8 characters and the bracket 1,
    // so 54 zeros make a line of 63, which fits with its terminating zero, and 55 make one of 64,
    // which is refused as ZQ_RSBufferOverflow rather than cut.
    const std::string long63 = "\r\n+CSMS: (" + std::string(54, '0') + ")\r\n";
    const std::string long64 = "\r\n+CSMS: (" + std::string(55, '0') + ")\r\n";
    at = 0;
    EXPECT_EQ(ZQ_GSM_ReplyLine(long63.c_str(), &at, "+CSMS:", line, sizeof line), ZQ_RSNoError);
    EXPECT_EQ(strlen(line), 63u);
    at = 0;
    EXPECT_EQ(ZQ_GSM_ReplyLine(long64.c_str(), &at, "+CSMS:", line, sizeof line), ZQ_RSBufferOverflow);
    at = 0;
    // Empty lines alone hold no line to return.
    EXPECT_EQ(ZQ_GSM_ReplyLine("\r\n\r\n", &at, "+CSMS:", line, sizeof line), ZQ_RSDeviceError);
}

// A notice counts only once its line has ended and something stands behind the colon; a +CMTI also
// needs its memory in quotes and an index. The index takes the full 32 bits: 4294967295 is read,
// while 4294967296 is refused and does not wrap to 0.
TEST(GsmReply, Indications)
{
    struct {
        std::string line;
        int ok;
        int type;
        std::string storage;
        uint32_t index;
    } cases[] = {
        {"\r\n+CMT: ,24\r\n", 1, ZQ_GSM_MSG_CMT, "", 0},
        {"\r\n+CMTI: \"SM\",3\r\n", 1, ZQ_GSM_MSG_CMTI, "SM", 3},
        {"\r\n+CMTI: \"ME\",123\r\n", 1, ZQ_GSM_MSG_CMTI, "ME", 123},
        {"\r\n+CMTI: \"SM\",4294967295\r\n", 1, ZQ_GSM_MSG_CMTI, "SM", 4294967295u},
        {"\r\n+CMTI: \"SM\",4294967296\r\n", 0, 0, "", 0},
        {"\r\n+CMTI: SM,3\r\n", 0, 0, "", 0},
        {"\r\n+CMTI: \"SM\"\r\n", 0, 0, "", 0},
        {"\r\n+CMTI: \"SM\",\r\n", 0, 0, "", 0},
        {"\r\n+CMTI: \"S", 0, 0, "", 0},
        {"\r\n+CBM: 88\r\n", 1, ZQ_GSM_MSG_CBM, "", 0},
        {"\r\n+CBMI: \"BM\",2\r\n", 1, ZQ_GSM_MSG_CBMI, "BM", 2},
        {"\r\n+CDS: 25\r\n", 1, ZQ_GSM_MSG_CDS, "", 0},
        {"\r\n+CDSI: \"SR\",7\r\n", 1, ZQ_GSM_MSG_CDSI, "SR", 7},
        {"\r\nRING\r\n", 0, 0, "", 0},
        {"\r\n+CMT:", 0, 0, "", 0},
        {"\r\n+CMT: \r\n", 0, 0, "", 0},
        /* without the line end before it, or a lone LF, or no space */
        {"+CMT: ,24\r\n", 1, ZQ_GSM_MSG_CMT, "", 0},
        {"\n+CMT: ,24\r\n", 1, ZQ_GSM_MSG_CMT, "", 0},
        {"\r\n+CMTI:\"SM\",5\r\n", 1, ZQ_GSM_MSG_CMTI, "SM", 5},
        {"\r\n+CMTI: \"SM\", 6\r\n", 1, ZQ_GSM_MSG_CMTI, "SM", 6},
        {"\r\n+CMT: \"+4915112345678\",,\"26/12/15,10:00:00+00\"\r\n", 1, ZQ_GSM_MSG_CMT, "", 0},
        {"", 0, 0, "", 0},
    };
    for (const auto &c : cases) {
        int type = -1;
        // Two letters of a memory name and the terminating zero.
        char storage[3] = "";
        uint32_t index = 0;
        EXPECT_EQ(ZQ_GSM_IndicationParse(c.line.data(), c.line.size(), &type, storage, &index), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(type, c.type) << c.line;
            // The notices that name a memory and an index are told by an odd type value, so this
            // test leans on how the ZQ_GSM_MSG_ constants are numbered. For the others neither
            // output is compared.
            if (type % 2 == 1) {
                EXPECT_EQ(storage, c.storage) << c.line;
                EXPECT_EQ(index, c.index) << c.line;
            }
        }
    }
}

class GsmDeliverPdus : public ::testing::TestWithParam<GsmDeliver> {};

// Each sample is decoded twice, from its bare PDU and from a whole read answer, and must give the
// same sender and text both ways. The decodes are ASSERTs, since the fields mean nothing after a
// failed one.
TEST_P(GsmDeliverPdus, DecodeAsTheIndependentDecoderDoes)
{
    const GsmDeliver &d = GetParam();
    ZQ_SMS_Message sms;
    ASSERT_EQ(ZQ_GSM_DeliverDecode(d.pdu, &sms), ZQ_RSNoError);
    EXPECT_STREQ(sms.address, d.from);
    EXPECT_EQ(textOf(sms), d.text);
    EXPECT_EQ(sms.timestamp.secs, d.time);
    /* The same behind a +CMGR line, as read from the phone's storage. */
    const std::string reply = "\r\n+CPMS: 1,30,1,30,1,30\r\n\r\n+CMGR: 0,," +
                              std::to_string(GsmPhone::tpduLength(d.pdu)) + "\r\n" + d.pdu + "\r\n";
    // A structure of its own, so that nothing left from the first decode can satisfy the checks
    // below. The +CPMS line in front of the answer has to be skipped to reach the +CMGR line.
    ZQ_SMS_Message stored;
    ASSERT_EQ(ZQ_GSM_RetrieveDecode(reply.c_str(), &stored), ZQ_RSNoError);
    EXPECT_STREQ(stored.address, d.from);
    EXPECT_EQ(textOf(stored), d.text);
}

// Only PDUs that decode to a whole text belong here. kDeliverEightBit is refused by the reader,
// and the parts of a concatenated message are compared by their raw units, so both have tests of
// their own.
INSTANTIATE_TEST_SUITE_P(Phones, GsmDeliverPdus,
                         ::testing::Values(kDeliverHowAreYou, kDeliverHelloHello, kDeliverUcs2, kDeliverAlphanumeric,
                                           kDeliverAliceSecond, kDeliverAliceThird, kDeliverBobFirst,
                                           kDeliverBobSecond, kDeliverStranger, kDeliverStrangerRead));

/* The two parts of a concatenated UCS-2 message, each read with its
 * concatenation element (8-bit reference 42, part n of 2) and its UTF-16
 * units as they came, the halves of the emoji apart. */
TEST(GsmReply, PartsOfAConcatenatedMessage)
{
    const GsmDeliver parts[] = {kDeliverPartyFirst, kDeliverPartySecond};
    // n counts from 1 because it is also the part number expected in the concatenation element.
    for (unsigned n = 1; n <= 2; n++) {
        const GsmDeliver &d = parts[n - 1];
        ZQ_SMS_Message sms;
        ASSERT_EQ(ZQ_GSM_DeliverDecode(d.pdu, &sms), ZQ_RSNoError) << n;
        EXPECT_STREQ(sms.address, d.from);
        // Checked before the ucs2 member of the content is read below.
        ASSERT_EQ(sms.content.encoding, ZQ_SMS_ENCODING_UCS2);
        EXPECT_EQ(std::u16string(reinterpret_cast<const char16_t *>(sms.content.encoded.ucs2.data),
                                 sms.content.encoded.ucs2.wchars),
                  d.text);
        // The length octet of the user data header is not kept, only the element itself; the exact
        // size is asserted first so that the memcmp stays within what was filled.
        ASSERT_EQ(sms.content.userDataOctets, 5u);
        // Element 0x00 (concatenation with an 8-bit reference), 3 octets of data, the reference,
        // the number of parts, this part: 00 03 2A 02 01 for the first.
        const unsigned char concat[] = {0x00, 0x03, 42, 2, static_cast<unsigned char>(n)};
        EXPECT_EQ(memcmp(sms.content.userData, concat, sizeof concat), 0) << n;
    }
}

// Where a PDU is damaged, the checks ask only that it is refused and leave the code open. The
// exact code matters for the 8-bit message, which is unsupported rather than invalid, and for read
// answers that hold no PDU.
TEST(GsmReply, PdusThatDoNotDecode)
{
    ZQ_SMS_Message sms;
    std::string full = kDeliverHowAreYou.pdu;
    /* refused for its coding, but its sender is read, for the alert */
    EXPECT_EQ(ZQ_GSM_DeliverDecode(kDeliverEightBit.pdu, &sms), ZQ_RSUnsupportedPDU);
    EXPECT_STREQ(sms.address, kDeliverEightBit.from);
    // 40 digits are 20 full octets, so the cut shows only in the lengths within the PDU; 41 digits
    // leave an octet without its second half.
    EXPECT_NE(ZQ_GSM_DeliverDecode(full.substr(0, 40).c_str(), &sms), ZQ_RSNoError) << "cut short";
    EXPECT_NE(ZQ_GSM_DeliverDecode(full.substr(0, 41).c_str(), &sms), ZQ_RSNoError) << "half an octet";
    EXPECT_NE(ZQ_GSM_DeliverDecode("", &sms), ZQ_RSNoError);
    EXPECT_NE(ZQ_GSM_DeliverDecode("FF", &sms), ZQ_RSNoError) << "a centre field longer than the PDU";
    EXPECT_NE(ZQ_GSM_DeliverDecode(std::string(600, 'A').c_str(), &sms), ZQ_RSNoError) << "longer than a PDU";
    // Three answers without a PDU to decode: no +CMGR line, a +CMGR line with nothing behind it,
    // and an error.
    EXPECT_EQ(ZQ_GSM_RetrieveDecode("\r\n+CPMS: 1,30\r\n", &sms), ZQ_RSInvalidPDU);
    EXPECT_EQ(ZQ_GSM_RetrieveDecode("\r\n+CMGR: 0,,24", &sms), ZQ_RSInvalidPDU);
    EXPECT_EQ(ZQ_GSM_RetrieveDecode("\r\n+CMS ERROR: 321\r\n", &sms), ZQ_RSInvalidPDU);
}

/* The answers to AT+CPMS? and AT+CPMS="<mem>" as 3GPP TS 27.005 gives them
 * (memory, used, total for reading, writing and receiving): the receiving
 * memory's use counts. */
TEST(GsmReply, MemoryUse)
{
    // The last group given is the one that counts: of "1,30,2,30,29,30" it is 29 of 30, and a lone
    // pair serves as well. The memory name is optional, and one too long for the buffer ("SMS") is
    // left empty while its numbers are still read. A count beyond 32 bits is held at 4294967295,
    // unlike the index of a +CMTI, which is refused.
    struct {
        const char *reply;
        ZQ_RS rs;
        const char *storage;
        uint32_t used, total;
    } cases[] = {
        {"\r\n+CPMS: \"SM\",3,30,\"SM\",3,30,\"SM\",3,30\r\n\r\nOK\r\n", ZQ_RSNoError, "SM", 3, 30},
        {"\r\n+CPMS: \"SM\",3,30,\"ME\",0,100,\"ME\",100,100\r\n", ZQ_RSNoError, "ME", 100, 100},
        {"\r\n+CPMS: \"MT\",12,255\r\n", ZQ_RSNoError, "MT", 12, 255},
        {"\r\n+CPMS: 1,30,2,30,29,30\r\n\r\n+CMGR: 0,,24\r\n", ZQ_RSNoError, "", 29, 30},
        {"\r\n+CPMS: 1,30\r\n", ZQ_RSNoError, "", 1, 30},
        {"+CPMS:\"SM\",4294967296,30", ZQ_RSNoError, "SM", 4294967295u, 30},
        {"\r\n+CPMS: \"SMS\",3,30\r\n", ZQ_RSNoError, "", 3, 30},
        {"\r\n+CPMS: 1\r\n", ZQ_RSInvalidPDU, "", 0, 0},
        {"\r\n+CPMS: \"SM\"\r\n", ZQ_RSInvalidPDU, "", 0, 0},
        {"\r\n+CPMS: \"SM,3,30\r\n", ZQ_RSInvalidPDU, "", 0, 0},
        {"\r\n+CPMS: x\r\n", ZQ_RSInvalidPDU, "", 0, 0},
        {"\r\n+CMS ERROR: 302\r\n", ZQ_RSInvalidPDU, "", 0, 0},
        {"", ZQ_RSInvalidPDU, "", 0, 0},
    };
    for (const auto &c : cases) {
        // Starting values that no successful case expects, so an output left unwritten shows,
        // above all a name that should have been emptied.
        char storage[3] = "x";
        uint32_t used = 7, total = 7;
        EXPECT_EQ(ZQ_GSM_StorageParse(c.reply, storage, &used, &total), c.rs) << c.reply;
        if (c.rs != ZQ_RSNoError)
            continue;
        EXPECT_STREQ(storage, c.storage) << c.reply;
        EXPECT_EQ(used, c.used) << c.reply;
        EXPECT_EQ(total, c.total) << c.reply;
    }
}

/* The lines of a PDU-mode listing: "+CMGL: <index>,<stat>,[<alpha>],<length>"
 * before each PDU. */
TEST(GsmReply, ListingLines)
{
    // ok is 1 for a PDU-mode line, -1 for text form and 0 for what is no listing line or cannot be
    // read. The status must be a number ending at a comma, a space or the line's end, so "0x" is
    // refused. Here 4294967294 is the highest index taken: 4294967295 is refused although it fits
    // 32 bits.
    struct {
        std::string line;
        int ok;
        uint32_t index, stat;
    } cases[] = {
        {"+CMGL: 1,0,,24", 1, 1, 0},
        {"+CMGL: 123,1,\"Alice\",24", 1, 123, 1},
        {"+CMGL: 7,3,,19", 1, 7, 3},
        {"+CMGL: 4294967294,2,,24", 1, 4294967294u, 2},
        {"+CMGL: 2,1", 1, 2, 1},
        {"+CMGL: 4294967295,0,,24", 0, 0, 0},
        {"+CMGL: 99999999999,0,,24", 0, 0, 0},
        {"+CMGL: 1", 0, 0, 0},
        {"+CMGL: 1,", 0, 0, 0},
        {"+CMGL: 1,x,,24", 0, 0, 0},
        {"+CMGL: 1,0x,,24", 0, 0, 0},
        {"+CMGL: ,0,,24", 0, 0, 0},
        /* the spellings phones send: no space or two after the colon,
         * spaces after the commas */
        {"+CMGL:1,0,,24", 1, 1, 0},
        {"+CMGL:  1,0,,24", 1, 1, 0},
        {"+CMGL: 1, 0, , 28", 1, 1, 0},
        {"+CMGL: 12 , 1 ,\"Bob, Jr.\", 28", 1, 12, 1},
        /* in text form: the phone left PDU mode */
        {"+CMGL: 3,\"REC UNREAD\",\"+4915112345678\",,\"26/12/15,10:00:00+00\"", -1, 3, 9},
        {"+CMGR: 0,,24", 0, 0, 0},
        {kDeliverHowAreYou.pdu, 0, 0, 0},
        {"OK", 0, 0, 0},
        {"", 0, 0, 0},
    };
    for (const auto &c : cases) {
        // No PDU-mode case has status 9; the text-form case expects it, which shows that the index
        // is given there but the status is left as it was.
        uint32_t index = 0, stat = 9;
        EXPECT_EQ(ZQ_GSM_ListEntry(c.line.data(), c.line.size(), &index, &stat), c.ok) << c.line;
        if (c.ok) {
            EXPECT_EQ(index, c.index) << c.line;
            EXPECT_EQ(stat, c.stat) << c.line;
        }
    }
}

/* The status of a read message, and a +CMGR answer in text form (the
 * phone slipped back from PDU mode). */
TEST(GsmReply, ReadMessageStatus)
{
    // form is 1 for PDU mode, -1 for text form and 0 when no status can be read. Unlike in the
    // listing test the status is compared in every case, so 9 here means that the reader left it
    // untouched.
    struct {
        const char *reply;
        int form;
        uint32_t stat;
    } cases[] = {
        {"\r\n+CPMS: 1,30,1,30,1,30\r\n\r\n+CMGR: 0,,24\r\n0791\r\n", 1, 0},
        {"\r\n+CMGR: 1,\"Alice\",24\r\n0791\r\n", 1, 1},
        {"\r\n+CMGR:3,,19\r\n", 1, 3},
        {"\r\n+CMGR: \"REC UNREAD\",\"+4915112345678\",,\"26/12/15,10:00:00+00\"\r\nHello\r\n", -1, 9},
        {"\r\n+CMGR: ,,24\r\n", 0, 9},
        {"\r\n+CMS ERROR: 321\r\n", 0, 9},
        {"", 0, 9},
    };
    for (const auto &c : cases) {
        uint32_t stat = 9;
        EXPECT_EQ(ZQ_GSM_RetrieveStat(c.reply, &stat), c.form) << c.reply;
        EXPECT_EQ(stat, c.stat) << c.reply;
    }
}

/* The +CMT header of a direct delivery: PDU mode ("[<alpha>],<length>") or
 * text form ("<oa>,[<alpha>],<scts>..."); and direct deliveries inside
 * other reply text. */
TEST(GsmReply, DirectDeliveries)
{
    // What follows the first field decides the form: a length alone means PDU mode, further quoted
    // fields mean text form. A comma within quotes separates nothing, so "Bob, Jr." is one field.
    // The colon is part of the match, or +CMTI would pass for +CMT.
    struct {
        std::string line;
        int form;
    } cases[] = {
        {"+CMT: ,24", 1},
        {"+CMT:,24", 1},
        {"+CMT: \"Alice\",24", 1},
        {"+CMT: \"Bob, Jr.\", 24", 1},
        {"+CMT: \"+4915112345678\",,\"26/12/15,10:00:00+00\"", -1},
        {"+CMT: \"+4915112345678\",,\"26/12/15,10:00:00+00\",145,4,0,0,\"+491710760000\",145,5", -1},
        {"+CMT:", 0},
        {"+CMTI: \"SM\",3", 0},
        {"+CMGR: 0,,24", 0},
        {"OK", 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(ZQ_GSM_DirectHeader(c.line.data(), c.line.size()), c.form) << c.line;
    // Three deliveries in one reply: one in PDU mode behind another command's answer, one in text
    // form, and one whose PDU line has not ended yet.
    const std::string reply = "\r\n+CPMS: 1,30,1,30,1,30\r\n\r\n+CMT: ,24\r\n" + std::string(kDeliverHowAreYou.pdu) +
                              "\r\n\r\n+CMT: \"+49151\",,\"26/12/15,10:00:00+00\"\r\nHi\r\n\r\nOK\r\n" +
                              "\r\n+CMT: ,24\r\n07";
    const char *next = reply.c_str();
    int form = 0;
    // next is both where the search starts and where the following one resumes, so repeated calls
    // walk the reply. The line returned points into the reply and runs on to its end, hence the
    // strcspn.
    const char *line = ZQ_GSM_DirectPdu(next, &next, &form);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(std::string(line, strcspn(line, "\r\n")), kDeliverHowAreYou.pdu);
    EXPECT_EQ(form, 1);
    line = ZQ_GSM_DirectPdu(next, &next, &form);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(std::string(line, strcspn(line, "\r\n")), "Hi");
    EXPECT_EQ(form, -1);
    EXPECT_EQ(ZQ_GSM_DirectPdu(next, &next, &form), nullptr) << "the last PDU line is not whole";
}

TEST(GsmReply, PduTextForTheAlert)
{
    // Eight digits and the terminating zero. Copying stops at the first character that is no hex
    // digit or when the room is used up, keeps the case of the digits, and leaves an empty string
    // when there is nothing to copy.
    char hex[9];
    EXPECT_EQ(ZQ_GSM_PduHex("0791AbCd\r\nOK", hex, sizeof hex), 8u);
    EXPECT_STREQ(hex, "0791AbCd");
    EXPECT_EQ(ZQ_GSM_PduHex("0123456789ABCDEF", hex, sizeof hex), 8u) << "cut to the room";
    EXPECT_STREQ(hex, "01234567");
    EXPECT_EQ(ZQ_GSM_PduHex("\r\n", hex, sizeof hex), 0u);
    EXPECT_STREQ(hex, "");
    EXPECT_EQ(ZQ_GSM_PduHex(nullptr, hex, sizeof hex), 0u);
    const std::string reply = std::string("\r\n+CMGR: 0,,24\r\n") + kDeliverEightBit.pdu + "\r\n\r\nOK\r\n";
    // The result is compared as a pointer: it must point into the caller's reply, at the first
    // digit of the PDU, and so lasts no longer than that reply.
    EXPECT_EQ(ZQ_GSM_RetrievePdu(reply.c_str()), reply.c_str() + reply.find(kDeliverEightBit.pdu));
    EXPECT_EQ(ZQ_GSM_RetrievePdu("\r\n+CMS ERROR: 321\r\n"), nullptr);
}

/* The PDU line of a +CMGR answer as phones lay it out: behind empty lines,
 * behind a notice or a direct SMS (whose own PDU line is its) that the
 * phone wrote meanwhile; none when only such lines, or a line cut short,
 * stand there. */
TEST(GsmReply, RetrievedPduBehindWhatThePhoneWroteMeanwhile)
{
    const std::string pdu = kDeliverHowAreYou.pdu;
    // A second valid PDU, different from the one read, so that taking the direct SMS for the
    // stored one shows in the comparison.
    const std::string other = kDeliverHelloHello.pdu;
    const std::string head = "\r\n+CMGR: 0,," + std::to_string(GsmPhone::tpduLength(pdu)) + "\r\n";
    const std::string cmt = GsmPhone::cmtLine(other);
    // A PDU line behind a +CMT header belongs to that header: with a direct SMS between, the
    // second PDU is the one wanted, and with only a direct SMS there is none. The cut line has 21
    // digits, half an octet too many. The case that ends in pdu without a line end is still found,
    // whereas ZQ_GSM_DirectPdu wants its line ended.
    const struct {
        const char *what;
        std::string reply;
        bool found;
    } cases[] = {
        {"right behind", head + pdu + "\r\n", true},
        {"an empty line between", head + "\r\n" + pdu + "\r\n", true},
        {"empty lines around every line", "\r\n" + head + "\r\n\r\n" + pdu + "\r\n\r\n", true},
        {"a new SMS's notice between", head + "\r\n+CMTI: \"SM\",4\r\n" + pdu + "\r\n", true},
        {"a direct SMS between", head + cmt + other + "\r\n" + pdu + "\r\n", true},
        {"a direct SMS between, empty lines around", head + cmt + "\r\n" + other + "\r\n\r\n" + pdu, true},
        {"a line of the phone's own between", head + "^RSSI: 18\r\n" + pdu + "\r\n", true},
        {"only a direct SMS", head + cmt + other + "\r\n", false},
        {"a line cut short", head + pdu.substr(0, 21) + "\r\n", false},
        {"nothing behind", head, false},
    };
    for (const auto &c : cases) {
        // Names the case in each failure below. An ASSERT that fails ends the whole test, so the
        // cases after it are not run.
        SCOPED_TRACE(c.what);
        const char *at = ZQ_GSM_RetrievePdu(c.reply.c_str());
        if (!c.found) {
            EXPECT_EQ(at, nullptr);
            continue;
        }
        ASSERT_NE(at, nullptr);
        EXPECT_EQ(std::string(at, strcspn(at, "\r\n")), pdu);
        EXPECT_TRUE(ZQ_GSM_RetrieveWhole(c.reply.c_str()));
        ZQ_SMS_Message sms;
        ASSERT_EQ(ZQ_GSM_RetrieveDecode(c.reply.c_str(), &sms), ZQ_RSNoError);
        EXPECT_EQ(textOf(sms), kDeliverHowAreYou.text);
    }
    /* A PDU the reader refuses counts as whole only at the length the
     * +CMGR line gives (23 octets of TPDU here). */
    const std::string eightBit = kDeliverEightBit.pdu;
    // The same PDU is whole when 23 octets are announced and not when 24 are. Cut to 40 digits it
    // has 20 octets, fewer than the 23 announced, and without a length in the +CMGR line there is
    // nothing to measure it by.
    EXPECT_TRUE(ZQ_GSM_RetrieveWhole(("\r\n+CMGR: 0,,23\r\n" + eightBit + "\r\n").c_str()));
    EXPECT_FALSE(ZQ_GSM_RetrieveWhole(("\r\n+CMGR: 0,,24\r\n" + eightBit + "\r\n").c_str()));
    EXPECT_FALSE(ZQ_GSM_RetrieveWhole(("\r\n+CMGR: 0,,23\r\n" + eightBit.substr(0, 40) + "\r\n").c_str()));
    EXPECT_FALSE(ZQ_GSM_RetrieveWhole(("\r\n+CMGR: 0,\r\n" + eightBit + "\r\n").c_str())) << "no length";
}

// A reply is complete once its final result stands there with its line end: "+CMGS: 12" still
// waits for its OK, and "+CMS ERROR: 3" might yet become 38. An OK without a +CMGS line is
// complete but judged a failure. The code is -1 when the phone gave no number, and only the low 16
// bits of a number are kept: 65573 - 65536 = 37.
TEST(GsmReply, SendReplies)
{
    struct {
        std::string text;
        int complete;
        ZQ_RS rs;
        int32_t code;
    } cases[] = {
        {"\r\n+CMGS: 12\r\n\r\nOK\r\n", 1, ZQ_RSNoError, -1},
        {"\r\n+CMGS: 12\r\n", 0, 0, 0},
        {"\r\n+CMS ERROR: 38\r\n", 1, ZQ_RSDeviceError, 38},
        {"\r\n+CMS ERROR: 3", 0, 0, 0},
        {"\r\n+CMS ERROR: 65573\r\n", 1, ZQ_RSDeviceError, 37}, /* 16 bits */
        {"\r\nERROR\r\n", 1, ZQ_RSDeviceError, -1},
        {"\r\nOK\r\n", 1, ZQ_RSDeviceError, -1},
        {"\r\nERR", 0, 0, 0},
        {"\r\n", 0, 0, 0},
        {"", 0, 0, 0},
        {std::string("\r\n+CMGS: 1\0\r\n\r\nOK\r\n", 19), 1, ZQ_RSNoError, -1},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(ZQ_GSM_SendReplyComplete(c.text.data(), c.text.size()), c.complete) << c.text;
        // Only a complete reply is judged; the rs and code of the others are mere fillers.
        if (!c.complete)
            continue;
        // No complete case expects 0, so a code left unwritten is caught.
        int32_t code = 0;
        EXPECT_EQ(ZQ_GSM_SendReplyJudge(c.text.data(), c.text.size(), &code), c.rs) << c.text;
        EXPECT_EQ(code, c.code) << c.text;
    }
}

// Samples from different stretches of the code numbers. A number without a text of its own gives
// the fallback, and so does -1, which ZQ_GSM_SendReplyJudge reports when a reply holds no number.
TEST(GsmReply, ReasonsOfCmsErrors)
{
    EXPECT_STREQ(ZQ_GSM_ErrorText(1), "Unassigned number");
    EXPECT_STREQ(ZQ_GSM_ErrorText(38), "Network out of order");
    EXPECT_STREQ(ZQ_GSM_ErrorText(213), "SIM download error");
    EXPECT_STREQ(ZQ_GSM_ErrorText(330), "SMSC address unknown");
    EXPECT_STREQ(ZQ_GSM_ErrorText(500), "Unknown or unspecified error");
    EXPECT_STREQ(ZQ_GSM_ErrorText(77), "Unknown error code");
    EXPECT_STREQ(ZQ_GSM_ErrorText(-1), "Unknown error code");
}

}  // namespace
