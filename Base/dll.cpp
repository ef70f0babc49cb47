/* Shared libraries through the dynamic loader. */
#include "zq_dll.h"

#include <dlfcn.h>

#include "zq_status.h"
#include "zq_trace.h"

#include <stdio.h>

namespace {
char lastError[512] = "unknown error";

/* Takes the loader's text (reading it clears it) and keeps it. */
const char *loader_error() {
    const char *err = dlerror();
    snprintf(lastError, sizeof lastError, "%s", err ? err : "unknown error");
    return lastError;
}
} // namespace

extern "C" {

ZQ_RS ZQ_Dll_LoadLibrary(const char *libName, ZQ_Dll_Handle *libHandle) {
    if (libName == nullptr || libHandle == nullptr) return ZQ_RSInvalidParameter;
    *libHandle = dlopen(libName, RTLD_NOW | RTLD_LOCAL);
    if (*libHandle == nullptr) {
        const char *why = loader_error();
        ZQ_TRACE_WARN("Dll", "LoadLibrary: loading %s failed (%s)", libName, why);
        return ZQ_RSBadLibrary;
    }
    return ZQ_RSNoError;
}

const char *ZQ_Dll_ErrorText(void) { return lastError; }

ZQ_RS ZQ_Dll_UnloadLibrary(ZQ_Dll_Handle libHandle) {
    if (libHandle == nullptr) return ZQ_RSInvalidParameter;
    if (dlclose(libHandle) != 0) {
        const char *why = loader_error();
        ZQ_TRACE_WARN("Dll", "UnloadLibrary: failed (%s)", why);
        return ZQ_RSLibraryUnloadFailed;
    }
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Dll_ProcAddress(ZQ_Dll_Handle libHandle, const char *procName, void **procAddress) {
    if (libHandle == nullptr || procName == nullptr || procAddress == nullptr)
        return ZQ_RSInvalidParameter;
    dlerror();
    *procAddress = dlsym(libHandle, procName);
    if (*procAddress == nullptr) {
        const char *why = loader_error();
        ZQ_TRACE_WARN("Dll", "ProcAddress: %s not found (%s)", procName, why);
        return ZQ_RSBadEntryPoint;
    }
    return ZQ_RSNoError;
}

} // extern "C"
