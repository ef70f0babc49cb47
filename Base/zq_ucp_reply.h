/* Gathering an SMS centre's answer to an operation 51 frame from a data
 * connection that hands it over in pieces of any size.
 *
 * Bytes before the first STX are dropped; from the STX on they are kept
 * (at most ZQ_SMS_UCP_REPLY_MAX) until an ETX arrives, and the frame is
 * then read with ZQ_SMS_UCPResponseParse. */
#ifndef ZQ_UCP_REPLY_H
#define ZQ_UCP_REPLY_H

#include "zq_defs.h"
#include "zq_status.h"

ZQ_BEGIN_C

#define ZQ_SMS_UCP_REPLY_MAX 1024
#define ZQ_SMS_UCP_ERROR_MAX 512

typedef struct ZQ_SMS_UCPReply {
    uint32_t used;                      /* bytes kept, from the STX on */
    char buff[ZQ_SMS_UCP_REPLY_MAX];
    uint32_t tid;                       /* its transaction number (a complete reply) */
    int success;                        /* ACK 1, NACK 0 */
    char error[ZQ_SMS_UCP_ERROR_MAX];   /* the text of a NACK */
} ZQ_SMS_UCPReply;

/* Forgets what was gathered (before each frame sent). */
ZQ_API void ZQ_SMS_UCPReplyReset(ZQ_SMS_UCPReply *reply);

/* Adds size received bytes. ZQ_RSIncomplete: no STX yet, or no ETX yet
 * (wait for more); ZQ_RSNoError: a complete reply, tid, success and error set;
 * ZQ_RSBufferOverflow: the buffer filled without an ETX; a status of the
 * frame reader for a frame it refuses. Bytes behind the ETX are ignored. */
ZQ_API ZQ_RS ZQ_SMS_UCPReplyAdd(ZQ_SMS_UCPReply *reply, uint32_t size, const void *data);

ZQ_END_C

#endif
