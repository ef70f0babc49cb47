/* The boundary of every native the module gives the script engine: no C++
 * exception may unwind through script engine frames, so each native runs
 * inside a guard that turns one into a failed call. */
#ifndef ZQ_JS_NATIVE_H
#define ZQ_JS_NATIVE_H

#include <exception>

#include "js_internal.h"
#include "zq_status.h"
#include "zq_trace.h"

template <bool (*Native)(JSContext *, unsigned, JS::Value *)>
bool ZQ_JS_Guarded(JSContext *cx, unsigned argc, JS::Value *vp) noexcept
{
    try {
        return Native(cx, argc, vp);
    } catch (const std::bad_alloc &) {
        JS_ReportOutOfMemory(cx);
    } catch (const std::exception &e) {
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "Native: failed (exception: %s)", e.what());
    } catch (...) {
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "Native: failed (exception)");
    }
    return false;
}

/* Traces "<routine>: failed (<status>)" and gives false: a native's failed
 * call without exception. */
inline bool ZQ_JS_Fail(const char *routine, ZQ_RS rs)
{
    ZQ_TRACE_FAIL(ZQ_JS_TRACE, "%s: failed (%s)", routine, ZQ_RS_ToString(rs));
    return false;
}

/* The start of a native that works only inside a call: rval undefined;
 * false, traced under routine, on the dispatcher and in top-level script
 * code. */
inline bool ZQ_JS_CallStart(const JS::CallArgs &args, const char *routine)
{
    args.rval().setUndefined();
    return ZQ_JS_InvocationCurrent() != nullptr || ZQ_JS_Fail(routine, ZQ_RSJavascriptCallFailed);
}

/* The attributes of the classes' accessor properties: enumerable and
 * permanent; one without a setter is read-only. */
constexpr unsigned ZQ_JS_ATTRS = JSPROP_ENUMERATE | JSPROP_PERMANENT;

/* The guarded form of a native, for the property and function tables. */
#define ZQ_JS_NATIVE(f) (&ZQ_JS_Guarded<f>)

#endif
