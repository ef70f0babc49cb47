/* When an import's records are synced. In the program: an import is one
 * store batch whatever its size (a store's sync told to defer at its
 * start, and to sync at its finish), an error is reported only after a
 * sync, an import started inside a transaction leaves the syncs to the
 * commits, one left open at the engine's stop ends its batch, a pause for
 * a wait ends it and a resume opens it again, and a final sync (or a
 * pause's) that fails gives its status and no counts.
 *
 * What an import reports as imported survives a power loss: the program
 * runs itself again as a child that imports three documents of users and
 * contacts on a database file, with the power-loss stand-in preloaded (only
 * what the child syncs is kept in a shadow of its directory). The child
 * stops itself at each thing it reports: the middle of each document, the
 * finish of each (its counts), and the error that stops the second after
 * some of its records (its text says how many were imported before it).
 * At each stop the shadow is kept as it is, the state a power loss there
 * would leave; in the middle of the third document the child is killed
 * (SIGKILL). Each kept shadow, and the child's own directory after the
 * kill, then opens on the database module with every record reported
 * before that point in it. No clock: the stops are the child's own. */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>

#include "exchange_engine.h"
#include "zq_sync_shadow.h"
#include "zq_table.h"

namespace {

using namespace exchange_test;

constexpr int kDocuments = 3;
constexpr int kPairs = 300;      /* users, and contacts, in a document */
constexpr int kErrorDoc = 1;     /* the document that stops with an error */
constexpr int kErrorAfter = 170; /* pairs of it before its error */
constexpr char kChildTest[] = "ImportPowerLossChild.Imports";

std::u16string wide(const std::string &s)
{
    return std::u16string(s.begin(), s.end());
}

std::string userName(int doc, int n)
{
    return "user" + std::to_string(doc) + "_" + std::to_string(n);
}

std::string contactName(int doc, int n)
{
    return "contact" + std::to_string(doc) + "_" + std::to_string(n);
}

/* Document doc: pairs of a user and a contact of the importing user; the
 * error document has an unknown element after kErrorAfter pairs. */
std::string document(int doc)
{
    std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<export source=\"Quelvane\">\n";
    for (int n = 0; n < kPairs; n++) {
        if (doc == kErrorDoc && n == kErrorAfter)
            d += "<note/>\n";
        d += "<user name=\"" + userName(doc, n) + "\"><comment>Imported user</comment></user>\n<contact name=\"" +
             contactName(doc, n) +
             "\"><first_name>Carol</first_name><last_name>Smith</last_name><items><item class=\"0\" "
             "category=\"0\" item=\"1\" instance=\"0\" flags=\"0\">carol" +
             std::to_string(n) + "@example.org</item></items></contact>\n";
    }
    return d + "</export>\n";
}

/* ---- Syncs seen by a store ---- */

/* A store's sync beside the database's: what each call was told (1:
 * defer from now on), and a status to answer once no batch is left. */
std::vector<int> &syncCalls()
{
    static std::vector<int> calls;
    return calls;
}
ZQ_RS lastSyncAnswer = ZQ_RSNoError;

ZQ_RS countingSync(uint8_t deferred)
{
    syncCalls().push_back(deferred);
    return deferred ? ZQ_RSNoError : lastSyncAnswer;
}

class ImportSyncs : public ExchangeEngine {
protected:
    void SetUp() override
    {
        ExchangeEngine::SetUp();
        syncCalls().clear();
        lastSyncAnswer = ZQ_RSNoError;
        ASSERT_EQ(ZQ_Engine_StoreSyncHandler(ZQ_ENGINE_STORE_CONTENT, countingSync), ZQ_RSNoError);
    }
    void TearDown() override
    {
        ZQ_Engine_StoreSyncHandler(0, countingSync);
        ExchangeEngine::TearDown();
    }

    static std::string contacts(int from, int count)
    {
        std::string d;
        for (int n = from; n < from + count; n++)
            d += "<contact name=\"" + contactName(0, n) + "\"><first_name>C</first_name></contact>\n";
        return d;
    }
    const std::string head = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<export source=\"Quelvane\">\n";

    /* The second imported contact is stored. */
    void expectSecondContactStored()
    {
        ZQ_Res_Handle h{0, 0};
        ASSERT_EQ(ZQ_Engine_ContactFind(admin, nullptr, wide(contactName(0, 1)).c_str(), ZQ_ENGINE_FIND_EXACT,
                                        nullptr, nullptr, nullptr, nullptr, &h),
                  ZQ_RSNoError);
        ZQ_Engine_ContactRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
    }
};

TEST_F(ImportSyncs, AnImportIsOneBatch)
{
    for (int count : {1, 200}) {
        SCOPED_TRACE(count);
        syncCalls().clear();
        Imported got = importDoc(admin, head + contacts(count, count) + "</export>\n", 512);
        EXPECT_EQ(got.finish, ZQ_RSNoError);
        EXPECT_EQ(got.counts[1], static_cast<uint32_t>(count));
        EXPECT_EQ(syncCalls(), (std::vector<int>{1, 0})) << "deferred at the start, synced at the finish";
    }
}

TEST_F(ImportSyncs, AnErrorIsReportedAfterASync)
{
    struct Seen {
        size_t syncs = 0;
        std::string text;
    } seen;
    ZQ_Res_Handle imp{0, 0};
    ASSERT_EQ(ZQ_Engine_ImportStart(
                  admin, kXml, "UTF-8", 1, 0,
                  [](void *tag, int32_t, int32_t, const char *text) {
                      static_cast<Seen *>(tag)->syncs = syncCalls().size();
                      static_cast<Seen *>(tag)->text = text;
                  },
                  &seen, &imp),
              ZQ_RSNoError);
    const std::string d = head + contacts(0, 3) + "<note/>\n</export>\n";
    EXPECT_EQ(ZQ_Engine_ImportWrite(imp, static_cast<uint32_t>(d.size()), d.data()), ZQ_RSSyntaxError);
    EXPECT_NE(seen.text.find("imported before it: 0 users, 3 contacts"), std::string::npos) << seen.text;
    EXPECT_EQ(seen.syncs, 2u) << "the batch's start and a sync before the report";
    uint32_t c[5];
    EXPECT_EQ(ZQ_Engine_ImportFinish(imp, &c[0], &c[1], &c[2], &c[3], &c[4]), ZQ_RSSyntaxError);
    EXPECT_EQ(c[1], 3u);
    EXPECT_EQ(syncCalls(), (std::vector<int>{1, 1, 0}));
}

TEST_F(ImportSyncs, InsideATransactionTheCommitsSync)
{
    ASSERT_EQ(ZQ_Engine_TableTransactionBegin(), ZQ_RSNoError);
    Imported got = importDoc(admin, head + contacts(0, 2) + "</export>\n");
    EXPECT_EQ(got.finish, ZQ_RSNoError);
    EXPECT_EQ(got.counts[1], 2u);
    ASSERT_EQ(ZQ_Engine_TableTransactionEnd(1), ZQ_RSNoError);
    EXPECT_EQ(syncCalls(), std::vector<int>{}) << "no batch";
    expectSecondContactStored();
}

TEST_F(ImportSyncs, OneLeftOpenEndsItsBatchAtTheStop)
{
    ZQ_Res_Handle imp{0, 0};
    ASSERT_EQ(ZQ_Engine_ImportStart(admin, kXml, "UTF-8", 1, 0, nullptr, nullptr, &imp), ZQ_RSNoError);
    const std::string d = head + contacts(0, 2);
    ASSERT_EQ(ZQ_Engine_ImportWrite(imp, static_cast<uint32_t>(d.size()), d.data()), ZQ_RSNoError);
    stopEngine();
    EXPECT_EQ(syncCalls(), (std::vector<int>{1, 0}));
    openDatabase("first.db");
    expectSecondContactStored();
}

TEST_F(ImportSyncs, AFailingFinalSyncReportsNothingImported)
{
    lastSyncAnswer = ZQ_RSOSCallFailed;
    Imported got = importDoc(admin, head + contacts(0, 2) + "</export>\n");
    EXPECT_EQ(got.finish, ZQ_RSOSCallFailed);
    EXPECT_EQ(std::vector<uint32_t>(got.counts, got.counts + 5), (std::vector<uint32_t>{0, 0, 0, 0, 0}));
    EXPECT_EQ(engineResUsed(ZQ_RES_TYPE_IMPORT), 0u) << "the import is over all the same";
}

/* An import that waits between two writes while others are served ends
 * its batch for the wait (what it committed is synced, and nobody else's
 * commit is deferred meanwhile) and opens it again after; a pause whose
 * sync fails makes the finish report that status and no counts. */
TEST_F(ImportSyncs, APauseEndsTheBatchForTheWaitAndAResumeOpensItAgain)
{
    for (ZQ_RS pauseSync : {ZQ_RSNoError, ZQ_RSOSCallFailed}) {
        SCOPED_TRACE(ZQ_RS_ToString(pauseSync));
        syncCalls().clear();
        ZQ_Res_Handle imp{0, 0};
        ASSERT_EQ(ZQ_Engine_ImportStart(admin, kXml, "UTF-8", 1, 0, nullptr, nullptr, &imp), ZQ_RSNoError);
        const int from = pauseSync == ZQ_RSNoError ? 0 : 10;
        std::string d = head + contacts(from, 2);
        ASSERT_EQ(ZQ_Engine_ImportWrite(imp, static_cast<uint32_t>(d.size()), d.data()), ZQ_RSNoError);
        lastSyncAnswer = pauseSync;
        EXPECT_EQ(ZQ_Engine_ImportPause(imp), pauseSync);
        lastSyncAnswer = ZQ_RSNoError;
        EXPECT_EQ(syncCalls(), (std::vector<int>{1, 0})) << "synced for the wait";
        EXPECT_EQ(ZQ_Engine_ImportResume(imp), ZQ_RSNoError);
        EXPECT_EQ(syncCalls(), (std::vector<int>{1, 0, 1})) << "deferred again";
        d = contacts(from + 2, 1) + "</export>\n";
        ASSERT_EQ(ZQ_Engine_ImportWrite(imp, static_cast<uint32_t>(d.size()), d.data()), ZQ_RSNoError);
        uint32_t c[5] = {9, 9, 9, 9, 9};
        EXPECT_EQ(ZQ_Engine_ImportFinish(imp, &c[0], &c[1], &c[2], &c[3], &c[4]), pauseSync);
        EXPECT_EQ(c[1], pauseSync == ZQ_RSNoError ? 3u : 0u);
        EXPECT_EQ(syncCalls(), (std::vector<int>{1, 0, 1, 0}));
    }
    EXPECT_NE(ZQ_Engine_ImportPause(ZQ_Res_Handle{0, 0}), ZQ_RSNoError) << "no such import";
}

/* ---- The child ---- */

int reports = -1; /* the child's end of the pipe */

/* Tells the parent and waits (stopped) until it lets the child go on. */
void report(const std::string &line)
{
    const std::string text = line + "\n";
    if (write(reports, text.data(), text.size()) != static_cast<ssize_t>(text.size()))
        _exit(3);
    raise(SIGSTOP);
}

void reportError(void *tag, int32_t, int32_t, const char *text)
{
    report("error " + std::to_string(*static_cast<int *>(tag)) + " " + text);
}

/* The engine starts on the child's database alone. */
class ImportPowerLossChild : public ExchangeEngine {
protected:
    void SetUp() override { StoreEngine::SetUp(); }
};

/* Runs only as the child of the test below. */
TEST_F(ImportPowerLossChild, Imports)
{
    const char *db = getenv("ZQ_IMPORT_CHILD_DB");
    const char *fd = getenv("ZQ_IMPORT_CHILD_REPORTS");
    if (db == nullptr || fd == nullptr)
        GTEST_SKIP() << "the child of ImportPowerLoss.ReportedRecordsSurvive";
    reports = atoi(fd);
    openDatabase(db);
    for (int doc = 0; doc < kDocuments; doc++) {
        const std::string d = document(doc);
        ZQ_Res_Handle imp{0, 0};
        ASSERT_EQ(ZQ_Engine_ImportStart(admin, kXml, "UTF-8", 1, 0, reportError, &doc, &imp), ZQ_RSNoError);
        bool half = false;
        for (size_t at = 0; at < d.size(); at += 4096) {
            if (!half && at >= d.size() / 2) {
                half = true;
                report("middle " + std::to_string(doc));
            }
            if (ZQ_Engine_ImportWrite(imp, static_cast<uint32_t>(std::min<size_t>(4096, d.size() - at)),
                                      d.data() + at) != ZQ_RSNoError)
                break;
        }
        uint32_t c[5] = {0, 0, 0, 0, 0};
        const ZQ_RS rs = ZQ_Engine_ImportFinish(imp, &c[0], &c[1], &c[2], &c[3], &c[4]);
        report("finish " + std::to_string(doc) + " " + std::to_string(rs) + " " + std::to_string(c[0]) + " " +
               std::to_string(c[1]));
    }
}

/* ---- The parent ---- */

/* A line from the child; false at its end or after a minute without one. */
bool readLine(int fd, std::string *line)
{
    line->clear();
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 60000) != 1)
            return false;
        char c;
        if (read(fd, &c, 1) != 1)
            return false;
        if (c == '\n')
            return true;
        *line += c;
    }
}

/* What was reported imported at one point: users and contacts of each
 * document, the first so many of it. */
struct Point {
    std::string what;
    fs::path data; /* the kept shadow, or the killed child's directory */
    int imported[kDocuments] = {0, 0, 0};
};

class ImportPowerLoss : public ExchangeEngine {
protected:
    /* The engine starts on the databases of the test alone. */
    void SetUp() override { StoreEngine::SetUp(); }
    void TearDown() override
    {
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        ExchangeEngine::TearDown();
    }

    pid_t startChild(const fs::path &data, const fs::path &shadow, int fd)
    {
        const pid_t pid = fork();
        if (pid != 0)
            return pid;
        zqSyncShadowOver(ZQ_SYNC_SHADOW, data.string(), shadow.string());
        setenv("ZQ_IMPORT_CHILD_DB", (data / "import.db").c_str(), 1);
        setenv("ZQ_IMPORT_CHILD_REPORTS", std::to_string(fd).c_str(), 1);
        /* The child runs its one test, whatever share this program runs. */
        unsetenv("GTEST_TOTAL_SHARDS");
        unsetenv("GTEST_SHARD_INDEX");
        const int null = open("/dev/null", O_WRONLY);
        if (null >= 0)
            dup2(null, 1);
        const std::string filter = std::string("--gtest_filter=") + kChildTest;
        execl("/proc/self/exe", "engine_exchange_test", filter.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }

    /* Every record reported at the point is in its database. */
    void expectReported(const Point &p)
    {
        SCOPED_TRACE(p.what);
        openDatabase((p.data / "import.db").string());
        for (int doc = 0; doc < kDocuments; doc++)
            for (int n = 0; n < p.imported[doc]; n++) {
                ZQ_Res_Handle h{0, 0};
                ASSERT_EQ(ZQ_Engine_UserFind(admin, wide(userName(doc, n)).c_str(), ZQ_ENGINE_FIND_EXACT, nullptr,
                                             nullptr, nullptr, &h),
                          ZQ_RSNoError)
                    << userName(doc, n);
                ZQ_Engine_UserRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
                ASSERT_EQ(ZQ_Engine_ContactFind(admin, u"Administrator", wide(contactName(doc, n)).c_str(),
                                                ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, nullptr, &h),
                          ZQ_RSNoError)
                    << contactName(doc, n);
                ZQ_Engine_ContactRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
            }
    }

    pid_t child = -1;
};

TEST_F(ImportPowerLoss, ReportedRecordsSurvive)
{
    /* The database is there before the child starts (as an installation's
     * is), and the shadow starts as its copy: the stand-in keeps a file
     * once synced even when it is removed later (a journal of the
     * database's making). */
    const fs::path data = dir / "data", shadow = dir / "shadow";
    fs::create_directories(data);
    openDatabase((data / "import.db").string());
    stopEngine();
    fs::copy(data, shadow, fs::copy_options::recursive);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    child = startChild(data, shadow, fds[1]);
    ASSERT_GT(child, 0);
    close(fds[1]);

    std::vector<Point> points;
    int imported[kDocuments] = {0, 0, 0};
    bool errorSeen = false;
    std::string line;
    while (readLine(fds[0], &line)) {
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, WUNTRACED), child);
        ASSERT_TRUE(WIFSTOPPED(status)) << line;
        std::istringstream in(line);
        std::string kind;
        int doc = -1;
        in >> kind >> doc;
        ASSERT_TRUE(doc >= 0 && doc < kDocuments) << line;
        if (kind == "finish") {
            int rs = -1, users = -1, contacts = -1;
            in >> rs >> users >> contacts;
            const int expected = doc == kErrorDoc ? kErrorAfter : kPairs;
            EXPECT_EQ(rs, doc == kErrorDoc ? ZQ_RSSyntaxError : ZQ_RSNoError) << line;
            EXPECT_EQ(users, expected) << line;
            EXPECT_EQ(contacts, expected) << line;
            imported[doc] = std::min(users, contacts);
        } else if (kind == "error") {
            /* "...; imported before it: U users, C contacts, ..." */
            int users = -1, contacts = -1;
            const size_t at = line.find("imported before it: ");
            ASSERT_NE(at, std::string::npos) << line;
            ASSERT_EQ(sscanf(line.c_str() + at, "imported before it: %d users, %d contacts", &users, &contacts), 2)
                << line;
            EXPECT_EQ(doc, kErrorDoc) << line;
            EXPECT_EQ(users, kErrorAfter) << line;
            imported[doc] = std::min(users, contacts);
            errorSeen = true;
        } else {
            ASSERT_EQ(kind, "middle") << line;
        }
        Point p;
        p.what = "power lost at \"" + line + "\"";
        p.data = dir / ("lost" + std::to_string(points.size()));
        fs::copy(shadow, p.data, fs::copy_options::recursive);
        std::copy(std::begin(imported), std::end(imported), std::begin(p.imported));
        points.push_back(p);
        if (kind == "middle" && doc == kDocuments - 1) {
            /* The child killed there: what it handed to the system stays. */
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
            child = -1;
            Point killed = p;
            killed.what = "killed at \"" + line + "\"";
            killed.data = data;
            points.push_back(killed);
            break;
        }
        kill(child, SIGCONT);
    }
    close(fds[0]);
    ASSERT_TRUE(errorSeen);
    /* Two stops per document, the error and the kill. */
    ASSERT_EQ(points.size(), static_cast<size_t>(2 * kDocuments + 1)) << "the child stopped early: " << line;
    for (const Point &p : points)
        expectReported(p);
}

} // namespace
