/* The class "Phone": a telephone number analysed with the engine's prefix
 * table. The results are read-only properties of the object, each defined
 * only when the analysis gave it; a number that cannot be analysed keeps
 * only origin. */
#include <string>

#include "js_native.h"
#include "zq_facade.h"

namespace {

const JSClass kPhoneClass = {"Phone", 0, JS_NULL_CLASS_OPS, nullptr, nullptr, nullptr};

// Scripts can neither assign, redefine nor delete a property made with these attributes; the
// constants on the constructor use them too.
constexpr unsigned kFixed = JSPROP_ENUMERATE | JSPROP_READONLY | JSPROP_PERMANENT;

bool defineText(JSContext *cx, JS::HandleObject obj, const char *name, const char *text)
{
    // A null text counts as success, so the chain of definitions in phoneConstruct goes on to the
    // next result.
    if (text == nullptr)
        return true;
    JS::RootedString s(cx, JS_NewStringCopyZ(cx, text));
    return s && JS_DefineProperty(cx, obj, name, s, kFixed);
}

bool defineUnits(JSContext *cx, JS::HandleObject obj, const char *name, const ZQ_WCHAR *text)
{
    if (text == nullptr)
        return true;
    JS::RootedString s(cx, JS_NewUCStringCopyZ(cx, reinterpret_cast<const char16_t *>(text)));
    return s && JS_DefineProperty(cx, obj, name, s, kFixed);
}

bool phoneConstruct(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::string number;
    // 5 is INTERNATIONAL (1) plus PLUS (4). It stays in force when the second argument is missing
    // or undefined, while null converts to 0.
    int32_t flags = 5;
    if (!ZQ_JS_Bytes(cx, args.get(0), &number) ||
        (args.length() > 1 && !args[1].isUndefined() && !JS::ToInt32(cx, args[1], &flags)))
        return ZQ_JS_Fail("PhoneConstructor", ZQ_RSInvalidParameter);
    JS::RootedObject obj(cx, JS_NewObjectForConstructor(cx, &kPhoneClass, args));
    // The argument is stored as it was passed, not as the converted bytes: new Phone(123) has the
    // number 123 as its origin.
    if (!obj || !JS_DefineProperty(cx, obj, "origin", args.get(0), kFixed))
        return false;
    // Set before the analysis, so that the early return below still hands out the object, with
    // origin alone.
    args.rval().setObject(*obj);
    const char *dial = nullptr, *countryCode = nullptr, *areaCode = nullptr, *local = nullptr;
    const ZQ_WCHAR *country = nullptr, *area = nullptr;
    // c_str() ends at the first zero byte, so a number containing one would be analysed by its
    // front part alone; it is treated as not analysable instead.
    if (number.find('\0') != std::string::npos ||
        ZQ_Engine_PrefixAnalyze(static_cast<uint32_t>(flags), number.c_str(), &dial, &countryCode, &country,
                                &areaCode, &area, &local) != ZQ_RSNoError)
        return true;
    return defineText(cx, obj, "number", dial) && defineText(cx, obj, "country_code", countryCode) &&
           defineUnits(cx, obj, "country", country) && defineText(cx, obj, "area_code", areaCode) &&
           defineUnits(cx, obj, "area", area) && defineText(cx, obj, "local", local);
}

bool phoneToString(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    if (!args.thisv().isObject())
        return true;
    JS::RootedObject obj(cx, &args.thisv().toObject());
    bool has = false;
    // The class of this is not tested: any object with an own number property gives that value. A
    // Phone whose analysis failed has none, so the result stays undefined and String(phone) reads
    // "undefined".
    if (!JS_HasOwnProperty(cx, obj, "number", &has))
        return false;
    return !has || JS_GetProperty(cx, obj, "number", args.rval());
}

const JSFunctionSpec kFunctions[] = {JS_FN("toString", ZQ_JS_NATIVE(phoneToString), 0, 0), JS_FS_END};

}  // namespace

ZQ_RS ZQ_JS_PhoneClassCreate(JSContext *cx, JS::HandleObject global)
{
    ZQ_JS_ClassDef def{};
    def.kind = "phone";
    def.clasp = &kPhoneClass;
    def.constructor = ZQ_JS_NATIVE(phoneConstruct);
    def.nargs = 1;
    def.fs = kFunctions;
    ZQ_RS rs = ZQ_JS_ClassCreate(cx, global, def);
    // The constants belong on the constructor, which is reached through the prototype; a null
    // prototype leaves ctor null, and the loop turns that into a failure.
    JS::RootedObject proto(cx, ZQ_JS_ClassPrototype("Phone"));
    JS::RootedObject ctor(cx, proto ? JS_GetConstructor(cx, proto) : nullptr);
    const struct {
        const char *name;
        int32_t value;
    } constants[] = {{"INTERNATIONAL", 1}, {"NATIONAL", 2}, {"PLUS", 4}, {"NOMARKUP", 8}};
    // Testing rs first keeps an earlier error status and skips the remaining constants after a
    // failure.
    for (const auto &c : constants)
        if (rs == ZQ_RSNoError && (!ctor || !JS_DefineProperty(cx, ctor, c.name, c.value, kFixed)))
            rs = ZQ_RSJavascriptCallFailed;
    return rs;
}
