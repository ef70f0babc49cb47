/* The HTTP road against the running host: "qvl -d" installed in a directory
 * of its own with the user, file and database modules beside it, a free
 * port on 127.0.0.1 and a shared directory, met by real sockets. Stored
 * mails are written through the file store on the SQLite back-end by the
 * engine library in this process, and served by the host started
 * afterwards on the same database and file directory. */
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <regex>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "command_source.h"
#include "zq_free_port.h"
#include "file_store_helpers.h"
#include "http_client.h"
#include "qvl_host.h"
#include "store_engine.h"
#include "zq_session.h"

namespace {

using namespace store_test;
using namespace http_client;


/* A mail: an alternative of plain text and HTML that shows an image of
 * the mail by its Content-ID, and that image. */
const std::string kMail =
    "From: Ann <ann@example.org>\r\n"
    "To: Administrator\r\n"
    "Subject: Logo\r\n"
    "MIME-Version: 1.0\r\n"
    "Content-Type: multipart/related; boundary=\"rel\"\r\n"
    "\r\n"
    "--rel\r\n"
    "Content-Type: multipart/alternative; boundary=\"alt\"\r\n"
    "\r\n"
    "--alt\r\n"
    "Content-Type: text/plain; charset=us-ascii\r\n"
    "\r\n"
    "See www.example.com & write to dave@example.net\r\n"
    "or call +49 30 1234567.\r\n"
    "--alt\r\n"
    "Content-Type: text/html; charset=utf-8\r\n"
    "\r\n"
    "<p>Hi<img src=\"cid:logo1\"><script>steal()</script></p>\r\n"
    "--alt--\r\n"
    "--rel\r\n"
    "Content-Type: image/png\r\n"
    "Content-Transfer-Encoding: base64\r\n"
    "Content-ID: <logo1>\r\n"
    "\r\n"
    "iVBORw0KGgo=\r\n"
    "--rel--\r\n";

const char kAdmin[] = "QWRtaW5pc3RyYXRvcjpzZWNyZXQ="; /* Administrator:secret */
const char kBob[] = "Ym9iOnNlY3JldA==";                /* bob:secret */
const char kAdminWrong[] = "QWRtaW5pc3RyYXRvcjp3cm9uZw=="; /* Administrator:wrong */
const char kPolicy[] = "default-src 'none'; style-src 'unsafe-inline'; img-src 'self' data:; "
                        "base-uri 'none'; form-action 'none'; sandbox";
const char kModules[] = "<database><file type='string' value='files.db'/></database>"
                        "<users><admin_password type='wstring' value='secret'/></users>";

class QvlHttpTest : public QvlHost {
protected:
    QvlHttpTest() : QvlHost({ZQ_USER_MODULE, ZQ_FILE_MODULE, ZQ_SQLITE_MODULE}) {}

    void SetUp() override
    {
        QvlHost::SetUp();
        configure(kModules);
    }

    /* Stores a file of the signed-on user through the engine's file
     * dispatch; a message gets one part record per MIME part. */
    void store(ZQ_Res_Handle user, const char *key, const char *type, const std::string &content)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_Engine_TableFileEntry *info = nullptr;
        ASSERT_EQ(ZQ_Engine_FileFind(user, nullptr, key, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, &info, &h),
                  ZQ_RSNoError);
        snprintf(info->mimeType, sizeof info->mimeType, "%s", type);
        ASSERT_EQ(ZQ_Engine_FileWrite(h, static_cast<uint32_t>(content.size()), content.data()), ZQ_RSNoError);
        if (strcmp(type, "message/rfc822") == 0) {
            for (const file_test::Part &p : file_test::parseParts(content))
                ASSERT_EQ(ZQ_Engine_FilePartAdd(h, p.label.c_str(), &p.entry), ZQ_RSNoError);
        }
        ASSERT_EQ(ZQ_Engine_FileRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    }

    /* Adds keys to the configuration's <http> section. */
    void httpKeys(const std::string &xml)
    {
        size_t at = engineXml.find("</http>");
        ASSERT_NE(at, std::string::npos);
        engineXml.insert(at, xml);
        configure(kModules);
    }
    static size_t occurrences(const std::string &text, const std::string &what)
    {
        size_t n = 0;
        for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
            n++;
        return n;
    }

};

TEST_F(QvlHttpTest, SharedFilesAndTheHeadRules)
{
    std::string content;
    for (int i = 0; i < 5000; i++)
        content += static_cast<char>(i % 251);
    std::ofstream(dir / "shared" / "page.html", std::ios::binary) << content;
    std::ofstream(dir / "shared" / "a.txt") << "split body";
    std::ofstream(dir / "secret.txt") << "outside";
    startHost();

    /* A client that says nothing loses its connection after 5 seconds,
     * without an answer; the other cases run meanwhile. How much later it
     * goes depends on how busy the machine is: the patience only ends a
     * wait for a time-out that never comes. */
    int silent = connectTo(port, kPatience);
    ASSERT_GE(silent, 0);
    auto silentSince = std::chrono::steady_clock::now();

    std::string r = get("/shared/page.html");
    EXPECT_EQ(statusLine(r), "HTTP/1.1 200 Document follows");
    EXPECT_EQ(header(r, "Content-Type"), "text/html;charset=UTF-8");
    EXPECT_EQ(header(r, "Content-Length"), std::to_string(content.size()));
    EXPECT_EQ(header(r, "Connection"), "close");
    std::string cookie = header(r, "Set-Cookie");
    EXPECT_EQ(cookie.rfind("VKSE=", 0), 0u) << cookie;
    EXPECT_EQ(cookie.substr(35), "; path=/; HttpOnly; SameSite=Lax") << cookie;
    EXPECT_TRUE(body(r) == content) << body(r).size();

    /* A head in three segments. */
    int fd = connectTo(port);
    ASSERT_GE(fd, 0);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    for (const char *segment : {"GET /shar", "ed/a.txt HTTP/1.0\r\nAcc", "ept: */*\r\n\r\n"}) {
        ASSERT_TRUE(sendAll(fd, segment));
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    r = readAll(fd);
    close(fd);
    EXPECT_EQ(statusLine(r), "HTTP/1.1 200 Document follows");
    EXPECT_EQ(body(r), "split body");

    /* A head of 4096 bytes without its blank line: answered, not left to
     * the time-out (which ends a connection without an answer, as the
     * silent client's). */
    std::string head = "GET /shared/a.txt HTTP/1.0\r\nAccept: */*\r\nX-Pad: ";
    head.resize(4096, 'p');
    EXPECT_EQ(statusLine(exchange(head)), "HTTP/1.0 431 Error response");

    /* Names reaching out of the shared directory are refused. */
    for (const char *path : {"/shared/../secret.txt", "/shared/..%2Fsecret.txt", "/shared/x/../../secret.txt"}) {
        r = get(path);
        EXPECT_EQ(statusLine(r), "HTTP/1.0 404 Error response") << path;
        EXPECT_EQ(r.find("outside"), std::string::npos) << path;
    }

    EXPECT_EQ(readAll(silent), "");
    EXPECT_TRUE(serverClosed(silent));
    double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - silentSince).count();
    EXPECT_GE(waited, 4.9);
    close(silent);
    stopHost();
}

/* What the host answers, one request after another: method, target and
 * headers against status, key headers and body. */
TEST_F(QvlHttpTest, AnswersToRequests)
{
    const std::string page = "<p>page</p>";
    std::string large(1 << 20, '\0');
    for (size_t i = 0; i < large.size(); i++)
        large[i] = static_cast<char>(i * 31 + i / 4093);
    const fs::path shared = dir / "shared";
    std::ofstream(shared / "page.html", std::ios::binary) << page;
    std::ofstream(shared / "README", std::ios::binary) << "read me";
    std::ofstream(shared / "logo.png", std::ios::binary) << "png";
    std::ofstream(shared / "logo.gif", std::ios::binary) << "gif";
    std::ofstream(shared / "data.json", std::ios::binary) << "{}";
    std::ofstream(shared / "app.js", std::ios::binary) << "f()";
    std::ofstream(shared / "large.bin", std::ios::binary) << large;
    fs::create_directories(shared / "sub");
    std::ofstream(shared / "sub" / "inner.txt", std::ios::binary) << "inner";
    startHost();

    const std::string allowed = "GET, HEAD";
    const std::string longTarget = "/shared/" + std::string(300, 'n') + ".txt";
    std::string overlong = "GET /shared/page.html HTTP/1.0\r\nX-Pad: ";
    overlong.resize(4096, 'p');
    /* A header named here must have the value given; "-" says it must be
     * absent. */
    using Headers = std::vector<std::pair<std::string, std::string>>;
    const Headers html = {{"Content-Type", "text/html;charset=UTF-8"}, {"Content-Length", "11"}};
    const Headers error = {{"Content-Type", "text/plain;charset=UTF-8"}, {"Set-Cookie", "-"}};
    const Headers notAllowed = {{"Allow", allowed}, {"Content-Type", "text/plain;charset=UTF-8"}};
    struct Case {
        std::string method, target, headers; /* sent as an HTTP/1.1 request with a Host header */
        std::string raw;                      /* or these bytes instead */
        int status;
        Headers keys;
        bool hasBody;
        std::string body;
    } cases[] = {
        /* No Accept header means any type. */
        {"GET", "/shared/page.html", "", "", 200, html, true, page},
        {"", "", "", "GET /shared/page.html HTTP/1.0\r\n\r\n", 200, html, true, page},
        /* A file named with its extension is what was asked for, whatever
         * the Accept header says; only names without one are negotiated. */
        {"GET", "/shared/page.html", "Accept: image/png\r\n", "", 200, html, true, page},
        /* HEAD: the head of the GET, without its body. */
        {"HEAD", "/shared/page.html", "", "", 200, html, false, ""},
        {"HEAD", "/shared/large.bin", "", "", 200, {{"Content-Length", "1048576"}}, false, ""},
        {"HEAD", "/shared/missing.txt", "", "", 404, error, false, ""},
        /* Files are only read. */
        {"POST", "/shared/page.html", "Content-Length: 0\r\n", "", 405, notAllowed, true, "Method not allowed"},
        {"PUT", "/shared/page.html", "Content-Length: 3\r\n", "", 405, notAllowed, true, "Method not allowed"},
        {"DELETE", "/shared/page.html", "", "", 405, notAllowed, true, "Method not allowed"},
        {"TRACE", "/shared/page.html", "", "", 405, notAllowed, true, "Method not allowed"},
        {"OPTIONS", "/shared/page.html", "", "", 405, notAllowed, true, "Method not allowed"},
        /* Methods the server does not know or carry out. */
        {"BREW", "/shared/page.html", "", "", 501, error, true, "Not implemented"},
        {"get", "/shared/page.html", "", "", 501, error, true, "Not implemented"},
        {"CONNECT", "127.0.0.1:443", "", "", 501, error, true, "Not implemented"},
        /* Types: unknown ones as bytes, text with its charset. */
        {"GET", "/shared/README", "Accept: text/html\r\n", "", 200,
         {{"Content-Type", "application/octet-stream"}, {"Content-Length", "7"}}, true, "read me"},
        {"GET", "/shared/data.json", "", "", 200, {{"Content-Type", "application/json"}}, true, "{}"},
        {"GET", "/shared/app.js", "", "", 200, {{"Content-Type", "text/javascript;charset=UTF-8"}}, true, "f()"},
        {"GET", "/shared/sub/inner.txt", "", "", 200, {{"Content-Type", "text/plain;charset=UTF-8"}}, true,
         "inner"},
        {"GET", "/shared/large.bin", "", "", 200,
         {{"Content-Type", "application/octet-stream"}, {"Content-Length", "1048576"}}, true, large},
        /* A name without extension: the best accepted of its files. */
        {"GET", "/shared/logo", "Accept: image/gif\r\n", "", 200, {{"Content-Type", "image/gif"}}, true, "gif"},
        {"GET", "/shared/logo", "Accept: text/html\r\n", "", 406, error, true, "Data not suitable for display"},
        {"GET", "/shared/sub", "", "", 404, error, true, "Not found"},
        {"GET", "/shared/nothing", "", "", 404, error, true, "Not found"},
        /* Heads the server answers itself. */
        {"GET", longTarget, "", "", 414, error, true, "URI too long"},
        {"", "", "", overlong, 431, error, true, "Request header fields too large"},
        {"GET", "/shared/a%00b.html", "", "", 400, error, true, "Bad request"},
        {"GET", "/shared/a%zzb.html", "", "", 400, error, true, "Bad request"},
        {"", "", "", "GET /shared/page.html HTTP/1.1\r\n\r\n", 400, error, true, "Bad request"},
        {"", "", "", "GARBAGE\r\n\r\n", 400, error, true, "Bad request"},
        {"", "", "", "GET /shared/page.html HTTP/1.1 x\r\nHost: h\r\n\r\n", 400, error, true, "Bad request"},
    };
    for (const Case &c : cases) {
        std::string request = !c.raw.empty() ? c.raw
                                             : c.method + " " + c.target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" +
                                                   c.headers + "\r\n";
        std::string what = c.raw.empty() ? c.method + " " + c.target + " " + c.headers : c.raw.substr(0, 60);
        if (c.method == "PUT")
            request += "abc";
        std::string r = exchange(request);
        std::string line = statusLine(r);
        EXPECT_EQ(line.substr(0, 13), (c.status < 400 ? "HTTP/1.1 " : "HTTP/1.0 ") + std::to_string(c.status) + " ")
            << what << "\n" << r.substr(0, 300);
        EXPECT_NE(header(r, "Date"), "") << what;
        for (const auto &k : c.keys)
            EXPECT_EQ(header(r, k.first), k.second == "-" ? "" : k.second) << what << ": " << k.first;
        size_t headEnd = r.find("\r\n\r\n");
        ASSERT_NE(headEnd, std::string::npos) << what;
        if (c.hasBody)
            EXPECT_TRUE(body(r) == c.body) << what << ": " << body(r).size() << " bytes\n" << body(r).substr(0, 100);
        else
            EXPECT_EQ(r.size(), headEnd + 4) << what;
    }
    stopHost();
}

TEST_F(QvlHttpTest, StoredMailServedAfterARestart)
{
    std::string notes;
    for (int i = 0; i < 700; i++)
        notes += "line " + std::to_string(i) + "\n";
    startEngine(false);
    ZQ_Res_Handle admin = signedOn(u"Administrator", u"secret");
    addUser(admin, u"bob", u"secret");
    ZQ_Res_Handle bob = signedOn(u"bob", u"secret");
    store(admin, "mail1", "message/rfc822", kMail);
    store(admin, "notes", "text/plain", notes);
    store(bob, "mail2", "message/rfc822", kMail);
    stopEngine();

    startHost();
    /* Basic credentials sign the session on; the HTML alternative is
     * chosen, with its part reference made a URL of the same handler, and
     * goes out behind the script policy. */
    std::string r = get("/personal/mail1", std::string("Authorization: Basic ") + kAdmin + "\r\n");
    EXPECT_EQ(statusLine(r), "HTTP/1.1 200 OK File follows") << r;
    EXPECT_EQ(header(r, "Content-Type"), "text/html;charset=utf-8");
    EXPECT_EQ(header(r, "Content-Security-Policy"), kPolicy);
    EXPECT_EQ(std::regex_replace(body(r), std::regex("grant=[0-9A-F]{30}&"), "grant=G&"),
              "<p>Hi<img src=\"/personal/mail1?grant=G&id=logo1\"><script>steal()</script></p>");
    std::string cookie = header(r, "Set-Cookie");
    cookie = cookie.substr(0, cookie.find(';'));
    ASSERT_EQ(cookie.size(), 35u) << cookie;

    /* The cookie names the signed-on session from then on. */
    const std::string withCookie = "Cookie: " + cookie + "\r\n";
    struct Case {
        std::string path;
        std::string type;
        std::string body;
    } cases[] = {
        {"/personal/notes", "text/plain;charset=WINDOWS-1252", notes},
        {"/personal/mail1?part=0.1.1", "text/plain;charset=WINDOWS-1252",
         "See www.example.com & write to dave@example.net\r\nor call +49 30 1234567."},
        {"/personal/mail1?id=logo1", "image/png", std::string("\x89PNG\r\n\x1a\n", 8)},
    };
    for (const Case &c : cases) {
        r = get(c.path, withCookie);
        EXPECT_EQ(statusLine(r), "HTTP/1.1 200 OK File follows") << c.path;
        EXPECT_EQ(header(r, "Content-Type"), c.type) << c.path;
        EXPECT_EQ(header(r, "Content-Security-Policy"), kPolicy) << c.path;
        EXPECT_TRUE(body(r) == c.body) << c.path << "\n" << body(r);
    }

    /* Another user's file is not found; without a user nothing is served,
     * and the answer asks for credentials. */
    r = get("/personal/mail1", std::string("Authorization: Basic ") + kBob + "\r\n");
    EXPECT_EQ(statusLine(r), "HTTP/1.0 404 Error response");
    EXPECT_EQ(body(r), "Not found");
    r = get("/personal/mail1");
    EXPECT_EQ(statusLine(r), "HTTP/1.0 401 Error response");
    EXPECT_EQ(header(r, "WWW-Authenticate"), "Basic realm=\"qvl\", charset=\"UTF-8\"");
    stopHost();

    /* The HTTP server always asks for no markup; the scripting module
     * chooses the markup modes. They are served here through the command
     * layer of the engine restarted once more on the same store. */
    startEngine(false);
    ZQ_Res_Handle session{0, 0};
    ASSERT_EQ(ZQ_Engine_SessionCreate(nullptr, 300, 0, &session, nullptr), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_SessionSignOn(session, u"Administrator", u"secret"), ZQ_RSNoError);
    struct Mode {
        int mode;
        std::string body;
    } modes[] = {
        {1, "See <A HREF=http://www.example.com TARGET=extra>www.example.com</A> &amp; write to "
            "<A HREF=\"/reply?address_type=1&address=dave%40example.net\">dave@example.net</A>\n"
            "or call <A HREF=\"/reply?address_type=2&address=%2b49%2030%201234567\">+49 30 1234567</A>."},
        {3, "See <a href=\"http://www.example.com\">www.example.com</a> &amp; write to "
            "<a href=\"/reply?address_type=1&amp;address=dave%40example.net\">dave@example.net</a><br/>"
            "or call <a href=\"/reply?address_type=2&amp;address=%2b49%2030%201234567\">+49 30 1234567</a>."},
    };
    for (const Mode &m : modes) {
        ZQ_HTTP_Request req{};
        req.method = ZQ_HTTP_METHOD_GET;
        req.url = "/personal/mail1?part=0.1.1";
        req.path = "/personal/mail1";
        req.search = "part=0.1.1";
        ZQ_HTTP_Headers reqHdrs{};
        reqHdrs.hdr[ZQ_HTTP_HDR_ACCEPT] = "*/*";
        ZQ_HTTP_Response resp{};
        ZQ_HTTP_Headers respHdrs{};
        ZQ_IP_Address remote{};
        Source src;
        ASSERT_EQ(ZQ_Engine_CommandExecute(&remote, &req, &reqHdrs, &resp, &respHdrs, session, m.mode, &src, &procs),
                  ZQ_RSNoError);
        ZQ_Res_Handle timer;
        ASSERT_EQ(ZQ_Engine_TimerCreate(1, 0, finishTimer, nullptr, &timer), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
        EXPECT_EQ(src.finishes, 1) << m.mode;
        EXPECT_TRUE(src.errors.empty()) << m.mode << " " << src.errors.front();
        EXPECT_EQ(src.body, m.body) << m.mode;
    }
    ZQ_Engine_SessionDestroy(session);
}

TEST_F(QvlHttpTest, FailedBasicSignOnsAskForCredentialsAndLockTheAddressOut)
{
    alertsToStandardError();
    startHost();
    struct Case {
        const char *credentials;
        const char *status;
    } cases[] = {
        {nullptr, "HTTP/1.0 401 Error response"},
        {kAdminWrong, "HTTP/1.0 401 Error response"},
        {kAdminWrong, "HTTP/1.0 401 Error response"},
        {kAdminWrong, "HTTP/1.0 401 Error response"},
        {kAdminWrong, "HTTP/1.0 401 Error response"},
        {kAdminWrong, "HTTP/1.0 401 Error response"},
        /* Five failures in a row: the address is locked out, the right
         * password is not even tried; the answer says so. */
        {kAdmin, "HTTP/1.1 429 Too Many Requests"},
    };
    for (const Case &c : cases) {
        std::string more = c.credentials ? std::string("Authorization: Basic ") + c.credentials + "\r\n" : "";
        std::string r = get("/personal/notes", more);
        EXPECT_EQ(statusLine(r), c.status) << r;
        EXPECT_EQ(header(r, "WWW-Authenticate"),
                  statusLine(r).find(" 401 ") != std::string::npos ? "Basic realm=\"qvl\", charset=\"UTF-8\"" : "")
            << r;
        EXPECT_EQ(header(r, "Set-Cookie"), "") << r;
    }
    stopHost();
    std::string log = readFile(dir / "host.out");
    EXPECT_EQ(occurrences(log, "HTTPLogonFailed: logon from 127.0.0.1 failed for user Administrator; "
                               "Not authenticated"),
              5u)
        << log;
    EXPECT_EQ(occurrences(log, "HTTPLogonsRefused: logons from 127.0.0.1 refused for 60 seconds after 5 failures"),
              1u)
        << log;
}

TEST_F(QvlHttpTest, CookielessVisitorsAndSlowClientsLeaveTheFilesServed)
{
    httpKeys("<connections_max type='int' value='8'/>");
    const std::string notes = "the notes\n";
    startEngine(false);
    ZQ_Res_Handle admin = signedOn(u"Administrator", u"secret");
    store(admin, "notes", "text/plain", notes);
    stopEngine();
    startHost();

    /* More visitors without a cookie than the session table was first made
     * for: none of them keeps a session. */
    for (int i = 0; i < 1200; i++)
        ASSERT_EQ(statusLine(get("/nothing")), "HTTP/1.0 404 Error response") << i;
    /* As many slow clients as connections are allowed. */
    std::vector<int> slow;
    for (int i = 0; i < 8; i++) {
        slow.push_back(connectTo(port));
        ASSERT_GE(slow.back(), 0);
        ASSERT_TRUE(sendAll(slow.back(), "GET /personal/notes HTTP/1.0\r\n"));
    }
    std::string r = get("/personal/notes", std::string("Authorization: Basic ") + kAdmin + "\r\n");
    EXPECT_EQ(statusLine(r), "HTTP/1.1 200 OK File follows") << r;
    EXPECT_EQ(body(r), notes);
    /* The oldest slow client made room, unanswered. */
    EXPECT_EQ(readAll(slow[0]), "");
    EXPECT_TRUE(serverClosed(slow[0]));
    EXPECT_FALSE(serverClosed(slow[7]));
    for (int fd : slow)
        close(fd);
    stopHost();
}

}  // namespace
