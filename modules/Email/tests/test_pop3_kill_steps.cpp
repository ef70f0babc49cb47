/* The host killed (SIGKILL) at each step of a POP3 session with Dovecot:
 * after the greeting, after UIDL, in the middle of a RETR, after the RETR
 * of a small mail (before it is stored), after DELE, before and after
 * QUIT. A relay between qvl and Dovecot kills qvl when it sees the step's
 * command; qvl is started again on the same database until the next step,
 * and at the end every mail is in the journal exactly once with its stored
 * file whole, the disk files are exactly those the rows name, and none is
 * left on the server (deleted a minute after it
 * was fetched). The same after a power loss that keeps only what qvl
 * synced. The same when the host is killed in the start's check of mail
 * recorded after the sync mark, right after it deleted one of the stored
 * files it found cut. The chains of steps run side by side, each with its own
 * Dovecot, database and host, for qvl's first run comes 30 to 104 seconds
 * after its start on the real clock. */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <set>
#include <thread>

#include "dovecot.h"
#include "email_internal.h"
#include "journal_rows.h"
#include "killing_relay.h"
#include "mail_clock.h"
#include "mail_engine.h"
#include "mail_events.h"
#include "qvl_host.h"
#include "store_engine.h"
#include "stored_disk.h"
#include "zq_account.h"
#include "zq_free_port.h"
#include "zq_message.h"
#include "zq_sync_shadow.h"
#include "zq_table.h"

namespace {

using namespace store_test;
using email_test::Dovecot;
using email_test::KillingRelay;
using email_test::Step;

constexpr int kMails = 8;
/* A step no session reaches: the relay passes everything on. */
constexpr Step kNoStep{"NO-SUCH-COMMAND", false, false};

/* Mail n; large: big enough that its RETR reply comes in many reads. */
std::string mail(int n, bool large)
{
    std::string text = "From: Bob <bob@example.org>\r\nTo: alice@example.org\r\nSubject: Message " +
                       std::to_string(n) + "\r\nDate: Mon, 14 Dec 2026 10:00:00 +0000\r\n\r\n";
    for (int line = 0; line < (large ? 6000 : 3); line++)
        text += "Text " + std::to_string(n) + " line " + std::to_string(line) + " of the mail body\r\n";
    return text;
}

/* One chain of steps: its own server, relay, database and host. */
struct Chain {
    std::string name;
    bool large = false;
    std::vector<Step> steps;
    fs::path dir;
    std::unique_ptr<Dovecot> server;
    std::unique_ptr<KillingRelay> relay;
    pid_t qvl = -1;
    size_t next = 0; /* the step armed now; steps.size(): the last run */
    int before = 0;
    bool done = false;
    int mails = kMails;
    /* Power loss instead of steps: the first host runs with what it syncs
     * copied to the shadow; once the first half of the mail has reached
     * the shadow, the rest is delivered, and the host is killed while it
     * fetches that; the database and files are then what the shadow holds. */
    bool powerLoss = false;
    bool delivered = false;
    /* The power goes right after the file store's sync (syncfs, which
     * also hands the log's writes so far to the disk) that ends the run
     * fetching the rest. */
    bool betweenSyncs = false;
    fs::path shadow;
    /* The start's check killed instead of steps (when not 0): before the
     * first host starts, the mail has been fetched, the sync mark set back
     * before all of it, three of its files cut and one removed; the host
     * kills itself right after it deleted the checkKill-th disk file. */
    int checkKill = 0;
};

class Pop3KillSteps : public StoreEngine {
protected:
    Pop3KillSteps()
        : StoreEngine({ZQ_SQLITE_MODULE, ZQ_USER_MODULE, ZQ_ACCOUNT_MODULE, ZQ_RULE_MODULE, ZQ_JOURNAL_MODULE,
                       ZQ_QUEUE_MODULE, ZQ_FILE_MODULE, ZQ_EMAIL_MODULE})
    {
    }
    void TearDown() override
    {
        for (Chain &c : chains)
            email_test::stopQvl(c.qvl);
        if (running)
            stopEngine();
        chains.clear();
        fs::current_path(dir);
        StoreEngine::TearDown();
    }

    /* The chain's configuration in its directory, which becomes the
     * current one (the in-process engine reads "qvl.cfg" there). */
    void enter(const Chain &c)
    {
        fs::current_path(c.dir);
        std::ofstream(c.dir / "qvl.cfg", std::ios::trunc)
            << "<?xml version='1.0' encoding='UTF-8' ?>\n<configuration>\n<engine>" << zqTestHttpXml()
            << "<modules><directory type='string' value='" << (dir / "mods").string()
            << "/'/></modules><alerts><log_to_file type='bool' value='0'/><log_level type='int' value='1'/>"
               "</alerts></engine>\n<module><database><file type='string' value='"
            << (c.dir / "mail.db").string()
            << "'/></database><personal_files><directory type='string' value='" << (c.dir / "file").string()
            << "'/></personal_files><users><admin_password type='wstring' value='secret'/></users></module>\n"
               "</configuration>\n";
    }

    void startInProcess(const Chain &c)
    {
        enter(c);
        startEngine(false);
        admin = signedOn(u"Administrator", u"secret");
    }

    /* The host as a console program in the chain's directory. */
    static pid_t startQvl(const Chain &c)
    {
        return email_test::startQvl(c.dir, c.dir / "qvl.cfg", [&c] {
            if (chdir(c.dir.c_str()) != 0)
                _exit(126);
            if (c.checkKill != 0 && c.next == 0) {
                zqSyncShadowPreload(ZQ_SYNC_SHADOW);
                setenv("ZQ_SHADOW_FROM", (c.dir / "file").c_str(), 1);
                setenv("ZQ_SHADOW_KILL_AFTER_UNLINKS", std::to_string(c.checkKill).c_str(), 1);
            }
            if (c.powerLoss && c.next == 0) {
                zqSyncShadowOver(ZQ_SYNC_SHADOW, c.dir.string(), c.shadow.string());
                if (c.betweenSyncs)
                    setenv("ZQ_SHADOW_LOSE_AFTER_SYNCFS", (c.shadow.string() + ".lose").c_str(), 1);
            }
        });
    }

    static int journalRows(const Chain &c) { return journalRows(c.dir / "mail.db"); }
    static int journalRows(const fs::path &file) { return email_test::journalRowsIn(file); }

    /* The chain's server with its mail, and its account on the relay. */
    void prepare(Chain &c)
    {
        c.dir = dir / c.name;
        fs::create_directories(c.dir);
        c.server = std::make_unique<Dovecot>(c.dir / "dovecot", "alice", "secret");
        for (int n = 1; n <= (c.powerLoss ? c.mails / 2 : c.mails); n++)
            c.server->deliver(mail(n, c.large));
        ASSERT_TRUE(c.server->start());
        c.relay = std::make_unique<KillingRelay>(c.server->port());
        startInProcess(c);
        addUser(admin, u"alice", u"a");
        /* Deleted a minute after it was fetched; runs every 10 seconds
         * (spread over up to 59 more). */
        email_test::accountAdd(admin, u"alice", "POP3", "alice@mail.test",
                               {{0x4022D000u, "127.0.0.1"},
                                {0x40230000u, std::to_string(c.relay->port())},
                                {0x4022E000u, "alice"},
                                {0x4022F000u, "secret"},
                                {0x40232000u, "yes"},
                                {0x40246000u, "1"},
                                {0x40247000u, "10"}});
        stopEngine();
        c.before = journalRows(c);
        if (c.checkKill != 0)
            fetchedUnsynced(c);
        if (c.powerLoss) {
            c.shadow = dir / (c.name + ".shadow");
            keep(c.dir, c.shadow);
        }
    }

    /* The chain's mail fetched by the engine in this process, then left as
     * a crash right after the fetch can leave it: the sync mark before
     * every mail (at the start of time), the disk files of mails 2, 4 and 6 cut, that of mail 7
     * gone. */
    void fetchedUnsynced(Chain &c)
    {
        startInProcess(c);
        alerts().clear();
        ASSERT_TRUE(email_test::runUntil([] { return email_test::incidentsOf("Email-POP3", 651).size() == 1; }, 3600,
                                         1000));
        ZQ_Res_Handle acct{0, 0}, items{0, 0};
        ZQ_Engine_TableAccountEntry *info = nullptr;
        ASSERT_EQ(ZQ_Engine_AccountFind(admin, u"alice", "POP3", "alice@mail.test", ZQ_ENGINE_FIND_EXACT, nullptr,
                                        nullptr, nullptr, &info, &items, &acct),
                  ZQ_RSNoError);
        ZQ_Engine_TableReferenceEntry *mark = nullptr;
        ZQ_Res_Handle ref{0, 0};
        ASSERT_EQ(ZQ_Engine_AccountRefFind(acct, ZQ_EMAIL_REF_SYNCED, ZQ_ENGINE_FIND_EXACT, nullptr, &mark, &ref),
                  ZQ_RSNoError);
        mark->time = ZQ_Time{0, 0}; /* no mail synced */
        ASSERT_EQ(ZQ_Engine_AccountRefRelease(ref, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
        ZQ_Engine_AccountRelease(acct, ZQ_ENGINE_RELEASE_ABANDON);
        const std::vector<email_test::Event> ev = email_test::events(admin, u"alice");
        ASSERT_EQ(ev.size(), static_cast<size_t>(c.mails));
        for (const email_test::Event &e : ev) {
            const int n = std::stoi(email_test::narrow(e.entry.subject).substr(8));
            const std::string disk = email_test::diskFile(admin, e.entry.file);
            ASSERT_FALSE(disk.empty()) << n;
            if (n == 2 || n == 4 || n == 6)
                fs::resize_file(disk, fs::file_size(disk) / 2);
            else if (n == 7)
                fs::remove(disk);
        }
        stopEngine();
    }

    /* The database and the stored files of one directory in another
     * (SQLite's shared memory and unfinished copies left out). */
    static void keep(const fs::path &from, const fs::path &to)
    {
        for (const char *name : {"mail.db", "mail.db-wal", "file"})
            fs::remove_all(to / name);
        fs::create_directories(to);
        for (const char *name : {"mail.db", "mail.db-wal", "file"})
            if (fs::exists(from / name))
                fs::copy(from / name, to / name, fs::copy_options::recursive);
        for (auto &e : fs::recursive_directory_iterator(to))
            if (e.path().extension() == ".shadow")
                fs::remove(e.path());
    }

    static int fileCount(const fs::path &at)
    {
        int n = 0;
        if (fs::exists(at / "file"))
            for (auto &e : fs::recursive_directory_iterator(at / "file"))
                n += e.is_regular_file() ? 1 : 0;
        return n;
    }

    /* The power loss: the host killed, and only what it synced kept. */
    static void losePower(Chain &c)
    {
        if (!c.betweenSyncs)
            kill(c.qvl, SIGKILL);
        waitpid(c.qvl, nullptr, 0);
        const int journalled = journalRows(c) - c.before;
        fs::remove(c.dir / "mail.db-shm");
        keep(c.shadow, c.dir);
        const int files = fileCount(c.dir);
        /* The first half was synced: the power loss lost only the rest. */
        EXPECT_GE(journalRows(c) - c.before, c.mails / 2);
        std::printf("%s: at the power loss %d of %d mails journalled, kept %d journal rows and %d files\n",
                    c.name.c_str(), journalled, c.mails, journalRows(c) - c.before, files);
        std::fflush(stdout);
    }

    /* Starts the chain's host with its next step armed. */
    static void launch(Chain &c)
    {
        c.qvl = startQvl(c);
        c.relay->arm(c.qvl, c.next < c.steps.size() ? c.steps[c.next] : kNoStep);
    }

    /* One look at a chain: its host killed at the step is started again
     * for the next one; on its last run, done once all mail is in the
     * journal and gone from the server. */
    static void advance(Chain &c)
    {
        if (c.powerLoss && c.next == 0) {
            if (!c.delivered) {
                if (fileCount(c.shadow) < c.mails / 2)
                    return;
                for (int n = c.mails / 2 + 1; n <= c.mails; n++)
                    c.server->deliver(mail(n, c.large));
                if (c.betweenSyncs)
                    std::ofstream(c.shadow.string() + ".lose");
                c.delivered = true;
            }
            if (c.betweenSyncs ? waitpid(c.qvl, nullptr, WNOHANG) == 0
                               : journalRows(c) < c.before + c.mails * 3 / 4)
                return;
            losePower(c);
            c.next++;
            launch(c);
            return;
        }
        if (c.checkKill != 0 && c.next == 0) {
            int status = 0;
            if (waitpid(c.qvl, &status, WNOHANG) == 0)
                return;
            EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << c.name << ": not killed in the check";
            c.next++;
            launch(c);
            return;
        }
        if (c.next < c.steps.size()) {
            if (!c.relay->killed())
                return;
            waitpid(c.qvl, nullptr, 0);
            c.next++;
            launch(c);
            return;
        }
        if (journalRows(c) >= c.before + c.mails && c.server->count() == 0) {
            /* A little more time for anything fetched twice. */
            std::this_thread::sleep_for(std::chrono::seconds(2));
            email_test::stopQvl(c.qvl, SIGTERM);
            c.done = true;
        }
    }

    /* Runs the chains to their ends, side by side, and checks each. */
    void runChains()
    {
        for (Chain &c : chains) {
            prepare(c);
            if (HasFatalFailure())
                return;
        }
        for (Chain &c : chains)
            launch(c);
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            bool all = true;
            for (Chain &c : chains) {
                if (!c.done)
                    advance(c);
                all = all && c.done;
            }
            if (all)
                break;
            if (std::chrono::steady_clock::now() - start > std::chrono::minutes(20)) {
                for (Chain &c : chains)
                    ADD_FAILURE() << c.name << ": step " << c.next << " of " << c.steps.size() << " not passed, "
                                  << journalRows(c) - c.before << " mails journalled, " << c.server->count()
                                  << " on the server";
                return;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }

        for (Chain &c : chains) {
            SCOPED_TRACE(c.name);
            startInProcess(c);
            std::multiset<std::string> subjects;
            for (const email_test::Event &e : email_test::events(admin, u"alice")) {
                const std::string subject = email_test::narrow(e.entry.subject);
                subjects.insert(subject);
                EXPECT_EQ(email_test::fileContent(admin, e.entry.file), mail(std::stoi(subject.substr(8)), c.large))
                    << subject;
            }
            EXPECT_EQ(subjects.size(), static_cast<size_t>(c.mails));
            EXPECT_EQ(std::set<std::string>(subjects.begin(), subjects.end()).size(), static_cast<size_t>(c.mails));
            EXPECT_EQ(c.server->count(), 0u);
            /* Nothing stored that no row names, and no row without its
             * disk file. */
            EXPECT_EQ(email_test::diskNames(c.dir / "file"), email_test::rowDiskNames(admin, u"alice"));
            stopEngine();
        }
    }

    std::vector<Chain> chains;
    ZQ_Res_Handle admin{0, 0};
};

TEST_F(Pop3KillSteps, EveryMailIsJournalledOnceWithItsFileAndNoneIsLeftOnTheServer)
{
    chains.resize(5);
    chains[0].name = "greeting-uidl";
    chains[0].steps = {{"USER", false, false}, {"UIDL", true, false}};
    chains[1].name = "mid-retr";
    chains[1].large = true;
    chains[1].steps = {{"RETR", true, false}};
    chains[2].name = "after-retr";
    chains[2].steps = {{"RETR", true, false}};
    chains[3].name = "dele-before-quit";
    chains[3].steps = {{"DELE", true, false}, {"QUIT", false, true}};
    chains[4].name = "after-quit";
    chains[4].steps = {{"QUIT", true, true}};
    runChains();
}

/* The host killed in the start's check of mail recorded after the sync
 * mark right after it deleted the first, the second and the third of the
 * stored files it found cut: started again, it fetches every mail whose
 * file was lost, and each mail ends up journalled once with its file
 * whole. */
TEST_F(Pop3KillSteps, AHostKilledInTheStartsCheckLosesNoMail)
{
    chains.resize(3);
    for (size_t k = 0; k < chains.size(); k++) {
        chains[k].name = "check-kill-" + std::to_string(k + 1);
        chains[k].checkKill = static_cast<int>(k) + 1;
    }
    runChains();
}

/* A power loss in the middle of a run, after an earlier run synced, and
 * one right after the file store's sync at the end of a run: what was synced is kept with every event's file there and whole,
 * the rest is fetched again; every mail ends up journalled once. */
TEST_F(Pop3KillSteps, AfterAPowerLossEveryEventHasItsFile)
{
    chains.resize(2);
    for (Chain &c : chains) {
        c.large = true;
        c.mails = 40;
        c.powerLoss = true;
    }
    chains[0].name = "power-loss";
    chains[1].name = "power-loss-between-syncs";
    chains[1].betweenSyncs = true;
    runChains();
}

}  // namespace
