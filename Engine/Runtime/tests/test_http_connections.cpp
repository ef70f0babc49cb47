/* The HTTP server's connections over real sockets on 127.0.0.1: the head's
 * deadline from its first byte (on the virtual clock), the cap on open
 * connections, more connections than the first size of the socket registry,
 * and the listen backlog as the kernel reports it. */
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/tcp.h>
#include <sys/resource.h>

#include "http_heads.h"
#include "http_test.h"
#include "zq_ossocket.h"
#include "http_server_internal.h"

namespace {

class HttpConnectionTest : public HttpTest {
protected:
    static int64_t msSince(const ZQ_Time &start)
    {
        ZQ_Time now;
        ZQ_Engine_ClockNow(&now);
        return (static_cast<int64_t>(now.secs) - start.secs) * 1000 + (now.msecs - start.msecs) / 1000;
    }
    /* A request on a connection of its own, answered while other
     * connections stay open. */
    std::string ask(const std::string &request)
    {
        int fd = connectClient();
        sendAll(fd, request);
        EXPECT_TRUE(runUntil([fd] { return serverClosed(fd); }));
        return readAll(fd);
    }
    /* A partial head on each of n new connections; runs until the server
     * has read them all. */
    std::vector<int> partialHeads(int n)
    {
        std::vector<int> fds;
        for (int i = 0; i < n; i++) {
            fds.push_back(connectClient());
            sendAll(fds.back(), "GET /t/slow HTTP/1.0\r\n");
        }
        uint32_t want = static_cast<uint32_t>(n);
        EXPECT_TRUE(runUntil([want] {
            uint32_t reading = 0;
            ZQ_Res_Handle h;
            void *payload = nullptr, *next = nullptr;
            while (ZQ_Res_Walk(ZQ_RES_TYPE_HTTP_CONNECTION, &h, &payload, &next) == ZQ_RSNoError)
                reading += static_cast<ZQ_Engine_HTTPConnection *>(payload)->reqUsed > 0 ? 1 : 0;
            return reading == want;
        }));
        return fds;
    }
};

/* Sends the parts of a request at their times (milliseconds of the
 * dispatcher's clock after the start). */
struct Trickle {
    int fd;
    std::vector<std::pair<int32_t, std::string>> parts;
    size_t next = 0;
    ZQ_Res_Handle timer = {0, 0};
};

ZQ_RS trickleAfter(Trickle *t, int32_t ms);

void trickleNext(void *tag)
{
    auto *t = static_cast<Trickle *>(tag);
    t->timer = {0, 0};
    http_client::sendAll(t->fd, t->parts[t->next].second);
    int32_t at = t->parts[t->next].first;
    if (++t->next < t->parts.size())
        trickleAfter(t, t->parts[t->next].first - at);
}

ZQ_RS trickleAfter(Trickle *t, int32_t ms)
{
    return ZQ_Engine_TimerCreate(ms / 1000, (ms % 1000) * 1000, trickleNext, t, &t->timer);
}

TEST_F(HttpConnectionTest, HeadMustBeCompleteWithinTheTimeoutOfItsFirstByte)
{
    ZQ_Engine_ClockVirtual(TRUE);
    script = [](const Call &c) { answerText(c, u"ok"); };
    const std::string request = "GET /t/x HTTP/1.0\r\nAccept: text/html\r\n\r\n";
    std::vector<std::pair<int32_t, std::string>> trickled;
    for (size_t i = 0; i < request.size(); i++)
        trickled.emplace_back(static_cast<int32_t>(i) * 3000, request.substr(i, 1));
    struct Case {
        const char *name;
        std::vector<std::pair<int32_t, std::string>> parts;
        bool served;
        int64_t closedAfterMs; /* of the first byte, when not served */
    } cases[] = {
        {"three parts within 4 s", {{0, "GET /t/x HT"}, {2000, "TP/1.0\r\nAccept: text/html\r\n"}, {4000, "\r\n"}},
         true, 0},
        {"first byte after 4 s, the rest 4 s later",
         {{4000, "GET /t/x HTTP/1.0\r\n"}, {8000, "Accept: text/html\r\n\r\n"}},
         true, 0},
        {"a byte every 3 s", trickled, false, 5000},
        {"first byte after 4 s, the rest 6 s later", {{4000, "GET /t/x HTTP/1.0\r\n"}, {10000, "\r\n"}}, false, 5000},
    };
    for (Case &c : cases) {
        ZQ_Time start;
        ZQ_Engine_ClockNow(&start);
        int fd = connectClient();
        Trickle t{fd, c.parts};
        ASSERT_EQ(trickleAfter(&t, c.parts[0].first), ZQ_RSNoError);
        ASSERT_TRUE(runUntil([fd] { return serverClosed(fd); })) << c.name;
        int64_t ms = msSince(start) - c.parts[0].first;
        std::string r = readAll(fd);
        if (c.served) {
            EXPECT_EQ(body(r), "ok") << c.name;
        } else {
            EXPECT_EQ(r, "") << c.name;
            EXPECT_GE(ms, c.closedAfterMs) << c.name;
            EXPECT_LT(ms, c.closedAfterMs + 100) << c.name;
        }
        ASSERT_TRUE(runUntil([] { return used(ZQ_RES_TYPE_HTTP_CONNECTION) == 0; })) << c.name;
        /* What was still to be sent stays unsent. */
        if (t.timer.l1 != 0 || t.timer.l2 != 0)
            ZQ_Engine_TimerDestroy(&t.timer);
    }
}

class HttpCapTest : public HttpConnectionTest {
protected:
    void SetUp() override
    {
        httpInts = {{"/engine/http/connections_max", 3}};
        HttpConnectionTest::SetUp();
    }
};

TEST_F(HttpCapTest, AtTheCapTheOldestConnectionStillReadingItsHeadEnds)
{
    script = [](const Call &c) { answerText(c, u"ok"); };
    std::vector<int> slow = partialHeads(3);
    ASSERT_EQ(used(ZQ_RES_TYPE_HTTP_CONNECTION), 3u);
    /* A fourth client is served; the oldest slow one goes, unanswered. */
    EXPECT_EQ(body(ask("GET /t/x HTTP/1.0\r\nAccept: text/html\r\n\r\n")), "ok");
    EXPECT_TRUE(serverClosed(slow[0]));
    EXPECT_EQ(readAll(slow[0]), "");
    EXPECT_FALSE(serverClosed(slow[1]));
    EXPECT_FALSE(serverClosed(slow[2]));
    /* The others are still served when their heads are complete. */
    sendAll(slow[1], "Accept: text/html\r\n\r\n");
    ASSERT_TRUE(runUntil([&] { return serverClosed(slow[1]); }));
    EXPECT_EQ(body(readAll(slow[1])), "ok");
    EXPECT_FALSE(serverClosed(slow[2]));
}

/* With none reading its head, the new connection is told to come back
 * (503 with Retry-After, its request unread) and ends; the others stay. */
TEST_F(HttpCapTest, AtTheCapWithNoHeadReaderTheNewConnectionIsToldToComeBack)
{
    std::vector<Call> held;
    script = [&held](const Call &c) { held.push_back(c); };
    std::vector<int> busy;
    for (int i = 0; i < 3; i++) {
        busy.push_back(connectClient());
        sendAll(busy.back(), "GET /t/x HTTP/1.0\r\nAccept: text/html\r\n\r\n");
    }
    ASSERT_TRUE(runUntil([&] { return held.size() == 3; }));
    int late = connectClient();
    sendAll(late, "GET /t/x HTTP/1.0\r\n");
    ASSERT_TRUE(runUntil([late] { return serverClosed(late); }));
    const std::string told = readAll(late);
    EXPECT_EQ(told.substr(0, 12), "HTTP/1.0 503") << told;
    EXPECT_EQ(header(told, "Retry-After"), "5") << told;
    EXPECT_EQ(body(told), "The service is busy: try again in a few seconds.");
    EXPECT_EQ(used(ZQ_RES_TYPE_HTTP_CONNECTION), 3u);
    /* The busy ones are answered as usual, one after the other. */
    for (size_t i = 0; i < held.size(); i++) {
        answerText(held[i], u"late");
        int fd = busy[i];
        ASSERT_TRUE(runUntil([fd] { return serverClosed(fd); }));
        EXPECT_EQ(body(readAll(fd)), "late");
    }
}

class HttpCapOfOneTest : public HttpConnectionTest {
protected:
    void SetUp() override
    {
        httpInts = {{"/engine/http/connections_max", 1}};
        HttpConnectionTest::SetUp();
    }
};

TEST_F(HttpCapOfOneTest, AConnectionPushedOutJustAsItsBytesArriveIsGoneForGood)
{
    script = [](const Call &c) { answerText(c, u"ok"); };
    for (int round = 0; round < 20; round++) {
        /* The listener hands a connection over with its first bytes. */
        int first = connectClient();
        sendAll(first, "G");
        ASSERT_TRUE(runUntil([] { return used(ZQ_RES_TYPE_HTTP_CONNECTION) == 1; }));
        /* The rest of its bytes and the next connection reach the server
         * together: the receive may have completed (its completion waiting
         * to run) when the next accept pushes the connection out. */
        sendAll(first, "ET /t/x HTTP/1.0\r\nAccept: text/html\r\n\r\n");
        int second = connectClient();
        sendAll(second, "GET /t/x HTTP/1.0\r\nAccept: text/html\r\n\r\n");
        ASSERT_TRUE(runUntil([&] { return serverClosed(first) && serverClosed(second); }));
        ASSERT_TRUE(runUntil([] { return used(ZQ_RES_TYPE_HTTP_CONNECTION) == 0; }));
        std::string a = readAll(first), b = readAll(second);
        /* One of them is served; the other ends unanswered, unless the first
         * was served before the second came. */
        EXPECT_TRUE(body(b) == "ok" || body(a) == "ok") << round;
        EXPECT_TRUE(a.empty() || body(a) == "ok") << round;
    }
}

TEST_F(HttpConnectionTest, MoreConnectionsThanTheSocketRegistryWasMadeFor)
{
    const int n = ZQ_ENGINE_TCP_DEF_SOCK_MAX + 100;
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    const rlim_t needed = 3 * n;
    if (limit.rlim_cur < needed) {
        if (limit.rlim_max < needed)
            GTEST_SKIP() << "the descriptor limit is too low: " << limit.rlim_max;
        rlimit raised = limit;
        raised.rlim_cur = needed;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
    }
    /* The cap follows the limit in force when the server starts. */
    ASSERT_EQ(_ZQ_Engine_HTTPLibStop(), ZQ_RSNoError);
    ASSERT_EQ(_ZQ_Engine_HTTPLibStart(), ZQ_RSNoError);
    port = listenerPort();
    ZQ_Engine_ClockVirtual(TRUE);
    script = [](const Call &c) { answerText(c, u"ok"); };
    std::vector<int> slow = partialHeads(n);
    EXPECT_EQ(used(ZQ_RES_TYPE_HTTP_CONNECTION), static_cast<uint32_t>(n));
    EXPECT_EQ(body(ask("GET /t/x HTTP/1.0\r\nAccept: text/html\r\n\r\n")), "ok");
    for (int fd : slow)
        EXPECT_FALSE(serverClosed(fd));
    if (limit.rlim_cur < needed) {
        for (int fd : clients)
            ::close(fd);
        clients.clear();
        ASSERT_TRUE(runUntil([] { return used(ZQ_RES_TYPE_HTTP_CONNECTION) == 0; }));
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

/* Each connection counts for two descriptors (its socket and a
 * download's file): by default the connections hold at most three quarters
 * of the limit. */
TEST(HttpConnectionCap, ConfiguredElseThreeEighthsOfTheDescriptorLimit)
{
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    EXPECT_EQ(httpHeadsCapOf(7), 7u);
    EXPECT_EQ(httpHeadsCapOf(0), (limit.rlim_cur - limit.rlim_cur / 4) / 2);
    EXPECT_EQ(httpHeadsCapOf(-1), httpHeadsCapOf(0));
    if (limit.rlim_cur >= 1000) {
        rlimit lower = limit;
        lower.rlim_cur = 1000;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &lower), 0);
        EXPECT_EQ(httpHeadsCapOf(0), 375u);
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
}

/* The backlog of the TCP listener on the port, as the kernel's socket
 * diagnostics report it (-1 when not found). */
int listenBacklog(uint16_t port)
{
    int fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0)
        return -1;
    struct {
        nlmsghdr head;
        inet_diag_req_v2 req;
    } msg{};
    msg.head.nlmsg_len = sizeof msg;
    msg.head.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    msg.head.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    msg.req.sdiag_family = AF_INET;
    msg.req.sdiag_protocol = IPPROTO_TCP;
    msg.req.idiag_states = 1u << TCP_LISTEN;
    int backlog = -1;
    if (send(fd, &msg, sizeof msg, 0) == static_cast<ssize_t>(sizeof msg)) {
        alignas(nlmsghdr) char buf[16384];
        for (bool done = false; !done;) {
            ssize_t n = recv(fd, buf, sizeof buf, 0);
            if (n <= 0)
                break;
            int left = static_cast<int>(n);
            for (auto *h = reinterpret_cast<nlmsghdr *>(buf); NLMSG_OK(h, left); h = NLMSG_NEXT(h, left)) {
                if (h->nlmsg_type == NLMSG_DONE || h->nlmsg_type == NLMSG_ERROR) {
                    done = true;
                    break;
                }
                auto *m = static_cast<inet_diag_msg *>(NLMSG_DATA(h));
                if (ntohs(m->id.idiag_sport) == port)
                    backlog = static_cast<int>(m->idiag_wqueue);
            }
        }
    }
    close(fd);
    return backlog;
}

TEST_F(HttpConnectionTest, ListenBacklogIsTheSystemsMaximum)
{
    int somaxconn = 0;
    std::ifstream("/proc/sys/net/core/somaxconn") >> somaxconn;
    ASSERT_GT(somaxconn, 5);
    EXPECT_EQ(ZQ_OS_SocketBacklogMax(), somaxconn);
    EXPECT_EQ(listenBacklog(port), somaxconn);
}

}  // namespace
