/* The classes "Rule" and "RuleTimes" over the rule store. A rule belongs
 * to an owner (a sender address, a contact, a receiving account or the
 * user as a whole) and is keyed by user, owner and creation time. The
 * finders come in families per owner kind; next() and prev() keep to the
 * walk the first rule came from: one owner, or one owner type, of the
 * rule's user. find_type and scan_type take after the key time the name of
 * the user whose rules they find (an administrator's, see
 * ZQ_JS_StoreUserArg); the other finders find the session user's. A rule's
 * fixed times are shown as a RuleTimes object, an array-like proxy over
 * the held rule, made on first use and kept in the rule object. */
#include <math.h>
#include <string.h>

#include <string>

#include "js_native.h"
#include "js_store_class.h"
#include "zq_account.h"
#include "zq_res.h"
#include "zq_rule_store.h"
#include "zq_session.h"
#include "zq_status.h"
#include "zq_table.h"

namespace {

constexpr size_t kNameMax = 62;
constexpr uint16_t kByType = 1;  /* found by owner type */
constexpr uint16_t kByOwner = 2; /* found by owner */

struct ZQ_JS_Rule {
    ZQ_JS_Wrapper head;
    uint16_t searchType;
    ZQ_Engine_TableRuleKey key;
    ZQ_Res_Handle ruleHandle;
    ZQ_Rule *info;
};

/* Slots of a rule object: its wrapper's handle (0, 1) and its RuleTimes
 * object (2). A RuleTimes target keeps the rule wrapper's handle (0, 1)
 * and the rule object (2), which lives as long as its times object. */
enum { kSlotTimes = 2, kRuleSlots };
enum { kSlotRule = 2, kTimesSlots };

ZQ_JS_STORE_CLASS(RuleClass, ZQ_JS_Rule, ZQ_JS_KIND_RULE, ruleRelease, kRuleClass);

const JSClass kRuleClass = RuleClass::jsClass("Rule", kRuleSlots);
const JSClass kTimesClass = {"RuleTimes", JSCLASS_HAS_RESERVED_SLOTS(kTimesSlots), JS_NULL_CLASS_OPS, nullptr, nullptr,
                             nullptr};

ZQ_RS ruleRelease(ZQ_JS_Rule *rule, uint16_t flag)
{
    ZQ_RS rs = ZQ_Engine_RuleRelease(rule->ruleHandle, flag, nullptr);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_WARN(ZQ_JS_TRACE, "RuleRelease: failed (%s)", ZQ_RS_ToString(rs));
    ZQ_JS_WrapperDestroy(ZQ_JS_KIND_RULE, &rule->head);
    return rs;
}

/* Builds the wrapper and the object over a found rule; the rule is
 * abandoned when that fails. */
ZQ_RS ruleObject(JSContext *cx, ZQ_JS_Invocation *inv, uint16_t searchType, ZQ_Res_Handle handle, ZQ_Rule *info,
                 JS::MutableHandleObject out)
{
    const ZQ_WCHAR *user = nullptr;
    ZQ_Rule_Owner owner;
    ZQ_Time time{0, 0};
    memset(&owner, 0, sizeof owner);
    ZQ_RS rs = ZQ_Engine_RuleQuery(handle, &user, &owner, &time, nullptr);
    ZQ_JS_Wrapper *w = nullptr;
    if (rs == ZQ_RSNoError)
        rs = ZQ_JS_WrapperCreate(ZQ_JS_KIND_RULE, inv, ZQ_JS_REFS_RULE, &w);
    if (rs != ZQ_RSNoError) {
        ZQ_Engine_RuleRelease(handle, ZQ_ENGINE_RELEASE_ABANDON, nullptr);
        return rs;
    }
    auto *rule = reinterpret_cast<ZQ_JS_Rule *>(w);
    rule->searchType = searchType;
    ZQ_JS_CopyUnits(rule->key.user, 64, user);
    rule->key.owner = owner;
    rule->key.time = time;
    rule->ruleHandle = handle;
    rule->info = info;
    out.set(ZQ_JS_WrapperObject(cx, &kRuleClass, w));
    return out ? ZQ_RSNoError : ZQ_RSJavascriptCallFailed;
}

/* The end of every finder: null for a rule that is not there (or already
 * there, for a new one), the object for a found one; other failures fail
 * the call. */
bool finderResult(JSContext *cx, const JS::CallArgs &args, ZQ_JS_Invocation *inv, uint16_t searchType, ZQ_RS rs,
                  ZQ_Res_Handle handle, ZQ_Rule *info)
{
    if (rs == ZQ_RSNotFound || rs == ZQ_RSAlreadyExists) {
        args.rval().setNull();
        return true;
    }
    if (rs != ZQ_RSNoError)
        return ZQ_JS_Fail("RuleObject", rs);
    JS::RootedObject obj(cx);
    rs = ruleObject(cx, inv, searchType, handle, info, &obj);
    if (rs != ZQ_RSNoError)
        return ZQ_JS_Fail("RuleObject", rs);
    args.rval().setObject(*obj);
    return true;
}

/* The end of every finder: the session (null without a sign-on; with
 * sessionUser also the session's own user name, whose failure fails the
 * call), the lookup find(session, that name, &info, &handle), and the
 * object of the search type. */
template <typename Find>
bool finderRun(JSContext *cx, const JS::CallArgs &args, uint16_t searchType, bool sessionUser, Find find)
{
    ZQ_JS_StoreSession session;
    if (ZQ_JS_StoreSessionGet("RuleObject", &session) != ZQ_RSNoError)
        return false;
    if (!session.signedOn) {
        args.rval().setNull();
        return true;
    }
    const ZQ_WCHAR *user = nullptr;
    ZQ_RS rs = sessionUser ? ZQ_Engine_SessionInfo(session.inv->sessHandle, nullptr, nullptr, nullptr, nullptr, &user,
                                                   nullptr, nullptr)
                           : ZQ_RSNoError;
    if (rs != ZQ_RSNoError)
        return ZQ_JS_Fail("RuleObject", rs);
    ZQ_Rule *info = nullptr;
    ZQ_Res_Handle handle{0, 0};
    rs = find(session, user, &info, &handle);
    return finderResult(cx, args, session.inv, searchType, rs, handle, info);
}

/* The end of the type finders and of next() and prev(): the find within
 * the user's owner type or owner, and the object of the search type. */
bool typeFind(JSContext *cx, const JS::CallArgs &args, const ZQ_WCHAR *user, const ZQ_Rule_Owner &owner,
              const ZQ_Time &time, uint32_t mode, uint16_t searchType)
{
    return finderRun(cx, args, searchType, false,
                     [&](const ZQ_JS_StoreSession &session, const ZQ_WCHAR *, ZQ_Rule **info, ZQ_Res_Handle *handle) {
                         return ZQ_Engine_RuleFindType(session.user, user, &owner, &time, mode, nullptr, nullptr,
                                                       nullptr, info, handle);
                     });
}

/* A number argument as an integer ("i"); false when it does not convert. */
bool intArg(JSContext *cx, JS::HandleValue v, int32_t *out)
{
    double d = 0;
    if (!JS::ToNumber(cx, v, &d) || isnan(d))
        return false;
    return JS::ToInt32(cx, v, out);
}

/* The key time of a finder from args[at] and args[at + 1]: mode 7 now,
 * mode 5 the two arguments, mode 6 the two when both are given, else 0. */
bool keyTime(JSContext *cx, const JS::CallArgs &args, uint32_t mode, unsigned at, ZQ_Time *time)
{
    *time = ZQ_Time{0, 0};
    if (mode == ZQ_ENGINE_FIND_NEW) {
        ZQ_Time_Now(time);
        return true;
    }
    if (mode == ZQ_ENGINE_FIND_EXACT || (mode == ZQ_ENGINE_FIND_SCAN && args.length() >= at + 2)) {
        JS::RootedValue secs(cx, args.get(at)), usecs(cx, args.get(at + 1));
        return intArg(cx, secs, &time->secs) && intArg(cx, usecs, &time->msecs);
    }
    return true;
}

/* The owner kinds of the owner finders. */
enum OwnerKind { kOwnerUser, kOwnerContact, kOwnerAccount, kOwnerAddress, kOwnerAny };

ZQ_RS ownerFind(int kind, ZQ_Res_Handle userHandle, ZQ_Res_Handle held, const ZQ_WCHAR *user, int32_t addressType,
                const char *address, const ZQ_Time *time, uint32_t mode, ZQ_Rule **info, ZQ_Res_Handle *handle);

/* The finders of one owner (or of the user's default rules). With kOwnerAny
 * the first argument decides: null the default rules, else the class of
 * the owner object. */
template <int Kind, uint32_t Mode>
bool ownerFinder(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    int kind = Kind;
    JS::RootedObject owner(cx);
    if (Kind == kOwnerAny) {
        JS::HandleValue first = args.get(0);
        if (first.isNull()) {
            kind = kOwnerUser;
        } else if (first.isObject()) {
            JSObject *o = &first.toObject();
            kind = ZQ_JS_IsContactClass(o)   ? kOwnerContact
                   : ZQ_JS_IsAccountClass(o) ? kOwnerAccount
                   : ZQ_JS_IsAddressClass(o) ? kOwnerAddress
                                             : kOwnerAny;
        }
        if (kind == kOwnerAny)
            return ZQ_JS_Fail("RuleObject", ZQ_RSInvalidParameter);
    }
    ZQ_Res_Handle held{0, 0};
    int32_t addressType = 0;
    const char *address = nullptr;
    if (kind != kOwnerUser) {
        if (!args.get(0).isObject())
            return ZQ_JS_Fail("RuleObject", ZQ_RSInvalidParameter);
        owner = &args[0].toObject();
        const bool classOk = kind == kOwnerContact   ? ZQ_JS_IsContactClass(owner)
                             : kind == kOwnerAccount ? ZQ_JS_IsAccountClass(owner)
                                                : ZQ_JS_IsAddressClass(owner);
        if (!classOk)
            return ZQ_JS_Fail("RuleObject", ZQ_RSInvalidParameter);
        const bool attached = kind == kOwnerContact   ? ZQ_JS_ContactHandleOf(owner, &held)
                              : kind == kOwnerAccount ? ZQ_JS_AccountHandleOf(owner, &held)
                                                 : ZQ_JS_AddressOf(owner, &addressType, &address);
        if (!attached)
            return ZQ_JS_Fail("RuleObject", ZQ_RSWrongState);
    }
    ZQ_Time time;
    if (!keyTime(cx, args, Mode, 1, &time))
        return ZQ_JS_Fail("RuleObject", ZQ_RSInvalidParameter);
    /* A new rule's key time is now; the clock counts milliseconds, so a
     * rule made in the same one by the same owner takes the next free
     * microsecond. */
    return finderRun(cx, args, kByOwner, kind == kOwnerAddress,
                     [&](const ZQ_JS_StoreSession &session, const ZQ_WCHAR *user, ZQ_Rule **info,
                         ZQ_Res_Handle *handle) {
                         ZQ_RS rs = ZQ_RSNoError;
                         for (int tries = 0; tries < 1000; tries++) {
                             rs = ownerFind(kind, session.user, held, user, addressType, address, &time, Mode, info,
                                            handle);
                             if (Mode != ZQ_ENGINE_FIND_NEW || rs != ZQ_RSAlreadyExists)
                                 break;
                             if (++time.msecs == 1000000) {
                                 time.msecs = 0;
                                 time.secs++;
                             }
                         }
                         return rs;
                     });
}

/* The lookup of one owner kind. */
ZQ_RS ownerFind(int kind, ZQ_Res_Handle userHandle, ZQ_Res_Handle held, const ZQ_WCHAR *user, int32_t addressType,
                const char *address, const ZQ_Time *time, uint32_t mode, ZQ_Rule **info, ZQ_Res_Handle *handle)
{
    switch (kind) {
    case kOwnerUser:
        return ZQ_Engine_RuleFindByUser(userHandle, time, mode, nullptr, nullptr, info, handle);
    case kOwnerContact:
        return ZQ_Engine_RuleFindByContact(userHandle, held, time, mode, nullptr, nullptr, info, handle);
    case kOwnerAccount:
        return ZQ_Engine_RuleFindByAccount(userHandle, held, time, mode, nullptr, nullptr, info, handle);
    default:
        return ZQ_Engine_RuleFindByAddress(userHandle, user, addressType, address, time, mode, nullptr, nullptr,
                                           info, handle);
    }
}

/* Copies 8-bit text (ZQ_JS_Latin1) of at most max - 1 bytes; false when
 * longer or when it holds a character beyond U+00FF. */
bool copyBytes(JSContext *cx, JS::HandleValue v, char *to, size_t max)
{
    std::string text;
    if (!ZQ_JS_Latin1(cx, v, &text) || text.size() >= max || text.find('\0') != std::string::npos)
        return false;
    memcpy(to, text.c_str(), text.size() + 1);
    return true;
}

/* The owner of the type finders from args[0] (the type) and the key fields
 * after it; the index of the first argument after the fields. */
bool typeOwner(JSContext *cx, const JS::CallArgs &args, ZQ_Rule_Owner *owner, unsigned *next, ZQ_RS *rs)
{
    memset(owner, 0, sizeof *owner);
    *rs = ZQ_RSInvalidParameter;
    JS::RootedValue v(cx, args.get(0));
    if (!intArg(cx, v, &owner->type) || owner->type < ZQ_RULE_OWNER_ADDRESS || owner->type > ZQ_RULE_OWNER_USER)
        return false;
    const unsigned fields[] = {0, 2, 1, 2, 0};
    *next = 1 + fields[owner->type];
    for (unsigned i = 1; i < *next && i < args.length(); i++) {
        v = args[i];
        bool ok = true;
        switch (owner->type * 10 + i) {
        case 11:
            ok = intArg(cx, v, &owner->key.address.addressType);
            break;
        case 12:
            ok = copyBytes(cx, v, owner->key.address.address, sizeof owner->key.address.address);
            *rs = ZQ_RSBufferOverflow;
            break;
        case 21: {
            std::u16string name;
            ok = ZQ_JS_Units(cx, v, &name);
            *rs = ZQ_RSBufferOverflow;
            if (ok && name.size() < 64)
                memcpy(owner->key.contact, name.c_str(), (name.size() + 1) * sizeof(ZQ_WCHAR));
            else
                ok = false;
            break;
        }
        case 31:
            ok = copyBytes(cx, v, owner->key.account.accountType, sizeof owner->key.account.accountType);
            *rs = ZQ_RSBufferOverflow;
            break;
        default:
            ok = copyBytes(cx, v, owner->key.account.address, sizeof owner->key.account.address);
            *rs = ZQ_RSBufferOverflow;
            break;
        }
        if (!ok)
            return false;
        *rs = ZQ_RSInvalidParameter;
    }
    return true;
}

template <uint32_t Mode>
bool typeFinder(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_Rule_Owner owner;
    unsigned next = 0;
    ZQ_RS rs = ZQ_RSNoError;
    if (!typeOwner(cx, args, &owner, &next, &rs))
        return ZQ_JS_Fail("RuleObject", rs);
    ZQ_Time time;
    if (!keyTime(cx, args, Mode, next, &time))
        return ZQ_JS_Fail("RuleObject", ZQ_RSInvalidParameter);
    /* find_type and scan_type: the user whose rules they find after the
     * key time (first_type's key fields are optional: it takes none). */
    std::u16string user;
    const ZQ_WCHAR *userKey = nullptr;
    if (Mode != ZQ_ENGINE_FIND_FIRST && !ZQ_JS_StoreUserArg(cx, args, next + 2, &user, &userKey))
        return ZQ_JS_Fail("RuleObject", ZQ_RSInvalidParameter);
    return typeFind(cx, args, userKey, owner, time, Mode, kByType);
}

/* next() and prev(): the walk the object came from, from its key. */
template <bool Next>
bool ruleStep(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_Rule *self = RuleClass::ofThis(args);
    if (self == nullptr)
        return true;
    const ZQ_Engine_TableRuleKey key = self->key;
    const uint16_t searchType = self->searchType;
    const uint32_t mode = searchType == kByType
                              ? (Next ? ZQ_ENGINE_RULE_FIND_NEXT_OWNER_TYPE : ZQ_ENGINE_RULE_FIND_PREVIOUS_OWNER_TYPE)
                              : (Next ? ZQ_ENGINE_RULE_FIND_NEXT_OWNER : ZQ_ENGINE_RULE_FIND_PREVIOUS_OWNER);
    return typeFind(cx, args, key.user, key.owner, key.time, mode, searchType);
}

constexpr char kRuleDone[] = "RuleDone";

/* ---- RuleTimes ---- */

/* The index a property key names: 0 and up; -1 for a key that is no
 * index. */
int64_t keyIndex(JSContext *cx, JS::HandleValue key)
{
    if (key.isInt32())
        return key.toInt32() < 0 ? -1 : key.toInt32();
    if (!key.isString())
        return -1;
    std::string text;
    if (!ZQ_JS_Bytes(cx, key, &text) || text.empty() || text.size() > 10 || (text.size() > 1 && text[0] == '0'))
        return -1;
    int64_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return -1;
        n = n * 10 + (c - '0');
    }
    return n;
}

/* The rule a RuleTimes target reads: NULL with *released false for a
 * times object of a rule object that was never attached; NULL with
 * *released true once its rule has been released. */
ZQ_JS_Rule *timesRule(JSObject *target, bool *released)
{
    const ZQ_Res_Handle h = ZQ_JS_SlotsHandle(target, 0);
    *released = false;
    if (ZQ_Res_HandleIsNull(h))
        return nullptr;
    ZQ_JS_Rule *rule = RuleClass::byHandle(h);
    *released = rule == nullptr;
    return rule;
}

/* A released rule is not read or written: the script gets an error. */
bool timesReleased(JSContext *cx)
{
    ZQ_TRACE_FAIL(ZQ_JS_TRACE, "RuleTimes: failed (%s)", ZQ_RS_ToString(ZQ_RSWrongState));
    JS_ReportErrorASCII(cx, "RuleTimes: the rule has been released (done)");
    return false;
}

/* The handler's get(target, key): length and the 32 times; other keys
 * from the target (its prototype's functions). */
bool timesGet(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    if (!args.get(0).isObject() || JS::GetClass(&args[0].toObject()) != &kTimesClass)
        return true;
    JS::RootedObject target(cx, &args[0].toObject());
    JS::RootedValue key(cx, args.get(1));
    std::string name;
    const bool isLength = key.isString() && ZQ_JS_Bytes(cx, key, &name) && name == "length";
    const int64_t index = keyIndex(cx, key);
    if (!isLength && index < 0) {
        JS::RootedId id(cx);
        return JS_ValueToId(cx, key, &id) && JS_GetPropertyById(cx, target, id, args.rval());
    }
    bool released = false;
    ZQ_JS_Rule *rule = timesRule(target, &released);
    if (released)
        return timesReleased(cx);
    if (rule == nullptr || rule->info == nullptr)
        return true;
    if (isLength)
        args.rval().setNumber(rule->info->timesCount);
    else if (index < ZQ_RULE_TIMES_MAX)
        args.rval().setNumber(rule->info->times[index]);
    return true;
}

/* The handler's set(target, key, value): an index from 0 to 31 takes a
 * whole number of minutes; other keys are ignored. */
bool timesSet(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setBoolean(true);
    if (!args.get(0).isObject() || JS::GetClass(&args[0].toObject()) != &kTimesClass)
        return true;
    JS::RootedObject target(cx, &args[0].toObject());
    JS::RootedValue key(cx, args.get(1)), value(cx, args.get(2));
    const int64_t index = keyIndex(cx, key);
    if (index < 0 || index >= ZQ_RULE_TIMES_MAX)
        return true;
    bool released = false;
    ZQ_JS_Rule *rule = timesRule(target, &released);
    if (released)
        return timesReleased(cx);
    double d = 0;
    if (!JS::ToNumber(cx, value, &d) || isnan(d) || d < 0 || d > 4294967295.0)
        return ZQ_JS_Fail("RuleTimes", ZQ_RSInvalidParameter);
    if (rule != nullptr && rule->info != nullptr)
        rule->info->times[index] = static_cast<uint32_t>(d);
    return true;
}

/* The RuleTimes object of a rule object: a proxy over a target that keeps
 * the rule wrapper's handle. */
JSObject *timesObject(JSContext *cx, JS::HandleObject ruleObj)
{
    JS::RootedObject proto(cx, ZQ_JS_ClassPrototype(kTimesClass.name));
    JS::RootedObject target(cx, JS_NewObjectWithGivenProto(cx, &kTimesClass, proto));
    if (!target)
        return nullptr;
    ZQ_JS_SlotsSetHandle(target, 0, ZQ_JS_SlotsHandle(ruleObj, 0));
    JS_SetReservedSlot(target, kSlotRule, JS::ObjectValue(*ruleObj));
    return ZQ_JS_ProxyCreate(cx, target, ZQ_JS_NATIVE(timesGet), ZQ_JS_NATIVE(timesSet));
}

/* ---- Properties ---- */

enum Property {
    kUser, kRuleType, kAccountType, kAddressType, kAddress, kContact, kSecs, kMicrosecs, kName, kAction, kTiming,
    kToAcctType, kToAcctAddr, kDelay, kTimes, kContactsOnly, kMessageOnly, kSystemOnly, kInactive
};

bool string8(JSContext *cx, const char *text, size_t max, JS::MutableHandleValue out)
{
    JSString *s = JS_NewStringCopyN(cx, text, strnlen(text, max));
    if (!s)
        return false;
    out.setString(s);
    return true;
}

template <int P>
bool ruleGet(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_Rule *rule = RuleClass::ofThis(args);
    if (rule == nullptr || rule->info == nullptr)
        return true;
    const ZQ_Rule_Owner &o = rule->key.owner;
    const ZQ_Rule &r = *rule->info;
    switch (P) {
    case kUser:
        return ZQ_JS_StoreUnitsText(cx, rule->key.user, 64, args.rval());
    case kRuleType:
        args.rval().setInt32(o.type);
        return true;
    case kAccountType:
        return o.type != ZQ_RULE_OWNER_ACCOUNT ||
               string8(cx, o.key.account.accountType, sizeof o.key.account.accountType, args.rval());
    case kAddressType:
        if (o.type == ZQ_RULE_OWNER_ADDRESS)
            args.rval().setInt32(o.key.address.addressType);
        return true;
    case kAddress:
        if (o.type == ZQ_RULE_OWNER_ADDRESS)
            return string8(cx, o.key.address.address, sizeof o.key.address.address, args.rval());
        return o.type != ZQ_RULE_OWNER_ACCOUNT ||
               string8(cx, o.key.account.address, sizeof o.key.account.address, args.rval());
    case kContact:
        return o.type != ZQ_RULE_OWNER_CONTACT || ZQ_JS_StoreUnitsText(cx, o.key.contact, 64, args.rval());
    case kSecs:
        args.rval().setNumber(rule->key.time.secs);
        return true;
    case kMicrosecs:
        args.rval().setNumber(rule->key.time.msecs);
        return true;
    case kName:
        return ZQ_JS_StoreUnitsText(cx, r.name, 64, args.rval());
    case kAction:
        args.rval().setInt32(r.action);
        return true;
    case kTiming:
        args.rval().setInt32(r.timing);
        return true;
    case kToAcctType:
        return string8(cx, r.action == ZQ_RULE_ACTION_STOP ? "" : r.accountType, sizeof r.accountType,
                       args.rval());
    case kToAcctAddr:
        return string8(cx, r.action == ZQ_RULE_ACTION_STOP ? "" : r.address, sizeof r.address, args.rval());
    case kDelay:
        if (r.timing == ZQ_RULE_TIMING_DELAY)
            args.rval().setNumber(r.times[0]);
        return true;
    case kTimes: {
        JS::RootedObject self(cx, &args.thisv().toObject());
        JS::RootedValue kept(cx, JS::GetReservedSlot(self, kSlotTimes));
        if (!kept.isObject()) {
            JSObject *times = timesObject(cx, self);
            if (!times)
                return ZQ_JS_Fail("RuleTimes", ZQ_RSJavascriptCallFailed);
            kept.setObject(*times);
            JS_SetReservedSlot(self, kSlotTimes, kept);
        }
        args.rval().set(kept);
        return true;
    }
    case kContactsOnly:
        args.rval().setBoolean(r.contactsOnly != 0);
        return true;
    case kMessageOnly:
        args.rval().setBoolean(r.messageOnly != 0);
        return true;
    case kSystemOnly:
        args.rval().setBoolean(r.systemOnly != 0);
        return true;
    default:
        args.rval().setBoolean(r.inactive != 0);
        return true;
    }
}

/* Writes: a value that is refused leaves the rule as it is. */
template <int P>
bool ruleSet(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    JS::RootedValue v(cx, args.get(0));
    args.rval().setUndefined();
    ZQ_JS_Rule *rule = RuleClass::ofThis(args);
    if (rule == nullptr || rule->info == nullptr)
        return true;
    ZQ_Rule &r = *rule->info;
    int32_t n = 0;
    switch (P) {
    case kName: {
        std::u16string text;
        if (ZQ_JS_Units(cx, v, &text) && text.size() <= kNameMax) {
            memset(r.name, 0, sizeof r.name);
            memcpy(r.name, text.data(), text.size() * sizeof(ZQ_WCHAR));
        }
        return true;
    }
    case kAction:
        if (intArg(cx, v, &n) && n >= ZQ_RULE_ACTION_STOP && n <= ZQ_RULE_ACTION_FORWARD_DELETE)
            r.action = n;
        return true;
    case kTiming:
        if (intArg(cx, v, &n) && n >= ZQ_RULE_TIMING_IMMEDIATE && n <= ZQ_RULE_TIMING_AT)
            r.timing = n;
        return true;
    case kToAcctType: {
        char type[sizeof r.accountType];
        if (copyBytes(cx, v, type, sizeof type) &&
            ZQ_Engine_AccountTypeQuery(type, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) == ZQ_RSNoError)
            memcpy(r.accountType, type, sizeof type);
        return true;
    }
    case kToAcctAddr: {
        char address[sizeof r.address];
        if (copyBytes(cx, v, address, sizeof address))
            memcpy(r.address, address, sizeof address);
        return true;
    }
    case kDelay:
        if (r.timing == ZQ_RULE_TIMING_DELAY && intArg(cx, v, &n) && n >= 0) {
            r.times[0] = static_cast<uint32_t>(n);
            r.timesCount = 1;
        }
        return true;
    case kContactsOnly:
        r.contactsOnly = JS::ToBoolean(v) ? 1 : 0;
        return true;
    case kMessageOnly:
        r.messageOnly = JS::ToBoolean(v) ? 1 : 0;
        return true;
    case kSystemOnly:
        r.systemOnly = JS::ToBoolean(v) ? 1 : 0;
        return true;
    default:
        r.inactive = JS::ToBoolean(v) ? 1 : 0;
        return true;
    }
}

#define RULE_R(name, p) JS_PSG(name, ZQ_JS_NATIVE(ruleGet<p>), ZQ_JS_ATTRS)
#define RULE_RW(name, p) JS_PSGS(name, ZQ_JS_NATIVE(ruleGet<p>), ZQ_JS_NATIVE(ruleSet<p>), ZQ_JS_ATTRS)

const JSPropertySpec kProperties[] = {
    RULE_R("user", kUser),
    RULE_R("rule_type", kRuleType),
    RULE_R("account_type", kAccountType),
    RULE_R("address_type", kAddressType),
    RULE_R("address", kAddress),
    RULE_R("contact", kContact),
    RULE_R("secs", kSecs),
    RULE_R("microsecs", kMicrosecs),
    RULE_RW("name", kName),
    RULE_RW("action", kAction),
    RULE_RW("timing", kTiming),
    RULE_RW("to_acct_type", kToAcctType),
    RULE_RW("to_acct_addr", kToAcctAddr),
    RULE_RW("delay", kDelay),
    RULE_R("times", kTimes),
    RULE_RW("contacts_only", kContactsOnly),
    RULE_RW("message_only", kMessageOnly),
    RULE_RW("system_only", kSystemOnly),
    RULE_RW("inactive", kInactive),
    JS_PS_END};

const JSFunctionSpec kFunctions[] = {JS_FN("done", ZQ_JS_NATIVE(RuleClass::done<kRuleDone>), 1, 0),
                                     JS_FN("next", ZQ_JS_NATIVE(ruleStep<true>), 0, 0),
                                     JS_FN("prev", ZQ_JS_NATIVE(ruleStep<false>), 0, 0), JS_FS_END};

#define OWNER_FINDERS(suffix, kind)                                                                  \
    JS_FN("create" suffix, ZQ_JS_NATIVE((ownerFinder<kind, ZQ_ENGINE_FIND_NEW>)), 1, 0),             \
        JS_FN("first" suffix, ZQ_JS_NATIVE((ownerFinder<kind, ZQ_ENGINE_FIND_FIRST>)), 1, 0),        \
        JS_FN("find" suffix, ZQ_JS_NATIVE((ownerFinder<kind, ZQ_ENGINE_FIND_EXACT>)), 3, 0)

const JSFunctionSpec kClassFunctions[] = {
    OWNER_FINDERS("", kOwnerAny),
    OWNER_FINDERS("_default", kOwnerUser),
    OWNER_FINDERS("_contact", kOwnerContact),
    OWNER_FINDERS("_account", kOwnerAccount),
    OWNER_FINDERS("_address", kOwnerAddress),
    JS_FN("scan_default", ZQ_JS_NATIVE((ownerFinder<kOwnerUser, ZQ_ENGINE_FIND_SCAN>)), 3, 0),
    JS_FN("scan_contact", ZQ_JS_NATIVE((ownerFinder<kOwnerContact, ZQ_ENGINE_FIND_SCAN>)), 3, 0),
    JS_FN("scan_account", ZQ_JS_NATIVE((ownerFinder<kOwnerAccount, ZQ_ENGINE_FIND_SCAN>)), 3, 0),
    JS_FN("scan_address", ZQ_JS_NATIVE((ownerFinder<kOwnerAddress, ZQ_ENGINE_FIND_SCAN>)), 3, 0),
    JS_FN("first_type", ZQ_JS_NATIVE(typeFinder<ZQ_ENGINE_FIND_FIRST>), 3, 0),
    JS_FN("find_type", ZQ_JS_NATIVE(typeFinder<ZQ_ENGINE_FIND_EXACT>), 5, 0),
    JS_FN("scan_type", ZQ_JS_NATIVE(typeFinder<ZQ_ENGINE_FIND_SCAN>), 5, 0),
    JS_FS_END};

}  // namespace

uint32_t ZQ_JS_RuleRecordSize(void)
{
    return sizeof(ZQ_JS_Rule);
}

bool ZQ_JS_IsRuleClass(JSObject *obj)
{
    return obj && JS::GetClass(obj) == &kRuleClass;
}

void ZQ_JS_RuleWrapperAbandon(ZQ_Res_Handle wrapper)
{
    ZQ_JS_Rule *rule = RuleClass::byHandle(wrapper);
    if (rule)
        ruleRelease(rule, ZQ_ENGINE_RELEASE_ABANDON);
}

bool ZQ_JS_RuleKeyOf(JSObject *obj, ZQ_Rule_Owner *owner, ZQ_Time *time)
{
    ZQ_JS_Rule *rule = RuleClass::of(obj);
    if (rule == nullptr)
        return false;
    *owner = rule->key.owner;
    *time = rule->key.time;
    return true;
}

bool ZQ_JS_RuleHandleOf(JSObject *obj, ZQ_Res_Handle *handle)
{
    ZQ_JS_Rule *rule = RuleClass::of(obj);
    if (rule == nullptr)
        return false;
    *handle = rule->ruleHandle;
    return true;
}

ZQ_RS ZQ_JS_RuleCreate(JSContext *cx, JS::MutableHandleObject out, const ZQ_WCHAR *user, const ZQ_Rule_Owner *owner,
                       const ZQ_Time *time)
{
    ZQ_JS_StoreSession session;
    ZQ_RS rs = ZQ_JS_StoreSessionGet("RuleCreate", &session);
    if (rs != ZQ_RSNoError)
        return ZQ_RSJavascriptCallFailed;
    if (!session.signedOn)
        return ZQ_RSNotAuthorized;
    ZQ_Rule *info = nullptr;
    ZQ_Res_Handle handle{0, 0};
    rs = ZQ_Engine_RuleFindType(session.user, user, owner, time, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr,
                                &info, &handle);
    if (rs == ZQ_RSNoError)
        rs = ruleObject(cx, session.inv, kByType, handle, info, out);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "RuleCreate: failed (%s)", ZQ_RS_ToString(rs));
    return rs;
}

ZQ_RS ZQ_JS_RuleClassCreate(JSContext *cx, JS::HandleObject global)
{
    const ZQ_JS_ClassDef def = {"rule", &kRuleClass, ZQ_JS_NATIVE(ZQ_JS_RefuseConstruct), 1, kProperties, nullptr,
                                kFunctions, kClassFunctions, false};
    ZQ_RS rs = ZQ_JS_StoreClassCreate(cx, global, def, ZQ_JS_REFS_RULE, RuleClass::listRelease);
    if (rs != ZQ_RSNoError)
        return rs;
    JS::RootedObject proto(cx, ZQ_JS_ClassPrototype("Rule"));
    JS::RootedObject ctor(cx, JS_GetConstructor(cx, proto));
    const struct {
        const char *name;
        int32_t value;
    } kConstants[] = {{"TYPE_ADDRESS", 1}, {"TYPE_CONTACT", 2},    {"TYPE_ACCOUNT", 3},         {"TYPE_USER", 4},
                      {"ACTION_IGNORE", 1}, {"ACTION_NOTIFY", 2},  {"ACTION_FORWARD", 3},       {"ACTION_FORWARDDELETE", 4},
                      {"TIMING_NOW", 1},    {"TIMING_DELAYED", 2}, {"TIMING_FIXED", 3},         {"TIMES_MAX", 32}};
    const unsigned attrs = JSPROP_ENUMERATE | JSPROP_READONLY | JSPROP_PERMANENT;
    for (const auto &c : kConstants)
        if (!ctor || !JS_DefineProperty(cx, ctor, c.name, c.value, attrs))
            return ZQ_RSJavascriptCallFailed;
    ZQ_JS_ClassDef times{};
    times.kind = "ruletimes";
    times.clasp = &kTimesClass;
    times.constructor = ZQ_JS_NATIVE(ZQ_JS_RefuseConstruct);
    times.plainParent = true;
    return ZQ_JS_ClassCreate(cx, global, times);
}
