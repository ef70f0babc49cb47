/* The SMS notification module's own declarations: one account type per
 * registered SMS provider, the account records (a user's mobile number
 * reached through the provider), their queued operations, and the account
 * machine "SMS" that opens, listens on, sends through and closes the
 * provider channel. Everything runs on the engine's dispatcher thread. */
#ifndef SMSEVENT_INTERNAL_H
#define SMSEVENT_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "zq_list.h"
#include "zq_machine.h"
#include "zq_message_blob.h"
#include "zq_process.h"
#include "zq_records.h"
#include "zq_res.h"
#include "zq_sms.h"
#include "zq_sms_provider.h"
#include "zq_time.h"

/* Item ids of the account configuration (class ACCOUNT, category CONFIG). */
#define ZQ_SMSEVENT_ITEM_SMSCONCAT 0x40233000u
#define ZQ_SMSEVENT_ITEM_SMSFORMAT 0x40234000u
#define ZQ_SMSEVENT_ITEM_UNICODE 0x40235000u
#define ZQ_SMSEVENT_ITEM_CLOSEDELAY 0x40249000u
#define ZQ_SMSEVENT_ITEM_SENDDELAY 0x4024A000u

#define ZQ_SMSEVENT_MSG_MAX 6       /* SMS of one notification */
#define ZQ_SMSEVENT_PROVIDERS_MAX 6 /* providers turned into account types */
#define ZQ_SMSEVENT_SCHEDULE_SECS 15 /* wait after an add or update */
#define ZQ_SMSEVENT_TICK_SECS 20     /* the module timer */
#define ZQ_SMSEVENT_TICK_STARTS 3    /* accounts moved to running per tick */

/* Operation types. */
#define ZQ_SMSEVENT_OP_SEND 1
#define ZQ_SMSEVENT_OP_LISTEN 2

/* One account type: a provider. Its address is the engine's tag. */
typedef struct ZQ_SMSEvent_AccountType {
    ZQ_Res_Handle handle;
    char name[32];
    uint32_t requiredIds[16];
    uint32_t optionalIds[16];
    ZQ_Res_Handle registration;
} ZQ_SMSEvent_AccountType;

typedef struct ZQ_SMSEvent_Config {
    uint16_t smsCount; /* 1..6 */
    char smsFormat[64];
    uint8_t unicode;
    uint32_t closeDelay; /* seconds */
    uint32_t sendDelay;  /* seconds */
} ZQ_SMSEvent_Config;

/* The account table's element: the two strings of an account's key. */
typedef struct ZQ_SMSEvent_Key {
    const char *accountType;
    const char *address;
} ZQ_SMSEvent_Key;

typedef struct ZQ_SMSEvent_Account {
    ZQ_Res_Handle handle;
    ZQ_ListTag list; /* in schedule or running */
    ZQ_Time schedule;
    char16_t user[64];
    char accountType[32];
    char origAddress[128];
    char address[128]; /* international dial string: the table key */
    ZQ_SMSEvent_Config config;
    ZQ_Engine_TableAccountEntry info;
    ZQ_Res_Handle msg;
    uint32_t itemCount;
    ZQ_Message_Item *items;
    int32_t state;
    ZQ_Res_Handle smsHandle;
    ZQ_RS lastError;
    ZQ_Res_Handle timer;
    uint8_t timed;
    ZQ_ListTag operations;
    /* Beyond the recorded fields: */
    ZQ_SMSEvent_Key key;
    uint8_t inTable;
    uint8_t running;      /* the machine driver is running on the account */
    uint8_t closing;      /* closed while its channel was opening */
    uint8_t channelOpen;  /* smsHandle names a channel */
    /* The listening channel was lost: the machine fails (once the send
     * with the channel, if any, has ended: Select answers Failed) and the
     * account listens anew. */
    uint8_t relisten;
    struct ZQ_SMSEvent_Operation *current; /* the send in flight */
} ZQ_SMSEvent_Account;

typedef struct ZQ_SMSEvent_SendOperation {
    uint32_t msgCount;
    uint32_t msgCurrent;
    ZQ_SMS_Message msg[ZQ_SMSEVENT_MSG_MAX];
    ZQ_Engine_OpCompletion compl_;
    void *complTag;
} ZQ_SMSEvent_SendOperation;

typedef struct ZQ_SMSEvent_ListenOperation {
    uint8_t listen; /* 1 start listening, 0 stop */
} ZQ_SMSEvent_ListenOperation;

typedef struct ZQ_SMSEvent_Operation {
    ZQ_Res_Handle handle;
    ZQ_ListTag list;
    ZQ_Res_Handle account; /* the owning account's handle */
    int32_t type;
    union {
        ZQ_SMSEvent_SendOperation send;
        ZQ_SMSEvent_ListenOperation listen;
    } u;
} ZQ_SMSEvent_Operation;

/* Machine states and events. */
enum {
    SMSStateClosed = 1,
    SMSStateOpening,
    SMSStateSendDelay,
    SMSStateSelecting,
    SMSStateListenStarting,
    SMSStateSending,
    SMSStateCloseDelay,
    SMSStateListening,
    SMSStateDeafening,
    SMSStateListeningSending,
};
enum {
    SMSEventWork = 1,
    SMSEventListenWanted,
    SMSEventDeafenWanted,
    SMSEventSendWanted,
    SMSEventNothingQueued,
    SMSEventClose,
    SMSEventOpened,
    SMSEventFailed,
    SMSEventTimeUp,
    SMSEventSent,
    SMSEventListeningStarted,
    SMSEventListeningStopped,
};

/* ---- The module's record types ---- */
extern uint16_t ZQ_SMSEvent_ResTypeAccountType;
extern uint16_t ZQ_SMSEvent_ResTypeAccount;
extern uint16_t ZQ_SMSEvent_ResTypeOperation;
ZQ_RS ZQ_SMSEvent_ResTypesCreate(void);
void ZQ_SMSEvent_ResTypesDestroy(void);

/* ---- Account types and accounts ---- */
ZQ_RS ZQ_SMSEvent_AccountTypesRegister(void);
ZQ_RS ZQ_SMSEvent_AccountTypesDeregister(void);
ZQ_RS ZQ_SMSEvent_AccountsConnect(void);
ZQ_RS ZQ_SMSEvent_AccountsDisconnect(void);
/* Closes every account record (the module disconnects). */
ZQ_RS ZQ_SMSEvent_AccountsClose(void);
ZQ_RS ZQ_SMSEvent_AccountFind(ZQ_SMSEvent_AccountType *type, const char *address, ZQ_SMSEvent_Account **account);
/* The account of the type name and normalised address; NULL when none. */
ZQ_SMSEvent_Account *ZQ_SMSEvent_AccountByKey(const char *accountType, const char *normal);
ZQ_RS ZQ_SMSEvent_AccountClose(ZQ_SMSEvent_Account *account);
ZQ_RS ZQ_SMSEvent_AccountSchedule(ZQ_SMSEvent_Account *account, uint32_t seconds);
/* Queues a listen operation and schedules the account, so that it opens a
 * channel and listens again from a later tick of the module timer. */
ZQ_RS ZQ_SMSEvent_AccountListenAgain(ZQ_SMSEvent_Account *account);
void ZQ_SMSEvent_AccountConfigure(ZQ_SMSEvent_Account *account);
/* Runs the module timer's routine once (a tick). */
void ZQ_SMSEvent_AccountExecuteTimer(void *tag);

ZQ_RS ZQ_SMSEvent_AccountTypeChange(void *tag, uint32_t op, const char16_t *user, const char *address,
                                    ZQ_Engine_TableAccountEntry *info, ZQ_Res_Handle items);
ZQ_RS ZQ_SMSEvent_AccountTypeContentType(void *tag, const char16_t *user, const char *address,
                                         const char **contentType, uint32_t *maxSize);
ZQ_RS ZQ_SMSEvent_AccountTypeNotify(void *tag, const char16_t *user, const char *accountType, const char *address,
                                    const char *to, const char16_t *subject, const char *contentType,
                                    const char16_t *message, ZQ_Engine_OpCompletion completion, void *complTag);

/* The international dial string of a telephone number into out. */
ZQ_RS ZQ_SMSEvent_AddressNormalise(const char *address, char *out, size_t outSize);
/* UTF-16 text as UTF-8: a unit the converter refuses becomes one '?', text
 * beyond the room is cut; NUL-terminated, returns the bytes without it.
 * out must hold 3 bytes per unit and the terminator to hold every text. */
ZQ_RS ZQ_SMSEvent_TextToUTF8(const char16_t *text, size_t units, char *out, size_t outSize, size_t *used);
/* Whether an item's text is a boolean "yes", "true" or "on" (any case). */
bool ZQ_SMSEvent_ItemTrue(const ZQ_Message_Item &item);

/* ---- Operations ---- */
ZQ_RS ZQ_SMSEvent_OperationCreate(ZQ_SMSEvent_Account *account, int32_t type, ZQ_SMSEvent_Operation **op);
ZQ_SMSEvent_Operation *ZQ_SMSEvent_OperationFirst(ZQ_SMSEvent_Account *account);
ZQ_SMSEvent_Operation *ZQ_SMSEvent_OperationTake(ZQ_SMSEvent_Account *account);
/* Reports a send operation's outcome to its notifier (through a queued
 * completion, never inside the caller) and destroys the operation. */
void ZQ_SMSEvent_OperationEnd(ZQ_SMSEvent_Operation *op, ZQ_RS rs);
/* Ends every queued operation and the send in flight with rs. */
void ZQ_SMSEvent_OperationsEnd(ZQ_SMSEvent_Account *account, ZQ_RS rs);
/* Tags for completions and timers: checked handles, so that a call after
 * the record went finds nothing (NULL). */
void *ZQ_SMSEvent_Tag(ZQ_Res_Handle handle);
ZQ_SMSEvent_Account *ZQ_SMSEvent_AccountOfTag(void *tag);
ZQ_SMSEvent_Operation *ZQ_SMSEvent_OperationOfTag(void *tag);

/* Sends the operation's message at msgCurrent on the account's channel. */
ZQ_RS ZQ_SMSEvent_SMSSend(ZQ_SMSEvent_Account *account, ZQ_SMSEvent_Operation *op);
void ZQ_SMSEvent_SMSSendComplete(void *tag, ZQ_RS rs);
/* Receiving (smsevent_receive.cpp). A received message, or none when the
 * channel can receive no more: 0 once its event is journalled (now, or
 * before under the provider's id), ZQ_RSRejected when it is from the owner
 * of no listening account on the channel's phone, ZQ_RSIncomplete for a
 * part the provider holds while the rest is to come, else the status of
 * the failure. */
ZQ_RS ZQ_SMSEvent_SMSReceive(void *tag, ZQ_SMS_Message *msg, const ZQ_Engine_SMSReceived *received);
/* The module connects (its system user, for the accounts' references) and
 * disconnects. */
void ZQ_SMSEvent_ReceiveConnect(void);
void ZQ_SMSEvent_ReceiveDisconnect(void);
/* A receiving account is set up: its old references go. */
void ZQ_SMSEvent_ReceiveSetUp(const ZQ_SMSEvent_Account *a);
void ZQ_SMSEvent_OpenComplete(void *tag, ZQ_RS rs);
void ZQ_SMSEvent_OpenDelayed(void *tag);
void ZQ_SMSEvent_CloseTimer(void *tag);
/* Raises an incident of the account: id, level and counted parameters. */
void ZQ_SMSEvent_Incident(ZQ_SMSEvent_Account *account, uint32_t id, int32_t level, const char *file, uint32_t line,
                          ZQ_WCHAR *p1, ZQ_WCHAR *p2 = nullptr, ZQ_WCHAR *p3 = nullptr);

/* ---- The account machine ---- */
extern const ZQ_Machine _SMS_Machine;
void _SMS_StateMachine(int state, int event, int *action, int *nextState);
int _SMS_Start(int state, int event, void *eventContext, int32_t *resultState);
/* Feeds an event to the account's machine. */
void ZQ_SMSEvent_Feed(ZQ_SMSEvent_Account *account, int event);

int _SMS_Fail(void *eventContext);
int _SMS_Select(void *eventContext);
int _SMS_Open(void *eventContext);
int _SMS_Ignore(void *eventContext);
int _SMS_Noop(void *eventContext);
int _SMS_OpenDelay(void *eventContext);
int _SMS_Listen(void *eventContext);
int _SMS_Send(void *eventContext);
int _SMS_Timer(void *eventContext);
int _SMS_Deafen(void *eventContext);
int _SMS_Close(void *eventContext);

#define ZQ_SMSEVENT_FROM_LIST(type, link) \
    reinterpret_cast<type *>(reinterpret_cast<char *>(link) - offsetof(type, list))

#endif
