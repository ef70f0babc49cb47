/* Shared libraries: loading by file name and binding exported functions. */
#ifndef ZQ_DLL_H
#define ZQ_DLL_H

#include "zq_defs.h"

ZQ_BEGIN_C

/* Handle of a loaded library. */
typedef void *ZQ_Dll_Handle;

/* Loads a library (all symbols bound at once, kept local to it). 420007 on
 * failure, traced as a warning of subsystem "Dll" with the loader's text. */
ZQ_API ZQ_RS ZQ_Dll_LoadLibrary(const char *libName, ZQ_Dll_Handle *libHandle);

/* The loader's text of the last failure of a call above ("unknown error"
 * before any), e.g. "<file>: invalid ELF header"; a static buffer, valid
 * until the next failure. */
ZQ_API const char *ZQ_Dll_ErrorText(void);

/* Unloads a library; 420009 when the system refuses. */
ZQ_API ZQ_RS ZQ_Dll_UnloadLibrary(ZQ_Dll_Handle libHandle);

/* Binds an exported function by name; 420006 when it is missing. */
ZQ_API ZQ_RS ZQ_Dll_ProcAddress(ZQ_Dll_Handle libHandle, const char *procName,
                                void **procAddress);

ZQ_END_C

#endif
