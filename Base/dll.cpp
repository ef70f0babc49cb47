/* Shared libraries through the dynamic loader. */
#include "zq_dll.h"

#include <dlfcn.h>

#include "zq_status.h"
#include "zq_trace.h"

namespace {
const char *loader_error() {
    const char *err = dlerror();
    return err ? err : "unknown error";
}
} // namespace

extern "C" {

ZQ_RS ZQ_Dll_LoadLibrary(const char *libName, ZQ_Dll_Handle *libHandle) {
    if (libName == nullptr || libHandle == nullptr) return ZQ_RSInvalidParameter;
    *libHandle = dlopen(libName, RTLD_NOW | RTLD_LOCAL);
    if (*libHandle == nullptr) {
        ZQ_TRACE_WARN("Dll", "LoadLibrary: loading %s failed (%s)", libName, loader_error());
        return ZQ_RSBadLibrary;
    }
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Dll_UnloadLibrary(ZQ_Dll_Handle libHandle) {
    if (libHandle == nullptr) return ZQ_RSInvalidParameter;
    if (dlclose(libHandle) != 0) {
        ZQ_TRACE_WARN("Dll", "UnloadLibrary: failed (%s)", loader_error());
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
        ZQ_TRACE_WARN("Dll", "ProcAddress: %s not found (%s)", procName, loader_error());
        return ZQ_RSBadEntryPoint;
    }
    return ZQ_RSNoError;
}

} // extern "C"
