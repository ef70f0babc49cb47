/* The queue store's registration for the tests (see queue_registration.h). */
#include "queue_registration.h"

#include <dlfcn.h>

#include "zq_status.h"

namespace {

// What both entry points below share: the table last registered and the handle it was given.
// present decides whether they mean anything, since a removal clears the table but leaves the old
// handle value in place.
struct Registration {
    bool present;
    ZQ_Res_Handle handle;
    ZQ_Engine_QueueFunctions functions;
    // Raised before each use, so the first handle made here has l1 of 1 and a handle from a
    // removed registration does not match the next one.
    uint32_t serial;
};

Registration &registration()
{
    static Registration r{};
    return r;
}

}  // namespace

const ZQ_Engine_QueueFunctions &queue_registration::functions()
{
    return registration().functions;
}

extern "C" ZQ_API ZQ_RS ZQ_Engine_QueueHandlerAdd(ZQ_Engine_QueueFindFunc find, ZQ_Engine_QueueQueryFunc query,
                                                 ZQ_Engine_QueueReleaseFunc release, ZQ_Res_Handle *handlerHandle)
{
    using Func = ZQ_RS (*)(ZQ_Engine_QueueFindFunc, ZQ_Engine_QueueQueryFunc, ZQ_Engine_QueueReleaseFunc,
                           ZQ_Res_Handle *);
    // RTLD_NEXT looks behind this object in the search order, so the call reaches the engine's
    // function of the same name instead of recursing; NULL selects the local bookkeeping.
    static const Func engine = reinterpret_cast<Func>(dlsym(RTLD_NEXT, "ZQ_Engine_QueueHandlerAdd"));
    Registration &r = registration();
    if (engine != nullptr) {
        ZQ_RS rs = engine(find, query, release, handlerHandle);
        // A refusal by the engine returns before the kept table is touched.
        if (rs != ZQ_RSNoError)
            return rs;
    } else {
        if (r.present)
            return ZQ_RSAlreadyExists;
        if (find == nullptr || query == nullptr || release == nullptr || handlerHandle == nullptr)
            return ZQ_RSInvalidParameter;
        *handlerHandle = ZQ_Res_Handle{++r.serial, ZQ_RES_TYPE_QUEUE_HANDLER};
    }
    r.present = true;
    r.handle = *handlerHandle;
    r.functions = ZQ_Engine_QueueFunctions{find, query, release};
    return ZQ_RSNoError;
}

extern "C" ZQ_API ZQ_RS ZQ_Engine_QueueHandlerRemove(ZQ_Res_Handle handlerHandle)
{
    using Func = ZQ_RS (*)(ZQ_Res_Handle);
    static const Func engine = reinterpret_cast<Func>(dlsym(RTLD_NEXT, "ZQ_Engine_QueueHandlerRemove"));
    Registration &r = registration();
    if (engine != nullptr) {
        ZQ_RS rs = engine(handlerHandle);
        if (rs != ZQ_RSNoError)
            return rs;
    } else if (!r.present || r.handle.l1 != handlerHandle.l1 || r.handle.l2 != handlerHandle.l2) {
        return ZQ_RSNotFound;
    }
    r.present = false;
    r.functions = ZQ_Engine_QueueFunctions{nullptr, nullptr, nullptr};
    return ZQ_RSNoError;
}
