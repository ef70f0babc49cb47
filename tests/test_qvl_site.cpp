/* The default site's pages through the running host: "qvl -d" with the
 * stores, the database module, the test account type, the mail modules
 * and the scripting module with the scripts of js/ in the source tree.
 * alice, her notifying account and 25 journal entries (the newest with a
 * stored mail of two parts) and an incident of the account are stored beforehand through the engine
 * library in this process. Every page is driven through its forms over
 * real sockets; an account's or a rule's change form left open in one
 * window stores what was changed there and keeps what another window
 * changed, or is refused saying so; forged requests (another site's form,
 * a GET that would change state) change nothing; unknown paths answer 404;
 * and a real browser (chromium, headless) shows each page, whose
 * screenshot at a phone's width (390 px) is kept in the build's
 * artefacts/screenshots and
 * which does not scroll sideways at that width, and, as the attacker's page
 * on another origin, cannot post in alice's name. */
#include <string.h>

#include <regex>

#include "file_store_helpers.h"
#include "page_forms.h"
#include "qvl_host.h"
#include "zq_account.h"
#include "zq_address.h"
#include "zq_event.h"
#include "zq_file.h"
#include "zq_message.h"
#include "zq_received_event.h"
#include "zq_table.h"
#include "zq_user.h"

namespace {

using namespace store_test;
using namespace http_client;

const char kModules[] = "<database><file type='string' value='site.db'/></database>"
                        "<users><admin_password type='wstring' value='secret'/></users>";
const char kAdmin[] = "Authorization: Basic QWRtaW5pc3RyYXRvcjpzZWNyZXQ=\r\n"; /* Administrator:secret */
const char kAlice[] = "Authorization: Basic YWxpY2U6cHc=\r\n";                 /* alice:pw */
const int kEntries = 25;

const std::string kMail = "From: Carol <carol@example.org>\r\n"
                          "Subject: Report\r\n" +
                          store_test::kReportMailBody;

/* The test's own script: a page that posts a form to /contacts from this
 * site, and "/measure?page=<path>&auth=<credentials>[&post=<form>]", a page
 * of this site that fetches the page with the Basic credentials (posting
 * the form, when given), shows it in a frame 390 px wide (a phone's; the
 * browser's own window is wider) whose addresses lead to this site without
 * the credentials of this page's address (which the browser would not load
 * a style sheet from) and, once the site's style sheet holds
 * there, writes the width of the frame's document and of its window into
 * the attribute data-widths of its own root element ("<scrollWidth>
 * <innerWidth>"). */
const char kScript[] = R"js(
function ownForm(http, session) {
    http.response.code = 200;
    http.response.content_type = "text/html";
    http.response.write("<form method='post' action='/contacts'><input name='op' value='add'>",
                        "<input name='name' value='Mine'></form><script>document.forms[0].submit()</script>");
}
new HTTPHandler("", "/own", ownForm);
function measure(http, session) {
    var f = http.request.formdata() || {};
    var post = f.post === undefined ? null : String(f.post);
    http.response.code = 200;
    http.response.content_type = "text/html";
    http.response.write("<!DOCTYPE html><html><body style='margin:0'><script>var post = ", JSON.stringify(post), ";",
        "var headers = {Authorization: 'Basic ' + ", JSON.stringify(String(f.auth)), "};",
        "if (post !== null) headers['Content-Type'] = 'application/x-www-form-urlencoded';",
        "fetch(location.origin + ", JSON.stringify(String(f.page)), ", post === null ? {headers: headers} : ",
        "{method: 'POST', body: post, headers: headers}).then(function (r) { return r.text(); })",
        ".then(function (html) { var frame = document.createElement('iframe');",
        "frame.style.cssText = 'width:390px;height:900px;border:0';",
        "frame.srcdoc = html.replace('<head>', '<head><base href=\\'' + location.origin + '/\\'>');",
        "document.body.appendChild(frame);",
        "var look = setInterval(function () { var d = frame.contentDocument, w = frame.contentWindow;",
        "if (!d || d.readyState !== 'complete' || !d.body || w.getComputedStyle(d.body).marginLeft !== '0px') return;",
        "clearInterval(look); document.documentElement.setAttribute('data-widths',",
        "d.scrollingElement.scrollWidth + ' ' + w.innerWidth); }, 50); });</script></body></html>");
}
new HTTPHandler("", "/measure", measure);
)js";

class QvlSite : public QvlHost {
protected:
    QvlSite()
        : QvlHost(siteStores({ZQ_ACCT_TEST_MODULE, ZQ_EMAIL_MODULE}))
    {
    }
    void SetUp() override
    {
        QvlHost::SetUp();
        configure(kModules);
        const ZQ_Res_Handle admin = startWithAlice();
        addNotifyingAccount(admin, u"alice", "TESTNOTE", "555-0100");
        const ZQ_Res_Handle alice = signedOn(u"alice", u"pw");
        storeMail(alice, "mail1");
        for (int i = 1; i <= kEntries; i++) {
            const std::u16string subject = i == kEntries ? u"Report <b>" : u"Note " + toU16(std::to_string(i));
            ZQ_Engine_TableJournalEntry event = received_event::mail("POP3", subject);
            if (i == kEntries)
                strcpy(event.file, "mail1");
            ASSERT_NO_FATAL_FAILURE(received_event::submit(u"alice", &event, {1700000000 + i * 60, 0}));
        }
        /* An incident of her notifying account. */
        ZQ_Engine_TableJournalEntry incident;
        memset(&incident, 0, sizeof incident);
        incident.type = ZQ_ENGINE_EVENT_INCIDENT | 7;
        incident.level = 2;
        strcpy(incident.accountType, "TESTNOTE");
        strcpy(incident.address, "555-0100");
        const std::u16string what = u"Line <busy>";
        memcpy(incident.subject, what.c_str(), (what.size() + 1) * sizeof(ZQ_WCHAR));
        ASSERT_NO_FATAL_FAILURE(received_event::submit(u"alice", &incident, {1600000000, 0}));
        stopEngine();
        defaultSite();
        std::ofstream(dir / "js" / "t.js") << kScript;
    }
    /* One step of a page's form: what is posted and the message the answer
     * shows. */
    struct Step {
        std::string form, message;
    };
    /* Posts each step's form to the page as alice and expects its message
     * and, with codes, its status ("400" for a message "Not done: ...",
     * else "200"); the last answer. */
    std::string postSteps(const std::string &path, const std::vector<Step> &steps, bool codes = false)
    {
        std::string r;
        for (const Step &s : steps) {
            r = post(kAlice, path, s.form);
            EXPECT_EQ(message(r), s.message) << s.form << "\n" << r << readFile(dir / "host.out");
            if (codes) {
                EXPECT_EQ(code(r), s.message.rfind("Not done", 0) == 0 ? "400" : "200") << s.form;
            }
        }
        return r;
    }
    static std::u16string toU16(const std::string &s) { return std::u16string(s.begin(), s.end()); }
    void storeMail(ZQ_Res_Handle user, const char *key, const std::string &mail = kMail)
    {
        file_test::storeMail(user, key, mail);
    }


    /* A page shown in the browser: its path, the form posted to it ("" for
     * a GET) and its name. */
    struct Shown {
        std::string path, post, name;
    };
    /* chromium, headless, 390 px wide, with the arguments; its standard
     * output is read by the caller. */
    FILE *phone(const std::string &name, const std::string &arguments)
    {
        const std::string command = "timeout 120 /usr/bin/chromium --headless --no-sandbox --disable-gpu --no-first-run "
                                    "--hide-scrollbars --window-size=390,900 --user-data-dir=" +
                                    (dir / ("browser_" + name)).string() + " " + arguments + " 2>>" +
                                    (dir / "browser.err").string();
        FILE *f = popen(command.c_str(), "r");
        EXPECT_NE(f, nullptr) << name;
        return f;
    }
    /* Screenshots of the pages (GET) at a phone's width, kept with the
     * build's artefacts; the browsers run side by side. */
    void screenshots(const std::vector<Shown> &pages, const char *credentials)
    {
        const fs::path shots = ZQ_SCREENSHOTS;
        fs::create_directories(shots);
        std::vector<FILE *> browsers;
        for (const Shown &p : pages) {
            const fs::path png = shots / ("site_" + p.name + ".png");
            fs::remove(png);
            browsers.push_back(phone(p.name, "--screenshot=" + png.string() + " 'http://" + credentials +
                                                 "@127.0.0.1:" + std::to_string(port) + p.path + "' >/dev/null"));
        }
        for (FILE *f : browsers) {
            if (f != nullptr) {
                EXPECT_EQ(pclose(f), 0) << readFile(dir / "browser.err");
            }
        }
        for (const Shown &p : pages) {
            const fs::path png = shots / ("site_" + p.name + ".png");
            EXPECT_TRUE(fs::exists(png) && fs::file_size(png) > 5000) << p.name;
        }
    }
    static std::string urlEncoded(const std::string &s)
    {
        static const char hex[] = "0123456789ABCDEF";
        std::string out;
        for (unsigned char c : s)
            out += isalnum(c) || c == '-' || c == '.' || c == '_' ? std::string(1, static_cast<char>(c))
                                                                  : std::string{'%', hex[c >> 4], hex[c & 15]};
        return out;
    }
    /* The widths of each page (by name) in chromium at a phone's width, as
     * the test script's "/measure" finds them: {document, window};
     * credentials "user:pw", header the same as an Authorization line. */
    std::vector<std::pair<std::string, std::pair<int, int>>> widths(const std::vector<Shown> &pages,
                                                                     const char *credentials, const std::string &header)
    {
        const size_t at = header.find("Basic ") + 6;
        const std::string auth = header.substr(at, header.find('\r') - at);
        std::vector<FILE *> browsers;
        for (const Shown &p : pages)
            browsers.push_back(phone("w_" + p.name, "--virtual-time-budget=10000 --dump-dom 'http://" +
                                                        std::string(credentials) + "@127.0.0.1:" +
                                                        std::to_string(port) + "/measure?auth=" + urlEncoded(auth) + "&page=" + urlEncoded(p.path) +
                                                        (p.post.empty() ? "" : "&post=" + urlEncoded(p.post)) + "'"));
        std::vector<std::pair<std::string, std::pair<int, int>>> out;
        for (size_t i = 0; i < pages.size(); i++) {
            std::string dom;
            if (browsers[i] != nullptr) {
                std::array<char, 4096> buffer;
                for (size_t n; (n = fread(buffer.data(), 1, buffer.size(), browsers[i])) > 0;)
                    dom.append(buffer.data(), n);
                EXPECT_EQ(pclose(browsers[i]), 0) << readFile(dir / "browser.err");
            }
            std::smatch m;
            if (std::regex_search(dom, m, std::regex("data-widths=\"(\\d+) (\\d+)\"")))
                out.push_back({pages[i].name, {std::stoi(m[1].str()), std::stoi(m[2].str())}});
            else
                ADD_FAILURE() << pages[i].name << ": not measured\n" << dom << readFile(dir / "browser.err");
        }
        return out;
    }
};

/* Every state-changing request of the pages is refused (403) unless a page
 * of this site sent it; a GET changes nothing. */
TEST_F(QvlSite, ForgedRequestsChangeNothing)
{
    startHost();
    const struct {
        const char *path, *form;
    } changes[] = {
        {"/contacts", "op=add&name=Forged"},
        {"/accounts", "op=add&type=TESTNOTE&address=555-0666"},
        {"/profiles", "op=add&name=Forged"},
        {"/rules", "op=add&owner=user&name=Forged&action=1&timing=1"},
        {"/password", "op=own&old=pw&new=x&again=x"},
        {"/messages/entry", "op=delete&secs=1700001500&microsecs=0"},
        {"/signoff", ""},
        {"/admin/users/import", "doc=mail1"},
        {"/users", "op=add&name=Forged&password=Forged-pass&again=Forged-pass"},
    };
    for (const auto &c : changes) {
        for (const std::string &referer :
             {std::string(), std::string("http://evil.example/page"), std::string("http://127.0.0.1.evil.example/"),
              std::string("http://127.0.0.1:1/page"), std::string("null")}) {
            const std::string r = post(kAdmin, c.path, c.form, referer);
            EXPECT_EQ(code(r), "403") << c.path << " from " << referer << "\n" << r;
        }
    }
    /* A GET never imports, and never removes a stored file. */
    std::string r = get("/admin/users/import?doc=mail1", kAdmin);
    EXPECT_EQ(code(r), "405") << r;
    EXPECT_EQ(header(r, "Allow"), "POST") << r;
    /* A POST that names a stored file rather than uploading one. */
    r = post(kAdmin, "/admin/users/import?doc=mail1", "doc=mail1");
    EXPECT_EQ(code(r), "400") << r;
    EXPECT_EQ(code(get("/personal/mail1", kAlice)), "200") << "alice's mail is still there";

    /* Nothing changed. */
    r = get("/contacts", kAdmin);
    EXPECT_FALSE(has(r, "Forged")) << r;
    EXPECT_FALSE(has(get("/accounts", kAdmin), "555-0666"));
    EXPECT_FALSE(has(get("/profiles", kAdmin), "Forged"));
    EXPECT_FALSE(has(get("/rules", kAdmin), "Forged"));
    EXPECT_FALSE(has(get("/users", kAdmin), "Forged"));
    r = get("/messages", kAlice);
    EXPECT_TRUE(has(r, "Report &lt;b&gt;")) << r;
    EXPECT_EQ(code(get("/", kAlice)), "200") << "alice's password is unchanged";
    stopHost();
}

TEST_F(QvlSite, UnknownPathsAnswer404WithALinkHome)
{
    startHost();
    for (const char *path : {"/nothing", "/rulesx", "/messages/x", "/accounts/1", "/admin/usersx", "/t"}) {
        for (const char *credentials : {"", kAlice}) {
            const std::string r = get(path, credentials);
            EXPECT_EQ(code(r), "404") << path << "\n" << r;
            EXPECT_TRUE(has(r, "<a href='/'>Home</a>")) << path << "\n" << r;
        }
    }
    std::string r = get("/", kAlice);
    EXPECT_EQ(code(r), "200") << r << readFile(dir / "host.out");
    for (const char *link : {"/messages", "/accounts", "/contacts", "/rules", "/profiles", "/password"})
        EXPECT_TRUE(has(r, std::string("<a href='") + link + "'>")) << link;
    EXPECT_FALSE(has(r, "/admin/users")) << "alice is no administrator";
    EXPECT_FALSE(has(r, "href='/users'")) << "alice is no administrator";
    EXPECT_TRUE(has(get("/", kAdmin), "<a href='/users'>Users</a> <a href='/admin/users'>"));
    r = get("/site.css");
    EXPECT_EQ(code(r), "200");
    EXPECT_EQ(header(r, "Content-Type").rfind("text/css", 0), 0u) << r;

    /* Sign-off ends the session the cookie names, on a page that says so
     * (not a 401, which would make the browser ask for a password). */
    r = get("/", kAlice);
    const std::string cookie = "Cookie: " + header(r, "Set-Cookie").substr(0, header(r, "Set-Cookie").find(';')) +
                               "\r\n";
    EXPECT_EQ(code(get("/", cookie)), "200");
    r = post(cookie.c_str(), "/signoff", "");
    EXPECT_EQ(code(r), "200") << r;
    EXPECT_EQ(message(r), "You are signed off.") << r;
    EXPECT_TRUE(has(r, "<a id='signon' href='/'>Sign on again</a>")) << r;
    EXPECT_EQ(code(get("/", cookie)), "401");
    stopHost();
}

TEST_F(QvlSite, MessagesPagedNewestFirstOpenedAndDeleted)
{
    startHost();
    std::string r = get("/messages", kAlice);
    ASSERT_EQ(code(r), "200") << r << readFile(dir / "host.out");
    /* The newest first, 20 to a page. */
    const size_t newest = r.find("Report &lt;b&gt;"), next = r.find("<td>Note 24</td>");
    EXPECT_TRUE(newest != std::string::npos && next != std::string::npos && newest < next) << r;
    EXPECT_TRUE(has(r, "<td>Note 6</td>")) << r;
    EXPECT_FALSE(has(r, "<td>Note 5</td>")) << r;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r, m, std::regex("<a id='older' href='([^']*)'>"))) << r;
    r = get(m[1].str(), kAlice);
    EXPECT_TRUE(has(r, "<td>Note 5</td>") && has(r, "<td>Note 1</td>")) << r;
    EXPECT_FALSE(has(r, "<td>Note 6</td>")) << r;
    EXPECT_FALSE(has(r, "id='older'")) << r;

    /* The newest entry opens to its stored mail and parts, served by the
     * engine's file serving. */
    const std::string key = "secs=" + std::to_string(1700000000 + kEntries * 60) + "&microsecs=0";
    r = get("/messages/entry?" + key, kAlice);
    ASSERT_EQ(code(r), "200") << r;
    EXPECT_TRUE(has(r, "<td>Report &lt;b&gt;</td>")) << r;
    EXPECT_TRUE(has(r, "<a id='file' href='/personal/mail1?whole=1'>")) << r;
    EXPECT_TRUE(has(r, "report.pdf")) << r;
    ASSERT_TRUE(std::regex_search(r, m, std::regex("href='(/personal/mail1\\?part=[^']*)'>[^<]*</a></td><td>"
                                                   "application/pdf")))
        << r;
    std::string part = get(std::regex_replace(m[1].str(), std::regex("&amp;"), "&"), kAlice);
    EXPECT_EQ(code(part), "200") << part;
    EXPECT_EQ(body(part), "%PDF-1.4\n");
    EXPECT_EQ(code(get("/messages/entry?" + key)), "401");
    EXPECT_EQ(code(get("/messages/entry?secs=1&microsecs=0", kAlice)), "404");

    /* Delete: asked first, then the entry goes and the list says so. */
    r = post(kAlice, "/messages/entry", "op=delete&" + key);
    EXPECT_EQ(code(r), "200") << r;
    EXPECT_EQ(message(r, "question"), "Delete this message and its stored file from the journal?") << r;
    EXPECT_EQ(code(get("/messages/entry?" + key, kAlice)), "200") << "not deleted before the answer";
    r = post(kAlice, "/messages/entry", "op=delete&" + key + "&confirm=yes");
    EXPECT_EQ(message(r), "Message deleted.") << r;
    EXPECT_FALSE(has(r, "Report &lt;b&gt;")) << r;
    EXPECT_EQ(code(get("/messages/entry?" + key, kAlice)), "404");
    stopHost();
}

TEST_F(QvlSite, AccountsAddedChangedSwitchedAndDeleted)
{
    startHost();
    /* The form of a mail account is its type's own list of settings. */
    std::string r = get("/accounts?new=POP3", kAlice);
    ASSERT_EQ(code(r), "200") << r << readFile(dir / "host.out");
    for (const char *label : {"Server *", "User name *", "Password *", "Retrieve messages *", "Port",
                              "Secure connection (TLS)", "Interval (seconds)"})
        EXPECT_TRUE(has(r, std::string("<label>") + label + " ")) << label << "\n" << r;
    EXPECT_TRUE(has(r, "type='password'")) << r;
    /* Each field says what it is for and what the module uses without it. */
    for (const char *help : {"The server&#x27;s host name or address.</small>", "Left empty: 110, or 995 with TLS.",
                             "Left empty: no.</small>", "Left empty: 300 (5 minutes).</small>"})
        EXPECT_TRUE(has(r, help)) << help << "\n" << r;
    EXPECT_EQ(code(get("/accounts?new=NOPE", kAlice)), "400");
    /* The types by channel, each sorted, each saying what it does. */
    r = get("/accounts", kAlice);
    const size_t mail = r.find("<optgroup label='E-mail'><option value='IMAP'>IMAP: fetches mail from an IMAP "
                               "mailbox</option><option value='POP3'>"),
                 news = r.find("<optgroup label='News and feeds'><option value='NNTP'>"),
                 other = r.find("<optgroup label='Other'><option value='TESTNOTE'>TESTNOTE</option>");
    EXPECT_TRUE(mail != std::string::npos && news != std::string::npos && other != std::string::npos &&
                mail < news && news < other)
        << r;

    /* The server id_4_2_45_0, the user 46, the password 47, retrieve 50. */
    const std::string pop3 = "op=add&type=POP3&address=alice%40example.org&name=Mail&receives=1"
                             "&s_id_4_2_45_0=127.0.0.1&s_id_4_2_46_0=alice&s_id_4_2_50_0=no";
    const std::vector<Step> steps = {
        {pop3, "Not done: Password is required"},
        {pop3 + "&s_id_4_2_47_0=secret", "Account added."},
        {pop3 + "&s_id_4_2_47_0=secret", "Not done: the POP3 account alice@example.org exists already; type the "
                                         "password again: the page does not keep it"},
        {"op=add&type=NOPE&address=x", "Not done: no such account type: NOPE"},
        {"op=add&type=TESTNOTE&address=555-0101&name=Pager+%3Cb%3E&notifies=1", "Account added."},
        {"op=change&type=TESTNOTE&address=555-0101&name=Pager&comment=desk&notifies=1", "Account changed."},
        {"op=deactivate&type=TESTNOTE&address=555-0101", "Account deactivated."},
        {"op=change&type=TESTNOTE&address=555-0199&name=x", "Not done: no such account"},
    };
    r = postSteps("/accounts", steps, true);
    EXPECT_TRUE(has(r, "<td>TESTNOTE</td><td>555-0101</td><td>Pager</td><td>inactive</td>")) << r;
    EXPECT_TRUE(has(r, "<td>POP3</td><td>alice@example.org</td><td>Mail</td><td>active</td><td class='last'>Not "
                       "run yet: the first fetch comes within a minute or so.</td>"))
        << r;

    const std::string list = r;
    /* The stored settings come back in the account's form, but never its
     * password; an empty password field keeps it. */
    r = get("/accounts?type=POP3&address=alice%40example.org", kAlice);
    EXPECT_TRUE(has(r, "value='127.0.0.1'")) << r;
    EXPECT_FALSE(has(r, "secret")) << r;
    r = post(kAlice, "/accounts", "op=change&type=POP3&address=alice%40example.org&name=Mail&receives=1"
                                  "&s_id_4_2_45_0=127.0.0.1&s_id_4_2_46_0=alice&s_id_4_2_50_0=no&s_id_4_2_47_0=");
    EXPECT_EQ(message(r), "Account changed.") << r;

    /* A refused form comes back as typed (never a password), with the
     * reason beside it. */
    r = post(kAlice, "/accounts", pop3 + "&address=bob%40example.org&s_id_4_2_48_0=1100&s_id_4_2_47_0=");
    EXPECT_EQ(code(r), "400") << r;
    EXPECT_TRUE(has(r, "<main><h1 id='title'>New POP3 account</h1><p id='message' class='error'>Not done: Password "
                       "is required</p><form method='post' action='/accounts' id='account'>"))
        << r;
    for (const char *typed : {"name='address' value='bob@example.org'", "name='name' value='Mail'",
                              "name='s_id_4_2_46_0' value='alice'", "name='s_id_4_2_48_0' value='1100'",
                              "<option value='no' selected>no</option>"})
        EXPECT_TRUE(has(r, typed)) << typed << "\n" << r;
    /* A password typed in a refused form is not given back: the answer
     * says to type it again, and the form saved without it is refused. */
    const std::string kRetype = "type the password again: the page does not keep it";
    r = post(kAlice, "/accounts",
             "op=add&type=POP3&address=carol%40example.org&s_id_4_2_46_0=carol&s_id_4_2_47_0=Pw-1");
    EXPECT_EQ(message(r), "Not done: Server is required; " + kRetype) << r;
    EXPECT_FALSE(has(r, "Pw-1")) << r;
    const page_forms::Fields refused = page_forms::with(page_forms::formsOf(r, "/accounts").at(0).fields,
                                                        "s_id_4_2_45_0", "127.0.0.1");
    r = post(kAlice, "/accounts", page_forms::encoded(refused));
    EXPECT_EQ(message(r), "Not done: " + kRetype) << r;
    r = post(kAlice, "/accounts", page_forms::encoded(page_forms::with(refused, "s_id_4_2_47_0", "Pw-1")));
    EXPECT_EQ(message(r), "Account added.") << r;
    EXPECT_EQ(message(post(kAlice, "/accounts", "op=delete&type=POP3&address=carol%40example.org&confirm=yes")),
              "Account deleted.");

    /* The latest incident of each account, and whether it failed: the
     * notifying account's is a warning (level 2), on Home too. */
    r = list;
    EXPECT_TRUE(has(r, "<td>555-0100</td><td></td><td>active</td><td class='last warning'>Warning: Line "
                       "&lt;busy&gt; ("))
        << r;
    r = get("/", kAlice);
    EXPECT_TRUE(has(r, "<td>555-0100</td><td></td><td>active</td><td class='last warning'>Warning: Line "
                       "&lt;busy&gt; ("))
        << r;
    r = get("/accounts?type=TESTNOTE&address=555-0100", kAlice);
    EXPECT_TRUE(has(r, "<h2>Incidents</h2><ul class='incidents'><li class='warning'>Warning: Line &lt;busy&gt; ("))
        << r;

    /* A deletion asks first. */
    r = post(kAlice, "/accounts", "op=delete&type=POP3&address=alice%40example.org");
    EXPECT_EQ(code(r), "200") << r;
    EXPECT_EQ(message(r, "question"), "Delete the POP3 account alice@example.org? Its settings and incidents go; "
                                      "the messages it received stay in the journal.")
        << r;
    EXPECT_TRUE(has(get("/accounts", kAlice), "<td>POP3</td>")) << "not deleted before the answer";
    r = postSteps("/accounts", {{"op=activate&type=TESTNOTE&address=555-0101", "Account activated."},
                                {"op=delete&type=POP3&address=alice%40example.org&confirm=yes", "Account deleted."}});
    EXPECT_FALSE(has(r, "<td>POP3</td>")) << r;

    /* An administrator reaches alice's accounts, and no user's who does
     * not exist. */
    r = get("/accounts?user=alice", kAdmin);
    EXPECT_TRUE(has(r, "<td>555-0101</td>")) << r;
    r = post(kAdmin, "/accounts", "op=delete&type=TESTNOTE&address=555-0101&user=alice");
    EXPECT_TRUE(has(r, "<a id='cancel' href='/accounts?user=alice'>Cancel</a>")) << r;
    r = post(kAdmin, "/accounts", "op=delete&type=TESTNOTE&address=555-0101&user=alice&confirm=yes");
    EXPECT_EQ(message(r), "Account deleted.") << r;
    EXPECT_EQ(code(get("/accounts?user=Administrator", kAlice)), "403");
    r = get("/accounts?user=nobody", kAdmin);
    EXPECT_EQ(code(r), "404") << r;
    EXPECT_EQ(message(r), "There is no user nobody.") << r;
    EXPECT_EQ(code(post(kAdmin, "/accounts", "op=add&type=TESTNOTE&address=555-0102&user=nobody")), "404");
    stopHost();
}

/* A setting that takes a number (a port, an interval) gets a whole number
 * in the range its module takes, or the form is refused with the reason
 * and comes back as typed; nothing of it is stored. */
TEST_F(QvlSite, ASettingThatTakesANumberRefusesWhatIsNone)
{
    startHost();
    const std::string kPort = "s_id_4_2_48_0", kInterval = "s_id_4_2_71_0";
    const page_forms::Fields pop3 = {{"op", "add"},           {"type", "POP3"},          {"address", "alice@example.org"},
                                     {"name", "Mail"},        {"receives", "1"},         {"s_id_4_2_45_0", "127.0.0.1"},
                                     {"s_id_4_2_46_0", "alice"}, {"s_id_4_2_47_0", "secret"}, {"s_id_4_2_50_0", "no"}};
    const std::string kPortRange = "Not done: Port takes a whole number from 1 to 65535";
    for (const char *typed : {"zwei", "99999", "-25", "1l0", "0", "4.5", "65536"}) {
        SCOPED_TRACE(typed);
        const std::string r = post(kAlice, "/accounts", page_forms::encoded(page_forms::with(pop3, kPort, typed)));
        EXPECT_EQ(code(r), "400") << r;
        EXPECT_EQ(message(r).rfind(kPortRange, 0), 0u) << r;
        EXPECT_TRUE(has(r, "name='" + kPort + "' value='" + typed + "'")) << "the form as typed\n" << r;
        EXPECT_TRUE(has(r, "name='s_id_4_2_46_0' value='alice'")) << r;
    }
    EXPECT_FALSE(has(get("/accounts", kAlice), "alice@example.org")) << "nothing stored";
    std::string r = post(kAlice, "/accounts", page_forms::encoded(page_forms::with(pop3, kPort, "110")));
    ASSERT_EQ(message(r), "Account added.") << r;

    /* A change: refused with the reason, the form back as typed; the
     * stored port stays. */
    const std::string page = "/accounts?type=POP3&address=alice%40example.org";
    const struct {
        std::string field, typed, said;
    } changes[] = {
        {kPort, "1l0", kPortRange},
        {kPort, " ", kPortRange},
        {kInterval, "5 min", "Not done: Interval (seconds) takes a whole number from 1 to 2147483647"},
        {kInterval, "-300", "Not done: Interval (seconds) takes a whole number from 1 to 2147483647"},
    };
    for (const auto &c : changes) {
        SCOPED_TRACE(c.field + "=" + c.typed);
        page_forms::Fields fields;
        ASSERT_TRUE(page_forms::filled(get(page, kAlice), "/accounts", "change", {{c.field, c.typed}}, &fields));
        r = post(kAlice, "/accounts", page_forms::encoded(fields));
        EXPECT_EQ(code(r), "400") << r;
        EXPECT_EQ(message(r), c.said) << r;
        EXPECT_TRUE(has(r, "name='" + c.field + "' value='" + c.typed + "'")) << "the form as typed\n" << r;
    }
    page_forms::Fields fields;
    ASSERT_TRUE(page_forms::filled(get(page, kAlice), "/accounts", "change", {{kInterval, "600"}}, &fields));
    EXPECT_EQ((page_forms::Form{"", fields}.value(kPort)), "110");
    r = post(kAlice, "/accounts", page_forms::encoded(fields));
    ASSERT_EQ(message(r), "Account changed.") << r;
    ASSERT_TRUE(page_forms::filled(get(page, kAlice), "/accounts", "change", {}, &fields));
    EXPECT_EQ((page_forms::Form{"", fields}.value(kPort)), "110");
    EXPECT_EQ((page_forms::Form{"", fields}.value(kInterval)), "600");
    stopHost();
}

TEST_F(QvlSite, ContactsWithTheirAddresses)
{
    startHost();
    const std::vector<Step> steps = {
        {"op=add&name=Carol&first_name=Carol&last_name=King&item=1&category=4&value=carol%40example.org",
         "Contact added."},
        {"op=add&name=Carol", "Not done: the contact Carol exists already"},
        {"op=address&name=Carol&item=3&category=6&value=%2B49301234567", "Address added."},
        {"op=address&name=Nobody&item=1&category=2&value=x%40example.org", "Not done: no such contact"},
        {"op=change&name=Carol&first_name=Caroline&last_name=King&comment=%3Cscript%3E", "Contact changed."},
        {"op=add&name=Dave", "Contact added."},
        {"op=delete&name=Dave&confirm=yes", "Contact deleted."},
    };
    std::string r = postSteps("/contacts", steps);
    EXPECT_TRUE(has(r, "<td>Carol</td><td>Caroline King</td>")) << r;
    EXPECT_TRUE(has(r, "E-mail (work): carol@example.org")) << r;
    EXPECT_TRUE(has(r, "Mobile (mobile): +49301234567")) << r;
    EXPECT_TRUE(has(r, "<textarea name='comment' rows='3'>\n&lt;script&gt;</textarea>")) << r;
    EXPECT_FALSE(has(r, "<td>Dave</td>")) << r;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r, m, std::regex("name='op' value='unaddress'><input type='hidden' name='name' "
                                                   "value='Carol'><input type='hidden' name='index' value='(\\d+)'>"
                                                   "<input type='hidden' name='item' value='(\\d+)'>"
                                                   "<input type='hidden' name='category' value='(\\d+)'>"
                                                   "<input type='hidden' name='value' value='carol@example.org'>")))
        << r;
    r = post(kAlice, "/contacts", "op=unaddress&name=Carol&index=" + m[1].str() + "&item=" + m[2].str() +
                                      "&category=" + m[3].str() + "&value=carol%40example.org");
    EXPECT_EQ(message(r), "Address removed.") << r;
    EXPECT_FALSE(has(r, "carol@example.org")) << r;
    /* A refused form comes back as typed, the reason beside it and at the
     * top of the page. */
    r = post(kAlice, "/contacts", "op=add&name=Carol&first_name=Caro&item=3&category=6&value=%2B4930999");
    EXPECT_EQ(code(r), "400") << r;
    EXPECT_EQ(message(r), "Not done: the contact Carol exists already") << r;
    EXPECT_TRUE(has(r, "<h2>New contact</h2><p class='error beside'>Not done: the contact Carol exists "
                       "already</p><form method='post' action='/contacts' id='add'>"))
        << r;
    const std::string added = r.substr(r.find("id='add'"));
    for (const char *typed : {"name='name' value='Carol'", "name='first_name' value='Caro'", "value='+4930999'",
                              "<option value='3' selected>Mobile</option>", "<option value='6' selected>mobile"})
        EXPECT_TRUE(has(added, typed)) << typed << "\n" << added;
    /* A deletion asks first. */
    r = post(kAlice, "/contacts", "op=delete&name=Carol");
    EXPECT_EQ(message(r, "question"), "Delete the contact Carol with their addresses?") << r;
    EXPECT_TRUE(has(get("/contacts", kAlice), "<td>Carol</td>")) << "not deleted before the answer";
    r = post(kAlice, "/contacts", "op=delete&name=Carol&confirm=yes");
    EXPECT_EQ(message(r), "Contact deleted.") << r;
    EXPECT_TRUE(has(r, "<p id='no-contacts'>No contacts yet.</p>")) << r;
    EXPECT_FALSE(has(r, "<table id='contacts'>")) << "an empty table shows only its sentence\n" << r;
    stopHost();
}

TEST_F(QvlSite, ProfilesWithTheirElementsApplied)
{
    startHost();
    std::string r = post(kAlice, "/accounts", "op=add&type=TESTNOTE&address=555-0101&notifies=1");
    ASSERT_EQ(message(r), "Account added.") << r << readFile(dir / "host.out");
    const std::vector<Step> steps = {
        {"op=add&name=Away&comment=holidays", "Profile added."},
        {"op=add&name=Away", "Not done: the profile Away exists already"},
        {"op=element&name=Away&what=a%3ATESTNOTE+555-0100", "Added to the profile."},
        {"op=element&name=Away&what=a%3ATESTNOTE+555-0100", "Not done: the profile holds it already"},
        {"op=element&name=Away&what=a%3ATESTNOTE+555-0999", "Not done: no such account or rule"},
    };
    r = postSteps("/profiles", steps);
    /* Its "Add" list offers only what it does not hold. */
    const std::string row = r.substr(r.find("<td>Away</td>"));
    EXPECT_TRUE(has(row, "<option value='a:TESTNOTE 555-0101'>")) << row;
    EXPECT_FALSE(has(row, "<option value='a:TESTNOTE 555-0100'>")) << row;
    /* Applying asks first (it deactivates everything else), then shows
     * the profile as the active one. */
    r = post(kAlice, "/profiles", "op=apply&name=Away");
    EXPECT_EQ(message(r, "question"), "Apply the profile Away? Its accounts and rules become active, and every "
                                      "other account and rule inactive.")
        << r;
    EXPECT_TRUE(has(get("/profiles", kAlice), "<td>Away</td><td>holidays</td><td></td>")) << "not applied yet";
    r = postSteps("/profiles", {{"op=apply&name=Away&confirm=yes", "Profile applied."}});
    EXPECT_TRUE(has(r, "<tr class='profile active'><td>Away</td><td>holidays</td><td>active</td><td><ul "
                       "class='elements'><li>account TESTNOTE 555-0100 "))
        << r;
    /* Applied: only the profile's account is active. */
    r = get("/accounts", kAlice);
    EXPECT_TRUE(has(r, "<td>555-0100</td><td></td><td>active</td>")) << r;
    EXPECT_TRUE(has(r, "<td>555-0101</td><td></td><td>inactive</td>")) << r;
    r = postSteps("/profiles", {{"op=remove&name=Away&what=a%3ATESTNOTE+555-0100", "Removed from the profile."},
                                {"op=delete&name=Away&confirm=yes", "Profile deleted."}});
    EXPECT_TRUE(has(r, "id='no-profiles'")) << r;
    stopHost();
}

/* The elements of a profile as its row on the page shows them: each one's
 * text and the fields of the "Remove" beside it. */
std::vector<std::pair<std::string, page_forms::Fields>> elementsShown(const std::string &page,
                                                                      const std::string &profile)
{
    std::vector<std::pair<std::string, page_forms::Fields>> out;
    const size_t row = page.find("<td>" + profile + "</td>");
    if (row == std::string::npos)
        return out;
    const std::string list = page.substr(row, page.find("</ul>", row) - row);
    static const std::regex element("<li>([^<]*) (<form[\\s\\S]*?</form>)</li>");
    for (std::sregex_iterator i(list.begin(), list.end(), element), end; i != end; ++i) {
        const std::vector<page_forms::Form> forms = page_forms::formsOf((*i)[2].str(), "/profiles");
        if (forms.size() == 1)
            out.push_back({page_forms::unescaped((*i)[1].str()), forms[0].fields});
    }
    return out;
}

/* A Profiles page left open in a second window: its "Remove" beside an
 * element removes that element after the first window removed another
 * one before it, and is refused, saying why, beside one the first window
 * removed; the other elements stay. The same beside an element whose
 * account was deleted (it shows as gone) and beside a rule. */
TEST_F(QvlSite, AStaleRemoveRemovesTheElementItShowedOrIsRefused)
{
    startHost();
    for (const char *address : {"555-0101", "555-0102"}) {
        const std::string r = post(kAlice, "/accounts", "op=add&type=TESTNOTE&address=" + std::string(address));
        ASSERT_EQ(message(r), "Account added.") << r << readFile(dir / "host.out");
    }
    std::string r = post(kAlice, "/rules", "op=add&owner=user&name=Late&action=2&target=TESTNOTE%7C555-0100&timing=1");
    ASSERT_EQ(message(r), "Rule added.") << r;
    postSteps("/profiles", {{"op=add&name=Work", "Profile added."},
                            {"op=element&name=Work&what=a%3ATESTNOTE+555-0100", "Added to the profile."},
                            {"op=element&name=Work&what=a%3ATESTNOTE+555-0101", "Added to the profile."},
                            {"op=element&name=Work&what=a%3ATESTNOTE+555-0102", "Added to the profile."}});
    auto pressed = [&](const page_forms::Fields &form) {
        return post(kAlice, "/profiles", page_forms::encoded(form), "http://127.0.0.1/profiles");
    };
    /* The rule added with the profile's "Add", the rule chosen. */
    r = get("/profiles", kAlice);
    std::smatch option;
    ASSERT_TRUE(std::regex_search(r, option, std::regex("<option value='(r:[^']*)'>rule &#x22;Late&#x22;"))) << r;
    page_forms::Fields add;
    for (const page_forms::Form &f : page_forms::formsOf(r, "/profiles"))
        if (f.holds("op", "element") && f.holds("name", "Work"))
            add = page_forms::with(f.fields, "what", page_forms::unescaped(option[1].str()));
    ASSERT_EQ(message(pressed(add)), "Added to the profile.");

    const std::string kAccount0 = "account TESTNOTE 555-0100", kAccount1 = "account TESTNOTE 555-0101",
                      kAccount2 = "account TESTNOTE 555-0102", kRule = "rule \"Late\" (default)";
    auto texts = [](const std::string &page) {
        std::vector<std::string> out;
        for (const auto &e : elementsShown(page, "Work"))
            out.push_back(e.first);
        return out;
    };
    /* The Remove beside the element of that text on the page. */
    auto removeBeside = [](const std::string &page, const std::string &text) {
        for (const auto &e : elementsShown(page, "Work"))
            if (e.first == text)
                return e.second;
        ADD_FAILURE() << "no element " << text << "\n" << page;
        return page_forms::Fields{};
    };
    using Texts = std::vector<std::string>;

    /* The second window, opened before. */
    const std::string kept = get("/profiles", kAlice);
    ASSERT_EQ(texts(kept), (Texts{kAccount0, kAccount1, kAccount2, kRule})) << kept;
    /* The first window removes the first account. */
    r = pressed(removeBeside(get("/profiles", kAlice), kAccount0));
    EXPECT_EQ(message(r), "Removed from the profile.") << r;
    EXPECT_EQ(texts(r), (Texts{kAccount1, kAccount2, kRule})) << r;
    /* The second window's Remove beside the account it shows second. */
    r = pressed(removeBeside(kept, kAccount1));
    EXPECT_EQ(message(r), "Removed from the profile.") << r;
    EXPECT_EQ(texts(r), (Texts{kAccount2, kRule})) << r;
    /* Its Remove beside the first, removed already. */
    r = pressed(removeBeside(kept, kAccount0));
    EXPECT_EQ(code(r), "400") << r;
    EXPECT_EQ(message(r), "Not done: no such element: the profile no longer holds " + kAccount0) << r;
    EXPECT_EQ(texts(r), (Texts{kAccount2, kRule})) << r;

    /* The account of an element deleted: the element shows as gone. */
    r = post(kAlice, "/accounts", "op=delete&type=TESTNOTE&address=555-0102&confirm=yes");
    ASSERT_EQ(message(r), "Account deleted.") << r;
    const std::string keptAgain = get("/profiles", kAlice);
    ASSERT_EQ(texts(keptAgain), (Texts{"(gone)", kRule})) << keptAgain;
    r = pressed(removeBeside(get("/profiles", kAlice), kRule));
    EXPECT_EQ(message(r), "Removed from the profile.") << r;
    EXPECT_EQ(texts(r), (Texts{"(gone)"})) << r;
    r = pressed(removeBeside(keptAgain, kRule));
    EXPECT_EQ(code(r), "400") << r;
    EXPECT_EQ(page_forms::unescaped(message(r)), "Not done: no such element: the profile no longer holds " + kRule) << r;
    r = pressed(removeBeside(keptAgain, "(gone)"));
    EXPECT_EQ(message(r), "Removed from the profile.") << r;
    EXPECT_EQ(texts(r), Texts{}) << r;
    r = pressed(removeBeside(keptAgain, "(gone)"));
    EXPECT_EQ(code(r), "400") << r;
    EXPECT_EQ(message(r), "Not done: no such element: the profile no longer holds " + kAccount2) << r;
    stopHost();
}

/* The test's own script: "/settings?type=<type>&address=<address>", the
 * stored settings of the session user's account, "<identifier>=<value>" a
 * line (its password among them, which no page shows). */
const char kSettingsScript[] = R"js(
function settingsPage(http, session) {
    if (Site.needsUser(http, session))
        return;
    var f = http.request.formdata() || {}, account = Account.find(String(f.type), String(f.address));
    http.response.code = 200;
    http.response.content_type = "text/plain";
    for (var i = 0; account && i < account.info.count; i++) {
        var item = account.info.get(i);
        if (item)
            http.response.write(item.identifier, "=", item.value, "\n");
    }
    if (account)
        account.done();
}
new HTTPHandler("", "/settings", settingsPage);
)js";

/* The change form of an account (on its own page) or of a rule (on the
 * Rules page) left open in one window (A) while another window (B) saved
 * a change of the same record through its own form: A's save, as the page
 * rendered its form with only what the user changed there edited, stores
 * that and keeps what B changed (a text, a select, a box ticked or
 * unticked there; an account's password typed in A is stored, left empty
 * it stays, and is on no page). The same field changed both ways is
 * refused, saying what it is now, and the form comes back with the record
 * as it is now and A's change, which saved again is stored; a password
 * typed in A is not in that form, and the refusal says to type it again:
 * the form saved without it is refused and stores nothing, saved with it
 * typed again stores it. A form as an earlier page wrote it (without what
 * it showed) stores itself whole, as before. */
TEST_F(QvlSite, AChangeFromAPageLeftOpenKeepsWhatChangedElsewhere)
{
    std::ofstream(dir / "js" / "settings.js") << kSettingsScript;
    startHost();
    /* Both windows are the browser's, signed on as alice in one session. */
    std::smatch cookie;
    const std::string signedOn = get("/", kAlice);
    ASSERT_TRUE(std::regex_search(signedOn, cookie, std::regex("\r\nSet-Cookie: ([^;\r]*)"))) << signedOn;
    const std::string alice = "Cookie: " + cookie[1].str() + "\r\n";
    using page_forms::Fields;
    /* A field of a form as a user leaves it: set to the value, or, with
     * kUnticked, a box unticked (its field is not sent). */
    const std::string kUnticked = "(unticked)";
    using Edits = std::vector<std::pair<std::string, std::string>>;
    auto edited = [&](Fields form, const Edits &edits) {
        for (const auto &e : edits)
            form = page_forms::with(form, e.first, e.second == kUnticked ? "" : e.second, e.second == kUnticked);
        return form;
    };
    /* POP3 settings: the server, the password, retrieve messages (yes or
     * no), TLS (empty, yes or no), the port. */
    const std::string kServer = "s_id_4_2_45_0", kPassword = "s_id_4_2_47_0", kRetrieve = "s_id_4_2_50_0",
                      kTls = "s_id_4_2_56_0", kPort = "s_id_4_2_48_0";
    const std::string kChanged = "Not done: the account changed meanwhile: ",
                      kRuleChanged = "Not done: the rule changed meanwhile: ";
    const std::string kAgain = ". The form shows it as it is now with your changes: save it again to store them";
    const std::string kRetype = "type the password again: the page does not keep it";
    struct Case {
        bool rule;            /* a rule, else an account */
        Edits elsewhere;      /* B's edits, saved first */
        Edits here;           /* A's edits, in the form fetched before B's save */
        std::string message;  /* the answer to A's save */
        Edits after;          /* the record's form afterwards (the refused form too) */
        std::string password; /* an account's stored password afterwards */
        bool earlier;         /* A's form without what it showed */
        Edits retyped;        /* what the refused form asks to be typed again */
    };
    const Case cases[] = {
        {false, {{"comment", "front desk"}, {"signals", "1"}}, {{"name", "Work mail"}}, "Account changed.",
         {{"name", "Work mail"}, {"comment", "front desk"}, {"signals", "1"}}, "secret", false, {}},
        {false, {{"receives", kUnticked}, {kServer, "mail.example.org"}}, {{kPort, "1100"}}, "Account changed.",
         {{"receives", ""}, {kServer, "mail.example.org"}, {kPort, "1100"}}, "secret", false, {}},
        {false, {{kRetrieve, "yes"}}, {{kPassword, "new secret"}, {kTls, "yes"}}, "Account changed.",
         {{kRetrieve, "yes"}, {kTls, "yes"}, {kPassword, ""}}, "new secret", false, {}},
        {false, {{"comment", "front desk"}, {"name", "Their mail"}}, {{"comment", "mine"}},
         kChanged + "Comment is now \u201cfront desk\u201d" + kAgain, {{"name", "Their mail"}, {"comment", "mine"}},
         "secret", false, {}},
        {false, {{kTls, "yes"}, {"signals", "1"}}, {{kTls, "no"}, {kPassword, "typed"}},
         kChanged + "Secure connection (TLS) is now \u201cyes\u201d" + kAgain + "; " + kRetype,
         {{kTls, "no"}, {"signals", "1"}, {kPassword, ""}}, "typed", false, {{kPassword, "typed"}}},
        {false, {{kServer, "mail.example.org"}}, {{kServer, "pop.example.org"}, {kPassword, "new secret"}},
         kChanged + "Server is now \u201cmail.example.org\u201d" + kAgain + "; " + kRetype,
         {{kServer, "pop.example.org"}, {kPassword, ""}}, "new secret", false, {{kPassword, "new secret"}}},
        {false, {{"comment", "front desk"}}, {{"name", "Work mail"}}, "Account changed.",
         {{"name", "Work mail"}, {"comment", "desk"}}, "secret", true, {}},
        {true, {{"timing", "2"}, {"delay", "15"}, {"inactive", "1"}}, {{"name", "Renamed"}, {"action", "3"}},
         "Rule changed.", {{"name", "Renamed"}, {"action", "3"}, {"timing", "2"}, {"delay", "15"}, {"inactive", "1"}},
         "", false, {}},
        {true, {{"message_only", kUnticked}}, {{"times", "08:00"}, {"timing", "3"}}, "Rule changed.",
         {{"message_only", ""}, {"timing", "3"}, {"times", "08:00"}}, "", false, {}},
        {true, {{"name", "Same"}}, {{"name", "Same"}}, "Rule changed.", {{"name", "Same"}}, "", false, {}},
        {true, {{"name", "Theirs"}, {"contacts_only", "1"}}, {{"name", "Mine"}},
         kRuleChanged + "Name is now \u201cTheirs\u201d" + kAgain, {{"name", "Mine"}, {"contacts_only", "1"}}, "",
         false, {}},
        {true, {{"action", "3"}}, {{"action", "1"}, {"message_only", kUnticked}},
         kRuleChanged + "Action is now \u201cForward\u201d" + kAgain, {{"action", "1"}, {"message_only", ""}}, "",
         false, {}},
        {true, {{"timing", "2"}, {"delay", "15"}}, {{"name", "Renamed"}}, "Rule changed.",
         {{"name", "Renamed"}, {"timing", "1"}, {"delay", ""}}, "", true, {}},
    };
    const std::string kTarget = "TESTNOTE%7C555-0100";
    int n = 0;
    for (const Case &c : cases) {
        const std::string id = "c" + std::to_string(++n);
        SCOPED_TRACE(id);
        const std::string path = c.rule ? "/rules" : "/accounts";
        const std::string shownAt = c.rule ? "/rules" : "/accounts?type=POP3&address=" + id + "%40example.org";
        /* The record: a POP3 account that receives, or a rule that
         * notifies at once, of messages only. */
        std::string r = post(alice, path,
                             c.rule ? "op=add&owner=user&name=" + id + "&action=2&target=" + kTarget +
                                          "&timing=1&message_only=1"
                                    : "op=add&type=POP3&address=" + id + "%40example.org&name=Mail&comment=desk"
                                      "&receives=1&s_id_4_2_45_0=127.0.0.1&s_id_4_2_46_0=alice&s_id_4_2_47_0=secret"
                                      "&s_id_4_2_50_0=no");
        ASSERT_EQ(message(r), c.rule ? "Rule added." : "Account added.") << r << readFile(dir / "host.out");
        /* The record's change form on a page: a rule's by its key, found
         * by its name on the first page. */
        std::string secs, microsecs;
        auto formOf = [&](const std::string &page) {
            for (const page_forms::Form &f : page_forms::formsOf(page, path)) {
                if (!f.holds("op", "change"))
                    continue;
                if (c.rule && secs.empty() && f.holds("name", id)) {
                    secs = f.value("secs");
                    microsecs = f.value("microsecs");
                }
                if (!c.rule || (f.holds("secs", secs) && f.holds("microsecs", microsecs)))
                    return f.fields;
            }
            ADD_FAILURE() << "no change form\n" << page.substr(0, 4000);
            return Fields{};
        };
        auto save = [&](const Fields &form) {
            return post(alice, path, page_forms::encoded(form), "http://127.0.0.1" + path);
        };
        auto expectShows = [&](const Fields &form, const std::string &page) {
            for (const auto &v : c.after)
                EXPECT_EQ((page_forms::Form{"", form}.value(v.first)), v.second)
                    << v.first << "\n" << page.substr(0, 4000);
            if (!c.rule) {
                EXPECT_FALSE(has(page, c.password)) << "a page shows the password\n" << page;
            }
        };

        /* Window A, left open. */
        const std::string kept = get(shownAt, alice);
        Fields a = formOf(kept);
        ASSERT_FALSE(a.empty());
        if (c.earlier) {
            Fields without;
            for (const auto &f : a)
                if (f.first.rfind("shown_", 0) != 0)
                    without.push_back(f);
            ASSERT_LT(without.size(), a.size()) << "the form holds what it showed";
            a = without;
        }
        /* Window B saves its change. */
        r = save(edited(formOf(get(shownAt, alice)), c.elsewhere));
        ASSERT_EQ(message(r), c.rule ? "Rule changed." : "Account changed.") << r.substr(0, 4000);
        /* A saves its own. */
        r = save(edited(a, c.here));
        EXPECT_EQ(page_forms::unescaped(message(r)), c.message) << r.substr(0, 4000);
        if (c.message.rfind("Not done", 0) == 0) {
            EXPECT_EQ(code(r), "400");
            Fields refused = formOf(r);
            expectShows(refused, r);
            if (!c.retyped.empty()) {
                /* The form asks for the password; saved as it stands, it
                 * is refused again and stores nothing. */
                EXPECT_TRUE(std::regex_search(r, std::regex("<input type='password' name='" + kPassword +
                                                            "'[^>]* required[ >]")))
                    << r.substr(0, 4000);
                r = save(refused);
                EXPECT_EQ(code(r), "400");
                EXPECT_EQ(message(r), "Not done: " + kRetype) << r.substr(0, 4000);
                refused = formOf(r);
                expectShows(refused, r);
                EXPECT_TRUE(has(get("/settings?type=POP3&address=" + id + "%40example.org", alice),
                                "\nid_4_2_47_0=secret\n"));
            }
            /* Saved again as the page says, it is stored. */
            r = save(edited(refused, c.retyped));
            EXPECT_EQ(message(r), c.rule ? "Rule changed." : "Account changed.") << r.substr(0, 4000);
        }
        r = get(shownAt, alice);
        expectShows(formOf(r), r);
        if (!c.rule) {
            r = get("/settings?type=POP3&address=" + id + "%40example.org", alice);
            EXPECT_TRUE(has(r, "\nid_4_2_47_0=" + c.password + "\n")) << r;
        }
    }
    stopHost();
}

TEST_F(QvlSite, PasswordsChanged)
{
    startHost();
    const struct {
        const char *credentials;
        std::string form, message;
    } steps[] = {
        {kAdmin, "op=own&old=wrong&new=n3w-pass-1&again=n3w-pass-1", "Not done: the current password is wrong"},
        {kAdmin, "op=own&old=secret&new=n3w-pass-1&again=other", "Not done: the two new passwords differ"},
        {kAdmin, "op=own&old=secret&new=&again=", "Not done: the new password is empty"},
        {kAdmin, "op=own&old=secret&new=n3w&again=n3w", "Not done: the new password is shorter than 8 characters"},
        {kAdmin, "op=own&old=secret&new=quarzelpinbow&again=quarzelpinbow",
         "Not done: the new password is the built-in one, which anyone can look up: choose another"},
        {kAdmin, "op=user&user=alice&new=quarzelpinbow&again=quarzelpinbow",
         "Not done: the new password is the built-in one, which anyone can look up: choose another"},
        {kAdmin, "op=user&user=alice&new=alice2-pw&again=alice2-pw", "The password of alice is set."},
        {kAdmin, "op=user&user=nobody&new=x-pass-12&again=x-pass-12", "Not done: no such user: nobody"},
        {kAdmin, "op=own&old=secret&new=n3w-pass-1&again=n3w-pass-1", "Your password is changed."},
    };
    for (const auto &s : steps) {
        const std::string r = post(s.credentials, "/password", s.form);
        EXPECT_EQ(message(r), s.message) << s.form << "\n" << r << readFile(dir / "host.out");
    }
    EXPECT_EQ(code(get("/", kAdmin)), "401") << "the old password is gone";
    const char changed[] = "Authorization: Basic QWRtaW5pc3RyYXRvcjpuM3ctcGFzcy0x\r\n"; /* Administrator:n3w-pass-1 */
    EXPECT_EQ(code(get("/", changed)), "200");
    EXPECT_EQ(code(get("/", kAlice)), "401");
    /* The administrator picks the user among the existing ones. */
    std::string r = get("/password", changed);
    EXPECT_TRUE(has(r, "<select name='user'><option value='alice'>alice</option></select>")) << r;
    EXPECT_FALSE(has(r, "id='builtin-password'")) << r;
    const char alice2[] = "Authorization: Basic YWxpY2U6YWxpY2UyLXB3\r\n"; /* alice:alice2-pw */
    r = get("/password", alice2);
    EXPECT_EQ(code(r), "200") << r;
    EXPECT_FALSE(has(r, "id='user'")) << "no administrator's form for alice";
    EXPECT_FALSE(has(r, "id='own'")) << "no form for alice";
    EXPECT_EQ(message(r, "ask"), "Passwords are changed by an administrator: please ask one.") << r;
    /* Whatever she posts changes nothing, her session included: the
     * session's cookie signs her on afterwards. */
    const std::string cookie = "Cookie: " + header(r, "Set-Cookie").substr(0, header(r, "Set-Cookie").find(';')) +
                               "\r\n";
    for (const char *form : {"op=user&user=Administrator&new=x-pass-12&again=x-pass-12",
                             "op=own&old=alice2-pw&new=x-pass-12&again=x-pass-12",
                             "op=own&old=wrong&new=x-pass-12&again=x-pass-12"}) {
        r = post(cookie, "/password", form);
        EXPECT_EQ(message(r), "Not done: passwords are changed by an administrator: please ask one") << form << r;
        EXPECT_EQ(header(r, "Set-Cookie"), "") << form;
        EXPECT_EQ(code(get("/", cookie)), "200") << form;
    }
    EXPECT_EQ(code(get("/", alice2)), "200") << "her password is unchanged";
    stopHost();
}

/* Every page in chromium at a phone's width (390 px), kept as a
 * screenshot; none scrolls sideways there, with long addresses, rules,
 * profiles and users to show, nor do the pages that answer a form (a
 * refused one, a question before a deletion, the sign-off). */
TEST_F(QvlSite, EveryPageFitsAPhonesWidth)
{
    startHost();
    const std::string longAddress = "a.very.long.mailbox.name.that.does.not.break%40an.even.longer.example.org";
    ASSERT_EQ(message(post(kAlice, "/contacts", "op=add&name=Carol&first_name=Caroline&item=1&category=4&value=" +
                                                    longAddress)),
              "Contact added.");
    ASSERT_EQ(message(post(kAlice, "/accounts", "op=add&type=TESTNOTE&address=" + longAddress + "&notifies=1")),
              "Account added.");
    ASSERT_EQ(message(post(kAlice, "/rules", "op=add&owner=user&name=Tell+me&action=2&target=TESTNOTE%7C555-0100"
                                             "&timing=3&times=08%3A00+12%3A00+18%3A00")),
              "Rule added.");
    ASSERT_EQ(message(post(kAlice, "/profiles", "op=add&name=Away&comment=holidays")), "Profile added.");
    ASSERT_EQ(message(post(kAlice, "/profiles", "op=element&name=Away&what=a%3ATESTNOTE+555-0100")),
              "Added to the profile.");
    ASSERT_EQ(message(post(kAdmin, "/users", "op=add&name=carol&comment=front+desk&password=Carol-pass-1"
                                             "&again=Carol-pass-1")),
              "User carol added.");
    const std::string entry = "/messages/entry?secs=" + std::to_string(1700000000 + kEntries * 60) + "&microsecs=0";
    const std::vector<Shown> alices = {
        {"/", "", "home"},
        {"/messages", "", "messages"},
        {entry, "", "message"},
        {"/accounts", "", "accounts"},
        {"/accounts?new=POP3", "", "account_form"},
        {"/accounts?type=TESTNOTE&address=555-0100", "", "account"},
        {"/contacts", "", "contacts"},
        {"/rules", "", "rules"},
        {"/profiles", "", "profiles"},
        {"/password", "", "password"},
        {"/accounts", "op=add&type=POP3&address=x%40example.org&s_id_4_2_45_0=" + longAddress, "account_refused"},
        {"/contacts", "op=delete&name=Carol", "delete_question"},
        {"/signoff", "from=page", "signed_off"},
    };
    const std::vector<Shown> administrators = {
        {"/users", "", "users"},
        {"/admin/users", "", "export_import"},
        {"/accounts?user=alice", "", "accounts_of_alice"},
        {"/nothing", "", "not_found"},
    };
    const struct {
        const std::vector<Shown> *pages;
        const char *credentials, *header;
    } users[] = {{&alices, "alice:pw", kAlice}, {&administrators, "Administrator:secret", kAdmin}};
    for (const auto &u : users) {
        std::vector<Shown> got;
        for (const Shown &p : *u.pages)
            if (p.post.empty())
                got.push_back(p);
        screenshots(got, u.credentials);
        for (const auto &w : widths(*u.pages, u.credentials, u.header)) {
            EXPECT_EQ(w.second.second, 390) << w.first << ": the window is a phone's";
            EXPECT_LE(w.second.first, w.second.second) << w.first << " scrolls sideways";
        }
    }
    stopHost();
}

TEST_F(QvlSite, UsersAddedGivenPasswordsRightsAndDeleted)
{
    startHost();
    const char carol1[] = "Authorization: Basic Y2Fyb2w6Q2Fyb2wtcGFzcy0x\r\n"; /* carol:Carol-pass-1 */
    const char carol2[] = "Authorization: Basic Y2Fyb2w6Q2Fyb2wtcGFzcy0y\r\n"; /* carol:Carol-pass-2 */
    std::string r = get("/users", kAdmin);
    ASSERT_EQ(code(r), "200") << r << readFile(dir / "host.out");
    EXPECT_EQ(code(get("/users", kAlice)), "403");
    EXPECT_EQ(code(get("/users")), "401");

    /* A refused new user comes back as typed, never with its password. */
    r = post(kAdmin, "/users", "op=add&name=carol&comment=desk&password=Seven-7&again=Seven-7&administrator=1");
    EXPECT_EQ(code(r), "400") << r;
    EXPECT_TRUE(has(r, "<h2>New user</h2><p id='message' class='error'>Not done: the new password is shorter than 8 "
                       "characters</p><form method='post' action='/users' id='add'>"))
        << r;
    for (const char *typed : {"name='name' value='carol'", "name='comment' value='desk'",
                              "name='administrator' value='1' checked"})
        EXPECT_TRUE(has(r, typed)) << typed << "\n" << r;
    EXPECT_FALSE(has(r, "Seven-7")) << r;

    const struct {
        const char *form, *message;
    } steps[] = {
        {"op=add&name=carol&password=quarzelpinbow&again=quarzelpinbow",
         "Not done: the new password is the built-in one, which anyone can look up: choose another"},
        {"op=add&name=carol&password=Carol-pass-1&again=Carol-pass-9", "Not done: the two new passwords differ"},
        {"op=add&name=&password=Carol-pass-1&again=Carol-pass-1", "Not done: the user needs a name"},
        {"op=add&name=carol&comment=desk&password=Carol-pass-1&again=Carol-pass-1", "User carol added."},
        {"op=add&name=carol&password=Carol-pass-1&again=Carol-pass-1", "Not done: the user carol exists already"},
        {"op=add&name=alice&password=Carol-pass-1&again=Carol-pass-1", "Not done: the user alice exists already"},
        {"op=password&name=nobody&password=Carol-pass-2&again=Carol-pass-2", "Not done: no such user: nobody"},
        {"op=delete&name=Administrator&confirm=yes",
         "Not done: you cannot do that to the user you are signed on as"},
        {"op=plain&name=Administrator", "Not done: you cannot do that to the user you are signed on as"},
    };
    for (const auto &s : steps) {
        r = post(kAdmin, "/users", s.form);
        EXPECT_EQ(message(r), s.message) << s.form << "\n" << r;
    }
    /* carol is listed with a link to her accounts, and signs on. */
    EXPECT_TRUE(has(r, "<tr class='user'><td>carol</td><td>desk</td><td>user</td><td>active</td><td>never signed "
                       "on</td><td><a class='accounts' href='/accounts?user=carol'>Accounts</a></td>"))
        << r;
    EXPECT_TRUE(has(r, "href='/accounts?user=alice'")) << r;
    EXPECT_TRUE(has(get("/accounts?user=alice", kAdmin), "<td>555-0100</td>"));
    r = get("/", carol1);
    EXPECT_EQ(code(r), "200") << r;
    EXPECT_TRUE(has(r, "<p id='user'>Signed on as carol.</p>")) << r;
    EXPECT_EQ(code(get("/users", carol1)), "403");

    /* Her password, her rights and her state. */
    r = post(kAdmin, "/users", "op=password&name=carol&password=Carol-pass-2&again=Carol-pass-2");
    EXPECT_EQ(message(r), "The password of carol is set.") << r;
    EXPECT_EQ(code(get("/", carol1)), "401");
    EXPECT_EQ(code(get("/", carol2)), "200");
    r = post(kAdmin, "/users", "op=password&name=carol&password=x&again=x");
    EXPECT_TRUE(has(r, "<details open><summary>Set the password</summary><p id='message' class='error'>Not done: "
                       "the new password is shorter than 8 characters</p>"))
        << r;
    EXPECT_EQ(message(post(kAdmin, "/users", "op=administrator&name=carol")), "carol is an administrator.");
    EXPECT_EQ(code(get("/users", carol2)), "200");
    EXPECT_EQ(message(post(kAdmin, "/users", "op=plain&name=carol")), "carol is no administrator.");
    EXPECT_EQ(code(get("/users", carol2)), "403");
    EXPECT_EQ(message(post(kAdmin, "/users", "op=deactivate&name=carol")), "User carol deactivated.");
    EXPECT_EQ(code(get("/", carol2)), "401");
    EXPECT_EQ(message(post(kAdmin, "/users", "op=activate&name=carol")), "User carol activated.");
    EXPECT_EQ(code(get("/", carol2)), "200");

    /* Deleting asks first. */
    r = post(kAdmin, "/users", "op=delete&name=carol");
    EXPECT_EQ(code(r), "200") << r;
    EXPECT_TRUE(has(message(r, "question"), "Delete the user carol? They can no longer sign on.")) << r;
    EXPECT_EQ(code(get("/", carol2)), "200") << "not deleted before the answer";
    r = post(kAdmin, "/users", "op=delete&name=carol&confirm=yes");
    EXPECT_EQ(message(r), "User carol deleted.") << r;
    EXPECT_FALSE(has(r, "<td>carol</td>")) << r;
    EXPECT_EQ(code(get("/", carol2)), "401");
    stopHost();
}

/* Another origin's page posts a form to /contacts, signed on as alice (the
 * form's address holds her credentials: chromium does not send the Basic
 * credentials it cached for the host with another site's form by itself):
 * refused, while the same form posted from this site's own page is
 * taken. */
TEST_F(QvlSite, AnotherSitesFormIsRefusedInTheBrowser)
{
    startHost();
    /* The attacker's origin: another port of this machine. */
    const fs::path site = dir / "attacker";
    fs::create_directories(site);
    std::ofstream(site / "attack.html")
        << "<form method='post' action='http://alice:pw@127.0.0.1:" << port
        << "/contacts'><input name='op' value='add'><input name='name' value='Forged'></form>"
           "<script>document.forms[0].submit()</script>";
    const uint16_t other = zqFreePort();
    ASSERT_NE(other, 0);
    pid_t server = fork();
    if (server == 0) {
        int null = open("/dev/null", O_WRONLY);
        dup2(null, 1);
        dup2(null, 2);
        execlp("python3", "python3", "-m", "http.server", "--bind", "127.0.0.1", "--directory", site.c_str(),
               std::to_string(other).c_str(), nullptr);
        _exit(127);
    }
    ASSERT_GT(server, 0);
    /* Python may take many seconds to start on a busy machine. */
    waitListening(server, other, "the attacker's server");
    auto visit = [&](const std::string &url) {
        std::string dom;
        const std::string command = "timeout 120 /usr/bin/chromium --headless --no-sandbox --disable-gpu --no-first-run "
                                    "--virtual-time-budget=10000 --user-data-dir=" +
                                    (dir / "browser").string() + " --dump-dom '" + url + "' 2>>" + (dir / "browser.err").string();
        FILE *out = popen(command.c_str(), "r");
        EXPECT_NE(out, nullptr);
        if (out == nullptr)
            return dom;
        std::array<char, 4096> buffer;
        for (size_t n; (n = fread(buffer.data(), 1, buffer.size(), out)) > 0;)
            dom.append(buffer.data(), n);
        EXPECT_EQ(pclose(out), 0) << readFile(dir / "browser.err");
        return dom;
    };
    std::string dom = visit("http://127.0.0.1:" + std::to_string(other) + "/attack.html");
    EXPECT_TRUE(has(dom, "Changes are made from this site's own pages only.")) << "the attack reached the host\n"
                                                                                << dom;
    dom = visit("http://alice:pw@127.0.0.1:" + std::to_string(port) + "/own");
    EXPECT_TRUE(has(dom, "Contact added.")) << dom;
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    const std::string r = get("/contacts", kAlice);
    EXPECT_FALSE(has(r, "Forged")) << r;
    EXPECT_TRUE(has(r, "<td>Mine</td>")) << "the site's own form is taken\n" << r << readFile(dir / "host.out");
    stopHost();
}


/* A received mail as its page shows it and as its parts are served: the
 * plain text escaped on the page, the HTML version and the attachment as
 * links (by the attachment's file name), no part labels nor raw item ids,
 * the time received beside the Date; a link that works although the
 * account's address (and so the file's key) holds "/../". Every part goes
 * out behind the stored files' policy and the pages' headers, with a type
 * that is a token or application/octet-stream, an attachment with its file
 * name; in chromium the HTML version neither loads its tracking image nor
 * moves the reader with its meta refresh. */
TEST_F(QvlSite, AMailShowsItsTextAndItsPartsLoadNothing)
{
    /* The sender's server: it logs every request it gets. */
    const fs::path site = dir / "sender";
    fs::create_directories(site);
    std::ofstream(site / "moved") << "<p id='moved'>Moved</p>";
    const uint16_t other = zqFreePort();
    ASSERT_NE(other, 0);
    const std::string sender = "http://127.0.0.1:" + std::to_string(other);
    const std::string mail = "From: Mallory <mallory@example.org>\r\n"
                             "To: Alice <alice@example.org>\r\n"
                             "Subject: Offer\r\n"
                             "MIME-Version: 1.0\r\n"
                             "Content-Type: multipart/mixed; boundary=\"b\"\r\n"
                             "\r\n"
                             "--b\r\n"
                             "Content-Type: text/plain; charset=utf-8\r\n"
                             "\r\n"
                             "Hello <world> & caf\xc3\xa9\r\n"
                             "--b\r\n"
                             "Content-Type: text/html; charset=utf-8\r\n"
                             "\r\n"
                             "<html><head><meta http-equiv='refresh' content='0; url=" + sender + "/moved'></head>"
                             "<body><p id='mail'>Tracked mail</p><img src='" + sender + "/pixel.gif'></body></html>\r\n"
                             "--b\r\n"
                             "Content-Type: text/html<script>x</script>; charset=\"a'b<c>\"; name=\"odd.htm\"\r\n"
                             "\r\n"
                             "odd\r\n"
                             "--b\r\n"
                             "Content-Type: application/pdf; name=\"report 1.pdf\"\r\n"
                             "Content-Disposition: attachment; filename=\"report 1.pdf\"\r\n"
                             "Content-Transfer-Encoding: base64\r\n"
                             "\r\n"
                             "JVBERi0xLjQK\r\n"
                             "--b--\r\n";
    const char kKey[] = "pop3/a/../b/mail2";
    startEngine(false);
    const ZQ_Res_Handle alice = signedOn(u"alice", u"pw");
    storeMail(alice, kKey, mail);
    ZQ_Engine_TableJournalEntry event = received_event::mail("POP3", u"Offer");
    strcpy(event.file, kKey);
    ASSERT_NO_FATAL_FAILURE(received_event::submit(u"alice", &event, {1750000000, 0}));
    stopEngine();
    startHost();

    std::string r = get("/messages/entry?secs=1750000000&microsecs=0", kAlice);
    ASSERT_EQ(code(r), "200") << r << readFile(dir / "host.out");
    EXPECT_TRUE(has(r, "<pre class='body'>Hello &lt;world&gt; &amp; caf\xc3\xa9")) << r;
    EXPECT_TRUE(std::regex_search(r, std::regex("<th>Received</th><td>[A-Z][a-z]+ \\d\\d, \\d{4} [0-9:]{8} UTC</td>")))
        << r;
    EXPECT_TRUE(has(r, "<th>Date</th>")) << r;
    for (const char *raw : {">0.1<", ">0.2<", "id_3_", "Tracked mail"})
        EXPECT_FALSE(has(r, raw)) << raw << "\n" << r;
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r, m, std::regex("href='([^']*)'>HTML version</a>"))) << r;
    const std::string html = std::regex_replace(m[1].str(), std::regex("&amp;"), "&");
    EXPECT_EQ(html.rfind("/personal/pop3%2Fa%2F..%2Fb%2Fmail2?part=", 0), 0u) << html;
    ASSERT_TRUE(std::regex_search(r, m, std::regex("href='([^']*)'>report 1.pdf</a>"))) << r;
    const std::string pdf = std::regex_replace(m[1].str(), std::regex("&amp;"), "&");
    ASSERT_TRUE(std::regex_search(r, m, std::regex("href='([^']*)'>odd.htm</a>"))) << r;
    const std::string odd = std::regex_replace(m[1].str(), std::regex("&amp;"), "&");
    ASSERT_TRUE(std::regex_search(r, m, std::regex("<a id='file' href='([^']*)'"))) << r;
    const std::string whole = m[1].str();

    const std::string policy = "default-src 'none'; style-src 'unsafe-inline'; img-src 'self' data:; "
                               "base-uri 'none'; form-action 'none'; sandbox";
    const struct {
        std::string path, type, disposition;
    } parts[] = {
        {html, "text/html;charset=utf-8", ""},
        {pdf, "application/pdf", "attachment; filename=\"report 1.pdf\""},
        {odd, "application/octet-stream", "attachment; filename=\"odd.htm\""},
        {whole, "message/rfc822", ""},
    };
    for (const auto &p : parts) {
        /* The head only: the whole mail holds header lines of its own. */
        std::string a = get(p.path, kAlice);
        a = a.substr(0, a.find("\r\n\r\n") + 2);
        EXPECT_EQ(code(a), "200") << p.path << "\n" << a;
        EXPECT_EQ(header(a, "Content-Type"), p.type) << p.path;
        EXPECT_EQ(header(a, "Content-Disposition"), p.disposition) << p.path;
        EXPECT_EQ(header(a, "Content-Security-Policy"), policy) << p.path;
        EXPECT_EQ(header(a, "X-Content-Type-Options"), "nosniff") << p.path;
        EXPECT_EQ(header(a, "X-Frame-Options"), "DENY") << p.path;
        EXPECT_EQ(header(a, "Referrer-Policy"), "same-origin") << p.path;
    }
    EXPECT_EQ(body(get(pdf, kAlice)), "%PDF-1.4\n");
    EXPECT_EQ(body(get(whole, kAlice)), mail) << "the message as received, as stored";

    pid_t server = fork();
    if (server == 0) {
        int log = open((dir / "sender.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(log, 1);
        dup2(log, 2);
        execlp("python3", "python3", "-u", "-m", "http.server", "--bind", "127.0.0.1", "--directory", site.c_str(),
               std::to_string(other).c_str(), nullptr);
        _exit(127);
    }
    ASSERT_GT(server, 0);
    waitListening(server, other, "the sender's server");
    std::string dom;
    const std::string command = "/usr/bin/chromium --headless --no-sandbox --disable-gpu --no-first-run "
                                "--virtual-time-budget=5000 --user-data-dir=" +
                                (dir / "browser").string() + " --dump-dom 'http://alice:pw@127.0.0.1:" +
                                std::to_string(port) + html + "' 2>>" + (dir / "browser.err").string();
    FILE *out = popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::array<char, 4096> buffer;
    for (size_t n; (n = fread(buffer.data(), 1, buffer.size(), out)) > 0;)
        dom.append(buffer.data(), n);
    EXPECT_EQ(pclose(out), 0) << readFile(dir / "browser.err");
    kill(server, SIGTERM);
    waitpid(server, nullptr, 0);
    EXPECT_TRUE(has(dom, "Tracked mail")) << "the reader was moved\n" << dom;
    EXPECT_FALSE(has(dom, "id=\"moved\"")) << dom;
    const std::string log = readFile(dir / "sender.log");
    EXPECT_FALSE(has(log, "GET /")) << "the mail reached its sender's server\n" << log;
    stopHost();
}


/* While the administrator's password is the built-in one, every page an
 * administrator sees says so, with a link to the Password page; other
 * users are not told; changing it ends the warning. */
TEST_F(QvlSite, TheBuiltInPasswordIsWarnedOfUntilChanged)
{
    const char kBuiltIn[] = "Authorization: Basic QWRtaW5pc3RyYXRvcjpxdWFyemVscGluYm93\r\n"; /* Administrator:quarzelpinbow */
    startEngine(false);
    const ZQ_Res_Handle admin = signedOn(u"Administrator", u"secret");
    ZQ_Res_Handle h{0, 0};
    ASSERT_EQ(ZQ_Engine_UserFind(admin, u"Administrator", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &h),
              ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_UserPassword(h, u"quarzelpinbow"), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_UserRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    stopEngine();
    startHost();
    for (const char *path : {"/", "/messages", "/password", "/nothing"}) {
        const std::string r = get(path, kBuiltIn);
        EXPECT_TRUE(has(r, "<p id='builtin-password' class='error'>") && has(r, "<a href='/password'>Password</a>"))
            << path << "\n" << r;
        EXPECT_FALSE(has(get(path, kAlice), "builtin-password")) << path;
    }
    const std::string r = post(kBuiltIn, "/password", "op=own&old=quarzelpinbow&new=Fresh-pass-1&again=Fresh-pass-1");
    EXPECT_EQ(message(r), "Your password is changed.") << r;
    const std::string after = get("/", "Authorization: Basic QWRtaW5pc3RyYXRvcjpGcmVzaC1wYXNzLTE=\r\n");
    EXPECT_EQ(code(after), "200");
    EXPECT_FALSE(has(after, "builtin-password")) << after;
    stopHost();
}

}  // namespace
