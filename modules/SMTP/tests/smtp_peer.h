/* An SMTP server of a test's own: tests/smtp_server.py (aiosmtpd) as a
 * process listening on a free loopback port, keeping every message it
 * takes as a file in the test's directory. */
#ifndef SMTP_TEST_PEER_H
#define SMTP_TEST_PEER_H

#include <signal.h>
#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "server_process.h"

namespace smtp_test {

namespace fs = std::filesystem;

class SmtpPeer {
public:
    explicit SmtpPeer(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(dir_); }
    ~SmtpPeer() { stop(); }

    /* Starts the server with the options of smtp_server.py; false when it
     * does not announce its port. */
    bool start(const std::vector<std::string> &options = {})
    {
        int out[2];
        if (pipe(out) != 0)
            return false;
        /* The arguments are made before the fork: the engine's threads in
         * this process may hold the allocator's locks at that moment. */
        std::vector<std::string> args = {"/usr/bin/python3", SMTP_TEST_SERVER, dir_.string()};
        args.insert(args.end(), options.begin(), options.end());
        std::vector<char *> argv;
        for (auto &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            dup2(out[1], 1);
            close(out[0]);
            close(out[1]);
            execv(argv[0], argv.data());
            _exit(127);
        }
        close(out[1]);
        FILE *f = fdopen(out[0], "r");
        char line[32] = {};
        const bool ok = f != nullptr && fgets(line, sizeof line, f) != nullptr;
        if (f != nullptr)
            fclose(f);
        port_ = ok ? static_cast<uint16_t>(atoi(line)) : 0;
        return port_ != 0;
    }

    void stop() { email_test::serverStop(pid_); }

    uint16_t port() const { return port_; }

    /* Messages kept so far. */
    size_t count() const
    {
        size_t n = 0;
        while (fs::exists(dir_ / (std::to_string(n + 1) + ".eml")))
            n++;
        return n;
    }
    /* The content of message n (from 1) as received. */
    std::string message(size_t n) const { return read(dir_ / (std::to_string(n) + ".eml")); }
    /* Its envelope: the sender, then the recipients. */
    std::string envelope(size_t n) const { return read(dir_ / (std::to_string(n) + ".env")); }
    /* Connections accepted so far. */
    size_t connections() const
    {
        std::ifstream in(dir_ / "connections");
        size_t n = 0;
        std::string l;
        while (std::getline(in, l))
            n++;
        return n;
    }
    fs::path dir() const { return dir_; }

private:
    static std::string read(const fs::path &p)
    {
        std::ifstream in(p, std::ios::binary);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }

    fs::path dir_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

/* Runs a Python program over a file and gives its output: used to read a
 * received mail with Python's email package, an independent reader. */
inline std::string pythonOver(const std::string &program, const fs::path &file)
{
    const fs::path script = file.parent_path() / "read.py";
    std::ofstream(script) << program;
    const std::string cmd = "/usr/bin/python3 " + script.string() + " " + file.string() + " 2>&1";
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    if (p == nullptr)
        return out;
    char buff[4096];
    size_t n;
    while ((n = fread(buff, 1, sizeof buff, p)) > 0)
        out.append(buff, n);
    pclose(p);
    return out;
}

}  // namespace smtp_test

#endif
