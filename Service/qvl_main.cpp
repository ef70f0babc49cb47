#include <ctype.h>
#include <errno.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "qvl.h"
#include "zq_alert.h"
#include "zq_facade.h"
#include "zq_process.h"
#include "zq_program.h"
#include "zq_registry.h"
#include "zq_status.h"

namespace {

/* Shared by the service's main thread and the control handler's thread
 * without a lock, as the service manager's own dialogue expects. */
ZQ_OS_ServiceStatus ssStatus;
ZQ_OS_ServiceStatusHandle *sshStatusHandle = nullptr;
uint32_t dwCheckPoint = 1;
int bDebug = 0;
/* -q: nothing of the host's own but failures. */
int bQuiet = 0;
/* The first word of the command line, for the host's own texts. */
const char *programName = "qvl";
/* The outcome of the service's engine run: the process's exit status. */
int serviceResult = 0;
/* The service manager could not be told that the service runs. */
bool startedReportFailed = false;

/* The configuration file is read at the start and written back (a new
 * file renamed over the old one) once the engine has started: a file that
 * cannot be read, or a directory that cannot take it, ends the start here,
 * before anything listens. Said on the console, else in the system log. */
bool ConfigFileUsable(const char *name)
{
    std::string path = name;
    if (path[0] != '/') {
        char cwd[4096];
        if (getcwd(cwd, sizeof cwd) != nullptr)
            path = std::string(cwd) + "/" + path;
    }
    const char *fault = nullptr;
    int err = 0;
    struct stat sb;
    bool exists = stat(path.c_str(), &sb) == 0;
    if (!exists && errno != ENOENT) {
        fault = "cannot be read";
        err = errno;
    } else if (exists && S_ISDIR(sb.st_mode)) {
        fault = "cannot be read";
        err = EISDIR;
    } else if (exists && access(path.c_str(), R_OK) != 0) {
        fault = "cannot be read";
        err = errno;
    } else {
        size_t slash = path.rfind('/');
        std::string dir = slash == 0 ? "/" : path.substr(0, slash);
        if (access(dir.c_str(), W_OK | X_OK) != 0) {
            fault = exists ? "cannot be written" : "cannot be created";
            err = errno;
        }
    }
    if (fault == nullptr)
        return true;
    if (bDebug)
        QVL_Say(stderr, "Quelvane could not start: the configuration file '%s' %s: %s\n", path.c_str(), fault,
                strerror(err));
    else
        ZQ_Engine_AlertDirect(ZQ_ALERT_FATAL, "Quelvane", "Could not start: the configuration file '%s' %s: %s",
                              path.c_str(), fault, strerror(err));
    return false;
}

/* Every connection and open file takes a descriptor: the service may use
 * as many as the system lets it (the hard limit), not only the soft limit a
 * process gets by default. The engine bounds its connections by the limit
 * in force when it starts. */
void DescriptorLimitRaise()
{
    rlimit limit{};
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == limit.rlim_max)
        return;
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

void Header(FILE *stream)
{
    fprintf(stream, "\n   qvl v1.0\n   Quelvane service host: runs the Quelvane engine as a service or in a console\n\n");
}

void Usage(FILE *stream, const char *programName)
{
    fprintf(stream, "Usage: %s [-iardhq] [-m <messages>] [-c <config>]\n", programName);
}

void Help(const char *programName)
{
    Header(stdout);
    Usage(stdout, programName);
    printf("\nThe available options are:\n");
    printf("  -i       install Quelvane as a service (manual start)\n");
    printf("  -a       install Quelvane as a service (auto start)\n");
    printf("  -r       remove Quelvane service\n");
    printf("  -d       run the Quelvane as a console program\n");
    printf("  -c       configuration file to use (defaults to qvl.cfg, written on the first run)\n");
    printf("  -m       event-log message file to register (install only; the messages are built into qvl)\n");
    printf("  -q       quiet operation\n");
    printf("  -h       prints out this text\n");
    printf("\nThe files given with -c and -m are assumed to reside in the same directory as the executable.\n");
    fflush(stdout);
    exit(0);
}

int QVL_ReportStatusToSCMgr(uint32_t currentState, uint32_t win32ExitCode, uint32_t waitHint)
{
    if (bDebug)
        return 1;
    ssStatus.currentState = currentState;
    ssStatus.win32ExitCode = win32ExitCode;
    ssStatus.waitHint = waitHint;
    ssStatus.controlsAccepted = currentState == ZQ_SERVICE_START_PENDING
                                    ? 0
                                    : ZQ_SERVICE_ACCEPT_STOP | ZQ_SERVICE_ACCEPT_SHUTDOWN;
    if (currentState == ZQ_SERVICE_RUNNING || currentState == ZQ_SERVICE_STOPPED)
        ssStatus.checkPoint = 0;
    else
        ssStatus.checkPoint = dwCheckPoint++;
    return ZQ_OS_ServiceStatusSet(sshStatusHandle, &ssStatus) == 0;
}

void QVL_ServiceControl(uint32_t control)
{
    switch (control) {
    case ZQ_SERVICE_CONTROL_STOP:
    case ZQ_SERVICE_CONTROL_SHUTDOWN:
        QVL_ReportStatusToSCMgr(ZQ_SERVICE_STOP_PENDING, 0, 0);
        QVL_EngineStop();
        break;
    default:
        QVL_ReportStatusToSCMgr(ssStatus.currentState, 0, 0);
        break;
    }
}

void QVL_EngineStop(void)
{
    ZQ_Engine_ProcessShutdown();
}

int QVL_EngineStart(const char *configFile)
{
    if (!QVL_ReportStatusToSCMgr(ZQ_SERVICE_START_PENDING, 0, 3000))
        return 1;
    /* The engine finds its files and modules beside the program. */
    const char *dir = ZQ_Program_Dir();
    if (dir != nullptr && chdir(dir) != 0) {
        // the current directory stays
    }
    if (!ConfigFileUsable(configFile != nullptr ? configFile : QVL_DEFAULT_CONFIG))
        return 1;
    DescriptorLimitRaise();
    /* After a failed start or run the engine is still stopped: what it had
     * started (its signal handling threads among them) is released and the
     * configuration written, instead of ending the process around them. */
    ZQ_RS rs = ZQ_Engine_PreProcess(configFile);
    if (rs != ZQ_RSNoError) {
        QVL_Say(stderr, "Quelvane could not start: %s (the messages above say why)\n", ZQ_RS_ToString(rs));
        ZQ_Engine_PostProcess();
        return 1;
    }
    /* Running is said once the engine has started, its modules with it: a
     * start that fails (a module the engine cannot do without among them)
     * never said it runs, nor listened. */
    startedReportFailed = false;
    ZQ_Engine_AlertOnStarted(QVL_Started);
    rs = ZQ_Engine_Process();
    ZQ_Engine_AlertOnStarted(nullptr);
    if (rs == ZQ_RSNoError && startedReportFailed) {
        ZQ_Engine_PostProcess();
        return 1;
    }
    if (rs != ZQ_RSNoError) {
        const char *reason = nullptr;
        if (ZQ_Engine_ProcessStartFailure(&reason) != ZQ_RSNoError)
            QVL_Say(stderr, "the engine could not start: %s\n", reason);
        else
            QVL_Say(stderr, "Quelvane stopped after a failure: %s\n", ZQ_RS_ToString(rs));
        ZQ_Engine_PostProcess();
        return 1;
    }
    return ZQ_Engine_PostProcess() == 0 ? 0 : 1;
}

void QVL_Say(FILE *stream, const char *format, ...)
{
    if (!bDebug)
        return;
    fprintf(stream, "%s: ", programName);
    va_list args;
    va_start(args, format);
    vfprintf(stream, format, args);
    va_end(args);
    fflush(stream);
}

void QVL_Started(void)
{
    if (!QVL_ReportStatusToSCMgr(ZQ_SERVICE_RUNNING, 0, 0)) {
        startedReportFailed = true;
        QVL_EngineStop();
        return;
    }
    ZQ_OS_ServiceRecordStarted();
    if (!bQuiet)
        QVL_SayListening();
}

void QVL_SayListening(void)
{
    int32_t port = 0;
    const char *address = nullptr;
    uint8_t monitor = 0;
    if (!ZQ_Engine_ConfigGetInt("/engine/http/listen_port", &port))
        return;
    if (!ZQ_Engine_ConfigGetString("/engine/http/listen_address", &address) || address == nullptr ||
        (ZQ_Engine_ConfigGetBool("/engine/tcp/monitor_address", &monitor) && monitor))
        address = "0.0.0.0";
    bool all = strcmp(address, "0.0.0.0") == 0;
    QVL_Say(stdout, "Quelvane listens on %s%s, port %d: http://%s:%d/ (Ctrl-C stops it)\n",
            all ? "all addresses" : "", all ? "" : address, port, all ? "localhost" : address, port);
}

void QVL_ServiceMain(int, char **)
{
    if (ZQ_OS_ServiceCtrlHandlerRegister(QVL_SERVICE_NAME, QVL_ServiceControl, &sshStatusHandle) != 0) {
        serviceResult = 1;
        return;
    }
    ssStatus.serviceType = ZQ_SERVICE_WIN32_OWN_PROCESS;
    ssStatus.serviceSpecificExitCode = 0;
    serviceResult = 1;
    if (QVL_ReportStatusToSCMgr(ZQ_SERVICE_START_PENDING, 0, 3000)) {
        /* The configuration file as stored at installation, whatever its
         * type (zeroed first, so that a number still reads as a terminated
         * text). */
        char configFile[QVL_PATH_BUFFER] = {};
        bool found = false;
        ZQ_OS_RegKey *key;
        if (ZQ_OS_RegKeyOpen(QVL_PRODUCT_KEY, &key) == 0) {
            uint32_t type, size = sizeof configFile - 1;
            found = ZQ_OS_RegValueQuery(key, "ConfigFile", &type, configFile, &size) == 0;
            ZQ_OS_RegKeyClose(key);
        }
        serviceResult = QVL_EngineStart(found ? configFile : QVL_DEFAULT_CONFIG);
    }
    if (sshStatusHandle != nullptr && !bDebug)
        QVL_ReportStatusToSCMgr(ZQ_SERVICE_STOPPED, 0, 0);
}

int main(int argc, char *argv[])
{
    /* What the service writes (its configuration, database, logs and stored
     * mail, the key store) is readable by its own user only. */
    umask(077);
    if (argc > 0 && argv[0] != nullptr)
        programName = argv[0];
    QVL_Options options;
    switch (QVL_ParseOptions(argc, argv, &options)) {
    case QVL_PARSE_HELP:
        Help(programName);
    case QVL_PARSE_UNKNOWN:
        if (options.missingArgument)
            fprintf(stderr, "%s: option '%c' needs an argument\n", programName, options.badOption);
        else if (isprint(options.badOption))
            fprintf(stderr, "%s: unknown option '%c'\n", programName, options.badOption);
        else
            fprintf(stderr, "%s: unknown option '\\x%02x'\n", programName, options.badOption & 0xff);
        Usage(stderr, programName);
        return 1;
    case QVL_PARSE_OK:
        break;
    }

    if (options.modeCount == 0) {
        /* Only the service manager starts the program without options. */
        if (ZQ_OS_ServiceDispatcherStart(QVL_SERVICE_NAME, QVL_ServiceMain) != 0) {
            Usage(stderr, programName);
            return 0;
        }
        return serviceResult;
    }
    if (options.modeCount > 1) {
        fprintf(stderr, "%s: only one of -i, -r and -d can be used\n", programName);
        Usage(stderr, programName);
        return 0;
    }
    bQuiet = options.quiet;
    if (!options.quiet)
        Header(stdout);
    /* Usage errors answer as above; a failed install, remove or engine run
     * is a failure of the program. */
    if (options.remove)
        return QVL_ServiceRemove(programName);
    if (options.install)
        return QVL_ServiceInstall(programName, options.autoStart, options.messages, options.config);
    bDebug = 1;
    /* In the console the user sees what goes wrong, not only the log. */
    ZQ_Engine_AlertConsole(TRUE);
    return QVL_EngineStart(options.config);
}
