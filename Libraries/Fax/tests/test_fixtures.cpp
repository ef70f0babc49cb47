/* Real SFF files (tests/data/make_fixtures.sh: pages drawn by netpbm,
 * encoded by pbmtog3, checked with sfftobmp) decode to their originals,
 * whatever the block sizes. */
#include <gtest/gtest.h>

#include "fax_test_util.h"
#include "zq_status.h"

namespace {

// Decodes SFF files from the test data and compares them with reference bitmaps. The first test
// runs every kFixtures row through a range of block sizes, with ExpectPages checking numbering,
// geometry and pixels. The second splits one file at each byte position and compares with an
// unsplit decode, so the state carried between calls is exercised at every point.
struct Fixture {
    const char *sff;
    uint32_t vdpi;
    std::vector<const char *> pages;
};

const Fixture kFixtures[] = {
    {"letter.sff", 192, {"page_text1.pbm", "page_text2.pbm"}},
    {"chart.sff", 96, {"page_chart.pbm"}},
    {"wide.sff", 192, {"page_a3.pbm"}},
    {"rules.sff", 96, {"page_rules.pbm"}},
};

void ExpectPages(const Fixture &f, const FaxRecorder &r, const std::string &how)
{
    ASSERT_EQ(r.faults, 0) << f.sff << how;
    ASSERT_EQ(r.pages.size(), f.pages.size()) << f.sff << how;
    for (size_t i = 0; i < f.pages.size(); i++) {
        uint32_t width = 0;
        auto want = ReadPbm(f.pages[i], &width);
        // An unreadable bitmap comes back as no rows; stopping here keeps that apart from a
        // decoding mismatch.
        ASSERT_FALSE(want.empty()) << f.pages[i];
        const FaxPage &p = r.pages[i];
        EXPECT_EQ(p.number, i + 1);
        EXPECT_TRUE(p.ended);
        EXPECT_EQ(p.hdpi, 203u);
        EXPECT_EQ(p.vdpi, f.vdpi);
        EXPECT_EQ(p.width, width) << f.pages[i];
        EXPECT_EQ(p.height, want.size()) << f.pages[i];
        ASSERT_EQ(p.lines.size(), want.size()) << f.pages[i] << how;
        for (size_t y = 0; y < want.size(); y++)
            ASSERT_EQ(p.lines[y], want[y]) << f.pages[i] << " line " << y << how;
    }
}

TEST(FaxFixtures, DecodeToTheOriginalPages)
{
    for (const Fixture &f : kFixtures) {
        auto sff = FaxTestFile(f.sff);
        ASSERT_GT(sff.size(), 20u) << f.sff;
        // Block size 1 splits every multi-byte field; 20 ends the first block exactly at the end
        // of the document header.
        for (size_t block : {sff.size(), size_t{1}, size_t{2}, size_t{3}, size_t{7}, size_t{20}, size_t{2048}}) {
            FaxRecorder r;
            EXPECT_EQ(r.Feed(sff, block), 0) << f.sff << " block " << block;
            ExpectPages(f, r, " block " + std::to_string(block));
        }
    }
}

TEST(FaxFixtures, EveryCutBetweenTwoBlocks)
{
    auto sff = FaxTestFile("letter.sff");
    FaxRecorder whole;
    ASSERT_EQ(whole.Feed(sff, sff.size()), 0);
    // Both ends count: cut 0 makes the first block empty, and a cut at the full size leaves an
    // empty final block. Every cut decodes the file anew, so the time grows with the square of its
    // length.
    for (size_t cut = 0; cut <= sff.size(); cut++) {
        FaxRecorder r;
        // This block is not final, so stopping inside a record answers ZQ_RSIncomplete, which is
        // no failure here.
        ZQ_RS first = ZQ_Fax_Parse(r.parser, static_cast<uint32_t>(cut), sff.data(), FALSE);
        EXPECT_TRUE(first == 0 || first == ZQ_RSIncomplete) << cut;
        EXPECT_EQ(ZQ_Fax_Parse(r.parser, static_cast<uint32_t>(sff.size() - cut), sff.data() + cut, TRUE), 0) << cut;
        ASSERT_EQ(r.pages.size(), whole.pages.size()) << cut;
        for (size_t i = 0; i < r.pages.size(); i++)
            ASSERT_EQ(r.pages[i].lines, whole.pages[i].lines) << cut;
    }
}

} // namespace
