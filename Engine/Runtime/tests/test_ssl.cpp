/* The TLS transport against real TLS peers on 127.0.0.1: a Python ssl
 * server and the openssl program's client, with certificates the test
 * makes. */
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "peer_process.h"
#include "transport_test.h"
#include "zq_facade.h"

namespace {

// The static is built once, so every call names the same directory; the process id keeps test
// programs that run side by side apart.
std::string certDir()
{
    static const std::string dir = ::testing::TempDir() + "zq_ssl_certs_" + std::to_string(getpid());
    return dir;
}

// The period 251 is prime and shares no factor with buffer sizes that are powers of two, so lost
// or shifted blocks show: byte 0 is 0, but byte 256 is 5. The peer's send modes must produce the
// same bytes.
std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> p(n);
    for (size_t i = 0; i < n; i++)
        p[i] = static_cast<uint8_t>(i % 251);
    return p;
}

class SslTest : public TransportTest {
protected:
    const ZQ_Engine_TcpProvider *tls = nullptr;

    void SetUp() override
    {
        // The certificates must exist before ca_file points at them, and the restart follows the
        // setting so that the TLS side starts with the test's CA.
        ASSERT_TRUE(makeTestCertificates(certDir()));
        TransportTest::SetUp();
        ZQ_Engine_ConfigSetString("/engine/ssl/ca_file", (certDir() + "/ca.pem").c_str());
        sslRestart();
        tls = ZQ_Engine_SSLProviderGet();
    }

    /* A Python TLS server in the given mode; its port. */
    uint16_t startPeer(std::unique_ptr<PeerProcess> &peer, const std::string &cert, std::vector<std::string> mode)
    {
        // The script takes certificate, key, then mode. The key is the same for each certificate,
        // so expired.pem has to be made for server.key too.
        std::vector<std::string> argv = {"python3", std::string(ZQ_TEST_DATA_DIR) + "/tls_peer.py",
                                         certDir() + "/" + cert, certDir() + "/server.key"};
        argv.insert(argv.end(), mode.begin(), mode.end());
        peer.reset(new PeerProcess(argv));
        // Waits for the peer to print its port. std::stoi throws if the line is no number, so a
        // peer that failed to start ends the test here.
        return static_cast<uint16_t>(std::stoi(peer->readLine()));
    }

    /* Connects a TLS socket to port with host as the name to check; the
     * connect's result. */
    ZQ_RS connectTo(ZQ_Res_Handle *h, uint16_t port, const char *host)
    {
        EXPECT_EQ(tls->socket(h), ZQ_RSNoError);
        // The name has to be in place before the connect, whose handshake checks the certificate
        // against it.
        EXPECT_EQ(ZQ_Engine_SSLHostSet(h, host), ZQ_RSNoError);
        IoResult connected;
        ZQ_IP_Address server = loopbackAddress(port);
        ZQ_RS rs = tls->connect(h, &server, opDone, &connected);
        // An error returned by the call itself is final here; only an accepted connect is waited
        // for.
        if (rs != ZQ_RSNoError)
            return rs;
        EXPECT_TRUE(runUntil([&] { return connected.done; }));
        return connected.rs;
    }

    /* Receives until want bytes or the end; the last receive's status. */
    ZQ_RS receive(ZQ_Res_Handle *h, std::vector<uint8_t> &got, size_t want, uint32_t piece, int *pieces = nullptr)
    {
        // Each receive asks for a full piece, not for what is still missing, so got may grow past
        // want; callers compare the whole content to notice extra bytes.
        std::vector<uint8_t> buf(piece);
        while (got.size() < want) {
            // A fresh result each round, because done would still be set from the round before.
            IoResult r;
            EXPECT_EQ(tls->recv(h, 5, piece, buf.data(), ioDone, &r), ZQ_RSNoError);
            EXPECT_TRUE(runUntil([&] { return r.done; }));
            // An orderly end comes as no error with 0 bytes, so ZQ_RSNoError alone does not prove
            // that want was reached; callers check got as well.
            if (r.rs != ZQ_RSNoError || r.bytes == 0)
                return r.rs;
            EXPECT_LE(r.bytes, piece);
            got.insert(got.end(), buf.begin(), buf.begin() + r.bytes);
            if (pieces != nullptr)
                (*pieces)++;
        }
        return ZQ_RSNoError;
    }

    /* One more receive: its status and byte count. */
    IoResult receiveOnce(ZQ_Res_Handle *h)
    {
        // Both locals are written by the completion, so the wait has to see it before they go out
        // of scope.
        uint8_t buf[64];
        IoResult r;
        EXPECT_EQ(tls->recv(h, 5, sizeof buf, buf, ioDone, &r), ZQ_RSNoError);
        EXPECT_TRUE(runUntil([&] { return r.done; }));
        return r;
    }
};

TEST_F(SslTest, HandshakeAndDataBothWaysInPieces)
{
    std::unique_ptr<PeerProcess> peer;
    uint16_t port = startPeer(peer, "server.pem", {"echo"});
    ZQ_Res_Handle h;
    ASSERT_EQ(connectTo(&h, port, "localhost"), ZQ_RSNoError);

    /* 5000 bytes are several TLS-sized pieces on the way out; they come
     * back in receives of at most 700 bytes. */
    std::vector<uint8_t> data = pattern(5000);
    IoResult sent;
    ASSERT_EQ(tls->send(&h, static_cast<uint32_t>(data.size()), data.data(), ioDone, &sent), ZQ_RSNoError);
    IoResult second;
    // One send at a time: the first is still open because its completion has not been delivered
    // yet.
    EXPECT_EQ(tls->send(&h, 1, data.data(), ioDone, &second), ZQ_RSAlreadyInProgress);
    ASSERT_TRUE(runUntil([&] { return sent.done; }));
    EXPECT_EQ(sent.rs, ZQ_RSNoError);
    EXPECT_EQ(sent.bytes, 5000u);
    // One completion for all 5000 bytes, not one for each piece.
    EXPECT_EQ(sent.calls, 1);

    std::vector<uint8_t> got;
    int pieces = 0;
    EXPECT_EQ(receive(&h, got, data.size(), 700, &pieces), ZQ_RSNoError);
    EXPECT_EQ(got, data);
    // 5000 / 700 is a little over 7, so at least 8 receives are needed.
    EXPECT_GE(pieces, 8);

    /* A second exchange on the same connection. */
    const std::string hello = "hello again";
    IoResult sent2;
    ASSERT_EQ(tls->send(&h, static_cast<uint32_t>(hello.size()), hello.data(), ioDone, &sent2), ZQ_RSNoError);
    // receive() counts what got already holds towards want, so old bytes would end it early.
    got.clear();
    EXPECT_EQ(receive(&h, got, hello.size(), 64), ZQ_RSNoError);
    EXPECT_EQ(std::string(got.begin(), got.end()), hello);

    EXPECT_EQ(tls->close(&h), ZQ_RSNoError);
    EXPECT_TRUE(ZQ_Res_HandleIsNull(h));
    EXPECT_EQ(peer->readLine(), "done"); /* the peer saw our close_notify */
}

TEST_F(SslTest, MegabyteThenCloseNotifyReadsAsEnd)
{
    std::unique_ptr<PeerProcess> peer;
    uint16_t port = startPeer(peer, "server.pem", {"send", "1048576"});
    ZQ_Res_Handle h;
    ASSERT_EQ(connectTo(&h, port, "localhost"), ZQ_RSNoError);
    std::vector<uint8_t> got;
    // Stops as soon as the 1048576 bytes are there, which leaves the end of the stream for
    // receiveOnce to read.
    EXPECT_EQ(receive(&h, got, 1 << 20, 65536), ZQ_RSNoError);
    EXPECT_EQ(got, pattern(1 << 20));
    IoResult end = receiveOnce(&h);
    EXPECT_EQ(end.rs, ZQ_RSNoError);
    // No error and 0 bytes is the orderly end after close_notify; AbruptCloseIsAnError expects
    // ZQ_RSDisconnected instead.
    EXPECT_EQ(end.bytes, 0u);
    EXPECT_EQ(tls->close(&h), ZQ_RSNoError);
}

TEST_F(SslTest, AbruptCloseIsAnError)
{
    std::unique_ptr<PeerProcess> peer;
    uint16_t port = startPeer(peer, "server.pem", {"abrupt", "1000"});
    ZQ_Res_Handle h;
    ASSERT_EQ(connectTo(&h, port, "localhost"), ZQ_RSNoError);
    IoResult closed;
    // The close notification carries only a tag, so the lambda turns it into an ioDone call and
    // closed can count it like other completions.
    ASSERT_EQ(tls->closeRegister(&h, [](void *tag) { ioDone(tag, ZQ_RSNoError, 0); }, &closed), ZQ_RSNoError);
    /* Small pieces: the TCP connection ends while most of the data still
     * waits in the record, and none of it is lost. */
    std::vector<uint8_t> got;
    EXPECT_EQ(receive(&h, got, 1000, 100), ZQ_RSNoError);
    EXPECT_EQ(got, pattern(1000));
    IoResult end = receiveOnce(&h);
    // Without a close_notify the stream may have been cut short, so its end must not look like a
    // normal one.
    EXPECT_EQ(end.rs, ZQ_RSDisconnected);
    EXPECT_EQ(end.bytes, 0u);
    /* The TCP connection's end reaches the owner; the TLS handle stays
     * until the owner closes it. */
    ASSERT_TRUE(runUntil([&] { return closed.done; }));
    EXPECT_EQ(closed.calls, 1);
    IoResult after = receiveOnce(&h);
    EXPECT_EQ(after.rs, ZQ_RSDisconnected);
    uint8_t byte = 0;
    IoResult sent;
    // Refused by the call itself, so there is no completion to wait for.
    EXPECT_EQ(tls->send(&h, 1, &byte, ioDone, &sent), ZQ_RSDisconnected);
    EXPECT_EQ(tls->close(&h), ZQ_RSNoError);
}

TEST_F(SslTest, PeerCertificateChecks)
{
    // One row is one connection: the certificate the peer shows, the name to check, whether
    // checking is on, and the connect's result. In the last row both date and name are wrong, yet
    // it connects because checking is off.
    struct Case {
        const char *cert;
        const char *host;
        bool verify;
        ZQ_RS expect;
    } cases[] = {
        {"server.pem", "localhost", true, ZQ_RSNoError},
        {"server.pem", "", true, ZQ_RSNoError},             /* checked against 127.0.0.1 */
        {"server.pem", "wrong.example", true, ZQ_RSSSLError},
        {"expired.pem", "localhost", true, ZQ_RSSSLError},
        {"expired.pem", "wrong.example", false, ZQ_RSNoError},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.cert) + " " + c.host);
        // Set before the restart, as with ca_file in SetUp, so that the row's choice applies to
        // its own connection.
        ZQ_Engine_ConfigSetBool("/engine/ssl/verify_peer", c.verify ? 1 : 0);
        sslRestart();
        std::unique_ptr<PeerProcess> peer;
        uint16_t port = startPeer(peer, c.cert, {"echo"});
        ZQ_Res_Handle h;
        ZQ_RS rs = connectTo(&h, port, c.host);
        EXPECT_EQ(rs, c.expect);
        /* A failed handshake ends the record by itself. */
        EXPECT_EQ(tls->close(&h), rs == ZQ_RSNoError ? ZQ_RSNoError : ZQ_RSNotFound);
    }
}

TEST_F(SslTest, SilentPeerEndsHandshakeAfterTimeout)
{
    /* A plain TCP listener of the test that never answers the hello. */
    uint16_t port = 0;
    // The system completes the TCP connection from the listen queue without an accept, so the
    // connect gets as far as the handshake and waits there.
    int lst = plainLoopbackSocket(true, &port);
    ZQ_Res_Handle h;
    ASSERT_EQ(tls->socket(&h), ZQ_RSNoError);
    IoResult connected;
    ZQ_IP_Address server = loopbackAddress(port);
    ASSERT_EQ(tls->connect(&h, &server, opDone, &connected), ZQ_RSNoError);
    /* The virtual clock runs the 5-second handshake receive out at once. */
    ZQ_Engine_ClockVirtual(TRUE);
    ASSERT_TRUE(runUntil([&] { return connected.done; }));
    EXPECT_EQ(connected.rs, ZQ_RSTimedOut);
    ::close(lst);
}

TEST_F(SslTest, AcceptNeedsCertificateAndKey)
{
    ZQ_Res_Handle l;
    ASSERT_EQ(tls->socket(&l), ZQ_RSNoError);
    Accepted acc;
    // No certificate has been given. The socket is not listening either, yet the certificate is
    // what gets reported.
    EXPECT_EQ(tls->accept(&l, acceptDone, &acc), ZQ_RSInvalidCertificate);
    std::string cert = certDir() + "/server.pem";
    EXPECT_EQ(ZQ_Engine_SSLAcceptEx(&l, cert.c_str(), "", acceptDone, &acc), ZQ_RSInvalidPrivateKey);
    // A readable key that belongs to another certificate is refused just like a missing one.
    EXPECT_EQ(ZQ_Engine_SSLAcceptEx(&l, cert.c_str(), (certDir() + "/ca.key").c_str(), acceptDone, &acc),
              ZQ_RSInvalidPrivateKey);
    // Each refusal came as a return value only; the callback was never used.
    EXPECT_TRUE(acc.statuses.empty());
    EXPECT_EQ(tls->close(&l), ZQ_RSNoError);
}

TEST_F(SslTest, ServerSideServesOpensslClient)
{
    ZQ_Res_Handle l;
    ASSERT_EQ(tls->socket(&l), ZQ_RSNoError);
    // Port 0 lets the system choose a free port; info() reads it back for the client's command
    // line.
    ZQ_IP_Address local = loopbackAddress(0);
    ASSERT_EQ(tls->bind(&l, &local), ZQ_RSNoError);
    ASSERT_EQ(tls->listen(&l, 4), ZQ_RSNoError);
    ZQ_IP_Address mine{};
    ASSERT_EQ(tls->info(&l, &mine, nullptr), ZQ_RSNoError);
    Accepted acc;
    ASSERT_EQ(ZQ_Engine_SSLAcceptEx(&l, (certDir() + "/server.pem").c_str(), (certDir() + "/server.key").c_str(),
                                    acceptDone, &acc),
              ZQ_RSNoError);

    /* The client checks our certificate against the test's CA and name. */
    PeerProcess client({"openssl", "s_client", "-connect", "127.0.0.1:" + std::to_string(mine.port), "-quiet",
                        "-verify_return_error", "-CAfile", certDir() + "/ca.pem", "-verify_hostname",
                        "localhost"});
    client.write("hello from s_client\n");
    // Ends on the first status, good or bad, so a failed handshake shows its own code in the next
    // check.
    ASSERT_TRUE(runUntil([&] { return !acc.statuses.empty(); }));
    ASSERT_EQ(acc.statuses[0], ZQ_RSNoError);
    ASSERT_EQ(acc.handles.size(), 1u);
    ZQ_Res_Handle conn = acc.handles[0];

    std::vector<uint8_t> got;
    std::vector<uint8_t> buf(256);
    // The client's line is 19 characters and a newline, and may arrive in several receives.
    while (got.size() < 20) {
        IoResult r;
        ASSERT_EQ(tls->recv(&conn, 5, 256, buf.data(), ioDone, &r), ZQ_RSNoError);
        ASSERT_TRUE(runUntil([&] { return r.done; }));
        ASSERT_EQ(r.rs, ZQ_RSNoError);
        // 0 bytes would mean the end of the stream, and the loop would never reach 20.
        ASSERT_GT(r.bytes, 0u);
        got.insert(got.end(), buf.begin(), buf.begin() + r.bytes);
    }
    EXPECT_EQ(std::string(got.begin(), got.end()), "hello from s_client\n");

    const std::string answer = "answer from the engine\n";
    IoResult sent;
    ASSERT_EQ(tls->send(&conn, static_cast<uint32_t>(answer.size()), answer.data(), ioDone, &sent), ZQ_RSNoError);
    ASSERT_TRUE(runUntil([&] { return sent.done; }));
    EXPECT_EQ(sent.rs, ZQ_RSNoError);
    // The client is told of the end only after the answer's completion. With -quiet, s_client goes
    // on after its own input ends, so this close is what lets it finish and readAll return.
    EXPECT_EQ(tls->close(&conn), ZQ_RSNoError);
    EXPECT_EQ(tls->close(&l), ZQ_RSNoError);
    client.closeInput();
    // -quiet also keeps session and certificate details out of the output, so the answer alone can
    // be compared.
    EXPECT_EQ(client.readAll(), answer);
    // With -verify_return_error a failed check of our certificate would end the client with
    // another exit code.
    EXPECT_EQ(client.wait(), 0);
}

TEST_F(SslTest, CallsBeforeHandshakeAndBadHandles)
{
    ZQ_Res_Handle h;
    ASSERT_EQ(tls->socket(&h), ZQ_RSNoError);
    uint8_t buf[4];
    IoResult r;
    EXPECT_EQ(tls->send(&h, 4, buf, ioDone, &r), ZQ_RSWrongState);
    EXPECT_EQ(tls->recv(&h, 0, 4, buf, ioDone, &r), ZQ_RSWrongState);
    ZQ_Res_Handle bogus = {12345, 6789};
    // Which error a made-up handle gives is left open; it only must not be accepted.
    EXPECT_NE(tls->send(&bogus, 4, buf, ioDone, &r), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_SSLHostSet(&h, std::string(300, 'a').c_str()), ZQ_RSBufferOverflow);
    EXPECT_EQ(tls->close(&h), ZQ_RSNoError);
    // r was passed to each refused call, so this shows that none of them ran a completion, even
    // after the close.
    EXPECT_FALSE(r.done);
}

}  // namespace
