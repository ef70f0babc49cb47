/*
 * Checks the logic behind the configuration pages without any window: the tests call the page
 * objects with control numbers and texts, then read the result back from the configuration. The
 * Pages fixture starts each of its tests from a default configuration that the page and the test's
 * own checks share. The lists of addresses and the name lookup are mostly passed in, so the
 * expected results do not depend on the machine's network. The help tests go further and open the
 * built help pages that the keywords lead to.
 */
#include <arpa/inet.h>

#include <set>

#include <gtest/gtest.h>

#include "common_env.h"
#include "qvl_pages.h"
#include "qvl_tray.h"
#include "zq_program.h"

namespace {

class Pages : public CommonEnv {
protected:
    void SetUp() override
    {
        // The base goes first, since the defaults are built from the Install_Dir it records. A
        // failed ASSERT here keeps the test body from running with no configuration in c.
        CommonEnv::SetUp();
        ASSERT_EQ(1, QVL_ConfigInit());
        // Borrowed, not owned: CommonEnv::TearDown frees the configuration, so nothing here closes
        // c.
        c = QVL_Config();
    }
    int32_t Int(const char *name)
    {
        // Starts at -1, a value no test here expects, so a read that stores nothing shows up as a
        // mismatch.
        int32_t v = -1;
        ZQ_Config_GetInt(c, name, &v);
        return v;
    }
    std::string Text(const char *name)
    {
        const char *v = nullptr;
        // Keeps a missing key apart from one that holds an empty string; the tests rely on both
        // answers.
        return ZQ_Config_GetString(c, name, &v) ? v : "<none>";
    }
    ZQ_Config *c = nullptr;
};

TEST_F(Pages, AlertLevelsAndTargets)
{
    QVL_AlertsPage page(c);
    struct {
        int32_t level;
        // Levels 1 to 3 have a button each, 4 shares the button of 3, and levels outside the
        // range, such as 0 and 7, show the middle button 1011.
        int button;
    } shown[] = {{1, 1010}, {2, 1011}, {3, 1012}, {4, 1012}, {0, 1011}, {7, 1011}};
    for (auto s : shown) {
        ZQ_Config_SetInt(c, "/engine/alerts/log_level", s.level);
        EXPECT_EQ(s.button, page.LevelButton()) << s.level;
    }
    page.SetLevelButton(1012);
    EXPECT_EQ(3, Int("/engine/alerts/log_level"));
    page.SetLevelButton(1010);
    EXPECT_EQ(1, Int("/engine/alerts/log_level"));

    // An empty directory is not stored as such: it becomes the log folder under the installation.
    page.SetDirectory("");
    EXPECT_EQ(install + "/log", Text("/engine/alerts/log_file_directory"));
    page.SetDirectory("/var/log/q");
    EXPECT_EQ("/var/log/q", Text("/engine/alerts/log_file_directory"));

    EXPECT_EQ(QVL_Leave::Ok, page.Leave().kind);
    // Turning off one target is accepted because the other remains; only with both off does Leave
    // warn.
    page.SetLogToFile(false);
    EXPECT_EQ(QVL_Leave::Ok, page.Leave().kind);
    page.SetLogToSystem(false);
    QVL_Leave leave = page.Leave();
    EXPECT_EQ(QVL_Leave::Warning, leave.kind);
    EXPECT_EQ(QVL_PageString(94), leave.text);
}

TEST_F(Pages, HttpSettings)
{
    QVL_HttpPage page(c);
    std::vector<QVL_IpAddress> local = QVL_IpList({INADDR_LOOPBACK, 0xC0000207});
    EXPECT_EQ("0.0.0.0", page.ListenAddress());
    EXPECT_EQ("8080", page.Port());
    EXPECT_EQ(QVL_Leave::Ok, page.Leave(local).kind);

    page.SetListenAddress("");
    EXPECT_EQ("0.0.0.0", page.ListenAddress());
    page.SetListenAddress("198.51.100.1");
    QVL_Leave leave = page.Leave(local);
    EXPECT_EQ(QVL_Leave::Warning, leave.kind);
    EXPECT_EQ(QVL_PageString(95), leave.text);
    page.SetListenAddress("192.0.2.7");
    EXPECT_EQ(QVL_Leave::Ok, page.Leave(local).kind);

    page.SetServerName("");
    EXPECT_EQ("", Text("/engine/http/server_name"));

    struct {
        const char *text;
        bool ok;
    } ports[] = {{"1", true},      {"65535", true}, {"8081", true}, {"0", false},   {"65536", false},
                 {"99999", false}, {"", false},     {"80a", false}, {"-1", false},  {"000080", false}};
    for (auto p : ports) {
        // The port is put back to 7 before each text, so a refused one can be seen to leave the
        // stored value alone. After "80a" the key still holds 7, a valid port, yet Leave reports
        // an error: it goes by the refused text and not by the stored number. "000080" is refused
        // too, although its value would be in range.
        ZQ_Config_SetInt(c, "/engine/http/listen_port", 7);
        EXPECT_EQ(p.ok, page.SetPort(p.text)) << p.text;
        EXPECT_EQ(p.ok ? atoi(p.text) : 7, Int("/engine/http/listen_port")) << p.text;
        EXPECT_EQ(p.ok ? QVL_Leave::Ok : QVL_Leave::Error, page.Leave(local).kind) << p.text;
    }
}

TEST_F(Pages, Administrator)
{
    QVL_AdminPage page(c);
    EXPECT_EQ("Administrator", page.User());
    EXPECT_EQ("", page.Password());  // the built-in one is not offered
    page.SetUser("");
    EXPECT_EQ("Administrator", page.User());
    page.SetUser("J\xc3\xb6rg");
    // The name is given as UTF-8 but stored as UTF-16: the bytes C3 B6 become the single unit
    // 00F6.
    const ZQ_WCHAR *w = nullptr;
    ASSERT_TRUE(ZQ_Config_GetWString(c, "/module/users/admin_user", &w));
    EXPECT_EQ(u"J\u00f6rg", std::u16string(w));

    const std::string choose = "Choose a password for the administrator and type it in both password fields.";
    const std::string builtIn =
        "The administrator password is still the built-in default. Choose a password of your own.";
    const std::string long256(256, 'p'), long257(257, 'p');
    // The cases run in order on one page, and the last one is accepted, which is why Password
    // shows "s3cret-pass" after the loop. Lengths are tried on both sides of each limit: seven
    // characters and 257 fail, 256 pass. Three euro signs take nine bytes in UTF-8 but only three
    // UTF-16 units, so a check that counted bytes would let them through.
    struct {
        const char *password, *retyped;
        std::string error;  // empty: taken
    } cases[] = {
        {"", "", choose},
        {"secret", "", QVL_PageString(96)},
        {"", "secret", QVL_PageString(96)},
        {"secret", "Secret", QVL_PageString(96)},
        {"quarzelpinbow", "quarzelpinbow", builtIn},
        /* The web interface's rule: 8 to 256 characters (UTF-16 units). */
        {"abc", "abc", "The administrator password is shorter than 8 characters. Choose a longer one."},
        {"secret7", "secret7", "The administrator password is shorter than 8 characters. Choose a longer one."},
        {"\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac", "\xe2\x82\xac\xe2\x82\xac\xe2\x82\xac",
         "The administrator password is shorter than 8 characters. Choose a longer one."},
        {long257.c_str(), long257.c_str(),
         "The administrator password is longer than 256 characters. Choose a shorter one."},
        {long256.c_str(), long256.c_str(), ""},
        {"Gr\xc3\xbc\xc3\x9f" "e-Passwort-1\xe2\x82\xac", "Gr\xc3\xbc\xc3\x9f" "e-Passwort-1\xe2\x82\xac", ""},
        {"s3cret-pass", "s3cret-pass", ""},
    };
    for (const auto &k : cases) {
        QVL_Leave leave = page.Leave(k.password, k.retyped);
        EXPECT_EQ(k.error.empty() ? QVL_Leave::Ok : QVL_Leave::Error, leave.kind) << k.password << "/" << k.retyped;
        EXPECT_EQ(k.error, leave.text) << k.password << "/" << k.retyped;
    }
    /* A password of the user's own is shown again. */
    EXPECT_EQ("s3cret-pass", page.Password());
    /* Fields not typed into store nothing, but are checked all the same. */
    EXPECT_EQ(QVL_Leave::Ok, page.Leave("other-pass", "other-pass", false).kind);
    EXPECT_EQ("s3cret-pass", page.Password());
    // Even with the typed flag false, two fields that differ are an error.
    EXPECT_EQ(QVL_PageString(96), page.Leave("other-pass", "", false).text);
}

TEST_F(Pages, TelephonyFieldsAreDigits)
{
    QVL_TelephonyPage page(c);
    EXPECT_TRUE(page.SetField(1018, "30"));
    EXPECT_EQ("30", Text("/engine/telephony/area_code"));
    EXPECT_TRUE(page.SetField(1017, "49"));
    EXPECT_EQ("49", page.Field(1017));
    // A text with a letter is refused whole: the key stays empty and does not take the leading
    // "00". An empty text is accepted, so a field can be cleared.
    EXPECT_FALSE(page.SetField(1019, "00a"));
    EXPECT_EQ("", Text("/engine/telephony/international_prefix"));
    EXPECT_TRUE(page.SetField(1019, ""));
    // 1022 is not a field of this page, so even a digit is refused.
    EXPECT_FALSE(page.SetField(1022, "1"));
    EXPECT_STREQ("area code", QVL_HelpKeyword(QVL_PAGE_TELEPHONY, 1018));
    // A control without a keyword of its own falls back to the keyword of its page.
    EXPECT_STREQ("telephony settings", QVL_HelpKeyword(QVL_PAGE_TELEPHONY, 999));
}

/* Dial-up connections are the system's: the page offers no settings, and a
 * new configuration has none. */
TEST_F(Pages, TheConnectionPageOnlySaysTheSystemDials)
{
    EXPECT_NE(std::string::npos, std::string(QVL_ConnectionNote()).find("managed by the system"));
    EXPECT_EQ("<none>", Text("/module/ras/connection"));
    uint8_t dial = 7;
    EXPECT_FALSE(ZQ_Config_GetBool(c, "/module/ras/auto_dial", &dial));
}

TEST(IpList, AllAvailableThenAtMostNineSorted)
{
    std::vector<uint32_t> many;
    for (uint32_t i = 12; i > 0; i--)
        many.push_back(0x0A000000 + i);
    many.push_back(INADDR_LOOPBACK);
    std::vector<QVL_IpAddress> list = QVL_IpList(many);
    ASSERT_EQ(10u, list.size());
    EXPECT_EQ("All available", list[0].text);
    EXPECT_EQ("0.0.0.0", list[0].addr);
    EXPECT_EQ("10.0.0.1", list[1].text);
    EXPECT_EQ("10.0.0.9", list[9].addr);

    // The loopback address gets a label for display while addr keeps the dotted form, so text and
    // addr must not be swapped.
    list = QVL_IpList({INADDR_LOOPBACK});
    ASSERT_EQ(2u, list.size());
    EXPECT_EQ("Local only", list[1].text);
    EXPECT_EQ("127.0.0.1", list[1].addr);

    list = QVL_FindIpAddresses();  // this machine has at least its loopback
    EXPECT_EQ("All available", list[0].text);
}

TEST(DnsCheck, Outcomes)
{
    std::vector<QVL_IpAddress> local = QVL_IpList({INADDR_LOOPBACK, 0xC0000207});
    // Replaces the real lookup, so the outcomes need no name server; returning false means the
    // name was not found.
    auto resolver = [](const std::string &name, std::string *addr) {
        if (name == "mine.example")
            *addr = "192.0.2.7";
        else if (name == "far.example")
            *addr = "203.0.113.9";
        else
            return false;
        return true;
    };
    struct {
        const char *name;
        QVL_DnsCheck::Icon icon;
        int text;
        bool ok, cancel;
    } cases[] = {
        {"", QVL_DnsCheck::IconError, 50, false, true},
        {"192.0.2.7", QVL_DnsCheck::IconInformation, 55, true, true},
        {"198.51.100.3", QVL_DnsCheck::IconWarning, 56, true, true},
        {"mine.example", QVL_DnsCheck::IconInformation, 53, true, false},
        {"far.example", QVL_DnsCheck::IconWarning, 54, true, true},
        {"nowhere.invalid", QVL_DnsCheck::IconError, 52, false, true},
    };
    for (auto k : cases) {
        QVL_DnsCheck check = QVL_DnsCheckName(k.name, local, resolver);
        EXPECT_EQ(k.icon, check.icon) << k.name;
        EXPECT_EQ(k.text, check.text) << k.name;
        EXPECT_EQ(k.ok, check.okEnabled) << k.name;
        EXPECT_EQ(k.cancel, check.cancelEnabled) << k.name;
    }
    // A name that needs a lookup is only marked as pending, with both buttons off until there is a
    // result.
    QVL_DnsCheck pending = QVL_DnsCheckStart("mine.example", local);
    EXPECT_TRUE(pending.lookup);
    EXPECT_EQ(51, pending.text);
    EXPECT_FALSE(pending.okEnabled);
    EXPECT_FALSE(pending.cancelEnabled);
    std::string addr;
    // This one uses the system's own resolver, which has to know localhost as an IPv4 address.
    ASSERT_TRUE(QVL_ResolveName("localhost", &addr));
    EXPECT_EQ("127.0.0.1", addr);
}

/* Every keyword the pages (any control, and a control they do not have)
 * and the tray menu use opens a page that is there beside the built
 * programs, at a place the page has. */
TEST(Help, EveryKeywordOpensAPlaceOfAShippedPage)
{
    EXPECT_STREQ("log level", QVL_HelpKeyword(QVL_PAGE_ALERTS, 1011));
    EXPECT_STREQ("dns name", QVL_HelpKeyword(QVL_PAGE_HTTP, 1004));
    EXPECT_STREQ("password", QVL_HelpKeyword(QVL_PAGE_ADMIN, 1016));
    EXPECT_STREQ("connection settings", QVL_HelpKeyword(QVL_PAGE_CONNECTION, 1022));
    EXPECT_EQ("file:///opt/q/help/telephony.html#area_code", QVL_HelpUrl("/opt/q/help", "area code"));
    EXPECT_EQ("index.html", QVL_HelpTopic("no such keyword"));

    // A set, because many controls share a keyword and each needs checking once. Menu item 304 has
    // no keyword, and its null pointer must stay out of the set, as a std::string cannot be made
    // from it.
    std::set<std::string> keywords = {QVL_TrayHelpKeyword(305), QVL_TrayHelpKeyword(306)};
    EXPECT_EQ(nullptr, QVL_TrayHelpKeyword(304));
    for (QVL_PageId page : {QVL_PAGE_ALERTS, QVL_PAGE_CONNECTION, QVL_PAGE_HTTP, QVL_PAGE_ADMIN, QVL_PAGE_TELEPHONY})
        for (int control = 0; control <= 1100; control++)
            keywords.insert(QVL_HelpKeyword(page, control));
    EXPECT_EQ(22u, keywords.size());
    std::set<std::string> pages;
    for (const std::string &keyword : keywords) {
        SCOPED_TRACE(keyword);
        std::string topic = QVL_HelpTopic(keyword.c_str());
        // Unknown keywords lead to index.html, so for all but "Introduction" that topic means the
        // help lacks the keyword.
        if (keyword != "Introduction") {
            EXPECT_NE("index.html", topic) << "a keyword the help does not know";
        }
        // A topic without '#' gives npos here, and substr then returns the whole of it.
        std::string file = topic.substr(0, topic.find('#'));
        std::string text = ReadFile(std::string(QVL_BUILT_HELP_DIR) + "/" + file);
        ASSERT_FALSE(text.empty()) << file;
        EXPECT_NE(std::string::npos, text.find("<title>")) << file;
        if (topic.find('#') != std::string::npos) {
            EXPECT_NE(std::string::npos, text.find("id=\"" + topic.substr(topic.find('#') + 1) + "\""));
        }
        pages.insert(file);
    }
    /* One page per configuration page, the introduction and getting started. */
    EXPECT_EQ(7u, pages.size());
    /* Getting started says how to sign on and where the alert log is. */
    std::string start = ReadFile(std::string(QVL_BUILT_HELP_DIR) + "/getting_started.html");
    EXPECT_NE(std::string::npos, start.find("http://localhost:8080/"));
    // The angle brackets are searched for in escaped form, since the text is raw HTML.
    EXPECT_NE(std::string::npos, start.find("qvl_&lt;date&gt;_&lt;time&gt;.log"));
}

/* The help of the installation where it has one, else the one beside the
 * program. */
TEST_F(Pages, TheHelpIsUnderTheInstallationElseBesideTheProgram)
{
    std::string beside = std::string(ZQ_Program_Dir()) + "/help";
    EXPECT_EQ(beside, QVL_HelpDir());  // no help folder under Install_Dir
    ASSERT_EQ(0, mkdir((install + "/help").c_str(), 0755));
    EXPECT_EQ(install + "/help", QVL_HelpDir());
    // The help folder made above is still there; without the recorded directory it is no longer
    // found.
    DeleteValue("Install_Dir");
    EXPECT_EQ(std::string(ZQ_Program_Dir()) + "/help", QVL_HelpDir());
}

}  // namespace
