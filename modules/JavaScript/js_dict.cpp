/* The class "Dict": the module's dictionary texts (owner 14) in one
 * language. A Dict is a proxy over an object of the class that keeps its
 * own copy of the language code (slot 0, freed by the finalizer): integer
 * property names read and register texts, other names are plain
 * properties of the object. */
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include <js/Proxy.h>

#include "js_native.h"
#include "zq_facade.h"

namespace {

/* Most languages and compose parameters taken. */
constexpr uint32_t kLanguagesMax = 32;
// Unsigned like args.length(), since std::min needs both arguments of one type.
constexpr unsigned kParamsMax = 9;

void dictFinalize(JS::GCContext *, JSObject *obj) noexcept
{
    // The slot is still unset when construction failed before storing the copy; the pointer is
    // then NULL, which free() accepts.
    free(JS::GetMaybePtrFromReservedSlot<char>(obj, 0));
}

const JSClassOps kDictOps = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, dictFinalize, nullptr,
                             nullptr, nullptr};
const JSClass kDictClass = {"Dict", JSCLASS_HAS_RESERVED_SLOTS(1) | JSCLASS_FOREGROUND_FINALIZE, &kDictOps, nullptr,
                            nullptr, nullptr};

/* The Dict object behind a value (the proxy's target); NULL otherwise. */
JSObject *dictOf(const JS::Value &v)
{
    if (!v.isObject())
        return nullptr;
    JSObject *obj = &v.toObject();
    // A method called on a Dict has the proxy as its "this", while the handler functions are given
    // the target itself; both end at the same object.
    if (js::IsProxy(obj))
        obj = js::GetProxyTargetObject(obj);
    // The class check turns away proxies over other objects, and a revoked proxy has no target at
    // all.
    return obj && JS::GetClass(obj) == &kDictClass ? obj : nullptr;
}

// The pointer is borrowed from the slot and is good only while the Dict object lives.
const char *languageOf(JSObject *dict)
{
    return dict ? JS::GetMaybePtrFromReservedSlot<char>(dict, 0) : nullptr;
}

/* The string id a property name stands for; false for other names. */
bool indexOf(JSContext *cx, JS::HandleValue name, uint32_t *id)
{
    if (name.isInt32() && name.toInt32() >= 0) {
        *id = static_cast<uint32_t>(name.toInt32());
        return true;
    }
    std::string text;
    // Proxy handlers get property names as strings or symbols, so dict[5] arrives as "5". Nine
    // digits at most, 999999999, fit 32 bits; a longer number is treated as a plain name.
    if (!name.isString() || !ZQ_JS_Bytes(cx, name, &text) || text.empty() || text.size() > 9)
        return false;
    for (char c : text)
        if (c < '0' || c > '9')
            return false;
    // "05" and "5" are different property names, so only the form without leading zeros is an id;
    // "0" itself passes.
    if (text.size() > 1 && text[0] == '0')
        return false;
    *id = static_cast<uint32_t>(strtoul(text.c_str(), nullptr, 10));
    return true;
}

/* The handler's get(target, name, receiver). */
bool dictGet(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    JSObject *dict = dictOf(args.get(0));
    if (dict == nullptr)
        return true;
    JS::RootedObject target(cx, dict);
    JS::RootedValue name(cx, args.get(1));
    uint32_t id = 0;
    // Methods and the language getter are reached this way too: "compose" is no number, so it is
    // looked up on the target and its prototypes.
    if (!indexOf(cx, name, &id)) {
        JS::RootedId key(cx);
        return JS_ValueToId(cx, name, &key) && JS_GetPropertyById(cx, target, key, args.rval());
    }
    const char *language = languageOf(dict);
    const ZQ_WCHAR *text = language ? ZQ_Engine_LangStringGet(language, ZQ_JS_LANG_OWNER, id) : nullptr;
    // An id without a text reads as undefined, not as an error.
    if (text == nullptr)
        return true;
    JSString *s = JS_NewUCStringCopyZ(cx, reinterpret_cast<const char16_t *>(text));
    if (!s)
        return false;
    args.rval().setString(s);
    return true;
}

/* The handler's set(target, name, value, receiver). */
bool dictSet(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    // A set handler that answers false makes strict-mode script throw a TypeError, so true is the
    // answer from the start; real failures leave by returning false from the native function.
    args.rval().setBoolean(true);
    JSObject *dict = dictOf(args.get(0));
    if (dict == nullptr)
        return true;
    JS::RootedObject target(cx, dict);
    JS::RootedValue name(cx, args.get(1)), value(cx, args.get(2));
    uint32_t id = 0;
    if (!indexOf(cx, name, &id)) {
        JS::RootedId key(cx);
        // The value is stored on the target, where dictGet looks for the same name.
        return JS_ValueToId(cx, name, &key) && JS_SetPropertyById(cx, target, key, value);
    }
    const char *language = languageOf(dict);
    std::u16string text;
    if (language == nullptr || !ZQ_JS_Units(cx, value, &text))
        return ZQ_JS_Fail("DictSetter", ZQ_RSJavascriptCallFailed);
    ZQ_RS rs = ZQ_Engine_LangDefaultString(language, ZQ_JS_LANG_OWNER, id,
                                           reinterpret_cast<const ZQ_WCHAR *>(text.c_str()));
    return rs == ZQ_RSNoError || ZQ_JS_Fail("DictSetter", rs);
}

// Builds the target with its language, a handler with get and set, and then a Proxy over both,
// made by calling the global's own constructor as a script would.
bool dictConstruct(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::string language;
    // The copy below is a C string, so a code with a NUL inside would be cut short; it is refused
    // instead.
    if (!ZQ_JS_Bytes(cx, args.get(0), &language) || language.find('\0') != std::string::npos)
        return ZQ_JS_Fail("DictConstructor", ZQ_RSInvalidParameter);
    JS::RootedObject target(cx, JS_NewObjectForConstructor(cx, &kDictClass, args));
    char *copy = target ? strdup(language.c_str()) : nullptr;
    if (copy == nullptr)
        return false;
    // From here the finalizer owns the copy, so the later failure returns must not free it.
    JS_SetReservedSlot(target, 0, JS::PrivateValue(copy));
    JS::RootedObject handler(cx, JS_NewPlainObject(cx));
    if (!handler || !JS_DefineFunction(cx, handler, "get", ZQ_JS_NATIVE(dictGet), 3, 0) ||
        !JS_DefineFunction(cx, handler, "set", ZQ_JS_NATIVE(dictSet), 4, 0))
        return false;
    JS::RootedObject global(cx, ZQ_JS_Global());
    JS::RootedValue proxyCtor(cx);
    if (!JS_GetProperty(cx, global, "Proxy", &proxyCtor))
        return false;
    JS::RootedValueArray<2> ctorArgs(cx);
    ctorArgs[0].setObject(*target);
    ctorArgs[1].setObject(*handler);
    JS::RootedObject proxy(cx);
    if (!JS::Construct(cx, proxyCtor, ctorArgs, &proxy))
        return false;
    // The script gets the proxy; with the bare target, integer names would bypass dictGet and
    // dictSet.
    args.rval().setObject(*proxy);
    return true;
}

bool dictLanguage(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    const char *language = languageOf(dictOf(args.thisv()));
    if (language == nullptr)
        return true;
    JSString *s = JS_NewStringCopyZ(cx, language);
    if (!s)
        return false;
    args.rval().setString(s);
    return true;
}

/* c(id, ...) and compose(id, ...): up to nine parameters. */
bool dictCompose(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    // The code stays valid while the parameters are converted, though that may run script and
    // collect garbage: the call's arguments hold "this", which holds the target.
    const char *language = languageOf(dictOf(args.thisv()));
    if (language == nullptr)
        return ZQ_JS_Fail("DictCompose", ZQ_RSWrongState);
    int32_t id = 0;
    if (!JS::ToInt32(cx, args.get(0), &id))
        return ZQ_JS_Fail("DictCompose", ZQ_RSInvalidParameter);
    // The test for more than one argument comes first because the length is unsigned: 0 - 1 would
    // wrap to a huge count. With 12 arguments, 11 follow the id and the first nine are used.
    const unsigned count = args.length() > 1 ? std::min(args.length() - 1, kParamsMax) : 0;
    // Sized once and never grown: params points into these strings, and moving them would leave
    // its pointers dangling.
    std::vector<std::u16string> texts(count);
    std::vector<const ZQ_WCHAR *> params(count);
    for (unsigned i = 0; i < count; i++) {
        if (!ZQ_JS_Units(cx, args[i + 1], &texts[i]))
            return ZQ_JS_Fail("DictCompose", ZQ_RSInvalidParameter);
        params[i] = reinterpret_cast<const ZQ_WCHAR *>(texts[i].c_str());
    }
    // A negative id wraps in the cast: -1 becomes 4294967295.
    ZQ_WCHAR *text = ZQ_Engine_LangStringComposeN(language, ZQ_JS_LANG_OWNER, static_cast<uint32_t>(id), count,
                                                  params.data());
    if (text == nullptr)
        return true;
    JSString *s = JS_NewUCStringCopyZ(cx, reinterpret_cast<const char16_t *>(text));
    // The script string has its own copy by now, and freeing before the check covers the failure
    // path as well.
    ZQ_Engine_LangStringFree(text);
    if (!s)
        return false;
    args.rval().setString(s);
    return true;
}

bool dictLanguages(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    // One entry more than is used, zeroed at the start.
    const char *languages[kLanguagesMax + 1] = {};
    ZQ_RS rs = ZQ_Engine_LangAvailable(kLanguagesMax + 1, languages);
    if (rs != ZQ_RSNoError)
        return ZQ_JS_Fail("DictLanguages", rs);
    uint32_t count = 0;
    // The list ends at its first NULL, or at 32 languages when none comes before.
    while (count < kLanguagesMax && languages[count])
        count++;
    if (!ZQ_JS_StringArray(cx, count, languages, args.rval()))
        return ZQ_JS_Fail("DictLanguages", ZQ_RSJavascriptCallFailed);
    return true;
}

const JSPropertySpec kProperties[] = {JS_PSG("language", ZQ_JS_NATIVE(dictLanguage), ZQ_JS_ATTRS), JS_PS_END};
const JSFunctionSpec kFunctions[] = {JS_FN("c", ZQ_JS_NATIVE(dictCompose), 1, 0),
                                     JS_FN("compose", ZQ_JS_NATIVE(dictCompose), 1, 0),
                                     JS_FN("languages", ZQ_JS_NATIVE(dictLanguages), 0, 0), JS_FS_END};
// The same function is on the class and on its objects; it reads no "this", so it works without a
// Dict.
const JSFunctionSpec kClassFunctions[] = {JS_FN("languages", ZQ_JS_NATIVE(dictLanguages), 0, 0), JS_FS_END};

}  // namespace

ZQ_RS ZQ_JS_DictClassCreate(JSContext *cx, JS::HandleObject global)
{
    ZQ_JS_ClassDef def{};
    def.kind = "dict";
    def.clasp = &kDictClass;
    def.constructor = ZQ_JS_NATIVE(dictConstruct);
    def.nargs = 1;
    def.ps = kProperties;
    def.fs = kFunctions;
    def.static_fs = kClassFunctions;
    return ZQ_JS_ClassCreate(cx, global, def);
}
