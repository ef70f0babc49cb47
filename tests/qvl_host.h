/* A test that runs the host "qvl -d" in a directory of its own: the host
 * and the engine library copied there, the store modules of the fixture
 * beside them, a free port on 127.0.0.1 and a shared directory; requests
 * go to it through real sockets. */
#ifndef QVL_HOST_H
#define QVL_HOST_H

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "http_client.h"
#include "store_engine.h"
#include "zq_account.h"
#include "zq_free_port.h"
#include "zq_service.h"

namespace store_test {

inline std::string readFile(const fs::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

class QvlHost : public StoreEngine {
protected:
    explicit QvlHost(std::vector<std::string> modules) : StoreEngine(std::move(modules)) {}

#if defined(ZQ_SQLITE_MODULE) && defined(ZQ_PROFILE_MODULE) && defined(ZQ_FILE_MODULE)
    /* The stores of the default site's pages on the database module, then
     * the more modules given. */
    static std::vector<std::string> siteStores(const std::vector<std::string> &more)
    {
        std::vector<std::string> all = {ZQ_SQLITE_MODULE,  ZQ_USER_MODULE,    ZQ_ACCOUNT_MODULE,
                                        ZQ_CONTACT_MODULE, ZQ_RULE_MODULE,    ZQ_PROFILE_MODULE,
                                        ZQ_JOURNAL_MODULE, ZQ_QUEUE_MODULE,   ZQ_FILE_MODULE};
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }
#endif

    void SetUp() override
    {
        StoreEngine::SetUp();
        /* The host and the engine library in the directory, so that the
         * host works where this process does. */
        fs::copy_file(QVL_PROGRAM, dir / "qvl");
        fs::copy_file(QVL_ENGINE_LIBRARY, dir / "libzq_engine.so");
        fs::create_directories(dir / "shared");
        port = zqFreePort();
        ASSERT_NE(port, 0);
        engineXml = "<http><listen_port type='int' value='" + std::to_string(port) +
                    "'/><listen_address type='string' value='127.0.0.1'/></http>"
                    "<shared_files><directory type='string' value='" + (dir / "shared").string() +
                    "'/></shared_files>";
    }
    void TearDown() override
    {
        if (host > 0) {
            kill(host, SIGKILL);
            waitpid(host, nullptr, 0);
        }
        StoreEngine::TearDown();
    }

    /* Seconds the tests wait for the host to listen or to answer: a host
     * just started on two busy cores may still be starting its modules and
     * scripts. Only a host that never answers meets it. */
    static constexpr time_t kPatience = 120;

    /* Starts "qvl -d" and waits until it has started: it accepts
     * connections while its modules still start (a page's handler may not
     * be there yet), and says in the file named by
     * ZQ_SVC_RECORD_STARTED_ENV once they have. inChild runs in the child
     * before the program does. */
    void startHost(const std::function<void()> &inChild = {})
    {
        const fs::path started = dir / "host.started";
        host = launchHost(inChild);
        ASSERT_GT(host, 0);
        /* The probe closes without a request: the host drops it. */
        waitListening(host, port, "the host", dir / "host.out");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kPatience);
        while (readFile(started).rfind(std::to_string(host) + " ", 0) != 0) {
            ASSERT_EQ(waitpid(host, nullptr, WNOHANG), 0) << "the host ended\n" << readFile(dir / "host.out");
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the host does not start";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    /* Starts "qvl -d" and does not wait for it; inChild runs in the child
     * before the program does. The host says in host.started, named by
     * ZQ_SVC_RECORD_STARTED_ENV, once its modules have started. */
    pid_t launchHost(const std::function<void()> &inChild = {})
    {
        const fs::path started = dir / "host.started";
        fs::remove(started);
        const pid_t pid = fork();
        if (pid == 0) {
            int out = open((dir / "host.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            unsetenv("INVOCATION_ID");
            unsetenv("NOTIFY_SOCKET");
            setenv("QVL_REGISTRY", (dir / "registry.xml").c_str(), 1);
            setenv(ZQ_SVC_RECORD_STARTED_ENV, started.c_str(), 1);
            if (inChild)
                inChild();
            execl((dir / "qvl").c_str(), "qvl", "-d", "-q", "-c", (dir / "qvl.cfg").c_str(), nullptr);
            _exit(127);
        }
        return pid;
    }
    /* Waits until the child process serving the port on 127.0.0.1 accepts
     * connections (a probe that is closed at once); fails the test when the
     * child ends first or does not listen within kPatience. log: the
     * child's output, shown when it ended. */
    static void waitListening(pid_t child, uint16_t onPort, const std::string &what, const fs::path &log = {})
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kPatience);
        int fd;
        while ((fd = http_client::connectTo(onPort)) < 0) {
            ASSERT_EQ(waitpid(child, nullptr, WNOHANG), 0)
                << what << " ended\n" << (log.empty() ? std::string() : readFile(log));
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << what << " does not listen";
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        close(fd);
    }
    /* Ctrl-C: the host stops and ends with 0. */
    void stopHost()
    {
        ASSERT_GT(host, 0);
        kill(host, SIGINT);
        int status = 0;
        ASSERT_EQ(waitpid(host, &status, 0), host);
        host = 0;
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << readFile(dir / "host.out");
    }

    /* Sends a request and returns everything the host sent until it
     * closed. */
    std::string exchange(const std::string &request)
    {
        int fd = http_client::connectTo(port, kPatience);
        EXPECT_GE(fd, 0);
        EXPECT_TRUE(http_client::sendAll(fd, request));
        std::string r = http_client::readAll(fd);
        close(fd);
        return r;
    }
    std::string get(const std::string &path, const std::string &more = "")
    {
        return exchange("GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n" + more + "\r\n");
    }
    /* The header line a browser sends to sign on with the name and the
     * password: Basic, the two joined by a ":" in UTF-8 (RFC 7617). */
    static std::string basicSignOn(const std::string &user, const std::string &password)
    {
        static const char abc[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        const std::string in = user + ":" + password;
        std::string out;
        for (size_t i = 0; i < in.size(); i += 3) {
            const uint32_t v = static_cast<uint32_t>(static_cast<uint8_t>(in[i])) << 16 |
                               (i + 1 < in.size() ? static_cast<uint8_t>(in[i + 1]) << 8 : 0) |
                               (i + 2 < in.size() ? static_cast<uint8_t>(in[i + 2]) : 0);
            out += {abc[v >> 18], abc[(v >> 12) & 63], i + 1 < in.size() ? abc[(v >> 6) & 63] : '=',
                    i + 2 < in.size() ? abc[v & 63] : '='};
        }
        return "Authorization: Basic " + out + "\r\n";
    }
    static std::string statusLine(const std::string &r) { return r.substr(0, r.find("\r\n")); }
    /* The status code of an answer ("200"), or the whole text when it is
     * none. */
    static std::string code(const std::string &r) { return r.substr(0, 4) == "HTTP" ? r.substr(9, 3) : r; }
    static bool has(const std::string &r, const std::string &what) { return r.find(what) != std::string::npos; }
    /* The text of the page's first message paragraph (<p id='message'>, or
     * one of the ids given as "a|b"); "" without one. */
    /* Polls on the real clock until the condition holds or the time is
     * up (the servers and the service's own schedules work meanwhile). */
    template <class Condition> static bool within(int secs, Condition done)
    {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
        while (!done()) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
        }
        return true;
    }
    static std::string message(const std::string &r, const std::string &ids = "message")
    {
        std::smatch m;
        if (!std::regex_search(r, m, std::regex("<p id='(?:" + ids + ")'[^>]*>([^<]*)</p>")))
            return "";
        return m[1].str();
    }
    /* Posts the body as a page of the referer (none when empty) would,
     * with the header lines of the credentials ("" or "Name: value\r\n"). */
    std::string postBody(const std::string &credentials, const std::string &path, const std::string &contentType,
                         const std::string &body, const std::string &referer)
    {
        return exchange("POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n" + credentials +
                        (referer.empty() ? "" : "Referer: " + referer + "\r\n") + "Content-Type: " + contentType +
                        "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    }
    /* Posts the form as a page of the referer (this site's by default)
     * would. */
    std::string post(const std::string &credentials, const std::string &path, const std::string &form,
                     const std::string &referer = "http://127.0.0.1/page")
    {
        return postBody(credentials, path, "application/x-www-form-urlencoded", form, referer);
    }

    /* The engine of this process started on the configured database, the
     * administrator (password "secret") signed on and alice (password
     * "pw") added: the administrator's handle. */
    ZQ_Res_Handle startWithAlice()
    {
        startEngine(false);
        const ZQ_Res_Handle admin = signedOn(u"Administrator", u"secret");
        addUser(admin, u"alice", u"pw");
        return admin;
    }

    /* Stores a notifying account of the user (an administrator's handle). */
    void addNotifyingAccount(ZQ_Res_Handle admin, const std::u16string &user, const char *type, const char *address)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_Engine_TableAccountEntry *account = nullptr;
        ASSERT_EQ(ZQ_Engine_AccountFind(admin, user.c_str(), type, address, ZQ_ENGINE_FIND_NEW, nullptr, nullptr,
                                        nullptr, &account, nullptr, &h),
                  ZQ_RSNoError);
        account->flags = ZQ_ENGINE_ACCOUNT_NOTIFIES;
        ASSERT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    }

#if defined(ZQ_JS_MODULE) && defined(ZQ_SITE_SCRIPTS)
    /* The host gets the scripting module and the default site (the scripts
     * of js/ in the source tree); its alerts go to host.out. */
    void defaultSite()
    {
        fs::create_symlink(ZQ_JS_MODULE, dir / "mods" / fs::path(ZQ_JS_MODULE).filename());
        fs::create_directories(dir / "js");
        for (const auto &f : fs::directory_iterator(ZQ_SITE_SCRIPTS))
            if (f.path().extension() == ".js")
                fs::copy_file(f.path(), dir / "js" / f.path().filename());
        alertsToStandardError();
    }
#endif

    /* The document a real browser (chromium, headless) builds from the
     * path, signed on with the credentials in the address ("user:pw");
     * its errors go to browser.err. False when the browser failed. */
    bool browserDom(const std::string &path, const std::string &credentials, std::string *dom)
    {
        const char *browser = "/usr/bin/chromium";
        EXPECT_TRUE(fs::exists(browser)) << "chromium is installed by scripts/deps.sh";
        const std::string url = "http://" + credentials + "@127.0.0.1:" + std::to_string(port) + path;
        const std::string command = std::string(browser) +
                                    " --headless --no-sandbox --disable-gpu --no-first-run --user-data-dir=" +
                                    (dir / "browser").string() + " --dump-dom '" + url + "' 2>" +
                                    (dir / "browser.err").string();
        FILE *out = popen(command.c_str(), "r");
        if (out == nullptr)
            return false;
        std::array<char, 4096> buffer;
        for (size_t n; (n = fread(buffer.data(), 1, buffer.size(), out)) > 0;)
            dom->append(buffer.data(), n);
        return pclose(out) == 0;
    }

    /* The host's alerts go to its standard error (host.out). */
    void alertsToStandardError()
    {
        std::string cfg = readFile(dir / "qvl.cfg");
        const std::string off = "<log_to_file type='bool' value='0'/>";
        size_t at = cfg.find(off);
        ASSERT_NE(at, std::string::npos);
        cfg.insert(at + off.size(), "<log_to_stderr type='bool' value='1'/>");
        std::ofstream(dir / "qvl.cfg", std::ios::trunc) << cfg;
    }

    uint16_t port = 0;
    pid_t host = 0;
};

/* The MIME part of a mail the site's tests fetch or store: a line of text
 * and a small PDF attachment ("%PDF-1.4\n"), after the caller's header
 * fields. */
inline const std::string kReportMailBody = "MIME-Version: 1.0\r\n"
                                           "Content-Type: multipart/mixed; boundary=\"b\"\r\n"
                                           "\r\n"
                                           "--b\r\n"
                                           "Content-Type: text/plain; charset=us-ascii\r\n"
                                           "\r\n"
                                           "The report is attached.\r\n"
                                           "--b\r\n"
                                           "Content-Type: application/pdf; name=\"report.pdf\"\r\n"
                                           "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
                                           "Content-Transfer-Encoding: base64\r\n"
                                           "\r\n"
                                           "JVBERi0xLjQK\r\n"
                                           "--b--\r\n";

}  // namespace store_test

#endif
