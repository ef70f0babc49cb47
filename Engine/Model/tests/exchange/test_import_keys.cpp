/* The 8-bit keys the import writes: an account's type and address, and the
 * account a rule is owned by, the account it goes to and the account a
 * profile's element names. Each is written as the pages keep it, one byte
 * per character of ISO 8859-1; one that cannot be kept so (a character
 * beyond it, or too long once a byte per character) refuses its record
 * alone, with the reason, and the records after it come in. What an
 * earlier build's import stored (the document's UTF-8 bytes) is updated
 * when the document is imported again, never doubled, and what names it
 * keeps naming it. */
#include <algorithm>
#include <regex>

#include "exchange_engine.h"

namespace {

using namespace exchange_test;

const char kHead[] = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<export source=\"Quelvane\">\n";

/* "\xC3\xBC" is "ü" in UTF-8, "\xFC" in ISO 8859-1. */
std::string repeated(const std::string &text, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; i++)
        out += text;
    return out;
}

/* The records of one account of the test type named by the text: the
 * account (line 3), a rule it owns (4), a rule that goes to it (5), a
 * profile of both (6 and 7), and a contact after them (8). */
std::string documentOf(const std::string &address)
{
    const std::string target =
        "<action>2</action><account_type>TESTNOTE</account_type><address>" + address + "</address>";
    return std::string(kHead) +                                                                      /* 1-2 */
           "<account type=\"TESTNOTE\" address=\"" + address + "\"><comment>new</comment><sends/></account>\n" +
           "<rule type=\"3\" account_type=\"TESTNOTE\" address=\"" + address +
           "\" secs=\"1700000001\" millisecs=\"0\"><name>owned</name>" + target + "<timing type=\"1\"/></rule>\n" +
           "<rule type=\"4\" secs=\"1700000002\" millisecs=\"0\"><name>to it</name>" + target +
           "<timing type=\"1\"/></rule>\n" +
           "<profile  name=\"Away\"><comment>c</comment><elements><element type=\"1\" account_type=\"TESTNOTE\" "
           "address=\"" + address + "\"/>\n" +
           "<element type=\"2\" owner_type=\"3\" account_type=\"TESTNOTE\" address=\"" + address +
           "\" secs=\"1700000001\" millisecs=\"0\"/></elements></profile>\n" +
           "<contact name=\"After\"/>\n" +                                                           /* 8 */
           "</export>\n";
}

std::vector<std::string> sorted(std::vector<std::string> texts)
{
    std::sort(texts.begin(), texts.end());
    return texts;
}

ZQ_Rule_Owner accountOwner(const std::string &address)
{
    ZQ_Rule_Owner owner{};
    owner.type = ZQ_RULE_OWNER_ACCOUNT;
    strcpy(owner.key.account.accountType, kType);
    strcpy(owner.key.account.address, address.c_str());
    return owner;
}

ZQ_Rule_Owner userOwner()
{
    ZQ_Rule_Owner owner{};
    owner.type = ZQ_RULE_OWNER_USER;
    return owner;
}

class ImportKeys : public ExchangeEngine {
protected:
    /* The administrator's accounts by their stored addresses, with the
     * type before those of another type than the test's. */
    std::vector<std::string> accounts()
    {
        std::vector<std::string> out;
        std::string type, address;
        walk(
            [&](uint32_t mode, ZQ_Res_Handle *h) -> ZQ_RS {
                const char *t = nullptr, *a = nullptr;
                ZQ_RS rs = ZQ_Engine_AccountFind(admin, nullptr, type.c_str(), address.c_str(),
                                                 mode == ZQ_ENGINE_FIND_FIRST ? ZQ_ENGINE_FIND_SCAN : mode, nullptr,
                                                 &t, &a, nullptr, nullptr, h);
                if (rs == ZQ_RSNoError) {
                    type = t;
                    address = a;
                }
                return rs;
            },
            [&](ZQ_Res_Handle h) {
                out.push_back(type == kType ? address : type + " " + address);
                ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
            });
        return out;
    }
    /* The comment of the administrator's account, "" when it is not there. */
    std::u16string accountComment(const std::string &address)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_Engine_TableAccountEntry *info = nullptr;
        if (ZQ_Engine_AccountFind(admin, nullptr, kType, address.c_str(), ZQ_ENGINE_FIND_EXACT, nullptr, nullptr,
                                  nullptr, &info, nullptr, &h) != ZQ_RSNoError)
            return u"";
        const std::u16string comment = info->comment;
        ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
        return comment;
    }
    /* The administrator's rules as "owner address|target address|name",
     * sorted. */
    std::vector<std::string> rules()
    {
        std::vector<std::string> out;
        ZQ_Rule_Owner owner{};
        ZQ_Time time{0, 0};
        walk(
            [&](uint32_t mode, ZQ_Res_Handle *h) -> ZQ_RS {
                ZQ_Rule *info = nullptr;
                ZQ_RS rs = ZQ_Engine_RuleFind(admin, nullptr, &owner, &time,
                                              mode == ZQ_ENGINE_FIND_FIRST ? ZQ_ENGINE_FIND_SCAN : mode, nullptr,
                                              &owner, &time, &info, h);
                if (rs == ZQ_RSNoError) {
                    std::string name;
                    for (const ZQ_WCHAR *c = info->name; *c != 0; c++)
                        name.push_back(static_cast<char>(*c));
                    out.push_back(std::string(owner.type == ZQ_RULE_OWNER_ACCOUNT ? owner.key.account.address : "") +
                                  "|" + info->address + "|" + name);
                }
                return rs;
            },
            [&](ZQ_Res_Handle h) { ZQ_Engine_RuleRelease(h, ZQ_ENGINE_RELEASE_ABANDON, nullptr); });
        return sorted(out);
    }
    /* The elements of the administrator's profile "Away" as "1 address"
     * (an account) or "2 owner's address" (a rule). */
    std::vector<std::string> elements()
    {
        std::vector<std::string> out;
        ZQ_Res_Handle p{0, 0};
        if (ZQ_Engine_ProfileFind(admin, nullptr, u"Away", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &p) !=
            ZQ_RSNoError)
            return {"no profile"};
        ZQ_Engine_TableProfileRef key{};
        for (uint32_t mode = ZQ_ENGINE_FIND_FIRST;; mode = ZQ_ENGINE_FIND_NEXT) {
            ZQ_Engine_TableProfileRef ref;
            ZQ_Res_Handle e{0, 0};
            if (ZQ_Engine_ProfileElemFind(p, &key, mode, &ref, nullptr, &e) != ZQ_RSNoError)
                break;
            out.push_back(ref.type == ZQ_ENGINE_PROFILE_REF_ACCOUNT
                              ? "1 " + std::string(ref.elem.account.address)
                              : "2 " + std::string(ref.elem.rule.owner.key.account.address));
            key = ref;
            ZQ_Engine_ProfileElemRelease(e, ZQ_ENGINE_RELEASE_ABANDON);
        }
        ZQ_Engine_ProfileRelease(p, ZQ_ENGINE_RELEASE_ABANDON);
        return out;
    }
    /* The records of documentOf(address) as an earlier build's import
     * stored them: every key the document's UTF-8 bytes. */
    void storedByAnEarlierImport(const std::string &address)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_Engine_TableAccountEntry *account = nullptr;
        ASSERT_EQ(ZQ_Engine_AccountFind(admin, nullptr, kType, address.c_str(), ZQ_ENGINE_FIND_NEW, nullptr, nullptr,
                                        nullptr, &account, nullptr, &h),
                  ZQ_RSNoError);
        account->flags = ZQ_ENGINE_ACCOUNT_SENDS;
        account->inactive = 1;
        ASSERT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
        const struct {
            ZQ_Rule_Owner owner;
            int32_t secs;
            const char16_t *name;
        } made[] = {{accountOwner(address), 1700000001, u"owned"}, {userOwner(), 1700000002, u"to it"}};
        for (const auto &m : made) {
            ZQ_Rule *rule = nullptr;
            const ZQ_Time time{m.secs, 0};
            ASSERT_EQ(ZQ_Engine_RuleFind(admin, nullptr, &m.owner, &time, ZQ_ENGINE_FIND_NEW, nullptr, nullptr,
                                         nullptr, &rule, &h),
                      ZQ_RSNoError);
            memcpy(rule->name, m.name, std::char_traits<char16_t>::length(m.name) * 2);
            rule->action = ZQ_RULE_ACTION_NOTIFY;
            rule->timing = ZQ_RULE_TIMING_IMMEDIATE;
            rule->inactive = 1;
            strcpy(rule->accountType, kType);
            strcpy(rule->address, address.c_str());
            ASSERT_EQ(ZQ_Engine_RuleRelease(h, ZQ_ENGINE_RELEASE_COMMIT, nullptr), ZQ_RSNoError);
        }
        ZQ_Engine_TableProfileEntry *profile = nullptr;
        ASSERT_EQ(ZQ_Engine_ProfileFind(admin, nullptr, u"Away", ZQ_ENGINE_FIND_NEW, nullptr, nullptr, &profile, &h),
                  ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_ProfileRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_ProfileFind(admin, nullptr, u"Away", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &h),
                  ZQ_RSNoError);
        ZQ_Engine_TableProfileRef refs[2]{};
        refs[0].type = ZQ_ENGINE_PROFILE_REF_ACCOUNT;
        strcpy(refs[0].elem.account.accountType, kType);
        strcpy(refs[0].elem.account.address, address.c_str());
        refs[1].type = ZQ_ENGINE_PROFILE_REF_RULE;
        refs[1].elem.rule.owner = accountOwner(address);
        refs[1].elem.rule.time = {1700000001, 0};
        for (const auto &ref : refs) {
            ZQ_Engine_TableProfileRef found;
            ZQ_Engine_TableProfElemEntry *elem = nullptr;
            ZQ_Res_Handle e{0, 0};
            ASSERT_EQ(ZQ_Engine_ProfileElemFind(h, &ref, ZQ_ENGINE_FIND_NEW, &found, &elem, &e), ZQ_RSNoError);
            elem->active = 1;
            ASSERT_EQ(ZQ_Engine_ProfileElemRelease(e, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
        }
        ZQ_Engine_ProfileRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
    }
};

/* The errors without their columns: "line text". */
std::vector<std::string> placed(const std::vector<std::string> &errors)
{
    std::vector<std::string> out;
    for (const std::string &e : errors)
        out.push_back(std::regex_replace(e, std::regex("^(\\d+):\\d+ "), "$1 "));
    return out;
}

const char kBeyond[] = "cannot be kept as typed: an account's address takes only the characters of ISO 8859-1 "
                       "(Latin-1), and \xE2\x80\x9C";

TEST_F(ImportKeys, EachKeyIsKeptAsThePagesKeepItOrItsRecordIsRefusedAlone)
{
    const std::string umlauts120 = repeated("Nachricht ", 11) + repeated("\xC3\xBC", 10); /* 130 bytes of UTF-8 */
    const struct Case {
        const char *label;
        std::string address; /* as the document has it */
        std::string stored;  /* as the pages keep it; "" when refused */
        std::string reason;  /* why it is refused */
    } cases[] = {
        {"ASCII", "news-desk", "news-desk", ""},
        {"ISO 8859-1", "Nachrichten f\xC3\xBCr B\xC3\xBCro", "Nachrichten f\xFCr B\xFC" "ro", ""},
        {"ISO 8859-1 at both ends", "\xC2\xA0\xC3\xBF", "\xA0\xFF", ""},
        {"120 characters, 130 bytes of UTF-8", umlauts120, repeated("Nachricht ", 11) + repeated("\xFC", 10), ""},
        {"127 characters, as many as kept", repeated("a", 117) + repeated("\xC3\xBC", 10),
         repeated("a", 117) + repeated("\xFC", 10), ""},
        {"beyond ISO 8859-1", "\xD0\x9D\xD0\xBE\xD0\xB2\xD0\xBE\xD1\x81\xD1\x82\xD0\xB8", "",
         std::string("the address ") + kBeyond + "\xD0\x9D\xE2\x80\x9D is not one of them"},
        {"beyond the first plane", "feed \xF0\x9F\x93\xB0", "",
         std::string("the address ") + kBeyond + "\xF0\x9F\x93\xB0\xE2\x80\x9D is not one of them"},
        {"the euro sign of windows-1252", "\xE2\x82\xAC", "",
         std::string("the address ") + kBeyond + "\xE2\x82\xAC\xE2\x80\x9D is not one of them"},
        {"128 characters", repeated("\xC3\xBC", 128), "", "the address is longer than 127 characters"},
    };
    int serial = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        /* Every other document fed in chunks of 5 bytes. */
        const size_t chunk = serial % 2 == 0 ? 0 : 5;
        openDatabase("keys" + std::to_string(++serial) + ".db");
        const Imported got = importDoc(admin, documentOf(c.address), chunk, 1, 0);
        EXPECT_EQ(got.write, ZQ_RSNoError);
        EXPECT_EQ(got.finish, ZQ_RSNoError) << "the import goes on";
        bool afterThere = false;
        ZQ_Res_Handle h{0, 0};
        if (ZQ_Engine_ContactFind(admin, nullptr, u"After", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr,
                                  nullptr, &h) == ZQ_RSNoError) {
            afterThere = true;
            ZQ_Engine_ContactRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
        }
        EXPECT_TRUE(afterThere) << "the record after it came in";
        if (!c.stored.empty()) {
            EXPECT_EQ(got.errors, std::vector<std::string>{});
            EXPECT_EQ(std::vector<uint32_t>(got.counts, got.counts + 5), (std::vector<uint32_t>{0, 1, 1, 2, 1}));
            EXPECT_EQ(accounts(), std::vector<std::string>{c.stored});
            EXPECT_EQ(rules(), sorted({"|" + c.stored + "|to it", c.stored + "|" + c.stored + "|owned"}));
            EXPECT_EQ(elements(), (std::vector<std::string>{"1 " + c.stored, "2 " + c.stored}));
            /* The export writes the text of the document again. */
            const std::string moved = exportAll(admin, false);
            EXPECT_NE(moved.find("<account type=\"TESTNOTE\" address=\"" + c.address + "\">"), std::string::npos)
                << moved;
            continue;
        }
        const std::string named = c.address.size() <= 160 ? c.address : "";
        const std::vector<std::string> refused = {
            "3 the TESTNOTE account \"" + named,
            "4 the rule of the TESTNOTE account \"" + named,
            "5 the rule \"to it\" (to the TESTNOTE account \"" + named,
            "6 the element of the profile \"Away\" naming the TESTNOTE account \"" + named,
            "7 the element of the profile \"Away\" naming a rule of the TESTNOTE account \"" + named,
        };
        const std::vector<std::string> errors = placed(got.errors);
        ASSERT_EQ(errors.size(), refused.size()) << ::testing::PrintToString(got.errors);
        const std::string why = " was not imported: " + c.reason;
        for (size_t i = 0; i < errors.size(); i++) {
            EXPECT_EQ(errors[i].rfind(refused[i], 0), 0u) << errors[i];
            ASSERT_GT(errors[i].size(), why.size());
            EXPECT_EQ(errors[i].substr(errors[i].size() - why.size()), why) << errors[i];
        }
        EXPECT_EQ(std::vector<uint32_t>(got.counts, got.counts + 5), (std::vector<uint32_t>{0, 1, 0, 0, 1}));
        EXPECT_EQ(accounts(), std::vector<std::string>{}) << "nothing stored, neither as written nor cut";
        EXPECT_EQ(rules(), std::vector<std::string>{});
        EXPECT_EQ(elements(), std::vector<std::string>{});
    }
}

/* An account type beyond ISO 8859-1 refuses its account the same way. */
TEST_F(ImportKeys, AnAccountTypeBeyondIsoLatin1IsRefusedWithTheReason)
{
    const Imported got = importDoc(admin, std::string(kHead) +
                                              "<account type=\"T\xD0\x81ST\" address=\"a\"><sends/></account>\n"
                                              "<account type=\"TESTNOTE\" address=\"b\"><sends/></account>\n"
                                              "</export>\n",
                                   0, 1);
    EXPECT_EQ(got.finish, ZQ_RSNoError);
    EXPECT_EQ(placed(got.errors),
              std::vector<std::string>{"3 the T\xD0\x81ST account \"a\" was not imported: the type cannot be kept as "
                                       "typed: an account's type takes only the characters of ISO 8859-1 "
                                       "(Latin-1), and \xE2\x80\x9C\xD0\x81\xE2\x80\x9D is not one of them"});
    EXPECT_EQ(accounts(), std::vector<std::string>{"b"});
}

/* Records an earlier build's import stored under the document's UTF-8
 * bytes, the same document imported again: each is updated, none
 * doubled, and what names the account names it still; a record beyond
 * ISO 8859-1 stored so is updated too. Where the installation holds both
 * forms, the one the pages keep is updated. */
TEST_F(ImportKeys, WhatAnEarlierImportStoredIsUpdatedNotDoubled)
{
    const struct Case {
        const char *label;
        std::string address; /* as the document has it and the earlier import stored it */
    } cases[] = {
        {"ISO 8859-1", "Nachrichten f\xC3\xBCr B\xC3\xBCro"},
        {"120 characters of 127 bytes", repeated("a", 107) + repeated("\xC3\xBC", 10)},
        {"beyond ISO 8859-1", "\xD0\x9D\xD0\xBE\xD0\xB2\xD0\xBE\xD1\x81\xD1\x82\xD0\xB8"},
    };
    int serial = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        openDatabase("earlier" + std::to_string(++serial) + ".db");
        storedByAnEarlierImport(c.address);
        for (int round = 1; round <= 2; round++) {
            SCOPED_TRACE(round);
            const Imported got = importDoc(admin, documentOf(c.address), 0, 1, 0);
            ASSERT_EQ(got.finish, ZQ_RSNoError) << (got.errors.empty() ? "" : got.errors[0]);
            EXPECT_EQ(got.errors, std::vector<std::string>{});
            EXPECT_EQ(std::vector<uint32_t>(got.counts, got.counts + 5), (std::vector<uint32_t>{0, 1, 1, 2, 1}));
            EXPECT_EQ(accounts(), std::vector<std::string>{c.address}) << "the one stored, not a second";
            EXPECT_EQ(accountComment(c.address), u"new") << "updated";
            EXPECT_EQ(rules(), sorted({"|" + c.address + "|to it", c.address + "|" + c.address + "|owned"}));
            EXPECT_EQ(elements(), (std::vector<std::string>{"1 " + c.address, "2 " + c.address}));
        }
    }

    /* Both forms stored: the one the pages keep is updated, the other is
     * left as it is. */
    openDatabase("both.db");
    const std::string utf8 = cases[0].address, latin1 = "Nachrichten f\xFCr B\xFC" "ro";
    storedByAnEarlierImport(utf8);
    ZQ_Res_Handle h{0, 0};
    ZQ_Engine_TableAccountEntry *account = nullptr;
    ASSERT_EQ(ZQ_Engine_AccountFind(admin, nullptr, kType, latin1.c_str(), ZQ_ENGINE_FIND_NEW, nullptr, nullptr,
                                    nullptr, &account, nullptr, &h),
              ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    const Imported got = importDoc(admin, documentOf(utf8), 0, 1, 0);
    ASSERT_EQ(got.finish, ZQ_RSNoError) << (got.errors.empty() ? "" : got.errors[0]);
    EXPECT_EQ(accountComment(latin1), u"new");
    EXPECT_EQ(accountComment(utf8), u"") << "left as it is";
    EXPECT_EQ(accounts().size(), 2u);
    /* The rule owned by the account was stored under the other form: that
     * one is updated. The rule to it goes to the account the pages keep. */
    EXPECT_EQ(rules(), sorted({"|" + latin1 + "|to it", utf8 + "|" + latin1 + "|owned"}));
}

}  // namespace
