/* A scripted line peer on a loopback port for the mail clients' tests: it
 * greets, answers each command line with the reply scripted for it (none:
 * it stays silent) and QUIT with its own reply, and serves one connection
 * after the other; it keeps every command received.
 *
 * Given a pause, it writes each reply in three pieces with the pause
 * between them and counts a command that arrives before a reply's last
 * piece as early: these clients send a command only once the reply before
 * it has come whole. */
#ifndef EMAIL_TEST_SCRIPTED_PEER_H
#define EMAIL_TEST_SCRIPTED_PEER_H

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "mail_clock.h"

namespace email_test {

class ScriptedPeer {
public:
    ScriptedPeer(std::map<std::string, std::string> replies, std::string greeting, std::string quitReply,
                 std::chrono::milliseconds pause = std::chrono::milliseconds(0))
        : replies_(std::move(replies)), greeting_(std::move(greeting)), quitReply_(std::move(quitReply)),
          pause_(pause)
    {
        fd_ = zqLoopbackListener(&port_);
        thread_ = std::thread([this] {
            for (int c; (c = accept(fd_, nullptr, nullptr)) >= 0;)
                serve(c);
        });
    }
    ~ScriptedPeer()
    {
        shutdown(fd_, SHUT_RDWR);
        thread_.join();
        close(fd_);
    }
    ScriptedPeer(const ScriptedPeer &) = delete;
    ScriptedPeer &operator=(const ScriptedPeer &) = delete;

    uint16_t port() const { return port_; }
    void reply(const std::string &command, const std::string &text)
    {
        std::lock_guard<std::mutex> lock(mutex_);
        replies_[command] = text;
    }
    /* The commands received, one a line. */
    std::string received()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return received_;
    }
    /* Commands that came before the reply to the one before had ended. */
    int early()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return early_;
    }

private:
    /* Writes a reply, in pieces when there is a pause; false when the
     * client has gone. */
    bool answer(int c, const std::string &text)
    {
        const size_t pieces = pause_.count() > 0 && text.size() >= 3 ? 3 : 1;
        for (size_t i = 0, at = 0; i < pieces; i++) {
            const size_t n = i + 1 == pieces ? text.size() - at : text.size() / pieces;
            if (i > 0) {
                std::this_thread::sleep_for(pause_);
                pollfd p{c, POLLIN, 0};
                if (poll(&p, 1, 0) == 1 && (p.revents & POLLIN)) {
                    char ch;
                    if (recv(c, &ch, 1, MSG_PEEK) == 1) {
                        std::lock_guard<std::mutex> lock(mutex_);
                        early_++;
                    }
                }
            }
            if (write(c, text.data() + at, n) < 0)
                return false;
            at += n;
        }
        return true;
    }

    void serve(int c)
    {
        std::string pending = greeting_, line;
        for (;;) {
            if (!pending.empty() && !answer(c, pending))
                break;
            line.clear();
            char ch;
            while (read(c, &ch, 1) == 1 && ch != '\n')
                line += ch;
            if (line.empty())
                break;
            if (line.back() == '\r')
                line.pop_back();
            std::lock_guard<std::mutex> lock(mutex_);
            received_ += line + "\n";
            auto it = replies_.find(line);
            pending = it != replies_.end() ? it->second : line == "QUIT" ? quitReply_ : "";
        }
        close(c);
    }

    std::map<std::string, std::string> replies_;
    const std::string greeting_, quitReply_;
    const std::chrono::milliseconds pause_;
    std::string received_;
    int early_ = 0;
    std::mutex mutex_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::thread thread_;
};

}  // namespace email_test

#endif
