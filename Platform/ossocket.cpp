/* Readiness of non-blocking sockets, turned into posted notifications.
 *
 * The wait's readiness is level-triggered; the notifications are not: each one
 * is posted once and re-enabled only by the call named in zq_ossocket.h. So
 * a socket is watched only for the conditions that may be posted now, and a
 * condition that cannot be posted yet (an end of stream behind unread data)
 * drops out of the watch until a read changes it. That keeps the wait from
 * waking again and again for readiness nobody takes. */
#include "zq_ossocket.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <new>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zq_status.h"

namespace {

enum class Mode {
    Idle,        // neither connected nor listening
    Listening,
    Connecting,
    Connected,
    Failed,      // the connect failed; nothing more to say
    Ended,       // the close was posted; nothing more to say
};

struct Entry {
    Mode mode = Mode::Idle;
    ZQ_OS_Window *window = nullptr;
    uint32_t msg = 0;
    uint32_t wanted = 0;       // the selected notifications
    uint32_t enabled = 0;      // those that may be posted now
    bool closeBlocked = false; // end of stream seen with data unread
    bool parked = false;       // a hang-up with nothing to post: quiet until re-enabled
    bool readShut = false;     // our receiving side is shut down
    bool inWait = false;       // registered with the wait
    uint32_t watching = 0;     // the poll events asked for
    /* Every window and message this socket has posted to, so that a close
     * can take back what is still queued. */
    std::vector<std::pair<ZQ_OS_Window *, uint32_t>> postedTo;
};

std::unordered_map<int, Entry> sockets;

Entry *find(int sock)
{
    auto it = sockets.find(sock);
    return it == sockets.end() ? nullptr : &it->second;
}

void onReady(void *context, int fd, uint32_t revents);

/* Brings the wait's registration in line with what may be posted now. */
void rewatch(int sock, Entry &e)
{
    uint32_t events = 0;
    if (e.window != nullptr && e.wanted != 0 && !e.parked) {
        switch (e.mode) {
        case Mode::Listening:
            if (e.enabled & ZQ_FD_ACCEPT)
                events |= POLLIN;
            break;
        case Mode::Connecting:
            events |= POLLOUT;  // the outcome is needed whatever is selected
            break;
        case Mode::Connected:
            if (!e.readShut) {
                if (e.enabled & ZQ_FD_READ)
                    events |= POLLIN | POLLRDHUP;
                if ((e.enabled & ZQ_FD_CLOSE) && !e.closeBlocked)
                    events |= POLLRDHUP;
            }
            if (e.enabled & ZQ_FD_WRITE)
                events |= POLLOUT;
            break;
        default:
            break;
        }
    }
    if (e.inWait && events != e.watching && ZQ_OS_FdModify(sock, events) != ZQ_RSNoError)
        e.inWait = false;  // the wait was reset under us
    if (!e.inWait) {
        e.watching = 0;
        if (events == 0 || ZQ_OS_FdRegister(sock, events, onReady, nullptr) != ZQ_RSNoError)
            return;
        e.inWait = true;
    }
    e.watching = events;
}

void post(int sock, Entry &e, uint32_t event, int error)
{
    e.enabled &= ~event;
    if (!(e.wanted & event) || e.window == nullptr)
        return;
    bool known = false;
    for (const auto &target : e.postedTo)
        known = known || (target.first == e.window && target.second == e.msg);
    if (!known)
        e.postedTo.emplace_back(e.window, e.msg);
    ZQ_OS_MessagePost(e.window, e.msg, static_cast<uintptr_t>(sock), ZQ_OS_SOCKET_LPARAM(event, error));
}

int socketError(int sock)
{
    int error = 0;
    socklen_t len = sizeof error;
    if (getsockopt(sock, SOL_SOCKET, SO_ERROR, &error, &len) != 0)
        return errno;
    return error;
}

int unreadBytes(int sock)
{
    int pending = 0;
    return ioctl(sock, FIONREAD, &pending) == 0 ? pending : 0;
}

void onReady(void *, int sock, uint32_t revents)
{
    Entry *e = find(sock);
    if (e == nullptr) {
        ZQ_OS_FdUnregister(sock);
        return;
    }
    if (revents & POLLNVAL) {
        ZQ_OS_FdUnregister(sock);
        e->inWait = false;
        e->watching = 0;
        return;
    }
    bool posted = false;
    switch (e->mode) {
    case Mode::Listening:
        if ((e->enabled & ZQ_FD_ACCEPT) && (revents & POLLIN)) {
            post(sock, *e, ZQ_FD_ACCEPT, 0);
            posted = true;
        }
        break;
    case Mode::Connecting: {
        int error = socketError(sock);
        if (error == 0 && (revents & (POLLERR | POLLHUP)))
            error = ECONNREFUSED;
        e->mode = error ? Mode::Failed : Mode::Connected;
        post(sock, *e, ZQ_FD_CONNECT, error);
        if (error == 0 && (e->enabled & ZQ_FD_WRITE))
            post(sock, *e, ZQ_FD_WRITE, 0);
        posted = true;
        break;
    }
    case Mode::Connected: {
        if (revents & POLLERR) {
            int error = socketError(sock);
            if (error != 0) {
                /* Reset or aborted: whatever was unread is gone. */
                e->mode = Mode::Ended;
                post(sock, *e, ZQ_FD_CLOSE, error);
                posted = true;
                break;
            }
        }
        bool end = (revents & POLLHUP) || (!e->readShut && (revents & POLLRDHUP));
        /* What is still unread matters only once the stream has ended. */
        int pending = end ? unreadBytes(sock) : 0;
        if ((e->enabled & ZQ_FD_WRITE) && (revents & POLLOUT)) {
            post(sock, *e, ZQ_FD_WRITE, 0);
            posted = true;
        }
        if ((e->enabled & ZQ_FD_READ) && (revents & POLLIN) && (pending > 0 || !end)) {
            post(sock, *e, ZQ_FD_READ, 0);
            posted = true;
        }
        if (end) {
            if (pending > 0) {
                e->closeBlocked = true;  // reported once the data is read
            } else {
                e->mode = Mode::Ended;
                post(sock, *e, ZQ_FD_CLOSE, 0);
                posted = true;
            }
        }
        break;
    }
    default:
        break;
    }
    /* A hang-up is reported by poll whatever was asked for: with nothing
     * to post, keep quiet until a call re-enables something. */
    if (!posted && (revents & (POLLERR | POLLHUP)))
        e->parked = true;
    rewatch(sock, *e);
}

void reenable(int sock, uint32_t events)
{
    Entry *e = find(sock);
    if (e == nullptr)
        return;
    e->enabled |= events & e->wanted;
    e->parked = false;
    if (events & ZQ_FD_READ)
        e->closeBlocked = false;
    rewatch(sock, *e);
}

int lastError()
{
    return errno == EAGAIN ? EWOULDBLOCK : errno;
}

/* The outcome n of a send of either kind: the bytes sent, or the error; a
 * send that would block re-enables the write notification. */
int sendOutcome(int sock, ssize_t n, uint32_t *sent)
{
    if (n < 0) {
        int error = lastError();
        if (error == EWOULDBLOCK)
            reenable(sock, ZQ_FD_WRITE);
        return error;
    }
    *sent = static_cast<uint32_t>(n);
    return 0;
}

}  // namespace

/* The one table from system socket errors to status codes. */
ZQ_RS ZQ_OS_SocketStatus(int error)
{
    switch (error) {
    case 0:
        return ZQ_RSNoError;
    case EBADF:
    case ENOTSOCK:
    case ECONNABORTED:
    case ECONNRESET:
    case ESHUTDOWN:
    case EPIPE:  // a send after the sending side was shut down
    case ETIMEDOUT:
        return ZQ_RSDisconnected;
    case EACCES:
    case EPERM:
        return ZQ_RSNotAllowed;
    case EFAULT:
    case EINVAL:
        return ZQ_RSInvalidParameter;
    case ENOBUFS:
    case ENOMEM:
    case EDQUOT:
        return ZQ_RSTooMany;
    default:
        return ZQ_RSOSCallFailed;
    }
}

ZQ_BOOL ZQ_OS_SocketErrorEndsStream(int error)
{
    return error == ECONNABORTED || error == ECONNRESET || error == ESHUTDOWN || error == EPIPE ? TRUE : FALSE;
}

int ZQ_OS_SocketCreate(int *sock)
{
    if (sock == nullptr)
        return EFAULT;
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (s < 0)
        return errno;
    try {
        sockets[s] = Entry();
    } catch (const std::bad_alloc &) {
        close(s);
        return ENOMEM;
    }
    *sock = s;
    return 0;
}

int ZQ_OS_SocketSelect(int sock, ZQ_OS_Window *window, uint32_t msg, uint32_t events)
{
    Entry *e = find(sock);
    if (e == nullptr)
        return EBADF;
    if (events != 0 && window == nullptr)
        return EINVAL;
    e->window = events ? window : nullptr;
    e->msg = msg;
    e->wanted = events;
    e->enabled = events;
    e->closeBlocked = false;
    e->parked = false;
    /* A close already reported is reported again to the new selection. */
    if (e->mode == Mode::Ended)
        e->mode = Mode::Connected;
    rewatch(sock, *e);
    return 0;
}

int ZQ_OS_SocketBind(int sock, const struct sockaddr_in *addr)
{
    if (addr == nullptr)
        return EFAULT;
    int on = 1;
    if (setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0)
        return errno;
    if (bind(sock, reinterpret_cast<const sockaddr *>(addr), sizeof *addr) != 0)
        return errno;
    return 0;
}

int ZQ_OS_SocketListenPeerFirst(int sock, int backlog)
{
    int secs = ZQ_OS_PEER_FIRST_SECS;
    if (setsockopt(sock, IPPROTO_TCP, TCP_DEFER_ACCEPT, &secs, sizeof secs) != 0)
        return errno;
    return ZQ_OS_SocketListen(sock, backlog);
}

int ZQ_OS_SocketListen(int sock, int backlog)
{
    if (listen(sock, backlog) != 0)
        return errno;
    if (Entry *e = find(sock)) {
        e->mode = Mode::Listening;
        rewatch(sock, *e);
    }
    return 0;
}

int ZQ_OS_SocketBacklogMax(void)
{
    int max = 0;
    if (FILE *f = fopen("/proc/sys/net/core/somaxconn", "r")) {
        if (fscanf(f, "%d", &max) != 1)
            max = 0;
        fclose(f);
    }
    return max > 0 ? max : SOMAXCONN;
}

int ZQ_OS_SocketAccept(int sock, int *newSock, struct sockaddr_in *peer)
{
    if (newSock == nullptr || peer == nullptr)
        return EFAULT;
    socklen_t len = sizeof *peer;
    int s;
    do
        s = accept4(sock, reinterpret_cast<sockaddr *>(peer), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
    while (s < 0 && errno == EINTR);
    int error = s < 0 ? lastError() : 0;
    reenable(sock, ZQ_FD_ACCEPT);
    if (s < 0)
        return error;
    try {
        Entry entry;
        entry.mode = Mode::Connected;
        sockets[s] = entry;
    } catch (const std::bad_alloc &) {
        close(s);
        return ENOMEM;
    }
    *newSock = s;
    return 0;
}

int ZQ_OS_SocketConnect(int sock, const struct sockaddr_in *addr)
{
    if (addr == nullptr)
        return EFAULT;
    int rc = connect(sock, reinterpret_cast<const sockaddr *>(addr), sizeof *addr);
    int error = rc == 0 ? 0 : errno;
    if (error != 0 && error != EINPROGRESS)
        return error == EAGAIN ? EWOULDBLOCK : error;
    /* Under way or done: the outcome is posted either way. */
    if (Entry *e = find(sock)) {
        e->mode = Mode::Connecting;
        rewatch(sock, *e);
    }
    return error == 0 ? 0 : EWOULDBLOCK;
}

namespace {

int sendBytes(int sock, const void *buffer, uint32_t size, int flags, uint32_t *sent)
{
    if (sent == nullptr || (buffer == nullptr && size != 0))
        return EFAULT;
    *sent = 0;
    ssize_t n;
    do
        n = send(sock, buffer, size, MSG_NOSIGNAL | flags);
    while (n < 0 && errno == EINTR);
    return sendOutcome(sock, n, sent);
}

}  // namespace

int ZQ_OS_SocketSend(int sock, const void *buffer, uint32_t size, uint32_t *sent)
{
    return sendBytes(sock, buffer, size, 0, sent);
}

int ZQ_OS_SocketSendMore(int sock, const void *buffer, uint32_t size, uint32_t *sent)
{
    return sendBytes(sock, buffer, size, MSG_MORE, sent);
}

int ZQ_OS_SocketSendFile(int sock, int fd, uint64_t *offset, uint32_t size, uint32_t *sent)
{
    if (sent == nullptr || offset == nullptr)
        return EFAULT;
    *sent = 0;
    /* sendfile has no MSG_NOSIGNAL: into an ended stream it raises SIGPIPE
     * (also when it sent some bytes first), which would end the process.
     * The signal is held back during the call and one it raised taken
     * away, unless the thread held it back already (then it stays the
     * thread's). */
    sigset_t pipe, old;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, &old);
    off_t at = static_cast<off_t>(*offset);
    ssize_t n;
    do
        n = sendfile(sock, fd, &at, size);
    while (n < 0 && errno == EINTR);
    int error = errno;
    if (!sigismember(&old, SIGPIPE)) {
        const timespec none = {0, 0};
        while (sigtimedwait(&pipe, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    *offset = static_cast<uint64_t>(at);
    return sendOutcome(sock, n, sent);
}

int ZQ_OS_SocketCork(int sock, ZQ_BOOL on)
{
    int value = on ? 1 : 0;
    return setsockopt(sock, IPPROTO_TCP, TCP_CORK, &value, sizeof value) == 0 ? 0 : lastError();
}

int ZQ_OS_SocketRecv(int sock, void *buffer, uint32_t size, uint32_t *received)
{
    if (received == nullptr || (buffer == nullptr && size != 0))
        return EFAULT;
    *received = 0;
    ssize_t n;
    do
        n = recv(sock, buffer, size, 0);
    while (n < 0 && errno == EINTR);
    int error = n < 0 ? lastError() : 0;
    reenable(sock, ZQ_FD_READ);
    if (n < 0)
        return error;
    *received = static_cast<uint32_t>(n);
    return 0;
}

uint32_t ZQ_OS_SocketUnread(int sock, uint32_t *bufferSize)
{
    int size = 0;
    socklen_t len = sizeof size;
    if (bufferSize != nullptr)
        *bufferSize = getsockopt(sock, SOL_SOCKET, SO_RCVBUF, &size, &len) == 0 && size > 0
                          ? static_cast<uint32_t>(size)
                          : 0;
    const int pending = unreadBytes(sock);
    return pending > 0 ? static_cast<uint32_t>(pending) : 0;
}

uint32_t ZQ_OS_SocketUnacked(int sock)
{
    int queued = 0;
    if (ioctl(sock, SIOCOUTQ, &queued) != 0 || queued < 0)
        return UINT32_MAX;
    return static_cast<uint32_t>(queued);
}

int ZQ_OS_SocketShutdown(int sock, int how)
{
    if (how == 3) {
        const linger reset{1, 0};
        return setsockopt(sock, SOL_SOCKET, SO_LINGER, &reset, sizeof reset) != 0 ? errno : 0;
    }
    if (shutdown(sock, how) != 0)
        return errno;
    if (Entry *e = find(sock)) {
        if (how == SHUT_RD || how == SHUT_RDWR)
            e->readShut = true;
        rewatch(sock, *e);
    }
    return 0;
}

int ZQ_OS_SocketLocalAddress(int sock, struct sockaddr_in *addr)
{
    if (addr == nullptr)
        return EFAULT;
    socklen_t len = sizeof *addr;
    if (getsockname(sock, reinterpret_cast<sockaddr *>(addr), &len) != 0)
        return errno;
    return 0;
}

int ZQ_OS_SocketClose(int sock)
{
    auto it = sockets.find(sock);
    if (it != sockets.end()) {
        if (it->second.inWait)
            ZQ_OS_FdForget(sock);  // closed below
        /* The number is free for the next socket: none of this one's
         * notifications may reach it. */
        for (const auto &target : it->second.postedTo)
            ZQ_OS_MessagesRemove(target.first, target.second, static_cast<uintptr_t>(sock));
        sockets.erase(it);
    }
    return close(sock) == 0 ? 0 : errno;
}
