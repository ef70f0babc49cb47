/* The traces shared by the store facades and the drop of what stores left
 * behind at a component's stop. */
#include "store_facade.h"

#include "zq_trace.h"

// Gives the store facades a common way to trace operations under their label and to clear out
// their resource types at a stop. fail and answer return the code they were given, so a facade can
// pass it straight on. dropTypes walks each type with dropStep, handing it the trace object,
// operation and type in a Drop, and then destroys the type.
ZQ_RS ZqEngineStoreTrace::fail(const char *operation, ZQ_RS rs) const
{
    ZQ_TRACE_FAIL(label_, "%s: failed (%s)", operation, ZQ_RS_ToString(rs));
    return rs;
}

// WalkEnd silences ZQ_RSNotFound alone, as that is how a walk ends; another error under WalkEnd is
// still traced. Untraced silences every code.
ZQ_RS ZqEngineStoreTrace::answer(const char *operation, ZQ_RS rs, ZqStoreAnswer how) const
{
    if (rs == ZQ_RSNoError || how == ZqStoreAnswer::Untraced || (how == ZqStoreAnswer::WalkEnd && rs == ZQ_RSNotFound))
        return rs;
    return fail(operation, rs);
}

void ZqEngineStoreTrace::begin(const char *operation) const
{
    ZQ_TRACE_INFO(label_, "%s", operation);
}

void ZqEngineStoreTrace::done(const char *operation) const
{
    ZQ_TRACE_INFO(label_, "%s: success", operation);
}

namespace {

struct Drop {
    const ZqEngineStoreTrace *facade;
    const char *operation;
    uint16_t resType;
};

ZQ_RS dropStep(ZQ_Res_Handle handle, void *, void *context)
{
    const auto *drop = static_cast<const Drop *>(context);
    ZQ_TRACE_WARN(drop->facade->label(), "%s: %u:%s still present", drop->operation, drop->resType,
                  ZQ_Res_HandleToString(handle));
    ZQ_Res_Destroy(drop->resType, &handle);
    return ZQ_RSNoError;
}

}  // namespace

ZQ_RS ZqEngineStoreTrace::dropTypes(const char *operation, std::initializer_list<uint16_t> types) const
{
    ZQ_RS result = ZQ_RSNoError;
    for (uint16_t type : types) {
        Drop drop{this, operation, type};
        ZQ_Res_Iterate(type, dropStep, &drop);
        ZQ_RS rs = ZQ_Res_TypeDestroy(type);
        // The first failure is the one returned, and the remaining types are still dropped.
        if (rs != ZQ_RSNoError && result == ZQ_RSNoError)
            result = rs;
    }
    return result;
}
