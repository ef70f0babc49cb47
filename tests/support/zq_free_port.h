/* A TCP port on 127.0.0.1 that nobody listens on now, for the configuration
 * of an engine or a program that a test starts: the engine refuses port 0
 * ("a port of the system's choice") in its configuration file, so the test
 * finds a port it can bind itself and closes it again.
 *
 * Between that close and the engine's listen the port is free, and the
 * test programs that run side by side pick theirs the same way: without
 * more, two of them could be handed one port, and one would then talk to
 * the other's engine. So each pick is also reserved among the test
 * programs, as a lock on the port's byte of one shared file: a port that
 * another running program holds is not taken. A program holds its newest
 * picks (more than a test uses at once) and lets older ones go; its
 * locks end with it, whatever way it ends. */
#ifndef ZQ_FREE_PORT_H
#define ZQ_FREE_PORT_H

#include <fcntl.h>
#include <stdio.h>
#include <time.h>
#include <netinet/in.h>
#include <stdint.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <deque>
#include <string>

/* The address of the port on 127.0.0.1. */
inline sockaddr_in zqLoopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

/* True when a socket can bind the port on 127.0.0.1 now. */
inline bool zqPortBindable(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    const sockaddr_in a = zqLoopback(port);
    const bool ok = bind(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
    close(fd);
    return ok;
}

/* A port on 127.0.0.1 that nothing is bound to now; 0 when none is found.
 * It lies below the system's range for the local ports of outgoing
 * connections (/proc/sys/net/ipv4/ip_local_port_range), from 10000 on: a
 * port from that range, as a bind to port 0 gives, could become the local
 * port of a connection that some test makes before the engine listens on
 * it. Where that range starts too low, the system picks (port 0). */
inline uint16_t zqSystemPort()
{
    constexpr unsigned kFirst = 10000;
    static const unsigned low = [] {
        unsigned first = 32768;
        if (FILE *range = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
            if (fscanf(range, "%u", &first) != 1)
                first = 32768;
            fclose(range);
        }
        return first;
    }();
    static unsigned next = static_cast<unsigned>(getpid()) * 7919u + static_cast<unsigned>(time(nullptr));
    for (int attempt = 0; low > kFirst + 1000 && attempt < 64; attempt++) {
        const uint16_t port = static_cast<uint16_t>(kFirst + ((next++ * 2654435761u) >> 8) % (low - kFirst));
        if (zqPortBindable(port))
            return port;
    }
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return 0;
    sockaddr_in a = zqLoopback(0);
    socklen_t len = sizeof a;
    uint16_t port = 0;
    if (bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0 &&
        getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    close(fd);
    return port;
}

/* A socket listening on a free loopback port (for a peer of the test's
 * own), or -1; the port in *port. */
inline int zqLoopbackListener(uint16_t *port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = zqLoopback(0);
    socklen_t len = sizeof addr;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr *>(&addr), &len) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    *port = ntohs(addr.sin_port);
    return fd;
}
/* Reserves the port for this program (true), or false when another running
 * program holds it. Record locks belong to the process: a child started by
 * the test holds none, and the file stays open until the program ends. */
inline bool zqPortReserve(uint16_t port)
{
    static const int file = open("/tmp/zq_test_ports.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    static std::deque<uint16_t> held;
    constexpr size_t kHeld = 64;
    if (file < 0)
        return true; /* no shared file: the system's pick alone */
    if (std::find(held.begin(), held.end(), port) != held.end())
        return false;
    struct flock lock{};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = port;
    lock.l_len = 1;
    if (fcntl(file, F_SETLK, &lock) != 0)
        return false;
    held.push_back(port);
    if (held.size() > kHeld) {
        lock.l_type = F_UNLCK;
        lock.l_start = held.front();
        fcntl(file, F_SETLK, &lock);
        held.pop_front();
    }
    return true;
}

inline uint16_t zqFreePort()
{
    for (int attempt = 0; attempt < 1000; attempt++) {
        const uint16_t port = zqSystemPort();
        if (port == 0 || zqPortReserve(port))
            return port;
    }
    return 0;
}

/* True when something on 127.0.0.1 accepts connections on the port (a
 * server a test started is up). */
inline bool zqPortAccepts(uint16_t port)
{
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return false;
    const sockaddr_in a = zqLoopback(port);
    const bool ok = connect(fd, reinterpret_cast<const sockaddr *>(&a), sizeof a) == 0;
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
