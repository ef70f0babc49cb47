/* The global object: the standard classes, `session`, the global
 * functions, `peek`, `script` with one scope object per script file, and
 * the classes. */
#include <errno.h>
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <js/Realm.h>
#include <js/String.h>

#include "js_native.h"
#include "zq_iconv.h"
#include "zq_mem.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_text.h"

// Builds the global object that scripts run against, together with the native functions reached
// from it. ZQ_JS_GlobalCreate makes the object, enters its realm and adds the parts in a fixed
// order, stopping at the first failed step; scope objects are stored in `script`, so that object
// has to exist before them. The natives convert their arguments, call the ZQ libraries and turn a
// failed status into a trace line and a false return. Scope and resource type objects keep a
// handle or a number in reserved slots and look the target up on use. This pointer, when set, adds
// a last step.
ZQ_RS (*ZQ_JS_GlobalExtras)(JSContext *cx, JS::HandleObject global) = nullptr;

namespace {

// Bounds the results of urlEncode and byteEncode. The entity encoders don't use it; they size
// their buffer from the text.
constexpr size_t kEncodeBuffer = 1024;

// A global class needs JS_GlobalObjectTraceHook as its trace operation, because the collector
// reaches what the realm keeps for its global through it.
const JSClassOps kGlobalOps = {nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, nullptr, nullptr, nullptr, JS_GlobalObjectTraceHook};
// JSCLASS_GLOBAL_FLAGS reserves the slots the engine itself needs on a global, which is why no
// slot count is given here.
const JSClass kGlobalClass = {"Global", JSCLASS_GLOBAL_FLAGS, &kGlobalOps, nullptr, nullptr, nullptr};

/* Scope objects hold their script's handle in slots 0 and 1. */
const JSClass kScriptClass = {"Script", JSCLASS_HAS_RESERVED_SLOTS(2), JS_NULL_CLASS_OPS, nullptr, nullptr, nullptr};

/* ---- Global functions ---- */

/* Traces the first argument as text with the label; void. */
bool traceArgument(JSContext *cx, unsigned argc, JS::Value *vp, const char *label)
{
    // args.get(0) gives undefined for a missing argument, so a call without arguments traces the
    // word "undefined" instead of reading past the end.
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    JS::RootedString s(cx, JS::ToString(cx, args.get(0)));
    if (!s)
        return false;
    JS::UniqueChars text = JS_EncodeStringToUTF8(cx, s);
    if (!text)
        return false;
    ZQ_TRACE_INFO(ZQ_JS_TRACE, "%s: %s", label, text.get());
    args.rval().setUndefined();
    return true;
}

bool globalTrace(JSContext *cx, unsigned argc, JS::Value *vp)
{
    return traceArgument(cx, argc, vp, "GlobalTrace");
}

bool urlEncode(JSContext *cx, unsigned argc, JS::Value *vp)
{
    // Holds the encoded text only until JS_NewStringCopyN has copied it into a script string. It
    // is static, so a later call writes over it.
    static char buffer[kEncodeBuffer];
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::string text;
    if (!ZQ_JS_Bytes(cx, args.get(0), &text))
        return false;
    uint32_t used = 0;
    // The limit passed is one less than the buffer, so at most 1023 bytes are offered to the
    // encoder; the string is then made from the count in used, not from a terminator.
    ZQ_RS rs = ZQ_Url_EncodePart(static_cast<uint32_t>(text.size()), text.data(), kEncodeBuffer - 1, buffer, &used);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "UrlEncode: failed (%s)", ZQ_RS_ToString(rs));
        return false;
    }
    JSString *s = JS_NewStringCopyN(cx, buffer, used);
    if (!s)
        return false;
    args.rval().setString(s);
    return true;
}

bool entityEncodeAs(JSContext *cx, unsigned argc, JS::Value *vp, ZQ_BOOL wml)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::u16string text;
    if (!ZQ_JS_Units(cx, args.get(0), &text))
        return false;
    /* A long text is encoded in steps, the dispatcher's other work getting
     * a turn after each (when the call may wait). */
    constexpr size_t kStep = 32768;
    // Stays null for texts of up to 32768 units, which take a single step and need no turn. Null
    // also switches the turns off in the loop below.
    ZQ_JS_Invocation *inv = text.size() > kStep ? ZQ_JS_InvocationCurrent() : nullptr;
    /* Room for the longest entity ("&#x22;", six units) per character of
     * a step and the terminator. */
    std::vector<ZQ_WCHAR> piece(std::min(text.size(), kStep) * 6 + 1);
    std::u16string out;
    out.reserve(text.size());
    // With 70000 units the steps are 32768, 32768 and 4464. A turn is given after the first two
    // but not after the last, when nothing is left to encode. An empty text skips the loop and
    // gives an empty string.
    for (size_t at = 0; at < text.size();) {
        const size_t n = std::min(text.size() - at, kStep);
        uint32_t used = 0;
        ZQ_RS rs = ZQ_Entity_EncodeW(static_cast<uint32_t>(n), text.data() + at,
                                     wml, static_cast<uint32_t>(piece.size()), piece.data(), &used);
        if (rs != ZQ_RSNoError) {
            ZQ_TRACE_FAIL(ZQ_JS_TRACE, "EntityEncode: failed (%s)", ZQ_RS_ToString(rs));
            return false;
        }
        out.append(piece.data(), used);
        at += n;
        if (inv != nullptr && at < text.size()) {
            rs = ZQ_JS_Turn(inv);
            // An aborted call must stop here rather than encode the rest. Another failure only
            // means that turns can't be had, so the loop goes on without them.
            if (rs == ZQ_RSAborted)
                return false;
            if (rs != ZQ_RSNoError)
                inv = nullptr;
        }
    }
    JSString *s = ZQ_JS_StringTake(cx, &out);
    if (!s)
        return false;
    args.rval().setString(s);
    return true;
}

bool entityEncode(JSContext *cx, unsigned argc, JS::Value *vp)
{
    return entityEncodeAs(cx, argc, vp, FALSE);
}

bool wmlEncode(JSContext *cx, unsigned argc, JS::Value *vp)
{
    return entityEncodeAs(cx, argc, vp, TRUE);
}

bool byteEncode(JSContext *cx, unsigned argc, JS::Value *vp)
{
    static char buffer[kEncodeBuffer];
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::u16string text;
    std::string charset;
    if (!ZQ_JS_Units(cx, args.get(0), &text) || !ZQ_JS_Bytes(cx, args.get(1), &charset))
        return false;
    // The target charset comes first and the source second, as with the usual iconv_open. The
    // source is always UTF-16LE, which the loop below produces whatever the byte order of the
    // machine.
    zq_iconv_t cd = zq_iconv_open(charset.c_str(), "UTF-16LE");
    // Both the customary -1 and a null descriptor count as an unknown charset, and neither is
    // passed on to the close call.
    if (cd == reinterpret_cast<zq_iconv_t>(-1) || cd == nullptr) {
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "ByteEncode: failed (%s)", ZQ_RS_ToString(ZQ_RSInvalidCharset));
        return false;
    }
    std::string source;
    // Writes each unit low byte first: U+20AC becomes the bytes AC 20.
    for (char16_t c : text) {
        source.push_back(static_cast<char>(c & 0xff));
        source.push_back(static_cast<char>(c >> 8));
    }
    const char *in = source.data();
    size_t inLeft = source.size();
    char *out = buffer;
    size_t outLeft = sizeof buffer;
    while (inLeft > 0 && outLeft > 0) {
        // A call without error has consumed the remaining input, so the loop ends. After an error
        // in and out stand at the point of the trouble, and the loop can carry on from there.
        if (zq_iconv(cd, &in, &inLeft, &out, &outLeft) != ZQ_ICONV_ERROR)
            break;
        if (errno != EILSEQ)
            break; /* full, or a broken unit at the end */
        *out++ = '?'; /* one for a character, both halves of a pair */
        outLeft--;
        // The skip is counted in bytes: 2 for a single unit and 4 for a surrogate pair. U+1F600 in
        // a charset without it thus becomes one question mark, not two.
        const size_t skip = 2 * ZQ_WChar_CharUnits(reinterpret_cast<const ZQ_WCHAR *>(in), inLeft / 2);
        in += skip;
        inLeft -= skip;
    }
    zq_iconv_close(cd);
    // Each output byte becomes one character of the string: "é" gives the single character E9 in
    // ISO-8859-1 but the two characters C3 A9 in UTF-8. The length is what was written, so a
    // result that doesn't fit the 1024 bytes is returned cut.
    JSString *s = JS_NewStringCopyN(cx, buffer, sizeof buffer - outLeft);
    if (!s)
        return false;
    args.rval().setString(s);
    return true;
}

/* ---- peek ---- */

template <uint32_t (*Counter)(void)>
bool memoryCount(JSContext *, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    // The counter is a template argument, so each property has a getter of its own without a
    // lookup. setNumber takes the unsigned value as it is, and a count above 2147483647 doesn't
    // turn negative.
    args.rval().setNumber(Counter());
    return true;
}

bool memoryCheck(JSContext *, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    ZQ_RS rs = ZQ_Mem_CheckAll();
    // The heap check runs only when the block check passed, so the first failure is the one
    // traced.
    if (rs == ZQ_RSNoError)
        rs = ZQ_Mem_CheckHeap();
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "MemCheck: failed (%s)", ZQ_RS_ToString(rs));
        return false;
    }
    args.rval().setUndefined();
    return true;
}

bool resourceCompact(JSContext *, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    uint32_t freed = 0;
    ZQ_RS rs = ZQ_Res_Compact(&freed);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "ResourceCompact: failed (%s)", ZQ_RS_ToString(rs));
        return false;
    }
    args.rval().setNumber(freed);
    return true;
}

/* id, size and count of the type in slot 1 of `this`. */
template <int What>
bool resourceValue(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    JS::RootedObject self(cx);
    // Other helper objects, `session` among them, share this class, so the class test alone
    // doesn't prove that the object stands for a type. The integer test on the slot below does
    // that, since an unset slot reads as undefined.
    if (!args.computeThis(cx, &self) || JS::GetClass(self) != &ZQ_JS_GlobalHelperClass)
        return false;
    const JS::Value &slot = JS::GetReservedSlot(self, 1);
    if (!slot.isInt32())
        return false;
    const uint16_t type = static_cast<uint16_t>(slot.toInt32());
    // The id comes straight from the slot, without asking the resource layer, so it can be read
    // whether or not the query would succeed.
    if (What == 0) {
        args.rval().setInt32(type);
        return true;
    }
    uint32_t size = 0, used = 0;
    ZQ_RS rs = ZQ_Res_TypeQuery(type, nullptr, &size, &used);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "ResourceGet: failed (%s)", ZQ_RS_ToString(rs));
        return false;
    }
    // What is 1 for the size and 2 for the count. Both come from one query made at the time of the
    // read, so the values are current.
    args.rval().setNumber(What == 1 ? size : used);
    return true;
}

bool javascriptGc(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    // Runs a full collection before returning, so the script waits for it.
    JS_GC(cx);
    args.rval().setUndefined();
    return true;
}


const JSPropertySpec kMemoryProps[] = {
    JS_PSG("blocks_allocated", ZQ_JS_NATIVE(memoryCount<ZQ_Mem_BlocksAllocated>), ZQ_JS_ATTRS),
    JS_PSG("bytes_allocated", ZQ_JS_NATIVE(memoryCount<ZQ_Mem_BytesAllocated>), ZQ_JS_ATTRS),
    JS_PSG("blocks_freed", ZQ_JS_NATIVE(memoryCount<ZQ_Mem_BlocksFreed>), ZQ_JS_ATTRS),
    JS_PSG("blocks_in_use", ZQ_JS_NATIVE(memoryCount<ZQ_Mem_BlocksInUse>), ZQ_JS_ATTRS),
    JS_PS_END};
const JSFunctionSpec kMemoryFuncs[] = {JS_FN("check", ZQ_JS_NATIVE(memoryCheck), 0, 0), JS_FS_END};
// The template arguments select the value in resourceValue: 0 the id, 1 the size, 2 the count.
// Keep them in step with the tests there.
const JSPropertySpec kTypeProps[] = {JS_PSG("id", ZQ_JS_NATIVE(resourceValue<0>), ZQ_JS_ATTRS),
                                     JS_PSG("size", ZQ_JS_NATIVE(resourceValue<1>), ZQ_JS_ATTRS),
                                     JS_PSG("count", ZQ_JS_NATIVE(resourceValue<2>), ZQ_JS_ATTRS), JS_PS_END};
const JSFunctionSpec kResourceFuncs[] = {JS_FN("compact", ZQ_JS_NATIVE(resourceCompact), 0, 0), JS_FS_END};
const JSFunctionSpec kJavascriptFuncs[] = {JS_FN("gc", ZQ_JS_NATIVE(javascriptGc), 0, 0), JS_FS_END};

/* peek.resource: one object per type that exists now, named by the type's
 * name; a type whose name an earlier type already holds ("JS User", "JS
 * Account") is listed as "<name> (<type>)". */
ZQ_RS defineResourceTypes(JSContext *cx, JS::HandleObject resource)
{
    std::set<std::string> taken;
    // Tries each number from 0 to 254 and passes over those that have no type or no name. The list
    // is made once, so a type created after this point has no object here.
    for (uint16_t type = 0; type < 255; type++) {
        const char *name = nullptr;
        if (ZQ_Res_TypeQuery(type, &name, nullptr, nullptr) != ZQ_RSNoError || name == nullptr)
            continue;
        std::string label = name;
        // The insert fails when the name is already taken, and only then is the number appended.
        // If types 4 and 9 are both "JS User", the objects are "JS User" and "JS User (9)".
        // Without this the second would be defined under the first one's name.
        if (!taken.insert(label).second)
            label += " (" + std::to_string(type) + ")";
        JS::RootedObject obj(cx);
        ZQ_RS rs = ZQ_JS_GlobalObject(cx, resource, label.c_str(), &obj);
        if (rs != ZQ_RSNoError)
            return rs;
        // resourceValue reads the type back from slot 1 and refuses an object where it isn't an
        // integer, so this must be set for the getters to work.
        JS_SetReservedSlot(obj, 1, JS::Int32Value(type));
        if (!JS_DefineProperties(cx, obj, kTypeProps))
            return ZQ_RSJavascriptCallFailed;
    }
    return ZQ_RSNoError;
}

ZQ_RS definePeek(JSContext *cx, JS::HandleObject global)
{
    JS::RootedObject peek(cx), memory(cx), resource(cx), javascript(cx);
    // Each step runs only while rs is clean, so the first failure skips the rest and is the one
    // returned. A parent has to be made before its children, as `peek` is for `memory`, `resource`
    // and `javascript`.
    ZQ_RS rs = ZQ_JS_GlobalObject(cx, global, "peek", &peek);
    if (rs == ZQ_RSNoError)
        rs = ZQ_JS_GlobalObject(cx, peek, "memory", &memory);
    if (rs == ZQ_RSNoError && !JS_DefineProperties(cx, memory, kMemoryProps))
        rs = ZQ_RSJavascriptCallFailed;
    if (rs == ZQ_RSNoError)
        rs = ZQ_JS_GlobalObject(cx, peek, "resource", &resource);
    if (rs == ZQ_RSNoError && !JS_DefineFunctions(cx, resource, kResourceFuncs))
        rs = ZQ_RSJavascriptCallFailed;
    if (rs == ZQ_RSNoError)
        rs = defineResourceTypes(cx, resource);
    if (rs == ZQ_RSNoError && !JS_DefineFunctions(cx, memory, kMemoryFuncs))
        rs = ZQ_RSJavascriptCallFailed;
    if (rs == ZQ_RSNoError)
        rs = ZQ_JS_GlobalObject(cx, peek, "javascript", &javascript);
    if (rs == ZQ_RSNoError && !JS_DefineFunctions(cx, javascript, kJavascriptFuncs))
        rs = ZQ_RSJavascriptCallFailed;
    return rs;
}

/* ---- script ---- */

/* Loads nothing: the scripts are the files found at start. */
bool scriptLoad(JSContext *cx, unsigned argc, JS::Value *vp)
{
    return traceArgument(cx, argc, vp, "GlobalScriptLoad");
}

bool scriptRemove(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    JS::RootedObject self(cx);
    if (!args.computeThis(cx, &self))
        return false;
    // The class is tested before the slots are read, because `remove` can be called with some
    // other object as `this`, which needn't have slots at all.
    ZQ_RS rs = JS::GetClass(self) == &kScriptClass ? ZQ_JS_ScriptDestroy(ZQ_JS_SlotsHandle(self, 0))
                                                   : ZQ_RSInvalidParameter;
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "GlobalScriptRemove: failed (%s)", ZQ_RS_ToString(rs));
        return false;
    }
    args.rval().setUndefined();
    return true;
}

const JSFunctionSpec kScriptFuncs[] = {JS_FN("load", ZQ_JS_NATIVE(scriptLoad), 1, 0), JS_FS_END};
const JSFunctionSpec kScopeFuncs[] = {JS_FN("remove", ZQ_JS_NATIVE(scriptRemove), 0, 0), JS_FS_END};

JSObject *scriptObject(JSContext *cx, JS::HandleObject global)
{
    JS::RootedValue v(cx);
    // Gives null when the property can't be read or holds something other than an object;
    // ZQ_JS_ScopeDefine then fails instead of defining a scope on nothing.
    if (!JS_GetProperty(cx, global, "script", &v) || !v.isObject())
        return nullptr;
    return &v.toObject();
}

ZQ_RS defineScript(JSContext *cx, JS::HandleObject global)
{
    JS::RootedObject script(cx);
    ZQ_RS rs = ZQ_JS_GlobalObject(cx, global, "script", &script);
    if (rs == ZQ_RSNoError && !JS_DefineFunctions(cx, script, kScriptFuncs))
        rs = ZQ_RSJavascriptCallFailed;
    return rs;
}

ZQ_RS defineFunctions(JSContext *cx, JS::HandleObject global)
{
    static const JSFunctionSpec functions[] = {
        JS_FN("trace", ZQ_JS_NATIVE(globalTrace), 1, 0),          JS_FN("url_encode", ZQ_JS_NATIVE(urlEncode), 1, 0),
        JS_FN("entity_encode", ZQ_JS_NATIVE(entityEncode), 1, 0), JS_FN("wml_encode", ZQ_JS_NATIVE(wmlEncode), 1, 0),
        JS_FN("byte_encode", ZQ_JS_NATIVE(byteEncode), 2, 0),     JS_FS_END};
    return JS_DefineFunctions(cx, global, functions) ? ZQ_RSNoError : ZQ_RSJavascriptCallFailed;
}

ZQ_RS defineScopes(JSContext *cx)
{
    // A zero handle and a null cursor start the walk, and each call moves both on. A result other
    // than ZQ_RSNoError ends the loop and counts as the end of the list, so having no scripts is a
    // success.
    ZQ_Res_Handle handle{0, 0};
    void *payload = nullptr, *next = nullptr;
    for (ZQ_RS rs = ZQ_Res_Walk(ZQ_JS_ResTypeScript(), &handle, &payload, &next); rs == ZQ_RSNoError;
         rs = ZQ_Res_Walk(ZQ_JS_ResTypeScript(), &handle, &payload, &next)) {
        JS::RootedObject scope(cx);
        ZQ_RS defined = ZQ_JS_ScopeDefine(cx, static_cast<ZQ_JS_Script *>(payload), &scope);
        if (defined != ZQ_RSNoError)
            return defined;
    }
    return ZQ_RSNoError;
}

}  // namespace

ZQ_RS ZQ_JS_ScopeDefine(JSContext *cx, const ZQ_JS_Script *script, JS::MutableHandleObject scope)
{
    // Works on the global of the current realm, so the caller must have entered it, and
    // defineScript must have run there before.
    JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
    JS::RootedObject holder(cx, global ? scriptObject(cx, global) : nullptr);
    if (!holder)
        return ZQ_RSJavascriptCallFailed;
    JS::RootedObject obj(cx, JS_NewObject(cx, &kScriptClass));
    if (!obj)
        return ZQ_RSJavascriptCallFailed;
    // The scope keeps the script's handle, not its address, so a scope that outlives its script is
    // noticed when the handle is looked up.
    ZQ_JS_SlotsSetHandle(obj, 0, script->handle);
    JS::RootedString name(cx, JS_NewStringCopyZ(cx, script->fileName));
    if (!name || !JS_DefineProperty(cx, obj, "name", name, JSPROP_ENUMERATE) ||
        !JS_DefineFunctions(cx, obj, kScopeFuncs))
        return ZQ_RSJavascriptCallFailed;
    /* Enumerable and read-only, not permanent: compiling defines it again. */
    if (!JS_DefineProperty(cx, holder, script->fileName, obj, JSPROP_ENUMERATE | JSPROP_READONLY))
        return ZQ_RSJavascriptCallFailed;
    scope.set(obj);
    return ZQ_RSNoError;
}

// Leads from a scope object back to its script. An object of another class is refused before its
// slots are read, and *script is then left untouched, so callers must look at the result first.
ZQ_RS ZQ_JS_ScriptOfScope(JSObject *scope, ZQ_JS_Script **script)
{
    if (scope == nullptr || JS::GetClass(scope) != &kScriptClass)
        return ZQ_RSInvalidParameter;
    void *payload = nullptr;
    ZQ_RS rs = ZQ_Res_Find(ZQ_JS_ResTypeScript(), ZQ_JS_SlotsHandle(scope, 0), &payload);
    *script = static_cast<ZQ_JS_Script *>(payload);
    return rs;
}

ZQ_RS ZQ_JS_GlobalCreate(JSContext *cx, JS::MutableHandleObject out)
{
    JS::RealmOptions options;
    JS::RootedObject global(cx, JS_NewGlobalObject(cx, &kGlobalClass, nullptr, JS::FireOnNewGlobalHook, options));
    if (!global)
        return ZQ_RSJavascriptCallFailed;
    // The steps below create objects and look up the current global, so they must run inside the
    // new realm. The realm that was current before is restored on return.
    JSAutoRealm inGlobal(cx, global);
    if (!JS::InitRealmStandardClasses(cx))
        return ZQ_RSJavascriptCallFailed;
    JS::RootedObject session(cx, JS_NewObject(cx, &ZQ_JS_GlobalHelperClass));
    // Without attribute flags `session` is writable and can be deleted, but isn't enumerated.
    if (!session || !JS_DefineProperty(cx, global, "session", session, 0))
        return ZQ_RSJavascriptCallFailed;
    ZQ_RS rs = defineFunctions(cx, global);
    if (rs == ZQ_RSNoError)
        rs = definePeek(cx, global);
    if (rs == ZQ_RSNoError)
        rs = defineScript(cx, global);
    if (rs == ZQ_RSNoError)
        rs = defineScopes(cx);
    if (rs == ZQ_RSNoError)
        rs = ZQ_JS_ClassesCreate(cx, global);
    if (rs == ZQ_RSNoError && ZQ_JS_GlobalExtras)
        rs = ZQ_JS_GlobalExtras(cx, global);
    // Running out of memory is reported as a failed script call, while other codes pass unchanged.
    // The output is set only on full success, so a half-built global isn't handed out.
    if (rs != ZQ_RSNoError)
        return rs == ZQ_RSOutOfMemory ? ZQ_RSJavascriptCallFailed : rs;
    out.set(global);
    return ZQ_RSNoError;
}
