// Fuzz target: 8-bit text (a name from a mail, a column of a CSV file, a
// server's answer) read as UTF-8 and written back as UTF-8. The first byte
// picks the room given; the rest is the text. What is written is never more
// than the room, never ends in half a surrogate pair, reads back as the
// same units, and is the text itself when the text was UTF-8.
#include "zq_text.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 1u << 16)
        return 0;
    const uint32_t room = data[0];
    const char *text = reinterpret_cast<const char *>(data + 1);
    const uint32_t len = static_cast<uint32_t>(size - 1);
    const uint32_t units = ZQ_WChar_FromUtf8(text, len, nullptr, 0);
    if (units > len)
        __builtin_trap();
    std::vector<ZQ_WCHAR> all(units + 1, 0xFFFF);
    if (ZQ_WChar_FromUtf8(text, len, all.data(), units + 1) != units || all[units] != 0)
        __builtin_trap();
    std::vector<ZQ_WCHAR> cut(room + 1, 0xFFFF);
    ZQ_WChar_FromUtf8(text, len, cut.data(), room);
    if (room > 0) {
        const size_t n = std::char_traits<char16_t>::length(cut.data());
        if (n >= room || memcmp(cut.data(), all.data(), n * sizeof(ZQ_WCHAR)) != 0 ||
            (n > 0 && cut[n - 1] >= 0xD800 && cut[n - 1] <= 0xDBFF && all[n] >= 0xDC00 && all[n] <= 0xDFFF))
            __builtin_trap();
    }
    if (cut[room] != 0xFFFF)
        __builtin_trap(); /* nothing beyond the room */
    /* Back to UTF-8: the same text when it was UTF-8, else one that is. */
    const uint32_t bytes = ZQ_WChar_ToUtf8(all.data(), units, nullptr, 0);
    std::vector<char> back(bytes + 1);
    if (ZQ_WChar_ToUtf8(all.data(), units, back.data(), bytes + 1) != bytes)
        __builtin_trap();
    std::vector<ZQ_WCHAR> again(units + 1);
    if (ZQ_WChar_FromUtf8(back.data(), bytes, again.data(), units + 1) != units ||
        memcmp(again.data(), all.data(), units * sizeof(ZQ_WCHAR)) != 0)
        __builtin_trap();
    if (bytes == len && memcmp(back.data(), text, len) != 0)
        __builtin_trap();
    return 0;
}
