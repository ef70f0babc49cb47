/* A crash of the host in the middle of a fetch: qvl runs the mail module
 * on the real clock against Dovecot and is killed (SIGKILL) once part of
 * the mailbox is in the journal; a second qvl on the same database fetches
 * the rest. Every mail ends up reported exactly once. And an upgrade from
 * the earlier build killed in its first run against GNU Mailutils. */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "dovecot.h"
#include "email_id_digest.h"
#include "journal_rows.h"
#include "killing_relay.h"
#include "mail_dovecot.h"
#include "mail_engine.h"
#include "mail_events.h"
#include "mailutils.h"
#include "host_crash_test.h"
#include "qvl_host.h"
#include "store_engine.h"
#include "zq_account.h"
#include "zq_message.h"
#include "zq_table.h"

namespace {

using namespace store_test;
using email_test::Dovecot;

/* Enough mails that a host built for speed is still fetching when the
 * first rows are seen. */
constexpr int kMails = 1000;

class Pop3Crash : public email_test::HostCrashTest {
protected:
    void stopServers() override
    {
        server.reset();
        mailutils.reset();
    }

    std::unique_ptr<Dovecot> server;
    std::unique_ptr<email_test::Mailutils> mailutils;
};

TEST_F(Pop3Crash, AKilledHostLosesNoMailAndReportsNoneTwice)
{
    server = std::make_unique<Dovecot>(dir / "dovecot", "alice", "secret");
    for (int n = 1; n <= kMails; n++)
        server->deliver("From: Bob <bob@example.org>\r\nTo: alice@example.org\r\nSubject: Message " +
                        std::to_string(n) + "\r\n\r\nText " + std::to_string(n) + "\r\n");
    ASSERT_TRUE(server->start());
    startInProcess();
    addUser(admin, u"alice", u"a");
    email_test::accountAdd(admin, u"alice", "POP3", "alice@mail.test",
                           {{0x4022D000u, "127.0.0.1"},
                            {0x40230000u, std::to_string(server->port())},
                            {0x4022E000u, "alice"},
                            {0x4022F000u, "secret"},
                            {0x40232000u, "yes"}});
    stopEngine();
    const int before = journalRows();

    /* The first run starts 30 to 104 seconds after the host's start. */
    qvl = startQvl();
    ASSERT_TRUE(waitRows(before + 20, 150));
    email_test::stopQvl(qvl);
    const int atKill = journalRows();
    EXPECT_LT(atKill, before + kMails) << "the kill came after the fetch";

    qvl = startQvl();
    ASSERT_TRUE(waitRows(before + kMails, 600));
    /* The run's end: a little more time for anything fetched twice. */
    std::this_thread::sleep_for(std::chrono::seconds(2));
    email_test::stopQvl(qvl, SIGTERM);

    startInProcess();
    std::multiset<std::string> subjects;
    for (const email_test::Event &e : email_test::events(admin, u"alice"))
        subjects.insert(email_test::narrow(e.entry.subject));
    EXPECT_EQ(subjects.size(), static_cast<size_t>(kMails));
    EXPECT_EQ(std::set<std::string>(subjects.begin(), subjects.end()).size(), static_cast<size_t>(kMails));
}

/* An upgrade from the earlier build, which recorded the 40 mails of one
 * X-UIDL by their place in the listing (with their stored files), whose
 * first run is killed as it asks for the 25th mail: the runs after it
 * journal none of the 40, and a new mail of that X-UIDL once. */
TEST_F(Pop3Crash, AnUpgradeKilledInItsFirstRunJournalsNothingTwice)
{
    const std::string why = email_test::Mailutils::unavailable();
    if (!why.empty())
        GTEST_SKIP() << why;
    mailutils = std::make_unique<email_test::Mailutils>(dir / "mailutils");
    std::vector<std::string> texts;
    for (int n = 1; n <= 40; n++) {
        texts.push_back(email_test::mail(n, "", "X-UIDL: upgraded\r\n"));
        mailutils->deliver(texts.back());
    }
    ASSERT_TRUE(mailutils->start());
    email_test::KillingRelay relay(mailutils->port());
    relay.arm(-1, email_test::Step{"NOT SENT", false, false});
    startInProcess();
    addUser(admin, u"alice", u"a");
    email_test::accountAdd(admin, u"alice", "POP3", "alice@mail.test",
                           {{0x4022D000u, "127.0.0.1"},
                            {0x40230000u, std::to_string(relay.port())},
                            {0x4022E000u, email_test::Mailutils::kUser},
                            {0x4022F000u, email_test::Mailutils::kPassword},
                            {0x40232000u, "yes"},
                            {0x40247000u, "60"}});
    for (int n = 1; n <= 40; n++)
        ASSERT_TRUE(email_test::earlierPop3Record(
            admin, "alice@mail.test", n == 1 ? "upgraded" : "uidl " + ZQ_Email_Digest("upgraded\n" + std::to_string(n)),
            texts[n - 1]));
    stopEngine();
    const int before = journalRows();

    qvl = startQvl();
    relay.arm(qvl, email_test::Step{"NOT SENT", false, false});
    relay.endSessionsAfter("RETR", 24, true);
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(200);
    while (!relay.killed() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(relay.killed());
    email_test::stopQvl(qvl);
    EXPECT_EQ(journalRows(), before);

    relay.endSessionsAfter("RETR", -1);
    mailutils->deliver(email_test::mail(100, "", "X-UIDL: upgraded\r\n"));
    qvl = startQvl();
    ASSERT_TRUE(waitRows(before + 1, 300));
    /* The run's end: a little more time for anything journalled twice
     * (that run fetches every mail of the X-UIDL). */
    std::this_thread::sleep_for(std::chrono::seconds(2));
    email_test::stopQvl(qvl, SIGTERM);

    startInProcess();
    std::vector<std::string> subjects;
    for (const email_test::Event &e : email_test::events(admin, u"alice"))
        subjects.push_back(email_test::narrow(e.entry.subject));
    EXPECT_EQ(subjects, (std::vector<std::string>{"Message 100"}));
}

}  // namespace
