/* The TLS transport: OpenSSL connections over memory buffers, their
 * records carried by the TCP transport.
 *
 * Each record runs one pump: whatever TLS work is pending (the handshake,
 * a receive, a send) is retried whenever a TCP send of ciphertext or a TCP
 * receive of ciphertext completes. A record has at most one of each TCP
 * operation in flight; their tags are the record's id, looked up again when
 * they complete, so that a completion still queued for a record closed in
 * between finds nothing.
 *
 * OpenSSL keeps its own allocator: the random generator and the user store
 * use OpenSSL before this component starts, so its allocation functions
 * cannot be set here. */
#include <arpa/inet.h>
#include <stdio.h>
#include <string.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "engine_internal.h"
#include "engine_tags.h"
#include "ssl_internal.h"
#include "zq_facade.h"
#include "zq_res.h"
#include "zq_ssl.h"
#include "zq_status.h"
#include "zq_trace.h"

namespace {

using State = ZQ_Engine_SSLState;

// Offers TLS through the same table of functions as the TCP transport. A record connects or is
// accepted, shakes hands and then carries sends and receives; flush and fill move ciphertext
// between its two memory buffers and the socket, and progress picks the TLS step to retry.
// Transport failures go through transportFail, which ends a record still in its handshake but only
// fails the pending operations of an established one. As a step may free the record, callers test
// its result or look the id up again before they go on. The start function must fill the module
// state first, and the stop function refuses while records exist.
struct SSLModule {
    bool moduleInitialized = false;
    char certFile[1024] = "";
    char keyFile[1024] = "";
    char caFile[1024] = "";
    bool verifyPeer = true;
    // Seconds allowed for each TCP receive during a handshake, not for the handshake as a whole.
    uint32_t handshakeTimeout = 5;
    SSL_CTX *clientCtx = nullptr; /* shared by client connections, made when first needed */
    // One buffer for the whole module: a text returned by sslErrorText lasts only until the next
    // call.
    char errorText[1024];
    ZqLiveTags<State> live; /* records by id */
};

SSLModule M;

// Takes the oldest entry off OpenSSL's error queue. The queue is cleared before the main TLS
// calls, so that the entry found belongs to the call that failed.
const char *sslErrorText()
{
    unsigned long e = ERR_get_error();
    if (e == 0)
        return "none";
    ERR_error_string_n(e, M.errorText, sizeof M.errorText);
    return M.errorText;
}

void *idTag(const State *st)
{
    return ZqLiveTags<State>::tag(st->id);
}

State *byTag(void *tag)
{
    return M.live.find(tag);
}

// The common entry check: a started module, a handle that is not null and a record that still
// exists, in that order.
ZQ_RS lookup(const ZQ_Res_Handle *handle, State **st)
{
    if (!M.moduleInitialized)
        return ZQ_RSNotInitialized;
    if (handle == nullptr)
        return ZQ_RSInvalidParameter;
    return zqEngineResFind(ZQ_RES_TYPE_SSL, *handle, st);
}

/* A new record with its id (no TCP socket yet). */
ZQ_RS recordCreate(State **out)
{
    State *st = nullptr;
    ZQ_RS rs = zqEngineResCreate(ZQ_RES_TYPE_SSL, &st);
    if (rs != ZQ_RSNoError)
        return rs;
    st->sock = ZQ_Engine_TcpProviderGet();
    // Adding the id may throw when memory runs out. The exception is turned into a status here and
    // the record taken back, so no record goes on without an id.
    try {
        st->id = M.live.add(st);
    } catch (...) {
        ZQ_Res_Handle h = st->handle;
        ZQ_Res_Destroy(ZQ_RES_TYPE_SSL, &h);
        return ZQ_RSOutOfMemory;
    }
    *out = st;
    return ZQ_RSNoError;
}

/* Closes the TCP socket, frees the OpenSSL objects and the record. */
void recordEnd(State *st)
{
    // The handle is null once TCP has reported the close, and then there is nothing left to close.
    if (!ZQ_Res_HandleIsNull(st->sockHandle))
        st->sock->close(&st->sockHandle);
    if (st->ssl != nullptr)
        SSL_free(st->ssl); /* frees both buffers */
    else {
        // Without a connection object the buffers were never handed over and are freed singly.
        // BIO_free accepts null, so a record that never got that far is fine too.
        BIO_free(st->sslRead);
        BIO_free(st->sslWrite);
    }
    // Gives up only this record's reference; the shared client context lives on through the one
    // the module holds.
    if (st->sslCtx != nullptr)
        SSL_CTX_free(st->sslCtx);
    // From here on, completions that carry this id find nothing.
    M.live.remove(st->id);
    ZQ_Res_Handle h = st->handle;
    ZQ_Res_Destroy(ZQ_RES_TYPE_SSL, &h);
}

/* ---- Contexts ---- */

SSL_CTX *clientContext()
{
    // The context is made once and kept until the module stops, so the CA file and the verify
    // setting take effect at the first connection.
    if (M.clientCtx != nullptr)
        return M.clientCtx;
    SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
    if (ctx == nullptr)
        return nullptr;
    if (M.verifyPeer) {
        int ok = M.caFile[0] != '\0' ? SSL_CTX_load_verify_locations(ctx, M.caFile, nullptr)
                                     : SSL_CTX_set_default_verify_paths(ctx);
        // A failed load is only a warning, yet verification stays on: a server whose certificate
        // cannot be traced to a known CA is then refused in the handshake.
        if (ok != 1)
            ZQ_TRACE_WARN("Engine:SSL", "SSLConnect: no CA certificates from '%s', error '%s'",
                          M.caFile[0] != '\0' ? M.caFile : "system store", sslErrorText());
        SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    } else {
        SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
    }
    M.clientCtx = ctx;
    return ctx;
}

/* ---- The pump ---- */

void progress(State *st);

void tcpSendDone(void *tag, ZQ_RS rs, uint32_t bytes);
void tcpRecvDone(void *tag, ZQ_RS rs, uint32_t bytes);

/* Queues the pending TLS send's completion and disarms it. */
void sendComplete(State *st, ZQ_RS rs)
{
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL("Engine:SSL", "SSLSendComplete: failed (%s)", ZQ_RS_ToString(rs));
    // The completion and tag are copied and the record is disarmed before queueing, so that the
    // owner can start its next send from the completion.
    ZQ_Engine_IOCompletion completion = st->send;
    void *tag = st->sendTag;
    uint32_t bytes = rs == ZQ_RSNoError ? st->sendBytes : 0;
    st->send = nullptr;
    st->sendBuffPtr = nullptr;
    st->sendBytesLeft = 0;
    ZQ_Engine_ProcessQueueIOCompletion(completion, tag, rs, bytes);
}

// Works like sendComplete for the receive side. Zero bytes without an error tell the owner that
// the stream has ended, unless it asked for zero bytes.
void recvComplete(State *st, ZQ_RS rs)
{
    ZQ_Engine_IOCompletion completion = st->recv;
    void *tag = st->recvTag;
    uint32_t bytes = st->recvBytes;
    st->recv = nullptr;
    st->recvBuffPtr = nullptr;
    st->recvBytesLeft = 0;
    ZQ_Engine_ProcessQueueIOCompletion(completion, tag, rs, bytes);
}

/* Ends a handshake that failed: the record goes first, then the owner
 * hears of it. */
void handshakeFail(State *st, ZQ_RS rs)
{
    ZQ_TRACE_FAIL("Engine:SSL", "SSLHandshakeProcess: failed (%s)", ZQ_RS_ToString(rs));
    // All that is needed later is copied now, because recordEnd frees the record before the owner
    // is called.
    bool server = st->server != 0;
    ZQ_Engine_OpCompletion conn = st->conn;
    void *connTag = st->connTag;
    ZQ_Engine_TcpAcceptCompletion acpt = st->acpt;
    void *acptTag = st->acptTag;
    ZQ_IP_Address remote = st->remote;
    // The accept completion belongs to the listener. If the listener was closed during the
    // handshake, its id is no longer live and nobody is told.
    bool listening = server && byTag(ZqLiveTags<State>::tag(st->listenerId)) != nullptr;
    recordEnd(st);
    if (server) {
        if (acpt != nullptr && listening)
            acpt(acptTag, rs, nullptr, &remote);
    } else if (conn != nullptr) {
        conn(connTag, rs);
    }
}

/* Fails whatever is pending on the record with a transport failure. */
void transportFail(State *st, ZQ_RS rs)
{
    // A record without a finished handshake is freed here, so the caller must not touch it after
    // this returns.
    if (!st->established) {
        handshakeFail(st, rs);
        return;
    }
    if (st->recv != nullptr)
        recvComplete(st, rs);
    if (st->send != nullptr)
        sendComplete(st, rs);
}

/* Sends the next chunk of ciphertext unless one is on its way; false
 * when the TCP send could not start (the record may be gone then). */
bool flush(State *st)
{
    // Only one chunk is under way at a time, since sendBuff has to stay unchanged until TCP is
    // done with it. With a sendBuff of 4096 bytes, 10000 pending bytes go out as 4096, 4096 and
    // 1808, each started by the completion of the one before.
    if (st->tcpSending || BIO_ctrl_pending(st->sslWrite) == 0)
        return true;
    if (ZQ_Res_HandleIsNull(st->sockHandle)) {
        transportFail(st, ZQ_RSDisconnected);
        return false;
    }
    int n = BIO_read(st->sslWrite, st->sendBuff, sizeof st->sendBuff);
    if (n <= 0)
        return true;
    // Set before the call: were it set afterwards, a completion that came at once would clear it
    // too early and the flag would then stay on.
    st->tcpSending = 1;
    ZQ_RS rs = st->sock->send(&st->sockHandle, static_cast<uint32_t>(n), st->sendBuff, tcpSendDone, idTag(st));
    if (rs != ZQ_RSNoError) {
        st->tcpSending = 0;
        ZQ_TRACE_FAIL("Engine:SSL", "SSLSendProcess: failed(%s)", ZQ_RS_ToString(rs));
        transportFail(st, rs);
        return false;
    }
    return true;
}

/* Receives ciphertext unless a receive is on its way. */
bool fill(State *st, uint32_t waitSecs)
{
    if (st->tcpReceiving)
        return true;
    // No more ciphertext can arrive, so whatever waits for it is failed instead of being left
    // pending.
    if (st->tcpEnded || ZQ_Res_HandleIsNull(st->sockHandle)) {
        transportFail(st, ZQ_RSDisconnected);
        return false;
    }
    st->tcpReceiving = 1;
    ZQ_RS rs = st->sock->recv(&st->sockHandle, waitSecs, sizeof st->recvBuff, st->recvBuff, tcpRecvDone, idTag(st));
    if (rs != ZQ_RSNoError) {
        st->tcpReceiving = 0;
        transportFail(st, rs);
        return false;
    }
    return true;
}

// True only when no chunk is with TCP and none waits in the write buffer. A send, or the last
// flight of a handshake, counts as done only then.
bool nothingToSend(const State *st)
{
    return !st->tcpSending && BIO_ctrl_pending(st->sslWrite) == 0;
}

void handshakeStep(State *st)
{
    // SSL_get_error looks at the thread's error queue as well, so an old entry would make a mere
    // "want more" look like a failure.
    ERR_clear_error();
    int r = SSL_do_handshake(st->ssl);
    if (r == 1) {
        /* Finished; the last flight goes out before the owner hears of it. */
        if (!nothingToSend(st)) {
            // The record is not marked established yet. When the chunk has been sent, tcpSendDone
            // runs progress, which comes back here; SSL_do_handshake returns 1 again and the next
            // branch tells the owner.
            if (flush(st))
                ZQ_TRACE_INFO("Engine:SSL", "SSLHandshakeProcess: success (sending data)");
            return;
        }
        ZQ_TRACE_INFO("Engine:SSL", "SSLHandshakeProcess: success (finished)");
        // Must come before the owner is called, as it may send or receive from inside its
        // completion, and transferCheck refuses a record that is not established.
        st->established = 1;
        if (st->server) {
            ZQ_Engine_TcpAcceptCompletion acpt = st->acpt;
            void *tag = st->acptTag;
            st->acpt = nullptr;
            // A copy is handed out, so the owner may close the connection inside the callback
            // without the handle it was given being freed under it.
            ZQ_Res_Handle handed = st->handle;
            if (acpt != nullptr && byTag(ZqLiveTags<State>::tag(st->listenerId)) != nullptr)
                acpt(tag, ZQ_RSNoError, &handed, &st->remote);
            else
                recordEnd(st); /* its listener has gone: nobody would own it */
        } else {
            ZQ_Engine_OpCompletion conn = st->conn;
            st->conn = nullptr;
            conn(st->connTag, ZQ_RSNoError);
        }
        return;
    }
    int e = SSL_get_error(st->ssl, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        // Our own flight goes out first, since the peer may be waiting for it before it answers. A
        // false result means the record may be gone.
        if (!flush(st))
            return;
        if (e == SSL_ERROR_WANT_READ && fill(st, M.handshakeTimeout))
            ZQ_TRACE_INFO("Engine:SSL", "SSLHandshakeProcess: success (want more)");
        return;
    }
    // Only a client reports a refused certificate: the server context asks its peers for none.
    if (!st->server && SSL_get_verify_result(st->ssl) != X509_V_OK)
        ZQ_TRACE_FAIL("Engine:SSL", "SSLHandshakeProcess: failed, certificate refused '%s'",
                      X509_verify_cert_error_string(SSL_get_verify_result(st->ssl)));
    else
        ZQ_TRACE_FAIL("Engine:SSL", "SSLHandshakeProcess: failed, error '%s'", sslErrorText());
    handshakeFail(st, ZQ_RSSSLError);
}

void recvStep(State *st)
{
    // A receive of size 0 completes at once with 0 bytes and does not touch the TLS stream.
    if (st->recvBytesLeft == 0) {
        recvComplete(st, ZQ_RSNoError);
        return;
    }
    ERR_clear_error();
    int n = SSL_read(st->ssl, st->recvBuffPtr, static_cast<int>(st->recvBytesLeft > INT32_MAX ? INT32_MAX
                                                                                               : st->recvBytesLeft));
    // One successful read ends the receive even when it is short: if 4096 bytes were asked for and
    // 300 are decrypted, the owner gets 300 and has to ask again.
    if (n > 0) {
        st->recvBuffPtr += n;
        st->recvBytes += static_cast<uint32_t>(n);
        st->recvBytesLeft -= static_cast<uint32_t>(n);
        recvComplete(st, ZQ_RSNoError);
        return;
    }
    int e = SSL_get_error(st->ssl, n);
    // An orderly end by close_notify counts as success with 0 bytes, whereas a TCP stream that
    // just stops gives ZQ_RSDisconnected below.
    if (e == SSL_ERROR_ZERO_RETURN) {
        recvComplete(st, ZQ_RSNoError); /* the peer closed the TLS stream */
        return;
    }
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
        // Reading can produce ciphertext of its own, such as the answer to a key update, and it
        // has to leave before more input is awaited.
        if (!flush(st))
            return;
        if (e == SSL_ERROR_WANT_READ) {
            // Tested only after SSL_read has found nothing more, so data that arrived before the
            // TCP stream ended is delivered first.
            if (st->tcpEnded) {
                ZQ_TRACE_FAIL("Engine:SSL", "SSLRecvProcess: failed (%s), stream ended without close_notify",
                              ZQ_RS_ToString(ZQ_RSDisconnected));
                recvComplete(st, ZQ_RSDisconnected);
                return;
            }
            fill(st, st->recvTimeout);
        }
        return;
    }
    ZQ_TRACE_FAIL("Engine:SSL", "SSLRecvProcess: failed, error '%s'", sslErrorText());
    recvComplete(st, ZQ_RSSSLError);
}

/* Runs whatever TLS work is pending. */
void progress(State *st)
{
    if (!st->established) {
        // Without a connection object the TCP connect has not finished yet, and there is nothing
        // to drive.
        if (st->ssl != nullptr)
            handshakeStep(st);
        return;
    }
    // The id is copied because recvStep can end in a failure path; st is read again only if the id
    // still leads to the same record.
    uint64_t id = st->id;
    if (st->recv != nullptr)
        recvStep(st);
    if (byTag(ZqLiveTags<State>::tag(id)) != st)
        return;
    // A send completes only after its last ciphertext has been taken by TCP, and not when a chunk
    // in the middle is done.
    if (st->send != nullptr && nothingToSend(st))
        sendComplete(st, ZQ_RSNoError);
}

void tcpSendDone(void *tag, ZQ_RS rs, uint32_t)
{
    State *st = byTag(tag);
    if (st == nullptr)
        return;
    st->tcpSending = 0;
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:SSL", "SSLSendComplete: failed (%s)", ZQ_RS_ToString(rs));
        transportFail(st, rs);
        return;
    }
    // The next chunk is started before the TLS work is retried, so progress sees whether
    // ciphertext is still on its way.
    if (!flush(st))
        return;
    progress(st);
}

void tcpRecvDone(void *tag, ZQ_RS rs, uint32_t bytes)
{
    State *st = byTag(tag);
    if (st == nullptr)
        return;
    st->tcpReceiving = 0;
    if (rs != ZQ_RSNoError) {
        transportFail(st, rs);
        return;
    }
    // Zero bytes mean the peer has ended the TCP stream. That is only noted here; progress then
    // lets SSL_read hand over what is already buffered, and recvStep decides how the stream ended.
    if (bytes == 0) {
        st->tcpEnded = 1;
    } else if (BIO_write(st->sslRead, st->recvBuff, static_cast<int>(bytes)) != static_cast<int>(bytes)) {
        transportFail(st, ZQ_RSBufferOverflow);
        return;
    }
    progress(st);
}

/* The TCP connection has closed: its handle is gone. The TLS record stays
 * until its owner closes it, so that what it holds decrypted or still
 * encrypted can be read first. */
void ZQ_Engine_SSLCloseComplete(void *tag)
{
    State *st = byTag(tag);
    if (st == nullptr)
        return;
    // Keeps recordEnd and the send path from using a socket that no longer exists.
    st->sockHandle = {0, 0};
    st->tcpEnded = 1;
    if (st->close != nullptr) {
        ZQ_Engine_TcpCloseNotification close = st->close;
        // Cleared before the call, so the owner is notified once at most. The record is not
        // touched after the call, because the owner may close it there.
        st->close = nullptr;
        close(st->closeTag);
    }
}

/* Makes the connection object of a record whose TCP socket is connected,
 * and starts the handshake. */
ZQ_RS connectionSetUp(State *st, SSL_CTX *ctx)
{
    // The record takes a reference of its own, which recordEnd releases. A server connection can
    // so outlive the listener whose context it uses.
    SSL_CTX_up_ref(ctx);
    st->sslCtx = ctx;
    st->ssl = SSL_new(ctx);
    st->sslRead = BIO_new(BIO_s_mem());
    st->sslWrite = BIO_new(BIO_s_mem());
    if (st->ssl == nullptr || st->sslRead == nullptr || st->sslWrite == nullptr)
        return ZQ_RSOutOfMemory;
    // Hands both buffers to the connection object. sslRead and sslWrite remain usable as pointers,
    // but SSL_free now frees them.
    SSL_set_bio(st->ssl, st->sslRead, st->sslWrite);
    if (st->server) {
        SSL_set_accept_state(st->ssl);
    } else {
        SSL_set_connect_state(st->ssl);
        if (M.verifyPeer) {
            int ok;
            // The certificate must match the host name when one was set, else the address that was
            // connected to.
            if (st->host[0] != '\0') {
                ok = SSL_set1_host(st->ssl, st->host);
            } else {
                char ip[ZQ_IP_TEXT_MAX + 1];
                // The address field may be filled to its last byte without a terminator, so it is
                // copied into an array one byte longer and ended there.
                memcpy(ip, st->remote.ip, ZQ_IP_TEXT_MAX);
                ip[ZQ_IP_TEXT_MAX] = '\0';
                ok = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(st->ssl), ip);
            }
            if (ok != 1)
                return ZQ_RSOutOfMemory;
        }
        in_addr literal;
        // The server name extension carries DNS names only, so a host given as an IPv4 address is
        // left out of it.
        if (st->host[0] != '\0' && inet_pton(AF_INET, st->host, &literal) != 1 &&
            SSL_set_tlsext_host_name(st->ssl, st->host) != 1)
            return ZQ_RSOutOfMemory;
    }
    // Once this is set, ZQ_Engine_SSLCloseRegister just stores the owner's notification, because
    // the TCP one is registered on the next line.
    st->handshake = 1;
    return st->sock->closeRegister(&st->sockHandle, ZQ_Engine_SSLCloseComplete, idTag(st));
}

void ZQ_Engine_SSLConnectComplete(void *tag, ZQ_RS rs)
{
    State *st = byTag(tag);
    if (st == nullptr)
        return;
    if (rs == ZQ_RSNoError) {
        SSL_CTX *ctx = clientContext();
        rs = ctx == nullptr ? ZQ_RSOutOfMemory : connectionSetUp(st, ctx);
    }
    // Also covers a connect that TCP refused. handshakeFail frees the record and then tells the
    // owner, who must not use the handle again.
    if (rs != ZQ_RSNoError) {
        handshakeFail(st, rs);
        return;
    }
    handshakeStep(st);
}

void ZQ_Engine_SSLAcceptComplete(void *tag, ZQ_RS rs, ZQ_Res_Handle *handle, ZQ_IP_Address *peer)
{
    State *listener = byTag(tag);
    // With the listener gone nobody would own the new connection, so its socket is closed at once.
    if (listener == nullptr || rs != ZQ_RSNoError || handle == nullptr) {
        if (handle != nullptr)
            ZQ_Engine_TcpProviderGet()->close(handle);
        return;
    }
    State *st = nullptr;
    rs = recordCreate(&st);
    if (rs != ZQ_RSNoError) {
        listener->sock->close(handle);
        ZQ_TRACE_FAIL("Engine:SSL", "SSLAccept: failed (%s), error '%s'", ZQ_RS_ToString(rs), "none");
        // There is no record for the connection yet, so the failure is reported through the
        // listener directly.
        listener->acpt(listener->acptTag, rs, nullptr, peer);
        return;
    }
    // The record owns the socket from here on, and recordEnd closes it on every later failure.
    st->sockHandle = *handle;
    st->server = 1;
    // The id is kept and not a pointer, so the listener may be closed while handshakes are still
    // running.
    st->listenerId = listener->id;
    st->acpt = listener->acpt;
    st->acptTag = listener->acptTag;
    if (peer != nullptr)
        st->remote = *peer;
    rs = connectionSetUp(st, listener->sslCtx);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:SSL", "SSLAccept: failed (%s), error '%s'", ZQ_RS_ToString(rs), sslErrorText());
        handshakeFail(st, rs);
        return;
    }
    handshakeStep(st);
}

}  // namespace

/* ---- Life cycle ---- */

ZQ_RS _ZQ_Engine_SSLLibStart(void)
{
    if (M.moduleInitialized)
        return ZQ_RSNoError;
    ZQ_TRACE_INFO("Engine:SSL", "SSLLibStart");
    ZQ_RS rs = ZQ_Res_TypeCreate(ZQ_RES_TYPE_SSL, "SSL", sizeof(State), TRUE);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:SSL", "SSLLibStart: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    ZQ_Engine_ConfigNone("/engine/ssl");
    // Paths are cut to 1023 characters and always terminated. An empty path makes
    // ZQ_Engine_SSLAccept fail with ZQ_RSInvalidCertificate.
    snprintf(M.certFile, sizeof M.certFile, "%s", ZQ_Engine_ConfigString("/engine/ssl/certficate_file", ""));
    snprintf(M.keyFile, sizeof M.keyFile, "%s", ZQ_Engine_ConfigString("/engine/ssl/privatekey_file", ""));
    snprintf(M.caFile, sizeof M.caFile, "%s", ZQ_Engine_ConfigString("/engine/ssl/ca_file", ""));
    M.verifyPeer = ZQ_Engine_ConfigBool("/engine/ssl/verify_peer", 1) != 0;
    int32_t secs = ZQ_Engine_ConfigInt("/engine/ssl/handshake_timeout_secs", 5);
    // A negative setting becomes 0 instead of wrapping round to a huge unsigned number.
    M.handshakeTimeout = secs < 0 ? 0 : static_cast<uint32_t>(secs);
    M.moduleInitialized = true;
    ZQ_TRACE_INFO("Engine:SSL", "SSLLibStart: success");
    return ZQ_RSNoError;
}

ZQ_RS _ZQ_Engine_SSLLibStop(void)
{
    if (!M.moduleInitialized)
        return ZQ_RSNoError;
    ZQ_TRACE_INFO("Engine:SSL", "SSLLibStop");
    uint32_t used = 0;
    ZQ_Res_TypeQuery(ZQ_RES_TYPE_SSL, nullptr, nullptr, &used);
    // Nothing has been torn down at this point, so the module keeps working and the stop can be
    // tried again once the records are closed.
    if (used != 0) {
        ZQ_TRACE_FAIL("Engine:SSL", "SSLLibStop: failed (%s)", ZQ_RS_ToString(ZQ_RSInUse));
        return ZQ_RSInUse;
    }
    SSL_CTX_free(M.clientCtx);
    M.clientCtx = nullptr;
    M.live.clear();
    M.moduleInitialized = false;
    ZQ_RS rs = ZQ_Res_TypeDestroy(ZQ_RES_TYPE_SSL);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL("Engine:SSL", "SSLLibStop: failed (%s)", ZQ_RS_ToString(rs));
    return rs;
}

/* ---- Operations ---- */

const ZQ_Engine_TcpProvider *ZQ_Engine_SSLProviderGet(void)
{
    // The entries are matched by position, so their order must follow the structure's fields. The
    // null ones are operations TLS does not offer.
    static const ZQ_Engine_TcpProvider table = {
        ZQ_Engine_SSLSocket, ZQ_Engine_SSLBind, ZQ_Engine_SSLListen,        ZQ_Engine_SSLAccept,
        ZQ_Engine_SSLConnect, ZQ_Engine_SSLInfo, ZQ_Engine_SSLSend,         ZQ_Engine_SSLRecv,
        ZQ_Engine_SSLCloseRegister, ZQ_Engine_SSLShutdown, ZQ_Engine_SSLClose, nullptr, nullptr, nullptr, nullptr,
        nullptr,
    };
    return &table;
}

ZQ_RS ZQ_Engine_SSLSocket(ZQ_Res_Handle *handle)
{
    if (!M.moduleInitialized)
        return ZQ_RSNotInitialized;
    if (handle == nullptr)
        return ZQ_RSInvalidParameter;
    State *st = nullptr;
    ZQ_RS rs = recordCreate(&st);
    if (rs == ZQ_RSNoError) {
        rs = st->sock->socket(&st->sockHandle);
        // The record exists before its socket, so when the socket fails the record is taken back
        // and the caller's handle stays unwritten.
        if (rs != ZQ_RSNoError)
            recordEnd(st);
    }
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:SSL", "SSLSocket: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    *handle = st->handle;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_SSLBind(ZQ_Res_Handle *handle, const ZQ_IP_Address *local)
{
    State *st = nullptr;
    ZQ_RS rs = lookup(handle, &st);
    return rs != ZQ_RSNoError ? rs : st->sock->bind(&st->sockHandle, local);
}

ZQ_RS ZQ_Engine_SSLListen(ZQ_Res_Handle *handle, int depth)
{
    State *st = nullptr;
    ZQ_RS rs = lookup(handle, &st);
    return rs != ZQ_RSNoError ? rs : st->sock->listen(&st->sockHandle, depth);
}

ZQ_RS ZQ_Engine_SSLInfo(ZQ_Res_Handle *handle, ZQ_IP_Address *local, ZQ_IP_Address *peer)
{
    State *st = nullptr;
    ZQ_RS rs = lookup(handle, &st);
    if (rs == ZQ_RSNoError && ZQ_Res_HandleIsNull(st->sockHandle))
        rs = ZQ_RSDisconnected;
    return rs != ZQ_RSNoError ? rs : st->sock->info(&st->sockHandle, local, peer);
}

ZQ_RS ZQ_Engine_SSLShutdown(ZQ_Res_Handle *handle, int shutdownType)
{
    State *st = nullptr;
    ZQ_RS rs = lookup(handle, &st);
    // With the TCP connection already closed there is nothing to shut down, and the call succeeds.
    if (rs != ZQ_RSNoError || ZQ_Res_HandleIsNull(st->sockHandle))
        return rs;
    // Remembered so that ZQ_Engine_SSLClose sends no close_notify on a stream that was cut.
    if (shutdownType == ZQ_TCP_SHUTDOWN_RESET)
        st->reset = 1;
    return st->sock->shutdown(&st->sockHandle, shutdownType);
}

ZQ_RS ZQ_Engine_SSLAccept(ZQ_Res_Handle *handle, ZQ_Engine_TcpAcceptCompletion completion, void *tag)
{
    return ZQ_Engine_SSLAcceptEx(handle, M.certFile, M.keyFile, completion, tag);
}

ZQ_RS ZQ_Engine_SSLAcceptEx(ZQ_Res_Handle *handle, const char *certFile, const char *keyFile,
                            ZQ_Engine_TcpAcceptCompletion completion, void *tag)
{
    State *st = nullptr;
    ZQ_RS rs = lookup(handle, &st);
    if (rs == ZQ_RSNoError && completion == nullptr)
        rs = ZQ_RSInvalidParameter;
    // A record that already has a context is a listener or a connection, and neither can start to
    // listen again.
    if (rs == ZQ_RSNoError && (st->acpt != nullptr || st->sslCtx != nullptr))
        rs = ZQ_RSAlreadyInProgress;
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:SSL", "SSLAccept: failed (%s), error '%s'", ZQ_RS_ToString(rs), "none");
        return rs;
    }
    ERR_clear_error();
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    if (ctx == nullptr)
        rs = ZQ_RSOutOfMemory;
    else if (certFile == nullptr || certFile[0] == '\0' ||
             SSL_CTX_use_certificate_chain_file(ctx, certFile) != 1)
        rs = ZQ_RSInvalidCertificate;
    else if (keyFile == nullptr || keyFile[0] == '\0' ||
             SSL_CTX_use_PrivateKey_file(ctx, keyFile, SSL_FILETYPE_PEM) != 1)
        rs = ZQ_RSInvalidPrivateKey;
    if (rs == ZQ_RSNoError) {
        // These are in place before the accept starts, since its completion reads them from the
        // listener. If it fails they are cleared, and the context is freed just once, below.
        st->sslCtx = ctx;
        st->acpt = completion;
        st->acptTag = tag;
        rs = st->sock->accept(&st->sockHandle, ZQ_Engine_SSLAcceptComplete, idTag(st));
        if (rs != ZQ_RSNoError) {
            st->sslCtx = nullptr;
            st->acpt = nullptr;
        }
    }
    if (rs != ZQ_RSNoError) {
        SSL_CTX_free(ctx);
        ZQ_TRACE_FAIL("Engine:SSL", "SSLAccept: failed (%s), error '%s'", ZQ_RS_ToString(rs), sslErrorText());
        return rs;
    }
    return ZQ_RSNoError;
}

// Has an effect only before the connection is set up, where the name is read for the certificate
// check and the server name. Null or an empty text goes back to checking the address.
ZQ_RS ZQ_Engine_SSLHostSet(ZQ_Res_Handle *handle, const char *host)
{
    State *st = nullptr;
    ZQ_RS rs = lookup(handle, &st);
    if (rs != ZQ_RSNoError)
        return rs;
    if (host == nullptr)
        host = "";
    if (strlen(host) > ZQ_ENGINE_SSL_HOST_MAX)
        return ZQ_RSBufferOverflow;
    strcpy(st->host, host);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_SSLConnect(ZQ_Res_Handle *handle, const ZQ_IP_Address *peer, ZQ_Engine_OpCompletion completion,
                           void *tag)
{
    State *st = nullptr;
    ZQ_RS rs = lookup(handle, &st);
    if (rs == ZQ_RSNoError && (peer == nullptr || completion == nullptr))
        rs = ZQ_RSInvalidParameter;
    // conn is cleared once the owner has been told, but the handshake mark stays, so a record can
    // be connected only once.
    if (rs == ZQ_RSNoError && (st->conn != nullptr || st->handshake))
        rs = ZQ_RSAlreadyInProgress;
    // Making the context now lets a failure come back from this call instead of through the
    // completion.
    if (rs == ZQ_RSNoError && clientContext() == nullptr)
        rs = ZQ_RSOutOfMemory;
    if (rs == ZQ_RSNoError) {
        st->remote = *peer;
        st->conn = completion;
        st->connTag = tag;
        rs = st->sock->connect(&st->sockHandle, peer, ZQ_Engine_SSLConnectComplete, idTag(st));
        // The completion is dropped, because the error is returned directly; the caller may try
        // again with the same record.
        if (rs != ZQ_RSNoError)
            st->conn = nullptr;
    }
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:SSL", "SSLConnect: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    return ZQ_RSNoError;
}

namespace {

/* The checks a send and a receive make. */
ZQ_RS transferCheck(ZQ_Res_Handle *handle, const void *buffer, uint32_t size, const void *completion,
                    bool sending, State **st)
{
    ZQ_RS rs = lookup(handle, st);
    if (rs != ZQ_RSNoError)
        return rs;
    // A null buffer is allowed only with size 0. The upper limit exists because SSL_read and
    // SSL_write take an int.
    if (completion == nullptr || (buffer == nullptr && size != 0) || size > INT32_MAX)
        return ZQ_RSInvalidParameter;
    if (!(*st)->established)
        return ZQ_RSWrongState;
    // One send and one receive may be pending together, but not two of the same kind, as the
    // record has a single slot for each.
    if (sending ? (*st)->send != nullptr : (*st)->recv != nullptr)
        return ZQ_RSAlreadyInProgress;
    return ZQ_RSNoError;
}

}  // namespace

ZQ_RS ZQ_Engine_SSLSend(ZQ_Res_Handle *handle, uint32_t bytes, const void *buffer, ZQ_Engine_IOCompletion completion,
                        void *tag)
{
    State *st = nullptr;
    ZQ_RS rs = transferCheck(handle, buffer, bytes, reinterpret_cast<const void *>(completion), true, &st);
    if (rs == ZQ_RSNoError && ZQ_Res_HandleIsNull(st->sockHandle))
        rs = ZQ_RSDisconnected;
    // SSL_write has no defined result for 0 bytes, so an empty send skips it and goes straight to
    // the completion.
    if (rs == ZQ_RSNoError && bytes > 0) {
        ERR_clear_error();
        // The memory buffer grows as needed, so the whole text is encrypted in this one call, and
        // anything short of that is a failure.
        if (SSL_write(st->ssl, buffer, static_cast<int>(bytes)) != static_cast<int>(bytes)) {
            ZQ_TRACE_FAIL("Engine:SSL", "SSLSendProcess: failed(%s), error '%s'",
                          ZQ_RS_ToString(ZQ_RSBufferOverflow), sslErrorText());
            rs = ZQ_RSBufferOverflow;
        }
    }
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:SSL", "SSLSend: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    ZQ_TRACE_INFO("Engine:SSL", "SSLSend: %d bytes", static_cast<int>(bytes));
    st->send = completion;
    st->sendTag = tag;
    st->sendBuffPtr = static_cast<const uint8_t *>(buffer);
    st->sendBytes = bytes;
    st->sendBytesLeft = 0; /* all of it is ciphertext now */
    // Completes here only if nothing is left to wait for, as with an empty send on an idle
    // connection; otherwise tcpSendDone brings it about. If flush fails it has already completed
    // the send with the error, so the call still returns success.
    if (flush(st) && nothingToSend(st))
        sendComplete(st, ZQ_RSNoError);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_SSLRecv(ZQ_Res_Handle *handle, uint32_t waitSecs, uint32_t size, void *buffer,
                        ZQ_Engine_IOCompletion completion, void *tag)
{
    State *st = nullptr;
    ZQ_RS rs = transferCheck(handle, buffer, size, reinterpret_cast<const void *>(completion), false, &st);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:SSL", "SSLRecv: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    st->recv = completion;
    st->recvTag = tag;
    st->recvTimeout = waitSecs;
    st->recvBuffPtr = static_cast<uint8_t *>(buffer);
    st->recvBytes = 0;
    st->recvBytesLeft = size;
    // Tried at once, because decrypted data may already lie in the connection object with no TCP
    // event to come that would trigger the read.
    recvStep(st);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_SSLCloseRegister(ZQ_Res_Handle *handle, ZQ_Engine_TcpCloseNotification notification, void *tag)
{
    State *st = nullptr;
    ZQ_RS rs = lookup(handle, &st);
    if (rs != ZQ_RSNoError)
        return rs;
    st->close = notification;
    st->closeTag = tag;
    // Before a handshake, as on a listener, the TCP notification has to be registered here; later,
    // connectionSetUp has done it.
    if (!st->handshake && !ZQ_Res_HandleIsNull(st->sockHandle))
        return st->sock->closeRegister(&st->sockHandle, ZQ_Engine_SSLCloseComplete, idTag(st));
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_SSLClose(ZQ_Res_Handle *handle)
{
    State *st = nullptr;
    ZQ_RS rs = lookup(handle, &st);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:SSL", "SSLClose: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    /* An orderly end of the TLS stream: close_notify goes out with
     * whatever the system takes at once; nothing waits for it. A stream
     * that is cut gets none. */
    if (st->established && !st->reset && !st->tcpSending && !ZQ_Res_HandleIsNull(st->sockHandle)) {
        ERR_clear_error();
        SSL_shutdown(st->ssl);
        // Skipped while a chunk is under way, because sendBuff is still in use then. The send gets
        // an empty completion, as the record is gone before anyone could use the result.
        int n = BIO_read(st->sslWrite, st->sendBuff, sizeof st->sendBuff);
        if (n > 0)
            st->sock->send(&st->sockHandle, static_cast<uint32_t>(n), st->sendBuff,
                           [](void *, ZQ_RS, uint32_t) {}, nullptr);
    }
    recordEnd(st);
    *handle = {0, 0};
    return ZQ_RSNoError;
}
