/* The class "Config": one key of the engine's configuration store. The
 * object keeps its own copy of the key path (slot 0, freed by the
 * finalizer); the key's type and value live in the store.
 *
 * Who may change the store: a script's own top-level code (run at connect,
 * outside any call) and calls whose session has a signed-on administrator.
 * Any other call reads only: it creates no key, its writes and removals
 * fail with 420046. Keys are absolute paths ("/a/b"), without empty
 * segments. */
#include <stdlib.h>
#include <string.h>

#include <string>

#include "js_native.h"
#include "zq_facade.h"
#include "zq_session.h"

namespace {

void configFinalize(JS::GCContext *, JSObject *obj) noexcept
{
    free(JS::GetMaybePtrFromReservedSlot<char>(obj, 0));
}

const JSClassOps kConfigOps = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, configFinalize, nullptr,
                               nullptr, nullptr};
const JSClass kConfigClass = {"Config", JSCLASS_HAS_RESERVED_SLOTS(1) | JSCLASS_FOREGROUND_FINALIZE, &kConfigOps,
                              nullptr, nullptr, nullptr};

/* The key of `this`; NULL for a detached Config or another object. */
const char *keyOfThis(const JS::CallArgs &args)
{
    if (!args.thisv().isObject() || JS::GetClass(&args.thisv().toObject()) != &kConfigClass)
        return nullptr;
    return JS::GetMaybePtrFromReservedSlot<char>(&args.thisv().toObject(), 0);
}

/* Whether the running code may change the store (see above). */
ZQ_RS mayChange(void)
{
    ZQ_JS_Invocation *inv = ZQ_JS_InvocationCurrent();
    if (inv == nullptr)
        return ZQ_RSNoError;
    uint8_t signedOn = 0, admin = 0;
    ZQ_RS rs = ZQ_Engine_SessionInfo(inv->sessHandle, nullptr, nullptr, nullptr, &signedOn, nullptr, &admin, nullptr);
    if (rs == ZQ_RSNoError && !(signedOn && admin))
        rs = ZQ_RSNotAuthorized;
    return rs;
}

bool wellFormed(const std::string &key)
{
    if (key.size() < 2 || key[0] != '/' || key.back() == '/' || key.find('\0') != std::string::npos)
        return false;
    return key.find("//") == std::string::npos;
}

bool configConstruct(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::string key;
    if (!ZQ_JS_Bytes(cx, args.get(0), &key) || !wellFormed(key))
        return ZQ_JS_Fail("ConfigConstructor", ZQ_RSInvalidParameter);
    JS::RootedObject obj(cx, JS_NewObjectForConstructor(cx, &kConfigClass, args));
    char *copy = obj ? strdup(key.c_str()) : nullptr;
    if (copy == nullptr)
        return false;
    JS_SetReservedSlot(obj, 0, JS::PrivateValue(copy));
    args.rval().setObject(*obj);
    int32_t type = 0;
    ZQ_Config_Value value;
    if (ZQ_Engine_ConfigGetGeneric(copy, &type, &value) || mayChange() != ZQ_RSNoError)
        return true;
    JS::RootedValue def(cx, args.get(1));
    if (args.length() < 2) {
        ZQ_Engine_ConfigAddNone(copy);
    } else if (def.isBoolean()) {
        ZQ_Engine_ConfigAddBool(copy, def.toBoolean() ? 1 : 0);
    } else if (def.isInt32()) {
        ZQ_Engine_ConfigAddInt(copy, def.toInt32());
    } else if (def.isNumber() && def.toNumber() == static_cast<double>(static_cast<int32_t>(def.toNumber()))) {
        ZQ_Engine_ConfigAddInt(copy, static_cast<int32_t>(def.toNumber()));
    } else {
        std::u16string text;
        if (!ZQ_JS_Units(cx, def, &text))
            return false;
        ZQ_Engine_ConfigAddWString(copy, reinterpret_cast<const ZQ_WCHAR *>(text.c_str()));
    }
    return true;
}

/* The members below run for a Config that is not detached (a detached
 * one reads void and ignores writes): Member(cx, args, key). */
template <bool (*Member)(JSContext *, const JS::CallArgs &, const char *)>
bool attached(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    const char *key = keyOfThis(args);
    return key == nullptr || Member(cx, args, key);
}

bool setText(JSString *s, const JS::CallArgs &args)
{
    if (!s)
        return false;
    args.rval().setString(s);
    return true;
}

bool configKey(JSContext *cx, const JS::CallArgs &args, const char *key)
{
    return setText(JS_NewStringCopyZ(cx, key), args);
}

bool configValueGet(JSContext *cx, const JS::CallArgs &args, const char *key)
{
    int32_t type = 0;
    ZQ_Config_Value value;
    if (!ZQ_Engine_ConfigGetGeneric(key, &type, &value))
        return ZQ_JS_Fail("ConfigInfoGet", ZQ_RSWrongState);
    switch (type) {
    case ZQ_CONFIG_TYPE_BOOL:
        args.rval().setBoolean(value.bool_ != 0);
        return true;
    case ZQ_CONFIG_TYPE_INT:
        args.rval().setInt32(value.integer);
        return true;
    case ZQ_CONFIG_TYPE_STRING:
        return setText(JS_NewStringCopyZ(cx, value.string ? value.string : ""), args);
    case ZQ_CONFIG_TYPE_WSTRING:
        return setText(JS_NewUCStringCopyZ(cx, value.wstring ? value.wstring : u""), args);
    default:
        return true;
    }
}

bool configValueSet(JSContext *cx, const JS::CallArgs &args, const char *key)
{
    JS::RootedValue v(cx, args.get(0));
    int32_t type = 0;
    ZQ_Config_Value value;
    if (!ZQ_Engine_ConfigGetGeneric(key, &type, &value))
        return ZQ_JS_Fail("ConfigInfoSet", ZQ_RSWrongState);
    ZQ_RS rs = mayChange();
    if (rs != ZQ_RSNoError)
        return ZQ_JS_Fail("ConfigInfoSet", rs);
    /* The typed setters copy the value (the generic one takes a block
     * of the store's heap over). */
    std::string bytes;
    std::u16string units;
    int32_t number = 0;
    switch (type) {
    case ZQ_CONFIG_TYPE_BOOL:
        ZQ_Engine_ConfigSetBool(key, JS::ToBoolean(v) ? 1 : 0);
        return true;
    case ZQ_CONFIG_TYPE_INT:
        if (!JS::ToInt32(cx, v, &number))
            return ZQ_JS_Fail("ConfigInfoSet", ZQ_RSJavascriptCallFailed);
        ZQ_Engine_ConfigSetInt(key, number);
        return true;
    case ZQ_CONFIG_TYPE_STRING:
        if (!ZQ_JS_Bytes(cx, v, &bytes))
            return ZQ_JS_Fail("ConfigInfoSet", ZQ_RSJavascriptCallFailed);
        ZQ_Engine_ConfigSetString(key, bytes.c_str());
        return true;
    case ZQ_CONFIG_TYPE_WSTRING:
        if (!ZQ_JS_Units(cx, v, &units))
            return ZQ_JS_Fail("ConfigInfoSet", ZQ_RSJavascriptCallFailed);
        ZQ_Engine_ConfigSetWString(key, reinterpret_cast<const ZQ_WCHAR *>(units.c_str()));
        return true;
    default:
        return true; /* a key without value ignores writes */
    }
}

bool configRemove(JSContext *, const JS::CallArgs &args, const char *key)
{
    ZQ_RS rs = mayChange();
    if (rs != ZQ_RSNoError)
        return ZQ_JS_Fail("ConfigRemove", rs);
    ZQ_Engine_ConfigRemove(key);
    JS_SetReservedSlot(&args.thisv().toObject(), 0, JS::UndefinedValue());
    free(const_cast<char *>(key));
    return true;
}

const JSPropertySpec kProperties[] = {JS_PSG("key", ZQ_JS_NATIVE(attached<configKey>), ZQ_JS_ATTRS),
                                      JS_PSGS("value", ZQ_JS_NATIVE(attached<configValueGet>),
                                              ZQ_JS_NATIVE(attached<configValueSet>), ZQ_JS_ATTRS),
                                      JS_PS_END};
const JSFunctionSpec kFunctions[] = {JS_FN("remove", ZQ_JS_NATIVE(attached<configRemove>), 0, 0), JS_FS_END};

}  // namespace

ZQ_RS ZQ_JS_ConfigClassCreate(JSContext *cx, JS::HandleObject global)
{
    ZQ_JS_ClassDef def{};
    def.kind = "config";
    def.clasp = &kConfigClass;
    def.constructor = ZQ_JS_NATIVE(configConstruct);
    def.nargs = 1;
    def.ps = kProperties;
    def.fs = kFunctions;
    return ZQ_JS_ClassCreate(cx, global, def);
}
