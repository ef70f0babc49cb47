/* The rule store's registration for the tests (see rule_registration.h). */
#include "rule_registration.h"

#include <dlfcn.h>

#include "zq_status.h"

namespace {

// `present` and `handle` settle an add or a removal just when no next library defines the
// function; otherwise the engine's status decides. `serial` then numbers the handles: the first
// add gives l1 = 1, an add after a removal gives 2, so the old handle no longer matches.
struct Registration {
    bool present;
    ZQ_Res_Handle handle;
    ZQ_Engine_RuleFunctions functions;
    uint32_t serial;
};

Registration &registration()
{
    // Built on first call, so a registration made during static initialisation still finds it
    // constructed.
    static Registration r{};
    return r;
}

}  // namespace

const ZQ_Engine_RuleFunctions &rule_registration::functions()
{
    return registration().functions;
}

extern "C" ZQ_API ZQ_RS ZQ_Engine_RuleHandlerAdd(ZQ_Engine_RuleFindFunc find, ZQ_Engine_RuleQueryFunc query,
                                                 ZQ_Engine_RuleReleaseFunc release, ZQ_Res_Handle *handlerHandle)
{
    using Func = ZQ_RS (*)(ZQ_Engine_RuleFindFunc, ZQ_Engine_RuleQueryFunc, ZQ_Engine_RuleReleaseFunc,
                           ZQ_Res_Handle *);
    // RTLD_NEXT searches the objects behind this one, so the lookup cannot return this function
    // itself. NULL means that no later object defines it.
    static const Func engine = reinterpret_cast<Func>(dlsym(RTLD_NEXT, "ZQ_Engine_RuleHandlerAdd"));
    Registration &r = registration();
    if (engine != nullptr) {
        ZQ_RS rs = engine(find, query, release, handlerHandle);
        if (rs != ZQ_RSNoError)
            return rs;
    } else {
        if (r.present)
            return ZQ_RSAlreadyExists;
        if (find == nullptr || query == nullptr || release == nullptr || handlerHandle == nullptr)
            return ZQ_RSInvalidParameter;
        *handlerHandle = ZQ_Res_Handle{++r.serial, ZQ_RES_TYPE_RULE_HANDLER};
    }
    // Reached on success alone: a refused add leaves the earlier function table in place.
    r.present = true;
    r.handle = *handlerHandle;
    r.functions = ZQ_Engine_RuleFunctions{find, query, release};
    return ZQ_RSNoError;
}

extern "C" ZQ_API ZQ_RS ZQ_Engine_RuleHandlerRemove(ZQ_Res_Handle handlerHandle)
{
    using Func = ZQ_RS (*)(ZQ_Res_Handle);
    static const Func engine = reinterpret_cast<Func>(dlsym(RTLD_NEXT, "ZQ_Engine_RuleHandlerRemove"));
    Registration &r = registration();
    if (engine != nullptr) {
        ZQ_RS rs = engine(handlerHandle);
        if (rs != ZQ_RSNoError)
            return rs;
    } else if (!r.present || r.handle.l1 != handlerHandle.l1 || r.handle.l2 != handlerHandle.l2) {
        return ZQ_RSNotFound;
    }
    // The old handle stays, but with `present` cleared a second removal gives "Not found" in the
    // branch without an engine.
    r.present = false;
    r.functions = ZQ_Engine_RuleFunctions{nullptr, nullptr, nullptr};
    return ZQ_RSNoError;
}
