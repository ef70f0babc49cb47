/* A news server of a test's own: sn's snntpd on its own spool directory
 * (one group, filled by the test through sn's snstore), served on a free
 * loopback port by socat, one snntpd per connection; unprivileged ("nobody"
 * when the test runs as root). Optionally behind a front that wants
 * AUTHINFO USER and PASS first (nntp_auth.py). */
#ifndef EMAIL_TEST_NEWS_SERVER_H
#define EMAIL_TEST_NEWS_SERVER_H

#include <fcntl.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "certificate.h"
#include "server_process.h"

namespace email_test {

namespace fs = std::filesystem;

/* An article in wire form (CR LF line ends, not yet dot-stuffed). */
inline std::string article(const std::string &group, int n, const std::string &body = "",
                           const std::string &id = "")
{
    return "Newsgroups: " + group + "\r\nFrom: Bob Poster <bob@example.org>\r\nSubject: Article " +
           std::to_string(n) + "\r\nDate: Mon, 14 Dec 2026 10:00:" + (n % 60 < 10 ? "0" : "") +
           std::to_string(n % 60) + " +0000\r\nMessage-ID: <" + (id.empty() ? std::to_string(n) + "@news.test" : id) +
           ">\r\n\r\n" + (body.empty() ? "Text " + std::to_string(n) + "\r\n" : body);
}

class NewsServer {
public:
    explicit NewsServer(fs::path dir) : dir_(std::move(dir)) { fs::create_directories(spool()); }
    ~NewsServer() { stop(); }

    fs::path spool() const { return dir_ / "spool"; }
    uint16_t port() const { return port_; }

    /* Creates a local group. */
    bool group(const std::string &name) { return shell("/usr/sbin/snnewgroup " + name + " >/dev/null 2>&1"); }

    /* Stores articles (wire form as article() makes them) into their
     * groups, in this order. */
    bool post(const std::vector<std::string> &texts)
    {
        std::string wire;
        for (const std::string &text : texts) {
            std::istringstream in(text);
            for (std::string l; std::getline(in, l);)
                wire += (l.compare(0, 1, ".") == 0 ? "." : "") + l + "\n";
            wire += ".\r\n";
        }
        const fs::path file = dir_ / "article.in";
        std::ofstream(file, std::ios::binary | std::ios::trunc) << wire;
        return shell("/usr/sbin/snstore < " + file.string() + " >/dev/null 2>&1");
    }
    bool post(const std::string &text) { return post(std::vector<std::string>{text}); }

    /* Makes the certificate of TLS service (start(..., true)); its path,
     * the CA file a client trusts. */
    std::string makeCertificate()
    {
        cert_ = selfSignedCertificate(dir_.string(), &key_);
        /* socat reads it as the server's (unprivileged) user. */
        if (!cert_.empty())
            fs::permissions(key_, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
        return cert_;
    }

    /* Starts serving; with a user, behind the front that wants it and its
     * password (every command it receives is kept in commands()); with
     * tls, over TLS with the certificate made before. */
    bool start(const std::string &user = "", const std::string &password = "", bool tls = false)
    {
        const fs::path log = dir_ / "socat.log";
        fs::remove(log);
        /* Over TLS socat itself holds the connection: the server gets a
         * socket pair and is told the peer's address. */
        std::string listen = "TCP-LISTEN:0,bind=127.0.0.1,reuseaddr,fork";
        std::string exec = "EXEC:/usr/sbin/snntpd.bin,nofork";
        if (tls) {
            listen = "OPENSSL-LISTEN:0,bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" + cert_ + ",key=" + key_;
            exec = "EXEC:/usr/sbin/snntpd.bin";
        }
        if (!user.empty())
            exec = "EXEC:/usr/bin/python3 " + std::string(EMAIL_NNTP_AUTH) + " " + user + " " + password + " " +
                   (spool() / ".commands").string() + ",nofork";
        if (!shell("true"))
            return false;
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            const int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            if (fd >= 0)
                dup2(fd, 2);
            setenv("SNROOT", spool().c_str(), 1);
            setenv("TCPREMOTEIP", "127.0.0.1", 1);
            setenv("TCPLOCALIP", "127.0.0.1", 1);
            if (getuid() == 0) {
                const passwd *pw = getpwnam("nobody");
                if (pw == nullptr || setgid(pw->pw_gid) != 0 || setuid(pw->pw_uid) != 0)
                    _exit(126);
            }
            execl("/usr/bin/socat", "socat", "-d", "-d", listen.c_str(), exec.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        /* socat tells the port it listens on (real time: another process). */
        for (int i = 0; i < 500; i++) {
            std::ifstream in(log);
            std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            const size_t at = text.find("listening on AF=2 127.0.0.1:");
            if (at != std::string::npos) {
                port_ = static_cast<uint16_t>(atoi(text.c_str() + at + 28));
                return port_ != 0;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    void stop() { serverStop(pid_); }

    /* The commands the authentication front received, one a line. */
    std::string commands() const
    {
        std::ifstream in(spool() / ".commands");
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }

private:
    /* Runs a command on the spool (as the server's user afterwards owns it). */
    bool shell(const std::string &command)
    {
        const std::string full = "SNROOT=" + spool().string() + " " + command;
        if (system(full.c_str()) != 0)
            return false;
        if (getuid() == 0) {
            const std::string own = "chown -R nobody: " + spool().string();
            return system(own.c_str()) == 0;
        }
        return true;
    }

    fs::path dir_;
    std::string cert_, key_;
    pid_t pid_ = -1;
    uint16_t port_ = 0;
};

}  // namespace email_test

#endif
