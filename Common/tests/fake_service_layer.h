/* A service layer for the dialogs' tests: the service's states come from a
 * script, one per Query (the last one repeats), and every call is logged. */
#ifndef QVL_FAKE_SERVICE_LAYER_H
#define QVL_FAKE_SERVICE_LAYER_H

#include <errno.h>

#include <deque>
#include <string>

#include "qvl_common.h"
#include "qvl_service_layer.h"

/* Stands in for the service manager when code that takes a QVL_ServiceLayer is tested. Most
   operations go through Call, which logs a line and returns the error the test set for that
   operation, 0 meaning success. Query takes its answers from the queue of states and logs nothing,
   so the number of polls does not show in the log. A test sets the public fields, runs the code
   and then compares log, often beside that of RecordingHooks. */
class FakeServiceLayer : public QVL_ServiceLayer {
public:
    int OpenManager() override { return Call("manager", managerError); }
    int Open() override { return Call("open", exists ? openError : ENOENT); }
    int Create(const std::string &program, uint32_t startType) override
    {
        int err = Call("create " + program + " " + std::to_string(startType), createError);
        /* Open answers ENOENT while exists is false; a successful Create ends that, a failed one
           does not. */
        if (err == 0)
            exists = true;
        return err;
    }
    int ChangeStartType(uint32_t startType) override
    {
        return Call("change " + std::to_string(startType), changeError);
    }
    int Query(uint32_t *state) override
    {
        if (queryError != 0)
            return queryError;
        /* A state is removed only while another follows it: {2, 4} answers 2, 4, 4 and so on. With
           an empty queue the last value of current is repeated. */
        if (states.size() > 1) {
            current = states.front();
            states.pop_front();
        } else if (!states.empty()) {
            current = states.front();
        }
        *state = current;
        return 0;
    }
    int Start(const std::vector<std::string> &args) override
    {
        std::string line = "start";
        for (const auto &a : args)
            line += " " + a;
        return Call(line, startError);
    }
    int Stop() override { return Call("stop", stopError); }
    int Delete() override { return Call("delete", deleteError); }
    void Close() override { log += "close\n"; }

    /* Then each Query answers the next state. */
    void States(std::deque<uint32_t> s) { states = std::move(s); }

    bool exists = true;
    int managerError = 0, openError = 0, createError = 0, changeError = 0, queryError = 0;
    int startError = 0, stopError = 0, deleteError = 0;
    std::deque<uint32_t> states{1};
    uint32_t current = 1;
    std::string log;

private:
    int Call(const std::string &what, int err)
    {
        log += what + (err != 0 ? " failed\n" : "\n");
        return err;
    }
};

/* Dialog hooks that log what they would show. */
class RecordingHooks : public QVL_DialogHooks {
public:
    void Error(const char *text) override { log += std::string("error ") + text + "\n"; }
    void StartDialog(QVL_ServiceLayer &) override { log += "start dialog\n"; }
    void RemoveDialog(QVL_ServiceLayer &) override { log += "remove dialog\n"; }
    std::string log;
};

#endif
