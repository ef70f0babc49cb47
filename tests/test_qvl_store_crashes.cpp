/* Stored files through crashes of the running host ("qvl -d" with the
 * stores, the database module, the scripting module and a page of the
 * test's own), met by real sockets: an upload a page's answer calls kept
 * is on the disk whole when the power goes at the answer (under the sync
 * shadow: only what the host synced is kept), alone, beside 40 others and
 * after the page's own commit; uploads nobody kept are gone after a
 * SIGKILL at the answer or while the form is decoded and a start; an
 * upload a page read as a source only is never kept, not even by a later
 * take of it, and gone after a SIGKILL and a start; an
 * upload the disk has no room for (its content, its record, its keeping)
 * is refused to the client (507) and named in the alert log, and uploads
 * whose removal the full disk refused go once it has room; the leftovers
 * of whole-file rewrites cut short go at the next start, and copies of
 * any other name stay; after each start the disk files are exactly those
 * the rows name. A start moves aside (never deletes) only the disk files
 * its database recorded as its own, so that an online copy put back loses
 * no upload kept after it was taken, and two services sharing the folder
 * keep each other's files: after the database is moved aside, deleted, cut to nothing,
 * replaced by another configuration's or by an earlier copy, or the
 * folder setting changed, every stored file is whole on the disk and the
 * alert log counts those no row names; a comment a page sets to the
 * earlier build's scratch mark is refused. */
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>

#include "qvl_host.h"
#include "zq_file.h"
#include "zq_sync_shadow.h"

namespace {

using namespace store_test;
using namespace http_client;

const char kAlice[] = "Authorization: Basic YWxpY2U6cHc=\r\n"; /* alice:pw */

/* /probe/keep reads its form, stores a file of its own named "own" first
 * when the query asks for it (?own=1), keeps the upload of the field "k"
 * (a File object of it) and answers "kept <its name>"; /probe/drop reads
 * its form and keeps nothing. */
const char kProbe[] = R"(function answer(http, text) {
    http.response.code = 200;
    http.response.message = "OK";
    http.response.content_type = "text/plain";
    http.response.write(text + "\n");
}
function keepProbe(http, session) {
    var form = http.request.formdata();
    if (form === undefined)
        return answer(http, "void");
    if (form.own !== undefined) {
        var earlier = File.find("own");
        if (earlier)
            earlier.done(File.DELETE);
        var own = File.create("own");
        own.mime_type = "text/plain";
        own.write("the page's own file");
        own.done(File.COMMIT);
    }
    var kept = File.find(String(form.k));
    if (!kept)
        return answer(http, "not found");
    kept.done(File.ABANDON);
    answer(http, "kept " + form.k);
}
function dropProbe(http, session) {
    var form = http.request.formdata();
    answer(http, form === undefined ? "void" : "dropped");
}
// Deletes the stored file "victim", then keeps the upload of "k".
function victimProbe(http, session) {
    var form = http.request.formdata();
    if (form === undefined)
        return answer(http, "void");
    var victim = File.find("victim");
    if (victim)
        victim.done(File.DELETE);
    var kept = File.find(String(form.k));
    answer(http, kept ? "kept " + form.k : "not found");
}
// Keeps the upload of "a", deletes the stored file "victim", then keeps
// the upload of "k".
function keepTwoProbe(http, session) {
    var form = http.request.formdata();
    if (form === undefined)
        return answer(http, "void");
    var first = File.find(String(form.a));
    var victim = File.find("victim");
    if (victim)
        victim.done(File.DELETE);
    var kept = File.find(String(form.k));
    answer(http, first && kept ? "kept " + form.a + " and " + form.k : "not found");
}
// Sets the scratch mark as the comment of a new file, "marked", and of the
// stored file "plain", and commits both: what each setting said.
function markProbe(http, session) {
    var said = [];
    var marked = File.create("marked");
    marked.mime_type = "text/plain";
    marked.write("marked by its page");
    var plain = File.find("plain");
    [marked, plain].forEach(function (f) {
        try {
            f.comment = "\x01scratch";
            said.push(f.file + " set");
        } catch (e) {
            said.push(f.file + " refused");
        }
        f.done(File.COMMIT);
    });
    answer(http, said.join(", "));
}
// Reads the upload of "k" as a source only, then takes it up with
// File.find and with File.source again: what each saw.
function sourceProbe(http, session) {
    var form = http.request.formdata();
    if (form === undefined)
        return answer(http, "void");
    var source = File.source(String(form.k));
    if (!source)
        return answer(http, "no source");
    var said = "read " + source.read(100).length;
    source.done(File.ABANDON);
    var taken = File.find(String(form.k));
    said += taken ? ", taken" : ", not found";
    if (taken)
        taken.done(File.ABANDON);
    var again = File.source(String(form.k));
    said += again ? ", again" : ", not again";
    if (again)
        again.done(File.ABANDON);
    answer(http, said);
}
new HTTPHandler("", "/probe/keep", keepProbe);
new HTTPHandler("", "/probe/source", sourceProbe);
new HTTPHandler("", "/probe/drop", dropProbe);
new HTTPHandler("", "/probe/victim", victimProbe);
new HTTPHandler("", "/probe/keeptwo", keepTwoProbe);
new HTTPHandler("", "/probe/mark", markProbe);
)";

class QvlStoreCrashes : public QvlHost {
protected:
    QvlStoreCrashes() : QvlHost(siteStores({})) {}

    void SetUp() override
    {
        QvlHost::SetUp();
        fs::create_directories(dir / "data");
        configure(modules());
        startWithAlice();
        stopEngine();
        defaultSite();
        std::ofstream(dir / "js" / "probe.js") << kProbe;
        shadow = dir.parent_path() / (dir.filename().string() + ".shadow");
        fs::remove_all(shadow);
    }
    void TearDown() override
    {
        if (host > 0) {
            kill(host, SIGKILL);
            waitpid(host, nullptr, 0);
            host = 0;
        }
        if (mounted)
            umount2((dir / "data" / "file").c_str(), MNT_DETACH);
        fs::remove_all(shadow);
        QvlHost::TearDown();
    }

    /* The database and the stored files under data/. */
    static std::string modules()
    {
        return "<database><file type='string' value='data/crash.db'/></database>"
               "<personal_files><directory type='string' value='data/file'/></personal_files>"
               "<users><admin_password type='wstring' value='secret'/></users>";
    }

    /* Starts the host under the sync shadow: the shadow starts as the data
     * are now (synced at the engine's stop), and from then on keeps only
     * what the host syncs. */
    void startShadowed()
    {
        fs::remove_all(shadow);
        fs::create_directories(shadow);
        fs::copy(dir / "data", shadow / "data", fs::copy_options::recursive);
        startPreloaded({{"ZQ_SHADOW_FROM", (dir / "data").string()}, {"ZQ_SHADOW_TO", (shadow / "data").string()}});
    }
    /* Starts the host with the sync shadow preloaded and its settings. */
    void startPreloaded(const std::vector<std::pair<std::string, std::string>> &settings)
    {
        for (const auto &s : settings)
            setenv(s.first.c_str(), s.second.c_str(), 1);
        const char *asan = getenv("ASAN_OPTIONS");
        const std::string savedAsan = asan != nullptr ? asan : "";
        const bool hadAsan = asan != nullptr;
        zqSyncShadowPreload(ZQ_SYNC_SHADOW);
        startHost();
        unsetenv("LD_PRELOAD");
        for (const auto &s : settings)
            unsetenv(s.first.c_str());
        if (hadAsan)
            setenv("ASAN_OPTIONS", savedAsan.c_str(), 1);
        else
            unsetenv("ASAN_OPTIONS");
    }
    /* Starts "qvl -d" with the sync shadow preloaded (and the settings in
     * the environment) and does not wait for it: the shadow may end it at
     * any moment. */
    pid_t launchPreloaded()
    {
        return launchHost([] { zqSyncShadowPreload(ZQ_SYNC_SHADOW); });
    }

    /* The power goes (or the host is killed): SIGKILL, and with the shadow
     * the data become what it kept. */
    void powerLoss(bool shadowed)
    {
        ASSERT_GT(host, 0);
        kill(host, SIGKILL);
        waitpid(host, nullptr, 0);
        host = 0;
        if (!shadowed)
            return;
        fs::remove_all(dir / "data");
        fs::copy(shadow / "data", dir / "data", fs::copy_options::recursive);
    }

    static std::string multipart(const std::vector<std::pair<std::string, std::string>> &files, bool own)
    {
        std::string form;
        if (own)
            form += "--XyZ\r\nContent-Disposition: form-data; name=\"own\"\r\n\r\n1\r\n";
        for (const auto &f : files)
            form += "--XyZ\r\nContent-Disposition: form-data; name=\"" + f.first + "\"; filename=\"" + f.first +
                    ".bin\"\r\nContent-Type: application/octet-stream\r\n\r\n" + f.second + "\r\n";
        return form + "--XyZ--\r\n";
    }
    std::string formRequest(const std::string &path, const std::string &body) const
    {
        const std::string at = "127.0.0.1:" + std::to_string(port);
        return "POST " + path + " HTTP/1.1\r\nHost: " + at + "\r\nOrigin: http://" + at + "\r\nReferer: http://" +
               at + "/page\r\n" + kAlice + "Content-Type: multipart/form-data; boundary=XyZ\r\nContent-Length: " +
               std::to_string(body.size()) + "\r\n\r\n" + body;
    }
    /* The request sent; what came back until the host closed. */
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

    /* A stored file of alice's as the rows have it after a start (the
     * file store's start has run): name, disk file and content. */
    struct Stored {
        std::string name, disk, content;
    };
    std::vector<Stored> storedAfterStart()
    {
        startEngine(false);
        const ZQ_Res_Handle h = signedOn(u"alice", u"pw");
        std::vector<Stored> all;
        std::string key;
        for (uint32_t mode = ZQ_ENGINE_FIND_FIRST;; mode = ZQ_ENGINE_FIND_NEXT) {
            const char *name = nullptr;
            ZQ_Engine_TableFileEntry *info = nullptr;
            ZQ_Res_Handle f{0, 0};
            if (ZQ_Engine_FileFind(h, nullptr, key.empty() ? nullptr : key.c_str(), mode, nullptr, &name, &info,
                                   &f) != ZQ_RSNoError)
                break;
            key = name;
            Stored s{key, info != nullptr ? info->realName : "", ""};
            char buffer[4096];
            uint32_t got = 0;
            while (ZQ_Engine_FileRead(f, sizeof buffer, buffer, &got) == ZQ_RSNoError && got > 0)
                s.content.append(buffer, got);
            all.push_back(s);
            ZQ_Engine_FileRelease(f, ZQ_ENGINE_RELEASE_ABANDON);
        }
        stopEngine();
        return all;
    }
    /* The disk files in the store's directory (not the folder in it where
     * the start moves leftovers aside). */
    std::set<std::string> diskFiles() const
    {
        std::set<std::string> names;
        for (const auto &e : fs::directory_iterator(dir / "data" / "file"))
            if (e.is_regular_file())
                names.insert("data/file/" + e.path().filename().string());
        return names;
    }
    /* The contents of the disk files in the store's directory and in the
     * folder of leftovers, each once. */
    std::vector<std::string> diskContents() const
    {
        std::vector<std::string> all;
        for (const auto &e : fs::recursive_directory_iterator(dir / "data" / "file"))
            if (e.is_regular_file())
                all.push_back(readFile(e.path()));
        return all;
    }
    bool onDisk(const std::string &content) const
    {
        const std::vector<std::string> all = diskContents();
        return std::find(all.begin(), all.end(), content) != all.end();
    }
    /* The stored file "victim" of alice's, made when it is not there. */
    void victimMade()
    {
        startEngine(false);
        const ZQ_Res_Handle h = signedOn(u"alice", u"pw");
        ZQ_Res_Handle f{0, 0};
        if (ZQ_Engine_FileFind(h, nullptr, "victim", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &f) ==
            ZQ_RSNoError)
            ZQ_Engine_FileRelease(f, ZQ_ENGINE_RELEASE_ABANDON);
        else if (ZQ_Engine_FileFind(h, nullptr, "victim", ZQ_ENGINE_FIND_NEW, nullptr, nullptr, nullptr, &f) ==
                 ZQ_RSNoError) {
            EXPECT_EQ(ZQ_Engine_FileRelease(f, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
        }
        stopEngine();
    }
    /* After a start the disk files are exactly those the rows name, and
     * each is there. */
    void expectDiskIsRows(const std::vector<Stored> &stored)
    {
        std::set<std::string> named;
        for (const Stored &s : stored)
            named.insert(s.disk);
        EXPECT_EQ(diskFiles(), named);
    }

    /* Stores files of alice's named prefix0, prefix1, ... through the
     * engine of this process; their disk files and contents. */
    std::vector<std::pair<std::string, std::string>> storeOwn(const std::string &prefix, int count)
    {
        startEngine(false);
        const ZQ_Res_Handle h = signedOn(u"alice", u"pw");
        std::vector<std::pair<std::string, std::string>> made;
        for (int i = 0; i < count; i++) {
            const std::string name = prefix + std::to_string(i), content = "the content of " + name;
            ZQ_Engine_TableFileEntry *info = nullptr;
            ZQ_Res_Handle f{0, 0};
            EXPECT_EQ(ZQ_Engine_FileFind(h, nullptr, name.c_str(), ZQ_ENGINE_FIND_NEW, nullptr, nullptr, &info, &f),
                      ZQ_RSNoError);
            if (info == nullptr)
                break;
            EXPECT_EQ(ZQ_Engine_FileWrite(f, static_cast<uint32_t>(content.size()), content.data()), ZQ_RSNoError);
            const std::string disk = info->realName;
            EXPECT_EQ(ZQ_Engine_FileRelease(f, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
            made.push_back({disk, content});
        }
        stopEngine();
        return made;
    }
    /* The configuration's text with one setting's value replaced. */
    void setting(const std::string &from, const std::string &to)
    {
        std::string cfg = readFile(dir / "qvl.cfg");
        const size_t at = cfg.find(from);
        ASSERT_NE(at, std::string::npos) << from;
        cfg.replace(at, from.size(), to);
        std::ofstream(dir / "qvl.cfg", std::ios::trunc) << cfg;
    }

    fs::path shadow;
    bool mounted = false;
};

std::string filler(size_t n, char c)
{
    std::string s(n, c);
    for (size_t i = 0; i < n; i += 97)
        s[i] = static_cast<char>('a' + i % 26);
    return s;
}

/* The power goes the moment the page's answer "kept" arrives: the kept
 * upload is whole after the restart, whether alone, beside 40 other
 * uploads of the form or after the page's own commit (which once made
 * the 41 upload rows durable ahead of their content); the uploads nobody
 * kept are gone, rows and files. */
TEST_F(QvlStoreCrashes, AnUploadCalledKeptIsWholeAfterAPowerLossAtTheAnswer)
{
    struct Case {
        const char *name;
        int others;
        bool own;
    };
    const Case cases[] = {
        {"alone", 0, false},
        {"beside 40 others", 40, false},
        {"beside 40 others after the page's own commit", 40, true},
        {"alone after the page's own commit", 0, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::string>> files;
        for (int i = 0; i < c.others; i++)
            files.push_back({"o" + std::to_string(i), filler(20000, static_cast<char>('A' + i % 26))});
        const std::string content = filler(150000, 'k');
        files.insert(files.begin() + c.others / 2, {"k", content});
        startShadowed();
        const std::string answer = request(formRequest("/probe/keep", multipart(files, c.own)));
        const size_t at = answer.find("kept HTTP Uploaded k.bin ");
        ASSERT_NE(at, std::string::npos) << answer.substr(0, 400);
        const std::string key = answer.substr(at + 5, answer.find('\n', at) - at - 5);
        powerLoss(true);
        const std::vector<Stored> stored = storedAfterStart();
        bool found = false;
        for (const Stored &s : stored) {
            EXPECT_TRUE(s.name == "own" || s.name.rfind("HTTP Uploaded k.bin ", 0) == 0) << s.name;
            if (s.name == key) {
                found = true;
                EXPECT_EQ(s.content.size(), content.size());
                EXPECT_TRUE(s.content == content);
            }
        }
        EXPECT_TRUE(found) << key;
        expectDiskIsRows(stored);
    }
}

/* A SIGKILL at the answer of a page that kept one upload of 40, or while
 * a page that keeps none decodes its 40 uploads: after a start no upload
 * that was not kept is left, on the disk or in the rows. */
TEST_F(QvlStoreCrashes, UploadsNobodyKeptAreGoneAfterAKillAndAStart)
{
    std::vector<std::pair<std::string, std::string>> files;
    for (int i = 0; i < 40; i++)
        files.push_back({"o" + std::to_string(i), filler(60000, static_cast<char>('A' + i % 26))});
    files.push_back({"k", filler(1000, 'k')});

    /* At the answer. */
    startHost();
    const std::string answer = request(formRequest("/probe/keep", multipart(files, false)));
    ASSERT_NE(answer.find("kept HTTP Uploaded k.bin "), std::string::npos) << answer.substr(0, 400);
    powerLoss(false);
    std::vector<Stored> stored = storedAfterStart();
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].name.rfind("HTTP Uploaded k.bin ", 0), 0u) << stored[0].name;
    expectDiskIsRows(stored);

    /* While the form is decoded: the kill comes once some of its uploads
     * are on the disk. */
    startHost();
    const std::string form = formRequest("/probe/drop", multipart(files, false));
    std::thread sender([&] { request(form); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kPatience);
    while (diskFiles().size() < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    powerLoss(false);
    sender.join();
    stored = storedAfterStart();
    EXPECT_EQ(stored.size(), 1u);
    expectDiskIsRows(stored);
}

/* A page reads an upload as a source only (File.source), then takes it up
 * with File.find and reads it as a source again: each finds it, none keeps
 * it. A SIGKILL at the answer (before or after the upload's removal) and a
 * start: the upload is nowhere, in the rows, in the folder or in its
 * leftovers. */
TEST_F(QvlStoreCrashes, AnUploadReadAsASourceIsNeverKeptAndGoneAfterAKill)
{
    const std::string content = filler(5000, 's');
    startHost();
    const std::string answer = request(formRequest("/probe/source", multipart({{"k", content}}, false)));
    EXPECT_TRUE(answer.find("read 100, taken, again") != std::string::npos) << answer.substr(0, 400);
    powerLoss(false);
    const std::vector<Stored> stored = storedAfterStart();
    EXPECT_TRUE(stored.empty()) << stored.front().name;
    expectDiskIsRows(stored);
    EXPECT_FALSE(onDisk(content)) << "a stored copy of the upload is left";
}

/* An upload the disk has no room for (the store's directory a small
 * tmpfs): the client is told so (507), the page gets void, the alert log
 * names the full disk, and nothing of the upload is left. */
TEST_F(QvlStoreCrashes, AFullDiskIsToldToTheClientAndNamedInTheAlertLog)
{
    fs::create_directories(dir / "data" / "file");
    if (mount("tmpfs", (dir / "data" / "file").c_str(), "tmpfs", 0, "size=256k,mode=0700") != 0)
        GTEST_SKIP() << "no tmpfs can be mounted here (errno " << errno << ")";
    mounted = true;
    startHost();
    const std::string answer =
        request(formRequest("/probe/keep", multipart({{"k", filler(1 << 20, 'x')}}, false)));
    EXPECT_EQ(code(answer), "507") << answer.substr(0, 400);
    EXPECT_TRUE(has(answer, "disk is full")) << answer;
    stopHost();
    const std::string log = readFile(dir / "host.out");
    EXPECT_TRUE(has(log, "No space left on device")) << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_TRUE(storedAfterStart().empty());
    EXPECT_TRUE(diskFiles().empty());
}

/* The disk fills at each later step of an upload (the sync shadow makes
 * every write to the data fail with ENOSPC): before the form comes (the
 * upload's record), and once the page has deleted a file, right before it
 * keeps the upload, also when it kept another upload of the form before.
 * The client is told 507 with the reason each time; the refused form
 * keeps none of its uploads: those whose removal the full disk refused go
 * after the next answer once the disk has room again; after a start
 * nothing of the uploads is left. */
TEST_F(QvlStoreCrashes, AFullDiskAtEachStepOfAnUploadIsToldToTheClient)
{
    const fs::path full = dir / "full.flag";
    struct Case {
        const char *name;
        const char *page;
        bool fullBefore;
        const char *reason;
    } cases[] = {
        {"before the form: its record", "/probe/keep", true, "the upload was not stored"},
        {"at its keeping", "/probe/victim", false, "the upload was not kept"},
        {"at the keeping of its second kept upload", "/probe/keeptwo", false, "the upload was not kept"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        /* The file the later pages delete. */
        victimMade();
        const std::set<std::string> before = diskFiles();
        fs::remove(full);
        startPreloaded({{"ZQ_SHADOW_FROM", (dir / "data").string()},
                        {"ZQ_SHADOW_FULL", full.string()},
                        {"ZQ_SHADOW_FULL_AFTER_UNLINKS", "1"}});
        if (c.fullBefore)
            std::ofstream(full) << "full";
        const std::string answer = request(formRequest(
            c.page, multipart({{"a", filler(3000, 'a')}, {"k", filler(3000, 'k')}, {"o", filler(3000, 'o')}}, false)));
        EXPECT_EQ(code(answer), "507") << answer.substr(0, 400);
        EXPECT_TRUE(has(answer, "disk is full")) << answer;
        EXPECT_TRUE(has(answer, c.reason)) << answer;
        EXPECT_TRUE(fs::exists(full));
        /* Room again: after the next answer no upload is left on the disk. */
        fs::remove(full);
        request("GET /probe/drop HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(kAlice) + "\r\n");
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kPatience);
        std::set<std::string> now = diskFiles();
        while (!std::includes(before.begin(), before.end(), now.begin(), now.end()) &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            now = diskFiles();
        }
        for (const std::string &name : now)
            EXPECT_EQ(before.count(name), 1u) << name << " is left";
        stopHost();
        const std::vector<Stored> stored = storedAfterStart();
        for (const Stored &st : stored)
            EXPECT_EQ(st.name.rfind("HTTP Uploaded", 0), std::string::npos) << st.name;
        expectDiskIsRows(stored);
    }
}

/* The database the start finds does not name the stored files (moved
 * aside, deleted or cut to nothing, another configuration's own database
 * in the same folder, the folder setting changed to a copy of the folder,
 * an earlier copy of the database put back): every stored file stays
 * whole on the disk, and the alert log says how many files no row names
 * and where. */
TEST_F(QvlStoreCrashes, AStartRemovesNoStoredFileItsDatabaseDoesNotKnow)
{
    const fs::path data = dir / "data";
    const std::string db = "<file type='string' value='data/crash.db'/>";
    const std::string folder = "<directory type='string' value='data/file'/>";
    struct Case {
        const char *name;
        std::function<void()> act;
        std::function<void()> undo;
        int named; /* of the 6 files, those the database at the start names */
        const char *where;
    } cases[] = {
        {"moved aside", [&] { fs::rename(data / "crash.db", data / "crash.db.refused"); }, [] {}, 0, "data/file"},
        {"deleted", [&] { fs::remove(data / "crash.db"); }, [] {}, 0, "data/file"},
        {"cut to 0 bytes", [&] { fs::resize_file(data / "crash.db", 0); }, [] {}, 0, "data/file"},
        {"a second configuration's own database",
         [&] { setting(db, "<file type='string' value='data/second.db'/>"); },
         [&] { setting("<file type='string' value='data/second.db'/>", db); }, 0, "data/file"},
        {"the folder setting changed",
         [&] {
             fs::copy(data / "file", data / "moved", fs::copy_options::recursive);
             setting(folder, "<directory type='string' value='data/moved'/>");
         },
         [&] { setting("<directory type='string' value='data/moved'/>", folder); }, 0, "data/moved"},
        {"an earlier copy put back", [&] {}, [] {}, 3, "data/file"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::pair<std::string, std::string>> files = storeOwn("first", 3);
        for (const char *tail : {"", "-wal", "-shm"})
            if (fs::exists(data / (std::string("crash.db") + tail)))
                fs::copy_file(data / (std::string("crash.db") + tail), data / (std::string("copy.db") + tail));
        for (const auto &f : storeOwn("second", 3))
            files.push_back(f);
        if (c.named == 3)
            for (const char *tail : {"", "-wal", "-shm"}) {
                fs::remove(data / (std::string("crash.db") + tail));
                if (fs::exists(data / (std::string("copy.db") + tail)))
                    fs::rename(data / (std::string("copy.db") + tail), data / (std::string("crash.db") + tail));
            }
        for (const char *tail : {"-wal", "-shm"})
            if (c.named == 0)
                fs::remove(data / (std::string("crash.db") + tail));
        c.act();
        startHost();
        stopHost();
        for (const auto &f : files)
            EXPECT_EQ(readFile(dir / f.first), f.second) << f.first;
        const std::string log = readFile(dir / "host.out");
        const std::string said = "stored files' folder '" + std::string(c.where) +
                                 "' at the start: 0 disk files this database recorded as its own leftovers moved aside into its "
                                 "folder 'leftovers'; " +
                                 std::to_string(6 - c.named) + " disk files of the store's names that no row names";
        EXPECT_TRUE(has(log, said)) << said << "\n" << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
        c.undo();
        /* The next case begins with alice's database again. */
        fs::remove_all(data);
        fs::create_directories(data);
        startWithAlice();
        stopEngine();
    }
}

/* An online copy of the database (the backup API, as the sqlite3 tool's
 * .backup takes it) is taken while a page decodes a form whose first
 * upload it keeps, and more uploads are kept after it; the host stops and
 * the copy is put back. Its start finds the records of uploads kept after
 * the copy was taken (scratch in the copy, or made after it): every kept
 * upload's bytes are still on the disk, none deleted, and the alert log
 * counts those moved aside. */
TEST_F(QvlStoreCrashes, AnOnlineCopyPutBackLeavesEveryKeptUploadOnTheDisk)
{
    std::vector<std::pair<std::string, std::string>> files = {{"k", filler(5000, 'k')}};
    for (int i = 0; i < 40; i++)
        files.push_back({"o" + std::to_string(i), filler(60000, static_cast<char>('A' + i % 26))});
    startHost();
    const std::string form = formRequest("/probe/keep", multipart(files, false));
    std::string first;
    std::thread sender([&] { first = request(form); });
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kPatience);
    while (diskFiles().size() < 4 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const fs::path copy = dir / "data" / "copy.db";
    sqlite3 *src = nullptr, *dst = nullptr;
    ASSERT_EQ(sqlite3_open_v2((dir / "data" / "crash.db").c_str(), &src, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    ASSERT_EQ(sqlite3_open(copy.c_str(), &dst), SQLITE_OK);
    sqlite3_backup *backup = sqlite3_backup_init(dst, "main", src, "main");
    ASSERT_NE(backup, nullptr);
    int rc = SQLITE_OK;
    while ((rc = sqlite3_backup_step(backup, -1)) == SQLITE_OK || rc == SQLITE_BUSY || rc == SQLITE_LOCKED)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(rc, SQLITE_DONE);
    EXPECT_EQ(sqlite3_backup_finish(backup), SQLITE_OK);
    sqlite3_close(src);
    sqlite3_close(dst);
    sender.join();
    ASSERT_TRUE(has(first, "kept HTTP Uploaded k.bin ")) << first.substr(0, 400);
    /* More uploads kept after the copy, each alone. */
    std::vector<std::string> kept = {files[0].second};
    for (int i = 0; i < 3; i++) {
        kept.push_back(filler(7000 + i, static_cast<char>('p' + i)));
        const std::string answer = request(formRequest("/probe/keep", multipart({{"k", kept.back()}}, false)));
        EXPECT_TRUE(has(answer, "kept HTTP Uploaded k.bin ")) << answer.substr(0, 400);
    }
    stopHost();
    for (const char *tail : {"-wal", "-shm"})
        fs::remove(dir / "data" / (std::string("crash.db") + tail));
    fs::rename(copy, dir / "data" / "crash.db");
    startHost();
    stopHost();
    for (const std::string &content : kept)
        EXPECT_TRUE(onDisk(content)) << content.substr(0, 20);
    const std::string log = readFile(dir / "host.out");
    EXPECT_TRUE(has(log, "leftovers moved aside into its folder 'leftovers'"))
        << log.substr(log.size() > 4000 ? log.size() - 4000 : 0);
    EXPECT_TRUE(fs::is_directory(dir / "data" / "file" / "leftovers"));
}

/* Two services with databases of their own share one stored-files folder
 * and start together: one keeps uploads while the other stores and
 * deletes files of its own; after the other's restart every upload the
 * first kept is whole, named by its rows, and the other's files too. */
TEST_F(QvlStoreCrashes, TwoServicesSharingTheStoredFilesFolderKeepEachOthersFiles)
{
    const std::string db = "<file type='string' value='data/crash.db'/>";
    const std::string other = "<file type='string' value='data/other.db'/>";
    /* The other service's database, with alice. */
    setting(db, other);
    startWithAlice();
    stopEngine();
    setting(other, db);
    startHost();
    /* The other service starts as the first answers. */
    setting(db, other);
    std::vector<std::pair<std::string, std::string>> others = storeOwn("other", 12);
    startEngine(false);
    {
        const ZQ_Res_Handle h = signedOn(u"alice", u"pw");
        for (int i = 0; i < 12; i += 2) {
            ZQ_Res_Handle f{0, 0};
            const std::string name = "other" + std::to_string(i);
            if (ZQ_Engine_FileFind(h, nullptr, name.c_str(), ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &f) ==
                ZQ_RSNoError) {
                EXPECT_EQ(ZQ_Engine_FileRelease(f, ZQ_ENGINE_RELEASE_DELETE), ZQ_RSNoError);
            }
        }
    }
    std::vector<std::string> kept;
    for (int i = 0; i < 12; i++) {
        kept.push_back(filler(4000 + i, static_cast<char>('a' + i)));
        const std::string answer = request(formRequest("/probe/keep", multipart({{"k", kept.back()}}, false)));
        EXPECT_TRUE(has(answer, "kept HTTP Uploaded k.bin ")) << answer.substr(0, 400);
    }
    stopEngine();
    /* The other's restart. */
    startEngine(false);
    stopEngine();
    setting(other, db);
    stopHost();
    const std::vector<Stored> stored = storedAfterStart();
    std::vector<std::string> contents;
    for (const Stored &st : stored)
        contents.push_back(st.content);
    for (const std::string &content : kept)
        EXPECT_NE(std::find(contents.begin(), contents.end(), content), contents.end()) << content.substr(0, 20);
    for (size_t i = 1; i < others.size(); i += 2)
        EXPECT_EQ(readFile(dir / others[i].first), others[i].second) << others[i].first;
}

/* A page sets the comment of a new and of a stored file to the earlier
 * build's scratch mark: the page is told each is refused; after a kill
 * and a start both files are there whole. */
TEST_F(QvlStoreCrashes, ACommentSetToTheScratchMarkIsRefused)
{
    startEngine(false);
    const ZQ_Res_Handle h = signedOn(u"alice", u"pw");
    ZQ_Res_Handle f{0, 0};
    ZQ_Engine_TableFileEntry *info = nullptr;
    ASSERT_EQ(ZQ_Engine_FileFind(h, nullptr, "plain", ZQ_ENGINE_FIND_NEW, nullptr, nullptr, &info, &f), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_FileWrite(f, 5, "plain"), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_FileRelease(f, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    stopEngine();
    startHost();
    const std::string answer =
        request("GET /probe/mark HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(kAlice) + "\r\n");
    EXPECT_TRUE(has(answer, "marked refused, plain refused")) << answer;
    powerLoss(false);
    const std::vector<Stored> stored = storedAfterStart();
    std::set<std::string> names;
    for (const Stored &st : stored) {
        names.insert(st.name);
        EXPECT_EQ(st.content, st.name == "plain" ? "plain" : "marked by its page") << st.name;
    }
    EXPECT_EQ(names, (std::set<std::string>{"marked", "plain"}));
    expectDiskIsRows(stored);
}

/* The temporary files of rewrites of qvl.cfg and qvl.signons that a kill
 * cut short right before their rename (the host killed there: by the sync
 * shadow, at a sign-on from a new address and at the stop's write-back)
 * are gone after the next start. */
TEST_F(QvlStoreCrashes, AKillBeforeARewritesRenameLeavesNoTemporaryFileAfterTheNextStart)
{
    const auto leftovers = [this](const std::string &file) {
        size_t n = 0;
        for (const auto &e : fs::directory_iterator(dir))
            n += e.path().filename().string().rfind(file + ".rewrite.", 0) == 0;
        return n;
    };
    for (const std::string file : {"qvl.signons", "qvl.cfg"}) {
        SCOPED_TRACE(file);
        setenv("ZQ_SHADOW_KILL_BEFORE_RENAME", file.c_str(), 1);
        const pid_t killed = launchPreloaded();
        unsetenv("ZQ_SHADOW_KILL_BEFORE_RENAME");
        ASSERT_GT(killed, 0);
        /* Signs on until the host is gone (the list is written when it
         * first knows the address), or stops it once it answers (the
         * configuration is written back at the stop). */
        int status = 0;
        bool stopping = false;
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(kPatience);
        while (waitpid(killed, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < end) {
            const int fd = connectTo(port, 1);
            if (fd >= 0 && file == "qvl.signons") {
                const std::string get =
                    "GET /probe/drop HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(kAlice) + "\r\n";
                if (sendAll(fd, get))
                    readAll(fd);
            } else if (fd >= 0 && !stopping &&
                       readFile(dir / "host.started").rfind(std::to_string(killed) + " ", 0) == 0) {
                kill(killed, SIGINT);
                stopping = true;
            }
            if (fd >= 0)
                close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        if (waitpid(killed, &status, WNOHANG) == 0) {
            kill(killed, SIGKILL);
            waitpid(killed, &status, 0);
            ADD_FAILURE() << "the host was not killed at the rename";
        }
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status << "\n" << readFile(dir / "host.out");
        EXPECT_EQ(leftovers(file), 1u) << "the kill came before the rename";
        startHost();
        EXPECT_EQ(leftovers(file), 0u);
        stopHost();
    }
}

/* Only the rewrites' own temporary files (the name, ".rewrite." and six
 * letters or digits) go at the start; copies of qvl.cfg and qvl.signons of
 * any other name (as "cp" or "cp -p" leaves them, 0600) stay. */
TEST_F(QvlStoreCrashes, OnlyTheRewritesOwnTemporaryFilesGoAtTheStart)
{
    const std::vector<std::string> leftovers = {"qvl.cfg.rewrite.Ab3xYz", "qvl.signons.rewrite.k8PzQ2"};
    const std::vector<std::string> stay = {"qvl.cfg.backup", "qvl.cfg.orig",   "qvl.cfg.BACKUP",
                                           "qvl.cfg.261216", "qvl.cfg.Copy01", "qvl.cfg.bak123",
                                           "qvl.cfg.OLD001", "qvl.signons.Zz9aaB", "qvl.signons.261216"};
    for (const std::string &name : leftovers) {
        std::ofstream(dir / name) << "<configuration><users><admin_password value='earlier'/></users>";
        fs::permissions(dir / name, fs::perms::owner_read | fs::perms::owner_write);
    }
    for (const std::string &name : stay) {
        std::ofstream(dir / name) << "a copy";
        fs::permissions(dir / name, fs::perms::owner_read | fs::perms::owner_write);
    }
    startHost();
    for (const std::string &name : leftovers)
        EXPECT_FALSE(fs::exists(dir / name)) << name;
    for (const std::string &name : stay)
        EXPECT_TRUE(fs::exists(dir / name)) << name;
    stopHost();
}

}  // namespace
