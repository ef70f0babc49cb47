/* The HTTP server over real sockets on 127.0.0.1: head reading, sessions,
 * response heads, writes, body reads and the server's own error response.
 * A test command handler answers as each test scripts it. */
#include <errno.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <time.h>

#include <chrono>
#include <thread>
#include <utility>

#include "http_test.h"
#include "zq_ossocket.h"

namespace {

// Adds nothing to HttpTest; the name groups the tests that run with the default settings, apart
// from HttpServerSendTest below, which changes one before set-up.
class HttpServerTest : public HttpTest {};

TEST_F(HttpServerTest, OkResponseCarriesCookieAndConnectionClose)
{
    script = [](const Call &c) { answerText(c, u"hello"); };
    std::string r = exchange("GET /t/x HTTP/1.0\r\nAccept: text/html\r\n\r\n");
    // Searching backwards from position 0 can match only at the very start, so this reads as
    // "begins with". The same idiom is used for the status lines below.
    EXPECT_EQ(r.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << r;
    std::string cookie = header(r, "Set-Cookie");
    ASSERT_EQ(cookie.rfind("VKSE=", 0), 0u) << r;
    /* The session cookie is kept from the page's scripts and from other
     * sites' requests. */
    EXPECT_EQ(cookie.size(), 5u + 30u + 32u) << cookie;
    // Position 35 is just past the 5 characters of "VKSE=" and the 30 of the session id. The 32
    // left are the attributes: 8 for the path, 10 for HttpOnly and 14 for SameSite, separators
    // included.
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
    // Gives the session 7 seconds to live, a value to recognise at the end: had the request
    // renewed the session, secsLeft would no longer read 7.
    ASSERT_EQ(ZQ_Engine_SessionUpdate(session, 7, 0, nullptr), ZQ_RSNoError);
    script = answerNotHere;
    std::string r = exchange("GET /t/x HTTP/1.0\r\nAccept: text/html\r\nCookie: VKSE=" + id + "\r\n\r\n");
    EXPECT_EQ(r.rfind("HTTP/1.0 404 Not here\r\n", 0), 0u) << r;
    EXPECT_EQ(header(r, "Set-Cookie"), "");
    EXPECT_EQ(header(r, "Connection"), "close");
    EXPECT_EQ(body(r), "gon");
    auto *s = static_cast<ZQ_Engine_Session *>(nullptr);
    void *payload = nullptr;
    // Looks the session up directly among the resources. That it is found at all also shows that
    // the 404 left the session alive.
    ASSERT_EQ(ZQ_Res_Find(ZQ_RES_TYPE_SESSION, session, &payload), ZQ_RSNoError);
    s = static_cast<ZQ_Engine_Session *>(payload);
    EXPECT_EQ(s->secsLeft, 7u);
}

TEST_F(HttpServerTest, SessionFromCookieElseFromParameter)
{
    std::string live = newSessionId();
    std::string other = newSessionId();
    script = answerSession;
    // A cookie decides whenever it is sent. The third case sends an id of the right length, 30
    // characters, that no session has, beside a parameter that is valid, and still expects a new
    // session instead of the parameter's.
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
        // A header in extraHead brings its own line end, so the last line break is the blank line
        // that ends the head, whether extraHead is empty or not.
        std::string r = exchange("GET /t/s" + c.query + " HTTP/1.0\r\nAccept: text/html\r\n" + c.extraHead + "\r\n");
        std::string b = body(r);
        ASSERT_GE(b.size(), 30u) << r;
        std::string id = b.substr(0, 30);
        // A new id cannot be foreseen, so it is only checked to differ from both known ones. The
        // cookie check below then ties the id the handler saw to the one sent to the client.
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
    // A wrong password is not answered with an error: the request still reaches the handler, and
    // the body it writes shows that the session is not signed on.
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
        // Checked before each part is sent, so on the last round it proves that two thirds of a
        // head did not start the handler.
        EXPECT_TRUE(seenPaths.empty());
        sendAll(fd, p);
        sent += p.size();
        // Waiting until the server has taken in what was sent so far (15 bytes, then 33) keeps the
        // system from merging the parts into one read. The last part is left out, compared by
        // address, because it completes the head and the connection may be gone before its count
        // could be seen.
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
    // Comparing with a list of one checks both the path and that the handler ran exactly once.
    EXPECT_EQ(seenPaths, std::vector<std::string>{"/t/split"});
}

TEST_F(HttpServerTest, PeerThatClosesMidHeadGetsNoResponse)
{
    int fd = connectClient();
    // There is no blank line, so the head is unfinished. The shutdown that follows ends only the
    // client's sending side, so an answer could still come back and the read below would show it.
    sendAll(fd, "GET /t/x HTTP/1.0\r\n");
    ::shutdown(fd, SHUT_WR);
    ASSERT_TRUE(runUntil([fd] { return serverClosed(fd); }));
    ASSERT_TRUE(runUntil([] { return used(ZQ_RES_TYPE_HTTP_CONNECTION) == 0; }));
    EXPECT_EQ(readAll(fd), "");
    EXPECT_TRUE(seenPaths.empty());
}

/* Heads that reach no handler are answered by the server itself with the
 * status RFC 9110 and 9112 give them, and the connection ends. */
TEST_F(HttpServerTest, HeadsTheServerAnswersItself)
{
    std::string full(4096, 'a');
    // Copies exactly the 26 characters of the request line and the header name, without the
    // terminating NUL. The 4070 letters left are the header's value, which no line end closes.
    memcpy(&full[0], "GET /t/x HTTP/1.0\r\nX-Pad: ", 26);
    /* Repeated Accept lines are joined anew each time: the joins outgrow
     * the values buffer long before the head reaches its limit. */
    std::string accepts;
    for (int i = 0; i < 30; i++)
        accepts += "Accept: " + std::string(100, 'a' + i % 26) + "\r\n";
    const std::string joins = "GET /t/x HTTP/1.0\r\n" + accepts + "\r\n";
    ASSERT_LT(joins.size(), 4096u);
    // With a target of 303 characters the whole request is 339 bytes, far below 4096, so the 414
    // is due to the target alone.
    const std::string longTarget = "/t/" + std::string(300, 'n');
    // Some cases show which rule wins when two apply. CONNECT alone gets 501, but 431 once its
    // values outgrow their buffer. A request line that by itself passes the head's limit gets 414,
    // not the 431 of a head whose headers are too long.
    struct Case {
        const char *name;
        std::string data;
        int status;
        const char *body; /* the error's text; "" for HEAD */
    } cases[] = {
        {"4096 bytes without a blank line", full, 431,
         "Request header fields too large"},
        {"values outgrown", joins, 431,
         "Request header fields too large"},
        {"values outgrown by CONNECT", "CONNECT example.org:443 HTTP/1.0\r\n" + accepts + "\r\n", 431,
         "Request header fields too large"},
        {"target over its limit", "GET " + longTarget + " HTTP/1.0\r\nAccept: text/html\r\n\r\n", 414,
         "URI too long"},
        {"request line over the head's limit", "GET /t/x?" + std::string(5000, 'q') + " HTTP/1.0\r\n\r\n", 414,
         "URI too long"},
        {"chunked without a length", "POST /t/x HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 411,
         "Length required"},
        {"a transfer coding beside a length",
         "POST /t/x HTTP/1.0\r\nTransfer-Encoding: gzip\r\nContent-Length: 3\r\n\r\nabc", 501,
         "Not implemented"},
        {"white space before the colon", "POST /t/x HTTP/1.0\r\nContent-Length : 3\r\n\r\nabc", 400,
         "Bad request"},
        {"malformed request line", "GARBAGE\r\n\r\n", 400,
         "Bad request"},
        {"empty request line", "\r\n\r\n", 400,
         "Bad request"},
        {"no version", "GET /t/x\r\n\r\n", 400,
         "Bad request"},
        {"version 1.2", "GET /t/x HTTP/1.2\r\n\r\n", 400,
         "Bad request"},
        {"unknown method", "BREW /t/x HTTP/1.0\r\n\r\n", 501,
         "Not implemented"},
        {"lower-case method", "get /t/x HTTP/1.0\r\nAccept: text/html\r\n\r\n", 501,
         "Not implemented"},
        {"CONNECT", "CONNECT example.org:443 HTTP/1.1\r\nHost: example.org:443\r\n\r\n", 501,
         "Not implemented"},
        {"HTTP/1.1 without Host", "GET /t/x HTTP/1.1\r\nAccept: text/html\r\n\r\n", 400,
         "Bad request"},
        {"two Host headers", "GET /t/x HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", 400,
         "Bad request"},
        {"NUL in the path", "GET /t/a%00b HTTP/1.0\r\nAccept: text/html\r\n\r\n", 400,
         "Bad request"},
        {"malformed escape", "GET /t/a%zzb HTTP/1.0\r\nAccept: text/html\r\n\r\n", 400,
         "Bad request"},
        {"cut escape", "GET /t/a%4 HTTP/1.0\r\nAccept: text/html\r\n\r\n", 400,
         "Bad request"},
        {"bad Content-Length", "POST /t/x HTTP/1.0\r\nAccept: text/html\r\nContent-Length: -3\r\n\r\n", 400,
         "Bad request"},
        {"HEAD gets no body", "HEAD /t/a%zz HTTP/1.0\r\n\r\n", 400,
         ""},
    };
    for (const auto &c : cases) {
        std::string r = exchange(c.data);
        // The server puts the same reason phrase, "Error response", after each status; what went
        // wrong is told in the body.
        std::string status = "HTTP/1.0 " + std::to_string(c.status) + " Error response\r\n";
        EXPECT_EQ(r.rfind(status, 0), 0u) << c.name << "\n" << r;
        EXPECT_EQ(header(r, "Content-Type"), "text/plain;charset=UTF-8") << c.name;
        EXPECT_NE(header(r, "Date"), "") << c.name;
        EXPECT_EQ(header(r, "Set-Cookie"), "") << c.name;
        EXPECT_EQ(body(r), c.body) << c.name;
    }
    EXPECT_TRUE(seenPaths.empty());
}

TEST_F(HttpServerTest, SilenceOfFiveSecondsEndsTheConnection)
{
    // On the virtual clock the five seconds need not pass in real time.
    ZQ_Engine_ClockVirtual(TRUE);
    ZQ_Time start;
    // Read before connecting, so the moment from which the server counts the silence cannot be
    // earlier, and the lower bound of 5000 ms below holds.
    ZQ_Engine_ClockNow(&start);
    int fd = connectClient();
    sendAll(fd, "GET /t/x HTTP/1.0\r\n");
    ASSERT_TRUE(runUntil([fd] { return serverClosed(fd); }));
    ZQ_Time end;
    ZQ_Engine_ClockNow(&end);
    // The division by 1000 turns the fraction of the second, kept in microseconds, into
    // milliseconds. From 10 s and 200000 to 15 s and 240000 it gives 5000 + 40 = 5040. The cast
    // makes the subtraction of the seconds 64 bits wide.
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
        // The start succeeds although the charset is unknown; the name is refused only when text
        // has to be converted for a write.
        ASSERT_EQ(ZQ_Engine_CommandResponseStart(c.instance), ZQ_RSNoError);
        seen = ZQ_Engine_CommandResponseWriteText(c.instance, 2, u"hi", writeDone, &writes);
        // The write was refused, so the script finishes right here instead of from the write's
        // completion, as the other scripts do.
        ZQ_Engine_CommandResponseFinish(c.instance);
    };
    std::string r = exchange("GET /t/x HTTP/1.0\r\nAccept: text/html\r\n\r\n");
    EXPECT_EQ(seen, ZQ_RSInvalidCharset);
    EXPECT_EQ(r, "") << "a response nobody wrote sends nothing";
}

TEST_F(HttpServerTest, LongTextGoesOutInSeveralSendsAndCompletesOnce)
{
    // The characters in turn take 2, 3 and 1 bytes in UTF-8, so the 10000 of them make 6668 + 9999
    // + 3333 = 20000 bytes. With such a mix, a conversion that lost or split a character where one
    // send ends and the next begins would show in the comparison below.
    std::u16string text;
    for (int i = 0; i < 10000; i++)
        text += (i % 3 == 0) ? u'\u00e9' : (i % 3 == 1) ? u'\u20ac' : u'x';
    script = [&](const Call &c) { answerText(c, text); };
    std::string r = exchange("GET /t/x HTTP/1.0\r\nAccept: text/html\r\n\r\n");
    std::string expect;
    for (int i = 0; i < 10000; i++)
        expect += (i % 3 == 0) ? "\xc3\xa9" : (i % 3 == 1) ? "\xe2\x82\xac" : "x";
    EXPECT_EQ(body(r), expect);
    // However many sends the text took, the caller hears of it once.
    EXPECT_EQ(writes.statuses, std::vector<ZQ_RS>{ZQ_RSNoError});
}

/* One '?' for each character the charset lacks, a surrogate pair (a
 * character beyond the first plane) included; UTF-8 has them all. */
TEST_F(HttpServerTest, CharactersTheCharsetLacksBecomeQuestionMarks)
{
    // Six characters in eight UTF-16 units, since the last two non-ASCII ones are surrogate pairs.
    // Eight is the size passed to the write, but ISO-8859-1 must give six bytes: a question mark
    // per unit would make it eight.
    static const std::u16string text = u"a\u20acb\U0001F389c\U00020000";
    // The expected strings are broken before "b" and "c" because these letters are hexadecimal
    // digits and would otherwise be taken into the escape before them.
    const struct {
        const char *charset;
        std::string body;
    } cases[] = {
        {"ISO-8859-1", "a?b?c?"},
        {"UTF-8", "a\xe2\x82\xac" "b\xf0\x9f\x8e\x89" "c\xf0\xa0\x80\x80"},
        {"GB18030", "a\xa2\xe3" "b\x94\x39\xbd\x35" "c\x95\x32\x82\x36"},
    };
    for (const auto &k : cases) {
        SCOPED_TRACE(k.charset);
        const char *charset = k.charset;
        script = [&](const Call &c) {
            okHead(c, charset);
            ASSERT_EQ(ZQ_Engine_CommandResponseStart(c.instance), ZQ_RSNoError);
            // The handle is copied because the completion may run after the script has returned,
            // when c may no longer be there. Finishing from the completion, not right after the
            // write call, keeps the response open until its bytes are sent.
            ZQ_Res_Handle inst = c.instance;
            writes.then = [inst] { ZQ_Engine_CommandResponseFinish(inst); };
            ASSERT_EQ(ZQ_Engine_CommandResponseWriteText(c.instance, static_cast<uint32_t>(text.size()), text.data(),
                                                         writeDone, &writes),
                      ZQ_RSNoError);
        };
        EXPECT_EQ(body(exchange("GET /t/x HTTP/1.0\r\nAccept: text/html\r\n\r\n")), k.body);
    }
}

TEST_F(HttpServerTest, LargeDataWriteSendsTheTailFromTheCallersBuffer)
{
    // The write sends from this buffer without taking a full copy, so the bytes must stay in place
    // and unchanged until it completes; static storage outlives the script and the exchange. It is
    // cleared first because a repeated run would find the old contents.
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
        // One write at a time: a second one is refused while the first is pending. The refused
        // call does not report through writeDone either, as the single status expected below
        // shows.
        EXPECT_EQ(ZQ_Engine_CommandResponseWriteData(c.instance, 1, "x", writeDone, &writes), ZQ_RSAlreadyInProgress);
    };
    EXPECT_EQ(body(exchange("GET /t/x HTTP/1.0\r\nAccept: text/html\r\n\r\n")), data);
    EXPECT_EQ(writes.statuses, std::vector<ZQ_RS>{ZQ_RSNoError});
}

TEST_F(HttpServerTest, BodyIsDeliveredUpToContentLength)
{
    script = readBody;
    // The length given is 20 in each case; what varies is how the bytes arrive. In the second, 4
    // come with the head, then 10, then 11, of which 6 complete the body and the 5 of "EXTRA" must
    // not be delivered.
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
        // The paths are not cleared between cases, so the handler's next call is seen as one more
        // entry. It is called as soon as the head is complete, before the rest of the body is
        // sent.
        size_t invoked = seenPaths.size() + 1;
        ASSERT_TRUE(runUntil([&] { return seenPaths.size() == invoked; }));
        for (const auto &part : c.later) {
            size_t before = reader.got.size();
            sendAll(fd, part);
            // Sending the next part only after this one was delivered makes each part a read of
            // its own.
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
    script = readBody;
    reader.got.clear();
    reader.statuses.clear();
    int fd = connectClient();
    sendAll(fd, "POST /t/b HTTP/1.0\r\nAccept: text/html\r\nContent-Length: 20\r\n\r\nabc");
    // The three bytes must be delivered before the client ends its stream, so that the end comes
    // to a later read and is what turns the last status into an error.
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
        {"GET /t/x HTTP/1.0\r\nAccept: image/png\r\n\r\n"}, /* a type the handler does not make */
        {"GET /elsewhere HTTP/1.0\r\nAccept: */*\r\n\r\n"},  /* no handler for the path */
        {"GET /elsewhere HTTP/1.1\r\nHost: h\r\n\r\n"},       /* nor without an Accept header */
    };
    for (const auto &c : cases) {
        std::string r = exchange(c.request);
        // "Error response" tells this 404 from the one a handler writes itself, which reads "Not
        // here" in the test above.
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
        // Kept as a copy, since the id is compared only after the exchange, when the script is
        // long done.
        adopted = id;
        ZQ_Res_Handle bogus{9999, 9999};
        // A handle that names nothing is refused, and the refusal does no harm: the replacement
        // right after it succeeds.
        EXPECT_NE(ZQ_Engine_CommandSessionReplace(c.instance, bogus), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_CommandSessionReplace(c.instance, fresh), ZQ_RSNoError);
        EXPECT_NE(ZQ_Engine_SessionInfo(c.session, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr),
                  ZQ_RSNoError)
            << "the former session is destroyed";
        answerText(c, u"x");
    };
    std::string r = exchange("GET /t/x HTTP/1.0\r\nAccept: text/html\r\n\r\n");
    // The session was replaced before the response was started, so the cookie names the adopted
    // session, not the one the request began with.
    EXPECT_EQ(header(r, "Set-Cookie"), "VKSE=" + adopted + "; path=/; HttpOnly; SameSite=Lax");
}

TEST_F(HttpServerTest, ListenOnSamePortReusesOrConflicts)
{
    /* The address the fixture's listener has. */
    ZQ_IP_Address same{};
    same.port = port;
    strcpy(same.ip, "127.0.0.1");
    EXPECT_EQ(ZQ_Engine_HTTPListen(&same), ZQ_RSNoError);
    // Listening again on the same address succeeds without a second listener: the count stays at
    // one. The wildcard address on the same port is not the same address but overlaps it, hence
    // the conflict below.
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
        // The script set no status, so the start fails and nothing can be written. Finishing still
        // ends the connection, and the client reads an empty stream.
        ZQ_Engine_CommandResponseFinish(c.instance);
    };
    EXPECT_EQ(exchange("GET /t/x HTTP/1.0\r\nAccept: text/html\r\n\r\n"), "");
    EXPECT_EQ(seen, ZQ_RSWrongState);
}

TEST_F(HttpServerTest, NoAcceptHeaderAcceptsAnyType)
{
    script = [](const Call &c) { answerText(c, u"any"); };
    std::string r = exchange("GET /t/x HTTP/1.1\r\nHost: h\r\n\r\n");
    // The request is HTTP/1.1, but the status line of the answer says HTTP/1.0 all the same.
    EXPECT_EQ(r.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << r;
    EXPECT_EQ(body(r), "any");
    EXPECT_EQ(seenPaths, std::vector<std::string>{"/t/x"});
}

/* The time an answer was made, read back with the C library as RFC 9110
 * writes it (IMF-fixdate), lies within the engine's wall clock around
 * the exchange. */
TEST_F(HttpServerTest, EveryAnswerCarriesItsDate)
{
    ZQ_Engine_ClockVirtual(TRUE);
    script = [](const Call &c) { answerText(c, u"dated"); };
    // Three sources of an answer: the handler, the server's 404 for a path without a handler, and
    // its refusal of a head it cannot serve.
    for (const char *request : {"GET /t/x HTTP/1.0\r\nAccept: text/html\r\n\r\n",
                                "GET /elsewhere HTTP/1.0\r\nAccept: text/html\r\n\r\n", "BREW / HTTP/1.0\r\n\r\n"}) {
        ZQ_Time before, after;
        ZQ_Engine_ClockWall(&before);
        std::string r = exchange(request);
        ZQ_Engine_ClockWall(&after);
        std::string date = header(r, "Date");
        struct tm tm {};
        const char *end = strptime(date.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
        // strptime returns where it stopped, so a NUL there means that the whole value fitted the
        // format. It also accepts a day without its leading zero; the length of 29 checked next
        // rules that out.
        ASSERT_TRUE(end != nullptr && *end == '\0') << request << " " << date;
        EXPECT_EQ(date.size(), 29u) << date;
        // timegm takes the fields as UTC; mktime would shift them by the local time zone.
        time_t at = timegm(&tm);
        EXPECT_GE(at, static_cast<time_t>(before.secs)) << request << " " << date;
        EXPECT_LE(at, static_cast<time_t>(after.secs)) << request << " " << date;
    }
}

/* An open file with known bytes, closed at the end of the test. */
struct TempFile {
    std::string bytes;
    int fd = -1;
    explicit TempFile(size_t size)
    {
        // Each run of 26 bytes holds all letters in steps of 7 and starts one letter later than
        // the run before: byte 0 is 'a', byte 26 is 'b'. The pattern repeats only after 676 bytes,
        // so data sent from a slightly wrong offset does not match.
        for (size_t i = 0; i < size; i++)
            bytes += static_cast<char>('a' + (i * 7 + i / 26) % 26);
        char name[] = "/tmp/zq_http_send_XXXXXX";
        fd = mkstemp(name);
        // The name goes at once while the descriptor keeps the file alive, so nothing is left in
        // /tmp even if the test is aborted.
        unlink(name);
        EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    }
    ~TempFile() { ::close(fd); }
};

/* Starts a 200 response and sends part of a file with
 * ZQ_Engine_CommandResponseSendFile; finishes when the write completes. */
void answerFile(const Call &c, int fd, uint64_t offset, uint64_t length, uint32_t contentLength)
{
    okHead(c);
    c.resp->content.type = "application/octet-stream";
    c.resp->content.charset = nullptr;
    c.resp->content.length = contentLength;
    ASSERT_EQ(ZQ_Engine_CommandResponseStart(c.instance), ZQ_RSNoError);
    ZQ_Res_Handle inst = c.instance;
    // Set before the send so that it is in place whenever the completion comes.
    writes.then = [inst] { EXPECT_EQ(ZQ_Engine_CommandResponseFinish(inst), ZQ_RSNoError); };
    ASSERT_EQ(ZQ_Engine_CommandResponseSendFile(c.instance, fd, offset, length, writeDone, &writes), ZQ_RSNoError);
}

/* The same transport without sendFile (as TLS is): the bytes pass through
 * the connection's buffer. */
ZQ_Engine_TcpProvider withoutSendFile;

/* An exchange whose answer does not fit the sockets' buffers: the client
 * reads while the server runs. */
std::string exchangeLarge(int fd, const std::string &request)
{
    EXPECT_TRUE(http_client::sendAll(fd, request));
    std::string got;
    bool closed = false;
    // The condition is also the client's reader. It takes what has arrived; when there is nothing
    // more, recv returns -1 and the server gets to run again, and a 0 marks the end of the stream.
    // If nobody read, the sockets' buffers would fill up and the server could not go on.
    EXPECT_TRUE(runUntil([&] {
        char buf[65536];
        for (;;) {
            ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
            if (n > 0) {
                got.append(buf, static_cast<size_t>(n));
                continue;
            }
            closed = n == 0;
            return closed;
        }
    }));
    EXPECT_TRUE(runUntil([] { return used(ZQ_RES_TYPE_HTTP_CONNECTION) == 0; }));
    return got;
}

TEST_F(HttpServerTest, FilesGoOutWholeWithTheirHead)
{
    TempFile file(300000);
    withoutSendFile = *ZQ_Engine_TcpProviderGet();
    // The copy differs from the real transport in this entry alone; its absence makes the server
    // read the file and send the bytes itself. The copy has static storage because a connection
    // keeps a pointer to it.
    withoutSendFile.sendFile = nullptr;
    struct Case {
        const char *name;
        uint64_t offset;
        uint64_t length;
        bool copied; /* over a transport without sendFile */
    } cases[] = {
        {"small, one send with the head", 10, 100, false},
        {"large", 0, 300000, false},
        {"a range", 4000, 150001, false},
        {"nothing", 5, 0, false},
        {"large, copied", 0, 300000, true},
        {"a range, copied", 70000, 200000, true},
    };
    for (const auto &k : cases) {
        writes.statuses.clear();
        script = [&](const Call &c) {
            // The transport is swapped on this one connection, after its head was read and before
            // its answer starts, so the other cases keep the real one.
            if (k.copied)
                onlyConnection()->sock = &withoutSendFile;
            answerFile(c, file.fd, k.offset, k.length, static_cast<uint32_t>(k.length));
        };
        std::string r = exchangeLarge(connectClient(), "GET /t/f HTTP/1.0\r\nAccept: text/html\r\n\r\n");
        EXPECT_EQ(r.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << k.name;
        // Compared inside EXPECT_TRUE so that a failure prints the size instead of hundreds of
        // thousands of bytes.
        EXPECT_TRUE(body(r) == file.bytes.substr(k.offset, k.length)) << k.name << ": " << body(r).size();
        EXPECT_EQ(writes.statuses, std::vector<ZQ_RS>{ZQ_RSNoError}) << k.name;
    }
}

TEST_F(HttpServerTest, FileShorterThanSaidFailsTheWrite)
{
    TempFile file(5000);
    withoutSendFile = *ZQ_Engine_TcpProviderGet();
    withoutSendFile.sendFile = nullptr;
    // Both ways of sending must report the same: 5000 bytes go out of the 9000 promised, and the
    // write ends with ZQ_RSNoMoreData.
    for (bool copied : {false, true}) {
        writes.statuses.clear();
        script = [&](const Call &c) {
            if (copied)
                onlyConnection()->sock = &withoutSendFile;
            answerFile(c, file.fd, 0, 9000, 9000);
        };
        std::string r = exchange("GET /t/f HTTP/1.0\r\nAccept: text/html\r\n\r\n");
        /* What there is goes out; the client tells from Content-Length
         * that it is cut. */
        EXPECT_EQ(header(r, "Content-Length"), "9000") << copied;
        EXPECT_TRUE(body(r) == file.bytes) << copied << ": " << body(r).size();
        EXPECT_EQ(writes.statuses, std::vector<ZQ_RS>{ZQ_RSNoMoreData}) << copied;
    }
}

/* Reads everything the server sends; the bytes, and whether the stream
 * ended in order (else it was reset). */
std::pair<std::string, bool> readToEnd(int fd)
{
    std::string got;
    for (;;) {
        char buffer[65536];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR)
            continue;
        // A 0 is an orderly end and a negative result, such as a reset, is not. In both cases the
        // bytes received so far are returned.
        if (n <= 0)
            return {got, n == 0};
        got.append(buffer, static_cast<size_t>(n));
    }
}

/* Starts a 200 answer (with data's length when length is set), writes data
 * in one write and finishes when it is written. */
void answerData(const Call &call, const std::string &data, bool length)
{
    okHead(call);
    if (length)
        call.resp->content.length = static_cast<uint32_t>(data.size());
    ASSERT_EQ(ZQ_Engine_CommandResponseStart(call.instance), ZQ_RSNoError);
    ZQ_Res_Handle inst = call.instance;
    writes.then = [inst] { ZQ_Engine_CommandResponseFinish(inst); };
    ASSERT_EQ(ZQ_Engine_CommandResponseWriteData(call.instance, static_cast<uint32_t>(data.size()), data.data(),
                                                 writeDone, &writes),
              ZQ_RSNoError);
}

/* An answer its reader takes nothing of for the send time-out (on the
 * virtual clock) is cut: without a length the connection is reset, so
 * that the client never takes the bytes that came for the whole answer;
 * with one, the stream ends short of it. An answer the server's stop cuts
 * is reset too. */
TEST_F(HttpServerTest, AnAnswerCutShortEndsSoTheClientCanTell)
{
    // 16 MiB is meant to be far more than the sockets take in unread, so the write is still
    // pending when it is cut. It is static because the write goes on after the script has
    // returned.
    static const std::string data(16u << 20, 'd');
    const struct {
        const char *what;
        bool length, stop;
    } cases[] = {
        {"cut, no length", false, false},
        {"cut, with its length", true, false},
        {"the stop", true, true},
    };
    ZQ_Engine_ClockVirtual(TRUE);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        writes.statuses.clear();
        script = [&](const Call &call) { answerData(call, data, c.length); };
        int fd = connectClient();
        sendAll(fd, "GET /t/x HTTP/1.0\r\nAccept: text/html\r\n\r\n");
        if (c.stop) {
            // Stopping is of interest only in the middle of an answer, so the test first waits
            // until a write has its completion pending.
            ASSERT_TRUE(runUntil([] {
                ZQ_Engine_HTTPConnection *conn = onlyConnection();
                return conn != nullptr && conn->writeCompl != nullptr;
            }));
            ASSERT_EQ(_ZQ_Engine_HTTPLibStop(), ZQ_RSNoError);
        } else {
            ASSERT_TRUE(runUntil([] { return !writes.statuses.empty(); }, 30));
            EXPECT_EQ(writes.statuses, std::vector<ZQ_RS>{ZQ_RSTimedOut});
        }
        // The client reads here for the first time; having taken nothing until now is what ran the
        // answer into its time-out.
        const auto [got, orderly] = readToEnd(fd);
        EXPECT_LT(got.size(), data.size());
        // Worked out for the three cases: no length, reset; a length and a time-out, an orderly
        // end; the stop, reset even though the length was sent.
        EXPECT_EQ(orderly, c.length && !c.stop) << got.size() << " bytes";
        if (c.length) {
            EXPECT_EQ(header(got, "Content-Length"), std::to_string(data.size()));
        }
        if (c.stop) {
            // The library is started again so that it is running when the fixture is torn down.
            ASSERT_EQ(_ZQ_Engine_HTTPLibStart(), ZQ_RSNoError);
        }
    }
}

/* The server with a send time-out of 10 s. */
class HttpServerSendTest : public HttpTest {
protected:
    void SetUp() override
    {
        // The setting has to be in place before the base class sets up the server with it.
        httpInts = {{"/engine/http/send_timeout_secs", 10}};
        HttpTest::SetUp();
    }
};

/* A reader that takes up to 32 KiB every 5 s is never cut, though the system's send buffer (made
 * large) takes far longer than the send time-out to make room for the
 * server's next bytes: the bytes the reader takes from it count. Once it
 * takes nothing for the time-out, the answer is cut short of its length.
 * On the virtual clock; after each take the test waits (on the real clock,
 * a second at most) until the system has passed the reader's window on to
 * the server's socket. */
TEST_F(HttpServerSendTest, AReaderThatTakesALittleEveryFewSecondsIsNotCut)
{
    static const std::string data(16u << 20, 'd');
    static int serverSocket = -1;
    ZQ_Engine_ClockVirtual(TRUE);
    script = [](const Call &call) {
        void *tcp = nullptr;
        ASSERT_EQ(ZQ_Res_Find(ZQ_RES_TYPE_TCP, onlyConnection()->sockHandle, &tcp), ZQ_RSNoError);
        // The test needs the server's own socket, to enlarge its send buffer and later to ask how
        // much the client has not yet acknowledged. The lambda captures nothing, which is why the
        // socket and the data are static.
        serverSocket = static_cast<ZQ_Engine_TcpSockState *>(tcp)->socket;
        const int large = 4 << 20;
        setsockopt(serverSocket, SOL_SOCKET, SO_SNDBUF, &large, sizeof large);
        answerData(call, data, true);
    };
    const int fd = http_client::connectTo(port, 30, 16 << 10);
    ASSERT_GE(fd, 0);
    clients.push_back(fd);
    sendAll(fd, "GET /t/x HTTP/1.0\r\nAccept: text/html\r\n\r\n");
    // Once the completion is set, the script has run this far, so serverSocket is valid for the
    // loop below.
    ASSERT_TRUE(runUntil([] { return writes.then != nullptr; }));
    std::string got;
    // Up to 60 steps of 5 s are 300 s, thirty times the send time-out. At 32 KiB a step the reader
    // takes less than 2 MiB of the 16, so the answer cannot simply be finished; a status that
    // appears early ends the loop and fails the check after it.
    for (int step = 0; step < 60 && writes.statuses.empty(); step++) {
        runFor(5);
        // Noted before the take: room in the reader's window lets the system send more and have it
        // acknowledged, so a count below this one shows that the take has reached the server's
        // side.
        const uint32_t queued = ZQ_OS_SocketUnacked(serverSocket);
        char buffer[32 << 10];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n > 0)
            got.append(buffer, static_cast<size_t>(n));
        // Measured on the real clock, since the wait is for the system's network code and the
        // virtual clock does not move by itself here. If the count does not fall, the loop goes on
        // after a second.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
        while (ZQ_OS_SocketUnacked(serverSocket) >= queued && std::chrono::steady_clock::now() < deadline)
            std::this_thread::yield();
    }
    EXPECT_TRUE(writes.statuses.empty()) << got.size() << " bytes taken";
    // From here on the reader takes nothing, so the time-out now applies.
    ASSERT_TRUE(runUntil([] { return !writes.statuses.empty(); }, 30));
    EXPECT_EQ(writes.statuses, std::vector<ZQ_RS>{ZQ_RSTimedOut});
    // Collects what was still on its way when the answer was cut. As the length was sent, the
    // stream ends in order and the client can tell from the count that bytes are missing.
    const auto [rest, orderly] = readToEnd(fd);
    got += rest;
    EXPECT_EQ(header(got, "Content-Length"), std::to_string(data.size()));
    EXPECT_LT(body(got).size(), data.size());
    EXPECT_TRUE(orderly);
}

/* A handler answers HEAD as it answers GET; the server sends the head and
 * drops the body, whichever way it was written. */
TEST_F(HttpServerTest, HeadSendsTheHeadOnly)
{
    TempFile file(20000);
    static const std::u16string text(5000, u'x');
    struct Case {
        const char *name;
        // A std::function can hold lambdas with different captures in one table, so the three ways
        // of writing a body share the checks below.
        std::function<void(const Call &)> answer;
    } cases[] = {
        {"text", [](const Call &c) { answerText(c, text); }},
        {"data",
         [&](const Call &c) {
             okHead(c);
             c.resp->content.length = static_cast<uint32_t>(file.bytes.size());
             ASSERT_EQ(ZQ_Engine_CommandResponseStart(c.instance), ZQ_RSNoError);
             ZQ_Res_Handle inst = c.instance;
             writes.then = [inst] { ZQ_Engine_CommandResponseFinish(inst); };
             ASSERT_EQ(ZQ_Engine_CommandResponseWriteData(c.instance, static_cast<uint32_t>(file.bytes.size()),
                                                          file.bytes.data(), writeDone, &writes),
                       ZQ_RSNoError);
         }},
        {"file", [&](const Call &c) { answerFile(c, file.fd, 0, 20000, 20000); }},
    };
    for (const auto &k : cases) {
        writes.statuses.clear();
        script = k.answer;
        std::string r = exchange("HEAD /t/h HTTP/1.0\r\nAccept: text/html\r\n\r\n");
        EXPECT_EQ(r.rfind("HTTP/1.0 200 OK\r\n", 0), 0u) << k.name << "\n" << r;
        EXPECT_NE(header(r, "Date"), "") << k.name;
        // The answer ends with the blank line of the head, so nothing of the body followed it.
        EXPECT_EQ(r.substr(r.size() - 4), "\r\n\r\n") << k.name;
        EXPECT_EQ(body(r), "") << k.name;
        // A dropped body still completes its writes, and without an error. A handler that finishes
        // from the completion would otherwise never get to finish.
        EXPECT_FALSE(writes.statuses.empty()) << k.name;
        for (ZQ_RS rs : writes.statuses)
            EXPECT_EQ(rs, ZQ_RSNoError) << k.name;
    }
    /* The server's own answers too. */
    std::string r = exchange("HEAD /elsewhere HTTP/1.0\r\nAccept: text/html\r\n\r\n");
    EXPECT_EQ(r.rfind("HTTP/1.0 404 Error response\r\n", 0), 0u) << r;
    EXPECT_EQ(body(r), "");
}

}  // namespace
