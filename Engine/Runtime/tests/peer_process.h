/* Peers of the transport tests as real processes: a child with its
 * standard input and output on pipes, and the test certificates made with
 * the openssl program. */
#ifndef PEER_PROCESS_H
#define PEER_PROCESS_H

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

/* A child process; killed and reaped when the object goes. */
class PeerProcess {
public:
    explicit PeerProcess(const std::vector<std::string> &argv)
    {
        int in[2], out[2];
        if (pipe(in) != 0 || pipe(out) != 0)
            return;
        /* The arguments are made before the fork: the engine's threads in
         * this process may hold the allocator's locks at that moment, and
         * the child would wait for them for ever. */
        std::vector<char *> args;
        for (const auto &a : argv)
            args.push_back(const_cast<char *>(a.c_str()));
        args.push_back(nullptr);
        pid = fork();
        if (pid == 0) {
            dup2(in[0], 0);
            dup2(out[1], 1);
            int null = open("/dev/null", O_WRONLY);
            dup2(null, 2); /* the peers' own complaints about refused handshakes */
            ::close(in[0]);
            ::close(in[1]);
            ::close(out[0]);
            ::close(out[1]);
            execvp(args[0], args.data());
            _exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        toChild = in[1];
        fromChild = out[0];
    }
    ~PeerProcess()
    {
        closeInput();
        if (fromChild >= 0)
            ::close(fromChild);
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    PeerProcess(const PeerProcess &) = delete;
    PeerProcess &operator=(const PeerProcess &) = delete;

    /* One line of the child's output (blocking), without its newline. */
    std::string readLine()
    {
        std::string line;
        char c;
        while (fromChild >= 0 && ::read(fromChild, &c, 1) == 1 && c != '\n')
            line += c;
        return line;
    }
    /* Everything up to the child's end of output (blocking). */
    std::string readAll()
    {
        std::string all;
        char buf[4096];
        ssize_t n;
        while (fromChild >= 0 && (n = ::read(fromChild, buf, sizeof buf)) > 0)
            all.append(buf, static_cast<size_t>(n));
        return all;
    }
    void write(const std::string &text)
    {
        if (toChild >= 0 && ::write(toChild, text.data(), text.size()) < 0)
            closeInput();
    }
    void closeInput()
    {
        if (toChild >= 0)
            ::close(toChild);
        toChild = -1;
    }
    /* The exit status once the child has ended (blocking). */
    int wait()
    {
        int status = -1;
        if (pid > 0 && waitpid(pid, &status, 0) == pid)
            pid = -1;
        return status;
    }

private:
    pid_t pid = -1;
    int toChild = -1;
    int fromChild = -1;
};

inline bool runQuiet(const std::string &command)
{
    return system((command + " >/dev/null 2>&1").c_str()) == 0;
}

/* Certificates made once per test program in dir: a CA ("ca.pem"), and
 * signed by it for "localhost" and 127.0.0.1 a valid one ("server.pem")
 * and one that expired in 2020 ("expired.pem"), both for "server.key". */
inline bool makeTestCertificates(const std::string &dir)
{
    if (access((dir + "/expired.pem").c_str(), F_OK) == 0)
        return true;
    if (!runQuiet("mkdir -p " + dir))
        return false;
    const std::string ec = "-newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::string ext = dir + "/ext.cnf", cnf = dir + "/ca.cnf";
    FILE *f = fopen(ext.c_str(), "w");
    if (f == nullptr)
        return false;
    fputs("subjectAltName=DNS:localhost,IP:127.0.0.1\n", f);
    fclose(f);
    f = fopen(cnf.c_str(), "w");
    if (f == nullptr)
        return false;
    fprintf(f,
            "[ca]\ndefault_ca = CA_default\n[CA_default]\ndatabase = %s/index.txt\nnew_certs_dir = %s\n"
            "serial = %s/serial\ndefault_md = sha256\npolicy = policy_any\n[policy_any]\ncommonName = supplied\n",
            dir.c_str(), dir.c_str(), dir.c_str());
    fclose(f);
    return runQuiet("openssl req -x509 " + ec + " -keyout " + dir + "/ca.key -out " + dir +
                    "/ca.pem -days 30 -subj /CN=Test-CA") &&
           runQuiet("openssl req " + ec + " -keyout " + dir + "/server.key -out " + dir +
                    "/server.csr -subj /CN=localhost") &&
           runQuiet("openssl x509 -req -in " + dir + "/server.csr -CA " + dir + "/ca.pem -CAkey " + dir +
                    "/ca.key -CAcreateserial -days 30 -extfile " + ext + " -out " + dir + "/server.pem") &&
           runQuiet("sh -c ': > " + dir + "/index.txt; echo 01 > " + dir + "/serial'") &&
           runQuiet("openssl ca -batch -config " + cnf + " -cert " + dir + "/ca.pem -keyfile " + dir +
                    "/ca.key -in " + dir + "/server.csr -startdate 20200101000000Z -enddate 20200102000000Z" +
                    " -extfile " + ext + " -out " + dir + "/expired.pem");
}

#endif
