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
 * ASCII, which comes into the new installation byte for byte. */
#include <algorithm>
#include <regex>

#include "dovecot.h"
#include "page_forms.h"
#include "qvl_host.h"
#include "smtp_peer.h"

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

class QvlMoving : public QvlHost {
protected:
    QvlMoving() : QvlHost(siteStores({ZQ_EMAIL_MODULE, ZQ_SMTP_MODULE})) {}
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

}  // namespace
