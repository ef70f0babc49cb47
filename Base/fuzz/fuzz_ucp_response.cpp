// Fuzz target: the UCP result-frame reader, framed and unframed, with error
// buffers of every size from none to 64 bytes.
#include "zq_ucp.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > UINT32_MAX)
        return 0;
    // The first byte picks the error-buffer size; the rest is the frame.
    uint32_t errSize = data[0] % 65;
    const char *frame = reinterpret_cast<const char *>(data + 1);
    uint32_t n = static_cast<uint32_t>(size - 1);

    for (int stx = 0; stx <= 1; stx++) {
        char err[64];
        memset(err, 0x7F, sizeof(err));
        uint32_t tid = 0;
        int success = -1;
        ZQ_RS rs = ZQ_SMS_UCPResponseParse(n, frame, stx, &tid, &success, errSize, errSize ? err : nullptr);
        if (rs == ZQ_RSNoError) {
            if (success != 0 && success != 1)
                __builtin_trap();
            if (success == 0 && errSize > 0 && memchr(err, 0, errSize) == nullptr)
                __builtin_trap();
        }
    }
    return 0;
}
