/* The processes of the servers the mail tests start (Dovecot, sn, exim4,
 * aiosmtpd): each runs as a process group of its own, waited for in real
 * time, and stopped with every process of it. */
#ifndef EMAIL_TEST_SERVER_PROCESS_H
#define EMAIL_TEST_SERVER_PROCESS_H

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "zq_free_port.h"

namespace email_test {

/* Waits (real time: another process) until the loopback port accepts, at
 * most five seconds; whether it does. */
inline bool serverAccepting(uint16_t port)
{
    for (int i = 0; i < 500; i++) {
        if (zqPortAccepts(port))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

/* Stops the server's process group with the signal and waits for its
 * first process; then kills what is left of the group (a child that a
 * forking server such as socat made while it was being stopped would
 * otherwise outlive the test and hold its output open). pid becomes -1.
 * false when none runs. */
inline bool serverStop(pid_t &pid, int signal = SIGTERM)
{
    if (pid <= 0)
        return false;
    kill(-pid, signal);
    waitpid(pid, nullptr, 0);
    kill(-pid, SIGKILL);
    pid = -1;
    return true;
}

}  // namespace email_test

#endif
