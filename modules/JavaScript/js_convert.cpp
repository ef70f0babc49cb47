/* Conversions of script values to text. */
#include <string>

#include <js/Array.h>
#include <js/String.h>

#include "js_internal.h"

bool ZQ_JS_Units(JSContext *cx, JS::HandleValue v, std::u16string *out)
{
    JS::RootedString s(cx, JS::ToString(cx, v));
    if (!s)
        return false;
    out->resize(JS_GetStringLength(s));
    return JS_CopyStringChars(cx, mozilla::Range<char16_t>(out->data(), out->size()), s);
}

bool ZQ_JS_Bytes(JSContext *cx, JS::HandleValue v, std::string *out)
{
    std::u16string units;
    if (!ZQ_JS_Units(cx, v, &units))
        return false;
    out->clear();
    for (char16_t c : units)
        out->push_back(static_cast<char>(c & 0xff));
    return true;
}

namespace {

JSString *stringOf(JSContext *cx, const char *text)
{
    return JS_NewStringCopyZ(cx, text ? text : "");
}

JSString *stringOf(JSContext *cx, const ZQ_WCHAR *text)
{
    return JS_NewUCStringCopyZ(cx, text ? reinterpret_cast<const char16_t *>(text) : u"");
}

template <typename Char>
bool stringArray(JSContext *cx, uint32_t count, const Char *const *texts, JS::MutableHandleValue out)
{
    JS::RootedValueVector values(cx);
    for (uint32_t i = 0; i < count; i++) {
        JSString *s = stringOf(cx, texts[i]);
        if (!s || !values.append(JS::StringValue(s)))
            return false;
    }
    JSObject *array = JS::NewArrayObject(cx, values);
    if (!array)
        return false;
    out.setObject(*array);
    return true;
}

}  // namespace

bool ZQ_JS_StringArray(JSContext *cx, uint32_t count, const char *const *texts, JS::MutableHandleValue out)
{
    return stringArray(cx, count, texts, out);
}

bool ZQ_JS_StringArray(JSContext *cx, uint32_t count, const ZQ_WCHAR *const *texts, JS::MutableHandleValue out)
{
    return stringArray(cx, count, texts, out);
}
