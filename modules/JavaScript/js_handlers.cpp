/* The handler classes "HTTPHandler", "ErrorHandler", "EventHandler" and
 * "QueueWorker": top-level script functions registered with the engine's
 * command layer, event dispatch and delivery queues, and the calls that
 * run them. A call runs in an invocation of its own. An HTTP handler
 * function gets (http, session) or (http, error, session); the buffered
 * response is flushed and the response finished when it returns, and a
 * handler that failed before starting its response is answered with an
 * error status instead. Event handlers and queue workers are answered
 * pending and report done when their function returns (js_work.cpp). */
#include <stdio.h>
#include <string.h>

#include <string>

#include "js_http.h"
#include "js_native.h"
#include "zq_command.h"
#include "zq_event.h"
#include "zq_queue.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_thread.h"

namespace {

// Keeps one record per handler a script constructs and runs its function when the engine calls.
// The constructor fills a Handler, registers it with the engine with the record as tag, then roots
// the function. The engine's callbacks put the record's handle, not its address, into a call
// record and start an invocation; handlerCall and ZQ_JS_HandlerTarget look it up again, so a
// handler removed meanwhile is simply not found. The answer callbacks report to the engine and
// free the call record. Removal unregisters a handler before its record goes.
constexpr size_t kValues = 512;

/* One handler of either kind. */
struct Handler {
    // The record's own handle. Calls and script objects carry this value and find the record
    // through it.
    ZQ_Res_Handle handle;
    // The script whose scope holds the function. scriptRemoved compares it to find the handlers
    // that must go with a script.
    ZQ_Res_Handle script;
    // Null until the engine has accepted the handler; destroy uses that to tell whether there is
    // something to unregister.
    ZQ_Res_Handle registration;
    const char *mimeTypes; /* NULL: none given */
    const char *prefix;
    const char *functionName;
    const char *name;
    // Only event handlers are given a value here; for the other kinds the constructor stores 0.
    uint32_t eventTypes;
    const char *accountType;
    const char *address;
    // This root and the next keep the script object and the function from being collected while
    // the handler exists. They are allocated separately and deleted by destroy, and both are null
    // until the constructor has got past everything that can fail.
    JS::PersistentRootedObject *thisObj;
    JS::PersistentRootedValue *function;
    // The strings above point into vals, which they share. valsFree is the room left and valsPtr
    // the next free place, so a long prefix leaves less for the function name and the registration
    // name.
    uint32_t valsFree;
    char *valsPtr;
    char vals[kValues];
};

enum Role { kRoleHTTP, kRoleError, kRoleEvent, kRoleQueue };

// Describes one handler class. The addresses of these constants serve as template arguments and
// are compared directly, as in K == &kHTTP, so there must be a single constant per class.
struct Kind {
    Role role;
    ZQ_JS_Kind kind;
    const char *className;
    const char *container;
    const char *routine; /* trace name */
};
const Kind kHTTP = {kRoleHTTP, ZQ_JS_KIND_HTTP_HANDLER, "HTTPHandler", "HTTPHandlers", "HTTPHandler"};
const Kind kError = {kRoleError, ZQ_JS_KIND_ERROR_HANDLER, "ErrorHandler", "ErrorHandlers", "ErrorHandler"};
const Kind kEvent = {kRoleEvent, ZQ_JS_KIND_EVENT_HANDLER, "EventHandler", "EventHandlers", "EventHandler"};
const Kind kQueue = {kRoleQueue, ZQ_JS_KIND_QUEUE_WORKER, "QueueWorker", "QueueWorkers", "QueueWorker"};
// Same order as kClasses, since kindOf uses the index found in one to read the other.
const Kind *const kKinds[] = {&kHTTP, &kError, &kEvent, &kQueue};

// The two slots of this and the following classes hold the record's handle, written as the last
// step of construction.
const JSClass kHTTPHandlerClass = {"HTTPHandler", JSCLASS_HAS_RESERVED_SLOTS(2), JS_NULL_CLASS_OPS, nullptr, nullptr,
                                   nullptr};
const JSClass kErrorHandlerClass = {"ErrorHandler", JSCLASS_HAS_RESERVED_SLOTS(2), JS_NULL_CLASS_OPS, nullptr,
                                    nullptr, nullptr};
const JSClass kEventHandlerClass = {"EventHandler", JSCLASS_HAS_RESERVED_SLOTS(2), JS_NULL_CLASS_OPS, nullptr,
                                    nullptr, nullptr};
const JSClass kQueueWorkerClass = {"QueueWorker", JSCLASS_HAS_RESERVED_SLOTS(2), JS_NULL_CLASS_OPS, nullptr,
                                   nullptr, nullptr};
const JSClass *const kClasses[] = {&kHTTPHandlerClass, &kErrorHandlerClass, &kEventHandlerClass,
                                   &kQueueWorkerClass};

const Kind *kindOf(const JSClass *clasp)
{
    // The 4 is the length of both arrays and has to grow with them. An object of a foreign class
    // gives null.
    for (size_t i = 0; i < 4; i++)
        if (clasp == kClasses[i])
            return kKinds[i];
    return nullptr;
}

// Gives null for a handle whose record is gone, which is how a removed handler shows itself to the
// callers here.
Handler *find(ZQ_JS_Kind kind, ZQ_Res_Handle handle)
{
    void *payload = nullptr;
    return ZQ_Res_Find(ZQ_JS_ResType(kind), handle, &payload) == ZQ_RSNoError ? static_cast<Handler *>(payload)
                                                                              : nullptr;
}

// Sets *kind as soon as the class is known, even when the record no longer exists, so callers can
// still name the class in their trace. With a `this` that isn't an object *kind stays as the
// caller set it.
Handler *handlerOfThis(const JS::CallArgs &args, const Kind **kind)
{
    if (!args.thisv().isObject())
        return nullptr;
    JSObject *obj = &args.thisv().toObject();
    *kind = kindOf(JS::GetClass(obj));
    return *kind ? find((*kind)->kind, ZQ_JS_SlotsHandle(obj, 0)) : nullptr;
}

/* Unregisters and destroys a record; its object reads as detached. */
ZQ_RS destroy(const Kind &k, Handler *h)
{
    ZQ_RS rs = ZQ_RSNoError;
    // The engine has the record as its tag, so it must forget the handler before the memory goes.
    // A failure is returned, but the record is destroyed all the same.
    if (!ZQ_Res_HandleIsNull(h->registration))
        rs = k.role == kRoleEvent   ? ZQ_Engine_EventHandlerRemove(h->registration)
             : k.role == kRoleQueue ? ZQ_Engine_QueueWorkerRemove(h->registration)
                                    : ZQ_Engine_CommandHandlerRemove(h->registration);
    // Both roots must go before the record that points to them. They are null when construction
    // failed, and deleting null does nothing.
    delete h->thisObj;
    delete h->function;
    // The destroy call gets the address of a handle, so it is given a copy instead of the field
    // inside the record being released.
    ZQ_Res_Handle handle = h->handle;
    ZQ_Res_Destroy(ZQ_JS_ResType(k.kind), &handle);
    return rs;
}

/* The handlers of a script go with it. */
void scriptRemoved(ZQ_Res_Handle script) noexcept
{
    for (const Kind *k : kKinds) {
        ZQ_Res_Handle handle{0, 0};
        void *payload = nullptr, *next = nullptr;
        while (ZQ_Res_Walk(ZQ_JS_ResType(k->kind), &handle, &payload, &next) == ZQ_RSNoError) {
            auto *h = static_cast<Handler *>(payload);
            // Both halves must match for the handler to belong to the script.
            if (h->script.l1 == script.l1 && h->script.l2 == script.l2)
                destroy(*k, h);
        }
    }
}

ZQ_RS valueSet(Handler *h, const char **out, const std::string &text)
{
    // Takes the text's place from the record's shared array and sets *out to it; the two counters
    // are passed by address so that they move on for the next string.
    return ZQ_HTTP_ValueSet(out, static_cast<uint32_t>(text.size()), text.data(), &h->valsFree, &h->valsPtr);
}

/* The script whose scope holds the function as a top-level function. */
ZQ_JS_Script *scriptOf(JSContext *cx, JS::HandleValue function, const std::string &name)
{
    ZQ_Res_Handle handle{0, 0};
    void *payload = nullptr, *next = nullptr;
    while (ZQ_Res_Walk(ZQ_JS_ResTypeScript(), &handle, &payload, &next) == ZQ_RSNoError) {
        auto *script = static_cast<ZQ_JS_Script *>(payload);
        JS::RootedObject scope(cx, ZQ_JS_ScriptScope(script));
        JS::RootedValue v(cx);
        bool found = false;
        // A matching name isn't enough: the value in the scope has to be the very function passed
        // in. A nested function `show` isn't mistaken for a top-level `show`, and of two scripts
        // with a function of that name the one holding this object is found.
        if (scope && JS_HasProperty(cx, scope, name.c_str(), &found) && found &&
            JS_GetProperty(cx, scope, name.c_str(), &v) && v == function)
            return script;
    }
    return nullptr;
}

}  // namespace

ZQ_JS_Script *ZQ_JS_ScriptOfFunction(JSContext *cx, JS::HandleValue function, std::string *name)
{
    JSFunction *fun =
        function.isObject() && JS_ObjectIsFunction(&function.toObject()) ? JS_ValueToFunction(cx, function) : nullptr;
    // An anonymous function has no id, and without a name there is nothing to search the scopes
    // for, so the result is null.
    JS::RootedString id(cx, fun ? JS_GetFunctionId(fun) : nullptr);
    JS::RootedValue idValue(cx, id ? JS::StringValue(id) : JS::UndefinedValue());
    if (!id || !ZQ_JS_Bytes(cx, idValue, name))
        return nullptr;
    return scriptOf(cx, function, *name);
}

namespace {

/* ---- Calls ---- */

ZQ_RS handlerCall(JSContext *cx, ZQ_JS_Invocation *inv)
{
    auto *call = static_cast<ZQ_JS_HTTPInvocation *>(inv->invocation);
    // One function serves both HTTP and error handlers. The flag set by errorInvoke decides which
    // resource type the handle is looked up in and whether an error object is passed.
    const Kind &k = call->error ? kError : kHTTP;
    Handler *h = find(k.kind, call->handler);
    ZQ_JS_Script *script = nullptr;
    void *payload = nullptr;
    // The handler or its script may have been removed between the engine's call and this point,
    // and the call then ends as not found.
    if (h == nullptr || ZQ_Res_Find(ZQ_JS_ResTypeScript(), h->script, &payload) != ZQ_RSNoError)
        return ZQ_RSNotFound;
    script = static_cast<ZQ_JS_Script *>(payload);
    ZQ_TRACE_INFO(ZQ_JS_TRACE, "%sThread: %u", k.routine, inv->thread);
    JS::RootedObject scope(cx, ZQ_JS_ScriptScope(script));
    // Takes its own root of the function. The function may remove its handler while it runs, and
    // destroy then deletes the root in the record.
    JS::RootedValue function(cx, h->function->get());
    JS::RootedObject http(cx), session(cx), error(cx);
    ZQ_RS rs = ZQ_JS_HTTPObjectCreate(cx, inv, &http);
    if (rs == ZQ_RSNoError)
        rs = ZQ_JS_SessionGet(cx, &session);
    if (rs == ZQ_RSNoError && call->error) {
        // Scripts see the error as an object with `code` and `message`, built before the call so
        // that a failure here keeps the function from running at all.
        error = JS_NewObject(cx, &ZQ_JS_GlobalHelperClass);
        JS::RootedString message(cx, JS_NewUCStringCopyN(cx, call->errorMessage.data(), call->errorMessage.size()));
        if (!error || !message || !JS_DefineProperty(cx, error, "code", call->errorCode, JSPROP_ENUMERATE) ||
            !JS_DefineProperty(cx, error, "message", message, JSPROP_ENUMERATE))
            rs = ZQ_RSJavascriptCallFailed;
    }
    if (rs != ZQ_RSNoError)
        return rs;
    // Set only around the function call and cleared right after it. The local root above keeps the
    // object alive for that time.
    call->httpObj = http;
    JS::RootedValueVector args(cx);
    // The order is what script functions rely on: http, then the error for error handlers, then
    // the session.
    if (!args.append(JS::ObjectValue(*http)) || (call->error && !args.append(JS::ObjectValue(*error))) ||
        !args.append(JS::ObjectValue(*session)))
        return ZQ_RSOutOfMemory;
    JS::RootedValue rval(cx);
    rs = ZQ_JS_CallFunction(cx, scope, function, args, &rval);
    call->httpObj = nullptr;
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "%sThread: failed (%s)", k.routine, ZQ_RS_ToString(rs));
    // The flush runs whether or not the function succeeded. If both fail, the function's own error
    // is the one returned.
    ZQ_RS flushed = ZQ_JS_HTTPResponseFlush(call->http);
    return rs != ZQ_RSNoError ? rs : flushed;
}

/* Answers the engine: finishes the response, or, when the handler failed
 * before its response started, answers with an error status; one that
 * failed after it started is ended as cut. */
void handlerAnswer(ZQ_JS_Invocation *inv, void *tag, ZQ_RS rs)
{
    // The call record comes as the tag, not through inv, because inv can be null here.
    auto *call = static_cast<ZQ_JS_HTTPInvocation *>(tag);
    ZQ_JS_HTTP *http = call->http;
    // When an error answer is about to replace the page, the response values set so far are
    // dropped first so that they don't go out with it.
    if (!http->respStarted && (http->refusal != 0 || rs != ZQ_RSNoError))
        ZQ_JS_HTTPResponseValuesForget(http);
    // A refusal takes precedence over a failed script, but like the failure it can change the
    // answer only while nothing has been sent. Retry-After is set after the values were forgotten,
    // so it stays in the error answer.
    if (http->refusal != 0 && !http->respStarted) {
        if (http->retryAfter != nullptr)
            http->respHdrs->hdr[ZQ_HTTP_HDR_RETRY_AFTER] = http->retryAfter;
        const ZQ_Engine_CommandError error{http->refusal, http->refusalText.c_str()};
        ZQ_Engine_CommandResponseError(http->instance, &error);
    } else if (rs != ZQ_RSNoError && !http->respStarted) {
        const ZQ_Engine_CommandError error{500, u"The page's script failed."};
        ZQ_Engine_CommandResponseError(http->instance, &error);
    } else if (rs != ZQ_RSNoError) {
        /* Failed in the middle of its answer (out of its heap, say): the
         * client must not take what went for the whole answer. */
        ZQ_Engine_CommandResponseAbort(http->instance);
    } else {
        ZQ_Engine_CommandResponseFinish(http->instance);
    }
    ZQ_TRACE_INFO(ZQ_JS_TRACE, "%sThread: %u finished", call->error ? "ErrorHandler" : "HTTPHandler",
                  inv ? inv->thread : 0);
    /* The uploads go after the answer, and not all in one turn. */
    if (inv != nullptr && inv->thread == ZQ_Engine_ThreadSelf())
        ZQ_JS_HTTPUploadsEnd(http);
    // The HTTP state is used up to here, by the answer and by the end of the uploads, so it goes
    // last, followed by the call record that pointed to it.
    ZQ_JS_HTTPDestroy(http);
    delete call;
}

ZQ_RS invokeStart(ZQ_JS_HTTPInvocation *call, ZQ_Res_Handle session)
{
    // Without the HTTP state nothing could be answered later, so the call record is freed and the
    // failure goes back to the engine directly.
    if (call->http == nullptr) {
        delete call;
        return ZQ_RSOutOfMemory;
    }
    ZQ_Res_Handle handle{0, 0};
    // On a failed start the answer callback has already answered and freed the call, so call isn't
    // touched afterwards and the engine is told that all is well.
    ZQ_RS rs = ZQ_JS_InvocationStart(ZQ_JS_INVOCATION_HTTP, session, handlerCall, handlerAnswer, call, &handle);
    // handlerCall takes the call record from this field, so it has to be set before the invocation
    // gets to run.
    if (rs == ZQ_RSNoError)
        ZQ_JS_InvocationOf(handle)->invocation = call;
    return ZQ_RSNoError;
}

ZQ_RS httpInvoke(void *tag, ZQ_Res_Handle instance, const ZQ_IP_Address *remote, ZQ_HTTP_Request *req,
                 ZQ_HTTP_Headers *reqHdrs, ZQ_HTTP_Response *resp, ZQ_HTTP_Headers *respHdrs,
                 ZQ_Res_Handle session, int) noexcept
{
    auto *call = new (std::nothrow) ZQ_JS_HTTPInvocation{};
    if (call == nullptr)
        return ZQ_RSOutOfMemory;
    // The tag is read only now, while the engine's call is under way. The handle is kept in place
    // of the pointer because the record may be gone when the invocation runs.
    call->handler = static_cast<Handler *>(tag)->handle;
    call->http = ZQ_JS_HTTPCreate(instance, remote, req, reqHdrs, resp, respHdrs);
    return invokeStart(call, session);
}

ZQ_RS errorInvoke(void *tag, ZQ_Res_Handle instance, const ZQ_IP_Address *remote, ZQ_HTTP_Request *req,
                  ZQ_HTTP_Headers *reqHdrs, const ZQ_Engine_CommandError *error, ZQ_HTTP_Response *resp,
                  ZQ_HTTP_Headers *respHdrs, ZQ_Res_Handle session, int) noexcept
{
    auto *call = new (std::nothrow) ZQ_JS_HTTPInvocation{};
    if (call == nullptr)
        return ZQ_RSOutOfMemory;
    call->handler = static_cast<Handler *>(tag)->handle;
    // Makes handlerCall look among the error handlers and pass the error object, and makes the
    // finish trace name the right class.
    call->error = true;
    // An error handler can be called without an error or without a message. The fields then keep
    // their initial values and the script still gets an error object.
    if (error) {
        call->errorCode = error->code;
        if (error->message)
            call->errorMessage = error->message;
    }
    call->http = ZQ_JS_HTTPCreate(instance, remote, req, reqHdrs, resp, respHdrs);
    return invokeStart(call, session);
}

/* Event and queue calls: answered pending; the done report follows when
 * the function has returned, also when it failed. While the engine's
 * callback runs, a failure is answered through its result instead. */
void workAnswer(ZQ_JS_Invocation *inv, void *tag, ZQ_RS rs)
{
    auto *call = static_cast<ZQ_JS_WorkInvocation *>(tag);
    const char *routine = call->event ? "EventHandlerThread" : "QueueWorkerThread";
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "%s: failed (%s)", routine, ZQ_RS_ToString(rs));
    // Exactly one report goes to the engine. If the start fails, this runs while the engine still
    // waits in its callback, and the returned status is the report; otherwise the done call is.
    if (!call->inInvoke) {
        ZQ_RS done = call->event ? ZQ_Engine_EventHandlerDone(call->reqHandle)
                                 : ZQ_Engine_QueueWorkerDone(call->reqHandle);
        if (done != ZQ_RSNoError)
            ZQ_TRACE_FAIL(ZQ_JS_TRACE, "%s: done failed (%s)", routine, ZQ_RS_ToString(done));
    }
    ZQ_TRACE_INFO(ZQ_JS_TRACE, "%s: %u finished", routine, inv ? inv->thread : 0);
    ZQ_JS_InfoDestroy(&call->info);
    // entry is set only for event calls; for queue calls it is null and the delete does nothing.
    delete call->entry;
    delete call;
}

ZQ_RS workStart(ZQ_JS_WorkInvocation *call, ZQ_Res_Handle session)
{
    // Must be set before the start, because a failing start calls workAnswer from within it.
    call->inInvoke = true;
    ZQ_Res_Handle handle{0, 0};
    ZQ_RS rs = ZQ_JS_InvocationStart(call->event ? ZQ_JS_INVOCATION_EVENT : ZQ_JS_INVOCATION_QUEUE, session,
                                     ZQ_JS_WorkCall, workAnswer, call, &handle);
    if (rs != ZQ_RSNoError)
        return rs; /* answered and freed */
    // From here on the answer comes later, through the done call. The call record must still exist
    // at this point, so the invocation can't have finished inside a successful start.
    call->inInvoke = false;
    ZQ_JS_InvocationOf(handle)->invocation = call;
    // Pending tells the engine to wait for the done report with the same request handle.
    return ZQ_RSOperationPending;
}

void copyText(char *to, size_t size, const char *text)
{
    // A null text becomes an empty string, and one that is too long is cut but still terminated.
    snprintf(to, size, "%s", text ? text : "");
}

/* The call record of an event or queue call of the handler (tag): what
 * the engine's call named, copied; NULL without memory. */
ZQ_JS_WorkInvocation *workCall(void *tag, ZQ_Res_Handle reqHandle, const ZQ_WCHAR *user, const char *accountType,
                               const char *address, const ZQ_Time *time)
{
    auto *call = new (std::nothrow) ZQ_JS_WorkInvocation{};
    if (call == nullptr)
        return nullptr;
    // As with HTTP calls, the handle is kept and not the record's address, so a removed handler
    // isn't reached through an old pointer.
    call->handler = static_cast<Handler *>(tag)->handle;
    call->reqHandle = reqHandle;
    // The user name gets 64 units at most.
    ZQ_JS_CopyUnits(call->user, 64, user);
    copyText(call->accountType, sizeof call->accountType, accountType);
    copyText(call->address, sizeof call->address, address);
    if (time)
        call->time = *time;
    return call;
}

ZQ_RS eventInvoke(ZQ_Res_Handle evtHandle, void *tag, const ZQ_WCHAR *user, const char *accountType,
                  const char *address, const ZQ_Time *when, const ZQ_Engine_TableJournalEntry *event,
                  ZQ_Res_Handle session, ZQ_Res_Handle msg) noexcept
{
    ZQ_JS_WorkInvocation *call = workCall(tag, evtHandle, user, accountType, address, when);
    auto *entry = new (std::nothrow) ZQ_Engine_TableJournalEntry{};
    // Either allocation can fail alone. Deleting both covers each case, since deleting null is
    // harmless.
    if (call == nullptr || entry == nullptr) {
        delete call;
        delete entry;
        return ZQ_RSOutOfMemory;
    }
    call->event = true;
    call->msg = msg;
    // The journal entry is copied because the function runs after this callback has returned.
    // Without an event the entry stays empty, but the pointer is still set.
    if (event)
        *entry = *event;
    call->entry = entry;
    return workStart(call, session);
}

ZQ_RS queueInvoke(ZQ_Res_Handle timerHandle, void *tag, const ZQ_WCHAR *user, const char *accountType,
                  const char *address, const ZQ_Time *due, ZQ_Res_Handle session) noexcept
{
    ZQ_JS_WorkInvocation *call = workCall(tag, timerHandle, user, accountType, address, due);
    // There is no journal entry for a queue call, and the event flag stays false, which makes
    // workStart and workAnswer use the queue side.
    return call ? workStart(call, session) : ZQ_RSOutOfMemory;
}

/* ---- The classes ---- */

bool fail(const char *routine, const char *what, ZQ_RS rs)
{
    // Returns false always, so that callers can trace and leave in one statement.
    ZQ_TRACE_FAIL(ZQ_JS_TRACE, "%s%s: failed (%s)", routine, what, ZQ_RS_ToString(rs));
    return false;
}

// One body builds all four kinds, with K and C fixed at compile time. It reads the arguments,
// finds the function's script, fills a new record, registers it and publishes the object in the
// kind's container. Once the record exists, a failing step leads to a single place that undoes the
// work.
template <const Kind *K, const JSClass *C>
bool construct(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const bool http = K == &kHTTP;
    const bool event = K == &kEvent;
    const bool work = event || K == &kQueue;
    /* HTTP (mimeTypes, prefix, f), error (mimeTypes, f), event
     * (eventTypes, accountType, address, f), queue (accountType, address, f). */
    const unsigned fnArg = http ? 2 : K == &kError ? 1 : event ? 3 : 2;
    // Event handlers have eventTypes in front, so their account type and address are arguments 1
    // and 2; for queue workers they are 0 and 1.
    const unsigned textArg = event ? 1 : 0;
    std::string mimeTypes, prefix, accountType, address;
    int32_t eventTypes = 0;
    // The function is the last argument read, so requiring more than fnArg arguments covers those
    // before it: an HTTP handler, with fnArg 2, needs at least three.
    bool ok = args.length() > fnArg && args[fnArg].isObject() && JS_ObjectIsFunction(&args[fnArg].toObject());
    if (ok && event)
        ok = JS::ToInt32(cx, args[0], &eventTypes);
    if (ok && work)
        ok = ZQ_JS_Bytes(cx, args[textArg], &accountType) && ZQ_JS_Bytes(cx, args[textArg + 1], &address);
    if (ok && !work)
        ok = ZQ_JS_Bytes(cx, args[0], &mimeTypes) && (!http || ZQ_JS_Bytes(cx, args[1], &prefix));
    if (!ok)
        return fail(K->routine, "Constructor", ZQ_RSInvalidParameter);
    JS::RootedValue function(cx, args[fnArg]);
    std::string functionName;
    // The function must be a named top-level function of a loaded script. Its script's handle ties
    // the handler's life to that script.
    ZQ_JS_Script *script = ZQ_JS_ScriptOfFunction(cx, function, &functionName);
    if (script == nullptr)
        return fail(K->routine, "Constructor", ZQ_RSInvalidParameter);
    ZQ_Res_Handle handle;
    void *payload = nullptr;
    ZQ_RS rs = ZQ_Res_Create(ZQ_JS_ResType(K->kind), &handle, &payload);
    if (rs != ZQ_RSNoError)
        return fail(K->routine, "Constructor", rs);
    auto *h = static_cast<Handler *>(payload);
    // Fields that aren't assigned here are tested for null later on, mimeTypes and registration
    // among them, so the record has to arrive zeroed.
    h->handle = handle;
    h->script = script->handle;
    h->valsFree = kValues;
    h->valsPtr = h->vals;
    // Keeps the file name without its directories. The backslash is tried only when there is no
    // slash, and a name with neither is used whole.
    const char *base = strrchr(script->fileName, '/');
    if (base == nullptr)
        base = strrchr(script->fileName, '\\');
    base = base ? base + 1 : script->fileName;
    char name[kValues];
    // For function show in scripts/shop.js with prefix /cart the name is "show(shop.js):/cart".
    // Other kinds have no prefix and get "show(shop.js)".
    const int n = http ? snprintf(name, sizeof name, "%s(%s):%s", functionName.c_str(), base, prefix.c_str())
                       : snprintf(name, sizeof name, "%s(%s)", functionName.c_str(), base);
    // snprintf returns the length it wanted, so 512 or more means that the name was cut. It is
    // refused, since a cut name could equal another handler's.
    rs = n < 0 || static_cast<size_t>(n) >= sizeof name ? ZQ_RSBufferOverflow : ZQ_RSNoError;
    // An empty string leaves the field null, which later means that every type is offered and that
    // `mime_type` reads as undefined.
    if (rs == ZQ_RSNoError && !mimeTypes.empty())
        rs = valueSet(h, &h->mimeTypes, mimeTypes);
    if (rs == ZQ_RSNoError && http)
        rs = valueSet(h, &h->prefix, prefix);
    if (rs == ZQ_RSNoError && work)
        rs = valueSet(h, &h->accountType, accountType);
    if (rs == ZQ_RSNoError && work)
        rs = valueSet(h, &h->address, address);
    h->eventTypes = static_cast<uint32_t>(eventTypes);
    if (rs == ZQ_RSNoError)
        rs = valueSet(h, &h->functionName, functionName);
    if (rs == ZQ_RSNoError)
        rs = valueSet(h, &h->name, name);
    /* The command layer never chooses a handler without MIME types: one
     * given none offers every type. */
    const char *offered = h->mimeTypes ? h->mimeTypes : ZQ_HTTP_ACCEPT_ANY;
    // The branches run only while rs is clean, and the last one is left for error handlers. The
    // engine gets h as the tag, and the registration handle goes straight into the record for
    // destroy.
    if (rs == ZQ_RSNoError && http)
        rs = ZQ_Engine_CommandHandlerAdd(h->name, offered, h->prefix, httpInvoke, h, &h->registration);
    else if (rs == ZQ_RSNoError && event)
        rs = ZQ_Engine_EventHandlerAdd(h->name, h->eventTypes, h->accountType, h->address, eventInvoke, h,
                                       &h->registration);
    else if (rs == ZQ_RSNoError && work)
        rs = ZQ_Engine_QueueWorkerAdd(h->name, h->accountType, h->address, queueInvoke, h, &h->registration);
    else if (rs == ZQ_RSNoError)
        rs = ZQ_Engine_CommandErrorHandlerAdd(h->name, offered, errorInvoke, h, &h->registration);
    JS::RootedObject obj(cx, rs == ZQ_RSNoError ? JS_NewObjectForConstructor(cx, C, args) : nullptr);
    JS::RootedObject global(cx, ZQ_JS_Global());
    JS::RootedValue container(cx);
    // Container and object are checked only when registration succeeded, so an earlier error isn't
    // replaced by this one.
    if (rs == ZQ_RSNoError &&
        (!obj || !JS_GetProperty(cx, global, K->container, &container) || !container.isObject()))
        rs = ZQ_RSJavascriptCallFailed;
    if (rs == ZQ_RSNoError) {
        JS::RootedObject c(cx, &container.toObject());
        // A permanent, read-only property can't be redefined with another object. A second handler
        // of the same name in this container therefore fails here, and its registration is taken
        // back below.
        if (!JS_DefineProperty(cx, c, h->name, obj, JSPROP_ENUMERATE | JSPROP_READONLY | JSPROP_PERMANENT))
            rs = ZQ_RSJavascriptCallFailed;
    }
    if (rs != ZQ_RSNoError) {
        destroy(*K, h);
        return fail(K->routine, "Constructor", rs);
    }
    // Done after the last step that can fail, so destroy on the failure path meets null roots.
    h->thisObj = new JS::PersistentRootedObject(cx, obj);
    h->function = new JS::PersistentRootedValue(cx, function);
    // Connects the object to its record. The getters and `remove` find the handler only through
    // these slots.
    ZQ_JS_SlotsSetHandle(obj, 0, handle);
    if (http)
        ZQ_TRACE_INFO(ZQ_JS_TRACE, "HTTPHandlerConstructor: prefix %s, function %s, success", h->prefix,
                      h->functionName);
    else
        ZQ_TRACE_INFO(ZQ_JS_TRACE, "%sConstructor: function %s, success", K->routine, h->functionName);
    args.rval().setObject(*obj);
    return true;
}

// Selects the value in handlerGet at compile time; the numbers aren't visible to scripts.
enum Property { kName, kPrefix, kMimeType, kScript, kFunctionName, kEventTypes, kAccountType, kAddress };

template <int P>
bool handlerGet(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    // Set first, so that the early returns below give undefined and not an exception. A detached
    // object, a missing prefix and a script that is gone all read this way.
    args.rval().setUndefined();
    const Kind *k = nullptr;
    Handler *h = handlerOfThis(args, &k);
    if (h == nullptr) {
        ZQ_TRACE_WARN(ZQ_JS_TRACE, "%sInfoGet: defunc object, returning void", k ? k->routine : "Handler");
        return true;
    }
    const char *text = P == kName          ? h->name
                       : P == kPrefix      ? h->prefix
                       : P == kMimeType    ? h->mimeTypes
                       : P == kAccountType ? h->accountType
                       : P == kAddress     ? h->address
                                           : h->functionName;
    // Tested before text is used, because for kEventTypes and kScript the choice above falls
    // through to the function name.
    if (P == kEventTypes) {
        args.rval().setNumber(h->eventTypes);
        return true;
    }
    /* Queue workers show an empty filter as void, event handlers as it is. */
    if ((P == kAccountType || P == kAddress) && k == &kQueue && text && !*text)
        return true;
    if (P == kScript) {
        void *payload = nullptr;
        // The script is looked up by handle at each read; if it or its scope is gone, the property
        // stays undefined.
        if (ZQ_Res_Find(ZQ_JS_ResTypeScript(), h->script, &payload) == ZQ_RSNoError) {
            JSObject *scope = ZQ_JS_ScriptScope(static_cast<ZQ_JS_Script *>(payload));
            if (scope)
                args.rval().setObject(*scope);
        }
        return true;
    }
    if (text == nullptr)
        return true;
    JSString *s = JS_NewStringCopyZ(cx, text);
    if (!s)
        return false;
    args.rval().setString(s);
    return true;
}

/* remove(): the global object loses a property of the registration name
 * (the container keeps its permanent entry, which then reads as detached),
 * the engine forgets the handler and the record goes. */
bool handlerRemove(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    const Kind *k = nullptr;
    Handler *h = handlerOfThis(args, &k);
    if (h == nullptr)
        return fail(k ? k->routine : "Handler", "Remove", ZQ_RSNotFound);
    JS::RootedObject global(cx, ZQ_JS_Global());
    if (!global)
        return fail(k->routine, "Remove", ZQ_RSInternalInconsistency);
    JS::ObjectOpResult deleted;
    // In JavaScript deleting a property that doesn't exist succeeds, so a name the global object
    // doesn't have doesn't stop the removal. Only a property that can't be deleted does, and the
    // handler then stays registered.
    if (!JS_DeleteProperty(cx, global, h->name, deleted) || !deleted.ok()) {
        JS_ClearPendingException(cx);
        return fail(k->routine, "Remove", ZQ_RSNotFound);
    }
    // This comes after the deletion because h->name lies in the record that destroy releases.
    ZQ_RS rs = destroy(*k, h);
    return rs == ZQ_RSNoError || fail(k->routine, "Remove", rs);
}

template <const Kind *K>
bool active(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    JS::RootedObject global(cx, ZQ_JS_Global());
    // Returns the container object itself, not a copy, so a script that keeps it sees handlers
    // added later.
    return JS_GetProperty(cx, global, K->container, args.rval());
}

/* A handler record's read-only property p. */
#define HANDLER_R(name, p) JS_PSG(name, ZQ_JS_NATIVE(handlerGet<p>), ZQ_JS_ATTRS)
const JSPropertySpec kHTTPProperties[] = {HANDLER_R("name", kName),
                                          HANDLER_R("prefix", kPrefix),
                                          HANDLER_R("mime_type", kMimeType),
                                          HANDLER_R("script", kScript),
                                          HANDLER_R("function_name", kFunctionName),
                                          JS_PS_END};
const JSPropertySpec kErrorProperties[] = {HANDLER_R("name", kName),
                                           HANDLER_R("mime_type", kMimeType),
                                           HANDLER_R("script", kScript),
                                           HANDLER_R("function_name", kFunctionName),
                                           JS_PS_END};
const JSPropertySpec kEventProperties[] = {HANDLER_R("name", kName),
                                           HANDLER_R("event_types", kEventTypes),
                                           HANDLER_R("account_type", kAccountType),
                                           HANDLER_R("address", kAddress),
                                           HANDLER_R("script", kScript),
                                           HANDLER_R("function_name", kFunctionName),
                                           JS_PS_END};
const JSPropertySpec kQueueProperties[] = {HANDLER_R("name", kName),
                                           HANDLER_R("account_type", kAccountType),
                                           HANDLER_R("address", kAddress),
                                           HANDLER_R("script", kScript),
                                           HANDLER_R("function_name", kFunctionName),
                                           JS_PS_END};
const JSFunctionSpec kFunctions[] = {JS_FN("remove", ZQ_JS_NATIVE(handlerRemove), 0, 0), JS_FS_END};
/* Hooks the removal of the handlers of a script that goes, once for all
 * kinds. */
void scriptHookAdd()
{
    static bool hooked = false;
    if (!hooked) {
        ZQ_JS_ScriptRemoveHookAdd(scriptRemoved);
        hooked = true;
    }
}

/* Creates the class of handler kind K over Clasp: its properties ps, and
 * on the constructor the list of the kind's active handlers. */
template <const Kind *K, const JSClass *Clasp>
ZQ_RS classCreate(JSContext *cx, JS::HandleObject global, const char *kind, const JSPropertySpec *ps)
{
    // A static inside a template exists once per instantiation, so each class gets its own table
    // with the `active` getter of its kind.
    static const JSPropertySpec statics[] = {JS_PSG("active", ZQ_JS_NATIVE(active<K>), ZQ_JS_ATTRS), JS_PS_END};
    const Kind &k = *K;
    scriptHookAdd();
    JS::RootedObject container(cx);
    // The container must exist before a constructor can run, since construct looks it up by this
    // name on the global object.
    ZQ_RS rs = ZQ_JS_GlobalObject(cx, global, k.container, &container);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_JS_ClassDef def{};
    def.kind = kind;
    def.clasp = Clasp;
    // The extra parentheses keep the comma between the template arguments from splitting them into
    // two macro arguments.
    def.constructor = ZQ_JS_NATIVE((construct<K, Clasp>));
    def.nargs = k.role == kRoleHTTP || k.role == kRoleError ? 4 : 3;
    def.ps = ps;
    def.fs = kFunctions;
    def.static_ps = statics;
    return ZQ_JS_ClassCreate(cx, global, def);
}

}  // namespace

// Handler is local to this code, so its size is given out through a function.
uint32_t ZQ_JS_HandlerRecordSize(void)
{
    return sizeof(Handler);
}

ZQ_RS ZQ_JS_HTTPHandlerClassCreate(JSContext *cx, JS::HandleObject global)
{
    return classCreate<&kHTTP, &kHTTPHandlerClass>(cx, global, "httphandler", kHTTPProperties);
}

ZQ_RS ZQ_JS_ErrorHandlerClassCreate(JSContext *cx, JS::HandleObject global)
{
    return classCreate<&kError, &kErrorHandlerClass>(cx, global, "errorhandler", kErrorProperties);
}

ZQ_RS ZQ_JS_EventHandlerClassCreate(JSContext *cx, JS::HandleObject global)
{
    return classCreate<&kEvent, &kEventHandlerClass>(cx, global, "eventhandler", kEventProperties);
}

ZQ_RS ZQ_JS_QueueWorkerClassCreate(JSContext *cx, JS::HandleObject global)
{
    return classCreate<&kQueue, &kQueueWorkerClass>(cx, global, "queueworker", kQueueProperties);
}

bool ZQ_JS_HandlerTarget(JSContext *cx, ZQ_JS_Kind kind, ZQ_Res_Handle handle, JS::MutableHandleObject scope,
                         JS::MutableHandleValue function)
{
    (void)cx;
    // Gives the scope and function to run for a handler. It fails when the handler or its script
    // is gone, and also while a handler is still being constructed, when its function isn't rooted
    // yet.
    Handler *h = find(kind, handle);
    void *payload = nullptr;
    if (h == nullptr || h->function == nullptr || ZQ_Res_Find(ZQ_JS_ResTypeScript(), h->script, &payload) != ZQ_RSNoError)
        return false;
    scope.set(ZQ_JS_ScriptScope(static_cast<ZQ_JS_Script *>(payload)));
    function.set(h->function->get());
    // A script can exist without a scope, and false then keeps the caller from running the
    // function without one.
    return scope.get() != nullptr;
}
