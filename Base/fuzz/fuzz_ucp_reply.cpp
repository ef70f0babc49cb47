// Fuzz target: gathering an SMS centre's answers from a data connection in
// pieces. The first byte picks the piece sizes; the rest is the stream.
// After each answer (or refusal) the gathering starts over, as it does for
// each frame sent.
#include "zq_ucp_reply.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0 || size > 1u << 20)
        return 0;
    const uint8_t shape = data[0];
    const uint8_t *in = data + 1;
    size_t left = size - 1;
    ZQ_SMS_UCPReply reply;
    ZQ_SMS_UCPReplyReset(&reply);
    for (unsigned round = 0; left > 0; round++) {
        size_t piece = (shape & 0x80) ? left : static_cast<size_t>(((shape + round * 7) & 0x3F) + 1);
        if (piece > left)
            piece = left;
        ZQ_RS rs = ZQ_SMS_UCPReplyAdd(&reply, static_cast<uint32_t>(piece), in);
        in += piece;
        left -= piece;
        if (reply.used > ZQ_SMS_UCP_REPLY_MAX)
            __builtin_trap();
        if (rs == ZQ_RSIncomplete)
            continue;
        if (rs == ZQ_RSNoError) {
            if (reply.success != 0 && reply.success != 1)
                __builtin_trap();
            if (memchr(reply.error, 0, sizeof reply.error) == nullptr)
                __builtin_trap();
        }
        ZQ_SMS_UCPReplyReset(&reply);
    }
    return 0;
}
