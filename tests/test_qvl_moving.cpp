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
 * own schedules. */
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
    /* Sends the fields as the form of the page. */
    std::string send(const std::string &action, const Fields &fields, const std::string &page)
    {
        return post(kAdmin, action, encoded(fields), "http://127.0.0.1" + page);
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
    /* Adds an account on the Accounts page's form for the type. */
    std::string addAccount(const std::string &type, const Fields &settings)
    {
        const std::string page = "/accounts?new=" + type;
        Fields fields = formOn(get(page, kAdmin), "/accounts", "op", "add").fields;
        for (const auto &s : settings)
            fields = with(fields, s.first, s.second);
        return send("/accounts", fields, page);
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
    const std::string upload = "--XyZ\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"quelvane.xml\"\r\n"
                               "Content-Type: text/xml\r\n\r\n" +
                               document + "\r\n--XyZ--\r\n";
    r = postBody(kAdmin, "/admin/users/import", "multipart/form-data; boundary=XyZ", upload,
                 "http://127.0.0.1/admin/users");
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

}  // namespace
