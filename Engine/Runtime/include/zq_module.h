/* Plug-in modules: the entry every module library exports, the identity it
 * reports, and the calls by which a module talks back to the engine's
 * module loader.
 *
 * A module library exports
 *
 *   ZQ_RS ZQ_Discovery(const ZQ_Module_Identity **identity,
 *                      ZQ_Module_Func *start, ZQ_Module_Func *connect,
 *                      ZQ_Module_Func *disconnect, ZQ_Module_Func *stop);
 *
 * which returns 0 with its constant identity and its life-cycle functions
 * (any may be NULL). The engine starts the modules class by class (type 0
 * to 10), then connects them in the same order; after a shut-down request
 * it disconnects them from class 10 down to 0, then stops them likewise.
 * A life-cycle function returns 0 when done, a failure status, or
 * ZQ_RSOperationPending when it reports the outcome later through the
 * matching ZQ_Module_Started / _Connected / _Disconnected / _Stopped; the
 * next class waits until every pending call of the current one has
 * reported. */
#ifndef ZQ_MODULE_H
#define ZQ_MODULE_H

#include "zq_defs.h"
#include "zq_dll.h"
#include "zq_list.h"
#include "zq_res_types.h"

ZQ_BEGIN_C

/* Module type classes. */
#define ZQ_MODULE_TYPE_ALERT 0
#define ZQ_MODULE_TYPE_CONFIGURATION 1
#define ZQ_MODULE_TYPE_DATABASE 3
#define ZQ_MODULE_TYPE_USER 4
#define ZQ_MODULE_TYPE_RECORDS 5
#define ZQ_MODULE_TYPE_COMMUNICATION 6
#define ZQ_MODULE_TYPE_CONVERTER 7
#define ZQ_MODULE_TYPE_NOTIFY 8
#define ZQ_MODULE_TYPE_BROWSE 9
#define ZQ_MODULE_TYPE_ENGINE 10
/* Number of classes (types 0 to 10). */
#define ZQ_MODULE_CLASSES 11

/* What a module reports about itself. */
typedef struct ZQ_Module_Identity {
    const char *name;
    int32_t type;
    uint32_t versionMajor;
    uint32_t versionMinor;
    uint32_t versionBuild;
    const char *versionExtra;
} ZQ_Module_Identity;

/* A life-cycle function; modHandle names the module in its reports. */
typedef ZQ_RS (*ZQ_Module_Func)(ZQ_Res_Handle *modHandle);

/* The discovery entry, exported as "ZQ_Discovery". */
typedef ZQ_RS (*ZQ_Module_DiscoveryFunc)(const ZQ_Module_Identity **identity, ZQ_Module_Func *start,
                                         ZQ_Module_Func *connect, ZQ_Module_Func *disconnect,
                                         ZQ_Module_Func *stop);

/* Outcome of a life-cycle call that answered ZQ_RSOperationPending. A report
 * for a module with nothing pending in that phase is traced and ignored. */
ZQ_API void ZQ_Engine_ModuleStarted(ZQ_Res_Handle handle, ZQ_RS rs);
ZQ_API void ZQ_Engine_ModuleConnected(ZQ_Res_Handle handle, ZQ_RS rs);
ZQ_API void ZQ_Engine_ModuleDisconnected(ZQ_Res_Handle handle, ZQ_RS rs);
ZQ_API void ZQ_Engine_ModuleStopped(ZQ_Res_Handle handle, ZQ_RS rs);
/* The same four under the module-facing names. */
ZQ_API void ZQ_Module_Started(ZQ_Res_Handle handle, ZQ_RS rs);
ZQ_API void ZQ_Module_Connected(ZQ_Res_Handle handle, ZQ_RS rs);
ZQ_API void ZQ_Module_Disconnected(ZQ_Res_Handle handle, ZQ_RS rs);
ZQ_API void ZQ_Module_Stopped(ZQ_Res_Handle handle, ZQ_RS rs);

/* A resource type number of the caller's own: 96 on the first call in a
 * run of the engine, one more on every later call (all modules together).
 * Every run hands the numbers out from 96 again: a module that stays
 * loaded across runs asks for its numbers again at every start. */
ZQ_API uint16_t ZQ_Module_ResTypeGet(void);

/* Display name of a type class; "<invalid module-type>" for 2 and for any
 * value outside 0 to 10. */
ZQ_API const char *ZQ_Module_TypeToString(int32_t type);

ZQ_END_C

#endif
