#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "fake_service.h"
#include "temp_dir.h"
#include "zq_registry.h"
#include "zq_service.h"

namespace {

const char kRecord[] = "SYSTEM\\CurrentControlSet\\Services\\QVL";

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
        c.dependencies = "Eventlog\0RasMan\0";
        return c;
    }
    void Install(uint32_t startType, const char *path = "/opt/quelvane/qvl")
    {
        ZQ_OS_ServiceConfig c = Config(startType, path);
        ZQ_OS_Service *s = nullptr;
        ASSERT_EQ(0, ZQ_OS_ServiceCreate(manager, &c, &s));
        ZQ_OS_ServiceClose(s);
    }
    uint32_t Number(const char *name)
    {
        ZQ_OS_RegKey *key;
        uint32_t value = 0xDEAD, size = sizeof value;
        if (ZQ_OS_RegKeyOpen(kRecord, &key) == 0) {
            EXPECT_EQ(0, ZQ_OS_RegValueQuery(key, name, nullptr, &value, &size)) << name;
            ZQ_OS_RegKeyClose(key);
        }
        return value;
    }
    std::string Text(const char *name)
    {
        ZQ_OS_RegKey *key;
        char buff[512] = {};
        uint32_t size = sizeof buff;
        if (ZQ_OS_RegKeyOpen(kRecord, &key) == 0) {
            EXPECT_EQ(0, ZQ_OS_RegValueQuery(key, name, nullptr, buff, &size)) << name;
            ZQ_OS_RegKeyClose(key);
        }
        return std::string(buff, size);
    }
    ZQ_OS_Service *Open()
    {
        ZQ_OS_Service *s = nullptr;
        EXPECT_EQ(0, ZQ_OS_ServiceOpen(manager, "QVL", &s));
        return s;
    }
    ZQ_OS_ServiceManager *manager = nullptr;
};

TEST_F(ServiceTest, CreateWritesTheRecordAndTheUnit)
{
    Install(ZQ_SERVICE_DEMAND_START);
    EXPECT_EQ(0x10u, Number("Type"));
    EXPECT_EQ(3u, Number("Start"));
    EXPECT_EQ(1u, Number("ErrorControl"));
    EXPECT_EQ(std::string("/opt/quelvane/qvl\0", 18), Text("ImagePath"));
    EXPECT_EQ(std::string("Quelvane\0", 9), Text("DisplayName"));
    EXPECT_EQ(std::string("Eventlog\0RasMan\0\0", 17), Text("DependOnService"));
    EXPECT_EQ(ZQ_SERVICE_STOPPED, Number("CurrentState"));

    EXPECT_EQ("[Unit]\nDescription=Quelvane\n\n[Service]\nType=notify\nExecStart=/opt/quelvane/qvl\n"
              "Environment=QVL_SERVICE=QVL\nEnvironment=QVL_REGISTRY=" + registry +
                  "\nRestart=no\n\n[Install]\nWantedBy=multi-user.target\n",
              ReadFile(units + "/qvl.service"));
    EXPECT_FALSE(Exists(units + "/multi-user.target.wants/qvl.service"));  // manual start

    ZQ_OS_ServiceConfig again = Config(ZQ_SERVICE_AUTO_START);
    ZQ_OS_Service *s = nullptr;
    EXPECT_EQ(EEXIST, ZQ_OS_ServiceCreate(manager, &again, &s));
    EXPECT_EQ(nullptr, s);
    EXPECT_EQ(3u, Number("Start"));
}

TEST_F(ServiceTest, AutomaticStartEnablesTheUnitAndDeleteTakesEverything)
{
    Install(ZQ_SERVICE_AUTO_START);
    EXPECT_EQ(2u, Number("Start"));
    char target[512] = {};
    ASSERT_GT(readlink((units + "/multi-user.target.wants/qvl.service").c_str(), target, sizeof target - 1), 0);
    EXPECT_EQ(units + "/qvl.service", target);

    ZQ_OS_Service *s = Open();
    ASSERT_EQ(0, ZQ_OS_ServiceDelete(s));
    ZQ_OS_ServiceClose(s);
    EXPECT_FALSE(Exists(units + "/qvl.service"));
    EXPECT_FALSE(Exists(units + "/multi-user.target.wants/qvl.service"));
    EXPECT_EQ(ENOENT, ZQ_OS_ServiceOpen(manager, "QVL", &s));
}

TEST_F(ServiceTest, WithoutAUnitDirectoryOnlyTheRecord)
{
    setenv("QVL_SYSTEMD_DIR", (dir / "none").c_str(), 1);
    Install(ZQ_SERVICE_AUTO_START);
    EXPECT_EQ(2u, Number("Start"));
    EXPECT_FALSE(Exists(dir / "none"));
    ZQ_OS_Service *s = Open();
    EXPECT_EQ(0, ZQ_OS_ServiceDelete(s));
    ZQ_OS_ServiceClose(s);
}

TEST_F(ServiceTest, UnitWordsAreQuotedWhereNeeded)
{
    Install(ZQ_SERVICE_DEMAND_START, "/opt/my \"q\" 100%/qvl");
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
    EXPECT_EQ(ENOENT, ZQ_OS_ServiceOpen(manager, "QVL", &s));  // undone
    EXPECT_FALSE(Exists(units + "/qvl.service"));
    for (const char *name : {"", "a/b", "../x", "a b"}) {
        c = Config(ZQ_SERVICE_DEMAND_START);
        c.name = name;
        EXPECT_EQ(EINVAL, ZQ_OS_ServiceCreate(manager, &c, &s)) << name;
    }
}

TEST_F(ServiceTest, ARecordWhoseProcessHasGoneIsStopped)
{
    Install(ZQ_SERVICE_DEMAND_START);
    pid_t gone = fork();
    if (gone == 0)
        _exit(0);
    waitpid(gone, nullptr, 0);
    ZQ_OS_RegKey *key;
    ASSERT_EQ(0, ZQ_OS_RegKeyOpen(kRecord, &key));
    uint32_t running = ZQ_SERVICE_RUNNING, pid = static_cast<uint32_t>(gone), controls = 5;
    ASSERT_EQ(0, ZQ_OS_RegValueSet(key, "CurrentState", ZQ_REG_DWORD, &running, 4));
    ASSERT_EQ(0, ZQ_OS_RegValueSet(key, "ControlsAccepted", ZQ_REG_DWORD, &controls, 4));
    ASSERT_EQ(0, ZQ_OS_RegValueSet(key, "ProcessId", ZQ_REG_DWORD, &pid, 4));
    ASSERT_EQ(0, ZQ_OS_RegValueSet(key, "ProcessStart", ZQ_REG_SZ, "1", 2));
    /* A live process that is not the recorded one (this test) is no
     * service either: it is never sent the stop. */
    pid = static_cast<uint32_t>(getpid());
    ZQ_OS_RegKey *other;
    ASSERT_EQ(0, ZQ_OS_RegKeyCreate("SYSTEM\\CurrentControlSet\\Services\\Other", &other));
    ASSERT_EQ(0, ZQ_OS_RegValueSet(other, "CurrentState", ZQ_REG_DWORD, &running, 4));
    ASSERT_EQ(0, ZQ_OS_RegValueSet(other, "ControlsAccepted", ZQ_REG_DWORD, &controls, 4));
    ASSERT_EQ(0, ZQ_OS_RegValueSet(other, "ProcessId", ZQ_REG_DWORD, &pid, 4));
    ASSERT_EQ(0, ZQ_OS_RegValueSet(other, "ProcessStart", ZQ_REG_SZ, "1", 2));
    ZQ_OS_RegKeyClose(other);
    ZQ_OS_RegKeyClose(key);

    for (const char *name : {"QVL", "Other"}) {
        ZQ_OS_Service *s = nullptr;
        ASSERT_EQ(0, ZQ_OS_ServiceOpen(manager, name, &s));
        ZQ_OS_ServiceStatus status;
        ASSERT_EQ(0, ZQ_OS_ServiceQueryStatus(s, &status));
        EXPECT_EQ(ZQ_SERVICE_STOPPED, status.currentState) << name;
        EXPECT_EQ(ESRCH, ZQ_OS_ServiceControl(s, ZQ_SERVICE_CONTROL_STOP, &status)) << name;
        ZQ_OS_ServiceClose(s);
    }
}

TEST_F(ServiceTest, TheDispatcherRunsOnlyUnderTheServiceManager)
{
    static int calls = 0;
    auto main = [](int argc, char **argv) {
        calls++;
        EXPECT_EQ(1, argc);
        EXPECT_STREQ("QVL", argv[0]);
        EXPECT_EQ(nullptr, getenv("QVL_SERVICE"));  // not handed on
        ZQ_OS_ServiceStatusHandle *h = nullptr;
        EXPECT_EQ(ENOENT, ZQ_OS_ServiceCtrlHandlerRegister("OTHER", [](uint32_t) {}, &h));
    };
    ZQ_OS_ServiceStatusHandle *h = nullptr;
    EXPECT_EQ(ENOTCONN, ZQ_OS_ServiceCtrlHandlerRegister("QVL", [](uint32_t) {}, &h));
    EXPECT_EQ(ENOTCONN, ZQ_OS_ServiceDispatcherStart("QVL", main));
    setenv("QVL_SERVICE", "OTHER", 1);
    EXPECT_EQ(ENOTCONN, ZQ_OS_ServiceDispatcherStart("QVL", main));
    EXPECT_EQ(0, calls);
    setenv("QVL_SERVICE", "QVL", 1);
    EXPECT_EQ(0, ZQ_OS_ServiceDispatcherStart("QVL", main));
    EXPECT_EQ(1, calls);
}

TEST_F(ServiceTest, StatusReportsReachTheNotifySocketAndTheRecord)
{
    Install(ZQ_SERVICE_DEMAND_START);
    std::string socketPath = dir / "notify";
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(fd, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(0, bind(fd, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr));
    setenv("NOTIFY_SOCKET", socketPath.c_str(), 1);
    setenv("QVL_SERVICE", "QVL", 1);

    static ServiceTest *self;
    static int sock;
    self = this;
    sock = fd;
    auto main = [](int, char **) {
        ZQ_OS_ServiceStatusHandle *h = nullptr;
        ASSERT_EQ(0, ZQ_OS_ServiceCtrlHandlerRegister("QVL", [](uint32_t) {}, &h));
        struct Step {
            uint32_t state, controls;
            const char *message;
        } steps[] = {{ZQ_SERVICE_START_PENDING, 0, "STATUS=Starting"},
                     {ZQ_SERVICE_RUNNING, 5, "READY=1\nSTATUS=Running"},
                     {ZQ_SERVICE_STOP_PENDING, 5, "STOPPING=1\nSTATUS=Stopping"},
                     {ZQ_SERVICE_STOPPED, 0, "STATUS=Stopped"}};
        for (const Step &step : steps) {
            ZQ_OS_ServiceStatus s = {};
            s.currentState = step.state;
            s.controlsAccepted = step.controls;
            ASSERT_EQ(0, ZQ_OS_ServiceStatusSet(h, &s));
            char buff[256];
            ssize_t n = recv(sock, buff, sizeof buff, MSG_DONTWAIT);
            ASSERT_GT(n, 0);
            EXPECT_EQ(step.message, std::string(buff, static_cast<size_t>(n)));
            EXPECT_EQ(step.state, self->Number("CurrentState"));
            EXPECT_EQ(step.controls, self->Number("ControlsAccepted"));
            EXPECT_EQ(step.state == ZQ_SERVICE_STOPPED ? 0u : static_cast<uint32_t>(getpid()),
                      self->Number("ProcessId"));
        }
        /* An unreachable service manager fails the report. */
        setenv("NOTIFY_SOCKET", "/nonexistent/socket", 1);
        ZQ_OS_ServiceStatus s = {};
        s.currentState = ZQ_SERVICE_STOPPED;
        EXPECT_NE(0, ZQ_OS_ServiceStatusSet(h, &s));
    };
    EXPECT_EQ(0, ZQ_OS_ServiceDispatcherStart("QVL", main));
    unsetenv("NOTIFY_SOCKET");
    close(fd);
}

TEST_F(ServiceTest, StopIsDeliveredAsSigtermToTheRunningService)
{
    Install(ZQ_SERVICE_DEMAND_START);
    FakeService service;
    ASSERT_TRUE(service.Start(false));
    ASSERT_EQ('P', service.Next());
    ASSERT_EQ('R', service.Next());
    ZQ_OS_Service *s = Open();
    ZQ_OS_ServiceStatus status;
    ASSERT_EQ(0, ZQ_OS_ServiceQueryStatus(s, &status));
    EXPECT_EQ(ZQ_SERVICE_RUNNING, status.currentState);
    EXPECT_EQ(static_cast<uint32_t>(service.pid()), Number("ProcessId"));

    ASSERT_EQ(0, ZQ_OS_ServiceControl(s, ZQ_SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(ZQ_SERVICE_STOP_PENDING, status.currentState);  // the handler has answered
    EXPECT_EQ('S', service.Next());
    service.Release();
    EXPECT_EQ(0, service.Wait());
    ASSERT_EQ(0, ZQ_OS_ServiceQueryStatus(s, &status));
    EXPECT_EQ(ZQ_SERVICE_STOPPED, status.currentState);
    EXPECT_EQ(ESRCH, ZQ_OS_ServiceControl(s, ZQ_SERVICE_CONTROL_STOP, &status));
    ZQ_OS_ServiceClose(s);
}

TEST_F(ServiceTest, AStartingServiceRefusesTheStop)
{
    Install(ZQ_SERVICE_DEMAND_START);
    FakeService service;
    ASSERT_TRUE(service.Start(true));
    ASSERT_EQ('P', service.Next());
    ZQ_OS_Service *s = Open();
    ZQ_OS_ServiceStatus status;
    EXPECT_EQ(EBUSY, ZQ_OS_ServiceControl(s, ZQ_SERVICE_CONTROL_STOP, &status));
    EXPECT_EQ(ZQ_SERVICE_START_PENDING, status.currentState);
    EXPECT_EQ(0, ZQ_OS_ServiceControl(s, ZQ_SERVICE_CONTROL_INTERROGATE, &status));
    service.Release();
    ASSERT_EQ('R', service.Next());
    service.Release();
    EXPECT_EQ(0, service.Wait());
    ZQ_OS_ServiceClose(s);
}

}  // namespace
