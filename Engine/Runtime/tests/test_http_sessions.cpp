/* Sessions of the HTTP server over real sockets on 127.0.0.1: which
 * requests leave a session behind, the limit on sessions, a request in
 * progress that keeps its session, and the new id a Basic sign-on gives. */
#include <algorithm>
#include <vector>

#include "http_test.h"

namespace {

class HttpSessionTest : public HttpTest {
protected:
    /* The id and sign-on state that answerSession wrote. */
    static std::string idIn(const std::string &response) { return body(response).substr(0, 30); }
    static bool signedOnIn(const std::string &response)
    {
        return body(response).find(" on") != std::string::npos;
    }
    static std::string cookieOf(const std::string &response)
    {
        std::string c = header(response, "Set-Cookie");
        return c.rfind("VKSE=", 0) == 0 ? c.substr(5, 30) : "";
    }
};

const char kAlice[] = "Authorization: Basic YWxpY2U6c2VjcmV0\r\n";     /* alice:secret */
const char kAliceWrong[] = "Authorization: Basic YWxpY2U6d3Jvbmc=\r\n"; /* alice:wrong */

TEST_F(HttpSessionTest, OnlyRequestsThatUseTheirSessionLeaveOne)
{
    const std::string get = "GET /t/x HTTP/1.0\r\nAccept: text/html\r\n";
    struct Case {
        const char *name;
        std::string request;
        std::function<void(const Call &)> handler;
        uint32_t sessions;
    } cases[] = {
        {"the server's own 404", "GET /elsewhere HTTP/1.0\r\nAccept: */*\r\n\r\n", nullptr, 0},
        {"no Accept header (any type), a handler's 404", "GET /t/x HTTP/1.0\r\n\r\n", answerNotHere, 0},
        {"a handler's 404", get + "\r\n", answerNotHere, 0},
        {"an error answer",
         get + "\r\n",
         [](const Call &c) {
             ZQ_Engine_CommandResponseError(c.instance, ZQ_Engine_CommandErrorFromRS(ZQ_RSNotFound));
         },
         0},
        {"elements set, 404",
         get + "\r\n",
         [](const Call &c) {
             ASSERT_EQ(ZQ_Engine_SessionSet(c.session, ZQ_ENGINE_SESSION_LANGUAGE, "fr"), ZQ_RSNoError);
             answerNotHere(c);
         },
         0},
        {"a failed sign-on", get + kAliceWrong + "\r\n", answerNotHere, 0},
        {"200 sets the cookie", get + "\r\n", [](const Call &c) { answerText(c, u"x"); }, 1},
        {"the id asked for, 404",
         get + "\r\n",
         [](const Call &c) {
             const char *id = nullptr;
             ASSERT_EQ(ZQ_Engine_SessionInfo(c.session, &id, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                       ZQ_RSNoError);
             answerNotHere(c);
         },
         1},
        {"a sign-on, 404", get + kAlice + "\r\n", answerNotHere, 1},
    };
    for (const Case &c : cases) {
        script = c.handler;
        std::string r = exchange(c.request);
        EXPECT_NE(r, "") << c.name;
        EXPECT_EQ(used(ZQ_RES_TYPE_SESSION), c.sessions) << c.name;
        ASSERT_EQ(_ZQ_Engine_SessionDestroyAll(), ZQ_RSNoError);
    }
}

TEST_F(HttpSessionTest, ManyRequestsWithoutACookieLeaveTheOthersServed)
{
    /* Far more requests than the session table was first made for, in
     * batches of concurrent connections. */
    for (int batch = 0; batch < 12; batch++) {
        std::vector<int> fds;
        for (int i = 0; i < 100; i++) {
            int fd = http_client::connectTo(port);
            ASSERT_GE(fd, 0);
            fds.push_back(fd);
            sendAll(fd, "GET /elsewhere HTTP/1.0\r\nAccept: */*\r\n\r\n");
        }
        ASSERT_TRUE(runUntil([&] {
            for (int fd : fds)
                if (!serverClosed(fd))
                    return false;
            return used(ZQ_RES_TYPE_HTTP_CONNECTION) == 0;
        }));
        for (int fd : fds) {
            EXPECT_EQ(readAll(fd).rfind("HTTP/1.0 404 Error response\r\n", 0), 0u);
            ::close(fd);
        }
    }
    EXPECT_EQ(used(ZQ_RES_TYPE_SESSION), 0u);
    script = answerSession;
    std::string r = exchange(std::string("GET /t/s HTTP/1.0\r\nAccept: text/html\r\n") + kAlice + "\r\n");
    EXPECT_EQ(r.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << r;
    EXPECT_TRUE(signedOnIn(r)) << r;
}

class HttpSessionLimitTest : public HttpSessionTest {
protected:
    void SetUp() override
    {
        httpInts = {{"/engine/http/sessions_max", 3}};
        HttpSessionTest::SetUp();
    }
};

TEST_F(HttpSessionLimitTest, NewVisitorsPushOutTheLeastRecentlyUsedAnonymousSession)
{
    script = answerSession;
    const std::string get = "GET /t/s HTTP/1.0\r\nAccept: text/html\r\n";
    std::string r = exchange(get + kAlice + "\r\n");
    ASSERT_TRUE(signedOnIn(r)) << r;
    const std::string alice = cookieOf(r);
    ASSERT_EQ(alice.size(), 30u) << r;
    std::vector<std::string> visitors;
    for (int i = 0; i < 6; i++) {
        r = exchange(get + "\r\n");
        EXPECT_EQ(r.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << r;
        visitors.push_back(cookieOf(r));
        EXPECT_LE(used(ZQ_RES_TYPE_SESSION), 3u);
    }
    /* The signed-on session and the last two visitors' are kept; the first
     * visitors' sessions are gone: their cookies name nothing and a new
     * session answers. */
    struct Case {
        std::string cookie;
        bool same;
    } cases[] = {
        {alice, true}, {visitors[5], true}, {visitors[4], true}, {visitors[0], false}, {visitors[3], false},
    };
    for (const Case &c : cases) {
        r = exchange(get + "Cookie: VKSE=" + c.cookie + "\r\n\r\n");
        EXPECT_EQ(idIn(r) == c.cookie, c.same) << c.cookie;
    }
    r = exchange(get + "Cookie: VKSE=" + alice + "\r\n\r\n");
    EXPECT_TRUE(signedOnIn(r)) << r;
}

class HttpSessionUserLimitTest : public HttpSessionTest {
protected:
    void SetUp() override
    {
        httpInts = {{"/engine/http/sessions_per_user_max", 2}};
        HttpSessionTest::SetUp();
    }
};

/* Each Basic sign-on without a cookie signs a new session on; a user keeps
 * the two most recently used of them. */
TEST_F(HttpSessionUserLimitTest, SignOnsPushOutTheUsersLeastRecentlyUsedSession)
{
    script = answerSession;
    const std::string get = "GET /t/s HTTP/1.0\r\nAccept: text/html\r\n";
    std::vector<std::string> cookies;
    for (int i = 0; i < 5; i++) {
        const std::string r = exchange(get + kAlice + "\r\n");
        ASSERT_TRUE(signedOnIn(r)) << r;
        cookies.push_back(cookieOf(r));
        EXPECT_LE(used(ZQ_RES_TYPE_SESSION), 2u);
    }
    /* The oldest of the two kept is used again: the next sign-on pushes
     * out the other. */
    ASSERT_TRUE(signedOnIn(exchange(get + "Cookie: VKSE=" + cookies[3] + "\r\n\r\n")));
    ASSERT_TRUE(signedOnIn(exchange(get + kAlice + "\r\n")));
    for (size_t i = 0; i < cookies.size(); i++) {
        const std::string r = exchange(get + "Cookie: VKSE=" + cookies[i] + "\r\n\r\n");
        EXPECT_EQ(signedOnIn(r), i == 3) << i;
    }
}

/* Sessions of 30 s and bodies without a pace (a silence of 60 s still
 * ends one). */
class HttpSessionHoldTest : public HttpSessionTest {
protected:
    void SetUp() override
    {
        httpInts = {{"/engine/http/session_expiry_secs", 30}, {"/engine/http/body_min_bytes_per_sec", 0}};
        HttpSessionTest::SetUp();
    }
    static bool exists(ZQ_Res_Handle h)
    {
        return ZQ_Engine_SessionInfo(h, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) ==
               ZQ_RSNoError;
    }
};


/* A request in progress keeps its session, however far past its expiry it
 * lasts, while other requests on the session come and go; once it ended,
 * by its answer, a reset by the client or its body's silence, the
 * session's time runs on from then: it goes within its expiry and a sweep
 * (60 s). */
TEST_F(HttpSessionHoldTest, ARequestInProgressKeepsItsSessionTillItEnds)
{
    const std::string get = "GET /t/s HTTP/1.0\r\nAccept: text/html\r\n";
    const struct {
        const char *what;
        std::function<void(int fd)> end;
    } cases[] = {
        /* The body's last 160 of its 200 bytes. */
        {"its answer", [this](int fd) { sendAll(fd, std::string(160, 'y')); }},
        {"a reset",
         [this](int fd) {
             const linger reset{1, 0};
             setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
             ::close(fd);
             clients.erase(std::find(clients.begin(), clients.end(), fd));
         }},
        {"its body's silence", [](int) {}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        script = answerSession;
        const std::string cookie = "Cookie: VKSE=" + cookieOf(exchange(get + kAlice + "\r\n")) + "\r\n";
        /* The upload's page reads its body; at the body's end it answers
         * 404 (which renews nothing), on a failure it ends without an
         * answer. */
        static ZQ_Res_Handle session{};
        reader = BodyReader{};
        reader.end = [](ZQ_RS rs) {
            if (rs == ZQ_RSNoError)
                ZQ_Engine_CommandResponseError(reader.instance, ZQ_Engine_CommandErrorFromRS(ZQ_RSNotFound));
            else
                ZQ_Engine_CommandResponseFinish(reader.instance);
        };
        script = [](const Call &call) {
            if (strcmp(call.req->path, "/t/up") != 0)
                return answerNotHere(call);
            session = call.session;
            readBody(call);
        };
        const int fd = connectClient();
        sendAll(fd, "POST /t/up HTTP/1.0\r\nAccept: text/html\r\n" + cookie +
                        "Content-Length: 200\r\n\r\n" + std::string(10, 'x'));
        ASSERT_TRUE(runUntil([] { return !reader.statuses.empty(); }));
        /* Ten minutes, a byte every 20 s, and a request on the same
         * session now and then. */
        for (int i = 0; i < 30; i++) {
            runFor(20);
            sendAll(fd, "x");
            if (i % 10 == 5) {
                const int other = connectClient();
                sendAll(other, get + cookie + "\r\n");
                ASSERT_TRUE(runUntil([other] { return serverClosed(other); }));
                EXPECT_EQ(readAll(other).substr(0, 12), "HTTP/1.0 404");
            }
        }
        EXPECT_TRUE(exists(session));
        c.end(fd);
        ASSERT_TRUE(runUntil([] { return used(ZQ_RES_TYPE_HTTP_CONNECTION) == 0; }));
        EXPECT_TRUE(exists(session));
        runFor(61);
        EXPECT_FALSE(exists(session));
    }
}

TEST_F(HttpSessionTest, SignOnGivesTheSessionANewId)
{
    script = answerSession;
    const std::string get = "GET /t/s";
    const std::string head = " HTTP/1.0\r\nAccept: text/html\r\n";
    struct Case {
        const char *planted;
        std::string query;
        std::string cookie;
    } cases[] = {
        {"by the URL parameter", "?session=", ""},
        {"by the cookie", "", "Cookie: VKSE="},
    };
    for (const Case &c : cases) {
        /* An id that somebody else got, planted on the victim. */
        std::string r = exchange(get + head + "\r\n");
        const std::string planted = cookieOf(r);
        ASSERT_EQ(planted.size(), 30u) << r;
        std::string query = c.query.empty() ? "" : c.query + planted;
        std::string cookie = c.cookie.empty() ? "" : c.cookie + planted + "\r\n";
        r = exchange(get + query + head + cookie + kAlice + "\r\n");
        ASSERT_TRUE(signedOnIn(r)) << c.planted << "\n" << r;
        const std::string victim = cookieOf(r);
        EXPECT_EQ(idIn(r), victim) << c.planted;
        EXPECT_NE(victim, planted) << c.planted;
        /* The planted id reaches nothing signed on. */
        r = exchange(get + head + "Cookie: VKSE=" + planted + "\r\n\r\n");
        EXPECT_FALSE(signedOnIn(r)) << c.planted;
        EXPECT_NE(idIn(r), victim) << c.planted;
        r = exchange(get + "?session=" + planted + head + "\r\n");
        EXPECT_FALSE(signedOnIn(r)) << c.planted;
        /* The victim's new cookie does. */
        r = exchange(get + head + "Cookie: VKSE=" + victim + "\r\n\r\n");
        EXPECT_TRUE(signedOnIn(r)) << c.planted;
        EXPECT_EQ(idIn(r), victim) << c.planted;
    }
}

}  // namespace
