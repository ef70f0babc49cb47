/* The classes "Comm", "Modem" and "SMS": no objects, one class function
 * each listing the engine's communication devices, its registered modems
 * and its registered SMS providers. */
#include "js_native.h"
#include "zq_com.h"
#include "zq_modem.h"
#include "zq_sms_provider.h"

namespace {

// Each class is made by create() from its own JSClass, kind and function table, and the function
// in that table is an instance of names() tied to one engine listing. A script's call has the
// listing fill a fixed array of at most this many pointers, which ZQ_JS_StringArray copies into a
// new script array. No state is kept between calls.
constexpr uint32_t kNamesMax = 32;

typedef ZQ_RS (*ListFunc)(uint32_t max, uint32_t *count, const char **out);

// The listing is a template argument because a native function has a fixed signature; each
// instance is a separate function to put in a table.
template <ListFunc List>
bool names(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    const char *found[kNamesMax] = {};
    uint32_t count = 0;
    ZQ_RS rs = List(kNamesMax, &count, found);
    if (rs != ZQ_RSNoError)
        return ZQ_JS_Fail("DeviceList", rs);
    // The minimum keeps the copy inside found should the count exceed the array.
    if (!ZQ_JS_StringArray(cx, std::min(count, kNamesMax), found, args.rval()))
        return ZQ_JS_Fail("DeviceList", ZQ_RSJavascriptCallFailed);
    return true;
}

// Makes "new Comm()" and its like fail, leaving the class as a holder for its function.
bool refuseConstruct(JSContext *, unsigned, JS::Value *)
{
    return ZQ_JS_Fail("DeviceConstructor", ZQ_RSWrongState);
}

const JSClass kCommClass = {"Comm", 0, JS_NULL_CLASS_OPS, nullptr, nullptr, nullptr};
const JSClass kModemClass = {"Modem", 0, JS_NULL_CLASS_OPS, nullptr, nullptr, nullptr};
const JSClass kSMSClass = {"SMS", 0, JS_NULL_CLASS_OPS, nullptr, nullptr, nullptr};

const JSFunctionSpec kCommFunctions[] = {JS_FN("devices", ZQ_JS_NATIVE(names<ZQ_Engine_ComDevices>), 0, 0),
                                         JS_FS_END};
const JSFunctionSpec kModemFunctions[] = {JS_FN("devices", ZQ_JS_NATIVE(names<ZQ_Engine_ModemDevices>), 0, 0),
                                          JS_FS_END};
const JSFunctionSpec kSMSFunctions[] = {JS_FN("providers", ZQ_JS_NATIVE(names<ZQ_Engine_SMSProviders>), 0, 0),
                                        JS_FS_END};

ZQ_RS create(JSContext *cx, JS::HandleObject global, const char *kind, const JSClass *clasp,
             const JSFunctionSpec *fs)
{
    ZQ_JS_ClassDef def{};
    def.kind = kind;
    def.clasp = clasp;
    def.constructor = ZQ_JS_NATIVE(refuseConstruct);
    // Only static_fs is set, so the function sits on the class itself and there are no instance
    // methods.
    def.static_fs = fs;
    return ZQ_JS_ClassCreate(cx, global, def);
}

}  // namespace

ZQ_RS ZQ_JS_CommClassCreate(JSContext *cx, JS::HandleObject global)
{
    return create(cx, global, "comm", &kCommClass, kCommFunctions);
}

ZQ_RS ZQ_JS_ModemClassCreate(JSContext *cx, JS::HandleObject global)
{
    return create(cx, global, "modem", &kModemClass, kModemFunctions);
}

ZQ_RS ZQ_JS_SMSClassCreate(JSContext *cx, JS::HandleObject global)
{
    return create(cx, global, "sms", &kSMSClass, kSMSFunctions);
}
