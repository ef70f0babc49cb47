/*
 * Lets a process run as a service and lets others create, start, stop and delete such services. In
 * the process, ZQ_OS_ServiceDispatcherStart runs the service's main function, which registers a
 * control handler and sets states; these go to systemd as notifications, and SIGTERM comes back as
 * a stop control. The manager side writes a unit file per service and drives it with systemctl.
 * Where recordMode finds no systemd, the same calls work on a record beside the unit file: a pid
 * file and a started file.
 */
#include "zq_service.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "zq_ossignal.h"
#include "zq_status.h"

extern char **environ;

// There is one instance, statusHandle; its address is the handle given out and the one value that
// ZQ_OS_ServiceStatusSet accepts.
struct ZQ_OS_ServiceStatusHandle {
    std::string name;
    ZQ_OS_ServiceCtrlFunc handler = nullptr;
    bool consoleHandlerSet = false;
};

struct ZQ_OS_ServiceManager {
    int unused = 0;
};

// Holds just the name, so state is read afresh on each call and the handle does not keep the
// service from being deleted meanwhile.
struct ZQ_OS_Service {
    std::string name;
};

namespace {

// dispatching is true while main runs within ZQ_OS_ServiceDispatcherStart; registering a handler
// outside that time fails with ENOTCONN.
ZQ_OS_ServiceStatusHandle statusHandle;
bool dispatching = false;
// Per thread, because only the thread that is inside consoleControl must not remove it; another
// thread that sets a status meanwhile may.
thread_local bool inConsoleHandler = false;

// Admits 1 to 64 letters, digits, '_' and '-'. The name becomes part of a file path and a unit
// name, so '/' and '.' must stay out; arg0 in ZQ_OS_ServiceDispatcherStart is sized for 64
// characters and a zero.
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

// Lower-cased, so "MySvc" and "mysvc" both mean mysvc.service and cannot exist side by side.
std::string unitName(const std::string &name)
{
    std::string unit = name;
    for (char &c : unit)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return unit + ".service";
}

std::string unitPath(const std::string &name)
{
    return std::string(ZQ_OS_ServiceUnitDir()) + "/" + unitName(name);
}

/* A word of a unit file line: bare when harmless, else in double quotes;
 * '%' is doubled either way. False for control characters. */
bool unitWord(const std::string &s, std::string &out)
{
    // The first pass decides on quoting before anything is appended, so out is unchanged when the
    // result is false. A line feed has to be refused, as it would end the line and start another
    // setting. The text a b% comes out as "a b%%", and an empty one as two quotes.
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

// The temporary file lies beside the target, so rename swaps it in within one directory: a reader
// gets the old text or the new one, not a part. fsync comes first so that after a crash the name
// does not stand for unwritten data. On failure the temporary file is removed.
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

/* The text of a small file (at most 64 KiB); empty when unreadable. */
std::string readSmallFile(const std::string &path)
{
    std::string text;
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return text;
    char buff[4096];
    ssize_t n;
    while (text.size() < 65536 && ((n = read(fd, buff, sizeof buff)) > 0 || (n < 0 && errno == EINTR)))
        if (n > 0)
            text.append(buff, static_cast<size_t>(n));
    close(fd);
    return text;
}

/* The text of the unit file. */
int unitText(const ZQ_OS_ServiceConfig &config, std::string &text)
{
    text = "[Unit]\nDescription=";
    if (!unitWord(config.displayName ? config.displayName : config.name, text))
        return EINVAL;
    // With Type=notify systemd keeps the unit in activating until READY=1 arrives, which
    // notification sends for ZQ_SERVICE_RUNNING. recordStart reads ExecStart and Environment back
    // through unitLine, so a change of this layout has to suit both.
    text += "\n\n[Service]\nType=notify\nExecStart=";
    if (!unitWord(config.binaryPath, text))
        return EINVAL;
    if (config.environment != nullptr) {
        text += "\nEnvironment=";
        if (!unitWord(config.environment, text))
            return EINVAL;
    }
    text += "\nRestart=no\n\n[Install]\nWantedBy=multi-user.target\n";
    return 0;
}

// The monotonic clock, so that setting the system time neither stretches nor cuts a deadline.
long long nowMs()
{
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

/* Runs systemctl with args; its standard output into *out (when given, at
 * most 4096 bytes kept). 0 when it exited with 0, EIO for another exit,
 * ETIMEDOUT when it ran too long (it is killed), else the spawn's error. */
int systemctl(const std::vector<std::string> &args, std::string *out = nullptr)
{
    const char *command = getenv(ZQ_SVC_SYSTEMCTL_ENV);
    if (command == nullptr || command[0] == '\0')
        command = ZQ_SVC_SYSTEMCTL_DEFAULT;
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(command));
    for (const auto &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return errno;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t pid;
    int err = posix_spawnp(&pid, command, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end has to go, or read would not see the end of the output.
    close(pipeFds[1]);
    if (err != 0) {
        close(pipeFds[0]);
        return err;
    }
    long long deadline = nowMs() + ZQ_SVC_COMMAND_WAIT_MS;
    bool timedOut = false;
    for (;;) {
        long long left = deadline - nowMs();
        if (left <= 0) {
            timedOut = true;
            break;
        }
        struct pollfd p = {pipeFds[0], POLLIN, 0};
        int n = poll(&p, 1, static_cast<int>(left));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            timedOut = n == 0;
            break;
        }
        char buff[512];
        // Output is read even when out is null or full, so that the child does not block on a full
        // pipe.
        ssize_t got = read(pipeFds[0], buff, sizeof buff);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            break;  // the end of its output
        if (out != nullptr && out->size() < 4096)
            out->append(buff, static_cast<size_t>(got));
    }
    close(pipeFds[0]);
    if (timedOut)
        kill(pid, SIGKILL);
    int status = 0;
    for (;;) {
        // The end of the output does not prove that the child has exited, so it is asked every 5
        // ms until the same deadline. Once killed, it is waited for without WNOHANG, so no zombie
        // stays.
        pid_t done = waitpid(pid, &status, timedOut ? 0 : WNOHANG);
        if (done == pid)
            break;
        if (done < 0 && errno != EINTR)
            return errno;
        if (done == 0) {
            if (nowMs() >= deadline) {
                timedOut = true;
                kill(pid, SIGKILL);
                continue;
            }
            struct timespec ts = {0, 5 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
    }
    if (timedOut)
        return ETIMEDOUT;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? 0 : EIO;
}

/* The state systemd reports for the unit. */
int unitState(const std::string &name, ZQ_OS_ServiceStatus *status)
{
    std::string out;
    int err = systemctl({"is-active", unitName(name)}, &out);  // not active: nonzero, with the state
    // The first word of the output decides, and err counts only when there is none: "inactive"
    // comes with a nonzero exit and still yields ZQ_SERVICE_STOPPED, as does "failed".
    std::string state = out.substr(0, out.find_first_of(" \n"));
    if (state.empty())
        return err != 0 ? err : EIO;
    memset(status, 0, sizeof *status);
    status->serviceType = ZQ_SERVICE_WIN32_OWN_PROCESS;
    if (state == "active" || state == "reloading")
        status->currentState = ZQ_SERVICE_RUNNING;
    else if (state == "activating")
        status->currentState = ZQ_SERVICE_START_PENDING;
    else if (state == "deactivating")
        status->currentState = ZQ_SERVICE_STOP_PENDING;
    else
        status->currentState = ZQ_SERVICE_STOPPED;
    if (status->currentState == ZQ_SERVICE_RUNNING || status->currentState == ZQ_SERVICE_STOP_PENDING)
        status->controlsAccepted = ZQ_SERVICE_ACCEPT_STOP | ZQ_SERVICE_ACCEPT_SHUTDOWN;
    return 0;
}

int notifyServiceManager(const std::string &message)
{
    // systemd sets NOTIFY_SOCKET for a notify unit. Without it there is nobody to tell and the
    // result is 0, so setting a status also succeeds in a process started from a record.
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
    // A path counts its closing zero; an abstract name must not, because there each byte within
    // the length belongs to the name. For "/run/n" the length is the offset plus 7, for "@ab" the
    // offset plus 3.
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
    // The handler may itself set a status; the flag makes ZQ_OS_ServiceStatusSet put off removing
    // this function while it runs.
    inConsoleHandler = true;
    statusHandle.handler(ZQ_SERVICE_CONTROL_STOP);
    inConsoleHandler = false;
    return TRUE;
}


/* ---- the service record, where systemd does not run ---- */

bool recordMode()
{
    // The order matters. An explicit setting wins, where 1 means the record and any other text
    // systemd; next, a systemctl command given in the environment means systemd; last comes the
    // directory that exists while systemd is the init system. This is decided anew on each call.
    const char *forced = getenv(ZQ_SVC_RECORD_ENV);
    if (forced != nullptr && forced[0] != '\0')
        return strcmp(forced, "1") == 0;
    const char *command = getenv(ZQ_SVC_SYSTEMCTL_ENV);
    if (command != nullptr && command[0] != '\0')
        return false;
    struct stat st;
    return stat("/run/systemd/system", &st) != 0;
}

std::string pidPath(const std::string &name)
{
    return unitPath(name) + ".pid";
}

/* The start time of a process (field 22 of /proc/<pid>/stat), 0 when it is
 * gone or a zombie. */
unsigned long long processStart(pid_t pid)
{
    std::string path = "/proc/" + std::to_string(pid) + "/stat";
    FILE *f = fopen(path.c_str(), "re");
    if (f == nullptr)
        return 0;
    char buff[1024];
    size_t n = fread(buff, 1, sizeof buff - 1, f);
    fclose(f);
    buff[n] = '\0';
    const char *p = strrchr(buff, ')');  // the name may hold anything
    if (p == nullptr || p[1] != ' ' || p[2] == 'Z' || p[2] == 'X')
        return 0;
    // p now stands at field 3, the state letter, and 19 steps over one blank each lead to field
    // 22. In "412 (my app) S 1 ..." the first step goes from S to 1.
    p += 2;
    for (int field = 3; field < 22; field++) {
        p = strchr(p, ' ');
        if (p == nullptr)
            return 0;
        p++;
    }
    return strtoull(p, nullptr, 10);
}

// A pid can be given to another process after the first has ended, so the start time is kept with
// it to tell the two apart.
struct RecordPid {
    pid_t pid = 0;
    unsigned long long start = 0;
    bool stopping = false;
};

/* The process of the record while it lives; else false (and the stale pid
 * file removed). */
bool recordProcess(const std::string &name, RecordPid &rec)
{
    std::string text = readSmallFile(pidPath(name));
    char word[16] = {};
    long long pid = 0;
    unsigned long long start = 0;
    // The file reads like "412 98765 running". Two numbers suffice; without a word the process
    // counts as not stopping. Pids below 1 are refused because kill would take them as process
    // groups, and 1 because it is init.
    if (sscanf(text.c_str(), "%lld %llu %15s", &pid, &start, word) < 2 || pid <= 1) {
        unlink(pidPath(name).c_str());
        return false;
    }
    rec.pid = static_cast<pid_t>(pid);
    rec.start = start;
    rec.stopping = strcmp(word, "stopping") == 0;
    // processStart gives 0 for a process that is gone or a zombie, and another number for a reused
    // pid, so both cases end here.
    if (processStart(rec.pid) != start) {
        unlink(pidPath(name).c_str());
        return false;
    }
    return true;
}

int writeRecordPid(const std::string &name, const RecordPid &rec)
{
    return writeFileAtomic(pidPath(name),
                           std::to_string(rec.pid) + " " + std::to_string(rec.start) +
                               (rec.stopping ? " stopping\n" : " running\n"),
                           0644);
}

/* The file in which the service's process says it has started. */
std::string startedPath(const std::string &name)
{
    return unitPath(name) + ".started";
}

/* Whether the record's process said it has started. */
bool recordStarted(const std::string &name, const RecordPid &rec)
{
    // Both numbers must match, so a file left by an earlier run does not count for the present
    // one.
    long long pid = 0;
    unsigned long long start = 0;
    return sscanf(readSmallFile(startedPath(name)).c_str(), "%lld %llu", &pid, &start) == 2 && pid == rec.pid &&
           start == rec.start;
}

// Derives the state from files and /proc alone. No unit file is an error, no living process means
// stopped, and the word stopping means stop pending; otherwise the started file parts running from
// start pending.
int recordState(const std::string &name, ZQ_OS_ServiceStatus *status)
{
    struct stat st;
    if (stat(unitPath(name).c_str(), &st) != 0)
        return errno;
    memset(status, 0, sizeof *status);
    status->serviceType = ZQ_SERVICE_WIN32_OWN_PROCESS;
    RecordPid rec;
    if (!recordProcess(name, rec))
        status->currentState = ZQ_SERVICE_STOPPED;
    else if (rec.stopping)
        status->currentState = ZQ_SERVICE_STOP_PENDING;
    else
        status->currentState = recordStarted(name, rec) ? ZQ_SERVICE_RUNNING : ZQ_SERVICE_START_PENDING;
    if (status->currentState != ZQ_SERVICE_STOPPED)
        status->controlsAccepted = ZQ_SERVICE_ACCEPT_STOP | ZQ_SERVICE_ACCEPT_SHUTDOWN;
    return 0;
}

/* The words of a unit file line "<key>=...", unquoted as unitWord quotes
 * them. */
std::vector<std::string> unitLine(const std::string &text, const std::string &key)
{
    std::vector<std::string> words;
    // The line feed in the search ties the key to the start of a line; the 2 added below skips
    // that line feed and the '='. Just the first such line is read.
    size_t at = text.find("\n" + key + "=");
    if (at == std::string::npos)
        return words;
    at += key.size() + 2;
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
    std::string word;
    // any marks that a word has begun, so a quoted empty word is kept while runs of blanks add
    // nothing. The line "a b%%", quotes included, gives the single word a b%.
    bool quoted = false, any = false;
    for (size_t i = 0; i < line.size(); i++) {
        char c = line[i];
        if (c == '%' && i + 1 < line.size() && line[i + 1] == '%') {
            word += '%';
            i++;
            any = true;
        } else if (c == '"') {
            quoted = !quoted;
            any = true;
        } else if (quoted && c == '\\' && i + 1 < line.size()) {
            word += line[++i];
        } else if (!quoted && c == ' ') {
            if (any)
                words.push_back(word);
            word.clear();
            any = false;
        } else {
            word += c;
            any = true;
        }
    }
    if (any)
        words.push_back(word);
    return words;
}

int recordStart(const std::string &name, int argc, const char *const *argv)
{
    ZQ_OS_ServiceStatus status;
    int err = recordState(name, &status);
    if (err != 0)
        return err;
    if (status.currentState != ZQ_SERVICE_STOPPED)
        return EALREADY;
    std::string unit = readSmallFile(unitPath(name));
    std::vector<std::string> exec = unitLine(unit, "ExecStart");
    if (exec.size() != 1 || exec[0][0] != '/')
        return EINVAL;
    std::vector<std::string> env = unitLine(unit, "Environment");
    /* The process says in this file when it has started. */
    unlink(startedPath(name).c_str());
    env.push_back(std::string(ZQ_SVC_RECORD_STARTED_ENV) + "=" + startedPath(name));
    /* Everything the child needs is made before the fork. */
    std::vector<std::string> args = {exec[0], "-d"};
    for (int i = 0; i < argc; i++)
        args.push_back(argv[i]);
    // The pointers lead into args, and those of childEnv into envStrings, so neither vector may
    // change from here on.
    std::vector<char *> childArgv;
    for (auto &a : args)
        childArgv.push_back(&a[0]);
    childArgv.push_back(nullptr);
    std::vector<std::string> envStrings;
    for (char **e = environ; *e != nullptr; e++) {
        bool replaced = false;
        // The comparison includes the '=', so a unit's PATH=x replaces an inherited PATH but
        // leaves PATHS alone. Variables from env thus win over inherited ones.
        for (const auto &v : env) {
            size_t eq = v.find('=');
            if (eq != std::string::npos && strncmp(*e, v.c_str(), eq + 1) == 0)
                replaced = true;
        }
        if (!replaced)
            envStrings.push_back(*e);
    }
    for (const auto &v : env)
        if (v.find('=') != std::string::npos)
            envStrings.push_back(v);
    std::vector<char *> childEnv;
    for (auto &e : envStrings)
        childEnv.push_back(&e[0]);
    childEnv.push_back(nullptr);
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0)
        return errno;
    // A lock that another thread holds during fork stays locked in the child, so nothing is
    // allocated between here and execve. The pid of the second child comes back through the pipe.
    pid_t first = fork();
    if (first < 0) {
        err = errno;
        close(pipeFds[0]);
        close(pipeFds[1]);
        return err;
    }
    if (first == 0) {
        /* The middle process: a new session, the service's process, and out,
         * so that the service is nobody's child here. */
        setsid();
        pid_t pid = fork();
        if (pid == 0) {
            int null = open("/dev/null", O_RDWR);
            if (null >= 0) {
                dup2(null, 0);
                dup2(null, 1);
                dup2(null, 2);
            }
            // The signal mask survives execve, so it is emptied; with SIGTERM blocked, recordStop
            // would not reach the service.
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            execve(childArgv[0], childArgv.data(), childEnv.data());
            _exit(127);
        }
        // When the second fork fails, pid is -1 and is sent all the same; the parent then returns
        // ECHILD.
        ssize_t w = write(pipeFds[1], &pid, sizeof pid);
        _exit(w == static_cast<ssize_t>(sizeof pid) ? 0 : 1);
    }
    // With the write end closed here, read returns 0 instead of waiting on if the middle process
    // ends without writing.
    close(pipeFds[1]);
    pid_t pid = -1;
    ssize_t got;
    do
        got = read(pipeFds[0], &pid, sizeof pid);
    while (got < 0 && errno == EINTR);
    close(pipeFds[0]);
    int st;
    while (waitpid(first, &st, 0) < 0 && errno == EINTR) {
    }
    if (got != static_cast<ssize_t>(sizeof pid) || pid <= 0)
        return ECHILD;
    RecordPid rec;
    rec.pid = pid;
    rec.start = processStart(pid);
    // A start of 0 must not be written: processStart also gives 0 for a dead process, so
    // recordProcess would take such a record for a living one.
    if (rec.start == 0)
        return ECHILD;  // it ended at once
    return writeRecordPid(name, rec);
}

int recordStop(const std::string &name, ZQ_OS_ServiceStatus *status)
{
    RecordPid rec;
    if (!recordProcess(name, rec))
        return ESRCH;
    // SIGTERM goes out once; a later stop finds the word stopping and just reports the state,
    // which is stopped if the process has ended by then.
    if (!rec.stopping) {
        if (kill(rec.pid, SIGTERM) != 0)
            return errno;
        rec.stopping = true;
        writeRecordPid(name, rec);
    }
    return recordState(name, status);
}

}  // namespace

const char *ZQ_OS_ServiceUnitDir(void)
{
    const char *env = getenv(ZQ_SVC_UNIT_DIR_ENV);
    return env != nullptr && env[0] != '\0' ? env : ZQ_SVC_UNIT_DIR_DEFAULT;
}

/* ---- the service process ---- */

int ZQ_OS_ServiceRecordStarted(void)
{
    const char *path = getenv(ZQ_SVC_RECORD_STARTED_ENV);
    // Without the variable, which recordStart sets, nothing is written and the result is 0, so the
    // call may be made however the process was started.
    if (path == nullptr || path[0] != '/')
        return 0;
    try {
        const pid_t self = getpid();
        return writeFileAtomic(path, std::to_string(self) + " " + std::to_string(processStart(self)) + "\n", 0644);
    } catch (...) {
        return ENOMEM;
    }
}

int ZQ_OS_ServiceDispatcherStart(const char *name, ZQ_OS_ServiceMainFunc main)
{
    if (!validServiceName(name) || main == nullptr)
        return EINVAL;
    const char *started = getenv(ZQ_SVC_STARTED_ENV);
    // ENOTCONN tells the caller that the process was not started as a service, or that a
    // dispatcher is running already.
    if (started == nullptr || started[0] == '\0' || dispatching)
        return ENOTCONN;
    try {
        statusHandle.name = name;
    } catch (...) {
        return ENOMEM;
    }
    char arg0[65];
    snprintf(arg0, sizeof arg0, "%s", name);
    char *argv[] = {arg0, nullptr};
    dispatching = true;
    // main runs on the calling thread, and this function returns when it does. The name has to be
    // stored before, as ZQ_OS_ServiceCtrlHandlerRegister compares with it.
    main(1, argv);
    dispatching = false;
    // A stopped status set from inside the control handler leaves consoleControl registered, so it
    // is taken out here at the latest.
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
    // Compared exactly, case included, unlike unit names.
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
    // A stopped service accepts nothing, whatever controlsAccepted says. If adding or removing the
    // console handler fails, consoleHandlerSet keeps its old value and the next status call tries
    // again.
    bool accepts = (status->controlsAccepted & (ZQ_SERVICE_ACCEPT_STOP | ZQ_SERVICE_ACCEPT_SHUTDOWN)) != 0 &&
                   status->currentState != ZQ_SERVICE_STOPPED;
    /* Added after the engine's own console handler, so asked first; and
     * before the service manager hears of the new state, so that a stop it
     * sends at once finds the handler. The handler cannot be removed from
     * inside a call of it. */
    if (accepts && !handle->consoleHandlerSet)
        handle->consoleHandlerSet = ZQ_OS_ConsoleCtrlHandlerAdd(consoleControl) == ZQ_RSNoError;
    else if (!accepts && handle->consoleHandlerSet && !inConsoleHandler)
        handle->consoleHandlerSet = ZQ_OS_ConsoleCtrlHandlerRemove(consoleControl) != ZQ_RSNoError;
    try {
        return notifyServiceManager(notification(*status));
    } catch (...) {
        return ENOMEM;
    }
}

/* ---- the manager side ---- */

int ZQ_OS_ServiceManagerOpen(ZQ_OS_ServiceManager **manager)
{
    if (manager == nullptr)
        return EINVAL;
    *manager = nullptr;
    struct stat st;
    if (stat(ZQ_OS_ServiceUnitDir(), &st) != 0)
        return errno;
    if (!S_ISDIR(st.st_mode))
        return ENOTDIR;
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
        std::string text;
        int err = unitText(*config, text);
        if (err != 0)
            return err;
        std::string path = unitPath(config->name);
        struct stat st;
        // lstat does not follow links, so a dangling symbolic link in the unit file's place counts
        // as existing and is not replaced.
        if (lstat(path.c_str(), &st) == 0)
            return EEXIST;
        if (errno != ENOENT)
            return errno;
        if ((err = writeFileAtomic(path, text, 0644)) != 0)
            return err;
        if (recordMode()) {
            *service = new ZQ_OS_Service{config->name};
            return 0;
        }
        // systemd learns of the new file through daemon-reload, so enable comes after it. If
        // either fails, the file is removed and systemd told again, which leaves the name free for
        // another try.
        err = systemctl({"daemon-reload"});
        if (err == 0 && config->startType == ZQ_SERVICE_AUTO_START)
            err = systemctl({"enable", unitName(config->name)});
        if (err != 0) {
            unlink(path.c_str());  // no half-made service
            systemctl({"daemon-reload"});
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
        struct stat st;
        if (stat(unitPath(name).c_str(), &st) != 0)
            return errno;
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
        return recordMode() ? recordState(service->name, status) : unitState(service->name, status);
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
        bool record = recordMode();
        // status is filled before the checks that follow, so the caller also learns the state
        // along with ESRCH and EBUSY.
        int err = record ? recordState(service->name, status) : unitState(service->name, status);
        if (err != 0)
            return err;
        if (status->currentState == ZQ_SERVICE_STOPPED)
            return ESRCH;
        if (control == ZQ_SERVICE_CONTROL_INTERROGATE)
            return 0;
        /* A starting service takes no controls yet (a recorded one does: its
         * process takes SIGTERM from the start); a stopping one has taken
         * its stop already. */
        if (status->currentState != ZQ_SERVICE_RUNNING &&
            !(record && status->currentState == ZQ_SERVICE_START_PENDING))
            return EBUSY;
        if (record)
            return recordStop(service->name, status);
        // With --no-block this returns once the stop is queued, so the state read next need not be
        // stopped yet. If that query returns an error, status keeps the state read before, and the
        // stop still counts as accepted.
        err = systemctl({"stop", "--no-block", unitName(service->name)});
        if (err != 0)
            return err;
        unitState(service->name, status);
        return 0;
    } catch (...) {
        return ENOMEM;
    }
}

int ZQ_OS_ServiceDelete(ZQ_OS_Service *service)
{
    if (service == nullptr)
        return EINVAL;
    try {
        if (recordMode()) {
            unlink(pidPath(service->name).c_str());
            unlink(startedPath(service->name).c_str());
            return unlink(unitPath(service->name).c_str()) != 0 && errno != ENOENT ? errno : 0;
        }
        // disable runs while the unit file is still there; the reload comes last so that systemd
        // drops the unit. A unit file that is already gone is no error.
        int err = systemctl({"disable", unitName(service->name)});
        if (err != 0)
            return err;
        if (unlink(unitPath(service->name).c_str()) != 0 && errno != ENOENT)
            return errno;
        return systemctl({"daemon-reload"});
    } catch (...) {
        return ENOMEM;
    }
}

int ZQ_OS_ServiceStart(ZQ_OS_Service *service, int argc, const char *const *argv)
{
    if (service == nullptr || argc < 0 || (argc > 0 && argv == nullptr))
        return EINVAL;
    try {
        if (recordMode())
            return recordStart(service->name, argc, argv);
        ZQ_OS_ServiceStatus status;
        int err = unitState(service->name, &status);
        if (err != 0)
            return err;
        if (status.currentState != ZQ_SERVICE_STOPPED)
            return EALREADY;
        // Returns once the start is queued, so callers have to query the status to learn when the
        // service runs. argc and argv reach the process in record mode only.
        return systemctl({"start", "--no-block", unitName(service->name)});
    } catch (...) {
        return ENOMEM;
    }
}

int ZQ_OS_ServiceChangeStartType(ZQ_OS_Service *service, uint32_t startType)
{
    if (service == nullptr || (startType != ZQ_SERVICE_AUTO_START && startType != ZQ_SERVICE_DEMAND_START))
        return EINVAL;
    try {
        struct stat st;
        // Checked in both modes, so a deleted service gives ENOENT. The record keeps no start
        // type, hence the plain 0 in that mode.
        if (stat(unitPath(service->name).c_str(), &st) != 0)
            return errno;
        if (recordMode())
            return 0;
        return systemctl({startType == ZQ_SERVICE_AUTO_START ? "enable" : "disable", unitName(service->name)});
    } catch (...) {
        return ENOMEM;
    }
}
