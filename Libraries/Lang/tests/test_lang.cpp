/*
 * Tests the dictionary through its public functions, on files written to a temporary directory.
 * The fixture gives each test a fresh table, writes dictionary text to a file and loads it, and
 * turns results into strings that can be compared. The tests cover lookup with fallback, adding
 * and listing, what the loader skips, length limits, composition, saving and reloading, file
 * errors and charset conversion. Several expectations depend on earlier calls in the same test, as
 * loads and additions pile up in one table.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "zq_lang.h"
#include "zq_status.h"
#include "zq_temp_dir_test.h"

namespace fs = std::filesystem;

namespace {

// The declaration that a saved file starts with, kept apart from the body for the exact
// comparison.
const char kHead[] = "<?xml version='1.0' encoding='UTF-8' ?>\n";

class LangTest : public ZqTempDirTest {
protected:
    LangTest() : ZqTempDirTest("zq_lang") {}

    void SetUp() override
    {
        ZqTempDirTest::SetUp();
        // A fatal failure in the base only leaves the base's own function, so it has to be asked
        // for here before going on.
        if (HasFatalFailure())
            return;
        ASSERT_EQ(ZQ_Lang_Create(&table), 0);
    }
    // Also runs when SetUp failed; the table is then NULL, which ZQ_Lang_Destroy accepts.
    void TearDown() override
    {
        ZQ_Lang_Destroy(table);
        ZqTempDirTest::TearDown();
    }
    // Overwrites the same file each time but loads into the same table, so a second call adds to
    // what the first one stored.
    ZQ_RS LoadText(const std::string &text, ZQ_Lang_ErrorFunc error = nullptr)
    {
        WriteText(Path("in.dic"), text);
        return ZQ_Lang_Load(table, Path("in.dic").c_str(), error);
    }
    // The marker "<null>" keeps a missing string apart from an empty one.
    std::u16string Get(const char *lang, uint32_t mod, uint32_t id)
    {
        const ZQ_WCHAR *s = ZQ_Lang_Get(table, lang, mod, id);
        return s ? std::u16string(s) : u"<null>";
    }
    /* Takes a returned string and releases it. */
    static std::u16string Take(ZQ_WCHAR *s)
    {
        std::u16string r = s ? std::u16string(s) : u"<null>";
        ZQ_Lang_Release(s);
        return r;
    }
    // The same for byte strings, chosen by the type of the result.
    static std::string Take(char *s)
    {
        std::string r = s ? std::string(s) : "<null>";
        ZQ_Lang_Release(s);
        return r;
    }

    ZQ_Lang_Table *table = nullptr;
};

// English comes first and so becomes the default. Its id 1 is defined twice, and Dutch lacks id 2,
// which gives the fallback something to find.
const char kTwoLanguages[] = "<dictionary>"
                             "<language code='en'><module id='1'>"
                             "<string id='1'>Hello</string><string id='2'>Only English</string>"
                             "<string id='1'>Second definition</string>"
                             "</module></language>"
                             "<language code='nl'><module id='1'>"
                             "<string id='1'>Hallo</string>"
                             "</module></language>"
                             "</dictionary>";

} // namespace

// Covers both fallbacks: from an unknown language to the default, and from a single missing string
// to the default's.
TEST_F(LangTest, FallsBackToTheDefaultLanguage)
{
    ASSERT_EQ(LoadText(kTwoLanguages), 0);
    EXPECT_EQ(Get("nl", 1, 1), u"Hallo");
    EXPECT_EQ(Get("NL", 1, 1), u"Hallo");
    // Dutch exists but has no id 2, so only this string comes from English.
    EXPECT_EQ(Get("nl", 1, 2), u"Only English");
    EXPECT_EQ(Get("de", 1, 1), u"Hello");
    EXPECT_EQ(Get(nullptr, 1, 1), u"Hello");
    EXPECT_EQ(Get("en", 1, 3), u"<null>");
    // Module 32 is the first one out of range; the round-trip test uses 31.
    EXPECT_EQ(Get("en", 32, 1), u"<null>");
    /* The first definition wins. */
    EXPECT_EQ(Get("en", 1, 1), u"Hello");

    // With Dutch as the default, the unknown "de" now gives the Dutch text.
    ASSERT_EQ(ZQ_Lang_SetDefaultLanguage(table, "nl"), 0);
    EXPECT_EQ(Get("de", 1, 1), u"Hallo");
    EXPECT_EQ(ZQ_Lang_SetDefaultLanguage(table, "de"), ZQ_RSNotFound);
    EXPECT_EQ(ZQ_Lang_SetDefaultLanguage(table, "abcdefgh"), ZQ_RSInvalidParameter);
    // The two refused calls left the default in place, so asking with NULL still succeeds.
    EXPECT_EQ(ZQ_Lang_SetDefaultLanguage(table, nullptr), 0);
}

// A text from the file wins over a built-in one, and bad parameters are refused.
TEST_F(LangTest, AddDefaultNeverReplaces)
{
    // The table is still empty, so there is no default language to report or to add to.
    EXPECT_EQ(ZQ_Lang_SetDefaultLanguage(table, nullptr), ZQ_RSNotFound);
    EXPECT_EQ(ZQ_Lang_AddDefault(table, nullptr, 1, 1, u"x"), ZQ_RSInvalidParameter);
    ASSERT_EQ(LoadText(kTwoLanguages), 0);
    EXPECT_EQ(ZQ_Lang_AddDefault(table, "en", 1, 1, u"Built in"), 0);
    EXPECT_EQ(Get("en", 1, 1), u"Hello");
    EXPECT_EQ(ZQ_Lang_AddDefault(table, nullptr, 1, 5, u"Five"), 0);
    EXPECT_EQ(Get("en", 1, 5), u"Five");

    /* A new language goes to the end and does not become the default. */
    EXPECT_EQ(ZQ_Lang_AddDefault(table, "fr", 2, 300, u"Bonjour"), 0);
    EXPECT_EQ(Get("fr", 2, 300), u"Bonjour");
    // "xx" falls back to English, which has nothing in module 2; French is not consulted.
    EXPECT_EQ(Get("xx", 2, 300), u"<null>");
    const char *codes[4];
    // Three codes and the closing NULL fill the four slots exactly.
    ASSERT_EQ(ZQ_Lang_Codes(table, 4, codes), 0);
    EXPECT_STREQ(codes[0], "en");
    EXPECT_STREQ(codes[1], "nl");
    EXPECT_STREQ(codes[2], "fr");
    EXPECT_EQ(codes[3], nullptr);
    EXPECT_EQ(ZQ_Lang_Codes(table, 3, codes), ZQ_RSBufferOverflow);

    EXPECT_EQ(ZQ_Lang_AddDefault(table, "en", 32, 1, u"x"), ZQ_RSInvalidParameter);
    EXPECT_EQ(ZQ_Lang_AddDefault(table, "en", 1, ZQ_LANG_ID_MAX + 1, u"x"), ZQ_RSInvalidParameter);
    EXPECT_EQ(ZQ_Lang_AddDefault(table, "abcdefgh", 1, 1, u"x"), ZQ_RSInvalidParameter);
    // Seven characters are the longest code accepted, one fewer than the code refused above.
    EXPECT_EQ(ZQ_Lang_AddDefault(table, "abcdefg", 1, 1, u"seven"), 0);
    EXPECT_EQ(Get("ABCDEFG", 1, 1), u"seven");
}

// Two languages need three slots, as the closing NULL takes one.
TEST_F(LangTest, CodesReportsOverflow)
{
    ASSERT_EQ(LoadText(kTwoLanguages), 0);
    const char *codes[3];
    EXPECT_EQ(ZQ_Lang_Codes(table, 2, codes), ZQ_RSBufferOverflow);
    EXPECT_EQ(ZQ_Lang_Codes(table, 3, codes), 0);
}

// Each bad entry sits beside good ones, to show that it is skipped and the load still succeeds.
// The huge id would wrap in 32 bits but saturates instead, and the last module stands after the
// language has closed.
TEST_F(LangTest, LoaderSkipsWhatItCannotKeep)
{
    ASSERT_EQ(LoadText("<dictionary>"
                       "<language code='abcdefgh'><module id='0'><string id='1'>long code</string></module></language>"
                       "<language code='abcdefg'><module id='0'><string id='1'>seven</string>"
                       "<string id='0'>zero</string>"
                       "<string id='99999999999999999999'>huge</string>"
                       "<string id='65536'>too high</string>"
                       "<string id='65535'>highest</string></module>"
                       "<module id='32'><string id='1'>bad module</string></module>"
                       "</language>"
                       "<module id='0'><string id='2'>outside</string></module>"
                       "</dictionary>"),
              0);
    const char *codes[3];
    ASSERT_EQ(ZQ_Lang_Codes(table, 3, codes), 0);
    // The overlong code created no language, so "abcdefg" is the first and also the default.
    EXPECT_STREQ(codes[0], "abcdefg");
    EXPECT_EQ(codes[1], nullptr);
    EXPECT_EQ(Get(nullptr, 0, 1), u"seven");
    EXPECT_EQ(Get(nullptr, 0, 0), u"<null>");
    // The highest id makes the array grow to its full 65536 slots; the id after it lies outside.
    EXPECT_EQ(Get(nullptr, 0, 65535), u"highest");
    EXPECT_EQ(Get(nullptr, 0, 65536), u"<null>");
    EXPECT_EQ(Get(nullptr, 0, 2), u"<null>");
}

// The extra 100 characters still fit the collecting buffer, so the cut happens when the string
// ends.
TEST_F(LangTest, LongStringsAreCut)
{
    std::string text(ZQ_LANG_STRING_MAX + 100, 'a');
    ASSERT_EQ(LoadText("<dictionary><language code='en'><module id='0'><string id='1'>" + text +
                       "</string></module></language></dictionary>"),
              0);
    EXPECT_EQ(Get("en", 0, 1).size(), (size_t)ZQ_LANG_STRING_MAX);
}

// Runs one template through the variants that take typed arguments, wide arguments and an array.
TEST_F(LangTest, Composition)
{
    ASSERT_EQ(LoadText("<dictionary><language code='en'><module id='3'>"
                       "<string id='1'>Dear %1, you have %2 messages%3.</string>"
                       "<string id='2'>Done: 100%%</string>"
                       "<string id='3'>%a%1%</string>"
                       "</module></language></dictionary>"),
              0);
    // The template asks for three parameters and gets two, so "%3" becomes "?".
    EXPECT_EQ(Take(ZQ_Lang_Compose(table, "en", 3, 1, "wi", u"Ann", 3)), u"Dear Ann, you have 3 messages?.");
    EXPECT_EQ(Take(ZQ_Lang_Compose(table, "en", 3, 1, "si", "Bob", -2)), u"Dear Bob, you have -2 messages?.");
    EXPECT_EQ(Take(ZQ_Lang_Compose(table, "en", 3, 2, "")), u"Done: 100%");
    // Shows three rules at once: "%a" gives "a", "%1" gives the parameter, and the final "%"
    // disappears.
    EXPECT_EQ(Take(ZQ_Lang_Compose(table, "en", 3, 3, "s", "x")), u"ax");
    // The letter "x" is no known type, so the whole composition fails although "w" was read.
    EXPECT_EQ(Take(ZQ_Lang_Compose(table, "en", 3, 1, "wx", u"Ann", 3)), u"<null>");
    EXPECT_EQ(Take(ZQ_Lang_Compose(table, "en", 3, 9, "")), u"<null>");

    EXPECT_EQ(Take(ZQ_Lang_WCompose(table, "en", 3, 1, 3, u"A", u"B", u"!")), u"Dear A, you have B messages!.");
    const ZQ_WCHAR *params[] = {u"N", u"7"};
    EXPECT_EQ(Take(ZQ_Lang_NCompose(table, "en", 3, 1, 2, params)), u"Dear N, you have 7 messages?.");
    // 27 is one more than allowed and is refused before any argument is read, so passing only one
    // does no harm here.
    EXPECT_EQ(Take(ZQ_Lang_WCompose(table, "en", 3, 1, 27, u"x")), u"<null>");

    /* The composed text is limited. */
    std::u16string big(5000, u'z');
    // The parameter alone is meant to overrun the limit, so the result is "Dear " followed by as
    // many "z" as fit.
    std::u16string r = Take(ZQ_Lang_Compose(table, "en", 3, 1, "w", big.c_str()));
    EXPECT_EQ(r.size(), (size_t)ZQ_LANG_STRING_MAX);
    EXPECT_EQ(r.substr(0, 6), u"Dear z");
}

// Compares the saved file byte by byte, then loads it into a second table to show that nothing is
// lost.
TEST_F(LangTest, SaveAndLoadRoundTrip)
{
    ASSERT_EQ(ZQ_Lang_AddDefault(table, "en", 0, 1, u"a<b & \"c\" 'd' >"), 0);
    ASSERT_EQ(ZQ_Lang_SetDefaultLanguage(table, "en"), 0);
    // Uses the last module and characters of two, three and four UTF-8 bytes; the last one is a
    // surrogate pair in memory.
    ASSERT_EQ(ZQ_Lang_AddDefault(table, "en", 31, 300, u"caf\u00e9 \u20ac \U0001F389"), 0);
    // The line feed is written as it is, while the carriage return must become a reference to
    // survive reading.
    ASSERT_EQ(ZQ_Lang_AddDefault(table, "nl", 0, 2, u"twee\nregels\r"), 0);
    std::string file = Path("out.dic");
    ASSERT_EQ(ZQ_Lang_Safe(table, file.c_str()), 0);
    EXPECT_EQ(ReadText(file), std::string(kHead) +
                                  "<dictionary>\n"
                                  "   <language code='en'>\n"
                                  "      <module id='0'>\n"
                                  "         <string id='1'>a&lt;b &amp; &quot;c&quot; &apos;d&apos; &gt;</string>\n"
                                  "      </module>\n"
                                  "      <module id='31'>\n"
                                  "         <string id='300'>caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x8e\x89</string>\n"
                                  "      </module>\n"
                                  "   </language>\n"
                                  "   <language code='nl'>\n"
                                  "      <module id='0'>\n"
                                  "         <string id='2'>twee\nregels&#13;</string>\n"
                                  "      </module>\n"
                                  "   </language>\n"
                                  "</dictionary>\n");

    // A fresh table ensures that the strings compared below come from the file.
    ZQ_Lang_Table *back = nullptr;
    ASSERT_EQ(ZQ_Lang_Create(&back), 0);
    ASSERT_EQ(ZQ_Lang_Load(back, file.c_str(), nullptr), 0);
    EXPECT_EQ(std::u16string(ZQ_Lang_Get(back, "en", 0, 1)), u"a<b & \"c\" 'd' >");
    EXPECT_EQ(std::u16string(ZQ_Lang_Get(back, "en", 31, 300)), u"caf\u00e9 \u20ac \U0001F389");
    EXPECT_EQ(std::u16string(ZQ_Lang_Get(back, "nl", 0, 2)), u"twee\nregels\r");
    /* Saving without a name writes to the file last used. */
    ASSERT_EQ(ZQ_Lang_AddDefault(back, "en", 0, 9, u"nine"), 0);
    // The name was stored by the load above, as this table has not been saved before.
    ASSERT_EQ(ZQ_Lang_Safe(back, nullptr), 0);
    ZQ_Lang_Destroy(back);
    EXPECT_NE(ReadText(file).find("<string id='9'>nine</string>"), std::string::npos);

    // The directory does not exist, so the file cannot be created.
    EXPECT_EQ(ZQ_Lang_Safe(table, Path("no/such.dic").c_str()), ZQ_RSOSCallFailed);
}

namespace {
// The error handler receives no user pointer, so the line number is passed on through a global.
int errorLine = 0;
void OnError(const char *, int line, int, const char *)
{
    errorLine = line;
}
} // namespace

// Tells apart a missing file, an empty file and a syntax error, which have different status codes.
TEST_F(LangTest, FileFailures)
{
    EXPECT_EQ(ZQ_Lang_Load(table, Path("missing.dic").c_str(), nullptr), ZQ_RSNotFound);
    EXPECT_EQ(LoadText(""), ZQ_RSOSCallFailed);
    errorLine = 0;
    // The language is still open when the dictionary closes, so the error is on the third line.
    EXPECT_EQ(LoadText("<dictionary>\n<language code='en'>\n</dictionary>", OnError), ZQ_RSSyntaxError);
    EXPECT_EQ(errorLine, 3);
    /* A missing file's name is still remembered for saving. */
    EXPECT_EQ(ZQ_Lang_Load(table, Path("later.dic").c_str(), nullptr), ZQ_RSNotFound);
    ASSERT_EQ(ZQ_Lang_Safe(table, nullptr), 0);
    EXPECT_TRUE(fs::exists(Path("later.dic")));
}

TEST_F(LangTest, DocumentsEndingOnAReadBoundaryAreFinished)
{
    /* Documents of exactly two read pieces: a complete one loads, an
     * unfinished one is reported. */
    std::string doc = "<dictionary><language code='en'><module id='0'><string id='1'>x</string>"
                      "</module></language>";
    std::string end = "</dictionary>";
    // Padding between the elements brings the document to exactly 4096 bytes; the loader ignores
    // text there.
    std::string pad(4096 - doc.size() - end.size(), ' ');
    ASSERT_EQ((doc + pad + end).size(), 4096u);
    EXPECT_EQ(LoadText(doc + pad + end), 0);
    EXPECT_EQ(Get("en", 0, 1), u"x");
    // Spaces replace the end tag, so the length stays the same and only the missing end can cause
    // the error.
    EXPECT_EQ(LoadText(doc + pad + std::string(end.size(), ' ')), ZQ_RSSyntaxError);
}

// Covers conversion both ways, replacement by "?", unknown charsets and quoted-printable output.
TEST_F(LangTest, Conversions)
{
    EXPECT_EQ(Take(ZQ_Lang_FromUtf8(table, "caf\xc3\xa9")), u"caf\u00e9");
    // The literal is split because "b" is a hex digit and would otherwise become part of the
    // escape. The invalid byte turns into one "?".
    EXPECT_EQ(Take(ZQ_Lang_FromUtf8(table, "a\xff" "b")), u"a?b");
    EXPECT_EQ(Take(ZQ_Lang_ToUtf8(table, u"\u20ac")), "\xe2\x82\xac");
    EXPECT_EQ(Take(ZQ_Lang_FromCharset("ISO-8859-1", "caf\xe9")), u"caf\u00e9");
    EXPECT_EQ(Take(ZQ_Lang_ToCharset("ISO-8859-1", u"\u20ac5")), "?5");
    EXPECT_EQ(Take(ZQ_Lang_ToCharset("no-such-charset", u"x")), "<null>");
    EXPECT_EQ(Take(ZQ_Lang_FromCharset("no-such-charset", "x")), u"<null>");
    // An empty text gives an empty string, not NULL, which is kept for failures.
    EXPECT_EQ(Take(ZQ_Lang_FromUtf8(table, "")), u"");
    /* characters beyond the first plane: surrogate pairs, one '?' each
     * where the charset lacks them */
    EXPECT_EQ(Take(ZQ_Lang_FromUtf8(table, "\xf0\x9f\x8e\x89 \xf0\xa0\x80\x80")), u"\U0001F389 \U00020000");
    EXPECT_EQ(Take(ZQ_Lang_ToUtf8(table, u"\U0001F389 \U00020000")), "\xf0\x9f\x8e\x89 \xf0\xa0\x80\x80");
    EXPECT_EQ(Take(ZQ_Lang_FromCharset("GB18030", "\x95\x32\x82\x36")), u"\U00020000");
    EXPECT_EQ(Take(ZQ_Lang_ToCharset("GB18030", u"\U00020000")), "\x95\x32\x82\x36");
    EXPECT_EQ(Take(ZQ_Lang_ToCharset("ISO-8859-1", u"\U0001F389\u00e9")), "?\xe9");

    // From here on the results are also checked for damage when they are made and released.
    ZQ_Lang_Debug(TRUE);
    uint32_t used = 0;
    char *qp = ZQ_Lang_ToPrintable("ISO-8859-1", u"caf\u00e9=1", &used);
    ASSERT_NE(qp, nullptr);
    EXPECT_STREQ(qp, "caf=E9=3D1");
    // "caf", "=E9", "=3D" and "1" make 3 + 3 + 3 + 1 = 10 characters, without the terminator.
    EXPECT_EQ(used, 10u);
    ZQ_Lang_Release(qp);
    /* Long lines get soft breaks; the result is never cut. */
    std::u16string line(200, u'\u00e9');
    qp = ZQ_Lang_ToPrintable("ISO-8859-1", line.c_str(), &used);
    ASSERT_NE(qp, nullptr);
    // Equal lengths show that the terminator stands right after the last character used.
    EXPECT_EQ(std::string(qp).size(), used);
    EXPECT_NE(std::string(qp).find("=\r\n"), std::string::npos);
    ZQ_Lang_Release(qp);
    // The switch holds for the whole process, so it is turned off again for the tests that follow.
    ZQ_Lang_Debug(FALSE);
}
