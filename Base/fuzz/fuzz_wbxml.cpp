// Fuzz target: the WBXML encoder over every document table the system
// loads, into output buffers of varying size, and the same document through
// the content formatter into WAP push messages.
#include "zq_sms_format.h"
#include "zq_wbxml.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

void Ignore(void *, int, int, const char *text)
{
    if (!text || strlen(text) >= 256)
        __builtin_trap();
}

struct Tables {
    ZQ_WBXML_Codec *codec = nullptr;
    ZQ_SMS_Formatter *formatter = nullptr;
    Tables()
    {
        if (ZQ_WBXML_Create(&codec) || ZQ_WAPPush_Load(codec) || ZQ_WML_Load(codec) ||
            ZQ_OTA_Load(codec) || ZQ_SMS_FormatterCreate(ZQ_SMS_FORMAT_ALL, &formatter))
            __builtin_trap();
    }
};

const char *const kTypes[] = {"text/vnd.wap.si", "text/vnd.wap.sl", "text/vnd.wap.wml",
                              "text/x-wap-prov.browser-bookmarks",
                              "text/x-wap-prov.browser-settings", "text/vnd.nokia.syncset"};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static Tables tables;
    if (size == 0 || size > 0x7FFFFFFF)
        return 0;
    // The first byte picks the output size and the content type.
    uint32_t buffSize = 16u << (data[0] & 7);
    const char *doc = reinterpret_cast<const char *>(data + 1);
    uint32_t docLen = static_cast<uint32_t>(size - 1);
    std::vector<unsigned char> buff(buffSize);
    uint32_t used = 0xFFFFFFFF;
    const char *type = nullptr;
    ZQ_RS rs = ZQ_WBXML_Encode(tables.codec, docLen, doc, &type, buffSize, buff.data(), &used,
                               Ignore, nullptr);
    if (rs == ZQ_RSNoError && (used > buffSize || !type))
        __builtin_trap();
    if (rs != ZQ_RSNoError && used != 0xFFFFFFFF)
        __builtin_trap();

    ZQ_SMS_Message out[4];
    uint32_t count = 99;
    ZQ_SMS_FormatParse(tables.formatter, "http://push.example/", "+4512345678",
                       kTypes[(data[0] >> 3) % 6], docLen, doc, 4, out, &count, Ignore, nullptr);
    if (count > 4)
        __builtin_trap();
    return 0;
}
