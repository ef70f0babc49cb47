/* The classes "HTTP", "HTTPRequest" and "HTTPResponse" with their header
 * objects: the request and response of the HTTP call that runs. Objects
 * find their call through the invocation's handle (slots 0 and 1), so an
 * object kept past its call reads as detached. Body reads and response
 * writes wait on the invocation's semaphore until the engine's completion
 * posts it. */
#include <string.h>

#include <set>
#include <string>

#include "js_http.h"
#include "js_native.h"
#include "zq_command.h"
#include "zq_res.h"
#include "zq_session.h"
#include "zq_thread.h"
#include "zq_status.h"
#include "zq_time.h"

namespace {

// Slots 0 and 1 hold the invocation's handle and are read by the literal numbers, so those two
// names must stay first. The next two hold the request and response objects once httpPart has made
// them. kHttpSlots is the count that kHTTPClass reserves, so a new slot goes in before it.
enum { kSlotInv0, kSlotInv1, kSlotRequest, kSlotResponse, kHttpSlots };

// The address of a class is what recordOfThis and httpPart compare to recognise an object, while
// its name is the key with which prototypes are looked up when objects are made.
const JSClass kHTTPClass = {"HTTP", JSCLASS_HAS_RESERVED_SLOTS(kHttpSlots), JS_NULL_CLASS_OPS, nullptr, nullptr,
                            nullptr};
const JSClass kRequestClass = {"HTTPRequest", JSCLASS_HAS_RESERVED_SLOTS(2), JS_NULL_CLASS_OPS, nullptr, nullptr,
                               nullptr};
const JSClass kResponseClass = {"HTTPResponse", JSCLASS_HAS_RESERVED_SLOTS(2), JS_NULL_CLASS_OPS, nullptr, nullptr,
                                nullptr};
// The third slot holds a boolean, true for response headers and false for request headers.
// headersGet and headersSet choose the table by it.
const JSClass kHeadersClass = {"HTTPHeaders", JSCLASS_HAS_RESERVED_SLOTS(3), JS_NULL_CLASS_OPS, nullptr, nullptr,
                               nullptr};

/* Records whose completions may still come. */
std::set<ZQ_JS_HTTP *> &live()
{
    // Allocated once and not deleted, so the set has no destructor that runs at exit and a late
    // completion can still look itself up.
    static auto *records = new std::set<ZQ_JS_HTTP *>;
    return *records;
}

/* The HTTP record of the invocation an object belongs to. */
ZQ_JS_HTTP *recordOf(JSObject *obj, ZQ_JS_Invocation **invOut = nullptr)
{
    // Without an invocation there are two outcomes. A caller that asked for the invocation through
    // invOut gets null, because it could not go on without one. The others get what
    // ZQ_JS_CommandHTTP finds under the same handle, so properties and headers also work on an
    // object that belongs to a command.
    ZQ_JS_Invocation *inv = ZQ_JS_InvocationOf(ZQ_JS_SlotsHandle(obj, 0));
    if (inv == nullptr)
        return invOut ? nullptr : ZQ_JS_CommandHTTP(ZQ_JS_SlotsHandle(obj, 0));
    // The cast below holds only for an HTTP invocation that still has its payload, so both are
    // checked first. An object of any other call counts as detached.
    if (inv->type != ZQ_JS_INVOCATION_HTTP || inv->invocation == nullptr)
        return nullptr;
    if (invOut)
        *invOut = inv;
    return static_cast<ZQ_JS_HTTPInvocation *>(inv->invocation)->http;
}

ZQ_JS_HTTP *recordOfThis(const JS::CallArgs &args, const JSClass *clasp, ZQ_JS_Invocation **inv = nullptr)
{
    // Scripts can call a method on any `this`. The class is compared before the slots are read,
    // since reserved slots 0 and 1 mean a handle only on the classes defined here.
    if (!args.thisv().isObject() || JS::GetClass(&args.thisv().toObject()) != clasp)
        return nullptr;
    return recordOf(&args.thisv().toObject(), inv);
}

bool textValue(JSContext *cx, const char *text, JS::MutableHandleValue out, bool emptyString = false)
{
    // Null means the value was not set. It reads as undefined, or as an empty string when the
    // caller passes emptyString. False is returned only when the engine could not make the string.
    if (text == nullptr) {
        if (!emptyString) {
            out.setUndefined();
            return true;
        }
        text = "";
    }
    JSString *s = JS_NewStringCopyZ(cx, text);
    if (!s)
        return false;
    out.setString(s);
    return true;
}

/* Copies a script value's text into the call's arena. */
ZQ_RS arenaSet(JSContext *cx, ZQ_JS_HTTP *http, JS::HandleValue v, const char **out)
{
    // The converted text lives in a local string that ends with this function, so the field must
    // point at a copy that lasts as long as the record.
    std::string bytes;
    if (!ZQ_JS_Bytes(cx, v, &bytes))
        return ZQ_RSJavascriptCallFailed;
    return ZQ_HTTP_ValueSet(out, static_cast<uint32_t>(bytes.size()), bytes.data(), &http->valsFree, &http->valsPtr);
}

/* ---- Waiting for the engine ---- */

/* Whether the record belongs to the running call: only that call may wait
 * for its body or its writes (a nested call that reached the object
 * through a global must not). */
bool ownCall(const ZQ_JS_HTTP *http)
{
    // The null test matters by itself: when the handle no longer resolves and no call is running,
    // both sides would be null and the comparison alone would accept the record.
    ZQ_JS_Invocation *inv = ZQ_JS_InvocationOf(http->invocation);
    return inv != nullptr && inv == ZQ_JS_InvocationCurrent();
}

void readComplete(void *tag, ZQ_RS status, uint32_t bytes) noexcept
{
    // The tag may belong to a record that ZQ_JS_HTTPDestroy has already deleted. The lookup
    // compares the pointer without reading through it, and it must come before any field is
    // touched.
    auto *http = static_cast<ZQ_JS_HTTP *>(tag);
    if (!live().count(http))
        return;
    // Status and count are stored before the post, because the waiting call reads both as soon as
    // it wakes. The count is added to the zero that ZQ_JS_HTTPRead set before it started the read.
    http->readStatus = status;
    http->readUsed += bytes;
    ZQ_JS_Invocation *inv = ZQ_JS_InvocationOf(http->invocation);
    if (inv)
        ZQ_Engine_SemaphorePost(inv->semaphore);
}

void writeComplete(void *tag, ZQ_RS status) noexcept
{
    auto *http = static_cast<ZQ_JS_HTTP *>(tag);
    if (!live().count(http))
        return;
    // This replaces the ZQ_RSOperationPending that the writer stored before starting, and that
    // change is what ends the loop in waitFor. It has to precede the post, or the woken call would
    // see the old value and wait again.
    http->writeStatus = status;
    ZQ_JS_Invocation *inv = ZQ_JS_InvocationOf(http->invocation);
    if (inv)
        ZQ_Engine_SemaphorePost(inv->semaphore);
}

/* Waits for the completion of what was started with rs; its status. A
 * write of the answer is waited for also in a call the service's stop
 * unwinds, so that its answer goes out whole (a read ends there). */
ZQ_RS waitFor(ZQ_JS_HTTP *http, ZQ_RS rs, const ZQ_RS *completionStatus, bool write = true)
{
    // A start that failed brings no completion to wait for, so its error is returned at once.
    // completionStatus is a pointer because the value behind it changes during the wait.
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_JS_Invocation *inv = ZQ_JS_InvocationOf(http->invocation);
    // A read waits once, and an error of the wait itself goes before the status of the completion.
    // That is how a stopped call leaves a read early.
    if (!write) {
        rs = ZQ_JS_Wait(inv);
        return rs != ZQ_RSNoError ? rs : *completionStatus;
    }
    /* Until the write's own completion (the stop's unwinding posts the
     * call once as well). */
    do
        rs = ZQ_JS_WaitCompletion(inv);
    while (rs == ZQ_RSNoError && *completionStatus == ZQ_RSOperationPending);
    return rs != ZQ_RSNoError ? rs : *completionStatus;
}

/* A refused call's answer is the refusal: what the script writes is
 * dropped. */
bool refused(const ZQ_JS_HTTP *http)
{
    // Once the response has started, the refusal no longer drops anything and writes go on as
    // usual.
    return http->refusal != 0 && !http->respStarted;
}

/* Writes the buffered text. Each write is converted to the answer's
 * charset on its own, so a full buffer (more text follows) keeps the
 * first half of a surrogate pair at its end for the next write, which
 * converts the pair whole; a half at the end of the text goes as it is. */
ZQ_RS writeText(ZQ_JS_HTTP *http, bool more = false)
{
    // Emptying the buffer is needed even though nothing is sent. responseWrite copies into the
    // space that is left, so a buffer that stayed full would let it copy zero units and loop
    // without end.
    if (refused(http)) {
        http->writeUsed = 0;
        return ZQ_RSNoError;
    }
    uint32_t units = http->writeUsed;
    const char16_t last = units ? http->writeBuff[units - 1] : 0;
    // For example, ten buffered units ending in 0xD83D, with more text to come, send nine and keep
    // 0xD83D. The next write then begins with it, followed by 0xDE00 from the script, and the pair
    // is converted together. A buffer holding just one unit is sent as it is, since holding that
    // unit back would leave nothing to send.
    const bool carry = more && units > 1 && last >= 0xD800 && last <= 0xDBFF;
    if (carry)
        units--;
    // Pending is stored before the start because the completion may arrive before the start
    // returns. Stored afterwards, it would overwrite the final status and waitFor would go on
    // waiting.
    http->writeStatus = ZQ_RSOperationPending;
    ZQ_RS rs = ZQ_Engine_CommandResponseWriteText(http->instance, units,
                                                  reinterpret_cast<const ZQ_WCHAR *>(http->writeBuff), writeComplete,
                                                  http);
    rs = waitFor(http, rs, &http->writeStatus);
    // The engine was handed writeBuff itself, so the buffer is reused only after the wait. It is
    // emptied after a failure too, and the kept half is put back only when the write succeeded.
    http->writeUsed = 0;
    if (carry && rs == ZQ_RSNoError) {
        http->writeBuff[0] = last;
        http->writeUsed = 1;
    }
    return rs;
}

/* Headers every page gets (it shows a user's data): no type guessing, no
 * address of it in requests to other sites, and no framing by other
 * pages. Set in the table's spare places unless the script used them. */
void pageHeadersSet(ZQ_HTTP_Headers *h)
{
    // The entries are string literals, so the table can point at them directly without taking
    // arena space, and ZQ_JS_HTTPResponseValuesForget leaves them in place.
    static const ZQ_HTTP_Extra kPage[] = {{"X-Content-Type-Options", "nosniff"},
                                          {"Referrer-Policy", "same-origin"},
                                          {"X-Frame-Options", "DENY"}};
    // The table ends at its first null name, so new entries are appended there. With one place
    // left, just the first entry of kPage goes in.
    size_t at = 0;
    while (at < ZQ_HTTP_EXTRA_COUNT && h->extra[at].name != nullptr)
        at++;
    for (const ZQ_HTTP_Extra &x : kPage)
        if (at < ZQ_HTTP_EXTRA_COUNT)
            h->extra[at++] = x;
}

/* Starts the response at the first write: Expires now unless set. */
ZQ_RS responseStart(ZQ_JS_HTTP *http)
{
    // Writers call this before every write, and respStarted makes the later calls do nothing. A
    // refused call also gets success although nothing was started, so callers must test refused()
    // again before they hand data to the engine.
    if (http->respStarted || refused(http))
        return ZQ_RSNoError;
    ZQ_RS rs = ZQ_RSNoError;
    if (!http->command)
        pageHeadersSet(http->respHdrs);
    // An Expires of the present moment makes the answer stale as soon as it arrives, so caches do
    // not reuse it without asking. A value the script has set is kept.
    if (http->respHdrs->hdr[ZQ_HTTP_HDR_EXPIRES] == nullptr) {
        ZQ_Time now;
        ZQ_Time_Now(&now);
        rs = ZQ_HTTP_HeaderDateSet(http->respHdrs, ZQ_HTTP_HDR_EXPIRES, &now, &http->valsFree, &http->valsPtr);
    }
    /* Text goes out in the script's charset, UTF-8 unless it chose one. */
    if (rs == ZQ_RSNoError && (http->resp->content.charset == nullptr || *http->resp->content.charset == 0))
        rs = ZQ_HTTP_ValueSet(&http->resp->content.charset, 5, "UTF-8", &http->valsFree, &http->valsPtr);
    // Headers and charset have to be complete by now, because an HTTP answer sends its headers
    // ahead of the body.
    if (rs == ZQ_RSNoError)
        rs = ZQ_Engine_CommandResponseStart(http->instance);
    // Marked only after the engine accepted the start, so that a failed start is tried again by
    // the next write.
    if (rs == ZQ_RSNoError)
        http->respStarted = 1;
    return rs;
}

/* ---- Header objects ---- */

/* The header id of a script property name ("_" for "-"); -1 when the
 * table does not know it. Names of 32 characters or more are refused. */
int headerId(JSContext *cx, JS::HandleValue name)
{
    // Two negative results are kept apart. -1 covers names that are not strings or are unknown,
    // which both callers pass over quietly. -2 is a name that is too long, which headersSet turns
    // into an error while headersGet still answers undefined.
    std::string text;
    if (!name.isString() || !ZQ_JS_Bytes(cx, name, &text))
        return -1;
    if (text.size() >= ZQ_JS_HEADER_NAME_MAX) {
        ZQ_TRACE_WARN(ZQ_JS_TRACE, "HTTPHeaders: name of %u characters refused (%s)",
                      static_cast<unsigned>(text.size()), ZQ_RS_ToString(ZQ_RSBufferOverflow));
        return -2;
    }
    // A hyphen cannot appear in a dotted property name, so scripts write headers.Content_Type and
    // the lookup here is for "Content-Type".
    for (char &c : text)
        if (c == '_')
            c = '-';
    int id = -1;
    return ZQ_HTTP_HeaderInfoByName(text.c_str(), &id, nullptr, nullptr) == ZQ_RSNoError ? id : -1;
}

/* The handler's get(target, name): the header's value, void when unset. */
bool headersGet(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    // The result is undefined from the start, so the early returns below report a missing target,
    // a detached call or an unknown header in the same way, without an exception.
    args.rval().setUndefined();
    if (!args.get(0).isObject())
        return true;
    JS::RootedObject target(cx, &args[0].toObject());
    JS::RootedValue name(cx, args.get(1));
    ZQ_JS_HTTP *http = recordOf(target);
    const int id = headerId(cx, name);
    if (http == nullptr || id < 0)
        return true;
    const bool response = JS::GetReservedSlot(target, 2).toBoolean();
    const ZQ_HTTP_Headers *h = response ? http->respHdrs : http->reqHdrs;
    return textValue(cx, h->hdr[id], args.rval());
}

/* The handler's set(target, name, value): response headers of an HTTP
 * call only; others are ignored. */
bool headersSet(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    // A proxy's set handler has to report true, or an assignment in strict mode throws a
    // TypeError. Ignored writes therefore report success as well.
    args.rval().setBoolean(true);
    if (!args.get(0).isObject())
        return true;
    JS::RootedObject target(cx, &args[0].toObject());
    JS::RootedValue name(cx, args.get(1)), value(cx, args.get(2));
    ZQ_JS_HTTP *http = recordOf(target);
    const bool response = JS::GetReservedSlot(target, 2).toBoolean();
    const int id = headerId(cx, name);
    // The length is judged before the check for ignored writes, so an overlong name fails even on
    // a table the script may not change.
    if (id == -2)
        return ZQ_JS_Fail("HTTPHeadersSet", ZQ_RSBufferOverflow);
    /* A command's request headers are the script's to set; its response
     * headers are the command's. */
    if (http == nullptr || response == (http->command != 0) || id < 0)
        return true;
    ZQ_HTTP_Headers *headers = response ? http->respHdrs : http->reqHdrs;
    std::string bytes;
    if (!ZQ_JS_Bytes(cx, value, &bytes))
        return ZQ_JS_Fail("HTTPHeadersSet", ZQ_RSJavascriptCallFailed);
    ZQ_RS rs = ZQ_HTTP_HeaderSet(headers, id, static_cast<uint32_t>(bytes.size()), bytes.data(), &http->valsFree,
                                 &http->valsPtr);
    return rs == ZQ_RSNoError || ZQ_JS_Fail("HTTPHeadersSet", rs);
}

/* A headers object: a proxy over a target that knows the call. */
JSObject *headersObject(JSContext *cx, JS::HandleObject owner, bool response)
{
    JS::RootedObject target(cx, JS_NewObject(cx, &kHeadersClass));
    if (!target)
        return nullptr;
    // The handle is copied instead of a reference to the owner being kept. A headers object that a
    // script stores by itself therefore resolves its call afresh on each access, and detaches
    // together with its owner.
    JS_SetReservedSlot(target, 0, JS::GetReservedSlot(owner, 0));
    JS_SetReservedSlot(target, 1, JS::GetReservedSlot(owner, 1));
    JS_SetReservedSlot(target, 2, JS::BooleanValue(response));
    return ZQ_JS_ProxyCreate(cx, target, ZQ_JS_NATIVE(headersGet), ZQ_JS_NATIVE(headersSet));
}

/* ---- HTTP ---- */

/* http.request and http.response: made on first use, kept in the http
 * object, with their child "headers". */
template <bool Response>
bool httpPart(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    // Besides the right class, a running call is required, and the record must still resolve. Both
    // are checked before the kept object is returned, so a detached http object does not hand out
    // its old parts.
    if (ZQ_JS_InvocationCurrent() == nullptr || !args.thisv().isObject() ||
        JS::GetClass(&args.thisv().toObject()) != &kHTTPClass)
        return ZQ_JS_Fail("HTTPInfoGet", ZQ_RSWrongState);
    JS::RootedObject http(cx, &args.thisv().toObject());
    if (recordOf(http) == nullptr)
        return ZQ_JS_Fail("HTTPInfoGet", ZQ_RSWrongState);
    const uint32_t slot = Response ? kSlotResponse : kSlotRequest;
    // Returning the kept object makes http.request === http.request hold, and properties that a
    // script adds to it are still there on the next read.
    JS::RootedValue held(cx, JS::GetReservedSlot(http, slot));
    if (held.isObject()) {
        args.rval().set(held);
        return true;
    }
    JS::RootedObject obj(cx, ZQ_JS_HTTPPartCreate(cx, http, Response));
    if (!obj)
        return ZQ_JS_Fail("HTTPInfoGet", ZQ_RSJavascriptCallFailed);
    // The slot is filled only after the part was built in full with its headers. After a failure
    // it stays empty and the next read tries again.
    JS_SetReservedSlot(http, slot, JS::ObjectValue(*obj));
    args.rval().setObject(*obj);
    return true;
}

bool httpSession(JSContext *cx, unsigned argc, JS::Value *vp)
{
    // Failing to get a session is not an error for the script, which just reads undefined.
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    JS::RootedObject session(cx);
    if (ZQ_JS_SessionGet(cx, &session) == ZQ_RSNoError)
        args.rval().setObject(*session);
    else
        args.rval().setUndefined();
    return true;
}

bool httpSessionAttach(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    std::string id;
    ZQ_JS_Invocation *inv = ZQ_JS_InvocationCurrent();
    // The steps are chained through rs, each running only if the one before it succeeded. That
    // also keeps inv from being used when it is null. A failure is traced at the end and the
    // script gets undefined, not an exception.
    ZQ_RS rs = inv == nullptr ? ZQ_RSWrongState : ZQ_RSNoError;
    if (rs == ZQ_RSNoError && !ZQ_JS_Bytes(cx, args.get(0), &id))
        rs = ZQ_RSJavascriptCallFailed;
    ZQ_Res_Handle found{0, 0};
    // The lookup comes before anything is changed, so an id that matches no session leaves the
    // call with the one it has.
    if (rs == ZQ_RSNoError)
        rs = ZQ_Engine_SessionFind(static_cast<uint32_t>(id.size()), id.data(), &found, nullptr);
    // An HTTP call's session is also known to the engine's command, so the engine is asked to swap
    // it there. For other kinds of invocation the session held so far is destroyed here, and the
    // new handle takes its place below.
    if (rs == ZQ_RSNoError && inv->type == ZQ_JS_INVOCATION_HTTP) {
        ZQ_JS_HTTP *http = static_cast<ZQ_JS_HTTPInvocation *>(inv->invocation)->http;
        rs = ZQ_Engine_CommandSessionReplace(http->instance, found);
    } else if (rs == ZQ_RSNoError) {
        ZQ_Engine_SessionDestroy(inv->sessHandle);
    }
    if (rs == ZQ_RSNoError) {
        inv->sessHandle = found;
        JS::RootedObject session(cx);
        rs = ZQ_JS_SessionGet(cx, &session);
    }
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "HTTPSessionAttach: failed (%s)", ZQ_RS_ToString(rs));
    return true;
}

bool httpCurrent(JSContext *, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_Invocation *inv = ZQ_JS_InvocationCurrent();
    // Calling this with no running invocation throws. A running call that is not HTTP, or that has
    // no http object yet, gives undefined.
    if (inv == nullptr)
        return ZQ_JS_Fail("HTTPCurrent", ZQ_RSWrongState);
    if (inv->type == ZQ_JS_INVOCATION_HTTP) {
        JSObject *obj = static_cast<ZQ_JS_HTTPInvocation *>(inv->invocation)->httpObj;
        if (obj)
            args.rval().setObject(*obj);
    }
    return true;
}

/* ---- Request ---- */

enum RequestProperty {
    // The values serve only as template arguments that pick a case at compile time, so their order
    // carries no meaning.
    kRemoteAddress, kRemotePort, kMethod, kUrl, kProxyProtocol, kProxyDomain, kProxyPort, kPath, kSearch, kUser,
    kPassword, kContentType, kBoundary, kCharset, kEncoding
};

/* The property reads of Request and Response objects: Read gives the
 * value from the record of `this`; a detached object fails the call,
 * traced under the class's routine. */
template <const JSClass *Clasp, bool (*Read)(JSContext *, const ZQ_JS_HTTP *, JS::MutableHandleValue)>
bool httpGet(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    // Undefined is set before Read runs, so a reader can leave an unset value alone and still
    // succeed, as the proxy port and the response code do.
    args.rval().setUndefined();
    const ZQ_JS_HTTP *http = recordOfThis(args, Clasp);
    if (http == nullptr)
        return ZQ_JS_Fail(Clasp == &kRequestClass ? "HTTPRequestInfoGet" : "HTTPResponseInfoGet", ZQ_RSWrongState);
    return Read(cx, http, args.rval());
}

template <int P>
bool requestValue(JSContext *cx, const ZQ_JS_HTTP *http, JS::MutableHandleValue out)
{
    const ZQ_HTTP_Request &r = *http->req;
    switch (P) {
    case kRemoteAddress:
        return textValue(cx, http->remote.ip, out);
    case kRemotePort:
        out.setInt32(http->remote.port);
        return true;
    case kMethod: {
        const char *name = nullptr;
        ZQ_RS rs = ZQ_HTTP_MethodInfoById(r.method, &name, nullptr);
        return rs == ZQ_RSNoError ? textValue(cx, name, out) : ZQ_JS_Fail("HTTPRequestInfoGet", rs);
    }
    // The URL and the path read as an empty string when unset, so scripts can use string methods
    // on them without a test. The other texts read as undefined.
    case kUrl:
        return textValue(cx, r.url, out, true);
    case kProxyProtocol:
        return textValue(cx, r.proxyProtocol, out);
    case kProxyDomain:
        return textValue(cx, r.proxyDomain, out);
    case kProxyPort:
        // Port 0 stands for no port, and the result then stays the undefined that httpGet stored.
        if (r.proxyPort)
            out.setInt32(r.proxyPort);
        return true;
    case kPath:
        return textValue(cx, r.path, out, true);
    case kSearch:
        return textValue(cx, r.search, out);
    case kUser:
        return textValue(cx, r.user, out);
    case kPassword:
        return textValue(cx, r.password, out);
    case kContentType:
        return textValue(cx, r.content.type, out);
    case kBoundary:
        return textValue(cx, r.content.boundary, out);
    case kCharset:
        return textValue(cx, r.content.charset, out);
    default:
        return textValue(cx, r.content.encoding, out);
    }
}

/* The property writes of Request and Response objects: Write stores the
 * value into the record of `this`; a detached object or a refused value
 * fails the call, traced under the class's routine. */
template <const JSClass *Clasp, ZQ_RS (*Write)(JSContext *, ZQ_JS_HTTP *, JS::HandleValue)>
bool httpSet(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    JS::RootedValue v(cx, args.get(0));
    args.rval().setUndefined();
    const char *routine = Clasp == &kRequestClass ? "HTTPRequestInfoSet" : "HTTPResponseInfoSet";
    ZQ_JS_HTTP *http = recordOfThis(args, Clasp);
    if (http == nullptr)
        return ZQ_JS_Fail(routine, ZQ_RSWrongState);
    ZQ_RS rs = Write(cx, http, v);
    return rs == ZQ_RSNoError || ZQ_JS_Fail(routine, rs);
}

template <int P>
ZQ_RS requestStore(JSContext *cx, ZQ_JS_HTTP *http, JS::HandleValue v)
{
    ZQ_HTTP_Request &r = *http->req;
    // The properties listed here can be replaced one at a time. For the rest, such as method or
    // remote_port, field stays null and the assignment is accepted without effect.
    const char **field = P == kProxyProtocol ? &r.proxyProtocol
                         : P == kProxyDomain ? &r.proxyDomain
                         : P == kPath        ? &r.path
                         : P == kUser        ? &r.user
                         : P == kPassword    ? &r.password
                                             : nullptr;
    // The URL goes to the parser with the whole request instead of being stored as one text, so
    // its parts are set from the same assignment.
    if (P == kUrl) {
        std::string url;
        if (!ZQ_JS_Bytes(cx, v, &url))
            return ZQ_RSJavascriptCallFailed;
        return ZQ_HTTP_UrlParse(static_cast<uint32_t>(url.size()), url.data(), &r, &http->valsFree, &http->valsPtr);
    }
    return field ? arenaSet(cx, http, v, field) : ZQ_RSNoError;
}

bool requestRead(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_HTTP *http = recordOfThis(args, &kRequestClass);
    if (http == nullptr || !ownCall(http))
        return ZQ_JS_Fail("HTTPRequestRead", ZQ_RSWrongState);
    int32_t n = ZQ_JS_READ_MAX;
    if (args.length() > 0 && !JS::ToInt32(cx, args[0], &n))
        return false;
    // A size outside the range is not an error. 0, -5 or anything above ZQ_JS_READ_MAX becomes the
    // maximum, which also keeps the read within what readBuff is meant to take.
    if (n < 1 || n > ZQ_JS_READ_MAX)
        n = ZQ_JS_READ_MAX;
    ZQ_RS rs = ZQ_JS_HTTPRead(http, static_cast<uint32_t>(n));
    if (rs != ZQ_RSNoError)
        return ZQ_JS_Fail("HTTPRequestRead", rs);
    // Bytes become characters one to one, without decoding: 0xE4 gives U+00E4, and a UTF-8
    // sequence arrives as several characters. When no bytes were delivered the result is an empty
    // string.
    JSString *s = JS_NewStringCopyN(cx, http->readBuff, http->readUsed);
    if (!s)
        return false;
    args.rval().setString(s);
    return true;
}

bool requestMatch(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    ZQ_JS_HTTP *http = recordOfThis(args, &kRequestClass);
    if (http == nullptr)
        return ZQ_JS_Fail("HTTPRequestMatch", ZQ_RSWrongState);
    std::string type;
    if (!ZQ_JS_Bytes(cx, args.get(0), &type))
        return false;
    // A request without an Accept header takes any type, which counts as full quality, 100.
    const char *accept = http->reqHdrs->hdr[ZQ_HTTP_HDR_ACCEPT];
    if (accept == nullptr) {
        args.rval().setInt32(100);
        return true;
    }
    float quality = 0;
    const bool matches = ZQ_HTTP_MimeTypesMatch(accept, type.c_str(), &quality) != 0;
    // The small addition guards the cut to an integer. A quality of 0.53 is stored as a float
    // slightly below it, and times 100 gives about 52.999996, which would be cut to 52. With
    // 0.0001 added the result is 53.
    args.rval().setInt32(matches ? static_cast<int32_t>(quality * 100.0f + 0.0001f) : 0);
    return true;
}

bool requestFormData(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_Invocation *inv = nullptr;
    // Asking for the invocation as well means that a record reachable only as a command's yields
    // null here and the call fails, since the form decoder needs the invocation.
    ZQ_JS_HTTP *http = recordOfThis(args, &kRequestClass, &inv);
    if (http == nullptr || !ownCall(http))
        return ZQ_JS_Fail("HTTPFormDataRead", ZQ_RSWrongState);
    std::string charset = "UTF-8";
    if (args.length() > 0 && !args[0].isUndefined() && !ZQ_JS_Bytes(cx, args[0], &charset))
        return false;
    // A charset name that is too long is handled like a failed decoding: it is traced and the
    // script gets undefined.
    if (charset.size() >= ZQ_JS_CHARSET_MAX) {
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "HTTPFormDataParse: failed (charset: %s)", ZQ_RS_ToString(ZQ_RSBufferOverflow));
        return true;
    }
    /* The bytes the body may have, when the page names them (a page that
     * takes larger documents than forms usually carry). */
    double bodyMax = 0;
    // The range test is written as a negation so that NaN, which fails both comparisons, is
    // refused too. When the argument is missing, bodyMax stays 0, which tells the decoder that the
    // page named no limit.
    if (args.length() > 1 && !args[1].isUndefined() &&
        (!JS::ToNumber(cx, args[1], &bodyMax) || !(bodyMax >= 1 && bodyMax <= UINT32_MAX)))
        return ZQ_JS_Fail("HTTPFormDataRead", ZQ_RSInvalidParameter);
    JS::RootedObject result(cx);
    ZQ_RS rs = ZQ_JS_HTTPFormData(cx, inv, http, charset.c_str(), &result, static_cast<uint32_t>(bodyMax));
    if (rs != ZQ_RSNoError) {
        /* Form decoding never throws: the script gets void, and a refused
         * form's answer is the refusal whatever the script writes. */
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "HTTPFormDataParse: failed (%s)", ZQ_RS_ToString(rs));
        return true;
    }
    // Decoding may succeed without producing an object, and the script then reads undefined.
    if (result)
        args.rval().setObject(*result);
    return true;
}

/* ---- Response ---- */

enum ResponseProperty { kCode, kMessage, kRespContentType, kRespBoundary, kRespCharset, kRespEncoding };

// The field's address is returned so that reading and storing share one mapping. The code is a
// number, not a text, so both callers deal with kCode before they come here.
const char **responseField(ZQ_HTTP_Response &r, int p)
{
    switch (p) {
    case kMessage:
        return &r.resText;
    case kRespContentType:
        return &r.content.type;
    case kRespBoundary:
        return &r.content.boundary;
    case kRespCharset:
        return &r.content.charset;
    default:
        return &r.content.encoding;
    }
}

template <int P>
bool responseValue(JSContext *cx, const ZQ_JS_HTTP *http, JS::MutableHandleValue out)
{
    if (P == kCode) {
        // A code of 0 means that none was chosen, and it reads as undefined.
        if (http->resp->resCode)
            out.setInt32(http->resp->resCode);
        return true;
    }
    return textValue(cx, *responseField(*http->resp, P), out);
}

template <int P>
ZQ_RS responseStore(JSContext *cx, ZQ_JS_HTTP *http, JS::HandleValue v)
{
    if (P == kCode) {
        int32_t code = 0;
        if (!JS::ToInt32(cx, v, &code))
            return ZQ_RSJavascriptCallFailed;
        http->resp->resCode = static_cast<uint16_t>(code);
        return ZQ_RSNoError;
    }
    return arenaSet(cx, http, v, responseField(*http->resp, P));
}

bool responseWrite(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_HTTP *http = recordOfThis(args, &kResponseClass);
    // A script may take the function off its object, as in `var w = http.response.write; w("x")`,
    // and then `this` is no response. The text goes to the running HTTP call instead.
    if (http == nullptr) {
        ZQ_JS_Invocation *inv = ZQ_JS_InvocationCurrent();
        if (inv && inv->type == ZQ_JS_INVOCATION_HTTP)
            http = static_cast<ZQ_JS_HTTPInvocation *>(inv->invocation)->http;
    }
    if (http == nullptr)
        return ZQ_JS_Fail("HTTPResponseWrite", ZQ_RSWrongState);
    if (http->command)
        return true; /* a command's response is written by the command */
    if (!ownCall(http))
        return ZQ_JS_Fail("HTTPResponseWrite", ZQ_RSWrongState);
    // The response is started even when there are no arguments, so a bare write() sends the
    // headers.
    ZQ_RS rs = responseStart(http);
    for (unsigned i = 0; rs == ZQ_RSNoError && i < args.length(); i++) {
        ZQ_Res_Handle file{0, 0};
        if (args[i].isObject() && ZQ_JS_FileHandleOf(&args[i].toObject(), &file)) {
            if (ZQ_Res_HandleIsNull(file) || refused(http))
                continue;
            // Text buffered by earlier arguments or calls has to leave first, or the file would
            // overtake it in the answer.
            rs = ZQ_JS_HTTPResponseFlush(http);
            if (rs == ZQ_RSNoError) {
                http->writeStatus = ZQ_RSOperationPending;
                rs = waitFor(http, ZQ_Engine_CommandResponseWriteFile(http->instance, file, writeComplete, http),
                             &http->writeStatus);
            }
            continue;
        }
        std::u16string text;
        if (!ZQ_JS_Units(cx, args[i], &text)) {
            rs = ZQ_RSJavascriptCallFailed;
            break;
        }
        // Text is collected in writeBuff and sent only when that is full. With 3 units of space
        // and 10 to write, 3 are copied, the buffer is sent, and the loop goes on with the other
        // 7. A full buffer is written at once, so there is space on every pass. What remains at
        // the end waits for a later write or for ZQ_JS_HTTPResponseFlush.
        for (size_t at = 0; rs == ZQ_RSNoError && at < text.size();) {
            const size_t n = std::min(text.size() - at, static_cast<size_t>(ZQ_JS_WRITE_MAX - http->writeUsed));
            // writeUsed and n count UTF-16 units, while memcpy counts bytes, hence the
            // multiplication.
            memcpy(http->writeBuff + http->writeUsed, text.data() + at, n * sizeof(char16_t));
            http->writeUsed += static_cast<uint32_t>(n);
            at += n;
            if (http->writeUsed == ZQ_JS_WRITE_MAX)
                rs = writeText(http, true);
        }
    }
    return rs == ZQ_RSNoError || ZQ_JS_Fail("HTTPResponseWrite", rs);
}

bool constructFails(JSContext *, unsigned, JS::Value *)
{
    // Scripts cannot make these objects with `new`, because an object needs the handle of a call.
    // The native code creates them straight from the prototype, which does not run this
    // constructor.
    return ZQ_JS_Fail("HTTPConstructor", ZQ_RSWrongState);
}


const JSPropertySpec kHTTPProperties[] = {JS_PSG("request", ZQ_JS_NATIVE(httpPart<false>), ZQ_JS_ATTRS),
                                          JS_PSG("response", ZQ_JS_NATIVE(httpPart<true>), ZQ_JS_ATTRS),
                                          JS_PSG("session", ZQ_JS_NATIVE(httpSession), ZQ_JS_ATTRS), JS_PS_END};
const JSFunctionSpec kHTTPFunctions[] = {JS_FN("session_attach", ZQ_JS_NATIVE(httpSessionAttach), 1, 0),
                                         JS_FS_END};
// Static functions sit on the constructor, so a script can call HTTP.current() without already
// having an http object.
const JSFunctionSpec kHTTPClassFunctions[] = {JS_FN("current", ZQ_JS_NATIVE(httpCurrent), 0, 0), JS_FS_END};

/* A read-write property of the class over the record's value p. */
#define HTTP_RW(clasp, value, store, name, p) \
    JS_PSGS(name, ZQ_JS_NATIVE((httpGet<clasp, value<p>>)), ZQ_JS_NATIVE((httpSet<clasp, store<p>>)), ZQ_JS_ATTRS)
#define REQ_RW(name, p) HTTP_RW(&kRequestClass, requestValue, requestStore, name, p)
// Every entry gets a setter, also where requestStore ignores the value, so assigning to such a
// property raises no error even in strict mode.
const JSPropertySpec kRequestProperties[] = {
    REQ_RW("remote_address", kRemoteAddress), REQ_RW("remote_port", kRemotePort), REQ_RW("method", kMethod),
    REQ_RW("url", kUrl), REQ_RW("proxy_protocol", kProxyProtocol), REQ_RW("proxy_domain", kProxyDomain),
    REQ_RW("proxy_port", kProxyPort), REQ_RW("path", kPath), REQ_RW("search", kSearch), REQ_RW("user", kUser),
    REQ_RW("password", kPassword), REQ_RW("content_type", kContentType), REQ_RW("boundary", kBoundary),
    REQ_RW("charset", kCharset), REQ_RW("encoding", kEncoding), JS_PS_END};
const JSFunctionSpec kRequestFunctions[] = {JS_FN("read", ZQ_JS_NATIVE(requestRead), 1, 0),
                                            JS_FN("match", ZQ_JS_NATIVE(requestMatch), 1, 0),
                                            JS_FN("formdata", ZQ_JS_NATIVE(requestFormData), 1, 0), JS_FS_END};

#define RESP_RW(name, p) HTTP_RW(&kResponseClass, responseValue, responseStore, name, p)
const JSPropertySpec kResponseProperties[] = {
    RESP_RW("code", kCode), RESP_RW("message", kMessage), RESP_RW("content_type", kRespContentType),
    RESP_RW("boundary", kRespBoundary), RESP_RW("charset", kRespCharset), RESP_RW("encoding", kRespEncoding),
    JS_PS_END};
const JSFunctionSpec kResponseFunctions[] = {JS_FN("write", ZQ_JS_NATIVE(responseWrite), 0, 0), JS_FS_END};

ZQ_RS classCreate(JSContext *cx, JS::HandleObject global, const char *kind, const JSClass *clasp,
                  const JSPropertySpec *ps, const JSFunctionSpec *fs, const JSFunctionSpec *static_fs)
{
    // The empty braces zero the definition, so members not assigned here stay null or 0.
    ZQ_JS_ClassDef def{};
    def.kind = kind;
    def.clasp = clasp;
    def.constructor = ZQ_JS_NATIVE(constructFails);
    def.ps = ps;
    def.fs = fs;
    def.static_fs = static_fs;
    return ZQ_JS_ClassCreate(cx, global, def);
}

}  // namespace

JSObject *ZQ_JS_HTTPPartCreate(JSContext *cx, JS::HandleObject owner, bool response)
{
    const JSClass *clasp = response ? &kResponseClass : &kRequestClass;
    JS::RootedObject proto(cx, ZQ_JS_ClassPrototype(clasp->name));
    JS::RootedObject obj(cx, JS_NewObjectWithGivenProto(cx, clasp, proto));
    if (!obj)
        return nullptr;
    // The handle has to be in place before headersObject is called, because that copies slots 0
    // and 1 from this object.
    JS_SetReservedSlot(obj, 0, JS::GetReservedSlot(owner, 0));
    JS_SetReservedSlot(obj, 1, JS::GetReservedSlot(owner, 1));
    JS::RootedObject headers(cx, headersObject(cx, obj, response));
    // The property itself cannot be replaced or deleted by a script. Single headers are still set
    // through the proxy behind it.
    if (!headers || !JS_DefineProperty(cx, obj, "headers", headers, JSPROP_READONLY | JSPROP_PERMANENT))
        return nullptr;
    return obj;
}

ZQ_JS_HTTP *ZQ_JS_HTTPCreate(ZQ_Res_Handle instance, const ZQ_IP_Address *remote, ZQ_HTTP_Request *req,
                             ZQ_HTTP_Headers *reqHdrs, ZQ_HTTP_Response *resp, ZQ_HTTP_Headers *respHdrs)
{
    // The braces clear the record, so flags such as respStarted, refusal and command begin at 0.
    // The nothrow form turns a lack of memory into a null result for the caller.
    auto *http = new (std::nothrow) ZQ_JS_HTTP{};
    if (http == nullptr)
        return nullptr;
    http->instance = instance;
    if (remote)
        http->remote = *remote;
    // The request, the response and both header tables are kept as pointers, not copied, so the
    // caller must keep them alive while the record is in use. The remote address is copied.
    http->req = req;
    http->reqHdrs = reqHdrs;
    http->resp = resp;
    http->respHdrs = respHdrs;
    // The arena is the array inside the record itself, so texts stored through it end with the
    // record.
    http->valsFree = sizeof http->vals;
    http->valsPtr = http->vals;
    // From here on completions are accepted for this record, and ZQ_JS_HTTPDestroy will agree to
    // delete it.
    live().insert(http);
    return http;
}

void ZQ_JS_HTTPResponseValuesForget(ZQ_JS_HTTP *http)
{
    // The response and its headers belong to the caller and can outlive the record, while some of
    // their texts may lie in its arena. Pointers into that array are set to null and others are
    // kept. This must run before ZQ_JS_HTTPDestroy if the caller goes on using them.
    const char *begin = http->vals, *end = http->vals + sizeof http->vals;
    auto own = [begin, end](const char *p) { return p != nullptr && p >= begin && p < end; };
    auto forget = [&own](const char *&p) {
        if (own(p))
            p = nullptr;
    };
    if (http->resp != nullptr) {
        forget(http->resp->resText);
        forget(http->resp->content.type);
        forget(http->resp->content.encoding);
        forget(http->resp->content.charset);
        forget(http->resp->content.boundary);
    }
    if (http->respHdrs != nullptr) {
        for (const char *&value : http->respHdrs->hdr)
            forget(value);
        /* The extras stay in order up to the first null name. */
        size_t kept = 0;
        // Kept entries move down over the dropped ones. With A, B and C in the table and B from
        // the arena, C moves to the second place and the remaining places become null. kept does
        // not run ahead of the entry being read, so nothing is overwritten before it was looked
        // at.
        for (ZQ_HTTP_Extra &x : http->respHdrs->extra)
            if (x.name != nullptr && !own(x.name) && !own(x.value))
                http->respHdrs->extra[kept++] = x;
        for (; kept < ZQ_HTTP_EXTRA_COUNT; kept++)
            http->respHdrs->extra[kept] = ZQ_HTTP_Extra{nullptr, nullptr};
    }
}

void ZQ_JS_HTTPDestroy(ZQ_JS_HTTP *http)
{
    // The erase both tests and unregisters. A null pointer, an unknown one or a second destroy
    // finds nothing and is ignored. Once the record is out of the set, a late completion returns
    // without touching it.
    if (http && live().erase(http)) {
        ZQ_JS_HTTPUploadsDrop(http);
        delete http;
    }
}

ZQ_RS ZQ_JS_HTTPObjectCreate(JSContext *cx, ZQ_JS_Invocation *inv, JS::MutableHandleObject out)
{
    JS::RootedObject proto(cx, ZQ_JS_ClassPrototype("HTTP"));
    JS::RootedObject obj(cx, JS_NewObjectWithGivenProto(cx, &kHTTPClass, proto));
    if (!obj)
        return ZQ_RSJavascriptCallFailed;
    ZQ_JS_SlotsSetHandle(obj, 0, inv->handle);
    // The record learns its invocation only here. ownCall, waitFor and both completions find the
    // call through this handle, so it must be set before the first read or write. The caller must
    // pass an HTTP invocation whose record already exists.
    static_cast<ZQ_JS_HTTPInvocation *>(inv->invocation)->http->invocation = inv->handle;
    out.set(obj);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_JS_HTTPRead(ZQ_JS_HTTP *http, uint32_t n)
{
    // The count is cleared because readComplete adds to it. The bytes stay in readBuff until the
    // next read, and n must not exceed what that buffer holds; requestRead limits it beforehand.
    http->readUsed = 0;
    http->readStatus = ZQ_RSNoError;
    ZQ_RS rs = ZQ_Engine_CommandRequestRead(http->instance, n, http->readBuff, readComplete, http);
    return waitFor(http, rs, &http->readStatus, false);
}

ZQ_RS ZQ_JS_HTTPResponseFlush(ZQ_JS_HTTP *http)
{
    // No more text is announced here, so half a surrogate pair at the end is sent and not kept
    // back. Afterwards the buffer is empty.
    return http->writeUsed == 0 ? ZQ_RSNoError : writeText(http);
}

ZQ_RS ZQ_JS_HTTPResponseWriteData(ZQ_JS_HTTP *http, uint32_t size, const void *data)
{
    // The order is start, buffered text, then data, so the answer keeps the order in which things
    // were written. A size of 0 still starts the response and sends the buffered text. The data
    // must stay valid until this returns, which is after the engine has completed the write.
    ZQ_RS rs = responseStart(http);
    if (rs == ZQ_RSNoError)
        rs = ZQ_JS_HTTPResponseFlush(http);
    if (rs == ZQ_RSNoError && size && !refused(http)) {
        http->writeStatus = ZQ_RSOperationPending;
        rs = waitFor(http, ZQ_Engine_CommandResponseWriteData(http->instance, size, data, writeComplete, http),
                     &http->writeStatus);
    }
    return rs;
}

ZQ_RS ZQ_JS_HTTPClassCreate(JSContext *cx, JS::HandleObject global)
{
    // This is the only one of the three classes with static functions; the other two pass null for
    // them.
    return classCreate(cx, global, "http", &kHTTPClass, kHTTPProperties, kHTTPFunctions, kHTTPClassFunctions);
}

ZQ_RS ZQ_JS_HTTPRequestClassCreate(JSContext *cx, JS::HandleObject global)
{
    return classCreate(cx, global, "httprequest", &kRequestClass, kRequestProperties, kRequestFunctions, nullptr);
}

ZQ_RS ZQ_JS_HTTPResponseClassCreate(JSContext *cx, JS::HandleObject global)
{
    return classCreate(cx, global, "httpresponse", &kResponseClass, kResponseProperties, kResponseFunctions, nullptr);
}
