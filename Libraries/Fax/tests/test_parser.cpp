/* Records, pages and failures of the SFF parser. */
#include <gtest/gtest.h>

#include "fax_test_util.h"
#include "zq_status.h"

namespace {

// Width 16: 4 white, 8 black, 4 white.
const std::string kBar = "1011 000101 1011";

std::vector<uint8_t> Bar()
{
    return SffLine(SffBits(kBar));
}

std::vector<uint8_t> Blank(int n)
{
    return {static_cast<uint8_t>(0xD8 + n)};
}

TEST(FaxParser, CreateRefusesOtherInput)
{
    ZQ_Fax_Parser *p = reinterpret_cast<ZQ_Fax_Parser *>(1);
    EXPECT_EQ(ZQ_Fax_ParserCreate(1, 0, &p), ZQ_RSUnsupportedFormat);
    EXPECT_EQ(p, nullptr);
    ASSERT_EQ(ZQ_Fax_ParserCreate(ZQ_FAX_INPUT_SFF, 0, &p), 0);
    int tag;
    ZQ_Fax_UserDataSet(p, &tag);
    EXPECT_EQ(ZQ_Fax_UserDataGet(p), &tag);
    // Without handlers a document still parses.
    auto doc = Cat({SffDocHeader(), SffPageHeader(16, 3), Bar(), kSffEnd});
    EXPECT_EQ(ZQ_Fax_Parse(p, static_cast<uint32_t>(doc.size()), doc.data(), TRUE), 0);
    ZQ_Fax_ParserDestroy(p);
}

TEST(FaxParser, PageLengthFromThePaper)
{
    struct Case {
        uint32_t paper;
        uint16_t width;
        uint8_t vres;
        uint32_t lines;
    } cases[] = {
        {ZQ_FAX_PAPER_A4, 1728, 0, 1156},
        {ZQ_FAX_PAPER_A4, 1728, 1, (192 * 513216 / 210) / 203 + 1},
        {ZQ_FAX_PAPER_LETTER, 1728, 0, (96 * 190080 / 85) / 203 + 1},
        {ZQ_FAX_PAPER_LEGAL, 1728, 1, (192 * 241920 / 85) / 203 + 1},
        {7, 1728, 0, 1156},
        {ZQ_FAX_PAPER_LETTER, 2048, 0, (96 * 722944 / 250) / 203 + 1},
        {ZQ_FAX_PAPER_A4, 2432, 1, (192 * 1021440 / 297) / 203 + 1},
    };
    for (const Case &k : cases) {
        FaxRecorder r(k.paper);
        EXPECT_EQ(r.Feed(Cat({SffDocHeader(), SffPageHeader(k.width, 0, k.vres), kSffEnd}), 1000), 0);
        ASSERT_EQ(r.pages.size(), 1u);
        EXPECT_EQ(r.pages[0].height, k.lines) << k.width << " paper " << k.paper;
        EXPECT_EQ(r.pages[0].lines.size(), k.lines);
        EXPECT_TRUE(r.pages[0].ended);
        EXPECT_EQ(r.faults, 0);
    }
    FaxRecorder odd;
    EXPECT_EQ(odd.Feed(Cat({SffDocHeader(), SffPageHeader(1000, 0), kSffEnd}), 1000), ZQ_RSUnsupportedFormat);
    EXPECT_TRUE(odd.pages.empty());
}

TEST(FaxParser, BadPageHeaders)
{
    const std::vector<uint8_t> cases[] = {
        SffPageHeader(16, 3, 2),       // vertical resolution
        SffPageHeader(16, 3, 0, 1),    // horizontal resolution
        SffPageHeader(16, 3, 0, 0, 1), // two-dimensional coding
        SffPageHeader(0, 3),           // no pixels
        SffPageHeader(2433, 3),        // wider than A3
        {0xFE, 4, 0, 0, 0, 0},         // too short for the geometry
    };
    for (const auto &h : cases) {
        FaxRecorder r;
        EXPECT_EQ(r.Feed(Cat({SffDocHeader(), h, Bar(), kSffEnd}), 1000), ZQ_RSUnsupportedFormat);
        EXPECT_TRUE(r.pages.empty());
    }
}

TEST(FaxParser, DocumentHeader)
{
    // User information between the header and the first page is skipped.
    FaxRecorder r;
    EXPECT_EQ(r.Feed(Cat({SffDocHeader(1, 60), SffPageHeader(16, 1), Bar(), kSffEnd}), 7), 0);
    ASSERT_EQ(r.pages.size(), 1u);
    EXPECT_EQ(r.pages[0].lines[0][5], 1);

    auto bad = Cat({SffDocHeader(), SffPageHeader(16, 1), kSffEnd});
    bad[3] = 'F';
    FaxRecorder magic;
    EXPECT_EQ(magic.Feed(bad, 1000), ZQ_RSUnsupportedFormat);

    FaxRecorder far;
    auto head = SffDocHeader();
    head[10] = 0x01;
    head[11] = 0x20; // first page at 8193
    EXPECT_EQ(far.Feed(head, 1000), ZQ_RSBufferOverflow);

    // A header cut short is incomplete until the final block.
    FaxRecorder cut;
    EXPECT_EQ(cut.Feed(std::vector<uint8_t>(head.begin(), head.begin() + 12), 1000, false), ZQ_RSIncomplete);
    EXPECT_EQ(ZQ_Fax_Parse(cut.parser, 0, nullptr, TRUE), ZQ_RSUnsupportedFormat);
}

TEST(FaxParser, ExtraLinesStartANewPage)
{
    FaxRecorder r;
    EXPECT_EQ(r.Feed(Cat({SffDocHeader(), SffPageHeader(16, 2, 1), Bar(), Bar(), Bar(), kSffEnd}), 1000), 0);
    EXPECT_EQ(r.faults, 0);
    ASSERT_EQ(r.pages.size(), 2u);
    EXPECT_EQ(r.pages[1].number, 2u);
    EXPECT_EQ(r.pages[1].width, 16u);
    EXPECT_EQ(r.pages[1].height, 2u);
    EXPECT_EQ(r.pages[1].vdpi, 192u);
    EXPECT_EQ(r.pages[1].lines[0][4], 1);
    EXPECT_EQ(r.pages[1].lines[1][4], 0); // filled white at the end
}

TEST(FaxParser, BlankLines)
{
    // A run that fills the page exactly ends nothing early and starts no
    // empty page; a longer run goes on on the next page.
    struct Case {
        std::vector<uint8_t> records;
        std::vector<size_t> blackLines; // per page: lines that hold black
        size_t pages;
    } cases[] = {
        {Cat({Bar(), Blank(3)}), {}, 1},
        {Cat({Bar(), Blank(5)}), {}, 2},
        {Cat({Blank(37), Bar()}), {}, 10},
        {Cat({Blank(1), Bar(), Blank(2)}), {}, 1},
    };
    for (const Case &k : cases) {
        FaxRecorder r;
        EXPECT_EQ(r.Feed(Cat({SffDocHeader(), SffPageHeader(16, 4), k.records, kSffEnd}), 1000), 0);
        EXPECT_EQ(r.faults, 0);
        EXPECT_EQ(r.pages.size(), k.pages);
        EXPECT_EQ(r.Ended(), static_cast<int>(k.pages));
    }
    // 37 blank lines then a bar: line 37 overall is on page 10, line 1.
    FaxRecorder r;
    r.Feed(Cat({SffDocHeader(), SffPageHeader(16, 4), Blank(37), Bar(), kSffEnd}), 1000);
    ASSERT_EQ(r.pages.size(), 10u);
    EXPECT_EQ(r.pages[9].lines[1][4], 1);

    FaxRecorder early;
    EXPECT_EQ(early.Feed(Cat({SffDocHeader(), Blank(2), SffPageHeader(16, 4), kSffEnd}), 1000), ZQ_RSWrongState);
    FaxRecorder earlyLine;
    EXPECT_EQ(earlyLine.Feed(Cat({SffDocHeader(), Bar(), kSffEnd}), 1000), ZQ_RSWrongState);
}

TEST(FaxParser, PagesEndOnceAtTheirEnd)
{
    // A page header ends the open page; the end record ends the last one;
    // user-information records are skipped; bytes after the end change
    // nothing, in the same block or a later one.
    auto doc = Cat({SffDocHeader(2), SffPageHeader(16, 3), Bar(), {0xFF, 2, 'x', 'y'}, SffPageHeader(16, 2), Bar(),
                    kSffEnd, Bar(), SffPageHeader(16, 2), kSffEnd});
    for (size_t block : {doc.size(), size_t{1}}) {
        FaxRecorder r;
        EXPECT_EQ(r.Feed(doc, block), 0);
        EXPECT_EQ(r.faults, 0);
        ASSERT_EQ(r.pages.size(), 2u);
        EXPECT_EQ(r.Ended(), 2);
        EXPECT_EQ(r.pages[0].lines.size(), 3u);
        EXPECT_EQ(ZQ_Fax_Parse(r.parser, 2, kSffEnd.data(), TRUE), 0);
        EXPECT_EQ(r.faults, 0);
    }
    // The end-of-document form of the page header.
    FaxRecorder r;
    EXPECT_EQ(r.Feed(Cat({SffDocHeader(), SffPageHeader(16, 2), Bar(), SffPageHeader(16, 2, 0xFF), Bar()}), 1000), 0);
    EXPECT_EQ(r.pages.size(), 1u);
    EXPECT_EQ(r.Ended(), 1);
}

TEST(FaxParser, LongRecords)
{
    // A wide page's line of 1372 bytes is collected; a record over the
    // limit is refused.
    std::string checks;
    for (int i = 0; i < 1216; i++)
        checks += "000111 010"; // white 1, black 1
    auto line = SffBits(checks);
    ASSERT_EQ(line.size(), 1368u);
    FaxRecorder r;
    EXPECT_EQ(r.Feed(Cat({SffDocHeader(), SffPageHeader(2432, 1), SffLine(line), kSffEnd}), 100), 0);
    ASSERT_EQ(r.pages.size(), 1u);
    EXPECT_EQ(r.pages[0].lines[0][2431], 1);
    EXPECT_EQ(r.pages[0].lines[0][2430], 0);

    FaxRecorder big;
    std::vector<uint8_t> huge(ZQ_FAX_RECORD_MAX, 0);
    EXPECT_EQ(big.Feed(Cat({SffDocHeader(), SffPageHeader(16, 1), SffLine(huge), kSffEnd}), 1000),
              ZQ_RSBufferOverflow);
}

TEST(FaxParser, DamagedDocumentsKeepTheirFinishedPages)
{
    auto sff = FaxTestFile("letter.sff");
    FaxRecorder whole;
    ASSERT_EQ(whole.Feed(sff, sff.size()), 0);
    ASSERT_EQ(whole.pages.size(), 2u);
    // The second page's header: the last 0xFE 0x10 in the file.
    size_t second = 0;
    for (size_t i = 20; i + 1 < sff.size(); i++)
        if (sff[i] == 0xFE && sff[i + 1] == 16)
            second = i;
    ASSERT_GT(second, 20u);

    // Cut in the middle of a record of page two.
    std::vector<uint8_t> cut(sff.begin(), sff.begin() + static_cast<long>(second + 18 + 3));
    // No end-of-document record.
    std::vector<uint8_t> noEnd(sff.begin(), sff.end() - 2);
    // A line of page two with a code word that does not exist
    // (0000000000001 is no white code and no EOL start).
    std::vector<uint8_t> badCode = sff;
    size_t line = second + 18;
    while (badCode[line] >= 0xD9 && badCode[line] <= 0xFD)
        line++;
    ASSERT_LT(badCode[line], 0xD9);
    size_t data = line + (badCode[line] == 0 ? 3 : 1);
    badCode[data] = 0x00;
    badCode[data + 1] = 0x10;

    struct Case {
        const char *name;
        std::vector<uint8_t> doc;
    } cases[] = {{"cut", cut}, {"no end", noEnd}, {"bad code", badCode}};
    for (const Case &k : cases) {
        for (size_t block : {k.doc.size(), size_t{5}}) {
            FaxRecorder r;
            EXPECT_EQ(r.Feed(k.doc, block), ZQ_RSUnsupportedFormat) << k.name;
            EXPECT_EQ(r.faults, 0) << k.name;
            ASSERT_EQ(r.pages.size(), 2u) << k.name;
            EXPECT_TRUE(r.pages[0].ended) << k.name;
            EXPECT_EQ(r.pages[0].lines, whole.pages[0].lines) << k.name;
            EXPECT_FALSE(r.pages[1].ended) << k.name;
            // The failure is answered again; nothing more is handed out.
            size_t lines = r.pages[1].lines.size();
            EXPECT_EQ(ZQ_Fax_Parse(r.parser, 2, kSffEnd.data(), TRUE), ZQ_RSUnsupportedFormat);
            EXPECT_EQ(r.pages[1].lines.size(), lines);
            EXPECT_FALSE(r.pages[1].ended);
        }
    }
}

} // namespace
