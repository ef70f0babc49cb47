/* The HTTP server over real sockets on 127.0.0.1: head reading, sessions,
 * response heads, writes, body reads and the server's own error response.
 * A test command handler answers as each test scripts it. */
#include "http_test.h"

namespace {

class HttpServerTest : public HttpTest {};

TEST_F(HttpServerTest, OkResponseCarriesCookieAndConnectionClose)
{
    script = [](const Call &c) { answerText(c, u"hello"); };
    std::string r = exchange("GET /t/x HTTP/1.0\r\nAccept: text/html\r\n\r\n");
    EXPECT_EQ(r.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << r;
    std::string cookie = header(r, "Set-Cookie");
    ASSERT_EQ(cookie.rfind("VKSE=", 0), 0u) << r;
    /* The session cookie is kept from the page's scripts and from other
     * sites' requests. */
    EXPECT_EQ(cookie.size(), 5u + 30u + 32u) << cookie;
    EXPECT_EQ(cookie.substr(35), "; path=/; HttpOnly; SameSite=Lax");
    EXPECT_EQ(header(r, "Connection"), "close");
    EXPECT_EQ(body(r), "hello");
    ASSERT_EQ(writes.statuses.size(), 1u);
    EXPECT_EQ(writes.statuses[0], ZQ_RSNoError);
}

TEST_F(HttpServerTest, HandlerNotFoundHasNoCookieButClosesAndDoesNotRenew)
{
    std::string id = newSessionId();
    ZQ_Res_Handle session{};
    ASSERT_EQ(ZQ_Engine_SessionFind(static_cast<uint32_t>(id.size()), id.data(), &session, nullptr), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_SessionUpdate(session, 7, 0, nullptr), ZQ_RSNoError);
    script = answerNotHere;
    std::string r = exchange("GET /t/x HTTP/1.0\r\nAccept: text/html\r\nCookie: VKSE=" + id + "\r\n\r\n");
    EXPECT_EQ(r.rfind("HTTP/1.0 404 Not here\r\n", 0), 0u) << r;
    EXPECT_EQ(header(r, "Set-Cookie"), "");
    EXPECT_EQ(header(r, "Connection"), "close");
    EXPECT_EQ(body(r), "gon");
    auto *s = static_cast<ZQ_Engine_Session *>(nullptr);
    void *payload = nullptr;
    ASSERT_EQ(ZQ_Res_Find(ZQ_RES_TYPE_SESSION, session, &payload), ZQ_RSNoError);
    s = static_cast<ZQ_Engine_Session *>(payload);
    EXPECT_EQ(s->secsLeft, 7u);
}

TEST_F(HttpServerTest, SessionFromCookieElseFromParameter)
{
    std::string live = newSessionId();
    std::string other = newSessionId();
    script = answerSession;
    struct Case {
        std::string extraHead;
        std::string query;
        std::string expect; /* id expected, "" for a new one */
    } cases[] = {
        {"Cookie: VKSE=" + live + "\r\n", "", live},
        {"Cookie: a=b; VKSE=" + live + "\r\n", "?session=" + other, live},
        {"Cookie: VKSE=0123456789ABCDEF0123456789ABCD\r\n", "?session=" + other, ""},
        {"", "?session=" + other, other},
        {"", "?session=nothing", ""},
        {"", "", ""},
    };
    for (const auto &c : cases) {
        std::string r = exchange("GET /t/s" + c.query + " HTTP/1.0\r\nAccept: text/html\r\n" + c.extraHead + "\r\n");
        std::string b = body(r);
        ASSERT_GE(b.size(), 30u) << r;
        std::string id = b.substr(0, 30);
        if (c.expect.empty()) {
            EXPECT_NE(id, live);
            EXPECT_NE(id, other);
        } else {
            EXPECT_EQ(id, c.expect);
        }
        EXPECT_EQ(header(r, "Set-Cookie"), "VKSE=" + id + "; path=/; HttpOnly; SameSite=Lax");
    }
}

TEST_F(HttpServerTest, BasicCredentialsSignOnAndLongOnesAreRefused)
{
    script = answerSession;
    /* alice:secret */
    std::string r = exchange("GET /t/s HTTP/1.0\r\nAccept: text/html\r\nAuthorization: Basic YWxpY2U6c2VjcmV0\r\n\r\n");
    EXPECT_NE(body(r).find(" on"), std::string::npos) << r;
    /* alice:wrong */
    r = exchange("GET /t/s HTTP/1.0\r\nAccept: text/html\r\nAuthorization: Basic YWxpY2U6d3Jvbmc=\r\n\r\n");
    EXPECT_NE(body(r).find(" off"), std::string::npos) << r;
    /* alice:<40 characters>: too long for a password, refused rather than
     * cut to its first 31 characters. */
    r = exchange(
        "GET /t/s HTTP/1.0\r\nAccept: text/html\r\nAuthorization: Basic "
        "YWxpY2U6c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0c2VjcmV0\r\n\r\n");
    EXPECT_NE(body(r).find(" off"), std::string::npos) << r;
}

TEST_F(HttpServerTest, HeadInThreeSegmentsIsParsedOnceComplete)
{
    script = [](const Call &c) { answerText(c, u"split"); };
    const std::string parts[] = {"GET /t/split HT", "TP/1.0\r\nAccept: te", "xt/html\r\n\r\n"};
    int fd = connectClient();
    size_t sent = 0;
    for (const auto &p : parts) {
        EXPECT_TRUE(seenPaths.empty());
        sendAll(fd, p);
        sent += p.size();
        if (&p != &parts[2]) {
            ASSERT_TRUE(runUntil([&] {
                auto *c = onlyConnection();
                return c != nullptr && c->reqUsed == sent;
            }));
        }
    }
    ASSERT_TRUE(runUntil([fd] { return serverClosed(fd); }));
    ASSERT_TRUE(runUntil([] { return used(ZQ_RES_TYPE_HTTP_CONNECTION) == 0; }));
    EXPECT_EQ(body(readAll(fd)), "split");
    EXPECT_EQ(seenPaths, std::vector<std::string>{"/t/split"});
}

TEST_F(HttpServerTest, EndsWithoutResponse)
{
    std::string full(4096, 'a');
    memcpy(&full[0], "GET /t/x HTTP/1.0\r\nX-Pad: ", 26);
    struct Case {
        const char *name;
        std::string data;
    } cases[] = {
        {"4096 bytes without a blank line", full},
        {"malformed request line", "GARBAGE\r\n\r\n"},
        {"unknown method", "BREW /t/x HTTP/1.0\r\n\r\n"},
        {"peer closes mid-head", "GET /t/x HTTP/1.0\r\n"},
        {"bad Content-Length", "POST /t/x HTTP/1.0\r\nAccept: text/html\r\nContent-Length: -3\r\n\r\n"},
        {"NUL in the path", "GET /t/a%00b HTTP/1.0\r\nAccept: text/html\r\n\r\n"},
    };
    for (const auto &c : cases) {
        int fd = connectClient();
        sendAll(fd, c.data);
        if (std::string(c.name) == "peer closes mid-head")
            ::shutdown(fd, SHUT_WR);
        ASSERT_TRUE(runUntil([fd] { return serverClosed(fd); })) << c.name;
        ASSERT_TRUE(runUntil([] { return used(ZQ_RES_TYPE_HTTP_CONNECTION) == 0; })) << c.name;
        EXPECT_EQ(readAll(fd), "") << c.name;
    }
    EXPECT_TRUE(seenPaths.empty());
}

TEST_F(HttpServerTest, SilenceOfFiveSecondsEndsTheConnection)
{
    ZQ_Engine_ClockVirtual(TRUE);
    ZQ_Time start;
    ZQ_Engine_ClockNow(&start);
    int fd = connectClient();
    sendAll(fd, "GET /t/x HTTP/1.0\r\n");
    ASSERT_TRUE(runUntil([fd] { return serverClosed(fd); }));
    ZQ_Time end;
    ZQ_Engine_ClockNow(&end);
    int64_t ms = (static_cast<int64_t>(end.secs) - start.secs) * 1000 + (end.msecs - start.msecs) / 1000;
    EXPECT_GE(ms, 5000);
    EXPECT_LT(ms, 5100);
    EXPECT_EQ(readAll(fd), "");
    EXPECT_TRUE(seenPaths.empty());
}

TEST_F(HttpServerTest, UnknownCharsetFailsTextWrites)
{
    ZQ_RS seen = ZQ_RSNoError;
    script = [&](const Call &c) {
        okHead(c, "X-NO-SUCH-CHARSET");
        ASSERT_EQ(ZQ_Engine_CommandResponseStart(c.instance), ZQ_RSNoError);
        seen = ZQ_Engine_CommandResponseWriteText(c.instance, 2, u"hi", writeDone, &writes);
        ZQ_Engine_CommandResponseFinish(c.instance);
    };
    std::string r = exchange("GET /t/x HTTP/1.0\r\nAccept: text/html\r\n\r\n");
    EXPECT_EQ(seen, ZQ_RSInvalidCharset);
    EXPECT_EQ(r, "") << "a response nobody wrote sends nothing";
}

TEST_F(HttpServerTest, LongTextGoesOutInSeveralSendsAndCompletesOnce)
{
    std::u16string text;
    for (int i = 0; i < 10000; i++)
        text += (i % 3 == 0) ? u'\u00e9' : (i % 3 == 1) ? u'\u20ac' : u'x';
    script = [&](const Call &c) { answerText(c, text); };
    std::string r = exchange("GET /t/x HTTP/1.0\r\nAccept: text/html\r\n\r\n");
    std::string expect;
    for (int i = 0; i < 10000; i++)
        expect += (i % 3 == 0) ? "\xc3\xa9" : (i % 3 == 1) ? "\xe2\x82\xac" : "x";
    EXPECT_EQ(body(r), expect);
    EXPECT_EQ(writes.statuses, std::vector<ZQ_RS>{ZQ_RSNoError});
}

TEST_F(HttpServerTest, CharactersTheCharsetLacksBecomeQuestionMarks)
{
    script = [&](const Call &c) {
        static const std::u16string text = u"a\u20acb";
        okHead(c, "ISO-8859-1");
        ASSERT_EQ(ZQ_Engine_CommandResponseStart(c.instance), ZQ_RSNoError);
        ZQ_Res_Handle inst = c.instance;
        writes.then = [inst] { ZQ_Engine_CommandResponseFinish(inst); };
        ASSERT_EQ(ZQ_Engine_CommandResponseWriteText(c.instance, 3, text.data(), writeDone, &writes), ZQ_RSNoError);
    };
    EXPECT_EQ(body(exchange("GET /t/x HTTP/1.0\r\nAccept: text/html\r\n\r\n")), "a?b");
}

TEST_F(HttpServerTest, LargeDataWriteSendsTheTailFromTheCallersBuffer)
{
    static std::string data;
    data.clear();
    for (int i = 0; i < 20000; i++)
        data += static_cast<char>('a' + i % 26);
    script = [&](const Call &c) {
        okHead(c);
        ASSERT_EQ(ZQ_Engine_CommandResponseStart(c.instance), ZQ_RSNoError);
        ZQ_Res_Handle inst = c.instance;
        writes.then = [inst] { ZQ_Engine_CommandResponseFinish(inst); };
        ASSERT_EQ(ZQ_Engine_CommandResponseWriteData(c.instance, static_cast<uint32_t>(data.size()), data.data(),
                                                     writeDone, &writes),
                  ZQ_RSNoError);
        EXPECT_EQ(ZQ_Engine_CommandResponseWriteData(c.instance, 1, "x", writeDone, &writes), ZQ_RSAlreadyInProgress);
    };
    EXPECT_EQ(body(exchange("GET /t/x HTTP/1.0\r\nAccept: text/html\r\n\r\n")), data);
    EXPECT_EQ(writes.statuses, std::vector<ZQ_RS>{ZQ_RSNoError});
}

/* Reads the whole body in small pieces, then answers with it. */
struct BodyReader {
    ZQ_Res_Handle instance;
    char piece[7];
    std::string got;
    std::vector<ZQ_RS> statuses;
};
BodyReader reader;

void bodyPiece(void *tag, ZQ_RS rs, uint32_t bytes)
{
    auto *r = static_cast<BodyReader *>(tag);
    r->statuses.push_back(rs);
    if (rs == ZQ_RSNoError && bytes > 0) {
        r->got.append(r->piece, bytes);
        ASSERT_EQ(ZQ_Engine_CommandRequestRead(r->instance, sizeof r->piece, r->piece, bodyPiece, r), ZQ_RSNoError);
        return;
    }
    ZQ_Engine_CommandResponseFinish(r->instance);
}

TEST_F(HttpServerTest, BodyIsDeliveredUpToContentLength)
{
    script = [](const Call &c) {
        reader.instance = c.instance;
        ASSERT_EQ(ZQ_Engine_CommandRequestRead(c.instance, sizeof reader.piece, reader.piece, bodyPiece, &reader),
                  ZQ_RSNoError);
    };
    struct Case {
        std::string head;
        std::vector<std::string> later;
        std::string expect;
    } cases[] = {
        {"0123456789abcdefghijEXTRA-BYTES", {}, "0123456789abcdefghij"},
        {"0123", {"456789abcd", "efghijEXTRA"}, "0123456789abcdefghij"},
        {"", {"0123456789abcdefghij"}, "0123456789abcdefghij"},
    };
    for (const auto &c : cases) {
        reader.got.clear();
        reader.statuses.clear();
        int fd = connectClient();
        sendAll(fd, "POST /t/b HTTP/1.0\r\nAccept: text/html\r\nContent-Length: 20\r\n\r\n" + c.head);
        size_t invoked = seenPaths.size() + 1;
        ASSERT_TRUE(runUntil([&] { return seenPaths.size() == invoked; }));
        for (const auto &part : c.later) {
            size_t before = reader.got.size();
            sendAll(fd, part);
            ASSERT_TRUE(runUntil([&] { return reader.got.size() > before; }));
        }
        ASSERT_TRUE(runUntil([] { return used(ZQ_RES_TYPE_HTTP_CONNECTION) == 0; }));
        EXPECT_EQ(reader.got, c.expect);
        ASSERT_FALSE(reader.statuses.empty());
        EXPECT_EQ(reader.statuses.back(), ZQ_RSNoError);
    }
}

TEST_F(HttpServerTest, BodyCutShortByThePeerIsAnError)
{
    script = [](const Call &c) {
        reader.instance = c.instance;
        ASSERT_EQ(ZQ_Engine_CommandRequestRead(c.instance, sizeof reader.piece, reader.piece, bodyPiece, &reader),
                  ZQ_RSNoError);
    };
    reader.got.clear();
    reader.statuses.clear();
    int fd = connectClient();
    sendAll(fd, "POST /t/b HTTP/1.0\r\nAccept: text/html\r\nContent-Length: 20\r\n\r\nabc");
    ASSERT_TRUE(runUntil([] { return !reader.statuses.empty(); }));
    ::shutdown(fd, SHUT_WR);
    ASSERT_TRUE(runUntil([] { return used(ZQ_RES_TYPE_HTTP_CONNECTION) == 0; }));
    EXPECT_EQ(reader.got, "abc");
    EXPECT_NE(reader.statuses.back(), ZQ_RSNoError);
}

TEST_F(HttpServerTest, ServersOwnNotFound)
{
    struct Case {
        const char *request;
    } cases[] = {
        {"GET /t/x HTTP/1.0\r\n\r\n"},                /* no Accept header */
        {"GET /elsewhere HTTP/1.0\r\nAccept: */*\r\n\r\n"}, /* no handler for the path */
    };
    for (const auto &c : cases) {
        std::string r = exchange(c.request);
        EXPECT_EQ(r.rfind("HTTP/1.0 404 Error response\r\n", 0), 0u) << r;
        EXPECT_EQ(header(r, "Content-Type"), "text/plain;charset=UTF-8");
        EXPECT_EQ(body(r), "Not found");
    }
    EXPECT_TRUE(seenPaths.empty());
}

TEST_F(HttpServerTest, SessionReplaceAdoptsTheGivenSession)
{
    std::string adopted;
    script = [&](const Call &c) {
        ZQ_Res_Handle fresh;
        const char *id = nullptr;
        ASSERT_EQ(ZQ_Engine_SessionCreate(nullptr, 300, 0, &fresh, &id), ZQ_RSNoError);
        adopted = id;
        ZQ_Res_Handle bogus{9999, 9999};
        EXPECT_NE(ZQ_Engine_CommandSessionReplace(c.instance, bogus), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_CommandSessionReplace(c.instance, fresh), ZQ_RSNoError);
        EXPECT_NE(ZQ_Engine_SessionInfo(c.session, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                  ZQ_RSNoError)
            << "the former session is destroyed";
        answerText(c, u"x");
    };
    std::string r = exchange("GET /t/x HTTP/1.0\r\nAccept: text/html\r\n\r\n");
    EXPECT_EQ(header(r, "Set-Cookie"), "VKSE=" + adopted + "; path=/; HttpOnly; SameSite=Lax");
}

TEST_F(HttpServerTest, ListenOnSamePortReusesOrConflicts)
{
    /* The address the fixture's listener has. */
    ZQ_IP_Address same{};
    same.port = port;
    strcpy(same.ip, "127.0.0.1");
    EXPECT_EQ(ZQ_Engine_HTTPListen(&same), ZQ_RSNoError);
    EXPECT_EQ(used(ZQ_RES_TYPE_HTTP_LISTENER), 1u);
    ZQ_IP_Address other = same;
    strcpy(other.ip, "0.0.0.0");
    EXPECT_EQ(ZQ_Engine_HTTPListen(&other), ZQ_RSConflict);
}

TEST_F(HttpServerTest, ResponseStartWithoutStatusIsWrongState)
{
    ZQ_RS seen = ZQ_RSNoError;
    script = [&](const Call &c) {
        seen = ZQ_Engine_CommandResponseStart(c.instance);
        ZQ_Engine_CommandResponseFinish(c.instance);
    };
    EXPECT_EQ(exchange("GET /t/x HTTP/1.0\r\nAccept: text/html\r\n\r\n"), "");
    EXPECT_EQ(seen, ZQ_RSWrongState);
}

}  // namespace
