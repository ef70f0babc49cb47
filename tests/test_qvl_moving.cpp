/* A move to another installation as the pages advise it, through the web
 * interface only: "qvl -d" with the stores, the mail and SMTP modules and
 * the default site, a Dovecot POP3 server and an aiosmtpd SMTP server of
 * the test's own. The old installation fetches the mail Dovecot holds and
 * notifies it through a rule; everything is exported, the old installation
 * stops, and the new one imports the document with its accounts and rules
 * inactive. Then the test does what the import's answer says, in its
 * order: the accounts first, on the Accounts page, until each mail account
 * shows its first fetch there; then the rules, on the Rules page. The mail
 * still on the server comes into the new installation's messages and is
 * notified nothing a second time; a mail that comes after is notified once.
 * Forms are found on the pages by what they do and sent as a browser sends
 * them. It waits on the real clock for the mail module's and the queue's
 * own schedules. A second move carries an export of more than 16 MiB
 * (20,001 contacts with notes) and an address typed with characters beyond
 * ASCII, which comes into the new installation byte for byte. An inactive
 * mail account (as every imported one is) is changed on its page and
 * fetches with the change once activated. A document of every kind of
 * record is imported twice, killed at chosen writes and run again, and met
 * by a full disk at chosen writes (under the sync shadow): each time the
 * import completes with every record once, and a full disk is answered
 * with what was stored and leaves no uploaded document once there is room.
 * What a cut import of an earlier build left is taken over by no new
 * profile and mended by importing again. An SMTP address another user's
 * account has is said to be taken, also to a user whose profile applied
 * activates her account of that address (the rest of it applied). A rule
 * with the most fixed times the Rules page takes moves with all of them,
 * and rules ticked "System events only", alone and with the other ticks,
 * move with every tick. A feed "Nachrichten für Büro" and an SMTP account
 * "büro@smtp.test" with a rule through the one and a rule owned by the
 * other move as typed, found and activated by their names as typed, their
 * rules on them; the document imported again over the source leaves each
 * once; a name beyond ISO 8859-1 in the document is refused with the reason
 * and the rest comes in; a feed name of 120 characters, 10 of them
 * umlauts, moves; and the records an earlier build's import stored under
 * the document's UTF-8 bytes are updated by the same document, none
 * doubled. */
#include <algorithm>
#include <map>
#include <regex>

#include "dovecot.h"
#include "page_forms.h"
#include "qvl_host.h"
#include "smtp_peer.h"
#include "zq_account.h"
#include "zq_contact.h"
#include "zq_message.h"
#include "zq_profile.h"
#include "zq_rule_store.h"
#include "zq_sync_shadow.h"

namespace {

using namespace store_test;
using namespace http_client;
using namespace page_forms;

const char kAdmin[] = "Authorization: Basic QWRtaW5pc3RyYXRvcjpNb3ZpbmctcGFzcy0x\r\n"; /* Administrator:Moving-pass-1 */
const char kAlice[] = "Authorization: Basic YWxpY2U6QWxpY2UtcGFzcy0x\r\n";                  /* alice:Alice-pass-1 */

std::string mail(const std::string &subject, const std::string &id)
{
    return "From: Carol <carol@example.org>\r\nTo: Alice <alice@mail.test>\r\nSubject: " + subject +
           "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\nMessage-ID: <" + id + "@example.org>\r\n" +
           store_test::kReportMailBody;
}

/* The subjects of the notifications the SMTP server took, in order, as
 * Python's email package reads them. */
const char kSubject[] = R"(import email, email.policy, sys
m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)
print(str(m['Subject']))
)";

/* The contact element of the document that holds the text. */
std::string contactWith(const std::string &document, const std::string &text)
{
    const size_t at = document.find(text);
    if (at == std::string::npos)
        return "";
    const size_t start = document.rfind("<contact ", at);
    const size_t end = document.find("</contact>", at);
    return start == std::string::npos || end == std::string::npos ? "" : document.substr(start, end + 10 - start);
}

size_t occurrences(const std::string &text, const std::string &what)
{
    size_t n = 0;
    for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; at += what.size())
        n++;
    return n;
}

/* An RSS account's and an SMTP account's address in ISO 8859-1, as typed
 * in a form (the browser sends UTF-8); the same as an earlier build's
 * import stored them (the document's UTF-8 bytes) and the pages show such
 * bytes (each a character of ISO 8859-1). */
const std::string kFeed = "Nachrichten f\xC3\xBCr B\xC3\xBCro", kSmtp = "b\xC3\xBCro@smtp.test";
const std::string kFeedAsBytes = "Nachrichten f\xC3\x83\xC2\xBCr B\xC3\x83\xC2\xBCro";
const std::string kSmtpAsBytes = "b\xC3\x83\xC2\xBCro@smtp.test";

/* Text into a zero-filled key field. */
template <typename C, size_t N>
void put(C (&field)[N], const std::basic_string<C> &text)
{
    ASSERT_LT(text.size(), N);
    std::copy(text.begin(), text.end(), field);
}

/* A document of alice's and bob's records as the export writes them, for
 * the administrator to import: each user with 40 contacts of an e-mail
 * address and a phone number, an account of every type (also of types
 * whose module the host does not load), rules of every owner type with
 * times of day, and a profile of an account and a rule. */
std::string generatedDocument()
{
    std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<export source=\"Quelvane\">\r\n";
    const std::string users[] = {"alice", "bob"};
    for (const std::string &u : users)
        d += "<user name=\"" + u + "\"><comment>moved</comment></user>\r\n";
    auto item = [](int number, const std::string &value) {
        return "<item class=\"4\" category=\"2\" item=\"" + std::to_string(number) +
               "\" instance=\"0\" flags=\"0\">" + value + "</item>";
    };
    int secs = 1700000000;
    for (const std::string &u : users) {
        for (int i = 0; i < 40; i++) {
            const std::string n = std::to_string(i);
            d += "<contact owner=\"" + u + "\" name=\"Contact " + n + "\"><first_name>Carol</first_name><last_name>" +
                 n + "</last_name><items><item class=\"2\" category=\"1\" item=\"1\" instance=\"0\" flags=\"0\">c" + n +
                 "@" + u + ".example</item><item class=\"2\" category=\"1\" item=\"2\" instance=\"0\" flags=\"0\">+3120555" +
                 std::to_string(1000 + i) + "</item></items></contact>\r\n";
        }
        const std::string mail = item(45, "127.0.0.1") + item(48, "1") + item(46, u) + item(47, "secret-" + u) +
                                 item(50, "yes");
        const std::string number = u == "alice" ? "1" : "2";
        const struct {
            const char *type;
            std::string address, flags, items;
        } accounts[] = {
            {"POP3", u + "@pop.test", "<receives/>", mail},
            {"IMAP", u + "@imap.test", "<receives/>", mail},
            {"NNTP", "news." + u, "<receives/>", item(45, "127.0.0.1") + item(54, "10") + item(50, "yes")},
            {"RSS", "feed." + u, "<receives/>", item(40, "http://127.0.0.1:1/feed") + item(91, "UTF-8") + item(50, "no")},
            {"SMTP", u + "@phone.example", "<sends/>", item(45, "127.0.0.1") + item(64, "qvl@mail.test") + item(67, "no")},
            {"AOL", u + "aim", "<receives/><notifies/>", item(46, u) + item(47, "secret-" + u)},
            {"ISDN Voice", "55510" + number, "<receives/>", item(57, "3")},
            {"ISDN Fax", "55520" + number, "<receives/>", item(63, "Fax " + u)},
            {"SMS GSM", "+3161000000" + number, "<notifies/>", item(51, "2")},
        };
        for (const auto &a : accounts)
            d += "<account owner=\"" + u + "\" type=\"" + a.type + "\" address=\"" + a.address + "\"><name>" + a.type +
                 "</name><comment>before the move</comment>" + a.flags + "<items>" + a.items + "</items></account>\r\n";
        const std::string timing = "<timing type=\"3\"><time minutes=\"480\"/><time minutes=\"1020\"/></timing>";
        const std::string target = "<action>2</action><account_type>SMTP</account_type><address>" + u +
                                   "@phone.example</address>";
        const std::string owners[] = {"type=\"4\"", "type=\"2\" contact=\"Contact 1\"",
                                      "type=\"3\" account_type=\"POP3\" address=\"" + u + "@pop.test\"",
                                      "type=\"1\" address_type=\"1\" address=\"c2@" + u + ".example\""};
        const int userRule = secs;
        for (const std::string &owner : owners)
            d += "<rule owner=\"" + u + "\" " + owner + " secs=\"" + std::to_string(secs++) +
                 "\" millisecs=\"0\"><name>Tell " + u + "</name>" + target + timing + "</rule>\r\n";
        d += "<profile owner=\"" + u + "\" name=\"Away\"><comment>on the road</comment><elements>"
             "<element type=\"1\" account_type=\"POP3\" address=\"" + u + "@pop.test\"/>"
             "<element type=\"2\" owner_type=\"4\" secs=\"" + std::to_string(userRule) +
             "\" millisecs=\"0\"/></elements></profile>\r\n";
    }
    return d + "</export>\r\n";
}

class QvlMoving : public QvlHost {
protected:
    QvlMoving() : QvlHost(siteStores({ZQ_EMAIL_MODULE, ZQ_SMTP_MODULE, ZQ_IM_MODULE})) {}
    void SetUp() override
    {
        QvlHost::SetUp();
        installation("old.db");
        defaultSite();
    }
    /* An installation of its own database; the administrator's password
     * configured (the imported one replaces it in the new installation,
     * and is the same). */
    void installation(const std::string &file)
    {
        configure("<database><file type='string' value='" + file +
                  "'/></database><users><admin_password type='wstring' value='Moving-pass-1'/></users>");
    }
    /* An installation whose database and stored files are under data/
     * (where the sync shadow looks). */
    void installationIn(const std::string &file)
    {
        fs::create_directories(dir / "data");
        configure("<database><file type='string' value='data/" + file +
                  "'/></database><personal_files><directory type='string' value='data/file'/></personal_files>"
                  "<users><admin_password type='wstring' value='Moving-pass-1'/></users>");
    }
    /* The administrator's inactive SMTP account "me@phone.example" that
     * the rules of a test send through; the page's answer. */
    std::string addRuleTarget()
    {
        return addAccount("SMTP", {{"address", "me@phone.example"}, {"name", "Phone"}, {"sends", "1"},
                                   {"inactive", "1"}, {"s_id_4_2_45_0", "127.0.0.1"}, {"s_id_4_2_48_0", "2525"},
                                   {"s_id_4_2_64_0", "qvl@mail.test"}, {"s_id_4_2_65_0_2", "Quelvane"},
                                   {"s_id_4_2_67_0", "no"}});
    }
    /* Adds an inactive feed of the name that nothing serves; the page's
     * answer. */
    std::string addFeed(const std::string &name)
    {
        return addAccount("RSS", {{"address", name}, {"name", "Feed"}, {"receives", "1"}, {"inactive", "1"},
                                  {"s_id_4_2_40_0", "http://127.0.0.1:1/feed"}, {"s_id_4_2_50_0", "no"}});
    }
    /* Adds a rule notifying through the SMTP account of the address, owned
     * by the user or (with a feed's name) by that feed; the page's
     * answer. */
    std::string addRule(const std::string &name, const std::string &smtp, const std::string &feed = "")
    {
        Fields typed = {{"name", name}, {"action", "2"}, {"target", "SMTP|" + smtp}};
        if (!feed.empty())
            typed.insert(typed.end(), {{"owner", "account"}, {"owner_account_type", "RSS"}, {"owner_address", feed}});
        return fill("/rules", "/rules", "op", "add", typed);
    }
    /* On the running host: the source installation's feed kFeed, its
     * inactive SMTP account kSmtp, a rule "Tell B\xC3\xBCro" through the
     * SMTP account and a rule "From the feed" owned by the feed through
     * it, each made on its page; the "Download everything" document. */
    std::string latin1Source()
    {
        std::string r = addFeed(kFeed);
        EXPECT_EQ(message(r), "Account added.") << r << readFile(dir / "host.out");
        r = addAccount("SMTP", {{"address", kSmtp}, {"name", "Office"}, {"sends", "1"}, {"inactive", "1"},
                                {"s_id_4_2_45_0", "127.0.0.1"}, {"s_id_4_2_48_0", "2525"},
                                {"s_id_4_2_64_0", "qvl@mail.test"}, {"s_id_4_2_65_0_2", "Quelvane"},
                                {"s_id_4_2_67_0", "no"}});
        EXPECT_EQ(message(r), "Account added.") << r;
        r = addRule("Tell B\xC3\xBCro", kSmtp);
        EXPECT_EQ(message(r), "Rule added.") << r;
        r = addRule("From the feed", kSmtp, kFeed);
        EXPECT_EQ(message(r), "Rule added.") << r;
        r = get("/admin/users/export", kAdmin);
        EXPECT_EQ(code(r), "200") << r;
        return body(r);
    }
    /* The installation's accounts and rules are those of latin1Source(),
     * each once: the accounts listed as stored (feed and smtp, as the
     * pages show them), the rules with their owner and target accounts. */
    void expectLatin1Records(const std::string &feed, const std::string &smtp)
    {
        const std::string accounts = get("/accounts", kAdmin);
        EXPECT_EQ(occurrences(accounts, "<tr class='account'>"), 2u) << accounts;
        EXPECT_TRUE(has(accounts, "<td>RSS</td><td>" + feed + "</td><td>Feed</td>")) << accounts;
        EXPECT_TRUE(has(accounts, "<td>SMTP</td><td>" + smtp + "</td><td>Office</td>")) << accounts;
        const std::string rules = get("/rules", kAdmin);
        EXPECT_EQ(occurrences(rules, "<tr class='rule'>"), 2u) << rules;
        EXPECT_TRUE(has(rules, "<td>Receiving account</td><td>RSS " + feed +
                                   "</td><td>From the feed</td><td>Notify</td><td>SMTP " + smtp + "</td>"))
            << rules;
        EXPECT_TRUE(has(rules, "<td>Default (every message)</td><td></td><td>Tell B\xC3\xBCro</td><td>Notify</td>"
                               "<td>SMTP " + smtp + "</td>"))
            << rules;
        /* Each rule's change form has the account, none that is gone. */
        EXPECT_EQ(occurrences(rules, "<option value='SMTP|" + smtp + "' selected>SMTP " + smtp + " (Office"), 2u)
            << rules;
        EXPECT_FALSE(has(rules, "(gone)")) << rules;
    }
    /* Starts the host under the sync shadow with its settings. */
    void startShadowed(const std::vector<std::pair<std::string, std::string>> &settings)
    {
        startHost([&] {
            zqSyncShadowPreload(ZQ_SYNC_SHADOW);
            setenv("ZQ_SHADOW_FROM", (dir / "data").c_str(), 1);
            for (const auto &s : settings)
                setenv(s.first.c_str(), s.second.c_str(), 1);
        });
    }
    /* Sends the fields as the form of the page, signed on with the
     * credentials. */
    std::string send(const std::string &action, const Fields &fields, const std::string &page,
                     const std::string &credentials = kAdmin)
    {
        return post(credentials, action, encoded(fields), "http://127.0.0.1" + page);
    }
    /* The form of the page's action that holds the field with the value. */
    Form formOn(const std::string &page, const std::string &action, const std::string &name, const std::string &value)
    {
        for (const Form &f : formsOf(page, action))
            if (f.holds(name, value))
                return f;
        ADD_FAILURE() << "no form " << action << " " << name << "=" << value << "\n" << page;
        return {};
    }
    /* Fills the form of the page (as the user of the credentials sees it)
     * that holds the field with the value, and sends it. */
    std::string fill(const std::string &page, const std::string &action, const std::string &name,
                     const std::string &value, const Fields &typed, const std::string &credentials = kAdmin)
    {
        Fields fields = formOn(get(page, credentials), action, name, value).fields;
        for (const auto &t : typed)
            fields = with(fields, t.first, t.second);
        return send(action, fields, page, credentials);
    }
    /* Adds an account on the Accounts page's form for the type. */
    std::string addAccount(const std::string &type, const Fields &settings, const std::string &credentials = kAdmin)
    {
        return fill("/accounts?new=" + type, "/accounts", "op", "add", settings, credentials);
    }
    /* Imports the document through the page's form, the box left
     * unticked. */
    std::string upload(const std::string &document)
    {
        const std::string form = "--XyZ\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"quelvane.xml\"\r\n"
                                 "Content-Type: text/xml\r\n\r\n" +
                                 document + "\r\n--XyZ--\r\n";
        return postBody(kAdmin, "/admin/users/import", "multipart/form-data; boundary=XyZ", form,
                        "http://127.0.0.1/admin/users");
    }
    /* The "Download everything" document of an installation of its own
     * that imported the generated one. */
    std::string downloadEverything()
    {
        installation("old.db");
        /* alice is there with her password, which the document keeps. */
        startEngine(false);
        addUser(signedOn(u"Administrator", u"Moving-pass-1"), u"alice", u"Alice-pass-1");
        stopEngine();
        startHost();
        std::string r = upload(generatedDocument());
        EXPECT_EQ(code(r), "200") << r << readFile(dir / "host.out");
        EXPECT_EQ(message(r), "Imported 2 users, 80 contacts, 18 accounts, 8 rules and 2 profiles.") << r;
        r = get("/admin/users/export", kAdmin);
        EXPECT_EQ(code(r), "200");
        stopHost();
        return body(r);
    }
    /* Imports the document: it completes, and the installation holds
     * every record of it once. */
    void importWhole(const std::string &document)
    {
        const std::string r = upload(document);
        ASSERT_EQ(code(r), "200") << r << readFile(dir / "host.out");
        EXPECT_EQ(message(r), kImported) << r;
        expectExportIs(document);
    }
    /* The installation's export is the document (its date aside). */
    void expectExportIs(const std::string &document)
    {
        const std::string r = get("/admin/users/export", kAdmin);
        ASSERT_EQ(code(r), "200") << r;
        EXPECT_EQ(undated(body(r)), undated(document));
    }
    /* With the host stopped: every address of the generated document's
     * contacts names its contact, as the sender of a message is named. */
    void expectSendersNamed()
    {
        startEngine(false);
        const ZQ_Res_Handle admin = signedOn(u"Administrator", u"Moving-pass-1");
        const std::string document = generatedDocument();
        const std::regex contact("<contact owner=\"([a-z]+)\" name=\"([^\"]+)\">[\\s\\S]*?</contact>");
        const std::regex address("<item class=\"2\" category=\"1\" item=\"(\\d)\"[^>]*>([^<]+)</item>");
        size_t named = 0;
        for (std::sregex_iterator c(document.begin(), document.end(), contact), end; c != end; ++c) {
            const std::string element = c->str();
            for (std::sregex_iterator a(element.begin(), element.end(), address); a != end; ++a) {
                const std::u16string user = wide((*c)[1].str());
                const ZQ_WCHAR *name = nullptr;
                ZQ_Res_Handle h{0, 0};
                ASSERT_EQ(ZQ_Engine_ContactXRef(admin, user.c_str(), std::stoi((*a)[1].str()), (*a)[2].str().c_str(),
                                                &name, nullptr, nullptr, &h),
                          ZQ_RSNoError)
                    << (*a)[2].str();
                EXPECT_EQ(std::u16string(name), wide((*c)[2].str())) << (*a)[2].str();
                ZQ_Engine_ContactRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
                named++;
            }
        }
        EXPECT_EQ(named, 160u);
        stopEngine();
    }
    /* With the host stopped, after a crash: each record stored is whole.
     * Every contact of alice's and bob's has its two addresses, each naming
     * it as a sender; every profile has its two elements, and no element
     * is stored without its profile. */
    void expectWholeRecords()
    {
        startEngine(false);
        const ZQ_Res_Handle admin = signedOn(u"Administrator", u"Moving-pass-1");
        for (const std::u16string user : {u"alice", u"bob"}) {
            std::u16string name;
            for (uint32_t mode = ZQ_ENGINE_FIND_FIRST;; mode = ZQ_ENGINE_FIND_NEXT) {
                const ZQ_WCHAR *found = nullptr;
                ZQ_Res_Handle items{0, 0}, h{0, 0};
                if (ZQ_Engine_ContactFind(admin, user.c_str(), name.c_str(), mode, nullptr, &found, nullptr, &items,
                                          &h) != ZQ_RSNoError)
                    break;
                name = found;
                uint32_t count = 0;
                ZQ_Message_Item *list = nullptr;
                std::vector<std::pair<int32_t, std::string>> addresses;
                if (ZQ_Engine_MessageItemsGet(items, 0, &count, &list) == ZQ_RSNoError)
                    for (uint32_t i = 0; i < count; i++)
                        if (ZQ_MESSAGE_ID_ITEM(list[i].id) <= 2 && list[i].value != nullptr)
                            addresses.push_back({static_cast<int32_t>(ZQ_MESSAGE_ID_ITEM(list[i].id)),
                                                 static_cast<const char *>(list[i].value)});
                ZQ_Engine_ContactRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
                EXPECT_EQ(addresses.size(), 2u);
                for (const auto &a : addresses) {
                    const ZQ_WCHAR *named = nullptr;
                    EXPECT_EQ(ZQ_Engine_ContactXRef(admin, user.c_str(), a.first, a.second.c_str(), &named, nullptr,
                                                    nullptr, &h),
                              ZQ_RSNoError)
                        << a.second << ": a contact without its address links";
                    if (named != nullptr) {
                        EXPECT_EQ(std::u16string(named), name);
                        ZQ_Engine_ContactRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
                    }
                }
            }
        }
        ZQ_Res_Handle table{0, 0};
        ASSERT_EQ(ZQ_Engine_TableOpen(ZQ_ENGINE_TABLE_PROFILE_ELEMENTS, &table), ZQ_RSNoError);
        std::map<std::u16string, int> elements;
        ZQ_Engine_TableProfElemKey key{};
        ZQ_Engine_TableProfElemEntry entry{};
        for (uint32_t mode = ZQ_ENGINE_FIND_FIRST;
             ZQ_Engine_TableFind(table, mode, nullptr, &key, &entry, 0, nullptr, nullptr) == ZQ_RSNoError;
             mode = ZQ_ENGINE_FIND_NEXT)
            elements[std::u16string(key.user) + u"/" + key.profile]++;
        ZQ_Engine_TableClose(table);
        for (const auto &e : elements) {
            const std::u16string user = e.first.substr(0, e.first.find(u'/'));
            ZQ_Res_Handle h{0, 0};
            EXPECT_EQ(ZQ_Engine_ProfileFind(admin, user.c_str(), e.first.substr(user.size() + 1).c_str(),
                                            ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &h),
                      ZQ_RSNoError)
                << "elements without their profile";
            ZQ_Engine_ProfileRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
            EXPECT_EQ(e.second, 2);
        }
        stopEngine();
    }
    static std::u16string wide(const std::string &ascii) { return std::u16string(ascii.begin(), ascii.end()); }
    static std::string undated(const std::string &document)
    {
        return std::regex_replace(document, std::regex(" date=\"[^\"]*\""), "");
    }
    /* What the import's answer says it took before it stopped: users,
     * contacts, accounts, rules and profiles (all 0 when it says it took
     * none). */
    static std::vector<int> took(const std::string &r)
    {
        std::smatch m;
        const std::string text = body(r);
        if (!std::regex_search(text, m, std::regex("imported before it: (\\d+) users, (\\d+) contacts, (\\d+) "
                                                   "accounts, (\\d+) rules and (\\d+) profiles")))
            return {0, 0, 0, 0, 0};
        return {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4]), std::stoi(m[5])};
    }
    static constexpr char kImported[] = "Imported 3 users, 80 contacts, 18 accounts, 8 rules and 2 profiles.";
    static std::string message(const std::string &r) { return QvlHost::message(r, "message|result"); }
    std::vector<std::string> subjects(const smtp_test::SmtpPeer &smtp)
    {
        std::vector<std::string> out;
        for (size_t n = 1; n <= smtp.count(); n++) {
            std::string s = smtp_test::pythonOver(kSubject, smtp.dir() / (std::to_string(n) + ".eml"));
            out.push_back(s.substr(0, s.find('\n')));
        }
        return out;
    }
};

TEST_F(QvlMoving, FollowingTheMovePagesWordsNotifiesNothingTwice)
{
    email_test::Dovecot dovecot(dir / "dovecot", "alice", "secret");
    ASSERT_TRUE(dovecot.start()) << readFile(dir / "dovecot" / "dovecot.log");
    smtp_test::SmtpPeer smtp(dir / "smtp");
    ASSERT_TRUE(smtp.start());
    dovecot.deliver(mail("Before the move", "before"));
    startHost();

    /* The old installation: an SMTP account, a rule that notifies through
     * it, a POP3 account that fetches every 5 seconds. */
    std::string r = addAccount("SMTP", {{"address", "me@phone.example"}, {"name", "Phone"}, {"sends", "1"},
                                        {"s_id_4_2_45_0", "127.0.0.1"}, {"s_id_4_2_48_0", std::to_string(smtp.port())},
                                        {"s_id_4_2_64_0", "qvl@mail.test"}, {"s_id_4_2_65_0_2", "Quelvane"},
                                        {"s_id_4_2_67_0", "no"}});
    ASSERT_EQ(message(r), "Account added.") << r << readFile(dir / "host.out");
    Fields rule = formOn(get("/rules", kAdmin), "/rules", "op", "add").fields;
    for (const auto &f : Fields{{"name", "Tell me"}, {"action", "2"}, {"target", "SMTP|me@phone.example"}})
        rule = with(rule, f.first, f.second);
    r = send("/rules", rule, "/rules");
    ASSERT_EQ(message(r), "Rule added.") << r;
    r = addAccount("POP3", {{"address", "alice@mail.test"}, {"name", "Mail"}, {"receives", "1"},
                            {"s_id_4_2_45_0", "127.0.0.1"}, {"s_id_4_2_48_0", std::to_string(dovecot.port())},
                            {"s_id_4_2_46_0", "alice"}, {"s_id_4_2_47_0", "secret"}, {"s_id_4_2_50_0", "yes"},
                            {"s_id_4_2_71_0", "5"}});
    ASSERT_EQ(message(r), "Account added.") << r;
    /* It fetches the mail and notifies it, once. */
    ASSERT_TRUE(within(300, [&] { return smtp.count() > 0; })) << get("/messages", kAdmin) << readFile(dir / "host.out");
    EXPECT_EQ(subjects(smtp), std::vector<std::string>{"Before the move"});

    /* Everything exported; the old installation stops. */
    r = get("/admin/users/export", kAdmin);
    ASSERT_EQ(code(r), "200") << r;
    const std::string document = body(r);
    stopHost();

    /* The new installation imports it with the box left unticked. */
    installation("new.db");
    startHost();
    const std::string exchange = get("/admin/users", kAdmin);
    const std::vector<Form> imports = formsOf(exchange, "/admin/users/import");
    ASSERT_EQ(imports.size(), 1u) << exchange;
    EXPECT_EQ(imports[0].value("activate"), "") << "left unticked";
    r = upload(document);
    ASSERT_EQ(code(r), "200") << r << readFile(dir / "host.out");
    /* What the answer says to do, in its order. */
    const std::string said = body(r);
    const size_t accountsFirst = said.find("first activate the accounts on the Accounts page");
    const size_t waitForFetch = said.find("wait until each mail account shows its first fetch there");
    const size_t rulesThen = said.find("Then activate the rules on the Rules page (Change, untick Inactive)");
    ASSERT_NE(accountsFirst, std::string::npos) << said;
    ASSERT_NE(waitForFetch, std::string::npos) << said;
    ASSERT_NE(rulesThen, std::string::npos) << said;
    EXPECT_TRUE(accountsFirst < waitForFetch && waitForFetch < rulesThen) << said;
    EXPECT_TRUE(has(exchange, "first activate the accounts")) << "the import form advises the same\n" << exchange;

    /* "first activate the accounts on the Accounts page" */
    std::string accounts = get("/accounts", kAdmin);
    const std::vector<Form> activations = [&] {
        std::vector<Form> out;
        for (const Form &f : formsOf(accounts, "/accounts"))
            if (f.holds("op", "activate"))
                out.push_back(f);
        return out;
    }();
    ASSERT_EQ(activations.size(), 2u) << accounts;
    for (const Form &f : activations) {
        r = send("/accounts", f.fields, "/accounts");
        EXPECT_EQ(message(r), "Account activated.") << r;
    }
    /* "wait until each mail account shows its first fetch there" */
    ASSERT_TRUE(within(300, [&] {
        return std::regex_search(accounts = get("/accounts", kAdmin),
                                 std::regex("<td>alice@mail.test</td><td>Mail</td><td>active</td>"
                                            "<td class='last ok'>found \\d+ messages"));
    })) << accounts << readFile(dir / "host.out");
    EXPECT_TRUE(has(get("/messages", kAdmin), "Before the move")) << "the mail still on the server came in";

    /* "Then activate the rules on the Rules page (Change, untick Inactive)" */
    const std::string rules = get("/rules", kAdmin);
    const Form change = formOn(rules, "/rules", "op", "change");
    EXPECT_EQ(change.value("inactive"), "1") << "it came in inactive\n" << rules;
    r = send("/rules", with(change.fields, "inactive", "", true), "/rules");
    ASSERT_EQ(message(r), "Rule changed.") << r;
    EXPECT_TRUE(has(r, "<td>Tell me</td><td>Notify</td><td>SMTP me@phone.example</td>")) << r;

    /* A mail that comes now is notified, once; the one from before the
     * move is not notified again. */
    dovecot.deliver(mail("After the move", "after"));
    ASSERT_TRUE(within(300, [&] { return smtp.count() >= 2; })) << get("/messages", kAdmin) << readFile(dir / "host.out");
    /* A few more fetches and a queue run: nothing else comes. */
    EXPECT_FALSE(within(30, [&] { return smtp.count() > 2; }));
    EXPECT_EQ(subjects(smtp), (std::vector<std::string>{"Before the move", "After the move"}));
    stopHost();
}

/* A plain user's rule and profile, made by that user on the Rules and
 * Profiles pages, move with "Download everything": in the new
 * installation they are the user's (the rule sending through the user's
 * own account, the profile holding it and the rule), not the
 * administrator's. A rule of a user who is in neither installation, put
 * into the document, is refused with its line and the reason, and the
 * rest comes in. */
TEST_F(QvlMoving, APlainUsersRulesAndProfilesMoveWithTheUser)
{
    startHost();
    std::string r = fill("/users", "/users", "op", "add",
                         {{"name", "alice"}, {"password", "Alice-pass-1"}, {"again", "Alice-pass-1"}});
    ASSERT_EQ(message(r), "User alice added.") << r;
    ASSERT_EQ(code(get("/admin/users/export", kAlice)), "403") << "alice cannot export";

    /* alice's account that sends, her rule through it and her profile of
     * both, each on its page as she sees it. */
    r = addAccount("SMTP", {{"address", "alice@phone.example"}, {"name", "Phone"}, {"sends", "1"},
                            {"s_id_4_2_45_0", "127.0.0.1"}, {"s_id_4_2_48_0", "2525"},
                            {"s_id_4_2_64_0", "qvl@mail.test"}, {"s_id_4_2_65_0_2", "Quelvane"},
                            {"s_id_4_2_67_0", "no"}},
                   kAlice);
    ASSERT_EQ(message(r), "Account added.") << r;
    r = fill("/rules", "/rules", "op", "add",
             {{"name", "Tell alice"}, {"action", "2"}, {"target", "SMTP|alice@phone.example"}}, kAlice);
    ASSERT_EQ(message(r), "Rule added.") << r;
    r = fill("/profiles", "/profiles", "op", "add", {{"name", "Away"}, {"comment", "on the road"}}, kAlice);
    ASSERT_EQ(message(r), "Profile added.") << r;
    const std::string profiles = get("/profiles", kAlice);
    std::smatch rule;
    ASSERT_TRUE(std::regex_search(profiles, rule, std::regex("<option value='(r:[^']*)'>rule &#x22;Tell alice")))
        << profiles;
    for (const std::string &what : {std::string("a:SMTP alice@phone.example"), rule[1].str()}) {
        r = fill("/profiles", "/profiles", "op", "element", {{"what", what}}, kAlice);
        ASSERT_EQ(message(r), "Added to the profile.") << what << "\n" << r;
    }
    const std::string aliceRule = "<td>Tell alice</td><td>Notify</td><td>SMTP alice@phone.example</td>";
    const std::string aliceProfile = "<td>Away</td><td>on the road</td>";
    const std::string elements[] = {"<li>account SMTP alice@phone.example ", "<li>rule &#x22;Tell alice&#x22; (default) "};
    EXPECT_TRUE(has(get("/rules", kAlice), aliceRule));
    const std::string made = get("/profiles", kAlice);
    EXPECT_TRUE(has(made, aliceProfile)) << made;
    for (const std::string &e : elements)
        EXPECT_TRUE(has(made, e)) << e << "\n" << made;
    EXPECT_FALSE(has(get("/rules", kAdmin), "Tell alice")) << "the administrator has none of them";

    /* The administrator downloads everything; the old installation stops. */
    r = get("/admin/users/export", kAdmin);
    ASSERT_EQ(code(r), "200") << r;
    std::string document = body(r);
    const size_t ruleAt = document.find("   <rule owner=\"alice\" type=\"4\"");
    ASSERT_NE(ruleAt, std::string::npos) << document;
    EXPECT_NE(document.find("   <profile  owner=\"alice\" name=\"Away\">"), std::string::npos) << document;
    stopHost();

    /* A rule of a user who is in neither installation, as a document may
     * come from another one; it goes in after alice's. */
    const size_t ruleEnd = document.find("   </rule>\r\n", ruleAt) + 12;
    std::string ghost = document.substr(ruleAt, ruleEnd - ruleAt);
    ghost.replace(ghost.find("alice"), 5, "ghost");
    document.insert(ruleEnd, ghost);
    const size_t ghostLine = static_cast<size_t>(std::count(document.begin(), document.begin() + ruleEnd, '\n')) + 1;

    /* A fresh installation imports it with the box left unticked. */
    installation("new.db");
    startHost();
    r = upload(document);
    ASSERT_EQ(code(r), "200") << r << readFile(dir / "host.out");
    EXPECT_EQ(message(r), "Imported 2 users, 0 contacts, 1 accounts, 1 rules and 1 profiles.") << r;
    EXPECT_TRUE(has(r, "<p id='refused-count' class='error'>Refused 1 record:</p>")) << r;
    EXPECT_TRUE(has(r, "<tr class='refused'><td>" + std::to_string(ghostLine) +
                           "</td><td>the rule of &#x22;ghost&#x22; was not imported: &#x22;ghost&#x22; is no user "
                           "here, nor a user the document brings before it</td></tr>"))
        << r;

    /* alice signs on there: the rule and the profile are hers, the rule
     * sending through her own account and inactive as the page said. */
    const std::string rules = get("/rules", kAlice);
    EXPECT_TRUE(has(rules, aliceRule)) << rules;
    const Form change = formOn(rules, "/rules", "op", "change");
    EXPECT_EQ(change.value("target"), "SMTP|alice@phone.example") << rules;
    EXPECT_TRUE(has(rules, "<option value='SMTP|alice@phone.example' selected>SMTP alice@phone.example (Phone)"))
        << "her own account, not one that is gone\n" << rules;
    EXPECT_EQ(change.value("inactive"), "1") << rules;
    const std::string moved = get("/profiles", kAlice);
    EXPECT_TRUE(has(moved, aliceProfile)) << moved;
    for (const std::string &e : elements)
        EXPECT_TRUE(has(moved, e)) << e << "\n" << moved;
    /* The administrator does not have them. */
    EXPECT_FALSE(has(get("/rules", kAdmin), "Tell alice"));
    EXPECT_FALSE(has(get("/profiles", kAdmin), "<td>Away</td>"));
    /* Nothing came in under the name that is no user. */
    EXPECT_FALSE(has(get("/admin/users/export", kAdmin), "ghost"));
    stopHost();
}

/* What every imported account is, and an account deactivated while its
 * mailbox password changes: an inactive POP3 or IMAP account's server
 * (its port), password and comment changed on its Change page are stored
 * ("Account changed."), the account stays inactive and fetches nothing;
 * once activated on the list, it fetches with what was stored. */
TEST_F(QvlMoving, AnInactiveMailAccountIsChangedAndFetchesWithTheChangeOnceActive)
{
    for (const std::string type : {"POP3", "IMAP"}) {
        SCOPED_TRACE(type);
        std::string protocol = type == "POP3" ? "pop3" : "imap";
        email_test::Dovecot dovecot(dir / protocol, "alice", "new-secret");
        ASSERT_TRUE(dovecot.start(false, 0, protocol)) << readFile(dir / protocol / "dovecot.log");
        dovecot.deliver(mail("Kept while inactive " + type, "inactive-" + protocol));
        installation(protocol + ".db");
        startHost();
        const std::string address = "alice@" + protocol + ".test";
        std::string r = addAccount(type, {{"address", address}, {"name", "Mail"}, {"comment", "old server"},
                                          {"receives", "1"}, {"inactive", "1"}, {"s_id_4_2_45_0", "127.0.0.1"},
                                          {"s_id_4_2_48_0", "1"}, {"s_id_4_2_46_0", "alice"},
                                          {"s_id_4_2_47_0", "old-secret"}, {"s_id_4_2_50_0", "yes"},
                                          {"s_id_4_2_71_0", "5"}});
        ASSERT_EQ(message(r), "Account added.") << r;
        const std::string row = "<td>" + address + "</td><td>Mail</td><td>inactive</td>";
        EXPECT_TRUE(has(r, row)) << r;
        /* Its Change page: the server's port, the password, the comment. */
        const std::string page = "/accounts?type=" + type + "&address=alice%40" + protocol + ".test";
        r = fill(page, "/accounts", "op", "change",
                 {{"s_id_4_2_48_0", std::to_string(dovecot.port())}, {"s_id_4_2_47_0", "new-secret"},
                  {"comment", "new server"}});
        ASSERT_EQ(message(r), "Account changed.") << r;
        EXPECT_TRUE(has(r, row)) << "still inactive\n" << r;
        const Form stored = formOn(get(page, kAdmin), "/accounts", "op", "change");
        EXPECT_EQ(stored.value("s_id_4_2_48_0"), std::to_string(dovecot.port()));
        EXPECT_EQ(stored.value("comment"), "new server");
        EXPECT_EQ(stored.value("inactive"), "1");
        /* Nothing fetched while inactive. */
        EXPECT_FALSE(within(10, [&] { return has(get("/messages", kAdmin), "Kept while inactive"); }));
        /* Activated on the list: it fetches with the new port and password. */
        r = fill("/accounts", "/accounts", "op", "activate", {});
        ASSERT_EQ(message(r), "Account activated.") << r;
        EXPECT_TRUE(within(300, [&] { return has(get("/messages", kAdmin), "Kept while inactive " + type); }))
            << get("/accounts", kAdmin) << readFile(dir / "host.out");
        stopHost();
    }
}

/* A user adding an SMTP account whose address another user's active
 * account has (an SMTP address is one account's across users) is told
 * that the address is taken by another account, not that she has it;
 * her account is not stored, and the other one keeps working. */
TEST_F(QvlMoving, AnSmtpAddressAnotherUsersAccountHasIsSaidToBeTaken)
{
    startHost();
    std::string r = fill("/users", "/users", "op", "add",
                         {{"name", "alice"}, {"password", "Alice-pass-1"}, {"again", "Alice-pass-1"}});
    ASSERT_EQ(message(r), "User alice added.") << r;
    const Fields smtp = {{"address", "desk@phone.example"}, {"name", "Phone"}, {"sends", "1"},
                         {"s_id_4_2_45_0", "127.0.0.1"}, {"s_id_4_2_48_0", "2525"},
                         {"s_id_4_2_64_0", "qvl@mail.test"}, {"s_id_4_2_65_0_2", "Quelvane"},
                         {"s_id_4_2_67_0", "no"}};
    r = addAccount("SMTP", smtp);
    ASSERT_EQ(message(r), "Account added.") << r;
    r = addAccount("SMTP", smtp, kAlice);
    EXPECT_EQ(code(r), "400") << r;
    EXPECT_TRUE(has(message(r), "the address is taken by another account")) << r;
    EXPECT_FALSE(has(message(r), "Already exists")) << r;
    EXPECT_FALSE(has(get("/accounts", kAlice), "desk@phone.example")) << "not stored";
    /* Made inactive, hers is stored; activated, it is refused the same way. */
    r = addAccount("SMTP", with(smtp, "inactive", "1"), kAlice);
    ASSERT_EQ(message(r), "Account added.") << r;
    r = fill("/accounts", "/accounts", "op", "activate", {}, kAlice);
    EXPECT_TRUE(has(message(r), "the address is taken by another account")) << r;
    EXPECT_TRUE(has(get("/accounts", kAdmin), "<td>desk@phone.example</td><td>Phone</td><td>active</td>"));
    stopHost();
}

/* A rule with the most fixed times the Rules page takes (32) moves with
 * every one of them, imported once and again. */
TEST_F(QvlMoving, ARuleWithTheMostTimesMovesWithEveryTime)
{
    startHost();
    std::string r = addRuleTarget();
    ASSERT_EQ(message(r), "Account added.") << r << readFile(dir / "host.out");
    std::vector<std::string> times;
    for (int minutes = 30; times.size() < 32; minutes += 45) {
        char clock[16];
        snprintf(clock, sizeof clock, "%02d:%02d", minutes / 60, minutes % 60);
        times.push_back(clock);
    }
    std::string typed, shown;
    for (const std::string &t : times) {
        typed += (typed.empty() ? "" : " ") + t;
        shown += (shown.empty() ? "" : ", ") + t;
    }
    const std::string row = "<td>At fixed times</td><td>" + shown + "</td>";
    r = fill("/rules", "/rules", "op", "add",
             {{"name", "Every 45 minutes"}, {"action", "2"}, {"target", "SMTP|me@phone.example"}, {"timing", "3"},
              {"times", typed}});
    ASSERT_EQ(message(r), "Rule added.") << r;
    ASSERT_TRUE(has(r, row)) << r;
    r = get("/admin/users/export", kAdmin);
    ASSERT_EQ(code(r), "200") << r;
    const std::string document = body(r);
    EXPECT_EQ(occurrences(document, "<time minutes="), 32u) << document;
    stopHost();

    installation("new.db");
    startHost();
    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        r = upload(document);
        ASSERT_EQ(code(r), "200") << r << readFile(dir / "host.out");
        EXPECT_TRUE(has(message(r), " 1 rules ")) << r;
        const std::string rules = get("/rules", kAdmin);
        EXPECT_TRUE(has(rules, row)) << rules;
    }
    r = get("/admin/users/export", kAdmin);
    EXPECT_EQ(occurrences(body(r), "<time minutes="), 32u) << body(r);
    stopHost();
}

/* Rules ticked "System events only" on the Rules page, alone and with
 * "Contacts only" and "Messages only", moved with "Download everything"
 * into a new installation: its Rules page shows every rule with the ticks
 * it was made with (and Inactive, as the import leaves a new rule). */
TEST_F(QvlMoving, EveryTickOfARuleMovesWithIt)
{
    startHost();
    std::string r = addRuleTarget();
    ASSERT_EQ(message(r), "Account added.") << r << readFile(dir / "host.out");
    const struct {
        const char *name;
        const char *contacts, *messages, *system; /* the ticks: "1" ticked, "" not */
    } rules[] = {
        {"System events", "", "", "1"},
        {"Contacts and system events", "1", "", "1"},
        {"Messages and system events", "", "1", "1"},
        {"Every tick", "1", "1", "1"},
        {"No tick", "", "", ""},
    };
    for (const auto &rule : rules) {
        Fields typed = {{"name", rule.name}, {"action", "2"}, {"target", "SMTP|me@phone.example"}};
        for (const auto &tick : std::vector<std::pair<std::string, std::string>>{
                 {"contacts_only", rule.contacts}, {"message_only", rule.messages}, {"system_only", rule.system}})
            if (!tick.second.empty())
                typed.push_back(tick);
        r = fill("/rules", "/rules", "op", "add", typed);
        ASSERT_EQ(message(r), "Rule added.") << rule.name << "\n" << r;
    }
    /* What the old installation's Rules page shows of each rule: its
     * ticks. */
    const auto expectTicks = [&](const std::string &inactive) {
        const std::string page = get("/rules", kAdmin);
        for (const auto &rule : rules) {
            SCOPED_TRACE(rule.name);
            const Form change = formOn(page, "/rules", "name", rule.name);
            EXPECT_TRUE(change.holds("op", "change")) << page;
            EXPECT_EQ(change.value("contacts_only"), rule.contacts);
            EXPECT_EQ(change.value("message_only"), rule.messages);
            EXPECT_EQ(change.value("system_only"), rule.system);
            EXPECT_EQ(change.value("inactive"), inactive);
        }
    };
    expectTicks("");
    r = get("/admin/users/export", kAdmin);
    ASSERT_EQ(code(r), "200") << r;
    const std::string document = body(r);
    stopHost();

    installation("new.db");
    startHost();
    r = upload(document);
    ASSERT_EQ(code(r), "200") << r << readFile(dir / "host.out");
    EXPECT_EQ(message(r), "Imported 1 users, 0 contacts, 1 accounts, 5 rules and 0 profiles.") << r;
    expectTicks("1");
    stopHost();
}

/* A profile applied while the address of one of its SMTP accounts, an
 * inactive one, has been taken by another user's account: the answer
 * names that account and why, as a failure and without whose account holds
 * the address, once everything else is as the profile says; the Accounts,
 * Rules and Profiles pages show just that. Applied again once the address
 * is free, the whole profile is applied. */
TEST_F(QvlMoving, AProfileWhoseSmtpAddressAnotherUserTookIsAppliedButForThatAccount)
{
    startHost();
    std::string r = fill("/users", "/users", "op", "add",
                         {{"name", "alice"}, {"password", "Alice-pass-1"}, {"again", "Alice-pass-1"}});
    ASSERT_EQ(message(r), "User alice added.") << r;
    const Fields smtp = {{"sends", "1"}, {"s_id_4_2_45_0", "127.0.0.1"}, {"s_id_4_2_48_0", "2525"},
                         {"s_id_4_2_64_0", "qvl@mail.test"}, {"s_id_4_2_65_0_2", "Quelvane"},
                         {"s_id_4_2_67_0", "no"}};
    const Fields desk = with(with(smtp, "address", "desk@phone.example"), "name", "Desk");
    /* alice's accounts: the desk's, inactive, and her phone's with a rule
     * through it; her profile of the desk's alone. */
    r = addAccount("SMTP", with(desk, "inactive", "1"), kAlice);
    ASSERT_EQ(message(r), "Account added.") << r;
    r = addAccount("SMTP", with(with(smtp, "address", "alice@phone.example"), "name", "Phone"), kAlice);
    ASSERT_EQ(message(r), "Account added.") << r;
    r = fill("/rules", "/rules", "op", "add",
             {{"name", "Tell alice"}, {"action", "2"}, {"target", "SMTP|alice@phone.example"}}, kAlice);
    ASSERT_EQ(message(r), "Rule added.") << r;
    r = fill("/profiles", "/profiles", "op", "add", {{"name", "At the desk"}}, kAlice);
    ASSERT_EQ(message(r), "Profile added.") << r;
    r = fill("/profiles", "/profiles", "op", "element", {{"what", "a:SMTP desk@phone.example"}}, kAlice);
    ASSERT_EQ(message(r), "Added to the profile.") << r;
    /* The administrator's account takes the address. */
    r = addAccount("SMTP", desk);
    ASSERT_EQ(message(r), "Account added.") << r;

    /* alice applies her profile, as the page asks her to confirm. */
    const auto applied = [&] {
        const std::string question = fill("/profiles", "/profiles", "op", "apply", {}, kAlice);
        return send("/profiles", formOn(question, "/profiles", "confirm", "yes").fields, "/profiles", kAlice);
    };
    r = applied();
    EXPECT_EQ(code(r), "200") << r << readFile(dir / "host.out");
    EXPECT_EQ(message(r), "Profile applied, but account SMTP desk@phone.example was not activated: the address is "
                          "taken by another account. Every other account and rule is as the profile says.")
        << r;
    EXPECT_TRUE(has(r, "<p id='message' class='error'>")) << r;
    EXPECT_FALSE(has(r, "Administrator")) << "whose account holds the address is not hers to know\n" << r;
    EXPECT_TRUE(has(r, "<tr class='profile'><td>At the desk</td>")) << "not the active profile\n" << r;
    const std::string accounts = get("/accounts", kAlice);
    for (const char *row : {"<td>desk@phone.example</td><td>Desk</td><td>inactive</td>",
                            "<td>alice@phone.example</td><td>Phone</td><td>inactive</td>"})
        EXPECT_TRUE(has(accounts, row)) << row << "\n" << accounts;
    const std::string rules = get("/rules", kAlice);
    const size_t rule = rules.find("<td>Tell alice</td>");
    ASSERT_NE(rule, std::string::npos) << rules;
    EXPECT_TRUE(has(rules.substr(rule, rules.find("<td><details", rule) - rule), "<td>inactive</td>")) << rules;
    EXPECT_TRUE(has(get("/accounts", kAdmin), "<td>desk@phone.example</td><td>Desk</td><td>active</td>"));

    /* The administrator's account goes inactive: applied again, all of
     * the profile is. */
    r = fill("/accounts", "/accounts", "op", "deactivate", {});
    ASSERT_EQ(message(r), "Account deactivated.") << r;
    r = applied();
    EXPECT_EQ(message(r), "Profile applied.") << r;
    EXPECT_TRUE(has(r, "<tr class='profile active'><td>At the desk</td>")) << r;
    EXPECT_TRUE(has(get("/accounts", kAlice), "<td>desk@phone.example</td><td>Desk</td><td>active</td>"));
    stopHost();
}

/* The same "Download everything" document imported twice into a fresh
 * installation: the second import, which finds every record there and its
 * accounts inactive, completes too, and every record is there once, as the
 * document has it; each contact's addresses name it as a sender. */
TEST_F(QvlMoving, TheSameDocumentImportedTwiceHasEveryRecordOnce)
{
    const std::string document = downloadEverything();
    installation("new.db");
    startHost();
    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        importWhole(document);
    }
    stopHost();
    expectSendersNamed();
}

/* An import killed (SIGKILL) at a chosen write of the request (the
 * upload's, the import's, the cleanup's): at doubling writes from the
 * first on until one that comes after the whole import, and at each of a
 * run of writes among the contacts. What the kill left is whole (each
 * contact with its address links, each profile with its elements); the
 * import run again once the service is up completes, and every record is
 * there once, each contact's addresses naming it. */
TEST_F(QvlMoving, AnImportKilledAtAnyPointAndRunAgainHasEveryRecordOnce)
{
    const std::string document = downloadEverything();
    const fs::path armed = dir / "armed";
    std::vector<int> points;
    for (int n = 1; n < 128; n *= 2)
        points.push_back(n);
    for (int n = 128; n < 144; n++)
        points.push_back(n);
    for (int n = 256; n < 1000000; n *= 2)
        points.push_back(n);
    int kills = 0;
    for (int n : points) {
        SCOPED_TRACE("killed at write " + std::to_string(n));
        installationIn("killed" + std::to_string(n) + ".db");
        startShadowed({{"ZQ_SHADOW_WRITES_ARMED", armed.string()}, {"ZQ_SHADOW_KILL_AFTER_WRITES", std::to_string(n)}});
        std::ofstream(armed) << "armed";
        std::string r = upload(document);
        fs::remove(armed);
        /* A kill after the answer shows at the next request. */
        if (code(r) == "200" && code(get("/admin/users", kAdmin)) == "200") {
            EXPECT_EQ(message(r), kImported) << r;
            expectExportIs(document);
            stopHost();
            break; /* an import of fewer writes than n */
        }
        int status = 0;
        ASSERT_EQ(waitpid(host, &status, 0), host);
        host = 0;
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
        kills++;
        expectWholeRecords();
        startHost();
        importWhole(document);
        stopHost();
        expectSendersNamed();
    }
    EXPECT_GE(kills, 20);
    EXPECT_LT(kills, static_cast<int>(points.size())) << "an import of fewer writes than the last";
}

/* The disk fills at a chosen write of an import request (the sync shadow
 * makes every later write fail with ENOSPC), from the first (the upload's,
 * refused with 507) on, tripling until one that comes after the whole
 * import: the answer says what was stored (not a failed script), and that
 * is what the installation holds; once the disk has room again, the
 * uploaded document (it holds passwords in clear) is gone without waiting
 * for the next start or another request, and the import run again
 * completes. */
TEST_F(QvlMoving, AFullDiskDuringAnImportSaysWhatWasStoredAndLeavesNoDocument)
{
    const std::string document = downloadEverything();
    const fs::path armed = dir / "armed", full = dir / "full";
    int stopped = 0;
    for (int n = 1; n < 1000000; n *= 3) {
        SCOPED_TRACE("full at write " + std::to_string(n));
        installationIn("full" + std::to_string(n) + ".db");
        fs::remove(full);
        startShadowed({{"ZQ_SHADOW_WRITES_ARMED", armed.string()},
                       {"ZQ_SHADOW_FULL", full.string()},
                       {"ZQ_SHADOW_FULL_AFTER_WRITES", std::to_string(n)}});
        std::ofstream(armed) << "armed";
        std::string r = upload(document);
        fs::remove(armed);
        EXPECT_FALSE(has(r, "The page's script failed")) << r;
        std::vector<int> said = took(r);
        if (code(r) == "200") {
            EXPECT_EQ(message(r), kImported) << r;
            said = {3, 80, 18, 8, 2};
        } else if (code(r) == "400") {
            stopped++;
            EXPECT_TRUE(has(r, "the disk is full")) << body(r);
        } else {
            EXPECT_EQ(code(r), "507") << r << "\n(a full disk before the import: the upload is refused)";
        }
        const bool filled = fs::exists(full);
        /* Room again. */
        fs::remove(full);
        EXPECT_TRUE(within(kPatience, [&] {
            for (const auto &e : fs::recursive_directory_iterator(dir / "data" / "file"))
                if (e.is_regular_file())
                    return false;
            return true;
        })) << "the uploaded document is left";
        /* What the answer said is what is there. */
        r = get("/admin/users/export", kAdmin);
        ASSERT_EQ(code(r), "200");
        const std::string held = body(r);
        EXPECT_EQ(said[1], static_cast<int>(occurrences(held, "<contact ")));
        EXPECT_EQ(said[2], static_cast<int>(occurrences(held, "<account ")));
        EXPECT_EQ(said[3], static_cast<int>(occurrences(held, "<rule ")));
        EXPECT_EQ(said[4], static_cast<int>(occurrences(held, "<profile ")));
        /* Run again, it completes. */
        importWhole(document);
        stopHost();
        if (!filled)
            break; /* an import of fewer writes than n */
    }
    EXPECT_GE(stopped, 4) << "the disk filled during the import itself";
}

/* Records as an earlier build may have left them when its import was cut
 * short between a record and what belongs to it: a contact without its
 * address links, and a profile's elements without the profile. A profile
 * made later on the Profiles page under that name does not take the
 * elements over (the page says why, and they are kept); importing the
 * document again finishes both. */
TEST_F(QvlMoving, WhatACutImportLeftIsTakenOverByNoNewProfileAndMendedByImportingAgain)
{
    const std::string document = downloadEverything();
    installation("left.db");
    startHost();
    ASSERT_EQ(code(upload(document)), "200");
    stopHost();
    /* The earlier build's leftovers: alice's profile row and the links of
     * her contact 3 taken away under them. */
    startEngine(false);
    ZQ_Res_Handle table{0, 0};
    ASSERT_EQ(ZQ_Engine_TableOpen(ZQ_ENGINE_TABLE_PROFILES, &table), ZQ_RSNoError);
    ZQ_Engine_TableProfileKey profile{};
    put(profile.user, std::u16string(u"alice"));
    put(profile.profile, std::u16string(u"Away"));
    ASSERT_EQ(ZQ_Engine_TableDelete(table, 0, nullptr, &profile), ZQ_RSNoError);
    ZQ_Engine_TableClose(table);
    ASSERT_EQ(ZQ_Engine_TableOpen(ZQ_ENGINE_TABLE_ADDRESSES, &table), ZQ_RSNoError);
    for (const auto &a : std::vector<std::pair<int32_t, std::string>>{{1, "c3@alice.example"}, {2, "+31205551003"}}) {
        ZQ_Engine_TableAddressKey key{};
        put(key.user, std::u16string(u"alice"));
        key.addressType = a.first;
        put(key.address, a.second);
        EXPECT_EQ(ZQ_Engine_TableDelete(table, 0, nullptr, &key), ZQ_RSNoError) << a.second;
    }
    ZQ_Engine_TableClose(table);
    stopEngine();

    /* alice makes a profile of that name on her Profiles page: refused,
     * the leftover kept. */
    startHost();
    std::string r = fill("/profiles", "/profiles", "op", "add", {{"name", "Away"}, {"comment", "new"}}, kAlice);
    EXPECT_EQ(code(r), "400") << r;
    EXPECT_TRUE(has(message(r), "whose saving was cut short, are stored under the name: they are kept")) << r;
    EXPECT_FALSE(has(get("/profiles", kAlice), "<td>Away</td>"));
    stopHost();
    startEngine(false);
    ASSERT_EQ(ZQ_Engine_TableOpen(ZQ_ENGINE_TABLE_PROFILE_ELEMENTS, &table), ZQ_RSNoError);
    ZQ_Engine_TableProfElemKey element{};
    memcpy(element.user, profile.user, sizeof element.user);
    memcpy(element.profile, profile.profile, sizeof element.profile);
    ZQ_Engine_TableProfElemEntry entry{};
    ASSERT_EQ(ZQ_Engine_TableFind(table, ZQ_ENGINE_FIND_SCAN, nullptr, &element, &entry, 0, nullptr, nullptr),
              ZQ_RSNoError);
    EXPECT_EQ(std::u16string(element.profile), u"Away") << "the leftover is kept";
    ZQ_Engine_TableClose(table);
    stopEngine();

    /* The document imported again finishes the profile and the contact. */
    startHost();
    importWhole(document);
    stopHost();
    expectSendersNamed();
}

TEST_F(QvlMoving, AnExportOverSixteenMiBWithAnyCharactersMovesWhole)
{
    startHost();
    /* The address as typed in the form: the browser sends its UTF-8. */
    const std::string name = "J\xC3\xBCrgen M\xC3\xBCller", address = "j\xC3\xBCrgen@m\xC3\xBCller.de";
    const std::string note = "Stra\xC3\x9F" "e 5, K\xC3\xB6ln \xE2\x82\xAC \xF0\x9F\x93\xA7";
    Fields add = formOn(get("/contacts", kAdmin), "/contacts", "op", "add").fields;
    for (const auto &f : Fields{{"name", name}, {"comment", note}, {"item", "1"}, {"value", address}})
        add = with(add, f.first, f.second);
    std::string r = send("/contacts", add, "/contacts");
    ASSERT_EQ(message(r), "Contact added.") << r;
    EXPECT_TRUE(has(get("/contacts", kAdmin), address)) << "shown as typed";

    r = get("/admin/users/export", kAdmin);
    ASSERT_EQ(code(r), "200") << r;
    std::string document = body(r);
    const std::string own = contactWith(document, address);
    ASSERT_FALSE(own.empty()) << "the address as typed, in UTF-8\n" << document;
    EXPECT_TRUE(has(own, note)) << own;
    stopHost();

    /* The installation's 20,000 other contacts, each with a note and eight
     * addresses, as the export writes them: the document passes 16 MiB. */
    const std::smatch item = [&] {
        std::smatch m;
        std::regex_search(own, m, std::regex("( *<item [^>]*instance=\")0(\"[^>]*>)[^<]*(</item>)"));
        return m;
    }();
    ASSERT_FALSE(item.empty()) << own;
    std::string others;
    for (int i = 0; i < 20000; i++) {
        const std::string n = std::to_string(100000 + i).substr(1);
        std::string items;
        for (int k = 0; k < 8; k++)
            items += item[1].str() + std::to_string(k) + item[2].str() + "c" + n + "-" + std::to_string(k) +
                     "@example.org" + item[3].str() + "\r\n";
        std::string c = own;
        c.replace(c.find(name), name.size(), "Contact " + n);
        c.replace(c.find(note), note.size(), "Note " + n + ": " + std::string(40, 'x') + " \xC3\xA4\xC3\xB6\xC3\xBC" +
                                                 std::string(60, 'y'));
        const size_t itemAt = c.find(item[0].str());
        c.replace(itemAt, item[0].str().size() + 2, items);
        others += c + "\r\n";
    }
    document.insert(document.find(own), others);
    ASSERT_GT(document.size(), 16u << 20);

    /* A fresh installation imports it through the page. */
    installation("new.db");
    startHost();
    r = upload(document);
    ASSERT_EQ(code(r), "200") << r.substr(0, 4096) << readFile(dir / "host.out");
    EXPECT_TRUE(has(r, "20001 contacts")) << body(r);
    EXPECT_TRUE(has(get("/contacts?from=J%C3%BCrgen", kAdmin), address)) << "shown as typed";
    r = get("/admin/users/export", kAdmin);
    ASSERT_EQ(code(r), "200");
    const std::string moved = body(r);
    EXPECT_EQ(contactWith(moved, address), own) << "byte for byte";
    EXPECT_EQ(occurrences(moved, "<contact "), 20001u);
    EXPECT_EQ(contactWith(moved, "c12345-3@example.org"), contactWith(document, "c12345-3@example.org"));

    /* One larger than the import takes is refused with the reason and what
     * to do, before it is read. */
    r = exchange("POST /admin/users/import HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n" + std::string(kAdmin) +
                 "Referer: http://127.0.0.1/admin/users\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
                 "Content-Length: " + std::to_string(80u << 20) + "\r\n\r\n--XyZ\r\n");
    EXPECT_EQ(code(r), "413") << r;
    EXPECT_TRUE(has(r, "raise /engine/import/document_max_bytes")) << r;
    stopHost();
}

/* A feed "Nachrichten für Büro" and an SMTP account "büro@smtp.test",
 * a rule that notifies through the one and a rule owned by the other,
 * moved as the README says. The new installation imports the document
 * with a feed named beyond ISO 8859-1 put into it before them: that one
 * is refused with its line and the Accounts page's reason, and the rest
 * comes in. There the accounts are listed as typed, their pages found by
 * the names as typed, and activated by them; the rules are on them. The
 * same document imported again over the source leaves each account and
 * rule once, the rules on them. */
TEST_F(QvlMoving, AccountsNamedInIsoLatin1MoveAsTypedWithTheirRules)
{
    startHost();
    std::string document = latin1Source();
    expectLatin1Records(kFeed, kSmtp);
    stopHost();

    /* A feed named beyond ISO 8859-1, as a document may come from
     * elsewhere; it goes in before the feed. */
    const size_t feedAt = document.find("<account type=\"RSS\" address=\"" + kFeed + "\">");
    ASSERT_NE(feedAt, std::string::npos) << document;
    const size_t lineAt = document.rfind("\r\n", feedAt) + 2;
    const size_t feedEnd = document.find("</account>\r\n", feedAt) + 12;
    const std::string news = "\xD0\x9D\xD0\xBE\xD0\xB2\xD0\xBE\xD1\x81\xD1\x82\xD0\xB8 \xD0\xB4\xD0\xBD\xD1\x8F";
    std::string beyond = document.substr(lineAt, feedEnd - lineAt);
    beyond.replace(beyond.find(kFeed), kFeed.size(), news);
    std::string moved = document;
    moved.insert(lineAt, beyond);
    const size_t newsLine = static_cast<size_t>(std::count(moved.begin(), moved.begin() + lineAt, '\n')) + 1;

    installation("new.db");
    startHost();
    std::string r = upload(moved);
    ASSERT_EQ(code(r), "200") << r << readFile(dir / "host.out");
    EXPECT_EQ(message(r), "Imported 1 users, 0 contacts, 2 accounts, 2 rules and 0 profiles.") << r;
    EXPECT_TRUE(has(r, "<p id='refused-count' class='error'>Refused 1 record:</p>")) << r;
    EXPECT_TRUE(has(r, "<tr class='refused'><td>" + std::to_string(newsLine) + "</td><td>the RSS account &#x22;" +
                           news + "&#x22; was not imported: the address cannot be kept as typed: an account&#x27;s "
                           "address takes only the characters of ISO 8859-1 (Latin-1), and \xE2\x80\x9C\xD0\x9D"
                           "\xE2\x80\x9D is not one of them</td></tr>"))
        << r;
    expectLatin1Records(kFeed, kSmtp);
    EXPECT_FALSE(has(get("/accounts", kAdmin), news)) << "nothing stored of it";
    /* Found by their names as typed: their pages, and activated. */
    for (const auto &a : std::vector<std::pair<std::string, std::string>>{{"RSS", kFeed}, {"SMTP", kSmtp}}) {
        SCOPED_TRACE(a.second);
        r = get("/accounts?" + encoded({{"type", a.first}, {"address", a.second}}), kAdmin);
        EXPECT_EQ(code(r), "200") << r;
        EXPECT_TRUE(has(r, "<p>Address: " + a.second + "</p>")) << r;
        Fields activate;
        for (const Form &f : formsOf(get("/accounts", kAdmin), "/accounts"))
            if (f.holds("op", "activate") && f.holds("type", a.first))
                activate = f.fields;
        ASSERT_FALSE(activate.empty());
        r = send("/accounts", with(activate, "address", a.second), "/accounts");
        EXPECT_EQ(message(r), "Account activated.") << r;
        EXPECT_TRUE(has(r, "<td>" + a.first + "</td><td>" + a.second + "</td><td>" +
                               (a.first == "RSS" ? "Feed" : "Office") + "</td><td>active</td>"))
            << r;
    }
    stopHost();

    /* The same document imported again over the source (a retry, a
     * restore): each account and rule is there once, the rules on the
     * accounts. */
    installation("old.db");
    startHost();
    r = upload(document);
    ASSERT_EQ(code(r), "200") << r << readFile(dir / "host.out");
    EXPECT_EQ(message(r), "Imported 1 users, 0 contacts, 2 accounts, 2 rules and 0 profiles.") << r;
    EXPECT_FALSE(has(r, "refused-count")) << r;
    expectLatin1Records(kFeed, kSmtp);
    stopHost();
}

/* A feed named with 120 characters, 10 of them umlauts (130 bytes of
 * UTF-8; an account's address keeps 127), moves with what comes after it
 * in the document: a rule it owns and the SMTP account that rule notifies
 * through. */
TEST_F(QvlMoving, AFeedNameOf120CharactersWithUmlautsMoves)
{
    const std::string name = "Nachrichten f\xC3\xBCr B\xC3\xBCro: K\xC3\xB6ln, M\xC3\xBCnchen, W\xC3\xBCrzburg, "
                             "L\xC3\xBC" "beck, D\xC3\xBCsseldorf, N\xC3\xBCrnberg, T\xC3\xBC" "bingen, G\xC3\xB6ttingen, "
                             "Ausgabe vom 14.12.2026";
    ASSERT_EQ(name.size(), 130u) << "bytes of UTF-8, 120 characters";
    startHost();
    std::string r = addRuleTarget();
    ASSERT_EQ(message(r), "Account added.") << r << readFile(dir / "host.out");
    r = addFeed(name);
    ASSERT_EQ(message(r), "Account added.") << r;
    r = addRule("From the long feed", "me@phone.example", name);
    ASSERT_EQ(message(r), "Rule added.") << r;
    r = get("/admin/users/export", kAdmin);
    ASSERT_EQ(code(r), "200") << r;
    const std::string document = body(r);
    stopHost();

    installation("new.db");
    startHost();
    r = upload(document);
    ASSERT_EQ(code(r), "200") << r << readFile(dir / "host.out");
    EXPECT_EQ(message(r), "Imported 1 users, 0 contacts, 2 accounts, 1 rules and 0 profiles.") << r;
    const std::string accounts = get("/accounts", kAdmin);
    EXPECT_TRUE(has(accounts, "<td>RSS</td><td>" + name + "</td><td>Feed</td>")) << accounts;
    EXPECT_TRUE(has(accounts, "<td>SMTP</td><td>me@phone.example</td>")) << accounts;
    r = get("/accounts?" + encoded({{"type", "RSS"}, {"address", name}}), kAdmin);
    EXPECT_EQ(code(r), "200") << r;
    const std::string rules = get("/rules", kAdmin);
    EXPECT_TRUE(has(rules, "<td>Receiving account</td><td>RSS " + name + "</td><td>From the long feed</td>"))
        << rules;
    stopHost();
}

/* An installation where an earlier build's import stored the accounts and
 * rules of latin1Source() under the document's UTF-8 bytes (as the pages
 * show them, "Nachrichten fÃ¼r BÃ¼ro"), the same document imported again:
 * each record is updated (the accounts get their names), none added, and
 * the rules stay on the accounts as they are stored. */
TEST_F(QvlMoving, WhatAnEarlierImportStoredIsUpdatedNotDoubled)
{
    startHost();
    const std::string document = latin1Source();
    stopHost();

    /* The rows as that build's import wrote them: the keys the
     * document's bytes, inactive, no settings or names yet. */
    installation("earlier.db");
    startEngine(false);
    const ZQ_Res_Handle admin = signedOn(u"Administrator", u"Moving-pass-1");
    for (const auto &a : std::vector<std::pair<const char *, std::string>>{{"RSS", kFeed}, {"SMTP", kSmtp}}) {
        ZQ_Res_Handle h{0, 0};
        ZQ_Engine_TableAccountEntry *info = nullptr;
        ASSERT_EQ(ZQ_Engine_AccountFind(admin, nullptr, a.first, a.second.c_str(), ZQ_ENGINE_FIND_NEW, nullptr,
                                        nullptr, nullptr, &info, nullptr, &h),
                  ZQ_RSNoError);
        info->flags = std::string(a.first) == "RSS" ? ZQ_ENGINE_ACCOUNT_RECEIVES : ZQ_ENGINE_ACCOUNT_SENDS;
        info->inactive = 1;
        ASSERT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    }
    std::smatch m;
    for (const std::string type : {"4", "3"}) {
        ASSERT_TRUE(std::regex_search(document, m, std::regex("<rule type=\"" + type +
                                                              "\"[^>]* secs=\"(\\d+)\" millisecs=\"(\\d+)\">")))
            << document;
        ZQ_Rule_Owner owner{};
        owner.type = std::stoi(type);
        if (type == "3") {
            put(owner.key.account.accountType, std::string("RSS"));
            put(owner.key.account.address, kFeed);
        }
        const ZQ_Time time = {std::stoi(m[1].str()), std::stoi(m[2].str())};
        ZQ_Res_Handle h{0, 0};
        ZQ_Rule *rule = nullptr;
        ASSERT_EQ(ZQ_Engine_RuleFind(admin, nullptr, &owner, &time, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, nullptr,
                                     &rule, &h),
                  ZQ_RSNoError);
        rule->action = ZQ_RULE_ACTION_NOTIFY;
        rule->timing = ZQ_RULE_TIMING_IMMEDIATE;
        rule->inactive = 1;
        put(rule->accountType, std::string("SMTP"));
        put(rule->address, kSmtp);
        ASSERT_EQ(ZQ_Engine_RuleRelease(h, ZQ_ENGINE_RELEASE_COMMIT, nullptr), ZQ_RSNoError);
    }
    stopEngine();

    startHost();
    for (int round = 1; round <= 2; round++) {
        SCOPED_TRACE(round);
        const std::string r = upload(document);
        ASSERT_EQ(code(r), "200") << r << readFile(dir / "host.out");
        EXPECT_EQ(message(r), "Imported 1 users, 0 contacts, 2 accounts, 2 rules and 0 profiles.") << r;
        EXPECT_FALSE(has(r, "refused-count")) << r;
        expectLatin1Records(kFeedAsBytes, kSmtpAsBytes);
    }
    stopHost();
}

}  // namespace
