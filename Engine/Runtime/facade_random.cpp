/* The engine's random generator (seeded once when the engine starts).
 *
 * OpenSSL's allocations are not routed to the debug heap: the routing must
 * be set before OpenSSL allocates anything at all, which a library loaded
 * into a host cannot promise, so OpenSSL keeps its own allocator. */
#include "zq_facade.h"
#include "zq_random.h"
#include "zq_status.h"
#include "zq_trace.h"
#include "facade_internal.h"

namespace {

bool moduleInitialized = false;

}  // namespace

ZQ_RS _ZQ_Engine_RandomLibStart(void)
{
    if (moduleInitialized)
        return ZQ_RSNoError;
    ZQ_TRACE_INFO("Engine:Random", "RandomLibStart");
    ZQ_RS rs = ZQ_Random_LibStart(TRUE, nullptr);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:Random", "RandomLibStart: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    moduleInitialized = true;
    ZQ_TRACE_INFO("Engine:Random", "RandomLibStart: success");
    return ZQ_RSNoError;
}

ZQ_RS _ZQ_Engine_RandomLibStop(void)
{
    if (!moduleInitialized)
        return ZQ_RSNotInitialized;
    moduleInitialized = false;
    ZQ_RS rs = ZQ_Random_LibStop();
    ZQ_TRACE_INFO("Engine:Random", "RandomLibStop: %s", ZQ_RS_ToString(rs));
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_RandomBytes(uint32_t size, void *buffer)
{
    if (!moduleInitialized)
        return ZQ_RSNotInitialized;
    /* A failing generator is reported, never passed off as random bytes. */
    return ZQ_Random_Bytes(size, buffer);
}
