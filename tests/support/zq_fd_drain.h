/* Everything readable on a descriptor (a pseudo-terminal's master, a pipe)
 * within a short wait: up to firstWaitMs for the first bytes, then 50 ms
 * for each further piece. */
#ifndef ZQ_FD_DRAIN_H
#define ZQ_FD_DRAIN_H

#include <poll.h>
#include <unistd.h>

#include <string>

inline std::string zqDrain(int fd, int firstWaitMs = 2000)
{
    std::string out;
    struct pollfd p = {fd, POLLIN, 0};
    int wait = firstWaitMs;
    while (poll(&p, 1, wait) == 1 && (p.revents & POLLIN)) {
        char b[256];
        ssize_t n = read(fd, b, sizeof b);
        if (n <= 0)
            break;
        out.append(b, static_cast<size_t>(n));
        wait = 50;
    }
    return out;
}

#endif
