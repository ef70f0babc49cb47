/* POP3 accounts against GNU Mailutils' pop3d, which takes a mail's own
 * X-UIDL header as its unique id: whatever a mail puts there (an id too
 * long for the client, one holding a blank or a byte outside printable
 * ASCII, the id of another mail, a line longer than the client reads) costs
 * at most that mail, and every other mail is fetched, once. The mail module
 * is loaded by the engine with the real stores on a database file, on the
 * virtual clock. */
#include <stdio.h>

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "killing_relay.h"
#include "mail_dovecot.h"
#include "mailutils.h"

namespace {

using namespace email_test;

/* SHA-256 of text in hexadecimal, as Python's hashlib writes it. */
std::string pythonSha256(const std::string &text, const std::filesystem::path &dir)
{
    std::ofstream(dir / "digest.in", std::ios::binary) << text;
    const std::string cmd = "python3 -c \"import hashlib,sys;print(hashlib.sha256(open(sys.argv[1],'rb').read())"
                            ".hexdigest())\" " +
                            (dir / "digest.in").string();
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buff[128];
    while (p != nullptr && fgets(buff, sizeof buff, p) != nullptr)
        out += buff;
    if (p != nullptr)
        pclose(p);
    return out.substr(0, out.find('\n'));
}

class Pop3Mailutils : public MailEngine {
protected:
    Pop3Mailutils() : MailEngine("POP3", "Email-POP3") {}

    void SetUp() override
    {
        const std::string why = Mailutils::unavailable();
        if (!why.empty())
            GTEST_SKIP() << why;
        StoreEngine::SetUp();
        server = std::make_unique<Mailutils>(dir / "mailutils");
    }
    void serverReset() override { server.reset(); }

    void start()
    {
        startMail("<pop3><connection_timeout_secs type='int' value='0'/></pop3>");
        addUser(admin, u"alice", u"a");
    }

    void account(const std::map<uint32_t, std::string> &extra = {}, uint16_t port = 0, bool update = false)
    {
        accountItems(u"alice", kAddress,
                     {{0x4022D000u, "127.0.0.1"},
                      {0x40230000u, std::to_string(port != 0 ? port : server->port())},
                      {0x4022E000u, Mailutils::kUser},
                      {0x4022F000u, Mailutils::kPassword},
                      {0x40232000u, "yes"}},
                     extra, update);
    }

    template <typename F>
    bool runUntil(F done, int32_t secs, int32_t step = 1000)
    {
        return email_test::runUntil(done, secs, step);
    }

    /* A run has ended, well (651) or not. */
    bool runEnded(size_t runs = 1)
    {
        size_t n = 0;
        for (uint32_t id : {620u, 621u, 622u, 623u, 624u, 651u})
            n += incidentCount(id);
        return n >= runs;
    }

    /* The incidents raised, one a line, to tell why a run failed. */
    static std::string raised()
    {
        std::string all;
        for (const store_test::Alert &a : store_test::alerts()) {
            all += a.module + " " + std::to_string(a.id);
            for (const std::u16string &p : a.params)
                all += " '" + narrow(p.c_str()) + "'";
            all += "\n";
        }
        return all;
    }

    /* Alice's recorded mail ids. */
    std::set<std::string> ids()
    {
        std::set<std::string> out;
        ZQ_Res_Handle h{0, 0}, items{0, 0};
        ZQ_Engine_TableAccountEntry *info = nullptr;
        if (ZQ_Engine_AccountFind(admin, u"alice", "POP3", kAddress, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr,
                                  &info, &items, &h) != ZQ_RSNoError)
            return out;
        std::string key;
        for (uint32_t mode = ZQ_ENGINE_FIND_FIRST;; mode = ZQ_ENGINE_FIND_NEXT) {
            const char *id = nullptr;
            ZQ_Engine_TableReferenceEntry *entry = nullptr;
            ZQ_Res_Handle ref{0, 0};
            if (ZQ_Engine_AccountRefFind(h, key.c_str(), mode, &id, &entry, &ref) != ZQ_RSNoError)
                break;
            key = id;
            if (key[0] != '\001')
                out.insert(key);
            ZQ_Engine_AccountRefRelease(ref, ZQ_ENGINE_RELEASE_ABANDON);
        }
        ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
        return out;
    }

    /* Records a mail as the earlier build did (see earlierPop3Record). */
    void earlierRecord(const std::string &id, const std::string &text)
    {
        ASSERT_TRUE(earlierPop3Record(admin, kAddress, id, text));
    }

    /* Mails 1 and 2 of one X-UIDL (recorded by their place in the listing
     * before the first run when upgraded); then mail 1 goes and mail 3 of
     * that X-UIDL comes; then a restart. */
    void sharedIdRuns(bool upgraded)
    {
        server->deliver(mail(1, "", "X-UIDL: twice\r\n"));
        server->deliver(mail(2, "", "X-UIDL: twice\r\n"));
        ASSERT_TRUE(server->start());
        start();
        account({{0x40247000u, "120"}}); /* INTERVAL 2 minutes */
        if (upgraded) {
            earlierRecord("twice", mail(1, "", "X-UIDL: twice\r\n"));
            earlierRecord("uidl " + pythonSha256("twice\n2", dir), mail(2, "", "X-UIDL: twice\r\n"));
        }
        const std::vector<std::pair<int, std::u16string>> runs = {{1, upgraded ? u"0" : u"2"}, {2, u"1"}, {3, u"0"}};
        for (const auto &run : runs) {
            SCOPED_TRACE(run.first);
            if (run.first == 2) {
                server->removeFirst();
                server->deliver(mail(3, "", "X-UIDL: twice\r\n"));
            }
            if (run.first == 3)
                restart();
            alerts().clear();
            ASSERT_TRUE(runUntil([&] { return runEnded(); }, 3600));
            ASSERT_EQ(incidentCount(651), 1u) << raised();
            EXPECT_EQ(incidents(651)[0].params, (std::vector<std::u16string>{u"2", run.second}));
        }
        std::vector<std::string> subjects;
        for (const Event &e : events())
            subjects.push_back(narrow(e.entry.subject));
        const std::vector<std::string> expected =
            upgraded ? std::vector<std::string>{"Message 3"}
                     : std::vector<std::string>{"Message 1", "Message 2", "Message 3"};
        EXPECT_EQ(subjects, expected);
        /* The ids of the two mails there; the first mail's is forgotten,
         * and so are the places of the earlier build. */
        EXPECT_EQ(ids().size(), 2u);
    }

    /* Four runs of the account, the last after a restart: of the five
     * mails on the server the first run takes all, the others none (each
     * run's incident 651 says so). */
    void fourRunsTakeFiveOnce()
    {
        for (int run = 1; run <= 4; run++) {
            SCOPED_TRACE(run);
            if (run == 4)
                restart();
            alerts().clear();
            ASSERT_TRUE(runUntil([&] { return runEnded(); }, 3600));
            ASSERT_EQ(incidentCount(651), 1u) << raised();
            EXPECT_EQ(incidents(651)[0].params, (std::vector<std::u16string>{u"5", run == 1 ? u"5" : u"0"}));
        }
    }

    std::unique_ptr<Mailutils> server;
};

/* Mails with X-UIDL headers the client cannot keep as they stand (200 or
 * 5,000 characters, which pop3d lists cut to 128; a blank; a byte outside
 * printable ASCII; a control byte) are taken under a digest of the id as
 * listed; two mails of one X-UIDL are both fetched, each recorded under
 * an id of its content. Every mail arrives, once, with its file, and the
 * next run finds nothing new. After the account's delete delay every mail
 * is deleted, the two of one id too. */
TEST_F(Pop3Mailutils, EveryMailIsFetchedWhateverItsId)
{
    const std::string uidls[] = {"",        std::string(200, 'a'), "",          "has space", "caf\xE9",
                                 "ab\x01" "cd", "shared-id",           "shared-id", std::string(5000, 'c'), ""};
    std::vector<std::string> texts;
    int n = 0;
    for (const std::string &uidl : uidls) {
        n++;
        texts.push_back(mail(n, "", uidl.empty() ? "" : "X-UIDL: " + uidl + "\r\n"));
        server->deliver(texts.back());
    }
    ASSERT_TRUE(server->start());
    start();
    account({{0x40246000u, "10"}, {0x40247000u, "120"}}); /* DELETEDELAY 10 minutes, INTERVAL 2 */
    ASSERT_TRUE(runUntil([&] { return runEnded(); }, 3600));
    ASSERT_EQ(incidentCount(651), 1u) << raised();
    EXPECT_EQ(incidents(651)[0].params, (std::vector<std::u16string>{u"10", u"10"}));
    EXPECT_EQ(incidentCount(655), 0u);
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 10u);
    for (size_t i = 0; i < texts.size(); i++) {
        SCOPED_TRACE(i + 1);
        EXPECT_EQ(narrow(ev[i].entry.subject), "Message " + std::to_string(i + 1));
        /* pop3d adds its own fields (X-UIDL, X-UID, Status) to the header. */
        const std::string file = fileContent(ev[i].entry.file);
        EXPECT_NE(file.find("\r\n\r\nText " + std::to_string(i + 1) + "\r\n"), std::string::npos) << file;
    }
    /* The ids the client keeps: a digest for each id it cannot keep, and
     * ids of their content for the two mails of the shared id. */
    const std::set<std::string> kept = ids();
    EXPECT_EQ(kept.size(), 10u);
    for (const std::string &uidl : {std::string(128, 'a'), std::string(128, 'c'), std::string("has space"),
                                    std::string("caf\xE9"), std::string("ab\x01" "cd")})
        EXPECT_EQ(kept.count("uidl " + pythonSha256(uidl, dir)), 1u) << uidl;
    /* The two mails of one id: each under the id of its content (the
     * digest of the mail without the X-UIDL field). */
    for (int nr : {7, 8}) {
        const std::string content = pythonSha256(mail(nr), dir);
        const std::string key = "uidl " + pythonSha256("shared-id", dir).substr(0, 32) + " " +
                                pythonSha256("shared-id\n" + content, dir).substr(0, 32);
        EXPECT_EQ(kept.count(key), 1u) << nr;
    }

    /* Nothing is fetched twice. */
    alerts().clear();
    ASSERT_TRUE(runUntil([&] { return runEnded(); }, 3600));
    ASSERT_EQ(incidentCount(651), 1u);
    EXPECT_EQ(incidents(651)[0].params, (std::vector<std::u16string>{u"10", u"0"}));
    EXPECT_EQ(events().size(), 10u);

    /* After the delete delay every mail goes. */
    ASSERT_TRUE(runUntil([&] { return server->count() == 0; }, 1200, 5000));
    EXPECT_EQ(events().size(), 10u);
}

/* Two mails share an id; the server loses the first (another client
 * deletes it) and a new mail of that id comes before the next listing:
 * the new mail is fetched, the one still there is not fetched again, and
 * later runs (also after a restart) fetch nothing. */
TEST_F(Pop3Mailutils, ANewMailOfASharedIdIsFetched)
{
    sharedIdRuns(false);
}

/* Two copies of one mail (the same Message-ID) under one X-UIDL beside
 * another mail of that X-UIDL: one mail, journalled once, and the other;
 * nothing more in the next run. */
TEST_F(Pop3Mailutils, CopiesOfOneMailUnderASharedIdAreOneMail)
{
    server->deliver(mail(1, "", "X-UIDL: copied\r\n"));
    server->deliver(mail(1, "", "X-UIDL: copied\r\n"));
    server->deliver(mail(2, "", "X-UIDL: copied\r\n"));
    ASSERT_TRUE(server->start());
    start();
    account({{0x40247000u, "120"}});
    for (const char16_t *fresh : {u"2", u"0"}) {
        alerts().clear();
        ASSERT_TRUE(runUntil([&] { return runEnded(); }, 3600));
        ASSERT_EQ(incidentCount(651), 1u) << raised();
        EXPECT_EQ(incidents(651)[0].params, (std::vector<std::u16string>{u"3", fresh}));
    }
    std::vector<std::string> subjects;
    for (const Event &e : events())
        subjects.push_back(narrow(e.entry.subject));
    EXPECT_EQ(subjects, (std::vector<std::string>{"Message 1", "Message 2"}));
}

/* The same for two mails of one id that the build before fetched and
 * recorded by their place in the listing: after the upgrade neither is
 * fetched again, and the new mail is. */
TEST_F(Pop3Mailutils, MailOfASharedIdRecordedByTheEarlierBuildIsNotFetchedAgain)
{
    sharedIdRuns(true);
}

/* Alerts of a monitoring system under one X-UIDL: the same Date, From, To
 * and Subject, no Message-ID or one for all, and bodies that differ,
 * beside two other mails of that X-UIDL. Each is journalled once over
 * three runs and a restart, though pop3d writes its own fields (Status,
 * X-UID) into every mail after the first session. */
TEST_F(Pop3Mailutils, MailsOfOneIdWithTheSameFieldsAndOtherBodiesAreEachJournalled)
{
    const std::string header = "From: monitor@example.org\r\nTo: alice@example.org\r\nSubject: ALERT disk\r\n"
                               "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nX-UIDL: alert\r\n";
    for (const bool messageId : {false, true}) {
        SCOPED_TRACE(messageId);
        server = std::make_unique<Mailutils>(dir / (messageId ? "with-id" : "without-id"));
        const std::string fields = header + (messageId ? "Message-ID: <fixed@monitor.example.org>\r\n" : "");
        for (int n = 1; n <= 3; n++)
            server->deliver(fields + "\r\nDisk " + std::to_string(n) + " is full\r\n");
        const int other = messageId ? 6 : 4;
        server->deliver(mail(other, "", "X-UIDL: alert\r\n"));
        server->deliver(mail(other + 1, "", "X-UIDL: alert\r\n"));
        ASSERT_TRUE(server->start());
        if (!messageId)
            start();
        account({{0x40247000u, "120"}}, 0, messageId);
        ASSERT_NO_FATAL_FAILURE(fourRunsTakeFiveOnce());
        server.reset();
    }
    /* Each alert of each box once, and the other mails. */
    std::multiset<std::string> bodies;
    for (const Event &e : events()) {
        const std::string file = fileContent(e.entry.file);
        bodies.insert(file.substr(file.find("\r\n\r\n") + 4));
    }
    std::multiset<std::string> expected = {"Text 4\r\n", "Text 5\r\n", "Text 6\r\n", "Text 7\r\n"};
    for (int box = 0; box < 2; box++)
        for (int n = 1; n <= 3; n++)
            expected.insert("Disk " + std::to_string(n) + " is full\r\n");
    EXPECT_EQ(bodies, expected);
}

/* A heads-only account (RETRIEVE off) reads the heads alone: three
 * alerts of one X-UIDL with equal heads (other bodies), beside two other
 * mails of that X-UIDL, cannot be told apart by what it reads, yet each
 * is journalled, in the first run, and none again over three more runs
 * and a restart. */
TEST_F(Pop3Mailutils, AlertsOfOneIdWithEqualHeadsAreEachJournalledOnAHeadsOnlyAccount)
{
    const std::string header = "From: monitor@example.org\r\nTo: alice@example.org\r\nSubject: ALERT disk\r\n"
                               "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\nX-UIDL: alert\r\n"
                               "Message-ID: <fixed@monitor.example.org>\r\n";
    for (int n = 1; n <= 3; n++)
        server->deliver(header + "\r\nDisk " + std::to_string(n) + " is full\r\n");
    server->deliver(mail(4, "", "X-UIDL: alert\r\n"));
    server->deliver(mail(5, "", "X-UIDL: alert\r\n"));
    ASSERT_TRUE(server->start());
    start();
    account({{0x40232000u, "no"}, {0x40247000u, "120"}}); /* RETRIEVE off, INTERVAL 2 minutes */
    ASSERT_NO_FATAL_FAILURE(fourRunsTakeFiveOnce());
    std::multiset<std::string> subjects;
    for (const Event &e : events())
        subjects.insert(narrow(e.entry.subject));
    EXPECT_EQ(subjects, (std::multiset<std::string>{"ALERT disk", "ALERT disk", "ALERT disk", "Message 4",
                                                    "Message 5"}));
}

/* A reused id (pop3d takes a sender's X-UIDL): the mail that held it
 * goes and two new mails of it come; or a new mail of it is listed
 * before the one that held it. Every new mail is journalled once, and
 * the one before is not journalled again. */
TEST_F(Pop3Mailutils, EveryNewMailOfAReusedIdIsJournalledOnce)
{
    const std::string old = mail(1, "", "X-UIDL: reused\r\n");
    server->deliver(old);
    ASSERT_TRUE(server->start());
    start();
    account({{0x40247000u, "120"}});
    const struct {
        const char *what;
        std::vector<int> listed; /* mails of the id, in the listing's order (1: the old one) */
        std::u16string fresh;
    } runs[] = {{"the id its own", {1}, u"1"},
                {"a new mail listed before the old one", {2, 1}, u"1"},
                {"nothing new", {2, 1}, u"0"},
                {"the old one gone, two new ones", {2, 3, 4}, u"2"},
                {"after a restart", {2, 3, 4}, u"0"}};
    std::vector<int> there = {1};
    for (const auto &run : runs) {
        SCOPED_TRACE(run.what);
        if (run.listed != there) {
            while (server->count() > 0)
                server->removeFirst();
            for (int n : run.listed)
                server->deliver(n == 1 ? old : mail(n, "", "X-UIDL: reused\r\n"));
            there = run.listed;
        }
        if (std::string(run.what) == "after a restart")
            restart();
        alerts().clear();
        ASSERT_TRUE(runUntil([&] { return runEnded(); }, 3600));
        ASSERT_EQ(incidentCount(651), 1u) << raised();
        EXPECT_EQ(incidents(651)[0].params[1], run.fresh);
    }
    std::vector<std::string> subjects;
    for (const Event &e : events())
        subjects.push_back(narrow(e.entry.subject));
    EXPECT_EQ(subjects, (std::vector<std::string>{"Message 1", "Message 2", "Message 3", "Message 4"}));
}

/* A server that ends every session after 40 RETRs (a relay in front of
 * pop3d) and 120 mails of one id: each run goes on where the one before
 * stopped, so every mail is journalled once within six runs; then, with
 * the mails past their delete delay, the runs delete them. */
TEST_F(Pop3Mailutils, ARunCutShortGoesOnWhereItStopped)
{
    for (int n = 1; n <= 120; n++)
        server->deliver(mail(n, "", "X-UIDL: many\r\n"));
    ASSERT_TRUE(server->start());
    KillingRelay relay(server->port());
    relay.arm(-1, Step{"NOT SENT", false, false});
    relay.endSessionsAfter("RETR", 40);
    start();
    account({{0x40247000u, "120"}, {0x40246000u, "30"}}, relay.port()); /* INTERVAL 2 minutes, DELETEDELAY 30 */
    for (int run = 1; run <= 6 && events().size() < 120; run++) {
        SCOPED_TRACE(run);
        alerts().clear();
        ASSERT_TRUE(runUntil([&] { return runEnded(); }, 3600));
    }
    std::set<std::string> subjects;
    for (const Event &e : events())
        subjects.insert(narrow(e.entry.subject));
    EXPECT_EQ(events().size(), 120u);
    EXPECT_EQ(subjects.size(), 120u);
    /* Past the delay the mails go, a run at a time. */
    ASSERT_TRUE(runUntil([&] { return server->count() < 120; }, 7200, 5000));
    ASSERT_TRUE(runUntil([&] { return server->count() == 0; }, 7200, 5000)) << server->count();
    EXPECT_EQ(events().size(), 120u);
}

/* An upgrade from the earlier build, which recorded the mails of a shared
 * id by their place in the listing (with their stored files), whose first
 * run ends early (the server ends the session after 5 RETRs, or after 24):
 * no mail is journalled again, in that run or the later ones, and a new
 * mail of the id is journalled once. */
TEST_F(Pop3Mailutils, AnUpgradeWhoseFirstRunIsCutJournalsNothingTwice)
{
    const struct {
        int mails;
        int cutAfter;
    } cases[] = {{20, 5}, {40, 24}};
    start();
    bool first = true;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.cutAfter);
        server.reset();
        server = std::make_unique<Mailutils>(dir / ("cut" + std::to_string(c.cutAfter)));
        const std::string id = "up" + std::to_string(c.cutAfter);
        std::vector<std::string> texts;
        for (int n = 1; n <= c.mails; n++) {
            texts.push_back(mail(n, "", "X-UIDL: " + id + "\r\n"));
            server->deliver(texts.back());
        }
        ASSERT_TRUE(server->start());
        KillingRelay relay(server->port());
        relay.arm(-1, Step{"NOT SENT", false, false});
        relay.endSessionsAfter("RETR", c.cutAfter);
        account({{0x40247000u, "120"}}, relay.port(), !first);
        first = false;
        for (int n = 1; n <= c.mails; n++)
            earlierRecord(n == 1 ? id : "uidl " + pythonSha256(id + "\n" + std::to_string(n), dir), texts[n - 1]);
        /* The references are read as the engine starts. */
        restart();
        const size_t before = events().size();
        alerts().clear();
        ASSERT_TRUE(runUntil([&] { return runEnded(); }, 3600));
        relay.endSessionsAfter("RETR", -1);
        server->deliver(mail(100, "", "X-UIDL: " + id + "\r\n"));
        for (int run = 2; run <= 4; run++) {
            alerts().clear();
            ASSERT_TRUE(runUntil([&] { return runEnded(); }, 3600));
        }
        std::vector<std::string> subjects;
        const std::vector<Event> ev = events();
        for (size_t i = before; i < ev.size(); i++)
            subjects.push_back(narrow(ev[i].entry.subject));
        EXPECT_EQ(subjects, (std::vector<std::string>{"Message 100"}));
        ASSERT_EQ(incidents(651).size(), 1u);
        EXPECT_EQ(incidents(651)[0].params, (std::vector<std::u16string>{u16(c.mails + 1), u"0"}));
    }
}

}  // namespace
