/* A relay that ends mail sessions at a step, for the mail tests. */
#ifndef EMAIL_TEST_KILLING_RELAY_H
#define EMAIL_TEST_KILLING_RELAY_H

#include <arpa/inet.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <string>
#include <thread>

#include "mail_clock.h"

namespace email_test {

/* A step of a session at which it ends: when the client sends a command
 * (before the server sees it) or once the server's first reply bytes to it
 * have been passed on; afterDele: only in a session that has asked for a
 * deletion (POP3 DELE, IMAP STORE). */
struct Step {
    const char *command;
    bool afterReply;
    bool afterDele;
};

/* A loopback relay between a mail client and its server that ends the
 * session at its step: it closes both connections and kills the client's
 * process when one is given (else the client sees the connection drop). */
class KillingRelay {
public:
    explicit KillingRelay(uint16_t serverPort) : serverPort_(serverPort)
    {
        fd_ = zqLoopbackListener(&port_);
        thread_ = std::thread([this] {
            for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0;)
                relay(c);
        });
    }
    ~KillingRelay()
    {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    uint16_t port() const { return port_; }
    /* child: -1 for none. */
    void arm(pid_t child, const Step &step)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        child_ = child;
        step_ = step;
        killed_ = false;
    }
    bool killed()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return killed_;
    }
    /* From now on every session ends when the client sends the command
     * for the (count + 1)th time in it, as a server with a limit of count
     * such commands a session would end it (and with kill, the armed
     * client's process is killed then); a count below 0 for none. */
    void endSessionsAfter(const char *command, int count, bool kill = false)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        limited_ = command;
        limit_ = count;
        limitKills_ = kill;
    }

private:
    /* The line is the command, after an IMAP tag if it has one. */
    static bool isCommand(const std::string &line, const char *command)
    {
        const size_t n = strlen(command);
        const size_t blank = line.find(' ');
        return line.compare(0, n, command) == 0 ||
               (blank != std::string::npos && line.compare(blank + 1, n, command) == 0);
    }

    void kill9()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (child_ > 0 && !killed_)
            kill(child_, SIGKILL);
        killed_ = true;
    }

    void relay(int c)
    {
        const int s = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(serverPort_);
        if (connect(s, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
            close(s);
            close(c);
            return;
        }
        std::string line;
        bool dele = false, awaitReply = false;
        int limitedSent = 0;
        char buff[16384];
        for (bool open = true; open;) {
            pollfd p[2] = {{c, POLLIN, 0}, {s, POLLIN, 0}};
            if (poll(p, 2, 1000) < 0)
                break;
            if (p[1].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = read(s, buff, sizeof buff);
                if (n <= 0 || write(c, buff, static_cast<size_t>(n)) != n)
                    break;
                if (awaitReply) {
                    kill9();
                    break;
                }
            }
            if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                const ssize_t n = read(c, buff, sizeof buff);
                if (n <= 0)
                    break;
                /* Commands are single lines, sent one at a time. */
                for (ssize_t i = 0; i < n && open; i++) {
                    line += buff[i];
                    if (buff[i] != '\n')
                        continue;
                    Step step;
                    bool overLimit = false, kills = false;
                    {
                        std::lock_guard<std::mutex> lock(mutex_);
                        step = step_;
                        overLimit = limit_ >= 0 && isCommand(line, limited_) && ++limitedSent > limit_;
                        kills = limitKills_;
                    }
                    if (overLimit) {
                        if (kills)
                            kill9();
                        open = false;
                        break;
                    }
                    const bool hit = !killed() && isCommand(line, step.command) && (!step.afterDele || dele);
                    dele = dele || isCommand(line, "DELE") || isCommand(line, "STORE");
                    if (hit && !step.afterReply) {
                        kill9();
                        open = false;
                        break;
                    }
                    if (write(s, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                        open = false;
                    awaitReply = awaitReply || hit;
                    line.clear();
                }
            }
        }
        close(s);
        close(c);
    }

    const uint16_t serverPort_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    pid_t child_ = -1;
    Step step_{"", false, false};
    bool killed_ = false;
    const char *limited_ = "";
    int limit_ = -1;
    bool limitKills_ = false;
};

}  // namespace email_test

#endif
