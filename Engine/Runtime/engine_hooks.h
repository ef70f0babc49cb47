/* What the runtime asks of the layer above it (the object model: users,
 * files, events), as routines that layer registers at the engine's start.
 * The runtime includes none of that layer's headers; the engine's top sets
 * these before it starts the components and clears them once every
 * component is stopped. A call through a hook that is not set answers
 * ZQ_RSNotInitialized, as the routine itself does while its component is
 * not started. Only the dispatcher thread uses them. */
#ifndef ENGINE_HOOKS_H
#define ENGINE_HOOKS_H

#include "zq_defs.h"
#include "zq_status.h"
#include "zq_user_entry.h"

ZQ_BEGIN_C

/* A routine called with its tag when the user handle it watches ends. */
typedef void (*ZQ_Engine_HookNotifyFunc)(void *tag);

typedef struct ZQ_Engine_Hooks {
    /* The user layer, for the sessions' sign-on (as ZQ_Engine_UserSignOn,
     * ZQ_Engine_UserQuery, ZQ_Engine_UserSignOff,
     * ZQ_Engine_UserNotifyRegister and ZQ_Engine_UserNotifyDeregister). */
    ZQ_RS (*userSignOn)(ZQ_Res_Handle currentUserHandle, const ZQ_WCHAR *key, const ZQ_WCHAR *password,
                        ZQ_Res_Handle *userHandle, uint8_t *admin);
    ZQ_RS (*userQuery)(ZQ_Res_Handle userHandle, const ZQ_WCHAR **name, uint8_t *signedOn,
                       ZQ_Engine_TableUserEntry **info, ZQ_Res_Handle *items);
    ZQ_RS (*userSignOff)(ZQ_Res_Handle userHandle);
    ZQ_RS (*userNotifyRegister)(ZQ_Res_Handle userHandle, ZQ_Engine_HookNotifyFunc notify, void *tag);
    ZQ_RS (*userNotifyDeregister)(ZQ_Res_Handle userHandle, ZQ_Engine_HookNotifyFunc notify);
    /* The next bytes of an engine file handle, for the HTTP server's file
     * answers (as ZQ_Engine_FileRead: 0 bytes read at the end). */
    ZQ_RS (*fileRead)(ZQ_Res_Handle fileHandle, uint32_t size, void *buffer, uint32_t *bytesRead);
    /* Tells every user that the machine's outward address is now address
     * (the IP-address monitor's report). */
    ZQ_RS (*addressReport)(const char *address);
} ZQ_Engine_Hooks;

/* The hooks in force; all NULL until the engine's top sets them. */
extern ZQ_Engine_Hooks _ZQ_Engine_Hooks;

ZQ_END_C

#ifdef __cplusplus
/* Calls the hook with the arguments given; ZQ_RSNotInitialized when it is
 * not set. zqEngineHook(&ZQ_Engine_Hooks::userSignOff, handle). */
template <typename Hook, typename... Args>
inline ZQ_RS zqEngineHook(Hook ZQ_Engine_Hooks::*hook, Args... args)
{
    Hook routine = _ZQ_Engine_Hooks.*hook;
    return routine != nullptr ? routine(args...) : ZQ_RSNotInitialized;
}
#endif

#endif
