/* Modified-Huffman lines: codes of T.4, EOL and padding, and faults. */
#include <gtest/gtest.h>

#include "fax_test_util.h"
#include "zq_status.h"

namespace {

// Checks the line decoder through the whole parser: every row of kCases becomes the one coded line
// of a one-line page, and its status is compared, then its pixels if it should decode. Black is
// given as a single run per line.
struct Case {
    const char *name;
    uint16_t width;
    std::string bits;
    ZQ_RS want;
    // Equal bounds mean an all-white line; rows that expect a failure leave them unused.
    uint32_t blackFrom, blackTo; // black pixels [from, to)
};

// A line opens with a white run, so rows that begin in black start with 00110101, white 0. In the
// fourth row 11011 is white 64, 00110101 white 0 and 0011 black 5: pixels 64 to 68 are black and
// the rest of the 200 white.
const Case kCases[] = {
    {"terminating codes", 16, "0111 11", ZQ_RSNoError, 2, 4},
    {"white make-up", 1728, "010011011 00110101", ZQ_RSNoError, 0, 0},
    {"black make-up", 200, "00110101 0000001111 0000110111", ZQ_RSNoError, 0, 64},
    {"white make-up then black", 200, "11011 00110101 0011", ZQ_RSNoError, 64, 69},
    {"extended make-up, black", 2432, "00110101 00000001000 0000110111", ZQ_RSNoError, 0, 1792},
    {"extended make-up, white", 2432, "000000011101 00110101", ZQ_RSNoError, 0, 0},
    {"longest extended code", 2432, "00110101 000000011101 0000110111", ZQ_RSNoError, 0, 2432},
    {"EOL first", 16, "000000000001 0111 11", ZQ_RSNoError, 2, 4},
    {"EOL between codes", 16, "0111 000000000001 11", ZQ_RSNoError, 2, 4},
    {"fill bits and EOL at the end", 16, "0111 11 0000000 000000000001", ZQ_RSNoError, 2, 4},
    {"byte-aligned EOL start at the end", 16, "0111 11 00 00000001", ZQ_RSNoError, 2, 4},
    {"last code ends in 0 bits", 16, "1000 10", ZQ_RSNoError, 3, 6},
    {"more pixels than the page", 4, "0111 11 1011", ZQ_RSUnsupportedFormat, 0, 0},
    {"make-up after make-up", 200, "11011 11011", ZQ_RSUnsupportedFormat, 0, 0},
    {"black make-up after make-up", 200, "00110101 0000001111 0000001111", ZQ_RSUnsupportedFormat, 0, 0},
    {"code cut off by the end", 16, "0111 11 11", ZQ_RSUnsupportedFormat, 0, 0},
    {"no such code", 16, "0000000000001 0111", ZQ_RSUnsupportedFormat, 0, 0},
    {"empty record", 16, "", ZQ_RSNoError, 0, 0},
};

TEST(FaxDecode, Lines)
{
    for (const Case &k : kCases) {
        // A fresh parser per row, since a failure sticks to the parser that met it.
        FaxRecorder r;
        auto doc = Cat({SffDocHeader(), SffPageHeader(k.width, 1), SffLine(SffBits(k.bits)), kSffEnd});
        EXPECT_EQ(r.Feed(doc, 1000), k.want) << k.name;
        if (k.want)
            continue;
        ASSERT_EQ(r.pages.size(), 1u) << k.name;
        ASSERT_EQ(r.pages[0].lines.size(), 1u) << k.name;
        const auto &line = r.pages[0].lines[0];
        // The full width is checked, so pixels after the last code must come out white too.
        for (uint32_t x = 0; x < k.width; x++)
            ASSERT_EQ(line[x], x >= k.blackFrom && x < k.blackTo ? 1 : 0) << k.name << " pixel " << x;
    }
}

} // namespace
