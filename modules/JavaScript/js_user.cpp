/* The class "User" over the user store: for signed-on administrators
 * only. Objects hold a record between a finder and done(); properties read
 * and edit the held entry, done() commits, abandons or deletes it. A commit
 * or delete that the store refuses because it would leave no active
 * administrator, or the commit of a new user whose name still has a
 * deleted user's records, throws an Exception that the script can catch,
 * with the reason as its message. */
#include <string.h>

#include <string>

#include "js_native.h"
#include "js_store_class.h"
#include "zq_facade.h"
#include "zq_message.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_user.h"

namespace {

// Lets administrators' scripts find, create, edit and delete users. A finder, userObject, takes a
// record from the user store, ties it to a wrapper on the invocation's list and returns an object
// for it. userGet and userSet then work directly on the held entry, and userDone hands the record
// back with the flag that decides what becomes of the edits. A record that never reaches userDone
// is abandoned by userRelease, called from the invocation's list or from the object's finalizer.
// After either release the object is detached and its properties read as undefined.
constexpr size_t kNameMax = 63;       /* units of a user name */
constexpr size_t kLanguageMax = 6;    /* characters */
constexpr size_t kCommentMax = 126;   /* units */
// What the password property reads as when one is set. Assigned back, it means "leave the password
// alone".
const char16_t kHiddenPassword[] = u"*******";
/* The module's text of a change the user store refused because it would
 * leave no active administrator (the numbers 1 to 4 and 8 are the accounts' and
 * the exchange's). */
constexpr uint32_t kLastAdministrator = 5;
/* The text of a new user refused because a deleted user's records remain
 * under the name (6 is the exchange's). */
constexpr uint32_t kRecordsRemain = 7;

struct ZQ_JS_User {
    // Must stay the first member: the store class casts between ZQ_JS_Wrapper and ZQ_JS_User
    // pointers in both directions.
    ZQ_JS_Wrapper head;
    // The user's name, kept so that next, prev and the name property do not depend on the entry.
    // 63 units and a terminator fit.
    ZQ_WCHAR key[64];
    // The store's handle of the held record. It is separate from head.handle, which names the
    // wrapper.
    ZQ_Res_Handle userHandle;
    // Belongs to the held record and must not be used after ZQ_Engine_UserRelease.
    ZQ_Engine_TableUserEntry *entry;
    ZQ_JS_Info info;
};

// The macro declares kUserClass before it is defined, because the two need each other: UserClass
// takes the class's address as a template argument, and the class is built by UserClass::jsClass.
ZQ_JS_STORE_CLASS(UserClass, ZQ_JS_User, ZQ_JS_KIND_USER, userRelease, kUserClass);
const JSClass kUserClass = UserClass::jsClass("User");

/* Releases the held record and frees the wrapper (list release and
 * finalizer, which abandon; done() has its own). */
ZQ_RS userRelease(ZQ_JS_User *user, uint16_t flag)
{
    // The user record goes first, then the Info, and the wrapper last, since user itself lies in
    // the wrapper's memory. A refusal is only traced here and the wrapper goes all the same.
    ZQ_RS rs = ZQ_Engine_UserRelease(user->userHandle, flag);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_WARN(ZQ_JS_TRACE, "UserRelease: failed (%s)", ZQ_RS_ToString(rs));
    ZQ_JS_InfoDestroy(&user->info);
    ZQ_JS_WrapperDestroy(ZQ_JS_KIND_USER, &user->head);
    return rs;
}

/* The finders: the find mode is the template argument. */
template <uint32_t Mode>
bool userObject(JSContext *cx, unsigned argc, JS::Value *vp)
{
    // Scripts can tell the outcomes apart: undefined for an unusable key or a detached object,
    // null when the caller is no administrator or the store has no such result, otherwise the
    // object.
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    std::u16string key;
    if (Mode == ZQ_ENGINE_FIND_NEXT || Mode == ZQ_ENGINE_FIND_PREVIOUS) {
        ZQ_JS_User *self = UserClass::ofThis(args);
        if (self == nullptr)
            return true;
        // The neighbour is searched by name, starting from the key copied when this record was
        // found.
        key = self->key;
    } else if (Mode == ZQ_ENGINE_FIND_EXACT || Mode == ZQ_ENGINE_FIND_SCAN || Mode == ZQ_ENGINE_FIND_NEW) {
        // First and last take neither branch and search with an empty key.
        if (!ZQ_JS_StoreKeyUnits(cx, args, kNameMax, &key))
            return true;
    }
    ZQ_JS_StoreSession session;
    ZQ_RS rs = ZQ_JS_StoreSessionGet("UserObject", &session);
    if (rs != ZQ_RSNoError)
        return false;
    // The session is asked at every call, so an object obtained earlier gives no further access
    // after a sign-off.
    if (!session.signedOn || !session.isAdmin) {
        args.rval().setNull();
        return true;
    }
    const ZQ_WCHAR *name = nullptr;
    ZQ_Engine_TableUserEntry *entry = nullptr;
    ZQ_Res_Handle items{0, 0}, handle{0, 0};
    rs = ZQ_Engine_UserFind(session.user, key.c_str(), Mode, &name, &entry, &items, &handle);
    // Already exists is the answer to creating a user whose name is taken; the script sees null
    // for it, as for a user not found.
    if (rs == ZQ_RSNotFound || rs == ZQ_RSAlreadyExists) {
        args.rval().setNull();
        return true;
    }
    if (rs != ZQ_RSNoError)
        return ZQ_JS_Fail("UserObject", rs);
    ZQ_JS_Wrapper *w = nullptr;
    rs = ZQ_JS_WrapperCreate(ZQ_JS_KIND_USER, session.inv, ZQ_JS_REFS_USER, &w);
    if (rs != ZQ_RSNoError) {
        // No wrapper owns the record yet, so it has to be given back here or it would stay held.
        ZQ_Engine_UserRelease(handle, ZQ_ENGINE_RELEASE_ABANDON);
        return ZQ_JS_Fail("UserObject", rs);
    }
    auto *user = reinterpret_cast<ZQ_JS_User *>(w);
    if (name)
        for (size_t i = 0; i < kNameMax && name[i]; i++)
            user->key[i] = name[i];
    // From here the wrapper on the invocation's list owns the record. The failures below therefore
    // return without releasing it; the list release abandons it at the end of the call.
    user->userHandle = handle;
    user->entry = entry;
    JS::RootedObject obj(cx, ZQ_JS_WrapperObject(cx, &kUserClass, w));
    if (!obj)
        return ZQ_JS_Fail("UserObject", ZQ_RSJavascriptCallFailed);
    rs = ZQ_JS_InfoCreate(cx, obj, items, &user->info);
    if (rs != ZQ_RSNoError)
        return ZQ_JS_Fail("UserObject", rs);
    args.rval().setObject(*obj);
    return true;
}

bool userDone(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    uint16_t flag = 0;
    if (!ZQ_JS_StoreDoneFlag(cx, args, &flag))
        return ZQ_JS_Fail("UserDone", ZQ_RSJavascriptCallFailed);
    ZQ_JS_StoreSession session;
    if (ZQ_JS_StoreSessionGet("UserDone", &session) != ZQ_RSNoError)
        return false;
    // Returns before the record is touched: it stays held and is abandoned later by the list
    // release or the finalizer.
    if (!session.signedOn || !session.isAdmin) {
        args.rval().setNull();
        return true;
    }
    ZQ_JS_User *user = UserClass::ofThis(args);
    if (user == nullptr)
        return ZQ_JS_Fail("UserDone", ZQ_RSJavascriptCallFailed);
    /* The record goes before its Info: the Info's lock keeps the item
     * message alive through the release. The engine ends the handle
     * whatever the store answers, so the wrapper goes either way. */
    const std::u16string name = user->key;
    // The name was copied just before because the exceptions below still need it, while user is
    // gone after the wrapper is destroyed.
    ZQ_RS rs = ZQ_Engine_UserRelease(user->userHandle, flag);
    ZQ_JS_InfoDestroy(&user->info);
    ZQ_JS_WrapperDestroy(ZQ_JS_KIND_USER, &user->head);
    /* The one refusal a page can do something about is thrown as an
     * exception it can catch and show. */
    if (rs == ZQ_RSNotAllowed) {
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "UserDone: failed (%s)", ZQ_RS_ToString(rs));
        ZQ_JS_Exception(cx, session.inv->sessHandle, kLastAdministrator, "w", name.c_str());
        return false;
    }
    // Limited to a commit, since the message is about storing a new user. With another flag the
    // same code fails the call in the ordinary way below.
    if (rs == ZQ_RSAlreadyExists && flag == ZQ_ENGINE_RELEASE_COMMIT) {
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "UserDone: failed (%s)", ZQ_RS_ToString(rs));
        ZQ_JS_Exception(cx, session.inv->sessHandle, kRecordsRemain, "w", name.c_str());
        return false;
    }
    // Success returns undefined, which was set at the start.
    return rs == ZQ_RSNoError || ZQ_JS_Fail("UserDone", rs);
}

enum Property { kName, kLastLogon, kFailedLogons, kPassword, kLanguage, kComment, kAdministrator, kInactive };

template <int P>
bool userGet(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_User *user = UserClass::ofThis(args);
    // A detached object reads as undefined in every property and does not raise an error.
    if (user == nullptr || user->entry == nullptr)
        return true;
    const ZQ_Engine_TableUserEntry &e = *user->entry;
    switch (P) {
    case kName:
        return ZQ_JS_StoreUnits(cx, user->key, kNameMax, args.rval());
    case kLastLogon:
        // A time of zero counts as no logon yet and leaves the property undefined.
        return e.lastLogon.secs == 0 || ZQ_JS_StoreTimeText(cx, e.lastLogon, args.rval());
    case kFailedLogons:
        args.rval().setNumber(e.failedLogonAttempts);
        return true;
    case kPassword: {
        static const uint8_t none[sizeof e.password] = {};
        // The stored bytes never reach the script. It gets the fixed mask if any of them is set,
        // otherwise undefined.
        if (memcmp(e.password, none, sizeof e.password) != 0) {
            JSString *s = JS_NewUCStringCopyZ(cx, kHiddenPassword);
            if (!s)
                return false;
            args.rval().setString(s);
        }
        return true;
    }
    case kLanguage:
        return ZQ_JS_StoreText(cx, e.language, sizeof e.language, args.rval());
    case kComment:
        return ZQ_JS_StoreUnits(cx, e.comment, sizeof e.comment / sizeof e.comment[0], args.rval());
    case kAdministrator:
        args.rval().setBoolean(e.administrator != 0);
        return true;
    default:
        args.rval().setBoolean(e.inactive != 0);
        return true;
    }
}

template <int P>
bool userSet(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    JS::RootedValue v(cx, args.get(0));
    args.rval().setUndefined();
    ZQ_JS_User *user = UserClass::ofThis(args);
    // Assigning to a detached object is ignored silently.
    if (user == nullptr || user->entry == nullptr)
        return true;
    // The setters below change the held entry in place, the password excepted. The changes count
    // only if done() commits them; an abandon drops them.
    ZQ_Engine_TableUserEntry &e = *user->entry;
    switch (P) {
    case kLastLogon: {
        double secs = 0;
        // NaN fails both comparisons, so a value that is not a number leaves the time unchanged.
        // The upper bound is the largest int32_t, which keeps the cast defined; 12.9 is stored as
        // 12.
        if (JS::ToNumber(cx, v, &secs) && secs >= 0 && secs <= 2147483647.0) {
            e.lastLogon.secs = static_cast<int32_t>(secs);
            e.lastLogon.msecs = 0;
        }
        return true;
    }
    case kFailedLogons: {
        int32_t n = 0;
        if (JS::ToInt32(cx, v, &n))
            e.failedLogonAttempts = static_cast<uint32_t>(n);
        return true;
    }
    case kPassword: {
        std::u16string password;
        if (!ZQ_JS_Units(cx, v, &password))
            return true;
        // A page that writes back the value it read would otherwise set the mask itself as the
        // password.
        if (password == kHiddenPassword)
            return true;
        /* Refused with the reason, which the script may catch. */
        if (password.size() > ZQ_ENGINE_PASSWORD_MAX) {
            ZQ_TRACE_FAIL(ZQ_JS_TRACE, "UserInfoSet: failed (%s)", ZQ_RS_ToString(ZQ_RSBufferOverflow));
            JS_ReportErrorASCII(cx, "the password is longer than %d characters", ZQ_ENGINE_PASSWORD_MAX);
            return false;
        }
        ZQ_JS_StoreSession session;
        ZQ_RS rs = ZQ_JS_StoreSessionGet("UserInfoSet", &session);
        if (rs != ZQ_RSNoError)
            return false;
        // The password goes through the store by the record's handle and is not written into the
        // entry here.
        rs = ZQ_Engine_UserPassword(user->userHandle, password.c_str());
        if (rs != ZQ_RSNoError)
            return ZQ_JS_Fail("UserInfoSet", rs);
        JSString *s = JS_NewUCStringCopyZ(cx, kHiddenPassword);
        if (!s)
            return false;
        args.rval().setString(s);
        return true;
    }
    case kLanguage: {
        std::string text;
        if (ZQ_JS_Bytes(cx, v, &text) && text.size() <= kLanguageMax && text.find('\0') == std::string::npos) {
            // Cleared first so that a shorter text leaves no rest of the old one: "de" over
            // "en-GB" would otherwise read "de-GB". A text that is too long or holds a zero byte
            // leaves the field unchanged.
            memset(e.language, 0, sizeof e.language);
            memcpy(e.language, text.data(), text.size());
        }
        return true;
    }
    case kComment: {
        std::u16string text;
        if (ZQ_JS_Units(cx, v, &text) && text.size() <= kCommentMax) {
            // The limit counts units but memcpy wants bytes: 126 units are 252 bytes. As with the
            // language, the old text is cleared first and an overlong one is ignored.
            memset(e.comment, 0, sizeof e.comment);
            memcpy(e.comment, text.data(), text.size() * sizeof(ZQ_WCHAR));
        }
        return true;
    }
    case kAdministrator:
        e.administrator = JS::ToBoolean(v) ? 1 : 0;
        return true;
    case kInactive:
        e.inactive = JS::ToBoolean(v) ? 1 : 0;
        return true;
    default:
        return true;
    }
}

#define USER_RW(name, p) JS_PSGS(name, ZQ_JS_NATIVE(userGet<p>), ZQ_JS_NATIVE(userSet<p>), ZQ_JS_ATTRS)

// name has no setter: a user's name is fixed by the create finder.
const JSPropertySpec kProperties[] = {JS_PSG("name", ZQ_JS_NATIVE(userGet<kName>), ZQ_JS_ATTRS),
                                      USER_RW("last_logon", kLastLogon),
                                      USER_RW("failed_logons", kFailedLogons),
                                      USER_RW("password", kPassword),
                                      USER_RW("language", kLanguage),
                                      USER_RW("comment", kComment),
                                      USER_RW("administrator", kAdministrator),
                                      USER_RW("inactive", kInactive),
                                      JS_PS_END};

// next and prev sit on the objects because they start from the key of `this`; the finders that
// need no current record are static.
const JSFunctionSpec kFunctions[] = {JS_FN("done", ZQ_JS_NATIVE(userDone), 1, 0),
                                     JS_FN("next", ZQ_JS_NATIVE(userObject<ZQ_ENGINE_FIND_NEXT>), 0, 0),
                                     JS_FN("prev", ZQ_JS_NATIVE(userObject<ZQ_ENGINE_FIND_PREVIOUS>), 0, 0),
                                     JS_FS_END};

const JSFunctionSpec kClassFunctions[] = {JS_FN("create", ZQ_JS_NATIVE(userObject<ZQ_ENGINE_FIND_NEW>), 1, 0),
                                          JS_FN("first", ZQ_JS_NATIVE(userObject<ZQ_ENGINE_FIND_FIRST>), 0, 0),
                                          JS_FN("last", ZQ_JS_NATIVE(userObject<ZQ_ENGINE_FIND_LAST>), 0, 0),
                                          JS_FN("find", ZQ_JS_NATIVE(userObject<ZQ_ENGINE_FIND_EXACT>), 1, 0),
                                          JS_FN("scan", ZQ_JS_NATIVE(userObject<ZQ_ENGINE_FIND_SCAN>), 1, 0),
                                          JS_FS_END};

}  // namespace

uint32_t ZQ_JS_UserRecordSize(void)
{
    // ZQ_JS_User is local to this source, so the type table in js_types.cpp learns the record size
    // through this function.
    return sizeof(ZQ_JS_User);
}

ZQ_RS ZQ_JS_UserClassCreate(JSContext *cx, JS::HandleObject global)
{
    // The numbers must be the ones userDone throws with; %1 stands for the user name it passes
    // along.
    ZQ_Engine_LangDefaultString("en", ZQ_JS_LANG_OWNER, kLastAdministrator,
                                u"%1 is the last active administrator: make another user an active administrator "
                                u"first");
    ZQ_Engine_LangDefaultString("en", ZQ_JS_LANG_OWNER, kRecordsRemain,
                                u"the name %1 belonged to a user who was deleted, and that user's mail, accounts or "
                                u"contacts are still stored under it: a new user does not take them over. Give the "
                                u"new user another name");
    // The extra parentheses around the constructor keep the comma between its template arguments
    // from splitting the macro's argument. `new User(name)` runs the create finder and, if that
    // gives no object, returns a detached one.
    const ZQ_JS_ClassDef def = {"user", &kUserClass,
                                ZQ_JS_NATIVE((ZQ_JS_StoreConstruct<&kUserClass, userObject<ZQ_ENGINE_FIND_NEW>>)),
                                1, kProperties, nullptr, kFunctions, kClassFunctions, false};
    return ZQ_JS_StoreClassCreate(cx, global, def, ZQ_JS_REFS_USER, UserClass::listRelease);
}

// Gives false for a detached object or one of another class and leaves *handle untouched. The
// object goes on owning the record, so the caller must not release the handle it gets.
bool ZQ_JS_UserHandleOf(JSObject *obj, ZQ_Res_Handle *handle)
{
    ZQ_JS_User *user = UserClass::of(obj);
    if (user == nullptr)
        return false;
    *handle = user->userHandle;
    return true;
}
