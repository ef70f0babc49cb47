/* Gathering an operation 51 result frame from pieces. */
#include "zq_ucp_reply.h"

#include <cstring>

#include "zq_ucp.h"

// Gathers a reply that arrives in pieces: octets ahead of the 0x02 start octet are dropped, later
// pieces are appended, and the piece bringing 0x03 starts the parse. A new frame needs the reset
// first, since used == 0 is what marks the start octet as still awaited.
void ZQ_SMS_UCPReplyReset(ZQ_SMS_UCPReply *reply)
{
    reply->used = 0;
    reply->tid = 0;
    reply->success = 0;
    reply->error[0] = '\0';
}

ZQ_RS ZQ_SMS_UCPReplyAdd(ZQ_SMS_UCPReply *reply, uint32_t size, const void *data)
{
    const char *in = static_cast<const char *>(data);
    if (reply->used == 0) {
        const void *stx = size > 0 ? memchr(in, 0x02, size) : nullptr;
        if (stx == nullptr)
            return ZQ_RSIncomplete;
        size -= static_cast<uint32_t>(static_cast<const char *>(stx) - in);
        in = static_cast<const char *>(stx);
    }
    const uint32_t room = ZQ_SMS_UCP_REPLY_MAX - reply->used;
    const uint32_t take = size < room ? size : room;
    memcpy(reply->buff + reply->used, in, take);
    const uint32_t from = reply->used;
    reply->used += take;
    // Searching from the old fill level is enough, as earlier pieces held no 0x03.
    if (memchr(reply->buff + from, 0x03, take) == nullptr)
        return reply->used == ZQ_SMS_UCP_REPLY_MAX ? ZQ_RSBufferOverflow : ZQ_RSIncomplete;
    reply->error[0] = '\0';
    return ZQ_SMS_UCPResponseParse(reply->used, reply->buff, 1, &reply->tid, &reply->success, sizeof reply->error,
                                   reply->error);
}
