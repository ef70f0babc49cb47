/* The class "Manual": a named set of help topics, plain properties of the
 * object. Every Manual is listed in the container `Manuals` of the global
 * object under its name; a later Manual of the same name replaces it. */
#include <string>

#include "js_native.h"

namespace {

// The address of this object is the type test of topic_add and topic_find. It has no reserved
// slots and no finalizer, so a Manual holds nothing native to release.
const JSClass kManualClass = {"Manual", 0, JS_NULL_CLASS_OPS, nullptr, nullptr, nullptr};

bool manualConstruct(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    std::u16string name;
    if (!ZQ_JS_Units(cx, args.get(0), &name))
        return ZQ_JS_Fail("ManualConstructor", ZQ_RSInvalidParameter);
    JS::RootedObject obj(cx, JS_NewObjectForConstructor(cx, &kManualClass, args));
    JS::RootedObject global(cx, ZQ_JS_Global());
    JS::RootedValue manuals(cx);
    // The container is looked up on every construction, so a script that overwrote Manuals with a
    // non-object makes the constructor fail.
    if (!obj || !JS_GetProperty(cx, global, "Manuals", &manuals) || !manuals.isObject())
        return ZQ_JS_Fail("ManualConstructor", ZQ_RSJavascriptCallFailed);
    JS::RootedObject container(cx, &manuals.toObject());
    // Being listed keeps the Manual alive after the script drops its own reference. The length is
    // passed, so a name with a zero unit inside is kept whole.
    if (!JS_DefineUCProperty(cx, container, name.data(), name.size(), obj, JSPROP_ENUMERATE))
        return false;
    args.rval().setObject(*obj);
    return true;
}

bool manualTopicAdd(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    // A script can borrow this function through call(); without the test the topic would be
    // written to an unrelated object.
    if (!args.thisv().isObject() || JS::GetClass(&args.thisv().toObject()) != &kManualClass)
        return ZQ_JS_Fail("ManualTopicAdd", ZQ_RSWrongState);
    JS::RootedObject obj(cx, &args.thisv().toObject());
    // A missing second argument reads as undefined: topic_add("x") still defines x, with the value
    // undefined.
    JS::RootedValue value(cx, args.get(1));
    std::u16string name;
    if (!ZQ_JS_Units(cx, args.get(0), &name))
        return ZQ_JS_Fail("ManualTopicAdd", ZQ_RSInvalidParameter);
    return JS_DefineUCProperty(cx, obj, name.data(), name.size(), value, JSPROP_ENUMERATE);
}

bool manualTopicFind(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    if (!args.thisv().isObject() || JS::GetClass(&args.thisv().toObject()) != &kManualClass)
        return ZQ_JS_Fail("ManualTopicFind", ZQ_RSWrongState);
    JS::RootedObject obj(cx, &args.thisv().toObject());
    std::u16string name;
    if (!ZQ_JS_Units(cx, args.get(0), &name))
        return ZQ_JS_Fail("ManualTopicFind", ZQ_RSInvalidParameter);
    JS::RootedString key(cx, JS_NewUCStringCopyN(cx, name.data(), name.size()));
    JS::RootedId id(cx);
    bool has = false;
    // The own-property test comes first because a plain get also searches the prototype chain and
    // could return an inherited function for a topic never added.
    if (!key || !JS_StringToId(cx, key, &id) || !JS_HasOwnPropertyById(cx, obj, id, &has))
        return false;
    // For an absent topic has is false, so the call succeeds without a get and returns the
    // undefined set above.
    return !has || JS_GetPropertyById(cx, obj, id, args.rval());
}

const JSFunctionSpec kFunctions[] = {JS_FN("topic_add", ZQ_JS_NATIVE(manualTopicAdd), 2, 0),
                                     JS_FN("topic_find", ZQ_JS_NATIVE(manualTopicFind), 1, 0), JS_FS_END};

}  // namespace

ZQ_RS ZQ_JS_ManualClassCreate(JSContext *cx, JS::HandleObject global)
{
    ZQ_JS_ClassDef def{};
    def.kind = "manual";
    def.clasp = &kManualClass;
    def.constructor = ZQ_JS_NATIVE(manualConstruct);
    def.nargs = 1;
    def.fs = kFunctions;
    JS::RootedObject manuals(cx);
    ZQ_RS rs = ZQ_JS_ClassCreate(cx, global, def);
    // The constructor fails without this container, so a class without it is reported as a failed
    // creation.
    if (rs == ZQ_RSNoError)
        rs = ZQ_JS_GlobalObject(cx, global, "Manuals", &manuals);
    return rs;
}
