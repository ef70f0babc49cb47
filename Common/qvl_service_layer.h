/* The service "QVL" as the desktop programs see it: the host's service
 * layer (zq_service.h) behind a small interface, so that the dialogs can
 * be run against a fake one. Every call answers 0 or an errno value of the
 * service layer (ENOENT: no such service; EACCES or EPERM: no rights). */
#ifndef QVL_SERVICE_LAYER_H
#define QVL_SERVICE_LAYER_H

#include <stdint.h>

#include <string>
#include <vector>

class QVL_ServiceLayer {
public:
    virtual ~QVL_ServiceLayer() = default;
    /* Opens the service manager with the rights to change services. */
    virtual int OpenManager() = 0;
    /* Opens the service "QVL". */
    virtual int Open() = 0;
    /* Creates "QVL" running `program` with the start type (2 automatic, 3
     * on demand) and opens it. */
    virtual int Create(const std::string &program, uint32_t startType) = 0;
    virtual int ChangeStartType(uint32_t startType) = 0;
    /* The current state (1 stopped ... 7 paused). */
    virtual int Query(uint32_t *state) = 0;
    virtual int Start(const std::vector<std::string> &args) = 0;
    virtual int Stop() = 0;
    /* Deletes the service. */
    virtual int Delete() = 0;
    /* Closes what is open. */
    virtual void Close() = 0;
};

/* The real one, over the host's service layer. */
class QVL_OsServiceLayer : public QVL_ServiceLayer {
public:
    ~QVL_OsServiceLayer() override;
    int OpenManager() override;
    int Open() override;
    int Create(const std::string &program, uint32_t startType) override;
    int ChangeStartType(uint32_t startType) override;
    int Query(uint32_t *state) override;
    int Start(const std::vector<std::string> &args) override;
    int Stop() override;
    int Delete() override;
    void Close() override;

private:
    struct ZQ_OS_ServiceManager *manager_ = nullptr;
    struct ZQ_OS_Service *service_ = nullptr;
};

/* The state's name: "Stopped", "Start Pending", "Stop Pending",
 * "Running", "Continue Pending", "Pause Pending", "Paused", else empty. */
const char *QVL_ServiceStateName(uint32_t state);

#endif
