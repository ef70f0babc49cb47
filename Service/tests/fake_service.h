/* A service process for tests: a child that runs the service dispatcher as
 * the service manager would start it and reports the states the parent
 * asks for, through two pipes. */
#ifndef QVL_TEST_FAKE_SERVICE_H
#define QVL_TEST_FAKE_SERVICE_H

#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "zq_service.h"

class FakeService {
public:
    /* Starts the child; it reports start pending and, unless holdStart,
     * running. Returns false when the child could not be made. */
    bool Start(bool holdStart)
    {
        if (pipe(toChild_) != 0 || pipe(fromChild_) != 0)
            return false;
        pid_ = fork();
        if (pid_ < 0)
            return false;
        if (pid_ == 0) {
            close(toChild_[1]);
            close(fromChild_[0]);
            child() = this;
            holdStart_ = holdStart;
            setenv(ZQ_SVC_STARTED_ENV, "QVL", 1);
            int err = ZQ_OS_ServiceDispatcherStart("QVL", Main);
            _exit(err == 0 ? 0 : 100 + err);
        }
        close(toChild_[0]);
        close(fromChild_[1]);
        return true;
    }
    /* The next word of the child: 'P' start pending, 'R' running, 'S' stop
     * control taken; 0 when it has gone. */
    char Next()
    {
        char c = 0;
        return read(fromChild_[0], &c, 1) == 1 ? c : 0;
    }
    /* Lets the child go on: after start pending to running, after running
     * (or a stop) to stopped and its end. */
    void Release()
    {
        char c = 'x';
        (void)!write(toChild_[1], &c, 1);
    }
    /* Waits for the child's end; its exit status. */
    int Wait()
    {
        int status = 0;
        if (pid_ > 0 && waitpid(pid_, &status, 0) == pid_)
            pid_ = 0;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    pid_t pid() const { return pid_; }
    ~FakeService()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            Wait();
        }
        close(toChild_[1]);
        close(fromChild_[0]);
    }

private:
    static FakeService *&child()
    {
        static FakeService *self = nullptr;
        return self;
    }
    static void Say(char c) { (void)!write(child()->fromChild_[1], &c, 1); }
    static void Hold()
    {
        char c;
        (void)!read(child()->toChild_[0], &c, 1);
    }
    static bool Report(uint32_t state, uint32_t controls)
    {
        ZQ_OS_ServiceStatus s = {};
        s.serviceType = ZQ_SERVICE_WIN32_OWN_PROCESS;
        s.currentState = state;
        s.controlsAccepted = controls;
        return ZQ_OS_ServiceStatusSet(child()->handle_, &s) == 0;
    }
    static void Control(uint32_t control)
    {
        if (control == ZQ_SERVICE_CONTROL_STOP) {
            Report(ZQ_SERVICE_STOP_PENDING, ZQ_SERVICE_ACCEPT_STOP | ZQ_SERVICE_ACCEPT_SHUTDOWN);
            Say('S');
        }
    }
    static void Main(int, char **)
    {
        FakeService *self = child();
        if (ZQ_OS_ServiceCtrlHandlerRegister("QVL", Control, &self->handle_) != 0)
            _exit(90);
        Report(ZQ_SERVICE_START_PENDING, 0);
        Say('P');
        if (self->holdStart_)
            Hold();
        Report(ZQ_SERVICE_RUNNING, ZQ_SERVICE_ACCEPT_STOP | ZQ_SERVICE_ACCEPT_SHUTDOWN);
        Say('R');
        Hold();
        Report(ZQ_SERVICE_STOPPED, 0);
    }

    int toChild_[2] = {-1, -1};
    int fromChild_[2] = {-1, -1};
    pid_t pid_ = 0;
    bool holdStart_ = false;
    ZQ_OS_ServiceStatusHandle *handle_ = nullptr;
};

#endif
