/* The class "Session": the engine session of the running call. One Session
 * object per engine session, kept in a rooted cell registered as the tag of
 * the session's end notification (the registration is the index); the
 * cell goes when the session ends or the module stops. */
#include <string.h>

#include <set>
#include <string>

#include "js_native.h"
#include "zq_res.h"
#include "zq_session.h"
#include "zq_status.h"
#include "zq_time.h"

namespace {

// Gives scripts one object that reads and changes the engine session of the running call.
// ZQ_JS_SessionGet returns the object already registered for that session, or makes one and keeps
// it in a Cell that the engine hands back to sessionEnded as the tag. The object itself carries no
// session: the natives take the running invocation from current() and work on its sessHandle, not
// on `this`. The set behind cells() tells which Cell pointers are live, and both sessionEnded and
// ZQ_JS_SessionsForget go through it to free them.
struct Cell {
    // Kept so that ZQ_JS_SessionsForget can deregister the notification without a running
    // invocation.
    ZQ_Res_Handle session;
    // A persistent root: the garbage collector keeps the object while the cell lives, even if no
    // script refers to it. Deleting the cell drops the root.
    JS::PersistentRootedObject object;
    Cell(JSContext *cx, ZQ_Res_Handle s, JSObject *obj) : session(s), object(cx, obj) {}
};

// Created on first use and never freed, so no static destructor takes the set away from a
// sessionEnded call that comes late.
std::set<Cell *> &cells()
{
    static auto *live = new std::set<Cell *>;
    return *live;
}

const JSClass kSessionClass = {"Session", 0, JS_NULL_CLASS_OPS, nullptr, nullptr, nullptr};

/* Longest texts of the three preferences (exclusive). */
constexpr size_t kLanguageMax = 7, kCharsetMax = 15, kMarkupMax = 7;

void sessionEnded(void *tag) noexcept
{
    auto *cell = static_cast<Cell *>(tag);
    // erase compares only the pointer's value and gives 1 just once for a cell, so a tag that is
    // not in the set is neither read nor deleted a second time.
    if (cells().erase(cell))
        delete cell;
}

/* The running invocation; traced as a failure when there is none. */
ZQ_JS_Invocation *current(const char *routine)
{
    ZQ_JS_Invocation *inv = ZQ_JS_InvocationCurrent();
    if (inv == nullptr)
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "%s: failed (%s)", routine, ZQ_RS_ToString(ZQ_RSWrongState));
    return inv;
}

// The text is copied into the new string, so a caller may pass a local buffer, as the start time
// does. On failure `out` is left as it was.
bool setText(JSContext *cx, JS::MutableHandleValue out, const char *text)
{
    JSString *s = JS_NewStringCopyZ(cx, text);
    if (!s)
        return false;
    out.setString(s);
    return true;
}

enum Property { kId, kStart, kRequests, kUser, kAdministrator, kLanguage, kCharset, kMarkup };

int32_t elementOf(int property)
{
    // Whatever is neither language nor charset maps to markup, so callers must pass one of the
    // three preferences only.
    return property == kLanguage ? ZQ_ENGINE_SESSION_LANGUAGE
                                 : property == kCharset ? ZQ_ENGINE_SESSION_CHARSET : ZQ_ENGINE_SESSION_MARKUP;
}

template <int P>
bool sessionGet(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_Invocation *inv = current("SessionInfoGet");
    if (inv == nullptr)
        return false;
    // P is a template argument, so each property gets its own native with this choice fixed. The
    // three preferences are read one at a time; the other properties share the single SessionInfo
    // call below.
    if (P == kLanguage || P == kCharset || P == kMarkup) {
        const char *text = nullptr;
        ZQ_RS rs = ZQ_Engine_SessionGet(inv->sessHandle, elementOf(P), &text);
        if (rs != ZQ_RSNoError)
            return ZQ_JS_Fail("SessionInfoGet", rs);
        return setText(cx, args.rval(), text ? text : "");
    }
    const char *id = nullptr;
    ZQ_Time start{0, 0};
    uint32_t use = 0;
    uint8_t signedOn = 0, isAdmin = 0;
    const ZQ_WCHAR *user = nullptr;
    ZQ_RS rs = ZQ_Engine_SessionInfo(inv->sessHandle, &id, &start, &use, &signedOn, &user, &isAdmin, nullptr);
    /* A session that ended during the call (signed off elsewhere, expired
     * while a long step waited) has no user any more: the page says so
     * rather than failing. */
    if (rs != ZQ_RSNoError && (P == kUser || P == kAdministrator)) {
        ZQ_TRACE_WARN(ZQ_JS_TRACE, "SessionInfoGet: the session has ended (%s)", ZQ_RS_ToString(rs));
        // The return value is still the undefined set at the top. Only user and administrator end
        // this way; id, start and requests fail the call.
        return true;
    }
    if (rs != ZQ_RSNoError)
        return ZQ_JS_Fail("SessionInfoGet", rs);
    switch (P) {
    case kId:
        return setText(cx, args.rval(), id ? id : "");
    case kStart: {
        // Room for the longest month name: "September 30, 2026 23:59:59" is 27 characters and the
        // terminator makes 28.
        char text[32];
        size_t used = 0;
        rs = ZQ_Time_Strftime(text, &used, sizeof text, FALSE, "%B %d, %Y %H:%M:%S", &start);
        if (rs != ZQ_RSNoError)
            return ZQ_JS_Fail("SessionInfoGet", rs);
        return setText(cx, args.rval(), text);
    }
    case kRequests:
        args.rval().setNumber(use);
        return true;
    case kUser:
        // Without a sign-on the property stays undefined.
        if (signedOn && user) {
            JSString *s = JS_NewUCStringCopyZ(cx, user);
            if (!s)
                return false;
            args.rval().setString(s);
        }
        return true;
    default:
        // Three answers are possible here: undefined when nobody is signed on, otherwise true or
        // false.
        if (signedOn)
            args.rval().setBoolean(isAdmin != 0);
        return true;
    }
}

template <int P>
bool sessionSet(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    JS::RootedValue v(cx, args.get(0));
    args.rval().setUndefined();
    ZQ_JS_Invocation *inv = current("SessionInfoSet");
    if (inv == nullptr)
        return false;
    JS::RootedString s(cx, JS::ToString(cx, v));
    // A failed ToString leaves s null, which skips the encoding and ends in the same failure as an
    // encoding that fails.
    JS::UniqueChars text = s ? JS_EncodeStringToUTF8(cx, s) : nullptr;
    if (!text)
        return ZQ_JS_Fail("SessionInfoSet", ZQ_RSJavascriptCallFailed);
    const size_t limit = P == kCharset ? kCharsetMax : P == kLanguage ? kLanguageMax : kMarkupMax;
    // The limit is exclusive and counts UTF-8 bytes: for language it is 7, so a text of 6 bytes is
    // stored and one of 7 is dropped. A dropped text does not fail the script; the old preference
    // stays.
    if (strlen(text.get()) >= limit) {
        ZQ_TRACE_WARN(ZQ_JS_TRACE, "SessionInfoSet: '%s' too long, ignored", text.get());
        return true;
    }
    ZQ_RS rs = ZQ_Engine_SessionSet(inv->sessHandle, elementOf(P), text.get());
    return rs == ZQ_RSNoError || ZQ_JS_Fail("SessionInfoSet", rs);
}

bool sessionSignOn(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    ZQ_JS_Invocation *inv = current("SessionSignOn");
    if (inv == nullptr)
        return false;
    std::u16string user, password;
    if (!ZQ_JS_Units(cx, args.get(0), &user) || !ZQ_JS_Units(cx, args.get(1), &password))
        return ZQ_JS_Fail("SessionSignOn", ZQ_RSJavascriptCallFailed);
    ZQ_RS rs = ZQ_Engine_SessionSignOn(inv->sessHandle, user.c_str(), password.c_str());
    /* A delayed sign-on (after repeated failures) is refused like a wrong
     * password. */
    if (rs == ZQ_RSNoError || rs == ZQ_RSNotFound || rs == ZQ_RSNotAuthenticated || rs == ZQ_RSUserDeactivated ||
        rs == ZQ_RSNotAllowed) {
        // The listed codes are answers to the sign-on, so the script gets true or false for them.
        // Only other codes fail the call.
        args.rval().setBoolean(rs == ZQ_RSNoError);
        return true;
    }
    return ZQ_JS_Fail("SessionSignOn", rs);
}

/* signOnDelay(user): the seconds a sign-on of the user in this session is
 * still delayed for after repeated failures (0: not delayed). */
bool sessionSignOnDelay(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    ZQ_JS_Invocation *inv = current("SessionSignOnDelay");
    if (inv == nullptr)
        return false;
    std::u16string user;
    if (!ZQ_JS_Units(cx, args.get(0), &user))
        return ZQ_JS_Fail("SessionSignOnDelay", ZQ_RSJavascriptCallFailed);
    args.rval().setNumber(ZQ_Engine_SessionSignOnDelay(inv->sessHandle, user.c_str()));
    return true;
}

bool sessionSignOff(JSContext *, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    args.rval().setUndefined();
    ZQ_JS_Invocation *inv = current("SessionSignOff");
    if (inv == nullptr)
        return false;
    ZQ_RS rs = ZQ_Engine_SessionSignOff(inv->sessHandle);
    return rs == ZQ_RSNoError || ZQ_JS_Fail("SessionSignOff", rs);
}

bool sessionCurrent(JSContext *cx, unsigned argc, JS::Value *vp)
{
    JS::CallArgs args = JS::CallArgsFromVp(argc, vp);
    JS::RootedObject obj(cx);
    // A failure is traced and gives the script undefined, not an exception, so callers in scripts
    // have to test the result.
    ZQ_RS rs = ZQ_JS_SessionGet(cx, &obj);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "SessionCurrent: failed (%s)", ZQ_RS_ToString(rs));
        args.rval().setUndefined();
    } else {
        args.rval().setObject(*obj);
    }
    return true;
}

bool sessionConstruct(JSContext *, unsigned, JS::Value *)
{
    // `new Session` is refused every time: an object made that way would have no cell and no
    // registration. Scripts get theirs from the static current().
    return ZQ_JS_Fail("SessionConstructor", ZQ_RSWrongState);
}


// The first five properties have a getter only; language, charset and markup can also be assigned.
const JSPropertySpec kProperties[] = {
    JS_PSG("id", ZQ_JS_NATIVE(sessionGet<kId>), ZQ_JS_ATTRS),
    JS_PSG("start", ZQ_JS_NATIVE(sessionGet<kStart>), ZQ_JS_ATTRS),
    JS_PSG("requests", ZQ_JS_NATIVE(sessionGet<kRequests>), ZQ_JS_ATTRS),
    JS_PSG("user", ZQ_JS_NATIVE(sessionGet<kUser>), ZQ_JS_ATTRS),
    JS_PSG("administrator", ZQ_JS_NATIVE(sessionGet<kAdministrator>), ZQ_JS_ATTRS),
    JS_PSGS("language", ZQ_JS_NATIVE(sessionGet<kLanguage>), ZQ_JS_NATIVE(sessionSet<kLanguage>), ZQ_JS_ATTRS),
    JS_PSGS("charset", ZQ_JS_NATIVE(sessionGet<kCharset>), ZQ_JS_NATIVE(sessionSet<kCharset>), ZQ_JS_ATTRS),
    JS_PSGS("markup", ZQ_JS_NATIVE(sessionGet<kMarkup>), ZQ_JS_NATIVE(sessionSet<kMarkup>), ZQ_JS_ATTRS),
    JS_PS_END};

const JSFunctionSpec kFunctions[] = {JS_FN("signOn", ZQ_JS_NATIVE(sessionSignOn), 2, 0),
                                     JS_FN("signOnDelay", ZQ_JS_NATIVE(sessionSignOnDelay), 1, 0),
                                     JS_FN("signOff", ZQ_JS_NATIVE(sessionSignOff), 0, 0), JS_FS_END};

const JSFunctionSpec kClassFunctions[] = {JS_FN("current", ZQ_JS_NATIVE(sessionCurrent), 0, 0), JS_FS_END};

}  // namespace

// Repeated calls within one session give the same object, so properties a script adds to it are
// still there at the next call.
ZQ_RS ZQ_JS_SessionGet(JSContext *cx, JS::MutableHandleObject out)
{
    ZQ_JS_Invocation *inv = ZQ_JS_InvocationCurrent();
    if (inv == nullptr)
        return ZQ_RSWrongState;
    void *tag = nullptr;
    // The tag is looked up in the set before it is dereferenced. A pointer that is not a live cell
    // leads to a new object instead of a read of freed memory.
    if (ZQ_Engine_SessionNotifyTag(inv->sessHandle, sessionEnded, &tag) == ZQ_RSNoError && cells().count(
            static_cast<Cell *>(tag))) {
        ZQ_TRACE_INFO(ZQ_JS_TRACE, "SessionGet: success (old object)");
        out.set(static_cast<Cell *>(tag)->object);
        return ZQ_RSNoError;
    }
    JS::RootedObject proto(cx, ZQ_JS_ClassPrototype("Session"));
    JS::RootedObject obj(cx, JS_NewObjectWithGivenProto(cx, &kSessionClass, proto));
    if (!obj)
        return ZQ_RSJavascriptCallFailed;
    auto *cell = new (std::nothrow) Cell(cx, inv->sessHandle, obj);
    if (cell == nullptr)
        return ZQ_RSOutOfMemory;
    // Registered before it enters the set: if the engine refuses, the cell is known nowhere else
    // and can simply be deleted.
    ZQ_RS rs = ZQ_Engine_SessionNotifyRegister(inv->sessHandle, sessionEnded, cell);
    if (rs != ZQ_RSNoError) {
        delete cell;
        return rs;
    }
    // From here on sessionEnded and ZQ_JS_SessionsForget own the cell. Without this insert neither
    // would free it, and the next call would not recognise its tag.
    cells().insert(cell);
    ZQ_TRACE_INFO(ZQ_JS_TRACE, "SessionGet: success (new object)");
    out.set(obj);
    return ZQ_RSNoError;
}

// Has to run while the JavaScript context still exists, because deleting a cell destroys a
// persistent root.
void ZQ_JS_SessionsForget(void)
{
    for (Cell *cell : cells()) {
        // Deregistering comes before the delete, so that the engine no longer holds the cell as a
        // tag once its memory is gone. The set is emptied only after the loop, which keeps the
        // iterator valid.
        ZQ_Engine_SessionNotifyDeregister(cell->session, sessionEnded);
        delete cell;
    }
    cells().clear();
}

ZQ_RS ZQ_JS_SessionClassCreate(JSContext *cx, JS::HandleObject global)
{
    JS::RootedObject container(cx);
    ZQ_RS rs = ZQ_JS_GlobalObject(cx, global, "Sessions", &container);
    if (rs != ZQ_RSNoError)
        return rs;
    // Value-initialised, so the fields not assigned below are null, zero or false.
    ZQ_JS_ClassDef def{};
    def.kind = "session";
    def.clasp = &kSessionClass;
    def.constructor = ZQ_JS_NATIVE(sessionConstruct);
    def.nargs = 1;
    def.ps = kProperties;
    def.fs = kFunctions;
    def.static_fs = kClassFunctions;
    return ZQ_JS_ClassCreate(cx, global, def);
}
