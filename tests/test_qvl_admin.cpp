/* The administrator's scripts through the running host: "qvl -d" with the
 * stores, the database module, the test account type and the scripting
 * module with the default site's users page from js/ and a test script. All users are
 * exported as a download and imported again into an empty database, where
 * a second export gives the same document; only an administrator may do
 * either. Commands run internal URLs into the response (another script's
 * handler, a shared file in another charset, a missing page) and into an
 * account sender; an import left open ends with its call; an import fed
 * more than 2048 bytes at once takes all of them. The page is shown once
 * in a real browser (chromium, headless). A deleted user's POP3 account
 * (against Dovecot) stops at once, and their name is not given to a new
 * user while their mail, accounts and contacts remain. */
#include <regex>

#include "dovecot.h"
#include "page_forms.h"
#include "qvl_host.h"
#include "zq_account.h"

namespace {

using namespace store_test;
using namespace http_client;

const char kAdmin[] = "QWRtaW5pc3RyYXRvcjpzZWNyZXQ="; /* Administrator:secret */
const char kAlice[] = "YWxpY2U6cHc=";                 /* alice:pw */

/* The test's own script. */
const char kScript[] = R"(
function inner(http, session) {
    http.response.code = 200;
    http.response.content_type = "text/plain";
    http.response.write("inner ", http.request.path, " ", http.request.search, " ", session.user, " ",
                        http.request.headers.user_agent);
}
function started(command, log) { log.push("start " + command.response.code); }
function ended(command, log) { log.push("end"); }
function outer(http, session) {
    http.response.code = 200;
    http.response.content_type = "text/plain";
    http.response.write("before|");
    var log = [];
    var command = new Command("/t/inner?q=1", Command.ENCODE_NONE, log, started, ended);
    command.request.headers.user_agent = "command-agent";
    command.invoke();
    http.response.write("|after|", log.join(","));
}
function afterwards(http, session) {
    http.response.code = 200;
    var command = new Command("/t/inner");
    command.invoke(http);
    http.response.write("|read:");
    http.response.write(command.response.code);
}
function elsewhere(http, session) {
    http.response.code = 200;
    http.response.content_type = "text/plain";
    http.response.write("[");
    new Command(http.request.formdata().url).invoke();
    http.response.write("]");
}
function sendPage(http, session) {
    var account = Account.find("TESTNOTE", "555-0100");
    var sender = account.create_sender("to", "page");
    new Command("/t/inner?q=2").invoke(sender);
    var sent = sender.done();
    account.done();
    http.response.code = 200;
    http.response.write("sent " + sent);
}
function sendExport(http, session) {
    var account = Account.find("TESTNOTE", "555-0100");
    var sender = account.create_sender("to", "export");
    var exporter = new Exporter("Ostrel XML", "UTF-8", sender);
    exporter.write(account);
    http.response.code = 200;
    http.response.write("written|");
    exporter.finish();
    http.response.write("finished");
}
function leaveOpen(http, session) {
    var importer = new Importer("Ostrel XML", "UTF-8", true, true);
    importer.write("<?xml version='1.0'?><export source='x'>");
    var file = File.create("open.xml");
    var exporter = new Exporter("Ostrel XML", "UTF-8", file);
    exporter.write(User.find("alice"));
    http.response.code = 200;
    http.response.write("open " + ["JS Import", "Import", "JS Export", "Export"].map(function (t) {
        return peek.resource[t].count; }).join(" "));
}
function counts(http, session) {
    http.response.code = 200;
    http.response.write(["JS Import", "Import", "JS Export", "Export", "JS Command"].map(function (t) {
        return peek.resource[t].count; }).join(" "));
}
function bigImport(http, session) {
    var file = File.create("users.xml");
    var exporter = new Exporter("Ostrel XML", "UTF-8", file);
    var n = 0;
    for (var user = User.first(); user; n++) {
        exporter.write(user);
        var next = user.next();
        user.done();
        user = next;
    }
    exporter.finish();
    file.done(File.COMMIT);
    file = File.find("users.xml");
    var text = "";
    for (var piece = file.read(); piece && piece.length; piece = file.read())
        text += piece;
    file.done(File.DELETE);
    var importer = new Importer("Ostrel XML", "UTF-8", true, true);
    importer.write(text);
    var result = {};
    importer.finish(result);
    http.response.code = 200;
    http.response.write([n, text.length > 4096, result.users, Object.keys(result).join("+")].join(" "));
}
function exportRules(http, session) {
    var rule = Rule.create_default();
    rule.name = "Exported";
    rule.action = Rule.ACTION_NOTIFY;
    rule.done(Rule.COMMIT);
    var profile = new Profile("Away");
    profile.done(Profile.COMMIT);
    http.response.code = 200;
    var exporter = new Exporter("Ostrel XML", "UTF-8");
    rule = Rule.first_default();
    exporter.write(rule);
    exporter.write(Profile.find("Away"));
    var result = {};
    exporter.finish(result);
    rule.done();
}
var outerCall = null;
function intruder(http, session) {
    outerCall.response.write(new Array(1100).join("x"));
    http.response.code = 200;
    http.response.write("not reached");
}
function host(http, session) {
    outerCall = http;
    http.response.code = 200;
    http.response.write("before|");
    new Command("/t/intruder").invoke();
    outerCall = null;
    http.response.write("|after");
}
new HTTPHandler("", "/t/inner", inner);
new HTTPHandler("", "/t/intruder", intruder);
new HTTPHandler("", "/t/host", host);
new HTTPHandler("", "/t/outer", outer);
new HTTPHandler("", "/t/afterwards", afterwards);
new HTTPHandler("", "/t/elsewhere", elsewhere);
new HTTPHandler("", "/t/send", sendPage);
new HTTPHandler("", "/t/sendexport", sendExport);
new HTTPHandler("", "/t/open", leaveOpen);
new HTTPHandler("", "/t/counts", counts);
new HTTPHandler("", "/t/big", bigImport);
new HTTPHandler("", "/t/exportrules", exportRules);
)";

std::string undated(const std::string &doc)
{
    return std::regex_replace(doc, std::regex(" date=\"[^\"]*\""), " date=\"\"");
}

class QvlAdmin : public QvlHost {
protected:
    QvlAdmin()
        : QvlHost(siteStores({ZQ_ACCT_TEST_MODULE}))
    {
    }
    void SetUp() override
    {
        QvlHost::SetUp();
        /* Shared files are text in ISO-8859-1 here. */
        engineXml.replace(engineXml.find("<http>"), 6,
                          "<http><default_charset type='string' value='ISO-8859-1'/>");
        useDatabase("first.db");
        const ZQ_Res_Handle admin = startWithAlice();
        /* Users enough for a document of several 2048-byte blocks. */
        for (int i = 0; i < 30; i++)
            addUser(admin, u"user" + std::u16string(1, u'a' + i % 26) + std::u16string(1, u'0' + i / 26), u"x");
        addNotifyingAccount(admin, u"alice", "TESTNOTE", "555-0100");
        stopEngine();
        fs::create_symlink(ZQ_JS_MODULE, dir / "mods" / fs::path(ZQ_JS_MODULE).filename());
        fs::create_directories(dir / "js");
        /* The default site's pages under test (without the home page, which
         * would serve every path). */
        for (const char *page : {"site.js", "users_exchange.js"})
            fs::copy_file(fs::path(ZQ_SITE_SCRIPTS) / page, dir / "js" / page);
        std::ofstream(dir / "js" / "t.js") << kScript;
        std::ofstream(dir / "shared" / "latin1.txt", std::ios::binary) << "caf\xe9 cr\xe8me";
        setenv("ZQ_ACCT_TEST_LOG", (dir / "notes.log").c_str(), 1);
        setenv("ZQ_ACCT_TEST_MAX", "4000", 1);
    }
    void TearDown() override
    {
        QvlHost::TearDown();
        unsetenv("ZQ_ACCT_TEST_LOG");
        unsetenv("ZQ_ACCT_TEST_MAX");
    }
    void useDatabase(const std::string &file)
    {
        configure("<database><file type='string' value='" + file + "'/></database>"
                  "<users><admin_password type='wstring' value='secret'/></users>");
        alertsToStandardError();
    }
    std::string as(const char *credentials, const std::string &path)
    {
        return get(path, std::string("Authorization: Basic ") + credentials + "\r\n");
    }
    /* The page's upload form, with its box "activate" ticked (new accounts
     * and rules as the document has them) or not (inactive). */
    std::string upload(const char *credentials, const std::string &document, bool activate = true)
    {
        const std::string form = "--XyZ\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"users.xml\"\r\n"
                                 "Content-Type: text/xml\r\n\r\n" +
                                 document + "\r\n" +
                                 (activate ? "--XyZ\r\nContent-Disposition: form-data; name=\"activate\"\r\n\r\n1\r\n"
                                           : "") +
                                 "--XyZ--\r\n";
        return exchange("POST /admin/users/import HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n"
                        "Referer: http://127.0.0.1/admin/users\r\nAuthorization: Basic " +
                        std::string(credentials) +
                        "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                        std::to_string(form.size()) + "\r\n\r\n" + form);
    }
};

TEST_F(QvlAdmin, AllUsersExportedAndImportedIntoAnEmptyDatabase)
{
    startHost();
    std::string r = as(kAdmin, "/admin/users/export");
    ASSERT_EQ(code(r), "200") << r << readFile(dir / "host.out");
    EXPECT_EQ(header(r, "Content-Type").rfind("text/xml", 0), 0u) << r;
    const std::string first = body(r);
    EXPECT_EQ(first.rfind("<?xml", 0), 0u) << first.substr(0, 200);
    EXPECT_NE(first.find("name=\"alice\""), std::string::npos) << first.substr(0, 400);
    EXPECT_NE(first.find("name=\"userd1\""), std::string::npos);
    EXPECT_GT(first.size(), 4096u) << "several blocks of the engine's writer";
    EXPECT_NE(first.find("</export>"), std::string::npos) << "the document is whole";

    /* Only an administrator. */
    EXPECT_EQ(code(get("/admin/users/export")), "401");
    EXPECT_EQ(code(as(kAlice, "/admin/users/export")), "403");
    EXPECT_EQ(code(upload(kAlice, first)), "403");
    stopHost();

    /* An empty database takes the document; its export is the same. */
    useDatabase("second.db");
    startHost();
    r = upload(kAdmin, first);
    ASSERT_EQ(code(r), "200") << r << readFile(dir / "host.out");
    EXPECT_NE(body(r).find("Imported 32 users, 0 contacts, 1 accounts, 0 rules and 0 profiles."), std::string::npos)
        << body(r);
    EXPECT_EQ(code(as(kAlice, "/admin/users/export")), "403") << "alice came back with her password";
    r = as(kAdmin, "/admin/users/export");
    ASSERT_EQ(code(r), "200") << r;
    EXPECT_EQ(undated(body(r)), undated(first));

    /* A document cut short: the script answers with the import's error. */
    r = upload(kAdmin, first.substr(0, first.find("name=\"userc0\"")) + "<<");
    EXPECT_EQ(code(r), "400") << r;
    EXPECT_NE(body(r).find("Error in import file at line"), std::string::npos) << body(r);
    stopHost();
}

TEST_F(QvlAdmin, CommandsIntoTheResponse)
{
    startHost();
    std::string r = as(kAlice, "/t/outer");
    ASSERT_EQ(code(r), "200") << r << readFile(dir / "host.out");
    EXPECT_EQ(body(r), "before|inner /t/inner q=1 alice command-agent|after|start 200,end")
        << "the command ran nested and in the caller's session";

    /* The command's record is gone once invoke() returned. */
    r = as(kAlice, "/t/afterwards");
    EXPECT_EQ(body(r), "inner /t/inner undefined alice undefined|read:") << r;

    /* The command's handler cannot write into the caller's response
     * through a global (that would wait on the caller's behalf): its call
     * fails, and its error reaches the caller's response. */
    r = get("/t/host");
    EXPECT_EQ(body(r), "before|The page's script failed.|after") << r;

    /* A shared file in ISO-8859-1 reaches the UTF-8 response as text. */
    r = get("/t/elsewhere?url=/shared/latin1.txt");
    EXPECT_EQ(body(r), "[caf\xc3\xa9 cr\xc3\xa8me]") << r;
    /* A URL nobody serves: the error's text. */
    r = get("/t/elsewhere?url=/nothing/here");
    EXPECT_EQ(code(r), "200") << r;
    EXPECT_EQ(body(r), "[Not found]") << "the engine's 404 text, written by the error callback";
    EXPECT_EQ(body(get("/t/counts")), "0 0 0 0 0");
    stopHost();

    /* A charset nobody knows: the bytes are read as ISO-8859-1. */
    engineXml.replace(engineXml.find("ISO-8859-1"), 10, "X-NO-SUCH");
    useDatabase("first.db");
    startHost();
    EXPECT_EQ(body(get("/t/elsewhere?url=/shared/latin1.txt")), "[caf\xc3\xa9 cr\xc3\xa8me]");
    stopHost();
}

TEST_F(QvlAdmin, ACommandIntoAnAccountSender)
{
    startHost();
    std::string r = as(kAlice, "/t/send");
    ASSERT_EQ(code(r), "200") << r << readFile(dir / "host.out");
    EXPECT_EQ(body(r), "sent true");
    /* After the account's creation beforehand: the page, sent as one
     * notification. */
    EXPECT_EQ(readFile(dir / "notes.log"), "change 1 alice 555-0100\n"
                                           "notify alice 555-0100 to page: inner /t/inner q=2 alice undefined\n"
                                           "delivered 0\n");
    /* An export into a sender of a type that takes text only: the
     * document's bytes are refused when they are written out (at finish,
     * within the first block), and finish fails the call. */
    r = as(kAlice, "/t/sendexport");
    ASSERT_EQ(code(r), "200") << r << readFile(dir / "host.out");
    EXPECT_EQ(body(r), "written|");
    EXPECT_EQ(readFile(dir / "notes.log").find("to export"), std::string::npos);
    stopHost();
}

/* Rule and Profile objects are written by an Exporter like the other
 * store records. */
TEST_F(QvlAdmin, RulesAndProfilesExported)
{
    startHost();
    const std::string r = as(kAdmin, "/t/exportrules");
    ASSERT_EQ(code(r), "200") << r << readFile(dir / "host.out");
    EXPECT_NE(body(r).find("Exported"), std::string::npos) << body(r);
    EXPECT_NE(body(r).find("Away"), std::string::npos) << body(r);
    stopHost();
}

TEST_F(QvlAdmin, ImportsLeftOpenOrFedAtOnce)
{
    startHost();
    std::string r = as(kAdmin, "/t/open");
    ASSERT_EQ(code(r), "200") << r << readFile(dir / "host.out");
    EXPECT_EQ(body(r), "open 1 1 1 1");
    EXPECT_EQ(body(get("/t/counts")), "0 0 0 0 0") << "ended with the call that left it open";

    /* The whole document in one write of more than 2048 bytes. */
    r = as(kAdmin, "/t/big");
    ASSERT_EQ(code(r), "200") << r << readFile(dir / "host.out");
    EXPECT_EQ(body(r), "32 true 32 users+contacts+accounts+rules+profiles+refused+refused_count+refused_lines");
    EXPECT_EQ(body(get("/t/counts")), "0 0 0 0 0");
    stopHost();
}

/* The page in chromium, signed on as the administrator. */
TEST_F(QvlAdmin, AHeadlessBrowserShowsThePage)
{
    startHost();
    std::string dom;
    EXPECT_TRUE(browserDom("/admin/users", "Administrator:secret", &dom)) << readFile(dir / "browser.err");
    EXPECT_NE(dom.find("<a id=\"export\" href=\"/admin/users/export\" download=\"quelvane.xml\">Download everything</a>"), std::string::npos)
        << dom << readFile(dir / "browser.err");
    EXPECT_NE(dom.find("<form id=\"import\" method=\"post\" action=\"/admin/users/import\""), std::string::npos)
        << dom;
    stopHost();
}

/* The whole default site with the mail module and the CSV import (and,
 * where a test starts one, a Dovecot POP3 server of its own). */
class QvlWholeSite : public QvlHost {
protected:
    QvlWholeSite() : QvlHost(siteStores({ZQ_EMAIL_MODULE, ZQ_CSV_MODULE})) {}
    void SetUp() override
    {
        QvlHost::SetUp();
        configure("<database><file type='string' value='whole.db'/></database>"
                  "<users><admin_password type='wstring' value='secret'/></users>");
        defaultSite();
        for (const auto &f : fs::directory_iterator(ZQ_CSV_MAPS))
            fs::copy_file(f.path(), dir / f.path().filename());
    }
    static std::string basic(const char *credentials)
    {
        return std::string("Authorization: Basic ") + credentials + "\r\n";
    }
    /* Sends the form's fields to the action as the page would. */
    std::string send(const char *credentials, const std::string &action, const page_forms::Fields &fields,
                     const std::string &page)
    {
        return post(basic(credentials), action, page_forms::encoded(fields), "http://127.0.0.1" + page);
    }
    /* The form of the page for the action holding the field with the
     * value, with the settings given put in. */
    page_forms::Fields form(const char *credentials, const std::string &page, const std::string &action,
                            const std::string &op, const page_forms::Fields &settings)
    {
        const std::string markup = get(page, basic(credentials));
        page_forms::Fields fields;
        EXPECT_TRUE(page_forms::filled(markup, action, op, settings, &fields))
            << "no form " << action << " op=" << op << "\n" << markup;
        return fields;
    }
    /* The POP3 logins Dovecot logged. */
    size_t logins()
    {
        const std::string log = readFile(dir / "dovecot" / "dovecot.log");
        size_t n = 0;
        for (size_t at = 0; (at = log.find("Login: user=<alice>", at)) != std::string::npos; at++)
            n++;
        return n;
    }
    static std::string message(const std::string &r) { return QvlHost::message(r, "message|result"); }
};

const char kAdminSecret[] = "QWRtaW5pc3RyYXRvcjpzZWNyZXQ="; /* Administrator:secret */
const char kAliceFirst[] = "YWxpY2U6QWxpY2UtcGFzcy0x";       /* alice:Alice-pass-1 */
const char kAliceSecond[] = "YWxpY2U6T3RoZXItcGFzcy0y";      /* alice:Other-pass-2 */

TEST_F(QvlWholeSite, ANewUserGetsNoneOfADeletedUsersMailAccountsOrContacts)
{
    email_test::Dovecot dovecot(dir / "dovecot", "alice", "secret");
    ASSERT_TRUE(dovecot.start()) << readFile(dir / "dovecot" / "dovecot.log");
    dovecot.deliver("From: Carol <carol@example.org>\r\nTo: alice@mail.test\r\nSubject: For Alice only\r\n"
                    "Message-ID: <one@example.org>\r\n\r\nHer mail.\r\n");
    startHost();

    /* alice, with a POP3 account fetching every 5 seconds (and leaving the
     * mail on the server) and a contact. */
    std::string r = send(kAdminSecret, "/users",
                         form(kAdminSecret, "/users", "/users", "add",
                              {{"name", "alice"}, {"password", "Alice-pass-1"}, {"again", "Alice-pass-1"}}),
                         "/users");
    ASSERT_EQ(message(r), "User alice added.") << r;
    r = send(kAliceFirst, "/accounts",
             form(kAliceFirst, "/accounts?new=POP3", "/accounts", "add",
                  {{"address", "alice@mail.test"}, {"name", "Mail"}, {"receives", "1"}, {"s_id_4_2_45_0", "127.0.0.1"},
                   {"s_id_4_2_48_0", std::to_string(dovecot.port())}, {"s_id_4_2_46_0", "alice"},
                   {"s_id_4_2_47_0", "secret"}, {"s_id_4_2_50_0", "yes"}, {"s_id_4_2_71_0", "5"}}),
             "/accounts?new=POP3");
    ASSERT_EQ(message(r), "Account added.") << r;
    r = send(kAliceFirst, "/contacts",
             form(kAliceFirst, "/contacts", "/contacts", "add", {{"name", "Carol"}, {"value", "carol@example.org"}}),
             "/contacts");
    ASSERT_EQ(message(r), "Contact added.") << r;
    ASSERT_TRUE(within(120, [&] { return has(get("/messages", basic(kAliceFirst)), "For Alice only"); }))
        << readFile(dir / "host.out");

    /* The question says what stays; the deletion stops the account at
     * once: no further session, though more mail waits. */
    r = send(kAdminSecret, "/users", {{"op", "delete"}, {"name", "alice"}}, "/users");
    EXPECT_TRUE(has(r, "Their accounts stop at once")) << r;
    EXPECT_TRUE(has(r, "cannot be given to a new user")) << r;
    r = send(kAdminSecret, "/users", {{"op", "delete"}, {"name", "alice"}, {"confirm", "yes"}}, "/users");
    ASSERT_EQ(message(r), "User alice deleted.") << r;
    const size_t loginsAtDeletion = logins();
    ASSERT_GT(loginsAtDeletion, 0u) << "the fetches before are in Dovecot's log";
    dovecot.deliver("From: Carol <carol@example.org>\r\nTo: alice@mail.test\r\nSubject: After\r\n"
                    "Message-ID: <two@example.org>\r\n\r\nMore.\r\n");
    EXPECT_FALSE(within(20, [&] { return logins() > loginsAtDeletion; })) << "a session after the deletion";
    /* Nor after a restart. */
    stopHost();
    startHost();
    EXPECT_FALSE(within(15, [&] { return logins() > loginsAtDeletion; })) << "a session after the restart";
    EXPECT_EQ(dovecot.count(), 2u);

    /* A new colleague named alice is refused, with the reason and what to
     * do; the name signs nothing on. */
    const page_forms::Fields again =
        form(kAdminSecret, "/users", "/users", "add",
             {{"name", "alice"}, {"password", "Other-pass-2"}, {"again", "Other-pass-2"}});
    r = send(kAdminSecret, "/users", again, "/users");
    EXPECT_TRUE(has(r, "belonged to a user who was deleted")) << r;
    EXPECT_TRUE(has(r, "Give the new user another name")) << r;
    EXPECT_EQ(code(get("/messages", basic(kAliceSecond))), "401");
    EXPECT_EQ(code(get("/messages", basic(kAliceFirst))), "401");
    EXPECT_FALSE(has(get("/users", basic(kAdminSecret)), "<td>alice</td>"));
    stopHost();
}

/* An address with characters beyond ASCII, from a UTF-8 address book and
 * typed in the form, is shown and exported as it was written. */
TEST_F(QvlWholeSite, AddressesBeyondAsciiAreShownAndExportedAsWritten)
{
    startHost();
    const std::string csv = "First Name,Last Name,Primary Email\r\nJ\xC3\xBCrgen,M\xC3\xBCller,"
                            "j\xC3\xBCrgen@m\xC3\xBCller.de\r\n";
    const std::string upload = "--XyZ\r\nContent-Disposition: form-data; name=\"format\"\r\n\r\n"
                               "Address book CSV (display name)\r\n--XyZ\r\nContent-Disposition: form-data; "
                               "name=\"charset\"\r\n\r\nUTF-8\r\n--XyZ\r\nContent-Disposition: form-data; name=\"csv\"; "
                               "filename=\"contacts.csv\"\r\nContent-Type: text/csv\r\n\r\n" + csv + "\r\n--XyZ--\r\n";
    std::string r = postBody(basic(kAdminSecret), "/contacts/import", "multipart/form-data; boundary=XyZ", upload,
                             "http://127.0.0.1/contacts");
    ASSERT_TRUE(has(r, "Imported 1 contact.")) << r;
    r = send(kAdminSecret, "/contacts",
             form(kAdminSecret, "/contacts", "/contacts", "add",
                  {{"name", "Z\xC3\xA9lie"}, {"value", "z\xC3\xA9lie@\xE4\xBE\x8B\xE5\xAD\x90.example"}}),
             "/contacts");
    ASSERT_EQ(message(r), "Contact added.") << r;
    r = get("/contacts", basic(kAdminSecret));
    EXPECT_TRUE(has(r, "j\xC3\xBCrgen@m\xC3\xBCller.de")) << r;
    EXPECT_FALSE(has(r, "\xC3\x83\xC2\xBC")) << "UTF-8 read as Latin-1";
    EXPECT_TRUE(has(r, "z\xC3\xA9lie@\xE4\xBE\x8B\xE5\xAD\x90.example")) << r;
    r = get("/admin/users/export", basic(kAdminSecret));
    EXPECT_TRUE(has(r, "j\xC3\xBCrgen@m\xC3\xBCller.de")) << r;
    EXPECT_TRUE(has(r, "z\xC3\xA9lie@\xE4\xBE\x8B\xE5\xAD\x90.example")) << r;
    stopHost();
}

}  // namespace
