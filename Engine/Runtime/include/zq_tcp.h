/* The engine's TCP transport: asynchronous IPv4 stream sockets whose
 * completions run on the dispatcher.
 *
 * Send and receive completions are queued on the task ring, so they never
 * run inside the call that armed them. Accept and connect completions, and
 * the completions that a peer's close ends, are called directly from the
 * readiness handling. Buffers handed to send and receive are used in place
 * and must stay valid until the completion. */
#ifndef ZQ_TCP_H
#define ZQ_TCP_H

#include <netinet/in.h>

#include "zq_defs.h"
#include "zq_ip.h"
#include "zq_process.h"
#include "zq_res_types.h"

ZQ_BEGIN_C

/* Sockets the registry is made for at the start; it grows as needed. */
#define ZQ_ENGINE_TCP_DEF_SOCK_MAX 1024

/* Accept completion: a new socket that the callee now owns, and its peer. */
typedef void (*ZQ_Engine_TcpAcceptCompletion)(void *tag, ZQ_RS rs, ZQ_Res_Handle *handle, ZQ_IP_Address *peer);
/* Close notification: the peer closed the connection; the handle is gone
 * when it returns. */
typedef void (*ZQ_Engine_TcpCloseNotification)(void *tag);

/* The record behind a TCP handle. */
typedef struct ZQ_Engine_TcpSockState {
    ZQ_Res_Handle handle;
    int socket;
    int error; /* last system error seen */
    ZQ_IP_Address local;
    ZQ_IP_Address remote;
    uint8_t eos; /* the stream has ended: no more sends or receives */
    uint8_t recvShut; /* receiving was shut down: the close reads nothing more */
    ZQ_Engine_OpCompletion conn;
    void *connTag;
    ZQ_Engine_TcpAcceptCompletion acpt;
    struct sockaddr_in acptPeer;
    int acptPeerLen;
    void *acptTag;
    ZQ_Engine_IOCompletion send;
    const uint8_t *sendBuffer;
    void *sendTag;
    uint32_t sendBytesLeft;
    uint32_t sendBytes;
    ZQ_Engine_IOCompletion recv;
    uint8_t recvTimed;
    ZQ_Res_Handle recvTimer;
    void *recvTag;
    uint8_t *recvBuffer;
    uint32_t recvBytesLeft;
    uint32_t recvBytes;
    ZQ_Engine_TcpCloseNotification close;
    void *closeTag;
    uint8_t sendFromFile; /* the pending send ends with bytes of sendFd */
    int sendFd;
    uint64_t sendOffset;  /* the file's next byte to send */
    uint32_t sendMemLeft; /* of sendBytesLeft, those still to send from sendBuffer */
    uint8_t sendHeld; /* the pending send may wait for the close (sendLast) */
    uint8_t corked;   /* segments not full wait for the close or the next send (sendFileLast) */
} ZQ_Engine_TcpSockState;

/* The transport table; the TLS transport offers one of the same shape. */
typedef struct ZQ_Engine_TcpProvider {
    ZQ_RS (*socket)(ZQ_Res_Handle *handle);
    ZQ_RS (*bind)(ZQ_Res_Handle *handle, const ZQ_IP_Address *local);
    ZQ_RS (*listen)(ZQ_Res_Handle *handle, int depth);
    ZQ_RS (*accept)(ZQ_Res_Handle *handle, ZQ_Engine_TcpAcceptCompletion completion, void *tag);
    ZQ_RS (*connect)(ZQ_Res_Handle *handle, const ZQ_IP_Address *peer, ZQ_Engine_OpCompletion completion, void *tag);
    ZQ_RS (*info)(ZQ_Res_Handle *handle, ZQ_IP_Address *local, ZQ_IP_Address *peer);
    ZQ_RS (*send)(ZQ_Res_Handle *handle, uint32_t bytes, const void *buffer, ZQ_Engine_IOCompletion completion,
                  void *tag);
    ZQ_RS (*recv)(ZQ_Res_Handle *handle, uint32_t waitSecs, uint32_t size, void *buffer,
                  ZQ_Engine_IOCompletion completion, void *tag);
    ZQ_RS (*closeRegister)(ZQ_Res_Handle *handle, ZQ_Engine_TcpCloseNotification notification, void *tag);
    ZQ_RS (*shutdown)(ZQ_Res_Handle *handle, int shutdownType);
    ZQ_RS (*close)(ZQ_Res_Handle *handle);
    /* Sends a head from memory and then bytes of an open file, without a
     * copy of the file through the caller; NULL for a transport that cannot
     * (TLS): send the bytes instead. */
    ZQ_RS (*sendFile)(ZQ_Res_Handle *handle, uint32_t headBytes, const void *head, int fd, uint64_t offset,
                      uint32_t bytes, ZQ_Engine_IOCompletion completion, void *tag);
    /* Sends the last bytes before the close, as send does, except that the
     * system may hold them back until the close, to go out with the end of
     * the stream in one packet (a later send takes them along too). Only
     * for bytes that the close follows at once; NULL for a transport that
     * cannot: send them instead. */
    ZQ_RS (*sendLast)(ZQ_Res_Handle *handle, uint32_t bytes, const void *buffer, ZQ_Engine_IOCompletion completion,
                      void *tag);
    /* sendFile for the last bytes before the close, in full segments: a
     * segment that is not full (the end of the file, or a piece of it that
     * the peer made room for) waits for the close, or the next send. NULL
     * for a transport that cannot: sendFile (or send) instead. */
    ZQ_RS (*sendFileLast)(ZQ_Res_Handle *handle, uint32_t headBytes, const void *head, int fd, uint64_t offset,
                          uint32_t bytes, ZQ_Engine_IOCompletion completion, void *tag);
    /* Listens as listen does, for a protocol whose peer speaks first: a
     * connection is accepted once its first bytes have come (or after some
     * seconds without any), so that its first receive finds them. NULL for
     * a transport that cannot: listen instead. */
    ZQ_RS (*listenPeerFirst)(ZQ_Res_Handle *handle, int depth);
    /* The bytes that came and wait to be received, and the size of the
     * system's receive buffer; NULL for a transport that cannot tell. */
    ZQ_RS (*unread)(ZQ_Res_Handle *handle, uint32_t *bytes, uint32_t *bufferSize);
} ZQ_Engine_TcpProvider;

/* The TCP table (constant, owned by the engine). */
ZQ_API const ZQ_Engine_TcpProvider *ZQ_Engine_TcpProviderGet(void);

/* Every call answers ZQ_RSNotInitialized before the start and the resource
 * lookup's status for a handle that names no TCP socket. */

/* A new socket. */
ZQ_API ZQ_RS ZQ_Engine_TcpSocket(ZQ_Res_Handle *handle);
/* Binds to local (an empty ip: every address). ZQ_RSBindFailed. */
ZQ_API ZQ_RS ZQ_Engine_TcpBind(ZQ_Res_Handle *handle, const ZQ_IP_Address *local);
ZQ_API ZQ_RS ZQ_Engine_TcpListen(ZQ_Res_Handle *handle, int depth);
/* ZQ_Engine_TcpListen for a protocol whose peer speaks first (HTTP): a
 * connection is accepted once its first bytes have come. */
ZQ_API ZQ_RS ZQ_Engine_TcpListenPeerFirst(ZQ_Res_Handle *handle, int depth);
/* Arms accepting for the life of the listener: every connection calls
 * completion(tag, 0, new handle, peer). When the process or the system is
 * short of descriptors or memory for a new connection (EMFILE, ENFILE,
 * ENOBUFS, ENOMEM), accepting pauses for 100 ms at a time, the connections
 * waiting in the system meanwhile; alert 45 says so at once and then at
 * most once a minute, with the number of tries that failed since. */
ZQ_API ZQ_RS ZQ_Engine_TcpAccept(ZQ_Res_Handle *handle, ZQ_Engine_TcpAcceptCompletion completion, void *tag);
/* Connects to the dotted address of peer; completion(tag, status) once. */
ZQ_API ZQ_RS ZQ_Engine_TcpConnect(ZQ_Res_Handle *handle, const ZQ_IP_Address *peer,
                                  ZQ_Engine_OpCompletion completion, void *tag);
/* The local and the peer address (either pointer may be NULL). */
ZQ_API ZQ_RS ZQ_Engine_TcpInfo(ZQ_Res_Handle *handle, ZQ_IP_Address *local, ZQ_IP_Address *peer);
/* Sends all bytes; completion(tag, status, bytes sent) through the ring. */
ZQ_API ZQ_RS ZQ_Engine_TcpSend(ZQ_Res_Handle *handle, uint32_t bytes, const void *buffer,
                               ZQ_Engine_IOCompletion completion, void *tag);
/* Sends headBytes of head (may be 0), then bytes of the open file fd from
 * offset on, straight from the file; the head shares segments with the
 * file's bytes. Otherwise as ZQ_Engine_TcpSend (one pending send of either
 * kind; the completion counts head and file bytes). A file that ends
 * before its bytes completes with ZQ_RSNoMoreData. head and fd stay valid
 * until the completion. */
ZQ_API ZQ_RS ZQ_Engine_TcpSendFile(ZQ_Res_Handle *handle, uint32_t headBytes, const void *head, int fd,
                                   uint64_t offset, uint32_t bytes, ZQ_Engine_IOCompletion completion, void *tag);
/* ZQ_Engine_TcpSendFile for the last bytes before the close: segments that
 * are not full wait in the system for the close (or the next send), so that
 * the file leaves in full segments while the peer makes room bit by bit. */
ZQ_API ZQ_RS ZQ_Engine_TcpSendFileLast(ZQ_Res_Handle *handle, uint32_t headBytes, const void *head, int fd,
                                       uint64_t offset, uint32_t bytes, ZQ_Engine_IOCompletion completion,
                                       void *tag);
/* ZQ_Engine_TcpSend for the last bytes before the close: they may wait
 * in the system for the close (or the next send), to leave with the end of
 * the stream. */
ZQ_API ZQ_RS ZQ_Engine_TcpSendLast(ZQ_Res_Handle *handle, uint32_t bytes, const void *buffer,
                                   ZQ_Engine_IOCompletion completion, void *tag);
/* Receives what one read gives (0 bytes: the peer closed); waitSecs 0
 * waits without limit, else ZQ_RSTimedOut after that many seconds. */
ZQ_API ZQ_RS ZQ_Engine_TcpRecv(ZQ_Res_Handle *handle, uint32_t waitSecs, uint32_t size, void *buffer,
                               ZQ_Engine_IOCompletion completion, void *tag);
/* The bytes that came and wait to be received (none while a receive
 * waits), and the size of the system's receive buffer. */
ZQ_API ZQ_RS ZQ_Engine_TcpUnread(ZQ_Res_Handle *handle, uint32_t *bytes, uint32_t *bufferSize);
/* The receive time-out (tag: the socket's state). */
ZQ_API void ZQ_Engine_TcpRecvTimer(void *tag);
/* Sets or replaces the close notification. */
ZQ_API ZQ_RS ZQ_Engine_TcpCloseRegister(ZQ_Res_Handle *handle, ZQ_Engine_TcpCloseNotification notification,
                                        void *tag);
/* shutdownType: 0 receiving, 1 sending, 2 both, ZQ_TCP_SHUTDOWN_RESET;
 * always 0 for a live handle. Once receiving is shut down (0 or 2) the
 * close reads nothing more of what the peer still sends (no drain for an
 * orderly end): it closes at once, and the peer may see a reset; after
 * ZQ_TCP_SHUTDOWN_RESET (nothing is shut down now) the close resets the
 * connection, so that the peer sees it cut off rather than ended. */
#define ZQ_TCP_SHUTDOWN_RESET 3
ZQ_API ZQ_RS ZQ_Engine_TcpShutdown(ZQ_Res_Handle *handle, int shutdownType);
/* Closes without calling anything still armed; *handle becomes {0, 0}. */
ZQ_API ZQ_RS ZQ_Engine_TcpClose(ZQ_Res_Handle *handle);

/* The IP-address monitor ("/engine/tcp/monitor_address", off by default):
 * arms the first check, ZQ_ENGINE_TCP_MONITOR_FIRST_SECS after the engine's
 * connect, when monitoring is on; a timer failure is returned. */
ZQ_API ZQ_RS ZQ_Engine_TcpMonitor(void);
/* One check of the outward address: the local address of a datagram socket
 * "connected" to "/engine/tcp/monitor_probe_address" port 7 (nothing is
 * sent). An address other than "/engine/tcp/last_known_address" is written
 * there and reported to every user as a system event "New IP address
 * '%1'". Nothing while monitoring is off. */
ZQ_API void ZQ_Engine_TcpCheck(void);

/* The notification windows of the sockets (part of the start and stop). */
ZQ_API ZQ_RS ZQ_Engine_TcpWindowsStart(void);
ZQ_API ZQ_RS ZQ_Engine_TcpWindowsStop(void);

ZQ_END_C

#endif
