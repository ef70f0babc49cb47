/* The HTTP client against real servers on 127.0.0.1: Python's http.server
 * for files, redirects and missing pages, and a scripted server (plain and
 * TLS) for answers no ordinary server gives. */
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "http_server_internal.h"
#include "peer_process.h"
#include "transport_test.h"
#include "zq_facade.h"
#include "zq_http_client.h"

namespace {

// The process id keeps test runs that go on at the same time apart. Certificates and served files
// both go under this directory.
std::string peerDir()
{
    static const std::string dir = ::testing::TempDir() + "zq_http_client_" + std::to_string(getpid());
    return dir;
}

// The period of 251 does not divide the usual block sizes, so a lost, repeated or swapped block
// shows: byte 4096 is 80 (4096 - 16 * 251) and not 0 again.
std::string pattern(size_t n)
{
    std::string p(n, '\0');
    for (size_t i = 0; i < n; i++)
        p[i] = static_cast<char>(i % 251);
    return p;
}

/* What one request gave. */
struct Fetch {
    std::string url; /* the request's, kept while it runs */
    // Holds what the perform call returned first; requestDone then overwrites it with the
    // request's outcome.
    ZQ_RS requestRs = ZQ_RSInternalInconsistency;
    bool responded = false;
    int code = 0;
    std::string location;
    std::string body;
    // Stays ZQ_RSNoError when there was no response, as no read is tried then.
    ZQ_RS bodyRs = ZQ_RSNoError;
    std::vector<uint32_t> reads; /* bytes of each read */
};

// The tag of requestDone. It and the Fetch it points to must outlive the request.
struct RequestDone {
    bool done = false;
    Fetch *fetch;
};

// A failed request comes with a null response, so response and headers are read only after that
// check. The values are copied into the Fetch, and a missing Location header becomes "".
void requestDone(void *tag, ZQ_RS rs, ZQ_HTTP_Response *response, ZQ_HTTP_Headers *headers)
{
    auto *r = static_cast<RequestDone *>(tag);
    r->done = true;
    r->fetch->requestRs = rs;
    r->fetch->responded = response != nullptr;
    if (response != nullptr) {
        r->fetch->code = response->resCode;
        const char *location = headers->hdr[ZQ_HTTP_HDR_LOCATION];
        r->fetch->location = location != nullptr ? location : "";
    }
}

class HttpClientTest : public TransportTest {
protected:
    void SetUp() override
    {
        ZQ_Engine_Component *c = _ZQ_Engine_ComponentFind("HTTP");
        ASSERT_NE(c, nullptr);
        // The HTTP component's start and stop are replaced before TransportTest::SetUp runs. The
        // listen address is set just before the library starts, which keeps the server on the
        // loopback interface.
        c->start = [](const char *) {
            ZQ_Engine_ConfigSetString("/engine/http/listen_address", "127.0.0.1");
            return _ZQ_Engine_HTTPLibStart();
        };
        c->stop = _ZQ_Engine_HTTPLibStop;
        // Made first, because ca.pem is named in the configuration below and the scripted server
        // is given server.pem and server.key.
        ASSERT_TRUE(makeTestCertificates(peerDir()));
        tcpListeners = 1;
        TransportTest::SetUp();
        // Set after the base SetUp, when there is a configuration to change, and followed by
        // sslRestart so that the restart finds the new CA file.
        ZQ_Engine_ConfigSetString("/engine/ssl/ca_file", (peerDir() + "/ca.pem").c_str());
        sslRestart();
    }

    /* The scripted server (TLS with tls); its port. */
    uint16_t scripted(std::unique_ptr<PeerProcess> &peer, bool tls)
    {
        std::vector<std::string> argv = {"python3", std::string(ZQ_TEST_DATA_DIR) + "/http_peer.py"};
        // The certificate and key arguments are what make the script serve TLS.
        if (tls) {
            argv.push_back(peerDir() + "/server.pem");
            argv.push_back(peerDir() + "/server.key");
        }
        peer.reset(new PeerProcess(argv));
        // The script's first line of output is its port. Reading it here means that the port is
        // known before a request is made.
        return static_cast<uint16_t>(std::stoi(peer->readLine()));
    }

    /* A request to the scripted server of the test's own: the server, what
     * the request gave, its completion and its handle. */
    struct Scripted {
        std::unique_ptr<PeerProcess> peer;
        uint16_t port = 0;
        Fetch f;
        // Points to f of the same object, so a Scripted must not be copied or moved: the copy's
        // completion would write into the original.
        RequestDone done{false, &f};
        ZQ_Res_Handle h{0, 0};
    };

    /* Starts the scripted server (TLS with tls) and a request for url from
     * it over TCP, as perform does. */
    void request(Scripted &run, bool tls, const std::string &url, ZQ_HTTP_Request **req = nullptr)
    {
        // The server must run before the request is made, as perform needs its port.
        run.port = scripted(run.peer, tls);
        run.h = perform(nullptr, run.port, url, run.f, run.done, req);
    }

    /* A request for url from port over sock (NULL: TCP), performed; done
     * records its completion into f. */
    ZQ_Res_Handle perform(const ZQ_Engine_TcpProvider *sock, uint16_t port, const std::string &url, Fetch &f,
                          RequestDone &done, ZQ_HTTP_Request **request = nullptr)
    {
        ZQ_IP_Address server = loopbackAddress(port);
        ZQ_HTTP_Request *req = nullptr;
        ZQ_HTTP_Headers *hdrs = nullptr;
        ZQ_Res_Handle h{0, 0};
        EXPECT_EQ(ZQ_Engine_HTTPRequestCreate(sock, &server, &req, &hdrs, &h), ZQ_RSNoError);
        // The request keeps a bare pointer to the url. The copy in f lives as long as the caller's
        // Fetch, whereas the argument may be a temporary.
        f.url = url;
        req->url = f.url.c_str();
        // The request is created but not performed. done.fetch is not set on this path, so the
        // caller must have done that already.
        if (request != nullptr) {
            *request = req; /* the caller fills the rest and performs */
            return h;
        }
        done.fetch = &f;
        // Returns before the answer is in; the outcome comes later through requestDone, while the
        // dispatcher runs.
        f.requestRs = ZQ_Engine_HTTPRequestPerform(h, requestDone, &done);
        return h;
    }

    /* Requests url from port (over sock) and reads the body in reads of
     * readSize bytes to its end or a failure. */
    Fetch fetch(const ZQ_Engine_TcpProvider *sock, uint16_t port, const std::string &url, uint32_t readSize = 4096,
                std::string *head = nullptr)
    {
        Fetch f;
        RequestDone done{false, &f};
        ZQ_Res_Handle h = perform(sock, port, url, f, done);
        // A request refused at once has no completion to wait for.
        if (f.requestRs == ZQ_RSNoError) {
            EXPECT_TRUE(runUntil([&] { return done.done; }));
        }
        // Takes the request as it was sent from the connection's buffer. This must come before the
        // finish below, after which the handle is no longer found.
        if (head != nullptr) {
            ZQ_Engine_HTTPConnection *c = nullptr;
            EXPECT_EQ(zqEngineResFind(ZQ_RES_TYPE_HTTP_CONNECTION, h, &c), ZQ_RSNoError);
            head->assign(c->reqBuff, c->reqUsed);
        }
        std::vector<char> buf(readSize);
        // One read at a time, each waited for before buf is used again. Zero bytes mean the end,
        // and an error ends the loop too but keeps what came before it: /midbody gives 500 bytes
        // and ZQ_RSDisconnected.
        while (f.responded) {
            IoResult r;
            EXPECT_EQ(ZQ_Engine_HTTPResponseRead(h, readSize, buf.data(), ioDone, &r), ZQ_RSNoError);
            EXPECT_TRUE(runUntil([&] { return r.done; }));
            f.bodyRs = r.rs;
            if (r.rs != ZQ_RSNoError || r.bytes == 0)
                break;
            f.reads.push_back(r.bytes);
            f.body.append(buf.data(), r.bytes);
        }
        // Needed for failed requests too, since the handle exists from the creation on.
        EXPECT_EQ(ZQ_Engine_HTTPRequestFinish(h), ZQ_RSNoError);
        return f;
    }
};

TEST_F(HttpClientTest, FilesRedirectAndMissingFromPythonHttpServer)
{
    const std::string docs = peerDir() + "/docs";
    ASSERT_TRUE(runQuiet("mkdir -p " + docs + "/sub"));
    // The unnamed stream closes at the end of the statement, so the file is complete before the
    // server starts.
    std::ofstream(docs + "/small.txt", std::ios::binary) << pattern(2048);
    std::ofstream(docs + "/big.bin", std::ios::binary) << pattern(1 << 20);
    // Port 0 lets the system choose, so the port has to be read from the server's output; -u stops
    // Python from holding that line back in its buffer.
    PeerProcess server({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory", docs});
    /* "Serving HTTP on 127.0.0.1 port N (http://127.0.0.1:N/) ..." */
    std::string line = server.readLine();
    size_t at = line.find(" port ");
    ASSERT_NE(at, std::string::npos) << line;
    // Skips the six characters of " port "; stoi stops at the blank after the number.
    uint16_t port = static_cast<uint16_t>(std::stoi(line.substr(at + 6)));

    struct Case {
        const char *url;
        int code;
        std::string body;
        const char *location;
    } cases[] = {
        {"/small.txt", 200, pattern(2048), ""},
        {"/big.bin", 200, pattern(1 << 20), ""},
        {"/missing", 404, "", ""},
        {"/sub", 301, "", "/sub/"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.url);
        // With the default read size of 4096 bytes, the 1 MiB file takes at least 256 reads.
        Fetch f = fetch(nullptr, port, c.url);
        EXPECT_EQ(f.requestRs, ZQ_RSNoError);
        EXPECT_EQ(f.code, c.code);
        EXPECT_EQ(f.location, c.location);
        EXPECT_EQ(f.bodyRs, ZQ_RSNoError);
        // The body of a 404 or 301 is the Python server's own text and is not compared. The 301
        // itself shows that the client hands a redirect to the caller instead of following it.
        if (c.code == 200) {
            EXPECT_TRUE(f.body == c.body) << f.body.size() << " bytes";
        }
    }
}

TEST_F(HttpClientTest, ScriptedAnswersOverTcpAndTls)
{
    struct Case {
        const char *url;
        ZQ_RS requestRs;
        int code;
        std::string body;
        ZQ_RS bodyRs;
    } cases[] = {
        {"/nolength", ZQ_RSNoError, 200, pattern(3000), ZQ_RSNoError},  /* read to the close */
        {"/midbody", ZQ_RSNoError, 200, pattern(500), ZQ_RSDisconnected}, /* cut short */
        {"/extra", ZQ_RSNoError, 200, "0123456789", ZQ_RSNoError},        /* cut at Content-Length */
        {"/split", ZQ_RSNoError, 200, "split", ZQ_RSNoError},             /* the head in two parts */
        {"/longhead", ZQ_RSBufferOverflow, 0, "", ZQ_RSNoError},
        {"/missing", ZQ_RSNoError, 404, "", ZQ_RSNoError},
    };
    for (bool tls : {false, true}) {
        std::unique_ptr<PeerProcess> peer;
        // One server answers all the cases of a round, each on a request of its own, first over
        // TCP and then over TLS.
        uint16_t port = scripted(peer, tls);
        for (const Case &c : cases) {
            SCOPED_TRACE(std::string(tls ? "TLS " : "TCP ") + c.url);
            Fetch f = fetch(tls ? ZQ_Engine_SSLProviderGet() : nullptr, port, c.url);
            EXPECT_EQ(f.requestRs, c.requestRs);
            // A 404 is still a response, so the request succeeds; /longhead gives none and leaves
            // the code at 0.
            EXPECT_EQ(f.responded, c.requestRs == ZQ_RSNoError);
            EXPECT_EQ(f.code, c.code);
            EXPECT_TRUE(f.body == c.body) << f.body.size() << " bytes";
            EXPECT_EQ(f.bodyRs, c.bodyRs) << ZQ_RS_ToString(f.bodyRs);
        }
    }
}

TEST_F(HttpClientTest, BodyThatCameWithTheHeadIsHandedOutWithoutTheNetwork)
{
    Scripted run;
    request(run, false, "/extra");
    ASSERT_EQ(run.f.requestRs, ZQ_RSNoError);
    ASSERT_TRUE(runUntil([&] { return run.done.done; }));
    ASSERT_EQ(run.f.requestRs, ZQ_RSNoError);
    char buf[100];
    // The body has ten bytes: a read of 4 gets four, a read of 100 gets the six left and not an
    // error, and the next one gets 0 for the end.
    for (uint32_t expect : {4u, 6u, 0u}) {
        IoResult r;
        ASSERT_EQ(ZQ_Engine_HTTPResponseRead(run.h, expect == 4 ? 4 : 100, buf, ioDone, &r), ZQ_RSNoError);
        ASSERT_TRUE(runUntil([&] { return r.done; }));
        EXPECT_EQ(r.rs, ZQ_RSNoError);
        EXPECT_EQ(r.bytes, expect);
    }
    EXPECT_EQ(ZQ_Engine_HTTPRequestFinish(run.h), ZQ_RSNoError);
}

TEST_F(HttpClientTest, RequestIsHttp10WithHostAndPort)
{
    for (bool tls : {false, true}) {
        std::unique_ptr<PeerProcess> peer;
        uint16_t port = scripted(peer, tls);
        std::string head;
        Fetch f = fetch(tls ? ZQ_Engine_SSLProviderGet() : nullptr, port, "/echo", 4096, &head);
        ASSERT_EQ(f.requestRs, ZQ_RSNoError);
        // The whole head is compared, so an extra header would fail too.
        const std::string expected = "GET /echo HTTP/1.0\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
        EXPECT_EQ(head, expected);
        EXPECT_EQ(f.body, expected); /* what the server received */
        /* An absolute URL names the host itself; over TLS it is the name
         * the certificate is checked against. */
        std::string absolute = std::string(tls ? "https" : "http") + "://localhost:" + std::to_string(port) + "/echo";
        f = fetch(tls ? ZQ_Engine_SSLProviderGet() : nullptr, port, absolute);
        ASSERT_EQ(f.requestRs, ZQ_RSNoError);
        EXPECT_NE(f.body.find("Host: localhost:" + std::to_string(port) + "\r\n"), std::string::npos) << f.body;
    }
}

TEST_F(HttpClientTest, TlsServerWithTheWrongNameIsRefused)
{
    std::unique_ptr<PeerProcess> peer;
    uint16_t port = scripted(peer, true);
    // The certificate passes for localhost in the test above, so what fails here is the name. The
    // refusal comes as the request's result, without a response.
    Fetch f = fetch(ZQ_Engine_SSLProviderGet(), port, "https://wrong.example:" + std::to_string(port) + "/echo");
    EXPECT_EQ(f.requestRs, ZQ_RSSSLError);
    EXPECT_FALSE(f.responded);
}

TEST_F(HttpClientTest, HeadThatStallsTimesOut)
{
    Scripted run;
    request(run, false, "/stall");
    ASSERT_EQ(run.f.requestRs, ZQ_RSNoError);
    /* Once the first part is in, the virtual clock runs the receive's
     * time-out out at once. */
    ZQ_Engine_HTTPConnection *c = nullptr;
    ASSERT_EQ(zqEngineResFind(ZQ_RES_TYPE_HTTP_CONNECTION, run.h, &c), ZQ_RSNoError);
    // respPtr moves off the start of respBuff when the first bytes are in. Looking at done as well
    // ends the wait if the request fails early.
    ASSERT_TRUE(runUntil([&] { return c->respPtr != c->respBuff || run.done.done; }));
    // Switched on only now: earlier, the clock could run a time-out out before the server's first
    // bytes had come.
    ZQ_Engine_ClockVirtual(TRUE);
    ASSERT_TRUE(runUntil([&] { return run.done.done; }));
    EXPECT_EQ(run.f.requestRs, ZQ_RSTimedOut);
    EXPECT_FALSE(run.f.responded);
    EXPECT_EQ(ZQ_Engine_HTTPRequestFinish(run.h), ZQ_RSNoError);
}

TEST_F(HttpClientTest, NothingListeningFailsTheRequest)
{
    /* Bound but not listening: connections are refused. */
    uint16_t port = 0;
    // Kept open until the end of the test, so that no other process can take the port and answer.
    int fd = plainLoopbackSocket(false, &port);
    Fetch f = fetch(nullptr, port, "/");
    // Which error it is stays open; what matters is that the request fails and gives no response.
    EXPECT_NE(f.requestRs, ZQ_RSNoError);
    EXPECT_FALSE(f.responded);
    ::close(fd);
}

TEST_F(HttpClientTest, StepsOutOfOrder)
{
    Fetch f;
    RequestDone done{false, &f};
    ZQ_HTTP_Request *req = nullptr;
    // With req passed, perform stops after creating the request, so port 9 is not contacted.
    ZQ_Res_Handle h = perform(nullptr, 9, "", f, done, &req);
    req->url = nullptr;
    EXPECT_EQ(ZQ_Engine_HTTPRequestPerform(h, requestDone, &done), ZQ_RSWrongState); /* no url */
    EXPECT_EQ(ZQ_Engine_HTTPRequestWriteData(h, 3, "abc"), ZQ_RSWrongState);
    char buf[4];
    IoResult r;
    EXPECT_EQ(ZQ_Engine_HTTPResponseRead(h, sizeof buf, buf, ioDone, &r), ZQ_RSWrongState);
    EXPECT_EQ(ZQ_Engine_HTTPRequestFinish(h), ZQ_RSNoError);
    // The first finish removed the request, so its handle is no longer found.
    EXPECT_EQ(ZQ_Engine_HTTPRequestFinish(h), ZQ_RSNotFound);
    // None of the refused calls may run the completion.
    EXPECT_FALSE(done.done);
}

TEST_F(HttpClientTest, BodyAppendedBetweenPerformAndConnect)
{
    Scripted run;
    ZQ_HTTP_Request *req = nullptr;
    request(run, false, "/echo", &req);
    req->method = ZQ_HTTP_METHOD_POST;
    req->content.type = "text/plain";
    req->content.charset = "ISO-8859-1";
    // The bytes that the two writes below give: 4 of "data" and 8 of the text.
    req->content.length = 12;
    ASSERT_EQ(ZQ_Engine_HTTPRequestPerform(run.h, requestDone, &run.done), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_HTTPRequestWriteData(run.h, 4, "data"), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_HTTPRequestWriteText(run.h, 10, u"t\u00e9x\u20act\U0001F389!\U00020000"), ZQ_RSNoError);
    // As large as the whole buffer, so it cannot fit behind the head and the 12 bytes already
    // there.
    std::string big(ZQ_ENGINE_HTTP_BUFF_SIZE, 'x');
    EXPECT_EQ(ZQ_Engine_HTTPRequestWriteData(run.h, static_cast<uint32_t>(big.size()), big.data()),
              ZQ_RSBufferOverflow);
    // The writes count on from the 12 set above: 12 + 4 + 8 = 24. The refused one adds nothing.
    EXPECT_EQ(req->content.length, 24u);
    ASSERT_TRUE(runUntil([&] { return run.done.done; }));
    // Once the request has completed, it takes no more body.
    EXPECT_EQ(ZQ_Engine_HTTPRequestWriteData(run.h, 1, "x"), ZQ_RSWrongState);
    ZQ_Engine_HTTPConnection *c = nullptr;
    ASSERT_EQ(zqEngineResFind(ZQ_RES_TYPE_HTTP_CONNECTION, run.h, &c), ZQ_RSNoError);
    std::string sent(c->reqBuff, c->reqUsed);
    EXPECT_NE(sent.find("POST /echo HTTP/1.0\r\n"), std::string::npos) << sent;
    // The head keeps the length given before the perform call, not the 24 reached by the later
    // writes.
    EXPECT_NE(sent.find("Content-Length: 12\r\n"), std::string::npos) << sent;
    EXPECT_EQ(sent.substr(sent.size() - 12), "datat\xe9x?t?!?"); /* one '?' for a pair */
    EXPECT_EQ(ZQ_Engine_HTTPRequestFinish(run.h), ZQ_RSNoError);
}

}  // namespace
