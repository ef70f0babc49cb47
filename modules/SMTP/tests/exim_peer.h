/* An exim4 of a test's own: the Debian daemon run as an unprivileged
 * process (user "nobody" when the test runs as root; a configuration given
 * with -C makes exim give up its privileges in any case) on a free
 * loopback port, with its own configuration, spool and logs in the test's
 * directory. It takes mail for any recipient but refused@example.net
 * from a client authenticated as alice/secret, and keeps it queued in its
 * spool (nothing is delivered). */
#ifndef SMTP_TEST_EXIM_PEER_H
#define SMTP_TEST_EXIM_PEER_H

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "server_process.h"
#include "zq_free_port.h"

namespace smtp_test {

class EximPeer {
public:
    /* Its files go into a directory of its own that the unprivileged
     * daemon can reach (a test's directory may be closed to others). */
    EximPeer()
    {
        static int serial = 0;
        dir_ = std::filesystem::temp_directory_path() /
               ("zq_exim_" + std::to_string(getpid()) + "_" + std::to_string(++serial));
        std::filesystem::remove_all(dir_);
        std::filesystem::create_directories(dir_);
    }
    ~EximPeer()
    {
        stop();
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }

    /* Starts the daemon offering the mechanisms (a list of "PLAIN",
     * "LOGIN"); false when it does not accept connections. */
    bool start(const std::string &mechanisms = "PLAIN LOGIN")
    {
        namespace fs = std::filesystem;
        fs::create_directories(dir_ / "spool");
        fs::create_directories(dir_ / "log");
        port_ = zqFreePort();
        /* The daemon runs as this user (or "nobody" for root), which it
         * must take for its own to listen. */
        uid_t uid = getuid();
        gid_t gid = getgid();
        if (uid == 0) {
            const passwd *pw = getpwnam("nobody");
            uid = pw ? pw->pw_uid : 65534;
            gid = pw ? pw->pw_gid : 65534;
        }
        std::ofstream conf(dir_ / "exim.conf");
        conf << "primary_hostname = exim.test\nexim_user = " << uid << "\nexim_group = " << gid << "\n"
             << "spool_directory = " << (dir_ / "spool").string() << "\n"
             << "log_file_path = " << (dir_ / "log").string() << "/%slog\n"
             << "pid_file_path = " << (dir_ / "exim.pid").string() << "\n"
             << "local_interfaces = 127.0.0.1\nqueue_only = true\ntls_advertise_hosts =\n"
             << "auth_advertise_hosts = *\nhost_lookup =\nrfc1413_hosts =\nkeep_environment =\n"
             << "log_selector = +smtp_connection\nacl_smtp_rcpt = acl_check_rcpt\n\n"
             << "begin acl\nacl_check_rcpt:\n"
             << "  deny message = no such user here\n       recipients = refused@example.net\n"
             << "  accept authenticated = *\n  deny message = authentication required\n\n"
             << "begin authenticators\n";
        if (mechanisms.find("PLAIN") != std::string::npos)
            conf << "plain:\n  driver = plaintext\n  public_name = PLAIN\n  server_prompts = :\n"
                 << "  server_condition = ${if and {{eq{$auth2}{alice}}{eq{$auth3}{secret}}}}\n"
                 << "  server_set_id = $auth2\n";
        if (mechanisms.find("LOGIN") != std::string::npos)
            conf << "login:\n  driver = plaintext\n  public_name = LOGIN\n"
                 << "  server_prompts = \"Username:: : Password::\"\n"
                 << "  server_condition = ${if and {{eq{$auth1}{alice}}{eq{$auth2}{secret}}}}\n"
                 << "  server_set_id = $auth1\n";
        conf.close();
        std::error_code ec;
        for (auto &e : fs::recursive_directory_iterator(dir_, ec))
            (void)!chown(e.path().c_str(), uid, gid);
        (void)!chown(dir_.c_str(), uid, gid);
        /* Whatever the child needs is made before the fork: a thread of
         * the engine in this process may hold the allocator's locks then. */
        const std::string c = (dir_ / "exim.conf").string(), p = std::to_string(port_);
        /* Without privileges exim logs to its standard error. */
        const std::string err = (dir_ / "log" / "stderr").string();
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0); /* the daemon and its children, stopped together */
            if (getuid() == 0 && (setgroups(0, nullptr) != 0 || setgid(gid) != 0 || setuid(uid) != 0))
                _exit(126);
            const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
            if (fd >= 0) {
                dup2(fd, 2);
                close(fd);
            }
            execl("/usr/sbin/exim4", "exim4", "-C", c.c_str(), "-bdf", "-oX", p.c_str(),
                  static_cast<char *>(nullptr));
            _exit(127);
        }
        return email_test::serverAccepting(port_);
    }

    /* Stops the daemon and every process of it at once (in the middle of
     * whatever a session of it does). */
    void stop() { email_test::serverStop(pid_, SIGKILL); }

    uint16_t port() const { return port_; }

    /* Messages queued in the spool. */
    size_t count() const
    {
        size_t n = 0;
        std::error_code ec;
        for (auto &e : std::filesystem::directory_iterator(dir_ / "spool" / "input", ec)) {
            const std::string name = e.path().filename().string();
            if (name.size() > 2 && name.compare(name.size() - 2, 2, "-D") == 0)
                n++;
        }
        return n;
    }

    /* The main log. */
    std::string log() const
    {
        std::stringstream s;
        for (const char *name : {"mainlog", "stderr"}) {
            std::ifstream in(dir_ / "log" / name);
            if (in.is_open() && in.peek() != EOF)
                s << in.rdbuf();
        }
        return s.str();
    }

    /* Times the text occurs in the main log. */
    size_t logCount(const std::string &text) const
    {
        const std::string l = log();
        size_t n = 0;
        for (size_t at = l.find(text); at != std::string::npos; at = l.find(text, at + 1))
            n++;
        return n;
    }

private:
    std::filesystem::path dir_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
};

}  // namespace smtp_test

#endif
