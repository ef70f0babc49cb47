/* "RSS" accounts against a real HTTP server (python3's http.server on a
 * loopback port of its own): the mail module loaded by the engine with the
 * real stores on a database file, on the virtual clock. */
#include <ctype.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <iterator>
#include <fstream>
#include <sstream>
#include <chrono>
#include <regex>
#include <thread>

#include <map>
#include <set>
#include <string>
#include <vector>

#include "email_rss.h"
#include "feed_server.h"
#include "http_client.h"
#include "journal_rows.h"
#include "mail_clock.h"
#include "mail_engine.h"
#include "mail_events.h"
#include "store_engine.h"
#include "zq_account.h"
#include "zq_event.h"
#include "zq_file.h"
#include "zq_http_server.h"
#include "zq_message.h"
#include "zq_res.h"
#include "zq_time.h"
#include "zq_timer.h"

namespace {

using namespace store_test;
using email_test::Event;
using email_test::FeedServer;
using email_test::narrow;
using email_test::rfcDate;
using email_test::wallNow;

constexpr char kAddress[] = "news@feed.test";
constexpr uint32_t kItemLink = 0x31628000u;
constexpr uint32_t kChannelLink = 0x31828000u;
constexpr uint32_t kUrl = 0x40228000u, kXCharset = 0x4025B000u, kRetrieve = 0x40232000u, kInterval = 0x40247000u;

/* A feed of items first to first + count - 1; with a first date, item i is
 * dated that many seconds after it (RFC 822, as RSS 2.0 dates items). */
std::string feed(int first, int count, const std::string &title = "Feed", time_t dated = 0)
{
    std::string s = "<?xml version='1.0' encoding='UTF-8'?>\n<rss version='2.0'><channel><title>" + title +
                    "</title><link>http://feed.test/</link><description>d</description>\n";
    for (int i = first; i < first + count; i++) {
        std::string date;
        if (dated != 0)
            date = "<pubDate>" + rfcDate(dated + i) + "</pubDate>";
        s += "<item><title>Item " + std::to_string(i) + "</title><link>http://feed.test/item/" + std::to_string(i) +
             "</link>" + date + "<description>Text " + std::to_string(i) + "</description></item>\n";
    }
    return s + "</channel></rss>\n";
}

class RssFeed : public email_test::MailEngine {
protected:
    RssFeed() : MailEngine("RSS", "Email-RSS") {}

    void SetUp() override
    {
        StoreEngine::SetUp();
        server = std::make_unique<FeedServer>(dir / "feeds");
        ASSERT_TRUE(server->start());
    }
    void serverReset() override { server.reset(); }

    /* timeout: the feed's connection time-out; 0, none, as the virtual
     * clock runs on while the server works. */
    void start(int timeout = 0, const std::string &rssKeys = "")
    {
        engineXml.replace(engineXml.find("</http>"), 7, "<connection_timeout_secs type='int' value='0'/></http>");
        startMail("<rss><connection_timeout_secs type='int' value='" + std::to_string(timeout) + "'/>" + rssKeys +
                  "</rss>");
        addUser(admin, u"alice", u"a");
    }

    void account(const std::string &url, const std::map<uint32_t, std::string> &extra = {}, bool update = false)
    {
        accountItems(u"alice", kAddress, {{kUrl, url}, {kXCharset, ""}, {kRetrieve, "no"}, {kInterval, "300"}},
                     extra, update);
    }

    template <typename F>
    bool runUntil(F done, int32_t secs, int32_t step = 20000)
    {
        return email_test::runUntil(done, secs, step);
    }

    /* Waits for the next run's end, good (652) or failed (any other). */
    bool runEnds(uint32_t id, size_t count = 1, int32_t secs = 8000)
    {
        return runUntil([&] { return incidentCount(id) >= count; }, secs);
    }

    std::unique_ptr<FeedServer> server;
};

/* The parts of a stored message as python3's email package reads them:
 * the subject, then each part's type and decoded text. */
std::string pythonParts(const std::string &message, const std::filesystem::path &dir)
{
    std::ofstream(dir / "message.eml", std::ios::binary) << message;
    const std::string cmd = "python3 -c \"import email,email.policy,sys;"
                            "m=email.message_from_binary_file(open(sys.argv[1],'rb'),policy=email.policy.default);"
                            "print(m['subject']);"
                            "[print(p.get_content_type()+'|'+p.get_content().replace(chr(13),'').strip()) for p in m.iter_parts()]\" " +
                            (dir / "message.eml").string();
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buff[4096];
    size_t n;
    while (p != nullptr && (n = fread(buff, 1, sizeof buff, p)) > 0)
        out.append(buff, n);
    if (p != nullptr)
        pclose(p);
    return out;
}

TEST_F(RssFeed, NewItemsBecomeEventsOnceAndTheFeedMayChange)
{
    server->put("news.rss", feed(1, 2, "Harbour &amp; Notes"));
    start();
    account(server->url("news.rss"));
    ASSERT_TRUE(runEnds(652));
    EXPECT_EQ(incidents(652)[0].params, (std::vector<std::u16string>{u"2", u"2"}));
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 2u);
    for (int i = 0; i < 2; i++) {
        EXPECT_EQ(narrow(ev[i].entry.subject), "Item " + std::to_string(i + 1));
        EXPECT_EQ(narrow(ev[i].entry.originatorName), "Harbour & Notes");
        EXPECT_EQ(ev[i].items[kItemLink], "http://feed.test/item/" + std::to_string(i + 1));
        EXPECT_EQ(ev[i].items[kChannelLink], "http://feed.test/");
        EXPECT_STREQ(ev[i].entry.file, "");
    }
    /* The request: the URL's port in the connection and in Host. */
    const std::string req = server->requests();
    EXPECT_NE(req.find("GET /news.rss HTTP/1.0"), std::string::npos) << req;
    EXPECT_NE(req.find("Host: 127.0.0.1:" + std::to_string(server->port())), std::string::npos) << req;
    EXPECT_NE(req.find("User-Agent: Ostrel RSS Module"), std::string::npos) << req;

    /* The feed changes: one item leaves, two come; only those are new. */
    server->put("news.rss", feed(2, 3));
    alerts().clear();
    ASSERT_TRUE(runEnds(652));
    EXPECT_EQ(incidents(652)[0].params, (std::vector<std::u16string>{u"3", u"2"}));
    EXPECT_EQ(events().size(), 4u);
    const std::string all = server->requests();
    size_t gets = 0;
    for (size_t at = all.find("GET "); at != std::string::npos; at = all.find("GET ", at + 1))
        gets++;
    EXPECT_EQ(gets, 2u) << all;
}

/* A feed in an encoding expat does not read itself (KOI8-R, as Python's
 * codec writes it) gives its items; the link loses its surrounding blanks. */
TEST_F(RssFeed, AFeedInAnotherEncodingGivesItsItems)
{
    server->put("koi8.rss", "<?xml version='1.0' encoding='KOI8-R'?>\n<rss version='2.0'><channel>"
                            "<title>\xEE\xCF\xD7\xCF\xD3\xD4\xC9</title><link>http://feed.test/</link>"
                            "<item><title>\xEE\xCF\xD7\xCF\xD3\xD4\xC9 1</title><link>\n  http://feed.test/item/1 \t\n"
                            "</link></item></channel></rss>\n");
    start();
    account(server->url("koi8.rss"));
    ASSERT_TRUE(runEnds(652));
    EXPECT_TRUE(incidents(634).empty());
    EXPECT_EQ(incidents(652)[0].params, (std::vector<std::u16string>{u"1", u"1"}));
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(std::u16string(ev[0].entry.subject), u"\u041d\u043e\u0432\u043e\u0441\u0442\u0438 1");
    EXPECT_EQ(std::u16string(ev[0].entry.originatorName), u"\u041d\u043e\u0432\u043e\u0441\u0442\u0438");
    EXPECT_EQ(ev[0].items[kItemLink], "http://feed.test/item/1");

    /* A title of 200 characters of three UTF-8 bytes each is stored whole
     * in the item's file (Python's email package reads its subject). */
    std::string longTitle;
    for (int i = 0; i < 200; i++)
        longTitle += "\xE6\x97\xA5";
    server->put("long.rss", "<?xml version='1.0' encoding='UTF-8'?>\n<rss version='2.0'><channel><title>t</title>"
                            "<item><title>" + longTitle + "</title><link>http://feed.test/long</link></item>"
                            "</channel></rss>\n");
    account(server->url("long.rss"), {{kRetrieve, "yes"}}, true);
    alerts().clear();
    ASSERT_TRUE(runEnds(652));
    ev = events();
    ASSERT_EQ(ev.size(), 2u);
    const std::string parts = pythonParts(fileContent(ev[1].entry.file, nullptr), dir);
    EXPECT_EQ(parts.substr(0, parts.find('\n')), longTitle);
}

/* Characters beyond the first plane reach the event's UTF-16 fields as
 * surrogate pairs, from a UTF-8 feed (with a byte it does not allow, which
 * becomes U+FFFD), a GB18030 feed (as Python's codec writes it) and a
 * UTF-32 feed with its byte order mark. */
TEST_F(RssFeed, CharactersBeyondTheFirstPlaneReachTheEvent)
{
    std::string utf32("\xFF\xFE\0\0", 4); /* its byte order mark */
    for (char32_t c : std::u32string(U"<?xml version='1.0' encoding='UTF-32'?><rss version='2.0'><channel>"
                                     U"<title>Wide \U0001F389</title><item><title>\U00020000 wide</title>"
                                     U"<link>http://feed.test/w</link></item></channel></rss>"))
        for (int k = 0; k < 4; k++)
            utf32.push_back(static_cast<char>(c >> (8 * k)));
    const struct {
        const char *name;
        std::string doc;
        std::u16string channel, title;
    } feeds[] = {
        {"party.rss",
         "<?xml version='1.0' encoding='UTF-8'?>\n<rss version='2.0'><channel><title>Caf\xC3\xA9 \xF0\xA0\x80\x80"
         "</title><item><title>Party \xF0\x9F\x8E\x89 tonight \xFF</title><link>http://feed.test/p</link></item>"
         "</channel></rss>\n",
         u"Caf\u00e9 \U00020000", u"Party \U0001F389 tonight \uFFFD"},
        {"gb.rss",
         "<?xml version='1.0' encoding='GB18030'?>\n<rss version='2.0'><channel><title>\xD0\xC2\xCE\xC5</title>"
         "<item><title>\x95\x32\x82\x36 \xA2\xE3</title><link>http://feed.test/g</link></item></channel></rss>\n",
         u"\u65b0\u95fb", u"\U00020000 \u20ac"},
        {"wide.rss", utf32, u"Wide \U0001F389", u"\U00020000 wide"},
    };
    start();
    bool first = true;
    size_t runs = 0;
    for (const auto &f : feeds) {
        SCOPED_TRACE(f.name);
        server->put(f.name, f.doc);
        account(server->url(f.name), {}, !first);
        first = false;
        alerts().clear();
        ASSERT_TRUE(runEnds(652, 1)) << [] {
            std::string all;
            for (const store_test::Alert &a : alerts())
            {
                all += a.module + " " + std::to_string(a.id);
                for (const std::u16string &p : a.params)
                    all += " " + narrow(p.c_str());
                all += "\n";
            }
            return all;
        }();
        runs++;
        std::vector<Event> ev = events();
        ASSERT_EQ(ev.size(), runs);
        EXPECT_EQ(std::u16string(ev.back().entry.subject), f.title);
        EXPECT_EQ(std::u16string(ev.back().entry.originatorName), f.channel);
    }
}

TEST_F(RssFeed, ItemsSeenBeforeAreNotRepeatedAfterARestart)
{
    server->put("news.xml", feed(1, 3));
    start();
    account(server->url("news.xml"));
    ASSERT_TRUE(runEnds(652));
    ASSERT_EQ(events().size(), 3u);
    restart();
    alerts().clear();
    server->put("news.xml", feed(1, 4));
    ASSERT_TRUE(runEnds(652));
    EXPECT_EQ(incidents(652)[0].params, (std::vector<std::u16string>{u"4", u"1"}));
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 4u);
    EXPECT_EQ(narrow(ev[3].entry.subject), "Item 4");
}

TEST_F(RssFeed, RedirectionsOn3xxOnlyUpToTheLimit)
{
    server->put("news.rss", feed(1, 1));
    start();
    /* 301 to an absolute URL with the port. */
    account(server->url("moved/news.rss"));
    ASSERT_TRUE(runEnds(652));
    EXPECT_EQ(events().size(), 1u);
    /* A Location on a 200 answer is no redirection. */
    server->put("two.rss", feed(2, 1));
    alerts().clear();
    account(server->url("located/two.rss"), {}, true);
    ASSERT_TRUE(runEnds(652));
    EXPECT_EQ(events().size(), 2u);
    EXPECT_EQ(incidentCount(635), 0u);
    /* Redirections in a row up to the limit are followed; one more ends
     * the run before its request, and so does a loop. */
    auto hops = [](int n) {
        std::string path;
        for (int i = 0; i < n; i++)
            path += "moved/";
        return path + "news.rss";
    };
    auto gets = [&](const std::string &part) {
        const std::string all = server->requests();
        size_t n = 0;
        for (size_t at = all.find("GET /" + part); at != std::string::npos; at = all.find("GET /" + part, at + 1))
            n++;
        return n;
    };
    server->put("news.rss", feed(3, 1));
    alerts().clear();
    account(server->url(hops(ZQ_EMAIL_RSS_REDIRECTS_MAX)), {}, true);
    ASSERT_TRUE(runEnds(652));
    EXPECT_EQ(events().size(), 3u);
    EXPECT_EQ(incidentCount(635), 0u);
    alerts().clear();
    server->put("news.rss", feed(4, 1));
    const size_t before = gets("moved/");
    account(server->url(hops(ZQ_EMAIL_RSS_REDIRECTS_MAX + 1)), {}, true);
    ASSERT_TRUE(runEnds(635));
    EXPECT_EQ(gets("moved/") - before, static_cast<size_t>(ZQ_EMAIL_RSS_REDIRECTS_MAX + 1));
    EXPECT_EQ(incidentCount(652), 0u);
    EXPECT_EQ(events().size(), 3u);
    alerts().clear();
    account(server->url("loop"), {}, true);
    ASSERT_TRUE(runEnds(635));
    EXPECT_EQ(gets("loop"), static_cast<size_t>(ZQ_EMAIL_RSS_REDIRECTS_MAX + 1));
    EXPECT_EQ(incidentCount(652), 0u);
}

TEST_F(RssFeed, FailuresAreReportedAndTheAccountGoesOn)
{
    start();
    /* Not found. */
    account(server->url("news.rss"), {{kInterval, "60"}});
    ASSERT_TRUE(runEnds(633));
    EXPECT_EQ(incidents(633)[0].params[0], u"404");
    /* Malformed: the items before the fault are reported. */
    server->put("news.rss", "<rss><channel><item><title>A</title><link>http://a/</link></item><item><title>B</x>");
    ASSERT_TRUE(runEnds(634));
    EXPECT_EQ(events().size(), 1u);
    /* An HTML page is not read. */
    server->put("page.html", "<html><body>not a feed</body></html>");
    account(server->url("page.html"), {{kInterval, "60"}}, true);
    ASSERT_TRUE(runEnds(636));
    EXPECT_EQ(incidents(636)[0].params[0], u"text/html");
    /* A scheme other than http(s). */
    account("ftp://127.0.0.1/news.rss", {{kInterval, "60"}}, true);
    ASSERT_TRUE(runEnds(630));
    /* Mended, the account runs again. */
    server->put("news.rss", feed(1, 2));
    account(server->url("news.rss"), {{kInterval, "60"}}, true);
    ASSERT_TRUE(runEnds(652));
    EXPECT_EQ(incidents(652)[0].params, (std::vector<std::u16string>{u"2", u"2"}));
    EXPECT_EQ(events().size(), 3u);
}

/* Every item of a feed of 10,000 becomes an event at its own date. (Items
 * without a date are journalled at the time they are read; on the test
 * clock, which stands still while a run goes, the journal has room for
 * about a thousand of them in one instant.) */
TEST_F(RssFeed, AFeedOfTenThousandItems)
{
    const time_t dated = static_cast<time_t>(wallNow().secs) - 86400;
    server->put("big.rss", feed(1, 10000, "Feed", dated));
    start();
    account(server->url("big.rss"));
    ASSERT_TRUE(runEnds(652, 1, 40000));
    EXPECT_EQ(incidents(652)[0].params, (std::vector<std::u16string>{u"10000", u"10000"}));
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 10000u);
    for (size_t i = 0; i < ev.size(); i++) {
        EXPECT_EQ(narrow(ev[i].entry.subject), "Item " + std::to_string(i + 1));
        EXPECT_EQ(ev[i].time.secs, static_cast<int32_t>(dated + static_cast<time_t>(i) + 1));
    }
}

/* The UTF-16 item id of Alice's journal entry at the time, as the
 * administrator reads it; empty when the entry has none. */
std::u16string wideItem(ZQ_Res_Handle admin, const ZQ_Time &time, uint32_t id)
{
    ZQ_Res_Handle items{0, 0}, h{0, 0};
    std::u16string out;
    if (ZQ_Engine_JournalFind(admin, u"alice", &time, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &items, &h) !=
        ZQ_RSNoError)
        return out;
    uint32_t count = 0;
    ZQ_Message_Item *list = nullptr;
    ZQ_Engine_MessageItemsGet(items, 0, &count, &list);
    for (uint32_t i = 0; i < count; i++)
        if (list[i].id == id && list[i].value != nullptr)
            out = static_cast<const char16_t *>(list[i].value);
    ZQ_Engine_JournalRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
    return out;
}

/* An item with a title of 10 KB between two others, in a feed whose own
 * title has 1,500 characters: every item is journalled, once, with its
 * link, its subject cut to the 255 units of the event and the feed's
 * title to what the journal keeps. */
TEST_F(RssFeed, AnItemOfATenKilobyteTitleIsJournalledOnce)
{
    constexpr uint32_t kChannelName = 0x3171F002u;
    std::string channel;
    for (int i = 0; i < 1500; i++)
        channel += "\xC3\xA9"; /* U+00E9 */
    std::string text = feed(1, 3, channel);
    const std::string title = "Item 2";
    text.replace(text.find(title), title.size(), title + std::string(10000, 'y'));
    server->put("long.rss", text);
    start();
    account(server->url("long.rss"));
    ASSERT_TRUE(runEnds(652));
    EXPECT_EQ(incidents(652)[0].params, (std::vector<std::u16string>{u"3", u"3"}));
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(narrow(ev[1].entry.subject), "Item 2" + std::string(249, 'y'));
    for (int i = 0; i < 3; i++) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ev[i].items[kItemLink], "http://feed.test/item/" + std::to_string(i + 1));
        EXPECT_EQ(ev[i].items[kChannelLink], "http://feed.test/");
        const std::u16string name = wideItem(admin, ev[i].time, kChannelName);
        EXPECT_GT(name.size(), 400u);
        EXPECT_LT(name.size(), 512u) << "cut to the journal's 1,024 bytes";
        EXPECT_EQ(name, std::u16string(name.size(), u'\u00E9'));
    }
    alerts().clear();
    ASSERT_TRUE(runEnds(652));
    EXPECT_EQ(incidents(652)[0].params, (std::vector<std::u16string>{u"3", u"0"}));
    EXPECT_EQ(events().size(), 3u);
}

/* A row of an item that the database refuses: its journal entry, or, with
 * the journal entry written, its reference or a part row of its stored
 * message. */
struct RssRefusal {
    const char *name;
    std::string (*sql)();
};

class RssRefusedRows : public RssFeed, public testing::WithParamInterface<RssRefusal> {};

/* The database refuses a row of one item of five: the others are recorded
 * in the same run; the refused one is named in incident 654, leaves no
 * stored message behind, and is reported by a later run, once the database
 * takes it. */
TEST_P(RssRefusedRows, AnItemThatCannotBeRecordedTakesNoOtherWithIt)
{
    std::string text = feed(1, 5);
    text.replace(text.find("Item 3"), 6, "Refused 3");
    server->put("news.rss", text);
    start();
    ASSERT_TRUE(email_test::databaseRun(dir / "mail.db", GetParam().sql()));
    account(server->url("news.rss"), {{kRetrieve, "yes"}});
    auto diskFiles = [&] {
        const std::filesystem::path files = dir / "file";
        return std::filesystem::exists(files)
                   ? std::distance(std::filesystem::directory_iterator(files), std::filesystem::directory_iterator())
                   : 0;
    };
    ASSERT_TRUE(runEnds(652));
    EXPECT_EQ(incidents(652)[0].params, (std::vector<std::u16string>{u"5", u"5"}));
    EXPECT_EQ(events().size(), 4u);
    EXPECT_EQ(diskFiles(), 4) << "no file is left of the refused item";
    ASSERT_EQ(incidentCount(654), 1u);
    EXPECT_EQ(incidents(654)[0].params.at(0), u"http://feed.test/item/3");
    alerts().clear();
    ASSERT_TRUE(runEnds(652));
    EXPECT_EQ(incidents(652)[0].params, (std::vector<std::u16string>{u"5", u"1"}));
    EXPECT_EQ(incidentCount(654), 1u);
    EXPECT_EQ(diskFiles(), 4);
    ASSERT_TRUE(email_test::databaseRun(dir / "mail.db", "DROP TRIGGER refuse"));
    alerts().clear();
    ASSERT_TRUE(runEnds(652));
    EXPECT_EQ(incidents(652)[0].params, (std::vector<std::u16string>{u"5", u"1"}));
    EXPECT_EQ(incidentCount(654), 0u);
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 5u);
    EXPECT_EQ(narrow(ev.back().entry.subject), "Refused 3");
    EXPECT_EQ(diskFiles(), 5);
    for (const Event &e : ev) {
        EXPECT_FALSE(fileContent(e.entry.file).empty()) << narrow(e.entry.subject);
    }
}

const RssRefusal kRssRefusals[] = {
    {"JournalEntry", [] { return email_test::journalRefusing("Refused"); }},
    {"Reference", [] { return email_test::rowsRefusing("message_references", "Refused"); }},
    {"PartRow", [] { return email_test::rowsRefusing("file_parts", "Refused"); }},
};

INSTANTIATE_TEST_SUITE_P(Feed, RssRefusedRows, testing::ValuesIn(kRssRefusals),
                         [](const testing::TestParamInfo<RssRefusal> &p) { return std::string(p.param.name); });

/* UTF-16 text as UTF-8. */
std::string utf8(const std::u16string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        uint32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size())
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

/* What python3 makes of bytes, run through its program (reading the
 * bytes from standard input, writing bytes to standard output). */
std::string python(const std::string &program, const std::string &bytes, const std::filesystem::path &dir)
{
    std::ofstream(dir / "python.in", std::ios::binary) << bytes;
    std::ofstream(dir / "python.py") << "import sys\n" << program << "\n";
    const std::string cmd = "python3 " + (dir / "python.py").string() + " < " + (dir / "python.in").string();
    std::string out;
    FILE *p = popen(cmd.c_str(), "r");
    char buff[4096];
    size_t n;
    while (p != nullptr && (n = fread(buff, 1, sizeof buff, p)) > 0)
        out.append(buff, n);
    if (p != nullptr)
        pclose(p);
    return out;
}

/* The stored message of an item is written whole whatever its texts'
 * length: descriptions of 500 CJK and 800 Cyrillic characters (about 1.5
 * KB each, three times that in quoted-printable) and of 2,000 emoji, each
 * read back whole by Python's email package from both parts. */
TEST_F(RssFeed, TheStoredMessageOfAnItemIsWholeWhateverItsLength)
{
    const struct {
        const char *name;
        std::string character;
        int count;
    } texts[] = {{"cjk", "\xE6\x96\x87", 500}, {"cyrillic", "\xD0\x96", 800}, {"emoji", "\xF0\x9F\x8E\x89", 2000}};
    std::string doc = "<?xml version='1.0' encoding='UTF-8'?>\n<rss version='2.0'><channel><title>Wide</title>"
                      "<link>http://feed.test/</link>\n";
    for (const auto &t : texts) {
        std::string description;
        for (int i = 0; i < t.count; i++)
            description += t.character;
        doc += std::string("<item><title>") + t.name + "</title><link>http://feed.test/" + t.name +
               "</link><description>" + description + "</description></item>\n";
    }
    server->put("wide.rss", doc + "</channel></rss>\n");
    start();
    account(server->url("wide.rss"), {{kRetrieve, "yes"}});
    ASSERT_TRUE(runEnds(652));
    EXPECT_EQ(incidentCount(632) + incidentCount(654), 0u);
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 3u);
    for (size_t i = 0; i < ev.size(); i++) {
        SCOPED_TRACE(texts[i].name);
        ASSERT_NE(ev[i].entry.file[0], 0) << "the event names its stored message";
        std::string description;
        for (int k = 0; k < texts[i].count; k++)
            description += texts[i].character;
        const std::string parts = pythonParts(fileContent(ev[i].entry.file), dir);
        EXPECT_NE(parts.find("text/plain|Channel: Wide\nArticle: " + std::string(texts[i].name) +
                             "\n         http://feed.test/" + texts[i].name + "\n\n" + description + "\n"),
                  std::string::npos)
            << parts.substr(0, 300);
        EXPECT_NE(parts.find("text/html|<h3>Wide</h3><h4>" + std::string(texts[i].name) + "</h4>" + description +
                             "<p>"),
                  std::string::npos)
            << parts.substr(0, 300);
    }
}

/* Links are kept as the feed wrote them, as RFC 3987 maps an IRI to a URI
 * (Python's urllib.parse.quote of their UTF-8, printable ASCII kept):
 * links that differ only in characters beyond ASCII, or in case, are
 * different items; the same link written as an IRI or already
 * percent-encoded is one. Five such items give five events, once. */
TEST_F(RssFeed, ItemsWithIriLinksAreToldApart)
{
    const std::vector<std::string> links = {
        "https://ja.wikipedia.org/wiki/\xE6\x96\x87\xE5\xAD\x97", "https://ja.wikipedia.org/wiki/\xE8\xAA\x9E\xE5\x8F\xA5",
        "http://feed.test/\xC3\x84pfel", "http://feed.test/\xC3\xA4pfel", "http://feed.test/\xF0\x9F\x8E\x89"};
    std::string doc = "<?xml version='1.0' encoding='UTF-8'?>\n<rss version='2.0'><channel><title>Links</title>"
                      "<link>http://feed.test/\xC3\x84</link>\n";
    int n = 0;
    for (const std::string &link : links)
        doc += "<item><title>Item " + std::to_string(++n) + "</title><link>" + link + "</link></item>\n";
    server->put("links.rss", doc + "</channel></rss>\n");
    start();
    account(server->url("links.rss"));
    ASSERT_TRUE(runEnds(652));
    EXPECT_EQ(incidents(652)[0].params, (std::vector<std::u16string>{u"5", u"5"}));
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 5u);
    for (size_t i = 0; i < links.size(); i++) {
        const std::string uri = python("import urllib.parse\nsys.stdout.write(urllib.parse.quote(sys.stdin.buffer.read(),"
                                       " safe=''.join(chr(c) for c in range(33, 127))))",
                                       links[i], dir);
        EXPECT_EQ(ev[i].items[kItemLink], uri);
        EXPECT_EQ(ev[i].items[kChannelLink], "http://feed.test/%C3%84");
    }
    /* The same links again, percent-encoded: nothing new. */
    doc = "<?xml version='1.0' encoding='UTF-8'?>\n<rss version='2.0'><channel><title>Links</title>\n";
    n = 0;
    for (const Event &e : ev)
        doc += "<item><title>Item " + std::to_string(++n) + "</title><link>" + e.items.at(kItemLink) + "</link></item>\n";
    server->put("links.rss", doc + "</channel></rss>\n");
    alerts().clear();
    ASSERT_TRUE(runEnds(652));
    EXPECT_EQ(incidents(652)[0].params, (std::vector<std::u16string>{u"5", u"0"}));
}

/* The URI Python's urllib makes of a link (RFC 3987: its UTF-8 with
 * every byte outside printable ASCII percent-encoded). */
const char kPythonUri[] = "import urllib.parse\n"
                          "def uri(s): return urllib.parse.quote(s.encode(), safe=''.join(chr(c) for c in range(33, 127)))\n";

/* The link item of an item's event holds the link, not the item's id:
 * whole up to 511 bytes (half of what the journal keeps of an event's
 * items, the rest left to the feed's title and link), a longer one cut
 * before the first character that does not fit whole (as Python encodes
 * the link character by character). Two links longer than 127 bytes that
 * share their start are two items. */
TEST_F(RssFeed, TheLinkItemOfAnEventHoldsTheLink)
{
    std::string cjk;
    for (int i = 0; i < 300; i++)
        cjk += "\xE6\x96\x87";
    const std::vector<std::string> links = {
        "http://feed.test/" + std::string(200, 'a') + "?x=1",
        "http://feed.test/" + std::string(200, 'a') + "?x=2",
        "http://feed.test/wiki/" + cjk,
        "http://feed.test/" + std::string(2030, 'b') + "\xE6\x96\x87\xE5\xAD\x97",
    };
    std::string doc = "<?xml version='1.0' encoding='UTF-8'?>\n<rss version='2.0'><channel><title>Long</title>"
                      "<link>http://feed.test/</link>\n";
    int n = 0;
    for (const std::string &link : links)
        doc += "<item><title>Item " + std::to_string(++n) + "</title><link>" + link + "</link></item>\n";
    server->put("long-links.rss", doc + "</channel></rss>\n");
    start();
    account(server->url("long-links.rss"));
    ASSERT_TRUE(runEnds(652));
    EXPECT_EQ(incidents(652)[0].params, (std::vector<std::u16string>{u"4", u"4"}));
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), links.size());
    for (size_t i = 0; i < links.size(); i++) {
        SCOPED_TRACE(i + 1);
        const std::string expected =
            python(std::string(kPythonUri) +
                       "out = ''\n"
                       "for c in sys.stdin.buffer.read().decode():\n"
                       "    if len(out) + len(uri(c)) > 511: break\n"
                       "    out += uri(c)\n"
                       "sys.stdout.write(out)",
                   links[i], dir);
        EXPECT_EQ(ev[i].items[kItemLink], expected);
        EXPECT_LE(ev[i].items[kItemLink].size(), 511u);
        EXPECT_EQ(ev[i].items[kChannelLink], "http://feed.test/");
        EXPECT_EQ(ev[i].items[kItemLink].find(' '), std::string::npos);
    }
    EXPECT_EQ(ev[0].items[kItemLink], links[0]);
    EXPECT_EQ(ev[2].items[kItemLink].size(), 22u + 54u * 9u);
    EXPECT_EQ(ev[3].items[kItemLink], "http://feed.test/" + std::string(494, 'b'));
}

/* An account whose items were recorded by the build before, under the id
 * of its form (the link's first 127 characters, a character of ISO-8859-1
 * as its byte and any other as "?"): after the upgrade the same feed
 * gives no event, for links longer than 127 bytes, holding a blank or
 * letters beyond ASCII alike, also in the runs after it; the items are
 * then known by their ids of today. */
TEST_F(RssFeed, ItemsRecordedUnderTheEarlierIdAreKnownAfterAnUpgrade)
{
    const std::vector<std::string> links = {
        "http://feed.test/plain",
        "http://feed.test/" + std::string(200, 'a'),
        "http://feed.test/a b",
        "http://feed.test/caf\xC3\xA9",
        "https://ja.wikipedia.org/wiki/\xE6\x96\x87\xE5\xAD\x97",
        "http://feed.test/\xF0\x9F\x8E\x89/" + std::string(150, 'c'),
    };
    std::string doc = "<?xml version='1.0' encoding='UTF-8'?>\n<rss version='2.0'><channel><title>Old</title>\n";
    int n = 0;
    for (const std::string &link : links)
        doc += "<item><title>Item " + std::to_string(++n) + "</title><link>" + link + "</link></item>\n";
    server->put("old.rss", doc + "</channel></rss>\n");
    start();
    account(server->url("old.rss"));
    /* The references the earlier build wrote, before the account's first
     * run: the earlier ids as Python makes them. */
    ZQ_Res_Handle acct{0, 0}, items{0, 0};
    ZQ_Engine_TableAccountEntry *info = nullptr;
    ASSERT_EQ(ZQ_Engine_AccountFind(admin, u"alice", "RSS", kAddress, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr,
                                    &info, &items, &acct),
              ZQ_RSNoError);
    std::set<std::string> earlier;
    for (const std::string &link : links) {
        const std::string id = python("sys.stdout.buffer.write(sys.stdin.buffer.read().decode()[:127]"
                                      ".encode('latin-1', 'replace'))",
                                      link, dir);
        ASSERT_FALSE(id.empty());
        earlier.insert(id);
        ZQ_Engine_TableReferenceEntry *entry = nullptr;
        ZQ_Res_Handle ref{0, 0};
        ASSERT_EQ(ZQ_Engine_AccountRefFind(acct, id.c_str(), ZQ_ENGINE_FIND_NEW, nullptr, &entry, &ref), ZQ_RSNoError);
        entry->time = wallNow();
        entry->status = 0;
        ASSERT_EQ(ZQ_Engine_AccountRefRelease(ref, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    }
    ZQ_Engine_AccountRelease(acct, ZQ_ENGINE_RELEASE_ABANDON);
    for (int run = 0; run < 2; run++) {
        SCOPED_TRACE(run);
        alerts().clear();
        ASSERT_TRUE(runEnds(652));
        EXPECT_EQ(incidents(652)[0].params, (std::vector<std::u16string>{u"6", u"0"}));
        EXPECT_TRUE(events().empty());
    }
    /* Known by today's ids now: the feed's items, once each. */
    std::set<std::string> today;
    for (const std::string &link : links)
        today.insert(ZQ_Email_RSSItemId(link));
    std::set<std::string> stored;
    ASSERT_EQ(ZQ_Engine_AccountFind(admin, u"alice", "RSS", kAddress, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr,
                                    &info, &items, &acct),
              ZQ_RSNoError);
    std::string key;
    for (uint32_t mode = ZQ_ENGINE_FIND_FIRST;; mode = ZQ_ENGINE_FIND_NEXT) {
        const char *id = nullptr;
        ZQ_Engine_TableReferenceEntry *entry = nullptr;
        ZQ_Res_Handle ref{0, 0};
        if (ZQ_Engine_AccountRefFind(acct, key.c_str(), mode, &id, &entry, &ref) != ZQ_RSNoError)
            break;
        key = id;
        if (key[0] != '\001')
            stored.insert(key);
        ZQ_Engine_AccountRefRelease(ref, ZQ_ENGINE_RELEASE_ABANDON);
    }
    ZQ_Engine_AccountRelease(acct, ZQ_ENGINE_RELEASE_ABANDON);
    EXPECT_EQ(stored, today);
}

/* On an account whose items were recorded by the build before (the
 * references without this build's bit): a known item of a 127-byte link
 * and a known "x?y" stay in the feed, and items come whose links continue
 * the 127-byte link or have "x\u6587y" (whose ids of the earlier form are
 * the known ids), after the known items or before them. A reference found
 * under an item's own id is that item's: each new item is reported once,
 * in that run, and no known item is reported, in the runs after it
 * either. */
TEST_F(RssFeed, ItemsBesideKnownItemsOfAnEarlierBuildAreEachReportedOnce)
{
    server->put("ids.rss", "<?xml version='1.0'?>\n<rss version='2.0'><channel><title>T</title></channel></rss>\n");
    start();
    account(server->url("ids.rss"));
    ASSERT_TRUE(runEnds(652));
    for (const bool freshFirst : {false, true}) {
        SCOPED_TRACE(freshFirst);
        const std::string base = freshFirst ? "http://feed.test/after/" : "http://feed.test/first/";
        const std::string full = base + std::string(127 - base.size(), 'a');
        ASSERT_EQ(full.size(), 127u);
        const std::vector<std::string> known = {full, base + "x?y"};
        const std::vector<std::string> fresh = {full + "/comments", base + "x\xE6\x96\x87y"};
        /* The references the earlier build wrote of the known items. */
        ZQ_Res_Handle acct{0, 0}, items{0, 0};
        ZQ_Engine_TableAccountEntry *info = nullptr;
        ASSERT_EQ(ZQ_Engine_AccountFind(admin, u"alice", "RSS", kAddress, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr,
                                        nullptr, &info, &items, &acct),
                  ZQ_RSNoError);
        for (const std::string &link : known) {
            ZQ_Engine_TableReferenceEntry *entry = nullptr;
            ZQ_Res_Handle ref{0, 0};
            ASSERT_EQ(ZQ_Engine_AccountRefFind(acct, link.c_str(), ZQ_ENGINE_FIND_NEW, nullptr, &entry, &ref),
                      ZQ_RSNoError);
            entry->time = wallNow();
            entry->status = 0;
            ASSERT_EQ(ZQ_Engine_AccountRefRelease(ref, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
        }
        ZQ_Engine_AccountRelease(acct, ZQ_ENGINE_RELEASE_ABANDON);
        /* The account's run loads the references at its start. */
        restart();
        std::vector<std::string> links = freshFirst ? fresh : known;
        for (const std::string &link : freshFirst ? known : fresh)
            links.push_back(link);
        std::string doc = "<?xml version='1.0' encoding='UTF-8'?>\n<rss version='2.0'><channel><title>T</title>\n";
        for (const std::string &link : links)
            doc += "<item><title>" + link + "</title><link>" + link + "</link></item>\n";
        server->put("ids.rss", doc + "</channel></rss>\n");
        for (int run = 0; run < 2; run++) {
            SCOPED_TRACE(run);
            const size_t before = events().size();
            alerts().clear();
            ASSERT_TRUE(runEnds(652));
            const std::vector<Event> ev = events();
            std::multiset<std::string> reported;
            for (size_t i = before; i < ev.size(); i++)
                reported.insert(ev[i].items.at(kItemLink));
            std::multiset<std::string> expected;
            if (run == 0)
                for (const std::string &link : fresh)
                    expected.insert(ZQ_Email_RSSItemLink(link));
            EXPECT_EQ(reported, expected);
        }
    }
}

/* Items recorded by this build are known by today's ids alone: an item
 * whose link continues a known link of 127 bytes, and "x\u6587y" beside a
 * known "x?y" (the ids the earlier build would have given them), are each
 * reported once, whether the known items are still in the feed or have
 * left it. */
TEST_F(RssFeed, ItemsOfTodayAreNotTakenForEarlierIdsOfOthers)
{
    server->put("ids.rss", "<?xml version='1.0'?>\n<rss version='2.0'><channel><title>T</title></channel></rss>\n");
    start();
    account(server->url("ids.rss"));
    ASSERT_TRUE(runEnds(652));
    for (const bool knownStay : {true, false}) {
        SCOPED_TRACE(knownStay);
        const std::string base = knownStay ? "http://feed.test/stay/" : "http://feed.test/left/";
        const std::string full = base + std::string(127 - base.size(), 'a');
        ASSERT_EQ(full.size(), 127u);
        const std::vector<std::string> known = {full, base + "x?y"};
        const std::vector<std::string> fresh = {full + "/comments", base + "x\xE6\x96\x87y"};
        const auto feed = [&](const std::vector<std::string> &links) {
            std::string doc = "<?xml version='1.0' encoding='UTF-8'?>\n<rss version='2.0'><channel><title>T</title>\n";
            for (const std::string &link : links)
                doc += "<item><title>" + link + "</title><link>" + link + "</link></item>\n";
            server->put("ids.rss", doc + "</channel></rss>\n");
        };
        std::vector<std::string> second = fresh;
        if (knownStay)
            second.insert(second.begin(), known.begin(), known.end());
        const std::vector<std::pair<std::vector<std::string>, std::vector<std::string>>> runs = {
            {known, known}, {second, fresh}, {second, {}}};
        for (const auto &run : runs) {
            feed(run.first);
            const size_t before = events().size();
            alerts().clear();
            ASSERT_TRUE(runEnds(652));
            const std::vector<Event> ev = events();
            std::vector<std::string> reported;
            for (size_t i = before; i < ev.size(); i++)
                reported.push_back(ev[i].items.at(kItemLink));
            std::vector<std::string> expected;
            for (const std::string &link : run.second)
                expected.push_back(ZQ_Email_RSSItemLink(link));
            EXPECT_EQ(reported, expected);
        }
    }
}

/* Every byte of a UTF-8 feed that is not UTF-8 becomes U+FFFD as Python's
 * decode with "replace" makes it (one for each longest ill-formed part): the
 * old 5- and 6-byte forms, the lead bytes F5 and FF, a character beyond
 * U+10FFFF, a surrogate, an overlong form and a cut sequence; the feed
 * goes on, and every item after them is reported. */
TEST_F(RssFeed, BytesThatAreNoUtf8BecomeReplacementCharacters)
{
    const std::vector<std::string> titles = {
        "five \xF8\x88\x80\x80\x80 bytes", "six \xFC\x84\x80\x80\x80\x80 bytes", "lead \xF5\x80\x80\x80 F5",
        "beyond \xF4\x90\x80\x80 U+10FFFF", "surrogate \xED\xA0\x80", "overlong \xC0\xAF \xE0\x80\xAF",
        "cut \xE6\x96 and \xF0\x9F\x8E", "lead \xFF\xFE", "after them all"};
    std::string doc = "<?xml version='1.0' encoding='UTF-8'?>\n<rss version='2.0'><channel><title>Bytes</title>\n";
    int n = 0;
    for (const std::string &title : titles)
        doc += "<item><title>" + title + "</title><link>http://feed.test/" + std::to_string(++n) + "</link></item>\n";
    server->put("bytes.rss", doc + "</channel></rss>\n");
    start();
    account(server->url("bytes.rss"));
    ASSERT_TRUE(runEnds(652));
    EXPECT_EQ(incidentCount(634), 0u);
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), titles.size());
    for (size_t i = 0; i < titles.size(); i++) {
        EXPECT_EQ(utf8(ev[i].entry.subject),
                  python("sys.stdout.buffer.write(sys.stdin.buffer.read().decode('utf-8', 'replace').encode('utf-8'))",
                         titles[i], dir))
            << i;
    }
}

/* A feed with a token of 10 MiB (a comment between its items) is parsed
 * in large pieces: the dispatcher is never held for long, so that HTTP
 * requests to the engine keep answering while the feed is read, and its
 * items are reported. Above "feed_max_bytes" the run ends with incident
 * 634 instead. */
TEST_F(RssFeed, ATenMebibyteTokenHoldsNothingUp)
{
    std::string big = feed(1, 3);
    big.insert(big.find("<item>"), "<!--" + std::string(10u << 20, 'c') + "-->");
    server->put("big.rss", big);
    ZQ_Engine_HTTPAnyPort(FALSE); /* the configured free port, which the requests use */
    start();
    const std::string portKey = "listen_port type='int' value='";
    const uint16_t httpPort = static_cast<uint16_t>(atoi(engineXml.c_str() + engineXml.find(portKey) + portKey.size()));
    ASSERT_NE(httpPort, 0);
    std::atomic<bool> done{false};
    std::atomic<int> answered{0};
    double worst = 0;
    std::thread asking([&] {
        while (!done) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const auto sent = std::chrono::steady_clock::now();
            int fd = http_client::connectTo(httpPort);
            if (fd < 0)
                continue;
            http_client::sendAll(fd, "GET /nothing HTTP/1.0\r\n\r\n");
            const std::string r = http_client::readAll(fd);
            close(fd);
            /* The last request may find the engine no longer run by the
             * test: only answers count. */
            if (r.rfind("HTTP/1.0 404", 0) != 0)
                continue;
            answered++;
            worst = std::max(worst, std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count());
        }
    });
    account(server->url("big.rss"));
    const bool ended = runEnds(652, 1, 40000);
    done = true;
    asking.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(incidents(652)[0].params, (std::vector<std::u16string>{u"3", u"3"}));
    EXPECT_GT(answered.load(), 0);
    /* Reading the token costs time in proportion to its size (well under
     * a second, a few on busy cores under the sanitizers); read again with
     * every piece that came, it cost half a minute without them. */
    EXPECT_LT(worst, 20.0) << "a request waited while the feed was parsed";
}

TEST_F(RssFeed, AFeedOverItsLimitIsAnIncident)
{
    std::string big = feed(1, 3);
    big.insert(big.find("<item>"), "<!--" + std::string(2u << 20, 'c') + "-->");
    server->put("big.rss", big);
    start(0, "<feed_max_bytes type='int' value='1048576'/>");
    account(server->url("big.rss"));
    ASSERT_TRUE(runEnds(634));
    EXPECT_EQ(incidents(634)[0].params.back(), u"the feed is larger than 1048576 bytes");
    EXPECT_EQ(events().size(), 0u);
}

/* A feed without a declared length that never ends: the run stops reading
 * at feed_max_bytes and closes the connection, so that the server's sending
 * fails with little more than the limit sent (what the sockets' buffers
 * take), instead of being read on while the close waits for its end. */
TEST_F(RssFeed, AnEndlessFeedIsReadOnlyToItsLimit)
{
    start(0, "<feed_max_bytes type='int' value='1048576'/>");
    account(server->url("endless"));
    ASSERT_TRUE(runEnds(634));
    EXPECT_EQ(incidents(634)[0].params.back(), u"the feed is larger than 1048576 bytes");
    const std::filesystem::path log = dir / "feeds" / "endless.log";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (!std::filesystem::exists(log) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(std::filesystem::exists(log)) << "the server is still sending";
    std::ifstream in(log);
    unsigned long long sent = 0;
    in >> sent;
    EXPECT_LT(sent, (1ull << 20) + (32ull << 20));
}

}  // namespace

namespace {

TEST_F(RssFeed, RetrievedItemsAreStoredWithEscapedHtml)
{
    std::ifstream in(std::string(ZQ_TEST_DATA_DIR) + "/rss/entities.xml", std::ios::binary);
    std::stringstream doc;
    doc << in.rdbuf();
    server->put("cafe.rss", doc.str());
    start();
    account(server->url("cafe.rss"), {{kRetrieve, "yes"}});
    ASSERT_TRUE(runEnds(652));
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    std::string type;
    const std::string message = fileContent(ev[0].entry.file, &type);
    EXPECT_EQ(type, "message/rfc822");
    EXPECT_EQ(pythonParts(message, dir),
              "Soup & bread \xE2\x80\x93 \xE2\x82\xAC" "4\n"
              "text/plain|Channel: Caf\xC3\xA9 & Bar\nArticle: Soup & bread \xE2\x80\x93 \xE2\x82\xAC" "4\n"
              "         http://cafe.example.net/menu?day=1&lang=en\n\n"
              "<script>alert(1)</script><img src=x onerror=\"alert(2)\"><a href=\"javascript:alert(3)\">menu</a>\n"
              "text/html|<h3>Caf\xC3\xA9 &amp; Bar</h3><h4>Soup &amp; bread \xE2\x80\x93 \xE2\x82\xAC" "4</h4>"
              "&lt;script&gt;alert(1)&lt;/script&gt;&lt;img src=x onerror=&quot;alert(2)&quot;&gt;&lt;a "
              "href=&quot;javascript:alert(3)&quot;&gt;menu&lt;/a&gt;<p><a "
              "href=\"http://cafe.example.net/menu?day=1&amp;lang=en\" target=\"extra\">[source]</a>\n");
}

}  // namespace

namespace {

/* A headless browser's document of the page at url (chromium --dump-dom):
 * while it runs the engine runs too (pump), so that its HTTP server
 * answers; "<timed out>" when the browser takes more than a minute. */
std::string browse(const std::string &url, const std::filesystem::path &dir, bool pump)
{
    const std::filesystem::path dom = dir / "dom.html", err = dir / "browser.err";
    const pid_t pid = fork();
    if (pid == 0) {
        if (!freopen(dom.c_str(), "w", stdout) || !freopen(err.c_str(), "w", stderr))
            _exit(126);
        const std::string profile = "--user-data-dir=" + (dir / "browser").string();
        execl("/usr/bin/chromium", "chromium", "--headless", "--no-sandbox", "--disable-gpu", "--no-first-run",
              profile.c_str(), "--dump-dom", url.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    int status = 0;
    bool ended = false;
    auto exited = [&] {
        ended = ended || waitpid(pid, &status, WNOHANG) == pid;
        return ended || std::chrono::steady_clock::now() > deadline;
    };
    if (pump)
        email_test::runUntil(exited, 1000000, 20000);
    else
        while (!exited())
            usleep(20000);
    if (!ended) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return "<timed out>";
    }
    std::ifstream in(dom, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string percentEncoded(const std::string &text)
{
    std::string out;
    for (unsigned char c : text) {
        char hex[4];
        snprintf(hex, sizeof hex, "%%%02X", c);
        out += isalnum(c) || strchr("-._~", c) != nullptr ? std::string(1, static_cast<char>(c)) : hex;
    }
    return out;
}

/* The engine's HTTP port (its listener's port of the system's choice). */
uint16_t httpPort()
{
    ZQ_Res_Handle h;
    void *payload = nullptr, *next = nullptr;
    if (ZQ_Res_Walk(ZQ_RES_TYPE_HTTP_LISTENER, &h, &payload, &next) != ZQ_RSNoError)
        return 0;
    return static_cast<ZQ_Engine_HTTPListener *>(payload)->address.port;
}

/* Script, event-handler attributes and javascript: links of a feed item,
 * each of which marks the document's body when it runs. */
const char kAttack[] =
    "<script>document.body.setAttribute('data-ran','script')</script>"
    "<img src=\"missing.png\" onerror=\"document.body.setAttribute('data-ran','onerror')\">"
    "<svg onload=\"document.body.setAttribute('data-ran','svg')\"></svg>"
    "<iframe src=\"javascript:parent.document.body.setAttribute('data-ran','iframe')\"></iframe>"
    "<a id=\"go\" href=\"javascript:document.body.setAttribute('data-ran','link')\">menu</a>"
    "<script>document.getElementById('go').click()</script>";

TEST_F(RssFeed, TheStoredPageOfAnItemRunsNoScriptInABrowser)
{
    ASSERT_TRUE(std::filesystem::exists("/usr/bin/chromium")) << "chromium is installed by scripts/deps.sh";
    /* The markup as a page of its own runs in the browser: the marks show. */
    server->put("attack.html", std::string("<html><body>") + kAttack + "</body></html>");
    const std::string plain = browse(server->url("attack.html"), dir, false);
    EXPECT_NE(plain.find("data-ran="), std::string::npos) << plain;

    server->put("attack.rss",
                "<?xml version='1.0' encoding='UTF-8'?>\n<rss version='2.0'><channel><title>Harbour "
                "<![CDATA[<script>document.body.setAttribute('data-ran','channel')</script>]]></title>"
                "<link>javascript:document.body.setAttribute('data-ran','channel-link')</link>"
                "<image><url>javascript:document.body.setAttribute('data-ran','image')</url><title>logo</title>"
                "<link>http://feed.test/</link></image>"
                "<item><title>Menu <![CDATA[<img src=x onerror=\"document.body.setAttribute('data-ran','title')\">]]>"
                "</title><link>javascript:document.body.setAttribute('data-ran','item-link')</link>"
                "<description><![CDATA[" +
                    std::string(kAttack) + "]]></description></item></channel></rss>\n");
    start();
    account(server->url("attack.rss"), {{kRetrieve, "yes"}});
    ASSERT_TRUE(runEnds(652));
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    ASSERT_STRNE(ev[0].entry.file, "");

    /* The HTML part as the engine serves it to alice. */
    const uint16_t port = httpPort();
    ASSERT_NE(port, 0);
    const std::string page = browse("http://alice:a@127.0.0.1:" + std::to_string(port) + "/personal/" +
                                        percentEncoded(ev[0].entry.file) + "?part=0.2",
                                    dir, true);
    /* The item's page: the texts shown as text. */
    EXPECT_NE(page.find("<h4>Menu &lt;img src=x onerror="), std::string::npos) << page;
    EXPECT_NE(page.find("&lt;script&gt;document.body.setAttribute"), std::string::npos) << page;
    /* Nothing ran, and no element carries a handler or a javascript: link. */
    EXPECT_EQ(page.find("data-ran="), std::string::npos) << page;
    EXPECT_FALSE(std::regex_search(page, std::regex("<[^<>]*\\son[a-z]+\\s*=", std::regex::icase))) << page;
    EXPECT_FALSE(std::regex_search(page, std::regex("<[^<>]*=\\s*\"?\\s*javascript:", std::regex::icase))) << page;
}

TEST_F(RssFeed, AServerThatDoesNotAnswerTimesOut)
{
    server->put("news.rss", feed(1, 1));
    /* The virtual clock runs on while the real server works: a time-out of a
     * minute lets a busy machine's server answer the second run in time. */
    start(60);
    account(server->url("hang"), {{kInterval, "60"}});
    ASSERT_TRUE(runEnds(632));
    EXPECT_EQ(narrow(incidents(632)[0].params[0].c_str()), "Operation timed-out");
    EXPECT_EQ(incidentCount(652), 0u);
    /* The account goes on with its next run. */
    account(server->url("news.rss"), {{kInterval, "60"}}, true);
    ASSERT_TRUE(runEnds(652));
    EXPECT_EQ(events().size(), 1u);
}

}  // namespace
