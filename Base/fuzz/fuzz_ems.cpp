// Fuzz target: the EMS markup compiler, with room for one to eight messages
// and with and without a recipient.
#include "zq_ems.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace {

void Ignore(void *, int, int, const char *text)
{
    if (!text || strlen(text) >= 256)
        __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 0x7FFFFFFF)
        return 0;
    // The first byte picks the message count and the recipient; the rest is
    // the markup.
    uint32_t outMax = 1 + (data[0] & 7);
    const char *address = (data[0] & 8) ? "+4512345678" : nullptr;
    ZQ_SMS_Message out[8];
    uint32_t used = 99;
    ZQ_RS rs = ZQ_SMS_EMSCreate(static_cast<uint32_t>(size - 1),
                                reinterpret_cast<const char *>(data + 1), address, outMax, out,
                                &used, Ignore, nullptr);
    if (used > outMax || (rs != ZQ_RSNoError && used != 0))
        __builtin_trap();
    for (uint32_t k = 0; k < used; k++) {
        if (out[k].content.userDataOctets > sizeof(out[k].content.userData) ||
            ZQ_SMS_OctetsFree(&out[k]) < 0)
            __builtin_trap();
    }
    return 0;
}
