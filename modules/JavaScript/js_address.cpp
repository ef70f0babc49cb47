/* The engine's vocabulary of account types and addresses for scripts:
 * "AccountTypes", one read-only AccountType object per account type the
 * channel modules registered (a snapshot taken when the module starts,
 * after every channel module); "Address", which normalises a typed
 * address and finds the contact that owns it; and "AddressType", the
 * address-type constants. */
#include <string.h>

#include <string>
#include <vector>

#include "js_native.h"
#include "zq_account.h"
#include "zq_address.h"
#include "zq_contact.h"
#include "zq_facade.h"
#include "zq_message.h"
#include "zq_res.h"
#include "zq_status.h"

namespace {

/* An account type as the module saw it at start; its name is a copy, so
 * that a type deregistered later leaves nothing dangling. */
struct ZQ_JS_AccountType {
    // The record keeps its own handle because the walk in ZQ_JS_AccountTypesDestroy reads it from
    // here to destroy the record.
    ZQ_Res_Handle handle;
    char name[ZQ_ENGINE_ACCOUNT_TYPE_LEN];
    uint8_t receives, sends, commands, notifies, listens, speaks;
    // Bit mask of the address types this account type takes: bit n - 1 stands for the constant n,
    // so EMAIL (1) is bit 0 and IP (12) is bit 11.
    uint32_t addressTypes;
    // The messages behind the "required" and "optional" objects. They belong to the record and are
    // destroyed with it, after the two info objects.
    ZQ_Res_Handle requiredMsg, optionalMsg;
    ZQ_JS_Info required, optional;
};

struct ZQ_JS_Address {
    // Must stay the first member: addressOf and addressConstruct cast between a pointer to the
    // wrapper and a pointer to this struct.
    ZQ_JS_Wrapper head;
    int32_t type;
    char address[128];
};

void addressFinalize(JS::GCContext *, JSObject *obj) noexcept;

const JSClass kAccountTypeClass = {"AccountType", JSCLASS_HAS_RESERVED_SLOTS(2), JS_NULL_CLASS_OPS, nullptr,
                                   nullptr, nullptr};
// The seventh entry is the finalizer. JSCLASS_FOREGROUND_FINALIZE below makes the collector run it
// on the main thread instead of a background one, since it reaches into the module's wrapper
// records.
const JSClassOps kAddressOps = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, addressFinalize, nullptr,
                                nullptr, nullptr};
const JSClass kAddressClass = {"Address", JSCLASS_HAS_RESERVED_SLOTS(2) | JSCLASS_FOREGROUND_FINALIZE,
                               &kAddressOps, nullptr, nullptr, nullptr};
const JSClass kAddressTypeClass = {"AddressType", 0, JS_NULL_CLASS_OPS, nullptr, nullptr, nullptr};

// The position decides the value: constants() gives entry i the number i + 1, so EMAIL is 1, PHONE
// 2 and IP 12. Reordering the list changes the numbers scripts see, and addressConstruct compares
// against 2 directly.
const char *const kAddressTypes[] = {"EMAIL", "PHONE", "CELL", "FAX", "VIDEO", "H323",
                                     "YAHOO", "MSN",   "AIM",  "ICQ", "IRC",   "IP"};

// The class is compared before slot 0 is read, because a script can call a getter with any object
// as "this". Where the lookup by handle fails, the result is nullptr, which the getters turn into
// undefined and match() into false.
ZQ_JS_AccountType *accountTypeOfThis(const JS::CallArgs &args)
{
    if (!args.thisv().isObject() || JS::GetClass(&args.thisv().toObject()) != &kAccountTypeClass)
        return nullptr;
    void *payload = nullptr;
    return ZQ_Res_Find(ZQ_JS_ResType(ZQ_JS_KIND_ACCOUNT_TYPE), ZQ_JS_SlotsHandle(&args.thisv().toObject(), 0),
                       &payload) == ZQ_RSNoError
               ? static_cast<ZQ_JS_AccountType *>(payload)
               : nullptr;
}

ZQ_JS_Address *addressOf(JSObject *obj)
{
    return reinterpret_cast<ZQ_JS_Address *>(ZQ_JS_WrapperOf(obj, &kAddressClass, ZQ_JS_KIND_ADDRESS));
}

/* ---- AccountType ---- */

enum TypeProperty { kName, kSends, kReceives, kCommands, kNotifies, kListens, kSpeaks };

// One getter body for all seven properties. P is fixed at compile time, so each instantiation is a
// separate native function and needs no property name at run time.
template <int P>
bool accountTypeGet(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_AccountType *t = accountTypeOfThis(args);
    if (t == nullptr)
        return true;
    if (P == kName) {
        JSString *s = JS_NewStringCopyZ(cx, t->name);
        if (!s)
            return false;
        args.rval().setString(s);
        return true;
    }
    // The order must follow the TypeProperty enum. Entry 0 is a filler for kName, which has
    // already returned above; kReceives, for example, is 2 and picks t->receives.
    const uint8_t flags[] = {0, t->sends, t->receives, t->commands, t->notifies, t->listens, t->speaks};
    args.rval().setBoolean(flags[P] != 0);
    return true;
}

bool accountTypeMatch(JSContext *, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    ZQ_JS_AccountType *t = accountTypeOfThis(args);
    // A value that is not held as an int32, such as a string or a missing argument, becomes 0 and
    // so matches nothing; no conversion is tried.
    const int32_t n = args.get(0).isInt32() ? args[0].toInt32() : 0;
    // The range test comes before the shift, since shifting by a negative count or by 32 or more
    // is undefined. With n = 3 (CELL) the bit tested is 1 << 2 = 4, so a mask of 6 matches 2 and 3
    // but not 1.
    args.rval().setBoolean(t != nullptr && n >= 1 && n <= 32 && (t->addressTypes & (1u << (n - 1))) != 0);
    return true;
}

/* An item message with an item without value for each id. */
ZQ_RS itemsOf(uint32_t count, const uint32_t *ids, ZQ_Res_Handle *msg)
{
    ZQ_RS rs = ZQ_Engine_MessageCreate(msg, 0, nullptr);
    // Stops at the first failing item. The message created so far stays in *msg, where the
    // caller's record holds it.
    for (uint32_t i = 0; rs == ZQ_RSNoError && i < count; i++)
        rs = ZQ_Engine_MessageStringAdd(*msg, ids[i], "");
    return rs;
}

// Builds one record and its script object, in steps that are skipped once rs holds an error. The
// record is not undone here on failure; it stays in the resource table until
// ZQ_JS_AccountTypesDestroy walks over it.
ZQ_RS accountTypeCreate(JSContext *cx, JS::HandleObject container, const char *name)
{
    uint32_t flags = 0, addressTypes = 0, requiredCount = 0, optionalCount = 0;
    const uint32_t *required = nullptr, *optional = nullptr;
    ZQ_RS rs = ZQ_Engine_AccountTypeQuery(name, &flags, &addressTypes, &requiredCount, &required, &optionalCount,
                                          &optional);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_Res_Handle handle;
    void *payload = nullptr;
    rs = ZQ_Res_Create(ZQ_JS_ResType(ZQ_JS_KIND_ACCOUNT_TYPE), &handle, &payload);
    if (rs != ZQ_RSNoError)
        return rs;
    auto *t = static_cast<ZQ_JS_AccountType *>(payload);
    t->handle = handle;
    snprintf(t->name, sizeof t->name, "%s", name);
    t->sends = (flags & 0x1) != 0;
    t->receives = (flags & 0x2) != 0;
    t->commands = (flags & 0x4) != 0;
    t->notifies = (flags & 0x8) != 0;
    // Derived from two flags each: listens means receives or commands (0x2 | 0x4), speaks means
    // sends or notifies (0x1 | 0x8). A type with flags 0x3 sends and receives, so both are true;
    // with 0x4 alone it listens but does not speak.
    t->listens = (flags & 0x6) != 0;
    t->speaks = (flags & 0x9) != 0;
    t->addressTypes = addressTypes;
    rs = itemsOf(requiredCount, required, &t->requiredMsg);
    if (rs == ZQ_RSNoError)
        rs = itemsOf(optionalCount, optional, &t->optionalMsg);
    JS::RootedObject proto(cx, ZQ_JS_ClassPrototype("AccountType"));
    // No object is made once a message has failed; the checks on rs that follow keep the null
    // object from being used.
    JS::RootedObject obj(cx, rs == ZQ_RSNoError ? JS_NewObjectWithGivenProto(cx, &kAccountTypeClass, proto) : nullptr);
    if (rs == ZQ_RSNoError &&
        (!obj || !JS_DefineProperty(cx, container, t->name, obj, JSPROP_ENUMERATE | JSPROP_READONLY | JSPROP_PERMANENT)))
        rs = ZQ_RSJavascriptCallFailed;
    if (rs == ZQ_RSNoError)
        rs = ZQ_JS_InfoCreateWithName(cx, obj, "required", t->requiredMsg, &t->required);
    if (rs == ZQ_RSNoError)
        rs = ZQ_JS_InfoCreateWithName(cx, obj, "optional", t->optionalMsg, &t->optional);
    // The handle goes into the object last, after both info objects exist, so the getters find a
    // record through it when it is complete.
    if (rs == ZQ_RSNoError)
        ZQ_JS_SlotsSetHandle(obj, 0, handle);
    return rs;
}

/* ---- Address ---- */

void addressFinalize(JS::GCContext *, JSObject *obj) noexcept
{
    // The wrapper is looked up through the object instead of being assumed: a detached object
    // never had one, and the invocation may have released it first through addressListRelease.
    ZQ_JS_Address *address = addressOf(obj);
    if (address)
        ZQ_JS_WrapperDestroy(ZQ_JS_KIND_ADDRESS, &address->head);
}

void addressListRelease(ZQ_JS_Invocation *, ZQ_JS_Wrapper *wrapper)
{
    ZQ_JS_WrapperDestroy(ZQ_JS_KIND_ADDRESS, wrapper);
}

/* Telephone numbers are kept in the international form with "+" (the
 * prefix analysis's flags INTERNATIONAL 1 and PLUS 4), also those of the
 * installation's own country, which the plus flag alone leaves national. */
constexpr uint32_t kPlusForm = 1 | 4;

bool addressConstruct(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    ZQ_JS_Invocation *inv = ZQ_JS_InvocationCurrent();
    // An address is bound to the running invocation, whose list releases the wrapper, so none can
    // be constructed outside one.
    if (inv == nullptr)
        return ZQ_JS_Fail("AddressConstructor", ZQ_RSWrongState);
    int32_t type = 0;
    std::string text;
    if (!JS::ToInt32(cx, args.get(0), &type) || !ZQ_JS_Utf8(cx, args.get(1), &text))
        return ZQ_JS_Fail("AddressConstructor", ZQ_RSInvalidParameter);
    // Created before the address is checked, because an invalid address still yields an Address
    // object, one whose slot is never set and whose getters therefore give undefined.
    JS::RootedObject obj(cx, JS_NewObjectForConstructor(cx, &kAddressClass, args));
    if (!obj)
        return false;
    args.rval().setObject(*obj);
    char normal[128];
    int32_t normalType = type;
    // A NUL inside the text is refused first: c_str() would end there, and "a\0b" would be
    // normalised as if it were "a".
    if (text.find('\0') != std::string::npos ||
        ZQ_Address_Normalize(type, text.c_str(), &normalType, sizeof normal, normal) != ZQ_RSNoError)
        return true; /* an invalid address: a detached object */
    std::string address = normal;
    // Type 2 is PHONE. The test uses the type after normalisation, which may differ from the one
    // the script passed.
    if (normalType == 2) {
        const char *dial = nullptr;
        if (ZQ_Engine_PrefixAnalyze(kPlusForm, normal, &dial, nullptr, nullptr, nullptr, nullptr, nullptr) ==
                ZQ_RSNoError &&
            dial != nullptr && strlen(dial) < 127)
            address = dial;
    }
    ZQ_JS_Wrapper *w = nullptr;
    // From here on the wrapper is registered with the invocation under ZQ_JS_REFS_ADDRESS, the
    // list for which ZQ_JS_AddressClassCreate sets the release function.
    ZQ_RS rs = ZQ_JS_WrapperCreate(ZQ_JS_KIND_ADDRESS, inv, ZQ_JS_REFS_ADDRESS, &w);
    if (rs != ZQ_RSNoError)
        return ZQ_JS_Fail("AddressConstructor", rs);
    auto *a = reinterpret_cast<ZQ_JS_Address *>(w);
    a->type = normalType;
    snprintf(a->address, sizeof a->address, "%s", address.c_str());
    // Attaching the handle turns the detached object into a live one, so it follows the filling of
    // type and address.
    ZQ_JS_SlotsSetHandle(obj, 0, w->handle);
    return true;
}

template <bool Type>
bool addressGet(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_Address *a = args.thisv().isObject() ? addressOf(&args.thisv().toObject()) : nullptr;
    if (a == nullptr)
        return true;
    if (Type) {
        args.rval().setInt32(a->type);
        return true;
    }
    // The length is bounded by the field size, so the read cannot leave the array.
    JSString *s = ZQ_JS_StringUtf8(cx, a->address, strnlen(a->address, sizeof a->address));
    if (!s)
        return false;
    args.rval().setString(s);
    return true;
}

// Looks the stored type and address up among the contacts visible to the session's user. Scripts
// get null both when no user is signed on and when no contact has the address; other errors fail
// the call.
bool addressFindContact(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    if (!ZQ_JS_CallStart(args, "AddressFindContact"))
        return false;
    ZQ_JS_Address *a = args.thisv().isObject() ? addressOf(&args.thisv().toObject()) : nullptr;
    if (a == nullptr)
        return true;
    ZQ_JS_StoreSession session;
    if (ZQ_JS_StoreSessionGet("AddressFindContact", &session) != ZQ_RSNoError)
        return false;
    if (!session.signedOn) {
        args.rval().setNull();
        return true;
    }
    const ZQ_WCHAR *name = nullptr;
    ZQ_Engine_TableContactEntry *entry = nullptr;
    ZQ_Res_Handle items{0, 0}, handle{0, 0};
    ZQ_RS rs = ZQ_Engine_ContactXRef(session.user, nullptr, a->type, a->address, &name, &entry, &items, &handle);
    if (rs == ZQ_RSNotFound) {
        args.rval().setNull();
        return true;
    }
    if (rs != ZQ_RSNoError)
        return ZQ_JS_Fail("AddressFindContact", rs);
    const ZQ_WCHAR *user = nullptr;
    // The owner is asked from the contact itself, as the cross reference returns the contact's
    // name and entry but not the user it belongs to.
    ZQ_Engine_ContactQuery(handle, &user, nullptr, nullptr, nullptr);
    JS::RootedObject contact(cx);
    rs = ZQ_JS_ContactObject(cx, session.inv, user, name, entry, items, handle, &contact);
    if (rs != ZQ_RSNoError)
        return ZQ_JS_Fail("AddressFindContact", rs);
    args.rval().setObject(*contact);
    return true;
}

#define TYPE_R(name, p) JS_PSG(name, ZQ_JS_NATIVE(accountTypeGet<p>), ZQ_JS_ATTRS)

const JSPropertySpec kTypeProperties[] = {TYPE_R("name", kName),         TYPE_R("sends", kSends),
                                          TYPE_R("receives", kReceives), TYPE_R("commands", kCommands),
                                          TYPE_R("notifies", kNotifies), TYPE_R("listens", kListens),
                                          TYPE_R("speaks", kSpeaks),     JS_PS_END};
const JSFunctionSpec kTypeFunctions[] = {JS_FN("match", ZQ_JS_NATIVE(accountTypeMatch), 1, 0), JS_FS_END};

const JSPropertySpec kAddressProperties[] = {JS_PSG("address_type", ZQ_JS_NATIVE(addressGet<true>), ZQ_JS_ATTRS),
                                             JS_PSG("address", ZQ_JS_NATIVE(addressGet<false>), ZQ_JS_ATTRS),
                                             JS_PS_END};
const JSFunctionSpec kAddressFunctions[] = {JS_FN("find_contact", ZQ_JS_NATIVE(addressFindContact), 0, 0),
                                            JS_FS_END};

/* Defines the address-type constants on a class's constructor, each name
 * with the prefix. */
ZQ_RS constants(JSContext *cx, const char *className, const char *prefix)
{
    // The constants sit on the constructor, reached through the registered prototype, so the class
    // must have been created before this runs.
    JS::RootedObject proto(cx, ZQ_JS_ClassPrototype(className));
    JS::RootedObject ctor(cx, proto ? JS_GetConstructor(cx, proto) : nullptr);
    if (!ctor)
        return ZQ_RSJavascriptCallFailed;
    const unsigned attrs = JSPROP_ENUMERATE | JSPROP_READONLY | JSPROP_PERMANENT;
    // TYPE_NONE (0) exists for a prefixed class alone: Address gets TYPE_NONE, TYPE_EMAIL = 1 up
    // to TYPE_IP = 12, while AddressType, with its empty prefix, starts at EMAIL = 1.
    if (*prefix && !JS_DefineProperty(cx, ctor, "TYPE_NONE", 0, attrs))
        return ZQ_RSJavascriptCallFailed;
    // The bound 12 has to equal the number of entries in kAddressTypes.
    for (int i = 0; i < 12; i++)
        if (!JS_DefineProperty(cx, ctor, (std::string(prefix) + kAddressTypes[i]).c_str(), i + 1, attrs))
            return ZQ_RSJavascriptCallFailed;
    return ZQ_RSNoError;
}

}  // namespace

// The record type is private to this unit, so other code learns just its size.
uint32_t ZQ_JS_AccountTypeRecordSize(void)
{
    return sizeof(ZQ_JS_AccountType);
}

// Tests the class and nothing more: a detached address passes here, yet ZQ_JS_AddressOf returns
// false for it.
bool ZQ_JS_IsAddressClass(JSObject *obj)
{
    return obj && JS::GetClass(obj) == &kAddressClass;
}

// On success *address points into the wrapper's record, so it must not be used after the wrapper
// is destroyed. On failure both outputs are left untouched.
bool ZQ_JS_AddressOf(JSObject *obj, int32_t *type, const char **address)
{
    ZQ_JS_Address *a = addressOf(obj);
    if (a == nullptr)
        return false;
    *type = a->type;
    *address = a->address;
    return true;
}

uint32_t ZQ_JS_AddressRecordSize(void)
{
    return sizeof(ZQ_JS_Address);
}

// Creates the "AccountTypes" container and the class, but no entries. ZQ_JS_AccountTypesFill
// depends on both, so it has to run later.
ZQ_RS ZQ_JS_AccountTypeClassCreate(JSContext *cx, JS::HandleObject global)
{
    JS::RootedObject container(cx);
    ZQ_RS rs = ZQ_JS_GlobalObject(cx, global, "AccountTypes", &container);
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_JS_ClassDef def{};
    def.kind = "accounttype";
    def.clasp = &kAccountTypeClass;
    def.constructor = ZQ_JS_NATIVE(ZQ_JS_RefuseConstruct);
    def.ps = kTypeProperties;
    def.fs = kTypeFunctions;
    return ZQ_JS_ClassCreate(cx, global, def);
}

// Adds an object for each listed type the container lacks. It can run again: types already present
// are skipped and newly registered ones are added.
ZQ_RS ZQ_JS_AccountTypesFill(JSContext *cx)
{
    JS::RootedObject global(cx, ZQ_JS_Global());
    JS::RootedValue value(cx);
    if (!global || !JS_GetProperty(cx, global, "AccountTypes", &value) || !value.isObject())
        return ZQ_RSJavascriptCallFailed;
    JS::RootedObject container(cx, &value.toObject());
    ZQ_RS rs;
    /* Every registered type: the list grows until it holds them all. */
    std::vector<const char *> names(32);
    // Doubles the room from 32 to 64, 128 and so on while the engine reports the list as
    // incomplete. New elements are null, which is how unused places are told apart below.
    while ((rs = ZQ_Engine_AccountTypeList(static_cast<uint32_t>(names.size()), names.data())) == ZQ_RSIncomplete)
        names.resize(names.size() * 2);
    if (rs != ZQ_RSNoError)
        return rs;
    // The names are copied before any object is created, so the second loop does not lean on the
    // engine's pointers while it calls back into the engine and the script runtime.
    std::vector<std::string> copies;
    for (const char *name : names)
        if (name != nullptr && *name)
            copies.emplace_back(name);
    for (const std::string &name : copies) {
        bool known = false;
        if (!JS_HasOwnProperty(cx, container, name.c_str(), &known))
            return ZQ_RSJavascriptCallFailed;
        // The entries are read-only and permanent, so defining a name a second time would fail; a
        // repeated name is passed over instead.
        if (!known && (rs = accountTypeCreate(cx, container, name.c_str())) != ZQ_RSNoError)
            return rs;
    }
    return ZQ_RSNoError;
}

// Frees what accountTypeCreate built, whether it finished or not. The info objects go before the
// messages they were created on, and the record last.
void ZQ_JS_AccountTypesDestroy(void)
{
    ZQ_Res_Handle handle{0, 0};
    void *payload = nullptr, *next = nullptr;
    while (ZQ_Res_Walk(ZQ_JS_ResType(ZQ_JS_KIND_ACCOUNT_TYPE), &handle, &payload, &next) == ZQ_RSNoError) {
        auto *t = static_cast<ZQ_JS_AccountType *>(payload);
        ZQ_JS_InfoDestroy(&t->required);
        ZQ_JS_InfoDestroy(&t->optional);
        if (!ZQ_Res_HandleIsNull(t->requiredMsg))
            ZQ_Engine_MessageDestroy(t->requiredMsg);
        if (!ZQ_Res_HandleIsNull(t->optionalMsg))
            ZQ_Engine_MessageDestroy(t->optionalMsg);
        // The handle is copied out because t->handle lies inside the record that the next call
        // destroys.
        ZQ_Res_Handle h = t->handle;
        ZQ_Res_Destroy(ZQ_JS_ResType(ZQ_JS_KIND_ACCOUNT_TYPE), &h);
    }
}

ZQ_RS ZQ_JS_AddressClassCreate(JSContext *cx, JS::HandleObject global)
{
    // Set before the class exists, so that no Address can be constructed without a way to release
    // its wrapper.
    ZQ_JS_InvocationListRelease(ZQ_JS_REFS_ADDRESS, addressListRelease);
    ZQ_JS_ClassDef def{};
    def.kind = "address";
    def.clasp = &kAddressClass;
    def.constructor = ZQ_JS_NATIVE(addressConstruct);
    def.nargs = 2;
    def.ps = kAddressProperties;
    def.fs = kAddressFunctions;
    ZQ_RS rs = ZQ_JS_ClassCreate(cx, global, def);
    return rs == ZQ_RSNoError ? constants(cx, "Address", "TYPE_") : rs;
}

// This class has no properties or functions and refuses construction; its constructor serves as
// the holder of the unprefixed constants.
ZQ_RS ZQ_JS_AddressTypeClassCreate(JSContext *cx, JS::HandleObject global)
{
    ZQ_JS_ClassDef def{};
    def.kind = "addresstype";
    def.clasp = &kAddressTypeClass;
    def.constructor = ZQ_JS_NATIVE(ZQ_JS_RefuseConstruct);
    ZQ_RS rs = ZQ_JS_ClassCreate(cx, global, def);
    return rs == ZQ_RSNoError ? constants(cx, "AddressType", "") : rs;
}
