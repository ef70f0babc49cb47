/* The HTTP server: listeners, reading one request head per connection,
 * finding the caller's session, handing the request to the command layer,
 * and the response callbacks through which the handler answers. */
#include <stddef.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <errno.h>

#include <algorithm>
#include <string>

#include "engine_text.h"
#include "engine_hooks.h"
#include "engine_internal.h"
#include "http_body.h"
#include "http_heads.h"
#include "http_signon.h"
#include "http_signon_turns.h"
#include "http_refusal.h"
#include "http_text.h"
#include "zq_facade.h"
#include "zq_http_server.h"
#include "zq_ossocket.h"
#include "zq_process.h"
#include "zq_res.h"
#include "zq_session.h"
#include "zq_status.h"
#include "zq_timer.h"
#include "zq_trace.h"
#include "http_server_internal.h"
#include "session_internal.h"
#include "tcp_internal.h"

namespace {

struct HTTPServerModule {
    ZQ_ListTag listenList;
    ZQ_ListTag clientList;
    bool moduleInitialized = false;
    uint32_t sessExpiry = 300;
    uint32_t connTimeout = 5;
    uint32_t sendTimeout = 60; /* seconds an answer may move no byte; 0: no bound */
    uint32_t bodyMinRate = 500; /* bytes per second on average, 0: none */
    char defaultCharset[64] = "UTF-8";
    ZQ_IP_Address listenAddress;
    ZQ_IP_Address secureAddress;
    bool anyPort = false; /* ZQ_Engine_HTTPAnyPort */
    const ZQ_Engine_CommandProcs procs = {
        ZQ_Engine_HTTPRequestRead,       ZQ_Engine_HTTPSessionReplace,    ZQ_Engine_HTTPResponseStart,
        ZQ_Engine_HTTPResponseError,     ZQ_Engine_HTTPResponseWriteText, ZQ_Engine_HTTPResponseWriteData,
        ZQ_Engine_HTTPResponseWriteFile, ZQ_Engine_HTTPResponseFinish,    ZQ_Engine_HTTPResponseSendFile,
        ZQ_Engine_HTTPResponseAbort,
    };
};

HTTPServerModule httpServer;

using Conn = ZQ_Engine_HTTPConnection;
using Listener = ZQ_Engine_HTTPListener;

Listener *listenerOf(ZQ_ListTag *link)
{
    return ZQ_LIST_RECORD(link, Listener, list);
}

Conn *connOf(ZQ_ListTag *link)
{
    return ZQ_LIST_RECORD(link, Conn, list);
}

const char *addressText(const ZQ_IP_Address *a)
{
    static char text[ZQ_IP_TEXT_MAX + 8];
    snprintf(text, sizeof text, "%.*s:%u", ZQ_IP_TEXT_MAX, a->ip, static_cast<unsigned>(a->port));
    return text;
}

void bodyWatchStop(Conn *c);

/* Unlinks the record, closes its socket (unless the peer's close already
 * did) and its converter, and frees it. */
void connectionEnd(Conn *c)
{
    bodyWatchStop(c);
    ZQ_List_Delete(&c->list);
    httpHeadsLeave(c);
    /* The request no longer holds its session: its time runs on from
     * now; a session that the request never used ends with it. */
    if (!ZQ_Res_HandleIsNull(c->sessionHandle)) {
        _ZQ_Engine_SessionRelease(c->sessionHandle);
        _ZQ_Engine_SessionDropUnnamed(c->sessionHandle);
    }
    if (!c->disconnected && c->sock != nullptr)
        c->sock->close(&c->sockHandle);
    if (c->respCd != nullptr)
        zq_iconv_close(c->respCd);
    c->respCd = nullptr;
    free(c->sendBuff);
    c->sendBuff = nullptr;
    ZQ_Res_Handle h = c->handle;
    ZQ_Res_Destroy(ZQ_RES_TYPE_HTTP_CONNECTION, &h);
}

/* The connection behind a request tag of the command layer. */
ZQ_RS connectionOf(void *reqTag, Conn **c)
{
    if (!httpServer.moduleInitialized)
        return ZQ_RSNotInitialized;
    if (reqTag == nullptr)
        return ZQ_RSInvalidParameter;
    *c = static_cast<Conn *>(reqTag);
    return ZQ_RSNoError;
}

/* The same for the operations that only a server connection offers. */
ZQ_RS serverConnectionOf(void *reqTag, Conn **c)
{
    ZQ_RS rs = connectionOf(reqTag, c);
    if (rs == ZQ_RSNoError && (*c)->role != ZQ_ENGINE_HTTP_ROLE_SERVER)
        rs = ZQ_RSWrongState;
    return rs;
}

/* ---- Reading the request ---- */

void ZQ_Engine_HTTPRecvComplete(void *tag, ZQ_RS rs, uint32_t bytes);

/* Ends a connection that never got to the command layer: no response. */
void recvFailed(Conn *c, ZQ_RS rs)
{
    connectionEnd(c);
    ZQ_TRACE_FAIL("Engine:HTTP", "RecvComplete: failed (%s)", ZQ_RS_ToString(rs));
}

/* Answers a head that reaches no handler with the server's own error
 * response, which ends the connection once sent. */
void refuse(Conn *c, ZQ_RS rs, const ZQ_Engine_CommandError *error)
{
    ZQ_TRACE_WARN("Engine:HTTP", "RecvComplete: refused (%s), answering %u", ZQ_RS_ToString(rs),
                  static_cast<unsigned>(error->code));
    /* The answer needs nothing of the head but its method (HEAD gets no
     * body): the values go, so that a head that filled them is answered
     * too. */
    int method = c->req.method;
    memset(&c->req, 0, sizeof c->req);
    memset(&c->reqHdrs, 0, sizeof c->reqHdrs);
    c->req.method = method;
    c->valsFree = ZQ_ENGINE_HTTP_BUFF_SIZE;
    c->valsPtr = c->valsBuff;
    if (ZQ_Engine_HTTPResponseError(c, error) != ZQ_RSNoError)
        recvFailed(c, rs);
}

/* The tag of a head receive is the connection's handle rather than its
 * address: a connection reading its head may be ended from outside (its
 * deadline, the connection cap) after its receive's completion was queued,
 * and that completion must then find nothing rather than a freed record. */
static_assert(sizeof(uintptr_t) >= 2 * sizeof(uint32_t), "a handle fits a tag");

void *headTag(const Conn *c)
{
    return reinterpret_cast<void *>((static_cast<uintptr_t>(c->handle.l1) << 32) | c->handle.l2);
}

Conn *connOfHeadTag(void *tag)
{
    uintptr_t bits = reinterpret_cast<uintptr_t>(tag);
    ZQ_Res_Handle h = {static_cast<uint32_t>(bits >> 32), static_cast<uint32_t>(bits)};
    void *payload = nullptr;
    return ZQ_Res_Find(ZQ_RES_TYPE_HTTP_CONNECTION, h, &payload) == ZQ_RSNoError ? static_cast<Conn *>(payload)
                                                                                   : nullptr;
}

/* The first receive waits connTimeout for the first bytes; later ones wait
 * under the head's deadline (http_heads.h). */
ZQ_RS receiveHead(Conn *c)
{
    c->reading = 1;
    uint32_t wait = c->reqUsed == 0 ? httpServer.connTimeout : 0;
    ZQ_RS rs = c->sock->recv(&c->sockHandle, wait, ZQ_ENGINE_HTTP_BUFF_SIZE - c->reqUsed, c->reqBuff + c->reqUsed,
                             ZQ_Engine_HTTPRecvComplete, headTag(c));
    if (rs != ZQ_RSNoError)
        c->reading = 0;
    return rs;
}

void ZQ_Engine_HTTPSignOnRetry(void *tag);
void invoke(Conn *c);
void bodyBegin(Conn *c);

/* Signs the connection's session on with the request's credentials; while
 * the check is still being derived (off the dispatcher), the request waits
 * on a timer and asks again, other connections going on meanwhile. True
 * when the request may go on now. */
bool signOnNow(Conn *c)
{
    const ZQ_RS rs = httpSignOn(c->sessionHandle, &c->address, c->req.user, c->req.password);
    if (rs != ZQ_RSOperationPending) {
        c->signOnDelaySecs = rs == ZQ_RSNotAllowed ? httpSignOnDelay(c->sessionHandle, c->req.user) : 0;
        return true;
    }
    ZQ_Res_Handle timer = {0, 0};
    if (ZQ_Engine_TimerCreate(0, httpSignOnAgainMicros(c->sessionHandle), ZQ_Engine_HTTPSignOnRetry, headTag(c),
                              &timer) == ZQ_RSNoError)
        return false;
    ZQ_TRACE_FAIL("Engine:HTTP", "SignOn: no timer to wait with, not signed on");
    return true;
}

void ZQ_Engine_HTTPSignOnRetry(void *tag)
{
    Conn *c = connOfHeadTag(tag);
    if (c == nullptr) {
        ZQ_TRACE_INFO("Engine:HTTP", "SignOnRetry: the connection has ended");
        return;
    }
    if (signOnNow(c))
        invoke(c);
}

/* Whether the server has a connection open besides c. */
bool othersOpen(const Conn *c)
{
    for (ZQ_ListTag *l = httpServer.listenList.fwd; l != &httpServer.listenList; l = l->fwd) {
        const ZQ_ListTag *open = &listenerOf(l)->connections;
        if (open->fwd != open && (open->fwd != &c->list || open->bck != &c->list))
            return true;
    }
    return false;
}

/* Sign-ons take turns with the other requests while those keep coming: one
 * went on without a sign-on within this many microseconds. */
constexpr int64_t kOthersRecentMicros = 10000;
ZQ_Time lastOther = {0, 0};

void otherServed()
{
    ZQ_Engine_ClockNow(&lastOther);
}

bool othersRecent()
{
    ZQ_Time now, since;
    ZQ_Engine_ClockNow(&now);
    ZQ_Time_Diff(&now, &lastOther, &since);
    return static_cast<int64_t>(since.secs) * 1000000 + since.msecs < kOthersRecentMicros;
}

/* Queues the request's sign-on for its turn while others wait for theirs,
 * or while other connections are open and other requests keep coming; a
 * sign-on with no one to hold up goes on at once. True when it may go on
 * now. */
bool signOnLater(Conn *c)
{
    const bool wait = httpSignOnTurnsWaiting() || (othersOpen(c) && othersRecent());
    if (wait && httpSignOnTurnsQueue(headTag(c)) == ZQ_RSNoError)
        return false;
    return signOnNow(c);
}

/* The session of the request; false when the request waits for its
 * sign-on (it goes on from ZQ_Engine_HTTPSignOnRetry, through its turn). */
bool ZQ_Engine_HTTPSessionLocate(Conn *c)
{
    uint32_t len = 0;
    const char *id = nullptr;
    ZQ_RS rs = ZQ_HTTP_CookieGet(&c->reqHdrs, "VKSE", &len, &id);
    bool named = rs == ZQ_RSNoError;
    /* A cookie without a usable value still counts as present. */
    if (rs == ZQ_RSNotFound)
        named = ZQ_HTTP_ParamGet(&c->req, "session", &len, &id) == ZQ_RSNoError;
    uint8_t signedOn = 0;
    ZQ_Res_Handle session = {0, 0};
    rs = named ? ZQ_Engine_SessionFind(len, id, &session, &signedOn) : ZQ_RSNotFound;
    if (rs != ZQ_RSNoError) {
        signedOn = 0;
        /* Without an id until it is used: requests that never use their
         * session leave nothing behind (connectionEnd). */
        rs = _ZQ_Engine_SessionCreateUnnamed(httpServer.sessExpiry, &session);
        if (rs != ZQ_RSNoError) {
            session = {0, 0};
            ZQ_TRACE_FAIL("Engine:HTTP", "SessionLocate: failed (%s)", ZQ_RS_ToString(rs));
        }
    }
    c->sessionHandle = session;
    /* Held until the connection ends (connectionEnd), so that however long
     * the request takes its session does not expire meanwhile: the time it
     * is in progress does not count. */
    if (rs == ZQ_RSNoError)
        _ZQ_Engine_SessionHold(session);
    if (rs == ZQ_RSNoError)
        httpSignOnClient(session, &c->address);
    c->signOnDelaySecs = 0;
    /* After a sign-off the credentials the browser remembers sign nothing
     * on: the 401 that answers them makes it ask again. */
    if (rs == ZQ_RSNoError && !signedOn && c->req.user != nullptr && c->req.password != nullptr &&
        !httpSignOnAfterSignOff(session))
        return signOnLater(c);
    otherServed();
    return true;
}

/* The request body from the Content-Length header: what of it arrived
 * behind the head and how much is still to come. */
ZQ_RS bodyFind(Conn *c, const char *body)
{
    c->reqBodyPtr = body;
    c->reqBodyLeft = 0;
    c->reqBodyAvail = 0;
    if (c->reqHdrs.hdr[ZQ_HTTP_HDR_CONTENT_LENGTH] == nullptr)
        return ZQ_RSNoError;
    int length = 0;
    ZQ_RS rs = ZQ_HTTP_HeaderNumberGet(&c->reqHdrs, ZQ_HTTP_HDR_CONTENT_LENGTH, &length);
    if (rs == ZQ_RSNoError && length < 0)
        rs = ZQ_RSInvalidRequest;
    if (rs != ZQ_RSNoError)
        return rs;
    c->reqBodyLeft = length;
    uint32_t arrived = c->reqUsed - static_cast<uint32_t>(body - c->reqBuff);
    /* Bytes behind the announced body are not part of it. */
    c->reqBodyAvail = arrived < static_cast<uint32_t>(length) ? arrived : static_cast<uint32_t>(length);
    return ZQ_RSNoError;
}

void ZQ_Engine_HTTPErrorComplete(void *tag, ZQ_RS rs, uint32_t bytes);
ZQ_RS dateSet(Conn *c);
ZQ_RS sendBuffer(Conn *c, ZQ_Engine_IOCompletion completion, bool last = false);
bool headOnly(const Conn *c);

/* "OPTIONS *" asks about the server, not about a resource: answered here,
 * with the methods that the server's handlers may take (RFC 9110, 9.3.7). */
bool askedForOptions(const Conn *c)
{
    return c->req.method == ZQ_HTTP_METHOD_OPTIONS && c->req.path != nullptr && strcmp(c->req.path, "*") == 0;
}

ZQ_RS answerOptions(Conn *c)
{
    static const char kAllowed[] = "GET, HEAD, POST, OPTIONS";
    c->respPtr = c->respBuff;
    c->respFree = ZQ_ENGINE_HTTP_BUFF_SIZE;
    c->resp.versionMajor = 1;
    c->resp.versionMinor = 1;
    c->resp.resCode = 200;
    c->resp.resText = "OK";
    c->respHdrs.hdr[ZQ_HTTP_HDR_ALLOW] = kAllowed;
    c->respHdrs.hdr[ZQ_HTTP_HDR_CONTENT_LENGTH] = "0";
    c->respHdrs.hdr[ZQ_HTTP_HDR_CONNECTION] = "close";
    ZQ_RS rs = dateSet(c);
    if (rs == ZQ_RSNoError)
        rs = ZQ_HTTP_ResponseSerialize(&c->resp, &c->respHdrs, &c->respFree, &c->respPtr);
    if (rs == ZQ_RSNoError)
        rs = sendBuffer(c, ZQ_Engine_HTTPErrorComplete);
    return rs;
}

/* A request whose sign-on is delayed after repeated failures
 * (http_signon.h) is answered here, not by a handler that would only ask
 * for the password again: 429 with Retry-After, and a page that says that
 * sign-on is delayed and for how long (the password may well be right). */
ZQ_RS answerDelayed(Conn *c)
{
    const uint32_t secs = c->signOnDelaySecs;
    char retry[16];
    snprintf(retry, sizeof retry, "%u", secs);
    const std::string wait = secs < 120 ? std::to_string(secs) + (secs == 1 ? " second" : " seconds")
                                        : std::to_string((secs + 59) / 60) + " minutes";
    const std::string page = "<!DOCTYPE html><html><head><meta charset='utf-8'><title>Sign-on delayed</title>"
                             "</head><body><h1>Sign-on delayed</h1><p id='message'>Sign-on is delayed after "
                             "repeated failed attempts: try again in " +
                             wait + ".</p></body></html>\n";
    c->respPtr = c->respBuff;
    c->respFree = ZQ_ENGINE_HTTP_BUFF_SIZE;
    c->resp.versionMajor = 1;
    c->resp.versionMinor = 1;
    c->resp.resCode = 429;
    c->resp.resText = "Too Many Requests";
    c->resp.content.type = "text/html";
    c->resp.content.charset = "UTF-8";
    c->resp.content.length = static_cast<uint32_t>(page.size());
    c->respHdrs.hdr[ZQ_HTTP_HDR_RETRY_AFTER] = retry;
    c->respHdrs.hdr[ZQ_HTTP_HDR_CACHE_CONTROL] = "no-store";
    c->respHdrs.hdr[ZQ_HTTP_HDR_CONNECTION] = "close";
    ZQ_RS rs = dateSet(c);
    if (rs == ZQ_RSNoError)
        rs = ZQ_HTTP_ResponseSerialize(&c->resp, &c->respHdrs, &c->respFree, &c->respPtr);
    /* The values point into this frame: nothing reads them after the
     * head is written. */
    c->respHdrs.hdr[ZQ_HTTP_HDR_RETRY_AFTER] = nullptr;
    if (rs == ZQ_RSNoError && !headOnly(c)) {
        if (page.size() > c->respFree) {
            rs = ZQ_RSBufferOverflow;
        } else {
            memcpy(c->respPtr, page.data(), page.size());
            c->respPtr += page.size();
            c->respFree -= static_cast<uint32_t>(page.size());
        }
    }
    if (rs == ZQ_RSNoError)
        rs = sendBuffer(c, ZQ_Engine_HTTPErrorComplete);
    return rs;
}

void ZQ_Engine_HTTPRecvComplete(void *tag, ZQ_RS rs, uint32_t bytes)
{
    Conn *c = connOfHeadTag(tag);
    if (c == nullptr) {
        ZQ_TRACE_INFO("Engine:HTTP", "RecvComplete: the connection has ended");
        return;
    }
    c->reading = 0;
    ZQ_TRACE_INFO("Engine:HTTP", "RecvComplete: status %d, bytes %d", static_cast<int>(rs), static_cast<int>(bytes));
    if (rs == ZQ_RSNoError && bytes == 0)
        rs = ZQ_RSDisconnected;
    if (rs != ZQ_RSNoError) {
        recvFailed(c, rs);
        return;
    }
    c->reqUsed += bytes;
    /* Each attempt parses the whole head again into empty records. */
    memset(&c->req, 0, sizeof c->req);
    memset(&c->reqHdrs, 0, sizeof c->reqHdrs);
    c->valsFree = ZQ_ENGINE_HTTP_BUFF_SIZE;
    c->valsPtr = c->valsBuff;
    const char *body = nullptr;
    rs = ZQ_HTTP_RequestParse(c->reqUsed, c->reqBuff, &c->req, &c->reqHdrs, &body, &c->valsFree, &c->valsPtr);
    if (rs == ZQ_RSIncomplete && c->reqUsed < ZQ_ENGINE_HTTP_BUFF_SIZE) {
        rs = httpHeadsStarted(c);
        if (rs == ZQ_RSNoError)
            rs = receiveHead(c);
        if (rs != ZQ_RSNoError)
            recvFailed(c, rs);
        return;
    }
    httpHeadsDone(c);
    /* No blank line within the limit: the target is what did not fit when
     * not even the request line ended. */
    if (rs == ZQ_RSIncomplete && memchr(c->reqBuff, '\n', c->reqUsed) == nullptr)
        rs = ZQ_RSBufferOverflow;
    if (rs == ZQ_RSNoError)
        rs = bodyFind(c, body);
    if (const ZQ_Engine_CommandError *refusal = ZQ_Engine_HTTPHeadRefusal(rs, &c->req, &c->reqHdrs)) {
        refuse(c, rs, refusal);
        return;
    }
    if (askedForOptions(c)) {
        rs = answerOptions(c);
        if (rs != ZQ_RSNoError)
            recvFailed(c, rs);
        return;
    }
    ZQ_TRACE_INFO("Engine:HTTP", "HandlerInvoke: url %s", c->req.url ? c->req.url : "");
    if (ZQ_Engine_HTTPSessionLocate(c))
        invoke(c);
}

/* Hands the request, its session located, to the command layer; one whose
 * sign-on is delayed is answered here. */
void invoke(Conn *c)
{
    if (c->signOnDelaySecs != 0) {
        ZQ_RS rs = answerDelayed(c);
        if (rs != ZQ_RSNoError)
            recvFailed(c, rs);
        return;
    }
    ZQ_TRACE_INFO("Engine:HTTP", "SessionLocate: success");
    bodyBegin(c);
    ZQ_RS rs = ZQ_Engine_CommandExecute(&c->address, &c->req, &c->reqHdrs, &c->resp, &c->respHdrs,
                                        c->sessionHandle, c->encoding, c, &httpServer.procs);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:HTTP", "HandlerInvoke: failed(%s) ", ZQ_RS_ToString(rs));
        recvFailed(c, rs);
        return;
    }
    ZQ_TRACE_INFO("Engine:HTTP", "HandlerInvoke: success");
}

}  // namespace

void _ZQ_Engine_HTTPConnectionDisconnected(void *tag)
{
    auto *c = static_cast<Conn *>(tag);
    ZQ_TRACE_INFO("Engine:HTTP", "ConnectionDisconnected");
    c->disconnected = 1;
}

namespace {

/* The answer of a connection beyond the cap: it comes again later. */
const ZQ_Engine_CommandError serviceBusy = {503, u"The service is busy: try again in a few seconds."};

/* Answers a connection that came at the cap with serviceBusy, at once
 * (its request is not read), and ends it once the answer is sent. */
ZQ_RS answerBusy(Conn *c)
{
    ZQ_TRACE_WARN("Engine:HTTP", "Accept: at the cap of connections, %.*s answered 503", ZQ_IP_TEXT_MAX,
                  c->address.ip);
    c->respHdrs.hdr[ZQ_HTTP_HDR_RETRY_AFTER] = "5";
    return ZQ_Engine_HTTPResponseError(c, &serviceBusy);
}

void ZQ_Engine_HTTPAccept(void *tag, ZQ_RS rs, ZQ_Res_Handle *handle, ZQ_IP_Address *peer)
{
    auto *l = static_cast<Listener *>(tag);
    ZQ_TRACE_INFO("Engine:HTTP", "Accept");
    ZQ_Res_Handle sockHandle = handle ? *handle : ZQ_Res_Handle{0, 0};
    Conn *c = nullptr;
    /* At the cap the oldest connection still reading its head makes room;
     * without one the new connection is not served, only told so. */
    const bool full = rs == ZQ_RSNoError && !httpHeadsMakeRoom();
    if (rs == ZQ_RSNoError) {
        ZQ_Res_Handle h;
        void *payload = nullptr;
        rs = ZQ_Res_Create(ZQ_RES_TYPE_HTTP_CONNECTION, &h, &payload);
        if (rs == ZQ_RSNoError) {
            c = static_cast<Conn *>(payload);
            c->handle = h;
            c->sock = l->sock;
            c->sockHandle = sockHandle;
            c->listen = l;
            c->role = ZQ_ENGINE_HTTP_ROLE_SERVER;
            if (peer != nullptr)
                c->address = *peer;
            c->valsFree = ZQ_ENGINE_HTTP_BUFF_SIZE;
            c->valsPtr = c->valsBuff;
            c->encoding = 0;
            ZQ_List_EnQueue(&l->connections, &c->list);
            if (!full)
                httpHeadsJoin(c);
            rs = c->sock->closeRegister(&c->sockHandle, _ZQ_Engine_HTTPConnectionDisconnected, c);
            if (rs == ZQ_RSNoError)
                rs = full ? answerBusy(c) : receiveHead(c);
        }
    }
    if (rs == ZQ_RSNoError)
        return;
    if (c != nullptr) {
        connectionEnd(c);
    } else if (handle != nullptr) {
        l->sock->close(&sockHandle);
    }
    ZQ_TRACE_FAIL("Engine:HTTP", "Accept: failed (%s)", ZQ_RS_ToString(rs));
}

/* ---- Listeners ---- */

void listenerRemove(Listener *l)
{
    ZQ_TRACE_INFO("Engine:HTTP", "ListenRemove: address %s", addressText(&l->address));
    while (!ZQ_List_Empty(&l->connections)) {
        Conn *c = connOf(ZQ_List_DeQueue(&l->connections));
        c->listen = nullptr;
    }
    ZQ_List_Delete(&l->list);
    l->sock->close(&l->sockHandle);
    ZQ_Res_Handle h = l->handle;
    ZQ_Res_Destroy(ZQ_RES_TYPE_HTTP_LISTENER, &h);
}

/* Connections still running when the server stops: the engine is going
 * down, so they end here without a response. */
ZQ_RS dropConnection(ZQ_Res_Handle, void *payload, void *)
{
    auto *c = static_cast<Conn *>(payload);
    ZQ_TRACE_WARN("Engine:HTTP", "HTTPLibStop: connection of %s dropped", addressText(&c->address));
    if (c->role == ZQ_ENGINE_HTTP_ROLE_CLIENT) {
        _ZQ_Engine_HTTPClientEnd(c);
        return ZQ_RSNoError;
    }
    /* An answer begun and not finished is cut: its reader must see that. */
    if (c->respPtr != nullptr && !c->disconnected && c->sock != nullptr)
        c->sock->shutdown(&c->sockHandle, ZQ_TCP_SHUTDOWN_RESET);
    connectionEnd(c);
    return ZQ_RSNoError;
}

void readAddress(const char *portKey, int32_t defPort, const char *ipKey, bool monitor, ZQ_IP_Address *out)
{
    memset(out, 0, sizeof *out);
    int32_t port = ZQ_Engine_ConfigInt(portKey, defPort);
    out->port = port < 0 || port > 65535 ? 0 : static_cast<uint16_t>(port);
    const char *ip = monitor ? "0.0.0.0" : ZQ_Engine_ConfigString(ipKey, "0.0.0.0");
    snprintf(out->ip, sizeof out->ip, "%s", ip ? ip : "0.0.0.0");
}

ZQ_RS startFailed(ZQ_RS rs)
{
    while (!ZQ_List_Empty(&httpServer.listenList))
        listenerRemove(listenerOf(httpServer.listenList.fwd));
    httpSignOnTurnsStop();
    httpSignOnStop();
    ZQ_Res_TypeDestroy(ZQ_RES_TYPE_HTTP_CONNECTION);
    ZQ_Res_TypeDestroy(ZQ_RES_TYPE_HTTP_LISTENER);
    ZQ_TRACE_FAIL("Engine:HTTP", "LibStart: failed (%s)", ZQ_RS_ToString(rs));
    return rs;
}

}  // namespace

/* ---- Responses ---- */

namespace {

/* The session cookie in the codec's cookie form ("VKSE=<id>; path=/"),
 * marked HttpOnly so that scripts in the browser cannot read the id, and
 * SameSite=Lax so that other sites' pages cannot send requests with it
 * (other than following a link). */
ZQ_RS sessionCookieSet(Conn *c, const char *id)
{
    char line[96];
    int n = snprintf(line, sizeof line, "VKSE=%s; path=/; HttpOnly; SameSite=Lax", id != nullptr ? id : "");
    if (n < 0 || static_cast<size_t>(n) >= sizeof line)
        return ZQ_RSBufferOverflow;
    return ZQ_HTTP_HeaderSet(&c->respHdrs, ZQ_HTTP_HDR_SET_COOKIE, static_cast<uint32_t>(n), line, &c->valsFree,
                             &c->valsPtr);
}

/* A 401 answer asks for Basic credentials (unless the handler asked for
 * something else), so that a browser prompts for them, and says that they
 * are read as UTF-8 (RFC 7617). */
ZQ_RS challengeSet(Conn *c)
{
    static const char kChallenge[] = "Basic realm=\"qvl\", charset=\"UTF-8\"";
    if (c->resp.resCode == 401 && c->req.user != nullptr)
        httpSignOnAsked(c->sessionHandle);
    if (c->resp.resCode != 401 || c->respHdrs.hdr[ZQ_HTTP_HDR_WWW_AUTHENTICATE] != nullptr)
        return ZQ_RSNoError;
    return ZQ_HTTP_HeaderSet(&c->respHdrs, ZQ_HTTP_HDR_WWW_AUTHENTICATE, sizeof kChallenge - 1, kChallenge,
                             &c->valsFree, &c->valsPtr);
}

/* Hands everything gathered in respBuff to the transport and empties it
 * (the transport sends from it until the completion); last: the close
 * follows the send, so the bytes may wait to go out with it. */
ZQ_RS sendBuffer(Conn *c, ZQ_Engine_IOCompletion completion, bool last)
{
    if (c->disconnected)
        return ZQ_RSDisconnected;
    uint32_t used = static_cast<uint32_t>(c->respPtr - c->respBuff);
    c->respPtr = c->respBuff;
    c->respFree = ZQ_ENGINE_HTTP_BUFF_SIZE;
    if (last && c->sock->sendLast != nullptr)
        return c->sock->sendLast(&c->sockHandle, used, c->respBuff, completion, c);
    return c->sock->send(&c->sockHandle, used, c->respBuff, completion, c);
}

/* Completes the pending write; the handler may end the connection in it. */
void writeDone(Conn *c, ZQ_RS rs)
{
    ZQ_Engine_CommandWriteCompletion done = c->writeCompl;
    void *tag = c->writeTag;
    c->writeCompl = nullptr;
    c->writeTag = nullptr;
    if (rs != ZQ_RSNoError)
        c->answerCut = 1;
    if (done != nullptr)
        done(tag, rs);
}

ZQ_RS writeBegin(Conn *c, ZQ_Engine_CommandWriteCompletion completion, void *tag)
{
    if (completion == nullptr)
        return ZQ_RSInvalidParameter;
    if (c->writeCompl != nullptr)
        return ZQ_RSAlreadyInProgress;
    c->writeCompl = completion;
    c->writeTag = tag;
    return ZQ_RSNoError;
}

/* The converter from UTF-16 to the charset of a started response; none
 * without a charset or for one the conversion library does not know, and
 * none before the start. */
zq_iconv_t textConverter(const Conn *c)
{
    const char *charset = c->resp.content.charset;
    if (c->respPtr == nullptr || charset == nullptr || *charset == '\0')
        return nullptr;
    return zq_iconv_open(charset, "UTF-16LE");
}

/* Every answer says when it was made (RFC 9110, 6.6.1), unless its
 * handler set a Date of its own. */
ZQ_RS dateSet(Conn *c)
{
    /* Written once a second; the answers of that second share the text. */
    static char text[40];
    static size_t length = 0;
    static decltype(ZQ_Time::secs) written = 0;
    if (c->respHdrs.hdr[ZQ_HTTP_HDR_DATE] != nullptr)
        return ZQ_RSNoError;
    ZQ_Time now;
    ZQ_Engine_ClockWall(&now);
    if (length == 0 || now.secs != written) {
        ZQ_HTTP_Headers scratch{};
        char values[sizeof text];
        uint32_t free = sizeof values;
        char *at = values;
        ZQ_RS rs = ZQ_HTTP_HeaderDateSet(&scratch, ZQ_HTTP_HDR_DATE, &now, &free, &at);
        if (rs != ZQ_RSNoError)
            return rs;
        length = strlen(scratch.hdr[ZQ_HTTP_HDR_DATE]);
        memcpy(text, scratch.hdr[ZQ_HTTP_HDR_DATE], length + 1);
        written = now.secs;
    }
    return ZQ_HTTP_HeaderSet(&c->respHdrs, ZQ_HTTP_HDR_DATE, static_cast<uint32_t>(length), text, &c->valsFree,
                             &c->valsPtr);
}

/* The response to HEAD is its head alone (RFC 9110, 9.3.2). */
bool headOnly(const Conn *c)
{
    return c->req.method == ZQ_HTTP_METHOD_HEAD;
}

void ZQ_Engine_HTTPWriteDataTailComplete(void *tag, ZQ_RS rs, uint32_t);

/* A write of a head-only response: the head goes out with the first one,
 * the body nowhere; the write completes through the task ring all the
 * same. */
ZQ_RS writeHeadOnly(Conn *c, ZQ_Engine_CommandWriteCompletion completion, void *tag)
{
    ZQ_RS rs = writeBegin(c, completion, tag);
    if (rs != ZQ_RSNoError)
        return rs;
    if (c->respPtr != c->respBuff)
        rs = sendBuffer(c, ZQ_Engine_HTTPWriteDataTailComplete);
    else
        rs = ZQ_Engine_ProcessQueueIOCompletion(ZQ_Engine_HTTPWriteDataTailComplete, c, ZQ_RSNoError, 0);
    if (rs != ZQ_RSNoError)
        c->writeCompl = nullptr;
    return rs;
}

/* Reads the next bytes of the file being sent, at most room of them. */
ZQ_RS sendFileRead(Conn *c, char *to, uint32_t room, uint32_t *got)
{
    uint32_t want = c->sendLeft < room ? static_cast<uint32_t>(c->sendLeft) : room;
    ssize_t n;
    do
        n = pread(c->sendFd, to, want, static_cast<off_t>(c->sendOffset));
    while (n < 0 && errno == EINTR);
    if (n < 0)
        return ZQ_RSOSCallFailed;
    if (n == 0 && want != 0)
        return ZQ_RSNoMoreData; /* the file is shorter than its length said */
    c->sendOffset += static_cast<uint64_t>(n);
    c->sendLeft -= static_cast<uint64_t>(n);
    *got = static_cast<uint32_t>(n);
    return ZQ_RSNoError;
}

void ZQ_Engine_HTTPSendFileComplete(void *tag, ZQ_RS rs, uint32_t);

/* Sends the next piece of the file, behind what respBuff holds: straight
 * from the file where the transport can, else through sendBuff. */
ZQ_RS sendFileNext(Conn *c)
{
    /* One transport send carries at most this much of the file. */
    const uint64_t kPieceMax = 1u << 30;
    if (c->disconnected)
        return ZQ_RSDisconnected;
    if (c->sock->sendFile != nullptr) {
        uint32_t head = static_cast<uint32_t>(c->respPtr - c->respBuff);
        c->respPtr = c->respBuff;
        c->respFree = ZQ_ENGINE_HTTP_BUFF_SIZE;
        uint32_t piece = static_cast<uint32_t>(c->sendLeft < kPieceMax ? c->sendLeft : kPieceMax);
        uint64_t at = c->sendOffset;
        c->sendOffset += piece;
        c->sendLeft -= piece;
        /* The server's answer ends its connection: the file's last piece
         * goes in full segments, the end with the close. */
        if (c->sendLeft == 0 && c->role == ZQ_ENGINE_HTTP_ROLE_SERVER && c->sock->sendFileLast != nullptr)
            return c->sock->sendFileLast(&c->sockHandle, head, c->respBuff, c->sendFd, at, piece,
                                         ZQ_Engine_HTTPSendFileComplete, c);
        return c->sock->sendFile(&c->sockHandle, head, c->respBuff, c->sendFd, at, piece,
                                 ZQ_Engine_HTTPSendFileComplete, c);
    }
    if (c->sendBuff == nullptr)
        c->sendBuff = static_cast<char *>(malloc(ZQ_ENGINE_HTTP_SEND_BUFF_SIZE));
    if (c->sendBuff == nullptr)
        return ZQ_RSOutOfMemory;
    uint32_t got = 0;
    ZQ_RS rs = sendFileRead(c, c->sendBuff, ZQ_ENGINE_HTTP_SEND_BUFF_SIZE, &got);
    if (rs == ZQ_RSNoError)
        rs = c->sock->send(&c->sockHandle, got, c->sendBuff, ZQ_Engine_HTTPSendFileComplete, c);
    return rs;
}

void ZQ_Engine_HTTPSendFileComplete(void *tag, ZQ_RS rs, uint32_t)
{
    auto *c = static_cast<Conn *>(tag);
    if (rs == ZQ_RSNoError && c->sendLeft > 0) {
        rs = sendFileNext(c);
        if (rs == ZQ_RSNoError)
            return;
    }
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL("Engine:HTTP", "SendFileComplete: failed (%s)", ZQ_RS_ToString(rs));
    writeDone(c, rs);
}

/* Converts UTF-16 text at *in (*inLeft bytes) behind what respBuff holds,
 * '?' for each character the charset lacks, until the text or the buffer
 * ends. */
void convertText(Conn *c, zq_iconv_t cd, const char **in, size_t *inLeft)
{
    zqHttpConvertText(cd, in, inLeft, &c->respPtr, &c->respFree);
}

/* Converts the text a write left over; ZQ_RSInvalidCharacterData when
 * nothing of it goes into an empty buffer. */
ZQ_RS convertPending(Conn *c)
{
    const char *in = c->respBodyPtr;
    size_t inLeft = static_cast<size_t>(c->respBodyLeft);
    bool empty = c->respPtr == c->respBuff;
    convertText(c, c->respCd, &in, &inLeft);
    c->respBodyPtr = in;
    c->respBodyLeft = static_cast<int32_t>(inLeft);
    if (empty && c->respPtr == c->respBuff && inLeft != 0)
        return ZQ_RSInvalidCharacterData;
    return ZQ_RSNoError;
}

/* The last send of a write is out: the write is done. */
void ZQ_Engine_HTTPWriteDataTailComplete(void *tag, ZQ_RS rs, uint32_t)
{
    writeDone(static_cast<Conn *>(tag), rs);
}

void ZQ_Engine_HTTPWriteDataComplete(void *tag, ZQ_RS rs, uint32_t)
{
    auto *c = static_cast<Conn *>(tag);
    if (rs != ZQ_RSNoError || c->respBodyLeft <= 0) {
        writeDone(c, rs);
        return;
    }
    /* The rest goes straight from the caller's buffer. */
    const char *rest = c->respBodyPtr;
    uint32_t left = static_cast<uint32_t>(c->respBodyLeft);
    c->respBodyPtr = nullptr;
    c->respBodyLeft = 0;
    rs = c->disconnected ? ZQ_RSDisconnected
                         : c->sock->send(&c->sockHandle, left, rest, ZQ_Engine_HTTPWriteDataTailComplete, c);
    if (rs != ZQ_RSNoError)
        writeDone(c, rs);
}

void ZQ_Engine_HTTPWriteTextComplete(void *tag, ZQ_RS rs, uint32_t)
{
    auto *c = static_cast<Conn *>(tag);
    if (rs == ZQ_RSNoError && c->respBodyLeft > 0) {
        rs = convertPending(c);
        if (rs == ZQ_RSNoError)
            rs = sendBuffer(c, ZQ_Engine_HTTPWriteTextComplete);
        if (rs == ZQ_RSNoError)
            return;
    }
    writeDone(c, rs);
}

void ZQ_Engine_HTTPWriteFileComplete(void *tag, ZQ_RS rs, uint32_t bytes)
{
    auto *c = static_cast<Conn *>(tag);
    ZQ_TRACE_INFO("Engine:HTTP", "WriteFileComplete: %d bytes (%s)", static_cast<int>(bytes), ZQ_RS_ToString(rs));
    if (rs == ZQ_RSNoError) {
        uint32_t got = 0;
        rs = zqEngineHook(&ZQ_Engine_Hooks::fileRead, c->fileHandle, c->respFree, c->respPtr, &got);
        if (rs == ZQ_RSNoError && got == 0) {
            writeDone(c, ZQ_RSNoError);
            return;
        }
        if (rs == ZQ_RSNoError) {
            c->respPtr += got;
            c->respFree -= got;
            rs = sendBuffer(c, ZQ_Engine_HTTPWriteFileComplete);
        }
        if (rs == ZQ_RSNoError)
            return;
    }
    writeDone(c, rs);
}

void ZQ_Engine_HTTPErrorComplete(void *tag, ZQ_RS rs, uint32_t bytes)
{
    auto *c = static_cast<Conn *>(tag);
    ZQ_TRACE_INFO("Engine:HTTP", "WriteErrorComplete: status %d, bytes %d", static_cast<int>(rs),
                  static_cast<int>(bytes));
    connectionEnd(c);
    ZQ_TRACE_INFO("Engine:HTTP", "ResponseErrorComplete: success");
}

/* A body may be silent this long between two arrivals of its bytes while
 * it keeps its pace (a common web server's wait between two reads). */
constexpr uint32_t kBodySilenceMaxSecs = 60;

/* A body's pace (http_body.h): the grace is the connection time-out; with
 * a time-out of 0 (no waits ended) a silence has no bound either. */
ZQ_HttpBodyPace paceOf()
{
    ZQ_HttpBodyPace p{};
    p.rate = httpServer.bodyMinRate;
    p.graceMs = httpServer.connTimeout * 1000;
    p.silenceMs = httpServer.connTimeout == 0 ? 0 : std::max(kBodySilenceMaxSecs, httpServer.connTimeout) * 1000;
    return p;
}

/* Milliseconds from the clock time secs and micros to now. */
uint64_t msSince(int64_t secs, int64_t micros)
{
    ZQ_Time now, passed;
    ZQ_Engine_ClockNow(&now);
    const ZQ_Time start = {static_cast<int32_t>(secs), static_cast<int32_t>(micros)};
    if (ZQ_Time_Diff(&now, &start, &passed) != ZQ_RSNoError || passed.secs < 0)
        return 0;
    return static_cast<uint64_t>(passed.secs) * 1000 + static_cast<uint64_t>(passed.msecs) / 1000;
}

/* Whole seconds for a wait of ms milliseconds, at least one (a wait
 * without a bound: 0). */
uint32_t waitSecsOf(uint64_t ms)
{
    if (ms == UINT64_MAX)
        return 0;
    return static_cast<uint32_t>(std::max<uint64_t>(1, std::min<uint64_t>((ms + 999) / 1000, UINT32_MAX)));
}

void ZQ_Engine_HTTPBodyWatch(void *tag);

void bodyWatchStop(Conn *c)
{
    if (c->bodyTimed)
        ZQ_Engine_TimerDestroy(&c->bodyTimer);
    c->bodyTimed = 0;
    c->bodyTimer = {0, 0};
}

/* Arms the body's watch for when the body, without more bytes, would end. */
void bodyWatchArm(Conn *c, uint64_t waitMs)
{
    bodyWatchStop(c);
    const uint32_t secs = waitSecsOf(waitMs);
    if (secs == 0 || c->reqBodyLeft <= 0 || c->disconnected)
        return;
    if (ZQ_Engine_TimerCreate(static_cast<int32_t>(std::min<uint32_t>(secs, INT32_MAX)), 0, ZQ_Engine_HTTPBodyWatch,
                              headTag(c), &c->bodyTimer) == ZQ_RSNoError)
        c->bodyTimed = 1;
    else
        ZQ_TRACE_FAIL("Engine:HTTP", "BodyWatch: no timer, the body's pace is kept only while it is read");
}

/* A body arrives with its head: its pace starts now, with the bytes that
 * came along, and is watched whether its page reads it or not. */
void bodyBegin(Conn *c)
{
    if (c->bodyStarted || c->reqBodyLeft <= 0)
        return;
    ZQ_Time now;
    ZQ_Engine_ClockNow(&now);
    c->bodyStartSecs = now.secs;
    c->bodyStartMicros = now.msecs;
    c->bodyStarted = 1;
    c->bodyReceived = c->reqBodyAvail;
    c->bodyHeardMs = 0;
    const ZQ_HttpBodyPace pace = paceOf();
    bodyWatchArm(c, zqHttpBodyWaitLeftMs(&pace, 0, c->bodyReceived, 0));
}

/* Ends a body that fell below its pace while no receive waits for it (its
 * page has not started, or does other work): the connection is reset, as
 * no answer can be given for the page; the page finds the body ended. */
void bodyCut(Conn *c, uint64_t elapsedMs, uint64_t arrived)
{
    ZQ_TRACE_WARN("Engine:HTTP", "BodyWatch: the body fell below its pace (%llu bytes in %llu ms), reset",
                  static_cast<unsigned long long>(arrived), static_cast<unsigned long long>(elapsedMs));
    c->sock->shutdown(&c->sockHandle, ZQ_TCP_SHUTDOWN_RESET);
    c->sock->close(&c->sockHandle);
    c->disconnected = 1;
}

/* The body's watch: while a receive waits, that receive keeps the pace;
 * otherwise the bytes waiting unread count as come. A body whose waiting
 * bytes take a good part of the receive buffer is held up by its page, not
 * by its sender, and is not judged. */
void ZQ_Engine_HTTPBodyWatch(void *tag)
{
    Conn *c = connOfHeadTag(tag);
    if (c == nullptr)
        return;
    c->bodyTimed = 0;
    c->bodyTimer = {0, 0};
    if (c->reqBodyLeft <= 0 || c->disconnected)
        return;
    const ZQ_HttpBodyPace pace = paceOf();
    const uint64_t elapsedMs = msSince(c->bodyStartSecs, c->bodyStartMicros);
    /* A receive's completion arms the watch again; a page that started its
     * answer is done with the body but for what it reads itself. */
    if (c->reading || c->respPtr != nullptr)
        return;
    uint32_t unread = 0, buffer = 0;
    if (c->sock->unread == nullptr || c->sock->unread(&c->sockHandle, &unread, &buffer) != ZQ_RSNoError)
        return;
    const uint64_t toCome = static_cast<uint64_t>(c->reqBodyLeft) - c->reqBodyAvail;
    const uint64_t arrived = c->bodyReceived + std::min<uint64_t>(unread, toCome);
    if (unread > c->bodyWaitUnread)
        c->bodyHeardMs = elapsedMs;
    c->bodyWaitUnread = unread;
    const bool heldUp = buffer != 0 && unread >= buffer / 4;
    const uint64_t left = zqHttpBodyWaitLeftMs(&pace, elapsedMs, arrived, c->bodyHeardMs);
    if (left == 0 && !heldUp && unread < toCome) {
        bodyCut(c, elapsedMs, arrived);
        return;
    }
    bodyWatchArm(c, left == 0 ? pace.graceMs : left);
}

void ZQ_Engine_HTTPRecvRequestBodyComplete(void *tag, ZQ_RS rs, uint32_t bytes);

/* Asks for the next body bytes into the buffer of the read in hand; the
 * receive waits no longer than the body keeps its pace and its silence
 * stays within its bound without more bytes. */
ZQ_RS bodyReceive(Conn *c)
{
    const ZQ_HttpBodyPace pace = paceOf();
    const uint64_t elapsedMs = msSince(c->bodyStartSecs, c->bodyStartMicros);
    const uint32_t waitSecs = waitSecsOf(zqHttpBodyWaitLeftMs(&pace, elapsedMs, c->bodyReceived, c->bodyHeardMs));
    c->reading = 1;
    ZQ_RS rs = c->sock->recv(&c->sockHandle, waitSecs, c->bodyWant, c->bodyBuffer,
                             ZQ_Engine_HTTPRecvRequestBodyComplete, c);
    if (rs != ZQ_RSNoError)
        c->reading = 0;
    return rs;
}

void ZQ_Engine_HTTPRecvRequestBodyComplete(void *tag, ZQ_RS rs, uint32_t bytes)
{
    auto *c = static_cast<Conn *>(tag);
    c->reading = 0;
    const uint64_t elapsedMs = msSince(c->bodyStartSecs, c->bodyStartMicros);
    if (rs == ZQ_RSNoError && bytes > 0) {
        c->bodyReceived += bytes;
        c->bodyHeardMs = elapsedMs;
        c->bodyWaitUnread = 0;
    }
    const ZQ_HttpBodyPace pace = paceOf();
    /* The bytes that end the body end it, however late; a receive that
     * brought all it asked for may have left more waiting (sent ahead while
     * the page did not read): the pace is counted once the waiting bytes
     * are taken. A receive that ended without bytes while the body keeps
     * its pace and its silence its bound is asked for again. */
    const bool whole = rs == ZQ_RSNoError && bytes > 0 && static_cast<int64_t>(bytes) >= c->reqBodyLeft;
    const bool full = rs == ZQ_RSNoError && bytes > 0 && bytes >= c->bodyWant;
    const bool ended = zqHttpBodyWaitLeftMs(&pace, elapsedMs, c->bodyReceived, c->bodyHeardMs) == 0;
    if (!whole && !full && ended && (rs == ZQ_RSNoError || rs == ZQ_RSTimedOut)) {
        ZQ_TRACE_WARN("Engine:HTTP", "RequestRead: the body fell below %u bytes a second or was silent too long "
                      "(%llu bytes in %llu ms, the last at %llu ms)",
                      httpServer.bodyMinRate, static_cast<unsigned long long>(c->bodyReceived),
                      static_cast<unsigned long long>(elapsedMs), static_cast<unsigned long long>(c->bodyHeardMs));
        rs = ZQ_RSTimedOut;
        bytes = 0;
    } else if (rs == ZQ_RSTimedOut && !c->disconnected) {
        /* The receive ended where a wait was due (counted in whole
         * seconds), but the body keeps its pace: it goes on. */
        rs = bodyReceive(c);
        if (rs == ZQ_RSNoError)
            return;
    }
    c->reqBodyLeft -= static_cast<int32_t>(bytes);
    /* A peer that ends before the announced body is complete is not the end
     * of the body. */
    if (rs == ZQ_RSNoError && bytes == 0)
        rs = ZQ_RSDisconnected;
    /* The body ended one way or the other, or its page reads on: the watch
     * goes on from here while the page does other work. */
    if (rs == ZQ_RSNoError && c->reqBodyLeft > 0)
        bodyWatchArm(c, zqHttpBodyWaitLeftMs(&pace, elapsedMs, c->bodyReceived, c->bodyHeardMs));
    else
        bodyWatchStop(c);
    ZQ_Engine_CommandReadCompletion done = c->readCompl;
    c->readCompl = nullptr;
    if (done != nullptr)
        done(c->readTag, rs, bytes);
}

}  // namespace

ZQ_RS ZQ_Engine_HTTPRequestRead(void *reqTag, uint32_t size, void *buffer, ZQ_Engine_CommandReadCompletion completion,
                                void *tag)
{
    Conn *c = nullptr;
    ZQ_RS rs = connectionOf(reqTag, &c);
    if (rs == ZQ_RSNoError && (completion == nullptr || buffer == nullptr || size == 0))
        rs = ZQ_RSInvalidParameter;
    if (rs == ZQ_RSNoError && (c->reading || c->readCompl != nullptr))
        rs = ZQ_RSAlreadyInProgress;
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:HTTP", "RequestRead: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    if (c->reqBodyLeft <= 0) {
        ZQ_TRACE_INFO("Engine:HTTP", "RequestRead: no more data");
        return ZQ_Engine_ProcessQueueIOCompletion(completion, tag, ZQ_RSNoError, 0);
    }
    if (c->reqBodyAvail > 0) {
        uint32_t n = zqHttpBodyTake(&c->reqBodyPtr, &c->reqBodyAvail, &c->reqBodyLeft, size, buffer);
        if (c->reqBodyLeft <= 0)
            bodyWatchStop(c);
        return ZQ_Engine_ProcessQueueIOCompletion(completion, tag, ZQ_RSNoError, n);
    }
    if (c->disconnected)
        return ZQ_RSDisconnected;
    /* Never more than the announced body: what follows it is not ours. */
    c->bodyWant = zqHttpBodyWant(size, c->reqBodyLeft);
    c->bodyBuffer = buffer;
    c->readCompl = completion;
    c->readTag = tag;
    rs = bodyReceive(c);
    if (rs != ZQ_RSNoError) {
        c->readCompl = nullptr;
        ZQ_TRACE_FAIL("Engine:HTTP", "RequestRead: failed (%s)", ZQ_RS_ToString(rs));
    }
    return rs;
}

ZQ_RS ZQ_Engine_HTTPSessionReplace(void *reqTag, ZQ_Res_Handle sessionHandle)
{
    Conn *c = nullptr;
    ZQ_RS rs = serverConnectionOf(reqTag, &c);
    const char *id = nullptr;
    if (rs == ZQ_RSNoError)
        rs = ZQ_Engine_SessionInfo(sessionHandle, &id, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:HTTP", "SessionReplace: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    bool same = c->sessionHandle.l1 == sessionHandle.l1 && c->sessionHandle.l2 == sessionHandle.l2;
    if (!same && !ZQ_Res_HandleIsNull(c->sessionHandle)) {
        _ZQ_Engine_SessionRelease(c->sessionHandle);
        ZQ_Engine_SessionDestroy(c->sessionHandle);
    }
    if (!same)
        _ZQ_Engine_SessionHold(sessionHandle);
    c->sessionHandle = sessionHandle;
    ZQ_TRACE_INFO("Engine:HTTP", "SessionReplace: success (new id '%s')", id ? id : "");
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_HTTPResponseStart(void *reqTag)
{
    Conn *c = nullptr;
    ZQ_RS rs = serverConnectionOf(reqTag, &c);
    if (rs == ZQ_RSNoError && c->resp.resCode == 0)
        rs = ZQ_RSWrongState;
    if (rs == ZQ_RSNoError) {
        c->respPtr = c->respBuff;
        c->respFree = ZQ_ENGINE_HTTP_BUFF_SIZE;
        if (c->resp.resCode == 200 || c->resp.resCode == 301) {
            const char *id = nullptr;
            rs = ZQ_Engine_SessionUpdate(c->sessionHandle, httpServer.sessExpiry, 0, &id);
            if (rs == ZQ_RSNoError)
                rs = sessionCookieSet(c, id);
        }
    }
    if (rs == ZQ_RSNoError) {
        /* The converter is opened by the first text write: most answers
         * write none. */
        if (c->respCd != nullptr)
            zq_iconv_close(c->respCd);
        c->respCd = nullptr;
        rs = ZQ_HTTP_HeaderSet(&c->respHdrs, ZQ_HTTP_HDR_CONNECTION, 5, "close", &c->valsFree, &c->valsPtr);
    }
    if (rs == ZQ_RSNoError)
        rs = challengeSet(c);
    if (rs == ZQ_RSNoError)
        rs = dateSet(c);
    if (rs == ZQ_RSNoError)
        rs = ZQ_HTTP_ResponseSerialize(&c->resp, &c->respHdrs, &c->respFree, &c->respPtr);
    if (rs != ZQ_RSNoError) {
        if (c != nullptr && c->role == ZQ_ENGINE_HTTP_ROLE_SERVER) {
            c->respPtr = c->respBuff;
            c->respFree = ZQ_ENGINE_HTTP_BUFF_SIZE;
        }
        ZQ_TRACE_FAIL("Engine:HTTP", "ResponseStart: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_HTTPResponseError(void *reqTag, const ZQ_Engine_CommandError *error)
{
    Conn *c = nullptr;
    ZQ_RS rs = serverConnectionOf(reqTag, &c);
    if (rs == ZQ_RSNoError && error == nullptr)
        rs = ZQ_RSInvalidParameter;
    if (rs == ZQ_RSNoError && c->writeCompl != nullptr)
        rs = ZQ_RSAlreadyInProgress;
    zq_iconv_t cd = nullptr;
    if (rs == ZQ_RSNoError) {
        c->respPtr = c->respBuff;
        c->respFree = ZQ_ENGINE_HTTP_BUFF_SIZE;
        c->resp.resCode = error->code;
        c->resp.resText = "Error response";
        c->resp.content.type = "text/plain";
        c->resp.content.charset = httpServer.defaultCharset;
        /* The body is the error text, whatever length a handler announced. */
        c->resp.content.length = 0;
        c->resp.content.encoding = nullptr;
        c->resp.content.boundary = nullptr;
        c->respHdrs.hdr[ZQ_HTTP_HDR_CONTENT_LENGTH] = nullptr;
        rs = challengeSet(c);
        /* Sent without a Date rather than not at all when the values are
         * full. */
        if (rs == ZQ_RSNoError)
            dateSet(c);
        if (rs == ZQ_RSNoError)
            rs = ZQ_HTTP_ResponseSerialize(&c->resp, &c->respHdrs, &c->respFree, &c->respPtr);
    }
    if (rs == ZQ_RSNoError) {
        cd = zq_iconv_open(httpServer.defaultCharset, "UTF-16LE");
        if (cd == nullptr)
            rs = ZQ_RSInvalidCharset;
    }
    if (rs != ZQ_RSNoError) {
        if (c != nullptr && c->role == ZQ_ENGINE_HTTP_ROLE_SERVER) {
            c->respPtr = c->respBuff;
            c->respFree = ZQ_ENGINE_HTTP_BUFF_SIZE;
        }
        ZQ_TRACE_FAIL("Engine:HTTP", "ResponseError: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    if (c->respCd != nullptr)
        zq_iconv_close(c->respCd);
    c->respCd = cd;
    const char *in = reinterpret_cast<const char *>(error->message);
    size_t inLeft = headOnly(c) ? 0 : zqTextLength(error->message) * sizeof(ZQ_WCHAR);
    convertText(c, cd, &in, &inLeft);
    ZQ_TRACE_INFO("Engine:HTTP", "ResponseError: writing\n%.*s", static_cast<int>(c->respPtr - c->respBuff),
                  c->respBuff);
    rs = sendBuffer(c, ZQ_Engine_HTTPErrorComplete);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:HTTP", "ResponseError: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    ZQ_TRACE_INFO("Engine:HTTP", "ResponseError: send pending");
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_HTTPResponseWriteText(void *reqTag, uint32_t chars, const ZQ_WCHAR *text,
                                      ZQ_Engine_CommandWriteCompletion completion, void *tag)
{
    Conn *c = nullptr;
    ZQ_RS rs = serverConnectionOf(reqTag, &c);
    if (rs == ZQ_RSNoError && ((text == nullptr && chars != 0) || chars > INT32_MAX / sizeof(ZQ_WCHAR)))
        rs = ZQ_RSInvalidParameter;
    if (rs == ZQ_RSNoError && c->respCd == nullptr)
        c->respCd = textConverter(c);
    if (rs == ZQ_RSNoError && c->respCd == nullptr)
        rs = ZQ_RSInvalidCharset;
    if (rs == ZQ_RSNoError && headOnly(c))
        rs = writeHeadOnly(c, completion, tag);
    else if (rs == ZQ_RSNoError)
        rs = writeBegin(c, completion, tag);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:HTTP", "ResponseWriteText: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    if (headOnly(c))
        return ZQ_RSNoError;
    c->respBodyPtr = reinterpret_cast<const char *>(text);
    c->respBodyLeft = static_cast<int32_t>(chars * sizeof(ZQ_WCHAR));
    rs = convertPending(c);
    if (rs == ZQ_RSNoError)
        rs = sendBuffer(c, ZQ_Engine_HTTPWriteTextComplete);
    if (rs != ZQ_RSNoError) {
        c->writeCompl = nullptr;
        c->respBodyLeft = 0;
        ZQ_TRACE_FAIL("Engine:HTTP", "ResponseWriteText: failed (%s)", ZQ_RS_ToString(rs));
    }
    return rs;
}

ZQ_RS ZQ_Engine_HTTPResponseWriteData(void *reqTag, uint32_t size, const void *data,
                                      ZQ_Engine_CommandWriteCompletion completion, void *tag)
{
    Conn *c = nullptr;
    ZQ_RS rs = serverConnectionOf(reqTag, &c);
    if (rs == ZQ_RSNoError && ((data == nullptr && size != 0) || size > INT32_MAX))
        rs = ZQ_RSInvalidParameter;
    if (rs == ZQ_RSNoError && headOnly(c))
        rs = writeHeadOnly(c, completion, tag);
    else if (rs == ZQ_RSNoError)
        rs = writeBegin(c, completion, tag);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:HTTP", "ResponseWriteData: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    if (headOnly(c))
        return ZQ_RSNoError;
    uint32_t n = size < c->respFree ? size : c->respFree;
    if (n != 0)
        memcpy(c->respPtr, data, n);
    c->respPtr += n;
    c->respFree -= n;
    c->respBodyPtr = static_cast<const char *>(data) + n;
    c->respBodyLeft = static_cast<int32_t>(size - n);
    ZQ_TRACE_INFO("Engine:HTTP", "ResponseWriteData: writing\n%.*s", static_cast<int>(c->respPtr - c->respBuff),
                  c->respBuff);
    rs = sendBuffer(c, ZQ_Engine_HTTPWriteDataComplete);
    if (rs != ZQ_RSNoError) {
        c->writeCompl = nullptr;
        c->respBodyLeft = 0;
        ZQ_TRACE_FAIL("Engine:HTTP", "ResponseWriteData: failed (%s)", ZQ_RS_ToString(rs));
    }
    return rs;
}

ZQ_RS ZQ_Engine_HTTPResponseWriteFile(void *reqTag, ZQ_Res_Handle fileHandle,
                                      ZQ_Engine_CommandWriteCompletion completion, void *tag)
{
    Conn *c = nullptr;
    ZQ_RS rs = serverConnectionOf(reqTag, &c);
    if (rs == ZQ_RSNoError && completion == nullptr)
        rs = ZQ_RSInvalidParameter;
    if (rs == ZQ_RSNoError && c->writeCompl != nullptr)
        rs = ZQ_RSAlreadyInProgress;
    if (rs == ZQ_RSNoError && headOnly(c)) {
        rs = writeHeadOnly(c, completion, tag);
        if (rs != ZQ_RSNoError)
            ZQ_TRACE_FAIL("Engine:HTTP", "ResponseWriteFile: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    uint32_t got = 0;
    if (rs == ZQ_RSNoError) {
        c->fileHandle = fileHandle;
        rs = zqEngineHook(&ZQ_Engine_Hooks::fileRead, fileHandle, c->respFree, c->respPtr, &got);
    }
    if (rs == ZQ_RSNoError && got == 0 && c->respPtr == c->respBuff) {
        ZQ_TRACE_FAIL("Engine:HTTP", "ResponseWriteFile: empty file");
        rs = ZQ_RSInvalidParameter;
    }
    if (rs == ZQ_RSNoError) {
        c->respPtr += got;
        c->respFree -= got;
        rs = writeBegin(c, completion, tag);
    }
    if (rs == ZQ_RSNoError) {
        rs = sendBuffer(c, ZQ_Engine_HTTPWriteFileComplete);
        if (rs != ZQ_RSNoError)
            c->writeCompl = nullptr;
    }
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:HTTP", "ResponseWriteFile: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_HTTPResponseSendFile(void *reqTag, int fd, uint64_t offset, uint64_t length,
                                     ZQ_Engine_CommandWriteCompletion completion, void *tag)
{
    Conn *c = nullptr;
    ZQ_RS rs = serverConnectionOf(reqTag, &c);
    if (rs == ZQ_RSNoError && fd < 0)
        rs = ZQ_RSInvalidParameter;
    if (rs == ZQ_RSNoError && headOnly(c))
        rs = writeHeadOnly(c, completion, tag);
    else if (rs == ZQ_RSNoError)
        rs = writeBegin(c, completion, tag);
    if (rs != ZQ_RSNoError || headOnly(c)) {
        if (rs != ZQ_RSNoError)
            ZQ_TRACE_FAIL("Engine:HTTP", "ResponseSendFile: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    c->sendFd = fd;
    c->sendOffset = offset;
    c->sendLeft = length;
    if (c->sendLeft > c->respFree && c->sock->sendFile != nullptr) {
        /* The head goes with the file's bytes, straight from the file. */
        rs = sendFileNext(c);
    } else {
        /* The file's start fills the buffer behind the head: a small file
         * goes out with its head in one send. The whole file is the
         * response's last write, and the connection ends behind it: the
         * bytes may wait to leave with the end of the stream. */
        uint32_t got = 0;
        rs = sendFileRead(c, c->respPtr, c->respFree, &got);
        if (rs == ZQ_RSNoError) {
            c->respPtr += got;
            c->respFree -= got;
            rs = sendBuffer(c, ZQ_Engine_HTTPSendFileComplete, c->sendLeft == 0);
        }
    }
    if (rs != ZQ_RSNoError) {
        c->writeCompl = nullptr;
        ZQ_TRACE_FAIL("Engine:HTTP", "ResponseSendFile: failed (%s)", ZQ_RS_ToString(rs));
    }
    return rs;
}

ZQ_RS ZQ_Engine_HTTPResponseAbort(void *reqTag)
{
    Conn *c = nullptr;
    ZQ_RS rs = serverConnectionOf(reqTag, &c);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:HTTP", "ResponseAbort: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    /* An answer without a length ends with the connection: an orderly end
     * would pass for its whole. */
    ZQ_TRACE_WARN("Engine:HTTP", "ResponseAbort: the answer was cut, the connection is reset");
    if (!c->disconnected && c->sock != nullptr)
        c->sock->shutdown(&c->sockHandle, ZQ_TCP_SHUTDOWN_RESET);
    connectionEnd(c);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_HTTPResponseFinish(void *reqTag)
{
    Conn *c = nullptr;
    ZQ_RS rs = serverConnectionOf(reqTag, &c);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:HTTP", "ResponseFinish: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    /* An answer whose write failed (its reader took nothing for the
     * send time-out) was not sent whole: without a length that the
     * client sees unreached, the end is a reset, never an orderly end that
     * passes for the whole. */
    const bool length = c->resp.content.length != 0 || c->respHdrs.hdr[ZQ_HTTP_HDR_CONTENT_LENGTH] != nullptr;
    if (c->answerCut && !length && !c->disconnected && c->sock != nullptr) {
        ZQ_TRACE_WARN("Engine:HTTP", "ResponseFinish: the answer was cut, the connection is reset");
        c->sock->shutdown(&c->sockHandle, ZQ_TCP_SHUTDOWN_RESET);
    }
    connectionEnd(c);
    return ZQ_RSNoError;
}

/* ---- Interface ---- */

ZQ_RS ZQ_Engine_HTTPListen(const ZQ_IP_Address *address)
{
    if (!httpServer.moduleInitialized)
        return ZQ_RSNotInitialized;
    if (address == nullptr)
        return ZQ_RSInvalidParameter;
    ZQ_TRACE_INFO("Engine:HTTP", "Listen: address %s", addressText(address));
    for (ZQ_ListTag *p = httpServer.listenList.fwd; p != &httpServer.listenList; p = p->fwd) {
        Listener *l = listenerOf(p);
        if (l->address.port != address->port)
            continue;
        if (strncmp(l->address.ip, address->ip, sizeof l->address.ip) == 0)
            return ZQ_RSNoError;
        ZQ_TRACE_FAIL("Engine:HTTP", "Listen: failed (%s)", ZQ_RS_ToString(ZQ_RSConflict));
        return ZQ_RSConflict;
    }
    const ZQ_Engine_TcpProvider *tcp = ZQ_Engine_TcpProviderGet();
    ZQ_Res_Handle sock = {0, 0};
    ZQ_RS rs = tcp->socket(&sock);
    bool open = rs == ZQ_RSNoError;
    if (rs == ZQ_RSNoError)
        rs = tcp->bind(&sock, address);
    ZQ_IP_Address bound = *address;
    if (rs == ZQ_RSNoError && address->port == 0)
        rs = tcp->info(&sock, &bound, nullptr);
    if (rs == ZQ_RSNoError)
        rs = (tcp->listenPeerFirst != nullptr ? tcp->listenPeerFirst : tcp->listen)(&sock, ZQ_OS_SocketBacklogMax());
    Listener *l = nullptr;
    ZQ_Res_Handle h = {0, 0};
    if (rs == ZQ_RSNoError) {
        void *payload = nullptr;
        rs = ZQ_Res_Create(ZQ_RES_TYPE_HTTP_LISTENER, &h, &payload);
        if (rs == ZQ_RSNoError) {
            l = static_cast<Listener *>(payload);
            l->handle = h;
            l->address = *address;
            l->address.port = bound.port;
            l->address.ip[ZQ_IP_TEXT_MAX] = '\0';
            l->sock = tcp;
            l->sockHandle = sock;
            ZQ_List_Init(&l->handlers);
            ZQ_List_Init(&l->connections);
            ZQ_List_EnQueue(&httpServer.listenList, &l->list);
            rs = tcp->accept(&l->sockHandle, ZQ_Engine_HTTPAccept, l);
        }
    }
    if (rs != ZQ_RSNoError) {
        if (l != nullptr) {
            listenerRemove(l);
        } else if (open) {
            tcp->close(&sock);
        }
        ZQ_TRACE_FAIL("Engine:HTTP", "Listen: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    return ZQ_RSNoError;
}

ZQ_RS _ZQ_Engine_HTTPLibStart(void)
{
    if (httpServer.moduleInitialized)
        return ZQ_RSNoError;
    ZQ_TRACE_INFO("Engine:HTTP", "LibStart");
    ZQ_List_Init(&httpServer.listenList);
    ZQ_List_Init(&httpServer.clientList);
    ZQ_RS rs = ZQ_Res_TypeCreate(ZQ_RES_TYPE_HTTP_LISTENER, "HTTP Listener", sizeof(ZQ_Engine_HTTPListener), TRUE);
    if (rs != ZQ_RSNoError)
        return startFailed(rs);
    rs = ZQ_Res_TypeCreate(ZQ_RES_TYPE_HTTP_CONNECTION, "HTTP Connection", sizeof(ZQ_Engine_HTTPConnection), TRUE);
    if (rs != ZQ_RSNoError)
        return startFailed(rs);
    ZQ_Engine_ConfigNone("/engine/http");
    bool monitor = ZQ_Engine_ConfigBool("/engine/tcp/monitor_address", 0) != 0;
    readAddress("/engine/http/listen_port", 8080, "/engine/http/listen_address", monitor, &httpServer.listenAddress);
    readAddress("/engine/http/secure_listen_port", 8443, "/engine/http/secure_listen_address", monitor,
                &httpServer.secureAddress);
    int32_t expiry = ZQ_Engine_ConfigInt("/engine/http/session_expiry_secs", 300);
    httpServer.sessExpiry = expiry < 0 ? 0 : static_cast<uint32_t>(expiry);
    int32_t timeout = ZQ_Engine_ConfigInt("/engine/http/connection_timeout_secs", 5);
    httpServer.connTimeout = timeout < 0 ? 0 : static_cast<uint32_t>(timeout);
    int32_t minRate = ZQ_Engine_ConfigInt("/engine/http/body_min_bytes_per_sec", 500);
    httpServer.bodyMinRate = minRate < 0 ? 0 : static_cast<uint32_t>(minRate);
    /* A client that takes none of its answer for this long loses it: a
     * reader may stall for a while (a phone in a tunnel, a mobile link)
     * and read on. */
    int32_t sendTimeout = ZQ_Engine_ConfigInt("/engine/http/send_timeout_secs", 60);
    httpServer.sendTimeout = sendTimeout < 0 ? 0 : static_cast<uint32_t>(sendTimeout);
    _ZQ_Engine_TcpAcceptedSendSecs(httpServer.sendTimeout);
    httpHeadsStart(httpHeadsCapOf(ZQ_Engine_ConfigInt("/engine/http/connections_max", 0)), httpServer.connTimeout,
                   recvFailed);
    int32_t sessions = ZQ_Engine_ConfigInt("/engine/http/sessions_max", ZQ_ENGINE_SESSION_LIMIT);
    _ZQ_Engine_SessionLimitSet(sessions < 0 ? 0 : static_cast<uint32_t>(sessions));
    int32_t perUser = ZQ_Engine_ConfigInt("/engine/http/sessions_per_user_max", ZQ_ENGINE_SESSION_USER_LIMIT);
    _ZQ_Engine_SessionUserLimitSet(perUser < 0 ? 0 : static_cast<uint32_t>(perUser));
    httpSignOnStart(ZQ_Engine_ConfigString("/engine/http/signon_addresses_file", "qvl.signons"));
    rs = httpSignOnTurnsStart(ZQ_Engine_HTTPSignOnRetry);
    if (rs != ZQ_RSNoError)
        return startFailed(rs);
    const char *charset = ZQ_Engine_ConfigString("/engine/http/default_charset", "UTF-8");
    snprintf(httpServer.defaultCharset, sizeof httpServer.defaultCharset, "%s", charset ? charset : "UTF-8");
    if (httpServer.anyPort)
        httpServer.listenAddress.port = 0;
    httpServer.moduleInitialized = true;
    rs = ZQ_Engine_HTTPListen(&httpServer.listenAddress);
    if (rs != ZQ_RSNoError) {
        httpServer.moduleInitialized = false;
        return startFailed(rs);
    }
    ZQ_TRACE_INFO("Engine:HTTP", "LibStart: success");
    return ZQ_RSNoError;
}

ZQ_BOOL _ZQ_Engine_HTTPStarted(void)
{
    return httpServer.moduleInitialized ? TRUE : FALSE;
}

ZQ_ListTag *_ZQ_Engine_HTTPClientList(void)
{
    return &httpServer.clientList;
}

uint32_t _ZQ_Engine_HTTPConnTimeout(void)
{
    return httpServer.connTimeout;
}

void ZQ_Engine_HTTPAnyPort(ZQ_BOOL on)
{
    httpServer.anyPort = on != FALSE;
}

ZQ_RS _ZQ_Engine_HTTPLibStop(void)
{
    if (!httpServer.moduleInitialized)
        return ZQ_RSNoError;
    ZQ_TRACE_INFO("Engine:HTTP", "LibStop");
    while (!ZQ_List_Empty(&httpServer.listenList))
        listenerRemove(listenerOf(httpServer.listenList.fwd));
    ZQ_Res_Iterate(ZQ_RES_TYPE_HTTP_CONNECTION, dropConnection, nullptr);
    httpSignOnTurnsStop();
    httpSignOnStop();
    _ZQ_Engine_TcpAcceptedSendSecs(0);
    httpServer.moduleInitialized = false;
    const ZQ_RS rs = zqEngineResTypesDestroy({ZQ_RES_TYPE_HTTP_CONNECTION, ZQ_RES_TYPE_HTTP_LISTENER});
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:HTTP", "LibStop: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    ZQ_TRACE_INFO("Engine:HTTP", "LibStop: success");
    return ZQ_RSNoError;
}
