/* A crash of the host in the middle of a fetch: qvl runs the mail module
 * on the real clock against Dovecot and is killed (SIGKILL) once part of
 * the mailbox is in the journal; a second qvl on the same database fetches
 * the rest. Every mail ends up reported exactly once. */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "dovecot.h"
#include "journal_rows.h"
#include "mail_engine.h"
#include "mail_events.h"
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
    void stopServers() override { server.reset(); }

    std::unique_ptr<Dovecot> server;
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

}  // namespace
