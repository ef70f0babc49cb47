/* The calls of event handlers and queue workers, and the class "Event".
 * An event handler's function gets (account, event, session), a queue
 * worker's (account, session); the Account object holds the account the
 * engine named for the length of the call. The Event object carries
 * nothing itself: its properties read the event of the running call. */
#include <string.h>

#include "js_native.h"
#include "zq_records.h"
#include "zq_status.h"

namespace {

// Serves both as the class the prototype is defined with and as the class of the objects
// ZQ_JS_WorkCall creates. Flags 0 and the null class operations mean no reserved slots and no
// finalizer, so nothing has to be released when an object is collected.
const JSClass kEventClass = {"Event", 0, JS_NULL_CLASS_OPS, nullptr, nullptr, nullptr};

}  // namespace

// The type is tested before the cast because inv->invocation is converted unchecked. The result is
// null outside a call, in other kinds of invocation, and when the invocation pointer itself is
// null, so callers must test it.
ZQ_JS_WorkInvocation *ZQ_JS_WorkCurrent(void)
{
    ZQ_JS_Invocation *inv = ZQ_JS_InvocationCurrent();
    if (inv == nullptr || (inv->type != ZQ_JS_INVOCATION_EVENT && inv->type != ZQ_JS_INVOCATION_QUEUE))
        return nullptr;
    return static_cast<ZQ_JS_WorkInvocation *>(inv->invocation);
}

// Finds the script function first, then builds session, event and account, each step running only
// while rs is ZQ_RSNoError. The first failure is returned and the script function is not run.
ZQ_RS ZQ_JS_WorkCall(JSContext *cx, ZQ_JS_Invocation *inv)
{
    auto *call = static_cast<ZQ_JS_WorkInvocation *>(inv->invocation);
    if (call == nullptr)
        return ZQ_RSWrongState;
    const char *routine = call->event ? "EventHandlerThread" : "QueueWorkerThread";
    ZQ_TRACE_INFO(ZQ_JS_TRACE, "%s: %u", routine, inv->thread);
    JS::RootedObject scope(cx);
    JS::RootedValue function(cx);
    if (!ZQ_JS_HandlerTarget(cx, call->event ? ZQ_JS_KIND_EVENT_HANDLER : ZQ_JS_KIND_QUEUE_WORKER, call->handler,
                             &scope, &function))
        return ZQ_RSNotFound;
    JS::RootedObject session(cx), account(cx), event(cx);
    ZQ_RS rs = ZQ_JS_SessionGet(cx, &session);
    if (rs == ZQ_RSNoError && call->event) {
        // The property getters sit on the prototype, so the new object needs it to answer
        // anything. If the object can't be created, rs becomes a failure and the account step
        // below is skipped.
        JS::RootedObject proto(cx, ZQ_JS_ClassPrototype("Event"));
        event = JS_NewObjectWithGivenProto(cx, &kEventClass, proto);
        rs = event ? ZQ_JS_InfoCreate(cx, event, call->msg, &call->info) : ZQ_RSJavascriptCallFailed;
    }
    if (rs == ZQ_RSNoError)
        rs = ZQ_JS_AccountCreate(cx, &account, call->user, call->accountType, call->address);
    if (rs != ZQ_RSNoError)
        return rs;
    // Lets Event.current() return the very object passed as argument while the function runs. For
    // a queue worker event is still null here, so Event.current() gives undefined.
    call->eventObj = event;
    // The order is what scripts see: three arguments for an event handler, two for a queue worker,
    // with the session last in both. append can fail for lack of memory, hence the test on each.
    JS::RootedValueVector args(cx);
    if (!args.append(JS::ObjectValue(*account)) || (event && !args.append(JS::ObjectValue(*event))) ||
        !args.append(JS::ObjectValue(*session)))
        return ZQ_RSOutOfMemory;
    JS::RootedValue rval(cx);
    rs = ZQ_JS_CallFunction(cx, scope, function, args, &rval);
    call->eventObj = nullptr;
    return rs;
}

namespace {

// From kEvent on, the order must match ZQ_JS_EntryField, because eventGet converts by subtracting
// kEvent: kEvent becomes 0, kLevel 1 and kFile 8. Properties with their own case belong before
// kEvent.
enum Property {
    kSession, kUser, kSecs, kMicrosecs, kTime, kEvent, kLevel, kAccountType, kAddress, kOriginator,
    kOriginatorType, kOriginatorName, kSubject, kFile
};

// Instantiated once per property, so P is fixed at compile time and the native needs no lookup to
// learn which property was read.
template <int P>
bool eventGet(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    if (!ZQ_JS_CallStart(args, "EventInfoGet"))
        return false;
    // Answered ahead of the event test below, so the session can be read in an invocation that is
    // not an event call. A failed session lookup raises no script error.
    if (P == kSession) {
        JS::RootedObject session(cx);
        if (ZQ_JS_SessionGet(cx, &session) == ZQ_RSNoError)
            args.rval().setObject(*session);
        return true;
    }
    ZQ_JS_WorkInvocation *call = ZQ_JS_WorkCurrent();
    // Without a running event that has an entry, the read succeeds without setting a value, so a
    // script that keeps an Event object beyond its call gets no exception here.
    if (call == nullptr || !call->event || call->entry == nullptr)
        return true;
    switch (P) {
    case kUser: {
        JSString *s = JS_NewUCStringCopyZ(cx, call->user);
        if (!s)
            return false;
        args.rval().setString(s);
        return true;
    }
    case kSecs:
        args.rval().setNumber(static_cast<double>(call->time.secs));
        return true;
    case kMicrosecs:
        args.rval().setNumber(static_cast<double>(call->time.msecs));
        return true;
    case kTime:
        // A time of 0 seconds counts as not set: the read succeeds with no text produced.
        // Otherwise a failure to make the text is passed on.
        return call->time.secs == 0 || ZQ_JS_StoreTimeText(cx, call->time, args.rval());
    default:
        return ZQ_JS_EntryValue(cx, *call->entry, static_cast<ZQ_JS_EntryField>(P - kEvent), true, args.rval());
    }
}

// Refuses construction by scripts. ZQ_JS_WorkCall is not affected, since
// JS_NewObjectWithGivenProto does not run the constructor.
bool eventConstruct(JSContext *, unsigned, JS::Value *)
{
    return ZQ_JS_Fail("EventConstructor", ZQ_RSWrongState);
}

/* Event.current(): the Event object of the running event call. */
bool eventCurrent(JSContext *, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    // Set first so that both paths without an event give undefined; until it is written, the
    // return slot still holds the called function.
    args.rval().setUndefined();
    if (ZQ_JS_InvocationCurrent() == nullptr) {
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "EventCurrent: failed (%s)", ZQ_RS_ToString(ZQ_RSJavascriptCallFailed));
        return true;
    }
    ZQ_JS_WorkInvocation *call = ZQ_JS_WorkCurrent();
    if (call && call->eventObj)
        args.rval().setObject(*call->eventObj);
    return true;
}

// Defines a getter without a setter. The macro is also handed to ZQ_JS_ENTRY_PROPERTIES, so its
// two parameters must keep their order.
#define EVENT_R(name, p) JS_PSG(name, ZQ_JS_NATIVE(eventGet<p>), ZQ_JS_ATTRS)

const JSPropertySpec kProperties[] = {
    EVENT_R("session", kSession),       EVENT_R("event", kEvent),
    EVENT_R("level", kLevel),           EVENT_R("user", kUser),
    EVENT_R("secs", kSecs),             EVENT_R("microsecs", kMicrosecs),
    EVENT_R("time", kTime),             ZQ_JS_ENTRY_PROPERTIES(EVENT_R),
    JS_PS_END};

const JSFunctionSpec kClassFunctions[] = {JS_FN("current", ZQ_JS_NATIVE(eventCurrent), 0, 0), JS_FS_END};

}  // namespace

// The class must be created first: the constants are properties of the constructor, which is
// reached through the registered prototype.
ZQ_RS ZQ_JS_EventClassCreate(JSContext *cx, JS::HandleObject global)
{
    ZQ_JS_ClassDef def{};
    def.kind = "event";
    def.clasp = &kEventClass;
    def.constructor = ZQ_JS_NATIVE(eventConstruct);
    def.ps = kProperties;
    def.static_fs = kClassFunctions;
    ZQ_RS rs = ZQ_JS_ClassCreate(cx, global, def);
    if (rs != ZQ_RSNoError)
        return rs;
    JS::RootedObject proto(cx, ZQ_JS_ClassPrototype("Event"));
    JS::RootedObject ctor(cx, proto ? JS_GetConstructor(cx, proto) : nullptr);
    if (!ctor)
        return ZQ_RSJavascriptCallFailed;
    // Scripts can list the constants but neither reassign nor delete them. The TYPE_ values are
    // bits and can be combined, 1 | 2 = 3 meaning ringing or message, and TYPE_ALL covers them.
    // The LEVEL_ values are plain steps: there 3 is LEVEL_FAIL, not a combination.
    const unsigned attrs = JSPROP_ENUMERATE | JSPROP_READONLY | JSPROP_PERMANENT;
    const struct {
        const char *name;
        int32_t value;
    } constants[] = {{"TYPE_ALL", 0xFFFFFF}, {"TYPE_RINGING", 1}, {"TYPE_MESSAGE", 2}, {"TYPE_COMMAND", 4},
                     {"TYPE_SYSTEM", 8},     {"LEVEL_NONE", 0},   {"LEVEL_INFO", 1},   {"LEVEL_WARN", 2},
                     {"LEVEL_FAIL", 3}};
    for (const auto &c : constants)
        if (!JS_DefineProperty(cx, ctor, c.name, c.value, attrs))
            return ZQ_RSJavascriptCallFailed;
    return ZQ_RSNoError;
}
