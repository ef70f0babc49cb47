/* Open sessions of the running host "qvl -d" (the stores of the default
 * site's pages, the scripting module and the default site of js/) act for
 * their users as the users are now, over real sockets: a demoted
 * administrator's session is refused the administrators' pages at its
 * next request, a deleted, deactivated or re-passworded user's sessions
 * reach nothing (the session that changed its own password stays), and no
 * page, script or import leaves the installation without an active
 * administrator. The sign-on guard: a user's success does not give
 * strangers their guesses back, the addresses users signed on from outlive
 * a restart, and a known user's first sign-on does not wait behind
 * strangers' guesses for a password check. Answer times are measured in
 * bench/signon/, not here. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <numeric>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "qvl_host.h"
#include "zq_text.h"

namespace {

using namespace store_test;
using namespace http_client;

const char kAdmin[] = "QWRtaW5pc3RyYXRvcjpzZWNyZXQ=";        /* Administrator:secret */
const char kSecond[] = "c2Vjb25kOlNlY29uZC1wdy0x";           /* second:Second-pw-1 */
const char kAlice[] = "YWxpY2U6cHc=";                        /* alice:pw */
const char kAliceNew[] = "YWxpY2U6QWxpY2UtbmV3LTE=";         /* alice:Alice-new-1 */
const char kAliceWrong[] = "YWxpY2U6bm9wZQ==";               /* alice:nope */
const char kAdminNew[] = "QWRtaW5pc3RyYXRvcjpBZG1pbi1uZXctMQ=="; /* Administrator:Admin-new-1 */

/* The test's own page: the User class asked to take the last active
 * administrator's rights, or to delete them; the answer is what the
 * script caught. */
const char kScript[] = R"(
function lastAdministrator(http, session) {
    var f = http.request.formdata() || {};
    http.response.code = 200;
    http.response.content_type = "text/plain";
    var user = User.find("Administrator");
    try {
        if (f.op === "delete") {
            user.done(User.DELETE);
        } else {
            user.administrator = false;
            user.done(User.COMMIT);
        }
        http.response.write("done");
    } catch (e) {
        http.response.write("caught: " + e.message);
    }
}
new HTTPHandler("", "/t/last", lastAdministrator);
)";

class QvlSessions : public QvlHost {
protected:
    QvlSessions() : QvlHost(siteStores({})) {}

    void SetUp() override
    {
        QvlHost::SetUp();
        configure(modules());
        const ZQ_Res_Handle admin = startWithAlice();
        addUser(admin, u"second", u"Second-pw-1", 1);
        stopEngine();
        defaultSite();
        std::ofstream(dir / "js" / "t.js") << kScript;
    }

    /* Starts the host and waits until its pages answer (a host just
     * started on busy cores may listen before its scripts are loaded). */
    void startReady()
    {
        startHost();
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kPatience);
        while (code(get("/site.css")) != "200" && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        ASSERT_EQ(code(get("/site.css")), "200") << readFile(dir / "host.out");
    }

    static std::string modules(const std::string &users = "")
    {
        return "<database><file type='string' value='sessions.db'/></database>"
               "<users><admin_password type='wstring' value='secret'/>" +
               users + "</users>";
    }

    /* Headers of a request from the service's own pages. */
    std::string own() const
    {
        const std::string at = "127.0.0.1:" + std::to_string(port);
        return "Host: " + at + "\r\nOrigin: http://" + at + "\r\nReferer: http://" + at + "/users\r\n";
    }
    static std::string basic(const char *credentials)
    {
        return std::string("Authorization: Basic ") + credentials + "\r\n";
    }
    /* The session cookie an answer sets, as a request's header line; ""
     * when it sets none. */
    static std::string cookieOf(const std::string &r)
    {
        const std::string set = header(r, "Set-Cookie");
        return set.empty() ? "" : "Cookie: " + set.substr(0, set.find(';')) + "\r\n";
    }
    /* Signs on with the credentials: the session's cookie line. */
    std::string session(const char *credentials)
    {
        const std::string r = get("/password", basic(credentials));
        EXPECT_EQ(code(r), "200") << r << readFile(dir / "host.out");
        return cookieOf(r);
    }
    /* Posts the form to the page with the header lines given (a cookie
     * or credentials), as this site's own page would. */
    std::string send(const std::string &with, const std::string &path, const std::string &form)
    {
        return exchange("POST " + path + " HTTP/1.1\r\n" + own() + with +
                        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                        std::to_string(form.size()) + "\r\n\r\n" + form);
    }
    std::string status(const std::string &with, const std::string &path) { return code(get(path, with)); }

    /* A request from another loopback address (127.a.b.c for n =
     * a.b.c as a number), with the header lines given. */
    int openFrom(uint32_t n, const std::string &more)
    {
        const int fd = connectTo(port, kPatience, 0, 0x7F000000u + n);
        EXPECT_GE(fd, 0) << "from 127.0.0.0 + " << n;
        EXPECT_TRUE(sendAll(fd, "GET /personal/notes HTTP/1.0\r\nHost: 127.0.0.1\r\n" + more + "\r\n"));
        return fd;
    }
    std::string from(uint32_t n, const char *credentials)
    {
        int fd = openFrom(n, basic(credentials));
        std::string r = readAll(fd);
        close(fd);
        return code(r);
    }
    /* "name:password" as the value of Basic credentials. */
    static std::string encoded(const std::string &credentials)
    {
        char out[256];
        uint32_t used = 0;
        EXPECT_EQ(ZQ_UU_EncodeLine(static_cast<uint32_t>(credentials.size()), credentials.data(), sizeof out, out,
                                   &used),
                  ZQ_RSNoError);
        return std::string(out, used);
    }
    /* Guesses of names no user has ("nobody<i>"), one from each of count
     * addresses from 127.first on, sent at once: their connections. */
    std::vector<int> guesses(uint32_t first, uint32_t count)
    {
        std::vector<int> fds;
        for (uint32_t i = 0; i < count; i++)
            fds.push_back(openFrom(first + i, basic(encoded("nobody" + std::to_string(i) + ":x").c_str())));
        return fds;
    }
    /* Guesses of the given names (wrong passwords), one from each of as
     * many addresses from 127.first on, sent at once: their connections. */
    std::vector<int> guessesOf(uint32_t first, const std::vector<std::string> &names)
    {
        std::vector<int> fds;
        for (uint32_t i = 0; i < names.size(); i++)
            fds.push_back(openFrom(first + i, basic(encoded(names[i] + ":wrong-" + std::to_string(first + i)).c_str())));
        return fds;
    }
    /* Adds the users "u0" .. "u<count - 1>" with the password "Pw-<i>-long"
     * (the host stopped). */
    void addUsers(int count)
    {
        startEngine(false);
        const ZQ_Res_Handle admin = signedOn(u"Administrator", u"secret");
        for (int i = 0; i < count; i++) {
            const std::string name = "u" + std::to_string(i), password = "Pw-" + std::to_string(i) + "-long";
            addUser(admin, std::u16string(name.begin(), name.end()),
                    std::u16string(password.begin(), password.end()).c_str());
        }
        stopEngine();
    }
    /* The seconds from sending the credentials from 127.n to the answer,
     * and its status. */
    std::pair<double, std::string> timed(uint32_t n, const std::string &credentials)
    {
        const auto start = std::chrono::steady_clock::now();
        const std::string status = from(n, credentials.c_str());
        return {std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count(), status};
    }
    /* How many of the connections the server has answered (closed). */
    static size_t answered(const std::vector<int> &fds)
    {
        size_t n = 0;
        for (int fd : fds)
            n += serverClosed(fd) ? 1 : 0;
        return n;
    }
    /* Lets the service fall idle before a crowd of sign-ons: sign-ons that
     * come while other requests are being served take turns with them in
     * the order they came (a user's behind the crowd's, each turn a look
     * of the dispatcher), while those sent to an idle service ask for
     * their checks as they come. */
    static void idle() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }
    /* Waits until the server has taken in the connections sent so far: a
     * request sent behind them is accepted after them, and its answer
     * comes once they are read. On busy cores, taking in hundreds of
     * connections at once lasts longer than many checks, whatever the
     * checks' order; a user who comes while guesses wait comes after
     * they arrived. */
    void takenIn() { ASSERT_EQ(code(get("/site.css")), "200"); }
    /* Sends a request with the credentials from 127.n beside the guesses,
     * and a plain request right behind it, and waits for its answer: its
     * status and its place among the checks, how many of the guesses were
     * answered while its own check was asked for and made: from the plain
     * request's answer (by then the server had taken hers in, which came
     * first, and asked for its check) to its answer; none when it came
     * first. What busy cores cost the server to take a request in, and
     * the guesses answered meanwhile, is not counted. */
    std::pair<std::string, size_t> answerBeside(uint32_t n, const std::string &credentials,
                                                const std::vector<int> &others)
    {
        const int fd = openFrom(n, basic(credentials.c_str()));
        const int plain = connectTo(port, kPatience);
        EXPECT_TRUE(sendAll(plain, "GET /site.css HTTP/1.0\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n"));
        bool takenIn = false;
        size_t atTakenIn = 0;
        for (;;) {
            pollfd p[2] = {{fd, POLLIN, 0}, {plain, POLLRDHUP, 0}};
            const int ready = poll(p, takenIn ? 1 : 2, static_cast<int>(kPatience * 1000));
            EXPECT_GT(ready, 0) << "no answer";
            if (!takenIn && (ready <= 0 || p[1].revents != 0)) {
                takenIn = true;
                atTakenIn = answered(others);
            }
            if (ready <= 0 || p[0].revents != 0)
                break;
        }
        const size_t before = answered(others);
        if (!takenIn)
            atTakenIn = before;
        const std::string r = readAll(fd);
        close(fd);
        close(plain);
        for (int o : others)
            close(o);
        return {code(r), before - atTakenIn};
    }
};

TEST_F(QvlSessions, ADemotedAdministratorsOpenSessionIsRefusedAtItsNextRequest)
{
    startReady();
    const std::string first = session(kAdmin);
    const std::string second = session(kSecond);
    ASSERT_EQ(status(second, "/users"), "200");

    EXPECT_EQ(message(send(first, "/users", "op=plain&name=second")), "second is no administrator.");
    for (const char *page : {"/users", "/admin/users", "/admin/users/export"})
        EXPECT_EQ(status(second, page), "403") << page;
    /* What the second one sends in the session that was an
     * administrator's changes nothing. */
    EXPECT_EQ(code(send(second, "/users", "op=plain&name=Administrator")), "403");
    EXPECT_EQ(code(send(second, "/users",
                        "op=password&name=Administrator&password=Taken-over-1&again=Taken-over-1")),
              "403");
    EXPECT_TRUE(has(get("/password", second), "please ask one")) << "a plain user's password page";
    EXPECT_EQ(status(first, "/users"), "200");
    EXPECT_EQ(status(basic(kAdmin), "/users"), "200") << "the administrator's password is as it was";

    /* Rights given back reach the open session too. */
    EXPECT_EQ(message(send(first, "/users", "op=administrator&name=second")), "second is an administrator.");
    EXPECT_EQ(status(second, "/users"), "200");
    stopHost();
}

TEST_F(QvlSessions, ADeletedUsersSessionReachesNothing)
{
    startReady();
    const std::string admin = session(kAdmin);
    const std::string second = session(kSecond);
    const std::string alice = session(kAlice);
    ASSERT_EQ(status(second, "/admin/users/export"), "200");
    ASSERT_EQ(status(alice, "/personal/notes"), "404") << "signed on, with no such file";

    for (const char *name : {"second", "alice"})
        EXPECT_EQ(message(send(admin, "/users", std::string("op=delete&confirm=yes&name=") + name)),
                  "User " + std::string(name) + " deleted.");
    for (const std::string &gone : {second, alice})
        for (const char *page : {"/admin/users/export", "/users", "/personal/notes", "/password"})
            EXPECT_EQ(status(gone, page), "401") << page;

    /* A new alice inherits nothing: not the old session, nor the old
     * password. */
    EXPECT_EQ(message(send(admin, "/users", "op=add&name=alice&password=Alice-new-1&again=Alice-new-1")),
              "User alice added.");
    EXPECT_EQ(status(alice, "/personal/notes"), "401");
    EXPECT_EQ(status(basic(kAlice), "/personal/notes"), "401");
    EXPECT_EQ(status(basic(kAliceNew), "/personal/notes"), "404");
    stopHost();
}

/* A deactivation or a password someone else sets ends the user's
 * sessions; a user who changes their own password keeps the session that
 * did it, and only that one. */
TEST_F(QvlSessions, DeactivationAndPasswordsEndTheUsersSessions)
{
    startReady();
    const std::string admin = session(kAdmin);
    std::string alice = session(kAlice), phone = session(kAlice);
    EXPECT_EQ(message(send(admin, "/users", "op=password&name=alice&password=Alice-new-1&again=Alice-new-1")),
              "The password of alice is set.");
    for (const std::string &s : {alice, phone})
        EXPECT_EQ(status(s, "/personal/notes"), "401");

    alice = session(kAliceNew);
    EXPECT_EQ(message(send(admin, "/users", "op=deactivate&name=alice")), "User alice deactivated.");
    EXPECT_EQ(status(alice, "/personal/notes"), "401");
    EXPECT_EQ(message(send(admin, "/users", "op=activate&name=alice")), "User alice activated.");
    EXPECT_EQ(status(alice, "/personal/notes"), "401") << "an ended session stays ended";
    EXPECT_EQ(status(basic(kAliceNew), "/personal/notes"), "404");

    /* The administrator changes their own password in one of two
     * sessions. */
    const std::string elsewhere = session(kAdmin);
    const std::string r = send(admin, "/password", "op=own&old=secret&new=Admin-new-1&again=Admin-new-1");
    ASSERT_EQ(message(r), "Your password is changed.") << r;
    const std::string kept = cookieOf(r).empty() ? admin : cookieOf(r);
    EXPECT_EQ(status(kept, "/users"), "200");
    EXPECT_EQ(status(elsewhere, "/users"), "401");
    EXPECT_EQ(status(basic(kAdminNew), "/users"), "200");
    stopHost();
}

TEST_F(QvlSessions, NoAdministratorIsLeft)
{
    startReady();
    const std::string first = session(kAdmin);
    const std::string second = session(kSecond);
    /* Two administrators take each other's rights: the second request is
     * no administrator's any more. */
    EXPECT_EQ(message(send(first, "/users", "op=plain&name=second")), "second is no administrator.");
    EXPECT_EQ(code(send(second, "/users", "op=plain&name=Administrator")), "403");

    /* The last one through the User class: refused with the reason. */
    for (const char *op : {"plain", "delete"}) {
        const std::string r = send(first, "/t/last", std::string("op=") + op);
        EXPECT_EQ(body(r), "caught: Administrator is the last active administrator: make another user an active "
                           "administrator first")
            << r << readFile(dir / "host.out");
    }

    /* An import whose document makes the only administrator inactive. */
    const std::string doc = "<?xml version='1.0' encoding='UTF-8'?>\n<export source='test'>\n"
                            "<user name='Administrator'><inactive/></user>\n</export>\n";
    const std::string form = "--XyZ\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"users.xml\"\r\n"
                             "Content-Type: text/xml\r\n\r\n" +
                             doc + "\r\n--XyZ--\r\n";
    const std::string r = exchange("POST /admin/users/import HTTP/1.1\r\n" + own() + first +
                                   "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
                                   std::to_string(form.size()) + "\r\n\r\n" + form);
    EXPECT_EQ(code(r), "400") << r;
    EXPECT_TRUE(has(body(r), "the rights or state of this user would leave no active administrator")) << body(r);

    /* Still an administrator who signs on. */
    EXPECT_EQ(status(first, "/users"), "200");
    EXPECT_EQ(status(basic(kAdmin), "/users"), "200");
    stopHost();
}

/* Strangers' guesses against alice from five addresses: her successes
 * from other addresses do not forget them, and the addresses she signed on
 * from before a restart still let her right password through. */
TEST_F(QvlSessions, StrangersKeepTheirCountAndTheUsersAddressesOutliveARestart)
{
    startReady();
    ASSERT_EQ(from(8, kAlice), "404") << "signed on, with no such file";
    stopHost();
    struct stat sb {};
    ASSERT_EQ(stat((dir / "qvl.signons").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 0777, 0600u);

    startReady();
    for (uint32_t n = 20; n < 24; n++)
        EXPECT_EQ(from(n, kAliceWrong), "401") << n;
    EXPECT_EQ(from(9, kAlice), "404") << "four failures do not delay her";
    EXPECT_EQ(from(24, kAliceWrong), "401");
    const struct {
        uint32_t from;
        const char *answer;
    } cases[] = {
        {30, "429"}, /* a stranger's address: the fifth failure delays her there */
        {8, "404"},  /* where she signed on before the restart */
        {9, "404"},  /* where she signed on after it */
    };
    for (const auto &c : cases)
        EXPECT_EQ(from(c.from, kAlice), c.answer) << c.from;
    stopHost();
}

/* A user signing on from where they signed on before, after a restart
 * (the password not checked in this run yet), is answered while strangers'
 * guesses of unknown names, from as many addresses, are still being
 * checked: most of them come after (all of them when every check takes
 * its turn in one queue). */
TEST_F(QvlSessions, AKnownUsersFirstSignOnDoesNotWaitBehindStrangersGuesses)
{
    startReady();
    ASSERT_EQ(from(8, kAlice), "404") << "signed on, with no such file";
    stopHost();
    startReady();

    constexpr uint32_t kGuesses = 48;
    std::vector<int> guesses;
    for (uint32_t i = 0; i < kGuesses; i++) {
        const std::string credentials = "nobody" + std::to_string(i) + ":x";
        char encoded[64];
        uint32_t used = 0;
        ASSERT_EQ(ZQ_UU_EncodeLine(static_cast<uint32_t>(credentials.size()), credentials.data(), sizeof encoded,
                                   encoded, &used),
                  ZQ_RSNoError);
        guesses.push_back(openFrom(0x010000 + 1 + i, basic(std::string(encoded, used).c_str())));
    }
    const int alice = openFrom(8, basic(kAlice));
    pollfd p{alice, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, static_cast<int>(kPatience * 1000)), 1);
    size_t before = 0;
    for (int fd : guesses)
        before += serverClosed(fd) ? 1 : 0;
    const std::string r = readAll(alice);
    close(alice);
    EXPECT_EQ(code(r), "404") << r;
    EXPECT_LT(before, kGuesses / 2) << "guesses answered before her sign-on";
    for (int fd : guesses)
        close(fd);
    stopHost();
}

/* A user's first sign-on (from an address she never signed on from, her
 * password not checked in this run) beside 512 guesses of names no user
 * has, sent to the idle service before it from as many addresses and
 * taken in by the server:
 * the strangers' checks take turns on one worker, so a sign-on that waited
 * its turn among them would come after most of them; hers is answered
 * after a few at most. */
TEST_F(QvlSessions, AUsersFirstSignOnDoesNotWaitBehindAnyNumberOfGuesses)
{
    startReady();
    constexpr uint32_t kGuesses = 512;
    idle();
    const std::vector<int> crowd = guesses(0x010001, kGuesses);
    takenIn();
    const auto answer = answerBeside(8, kAlice, crowd);
    EXPECT_EQ(answer.first, "404") << "signed on, with no such file";
    EXPECT_LT(answer.second, kGuesses / 16) << "guesses answered while her check was made";
    stopHost();
}

/* What lets a user's first sign-on by tells no one which names exist: a
 * wrong password of a user takes its turn among the strangers' guesses
 * like a guess of a name no user has, and only the right one is answered
 * sooner. Each case comes behind 40 guesses (all of them queued at once)
 * from addresses of its own. */
TEST_F(QvlSessions, OnlyTheRightPasswordOfAUserComesBeforeTheGuesses)
{
    startReady();
    constexpr uint32_t kGuesses = 40;
    const struct {
        const char *what;
        std::string credentials;
        const char *answer;
        bool early;
    } cases[] = {
        {"a name no user has", encoded("nobody-else:x"), "401", false},
        {"a user's wrong password", kAliceWrong, "401", false},
        {"the user's password", kAlice, "404", true},
    };
    uint32_t at = 0x020001;
    for (const auto &c : cases) {
        const std::vector<int> crowd = guesses(at, kGuesses);
        const auto answer = answerBeside(at + kGuesses, c.credentials, crowd);
        at += kGuesses + 1;
        EXPECT_EQ(answer.first, c.answer) << c.what;
        if (c.early)
            EXPECT_LT(answer.second, kGuesses / 4) << c.what << ": guesses answered while its check was made";
        else
            EXPECT_GE(answer.second, kGuesses / 4) << c.what << ": guesses answered while its check was made";
    }
    stopHost();
}

/* What a wrong password costs does not depend on whether the name exists:
 * for a user who never signed on, a user who signed on before (elsewhere)
 * and a name no user has, each from a new address, the answer is the same
 * 401 with the same body, and none of them writes the database (a write
 * that only a user's name cost was what told the names apart; the answer
 * times themselves are measured in bench/signon/timing.sh). */
TEST_F(QvlSessions, AWrongPasswordTellsNotWhetherTheNameExists)
{
    addUsers(4);
    startReady();
    ASSERT_EQ(from(0x040000, encoded("u1:Pw-1-long").c_str()), "404") << "u1 signed on before";
    auto written = [&] {
        std::string state;
        for (const char *f : {"sessions.db", "sessions.db-wal"}) {
            std::error_code ec;
            const auto size = fs::file_size(dir / f, ec);
            const auto when = fs::last_write_time(dir / f, ec);
            state += std::to_string(ec ? 0 : size) + "/" + std::to_string(when.time_since_epoch().count()) + " ";
        }
        return state;
    };
    const struct {
        const char *what;
        const char *name;
    } cases[] = {{"a user who never signed on", "u0"}, {"a user who signed on before", "u1"}, {"a name no user has", "nobody"}};
    std::vector<std::string> bodies;
    uint32_t at = 0x040001;
    for (int round = 0; round < 3; round++)
        for (const auto &c : cases) {
            const std::string before = written();
            const int fd = openFrom(at++, basic(encoded(std::string(c.name) + ":wrong-" + std::to_string(round)).c_str()));
            const std::string r = readAll(fd);
            close(fd);
            EXPECT_EQ(code(r), "401") << c.what << "\n" << r;
            EXPECT_EQ(written(), before) << c.what << ": the database was written";
            bodies.push_back(body(r));
        }
    for (const std::string &b : bodies)
        EXPECT_EQ(b, bodies[0]);
    stopHost();
}

/* Real users' first sign-ons (from new addresses, their passwords not
 * checked in this run) beside 512 guesses at 512 names that exist, sent at
 * once to the idle service before them and taken in, are answered before
 * most of the guesses
 * (after a few at most), as beside
 * 512 guesses at names no user has: the guesses' early tries come before
 * hers in neither case. (How long she waits in each case is measured in
 * bench/signon/timing.sh.) */
TEST_F(QvlSessions, GuessesAtExistingNamesTakeNotTheUsersTurn)
{
    constexpr uint32_t kGuesses = 512;
    constexpr int kRounds = 1;
    addUsers(static_cast<int>(kGuesses) + 2 * kRounds);
    startReady();
    std::vector<std::string> existing, unknown;
    for (uint32_t i = 0; i < kGuesses; i++) {
        existing.push_back("u" + std::to_string(i));
        unknown.push_back("nobody" + std::to_string(i));
    }
    uint32_t at = 0x050001;
    for (int round = 0; round < 2 * kRounds; round++) {
        const bool ofExisting = round % 2 == 1;
        idle();
        const std::vector<int> crowd = guessesOf(at, ofExisting ? existing : unknown);
        at += kGuesses;
        takenIn();
        const int user = static_cast<int>(kGuesses) + round;
        const auto answer = answerBeside(at++, encoded("u" + std::to_string(user) + ":Pw-" + std::to_string(user) +
                                                       "-long"),
                                         crowd);
        EXPECT_EQ(answer.first, "404") << round << ": signed on, with no such file";
        EXPECT_LT(answer.second, kGuesses / 16) << round << ": guesses answered while her check was made";
        /* The crowd's checks still queued go before the next round. */
        std::this_thread::sleep_for(std::chrono::seconds(2));
    }
    stopHost();
}

/* After "Sign off" the browser's old cookie and remembered credentials
 * are asked for again (a 401 first), however many sessions cookieless
 * requests make meanwhile: here four times as many as the table holds
 * (sessions_max 1000), each pushing out the least recently used anonymous
 * session. */
TEST_F(QvlSessions, ASignOffHoldsWhateverFillsTheSessionTable)
{
    engineXml.insert(engineXml.find("</http>"), "<sessions_max type='int' value='1000'/>");
    configure(modules());
    startReady();
    const std::string alice = session(kAlice);
    ASSERT_FALSE(alice.empty());
    const std::string r = send(alice, "/signoff", "");
    ASSERT_TRUE(has(r, "You are signed off.")) << r;
    ASSERT_FALSE(cookieOf(get("/site.css")).empty()) << "a cookieless request's answer names a session";
    for (int i = 0; i < 4000; i++)
        ASSERT_EQ(code(get("/site.css")), "200") << i;
    EXPECT_EQ(status(alice + basic(kAlice), "/personal/notes"), "401") << "asked for the credentials first";
    EXPECT_EQ(status(alice + basic(kAlice), "/personal/notes"), "404") << "then signed on";
    stopHost();
}

/* Another user's sign-ons and sign-offs (5,000 of each, more than any
 * bound the sessions had in all) do not push out alice's sign-off: her
 * browser's old cookie and remembered credentials are still asked for
 * again first. */
TEST_F(QvlSessions, ASignOffHoldsWhateverOthersSignOffs)
{
    startReady();
    const std::string alice = session(kAlice);
    ASSERT_FALSE(alice.empty());
    ASSERT_TRUE(has(send(alice, "/signoff", ""), "You are signed off."));
    for (int i = 0; i < 5000; i++) {
        const std::string second = cookieOf(get("/site.css", basic(kSecond)));
        ASSERT_FALSE(second.empty()) << i;
        ASSERT_TRUE(has(send(second, "/signoff", ""), "You are signed off.")) << i;
    }
    EXPECT_EQ(status(alice + basic(kAlice), "/personal/notes"), "401") << "asked for the credentials first";
    EXPECT_EQ(status(alice + basic(kAlice), "/personal/notes"), "404") << "then signed on";
    stopHost();
}

/* A wrong current password on the Password page is counted like a failed
 * sign-on of the name: after five from the session's address, sign-ons
 * from there are delayed (429), and strangers' sign-ons of the name too;
 * the session stays signed on all the while. */
TEST_F(QvlSessions, WrongCurrentPasswordsAreCounted)
{
    startReady();
    const std::string admin = session(kAdmin);
    for (int i = 0; i < 5; i++) {
        const std::string r = send(admin, "/password", "op=own&old=wrong" + std::to_string(i) +
                                                           "&new=Admin-new-1&again=Admin-new-1");
        EXPECT_TRUE(has(r, "the current password is wrong")) << i << r;
    }
    EXPECT_EQ(status(admin, "/users"), "200") << "the session is still signed on";
    const std::string delayed = send(admin, "/password", "op=own&old=secret&new=Admin-new-1&again=Admin-new-1");
    EXPECT_TRUE(has(delayed, "the current password is not checked now: after repeated failed attempts, try again in "))
        << "the right one is not even tried while delayed\n" << delayed;
    EXPECT_EQ(status(basic(kAdmin), "/users"), "429") << "a sign-on from the session's address";
    EXPECT_EQ(from(60, kAdmin), "429") << "a stranger's sign-on of the name";
    EXPECT_EQ(status(admin, "/users"), "200") << "the session is still signed on";
    stopHost();
    EXPECT_TRUE(has(readFile(dir / "host.out"),
                    "HTTPUserLogonsRefused: logons of user Administrator refused for 60 seconds after 5 failures"))
        << readFile(dir / "host.out");
}

/* Sign-ons from new addresses rewrite the file of the addresses users
 * signed on from; a full one (4095 users of 16 addresses, and alice; names
 * of 64 characters that take 3 bytes in UTF-8, some 39 MB) is written off
 * the dispatcher, so a probe beside a stream of them waits about as long
 * as when nothing else happens. The newest addresses are in the file once
 * the host has stopped. */
TEST_F(QvlSessions, AProbeIsNotHeldByTheSignOnAddressesFile)
{
    {
        std::ofstream out(dir / "qvl.signons");
        out << "qvl-signon-addresses 1\n";
        std::string longName;
        for (int i = 0; i < 60; i++)
            longName += "%E5%90%8D"; /* U+540D */
        for (int u = 0; u < 4095; u++)
            for (int a = 0; a < 16; a++)
                out << "10." << u / 256 << "." << u % 256 << "." << a << "\tu" << u << longName << "\n";
    }
    startReady();
    auto probe = [&] {
        const auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(code(get("/site.css")), "200");
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::vector<double> quiet, beside;
    for (int i = 0; i < 40; i++)
        quiet.push_back(probe());
    std::atomic<bool> done{false};
    std::atomic<uint32_t> last{0};
    std::thread signer([&] {
        for (uint32_t n = 0x030001; !done; n++) {
            EXPECT_EQ(from(n, kAlice), "404") << n;
            last = n;
        }
    });
    while (last < 0x030001 + 12)
        beside.push_back(probe());
    done = true;
    signer.join();
    /* Means, not medians: probes come one after another, so one held for
     * as long as a write takes is one probe among many. */
    auto mean = [](const std::vector<double> &v) {
        return std::accumulate(v.begin(), v.end(), 0.0) / static_cast<double>(v.size());
    };
    EXPECT_LT(mean(beside), 30 * mean(quiet))
        << "quiet: mean " << mean(quiet) << " s; beside: mean " << mean(beside) << " s, median " << median(beside)
        << " s, longest " << *std::max_element(beside.begin(), beside.end()) << " s, " << beside.size()
        << " probes";
    stopHost();
    const uint32_t n = last;
    const std::string newest = "127." + std::to_string(n >> 16) + "." + std::to_string((n >> 8) & 255) + "." +
                               std::to_string(n & 255) + "\talice\n";
    const std::string kept = readFile(dir / "qvl.signons");
    EXPECT_TRUE(has(kept, newest)) << newest;
    EXPECT_TRUE(has(kept, "10.15.254.15\tu4094%E5%90%8D")) << "the other users' addresses are kept";
}

}  // namespace
