#include "zq_service.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <string>

#include "zq_ossignal.h"
#include "zq_registry.h"
#include "zq_status.h"

struct ZQ_OS_ServiceStatusHandle {
    std::string name;
    ZQ_OS_ServiceCtrlFunc handler = nullptr;
    bool consoleHandlerSet = false;
};

struct ZQ_OS_ServiceManager {
    int unused = 0;
};

struct ZQ_OS_Service {
    std::string name;
};

namespace {

/* Values of a service record. */
const char kType[] = "Type";
const char kStart[] = "Start";
const char kErrorControl[] = "ErrorControl";
const char kImagePath[] = "ImagePath";
const char kDisplayName[] = "DisplayName";
const char kDependOnService[] = "DependOnService";
const char kState[] = "CurrentState";
const char kControls[] = "ControlsAccepted";
const char kExitCode[] = "Win32ExitCode";
const char kProcessId[] = "ProcessId";
const char kProcessStart[] = "ProcessStart";  // start time of the process, so that a reused id is not taken for it

constexpr int kControlWaitMs = 30000;

ZQ_OS_ServiceStatusHandle statusHandle;
bool dispatching = false;
thread_local bool inConsoleHandler = false;

bool validServiceName(const char *name)
{
    if (name == nullptr || name[0] == '\0' || strnlen(name, 65) > 64)
        return false;
    for (const char *p = name; *p; p++) {
        char c = *p;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
            return false;
    }
    return true;
}

std::string recordPath(const std::string &name)
{
    return std::string(ZQ_SVC_RECORDS_KEY) + "\\" + name;
}

std::string unitName(const std::string &name)
{
    std::string unit = name;
    for (char &c : unit)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return unit + ".service";
}

bool unitDirExists()
{
    struct stat st;
    return stat(ZQ_OS_ServiceUnitDir(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string wantsLink(const std::string &name)
{
    return std::string(ZQ_OS_ServiceUnitDir()) + "/multi-user.target.wants/" + unitName(name);
}

/* A word of a unit file line: bare when harmless, else in double quotes;
 * '%' is doubled either way. False for control characters. */
bool unitWord(const std::string &s, std::string &out)
{
    bool bare = !s.empty();
    for (unsigned char c : s) {
        if (c < 0x20 || c == 0x7F)
            return false;
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || strchr("/._+-=:@,%", c)))
            bare = false;
    }
    if (!bare)
        out += '"';
    for (char c : s) {
        if (c == '%')
            out += "%%";
        else if (!bare && (c == '"' || c == '\\'))
            out += std::string("\\") + c;
        else
            out += c;
    }
    if (!bare)
        out += '"';
    return true;
}

int writeFileAtomic(const std::string &path, const std::string &text, mode_t mode)
{
    std::string tmp = path + ".XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0)
        return errno;
    int err = fchmod(fd, mode) == 0 ? 0 : errno;
    for (size_t done = 0; err == 0 && done < text.size();) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno != EINTR)
            err = errno;
        else if (n > 0)
            done += static_cast<size_t>(n);
    }
    if (err == 0 && fsync(fd) != 0)
        err = errno;
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && rename(tmp.c_str(), path.c_str()) != 0)
        err = errno;
    if (err != 0)
        unlink(tmp.c_str());
    return err;
}

int writeUnit(const ZQ_OS_ServiceConfig &config)
{
    std::string text = "[Unit]\nDescription=";
    if (!unitWord(config.displayName ? config.displayName : config.name, text))
        return EINVAL;
    text += "\n\n[Service]\nType=notify\nExecStart=";
    if (!unitWord(config.binaryPath, text))
        return EINVAL;
    text += "\nEnvironment=";
    unitWord(std::string(ZQ_SVC_STARTED_ENV "=") + config.name, text);
    if (getenv(ZQ_REG_PATH_ENV) != nullptr) {
        /* The service must find the same store as its installer. */
        std::string store = ZQ_OS_RegStorePath();
        if (store[0] != '/') {
            char cwd[4096];
            if (getcwd(cwd, sizeof cwd) == nullptr)
                return errno;
            store = std::string(cwd) + "/" + store;
        }
        text += "\nEnvironment=";
        if (!unitWord(std::string(ZQ_REG_PATH_ENV "=") + store, text))
            return EINVAL;
    }
    text += "\nRestart=no\n\n[Install]\nWantedBy=multi-user.target\n";
    std::string unit = std::string(ZQ_OS_ServiceUnitDir()) + "/" + unitName(config.name);
    int err = writeFileAtomic(unit, text, 0644);
    if (err != 0 || config.startType != ZQ_SERVICE_AUTO_START)
        return err;
    std::string link = wantsLink(config.name);
    std::string wants = link.substr(0, link.rfind('/'));
    if (mkdir(wants.c_str(), 0755) != 0 && errno != EEXIST)
        return errno;
    unlink(link.c_str());
    return symlink(unit.c_str(), link.c_str()) == 0 ? 0 : errno;
}

int setNumber(ZQ_OS_RegKey *key, const char *name, uint32_t value)
{
    return ZQ_OS_RegValueSet(key, name, ZQ_REG_DWORD, &value, sizeof value);
}

int setText(ZQ_OS_RegKey *key, const char *name, uint32_t type, const std::string &value)
{
    return ZQ_OS_RegValueSet(key, name, type, value.c_str(), static_cast<uint32_t>(value.size() + 1));
}

uint32_t number(ZQ_OS_RegKey *key, const char *name, uint32_t fallback)
{
    uint32_t value, type, size = sizeof value;
    if (ZQ_OS_RegValueQuery(key, name, &type, &value, &size) != 0 || type != ZQ_REG_DWORD)
        return fallback;
    return value;
}

/* The start time of a process in clock ticks since boot, as text; empty
 * when it has ended (or is a zombie). */
std::string processStart(pid_t pid)
{
    char path[64];
    snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
    FILE *f = fopen(path, "re");
    if (f == nullptr)
        return "";
    char line[1024];
    bool ok = fgets(line, sizeof line, f) != nullptr;
    fclose(f);
    const char *p = ok ? strrchr(line, ')') : nullptr;
    if (p == nullptr || p[1] != ' ' || p[2] == 'Z' || p[2] == 'X')
        return "";
    /* After the name: state (field 3) ... starttime (field 22). */
    for (int field = 3; field < 22; field++) {
        p = strchr(p + 1, ' ');
        if (p == nullptr)
            return "";
    }
    return std::string(p + 1, strcspn(p + 1, " \n"));
}

/* The recorded process, when it still runs. */
pid_t recordedProcess(ZQ_OS_RegKey *key)
{
    pid_t pid = static_cast<pid_t>(number(key, kProcessId, 0));
    if (pid <= 0)
        return 0;
    char start[64];
    uint32_t type, size = sizeof start;
    if (ZQ_OS_RegValueQuery(key, kProcessStart, &type, start, &size) != 0 || type != ZQ_REG_SZ)
        return 0;
    std::string now = processStart(pid);
    return !now.empty() && now == start ? pid : 0;
}

int readStatus(ZQ_OS_RegKey *key, ZQ_OS_ServiceStatus *status)
{
    memset(status, 0, sizeof *status);
    status->serviceType = number(key, kType, ZQ_SERVICE_WIN32_OWN_PROCESS);
    status->currentState = number(key, kState, ZQ_SERVICE_STOPPED);
    status->controlsAccepted = number(key, kControls, 0);
    status->win32ExitCode = number(key, kExitCode, 0);
    if (status->currentState != ZQ_SERVICE_STOPPED && recordedProcess(key) == 0) {
        status->currentState = ZQ_SERVICE_STOPPED;  // ended without saying so
        status->controlsAccepted = 0;
    }
    return 0;
}

int notifyServiceManager(const std::string &message)
{
    const char *socketName = getenv("NOTIFY_SOCKET");
    if (socketName == nullptr || socketName[0] == '\0')
        return 0;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    size_t len = strlen(socketName);
    if ((socketName[0] != '/' && socketName[0] != '@') || len >= sizeof addr.sun_path)
        return EINVAL;
    memcpy(addr.sun_path, socketName, len);
    if (addr.sun_path[0] == '@')
        addr.sun_path[0] = '\0';  // abstract name
    socklen_t addrLen = static_cast<socklen_t>(offsetof(struct sockaddr_un, sun_path) + len + (socketName[0] == '/'));
    int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return errno;
    int err = 0;
    if (sendto(fd, message.data(), message.size(), MSG_NOSIGNAL, reinterpret_cast<struct sockaddr *>(&addr),
               addrLen) < 0)
        err = errno;
    close(fd);
    return err;
}

std::string notification(const ZQ_OS_ServiceStatus &status)
{
    switch (status.currentState) {
    case ZQ_SERVICE_START_PENDING: return "STATUS=Starting";
    case ZQ_SERVICE_RUNNING: return "READY=1\nSTATUS=Running";
    case ZQ_SERVICE_STOP_PENDING: return "STOPPING=1\nSTATUS=Stopping";
    case ZQ_SERVICE_STOPPED:
        return status.win32ExitCode != 0 ? "STATUS=Stopped\nERRNO=" + std::to_string(status.win32ExitCode)
                                         : "STATUS=Stopped";
    default: return "STATUS=State " + std::to_string(status.currentState);
    }
}

/* SIGTERM, as the signal layer's shut-down event, is the stop control. */
ZQ_BOOL consoleControl(uint32_t ctrlType)
{
    if (ctrlType != ZQ_CTRL_SHUTDOWN_EVENT || statusHandle.handler == nullptr)
        return FALSE;
    inConsoleHandler = true;
    statusHandle.handler(ZQ_SERVICE_CONTROL_STOP);
    inConsoleHandler = false;
    return TRUE;
}

void updateRecord(const ZQ_OS_ServiceStatus &status)
{
    ZQ_OS_RegKey *key;
    if (ZQ_OS_RegKeyOpen(recordPath(statusHandle.name).c_str(), &key) != 0)
        return;  // removed meanwhile: nothing to keep up to date
    bool stopped = status.currentState == ZQ_SERVICE_STOPPED;
    pid_t pid = getpid();
    int err = setNumber(key, kState, status.currentState);
    if (err == 0)
        err = setNumber(key, kControls, status.controlsAccepted);
    if (err == 0)
        err = setNumber(key, kExitCode, status.win32ExitCode);
    if (err == 0)
        err = setNumber(key, kProcessId, stopped ? 0 : static_cast<uint32_t>(pid));
    if (err == 0)
        setText(key, kProcessStart, ZQ_REG_SZ, stopped ? "" : processStart(pid));
    ZQ_OS_RegKeyClose(key);
}

}  // namespace

const char *ZQ_OS_ServiceUnitDir(void)
{
    const char *env = getenv(ZQ_SVC_UNIT_DIR_ENV);
    return env != nullptr && env[0] != '\0' ? env : ZQ_SVC_UNIT_DIR_DEFAULT;
}

/* ---- the service process ---- */

int ZQ_OS_ServiceDispatcherStart(const char *name, ZQ_OS_ServiceMainFunc main)
{
    if (!validServiceName(name) || main == nullptr)
        return EINVAL;
    const char *started = getenv(ZQ_SVC_STARTED_ENV);
    if (started == nullptr || strcmp(started, name) != 0 || dispatching)
        return ENOTCONN;
    try {
        statusHandle.name = name;
    } catch (...) {
        return ENOMEM;
    }
    /* Programs the service starts are not services themselves. */
    unsetenv(ZQ_SVC_STARTED_ENV);
    char arg0[65];
    snprintf(arg0, sizeof arg0, "%s", name);
    char *argv[] = {arg0, nullptr};
    dispatching = true;
    main(1, argv);
    dispatching = false;
    if (statusHandle.consoleHandlerSet) {
        ZQ_OS_ConsoleCtrlHandlerRemove(consoleControl);
        statusHandle.consoleHandlerSet = false;
    }
    statusHandle.handler = nullptr;
    return 0;
}

int ZQ_OS_ServiceCtrlHandlerRegister(const char *name, ZQ_OS_ServiceCtrlFunc handler,
                                     ZQ_OS_ServiceStatusHandle **handle)
{
    if (handle == nullptr || name == nullptr || handler == nullptr)
        return EINVAL;
    *handle = nullptr;
    if (!dispatching)
        return ENOTCONN;
    if (statusHandle.name != name)
        return ENOENT;
    statusHandle.handler = handler;
    *handle = &statusHandle;
    return 0;
}

int ZQ_OS_ServiceStatusSet(ZQ_OS_ServiceStatusHandle *handle, const ZQ_OS_ServiceStatus *status)
{
    if (handle != &statusHandle || status == nullptr)
        return EINVAL;
    int err;
    try {
        err = notifyServiceManager(notification(*status));
        updateRecord(*status);
    } catch (...) {
        return ENOMEM;
    }
    bool accepts = (status->controlsAccepted & (ZQ_SERVICE_ACCEPT_STOP | ZQ_SERVICE_ACCEPT_SHUTDOWN)) != 0 &&
                   status->currentState != ZQ_SERVICE_STOPPED;
    /* Added after the engine's own console handler, so asked first. The
     * handler cannot be removed from inside a call of it. */
    if (accepts && !handle->consoleHandlerSet)
        handle->consoleHandlerSet = ZQ_OS_ConsoleCtrlHandlerAdd(consoleControl) == ZQ_RSNoError;
    else if (!accepts && handle->consoleHandlerSet && !inConsoleHandler)
        handle->consoleHandlerSet = ZQ_OS_ConsoleCtrlHandlerRemove(consoleControl) != ZQ_RSNoError;
    return err;
}

/* ---- the manager side ---- */

int ZQ_OS_ServiceManagerOpen(ZQ_OS_ServiceManager **manager)
{
    if (manager == nullptr)
        return EINVAL;
    *manager = nullptr;
    ZQ_OS_RegKey *key;
    int err = ZQ_OS_RegKeyCreate(ZQ_SVC_RECORDS_KEY, &key);
    if (err != 0)
        return err;
    ZQ_OS_RegKeyClose(key);
    *manager = new (std::nothrow) ZQ_OS_ServiceManager;
    return *manager != nullptr ? 0 : ENOMEM;
}

void ZQ_OS_ServiceManagerClose(ZQ_OS_ServiceManager *manager)
{
    delete manager;
}

int ZQ_OS_ServiceCreate(ZQ_OS_ServiceManager *manager, const ZQ_OS_ServiceConfig *config, ZQ_OS_Service **service)
{
    if (service == nullptr)
        return EINVAL;
    *service = nullptr;
    if (manager == nullptr || config == nullptr || !validServiceName(config->name) || config->binaryPath == nullptr ||
        config->binaryPath[0] != '/')
        return EINVAL;
    try {
        std::string path = recordPath(config->name);
        ZQ_OS_RegKey *key;
        int err = ZQ_OS_RegKeyOpen(path.c_str(), &key);
        if (err == 0) {
            ZQ_OS_RegKeyClose(key);
            return EEXIST;
        }
        if (err != ENOENT)
            return err;
        if ((err = ZQ_OS_RegKeyCreate(path.c_str(), &key)) != 0)
            return err;
        std::string deps;
        for (const char *d = config->dependencies; d != nullptr && *d != '\0'; d += strlen(d) + 1)
            deps.append(d).push_back('\0');
        deps.push_back('\0');
        err = setNumber(key, kType, config->serviceType);
        if (err == 0)
            err = setNumber(key, kStart, config->startType);
        if (err == 0)
            err = setNumber(key, kErrorControl, config->errorControl);
        if (err == 0)
            err = setText(key, kImagePath, ZQ_REG_EXPAND_SZ, config->binaryPath);
        if (err == 0)
            err = setText(key, kDisplayName, ZQ_REG_SZ, config->displayName ? config->displayName : config->name);
        if (err == 0)
            err = ZQ_OS_RegValueSet(key, kDependOnService, ZQ_REG_MULTI_SZ, deps.data(),
                                    static_cast<uint32_t>(deps.size()));
        if (err == 0)
            err = setNumber(key, kState, ZQ_SERVICE_STOPPED);
        ZQ_OS_RegKeyClose(key);
        if (err == 0 && unitDirExists())
            err = writeUnit(*config);
        if (err != 0) {
            ZQ_OS_RegKeyDelete(path.c_str());  // no half-made service
            return err;
        }
        *service = new ZQ_OS_Service{config->name};
        return 0;
    } catch (...) {
        return ENOMEM;
    }
}

int ZQ_OS_ServiceOpen(ZQ_OS_ServiceManager *manager, const char *name, ZQ_OS_Service **service)
{
    if (service == nullptr)
        return EINVAL;
    *service = nullptr;
    if (manager == nullptr || !validServiceName(name))
        return EINVAL;
    try {
        ZQ_OS_RegKey *key;
        int err = ZQ_OS_RegKeyOpen(recordPath(name).c_str(), &key);
        if (err != 0)
            return err;
        ZQ_OS_RegKeyClose(key);
        *service = new ZQ_OS_Service{name};
        return 0;
    } catch (...) {
        return ENOMEM;
    }
}

void ZQ_OS_ServiceClose(ZQ_OS_Service *service)
{
    delete service;
}

int ZQ_OS_ServiceQueryStatus(ZQ_OS_Service *service, ZQ_OS_ServiceStatus *status)
{
    if (service == nullptr || status == nullptr)
        return EINVAL;
    try {
        ZQ_OS_RegKey *key;
        int err = ZQ_OS_RegKeyOpen(recordPath(service->name).c_str(), &key);
        if (err != 0)
            return err;
        err = readStatus(key, status);
        ZQ_OS_RegKeyClose(key);
        return err;
    } catch (...) {
        return ENOMEM;
    }
}

int ZQ_OS_ServiceControl(ZQ_OS_Service *service, uint32_t control, ZQ_OS_ServiceStatus *status)
{
    if (service == nullptr || status == nullptr)
        return EINVAL;
    if (control != ZQ_SERVICE_CONTROL_STOP && control != ZQ_SERVICE_CONTROL_SHUTDOWN &&
        control != ZQ_SERVICE_CONTROL_INTERROGATE)
        return EINVAL;
    try {
        ZQ_OS_RegKey *key;
        int err = ZQ_OS_RegKeyOpen(recordPath(service->name).c_str(), &key);
        if (err != 0)
            return err;
        readStatus(key, status);
        pid_t pid = recordedProcess(key);
        if (status->currentState == ZQ_SERVICE_STOPPED || pid == 0)
            err = ESRCH;
        else if (control == ZQ_SERVICE_CONTROL_INTERROGATE)
            err = 0;
        else if ((status->controlsAccepted & (control == ZQ_SERVICE_CONTROL_STOP ? ZQ_SERVICE_ACCEPT_STOP
                                                                                 : ZQ_SERVICE_ACCEPT_SHUTDOWN)) == 0)
            err = EBUSY;
        else if (kill(pid, SIGTERM) != 0)
            err = errno;
        else {
            /* Answered once the handler has reported or the process ended. */
            err = ETIMEDOUT;
            for (int waited = 0; waited < kControlWaitMs; waited += 10) {
                readStatus(key, status);
                if (status->currentState != ZQ_SERVICE_RUNNING) {
                    err = 0;
                    break;
                }
                struct timespec ts = {0, 10 * 1000 * 1000};
                nanosleep(&ts, nullptr);
            }
        }
        ZQ_OS_RegKeyClose(key);
        return err;
    } catch (...) {
        return ENOMEM;
    }
}

int ZQ_OS_ServiceDelete(ZQ_OS_Service *service)
{
    if (service == nullptr)
        return EINVAL;
    try {
        int err = ZQ_OS_RegKeyDelete(recordPath(service->name).c_str());
        if (err != 0)
            return err;
        std::string unit = std::string(ZQ_OS_ServiceUnitDir()) + "/" + unitName(service->name);
        if (unlink(wantsLink(service->name).c_str()) != 0 && errno != ENOENT)
            return errno;
        if (unlink(unit.c_str()) != 0 && errno != ENOENT)
            return errno;
        return 0;
    } catch (...) {
        return ENOMEM;
    }
}
