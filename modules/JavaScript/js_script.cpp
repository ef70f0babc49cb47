/* Site scripts: discovery by pattern, compilation into a scope of their
 * own, the run of their top-level code, and removal. */
#include <string.h>

#include <vector>

#include "js_internal.h"
#include "zq_dir.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_trace.h"

/* The script engine's things of one script, rooted while its record
 * lives. */
struct ZQ_JS_ScriptRoots {
    // Persistent roots suit fields in heap memory: plain Rooted objects must live on the stack in
    // strict last-in, first-out order. Both start out null.
    JS::PersistentRootedScript compiled;
    JS::PersistentRootedObject scope;
    explicit ZQ_JS_ScriptRoots(JSContext *cx) : compiled(cx), scope(cx) {}
};

namespace {

// The list is built on first use, so a hook can be added even while static objects of other files
// are still being constructed.
std::vector<ZQ_JS_ScriptRemoveHook> &removeHooks()
{
    static std::vector<ZQ_JS_ScriptRemoveHook> hooks;
    return hooks;
}

ZQ_RS addScript(const char *fileName, const ZQ_Dir_FileData &data)
{
    // A name of exactly ZQ_JS_PATH_MAX bytes is refused too, because the strcpy below also writes
    // a terminating zero.
    if (strlen(fileName) >= ZQ_JS_PATH_MAX)
        return ZQ_RSBufferOverflow;
    ZQ_Res_Handle handle;
    void *payload = nullptr;
    ZQ_RS rs = ZQ_Res_Create(ZQ_JS_ResTypeScript(), &handle, &payload);
    if (rs != ZQ_RSNoError)
        return rs;
    auto *script = static_cast<ZQ_JS_Script *>(payload);
    script->handle = handle;
    strcpy(script->fileName, fileName);
    script->fileSize = data.fileSizeBytes;
    ZQ_TRACE_INFO(ZQ_JS_TRACE, "ScriptsFind: %s", fileName);
    return ZQ_RSNoError;
}

}  // namespace

ZQ_RS ZQ_JS_ScriptsFind(const char *pattern)
{
    ZQ_Dir_Context *search = nullptr;
    const char *fileName = nullptr;
    ZQ_Dir_FileData data{};
    ZQ_RS rs = ZQ_Dir_FileNameFindFirst(pattern, &search, &fileName, &data);
    if (rs == ZQ_RSNotFound) {
        ZQ_JS_Alert(3, 105);
        return ZQ_RSNotFound;
    }
    // rs drives the loop: a failed addScript ends it early, and the records made until then stay.
    while (rs == ZQ_RSNoError) {
        rs = addScript(fileName, data);
        if (rs == ZQ_RSNoError)
            rs = ZQ_Dir_FileNameFindNext(search, &fileName, &data);
    }
    ZQ_Dir_FileNameFindDestroy(search);
    // Here ZQ_RSNotFound means that the listing ran out after at least one match, which is
    // success; a pattern with no match has returned above.
    return rs == ZQ_RSNotFound ? ZQ_RSNoError : rs;
}

JSObject *ZQ_JS_ScriptScope(const ZQ_JS_Script *script)
{
    // Null until the first compilation. The result is a bare pointer, so a caller must root it
    // before doing anything that may collect garbage.
    return script->roots ? script->roots->scope.get() : nullptr;
}

ZQ_RS ZQ_JS_ScriptCompile(ZQ_JS_Script *script)
{
    JSContext *cx = ZQ_JS_Cx();
    if (cx == nullptr)
        return ZQ_RSNotInitialized;
    // A repeated compilation reuses the roots and replaces what they hold; ZQ_JS_ScriptDestroy
    // frees them.
    if (script->roots == nullptr)
        script->roots = new ZQ_JS_ScriptRoots(cx);
    JS::RootedObject scope(cx);
    ZQ_RS rs = ZQ_JS_ScopeDefine(cx, script, &scope);
    if (rs == ZQ_RSNoError) {
        // Stored before compiling, so the scope stays reachable after a syntax error while
        // compiled is null, which ZQ_JS_ScriptStart checks.
        script->roots->scope = scope;
        JS::CompileOptions options(cx);
        // The non-syntactic flag is required because the script runs with an object of its own on
        // the scope chain, not directly on the global.
        options.setFileAndLine(script->fileName, 1).setNonSyntacticScope(true);
        script->roots->compiled = JS::CompileUtf8Path(cx, options, script->fileName);
        if (!script->roots->compiled) {
            ZQ_JS_ReportPending(cx);
            rs = ZQ_RSJavascriptCompileFailed;
        }
    }
    if (rs != ZQ_RSNoError) {
        ZQ_JS_Alert(3, 506, script->fileName);
        return rs;
    }
    ZQ_JS_Alert(1, 505, script->fileName);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_JS_ScriptStart(ZQ_JS_Script *script)
{
    JSContext *cx = ZQ_JS_Cx();
    if (cx == nullptr || script->roots == nullptr || !script->roots->compiled)
        return ZQ_RSJavascriptCompileFailed;
    JS::RootedObjectVector chain(cx);
    JS::RootedScript compiled(cx, script->roots->compiled);
    // Names are looked up in the script's scope first and then in the global.
    if (!chain.append(script->roots->scope) || !JS_ExecuteScript(cx, chain, compiled)) {
        ZQ_JS_ReportPending(cx);
        ZQ_JS_Alert(3, 508, script->fileName);
        return ZQ_RSJavascriptCallFailed;
    }
    ZQ_JS_Alert(1, 507, script->fileName);
    return ZQ_RSNoError;
}

void ZQ_JS_ScriptRemoveHookAdd(ZQ_JS_ScriptRemoveHook hook)
{
    // A hook added twice is kept once, so it runs once per removal.
    for (ZQ_JS_ScriptRemoveHook h : removeHooks())
        if (h == hook)
            return;
    removeHooks().push_back(hook);
}

ZQ_RS ZQ_JS_ScriptDestroy(ZQ_Res_Handle handle)
{
    void *payload = nullptr;
    ZQ_RS rs = ZQ_Res_Find(ZQ_JS_ResTypeScript(), handle, &payload);
    if (rs != ZQ_RSNoError)
        return rs;
    // Hooks run while the record and its roots still exist, so they can still reach the script's
    // scope through the handle.
    for (ZQ_JS_ScriptRemoveHook hook : removeHooks())
        hook(handle);
    /* The hooks may have run script code: find the record again. */
    rs = ZQ_Res_Find(ZQ_JS_ResTypeScript(), handle, &payload);
    if (rs != ZQ_RSNoError)
        return rs;
    auto *script = static_cast<ZQ_JS_Script *>(payload);
    ZQ_TRACE_INFO(ZQ_JS_TRACE, "ScriptDestroy: %s", script->fileName);
    delete script->roots;
    script->roots = nullptr;
    // handle is this function's own copy, so the caller's handle is left unchanged.
    return ZQ_Res_Destroy(ZQ_JS_ResTypeScript(), &handle);
}

ZQ_RS ZQ_JS_ScriptsDestroy(void)
{
    ZQ_Res_Handle handle{0, 0};
    void *payload = nullptr, *next = nullptr;
    // Handles are gathered before anything is destroyed, since removing a record during the walk
    // could invalidate its saved position.
    std::vector<ZQ_Res_Handle> all;
    while (ZQ_Res_Walk(ZQ_JS_ResTypeScript(), &handle, &payload, &next) == ZQ_RSNoError)
        all.push_back(handle);
    for (ZQ_Res_Handle h : all) {
        ZQ_RS rs = ZQ_JS_ScriptDestroy(h);
        if (rs != ZQ_RSNoError)
            return rs;
    }
    return ZQ_RSNoError;
}
