/* The HTTP client: a client record of the HTTP server's connection type
 * that connects, sends its request, reads the response head and then hands
 * out the body. */
#include <stdio.h>
#include <string.h>

#include <string>

#include "engine_internal.h"
#include "engine_tags.h"
#include "http_body.h"
#include "http_client_head.h"
#include "http_server_internal.h"
#include "http_text.h"
#include "zq_http_client.h"
#include "zq_process.h"
#include "zq_res.h"
#include "zq_ssl.h"
#include "zq_status.h"
#include "zq_trace.h"

namespace {

using Conn = ZQ_Engine_HTTPConnection;

// Runs an HTTP/1.0 request as a chain of socket completions: perform writes the head and connects,
// the connect completion sends, the write completion starts receiving, and the read completion
// repeats until the head parses. The caller's completion then runs, and the body is fetched read
// by read. The record's clientStep decides which calls are allowed at each point. Completions
// carry a tag instead of the record's address and look it up in this set, so one that arrives
// after the request was finished finds nothing and returns.
ZqLiveTags<Conn> &clients()
{
    static ZqLiveTags<Conn> tags;
    return tags;
}

void *tagOf(const Conn *c)
{
    return ZqLiveTags<Conn>::tag(c->clientId);
}

// Clients share their resource type with the server's connections, hence the role check. On a
// wrong role *c is already filled in, so callers must look at the result before they use it.
ZQ_RS clientOf(ZQ_Res_Handle handle, Conn **c)
{
    if (!_ZQ_Engine_HTTPStarted())
        return ZQ_RSNotInitialized;
    ZQ_RS rs = zqEngineResFind(ZQ_RES_TYPE_HTTP_CONNECTION, handle, c);
    if (rs == ZQ_RSNoError && (*c)->role != ZQ_ENGINE_HTTP_ROLE_CLIENT)
        rs = ZQ_RSWrongState;
    return rs;
}

// Hands rs back unchanged, so a caller can log and return in one statement.
ZQ_RS failed(const char *operation, ZQ_RS rs)
{
    ZQ_TRACE_FAIL("Engine:HTTP", "%s: failed (%s)", operation, ZQ_RS_ToString(rs));
    return rs;
}

/* The request completes: with the response head, or with a failure. */
void requestComplete(Conn *c, ZQ_RS rs)
{
    if (rs != ZQ_RSNoError)
        failed("RequestPerform", rs);
    // The step is set before the callback runs, so the callback may start reading the body at
    // once.
    c->clientStep = rs == ZQ_RSNoError ? ZQ_ENGINE_HTTP_CLIENT_RESPONDED : ZQ_ENGINE_HTTP_CLIENT_FAILED;
    ZQ_Engine_HTTPRequestCompletion completion = c->perfReqCompl;
    // Cleared before the call, so one perform is answered once. The callback may also finish the
    // request, which is why the record is not touched after it. On success the pointers it gets
    // lead into the record and end with it.
    c->perfReqCompl = nullptr;
    if (completion != nullptr) {
        if (rs == ZQ_RSNoError)
            completion(c->perfReqTag, rs, &c->resp, &c->respHdrs);
        else
            completion(c->perfReqTag, rs, nullptr, nullptr);
    }
}

/* The host a request names: the authority of an absolute URL, else the
 * server's address with its port unless it is the default one. */
std::string hostOf(const Conn *c)
{
    const char *url = c->req.url;
    const char *scheme = strstr(url, "://");
    if (scheme != nullptr && strchr(url, '/') > scheme) {
        const char *from = scheme + 3;
        size_t n = strcspn(from, "/?#");
        return std::string(from, n);
    }
    char ip[ZQ_IP_TEXT_MAX + 1];
    memcpy(ip, c->address.ip, ZQ_IP_TEXT_MAX);
    ip[ZQ_IP_TEXT_MAX] = '\0';
    // The default port follows the provider: port 443 is left out over TLS but named over plain
    // TCP, and port 80 the other way round.
    uint16_t defaultPort = c->sock == ZQ_Engine_SSLProviderGet() ? 443 : 80;
    if (c->address.port == defaultPort)
        return ip;
    return std::string(ip) + ":" + std::to_string(c->address.port);
}

/* The host without its port (an IPv6 literal keeps its brackets). */
std::string hostName(const std::string &host)
{
    // "name:8443" becomes "name"; a host without a colon is returned whole.
    size_t colon = host.rfind(':');
    if (colon == std::string::npos || host.find(']') != std::string::npos)
        return host;
    return host.substr(0, colon);
}

// Declared ahead because it and receiveHead refer to each other.
void ZQ_Engine_HTTPResponseReadComplete(void *tag, ZQ_RS rs, uint32_t bytes);

ZQ_RS receiveHead(Conn *c)
{
    // Asks for no more than the free rest of the buffer and writes behind what is already there,
    // so the pieces of a head line up.
    return c->sock->recv(&c->sockHandle, _ZQ_Engine_HTTPConnTimeout(), c->respFree, c->respPtr,
                         ZQ_Engine_HTTPResponseReadComplete, tagOf(c));
}

void ZQ_Engine_HTTPRequestWriteComplete(void *tag, ZQ_RS rs, uint32_t)
{
    Conn *c = clients().find(tag);
    if (c == nullptr)
        return;
    if (rs == ZQ_RSNoError) {
        // The response starts at the front of its buffer; receiving begins only once the write has
        // completed.
        c->respPtr = c->respBuff;
        c->respFree = ZQ_ENGINE_HTTP_BUFF_SIZE;
        rs = receiveHead(c);
    }
    if (rs != ZQ_RSNoError)
        requestComplete(c, rs);
}

void ZQ_Engine_HTTPConnectComplete(void *tag, ZQ_RS rs)
{
    Conn *c = clients().find(tag);
    if (c == nullptr)
        return;
    if (rs == ZQ_RSNoError) {
        // Ends the time in which a body may be appended, so the size and the bytes given to the
        // send below stay fixed.
        c->clientStep = ZQ_ENGINE_HTTP_CLIENT_SENDING;
        rs = c->sock->closeRegister(&c->sockHandle, _ZQ_Engine_HTTPConnectionDisconnected, c);
        if (rs == ZQ_RSNoError) {
            ZQ_TRACE_INFO("Engine:HTTP", "RequestWrite: write\n%.*s", static_cast<int>(c->reqUsed), c->reqBuff);
            // reqUsed covers the head and whatever body was appended while connecting, so both go
            // out in one send.
            rs = c->sock->send(&c->sockHandle, c->reqUsed, c->reqBuff, ZQ_Engine_HTTPRequestWriteComplete,
                               tagOf(c));
        }
        if (rs != ZQ_RSNoError)
            failed("Connect", rs);
    }
    if (rs != ZQ_RSNoError)
        requestComplete(c, rs);
}

void ZQ_Engine_HTTPResponseReadComplete(void *tag, ZQ_RS rs, uint32_t bytes)
{
    Conn *c = clients().find(tag);
    if (c == nullptr)
        return;
    ZQ_TRACE_INFO("Engine:HTTP", "ResponseRead: %d bytes (%s)", static_cast<int>(bytes), ZQ_RS_ToString(rs));
    if (rs == ZQ_RSDisconnected) {
        // A close is no failure yet: what has arrived may already hold a whole head, so it is
        // noted and left to the parser to judge.
        c->disconnected = 1;
        rs = ZQ_RSNoError;
    }
    if (rs != ZQ_RSNoError) {
        requestComplete(c, rs);
        return;
    }
    // Keeps respPtr inside the buffer and respFree from wrapping below zero, whatever count is
    // reported.
    bytes = bytes > c->respFree ? c->respFree : bytes;
    c->respPtr += bytes;
    c->respFree -= bytes;
    // A receive of zero bytes counts as the end too, otherwise the loop would go on asking.
    bool ended = c->disconnected || bytes == 0;
    uint32_t used = static_cast<uint32_t>(c->respPtr - c->respBuff);
    ZqHttpClientHead head;
    // Parses from the front each time: after pieces of 300 and 500 bytes it sees 300 and then 800.
    // The values buffer can be used for the response, since the request's head has been written
    // out by now.
    rs = zqHttpClientHeadParse(c->respBuff, used, ZQ_ENGINE_HTTP_BUFF_SIZE, ended, &head, c->valsBuff,
                               ZQ_ENGINE_HTTP_BUFF_SIZE);
    // Only an open connection is asked for more. When it has ended, an incomplete head falls
    // through and is reported as the failure.
    if (rs == ZQ_RSIncomplete && !ended) {
        rs = receiveHead(c);
        if (rs != ZQ_RSNoError)
            requestComplete(c, rs);
        return;
    }
    if (rs == ZQ_RSNoError) {
        c->resp = head.resp;
        c->respHdrs = head.hdrs;
        // The body pointer leads into the response buffer, so that buffer must stay as it is until
        // these bytes have been read out.
        c->respBodyPtr = head.body;
        c->respBodyAvail = head.bodyAvail;
        c->respBodyLeft = head.bodyLeft;
    }
    requestComplete(c, rs);
}

/* A body read ends: a connection that closes before the announced body is
 * complete has cut it short (a body without Content-Length runs to the
 * close). */
ZQ_RS bodyEnd(Conn *c)
{
    // Worked out before the count is cleared. Clearing it makes the next read report a plain end,
    // so a cut body is reported once.
    bool cut = c->respBodyLeft > 0 && c->respHdrs.hdr[ZQ_HTTP_HDR_CONTENT_LENGTH] != nullptr;
    c->respBodyLeft = 0;
    return cut ? ZQ_RSDisconnected : ZQ_RSNoError;
}

void ZQ_Engine_HTTPRecvResponseBodyComplete(void *tag, ZQ_RS rs, uint32_t bytes)
{
    Conn *c = clients().find(tag);
    if (c == nullptr)
        return;
    ZQ_TRACE_INFO("Engine:HTTP", "RecvResponseBodyComplete: %d bytes (%s)", static_cast<int>(bytes),
                  ZQ_RS_ToString(rs));
    // Cleared before the completion runs, so the completion can start the next read itself.
    c->reading = 0;
    if (rs == ZQ_RSDisconnected)
        c->disconnected = 1;
    // Zero bytes without an error also mean the connection has ended; bodyEnd decides whether that
    // is the proper end or a cut.
    if (rs == ZQ_RSDisconnected || (rs == ZQ_RSNoError && bytes == 0)) {
        rs = bodyEnd(c);
        bytes = 0;
    } else if (rs == ZQ_RSNoError) {
        c->respBodyLeft -= static_cast<int32_t>(bytes);
    }
    if (rs != ZQ_RSNoError)
        failed("ResponseRead", rs);
    // Taken out of the record first, because the completion may store a new one by reading again,
    // or finish the request; c is not used after the call.
    ZQ_Engine_CommandReadCompletion completion = c->readCompl;
    c->readCompl = nullptr;
    completion(c->readTag, rs, bytes);
}

}  // namespace

void _ZQ_Engine_HTTPClientEnd(ZQ_Engine_HTTPConnection *c)
{
    // Frees a client in whatever step it is, for the finish call and for a create whose socket
    // failed. The record must already be in the client list.
    ZQ_List_Delete(&c->list);
    /* A response ended before its body (a caller's limit reached): nothing
     * more of it is read, however much the server still sends. */
    if (c->sock != nullptr && !c->disconnected && c->clientStep == ZQ_ENGINE_HTTP_CLIENT_RESPONDED &&
        c->respBodyLeft > 0 && c->sock->shutdown != nullptr)
        c->sock->shutdown(&c->sockHandle, 0);
    /* A TCP handle dies with its connection, a TLS handle lives on until
     * it is closed. */
    if (c->sock != nullptr && (!c->disconnected || c->sock == ZQ_Engine_SSLProviderGet()))
        c->sock->close(&c->sockHandle);
    if (c->reqCd != nullptr)
        zq_iconv_close(c->reqCd);
    c->reqCd = nullptr;
    // Removed before the record is destroyed, so that a completion still on its way cannot reach
    // freed memory.
    clients().remove(c->clientId);
    // Copied out, as the handle itself lives in the record being destroyed.
    ZQ_Res_Handle h = c->handle;
    ZQ_Res_Destroy(ZQ_RES_TYPE_HTTP_CONNECTION, &h);
}

// The request and headers handed out are parts of the record: the caller fills them in before the
// perform and must not use them after the finish.
ZQ_RS ZQ_Engine_HTTPRequestCreate(const ZQ_Engine_TcpProvider *sock, const ZQ_IP_Address *server,
                                  ZQ_HTTP_Request **request, ZQ_HTTP_Headers **headers, ZQ_Res_Handle *handle)
{
    if (!_ZQ_Engine_HTTPStarted())
        return ZQ_RSNotInitialized;
    if (server == nullptr || request == nullptr || headers == nullptr || handle == nullptr)
        return failed("RequestCreate", ZQ_RSInvalidParameter);
    Conn *c = nullptr;
    ZQ_RS rs = zqEngineResCreate(ZQ_RES_TYPE_HTTP_CONNECTION, &c);
    if (rs != ZQ_RSNoError)
        return failed("RequestCreate", rs);
    try {
        c->clientId = clients().add(c);
    } catch (...) {
        // Adding to the set may throw when memory runs out. The record is not in the client list
        // yet, so it is destroyed directly and not through _ZQ_Engine_HTTPClientEnd.
        ZQ_Res_Handle h = c->handle;
        ZQ_Res_Destroy(ZQ_RES_TYPE_HTTP_CONNECTION, &h);
        return failed("RequestCreate", ZQ_RSOutOfMemory);
    }
    c->role = ZQ_ENGINE_HTTP_ROLE_CLIENT;
    c->sock = sock != nullptr ? sock : ZQ_Engine_TcpProviderGet();
    c->address = *server;
    // The address is the caller's, so its text is ended here by force before anything reads it as
    // a string.
    c->address.ip[ZQ_IP_TEXT_MAX] = '\0';
    c->reqPtr = c->reqBuff;
    c->reqFree = ZQ_ENGINE_HTTP_BUFF_SIZE;
    c->valsPtr = c->valsBuff;
    c->valsFree = ZQ_ENGINE_HTTP_BUFF_SIZE;
    c->respPtr = c->respBuff;
    c->respFree = ZQ_ENGINE_HTTP_BUFF_SIZE;
    c->req.method = ZQ_HTTP_METHOD_GET;
    c->req.versionMajor = 1;
    // Descriptor 0 is a valid one, so "none" has to be -1.
    c->sendFd = -1;
    ZQ_List_Init(&c->heads);
    // Linked before the socket is made, because the failure path below unlinks it.
    ZQ_List_EnQueue(_ZQ_Engine_HTTPClientList(), &c->list);
    rs = c->sock->socket(&c->sockHandle);
    if (rs != ZQ_RSNoError) {
        c->disconnected = 1; /* no socket to close */
        _ZQ_Engine_HTTPClientEnd(c);
        return failed("RequestCreate", rs);
    }
    *request = &c->req;
    *headers = &c->reqHdrs;
    *handle = c->handle;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_HTTPRequestPerform(ZQ_Res_Handle handle, ZQ_Engine_HTTPRequestCompletion completion, void *tag)
{
    Conn *c = nullptr;
    ZQ_RS rs = clientOf(handle, &c);
    if (rs == ZQ_RSNoError && completion == nullptr)
        rs = ZQ_RSInvalidParameter;
    // The caller must have set a URL, and a request that got as far as connecting cannot be
    // performed again.
    if (rs == ZQ_RSNoError && (c->req.url == nullptr || c->clientStep != ZQ_ENGINE_HTTP_CLIENT_CREATED))
        rs = ZQ_RSWrongState;
    if (rs != ZQ_RSNoError)
        return failed("RequestPerform", rs);

    /* HTTP/1.0: no chunked bodies can come back. */
    c->req.versionMajor = 1;
    c->req.versionMinor = 0;
    std::string host = hostOf(c);
    // A Host header set by the caller wins; otherwise one is added for this head only.
    bool hostAdded = c->reqHdrs.hdr[ZQ_HTTP_HDR_HOST] == nullptr;
    if (hostAdded)
        rs = ZQ_HTTP_HeaderSet(&c->reqHdrs, ZQ_HTTP_HDR_HOST, static_cast<uint32_t>(host.size()), host.c_str(),
                               &c->valsFree, &c->valsPtr);
    if (rs == ZQ_RSNoError)
        rs = ZQ_HTTP_RequestSerialize(&c->req, &c->reqHdrs, &c->reqFree, &c->reqPtr);
    if (hostAdded)
        c->reqHdrs.hdr[ZQ_HTTP_HDR_HOST] = nullptr; /* its text lives in the values buffer, reused now */
    c->valsPtr = c->valsBuff;
    c->valsFree = ZQ_ENGINE_HTTP_BUFF_SIZE;
    const char *charset = c->req.content.charset;
    // Text arrives as UTF-16LE. Without a charset no converter is opened, and writing text is then
    // refused as an invalid charset.
    if (rs == ZQ_RSNoError && charset != nullptr && *charset != '\0')
        c->reqCd = zq_iconv_open(charset, "UTF-16LE");
    // TLS is told the host name without a port. An added Host header has been unset by now, so one
    // still present is the caller's own and takes precedence.
    if (rs == ZQ_RSNoError && c->sock == ZQ_Engine_SSLProviderGet())
        rs = ZQ_Engine_SSLHostSet(&c->sockHandle, hostName(c->reqHdrs.hdr[ZQ_HTTP_HDR_HOST] != nullptr
                                                               ? c->reqHdrs.hdr[ZQ_HTTP_HDR_HOST]
                                                               : host)
                                                      .c_str());
    if (rs == ZQ_RSNoError) {
        // Marks the end of the head; appended body bytes are measured from here.
        c->reqUsed = static_cast<uint32_t>(c->reqPtr - c->reqBuff);
        c->perfReqCompl = completion;
        c->perfReqTag = tag;
        // Completion, tag and step are stored before the connect, because its completion relies on
        // them.
        c->clientStep = ZQ_ENGINE_HTTP_CLIENT_PERFORMING;
        rs = c->sock->connect(&c->sockHandle, &c->address, ZQ_Engine_HTTPConnectComplete, tagOf(c));
        if (rs != ZQ_RSNoError) {
            // The return value reports this failure, so the completion is dropped and the caller
            // is not told twice. Failures before the connect leave the step at created, and
            // perform may then be tried again.
            c->perfReqCompl = nullptr;
            c->clientStep = ZQ_ENGINE_HTTP_CLIENT_FAILED;
        }
    }
    if (rs != ZQ_RSNoError) {
        /* The head is written anew by another perform. */
        if (c->clientStep == ZQ_ENGINE_HTTP_CLIENT_CREATED) {
            c->reqPtr = c->reqBuff;
            c->reqFree = ZQ_ENGINE_HTTP_BUFF_SIZE;
        }
        return failed("RequestPerform", rs);
    }
    return ZQ_RSNoError;
}

namespace {

/* A body may be appended while the connect is still on its way. */
ZQ_RS appendable(ZQ_Res_Handle handle, Conn **c)
{
    // Before the perform the buffer holds no head for the body to follow, and after the connect it
    // is already being sent, so only the step between them will do.
    ZQ_RS rs = clientOf(handle, c);
    if (rs == ZQ_RSNoError && (*c)->clientStep != ZQ_ENGINE_HTTP_CLIENT_PERFORMING)
        rs = ZQ_RSWrongState;
    return rs;
}

void appended(Conn *c)
{
    // The added size comes from how far the write pointer moved: with 200 bytes used and the
    // pointer now at 260, the content length grows by 60.
    uint32_t used = static_cast<uint32_t>(c->reqPtr - c->reqBuff);
    c->req.content.length += used - c->reqUsed;
    c->reqUsed = used;
}

}  // namespace

ZQ_RS ZQ_Engine_HTTPRequestWriteText(ZQ_Res_Handle handle, uint32_t chars, const ZQ_WCHAR *text)
{
    Conn *c = nullptr;
    ZQ_RS rs = appendable(handle, &c);
    if (rs == ZQ_RSNoError && text == nullptr && chars != 0)
        rs = ZQ_RSInvalidParameter;
    if (rs == ZQ_RSNoError && c->reqCd == nullptr)
        rs = ZQ_RSInvalidCharset;
    if (rs != ZQ_RSNoError)
        return failed("RequestWriteText", rs);
    const char *in = reinterpret_cast<const char *>(text);
    size_t inLeft = static_cast<size_t>(chars) * sizeof(ZQ_WCHAR);
    // Converts as much as fits. On overflow the converted part stays in the buffer and is counted,
    // so an error here does not mean that nothing was added.
    zqHttpConvertText(c->reqCd, &in, &inLeft, &c->reqPtr, &c->reqFree);
    appended(c);
    return inLeft == 0 ? ZQ_RSNoError : failed("RequestWriteText", ZQ_RSBufferOverflow);
}

ZQ_RS ZQ_Engine_HTTPRequestWriteData(ZQ_Res_Handle handle, uint32_t size, const void *data)
{
    Conn *c = nullptr;
    ZQ_RS rs = appendable(handle, &c);
    if (rs == ZQ_RSNoError && data == nullptr && size != 0)
        rs = ZQ_RSInvalidParameter;
    // Unlike text, data goes in whole or not at all.
    if (rs == ZQ_RSNoError && size > c->reqFree)
        rs = ZQ_RSBufferOverflow;
    if (rs != ZQ_RSNoError)
        return failed("RequestWriteData", rs);
    // memcpy must not be given a null pointer, even for zero bytes, and data may be null when size
    // is 0.
    if (size > 0)
        memcpy(c->reqPtr, data, size);
    c->reqPtr += size;
    c->reqFree -= size;
    appended(c);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_HTTPResponseRead(ZQ_Res_Handle handle, uint32_t size, void *buffer,
                                 ZQ_Engine_CommandReadCompletion completion, void *tag)
{
    Conn *c = nullptr;
    ZQ_RS rs = clientOf(handle, &c);
    if (rs == ZQ_RSNoError && (completion == nullptr || (buffer == nullptr && size != 0)))
        rs = ZQ_RSInvalidParameter;
    if (rs == ZQ_RSNoError && c->clientStep != ZQ_ENGINE_HTTP_CLIENT_RESPONDED)
        rs = ZQ_RSWrongState;
    // The record has room for one completion and tag, so a second read must wait for the network
    // read to end.
    if (rs == ZQ_RSNoError && c->reading)
        rs = ZQ_RSAlreadyInProgress;
    if (rs != ZQ_RSNoError)
        return failed("ResponseRead", rs);
    c->readCompl = completion;
    c->readTag = tag;
    // Zero bytes without an error is how the caller learns that the body is complete.
    if (c->respBodyLeft <= 0) {
        ZQ_TRACE_INFO("Engine:HTTP", "ResponseRead: no more data");
        return ZQ_Engine_ProcessQueueIOCompletion(completion, tag, ZQ_RSNoError, 0);
    }
    if (c->respBodyAvail > 0) {
        // Buffered bytes go first and are not topped up from the network. With a body of 1000, 300
        // of them buffered, reads of 200 give 200, then 100, and then ask the network for 200 of
        // the remaining 700.
        uint32_t n = zqHttpBodyTake(&c->respBodyPtr, &c->respBodyAvail, &c->respBodyLeft, size, buffer);
        return ZQ_Engine_ProcessQueueIOCompletion(completion, tag, ZQ_RSNoError, n);
    }
    // Nothing is buffered and the connection is gone: a body with an announced length is reported
    // as cut, one without has simply ended.
    if (c->disconnected)
        return ZQ_Engine_ProcessQueueIOCompletion(completion, tag, bodyEnd(c), 0);
    uint32_t want = zqHttpBodyWant(size, c->respBodyLeft);
    // Set before the receive, whose completion clears it again.
    c->reading = 1;
    rs = c->sock->recv(&c->sockHandle, _ZQ_Engine_HTTPConnTimeout(), want, buffer,
                       ZQ_Engine_HTTPRecvResponseBodyComplete, tagOf(c));
    if (rs != ZQ_RSNoError) {
        // No receive is under way, so the mark is taken back and another read may be tried.
        c->reading = 0;
        return failed("ResponseRead", rs);
    }
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_HTTPRequestFinish(ZQ_Res_Handle handle)
{
    Conn *c = nullptr;
    ZQ_RS rs = clientOf(handle, &c);
    if (rs != ZQ_RSNoError)
        return failed("RequestFinish", rs);
    // Allowed in any step, also with a request under way. The record is gone afterwards, so
    // neither c nor the handle may be used again.
    _ZQ_Engine_HTTPClientEnd(c);
    ZQ_TRACE_INFO("Engine:HTTP", "RequestFinish: success");
    return ZQ_RSNoError;
}
