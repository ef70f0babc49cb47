/*
 * Decides what the tray shows and does without drawing anything itself: the icon, tip, menu and
 * address for a service state, and the stored start-up choice. A record lock on one file per user
 * keeps a second instance out and also tells another process the first one's id. QVL_TrayState
 * keeps the last polled state: Open comes first, Poll refreshes it, Status acts on it and Failure
 * hands over what went wrong.
 */
#include "qvl_tray.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "qvl.h"
#include "qvl_common.h"
#include "zq_registry.h"
#include "zq_service.h"

std::string QVL_TrayLockPath()
{
    const char *runtime = getenv("XDG_RUNTIME_DIR");
    // Only an absolute path is taken. Otherwise the user id in the name keeps users apart in /tmp:
    // user 1000 gets /tmp/qvl_cpr-1000.lock.
    if (runtime != nullptr && runtime[0] == '/')
        return std::string(runtime) + "/qvl_cpr.lock";
    return "/tmp/qvl_cpr-" + std::to_string(getuid()) + ".lock";
}

// Answers 1 when this process now holds the lock, 0 when another process does, and -1 when the
// file cannot be opened or locked.
int QVL_SingleInstance(const std::string &lockPath)
{
    int fd = open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return -1;
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    if (fcntl(fd, F_SETLK, &lock) != 0) {
        int err = errno;
        close(fd);
        return err == EACCES || err == EAGAIN ? 0 : -1;
    }
    return 1;  // fd stays open, and the lock with it, for the process's life
}

// Asks the kernel for the lock's holder, so a file left by an ended process gives 0. Call it from
// outside the holder: F_GETLK does not report a process's own locks, and closing any descriptor of
// the file drops them.
pid_t QVL_TrayPid(const std::string &lockPath)
{
    int fd = open(lockPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return 0;
    struct flock lock = {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    pid_t pid = 0;
    if (fcntl(fd, F_GETLK, &lock) == 0 && lock.l_type != F_UNLCK)
        pid = lock.l_pid;
    close(fd);
    return pid;
}

bool QVL_TrayClose(const std::string &lockPath)
{
    pid_t pid = QVL_TrayPid(lockPath);
    // True means that the signal was sent, not that the tray has ended.
    return pid > 0 && pid != getpid() && kill(pid, SIGTERM) == 0;
}

// An address is returned even on failure: the default stands unless a readable configuration gives
// another. *error is written only on failure.
std::string QVL_TrayUrl(std::string *error)
{
    std::string url = "http://localhost:8080";
    char file[QVL_PATH_BUFFER];
    if (!QVL_ConfigFileName(sizeof file, file)) {
        if (error != nullptr)
            *error = "The Quelvane was not properly installed!";
        return url;
    }
    char buffer[260];
    if (!QVL_ConfigFileExisting(sizeof file, file)) {
        // the service's first start makes it, with the default address
    } else if (!QVL_ConfigFileRead(file)) {
        if (error != nullptr)
            *error = "Configuration file is corrupt!";
    } else if (QVL_ConfigUrl(sizeof buffer, buffer)) {
        url = buffer;
    }
    QVL_ConfigFree();
    return url;
}

// Answers no only for a stored DWORD of 0; a missing key or value counts as yes.
bool QVL_DialogOnStartupQuery()
{
    ZQ_OS_RegKey *key;
    if (ZQ_OS_RegKeyOpen(QVL_PRODUCT_KEY, &key) != 0)
        return true;
    uint32_t value = 1, type = 0, size = sizeof value;
    int err = ZQ_OS_RegValueQuery(key, "ShowDialogOnStartup", &type, &value, &size);
    ZQ_OS_RegKeyClose(key);
    return err != 0 || type != ZQ_REG_DWORD || value != 0;
}

bool QVL_DialogOnStartupSet(bool show)
{
    ZQ_OS_RegKey *key;
    if (ZQ_OS_RegKeyCreate(QVL_PRODUCT_KEY, &key) != 0)
        return false;
    uint32_t value = show ? 1 : 0;
    int err = ZQ_OS_RegValueSet(key, "ShowDialogOnStartup", ZQ_REG_DWORD, &value, sizeof value);
    ZQ_OS_RegKeyClose(key);
    return err == 0;
}

int QVL_TrayIcon(uint32_t state)
{
    return state == ZQ_SERVICE_STOPPED ? 103 : state == ZQ_SERVICE_RUNNING ? 102 : 101;
}

std::string QVL_TrayTip(uint32_t state)
{
    const char *name = QVL_ServiceStateName(state);
    return std::string("Quelvane: ") + (name[0] != '\0' ? name : "Unknown");
}

// In a state other than stopped or running, 303 keeps its place but shows the state's name, as
// Status then has nothing to do.
std::vector<QVL_MenuItem> QVL_TrayMenu(bool admin, uint32_t state)
{
    bool running = state == ZQ_SERVICE_RUNNING;
    QVL_MenuItem open = {301, "Open", running};
    if (!admin)
        return {open, {306, "Getting Started", true}, {305, "Help", true}, {304, "Exit", true}};
    QVL_MenuItem status = {303, "", false};
    if (state == ZQ_SERVICE_STOPPED)
        status = {303, "Start", true};
    else if (running)
        status = {303, "Stop", true};
    else
        status.label = QVL_ServiceStateName(state)[0] != '\0' ? QVL_ServiceStateName(state) : "Status";
    return {open, {0, "", false}, {302, "Configure", true}, status, {0, "", false},
            {306, "Getting Started", true}, {305, "Help", true}, {304, "Exit", true}};
}

const char *QVL_TrayHelpKeyword(int command)
{
    return command == 305 ? "Introduction" : command == 306 ? "Getting Started" : nullptr;
}

const char *QVL_IndicatorIconName(int icon)
{
    return icon == 102 ? "qvl-running" : icon == 103 ? "qvl-stopped" : "qvl-pending";
}

QVL_IndicatorLook QVL_IndicatorLookOf(uint32_t state)
{
    std::string tip = QVL_TrayTip(state);
    return {QVL_IndicatorIconName(QVL_TrayIcon(state)), tip, tip};
}

bool QVL_TrayState::Open(bool admin)
{
    admin_ = admin;
    openError_ = services_.Open();
    return openError_ == 0;
}

std::string QVL_TrayState::Error() const
{
    std::string text = "Could not access the Quelvane service!\n\n";
    if (openError_ == ENOENT)
        return text + "The service is not installed. " QVL_INSTALL_HINT;
    return text + strerror(openError_) + ".";
}

// The result tells only whether the state changed. A failed start is left in failure_, so ask
// Failure whatever this answers.
bool QVL_TrayState::Poll()
{
    uint32_t state = 0;
    if (services_.Query(&state) != 0)
        state = 0;
    if (watching_) {
        // Stands before the early return below because the watch must see repeated states too.
        QVL_StartWatch::Outcome outcome = watch_.Look(state);
        if (outcome != QVL_StartWatch::Pending)
            watching_ = false;
        if (outcome == QVL_StartWatch::Failed)
            failure_ = QVL_StartFailureText(watch_.Since());
    }
    if (state == state_)
        return false;
    state_ = state;
    return true;
}

bool QVL_TrayState::Status()
{
    if (!admin_)
        return false;
    if (state_ == ZQ_SERVICE_STOPPED) {
        // Begin precedes Start so that the time the watch keeps covers the whole start.
        watch_.Begin();
        int err = services_.Start(QVL_ServiceStartArgs());
        watching_ = err == 0;
        if (err != 0)
            failure_ = std::string("Could not start the Quelvane service!\n\n") + strerror(err) + ".";
    } else if (state_ == ZQ_SERVICE_RUNNING) {
        watching_ = false;
        services_.Stop();
    }
    return Poll();
}

// The swap empties failure_, so each text is handed over once.
std::string QVL_TrayState::Failure()
{
    std::string text;
    text.swap(failure_);
    return text;
}
