/*
 * Installs and removes the service, and supplies the path and error-text helpers that go with
 * that. The install writes its key-store values first and creates the service last, so a failure
 * at any point after the snapshot in `before` can be undone by putting the old values back. The
 * remove asks the service to stop, waits a bounded time and then deletes it whether or not it
 * stopped. Both report failures on standard error and hand back 0 or 1, which main returns as the
 * exit status.
 */
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "qvl.h"
#include "zq_program.h"
#include "zq_registry.h"

namespace {

void waitOneSecond()
{
    sleep(1);
}

// Returns 1 so that a caller can report and fail in one return statement.
int failed(const char *what, const char *programName, int error)
{
    char text[QVL_ERROR_TEXT_SIZE];
    fprintf(stderr, "%s: %s - %s\n", programName, what, QVL_ErrorText(error, text));
    return 1;
}

int unableToInstall(const char *programName, int error)
{
    char text[QVL_ERROR_TEXT_SIZE];
    fprintf(stderr, "%s: unable to install %s service - %s\n", programName, QVL_DISPLAY_NAME,
            QVL_ErrorText(error, text));
    return 1;
}

/* Sets a text value in `path`, creating the key. */
int setText(const char *path, const char *name, const char *value)
{
    ZQ_OS_RegKey *key;
    int err = ZQ_OS_RegKeyCreate(path, &key);
    if (err != 0)
        return err;
    // The size counts the terminating zero: a three-letter value is stored as 4 bytes.
    err = ZQ_OS_RegValueSet(key, name, ZQ_REG_EXPAND_SZ, value, static_cast<uint32_t>(strlen(value) + 1));
    ZQ_OS_RegKeyClose(key);
    return err;
}

/* A value of the key store as it was before the install: put back (or
 * deleted again) when the install fails. */
struct Recorded {
    // Takes the snapshot at construction, so it must be built before the first write to the value.
    // A missing key or value leaves `present` false, which putBack takes as an order to delete.
    Recorded(const char *keyPath, const char *valueName) : path(keyPath), name(valueName)
    {
        ZQ_OS_RegKey *key;
        if (ZQ_OS_RegKeyOpen(path, &key) != 0)
            return;
        uint32_t size = 0;
        // The first query has no buffer and only learns the size; the second fetches the data into
        // a string of that size.
        if (ZQ_OS_RegValueQuery(key, name, &type, nullptr, &size) == 0) {
            data.assign(size, '\0');
            present = ZQ_OS_RegValueQuery(key, name, &type, &data[0], &size) == 0;
        }
        ZQ_OS_RegKeyClose(key);
    }
    // Restores type and bytes exactly as read, whatever the type. Only values are handled: a key
    // that the install created stays behind.
    void putBack() const
    {
        ZQ_OS_RegKey *key;
        if (ZQ_OS_RegKeyOpen(path, &key) != 0)
            return;
        if (present)
            ZQ_OS_RegValueSet(key, name, type, data.data(), static_cast<uint32_t>(data.size()));
        else
            ZQ_OS_RegValueDelete(key, name);
        ZQ_OS_RegKeyClose(key);
    }
    // Both pointers are kept, not copied, so the texts must outlive the record; the install passes
    // string literals.
    const char *path;
    const char *name;
    bool present = false;
    uint32_t type = 0;
    std::string data;
};

template <size_t N>
void putBack(const Recorded (&values)[N])
{
    for (const Recorded &v : values)
        v.putBack();
}

}  // namespace

void (*QVL_WaitSecond)(void) = waitOneSecond;

void QVL_PathResolve(const char *name, char *buffer, size_t bufferSize)
{
    if (name[0] == '/') {
        snprintf(buffer, bufferSize, "%s", name);
        return;
    }
    const char *dir = ZQ_Program_Dir();
    if (dir == nullptr)
        dir = ".";
    // A result too long for the buffer is cut silently by snprintf, so a caller that cares has to
    // check the length itself.
    snprintf(buffer, bufferSize, "%s%s%s", dir, dir[strlen(dir) - 1] == '/' ? "" : "/", name);
}

const char *QVL_ErrorText(int error, char *buffer)
{
    const char *message = strerror(error);
    // The 14 is the room needed beside the message: 4 for " (0x", up to 8 hex digits, 1 for ")"
    // and 1 for the terminating zero. A message of 242 characters still fits the 256 bytes; one of
    // 243 gives an empty text.
    if (message == nullptr || strlen(message) + 14 > QVL_ERROR_TEXT_SIZE)
        buffer[0] = '\0';
    else
        snprintf(buffer, QVL_ERROR_TEXT_SIZE, "%s (0x%x)", message, static_cast<unsigned>(error));
    return buffer;
}

int QVL_ServiceInstall(const char *programName, int autoStart, const char *messageFile, const char *configFile)
{
    // Cleared so that an error left by an earlier call is not reported as the reason; if none is
    // set, ENOENT stands in.
    errno = 0;
    const char *program = ZQ_Program_File();
    if (program == nullptr)
        return unableToInstall(programName, errno != 0 ? errno : ENOENT);

    /* An installed service is left as it is, with everything recorded for
     * it: a second install changes nothing. */
    ZQ_OS_ServiceManager *manager;
    int err = ZQ_OS_ServiceManagerOpen(&manager);
    if (err != 0)
        return failed("could not open service manager", programName, err);
    ZQ_OS_Service *service;
    if (ZQ_OS_ServiceOpen(manager, QVL_SERVICE_NAME, &service) == 0) {
        ZQ_OS_ServiceClose(service);
        ZQ_OS_ServiceManagerClose(manager);
        fprintf(stderr,
                "%s: %s service is already installed; nothing was changed. To install it again, remove it "
                "first with \"%s -r\" (its recorded configuration stays).\n",
                programName, QVL_DISPLAY_NAME, programName);
        return 1;
    }

    /* What the install replaces, put back when it fails. */
    Recorded before[] = {Recorded(QVL_EVENT_SOURCE_KEY, "EventMessageFile"),
                         Recorded(QVL_EVENT_SOURCE_KEY, "TypesSupported"), Recorded(QVL_PRODUCT_KEY, "ConfigFile"),
                         Recorded(QVL_PRODUCT_KEY, "Install_Dir")};

    /* Longer names are refused rather than cut. */
    std::string resolved(4096, '\0');
    QVL_PathResolve(messageFile ? messageFile : QVL_DEFAULT_MESSAGES, &resolved[0], resolved.size());
    // A cut name fills the buffer with 4095 characters, so that length is refused; 4094 is the
    // longest accepted.
    err = strlen(resolved.c_str()) + 1 >= resolved.size() ? ENAMETOOLONG : 0;
    if (err == 0)
        err = setText(QVL_EVENT_SOURCE_KEY, "EventMessageFile", resolved.c_str());
    if (err == 0) {
        ZQ_OS_RegKey *key;
        // Opening is enough here, since setText has just created the key.
        err = ZQ_OS_RegKeyOpen(QVL_EVENT_SOURCE_KEY, &key);
        if (err == 0) {
            uint32_t types = 7;  // error, warning and information
            err = ZQ_OS_RegValueSet(key, "TypesSupported", ZQ_REG_DWORD, &types, sizeof types);
            ZQ_OS_RegKeyClose(key);
        }
    }

    /* Without -c a configuration recorded before (by the wizard, or by an
     * install before a remove) stays the service's; -c names another. */
    const Recorded &recordedConfig = before[2];
    // A number cannot be a path, and a stored text may be just its terminating zero, hence the
    // tests of type and first byte.
    const bool keepConfig = configFile == nullptr && recordedConfig.present && recordedConfig.type != ZQ_REG_DWORD &&
                            !recordedConfig.data.empty() && recordedConfig.data[0] != '\0';
    if (err == 0 && !keepConfig) {
        QVL_PathResolve(configFile ? configFile : QVL_DEFAULT_CONFIG, &resolved[0], resolved.size());
        err = strlen(resolved.c_str()) + 1 >= resolved.size() ? ENAMETOOLONG : 0;
        if (err == 0)
            err = setText(QVL_PRODUCT_KEY, "ConfigFile", resolved.c_str());
    }
    /* The installation is the program's folder: the desktop programs find
     * the service's files there. */
    const char *dir = ZQ_Program_Dir();
    // Each step runs only while err is 0, so the first error is the one reported below.
    if (err == 0)
        err = dir != nullptr ? setText(QVL_PRODUCT_KEY, "Install_Dir", dir) : ENOENT;
    if (err != 0) {
        putBack(before);
        ZQ_OS_ServiceManagerClose(manager);
        return unableToInstall(programName, err);
    }

    ZQ_OS_ServiceConfig config = {};
    config.name = QVL_SERVICE_NAME;
    config.displayName = QVL_DISPLAY_NAME;
    config.binaryPath = program;
    config.serviceType = ZQ_SERVICE_WIN32_OWN_PROCESS;
    config.startType = autoStart ? ZQ_SERVICE_AUTO_START : ZQ_SERVICE_DEMAND_START;
    config.errorControl = ZQ_SERVICE_ERROR_NORMAL;
    /* A service started from a key store other than the default one must
     * find the same store as its installer. */
    std::string environment;
    if (getenv(ZQ_REG_PATH_ENV) != nullptr) {
        const char *store = ZQ_OS_RegStorePath();
        char cwd[4096];
        // A relative store path is made absolute, because the service may run in another
        // directory: "store" used from /srv becomes /srv/store. If getcwd fails the path stays
        // relative.
        environment = std::string(ZQ_REG_PATH_ENV "=") + (store[0] == '/' || getcwd(cwd, sizeof cwd) == nullptr
                                                              ? store
                                                              : std::string(cwd) + "/" + store);
        // The config only points into `environment`, which therefore has to live until the service
        // is created.
        config.environment = environment.c_str();
    }
    err = ZQ_OS_ServiceCreate(manager, &config, &service);
    if (err == 0) {
        printf("%s: %s service installed.\n", programName, QVL_DISPLAY_NAME);
        if (keepConfig)
            printf("%s: its configuration is the one recorded before, %s (-c names another).\n", programName,
                   recordedConfig.data.c_str());
        ZQ_OS_ServiceClose(service);
    } else {
        // The values were written before the service existed, so a failed creation has to undo
        // them too.
        putBack(before);
        char text[QVL_ERROR_TEXT_SIZE];
        fprintf(stderr, "%s: %s service installation failed - %s\n", programName, QVL_DISPLAY_NAME,
                QVL_ErrorText(err, text));
    }
    ZQ_OS_ServiceManagerClose(manager);
    return err == 0 ? 0 : 1;
}

int QVL_ServiceRemove(const char *programName)
{
    ZQ_OS_ServiceManager *manager;
    int err = ZQ_OS_ServiceManagerOpen(&manager);
    if (err != 0)
        return failed("could not open service manager", programName, err);
    ZQ_OS_Service *service;
    err = ZQ_OS_ServiceOpen(manager, QVL_SERVICE_NAME, &service);
    if (err != 0) {
        failed("could not open service", programName, err);
        ZQ_OS_ServiceManagerClose(manager);
        return 1;
    }
    int result = 0;
    ZQ_OS_ServiceStatus status;
    // If the stop request fails, there is no waiting and the result stays 0; the deletion below
    // decides.
    if (ZQ_OS_ServiceControl(service, ZQ_SERVICE_CONTROL_STOP, &status) == 0) {
        printf("%s: stopping %s.", programName, QVL_DISPLAY_NAME);
        fflush(stdout);
        // This wait is the first of at most 60, which is why `waited` starts at 1. The loop adds
        // up to 59 more and queries the state once again after the last.
        QVL_WaitSecond();
        /* A service that never ends its stop is given up on: the unit is
         * removed all the same. */
        for (int waited = 1; ZQ_OS_ServiceQueryStatus(service, &status) == 0 &&
                             status.currentState == ZQ_SERVICE_STOP_PENDING && waited < QVL_STOP_WAIT_SECONDS;
             waited++) {
            printf(".");
            fflush(stdout);
            QVL_WaitSecond();
        }
        // Judged by the last status obtained; any state but stopped makes the result 1, even if
        // the deletion then succeeds.
        if (status.currentState == ZQ_SERVICE_STOPPED) {
            printf("\n%s: %s stopped.\n", programName, QVL_DISPLAY_NAME);
        } else {
            printf("\n%s: %s failed to stop.\n", programName, QVL_DISPLAY_NAME);
            result = 1;
        }
    }
    err = ZQ_OS_ServiceDelete(service);
    if (err == 0)
        printf("%s: %s service removed.\n", programName, QVL_DISPLAY_NAME);
    else
        result = failed("service remove failed", programName, err);
    ZQ_OS_ServiceClose(service);
    ZQ_OS_ServiceManagerClose(manager);
    return result;
}
