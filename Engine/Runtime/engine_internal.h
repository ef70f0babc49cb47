/* Internal interface between the engine's components (not exported). */
#ifndef ENGINE_INTERNAL_H
#define ENGINE_INTERNAL_H

#include "zq_defs.h"
#include "zq_osevent.h"
#include "zq_oswait.h"
#include "zq_res_types.h"
#include "zq_time.h"

ZQ_BEGIN_C

/* One entry of the component table: the engine starts the components in
 * table order and stops them in the reverse order (Table before Modules).
 * A component that is not built yet has NULL routines and counts as
 * started and stopped. */
typedef struct ZQ_Engine_Component {
    const char *name;
    ZQ_RS (*start)(const char *configFile);
    ZQ_RS (*stop)(void);
} ZQ_Engine_Component;

/* The table entry of a component, by name; NULL when unknown. */
ZQ_Engine_Component *_ZQ_Engine_ComponentFind(const char *name);
ZQ_RS _ZQ_Engine_LibStart(const char *configFile);
ZQ_RS _ZQ_Engine_LibStop(void);

/* The module loader's steps, as the life cycle calls them. */
typedef struct ZQ_Engine_ModuleSteps {
    ZQ_RS (*prepare)(void);   /* find, load, query and sort the modules */
    ZQ_RS (*startup)(void);   /* queue the start-up task; its chain ends with _ZQ_Engine_ProcessStartupDone */
    ZQ_RS (*shutdown)(void);  /* queue the shut-down task; it ends with ZQ_Engine_ProcessFinish */
    ZQ_RS (*unload)(void);    /* unload every module */
} ZQ_Engine_ModuleSteps;
extern ZQ_Engine_ModuleSteps _ZQ_Engine_Modules;

/* Alerts. Until the alert component is connected, alerts go to the trace. */
typedef void (*ZQ_Engine_AlertRaiseFunc)(const char *module, uint32_t id, int32_t level, int paramCount,
                                         const char *const *params, const char *file, int line);
/* Routes every alert of the engine core to raise (NULL: the trace). */
void _ZQ_Engine_AlertRaiseSet(ZQ_Engine_AlertRaiseFunc raise);
void _ZQ_Engine_AlertRaise(const char *module, uint32_t id, int32_t level, int paramCount,
                           const char *const *params, const char *file, int line);

/* Components of the engine core. */
ZQ_RS _ZQ_Engine_ProcessLibStart(void);
ZQ_RS _ZQ_Engine_ProcessLibStop(void);
ZQ_RS _ZQ_Engine_TimerLibStart(void);
ZQ_RS _ZQ_Engine_TimerLibStop(void);
ZQ_RS _ZQ_Engine_IOLibStart(void);
ZQ_RS _ZQ_Engine_IOLibStop(void);
ZQ_RS _ZQ_Engine_SignalLibStart(void);
ZQ_RS _ZQ_Engine_SignalLibStop(void);
ZQ_RS _ZQ_Engine_SuspendLibStart(void);
ZQ_RS _ZQ_Engine_SuspendLibStop(void);
ZQ_RS _ZQ_Engine_ThreadLibStart(void);
ZQ_RS _ZQ_Engine_ThreadLibStop(void);

/* The module start-up chain begins (queued by ZQ_Engine_PreProcess). */
void _ZQ_Engine_ProcessStartupBegin(void);
/* The module start-up chain (start and connect of every class) has ended;
 * a shut-down request that came during it is carried out now. */
void _ZQ_Engine_ProcessStartupDone(void);
/* The module start-up chain has ended because a module the engine cannot
 * run without (the table back-end) failed to start: the reason is kept
 * for the host, whatever started is shut down, and ZQ_Engine_Process then
 * returns rs. */
void _ZQ_Engine_ProcessStartupFailed(ZQ_RS rs, const char *reason);
/* Milliseconds of real time the dispatcher has spent in its waits so far:
 * a peer's silence is measured on it, so that time the process spends on
 * its own work, or is kept from running by a busy machine, never counts
 * as the peer's. */
int64_t _ZQ_Engine_ProcessWaitedMs(void);
/* TRUE on the thread that started the process component. */
ZQ_BOOL _ZQ_Engine_ProcessOnDispatcher(void);
/* The SIGINT handler of the process component. */
void ZQ_Engine_ProcessCtrlC(int32_t signalNumber, void *signalTag);

/* The hidden window of the suspend component (power and session messages). */
ZQ_OS_Window *_ZQ_Engine_SuspendWindow(void);
/* Console control handler of the suspend component. */
ZQ_BOOL ZQ_Engine_SuspendCtrlHandler(uint32_t ctrlType);

/* ZQ_Engine_IOWait for at most timeout microseconds (-1: no limit). */
ZQ_RS _ZQ_Engine_IOWaitMicros(int32_t *checkTimers, int64_t timeout);
/* Microseconds until the earliest timer is due (0 when one is due), -1
 * without timers: the dispatcher's wait on the real clock ends when a
 * timer is due, not up to a millisecond later. */
ZQ_RS _ZQ_Engine_TimeoutMicros(int64_t *timeout);

/* TRUE while the virtual clock runs; advance it by ms milliseconds. */
ZQ_BOOL _ZQ_Engine_ClockIsVirtual(void);
void _ZQ_Engine_ClockAdvanceMs(int32_t ms);
/* The local wall time: ZQ_Engine_ClockWall with the time-zone offset taken
 * off (no daylight saving). */
ZQ_Time *_ZQ_Engine_ClockWallLocal(ZQ_Time *now);

ZQ_END_C

#ifdef __cplusplus
/* ZQ_ENGINE_ALERT("Threading", 53, 3, ZQ_RS_ToString(rs)): parameters are
 * texts. */
template <typename... Params>
inline void zqEngineAlert(const char *module, uint32_t id, int32_t level, const char *file, int line,
                          Params... params)
{
    const char *list[] = {params..., nullptr};
    _ZQ_Engine_AlertRaise(module, id, level, static_cast<int>(sizeof...(Params)), list, file, line);
}
#define ZQ_ENGINE_ALERT(module, id, level, ...) \
    zqEngineAlert((module), (id), (level), __FILE__, __LINE__, ##__VA_ARGS__)

#include <initializer_list>
#include <vector>

#include "zq_res.h"
#include "zq_status.h"

/* A resource type a component keeps; its entries are zero-filled. */
struct ZqEngineResType {
    uint16_t type;
    const char *name;
    uint32_t size;
};

/* Creates the types in the order given; on a failure the ones made are
 * destroyed again, last first, and the failure is returned. */
inline ZQ_RS zqEngineResTypesCreate(std::initializer_list<ZqEngineResType> types)
{
    const ZqEngineResType *made = types.begin();
    for (; made != types.end(); made++) {
        ZQ_RS rs = ZQ_Res_TypeCreate(made->type, made->name, made->size, TRUE);
        if (rs != ZQ_RSNoError) {
            while (made != types.begin())
                ZQ_Res_TypeDestroy((--made)->type);
            return rs;
        }
    }
    return ZQ_RSNoError;
}

/* Destroys the types in the order given; every one is tried and the first
 * failure is returned. */
inline ZQ_RS zqEngineResTypesDestroy(std::initializer_list<uint16_t> types)
{
    ZQ_RS result = ZQ_RSNoError;
    for (uint16_t type : types) {
        ZQ_RS rs = ZQ_Res_TypeDestroy(type);
        if (rs != ZQ_RSNoError && result == ZQ_RSNoError)
            result = rs;
    }
    return result;
}

/* A new entry of resType for a record that starts with its own handle
 * (zero-filled else, as the engine's types are made). */
template <typename Record>
inline ZQ_RS zqEngineResCreate(uint16_t resType, Record **record)
{
    ZQ_Res_Handle handle{0, 0};
    void *payload = nullptr;
    ZQ_RS rs = ZQ_Res_Create(resType, &handle, &payload);
    if (rs != ZQ_RSNoError)
        return rs;
    *record = static_cast<Record *>(payload);
    (*record)->handle = handle;
    return ZQ_RSNoError;
}

/* The record of a live entry of resType; the look-up's status. */
template <typename Record>
inline ZQ_RS zqEngineResFind(uint16_t resType, ZQ_Res_Handle handle, Record **record)
{
    void *payload = nullptr;
    ZQ_RS rs = ZQ_Res_Find(resType, handle, &payload);
    if (rs == ZQ_RSNoError)
        *record = static_cast<Record *>(payload);
    return rs;
}

/* For an operation on an entry of resType by a component: the record of
 * the live entry while the component is started; else ZQ_RSNotInitialized
 * (not started) or the look-up's status, either traced by the component's
 * failed (its ZQ_ENGINE_FAILED_HELPER). */
template <typename Record>
inline ZQ_RS zqEngineLookup(bool started, const char *operation, uint16_t resType, ZQ_Res_Handle handle,
                            Record **record, ZQ_RS (*failed)(const char *operation, ZQ_RS rs))
{
    ZQ_RS rs = started ? zqEngineResFind(resType, handle, record) : ZQ_RSNotInitialized;
    return rs == ZQ_RSNoError ? rs : failed(operation, rs);
}

/* The handles of every live entry of a resource type, in the resource
 * table's order: collected first, so that whatever is then done to each
 * (destroying it, or calls that create or destroy others) leaves the walk
 * alone. */
inline std::vector<ZQ_Res_Handle> zqEngineResHandles(uint16_t resType)
{
    std::vector<ZQ_Res_Handle> handles;
    ZQ_Res_Iterate(
        resType,
        [](ZQ_Res_Handle handle, void *, void *context) -> ZQ_RS {
            static_cast<std::vector<ZQ_Res_Handle> *>(context)->push_back(handle);
            return ZQ_RSNoError;
        },
        &handles);
    return handles;
}

/* A handle carried as an untyped tag (timers, descriptors, queued
 * completions), so that a late call finds the record gone instead of
 * touching freed memory; and back. */
inline void *zqEngineHandleTag(ZQ_Res_Handle handle)
{
    return reinterpret_cast<void *>(static_cast<uintptr_t>(static_cast<uint64_t>(handle.l1) << 32 | handle.l2));
}
inline ZQ_Res_Handle zqEngineTagHandle(void *tag)
{
    uint64_t packed = reinterpret_cast<uintptr_t>(tag);
    return ZQ_Res_Handle{static_cast<uint32_t>(packed >> 32), static_cast<uint32_t>(packed)};
}

/* Destroys every live entry of a resource type. */
inline ZQ_RS zqEngineResDestroyAll(uint16_t resType)
{
    return ZQ_Res_Iterate(
        resType,
        [](ZQ_Res_Handle handle, void *, void *context) -> ZQ_RS {
            ZQ_Res_Destroy(*static_cast<uint16_t *>(context), &handle);
            return ZQ_RSNoError;
        },
        &resType);
}
#endif

#endif
