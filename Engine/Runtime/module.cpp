/* The module loader: finds the module libraries, binds their discovery
 * entry, sorts the modules into their type classes and runs the life-cycle
 * phases class by class as dispatcher tasks. */
#include <dirent.h>
#include <errno.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <new>
#include <string>

#include "engine_internal.h"
#include "zq_alert.h"
#include "zq_dir.h"
#include "zq_dll.h"
#include "zq_facade.h"
#include "zq_module.h"
#include "zq_process.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_text.h"
#include "zq_trace.h"
#include "module_internal.h"

namespace {

const char *const kAlertModule = "Module Loader";
// Used when the settings give no value; joined by _ZQ_Engine_ModulesSearchPath they become
// "./zq_*_mod.so".
const char *const kDefaultDirectory = "./";
const char *const kDefaultPattern = "zq_*_mod.so";

// The loader's whole state, held in the one instance L. A record has a single list link, so it
// sits either in moduleList (found or added, not yet sorted) or in the list of its class in
// moduleClass. The phases walk the class lists alone, so a module left in moduleList is not
// started.
struct Loader {
    bool moduleInitialized = false;
    ZQ_ListTag moduleList;
    ZQ_Engine_ModuleClass moduleClass[ZQ_MODULE_CLASSES];
    std::string modDirectory;
    std::string modPattern;
    /* TRUE while a phase walks its class: reports made meanwhile do not
     * queue the next step, the end of the walk does. */
    bool inPhase = false;
    /* A module the engine cannot run without failed to start: the start-up
     * ends with it. */
    ZQ_RS startFailure = ZQ_RSNoError;
    // Set together with startFailure by the first essential module that fails; later failures do
    // not replace it. nextStep hands both to the process.
    std::string startFailureReason;
    /* While such a module starts: the text of the newest failure it
     * alerted. */
    bool watchAlerts = false;
    std::string alerted;
};

Loader L;

/* The modules the engine cannot run without: the table back-end (the
 * database class) and the user store. */
bool essential(const ZQ_Engine_Module *m)
{
    return m->identity.type == ZQ_MODULE_TYPE_DATABASE || m->identity.type == ZQ_MODULE_TYPE_USER;
}

/* Resource types handed to modules; process-wide. */
uint16_t freeType = 0;

// Reads a text setting and falls back to the given default when the lookup yields null, so the
// callers can assign the result to a std::string, which must not be built from a null pointer.
const char *setting(const char *name, const char *value)
{
    const char *v = ZQ_Engine_ConfigString(name, value);
    return v ? v : value;
}

// The links are embedded in the records: the record's address is worked out from the address of
// its list member.
ZQ_Engine_Module *fromLink(ZQ_ListTag *link)
{
    return ZQ_LIST_RECORD(link, ZQ_Engine_Module, list);
}

/* Calls f(module) for every module of a list; f may unlink the module it
 * is given. Stops at the first nonzero status and returns it. */
template <typename F>
ZQ_RS forEach(ZQ_ListTag *list, F f)
{
    // The successor is read before f runs, because f may unlink, move or destroy the current
    // record. f must leave that successor in place, though. The list head is the end mark: on an
    // empty list fwd is the head itself and f is not called.
    for (ZQ_ListTag *l = list->fwd, *next; l != list; l = next) {
        next = l->fwd;
        ZQ_RS rs = f(fromLink(l));
        if (rs != ZQ_RSNoError)
            return rs;
    }
    return ZQ_RSNoError;
}

// Creates a module record as a resource and puts it into the unsorted list. The record keeps its
// own handle, since that is what module functions are given and what their reports are looked up
// by. Callers check the length of the name first, because snprintf would cut a longer one
// silently.
ZQ_RS newRecord(const char *fileName, ZQ_Engine_Module **module)
{
    ZQ_Res_Handle handle;
    void *buffer = nullptr;
    ZQ_RS rs = ZQ_Res_Create(ZQ_RES_TYPE_MODULES, &handle, &buffer);
    if (rs != ZQ_RSNoError)
        return rs;
    auto *m = static_cast<ZQ_Engine_Module *>(buffer);
    snprintf(m->fileName, sizeof m->fileName, "%s", fileName);
    m->handle = handle;
    ZQ_List_Init(&m->list);
    ZQ_List_EnQueue(&L.moduleList, &m->list);
    *module = m;
    return ZQ_RSNoError;
}

/* Drops a record whatever happens to its library (component stop). */
void release(ZQ_Engine_Module *m)
{
    if (m->loaded) {
        // A library that will not unload is traced and its record dropped all the same.
        // ZQ_Engine_ModuleDelete differs here: it keeps the record and returns the failure.
        ZQ_RS rs = ZQ_Dll_UnloadLibrary(m->dllHandle);
        if (rs != ZQ_RSNoError)
            ZQ_TRACE_WARN("Engine:Modules", "Release: %s not unloaded (%s)", m->fileName, ZQ_RS_ToString(rs));
    }
    ZQ_List_Delete(&m->list);
    // Copied out first: the handle lies inside the record that the next call destroys.
    ZQ_Res_Handle handle = m->handle;
    ZQ_Res_Destroy(ZQ_RES_TYPE_MODULES, &handle);
}

/* ---- The life-cycle phases ---- */

enum Phase { Start = ZQ_MODULE_PHASE_START, Connect, Disconnect, Stop };

// What a queued task needs to know: which phase to run for which class. The same descriptors serve
// stepTask and moveOnTask.
struct Step {
    Phase phase;
    int32_t type;
};

/* One descriptor per phase and class, so that a step can be queued by
 * pointer. */
struct Steps {
    // First index is the phase counted from Start, second the class. Example: p = 1, t = 3 fills
    // s[1][3] with {Connect, 3}, and at(Connect, 3) finds it again through Connect - Start = 1.
    // The table lives as long as the process, so a pointer to an entry stays valid however long a
    // task waits in the queue.
    Step s[4][ZQ_MODULE_CLASSES];
    Steps()
    {
        for (int p = 0; p < 4; p++)
            for (int t = 0; t < ZQ_MODULE_CLASSES; t++)
                s[p][t] = Step{static_cast<Phase>(Start + p), t};
    }
    const Step *at(Phase phase, int32_t type) const
    {
        return &s[phase - Start][type];
    }
};
const Steps steps;

// Indexed by the Phase value itself, not by its distance from Start: the empty first entry takes
// index 0, so the order must match the enum.
const char *const phaseNames[] = {"", "start", "connect", "disconnect", "stop"};

// Declared ahead because the calls form a ring: runPhase calls nextStep, which queues stepTask,
// which calls runPhase.
void runPhase(Phase phase, int32_t type);

void stepTask(void *tag, ZQ_RS)
{
    const Step *step = static_cast<const Step *>(tag);
    // The component may have been stopped while the task waited; its lists are then gone and the
    // step is dropped.
    if (!L.moduleInitialized) {
        ZQ_TRACE_WARN("Engine:Modules", "Modules %s (type %d): not initialized", phaseNames[step->phase], step->type);
        return;
    }
    runPhase(step->phase, step->type);
}

/* Queues a step as a task of its own. A completion is never refused by the
 * ring, so the chain cannot break on a full ring. */
void queueStep(Phase phase, int32_t type)
{
    // The const_cast is there for the queue's untyped tag; stepTask turns it back into a pointer
    // to const and does not write to it. If queueing fails, the failure is traced and the chain
    // ends at this step.
    ZQ_RS rs = ZQ_Engine_ProcessQueueOpCompletion(stepTask, const_cast<Step *>(steps.at(phase, type)), ZQ_RSNoError);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL("Engine:Modules", "Modules %s (type %d): not queued (%s)", phaseNames[phase], type,
                      ZQ_RS_ToString(rs));
}

void nextStep(Phase phase, int32_t type);

/* After the last report of a class: the class's next step, as a task. */
void moveOnTask(void *tag, ZQ_RS)
{
    const Step *step = static_cast<const Step *>(tag);
    // Looked at again when the task runs, not when it was queued: the component may have stopped
    // meanwhile, and a class with a call pending must not be passed.
    if (L.moduleInitialized && L.moduleClass[step->type].pending == 0)
        nextStep(step->phase, step->type);
}

// Used by report. Going through a task means that the next step does not run inside the module's
// own reporting call.
void queueMoveOn(Phase phase, int32_t type)
{
    ZQ_RS rs = ZQ_Engine_ProcessQueueOpCompletion(moveOnTask, const_cast<Step *>(steps.at(phase, type)), ZQ_RSNoError);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL("Engine:Modules", "Modules %s (type %d): not queued (%s)", phaseNames[phase], type,
                      ZQ_RS_ToString(rs));
}

/* What follows the phase of a class once nothing of it is pending. */
void nextStep(Phase phase, int32_t type)
{
    // Start and Connect climb from class 0 to ZQ_MODULE_TYPE_ENGINE, Disconnect and Stop go back
    // down to 0. All classes finish one phase before the next begins, so no module is connected
    // until every class has been through Start, and none is stopped until every class has been
    // through Disconnect.
    switch (phase) {
    case Start:
        /* Without its table back-end the engine has no stores, without its
         * user store no one signs on: it does not run on. */
        if (L.startFailure != ZQ_RSNoError) {
            _ZQ_Engine_ProcessStartupFailed(L.startFailure, L.startFailureReason.c_str());
            break;
        }
        if (type < ZQ_MODULE_TYPE_ENGINE)
            queueStep(Start, type + 1);
        else
            queueStep(Connect, 0);
        break;
    case Connect:
        // Unlike a failed essential start, a failed connect does not hold the chain up: outcome
        // has alerted it and the start-up goes on to its end.
        if (type < ZQ_MODULE_TYPE_ENGINE) {
            queueStep(Connect, type + 1);
        } else {
            ZQ_TRACE_INFO("Engine:Modules", "Modules startup: success");
            _ZQ_Engine_ProcessStartupDone();
        }
        break;
    case Disconnect:
        if (type > 0)
            queueStep(Disconnect, type - 1);
        else
            queueStep(Stop, ZQ_MODULE_TYPE_ENGINE);
        break;
    case Stop:
        if (type > 0) {
            queueStep(Stop, type - 1);
        } else {
            ZQ_TRACE_INFO("Engine:Modules", "Modules shutdown: success");
            // End of the chain begun by _ZQ_Engine_ModulesShutdownTask: class 0 has stopped, so
            // the process may finish.
            ZQ_Engine_ProcessFinish();
        }
        break;
    }
}

/* The outcome of a module's call in a phase (0 or a failure). A disconnect
 * that fails at once is only traced; reported later it is alerted. */
void outcome(Phase phase, ZQ_Engine_Module *m, ZQ_RS rs, bool reported)
{
    // The type indexes moduleClass unchecked. That holds because _ZQ_Engine_ModulesQuery refuses
    // types out of range and report tests the type before it comes here.
    ZQ_Engine_ModuleClass &c = L.moduleClass[m->identity.type];
    const char *file = m->fileName;
    if (phase == Stop) {
        /* A thread still suspended may run code of the module later. */
        uint32_t threads = 0;
        // Done after each module's stop, whether it succeeded or not. One thread is expected to
        // remain; with a count of 3 the alert names the file and "2".
        ZQ_Res_TypeQuery(ZQ_RES_TYPE_THREAD, nullptr, nullptr, &threads);
        if (threads > 1)
            ZQ_ENGINE_ALERT(kAlertModule, 35, 2, file, std::to_string(threads - 1).c_str());
    }
    // The flags set here decide which later phases the module takes part in (see takesPart), and
    // the class counters move along with them. A failure changes neither: a module whose connect
    // failed is still stopped but not disconnected, and one whose disconnect failed is still
    // stopped.
    if (rs == ZQ_RSNoError) {
        switch (phase) {
        case Start:
            ZQ_ENGINE_ALERT(kAlertModule, 24, 1, file);
            m->started = TRUE;
            c.started++;
            break;
        case Connect:
            ZQ_ENGINE_ALERT(kAlertModule, 26, 1, file);
            m->connected = TRUE;
            c.connected++;
            break;
        case Disconnect:
            ZQ_ENGINE_ALERT(kAlertModule, 28, 1, file);
            m->connected = FALSE;
            c.connected--;
            break;
        case Stop:
            ZQ_ENGINE_ALERT(kAlertModule, 30, 1, file);
            m->started = FALSE;
            c.started--;
            break;
        }
        return;
    }
    const char *text = ZQ_RS_ToString(rs);
    switch (phase) {
    case Start:
        ZQ_ENGINE_ALERT(kAlertModule, 25, 3, file, text);
        // The first essential failure wins. The alert text caught by alertWatch is preferred as
        // the reason, being the module's own words; without one the reason is put together as the
        // file name, a colon and the status text.
        if (essential(m) && L.startFailure == ZQ_RSNoError) {
            L.startFailure = rs;
            L.startFailureReason = L.alerted.empty() ? std::string(file) + ": " + text : L.alerted;
        }
        break;
    case Connect:
        ZQ_ENGINE_ALERT(kAlertModule, 27, 3, file, text);
        break;
    case Disconnect:
        if (reported)
            ZQ_ENGINE_ALERT(kAlertModule, 29, 3, file, text);
        else
            ZQ_TRACE_FAIL("Engine:Modules", "Module %s (type %d, pending %u) disconnect failed (%s)", file,
                          m->identity.type, c.pending, text);
        break;
    case Stop:
        ZQ_ENGINE_ALERT(kAlertModule, 31, 3, file, text);
        break;
    }
}

// Picks the function the module gave at discovery. Null is a legal answer: runPhase takes a
// missing function as success at once.
ZQ_Module_Func phaseFunction(Phase phase, const ZQ_Engine_Module *m)
{
    switch (phase) {
    case Start:
        return m->start;
    case Connect:
        return m->connect;
    case Disconnect:
        return m->disconnect;
    case Stop:
        return m->stop;
    }
    return nullptr;
}

// Start calls every module. Connect and Stop need a successful start, Disconnect a successful
// connect, so a module is not asked to undo what it has not done.
bool takesPart(Phase phase, const ZQ_Engine_Module *m)
{
    switch (phase) {
    case Start:
        return true;
    case Connect:
    case Stop:
        return m->started;
    case Disconnect:
        return m->connected;
    }
    return false;
}

/* Keeps the text of a failure alerted while an essential module starts:
 * the reason the host is given when that start fails. */
void alertWatch(ZQ_Res_Handle, ZQ_Time, const char *, const char *, uint32_t, uint32_t id, int32_t,
                uint32_t paramCount, const ZQ_WCHAR *const *params)
{
    // Alerts raised outside the start call of an essential module are ignored, so they cannot end
    // up as its failure reason.
    if (!L.watchAlerts)
        return;
    ZQ_WCHAR text[ZQ_ENGINE_ALERT_TEXT_MAX];
    // Each alert that can be formatted replaces the one before, which leaves the newest text. If
    // formatting fails, the earlier text stays.
    if (ZQ_Engine_AlertFormat(id, paramCount, params, ZQ_ENGINE_ALERT_TEXT_MAX, text) == ZQ_RSNoError)
        L.alerted = ZQ_WChar_ToUtf8String(text);
}

/* Calls a module's function for the phase. */
ZQ_RS callPhase(Phase phase, ZQ_Engine_Module *m, ZQ_Module_Func f)
{
    // The module gets the address of a copy, so writing through the pointer does not change the
    // handle in the record.
    ZQ_Res_Handle handle = m->handle;
    if (phase != Start || !essential(m))
        return f(&handle);
    ZQ_Res_Handle watch{0, 0};
    // If the handler cannot be added, the start goes ahead regardless: alerted then stays empty
    // and outcome falls back to file name and status.
    bool watching = ZQ_Engine_AlertHandlerAdd("start failure", ZQ_ALERT_FAILURE, alertWatch, &watch) == ZQ_RSNoError;
    L.watchAlerts = true;
    // Cleared before the call, or the text of an essential module started earlier could be given
    // as the reason for this one.
    L.alerted.clear();
    ZQ_RS rs = f(&handle);
    L.watchAlerts = false;
    if (watching)
        ZQ_Engine_AlertHandlerRemove(watch);
    return rs;
}

/* Runs one phase for one class; the next step follows when no call of the
 * class is pending. */
void runPhase(Phase phase, int32_t type)
{
    ZQ_Engine_ModuleClass &c = L.moduleClass[type];
    ZQ_TRACE_INFO("Engine:Modules", "Modules %s (type %d)", phaseNames[phase], type);
    // Keeps the step from being taken twice. Example: module A answers pending (pending = 1), then
    // A's report arrives while module B is being called (pending = 0). Without the flag report
    // would queue the next step, and the test after the walk would take it again.
    L.inPhase = true;
    forEach(&c.list, [&](ZQ_Engine_Module *m) -> ZQ_RS {
        if (!takesPart(phase, m))
            return ZQ_RSNoError;
        ZQ_Module_Func f = phaseFunction(phase, m);
        ZQ_RS rs = ZQ_RSNoError;
        if (f != nullptr)
            rs = callPhase(phase, m, f);
        // The module will answer later through one of the report functions. pendingPhase records
        // which report is awaited, pending how many modules the class still waits for.
        if (rs == ZQ_RSOperationPending) {
            m->pendingPhase = phase;
            c.pending++;
        } else {
            outcome(phase, m, rs, false);
        }
        // A module's failure has been dealt with in outcome; returning it would make forEach stop
        // and leave the rest of the class uncalled.
        return ZQ_RSNoError;
    });
    L.inPhase = false;
    // Also true for an empty class or one where nobody takes part, so such classes are passed
    // straight away. Otherwise the last report moves the chain on.
    if (c.pending == 0)
        nextStep(phase, type);
    else
        ZQ_TRACE_INFO("Engine:Modules", "Modules %s (type %d): %u pending", phaseNames[phase], type, c.pending);
}

/* A module's report of a call that answered "Operation still pending". */
void report(Phase phase, ZQ_Res_Handle handle, ZQ_RS rs)
{
    void *buffer = nullptr;
    // The handle comes from a module and may be out of date, so it is looked up instead of being
    // trusted to name a living record.
    if (!L.moduleInitialized || ZQ_Res_Find(ZQ_RES_TYPE_MODULES, handle, &buffer) != ZQ_RSNoError) {
        ZQ_TRACE_WARN("Engine:Modules", "Module %s report for unknown module %s ignored", phaseNames[phase],
                      ZQ_Res_HandleToString(handle));
        return;
    }
    auto *m = static_cast<ZQ_Engine_Module *>(buffer);
    int32_t type = m->identity.type;
    // Guards the index into moduleClass below.
    if (type < 0 || type >= ZQ_MODULE_CLASSES) {
        ZQ_TRACE_WARN("Engine:Modules", "Module %s report for %s ignored (type %d)", phaseNames[phase], m->fileName,
                      type);
        return;
    }
    ZQ_Engine_ModuleClass &c = L.moduleClass[type];
    if (m->pendingPhase != phase || c.pending == 0) {
        /* Nothing of this module awaits this report: counting it would run
         * the next step twice. */
        ZQ_TRACE_WARN("Engine:Modules", "No %ss pending (type %d)", phaseNames[phase], type);
        return;
    }
    // Reset before anything else, so that a second report of the same call fails the test above
    // and is ignored.
    m->pendingPhase = ZQ_MODULE_PHASE_NONE;
    c.pending--;
    // Such an answer still uses up the pending call. It is not ZQ_RSNoError, so outcome treats it
    // as a failure.
    if (rs == ZQ_RSOperationPending)
        ZQ_TRACE_WARN("Engine:Modules", "Module %s reported %s still pending", m->fileName, phaseNames[phase]);
    outcome(phase, m, rs, true);
    // During a walk the end of runPhase does this test instead.
    if (c.pending == 0 && !L.inPhase)
        queueMoveOn(phase, type);
}

/* The engine's own identity. */
const ZQ_Module_Identity engineIdentity = {"Engine", ZQ_MODULE_TYPE_ENGINE, 1, 0, 1, "engine core 1.0.1"};

}  // namespace

/* ---- The component ---- */

ZQ_RS _ZQ_Engine_ModulesLibStart(void)
{
    // A repeated start is a success and leaves the running state untouched.
    if (L.moduleInitialized)
        return ZQ_RSNoError;
    ZQ_TRACE_INFO("Engine:Modules", "ModulesLibStart");
    ZQ_RS rs = ZQ_Res_TypeCreate(ZQ_RES_TYPE_MODULES, "Modules", sizeof(ZQ_Engine_Module), TRUE);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:Modules", "ModulesLibStart: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    ZQ_List_Init(&L.moduleList);
    /* Every run of the engine hands the module types out from the first
     * again: the modules of the previous run have destroyed theirs. */
    freeType = 0;
    for (int32_t t = 0; t < ZQ_MODULE_CLASSES; t++) {
        ZQ_Engine_ModuleClass &c = L.moduleClass[t];
        ZQ_List_Init(&c.list);
        c.type = t;
        c.pending = c.started = c.connected = 0;
    }
    L.inPhase = false;
    L.startFailure = ZQ_RSNoError;
    L.startFailureReason.clear();
    // Set before the engine's own module is added, because _ZQ_Engine_ModuleAdd refuses to work
    // without it, and so that _ZQ_Engine_ModulesLibStop really cleans up if a later step fails.
    L.moduleInitialized = true;
    // The engine is a module like the others, with its discovery function given directly instead
    // of being looked up in a library.
    rs = _ZQ_Engine_ModuleAdd("zq_engine", ZQ_Engine_ModuleIdentity, nullptr);
    if (rs == ZQ_RSNoError) {
        ZQ_Engine_ConfigNone("/engine/modules");
        ZQ_Engine_ConfigNone("/module");
        // Copying the settings into strings may run out of memory; the exception is turned into a
        // status here, so that the clean-up below runs.
        try {
            L.modDirectory = setting("/engine/modules/directory", kDefaultDirectory);
            L.modPattern = setting("/engine/modules/pattern", kDefaultPattern);
        } catch (const std::bad_alloc &) {
            rs = ZQ_RSOutOfMemory;
        }
    }
    if (rs != ZQ_RSNoError) {
        _ZQ_Engine_ModulesLibStop();
        ZQ_TRACE_FAIL("Engine:Modules", "ModulesLibStart: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    ZQ_TRACE_INFO("Engine:Modules", "ModulesLibStart: success");
    return ZQ_RSNoError;
}

ZQ_RS _ZQ_Engine_ModulesLibStop(void)
{
    if (!L.moduleInitialized)
        return ZQ_RSNoError;
    ZQ_TRACE_INFO("Engine:Modules", "ModulesLibStop");
    /* Whatever was not unloaded (a failed start-up) is released here. */
    auto drop = [](ZQ_Engine_Module *m) -> ZQ_RS {
        release(m);
        return ZQ_RSNoError;
    };
    // Both places are emptied, since how far the preparation came decides where a record sits. The
    // records must go before their resource type is destroyed. drop returns success each time, so
    // one library that fails to unload does not end the walk.
    for (auto &c : L.moduleClass)
        forEach(&c.list, drop);
    forEach(&L.moduleList, drop);
    // From here on, steps still queued are dropped by stepTask and moveOnTask, and reports are
    // ignored.
    L.moduleInitialized = false;
    ZQ_RS rs = ZQ_Res_TypeDestroy(ZQ_RES_TYPE_MODULES);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:Modules", "ModulesLibStop: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    ZQ_TRACE_INFO("Engine:Modules", "ModulesLibStop: success");
    return ZQ_RSNoError;
}

// Joins directory and file pattern, adding a slash where there is none: "mods" and "zq_*_mod.so"
// give "mods/zq_*_mod.so", while "./" gives "./zq_*_mod.so".
ZQ_RS _ZQ_Engine_ModulesSearchPath(const char *directory, const char *pattern, char *path, size_t size)
{
    if (directory == nullptr || pattern == nullptr || path == nullptr)
        return ZQ_RSInvalidParameter;
    /* An empty directory is the current one: a bare file name would make
     * the library loader search its own paths instead. */
    if (directory[0] == '\0')
        directory = kDefaultDirectory;
    // At least 1 after the replacement above, so len - 1 is a valid index.
    size_t len = strlen(directory);
    const char *separator = directory[len - 1] == '/' || directory[len - 1] == '\\' ? "" : "/";
    int n = snprintf(path, size, "%s%s%s", directory, separator, pattern);
    // snprintf returns the length it wanted to write, without the terminator; a result equal to
    // size therefore already means a cut path.
    if (n < 0 || static_cast<size_t>(n) >= size)
        return ZQ_RSBufferOverflow;
    return ZQ_RSNoError;
}

// Adds a module that is part of the program. The module argument is optional; when given, it
// receives the record, which the loader goes on owning.
ZQ_RS _ZQ_Engine_ModuleAdd(const char *fileName, ZQ_Module_DiscoveryFunc discovery, ZQ_Engine_Module **module)
{
    if (!L.moduleInitialized)
        return ZQ_RSNotInitialized;
    if (fileName == nullptr || discovery == nullptr)
        return ZQ_RSInvalidParameter;
    if (strlen(fileName) >= ZQ_MODULE_PATH_SIZE)
        return ZQ_RSBufferOverflow;
    ZQ_Engine_Module *m = nullptr;
    ZQ_RS rs = newRecord(fileName, &m);
    if (rs != ZQ_RSNoError)
        return rs;
    // Makes _ZQ_Engine_ModulesLoad pass the record by; with dllProc already set it is ready for
    // the query.
    m->dontLoad = TRUE;
    m->dllProc = discovery;
    if (module != nullptr)
        *module = m;
    return ZQ_RSNoError;
}

// Unloads the library and destroys the record. If unloading fails, the record stays listed and
// marked as loaded, so it can be tried again or released by _ZQ_Engine_ModulesLibStop. It unlinks
// no record but its own, which lets it serve as a forEach callback.
ZQ_RS ZQ_Engine_ModuleDelete(ZQ_Engine_Module *module)
{
    if (module->loaded) {
        ZQ_RS rs = ZQ_Dll_UnloadLibrary(module->dllHandle);
        if (rs != ZQ_RSNoError) {
            ZQ_TRACE_FAIL("Engine:Modules", "ModuleDelete: %s failed (%s)", module->fileName, ZQ_RS_ToString(rs));
            return rs;
        }
        module->loaded = FALSE;
    }
    ZQ_List_Delete(&module->list);
    ZQ_Res_Handle handle = module->handle;
    return ZQ_Res_Destroy(ZQ_RES_TYPE_MODULES, &handle);
}

namespace {

/* A search path as the user can find it: relative ones below the current
 * directory (the program's). */
std::string shownPath(const char *path)
{
    if (path[0] == '/')
        return path;
    char cwd[4096];
    if (getcwd(cwd, sizeof cwd) == nullptr)
        return path;
    // With the current directory /opt/zq, "./zq_*_mod.so" is shown as "/opt/zq/zq_*_mod.so". The
    // root directory gets no second slash.
    const char *rest = strncmp(path, "./", 2) == 0 ? path + 2 : path;
    return std::string(cwd) + (strcmp(cwd, "/") == 0 ? "" : "/") + rest;
}

/* Says why the search found nothing: a directory that cannot be read, or
 * one without a matching file. */
void searchFailed(const char *path, ZQ_RS rs)
{
    std::string shown = shownPath(path);
    // Keeps everything up to and including the last slash: "/opt/zq/zq_*_mod.so" becomes
    // "/opt/zq/".
    std::string dir = shown.substr(0, shown.rfind('/') + 1);
    // Opened just to learn whether it can be read; errno then holds the system's own reason for
    // the alert.
    DIR *d = opendir(dir.c_str());
    if (d == nullptr) {
        ZQ_ENGINE_ALERT(kAlertModule, 34, 3, dir.c_str(), strerror(errno));
        return;
    }
    closedir(d);
    if (rs == ZQ_RSNotFound)
        ZQ_ENGINE_ALERT(kAlertModule, 32, 3, shown.c_str());
    else
        ZQ_ENGINE_ALERT(kAlertModule, 34, 3, dir.c_str(), ZQ_RS_ToString(rs));
}

}  // namespace

// Makes a record for each file that matches the configured path. Records made before a failure
// stay in moduleList and are released when the component stops.
ZQ_RS _ZQ_Engine_ModulesFind(void)
{
    if (!L.moduleInitialized)
        return ZQ_RSNotInitialized;
    char path[ZQ_DIR_PATH_MAX + 1];
    ZQ_RS rs = _ZQ_Engine_ModulesSearchPath(L.modDirectory.c_str(), L.modPattern.c_str(), path, sizeof path);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:Modules", "Modules find: %s%s failed (%s)", L.modDirectory.c_str(),
                      L.modPattern.c_str(), ZQ_RS_ToString(rs));
        return rs;
    }
    ZQ_TRACE_INFO("Engine:Modules", "Modules find: %s", path);
    ZQ_Dir_Context *search = nullptr;
    const char *name = nullptr;
    ZQ_Dir_FileData data;
    rs = ZQ_Dir_FileNameFindFirst(path, &search, &name, &data);
    if (rs == ZQ_RSNotFound || rs == ZQ_RSOSCallFailed) {
        searchFailed(path, rs);
        ZQ_TRACE_FAIL("Engine:Modules", "Modules find: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    // Runs until the search reports something other than success. ZQ_RSNotFound is the normal end
    // after at least one match; anything else, including a name too long for a record, is a
    // failure.
    while (rs == ZQ_RSNoError) {
        if (strlen(name) >= ZQ_MODULE_PATH_SIZE) {
            rs = ZQ_RSBufferOverflow;
            ZQ_TRACE_FAIL("Engine:Modules", "Modules find: %s failed (%s)", name, ZQ_RS_ToString(rs));
            break;
        }
        ZQ_Engine_Module *m = nullptr;
        rs = newRecord(name, &m);
        if (rs != ZQ_RSNoError)
            break;
        ZQ_TRACE_INFO("Engine:Modules", "Modules find: found %s", name);
        rs = ZQ_Dir_FileNameFindNext(search, &name, &data);
    }
    ZQ_Dir_FileNameFindDestroy(search);
    if (rs != ZQ_RSNotFound) {
        ZQ_TRACE_FAIL("Engine:Modules", "Modules find: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    return ZQ_RSNoError;
}

ZQ_RS _ZQ_Engine_ModulesLoad(void)
{
    if (!L.moduleInitialized)
        return ZQ_RSNotInitialized;
    // Counts libraries with a usable discovery entry. Modules added by the program are not
    // counted, so the engine's own record does not hide that no library was bound.
    uint32_t bound = 0;
    ZQ_RS rs = forEach(&L.moduleList, [&](ZQ_Engine_Module *m) -> ZQ_RS {
        if (m->dontLoad)
            return ZQ_RSNoError;
        ZQ_RS r = ZQ_Dll_LoadLibrary(m->fileName, &m->dllHandle);
        if (r != ZQ_RSNoError) {
            /* Skipped, and said why: a damaged or foreign file is not
             * silently missing functionality. */
            ZQ_TRACE_WARN("Engine:Modules", "Modules load: %s not loaded (%s)", m->fileName, ZQ_RS_ToString(r));
            ZQ_ENGINE_ALERT(kAlertModule, 12, 2, m->fileName, ZQ_Dll_ErrorText());
            // loaded is not set yet, so this drops the record without an unload. Its success
            // status lets the walk go on to the next file.
            return ZQ_Engine_ModuleDelete(m);
        }
        // Set before the entry is looked up, so that ZQ_Engine_ModuleDelete unloads the library if
        // the entry is missing.
        m->loaded = TRUE;
        void *proc = nullptr;
        r = ZQ_Dll_ProcAddress(m->dllHandle, "ZQ_Discovery", &proc);
        if (r == ZQ_RSNoError) {
            m->dllProc = reinterpret_cast<ZQ_Module_DiscoveryFunc>(proc);
            ZQ_ENGINE_ALERT(kAlertModule, 11, 1, m->fileName);
            bound++;
            return ZQ_RSNoError;
        }
        // A library without the entry is not a module: it is unloaded and passed over. Any other
        // lookup failure ends the loading, and the record stays behind for the component stop.
        if (r == ZQ_RSBadEntryPoint) {
            ZQ_TRACE_WARN("Engine:Modules", "Modules load: %s entry-point not found", m->fileName);
            return ZQ_Engine_ModuleDelete(m);
        }
        ZQ_ENGINE_ALERT(kAlertModule, 12, 3, m->fileName, ZQ_RS_ToString(r));
        return r;
    });
    if (rs == ZQ_RSNoError && bound == 0) {
        ZQ_ENGINE_ALERT(kAlertModule, 33, 3);
        rs = ZQ_RSNotFound;
    }
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:Modules", "Modules load: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    ZQ_TRACE_INFO("Engine:Modules", "Modules load: %u bound", bound);
    return ZQ_RSNoError;
}

// Asks every module for its identity and phase functions. A module that fails here ends the whole
// query, unlike a library that cannot be loaded, which is skipped. Each record needs its dllProc
// by now, from _ZQ_Engine_ModulesLoad or _ZQ_Engine_ModuleAdd.
ZQ_RS _ZQ_Engine_ModulesQuery(void)
{
    if (!L.moduleInitialized)
        return ZQ_RSNotInitialized;
    return forEach(&L.moduleList, [](ZQ_Engine_Module *m) -> ZQ_RS {
        const ZQ_Module_Identity *identity = nullptr;
        // Null beforehand, so a function the module does not fill in counts as not provided.
        ZQ_Module_Func start = nullptr, connect = nullptr, disconnect = nullptr, stop = nullptr;
        ZQ_RS rs = m->dllProc(&identity, &start, &connect, &disconnect, &stop);
        if (rs != ZQ_RSNoError) {
            ZQ_TRACE_FAIL("Engine:Modules", "Modules query: %s failed (%s)", m->fileName, ZQ_RS_ToString(rs));
            return rs;
        }
        if (identity == nullptr) {
            ZQ_TRACE_FAIL("Engine:Modules", "Modules query: %s failed (no identity)", m->fileName);
            return ZQ_RSInvalidValue;
        }
        /* A type outside the classes would never be started nor unloaded. */
        if (identity->type < 0 || identity->type > ZQ_MODULE_TYPE_ENGINE) {
            ZQ_TRACE_FAIL("Engine:Modules", "Modules query: %s failed (invalid type %d)", m->fileName,
                          identity->type);
            return ZQ_RSInvalidValue;
        }
        m->identity = *identity;
        m->start = start;
        m->connect = connect;
        m->disconnect = disconnect;
        m->stop = stop;
        // The alert takes its parameters as text; 16 characters hold any 32-bit number with its
        // terminator.
        char major[16], minor[16];
        snprintf(major, sizeof major, "%u", identity->versionMajor);
        snprintf(minor, sizeof minor, "%u", identity->versionMinor);
        ZQ_ENGINE_ALERT(kAlertModule, 13, 1, m->fileName, identity->name ? identity->name : "", major, minor,
                        identity->versionExtra ? identity->versionExtra : "");
        return ZQ_RSNoError;
    });
}

// Moves each record from moduleList to the list of its class. Needs the identity types from the
// query; as those are all within the classes, moduleList is empty afterwards.
ZQ_RS _ZQ_Engine_ModulesPrioritize(void)
{
    if (!L.moduleInitialized)
        return ZQ_RSNotInitialized;
    for (int32_t t = 0; t < ZQ_MODULE_CLASSES; t++)
        forEach(&L.moduleList, [t](ZQ_Engine_Module *m) -> ZQ_RS {
            if (m->identity.type == t) {
                // Taken out before it is queued again, because the record has one link for both
                // lists.
                ZQ_List_Delete(&m->list);
                ZQ_List_EnQueue(&L.moduleClass[t].list, &m->list);
            }
            return ZQ_RSNoError;
        });
    return ZQ_RSNoError;
}

// Each stage needs the one before: loading works on the records found, the query calls the bound
// entry, and sorting uses the type the query stored. The first failure ends the chain without
// undoing earlier stages; _ZQ_Engine_ModulesLibStop does that.
ZQ_RS _ZQ_Engine_ModulesPrepare(void)
{
    ZQ_RS rs = _ZQ_Engine_ModulesFind();
    if (rs == ZQ_RSNoError)
        rs = _ZQ_Engine_ModulesLoad();
    if (rs == ZQ_RSNoError)
        rs = _ZQ_Engine_ModulesQuery();
    if (rs == ZQ_RSNoError)
        rs = _ZQ_Engine_ModulesPrioritize();
    return rs;
}

// Runs the first step directly; the later ones queue themselves through nextStep.
void _ZQ_Engine_ModulesStartTask(void *)
{
    if (L.moduleInitialized)
        runPhase(Start, 0);
}

// Begins with the highest class, so the engine's own module is the first to disconnect.
void _ZQ_Engine_ModulesShutdownTask(void *)
{
    if (L.moduleInitialized)
        runPhase(Disconnect, ZQ_MODULE_TYPE_ENGINE);
}

// Success means merely that the task is queued. The result of the start-up comes later, through
// _ZQ_Engine_ProcessStartupDone or _ZQ_Engine_ProcessStartupFailed.
ZQ_RS _ZQ_Engine_ModulesStartup(void)
{
    if (!L.moduleInitialized)
        return ZQ_RSNotInitialized;
    return ZQ_Engine_ProcessQueueTask(_ZQ_Engine_ModulesStartTask, nullptr, 0);
}

// Returns as soon as the task is queued; the end of the shutdown is the ZQ_Engine_ProcessFinish
// call in nextStep.
ZQ_RS _ZQ_Engine_ModulesShutdown(void)
{
    if (!L.moduleInitialized)
        return ZQ_RSNotInitialized;
    return ZQ_Engine_ProcessQueueTask(_ZQ_Engine_ModulesShutdownTask, nullptr, 0);
}

// Deletes all modules, sorted or not. It does not look at started or connected, so the stop phase
// has to be over. The first library that fails to unload ends it, with that record and those after
// it still listed.
ZQ_RS _ZQ_Engine_ModulesUnload(void)
{
    if (!L.moduleInitialized)
        return ZQ_RSNotInitialized;
    ZQ_TRACE_INFO("Engine:Modules", "Modules unload");
    for (auto &c : L.moduleClass) {
        ZQ_RS rs = forEach(&c.list, ZQ_Engine_ModuleDelete);
        if (rs != ZQ_RSNoError)
            return rs;
        c.pending = c.started = c.connected = 0;
    }
    return forEach(&L.moduleList, ZQ_Engine_ModuleDelete);
}

/* ---- Reports ---- */

void ZQ_Engine_ModuleStarted(ZQ_Res_Handle handle, ZQ_RS rs)
{
    // The status is the final result of a start that answered pending; the other report functions
    // do the same for their phases.
    report(Start, handle, rs);
}

void ZQ_Engine_ModuleConnected(ZQ_Res_Handle handle, ZQ_RS rs)
{
    report(Connect, handle, rs);
}

void ZQ_Engine_ModuleDisconnected(ZQ_Res_Handle handle, ZQ_RS rs)
{
    report(Disconnect, handle, rs);
}

void ZQ_Engine_ModuleStopped(ZQ_Res_Handle handle, ZQ_RS rs)
{
    report(Stop, handle, rs);
}

// This and the three functions below are the same reports under the names of the module interface.
void ZQ_Module_Started(ZQ_Res_Handle handle, ZQ_RS rs)
{
    ZQ_Engine_ModuleStarted(handle, rs);
}

void ZQ_Module_Connected(ZQ_Res_Handle handle, ZQ_RS rs)
{
    ZQ_Engine_ModuleConnected(handle, rs);
}

void ZQ_Module_Disconnected(ZQ_Res_Handle handle, ZQ_RS rs)
{
    ZQ_Engine_ModuleDisconnected(handle, rs);
}

void ZQ_Module_Stopped(ZQ_Res_Handle handle, ZQ_RS rs)
{
    ZQ_Engine_ModuleStopped(handle, rs);
}

uint16_t ZQ_Module_ResTypeGet(void)
{
    // Zero means that none has been handed out in this run. The calls give
    // ZQ_RES_TYPE_MODULE_FIRST, then that plus 1, and so on; nothing is taken back until
    // _ZQ_Engine_ModulesLibStart resets the counter.
    freeType = freeType == 0 ? ZQ_RES_TYPE_MODULE_FIRST : static_cast<uint16_t>(freeType + 1);
    return freeType;
}

// The table is indexed by type, so its order must follow the type numbers: 3 gives "Database
// module". Type 2 has no name and gets the same answer as a number out of range. The text is
// static and must not be freed.
const char *ZQ_Module_TypeToString(int32_t type)
{
    static const char *const names[ZQ_MODULE_CLASSES] = {
        "Alert module",  "Configuration module", nullptr,         "Database module",
        "User module",   "Records module",       "Communication module", "Converter module",
        "Notify module", "Browse module",        "Engine module"};
    if (type < 0 || type >= ZQ_MODULE_CLASSES || names[type] == nullptr)
        return "<invalid module-type>";
    return names[type];
}

/* ---- The engine's own module ---- */

ZQ_RS ZQ_Engine_ModuleIdentity(const ZQ_Module_Identity **identity, ZQ_Module_Func *start, ZQ_Module_Func *connect,
                               ZQ_Module_Func *disconnect, ZQ_Module_Func *stop)
{
    *identity = &engineIdentity;
    *start = ZQ_Engine_Start;
    *connect = ZQ_Engine_Connect;
    *disconnect = ZQ_Engine_Disconnect;
    *stop = ZQ_Engine_Stop;
    // Fills the same out parameters as a library's ZQ_Discovery, so the engine goes through query,
    // sorting and phases like any module.
    return ZQ_RSNoError;
}

// Nothing to do, but the success matters: it sets started, without which the engine's connect and
// stop would be left out.
ZQ_RS ZQ_Engine_Start(ZQ_Res_Handle *)
{
    return ZQ_RSNoError;
}

/* The last connect step of all: the engine's own services begin once every
 * module has connected. Each step's failure ends it. */
ZQ_RS ZQ_Engine_Connect(ZQ_Res_Handle *)
{
    ZQ_TRACE_INFO("Engine:Modules", "Engine connect");
    // The order of the table is the order of starting. An entry that is null counts as done.
    ZQ_RS (*const services[])(void) = {_ZQ_Engine_OwnSteps.accountActivateAll, _ZQ_Engine_OwnSteps.ruleCacheLoad,
                                       _ZQ_Engine_OwnSteps.queueStartProcessing, _ZQ_Engine_OwnSteps.addressMonitor};
    for (auto service : services) {
        ZQ_RS rs = service != nullptr ? service() : ZQ_RSNoError;
        if (rs != ZQ_RSNoError)
            return rs;
    }
    /* The file now lists every key the running system has read. */
    ZQ_RS rs = ZQ_Engine_ConfigSafe(nullptr);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_Engine_AlertStarted();
    return ZQ_RSNoError;
}

// Nothing is ended here; the sessions are left to ZQ_Engine_Stop.
ZQ_RS ZQ_Engine_Disconnect(ZQ_Res_Handle *)
{
    return ZQ_RSNoError;
}

// The first stop step of all: sessions are destroyed after every class has been through
// Disconnect, but before any other module is stopped. Without a registered step it simply
// succeeds.
ZQ_RS ZQ_Engine_Stop(ZQ_Res_Handle *)
{
    return _ZQ_Engine_OwnSteps.sessionDestroyAll != nullptr ? _ZQ_Engine_OwnSteps.sessionDestroyAll() : ZQ_RSNoError;
}
