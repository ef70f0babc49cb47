/* The running host under attack: "qvl -d" with the user, file and database
 * modules, the scripting module and the default site's scripts of js/, met
 * by real sockets. One table holds the attacks that a single request makes
 * (framing tricks, over-long targets, over-large uploads, hostile import
 * documents) with the answer each must get; the attacks that take a series
 * of requests follow it: a flood of sign-ons of one user, password guesses
 * from many addresses, uploads a failing page did not keep, a client that
 * never reads its answer, and a module file cut short. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qvl_host.h"
#include "zq_file.h"
#include "zq_table.h"

namespace {

using namespace store_test;
using namespace http_client;

const char kAdmin[] = "QWRtaW5pc3RyYXRvcjpzZWNyZXQ="; /* Administrator:secret */
const char kAlice[] = "YWxpY2U6cHc=";                 /* alice:pw */
const char kAliceWrong[] = "YWxpY2U6bm9wZQ==";        /* alice:nope */

class QvlAttacks : public QvlHost {
protected:
    QvlAttacks() : QvlHost({ZQ_SQLITE_MODULE, ZQ_USER_MODULE, ZQ_FILE_MODULE}) {}

    void SetUp() override
    {
        QvlHost::SetUp();
        engineXml.insert(engineXml.find("</http>"), "<sessions_per_user_max type='int' value='3'/>");
        configure(modules());
        const ZQ_Res_Handle admin = startWithAlice();
        storeFile(admin, "notes", "my notes");
        stopEngine();
        std::ofstream(dir / "shared" / "empty.txt");
        defaultSite();
    }

    std::string modules(uint32_t storeMax = 0) const
    {
        return "<database><file type='string' value='attacks.db'/></database>"
               "<users><admin_password type='wstring' value='secret'/></users>"
               "<javascript><user_store_max_bytes type='int' value='" +
               std::to_string(storeMax) + "'/></javascript>";
    }

    static void storeFile(ZQ_Res_Handle user, const char *key, const std::string &content)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_Engine_TableFileEntry *info = nullptr;
        ASSERT_EQ(ZQ_Engine_FileFind(user, nullptr, key, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, &info, &h),
                  ZQ_RSNoError);
        snprintf(info->mimeType, sizeof info->mimeType, "text/plain");
        ASSERT_EQ(ZQ_Engine_FileWrite(h, static_cast<uint32_t>(content.size()), content.data()), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_FileRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    }

    /* The names of the administrator's stored files (the host stopped). */
    std::vector<std::string> storedFiles()
    {
        startEngine(false);
        const ZQ_Res_Handle admin = signedOn(u"Administrator", u"secret");
        std::vector<std::string> names;
        std::string key;
        for (uint32_t mode = ZQ_ENGINE_FIND_FIRST;; mode = ZQ_ENGINE_FIND_NEXT) {
            const char *name = nullptr;
            ZQ_Res_Handle h{0, 0};
            if (ZQ_Engine_FileFind(admin, nullptr, key.empty() ? nullptr : key.c_str(), mode, nullptr, &name, nullptr,
                                   &h) != ZQ_RSNoError)
                break;
            key = name;
            names.push_back(key);
            ZQ_Engine_FileRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
        }
        stopEngine();
        return names;
    }

    /* Headers of a request from the service's own pages. */
    std::string own() const
    {
        const std::string at = "127.0.0.1:" + std::to_string(port);
        return "Host: " + at + "\r\nOrigin: http://" + at + "\r\nReferer: http://" + at + "/admin/users\r\n";
    }

    /* A form with file fields posted to the path. */
    std::string upload(const std::string &path, const std::vector<std::pair<std::string, std::string>> &files,
                       const char *credentials = kAdmin) const
    {
        std::string form;
        for (const auto &f : files)
            form += "--XyZ\r\nContent-Disposition: form-data; name=\"" + f.first + "\"; filename=\"" + f.first +
                    ".xml\"\r\nContent-Type: text/xml\r\n\r\n" + f.second + "\r\n";
        form += "--XyZ--\r\n";
        return "POST " + path + " HTTP/1.1\r\n" + own() + "Authorization: Basic " + credentials +
               "\r\nContent-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
               std::to_string(form.size()) + "\r\n\r\n" + form;
    }

    /* A request whose answer (an upload's, an import's) may take a while
     * on a busy machine, and whose body the host may refuse before it is
     * all sent: what came back, "" when nothing did. */
    std::string patiently(const std::string &request)
    {
        int fd = connectTo(port, kPatience);
        std::string r;
        if (fd >= 0 && sendAll(fd, request))
            r = readAll(fd);
        if (fd >= 0)
            close(fd);
        return r;
    }

    /* A request from another loopback address (127.0.0.n). */
    std::string exchangeFrom(int n, const std::string &request)
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        timeval tv{kPatience, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(0x7F000000u + static_cast<uint32_t>(n));
        sockaddr_in peer{};
        peer.sin_family = AF_INET;
        peer.sin_port = htons(port);
        peer.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        std::string r;
        if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) == 0 &&
            ::connect(fd, reinterpret_cast<sockaddr *>(&peer), sizeof peer) == 0 && sendAll(fd, request))
            r = readAll(fd);
        close(fd);
        return r;
    }
};

/* A user document of the import with n users, and what follows them. */
std::string usersDocument(int n, const std::string &tail = "")
{
    std::string doc = "<?xml version='1.0' encoding='UTF-8'?>\n<export source='test'>\n";
    for (int i = 0; i < n; i++)
        doc += "<user name='imported" + std::to_string(i) + "'><comment>c</comment></user>\n";
    return doc + tail + "</export>\n";
}

TEST_F(QvlAttacks, EachRequestGetsItsAnswer)
{
    startHost();
    const std::string hostLine = "Host: 127.0.0.1\r\n";
    const std::string admin = std::string("Authorization: Basic ") + kAdmin + "\r\n";
    using Headers = std::vector<std::pair<std::string, std::string>>;
    const Headers page = {{"X-Content-Type-Options", "nosniff"},
                          {"Referrer-Policy", "same-origin"},
                          {"X-Frame-Options", "DENY"}};
    struct Attack {
        const char *what;
        std::string request;
        std::string status;
        Headers headers;   /* "-": absent */
        std::string body;  /* contained in the body */
    } attacks[] = {
        /* Framing: a body whose length a peer could read otherwise is never
         * guessed at. */
        {"chunked body without length",
         "POST /admin/users/import HTTP/1.1\r\n" + own() + admin +
             "Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
         "411", {}, "Length required"},
        {"transfer coding beside a length",
         "POST /admin/users/import HTTP/1.1\r\n" + own() + admin +
             "Transfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\nhello",
         "501", {}, "Not implemented"},
        {"two lengths",
         "POST /admin/users/import HTTP/1.1\r\n" + own() + admin +
             "Content-Length: 5\r\nContent-Length: 6\r\n\r\nhello!",
         "400", {}, "Bad request"},
        {"white space before the colon",
         "POST /admin/users/import HTTP/1.1\r\n" + own() + admin + "Content-Length : 5\r\n\r\nhello", "400", {},
         "Bad request"},
        {"a signed length",
         "POST /admin/users/import HTTP/1.1\r\n" + own() + admin + "Content-Length: +5\r\n\r\nhello", "400", {},
         "Bad request"},
        {"a folded header line", "GET /shared/empty.txt HTTP/1.1\r\n" + hostLine + "X-A: 1\r\n  folded\r\n\r\n",
         "400", {}, "Bad request"},
        {"a first header line with white space", "GET /shared/empty.txt HTTP/1.1\r\n Host: 127.0.0.1\r\n\r\n", "400",
         {}, "Bad request"},
        /* Targets and the server itself. */
        {"a query too long for the head",
         "GET /shared/empty.txt?" + std::string(5000, 'q') + " HTTP/1.1\r\n" + hostLine + "\r\n", "414", {},
         "URI too long"},
        {"a query too long for the values", "GET /shared/empty.txt?" + std::string(3000, 'q') + " HTTP/1.1\r\n" +
             hostLine + "\r\n", "414", {}, "URI too long"},
        {"OPTIONS *", "OPTIONS * HTTP/1.1\r\n" + hostLine + "\r\n", "200",
         {{"Allow", "GET, HEAD, POST, OPTIONS"}, {"Content-Length", "0"}}, ""},
        {"an empty file", "GET /shared/empty.txt HTTP/1.1\r\n" + hostLine + "\r\n", "200",
         {{"Content-Length", "0"}}, ""},
        /* What a page and a user's file say to the browser. */
        {"a page", "GET /admin/users HTTP/1.1\r\n" + hostLine + admin + "\r\n", "200", page, "<h1 id='title'>Export and import</h1>"},
        {"a user's file", "GET /personal/notes HTTP/1.1\r\n" + hostLine + admin + "\r\n", "200",
         {{"Cache-Control", "private, no-store"}}, "my notes"},
        /* Uploads and imports. */
        {"an upload over the limit",
         "POST /admin/users/import HTTP/1.1\r\n" + own() + admin +
             "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: 80000000\r\n\r\n--XyZ\r\n",
         "413", {}, ""},
        {"a small unknown attribute", upload("/admin/users/import", {{"doc", usersDocument(0, "<user x='1'/>")}}),
         "400", {}, "unexpected attribute"},
        {"an unknown attribute of 60 KB",
         upload("/admin/users/import", {{"doc", usersDocument(0, "<user x='" + std::string(60000, 'a') + "'/>")}}),
         "400", {}, "unexpected attribute"},
        {"an unknown attribute of 2 MiB",
         upload("/admin/users/import", {{"doc", usersDocument(0, "<user x='" + std::string(2 << 20, 'a') + "'/>")}}),
         "400", {}, "unexpected attribute"},
        {"an import failing part-way", upload("/admin/users/import", {{"doc", usersDocument(2, "<nonsense/>")}}),
         "400", {}, "line 5, column 0; unexpected element; imported before it: 2 users, 0 contacts"},
    };
    for (const Attack &a : attacks) {
        SCOPED_TRACE(a.what);
        const std::string r = patiently(a.request);
        EXPECT_EQ(code(r), a.status) << r.substr(0, 600);
        for (const auto &h : a.headers)
            EXPECT_EQ(header(r, h.first), h.second == "-" ? "" : h.second) << h.first;
        EXPECT_NE(body(r).find(a.body), std::string::npos) << body(r).substr(0, 600);
    }
    stopHost();
}

/* Uploads that the page did not keep are gone when the request ends: the
 * document of a failed import, an extra file field, and the fields posted
 * to a page that takes no files; a user over the store limit gets 413. */
TEST_F(QvlAttacks, UploadsNotKeptAreRemoved)
{
    configure(modules(200000));
    alertsToStandardError();
    startHost();
    const std::string big(150000, 'b');
    struct Case {
        std::string request;
        std::string status;
    } cases[] = {
        {upload("/admin/users/import", {{"doc", "<export"}, {"extra", big}}), "400"},
        {upload("/admin/users/import", {{"nodoc", big}}), "400"},
        {upload("/admin/users/import", {{"doc", usersDocument(1)}, {"extra", big}}), "200"},
        {upload("/rules", {{"doc", big}}), ""},
        /* Two of them at once are more than the user may store. */
        {upload("/admin/users/import", {{"doc", big}, {"extra", big}}), "413"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(&c - cases);
        const std::string r = patiently(c.request);
        if (!c.status.empty()) {
            EXPECT_EQ(code(r), c.status) << r.substr(0, 400);
        }
    }
    stopHost();
    EXPECT_EQ(storedFiles(), std::vector<std::string>{"notes"});
}

/* Every Basic sign-on without a cookie makes a signed-on session; a user
 * keeps the three most recently used (sessions_per_user_max), so a flood
 * of sign-ons leaves no more behind. */
TEST_F(QvlAttacks, SignOnFloodKeepsTheUsersNewestSessions)
{
    startHost();
    std::vector<std::string> cookies;
    for (int i = 0; i < 10; i++) {
        const std::string r = get("/personal/notes", std::string("Authorization: Basic ") + kAdmin + "\r\n");
        ASSERT_EQ(code(r), "200") << i << ": " << r << "\n" << readFile(dir / "host.out");
        const std::string cookie = header(r, "Set-Cookie");
        cookies.push_back(cookie.substr(0, cookie.find(';')));
    }
    /* Another user's sessions are not the administrator's. */
    ASSERT_EQ(code(get("/admin/users", std::string("Authorization: Basic ") + kAlice + "\r\n")), "403");
    for (size_t i = 0; i < cookies.size(); i++) {
        const std::string r = get("/personal/notes", "Cookie: " + cookies[i] + "\r\n");
        EXPECT_EQ(code(r), i + 3 >= cookies.size() ? "200" : "401") << i;
    }
    stopHost();
}

/* Wrong passwords for one user from five addresses: the user's sign-ons
 * are delayed (alert 97), from any address, the right password too; the
 * user is not deactivated. */
TEST_F(QvlAttacks, GuessesFromManyAddressesDelayTheUserOnly)
{
    alertsToStandardError();
    startHost();
    const std::string wrong = std::string("GET /personal/notes HTTP/1.0\r\nAuthorization: Basic ") + kAliceWrong +
                              "\r\n\r\n";
    for (int n = 2; n < 7; n++)
        EXPECT_EQ(code(exchangeFrom(n, wrong)), "401") << n;
    const std::string right = std::string("GET /personal/notes HTTP/1.0\r\nAuthorization: Basic ") + kAlice +
                              "\r\n\r\n";
    EXPECT_EQ(code(exchangeFrom(9, right)), "429") << "delayed, and said so";
    /* Others sign on as ever. */
    EXPECT_EQ(code(exchangeFrom(9, std::string("GET /personal/notes HTTP/1.0\r\nAuthorization: Basic ") + kAdmin +
                                       "\r\n\r\n")),
              "200");
    stopHost();
    const std::string log = readFile(dir / "host.out");
    EXPECT_NE(log.find("HTTPUserLogonsRefused: logons of user alice refused for 60 seconds after 5 failures"),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("UserDisabled"), std::string::npos) << log;
    startEngine(false);
    const ZQ_Res_Handle alice = signedOn(u"alice", u"pw");
    EXPECT_FALSE(ZQ_Res_HandleIsNull(alice));
    stopEngine();
}

/* The state of the host's end of the connection from clientPort to
 * hostPort on 127.0.0.1 in the system's table ("01" established, "03"
 * still being set up, "04" and on closing), "" when there is none. */
std::string hostEnd(uint16_t hostPort, uint16_t clientPort)
{
    std::ifstream table("/proc/net/tcp");
    std::string line;
    std::getline(table, line);
    char local[32], remote[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", hostPort);
    std::snprintf(remote, sizeof remote, "0100007F:%04X", clientPort);
    while (std::getline(table, line)) {
        std::istringstream fields(line);
        std::string slot, l, r, state;
        fields >> slot >> l >> r >> state;
        if (l == local && r == remote)
            return state;
    }
    return "";
}

/* A client that asks for a large file and never reads loses its connection
 * after the send time-out (here 2 seconds) without the file having
 * gone out; the host goes on. How soon the host closes depends on how busy
 * the machine is, so the client waits for the close, a minute at most,
 * before it reads. */
TEST_F(QvlAttacks, AClientThatNeverReadsIsClosed)
{
    const size_t size = 64u << 20;
    {
        std::ofstream big(dir / "shared" / "big.bin", std::ios::binary);
        big << std::string(size, 'z');
    }
    engineXml.insert(engineXml.find("</http>"), "<send_timeout_secs type='int' value='2'/>");
    configure(modules());
    startHost();
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int small = 4096;
    setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_TRUE(sendAll(fd, "GET /shared/big.bin HTTP/1.0\r\n\r\n"));
    sockaddr_in mine{};
    socklen_t mineSize = sizeof mine;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&mine), &mineSize), 0);
    const uint16_t mySide = ntohs(mine.sin_port);
    const auto since = std::chrono::steady_clock::now();
    const auto waitWhile = [&](std::initializer_list<const char *> states) {
        for (;;) {
            const std::string now = hostEnd(port, mySide);
            bool in = false;
            for (const char *s : states)
                in = in || now == s;
            if (!in || std::chrono::steady_clock::now() - since > std::chrono::minutes(1))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    };
    waitWhile({"", "03"});
    waitWhile({"01"});
    timeval tv{5, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const std::string got = readAll(fd);
    close(fd);
    EXPECT_LT(got.size(), size) << "the whole file went out";
    EXPECT_EQ(code(get("/shared/empty.txt")), "200");
    stopHost();
}

/* A module file cut short is reported like any damaged module; the host
 * starts without it. */
TEST_F(QvlAttacks, AModuleCutShortIsReported)
{
    alertsToStandardError();
    const std::string whole = readFile(ZQ_JS_MODULE);
    std::ofstream(dir / "mods" / "zq_cut_mod.so", std::ios::binary) << whole.substr(0, whole.size() / 3);
    startHost();
    EXPECT_EQ(code(get("/shared/empty.txt")), "200");
    stopHost();
    const std::string log = readFile(dir / "host.out");
    EXPECT_NE(log.find("zq_cut_mod.so: damaged file ("), std::string::npos) << log;
}


/* Strangers' guesses delay a user's sign-ons from strangers' addresses
 * only: from an address the user signed on from before, and in a session
 * (a browser's cookie) the user signed on in before, the right password
 * goes on signing on. */
TEST_F(QvlAttacks, StrangersGuessesDoNotKeepTheUserOut)
{
    startHost();
    const std::string right = std::string("Authorization: Basic ") + kAlice + "\r\n";
    auto request = [&](const std::string &more) {
        return "GET /password HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" + more + "\r\n";
    };
    ASSERT_EQ(code(exchangeFrom(8, request(right))), "200");
    /* A browser signs on from .10 and signs off again: its cookie stays. */
    std::string r = exchangeFrom(10, request(right));
    ASSERT_EQ(code(r), "200") << r;
    const std::string cookie = "Cookie: " + header(r, "Set-Cookie").substr(0, header(r, "Set-Cookie").find(';')) +
                               "\r\n";
    r = exchangeFrom(10, "POST /signoff HTTP/1.0\r\n" + own() + cookie + "Content-Length: 0\r\n\r\n");
    ASSERT_TRUE(has(r, "You are signed off.")) << r;
    ASSERT_EQ(code(exchangeFrom(10, request(cookie))), "401") << "the session was signed off";
    for (int n = 2; n < 7; n++)
        EXPECT_EQ(code(exchangeFrom(n, request(std::string("Authorization: Basic ") + kAliceWrong + "\r\n"))), "401")
            << n;
    const struct {
        int from;
        std::string credentials, answer;
    } cases[] = {
        {9, right, "429"},           /* a stranger's address: delayed, and said so */
        {8, right, "200"},           /* the address she signed on from */
        /* Her browser's session, from a new address: signed off, so asked
         * for the credentials again first. */
        {11, cookie + right, "401"},
        {11, cookie + right, "200"},
        /* A wrong password from yet another address: her sign-ons forgot
         * only their own addresses' failures, so the name stays locked for
         * strangers. */
        {12, cookie + std::string("Authorization: Basic ") + kAliceWrong + "\r\n", "429"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(code(exchangeFrom(c.from, request(c.credentials))), c.answer) << c.from;
    stopHost();
}

/* A page's script that signs the session on (session.signOn) is counted
 * and delayed like a sign-on over HTTP: five wrong passwords through it
 * delay the user's sign-ons from other addresses, and lock the script's
 * client address out. */
TEST_F(QvlAttacks, ScriptSignOnsAreCountedLikeHttpSignOns)
{
    std::ofstream(dir / "js" / "t.js") << R"(
function tryPassword(http, session) {
    var f = http.request.formdata() || {};
    http.response.code = 200;
    http.response.content_type = "text/plain";
    http.response.write(session.signOn(String(f.user), String(f.pw)) ? "yes" : "no");
}
new HTTPHandler("", "/try", tryPassword);
)";
    startHost();
    auto tryIt = [&](int from, const char *pw) {
        const std::string r = exchangeFrom(from, "GET /try?user=alice&pw=" + std::string(pw) +
                                                     " HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n");
        return r.substr(r.find("\r\n\r\n") + 4);
    };
    EXPECT_EQ(tryIt(3, "pw"), "yes");
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(tryIt(3, "nope"), "no") << i;
    EXPECT_EQ(tryIt(3, "pw"), "no") << "the address is locked out";
    EXPECT_EQ(code(exchangeFrom(9, std::string("GET /personal/notes HTTP/1.0\r\nAuthorization: Basic ") + kAlice +
                                       "\r\n\r\n")),
              "429")
        << "a stranger's address is delayed for the user";
    stopHost();
    const std::string log = readFile(dir / "host.out");
    EXPECT_TRUE(has(log, "HTTPUserLogonsRefused: logons of user alice refused for 60 seconds after 5 failures"))
        << log;
}

/* A name that no user has is refused as a wrong password of a user is,
 * whatever the check costs: each request from an address of its own, the
 * names' tries interleaved, fewer than the failures that delay. How long
 * each answer takes, and whether the times tell the names apart, is
 * measured by bench/signon/timing.sh, not here: a busy machine's noise is
 * no test's business. */
TEST_F(QvlAttacks, AnUnknownNameIsRefusedAsAWrongPasswordIs)
{
    /* A check of 2^18 iterations: bob's password and the stored form of no
     * user are made at it. */
    const std::string slow =
        std::regex_replace(modules(), std::regex("</users>"), "<password_hash_log2 type='int' value='18'/></users>");
    configure(slow);
    startEngine(false);
    addUser(signedOn(u"Administrator", u"secret"), u"bob", u"pw");
    stopEngine();
    configure(slow);
    startHost();
    const char kBob[] = "Ym9iOnB3";             /* bob:pw */
    const char kBobWrong[] = "Ym9iOm5vcGU="; /* bob:nope */
    const char kNobody[] = "bm9ib2R5Om5vcGU="; /* nobody:nope */
    auto ask = [&](int from, const char *credentials) {
        const std::string r = exchangeFrom(from, std::string("GET /personal/notes HTTP/1.0\r\nAuthorization: Basic ") +
                                                     credentials + "\r\n\r\n");
        return r;
    };
    ask(30, kBob);
    for (int i = 0; i < 4; i++) {
        EXPECT_NE(code(ask(31 + 3 * i, kBob)), "401") << i;
        const std::string wrong = ask(32 + 3 * i, kBobWrong), unknown = ask(33 + 3 * i, kNobody);
        EXPECT_EQ(code(wrong), "401") << i;
        EXPECT_EQ(code(unknown), "401") << i;
        /* The same answer, head and body, but for its date. */
        auto dateless = [](const std::string &r) { return std::regex_replace(r, std::regex("Date: [^\r]*\r\n"), ""); };
        EXPECT_EQ(dateless(wrong), dateless(unknown)) << i;
    }
    stopHost();
}


/* A password check is derived off the dispatcher: while a user whose
 * stored password takes long to check (2^21 iterations) signs on, other
 * clients' requests are answered one after another; the sign-on then
 * succeeds, and so do the same credentials again. */
TEST_F(QvlAttacks, APasswordCheckHoldsUpNoOtherRequest)
{
    configure("<database><file type='string' value='attacks.db'/></database>"
              "<users><admin_password type='wstring' value='secret'/>"
              "<password_hash_log2 type='int' value='21'/></users>");
    startEngine(false);
    addUser(signedOn(u"Administrator", u"secret"), u"slow", u"slow-pw");
    stopEngine();
    configure(modules());
    startHost();
    const std::string signOn = "GET /personal/notes HTTP/1.0\r\nAuthorization: Basic c2xvdzpzbG93LXB3\r\n\r\n";
    int fd = connectTo(port, kPatience);
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, signOn));
    int answered = 0;
    while (!serverClosed(fd) && answered < 100000) {
        ASSERT_EQ(code(get("/shared/empty.txt")), "200");
        answered++;
    }
    ASSERT_TRUE(serverClosed(fd)) << "the sign-on was never answered";
    const std::string r = readAll(fd);
    close(fd);
    EXPECT_EQ(code(r), "404") << "signed on, with no such file\n" << r;
    EXPECT_GE(answered, 5) << "requests answered while the password was checked";
    EXPECT_EQ(code(exchange(signOn)), "404");
    stopHost();
}

}  // namespace

/* A page of the test's own that reads its form and counts its runs, and a
 * page that tells the count. */
const char kFormProbe[] = R"(var formRuns = 0;
function formProbe(http, session) {
    var form = http.request.formdata();
    formRuns++;
    http.response.code = 200;
    http.response.message = "OK";
    http.response.content_type = "text/plain";
    http.response.write("fields " + Object.keys(form || {}).length + "\n");
}
function formRunsPage(http, session) {
    http.response.code = 200;
    http.response.message = "OK";
    http.response.content_type = "text/plain";
    http.response.write("runs " + formRuns + "\n");
}
new HTTPHandler("", "/probe/form", formProbe);
new HTTPHandler("", "/probe/runs", formRunsPage);
)";

/* A request with more fields than form_fields_max (8 here: query and
 * URL-encoded fields, or parts of a multipart body), or a multipart body
 * over 16 MiB, gets 413 before anything of it is stored; the page's script
 * runs on without fields (formdata() gives void), and its answer stays the
 * refusal. Nothing of the refused uploads is left in the store or on its
 * disk, and the host stops at once afterwards. */
TEST_F(QvlAttacks, FormsBeyondTheLimitsAreRefusedBeforeTheyAreStored)
{
    engineXml.insert(engineXml.find("</http>"), "<form_fields_max type='int' value='8'/>");
    configure(modules());
    alertsToStandardError();
    std::ofstream(dir / "js" / "form_probe.js") << kFormProbe;
    startHost();
    auto files = [](int n) {
        std::vector<std::pair<std::string, std::string>> fields;
        for (int i = 0; i < n; i++)
            fields.push_back({"f" + std::to_string(i), "x"});
        return fields;
    };
    auto urlFields = [](int n) {
        std::string form;
        for (int i = 0; i < n; i++)
            form += (i ? "&f" : "f") + std::to_string(i) + "=x";
        return form;
    };
    const std::string admin = std::string("Authorization: Basic ") + kAdmin + "\r\n";
    auto urlPost = [&](int n) {
        const std::string form = urlFields(n);
        return "POST /probe/form HTTP/1.1\r\n" + own() + admin +
               "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " + std::to_string(form.size()) +
               "\r\n\r\n" + form;
    };
    const std::string tooLong = "POST /probe/form HTTP/1.1\r\n" + own() + admin +
                                "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                                std::to_string((16 << 20) + 1) + "\r\n\r\n--XyZ\r\n";
    struct Case {
        std::string request;
        std::string status;
        int runs; /* the page's runs so far */
    } cases[] = {
        {upload("/probe/form", files(8)), "200", 1},
        {upload("/probe/form", files(9)), "413", 2},
        {upload("/probe/form", files(2000)), "413", 3},
        {urlPost(8), "200", 4},
        {urlPost(9), "413", 5},
        {"GET /probe/form?" + urlFields(9) + " HTTP/1.1\r\n" + own() + admin + "\r\n", "413", 6},
        {"GET /probe/form?" + urlFields(5) + " HTTP/1.1\r\n" + own() + admin + "\r\n", "200", 7},
        {tooLong, "413", 8},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(&c - cases);
        const std::string r = patiently(c.request);
        EXPECT_EQ(code(r), c.status) << r.substr(0, 400);
        const std::string runs = get("/probe/runs", admin);
        EXPECT_TRUE(has(runs, "runs " + std::to_string(c.runs) + "\n")) << runs.substr(0, 400);
    }
    stopHost();
    EXPECT_EQ(storedFiles(), std::vector<std::string>{"notes"});
    size_t onDisk = 0;
    for (const auto &f : fs::directory_iterator(dir / "file")) {
        (void)f;
        onDisk++;
    }
    EXPECT_EQ(onDisk, 1u) << "the notes' disk file only";
}

/* The permission bits of a path; -1 when it is missing. */
int modeOf(const fs::path &p)
{
    struct stat st;
    return lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

/* What the service writes is its own user's alone: files of an earlier
 * installation that others could read (the configuration, the database,
 * the stored mail, a log, the dictionary) lose the others' bits at the
 * start and keep their data, while the folder the stored files are set to
 * be in is left as it is (it may be a shared one); what it makes while it
 * runs (a
 * log folder and its log, the database's -wal and -shm) is made 0700 and
 * 0600; the configuration written back at the stop is 0600 too. */
TEST_F(QvlAttacks, WhatTheServiceWritesIsItsOwnersAlone)
{
    /* Logs into a folder of their own that the service makes. */
    std::string cfg = readFile(dir / "qvl.cfg");
    cfg = std::regex_replace(cfg, std::regex("<log_to_file type='bool' value='0'/>"),
                             "<log_to_file type='bool' value='1'/>");
    cfg = std::regex_replace(cfg, std::regex("<log_file_directory type='string' value='[^']*'/>"), "");
    cfg.insert(cfg.find("</alerts>"), "<log_file_directory type='string' value='logs'/>");
    std::ofstream(dir / "qvl.cfg", std::ios::trunc) << cfg;
    ASSERT_TRUE(fs::exists(dir / "qvl.dic"));
    const fs::path stored = *fs::directory_iterator(dir / "file");
    const std::string notes = readFile(stored);
    std::vector<fs::path> earlier = {dir / "qvl.cfg", dir / "attacks.db", dir / "file", stored, dir / "qvl.dic"};
    if (fs::exists(dir / "qvl.fmt"))
        earlier.push_back(dir / "qvl.fmt");
    for (const fs::path &p : earlier)
        fs::permissions(p, fs::is_directory(p) ? fs::perms(0755) : fs::perms(0644));
    startHost();
    EXPECT_EQ(code(get("/personal/notes", std::string("Authorization: Basic ") + kAdmin + "\r\n")), "200");
    struct Expected {
        fs::path path;
        int mode;
    };
    std::vector<Expected> expected = {{dir / "qvl.cfg", 0600},     {dir / "attacks.db", 0600},
                                      {dir / "attacks.db-wal", 0600}, {dir / "attacks.db-shm", 0600},
                                      {dir / "file", 0755},          {stored, 0600},
                                      {dir / "qvl.dic", 0600},       {dir / "logs", 0700}};
    for (const auto &f : fs::directory_iterator(dir / "logs"))
        expected.push_back({f.path(), 0600});
    if (fs::exists(dir / "qvl.fmt"))
        expected.push_back({dir / "qvl.fmt", 0600});
    EXPECT_GT(expected.size(), 8u) << "a log in logs/";
    for (const Expected &e : expected)
        EXPECT_EQ(modeOf(e.path), e.mode) << e.path;
    stopHost();
    EXPECT_EQ(modeOf(dir / "qvl.cfg"), 0600);
    EXPECT_EQ(readFile(stored), notes);
    EXPECT_NE(readFile(dir / "qvl.cfg").find("value='logs'"), std::string::npos);
}

/* A form of many uploads (at the limit, 400 here) does not hold the others
 * up: a request for a shared file sent while its uploads are being stored
 * is answered before it. */
TEST_F(QvlAttacks, StoringAFormsUploadsHoldsNoOneUp)
{
    engineXml.insert(engineXml.find("</http>"), "<form_fields_max type='int' value='400'/>");
    configure(modules());
    alertsToStandardError();
    std::ofstream(dir / "js" / "form_probe.js") << kFormProbe;
    startHost();
    std::vector<std::pair<std::string, std::string>> fields;
    for (int i = 0; i < 400; i++)
        fields.push_back({"f" + std::to_string(i), "x"});
    /* Both connections are open before the form goes: the probe's request
     * follows the form's at once. */
    const int form = connectTo(port, kPatience);
    ASSERT_GE(form, 0);
    const int probe = connectTo(port, kPatience);
    ASSERT_GE(probe, 0);
    ASSERT_TRUE(sendAll(form, upload("/probe/form", fields)));
    ASSERT_TRUE(sendAll(probe, "GET /shared/empty.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    pollfd both[2] = {{form, POLLIN, 0}, {probe, POLLIN, 0}};
    ASSERT_GT(poll(both, 2, kPatience * 1000), 0);
    EXPECT_TRUE(both[1].revents & POLLIN) << "the shared file waited for the form";
    EXPECT_FALSE(both[0].revents & POLLIN) << "the form was answered first";
    EXPECT_EQ(code(readAll(probe)), "200");
    EXPECT_EQ(code(readAll(form)), "200");
    close(probe);
    close(form);
    stopHost();
}
