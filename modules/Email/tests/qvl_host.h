/* The host (qvl) as a console program, for the mail tests that kill it:
 * started on a configuration file with its output appended to qvl.out and
 * qvl.err in a directory, and ended by a signal. */
#ifndef EMAIL_TEST_QVL_HOST_H
#define EMAIL_TEST_QVL_HOST_H

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace email_test {

/* Starts qvl with the configuration cfg, its output in dir; inChild runs
 * in the child before the program (it may change the environment, or end
 * the child with _exit). The child's pid. */
inline pid_t startQvl(const std::filesystem::path &dir, const std::filesystem::path &cfg,
                      const std::function<void()> &inChild = {})
{
    /* The child's names are made before the fork: a thread of the engine
     * in this process may hold the allocator's locks then. */
    const std::string out = (dir / "qvl.out").string(), err = (dir / "qvl.err").string();
    pid_t pid = fork();
    if (pid == 0) {
        if (inChild)
            inChild();
        if (!freopen(out.c_str(), "a", stdout) || !freopen(err.c_str(), "a", stderr))
            _exit(126);
        execl(QVL_PROGRAM, "qvl", "-d", "-q", "-c", cfg.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    return pid;
}

/* Ends the host with the signal and waits for it; pid becomes -1. */
inline void stopQvl(pid_t &pid, int signal = SIGKILL)
{
    if (pid > 0) {
        kill(pid, signal);
        waitpid(pid, nullptr, 0);
    }
    pid = -1;
}

}  // namespace email_test

#endif
