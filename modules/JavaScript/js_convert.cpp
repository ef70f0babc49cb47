/* Conversions of script values to text. */
#include <new>
#include <string>

#include <js/Array.h>
#include <js/String.h>

#include "js_internal.h"
#include "zq_text.h"

// Converts between script strings and UTF-16, byte or UTF-8 text. The conversions out of the
// script engine start with ZQ_JS_Units, which applies the script's own ToString (it may run script
// code and throw) and copies the units; the byte, Latin-1 and UTF-8 forms differ in how they
// narrow those units. The other way, text is copied into a new script string, a long one can be
// handed over with its buffer, and lists of C strings become script arrays.
bool ZQ_JS_Units(JSContext *cx, JS::HandleValue v, std::u16string *out)
{
    JS::RootedString s(cx, JS::ToString(cx, v));
    if (!s)
        return false;
    out->resize(JS_GetStringLength(s));
    return JS_CopyStringChars(cx, mozilla::Range<char16_t>(out->data(), out->size()), s);
}

// Keeps the low byte of each unit and drops the rest: U+0141 becomes 0x41. ZQ_JS_Latin1 refuses
// such a character instead.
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

bool ZQ_JS_Latin1(JSContext *cx, JS::HandleValue v, std::string *out)
{
    std::u16string units;
    if (!ZQ_JS_Units(cx, v, &units))
        return false;
    out->clear();
    for (char16_t c : units) {
        // No exception is set here, unlike after a failed ToString, and out keeps the characters
        // before this one.
        if (c > 0xff)
            return false;
        out->push_back(static_cast<char>(c));
    }
    return true;
}

void ZQ_JS_AppendUtf8(const std::u16string &text, std::string *out, uint32_t lone)
{
    for (size_t i = 0; i < text.size(); i++) {
        uint32_t c = text[i];
        // A high half counts as a pair only with a low half right after it; ++i then consumes that
        // half. D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, written below as F0 9F
        // 98 80.
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        else if (c >= 0xD800 && c < 0xE000)
            c = lone; /* half a pair */
        // The replacement for a lone half is encoded here too: '?' takes one byte, 0xFFFD three.
        if (c < 0x80) {
            out->push_back(static_cast<char>(c));
        } else if (c < 0x800) {
            out->push_back(static_cast<char>(0xC0 | (c >> 6)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out->push_back(static_cast<char>(0xE0 | (c >> 12)));
            out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        } else {
            out->push_back(static_cast<char>(0xF0 | (c >> 18)));
            out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
            out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
        }
    }
}

bool ZQ_JS_Utf8(JSContext *cx, JS::HandleValue v, std::string *out)
{
    std::u16string units;
    if (!ZQ_JS_Units(cx, v, &units))
        return false;
    out->clear();
    ZQ_JS_AppendUtf8(units, out, 0xFFFD);
    return true;
}

std::u16string ZQ_JS_UnitsUtf8(const char *text, size_t n)
{
    // The decoder takes 32-bit lengths, so text past 2147483647 bytes is left out.
    const uint32_t bytes = n < UINT32_MAX / 2 ? static_cast<uint32_t>(n) : UINT32_MAX / 2;
    // The call without a buffer gives the units needed; one more is added for a terminator and
    // removed again before returning, so that size() is the text's length.
    std::u16string units(ZQ_WChar_FromUtf8(text, bytes, nullptr, 0) + 1, u'\0');
    ZQ_WChar_FromUtf8(text, bytes, units.data(), static_cast<uint32_t>(units.size()));
    units.pop_back();
    return units;
}

JSString *ZQ_JS_StringUtf8(JSContext *cx, const char *text, size_t n)
{
    const std::u16string units = ZQ_JS_UnitsUtf8(text, n);
    // Passing the length keeps NUL characters inside the text.
    return JS_NewUCStringCopyN(cx, units.data(), units.size());
}

namespace {

/* A long text's characters in a string of the script engine, without a
 * copy: the string's finalizer frees them with this record. */
class TakenChars final : public JSExternalStringCallbacks {
public:
    // A moved-from string has no specified content, so clear() makes the caller's text reliably
    // empty.
    explicit TakenChars(std::u16string *text) : text_(std::move(*text)) { text->clear(); }
    const char16_t *data() const { return text_.data(); }
    size_t size() const { return text_.size(); }
    // The record must come from new: the script string owns it and ends it here.
    void finalize(char16_t *) const override { delete this; }
    size_t sizeOfBuffer(const char16_t *, mozilla::MallocSizeOf) const override
    {
        return text_.capacity() * sizeof(char16_t);
    }

private:
    const std::u16string text_;
};

/* Texts of this many units or more are taken rather than copied. */
constexpr size_t kTakenMin = 4096;

}  // namespace

// A short text is copied and left as it was; a long one is emptied, even when creating the string
// then fails.
JSString *ZQ_JS_StringTake(JSContext *cx, std::u16string *text)
{
    if (text->size() < kTakenMin)
        return JS_NewUCStringCopyN(cx, text->data(), text->size());
    auto *chars = new (std::nothrow) TakenChars(text);
    if (chars == nullptr) {
        JS_ReportOutOfMemory(cx);
        return nullptr;
    }
    JSString *s = JS_NewExternalString(cx, chars->data(), chars->size(), chars);
    // No string took the record over, so it is still owned here.
    if (s == nullptr)
        delete chars;
    return s;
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
    // The vector is rooted because creating the next string may collect garbage, and the earlier
    // ones have no other holder.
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

// The two overloads differ in the stringOf they lead to; in both a NULL entry becomes an empty
// string.
bool ZQ_JS_StringArray(JSContext *cx, uint32_t count, const char *const *texts, JS::MutableHandleValue out)
{
    return stringArray(cx, count, texts, out);
}

bool ZQ_JS_StringArray(JSContext *cx, uint32_t count, const ZQ_WCHAR *const *texts, JS::MutableHandleValue out)
{
    return stringArray(cx, count, texts, out);
}
