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
 * its line breaks when chromium saves another field. A change form left
 * open in one window stores what was typed there and keeps what another
 * window changed, or is refused saying so. Others are answered
 * while a long import runs. A refused new contact's reason is in
 * view where a phone's browser (chromium, headless, 390 px wide) opens the
 * page. */
#include <algorithm>
#include <atomic>
#include <functional>
#include <regex>
#include <thread>

#include <sqlite3.h>

#include "page_forms.h"
#include "qvl_host.h"
#include "zq_contact.h"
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

/* A CSV file of the display-name format of at least the given size: one
 * header, then contacts of blocks of 4000 whose names start with prefix
 * and the block's number (none for the first). */
std::string book(size_t bytes, const std::string &prefix)
{
    const size_t header = people(0, "").size();
    std::string csv;
    for (int block = 0; csv.size() < bytes; block++)
        csv += people(4000, block == 0 ? prefix : prefix + std::to_string(block)).substr(block == 0 ? 0 : header);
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
    /* Sends the request on a connection of its own from a thread, which
     * reads the whole answer into *answer (when given) and then sets
     * *answered (when given). */
    std::thread sendAside(const std::string &request, std::string *answer = nullptr,
                          std::atomic<bool> *answered = nullptr)
    {
        return std::thread([this, request, answer, answered] {
            const int fd = http_client::connectTo(port, kPatience);
            http_client::sendAll(fd, request);
            std::string r = http_client::readAll(fd);
            if (answer != nullptr)
                *answer = std::move(r);
            if (answered != nullptr)
                *answered = true;
            close(fd);
        });
    }
    /* One probe: a small file from the shared directory, answered. */
    void probe()
    {
        const int fd = http_client::connectTo(port, kPatience);
        std::string r;
        if (fd >= 0 && http_client::sendAll(fd, "GET /shared/empty.txt HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"))
            r = http_client::readAll(fd);
        if (fd >= 0)
            close(fd);
        EXPECT_EQ(code(r), "200") << r.substr(0, 200);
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
    /* The stored contacts' names (the keys of the contacts table: UTF-16
     * units, big-endian) that hold a surrogate unit without its other
     * half. */
    int namesWithHalfACharacter()
    {
        sqlite3 *db = nullptr;
        int n = -1;
        if (sqlite3_open_v2((dir / "contacts.db").c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
            sqlite3_busy_timeout(db, 5000);
            sqlite3_stmt *keys = nullptr;
            if (sqlite3_prepare_v2(db, "SELECT k FROM contacts", -1, &keys, nullptr) == SQLITE_OK) {
                n = 0;
                while (sqlite3_step(keys) == SQLITE_ROW) {
                    const auto *k = static_cast<const unsigned char *>(sqlite3_column_blob(keys, 0));
                    const int size = sqlite3_column_bytes(keys, 0);
                    bool half = false;
                    for (int i = 0; i + 1 < size; i += 2) {
                        const unsigned unit = k[i] << 8 | k[i + 1];
                        const unsigned next = i + 3 < size ? (k[i + 2] << 8 | k[i + 3]) : 0;
                        if (unit >= 0xD800 && unit < 0xDC00 && !(next >= 0xDC00 && next < 0xE000))
                            half = true;
                        else if (unit >= 0xD800 && unit < 0xDC00)
                            i += 2;
                        else if (unit >= 0xDC00 && unit < 0xE000)
                            half = true;
                    }
                    n += half;
                }
            }
            sqlite3_finalize(keys);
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
    /* A German desktop program's export, in its own characters
     * (Windows-1252) and column names. */
    const std::string german =
        "\"Anrede\",\"Vorname\",\"Nachname\",\"Firma\",\"Stra\xDF" "e gesch\xE4" "ftlich\",\"Telefon gesch\xE4"
        "ftlich\",\"Mobiltelefon\",\"E-Mail-Adresse\"\r\n"
        "\"Herr\",\"J\xFCrgen\",\"Wei\xDF\",\"M\xFCller & S\xF6hne\",\"K\xF6nigstra\xDF" "e 1\",\"+49 30 1234567\",\"\","
        "\"juergen@example.de\"\r\n";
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
        {"a German desktop export", kNameParts, "WINDOWS-1252", german, "400",
         "Not done: Error in import file at line 1, column 0; the header line: none of the name columns of "
         "\"Address book CSV (name parts)\" (\"First Name\", \"Middle Name\", \"Last Name\") is in the file; the "
         "file's columns \"Anrede\", \"Vorname\", \"Nachname\", \"Firma\", \"Stra\xC3\x9F" "e gesch\xC3\xA4" "ftlich\", "
         "\"Telefon gesch\xC3\xA4" "ftlich\", \"Mobiltelefon\", \"E-Mail-Adresse\" are not read by \"Address book "
         "CSV (name parts)\": choose the format of the address book that wrote the file",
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

/* A long import beside probes, then the importing user's long list: other
 * requests are answered while the import runs (probes over real sockets
 * come back before the import's own answer), the import takes its bound of
 * contacts and says where it stopped, and the list is shown a page at a
 * time, counted whole. (How long a probe waits beside them is measured in
 * bench/contacts.) */
TEST_F(QvlContacts, ALongImportAndALongListHoldNoOneUp)
{
    startHost();
    ASSERT_EQ(code(get("/contacts", kBob)), "200") << readFile(dir / "host.out");
    /* A file of 4 MiB (about 120,000 contacts). */
    const std::string big = book(4u << 20, "A");
    const std::string bigRequest = importRequest(kAlice, importBody(kDisplayName, "UTF-8", big));
    std::string answer;
    std::atomic<bool> answered{false};
    std::atomic<int> probesBefore{0};
    std::thread importer = sendAside(bigRequest, &answer, &answered);
    /* Probes are answered before the import is. */
    while (!answered) {
        const bool before = !answered;
        probe();
        if (before && !answered)
            probesBefore++;
    }
    importer.join();
    ASSERT_EQ(code(answer), "200") << answer.substr(0, 2000) << readFile(dir / "host.out");
    EXPECT_GE(probesBefore.load(), 1) << "no probe was answered while the import ran";
    EXPECT_EQ(message(answer), "Imported 10000 contacts; stopped at line 10002.");
    EXPECT_EQ(paragraph(answer, "stopped"), "Stopped at line 10002: not imported, nor any line after it: one import "
                                            "takes at most 10000 contacts; import the rest in a further file");
    EXPECT_EQ(refusedRows(answer), std::vector<std::string>{});
    EXPECT_TRUE(has(answer, "<p id='took'>Took 10000 contacts.</p>")) << answer.substr(0, 2000);
    EXPECT_EQ(storedContacts(), 10000);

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
    ASSERT_TRUE(std::regex_search(r, m, std::regex("<a id='next-contacts' href='(/contacts\\?key=[0-9a-f]+)'>")))
        << r.substr(r.size() > 3000 ? r.size() - 3000 : 0);
    const std::string next = get(m[1].str(), kAlice);
    EXPECT_EQ(rows(next), 50u);
    EXPECT_TRUE(has(next, "<a id='first-contacts' href='/contacts'>")) << next;
    EXPECT_FALSE(has(next, "<td>A100000 Lee</td>")) << "the second page starts after the first";
    /* Bob's short list is answered while alice's long one is drawn. */
    std::atomic<bool> listed{false};
    std::thread lister([&] {
        for (int i = 0; i < 3; i++)
            EXPECT_EQ(code(get("/contacts", kAlice)), "200");
        listed = true;
    });
    EXPECT_TRUE(has(get("/contacts", kBob), "<p id='no-contacts'>No contacts yet.</p>"));
    lister.join();
    EXPECT_TRUE(listed);
    stopHost();
}

/* The service stopped while a long import waits for its turn: it ends as
 * it should, its page answered whole (with nothing of the stop logged as a
 * failure), and after its next start what the import had taken is there
 * whole and can be listed and deleted. */
TEST_F(QvlContacts, AStopDuringALongImportLeavesWhatItTook)
{
    startHost();
    const std::string big = book(2u << 20, "S");
    const std::string request = importRequest(kAlice, importBody(kDisplayName, "UTF-8", big));
    std::string answer;
    std::thread importer = sendAside(request, &answer);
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
    EXPECT_EQ(answer.substr(answer.size() > 21 ? answer.size() - 21 : 0), "</main></body></html>") << "the answer whole";
    EXPECT_FALSE(has(readFile(dir / "host.out"), "SemaphoreDestroyFailed")) << readFile(dir / "host.out");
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
 * disk (in the stored files' folder or its leftovers), whatever the import
 * had taken. */
TEST_F(QvlContacts, AKillDuringAnImportLeavesNoStoredCopyOfItsFile)
{
    startHost();
    const std::string big = book(2u << 20, "K");
    const std::string request = importRequest(kAlice, importBody(kDisplayName, "UTF-8", big));
    std::thread importer = sendAside(request);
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
    std::vector<std::string> disk;
    if (fs::exists(dir / "file"))
        for (const auto &e : fs::recursive_directory_iterator(dir / "file"))
            if (e.path().filename().string().rfind("M_", 0) == 0)
                disk.push_back(e.path().lexically_relative(dir).string());
    EXPECT_TRUE(disk.empty()) << "left on the disk: " << disk.front();
    EXPECT_TRUE(fs::is_directory(dir / "file")) << "the stored files' folder is where the test looks";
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
 * (answered within the session's life: the page answers with its list). */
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
        const std::string r = import(c.credentials, kDisplayName, "UTF-8", c.csv);
        ASSERT_EQ(code(r), "200") << r.substr(0, 2000) << readFile(dir / "host.out");
        EXPECT_EQ(unescaped(message(r)), c.message);
        EXPECT_EQ(paragraph(r, "refused-count"), c.refusedCount);
        EXPECT_EQ(paragraph(r, "stopped"), c.stopped);
        const std::vector<std::string> rows = refusedRows(r);
        EXPECT_EQ(rows.size(), c.rows);
        EXPECT_EQ(rows.empty() ? "" : unescaped(rows[0]), c.firstRow);
        EXPECT_FALSE(has(r, "<p id='session-ended'>")) << r.substr(0, 2000);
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
    const std::string big = book(1u << 20, "E");
    const std::string request = importRequest(kAlice, importBody(kDisplayName, "UTF-8", big));
    std::string answer;
    std::thread importer = sendAside(request, &answer);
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

/* The test's own script: "/comment?name=<contact>&title=<title>[&comment=
 * <comment>]", a page that takes the contact's change form from the
 * Contacts page, writes the title into it and saves it with the form's
 * button as a user would, into a frame (the answer, which no page may
 * frame, is not shown there); with a comment, the Contacts page fetched
 * again after the first, as a second window holds it, saves the comment
 * through its own change form first. Once the title's frame has loaded,
 * the message line says "submitted". (The page's address holds the
 * credentials, which a request's may not: the others name the origin.) */
const char kCommentScript[] = R"js(
function commentPage(http, session) {
    if (Site.needsUser(http, session))
        return;
    var f = http.request.formdata() || {};
    http.response.code = 200;
    http.response.content_type = "text/html";
    http.response.write("<!DOCTYPE html><html><body><p id='message'>not fetched</p>",
        "<iframe name='first' id='first'></iframe><iframe name='second' id='second'></iframe><script>",
        "var m = document.getElementById('message');",
        "function page() { return fetch(location.origin + '/contacts').then(function (r) {",
        "m.textContent = 'answered ' + r.status; return r.text(); }); }",
        "function changeForm(html, sink) {",
        "var forms = new DOMParser().parseFromString(html, 'text/html').querySelectorAll('form.change');",
        "m.textContent = 'no form of ' + forms.length;",
        "for (var i = 0; i < forms.length; i++) if (forms[i].elements.namedItem('name').value === ",
        JSON.stringify(String(f.name)), ") { var form = document.importNode(forms[i], true);",
        "form.action = location.origin + '/contacts'; form.target = sink; document.body.appendChild(form);",
        "return form; } return null; }",
        "function save(form, then) { document.getElementById(form.target).onload = then;",
        "form.querySelector('button').click(); }",
        "function title(form) { form.elements.namedItem('title').value = ", JSON.stringify(String(f.title)), ";",
        "save(form, function () { m.textContent = 'submitted'; }); }",
        "page().then(function (first) { var a = changeForm(first, 'first'); if (!a) return; ",
        f.comment === undefined ? "title(a);"
            : "return page().then(function (second) { var b = changeForm(second, 'second'); if (!b) return; " +
              "b.elements.namedItem('comment').value = " + JSON.stringify(String(f.comment)) + "; " +
              "save(b, function () { title(a); }); });",
        " }).catch(function (e) { m.textContent = 'failed ' + e; });</script></body></html>");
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

/* A comment of several lines changed in a second window stays when the
 * first window, opened before, saves the title, in a browser (chromium,
 * headless) through the page's own forms. */
TEST_F(QvlContacts, ACommentChangedInAnotherWindowStaysInTheBrowser)
{
    std::ofstream(dir / "js" / "comment.js") << kCommentScript;
    startHost();
    std::string r = post(kAlice, "/contacts",
                         "op=add&name=Eva+Lang&first_name=Eva&comment=Alte+Notiz%0D%0Azweite+%22Zeile%22+mit+%E2%82%AC",
                         "http://127.0.0.1/contacts");
    ASSERT_EQ(message(r), "Contact added.") << r.substr(0, 2000) << readFile(dir / "host.out");
    const std::string comment = "Neue Notiz\nmit \xE2\x82\xAC";
    const std::string dom = phoneDom("/comment?name=Eva+Lang&title=Dr.&comment=Neue+Notiz%0Amit+%E2%82%AC");
    EXPECT_TRUE(has(dom, "<p id=\"message\">submitted</p>")) << dom.substr(0, 3000);
    r = get("/contacts", kAlice);
    EXPECT_TRUE(has(r, "name='title' value='Dr.'")) << r.substr(0, 3000);
    EXPECT_TRUE(has(r, "<textarea name='comment' rows='3'>\n" + comment + "</textarea>")) << r.substr(0, 3000);
    stopHost();
}

/* The file's lines as a browser's form posts them: each line break of a
 * value as CR LF (as HTML form submission writes it). */
page_forms::Fields asBrowserSends(page_forms::Fields fields)
{
    for (auto &f : fields) {
        std::string out;
        for (size_t i = 0; i < f.second.size(); i++) {
            const char c = f.second[i];
            if (c == '\r' || c == '\n') {
                out += "\r\n";
                if (c == '\r' && i + 1 < f.second.size() && f.second[i + 1] == '\n')
                    i++;
            } else {
                out += c;
            }
        }
        f.second = out;
    }
    return fields;
}

/* An address book's export as it is written, with what goes wrong in such
 * files: the import takes every line it can whole and says each line it did
 * not take, with the reason; nothing is cut to fit, nothing stored ends
 * inside a character, and a file in Windows characters chosen as ISO
 * 8859-1 is refused with the hint. */
TEST_F(QvlContacts, AnImportTakesEveryLineWholeOrSaysWhy)
{
    startHost();
    /* 30 contacts, line 5 (the fourth contact) with a stray quote in a
     * value that is not quoted. */
    auto thirty = [](const std::string &prefix, const std::string &odd, int line = 5) {
        std::string csv = "First Name,Last Name,Notes\r\n";
        for (int i = 1; i <= 30; i++)
            csv += i == line - 1 ? odd + "\r\n" : prefix + std::to_string(100 + i) + ",Lee,Kunde\r\n";
        return csv;
    };
    const std::string note = std::string(100, 'x') + "\r\n" + std::string(50, 'y') + "\r\n" + std::string(55, 'z');
    const std::string emoji = "\xF0\x9F\x98\x80"; /* U+1F600: two UTF-16 units */
    const std::string windows = "First Name,Last Name,Primary Email\r\n\x8Cuvre,\x8A" "afa\xF8,oe@example.org\r\n"
                                "Ann,\x93Quote\x94,ann@example.org\r\n";
    struct Case {
        const char *what, *charset;
        std::string csv, code, message;
        std::vector<std::string> refused, shown;
    };
    const Case cases[] = {
        {"a stray quote on line 5", "UTF-8", thirty("Q", "Q104,Lee,Monitor 24\" bestellt"), "200",
         "Imported 29 contacts; refused 1 line.",
         {"5|not read as CSV (a quote out of place, or one not closed)"}, {"<td>Q130 Lee</td>"}},
        {"a quote not closed on line 6", "UTF-8", thirty("R", "R105,Lee,\"Monitor 24 bestellt", 6), "200",
         "Imported 4 contacts; refused 26 lines.",
         {"6|not read as CSV (a quote out of place, or one not closed) (the line runs on to line 31 inside quotes: "
          "lines 6 to 31 were not imported)"},
         {}},
        {"a note of 209 characters over three lines", "UTF-8",
         "First Name,Last Name,Notes\r\nNora,Long,\"" + note + "\"\r\n", "200", "Imported 0 contacts; refused 3 lines.",
         {"2|the value in the column \"Notes\" is too long: it has 209 characters, a contact's comment has at most "
          "127; nothing of the line was imported (the line runs on to line 4 inside quotes: lines 2 to 4 were not "
          "imported)"},
         {}},
        {"a first name of 67 characters", "UTF-8", "First Name,Last Name\r\n" + std::string(67, 'F') + ",Lee\r\n",
         "200", "Imported 0 contacts; refused 1 line.",
         {"2|the value in the column \"First Name\" is too long: it has 67 characters, a first name has at most 63; "
          "nothing of the line was imported"},
         {}},
        {"a first name whose emoji would be cut in two", "UTF-8",
         "First Name,Last Name\r\n" + std::string(62, 'E') + emoji + ",Lee\r\n" + std::string(61, 'G') + emoji +
             ",\r\n",
         "200", "Imported 1 contact; refused 1 line.",
         {"2|the value in the column \"First Name\" is too long: it has 64 characters, a first name has at most 63; "
          "nothing of the line was imported"},
         {"<td>" + std::string(61, 'G') + emoji + "</td>"}},
        {"a Windows export read as ISO 8859-1", "ISO-8859-1", windows, "400",
         "Not done: Error in import file at line 2, column 0; the characters are not ISO 8859-1 (the byte 0x8C at "
         "column 1 is a control code there): the file was written in the characters of Windows (Western European, "
         "Windows-1252); choose those and import again; nothing was imported",
         {}, {}},
        {"the same in its own characters", "WINDOWS-1252", windows, "200", "Imported 2 contacts.", {},
         {"<td>\xC5\x92uvre \xC5\xA0" "afa\xC3\xB8</td>", "<td>Ann \xE2\x80\x9CQuote\xE2\x80\x9D</td>"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string r = import(kAlice, kDisplayName, c.charset, c.csv);
        EXPECT_EQ(code(r), c.code) << r.substr(0, 3000) << readFile(dir / "host.out");
        EXPECT_EQ(unescaped(message(r)), c.message) << r.substr(0, 3000);
        std::vector<std::string> rows = refusedRows(r);
        for (std::string &row : rows)
            row = unescaped(row);
        EXPECT_EQ(rows, c.refused);
        for (const std::string &shown : c.shown)
            EXPECT_TRUE(has(r, shown)) << shown << "\n" << r.substr(0, 3000);
        /* The report counts the refused lines as the answer does. */
        std::smatch m;
        if (std::regex_search(c.message, m, std::regex("refused (\\d+ lines?)"))) {
            EXPECT_EQ(paragraph(r, "refused-count"), "Refused " + m[1].str() + ":");
        }
    }
    /* Every contact the page lists; no stored name holds half a
     * character. */
    const std::string r = get("/contacts", kAlice);
    EXPECT_EQ(code(r), "200") << r.substr(0, 2000);
    EXPECT_TRUE(has(r, "<span id='contact-count'>" + countSaid(29 + 4 + 1 + 2) + " (")) << r.substr(0, 2000);
    EXPECT_EQ(namesWithHalfACharacter(), 0);
    stopHost();
}

/* Stored names of every kind keep the page and its forms working: a name
 * with half a character (stored so by an earlier import) is listed, linked
 * to and deleted; a name over two lines is changed and deleted through its
 * forms as a browser posts them (its line break as CR LF). */
TEST_F(QvlContacts, EveryStoredContactCanBeChangedAndDeletedThroughItsForms)
{
    /* As an earlier build stored it: an emoji's first half alone. */
    const std::u16string half = u"D\xD83D";
    startEngine(false);
    {
        const ZQ_Res_Handle h = signedOn(u"alice", u"pw");
        ZQ_Engine_TableContactEntry *info = nullptr;
        ZQ_Res_Handle items{0, 0}, contact{0, 0};
        ASSERT_EQ(ZQ_Engine_ContactFind(h, nullptr, half.c_str(), ZQ_ENGINE_FIND_NEW, nullptr, nullptr, &info, &items,
                                        &contact),
                  ZQ_RSNoError);
        memcpy(info->firstName, half.c_str(), (half.size() + 1) * sizeof(ZQ_WCHAR));
        ASSERT_EQ(ZQ_Engine_ContactRelease(contact, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    }
    stopEngine();
    startHost();
    std::string csv = "First Name,Last Name,Display Name\r\n";
    for (int i = 0; i < 50; i++)
        csv += "C" + std::to_string(100000 + i) + ",Lee,\r\n";
    ASSERT_EQ(message(import(kAlice, kDisplayName, "UTF-8", csv + "Two,Lines,\"Two\nLines\"\r\n")),
              "Imported 51 contacts.")
        << readFile(dir / "host.out");
    /* The first page links to the next, which starts at the contact with
     * half a character. */
    std::string r = get("/contacts", kAlice);
    ASSERT_EQ(code(r), "200") << r.substr(0, 2000) << readFile(dir / "host.out");
    EXPECT_TRUE(has(r, "<span id='contact-count'>52 contacts (50 shown).</span>")) << r.substr(0, 2000);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r, m, std::regex("<a id='next-contacts' href='(/contacts\\?key=0044d83d)'>")))
        << r.substr(0, 3000);
    r = get(m[1].str(), kAlice);
    ASSERT_EQ(code(r), "200") << r.substr(0, 2000);
    /* Its own forms as the browser posts them, the deletion confirmed on
     * the page that asks. */
    auto formOf = [](const std::string &page, const std::string &op, const std::string &key) {
        for (const page_forms::Form &f : page_forms::formsOf(page, "/contacts"))
            if (f.holds("op", op) && f.holds("key", key))
                return f.fields;
        return page_forms::Fields{};
    };
    auto deleted = [&](const std::string &page, const std::string &key) {
        const page_forms::Fields form = formOf(page, "delete", key);
        EXPECT_FALSE(form.empty()) << key << "\n" << page.substr(0, 3000);
        const std::string asked =
            post(kAlice, "/contacts", page_forms::encoded(asBrowserSends(form)), "http://127.0.0.1/contacts");
        page_forms::Fields confirm;
        for (const page_forms::Form &f : page_forms::formsOf(asked, "/contacts"))
            if (f.holds("confirm", "yes"))
                confirm = f.fields;
        EXPECT_FALSE(confirm.empty()) << asked.substr(0, 2000);
        return post(kAlice, "/contacts", page_forms::encoded(asBrowserSends(confirm)), "http://127.0.0.1/contacts");
    };
    r = deleted(r, "0044d83d");
    EXPECT_EQ(message(r), "Contact deleted.") << r.substr(0, 2000);
    EXPECT_TRUE(has(r, "<span id='contact-count'>51 contacts (50 shown).</span>")) << r.substr(0, 2000);

    /* The name over two lines: changed, then deleted. */
    const std::string twoLines = "00540077006f000a004c0069006e00650073"; /* "Two\nLines" */
    r = get("/contacts?key=" + twoLines, kAlice);
    page_forms::Fields change = formOf(r, "change", twoLines);
    ASSERT_FALSE(change.empty()) << r.substr(0, 3000);
    EXPECT_TRUE((page_forms::Form{"", change}.holds("name", "Two\nLines")));
    change = page_forms::with(change, "title", "Dr.");
    r = post(kAlice, "/contacts", page_forms::encoded(asBrowserSends(change)), "http://127.0.0.1/contacts");
    EXPECT_EQ(message(r), "Contact changed.") << r.substr(0, 2000);
    EXPECT_TRUE(has(r, "name='title' value='Dr.'")) << r.substr(0, 3000);
    r = deleted(r, twoLines);
    EXPECT_EQ(message(r), "Contact deleted.") << r.substr(0, 2000);
    EXPECT_EQ(storedContacts(), 50);
    stopHost();
}

/* "Remove" names the address it was shown beside: a page left open in one
 * tab while another removed an address before it removes the address it
 * showed, and one already gone is refused, not another. */
TEST_F(QvlContacts, AStaleRemoveRemovesTheAddressItShowedOrIsRefused)
{
    startHost();
    for (const char *form : {"op=add&name=Carol&item=1&category=4&value=a%40example.org",
                             "op=address&name=Carol&item=1&category=2&value=b%40example.org",
                             "op=address&name=Carol&item=2&category=4&value=%2B4930123456"})
        ASSERT_EQ(code(post(kAlice, "/contacts", form, "http://127.0.0.1/contacts")), "200") << form;
    const std::string first = get("/contacts", kAlice); /* the page in the first tab */
    std::vector<page_forms::Fields> removes;
    for (const page_forms::Form &f : page_forms::formsOf(first, "/contacts"))
        if (f.holds("op", "unaddress"))
            removes.push_back(f.fields);
    ASSERT_EQ(removes.size(), 3u) << first.substr(0, 3000);
    /* A second tab removes the first address. */
    std::string r = post(kAlice, "/contacts", page_forms::encoded(removes[0]), "http://127.0.0.1/contacts");
    EXPECT_EQ(message(r), "Address removed.") << r.substr(0, 2000);
    /* The first tab's "Remove" beside the second address. */
    r = post(kAlice, "/contacts", page_forms::encoded(removes[1]), "http://127.0.0.1/contacts");
    EXPECT_EQ(message(r), "Address removed.") << r.substr(0, 2000);
    EXPECT_FALSE(has(r, "b@example.org")) << r.substr(0, 3000);
    EXPECT_TRUE(has(r, "Phone (work): +4930123456")) << r.substr(0, 3000);
    /* Its "Remove" beside the first, gone already. */
    r = post(kAlice, "/contacts", page_forms::encoded(removes[0]), "http://127.0.0.1/contacts");
    EXPECT_EQ(code(r), "400") << r.substr(0, 2000);
    EXPECT_EQ(message(r), "Not done: no such address: a@example.org is no longer an address of the contact")
        << r.substr(0, 2000);
    EXPECT_TRUE(has(r, "Phone (work): +4930123456")) << r.substr(0, 3000);
    stopHost();
}

/* A contact's change form as the page shows it: its fields, none when
 * the page has none for the contact. */
page_forms::Fields changeForm(const std::string &page, const std::string &name)
{
    for (const page_forms::Form &f : page_forms::formsOf(page, "/contacts"))
        if (f.holds("op", "change") && f.holds("name", name))
            return f.fields;
    return {};
}

/* A contact's change form left open in one window while another changed
 * the comment: saving a new title there keeps the other window's comment.
 * A comment changed there too is refused, saying what it is now, and the
 * form comes back with what was typed over the contact as it is now, which
 * saved again stores it. A form refused for a field too long comes back as
 * typed, and nothing of it is stored. */
TEST_F(QvlContacts, AChangeFromAPageLeftOpenKeepsWhatChangedElsewhere)
{
    startHost();
    const std::string page = "http://127.0.0.1/contacts";
    std::string r = post(kAlice, "/contacts", "op=add&name=Eva&first_name=Eva&last_name=Lang&comment=Alte+Notiz", page);
    ASSERT_EQ(message(r), "Contact added.") << r.substr(0, 2000) << readFile(dir / "host.out");
    auto save = [&](const page_forms::Fields &form) {
        return post(kAlice, "/contacts", page_forms::encoded(asBrowserSends(form)), page);
    };
    auto expectShows = [](const page_forms::Fields &form, const std::vector<std::pair<std::string, std::string>> &values,
                          const std::string &answer) {
        ASSERT_FALSE(form.empty()) << answer.substr(0, 3000);
        for (const auto &v : values)
            EXPECT_EQ((page_forms::Form{"", form}.value(v.first)), v.second) << v.first << "\n" << answer.substr(0, 3000);
    };

    /* The first window, left open. */
    const std::string kept = get("/contacts", kAlice);
    expectShows(changeForm(kept, "Eva"), {{"title", ""}, {"comment", "Alte Notiz"}}, kept);
    /* The second window changes the comment. */
    r = save(page_forms::with(changeForm(get("/contacts", kAlice), "Eva"), "comment", "Neue Notiz"));
    EXPECT_EQ(message(r), "Contact changed.") << r.substr(0, 2000);
    /* The first changes only the title. */
    r = save(page_forms::with(changeForm(kept, "Eva"), "title", "Dr."));
    EXPECT_EQ(message(r), "Contact changed.") << r.substr(0, 2000);
    expectShows(changeForm(r, "Eva"),
                {{"title", "Dr."}, {"first_name", "Eva"}, {"last_name", "Lang"}, {"comment", "Neue Notiz"}}, r);

    /* The first window's page changes the comment too. */
    r = save(page_forms::with(changeForm(kept, "Eva"), "comment", "Meine Notiz"));
    EXPECT_EQ(code(r), "400") << r.substr(0, 2000);
    const std::string why = "Not done: the contact changed meanwhile: Comment is now \u201cNeue Notiz\u201d. The form "
                            "shows it as it is now with your changes: save it again to store them";
    EXPECT_EQ(unescaped(message(r)), why) << r.substr(0, 2000);
    EXPECT_TRUE(has(unescaped(r), "<p class='error beside'>" + why + "</p>")) << r.substr(0, 3000);
    const page_forms::Fields again = changeForm(r, "Eva");
    expectShows(again, {{"title", "Dr."}, {"comment", "Meine Notiz"}}, r);
    expectShows(changeForm(get("/contacts", kAlice), "Eva"), {{"title", "Dr."}, {"comment", "Neue Notiz"}}, r);
    /* Saved again, it is stored. */
    r = save(again);
    EXPECT_EQ(message(r), "Contact changed.") << r.substr(0, 2000);
    expectShows(changeForm(r, "Eva"), {{"title", "Dr."}, {"comment", "Meine Notiz"}}, r);

    /* A last name too long: the form comes back as typed. */
    const std::string longName(63, 'x');
    r = save(page_forms::with(page_forms::with(changeForm(r, "Eva"), "middle_name", "Maria"), "last_name", longName));
    EXPECT_EQ(code(r), "400") << r.substr(0, 2000);
    EXPECT_EQ(message(r), "Not done: Last name is too long") << r.substr(0, 2000);
    expectShows(changeForm(r, "Eva"), {{"middle_name", "Maria"}, {"last_name", longName}, {"comment", "Meine Notiz"}},
                r);
    expectShows(changeForm(get("/contacts", kAlice), "Eva"), {{"middle_name", ""}, {"last_name", "Lang"}}, r);
    stopHost();
}

/* The import's sign-on ended while it runs, by a sign-off of its session
 * or by an administrator's new password for the user: the import stops at
 * its next turn and its answer says why, with the line and the contacts
 * taken, which stay. */
TEST_F(QvlContacts, AnImportWhoseSignOnEndedSaysSoWithItsLine)
{
    startHost();
    const std::string big = book(1u << 20, "E");
    struct Case {
        const char *what;
        std::function<void(const std::string &cookie)> end;
        std::string why;
    };
    const Case cases[] = {
        {"signed off",
         [&](const std::string &cookie) {
             EXPECT_EQ(message(post(cookie, "/signoff", "", "http://127.0.0.1/contacts")), "You are signed off.");
         },
         "the session ended \\(signed off, or not used for too long\\)"},
        {"a new password from an administrator",
         [&](const std::string &) {
             const std::string r = post("Authorization: Basic QWRtaW5pc3RyYXRvcjpzZWNyZXQ=\r\n", "/password",
                                        "op=user&user=alice&new=alice-new-pw&again=alice-new-pw",
                                        "http://127.0.0.1/password");
             EXPECT_EQ(code(r), "200") << r.substr(0, 2000);
         },
         "the sign-on ended \\(the user was deactivated, deleted or given a new password\\)"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        const int before = storedContacts();
        /* The session of a page seen as alice, named by its cookie. */
        const std::string signedOn = get("/contacts", kAlice);
        std::smatch cookieOf;
        ASSERT_TRUE(std::regex_search(signedOn, cookieOf, std::regex("\r\nSet-Cookie: ([^;\r]*)"))) << signedOn;
        const std::string cookie = "Cookie: " + cookieOf[1].str() + "\r\n";
        const std::string request = importRequest(cookie.c_str(), importBody(kDisplayName, "UTF-8", big));
        std::string answer;
        std::thread importer = sendAside(request, &answer);
        EXPECT_TRUE(within(kPatience, [&] { return storedContacts() > before; }));
        c.end(cookie);
        importer.join();
        EXPECT_EQ(code(answer), "400") << answer.substr(0, 3000) << readFile(dir / "host.out");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(answer, m,
                                      std::regex("Not done: " + c.why + " during the import, at line (\\d+): that "
                                                 "line and the lines after it were not read; it took (\\d+) "
                                                 "contacts?, which stay\\.</p>")))
            << answer.substr(0, 3000);
        EXPECT_EQ(storedContacts() - before, std::stoi(m[2].str()));
        EXPECT_GE(std::stoi(m[1].str()), std::stoi(m[2].str()) + 2) << "after the header line and the contacts taken";
        EXPECT_FALSE(has(answer, "refused: Not found")) << answer.substr(0, 3000);
    }
    stopHost();
}

}  // namespace
