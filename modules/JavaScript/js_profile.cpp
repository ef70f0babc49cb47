/* The classes "Profile" and "ProfElem" over the profile store. A profile
 * is a named set of a user's accounts and rules; apply() makes exactly
 * those active, and throws what it could not switch (an account whose
 * type refused) after switching the rest. Its elements, each naming one
 * account or one rule, are walked and edited through ProfElem objects,
 * which the profile's wrapper lists: a profile released (done, its
 * finalizer, the end of the call) abandons its elements first. An
 * element's `rule` and `account` are the Rule and Account objects of what
 * it names, made on first use; they are released with the element. Its
 * `reference` names what it holds by that record's key, also after the
 * record was deleted. */
#include <stdint.h>
#include <string.h>

#include <string>
#include <vector>

#include <js/Array.h>

#include "js_native.h"
#include "js_store_class.h"
#include "zq_facade.h"
#include "zq_profile.h"
#include "zq_res.h"
#include "zq_rule.h"
#include "zq_status.h"
#include "zq_table.h"

namespace {

constexpr size_t kCommentMax = 127;
/* The module's texts of apply() (ids 1 to 8 are the other classes'): a
 * profile applied but for the records named, and why an account was
 * refused because another account holds its address (an SMTP address is
 * one account's across users). */
enum : uint32_t { kAppliedInPart = 9, kAddressTaken = 10 };

struct ZQ_JS_Profile {
    ZQ_JS_Wrapper head;
    ZQ_Engine_TableProfileKey key;
    ZQ_Res_Handle profileHandle;
    ZQ_Engine_TableProfileEntry *info;
    ZQ_ListTag elems; /* the ZQ_JS_ProfElem wrappers made for this profile */
};

struct ZQ_JS_ProfElem {
    ZQ_JS_Wrapper head; /* linked on its profile's elems */
    ZQ_Engine_TableProfElemKey key;
    ZQ_Res_Handle profile; /* the profile wrapper */
    ZQ_Res_Handle elemHandle;
    ZQ_Engine_TableProfElemEntry *info;
    ZQ_Res_Handle refWrapper; /* the wrapper behind the `rule` or `account` object */
};

/* Slots of an element object: its wrapper's handle (0, 1), the object of
 * what it names (2) and its Profile object (3). */
enum { kSlotRef = 2, kSlotProfile, kElemSlots };

/* Releases with Refs also release what the `rule` or `account` objects of
 * the elements hold; a finalizer leaves those objects alone: the script
 * may still hold them, and they have finalizers of their own. */
template <bool Refs>
ZQ_RS profileRelease(ZQ_JS_Profile *profile, uint16_t flag);
template <bool Refs>
ZQ_RS elemRelease(ZQ_JS_ProfElem *elem, uint16_t flag);
extern const JSClass kProfileClass, kElemClass;
using ProfileClass =
    ZQ_JS_StoreClass<ZQ_JS_Profile, &kProfileClass, ZQ_JS_KIND_PROFILE, profileRelease<true>, profileRelease<false>>;
using ElemClass =
    ZQ_JS_StoreClass<ZQ_JS_ProfElem, &kElemClass, ZQ_JS_KIND_PROF_ELEM, elemRelease<true>, elemRelease<false>>;

const JSClass kProfileClass = ProfileClass::jsClass("Profile");
const JSClass kElemClass = ElemClass::jsClass("ProfElem", kElemSlots);

}  // namespace

bool ZQ_JS_ProfileHandleOf(JSObject *obj, ZQ_Res_Handle *handle)
{
    ZQ_JS_Profile *profile = ProfileClass::of(obj);
    if (profile == nullptr)
        return false;
    *handle = profile->profileHandle;
    return true;
}

namespace {

/* ---- Elements ---- */

/* Releases the element and frees the wrapper (unlinked from its
 * profile). */
template <bool Refs>
ZQ_RS elemRelease(ZQ_JS_ProfElem *elem, uint16_t flag)
{
    ZQ_RS rs = ZQ_Engine_ProfileElemRelease(elem->elemHandle, flag);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_WARN(ZQ_JS_TRACE, "ProfElemRelease: failed (%s)", ZQ_RS_ToString(rs));
    if (Refs && !ZQ_Res_HandleIsNull(elem->refWrapper)) {
        if (elem->key.ref.type == ZQ_ENGINE_PROFILE_REF_ACCOUNT)
            ZQ_JS_AccountWrapperAbandon(elem->refWrapper);
        else
            ZQ_JS_RuleWrapperAbandon(elem->refWrapper);
    }
    ZQ_JS_WrapperDestroy(ZQ_JS_KIND_PROF_ELEM, &elem->head);
    return rs;
}

/* The reference a Rule or Account object names; false for any other
 * value (or a detached object). */
bool referenceOf(JS::HandleValue v, ZQ_Engine_TableProfileRef *ref)
{
    memset(ref, 0, sizeof *ref);
    if (!v.isObject())
        return false;
    JSObject *obj = &v.toObject();
    if (ZQ_JS_IsRuleClass(obj)) {
        ref->type = ZQ_ENGINE_PROFILE_REF_RULE;
        return ZQ_JS_RuleKeyOf(obj, &ref->elem.rule.owner, &ref->elem.rule.time);
    }
    const char *type = nullptr, *address = nullptr;
    if (ZQ_JS_AccountKeyOf(obj, &type, &address)) {
        ref->type = ZQ_ENGINE_PROFILE_REF_ACCOUNT;
        snprintf(ref->elem.account.accountType, sizeof ref->elem.account.accountType, "%s", type);
        snprintf(ref->elem.account.address, sizeof ref->elem.account.address, "%s", address);
        return true;
    }
    return false;
}

/* Finds an element of the profile and makes its object (parent: the
 * profile object); undefined when anything fails. */
bool elemFind(JSContext *cx, const JS::CallArgs &args, ZQ_JS_Profile *profile, JS::HandleObject profileObj,
              const ZQ_Engine_TableProfileRef &key, uint32_t mode)
{
    args.rval().setUndefined();
    ZQ_Engine_TableProfileRef found;
    memset(&found, 0, sizeof found);
    ZQ_Engine_TableProfElemEntry *info = nullptr;
    ZQ_Res_Handle handle{0, 0};
    ZQ_RS rs = ZQ_Engine_ProfileElemFind(profile->profileHandle, &key, mode, &found, &info, &handle);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_WARN(ZQ_JS_TRACE, "ProfElemFind: failed (%s)", ZQ_RS_ToString(rs));
        return true;
    }
    if (mode == ZQ_ENGINE_FIND_NEW && info)
        info->active = 1;
    ZQ_Res_Handle wh{0, 0};
    void *payload = nullptr;
    rs = ZQ_Res_Create(ZQ_JS_ResType(ZQ_JS_KIND_PROF_ELEM), &wh, &payload);
    if (rs != ZQ_RSNoError) {
        ZQ_Engine_ProfileElemRelease(handle, ZQ_ENGINE_RELEASE_ABANDON);
        ZQ_TRACE_WARN(ZQ_JS_TRACE, "ProfElemFind: failed (%s)", ZQ_RS_ToString(rs));
        return true;
    }
    auto *elem = static_cast<ZQ_JS_ProfElem *>(payload);
    elem->head.handle = wh;
    ZQ_List_InsertBefore(&profile->elems, &elem->head.link);
    memcpy(elem->key.user, profile->key.user, sizeof elem->key.user);
    memcpy(elem->key.profile, profile->key.profile, sizeof elem->key.profile);
    elem->key.ref = found;
    elem->profile = profile->head.handle;
    elem->elemHandle = handle;
    elem->info = info;
    JS::RootedObject obj(cx, ZQ_JS_WrapperObject(cx, &kElemClass, &elem->head));
    if (!obj) {
        elemRelease<true>(elem, ZQ_ENGINE_RELEASE_ABANDON);
        return true;
    }
    JS_SetReservedSlot(obj, kSlotProfile, JS::ObjectValue(*profileObj));
    args.rval().setObject(*obj);
    return true;
}

/* Profile element lookups: first (mode 1, an empty reference), find (5)
 * and create (7) of a Rule or Account object. */
template <uint32_t Mode>
bool profileElemFinder(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_Profile *profile = ProfileClass::ofThis(args);
    if (profile == nullptr)
        return true;
    ZQ_Engine_TableProfileRef key;
    memset(&key, 0, sizeof key);
    if (Mode != ZQ_ENGINE_FIND_FIRST && !referenceOf(args.get(0), &key))
        return true;
    JS::RootedObject self(cx, &args.thisv().toObject());
    return elemFind(cx, args, profile, self, key, Mode);
}

bool elemNext(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_ProfElem *elem = ElemClass::ofThis(args);
    ZQ_JS_Profile *profile = elem ? ProfileClass::byHandle(elem->profile) : nullptr;
    if (profile == nullptr)
        return true;
    JS::RootedObject self(cx, &args.thisv().toObject());
    JS::RootedValue profileObj(cx, JS::GetReservedSlot(self, kSlotProfile));
    if (!profileObj.isObject())
        return true;
    JS::RootedObject parent(cx, &profileObj.toObject());
    return elemFind(cx, args, profile, parent, elem->key.ref, ZQ_ENGINE_FIND_NEXT);
}

constexpr char kElemDone[] = "ProfElemDone";

enum ElemProperty { kEUser, kEProfile, kEProfileObject, kERule, kEAccount, kEReference };

/* `rule` gives the Rule of a rule element, `account` the Account of an
 * account element; each is made on first use and kept. A record that no
 * longer exists gives undefined. */
bool elemReference(JSContext *cx, const JS::CallArgs &args, ZQ_JS_ProfElem *elem, int32_t type)
{
    if (elem->key.ref.type != type)
        return true;
    JS::RootedObject self(cx, &args.thisv().toObject());
    JS::RootedValue kept(cx, JS::GetReservedSlot(self, kSlotRef));
    if (kept.isObject()) {
        args.rval().set(kept);
        return true;
    }
    const ZQ_Engine_TableProfileRef &ref = elem->key.ref;
    const ZQ_Res_Handle self_ = elem->head.handle;
    JS::RootedObject obj(cx);
    ZQ_RS rs = type == ZQ_ENGINE_PROFILE_REF_ACCOUNT
                   ? ZQ_JS_AccountCreate(cx, &obj, elem->key.user, ref.elem.account.accountType,
                                         ref.elem.account.address)
                   : ZQ_JS_RuleCreate(cx, &obj, elem->key.user, &ref.elem.rule.owner, &ref.elem.rule.time);
    if (rs == ZQ_RSNotFound)
        return true;
    if (rs != ZQ_RSNoError || !obj)
        return ZQ_JS_Fail("ProfElemReference", rs != ZQ_RSNoError ? rs : ZQ_RSJavascriptCallFailed);
    ZQ_JS_ProfElem *still = ElemClass::byHandle(self_);
    if (still == nullptr) {
        /* The element went while the record was found. */
        if (type == ZQ_ENGINE_PROFILE_REF_ACCOUNT)
            ZQ_JS_AccountWrapperAbandon(ZQ_JS_SlotsHandle(obj, 0));
        else
            ZQ_JS_RuleWrapperAbandon(ZQ_JS_SlotsHandle(obj, 0));
        return true;
    }
    still->refWrapper = ZQ_JS_SlotsHandle(obj, 0);
    JS_SetReservedSlot(self, kSlotRef, JS::ObjectValue(*obj));
    args.rval().setObject(*obj);
    return true;
}

/* A property of 8-bit text (at most max bytes, read as the Account and
 * Rule objects read it) on the object. */
bool defineText(JSContext *cx, JS::HandleObject obj, const char *name, const char *text, size_t max)
{
    JS::RootedString s(cx, JS_NewStringCopyN(cx, text, strnlen(text, max)));
    return s && JS_DefineProperty(cx, obj, name, s, JSPROP_ENUMERATE);
}

/* What a reference names, as a new plain object with the key properties
 * of an Account (account_type, address) or of a Rule (rule_type, secs,
 * microsecs and the owner's address_type and address, contact, or
 * account_type and address); NULL when it cannot be made. */
JSObject *referenceObject(JSContext *cx, const ZQ_Engine_TableProfileRef &ref)
{
    JS::RootedObject out(cx, JS_NewPlainObject(cx));
    if (!out)
        return nullptr;
    if (ref.type == ZQ_ENGINE_PROFILE_REF_ACCOUNT) {
        if (!defineText(cx, out, "account_type", ref.elem.account.accountType, sizeof ref.elem.account.accountType) ||
            !defineText(cx, out, "address", ref.elem.account.address, sizeof ref.elem.account.address))
            return nullptr;
    } else {
        const ZQ_Rule_Owner &o = ref.elem.rule.owner;
        if (!JS_DefineProperty(cx, out, "rule_type", o.type, JSPROP_ENUMERATE) ||
            !JS_DefineProperty(cx, out, "secs", static_cast<double>(ref.elem.rule.time.secs), JSPROP_ENUMERATE) ||
            !JS_DefineProperty(cx, out, "microsecs", static_cast<double>(ref.elem.rule.time.msecs), JSPROP_ENUMERATE))
            return nullptr;
        if (o.type == ZQ_RULE_OWNER_ADDRESS &&
            (!JS_DefineProperty(cx, out, "address_type", o.key.address.addressType, JSPROP_ENUMERATE) ||
             !defineText(cx, out, "address", o.key.address.address, sizeof o.key.address.address)))
            return nullptr;
        if (o.type == ZQ_RULE_OWNER_ACCOUNT &&
            (!defineText(cx, out, "account_type", o.key.account.accountType, sizeof o.key.account.accountType) ||
             !defineText(cx, out, "address", o.key.account.address, sizeof o.key.account.address)))
            return nullptr;
        if (o.type == ZQ_RULE_OWNER_CONTACT) {
            JS::RootedValue contact(cx);
            if (!ZQ_JS_StoreUnitsText(cx, o.key.contact, 64, &contact) ||
                !JS_DefineProperty(cx, out, "contact", contact, JSPROP_ENUMERATE))
                return nullptr;
        }
    }
    return out;
}

/* `reference`: what the element names (referenceObject), also when that
 * record no longer exists. */
bool elemReferenceKey(JSContext *cx, const JS::CallArgs &args, const ZQ_Engine_TableProfileRef &ref)
{
    JSObject *out = referenceObject(cx, ref);
    if (!out)
        return false;
    args.rval().setObject(*out);
    return true;
}

template <int P>
bool elemGet(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_ProfElem *elem = ElemClass::ofThis(args);
    if (elem == nullptr)
        return true;
    switch (P) {
    case kEUser:
        return ZQ_JS_StoreUnitsText(cx, elem->key.user, 64, args.rval());
    case kEProfile:
        return ZQ_JS_StoreUnitsText(cx, elem->key.profile, 64, args.rval());
    case kEProfileObject:
        args.rval().set(JS::GetReservedSlot(&args.thisv().toObject(), kSlotProfile));
        return true;
    case kERule:
        return elemReference(cx, args, elem, ZQ_ENGINE_PROFILE_REF_RULE);
    case kEReference:
        return elemReferenceKey(cx, args, elem->key.ref);
    default:
        return elemReference(cx, args, elem, ZQ_ENGINE_PROFILE_REF_ACCOUNT);
    }
}

/* ---- Profiles ---- */

/* Abandons and detaches the profile's elements, then releases it. */
template <bool Refs>
ZQ_RS profileRelease(ZQ_JS_Profile *profile, uint16_t flag)
{
    while (profile->elems.fwd != &profile->elems)
        elemRelease<Refs>(ZQ_LIST_RECORD(profile->elems.fwd, ZQ_JS_ProfElem, head.link), ZQ_ENGINE_RELEASE_ABANDON);
    ZQ_RS rs = ZQ_Engine_ProfileRelease(profile->profileHandle, flag);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_WARN(ZQ_JS_TRACE, "ProfileRelease: failed (%s)", ZQ_RS_ToString(rs));
    ZQ_JS_WrapperDestroy(ZQ_JS_KIND_PROFILE, &profile->head);
    return rs;
}

/* The text of a 64-unit key field, up to its terminator. */
std::u16string keyText(const ZQ_WCHAR (&field)[64])
{
    std::u16string text(field, field + 64);
    text.resize(text.find(u'\0') == std::u16string::npos ? text.size() : text.find(u'\0'));
    return text;
}

/* The profile finders: first and last without a name (the session user's
 * profiles), next and prev from this object's user and name, find, scan
 * and create by the name given and the user named after it (see
 * ZQ_JS_StoreUserArg). A profile that is not there (or already there, for
 * create) gives undefined. */
template <uint32_t Mode>
bool profileFinder(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    std::u16string name, user;
    const ZQ_WCHAR *key = nullptr, *userKey = nullptr;
    if (Mode == ZQ_ENGINE_FIND_NEXT || Mode == ZQ_ENGINE_FIND_PREVIOUS) {
        ZQ_JS_Profile *self = ProfileClass::ofThis(args);
        if (self == nullptr)
            return true;
        name = keyText(self->key.profile);
        key = name.c_str();
        user = keyText(self->key.user);
        userKey = user.c_str();
    } else if (Mode != ZQ_ENGINE_FIND_FIRST && Mode != ZQ_ENGINE_FIND_LAST) {
        if (!ZQ_JS_StoreKeyUnits(cx, args, 63, &name) || !ZQ_JS_StoreUserArg(cx, args, 1, &user, &userKey))
            return true;
        key = name.c_str();
    }
    ZQ_JS_StoreSession session;
    if (ZQ_JS_StoreSessionGet("ProfileObject", &session) != ZQ_RSNoError)
        return false;
    if (!session.signedOn) {
        args.rval().setNull();
        return true;
    }
    const ZQ_WCHAR *foundUser = nullptr, *foundName = nullptr;
    ZQ_Engine_TableProfileEntry *info = nullptr;
    ZQ_Res_Handle handle{0, 0};
    ZQ_RS rs = ZQ_Engine_ProfileFind(session.user, userKey, key, Mode, &foundUser, &foundName, &info, &handle);
    if (rs == ZQ_RSNotFound || rs == ZQ_RSAlreadyExists)
        return true;
    if (rs != ZQ_RSNoError)
        return ZQ_JS_Fail("ProfileObject", rs);
    ZQ_JS_Wrapper *w = nullptr;
    rs = ZQ_JS_WrapperCreate(ZQ_JS_KIND_PROFILE, session.inv, ZQ_JS_REFS_PROFILE, &w);
    if (rs != ZQ_RSNoError) {
        ZQ_Engine_ProfileRelease(handle, ZQ_ENGINE_RELEASE_ABANDON);
        return ZQ_JS_Fail("ProfileObject", rs);
    }
    auto *profile = reinterpret_cast<ZQ_JS_Profile *>(w);
    ZQ_JS_CopyUnits(profile->key.user, 64, foundUser);
    ZQ_JS_CopyUnits(profile->key.profile, 64, foundName ? foundName : key);
    profile->profileHandle = handle;
    profile->info = info;
    ZQ_List_Init(&profile->elems);
    JSObject *obj = ZQ_JS_WrapperObject(cx, &kProfileClass, w);
    if (!obj)
        return ZQ_JS_Fail("ProfileObject", ZQ_RSJavascriptCallFailed);
    args.rval().setObject(*obj);
    return true;
}

constexpr char kProfileDone[] = "ProfileDone";

/* The records an activation could not write, as it reported them. */
struct Refusals {
    struct One {
        ZQ_Engine_TableProfileRef ref;
        uint8_t active;
        ZQ_RS rs;
    };
    std::vector<One> list;
    bool lost = false; /* one could not be kept */

    static void keep(void *tag, const ZQ_Engine_TableProfileRef *ref, uint8_t active, ZQ_RS rs)
    {
        auto *self = static_cast<Refusals *>(tag);
        try {
            self->list.push_back(One{*ref, active, rs});
        } catch (...) {
            self->lost = true;
        }
    }
};

/* 8-bit text (of a fixed field: at most max bytes) as the Account object
 * reads it. */
std::u16string units(const char *text, size_t max = SIZE_MAX)
{
    const size_t n = strnlen(text, max);
    std::u16string out(n, u'\0');
    for (size_t i = 0; i < n; i++)
        out[i] = static_cast<unsigned char>(text[i]);
    return out;
}

/* Throws the exception of a profile applied but for the refused records:
 * its message (kAppliedInPart) names each, and its `refused` lists them,
 * each the reference's key properties (as ProfElem.reference) with
 * `active`, what the profile asks of it, and `reason`. */
bool appliedInPart(JSContext *cx, ZQ_Res_Handle sessHandle, const Refusals &refusals)
{
    JS::RootedObject list(cx, JS::NewArrayObject(cx, refusals.list.size()));
    if (!list)
        return false;
    std::u16string named, taken;
    ZQ_RS rs = ZQ_JS_Text(sessHandle, &taken, kAddressTaken, "");
    if (rs != ZQ_RSNoError)
        return ZQ_JS_Fail("ProfileApply", rs);
    uint32_t index = 0;
    for (const Refusals::One &one : refusals.list) {
        /* An account's type refuses with "already exists" an account
         * whose address another account holds (as Account.done reads
         * it). */
        const bool account = one.ref.type == ZQ_ENGINE_PROFILE_REF_ACCOUNT;
        const std::u16string reason = account && one.rs == ZQ_RSAlreadyExists ? taken : units(ZQ_RS_ToString(one.rs));
        JS::RootedObject entry(cx, referenceObject(cx, one.ref));
        JS::RootedString why(cx, JS_NewUCStringCopyN(cx, reason.data(), reason.size()));
        JS::RootedValue active(cx, JS::BooleanValue(one.active != 0));
        if (!entry || !why || !JS_DefineProperty(cx, entry, "active", active, JSPROP_ENUMERATE) ||
            !JS_DefineProperty(cx, entry, "reason", why, JSPROP_ENUMERATE) ||
            !JS_DefineElement(cx, list, index++, entry, JSPROP_ENUMERATE))
            return false;
        named += named.empty() ? u"" : u"; ";
        const auto &a = one.ref.elem.account;
        named += account ? u"the " + units(a.accountType, sizeof a.accountType) + u" account " +
                               units(a.address, sizeof a.address)
                         : std::u16string(u"a rule");
        named += one.active ? u" was not activated: " : u" was not deactivated: ";
        named += reason;
    }
    ZQ_TRACE_FAIL(ZQ_JS_TRACE, "ProfileApply: %u not applied (%s)", static_cast<unsigned>(refusals.list.size()),
                  ZQ_RS_ToString(refusals.list.front().rs));
    rs = ZQ_JS_Exception(cx, sessHandle, kAppliedInPart, "w", named.c_str());
    if (rs != ZQ_RSNoError)
        return ZQ_JS_Fail("ProfileApply", rs);
    JS::RootedValue thrown(cx);
    if (!JS_GetPendingException(cx, &thrown) || !thrown.isObject())
        return false;
    JS_ClearPendingException(cx);
    JS::RootedObject obj(cx, &thrown.toObject());
    if (!JS_DefineProperty(cx, obj, "refused", list, JSPROP_ENUMERATE))
        return false;
    JS_SetPendingException(cx, thrown);
    return false;
}

/* apply(): true once every account and rule of the user is as the
 * profile says; false without a sign-on. Records whose change was
 * refused (an account's type refuses one whose address another account
 * holds) do not stop the rest: they are thrown afterwards
 * (appliedInPart). Any other failure fails the call. */
bool profileApply(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setBoolean(false);
    ZQ_JS_StoreSession session;
    if (ZQ_JS_StoreSessionGet("ProfileApply", &session) != ZQ_RSNoError)
        return false;
    if (!session.signedOn)
        return true;
    ZQ_JS_Profile *profile = ProfileClass::ofThis(args);
    if (profile == nullptr)
        return ZQ_JS_Fail("ProfileApply", ZQ_RSJavascriptCallFailed);
    Refusals refusals;
    ZQ_RS rs = ZQ_Engine_ProfileActivateReporting(session.user, profile->profileHandle, Refusals::keep, &refusals);
    if (rs == ZQ_RSNoError) {
        args.rval().setBoolean(true);
        return true;
    }
    /* Without the list of what was refused it could not be said. */
    if (refusals.list.empty() || refusals.lost)
        return ZQ_JS_Fail("ProfileApply", rs);
    return appliedInPart(cx, session.inv->sessHandle, refusals);
}

/* add(x): a new active element for a Rule or Account object, committed at
 * once. */
bool profileAdd(JSContext *, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_Profile *profile = ProfileClass::ofThis(args);
    if (profile == nullptr)
        return true;
    ZQ_Engine_TableProfileRef ref;
    if (!referenceOf(args.get(0), &ref)) {
        args.rval().setBoolean(false);
        return true;
    }
    ZQ_Engine_TableProfElemEntry *info = nullptr;
    ZQ_Res_Handle handle{0, 0};
    ZQ_RS rs = ZQ_Engine_ProfileElemFind(profile->profileHandle, &ref, ZQ_ENGINE_FIND_NEW, nullptr, &info, &handle);
    if (rs != ZQ_RSNoError)
        return ZQ_JS_Fail("ProfileAdd", rs);
    if (info)
        info->active = 1;
    rs = ZQ_Engine_ProfileElemRelease(handle, ZQ_ENGINE_RELEASE_COMMIT);
    if (rs != ZQ_RSNoError)
        return ZQ_JS_Fail("ProfileAdd", rs);
    args.rval().setBoolean(true);
    return true;
}

enum Property { kUser, kProfile, kComment };

template <int P>
bool profileGet(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_Profile *profile = ProfileClass::ofThis(args);
    if (profile == nullptr || profile->info == nullptr)
        return true;
    switch (P) {
    case kUser:
        return ZQ_JS_StoreUnitsText(cx, profile->key.user, 64, args.rval());
    case kProfile:
        return ZQ_JS_StoreUnitsText(cx, profile->key.profile, 64, args.rval());
    default:
        return ZQ_JS_StoreUnits(cx, profile->info->comment, 128, args.rval());
    }
}

bool profileSetComment(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    JS::RootedValue v(cx, args.get(0));
    args.rval().setUndefined();
    ZQ_JS_Profile *profile = ProfileClass::ofThis(args);
    std::u16string text;
    if (profile == nullptr || profile->info == nullptr || !ZQ_JS_Units(cx, v, &text) || text.size() > kCommentMax)
        return true;
    ZQ_WCHAR *comment = profile->info->comment;
    memset(comment, 0, sizeof profile->info->comment);
    memcpy(comment, text.data(), text.size() * sizeof(ZQ_WCHAR));
    return true;
}


const JSPropertySpec kProperties[] = {
    JS_PSG("user", ZQ_JS_NATIVE(profileGet<kUser>), ZQ_JS_ATTRS),
    JS_PSG("profile", ZQ_JS_NATIVE(profileGet<kProfile>), ZQ_JS_ATTRS),
    JS_PSGS("comment", ZQ_JS_NATIVE(profileGet<kComment>), ZQ_JS_NATIVE(profileSetComment), ZQ_JS_ATTRS), JS_PS_END};

const JSFunctionSpec kFunctions[] = {
    JS_FN("done", ZQ_JS_NATIVE(ProfileClass::done<kProfileDone>), 1, 0),
    JS_FN("next", ZQ_JS_NATIVE(profileFinder<ZQ_ENGINE_FIND_NEXT>), 0, 0),
    JS_FN("prev", ZQ_JS_NATIVE(profileFinder<ZQ_ENGINE_FIND_PREVIOUS>), 0, 0),
    JS_FN("apply", ZQ_JS_NATIVE(profileApply), 0, 0),
    JS_FN("add", ZQ_JS_NATIVE(profileAdd), 1, 0),
    JS_FN("create", ZQ_JS_NATIVE(profileElemFinder<ZQ_ENGINE_FIND_NEW>), 1, 0),
    JS_FN("find", ZQ_JS_NATIVE(profileElemFinder<ZQ_ENGINE_FIND_EXACT>), 1, 0),
    JS_FN("first", ZQ_JS_NATIVE(profileElemFinder<ZQ_ENGINE_FIND_FIRST>), 0, 0),
    JS_FS_END};

const JSFunctionSpec kClassFunctions[] = {
    JS_FN("create", ZQ_JS_NATIVE(profileFinder<ZQ_ENGINE_FIND_NEW>), 1, 0),
    JS_FN("first", ZQ_JS_NATIVE(profileFinder<ZQ_ENGINE_FIND_FIRST>), 0, 0),
    JS_FN("last", ZQ_JS_NATIVE(profileFinder<ZQ_ENGINE_FIND_LAST>), 0, 0),
    JS_FN("find", ZQ_JS_NATIVE(profileFinder<ZQ_ENGINE_FIND_EXACT>), 1, 0),
    JS_FN("scan", ZQ_JS_NATIVE(profileFinder<ZQ_ENGINE_FIND_SCAN>), 1, 0),
    JS_FS_END};

const JSPropertySpec kElemProperties[] = {
    JS_PSG("user", ZQ_JS_NATIVE(elemGet<kEUser>), ZQ_JS_ATTRS),
    JS_PSG("profile", ZQ_JS_NATIVE(elemGet<kEProfile>), ZQ_JS_ATTRS),
    JS_PSG("profile_object", ZQ_JS_NATIVE(elemGet<kEProfileObject>), ZQ_JS_ATTRS),
    JS_PSG("rule", ZQ_JS_NATIVE(elemGet<kERule>), ZQ_JS_ATTRS),
    JS_PSG("account", ZQ_JS_NATIVE(elemGet<kEAccount>), ZQ_JS_ATTRS),
    JS_PSG("reference", ZQ_JS_NATIVE(elemGet<kEReference>), ZQ_JS_ATTRS),
    JS_PS_END};

const JSFunctionSpec kElemFunctions[] = {JS_FN("next", ZQ_JS_NATIVE(elemNext), 0, 0),
                                         JS_FN("done", ZQ_JS_NATIVE(ElemClass::done<kElemDone>), 1, 0), JS_FS_END};

}  // namespace

uint32_t ZQ_JS_ProfileRecordSize(void)
{
    return sizeof(ZQ_JS_Profile);
}

uint32_t ZQ_JS_ProfElemRecordSize(void)
{
    return sizeof(ZQ_JS_ProfElem);
}

ZQ_RS ZQ_JS_ProfileClassCreate(JSContext *cx, JS::HandleObject global)
{
    ZQ_Engine_LangDefaultString("en", ZQ_JS_LANG_OWNER, kAppliedInPart, u"Profile applied in part; %1");
    ZQ_Engine_LangDefaultString("en", ZQ_JS_LANG_OWNER, kAddressTaken, u"the address is taken by another account");
    const ZQ_JS_ClassDef def = {"profile", &kProfileClass,
                                ZQ_JS_NATIVE((ZQ_JS_StoreConstruct<&kProfileClass, profileFinder<ZQ_ENGINE_FIND_NEW>>)),
                                1, kProperties, nullptr, kFunctions, kClassFunctions, false};
    ZQ_RS rs = ZQ_JS_StoreClassCreate(cx, global, def, ZQ_JS_REFS_PROFILE, ProfileClass::listRelease);
    const ZQ_JS_ClassDef elem = {"profelem", &kElemClass,    ZQ_JS_NATIVE(ZQ_JS_RefuseConstruct), 1, kElemProperties,
                                 nullptr,    kElemFunctions, nullptr,                             false};
    if (rs == ZQ_RSNoError)
        rs = ZQ_JS_ClassCreate(cx, global, elem);
    return rs;
}
