/* Internal interface between the engine's components (not exported). */
#ifndef ENGINE_INTERNAL_H
#define ENGINE_INTERNAL_H

#include "zq_defs.h"
#include "zq_osevent.h"
#include "zq_oswait.h"
#include "zq_time.h"

ZQ_BEGIN_C

/* Resource types of the engine core. */
#define ZQ_RES_TYPE_TIMER 9
#define ZQ_RES_TYPE_THREAD 10
#define ZQ_RES_TYPE_SEMAPHORE 11
#define ZQ_RES_TYPE_SIGNALS 12
#define ZQ_RES_TYPE_SUSPEND 55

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
/* TRUE on the thread that started the process component. */
ZQ_BOOL _ZQ_Engine_ProcessOnDispatcher(void);
/* The SIGINT handler of the process component. */
void ZQ_Engine_ProcessCtrlC(int32_t signalNumber, void *signalTag);

/* The hidden window of the suspend component (power and session messages). */
ZQ_OS_Window *_ZQ_Engine_SuspendWindow(void);
/* Console control handler of the suspend component. */
ZQ_BOOL ZQ_Engine_SuspendCtrlHandler(uint32_t ctrlType);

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
#endif

#endif
