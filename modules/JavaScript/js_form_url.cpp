/* URL-encoded form fields decoded into names and UTF-16 values. */
#include <errno.h>
#include <string.h>
#include <strings.h>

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

bool ZQ_JS_FormCharsetIsUtf8(const char *charset)
{
    return charset != nullptr && (strcasecmp(charset, "UTF-8") == 0 || strcasecmp(charset, "UTF8") == 0);
}

void ZQ_JS_FormConverter::start(zq_iconv_t cd, bool utf8)
{
    cd_ = cd;
    utf8_ = utf8;
    held_.clear();
    ended_ = false;
}

void ZQ_JS_FormConverter::feed(const char *in, size_t len, bool last, std::u16string *out)
{
    if (ended_ || cd_ == nullptr) {
        held_.clear();
        return;
    }
    /* A character cut at the last piece's end goes first. */
    std::string joined;
    if (!held_.empty()) {
        joined.swap(held_);
        joined.append(in, len);
        in = joined.data();
        len = joined.size();
    }
    while (len > 0) {
        if (utf8_ && static_cast<unsigned char>(*in) < 0x80) {
            size_t n = 1;
            while (n < len && static_cast<unsigned char>(in[n]) < 0x80)
                n++;
            out->append(in, in + n);
            in += n;
            len -= n;
            continue;
        }
        char16_t buffer[256];
        char *o = reinterpret_cast<char *>(buffer);
        size_t left = sizeof buffer;
        size_t r = zq_iconv(cd_, &in, &len, &o, &left);
        out->append(buffer, (sizeof buffer - left) / sizeof(char16_t));
        if (r != ZQ_ICONV_ERROR || (errno == E2BIG && left != sizeof buffer))
            continue;
        if (errno == EINVAL && !last) {
            held_.assign(in, len);
            return;
        }
        if (errno != EILSEQ) {
            ended_ = true;
            return;
        }
        out->push_back(u'?');
        in++;
        len--;
    }
}

ZQ_JS_FormUrlDecoder::~ZQ_JS_FormUrlDecoder()
{
    if (cd_ != nullptr)
        zq_iconv_close(cd_);
}

ZQ_RS ZQ_JS_FormUrlDecoder::open(const char *charset)
{
    cd_ = zq_iconv_open("UTF-16LE", charset);
    utf8_ = ZQ_JS_FormCharsetIsUtf8(charset);
    return cd_ == nullptr ? ZQ_RSInvalidCharset : ZQ_RSNoError;
}

ZQ_RS ZQ_JS_FormUrlDecoder::step(size_t len, const char *text, size_t budget, std::vector<ZQ_JS_FormField> *fields)
{
    if (failed_ != ZQ_RSNoError)
        return failed_;
    if (cd_ == nullptr)
        return failed_ = ZQ_RSInvalidCharset;
    /* A step takes at least a byte: a whole name, or a slice of a value
     * of at least three bytes (an escape). */
    budget = std::max<size_t>(budget, 1);
    size_t spent = 0;
    ZQ_RS rs = ZQ_RSNoError;
    while (rs == ZQ_RSNoError && spent < budget && (inValue_ || at_ < len)) {
        if (inValue_) {
            /* The next slice of the value, never cutting an escape. */
            const size_t take = std::max<size_t>(budget - spent, 3);
            size_t end = valueEnd_ - at_ > take ? at_ + take : valueEnd_;
            /* An escape that starts in the slice's last two bytes goes
             * to the next one (a slice holds at least three). */
            if (end < valueEnd_)
                for (size_t k = end - 1; k + 2 >= end && k > at_; k--)
                    if (text[k] == '%') {
                        end = k;
                        break;
                    }
            const uint32_t raw = static_cast<uint32_t>(end - at_);
            /* Decoding never makes a value longer. */
            std::string bytes(raw, '\0');
            uint32_t used = 0;
            rs = ZQ_Url_Decode(raw, text + at_, raw, &bytes[0], &used);
            if (rs != ZQ_RSNoError)
                break;
            spent += raw;
            at_ = end;
            const bool last = at_ == valueEnd_;
            conv_.feed(bytes.data(), used, last, &field_.value);
            if (last) {
                fields->push_back(std::move(field_));
                field_ = ZQ_JS_FormField{};
                inValue_ = false;
                at_ = valueEnd_ + 1;
            }
            continue;
        }
        const char *field = text + at_;
        const char *end = static_cast<const char *>(memchr(field, '&', len - at_));
        const size_t fieldLen = end ? static_cast<size_t>(end - field) : len - at_;
        if (fieldLen == 0) {
            at_ += 1;
            spent += 1;
            continue;
        }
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
        spent += rawName + 1;
        field_ = ZQ_JS_FormField{std::string(name, nameLen), eq != nullptr, std::u16string()};
        if (eq == nullptr) {
            fields->push_back(std::move(field_));
            field_ = ZQ_JS_FormField{};
            at_ += fieldLen + 1;
            continue;
        }
        inValue_ = true;
        at_ += rawName + 1;
        valueEnd_ = at_ + (fieldLen - rawName - 1);
        conv_.start(cd_, utf8_);
        /* A value has no more characters than bytes. */
        field_.value.reserve(valueEnd_ - at_);
    }
    if (rs != ZQ_RSNoError)
        return failed_ = rs;
    return inValue_ || at_ < len ? ZQ_RSIncomplete : ZQ_RSNoError;
}

ZQ_RS ZQ_JS_FormUrlDecode(const char *charset, size_t len, const char *text, std::vector<ZQ_JS_FormField> *fields)
{
    ZQ_JS_FormUrlDecoder decoder;
    ZQ_RS rs = decoder.open(charset);
    if (rs == ZQ_RSNoError)
        rs = decoder.step(len, text, SIZE_MAX, fields);
    return rs;
}
