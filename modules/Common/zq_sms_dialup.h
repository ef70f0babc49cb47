/* What the two dial-up SMS providers ("SMS ISDN" and "SMS Modem") share
 * when a channel opens: reading the account's configuration items and
 * preparing the SMS centre's and the sender's numbers. Built into both
 * modules. */
#ifndef ZQ_SMS_DIALUP_H
#define ZQ_SMS_DIALUP_H

#include <stdint.h>

#include "zq_message_blob.h"
#include "zq_status.h"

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

#endif
