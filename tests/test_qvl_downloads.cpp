/* Stored files over HTTP against the running host ("qvl -d" with the
 * stores and the default site), read by real sockets and by curl: an
 * attachment and the whole stored mail carry their length; a steady slow
 * reader gets every byte; a reader that stalls half a minute and reads on
 * gets every byte too; a reader that stalls past the send time-out, and a
 * stop of the service during a download, end in a way the client tells
 * from a whole answer. */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <iterator>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "file_store_helpers.h"
#include "qvl_host.h"
#include "zq_file.h"

namespace {

using namespace store_test;
using namespace http_client;
using Clock = std::chrono::steady_clock;

const char kAlice[] = "Authorization: Basic YWxpY2U6cHc=\r\n"; /* alice:pw */

/* Bytes that no compression or pattern makes short: a simple generator. */
std::string noise(size_t n)
{
    std::string s(n, '\0');
    uint32_t x = 2463534242u;
    for (char &c : s) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return s;
}

std::string base64(const std::string &in)
{
    static const char k[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out, line;
    for (size_t i = 0; i < in.size(); i += 3) {
        const uint32_t b0 = static_cast<unsigned char>(in[i]);
        const uint32_t b1 = i + 1 < in.size() ? static_cast<unsigned char>(in[i + 1]) : 0;
        const uint32_t b2 = i + 2 < in.size() ? static_cast<unsigned char>(in[i + 2]) : 0;
        const uint32_t v = b0 << 16 | b1 << 8 | b2;
        line += k[v >> 18 & 63];
        line += k[v >> 12 & 63];
        line += i + 1 < in.size() ? k[v >> 6 & 63] : '=';
        line += i + 2 < in.size() ? k[v & 63] : '=';
        if (line.size() == 76) {
            out += line + "\r\n";
            line.clear();
        }
    }
    return out + (line.empty() ? "" : line + "\r\n");
}

/* What a reader got: the head, the body's bytes, whether the stream ended
 * in order (else it was reset or failed). */
struct Read {
    std::string head, body;
    bool orderly = false;
};

/* Reads the answer to the request at rate bytes a second (in pieces every
 * 50 ms, as a slow link does); after
 * stallAfter body bytes (0: never) it reads nothing for stall. receiveBuffer
 * (0: the system's own) keeps the socket's receive buffer small, so that a
 * stall holds the server's send rather than fill a large buffer. */
Read readPaced(uint16_t port, const std::string &request, size_t rate, size_t stallAfter = 0,
               std::chrono::milliseconds stall = std::chrono::milliseconds(0), int receiveBuffer = 0)
{
    Read r;
    /* A host on two busy cores may be silent a while: two minutes. */
    int fd = connectTo(port, 120, receiveBuffer);
    if (fd < 0 || !sendAll(fd, request)) {
        if (fd >= 0)
            close(fd);
        return r;
    }
    std::string all;
    const size_t piece = std::max<size_t>(1, rate / 20);
    auto next = Clock::now();
    bool stalled = false;
    for (;;) {
        const size_t bodyAt = all.find("\r\n\r\n");
        if (!stalled && stallAfter != 0 && bodyAt != std::string::npos && all.size() - bodyAt - 4 >= stallAfter) {
            stalled = true;
            std::this_thread::sleep_for(stall);
            next = Clock::now();
        }
        std::vector<char> buffer(piece);
        const ssize_t n = recv(fd, buffer.data(), buffer.size(), 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            r.orderly = n == 0;
            break;
        }
        all.append(buffer.data(), static_cast<size_t>(n));
        next += std::chrono::microseconds(1000000 * static_cast<int64_t>(n) / static_cast<int64_t>(rate));
        std::this_thread::sleep_until(next);
    }
    close(fd);
    const size_t at = all.find("\r\n\r\n");
    r.head = at == std::string::npos ? all : all.substr(0, at + 2);
    r.body = at == std::string::npos ? "" : all.substr(at + 4);
    return r;
}

/* The value of a header of a head ("" without). */
std::string headerOf(const std::string &head, const std::string &name)
{
    std::smatch m;
    if (!std::regex_search(head, m, std::regex("\r\n" + name + ": *([^\r]*)\r\n", std::regex::icase)))
        return "";
    return m[1].str();
}

/* The answer came whole: 200 with its length, every byte, in order. */
void expectWhole(const Read &r, const std::string &expected)
{
    EXPECT_EQ(r.head.substr(0, 12), "HTTP/1.1 200") << r.head;
    EXPECT_EQ(headerOf(r.head, "Content-Length"), std::to_string(expected.size())) << r.head;
    EXPECT_EQ(r.body.size(), expected.size());
    EXPECT_TRUE(r.body == expected);
    EXPECT_TRUE(r.orderly);
}

/* curl's exit status for the URL read at the rate (a limited link), its
 * body in *body. */
int curlRead(uint16_t port, const std::string &path, const std::string &rate, std::string *body,
             const std::function<void()> &meanwhile = {})
{
    const std::string out = "/tmp/zq_download_" + std::to_string(getpid()) + "_" + rate;
    const pid_t pid = fork();
    if (pid == 0) {
        const std::string url = "http://127.0.0.1:" + std::to_string(port) + path;
        execlp("curl", "curl", "-s", "-u", "alice:pw", "--limit-rate", rate.c_str(), "-o", out.c_str(), url.c_str(),
               nullptr);
        _exit(127);
    }
    if (meanwhile)
        meanwhile();
    int status = 0;
    waitpid(pid, &status, 0);
    *body = readFile(out);
    unlink(out.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class QvlDownloads : public QvlHost {
protected:
    QvlDownloads() : QvlHost(siteStores({})) {}

    void SetUp() override
    {
        QvlHost::SetUp();
        configure(modules());
        startWithAlice();
        const ZQ_Res_Handle alice = signedOn(u"alice", u"pw");
        mail = "From: Carol <carol@example.org>\r\nTo: alice@example.org\r\nSubject: The plans\r\n"
               "MIME-Version: 1.0\r\nContent-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
               "--b1\r\nContent-Type: text/plain\r\n\r\nThe plans, attached.\r\n"
               "--b1\r\nContent-Type: application/octet-stream\r\n"
               "Content-Disposition: attachment; filename=\"plans.bin\"\r\n"
               "Content-Transfer-Encoding: base64\r\n\r\n" +
               base64(attachment) + "--b1--\r\n";
        file_test::storeMail(alice, "plans", mail);
        stopEngine();
        defaultSite();
    }
    static std::string modules()
    {
        return "<database><file type='string' value='downloads.db'/></database>"
               "<users><admin_password type='wstring' value='secret'/></users>";
    }
    /* The configuration with the send time-out made secs. */
    void sendTimeout(int secs)
    {
        engineXml.insert(engineXml.find("</http>"),
                         "<send_timeout_secs type='int' value='" + std::to_string(secs) + "'/>");
        configure(modules());
        alertsToStandardError();
    }
    std::string request(const std::string &path) const
    {
        return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n" + std::string(kAlice) + "\r\n";
    }

    const std::string attachment = noise(6u << 20);
    std::string mail;
};

}  // namespace

/* A 6-MiB attachment and the whole stored mail, read steadily side by side
 * at 320 KiB/s and 640 KiB/s, arrive whole with their length, in order; so
 * through curl at 640 KiB/s. The send time-out is the default one, as the
 * users meet it: a machine's load pauses a reader for far less. */
TEST_F(QvlDownloads, ASteadySlowReaderGetsEveryByte)
{
    startHost();
    const struct {
        const char *what, *path;
        size_t rate;
    } cases[] = {
        {"the attachment at 320 KiB/s", "/personal/plans?part=0.2", 320 << 10},
        {"the attachment at 640 KiB/s", "/personal/plans?part=0.2", 640 << 10},
        {"the whole mail at 320 KiB/s", "/personal/plans?whole=1", 320 << 10},
        {"the whole mail at 640 KiB/s", "/personal/plans?whole=1", 640 << 10},
    };
    std::vector<Read> reads(std::size(cases));
    std::vector<std::thread> readers;
    for (size_t i = 0; i < std::size(cases); i++)
        readers.emplace_back([&, i] { reads[i] = readPaced(port, request(cases[i].path), cases[i].rate); });
    std::string curled;
    const int curlStatus = curlRead(port, "/personal/plans?part=0.2", "640k", &curled);
    for (std::thread &t : readers)
        t.join();
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].what);
        expectWhole(reads[i], strstr(cases[i].path, "whole") ? mail : attachment);
    }
    EXPECT_EQ(curlStatus, 0);
    EXPECT_TRUE(curled == attachment) << curled.size() << " bytes";
    stopHost();
}

/* A reader that stalls three times the send time-out (here 1 s), and curl
 * reading when the service stops, either get the whole answer or can tell
 * that they did not: the answer's length is there, and what ends short of
 * it is never the whole (curl fails). */
TEST_F(QvlDownloads, AnAnswerThatCannotBeFinishedIsToldFromAWholeOne)
{
    sendTimeout(1);
    startHost();
    for (const char *path : {"/personal/plans?part=0.2", "/personal/plans?whole=1"}) {
        SCOPED_TRACE(path);
        const std::string &expected = strstr(path, "whole") ? mail : attachment;
        const Read r = readPaced(port, request(path), 4 << 20, 256 << 10, std::chrono::seconds(3));
        EXPECT_EQ(headerOf(r.head, "Content-Length"), std::to_string(expected.size())) << r.head;
        if (r.body.size() == expected.size())
            EXPECT_TRUE(r.body == expected);
        else
            EXPECT_LT(r.body.size(), expected.size());
    }
    std::string curled;
    const int status = curlRead(port, "/personal/plans?part=0.2", "320k", &curled, [this] {
        std::this_thread::sleep_for(std::chrono::seconds(2));
        stopHost();
    });
    if (curled.size() != attachment.size())
        EXPECT_NE(status, 0) << curled.size() << " bytes";
    else
        EXPECT_TRUE(curled == attachment);
}

/* A 6-MiB attachment and the whole stored mail, read 256 KiB, then nothing
 * for 30 s (a phone in a tunnel), then the rest, arrive whole with their
 * length, in order, at the default send time-out; read as far, then
 * nothing for 90 s, the connection is lost, and visibly so: the answer
 * ends short of its length. The readers' receive buffers are small, so
 * that each stall holds the host's send; all four read side by side. */
TEST_F(QvlDownloads, AReaderThatStallsHalfAMinuteGetsEveryByte)
{
    startHost();
    const struct {
        const char *what, *path;
        int stallSecs;
        bool whole;
    } cases[] = {
        {"the attachment, 30 s", "/personal/plans?part=0.2", 30, true},
        {"the whole mail, 30 s", "/personal/plans?whole=1", 30, true},
        {"the attachment, 90 s", "/personal/plans?part=0.2", 90, false},
        {"the whole mail, 90 s", "/personal/plans?whole=1", 90, false},
    };
    std::vector<Read> reads(std::size(cases));
    std::vector<std::thread> readers;
    for (size_t i = 0; i < std::size(cases); i++)
        readers.emplace_back([&, i] {
            reads[i] = readPaced(port, request(cases[i].path), 4 << 20, 256 << 10,
                                 std::chrono::seconds(cases[i].stallSecs), 64 << 10);
        });
    for (std::thread &t : readers)
        t.join();
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].what);
        const std::string &expected = strstr(cases[i].path, "whole") ? mail : attachment;
        if (cases[i].whole) {
            expectWhole(reads[i], expected);
            continue;
        }
        EXPECT_EQ(headerOf(reads[i].head, "Content-Length"), std::to_string(expected.size())) << reads[i].head;
        EXPECT_LT(reads[i].body.size(), expected.size());
        EXPECT_TRUE(reads[i].body == expected.substr(0, reads[i].body.size()));
    }
    stopHost();
}
