/* The TCP transport over real sockets on 127.0.0.1, driven by the
 * dispatcher. */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "engine_test.h"
#include "http_run.h"
#include "io_result.h"
#include "tcp_internal.h"
#include "zq_facade.h"
#include "zq_res.h"
#include "zq_ssl.h"
#include "zq_tcp.h"

namespace {

bool isNull(const ZQ_Res_Handle &h)
{
    return h.l1 == 0 && h.l2 == 0;
}

struct Accepted {
    std::vector<ZQ_Res_Handle> handles;
    std::vector<ZQ_IP_Address> peers;
};

void acceptDone(void *tag, ZQ_RS rs, ZQ_Res_Handle *handle, ZQ_IP_Address *peer)
{
    auto *a = static_cast<Accepted *>(tag);
    EXPECT_EQ(rs, ZQ_RSNoError);
    a->handles.push_back(*handle);
    a->peers.push_back(*peer);
}

void closeNoted(void *tag)
{
    auto *r = static_cast<IoResult *>(tag);
    r->done = true;
    r->calls++;
    if (r->then)
        r->then();
}

ZQ_RS startTcp(const char *)
{
    return _ZQ_Engine_TcpLibStart();
}

double clockSecs()
{
    ZQ_Time now;
    ZQ_Engine_ClockNow(&now);
    return now.secs + now.msecs / 1e6;
}

class TcpTest : public EngineTest {
protected:
    const ZQ_Engine_TcpProvider *tcp = nullptr;
    std::vector<int> plain;

    void SetUp() override
    {
        ZQ_Engine_Component *c = _ZQ_Engine_ComponentFind("Tcp");
        ASSERT_NE(c, nullptr);
        c->start = startTcp;
        c->stop = _ZQ_Engine_TcpLibStop;
        EngineTest::SetUp();
        tcp = ZQ_Engine_TcpProviderGet();
    }
    void TearDown() override
    {
        for (int fd : plain)
            if (fd >= 0)
                ::close(fd);
        uint32_t used = 0;
        ZQ_Res_TypeQuery(ZQ_RES_TYPE_TCP, nullptr, nullptr, &used);
        EXPECT_EQ(used, 0u) << "sockets left open";
        EngineTest::TearDown();
    }

    /* Repeats a check every millisecond of the dispatcher's clock until it
     * holds or five real seconds have passed. */
    bool runUntil(std::function<bool()> pred) { return http_run::runUntil(std::move(pred), 5); }

    /* Lets the dispatcher run for a few rounds. */
    void settle()
    {
        int rounds = 0;
        runUntil([&] { return ++rounds >= 20; });
    }

    ZQ_IP_Address loopback(uint16_t port)
    {
        ZQ_IP_Address a{};
        a.port = port;
        strcpy(a.ip, "127.0.0.1");
        return a;
    }

    /* An engine listener on 127.0.0.1; its port. */
    uint16_t listenOn(ZQ_Res_Handle *h)
    {
        EXPECT_EQ(tcp->socket(h), ZQ_RSNoError);
        ZQ_IP_Address local = loopback(0);
        EXPECT_EQ(tcp->bind(h, &local), ZQ_RSNoError);
        EXPECT_EQ(tcp->listen(h, 8), ZQ_RSNoError);
        ZQ_IP_Address mine{}, peer{};
        EXPECT_EQ(tcp->info(h, &mine, &peer), ZQ_RSNoError);
        EXPECT_STREQ(mine.ip, "127.0.0.1");
        return mine.port;
    }

    /* A plain blocking client of the test, connected to port. */
    int plainConnect(uint16_t port)
    {
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        plain.push_back(fd);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
        return fd;
    }

    /* An engine socket connected to a plain peer of the test. */
    void enginePair(ZQ_Res_Handle *h, int *peer)
    {
        ZQ_Res_Handle l;
        uint16_t port = listenOn(&l);
        Accepted acc;
        ASSERT_EQ(tcp->accept(&l, acceptDone, &acc), ZQ_RSNoError);
        *peer = plainConnect(port);
        ASSERT_TRUE(runUntil([&] { return acc.handles.size() == 1; }));
        *h = acc.handles[0];
        EXPECT_EQ(tcp->close(&l), ZQ_RSNoError);
    }

    /* The same with a send buffer so small that a large send waits for
     * room. */
    void narrowPair(ZQ_Res_Handle *h, int *peer)
    {
        enginePair(h, peer);
        int small = 4096;
        setsockopt(state(*h)->socket, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    }

    /* The test's side of the last pair closes its plain peer. */
    void peerClose(int peer)
    {
        ::close(peer);
        plain.back() = -1;
    }

    /* An engine socket and its plain peer, with the socket's close noted in
     * closed and a receive into buf armed with received. */
    struct Watched {
        ZQ_Res_Handle h;
        int peer;
        IoResult received, closed;
        char buf[16];
    };
    void watchedPair(Watched *w, uint32_t waitSecs)
    {
        enginePair(&w->h, &w->peer);
        ASSERT_EQ(tcp->closeRegister(&w->h, closeNoted, &w->closed), ZQ_RSNoError);
        ASSERT_EQ(tcp->recv(&w->h, waitSecs, sizeof w->buf, w->buf, ioDone, &w->received), ZQ_RSNoError);
    }

    static std::vector<unsigned char> megabyte()
    {
        std::vector<unsigned char> data(1 << 20);
        for (size_t i = 0; i < data.size(); i++)
            data[i] = static_cast<unsigned char>(i * 7 + i / 251);
        return data;
    }

    /* An open, already unlinked file holding data; -1 when it cannot be
     * made. */
    static int fileOf(const std::vector<unsigned char> &data)
    {
        char name[] = "/tmp/zq_tcp_file_XXXXXX";
        int fd = mkstemp(name);
        if (fd < 0)
            return -1;
        unlink(name);
        if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
            ::close(fd);
            return -1;
        }
        return fd;
    }

    ZQ_Engine_TcpSockState *state(ZQ_Res_Handle h)
    {
        void *p = nullptr;
        EXPECT_EQ(ZQ_Res_Find(ZQ_RES_TYPE_TCP, h, &p), ZQ_RSNoError);
        return static_cast<ZQ_Engine_TcpSockState *>(p);
    }

    uint32_t liveSockets()
    {
        uint32_t used = 0;
        ZQ_Res_TypeQuery(ZQ_RES_TYPE_TCP, nullptr, nullptr, &used);
        return used;
    }

    /* What a plain peer reads within a second: bytes, or "" at the end of
     * the stream; "<error>" on a reset. */
    std::string peerRead(int fd)
    {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 1000) != 1)
            return "<nothing>";
        char buf[256];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n < 0)
            return "<error>";
        return std::string(buf, static_cast<size_t>(n));
    }
};

TEST_F(TcpTest, ConnectAcceptSendAndReceive)
{
    ZQ_Res_Handle l;
    uint16_t port = listenOn(&l);
    Accepted acc;
    ASSERT_EQ(tcp->accept(&l, acceptDone, &acc), ZQ_RSNoError);
    EXPECT_EQ(tcp->accept(&l, acceptDone, &acc), ZQ_RSAlreadyInProgress);

    ZQ_Res_Handle c;
    ASSERT_EQ(tcp->socket(&c), ZQ_RSNoError);
    IoResult connected;
    ZQ_IP_Address server = loopback(port);
    ASSERT_EQ(tcp->connect(&c, &server, opDone, &connected), ZQ_RSNoError);
    EXPECT_EQ(tcp->connect(&c, &server, opDone, &connected), ZQ_RSAlreadyInProgress);
    ASSERT_TRUE(runUntil([&] { return connected.done && acc.handles.size() == 1; }));
    EXPECT_EQ(connected.rs, ZQ_RSNoError);

    ZQ_IP_Address local{}, remote{};
    ASSERT_EQ(tcp->info(&c, &local, &remote), ZQ_RSNoError);
    EXPECT_STREQ(remote.ip, "127.0.0.1");
    EXPECT_EQ(remote.port, port);
    EXPECT_STREQ(acc.peers[0].ip, "127.0.0.1");
    EXPECT_EQ(acc.peers[0].port, local.port);
    ZQ_Res_Handle s = acc.handles[0];
    ZQ_IP_Address sLocal{}, sPeer{};
    ASSERT_EQ(tcp->info(&s, &sLocal, &sPeer), ZQ_RSNoError);
    EXPECT_EQ(sLocal.port, port);
    EXPECT_EQ(sPeer.port, local.port);

    static const char hello[] = "hello, world";
    IoResult sent, received;
    char buf[64] = {};
    ASSERT_EQ(tcp->recv(&s, 0, sizeof buf, buf, ioDone, &received), ZQ_RSNoError);
    EXPECT_EQ(tcp->recv(&s, 0, sizeof buf, buf, ioDone, &received), ZQ_RSAlreadyInProgress);
    ASSERT_EQ(tcp->send(&c, 12, hello, ioDone, &sent), ZQ_RSNoError);
    /* Completions go through the task ring, never inside the call. */
    EXPECT_FALSE(sent.done);
    ASSERT_TRUE(runUntil([&] { return sent.done && received.done; }));
    EXPECT_EQ(sent.rs, ZQ_RSNoError);
    EXPECT_EQ(sent.bytes, 12u);
    EXPECT_EQ(received.rs, ZQ_RSNoError);
    EXPECT_EQ(std::string(buf, received.bytes), "hello, world");
    EXPECT_EQ(received.calls, 1);

    for (ZQ_Res_Handle *h : {&c, &s, &l})
        EXPECT_EQ(tcp->close(h), ZQ_RSNoError);
}

TEST_F(TcpTest, AcceptTakesWaitingConnectionsAndStaysArmed)
{
    ZQ_Res_Handle l;
    uint16_t port = listenOn(&l);
    plainConnect(port);
    plainConnect(port);
    Accepted acc;
    ASSERT_EQ(tcp->accept(&l, acceptDone, &acc), ZQ_RSNoError);
    ASSERT_TRUE(runUntil([&] { return acc.handles.size() == 2; }));
    plainConnect(port);
    ASSERT_TRUE(runUntil([&] { return acc.handles.size() == 3; }));
    EXPECT_EQ(findAlert("TCP", 45), nullptr);
    for (auto &h : acc.handles)
        EXPECT_EQ(tcp->close(&h), ZQ_RSNoError);
    EXPECT_EQ(tcp->close(&l), ZQ_RSNoError);
}

/* A listener for a protocol whose peer speaks first has the system hold a
 * connection back until its first bytes have come, and the first receive
 * finds them; the TLS transport has no such listener. */
/* The alerts 45 raised so far, their texts. */
std::vector<std::string> acceptFailures()
{
    std::vector<std::string> texts;
    for (const CapturedAlert &a : capturedAlerts())
        if (a.module == "TCP" && a.id == 45)
            texts.push_back(a.params.empty() ? "" : a.params[0]);
    return texts;
}

/* The tries an alert 45 of a shortage counts (-1 in any other alert). */
long triesCounted(const std::string &text)
{
    const std::string start = std::string(strerror(EMFILE)) + ": ";
    const std::string end = " more tries failed in the last 60 seconds, new connections waited";
    if (text.rfind(start, 0) != 0 || text.size() <= start.size() + end.size() ||
        text.compare(text.size() - end.size(), end.size(), end) != 0)
        return -1;
    return strtol(text.c_str() + start.size(), nullptr, 10);
}

/* At the process's descriptor limit (a real one: the soft limit lowered to
 * the lowest free descriptor) a waiting connection is neither taken nor
 * lost: accepting pauses and tries again every 100 ms of the dispatcher's
 * clock, about 600 tries a minute where trying at once again would make
 * countless; alert 45 says so at once, then once a minute with the tries
 * that failed since, and the last count when the listener closes. Once a
 * descriptor is free the connection is taken within a pause. */
TEST_F(TcpTest, AtTheDescriptorLimitAcceptingWaitsAndSaysSoOnceAMinute)
{
    ZQ_Res_Handle l;
    uint16_t port = listenOn(&l);
    Accepted acc;
    ASSERT_EQ(tcp->accept(&l, acceptDone, &acc), ZQ_RSNoError);
    const int client = ::socket(AF_INET, SOCK_STREAM, 0);
    plain.push_back(client);
    ZQ_Engine_ClockVirtual(TRUE);
    /* What the dispatcher makes on its first run is made before. */
    settle();
    rlimit saved{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowest = ::dup(0);
    ASSERT_GE(lowest, 0);
    ::close(lowest);
    rlimit full = saved;
    full.rlim_cur = static_cast<rlim_t>(lowest);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &full), 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const int connected = ::connect(client, reinterpret_cast<sockaddr *>(&a), sizeof a);
    /* 90 s of the dispatcher's clock; nothing is checked (nor a failure
     * written) before the limit is back. */
    const double start = clockSecs();
    http_run::Until until;
    until.pred = [&] { return clockSecs() - start >= 90; };
    until.deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    const ZQ_RS timed = ZQ_Engine_TimerCreate(0, 1000, http_run::untilCheck, &until, &until.timer);
    const ZQ_RS processed = timed == ZQ_RSNoError ? ZQ_Engine_Process() : timed;
    const std::vector<std::string> waiting = acceptFailures();
    const bool taken = !acc.handles.empty();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(connected, 0);
    ASSERT_EQ(processed, ZQ_RSNoError);
    ASSERT_TRUE(until.met);
    EXPECT_FALSE(taken);
    ASSERT_EQ(waiting.size(), 2u);
    EXPECT_EQ(waiting[0], std::string(strerror(EMFILE)) + ": new connections wait");
    EXPECT_GE(triesCounted(waiting[1]), 500) << waiting[1];
    EXPECT_LE(triesCounted(waiting[1]), 600) << waiting[1];

    const double freed = clockSecs();
    ASSERT_TRUE(runUntil([&] { return acc.handles.size() == 1; }));
    EXPECT_LE(clockSecs() - freed, 0.15);
    for (auto &h : acc.handles)
        EXPECT_EQ(tcp->close(&h), ZQ_RSNoError);
    EXPECT_EQ(acceptFailures().size(), 2u);
    EXPECT_EQ(tcp->close(&l), ZQ_RSNoError);
    const std::vector<std::string> all = acceptFailures();
    ASSERT_EQ(all.size(), 3u);
    EXPECT_GE(triesCounted(all[2]), 250) << all[2];
    EXPECT_LE(triesCounted(all[2]), 300) << all[2];
}

TEST_F(TcpTest, APeerFirstListenerAcceptsOnceTheFirstBytesCame)
{
    ASSERT_NE(tcp->listenPeerFirst, nullptr);
    EXPECT_EQ(ZQ_Engine_SSLProviderGet()->listenPeerFirst, nullptr);
    ZQ_Res_Handle l;
    EXPECT_EQ(tcp->socket(&l), ZQ_RSNoError);
    ZQ_IP_Address local = loopback(0);
    EXPECT_EQ(tcp->bind(&l, &local), ZQ_RSNoError);
    ASSERT_EQ(tcp->listenPeerFirst(&l, 8), ZQ_RSNoError);
    ZQ_IP_Address mine{};
    ASSERT_EQ(tcp->info(&l, &mine, nullptr), ZQ_RSNoError);
    Accepted acc;
    ASSERT_EQ(tcp->accept(&l, acceptDone, &acc), ZQ_RSNoError);
    int deferred = 0;
    socklen_t size = sizeof deferred;
    ASSERT_EQ(getsockopt(state(l)->socket, IPPROTO_TCP, TCP_DEFER_ACCEPT, &deferred, &size), 0);
    EXPECT_GT(deferred, 0);
    int speaking = plainConnect(mine.port);
    ASSERT_EQ(::send(speaking, "GET / HTTP/1.0\r\n", 16, 0), 16);
    ASSERT_TRUE(runUntil([&] { return acc.handles.size() == 1; }));
    char buf[64];
    IoResult received;
    ASSERT_EQ(tcp->recv(&acc.handles[0], 0, sizeof buf, buf, ioDone, &received), ZQ_RSNoError);
    ASSERT_TRUE(runUntil([&] { return received.done; }));
    EXPECT_EQ(std::string(buf, received.bytes), "GET / HTTP/1.0\r\n");
    int later = plainConnect(mine.port);
    ASSERT_EQ(::send(later, "G", 1, 0), 1);
    ASSERT_TRUE(runUntil([&] { return acc.handles.size() == 2; }));
    for (auto &h : acc.handles)
        EXPECT_EQ(tcp->close(&h), ZQ_RSNoError);
    EXPECT_EQ(tcp->close(&l), ZQ_RSNoError);
}

TEST_F(TcpTest, ZeroByteSendCompletesThroughTheRing)
{
    ZQ_Res_Handle h;
    int peer;
    enginePair(&h, &peer);
    IoResult sent;
    ASSERT_EQ(tcp->send(&h, 0, nullptr, ioDone, &sent), ZQ_RSNoError);
    EXPECT_FALSE(sent.done);
    ASSERT_TRUE(runUntil([&] { return sent.done; }));
    EXPECT_EQ(sent.rs, ZQ_RSNoError);
    EXPECT_EQ(sent.bytes, 0u);
    EXPECT_EQ(tcp->send(&h, 5, nullptr, ioDone, &sent), ZQ_RSInvalidParameter);
    EXPECT_EQ(tcp->close(&h), ZQ_RSNoError);
}

TEST_F(TcpTest, BlockedSendFinishesOnTheWriteNotification)
{
    ZQ_Res_Handle h;
    int peer;
    narrowPair(&h, &peer);
    std::vector<unsigned char> data = megabyte();
    IoResult sent;
    ASSERT_EQ(tcp->send(&h, static_cast<uint32_t>(data.size()), data.data(), ioDone, &sent), ZQ_RSNoError);
    /* The system took only part: the rest waits for room. */
    ASSERT_NE(state(h)->send, nullptr);
    EXPECT_GT(state(h)->sendBytesLeft, 0u);
    EXPECT_EQ(tcp->send(&h, 1, data.data(), ioDone, &sent), ZQ_RSAlreadyInProgress);

    fcntl(peer, F_SETFL, O_NONBLOCK);
    std::vector<unsigned char> got;
    ASSERT_TRUE(runUntil([&] {
        unsigned char buf[65536];
        ssize_t n;
        while ((n = ::recv(peer, buf, sizeof buf, 0)) > 0)
            got.insert(got.end(), buf, buf + n);
        return sent.done && got.size() == data.size();
    })) << got.size() << " " << state(h)->sendBytes;
    EXPECT_EQ(sent.rs, ZQ_RSNoError);
    EXPECT_EQ(sent.bytes, data.size());
    EXPECT_TRUE(got == data);
    EXPECT_EQ(tcp->close(&h), ZQ_RSNoError);
}

/* sendFile: the bytes of a file from an offset, through a small send
 * buffer so that the send waits for room; a file that ends first fails the
 * send with what it could send counted. */
TEST_F(TcpTest, FileBytesGoOutStraightFromTheFile)
{
    ZQ_Res_Handle h;
    int peer;
    narrowPair(&h, &peer);
    std::vector<unsigned char> data = megabyte();
    int fd = fileOf(data);
    ASSERT_GE(fd, 0);

    IoResult sent;
    EXPECT_EQ(tcp->sendFile(&h, 0, nullptr, -1, 0, 1, ioDone, &sent), ZQ_RSInvalidParameter);
    EXPECT_EQ(tcp->sendFile(&h, 5, nullptr, fd, 0, 1, ioDone, &sent), ZQ_RSInvalidParameter);
    /* A head from memory, then the file's bytes. */
    static const char head[] = "HEAD:";
    const uint32_t offset = 1000, count = 600000;
    ASSERT_EQ(tcp->sendFile(&h, 5, head, fd, offset, count, ioDone, &sent), ZQ_RSNoError);
    EXPECT_FALSE(sent.done);
    EXPECT_EQ(tcp->send(&h, 1, data.data(), ioDone, &sent), ZQ_RSAlreadyInProgress);
    EXPECT_EQ(tcp->sendFile(&h, 0, nullptr, fd, 0, 1, ioDone, &sent), ZQ_RSAlreadyInProgress);
    fcntl(peer, F_SETFL, O_NONBLOCK);
    std::vector<unsigned char> got;
    auto drained = [&](size_t want) {
        unsigned char buf[65536];
        ssize_t n;
        while ((n = ::recv(peer, buf, sizeof buf, 0)) > 0)
            got.insert(got.end(), buf, buf + n);
        return sent.done && got.size() == want;
    };
    ASSERT_TRUE(runUntil([&] { return drained(5 + count); })) << got.size();
    EXPECT_EQ(sent.rs, ZQ_RSNoError);
    EXPECT_EQ(sent.bytes, 5 + count);
    EXPECT_EQ(std::string(got.begin(), got.begin() + 5), "HEAD:");
    EXPECT_TRUE(std::equal(got.begin() + 5, got.end(), data.begin() + offset));

    /* 100 bytes before the end, 300 asked for. */
    got.clear();
    sent = IoResult{};
    ASSERT_EQ(tcp->sendFile(&h, 0, nullptr, fd, data.size() - 100, 300, ioDone, &sent), ZQ_RSNoError);
    ASSERT_TRUE(runUntil([&] { return drained(100); })) << got.size();
    EXPECT_EQ(sent.rs, ZQ_RSNoMoreData);
    EXPECT_EQ(sent.bytes, 100u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.end() - 100));
    /* The socket goes on. */
    sent = IoResult{};
    ASSERT_EQ(tcp->send(&h, 3, "end", ioDone, &sent), ZQ_RSNoError);
    got.clear();
    ASSERT_TRUE(runUntil([&] { return drained(3); }));
    ::close(fd);
    EXPECT_EQ(tcp->close(&h), ZQ_RSNoError);
}

/* The last file before the close leaves in full segments: what is not a
 * full segment waits in the system, and goes with the next send or the
 * close; the TLS transport has no such send. */
TEST_F(TcpTest, TheLastFileWaitsForTheCloseOrTheNextSend)
{
    ASSERT_NE(tcp->sendFileLast, nullptr);
    EXPECT_EQ(ZQ_Engine_SSLProviderGet()->sendFileLast, nullptr);
    ZQ_Res_Handle h;
    int peer;
    narrowPair(&h, &peer);
    std::vector<unsigned char> data = megabyte();
    int fd = fileOf(data);
    ASSERT_GE(fd, 0);
    auto corked = [&] {
        int on = 0;
        socklen_t len = sizeof on;
        EXPECT_EQ(getsockopt(state(h)->socket, IPPROTO_TCP, TCP_CORK, &on, &len), 0);
        return on != 0;
    };
    fcntl(peer, F_SETFL, O_NONBLOCK);
    std::vector<unsigned char> got;
    bool ended = false;
    auto drain = [&] {
        unsigned char buf[65536];
        ssize_t n;
        while ((n = ::recv(peer, buf, sizeof buf, 0)) > 0)
            got.insert(got.end(), buf, buf + n);
        ended = ended || n == 0;
    };

    static const char head[] = "HEAD:";
    const uint32_t count = 600001;
    IoResult sent;
    ASSERT_EQ(tcp->sendFileLast(&h, 5, head, fd, 0, count, ioDone, &sent), ZQ_RSNoError);
    ASSERT_TRUE(runUntil([&] {
        drain();
        return sent.done;
    }));
    EXPECT_EQ(sent.rs, ZQ_RSNoError);
    EXPECT_EQ(sent.bytes, 5 + count);
    EXPECT_TRUE(corked());
    /* The next send takes what waited along, and waits for nothing. */
    sent = IoResult{};
    ASSERT_EQ(tcp->send(&h, 3, "end", ioDone, &sent), ZQ_RSNoError);
    EXPECT_FALSE(corked());
    ASSERT_TRUE(runUntil([&] {
        drain();
        return sent.done && got.size() == 5 + count + 3;
    })) << got.size();
    EXPECT_EQ(std::string(got.begin(), got.begin() + 5), "HEAD:");
    EXPECT_TRUE(std::equal(got.begin() + 5, got.end() - 3, data.begin()));
    EXPECT_EQ(std::string(got.end() - 3, got.end()), "end");

    /* Then a last file and the close: every byte, then the end. */
    got.clear();
    sent = IoResult{};
    ASSERT_EQ(tcp->sendFileLast(&h, 0, nullptr, fd, 1000, 70001, ioDone, &sent), ZQ_RSNoError);
    ASSERT_TRUE(runUntil([&] {
        drain();
        return sent.done;
    }));
    EXPECT_EQ(tcp->close(&h), ZQ_RSNoError);
    ASSERT_TRUE(runUntil([&] {
        drain();
        return ended;
    }));
    ASSERT_EQ(got.size(), 70001u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin() + 1000));
    ::close(fd);
}

/* A file's bytes sent into a stream that has ended fail the send; no
 * signal ends the process (the system raises SIGPIPE for such a sendfile
 * unless it is kept from it). */
TEST_F(TcpTest, FileSendIntoAnEndedStreamFailsWithoutASignal)
{
    char name[] = "/tmp/zq_tcp_file_XXXXXX";
    int fd = mkstemp(name);
    ASSERT_GE(fd, 0);
    unlink(name);
    ASSERT_EQ(::write(fd, "0123456789", 10), 10);
    for (uint32_t head : {0u, 3u}) {
        ZQ_Res_Handle h;
        int peer;
        enginePair(&h, &peer);
        ASSERT_EQ(tcp->shutdown(&h, 1), ZQ_RSNoError);
        IoResult sent;
        ASSERT_EQ(tcp->sendFile(&h, head, "abc", fd, 0, 10, ioDone, &sent), ZQ_RSNoError);
        ASSERT_TRUE(runUntil([&] { return sent.done; }));
        EXPECT_EQ(sent.rs, ZQ_RSDisconnected) << head;
        EXPECT_EQ(sent.bytes, 0u) << head;
        EXPECT_EQ(tcp->close(&h), ZQ_RSNoError);
    }
    ::close(fd);
}

TEST_F(TcpTest, PeerCloseAfterDataIsReportedOnceTheDataIsRead)
{
    ZQ_Res_Handle h;
    int peer;
    enginePair(&h, &peer);
    IoResult closed;
    ASSERT_EQ(tcp->closeRegister(&h, closeNoted, &closed), ZQ_RSNoError);
    ASSERT_EQ(::send(peer, "abc", 3, 0), 3);
    peerClose(peer);
    /* No receive armed: the data waits, and so does the close. */
    ZQ_Engine_TcpSockState *st = state(h);
    settle();
    EXPECT_FALSE(closed.done);
    EXPECT_EQ(st->eos, 0);

    IoResult first;
    char buf[16] = {};
    ASSERT_EQ(tcp->recv(&h, 0, sizeof buf, buf, ioDone, &first), ZQ_RSNoError);
    /* The next receive, armed from inside the first completion, reads the
     * end of the stream. */
    IoResult second;
    char buf2[16];
    ZQ_RS secondArmed = ZQ_RSInternalInconsistency;
    first.then = [&] { secondArmed = tcp->recv(&h, 0, sizeof buf2, buf2, ioDone, &second); };
    ASSERT_TRUE(runUntil([&] { return first.done && second.done; }));
    EXPECT_EQ(first.rs, ZQ_RSNoError);
    EXPECT_EQ(std::string(buf, first.bytes), "abc");
    EXPECT_EQ(secondArmed, ZQ_RSNoError);
    EXPECT_EQ(second.rs, ZQ_RSNoError);
    EXPECT_EQ(second.bytes, 0u);
    ZQ_Res_Handle copy = h;
    if (!closed.done) {
        /* The handle lives until the close notification: the stream has
         * ended. */
        EXPECT_EQ(tcp->recv(&copy, 0, sizeof buf, buf, ioDone, &first), ZQ_RSDisconnected);
        EXPECT_EQ(tcp->send(&copy, 1, "x", ioDone, &first), ZQ_RSDisconnected);
    }
    ASSERT_TRUE(runUntil([&] { return closed.done; }));
    EXPECT_EQ(closed.calls, 1);
    EXPECT_EQ(tcp->send(&copy, 1, "x", ioDone, &first), ZQ_RSNotFound);
}

TEST_F(TcpTest, PeerCloseCompletesAPendingReceiveDirectly)
{
    Watched w;
    ASSERT_NO_FATAL_FAILURE(watchedPair(&w, 0));
    int order = 0, recvAt = 0, closeAt = 0;
    w.received.then = [&] { recvAt = ++order; };
    w.closed.then = [&] { closeAt = ++order; };
    peerClose(w.peer);
    ASSERT_TRUE(runUntil([&] { return w.closed.done; }));
    EXPECT_TRUE(w.received.done);
    EXPECT_EQ(w.received.rs, ZQ_RSNoError);
    EXPECT_EQ(w.received.bytes, 0u);
    EXPECT_LT(recvAt, closeAt);
    EXPECT_EQ(liveSockets(), 0u);
}

TEST_F(TcpTest, ResetPeerEndsTheStream)
{
    Watched w;
    ASSERT_NO_FATAL_FAILURE(watchedPair(&w, 0));
    linger hard{1, 0};
    setsockopt(w.peer, SOL_SOCKET, SO_LINGER, &hard, sizeof hard);
    peerClose(w.peer);
    ASSERT_TRUE(runUntil([&] { return w.closed.done; }));
    EXPECT_EQ(w.received.rs, ZQ_RSDisconnected);
    EXPECT_EQ(liveSockets(), 0u);
}

TEST_F(TcpTest, ConnectRefusedReportsAndAlerts)
{
    /* A port bound by a socket that does not listen: connecting is refused,
     * and no other program can take the port while the test runs. */
    int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(probe, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(probe, reinterpret_cast<sockaddr *>(&a), &len);
    uint16_t port = ntohs(a.sin_port);

    ZQ_Res_Handle c;
    ASSERT_EQ(tcp->socket(&c), ZQ_RSNoError);
    IoResult connected;
    ZQ_IP_Address target = loopback(port);
    ZQ_RS rs = tcp->connect(&c, &target, opDone, &connected);
    if (rs == ZQ_RSNoError) {
        ASSERT_TRUE(runUntil([&] { return connected.done; }));
        rs = connected.rs;
    } else {
        /* Refused at once: the completion stays armed. */
        EXPECT_EQ(tcp->connect(&c, &target, opDone, &connected), ZQ_RSAlreadyInProgress);
    }
    EXPECT_EQ(rs, ZQ_RSOSCallFailed);
    const CapturedAlert *alert = findAlert("TCP", 43);
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->level, 2);
    ASSERT_EQ(alert->params.size(), 3u);
    EXPECT_EQ(alert->params[0], "127.0.0.1");
    EXPECT_EQ(alert->params[1], std::to_string(port));
    EXPECT_EQ(alert->params[2], strerror(ECONNREFUSED));
    EXPECT_EQ(tcp->close(&c), ZQ_RSNoError);

    ZQ_Res_Handle d;
    ASSERT_EQ(tcp->socket(&d), ZQ_RSNoError);
    ZQ_IP_Address bad = loopback(port);
    strcpy(bad.ip, "example.org");
    EXPECT_EQ(tcp->connect(&d, &bad, opDone, &connected), ZQ_RSInvalidParameter);
    EXPECT_EQ(tcp->close(&d), ZQ_RSNoError);
    ::close(probe);
}

TEST_F(TcpTest, BindAndListenFailuresAlert)
{
    ZQ_Res_Handle l;
    uint16_t port = listenOn(&l);
    ZQ_Res_Handle b;
    ASSERT_EQ(tcp->socket(&b), ZQ_RSNoError);
    ZQ_IP_Address taken = loopback(port);
    EXPECT_EQ(tcp->bind(&b, &taken), ZQ_RSBindFailed);
    const CapturedAlert *alert = findAlert("TCP", 41);
    ASSERT_NE(alert, nullptr);
    EXPECT_EQ(alert->level, 3);
    EXPECT_EQ(alert->params, (std::vector<std::string>{"127.0.0.1", std::to_string(port), strerror(EADDRINUSE)}));

    ZQ_IP_Address bad = loopback(0);
    strcpy(bad.ip, "999.1.2.3");
    EXPECT_EQ(tcp->bind(&b, &bad), ZQ_RSBindFailed);

    capturedAlerts().clear();
    ZQ_Res_Handle stale = {77, 77};
    ZQ_IP_Address any = loopback(0);
    EXPECT_EQ(tcp->bind(&stale, &any), ZQ_RSNotFound);
    EXPECT_NE(findAlert("TCP", 41), nullptr);
    EXPECT_EQ(tcp->listen(&stale, 5), ZQ_RSNotFound);
    EXPECT_NE(findAlert("TCP", 42), nullptr);

    EXPECT_EQ(tcp->close(&b), ZQ_RSNoError);
    EXPECT_EQ(tcp->close(&l), ZQ_RSNoError);
}

TEST_F(TcpTest, ReceiveTimesOutOnTheDispatcherClockAndTheSocketStaysUsable)
{
    ZQ_Res_Handle h;
    int peer;
    enginePair(&h, &peer);
    ZQ_Engine_ClockVirtual(TRUE);
    double start = clockSecs();
    IoResult received;
    char buf[16];
    ASSERT_EQ(tcp->recv(&h, 5, sizeof buf, buf, ioDone, &received), ZQ_RSNoError);
    ASSERT_TRUE(runUntil([&] { return received.done; }));
    EXPECT_EQ(received.rs, ZQ_RSTimedOut);
    EXPECT_EQ(received.bytes, 0u);
    EXPECT_GE(clockSecs() - start, 5.0);
    EXPECT_LT(clockSecs() - start, 5.1);

    IoResult again;
    ASSERT_EQ(tcp->recv(&h, 5, sizeof buf, buf, ioDone, &again), ZQ_RSNoError);
    ASSERT_EQ(::send(peer, "x", 1, 0), 1);
    ASSERT_TRUE(runUntil([&] { return again.done; }));
    EXPECT_EQ(again.rs, ZQ_RSNoError);
    EXPECT_EQ(again.bytes, 1u);
    EXPECT_EQ(state(h)->recvTimed, 0);
    EXPECT_EQ(tcp->close(&h), ZQ_RSNoError);
}

TEST_F(TcpTest, CloseCallsNothingAndNullsTheHandle)
{
    Watched w;
    ASSERT_NO_FATAL_FAILURE(watchedPair(&w, 30));
    ZQ_Res_Handle copy = w.h;
    ASSERT_EQ(tcp->close(&w.h), ZQ_RSNoError);
    EXPECT_TRUE(isNull(w.h));
    EXPECT_EQ(tcp->recv(&copy, 0, sizeof w.buf, w.buf, ioDone, &w.received), ZQ_RSNotFound);
    EXPECT_EQ(tcp->close(&copy), ZQ_RSNotFound);
    /* The peer sees the end of our stream and closes too. */
    EXPECT_EQ(peerRead(w.peer), "");
    peerClose(w.peer);
    ASSERT_TRUE(runUntil([] { return _ZQ_Engine_TcpClosingCount() == 0; }));
    EXPECT_FALSE(w.received.done);
    EXPECT_FALSE(w.closed.done);
}

/* A peer that is still sending when the socket is closed: our end of the
 * stream goes out, its data is thrown away while the closing window waits
 * for its end of stream. A peer that keeps talking but never ends its
 * stream is dropped after a bounded drain; one that ends it finishes the
 * drain early. */
struct DrainCase {
    const char *name;
    const char *more;  // what the peer sends after the close
    bool peerEnds;     // ... before it ends its stream
};

class TcpDrainTest : public TcpTest, public ::testing::WithParamInterface<DrainCase> {};

TEST_P(TcpDrainTest, ClosedSocketDrainsThePeer)
{
    const DrainCase &c = GetParam();
    ZQ_Res_Handle h;
    int peer;
    enginePair(&h, &peer);
    ASSERT_EQ(::send(peer, "unread", 6, 0), 6);
    ZQ_Engine_ClockVirtual(TRUE);
    double start = clockSecs();
    ASSERT_EQ(tcp->close(&h), ZQ_RSNoError);
    EXPECT_EQ(_ZQ_Engine_TcpClosingCount(), 1u);
    ASSERT_EQ(::send(peer, c.more, strlen(c.more), 0), static_cast<ssize_t>(strlen(c.more)));
    if (c.peerEnds)
        ::shutdown(peer, SHUT_WR);
    ASSERT_TRUE(runUntil([] { return _ZQ_Engine_TcpClosingCount() == 0; }));
    if (c.peerEnds) {
        EXPECT_LT(clockSecs() - start, 1.0);
    } else {
        EXPECT_GE(clockSecs() - start, ZQ_ENGINE_TCP_CLOSING_SECS);
    }
    EXPECT_EQ(peerRead(peer), "");
}

INSTANTIATE_TEST_SUITE_P(Peers, TcpDrainTest,
                         ::testing::Values(DrainCase{"SilentPeerIsDroppedAfterABoundedDrain", "still here", false},
                                           DrainCase{"PeerThatEndsItsStreamFinishesEarly", "bye", true}),
                         [](const ::testing::TestParamInfo<DrainCase> &p) { return p.param.name; });

/* A close with nothing left to drain ends at once, with an orderly end of
 * stream (no reset) for the peer. */
struct QuietCloseCase {
    const char *name;
    bool peerEnded;   // the peer has ended its stream
    bool readEnd;     // ... and the engine has read that end
    bool peerUnread;  // the peer sent data that the engine read
};

class TcpQuietCloseTest : public TcpTest, public ::testing::WithParamInterface<QuietCloseCase> {};

TEST_P(TcpQuietCloseTest, CloseNeedsNoClosingWindow)
{
    const QuietCloseCase &c = GetParam();
    ZQ_Res_Handle h;
    int peer;
    enginePair(&h, &peer);
    char buf[16];
    if (c.peerUnread) {
        ASSERT_EQ(::send(peer, "hello", 5, 0), 5);
        IoResult got;
        ASSERT_EQ(tcp->recv(&h, 0, sizeof buf, buf, ioDone, &got), ZQ_RSNoError);
        ASSERT_TRUE(runUntil([&] { return got.done; }));
        EXPECT_EQ(got.bytes, 5u);
    }
    if (c.peerEnded) {
        ASSERT_EQ(::shutdown(peer, SHUT_WR), 0);
    }
    IoResult end;
    if (c.readEnd) {
        /* The receive step runs at once and meets the end of the stream;
         * the close follows before the peer's close is reported. */
        ASSERT_EQ(tcp->recv(&h, 0, sizeof buf, buf, ioDone, &end), ZQ_RSNoError);
        EXPECT_EQ(state(h)->eos, 1);
    }
    ASSERT_EQ(tcp->close(&h), ZQ_RSNoError);
    EXPECT_EQ(_ZQ_Engine_TcpClosingCount(), 0u);
    if (c.readEnd) {
        ASSERT_TRUE(runUntil([&] { return end.done; }));
        EXPECT_EQ(end.bytes, 0u);
    }
    EXPECT_EQ(peerRead(peer), "");
    /* The engine's socket is gone: the peer's data now meets no reader. */
    EXPECT_EQ(liveSockets(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Cases, TcpQuietCloseTest,
                         ::testing::Values(QuietCloseCase{"NothingUnread", false, false, false},
                                           QuietCloseCase{"EverythingRead", false, false, true},
                                           QuietCloseCase{"PeerEndedUnseen", true, false, false},
                                           QuietCloseCase{"PeerEndedAndRead", true, true, true}),
                         [](const ::testing::TestParamInfo<QuietCloseCase> &p) { return p.param.name; });

/* A completion delivered by a peer's close closes the socket itself and
 * opens a new one, which gets the freed socket number: the close that
 * delivered the completion must leave that new socket alone. */
struct CloseInsideCase {
    const char *name;
    bool fromReceive;  // else from the close notification
};

class TcpCloseInsideTest : public TcpTest, public ::testing::WithParamInterface<CloseInsideCase> {};

TEST_P(TcpCloseInsideTest, ClosingInsideACloseCompletionHappensOnce)
{
    ZQ_Res_Handle h;
    int peer;
    enginePair(&h, &peer);
    int oldSocket = state(h)->socket;
    IoResult received, closed;
    char buf[16];
    ZQ_Res_Handle fresh = {0, 0};
    ZQ_RS closedInside = ZQ_RSInternalInconsistency;
    auto closeAndReopen = [&] {
        closedInside = tcp->close(&h);
        EXPECT_EQ(tcp->socket(&fresh), ZQ_RSNoError);
    };
    ASSERT_EQ(tcp->closeRegister(&h, closeNoted, &closed), ZQ_RSNoError);
    if (GetParam().fromReceive) {
        ASSERT_EQ(tcp->recv(&h, 0, sizeof buf, buf, ioDone, &received), ZQ_RSNoError);
        received.then = closeAndReopen;
    } else {
        closed.then = closeAndReopen;
    }
    peerClose(peer);
    /* Every lower number taken, so that the new socket gets the old one's. */
    for (int fd; (fd = ::socket(AF_INET, SOCK_STREAM, 0)) >= 0;) {
        plain.push_back(fd);
        if (fd > oldSocket)
            break;
    }
    ASSERT_TRUE(runUntil([&] { return closedInside != ZQ_RSInternalInconsistency; }));
    EXPECT_EQ(closedInside, ZQ_RSNoError);
    EXPECT_TRUE(isNull(h));
    /* The close inside disarmed the notification. */
    EXPECT_EQ(closed.calls, GetParam().fromReceive ? 0 : 1);

    ZQ_Engine_TcpSockState *st = state(fresh);
    ASSERT_NE(st, nullptr);
    EXPECT_EQ(st->socket, oldSocket);
    EXPECT_NE(fcntl(st->socket, F_GETFD), -1) << "the new socket was closed";
    EXPECT_EQ(liveSockets(), 1u);
    ZQ_IP_Address any = loopback(0);
    EXPECT_EQ(tcp->bind(&fresh, &any), ZQ_RSNoError);
    EXPECT_EQ(tcp->close(&fresh), ZQ_RSNoError);
}

INSTANTIATE_TEST_SUITE_P(Completions, TcpCloseInsideTest,
                         ::testing::Values(CloseInsideCase{"Receive", true}, CloseInsideCase{"Notification", false}),
                         [](const ::testing::TestParamInfo<CloseInsideCase> &p) { return p.param.name; });

TEST_F(TcpTest, AcceptedConnectionThatCannotBeRegisteredIsClosed)
{
    ZQ_Res_Handle l;
    uint16_t port = listenOn(&l);
    Accepted acc;
    ASSERT_EQ(tcp->accept(&l, acceptDone, &acc), ZQ_RSNoError);
    /* A socket whose number is freed behind the engine's back: the next
     * accepted connection gets that number, which the registry holds
     * already. */
    ZQ_Res_Handle stale;
    ASSERT_EQ(tcp->socket(&stale), ZQ_RSNoError);
    int peer = ::socket(AF_INET, SOCK_STREAM, 0);
    plain.push_back(peer);
    int staleSocket = state(stale)->socket;
    ::close(staleSocket);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::connect(peer, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_TRUE(runUntil([] { return findAlert("TCP", 45) != nullptr; }));
    EXPECT_EQ(findAlert("TCP", 45)->params, (std::vector<std::string>{ZQ_RS_ToString(ZQ_RSAlreadyExists)}));
    EXPECT_TRUE(acc.handles.empty());
    std::string seen = peerRead(peer);
    EXPECT_TRUE(seen == "" || seen == "<error>") << seen;
    EXPECT_EQ(liveSockets(), 2u);
    EXPECT_EQ(tcp->close(&stale), ZQ_RSNoError);
    EXPECT_EQ(tcp->close(&l), ZQ_RSNoError);
}

TEST_F(TcpTest, StartReadsTheMonitorKeysAndRegistersTheTexts)
{
    uint8_t on = 1;
    EXPECT_TRUE(ZQ_Engine_ConfigGetBool("/engine/tcp/monitor_address", &on));
    EXPECT_EQ(on, 0);
    EXPECT_EQ(_ZQ_Engine_TcpMonitor()->monitorAddress, 0);
    const ZQ_WCHAR *text = ZQ_Engine_LangStringGet("en", 0, 0);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u16string(text), u"New IP address '%1'");
    text = ZQ_Engine_LangStringGet("en", 0, 1);
    ASSERT_NE(text, nullptr);
    EXPECT_EQ(std::u16string(text), u"System");
}

TEST_F(TcpTest, EveryOperationNeedsTheStart)
{
    ASSERT_EQ(_ZQ_Engine_TcpLibStop(), ZQ_RSNoError);
    ZQ_Res_Handle h = {0, 0};
    ZQ_IP_Address a = loopback(0);
    IoResult r;
    char buf[4];
    EXPECT_EQ(tcp->socket(&h), ZQ_RSNotInitialized);
    EXPECT_EQ(tcp->bind(&h, &a), ZQ_RSNotInitialized);
    EXPECT_EQ(tcp->listen(&h, 1), ZQ_RSNotInitialized);
    EXPECT_EQ(tcp->connect(&h, &a, opDone, &r), ZQ_RSNotInitialized);
    EXPECT_EQ(tcp->recv(&h, 0, sizeof buf, buf, ioDone, &r), ZQ_RSNotInitialized);
    EXPECT_EQ(tcp->send(&h, 1, buf, ioDone, &r), ZQ_RSNotInitialized);
    EXPECT_EQ(tcp->close(&h), ZQ_RSNotInitialized);
    ASSERT_EQ(_ZQ_Engine_TcpLibStart(), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_TcpProviderGet(), tcp);
}

TEST_F(TcpTest, StopWithOpenSocketsKeepsTheComponent)
{
    ZQ_Res_Handle h;
    ASSERT_EQ(tcp->socket(&h), ZQ_RSNoError);
    EXPECT_EQ(_ZQ_Engine_TcpLibStop(), ZQ_RSInUse);
    ZQ_IP_Address a = loopback(0);
    EXPECT_EQ(tcp->bind(&h, &a), ZQ_RSNoError);
    EXPECT_EQ(tcp->close(&h), ZQ_RSNoError);
}

}  // namespace
