/* The Contacts page through the running host: "qvl -d" with the stores,
 * the database module, the CSV contact import with the shipped
 * address-book maps and the default site; alice and bob are stored
 * beforehand through the engine library in this process. An import says
 * what it took and what it did not: a file in other characters than those
 * chosen is refused with its line, a byte-order mark is skipped, another
 * address book's export is refused naming its columns, columns left unread
 * are named, a long file is taken up to the bound and says where it
 * stopped; a contact's name that is too long is refused as such, from the
 * form and from a file; a UTF-16 file, a file separated by semicolons and
 * UTF-8 read as Windows characters are refused, named; the counts are true
 * past the refusals listed, and where an import stopped is said, at its
 * bounds, at the service's stop and at the session's end. A comment keeps
 * its line breaks when chromium saves another field. A long
 * import and a long list hold no one else up: a probe's wait beside them,
 * over real sockets, stays within a small multiple of its wait beside
 * small ones (a ratio, never a time). A refused new contact's reason is in
 * view where a phone's browser (chromium, headless, 390 px wide) opens the
 * page. */
#include <algorithm>
#include <atomic>
#include <regex>
#include <thread>

#include <sqlite3.h>

#include "qvl_host.h"
#include "zq_file.h"

namespace {

using namespace store_test;

/* An import takes at most 10,000 contacts here: in one step they would
 * hold every other request for seconds. */
const char kModules[] = "<database><file type='string' value='contacts.db'/></database>"
                        "<users><admin_password type='wstring' value='secret'/></users>"
                        "<csv><contacts_max type='int' value='10000'/><lines_max type='int' value='20000'/></csv>";
/* Smaller bounds, and one signed-on session a user: a further sign-on of
 * the user ends the one before. */
const char kBoundsModules[] = "<database><file type='string' value='contacts.db'/></database>"
                              "<users><admin_password type='wstring' value='secret'/></users>"
                              "<csv><contacts_max type='int' value='3000'/><lines_max type='int' value='5000'/></csv>";
const char kOneSession[] = "<sessions_per_user_max type='int' value='1'/>";
const char kAlice[] = "Authorization: Basic YWxpY2U6cHc=\r\n"; /* alice:pw */
const char kBob[] = "Authorization: Basic Ym9iOnB3\r\n";       /* bob:pw */
const char kNameParts[] = "Address book CSV (name parts)";
const char kDisplayName[] = "Address book CSV (display name)";

/* The test's own script: "/inview?auth=<credentials>&post=<form>", a page
 * of this site that posts the form to /contacts with the Basic
 * credentials, shows the answer in a frame of a phone's size (390 by 844
 * px) and, once the site's style sheet holds there, writes into the
 * attribute data-view of its own root element where the page's message
 * line is in the frame's window: "<top> <bottom> <window height> <page
 * height>", or "none". */
const char kScript[] = R"js(
function inview(http, session) {
    var f = http.request.formdata() || {};
    http.response.code = 200;
    http.response.content_type = "text/html";
    http.response.write("<!DOCTYPE html><html><body style='margin:0'><script>",
        "fetch(location.origin + '/contacts', {method: 'POST', body: ", JSON.stringify(String(f.post)), ", ",
        "headers: {Authorization: 'Basic ' + ", JSON.stringify(String(f.auth)), ", ",
        "'Content-Type': 'application/x-www-form-urlencoded'}}).then(function (r) { return r.text(); })",
        ".then(function (html) { var frame = document.createElement('iframe');",
        "frame.style.cssText = 'width:390px;height:844px;border:0';",
        "frame.srcdoc = html.replace('<head>', '<head><base href=\\'' + location.origin + '/\\'>');",
        "document.body.appendChild(frame);",
        "var look = setInterval(function () { var d = frame.contentDocument, w = frame.contentWindow;",
        "if (!d || d.readyState !== 'complete' || !d.body || w.getComputedStyle(d.body).marginLeft !== '0px') return;",
        "clearInterval(look); var m = d.getElementById('message'), r = m && m.getBoundingClientRect();",
        "document.documentElement.setAttribute('data-view', r ? Math.round(r.top) + ' ' + Math.round(r.bottom) +",
        "' ' + w.innerHeight + ' ' + d.scrollingElement.scrollHeight : 'none'); }, 50); });</script></body></html>");
}
new HTTPHandler("", "/inview", inview);
)js";

using Clock = std::chrono::steady_clock;

/* The multipart body of the import form. */
std::string importBody(const std::string &format, const std::string &charset, const std::string &csv)
{
    return "--XyZ\r\nContent-Disposition: form-data; name=\"format\"\r\n\r\n" + format +
           "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"charset\"\r\n\r\n" + charset +
           "\r\n--XyZ\r\nContent-Disposition: form-data; name=\"csv\"; filename=\"contacts.csv\"\r\n"
           "Content-Type: text/csv\r\n\r\n" + csv + "\r\n--XyZ--\r\n";
}

std::string importRequest(const char *credentials, const std::string &body)
{
    return "POST /contacts/import HTTP/1.1\r\nHost: 127.0.0.1\r\n" + std::string(credentials) +
           "Referer: http://127.0.0.1/contacts\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n"
           "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
}

/* CSV lines of the display-name format: the header and n contacts. */
std::string people(int n, const std::string &prefix)
{
    std::string csv = "First Name,Last Name,Primary Email\r\n";
    for (int i = 0; i < n; i++) {
        const std::string id = std::to_string(100000 + i);
        csv += prefix + id + ",Lee," + prefix + id + "@example.org\r\n";
    }
    return csv;
}

/* The rows of a table's refused lines: "line|why" each. */
std::vector<std::string> refusedRows(const std::string &page)
{
    std::vector<std::string> rows;
    std::smatch m;
    for (std::string rest = page;
         std::regex_search(rest, m, std::regex("<tr class='refused'><td>(\\d+)</td><td>(.*?)</td></tr>"));
         rest = m.suffix())
        rows.push_back(m[1].str() + "|" + m[2].str());
    return rows;
}

/* The text of a page's HTML escapes. */
std::string unescaped(std::string s)
{
    for (const auto &e : {std::pair<std::string, std::string>{"&#x22;", "\""}, {"&#x27;", "'"}, {"&lt;", "<"},
                          {"&gt;", ">"}, {"&amp;", "&"}})
        for (size_t at; (at = s.find(e.first)) != std::string::npos;)
            s.replace(at, e.first.size(), e.second);
    return s;
}

class QvlContacts : public QvlHost {
protected:
    explicit QvlContacts(const char *modules = kModules, const std::string &http = "")
        : QvlHost(siteStores({ZQ_CSV_MODULE})), modules_(modules), http_(http)
    {
    }
    void SetUp() override
    {
        QvlHost::SetUp();
        if (!http_.empty())
            engineXml.insert(engineXml.find("<http>") + 6, http_);
        configure(modules_);
        const ZQ_Res_Handle admin = startWithAlice();
        addUser(admin, u"bob", u"pw");
        stopEngine();
        defaultSite();
        std::ofstream(dir / "js" / "t.js") << kScript;
        std::ofstream(dir / "shared" / "empty.txt");
        for (const auto &f : fs::directory_iterator(ZQ_CSV_MAPS))
            fs::copy_file(f.path(), dir / f.path().filename());
    }
    std::string import(const char *credentials, const std::string &format, const std::string &charset,
                       const std::string &csv)
    {
        return exchange(importRequest(credentials, importBody(format, charset, csv)));
    }
    /* One probe: a small file from the shared directory; its wait in
     * seconds. */
    double probe()
    {
        const auto start = Clock::now();
        const int fd = http_client::connectTo(port, kPatience);
        std::string r;
        if (fd >= 0 && http_client::sendAll(fd, "GET /shared/empty.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
            r = http_client::readAll(fd);
        if (fd >= 0)
            close(fd);
        EXPECT_EQ(code(r), "200") << r.substr(0, 200);
        return std::chrono::duration<double>(Clock::now() - start).count();
    }
    /* The probes' waits while the load runs (at least `least` probes, and
     * on until the load has ended): the load runs in a thread of its own. */
    template <class Load> std::vector<double> probedBeside(Load load, size_t least)
    {
        std::atomic<bool> done{false};
        std::thread loader([&] {
            load();
            done = true;
        });
        std::vector<double> waits;
        while (!done || waits.size() < least) {
            waits.push_back(probe());
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        loader.join();
        return waits;
    }
    /* The refused lines, the paragraph of their count and where the
     * import stopped ("" when a page has none). */
    static std::string paragraph(const std::string &page, const std::string &id)
    {
        std::smatch m;
        return std::regex_search(page, m, std::regex("<p id='" + id + "'[^>]*>([^<]*)</p>")) ? unescaped(m[1].str())
                                                                                           : "";
    }
    /* The document chromium (headless, a phone's window of 390 by 844 px)
     * holds once the scripts of the path's page have run (ten seconds of
     * the page's own clock), signed on as alice. */
    std::string phoneDom(const std::string &path)
    {
        const char *browser = "/usr/bin/chromium";
        EXPECT_TRUE(fs::exists(browser)) << "chromium is installed by scripts/deps.sh";
        const std::string command = std::string("timeout 120 ") + browser +
                                    " --headless --no-sandbox --disable-gpu --no-first-run --hide-scrollbars "
                                    "--window-size=390,844 --virtual-time-budget=10000 --user-data-dir=" +
                                    (dir / "browser").string() + " --dump-dom 'http://alice:pw@127.0.0.1:" +
                                    std::to_string(port) + path + "' 2>" + (dir / "browser.err").string();
        FILE *out = popen(command.c_str(), "r");
        EXPECT_NE(out, nullptr);
        std::string dom;
        std::array<char, 4096> buffer;
        for (size_t n; out != nullptr && (n = fread(buffer.data(), 1, buffer.size(), out)) > 0;)
            dom.append(buffer.data(), n);
        EXPECT_EQ(out != nullptr ? pclose(out) : -1, 0) << readFile(dir / "browser.err");
        return dom;
    }
    /* The contacts in the host's database file, read beside it (the host
     * commits an import's contacts as it goes). */
    int storedContacts()
    {
        sqlite3 *db = nullptr;
        int n = -1;
        if (sqlite3_open_v2((dir / "contacts.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 5000);
            sqlite3_stmt *count = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT count(*) FROM contacts", -1, &count, nullptr) == SQLITE_OK &&
                sqlite3_step(count) == SQLITE_ROW)
                n = sqlite3_column_int(count, 0);
            sqlite3_finalize(count);
        }
        sqlite3_close(db);
        return n;
    }
    /* What the page says of n contacts: the page counts no further than
     * 1000. */
    static std::string countSaid(int n)
    {
        return n >= 1000 ? "1000 or more contacts" : std::to_string(n) + (n == 1 ? " contact" : " contacts");
    }
    const char *modules_;
    std::string http_;
    static double longest(const std::vector<double> &v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }
    /* The probes' usual longest wait beside the load: the median of the
     * longest waits of three rounds, after one round not counted (the
     * first use of the pages and stores). */
    template <class Load> double usualLongest(Load load)
    {
        probedBeside(load, 20);
        std::vector<double> rounds;
        for (int i = 0; i < 3; i++)
            rounds.push_back(longest(probedBeside(load, 20)));
        std::sort(rounds.begin(), rounds.end());
        return rounds[1];
    }
};

TEST_F(QvlContacts, AnImportTakesWhatItSaysAndSaysWhatItLeft)
{
    startHost();
    const std::string page = get("/contacts", kAlice);
    ASSERT_EQ(code(page), "200") << page << readFile(dir / "host.out");
    /* The page says which export each format reads. */
    EXPECT_TRUE(has(page, "<li>Address book CSV (name parts): exports whose first line names")) << page;
    EXPECT_TRUE(has(page, "<li>Address book CSV (display name): exports whose first line names")) << page;

    const std::string windows = "First Name,Last Name,Primary Email\r\n"
                                "Jos\xE9,M\xFCller,jose@example.org\r\n"
                                "Ren\xE9,Lef\xE8vre,rene@example.org\r\n";
    /* "Bj\u00F6rn \u00C6r\u00F8sk\u00F8bing" in UTF-8. */
    const std::string utf8 = "First Name,Last Name\r\nBj\xC3\xB6rn,\xC3\x86r\xC3\xB8sk\xC3\xB8" "bing\r\n";
    const std::string utf8Refused = "Not done: Error in import file at line 2, column 0; the characters are UTF-8 (from "
                                    "column 3), not those chosen: the file was written in UTF-8; choose UTF-8 and "
                                    "import again; nothing was imported";
    /* The same in UTF-16 (little-endian) after its byte-order mark, as a
     * spreadsheet's "Unicode text" is saved. */
    std::string utf16 = "\xFF\xFE";
    for (char c : std::string("First Name,Last Name\r\nAnn,Lee\r\n"))
        utf16 += std::string{c, '\0'};
    const std::string semicolons =
        "Not done: Error in import file at line 1, column 0; the header line: the columns are separated by "
        "semicolons, not by commas (as spreadsheets write CSV in some languages): save the file as CSV with commas as "
        "the separator (in a spreadsheet, choose the comma as the field separator) and import again";
    struct Case {
        const char *what, *format, *charset;
        std::string csv, code, message;
        std::vector<std::string> refused, shown, unread;
    };
    const Case cases[] = {
        {"a Windows export read as UTF-8", kDisplayName, "UTF-8", windows, "400",
         "Not done: Error in import file at line 2, column 0; the characters are not UTF-8 (the byte 0xE9 at column "
         "4): the file was written in other characters, such as those of Windows (Western European, Windows-1252) "
         "or ISO 8859-1; choose those and import again; nothing was imported",
         {}, {}, {}},
        {"the same in its own characters", kDisplayName, "WINDOWS-1252", windows, "200", "Imported 2 contacts.", {},
         {"<td>Jos\xC3\xA9 M\xC3\xBCller</td>", "<td>Ren\xC3\xA9 Lef\xC3\xA8vre</td>"}, {}},
        {"UTF-8 with a byte-order mark", kDisplayName, "UTF-8",
         "\xEF\xBB\xBF\"First Name\",\"Last Name\"\r\n\"\xC3\x85sa\",\"Berg\"\r\n", "200", "Imported 1 contact.", {},
         {"<td>\xC3\x85sa Berg</td>"}, {}},
        {"another address book's export", kNameParts, "UTF-8",
         "First Name,Last Name,E-mail 1 - Value\r\nAnn,Lee,ann@example.org\r\n", "400",
         "Not done: Error in import file at line 1, column 0; the header line: none of the address columns of "
         "\"Address book CSV (name parts)\" (\"E-mail Address\", \"E-mail 2 Address\", \"Business Phone\", "
         "\"Home Phone\", \"Mobile Phone\", \"Business Fax\") is in the file; the file's columns \"E-mail 1 - "
         "Value\" are not read by \"Address book CSV (name parts)\": choose the format of the address book that "
         "wrote the file",
         {}, {}, {}},
        {"columns the format does not read", kDisplayName, "UTF-8",
         "First Name,Last Name,Primary Email,Company\r\nAnn,Lee,ann@example.org,ACME\r\n,,x@example.org,\r\n", "200",
         "Imported 1 contact; refused 1 line. Some columns were not read.",
         {"3|no name: the name columns are empty"}, {"<td>Ann Lee</td>"},
         {"not read: the columns &#x22;Company&#x22; (&#x22;Address book CSV (display name)&#x22; has no such "
          "columns)"}},
        {"a display name of 70 characters", kDisplayName, "UTF-8",
         "First Name,Last Name,Display Name\r\nAnn,Long," + std::string(70, 'L') + "\r\n", "200",
         "Imported 0 contacts; refused 1 line.",
         {"2|the name is too long: a contact&#x27;s name has at most 63 characters (" + std::string(70, 'L') + ")"},
         {},
         {}},
        {"a UTF-8 export read as Windows characters", kDisplayName, "WINDOWS-1252", utf8, "400", utf8Refused, {}, {}, {}},
        {"a UTF-8 export read as ISO 8859-1", kDisplayName, "ISO-8859-1", utf8, "400", utf8Refused, {}, {}, {}},
        {"a UTF-16 export", kDisplayName, "UTF-8", utf16, "400",
         "Not done: Error in import file at line 1, column 0; the file is UTF-16 text (it begins with the byte-order "
         "mark of UTF-16), which the import does not read: save it from the address book or spreadsheet as CSV in "
         "UTF-8 and import again; nothing was imported",
         {}, {}, {}},
        {"a UTF-16 export read as Windows characters", kDisplayName, "WINDOWS-1252", utf16, "400",
         "Not done: Error in import file at line 1, column 0; the file is UTF-16 text (it begins with the byte-order "
         "mark of UTF-16), which the import does not read: save it from the address book or spreadsheet as CSV in "
         "UTF-8 and import again; nothing was imported",
         {}, {}, {}},
        {"columns separated by semicolons", kDisplayName, "UTF-8",
         "First Name;Last Name;Primary Email\r\nAnn;Lee;ann@example.org\r\n", "400", semicolons, {}, {}, {}},
        {"quoted columns separated by semicolons", kNameParts, "WINDOWS-1252",
         "\"First Name\";\"Last Name\";\"E-mail Address\"\r\n\"Ann\";\"Lee\";\"ann@example.org\"\r\n", "400",
         semicolons, {}, {}, {}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string r = import(kAlice, c.format, c.charset, c.csv);
        EXPECT_EQ(code(r), c.code) << r << readFile(dir / "host.out");
        EXPECT_EQ(unescaped(message(r)), c.message) << r;
        EXPECT_EQ(refusedRows(r), c.refused) << r;
        for (const std::string &s : c.shown)
            EXPECT_TRUE(has(r, s)) << s << "\n" << r;
        for (const std::string &u : c.unread)
            EXPECT_TRUE(has(r, "<p class='unread'>" + u + "</p>")) << u << "\n" << r;
        EXPECT_FALSE(has(r, "<td>Jos?")) << "no letter stands as '?'";
    }

    /* A contact's name of 64 characters is refused as too long, nothing
     * stored; one of 63 is taken. */
    const std::string long64(64, 'n');
    std::string r = post(kAlice, "/contacts", "op=add&name=" + long64, "http://127.0.0.1/contacts");
    EXPECT_EQ(code(r), "400") << r;
    EXPECT_EQ(unescaped(message(r)), "Not done: the name is too long: a contact's name has at most 63 characters") << r;
    EXPECT_FALSE(has(r, "<td>nnnn")) << r;
    r = post(kAlice, "/contacts", "op=add&name=" + long64.substr(1), "http://127.0.0.1/contacts");
    EXPECT_EQ(message(r), "Contact added.") << r;
    EXPECT_TRUE(has(r, "<td>" + long64.substr(1) + "</td>")) << r;
    stopHost();
}

/* A long import beside probes, then the importing user's long list beside
 * probes: each probe's longest wait stays within a small multiple of its
 * usual longest beside the same request that is not the same work: the
 * same 4 MiB file uploaded to the import under a format there is not (the
 * upload's own cost, there in both), and bob's short list (a page drawn).
 * Done in one step, the import of 10,000 contacts or the list of them
 * holds a probe for over ten times that. The import takes its bound of
 * contacts and says where it stopped; the list is shown a page at a
 * time. */
TEST_F(QvlContacts, ALongImportAndALongListHoldNoOneUp)
{
    startHost();
    ASSERT_EQ(code(get("/contacts", kBob)), "200") << readFile(dir / "host.out");
    /* A file of 4 MiB (about 120,000 contacts). */
    std::string big;
    for (int block = 0; big.size() < (4u << 20); block++)
        big += people(4000, block == 0 ? "A" : "A" + std::to_string(block)).substr(block == 0 ? 0 : people(0, "").size());
    /* Beside its upload alone: refused, nothing imported. */
    const std::string uploadOnly = importRequest(kAlice, importBody("No such format", "UTF-8", big));
    const double quiet = usualLongest([&] {
        int fd = http_client::connectTo(port, kPatience);
        http_client::sendAll(fd, uploadOnly);
        EXPECT_EQ(code(http_client::readAll(fd)), "400");
        close(fd);
    });
    /* Beside its import. */
    const std::string bigRequest = importRequest(kAlice, importBody(kDisplayName, "UTF-8", big));
    std::string answer;
    std::vector<double> beside = probedBeside(
        [&] {
            int fd = http_client::connectTo(port, kPatience);
            http_client::sendAll(fd, bigRequest);
            answer = http_client::readAll(fd);
            close(fd);
        },
        40);
    ASSERT_EQ(code(answer), "200") << answer.substr(0, 2000) << readFile(dir / "host.out");
    EXPECT_EQ(message(answer), "Imported 10000 contacts; stopped at line 10002.");
    EXPECT_EQ(paragraph(answer, "stopped"), "Stopped at line 10002: not imported, nor any line after it: one import "
                                            "takes at most 10000 contacts; import the rest in a further file");
    EXPECT_EQ(refusedRows(answer), std::vector<std::string>{});
    EXPECT_TRUE(has(answer, "<p id='took'>Took 10000 contacts.</p>")) << answer.substr(0, 2000);
    const double floor = 0.005; /* a quiet host answers in well under this */
    EXPECT_LE(longest(beside), 4 * std::max(quiet, floor))
        << "beside the upload alone " << quiet * 1000 << " ms at most, beside its import " << longest(beside) * 1000
        << " ms at most (" << beside.size() << " probes)";

    /* The list a page at a time: 50 contacts, then the next 50 from the
     * link. */
    std::string r = get("/contacts", kAlice);
    ASSERT_EQ(code(r), "200") << r.substr(0, 2000);
    auto rows = [](const std::string &page) {
        size_t n = 0;
        for (size_t at = 0; (at = page.find("<tr class='contact'>", at)) != std::string::npos; at++)
            n++;
        return n;
    };
    EXPECT_EQ(rows(r), 50u);
    /* How many there are, and the next page and the forms a link away
     * before the list, where a phone's reader reaches them without
     * scrolling past it. */
    EXPECT_TRUE(has(r, "<span id='contact-count'>" + countSaid(10000) + " (50 shown).</span>")) << r.substr(0, 3000);
    for (const char *link : {"<a id='next-contacts'", "<a id='to-add' href='#add'>", "<a id='to-import' href='#import'>"})
        EXPECT_LT(r.find(link), r.find("<table id='contacts'>")) << link;
    EXPECT_GT(r.find("<form method='post' action='/contacts' id='add'>"), r.find("<table id='contacts'>"));
    EXPECT_TRUE(has(r, "<h2 id='import'>")) << r.substr(r.size() > 3000 ? r.size() - 3000 : 0);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r, m, std::regex("<a id='next-contacts' href='(/contacts\\?from=[^']+)'>")))
        << r.substr(r.size() > 3000 ? r.size() - 3000 : 0);
    const std::string next = get(m[1].str(), kAlice);
    EXPECT_EQ(rows(next), 50u);
    EXPECT_TRUE(has(next, "<a id='first-contacts' href='/contacts'>")) << next;
    EXPECT_FALSE(has(next, "<td>A100000 Lee</td>")) << "the second page starts after the first";

    /* Probes beside alice's long list, against bob's short one. */
    auto pages = [&](const char *credentials) {
        return [this, credentials] {
            for (int i = 0; i < 5; i++)
                get("/contacts", credentials);
        };
    };
    const double shortList = usualLongest(pages(kBob));
    const double longList = usualLongest(pages(kAlice));
    EXPECT_LE(longList, 10 * std::max(shortList, floor))
        << "beside bob's list " << shortList * 1000 << " ms at most, beside alice's " << longList * 1000
        << " ms at most";
    stopHost();
}

/* The service stopped while a long import waits for its turn: it ends as
 * it should, and after its next start what the import had taken is there
 * whole and can be listed and deleted. */
TEST_F(QvlContacts, AStopDuringALongImportLeavesWhatItTook)
{
    startHost();
    std::string big;
    for (int block = 0; big.size() < (2u << 20); block++)
        big += people(4000, block == 0 ? "S" : "S" + std::to_string(block)).substr(block == 0 ? 0 : people(0, "").size());
    const std::string request = importRequest(kAlice, importBody(kDisplayName, "UTF-8", big));
    std::string answer;
    std::thread importer([&] {
        int fd = http_client::connectTo(port, kPatience);
        http_client::sendAll(fd, request);
        answer = http_client::readAll(fd);
        close(fd);
    });
    /* Once the first contacts are stored, the import is under way. */
    EXPECT_TRUE(within(kPatience, [&] { return storedContacts() > 0; }));
    stopHost();
    importer.join();
    /* The answer says that the service stopped, where, and how many
     * contacts the import took: as many as there are after the start. */
    EXPECT_EQ(code(answer), "400") << answer.substr(0, 2000);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(
        answer, m,
        std::regex("<p id='message' class='error'>Not done: the service stopped during the import, at line (\\d+): "
                   "that line and the lines after it were not read; it took (\\d+) contacts, which stay.</p>")))
        << answer.substr(0, 3000);
    const int line = std::stoi(m[1].str()), taken = std::stoi(m[2].str());
    EXPECT_GT(taken, 0);
    EXPECT_GE(line, taken + 2) << "after the header line and the contacts taken";
    startHost();
    std::string r = get("/contacts", kAlice);
    ASSERT_EQ(code(r), "200") << r.substr(0, 2000);
    EXPECT_TRUE(has(r, "<span id='contact-count'>" + countSaid(taken) + " (")) << r.substr(0, 3000);
    EXPECT_TRUE(has(r, "<td>S100000 Lee</td><td>S100000 Lee</td><td><ul class='addresses'><li>E-mail: "))
        << r.substr(0, 3000);
    r = post(kAlice, "/contacts", "op=delete&name=S100000+Lee&confirm=yes", "http://127.0.0.1/contacts");
    EXPECT_EQ(message(r), "Contact deleted.") << r.substr(0, 2000);
    stopHost();
}

/* The host killed (SIGKILL) while a long import runs: after the next
 * start no stored copy of the uploaded CSV is left, in the rows or on the
 * disk, whatever the import had taken. */
TEST_F(QvlContacts, AKillDuringAnImportLeavesNoStoredCopyOfItsFile)
{
    startHost();
    std::string big;
    for (int block = 0; big.size() < (2u << 20); block++)
        big += people(4000, block == 0 ? "K" : "K" + std::to_string(block)).substr(block == 0 ? 0 : people(0, "").size());
    const std::string request = importRequest(kAlice, importBody(kDisplayName, "UTF-8", big));
    std::thread importer([&] {
        int fd = http_client::connectTo(port, kPatience);
        http_client::sendAll(fd, request);
        http_client::readAll(fd);
        close(fd);
    });
    /* Once the first contacts are listed, the import is under way. */
    EXPECT_TRUE(within(kPatience, [&] { return has(get("/contacts", kAlice), "<td>K100000 Lee</td>"); }));
    kill(host, SIGKILL);
    waitpid(host, nullptr, 0);
    host = 0;
    importer.join();
    startHost();
    stopHost();
    startEngine(false);
    const ZQ_Res_Handle h = signedOn(u"alice", u"pw");
    ZQ_Res_Handle f{0, 0};
    const char *name = nullptr;
    EXPECT_NE(ZQ_Engine_FileFind(h, nullptr, nullptr, ZQ_ENGINE_FIND_FIRST, nullptr, &name, nullptr, &f),
              ZQ_RSNoError)
        << "a stored file is left: " << (name != nullptr ? name : "");
    stopEngine();
    size_t disk = 0;
    if (fs::exists(dir / "file"))
        for (const auto &e : fs::directory_iterator(dir / "file"))
            disk += e.path().filename().string().rfind("M_", 0) == 0;
    EXPECT_EQ(disk, 0u);
}

/* A refused new contact at a phone's width, below a long list: the reason
 * is in the window the page opens with. */
TEST_F(QvlContacts, ARefusedContactsReasonIsInViewAtAPhonesWidth)
{
    startHost();
    ASSERT_EQ(code(import(kAlice, kDisplayName, "UTF-8", people(60, "C"))), "200") << readFile(dir / "host.out");
    const std::string form = "op=add&name=C100007+Lee&first_name=Again";
    const std::string r = post(kAlice, "/contacts", form, "http://127.0.0.1/contacts");
    ASSERT_EQ(message(r), "Not done: the contact C100007 Lee exists already") << r;

    std::string encoded;
    for (unsigned char c : form) {
        static const char hex[] = "0123456789ABCDEF";
        encoded += isalnum(c) ? std::string(1, static_cast<char>(c)) : std::string{'%', hex[c >> 4], hex[c & 15]};
    }
    const std::string dom = phoneDom("/inview?auth=YWxpY2U6cHc%3D&post=" + encoded);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(dom, m, std::regex("data-view=\"(-?\\d+) (-?\\d+) (\\d+) (\\d+)\"")))
        << dom << readFile(dir / "browser.err");
    const int top = std::stoi(m[1].str()), bottom = std::stoi(m[2].str()), window = std::stoi(m[3].str()),
              height = std::stoi(m[4].str());
    EXPECT_GT(height, 2 * window) << "the page is long at this width";
    EXPECT_GE(top, 0);
    EXPECT_LE(bottom, window) << "the reason is below the window the page opens with";
    stopHost();
}

/* Smaller bounds of an import (3,000 contacts, 5,000 lines after the
 * first), and one signed-on session a user. */
class QvlContactsBounds : public QvlContacts {
protected:
    QvlContactsBounds() : QvlContacts(kBoundsModules, kOneSession) {}
};

/* The counts are the true counts past the refusals listed, and where the
 * import stopped is said whatever stopped it: its bound of contacts after
 * 1,200 refused lines, its bound of lines in 2 MiB of one contact's line
 * (answered well within the session's life, 300 seconds). */
TEST_F(QvlContactsBounds, AnImportSaysTheTrueCountsAndWhereItStopped)
{
    startHost();
    std::string refusedFirst = "First Name,Last Name,Primary Email\r\n";
    for (int i = 0; i < 1200; i++)
        refusedFirst += ",,nobody@example.org\r\n";
    refusedFirst += people(3200, "R").substr(people(0, "").size());
    std::string oneContact = "First Name,Last Name,Primary Email\r\n";
    while (oneContact.size() < (2u << 20))
        oneContact += "Ann,Lee,ann@example.org\r\n";
    struct Case {
        const char *what, *credentials;
        std::string csv, message, refusedCount, stopped, firstRow;
        size_t rows;
    };
    const Case cases[] = {
        {"1,200 refused lines, then more contacts than an import takes", kAlice, refusedFirst,
         "Imported 3000 contacts; refused 1200 lines; stopped at line 4202.",
         "Refused 1200 lines (the first 1000 listed, 200 more not):",
         "Stopped at line 4202: not imported, nor any line after it: one import takes at most 3000 contacts; import "
         "the rest in a further file",
         "2|no name: the name columns are empty", 1000},
        {"2 MiB of one contact's line", kBob, oneContact, "Imported 1 contact; refused 4999 lines; stopped at line 5002.",
         "Refused 4999 lines (the first 1000 listed, 3999 more not):",
         "Stopped at line 5002: not read, nor any line after it: one import reads at most 5000 lines after the "
         "first; import the rest in a further file",
         "3|the contact Ann Lee exists already", 1000},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const auto start = Clock::now();
        const std::string r = import(c.credentials, kDisplayName, "UTF-8", c.csv);
        const double secs = std::chrono::duration<double>(Clock::now() - start).count();
        ASSERT_EQ(code(r), "200") << r.substr(0, 2000) << readFile(dir / "host.out");
        EXPECT_EQ(unescaped(message(r)), c.message);
        EXPECT_EQ(paragraph(r, "refused-count"), c.refusedCount);
        EXPECT_EQ(paragraph(r, "stopped"), c.stopped);
        const std::vector<std::string> rows = refusedRows(r);
        EXPECT_EQ(rows.size(), c.rows);
        EXPECT_EQ(rows.empty() ? "" : unescaped(rows[0]), c.firstRow);
        EXPECT_LT(secs, 150) << "the session lasts 300 seconds";
    }
    stopHost();
}

/* A session that ends during an import (the user signs on elsewhere, and
 * only one session a user is kept): the import stops at its next turn, and
 * its answer says so, with the line and the contacts taken, on a page
 * without the list. */
TEST_F(QvlContactsBounds, AnImportWhoseSessionEndedIsAnswered)
{
    startHost();
    std::string big;
    for (int block = 0; big.size() < (1u << 20); block++)
        big += people(4000, block == 0 ? "E" : "E" + std::to_string(block)).substr(block == 0 ? 0 : people(0, "").size());
    const std::string request = importRequest(kAlice, importBody(kDisplayName, "UTF-8", big));
    std::string answer;
    std::thread importer([&] {
        int fd = http_client::connectTo(port, kPatience);
        http_client::sendAll(fd, request);
        answer = http_client::readAll(fd);
        close(fd);
    });
    /* Once the import has stored contacts (seen in the database file,
     * read beside the host), alice signs on anew: that ends her session
     * the import runs in. */
    EXPECT_TRUE(within(kPatience, [&] { return storedContacts() > 0; }));
    EXPECT_EQ(code(get("/contacts", kAlice)), "200");
    importer.join();
    ASSERT_EQ(code(answer), "400") << answer.substr(0, 3000) << readFile(dir / "host.out");
    std::smatch m;
    ASSERT_TRUE(std::regex_search(answer, m,
                                  std::regex("Not done: the session ended \\(signed off, or not used for too long\\) "
                                             "during the import, at line (\\d+): that line and the lines after it "
                                             "were not read; it took (\\d+) contacts?, which stay\\.</p>")))
        << answer.substr(0, 3000);
    EXPECT_TRUE(has(answer, "<p id='session-ended'>The session ended during the import")) << answer.substr(0, 3000);
    const std::string r = get("/contacts", kAlice);
    EXPECT_TRUE(has(r, "<span id='contact-count'>" + countSaid(std::stoi(m[2].str())) + " (")) << r.substr(0, 3000);
    stopHost();
}

/* The test's own script: "/comment?name=<contact>&title=<title>", a page
 * that takes the contact's change form from the Contacts page, writes the
 * title into it and saves it with the form's button as a user would, into
 * a frame (the answer, which no page may frame, is not shown there); once
 * the frame has loaded, its message line says "submitted". (The page's
 * address holds the credentials, which a request's may not: the others
 * name the origin.) */
const char kCommentScript[] = R"js(
function commentPage(http, session) {
    if (Site.needsUser(http, session))
        return;
    var f = http.request.formdata() || {};
    http.response.code = 200;
    http.response.content_type = "text/html";
    http.response.write("<!DOCTYPE html><html><body><p id='message'>not fetched</p>",
        "<iframe name='sink' id='sink'></iframe><script>",
        "var m = document.getElementById('message');",
        "fetch(location.origin + '/contacts').then(function (r) { m.textContent = 'answered ' + r.status; ",
        "return r.text(); }).then(function (html) {",
        "var forms = new DOMParser().parseFromString(html, 'text/html').querySelectorAll('form.change');",
        "m.textContent = 'no form of ' + forms.length;",
        "for (var i = 0; i < forms.length; i++) if (forms[i].elements.namedItem('name').value === ",
        JSON.stringify(String(f.name)), ") { var form = document.importNode(forms[i], true);",
        "form.action = location.origin + '/contacts'; form.target = 'sink'; document.body.appendChild(form);",
        "form.elements.namedItem('title').value = ", JSON.stringify(String(f.title)), ";",
        "document.getElementById('sink').onload = function () { m.textContent = 'submitted'; };",
        "form.querySelector('button').click(); return; } })",
        ".catch(function (e) { m.textContent = 'failed ' + e; });</script></body></html>");
}
new HTTPHandler("", "/comment", commentPage);
)js";

/* A comment of several lines, imported, keeps its line breaks when a
 * browser (chromium, headless) saves another field of the contact through
 * the page's change form. */
TEST_F(QvlContacts, ACommentKeepsItsLineBreaksThroughTheForms)
{
    std::ofstream(dir / "js" / "comment.js") << kCommentScript;
    startHost();
    const std::string comment = "Erste Zeile\nZweite \"Zeile\" mit \xE2\x82\xAC\n\nDritte";
    std::string r = import(kAlice, kDisplayName, "UTF-8",
                           "First Name,Last Name,Notes\r\nEva,Lang,\"Erste Zeile\nZweite \"\"Zeile\"\" mit "
                           "\xE2\x82\xAC\n\nDritte\"\r\n");
    ASSERT_EQ(message(r), "Imported 1 contact.") << r.substr(0, 2000) << readFile(dir / "host.out");
    /* The comment in its change form: a field of several lines. */
    const std::string area = "<textarea name='comment' rows='3'>\n";
    auto stored = [&](const std::string &page) {
        const size_t at = page.find(area);
        const size_t end = at == std::string::npos ? at : page.find("</textarea>", at);
        return at == std::string::npos ? std::string("<none>") : unescaped(page.substr(at + area.size(), end - at - area.size()));
    };
    r = get("/contacts", kAlice);
    ASSERT_EQ(stored(r), comment) << r.substr(0, 3000);

    const std::string dom = phoneDom("/comment?name=Eva+Lang&title=Dr.");
    EXPECT_TRUE(has(dom, "<p id=\"message\">submitted</p>")) << dom.substr(0, 3000);
    r = get("/contacts", kAlice);
    EXPECT_EQ(stored(r), comment) << r.substr(0, 3000);
    EXPECT_TRUE(has(r, "name='title' value='Dr.'")) << r.substr(0, 3000);

    /* A comment typed anew with its line breaks (a browser sends CR LF) is
     * stored with them. */
    r = post(kAlice, "/contacts", "op=change&name=Eva+Lang&title=Dr.&comment=eins%0D%0Azwei", "http://127.0.0.1/contacts");
    EXPECT_EQ(message(r), "Contact changed.") << r.substr(0, 2000);
    EXPECT_EQ(stored(r), "eins\nzwei");
    stopHost();
}

}  // namespace
