/* POP3 accounts against a real Dovecot: the mail module loaded by the
 * engine with the real stores on a database file, on the virtual clock
 * (the account's runs, back-off and delete delay happen in test time;
 * each receive waits without a time-out, so the clock never overtakes the
 * server). */
#include <string.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <time.h>
#include <map>
#include <set>

#include "dovecot.h"
#include "mail_events.h"
#include "store_engine.h"
#include "zq_account.h"
#include "zq_event.h"
#include "zq_file.h"
#include "zq_message.h"
#include "zq_table.h"
#include "zq_time.h"
#include "zq_timer.h"

namespace {

using namespace store_test;
using email_test::Dovecot;
using email_test::Event;
using email_test::narrow;

constexpr char kAddress[] = "alice@mail.test";
constexpr uint32_t kToEmail = 0x30A01000u;
/* Seconds the virtual clock may run on while the server works in real
 * time (each idle step of the dispatcher moves it on): the slack of the
 * timing checks. */
constexpr int kDrift = 20;

ZQ_Time wallNow()
{
    ZQ_Time t;
    return *ZQ_Engine_ClockWall(&t);
}

/* A mail with CR LF line ends. */
std::string mail(int n, const std::string &body = "", const std::string &extraHeader = "")
{
    return "Return-Path: <bob@example.org>\r\nFrom: Bob Sender <bob@example.org>\r\nTo: Alice <alice@example.org>\r\n"
           "Subject: Message " +
           std::to_string(n) + "\r\nDate: Mon, 14 Dec 2026 10:00:" + (n % 60 < 10 ? "0" : "") +
           std::to_string(n % 60) + " +0000\r\nMessage-ID: <" + std::to_string(n) + "@example.org>\r\n" +
           extraHeader + "\r\n" + (body.empty() ? "Text " + std::to_string(n) + "\r\n" : body);
}

class Pop3Dovecot : public StoreEngine {
protected:
    Pop3Dovecot()
        : StoreEngine({ZQ_SQLITE_MODULE, ZQ_USER_MODULE, ZQ_ACCOUNT_MODULE, ZQ_RULE_MODULE, ZQ_JOURNAL_MODULE,
                       ZQ_QUEUE_MODULE, ZQ_FILE_MODULE, ZQ_EMAIL_MODULE})
    {
    }

    void SetUp() override
    {
        StoreEngine::SetUp();
        server = std::make_unique<Dovecot>(dir / "dovecot", "alice", "secret");
    }
    void TearDown() override
    {
        if (running)
            stopEngine();
        server.reset();
        StoreEngine::TearDown();
    }

    /* Starts the engine on the database file; caFile: the CA trusted. */
    void start(const std::string &caFile = "")
    {
        if (!caFile.empty())
            engineXml += "<ssl><ca_file type='string' value='" + caFile + "'/></ssl>";
        configure("<database><file type='string' value='mail.db'/></database>"
                  "<users><admin_password type='wstring' value='secret'/></users>"
                  "<email><pop3><connection_timeout_secs type='int' value='0'/></pop3></email>");
        startEngine(false);
        admin = signedOn(u"Administrator", u"secret");
    }

    void addAlice()
    {
        addUser(admin, u"alice", u"a");
    }

    /* Creates (or, with update, changes) Alice's POP3 account. */
    void account(const std::map<uint32_t, std::string> &extra = {}, bool update = false,
                 const std::string &password = "secret", const ZQ_WCHAR *user = u"alice")
    {
        ZQ_Res_Handle h{0, 0}, items{0, 0};
        ZQ_Engine_TableAccountEntry *info = nullptr;
        ASSERT_EQ(ZQ_Engine_AccountFind(admin, user, "POP3", kAddress,
                                        update ? ZQ_ENGINE_FIND_EXACT : ZQ_ENGINE_FIND_NEW, nullptr, nullptr, nullptr,
                                        &info, &items, &h),
                  ZQ_RSNoError);
        info->flags = ZQ_ENGINE_ACCOUNT_RECEIVES;
        std::map<uint32_t, std::string> values = {{0x4022D000u, "127.0.0.1"},
                                                  {0x40230000u, std::to_string(server->port())},
                                                  {0x4022E000u, "alice"},
                                                  {0x4022F000u, password},
                                                  {0x40232000u, "yes"}};
        for (auto &e : extra)
            values[e.first] = e.second;
        for (auto &e : values)
            ASSERT_EQ(ZQ_Engine_MessageStringAdd(items, e.first, e.second.c_str()), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    }

    /* Runs the dispatcher in steps of the virtual clock (step
     * microseconds, at most: a step ends early when the server answers)
     * until done() holds or secs seconds of it have passed. */
    template <typename F>
    bool runUntil(F done, int32_t secs, int32_t step = 1000)
    {
        const ZQ_Time end = {wallNow().secs + secs, 0};
        while (!done()) {
            const ZQ_Time t = wallNow();
            if (ZQ_Time_Compare(&t, &end) > 0)
                return false;
            ZQ_Res_Handle timer;
            if (ZQ_Engine_TimerCreate(step / 1000000, step % 1000000, finishTimer, nullptr, &timer) != ZQ_RSNoError ||
                ZQ_Engine_Process() != ZQ_RSNoError)
                return false;
            /* Each of these runs ends with the engine's note that it stops. */
            while (!alerts().empty() && alerts().back().module == "Engine" && alerts().back().id == 52)
                alerts().pop_back();
        }
        return true;
    }

    /* Alice's POP3 events, oldest first (the journal walks from the
     * newest). */
    std::vector<Event> events(const std::u16string &who = u"alice") { return email_test::events(admin, who); }

    /* The content of Alice's stored file. */
    std::string fileContent(const std::string &key, std::string *mimeType = nullptr)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_Engine_TableFileEntry *info = nullptr;
        if (ZQ_Engine_FileFind(admin, u"alice", key.c_str(), ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, &info, &h) !=
            ZQ_RSNoError)
            return "<none>";
        if (mimeType)
            *mimeType = info->mimeType;
        std::string out;
        char buff[65536];
        for (;;) {
            uint32_t n = 0;
            if (ZQ_Engine_FileRead(h, sizeof buff, buff, &n) != ZQ_RSNoError || n == 0)
                break;
            out.append(buff, n);
        }
        ZQ_Engine_FileRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
        return out;
    }

    /* The incidents of the POP3 module with the id, and the wall time at
     * which each was raised. */
    std::vector<Alert> incidents(uint32_t id)
    {
        std::vector<Alert> out;
        for (const Alert &a : alerts())
            if (a.module == "Email-POP3" && a.id == id)
                out.push_back(a);
        return out;
    }

    size_t incidentCount(uint32_t id) { return incidents(id).size(); }

    std::unique_ptr<Dovecot> server;
    ZQ_Res_Handle admin{0, 0};
};

TEST_F(Pop3Dovecot, NewMailBecomesEventsWithItsFileAndIsFetchedOnce)
{
    ASSERT_TRUE(server->start());
    start();
    addAlice();
    /* A dot-stuffed line, and a line of 3000 bytes. */
    const std::string first = mail(1, "Hello\r\n.leading dot\r\n..two\r\n" + std::string(3000, 'x') + "\r\nEnd\r\n");
    const std::string second = mail(2);
    server->deliver(first);
    server->deliver(second);
    account();
    ASSERT_TRUE(runUntil([&] { return incidentCount(651) == 1; }, 3600));
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 2u);
    const std::string texts[] = {first, second};
    for (int i = 0; i < 2; i++) {
        SCOPED_TRACE(i);
        const ZQ_Engine_TableJournalEntry &e = ev[i].entry;
        EXPECT_EQ(narrow(e.subject), "Message " + std::to_string(i + 1));
        EXPECT_EQ(narrow(e.originatorName), "Bob Sender");
        EXPECT_STREQ(e.originator, "bob@example.org");
        EXPECT_EQ(e.originatorType, 1);
        EXPECT_STREQ(e.address, kAddress);
        EXPECT_EQ(ev[i].items[kToEmail], "alice@example.org");
        /* Mon, 14 Dec 2026 10:00:0n +0000 */
        EXPECT_EQ(ev[i].time.secs, 1797242400 + i + 1);
        std::string type;
        EXPECT_EQ(fileContent(e.file, &type), texts[i]);
        EXPECT_EQ(type, "message/rfc822");
    }
    const Alert ok = incidents(651)[0];
    EXPECT_EQ(ok.params, (std::vector<std::u16string>{u"2", u"2"}));

    /* The next run finds nothing new; a third mail alone is fetched. */
    alerts().clear();
    ASSERT_TRUE(runUntil([&] { return incidentCount(651) == 1; }, 3600));
    EXPECT_EQ(incidents(651)[0].params, (std::vector<std::u16string>{u"2", u"0"}));
    server->deliver(mail(3));
    ASSERT_TRUE(runUntil([&] { return incidentCount(651) == 2; }, 3600));
    EXPECT_EQ(incidents(651)[1].params, (std::vector<std::u16string>{u"3", u"1"}));
    EXPECT_EQ(events().size(), 3u);
    EXPECT_EQ(server->count(), 3u) << "nothing is deleted without a delay";
}

TEST_F(Pop3Dovecot, MailSeenBeforeIsNotFetchedAfterARestart)
{
    ASSERT_TRUE(server->start());
    start();
    addAlice();
    server->deliver(mail(1));
    account();
    ASSERT_TRUE(runUntil([&] { return incidentCount(651) == 1; }, 3600));
    ASSERT_EQ(events().size(), 1u);
    restartEngine();
    admin = signedOn(u"Administrator", u"secret");
    alerts().clear();
    server->deliver(mail(2));
    ASSERT_TRUE(runUntil([&] { return incidentCount(651) == 1; }, 3600));
    EXPECT_EQ(incidents(651)[0].params, (std::vector<std::u16string>{u"2", u"1"}));
    EXPECT_EQ(events().size(), 2u);
}

TEST_F(Pop3Dovecot, MailIsDeletedAfterTheAccountsDelay)
{
    ASSERT_TRUE(server->start());
    start();
    addAlice();
    server->deliver(mail(1));
    account({{0x40246000u, "10"}, {0x40247000u, "120"}}); /* DELETEDELAY 10 minutes, INTERVAL 2 */
    ASSERT_TRUE(runUntil([&] { return incidentCount(651) == 1; }, 3600));
    const ZQ_Time fetched = wallNow();
    ASSERT_EQ(server->count(), 1u);
    /* Runs within the delay leave it; the first run after it deletes it. */
    ASSERT_TRUE(runUntil([&] { return server->count() == 0; }, 1200, 5000));
    EXPECT_GT(wallNow().secs - fetched.secs, 600);
    EXPECT_LT(wallNow().secs - fetched.secs, 600 + 120 + 60 + 15 + kDrift);
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(Pop3Dovecot, WrongPasswordIsReportedAndRetriedWithBackOff)
{
    ASSERT_TRUE(server->start());
    start();
    addAlice();
    server->deliver(mail(1));
    account({}, false, "wrong");
    /* The server answers a failed sign-on after a second of real time,
     * in which the virtual clock runs on. */
    ASSERT_TRUE(runUntil([&] { return incidentCount(621) == 2; }, 20000, 20000));
    std::vector<Alert> a = incidents(621);
    EXPECT_EQ(narrow(a[0].params[0].c_str()), "alice");
    EXPECT_EQ(narrow(a[0].params[1].c_str()).rfind("-ERR ", 0), 0u);
    EXPECT_TRUE(events().empty());
}

/* The server is down for five runs and more, then comes up: the runs back
 * off as interval x failures^2 up to five failures, and a success returns
 * to the interval. */
TEST_F(Pop3Dovecot, BackOffGrowsToItsLimitAndResetsOnSuccess)
{
    const uint16_t port = zqFreePort();
    start();
    addAlice();
    /* The account points at a port where nothing listens. */
    account({{0x40230000u, std::to_string(port)}, {0x40247000u, "60"}});
    const ZQ_Time added = wallNow();
    std::vector<ZQ_Time> failures;
    auto failed = [&] {
        if (incidentCount(624) > failures.size())
            failures.push_back(wallNow());
        return failures.size() == 7;
    };
    ASSERT_TRUE(runUntil(failed, 60 * 200, 200000));
    /* The first run 30 to 89 seconds after the add, found by a 15-second
     * poll. */
    EXPECT_GE(failures[0].secs - added.secs, 30);
    EXPECT_LE(failures[0].secs - added.secs, 89 + 15 + kDrift);
    const int expected[] = {60, 240, 540, 960, 1500, 1500};
    for (int i = 0; i < 6; i++) {
        const int gap = failures[i + 1].secs - failures[i].secs;
        EXPECT_GE(gap, expected[i]) << "after failure " << i + 1;
        EXPECT_LE(gap, expected[i] + 59 + 15 + kDrift) << "after failure " << i + 1;
    }
    /* Up comes the server: the next run succeeds, and the one after it
     * follows one interval later. */
    server->deliver(mail(1));
    ASSERT_TRUE(server->start(false, port));
    std::vector<ZQ_Time> oks;
    auto succeeded = [&] {
        if (incidentCount(651) > oks.size())
            oks.push_back(wallNow());
        return oks.size() == 2;
    };
    ASSERT_TRUE(runUntil(succeeded, 3000));
    EXPECT_EQ(events().size(), 1u);
    EXPECT_GE(oks[1].secs - oks[0].secs, 60);
    EXPECT_LE(oks[1].secs - oks[0].secs, 60 + 59 + 15 + kDrift);
}

TEST_F(Pop3Dovecot, TlsWithACertificateTheClientTrusts)
{
    const std::string cert = server->makeCertificate();
    ASSERT_FALSE(cert.empty());
    ASSERT_TRUE(server->start(true));
    start(cert);
    addAlice();
    const std::string text = mail(1);
    server->deliver(text);
    account({{0x40238000u, "Yes"}});
    ASSERT_TRUE(runUntil([&] { return incidentCount(651) == 1; }, 3600));
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(fileContent(ev[0].entry.file), text);
}

TEST_F(Pop3Dovecot, TlsRefusesAServerItCannotTrust)
{
    ASSERT_FALSE(server->makeCertificate().empty());
    ASSERT_TRUE(server->start(true));
    start(); /* the system's CA store does not know the test's certificate */
    addAlice();
    server->deliver(mail(1));
    account({{0x40238000u, "on"}});
    ASSERT_TRUE(runUntil([&] { return incidentCount(624) == 1; }, 3600));
    EXPECT_TRUE(events().empty());
}

TEST_F(Pop3Dovecot, AThousandMailsAndOneOfTenMebibytes)
{
    ASSERT_TRUE(server->start());
    start();
    addAlice();
    for (int n = 1; n <= 1000; n++)
        server->deliver(mail(n));
    std::string big;
    const std::string line = std::string(76, 'b') + "\r\n";
    while (big.size() < 10u * 1024 * 1024)
        big += line;
    const std::string bigMail = mail(1001, big);
    server->deliver(bigMail);
    account();
    ASSERT_TRUE(runUntil([&] { return incidentCount(651) + incidentCount(620) + incidentCount(622) >= 1; }, 3000));
    ASSERT_EQ(incidentCount(651), 1u);
    EXPECT_EQ(incidents(651)[0].params, (std::vector<std::u16string>{u"1001", u"1001"}));
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 1001u);
    std::set<std::string> subjects;
    const Event *bigEvent = nullptr;
    for (const Event &e : ev) {
        subjects.insert(narrow(e.entry.subject));
        if (narrow(e.entry.subject) == "Message 1001")
            bigEvent = &e;
    }
    EXPECT_EQ(subjects.size(), 1001u);
    ASSERT_NE(bigEvent, nullptr);
    EXPECT_EQ(fileContent(bigEvent->entry.file), bigMail);
}

/* Headers only: the event without a file. A mail this installation sent
 * (its source header names the account's user and this computer) and a
 * mail older than MAXAGE are recorded without an event and never deleted;
 * a source header that differs in case is an ordinary mail. Cc and list
 * headers become address items. */
TEST_F(Pop3Dovecot, HeadersOnlySelfSentAndOldMail)
{
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    ASSERT_TRUE(server->start());
    start();
    addAlice();
    server->deliver(mail(1, "", "Cc: Carol <carol@example.org>, dave@example.org\r\nList-Post: <mailto:l@example.org>\r\n"));
    server->deliver(mail(2, "", std::string("X-Ostrel-Source: alice@") + host + "\r\n"));
    server->deliver(mail(3, "", std::string("X-Ostrel-Source: Alice@") + host + "\r\n"));
    /* Dated two days before the virtual clock's present. */
    time_t old = static_cast<time_t>(wallNow().secs) - 2 * 86400;
    char date[64];
    strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", gmtime(&old));
    server->deliver("From: x@example.org\r\nSubject: Old\r\nDate: " + std::string(date) + "\r\n\r\nold\r\n");
    account({{0x40232000u, "no"}, {0x40237000u, "86400"}, {0x40246000u, "1"}, {0x40247000u, "120"}});
    ASSERT_TRUE(runUntil([&] { return incidentCount(651) == 1; }, 3600));
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(narrow(ev[0].entry.subject), "Message 1");
    EXPECT_EQ(narrow(ev[1].entry.subject), "Message 3");
    for (const Event &e : ev)
        EXPECT_STREQ(e.entry.file, "") << "headers only";
    EXPECT_EQ(ev[0].items[0x30B01000u], "carol@example.org");
    EXPECT_EQ(ev[0].items[0x30B01010u], "dave@example.org");
    EXPECT_EQ(ev[0].items[0x31028000u], "mailto:l@example.org");
    /* With a delete delay of a minute the two reported mails go; the
     * ignored ones stay. */
    ASSERT_TRUE(runUntil([&] { return server->count() == 2; }, 3600, 5000));
    ASSERT_TRUE(runUntil([&] { return incidentCount(651) >= 4; }, 3600, 5000));
    EXPECT_EQ(server->count(), 2u);
    EXPECT_EQ(events().size(), 2u);
}

/* Two users read the same mailbox address: each has an account of his
 * own, and each gets the mail. */
TEST_F(Pop3Dovecot, AccountsAreToldApartByUserNotByAddressAlone)
{
    ASSERT_TRUE(server->start());
    start();
    addAlice();
    addUser(admin, u"bob", u"b");
    server->deliver(mail(1));
    account();
    account({}, false, "secret", u"bob");
    ASSERT_TRUE(runUntil([&] { return incidentCount(651) == 2; }, 3600));
    EXPECT_EQ(events(u"alice").size(), 1u);
    EXPECT_EQ(events(u"bob").size(), 1u);
}

/* The server goes away in the middle of a message: nothing of that
 * message is reported or recorded, and the next run fetches it whole. The
 * first mail's event starts a thread that kills the server, which meets
 * the reply to the big second mail. */
struct Killer {
    Dovecot *server;
    std::thread thread;
};

ZQ_RS killLater(ZQ_Res_Handle, void *tag, const ZQ_WCHAR *, const char *, const char *, const ZQ_Time *,
                const ZQ_Engine_TableJournalEntry *, ZQ_Res_Handle, ZQ_Res_Handle)
{
    Killer *k = static_cast<Killer *>(tag);
    if (!k->thread.joinable())
        k->thread = std::thread([k] { k->server->stop(true); });
    return ZQ_RSNoError;
}

TEST_F(Pop3Dovecot, ServerClosingMidMessageLosesNothing)
{
    ASSERT_TRUE(server->start());
    const uint16_t port = server->port();
    start();
    addAlice();
    server->deliver(mail(1));
    std::string big;
    while (big.size() < 8u * 1024 * 1024)
        big += std::string(76, 'c') + "\r\n";
    const std::string bigMail = mail(2, big);
    server->deliver(bigMail);
    Killer killer{server.get(), {}};
    ZQ_Res_Handle handler{0, 0};
    ASSERT_EQ(ZQ_Engine_EventHandlerAdd("killer", 0x2, "POP3", "", killLater, &killer, &handler), ZQ_RSNoError);
    account({{0x40247000u, "60"}});
    ASSERT_EQ(ZQ_Engine_EventSignalAccount(u"alice", "POP3", kAddress, 1, 0), ZQ_RSNoError);
    ASSERT_TRUE(runUntil([&] { return incidentCount(622) + incidentCount(651) >= 1; }, 3600));
    ZQ_Engine_EventHandlerRemove(handler);
    ASSERT_TRUE(killer.thread.joinable());
    killer.thread.join();
    EXPECT_EQ(incidentCount(622), 1u) << "the server was gone before the end of the second mail";
    EXPECT_EQ(incidentCount(651), 0u);
    EXPECT_EQ(events().size(), 1u);
    ASSERT_TRUE(server->start(false, port));
    ASSERT_TRUE(runUntil([&] { return incidentCount(651) == 1; }, 3600));
    EXPECT_EQ(incidents(651)[0].params, (std::vector<std::u16string>{u"2", u"1"}));
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(fileContent(ev[1].entry.file), bigMail);
}

}  // namespace
