/* A module for the loader's tests. Every copy of the library reads what to
 * do from the environment variable ZQ_TEST_MOD_<stem>, <stem> being its
 * file name without ".so" (for instance ZQ_TEST_MOD_zq_a5_mod), a list of
 * key=value items separated by commas:
 *
 *   type=N                      its type class (default 6)
 *   discovery=N                 status returned by ZQ_Discovery (default 0)
 *   start|connect|disconnect|stop=ANSWER, ANSWER being
 *     ok       returns 0 (the default)
 *     null     no function for the phase
 *     fail     returns ZQ_RSDeviceError
 *     pending  returns ZQ_RSOperationPending and reports 0 a few tasks later
 *     pendingfail  likewise, but reports ZQ_RSDeviceError
 *     stray    returns 0 and still reports 0 a few tasks later
 *
 * When ZQ_TEST_MOD_LOG names a file, each call appends "<stem> <phase>" and
 * each report "<stem> <phase> reported" to it. */
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "zq_module.h"
#include "zq_process.h"
#include "zq_status.h"
#include "module_internal.h"

namespace {

enum Answer { Ok, Null, Fail, Pending, PendingFail, Stray };
const char *const phaseNames[] = {"", "start", "connect", "disconnect", "stop"};

struct Settings {
    std::string stem;
    int32_t type = ZQ_MODULE_TYPE_COMMUNICATION;
    ZQ_RS discovery = ZQ_RSNoError;
    Answer answers[5] = {Ok, Ok, Ok, Ok, Ok};
};
Settings S;
ZQ_Module_Identity identity;

Answer answerOf(const std::string &v)
{
    if (v == "null")
        return Null;
    if (v == "fail")
        return Fail;
    if (v == "pending")
        return Pending;
    if (v == "pendingfail")
        return PendingFail;
    if (v == "stray")
        return Stray;
    return Ok;
}

void readSettings()
{
    Dl_info info;
    std::string file = "zq_test_mod.so";
    if (dladdr(reinterpret_cast<void *>(&readSettings), &info) != 0 && info.dli_fname != nullptr)
        file = info.dli_fname;
    size_t slash = file.rfind('/');
    if (slash != std::string::npos)
        file.erase(0, slash + 1);
    if (file.size() > 3 && file.compare(file.size() - 3, 3, ".so") == 0)
        file.erase(file.size() - 3);
    S = Settings();
    S.stem = file;
    const char *env = getenv(("ZQ_TEST_MOD_" + file).c_str());
    std::string items = env ? env : "";
    size_t pos = 0;
    while (pos <= items.size()) {
        size_t end = items.find(',', pos);
        if (end == std::string::npos)
            end = items.size();
        std::string item = items.substr(pos, end - pos);
        pos = end + 1;
        size_t eq = item.find('=');
        if (eq == std::string::npos)
            continue;
        std::string key = item.substr(0, eq), value = item.substr(eq + 1);
        if (key == "type")
            S.type = atoi(value.c_str());
        else if (key == "discovery")
            S.discovery = atoi(value.c_str());
        for (int p = ZQ_MODULE_PHASE_START; p <= ZQ_MODULE_PHASE_STOP; p++)
            if (key == phaseNames[p])
                S.answers[p] = answerOf(value);
    }
}

void logLine(const std::string &text)
{
    const char *path = getenv("ZQ_TEST_MOD_LOG");
    if (path == nullptr)
        return;
    int fd = open(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
    if (fd < 0)
        return;
    std::string line = text + "\n";
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    close(fd);
}

/* A report on its way: it hops through a few tasks first, so that work
 * queued behind the call would run before it. */
struct Report {
    ZQ_Res_Handle handle;
    int phase;
    ZQ_RS rs;
    int hops;
};
Report reports[5];

void reportTask(void *data)
{
    auto *r = static_cast<Report *>(data);
    if (r->hops > 0) {
        r->hops--;
        ZQ_Engine_ProcessQueueTask(reportTask, r, 0);
        return;
    }
    logLine(S.stem + " " + phaseNames[r->phase] + " reported");
    switch (r->phase) {
    case ZQ_MODULE_PHASE_START:
        ZQ_Module_Started(r->handle, r->rs);
        break;
    case ZQ_MODULE_PHASE_CONNECT:
        ZQ_Module_Connected(r->handle, r->rs);
        break;
    case ZQ_MODULE_PHASE_DISCONNECT:
        ZQ_Module_Disconnected(r->handle, r->rs);
        break;
    case ZQ_MODULE_PHASE_STOP:
        ZQ_Module_Stopped(r->handle, r->rs);
        break;
    }
}

ZQ_RS call(int phase, ZQ_Res_Handle *handle)
{
    logLine(S.stem + " " + phaseNames[phase]);
    Answer a = S.answers[phase];
    switch (a) {
    case Ok:
    case Null:
        return ZQ_RSNoError;
    case Fail:
        return ZQ_RSDeviceError;
    case Pending:
    case PendingFail:
    case Stray:
        reports[phase] = Report{*handle, phase, a == PendingFail ? ZQ_RSDeviceError : ZQ_RSNoError, 3};
        if (ZQ_Engine_ProcessQueueTask(reportTask, &reports[phase], 0) != ZQ_RSNoError)
            return ZQ_RSInternalInconsistency;
        return a == Stray ? ZQ_RSNoError : ZQ_RSOperationPending;
    }
    return ZQ_RSNoError;
}

template <int Phase>
ZQ_RS lifeCycle(ZQ_Res_Handle *handle)
{
    return call(Phase, handle);
}

ZQ_Module_Func function(int phase, ZQ_Module_Func f)
{
    return S.answers[phase] == Null ? nullptr : f;
}

}  // namespace

extern "C" ZQ_API ZQ_RS ZQ_Discovery(const ZQ_Module_Identity **id, ZQ_Module_Func *start, ZQ_Module_Func *connect,
                                     ZQ_Module_Func *disconnect, ZQ_Module_Func *stop)
{
    readSettings();
    if (S.discovery != ZQ_RSNoError)
        return S.discovery;
    identity = ZQ_Module_Identity{S.stem.c_str(), S.type, 1, 0, 1, "test module"};
    *id = &identity;
    *start = function(ZQ_MODULE_PHASE_START, lifeCycle<ZQ_MODULE_PHASE_START>);
    *connect = function(ZQ_MODULE_PHASE_CONNECT, lifeCycle<ZQ_MODULE_PHASE_CONNECT>);
    *disconnect = function(ZQ_MODULE_PHASE_DISCONNECT, lifeCycle<ZQ_MODULE_PHASE_DISCONNECT>);
    *stop = function(ZQ_MODULE_PHASE_STOP, lifeCycle<ZQ_MODULE_PHASE_STOP>);
    return ZQ_RSNoError;
}
