/* A crash of the host in the middle of a long feed: qvl runs the mail
 * module on the real clock against a feed of thousands of items served
 * over HTTP on loopback, and is killed (SIGKILL) once part of the feed is
 * in the journal: a long run commits its items in groups as it goes, not
 * only at its end. A second qvl on the same database reports the rest;
 * every item ends up reported exactly once. */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include "feed_server.h"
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
using email_test::FeedServer;

/* Items of the feed: one piece of the document (under a mebibyte), which
 * the run parses in one go. */
constexpr int kItems = 5000;

class RssCrash : public email_test::HostCrashTest {
protected:
    void stopServers() override { server.reset(); }

    std::unique_ptr<FeedServer> server;
};

TEST_F(RssCrash, ALongFeedCommitsAsItGoesAndAKillReportsNoItemTwice)
{
    server = std::make_unique<FeedServer>(dir / "feeds");
    ASSERT_TRUE(server->start());
    std::string doc = "<?xml version='1.0' encoding='UTF-8'?>\n<rss version='2.0'><channel><title>Long</title>\n";
    for (int i = 1; i <= kItems; i++)
        doc += "<item><title>Item " + std::to_string(i) + "</title><link>http://feed.test/item/" + std::to_string(i) +
               "</link><description>Text " + std::to_string(i) + "</description></item>\n";
    server->put("long.rss", doc + "</channel></rss>\n");
    startInProcess();
    addUser(admin, u"alice", u"a");
    email_test::accountAdd(admin, u"alice", "RSS", "news@feed.test",
                           {{0x40228000u, server->url("long.rss")}, {0x4025B000u, ""}, {0x40232000u, "no"}});
    stopEngine();
    const int before = journalRows();

    /* The first run starts 30 to 104 seconds after the host's start. */
    qvl = email_test::startQvl(dir, dir / "qvl.cfg");
    ASSERT_TRUE(waitRows(before + 1, 150));
    email_test::stopQvl(qvl);
    const int atKill = journalRows();
    EXPECT_LT(atKill, before + kItems) << "the run committed its items only at its end";

    qvl = email_test::startQvl(dir, dir / "qvl.cfg");
    ASSERT_TRUE(waitRows(before + kItems, 600));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    email_test::stopQvl(qvl, SIGTERM);

    startInProcess();
    std::multiset<std::string> subjects;
    for (const email_test::Event &e : email_test::events(admin, u"alice", "RSS"))
        subjects.insert(email_test::narrow(e.entry.subject));
    EXPECT_EQ(subjects.size(), static_cast<size_t>(kItems));
    EXPECT_EQ(std::set<std::string>(subjects.begin(), subjects.end()).size(), static_cast<size_t>(kItems));
}

}  // namespace
