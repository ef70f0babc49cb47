/*
 * Checks the parts behind the tray icon: the menus, icons and texts for each state, the telling
 * apart of clicks, the polling of the service, the address to open, the lock that keeps it to one
 * instance, and the service record. The first tests call plain functions with a state and compare
 * the result. Those on TrayEnv need the environment of CommonEnv, as they set stored values and
 * write files. The last two work with real processes, and so wait for a sign from the other side
 * before they check anything.
 */
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common_env.h"
#include "fake_service_layer.h"
#include "qvl_tray.h"
#include "zq_service.h"

namespace {

// Writes a menu as one line: the number and label of each item, "~" between them if it is
// disabled, and "-" for a separator, which has id 0. A disabled Open reads "301~Open ".
std::string Ids(const std::vector<QVL_MenuItem> &menu)
{
    std::string s;
    for (const auto &m : menu)
        s += (m.id == 0 ? std::string("-") : std::to_string(m.id) + (m.enabled ? "" : "~") + m.label) + " ";
    return s;
}

// Open is enabled only while the service runs. Item 303 offers the opposite of the state, and in a
// pending state shows that state and is disabled. Without the first argument set, Configure, Start
// and the separators are left out.
TEST(Tray, MenusIconsAndTips)
{
    EXPECT_EQ("301~Open - 302Configure 303Start - 306Getting Started 305Help 304Exit ",
              Ids(QVL_TrayMenu(true, ZQ_SERVICE_STOPPED)));
    EXPECT_EQ("301Open - 302Configure 303Stop - 306Getting Started 305Help 304Exit ",
              Ids(QVL_TrayMenu(true, ZQ_SERVICE_RUNNING)));
    EXPECT_EQ("301~Open - 302Configure 303~Start Pending - 306Getting Started 305Help 304Exit ",
              Ids(QVL_TrayMenu(true, ZQ_SERVICE_START_PENDING)));
    EXPECT_EQ("301~Open 306Getting Started 305Help 304Exit ", Ids(QVL_TrayMenu(false, ZQ_SERVICE_STOPPED)));
    EXPECT_EQ("301Open 306Getting Started 305Help 304Exit ", Ids(QVL_TrayMenu(false, ZQ_SERVICE_RUNNING)));

    EXPECT_EQ(103, QVL_TrayIcon(ZQ_SERVICE_STOPPED));
    EXPECT_EQ(102, QVL_TrayIcon(ZQ_SERVICE_RUNNING));
    EXPECT_EQ(101, QVL_TrayIcon(ZQ_SERVICE_STOP_PENDING));
    EXPECT_EQ("Quelvane: Stopped", QVL_TrayTip(1));
    EXPECT_EQ("Quelvane: Paused", QVL_TrayTip(7));
    // 0 and 8 lie just outside the known states 1 to 7 and must give a text all the same.
    EXPECT_EQ("Quelvane: Unknown", QVL_TrayTip(0));
    EXPECT_EQ("Quelvane: Unknown", QVL_TrayTip(8));
}

/* The application indicator: its icon, description and title follow the
 * state; its menu is made once and changed in place, so every state gives
 * the same items in the same order, Open (its middle-click action) among
 * them. */
TEST(Tray, IndicatorTextsAndMenu)
{
    struct {
        uint32_t state;
        const char *icon, *text;
    } looks[] = {{ZQ_SERVICE_STOPPED, "qvl-stopped", "Quelvane: Stopped"},
                 {ZQ_SERVICE_RUNNING, "qvl-running", "Quelvane: Running"},
                 {ZQ_SERVICE_START_PENDING, "qvl-pending", "Quelvane: Start Pending"},
                 {ZQ_SERVICE_STOP_PENDING, "qvl-pending", "Quelvane: Stop Pending"},
                 {0, "qvl-pending", "Quelvane: Unknown"}};
    for (const auto &l : looks) {
        QVL_IndicatorLook look = QVL_IndicatorLookOf(l.state);
        EXPECT_EQ(l.icon, look.iconName) << l.state;
        EXPECT_EQ(l.text, look.description) << l.state;
        EXPECT_EQ(l.text, look.title) << l.state;
    }
    EXPECT_STREQ("qvl-pending", QVL_IndicatorIconName(101));
    EXPECT_STREQ("qvl-running", QVL_IndicatorIconName(102));
    EXPECT_STREQ("qvl-stopped", QVL_IndicatorIconName(103));

    // Only the numbers are compared. Labels and enabling may change with the state, but a menu
    // changed in place cannot gain, lose or move items.
    auto ids = [](const std::vector<QVL_MenuItem> &menu) {
        std::vector<int> out;
        for (const auto &m : menu)
            out.push_back(m.id);
        return out;
    };
    for (bool admin : {true, false}) {
        std::vector<int> first = ids(QVL_TrayMenu(admin, ZQ_SERVICE_STOPPED));
        EXPECT_EQ(first[0], 301);
        // Runs one past the known states on both sides, so an unknown state keeps the same items
        // too.
        for (uint32_t state = 0; state <= 8; state++)
            EXPECT_EQ(first, ids(QVL_TrayMenu(admin, state))) << state;
    }
    EXPECT_STREQ("Introduction", QVL_TrayHelpKeyword(305));
    EXPECT_STREQ("Getting Started", QVL_TrayHelpKeyword(306));
}

/* The events of the status icon in the order the toolkit sends them: a
 * double click is press, release, press, double press, release. */
TEST(Tray, OneClickShowsTheMenuADoubleClickDoesNot)
{
    QVL_TrayClicks clicks;
    // A release only arms the menu; the tick after it shows it, once. This wait leaves time for a
    // double click to call the menu off.
    clicks.LeftUp();
    EXPECT_TRUE(clicks.Tick());
    EXPECT_FALSE(clicks.Tick());

    clicks.LeftUp();
    clicks.DoubleClick();
    clicks.LeftUp();  // the release of the double click's second press
    EXPECT_FALSE(clicks.Tick());
    EXPECT_FALSE(clicks.Tick());
    /* Its release came after the tick: still no menu. */
    clicks.LeftUp();
    clicks.DoubleClick();
    // The tick comes between the double press and its release. That late release must still be
    // taken as part of the double click and not arm the menu.
    EXPECT_FALSE(clicks.Tick());
    clicks.LeftUp();
    EXPECT_FALSE(clicks.Tick());
    /* The next single click shows the menu again. */
    clicks.LeftUp();
    EXPECT_TRUE(clicks.Tick());

    clicks.LeftUp();
    // A second release before the tick calls the menu off even when no double click was reported,
    // and so does a right click below.
    clicks.LeftUp();
    EXPECT_FALSE(clicks.Tick());
    clicks.LeftUp();
    clicks.RightUp();
    EXPECT_FALSE(clicks.Tick());
}

class TrayEnv : public CommonEnv {};

TEST_F(TrayEnv, StatePollAndStatusCommand)
{
    FakeServiceLayer services;
    services.States({ZQ_SERVICE_STOPPED, ZQ_SERVICE_STOPPED, ZQ_SERVICE_START_PENDING, ZQ_SERVICE_RUNNING});
    QVL_TrayState tray(services);
    ASSERT_TRUE(tray.Open(true));
    // Poll tells whether the state changed. The first one counts as a change because no state was
    // known before; the second sees Stopped again and returns false.
    EXPECT_TRUE(tray.Poll());
    EXPECT_EQ(ZQ_SERVICE_STOPPED, tray.State());
    EXPECT_FALSE(tray.Poll());
    SetValue("ConfigFile", "/q/cfg/config_02.xml");
    // Status on a stopped service starts it with the configured file and polls at once, which
    // takes StartPending from the list.
    EXPECT_TRUE(tray.Status());
    EXPECT_EQ(ZQ_SERVICE_START_PENDING, tray.State());
    EXPECT_NE(std::string::npos, services.log.find("start -c /q/cfg/config_02.xml\n"));
    EXPECT_TRUE(tray.Poll());
    EXPECT_EQ(ZQ_SERVICE_RUNNING, tray.State());
    // A query that fails gives state 0, shown as Unknown, and not the last known state.
    services.queryError = EIO;
    EXPECT_TRUE(tray.Poll());
    EXPECT_EQ(0u, tray.State());

    FakeServiceLayer none;
    none.exists = false;
    QVL_TrayState user(none);
    EXPECT_FALSE(user.Open(false));
    /* Why, and what to do. */
    EXPECT_EQ("Could not access the Quelvane service!\n\nThe service is not installed. " QVL_INSTALL_HINT, user.Error());
    FakeServiceLayer refusing;
    refusing.openError = EACCES;
    QVL_TrayState other(refusing);
    EXPECT_FALSE(other.Open(false));
    EXPECT_EQ("Could not access the Quelvane service!\n\nPermission denied.", other.Error());
}

TEST_F(TrayEnv, UrlAndStartupNote)
{
    // The address is usable in every case, with port 8080 when the configuration gives none. The
    // error text alone tells whether something is wrong. It is cleared before each call so that a
    // text from the call before cannot pass for a new one.
    std::string error;
    EXPECT_EQ("http://localhost:8080", QVL_TrayUrl(&error));
    EXPECT_EQ("The Quelvane was not properly installed!", error);
    SetValue("ConfigFile", dir / "qvl.cfg");  // installed, not made yet: the service's defaults
    error.clear();
    EXPECT_EQ("http://localhost:8080", QVL_TrayUrl(&error));
    EXPECT_EQ("", error);
    SetValue("ConfigFile", dir / "broken.xml");
    WriteFile(dir / "broken.xml", "<configuration><engine>");
    error.clear();
    EXPECT_EQ("http://localhost:8080", QVL_TrayUrl(&error));
    EXPECT_EQ("Configuration file is corrupt!", error);
    WriteFile(dir / "good.xml", "<?xml version='1.0' encoding='UTF-8' ?>\n<configuration><engine><http>"
                                "<listen_port type='int' value='8181'/></http></engine></configuration>\n");
    SetValue("ConfigFile", dir / "good.xml");
    error.clear();
    EXPECT_EQ("http://localhost:8181", QVL_TrayUrl(&error));
    EXPECT_EQ("", error);
    // Reading the port must not leave a configuration loaded in the program.
    EXPECT_EQ(nullptr, QVL_Config());

    // Nothing has been stored yet, so this is the default: the dialog is shown.
    EXPECT_TRUE(QVL_DialogOnStartupQuery());
    ASSERT_TRUE(QVL_DialogOnStartupSet(false));
    EXPECT_FALSE(QVL_DialogOnStartupQuery());
    ASSERT_TRUE(QVL_DialogOnStartupSet(true));
    EXPECT_TRUE(QVL_DialogOnStartupQuery());
}

TEST_F(TrayEnv, OneInstanceAndTheRemoversClose)
{
    std::string lock = dir / "qvl_cpr.lock";
    EXPECT_EQ(0, QVL_TrayPid(lock));
    // The child sends one byte once it has tried for the lock. The parent's read blocks until
    // then, so its checks cannot run before the lock is held.
    int ready[2];
    ASSERT_EQ(0, pipe(ready));
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        char c = QVL_SingleInstance(lock) == 1 ? '1' : '0';
        (void)!write(ready[1], &c, 1);
        // Keeps the child alive, and the lock with it, until the signal ends it.
        pause();
        _exit(0);
    }
    char c = 0;
    ASSERT_EQ(1, read(ready[0], &c, 1));
    ASSERT_EQ('1', c);
    EXPECT_EQ(0, QVL_SingleInstance(lock));  // a second instance
    EXPECT_EQ(child, QVL_TrayPid(lock));
    EXPECT_TRUE(QVL_TrayClose(lock));
    int status = 0;
    // Waiting for the child makes sure that it is gone and its lock with it; only then must the
    // lock read as free.
    ASSERT_EQ(child, waitpid(child, &status, 0));
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(0, QVL_TrayPid(lock));
    EXPECT_FALSE(QVL_TrayClose(lock));
    close(ready[0]);
    close(ready[1]);
}

/* The service record where systemd does not run: a real process started
 * detached, its state from its life (starting until it says it has
 * started), stopped by SIGTERM. */
TEST_F(TrayEnv, TheServiceRecordRunsAndStopsAProcess)
{
    // The environment is shared by every test of the process, so the variable is taken back at the
    // end.
    setenv(ZQ_SVC_RECORD_ENV, "1", 1);
    std::string program = dir / "service.sh";
    std::string argsFile = dir / "args";
    std::string goFile = dir / "go";
    // The script writes down its arguments, then holds back until the go file exists. Only then
    // does it report its start, as its process id and field 22 of its stat line, the time the
    // process started. The sleeps are short because a shell runs a trap only after the current
    // command has ended.
    WriteFile(program, "#!/bin/sh\necho \"$@\" > '" + argsFile + "'\ntrap 'exit 0' TERM\n"
                       "while [ ! -e '" + goFile + "' ]; do sleep 0.05; done\n"
                       "echo \"$$ $(cut -d' ' -f22 /proc/$$/stat)\" > \"$" ZQ_SVC_RECORD_STARTED_ENV "\"\n"
                       "while :; do sleep 0.05; done\n");
    chmod(program.c_str(), 0755);
    QVL_OsServiceLayer services;
    ASSERT_EQ(ENOENT, services.Open());
    ASSERT_EQ(0, services.Create(program, ZQ_SERVICE_DEMAND_START));
    uint32_t state = 0;
    ASSERT_EQ(0, services.Query(&state));
    EXPECT_EQ(ZQ_SERVICE_STOPPED, state);
    // Nothing runs yet, so there is no process to stop.
    EXPECT_EQ(ESRCH, services.Stop());
    ASSERT_EQ(0, services.Start({"-c", "/q/config 01.xml"}));
    ASSERT_EQ(0, services.Query(&state));
    EXPECT_EQ(ZQ_SERVICE_START_PENDING, state);
    // A start still pending counts as running, so no second process may be started.
    EXPECT_EQ(EALREADY, services.Start({}));
    // Waits up to 2000 times 5 ms, about ten seconds, and goes on as soon as the file has content.
    for (int i = 0; i < 2000 && ReadFile(argsFile).empty(); i++)
        usleep(5000);
    EXPECT_EQ("-d -c /q/config 01.xml\n", ReadFile(argsFile));
    // The arguments are there, so the script is alive, but it has not reported its start. Being
    // alive alone must not count as running.
    ASSERT_EQ(0, services.Query(&state));
    EXPECT_EQ(ZQ_SERVICE_START_PENDING, state) << "not started yet";
    WriteFile(goFile, "");
    for (int i = 0; i < 2000 && services.Query(&state) == 0 && state != ZQ_SERVICE_RUNNING; i++)
        usleep(5000);
    EXPECT_EQ(ZQ_SERVICE_RUNNING, state);
    ASSERT_EQ(0, services.Stop());
    // Until the process has ended, StopPending is the only state allowed: it must not fall back to
    // Running.
    for (int i = 0; i < 2000 && services.Query(&state) == 0 && state != ZQ_SERVICE_STOPPED; i++) {
        EXPECT_EQ(ZQ_SERVICE_STOP_PENDING, state);
        usleep(5000);
    }
    EXPECT_EQ(ZQ_SERVICE_STOPPED, state);
    ASSERT_EQ(0, services.Delete());
    services.Close();
    EXPECT_EQ(ENOENT, services.Open());
    unsetenv(ZQ_SVC_RECORD_ENV);
}

}  // namespace
