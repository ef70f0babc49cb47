/* The service layer on systemd.
 *
 * A service is a systemd unit "<name in lower case>.service" in the unit
 * directory (ZQ_SVC_UNIT_DIR_DEFAULT, or the directory named by the
 * environment variable ZQ_SVC_UNIT_DIR_ENV). The manager side writes and
 * removes the unit file and drives systemd through systemctl (the command
 * named by ZQ_SVC_SYSTEMCTL_ENV, default "systemctl"): daemon-reload after
 * every change of a unit file, enable for automatic start, stop --no-block
 * for the stop control, is-active for the state, disable before removal.
 * Every systemctl run is bounded by ZQ_SVC_COMMAND_WAIT_MS.
 *
 * Where systemd does not run (no /run/systemd/system and no systemctl named
 * by ZQ_SVC_SYSTEMCTL_ENV; or ZQ_SVC_RECORD_ENV set to "1"), the unit file
 * is a service record of our own and no systemctl runs: the start runs the
 * unit's program with "-d" and the start's arguments, detached in a session
 * of its own with the unit's Environment, and keeps its pid in the file
 * "<unit>.pid" beside the unit; the stop control sends it SIGTERM; the
 * state is start pending while that process lives until it says it has
 * started (ZQ_OS_ServiceRecordStarted, which writes the file
 * "<unit>.started" named by ZQ_SVC_RECORD_STARTED_ENV in its environment),
 * running from then on, stop pending while it lives after the stop, else
 * stopped. Such a service never starts by itself.
 *
 * The service process is the one systemd starts: it finds INVOCATION_ID in
 * its environment, and only then does the dispatcher run the service's main
 * routine. Status reports go to systemd's NOTIFY_SOCKET when it is set
 * (READY=1 when running, STOPPING=1 when stopping, STATUS= always). While
 * the service accepts the stop control, SIGTERM (systemd's stop) is
 * delivered to its control handler as that control, through the console
 * control handling of the signal layer (zq_ossignal.h), on the thread that
 * layer calls handlers on. Before that (while starting) a SIGTERM takes the
 * signal layer's course: the engine's own console handling when installed,
 * else the default action.
 *
 * Functions return 0 or an errno value: EINVAL for bad arguments, ENOENT
 * for a missing unit (or unit directory), EEXIST when the unit exists
 * already, ENOTCONN when the process was not started by systemd, ESRCH when
 * a control finds the service not running, EBUSY when it accepts no
 * controls now, EIO when systemctl answered with a failure, ETIMEDOUT when
 * it did not end in time, else the error of the failing system call. */
#ifndef ZQ_SERVICE_H
#define ZQ_SERVICE_H

#include "zq_defs.h"

ZQ_BEGIN_C

#define ZQ_SVC_STARTED_ENV "INVOCATION_ID"
#define ZQ_SVC_UNIT_DIR_ENV "QVL_SYSTEMD_DIR"
#define ZQ_SVC_UNIT_DIR_DEFAULT "/etc/systemd/system"
#define ZQ_SVC_SYSTEMCTL_ENV "QVL_SYSTEMCTL"
#define ZQ_SVC_SYSTEMCTL_DEFAULT "systemctl"
#define ZQ_SVC_COMMAND_WAIT_MS 30000
#define ZQ_SVC_RECORD_ENV "QVL_SERVICE_RECORD"
#define ZQ_SVC_RECORD_STARTED_ENV "QVL_SERVICE_STARTED"

#define ZQ_SERVICE_WIN32_OWN_PROCESS 0x10u

/* States. */
#define ZQ_SERVICE_STOPPED 1u
#define ZQ_SERVICE_START_PENDING 2u
#define ZQ_SERVICE_STOP_PENDING 3u
#define ZQ_SERVICE_RUNNING 4u

/* Controls and the bits of the controls accepted. */
#define ZQ_SERVICE_CONTROL_STOP 1u
#define ZQ_SERVICE_CONTROL_INTERROGATE 4u
#define ZQ_SERVICE_CONTROL_SHUTDOWN 5u
#define ZQ_SERVICE_ACCEPT_STOP 1u
#define ZQ_SERVICE_ACCEPT_SHUTDOWN 4u

/* Start types and error control. */
#define ZQ_SERVICE_AUTO_START 2u
#define ZQ_SERVICE_DEMAND_START 3u
#define ZQ_SERVICE_ERROR_NORMAL 1u

typedef struct ZQ_OS_ServiceStatus {
    uint32_t serviceType;
    uint32_t currentState;
    uint32_t controlsAccepted;
    uint32_t win32ExitCode;
    uint32_t serviceSpecificExitCode;
    uint32_t checkPoint;
    uint32_t waitHint; /* milliseconds */
} ZQ_OS_ServiceStatus;

typedef struct ZQ_OS_ServiceConfig {
    const char *name;         /* letters, digits, '_' and '-'; at most 64 */
    const char *displayName;  /* the unit's Description */
    const char *binaryPath;   /* absolute; run with no arguments */
    uint32_t serviceType;
    uint32_t startType;       /* automatic start also enables the unit */
    uint32_t errorControl;
    const char *environment;  /* "NAME=value" for the service's environment; NULL: none */
} ZQ_OS_ServiceConfig;

typedef void (*ZQ_OS_ServiceMainFunc)(int argc, char **argv);
typedef void (*ZQ_OS_ServiceCtrlFunc)(uint32_t control);

typedef struct ZQ_OS_ServiceStatusHandle ZQ_OS_ServiceStatusHandle;
typedef struct ZQ_OS_ServiceManager ZQ_OS_ServiceManager;
typedef struct ZQ_OS_Service ZQ_OS_Service;

/* ---- the service process ---- */

/* Runs main(1, {name}) on the calling thread when the process was started
 * by systemd, and returns when it returns; ENOTCONN otherwise. */
ZQ_API int ZQ_OS_ServiceDispatcherStart(const char *name, ZQ_OS_ServiceMainFunc main);
/* Registers the control handler of the running service; ENOTCONN outside
 * the dispatcher's main routine, ENOENT for another service name. */
ZQ_API int ZQ_OS_ServiceCtrlHandlerRegister(const char *name, ZQ_OS_ServiceCtrlFunc handler,
                                            ZQ_OS_ServiceStatusHandle **handle);
/* Reports the status. Fails only when systemd's notification socket cannot
 * be reached. */
ZQ_API int ZQ_OS_ServiceStatusSet(ZQ_OS_ServiceStatusHandle *handle, const ZQ_OS_ServiceStatus *status);

/* A process started from a service record says that it has started (the
 * state becomes running); nothing to say (0) for any other process. */
ZQ_API int ZQ_OS_ServiceRecordStarted(void);

/* ---- the manager side ---- */

/* Opens the unit directory (ENOENT or ENOTDIR when it is missing). */
ZQ_API int ZQ_OS_ServiceManagerOpen(ZQ_OS_ServiceManager **manager);
ZQ_API void ZQ_OS_ServiceManagerClose(ZQ_OS_ServiceManager *manager);
/* Writes the unit file (Type=notify, ExecStart the program), reloads
 * systemd and, for automatic start, enables the unit. A failure leaves no
 * unit file behind. */
ZQ_API int ZQ_OS_ServiceCreate(ZQ_OS_ServiceManager *manager, const ZQ_OS_ServiceConfig *config,
                               ZQ_OS_Service **service);
ZQ_API int ZQ_OS_ServiceOpen(ZQ_OS_ServiceManager *manager, const char *name, ZQ_OS_Service **service);
ZQ_API void ZQ_OS_ServiceClose(ZQ_OS_Service *service);
/* Starts a stopped service; EALREADY when it runs (or is pending). Under
 * systemd the unit is started without waiting for it and the arguments
 * are not used; a service record runs its program with "-d" and argv. */
ZQ_API int ZQ_OS_ServiceStart(ZQ_OS_Service *service, int argc, const char *const *argv);
/* Changes the start type of an existing service (systemd: enable or
 * disable the unit; a service record keeps none). */
ZQ_API int ZQ_OS_ServiceChangeStartType(ZQ_OS_Service *service, uint32_t startType);
/* Sends a control: stop and shutdown ask systemd to stop the unit without
 * waiting for it; interrogate only reads. *status receives the status
 * afterwards. */
ZQ_API int ZQ_OS_ServiceControl(ZQ_OS_Service *service, uint32_t control, ZQ_OS_ServiceStatus *status);
/* The unit's state: active running, activating start pending, deactivating
 * stop pending, anything else stopped. */
ZQ_API int ZQ_OS_ServiceQueryStatus(ZQ_OS_Service *service, ZQ_OS_ServiceStatus *status);
/* Disables the unit, deletes its file and reloads systemd. */
ZQ_API int ZQ_OS_ServiceDelete(ZQ_OS_Service *service);

/* The unit directory in use (it need not exist). */
ZQ_API const char *ZQ_OS_ServiceUnitDir(void);

ZQ_END_C

#endif
