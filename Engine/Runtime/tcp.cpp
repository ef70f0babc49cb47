/* The TCP transport: socket operations, their readiness handling and the
 * close of a connection. */
#include <arpa/inet.h>
#include <errno.h>
#include <limits.h>
#include <stdio.h>
#include <string.h>
#include <sys/socket.h>

#include <algorithm>
#include <memory>
#include <new>
#include <unordered_map>

#include "engine_internal.h"
#include "tcp_internal.h"
#include "zq_facade.h"
#include "zq_hash.h"
#include "zq_osclock.h"
#include "zq_ossocket.h"
#include "zq_oswait.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_tcp.h"
#include "zq_text.h"
#include "zq_timer.h"
#include "zq_trace.h"

namespace {

using State = ZQ_Engine_TcpSockState;

/* The message of socket notifications. */
constexpr uint32_t kSocketMsg = ZQ_WM_USER + 1;
constexpr uint32_t kDiscardSize = 512;
/* Reads a close makes at once before it leaves the rest of the drain to
 * the closing window. */
constexpr int kDrainReadsAtClose = 64;

/* A socket the engine has closed, waiting for its peer's end of stream. */
struct Closing {
    int socket;
    ZQ_Res_Handle timer;
    bool timed;
};

struct TcpModule {
    bool moduleInitialized = false;
    ZQ_OS_Window *eventHandle = nullptr;
    ZQ_OS_Window *closingHandle = nullptr;
    unsigned char discard[kDiscardSize];
    ZQ_HashTableTag *sockTable = nullptr;
    std::unordered_map<int, std::unique_ptr<Closing>> closing;
    ZQ_Engine_TcpMonitorState monitor = {0, nullptr, 0, nullptr, {0, 0}, 0};
    /* Connections the engine opened, with the real time of the last sign
     * of their peer (the connect, a receive armed, bytes received): what
     * the virtual clock asks before it jumps. */
    std::unordered_map<const State *, ZQ_Time> outgoing;
};

TcpModule M;

/* Notes a sign of life of an outgoing connection's peer. */
void peerSeen(const State *st)
{
    auto it = M.outgoing.find(st);
    if (it != M.outgoing.end())
        ZQ_OS_MonotonicNow(&it->second);
}

/* The sends of sockets an accept made must go on: a send that moves no byte
 * for acceptedSendSecs (0: no limit) fails with ZQ_RSTimedOut, so that a
 * peer that never reads cannot hold its connection for good. A byte moves
 * when the send hands it to the system or when the peer takes one of those
 * the system holds (its buffer may be large, and a slow reader's room comes
 * in pieces too small to wake the send); what the peer took is looked at
 * every kSendLookMs while a send waits, so that the time-out counts from
 * the peer's last take to within that, not from the last look. */
struct SendWatch {
    ZQ_Res_Handle timer = {0, 0};
    bool timed = false;
    int64_t progressAt = 0;      /* clock milliseconds of the last byte moved */
    uint32_t unacked = UINT32_MAX; /* the system's bytes not yet taken then */
};
uint32_t acceptedSendSecs = 0;
constexpr int64_t kSendLookMs = 1000;
std::unordered_map<const ZQ_Engine_TcpSockState *, SendWatch> sendWatches;

/* The clock in milliseconds: a wait is judged to the millisecond, never
 * by the whole seconds it touched. */
int64_t clockMs()
{
    ZQ_Time now;
    ZQ_Engine_ClockNow(&now);
    return static_cast<int64_t>(now.secs) * 1000 + now.msecs / 1000;
}

void sendWatchEnd(const ZQ_Engine_TcpSockState *st)
{
    auto it = sendWatches.find(st);
    if (it == sendWatches.end())
        return;
    if (it->second.timed)
        ZQ_Engine_TimerDestroy(&it->second.timer);
    sendWatches.erase(it);
}

void sendWatchExpired(void *tag);

/* A send that waited ended with bytes moved: the wait is over for now. */
void sendWatchProgress(const ZQ_Engine_TcpSockState *st)
{
    auto it = sendWatches.find(st);
    if (it != sendWatches.end() && it->second.timed) {
        it->second.progressAt = clockMs();
        it->second.unacked = ZQ_OS_SocketUnacked(st->socket);
    }
}

/* Arms the watch's timer for the next look, at most ms milliseconds from
 * now. */
void sendWatchTimer(ZQ_Engine_TcpSockState *st, SendWatch *watch, int64_t ms)
{
    ms = std::min(ms, kSendLookMs);
    if (ZQ_Engine_TimerCreate(static_cast<int32_t>(ms / 1000), static_cast<int32_t>(ms % 1000) * 1000,
                              sendWatchExpired, st, &watch->timer) == ZQ_RSNoError)
        watch->timed = true;
}

/* A send of a watched socket waits for room: the deadline runs (once). */
void sendWatchArm(ZQ_Engine_TcpSockState *st, bool progressed)
{
    auto it = sendWatches.find(st);
    if (it == sendWatches.end())
        return;
    /* The wait starts now, unless it runs already and nothing moved. */
    if (progressed || !it->second.timed) {
        it->second.progressAt = clockMs();
        it->second.unacked = ZQ_OS_SocketUnacked(st->socket);
    }
    if (!it->second.timed)
        sendWatchTimer(st, &it->second, static_cast<int64_t>(acceptedSendSecs) * 1000);
}

const char *eventName(uint32_t event)
{
    switch (event) {
    case ZQ_FD_READ:
        return "READ";
    case ZQ_FD_WRITE:
        return "WRITE";
    case ZQ_FD_ACCEPT:
        return "ACCEPT";
    case ZQ_FD_CONNECT:
        return "CONNECT";
    case ZQ_FD_CLOSE:
        return "CLOSE";
    default:
        return "UNKNOWN";
    }
}

uint32_t ZQ_Engine_TcpSocketHash(const void *elem)
{
    return static_cast<uint32_t>(static_cast<const State *>(elem)->socket) * 2654435767u;
}

ZQ_BOOL ZQ_Engine_TcpSocketEquals(const void *stored, const void *key)
{
    return static_cast<const State *>(stored)->socket == static_cast<const State *>(key)->socket ? TRUE : FALSE;
}

State *findSocket(int sock)
{
    State key;
    memset(static_cast<void *>(&key), 0, sizeof key);
    key.socket = sock;
    void *found = nullptr;
    if (M.sockTable == nullptr || ZQ_HashTable_Find(M.sockTable, &key, &found) != ZQ_RSNoError)
        return nullptr;
    return static_cast<State *>(found);
}

ZQ_RS lookup(const ZQ_Res_Handle *handle, State **st)
{
    if (!M.moduleInitialized)
        return ZQ_RSNotInitialized;
    if (handle == nullptr)
        return ZQ_RSInvalidParameter;
    void *payload = nullptr;
    ZQ_RS rs = ZQ_Res_Find(ZQ_RES_TYPE_TCP, *handle, &payload);
    if (rs == ZQ_RSNoError)
        *st = static_cast<State *>(payload);
    return rs;
}

/* The state named by self is still the one at st (no completion has
 * closed it). */
bool alive(ZQ_Res_Handle self, const State *st)
{
    void *payload = nullptr;
    return ZQ_Res_Find(ZQ_RES_TYPE_TCP, self, &payload) == ZQ_RSNoError && payload == st;
}

/* Copies the dotted text of an address record, which need not be
 * terminated. */
void ipText(const ZQ_IP_Address *addr, char (&text)[ZQ_IP_TEXT_MAX + 1])
{
    text[0] = '\0';
    if (addr != nullptr) {
        memcpy(text, addr->ip, ZQ_IP_TEXT_MAX);
        text[ZQ_IP_TEXT_MAX] = '\0';
    }
}

/* The system address of a record: an empty ip only where `any` allows. */
int nativeAddress(const ZQ_IP_Address *addr, bool any, sockaddr_in *out)
{
    char ip[ZQ_IP_TEXT_MAX + 1];
    ipText(addr, ip);
    memset(out, 0, sizeof *out);
    out->sin_family = AF_INET;
    out->sin_port = htons(addr->port);
    if (ip[0] == '\0' && any) {
        out->sin_addr.s_addr = htonl(INADDR_ANY);
        return 0;
    }
    return inet_pton(AF_INET, ip, &out->sin_addr) == 1 ? 0 : EINVAL;
}

void fromNative(const sockaddr_in &in, ZQ_IP_Address *out)
{
    ZQ_IP_AddressFromNative(&in.sin_addr, out);
    out->port = ntohs(in.sin_port);
}

const char *systemErrorText(int error)
{
    return strerror(error);
}

void stopRecvTimer(State *st)
{
    if (st->recvTimed)
        ZQ_Engine_TimerDestroy(&st->recvTimer);
    st->recvTimed = 0;
    st->recvTimer = {0, 0};
}

/* ---- Closing sockets ---- */

/* With nothing unread, the system's close sends our end of stream; unread
 * data would turn it into a reset. */
void closeNow(int sock)
{
    ZQ_OS_SocketClose(sock);
}

void closingFinish(int sock)
{
    auto it = M.closing.find(sock);
    if (it != M.closing.end()) {
        if (it->second->timed)
            ZQ_Engine_TimerDestroy(&it->second->timer);
        M.closing.erase(it);
    }
    closeNow(sock);
}

/* A peer that never ends its stream does not keep the socket forever. */
void closingTimer(void *tag)
{
    auto *c = static_cast<Closing *>(tag);
    c->timed = false;
    ZQ_TRACE_WARN("Engine:TCP", "TcpClosingTimer: socket %d dropped", c->socket);
    closingFinish(c->socket);
}

/* Hands a socket whose peer has not ended its stream to the closing
 * window; false when it must be closed at once. */
bool closingHandOver(int sock)
{
    if (M.closingHandle == nullptr)
        return false;
    std::unique_ptr<Closing> c(new (std::nothrow) Closing{sock, {0, 0}, false});
    if (!c)
        return false;
    if (ZQ_Engine_TimerCreate(ZQ_ENGINE_TCP_CLOSING_SECS, 0, closingTimer, c.get(), &c->timer) != ZQ_RSNoError)
        return false;
    c->timed = true;
    if (ZQ_OS_SocketSelect(sock, M.closingHandle, kSocketMsg, ZQ_FD_READ | ZQ_FD_WRITE | ZQ_FD_ACCEPT | ZQ_FD_CLOSE) !=
        0) {
        ZQ_Engine_TimerDestroy(&c->timer);
        return false;
    }
    try {
        M.closing[sock] = std::move(c);
    } catch (const std::bad_alloc &) {
        ZQ_OS_SocketSelect(sock, nullptr, 0, 0);
        ZQ_Engine_TimerDestroy(&c->timer);
        return false;
    }
    return true;
}

/* Ends the connection gracefully. A peer whose stream has ended, or that
 * has nothing unread waiting, gets our end of stream with the close at
 * once. A peer that is still sending has its data thrown away: what is
 * there now at once, the rest in the closing window, which ends our side
 * first and waits (boundedly) for the peer's end of stream, so that the
 * peer sees an orderly end rather than a reset. */
void gracefulClose(int sock, bool ended)
{
    bool talking = false;
    for (int reads = 0; !ended; reads++) {
        uint32_t n = 0;
        int err = reads < kDrainReadsAtClose ? ZQ_OS_SocketRecv(sock, M.discard, kDiscardSize, &n) : EWOULDBLOCK;
        if (err == EWOULDBLOCK) {
            if (talking) {
                ZQ_OS_SocketShutdown(sock, SHUT_WR);
                if (closingHandOver(sock))
                    return;
            }
            break;
        }
        if (err != 0 || n == 0)
            break;
        talking = true;
    }
    closeNow(sock);
}

intptr_t ZQ_Engine_TcpClosingUpcall(ZQ_OS_Window *window, void *, uint32_t msg, uintptr_t wParam, intptr_t lParam)
{
    if (msg != kSocketMsg)
        return ZQ_OS_WindowDefaultProc(window, msg, wParam, lParam);
    int sock = static_cast<int>(wParam);
    uint32_t event = ZQ_OS_SOCKET_EVENT(lParam);
    ZQ_TRACE_INFO("Engine:TCP", "TcpClosingUpcall: socket %d: event %s, status %d", sock, eventName(event),
                  ZQ_OS_SOCKET_ERROR(lParam));
    if (M.closing.find(sock) == M.closing.end())
        return 0;
    switch (event) {
    case ZQ_FD_READ: {
        uint32_t n = 0;
        int err = ZQ_OS_SocketRecv(sock, M.discard, kDiscardSize, &n);
        if (err == EWOULDBLOCK)
            break;
        if (err != 0 || n == 0)
            closingFinish(sock);
        else
            ZQ_TRACE_INFO("Engine:TCP", "TcpClosingUpcall: read\n%s", ZQ_Hex_Show(n, M.discard));
        break;
    }
    case ZQ_FD_WRITE:
        break;
    case ZQ_FD_CLOSE:
        closingFinish(sock);
        break;
    default:
        ZQ_TRACE_WARN("Event", "TcpClosingUpcall: Unexpected WSA_ASYNC Event (%ld)", static_cast<long>(event));
        break;
    }
    return 0;
}

/* ---- Steps ---- */

/* Queues the pending send's completion with rs and disarms it. */
void sendEnd(State *st, ZQ_RS rs)
{
    ZQ_Engine_IOCompletion completion = st->send;
    void *tag = st->sendTag;
    uint32_t bytes = st->sendBytes;
    st->send = nullptr;
    st->sendBuffer = nullptr;
    st->sendFromFile = 0;
    st->sendBytesLeft = 0;
    st->sendMemLeft = 0;
    ZQ_Engine_ProcessQueueIOCompletion(completion, tag, rs, bytes);
}

void ZQ_Engine_TcpSendProcess(State *st)
{
    if (st->send == nullptr)
        return;
    ZQ_RS rs = ZQ_RSNoError;
    const uint32_t before = st->sendBytes;
    while (st->sendBytesLeft > 0) {
        uint32_t sent = 0;
        bool fromMemory = st->sendMemLeft > 0;
        int err;
        if (!fromMemory)
            err = ZQ_OS_SocketSendFile(st->socket, st->sendFd, &st->sendOffset, st->sendBytesLeft, &sent);
        else if (st->sendFromFile || st->sendHeld)  // the file's bytes or the close follow at once
            err = ZQ_OS_SocketSendMore(st->socket, st->sendBuffer, st->sendMemLeft, &sent);
        else
            err = ZQ_OS_SocketSend(st->socket, st->sendBuffer, st->sendMemLeft, &sent);
        if (err == 0 && sent == 0) {
            rs = ZQ_RSNoMoreData;  // the file ended before the bytes asked for
            break;
        }
        if (err == 0) {
            if (fromMemory) {
                st->sendBuffer += sent;
                st->sendMemLeft -= sent;
            }
            st->sendBytes += sent;
            st->sendBytesLeft -= sent;
            continue;
        }
        if (err == EWOULDBLOCK) {
            sendWatchArm(st, st->sendBytes != before);
            return;  // the next write notification goes on
        }
        st->error = err;
        if (ZQ_OS_SocketErrorEndsStream(err))
            st->eos = 1;
        rs = ZQ_OS_SocketStatus(err);
        break;
    }
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL("Engine:TCP", "TcpSendProcess: failed (%s), error %d", ZQ_RS_ToString(rs), st->error);
    else if (st->sendBytes != before && !sendWatches.empty())
        sendWatchProgress(st);
    sendEnd(st, rs);
}

void sendWatchExpired(void *tag)
{
    auto *st = static_cast<State *>(tag);
    auto it = sendWatches.find(st);
    if (it == sendWatches.end())
        return;
    it->second.timed = false;
    it->second.timer = {0, 0};
    if (st->send == nullptr)
        return;
    /* The peer took bytes the system held since: it reads, slowly. */
    const int64_t now = clockMs();
    const uint32_t unacked = ZQ_OS_SocketUnacked(st->socket);
    if (unacked < it->second.unacked) {
        it->second.progressAt = now;
        it->second.unacked = unacked;
    }
    /* Moved within the time-out: watched again for what is left of it
     * from the last byte moved. */
    const int64_t idle = now - it->second.progressAt;
    const int64_t limit = static_cast<int64_t>(acceptedSendSecs) * 1000;
    if (idle < limit) {
        sendWatchTimer(st, &it->second, limit - idle);
        return;
    }
    ZQ_TRACE_WARN("Engine:TCP", "TcpSend: socket %d took nothing for %u seconds", st->socket, acceptedSendSecs);
    sendEnd(st, ZQ_RSTimedOut);
}

/* Queues the pending receive's completion and disarms it. */
ZQ_RS recvComplete(State *st, ZQ_RS rs)
{
    stopRecvTimer(st);
    ZQ_Engine_IOCompletion completion = st->recv;
    void *tag = st->recvTag;
    uint32_t bytes = st->recvBytes;
    st->recv = nullptr;
    st->recvBuffer = nullptr;
    st->recvBytesLeft = 0;
    return ZQ_Engine_ProcessQueueIOCompletion(completion, tag, rs, bytes);
}

void ZQ_Engine_TcpRecvProcess(State *st)
{
    if (st->recv == nullptr || st->recvBytesLeft == 0 || st->eos)
        return;
    uint32_t n = 0;
    int err = ZQ_OS_SocketRecv(st->socket, st->recvBuffer, st->recvBytesLeft, &n);
    if (err == EWOULDBLOCK)
        return;  // the next read notification goes on
    ZQ_RS rs;
    if (err != 0) {
        st->error = err;
        if (ZQ_OS_SocketErrorEndsStream(err))
            st->eos = 1;
        rs = ZQ_OS_SocketStatus(err);
    } else {
        ZQ_TRACE_INFO("Engine:TCP", "TcpRecv: received %d bytes on socket %d", static_cast<int>(n), st->socket);
        st->recvBuffer += n;
        st->recvBytes += n;
        st->recvBytesLeft -= n;
        peerSeen(st);
        if (n == 0)
            st->eos = 1;
        ZQ_Engine_IOCompletion completion = st->recv;
        void *tag = st->recvTag;
        rs = recvComplete(st, ZQ_RSNoError);
        if (rs == ZQ_RSNoError)
            return;
        /* Not queued: try once more with the reason. */
        st->recv = completion;
        st->recvTag = tag;
    }
    ZQ_TRACE_FAIL("Engine:TCP", "TcpRecvProcess: failed (%s), error %d", ZQ_RS_ToString(rs), st->error);
    recvComplete(st, rs);
}

/* A listener that finds no descriptor (or no memory) for a new connection
 * stops accepting for kShortagePauseMs and tries again, the connections
 * waiting in the system meanwhile, instead of trying at once again and
 * again. Alert 45 says so at once, then at most every kShortageReportSecs
 * with the tries that failed since. */
struct Shortage {
    ZQ_Res_Handle pauseTimer = {0, 0};
    bool paused = false;
    ZQ_Res_Handle reportTimer = {0, 0};
    bool reporting = false; /* reportTimer is armed: further failures are counted */
    uint32_t failed = 0;    /* tries failed since the last alert */
    int error = 0;          /* the last one's system error */
};
constexpr int32_t kShortagePauseMs = 100;
constexpr int32_t kShortageReportSecs = 60;
std::unordered_map<const State *, Shortage> shortages;

/* The accept errors that say the process or the system is short of
 * something that frees up by itself. */
bool shortOf(int error)
{
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

void shortageAlert(Shortage *s)
{
    char reason[160];
    if (s->failed == 0)
        snprintf(reason, sizeof reason, "%s: new connections wait", systemErrorText(s->error));
    else
        snprintf(reason, sizeof reason, "%s: %u more tries failed in the last %d seconds, new connections waited",
                 systemErrorText(s->error), s->failed, kShortageReportSecs);
    ZQ_ENGINE_ALERT("TCP", 45, 2, reason);
    s->failed = 0;
}

void shortageReport(void *tag)
{
    auto it = shortages.find(static_cast<State *>(tag));
    if (it == shortages.end())
        return;
    Shortage &s = it->second;
    s.reporting = false;
    s.reportTimer = {0, 0};
    if (s.failed == 0)
        return;
    shortageAlert(&s);
    s.reporting = ZQ_Engine_TimerCreate(kShortageReportSecs, 0, shortageReport, tag, &s.reportTimer) == ZQ_RSNoError;
}

void ZQ_Engine_TcpAcceptProcess(State *st);

void shortageResume(void *tag)
{
    auto *st = static_cast<State *>(tag);
    auto it = shortages.find(st);
    if (it == shortages.end())
        return;
    it->second.paused = false;
    it->second.pauseTimer = {0, 0};
    ZQ_OS_SocketSelect(st->socket, M.eventHandle, kSocketMsg,
                       ZQ_FD_READ | ZQ_FD_WRITE | ZQ_FD_ACCEPT | ZQ_FD_CONNECT | ZQ_FD_CLOSE);
    st->error = 0;
    ZQ_Engine_TcpAcceptProcess(st);
}

/* An accept failed for a shortage (error): accepting pauses (the
 * listener's notifications stop) until the pause timer resumes it. */
void shortageMet(State *st, int error)
{
    Shortage &s = shortages[st];
    s.error = error;
    if (s.reporting) {
        s.failed++;
    } else {
        shortageAlert(&s);
        s.reporting =
            ZQ_Engine_TimerCreate(kShortageReportSecs, 0, shortageReport, st, &s.reportTimer) == ZQ_RSNoError;
    }
    ZQ_TRACE_FAIL("Engine:TCP", "TcpAcceptProcess: failed (%s), error %d, accepting again in %d ms",
                  systemErrorText(error), error, kShortagePauseMs);
    if (s.paused)
        return;
    /* Without a timer to resume it, accepting goes on as it was. */
    if (ZQ_Engine_TimerCreate(0, kShortagePauseMs * 1000, shortageResume, st, &s.pauseTimer) == ZQ_RSNoError &&
        ZQ_OS_SocketSelect(st->socket, nullptr, 0, 0) == 0)
        s.paused = true;
    else if (!ZQ_Res_HandleIsNull(s.pauseTimer))
        ZQ_Engine_TimerDestroy(&s.pauseTimer);
}

/* The socket ends: its timers go, and the tries counted since the last
 * alert are told. */
void shortageEnd(const State *st)
{
    auto it = shortages.find(st);
    if (it == shortages.end())
        return;
    Shortage &s = it->second;
    if (s.paused)
        ZQ_Engine_TimerDestroy(&s.pauseTimer);
    if (s.reporting)
        ZQ_Engine_TimerDestroy(&s.reportTimer);
    if (s.failed != 0)
        shortageAlert(&s);
    shortages.erase(it);
}

/* Takes one waiting connection to the accept completion; true when one was
 * handed over (more may be waiting). */
bool acceptOne(State *st)
{
    ZQ_RS rs = ZQ_RSNoError;
    int newSock = -1;
    ZQ_Res_Handle newHandle = {0, 0};
    bool made = false;
    if (st->acpt == nullptr) {
        rs = ZQ_RSNoSuchOperation;
    } else if (st->error != 0) {
        rs = ZQ_OS_SocketStatus(st->error);
    } else {
        sockaddr_in peer;
        int err = ZQ_OS_SocketAccept(st->socket, &newSock, &peer);
        if (err == EWOULDBLOCK)
            return false;
        if (shortOf(err)) {
            shortageMet(st, err);
            return false;
        }
        if (err != 0) {
            st->error = err;
            rs = ZQ_OS_SocketStatus(err);
        } else {
            memcpy(&st->acptPeer, &peer, sizeof peer);
            ZQ_TRACE_INFO("Engine:TCP", "AcceptProcess: accepting on socket %d, new socket %d", st->socket, newSock);
            void *payload = nullptr;
            rs = ZQ_Res_Create(ZQ_RES_TYPE_TCP, &newHandle, &payload);
            if (rs == ZQ_RSNoError) {
                made = true;
                auto *ns = static_cast<State *>(payload);
                ns->handle = newHandle;
                ns->socket = newSock;
                ns->local = st->local;
                fromNative(peer, &ns->remote);
                if (ZQ_OS_SocketSelect(newSock, M.eventHandle, kSocketMsg, ZQ_FD_READ | ZQ_FD_WRITE | ZQ_FD_CLOSE) !=
                    0)
                    rs = ZQ_RSOSCallFailed;
                else
                    rs = ZQ_HashTable_InsertGrowing(M.sockTable, ns);
                if (rs == ZQ_RSNoError) {
                    if (acceptedSendSecs != 0)
                        sendWatches[ns] = SendWatch();
                    /* The callee gets its own copy of the handle. */
                    ZQ_Res_Handle handed = newHandle;
                    st->acpt(st->acptTag, ZQ_RSNoError, &handed, &ns->remote);
                    return true;
                }
            }
        }
    }
    if (rs == ZQ_RSNoError)
        rs = ZQ_RSInternalInconsistency;
    ZQ_ENGINE_ALERT("TCP", 45, 2, ZQ_RS_ToString(rs));
    if (made)
        ZQ_Res_Destroy(ZQ_RES_TYPE_TCP, &newHandle);
    /* A connection that could not be registered is not left open. */
    if (newSock >= 0)
        ZQ_OS_SocketClose(newSock);
    ZQ_TRACE_FAIL("Engine:TCP", "TcpAcceptProcess: failed (%s), error %d", ZQ_RS_ToString(rs), st->error);
    return false;
}

/* Connections taken at most in one turn of the dispatcher: the waiting
 * ones are served in the order they came, and a new one does not wait a
 * turn for each connection ahead of it, while a steady stream of new
 * connections still leaves room for the others. */
constexpr int kAcceptsPerTurn = 32;

void ZQ_Engine_TcpAcceptProcess(State *st)
{
    auto paused = shortages.find(st);
    if (paused != shortages.end() && paused->second.paused)
        return;
    /* The completion may close the listener: it is looked up again. */
    const ZQ_Res_Handle listener = st->handle;
    for (int i = 0; i < kAcceptsPerTurn && acceptOne(st); i++)
        if (lookup(&listener, &st) != ZQ_RSNoError || st->acpt == nullptr || st->eos)
            return;
}

void connectFailedAlert(const State *st, int error)
{
    char ip[ZQ_IP_TEXT_MAX + 1];
    ipText(&st->remote, ip);
    char port[8];
    snprintf(port, sizeof port, "%u", static_cast<unsigned>(st->remote.port));
    ZQ_ENGINE_ALERT("TCP", 43, 2, ip, port, systemErrorText(error));
}

/* Ends a connection: whatever is armed is called with the close's status,
 * then the handle dies and the socket is closed. A completion called here
 * may close the socket itself; the rest is then already done. */
void ZQ_Engine_TcpCloseConnection(State *st)
{
    int sock = st->socket;
    ZQ_Res_Handle self = st->handle;
    ZQ_TRACE_INFO("Engine:TCP", "TcpCloseConnection: socket %d", sock);
    ZQ_RS rs = ZQ_OS_SocketStatus(st->error);
    if (st->recv != nullptr) {
        stopRecvTimer(st);
        ZQ_Engine_IOCompletion completion = st->recv;
        st->recv = nullptr;
        completion(st->recvTag, rs, st->recvBytes);
        if (!alive(self, st))
            return;
    }
    if (st->send != nullptr) {
        ZQ_Engine_IOCompletion completion = st->send;
        st->send = nullptr;
        completion(st->sendTag, rs, st->sendBytes);
        if (!alive(self, st))
            return;
    }
    if (st->close != nullptr) {
        ZQ_Engine_TcpCloseNotification notification = st->close;
        st->close = nullptr;
        notification(st->closeTag);
        if (!alive(self, st))
            return;
    }
    /* Anything a completion armed again dies with the handle. */
    stopRecvTimer(st);
    sendWatchEnd(st);
    shortageEnd(st);
    ZQ_HashTable_DeleteDuplicate(M.sockTable, st);
    M.outgoing.erase(st);
    bool ended = st->eos != 0;
    bool unread = st->recvShut != 0;
    ZQ_Res_Destroy(ZQ_RES_TYPE_TCP, &self);
    if (unread)
        closeNow(sock);
    else
        gracefulClose(sock, ended);
}

intptr_t ZQ_Engine_TcpEventUpcall(ZQ_OS_Window *window, void *, uint32_t msg, uintptr_t wParam, intptr_t lParam)
{
    if (msg != kSocketMsg)
        return ZQ_OS_WindowDefaultProc(window, msg, wParam, lParam);
    int sock = static_cast<int>(wParam);
    uint32_t event = ZQ_OS_SOCKET_EVENT(lParam);
    int error = ZQ_OS_SOCKET_ERROR(lParam);
    ZQ_TRACE_INFO("Engine:TCP", "TcpEventUpcall: socket %d: event %s, status %d", sock, eventName(event), error);
    State *st = findSocket(sock);
    if (st == nullptr)
        return 0;
    st->error = error;
    switch (event) {
    case ZQ_FD_READ:
        ZQ_Engine_TcpRecvProcess(st);
        break;
    case ZQ_FD_WRITE:
        ZQ_Engine_TcpSendProcess(st);
        break;
    case ZQ_FD_ACCEPT:
        ZQ_Engine_TcpAcceptProcess(st);
        break;
    case ZQ_FD_CONNECT:
        if (st->conn != nullptr) {
            ZQ_RS rs = ZQ_RSNoError;
            if (error != 0) {
                connectFailedAlert(st, error);
                rs = ZQ_OS_SocketStatus(error);
            }
            /* Disarmed first: the completion may close the socket. */
            ZQ_Engine_OpCompletion completion = st->conn;
            st->conn = nullptr;
            completion(st->connTag, rs);
        }
        break;
    case ZQ_FD_CLOSE:
        ZQ_Engine_TcpCloseConnection(st);
        break;
    default:
        ZQ_TRACE_WARN("Event", "TcpEventUpcall: Unknown WSA_ASYNC Event (%ld)", static_cast<long>(event));
        break;
    }
    return 0;
}

ZQ_RS registerDefaults()
{
    static const char *const texts[] = {"New IP address '%1'", "System"};
    for (uint32_t id = 0; id < 2; id++) {
        ZQ_WCHAR *text = ZQ_Engine_LangFromCharset("ISO-8859-1", texts[id]);
        if (text == nullptr)
            return ZQ_RSOutOfMemory;
        ZQ_RS rs = ZQ_Engine_LangDefaultString("en", 0, id, text);
        ZQ_Engine_LangStringFree(text);
        if (rs != ZQ_RSNoError)
            return rs;
    }
    return ZQ_RSNoError;
}

}  // namespace

/* ---- Life cycle ---- */

ZQ_RS ZQ_Engine_TcpWindowsStart(void)
{
    ZQ_RS rs = ZQ_OS_WindowCreate(ZQ_Engine_TcpEventUpcall, nullptr, &M.eventHandle);
    if (rs == ZQ_RSNoError)
        rs = ZQ_OS_WindowCreate(ZQ_Engine_TcpClosingUpcall, nullptr, &M.closingHandle);
    if (rs != ZQ_RSNoError) {
        ZQ_OS_WindowDestroy(M.eventHandle);
        M.eventHandle = nullptr;
        ZQ_TRACE_FAIL("Engine:TCP", "TcpWindowsStart: failed (%s), error %d", ZQ_RS_ToString(ZQ_RSOSCallFailed), 0);
        return ZQ_RSOSCallFailed;
    }
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_TcpWindowsStop(void)
{
    ZQ_OS_WindowDestroy(M.eventHandle);
    ZQ_OS_WindowDestroy(M.closingHandle);
    M.eventHandle = nullptr;
    M.closingHandle = nullptr;
    return ZQ_RSNoError;
}

ZQ_RS _ZQ_Engine_TcpLibStart(void)
{
    if (M.moduleInitialized)
        return ZQ_RSNoError;
    ZQ_TRACE_INFO("Engine:TCP", "TcpLibStart");
    ZQ_RS rs = ZQ_Res_TypeCreate(ZQ_RES_TYPE_TCP, "Tcp", sizeof(State), TRUE);
    if (rs == ZQ_RSNoError)
        rs = ZQ_HashTable_Create(ZQ_Engine_TcpSocketHash, ZQ_Engine_TcpSocketEquals, ZQ_ENGINE_TCP_DEF_SOCK_MAX,
                                 &M.sockTable);
    if (rs == ZQ_RSNoError) {
        ZQ_Engine_ConfigNone("/engine/tcp");
        M.monitor = {0, nullptr, 0, nullptr, {0, 0}, 0};
        M.monitor.monitorAddress = ZQ_Engine_ConfigBool("/engine/tcp/monitor_address", 0);
        if (M.monitor.monitorAddress) {
            M.monitor.monitorLast = ZQ_Engine_ConfigString("/engine/tcp/last_known_address", "");
            M.monitor.monitorSecs =
                static_cast<uint32_t>(ZQ_Engine_ConfigInt("/engine/tcp/monitor_address_secs", 600));
            M.monitor.monitorProbe =
                ZQ_Engine_ConfigString("/engine/tcp/monitor_probe_address", ZQ_ENGINE_TCP_MONITOR_PROBE);
        }
        rs = ZQ_Engine_TcpWindowsStart();
    }
    if (rs == ZQ_RSNoError)
        rs = registerDefaults();
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:TCP", "TcpLibStart: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    M.moduleInitialized = true;
    return ZQ_RSNoError;
}

ZQ_RS _ZQ_Engine_TcpLibStop(void)
{
    if (!M.moduleInitialized)
        return ZQ_RSNoError;
    ZQ_TRACE_INFO("Engine:TCP", "TcpLibStop");
    /* Sockets still open keep the component: nothing is taken down under
     * them. */
    uint32_t used = 0;
    ZQ_Res_TypeQuery(ZQ_RES_TYPE_TCP, nullptr, nullptr, &used);
    if (used != 0) {
        ZQ_TRACE_FAIL("Engine:TCP", "TcpLibStop: failed (%s)", ZQ_RS_ToString(ZQ_RSInUse));
        return ZQ_RSInUse;
    }
    if (M.monitor.monitorTimed) {
        ZQ_Engine_TimerDestroy(&M.monitor.monitorTimer);
        M.monitor.monitorTimed = 0;
    }
    while (!M.closing.empty())
        closingFinish(M.closing.begin()->first);
    ZQ_Engine_TcpWindowsStop();
    ZQ_HashTable_Destroy(&M.sockTable);
    ZQ_RS rs = ZQ_Res_TypeDestroy(ZQ_RES_TYPE_TCP);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:TCP", "TcpLibStop: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    M.moduleInitialized = false;
    return ZQ_RSNoError;
}

ZQ_BOOL _ZQ_Engine_TcpAwaitingPeer(void)
{
    ZQ_Time now;
    ZQ_OS_MonotonicNow(&now);
    for (const auto &[st, seen] : M.outgoing) {
        if (st->conn == nullptr && st->recv == nullptr)
            continue;
        ZQ_Time quiet;
        ZQ_Time_Diff(&now, &seen, &quiet);
        if (quiet.secs < ZQ_ENGINE_TCP_PEER_WORKING_SECS)
            return TRUE;
    }
    return FALSE;
}

void _ZQ_Engine_TcpAcceptedSendSecs(uint32_t secs)
{
    acceptedSendSecs = secs;
}

ZQ_Engine_TcpMonitorState *_ZQ_Engine_TcpMonitor(void)
{
    return &M.monitor;
}

uint32_t _ZQ_Engine_TcpClosingCount(void)
{
    return static_cast<uint32_t>(M.closing.size());
}

/* ---- Operations ---- */

const ZQ_Engine_TcpProvider *ZQ_Engine_TcpProviderGet(void)
{
    static ZQ_Engine_TcpProvider table;
    static bool filled = false;
    if (!filled) {
        table.socket = ZQ_Engine_TcpSocket;
        table.bind = ZQ_Engine_TcpBind;
        table.listen = ZQ_Engine_TcpListen;
        table.accept = ZQ_Engine_TcpAccept;
        table.connect = ZQ_Engine_TcpConnect;
        table.info = ZQ_Engine_TcpInfo;
        table.send = ZQ_Engine_TcpSend;
        table.recv = ZQ_Engine_TcpRecv;
        table.closeRegister = ZQ_Engine_TcpCloseRegister;
        table.shutdown = ZQ_Engine_TcpShutdown;
        table.close = ZQ_Engine_TcpClose;
        table.sendFile = ZQ_Engine_TcpSendFile;
        table.sendLast = ZQ_Engine_TcpSendLast;
        table.sendFileLast = ZQ_Engine_TcpSendFileLast;
        table.unread = ZQ_Engine_TcpUnread;
        table.listenPeerFirst = ZQ_Engine_TcpListenPeerFirst;
        filled = true;
    }
    return &table;
}

ZQ_RS ZQ_Engine_TcpSocket(ZQ_Res_Handle *handle)
{
    if (!M.moduleInitialized)
        return ZQ_RSNotInitialized;
    if (handle == nullptr)
        return ZQ_RSInvalidParameter;
    ZQ_Res_Handle h;
    void *payload = nullptr;
    ZQ_RS rs = ZQ_Res_Create(ZQ_RES_TYPE_TCP, &h, &payload);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:TCP", "TcpSocket: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    auto *st = static_cast<State *>(payload);
    st->handle = h;
    st->socket = -1;
    int err = ZQ_OS_SocketCreate(&st->socket);
    if (err == 0)
        err = ZQ_OS_SocketSelect(st->socket, M.eventHandle, kSocketMsg,
                                 ZQ_FD_READ | ZQ_FD_WRITE | ZQ_FD_ACCEPT | ZQ_FD_CONNECT | ZQ_FD_CLOSE);
    rs = ZQ_OS_SocketStatus(err);
    if (rs == ZQ_RSNoError)
        rs = ZQ_HashTable_InsertGrowing(M.sockTable, st);
    if (rs != ZQ_RSNoError) {
        if (st->socket >= 0)
            ZQ_OS_SocketClose(st->socket);
        ZQ_Res_Destroy(ZQ_RES_TYPE_TCP, &h);
        ZQ_TRACE_FAIL("Engine:TCP", "TcpSocket: failed (%s), error %d", ZQ_RS_ToString(rs), err);
        return rs;
    }
    ZQ_TRACE_INFO("Engine:TCP", "TcpSocket: socket %d, handle %s", st->socket, ZQ_Res_HandleToString(h));
    *handle = h;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_TcpBind(ZQ_Res_Handle *handle, const ZQ_IP_Address *local)
{
    char ip[ZQ_IP_TEXT_MAX + 1];
    ipText(local, ip);
    char port[8];
    snprintf(port, sizeof port, "%u", local ? static_cast<unsigned>(local->port) : 0u);
    State *st = nullptr;
    ZQ_RS rs = lookup(handle, &st);
    if (rs == ZQ_RSNoError && local == nullptr)
        rs = ZQ_RSInvalidParameter;
    if (rs != ZQ_RSNoError) {
        if (M.moduleInitialized)
            ZQ_ENGINE_ALERT("TCP", 41, 3, ip, port, ZQ_RS_ToString(rs));
        ZQ_TRACE_FAIL("Engine:TCP", "TcpBind: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    sockaddr_in addr;
    int err = nativeAddress(local, true, &addr);
    if (err == 0)
        err = ZQ_OS_SocketBind(st->socket, &addr);
    if (err != 0) {
        st->error = err;
        ZQ_ENGINE_ALERT("TCP", 41, 3, ip, port, systemErrorText(err));
        ZQ_TRACE_FAIL("Engine:TCP", "TcpBind: failed (%s), error %d", ZQ_RS_ToString(ZQ_RSBindFailed), err);
        return ZQ_RSBindFailed;
    }
    ZQ_TRACE_INFO("Engine:TCP", "TcpBind: success");
    return ZQ_RSNoError;
}

namespace {

ZQ_RS listenWith(ZQ_Res_Handle *handle, int depth, int (*listenCall)(int sock, int backlog))
{
    State *st = nullptr;
    ZQ_RS rs = lookup(handle, &st);
    if (rs != ZQ_RSNoError) {
        if (M.moduleInitialized)
            ZQ_ENGINE_ALERT("TCP", 42, 3, ZQ_RS_ToString(rs));
        ZQ_TRACE_FAIL("Engine:TCP", "TcpListen: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    st->error = listenCall(st->socket, depth);
    if (st->error != 0) {
        ZQ_ENGINE_ALERT("TCP", 42, 3, systemErrorText(st->error));
        ZQ_TRACE_FAIL("Engine:TCP", "TcpListen: failed (%s), error %d", ZQ_RS_ToString(ZQ_RSOSCallFailed),
                      st->error);
        return ZQ_RSOSCallFailed;
    }
    ZQ_TRACE_INFO("Engine:TCP", "TcpListen: success");
    return ZQ_RSNoError;
}

}  // namespace

ZQ_RS ZQ_Engine_TcpListen(ZQ_Res_Handle *handle, int depth)
{
    return listenWith(handle, depth, ZQ_OS_SocketListen);
}

ZQ_RS ZQ_Engine_TcpListenPeerFirst(ZQ_Res_Handle *handle, int depth)
{
    return listenWith(handle, depth, ZQ_OS_SocketListenPeerFirst);
}

ZQ_RS ZQ_Engine_TcpAccept(ZQ_Res_Handle *handle, ZQ_Engine_TcpAcceptCompletion completion, void *tag)
{
    State *st = nullptr;
    ZQ_RS rs = lookup(handle, &st);
    if (rs == ZQ_RSNoError && completion == nullptr)
        rs = ZQ_RSInvalidParameter;
    if (rs == ZQ_RSNoError && st->eos)
        rs = ZQ_RSDisconnected;
    if (rs == ZQ_RSNoError && st->acpt != nullptr)
        rs = ZQ_RSAlreadyInProgress;
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:TCP", "TcpAccept: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    st->acpt = completion;
    st->acptTag = tag;
    st->acptPeerLen = static_cast<int>(sizeof(sockaddr_in));
    /* Connections already waiting are taken now. */
    ZQ_Engine_TcpAcceptProcess(st);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_TcpConnect(ZQ_Res_Handle *handle, const ZQ_IP_Address *peer, ZQ_Engine_OpCompletion completion,
                           void *tag)
{
    State *st = nullptr;
    ZQ_RS rs = lookup(handle, &st);
    if (rs == ZQ_RSNoError && (peer == nullptr || completion == nullptr))
        rs = ZQ_RSInvalidParameter;
    if (rs == ZQ_RSNoError && st->eos)
        rs = ZQ_RSDisconnected;
    if (rs == ZQ_RSNoError && st->conn != nullptr)
        rs = ZQ_RSAlreadyInProgress;
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:TCP", "TcpConnect: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    st->remote = *peer;
    st->remote.ip[ZQ_IP_TEXT_MAX] = '\0';
    st->conn = completion;
    st->connTag = tag;
    sockaddr_in addr;
    int err = nativeAddress(peer, false, &addr);
    if (err == 0)
        err = ZQ_OS_SocketConnect(st->socket, &addr);
    if (err == 0 || err == EWOULDBLOCK) {
        ZQ_OS_MonotonicNow(&M.outgoing[st]);
        ZQ_TRACE_INFO("Engine:TCP", "TcpConnect: success");
        return ZQ_RSNoError;
    }
    /* The completion stays armed; the owner closes the socket. */
    st->error = err;
    connectFailedAlert(st, err);
    rs = ZQ_OS_SocketStatus(err);
    ZQ_TRACE_FAIL("Engine:TCP", "TcpConnect: failed (%s), error %d", ZQ_RS_ToString(rs), err);
    return rs;
}

ZQ_RS ZQ_Engine_TcpInfo(ZQ_Res_Handle *handle, ZQ_IP_Address *local, ZQ_IP_Address *peer)
{
    State *st = nullptr;
    ZQ_RS rs = lookup(handle, &st);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:TCP", "TcpInfo: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    sockaddr_in addr;
    int err = ZQ_OS_SocketLocalAddress(st->socket, &addr);
    if (err != 0) {
        st->error = err;
        rs = ZQ_OS_SocketStatus(err);
        ZQ_TRACE_FAIL("Engine:TCP", "TcpInfo: failed (%s), error %d", ZQ_RS_ToString(rs), err);
        return rs;
    }
    fromNative(addr, &st->local);
    if (local != nullptr)
        *local = st->local;
    if (peer != nullptr)
        *peer = st->remote;
    return ZQ_RSNoError;
}

namespace {

/* Arms a send of either kind: memBytes from buffer, then fileBytes from
 * the file when there is one, after the checks both make. */
ZQ_RS sendArm(ZQ_Res_Handle *handle, uint32_t memBytes, const void *buffer, uint32_t fileBytes, bool given,
              ZQ_Engine_IOCompletion completion, void *tag, State **out)
{
    State *st = nullptr;
    ZQ_RS rs = lookup(handle, &st);
    if (rs == ZQ_RSNoError && (completion == nullptr || !given || (buffer == nullptr && memBytes != 0) ||
                               UINT32_MAX - memBytes < fileBytes))
        rs = ZQ_RSInvalidParameter;
    if (rs == ZQ_RSNoError && st->eos)
        rs = ZQ_RSDisconnected;
    if (rs == ZQ_RSNoError && st->send != nullptr)
        rs = ZQ_RSAlreadyInProgress;
    if (rs != ZQ_RSNoError)
        return rs;
    /* What waited for the close goes with this send. */
    if (st->corked) {
        st->corked = 0;
        ZQ_OS_SocketCork(st->socket, FALSE);
    }
    st->send = completion;
    st->sendTag = tag;
    st->sendBuffer = static_cast<const uint8_t *>(buffer);
    st->sendMemLeft = memBytes;
    st->sendFromFile = 0;
    st->sendHeld = 0;
    st->sendBytes = 0;
    st->sendBytesLeft = memBytes + fileBytes;
    *out = st;
    return ZQ_RSNoError;
}

}  // namespace

ZQ_RS ZQ_Engine_TcpSend(ZQ_Res_Handle *handle, uint32_t bytes, const void *buffer, ZQ_Engine_IOCompletion completion,
                        void *tag)
{
    State *st = nullptr;
    ZQ_RS rs = sendArm(handle, bytes, buffer, 0, true, completion, tag, &st);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:TCP", "TcpSend: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    ZQ_TRACE_INFO("Engine:TCP", "TcpSend: sending %d bytes on socket %d", static_cast<int>(bytes), st->socket);
    ZQ_Engine_TcpSendProcess(st);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_TcpSendLast(ZQ_Res_Handle *handle, uint32_t bytes, const void *buffer,
                            ZQ_Engine_IOCompletion completion, void *tag)
{
    State *st = nullptr;
    ZQ_RS rs = sendArm(handle, bytes, buffer, 0, true, completion, tag, &st);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:TCP", "TcpSendLast: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    ZQ_TRACE_INFO("Engine:TCP", "TcpSendLast: sending %d bytes on socket %d", static_cast<int>(bytes), st->socket);
    st->sendHeld = 1;
    ZQ_Engine_TcpSendProcess(st);
    return ZQ_RSNoError;
}

namespace {

/* A send of a head and a file's bytes; last: the close follows it, and the
 * socket is corked for it (ZQ_Engine_TcpSendFileLast). */
ZQ_RS sendFileStart(const char *op, ZQ_Res_Handle *handle, uint32_t headBytes, const void *head, int fd,
                    uint64_t offset, uint32_t bytes, ZQ_Engine_IOCompletion completion, void *tag, bool last)
{
    State *st = nullptr;
    ZQ_RS rs = sendArm(handle, headBytes, head, bytes, fd >= 0, completion, tag, &st);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:TCP", "%s: failed (%s)", op, ZQ_RS_ToString(rs));
        return rs;
    }
    ZQ_TRACE_INFO("Engine:TCP", "%s: sending %d bytes and %d bytes of file %d on socket %d", op,
                  static_cast<int>(headBytes), static_cast<int>(bytes), fd, st->socket);
    st->sendFromFile = 1;
    st->sendFd = fd;
    st->sendOffset = offset;
    if (last) {
        st->sendHeld = 1;
        /* Without it, each bit of room the peer makes takes a segment of
         * its own; a failure only costs those segments. */
        st->corked = ZQ_OS_SocketCork(st->socket, TRUE) == 0 ? 1 : 0;
    }
    ZQ_Engine_TcpSendProcess(st);
    return ZQ_RSNoError;
}

}  // namespace

ZQ_RS ZQ_Engine_TcpSendFile(ZQ_Res_Handle *handle, uint32_t headBytes, const void *head, int fd, uint64_t offset,
                            uint32_t bytes, ZQ_Engine_IOCompletion completion, void *tag)
{
    return sendFileStart("TcpSendFile", handle, headBytes, head, fd, offset, bytes, completion, tag, false);
}

ZQ_RS ZQ_Engine_TcpSendFileLast(ZQ_Res_Handle *handle, uint32_t headBytes, const void *head, int fd, uint64_t offset,
                                uint32_t bytes, ZQ_Engine_IOCompletion completion, void *tag)
{
    return sendFileStart("TcpSendFileLast", handle, headBytes, head, fd, offset, bytes, completion, tag, true);
}

ZQ_RS ZQ_Engine_TcpRecv(ZQ_Res_Handle *handle, uint32_t waitSecs, uint32_t size, void *buffer,
                        ZQ_Engine_IOCompletion completion, void *tag)
{
    State *st = nullptr;
    ZQ_RS rs = lookup(handle, &st);
    if (rs == ZQ_RSNoError && (completion == nullptr || (buffer == nullptr && size != 0)))
        rs = ZQ_RSInvalidParameter;
    if (rs == ZQ_RSNoError && st->eos)
        rs = ZQ_RSDisconnected;
    if (rs == ZQ_RSNoError && st->recv != nullptr)
        rs = ZQ_RSAlreadyInProgress;
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:TCP", "TcpRecv: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    st->recv = completion;
    st->recvTag = tag;
    st->recvBuffer = static_cast<uint8_t *>(buffer);
    st->recvBytes = 0;
    st->recvBytesLeft = size;
    peerSeen(st);
    if (waitSecs != 0) {
        int32_t secs = waitSecs > INT32_MAX ? INT32_MAX : static_cast<int32_t>(waitSecs);
        rs = ZQ_Engine_TimerCreate(secs, 0, ZQ_Engine_TcpRecvTimer, st, &st->recvTimer);
        if (rs != ZQ_RSNoError) {
            /* Not armed: the caller learns it from the status. */
            st->recv = nullptr;
            st->recvBuffer = nullptr;
            st->recvBytesLeft = 0;
            ZQ_TRACE_FAIL("Engine:TCP", "TcpRecv: failed (%s)", ZQ_RS_ToString(rs));
            return rs;
        }
        st->recvTimed = 1;
    }
    ZQ_Engine_TcpRecvProcess(st);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_TcpUnread(ZQ_Res_Handle *handle, uint32_t *bytes, uint32_t *bufferSize)
{
    State *st = nullptr;
    ZQ_RS rs = lookup(handle, &st);
    if (rs == ZQ_RSNoError && (bytes == nullptr || bufferSize == nullptr))
        rs = ZQ_RSInvalidParameter;
    if (rs != ZQ_RSNoError)
        return rs;
    *bytes = ZQ_OS_SocketUnread(st->socket, bufferSize);
    return ZQ_RSNoError;
}

void ZQ_Engine_TcpRecvTimer(void *tag)
{
    auto *st = static_cast<State *>(tag);
    st->recvTimed = 0;
    st->recvTimer = {0, 0};
    if (st->recv == nullptr)
        return;
    /* Bytes that came while the dispatcher was busy elsewhere (their read
     * notification not yet handled) are no silence of the peer. */
    ZQ_Engine_TcpRecvProcess(st);
    if (st->recv == nullptr)
        return;
    ZQ_Engine_IOCompletion completion = st->recv;
    void *recvTag = st->recvTag;
    st->recv = nullptr;
    st->recvBuffer = nullptr;
    st->recvBytesLeft = 0;
    ZQ_Engine_ProcessQueueIOCompletion(completion, recvTag, ZQ_RSTimedOut, 0);
}

ZQ_RS ZQ_Engine_TcpCloseRegister(ZQ_Res_Handle *handle, ZQ_Engine_TcpCloseNotification notification, void *tag)
{
    State *st = nullptr;
    ZQ_RS rs = lookup(handle, &st);
    if (rs != ZQ_RSNoError)
        return rs;
    st->close = notification;
    st->closeTag = tag;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_TcpShutdown(ZQ_Res_Handle *handle, int shutdownType)
{
    State *st = nullptr;
    ZQ_RS rs = lookup(handle, &st);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_OS_SocketShutdown(st->socket, shutdownType);
    if (shutdownType == 0 || shutdownType == 2 || shutdownType == ZQ_TCP_SHUTDOWN_RESET)
        st->recvShut = 1;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_TcpClose(ZQ_Res_Handle *handle)
{
    State *st = nullptr;
    ZQ_RS rs = lookup(handle, &st);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:TCP", "TcpClose: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    stopRecvTimer(st);
    st->recv = nullptr;
    st->send = nullptr;
    st->close = nullptr;
    ZQ_Engine_TcpCloseConnection(st);
    *handle = {0, 0};
    return ZQ_RSNoError;
}
