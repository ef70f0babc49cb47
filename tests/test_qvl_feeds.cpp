/* Feeds added on the Accounts page of "qvl -d" (the stores, the mail
 * module and the default site), each served by a real HTTP server of the
 * test's own in the encoding it declares: the feed's files are encoded by
 * Python's codecs from the titles as written here. With "Feed charset" left
 * empty, as the new feed's form offers it, every item's title comes into
 * Messages as written, one that declares ISO-8859-1 or US-ASCII but is
 * written in windows-1252 included; a charset typed there is used instead
 * of the one the feed declares, as its help says (a feed that declares
 * ISO-8859-1 but is written in windows-1251). With "Retrieve messages" as the form offers
 * it, every item is kept as a file: shown, its HTML version and the file
 * downloaded, each reads as the feed wrote it, as Python's email package
 * decodes the file. They wait on the real clock for the mail module's first
 * fetch. */
#include <map>

#include "feed_server.h"
#include "page_forms.h"
#include "qvl_host.h"

namespace {

using namespace store_test;
using namespace page_forms;
using http_client::body;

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
    /* Declare ISO-8859-1 or US-ASCII (by one of their names), are
     * windows-1252: read so, as browsers read them. */
    {"mislabelled.rss", "ISO-8859-1", "cp1252", "", {"€ 5 – „Angebot“", "Œuvre … fin", "Marke™ ‘neu’ — 9 €"}},
    {"ascii.rss", "US-ASCII", "cp1252", "", {"“Quoted” – 3 €", "Trade™ … more"}},
    {"alias.rss", "latin1", "cp1252", "", {"„Preis“ – 7 €", "Größe™ …"}},
    /* Declares ISO-8859-1, is windows-1251: its owner says so. */
    {"cyrillic-mislabelled.rss", "ISO-8859-1", "windows-1251", "windows-1251", {"Новости — сегодня", "Погода «ясно»"}},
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
    /* Every page of Messages, newest first, one after the other. */
    std::string journal()
    {
        static const std::regex older("<a id='older' href='([^']*)'>");
        std::string pages;
        for (std::string path = "/messages"; !path.empty();) {
            const std::string page = get(path, kAdmin);
            pages += page;
            std::smatch m;
            path = std::regex_search(page, m, older) ? unescaped(m[1].str()) : "";
        }
        return pages;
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
                          "for a feed that declares a wrong one. Left empty: the character set the feed declares "
                          "(ISO-8859-1 and US-ASCII read as windows-1252, as browsers read them), else UTF-8."))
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
        messages = journal();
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

/* A feed of releases and prices: versions, prices and dotted host names
 * in every title, link and description, so that in the quoted-printable
 * parts of many items' files a line (after a soft line break) starts with
 * a "." of a title, a link or a description. Its items: title, link and
 * description. */
struct Item {
    std::string title, link, description;
};

std::vector<Item> releaseItems()
{
    static const char *const kNames[] = {"Ada",  "Brio", "Cirrus", "Delta", "Echo", "Fjord", "Gala",
                                         "Halo", "Iris", "Jade",   "Koru",  "Lumen", "Mira", "Nova"};
    std::vector<Item> items;
    for (int i = 0; i < 42; i++) {
        const std::string name = kNames[i % 14];
        std::string host = name;
        for (char &c : host)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        const auto n = [](int v) { return std::to_string(v); };
        items.push_back({name + " " + n(2 + i % 3) + "." + n(i) + "." + n(i % 7) + " for " + n(i + 1) +
                             ".99 \xE2\x82\xAC at www." + host + ".example.com",
                         "http://www." + host + n(i) + ".example.com/release/" + n(i) + "." + n(i % 5) +
                             "/notes.html",
                         "Now " + n(i * 3 + 1) + ".50 EUR, was " + n(i * 3 + 4) + ".99. Build 1." + n(i) + "." +
                             n(i * 7) + " fixes " + n(i % 9 + 1) + "." + n(i % 4) + " bugs; see http://dl." + host +
                             ".example.org/v" + n(i) + ".0/readme.txt or www.mirror" + n(i % 4) +
                             ".example.net, v. " + n(i) + ".1."});
    }
    return items;
}

/* Decodes each stored file "*.eml" of the directory by Python's email
 * package: its text/plain part into "*.plain", its text/html part into
 * "*.html". */
const char kDecode[] = "import email, email.policy, pathlib, sys\n"
                       "for p in pathlib.Path(sys.argv[1]).glob('*.eml'):\n"
                       "    m = email.message_from_bytes(p.read_bytes(), policy=email.policy.default)\n"
                       "    for part in m.walk():\n"
                       "        t = part.get_content_type()\n"
                       "        if t in ('text/plain', 'text/html'):\n"
                       "            p.with_suffix('.' + t[5:]).write_bytes(part.get_payload(decode=True))\n";

TEST_F(QvlFeeds, EachKeptItemIsShownAndDownloadedAsTheFeedWroteIt)
{
    email_test::FeedServer server(dir / "feeds");
    const std::vector<Item> items = releaseItems();
    const std::string channel = "Releases and prices";
    std::string xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<rss version=\"2.0\"><channel><title>" + channel +
                      "</title><link>http://127.0.0.1/</link><description>A feed</description>\n";
    for (const Item &i : items)
        xml += "<item><title>" + i.title + "</title><link>" + i.link + "</link><description>" + i.description +
               "</description></item>\n";
    xml += "</channel></rss>\n";
    server.put("releases.rss", xml);
    ASSERT_TRUE(server.start());
    startHost();

    /* Added as the form offers it: its messages retrieved. */
    const std::string form = get("/accounts?new=RSS", kAdmin);
    ASSERT_EQ(code(form), "200") << form << readFile(dir / "host.out");
    Fields fields;
    ASSERT_TRUE(filled(form, "/accounts", "add",
                       {{"address", "releases"}, {"name", "Releases"}, {"receives", "1"},
                        {kUrl, server.url("releases.rss")}},
                       &fields))
        << form;
    EXPECT_EQ((Form{"", fields}.value("s_id_4_2_50_0")), "yes") << form;
    const std::string added = post(kAdmin, "/accounts", encoded(fields));
    ASSERT_EQ(message(added), "Account added.") << added;

    /* Every item's entry, by its subject, from every page of Messages. */
    std::map<std::string, std::string> entries;
    const std::regex row("<tr class='entry'><td><a href='([^']*)'>[^<]*</a></td><td>[^<]*</td><td>([^<]*)</td>");
    std::string pages;
    const bool all = within(300, [&] {
        entries.clear();
        pages = journal();
        for (std::sregex_iterator r(pages.begin(), pages.end(), row), end; r != end; ++r)
            entries[unescaped((*r)[2].str())] = unescaped((*r)[1].str());
        return entries.size() >= items.size();
    });
    ASSERT_TRUE(all) << entries.size() << "\n" << pages << get("/accounts", kAdmin) << readFile(dir / "host.out");

    /* Each item as the Messages page shows it, its HTML version, and the
     * file downloaded whole. */
    const fs::path stored = dir / "stored";
    fs::create_directories(stored);
    std::vector<std::string> shownTexts, htmlVersions;
    size_t dotLines = 0;
    for (size_t n = 0; n < items.size(); n++) {
        const Item &i = items[n];
        SCOPED_TRACE(i.title);
        const auto e = entries.find(i.title);
        ASSERT_NE(e, entries.end());
        const std::string entry = get(e->second, kAdmin);
        std::smatch m;
        ASSERT_TRUE(std::regex_search(entry, m, std::regex("<pre class='body'>([^<]*)</pre>"))) << entry;
        shownTexts.push_back(unescaped(m[1].str()));
        ASSERT_TRUE(std::regex_search(entry, m, std::regex("href='(/personal/[^']*\\?part=[^']*)'>HTML version</a>")))
            << entry;
        const std::string html = get(unescaped(m[1].str()), kAdmin);
        EXPECT_EQ(code(html), "200") << html;
        htmlVersions.push_back(body(html));
        ASSERT_TRUE(std::regex_search(entry, m, std::regex("<a id='file' href='([^']*)'>"))) << entry;
        const std::string whole = get(unescaped(m[1].str()), kAdmin);
        EXPECT_EQ(code(whole), "200") << whole;
        const std::string file = body(whole);
        std::ofstream(stored / (std::to_string(n) + ".eml"), std::ios::binary) << file;
        /* The case: a line of a part starts with a "." of the item. */
        const std::string parts = file.substr(std::min(file.size(), file.find("\r\n\r\n")));
        dotLines += has(parts, "\r\n.") ? 1 : 0;
    }
    const std::string decode = "python3 -c \"" + std::string(kDecode) + "\" '" + stored.string() + "'";
    ASSERT_EQ(system(decode.c_str()), 0) << decode;
    EXPECT_GE(dotLines, 12u) << "items whose file has a line that starts with a \".\"";

    for (size_t n = 0; n < items.size(); n++) {
        const Item &i = items[n];
        SCOPED_TRACE(i.title);
        const std::string text = "Channel: " + channel + "\r\nArticle: " + i.title + "\r\n         " + i.link +
                                 "\r\n\r\n" + i.description + "\r\n";
        const std::string html = "<h3>" + channel + "</h3><h4>" + i.title + "</h4>" + i.description +
                                 "<p><a href=\"" + i.link + "\" target=\"extra\">[source]</a>";
        const std::string base = (stored / std::to_string(n)).string();
        EXPECT_EQ(readFile(base + ".plain"), text) << "the file as Python reads it";
        EXPECT_EQ(readFile(base + ".html"), html) << "the file as Python reads it";
        EXPECT_EQ(std::regex_replace(shownTexts[n], std::regex("\r"), ""),
                  std::regex_replace(text, std::regex("\r"), ""))
            << "the Messages page";
        EXPECT_EQ(htmlVersions[n], html) << "the HTML version";
    }
    stopHost();
}

}  // namespace
