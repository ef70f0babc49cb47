/* The URL-encoded form decoder on any bytes, in a charset chosen by the
 * first byte: names never exceed their limit, a value (read whole) never
 * has more characters than the input had bytes, nothing reads past the
 * input, and the decoding in steps (of a size the first byte chooses too)
 * gives what one step gives. */
#include <stddef.h>
#include <stdint.h>

#include "js_form_url.h"
#include "zq_status.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const char *const charsets[] = {"UTF-8", "ISO-8859-1", "WINDOWS-1252", "SHIFT_JIS"};
    if (size == 0)
        return 0;
    const char *charset = charsets[data[0] % 4];
    const char *text = reinterpret_cast<const char *>(data + 1);
    std::vector<ZQ_JS_FormField> fields;
    const ZQ_RS whole = ZQ_JS_FormUrlDecode(charset, size - 1, text, &fields);
    for (const ZQ_JS_FormField &f : fields)
        if (f.name.size() > 63 || f.value.size() > size)
            __builtin_trap();
    std::vector<ZQ_JS_FormField> stepped;
    ZQ_JS_FormUrlDecoder decoder;
    ZQ_RS rs = decoder.open(charset);
    for (size_t steps = 0; rs == ZQ_RSNoError; steps++) {
        rs = decoder.step(size - 1, text, 1 + (data[0] >> 2), &stepped);
        if (rs == ZQ_RSIncomplete)
            rs = ZQ_RSNoError;
        else
            break;
        if (steps > size + 1)
            __builtin_trap();
    }
    if (rs != whole || stepped.size() != fields.size())
        __builtin_trap();
    for (size_t i = 0; i < fields.size(); i++)
        if (stepped[i].name != fields[i].name || stepped[i].hasValue != fields[i].hasValue ||
            stepped[i].value != fields[i].value)
            __builtin_trap();
    return 0;
}
