/* NNTP accounts against a real news server (sn, see news_server.h) with a
 * group the test fills: the mail module loaded by the engine with the real
 * stores on a database file, on the virtual clock (each receive waits
 * without a time-out, so the clock never overtakes the server); and a
 * scripted peer for a reply the server gives only in a race. */
#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "journal_rows.h"
#include "mail_clock.h"
#include "mail_engine.h"
#include "mail_events.h"
#include "news_server.h"
#include "scripted_peer.h"
#include "store_engine.h"
#include "zq_account.h"
#include "zq_message.h"
#include "zq_table.h"

namespace {

using namespace email_test;
using store_test::Alert;
using store_test::alerts;

constexpr char kGroup[] = "local.test";
constexpr uint32_t kServer = 0x4022D000u, kUser = 0x4022E000u, kPassword = 0x4022F000u, kPort = 0x40230000u,
                   kRetrieve = 0x40232000u, kMaxMessages = 0x40236000u;

/* A client of the test's own: the text of an ARTICLE reply from the server,
 * dot-unstuffed, without its status and terminating lines. */
std::string articleFromServer(uint16_t port, const std::string &group, int number)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(port);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0)
        return "<no connection>";
    const std::string commands = "GROUP " + group + "\r\nARTICLE " + std::to_string(number) + "\r\nQUIT\r\n";
    if (write(fd, commands.data(), commands.size()) != static_cast<ssize_t>(commands.size()))
        return "<not sent>";
    std::string all;
    char buff[4096];
    for (ssize_t n; (n = read(fd, buff, sizeof buff)) > 0;)
        all.append(buff, static_cast<size_t>(n));
    close(fd);
    const size_t start = all.find("\r\n220 ");
    if (start == std::string::npos)
        return "<no article: " + all + ">";
    std::string out;
    size_t at = all.find("\r\n", start + 2) + 2;
    for (;;) {
        const size_t end = all.find("\r\n", at);
        if (end == std::string::npos)
            return "<cut>";
        const std::string line = all.substr(at, end - at);
        if (line == ".")
            return out;
        out += (line.compare(0, 1, ".") == 0 ? line.substr(1) : line) + "\r\n";
        at = end + 2;
    }
}

class NntpNews : public MailEngine {
protected:
    NntpNews() : MailEngine("NNTP", "Email-NNTP") {}

    void SetUp() override
    {
        StoreEngine::SetUp();
        news = std::make_unique<NewsServer>(dir / "news");
        ASSERT_TRUE(news->group(kGroup));
    }
    void serverReset() override { news.reset(); }

    /* Starts the engine; caFile: the CA it trusts. */
    void start(const std::string &caFile = "")
    {
        startMail("<nntp><connection_timeout_secs type='int' value='0'/></nntp>", caFile);
        addUser(admin, u"alice", u"a");
    }

    /* Creates (or, with update, changes) Alice's account of the group. */
    void account(const std::map<uint32_t, std::string> &extra = {}, bool update = false,
                 const char *group = kGroup, uint16_t port = 0)
    {
        accountItems(u"alice", group,
                     {{kServer, "127.0.0.1"},
                      {kPort, std::to_string(port != 0 ? port : news->port())},
                      {kMaxMessages, "100"},
                      {kRetrieve, "yes"}},
                     extra, update);
    }

    template <typename F>
    bool runUntil(F done, int32_t secs = 3600)
    {
        return email_test::runUntil(done, secs, 1000);
    }

    /* A run has ended, well or not. */
    bool runEnded(size_t runs = 1)
    {
        size_t n = 0;
        for (uint32_t id : {610u, 611u, 612u, 613u, 614u, 652u})
            n += incidentCount(id);
        return n >= runs;
    }

    /* Posts articles first to last of the group. */
    void postArticles(int first, int last)
    {
        std::vector<std::string> texts;
        for (int n = first; n <= last; n++)
            texts.push_back(article(kGroup, n));
        ASSERT_TRUE(news->post(texts));
    }

    std::unique_ptr<NewsServer> news;
};

TEST_F(NntpNews, NewArticlesUpToTheConfiguredNumberBecomeEventsWithTheirFile)
{
    ASSERT_TRUE(news->start());
    start();
    /* Article 4 has a line that begins with a dot and a line of 3000 bytes. */
    postArticles(1, 3);
    ASSERT_TRUE(news->post(article(kGroup, 4, "Hello\r\n.leading dot\r\n" + std::string(3000, 'x') + "\r\nEnd\r\n")));
    postArticles(5, 5);
    account({{kMaxMessages, "3"}});
    ASSERT_TRUE(runUntil([&] { return runEnded(); }));
    ASSERT_EQ(incidentCount(652), 1u);
    EXPECT_EQ(incidents(652)[0].params, (std::vector<std::u16string>{u"5", u"3"}));
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 3u);
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        const ZQ_Engine_TableJournalEntry &e = ev[i].entry;
        const int n = i + 3;
        EXPECT_EQ(narrow(e.subject), "Article " + std::to_string(n));
        EXPECT_EQ(narrow(e.originatorName), "Bob Poster");
        EXPECT_STREQ(e.originator, "bob@example.org");
        EXPECT_STREQ(e.address, kGroup);
        EXPECT_EQ(ev[i].time.secs, 1797242400 + n);
        std::string type;
        const std::string file = fileContent(e.file, &type);
        EXPECT_EQ(type, "message/rfc822");
        /* The articles are numbered by the server: the newest three are
         * the last numbers of the group. */
        const std::string served = articleFromServer(news->port(), kGroup, 10 + n - 1);
        EXPECT_EQ(file, served);
        EXPECT_NE(file.find("Subject: Article " + std::to_string(n) + "\r\n"), std::string::npos);
    }
    EXPECT_NE(fileContent(ev[1].entry.file).find("\r\n.leading dot\r\n" + std::string(3000, 'x')),
              std::string::npos);

    /* The next run finds nothing new; two more articles are read alone. */
    alerts().clear();
    ASSERT_TRUE(runUntil([&] { return runEnded(); }));
    ASSERT_EQ(incidentCount(652), 1u);
    EXPECT_EQ(incidents(652)[0].params, (std::vector<std::u16string>{u"5", u"0"}));
    postArticles(6, 7);
    ASSERT_TRUE(runUntil([&] { return runEnded(2); }));
    ASSERT_EQ(incidentCount(652), 2u);
    EXPECT_EQ(incidents(652)[1].params, (std::vector<std::u16string>{u"7", u"2"}));
    ev = events();
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(narrow(ev[3].entry.subject), "Article 6");
    EXPECT_EQ(narrow(ev[4].entry.subject), "Article 7");
}

TEST_F(NntpNews, AnArticleWhoseDateCannotBeReadIsJournalledAtItsReceipt)
{
    ASSERT_TRUE(news->start());
    start();
    std::string undated = article(kGroup, 2);
    const size_t at = undated.find("Date: ");
    undated.replace(at, undated.find("\r\n", at) - at, "Date: the day before yesterday");
    ASSERT_TRUE(news->post({article(kGroup, 1), undated, article(kGroup, 3)}));
    const ZQ_Time before = wallNow();
    account();
    ASSERT_TRUE(runUntil([&] { return runEnded(); }));
    const ZQ_Time after = wallNow();
    EXPECT_EQ(incidentCount(612), 0u);
    ASSERT_EQ(incidentCount(652), 1u);
    EXPECT_EQ(incidents(652)[0].params, (std::vector<std::u16string>{u"3", u"3"}));
    std::map<std::string, Event> bySubject;
    for (const Event &e : events())
        bySubject[narrow(e.entry.subject)] = e;
    ASSERT_EQ(bySubject.size(), 3u);
    EXPECT_EQ(bySubject["Article 3"].time.secs, 1797242403);
    const Event &e = bySubject["Article 2"];
    EXPECT_GE(e.time.secs, before.secs);
    EXPECT_LE(e.time.secs, after.secs);
    EXPECT_NE(fileContent(e.entry.file).find("\r\nDate: the day before yesterday\r\n"), std::string::npos);
    alerts().clear();
    postArticles(4, 4);
    ASSERT_TRUE(runUntil([&] { return runEnded(); }));
    EXPECT_EQ(incidentCount(612), 0u);
    ASSERT_EQ(incidentCount(652), 1u);
    EXPECT_EQ(incidents(652)[0].params, (std::vector<std::u16string>{u"4", u"1"}));
}

TEST_F(NntpNews, HeadsOnlyAndArticlesSeenBeforeNotReadAgainAfterARestart)
{
    ASSERT_TRUE(news->start());
    start();
    postArticles(1, 2);
    account({{kRetrieve, "no"}});
    ASSERT_TRUE(runUntil([&] { return runEnded(); }));
    ASSERT_EQ(incidentCount(652), 1u);
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(narrow(ev[0].entry.subject), "Article 1");
    EXPECT_STREQ(ev[0].entry.file, "") << "heads only: no file";
    restart();
    alerts().clear();
    postArticles(3, 3);
    ASSERT_TRUE(runUntil([&] { return runEnded(); }));
    ASSERT_EQ(incidentCount(652), 1u);
    EXPECT_EQ(incidents(652)[0].params, (std::vector<std::u16string>{u"3", u"1"}));
    ev = events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(narrow(ev[2].entry.subject), "Article 3");
}

TEST_F(NntpNews, AGroupThatDoesNotExistIsReported)
{
    ASSERT_TRUE(news->start());
    start();
    postArticles(1, 1);
    account({}, false, "no.such.group");
    ASSERT_TRUE(runUntil([&] { return runEnded(); }));
    ASSERT_EQ(incidentCount(611), 1u);
    EXPECT_EQ(incidents(611)[0].params, (std::vector<std::u16string>{u"411 No such group here as no.such.group"}));
    EXPECT_EQ(incidentCount(652), 0u);
    EXPECT_TRUE(email_test::events(admin, u"alice", "NNTP").empty());
}

/* The server wants AUTHINFO before GROUP: without a user the run fails
 * with the server's refusal, a wrong password with its rejection, the
 * right one reads the group. MODE READER comes first. */
TEST_F(NntpNews, AServerThatNeedsAuthentication)
{
    ASSERT_TRUE(news->start("reader", "s3cret"));
    start();
    postArticles(1, 2);
    account();
    ASSERT_TRUE(runUntil([&] { return runEnded(); }));
    ASSERT_EQ(incidentCount(611), 1u);
    EXPECT_EQ(incidents(611)[0].params, (std::vector<std::u16string>{u"480 authentication required"}));
    EXPECT_EQ(news->commands(), "MODE READER\nGROUP local.test\n");

    alerts().clear();
    account({{kUser, "reader"}, {kPassword, "wrong"}}, true);
    ASSERT_TRUE(runUntil([&] { return runEnded(); }));
    ASSERT_EQ(incidentCount(611), 1u);
    EXPECT_EQ(incidents(611)[0].params, (std::vector<std::u16string>{u"481 authentication failed"}));

    alerts().clear();
    account({{kUser, "reader"}, {kPassword, "s3cret"}}, true);
    ASSERT_TRUE(runUntil([&] { return runEnded(); }));
    ASSERT_EQ(incidentCount(652), 1u);
    EXPECT_EQ(incidents(652)[0].params, (std::vector<std::u16string>{u"2", u"2"}));
    EXPECT_EQ(events().size(), 2u);
    const std::string commands = news->commands();
    EXPECT_NE(commands.find("MODE READER\nAUTHINFO USER reader\nAUTHINFO PASS s3cret\n"), std::string::npos)
        << commands;
}

TEST_F(NntpNews, TlsWithACertificateTheClientTrusts)
{
    const std::string cert = news->makeCertificate();
    ASSERT_FALSE(cert.empty());
    ASSERT_TRUE(news->start("", "", true));
    start(cert);
    postArticles(1, 1);
    account({{0x40238000u, "yes"}}); /* SECURE */
    ASSERT_TRUE(runUntil([&] { return runEnded(); }));
    ASSERT_EQ(incidentCount(652), 1u);
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(narrow(ev[0].entry.subject), "Article 1");
    const std::string file = fileContent(ev[0].entry.file);
    EXPECT_EQ(file.substr(file.size() - 8), "Text 1\r\n");
}

/* An XHDR listing many times the reader's buffer (300 ids of 100
 * characters) is read line by line. */
TEST_F(NntpNews, ALongListingIsReadWhole)
{
    ASSERT_TRUE(news->start());
    start();
    std::vector<std::string> texts;
    for (int n = 1; n <= 300; n++)
        texts.push_back(article(kGroup, n, "", std::to_string(n) + "." + std::string(90, 'i') + "@news.test"));
    ASSERT_TRUE(news->post(texts));
    account({{kRetrieve, "no"}, {kMaxMessages, "300"}});
    ASSERT_TRUE(runUntil([&] { return runEnded(); }));
    ASSERT_EQ(incidentCount(652), 1u);
    EXPECT_EQ(incidents(652)[0].params, (std::vector<std::u16string>{u"300", u"300"}));
    std::set<std::string> subjects;
    for (const Event &e : events())
        subjects.insert(narrow(e.entry.subject));
    EXPECT_EQ(subjects.size(), 300u);
    EXPECT_EQ(subjects.count("Article 300"), 1u);
}

/* The scripted peer as a news server. */
struct NewsPeer : ScriptedPeer {
    explicit NewsPeer(std::map<std::string, std::string> replies)
        : ScriptedPeer(std::move(replies), "201 scripted peer ready\r\n", "205 bye\r\n")
    {
    }
};

/* A HEAD reply of an article with the number and id. */
std::string headReply(int nr, const std::string &id)
{
    return "221 " + std::to_string(nr) + " <" + id + ">\r\nFrom: Bob Poster <bob@example.org>\r\nSubject: Article " +
           std::to_string(nr) + "\r\nMessage-ID: <" + id + ">\r\n.\r\n";
}

/* The peer refuses HEAD (the article went away after the listing): the
 * run fails at once, although the peer keeps the connection open and
 * receives wait without a time-out. */
TEST_F(NntpNews, AnErrorReplyToHeadIsNoticedAtOnce)
{
    NewsPeer peer({{"MODE READER", "201 reader\r\n"},
                       {"GROUP local.test", "211 2 1 2 local.test\r\n"},
                       {"XHDR Message-ID 1-2", "221 Message-ID fields follow\r\n1 <one@news.test>\r\n"
                                               "2 <two@news.test>\r\n.\r\n"},
                       {"HEAD 1", "423 No article with that number\r\n"}});
    start();
    account({{kRetrieve, "no"}}, false, kGroup, peer.port());
    ASSERT_TRUE(runUntil([&] { return runEnded(); }));
    ASSERT_EQ(incidentCount(612), 1u);
    EXPECT_EQ(incidents(612)[0].params, (std::vector<std::u16string>{u"Unexpected response"}));
    EXPECT_EQ(incidentCount(652), 0u);
    EXPECT_TRUE(events().empty());
    EXPECT_EQ(peer.received(), "MODE READER\nGROUP local.test\nXHDR Message-ID 1-2\nHEAD 1\n");
    stopEngine();
}

/* The range asked for is capped to the newest MAXMESSAGES articles. */
TEST_F(NntpNews, TheListingAsksForTheNewestArticlesOnly)
{
    struct {
        const char *group;
        const char *maxMessages;
        const char *xhdr;
    } cases[] = {
        {"211 3 5000 5010 local.test", "100", "XHDR Message-ID 5000-5010"},
        {"211 4000 1 5010 local.test", "100", "XHDR Message-ID 4911-5010"},
        {"211 50 1 50 local.test", "100", "XHDR Message-ID 1-50"},
        {"211 2 2147483646 2147483647 local.test", "1", "XHDR Message-ID 2147483647-2147483647"},
    };
    NewsPeer peer(std::map<std::string, std::string>{{"MODE READER", "200 reader\r\n"}});
    start();
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        SCOPED_TRACE(cases[i].group);
        alerts().clear();
        peer.reply("GROUP local.test", std::string(cases[i].group) + "\r\n");
        peer.reply(cases[i].xhdr, "221 none of ours\r\n4 (none)\r\n.\r\n");
        account({{kMaxMessages, cases[i].maxMessages}}, i > 0, kGroup, peer.port());
        ASSERT_TRUE(runUntil([&] { return runEnded(); }));
        EXPECT_EQ(incidentCount(652), 1u);
        const std::string received = peer.received();
        EXPECT_NE(received.find(std::string("GROUP local.test\n") + cases[i].xhdr + "\nQUIT\n"), std::string::npos)
            << received;
    }
    EXPECT_TRUE(events().empty()) << "placeholders are no articles";
    stopEngine();
}

/* Articles read once are forgotten when the group turns up empty, and so
 * read again when they are listed again; a stored article that has left
 * the range is forgotten too. */
TEST_F(NntpNews, AnEmptyGroupForgetsTheArticlesRead)
{
    NewsPeer peer({{"MODE READER", "200 reader\r\n"},
                       {"GROUP local.test", "211 2 1 2 local.test\r\n"},
                       {"XHDR Message-ID 1-2", "221 ids\r\n1 <one@news.test>\r\n2 <two@news.test>\r\n.\r\n"},
                       {"HEAD 1", headReply(1, "one@news.test")},
                       {"HEAD 2", headReply(2, "two@news.test")}});
    start();
    account({{kRetrieve, "no"}}, false, kGroup, peer.port());
    ASSERT_TRUE(runUntil([&] { return runEnded(); }));
    ASSERT_EQ(incidentCount(652), 1u);
    EXPECT_EQ(events().size(), 2u);

    alerts().clear();
    peer.reply("GROUP local.test", "211 0 3 2 local.test\r\n");
    ASSERT_TRUE(runUntil([&] { return runEnded(); }));
    ASSERT_EQ(incidentCount(652), 1u);
    EXPECT_EQ(incidents(652)[0].params, (std::vector<std::u16string>{u"0", u"0"}));

    alerts().clear();
    peer.reply("GROUP local.test", "211 2 1 2 local.test\r\n");
    ASSERT_TRUE(runUntil([&] { return runEnded(); }));
    ASSERT_EQ(incidentCount(652), 1u);
    EXPECT_EQ(incidents(652)[0].params, (std::vector<std::u16string>{u"2", u"2"}));
    EXPECT_EQ(events().size(), 4u);

    /* Article 1 leaves the range (MAXMESSAGES 1): forgotten, so read
     * again once it is listed again. */
    alerts().clear();
    account({{kRetrieve, "no"}, {kMaxMessages, "1"}}, true, kGroup, peer.port());
    peer.reply("XHDR Message-ID 2-2", "221 ids\r\n2 <two@news.test>\r\n.\r\n");
    ASSERT_TRUE(runUntil([&] { return runEnded(); }));
    EXPECT_EQ(incidents(652).at(0).params, (std::vector<std::u16string>{u"2", u"0"}));
    alerts().clear();
    account({{kRetrieve, "no"}, {kMaxMessages, "2"}}, true, kGroup, peer.port());
    ASSERT_TRUE(runUntil([&] { return runEnded(); }));
    EXPECT_EQ(incidents(652).at(0).params, (std::vector<std::u16string>{u"2", u"1"}));
    EXPECT_EQ(events().size(), 5u);
    stopEngine();
}

/* The account closed while a reply is awaited: the run is aborted (610)
 * and the connection closed. */
TEST_F(NntpNews, ClosingTheAccountWhileAReplyIsAwaitedAbortsTheRun)
{
    /* GROUP is never answered. */
    NewsPeer peer(std::map<std::string, std::string>{{"MODE READER", "200 reader\r\n"}});
    start();
    account({}, false, kGroup, peer.port());
    ASSERT_TRUE(runUntil([&] { return peer.received().find("GROUP") != std::string::npos; }));
    ZQ_Res_Handle h{0, 0}, items{0, 0};
    ZQ_Engine_TableAccountEntry *info = nullptr;
    ASSERT_EQ(ZQ_Engine_AccountFind(admin, u"alice", "NNTP", kGroup, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr,
                                    &info, &items, &h),
              ZQ_RSNoError);
    info->inactive = 1;
    ASSERT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    ASSERT_TRUE(runUntil([&] { return runEnded(); }, 60));
    EXPECT_EQ(incidentCount(610), 1u);
    EXPECT_EQ(incidentCount(652), 0u);
    stopEngine();
}

/* The database refuses a row of one article among five: its journal
 * entry, or, with the journal entry written, its reference or a part row
 * of its stored file. The others are recorded in the same run; the
 * refused one is named in incident 654, leaves no stored file behind, and
 * is read again by the next runs until the database takes it. */
struct NntpRefusal {
    const char *name;
    std::string (*sql)();
};

class NntpRefusedRows : public NntpNews, public testing::WithParamInterface<NntpRefusal> {};

TEST_P(NntpRefusedRows, AnArticleThatCannotBeRecordedTakesNoOtherWithIt)
{
    ASSERT_TRUE(news->start());
    start();
    ASSERT_TRUE(databaseRun(dir / "mail.db", GetParam().sql()));
    std::vector<std::string> texts;
    for (int n = 1; n <= 5; n++) {
        std::string t = article(kGroup, n);
        if (n == 3)
            t.replace(t.find("Subject: Article 3"), 18, "Subject: Refused 3");
        texts.push_back(t);
    }
    ASSERT_TRUE(news->post(texts));
    account();
    auto diskFiles = [&] {
        const fs::path files = dir / "file";
        return fs::exists(files) ? std::distance(fs::directory_iterator(files), fs::directory_iterator()) : 0;
    };
    ASSERT_TRUE(runUntil([&] { return runEnded(); }));
    ASSERT_EQ(incidentCount(652), 1u);
    EXPECT_EQ(incidents(652)[0].params, (std::vector<std::u16string>{u"5", u"5"}));
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 4u);
    for (const Event &e : ev) {
        EXPECT_NE(narrow(e.entry.subject), "Refused 3");
    }
    EXPECT_EQ(diskFiles(), 4) << "no file is left of the refused article";
    ASSERT_EQ(incidentCount(654), 1u);
    EXPECT_NE(narrow(incidents(654)[0].params.at(0).c_str()).find("3@news.test"), std::string::npos);

    alerts().clear();
    ASSERT_TRUE(runUntil([&] { return runEnded(); }));
    EXPECT_EQ(incidents(652).at(0).params, (std::vector<std::u16string>{u"5", u"1"}));
    EXPECT_EQ(incidentCount(654), 1u);
    EXPECT_EQ(events().size(), 4u);
    EXPECT_EQ(diskFiles(), 4);
    ASSERT_TRUE(databaseRun(dir / "mail.db", "DROP TRIGGER refuse"));
    alerts().clear();
    ASSERT_TRUE(runUntil([&] { return runEnded(); }));
    EXPECT_EQ(incidents(652).at(0).params, (std::vector<std::u16string>{u"5", u"1"}));
    EXPECT_EQ(incidentCount(654), 0u);
    ev = events();
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(narrow(ev[2].entry.subject), "Refused 3");
    EXPECT_EQ(diskFiles(), 5);
    stopEngine();
}

const NntpRefusal kNntpRefusals[] = {
    {"JournalEntry", [] { return journalRefusing("Refused"); }},
    {"Reference", [] { return rowsRefusing("message_references", "Refused"); }},
    {"PartRow", [] { return rowsRefusing("file_parts", "Refused"); }},
};

INSTANTIATE_TEST_SUITE_P(News, NntpRefusedRows, testing::ValuesIn(kNntpRefusals),
                         [](const testing::TestParamInfo<NntpRefusal> &p) { return std::string(p.param.name); });

}  // namespace
