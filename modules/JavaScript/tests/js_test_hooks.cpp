/* Entry points of the module's test variant: start an invocation of a
 * script function, let scripts wait under a key, post such a wait. */
#include <map>
#include <string>
#include <string.h>

#include "js_native.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_thread.h"

namespace {

typedef void (*Done)(void *tag, ZQ_RS rs, int32_t result, const char *text);

// State of one test invocation. ZQ_JS_TestInvokeIn allocates it and passes it as the tag,
// callFunction fills in result and text, and answer reports and deletes it.
struct TestCall {
    std::string file, function;
    int32_t arg;
    int32_t result;
    std::string text;
    Done done;
    void *tag;
};

// Maps a script's key to the handle of the waiting invocation. Handles are kept instead of
// pointers so that ZQ_JS_TestPost looks the invocation up again and gets a status if that fails.
std::map<int32_t, ZQ_Res_Handle> &waiting()
{
    static std::map<int32_t, ZQ_Res_Handle> keys;
    return keys;
}

// Walks the script resources, with handle and next carrying the position from one step to the
// next. The name must equal fileName exactly, so callers include the directory, as in "js/g.js".
// The end of the walk gives null.
JSObject *scopeOf(const std::string &file)
{
    ZQ_Res_Handle handle{0, 0};
    void *payload = nullptr, *next = nullptr;
    while (ZQ_Res_Walk(ZQ_JS_ResTypeScript(), &handle, &payload, &next) == ZQ_RSNoError) {
        auto *script = static_cast<ZQ_JS_Script *>(payload);
        if (file == script->fileName)
            return ZQ_JS_ScriptScope(script);
    }
    return nullptr;
}

ZQ_RS callFunction(JSContext *cx, ZQ_JS_Invocation *inv)
{
    auto *call = static_cast<TestCall *>(inv->tag);
    JS::RootedObject scope(cx, scopeOf(call->file));
    if (!scope)
        return ZQ_RSNotFound;
    JS::RootedValue fn(cx), rval(cx);
    JS::RootedValueArray<1> args(cx);
    args[0].setInt32(call->arg);
    // False means the lookup itself threw. A function that does not exist is no error here: fn is
    // then undefined and goes on to ZQ_JS_CallFunction.
    if (!JS_GetProperty(cx, scope, call->function.c_str(), &fn)) {
        ZQ_JS_ReportPending(cx);
        return ZQ_RSJavascriptCallFailed;
    }
    ZQ_RS rs = ZQ_JS_CallFunction(cx, scope, fn, args, &rval);
    if (rs != ZQ_RSNoError)
        return rs;
    // A script returning 7 gives result 7 and empty text; one returning "ab" gives -1 and "ab";
    // 1.5 gives -1 and empty text. So -1 alone does not tell a failure; the status does.
    call->result = rval.isInt32() ? rval.toInt32() : -1;
    if (rval.isString()) {
        JS::RootedString s(cx, rval.toString());
        JS::UniqueChars text = JS_EncodeStringToUTF8(cx, s);
        if (text)
            call->text = text.get();
    }
    return ZQ_RSNoError;
}

// done must run before the delete, because the text it receives points into call. After a failed
// call, result is still the initial -1 unless the function had returned.
void answer(ZQ_JS_Invocation *, void *tag, ZQ_RS rs)
{
    auto *call = static_cast<TestCall *>(tag);
    call->done(call->tag, rs, call->result, call->text.c_str());
    delete call;
}

/* test_wait(key): waits on the call's semaphore until ZQ_JS_TestPost(key);
 * the wait's status as the result, a failed call when it was unwound. */
bool testWait(JSContext *, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const int32_t key = args.get(0).isInt32() ? args.get(0).toInt32() : 0;
    ZQ_JS_Invocation *inv = ZQ_JS_InvocationCurrent();
    // The handle is entered before the wait so that a post can find it, and erased afterwards so
    // that a later post gets ZQ_RSNotFound. A second wait under the same key replaces the first
    // entry. A key that is not an integer counts as 0.
    if (inv)
        waiting()[key] = inv->handle;
    ZQ_RS rs = ZQ_JS_Wait(inv);
    waiting().erase(key);
    if (rs == ZQ_RSAborted)
        return false;
    args.rval().setInt32(rs);
    return true;
}

/* test_throw(id, text): throws the module's text id composed with text. */
bool testThrow(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    // Conversion can run script code and throw; s is then null and the false return passes that
    // exception on. A missing second argument becomes the text "undefined".
    JS::RootedString s(cx, JS::ToString(cx, args.get(1)));
    JS::UniqueChars text = s ? JS_EncodeStringToUTF8(cx, s) : nullptr;
    if (!text)
        return false;
    ZQ_JS_Invocation *inv = ZQ_JS_InvocationCurrent();
    ZQ_JS_Exception(cx, inv ? inv->sessHandle : ZQ_Res_Handle{0, 0},
                    static_cast<uint32_t>(args.get(0).isInt32() ? args.get(0).toInt32() : 0), "s", text.get());
    // A native has to return false for the engine to treat the exception as thrown.
    return false;
}

ZQ_RS extras(JSContext *cx, JS::HandleObject global)
{
    static const JSFunctionSpec functions[] = {JS_FN("test_wait", ZQ_JS_NATIVE(testWait), 1, 0),
                                               JS_FN("test_throw", ZQ_JS_NATIVE(testThrow), 2, 0), JS_FS_END};
    return JS_DefineFunctions(cx, global, functions) ? ZQ_RSNoError : ZQ_RSJavascriptCallFailed;
}

// The constructor runs during static initialisation, so the hook is in place as soon as the module
// is loaded, without a call from the test.
struct Install {
    Install() { ZQ_JS_GlobalExtras = extras; }
} install;

}  // namespace

extern "C" {

ZQ_API ZQ_RS ZQ_JS_TestInvokeIn(const char *file, const char *function, int32_t arg, ZQ_Res_Handle session,
                                Done done, void *tag) noexcept
{
    auto *call = new TestCall{file, function, arg, -1, std::string(), done, tag};
    // Any failure to start is reported as ZQ_RSJavascriptCallFailed. ZQ_RSNoError says only that
    // the invocation was started; the script's own outcome comes through done.
    return ZQ_JS_InvocationStart(ZQ_JS_INVOCATION_EVENT, session, callFunction,
                                 answer, call, nullptr) ==
                   ZQ_RSNoError
               ? ZQ_RSNoError
               : ZQ_RSJavascriptCallFailed;
}

ZQ_API ZQ_RS ZQ_JS_TestInvoke(const char *file, const char *function, int32_t arg, Done done, void *tag) noexcept
{
    return ZQ_JS_TestInvokeIn(file, function, arg, ZQ_Res_Handle{0, 0}, done, tag);
}

// Wakes the wait but leaves the map entry, which testWait erases once it resumes. An unknown key
// gives ZQ_RSNotFound, so a test can tell that no script is waiting yet.
ZQ_API ZQ_RS ZQ_JS_TestPost(int32_t key) noexcept
{
    auto it = waiting().find(key);
    if (it == waiting().end())
        return ZQ_RSNotFound;
    void *payload = nullptr;
    ZQ_RS rs = ZQ_Res_Find(ZQ_JS_ResTypeInvocation(), it->second, &payload);
    if (rs != ZQ_RSNoError)
        return rs;
    return ZQ_Engine_SemaphorePost(static_cast<ZQ_JS_Invocation *>(payload)->semaphore);
}

ZQ_API uint32_t ZQ_JS_TestInvocations(void) noexcept
{
    return ZQ_JS_InvocationsAlive();
}

}
