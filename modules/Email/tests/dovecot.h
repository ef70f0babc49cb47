/* A Dovecot POP3 or IMAP server of a test's own: an unprivileged process on a free
 * loopback port with its own configuration, one passwd-file user and a
 * Maildir in the test's directory, into which the test writes mail
 * directly; plain text, or TLS with a certificate the test makes. */
#ifndef EMAIL_TEST_DOVECOT_H
#define EMAIL_TEST_DOVECOT_H

#include <arpa/inet.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "certificate.h"
#include "server_process.h"
#include "zq_free_port.h"

namespace email_test {

namespace fs = std::filesystem;

class Dovecot {
public:
    Dovecot(fs::path dir, std::string user, std::string password)
        : dir_(std::move(dir)), user_(std::move(user)), password_(std::move(password))
    {
        fs::create_directories(dir_);
        for (const char *d : {"new", "cur", "tmp"})
            fs::create_directories(maildir() / d);
    }
    ~Dovecot() { stop(); }

    /* Makes a self-signed certificate for 127.0.0.1 (and "localhost");
     * its path, which is also the CA file a client trusts. */
    std::string makeCertificate()
    {
        std::string key;
        const std::string cert = selfSignedCertificate(dir_.string(), &key);
        if (cert.empty())
            return "";
        cert_ = cert;
        key_ = key;
        return cert;
    }

    /* Starts the server (TLS from the connect when tls) for the protocol
     * ("pop3" or "imap"); false when it does not accept connections. port
     * 0: a free one. */
    bool start(bool tls = false, uint16_t port = 0, const std::string &protocol = "pop3")
    {
        port_ = port != 0 ? port : zqFreePort();
        const bool root = getuid() == 0;
        /* The mail user: this user, or "nobody" when the test runs as root
         * (the server refuses to serve mail as root). */
        uid_t uid = getuid();
        gid_t gid = getgid();
        if (root) {
            const passwd *pw = getpwnam("nobody");
            uid = pw ? pw->pw_uid : 65534;
            gid = pw ? pw->pw_gid : 65534;
            std::string cmd = "chown -R " + std::to_string(uid) + ":" + std::to_string(gid) + " " +
                              (dir_ / "home").string();
            if (system(cmd.c_str()) != 0)
                return false;
        }
        const passwd *self = getpwuid(getuid());
        const group *grp = getgrgid(getgid());
        for (const char *d : {"run", "state"})
            fs::create_directories(dir_ / d);
        std::ofstream(dir_ / "passwd") << user_ << ":{PLAIN}" << password_ << "\n";
        std::ofstream conf(dir_ / "dovecot.conf");
        conf << "base_dir = " << (dir_ / "run").string() << "\nstate_dir = " << (dir_ / "state").string()
             << "\nlog_path = " << (dir_ / "dovecot.log").string() << "\nprotocols = " << protocol << "\nlisten = 127.0.0.1\n"
             << "default_login_user = " << (root ? "dovenull" : self->pw_name)
             << "\ndefault_internal_user = " << (root ? "dovecot" : self->pw_name)
             << "\ndefault_internal_group = " << (root ? "dovecot" : grp->gr_name)
             << "\nfirst_valid_uid = 1\ndisable_plaintext_auth = no\nauth_mechanisms = plain\nauth_failure_delay = 0\n"
             << "passdb {\n driver = passwd-file\n args = scheme=PLAIN username_format=%u "
             << (dir_ / "passwd").string() << "\n}\nuserdb {\n driver = static\n args = uid=" << uid
             << " gid=" << gid << " home=" << (dir_ / "home").string() << "\n}\n"
             << "mail_location = maildir:" << maildir().string() << "\npop3_uidl_format = %08Xu%08Xv\n"
             << "ssl = " << (tls ? "required" : "no") << "\n";
        if (tls)
            conf << "ssl_cert = <" << cert_ << "\nssl_key = <" << key_ << "\n";
        conf << settings;
        const std::string other = protocol == "pop3" ? "imap" : "pop3";
        conf << "service " << protocol << "-login {\n chroot =\n inet_listener " << protocol << " {\n  port = "
             << (tls ? 0 : port_) << "\n }\n inet_listener " << protocol << "s {\n  port = " << (tls ? port_ : 0)
             << "\n  ssl = yes\n }\n}\n"
             << "service anvil {\n chroot =\n}\nservice " << other << "-login {\n chroot =\n}\n";
        conf.close();
        /* Whatever the child needs is made before the fork: a thread of
         * the engine in this process may hold the allocator's locks then. */
        const std::string c = (dir_ / "dovecot.conf").string();
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0); /* the server and its children, stopped together */
            execl("/usr/sbin/dovecot", "dovecot", "-F", "-c", c.c_str(), static_cast<char *>(nullptr));
            _exit(127);
        }
        return serverAccepting(port_);
    }

    /* More lines of the server's configuration, set before the start
     * ("pop3_reuse_xuidl = yes\n"). */
    std::string settings;

    /* Stops the server with every process of it (hard: killed at once,
     * in the middle of whatever it sends). */
    void stop(bool hard = false)
    {
        if (!serverStop(pid_, hard ? SIGKILL : SIGTERM))
            return;
        /* Its children leave with it; wait until the port is free. */
        for (int i = 0; i < 500 && accepts(); i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    /* Delivers a mail straight into the Maildir (tmp, then new). */
    void deliver(const std::string &text)
    {
        const std::string name = std::to_string(++serial_) + ".test";
        {
            std::ofstream out(maildir() / "tmp" / name, std::ios::binary);
            out << text;
        }
        fs::rename(maildir() / "tmp" / name, maildir() / "new" / name);
    }

    /* Mails in the Maildir (new and cur). */
    size_t count() const
    {
        size_t n = 0;
        for (const char *d : {"new", "cur"})
            for (auto &e : fs::directory_iterator(maildir() / d)) {
                (void)e;
                n++;
            }
        return n;
    }

    /* Takes the n-th delivered mail out of the Maildir, as a client that
     * deleted it on the server would. */
    void remove(int n)
    {
        const std::string name = std::to_string(n) + ".test";
        for (const char *d : {"new", "cur"})
            for (auto &e : fs::directory_iterator(maildir() / d))
                if (e.path().filename().string().rfind(name, 0) == 0)
                    fs::remove(e.path());
    }

    uint16_t port() const { return port_; }
    fs::path maildir() const { return dir_ / "home" / "Maildir"; }

private:
    bool accepts() const { return zqPortAccepts(port_); }

    fs::path dir_;
    std::string user_, password_, cert_, key_;
    uint16_t port_ = 0;
    pid_t pid_ = -1;
    int serial_ = 0;
};

}  // namespace email_test

#endif
