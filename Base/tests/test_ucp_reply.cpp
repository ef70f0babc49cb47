// Gathering an SMS centre's answer from pieces of a data connection.
#include "zq_ucp_reply.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Result frames of operation 51 as the EMI/UCP interface describes them.
const std::string kAck = "\x02" "05/00046/R/51/A//0031612345678:010304120000/C4" "\x03";
// The literals are joined from parts so that the digits after \x02 are not read into the hex
// escape.
const std::string kNack = "\x02" "01/00034/R/51/N/02/Syntax error/DA" "\x03";

// One answer cut into pieces. Every piece but the last must leave the reply incomplete; success
// and error are compared only when last is ZQ_RSNoError, so in the other rows they have no effect.
struct PiecesCase {
    const char *name;
    std::vector<std::string> pieces;
    ZQ_RS last;       // what the last piece gives
    int success;      // for a complete reply
    const char *error;
};

class UcpReplyPieces : public testing::TestWithParam<PiecesCase> {};

TEST_P(UcpReplyPieces, GathersUntilTheEnd)
{
    const PiecesCase &c = GetParam();
    ZQ_SMS_UCPReply reply;
    // Reset once, before the first piece: the reply keeps what it has gathered from one call to
    // the next.
    ZQ_SMS_UCPReplyReset(&reply);
    for (size_t i = 0; i < c.pieces.size(); i++) {
        ZQ_RS rs = ZQ_SMS_UCPReplyAdd(&reply, static_cast<uint32_t>(c.pieces[i].size()), c.pieces[i].data());
        if (i + 1 < c.pieces.size()) {
            // Stops at once, since a reply that ended early makes the remaining pieces
            // meaningless.
            ASSERT_EQ(rs, ZQ_RSIncomplete) << "piece " << i;
        } else {
            ASSERT_EQ(rs, c.last);
        }
    }
    if (c.last == ZQ_RSNoError) {
        EXPECT_EQ(reply.success, c.success);
        EXPECT_STREQ(reply.error, c.error);
    }
}

// Cuts a string into pieces of one byte. For the 36 bytes of kNack, the first 35 must each give
// ZQ_RSIncomplete and only the ETX completes the reply.
std::vector<std::string> Bytewise(const std::string &s)
{
    std::vector<std::string> out;
    for (char ch : s)
        out.push_back(std::string(1, ch));
    return out;
}

// Bytes before the first STX are noise, so the "nostx" row stays incomplete although an ETX
// arrives. The names become part of the test names, where googletest allows only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(
    Replies, UcpReplyPieces,
    testing::Values(PiecesCase{"whole", {kAck}, ZQ_RSNoError, 1, ""},
                    PiecesCase{"nack", {kNack}, ZQ_RSNoError, 0, "Syntax error"},
                    PiecesCase{"three", {kAck.substr(0, 5), kAck.substr(5, 20), kAck.substr(25)}, ZQ_RSNoError, 1, ""},
                    PiecesCase{"bytewise", Bytewise(kNack), ZQ_RSNoError, 0, "Syntax error"},
                    PiecesCase{"noise", {"\r\nNO CARRIER\r\n", "junk", kAck}, ZQ_RSNoError, 1, ""},
                    PiecesCase{"noiseglued", {"xx" + kNack.substr(0, 9), kNack.substr(9) + "tail"}, ZQ_RSNoError, 0,
                               "Syntax error"},
                    PiecesCase{"empty", {"", kAck}, ZQ_RSNoError, 1, ""},
                    PiecesCase{"nostx", {"05/00046/R/51/A//C4\x03"}, ZQ_RSIncomplete, 0, ""},
                    PiecesCase{"badsum", {"\x02" "01/00034/R/51/N/02/Syntax error/DB" "\x03"}, ZQ_RSInvalidPDU, 0, ""},
                    PiecesCase{"operation", {"\x02" "01/00019/O/51/A//6B" "\x03"}, ZQ_RSUnexpectedResponse, 0, ""},
                    PiecesCase{"garbage", {"\x02#!garbage?\x03"}, ZQ_RSInvalidPDU, 0, ""}),
    [](const testing::TestParamInfo<PiecesCase> &i) { return std::string(i.param.name); });

TEST(UcpReply, FullBufferWithoutEndIsRefused)
{
    ZQ_SMS_UCPReply reply;
    ZQ_SMS_UCPReplyReset(&reply);
    // 601 bytes are held after this piece; 600 more would make 1201, past the 1024 of the buffer.
    const std::string start = "\x02" + std::string(600, 'A');
    EXPECT_EQ(ZQ_SMS_UCPReplyAdd(&reply, static_cast<uint32_t>(start.size()), start.data()), ZQ_RSIncomplete);
    // The rest would pass the end of the buffer; what does not fit is not kept.
    const std::string more(600, 'B');
    EXPECT_EQ(ZQ_SMS_UCPReplyAdd(&reply, static_cast<uint32_t>(more.size()), more.data()), ZQ_RSBufferOverflow);
    // The piece that overflows is still taken in part, up to the last free byte.
    EXPECT_EQ(reply.used, uint32_t{ZQ_SMS_UCP_REPLY_MAX});
}

TEST(UcpReply, EndJustInsideTheBufferIsRead)
{
    ZQ_SMS_UCPReply reply;
    ZQ_SMS_UCPReplyReset(&reply);
    // Noise before the STX does not count against the buffer.
    std::string noise(2000, 'n');
    EXPECT_EQ(ZQ_SMS_UCPReplyAdd(&reply, static_cast<uint32_t>(noise.size()), noise.data()), ZQ_RSIncomplete);
    // STX, filler and the rest of kAck add up to exactly the buffer size: 1 + 976 + 47 = 1024, so
    // the ETX lands in the last byte.
    std::string filler(ZQ_SMS_UCP_REPLY_MAX - kAck.size(), 'x');
    EXPECT_EQ(ZQ_SMS_UCPReplyAdd(&reply, 1, "\x02"), ZQ_RSIncomplete);
    EXPECT_EQ(ZQ_SMS_UCPReplyAdd(&reply, static_cast<uint32_t>(filler.size()), filler.data()), ZQ_RSIncomplete);
    const std::string rest = kAck.substr(1);
    // ZQ_RSInvalidPDU shows that the ETX was found and the frame parsed; a limit one byte too low
    // would give ZQ_RSBufferOverflow.
    EXPECT_EQ(ZQ_SMS_UCPReplyAdd(&reply, static_cast<uint32_t>(rest.size()), rest.data()), ZQ_RSInvalidPDU)
        << "a frame of 1024 bytes with its ETX is read (and refused for its filler)";
}

} // namespace
