/* The script engine's one context, its stack limits on the engine's
 * threads, and how script errors reach the alert log. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <js/ContextOptions.h>
#include <js/ErrorReport.h>
#include <js/Exception.h>
#include <js/Warnings.h>
#include <jsfriendapi.h>

#include "js_http.h"
#include "js_internal.h"
#include "zq_facade.h"
#include "zq_status.h"
#include "zq_thread.h"
#include "zq_trace.h"

namespace {

/* Room kept between the script engine's stack limit and a stack's end: the
 * natives called at the limit still fit, and so does a wait (the engine
 * asks for 64 KiB left there). */
constexpr uintptr_t kScriptStackMargin = 128 * 1024;
/* Default hard limit of the script heap (the setting
 * "/module/javascript/heap_limit_bytes"). */
constexpr int32_t kHeapLimitDefault = 64 * 1024 * 1024;

JSContext *context = nullptr;
JS::PersistentRootedObject *global = nullptr;
JSAutoRealm *realm = nullptr;

/* The engine's switch hook: the script engine checks its recursion against
 * the stack of the thread that runs now. */
void stackSwitched(void *tag, uint32_t, void *low, void *high) noexcept
{
    JSContext *cx = static_cast<JSContext *>(tag);
    const uintptr_t lo = reinterpret_cast<uintptr_t>(low);
    const uintptr_t hi = reinterpret_cast<uintptr_t>(high);
    const uintptr_t limit = hi - lo > 2 * kScriptStackMargin ? lo + kScriptStackMargin : lo + (hi - lo) / 2;
    for (uintptr_t &l : JS::RootingContext::get(cx)->nativeStackLimit)
        l = limit;
}

/* A warning (level 2: 501 or 503) or an error (level 3: 502 or 504) in the
 * alert log, with the file and line when the report has them. */
void report(bool warning, const char *message, const char *file, unsigned lineno)
{
    const char *kind = warning ? "warning" : "error";
    const int32_t level = warning ? 2 : 3;
    if (file && *file) {
        char line[16];
        snprintf(line, sizeof line, "%u", lineno);
        ZQ_TRACE(level == 2 ? ZQ_TRACE_SEV_WARN : ZQ_TRACE_SEV_FAIL, ZQ_JS_TRACE,
                 "ErrorReporter: %s '%s' in %s, line %u", kind, message, file, lineno);
        ZQ_JS_Alert(level, warning ? 501 : 502, file, line, message);
    } else {
        ZQ_TRACE(level == 2 ? ZQ_TRACE_SEV_WARN : ZQ_TRACE_SEV_FAIL, ZQ_JS_TRACE, "ErrorReporter: %s '%s'", kind,
                 message);
        ZQ_JS_Alert(level, warning ? 503 : 504, message);
    }
}

void warningReporter(JSContext *, JSErrorReport *warning) noexcept
{
    report(true, warning->message() ? warning->message().c_str() : "", warning->filename, warning->lineno);
}

/* At the process's exit, before the script engine's own static objects go
 * (its helper threads still hold their locks until it is shut down). */
void shutDown() noexcept
{
    if (context)
        ZQ_JS_Stop();
    JS_ShutDown();
}

bool initOnce()
{
    static bool done = false;
    if (!done) {
        done = JS_Init();
        if (done)
            atexit(shutDown);
    }
    return done;
}

}  // namespace

JSContext *ZQ_JS_Cx(void)
{
    return context;
}

JSObject *ZQ_JS_Global(void)
{
    return global ? global->get() : nullptr;
}

void ZQ_JS_ReportPending(JSContext *cx, const char *file, unsigned line)
{
    if (!JS_IsExceptionPending(cx)) {
        /* Ended without an exception: a native failed on purpose, or the
         * script was unwound. */
        ZQ_TRACE_WARN(ZQ_JS_TRACE, "ErrorReporter: script ended without exception");
        return;
    }
    JS::ExceptionStack stack(cx);
    if (!JS::StealPendingExceptionStack(cx, &stack)) {
        ZQ_JS_Alert(3, 504, "out of memory");
        return;
    }
    JS::ErrorReportBuilder builder(cx);
    if (!builder.init(cx, stack, JS::ErrorReportBuilder::NoSideEffects)) {
        JS_ClearPendingException(cx);
        ZQ_JS_Alert(3, 504, "out of memory");
        return;
    }
    const JSErrorReport *error = builder.report();
    const char *message = builder.toStringResult() ? builder.toStringResult().c_str() : "";
    if (error && error->filename && *error->filename)
        report(false, message, error->filename, error->lineno);
    else
        report(false, message, file, line);
}

ZQ_RS ZQ_JS_CallFunction(JSContext *cx, JS::HandleObject scope, JS::HandleValue function,
                         const JS::HandleValueArray &args, JS::MutableHandleValue rval)
{
    if (JS_CallFunctionValue(cx, scope, function, args, rval))
        return ZQ_RSNoError;
    ZQ_JS_Script *script = nullptr;
    const char *file = ZQ_JS_ScriptOfScope(scope, &script) == ZQ_RSNoError ? script->fileName : nullptr;
    unsigned line = 0;
    JSFunction *fun = function.isObject() ? JS_GetObjectFunction(&function.toObject()) : nullptr;
    if (fun) {
        JS::AutoSaveExceptionState saved(cx);
        JS::RootedFunction rooted(cx, fun);
        JSScript *code = JS_GetFunctionScript(cx, rooted);
        if (code)
            line = JS_GetScriptBaseLineNumber(cx, code);
    }
    ZQ_JS_ReportPending(cx, file, line);
    return ZQ_RSJavascriptCallFailed;
}

ZQ_RS ZQ_JS_Start(void)
{
    if (context)
        return ZQ_RSWrongState;
    if (!initOnce())
        return ZQ_RSOutOfMemory;
    const int32_t heap = ZQ_Engine_ConfigInt("/module/javascript/heap_limit_bytes", kHeapLimitDefault);
    context = JS_NewContext(heap > 0 ? static_cast<uint32_t>(heap) : kHeapLimitDefault);
    if (context == nullptr)
        return ZQ_RSOutOfMemory;
    /* The compiled tiers check the stack against a limit of their own that
     * the switch hook cannot reach: scripts run in the interpreter. */
    JS_SetGlobalJitCompilerOption(context, JSJITCOMPILER_BASELINE_INTERPRETER_ENABLE, 0);
    JS_SetGlobalJitCompilerOption(context, JSJITCOMPILER_BASELINE_ENABLE, 0);
    JS_SetGlobalJitCompilerOption(context, JSJITCOMPILER_ION_ENABLE, 0);
    JS_SetGlobalJitCompilerOption(context, JSJITCOMPILER_NATIVE_REGEXP_ENABLE, 0);
    JS_SetGlobalJitCompilerOption(context, JSJITCOMPILER_OFFTHREAD_COMPILATION_ENABLE, 0);
    JS::ContextOptionsRef(context).setWasm(false).setAsmJS(false);
    if (!JS::InitSelfHostedCode(context)) {
        JS_DestroyContext(context);
        context = nullptr;
        return ZQ_RSJavascriptCallFailed;
    }
    JS::SetWarningReporter(context, warningReporter);
    ZQ_Engine_ThreadSwitchHookSet(stackSwitched, context);

    JS::RootedObject g(context);
    ZQ_RS rs = ZQ_JS_GlobalCreate(context, &g);
    if (rs == ZQ_RSNoError) {
        global = new JS::PersistentRootedObject(context, g);
        realm = new JSAutoRealm(context, g);
        ZQ_JS_CollectStart(context);
    }
    if (rs != ZQ_RSNoError)
        ZQ_JS_Stop();
    return rs;
}

ZQ_RS ZQ_JS_Stop(void)
{
    if (context == nullptr)
        return ZQ_RSNotInitialized;
    ZQ_JS_CollectStop();
    ZQ_JS_HTTPUploadsStop();
    ZQ_JS_SessionsForget();
    ZQ_JS_ClassesForget();
    delete realm;
    realm = nullptr;
    delete global;
    global = nullptr;
    ZQ_Engine_ThreadSwitchHookSet(nullptr, nullptr);
    JS_DestroyContext(context);
    context = nullptr;
    return ZQ_RSNoError;
}
