/* A new user's first hour, through the web interface only: "qvl -d" on a new
 * installation (no administrator password configured) with the stores,
 * the mail and SMTP modules and the default site scripts; a Dovecot POP3
 * server and an aiosmtpd SMTP server of the test's own. The administrator
 * signs on with the built-in password and changes it, adds an SMTP account
 * and a rule that notifies through it, adds a POP3 account, sees the mail
 * Dovecot holds fetched and reads its text and attachment, gets the
 * notification at the SMTP server, makes a second user on the Users page
 * who signs on, and moves everything to another installation by export and
 * import: the accounts come in inactive, so the mail still on the server
 * is neither fetched nor notified a second time. Each form is sent as a
 * browser sends it, with only fields the page's form holds; results are
 * read from the pages and from what the SMTP server received (read with
 * Python's email package). It waits on the real clock for the mail
 * module's and the queue's own schedules. */
#include <regex>

#include "dovecot.h"
#include "qvl_host.h"
#include "smtp_peer.h"

namespace {

using namespace store_test;
using namespace http_client;

const char kDefault[] = "Authorization: Basic QWRtaW5pc3RyYXRvcjpxdWFyemVscGluYm93\r\n"; /* Administrator:quarzelpinbow */
const char kChanged[] = "Authorization: Basic QWRtaW5pc3RyYXRvcjpGcmVzaC1wYXNzLTE=\r\n"; /* Administrator:Fresh-pass-1 */
const char kCarol[] = "Authorization: Basic Y2Fyb2w6Q2Fyb2wtcGFzcy0x\r\n";              /* carol:Carol-pass-1 */

/* The mail module runs an account's first fetch 30 to 89 seconds after it
 * was added, and looks for due accounts every 15 seconds: an active
 * account is fetched within this many seconds. */
const int kFirstFetchSecs = 30 + 59 + 15 + 5;

const std::string kMail = "From: Carol <carol@example.org>\r\n"
                          "To: Alice <alice@mail.test>\r\n"
                          "Subject: Quarterly report\r\n"
                          "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
                          "Message-ID: <report@example.org>\r\n" +
                          store_test::kReportMailBody;

/* The notification as Python's email package reads it. */
const char kReader[] = R"(import email, email.policy, sys
m = email.message_from_binary_file(open(sys.argv[1], 'rb'), policy=email.policy.default)
print('Subject: ' + str(m['Subject']))
print('To: ' + str(m['To']))
print('Defects: %d' % len(m.defects))
for line in m.get_body(('plain',)).get_content().splitlines():
    print('Body: ' + line)
)";

class QvlFirstHour : public QvlHost {
protected:
    QvlFirstHour()
        : QvlHost(siteStores({ZQ_EMAIL_MODULE, ZQ_SMTP_MODULE}))
    {
    }
    void SetUp() override
    {
        QvlHost::SetUp();
        installation("first.db");
        defaultSite();
    }
    /* A new installation: its own database, no administrator password. */
    void installation(const std::string &file)
    {
        configure("<database><file type='string' value='" + file + "'/></database>");
    }
    /* Fills in the form of the page and sends it, as a browser does: every
     * field sent is one the page's form holds, the Referer is the page. */
    std::string submit(const char *credentials, const std::string &page, const std::string &action,
                       const std::string &form)
    {
        const std::string shown = get(page, credentials);
        EXPECT_TRUE(has(shown, "action='" + action + "'")) << shown;
        std::istringstream fields(form);
        for (std::string field; std::getline(fields, field, '&');)
            EXPECT_TRUE(has(shown, "name='" + field.substr(0, field.find('=')) + "'")) << field << "\n" << shown;
        return post(credentials, action, form, "http://127.0.0.1" + page);
    }
    std::string upload(const char *credentials, const std::string &document)
    {
        const std::string shown = get("/admin/users", credentials);
        EXPECT_TRUE(has(shown, "action='/admin/users/import'") && has(shown, "name='doc'")) << shown;
        const std::string form = "--XyZ\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"quelvane.xml\"\r\n"
                                 "Content-Type: text/xml\r\n\r\n" +
                                 document + "\r\n--XyZ--\r\n";
        return postBody(credentials, "/admin/users/import", "multipart/form-data; boundary=XyZ", form,
                        "http://127.0.0.1/admin/users");
    }
    static std::string message(const std::string &r) { return QvlHost::message(r, "message|result"); }
};

TEST_F(QvlFirstHour, SetUpThroughThePagesAndMovedToAnotherInstallation)
{
    email_test::Dovecot dovecot(dir / "dovecot", "alice", "secret");
    ASSERT_TRUE(dovecot.start()) << readFile(dir / "dovecot" / "dovecot.log");
    smtp_test::SmtpPeer smtp(dir / "smtp");
    ASSERT_TRUE(smtp.start());
    dovecot.deliver(kMail);
    startHost();

    /* Sign on with the built-in password, and change it. */
    std::string r = get("/", kDefault);
    ASSERT_EQ(code(r), "200") << r << readFile(dir / "host.out");
    EXPECT_TRUE(has(readFile(dir / "host.out"), "password page (/password)")) << readFile(dir / "host.out");
    r = submit(kDefault, "/password", "/password", "op=own&old=quarzelpinbow&new=Fresh-pass-1&again=Fresh-pass-1");
    ASSERT_EQ(message(r), "Your password is changed.") << r;
    EXPECT_EQ(code(get("/", kDefault)), "401");

    /* An SMTP account: its form asks for nothing the module does not read
     * and says what each field is for and what the module uses without it. */
    const std::string smtpPort = std::to_string(smtp.port()), popPort = std::to_string(dovecot.port());
    r = get("/accounts?new=SMTP", kChanged);
    EXPECT_FALSE(has(r, "id_4_2_87_0")) << r;
    EXPECT_TRUE(has(r, "The server&#x27;s port. Left empty: 25 (give 465 with TLS).")) << r;
    EXPECT_TRUE(has(r, "<p class='type'>SMTP sends mail through an SMTP server.</p>")) << r;
    r = submit(kChanged, "/accounts?new=SMTP", "/accounts",
             "op=add&type=SMTP&address=me%40phone.example&name=Phone&sends=1&s_id_4_2_45_0=127.0.0.1"
             "&s_id_4_2_48_0=" + smtpPort +
                 "&s_id_4_2_64_0=qvl%40mail.test&s_id_4_2_65_0_2=Quelvane&s_id_4_2_67_0=no");
    ASSERT_EQ(message(r), "Account added.") << r << readFile(dir / "host.out");
    /* A rule that notifies through it: the page offers it by name. */
    EXPECT_TRUE(has(get("/rules", kChanged), "<option value='SMTP|me@phone.example'>SMTP me@phone.example "
                                               "(Phone)</option>"));
    r = submit(kChanged, "/rules", "/rules",
             "op=add&owner=user&name=Tell+me&action=2&target=SMTP%7Cme%40phone.example&timing=1");
    ASSERT_EQ(message(r), "Rule added.") << r;
    r = submit(kChanged, "/accounts?new=POP3", "/accounts",
             "op=add&type=POP3&address=alice%40mail.test&name=Mail&receives=1&s_id_4_2_45_0=127.0.0.1"
             "&s_id_4_2_48_0=" + popPort +
                 "&s_id_4_2_46_0=alice&s_id_4_2_47_0=secret&s_id_4_2_50_0=yes&s_id_4_2_71_0=5");
    ASSERT_EQ(message(r), "Account added.") << r;
    EXPECT_TRUE(has(r, "<td>POP3</td><td>alice@mail.test</td><td>Mail</td><td>active</td><td class='last'>Not run "
                       "yet: the first fetch comes within a minute or so.</td>"))
        << r;

    /* The mail arrives (the mail module looks for due accounts on its own
     * schedule); it opens to its text and its attachment by name. */
    ASSERT_TRUE(within(300, [&] { return has(r = get("/messages", kChanged), "Quarterly report"); }))
        << r << readFile(dir / "host.out");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r, m, std::regex("<a href='(/messages/entry\\?secs=\\d+&amp;microsecs=\\d+)'>"
                                                   "[^<]*</a></td><td>Carol[^<]*</td><td>Quarterly report</td>")))
        << r;
    r = get(std::regex_replace(m[1].str(), std::regex("&amp;"), "&"), kChanged);
    const std::string entry = r;
    /* The text on the page itself; the attachment by its name. */
    EXPECT_TRUE(has(entry, "<pre class='body'>The report is attached.")) << entry;
    ASSERT_TRUE(std::regex_search(entry, m, std::regex("href='(/personal/[^']*\\?part=[^']*)'>report\\.pdf</a>"))) << entry;
    const std::string part = get(std::regex_replace(m[1].str(), std::regex("&amp;"), "&"), kChanged);
    EXPECT_EQ(code(part), "200") << part;
    EXPECT_TRUE(has(header(part, "Content-Disposition"), "filename=\"report.pdf\"")) << part;
    EXPECT_EQ(body(part), "%PDF-1.4\n");
    /* The fetch is the account's latest incident, a success. */
    r = get("/accounts", kChanged);
    EXPECT_TRUE(std::regex_search(r, std::regex("<td>alice@mail.test</td><td>Mail</td><td>active</td>"
                                                "<td class='last ok'>found \\d+ messages, \\d+ were new")))
        << r;

    /* The rule's notification reaches the SMTP server (the queue starts a
     * minute after the service). */
    ASSERT_TRUE(within(300, [&] { return smtp.count() > 0; })) << readFile(dir / "host.out");
    ASSERT_EQ(smtp.count(), 1u);
    const std::string notification = smtp_test::pythonOver(kReader, smtp.dir() / "1.eml");
    EXPECT_TRUE(has(notification, "Subject: Quarterly report\n")) << notification << smtp.message(1);
    EXPECT_TRUE(has(notification, "To: me@phone.example\n")) << notification;
    EXPECT_TRUE(has(notification, "Defects: 0\n")) << notification;
    /* Its text says who sent what. */
    EXPECT_TRUE(has(notification, "Body: From: Carol <carol@example.org>\n")) << notification;
    EXPECT_TRUE(has(notification, "Body: Subject: Quarterly report\n")) << notification;
    /* The date the mail carries, labelled so, with its zone (the service's
     * local time, UTC here). */
    EXPECT_TRUE(has(notification, "Body: Date: December 14, 2026 10:00:00 UTC\n")) << notification;
    EXPECT_TRUE(has(smtp.envelope(1), "me@phone.example")) << smtp.envelope(1);

    /* A second user, made on the Users page, signs on. */
    r = submit(kChanged, "/users", "/users",
               "op=add&name=carol&comment=Front+desk&password=Carol-pass-1&again=Carol-pass-1");
    ASSERT_EQ(message(r), "User carol added.") << r;
    EXPECT_TRUE(has(r, "href='/accounts?user=carol'")) << r;
    r = get("/", kCarol);
    EXPECT_EQ(code(r), "200") << r;
    EXPECT_TRUE(has(r, "Signed on as carol.")) << r;

    /* Everything, exported and imported into another installation: the
     * page says what moves, that the document holds account passwords in
     * clear, that the imported administrator's password replaces this one,
     * and offers to activate the imported accounts, unticked. */
    r = get("/admin/users", kChanged);
    EXPECT_TRUE(has(r, "href='/admin/users/export'"));
    for (const char *said : {"<p id='moves'>", "<p id='stays'>It does not carry: messages",
                             "<p id='clear' class='warning'>The document holds the accounts' passwords",
                             "<input type='checkbox' name='activate' value='1'> Activate the imported accounts",
                             "would otherwise be fetched again and its notifications sent a second time",
                             "an imported user's password replaces the one stored here"})
        EXPECT_TRUE(has(r, said)) << said << "\n" << r;
    r = get("/admin/users/export", kChanged);
    ASSERT_EQ(code(r), "200") << r;
    const std::string document = body(r);
    stopHost();
    const auto logins = [&] {
        const std::string log = readFile(dir / "dovecot" / "dovecot.log");
        size_t n = 0;
        for (size_t at = 0; (at = log.find("Login: user=<alice>", at)) != std::string::npos; at++)
            n++;
        return n;
    };
    const size_t fetches = logins();
    EXPECT_GT(fetches, 0u) << "Dovecot logs each fetch's sign-on\n" << readFile(dir / "dovecot" / "dovecot.log");
    installation("second.db");
    startHost();
    r = upload(kDefault, document);
    ASSERT_EQ(code(r), "200") << r << readFile(dir / "host.out");
    EXPECT_TRUE(std::regex_match(message(r), std::regex("Imported \\d+ users, 0 contacts, 2 accounts, 1 rules and 0 "
                                                        "profiles\\.")))
        << r;
    EXPECT_TRUE(has(r, "New accounts and rules are inactive")) << r;
    EXPECT_EQ(code(get("/", kDefault)), "401") << "the administrator came with the changed password";
    EXPECT_EQ(code(get("/", kCarol)), "200") << "carol came along";
    r = get("/accounts", kChanged);
    EXPECT_TRUE(has(r, "<td>POP3</td><td>alice@mail.test</td><td>Mail</td><td>inactive</td>")) << r;
    EXPECT_TRUE(has(r, "<td>SMTP</td><td>me@phone.example</td><td>Phone</td><td>inactive</td>")) << r;
    r = get("/accounts?type=POP3&address=alice%40mail.test", kChanged);
    EXPECT_TRUE(has(r, "value='" + popPort + "'")) << "the settings came along\n" << r;
    EXPECT_TRUE(has(get("/rules", kChanged), "<td>Tell me</td><td>Notify</td><td>SMTP me@phone.example</td>"));
    /* The mail is still on the server: nothing fetches or notifies it a
     * second time, for as long as an active account would take to. */
    EXPECT_FALSE(within(kFirstFetchSecs, [&] {
        return has(get("/messages", kChanged), "Quarterly report") || smtp.count() != 1 || logins() != fetches;
    })) << get("/messages", kChanged) << readFile(dir / "host.out");
    EXPECT_EQ(smtp.count(), 1u);
    EXPECT_EQ(logins(), fetches) << readFile(dir / "dovecot" / "dovecot.log");
    stopHost();
}

}  // namespace
