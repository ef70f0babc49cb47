/* CR LF framing: whole lines out of pieces, over-long lines reported and
 * skipped, dot-unstuffing. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "zq_line.h"
#include "zq_status.h"

namespace {

/* Feeds the pieces in order, each split into reads of at most `room` bytes
 * the framer offers, and collects every outcome: a line as it stands, an
 * over-long one as "<overflow>". */
std::vector<std::string> frame(const std::vector<std::string> &pieces, uint32_t size, bool dots = false,
                               std::string *pending = nullptr)
{
    // The eight bytes behind the size given to the framer keep the value 0xEE; the loop after
    // feeding finds a write past the end by them.
    std::vector<uint8_t> buff(size + 8, 0xEE);
    ZQ_LineFramer f;
    EXPECT_EQ(ZQ_LineFramer_Init(&f, buff.data(), size, dots ? TRUE : FALSE), ZQ_RSNoError);
    std::vector<std::string> out;
    // Takes out whatever is complete so far. An overflow is an outcome like a line, not an end, so
    // the loop goes on until ZQ_RSIncomplete asks for more input.
    auto drain = [&] {
        for (;;) {
            char *line = nullptr;
            uint32_t len = 0;
            ZQ_RS rs = ZQ_LineFramer_Next(&f, &line, &len);
            if (rs == ZQ_RSIncomplete)
                return;
            if (rs == ZQ_RSBufferOverflow) {
                out.push_back("<overflow>");
                continue;
            }
            EXPECT_EQ(rs, ZQ_RSNoError);
            EXPECT_EQ(line[len], 0);
            // Built with the length rather than as a C string, since a line may contain zero
            // bytes.
            out.emplace_back(line, len);
        }
    };
    for (const std::string &piece : pieces) {
        size_t at = 0;
        // One round asks for space, copies no more than fits, reports the count and drains.
        // Draining before the next request matters: the space offered must be above zero each
        // time, and without progress this loop would not end.
        while (at < piece.size()) {
            uint32_t space = 0;
            uint8_t *to = ZQ_LineFramer_Space(&f, &space);
            EXPECT_GT(space, 0u);
            uint32_t n = static_cast<uint32_t>(std::min<size_t>(space, piece.size() - at));
            memcpy(to, piece.data() + at, n);
            ZQ_LineFramer_Added(&f, n);
            at += n;
            drain();
        }
    }
    for (size_t i = size; i < buff.size(); i++)
        EXPECT_EQ(buff[i], 0xEE) << "written behind the buffer";
    // Handed out as decimal text, so four held bytes become "4".
    if (pending)
        *pending = std::to_string(ZQ_LineFramer_Pending(&f));
    return out;
}

using Lines = std::vector<std::string>;

// One row of the table below; name becomes the test's suffix, so it may hold only letters, digits
// and underscores. The size is the framer's buffer size, which limits the line and its CR LF
// together.
struct FrameCase {
    const char *name;
    std::vector<std::string> pieces;
    uint32_t size;
    bool dots;
    Lines expected;
};

class LineFraming : public ::testing::TestWithParam<FrameCase> {};

TEST_P(LineFraming, Lines)
{
    const FrameCase &c = GetParam();
    EXPECT_EQ(frame(c.pieces, c.size, c.dots), c.expected);
}

/* Samples: a modem's unsolicited SMS notice and its PDU line (3GPP TS
 * 27.005, the SMS-DELIVER of its example), a POP3 RETR answer with a
 * dot-stuffed line and the end mark (RFC 1939, section 3). */
const std::string kCmti = "\r\n+CMTI: \"SM\",3\r\n";
// Used twice below: with dots on, "..hidden dot" loses one dot while the end mark "." stays as it
// is; with dots off both pass unchanged.
const std::string kPop3 = "+OK 120 octets\r\nSubject: test\r\n\r\n..hidden dot\r\n.\r\n";

// With 16 bytes, 14 characters plus CR LF just fit and 15 need 17, which overflows. The 80 bytes
// of LongLineInPieces still give a single overflow report, and the next line is intact. In
// LongLineCrLfAtBufferEdge 15 characters and the CR fill the buffer, so the LF arriving in the
// next read must still be matched with that CR, or "ok" would be lost.
INSTANTIATE_TEST_SUITE_P(
    Cases, LineFraming,
    ::testing::Values(
        FrameCase{"OneRead", {kCmti}, 64, false, {"", "+CMTI: \"SM\",3"}},
        FrameCase{"ByteByByte", {"\r", "\n", "+", "CMTI: \"SM\",3", "\r", "\n"}, 64, false, {"", "+CMTI: \"SM\",3"}},
        FrameCase{"CrLfSplitAcrossReads", {"OK\r", "\nNEXT\r", "\n"}, 64, false, {"OK", "NEXT"}},
        FrameCase{"LoneCrAndLfAreData", {"a\rb\nc\r\n"}, 64, false, {"a\rb\nc"}},
        FrameCase{"PartialLineWaits", {"+CMT: ,23\r\n0791", "4477"}, 64, false, {"+CMT: ,23"}},
        FrameCase{"ZeroAndCtrlZInLine", {std::string("a\0b\x1a", 4) + "\r\n"}, 64, false,
                  {std::string("a\0b\x1a", 4)}},
        FrameCase{"LongestLineFits", {std::string(14, 'x') + "\r\n"}, 16, false, {std::string(14, 'x')}},
        FrameCase{"OneByteTooLong", {std::string(15, 'x') + "\r\nok\r\n"}, 16, false, {"<overflow>", "ok"}},
        FrameCase{"LongLineInPieces", {std::string(40, 'y'), std::string(40, 'y'), "\r\nafter\r\n"}, 16, false,
                  {"<overflow>", "after"}},
        FrameCase{"LongLineCrLfAtBufferEdge", {std::string(15, 'z') + "\r", "\nok\r\n"}, 16, false,
                  {"<overflow>", "ok"}},
        FrameCase{"Pop3Unstuffed", {kPop3}, 64, true,
                  {"+OK 120 octets", "Subject: test", "", ".hidden dot", "."}},
        FrameCase{"Pop3Kept", {kPop3}, 64, false, {"+OK 120 octets", "Subject: test", "", "..hidden dot", "."}}),
    [](const ::testing::TestParamInfo<FrameCase> &i) { return std::string(i.param.name); });

TEST(LineFramer, PartialLineStaysHeld)
{
    std::string pending;
    // Only "OK" is complete; the four bytes of "part" stay in the framer and are what the pending
    // count reports.
    EXPECT_EQ(frame({"OK\r\npart"}, 32, false, &pending), Lines{"OK"});
    EXPECT_EQ(pending, "4");
}

TEST(LineFramer, TooSmallBufferIsRefused)
{
    uint8_t b[2];
    ZQ_LineFramer f;
    // Two bytes would hold a CR LF and no character of a line.
    EXPECT_EQ(ZQ_LineFramer_Init(&f, b, 2, FALSE), ZQ_RSInvalidParameter);
}

TEST(LineFramer, FindCrLf)
{
    const uint8_t data[] = {'\r', 'x', '\r', '\n', 'y', '\r', '\n'};
    // The CR at 0 is followed by 'x' and passed over, so the pair at 2 is the first. Starting at 3
    // skips that pair's CR, leaving the one at 5. With a length of 3 the data ends on the CR and
    // its LF is out of range, hence -1.
    EXPECT_EQ(ZQ_Line_FindCRLF(data, sizeof data, 0), 2);
    EXPECT_EQ(ZQ_Line_FindCRLF(data, sizeof data, 3), 5);
    EXPECT_EQ(ZQ_Line_FindCRLF(data, 3, 0), -1);
    EXPECT_EQ(ZQ_Line_FindCRLF(data, 0, 0), -1);
}

}  // namespace
