/* The CSV import module through the engine: the shipped map files offered
 * as import formats, the address-book exports of both shapes imported
 * whole and in pieces cut anywhere, failing records reported with their
 * line and skipped, merge, who may import for whom, text in other
 * characters than those chosen, a byte-order mark, another address book's
 * columns, the bound of contacts per import, and map files that keep the
 * module from starting. */
#include <fstream>
#include <sstream>

#include "store_engine.h"
#include "zq_contact.h"
#include "zq_import.h"
#include "zq_message.h"

namespace {

using namespace store_test;

// Runs imports against a started engine and compares what was stored and reported with lists
// written out in full. The fixture starts the engine with a set of map files, import() drives one
// import from start to finish while onError gathers its messages, and contacts() reads the store
// back as lines of text. Tests that need other maps, limits or an empty store call start() again.
// These two names must match the format names in the shipped maps, as the messages quote them.
const ZQ_WCHAR kNameParts[] = u"Address book CSV (name parts)";
const ZQ_WCHAR kDisplayName[] = u"Address book CSV (display name)";

// Read in binary, since the exports hold CR LF inside and outside quotes and a text mode could
// change them. A file that cannot be opened gives an empty string, which then shows as contacts
// missing.
std::string readFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Encodes each UTF-16 unit by itself in one to three bytes: u'ø' (0xF8) becomes C3 B8. Surrogate
// pairs are not joined, so the texts compared here must keep to characters of one unit.
std::string utf8(const std::u16string &w)
{
    std::string out;
    for (char16_t c : w) {
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

// What one import gave. A start that fails is entered in both write and finish, so a test may look
// at either; contacts then stays 0.
struct Result {
    ZQ_RS write = ZQ_RSNoError, finish = ZQ_RSNoError;
    uint32_t contacts = 0;
    std::vector<std::string> errors;
};

/* A refused line as "line N: why"; a note as "note: what"; where the
 * import stopped as "stopped at line N: why"; the last line of a refused
 * record that ran over several as "ran on to line N". */
void onError(void *tag, int32_t line, int32_t column, const char *text)
{
    // The column argument doubles as the kind of message: three special values mark notes, stops
    // and spans, and any other value means a refused line. The column number itself is not kept,
    // so tests see it only where the text names it.
    static_cast<Result *>(tag)->errors.push_back(
        column == ZQ_ENGINE_IMPORT_NOTE      ? std::string("note: ") + text
        : column == ZQ_ENGINE_IMPORT_STOPPED ? "stopped at line " + std::to_string(line) + ": " + text
        : column == ZQ_ENGINE_IMPORT_SPANNED ? "ran on to line " + std::to_string(line)
                                             : "line " + std::to_string(line) + ": " + text);
}

// The fixture: an engine with the user, contact and CSV modules, and three users signed on. The
// handles belong to the engine now running and are renewed by each start().
class CsvImport : public StoreEngine {
protected:
    CsvImport() : StoreEngine({ZQ_USER_MODULE, ZQ_CONTACT_MODULE, ZQ_CSV_MODULE}) {}

    void SetUp() override
    {
        StoreEngine::SetUp();
        start(std::string(ZQ_CSV_MAPS) + "/*.map");
    }

    // Starts the engine, or restarts it if it runs, with the map files matching pattern. The text
    // in more goes inside the csv element, which is how tests set limits such as contacts_max.
    // Both are put into the XML as they stand, so pattern must hold no apostrophe or markup.
    void start(const std::string &pattern, const std::string &more = "")
    {
        if (running)
            stopEngine();
        configure("<csv><map_pattern type='string' value='" + pattern + "'/>" + more + "</csv>");
        startEngine();
        // Signing on comes last, as it needs the running engine; handles from before the restart
        // are replaced here.
        signOnUsers(&admin, &alice, &bob);
    }

    // Runs one import through the engine's start, write and finish calls. With piece 0 the text
    // goes in one write, otherwise in writes of piece bytes with a shorter last one. A null user
    // leaves it to the engine whose contacts are meant; the tests use that for the caller's own.
    Result import(ZQ_Res_Handle caller, const ZQ_WCHAR *format, const std::string &text, size_t piece = 0,
                  const ZQ_WCHAR *user = nullptr, uint8_t merge = 0, const char *charset = "UTF-8")
    {
        Result r;
        ZQ_Res_Handle h{0, 0};
        // r is handed over as the tag of onError, so it has to stay in place until the finish call
        // has returned.
        ZQ_RS rs = ZQ_Engine_ImportStartUser(caller, user, format, charset, 1, merge, onError, &r, &h);
        if (rs != ZQ_RSNoError) {
            r.write = r.finish = rs;
            return r;
        }
        // One more than the size keeps the step above zero for an empty text too, and still covers
        // any text in a single write.
        const size_t step = piece == 0 ? text.size() + 1 : piece;
        // The first write that fails ends the loop, but the import is finished all the same, so
        // that its handle is given back and finish can be compared.
        for (size_t at = 0; at < text.size() && r.write == ZQ_RSNoError; at += step)
            r.write = ZQ_Engine_ImportWrite(h, static_cast<uint32_t>(std::min(step, text.size() - at)),
                                            text.data() + at);
        uint32_t n[5];
        r.finish = ZQ_Engine_ImportFinish(h, &n[0], &n[1], &n[2], &n[3], &n[4]);
        // Of the five counts the second is the number of contacts; the others are not looked at.
        r.contacts = n[1];
        return r;
    }

    /* The user's contacts, one line each: name | title | first | middle |
     * last | comment | items (id=value). */
    std::vector<std::string> contacts(const std::u16string &user)
    {
        std::vector<std::string> out;
        std::u16string key;
        // The first find scans from an empty key, and each later one asks for the entry after the
        // name found last. The list keeps the store's order, which tests calling back() count on.
        for (uint32_t mode = ZQ_ENGINE_FIND_SCAN;; mode = ZQ_ENGINE_FIND_NEXT) {
            const ZQ_WCHAR *u = nullptr, *name = nullptr;
            ZQ_Engine_TableContactEntry *e = nullptr;
            ZQ_Res_Handle items{0, 0}, h{0, 0};
            if (ZQ_Engine_ContactFind(admin, user.c_str(), key.c_str(), mode, &u, &name, &e, &items, &h) !=
                ZQ_RSNoError)
                break;
            // Worked out before the release, because u points into what the find returned. An
            // entry of another user means that this user's contacts are through.
            const bool mine = user == u;
            // Copied for the same reason: the next find starts from this name when the entry is
            // already released.
            key = name;
            std::string line = utf8(name) + " | " + utf8(e->title) + " | " + utf8(e->firstName) + " | " +
                               utf8(e->middleName) + " | " + utf8(e->lastName) + " | " + utf8(e->comment) + " |";
            uint32_t count = 0;
            ZQ_Message_Item *list = nullptr;
            ZQ_Engine_MessageItemsGet(items, 1, &count, &list);
            for (uint32_t i = 0; i < count; i++) {
                std::string value;
                // Bit 2 of an item's id tells that its value is UTF-16; without it the value is
                // taken as a plain char string. An item with no value is shown as "id=".
                if (list[i].value != nullptr)
                    value = list[i].id & 2 ? utf8(static_cast<const ZQ_WCHAR *>(list[i].value))
                                           : static_cast<const char *>(list[i].value);
                line += " " + std::to_string(list[i].id) + "=" + value;
            }
            // Released before the test for a foreign entry, so that the entry which ends the loop
            // is given back too.
            ZQ_Engine_ContactRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
            if (!mine)
                break;
            out.push_back(line);
        }
        return out;
    }

    ZQ_Res_Handle admin{0, 0}, alice{0, 0}, bob{0, 0};
};

// The ids under which the stored items are expected. The two e-mail ids differ in their fourth
// argument alone: a contact's first address is looked for under kEmail0, its second under kEmail1.
const uint32_t kEmail0 = ZQ_MESSAGE_ID(0, 0, 1, 0, 0), kEmail1 = ZQ_MESSAGE_ID(0, 0, 1, 1, 0),
               kNick = ZQ_MESSAGE_ID(2, 1, 100, 0, 2);

TEST_F(CsvImport, ShippedFormatsAreOffered)
{
    const ZQ_WCHAR *names[8];
    uint32_t n = 0;
    ASSERT_EQ(ZQ_Engine_ImportFormats(8, &n, names), ZQ_RSNoError);
    std::vector<std::u16string> got(names, names + n);
    // The names are searched for and the list is not compared whole, because the engine offers a
    // format of its own beside those of the maps.
    EXPECT_NE(std::find(got.begin(), got.end(), kNameParts), got.end());
    EXPECT_NE(std::find(got.begin(), got.end(), kDisplayName), got.end());
}

TEST_F(CsvImport, AddressBooksOfBothShapesInAnyPieces)
{
    const std::string parts = readFile(ZQ_TEST_DATA_DIR "/name_parts.csv");
    const std::string display = readFile(ZQ_TEST_DATA_DIR "/display_name.csv");
    // Each prefix starts with a blank and ends with '=', just as contacts() writes an item, so
    // that expected lines can be put together from them.
    const std::string e0 = " " + std::to_string(kEmail0) + "=", e1 = " " + std::to_string(kEmail1) + "=",
                      nick = " " + std::to_string(kNick) + "=";
    // This format has no display name column: the contact's name is made of its name parts, as in
    // "Bob J. Marsh". The CR LF inside his comment shows that a line end within quotes is stored
    // unchanged.
    const std::vector<std::string> wantAlice = {
        "Ann Lee | Dr. | Ann |  | Lee | First line, with a comma |" + e0 + "ann.lee@example.org",
        "Bob J. Marsh |  | Bob | J. | Marsh | He said \"hi\"\r\nand left. |" + e0 + "bob@example.net" + e1 +
            "bob.marsh@example.com",
        "Carla Ruiz | Ms. | Carla |  | Ruiz |  |" + e0 + "carla@example.org",
    };
    // Here the display name, where there is one, names the contact whatever the parts say: "Dana
    // K." has the last name Kim. A lone LF inside quotes is kept as well.
    const std::vector<std::string> wantBob = {
        "Dana K. |  | Dana |  | Kim |  |" + e0 + "dana@example.org" + nick + "Danny",
        "Fay |  | Fay |  |  | no line end |" + e0 + "fay@example.org",
        "Sørensen, Erik |  | Erik |  | Sørensen | two\nlines |" + e0 + "erik@example.dk" + e1 +
            "erik@work.example.dk" + nick + "Ørn",
    };
    // 0 sends the text whole. Pieces of 1 cut through every CR LF, doubled quote and multi-byte
    // character; 7 and 64 put the cuts at other places. The results must be the same for all four.
    for (size_t piece : {size_t(0), size_t(1), size_t(7), size_t(64)}) {
        SCOPED_TRACE("pieces of " + std::to_string(piece));
        // Each round has to begin without contacts: merge is 0, so one left from the round before
        // would be reported as existing already.
        start(std::string(ZQ_CSV_MAPS) + "/*.map");
        Result a = import(alice, kNameParts, parts, piece);
        EXPECT_EQ(a.write, ZQ_RSNoError);
        EXPECT_EQ(a.finish, ZQ_RSNoError);
        EXPECT_EQ(a.contacts, 3u);
        // The columns left unread are named once for the whole import, not once for each record or
        // piece.
        EXPECT_EQ(a.errors, std::vector<std::string>{
                                "note: not read: the columns \"Company\" (\"Address book CSV (name parts)\" has no "
                                "such columns)"});
        EXPECT_EQ(contacts(u"alice"), wantAlice);
        /* An administrator imports for bob. */
        Result b = import(admin, kDisplayName, display, piece, u"bob");
        EXPECT_EQ(b.finish, ZQ_RSNoError);
        EXPECT_EQ(b.contacts, 3u);
        EXPECT_EQ(b.errors, std::vector<std::string>{});
        EXPECT_EQ(contacts(u"bob"), wantBob);
    }
    /* The addresses are cross-referenced like any contact's. */
    const ZQ_WCHAR *name = nullptr;
    ZQ_Res_Handle h{0, 0};
    // Looks a contact up by its second address, which shows that addresses after the first are
    // entered in the cross-reference too. The name has to be read before the handle is released.
    ASSERT_EQ(ZQ_Engine_ContactXRef(admin, u"bob", 1, "erik@work.example.dk", &name, nullptr, nullptr, &h),
              ZQ_RSNoError);
    EXPECT_EQ(utf8(name), "Sørensen, Erik");
    ZQ_Engine_ContactRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
}

TEST_F(CsvImport, FailingRecordsAreReportedAndSkipped)
{
    const std::string text = "First Name,Last Name,Display Name\n"
                             "Ann,Lee,\n"
                             "Ann,Lee,\n"            /* exists now */
                             "Bad\"quote,x,\n"        /* a stray quote: this line alone */
                             ",,\n"                    /* no name */
                             "Cy,\"Open\n"            /* a quote not closed: to the end */
                             "Dee,Lee,\n";
    // Pieces of 3 bytes make the records, and the lines counted for them, run across many writes.
    Result r = import(alice, kDisplayName, text, 3);
    EXPECT_EQ(r.write, ZQ_RSNoError);
    EXPECT_EQ(r.finish, ZQ_RSNoError);
    EXPECT_EQ(r.contacts, 1u);
    EXPECT_EQ(r.errors, (std::vector<std::string>{"line 3: the contact Ann Lee exists already",
                                                  "line 4: not read as CSV (a quote out of place, or one not closed)",
                                                  "line 5: no name: the name columns are empty",
                                                  "line 6: not read as CSV (a quote out of place, or one not closed) "
                                                  "(the line runs on to line 7 inside quotes: lines 6 to 7 were not "
                                                  "imported)",
                                                  "ran on to line 7"}));
    /* With merge the record replaces the entry of the contact. */
    Result m = import(alice, kDisplayName, "First Name,Last Name,Notes\nAnn,Lee,again\r\n", 0, nullptr, 1);
    // A replaced contact counts as imported. The list still has a single entry, now with the new
    // comment.
    EXPECT_EQ(m.contacts, 1u);
    EXPECT_EQ(contacts(u"alice"), (std::vector<std::string>{"Ann Lee |  | Ann |  | Lee | again |"}));
    /* An address the contact store refuses is named with its column; the
     * contact is not added, the next one is. */
    Result a = import(alice, kDisplayName,
                      "First Name,Primary Email,Work Phone\n"
                      "Max,+49 30 1234567,\n"
                      "Mia,mia@example.org,call me\n"
                      "Mo,mo@example.org,+49 30 7654321\n");
    // Mia's e-mail address is a good one, yet her refused telephone number keeps the whole contact
    // out: a record is stored entirely or not at all.
    EXPECT_EQ(a.contacts, 1u);
    EXPECT_EQ(a.errors, (std::vector<std::string>{
                            "line 2: the contact Max: \"+49 30 1234567\" in the column \"Primary Email\" is not an "
                            "e-mail address",
                            "line 3: the contact Mia: \"call me\" in the column \"Work Phone\" is not a telephone "
                            "number"}));
    // Only the name is compared; the first five characters leave the stored items out.
    EXPECT_EQ(contacts(u"alice").back().substr(0, 5), "Mo | ");
    /* A header line that cannot be read ends the import. */
    Result h = import(alice, kDisplayName, "\"First Name,Last\n\"Ann\",\"Lee\"\n");
    // The quote before First runs over the line end and is closed by the one before Ann, so text
    // follows a closing quote. Unlike a bad record, a bad header makes the finish fail, as no
    // column is known without it.
    EXPECT_EQ(h.finish, ZQ_RSSyntaxError);
    /* So does a charset nobody knows, at the start. */
    EXPECT_EQ(import(alice, kDisplayName, "x", 0, nullptr, 0, "no-such-charset").write, ZQ_RSInvalidCharset);
    /* A record too long is reported and skipped. */
    Result l = import(alice, kDisplayName, "First Name\n" + std::string(5000, 'z') + "\nZoe\n", 100);
    EXPECT_EQ(l.errors, std::vector<std::string>{"line 2: longer than 4096 bytes"});
    EXPECT_EQ(l.contacts, 1u);
    /* Names in another charset are converted. */
    Result latin = import(alice, kDisplayName, "First Name,Last Name\n\xC5sa,Berg\n", 0, nullptr, 0, "ISO-8859-1");
    // 0xC5 is Å in ISO 8859-1. Åsa comes after Zoe in the store's order, hence the look at the
    // last entry.
    EXPECT_EQ(latin.contacts, 1u);
    EXPECT_EQ(contacts(u"alice").back(), "Åsa Berg |  | Åsa |  | Berg |  |");
}

// A table of imports whose input does not fit the chosen charset or format, with some that do for
// comparison. Each case gives the exact messages and the whole list of contacts stored afterwards.
TEST_F(CsvImport, WhatIsNotTakenIsSaidNeverGuessedAt)
{
    // Columns count bytes from 1 within the line: in "Jos\xE9" the byte is the fourth. The 0xFC
    // later in the same line is not mentioned, since only the first bad byte is named.
    const std::string notUtf8 = "the characters are not UTF-8 (the byte 0xE9 at column 4): the file was written in "
                                "other characters, such as those of Windows (Western European, Windows-1252) or "
                                "ISO 8859-1; choose those and import again";
    const std::string partsFormat = "\"Address book CSV (name parts)\"";
    struct Case {
        const char *what;
        const ZQ_WCHAR *format;
        const char *charset;
        std::string text;
        ZQ_RS finish;
        uint32_t contacts;
        std::vector<std::string> errors, stored;
    };
    // Whether a contact was taken before the bad line decides the outcome. With none taken the
    // finish fails and the message ends in "nothing was imported"; with Ann already stored the
    // finish succeeds, the count is 1 and a "stopped at" message names the line.
    const Case cases[] = {
        {"a Windows export read as UTF-8 is refused, nothing stored", kDisplayName, "UTF-8",
         "First Name,Last Name\r\nJos\xE9,M\xFCller\r\nAnn,Lee\r\n", ZQ_RSInvalidCharset, 0,
         {"line 2: " + notUtf8 + "; nothing was imported"}, {}},
        {"the same in its own characters", kDisplayName, "WINDOWS-1252",
         "First Name,Last Name\r\nJos\xE9,M\xFCller\r\nAnn,Lee\r\n", ZQ_RSNoError, 2, {},
         {"Ann Lee |  | Ann |  | Lee |  |", "José Müller |  | José |  | Müller |  |"}},
        {"after contacts were taken it stops there and says so", kDisplayName, "UTF-8",
         "First Name,Last Name\nAnn,Lee\nJos\xE9,M\xFCller\nBo,Berg\n", ZQ_RSNoError, 1,
         {"stopped at line 3: " + notUtf8 + "; this line and the lines after it were not imported"},
         {"Ann Lee |  | Ann |  | Lee |  |"}},
        {"a header line in other characters", kDisplayName, "UTF-8", "First Name,Nom de fam\xE9\nAnn,Lee\n",
         ZQ_RSInvalidCharset, 0,
         {"line 1: the header line: the characters are not UTF-8 (the byte 0xE9 at column 22): the file was "
          "written in other characters, such as those of Windows (Western European, Windows-1252) or ISO 8859-1; "
          "choose those and import again; nothing was imported"},
         {}},
        {"a byte-order mark is skipped", kDisplayName, "UTF-8",
         "\xEF\xBB\xBF\"First Name\",\"Last Name\"\r\n\"\xC3\x85sa\",\"Berg\"\r\n", ZQ_RSNoError, 1, {},
         {"Åsa Berg |  | Åsa |  | Berg |  |"}},
        {"another address book's export: its address columns named, nothing stored", kNameParts, "UTF-8",
         "First Name,Last Name,E-mail 1 - Value,Phone 1 - Value\nAnn,Lee,ann@example.org,\n", ZQ_RSInvalidParameter,
         0,
         {"line 1: the header line: none of the address columns of " + partsFormat +
          " (\"E-mail Address\", \"E-mail 2 Address\", \"Business Phone\", \"Home Phone\", \"Mobile Phone\", "
          "\"Business Fax\") is in the file; the file's columns \"E-mail 1 - Value\", \"Phone 1 - Value\" are not "
          "read by " + partsFormat + ": choose the format of the address book that wrote the file"},
         {}},
        {"a display name where the format reads name parts", kNameParts, "UTF-8",
         "Display Name,E-mail Address\nAnn Lee,ann@example.org\n", ZQ_RSInvalidParameter, 0,
         {"line 1: the header line: none of the name columns of " + partsFormat +
          " (\"First Name\", \"Middle Name\", \"Last Name\") is in the file; the file's columns \"Display Name\" "
          "are not read by " + partsFormat + ": choose the format of the address book that wrote the file"},
         {}},
        {"columns left are named once, the rest taken", kDisplayName, "UTF-8",
         "First Name,Primary Email,Company,Birthday\nAnn,ann@example.org,ACME,\n", ZQ_RSNoError, 1,
         {"note: not read: the columns \"Company\", \"Birthday\" (\"Address book CSV (display name)\" has no such "
          "columns)"},
         {"Ann |  | Ann |  |  |  | " + std::to_string(kEmail0) + "=ann@example.org"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // Restarted for each case, so that contacts stored by one case do not appear in the list
        // of the next.
        start(std::string(ZQ_CSV_MAPS) + "/*.map");
        // Both rounds run on the same store. That is why import() gets merge 1 here: the second
        // round meets the contacts of the first and has to replace them, not report them.
        for (size_t piece : {size_t(0), size_t(1)}) {
            Result r = import(alice, c.format, c.text, piece, nullptr, 1, c.charset);
            /* A refusal ends the write that reads its line, and the finish. */
            EXPECT_TRUE(r.write == ZQ_RSNoError || r.write == c.finish) << r.write;
            EXPECT_EQ(r.finish, c.finish);
            EXPECT_EQ(r.contacts, c.contacts);
            EXPECT_EQ(r.errors, c.errors);
            EXPECT_EQ(contacts(u"alice"), c.stored);
        }
    }
}

TEST_F(CsvImport, AnImportTakesABoundedNumberOfContactsAndSaysWhereItStopped)
{
    start(std::string(ZQ_CSV_MAPS) + "/*.map", "<contacts_max type='int' value='2'/>");
    Result r = import(alice, kDisplayName, "First Name\nAnn\nBo\nCy\nDi\n", 3);
    EXPECT_EQ(r.write, ZQ_RSNoError);
    EXPECT_EQ(r.finish, ZQ_RSNoError);
    EXPECT_EQ(r.contacts, 2u);
    EXPECT_EQ(r.errors, std::vector<std::string>{"stopped at line 4: not imported, nor any line after it: one import "
                                                 "takes at most 2 contacts; import the rest in a further file"});
    EXPECT_EQ(contacts(u"alice"), (std::vector<std::string>{"Ann |  | Ann |  |  |  |", "Bo |  | Bo |  |  |  |"}));
    /* The next import takes the rest. */
    r = import(alice, kDisplayName, "First Name\nCy\nDi\n");
    // The limit holds for each import by itself, so a second one may add two more and the store
    // ends with four.
    EXPECT_EQ(r.contacts, 2u);
    EXPECT_EQ(contacts(u"alice").size(), 4u);

    /* Lines read, refused or taken, are bounded likewise. */
    start(std::string(ZQ_CSV_MAPS) + "/*.map", "<lines_max type='int' value='3'/>");
    r = import(bob, kDisplayName, "First Name,Last Name\n,\nEd,Li\n,\nFay,Ma\n", 3);
    EXPECT_EQ(r.finish, ZQ_RSNoError);
    EXPECT_EQ(r.contacts, 1u);
    EXPECT_EQ(r.errors, (std::vector<std::string>{"line 2: no name: the name columns are empty",
                                                  "line 4: no name: the name columns are empty",
                                                  "stopped at line 5: not read, nor any line after it: one import "
                                                  "reads at most 3 lines after the first; import the rest in a "
                                                  "further file"}));
}

TEST_F(CsvImport, WhoMayImportForWhom)
{
    const std::string text = "First Name\nZed\n";
    /* A user imports into their own records only. */
    EXPECT_EQ(import(alice, kDisplayName, text, 0, u"bob").write, ZQ_RSNotAuthorized);
    // Naming oneself is allowed and means the same as naming nobody.
    EXPECT_EQ(import(alice, kDisplayName, text, 0, u"alice").contacts, 1u);
    // The refused import left nothing behind in bob's records.
    EXPECT_EQ(contacts(u"bob"), std::vector<std::string>{});
    EXPECT_EQ(contacts(u"alice").size(), 1u);
    /* An administrator names another user. */
    EXPECT_EQ(import(admin, kDisplayName, text, 0, u"bob").contacts, 1u);
    EXPECT_EQ(contacts(u"bob").size(), 1u);
}

TEST_F(CsvImport, BadMapFilesKeepTheModuleFromStarting)
{
    const std::string bad = (dir / "bad.map").string();
    std::ofstream(bad) << "<map>\n <format name='x'>\n  <item header='h' item='3'/>\n </format>\n</map>\n";
    start(bad);
    bool reported = false;
    // The number of parameters is checked first, as the ones at 1 and 3 are read next: the line in
    // the map file and the reason.
    for (const Alert &a : alerts())
        if (a.module == "CSV" && a.id == 850 && a.params.size() == 4)
            reported = a.params[1] == u"3" && a.params[3] == u"expected 'category' attribute";
    EXPECT_TRUE(reported);
    const ZQ_WCHAR *names[8];
    // 9 is more than the 8 places offered, so a call that left n alone could not pass for the
    // expected 1.
    uint32_t n = 9;
    ZQ_Engine_ImportFormats(8, &n, names);
    EXPECT_EQ(n, 1u) << "only the engine's own format";
    /* Without any map file the module starts and offers nothing. */
    start((dir / "none-*.map").string());
    ZQ_Engine_ImportFormats(8, &n, names);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(moduleResUsed("CSV Import"), 0u);
}

} // namespace
