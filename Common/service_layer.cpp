/*
 * Carries out the service interface on the host's service layer with two handles, the manager's
 * and the service's. Open and Create open the manager themselves when needed and fill `service_`;
 * the calls that act on the service answer EBADF until then. Close gives both handles back and
 * runs from the destructor too.
 */
#include "qvl_service_layer.h"

#include <errno.h>

#include "qvl.h"
#include "zq_service.h"

QVL_OsServiceLayer::~QVL_OsServiceLayer()
{
    Close();
}

int QVL_OsServiceLayer::OpenManager()
{
    if (manager_ != nullptr)
        return 0;
    return ZQ_OS_ServiceManagerOpen(&manager_);
}

int QVL_OsServiceLayer::Open()
{
    if (service_ != nullptr)
        return 0;
    int err = OpenManager();
    return err != 0 ? err : ZQ_OS_ServiceOpen(manager_, QVL_SERVICE_NAME, &service_);
}

int QVL_OsServiceLayer::Create(const std::string &program, uint32_t startType)
{
    int err = OpenManager();
    if (err != 0)
        return err;
    ZQ_OS_ServiceConfig config = {};
    config.name = QVL_SERVICE_NAME;
    config.displayName = QVL_DISPLAY_NAME;
    config.binaryPath = program.c_str();
    config.serviceType = ZQ_SERVICE_WIN32_OWN_PROCESS;
    config.startType = startType;
    config.errorControl = ZQ_SERVICE_ERROR_NORMAL;
    // Stores the new handle over `service_`, so call it only while no service is open, as after an
    // Open that answered ENOENT.
    return ZQ_OS_ServiceCreate(manager_, &config, &service_);
}

int QVL_OsServiceLayer::ChangeStartType(uint32_t startType)
{
    return service_ == nullptr ? EBADF : ZQ_OS_ServiceChangeStartType(service_, startType);
}

int QVL_OsServiceLayer::Query(uint32_t *state)
{
    if (service_ == nullptr)
        return EBADF;
    ZQ_OS_ServiceStatus status;
    int err = ZQ_OS_ServiceQueryStatus(service_, &status);
    // On an error `*state` stays untouched; callers must check the result first.
    if (err == 0)
        *state = status.currentState;
    return err;
}

int QVL_OsServiceLayer::Start(const std::vector<std::string> &args)
{
    if (service_ == nullptr)
        return EBADF;
    // The pointers borrow from `args` and hold only for this call.
    std::vector<const char *> argv;
    for (const auto &a : args)
        argv.push_back(a.c_str());
    return ZQ_OS_ServiceStart(service_, static_cast<int>(argv.size()), argv.data());
}

int QVL_OsServiceLayer::Stop()
{
    if (service_ == nullptr)
        return EBADF;
    ZQ_OS_ServiceStatus status;
    // The status is dropped: callers learn from Query when the service has stopped.
    return ZQ_OS_ServiceControl(service_, ZQ_SERVICE_CONTROL_STOP, &status);
}

int QVL_OsServiceLayer::Delete()
{
    return service_ == nullptr ? EBADF : ZQ_OS_ServiceDelete(service_);
}

void QVL_OsServiceLayer::Close()
{
    ZQ_OS_ServiceClose(service_);
    // Cleared so that the destructor's Close does not pass the same handle again and Open can
    // start afresh.
    service_ = nullptr;
    ZQ_OS_ServiceManagerClose(manager_);
    manager_ = nullptr;
}

const char *QVL_ServiceStateName(uint32_t state)
{
    static const char *const names[] = {"Stopped", "Start Pending", "Stop Pending", "Running",
                                        "Continue Pending", "Pause Pending", "Paused"};
    // State 4 reads names[3], "Running"; 0 or 8 gives the empty text.
    return state >= 1 && state <= 7 ? names[state - 1] : "";
}
