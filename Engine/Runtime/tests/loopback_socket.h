/* A plain socket of a test's own on 127.0.0.1, beside the engine's. */
#ifndef LOOPBACK_SOCKET_H
#define LOOPBACK_SOCKET_H

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

/* A plain socket of the test's own, bound to a free port on 127.0.0.1
 * (given in *port) and listening when asked: without the listen,
 * connections to it are refused. The test closes it. */
inline int plainLoopbackSocket(bool listening, uint16_t *port)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    if (listening) {
        EXPECT_EQ(listen(fd, 1), 0);
    }
    EXPECT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
    *port = ntohs(a.sin_port);
    return fd;
}

#endif
