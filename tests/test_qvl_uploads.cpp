/* Forms and their uploads against the running host ("qvl -d" with the
 * stores, the database module, the scripting module, the default site and
 * a page of the test's own), met by real sockets: storing the uploads of a
 * form holds up nobody else, the form bodies held at once are bounded in
 * all and per user, a body that stops coming is ended while steady ones go
 * on, URL-encoded forms are read whole, a refused form gives the page's
 * script void while its answer stays the refusal, imports on slow links,
 * longer than a session lasts, are imported whole, and under a real
 * descriptor limit slow readers of a large shared file leave the service
 * waiting, not spinning, and uploads beside them taken or answered 503. */
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "qvl_host.h"
#include "zq_file.h"

namespace {

using namespace store_test;
using namespace http_client;
using Clock = std::chrono::steady_clock;

const char kAdmin[] = "Authorization: Basic QWRtaW5pc3RyYXRvcjpzZWNyZXQ=\r\n"; /* Administrator:secret */
const char kAlice[] = "Authorization: Basic YWxpY2U6cHc=\r\n";                 /* alice:pw */
const char kBob[] = "Authorization: Basic Ym9iOnB3\r\n";                       /* bob:pw */

/* The test's own pages: /probe/form reads its form and tells what it got
 * ("void", or the number of fields), /probe/last tells what the last form
 * gave, and /probe/comment stores the form's comment (as UTF-8) in the
 * user's stored file "comment" (in place of an earlier one) and tells its
 * length; /probe/cut writes 200,000 characters, then, asked "?fail",
 * fails; /probe/big writes 8,000,000 characters, more than the system
 * holds for a connection whose reader does not take them. */
const char kProbe[] = R"(var lastForm = "none";
function answer(http, text) {
    http.response.code = 200;
    http.response.message = "OK";
    http.response.content_type = "text/plain";
    http.response.write(text + "\n");
}
function formProbe(http, session) {
    var form = http.request.formdata();
    lastForm = form === undefined ? "void" : "fields " + Object.keys(form).length;
    answer(http, lastForm);
}
function lastProbe(http, session) {
    answer(http, lastForm);
}
function commentProbe(http, session) {
    var form = http.request.formdata() || {};
    var comment = String(form.comment === undefined ? "" : form.comment);
    var earlier = File.find("comment");
    if (earlier)
        earlier.done(File.DELETE);
    var file = File.create("comment");
    file.mime_type = "text/plain";
    file.write(unescape(encodeURIComponent(comment)));
    file.done(File.COMMIT);
    answer(http, "stored " + comment.length);
}
function cutProbe(http, session) {
    http.response.code = 200;
    http.response.content_type = "text/plain";
    http.response.write(new Array(200001).join("<"));
    if (String(http.request.search || "").indexOf("fail") >= 0)
        throw new Error("failed in the middle of the answer");
}
function bigProbe(http, session) {
    http.response.code = 200;
    http.response.content_type = "text/plain";
    var part = new Array(200001).join("<");
    for (var i = 0; i < 40; i++)
        http.response.write(part);
}
new HTTPHandler("", "/probe/form", formProbe);
new HTTPHandler("", "/probe/big", bigProbe);
new HTTPHandler("", "/probe/cut", cutProbe);
new HTTPHandler("", "/probe/last", lastProbe);
new HTTPHandler("", "/probe/comment", commentProbe);
)";

/* 2000 Cyrillic letters. */
std::string cyrillic(size_t letters)
{
    static const char *kLetters[] = {"\xD0\x96", "\xD0\xAF", "\xD0\xB1", "\xD1\x8E"}; /* Ж Я б ю */
    std::string s;
    for (size_t i = 0; i < letters; i++)
        s += kLetters[i % 4];
    return s;
}

std::string urlEncoded(const std::string &s)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s)
        out += isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string{'%', hex[c >> 4], hex[c & 15]};
    return out;
}

class QvlUploads : public QvlHost {
protected:
    explicit QvlUploads(const std::vector<std::string> &stores = {}) : QvlHost(siteStores(stores)) {}

    void SetUp() override
    {
        QvlHost::SetUp();
        configure(modules());
        const ZQ_Res_Handle admin = startWithAlice();
        addUser(admin, u"bob", u"pw");
        addUser(admin, u"carol", u"pw");
        addUser(admin, u"dave", u"pw");
        stopEngine();
        std::ofstream(dir / "shared" / "empty.txt");
        defaultSite();
        std::ofstream(dir / "js" / "probe.js") << kProbe;
    }

    static std::string modules()
    {
        return "<database><file type='string' value='uploads.db'/></database>"
               "<users><admin_password type='wstring' value='secret'/></users>";
    }
    /* The configuration with more settings under /engine/http. */
    void configureHttp(const std::string &more)
    {
        engineXml.insert(engineXml.find("</http>"), more);
        configure(modules());
        alertsToStandardError();
    }

    /* Headers of a request from the service's own pages, signed on with
     * the header line of the credentials (Basic, or a session's cookie). */
    std::string own(const std::string &credentials) const
    {
        const std::string at = "127.0.0.1:" + std::to_string(port);
        return "Host: " + at + "\r\nOrigin: http://" + at + "\r\nReferer: http://" + at + "/page\r\n" + credentials;
    }
    /* The cookie line of a session alice signed on in: many requests at
     * once in one session, as a browser sends them. */
    std::string aliceSession()
    {
        std::string cookie = header(get("/probe/last", kAlice), "Set-Cookie");
        cookie = cookie.substr(0, cookie.find(';'));
        EXPECT_EQ(cookie.rfind("VKSE=", 0), 0u) << cookie;
        return "Cookie: " + cookie + "\r\n";
    }
    /* A multipart form of file fields (name, content); its head and body. */
    static std::string multipart(const std::vector<std::pair<std::string, std::string>> &files)
    {
        std::string form;
        for (const auto &f : files)
            form += "--XyZ\r\nContent-Disposition: form-data; name=\"" + f.first + "\"; filename=\"" + f.first +
                    ".bin\"\r\nContent-Type: application/octet-stream\r\n\r\n" + f.second + "\r\n";
        return form + "--XyZ--\r\n";
    }
    std::string head(const std::string &path, const std::string &credentials, const std::string &type,
                     size_t length) const
    {
        return "POST " + path + " HTTP/1.1\r\n" + own(credentials) + "Content-Type: " + type +
               "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n";
    }
    std::string uploadRequest(const std::string &body, const std::string &credentials = kAlice) const
    {
        return head("/probe/form", credentials, "multipart/form-data; boundary=XyZ", body.size()) + body;
    }

    /* The request sent (patiently: the answer of a large form may take a
     * while on a busy machine); what came back. */
    std::string request(const std::string &r)
    {
        int fd = connectTo(port, kPatience);
        std::string answer;
        if (fd >= 0 && sendAll(fd, r))
            answer = readAll(fd);
        if (fd >= 0)
            close(fd);
        return answer;
    }

    /* Seconds a client of sendPaced waits for each read of its answer. */
    time_t answerPatience = kPatience;
    /* Sends the head, then filler bytes in pieces of piece bytes, one
     * piece every gap (0: as fast as the host takes them), then the tail,
     * until the host answers or ends the connection (or, with within, until
     * that much time went); the answer, in *sent the filler bytes that
     * went, and in *ended whether the host answered or ended the connection
     * before the filler went. */
    std::string sendPaced(const std::string &start, size_t filler, const std::string &tail, size_t piece,
                          std::chrono::microseconds gap, size_t *sent = nullptr,
                          std::chrono::seconds within = std::chrono::seconds(0), bool *ended = nullptr)
    {
        int fd = connectTo(port, answerPatience);
        if (fd < 0)
            return "";
        size_t done = 0;
        bool ok = sendAll(fd, start), answered = false;
        const std::string chunk(piece, 'x');
        const auto begun = Clock::now();
        auto next = begun;
        while (ok && done < filler && (within.count() == 0 || Clock::now() - begun < within)) {
            pollfd p{fd, POLLIN, 0};
            if (poll(&p, 1, 0) > 0) {
                answered = true;
                break;
            }
            const size_t n = std::min(piece, filler - done);
            ok = ::send(fd, chunk.data(), n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
            if (ok)
                done += n;
            if (gap.count() > 0) {
                next += gap;
                std::this_thread::sleep_until(next);
            }
        }
        if (ok && done == filler)
            sendAll(fd, tail);
        if (ended != nullptr)
            *ended = answered || !ok;
        const std::string answer = ok || answered ? readAll(fd) : std::string();
        close(fd);
        if (sent != nullptr)
            *sent = done;
        return answer;
    }
    /* The head and the first bytes of a form with one upload whose content
     * is filler bytes, and the bytes after them. */
    std::string uploadStart(size_t filler, const std::string &credentials = kAlice) const
    {
        return head("/probe/form", credentials, "multipart/form-data; boundary=XyZ",
                    kPartHead.size() + filler + kPartTail.size()) +
               kPartHead;
    }
    const std::string kPartHead = "--XyZ\r\nContent-Disposition: form-data; name=\"f\"; filename=\"f.bin\"\r\n"
                                  "Content-Type: application/octet-stream\r\n\r\n";
    const std::string kPartTail = "\r\n--XyZ--\r\n";

    /* The names of a user's stored files (the host stopped). */
    std::vector<std::string> storedFiles(const std::u16string &user, const ZQ_WCHAR *password)
    {
        startEngine(false);
        const ZQ_Res_Handle h = signedOn(user, password);
        std::vector<std::string> names;
        std::string key;
        for (uint32_t mode = ZQ_ENGINE_FIND_FIRST;; mode = ZQ_ENGINE_FIND_NEXT) {
            const char *name = nullptr;
            ZQ_Res_Handle f{0, 0};
            if (ZQ_Engine_FileFind(h, nullptr, key.empty() ? nullptr : key.c_str(), mode, nullptr, &name, nullptr,
                                   &f) != ZQ_RSNoError)
                break;
            key = name;
            names.push_back(key);
            ZQ_Engine_FileRelease(f, ZQ_ENGINE_RELEASE_ABANDON);
        }
        stopEngine();
        return names;
    }
    /* The content of alice's stored file (the host stopped). */
    std::string storedContent(const char *key)
    {
        startEngine(false);
        const ZQ_Res_Handle h = signedOn(u"alice", u"pw");
        ZQ_Res_Handle f{0, 0};
        std::string content;
        if (ZQ_Engine_FileFind(h, nullptr, key, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &f) ==
            ZQ_RSNoError) {
            char buffer[4096];
            uint32_t got = 0;
            while (ZQ_Engine_FileRead(f, sizeof buffer, buffer, &got) == ZQ_RSNoError && got > 0)
                content.append(buffer, got);
            ZQ_Engine_FileRelease(f, ZQ_ENGINE_RELEASE_ABANDON);
        }
        stopEngine();
        return content;
    }

    /* Bytes of the deleted files in the system's temporary folder that the
     * host holds open (its spooled form bodies). */
    uint64_t spooledBytes() const
    {
        const std::string fds = "/proc/" + std::to_string(host) + "/fd";
        uint64_t total = 0;
        DIR *d = opendir(fds.c_str());
        if (d == nullptr)
            return 0;
        while (const dirent *e = readdir(d)) {
            const std::string fd = fds + "/" + e->d_name;
            char target[512];
            const ssize_t n = readlink(fd.c_str(), target, sizeof target - 1);
            if (n <= 0)
                continue;
            const std::string t(target, static_cast<size_t>(n));
            struct stat st;
            if (t.rfind("/tmp/", 0) == 0 && t.size() > 10 && t.compare(t.size() - 10, 10, " (deleted)") == 0 &&
                stat(fd.c_str(), &st) == 0 && S_ISREG(st.st_mode))
                total += static_cast<uint64_t>(st.st_size);
        }
        closedir(d);
        return total;
    }
};

/* Requests for a shared file, one after the other, made while a loop posts
 * the form again and again (the first once the first form is sent): each
 * is answered 200 while the loop goes on, and each form is answered 200
 * with the fields it has. */
void probedBeside(uint16_t port, const std::string &form, int probes, const std::string &fields)
{
    std::atomic<bool> stop{false}, sent{false};
    std::atomic<int> forms{0};
    std::vector<std::string> answers;
    std::thread loop([&] {
        while (!stop) {
            int fd = connectTo(port, 120);
            if (fd < 0)
                break;
            if (sendAll(fd, form)) {
                sent = true;
                answers.push_back(readAll(fd));
            }
            close(fd);
            forms++;
        }
        sent = true;
    });
    while (!sent)
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    int besideForms = 0;
    for (int i = 0; i < probes; i++) {
        int fd = connectTo(port, 120);
        std::string r;
        if (fd >= 0 && sendAll(fd, "GET /shared/empty.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
            r = readAll(fd);
        if (fd >= 0)
            close(fd);
        EXPECT_EQ(r.size() > 12 ? r.substr(9, 3) : r, "200");
        besideForms += r.size() > 12 && r.substr(9, 3) == "200";
    }
    stop = true;
    loop.join();
    EXPECT_EQ(besideForms, probes);
    EXPECT_GT(forms.load(), 0);
    for (const std::string &a : answers) {
        EXPECT_EQ(a.size() > 12 ? a.substr(9, 3) : a, "200") << a.substr(0, 300);
        EXPECT_EQ(a.substr(a.find("\r\n\r\n") + 4), fields) << a.substr(0, 300);
    }
}

/* Probes are answered while a loop posts forms of 120 one-byte uploads,
 * as beside forms of one upload of the same size, and every form is read
 * whole. No upload is left afterwards. */
TEST_F(QvlUploads, StoringManyUploadsHoldsNoOneUp)
{
    configureHttp("<form_fields_max type='int' value='130'/>");
    startHost();
    std::vector<std::pair<std::string, std::string>> many;
    for (int i = 0; i < 120; i++)
        many.push_back({"f" + std::to_string(i), "x"});
    const std::string manyBody = multipart(many);
    const std::string oneEmpty = multipart({{"f0", ""}});
    const std::string oneBody = multipart({{"f0", std::string(manyBody.size() - oneEmpty.size(), 'x')}});
    ASSERT_EQ(oneBody.size(), manyBody.size());
    probedBeside(port, uploadRequest(oneBody), 25, "fields 1\n");
    probedBeside(port, uploadRequest(manyBody), 25, "fields 120\n");
    stopHost();
    EXPECT_EQ(storedFiles(u"alice", u"pw"), std::vector<std::string>{});
}

/* The uploads a page did not keep go after its answer even when the
 * session they came with ends meanwhile: here the user may hold one
 * signed-on session, and her next sign-on, sent as soon as the form's
 * answer is in, pushes the form's session out while its uploads are being
 * removed. */
TEST_F(QvlUploads, UploadsGoAfterTheirSessionEnded)
{
    configureHttp("<sessions_per_user_max type='int' value='1'/>");
    startHost();
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 100; i++)
        files.push_back({"f" + std::to_string(i), "x"});
    const std::string r = request(uploadRequest(multipart(files)));
    EXPECT_EQ(body(r), "fields 100\n") << r.substr(0, 300);
    EXPECT_EQ(body(get("/probe/last", kAlice)), "fields 100\n");
    stopHost();
    EXPECT_EQ(storedFiles(u"alice", u"pw"), std::vector<std::string>{});
}

/* Forty concurrent uploads of 15 MiB of one user, beside one of 20 MiB:
 * the spooled bodies never take more than the user's bound (64 MiB, well
 * within the 256 MiB of all), the 20 MiB one gets 413 and the others 200,
 * or 503 with a Retry-After and the reason when their bytes find the room
 * taken. */
TEST_F(QvlUploads, FortyConcurrentLargeUploadsHoldAtMostTheirBound)
{
    configureHttp("");
    startHost();
    /* Pages waiting in their scripts go on newest first (a page goes on
     * once every page that entered its script after it has left it): the
     * first upload sent whole may be answered only after the forty others'
     * pages, which take minutes in all on two busy cores with the
     * sanitizers. */
    answerPatience = 4 * kPatience;
    constexpr size_t kUpload = 15u << 20;
    std::atomic<bool> stop{false};
    std::atomic<uint64_t> most{0};
    std::thread sampler([&] {
        while (!stop) {
            const uint64_t now = spooledBytes();
            if (now > most)
                most = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const std::string session = aliceSession();
    std::vector<std::string> answers(41);
    std::vector<std::thread> clients;
    for (size_t i = 0; i < answers.size(); i++)
        clients.emplace_back([&, i] {
            const size_t filler = i == 40 ? (20u << 20) : kUpload;
            answers[i] =
                sendPaced(uploadStart(filler, session), filler, kPartTail, 64 << 10, std::chrono::microseconds(0));
        });
    for (std::thread &c : clients)
        c.join();
    stop = true;
    sampler.join();
    EXPECT_GT(most.load(), 0u) << "nothing was seen spooled";
    EXPECT_LE(most.load(), uint64_t{64} << 20);
    int ok = 0, later = 0;
    for (size_t i = 0; i < 40; i++) {
        const std::string c = code(answers[i]);
        if (c == "200") {
            EXPECT_EQ(body(answers[i]), "fields 1\n");
            ok++;
        } else {
            later++;
            EXPECT_EQ(c, "503") << answers[i].substr(0, 300);
            EXPECT_EQ(header(answers[i], "Retry-After"), "5");
            EXPECT_TRUE(has(answers[i], "Your other forms still being read take the room")) << answers[i];
        }
    }
    EXPECT_GT(ok, 0);
    EXPECT_EQ(ok + later, 40);
    EXPECT_EQ(code(answers[40]), "413") << answers[40].substr(0, 300);
    EXPECT_TRUE(has(answers[40], "The form is larger than the 16777216 bytes a form may have.")) << answers[40];
    stopHost();
    EXPECT_EQ(storedFiles(u"alice", u"pw"), std::vector<std::string>{});
}

/* The bounds in all and per user, made small: a form that alone is larger
 * than a user's bound gets 413 at once; while alice's first form is being
 * sent (half of it came) her second gets 503 once its bytes would take her
 * room, and bob's 503 once its bytes would take all the room; once hers is
 * done both go. */
TEST_F(QvlUploads, FormBodiesAreBoundedInAllAndPerUser)
{
    configureHttp("<form_bodies_max_bytes type='int' value='2200000'/>"
                  "<form_bodies_user_max_bytes type='int' value='2000000'/>");
    startHost();
    const std::string body = multipart({{"f", std::string(1500000, 'a')}});
    const std::string larger = multipart({{"f", std::string(1600000, 'b')}});
    const std::string alone = request(uploadRequest(multipart({{"f", std::string(2100000, 'c')}})));
    EXPECT_EQ(code(alone), "413") << alone.substr(0, 300);
    EXPECT_TRUE(has(alone, "larger than the 2000000 bytes the service reads of one user's forms at once")) << alone;
    /* Alice's first form: the head and half the body, the rest once the
     * host is seen spooling it. */
    const std::string first = uploadRequest(body);
    int fd = connectTo(port, kPatience);
    ASSERT_GE(fd, 0);
    const size_t half = first.size() - body.size() / 2;
    ASSERT_TRUE(sendAll(fd, first.substr(0, half)));
    const auto deadline = Clock::now() + std::chrono::seconds(kPatience);
    const uint64_t came = half - (first.size() - body.size());
    /* All of it read (the spool may buffer a few KiB). */
    while (spooledBytes() + 16384 < came && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GE(spooledBytes() + 16384, came);
    const std::string second = request(uploadRequest(body));
    std::string others;
    EXPECT_EQ(code(second), "503") << second.substr(0, 300);
    EXPECT_EQ(header(second, "Retry-After"), "5");
    EXPECT_TRUE(has(second, "Your other forms still being read")) << second;
    others = request(uploadRequest(larger, kBob));
    EXPECT_EQ(code(others), "503") << others.substr(0, 300);
    EXPECT_TRUE(has(others, "The forms being read take all the room")) << others;
    ASSERT_TRUE(sendAll(fd, first.substr(half)));
    EXPECT_EQ(code(readAll(fd)), "200");
    close(fd);
    EXPECT_EQ(code(request(uploadRequest(body))), "200");
    EXPECT_EQ(code(request(uploadRequest(larger, kBob))), "200");
    stopHost();
}

/* A body that trickles (a byte every half second) is ended with 408 long
 * before it is all sent; forty steady senders at about 1 MiB/s each, more
 * than the host may read at once, are all read to their end. */
TEST_F(QvlUploads, AStalledBodyEndsAndSteadyOnesGoOn)
{
    configureHttp("<form_fields_max type='int' value='130'/>");
    startHost();
    size_t sent = 0;
    const auto started = Clock::now();
    const std::string trickled = sendPaced(head("/probe/form", kAlice, "application/x-www-form-urlencoded", 1000), 1000,
                                           "", 1, std::chrono::milliseconds(500), &sent);
    EXPECT_EQ(code(trickled), "408") << trickled.substr(0, 300);
    EXPECT_TRUE(has(trickled, "The form stopped arriving")) << trickled;
    EXPECT_LT(sent, 100u);
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(60));

    /* 16 KiB every 1/64 s. */
    const std::string session = aliceSession();
    std::vector<std::string> answers(40);
    std::vector<std::thread> senders;
    for (size_t i = 0; i < answers.size(); i++)
        senders.emplace_back([&, i] {
            answers[i] = sendPaced(uploadStart(1u << 20, session), 1u << 20, kPartTail, 16 << 10,
                                   std::chrono::microseconds(15625));
        });
    for (std::thread &s : senders)
        s.join();
    for (const std::string &a : answers) {
        EXPECT_EQ(code(a), "200") << a.substr(0, 300);
        EXPECT_EQ(body(a), "fields 1\n");
    }
    stopHost();
}

/* A URL-encoded form is read up to the bounds of a multipart one: a
 * comment of 2000 Cyrillic letters (12 000 bytes URL-encoded) is stored
 * whole, as it is from a multipart form; a body over 16 MiB gets 413. On
 * the site, a comment longer than a contact takes is refused with that
 * reason, and one that fits in a form of more than 1 KiB is stored. */
TEST_F(QvlUploads, UrlEncodedFormsAreReadWhole)
{
    configureHttp("");
    startHost();
    const std::string comment = cyrillic(2000);
    const std::string form = "name=x&comment=" + urlEncoded(comment);
    ASSERT_GT(form.size(), 12000u);
    std::string r = request(head("/probe/comment", kAlice, "application/x-www-form-urlencoded", form.size()) + form);
    EXPECT_EQ(body(r), "stored 2000\n") << r.substr(0, 300);
    const std::string multi = "--XyZ\r\nContent-Disposition: form-data; name=\"comment\"\r\n"
                              "Content-Type: text/plain; charset=UTF-8\r\n\r\n" +
                              comment + "\r\n--XyZ--\r\n";
    r = request(head("/probe/comment", kAlice, "multipart/form-data; boundary=XyZ", multi.size()) + multi);
    EXPECT_EQ(body(r), "stored 2000\n") << r.substr(0, 300);
    r = request(head("/probe/form", kAlice, "application/x-www-form-urlencoded", (16u << 20) + 1) + "a=b");
    EXPECT_EQ(code(r), "413") << r.substr(0, 300);

    /* The site's contacts. */
    const std::string alice = kAlice;
    const std::string names = "op=add&name=" + urlEncoded("Иван") + "&first_name=" + urlEncoded(cyrillic(60));
    r = post(alice, "/contacts", names + "&comment=" + urlEncoded(cyrillic(200)));
    EXPECT_EQ(message(r), "Not done: Comment is too long") << r.substr(0, 600);
    const std::string fits = names + "&comment=" + urlEncoded(cyrillic(120));
    ASSERT_GT(fits.size(), 1024u);
    r = post(alice, "/contacts", fits);
    EXPECT_EQ(message(r), "Contact added.") << r.substr(0, 600);
    stopHost();
    EXPECT_EQ(storedContent("comment"), comment);
}

/* A refused form (more fields than allowed) keeps its 413 and the reason,
 * whatever the page writes, and the page's script gets void rather than
 * an exception: it goes on and notes what it got. */
TEST_F(QvlUploads, ARefusedFormGivesTheScriptVoid)
{
    configureHttp("<form_fields_max type='int' value='3'/>");
    startHost();
    const std::string admin = kAdmin;
    struct Case {
        std::string request, status, reason, last;
    } cases[] = {
        {uploadRequest(multipart({{"a", "1"}, {"b", "2"}, {"c", "3"}, {"d", "4"}})), "413",
         "The form has more than 3 fields.", "void"},
        {uploadRequest(multipart({{"a", "1"}})), "200", "fields 1", "fields 1"},
        {"GET /probe/form?a=1&b=2&c=3&d=4 HTTP/1.1\r\n" + own(kAlice) + "\r\n", "413",
         "The form has more than 3 fields.", "void"},
        {head("/probe/form", kAlice, "application/x-www-form-urlencoded", (16u << 20) + 5), "413",
         "The form is larger than the 16777216 bytes a form may have.", "void"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(&c - cases);
        const std::string r = request(c.request);
        EXPECT_EQ(code(r), c.status) << r.substr(0, 300);
        EXPECT_TRUE(has(body(r), c.reason)) << r;
        EXPECT_EQ(body(get("/probe/last", admin)), c.last + "\n");
    }
    stopHost();
}

}  // namespace

namespace {

/* Sends the request in pieces, as long as no answer has come (a refusal
 * may come before the whole body went), and reads the answer. */
std::string exchangeEarly(uint16_t port, const std::string &request)
{
    int fd = connectTo(port, 120);
    if (fd < 0)
        return "";
    constexpr size_t kPiece = 64 << 10;
    for (size_t at = 0; at < request.size();) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 0) > 0)
            break;
        const ssize_t n = ::send(fd, request.data() + at, std::min(kPiece, request.size() - at), MSG_NOSIGNAL);
        if (n <= 0)
            break;
        at += static_cast<size_t>(n);
    }
    const std::string answer = readAll(fd);
    close(fd);
    return answer;
}

/* Probes (requests for a shared file, one after the other) while the
 * request is sent and answered, the first as soon as the sending starts:
 * how many were answered 200, and how many made; its answer in *answer. */
std::pair<int, int> probesWhile(uint16_t port, const std::string &request, std::string *answer)
{
    std::atomic<bool> done{false};
    std::thread sender([&] {
        *answer = exchangeEarly(port, request);
        done = true;
    });
    int answered = 0, made = 0;
    do {
        int fd = connectTo(port, 120);
        std::string r;
        if (fd >= 0 && sendAll(fd, "GET /shared/empty.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
            r = readAll(fd);
        if (fd >= 0)
            close(fd);
        made++;
        answered += r.size() > 12 && r.substr(9, 3) == "200";
    } while (!done);
    sender.join();
    return {answered, made};
}

}  // namespace

/* A page that fails in the middle of its answer (an answer without a
 * length, which ends with the connection) has its connection reset: the
 * client sees the answer cut off, never an orderly end that would pass for
 * the whole answer; the same page that does not fail ends in order. */
TEST_F(QvlUploads, AnAnswerCutShortIsNeverTakenForWhole)
{
    configureHttp("");
    startHost();
    for (const bool fail : {false, true}) {
        SCOPED_TRACE(fail);
        int fd = connectTo(port, kPatience);
        ASSERT_GE(fd, 0);
        ASSERT_TRUE(sendAll(fd, std::string("GET /probe/cut") + (fail ? "?fail" : "") + " HTTP/1.1\r\n" +
                                    own(kAlice) + "\r\n"));
        /* Read slowly enough for the end to come while bytes still wait. */
        std::string got;
        int error = 0;
        for (;;) {
            char buffer[4096];
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                error = n < 0 ? errno : 0;
                break;
            }
            got.append(buffer, static_cast<size_t>(n));
            if (got.size() < 8192)
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        close(fd);
        if (fail) {
            EXPECT_EQ(error, ECONNRESET) << got.size() << " bytes, then " << strerror(error);
        } else {
            EXPECT_EQ(error, 0) << strerror(error);
            EXPECT_EQ(body(got), std::string(200000, '<'));
        }
    }
    stopHost();
}

/* A text value of 15.9 MiB of quotes (URL-encoded, by its Content-Length,
 * and multipart, as it comes) is refused with 413 and the reason, the
 * page's script getting void, while probes beside it are answered, as
 * beside the same bytes as an upload (which is taken). Text values of 2 MiB
 * are stored whole. */
TEST_F(QvlUploads, TextValuesAreBoundedInAll)
{
    configureHttp("");
    startHost();
    const size_t n = (16u << 20) - (100u << 10);
    const std::string quotes(n, '"');
    const std::string url = "comment=" + quotes;
    const std::string multi =
        "--XyZ\r\nContent-Disposition: form-data; name=\"comment\"\r\n\r\n" + quotes + "\r\n--XyZ--\r\n";
    const std::string reason = "The form's text fields are larger than the 2621440 bytes the text of a form may have.";
    const std::string admin = kAdmin;
    struct Case {
        const char *what;
        std::string request;
    } cases[] = {
        {"URL-encoded", head("/probe/form", kAlice, "application/x-www-form-urlencoded", url.size()) + url},
        {"multipart", head("/probe/form", kAlice, "multipart/form-data; boundary=XyZ", multi.size()) + multi},
    };
    const std::string file = uploadRequest(multipart({{"f", quotes}}));
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        std::string answer;
        std::pair<int, int> probes = probesWhile(port, file, &answer);
        EXPECT_EQ(probes.first, probes.second);
        EXPECT_EQ(body(answer), "fields 1\n") << answer.substr(0, 300);
        probes = probesWhile(port, c.request, &answer);
        EXPECT_EQ(probes.first, probes.second);
        EXPECT_EQ(code(answer), "413") << answer.substr(0, 300);
        EXPECT_TRUE(has(body(answer), reason)) << answer.substr(0, 300);
        EXPECT_EQ(body(get("/probe/last", admin)), "void\n");
    }
    const std::string fits(2u << 20, 'x');
    const std::string form = "comment=" + fits;
    const std::string r = request(head("/probe/comment", kAlice, "application/x-www-form-urlencoded", form.size()) + form);
    EXPECT_EQ(body(r), "stored " + std::to_string(fits.size()) + "\n") << r.substr(0, 300);
    stopHost();
}

/* Four users sending four bodies each, slowly but above the pace, hold
 * only the room of the bytes that came: another user's form is answered
 * meanwhile. The
 * bounds are those of the defaults (16 bodies of 16 MiB declared would
 * take all of the 256 MiB). */
TEST_F(QvlUploads, SlowSendersLeaveOthersTheirForms)
{
    configureHttp("");
    startHost();
    const std::string users[] = {kAlice, kBob, "Authorization: Basic Y2Fyb2w6cHc=\r\n", /* carol:pw */
                                 "Authorization: Basic ZGF2ZTpwdw==\r\n"};                /* dave:pw */
    constexpr size_t kDeclared = (16u << 20) - 4096;
    std::atomic<bool> stop{false};
    std::atomic<int> open{0};
    std::vector<std::thread> slow;
    for (const std::string &user : users)
        for (int i = 0; i < 4; i++)
            slow.emplace_back([&, user] {
                int fd = connectTo(port, kPatience);
                if (fd < 0)
                    return;
                const std::string start = uploadStart(kDeclared, user);
                bool ok = sendAll(fd, start);
                open++;
                /* 1.5 KiB a second, in pieces of 150 bytes. */
                const std::string piece(150, 'x');
                auto next = Clock::now();
                while (ok && !stop) {
                    pollfd p{fd, POLLIN, 0};
                    if (poll(&p, 1, 0) > 0)
                        break;
                    ok = ::send(fd, piece.data(), piece.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(piece.size());
                    next += std::chrono::milliseconds(100);
                    std::this_thread::sleep_until(next);
                }
                close(fd);
            });
    while (open < 16)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const std::string form = multipart({{"f", std::string(1u << 20, 'y')}});
    for (int i = 0; i < 3; i++) {
        const std::string r = request(head("/probe/form", kAdmin, "multipart/form-data; boundary=XyZ", form.size()) +
                                      form);
        EXPECT_EQ(code(r), "200") << r.substr(0, 300);
    }
    stop = true;
    for (std::thread &t : slow)
        t.join();
    stopHost();
}

/* A body that keeps coming, but below the pace (body_min_bytes_per_sec,
 * 500 by default, on average after a grace of 5 s), is ended with 408 once
 * its average falls below: 100 and 300 bytes a second, in pieces of a
 * tenth of that every 100 ms, end after some 6 and 12.5 s. */
TEST_F(QvlUploads, ATrickleBelowThePaceIsEnded)
{
    configureHttp("");
    startHost();
    for (size_t rate : {100u, 300u}) {
        SCOPED_TRACE(rate);
        size_t sent = 0;
        const size_t filler = 200000;
        const std::string r = sendPaced(uploadStart(filler), filler, kPartTail, rate / 10,
                                        std::chrono::milliseconds(100), &sent);
        EXPECT_EQ(code(r), "408") << r.substr(0, 300);
        EXPECT_TRUE(has(r, "The form stopped arriving")) << r;
        /* Never twice the bytes of the time it may take. */
        EXPECT_LT(sent, 2 * rate * (5 * 500 / (500 - rate)));
    }
    stopHost();
}

/* Bodies that keep the default pace on average are taken, each on its
 * own: a steady 1,000 bytes a second, and 4 KB/s with a stall of 4 s every
 * 10 s (2.4 KB/s on average), sent side by side. */
TEST_F(QvlUploads, BodiesOnThePaceOnAverageAreTaken)
{
    configureHttp("");
    startHost();
    const struct {
        const char *what;
        size_t filler, perTenth;
        int stallEvery, stall; /* tenths of a second */
    } cases[] = {
        {"1,000 B/s", 16000, 100, 0, 0},
        {"4 KB/s, 4-s stalls every 10 s", 32000, 400, 100, 40},
    };
    std::vector<std::string> answers(std::size(cases));
    std::vector<std::thread> senders;
    for (size_t i = 0; i < std::size(cases); i++)
        senders.emplace_back([&, i] {
            const auto &c = cases[i];
            int fd = connectTo(port, kPatience);
            if (fd < 0)
                return;
            bool ok = sendAll(fd, uploadStart(c.filler));
            const std::string piece(c.perTenth, 'x');
            auto next = Clock::now();
            for (size_t done = 0, tenth = 0; ok && done < c.filler; tenth++) {
                next += std::chrono::milliseconds(100);
                if (c.stallEvery != 0 && static_cast<int>(tenth % c.stallEvery) >= c.stallEvery - c.stall) {
                    std::this_thread::sleep_until(next);
                    continue;
                }
                const size_t n = std::min(piece.size(), c.filler - done);
                ok = ::send(fd, piece.data(), n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
                done += n;
                std::this_thread::sleep_until(next);
            }
            if (ok)
                sendAll(fd, kPartTail);
            answers[i] = readAll(fd);
            close(fd);
        });
    for (std::thread &t : senders)
        t.join();
    stopHost();
    for (size_t i = 0; i < std::size(cases); i++) {
        EXPECT_EQ(code(answers[i]), "200") << cases[i].what << "\n" << answers[i].substr(0, 300);
        EXPECT_EQ(body(answers[i]), "fields 1\n") << cases[i].what;
    }
}

/* Every body below the pace ends, from its arrival, however many others
 * are read meanwhile and whether or not its page reads it: one user's 8
 * bodies at 300 bytes a second; one at 250 bytes a second, and one of a
 * byte every 3 s, each sent before 15 at 1,500 bytes a second of four users
 * (which are taken), whose pages, started later, go first. Each slow one is
 * answered 408, or its connection ended while its page did not read, long
 * before it is all sent (within 60 s and 120 s as sent), and while the
 * others are still being sent. */
TEST_F(QvlUploads, EachBodyIsHeldToThePaceOnItsOwn)
{
    const std::string users[] = {kAlice, kBob, "Authorization: Basic Y2Fyb2w6cHc=\r\n", /* carol:pw */
                                 "Authorization: Basic ZGF2ZTpwdw==\r\n"};                /* dave:pw */
    const struct {
        const char *what;
        size_t slow, slowPiece, slowGapMs, others;
        int within; /* seconds */
    } cases[] = {
        {"8 at 300 B/s", 8, 30, 100, 0, 60},
        {"250 B/s before 15 at 1,500 B/s", 1, 25, 100, 15, 60},
        {"a byte every 3 s before 15 at 1,500 B/s", 1, 1, 3000, 15, 120},
    };
    configureHttp("");
    startHost();
    const std::string session = aliceSession();
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        /* The others take 30 s each. */
        const size_t slowFiller = 200000, othersFiller = 45000;
        const size_t count = c.slow + c.others;
        std::vector<std::string> answers(count);
        std::vector<size_t> sent(count);
        std::vector<char> ended(count);
        std::vector<int> othersOpenThen(count);
        std::atomic<int> othersOpen{static_cast<int>(c.others)};
        std::vector<std::thread> senders;
        for (size_t i = 0; i < count; i++) {
            senders.emplace_back([&, i] {
                const bool slow = i < c.slow;
                const std::string who = c.others == 0 ? session : users[i % 4];
                bool end = false;
                if (slow) {
                    answers[i] = sendPaced(uploadStart(slowFiller, who), slowFiller, kPartTail, c.slowPiece,
                                           std::chrono::milliseconds(c.slowGapMs), &sent[i],
                                           std::chrono::seconds(c.within), &end);
                    othersOpenThen[i] = othersOpen;
                } else {
                    answers[i] = sendPaced(uploadStart(othersFiller, who), othersFiller, kPartTail, 150,
                                           std::chrono::milliseconds(100), &sent[i]);
                    othersOpen--;
                }
                ended[i] = end;
            });
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        for (std::thread &t : senders)
            t.join();
        for (size_t i = 0; i < count; i++) {
            SCOPED_TRACE(i);
            if (i < c.slow) {
                EXPECT_TRUE(ended[i]) << sent[i] << " bytes sent";
                EXPECT_LT(sent[i], slowFiller);
                if (c.others != 0) {
                    EXPECT_GT(othersOpenThen[i], 0) << "the slow body ended only after the others";
                }
                if (!answers[i].empty()) {
                    EXPECT_EQ(code(answers[i]), "408") << answers[i].substr(0, 300);
                    EXPECT_TRUE(has(answers[i], "The form stopped arriving")) << answers[i];
                }
            } else {
                EXPECT_EQ(code(answers[i]), "200") << answers[i].substr(0, 300);
                EXPECT_EQ(body(answers[i]), "fields 1\n");
            }
        }
    }
    stopHost();
}

namespace {

/* The host with the CSV module and its formats: the Contacts page's import. */
class QvlUploadsImport : public QvlUploads {
protected:
    QvlUploadsImport() : QvlUploads({ZQ_CSV_MODULE}) {}
    void SetUp() override
    {
        QvlUploads::SetUp();
        for (const auto &f : fs::directory_iterator(ZQ_CSV_MAPS))
            fs::copy_file(f.path(), dir / f.path().filename());
    }

    /* How a slow link sends: burst bytes at once (then a 5-s silence),
     * then perTenth bytes every tenth of a second, sending only in the
     * first on tenths of each cycle (0: always). */
    struct Link {
        size_t burst, perTenth;
        int cycle, on;
    };
    /* Sends the CSV file as the Contacts page's import form does, with
     * the header lines of the credentials, the file after a first burst of
     * the form's head, over the link; the answer. */
    std::string importOver(const std::string &credentials, const std::string &csv, const Link &link)
    {
        const std::string form =
            "--XyZ\r\nContent-Disposition: form-data; name=\"format\"\r\n\r\nAddress book CSV (display name)"
            "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"charset\"\r\n\r\nUTF-8\r\n--XyZ\r\n"
            "Content-Disposition: form-data; name=\"csv\"; filename=\"contacts.csv\"\r\n"
            "Content-Type: text/csv\r\n\r\n";
        const std::string tail = "\r\n--XyZ--\r\n";
        int fd = connectTo(port, kPatience);
        if (fd < 0)
            return "";
        bool ok = sendAll(fd, head("/contacts/import", credentials, "multipart/form-data; boundary=XyZ",
                                   form.size() + csv.size() + tail.size()) +
                                  form + csv.substr(0, link.burst));
        /* A burst is followed by its silence (5 s) before the rest at the
         * rate. */
        auto next = Clock::now() + std::chrono::seconds(link.burst != 0 ? 5 : 0);
        for (size_t at = link.burst, tenth = 0; ok && at < csv.size(); tenth++) {
            std::this_thread::sleep_until(next);
            next += std::chrono::milliseconds(100);
            if (link.cycle != 0 && link.on != 0 && static_cast<int>(tenth % link.cycle) >= link.on)
                continue;
            const size_t n = std::min(link.perTenth, csv.size() - at);
            ok = ::send(fd, csv.data() + at, n, MSG_NOSIGNAL) == static_cast<ssize_t>(n);
            at += n;
        }
        if (ok)
            sendAll(fd, tail);
        const std::string answer = readAll(fd);
        close(fd);
        return answer;
    }
};

/* CSV lines of the display-name format: the header and contacts of the
 * prefix up to at least size bytes; their count in *count. */
std::string people(const std::string &prefix, size_t size, int *count)
{
    std::string csv = "First Name,Last Name,Primary Email\r\n";
    for (*count = 0; csv.size() < size; ++*count) {
        const std::string id = prefix + std::to_string(100000 + *count);
        csv += id + ",Lee," + id + "@example.org\r\n";
    }
    return csv;
}

}  // namespace

/* Real slow links that keep the pace on average, silences and all, get
 * their CSV file imported (200): a steady 1,000 bytes a second; 2 KB/s
 * stalling 10 s every 30 s; 1 KB/s with a 20-s silence every 60 s (a train
 * in a tunnel); 64 KiB at once, then a 5-s silence. Sent side by side, as
 * the Contacts page's import form, the file after a first burst of the
 * form's head. */
TEST_F(QvlUploadsImport, SlowLinksWithSilencesAreImported)
{
    configureHttp("");
    startHost();
    const struct {
        const char *what, *prefix;
        size_t size;
        Link link; /* cycle and on in tenths of a second */
    } cases[] = {
        {"1,000 B/s", "A", 30000, {0, 100, 0, 0}},
        {"2 KB/s, a 10-s stall every 30 s", "B", 50000, {0, 200, 300, 200}},
        {"1 KB/s, a 20-s silence every 60 s", "C", 45000, {0, 100, 600, 400}},
        {"64 KiB at once, then a 5-s silence", "D", 66000, {65536, 100, 1000, 0}},
    };
    std::vector<std::string> answers(std::size(cases));
    std::vector<int> counts(std::size(cases));
    std::vector<std::thread> senders;
    for (size_t i = 0; i < std::size(cases); i++)
        senders.emplace_back([&, i] {
            answers[i] = importOver(kAlice, people(cases[i].prefix, cases[i].size, &counts[i]), cases[i].link);
        });
    for (std::thread &t : senders)
        t.join();
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(code(answers[i]), "200") << answers[i].substr(0, 600);
        EXPECT_TRUE(has(answers[i], "Imported " + std::to_string(counts[i]) + " contacts")) << answers[i].substr(0, 2000);
    }
    stopHost();
}

/* An import sent for longer than sessions last (here 30 s) keeps its
 * session until its answer and is imported whole: 60 KB at a steady 1,000
 * bytes a second, in a session of its own (Basic credentials only), and in
 * the session of the Contacts page it was sent from (its cookie and the
 * browser's credentials), side by side. That session goes on after the
 * answer: the cookie alone shows the contacts imported. */
TEST_F(QvlUploadsImport, AnImportSentLongerThanASessionLastsIsImportedWhole)
{
    configureHttp("<session_expiry_secs type='int' value='30'/>");
    startHost();
    std::string cookie = header(get("/contacts", kAlice), "Set-Cookie");
    cookie = "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n";
    ASSERT_EQ(cookie.rfind("Cookie: VKSE=", 0), 0u) << cookie;
    const struct {
        const char *what, *prefix;
        std::string credentials;
    } cases[] = {
        {"a session of its own", "E", kAlice},
        {"the page's session", "F", cookie + kAlice},
    };
    std::vector<std::string> answers(std::size(cases));
    std::vector<int> counts(std::size(cases));
    std::vector<std::thread> senders;
    for (size_t i = 0; i < std::size(cases); i++)
        senders.emplace_back([&, i] {
            answers[i] = importOver(cases[i].credentials, people(cases[i].prefix, 60000, &counts[i]), {0, 100, 0, 0});
        });
    for (std::thread &t : senders)
        t.join();
    for (size_t i = 0; i < std::size(cases); i++) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(code(answers[i]), "200") << answers[i].substr(0, 600);
        EXPECT_TRUE(has(answers[i], "Imported " + std::to_string(counts[i]) + " contacts"))
            << answers[i].substr(0, 2000);
    }
    const std::string page = get("/contacts", cookie);
    EXPECT_EQ(code(page), "200") << page.substr(0, 600);
    EXPECT_TRUE(has(page, "E100000@example.org")) << page.substr(0, 2000);
    stopHost();
}

namespace {

/* Readers of an answer that take it slowly, each on a connection of its
 * own from an address of its own (127.1.x.y from the first one given),
 * each taking 16 KiB every 3 s, as slow links take a download; one thread
 * of the test serves them all. The host's answer to each is kept as far as
 * it came (its first bytes). */
class SlowReaders {
public:
    SlowReaders(uint16_t port, std::string request, uint32_t firstAddress)
        : port_(port), request_(std::move(request)), first_(firstAddress)
    {
        thread_ = std::thread([this] { run(); });
    }
    ~SlowReaders() { close(); }

    /* n more readers: connected, their requests sent. */
    void open(size_t n)
    {
        for (size_t i = 0; i < n; i++) {
            const uint32_t at = first_ + static_cast<uint32_t>(count());
            const int fd = connectTo(port_, 30, 32 << 10, 0x7F010000u + at);
            EXPECT_TRUE(fd >= 0 && sendAll(fd, request_)) << "reader " << at << ": " << strerror(errno);
            std::lock_guard<std::mutex> g(lock_);
            readers_.push_back(Reader{fd, Clock::now() + std::chrono::milliseconds(at * 37 % 3000), "", fd < 0});
        }
    }
    size_t count()
    {
        std::lock_guard<std::mutex> g(lock_);
        return readers_.size();
    }
    /* How many readers got an answer with the status code ("": any). */
    size_t answered(const std::string &code)
    {
        std::lock_guard<std::mutex> g(lock_);
        return static_cast<size_t>(std::count_if(readers_.begin(), readers_.end(), [&](const Reader &r) {
            return !r.start.empty() && (code.empty() || (r.start.size() >= 12 && r.start.compare(9, 3, code) == 0));
        }));
    }
    /* How many got nothing yet, their connections open (not yet served). */
    size_t waiting()
    {
        std::lock_guard<std::mutex> g(lock_);
        return static_cast<size_t>(
            std::count_if(readers_.begin(), readers_.end(), [](const Reader &r) { return r.start.empty() && !r.ended; }));
    }
    std::string summary()
    {
        return std::to_string(count()) + " readers: " + std::to_string(answered("200")) + " served, " +
               std::to_string(answered("503")) + " answered 503, " + std::to_string(waiting()) + " waiting";
    }
    /* Every connection closed. */
    void close()
    {
        if (thread_.joinable()) {
            stop_ = true;
            thread_.join();
        }
        std::lock_guard<std::mutex> g(lock_);
        for (Reader &r : readers_)
            if (r.fd >= 0)
                ::close(r.fd);
        readers_.clear();
    }

private:
    struct Reader {
        int fd;
        Clock::time_point next;
        std::string start; /* the answer's first bytes */
        bool ended;
    };
    static constexpr size_t kTake = 16 << 10;

    void run()
    {
        std::vector<char> buffer(kTake);
        while (!stop_) {
            {
                std::lock_guard<std::mutex> g(lock_);
                const auto now = Clock::now();
                for (Reader &r : readers_) {
                    if (r.ended || now < r.next)
                        continue;
                    r.next += std::chrono::seconds(3);
                    for (size_t got = 0; got < kTake;) {
                        const ssize_t n = recv(r.fd, buffer.data(), kTake - got, MSG_DONTWAIT);
                        if (n <= 0) {
                            r.ended = n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
                            /* As a browser does once the answer has come. */
                            if (r.ended) {
                                ::close(r.fd);
                                r.fd = -1;
                            }
                            break;
                        }
                        if (r.start.size() < 64)
                            r.start.append(buffer.data(), std::min<size_t>(static_cast<size_t>(n), 64));
                        got += static_cast<size_t>(n);
                    }
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }

    uint16_t port_;
    std::string request_;
    uint32_t first_;
    std::mutex lock_;
    std::vector<Reader> readers_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

/* The CPU seconds a process has used so far (user and system, from
 * /proc/<pid>/stat). */
double cpuSecs(pid_t pid)
{
    const std::string stat = readFile("/proc/" + std::to_string(pid) + "/stat");
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::vector<std::string> f{std::istream_iterator<std::string>(fields), std::istream_iterator<std::string>()};
    if (f.size() < 13)
        return -1;
    return static_cast<double>(std::stoull(f[11]) + std::stoull(f[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

/* The test's own descriptor limit raised to the hard one for its hundreds
 * of readers, and set back at the end. */
class DescriptorRoom {
public:
    explicit DescriptorRoom(rlim_t needed)
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit raised = saved_;
        raised.rlim_cur = saved_.rlim_max;
        setrlimit(RLIMIT_NOFILE, &raised);
        EXPECT_GE(saved_.rlim_max, needed) << "the test's own descriptor limit";
    }
    ~DescriptorRoom() { setrlimit(RLIMIT_NOFILE, &saved_); }

private:
    rlimit saved_{};
};

/* The host under a real descriptor limit of 1024 (soft and hard: the
 * service raises its soft limit to the hard one), with a 20 MiB file in its
 * shared folder; the connection cap is the default one, reached before the
 * descriptors run out (those beyond it are answered 503), or, configured
 * above what the limit allows, leaves the descriptors to run out: accepting
 * then waits, and the alert says so. */
struct LimitCase {
    const char *name;
    int connectionsMax; /* 0: the default */
    bool runsOut;       /* the descriptors run out */
};

class QvlDescriptorLimit : public QvlUploadsImport, public ::testing::WithParamInterface<LimitCase> {
protected:
    void SetUp() override
    {
        QvlUploadsImport::SetUp();
        std::ofstream(dir / "shared" / "big.bin", std::ios::binary) << std::string(20u << 20, 'b');
    }
    void startLimited()
    {
        configureHttp(GetParam().connectionsMax == 0 ? std::string()
                                                    : "<connections_max type='int' value='" +
                                                          std::to_string(GetParam().connectionsMax) + "'/>");
        startHost([] {
            const rlimit limit{1024, 1024};
            setrlimit(RLIMIT_NOFILE, &limit);
        });
    }
    /* The bytes of the host's logs: its console (its alerts among them)
     * and its alert log files. */
    uint64_t logBytes() const
    {
        uint64_t bytes = 0;
        for (const auto &f : fs::directory_iterator(dir))
            if (f.path().filename() == "host.out" || f.path().extension() == ".log")
                bytes += static_cast<uint64_t>(f.file_size());
        return bytes;
    }
    /* Waits until what the readers got stays as it is for a whole round
     * of their reads: the service has taken in what it takes of them. */
    static bool settled(SlowReaders *readers)
    {
        std::string last;
        auto since = Clock::now();
        return within(static_cast<int>(kPatience), [&] {
            const std::string now = readers->summary();
            if (now != last) {
                last = now;
                since = Clock::now();
            }
            return Clock::now() - since >= std::chrono::seconds(4);
        });
    }
    /* An upload to the test's page in the session: "fields 1" when taken. */
    std::string upload(const std::string &session)
    {
        return request(uploadRequest(multipart({{"f", std::string(20000, 'u')}}), session));
    }
    /* A whole CSV file of the prefix imported on the Contacts page in the
     * session: fewer contacts than its list shows at once; their count in
     * *count. */
    std::string import(const std::string &session, const std::string &prefix, int *count)
    {
        const std::string csv = people(prefix, 1000, count);
        return importOver(session, csv, {csv.size(), 100, 0, 0});
    }
};

}  // namespace

/* Under a real descriptor limit of 1024, 560 readers of a 20 MiB shared
 * file, then 700, each taking 16 KiB every 3 s from its own address: the
 * service waits rather than spins (its CPU, from /proc, stays below a
 * quarter of a core over 30 s, and its logs grow by less than 0.1 MB/s), an
 * upload and an import sent while the readers hold are taken or answered
 * 503, never as a form without its file, and nothing of a refused one is
 * kept; once the readers close, a sign-on, a page, an upload and an import
 * work. */
TEST_P(QvlDescriptorLimit, SlowReadersAtTheLimitLeaveTheServiceWaitingNotSpinning)
{
    DescriptorRoom room(2048);
    startLimited();
    const std::string session = aliceSession();
    SlowReaders readers(port, "GET /shared/big.bin HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n", 1);
    readers.open(560);
    ASSERT_TRUE(settled(&readers)) << readers.summary();
    const std::string at560 = readers.summary();
    int count = 0;
    std::string uploaded, imported;
    /* Their answers may come once the readers close. */
    std::thread uploader([&] { uploaded = upload(session); });
    std::thread importer([&] { imported = import(session, "G", &count); });
    auto answered = [&] {
        for (std::thread *t : {&uploader, &importer})
            if (t->joinable())
                t->join();
    };
    struct Joined {
        std::function<void()> join;
        ~Joined() { join(); }
    } joined{answered};

    readers.open(140);
    ASSERT_TRUE(settled(&readers)) << readers.summary();
    /* Slow readers of a large page beside them (each holds a descriptor,
     * its connection), one after the other until one is neither served
     * nor refused: the service has no descriptor left for it, and it waits
     * to be accepted all along. */
    SlowReaders pages(port, "GET /probe/big HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: */*\r\n\r\n", 1001);
    while (pages.count() < 64 && pages.waiting() == 0 && pages.answered("503") == 0) {
        pages.open(1);
        ASSERT_TRUE(settled(&pages)) << pages.summary();
    }
    if (GetParam().runsOut) {
        ASSERT_EQ(pages.waiting(), 1u) << pages.summary();
    } else {
        /* None answered otherwise (a download without its file); one
         * pushed out at the cap while its head waited to be read gets no
         * answer. */
        EXPECT_EQ(readers.answered(""), readers.answered("200") + readers.answered("503")) << readers.summary();
    }
    const auto start = Clock::now();
    const double cpuBefore = cpuSecs(host);
    const uint64_t logsBefore = logBytes();
    std::this_thread::sleep_for(std::chrono::seconds(30));
    const double secs = std::chrono::duration<double>(Clock::now() - start).count();
    const double cpu = (cpuSecs(host) - cpuBefore) / secs;
    const double logRate = static_cast<double>(logBytes() - logsBefore) / secs;
    const std::string at700 = readers.summary() + "; pages: " + pages.summary();
    readers.close();
    pages.close();
    answered();

    EXPECT_LT(cpu, 0.25) << "cores used by the service; " << at700;
    EXPECT_LT(logRate, 100000) << "log bytes a second; " << at700;
    EXPECT_EQ(has(readFile(dir / "host.out"), "TCPAcceptFailed: could not accept incoming connection; " +
                                                  std::string(strerror(EMFILE)) + ": new connections wait"),
              GetParam().runsOut);
    EXPECT_TRUE(code(uploaded) == "503" || body(uploaded) == "fields 1\n") << at560 << "\n" << uploaded.substr(0, 600);
    EXPECT_TRUE(code(imported) == "503" || has(imported, "Imported " + std::to_string(count) + " contacts"))
        << at560 << "\n" << imported.substr(0, 2000);
    for (const std::string *refused : {&uploaded, &imported})
        if (code(*refused) == "503") {
            EXPECT_FALSE(header(*refused, "Retry-After").empty()) << refused->substr(0, 600);
        }

    /* Once they close: a sign-on, a page, an upload and an import. */
    const std::string signedOn = get("/password", kAlice);
    ASSERT_EQ(code(signedOn), "200") << signedOn.substr(0, 600);
    std::string cookie = header(signedOn, "Set-Cookie");
    cookie = "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n";
    const std::string page = get("/contacts", cookie);
    EXPECT_EQ(code(page), "200") << page.substr(0, 600);
    const bool importTaken = code(imported) != "503";
    EXPECT_EQ(has(page, "G100000@example.org"), importTaken) << "the import while the readers held";
    EXPECT_EQ(has(page, "G" + std::to_string(100000 + count - 1) + "@example.org"), importTaken);
    EXPECT_EQ(body(upload(cookie)), "fields 1\n");
    int after = 0;
    const std::string importedAfter = import(cookie, "H", &after);
    EXPECT_TRUE(has(importedAfter, "Imported " + std::to_string(after) + " contacts")) << importedAfter.substr(0, 2000);
    stopHost();
    /* No upload is left in the file store's folder, whole or in part. */
    std::vector<std::string> left;
    for (const auto &f : fs::directory_iterator(dir / "file"))
        left.push_back(f.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(Caps, QvlDescriptorLimit,
                         ::testing::Values(LimitCase{"DefaultCap", 0, false},
                                           LimitCase{"CapAboveTheLimit", 4000, true}),
                         [](const ::testing::TestParamInfo<LimitCase> &p) { return p.param.name; });
