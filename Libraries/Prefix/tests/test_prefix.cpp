/*
 * Checks telephone prefix analysis against expected results, through the public C functions alone.
 * The fixture tests give each test a new table, loaded from a data file and set to a home
 * location, and compare the dial string, codes and names that come back for a number. Load
 * problems arrive through a callback that appends to one file-wide list, so a test clears that
 * list before a load whose reports it counts. A last test reads the shipped table twice, once with
 * its own Expat handler to check the country codes, and once through the loader to check sample
 * numbers.
 */
#include <expat.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zq_prefix.h"
#include "zq_status.h"

namespace fs = std::filesystem;

namespace {

// One call of the error callback. The file name and column are dropped, so the tests can check the
// line and text only.
struct Reported {
    int line;
    std::string message;
};
// File-wide because the callback type has no user pointer through which a test could pass its own
// list.
std::vector<Reported> reported;

void OnError(const char *, int line, int, const char *message)
{
    // The text is copied into a std::string, so it can be compared after the load has returned.
    reported.push_back({line, message});
}

class PrefixTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        reported.clear();
        // A failed ASSERT here ends SetUp, and GoogleTest then skips the test body but still runs
        // TearDown. The table pointer starts as null for that case, which Destroy accepts.
        ASSERT_EQ(ZQ_Prefix_Create(&table), 0);
        ASSERT_EQ(ZQ_Prefix_Load(table, ZQ_TEST_DATA_DIR "/prefixes.tel", OnError), 0);
        EXPECT_TRUE(reported.empty());
        // Home is country 31, area 30, with "00" to dial abroad and "0" to dial another area. The
        // expected dial strings depend on this: a number in 31/30 is dialled as its local part,
        // one in 31/20 as 020-..., one in 49/30 as 0049(30)...
        ASSERT_EQ(ZQ_Prefix_SetDefaults(table, 0, "31", "30", "00", "0"), 0);
    }
    void TearDown() override { ZQ_Prefix_Destroy(table); }

    // Holds copies, since the strings of an analysis last only until the next analysis of the same
    // table.
    struct Result {
        std::string dial, country, area, local;
        std::u16string countryName, areaName;
    };
    // Turns a null pointer into visible text, so that a part that was not found differs from an
    // empty one and no std::string is built from null.
    static std::string S(const char *s) { return s ? s : "<null>"; }
    static std::u16string W(const ZQ_WCHAR *s) { return s ? s : u"<null>"; }
    ZQ_RS Analyze(uint32_t flags, const char *nr, Result &r)
    {
        const char *dial = nullptr, *cc = nullptr, *ac = nullptr, *local = nullptr;
        const ZQ_WCHAR *cn = nullptr, *an = nullptr;
        ZQ_RS rs = ZQ_Prefix_Analyze(table, flags, nr, &dial, &cc, &cn, &ac, &an, &local);
        // On failure r keeps its former contents, so callers check the status before they look at
        // r.
        if (rs == 0)
            r = {S(dial), S(cc), S(ac), S(local), W(cn), W(an)};
        return rs;
    }

    ZQ_Prefix_Table *table = nullptr;
};

} // namespace

TEST_F(PrefixTest, NumberTable)
{
    // Each row gives flags, input, then the expected dial string, country, area and local part.
    // With flags 0 the count of digits decides how a bare number is read: 1234567 is local,
    // 12345678 is national (area 12, local 345678) and 1234567890 is international (country 1,
    // area 234, local 567890). Flags combine: 0xC is '+' together with no separators, which turns
    // 0049(30)1234567 into +49301234567.
    struct Case {
        uint32_t flags;
        const char *number;
        const char *dial, *country, *area, *local;
    } cases[] = {
        {0, "+31301234567", "1234567", "31", "30", "1234567"},
        {0, "+31 (30) 123-45.67", "1234567", "31", "30", "1234567"},
        {0, "0201234567", "020-1234567", "31", "20", "1234567"},
        {0x8, "0201234567", "0201234567", "31", "20", "1234567"},
        {0, "0049301234567", "0049(30)1234567", "49", "30", "1234567"},
        {0x4, "0049301234567", "+49(30)1234567", "49", "30", "1234567"},
        {0xC, "0049301234567", "+49301234567", "49", "30", "1234567"},
        {0, "+99912345", "00 99912345", "<null>", "<null>", "99912345"},
        {0x4, "+99912345", "+99912345", "<null>", "<null>", "99912345"},
        {0, "1234567", "1234567", "31", "30", "1234567"},
        {0x1, "+31201234567", "0031(20)1234567", "31", "20", "1234567"},
        {0x1, "1234567", "0031(30)1234567", "31", "30", "1234567"},
        {0x2, "+31301234567", "030-1234567", "31", "30", "1234567"},
        {0x2, "1234567", "030-1234567", "31", "30", "1234567"},
        /* National numbers whose area is not in the table: cut by length. */
        {0, "0451234567", "045-1234567", "31", "45", "1234567"},
        {0, "+31451234567", "045-1234567", "31", "45", "1234567"},
        /* Reading modes for numbers without prefix. */
        {0, "12345678", "012-345678", "31", "12", "345678"},
        {0x300, "12345678", "12345678", "31", "30", "12345678"},
        {0x100, "12345678", "001(234)5678", "1", "234", "5678"},
        {0x200, "201234567", "020-1234567", "31", "20", "1234567"},
        {0, "1234567890", "001(234)567890", "1", "234", "567890"},
        /* An area length above what an area code holds is cut to 5. */
        {0, "+3589123456789", "00358(91234)56789", "358", "91234", "56789"},
        /* The area cut leaves at least one digit. */
        {0, "+49301", "0049(30)1", "49", "30", "1"},
        {0, "+491", "0049 1", "49", "<null>", "1"},
    };
    for (const Case &c : cases) {
        // The flags are printed in decimal, so a failure in a 0x300 row shows 768.
        SCOPED_TRACE(std::string(c.number) + " flags " + std::to_string(c.flags));
        Result r;
        ASSERT_EQ(Analyze(c.flags, c.number, r), 0);
        EXPECT_EQ(r.dial, c.dial);
        EXPECT_EQ(r.country, c.country);
        EXPECT_EQ(r.area, c.area);
        EXPECT_EQ(r.local, c.local);
    }
}

// The steps build on each other: each successful SetDefaults changes the table for the analyses
// after it, so their order matters.
TEST_F(PrefixTest, NamesAndDefaults)
{
    Result r;
    ASSERT_EQ(Analyze(0, "0201234567", r), 0);
    EXPECT_EQ(r.countryName, u"Nederland");
    EXPECT_EQ(r.areaName, u"Amsterdam");
    ASSERT_EQ(Analyze(0, "0049301234567", r), 0);
    EXPECT_EQ(r.countryName, u"Deutschland");
    // An area code can be found without a name; the code and the name are separate results.
    EXPECT_EQ(r.areaName, u"<null>");

    /* The table's reading mode applies when the call gives none. */
    ASSERT_EQ(ZQ_Prefix_SetDefaults(table, 0x300, "31", "30", "00", "0"), 0);
    ASSERT_EQ(Analyze(0, "12345678", r), 0);
    EXPECT_EQ(r.dial, "12345678");
    // A mode in the call wins over the stored one. Stored 0x300 reads 12345678 as local, while
    // 0x200 reads it as national and cuts it into 12 and 345678.
    ASSERT_EQ(Analyze(0x200, "12345678", r), 0);
    EXPECT_EQ(r.dial, "012-345678");

    /* Too long a code changes nothing. */
    EXPECT_EQ(ZQ_Prefix_SetDefaults(table, 0, "123456", "30", "00", "0"), ZQ_RSInvalidParameter);
    // Local mode from the earlier 0x300 must still be in force. Had the refused call stored its
    // flags of 0, the result would be 012-345678 again.
    ASSERT_EQ(Analyze(0, "12345678", r), 0);
    EXPECT_EQ(r.dial, "12345678");

    /* A location the table does not know is added to it. */
    ASSERT_EQ(ZQ_Prefix_SetDefaults(table, 0, "44", "20", "00", "0"), 0);
    // Home is now 44/20, so 020 is the own area and just the local part is dialled. The country
    // was added by code alone, hence the null name below.
    ASSERT_EQ(Analyze(0, "0201234567", r), 0);
    EXPECT_EQ(r.dial, "1234567");
    EXPECT_EQ(r.country, "44");
    EXPECT_EQ(r.area, "20");
    EXPECT_EQ(r.countryName, u"<null>");
    ASSERT_EQ(Analyze(0, "0301234567", r), 0);
    EXPECT_EQ(r.dial, "030-1234567");
    // The former home is now abroad, so the same number that gave 1234567 gets the full
    // international form.
    ASSERT_EQ(Analyze(0, "+31301234567", r), 0);
    EXPECT_EQ(r.dial, "0031(30)1234567");

    /* Without a default area the national form falls back to the local. */
    ASSERT_EQ(ZQ_Prefix_SetDefaults(table, 0, "31", nullptr, "00", "0"), 0);
    // 0x2 asks for the national form, which needs an area to put after the "0".
    ASSERT_EQ(Analyze(0x2, "1234567", r), 0);
    EXPECT_EQ(r.dial, "1234567");
    EXPECT_EQ(r.area, "<null>");
}

TEST_F(PrefixTest, BadNumbers)
{
    Result r;
    // The letter makes it invalid; spaces, parentheses, '-' and '.' are accepted, as the number
    // table shows.
    EXPECT_EQ(Analyze(0, "030-12a4567", r), ZQ_RSInvalidAddress);
    EXPECT_EQ(Analyze(0, std::string(200, '1').c_str(), r), ZQ_RSBufferOverflow);
    /* A dial string that would not fit its 31 characters is refused. */
    EXPECT_EQ(Analyze(0, ("+4930" + std::string(30, '5')).c_str(), r), ZQ_RSBufferOverflow);
    // Exactly at the limit: "0049(30)" takes 8 characters and the 23 digits bring it to 31. The
    // refused number above would need 38.
    ASSERT_EQ(Analyze(0, ("+4930" + std::string(23, '5')).c_str(), r), 0);
    EXPECT_EQ(r.dial.size(), 31u);
    /* The local part stays valid after the call. */
    const char *local = nullptr;
    ASSERT_EQ(ZQ_Prefix_Analyze(table, 0, "+31201234567", nullptr, nullptr, nullptr, nullptr, nullptr, &local), 0);
    EXPECT_STREQ(local, "1234567");
}

TEST_F(PrefixTest, LoadReportsAndSkipsBadEntries)
{
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/zq_prefix_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    std::string dir = tmpl;
    std::string file = dir + "/t.tel";
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the load opens it.
    std::ofstream(file) << "<countries>\n"
                           "<country code='31' name='again'><area code='10'/></country>\n"
                           "<country code='' name='empty'/>\n"
                           "<country code='123456'><area code='11'/></country>\n"
                           "<country code='32' name='Belgi\xc3\xab' area_length='0'>\n"
                           "  <area code='2' name='Brussel'/><area code='2'/><area code='123456'/>\n"
                           "</country>\n"
                           "<area code='99'/>\n"
                           "</countries>\n";
    reported.clear();
    ASSERT_EQ(ZQ_Prefix_Load(table, file.c_str(), OnError), 0);
    std::vector<int> lines;
    for (const Reported &r : reported)
        lines.push_back(r.line);
    EXPECT_EQ(lines, (std::vector<int>{2, 3, 4, 6, 6}));
    ASSERT_EQ(reported.size(), 5u);
    EXPECT_EQ(reported[0].message, "Already exists");
    EXPECT_EQ(reported[1].message, "Invalid parameter");

    Result r;
    /* The repeated country did not replace the first one, nor add its
     * areas. */
    ASSERT_EQ(Analyze(0, "+31101234567", r), 0);
    EXPECT_EQ(r.countryName, u"Nederland");
    EXPECT_EQ(r.area, "10");
    EXPECT_EQ(r.areaName, u"<null>");
    /* area_length 0 is raised to the shortest area code held. */
    ASSERT_EQ(Analyze(0, "+3221234567", r), 0);
    // The file holds this letter as the two UTF-8 bytes C3 AB; the name comes back as the single
    // UTF-16 unit 00EB.
    EXPECT_EQ(r.countryName, u"Belgi\u00eb");
    EXPECT_EQ(r.area, "2");
    EXPECT_EQ(r.areaName, u"Brussel");
    // Area 9 is not listed under 32, so the raised length of 1 makes the cut.
    ASSERT_EQ(Analyze(0, "+3291234567", r), 0);
    EXPECT_EQ(r.dial, "0032(9)1234567");

    /* Missing, empty and malformed files. */
    reported.clear();
    EXPECT_EQ(ZQ_Prefix_Load(table, (dir + "/missing.tel").c_str(), OnError), ZQ_RSNotFound);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0].line, 0);
    std::ofstream(dir + "/empty.tel").close();
    // The list is not cleared between these files, so the expected size grows by one with each
    // failed load.
    EXPECT_EQ(ZQ_Prefix_Load(table, (dir + "/empty.tel").c_str(), OnError), ZQ_RSOSCallFailed);
    EXPECT_EQ(reported.size(), 2u);
    std::ofstream(dir + "/bad.tel") << "<countries>\n<country code='33'>\n</countries>\n";
    EXPECT_EQ(ZQ_Prefix_Load(table, (dir + "/bad.tel").c_str(), OnError), ZQ_RSSyntaxError);
    ASSERT_EQ(reported.size(), 3u);
    EXPECT_EQ(reported[2].line, 3);
    /* A document ending exactly on a read boundary is finished. */
    std::string doc = "<countries><country code='34'/>";
    // The text is 31 bytes, so 2017 spaces fill it up to 2048. The outer element is never closed,
    // which shows only if the parser is told that the input has ended.
    std::string pad(2048 - doc.size(), ' ');
    std::ofstream(dir + "/cut.tel") << doc + pad;
    EXPECT_EQ(ZQ_Prefix_Load(table, (dir + "/cut.tel").c_str(), OnError), ZQ_RSSyntaxError);
    fs::remove_all(dir);
}

namespace {

/* The country elements of a prefix file as an independent XML reading sees
 * them: code -> name. */
std::vector<std::pair<std::string, std::string>> CountriesOf(const char *file)
{
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<std::pair<std::string, std::string>> out;
    XML_Parser p = XML_ParserCreate("UTF-8");
    XML_SetUserData(p, &out);
    // Expat takes a plain function pointer, so the lambda captures nothing and reaches the result
    // vector through the user data.
    XML_SetStartElementHandler(p, [](void *data, const XML_Char *name, const XML_Char **atts) {
        if (strcmp(name, "country") != 0)
            return;
        std::string code, country;
        // Expat passes attributes as alternating names and values, ended by a null pointer. A
        // missing attribute leaves its string empty, which the test below rejects.
        for (int i = 0; atts[i]; i += 2) {
            if (strcmp(atts[i], "code") == 0)
                code = atts[i + 1];
            else if (strcmp(atts[i], "name") == 0)
                country = atts[i + 1];
        }
        static_cast<std::vector<std::pair<std::string, std::string>> *>(data)->emplace_back(code, country);
    });
    // The final 1 marks the text as complete, so an unclosed element counts as an error. EXPECT
    // lets the function go on to free the parser.
    EXPECT_EQ(XML_Parse(p, text.data(), static_cast<int>(text.size()), 1), XML_STATUS_OK);
    XML_ParserFree(p);
    return out;
}

} // namespace

/* The table that ships beside the program: the country codes of E.164,
 * which form a prefix code (no code begins another, so a number has one
 * reading), loaded without a report. */
TEST(ShippedPrefixes, CountryCodesOfE164)
{
    auto countries = CountriesOf(ZQ_SHIPPED_TEL);
    EXPECT_GT(countries.size(), 200u);
    for (const auto &a : countries) {
        SCOPED_TRACE(a.first);
        EXPECT_GE(a.first.size(), 1u);
        EXPECT_LE(a.first.size(), 3u);
        EXPECT_EQ(a.first.find_first_not_of("0123456789"), std::string::npos);
        EXPECT_NE(a.first[0], '0');
        EXPECT_FALSE(a.second.empty());
        for (const auto &b : countries) {
            // Compares addresses and not values, so a code listed twice is still caught: the
            // second "31" begins with the first.
            if (&a != &b) {
                // With position 0, rfind can match only at the start, so a result of 0 means that
                // b begins with a. Codes 1 and 12 together would fail here.
                EXPECT_NE(b.first.rfind(a.first, 0), 0u) << b.first;
            }
        }
    }

    // This test has no fixture, so it clears the list and creates and destroys the table itself.
    reported.clear();
    ZQ_Prefix_Table *table = nullptr;
    ASSERT_EQ(ZQ_Prefix_Create(&table), 0);
    ASSERT_EQ(ZQ_Prefix_Load(table, ZQ_SHIPPED_TEL, OnError), 0);
    EXPECT_TRUE(reported.empty());
    ASSERT_EQ(ZQ_Prefix_SetDefaults(table, 0, "31", "30", "00", "0"), 0);
    // Where no area is found, as for 39, 852 and 882, a space replaces the parentheses and the
    // remaining digits stay together: +39 06 1234567 gives 0039 061234567, with its 0 kept.
    struct Case {
        const char *number, *dial, *country;
        const char16_t *name;
    } cases[] = {
        {"+1 212 555 0100", "001(212)5550100", "1",
         u"United States, Canada and the Caribbean (North American Numbering Plan)"},
        {"+44 20 7946 0000", "0044(20)79460000", "44", u"United Kingdom"},
        {"0049 30 1234567", "0049(30)1234567", "49", u"Germany"},
        {"+358 40 1234567", "00358(40)1234567", "358", u"Finland"},
        {"+33 1 23 45 67 89", "0033(1)23456789", "33", u"France"},
        {"+39 06 1234567", "0039 061234567", "39", u"Italy"},
        {"+7 916 123 45 67", "007(916)1234567", "7", u"Russia, Kazakhstan"},
        {"+852 2123 4567", "00852 21234567", "852", u"Hong Kong, China"},
        {"+225 2720 123456", "00225(27)20123456", "225", u"C\u00f4te d'Ivoire"},
        {"+882 16 1234567", "00882 161234567", "882", u"International Networks"},
        {"+90 212 1234567", "0090(212)1234567", "90", u"T\u00fcrkiye"},
        {"020 1234567", "020-1234567", "31", u"Netherlands"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.number);
        const char *dial = nullptr, *cc = nullptr;
        const ZQ_WCHAR *name = nullptr;
        // The pointers are compared within the same pass, before the next analysis ends their
        // validity.
        ASSERT_EQ(ZQ_Prefix_Analyze(table, 0, c.number, &dial, &cc, &name, nullptr, nullptr, nullptr), 0);
        EXPECT_STREQ(dial, c.dial);
        EXPECT_STREQ(cc, c.country);
        EXPECT_EQ(std::u16string(name ? name : u"<null>"), c.name);
    }
    ZQ_Prefix_Destroy(table);
}
