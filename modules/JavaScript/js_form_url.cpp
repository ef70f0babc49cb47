/* URL-encoded form fields decoded into names and UTF-16 values. */
#include <errno.h>
#include <string.h>

#include <algorithm>

#include "js_form_url.h"
#include "zq_status.h"
#include "zq_text.h"

namespace {

constexpr size_t kNameMax = 63; /* decoded field names */

}  // namespace

/* Converts bytes to UTF-16 into out (at most max units): a byte the
 * charset cannot convert becomes one "?" while room is left; any other
 * error ends the conversion. */
void ZQ_JS_FormConvert(zq_iconv_t cd, const char *in, size_t inLeft, std::u16string *out, size_t max)
{
    while (inLeft > 0 && out->size() < max) {
        char16_t buffer[256];
        char *o = reinterpret_cast<char *>(buffer);
        size_t room = std::min(sizeof buffer, (max - out->size()) * sizeof(char16_t));
        size_t left = room;
        size_t r = zq_iconv(cd, &in, &inLeft, &o, &left);
        out->append(buffer, (room - left) / sizeof(char16_t));
        /* A full buffer that took something goes on; one that took
         * nothing (the room is smaller than the next character) ends it. */
        if (r != ZQ_ICONV_ERROR || (errno == E2BIG && left != room))
            continue;
        if (errno != EILSEQ || out->size() >= max)
            break;
        out->push_back(u'?');
        in++;
        inLeft--;
    }
}

ZQ_RS ZQ_JS_FormUrlDecode(const char *charset, size_t len, const char *text, std::vector<ZQ_JS_FormField> *fields)
{
    zq_iconv_t cd = zq_iconv_open("UTF-16LE", charset);
    if (cd == nullptr)
        return ZQ_RSInvalidCharset;
    ZQ_RS rs = ZQ_RSNoError;
    for (size_t at = 0; rs == ZQ_RSNoError && at < len;) {
        const char *field = text + at;
        const char *end = static_cast<const char *>(memchr(field, '&', len - at));
        const size_t fieldLen = end ? static_cast<size_t>(end - field) : len - at;
        at += fieldLen + 1;
        if (fieldLen == 0)
            continue;
        const char *eq = static_cast<const char *>(memchr(field, '=', fieldLen));
        const size_t rawName = eq ? static_cast<size_t>(eq - field) : fieldLen;
        if (rawName > kNameMax) {
            rs = ZQ_RSBufferOverflow;
            break;
        }
        char name[kNameMax];
        uint32_t nameLen = 0;
        rs = ZQ_Url_Decode(static_cast<uint32_t>(rawName), field, kNameMax, name, &nameLen);
        if (rs == ZQ_RSNoError && memchr(name, 0, nameLen) != nullptr)
            rs = ZQ_RSInvalidParameter;
        if (rs != ZQ_RSNoError)
            break;
        ZQ_JS_FormField f{std::string(name, nameLen), eq != nullptr, std::u16string()};
        if (eq) {
            /* Decoding never makes a value longer. */
            const uint32_t rawValue = static_cast<uint32_t>(fieldLen - rawName - 1);
            std::string value(rawValue, '\0');
            uint32_t valueLen = 0;
            rs = ZQ_Url_Decode(rawValue, eq + 1, rawValue, &value[0], &valueLen);
            if (rs != ZQ_RSNoError)
                break;
            ZQ_JS_FormConvert(cd, value.data(), valueLen, &f.value, SIZE_MAX);
        }
        fields->push_back(std::move(f));
    }
    zq_iconv_close(cd);
    return rs;
}
