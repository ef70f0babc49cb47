/* The class framework: the shared property names, the helper objects of
 * class "Global", the creation of a class with its prototype parent, the
 * Exception class and the fixed order in which the classes are made. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>

#include "js_native.h"
#include "zq_status.h"

namespace {

// Sets up the script classes on a global object and keeps their prototypes for native code.
// ZQ_JS_ClassesCreate makes Exception first, then walks kMemberless in order; a name that also
// stands in kOwnClasses goes to that entry's creation function, another one becomes a shell built
// by detachedConstruct. ZQ_JS_ClassCreate makes a parent object, hangs the class below it and
// stores the prototype in the map behind prototypes(). ZQ_JS_ClassPrototype reads that map, so it
// finds a class only after its creation and before ZQ_JS_ClassesForget.
const char *const kPropertyNames[ZQ_JS_PROPERTY_NAMES] = {
    "address", "administrator", "account_type", "category", "class", "response_code", "comment", "event_types",
    "failed_logons", "file", "file_name", "function", "inactive", "instance", "item", "local_address", "last_logon",
    "length", "last_name", "local_port", "method", "mime_type", "middle_name", "response_message", "name", "sends",
    "originator", "password", "path", "port_domain", "port", "proxy_port", "proxy_protocol", "prefix", "receives",
    "remote_address", "real_name", "requests", "remote_port", "script", "search", "start", "subject", "time", "title",
    "type", "url", "user", "value", "full_name", "identifier", "commands", "notifies", "secs", "microsecs",
    "message_id", "binary", "size", "duration", "rule_type", "action", "delay", "times", "to_acct_type",
    "to_acct_addr", "contact", "when", "boundary", "charset", "encoding", "unicode", "originator_name", "session_id",
    "language", "charset", "markup", "due_secs", "due_microsecs", "due_time", "is_due", "address_type",
    "originator_type", "has_parts", "part_name", "disposition", "contacts_only", "key", "file_object", "signals",
    "message_only", "profile", "profile_object", "account", "rule", "account", "level", "count", "incidents",
    "status", "listens", "speaks", "system_only"};

/* Helper objects keep their text (slot 0, an owned C string) and a number
 * (slot 1). */
enum { kSlotText, kSlotNumber, kHelperSlots };

void finalizeGlobal(JS::GCContext *, JSObject *obj) noexcept
{
    // The slot is still undefined when strdup failed in ZQ_JS_GlobalObject; the "maybe" getter
    // then gives null and there is nothing to free.
    char *text = static_cast<char *>(JS::GetMaybePtrFromReservedSlot<char>(obj, kSlotText));
    if (text) {
        ZQ_TRACE_INFO(ZQ_JS_TRACE, "FinalizeGlobal: %s", text);
        free(text);
    }
}

// The entries are positional: the finaliser must stay in the seventh place.
const JSClassOps kHelperOps = {nullptr, nullptr, nullptr, nullptr, nullptr,
                               nullptr, finalizeGlobal, nullptr, nullptr, nullptr};

/* The prototypes kept for creating objects later. */
std::map<std::string, std::unique_ptr<JS::PersistentRootedObject>> &prototypes()
{
    // One map serves the whole process, keyed by class name, so creating a class again under the
    // same name replaces its entry. The persistent roots keep the prototypes alive, and up to date
    // when the collector moves them, until the map is cleared.
    static std::map<std::string, std::unique_ptr<JS::PersistentRootedObject>> kept;
    return kept;
}

/* ---- Exception ---- */

bool defineText(JSContext *cx, JS::HandleObject obj, const char *name, const char *text, unsigned attrs)
{
    // A failed allocation leaves s null, and the && then skips the definition and reports failure.
    JS::RootedString s(cx, JS_NewStringCopyZ(cx, text));
    return s && JS_DefineProperty(cx, obj, name, s, attrs);
}

const JSClass kExceptionClass = {"Exception", 0, JS_NULL_CLASS_OPS, nullptr, nullptr, nullptr};

// Called without "new" it returns undefined and throws nothing. With "new" it yields an object
// whose message and name are plain enumerable properties, so the class needs no slots and no
// finaliser.
bool exceptionConstruct(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    if (!args.isConstructing()) {
        args.rval().setUndefined();
        return true;
    }
    // A missing argument reads as undefined, so "new Exception()" gets the message "undefined".
    // The conversion can run script code and throw; returning false passes that exception on.
    JS::RootedString message(cx, JS::ToString(cx, args.get(0)));
    if (!message)
        return false;
    JS::RootedObject obj(cx, JS_NewObjectForConstructor(cx, &kExceptionClass, args));
    if (!obj || !JS_DefineProperty(cx, obj, "message", message, JSPROP_ENUMERATE) ||
        !defineText(cx, obj, "name", "Exception", JSPROP_ENUMERATE))
        return false;
    args.rval().setObject(*obj);
    return true;
}

// Builds the chain Exception.prototype, then a plain parent object, then Error.prototype, so
// "instanceof Error" holds for an Exception. It does by hand what ZQ_JS_ClassCreate does for other
// classes, because the parent here must inherit from Error.prototype.
ZQ_RS exceptionCreate(JSContext *cx, JS::HandleObject global)
{
    JS::RootedObject errorProto(cx);
    if (!JS_GetClassPrototype(cx, JSProto_Error, &errorProto))
        return ZQ_RSJavascriptCallFailed;
    JS::RootedObject parent(cx, JS_NewObjectWithGivenProto(cx, nullptr, errorProto));
    if (!parent || !JS_DefineProperty(cx, global, "exception_parent_proto", parent, 0))
        return ZQ_RSJavascriptCallFailed;
    // The 1 is the constructor's "length" as scripts see it, for the message argument.
    JS::RootedObject proto(cx, JS_InitClass(cx, global, parent, &kExceptionClass, ZQ_JS_NATIVE(exceptionConstruct),
                                            1, nullptr, nullptr, nullptr, nullptr));
    if (!proto)
        return ZQ_RSJavascriptCallFailed;
    prototypes()["Exception"] = std::make_unique<JS::PersistentRootedObject>(cx, proto);
    return ZQ_RSNoError;
}

/* ---- The classes whose members come with their own files ---- */

/* Objects of a class without members yet: detached (no record). */
bool detachedConstruct(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const JSClass *clasp = nullptr;
    // One native serves all shell classes, so it has to learn from the called constructor which
    // class is meant: its "prototype" property leads to an object whose JSClass is the one to
    // instantiate.
    JS::RootedObject callee(cx, &args.callee());
    JS::RootedValue protoValue(cx);
    if (!JS_GetProperty(cx, callee, "prototype", &protoValue) || !protoValue.isObject())
        return false;
    clasp = JS::GetClass(&protoValue.toObject());
    JS::RootedObject obj(cx, JS_NewObjectForConstructor(cx, clasp, args));
    if (!obj)
        return false;
    args.rval().setObject(*obj);
    return true;
}

// The two slots have room for one handle, a half in each. detachedConstruct leaves them undefined,
// so ZQ_JS_SlotsHandle(obj, 0) gives {0, 0} for such an object.
#define ZQ_JS_MEMBERLESS(cname) \
    {cname, JSCLASS_HAS_RESERVED_SLOTS(2) | JSCLASS_FOREGROUND_FINALIZE, JS_NULL_CLASS_OPS, nullptr, nullptr, nullptr}

// The order here is the order of creation, also for the classes in kOwnClasses. The script engine
// keeps pointers to these entries, so the array has to live as long as the objects do.
const JSClass kMemberless[] = {
    ZQ_JS_MEMBERLESS("Config"),       ZQ_JS_MEMBERLESS("Dict"),          ZQ_JS_MEMBERLESS("Phone"),
    ZQ_JS_MEMBERLESS("Comm"),         ZQ_JS_MEMBERLESS("Modem"),         ZQ_JS_MEMBERLESS("SMS"),
    ZQ_JS_MEMBERLESS("Info"),         ZQ_JS_MEMBERLESS("Item"),          ZQ_JS_MEMBERLESS("HTTPHandler"),
    ZQ_JS_MEMBERLESS("ErrorHandler"), ZQ_JS_MEMBERLESS("EventHandler"),  ZQ_JS_MEMBERLESS("QueueWorker"),
    ZQ_JS_MEMBERLESS("User"),         ZQ_JS_MEMBERLESS("Device"),        ZQ_JS_MEMBERLESS("Session"),
    ZQ_JS_MEMBERLESS("HTTP"),         ZQ_JS_MEMBERLESS("HTTPRequest"),   ZQ_JS_MEMBERLESS("HTTPResponse"),
    ZQ_JS_MEMBERLESS("Command"),      ZQ_JS_MEMBERLESS("Event"),         ZQ_JS_MEMBERLESS("Contact"),
    ZQ_JS_MEMBERLESS("Account"),      ZQ_JS_MEMBERLESS("AccountType"),   ZQ_JS_MEMBERLESS("Address"),
    ZQ_JS_MEMBERLESS("AddressType"),  ZQ_JS_MEMBERLESS("Journal"),       ZQ_JS_MEMBERLESS("Queue"),
    ZQ_JS_MEMBERLESS("File"),         ZQ_JS_MEMBERLESS("Rule"),          ZQ_JS_MEMBERLESS("Profile"),
    ZQ_JS_MEMBERLESS("Exporter"),     ZQ_JS_MEMBERLESS("Importer"),      ZQ_JS_MEMBERLESS("Manual"),
};

/* The kinds of their prototype parents, in the same order. */
const char *const kMemberlessKinds[] = {
    "config", "dict",  "phone",   "comm",     "modem",       "sms",     "info",        "item",    "httphandler",
    "errorhandler", "eventhandler", "queueworker", "user", "device", "session", "http", "httprequest",
    "httpresponse", "command", "event", "contact", "account", "accounttype", "address", "addresstype", "journal",
    "queue", "file", "rule", "profile", "export", "import", "manual"};

/* The classes that have members: made by their own creation functions in
 * place of the shell of the same name. */
const struct {
    // Compared with strcmp against the names in kMemberless: an entry without an exact match there
    // is never called. The position in this table has no effect; Config stands far down but is
    // created first after Exception.
    const char *name;
    ZQ_RS (*create)(JSContext *, JS::HandleObject);
} kOwnClasses[] = {
    {"Info", ZQ_JS_InfoClassCreate},
    {"Item", ZQ_JS_ItemClassCreate},
    {"User", ZQ_JS_UserClassCreate},
    {"Session", ZQ_JS_SessionClassCreate},
    {"HTTP", ZQ_JS_HTTPClassCreate},
    {"HTTPRequest", ZQ_JS_HTTPRequestClassCreate},
    {"HTTPResponse", ZQ_JS_HTTPResponseClassCreate},
    {"HTTPHandler", ZQ_JS_HTTPHandlerClassCreate},
    {"ErrorHandler", ZQ_JS_ErrorHandlerClassCreate},
    {"File", ZQ_JS_FileClassCreate},
    {"EventHandler", ZQ_JS_EventHandlerClassCreate},
    {"QueueWorker", ZQ_JS_QueueWorkerClassCreate},
    {"Event", ZQ_JS_EventClassCreate},
    {"Account", ZQ_JS_AccountClassCreate},
    {"Journal", ZQ_JS_JournalClassCreate},
    {"Queue", ZQ_JS_QueueClassCreate},
    {"Contact", ZQ_JS_ContactClassCreate},
    {"Device", ZQ_JS_DeviceClassCreate},
    {"AccountType", ZQ_JS_AccountTypeClassCreate},
    {"Address", ZQ_JS_AddressClassCreate},
    {"AddressType", ZQ_JS_AddressTypeClassCreate},
    {"Config", ZQ_JS_ConfigClassCreate},
    {"Dict", ZQ_JS_DictClassCreate},
    {"Phone", ZQ_JS_PhoneClassCreate},
    {"Comm", ZQ_JS_CommClassCreate},
    {"Modem", ZQ_JS_ModemClassCreate},
    {"SMS", ZQ_JS_SMSClassCreate},
    {"Manual", ZQ_JS_ManualClassCreate},
    {"Command", ZQ_JS_CommandClassCreate},
    {"Exporter", ZQ_JS_ExporterClassCreate},
    {"Importer", ZQ_JS_ImporterClassCreate},
    {"Rule", ZQ_JS_RuleClassCreate},
    {"Profile", ZQ_JS_ProfileClassCreate},
};

// Only the counts are compared. Two swapped kinds would still compile and give both classes the
// wrong parent name, so a new class must be inserted at the same index in both arrays.
static_assert(sizeof kMemberless / sizeof kMemberless[0] == sizeof kMemberlessKinds / sizeof kMemberlessKinds[0],
              "one kind per class");

}  // namespace

const JSClass ZQ_JS_GlobalHelperClass = {
    "Global", JSCLASS_HAS_RESERVED_SLOTS(kHelperSlots) | JSCLASS_FOREGROUND_FINALIZE, &kHelperOps, nullptr, nullptr, nullptr};

// An id is an index into kPropertyNames. Any other value, such as -1, gives "<unknown id -1>" in a
// static buffer, whose text holds only until the next unknown id. The caller never frees the
// result.
const char *ZQ_JS_PropertyName(int id)
{
    static char unknown[32];
    if (id >= 0 && id < ZQ_JS_PROPERTY_NAMES)
        return kPropertyNames[id];
    snprintf(unknown, sizeof unknown, "<unknown id %d>", id);
    return unknown;
}

// Takes the slots first and first + 1, which the object's class must have reserved. Each half is
// stored as an int32 with the same bits: 0xFFFFFFFF is kept as -1 and ZQ_JS_SlotsHandle casts it
// back.
void ZQ_JS_SlotsSetHandle(JSObject *obj, uint32_t first, ZQ_Res_Handle handle)
{
    JS_SetReservedSlot(obj, first, JS::Int32Value(static_cast<int32_t>(handle.l1)));
    JS_SetReservedSlot(obj, first + 1, JS::Int32Value(static_cast<int32_t>(handle.l2)));
}

ZQ_Res_Handle ZQ_JS_SlotsHandle(JSObject *obj, uint32_t first)
{
    const JS::Value &a = JS::GetReservedSlot(obj, first);
    const JS::Value &b = JS::GetReservedSlot(obj, first + 1);
    // Slots never set, or reset to undefined, read as the handle {0, 0}.
    if (!a.isInt32() || !b.isInt32())
        return ZQ_Res_Handle{0, 0};
    return ZQ_Res_Handle{static_cast<uint32_t>(a.toInt32()), static_cast<uint32_t>(b.toInt32())};
}

// Makes a helper object and defines it on parent under name. out is set only on success.
ZQ_RS ZQ_JS_GlobalObject(JSContext *cx, JS::HandleObject parent, const char *name, JS::MutableHandleObject out)
{
    JS::RootedObject obj(cx, JS_NewObject(cx, &ZQ_JS_GlobalHelperClass));
    if (!obj)
        return ZQ_RSOutOfMemory;
    // The object needs a copy of its own: ZQ_JS_ClassCreate passes the text of a local string that
    // is gone when it returns.
    char *text = strdup(name);
    if (text == nullptr)
        return ZQ_RSOutOfMemory;
    // From here on the object owns the text, so the failure path below needs no free();
    // finalizeGlobal does it when the object is collected.
    JS_SetReservedSlot(obj, kSlotText, JS::PrivateValue(text));
    if (!JS_DefineProperty(cx, parent, name, obj, JSPROP_READONLY | JSPROP_PERMANENT))
        return ZQ_RSOutOfMemory;
    out.set(obj);
    return ZQ_RSNoError;
}

// Does not undo its work on failure: when JS_InitClass fails, the parent object stays defined on
// the global. def.clasp must outlive the class, while def itself is only read during the call.
ZQ_RS ZQ_JS_ClassCreate(JSContext *cx, JS::HandleObject global, const ZQ_JS_ClassDef &def)
{
    const char *name = def.clasp->name;
    ZQ_TRACE_INFO(ZQ_JS_TRACE, "ClassCreate: %s", name);
    // The kind "config" gives the global property "config_parent_proto".
    const std::string parentName = std::string(def.kind) + "_parent_proto";
    JS::RootedObject parent(cx);
    ZQ_RS rs = ZQ_RSNoError;
    if (def.plainParent) {
        parent = JS_NewPlainObject(cx);
        // Attributes of 0 leave this parent writable and deletable for scripts, unlike the helper
        // object of the other branch, which is read-only and permanent.
        if (!parent || !JS_DefineProperty(cx, global, parentName.c_str(), parent, 0))
            rs = ZQ_RSOutOfMemory;
    } else {
        rs = ZQ_JS_GlobalObject(cx, global, parentName.c_str(), &parent);
    }
    if (rs == ZQ_RSNoError) {
        JS::RootedObject proto(cx, JS_InitClass(cx, global, parent, def.clasp, def.constructor, def.nargs, def.ps,
                                                def.fs, def.static_ps, def.static_fs));
        if (proto)
            prototypes()[name] = std::make_unique<JS::PersistentRootedObject>(cx, proto);
        else
            rs = ZQ_RSJavascriptCallFailed;
    }
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "ClassCreate: %s failed (%s)", name, ZQ_RS_ToString(rs));
        return rs;
    }
    ZQ_TRACE_INFO(ZQ_JS_TRACE, "ClassCreate: %s success", name);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_JS_ClassesCreate(JSContext *cx, JS::HandleObject global)
{
    ZQ_RS rs = exceptionCreate(cx, global);
    // The condition tests rs before each class, so the first failure ends the loop, and that
    // status is returned. Classes made before it stay.
    for (size_t i = 0; rs == ZQ_RSNoError && i < sizeof kMemberless / sizeof kMemberless[0]; i++) {
        bool own = false;
        for (const auto &c : kOwnClasses)
            if (strcmp(c.name, kMemberless[i].name) == 0) {
                rs = c.create(cx, global);
                own = true;
            }
        // The creation function has already registered the class; going on would define it a
        // second time as a shell.
        if (own)
            continue;
        // Value initialisation leaves the property and function tables null and nargs 0.
        ZQ_JS_ClassDef def{};
        def.kind = kMemberlessKinds[i];
        def.clasp = &kMemberless[i];
        def.constructor = ZQ_JS_NATIVE(detachedConstruct);
        def.plainParent = strcmp(def.kind, "item") == 0;
        rs = ZQ_JS_ClassCreate(cx, global, def);
    }
    return rs;
}

bool ZQ_JS_RefuseConstruct(JSContext *, unsigned, JS::Value *)
{
    return ZQ_JS_Fail("Constructor", ZQ_RSWrongState);
}

// Wraps target in a script Proxy with only "get" and "set" traps; other operations, such as "in"
// or "delete", go straight to target. Returns null on failure. The result is a bare pointer, so
// the caller must root it before anything that can collect.
JSObject *ZQ_JS_ProxyCreate(JSContext *cx, JS::HandleObject target, JSNative get, JSNative set)
{
    JS::RootedObject handler(cx, JS_NewPlainObject(cx));
    // The counts 3 and 4 match what a Proxy passes: (target, key, receiver) and (target, key,
    // value, receiver).
    if (!handler || !JS_DefineFunction(cx, handler, "get", get, 3, 0) ||
        !JS_DefineFunction(cx, handler, "set", set, 4, 0))
        return nullptr;
    JS::RootedObject global(cx, ZQ_JS_Global());
    JS::RootedValue proxyCtor(cx);
    if (!JS_GetProperty(cx, global, "Proxy", &proxyCtor))
        return nullptr;
    JS::RootedValueArray<2> ctorArgs(cx);
    ctorArgs[0].setObject(*target);
    ctorArgs[1].setObject(*handler);
    JS::RootedObject proxy(cx);
    // Proxy has to be run as a constructor; a plain call of it throws.
    if (!JS::Construct(cx, proxyCtor, ctorArgs, &proxy))
        return nullptr;
    return proxy;
}

// The name is the class name with its exact case, such as "Command", not the kind. Gives null for
// a class not created; callers must root the result.
JSObject *ZQ_JS_ClassPrototype(const char *className)
{
    auto it = prototypes().find(className);
    return it == prototypes().end() ? nullptr : it->second->get();
}

void ZQ_JS_ClassesForget(void)
{
    // Destroying the roots takes them off the script engine's list, so this belongs before the end
    // of the context.
    prototypes().clear();
}
