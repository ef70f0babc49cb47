/* The socket layer on its own: which notifications readiness turns into,
 * and when they are re-enabled. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <vector>

#include "zq_ossocket.h"
#include "zq_oswait.h"
#include "zq_status.h"

namespace {

// Drives the socket layer over real loopback TCP connections and records the notifications it
// posts as window messages. The fixture hands its Recorder to a window, whose procedure appends
// every kMsg message to the notes. Tests alternate socket calls with two loops that dispatch
// messages: waitFor runs until a condition holds, and pumpNow drains what is ready so that a
// surplus notification would show up. The pair helper clears the notes once both ends are
// connected, so the counts that follow start at zero. The last test checks the error mapping
// without opening a socket.
constexpr uint32_t kMsg = ZQ_WM_USER + 1;
constexpr uint32_t kAll = ZQ_FD_READ | ZQ_FD_WRITE | ZQ_FD_ACCEPT | ZQ_FD_CONNECT | ZQ_FD_CLOSE;

struct Note {
    int sock;
    uint32_t event;
    int error;
};

// Passed to the window as its context. The callback runs inside message dispatch, so a test can
// call back into the layer while later messages are still queued.
struct Recorder {
    std::vector<Note> notes;
    std::function<void(const Note &)> onNote;
};

intptr_t record(ZQ_OS_Window *, void *context, uint32_t msg, uintptr_t wParam, intptr_t lParam)
{
    auto *r = static_cast<Recorder *>(context);
    if (msg != kMsg)
        return 0;
    // The message carries the socket in wParam, and both the event and its error packed into
    // lParam.
    Note n{static_cast<int>(wParam), ZQ_OS_SOCKET_EVENT(lParam), ZQ_OS_SOCKET_ERROR(lParam)};
    r->notes.push_back(n);
    if (r->onNote)
        r->onNote(n);
    return 0;
}

class SocketLayerTest : public ::testing::Test {
protected:
    Recorder rec;
    ZQ_OS_Window *window = nullptr;
    std::vector<int> socks;

    void SetUp() override { ASSERT_EQ(ZQ_OS_WindowCreate(record, &rec, &window), ZQ_RSNoError); }
    void TearDown() override
    {
        // Sockets go before the window because they are selected on it. Slots cleared by forget
        // hold -1 here.
        for (int s : socks)
            ZQ_OS_SocketClose(s);
        ZQ_OS_WindowDestroy(window);
        ZQ_OS_WaitReset();
    }

    int track(int s)
    {
        socks.push_back(s);
        return s;
    }
    // Needed after a test closes a socket itself: the system may give the same number to a new
    // descriptor, and closing it again in TearDown would hit that one.
    void forget(int s)
    {
        for (auto &t : socks)
            if (t == s)
                t = -1;
    }

    /* Dispatches what is ready now, without waiting. Readiness that keeps
     * the wait awake without being taken fails the test. */
    void pumpNow()
    {
        int rounds = 0;
        while (ZQ_OS_Wait(nullptr, 0, 0) == ZQ_OS_WAIT_INPUT) {
            // The fiftieth wake fails, after 49 rounds of dispatch. The assertion leaves only this
            // helper, not the calling test.
            ASSERT_LT(++rounds, 50) << "the wait keeps waking";
            ZQ_OS_MessagesDispatch();
        }
    }
    /* Waits (at most two seconds) until pred holds. */
    bool waitFor(const std::function<bool()> &pred)
    {
        // The deadline is fixed once, so each wait gets only the time remaining, and frequent
        // wakes cannot stretch the limit.
        auto end = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        // The condition is tested before any wait, so notes recorded earlier satisfy it at once.
        // To wait for a repeat, compare a count instead of using has.
        while (!pred()) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                return false;
            if (ZQ_OS_Wait(nullptr, 0, static_cast<int32_t>(left.count())) == ZQ_OS_WAIT_INPUT)
                ZQ_OS_MessagesDispatch();
        }
        return true;
    }
    // Compares the event for equality, not as a mask, so each note counts towards one event only.
    size_t count(int sock, uint32_t event) const
    {
        size_t n = 0;
        for (const auto &note : rec.notes)
            n += note.sock == sock && note.event == event;
        return n;
    }
    bool has(int sock, uint32_t event) const { return count(sock, event) > 0; }

    /* A listener on 127.0.0.1 and an ephemeral port. */
    int listener(uint16_t *port)
    {
        int l = -1;
        EXPECT_EQ(ZQ_OS_SocketCreate(&l), 0);
        track(l);
        // Zero initialisation leaves the port at 0, which asks the system to choose a free one;
        // the local address read back below supplies the actual number.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(ZQ_OS_SocketBind(l, &a), 0);
        EXPECT_EQ(ZQ_OS_SocketListen(l, 8), 0);
        EXPECT_EQ(ZQ_OS_SocketLocalAddress(l, &a), 0);
        *port = ntohs(a.sin_port);
        EXPECT_EQ(ZQ_OS_SocketSelect(l, window, kMsg, ZQ_FD_ACCEPT), 0);
        return l;
    }

    /* A connected pair made through the layer: client and accepted side,
     * both selected for everything and their first notifications taken. */
    /* A connected pair whose client has sent "abc". */
    void pairWithAbc(int *client, int *server)
    {
        pair(client, server);
        uint32_t n = 0;
        ASSERT_EQ(ZQ_OS_SocketSend(*client, "abc", 3, &n), 0);
    }

    /* The server reads the "abc" waiting for it; then, with the stream
     * ended, its close is posted once. */
    void readAbcThenTheCloseComesOnce(int s)
    {
        char buf[16];
        uint32_t n = 0;
        // The receive comes first because the close is held back while data is unread. The peer
        // must already have ended its stream, or the wait below times out.
        ASSERT_EQ(ZQ_OS_SocketRecv(s, buf, sizeof buf, &n), 0);
        EXPECT_EQ(n, 3u);
        ASSERT_TRUE(waitFor([&] { return has(s, ZQ_FD_CLOSE); }));
        pumpNow();
        EXPECT_EQ(count(s, ZQ_FD_CLOSE), 1u);
    }

    void pair(int *client, int *server)
    {
        uint16_t port = 0;
        int l = listener(&port);
        ASSERT_EQ(ZQ_OS_SocketCreate(client), 0);
        track(*client);
        // Selected before connecting, so that the CONNECT and first WRITE notifications cannot be
        // missed.
        ASSERT_EQ(ZQ_OS_SocketSelect(*client, window, kMsg, kAll), 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        int rc = ZQ_OS_SocketConnect(*client, &a);
        // The connection may complete at once or still be in progress; the wait below covers both.
        ASSERT_TRUE(rc == 0 || rc == EWOULDBLOCK) << rc;
        ASSERT_TRUE(waitFor([&] { return has(l, ZQ_FD_ACCEPT) && has(*client, ZQ_FD_WRITE); }));
        sockaddr_in peer{};
        ASSERT_EQ(ZQ_OS_SocketAccept(l, server, &peer), 0);
        track(*server);
        EXPECT_EQ(ntohl(peer.sin_addr.s_addr), INADDR_LOOPBACK);
        ASSERT_EQ(ZQ_OS_SocketSelect(*server, window, kMsg, ZQ_FD_READ | ZQ_FD_WRITE | ZQ_FD_CLOSE), 0);
        ASSERT_TRUE(waitFor([&] { return has(*server, ZQ_FD_WRITE); }));
        // Takes any remaining first notifications before the notes are cleared, so a WRITE seen
        // later is a new one.
        pumpNow();
        rec.notes.clear();
    }
};

TEST_F(SocketLayerTest, ConnectIsFollowedByOneWrite)
{
    uint16_t port = 0;
    int l = listener(&port);
    int c = -1;
    ASSERT_EQ(ZQ_OS_SocketCreate(&c), 0);
    track(c);
    ASSERT_EQ(ZQ_OS_SocketSelect(c, window, kMsg, kAll), 0);
    /* Neither connected nor listening: nothing to report. */
    pumpNow();
    EXPECT_TRUE(rec.notes.empty());
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rc = ZQ_OS_SocketConnect(c, &a);
    ASSERT_TRUE(rc == 0 || rc == EWOULDBLOCK) << rc;
    ASSERT_TRUE(waitFor([&] { return has(c, ZQ_FD_WRITE) && has(l, ZQ_FD_ACCEPT); }));
    pumpNow();
    std::vector<uint32_t> client;
    for (const auto &n : rec.notes)
        if (n.sock == c)
            client.push_back(n.event);
    // Comparing the whole sequence checks order as well as number: CONNECT must come before WRITE,
    // and neither may repeat.
    EXPECT_EQ(client, (std::vector<uint32_t>{ZQ_FD_CONNECT, ZQ_FD_WRITE}));
    EXPECT_EQ(count(l, ZQ_FD_ACCEPT), 1u);
}

TEST_F(SocketLayerTest, ReadIsPostedOnceUntilAReceive)
{
    int c, s;
    // An ASSERT inside a helper returns only from that helper; this wrapper is what stops the test
    // before it uses the sockets.
    ASSERT_NO_FATAL_FAILURE(pairWithAbc(&c, &s));
    uint32_t n = 0;
    ASSERT_TRUE(waitFor([&] { return has(s, ZQ_FD_READ); }));
    // More data arrives while the first READ is still unanswered by a receive, which must not post
    // a second one.
    ASSERT_EQ(ZQ_OS_SocketSend(c, "def", 3, &n), 0);
    pumpNow();
    EXPECT_EQ(count(s, ZQ_FD_READ), 1u);
    char buf[16];
    ASSERT_EQ(ZQ_OS_SocketRecv(s, buf, 2, &n), 0);
    EXPECT_EQ(n, 2u);
    /* Data is left: the receive re-enabled the notification. */
    ASSERT_TRUE(waitFor([&] { return count(s, ZQ_FD_READ) == 2; }));
    // Six bytes were sent and two taken, so "cdef" remains.
    ASSERT_EQ(ZQ_OS_SocketRecv(s, buf, sizeof buf, &n), 0);
    EXPECT_EQ(n, 4u);
    // An empty but open stream gives EWOULDBLOCK, whereas an ended one gives success with zero
    // bytes.
    EXPECT_EQ(ZQ_OS_SocketRecv(s, buf, sizeof buf, &n), EWOULDBLOCK);
    pumpNow();
    EXPECT_EQ(count(s, ZQ_FD_READ), 2u);
    EXPECT_FALSE(has(s, ZQ_FD_CLOSE));
}

TEST_F(SocketLayerTest, EndOfStreamWaitsForUnreadData)
{
    int c, s;
    ASSERT_NO_FATAL_FAILURE(pairWithAbc(&c, &s));
    ASSERT_EQ(ZQ_OS_SocketShutdown(c, SHUT_WR), 0);
    ASSERT_TRUE(waitFor([&] { return has(s, ZQ_FD_READ); }));
    pumpNow();
    EXPECT_FALSE(has(s, ZQ_FD_CLOSE));
    ASSERT_NO_FATAL_FAILURE(readAbcThenTheCloseComesOnce(s));
    for (const auto &note : rec.notes) {
        if (note.sock == s && note.event == ZQ_FD_CLOSE) {
            EXPECT_EQ(note.error, 0);
        }
    }
    char buf[16];
    uint32_t n = 0;
    // Reading past the end succeeds with zero bytes, and this further receive must not bring the
    // close back.
    EXPECT_EQ(ZQ_OS_SocketRecv(s, buf, sizeof buf, &n), 0);
    EXPECT_EQ(n, 0u);
    pumpNow();
    EXPECT_EQ(count(s, ZQ_FD_CLOSE), 1u);
}

TEST_F(SocketLayerTest, HangUpBehindUnreadDataStaysQuietUntilRead)
{
    int c, s;
    ASSERT_NO_FATAL_FAILURE(pairWithAbc(&c, &s));
    ASSERT_TRUE(waitFor([&] { return has(s, ZQ_FD_READ); }));
    /* Both directions end while the data is unread: poll reports a hang-up
     * whatever is asked, and nothing may be posted yet. */
    ASSERT_EQ(ZQ_OS_SocketShutdown(s, SHUT_WR), 0);
    ASSERT_EQ(ZQ_OS_SocketShutdown(c, SHUT_WR), 0);
    // Also proves that the hang-up does not keep waking the wait, since pumpNow fails if it never
    // runs dry.
    pumpNow();
    EXPECT_FALSE(has(s, ZQ_FD_CLOSE));
    ASSERT_NO_FATAL_FAILURE(readAbcThenTheCloseComesOnce(s));
}

TEST_F(SocketLayerTest, WriteComesBackOnlyAfterABlockedSend)
{
    int c, s;
    pair(&c, &s);
    // A small send buffer makes the loop below fill up sooner.
    int small = 4096;
    setsockopt(c, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    std::vector<char> block(65536, 'x');
    uint32_t n = 0;
    size_t sent = 0;
    int rc;
    // Nobody reads on the server side, so the buffers fill and the loop ends. That final refused
    // send is what makes a later WRITE due.
    while ((rc = ZQ_OS_SocketSend(c, block.data(), static_cast<uint32_t>(block.size()), &n)) == 0)
        sent += n;
    ASSERT_EQ(rc, EWOULDBLOCK);
    pumpNow();
    EXPECT_FALSE(has(c, ZQ_FD_WRITE));
    size_t got = 0;
    // The condition does the draining itself, because the client gets room only as the server
    // reads. The block is reused as a receive buffer; its contents no longer matter.
    ASSERT_TRUE(waitFor([&] {
        while (ZQ_OS_SocketRecv(s, block.data(), static_cast<uint32_t>(block.size()), &n) == 0 && n > 0)
            got += n;
        return has(c, ZQ_FD_WRITE);
    }));
    pumpNow();
    EXPECT_EQ(count(c, ZQ_FD_WRITE), 1u);
    EXPECT_GT(sent, 0u);
}

TEST_F(SocketLayerTest, ResetIsACloseWithItsError)
{
    int c, s;
    pair(&c, &s);
    // Lingering switched on with a zero timeout makes close reset the connection instead of ending
    // it in order.
    linger hard{1, 0};
    ASSERT_EQ(setsockopt(c, SOL_SOCKET, SO_LINGER, &hard, sizeof hard), 0);
    ASSERT_EQ(ZQ_OS_SocketClose(c), 0);
    forget(c);
    ASSERT_TRUE(waitFor([&] { return has(s, ZQ_FD_CLOSE); }));
    for (const auto &note : rec.notes) {
        if (note.event == ZQ_FD_CLOSE) {
            // A reset arrives as the same CLOSE event as an orderly end, which carries error 0;
            // only the error tells them apart.
            EXPECT_EQ(note.error, ECONNRESET);
        }
    }
    pumpNow();
    EXPECT_EQ(count(s, ZQ_FD_CLOSE), 1u);
}

TEST_F(SocketLayerTest, CloseTakesBackQueuedNotifications)
{
    int c, s;
    ASSERT_NO_FATAL_FAILURE(pairWithAbc(&c, &s));
    /* Selecting again with data waiting posts WRITE and READ together; the
     * first closes the socket, so the second must not arrive. */
    rec.onNote = [&](const Note &note) {
        // The client is selected on the same window, so its notifications must not trigger the
        // close.
        if (note.sock == s) {
            ZQ_OS_SocketClose(s);
            forget(s);
        }
    };
    ASSERT_EQ(ZQ_OS_SocketSelect(s, window, kMsg, ZQ_FD_READ | ZQ_FD_WRITE | ZQ_FD_CLOSE), 0);
    ASSERT_TRUE(waitFor([&] { return !rec.notes.empty(); }));
    pumpNow();
    /* (The client hears of the close with its unread data as a reset.) */
    EXPECT_EQ(count(s, ZQ_FD_READ) + count(s, ZQ_FD_WRITE) + count(s, ZQ_FD_CLOSE), 1u);
}

TEST_F(SocketLayerTest, SendAfterShutdownIsNoSignal)
{
    int c, s;
    pair(&c, &s);
    ASSERT_EQ(ZQ_OS_SocketShutdown(c, SHUT_WR), 0);
    uint32_t n = 0;
    /* Without MSG_NOSIGNAL this would raise SIGPIPE and end the test. */
    int rc = ZQ_OS_SocketSend(c, "x", 1, &n);
    EXPECT_EQ(rc, EPIPE);
    EXPECT_EQ(ZQ_OS_SocketStatus(rc), ZQ_RSDisconnected);
    EXPECT_TRUE(ZQ_OS_SocketErrorEndsStream(rc));
}

TEST(SocketStatusTest, OneTableForEverySystemError)
{
    struct Case {
        int error;
        ZQ_RS status;
        // Kept apart from the status because one does not follow from the other: ECONNRESET and
        // ETIMEDOUT both map to ZQ_RSDisconnected, but only the former ends the stream.
        bool endsStream;
    };
    const Case cases[] = {
        {0, ZQ_RSNoError, false},
        {EBADF, ZQ_RSDisconnected, false},
        {ENOTSOCK, ZQ_RSDisconnected, false},
        {ECONNABORTED, ZQ_RSDisconnected, true},
        {ECONNRESET, ZQ_RSDisconnected, true},
        {ESHUTDOWN, ZQ_RSDisconnected, true},
        {EPIPE, ZQ_RSDisconnected, true},
        {ETIMEDOUT, ZQ_RSDisconnected, false},
        {EACCES, ZQ_RSNotAllowed, false},
        {EPERM, ZQ_RSNotAllowed, false},
        {EFAULT, ZQ_RSInvalidParameter, false},
        {EINVAL, ZQ_RSInvalidParameter, false},
        {ENOBUFS, ZQ_RSTooMany, false},
        {ENOMEM, ZQ_RSTooMany, false},
        {EDQUOT, ZQ_RSTooMany, false},
        {ECONNREFUSED, ZQ_RSOSCallFailed, false},
        {EADDRINUSE, ZQ_RSOSCallFailed, false},
        {EHOSTUNREACH, ZQ_RSOSCallFailed, false},
        {EMFILE, ZQ_RSOSCallFailed, false},
    };
    for (const auto &c : cases) {
        // The error number is printed on failure to identify the row.
        EXPECT_EQ(ZQ_OS_SocketStatus(c.error), c.status) << c.error;
        EXPECT_EQ(ZQ_OS_SocketErrorEndsStream(c.error) != FALSE, c.endsStream) << c.error;
    }
}

}  // namespace
