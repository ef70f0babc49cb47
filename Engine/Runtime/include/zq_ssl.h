/* The engine's TLS transport: TLS over the engine's TCP transport, offered
 * as a second transport table of the TCP table's shape.
 *
 * OpenSSL works in memory: records to send are read from the connection's
 * write buffer and sent over TCP, records received over TCP are written
 * into its read buffer. Completions run on the dispatcher as the TCP ones
 * do: the handshake completes inside the transport completion that
 * finishes it (connect and accept completions are called directly), sends
 * and receives complete through the task ring.
 *
 * A client connection checks its peer unless "/engine/ssl/verify_peer" is
 * off: the certificate chain against the system's CA store (or the PEM file
 * "/engine/ssl/ca_file"), and the certificate against the host name given
 * with ZQ_Engine_SSLHostSet (also sent as SNI) or, without one, against the
 * peer's IP address. A handshake completes once its last flight has been
 * written. A receive completes with what one decryption gives (at most the
 * buffer's size): 0 bytes when the peer closed the TLS stream (close_notify),
 * ZQ_RSDisconnected when the connection ended without it. A send completes
 * once all its ciphertext has been handed to TCP. When the peer closes the
 * TCP connection, pending operations complete and the close notification
 * runs, but the handle stays until its owner closes it (unlike a TCP
 * handle): receives still hand out what arrived before the close, then
 * report the end as above. The table has no sendFile.
 * ZQ_Engine_SSLClose sends close_notify when the connection is established,
 * then closes. Dispatcher thread only. */
#ifndef ZQ_SSL_H
#define ZQ_SSL_H

#include "zq_defs.h"
#include "zq_ip.h"
#include "zq_process.h"
#include "zq_tcp.h"

ZQ_BEGIN_C

struct ssl_ctx_st;
struct ssl_st;
struct bio_st;

/* Bytes of ciphertext moved at a time in each direction: one full TLS
 * record with its overhead. */
#define ZQ_ENGINE_SSL_CHUNK 16709
/* Longest host name of ZQ_Engine_SSLHostSet, characters. */
#define ZQ_ENGINE_SSL_HOST_MAX 255

/* The record behind a TLS handle (resource type 31, "SSL"). */
typedef struct ZQ_Engine_SSLState {
    ZQ_Res_Handle handle;
    const ZQ_Engine_TcpProvider *sock; /* always the TCP table */
    ZQ_Res_Handle sockHandle;          /* {0, 0} once TCP has closed */
    ZQ_IP_Address remote;
    struct ssl_ctx_st *sslCtx;         /* a reference the record holds */
    struct bio_st *sslRead;            /* received records */
    struct bio_st *sslWrite;           /* records to send */
    struct ssl_st *ssl;
    uint8_t handshake;   /* the connection object exists */
    uint8_t established; /* the handshake has completed */
    uint8_t server;      /* accepted side */
    uint8_t tcpEnded;    /* TCP's stream has ended */
    uint8_t tcpSending;  /* a TCP send of sendBuff is pending */
    uint8_t tcpReceiving; /* a TCP receive into recvBuff is pending */
    uint8_t reset;        /* the close resets (ZQ_TCP_SHUTDOWN_RESET): no close_notify */
    uint64_t id;         /* tag of the record's TCP operations */
    uint64_t listenerId; /* accepted: the listener's id */
    ZQ_Engine_OpCompletion conn;
    void *connTag;
    ZQ_Engine_TcpAcceptCompletion acpt;
    void *acptTag;
    ZQ_Engine_IOCompletion send;
    void *sendTag;
    uint8_t sendBuff[ZQ_ENGINE_SSL_CHUNK];
    const uint8_t *sendBuffPtr;
    uint32_t sendBytesLeft;
    uint32_t sendBytes;
    ZQ_Engine_IOCompletion recv;
    uint32_t recvTimeout;
    void *recvTag;
    uint8_t recvBuff[ZQ_ENGINE_SSL_CHUNK];
    uint8_t *recvBuffPtr;
    uint32_t recvBytesLeft;
    uint32_t recvBytes;
    ZQ_Engine_TcpCloseNotification close;
    void *closeTag;
    char host[ZQ_ENGINE_SSL_HOST_MAX + 1]; /* name the peer's certificate must carry */
} ZQ_Engine_SSLState;

/* The TLS table (constant, owned by the engine); sendFile is NULL. */
ZQ_API const ZQ_Engine_TcpProvider *ZQ_Engine_SSLProviderGet(void);

/* Every call answers ZQ_RSNotInitialized before the start and the resource
 * lookup's status for a handle that names no TLS socket; the rest as the
 * TCP calls of the same name. */
ZQ_API ZQ_RS ZQ_Engine_SSLSocket(ZQ_Res_Handle *handle);
ZQ_API ZQ_RS ZQ_Engine_SSLBind(ZQ_Res_Handle *handle, const ZQ_IP_Address *local);
ZQ_API ZQ_RS ZQ_Engine_SSLListen(ZQ_Res_Handle *handle, int depth);
/* Accepts with the configured certificate and key files. */
ZQ_API ZQ_RS ZQ_Engine_SSLAccept(ZQ_Res_Handle *handle, ZQ_Engine_TcpAcceptCompletion completion, void *tag);
/* Accepts with the given PEM files (ZQ_RSInvalidCertificate,
 * ZQ_RSInvalidPrivateKey). Each connection completes after its handshake:
 * (tag, 0, new TLS handle, peer), or (tag, failure, NULL, peer). */
ZQ_API ZQ_RS ZQ_Engine_SSLAcceptEx(ZQ_Res_Handle *handle, const char *certFile, const char *keyFile,
                                   ZQ_Engine_TcpAcceptCompletion completion, void *tag);
/* The name the server's certificate is checked against and that is sent as
 * SNI; before the connect. ZQ_RSBufferOverflow above
 * ZQ_ENGINE_SSL_HOST_MAX characters; NULL or "" clears it. */
ZQ_API ZQ_RS ZQ_Engine_SSLHostSet(ZQ_Res_Handle *handle, const char *host);
/* Connects and runs the handshake; completion(tag, status) after it. A
 * refused certificate is ZQ_RSSSLError. A failed handshake ends the record
 * before the completion runs: the handle is dead then. */
ZQ_API ZQ_RS ZQ_Engine_SSLConnect(ZQ_Res_Handle *handle, const ZQ_IP_Address *peer,
                                  ZQ_Engine_OpCompletion completion, void *tag);
ZQ_API ZQ_RS ZQ_Engine_SSLInfo(ZQ_Res_Handle *handle, ZQ_IP_Address *local, ZQ_IP_Address *peer);
ZQ_API ZQ_RS ZQ_Engine_SSLSend(ZQ_Res_Handle *handle, uint32_t bytes, const void *buffer,
                               ZQ_Engine_IOCompletion completion, void *tag);
/* waitSecs bounds each TCP receive the decryption needs (0: none). */
ZQ_API ZQ_RS ZQ_Engine_SSLRecv(ZQ_Res_Handle *handle, uint32_t waitSecs, uint32_t size, void *buffer,
                               ZQ_Engine_IOCompletion completion, void *tag);
/* The notification runs when the TCP connection closes. Unlike a TCP
 * handle, the TLS handle lives on until its owner closes it. */
ZQ_API ZQ_RS ZQ_Engine_SSLCloseRegister(ZQ_Res_Handle *handle, ZQ_Engine_TcpCloseNotification notification,
                                        void *tag);
ZQ_API ZQ_RS ZQ_Engine_SSLShutdown(ZQ_Res_Handle *handle, int shutdownType);
/* Closes without calling anything still armed; *handle becomes {0, 0}. */
ZQ_API ZQ_RS ZQ_Engine_SSLClose(ZQ_Res_Handle *handle);

ZQ_END_C

#endif
