/* The data-modem module's records and the routines its files share: the
 * module's life cycle and settings (modem_mod.cpp) and the "SMS Modem"
 * channels (modem_sms.cpp). Everything runs on the engine's dispatcher.
 *
 * Completions given to the modem manager carry the channel's handle, not
 * its address: one that arrives after the channel ended finds nothing. */
#ifndef ZQ_MODEM_INTERNAL_H
#define ZQ_MODEM_INTERNAL_H

#include <stdint.h>

#include "zq_list.h"
#include "zq_modem.h"
#include "zq_sms.h"
#include "zq_sms_dialup.h"
#include "zq_sms_provider.h"
#include "zq_ucp_reply.h"

#define ZQ_MODEM_MODULE "Modem"
#define ZQ_MODEM_TRACE "Modem"
#define ZQ_MODEM_PROVIDER "SMS Modem"
#define ZQ_MODEM_BUFF 1024

/* Where a channel stands. */
enum { ModemSMSGrabbing = 1, ModemSMSDialling, ModemSMSOpen, ModemSMSHangingUp };

/* A channel: the shared part (handle, sender, numbers, reply, opener,
 * message lists) and the modem's. */
struct ZQ_Modem_SMS : ZQ_SMS_DialupChannel {
    ZQ_Res_Handle modem;
    uint8_t grabbed;  /* modem is ours (or asked for) */
    uint8_t phase;
    uint8_t busy;     /* a dial or read of the manager is running */
    uint8_t hangUp;   /* hang up once it ends */
    char device[260];
    char manufacturer[32];
    char model[32];
    uint32_t dataBits, parity, stopBits;
    uint32_t grabTimeoutSecs, connectTimeoutSecs, readTimeoutSecs;
    char writeBuff[ZQ_MODEM_BUFF];
    uint32_t writeBuffUsed;
    char readBuff[ZQ_MODEM_BUFF];
    uint32_t readBuffUsed;
    ZQ_RS lastError;
};

typedef ZQ_SMS_DialupMessage ZQ_Modem_SMSMessage;

extern uint16_t ZQ_Modem_ResTypeSMS;
/* The provider's word, name and message record type. */
extern ZQ_SMS_Dialup ZQ_Modem_Dialup;

/* Settings read at connect. */
extern int32_t ZQ_Modem_ReadTimeoutSecs;
extern int32_t ZQ_Modem_ConnectTimeoutSecs;
extern int32_t ZQ_Modem_GrabTimeoutSecs;

ZQ_RS ZQ_Modem_SMSOpen(const ZQ_WCHAR *user, const char *address, uint32_t itemCount, const ZQ_Message_Item *items,
                       ZQ_Res_Handle *out, ZQ_Engine_OpCompletion done, void *tag);
ZQ_RS ZQ_Modem_SMSClose(ZQ_Res_Handle *handle);
ZQ_RS ZQ_Modem_SMSSend(ZQ_Res_Handle *handle, const ZQ_WCHAR *user, const char *address, ZQ_SMS_Message *msg,
                       ZQ_Engine_OpCompletion done, void *tag);
ZQ_RS ZQ_Modem_SMSReceive(ZQ_Res_Handle *handle, ZQ_Engine_SMSReceiveCompletion done, void *tag);
/* Drops a channel at module disconnect: the modem back, the record freed,
 * no hang-up and no completions. */
ZQ_RS ZQ_Modem_SMSCloseNow(ZQ_Res_Handle handle);

#endif
