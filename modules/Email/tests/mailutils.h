/* A GNU Mailutils POP3 server (pop3d) of a test's own: an unprivileged
 * process on a free loopback port with its own configuration, one user of
 * a virtual domain ("alice@mail.test", password "secret") and an mbox in
 * the test's directory, into which the test writes mail directly. Mailutils
 * takes a mail's X-UIDL header, when it has one, as its unique id.
 *
 * pop3d insists on running with the "mail" group: a test run as root starts
 * it as "nobody" in that group; any other user must have it as their own
 * group, else the server is not available (see unavailable()). */
#ifndef EMAIL_TEST_MAILUTILS_H
#define EMAIL_TEST_MAILUTILS_H

#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "server_process.h"
#include "zq_free_port.h"

namespace email_test {

class Mailutils {
public:
    static constexpr const char *kProgram = "/usr/sbin/pop3d";
    static constexpr const char *kUser = "alice@mail.test";
    static constexpr const char *kPassword = "secret";

    explicit Mailutils(std::filesystem::path dir) : dir_(std::move(dir))
    {
        std::filesystem::create_directories(dir_ / "home");
        std::filesystem::create_directories(dir_ / "domains");
        std::ofstream(mbox(), std::ios::binary);
    }
    ~Mailutils() { stop(); }

    /* Why the server cannot run here; empty when it can. */
    static std::string unavailable()
    {
        if (access(kProgram, X_OK) != 0)
            return "GNU Mailutils' pop3d is not installed (Debian package mailutils-pop3d)";
        const group *mail = getgrnam("mail");
        if (mail == nullptr)
            return "no group \"mail\"";
        if (getuid() != 0 && getgid() != mail->gr_gid)
            return "pop3d runs only in the group \"mail\": run the test as root or in that group";
        return "";
    }

    /* Starts the server; false when it does not accept connections. */
    bool start()
    {
        port_ = zqFreePort();
        const group *mail = getgrnam("mail");
        const passwd *nobody = getpwnam("nobody");
        const bool root = getuid() == 0;
        uid_ = root ? (nobody != nullptr ? nobody->pw_uid : 65534) : getuid();
        gid_ = mail != nullptr ? mail->gr_gid : getgid();
        /* The user's password as crypt(3) reads it ("secret", MD5). */
        std::ofstream(dir_ / "domains" / "mail.test")
            << "alice:$1$qvlsalt$Ayd5Ei0s9L4issUhaXCe21:" << uid_ << ":" << gid_ << "::" << (dir_ / "home").string()
            << ":/bin/sh\n";
        std::ofstream conf(dir_ / "pop3d.conf");
        conf << "logging { syslog no; };\n"
             << "auth { authorization virtdomain; authentication generic; };\n"
             << "virtdomain { passwd-dir \"" << (dir_ / "domains").string() << "\"; };\n"
             << "mailbox { mailbox-type mbox; };\n"
             << "tcp-wrappers { enable no; };\n"
             << "mode daemon;\nforeground yes;\n"
             << "server 127.0.0.1:" << port_ << " { single-process no; };\n";
        conf.close();
        if (!owned())
            return false;
        /* Whatever the child needs is made before the fork: a thread of
         * the engine in this process may hold the allocator's locks then. */
        const std::string log = (dir_ / "pop3d.log").string();
        const std::string c = (dir_ / "pop3d.conf").string();
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0); /* the server and its children, stopped together */
            if (freopen(log.c_str(), "a", stderr) == nullptr || freopen(log.c_str(), "a", stdout) == nullptr)
                _exit(125);
            if (root && (setgroups(0, nullptr) != 0 || setgid(gid_) != 0 || setuid(uid_) != 0))
                _exit(126);
            execl(kProgram, "pop3d", "--no-config", "--config-file", c.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        return serverAccepting(port_);
    }

    void stop() { serverStop(pid_); }

    /* Appends a mail (CR LF or LF line ends) to the mbox, between the
     * server's sessions. */
    void deliver(const std::string &text)
    {
        std::string lf;
        for (size_t i = 0; i < text.size(); i++)
            if (!(text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n'))
                lf += text[i];
        std::ofstream out(mbox(), std::ios::binary | std::ios::app);
        out << "From bob@example.org Mon Dec 14 10:00:00 2026\n" << lf << (lf.back() == '\n' ? "" : "\n") << "\n";
        out.close();
        owned();
    }

    /* Takes the first mail out of the mbox, between the server's sessions
     * (as another client's deletion would). */
    void removeFirst()
    {
        std::ifstream in(mbox(), std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        in.close();
        const std::string text = all.str();
        const size_t next = text.find("\nFrom ", 1);
        std::ofstream(mbox(), std::ios::binary | std::ios::trunc)
            << (next == std::string::npos ? std::string() : text.substr(next + 1));
        owned();
    }

    /* The mails in the mbox. */
    size_t count() const
    {
        std::ifstream in(mbox(), std::ios::binary);
        size_t n = 0;
        for (std::string line; std::getline(in, line);)
            if (line.rfind("From ", 0) == 0)
                n++;
        return n;
    }

    uint16_t port() const { return port_; }
    std::filesystem::path mbox() const { return dir_ / "home" / "INBOX"; }

private:
    /* The mail user owns the home and the mbox (it rewrites and locks it). */
    bool owned()
    {
        if (getuid() != 0 || uid_ == 0)
            return true;
        return chown((dir_ / "home").c_str(), uid_, gid_) == 0 && chown(mbox().c_str(), uid_, gid_) == 0;
    }

    std::filesystem::path dir_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    uid_t uid_ = 0;
    gid_t gid_ = 0;
};

}  // namespace email_test

#endif
