/* A TCP port on 127.0.0.1 that nobody listens on now, for the configuration
 * of an engine or a program that a test starts: the engine refuses port 0
 * ("a port of the system's choice") in its configuration file, so the test
 * binds port 0 itself, reads the port back and closes it again. */
#ifndef ZQ_FREE_PORT_H
#define ZQ_FREE_PORT_H

#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

inline uint16_t zqFreePort()
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

/* True when something on 127.0.0.1 accepts connections on the port (a
 * server a test started is up). */
inline bool zqPortAccepts(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

/* The <http> element of such a configuration: a free port on 127.0.0.1. */
inline std::string zqTestHttpXml()
{
    return "<http><listen_port type='int' value='" + std::to_string(zqFreePort()) +
           "'/><listen_address type='string' value='127.0.0.1'/></http>";
}

#endif
