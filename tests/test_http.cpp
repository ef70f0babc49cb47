/* The HTTP road as a client meets it: real sockets on 127.0.0.1 against
 * the engine with its TCP transport, sessions, command layer, HTTP server
 * and shared files, serving a shared directory. The engine runs in this
 * process; the same requests apply to a running "qvl -d" once store
 * modules sit beside it. */
#include <stdlib.h>

#include <fstream>

#include "http_test.h"
#include "command_internal.h"

namespace {

// Kept outside the fixture because the start callback set in wireMore is a plain function pointer:
// its lambda can capture nothing, not even this.
std::string sharedDir;

class HttpRoadTest : public HttpTest {
protected:
    void SetUp() override
    {
        // A writable array, since mkdtemp puts the chosen name in place of the X's.
        char tmpl[] = "/tmp/zq_http_road_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        // Set before the base set-up, so that the start callback finds the name whenever it is
        // called.
        sharedDir = tmpl;
        HttpTest::SetUp();
    }
    void TearDown() override
    {
        HttpTest::TearDown();
        std::string rm = "rm -rf '" + sharedDir + "'";
        EXPECT_EQ(system(rm.c_str()), 0);
    }
    void wireMore() override
    {
        ZQ_Engine_Component *c = _ZQ_Engine_ComponentFind("Shared");
        ASSERT_NE(c, nullptr);
        // The directory goes into the configuration before the component's own start runs, so the
        // start already finds it there.
        c->start = [](const char *) {
            ZQ_Engine_ConfigSetString("/engine/shared_files/directory", sharedDir.c_str());
            return _ZQ_Engine_SharedLibStart();
        };
        c->stop = _ZQ_Engine_SharedLibStop;
    }

    void putFile(const std::string &name, const std::string &content)
    {
        // The temporary stream is closed at the end of the statement, so the content is written
        // out before a test sends its request.
        std::ofstream(sharedDir + "/" + name, std::ios::binary) << content;
    }
};

TEST_F(HttpRoadTest, SharedFileWithAcceptAnyIsServedWithCookieAndClose)
{
    std::string content;
    // The bytes run from 0 to 250 and start again, zero bytes included. As 251 is no power of two,
    // a lost or repeated block of 1024, say, would shift the pattern and show in the comparison.
    for (int i = 0; i < 5000; i++)
        content += static_cast<char>(i % 251);
    putFile("page.html", content);
    std::string r = exchange("GET /shared/page.html HTTP/1.0\r\nAccept: */*\r\n\r\n");
    // Searching backwards from position 0 can match only there, so this tests the beginning of the
    // response.
    EXPECT_EQ(r.rfind("HTTP/1.1 200 Document follows\r\n", 0), 0u) << r.substr(0, 200);
    EXPECT_EQ(header(r, "Content-Type"), "text/html;charset=UTF-8");
    std::string cookie = header(r, "Set-Cookie");
    EXPECT_EQ(cookie.rfind("VKSE=", 0), 0u);
    // "VKSE=" takes 5 characters, the session id 30, "; HttpOnly" 10 and "; SameSite=Lax" 14: 59
    // in all, which leaves 8 for the rest.
    EXPECT_EQ(cookie.size(), 67u);
    EXPECT_NE(cookie.find("; HttpOnly"), std::string::npos);
    EXPECT_NE(cookie.find("; SameSite=Lax"), std::string::npos);
    EXPECT_EQ(header(r, "Connection"), "close");
    EXPECT_EQ(header(r, "Content-Length"), std::to_string(content.size()));
    EXPECT_EQ(body(r), content);
}

TEST_F(HttpRoadTest, NoAcceptHeaderAcceptsAnyType)
{
    putFile("page.html", "x");
    std::string r = exchange("GET /shared/page.html HTTP/1.0\r\n\r\n");
    EXPECT_EQ(r.rfind("HTTP/1.1 200 Document follows\r\n", 0), 0u) << r;
    EXPECT_EQ(header(r, "Content-Type"), "text/html;charset=UTF-8");
    EXPECT_EQ(body(r), "x");
}

TEST_F(HttpRoadTest, HeadSplitAcrossSegments)
{
    putFile("a.txt", "split body");
    // The cuts fall inside the path, inside a header name and just before the blank line that ends
    // the head.
    const std::string parts[] = {"GET /shar", "ed/a.txt HTTP/1.0\r\nAcc", "ept: */*\r\n", "\r\n"};
    int fd = connectClient();
    size_t sent = 0;
    for (const auto &p : parts) {
        sendAll(fd, p);
        sent += p.size();
        // Compared by address to leave out the last part: it completes the request, so there is no
        // partial head left to wait for.
        if (&p != &parts[3]) {
            ASSERT_TRUE(runUntil([&] {
                auto *c = onlyConnection();
                // Waiting for the running total (9, 31, then 41 bytes) keeps TCP from merging a
                // part with the next one.
                return c != nullptr && c->reqUsed == sent;
            }));
        }
    }
    ASSERT_TRUE(runUntil([fd] { return serverClosed(fd); }));
    ASSERT_TRUE(runUntil([] { return used(ZQ_RES_TYPE_HTTP_CONNECTION) == 0; }));
    std::string r = readAll(fd);
    EXPECT_EQ(body(r), "split body") << r;
}

TEST_F(HttpRoadTest, OverlongHeadIsAnswered431)
{
    std::string head = "GET /shared/a.txt HTTP/1.0\r\nAccept: */*\r\nX-Pad: ";
    // Pads the whole head to 4096 bytes with no blank line at its end, so the answer has to come
    // from the length alone.
    head.resize(4096, 'p');
    int fd = connectClient();
    sendAll(fd, head);
    ASSERT_TRUE(runUntil([fd] { return serverClosed(fd); }));
    ASSERT_TRUE(runUntil([] { return used(ZQ_RES_TYPE_HTTP_CONNECTION) == 0; }));
    std::string r = readAll(fd);
    EXPECT_EQ(r.rfind("HTTP/1.0 431 Error response\r\n", 0), 0u) << r;
}

TEST_F(HttpRoadTest, FiveSecondsOfSilenceCloseWithoutResponse)
{
    ZQ_Engine_ClockVirtual(TRUE);
    ZQ_Time start, end;
    int fd = connectClient();
    /* The system holds a silent connection back for a moment before the
     * server takes it: the five seconds count from then. */
    ASSERT_TRUE(runUntil([] { return used(ZQ_RES_TYPE_HTTP_CONNECTION) == 1; }));
    ZQ_Engine_ClockNow(&start);
    ASSERT_TRUE(runUntil([] { return used(ZQ_RES_TYPE_HTTP_CONNECTION) == 0; }));
    ZQ_Engine_ClockNow(&end);
    // Only whole seconds are compared: from 10.9 to 15.9 gives 5, from 10.9 to 16.0 gives 6, hence
    // the upper bound.
    EXPECT_GE(end.secs - start.secs, 5u);
    EXPECT_LE(end.secs - start.secs, 6u);
    EXPECT_EQ(readAll(fd), "");
}

TEST_F(HttpRoadTest, BasicCredentialsSignTheSessionOn)
{
    script = answerSession;
    std::string r = exchange("GET /t/s HTTP/1.0\r\nAccept: text/html\r\nAuthorization: Basic YWxpY2U6c2VjcmV0\r\n\r\n");
    std::string id = body(r).substr(0, 30);
    EXPECT_NE(body(r).find(" on"), std::string::npos) << r;
    /* The cookie names the signed-on session on the next request. */
    r = exchange("GET /t/s HTTP/1.0\r\nAccept: text/html\r\nCookie: VKSE=" + id + "\r\n\r\n");
    EXPECT_EQ(body(r), id + " on");
}

TEST_F(HttpRoadTest, ParentSegmentsAreRefused)
{
    putFile("a.txt", "inside");
    // A sibling of the shared directory, one ".." away, whose path even begins with the
    // directory's own. TearDown does not cover it, so the test unlinks it itself.
    std::string outside = sharedDir + "_secret.txt";
    std::ofstream(outside) << "outside";
    std::string name = outside.substr(outside.rfind('/') + 1);
    const std::string paths[] = {
        "/shared/../" + name,
        "/shared/..%2F" + name,
        "/shared/x/../../" + name,
        "/shared/..\\" + name,
    };
    for (const auto &p : paths) {
        std::string r = exchange("GET " + p + " HTTP/1.0\r\nAccept: */*\r\n\r\n");
        EXPECT_EQ(r.find("outside"), std::string::npos) << p;
        EXPECT_EQ(r.rfind("HTTP/1.0 404", 0), 0u) << p << "\n" << r;
    }
    unlink(outside.c_str());
    // An ordinary file is still served, so the 404 answers above do not come from a share that
    // serves nothing.
    EXPECT_EQ(body(exchange("GET /shared/a.txt HTTP/1.0\r\nAccept: */*\r\n\r\n")), "inside");
}

}  // namespace
