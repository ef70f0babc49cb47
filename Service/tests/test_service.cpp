#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "zq_service.h"

namespace {

class ServiceTest : public StoreEnv {
public:
    void SetUp() override
    {
        StoreEnv::SetUp();
        ASSERT_EQ(0, ZQ_OS_ServiceManagerOpen(&manager));
    }
    void TearDown() override
    {
        ZQ_OS_ServiceManagerClose(manager);
        StoreEnv::TearDown();
    }
    ZQ_OS_ServiceConfig Config(uint32_t startType, const char *path = "/opt/quelvane/qvl")
    {
        ZQ_OS_ServiceConfig c = {};
        c.name = "QVL";
        c.displayName = "Quelvane";
        c.binaryPath = path;
        c.serviceType = ZQ_SERVICE_WIN32_OWN_PROCESS;
        c.startType = startType;
        c.errorControl = ZQ_SERVICE_ERROR_NORMAL;
        return c;
    }
    int Install(uint32_t startType, const char *path = "/opt/quelvane/qvl")
    {
        ZQ_OS_ServiceConfig c = Config(startType, path);
        ZQ_OS_Service *s = nullptr;
        int err = ZQ_OS_ServiceCreate(manager, &c, &s);
        EXPECT_EQ(err == 0, s != nullptr);
        ZQ_OS_ServiceClose(s);
        return err;
    }
    ZQ_OS_Service *Open()
    {
        ZQ_OS_Service *s = nullptr;
        EXPECT_EQ(0, ZQ_OS_ServiceOpen(manager, "QVL", &s));
        return s;
    }
    ZQ_OS_ServiceManager *manager = nullptr;
};

TEST_F(ServiceTest, CreateWritesTheUnitAndReloads)
{
    ASSERT_EQ(0, Install(ZQ_SERVICE_DEMAND_START));
    EXPECT_EQ("[Unit]\nDescription=Quelvane\n\n[Service]\nType=notify\nExecStart=/opt/quelvane/qvl\n"
              "Restart=no\n\n[Install]\nWantedBy=multi-user.target\n",
              ReadFile(units + "/qvl.service"));
    EXPECT_EQ("daemon-reload\n", Calls());  // manual start: not enabled

    EXPECT_EQ(EEXIST, Install(ZQ_SERVICE_AUTO_START));
    EXPECT_EQ("daemon-reload\n", Calls());
}

TEST_F(ServiceTest, AutomaticStartEnablesTheUnit)
{
    ZQ_OS_ServiceConfig c = Config(ZQ_SERVICE_AUTO_START);
    c.environment = "QVL_REGISTRY=/srv/q w/registry.xml";
    ZQ_OS_Service *s = nullptr;
    ASSERT_EQ(0, ZQ_OS_ServiceCreate(manager, &c, &s));
    ZQ_OS_ServiceClose(s);
    EXPECT_EQ("daemon-reload\nenable qvl.service\n", Calls());
    EXPECT_NE(std::string::npos,
              ReadFile(units + "/qvl.service").find("\nEnvironment=\"QVL_REGISTRY=/srv/q w/registry.xml\"\n"));
}

TEST_F(ServiceTest, AFailingSystemctlLeavesNoUnit)
{
    for (const char *verb : {"daemon-reload", "enable"}) {
        WriteFile(dir / "fail", std::string(verb) + "\n");
        EXPECT_EQ(EIO, Install(ZQ_SERVICE_AUTO_START)) << verb;
        EXPECT_FALSE(Exists(units + "/qvl.service")) << verb;
    }
    setenv("QVL_SYSTEMCTL", (dir / "missing").c_str(), 1);
    EXPECT_EQ(ENOENT, Install(ZQ_SERVICE_DEMAND_START));
    EXPECT_FALSE(Exists(units + "/qvl.service"));
}

TEST_F(ServiceTest, WithoutAUnitDirectoryNoManager)
{
    setenv("QVL_SYSTEMD_DIR", (dir / "none").c_str(), 1);
    ZQ_OS_ServiceManager *m = nullptr;
    EXPECT_EQ(ENOENT, ZQ_OS_ServiceManagerOpen(&m));
    EXPECT_EQ(nullptr, m);
    EXPECT_EQ("", Calls());
}

TEST_F(ServiceTest, UnitWordsAreQuotedWhereNeeded)
{
    ASSERT_EQ(0, Install(ZQ_SERVICE_DEMAND_START, "/opt/my \"q\" 100%/qvl"));
    std::string unit = ReadFile(units + "/qvl.service");
    EXPECT_NE(std::string::npos, unit.find("\nExecStart=\"/opt/my \\\"q\\\" 100%%/qvl\"\n")) << unit;
}

TEST_F(ServiceTest, BadConfigurationsAreRefusedAndLeaveNothing)
{
    ZQ_OS_Service *s = nullptr;
    ZQ_OS_ServiceConfig c = Config(ZQ_SERVICE_DEMAND_START, "qvl");  // not absolute
    EXPECT_EQ(EINVAL, ZQ_OS_ServiceCreate(manager, &c, &s));
    c = Config(ZQ_SERVICE_DEMAND_START, "/opt/q\nExecStartPre=/bin/evil");
    EXPECT_EQ(EINVAL, ZQ_OS_ServiceCreate(manager, &c, &s));
    EXPECT_EQ(ENOENT, ZQ_OS_ServiceOpen(manager, "QVL", &s));
    EXPECT_FALSE(Exists(units + "/qvl.service"));
    for (const char *name : {"", "a/b", "../x", "a b"}) {
        c = Config(ZQ_SERVICE_DEMAND_START);
        c.name = name;
        EXPECT_EQ(EINVAL, ZQ_OS_ServiceCreate(manager, &c, &s)) << name;
    }
    EXPECT_EQ("", Calls());
}

TEST_F(ServiceTest, TheUnitStateIsTheServiceState)
{
    ASSERT_EQ(0, Install(ZQ_SERVICE_DEMAND_START));
    ZQ_OS_Service *s = Open();
    const struct {
        const char *state;
        uint32_t expected;
    } cases[] = {{"active", ZQ_SERVICE_RUNNING},          {"reloading", ZQ_SERVICE_RUNNING},
                 {"activating", ZQ_SERVICE_START_PENDING}, {"deactivating", ZQ_SERVICE_STOP_PENDING},
                 {"inactive", ZQ_SERVICE_STOPPED},         {"failed", ZQ_SERVICE_STOPPED}};
    for (const auto &c : cases) {
        States(std::string(c.state) + "\n");
        ZQ_OS_ServiceStatus status;
        ASSERT_EQ(0, ZQ_OS_ServiceQueryStatus(s, &status)) << c.state;
        EXPECT_EQ(c.expected, status.currentState) << c.state;
    }
    /* No answer at all is an error. */
    setenv("QVL_SYSTEMCTL", "/bin/false", 1);
    ZQ_OS_ServiceStatus status;
    EXPECT_EQ(EIO, ZQ_OS_ServiceQueryStatus(s, &status));
    ZQ_OS_ServiceClose(s);
}

TEST_F(ServiceTest, StopGoesToARunningServiceOnly)
{
    ASSERT_EQ(0, Install(ZQ_SERVICE_DEMAND_START));
    ZQ_OS_Service *s = Open();
    ZQ_OS_ServiceStatus status;
    States("inactive\n");
    EXPECT_EQ(ESRCH, ZQ_OS_ServiceControl(s, ZQ_SERVICE_CONTROL_STOP, &status));
    States("activating\n");
    EXPECT_EQ(EBUSY, ZQ_OS_ServiceControl(s, ZQ_SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(ZQ_SERVICE_START_PENDING, status.currentState);
    EXPECT_EQ(0, ZQ_OS_ServiceControl(s, ZQ_SERVICE_CONTROL_INTERROGATE, &status));
    EXPECT_EQ(std::string::npos, Calls().find("stop"));

    States("active\ndeactivating\n");
    EXPECT_EQ(0, ZQ_OS_ServiceControl(s, ZQ_SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(ZQ_SERVICE_STOP_PENDING, status.currentState);
    EXPECT_NE(std::string::npos, Calls().find("\nis-active qvl.service\nstop --no-block qvl.service\n"
                                              "is-active qvl.service\n"));
    EXPECT_EQ(EINVAL, ZQ_OS_ServiceControl(s, 2, &status));
    ZQ_OS_ServiceClose(s);
}

TEST_F(ServiceTest, StartGoesToAStoppedUnitAndTheStartTypeEnablesIt)
{
    ASSERT_EQ(0, Install(ZQ_SERVICE_DEMAND_START));
    ZQ_OS_Service *s = Open();
    const char *args[] = {"-c", "/q/config.xml"};
    States("active\n");
    EXPECT_EQ(EALREADY, ZQ_OS_ServiceStart(s, 2, args));
    States("inactive\n");
    EXPECT_EQ(0, ZQ_OS_ServiceStart(s, 2, args));  // systemd's unit takes no arguments
    EXPECT_EQ(0, ZQ_OS_ServiceChangeStartType(s, ZQ_SERVICE_AUTO_START));
    EXPECT_EQ(0, ZQ_OS_ServiceChangeStartType(s, ZQ_SERVICE_DEMAND_START));
    EXPECT_EQ(EINVAL, ZQ_OS_ServiceChangeStartType(s, 7));
    EXPECT_EQ("daemon-reload\nis-active qvl.service\nis-active qvl.service\nstart --no-block qvl.service\n"
              "enable qvl.service\ndisable qvl.service\n",
              Calls());
    ZQ_OS_ServiceClose(s);
}

TEST_F(ServiceTest, DeleteDisablesRemovesAndReloads)
{
    ASSERT_EQ(0, Install(ZQ_SERVICE_AUTO_START));
    ZQ_OS_Service *s = Open();
    ASSERT_EQ(0, ZQ_OS_ServiceDelete(s));
    ZQ_OS_ServiceClose(s);
    EXPECT_FALSE(Exists(units + "/qvl.service"));
    EXPECT_EQ("daemon-reload\nenable qvl.service\ndisable qvl.service\ndaemon-reload\n", Calls());
    EXPECT_EQ(ENOENT, ZQ_OS_ServiceOpen(manager, "QVL", &s));

    /* A refused disable keeps the unit. */
    ASSERT_EQ(0, Install(ZQ_SERVICE_DEMAND_START));
    WriteFile(dir / "fail", "disable\n");
    s = Open();
    EXPECT_EQ(EIO, ZQ_OS_ServiceDelete(s));
    ZQ_OS_ServiceClose(s);
    EXPECT_TRUE(Exists(units + "/qvl.service"));
}

TEST_F(ServiceTest, TheDispatcherRunsOnlyUnderSystemd)
{
    static int calls = 0;
    auto main = [](int argc, char **argv) {
        calls++;
        EXPECT_EQ(1, argc);
        EXPECT_STREQ("QVL", argv[0]);
        ZQ_OS_ServiceStatusHandle *h = nullptr;
        EXPECT_EQ(ENOENT, ZQ_OS_ServiceCtrlHandlerRegister("OTHER", [](uint32_t) {}, &h));
    };
    ZQ_OS_ServiceStatusHandle *h = nullptr;
    EXPECT_EQ(ENOTCONN, ZQ_OS_ServiceCtrlHandlerRegister("QVL", [](uint32_t) {}, &h));
    EXPECT_EQ(ENOTCONN, ZQ_OS_ServiceDispatcherStart("QVL", main));
    setenv("INVOCATION_ID", "", 1);
    EXPECT_EQ(ENOTCONN, ZQ_OS_ServiceDispatcherStart("QVL", main));
    EXPECT_EQ(0, calls);
    setenv("INVOCATION_ID", "0123456789abcdef0123456789abcdef", 1);
    EXPECT_EQ(0, ZQ_OS_ServiceDispatcherStart("QVL", main));
    EXPECT_EQ(1, calls);
    unsetenv("INVOCATION_ID");
}

int notifySocket = -1;
int controlPipe[2] = {-1, -1};

std::string NextNotification()
{
    char buff[256];
    ssize_t n = recv(notifySocket, buff, sizeof buff, MSG_DONTWAIT);
    return n > 0 ? std::string(buff, static_cast<size_t>(n)) : "<nothing>";
}

TEST_F(ServiceTest, StatusReachesTheNotifySocketAndSigtermIsTheStop)
{
    std::string socketPath = dir / "notify";
    notifySocket = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(notifySocket, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(0, bind(notifySocket, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr));
    ASSERT_EQ(0, pipe(controlPipe));
    setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
    setenv("INVOCATION_ID", "1", 1);

    auto main = [](int, char **) {
        ZQ_OS_ServiceStatusHandle *h = nullptr;
        ASSERT_EQ(0, ZQ_OS_ServiceCtrlHandlerRegister("QVL",
                                                      [](uint32_t control) {
                                                          char c = static_cast<char>('0' + control);
                                                          (void)!write(controlPipe[1], &c, 1);
                                                      },
                                                      &h));
        ZQ_OS_ServiceStatus s = {};
        s.currentState = ZQ_SERVICE_START_PENDING;
        ASSERT_EQ(0, ZQ_OS_ServiceStatusSet(h, &s));
        EXPECT_EQ("STATUS=Starting", NextNotification());
        s.currentState = ZQ_SERVICE_RUNNING;
        s.controlsAccepted = ZQ_SERVICE_ACCEPT_STOP | ZQ_SERVICE_ACCEPT_SHUTDOWN;
        ASSERT_EQ(0, ZQ_OS_ServiceStatusSet(h, &s));
        EXPECT_EQ("READY=1\nSTATUS=Running", NextNotification());

        /* systemd's stop: SIGTERM reaches the control handler as the stop. */
        kill(getpid(), SIGTERM);
        struct pollfd p = {controlPipe[0], POLLIN, 0};
        ASSERT_EQ(1, poll(&p, 1, 10000));
        char c = 0;
        ASSERT_EQ(1, read(controlPipe[0], &c, 1));
        EXPECT_EQ('0' + ZQ_SERVICE_CONTROL_STOP, c);

        s.currentState = ZQ_SERVICE_STOP_PENDING;
        ASSERT_EQ(0, ZQ_OS_ServiceStatusSet(h, &s));
        EXPECT_EQ("STOPPING=1\nSTATUS=Stopping", NextNotification());
        s.currentState = ZQ_SERVICE_STOPPED;
        s.controlsAccepted = 0;
        ASSERT_EQ(0, ZQ_OS_ServiceStatusSet(h, &s));
        EXPECT_EQ("STATUS=Stopped", NextNotification());

        /* An unreachable service manager fails the report. */
        setenv("NOTIFY_SOCKET", "/nonexistent/socket", 1);
        EXPECT_NE(0, ZQ_OS_ServiceStatusSet(h, &s));
    };
    EXPECT_EQ(0, ZQ_OS_ServiceDispatcherStart("QVL", main));
    unsetenv("NOTIFY_SOCKET");
    unsetenv("INVOCATION_ID");
    close(notifySocket);
    close(controlPipe[0]);
    close(controlPipe[1]);
}

}  // namespace
