/* Feeds added on the Accounts page of "qvl -d" (the stores, the mail
 * module and the default site), each served by a real HTTP server of the
 * test's own in the encoding it declares: the feed's files are encoded by
 * Python's codecs from the titles as written here. With "Feed charset" left
 * empty, as the new feed's form offers it, every item's title comes into
 * Messages as written; a charset typed there is used instead of the one
 * the feed declares, as its help says (a feed that declares ISO-8859-1 but
 * is written in windows-1252). It waits on the real clock for the mail
 * module's first fetch. */
#include <map>

#include "feed_server.h"
#include "page_forms.h"
#include "qvl_host.h"

namespace {

using namespace store_test;
using namespace page_forms;

const char kAdmin[] = "Authorization: Basic QWRtaW5pc3RyYXRvcjpGZWVkcy1wYXNzLTE=\r\n"; /* Administrator:Feeds-pass-1 */
const char kUrl[] = "s_id_4_2_40_0", kCharset[] = "s_id_4_2_91_0";

/* A feed: its file, the encoding it declares, the encoding it is written
 * in, the charset typed on the page and its items' titles. */
struct Feed {
    std::string file, declared, written, typed;
    std::vector<std::string> titles;
};

const Feed kFeeds[] = {
    {"latin1.rss", "ISO-8859-1", "ISO-8859-1", "", {"Größe zählt", "Café Société", "Preis: 5 £ (½ Pfund)"}},
    {"cyrillic.rss", "windows-1251", "windows-1251", "", {"Привет, мир", "Погода в Москве", "Новости — сегодня"}},
    {"japanese.rss", "Shift_JIS", "Shift_JIS", "", {"日本語のニュース", "東京の天気", "テスト記事"}},
    {"utf8.rss", "UTF-8", "UTF-8", "", {"Ünïcødé ✓", "Fête 🎉", "中文标题"}},
    /* Declares ISO-8859-1, is windows-1252: its owner says so. */
    {"mislabelled.rss", "ISO-8859-1", "windows-1252", "windows-1252", {"€ 5 – „Angebot“", "Œuvre … fin"}},
};

/* Writes the text in the encoding, by Python's codecs. */
const char kEncode[] = "import sys; open(sys.argv[2], 'wb').write(open(sys.argv[1], encoding='utf-8').read()"
                       ".encode(sys.argv[3]))";

class QvlFeeds : public QvlHost {
protected:
    QvlFeeds() : QvlHost(siteStores({ZQ_EMAIL_MODULE})) {}
    void SetUp() override
    {
        QvlHost::SetUp();
        configure("<database><file type='string' value='feeds.db'/></database>"
                  "<users><admin_password type='wstring' value='Feeds-pass-1'/></users>");
        defaultSite();
    }
    /* The feed's file, written in its encoding. */
    void put(const Feed &f)
    {
        std::string xml = "<?xml version=\"1.0\" encoding=\"" + f.declared +
                          "\"?>\n<rss version=\"2.0\"><channel><title>" + f.file + "</title><link>http://127.0.0.1/" +
                          "</link><description>A feed</description>\n";
        for (size_t i = 0; i < f.titles.size(); i++)
            xml += "<item><title>" + f.titles[i] + "</title><link>http://127.0.0.1/" + f.file + "/" +
                   std::to_string(i) + "</link><description>" + f.titles[i] + "</description></item>\n";
        xml += "</channel></rss>\n";
        const fs::path text = dir / (f.file + ".utf8");
        std::ofstream(text, std::ios::binary) << xml;
        const std::string command = "python3 -c \"" + std::string(kEncode) + "\" '" + text.string() + "' '" +
                                    (dir / "feeds" / f.file).string() + "' '" + f.written + "'";
        ASSERT_EQ(system(command.c_str()), 0) << command;
    }
};

TEST_F(QvlFeeds, EachItemsTitleIsReadAsTheFeedDeclaresUnlessItsOwnerSaysOtherwise)
{
    email_test::FeedServer server(dir / "feeds");
    for (const Feed &f : kFeeds)
        ASSERT_NO_FATAL_FAILURE(put(f));
    ASSERT_TRUE(server.start());
    startHost();

    /* The new feed's form offers the charset empty and optional, and says
     * what one typed there does. */
    const std::string form = get("/accounts?new=RSS", kAdmin);
    ASSERT_EQ(code(form), "200") << form << readFile(dir / "host.out");
    EXPECT_TRUE(has(form, "<label>Feed charset <input name='s_id_4_2_91_0' value=''>")) << form;
    EXPECT_TRUE(has(form, "A character set given here is used instead of the one the feed declares: give one only "
                          "for a feed that declares a wrong one. Left empty: the character set the feed declares, "
                          "else UTF-8."))
        << form;

    for (const Feed &f : kFeeds) {
        Fields fields;
        ASSERT_TRUE(filled(form, "/accounts", "add",
                           {{"address", f.file}, {"name", f.file}, {"receives", "1"}, {kUrl, server.url(f.file)},
                            {"s_id_4_2_50_0", "no"}, {kCharset, f.typed}},
                           &fields))
            << form;
        const std::string r = post(kAdmin, "/accounts", encoded(fields));
        ASSERT_EQ(message(r), "Account added.") << f.file << "\n" << r;
    }
    size_t titles = 0;
    for (const Feed &f : kFeeds)
        titles += f.titles.size();
    std::string messages;
    const bool all = within(300, [&] {
        messages = get("/messages", kAdmin);
        size_t found = 0;
        for (const Feed &f : kFeeds)
            for (const std::string &t : f.titles)
                found += has(messages, "<td>" + t + "</td>") ? 1 : 0;
        return found == titles;
    });
    for (const Feed &f : kFeeds)
        for (const std::string &t : f.titles)
            EXPECT_TRUE(has(messages, "<td>" + t + "</td>")) << f.file << ": " << t;
    EXPECT_TRUE(all) << messages << get("/accounts", kAdmin) << readFile(dir / "host.out");
    EXPECT_FALSE(has(messages, "\xEF\xBF\xBD")) << "no character was lost\n" << messages;
    /* What was typed is stored as typed; nothing was stored for those left
     * empty. */
    for (const Feed &f : kFeeds) {
        const std::string page = get("/accounts?type=RSS&address=" + f.file, kAdmin);
        Fields change;
        ASSERT_TRUE(filled(page, "/accounts", "change", {}, &change)) << page;
        EXPECT_EQ((Form{"", change}.value(kCharset)), f.typed) << f.file;
    }
    stopHost();
}

}  // namespace
