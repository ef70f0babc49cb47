/* Passwords in a new user's first hour, through the web interface of
 * "qvl -d" with the default site: every password the pages take signs on
 * (long ones, as password managers make them, and ones with letters beyond
 * ASCII, sent by the browser as UTF-8), a longer one is refused where it is
 * typed; a wrong current password on the Password page keeps the session
 * and delays nothing; a delayed sign-on says so and for how long; an import
 * that brings the administrator's password ends the built-in password's
 * warning; a sign-off makes the browser ask for the credentials again; the
 * administrator password written into the configuration (as the set-up
 * programs do) is taken at the next start; a configured one the user store
 * refuses ends the start with the reason. Forms are found on their pages
 * by what they do (their action and fields) and sent as a browser sends
 * them. */
#include <sys/wait.h>

#include <regex>

#include "qvl_host.h"
#include "zq_service.h"

namespace {

using namespace store_test;
using namespace http_client;

const char kBuiltIn[] = "quarzelpinbow";

/* A form field's value as a browser encodes it (UTF-8, percent-escaped). */
std::string formValue(const std::string &s)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s)
        out += isalnum(c) || c == '-' || c == '.' || c == '_' ? std::string(1, static_cast<char>(c))
                                                              : std::string{'%', hex[c >> 4], hex[c & 15]};
    return out;
}

std::string repeated(const std::string &piece, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; i++)
        out += piece;
    return out;
}

/* A password of 40 characters, as a password manager makes one. */
const std::string kForty = "Vq8#mZ2!rT6@pL0$wX4%nB9^kD3&hF7*jS1(gA5)";
/* A password with letters beyond ASCII and a sign beyond Latin-1. */
const std::string kGruesse = "Gr\xC3\xBC\xC3\x9F" "e-Passwort-1\xE2\x82\xAC";

class QvlFirstHourPasswords : public QvlHost {
protected:
    QvlFirstHourPasswords() : QvlHost(siteStores({})) {}
    void SetUp() override
    {
        QvlHost::SetUp();
        installation("first.db");
        defaultSite();
    }
    /* A new installation: its own database, the administrator's password
     * given (or, empty, the built-in one). */
    void installation(const std::string &file, const std::string &adminPassword = "")
    {
        configure("<database><file type='string' value='" + file + "'/></database>" +
                  (adminPassword.empty() ? ""
                                         : "<users><admin_password type='wstring' value='" + adminPassword +
                                               "'/></users>"));
    }
    /* Fills in the form of the page that posts to the action and sends it
     * as a browser does: every field sent is one the page's form holds,
     * the Referer is the page. */
    std::string submit(const std::string &credentials, const std::string &page, const std::string &action,
                       const std::vector<std::pair<std::string, std::string>> &fields)
    {
        const std::string shown = get(page, credentials);
        EXPECT_TRUE(has(shown, "action='" + action + "'")) << shown;
        std::string form;
        for (const auto &f : fields) {
            EXPECT_TRUE(has(shown, "name='" + f.first + "'")) << f.first << "\n" << shown;
            form += (form.empty() ? "" : "&") + f.first + "=" + formValue(f.second);
        }
        return post(credentials, action, form, "http://127.0.0.1" + page);
    }
    /* The Password page's form for one's own password. */
    std::string ownPassword(const std::string &credentials, const std::string &old, const std::string &fresh)
    {
        return submit(credentials, "/password", "/password",
                      {{"op", "own"}, {"old", old}, {"new", fresh}, {"again", fresh}});
    }
    /* The status code of the home page with the credentials. */
    std::string home(const std::string &credentials) { return code(get("/", credentials)); }
    static std::string cookieOf(const std::string &r)
    {
        const std::string set = header(r, "Set-Cookie");
        return set.empty() ? "" : "Cookie: " + set.substr(0, set.find(';')) + "\r\n";
    }
};

/* Passwords of 40 characters, of the longest length and with letters
 * beyond ASCII, set on the Password page and on the Users page, sign on;
 * one character more is refused where it is typed, with the reason. */
TEST_F(QvlFirstHourPasswords, LongAndNonAsciiPasswordsSetOnThePagesSignOn)
{
    startHost();
    const std::string admin = "Administrator";
    std::string r = get("/");
    EXPECT_EQ(header(r, "WWW-Authenticate"), "Basic realm=\"qvl\", charset=\"UTF-8\"") << r;

    /* The administrator's own password, changed on the Password page. */
    const std::string longest = repeated("\xE2\x82\xAC", 256); /* 256 characters, 768 bytes of UTF-8 */
    const struct {
        const char *name;
        std::string password;
    } own[] = {{"40 characters", kForty}, {"beyond ASCII", kGruesse}, {"the longest", longest}};
    std::string current = kBuiltIn;
    for (const auto &c : own) {
        SCOPED_TRACE(c.name);
        r = ownPassword(basicSignOn(admin, current), current, c.password);
        ASSERT_EQ(message(r), "Your password is changed.") << r << readFile(dir / "host.out");
        EXPECT_EQ(home(basicSignOn(admin, c.password)), "200");
        EXPECT_EQ(home(basicSignOn(admin, current)), "401") << "the old password is gone";
        current = c.password;
        /* A real browser sends it as it does (UTF-8) and is signed on. */
        if (c.password == kGruesse) {
            std::string dom;
            EXPECT_TRUE(browserDom("/", admin + ":" + formValue(kGruesse), &dom)) << readFile(dir / "browser.err");
            EXPECT_TRUE(has(dom, "Signed on as Administrator.")) << dom;
        }
    }
    const std::string changed = basicSignOn(admin, current);
    r = ownPassword(changed, current, longest + "x");
    EXPECT_EQ(message(r), "Not done: the new password is longer than 256 characters") << r;
    EXPECT_EQ(home(changed), "200") << "unchanged";

    /* A second user, made on the Users page with a 40-character password,
     * then given others. */
    r = submit(changed, "/users", "/users",
               {{"op", "add"}, {"name", "carol"}, {"comment", ""}, {"password", kForty}, {"again", kForty}});
    ASSERT_EQ(message(r), "User carol added.") << r;
    EXPECT_EQ(home(basicSignOn("carol", kForty)), "200");
    const struct {
        const char *name;
        std::string password, message;
        bool taken;
    } set[] = {
        {"beyond ASCII", kGruesse, "The password of carol is set.", true},
        {"128 characters beyond the first plane", repeated("\xF0\x9F\x94\x91", 128), "The password of carol is set.",
         true},
        {"one too long", repeated("p", 257), "Not done: the new password is longer than 256 characters", false},
    };
    std::string carol = kForty;
    for (const auto &c : set) {
        SCOPED_TRACE(c.name);
        r = submit(changed, "/users", "/users",
                   {{"op", "password"}, {"name", "carol"}, {"password", c.password}, {"again", c.password}});
        EXPECT_EQ(message(r, "message|result"), c.message) << r;
        if (c.taken)
            carol = c.password;
        EXPECT_EQ(home(basicSignOn("carol", carol)), "200");
    }
    /* The Password page sets another user's password the same way. */
    r = submit(changed, "/password", "/password",
               {{"op", "user"}, {"user", "carol"}, {"new", kGruesse}, {"again", kGruesse}});
    EXPECT_EQ(message(r), "The password of carol is set.") << r;
    r = get("/", basicSignOn("carol", kGruesse));
    EXPECT_EQ(code(r), "200");
    EXPECT_TRUE(has(r, "Signed on as carol.")) << r;
    stopHost();
}

/* A wrong current password on the Password page leaves the session signed
 * on as it was and counts as a failed sign-on of the name: after five, the
 * page checks none until the delay has passed, and says so, and sign-ons
 * from the same address are delayed too. */
TEST_F(QvlFirstHourPasswords, AWrongCurrentPasswordKeepsTheSessionAndIsCounted)
{
    startHost();
    const std::string admin = basicSignOn("Administrator", kBuiltIn);
    std::string r = get("/password", admin);
    ASSERT_EQ(code(r), "200");
    const std::string cookie = cookieOf(r);
    ASSERT_FALSE(cookie.empty()) << r;
    const char kDelayed[] = "Not done: the current password is not checked now: after repeated failed attempts, "
                            "try again in ";
    for (int i = 0; i < 7; i++) {
        SCOPED_TRACE(i);
        r = submit(cookie, "/password", "/password",
                   {{"op", "own"}, {"old", "typo-" + std::to_string(i)}, {"new", kForty}, {"again", kForty}});
        if (i < 5)
            EXPECT_EQ(message(r), "Not done: the current password is wrong") << r;
        else
            EXPECT_EQ(message(r).rfind(kDelayed, 0), 0u) << r;
        EXPECT_TRUE(has(r, "id='own'")) << "the form is there again\n" << r;
        EXPECT_EQ(code(get("/", cookie)), "200") << "the session is still signed on";
    }
    EXPECT_EQ(home(admin), "429") << "a new sign-on from the same address is delayed";
    r = ownPassword(cookie, kBuiltIn, kForty);
    EXPECT_EQ(message(r).rfind(kDelayed, 0), 0u) << "the right one is not checked either\n" << r;
    EXPECT_EQ(code(get("/", cookie)), "200");
    stopHost();
}

/* While sign-ons from an address are delayed after failures, the right
 * password gets a page that says so and for how long, and a Retry-After
 * header. */
TEST_F(QvlFirstHourPasswords, ADelayedSignOnSaysSoAndForHowLong)
{
    startHost();
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(home(basicSignOn("Administrator", "guess-" + std::to_string(i))), "401");
    const std::string r = get("/", basicSignOn("Administrator", kBuiltIn));
    EXPECT_EQ(code(r), "429") << r;
    const std::string retry = header(r, "Retry-After");
    ASSERT_TRUE(std::regex_match(retry, std::regex("\\d+"))) << r;
    EXPECT_GT(std::stoi(retry), 0);
    EXPECT_LE(std::stoi(retry), 60);
    EXPECT_TRUE(std::regex_search(message(r), std::regex("^Sign-on is delayed after repeated failed attempts: try "
                                                         "again in \\d+ seconds?\\.$")))
        << r;
    EXPECT_EQ(header(r, "WWW-Authenticate"), "") << "the page is shown, not a new password dialog";
    stopHost();
}

/* The import brings the administrator's password of the installation the
 * document comes from: the session that imported no longer warns of the
 * built-in password. */
TEST_F(QvlFirstHourPasswords, AnImportThatBringsThePasswordEndsTheBuiltInPasswordsWarning)
{
    startHost();
    std::string r = ownPassword(basicSignOn("Administrator", kBuiltIn), kBuiltIn, kForty);
    ASSERT_EQ(message(r), "Your password is changed.") << r;
    r = get("/admin/users/export", basicSignOn("Administrator", kForty));
    ASSERT_EQ(code(r), "200") << r;
    const std::string document = body(r);
    stopHost();

    installation("second.db");
    alertsToStandardError();
    startHost();
    r = get("/admin/users", basicSignOn("Administrator", kBuiltIn));
    EXPECT_TRUE(has(r, "id='builtin-password'")) << r;
    ASSERT_TRUE(has(r, "action='/admin/users/import'") && has(r, "name='doc'")) << r;
    const std::string cookie = cookieOf(r);
    ASSERT_FALSE(cookie.empty());
    const std::string form = "--XyZ\r\nContent-Disposition: form-data; name=\"doc\"; filename=\"quelvane.xml\"\r\n"
                             "Content-Type: text/xml\r\n\r\n" +
                             document + "\r\n--XyZ--\r\n";
    r = postBody(cookie, "/admin/users/import", "multipart/form-data; boundary=XyZ", form,
                 "http://127.0.0.1/admin/users");
    ASSERT_EQ(code(r), "200") << r;
    EXPECT_FALSE(has(r, "builtin-password")) << r;
    const std::string next = cookieOf(r).empty() ? cookie : cookieOf(r);
    for (const char *path : {"/", "/password"}) {
        r = get(path, next);
        if (code(r) == "200") {
            EXPECT_FALSE(has(r, "builtin-password")) << path << "\n" << r;
        }
    }
    EXPECT_EQ(home(basicSignOn("Administrator", kForty)), "200");
    EXPECT_FALSE(has(get("/", basicSignOn("Administrator", kForty)), "builtin-password"));
    EXPECT_EQ(home(basicSignOn("Administrator", kBuiltIn)), "401");
    stopHost();
}

/* After "Sign off" the browser's remembered credentials do not sign the
 * session on again: the next request that brings them is answered 401 with
 * the challenge (the browser asks again), and the credentials given then
 * sign on. The page says what else ends the sign-on. */
TEST_F(QvlFirstHourPasswords, SignOffMakesTheBrowserAskAgain)
{
    startHost();
    const std::string admin = basicSignOn("Administrator", kBuiltIn);
    for (bool preemptive : {true, false}) {
        SCOPED_TRACE(preemptive ? "the browser sends its credentials with every request"
                                : "the browser sends them after a 401");
        std::string r = get("/", admin);
        ASSERT_EQ(code(r), "200");
        std::string cookie = cookieOf(r);
        ASSERT_FALSE(cookie.empty());
        r = get("/", cookie);
        EXPECT_TRUE(has(r, "action='/signoff'")) << r;
        r = post(cookie + admin, "/signoff", "", "http://127.0.0.1/");
        EXPECT_EQ(message(r), "You are signed off.") << r;
        EXPECT_TRUE(has(r, "close the browser as well")) << r;
        /* The style sheet of the page needs no sign-on: it changes
         * nothing. */
        EXPECT_EQ(code(get("/site.css", cookie + admin)), "200");
        if (!preemptive) {
            r = get("/", cookie);
            EXPECT_EQ(code(r), "401");
        }
        /* The remembered credentials: asked again. */
        r = get("/", cookie + admin);
        EXPECT_EQ(code(r), "401") << r;
        EXPECT_EQ(header(r, "WWW-Authenticate"), "Basic realm=\"qvl\", charset=\"UTF-8\"");
        /* The credentials typed into the dialog sign on. */
        r = get("/", cookie + admin);
        EXPECT_EQ(code(r), "200") << r;
        EXPECT_TRUE(has(r, "Signed on as Administrator.")) << r;
    }
    stopHost();
}

/* The set-up programs write a new administrator password into the
 * configuration while the service runs and restart it: the file is not
 * written over when the service stops, and the password is the
 * administrator's after the start; one changed on the Password page since
 * stays while the configuration's stays as it was. */
TEST_F(QvlFirstHourPasswords, TheConfiguredAdministratorPasswordIsTakenAtTheNextStart)
{
    installation("first.db", "First-pass-1");
    alertsToStandardError();
    startHost();
    EXPECT_EQ(home(basicSignOn("Administrator", "First-pass-1")), "200");
    /* As the programs save it: a new file renamed over the old one. */
    std::string cfg = readFile(dir / "qvl.cfg");
    const std::regex configured("<admin_password type='wstring' value='[^']*'/>");
    ASSERT_TRUE(std::regex_search(cfg, configured)) << cfg;
    cfg = std::regex_replace(cfg, configured, "<admin_password type='wstring' value='Second-pass-2'/>");
    std::ofstream(dir / "qvl.cfg.new") << cfg;
    fs::rename(dir / "qvl.cfg.new", dir / "qvl.cfg");
    stopHost();
    EXPECT_EQ(readFile(dir / "qvl.cfg"), cfg) << "the service did not write over the programs' file";

    startHost();
    EXPECT_EQ(home(basicSignOn("Administrator", "Second-pass-2")), "200") << readFile(dir / "host.out");
    EXPECT_EQ(home(basicSignOn("Administrator", "First-pass-1")), "401");
    std::string r = ownPassword(basicSignOn("Administrator", "Second-pass-2"), "Second-pass-2", "Third-pass-3");
    EXPECT_EQ(message(r), "Your password is changed.") << r;
    stopHost();
    startHost();
    EXPECT_EQ(home(basicSignOn("Administrator", "Third-pass-3")), "200") << "the page's change stays";
    EXPECT_EQ(home(basicSignOn("Administrator", "Second-pass-2")), "401");
    stopHost();
}

/* An administrator password the user store refuses (longer than any it
 * takes) ends the start: "qvl -d" says why, without the password, and
 * exits with 1 instead of running on with no one able to sign on. */
TEST_F(QvlFirstHourPasswords, ARefusedConfiguredPasswordEndsTheStartWithTheReason)
{
    const std::string tooLong = repeated("p", 257);
    installation("first.db", tooLong);
    alertsToStandardError();
    const pid_t child = fork();
    if (child == 0) {
        int out = open((dir / "host.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(out, 1);
        dup2(out, 2);
        unsetenv("INVOCATION_ID");
        unsetenv("NOTIFY_SOCKET");
        setenv("QVL_REGISTRY", (dir / "registry.xml").c_str(), 1);
        execl((dir / "qvl").c_str(), "qvl", "-d", "-c", (dir / "qvl.cfg").c_str(), nullptr);
        _exit(127);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kPatience);
    pid_t ended = 0;
    while ((ended = waitpid(child, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (ended == 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        FAIL() << "qvl -d runs on\n" << readFile(dir / "host.out");
    }
    const std::string out = readFile(dir / "host.out");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << status << "\n" << out;
    EXPECT_TRUE(has(out, ": the engine could not start: ")) << out;
    EXPECT_TRUE(has(out, "/module/users/admin_password")) << out;
    EXPECT_FALSE(has(out, tooLong)) << "no password on the console";
    EXPECT_FALSE(has(out, "listens on")) << out;
}

/* The service as the set-up programs start it where systemd does not run
 * (from its record): it counts as running only once the engine has started,
 * and one whose start fails is never running, so that the start dialog
 * never says that it runs. */
TEST_F(QvlFirstHourPasswords, AServiceRunsOnlyOnceItHasStarted)
{
    const fs::path units = dir / "units";
    fs::create_directories(units);
    setenv(ZQ_SVC_RECORD_ENV, "1", 1);
    setenv(ZQ_SVC_UNIT_DIR_ENV, units.c_str(), 1);
    setenv("QVL_REGISTRY", (dir / "registry.xml").c_str(), 1);
    ZQ_OS_ServiceManager *manager = nullptr;
    ASSERT_EQ(ZQ_OS_ServiceManagerOpen(&manager), 0);
    const std::string program = (dir / "qvl").string();
    ZQ_OS_ServiceConfig config = {"QVL",         "Quelvane", program.c_str(), ZQ_SERVICE_WIN32_OWN_PROCESS,
                                  ZQ_SERVICE_DEMAND_START, ZQ_SERVICE_ERROR_NORMAL, nullptr};
    ZQ_OS_Service *service = nullptr;
    ASSERT_EQ(ZQ_OS_ServiceCreate(manager, &config, &service), 0);
    const std::string cfg = (dir / "qvl.cfg").string();
    const char *const args[] = {"-q", "-c", cfg.c_str()};
    const auto state = [&] {
        ZQ_OS_ServiceStatus status;
        EXPECT_EQ(ZQ_OS_ServiceQueryStatus(service, &status), 0);
        return status.currentState;
    };
    /* Looks at the state until it is the one awaited; false when another
     * that may not come first came, or the time is up. */
    const auto until = [&](uint32_t awaited, uint32_t never) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kPatience);
        for (uint32_t now; (now = state()) != awaited;) {
            if (now == never || std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    };

    /* A start that fails: starting, then stopped, never running. */
    installation("first.db", repeated("p", 257));
    ASSERT_EQ(ZQ_OS_ServiceStart(service, 3, args), 0);
    EXPECT_TRUE(until(ZQ_SERVICE_STOPPED, ZQ_SERVICE_RUNNING)) << "said to run";

    /* A start that succeeds: running once the engine answers. */
    installation("first.db");
    ASSERT_EQ(ZQ_OS_ServiceStart(service, 3, args), 0);
    ASSERT_TRUE(until(ZQ_SERVICE_RUNNING, ZQ_SERVICE_STOPPED)) << "ended";
    const int fd = http_client::connectTo(port);
    EXPECT_GE(fd, 0) << "running before it listens";
    if (fd >= 0)
        close(fd);
    ZQ_OS_ServiceStatus status;
    ASSERT_EQ(ZQ_OS_ServiceControl(service, ZQ_SERVICE_CONTROL_STOP, &status), 0);
    EXPECT_TRUE(until(ZQ_SERVICE_STOPPED, 0));
    EXPECT_EQ(ZQ_OS_ServiceDelete(service), 0);
    ZQ_OS_ServiceClose(service);
    ZQ_OS_ServiceManagerClose(manager);
    unsetenv(ZQ_SVC_RECORD_ENV);
    unsetenv(ZQ_SVC_UNIT_DIR_ENV);
}

}  // namespace
