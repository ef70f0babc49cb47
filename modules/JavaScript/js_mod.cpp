/* The scripting module: its identity and life cycle. Start registers the
 * record types, finds the site scripts, starts the script engine with the
 * global object and compiles every script; connect runs their top-level
 * code; disconnect unwinds the calls still suspended and removes the
 * scripts; stop ends the types and the script engine. The script engine
 * itself stays loaded for the life of the process. */
#include "js_native.h"
#include "zq_facade.h"
#include "zq_module.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_trace.h"

namespace {

const ZQ_Module_Identity kIdentity = {"JS", ZQ_MODULE_TYPE_BROWSE, 1, 0, 1, "r1"};

ZQ_Res_Handle moduleHandle{0, 0};

typedef ZQ_RS (*ScriptStep)(ZQ_JS_Script *);

/* Runs the step on every script in resource order; the first failure. */
ZQ_RS eachScript(ScriptStep step)
{
    ZQ_Res_Handle handle{0, 0};
    void *payload = nullptr, *next = nullptr;
    while (ZQ_Res_Walk(ZQ_JS_ResTypeScript(), &handle, &payload, &next) == ZQ_RSNoError) {
        ZQ_RS rs = step(static_cast<ZQ_JS_Script *>(payload));
        if (rs != ZQ_RSNoError)
            return rs;
    }
    return ZQ_RSNoError;
}

/* Traces the end of a phase and gives its status. */
ZQ_RS finished(const char *phase, ZQ_RS rs)
{
    if (rs == ZQ_RSNoError)
        ZQ_TRACE_INFO(ZQ_JS_TRACE, "%s: success", phase);
    else
        ZQ_JS_Fail(phase, rs);
    return rs;
}

/* What start made, taken down again (a failed start, the stop). */
ZQ_RS takeDown()
{
    ZQ_RS rs = ZQ_JS_ScriptsDestroy();
    ZQ_JS_AccountTypesDestroy();
    /* Objects nothing refers to any more give their records back first. */
    if (rs == ZQ_RSNoError && ZQ_JS_Cx())
        JS_GC(ZQ_JS_Cx());
    if (rs == ZQ_RSNoError)
        rs = ZQ_JS_TypesDestroy();
    if (rs == ZQ_RSNoError && ZQ_JS_Cx())
        rs = ZQ_JS_Stop();
    return rs;
}

ZQ_RS moduleStart(ZQ_Res_Handle *handle) noexcept
{
    ZQ_TRACE_INFO(ZQ_JS_TRACE, "Start");
    if (handle)
        moduleHandle = *handle;
    ZQ_RS rs = ZQ_JS_TypesCreate();
    if (rs == ZQ_RSNoError) {
        ZQ_Engine_ConfigNone("/module/javascript");
        const char *pattern = ZQ_Engine_ConfigString("/module/javascript/script_pattern", "js/*.js");
        rs = ZQ_JS_ScriptsFind(pattern);
        if (rs == ZQ_RSNoError)
            rs = ZQ_JS_Start();
        if (rs == ZQ_RSNoError)
            rs = eachScript(ZQ_JS_ScriptCompile);
        if (rs != ZQ_RSNoError)
            takeDown();
    }
    return finished("Start", rs);
}

ZQ_RS moduleConnect(ZQ_Res_Handle *) noexcept
{
    ZQ_TRACE_INFO(ZQ_JS_TRACE, "Connect");
    /* The channel modules have registered their account types by now. */
    ZQ_RS rs = ZQ_JS_Cx() ? ZQ_JS_AccountTypesFill(ZQ_JS_Cx()) : ZQ_RSNotInitialized;
    if (rs == ZQ_RSNoError)
        rs = eachScript(ZQ_JS_ScriptStart);
    return finished("Connect", rs);
}

/* The disconnect once no call is left in script code. */
ZQ_RS disconnectRest()
{
    ZQ_RS rs = ZQ_JS_ScriptsDestroy();
    return finished("Disconnect", rs);
}

void unwound(void *) noexcept
{
    ZQ_Module_Disconnected(moduleHandle, disconnectRest());
}

ZQ_RS moduleDisconnect(ZQ_Res_Handle *handle) noexcept
{
    ZQ_TRACE_INFO(ZQ_JS_TRACE, "Disconnect");
    if (handle)
        moduleHandle = *handle;
    ZQ_RS rs = ZQ_JS_InvocationsUnwind(unwound, nullptr);
    if (rs == ZQ_RSOperationPending)
        return rs;
    return disconnectRest();
}

ZQ_RS moduleStop(ZQ_Res_Handle *) noexcept
{
    ZQ_TRACE_INFO(ZQ_JS_TRACE, "Stop");
    ZQ_RS rs = finished("Stop", takeDown());
    ZQ_Trace_Finish(); /* nothing of the module outlives it, its tracing included */
    return rs;
}

}  // namespace

extern "C" ZQ_API ZQ_RS ZQ_Discovery(const ZQ_Module_Identity **identity, ZQ_Module_Func *start,
                                     ZQ_Module_Func *connect, ZQ_Module_Func *disconnect, ZQ_Module_Func *stop) noexcept
{
    if (identity == nullptr || start == nullptr || connect == nullptr || disconnect == nullptr || stop == nullptr)
        return ZQ_RSInvalidParameter;
    *identity = &kIdentity;
    *start = moduleStart;
    *connect = moduleConnect;
    *disconnect = moduleDisconnect;
    *stop = moduleStop;
    return ZQ_RSNoError;
}
