/* Conversions of script values to text. */
#include <string>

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
