/* What the two dial-up SMS providers ("SMS ISDN" and "SMS Modem") share:
 * reading the account's configuration items and preparing the SMS
 * centre's and the sender's numbers when a channel opens, the queue of
 * messages, the frame of each (with the module's transaction counter) and
 * the end of a message by the centre's answer. Built into both modules,
 * so that each has its own counter. Everything runs on the dispatcher. */
#ifndef ZQ_SMS_DIALUP_H
#define ZQ_SMS_DIALUP_H

#include <stdint.h>

#include "zq_list.h"
#include "zq_message_blob.h"
#include "zq_process.h"
#include "zq_res_types.h"
#include "zq_sms.h"
#include "zq_status.h"
#include "zq_ucp_reply.h"

/* Account configuration items (class account, category configuration). */
#define ZQ_SMS_ITEM_MODEM 0x40229000u
#define ZQ_SMS_ITEM_SMSC 0x4022C000u
#define ZQ_SMS_ITEM_SENDERPHONE 0x4024D000u
#define ZQ_SMS_ITEM_SMSPROTOCOL 0x4024C000u
#define ZQ_SMS_ITEM_ANALOG 0x4024B000u
#define ZQ_SMS_ITEM_MODEMBITS 0x4024E000u
#define ZQ_SMS_ITEM_MODEMPARITY 0x4024F000u
#define ZQ_SMS_ITEM_MODEMSTOP 0x40250000u
#define ZQ_SMS_ITEM_SENDDELAY 0x4024A000u

/* The items of one open. Texts are empty when the item is absent or its
 * length (with the terminating zero) is outside the item's limits. Data
 * bits, parity and stop bits absent take 8, 0 (none) and 1. */
typedef struct ZQ_SMS_DialupItems {
    char modem[260];
    char smsc[128];
    char sender[128];
    char protocol[32];
    uint8_t analog;
    uint32_t dataBits, parity, stopBits;
} ZQ_SMS_DialupItems;

/* Reads the items; 420002 when SMSC, SENDERPHONE or SMSPROTOCOL (and
 * MODEM, when needModem) is missing, or data bits or stop bits are 0. */
ZQ_RS ZQ_SMS_DialupItemsRead(uint32_t itemCount, const ZQ_Message_Item *items, int needModem,
                             ZQ_SMS_DialupItems *out);

/* The SMS centre as this site dials it and the sender in national form,
 * both normalised as telephone numbers (20 bytes each with the zero). */
ZQ_RS ZQ_SMS_DialupNumbers(const char *smsc, const char *sender, char smscOut[20], char senderOut[20]);

/* A queued message (record types "ISDN SMS Message", "Modem SMS
 * Message"). */
typedef struct ZQ_SMS_DialupMessage {
    ZQ_Res_Handle handle;
    ZQ_ListTag list;
    ZQ_WCHAR user[64];
    char address[128];
    ZQ_Engine_OpCompletion sendCompl;
    void *sendComplTag;
    char smsc[20];
    ZQ_SMS_Message sms;
    uint32_t tid; /* the transaction number of its frame */
} ZQ_SMS_DialupMessage;

/* One provider: its module word (also its trace word), its name and the
 * record type of its messages. */
typedef struct ZQ_SMS_Dialup {
    const char *word;
    const char *provider;
    uint16_t messageType;
} ZQ_SMS_Dialup;

/* A handle as a completion tag and back. */
void *ZQ_SMS_DialupTag(ZQ_Res_Handle h);
ZQ_Res_Handle ZQ_SMS_DialupHandle(void *tag);
/* user (at most 63 units) into to. */
void ZQ_SMS_DialupUserCopy(ZQ_WCHAR to[64], const ZQ_WCHAR *from);
/* Raises incident id (level) against user, the provider and address with
 * two texts. */
void ZQ_SMS_DialupIncident(const ZQ_SMS_Dialup *d, int32_t level, const ZQ_WCHAR *user, const char *address,
                           uint32_t id, const char *a, const char *b);

/* Appends a copy of msg from the sender (user, address) to queue. */
ZQ_RS ZQ_SMS_DialupMessageQueue(const ZQ_SMS_Dialup *d, ZQ_ListTag *queue, const ZQ_WCHAR *user,
                                const char *address, const ZQ_SMS_Message *msg, const char *smsc,
                                ZQ_Engine_OpCompletion done, void *tag);
/* The first message of a list, or NULL. */
ZQ_SMS_DialupMessage *ZQ_SMS_DialupFirst(ZQ_ListTag *list);
/* Unlinks and frees a message; its sender hears rs through a queued task. */
void ZQ_SMS_DialupMessageEnd(const ZQ_SMS_Dialup *d, ZQ_SMS_DialupMessage *m, ZQ_RS rs);
/* Ends every message of both lists with rs (silently when !tell). */
void ZQ_SMS_DialupMessagesEnd(const ZQ_SMS_Dialup *d, ZQ_ListTag *active, ZQ_ListTag *queued, ZQ_RS rs, int tell);
/* Moves the first queued message to active (which must be empty) and
 * writes its operation 51 frame, framed, with the module's next
 * transaction number and the sender from; the message, or NULL when none
 * is queued. On failure *rs is set and the message stays active. */
ZQ_SMS_DialupMessage *ZQ_SMS_DialupNext(const ZQ_SMS_Dialup *d, ZQ_ListTag *active, ZQ_ListTag *queued,
                                        const char *from, uint32_t size, char *buff, uint32_t *used, ZQ_RS *rs);
/* The centre answered the active message: ACK ends it with 0, NACK with
 * 420053 and incident 424. An answer whose transaction number is not the
 * active frame's belongs to an earlier frame: false, and nothing ends. */
int ZQ_SMS_DialupAnswered(const ZQ_SMS_Dialup *d, ZQ_ListTag *active, const char *smsc,
                           const ZQ_SMS_UCPReply *reply);
/* The exchange failed with rs: incident 423 against the active message's
 * sender (else the channel's user and address) and the message ends. */
void ZQ_SMS_DialupFailed(const ZQ_SMS_Dialup *d, ZQ_ListTag *active, const char *smsc, const ZQ_WCHAR *user,
                         const char *address, ZQ_RS rs);

#endif
