/* Language-string exceptions: an Exception object whose message is a text
 * of the module's dictionary owner in the language of the session's user,
 * thrown into the running script; and such a text by itself. */
#include <stdarg.h>
#include <string.h>

#include <string>

#include <js/CallAndConstruct.h>

#include "js_internal.h"
#include "zq_facade.h"
#include "zq_session.h"
#include "zq_status.h"
#include "zq_trace.h"
#include "zq_user.h"

namespace {

/* The language of the session's signed-on user; "en" without one. */
ZQ_RS languageOf(ZQ_Res_Handle session, char *language, size_t size)
{
    strcpy(language, "en");
    if (ZQ_Res_HandleIsNull(session))
        return ZQ_RSNoError; /* a call without a session: nobody signed on */
    uint8_t signedOn = 0;
    ZQ_Res_Handle user{0, 0};
    ZQ_RS rs = ZQ_Engine_SessionInfo(session, nullptr, nullptr, nullptr, &signedOn, nullptr, nullptr, &user);
    if (rs != ZQ_RSNoError || !signedOn)
        return rs;
    ZQ_Engine_TableUserEntry *entry = nullptr;
    rs = ZQ_Engine_UserQuery(user, nullptr, nullptr, &entry, nullptr);
    if (rs == ZQ_RSNoError && entry && entry->language[0] && strlen(entry->language) < size)
        strcpy(language, entry->language);
    return rs;
}

ZQ_RS failed(ZQ_RS rs)
{
    ZQ_TRACE_FAIL(ZQ_JS_TRACE, "Exception: failed (%s)", ZQ_RS_ToString(rs));
    return rs;
}

/* Text id of the module's owner in the language of the session's user,
 * composed with the parameters; *text NULL when the dictionary has none,
 * else freed with ZQ_Engine_LangStringFree. */
ZQ_RS composeV(ZQ_Res_Handle session, uint32_t id, const char *types, va_list params, ZQ_WCHAR **text)
{
    *text = nullptr;
    char language[8];
    ZQ_RS rs = languageOf(session, language, sizeof language);
    if (rs != ZQ_RSNoError)
        return failed(rs);
    *text = ZQ_Engine_LangStringComposeV(language, ZQ_JS_LANG_OWNER, id, types, params);
    return ZQ_RSNoError;
}

}  // namespace

ZQ_RS ZQ_JS_Text(ZQ_Res_Handle session, std::u16string *out, uint32_t id, const char *types, ...)
{
    out->clear();
    ZQ_WCHAR *text = nullptr;
    va_list params;
    va_start(params, types);
    ZQ_RS rs = composeV(session, id, types, params, &text);
    va_end(params);
    if (text == nullptr)
        return rs;
    try {
        out->assign(reinterpret_cast<const char16_t *>(text));
    } catch (...) {
        rs = failed(ZQ_RSOutOfMemory);
    }
    ZQ_Engine_LangStringFree(text);
    return rs;
}

ZQ_RS ZQ_JS_Exception(JSContext *cx, ZQ_Res_Handle session, uint32_t id, const char *types, ...)
{
    ZQ_WCHAR *text = nullptr;
    va_list params;
    va_start(params, types);
    ZQ_RS rs = composeV(session, id, types, params, &text);
    va_end(params);
    if (rs != ZQ_RSNoError)
        return rs;

    JS::RootedObject global(cx, JS::CurrentGlobalOrNull(cx));
    JS::RootedValue ctor(cx);
    JS::RootedObject obj(cx);
    if (global && JS_GetProperty(cx, global, "Exception", &ctor) && ctor.isObject() &&
        JS::Construct(cx, ctor, JS::HandleValueArray::empty(), &obj)) {
        bool defined = true;
        if (text) {
            JS::RootedString message(cx, JS_NewUCStringCopyZ(cx, text));
            JS::RootedString name(cx, JS_NewStringCopyZ(cx, "Exception"));
            defined = message && name && JS_DefineProperty(cx, obj, "message", message, JSPROP_ENUMERATE) &&
                      JS_DefineProperty(cx, obj, "name", name, JSPROP_ENUMERATE);
        }
        if (defined) {
            ZQ_Engine_LangStringFree(text);
            JS::RootedValue thrown(cx, JS::ObjectValue(*obj));
            JS_SetPendingException(cx, thrown);
            return ZQ_RSNoError;
        }
    }
    ZQ_Engine_LangStringFree(text);
    return failed(ZQ_RSJavascriptCallFailed);
}
