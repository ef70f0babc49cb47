/* What the pages, the downloads' heads and the logs show is what was
 * written, through the running host ("qvl -d" with the stores, the mail
 * module and the default site) and a Dovecot POP3 server of the test's own.
 * A mail fetched over POP3 whose attachments are named by RFC 2231 and RFC
 * 2047 (the RFCs' own examples among them) is listed on its message page,
 * in a real browser too (chromium, headless), under the names its
 * downloads carry; its binary parts are served without a charset, its text
 * part with its own. The POP3 account of a user whose name (with a
 * character beyond the first plane) and address are not ASCII, refused by
 * its server, is named in UTF-8 in every log the service writes: on the
 * console, in the alert log, in the system log (a socket of the test's own
 * as /dev/log of the host's own mount namespace) and in the trace; the
 * bytes are read back as strict UTF-8 by Python. Who sent the mail is
 * shown as its From field wrote the address (in UTF-8). It waits on the real clock
 * for the mail module's own schedule. A Messages page whose text spans
 * several of the pieces a page is written in shows the characters beyond
 * the first plane that fall at a piece's end as written. */
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <iostream>
#include <iterator>
#include <mutex>
#include <regex>
#include <thread>

#include "dovecot.h"
#include "page_forms.h"
#include "qvl_host.h"
#include "zq_received_event.h"

namespace {

using namespace store_test;
using namespace http_client;

const char kAlice[] = "Authorization: Basic YWxpY2U6cHc=\r\n"; /* alice:pw */
/* "zo\u00EB\U0001F98A:pw" in UTF-8 */
const char kZoe[] = "Authorization: Basic em/Dq/Cfpoo6cHc=\r\n";
const std::string kZoeName = "zo\xC3\xAB\xF0\x9F\xA6\x8A";
const std::string kAddress = "zo\xC3\xAB@b\xC3\xBC" "cher.example";

/* The names of the attachments as written and as they read. The RFC 2231
 * continuation and the RFC 2047 word are the RFCs' own examples (RFC 2231
 * section 4.1, RFC 2047 section 8). */
const std::string kMail = "From: J\xC3\xBCrgen <j\xC3\xBCrgen@m\xC3\xBCnchen.example>\r\n"
                          "To: alice@mail.test\r\n"
                          "Subject: Scans\r\n"
                          "Date: Mon, 14 Dec 2026 10:00:00 +0000\r\n"
                          "Message-ID: <scans@example.org>\r\n"
                          "MIME-Version: 1.0\r\n"
                          "Content-Type: multipart/mixed; boundary=\"b\"\r\n"
                          "\r\n"
                          "--b\r\n"
                          "Content-Type: text/plain; charset=us-ascii\r\n"
                          "\r\n"
                          "The scans are attached.\r\n"
                          "--b\r\n"
                          "Content-Type: application/pdf\r\n"
                          "Content-Disposition: attachment; filename*=utf-8''Scan%20M%C3%A4rz%202026.pdf\r\n"
                          "Content-Transfer-Encoding: base64\r\n"
                          "\r\n"
                          "JVBERi0xLjQK\r\n"
                          "--b\r\n"
                          "Content-Type: text/plain; charset=utf-8\r\n"
                          "Content-Disposition: attachment; filename=\"=?utf-8?b?R3LDvMOfZS50eHQ=?=\"\r\n"
                          "Content-Transfer-Encoding: base64\r\n"
                          "\r\n"
                          "R3LDvMOfZSBhdXMgTcO8bmNoZW4NCg==\r\n"
                          "--b\r\n"
                          "Content-Type: image/png\r\n"
                          "Content-Disposition: attachment; filename*=iso-8859-1''K%F6ln.png\r\n"
                          "Content-Transfer-Encoding: base64\r\n"
                          "\r\n"
                          "iVBORw0KGgo=\r\n"
                          "--b\r\n"
                          "Content-Type: application/octet-stream\r\n"
                          "Content-Disposition: attachment;\r\n"
                          " filename*0*=us-ascii'en'This%20is%20even%20more%20;\r\n"
                          " filename*1*=%2A%2A%2Afun%2A%2A%2A%20;\r\n"
                          " filename*2=\"isn't it!\"\r\n"
                          "Content-Transfer-Encoding: base64\r\n"
                          "\r\n"
                          "AAEC\r\n"
                          "--b\r\n"
                          "Content-Type: application/octet-stream; name=\"=?ISO-8859-1?Q?Patrik_F=E4ltstr=F6m?=\"\r\n"
                          "Content-Transfer-Encoding: base64\r\n"
                          "\r\n"
                          "AAEC\r\n"
                          "--b--\r\n";

/* The value of a download's file name: filename* (RFC 8187, UTF-8) where
 * it has one, else the quoted filename. */
std::string downloadName(const std::string &disposition)
{
    std::smatch m;
    if (std::regex_search(disposition, m, std::regex("filename\\*=UTF-8''([^;]*)"))) {
        std::string out;
        const std::string v = m[1].str();
        for (size_t i = 0; i < v.size(); i++) {
            if (v[i] == '%' && i + 2 < v.size()) {
                out += static_cast<char>(std::stoi(v.substr(i + 1, 2), nullptr, 16));
                i += 2;
            } else {
                out += v[i];
            }
        }
        return out;
    }
    return std::regex_search(disposition, m, std::regex("filename=\"([^\"]*)\"")) ? m[1].str() : "";
}

/* Whether the file's bytes are UTF-8 throughout, as Python reads them
 * (strictly: no surrogates, nothing overlong). */
bool utf8File(const fs::path &file)
{
    const std::string command =
        "python3 -c 'import sys; open(sys.argv[1], \"rb\").read().decode(\"utf-8\")' '" + file.string() + "'";
    return system(command.c_str()) == 0;
}

class QvlAsWritten : public QvlHost {
protected:
    QvlAsWritten() : QvlHost(siteStores({ZQ_EMAIL_MODULE})) {}

    void SetUp() override
    {
        QvlHost::SetUp();
        configure("<database><file type='string' value='written.db'/></database>"
                  "<users><admin_password type='wstring' value='secret'/></users>");
        const ZQ_Res_Handle admin = startWithAlice();
        addUser(admin, u"zo\u00EB\U0001F98A", u"pw");
        stopEngine();
        defaultSite();
        /* Every log: the alert log file and the system log beside the
         * console. */
        std::string cfg = readFile(dir / "qvl.cfg");
        const std::pair<std::string, std::string> keys[] = {{"log_to_file", "1"},
                                                            {"log_to_system", "1"},
                                                            {"log_file_directory", (dir / "logs").string()}};
        for (const auto &k : keys) {
            const std::regex key("<" + k.first + " type='(\\w+)' value='[^']*'/>");
            ASSERT_TRUE(std::regex_search(cfg, key)) << k.first << "\n" << cfg;
            cfg = std::regex_replace(cfg, key, "<" + k.first + " type='$1' value='" + k.second + "'/>");
        }
        std::ofstream(dir / "qvl.cfg", std::ios::trunc) << cfg;
    }
    void TearDown() override
    {
        QvlHost::TearDown();
        syslogEnd();
    }

    /* A /dev of the host's own: the devices it uses bound from the real
     * one, and the test's socket as /dev/log, where the host's system log
     * goes. Made before the fork: the child only binds and mounts. */
    std::function<void()> ownDevLog()
    {
        /* A machine that lets no process have a mount namespace of its own
         * (a container without the right) leaves the system log unread
         * here; its lines are checked in the alert tests all the same. */
        if (!mountsOfItsOwn()) {
            std::cerr << "no mount namespace can be made here: the system log is not read\n";
            return [] { setenv("TRACEINFO", "Engine:Account", 1); };
        }
        const fs::path dev = dir / "dev";
        fs::create_directories(dev);
        std::vector<std::pair<std::string, std::string>> binds;
        for (const char *node : {"null", "zero", "random", "urandom", "full", "tty"})
            if (fs::exists(std::string("/dev/") + node)) {
                std::ofstream(dev / node).close();
                binds.emplace_back(std::string("/dev/") + node, (dev / node).string());
            }
        syslog = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        const std::string path = (dev / "log").string();
        EXPECT_LT(path.size(), sizeof address.sun_path);
        memcpy(address.sun_path, path.c_str(), std::min(path.size(), sizeof address.sun_path - 1));
        EXPECT_EQ(bind(syslog, reinterpret_cast<const sockaddr *>(&address), sizeof address), 0) << strerror(errno);
        /* Read as it comes: a full queue would hold the host's sends up. */
        const timeval tick{0, 100000};
        setsockopt(syslog, SOL_SOCKET, SO_RCVTIMEO, &tick, sizeof tick);
        syslogReader = std::thread([this] {
            char buffer[8192];
            while (!syslogDone) {
                const ssize_t n = recv(syslog, buffer, sizeof buffer, 0);
                if (n > 0) {
                    std::lock_guard<std::mutex> hold(syslogLock);
                    syslogText.append(buffer, static_cast<size_t>(n)) += '\n';
                }
            }
        });
        return [binds, devPath = dev.string()] {
            static const char kRefused[] = "the test's own /dev could not be mounted\n";
            bool ok = unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
            for (const auto &b : binds)
                ok = ok && mount(b.first.c_str(), b.second.c_str(), nullptr, MS_BIND, nullptr) == 0;
            ok = ok && mount(devPath.c_str(), "/dev", nullptr, MS_BIND | MS_REC, nullptr) == 0;
            if (!ok) {
                (void)!write(2, kRefused, sizeof kRefused - 1);
                _exit(125);
            }
            /* The trace of the accounts' store, which names their users. */
            setenv("TRACEINFO", "Engine:Account", 1);
        };
    }
    /* Whether a child may have mounts of its own, as the host's start needs. */
    static bool mountsOfItsOwn()
    {
        const pid_t child = fork();
        if (child == 0)
            _exit(unshare(CLONE_NEWNS) == 0 && mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 ? 0 : 1);
        int status = 0;
        return child > 0 && waitpid(child, &status, 0) == child && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }
    /* Ends the reading of the system log; its messages, one a line. */
    std::string syslogEnd()
    {
        syslogDone = true;
        if (syslogReader.joinable())
            syslogReader.join();
        if (syslog >= 0)
            close(syslog);
        syslog = -1;
        std::lock_guard<std::mutex> hold(syslogLock);
        return syslogText;
    }

    /* Adds a POP3 account with the settings through the form of the
     * Accounts page, as a browser sends it. */
    std::string addPop3(const char *credentials, const page_forms::Fields &settings)
    {
        const std::string markup = get("/accounts?new=POP3", credentials);
        page_forms::Fields fields;
        EXPECT_TRUE(page_forms::filled(markup, "/accounts", "add", settings, &fields)) << markup;
        return post(credentials, "/accounts", page_forms::encoded(fields), "http://127.0.0.1/accounts?new=POP3");
    }

    int syslog = -1;
    std::thread syslogReader;
    std::atomic<bool> syslogDone{false};
    std::mutex syslogLock;
    std::string syslogText;
};

TEST_F(QvlAsWritten, NamesAreShownAndLoggedAsWritten)
{
    email_test::Dovecot dovecot(dir / "dovecot", "alice", "secret");
    ASSERT_TRUE(dovecot.start()) << readFile(dir / "dovecot" / "dovecot.log");
    dovecot.deliver(kMail);
    startHost(ownDevLog());
    const std::string popPort = std::to_string(dovecot.port());

    /* alice's account fetches the mail; zoë's is refused by the server. */
    std::string r = addPop3(kAlice, {{"address", "alice@mail.test"}, {"name", "Mail"}, {"receives", "1"},
                                     {"s_id_4_2_45_0", "127.0.0.1"}, {"s_id_4_2_48_0", popPort},
                                     {"s_id_4_2_46_0", "alice"}, {"s_id_4_2_47_0", "secret"},
                                     {"s_id_4_2_50_0", "yes"}, {"s_id_4_2_71_0", "5"}});
    ASSERT_EQ(message(r, "message|result"), "Account added.") << r << readFile(dir / "host.out");
    r = addPop3(kZoe, {{"address", kAddress}, {"name", "B\xC3\xBC" "cher"}, {"receives", "1"},
                       {"s_id_4_2_45_0", "127.0.0.1"}, {"s_id_4_2_48_0", popPort},
                       {"s_id_4_2_46_0", "zo\xC3\xAB"}, {"s_id_4_2_47_0", "wrong"}, {"s_id_4_2_50_0", "yes"},
                       {"s_id_4_2_71_0", "5"}});
    ASSERT_EQ(message(r, "message|result"), "Account added.") << r;
    const std::string refusal = "incident for account POP3 " + kAddress + " of user " + kZoeName +
                                ": POP3 server for mailbox zo\xC3\xAB responded ";
    ASSERT_TRUE(within(300, [&] {
        return has(get("/messages", kAlice), "Scans") && has(readFile(dir / "host.out"), refusal);
    })) << get("/messages", kAlice) << readFile(dir / "host.out");

    /* The message page lists every attachment under the name its download
     * carries, as written. */
    r = get("/messages", kAlice);
    std::smatch m;
    ASSERT_TRUE(std::regex_search(r, m, std::regex("<a href='(/messages/entry\\?secs=\\d+&amp;microsecs=\\d+)'>")))
        << r;
    const std::string entryPath = std::regex_replace(m[1].str(), std::regex("&amp;"), "&");
    const std::string entry = get(entryPath, kAlice);
    std::vector<std::pair<std::string, std::string>> links; /* name shown, link */
    for (std::string rest = entry;
         std::regex_search(rest, m, std::regex("href='(/personal/[^']*\\?part=[^']*)'>([^<]*)</a>"));
         rest = m.suffix())
        links.emplace_back(page_forms::unescaped(m[2].str()), page_forms::unescaped(m[1].str()));
    const struct {
        std::string name, type, body;
    } parts[] = {
        {"Scan M\xC3\xA4rz 2026.pdf", "application/pdf", "%PDF-1.4\n"},
        {"Gr\xC3\xBC\xC3\x9F" "e.txt", "text/plain;charset=utf-8", "Gr\xC3\xBC\xC3\x9F" "e aus M\xC3\xBCnchen\r\n"},
        {"K\xC3\xB6ln.png", "image/png", "\x89PNG\r\n\x1a\n"},
        {"This is even more ***fun*** isn't it!", "application/octet-stream", std::string("\0\1\2", 3)},
        {"Patrik F\xC3\xA4ltstr\xC3\xB6m", "application/octet-stream", std::string("\0\1\2", 3)},
    };
    ASSERT_EQ(links.size(), std::size(parts)) << entry;
    /* Who sent it, as the mail wrote the address (RFC 6532). */
    EXPECT_TRUE(has(entry, "j\xC3\xBCrgen@m\xC3\xBCnchen.example")) << entry;
    for (size_t i = 0; i < links.size(); i++) {
        SCOPED_TRACE(parts[i].name);
        EXPECT_EQ(links[i].first, parts[i].name) << entry;
        const std::string part = get(links[i].second, kAlice);
        EXPECT_EQ(code(part), "200") << part;
        EXPECT_EQ(header(part, "Content-Type"), parts[i].type);
        EXPECT_EQ(downloadName(header(part, "Content-Disposition")), links[i].first)
            << header(part, "Content-Disposition");
        EXPECT_EQ(body(part), parts[i].body);
    }
    /* A browser reads the page as written. */
    std::string dom;
    EXPECT_TRUE(browserDom(entryPath, "alice:pw", &dom)) << readFile(dir / "browser.err");
    for (const auto &p : parts)
        EXPECT_TRUE(has(dom, ">" + std::regex_replace(p.name, std::regex("'"), "&#x27;") + "</a>") ||
                    has(dom, ">" + p.name + "</a>"))
            << p.name << "\n" << dom;

    /* The refused account's incident, on its owner's page too. */
    r = get("/accounts", kZoe);
    EXPECT_TRUE(has(r, "<td>POP3</td><td>" + kAddress + "</td>")) << r;
    EXPECT_TRUE(has(r, "POP3 server for mailbox zo\xC3\xAB responded")) << r;
    stopHost();

    /* Every log, UTF-8 throughout, names the account and its user as
     * written: the console (with the trace), the alert log, the system
     * log. */
    const std::string console = readFile(dir / "host.out");
    EXPECT_TRUE(utf8File(dir / "host.out")) << console;
    EXPECT_TRUE(has(console, " Email-POP3 POP3ErrorResponse: " + refusal)) << console;
    EXPECT_TRUE(std::regex_search(console, std::regex("(^|\n)I Engine:Account [^\n]*" + kZoeName))) << console;
    ASSERT_TRUE(fs::is_directory(dir / "logs")) << readFile(dir / "qvl.cfg");
    std::vector<fs::path> logs;
    for (const auto &f : fs::directory_iterator(dir / "logs"))
        logs.push_back(f.path());
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_TRUE(utf8File(logs[0])) << readFile(logs[0]);
    EXPECT_TRUE(has(readFile(logs[0]), ">" + refusal + "&apos;-ERR")) << readFile(logs[0]);
    if (syslog < 0)
        return;
    const std::string systemLog = syslogEnd();
    std::ofstream(dir / "syslog.txt", std::ios::binary) << systemLog;
    EXPECT_TRUE(utf8File(dir / "syslog.txt")) << systemLog;
    EXPECT_TRUE(has(systemLog, "event POP3ErrorResponse: " + refusal + "'-ERR")) << systemLog;
}

/* The Messages page of a user with enough entries that its text spans
 * several pieces of the 1024 UTF-16 units a page is written in (each
 * converted to UTF-8 on its own), their subjects placed so that a character
 * beyond the first plane (a surrogate pair, two units) falls where a piece
 * ends. The entries are journalled through the engine library beforehand:
 * first with subjects of letters alone, whose places on the page the host
 * shows, then with the characters at the places that page gives. */
class QvlPiecesAsWritten : public QvlHost {
protected:
    QvlPiecesAsWritten() : QvlHost(siteStores({})) {}

    static constexpr int kEntries = 14;
    static constexpr size_t kLength = 250; /* units of a subject; the journal keeps 255 */
    static constexpr int32_t kFirst = 1700000000;

    struct User {
        std::u16string name;
        const char *credentials;
    };
    /* A character at a unit of the page's text. */
    struct Placed {
        size_t at;
        char32_t character;
    };

    void SetUp() override
    {
        QvlHost::SetUp();
        configure("<database><file type='string' value='pieces.db'/></database>"
                  "<users><admin_password type='wstring' value='secret'/></users>");
        admin_ = startWithAlice();
        addUser(admin_, users[1].name, u"pw");
        for (const User &u : users)
            for (int i = 0; i < kEntries; i++)
                journal(u, i, std::u16string(kLength, u'a'));
        stopEngine();
        defaultSite();
    }

    /* The user's entry i (the newest is the last), a mail of the subject,
     * written or written over. */
    void journal(const User &u, int i, const std::u16string &subject)
    {
        ZQ_Engine_TableJournalEntry event = received_event::mail("POP3", subject);
        const int32_t secs = kFirst + 60 * i;
        ZQ_Res_Handle h{0, 0};
        ZQ_Engine_TableJournalEntry *info = nullptr;
        ZQ_Time when{secs, 0};
        if (ZQ_Engine_JournalFind(admin_, u.name.c_str(), &when, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, &info,
                                  nullptr, &h) != ZQ_RSNoError) {
            ASSERT_NO_FATAL_FAILURE(received_event::submit(u.name.c_str(), &event, {secs, 0}));
            return;
        }
        memcpy(info->subject, event.subject, sizeof info->subject);
        ASSERT_EQ(ZQ_Engine_JournalRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    }

    /* The UTF-16 units of the UTF-8 text. */
    static size_t units(const std::string &utf8)
    {
        size_t n = 0;
        for (unsigned char b : utf8)
            n += ((b & 0xC0) != 0x80) + (b >= 0xF0);
        return n;
    }

    /* The characters beyond the first plane of the file's text as Python
     * reads it (strict UTF-8), each at its UTF-16 unit; "invalid UTF-8"
     * when it is none. */
    static std::vector<std::string> beyondFirstPlane(const fs::path &file)
    {
        const std::string command = "python3 -c '\n"
                                    "import sys\n"
                                    "try:\n"
                                    "    text = open(sys.argv[1], \"rb\").read().decode(\"utf-8\")\n"
                                    "except UnicodeDecodeError as e:\n"
                                    "    sys.exit(print(\"invalid UTF-8:\", e))\n"
                                    "unit = 0\n"
                                    "for c in text:\n"
                                    "    if ord(c) > 0xFFFF:\n"
                                    "        print(unit, \"U+%X\" % ord(c))\n"
                                    "    unit += 2 if ord(c) > 0xFFFF else 1\n"
                                    "' '" + file.string() + "'";
        std::vector<std::string> lines;
        FILE *out = popen(command.c_str(), "r");
        if (out == nullptr)
            return {"python3 did not run"};
        char line[256];
        while (fgets(line, sizeof line, out) != nullptr)
            lines.emplace_back(line, strcspn(line, "\n"));
        pclose(out);
        return lines;
    }

    ZQ_Res_Handle admin_{0, 0};
    const User users[2] = {{u"alice", kAlice}, {u"zo\u00EB\U0001F98A", kZoe}};
};

TEST_F(QvlPiecesAsWritten, ACharacterAtTheEndOfAPieceShowsAsWritten)
{
    /* Where each subject starts on each user's page, in units of its text
     * (the page's first row is the newest entry). */
    startHost();
    std::vector<size_t> starts[2];
    for (int u = 0; u < 2; u++) {
        const std::string page = body(get("/messages", users[u].credentials));
        for (size_t at = 0; (at = page.find("<td>" + std::string(kLength, 'a') + "</td>", at)) != std::string::npos;
             at += kLength)
            starts[u].push_back(units(page.substr(0, at + 4)));
        ASSERT_EQ(starts[u].size(), static_cast<size_t>(kEntries)) << page;
    }
    stopHost();

    /* Each case at a piece's end after the first subject: the character
     * ends at it, starts at it, crosses it. Only the last of a page crosses
     * (a piece that keeps a half for the next ends a unit early, the later
     * ends with it). */
    const size_t first = (starts[0][0] + 2 + 1023) / 1024 * 1024, firstZoe = (starts[1][0] + 1023) / 1024 * 1024;
    const std::vector<Placed> cases[2] = {
        {{first - 2, U'\U0001F600'}, {first + 1024, U'\U0001F98A'}, {first + 3 * 1024 - 1, U'\U0001F600'}},
        {{firstZoe + 1024 - 1, U'\U0001F98A'}},
    };
    startEngine(false);
    admin_ = signedOn(u"Administrator", u"secret");
    for (int u = 0; u < 2; u++) {
        /* The subject at each place: the entry before it shortened when
         * the place falls between two subjects. */
        std::vector<std::u16string> subjects(kEntries, std::u16string(kLength, u'a'));
        std::vector<size_t> ends(kEntries, 0); /* the end of the character placed in a row */
        size_t cuts = 0, row = 0;              /* units the shortened subjects lost */
        for (const Placed &c : cases[u]) {
            while (row < starts[u].size() && starts[u][row] - cuts + kLength < c.at + 2)
                row++;
            ASSERT_LT(row, starts[u].size()) << "more entries are needed for " << c.at;
            size_t start = starts[u][row] - cuts;
            if (start > c.at) {
                const size_t cut = start - c.at;
                ASSERT_GT(row, 0u);
                ASSERT_LE(ends[row - 1] + cut, kLength) << c.at;
                subjects[row - 1].resize(kLength - cut);
                cuts += cut;
                start = c.at;
            }
            const char16_t pair[] = {static_cast<char16_t>(0xD7C0 + (c.character >> 10)),
                                     static_cast<char16_t>(0xDC00 + (c.character & 0x3FF))};
            subjects[row].replace(c.at - start, 2, pair, 2);
            ends[row] = c.at - start + 2;
            row++;
        }
        /* Row r shows entry kEntries - 1 - r. */
        for (int r = 0; r < kEntries; r++)
            ASSERT_NO_FATAL_FAILURE(journal(users[u], kEntries - 1 - r, subjects[r]));
    }
    stopEngine();

    startHost();
    for (int u = 0; u < 2; u++) {
        const std::string page = body(get("/messages", users[u].credentials));
        const fs::path file = dir / ("messages" + std::to_string(u) + ".html");
        std::ofstream(file, std::ios::binary) << page;
        const std::vector<std::string> found = beyondFirstPlane(file);
        std::string listed;
        for (const std::string &f : found)
            listed += f + "; ";
        for (const Placed &c : cases[u]) {
            char expected[64];
            snprintf(expected, sizeof expected, "%zu U+%X", c.at, static_cast<unsigned>(c.character));
            EXPECT_TRUE(std::find(found.begin(), found.end(), expected) != found.end())
                << expected << " (a piece ends at " << (c.at + 2) / 1024 * 1024 << ") is not among " << listed;
        }
        const size_t lost = page.find("??");
        EXPECT_EQ(lost, std::string::npos) << page.substr(lost < 80 ? 0 : lost - 80, 160);
    }
}

}  // namespace
