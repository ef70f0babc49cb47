/* The host killed (SIGKILL) twice in the middle of a run that stores a
 * file per mail or item, then run to the end: a POP3 and an IMAP fetch
 * from Dovecot and a long feed over HTTP. A mail's stored file is written
 * before its rows commit, so a kill leaves files that no row names; after
 * the last run and a start the disk files are exactly those the rows name,
 * and every mail and item is there. qvl runs on the real clock (its first
 * run comes 10 to 69 seconds after its start). */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <thread>

#include "dovecot.h"
#include "feed_server.h"
#include "journal_rows.h"
#include "mail_engine.h"
#include "mail_events.h"
#include "host_crash_test.h"
#include "qvl_host.h"
#include "store_engine.h"
#include "stored_disk.h"
#include "zq_account.h"
#include "zq_table.h"

namespace {

using namespace store_test;
using email_test::Dovecot;
using email_test::FeedServer;

constexpr uint32_t kHost = 0x4022D000u, kPort = 0x40230000u, kName = 0x4022E000u, kPassword = 0x4022F000u,
                   kRetrieve = 0x40232000u, kInterval = 0x40247000u, kUrl = 0x40228000u, kXCharset = 0x4025B000u;

/* A feed of count items. */
std::string feed(int count)
{
    std::string s = "<?xml version='1.0' encoding='UTF-8'?>\n<rss version='2.0'><channel><title>Long</title>"
                    "<link>http://feed.test/</link><description>d</description>\n";
    for (int i = 1; i <= count; i++)
        s += "<item><title>Item " + std::to_string(i) + "</title><link>http://feed.test/item/" + std::to_string(i) +
             "</link><description>Text " + std::to_string(i) + "</description></item>\n";
    return s + "</channel></rss>\n";
}

class MailKillFiles : public email_test::HostCrashTest {
protected:
    void stopServers() override
    {
        dovecot.reset();
        feeds.reset();
    }

    size_t files() { return email_test::diskNames(dir / "file").size(); }

    /* Runs the host on the account's mail: killed twice once at least 30
     * more files than at its start are on the disk (unless all is
     * journalled by then), then run until the journal holds every one. */
    void killTwiceThenRun(int count)
    {
        const int before = journalRows();
        for (int kill = 0; kill < 2; kill++) {
            const size_t at = files();
            qvl = email_test::startQvl(dir, dir / "qvl.cfg");
            const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(300);
            while (files() < at + 30 && journalRows() < before + count && std::chrono::steady_clock::now() < end)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            email_test::stopQvl(qvl);
            std::printf("kill %d: %d of %d journalled, %zu files on the disk\n", kill + 1, journalRows() - before,
                        count, files());
            std::fflush(stdout);
        }
        qvl = email_test::startQvl(dir, dir / "qvl.cfg");
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(900);
        while (journalRows() < before + count && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        /* The run's end. */
        std::this_thread::sleep_for(std::chrono::seconds(2));
        email_test::stopQvl(qvl, SIGTERM);
        EXPECT_GE(journalRows(), before + count);
    }

    /* After a start: the disk holds exactly what the rows name, and every
     * mail or item has its event with its file. */
    void expectDiskIsRows(int count)
    {
        startInProcess();
        EXPECT_EQ(email_test::diskNames(dir / "file"), email_test::rowDiskNames(admin, u"alice"));
        const std::vector<email_test::Event> ev = email_test::events(admin, u"alice", type.c_str());
        EXPECT_GE(ev.size(), static_cast<size_t>(count));
        for (const email_test::Event &e : ev)
            EXPECT_FALSE(email_test::diskFile(admin, e.entry.file).empty()) << e.entry.file;
        stopEngine();
    }

    void accountFor(const char *accountType, const std::map<uint32_t, std::string> &items)
    {
        type = accountType;
        startInProcess();
        addUser(admin, u"alice", u"a");
        email_test::accountAdd(admin, u"alice", accountType,
                               type == "RSS" ? "news@feed.test" : "alice@mail.test", items);
        stopEngine();
    }

    /* 300 mails in Dovecot's box, fetched over the protocol. */
    void fetchKilled(const char *protocol, const char *accountType)
    {
        constexpr int kMails = 300;
        dovecot = std::make_unique<Dovecot>(dir / "dovecot", "alice", "secret");
        for (int n = 1; n <= kMails; n++)
            dovecot->deliver("From: Bob <bob@example.org>\r\nTo: alice@example.org\r\nSubject: Message " +
                             std::to_string(n) + "\r\n\r\n" + std::string(2000, 'x') + "\r\n");
        ASSERT_TRUE(dovecot->start(false, 0, protocol));
        accountFor(accountType, {{kHost, "127.0.0.1"},
                          {kPort, std::to_string(dovecot->port())},
                          {kName, "alice"},
                          {kPassword, "secret"},
                          {kRetrieve, "yes"},
                          {kInterval, "10"}});
        killTwiceThenRun(kMails);
        expectDiskIsRows(kMails);
    }

    std::unique_ptr<Dovecot> dovecot;
    std::unique_ptr<FeedServer> feeds;
    std::string type; /* the account's */
};

/* An online copy of the database (the backup API) is taken while a fetch
 * of 60 mails runs; the fetch ends, the host stops and the copy is put
 * back. The start finds in it the records of the files made after it was
 * taken: every mail's bytes are still on the disk (its rows, or moved
 * aside), none deleted. */
TEST_F(MailKillFiles, AnOnlineCopyPutBackLeavesEveryFetchedMailOnTheDisk)
{
    constexpr int kMails = 60;
    dovecot = std::make_unique<Dovecot>(dir / "dovecot", "alice", "secret");
    for (int n = 1; n <= kMails; n++)
        dovecot->deliver("From: Bob <bob@example.org>\r\nTo: alice@example.org\r\nSubject: Message " +
                         std::to_string(n) + "\r\n\r\nThe body of mail " + std::to_string(n) + ".\r\n" +
                         std::string(2000, 'x') + "\r\n");
    ASSERT_TRUE(dovecot->start(false, 0, "pop3"));
    accountFor("POP3", {{kHost, "127.0.0.1"},
                        {kPort, std::to_string(dovecot->port())},
                        {kName, "alice"},
                        {kPassword, "secret"},
                        {kRetrieve, "yes"},
                        {kInterval, "10"}});
    const int before = journalRows();
    qvl = email_test::startQvl(dir, dir / "qvl.cfg");
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(300);
    while (files() < 10 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const std::filesystem::path copy = dir / "copy.db";
    ASSERT_TRUE(email_test::databaseCopy(database(), copy));
    EXPECT_TRUE(waitRows(before + kMails, 300));
    email_test::stopQvl(qvl, SIGTERM);
    qvl = -1;
    std::printf("copy taken with %d of %d mails journalled\n", email_test::journalRowsIn(copy) - before, kMails);
    for (const char *tail : {"-wal", "-shm"})
        std::filesystem::remove(database() + tail);
    std::filesystem::rename(copy, database());
    startInProcess();
    stopEngine();
    const std::string disk = email_test::diskContents(dir / "file");
    for (int n = 1; n <= kMails; n++)
        EXPECT_NE(disk.find("The body of mail " + std::to_string(n) + ".\r\n"), std::string::npos) << n;
}

TEST_F(MailKillFiles, AfterKillsInAPop3FetchTheDiskHoldsWhatTheRowsName)
{
    fetchKilled("pop3", "POP3");
}

TEST_F(MailKillFiles, AfterKillsInAnImapFetchTheDiskHoldsWhatTheRowsName)
{
    fetchKilled("imap", "IMAP");
}

TEST_F(MailKillFiles, AfterKillsInALongFeedRunTheDiskHoldsWhatTheRowsName)
{
    constexpr int kItems = 2000;
    feeds = std::make_unique<FeedServer>(dir / "feeds");
    ASSERT_TRUE(feeds->start());
    feeds->put("long.rss", feed(kItems));
    accountFor("RSS", {{kUrl, feeds->url("long.rss")}, {kXCharset, ""}, {kRetrieve, "yes"}, {kInterval, "10"}});
    killTwiceThenRun(kItems);
    expectDiskIsRows(kItems);
}

}  // namespace
