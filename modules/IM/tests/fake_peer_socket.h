/* The sockets of the fake IM servers: a listener on 127.0.0.1 at a port
 * the system picks, and accepted connections set to answer at once, so
 * that the virtual clock never runs ahead of a delayed acknowledgement. */
#ifndef FAKE_PEER_SOCKET_H
#define FAKE_PEER_SOCKET_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <stdint.h>

namespace im_test {

/* A listening socket; its port in *port. */
inline int loopbackListen(uint16_t *port)
{
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
    listen(fd, 8);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
    *port = ntohs(a.sin_port);
    return fd;
}

/* Acknowledges what was read at once (again after every read). */
inline void quickAck(int fd)
{
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &one, sizeof one);
}

/* A new connection: small writes go out at once. */
inline int loopbackAccept(int listenFd)
{
    int c = accept4(listenFd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (c >= 0) {
        const int one = 1;
        setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        quickAck(c);
    }
    return c;
}

}  // namespace im_test

#endif
