/* A message queued on the channel of an SMS provider (the records "GSM
 * Message", "ISDN SMS Message", "Modem SMS Message"): its sender, the
 * sender's completion and the message, on the channel's list. */
#ifndef ZQ_SMS_QUEUED_H
#define ZQ_SMS_QUEUED_H

#include <stdint.h>

#include "zq_list.h"
#include "zq_process.h"
#include "zq_res_types.h"
#include "zq_sms.h"

typedef struct ZQ_SMS_QueuedMessage {
    ZQ_Res_Handle handle;
    ZQ_ListTag list;
    ZQ_WCHAR user[64];
    char address[128];
    ZQ_Engine_OpCompletion sendCompl;
    void *sendComplTag;
    ZQ_SMS_Message sms;
    /* The dial-up providers: the centre it goes to and the transaction
     * number of its frame. */
    char smsc[20];
    uint32_t tid;
} ZQ_SMS_QueuedMessage;

#endif
