/* The class "Command": a script runs an internal command URL of the
 * engine (any URL that a command handler serves, also another script's
 * HTTP handler) without a connection, and sends its output into the
 * response of the HTTP call it serves or into an account sender.
 *
 * invoke() hands the request to the engine's command dispatch with this
 * file's transport callbacks and waits on the calling invocation's
 * semaphore until the command has finished; a script handler that serves
 * the command runs meanwhile in an invocation of its own, nested in the
 * caller's (innermost first). The caller's buffered output is written out
 * before the command starts, so the command's output follows it. Output
 * the command writes as bytes in a named charset is converted to text, so
 * that the target writes it in its own charset.
 *
 * The record lives from the constructor until the command has finished
 * (invoke() frees it then) or, when never invoked, until the object is
 * collected. Its request and response objects find it by its handle. */
#include <errno.h>
#include <string.h>

#include <string>

#include "js_http.h"
#include "js_native.h"
#include "zq_account.h"
#include "zq_command.h"
#include "zq_iconv.h"
#include "zq_process.h"
#include "zq_res.h"
#include "zq_thread.h"

namespace {

constexpr uint32_t kUnits = 1024;

enum Target { kTargetNone, kTargetHTTP, kTargetSend };
enum Slot { kSlotRecord0, kSlotRecord1, kSlotParam, kSlotStart, kSlotEnd, kSlotRequest, kSlotResponse, kSlots };

struct ZQ_JS_Command {
    ZQ_JS_Wrapper head;
    ZQ_Res_Handle invocation;    /* the invoking call, while invoke() waits */
    ZQ_JS_HTTP *http;            /* request and response with their arena */
    ZQ_IP_Address ip;
    ZQ_HTTP_Request req;
    ZQ_HTTP_Headers reqHdrs;
    ZQ_HTTP_Response resp;
    ZQ_HTTP_Headers respHdrs;
    int target;
    ZQ_Res_Handle httpTarget;    /* the HTTP invocation whose response gets the output */
    ZQ_Res_Handle sendHandle;    /* the engine's send that gets it */
    ZQ_Res_Handle startScript, endScript;
    JS::PersistentRootedObject *self; /* the object, while invoked */
    int32_t encoding;
    uint8_t invoked, ended, orphaned;
    ZQ_RS status;                /* of the start or end function */
    zq_iconv_t dataConv;
    std::string *dataIn;         /* bytes not converted yet */
    ZQ_Engine_CommandWriteCompletion dataCompl;
    void *dataTag;
    char16_t dataBuff[kUnits];
};

void commandFinalize(JS::GCContext *, JSObject *obj) noexcept;

const JSClassOps kCommandOps = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, commandFinalize, nullptr,
                                nullptr, nullptr};
const JSClass kCommandClass = {"Command", JSCLASS_HAS_RESERVED_SLOTS(kSlots) | JSCLASS_FOREGROUND_FINALIZE,
                               &kCommandOps, nullptr, nullptr, nullptr};

ZQ_JS_Command *byHandle(ZQ_Res_Handle handle)
{
    void *payload = nullptr;
    return ZQ_Res_Find(ZQ_JS_ResType(ZQ_JS_KIND_COMMAND), handle, &payload) == ZQ_RSNoError
               ? static_cast<ZQ_JS_Command *>(payload)
               : nullptr;
}

ZQ_JS_Command *commandOf(JSObject *obj)
{
    if (obj == nullptr || JS::GetClass(obj) != &kCommandClass)
        return nullptr;
    return byHandle(ZQ_JS_SlotsHandle(obj, kSlotRecord0));
}

ZQ_JS_Command *commandOfThis(const JS::CallArgs &args)
{
    return args.thisv().isObject() ? commandOf(&args.thisv().toObject()) : nullptr;
}

/* Frees the record and what it holds; its objects read as detached. */
void destroy(ZQ_JS_Command *c)
{
    if (c->dataConv)
        zq_iconv_close(c->dataConv);
    delete c->dataIn;
    delete c->self;
    ZQ_JS_HTTPDestroy(c->http);
    ZQ_Res_Handle handle = c->head.handle;
    ZQ_Res_Destroy(ZQ_JS_ResType(ZQ_JS_KIND_COMMAND), &handle);
}

void commandFinalize(JS::GCContext *, JSObject *obj) noexcept
{
    ZQ_JS_Command *c = commandOf(obj);
    if (c && !c->invoked)
        destroy(c);
}

void orphanTask(void *tag) noexcept
{
    ZQ_JS_Command *c = byHandle(*static_cast<ZQ_Res_Handle *>(tag));
    delete static_cast<ZQ_Res_Handle *>(tag);
    if (c)
        destroy(c);
}

/* The command has ended: invoke() resumes and frees the record; when it
 * no longer waits (its call was unwound), a task frees it. */
void ended(ZQ_JS_Command *c)
{
    c->ended = 1;
    ZQ_JS_Invocation *inv = c->orphaned ? nullptr : ZQ_JS_InvocationOf(c->invocation);
    if (inv) {
        ZQ_Engine_SemaphorePost(inv->semaphore);
        return;
    }
    auto *tag = new (std::nothrow) ZQ_Res_Handle(c->head.handle);
    if (tag && ZQ_Engine_ProcessQueueTask(orphanTask, tag, 0) != ZQ_RSNoError)
        delete tag;
}

/* Calls the start or end function, if any, with (command, param). */
ZQ_RS callBack(ZQ_JS_Command *c, Slot slot, ZQ_Res_Handle scriptHandle)
{
    JSContext *cx = ZQ_JS_Cx();
    if (cx == nullptr || c->self == nullptr)
        return ZQ_RSJavascriptCallFailed;
    JS::RootedObject obj(cx, c->self->get());
    JS::RootedValue function(cx, JS::GetReservedSlot(obj, slot));
    if (!function.isObject())
        return ZQ_RSNoError;
    void *payload = nullptr;
    if (ZQ_Res_Find(ZQ_JS_ResTypeScript(), scriptHandle, &payload) != ZQ_RSNoError)
        return ZQ_RSJavascriptCallFailed;
    JS::RootedObject scope(cx, ZQ_JS_ScriptScope(static_cast<ZQ_JS_Script *>(payload)));
    JS::RootedValueArray<2> args(cx);
    args[0].setObject(*obj);
    args[1].set(JS::GetReservedSlot(obj, kSlotParam));
    JS::RootedValue rval(cx);
    return ZQ_JS_CallFunction(cx, scope, function, args, &rval) == ZQ_RSNoError ? ZQ_RSNoError
                                                                                : ZQ_RSJavascriptCallFailed;
}

/* The command instance of the HTTP call that receives the output. */
ZQ_RS targetInstance(ZQ_JS_Command *c, ZQ_Res_Handle *instance)
{
    ZQ_JS_Invocation *inv = ZQ_JS_InvocationOf(c->httpTarget);
    if (inv == nullptr || inv->type != ZQ_JS_INVOCATION_HTTP || inv->invocation == nullptr)
        return ZQ_RSWrongState;
    *instance = static_cast<ZQ_JS_HTTPInvocation *>(inv->invocation)->http->instance;
    return ZQ_RSNoError;
}

ZQ_RS putText(ZQ_JS_Command *c, uint32_t chars, const ZQ_WCHAR *text, ZQ_Engine_CommandWriteCompletion completion,
              void *tag)
{
    if (c->target == kTargetSend)
        return ZQ_Engine_AccountSendText(c->sendHandle, chars, text, completion, tag);
    ZQ_Res_Handle instance;
    ZQ_RS rs = targetInstance(c, &instance);
    return rs != ZQ_RSNoError ? rs : ZQ_Engine_CommandResponseWriteText(instance, chars, text, completion, tag);
}

/* ---- Transport callbacks ---- */

ZQ_RS respStart(void *reqTag) noexcept
{
    auto *c = static_cast<ZQ_JS_Command *>(reqTag);
    const char *charset = c->resp.content.charset;
    if (charset && *charset) {
        c->dataConv = zq_iconv_open("UTF-16LE", charset);
        if (c->dataConv == nullptr)
            c->dataConv = zq_iconv_open("UTF-16LE", "ISO-8859-1");
        if (c->dataConv == nullptr)
            return ZQ_RSInvalidCharset;
        c->dataIn = new (std::nothrow) std::string;
        if (c->dataIn == nullptr)
            return ZQ_RSOutOfMemory;
    }
    c->status = callBack(c, kSlotStart, c->startScript);
    return c->status;
}

ZQ_RS respFinish(void *reqTag) noexcept
{
    auto *c = static_cast<ZQ_JS_Command *>(reqTag);
    ZQ_RS rs = callBack(c, kSlotEnd, c->endScript);
    if (c->status == ZQ_RSNoError)
        c->status = rs;
    ended(c);
    return rs;
}

void errorComplete(void *tag, ZQ_RS) noexcept
{
    ZQ_JS_Command *c = byHandle(*static_cast<ZQ_Res_Handle *>(tag));
    delete static_cast<ZQ_Res_Handle *>(tag);
    if (c)
        ended(c);
}

ZQ_RS respError(void *reqTag, const ZQ_Engine_CommandError *error) noexcept
{
    auto *c = static_cast<ZQ_JS_Command *>(reqTag);
    uint32_t n = 0;
    for (; error && error->message && error->message[n] && n < kUnits; n++)
        c->dataBuff[n] = error->message[n];
    auto *tag = new (std::nothrow) ZQ_Res_Handle(c->head.handle);
    if (tag == nullptr)
        return ZQ_RSOutOfMemory;
    ZQ_RS rs = putText(c, n, reinterpret_cast<const ZQ_WCHAR *>(c->dataBuff), errorComplete, tag);
    if (rs != ZQ_RSNoError) {
        delete tag;
        ended(c);
    }
    return rs;
}

ZQ_RS respWriteText(void *reqTag, uint32_t chars, const ZQ_WCHAR *text, ZQ_Engine_CommandWriteCompletion completion,
                    void *tag) noexcept
{
    return putText(static_cast<ZQ_JS_Command *>(reqTag), chars, text, completion, tag);
}

/* Converts the next piece of the pending bytes and writes it; the
 * engine's completion runs when all are written or a write failed. */
void dataNext(void *tag, ZQ_RS rs) noexcept
{
    auto *c = static_cast<ZQ_JS_Command *>(tag);
    std::string &in = *c->dataIn;
    const char *inPtr = in.data();
    size_t inLeft = in.size();
    char *outPtr = reinterpret_cast<char *>(c->dataBuff);
    size_t outLeft = sizeof c->dataBuff;
    while (rs == ZQ_RSNoError && inLeft > 0 && outLeft >= 2) {
        if (zq_iconv(c->dataConv, &inPtr, &inLeft, &outPtr, &outLeft) != ZQ_ICONV_ERROR)
            continue;
        if (errno == EILSEQ) { /* a byte the charset cannot convert */
            outPtr[0] = '?';
            outPtr[1] = 0;
            outPtr += 2;
            outLeft -= 2;
            inPtr++;
            inLeft--;
        } else {
            break; /* the piece is full, or a sequence goes on in the next write */
        }
    }
    in.erase(0, in.size() - inLeft);
    const uint32_t units = static_cast<uint32_t>((sizeof c->dataBuff - outLeft) / 2);
    if (rs == ZQ_RSNoError && units > 0) {
        rs = putText(c, units, reinterpret_cast<const ZQ_WCHAR *>(c->dataBuff), dataNext, c);
        if (rs == ZQ_RSNoError)
            return;
    }
    ZQ_Engine_CommandWriteCompletion completion = c->dataCompl;
    c->dataCompl = nullptr;
    if (completion)
        completion(c->dataTag, rs);
}

ZQ_RS respWriteData(void *reqTag, uint32_t size, const void *data, ZQ_Engine_CommandWriteCompletion completion,
                    void *tag) noexcept
{
    auto *c = static_cast<ZQ_JS_Command *>(reqTag);
    if (c->dataConv == nullptr) {
        if (c->target == kTargetSend)
            return ZQ_Engine_AccountSendData(c->sendHandle, size, data, completion, tag);
        ZQ_Res_Handle instance;
        ZQ_RS rs = targetInstance(c, &instance);
        return rs != ZQ_RSNoError ? rs : ZQ_Engine_CommandResponseWriteData(instance, size, data, completion, tag);
    }
    c->dataIn->append(static_cast<const char *>(data), size);
    c->dataCompl = completion;
    c->dataTag = tag;
    /* The completion comes later, never inside this call. */
    return ZQ_Engine_ProcessQueueOpCompletion(dataNext, c, ZQ_RSNoError);
}

ZQ_RS respWriteFile(void *reqTag, ZQ_Res_Handle file, ZQ_Engine_CommandWriteCompletion completion,
                    void *tag) noexcept
{
    auto *c = static_cast<ZQ_JS_Command *>(reqTag);
    if (c->target == kTargetSend)
        return ZQ_Engine_AccountSendFile(c->sendHandle, file, completion, tag);
    ZQ_Res_Handle instance;
    ZQ_RS rs = targetInstance(c, &instance);
    return rs != ZQ_RSNoError ? rs : ZQ_Engine_CommandResponseWriteFile(instance, file, completion, tag);
}

const ZQ_Engine_CommandProcs kProcs = {nullptr,       nullptr,      respStart,     respError, respWriteText,
                                       respWriteData, respWriteFile, respFinish,   nullptr,   nullptr};

/* ---- The class ---- */

bool functionArg(JSContext *cx, const JS::CallArgs &args, unsigned i, JS::HandleObject obj, Slot slot,
                 ZQ_Res_Handle *script)
{
    if (args.length() <= i || args[i].isNullOrUndefined())
        return true;
    std::string name;
    ZQ_JS_Script *s = ZQ_JS_ScriptOfFunction(cx, args[i], &name);
    if (s == nullptr)
        return false;
    *script = s->handle;
    JS_SetReservedSlot(obj, slot, args[i]);
    return true;
}

bool commandConstruct(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    if (ZQ_JS_InvocationCurrent() == nullptr)
        return ZQ_JS_Fail("CommandConstructor", ZQ_RSWrongState);
    JS::RootedObject obj(cx, JS_NewObjectForConstructor(cx, &kCommandClass, args));
    if (!obj)
        return false;
    ZQ_Res_Handle handle;
    void *payload = nullptr;
    ZQ_RS rs = ZQ_Res_Create(ZQ_JS_ResType(ZQ_JS_KIND_COMMAND), &handle, &payload);
    if (rs != ZQ_RSNoError)
        return ZQ_JS_Fail("CommandConstructor", rs);
    auto *c = static_cast<ZQ_JS_Command *>(payload);
    c->head.handle = handle;
    c->http = ZQ_JS_HTTPCreate(ZQ_Res_Handle{0, 0}, &c->ip, &c->req, &c->reqHdrs, &c->resp, &c->respHdrs);
    if (c->http == nullptr)
        rs = ZQ_RSOutOfMemory;
    if (rs == ZQ_RSNoError) {
        c->http->command = 1;
        c->req.method = ZQ_HTTP_METHOD_GET;
        ZQ_JS_SlotsSetHandle(obj, kSlotRecord0, handle);
    }
    std::string url;
    if (rs == ZQ_RSNoError && args.length() > 0 && !args[0].isUndefined()) {
        if (!ZQ_JS_Bytes(cx, args[0], &url))
            rs = ZQ_RSInvalidParameter;
        else
            rs = ZQ_HTTP_UrlParse(static_cast<uint32_t>(url.size()), url.data(), &c->req, &c->http->valsFree,
                                  &c->http->valsPtr);
    }
    if (rs == ZQ_RSNoError && args.length() > 1 && !args[1].isUndefined() && !JS::ToInt32(cx, args[1], &c->encoding))
        rs = ZQ_RSInvalidParameter;
    if (rs == ZQ_RSNoError)
        JS_SetReservedSlot(obj, kSlotParam, args.get(2));
    if (rs == ZQ_RSNoError && (!functionArg(cx, args, 3, obj, kSlotStart, &c->startScript) ||
                               !functionArg(cx, args, 4, obj, kSlotEnd, &c->endScript)))
        rs = ZQ_RSInvalidParameter;
    if (rs != ZQ_RSNoError) {
        destroy(c);
        JS_SetReservedSlot(obj, kSlotRecord0, JS::UndefinedValue());
        return ZQ_JS_Fail("CommandConstructor", rs);
    }
    args.rval().setObject(*obj);
    return true;
}

template <bool Response>
bool commandPart(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    if (ZQ_JS_InvocationCurrent() == nullptr || commandOfThis(args) == nullptr)
        return ZQ_JS_Fail("CommandInfoGet", ZQ_RSWrongState);
    JS::RootedObject obj(cx, &args.thisv().toObject());
    const Slot slot = Response ? kSlotResponse : kSlotRequest;
    JS::RootedValue held(cx, JS::GetReservedSlot(obj, slot));
    if (!held.isObject()) {
        JSObject *part = ZQ_JS_HTTPPartCreate(cx, obj, Response);
        if (part == nullptr)
            return ZQ_JS_Fail("CommandInfoGet", ZQ_RSJavascriptCallFailed);
        held.setObject(*part);
        JS_SetReservedSlot(obj, slot, held);
    }
    args.rval().set(held);
    return true;
}

bool commandInvoke(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_Invocation *inv = ZQ_JS_InvocationCurrent();
    ZQ_JS_Command *c = commandOfThis(args);
    if (inv == nullptr || c == nullptr || c->invoked)
        return ZQ_JS_Fail("CommandInvoke", ZQ_RSWrongState);
    JS::RootedValue t(cx, args.get(0));
    ZQ_RS rs = ZQ_RSNoError;
    ZQ_Res_Handle sender{0, 0};
    if (args.length() == 0 || t.isUndefined() ||
        (t.isObject() && strcmp(JS::GetClass(&t.toObject())->name, "HTTP") == 0)) {
        if (inv->type != ZQ_JS_INVOCATION_HTTP)
            return ZQ_JS_Fail("CommandInvoke", ZQ_RSWrongState);
        c->target = kTargetHTTP;
        c->httpTarget = inv->handle;
        /* What the call wrote so far goes out first. */
        rs = ZQ_JS_HTTPResponseWriteData(static_cast<ZQ_JS_HTTPInvocation *>(inv->invocation)->http, 0, nullptr);
    } else if (t.isObject() && ZQ_JS_AccountSendOf(&t.toObject(), &sender)) {
        if (ZQ_Res_HandleIsNull(sender) || !ZQ_JS_AccountSendEngine(sender, &c->sendHandle))
            return ZQ_JS_Fail("CommandInvoke", ZQ_RSWrongState);
        c->target = kTargetSend;
        rs = ZQ_JS_AccountSendPut(sender, ZQ_JS_SEND_TEXT, 0, nullptr);
    } else {
        return ZQ_JS_Fail("CommandInvoke", ZQ_RSInvalidParameter);
    }
    c = commandOfThis(args); /* the writes waited */
    if (c == nullptr)
        return ZQ_JS_Fail("CommandInvoke", ZQ_RSWrongState);
    if (rs != ZQ_RSNoError)
        return ZQ_JS_Fail("CommandInvoke", rs);
    const ZQ_Res_Handle self = c->head.handle;
    c->invoked = 1;
    c->invocation = inv->handle;
    c->self = new JS::PersistentRootedObject(cx, &args.thisv().toObject());
    rs = ZQ_Engine_CommandExecute(&c->ip, &c->req, &c->reqHdrs, &c->resp, &c->respHdrs, inv->sessHandle, c->encoding,
                                  c, &kProcs);
    if (rs != ZQ_RSNoError) {
        destroy(c);
        return ZQ_JS_Fail("CommandInvoke", rs);
    }
    while (rs == ZQ_RSNoError && (c = byHandle(self)) != nullptr && !c->ended)
        rs = ZQ_JS_Wait(inv);
    if (rs != ZQ_RSNoError) {
        /* Unwound while the command runs: it frees its record when done. */
        if ((c = byHandle(self)) != nullptr)
            c->orphaned = 1;
        return ZQ_JS_Fail("CommandInvoke", rs);
    }
    if (c)
        destroy(c);
    return true;
}

const JSPropertySpec kProperties[] = {JS_PSG("request", ZQ_JS_NATIVE(commandPart<false>), ZQ_JS_ATTRS),
                                      JS_PSG("response", ZQ_JS_NATIVE(commandPart<true>), ZQ_JS_ATTRS), JS_PS_END};
const JSFunctionSpec kFunctions[] = {JS_FN("invoke", ZQ_JS_NATIVE(commandInvoke), 1, 0), JS_FS_END};

}  // namespace

ZQ_JS_HTTP *ZQ_JS_CommandHTTP(ZQ_Res_Handle command)
{
    ZQ_JS_Command *c = byHandle(command);
    return c ? c->http : nullptr;
}

uint32_t ZQ_JS_CommandRecordSize(void)
{
    return sizeof(ZQ_JS_Command);
}

ZQ_RS ZQ_JS_CommandClassCreate(JSContext *cx, JS::HandleObject global)
{
    ZQ_JS_ClassDef def{};
    def.kind = "command";
    def.clasp = &kCommandClass;
    def.constructor = ZQ_JS_NATIVE(commandConstruct);
    def.ps = kProperties;
    def.fs = kFunctions;
    ZQ_RS rs = ZQ_JS_ClassCreate(cx, global, def);
    JS::RootedObject proto(cx, ZQ_JS_ClassPrototype("Command"));
    JS::RootedObject ctor(cx, proto ? JS_GetConstructor(cx, proto) : nullptr);
    const char *const names[] = {"ENCODE_NONE", "ENCODE_HTML", "ENCODE_IMODE", "ENCODE_WML", "ENCODE_LINK"};
    for (int32_t i = 0; rs == ZQ_RSNoError && i < 5; i++)
        if (!ctor || !JS_DefineProperty(cx, ctor, names[i], i, JSPROP_ENUMERATE | JSPROP_READONLY | JSPROP_PERMANENT))
            rs = ZQ_RSJavascriptCallFailed;
    return rs;
}
