/* The URL-encoded form decoder on any bytes, in a charset chosen by the
 * first byte: names never exceed their limit, a value (read whole) never
 * has more characters than the input had bytes, and nothing reads past the
 * input. */
#include <stddef.h>
#include <stdint.h>

#include "js_form_url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const char *const charsets[] = {"UTF-8", "ISO-8859-1", "WINDOWS-1252", "SHIFT_JIS"};
    if (size == 0)
        return 0;
    std::vector<ZQ_JS_FormField> fields;
    ZQ_JS_FormUrlDecode(charsets[data[0] % 4], size - 1, reinterpret_cast<const char *>(data + 1), &fields);
    for (const ZQ_JS_FormField &f : fields)
        if (f.name.size() > 63 || f.value.size() > size)
            __builtin_trap();
    return 0;
}
