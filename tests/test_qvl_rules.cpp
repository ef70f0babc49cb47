/* The default site's rules page "/rules" through the running host: "qvl -d"
 * with the stores on the database module, the test account type and the
 * scripting module with the scripts of js/ in the source tree. alice, her
 * account, her contact Carol and one rule are stored beforehand through
 * the engine library in this process; the page lists her rules and adds,
 * changes and deletes them through forms posted over real sockets (a
 * refused form comes back as typed, a deletion is confirmed first), and
 * what it stored is read back through the engine library after the host
 * has stopped. A sender address beyond ASCII is listed as written, that of
 * a rule an earlier build stored in Latin-1 too, and each rule is changed
 * and deleted through its forms; what is stored stays as it was, and a
 * message from the sender still meets the rule. A real browser (chromium,
 * headless) shows the list. */
#include <string.h>

#include <regex>

#include "page_forms.h"
#include "qvl_host.h"
#include "zq_account.h"
#include "zq_address.h"
#include "zq_contact.h"
#include "zq_queue.h"
#include "zq_received_event.h"
#include "zq_rule_store.h"
#include "zq_table.h"

namespace {

using namespace store_test;

const char kModules[] = "<database><file type='string' value='rules.db'/></database>"
                        "<users><admin_password type='wstring' value='secret'/></users>";
const char kAlice[] = "Authorization: Basic YWxpY2U6cHc=\r\n"; /* alice:pw */
const ZQ_Time kMorningKey = {1000, 5};

/* A stored rule: its owner, key time and record. */
struct Stored {
    ZQ_Rule_Owner owner;
    ZQ_Time time;
    ZQ_Rule rule;
};

class QvlRules : public QvlHost {
protected:
    QvlRules()
        : QvlHost({ZQ_SQLITE_MODULE, ZQ_USER_MODULE, ZQ_ACCOUNT_MODULE, ZQ_CONTACT_MODULE, ZQ_RULE_MODULE,
                   ZQ_JOURNAL_MODULE, ZQ_QUEUE_MODULE, ZQ_ACCT_TEST_MODULE})
    {
    }
    void SetUp() override
    {
        QvlHost::SetUp();
        configure(kModules);
        admin = startWithAlice();
        ZQ_Res_Handle h{0, 0};
        ASSERT_EQ(ZQ_Engine_AccountFind(admin, u"alice", "TESTNOTE", "555-0100", ZQ_ENGINE_FIND_NEW, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, &h),
                  ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_AccountFind(admin, u"alice", "TESTNOTE", "555-0199", ZQ_ENGINE_FIND_NEW, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, &h),
                  ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_ContactFind(admin, u"alice", u"Carol", ZQ_ENGINE_FIND_NEW, nullptr, nullptr, nullptr,
                                        nullptr, &h),
                  ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_ContactRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
        /* A default rule at 08:00 and 17:00, named with markup. */
        ZQ_Rule_Owner owner;
        memset(&owner, 0, sizeof owner);
        owner.type = ZQ_RULE_OWNER_USER;
        ZQ_Rule *rule = nullptr;
        ASSERT_EQ(ZQ_Engine_RuleFind(admin, u"alice", &owner, &kMorningKey, ZQ_ENGINE_FIND_NEW, nullptr, nullptr,
                                     nullptr, &rule, &h),
                  ZQ_RSNoError);
        const std::u16string name = u"Morning <digest>";
        memcpy(rule->name, name.c_str(), (name.size() + 1) * sizeof(ZQ_WCHAR));
        rule->action = ZQ_RULE_ACTION_NOTIFY;
        strcpy(rule->accountType, "TESTNOTE");
        strcpy(rule->address, "555-0100");
        rule->timing = ZQ_RULE_TIMING_AT;
        rule->timesCount = 2;
        rule->times[0] = 480;
        rule->times[1] = 1020;
        ASSERT_EQ(ZQ_Engine_RuleRelease(h, ZQ_ENGINE_RELEASE_COMMIT, nullptr), ZQ_RSNoError);
        stopEngine();
        defaultSite();
    }
    /* Posts the form as the page of the referer (this site's by default)
     * would. */
    std::string postForm(const std::string &form, const std::string &referer = "http://127.0.0.1/rules")
    {
        return post(kAlice, "/rules", form, referer);
    }
    /* The key fields of the first row whose owner cell says owner, as a
     * form body ("type=..&secs=..&microsecs=..&key1=..&key2=.."; the key
     * texts hold no character that needs escaping here). */
    static std::string keyOf(const std::string &page, const std::string &owner)
    {
        const size_t row = page.find("<tr class='rule'><td>" + owner + "</td>");
        if (row == std::string::npos)
            return "";
        const std::string rest = page.substr(row, page.find("</form>", row) - row);
        std::string out;
        std::smatch m;
        for (const char *name : {"type", "secs", "microsecs", "key1", "key2"}) {
            std::regex field(std::string("name='") + name + "' value='([A-Za-z0-9.-]*)'");
            if (std::regex_search(rest, m, field))
                out += (out.empty() ? "" : "&") + std::string(name) + "=" + m[1].str();
        }
        return out;
    }
    /* alice's rules as the engine reads them, by owner type. */
    std::vector<Stored> stored()
    {
        std::vector<Stored> out;
        for (int32_t type = ZQ_RULE_OWNER_ADDRESS; type <= ZQ_RULE_OWNER_USER; type++) {
            ZQ_Rule_Owner key;
            memset(&key, 0, sizeof key);
            key.type = type;
            ZQ_Time time = {0, 0};
            for (uint32_t mode = ZQ_ENGINE_FIND_FIRST;; mode = ZQ_ENGINE_FIND_NEXT) {
                Stored s;
                ZQ_Rule *info = nullptr;
                ZQ_Res_Handle h{0, 0};
                if (ZQ_Engine_RuleFindType(admin, u"alice", &key, &time, mode, nullptr, &s.owner, &s.time, &info,
                                           &h) != ZQ_RSNoError)
                    break;
                s.rule = *info;
                EXPECT_EQ(ZQ_Engine_RuleRelease(h, ZQ_ENGINE_RELEASE_ABANDON, nullptr), ZQ_RSNoError);
                out.push_back(s);
                key = s.owner;
                time = s.time;
            }
        }
        return out;
    }
    ZQ_Res_Handle admin{0, 0};
};

TEST_F(QvlRules, ListAddChangeAndDeleteThroughForms)
{
    startHost();
    EXPECT_EQ(code(get("/rules")), "401");
    std::string r = get("/rules", kAlice);
    ASSERT_EQ(statusLine(r).substr(9), "200 OK") << r << readFile(dir / "host.out");
    EXPECT_NE(r.find("<h1 id='title'>Rules of alice</h1>"), std::string::npos) << r;
    /* Every field has its label; her own accounts that send are offered
     * as targets. */
    EXPECT_NE(r.find("<label>Send through <select name='target'><option value=''></option>"
                     "<option value='TESTNOTE|555-0100'>TESTNOTE 555-0100</option>"
                     "<option value='TESTNOTE|555-0199'>TESTNOTE 555-0199</option></select>"),
              std::string::npos)
        << r;
    EXPECT_NE(r.find("<label><input type='checkbox' name='contacts_only' value='1'> Contacts only</label>"),
              std::string::npos)
        << r;
    EXPECT_EQ(r.find("placeholder"), std::string::npos) << r;
    EXPECT_NE(r.find("<td>Morning &lt;digest&gt;</td><td>Notify</td><td>TESTNOTE 555-0100</td><td>At fixed times</td>"
                     "<td>08:00, 17:00</td><td>active</td>"),
              std::string::npos)
        << r;
    const std::string target = "&action=2&target=TESTNOTE%7C555-0100";
    /* A rule of every owner kind and every timing. */
    const struct {
        std::string form, message;
    } adds[] = {
        {"op=add&owner=user&name=Now" + target + "&timing=1", "Rule added."},
        {"op=add&owner=contact&owner_contact=Carol&name=Carol+later" + target + "&timing=2&delay=15&contacts_only=1",
         "Rule added."},
        {"op=add&owner=address&owner_address_type=1&owner_address=carol%40example.org&name=Lunch" + target +
             "&timing=3&times=12%3A30+07%3A05%2C12%3A30",
         "Rule added."},
        {"op=add&owner=account&owner_account_type=TESTNOTE&owner_address=555-0100&name=Quiet&action=1&timing=1",
         "Rule added."},
        {"op=add&owner=user&name=Bad" + target + "&timing=3&times=25%3A00", "Not done: not a time of day: 25:00"},
        {"op=add&owner=user&name=Bad&action=2&target=NOPE%7C1&timing=1", "Not done: no such account type: NOPE"},
        {"op=add&owner=user&name=Bad&action=2&target=&timing=1",
         "Not done: choose the account the rule sends through"},
        {"op=add&owner=contact&owner_contact=Nobody&name=Bad" + target + "&timing=1", "Not done: no such contact"},
        {"op=add&owner=user&name=Bad" + target + "&timing=2&delay=0",
         "Not done: delay must be a whole number from 1 to 1439"},
        {"op=add&owner=user&name=Bad&action=2&target=TESTNOTE%7C555-0777&timing=1",
         "Not done: you have no TESTNOTE account 555-0777"},
    };
    for (const auto &a : adds) {
        r = postForm(a.form);
        EXPECT_EQ(code(r), a.message.rfind("Rule", 0) == 0 ? "200" : "400") << a.form << "\n" << r;
        EXPECT_EQ(message(r), a.message) << a.form;
    }
    EXPECT_NE(r.find("<td>Sender address</td><td>carol@example.org</td><td>Lunch</td><td>Notify</td>"
                     "<td>TESTNOTE 555-0100</td><td>At fixed times</td><td>07:05, 12:30</td>"),
              std::string::npos)
        << r;
    EXPECT_NE(r.find("<td>Contact</td><td>Carol</td><td>Carol later</td><td>Notify</td><td>TESTNOTE 555-0100</td>"
                     "<td>Delayed</td><td>after 15 min</td>"),
              std::string::npos)
        << r;
    /* A refused form comes back as typed, with the reason beside it. */
    r = postForm("op=add&owner=address&owner_address_type=1&owner_address=dave%40example.org&name=Typed" + target +
                 "&timing=3&times=25%3A00&contacts_only=1");
    EXPECT_NE(r.find("<h2>New rule</h2><p id='message' class='error'>Not done: not a time of day: 25:00</p>"
                     "<form method='post' action='/rules' id='add'>"),
              std::string::npos)
        << r;
    const std::string added = r.substr(r.find("id='add'>"));
    for (const char *typed : {"value='Typed'", "value='dave@example.org'", "value='25:00'",
                              "<option value='TESTNOTE|555-0100' selected>", "<option value='address' selected>",
                              "<option value='1' selected>E-mail</option>",
                              "name='contacts_only' value='1' checked"})
        EXPECT_NE(added.find(typed), std::string::npos) << typed << "\n" << added;
    r = postForm("op=change&type=4&secs=1000&microsecs=5&name=Changed&action=2&target=&timing=1");
    EXPECT_NE(r.find("<details open><summary>Change</summary><p id='message' class='error'>Not done: choose the "
                     "account the rule sends through</p>"),
              std::string::npos)
        << r;
    EXPECT_NE(r.find("value='Changed'"), std::string::npos) << r;
    /* The morning rule becomes a delayed forward, inactive; the account's
     * ignore rule goes once the deletion is confirmed. */
    r = postForm("op=change&type=4&secs=1000&microsecs=5&name=Evening&action=3&target=TESTNOTE%7C555-0199"
                 "&timing=2&delay=30&inactive=1");
    EXPECT_EQ(message(r), "Rule changed.") << r;
    const std::string quiet = keyOf(r, "Receiving account");
    ASSERT_FALSE(quiet.empty()) << r;
    r = postForm("op=delete&" + quiet);
    EXPECT_EQ(code(r), "200") << r;
    EXPECT_NE(r.find("<p id='question'>Delete the rule?"), std::string::npos) << r;
    EXPECT_NE(r.find("<input type='hidden' name='confirm' value='yes'>"), std::string::npos) << r;
    EXPECT_NE(get("/rules", kAlice).find("<td>Receiving account</td>"), std::string::npos) << "not yet deleted";
    r = postForm("op=delete&" + quiet + "&confirm=yes");
    EXPECT_EQ(message(r), "Rule deleted.") << r;
    EXPECT_EQ(r.find("<td>Receiving account</td>"), std::string::npos) << r;
    r = postForm("op=delete&" + quiet + "&confirm=yes");
    EXPECT_EQ(message(r), "Not done: no such rule") << r;
    r = postForm("op=change&type=4&secs=1000&microsecs=5&name=" + std::string(63, 'n') + target + "&timing=1");
    EXPECT_EQ(message(r), "Not done: the name is too long") << r;
    /* Forms posted from elsewhere change nothing. */
    for (const std::string &referer : {std::string(), std::string("http://evil.example/rules"),
                                       std::string("http://127.0.0.1.evil.example/"), std::string("null")}) {
        r = postForm("op=add&owner=user&name=Forged" + target + "&timing=1", referer);
        EXPECT_EQ(code(r), "403") << referer << "\n" << r;
    }
    stopHost();

    /* What the store holds. */
    startEngine(false);
    admin = signedOn(u"Administrator", u"secret");
    const std::vector<Stored> rules = stored();
    ASSERT_EQ(rules.size(), 4u);
    /* Address: Lunch at 07:05 and 12:30. */
    EXPECT_EQ(rules[0].owner.type, ZQ_RULE_OWNER_ADDRESS);
    EXPECT_STREQ(rules[0].owner.key.address.address, "carol@example.org");
    EXPECT_EQ(rules[0].rule.timing, ZQ_RULE_TIMING_AT);
    ASSERT_EQ(rules[0].rule.timesCount, 2u);
    EXPECT_EQ(rules[0].rule.times[0], 425u);
    EXPECT_EQ(rules[0].rule.times[1], 750u);
    /* Contact: Carol, 15 minutes later, contacts only. */
    EXPECT_EQ(rules[1].owner.type, ZQ_RULE_OWNER_CONTACT);
    EXPECT_EQ(std::u16string(rules[1].owner.key.contact), u"Carol");
    EXPECT_EQ(rules[1].rule.timing, ZQ_RULE_TIMING_DELAY);
    EXPECT_EQ(rules[1].rule.timesCount, 1u);
    EXPECT_EQ(rules[1].rule.times[0], 15u);
    EXPECT_EQ(rules[1].rule.contactsOnly, 1);
    /* Default: the changed morning rule (key time 1000.000005), then Now. */
    EXPECT_EQ(rules[2].owner.type, ZQ_RULE_OWNER_USER);
    EXPECT_EQ(rules[2].time.secs, kMorningKey.secs);
    EXPECT_EQ(std::u16string(rules[2].rule.name), u"Evening");
    EXPECT_EQ(rules[2].rule.action, ZQ_RULE_ACTION_FORWARD);
    EXPECT_STREQ(rules[2].rule.address, "555-0199");
    EXPECT_EQ(rules[2].rule.timing, ZQ_RULE_TIMING_DELAY);
    EXPECT_EQ(rules[2].rule.timesCount, 1u);
    EXPECT_EQ(rules[2].rule.times[0], 30u);
    EXPECT_EQ(rules[2].rule.inactive, 1);
    EXPECT_EQ(std::u16string(rules[3].rule.name), u"Now");
    EXPECT_EQ(rules[3].rule.timing, ZQ_RULE_TIMING_IMMEDIATE);
    EXPECT_EQ(rules[3].rule.timesCount, 0u);
    EXPECT_STREQ(rules[3].rule.accountType, "TESTNOTE");
}

/* A rule of a sender address beyond ASCII, made on the page, is listed as
 * written (its address is kept in UTF-8, as the Address class keeps it);
 * so is that of a rule an earlier build stored in Latin-1 (a byte a
 * character). Each is changed or deleted through the forms of its row, and
 * the one made on the page still meets a message from its sender. */
TEST_F(QvlRules, ASendersAddressIsListedAsWritten)
{
    /* "jörg@example.de" as an earlier build's page stored it. */
    const std::string kLatin1 = "j\xF6rg@example.de";
    startEngine(false);
    admin = signedOn(u"Administrator", u"secret");
    {
        ZQ_Rule_Owner owner;
        memset(&owner, 0, sizeof owner);
        owner.type = ZQ_RULE_OWNER_ADDRESS;
        owner.key.address.addressType = ZQ_ADDRESS_EMAIL;
        strcpy(owner.key.address.address, kLatin1.c_str());
        const ZQ_Time key = {2000, 0};
        ZQ_Rule *rule = nullptr;
        ZQ_Res_Handle h{0, 0};
        ASSERT_EQ(ZQ_Engine_RuleFind(admin, u"alice", &owner, &key, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, nullptr,
                                     &rule, &h),
                  ZQ_RSNoError);
        const std::u16string name = u"J\u00f6rg";
        memcpy(rule->name, name.c_str(), (name.size() + 1) * sizeof(ZQ_WCHAR));
        rule->action = ZQ_RULE_ACTION_STOP;
        rule->timing = ZQ_RULE_TIMING_IMMEDIATE;
        ASSERT_EQ(ZQ_Engine_RuleRelease(h, ZQ_ENGINE_RELEASE_COMMIT, nullptr), ZQ_RSNoError);
    }
    stopEngine();
    startHost();

    std::string r = postForm("op=add&owner=address&owner_address_type=1&owner_address=m%C3%BCller%40example.de"
                             "&name=M%C3%BCller&action=2&target=TESTNOTE%7C555-0199&timing=1");
    ASSERT_EQ(message(r), "Rule added.") << r << readFile(dir / "host.out");
    const struct {
        std::string shown, name;
    } listed[] = {
        {"m\xC3\xBCller@example.de", "M\xC3\xBCller"},
        {"j\xC3\xB6rg@example.de", "J\xC3\xB6rg"},
    };
    r = get("/rules", kAlice);
    for (const auto &l : listed)
        EXPECT_TRUE(has(r, "<tr class='rule'><td>Sender address</td><td>" + l.shown + "</td><td>" + l.name + "</td>"))
            << l.shown << "\n" << r;
    EXPECT_FALSE(has(r, "<td>m\xC3\x83")) << "UTF-8 shown a byte to a character\n" << r;

    /* The forms of a row act on its rule: the page's rule is renamed, the
     * earlier build's deleted once confirmed. */
    const auto rowForm = [&](const std::string &page, const std::string &shown, const std::string &cls) {
        const size_t row = page.find("<td>Sender address</td><td>" + shown + "</td>");
        EXPECT_NE(row, std::string::npos) << shown << "\n" << page;
        const std::string rest = page.substr(row == std::string::npos ? 0 : row);
        for (const page_forms::Form &f : page_forms::formsOf(rest, "/rules"))
            if (has(f.tag, "class='" + cls + "'"))
                return f.fields;
        ADD_FAILURE() << "no " << cls << " form for " << shown;
        return page_forms::Fields();
    };
    r = postForm(page_forms::encoded(page_forms::with(rowForm(r, listed[0].shown, "change"), "name", "M\xC3\xBCller 2")));
    EXPECT_EQ(message(r), "Rule changed.") << r;
    r = postForm(page_forms::encoded(page_forms::with(rowForm(r, listed[1].shown, "delete"), "confirm", "yes")));
    EXPECT_EQ(message(r), "Rule deleted.") << r;
    EXPECT_TRUE(has(r, "<td>Sender address</td><td>" + listed[0].shown + "</td><td>M\xC3\xBCller 2</td>")) << r;
    EXPECT_FALSE(has(r, listed[1].shown)) << r;
    stopHost();

    /* The store holds the address as the page made it, and a message from
     * the sender meets the rule: its notification is queued on the target
     * account. */
    startEngine(false);
    admin = signedOn(u"Administrator", u"secret");
    const std::vector<Stored> rules = stored();
    ASSERT_FALSE(rules.empty());
    EXPECT_EQ(rules[0].owner.type, ZQ_RULE_OWNER_ADDRESS);
    EXPECT_STREQ(rules[0].owner.key.address.address, "m\xC3\xBCller@example.de");
    EXPECT_EQ(std::u16string(rules[0].rule.name), u"M\u00fcller 2");
    EXPECT_EQ(rules[1].owner.type, ZQ_RULE_OWNER_USER) << "the earlier build's rule is gone";
    ZQ_Engine_TableJournalEntry event = received_event::mail("TESTNOTE", u"Hallo", "555-0100");
    strcpy(event.originator, "m\xC3\xBCller@example.de");
    ASSERT_NO_FATAL_FAILURE(received_event::submit(u"alice", &event, {1700000000, 0}));
    ZQ_Time due{}, key = {0, 0};
    ZQ_Engine_TableQueueEntry *info = nullptr;
    ZQ_Res_Handle h{0, 0};
    ASSERT_EQ(ZQ_Engine_QueueFind(admin, u"alice", "TESTNOTE", "555-0199", &key, ZQ_ENGINE_FIND_FIRST, &due, &info,
                                  &h),
              ZQ_RSNoError)
        << "the rule met the message";
    EXPECT_EQ(info->time.secs, 1700000000);
    EXPECT_EQ(info->action, ZQ_RULE_ACTION_NOTIFY);
    EXPECT_EQ(ZQ_Engine_QueueRelease(h, ZQ_ENGINE_RELEASE_ABANDON, nullptr), ZQ_RSNoError);
}

/* The page in chromium: the credentials in the address sign it on, and
 * the document it builds lists the rule with its times. */
TEST_F(QvlRules, AHeadlessBrowserShowsTheRules)
{
    startHost();
    std::string dom;
    EXPECT_TRUE(browserDom("/rules", "alice:pw", &dom)) << readFile(dir / "browser.err");
    EXPECT_NE(dom.find("<h1 id=\"title\">Rules of alice</h1>"), std::string::npos) << dom << readFile(dir / "browser.err");
    EXPECT_NE(dom.find("<td>Morning &lt;digest&gt;</td>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<td>08:00, 17:00</td>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("value=\"08:00, 17:00\""), std::string::npos) << "the change form holds the times\n" << dom;
    stopHost();
}

}  // namespace
