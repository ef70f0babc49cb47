/* Non-blocking IPv4 stream sockets whose readiness arrives as window
 * messages through the dispatcher's wait.
 *
 * A socket selected with ZQ_OS_SocketSelect is watched in the wait; its
 * readiness becomes the notifications below, each posted as the message
 * `msg` to the window, wParam the socket and lParam the notification in the
 * low 16 bits and a system error number (errno) in the high 16 bits.
 *
 * A notification is posted once and then stays quiet until the call that
 * re-enables it:
 *   ZQ_FD_READ    data waiting; again after ZQ_OS_SocketRecv.
 *   ZQ_FD_WRITE   room to send: once when the socket is selected or has
 *                 connected, then only after a send (of bytes or from a
 *                 file) that would block.
 *   ZQ_FD_ACCEPT  a connection waiting; again after ZQ_OS_SocketAccept.
 *   ZQ_FD_CONNECT the outcome of a connect (error 0 or the connect's error),
 *                 followed by ZQ_FD_WRITE when it succeeded.
 *   ZQ_FD_CLOSE   the peer has hung up (error 0 after an orderly end of
 *                 stream, else the socket's error); an end of stream is only
 *                 reported once the data before it has been read. Nothing
 *                 more is posted after it.
 * Selecting a socket again (for another window, say) re-enables everything.
 *
 * Every call returns 0 or an errno value; a call that would block returns
 * EWOULDBLOCK (also a connect that is under way). Everything runs on the
 * dispatcher thread. */
#ifndef ZQ_OSSOCKET_H
#define ZQ_OSSOCKET_H

#include <netinet/in.h>

#include "zq_defs.h"
#include "zq_oswait.h"

ZQ_BEGIN_C

/* Notifications. */
#define ZQ_FD_READ 0x01u
#define ZQ_FD_WRITE 0x02u
#define ZQ_FD_ACCEPT 0x08u
#define ZQ_FD_CONNECT 0x10u
#define ZQ_FD_CLOSE 0x20u

/* The parts of a notification's lParam. */
#define ZQ_OS_SOCKET_EVENT(lParam) ((uint32_t)(uintptr_t)(lParam)&0xFFFFu)
#define ZQ_OS_SOCKET_ERROR(lParam) ((int)(((uint32_t)(uintptr_t)(lParam) >> 16) & 0xFFFFu))
#define ZQ_OS_SOCKET_LPARAM(event, error) ((intptr_t)((((uint32_t)(error)&0xFFFFu) << 16) | ((event)&0xFFFFu)))

/* The status of a system socket error (0 for 0). */
ZQ_API ZQ_RS ZQ_OS_SocketStatus(int error);
/* TRUE for the errors that end a connection's stream (aborted, reset, shut
 * down). */
ZQ_API ZQ_BOOL ZQ_OS_SocketErrorEndsStream(int error);

/* A new non-blocking stream socket. */
ZQ_API int ZQ_OS_SocketCreate(int *sock);
/* Posts the notifications in `events` to window as message msg from now on;
 * events 0 stops them. */
ZQ_API int ZQ_OS_SocketSelect(int sock, ZQ_OS_Window *window, uint32_t msg, uint32_t events);
/* Binds to addr; the address may be reused at once (SO_REUSEADDR). */
ZQ_API int ZQ_OS_SocketBind(int sock, const struct sockaddr_in *addr);
ZQ_API int ZQ_OS_SocketListen(int sock, int backlog);
/* ZQ_OS_SocketListen for a protocol whose client speaks first: a connection
 * waits in the system until its first bytes have come (or, for one that
 * stays silent, about ZQ_OS_PEER_FIRST_SECS) before accept takes it, so
 * that the first receive finds the request there. Short, so that a silent
 * connection still meets the server's own time-out about when it would. */
#define ZQ_OS_PEER_FIRST_SECS 1
ZQ_API int ZQ_OS_SocketListenPeerFirst(int sock, int backlog);
/* The deepest listen backlog the system grants (net.core.somaxconn, else
 * SOMAXCONN). */
ZQ_API int ZQ_OS_SocketBacklogMax(void);
/* Takes one waiting connection: a new non-blocking socket and its peer. */
ZQ_API int ZQ_OS_SocketAccept(int sock, int *newSock, struct sockaddr_in *peer);
/* Starts connecting; EWOULDBLOCK while under way (ZQ_FD_CONNECT tells the
 * outcome). */
ZQ_API int ZQ_OS_SocketConnect(int sock, const struct sockaddr_in *addr);
/* Sends what the system takes now (*sent bytes). */
ZQ_API int ZQ_OS_SocketSend(int sock, const void *buffer, uint32_t size, uint32_t *sent);
/* The same, telling the system that more bytes follow at once, so that
 * these wait to share segments with them. */
ZQ_API int ZQ_OS_SocketSendMore(int sock, const void *buffer, uint32_t size, uint32_t *sent);
/* Sends what the system takes now of size bytes of the file fd from
 * *offset on, straight from the file (*sent bytes, *offset moved past
 * them); *sent 0 with size above 0 means the file ended. */
ZQ_API int ZQ_OS_SocketSendFile(int sock, int fd, uint64_t *offset, uint32_t size, uint32_t *sent);
/* on: segments that are not full wait in the system (for at most a fifth
 * of a second) until the socket is closed or this is turned off again;
 * off sends what waited at once. */
ZQ_API int ZQ_OS_SocketCork(int sock, ZQ_BOOL on);
/* Reads once; *received 0 means the end of the stream. */
ZQ_API int ZQ_OS_SocketRecv(int sock, void *buffer, uint32_t size, uint32_t *received);
/* Bytes that came and are not yet read, and the receive buffer's size;
 * 0 each when the system cannot tell. */
ZQ_API uint32_t ZQ_OS_SocketUnread(int sock, uint32_t *bufferSize);
/* Bytes sent that the peer has not yet acknowledged (still in the send
 * buffer); UINT32_MAX when the system cannot tell. */
ZQ_API uint32_t ZQ_OS_SocketUnacked(int sock);
/* how: 0 receiving, 1 sending, 2 both; 3: nothing now, but the close
 * resets the connection (no orderly end of the stream). */
ZQ_API int ZQ_OS_SocketShutdown(int sock, int how);
ZQ_API int ZQ_OS_SocketLocalAddress(int sock, struct sockaddr_in *addr);
/* Closes the socket and drops its notifications still queued. */
ZQ_API int ZQ_OS_SocketClose(int sock);

ZQ_END_C

#endif
