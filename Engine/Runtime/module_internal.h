/* The engine-internal side of zq_module.h: what the engine's own components
 * share and modules never see. */
#ifndef MODULE_INTERNAL_H
#define MODULE_INTERNAL_H

#include "zq_module.h"

ZQ_BEGIN_C

/* Room for a module's path (a path of 260 characters or more is refused). */
#define ZQ_MODULE_PATH_SIZE 260

/* Life-cycle phases; a record notes the phase whose call is pending. */
#define ZQ_MODULE_PHASE_NONE 0
#define ZQ_MODULE_PHASE_START 1
#define ZQ_MODULE_PHASE_CONNECT 2
#define ZQ_MODULE_PHASE_DISCONNECT 3
#define ZQ_MODULE_PHASE_STOP 4

/* One module (a resource of type ZQ_RES_TYPE_MODULES). */
typedef struct ZQ_Engine_Module {
    char fileName[ZQ_MODULE_PATH_SIZE];
    ZQ_Res_Handle handle;
    ZQ_ListTag list;  /* in the list of all modules, then in its class */
    ZQ_Dll_Handle dllHandle;
    ZQ_BOOL dontLoad; /* built in: no library to load */
    ZQ_Module_DiscoveryFunc dllProc;
    ZQ_Module_Identity identity;
    ZQ_Module_Func start;
    ZQ_Module_Func connect;
    ZQ_Module_Func disconnect;
    ZQ_Module_Func stop;
    ZQ_BOOL loaded;
    ZQ_BOOL started;
    ZQ_BOOL connected;
    int32_t pendingPhase; /* ZQ_MODULE_PHASE_*: the call awaiting its report */
} ZQ_Engine_Module;

/* One type class. */
typedef struct ZQ_Engine_ModuleClass {
    ZQ_ListTag list;  /* its modules in discovery order */
    int32_t type;
    uint32_t pending; /* calls of the current phase not yet reported */
    uint32_t started;
    uint32_t connected;
} ZQ_Engine_ModuleClass;

/* The component. */
ZQ_RS _ZQ_Engine_ModulesLibStart(void);
ZQ_RS _ZQ_Engine_ModulesLibStop(void);
/* Find, load, query and sort: the module preparation of the start-up. */
ZQ_RS _ZQ_Engine_ModulesPrepare(void);
ZQ_RS _ZQ_Engine_ModulesFind(void);
ZQ_RS _ZQ_Engine_ModulesLoad(void);
ZQ_RS _ZQ_Engine_ModulesQuery(void);
ZQ_RS _ZQ_Engine_ModulesPrioritize(void);
/* Queue the start-up (start, then connect, classes 0 to 10). */
ZQ_RS _ZQ_Engine_ModulesStartup(void);
/* Queue the shut-down (disconnect, then stop, classes 10 to 0; then the end
 * of the dispatcher loop). */
ZQ_RS _ZQ_Engine_ModulesShutdown(void);
/* Drop every module. */
ZQ_RS _ZQ_Engine_ModulesUnload(void);
/* The search path of directory and pattern ("./" for an empty directory);
 * ZQ_RSBufferOverflow when it does not fit. */
ZQ_RS _ZQ_Engine_ModulesSearchPath(const char *directory, const char *pattern, char *path, size_t size);
/* Appends a built-in module (no library) with its discovery routine to the
 * modules still to be queried; the engine's own record is one. */
ZQ_RS _ZQ_Engine_ModuleAdd(const char *fileName, ZQ_Module_DiscoveryFunc discovery, ZQ_Engine_Module **module);
/* Unloads the module's library (when loaded), unlinks and destroys the
 * record; the unload's status when the system refuses (record kept). */
ZQ_RS ZQ_Engine_ModuleDelete(ZQ_Engine_Module *module);

/* The class tasks (task data unused). */
void _ZQ_Engine_ModulesStartTask(void *taskData);
void _ZQ_Engine_ModulesShutdownTask(void *taskData);

/* The services of the engine's own module that components of later builds
 * provide; NULL while a component does not exist yet (the step is skipped).
 * The engine's top defines them (engine.cpp): most belong to the object
 * model, which stands above the runtime.
 * Its connect runs, in order: accountActivateAll (activate every account),
 * ruleCacheLoad (load the rule cache), queueStartProcessing (the first
 * queue timer), addressMonitor (the IP-address monitor, when
 * "/engine/tcp/monitor_address" is on), then writes the configuration file
 * back and reports "Started"; the first failure ends it. Its stop runs
 * sessionDestroyAll. */
typedef struct ZQ_Engine_OwnSteps {
    ZQ_RS (*accountActivateAll)(void);
    ZQ_RS (*ruleCacheLoad)(void);
    ZQ_RS (*queueStartProcessing)(void);
    ZQ_RS (*addressMonitor)(void);
    ZQ_RS (*sessionDestroyAll)(void);
} ZQ_Engine_OwnSteps;
extern ZQ_Engine_OwnSteps _ZQ_Engine_OwnSteps;

/* The engine's own module (class 10). */
ZQ_RS ZQ_Engine_ModuleIdentity(const ZQ_Module_Identity **identity, ZQ_Module_Func *start, ZQ_Module_Func *connect,
                               ZQ_Module_Func *disconnect, ZQ_Module_Func *stop);
ZQ_RS ZQ_Engine_Start(ZQ_Res_Handle *modHandle);
ZQ_RS ZQ_Engine_Connect(ZQ_Res_Handle *modHandle);
ZQ_RS ZQ_Engine_Disconnect(ZQ_Res_Handle *modHandle);
ZQ_RS ZQ_Engine_Stop(ZQ_Res_Handle *modHandle);

ZQ_END_C

#endif
