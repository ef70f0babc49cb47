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
#include "zq_sms_queued.h"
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
typedef ZQ_SMS_QueuedMessage ZQ_SMS_DialupMessage;

/* One provider: its module word (also its trace word), its name and the
 * record type of its messages. */
typedef struct ZQ_SMS_Dialup {
    const char *word;
    const char *provider;
    uint16_t messageType;
} ZQ_SMS_Dialup;

/* The part of a channel record both providers keep: each provider's
 * channel record derives from it. Record type chType holds the channels. */
typedef struct ZQ_SMS_DialupChannel {
    ZQ_Res_Handle handle;
    ZQ_WCHAR user[64];
    char address[128];
    char smsc[20];
    char from[20];
    char protocol[32];
    ZQ_SMS_UCPReply reply;
    ZQ_Engine_OpCompletion openCompl;
    void *openComplTag;
    ZQ_ListTag msgList;   /* queued messages */
    ZQ_ListTag msgActive; /* the message in flight */
} ZQ_SMS_DialupChannel;

/* Makes the record types of the channels (chName, chSize bytes) and of
 * the messages (msgName) into *chType and d->messageType; on failure
 * neither stays and both are 0. */
ZQ_RS ZQ_SMS_DialupTypesCreate(ZQ_SMS_Dialup *d, uint16_t *chType, const char *chName, uint32_t chSize,
                               const char *msgName);
/* Destroys both record types made by ZQ_SMS_DialupTypesCreate. */
void ZQ_SMS_DialupTypesDestroy(ZQ_SMS_Dialup *d, uint16_t *chType);
/* Calls fn with the handle of every record of type (those there when it
 * starts; fn may destroy them). */
void ZQ_SMS_DialupEach(uint16_t type, void (*fn)(ZQ_Res_Handle h));

/* A handle as a completion tag and back. */
void *ZQ_SMS_DialupTag(ZQ_Res_Handle h);
ZQ_Res_Handle ZQ_SMS_DialupHandle(void *tag);
/* The record of type behind a completion tag, or NULL when it has ended
 * (or type is 0). */
void *ZQ_SMS_DialupFind(uint16_t type, void *tag);

/* The shared first part of an open (trace "SMSOpen"): reads the items into
 * it, makes the channel record of chType with the opener's user and
 * address, the protocol, empty lists and the prepared numbers. NULL with
 * *rs set (traced, nothing left) on failure. */
ZQ_SMS_DialupChannel *ZQ_SMS_DialupOpen(const ZQ_SMS_Dialup *d, uint16_t chType, const ZQ_WCHAR *user,
                                        const char *address, uint32_t itemCount, const ZQ_Message_Item *items,
                                        int needModem, ZQ_SMS_DialupItems *it, ZQ_RS *rs);
/* ZQ_SMS_DialupOpen for the provider's channel record Channel: the
 * record (NULL on failure), the status and the items read. */
template <class Channel>
struct ZQ_SMS_DialupOpening {
    Channel *ch;
    ZQ_RS rs;
    ZQ_SMS_DialupItems it;
};
template <class Channel>
ZQ_SMS_DialupOpening<Channel> ZQ_SMS_DialupOpenAs(const ZQ_SMS_Dialup *d, uint16_t chType, const ZQ_WCHAR *user,
                                                  const char *address, uint32_t itemCount,
                                                  const ZQ_Message_Item *items, int needModem)
{
    ZQ_SMS_DialupOpening<Channel> o{};
    o.ch = static_cast<Channel *>(
        ZQ_SMS_DialupOpen(d, chType, user, address, itemCount, items, needModem, &o.it, &o.rs));
    return o;
}
/* The open failed after ZQ_SMS_DialupOpen: traced, the record destroyed;
 * gives rs. */
ZQ_RS ZQ_SMS_DialupOpenFailed(const ZQ_SMS_Dialup *d, uint16_t chType, ZQ_SMS_DialupChannel *ch, ZQ_RS rs);
/* The open is under way: *out is the channel (trace "SMSOpen: pending"). */
ZQ_RS ZQ_SMS_DialupOpenPending(const ZQ_SMS_Dialup *d, const ZQ_SMS_DialupChannel *ch, ZQ_Res_Handle *out);
/* The connection is up: the opener (if still waiting) hears success. The
 * channel again, or NULL when the opener ended it meanwhile. */
ZQ_SMS_DialupChannel *ZQ_SMS_DialupOpened(uint16_t chType, ZQ_SMS_DialupChannel *ch);
/* The channel a close names (trace "SMSClose"); NULL, traced, when there
 * is none. */
ZQ_SMS_DialupChannel *ZQ_SMS_DialupClosing(const ZQ_SMS_Dialup *d, uint16_t chType, const ZQ_Res_Handle *handle);
/* A send (trace "SMSSend"): queues a copy of msg on the channel handle
 * names and calls start with the channel; 420004 when there is no such
 * channel, 420002 without msg. */
ZQ_RS ZQ_SMS_DialupSend(const ZQ_SMS_Dialup *d, uint16_t chType, const ZQ_Res_Handle *handle,
                        const ZQ_WCHAR *user, const char *address, const ZQ_SMS_Message *msg,
                        ZQ_Engine_OpCompletion done, void *tag, void (*start)(ZQ_SMS_DialupChannel *ch));
/* A receive: the providers only send (trace "SMSReceive: not available"). */
ZQ_RS ZQ_SMS_DialupReceive(const ZQ_SMS_Dialup *d);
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
