/* The pattern every store class follows: wrappers on the invocation's
 * lists, objects bound to them by handle, the session checks, the done
 * flag, the key arguments and the class constants. */
#include <string.h>

#include "js_native.h"
#include "js_store_class.h"
#include "zq_res.h"
#include "zq_session.h"
#include "zq_status.h"
#include "zq_table.h"

// Holds the steps that store classes share, so that a class supplies only its record, its finder
// and its release. A wrapper is a resource record linked into a list of the running invocation,
// and a script object refers to it by a handle in its slots, not by pointer. Each use looks the
// handle up again, so an object whose wrapper has been destroyed is found to be detached.
// ZQ_JS_StoreDone runs the common end of a record: flag, session, wrapper, release. The remaining
// helpers check key arguments and turn stored fields into script values.
ZQ_RS ZQ_JS_StoreSessionGet(const char *routine, ZQ_JS_StoreSession *session)
{
    *session = ZQ_JS_StoreSession{};
    session->inv = ZQ_JS_InvocationCurrent();
    ZQ_RS rs = session->inv == nullptr
                   ? ZQ_RSJavascriptCallFailed
                   : ZQ_Engine_SessionInfo(session->inv->sessHandle, nullptr, nullptr, nullptr, &session->signedOn,
                                           nullptr, &session->isAdmin, &session->user);
    if (rs != ZQ_RSNoError)
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "%s: failed (%s)", routine, ZQ_RS_ToString(rs));
    return rs;
}

ZQ_JS_Wrapper *ZQ_JS_WrapperOf(JSObject *obj, const JSClass *clasp, ZQ_JS_Kind kind)
{
    // The class is compared before the slots are read, since an object of another class need not
    // have a handle in slot 0.
    if (obj == nullptr || JS::GetClass(obj) != clasp)
        return nullptr;
    void *payload = nullptr;
    return ZQ_Res_Find(ZQ_JS_ResType(kind), ZQ_JS_SlotsHandle(obj, 0), &payload) == ZQ_RSNoError
               ? static_cast<ZQ_JS_Wrapper *>(payload)
               : nullptr;
}

ZQ_JS_Wrapper *ZQ_JS_WrapperOfThis(const JS::CallArgs &args, const JSClass *clasp, ZQ_JS_Kind kind)
{
    return args.thisv().isObject() ? ZQ_JS_WrapperOf(&args.thisv().toObject(), clasp, kind) : nullptr;
}

ZQ_RS ZQ_JS_WrapperCreate(ZQ_JS_Kind kind, ZQ_JS_Invocation *inv, ZQ_JS_RefList list, ZQ_JS_Wrapper **out)
{
    ZQ_Res_Handle handle;
    void *payload = nullptr;
    ZQ_RS rs = ZQ_Res_Create(ZQ_JS_ResType(kind), &handle, &payload);
    if (rs != ZQ_RSNoError)
        return rs;
    auto *w = static_cast<ZQ_JS_Wrapper *>(payload);
    // The record keeps its own handle, which ZQ_JS_WrapperObject copies into objects and
    // ZQ_JS_WrapperDestroy needs to end it.
    w->handle = handle;
    // Being on the list makes the invocation responsible for the wrapper: what a script leaves
    // open is released through it.
    ZQ_List_InsertBefore(&inv->refs[list], &w->link);
    *out = w;
    return ZQ_RSNoError;
}

void ZQ_JS_WrapperDestroy(ZQ_JS_Kind kind, ZQ_JS_Wrapper *wrapper)
{
    // A null link was never inserted and a link to itself stands alone; neither is in a list, so
    // there is nothing to unlink.
    if (wrapper->link.fwd != nullptr && wrapper->link.fwd != &wrapper->link)
        ZQ_List_Delete(&wrapper->link);
    // Copied out first, because the wrapper lies inside the record that the next call destroys.
    ZQ_Res_Handle handle = wrapper->handle;
    ZQ_Res_Destroy(ZQ_JS_ResType(kind), &handle);
}

JSObject *ZQ_JS_WrapperObject(JSContext *cx, const JSClass *clasp, const ZQ_JS_Wrapper *wrapper)
{
    JS::RootedObject proto(cx, ZQ_JS_ClassPrototype(clasp->name));
    JSObject *obj = JS_NewObjectWithGivenProto(cx, clasp, proto);
    // Only the handle is stored, so the object does not own the wrapper's memory and may outlive
    // it.
    if (obj)
        ZQ_JS_SlotsSetHandle(obj, 0, wrapper->handle);
    return obj;
}

bool ZQ_JS_StoreDoneFlag(JSContext *cx, const JS::CallArgs &args, uint16_t *flag)
{
    *flag = 2;
    if (args.length() == 0)
        return true;
    int32_t n = 0;
    // The range matches COMMIT 1, ABANDON 2 and DELETE 3. Without an argument the flag is 2, but
    // an explicit undefined converts to 0 and is refused, as is 4; 3.9 is cut to 3.
    if (!JS::ToInt32(cx, args[0], &n) || n < 1 || n > 3)
        return false;
    *flag = static_cast<uint16_t>(n);
    return true;
}

namespace {

bool keyPresent(const JS::CallArgs &args)
{
    return args.length() > 0 && !args[0].isNullOrUndefined();
}

}  // namespace

bool ZQ_JS_StoreKeyUnits(JSContext *cx, const JS::CallArgs &args, size_t max, std::u16string *key)
{
    return keyPresent(args) && ZQ_JS_Units(cx, args[0], key) && key->size() <= max;
}

bool ZQ_JS_StoreKeyBytes(JSContext *cx, const JS::CallArgs &args, size_t max, std::string *key)
{
    // A key with a zero byte is refused, as it would read shorter once taken as a C string.
    return keyPresent(args) && ZQ_JS_Latin1(cx, args[0], key) && key->size() <= max &&
           key->find('\0') == std::string::npos;
}

bool ZQ_JS_StoreKeyUtf8(JSContext *cx, const JS::CallArgs &args, size_t max, std::string *key)
{
    // The limit counts UTF-8 bytes, not characters: "é" uses two of them.
    return keyPresent(args) && ZQ_JS_Utf8(cx, args[0], key) && key->size() <= max &&
           key->find('\0') == std::string::npos;
}

// An omitted or undefined argument succeeds with *userKey null. Otherwise *userKey points into
// *user, so the caller must keep that string alive and unchanged while it uses the key.
bool ZQ_JS_StoreUserArg(JSContext *cx, const JS::CallArgs &args, unsigned at, std::u16string *user,
                        const ZQ_WCHAR **userKey)
{
    *userKey = nullptr;
    if (args.length() <= at || args[at].isUndefined())
        return true;
    if (!ZQ_JS_Units(cx, args[at], user) || user->size() > 63)
        return false;
    *userKey = user->c_str();
    return true;
}

ZQ_RS ZQ_JS_StoreConstants(JSContext *cx, const char *className)
{
    JS::RootedObject proto(cx, ZQ_JS_ClassPrototype(className));
    // The constants go on the constructor, which is reached through the class prototype; the class
    // must therefore exist before this is called.
    JS::RootedObject ctor(cx, proto ? JS_GetConstructor(cx, proto) : nullptr);
    if (!ctor)
        return ZQ_RSJavascriptCallFailed;
    const unsigned attrs = JSPROP_ENUMERATE | JSPROP_READONLY | JSPROP_PERMANENT;
    if (!JS_DefineProperty(cx, ctor, "COMMIT", 1, attrs) || !JS_DefineProperty(cx, ctor, "ABANDON", 2, attrs) ||
        !JS_DefineProperty(cx, ctor, "DELETE", 3, attrs))
        return ZQ_RSJavascriptCallFailed;
    return ZQ_RSNoError;
}

bool ZQ_JS_StoreTimeText(JSContext *cx, const ZQ_Time &time, JS::MutableHandleValue out)
{
    char text[32];
    size_t used = 0;
    ZQ_RS rs = ZQ_Time_Strftime(text, &used, sizeof text, TRUE, "%B %d, %Y %H:%M:%S", &time);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL(ZQ_JS_TRACE, "TimeText: failed (%s)", ZQ_RS_ToString(rs));
        return false;
    }
    JSString *s = JS_NewStringCopyN(cx, text, used);
    if (!s)
        return false;
    out.setString(s);
    return true;
}

namespace {

/* A string made of the 8-bit text of at most max bytes; void when empty. */
template <class Make>
bool storeString(const char *text, size_t max, JS::MutableHandleValue out, Make make)
{
    // A field filled to its last byte may have no terminator, so the length is bounded: six
    // characters in a field of six give n = 6.
    const size_t n = strnlen(text, max);
    if (n == 0) {
        out.setUndefined();
        return true;
    }
    JSString *s = make(text, n);
    if (!s)
        return false;
    out.setString(s);
    return true;
}

}  // namespace

bool ZQ_JS_StoreText(JSContext *cx, const char *text, size_t max, JS::MutableHandleValue out)
{
    return storeString(text, max, out, [cx](const char *t, size_t n) { return JS_NewStringCopyN(cx, t, n); });
}

bool ZQ_JS_StoreUtf8(JSContext *cx, const char *text, size_t max, JS::MutableHandleValue out)
{
    return storeString(text, max, out, [cx](const char *t, size_t n) { return ZQ_JS_StringUtf8(cx, t, n); });
}

// The 16-bit counterpart of storeString, with the same rule that an empty field reads as
// undefined.
bool ZQ_JS_StoreUnits(JSContext *cx, const ZQ_WCHAR *text, size_t max, JS::MutableHandleValue out)
{
    size_t n = 0;
    while (n < max && text[n] != 0)
        n++;
    if (n == 0) {
        out.setUndefined();
        return true;
    }
    JSString *s = JS_NewUCStringCopyN(cx, text, n);
    if (!s)
        return false;
    out.setString(s);
    return true;
}

bool ZQ_JS_StoreDone(JSContext *cx, const JS::CallArgs &args, const char *routine,
                     ZQ_JS_Wrapper *(*of)(const JS::CallArgs &args), ZQ_RS (*release)(ZQ_JS_Wrapper *, uint16_t),
                     bool lenient)
{
    args.rval().setUndefined();
    uint16_t flag = 0;
    if (!ZQ_JS_StoreDoneFlag(cx, args, &flag))
        return ZQ_JS_Fail(routine, ZQ_RSJavascriptCallFailed);
    ZQ_JS_StoreSession session;
    if (ZQ_JS_StoreSessionGet(routine, &session) != ZQ_RSNoError)
        return false;
    // Once nobody is signed on, whatever the script asked for becomes an abandon, so a commit or
    // delete cannot go through after a sign-off.
    if (!session.signedOn)
        flag = ZQ_ENGINE_RELEASE_ABANDON;
    ZQ_JS_Wrapper *self = of(args);
    if (self == nullptr)
        return ZQ_JS_Fail(routine, ZQ_RSJavascriptCallFailed);
    // The release frees the wrapper, so self must not be used after this line.
    ZQ_RS rs = release(self, flag);
    // A lenient class reports a refused release as false; for the others it fails the call, so
    // they can only return true.
    if (rs != ZQ_RSNoError && !lenient)
        return ZQ_JS_Fail(routine, rs);
    args.rval().setBoolean(rs == ZQ_RSNoError);
    return true;
}

bool ZQ_JS_StoreConstructed(JSContext *cx, const JS::CallArgs &args, const JSClass *clasp)
{
    // The create finder must have set the return value before this test: in SpiderMonkey that slot
    // starts out holding the callee, which is an object too.
    if (args.rval().isObject())
        return true;
    JS::RootedObject obj(cx, JS_NewObjectForConstructor(cx, clasp, args));
    if (!obj)
        return false;
    args.rval().setObject(*obj);
    return true;
}

// Unlike ZQ_JS_StoreUnits, an empty field gives an empty string here and not undefined.
bool ZQ_JS_StoreUnitsText(JSContext *cx, const ZQ_WCHAR *text, size_t max, JS::MutableHandleValue out)
{
    size_t n = 0;
    while (n < max && text[n] != 0)
        n++;
    JSString *s = JS_NewUCStringCopyN(cx, text, n);
    if (!s)
        return false;
    out.setString(s);
    return true;
}

// Cuts the text to fit and always terminates it: with units = 4, "abcdef" becomes "abc" and a
// zero. A null source gives an empty text. units must be at least 1, because the terminator is
// written in any case.
void ZQ_JS_CopyUnits(ZQ_WCHAR *to, size_t units, const ZQ_WCHAR *from)
{
    size_t i = 0;
    for (; from && i + 1 < units && from[i]; i++)
        to[i] = from[i];
    to[i] = 0;
}

ZQ_RS ZQ_JS_StoreClassCreate(JSContext *cx, JS::HandleObject global, const ZQ_JS_ClassDef &def, ZQ_JS_RefList list,
                             ZQ_JS_WrapperRelease release)
{
    ZQ_JS_InvocationListRelease(list, release);
    ZQ_RS rs = ZQ_JS_ClassCreate(cx, global, def);
    // The constants come last, since they need the constructor that ZQ_JS_ClassCreate makes.
    return rs == ZQ_RSNoError ? ZQ_JS_StoreConstants(cx, def.clasp->name) : rs;
}
