/* The classes "Contact" and "Device" over the contact and device stores:
 * a user's named people with their names and an item message of
 * addresses, and a user's terminals with a type and an item message of
 * capabilities. A device created while a request is served takes the
 * request's capability headers as its first items. */
#include <stdint.h>
#include <string.h>

#include <string>

#include "js_http.h"
#include "js_native.h"
#include "js_store_class.h"
#include "zq_contact.h"
#include "zq_message.h"
#include "zq_status.h"
#include "zq_table.h"

namespace {

// One contact held by a script object. The head has to stay the first member, because
// ZQ_JS_ContactObject casts the ZQ_JS_Wrapper it gets to this type. The key holds copies of the
// user and contact names, while entry points at the record that the store's find call returned and
// contactHandle releases.
struct ZQ_JS_Contact {
    ZQ_JS_Wrapper head;
    ZQ_Engine_TableContactKey key;
    ZQ_Res_Handle contactHandle;
    ZQ_Engine_TableContactEntry *entry;
    ZQ_JS_Info info;
};

// Laid out like ZQ_JS_Contact, with the head first for the same cast in deviceFinder. The user
// part of the key is in ZQ_WCHAR units, the device part in 8-bit text.
struct ZQ_JS_Device {
    ZQ_JS_Wrapper head;
    ZQ_Engine_TableDeviceKey key;
    ZQ_Res_Handle deviceHandle;
    ZQ_Engine_TableDeviceEntry *entry;
    ZQ_JS_Info info;
};

ZQ_JS_STORE_CLASS(ContactClass, ZQ_JS_Contact, ZQ_JS_KIND_CONTACT, contactRelease, kContactClass);
ZQ_JS_STORE_CLASS(DeviceClass, ZQ_JS_Device, ZQ_JS_KIND_DEVICE, deviceRelease, kDeviceClass);

// The address of each of these two objects identifies its class: ZQ_JS_IsContactClass compares
// pointers, not the name given here.
const JSClass kContactClass = ContactClass::jsClass("Contact");
const JSClass kDeviceClass = DeviceClass::jsClass("Device");

// Length of a text that may fill its field without a terminating zero. The bound is tested before
// the unit is read, so 64 non-zero units with max 64 give 64 and no unit beyond the field is
// touched. The text must not be null.
size_t unitsLength(const ZQ_WCHAR *text, size_t max)
{
    size_t n = 0;
    while (n < max && text[n])
        n++;
    return n;
}

/* ---- Contact ---- */

/* The store's answer: a commit or deletion the store refuses (an address
 * that is not one of its kind, say) makes done() give false, the record
 * released all the same. */
ZQ_RS contactRelease(ZQ_JS_Contact *contact, uint16_t flag)
{
    // The answer is kept rather than returned at once, so that the info and the wrapper are torn
    // down after a refusal too.
    ZQ_RS rs = ZQ_Engine_ContactRelease(contact->contactHandle, flag);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_WARN(ZQ_JS_TRACE, "ContactRelease: failed (%s)", ZQ_RS_ToString(rs));
    // The info lies inside the record that begins with head, so it goes first and the wrapper
    // last.
    ZQ_JS_InfoDestroy(&contact->info);
    ZQ_JS_WrapperDestroy(ZQ_JS_KIND_CONTACT, &contact->head);
    return rs;
}

// One native for create, find, scan, first, last, next and prev, told apart by Mode at compile
// time. The script gets undefined for an unusable key or `this`, null without a sign-on or a
// match, an error for other store failures, and otherwise a new Contact object.
template <uint32_t Mode>
bool contactFinder(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    std::u16string key, user;
    const ZQ_WCHAR *userKey = nullptr;
    if (Mode == ZQ_ENGINE_FIND_FIRST)
        key = u"<first>";
    else if (Mode == ZQ_ENGINE_FIND_LAST)
        key = u"<last>";
    else if (Mode == ZQ_ENGINE_FIND_NEXT || Mode == ZQ_ENGINE_FIND_PREVIOUS) {
        // next and prev start from the name copied into the object, not from the store's entry.
        // userKey stays null here, as it does for first and last.
        ZQ_JS_Contact *self = ContactClass::ofThis(args);
        if (self == nullptr)
            return true;
        key = self->key.contact;
    } else {
        // 63 units and a terminating zero fill the 64 units that the name gets in the object's
        // key. An argument that either helper refuses leaves the answer undefined.
        if (!ZQ_JS_StoreKeyUnits(cx, args, 63, &key) || !ZQ_JS_StoreUserArg(cx, args, 1, &user, &userKey))
            return true;
    }
    ZQ_JS_StoreSession session;
    if (ZQ_JS_StoreSessionGet("ContactObject", &session) != ZQ_RSNoError)
        return false;
    if (!session.signedOn) {
        args.rval().setNull();
        return true;
    }
    const ZQ_WCHAR *foundUser = nullptr, *name = nullptr;
    ZQ_Engine_TableContactEntry *entry = nullptr;
    ZQ_Res_Handle items{0, 0}, handle{0, 0};
    ZQ_RS rs = ZQ_Engine_ContactFind(session.user, userKey, key.c_str(), Mode, &foundUser, &name, &entry, &items,
                                     &handle);
    // ZQ_RSAlreadyExists is an ordinary answer here like ZQ_RSNotFound: the script sees null, not
    // an error.
    if (rs == ZQ_RSNotFound || rs == ZQ_RSAlreadyExists) {
        args.rval().setNull();
        return true;
    }
    if (rs != ZQ_RSNoError)
        return ZQ_JS_Fail("ContactObject", rs);
    JS::RootedObject obj(cx);
    // The handle passes to ZQ_JS_ContactObject, which releases it itself if it can make no
    // wrapper. For that reason the failure path below must not release it again.
    rs = ZQ_JS_ContactObject(cx, session.inv, foundUser, name, entry, items, handle, &obj);
    if (rs != ZQ_RSNoError)
        return ZQ_JS_Fail("ContactObject", rs);
    args.rval().setObject(*obj);
    return true;
}

/* Contact.count(most): how many contacts the signed-on user has, counted
 * no further than most (a whole number from 1): an answer of most means
 * that many or more. Null without a sign-on, once the session has ended, or
 * without such a bound. Counted in one step by the contact table's back-end
 * (ZQ_Engine_ContactCount); where that counts no range, one after the
 * other with a turn for the others (ZQ_JS_Turn) after each step of
 * ZQ_JS_STEP_MICROS, so that the walk holds nobody up (contacts added or
 * deleted meanwhile may then be counted or not). */
bool contactCount(JSContext *, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setNull();
    // Anything but a number becomes 0, which the range test below turns into the null answer.
    const double most = args.get(0).isNumber() ? args.get(0).toNumber() : 0;
    // Written as a negated range so that NaN fails it too. The range is tested before the cast,
    // which keeps the conversion to int32_t defined; 2.5 then becomes 2, differs from most and
    // gives null.
    if (!(most >= 1 && most <= INT32_MAX) || most != static_cast<double>(static_cast<int32_t>(most)))
        return true;
    ZQ_JS_StoreSession session;
    if (ZQ_JS_StoreSessionGet("ContactCount", &session) != ZQ_RSNoError)
        return false;
    if (!session.signedOn)
        return true;
    uint32_t counted = 0;
    ZQ_RS one = ZQ_Engine_ContactCount(session.user, nullptr, static_cast<uint32_t>(most), &counted);
    if (one == ZQ_RSNoError) {
        args.rval().setNumber(counted);
        return true;
    }
    // Only ZQ_RSUnsupportedOperation leads on to the walk below; other failures are reported to
    // the script.
    if (one != ZQ_RSUnsupportedOperation)
        return ZQ_JS_Fail("ContactCount", one);
    std::u16string key = u"<first>";
    uint32_t mode = ZQ_ENGINE_FIND_FIRST;
    double count = 0;
    int64_t began = ZQ_JS_MonotonicMicros();
    // Each round finds one contact and stops at the bound: with most 100, a user with 30 contacts
    // gives 30 when the find runs out, and one with 500 gives 100 when this condition fails.
    while (count < most) {
        const ZQ_WCHAR *user = nullptr, *name = nullptr;
        ZQ_Engine_TableContactEntry *entry = nullptr;
        ZQ_Res_Handle items{0, 0}, handle{0, 0};
        ZQ_RS rs = ZQ_Engine_ContactFind(session.user, nullptr, key.c_str(), mode, &user, &name, &entry, &items,
                                         &handle);
        if (rs == ZQ_RSNotFound || rs == ZQ_RSAlreadyExists)
            break;
        if (rs != ZQ_RSNoError)
            return ZQ_JS_Fail("ContactCount", rs);
        count++;
        // The name is copied before the release on the next line, since it came from the find
        // together with the record. The copy is the starting point of the next
        // ZQ_ENGINE_FIND_NEXT.
        key.assign(reinterpret_cast<const char16_t *>(name), unitsLength(name, 64));
        // Released in every round, so the walk holds one record at a time and none while others
        // have their turn.
        ZQ_Engine_ContactRelease(handle, ZQ_ENGINE_RELEASE_ABANDON);
        mode = ZQ_ENGINE_FIND_NEXT;
        /* A call that the service's stop unwinds counts on without turns,
         * so that its page is still answered. */
        if (session.inv->aborted || ZQ_JS_MonotonicMicros() - began < ZQ_JS_STEP_MICROS)
            continue;
        rs = ZQ_JS_Turn(session.inv);
        // An abort ends the count only when no invocation is current any more, and then returns
        // false without calling ZQ_JS_Fail. An abort with an invocation still current goes on
        // counting; other failures are raised.
        if (rs != ZQ_RSNoError && !(rs == ZQ_RSAborted && ZQ_JS_InvocationCurrent() != nullptr))
            return rs == ZQ_RSAborted ? false : ZQ_JS_Fail("ContactCount", rs);
        /* The session may have ended meanwhile. */
        if (ZQ_JS_StoreSessionGet("ContactCount", &session) != ZQ_RSNoError)
            return false;
        // The answer is still the null set at the start, so a partial count is not given out.
        if (!session.signedOn)
            return true;
        // The next step is timed from here, so the time spent in the turn does not count against
        // it.
        began = ZQ_JS_MonotonicMicros();
    }
    args.rval().setNumber(count);
    return true;
}

// An array of its own because a string literal cannot be a template argument, and done() takes the
// name as one.
constexpr char kContactDone[] = "ContactDone";

// Selects the property in contactGet and contactSet as a template argument. The first two are read
// from the object's key, kFullName is put together on each read, and the rest are fields of the
// store's entry.
enum ContactProperty { kCUser, kCName, kFullName, kFirstName, kMiddleName, kLastName, kTitle, kComment };

// Gives the field inside the store's entry itself, so a write through the pointer changes the
// record directly. Whatever is not one of the four cases yields the comment; contactGet therefore
// deals with kCUser, kCName and kFullName before it calls this.
ZQ_WCHAR *contactField(ZQ_Engine_TableContactEntry &e, int p)
{
    switch (p) {
    case kFirstName:
        return e.firstName;
    case kMiddleName:
        return e.middleName;
    case kLastName:
        return e.lastName;
    case kTitle:
        return e.title;
    default:
        return e.comment;
    }
}

/* First, middle and last name joined by single blanks, in 192 units. */
std::u16string fullName(const ZQ_Engine_TableContactEntry &e)
{
    std::u16string out;
    // Units still free in the result. Three names of 62 units, the most contactSet stores, take 62
    // + 63 + 63 = 188 and all fit.
    size_t room = 192;
    const ZQ_WCHAR *parts[] = {e.firstName, e.middleName, e.lastName};
    for (int i = 0; i < 3; i++) {
        // An empty part is passed over together with its blank, so "Ann", "" and "Lee" give "Ann
        // Lee" with a single blank.
        const size_t n = unitsLength(parts[i], 64);
        if (n == 0)
            continue;
        const size_t blank = out.empty() ? 0 : 1;
        // A part that does not fit is left out whole, not cut. With three parts of 64 units, room
        // falls from 192 to 128 and then to 63, and the last part is dropped because 66 is not
        // below 63.
        if (i == 0 ? n >= 191 : n + 2 >= room)
            continue;
        if (blank)
            out += u' ';
        out.append(reinterpret_cast<const char16_t *>(parts[i]), n);
        room -= n + blank;
    }
    return out;
}

// Reads one property. Without a record behind `this` the answer is undefined, not an error. The
// user and contact names come from the copies in the key, the other properties from the entry.
template <int P>
bool contactGet(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_Contact *contact = ContactClass::ofThis(args);
    if (contact == nullptr || contact->entry == nullptr)
        return true;
    if (P == kCUser || P == kCName) {
        const ZQ_WCHAR *text = P == kCUser ? contact->key.user : contact->key.contact;
        JSString *s = JS_NewUCStringCopyN(cx, text, unitsLength(text, 64));
        if (!s)
            return false;
        args.rval().setString(s);
        return true;
    }
    if (P == kFullName) {
        const std::u16string text = fullName(*contact->entry);
        JSString *s = JS_NewUCStringCopyN(cx, text.data(), text.size());
        if (!s)
            return false;
        args.rval().setString(s);
        return true;
    }
    // The widths are those of the fields in units, 128 for the comment and 64 for a name or title;
    // contactSet clears the same widths.
    return ZQ_JS_StoreUnits(cx, contactField(*contact->entry, P), P == kComment ? 128 : 64, args.rval());
}

/* The longest names and comment a contact takes, in units. */
constexpr size_t kNameMax = 62, kCommentMax = 126;

// Writes one name, the title or the comment straight into the store's entry. A value that is too
// long or cannot be converted is ignored without an error and the old text stays: 63 units for a
// first name change nothing.
template <int P>
bool contactSet(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    JS::RootedValue v(cx, args.get(0));
    args.rval().setUndefined();
    ZQ_JS_Contact *contact = ContactClass::ofThis(args);
    const size_t max = P == kComment ? kCommentMax : kNameMax;
    /* A string too long is known by its length, before any copy of it. */
    if (v.isString() && JS_GetStringLength(v.toString()) > max)
        return true;
    // The size is tested again after the conversion, because a value that was not a string has no
    // known length before it.
    std::u16string text;
    if (contact == nullptr || contact->entry == nullptr || !ZQ_JS_Units(cx, v, &text) || text.size() > max)
        return true;
    ZQ_WCHAR *field = contactField(*contact->entry, P);
    // The whole field is cleared first, so that "Al" written over "Robert" leaves no tail. The
    // limits of 62 and 126 units also guarantee zeros after the text, which unitsLength stops at.
    memset(field, 0, (P == kComment ? 128 : 64) * sizeof(ZQ_WCHAR));
    memcpy(field, text.data(), text.size() * sizeof(ZQ_WCHAR));
    return true;
}

/* ---- Device ---- */

/* A release the store refuses is only traced: done() succeeds. */
ZQ_RS deviceRelease(ZQ_JS_Device *device, uint16_t flag)
{
    ZQ_RS rs = ZQ_Engine_DeviceRelease(device->deviceHandle, flag);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_WARN(ZQ_JS_TRACE, "DeviceRelease: failed (%s)", ZQ_RS_ToString(rs));
    // Same order as in contactRelease: the info is part of the record that the wrapper call ends.
    ZQ_JS_InfoDestroy(&device->info);
    ZQ_JS_WrapperDestroy(ZQ_JS_KIND_DEVICE, &device->head);
    return ZQ_RSNoError;
}

/* The capability headers a new device takes from the request, in order,
 * with the items they become (class 3, category 25, 8-bit text). */
ZQ_RS seedFromRequest(ZQ_JS_Invocation *inv, ZQ_Res_Handle items)
{
    // Only a call that serves an HTTP request has headers to offer. For other calls this is a
    // success with nothing added, and the cast below relies on this test.
    if (inv->type != ZQ_JS_INVOCATION_HTTP || inv->invocation == nullptr)
        return ZQ_RSNoError;
    const ZQ_JS_HTTP *http = static_cast<ZQ_JS_HTTPInvocation *>(inv->invocation)->http;
    const struct {
        const char *header;
        uint32_t item;
    } kHeaders[] = {{"Profile", 82}, {"Accept", 83}, {"Accept-Charset", 84}, {"Accept-Language", 85},
                    {"Accept-Encoding", 86}};
    // A header that is unknown or absent is skipped, so a request with only "Accept" adds just
    // item 83. The first item the store refuses ends the loop, and the error makes the creation
    // fail.
    for (const auto &h : kHeaders) {
        int id = 0;
        const char *value = nullptr;
        if (ZQ_HTTP_HeaderInfoByName(h.header, &id, nullptr, nullptr) != ZQ_RSNoError ||
            ZQ_HTTP_HeaderGet(http->reqHdrs, id, &value) != ZQ_RSNoError || value == nullptr)
            continue;
        ZQ_RS rs = ZQ_Engine_MessageStringAdd(items, ZQ_MESSAGE_ID(3, 25, h.item, 0, 0), value);
        if (rs != ZQ_RSNoError)
            return rs;
    }
    return ZQ_RSNoError;
}

// The counterpart of contactFinder for devices. It takes no user argument and builds the wrapper
// itself instead of through a shared function. Device names are 8-bit text of at most 127 bytes,
// which with the terminating zero makes the 128 that deviceGet reads.
template <uint32_t Mode>
bool deviceFinder(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    if (!ZQ_JS_CallStart(args, "DeviceObject"))
        return false;
    std::string key;
    if (Mode == ZQ_ENGINE_FIND_FIRST)
        key = "<first>";
    else if (Mode == ZQ_ENGINE_FIND_LAST)
        key = "<last>";
    else if (Mode == ZQ_ENGINE_FIND_NEXT || Mode == ZQ_ENGINE_FIND_PREVIOUS) {
        ZQ_JS_Device *self = DeviceClass::ofThis(args);
        if (self == nullptr)
            return true;
        key = self->key.device;
    } else if (!ZQ_JS_StoreKeyUtf8(cx, args, 127, &key)) {
        return true;
    }
    ZQ_JS_StoreSession session;
    if (ZQ_JS_StoreSessionGet("DeviceObject", &session) != ZQ_RSNoError)
        return false;
    // Without a sign-on there is no user whose devices could be searched, so the answer is null
    // before the store is asked.
    if (!session.signedOn) {
        args.rval().setNull();
        return true;
    }
    const ZQ_WCHAR *foundUser = nullptr;
    const char *name = nullptr;
    ZQ_Engine_TableDeviceEntry *entry = nullptr;
    ZQ_Res_Handle items{0, 0}, handle{0, 0};
    ZQ_RS rs = ZQ_Engine_DeviceFind(session.user, nullptr, key.c_str(), Mode, &foundUser, &name, &entry, &items,
                                    &handle);
    if (rs == ZQ_RSNotFound || rs == ZQ_RSAlreadyExists) {
        args.rval().setNull();
        return true;
    }
    if (rs != ZQ_RSNoError)
        return ZQ_JS_Fail("DeviceObject", rs);
    ZQ_JS_Wrapper *w = nullptr;
    rs = ZQ_JS_WrapperCreate(ZQ_JS_KIND_DEVICE, session.inv, ZQ_JS_REFS_DEVICE, &w);
    // Up to here only this function knows the handle, so it must release it. Once the handle is
    // stored in the wrapper, the later failure paths leave it there.
    if (rs != ZQ_RSNoError) {
        ZQ_Engine_DeviceRelease(handle, ZQ_ENGINE_RELEASE_ABANDON);
        return ZQ_JS_Fail("DeviceObject", rs);
    }
    auto *device = reinterpret_cast<ZQ_JS_Device *>(w);
    ZQ_JS_CopyUnits(device->key.user, 64, foundUser);
    // The name the store reports is preferred, because for first, last, next and prev the key
    // searched with is not the name of the device found. The key serves only when no name comes
    // back.
    snprintf(device->key.device, sizeof device->key.device, "%s", name ? name : key.c_str());
    device->deviceHandle = handle;
    device->entry = entry;
    // The object is made after the record is filled, and is rooted because ZQ_JS_InfoCreate works
    // with the context and may set off a garbage collection.
    JS::RootedObject obj(cx, ZQ_JS_WrapperObject(cx, &kDeviceClass, w));
    if (!obj)
        return ZQ_JS_Fail("DeviceObject", ZQ_RSJavascriptCallFailed);
    // Only create seeds the items; a device that was found keeps what it has. It happens before
    // the info object is made over the same items.
    if (Mode == ZQ_ENGINE_FIND_NEW && (rs = seedFromRequest(session.inv, items)) != ZQ_RSNoError)
        return ZQ_JS_Fail("DeviceObject", rs);
    rs = ZQ_JS_InfoCreate(cx, obj, items, &device->info);
    if (rs != ZQ_RSNoError)
        return ZQ_JS_Fail("DeviceObject", rs);
    args.rval().setObject(*obj);
    return true;
}

constexpr char kDeviceDone[] = "DeviceDone";

enum DeviceProperty { kDUser, kDDevice, kDType };

// Reads user, device or type, with undefined when no record is behind `this`. The device name is
// decoded from UTF-8, while the user is already in 16-bit units.
template <int P>
bool deviceGet(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_Device *device = DeviceClass::ofThis(args);
    if (device == nullptr || device->entry == nullptr)
        return true;
    if (P == kDUser) {
        JSString *s = JS_NewUCStringCopyN(cx, device->key.user, unitsLength(device->key.user, 64));
        if (!s)
            return false;
        args.rval().setString(s);
        return true;
    }
    if (P == kDDevice) {
        JSString *s = ZQ_JS_StringUtf8(cx, device->key.device, strnlen(device->key.device, 128));
        if (!s)
            return false;
        args.rval().setString(s);
        return true;
    }
    return ZQ_JS_StoreText(cx, device->entry->type, sizeof device->entry->type, args.rval());
}

/* The longest device type, in bytes. */
constexpr size_t kTypeMax = 30;

// Sets the type in the store's entry. Text over 30 bytes or with a zero byte in it is ignored
// without an error, and the old type stays. A change to kTypeMax must keep it below the size of
// the type field, which is cleared as a whole before the copy.
bool deviceSetType(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    JS::RootedValue v(cx, args.get(0));
    args.rval().setUndefined();
    ZQ_JS_Device *device = DeviceClass::ofThis(args);
    std::string text;
    if (device == nullptr || device->entry == nullptr || !ZQ_JS_Bytes(cx, v, &text) || text.size() > kTypeMax ||
        text.find('\0') != std::string::npos)
        return true;
    memset(device->entry->type, 0, sizeof device->entry->type);
    memcpy(device->entry->type, text.data(), text.size());
    return true;
}

// Defines a property without a setter. In the table below these are the two parts of the key and
// the composed full name.
#define CONTACT_R(name, p) JS_PSG(name, ZQ_JS_NATIVE(contactGet<p>), ZQ_JS_ATTRS)
#define CONTACT_RW(name, p) JS_PSGS(name, ZQ_JS_NATIVE(contactGet<p>), ZQ_JS_NATIVE(contactSet<p>), ZQ_JS_ATTRS)

const JSPropertySpec kContactProperties[] = {
    CONTACT_R("user", kCUser),          CONTACT_R("name", kCName),
    CONTACT_R("full_name", kFullName),  CONTACT_RW("first_name", kFirstName),
    CONTACT_RW("middle_name", kMiddleName), CONTACT_RW("last_name", kLastName),
    CONTACT_RW("title", kTitle),        CONTACT_RW("comment", kComment),
    JS_PS_END};

// next and prev belong to the instances because they start from the record behind `this`. The
// doubled parentheses around done keep the comma between its template arguments from splitting the
// macro's arguments.
const JSFunctionSpec kContactFunctions[] = {
    JS_FN("done", ZQ_JS_NATIVE((ContactClass::done<kContactDone, true>)), 1, 0),
    JS_FN("next", ZQ_JS_NATIVE(contactFinder<ZQ_ENGINE_FIND_NEXT>), 0, 0),
    JS_FN("prev", ZQ_JS_NATIVE(contactFinder<ZQ_ENGINE_FIND_PREVIOUS>), 0, 0), JS_FS_END};

// Functions of the class itself, which need no existing contact. The number is only the length a
// function reports: create, find and scan say 1 but also look at a second argument for the user.
const JSFunctionSpec kContactClassFunctions[] = {
    JS_FN("create", ZQ_JS_NATIVE(contactFinder<ZQ_ENGINE_FIND_NEW>), 1, 0),
    JS_FN("first", ZQ_JS_NATIVE(contactFinder<ZQ_ENGINE_FIND_FIRST>), 0, 0),
    JS_FN("count", ZQ_JS_NATIVE(contactCount), 0, 0),
    JS_FN("last", ZQ_JS_NATIVE(contactFinder<ZQ_ENGINE_FIND_LAST>), 0, 0),
    JS_FN("find", ZQ_JS_NATIVE(contactFinder<ZQ_ENGINE_FIND_EXACT>), 1, 0),
    JS_FN("scan", ZQ_JS_NATIVE(contactFinder<ZQ_ENGINE_FIND_SCAN>), 1, 0), JS_FS_END};

const JSPropertySpec kDeviceProperties[] = {
    JS_PSG("user", ZQ_JS_NATIVE(deviceGet<kDUser>), ZQ_JS_ATTRS),
    JS_PSG("device", ZQ_JS_NATIVE(deviceGet<kDDevice>), ZQ_JS_ATTRS),
    JS_PSGS("type", ZQ_JS_NATIVE(deviceGet<kDType>), ZQ_JS_NATIVE(deviceSetType), ZQ_JS_ATTRS), JS_PS_END};

// Unlike for contacts, done gets no second template argument here, and deviceRelease reports
// success whatever the store answers.
const JSFunctionSpec kDeviceFunctions[] = {
    JS_FN("done", ZQ_JS_NATIVE(DeviceClass::done<kDeviceDone>), 1, 0),
    JS_FN("next", ZQ_JS_NATIVE(deviceFinder<ZQ_ENGINE_FIND_NEXT>), 0, 0),
    JS_FN("prev", ZQ_JS_NATIVE(deviceFinder<ZQ_ENGINE_FIND_PREVIOUS>), 0, 0), JS_FS_END};

const JSFunctionSpec kDeviceClassFunctions[] = {
    JS_FN("create", ZQ_JS_NATIVE(deviceFinder<ZQ_ENGINE_FIND_NEW>), 1, 0),
    JS_FN("first", ZQ_JS_NATIVE(deviceFinder<ZQ_ENGINE_FIND_FIRST>), 0, 0),
    JS_FN("last", ZQ_JS_NATIVE(deviceFinder<ZQ_ENGINE_FIND_LAST>), 0, 0),
    JS_FN("find", ZQ_JS_NATIVE(deviceFinder<ZQ_ENGINE_FIND_EXACT>), 1, 0),
    JS_FN("scan", ZQ_JS_NATIVE(deviceFinder<ZQ_ENGINE_FIND_SCAN>), 1, 0), JS_FS_END};

}  // namespace

// The record type is private to this file, so code outside learns its size through this function.
uint32_t ZQ_JS_ContactRecordSize(void)
{
    return sizeof(ZQ_JS_Contact);
}

uint32_t ZQ_JS_DeviceRecordSize(void)
{
    return sizeof(ZQ_JS_Device);
}

// Tells the class only; a null object gives false. Whether a record is still attached is answered
// by ZQ_JS_ContactHandleOf.
bool ZQ_JS_IsContactClass(JSObject *obj)
{
    return obj && JS::GetClass(obj) == &kContactClass;
}

// Gives a copy of the handle while the object keeps its record, so the handle is good only until
// contactRelease runs. On false the output is left untouched.
bool ZQ_JS_ContactHandleOf(JSObject *obj, ZQ_Res_Handle *contact)
{
    ZQ_JS_Contact *c = ContactClass::of(obj);
    if (c == nullptr)
        return false;
    *contact = c->contactHandle;
    return true;
}

// Makes the script object for a contact already found and takes over its handle in every case:
// released at once if no wrapper can be made, otherwise kept in the record. Callers must go by the
// returned code, since out may already be set when ZQ_JS_InfoCreate fails.
ZQ_RS ZQ_JS_ContactObject(JSContext *cx, ZQ_JS_Invocation *inv, const ZQ_WCHAR *user, const ZQ_WCHAR *name,
                          ZQ_Engine_TableContactEntry *entry, ZQ_Res_Handle items, ZQ_Res_Handle handle,
                          JS::MutableHandleObject out)
{
    ZQ_JS_Wrapper *w = nullptr;
    ZQ_RS rs = ZQ_JS_WrapperCreate(ZQ_JS_KIND_CONTACT, inv, ZQ_JS_REFS_CONTACT, &w);
    if (rs != ZQ_RSNoError) {
        ZQ_Engine_ContactRelease(handle, ZQ_ENGINE_RELEASE_ABANDON);
        return rs;
    }
    auto *contact = reinterpret_cast<ZQ_JS_Contact *>(w);
    // Copies, so that the user and name properties and the start of next and prev do not depend on
    // the pointers the find returned.
    ZQ_JS_CopyUnits(contact->key.user, 64, user);
    ZQ_JS_CopyUnits(contact->key.contact, 64, name);
    contact->contactHandle = handle;
    contact->entry = entry;
    out.set(ZQ_JS_WrapperObject(cx, &kContactClass, w));
    if (!out)
        return ZQ_RSJavascriptCallFailed;
    return ZQ_JS_InfoCreate(cx, out, items, &contact->info);
}

ZQ_RS ZQ_JS_ContactClassCreate(JSContext *cx, JS::HandleObject global)
{
    // `new Contact(...)` runs the same finder as Contact.create, wrapped by ZQ_JS_StoreConstruct.
    // The initializer goes by position, so its order must follow the members of ZQ_JS_ClassDef.
    const ZQ_JS_ClassDef def = {"contact", &kContactClass,
                                ZQ_JS_NATIVE((ZQ_JS_StoreConstruct<&kContactClass, contactFinder<ZQ_ENGINE_FIND_NEW>>)),
                                1, kContactProperties, nullptr, kContactFunctions, kContactClassFunctions, false};
    return ZQ_JS_StoreClassCreate(cx, global, def, ZQ_JS_REFS_CONTACT, ContactClass::listRelease);
}

ZQ_RS ZQ_JS_DeviceClassCreate(JSContext *cx, JS::HandleObject global)
{
    // Built like the contact definition, with deviceFinder in its create mode behind `new
    // Device(...)`.
    const ZQ_JS_ClassDef def = {"device", &kDeviceClass,
                                ZQ_JS_NATIVE((ZQ_JS_StoreConstruct<&kDeviceClass, deviceFinder<ZQ_ENGINE_FIND_NEW>>)),
                                1, kDeviceProperties, nullptr, kDeviceFunctions, kDeviceClassFunctions, false};
    return ZQ_JS_StoreClassCreate(cx, global, def, ZQ_JS_REFS_DEVICE, DeviceClass::listRelease);
}
