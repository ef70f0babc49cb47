/* The feed server of the feed tests: feed_server.py under python3, a
 * process of the test's own on a free loopback port, serving the files of
 * a directory. */
#ifndef EMAIL_TEST_FEED_SERVER_H
#define EMAIL_TEST_FEED_SERVER_H

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace email_test {

class FeedServer {
public:
    explicit FeedServer(const std::filesystem::path &dir) : dir_(dir) { std::filesystem::create_directories(dir); }
    ~FeedServer() { stop(); }

    /* Starts the server; false when it does not come up. */
    bool start()
    {
        int out[2];
        if (pipe(out) != 0)
            return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execlp("python3", "python3", EMAIL_FEED_SERVER, dir_.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        close(out[1]);
        char line[32] = {};
        size_t n = 0;
        while (n + 1 < sizeof line && read(out[0], line + n, 1) == 1 && line[n] != '\n')
            n++;
        close(out[0]);
        port_ = static_cast<uint16_t>(atoi(line));
        return port_ != 0;
    }

    void stop()
    {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
        pid_ = -1;
    }

    void put(const std::string &name, const std::string &content)
    {
        std::ofstream(dir_ / name, std::ios::binary) << content;
    }
    void remove(const std::string &name) { std::filesystem::remove(dir_ / name); }

    std::string requests() const
    {
        std::ifstream in(dir_ / "requests.log", std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    std::string url(const std::string &path) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + path; }
    uint16_t port() const { return port_; }

private:
    std::filesystem::path dir_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

}  // namespace email_test

#endif
