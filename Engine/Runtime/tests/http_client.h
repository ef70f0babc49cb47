/* The client side of the HTTP tests: plain sockets on 127.0.0.1, whole
 * answers read to the server's close, and the parts of an answer. */
#ifndef HTTP_CLIENT_H
#define HTTP_CLIENT_H

#include <arpa/inet.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <string>

namespace http_client {

/* A socket connected to the port on 127.0.0.1 (-1 when the connect
 * failed); a receive waits at most waitSecs seconds (a host under the
 * sanitizers on two busy cores may take several to answer a page).
 * receiveBuffer (0: the system's own) bounds what the system takes in
 * for the socket while it is not read. from: the loopback address it comes
 * from (127.x.y.z in host order; 0: the system's choice), a client of its
 * own to the server. */
inline int connectTo(uint16_t port, time_t waitSecs = 30, int receiveBuffer = 0, uint32_t from = 0)
{
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    timeval tv{waitSecs, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (receiveBuffer != 0)
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(from);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if ((from != 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0) ||
        ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

inline bool sendAll(int fd, const std::string &data)
{
    return ::send(fd, data.data(), data.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(data.size());
}

/* Everything the server sent until it closed (or went silent for the
 * receive time-out). */
inline std::string readAll(int fd)
{
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    return out;
}

/* TRUE once the peer of a client socket has closed its end. */
inline bool serverClosed(int fd)
{
    pollfd p{fd, POLLRDHUP, 0};
    return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

/* The value of a header of an answer; empty when it has none. */
inline std::string header(const std::string &response, const std::string &name)
{
    std::string key = "\r\n" + name + ": ";
    size_t at = response.find(key);
    if (at == std::string::npos)
        return "";
    size_t end = response.find("\r\n", at + key.size());
    return response.substr(at + key.size(), end - at - key.size());
}

inline std::string body(const std::string &response)
{
    size_t at = response.find("\r\n\r\n");
    return at == std::string::npos ? "" : response.substr(at + 4);
}

}  // namespace http_client

#endif
