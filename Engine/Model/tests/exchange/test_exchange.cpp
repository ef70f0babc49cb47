/* Export and import of the engine's XML document on the database module:
 * the round trip of a populated installation into empty databases (whole
 * and in chunks), the document's bytes, the buffered writer's blocks, who
 * may import what, and the errors that stop an import without losing what
 * it committed. */
#include <openssl/evp.h>

#include <regex>

#include "exchange_engine.h"
#include "zq_address.h"
#include "zq_message.h"

namespace {

using namespace exchange_test;

// The five arguments are class, category, item, instance and flags, in the order the item element
// writes them: this one is exported as class 0, category 0, item 1, instance 0, flags 0.
const uint32_t kEmail = ZQ_MESSAGE_ID(0, 0, ZQ_ADDRESS_EMAIL, 0, 0);
// Differs from kEmail in the instance alone, so one contact can hold both addresses side by side
// without the second replacing the first.
const uint32_t kWork = ZQ_MESSAGE_ID(0, 0, ZQ_ADDRESS_EMAIL, 1, 0);
// Exported as class 2, category 3, item 40, instance 0, flags 2. Items under this id are added
// through ZQ_Engine_MessageUnicodeAdd, the addresses through ZQ_Engine_MessageStringAdd.
const uint32_t kNote = ZQ_MESSAGE_ID(2, 3, 40, 0, 2); /* a UTF-16 item */

/* The document without the value of its date (exports at different times). */
std::string undated(const std::string &doc)
{
    // The attribute stays and loses just its value, so a document that lacks the date altogether
    // still compares as different. The class [^"]* ends the match at the first closing quote and
    // leaves the attributes behind it alone.
    return std::regex_replace(doc, std::regex(" date=\"[^\"]*\""), " date=\"\"");
}

// Fixture whose helpers store records through the engine's own calls: find with
// ZQ_ENGINE_FIND_NEW, fill the entry behind the returned pointer, release with COMMIT. The helpers
// return void because a failed ASSERT leaves its function with a plain return; it ends the helper
// and not the test that called it.
class Exchange : public ExchangeEngine {
protected:
    // Stores one contact for the user, with one or two e-mail addresses and a UTF-16 note. A null
    // work address leaves out the second one.
    void addContact(const std::u16string &user, const std::u16string &name, const std::u16string &first,
                    const std::u16string &last, const char *email, const char *work)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_Engine_TableContactEntry *info = nullptr;
        ZQ_Res_Handle items{0, 0};
        // One call hands out three things for the new record: the entry to fill, the handle of its
        // item list and the handle that must be released. The entry and items have to be filled
        // before that release.
        ASSERT_EQ(ZQ_Engine_ContactFind(admin, user.c_str(), name.c_str(), ZQ_ENGINE_FIND_NEW, nullptr, nullptr,
                                        &info, &items, &h),
                  ZQ_RSNoError);
        zqCopy(info->firstName, first);
        zqCopy(info->lastName, last);
        // Holds a sample of what XML has to escape: quotes, ampersand, angle brackets, carriage
        // return, line feed and tab. DocumentBytes expects this very text in its escaped form, so
        // a change here has to be made there too.
        zqCopy(info->comment, u"says \"hi\" & <bye>\r\nline two\ttab");
        ASSERT_EQ(ZQ_Engine_MessageStringAdd(items, kEmail, email), ZQ_RSNoError);
        if (work != nullptr) {
            ASSERT_EQ(ZQ_Engine_MessageStringAdd(items, kWork, work), ZQ_RSNoError);
        }
        // The emoji lies beyond the first plane, so it takes two UTF-16 units in the database and
        // four bytes in the UTF-8 document; the umlaut and the sharp s take one unit and two bytes
        // each.
        ASSERT_EQ(ZQ_Engine_MessageUnicodeAdd(items, kNote, u"Grüße 😀"), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_ContactRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    }

    // Stores an account of type kType under the given address. The flags and the inactive state
    // come from the caller, as they decide which empty elements the export writes for it.
    void addAccount(const std::u16string &user, const char *address, uint32_t flags, uint8_t inactive)
    {
        ZQ_Res_Handle h{0, 0}, items{0, 0};
        ZQ_Engine_TableAccountEntry *info = nullptr;
        ASSERT_EQ(ZQ_Engine_AccountFind(admin, user.c_str(), kType, address, ZQ_ENGINE_FIND_NEW, nullptr, nullptr,
                                        nullptr, &info, &items, &h),
                  ZQ_RSNoError);
        zqCopy(info->name, u"Notes of " + user);
        zqCopy(info->comment, u"A&B");
        info->flags = flags;
        info->inactive = inactive;
        // Class, category, item and instance are four different numbers, so an import that mixed
        // up two of them would give a different document on the next export.
        ASSERT_EQ(ZQ_Engine_MessageStringAdd(items, ZQ_MESSAGE_ID(1, 2, 3, 4, 0), "server=example.org"),
                  ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    }

    // Stores a rule under the key of user, owner and time. Callers clear the owner with memset
    // first, so that the part of the key its type does not use is zero.
    void addRule(const std::u16string &user, const ZQ_Rule_Owner &owner, int32_t secs, int32_t timing,
                 std::vector<uint32_t> times)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_Rule *info = nullptr;
        // The second field is the same for each rule stored here, so whoever looks one up or
        // refers to it in a profile must give {secs, 250000}. The export writes it as
        // millisecs="250000".
        const ZQ_Time time = {secs, 250000};
        ASSERT_EQ(ZQ_Engine_RuleFind(admin, user.c_str(), &owner, &time, ZQ_ENGINE_FIND_NEW, nullptr, nullptr,
                                     nullptr, &info, &h),
                  ZQ_RSNoError);
        // The name ends in the owner type as a digit: an address owner, type 1, gives "rule 1",
        // which RulesProfilesAndCounts looks for. This works for types 0 to 9.
        zqCopy(info->name, u"rule " + std::u16string(1, static_cast<char16_t>('0' + owner.type)));
        info->action = ZQ_RULE_ACTION_NOTIFY;
        // The target is alice-notes whoever the rule belongs to. Bob's rule names it as well,
        // although his own account is bob-notes, and its commit is still expected to succeed.
        strcpy(info->accountType, kType);
        strcpy(info->address, "alice-notes");
        // Set for default rules of a user alone. A rule with an address owner is therefore
        // exported with message_only and without contacts_only.
        info->contactsOnly = owner.type == ZQ_RULE_OWNER_USER;
        info->messageOnly = 1;
        info->timing = timing;
        // Appends behind timesCount, which has to start at zero in a new rule. With {480, 720,
        // 1020} the count ends at 3; an empty list leaves it at zero and gives an empty timing
        // element.
        for (uint32_t t : times)
            info->times[info->timesCount++] = t;
        ASSERT_EQ(ZQ_Engine_RuleRelease(h, ZQ_ENGINE_RELEASE_COMMIT, nullptr), ZQ_RSNoError);
    }

    // Stores a profile in two steps: the profile itself is committed first, then opened again to
    // add its elements one by one. The number in each pair becomes the element's active flag.
    void addProfile(const std::u16string &user, const std::u16string &name,
                    const std::vector<std::pair<ZQ_Engine_TableProfileRef, uint8_t>> &elements)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_Engine_TableProfileEntry *info = nullptr;
        ASSERT_EQ(ZQ_Engine_ProfileFind(admin, user.c_str(), name.c_str(), ZQ_ENGINE_FIND_NEW, nullptr, nullptr,
                                        &info, &h),
                  ZQ_RSNoError);
        zqCopy(info->comment, u"for " + name);
        ASSERT_EQ(ZQ_Engine_ProfileRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
        // Elements are added through the handle of a profile, and the handle from the creation
        // ended with its commit, so the stored profile is looked up again. No entry pointer is
        // asked for, since the profile's own fields do not change any more.
        ASSERT_EQ(ZQ_Engine_ProfileFind(admin, user.c_str(), name.c_str(), ZQ_ENGINE_FIND_EXACT, nullptr, nullptr,
                                        nullptr, &h),
                  ZQ_RSNoError);
        for (const auto &e : elements) {
            ZQ_Engine_TableProfileRef found;
            ZQ_Engine_TableProfElemEntry *elem = nullptr;
            ZQ_Res_Handle eh{0, 0};
            // The reference in the pair is the key of the new element. Its handle is separate from
            // the profile's and is committed on its own in each pass.
            ASSERT_EQ(ZQ_Engine_ProfileElemFind(h, &e.first, ZQ_ENGINE_FIND_NEW, &found, &elem, &eh), ZQ_RSNoError);
            elem->active = e.second;
            ASSERT_EQ(ZQ_Engine_ProfileElemRelease(eh, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
        }
        // Abandoning the profile here does not take back its elements: each was committed through
        // its own handle, and the export shows them afterwards.
        ASSERT_EQ(ZQ_Engine_ProfileRelease(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
    }

    // N is deduced from the array passed in, so the length check and sizeof refer to the real
    // field. A pointer would not compile here.
    template <size_t N>
    static void zqCopy(ZQ_WCHAR (&field)[N], const std::u16string &text)
    {
        // Strictly less, so at least one zero unit is left behind the text as its end. A text that
        // is too long fails the test before the field is touched.
        ASSERT_LT(text.size(), N);
        // Clears the whole field first, so nothing of a longer former value remains behind a
        // shorter new one.
        memset(field, 0, sizeof field);
        memcpy(field, text.data(), text.size() * 2);
    }

    /* Users alice (an administrator, with a comment, a language and items)
     * and bob (deactivated); contacts with addresses; accounts; rules of
     * every owner type; profiles with active and inactive elements. */
    void populate()
    {
        addUser(admin, u"alice", u"a", 1);
        addUser(admin, u"bob", u"b");
        {
            // Bob is changed after his creation: the exact find opens the stored record, and the
            // commit writes back a comment, a language, the inactive state and a UTF-16 item.
            ZQ_Res_Handle h{0, 0}, items{0, 0};
            ZQ_Engine_TableUserEntry *info = nullptr;
            ASSERT_EQ(ZQ_Engine_UserFind(admin, u"bob", ZQ_ENGINE_FIND_EXACT, nullptr, &info, &items, &h),
                      ZQ_RSNoError);
            zqCopy(info->comment, u"Bob's desk");
            strcpy(info->language, "de");
            info->inactive = 1;
            ASSERT_EQ(ZQ_Engine_MessageUnicodeAdd(items, kNote, u"Büro 2"), ZQ_RSNoError);
            ASSERT_EQ(ZQ_Engine_UserRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
        }
        // The second address has capitals in its domain on purpose of the later lookup: the round
        // trip asks for it with a lower-case domain and expects to find Carol.
        addContact(u"alice", u"Carol", u"Carol", u"Smith", "carol@example.org", "Carol.Smith@Work.example.org");
        addContact(u"alice", u"Dave & Co", u"Dave", u"", "dave@example.org", nullptr);
        addContact(u"bob", u"Erin", u"Erin", u"Ó Briain", "erin@example.org", nullptr);
        addAccount(u"alice", "alice-notes", ZQ_ENGINE_ACCOUNT_NOTIFIES | ZQ_ENGINE_ACCOUNT_SIGNALS, 0);
        // Inactive and with three flags, which gives the sequence of empty elements that
        // RulesProfilesAndCounts expects: inactive, receives, notifies, sends.
        addAccount(u"bob", "bob-notes",
                   ZQ_ENGINE_ACCOUNT_NOTIFIES | ZQ_ENGINE_ACCOUNT_RECEIVES | ZQ_ENGINE_ACCOUNT_SENDS, 1);
        ZQ_Rule_Owner owner;
        memset(&owner, 0, sizeof owner);
        owner.type = ZQ_RULE_OWNER_ADDRESS;
        owner.key.address.addressType = ZQ_ADDRESS_EMAIL;
        strcpy(owner.key.address.address, "carol@example.org");
        // The seconds go up by one from rule to rule and never repeat, so the tests can tell a
        // rule by its seconds alone.
        addRule(u"alice", owner, 1700000001, ZQ_RULE_TIMING_AT, {480, 720, 1020});
        // The owner variable is used again for each rule. Without this the e-mail address of the
        // former key would stay behind the shorter contact name in the shared key storage.
        memset(&owner, 0, sizeof owner);
        owner.type = ZQ_RULE_OWNER_CONTACT;
        zqCopy(owner.key.contact, u"Carol");
        addRule(u"alice", owner, 1700000002, ZQ_RULE_TIMING_IMMEDIATE, {});
        memset(&owner, 0, sizeof owner);
        owner.type = ZQ_RULE_OWNER_ACCOUNT;
        strcpy(owner.key.account.accountType, kType);
        strcpy(owner.key.account.address, "alice-notes");
        addRule(u"alice", owner, 1700000003, ZQ_RULE_TIMING_DELAY, {15});
        memset(&owner, 0, sizeof owner);
        owner.type = ZQ_RULE_OWNER_USER;
        addRule(u"alice", owner, 1700000004, ZQ_RULE_TIMING_IMMEDIATE, {});
        addRule(u"bob", owner, 1700000005, ZQ_RULE_TIMING_IMMEDIATE, {});
        // References for the elements of the Work profile: an account, the rule of Carol's address
        // and alice's default rule. Each has to repeat the key under which the record was stored
        // above.
        ZQ_Engine_TableProfileRef account, rule, off;
        memset(&account, 0, sizeof account);
        account.type = ZQ_ENGINE_PROFILE_REF_ACCOUNT;
        strcpy(account.elem.account.accountType, kType);
        strcpy(account.elem.account.address, "alice-notes");
        memset(&rule, 0, sizeof rule);
        rule.type = ZQ_ENGINE_PROFILE_REF_RULE;
        rule.elem.rule.owner.type = ZQ_RULE_OWNER_ADDRESS;
        rule.elem.rule.owner.key.address.addressType = ZQ_ADDRESS_EMAIL;
        strcpy(rule.elem.rule.owner.key.address.address, "carol@example.org");
        rule.elem.rule.time = {1700000001, 250000};
        // Starts as a copy of the other rule reference, so the key has to be cleared after the
        // owner type changes; otherwise Carol's address would remain in a key that a user owner
        // leaves empty.
        off = rule;
        off.elem.rule.owner.type = ZQ_RULE_OWNER_USER;
        memset(&off.elem.rule.owner.key, 0, sizeof off.elem.rule.owner.key);
        off.elem.rule.time = {1700000004, 250000};
        // The third element is inactive and the export leaves it out. After an import the profile
        // has two elements, yet both exports give the same text, because neither writes the third.
        addProfile(u"alice", u"Work", {{account, 1}, {rule, 1}, {off, 0}});
        // A profile without elements, for the case of an elements tag with nothing inside.
        addProfile(u"alice", u"Holiday", {});
    }
};

// Exports the populated database once, imports that text into three fresh ones and compares a
// second export with the first. Comparing whole documents covers each exported field and the order
// of the records, with no list of fields to keep up to date.
TEST_F(Exchange, RoundTripIntoEmptyDatabasesWholeAndInChunks)
{
    populate();
    uint32_t counts[5];
    const std::string first = exportAll(admin, true, counts);
    /* Administrator, alice, bob; three contacts, two accounts, five rules,
     * two profiles. */
    EXPECT_EQ(std::vector<uint32_t>(counts, counts + 5), (std::vector<uint32_t>{3, 3, 2, 5, 2}));
    int serial = 0;
    // Zero passes the document in one piece. One byte at a time cuts through each tag, entity and
    // multi-byte character, and seven puts the cuts at changing places within them.
    for (size_t chunk : {size_t(0), size_t(1), size_t(7)}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        // Each pass gets a database of its own, empty1.db to empty3.db. In a shared one the later
        // passes would merge into records that are already there and prove nothing about new ones.
        openDatabase("empty" + std::to_string(++serial) + ".db");
        /* The new installation has its own administrator: merge it. */
        Imported got = importDoc(admin, first, chunk, 1, 1);
        EXPECT_EQ(got.write, ZQ_RSNoError);
        EXPECT_EQ(got.finish, ZQ_RSNoError);
        EXPECT_EQ(got.errors, std::vector<std::string>{});
        // The count includes the merged administrator: three users although two of them are new.
        EXPECT_EQ(std::vector<uint32_t>(got.counts, got.counts + 5), (std::vector<uint32_t>{3, 3, 2, 5, 2}));
        EXPECT_EQ(undated(exportAll(admin)), undated(first));
        /* The imported contacts' addresses are cross-referenced again. */
        const ZQ_WCHAR *name = nullptr;
        ZQ_Res_Handle c{0, 0};
        // The address was stored with "Work" in its domain and is looked up here with "work", so
        // the match must not depend on the case of the domain. The index it uses has to be built
        // by the import, as the document holds just the items.
        ASSERT_EQ(ZQ_Engine_ContactXRef(admin, u"alice", ZQ_ADDRESS_EMAIL, "Carol.Smith@work.example.org", &name, nullptr, nullptr, &c),
                  ZQ_RSNoError);
        EXPECT_EQ(std::u16string(name), u"Carol");
        ZQ_Engine_ContactRelease(c, ZQ_ENGINE_RELEASE_ABANDON);
        /* Exported users read back with their passwords. */
        ZQ_Res_Handle bob{0, 0};
        // Alice signs on with the password she had in the first database, although the document
        // carried its hash and not the password itself.
        EXPECT_EQ(signOn(u"alice", u"a", &bob), ZQ_RSNoError);
        ZQ_Engine_UserSignOff(bob);
    }
}

// Pins the text of the document: indentation, line ends, escapes, empty values and owner
// attributes. The expected strings have to be changed together with the writer.
TEST_F(Exchange, DocumentBytes)
{
    // The ampersand in the user's name has to be escaped in an attribute value, both as the name
    // of the user and as the owner of the contacts.
    addUser(admin, u"A&B", u"x");
    addContact(u"Administrator", u"Own", u"O", u"W", "own@example.org", nullptr);
    addContact(u"A&B", u"Theirs", u"T", u"H", "t@example.org", nullptr);
    // The name and first name have characters that take two UTF-16 units each. A writer that
    // converted unit by unit would give six bytes that are not valid UTF-8 instead of four.
    addContact(u"A&B", u"Wide \U0001F389", u"\U00020000", u"W", "w@example.org", nullptr);
    std::string doc = exportAll(admin);
    // The date is matched by its form and not by its value, as the test runs at any time. Its zone
    // is fixed at +0000, and the user attribute names the one who exports.
    const std::regex head("^<\\?xml version=\"1\\.0\" encoding=\"UTF-8\"\\?>\r\n"
                          "<export source=\"Quelvane\" date=\"(Mon|Tue|Wed|Thu|Fri|Sat|Sun), \\d\\d "
                          "(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) \\d{4} \\d\\d:\\d\\d:\\d\\d \\+0000\" "
                          "user=\"Administrator\">\r\n");
    EXPECT_TRUE(std::regex_search(doc, head)) << doc.substr(0, 200);
    EXPECT_NE(doc.find("   <user name=\"A&amp;B\">\r\n      <password>"), std::string::npos);
    // Empty values are still written: the comment as a pair of tags, the language as an empty
    // element with an empty code.
    EXPECT_NE(doc.find("      <comment></comment>\r\n      <language code=\"\"/>\r\n   </user>\r\n"),
              std::string::npos);
    /* One's own contact has no owner attribute; another user's names it. */
    EXPECT_NE(doc.find("   <contact name=\"Own\">\r\n      <title></title>\r\n      <first_name>O</first_name>\r\n"),
              std::string::npos);
    EXPECT_NE(doc.find("   <contact owner=\"A&amp;B\" name=\"Theirs\">\r\n"), std::string::npos);
    // Line ends and tabs go out as numeric references because an XML parser turns a literal
    // carriage return and line feed into a single line feed. As references they come back
    // unchanged.
    EXPECT_NE(doc.find("      <comment>says &#x22;hi&#x22; &amp; &lt;bye&gt;&#13;&#10;line two&#9;tab</comment>\r\n"),
              std::string::npos);
    // The items of the contact follow each other as address first and note second, each with the
    // five parts of its id as attributes and its value as content.
    EXPECT_NE(doc.find("      <items>\r\n         <item class=\"0\" category=\"0\" item=\"1\" instance=\"0\" "
                       "flags=\"0\">own@example.org</item>\r\n         <item class=\"2\" category=\"3\" item=\"40\" "
                       "instance=\"0\" flags=\"2\">Grüße 😀</item>\r\n      </items>\r\n   </contact>\r\n"),
              std::string::npos);
    // The closing tag has nine characters and the line end two, which makes the eleven compared
    // here; nothing may follow them.
    EXPECT_EQ(doc.substr(doc.size() - 11), "</export>\r\n");
    /* Characters beyond the first plane are written in UTF-8 and read back
     * whole. */
    EXPECT_NE(doc.find("   <contact owner=\"A&amp;B\" name=\"Wide \xF0\x9F\x8E\x89\">\r\n      <title></title>\r\n"
                       "      <first_name>\xF0\xA0\x80\x80</first_name>\r\n"),
              std::string::npos);
    openDatabase("wide.db");
    // Merge is on because the new database already has an Administrator, whom the document
    // contains too.
    Imported got = importDoc(admin, doc, 0, 1, 1);
    EXPECT_EQ(got.finish, ZQ_RSNoError);
    EXPECT_EQ(got.errors, std::vector<std::string>{});
    EXPECT_EQ(undated(exportAll(admin)), undated(doc));
    const ZQ_WCHAR *name = nullptr;
    ZQ_Res_Handle c{0, 0};
    // The lookup goes from the address back to the contact, and the name it returns must have both
    // halves of its surrogate pair.
    ASSERT_EQ(ZQ_Engine_ContactXRef(admin, u"A&B", ZQ_ADDRESS_EMAIL, "w@example.org", &name, nullptr, nullptr, &c),
              ZQ_RSNoError);
    EXPECT_EQ(std::u16string(name), u"Wide \U0001F389");
    ZQ_Engine_ContactRelease(c, ZQ_ENGINE_RELEASE_ABANDON);
}

// Checks the text of rules and profiles first, then exports chosen records by hand to see that the
// counts follow what was handed over.
TEST_F(Exchange, RulesProfilesAndCounts)
{
    populate();
    const std::string doc = exportAll(admin);
    // Traces one stored rule into text: owner type 1 with its address, the action as 2, the timing
    // as type 3 and its three minutes in the order they were stored.
    EXPECT_NE(doc.find("   <rule owner=\"alice\" type=\"1\" address_type=\"1\" address=\"carol@example.org\" "
                       "secs=\"1700000001\" millisecs=\"250000\">\r\n      <name>rule 1</name>\r\n      <action>2"
                       "</action>\r\n      <account_type>TESTNOTE</account_type>\r\n      <address>alice-notes"
                       "</address>\r\n      <message_only/>\r\n      <timing type=\"3\">\r\n         <time "
                       "minutes=\"480\"/>\r\n         <time minutes=\"720\"/>\r\n         <time minutes=\"1020\"/>\r\n"
                       "      </timing>\r\n   </rule>\r\n"),
              std::string::npos)
        << doc;
    EXPECT_NE(doc.find("type=\"2\" contact=\"Carol\" secs=\"1700000002\""), std::string::npos);
    // A timing without times is written as an opening and a closing tag on lines of their own, not
    // as an empty element.
    EXPECT_NE(doc.find("      <timing type=\"1\">\r\n      </timing>\r\n"), std::string::npos);
    /* The inactive element of the profile is not written. */
    EXPECT_NE(doc.find("   <profile  owner=\"alice\" name=\"Work\">\r\n      <comment>for Work</comment>\r\n"
                       "      <elements>\r\n         <element type=\"1\" account_type=\"TESTNOTE\" "
                       "address=\"alice-notes\"/>\r\n         <element type=\"2\" owner_type=\"1\" address_type=\"1\" "
                       "address=\"carol@example.org\" secs=\"1700000001\" millisecs=\"250000\"/>\r\n      "
                       "</elements>\r\n   </profile>\r\n"),
              std::string::npos);
    EXPECT_NE(doc.find("      <elements>\r\n      </elements>\r\n"), std::string::npos);
    // The order is that of the writer and not that of the flags in populate: inactive comes first,
    // then receives, notifies and sends.
    EXPECT_NE(doc.find("      <inactive/>\r\n      <receives/>\r\n      <notifies/>\r\n      <sends/>\r\n"),
              std::string::npos);
    /* Two users, one contact and three rules. */
    std::string out;
    ZQ_Res_Handle exp{0, 0};
    // From here the test drives the export itself: start, one call for each record, finish. The
    // text collected in out is not looked at; the counts are.
    ASSERT_EQ(ZQ_Engine_ExportStart(admin, kXml, "UTF-8", &exp, appendTo, &out), ZQ_RSNoError);
    for (const char16_t *name : {u"alice", u"bob"}) {
        ZQ_Res_Handle h{0, 0};
        ASSERT_EQ(ZQ_Engine_UserFind(admin, name, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &h), ZQ_RSNoError);
        // The export takes the handle of a found record, which the caller still owns and releases.
        // ABANDON is enough, since nothing was changed.
        EXPECT_EQ(ZQ_Engine_ExportUser(exp, h), ZQ_RSNoError);
        ZQ_Engine_UserRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
    }
    ZQ_Res_Handle c{0, 0};
    ASSERT_EQ(ZQ_Engine_ContactFind(admin, u"alice", u"Carol", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr,
                                    nullptr, &c),
              ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_ExportContact(exp, c), ZQ_RSNoError);
    ZQ_Engine_ContactRelease(c, ZQ_ENGINE_RELEASE_ABANDON);
    ZQ_Rule_Owner owner;
    memset(&owner, 0, sizeof owner);
    ZQ_Time time = {0, 0};
    // Walks the first three of alice's four rules. It starts with a scan from an all-zero owner
    // and time and then asks for the one after the last key found.
    for (int i = 0; i < 3; i++) {
        ZQ_Res_Handle r{0, 0};
        // The found key goes into variables of its own and is copied to the search key afterwards,
        // so that one call does not read and write the same storage.
        ZQ_Rule_Owner o;
        ZQ_Time t;
        ASSERT_EQ(ZQ_Engine_RuleFind(admin, u"alice", &owner, &time, i == 0 ? ZQ_ENGINE_FIND_SCAN : ZQ_ENGINE_FIND_NEXT,
                                     nullptr, &o, &t, nullptr, &r),
                  ZQ_RSNoError);
        owner = o;
        time = t;
        EXPECT_EQ(ZQ_Engine_ExportRule(exp, r), ZQ_RSNoError);
        ZQ_Engine_RuleRelease(r, ZQ_ENGINE_RELEASE_ABANDON, nullptr);
    }
    /* A signed-on user is no stored record. */
    EXPECT_EQ(ZQ_Engine_ExportUser(exp, admin), ZQ_RSInvalidParameter);
    uint32_t n[5];
    ASSERT_EQ(ZQ_Engine_ExportFinish(exp, &n[0], &n[1], &n[2], &n[3], &n[4]), ZQ_RSNoError);
    EXPECT_EQ(std::vector<uint32_t>(n, n + 5), (std::vector<uint32_t>{2, 1, 0, 3, 0}));
}

/* ---- The buffered writer, through a format of the test ---- */

struct Blocks {
    std::vector<std::string> blocks;
    // Filled in by testStart and called by the test directly, in place of a format that writes
    // records.
    ZQ_Engine_ExportWriteFunc write = nullptr;
    void *writeTag = nullptr;
    ZQ_RS failWith = ZQ_RSNoError;
};

// The way from testStart to the test's data: the format is registered with a null tag, so this has
// to point to a live Blocks before an export with it starts.
Blocks *testBlocks;

// The final writer, standing where the caller's output would be. It copies each block as one
// string, so the sizes can be compared, and records nothing once it is told to fail.
ZQ_RS collect(void *tag, uint32_t length, const void *bytes)
{
    auto *b = static_cast<Blocks *>(tag);
    if (b->failWith != ZQ_RSNoError)
        return b->failWith;
    b->blocks.emplace_back(static_cast<const char *>(bytes), length);
    return ZQ_RSNoError;
}

// Keeps the write function and tag the engine passes in, which is the buffered writer under test.
// The handle it returns is made up; none of the test's callbacks looks it up.
ZQ_RS testStart(void *, ZQ_Res_Handle, const ZQ_WCHAR *, uint8_t, ZQ_Res_Handle *fh, const char *,
                ZQ_Engine_ExportWriteFunc write, void *writeTag)
{
    testBlocks->write = write;
    testBlocks->writeTag = writeTag;
    *fh = ZQ_Res_Handle{1, 1};
    return ZQ_RSNoError;
}
// This and the other record callbacks do nothing: the registration takes a full set, but the test
// exports no records and writes its bytes directly.
ZQ_RS testUser(ZQ_Res_Handle, const ZQ_WCHAR *, const ZQ_Engine_TableUserEntry *, ZQ_Res_Handle) { return 0; }
ZQ_RS testContact(ZQ_Res_Handle, const ZQ_WCHAR *, const ZQ_WCHAR *, const ZQ_Engine_TableContactEntry *,
                  ZQ_Res_Handle)
{
    return 0;
}
ZQ_RS testAccount(ZQ_Res_Handle, const ZQ_WCHAR *, const char *, const char *, const ZQ_Engine_TableAccountEntry *,
                  ZQ_Res_Handle)
{
    return 0;
}
ZQ_RS testRule(ZQ_Res_Handle, const ZQ_WCHAR *, const ZQ_Rule_Owner *, const ZQ_Time *, const ZQ_Rule *) { return 0; }
ZQ_RS testProfile(ZQ_Res_Handle, ZQ_Res_Handle, const ZQ_WCHAR *, const ZQ_WCHAR *,
                  const ZQ_Engine_TableProfileEntry *)
{
    return 0;
}
// Writes nothing and leaves the counts untouched, so what arrives at the finish comes from the
// buffer. The test asks for no counts either.
ZQ_RS testFinish(ZQ_Res_Handle, uint32_t *, uint32_t *, uint32_t *, uint32_t *, uint32_t *) { return 0; }

// Bytes are to leave the buffer in blocks of 2048, with the rest going out at the finish. Each
// case lists the sizes written and the block sizes expected before and after that finish.
TEST_F(Exchange, BufferedWriterPassesWholeBlocks)
{
    struct Case {
        std::vector<size_t> writes;
        std::vector<size_t> blocksBeforeFinish;
        std::vector<size_t> blocksAfterFinish;
    };
    // With {5000, 10} the first write gives two blocks and leaves 904 bytes, and ten more make the
    // 914 of the finish. With {1, 2046, 2, 2047} the third write brings the total to 2049, so one
    // block goes and one byte stays; the last write fills the second block exactly. Without writes
    // not even an empty block is passed.
    const Case cases[] = {
        {{2047, 1}, {2048}, {2048}},            /* exactly full: one block, nothing at the finish */
        {{2048}, {2048}, {2048}},
        {{3000}, {2048}, {2048, 952}},
        {{5000, 10}, {2048, 2048}, {2048, 2048, 914}},
        {{1, 2046, 2, 2047}, {2048, 2048}, {2048, 2048}},
        {{}, {}, {}},
    };
    Blocks blocks;
    testBlocks = &blocks;
    ZQ_Res_Handle format{0, 0};
    ASSERT_EQ(ZQ_Engine_ExportHandlerAdd(u"blocks", "text/plain", testStart, testUser, testContact, testAccount,
                                         testRule, testProfile, testFinish, nullptr, &format),
              ZQ_RSNoError);
    EXPECT_STREQ(ZQ_Engine_ExportMimeType(u"blocks"), "text/plain");
    EXPECT_STREQ(ZQ_Engine_ExportMimeType(kXml), "text/xml");
    for (const Case &c : cases) {
        // One Blocks object serves all cases, so the blocks of the case before have to go first.
        blocks.blocks.clear();
        ZQ_Res_Handle exp{0, 0};
        ASSERT_EQ(ZQ_Engine_ExportStart(admin, u"blocks", nullptr, &exp, collect, &blocks), ZQ_RSNoError);
        std::string sent;
        for (size_t n : c.writes) {
            std::string bytes;
            // The letters run on from write to write by position in the whole stream. As 2048 is
            // not a multiple of 26, a block that was doubled or swapped would shift the alphabet
            // and show in the comparison.
            for (size_t i = 0; i < n; i++)
                bytes += static_cast<char>('a' + (sent.size() + i) % 26);
            sent += bytes;
            ASSERT_EQ(blocks.write(blocks.writeTag, static_cast<uint32_t>(n), bytes.data()), ZQ_RSNoError);
        }
        std::vector<size_t> sizes;
        for (const std::string &b : blocks.blocks)
            sizes.push_back(b.size());
        // Checked before the finish, to prove that full blocks go out at once and a partial one is
        // held back.
        EXPECT_EQ(sizes, c.blocksBeforeFinish);
        ASSERT_EQ(ZQ_Engine_ExportFinish(exp, nullptr, nullptr, nullptr, nullptr, nullptr), ZQ_RSNoError);
        sizes.clear();
        std::string got;
        for (const std::string &b : blocks.blocks) {
            sizes.push_back(b.size());
            got += b;
        }
        EXPECT_EQ(sizes, c.blocksAfterFinish);
        EXPECT_EQ(got, sent) << "no byte lost or doubled";
    }
    /* A failing writer's status reaches the record writer's caller and
     * every later write, and the finish ends the export all the same. */
    blocks.failWith = ZQ_RSDeviceError;
    ZQ_Res_Handle exp{0, 0};
    ASSERT_EQ(ZQ_Engine_ExportStart(admin, u"blocks", nullptr, &exp, collect, &blocks), ZQ_RSNoError);
    // Larger than one block, so the failing writer is called within this write. A short text would
    // stay in the buffer and the error would first show at the finish.
    std::string big(3000, 'x');
    EXPECT_EQ(blocks.write(blocks.writeTag, 3000, big.data()), ZQ_RSDeviceError);
    // The final writer would now accept data again, yet the next write and the finish still answer
    // with the first error: the status is kept for the rest of the export.
    blocks.failWith = ZQ_RSNoError;
    EXPECT_EQ(blocks.write(blocks.writeTag, 1, big.data()), ZQ_RSDeviceError);
    EXPECT_EQ(ZQ_Engine_ExportFinish(exp, nullptr, nullptr, nullptr, nullptr, nullptr), ZQ_RSDeviceError);
    // The export's handle is given up even when the finish returns an error, so a caller must not
    // finish it twice.
    EXPECT_EQ(engineResUsed(ZQ_RES_TYPE_EXPORT), 0u);
    // The removal comes after the last export with this format has ended. The start that follows
    // then finds no format of that name.
    EXPECT_EQ(ZQ_Engine_ExportHandlerRemove(format), ZQ_RSNoError);
    /* Unknown formats and callers who are not signed on. */
    EXPECT_EQ(ZQ_Engine_ExportStart(admin, u"blocks", nullptr, &exp, collect, &blocks), ZQ_RSNotFound);
    EXPECT_EQ(ZQ_Engine_ExportStart(ZQ_Res_Handle{0, 0}, kXml, nullptr, &exp, collect, &blocks), ZQ_RSNotAuthorized);
}

// Values whose escaped form is several times their stored length. The item's 2400 bytes are more
// than one 2048-byte block of the buffered writer, so it has to be split there without loss.
TEST_F(Exchange, LongValuesAreWrittenWhole)
{
    /* A comment of 127 ampersands escapes to 635 bytes, an item of 400
     * quotes to 2400: written whole, never cut or muted. */
    ZQ_Res_Handle h{0, 0}, items{0, 0};
    ZQ_Engine_TableContactEntry *info = nullptr;
    // A null user stands for the records of the one who is signed on, here the administrator.
    ASSERT_EQ(ZQ_Engine_ContactFind(admin, nullptr, u"Long", ZQ_ENGINE_FIND_NEW, nullptr, nullptr, &info, &items, &h),
              ZQ_RSNoError);
    std::u16string amps(127, u'&');
    // Copies the text without an ending zero and so relies on the comment of a new record being
    // zero behind it.
    memcpy(info->comment, amps.data(), amps.size() * 2);
    std::u16string quotes(400, u'"');
    ASSERT_EQ(ZQ_Engine_MessageUnicodeAdd(items, kNote, quotes.c_str()), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_ContactRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    const std::string doc = exportAll(admin, false);
    std::string escaped;
    // Each quote becomes the six characters of its reference, so 400 of them give the 2400 bytes
    // looked for, between the end of the item tag and its closing tag.
    for (int i = 0; i < 400; i++)
        escaped += "&#x22;";
    EXPECT_NE(doc.find(">" + escaped + "</item>"), std::string::npos);
    /* And it reads back. */
    openDatabase("again.db");
    // Chunks of five are shorter than the six characters of an escaped quote, so each reference in
    // the item is cut somewhere.
    Imported got = importDoc(admin, doc, 5);
    EXPECT_EQ(got.finish, ZQ_RSNoError) << (got.errors.empty() ? "" : got.errors[0]);
    EXPECT_EQ(undated(exportAll(admin, false)), undated(doc));
}

/* ---- Import: rights and errors ---- */

const char kHead[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<export source=\"Quelvane\">\n";

// One import that has to fail. The body goes between the opening and the closing export tag, and
// the message needs to be just a part of the reported error.
struct ErrorCase {
    const char *label;
    bool asAlice; /* else as the administrator */
    std::string body;
    ZQ_RS status;
    const char *message;
};

// Each case stores a good contact and then meets its error. The good one must survive, the one
// being read must not, and the finish must repeat the status of the error.
TEST_F(Exchange, ErrorsStopTheImportAndKeepWhatWasCommitted)
{
    ZQ_Res_Handle alice{0, 0};
    // Stands at the head of each body, which is why all cases expect one contact in the counts and
    // in the message.
    const std::string kept = "<contact name=\"Kept\"><first_name>K</first_name></contact>\n";
    // The bodies may stop in the middle, as the one with the long title does, since the import
    // ends at the error. The last case names the same contact twice: the first creates it, the
    // second finds it there and is refused because merge is off.
    const std::vector<ErrorCase> cases = {
        {"malformed XML", true, kept + "<contact name=\"Bad\"><title>x</first_name></contact>", ZQ_RSSyntaxError,
         "mismatched tag"},
        {"unknown element", true, kept + "<note/>", ZQ_RSSyntaxError, "unexpected element"},
        {"unknown child", true, kept + "<contact name=\"Bad\"><nickname/></contact>", ZQ_RSSyntaxError,
         "unexpected element"},
        {"another user's record", true, kept + "<contact owner=\"bob\" name=\"Bad\"/>", ZQ_RSNotAuthorized,
         "Not authorized"},
        {"a user from a user", true, kept + "<user name=\"mallory\"/>", ZQ_RSNotAuthorized, "Not authorized"},
        {"title over its limit", true, kept + "<contact name=\"Bad\"><title>" + std::string(64, 't') + "</title>",
         ZQ_RSSyntaxError, "content of 'title' element too long"},
        {"text in an empty element", true,
         kept + "<account type=\"TESTNOTE\" address=\"x\"><inactive>no</inactive></account>", ZQ_RSSyntaxError,
         "element must be empty"},
        {"child of a leaf", true, kept + "<contact name=\"Bad\"><title><b/></title></contact>", ZQ_RSSyntaxError,
         "no child elements allowed"},
        {"unknown attribute", true, kept + "<contact name=\"Bad\" nick=\"x\"/>", ZQ_RSSyntaxError,
         "unexpected attribute"},
        {"rule without a type", true, kept + "<rule secs=\"5\"/>", ZQ_RSSyntaxError,
         "expected a valid 'type' attribute"},
        {"action out of range", true, kept + "<rule type=\"4\" secs=\"9\"><action>5</action></rule>",
         ZQ_RSSyntaxError, "content of 'action' not valid"},
        {"item over the item limit", true,
         kept + "<contact name=\"Bad\"><items><item class=\"1\" category=\"1\" item=\"1\" instance=\"0\" "
                "flags=\"2\">" +
             std::string(1100, 'v') + "</item></items></contact>",
         ZQ_RSInvalidParameter, "Invalid parameter"},
        {"existing record without merge", true, kept + "<contact name=\"Kept\"/>", ZQ_RSAlreadyExists,
         "Already exists"},
    };
    // The loop variable must be a reference: its address is used to compute the case's index,
    // which names the database.
    for (const ErrorCase &c : cases) {
        SCOPED_TRACE(c.label);
        openDatabase("errors" + std::to_string(&c - cases.data()) + ".db");
        addUser(admin, u"alice", u"a");
        addUser(admin, u"bob", u"b");
        // Signing on belongs inside the loop, as alice is created anew in each case's database and
        // a handle from the one before would not serve.
        alice = signedOn(u"alice", u"a");
        for (size_t chunk : {size_t(0), size_t(1)}) {
            SCOPED_TRACE("chunk " + std::to_string(chunk));
            /* Kept from an earlier pass is there already: drop it. */
            ZQ_Res_Handle k{0, 0};
            // Both passes use the same database. If the contact of the first pass stayed, the
            // second would fail on it at once with "already exists" and never reach its own error.
            // In the first pass nothing is found and nothing is deleted.
            if (ZQ_Engine_ContactFind(admin, u"alice", u"Kept", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr,
                                      nullptr, &k) == ZQ_RSNoError)
                ZQ_Engine_ContactRelease(k, ZQ_ENGINE_RELEASE_DELETE);
            Imported got = importDoc(c.asAlice ? alice : admin, kHead + c.body + "\n</export>\n", chunk);
            /* expat may hold a token back until more of the document has
             * come (it defers parsing it again): fed byte by byte, an error
             * in the last element can then come with the finish. */
            EXPECT_EQ(got.write != ZQ_RSNoError || chunk == 0 ? got.write : got.finish, c.status);
            EXPECT_EQ(got.finish, c.status) << "the finish answers the same";
            // Exactly one message for each failed import: the finish repeats the status without
            // reporting the error again.
            ASSERT_EQ(got.errors.size(), 1u);
            EXPECT_NE(got.errors[0].find(c.message), std::string::npos) << got.errors[0];
            // The message ends with what was committed before the error, so the user can tell how
            // far the import came. The same number is then checked in the counts.
            EXPECT_NE(got.errors[0].find("; imported before it: 0 users, 1 contacts, 0 accounts, 0 rules and 0 "
                                         "profiles"),
                      std::string::npos)
                << got.errors[0];
            EXPECT_EQ(got.counts[1], 1u);
            ZQ_Res_Handle bad{0, 0};
            // Looks under alice as the administrator, in cases without such a record too; there
            // the answer is trivially the same.
            EXPECT_EQ(ZQ_Engine_ContactFind(admin, u"alice", u"Bad", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr,
                                            nullptr, &bad),
                      ZQ_RSNotFound)
                << "the record held at the error is abandoned";
            ASSERT_EQ(ZQ_Engine_ContactFind(admin, u"alice", u"Kept", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr,
                                            nullptr, nullptr, &k),
                      ZQ_RSNoError)
                << "what was committed stays";
            ZQ_Engine_ContactRelease(k, ZQ_ENGINE_RELEASE_ABANDON);
            // No contact and no import may still be held after the finish, although the error
            // struck while a record was open in many of the cases.
            EXPECT_EQ(engineResUsed(ZQ_RES_TYPE_CONTACT), 0u);
            EXPECT_EQ(engineResUsed(ZQ_RES_TYPE_IMPORT), 0u);
            EXPECT_EQ(engineResUsed(ZQ_RES_TYPE_IMPORT_XML), 0u);
        }
    }
}

/* Passwords go out as the salted hash's text and come back in either
 * form: the hash, or the older unsalted SHA-1 digest (40 hexadecimal
 * digits, computed here), which signs on as before. */
TEST_F(Exchange, PasswordsInBothForms)
{
    addUser(admin, u"erin", u"e");
    const std::string doc = exportAll(admin);
    // The password is four fields parted by dollar signs: the method, the number 32768, 16
    // hexadecimal digits and 18 more, all in capitals. The digits differ from run to run, so a
    // pattern is used.
    const std::regex hashed("<user name=\"erin\">\r\n      <password>pbkdf2-sha256\\$32768\\$[0-9A-F]{16}\\$"
                            "[0-9A-F]{18}</password>");
    EXPECT_TRUE(std::regex_search(doc, hashed)) << doc.substr(0, 600);
    // Builds the input of the older digest: a fixed prefix in single bytes, followed by the
    // password as UTF-16 with the low byte first.
    std::string data = "ZQ_Hollow";
    for (char c : std::string("older")) {
        data.push_back(c);
        // The high byte is zero for each of these characters because they are ASCII; other text
        // would need a real conversion.
        data.push_back(0);
    }
    unsigned char digest[20];
    unsigned int size = 0;
    ASSERT_EQ(EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha1(), nullptr), 1);
    std::string hex;
    for (unsigned char b : digest) {
        char two[3];
        // Two digits and the ending zero make the three bytes of the buffer. Twenty digest bytes
        // give the 40 digits the import recognizes.
        snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    openDatabase("passwords.db");
    // Cuts the exported document before its closing tag, adds a user with the older digest and
    // closes it again. Merge is on for the administrator contained in it.
    Imported got = importDoc(admin, doc.substr(0, doc.find("</export>")) + "<user name=\"dave\"><password>" + hex +
                                        "</password></user>\n</export>\n",
                             0, 1);
    ASSERT_EQ(got.finish, ZQ_RSNoError) << (got.errors.empty() ? "" : got.errors[0]);
    // Besides proving both forms, this sign-on is a needed step: it is what turns dave's digest
    // into the hash that the export below expects.
    for (const auto &user : {std::make_pair(u"erin", u"e"), std::make_pair(u"dave", u"older")}) {
        ZQ_Res_Handle h{0, 0};
        EXPECT_EQ(signOn(user.first, user.second, &h), ZQ_RSNoError);
        ZQ_Engine_UserSignOff(h);
    }
    /* Signed on once, the older digest went out as the hash. */
    EXPECT_NE(exportAll(admin).find("<user name=\"dave\">\r\n      <password>pbkdf2-sha256$32768$"),
              std::string::npos);
    // Each breaks one part of the form: another number than 32768, 8 digits where 16 belong, too
    // few digits for a digest, and letters that are not hexadecimal.
    for (const char *bad : {"pbkdf2-sha256$1000$0011223344556677$001122334455667788",
                            "pbkdf2-sha256$32768$00112233$001122334455667788", "1234", "zz"}) {
        Imported wrong = importDoc(admin, std::string(kHead) + "<user name=\"x\"><password>" + bad +
                                              "</password></user>\n</export>\n");
        EXPECT_EQ(wrong.finish, ZQ_RSSyntaxError) << bad;
    }
}

// A document may end at any byte, and the import can know this only when it is finished. Complete
// records before the end stay, and the open one is dropped.
TEST_F(Exchange, DocumentsThatStopShort)
{
    // Breaks off inside the title of the second contact, so one record is complete and one is held
    // open when the data ends.
    const std::string doc = std::string(kHead) + "<contact name=\"One\"/>\n<contact name=\"Two\"><title>T";
    for (size_t chunk : {size_t(0), size_t(1), size_t(7)}) {
        openDatabase("short" + std::to_string(chunk) + ".db");
        Imported got = importDoc(admin, doc, chunk);
        // The writes succeed because all that was passed is correct so far; more could still
        // follow.
        EXPECT_EQ(got.write, ZQ_RSNoError);
        EXPECT_EQ(got.finish, ZQ_RSSyntaxError) << "an incomplete document is no success";
        ASSERT_EQ(got.errors.size(), 1u);
        // The wording is the XML parser's own message for a document that ends too early.
        EXPECT_NE(got.errors[0].find("no element found"), std::string::npos) << got.errors[0];
        EXPECT_EQ(got.counts[1], 1u);
        ZQ_Res_Handle two{0, 0};
        // The contact was open at the finish and must neither be stored nor, as the next check
        // shows, still be held.
        EXPECT_EQ(ZQ_Engine_ContactFind(admin, nullptr, u"Two", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr,
                                        nullptr, &two),
                  ZQ_RSNotFound);
        EXPECT_EQ(engineResUsed(ZQ_RES_TYPE_CONTACT), 0u);
    }
    /* Nothing at all, and a root of another name. */
    Imported empty = importDoc(admin, "");
    EXPECT_EQ(empty.finish, ZQ_RSSyntaxError);
    Imported other = importDoc(admin, "<import/>");
    // The wrong root is refused as soon as its tag is read, not at the finish.
    EXPECT_EQ(other.write, ZQ_RSSyntaxError);
    ASSERT_EQ(other.errors.size(), 1u);
    // Errors start with line and column; lines count from one and columns from zero, so the very
    // first character is 1:0.
    EXPECT_EQ(other.errors[0], "1:0 expected 'export' element");
}

// The permitted side of the rights; the refused side is in
// ErrorsStopTheImportAndKeepWhatWasCommitted.
TEST_F(Exchange, WhoMayImportWhat)
{
    addUser(admin, u"alice", u"a");
    addUser(admin, u"bob", u"b");
    ZQ_Res_Handle alice = signedOn(u"alice", u"a");
    /* A user imports into their own records, naming themselves or not. */
    Imported own = importDoc(alice, std::string(kHead) + "<contact name=\"Mine\"/><contact owner=\"alice\" "
                                                         "name=\"Also mine\"/></export>");
    EXPECT_EQ(own.finish, ZQ_RSNoError);
    EXPECT_EQ(own.counts[1], 2u);
    /* An administrator names another user. */
    Imported forBob = importDoc(admin, std::string(kHead) + "<contact owner=\"bob\" name=\"For Bob\"/>"
                                                            "<user name=\"carol\"><administrator/></user></export>");
    EXPECT_EQ(forBob.finish, ZQ_RSNoError);
    // Spelling out the pair's type in the first entry turns the literals into pointers, so that
    // names of different lengths fit into one list.
    for (auto [user, contact] : {std::pair{u"alice", u"Mine"}, {u"alice", u"Also mine"}, {u"bob", u"For Bob"}}) {
        ZQ_Res_Handle h{0, 0};
        // The administrator looks under each user's name, which proves where the contact was
        // stored and not merely that it exists.
        EXPECT_EQ(ZQ_Engine_ContactFind(admin, user, contact, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr,
                                        nullptr, &h),
                  ZQ_RSNoError);
        ZQ_Engine_ContactRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
    }
    ZQ_Engine_TableUserEntry carol;
    ASSERT_EQ(userEntry(admin, u"carol", &carol), ZQ_RSNoError);
    EXPECT_EQ(carol.administrator, 1);
}

// Takes one account and one rule through a first import without merge or activate, a refused
// repeat and a merge, then imports a new rule with activate.
TEST_F(Exchange, MergeActivateAndRuleDetails)
{
    const std::string account = "<account type=\"TESTNOTE\" address=\"n1\"><sends/></account>";
    // The time of zero minutes does not reach the stored rule: of 0, 480 and 1020 the last two are
    // expected below.
    const std::string rule = "<rule type=\"4\" secs=\"1700000000\" millisecs=\"5\"><timing type=\"3\">"
                             "<time minutes=\"0\"/><time minutes=\"480\"/><time minutes=\"1020\"/></timing></rule>";
    Imported first = importDoc(admin, kHead + account + rule + "</export>", 0, 0, 0);
    ASSERT_EQ(first.finish, ZQ_RSNoError) << first.errors[0];
    ZQ_Res_Handle h{0, 0};
    ZQ_Engine_TableAccountEntry *ai = nullptr;
    // The entry pointer belongs to the handle, so the fields are compared before the release.
    ASSERT_EQ(ZQ_Engine_AccountFind(admin, nullptr, kType, "n1", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &ai,
                                    nullptr, &h),
              ZQ_RSNoError);
    EXPECT_EQ(ai->inactive, 1) << "new without activate: inactive";
    EXPECT_EQ(ai->flags, ZQ_ENGINE_ACCOUNT_SENDS);
    ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
    ZQ_Rule_Owner owner;
    memset(&owner, 0, sizeof owner);
    owner.type = ZQ_RULE_OWNER_USER;
    const ZQ_Time time = {1700000000, 5};
    ZQ_Rule *ri = nullptr;
    ASSERT_EQ(ZQ_Engine_RuleFind(admin, nullptr, &owner, &time, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &ri,
                                 &h),
              ZQ_RSNoError);
    EXPECT_EQ(ri->inactive, 1);
    EXPECT_EQ(ri->timing, 3);
    EXPECT_EQ(std::vector<uint32_t>(ri->times, ri->times + ri->timesCount), (std::vector<uint32_t>{480, 1020}));
    ZQ_Engine_RuleRelease(h, ZQ_ENGINE_RELEASE_ABANDON, nullptr);
    /* Without merge an existing account stops the import; with merge its
     * flags gain the document's. */
    Imported again = importDoc(admin, std::string(kHead) + "<account type=\"TESTNOTE\" address=\"n1\"/></export>");
    // Merge is off by default in this helper, so an account that exists already is an error even
    // if the document would change nothing.
    EXPECT_EQ(again.write, ZQ_RSAlreadyExists);
    Imported merged = importDoc(
        admin, std::string(kHead) + "<account type=\"TESTNOTE\" address=\"n1\"><notifies/></account></export>", 0, 1);
    // The document names notifies alone, yet sends must remain: merging adds flags and takes none
    // away.
    EXPECT_EQ(merged.finish, ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_AccountFind(admin, nullptr, kType, "n1", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &ai,
                                    nullptr, &h),
              ZQ_RSNoError);
    EXPECT_EQ(ai->flags, ZQ_ENGINE_ACCOUNT_SENDS | ZQ_ENGINE_ACCOUNT_NOTIFIES);
    EXPECT_EQ(ai->inactive, 1) << "a merged record keeps its state";
    ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
    /* The rule merged again keeps each of its minutes once and gains the
     * new one. */
    Imported times = importDoc(admin, kHead + std::string("<rule type=\"4\" secs=\"1700000000\" millisecs=\"5\">"
                                                          "<timing type=\"3\"><time minutes=\"480\"/><time "
                                                          "minutes=\"720\"/><time minutes=\"1020\"/></timing>"
                                                          "</rule></export>"),
                               0, 1);
    ASSERT_EQ(times.finish, ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_RuleFind(admin, nullptr, &owner, &time, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &ri,
                                 &h),
              ZQ_RSNoError);
    EXPECT_EQ(std::vector<uint32_t>(ri->times, ri->times + ri->timesCount), (std::vector<uint32_t>{480, 720, 1020}));
    ZQ_Engine_RuleRelease(h, ZQ_ENGINE_RELEASE_ABANDON, nullptr);
    /* With activate a new rule keeps the document's state; without secs it
     * gets the time of the import. */
    ZQ_Time now;
    ZQ_Engine_ClockWall(&now);
    // The rule has no secs and is thus stored under a time the test cannot know exactly, which is
    // why the clock is read just before.
    Imported active = importDoc(admin, std::string(kHead) + "<rule type=\"4\"><action>2</action></rule></export>", 0,
                                0, 1);
    ASSERT_EQ(active.finish, ZQ_RSNoError);
    ZQ_Time found;
    // Asks for the rule after the known one. The new rule has the same owner and a later time, so
    // it is the next in order.
    ASSERT_EQ(ZQ_Engine_RuleFind(admin, nullptr, &owner, &time, ZQ_ENGINE_FIND_NEXT, nullptr, nullptr, &found, &ri,
                                 &h),
              ZQ_RSNoError);
    EXPECT_EQ(found.secs, now.secs);
    // The document has no inactive element, and with activate on the new rule takes that as it is,
    // unlike the first rule of this test.
    EXPECT_EQ(ri->inactive, 0);
    EXPECT_EQ(ri->action, 2);
    ZQ_Engine_RuleRelease(h, ZQ_ENGINE_RELEASE_ABANDON, nullptr);
}

/* A rule's three "only" ticks, alone and together, are written in the
 * rule's element (after message_only, before the timing) and come back
 * as they were in another installation; a document without system_only,
 * as earlier builds wrote it, gives a rule without it as before. */
TEST_F(Exchange, EveryOnlyTickOfARuleMovesAsItWas)
{
    // The expected lines keep a fixed order, contacts, message, system, whichever of them are set.
    const struct Case {
        const char *label;
        uint8_t contactsOnly, messageOnly, systemOnly;
        const char *written; /* the rule's lines between address and timing */
    } cases[] = {
        {"none", 0, 0, 0, ""},
        {"system events only", 0, 0, 1, "      <system_only/>\r\n"},
        {"contacts and system events", 1, 0, 1, "      <contacts_only/>\r\n      <system_only/>\r\n"},
        {"messages and system events", 0, 1, 1, "      <message_only/>\r\n      <system_only/>\r\n"},
        {"all three", 1, 1, 1, "      <contacts_only/>\r\n      <message_only/>\r\n      <system_only/>\r\n"},
    };
    const ZQ_Time time = {1700000000, 0};
    // Reads back the test's one rule into the caller's storage. It returns nothing, as the ASSERT
    // within requires, and copies the rule while its handle is still held.
    const auto stored = [&](ZQ_Rule *out) {
        ZQ_Res_Handle h{0, 0};
        ZQ_Rule *ri = nullptr;
        const ZQ_Rule_Owner owner = [] {
            ZQ_Rule_Owner o;
            memset(&o, 0, sizeof o);
            o.type = ZQ_RULE_OWNER_USER;
            return o;
        }();
        ASSERT_EQ(ZQ_Engine_RuleFind(admin, nullptr, &owner, &time, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr,
                                     &ri, &h),
                  ZQ_RSNoError);
        *out = *ri;
        ZQ_Engine_RuleRelease(h, ZQ_ENGINE_RELEASE_ABANDON, nullptr);
    };
    int serial = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        // Each case needs two databases, one to export from and one to import into. All cases use
        // the same rule key, so a shared one would already have the rule.
        openDatabase("only" + std::to_string(++serial) + ".db");
        ZQ_Rule_Owner owner;
        memset(&owner, 0, sizeof owner);
        owner.type = ZQ_RULE_OWNER_USER;
        ZQ_Res_Handle h{0, 0};
        ZQ_Rule *info = nullptr;
        ASSERT_EQ(ZQ_Engine_RuleFind(admin, nullptr, &owner, &time, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, nullptr,
                                     &info, &h),
                  ZQ_RSNoError);
        info->action = ZQ_RULE_ACTION_NOTIFY;
        strcpy(info->accountType, kType);
        strcpy(info->address, "n1");
        info->contactsOnly = c.contactsOnly;
        info->messageOnly = c.messageOnly;
        info->systemOnly = c.systemOnly;
        info->timing = ZQ_RULE_TIMING_IMMEDIATE;
        ASSERT_EQ(ZQ_Engine_RuleRelease(h, ZQ_ENGINE_RELEASE_COMMIT, nullptr), ZQ_RSNoError);
        const std::string doc = exportAll(admin, false);
        // The address line, the ticks and the timing are compared as one string. For the case
        // without ticks this proves that nothing stands between address and timing.
        EXPECT_NE(doc.find("      <address>n1</address>\r\n" + std::string(c.written) + "      <timing type=\"1\">"),
                  std::string::npos)
            << doc;

        openDatabase("only-moved" + std::to_string(serial) + ".db");
        Imported got = importDoc(admin, doc);
        ASSERT_EQ(got.finish, ZQ_RSNoError) << (got.errors.empty() ? "" : got.errors[0]);
        ZQ_Rule rule;
        stored(&rule);
        EXPECT_EQ(rule.contactsOnly, c.contactsOnly);
        EXPECT_EQ(rule.messageOnly, c.messageOnly);
        EXPECT_EQ(rule.systemOnly, c.systemOnly);
        EXPECT_EQ(undated(exportAll(admin, false)), undated(doc));
    }

    /* An earlier build's document: contacts and messages only, no
     * system_only. */
    openDatabase("only-earlier.db");
    Imported got = importDoc(admin, kHead + std::string("<rule type=\"4\" secs=\"1700000000\" millisecs=\"0\">"
                                                        "<name>r</name><action>2</action><account_type>TESTNOTE"
                                                        "</account_type><address>n1</address><contacts_only/>"
                                                        "<message_only/><timing type=\"1\"></timing></rule>"
                                                        "</export>"));
    ASSERT_EQ(got.finish, ZQ_RSNoError) << (got.errors.empty() ? "" : got.errors[0]);
    ZQ_Rule rule;
    // Read back from the database and not from the document, to show that a tick the document does
    // not mention is stored as zero.
    stored(&rule);
    EXPECT_EQ(rule.contactsOnly, 1);
    EXPECT_EQ(rule.messageOnly, 1);
    EXPECT_EQ(rule.systemOnly, 0);
    /* The element takes no content, as the other ticks. */
    Imported text = importDoc(admin, kHead + std::string("<rule type=\"4\" secs=\"1700000001\"><system_only>yes"
                                                         "</system_only></rule></export>"));
    EXPECT_EQ(text.write, ZQ_RSSyntaxError);
}

/* ---- Whose rules and profiles ---- */

/* The user whose rule of the owner and time is stored, or "" for none;
 * the rule's target account in *target. */
std::u16string ruleUser(ZQ_Res_Handle admin, const std::u16string &user, const ZQ_Rule_Owner &owner,
                        const ZQ_Time &time, std::string *target = nullptr, uint8_t *inactive = nullptr)
{
    ZQ_Res_Handle h{0, 0};
    const ZQ_WCHAR *found = nullptr;
    ZQ_Rule *info = nullptr;
    // An exact search under one user. Any failure counts as "no such rule", and then neither
    // target nor inactive is written, so callers must not read them after an empty result.
    if (ZQ_Engine_RuleFind(admin, user.c_str(), &owner, &time, ZQ_ENGINE_FIND_EXACT, &found, nullptr, nullptr, &info,
                           &h) != ZQ_RSNoError)
        return u"";
    // The name is copied while the handle is still held, as the pointer comes from the engine.
    const std::u16string name = found;
    if (target != nullptr)
        *target = std::string(info->accountType) + " " + info->address;
    if (inactive != nullptr)
        *inactive = info->inactive;
    ZQ_Engine_RuleRelease(h, ZQ_ENGINE_RELEASE_ABANDON, nullptr);
    return name;
}

/* The elements of the user's profile as "type account_type address" (1)
 * or "type secs" (2); none when the profile is not there. */
std::vector<std::string> profileElements(ZQ_Res_Handle admin, const std::u16string &user,
                                         const std::u16string &profile, bool *found)
{
    std::vector<std::string> out;
    ZQ_Res_Handle p{0, 0};
    *found = ZQ_Engine_ProfileFind(admin, user.c_str(), profile.c_str(), ZQ_ENGINE_FIND_EXACT, nullptr, nullptr,
                                   nullptr, &p) == ZQ_RSNoError;
    // The flag is what tells a missing profile from one without elements, since both give an empty
    // list.
    if (!*found)
        return out;
    ZQ_Engine_TableProfileRef key;
    memset(&key, 0, sizeof key);
    // Starts with the first element from an all-zero key and then asks for the one after the last
    // found; the first call that finds none ends the loop.
    for (uint32_t mode = ZQ_ENGINE_FIND_FIRST;; mode = ZQ_ENGINE_FIND_NEXT) {
        ZQ_Engine_TableProfileRef ref;
        ZQ_Res_Handle e{0, 0};
        if (ZQ_Engine_ProfileElemFind(p, &key, mode, &ref, nullptr, &e) != ZQ_RSNoError)
            break;
        out.push_back(ref.type == ZQ_ENGINE_PROFILE_REF_ACCOUNT
                          ? "1 " + std::string(ref.elem.account.accountType) + " " + ref.elem.account.address
                          : "2 " + std::to_string(ref.elem.rule.time.secs));
        // The found reference becomes the next search key. Without this the loop would ask for the
        // same successor again and never end.
        key = ref;
        ZQ_Engine_ProfileElemRelease(e, ZQ_ENGINE_RELEASE_ABANDON);
    }
    ZQ_Engine_ProfileRelease(p, ZQ_ENGINE_RELEASE_ABANDON);
    return out;
}

/* The owner of a user's default rules (its key all zero). */
ZQ_Rule_Owner userOwner()
{
    ZQ_Rule_Owner owner{};
    owner.type = ZQ_RULE_OWNER_USER;
    return owner;
}

// An administrator's export holds the records of all users. This proves that each comes back to
// its own user and not to the one who imports.
TEST_F(Exchange, RulesAndProfilesComeBackToTheirUsers)
{
    populate();
    // The exporter gets a rule and a profile too, so that records with and without an owner
    // attribute stand in one document.
    addRule(u"Administrator", userOwner(), 1700000009, ZQ_RULE_TIMING_IMMEDIATE, {});
    addProfile(u"Administrator", u"Mine", {});
    const std::string doc = exportAll(admin);
    /* Another user's records name their user; the exporter's own do not. */
    EXPECT_NE(doc.find("   <profile  owner=\"alice\" name=\"Work\">"), std::string::npos);
    EXPECT_NE(doc.find("   <rule owner=\"bob\" type=\"4\" secs=\"1700000005\""), std::string::npos);
    EXPECT_NE(doc.find("   <rule type=\"4\" secs=\"1700000009\""), std::string::npos);
    EXPECT_NE(doc.find("   <profile  name=\"Mine\">"), std::string::npos);

    /* A fresh installation, its new rules left inactive as the page does. */
    openDatabase("owners.db");
    // Merge is on for the administrator and activate is off, so new rules must arrive inactive
    // even though the document does not call them so.
    Imported got = importDoc(admin, doc, 0, 1, 0);
    ASSERT_EQ(got.finish, ZQ_RSNoError) << (got.errors.empty() ? "" : got.errors[0]);
    EXPECT_EQ(got.errors, std::vector<std::string>{});
    std::string target;
    uint8_t inactive = 0;
    // The time needs the 250000 that addRule stores with each rule.
    EXPECT_EQ(ruleUser(admin, u"alice", userOwner(), {1700000004, 250000}, &target, &inactive), u"alice");
    EXPECT_EQ(target, "TESTNOTE alice-notes") << "it sends through alice's own account";
    EXPECT_EQ(inactive, 1) << "new and not activated: inactive";
    EXPECT_EQ(ruleUser(admin, u"bob", userOwner(), {1700000005, 250000}), u"bob");
    EXPECT_EQ(ruleUser(admin, u"Administrator", userOwner(), {1700000009, 250000}), u"Administrator");
    // The key is that of alice's rule and the user is the administrator, so a rule stored under
    // the importer by mistake would be found here.
    EXPECT_EQ(ruleUser(admin, u"Administrator", userOwner(), {1700000004, 250000}), u"")
        << "the administrator does not have alice's rule";
    bool found = false;
    // Two of the three elements stored by populate: the inactive one with 1700000004 is not in the
    // document and so cannot come back.
    EXPECT_EQ(profileElements(admin, u"alice", u"Work", &found),
              (std::vector<std::string>{"1 TESTNOTE alice-notes", "2 1700000001"}));
    EXPECT_TRUE(found);
    profileElements(admin, u"Administrator", u"Work", &found);
    EXPECT_FALSE(found) << "nor her profile";
    profileElements(admin, u"Administrator", u"Mine", &found);
    EXPECT_TRUE(found);
    ZQ_Res_Handle account{0, 0};
    EXPECT_EQ(ZQ_Engine_AccountFind(admin, u"alice", kType, "alice-notes", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, &account),
              ZQ_RSNoError);
    ZQ_Engine_AccountRelease(account, ZQ_ENGINE_RELEASE_ABANDON);
}

/* A document of the earlier export: the exporting administrator's own rules
 * and profiles without an owner. They go to the administrator who imports
 * it, as they did. */
TEST_F(Exchange, RulesAndProfilesWithoutAnOwnerGoToTheImporter)
{
    // Neither the rule nor the profile names an owner. The profile's element refers to that same
    // rule by owner type 4 and its time, so both must land with the same user to fit together.
    const std::string doc = std::string(kHead) +
                            "<rule type=\"4\" secs=\"1700000007\" millisecs=\"0\"><name>r</name><action>2</action>"
                            "<account_type>TESTNOTE</account_type><address>n1</address><timing type=\"1\"></timing>"
                            "</rule>\n<profile  name=\"Old\"><comment>c</comment><elements><element type=\"2\" "
                            "owner_type=\"4\" secs=\"1700000007\" millisecs=\"0\"/></elements></profile>\n"
                            "</export>\n";
    const struct {
        const char *label;
        const char16_t *importer;
    } cases[] = {{"the administrator", u"Administrator"}, {"another administrator", u"carol"}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.label);
        const std::u16string importer = c.importer;
        // The first letter of the label keeps the databases apart: old-t.db and old-a.db.
        openDatabase(std::string("old-") + c.label[0] + ".db");
        addUser(admin, u"carol", u"c", 1);
        // Carol is created in both cases as an administrator but signs on in just the second, so a
        // record going to the wrong administrator would show.
        const ZQ_Res_Handle by = importer == u"carol" ? signedOn(u"carol", u"c") : admin;
        Imported got = importDoc(by, doc);
        ASSERT_EQ(got.finish, ZQ_RSNoError) << (got.errors.empty() ? "" : got.errors[0]);
        EXPECT_EQ(std::vector<uint32_t>(got.counts, got.counts + 5), (std::vector<uint32_t>{0, 0, 0, 1, 1}));
        // The built-in administrator does the lookup in both cases, under the importer's name.
        EXPECT_EQ(ruleUser(admin, importer, userOwner(), {1700000007, 0}), importer);
        bool found = false;
        EXPECT_EQ(profileElements(admin, importer, u"Old", &found), std::vector<std::string>{"2 1700000007"});
        EXPECT_TRUE(found);
    }
}

/* A record of a user who is neither stored nor brought by the document
 * before it (one never there, one deleted whose records stay) is refused
 * alone, at its line; nothing is stored under the name, and the records
 * around it come in. */
TEST_F(Exchange, ARecordOfNoUserIsRefusedAlone)
{
    // The layout matters: each refused record has to start at the beginning of a line, as its
    // position is part of the expected message. Adding or joining lines changes the numbers below.
    const std::string doc =
        std::string(kHead) +                                                                              /* 1-2 */
        "<user name=\"dave\"><password></password></user>\n" +                                           /* 3 */
        "<rule owner=\"ghost\" type=\"4\" secs=\"1700000001\"><name>lost</name><action>2</action>\n" +    /* 4 */
        "<timing type=\"3\"><time minutes=\"5\"/></timing></rule>\n" +                                    /* 5 */
        "<rule owner=\"alice\" type=\"4\" secs=\"1700000002\"><action>2</action></rule>\n" +              /* 6 */
        "<profile  owner=\"ghost\" name=\"Lost\"><comment>x</comment><elements>\n" +                     /* 7 */
        "<element type=\"1\" account_type=\"TESTNOTE\" address=\"g\"/></elements></profile>\n" +        /* 8 */
        "<profile  owner=\"dave\" name=\"Work\"><comment>w</comment></profile>\n" +                     /* 9 */
        "<contact owner=\"erin\" name=\"Left\"/>\n" +                                                    /* 10 */
        "<account owner=\"ghost\" type=\"TESTNOTE\" address=\"g\"><sends/></account>\n" +                /* 11 */
        "<contact owner=\"alice\" name=\"Kept\"/>\n" +                                                   /* 12 */
        "</export>\n";
    const std::vector<std::string> refused = {
        "4:0 the rule of \"ghost\" was not imported: \"ghost\" is no user here, nor a user the document brings "
        "before it",
        "7:0 the profile of \"ghost\" was not imported: \"ghost\" is no user here, nor a user the document brings "
        "before it",
        "10:0 the contact of \"erin\" was not imported: \"erin\" is no user here, nor a user the document brings "
        "before it",
        "11:0 the account of \"ghost\" was not imported: \"ghost\" is no user here, nor a user the document brings "
        "before it"};
    for (size_t chunk : {size_t(0), size_t(1), size_t(7)}) {
        SCOPED_TRACE("chunk " + std::to_string(chunk));
        openDatabase("refused" + std::to_string(chunk) + ".db");
        addUser(admin, u"alice", u"a");
        /* erin was deleted here: her contact stays under the name. */
        addUser(admin, u"erin", u"e");
        // Erin needs a contact before she is deleted, as the case is a name that still has records
        // but no user.
        addContact(u"erin", u"Stays", u"S", u"", "s@example.org", nullptr);
        ZQ_Res_Handle erin{0, 0};
        ASSERT_EQ(ZQ_Engine_UserFind(admin, u"erin", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &erin),
                  ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_UserRelease(erin, ZQ_ENGINE_RELEASE_DELETE), ZQ_RSNoError);

        Imported got = importDoc(admin, doc, chunk);
        // Unlike a syntax error or a missing right, a refused record is reported and the import
        // goes on. Callers who look at the status alone would not learn of it.
        EXPECT_EQ(got.write, ZQ_RSNoError);
        EXPECT_EQ(got.finish, ZQ_RSNoError);
        EXPECT_EQ(got.errors, refused);
        // Dave, alice's contact and rule and dave's profile make {1, 1, 0, 1, 1}; the four refused
        // records are not counted.
        EXPECT_EQ(std::vector<uint32_t>(got.counts, got.counts + 5), (std::vector<uint32_t>{1, 1, 0, 1, 1}));
        uint32_t tables = 0;
        // Asks for records left under the name in any table, which covers the rule, the profile
        // and the account of ghost in one call.
        EXPECT_EQ(ZQ_Engine_UserRecordsRemain(u"ghost", &tables), ZQ_RSNoError);
        EXPECT_EQ(tables, 0u) << "nothing stored under the name";
        ZQ_Res_Handle h{0, 0};
        // Her older contact under the same name does not make erin a user, so the new one stays
        // out.
        EXPECT_EQ(ZQ_Engine_ContactFind(admin, u"erin", u"Left", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr,
                                        nullptr, &h),
                  ZQ_RSNotFound);
        EXPECT_EQ(ruleUser(admin, u"alice", userOwner(), {1700000002, 0}), u"alice");
        bool found = false;
        profileElements(admin, u"dave", u"Work", &found);
        EXPECT_TRUE(found) << "dave came with the document before his profile";
        ASSERT_EQ(ZQ_Engine_ContactFind(admin, u"alice", u"Kept", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr,
                                        nullptr, &h),
                  ZQ_RSNoError);
        ZQ_Engine_ContactRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
        // A skipped record must not leave a handle open, whichever way the document was cut.
        EXPECT_EQ(engineResUsed(ZQ_RES_TYPE_CONTACT), 0u);
        EXPECT_EQ(engineResUsed(ZQ_RES_TYPE_IMPORT_XML), 0u);
    }
}

} // namespace
