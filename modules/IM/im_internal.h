/* The instant-messaging module's own declarations: the account record that
 * every protocol session works on, the protocol descriptors, and the
 * account core's operations for the protocol clients. Everything runs on
 * the engine's dispatcher thread. */
#ifndef IM_INTERNAL_H
#define IM_INTERNAL_H

#include <stddef.h>
#include <stdint.h>

#include "zq_iconv.h"
#include "zq_ip.h"
#include "zq_list.h"
#include "zq_machine.h"
#include "zq_message_blob.h"
#include "zq_records.h"
#include "zq_res.h"
#include "zq_tcp.h"
#include "zq_time.h"

/* Sizes of the account's buffers and fields (terminators included). */
#define ZQ_IM_BUFF 2048
#define ZQ_IM_NAME 64       /* screen names: recipients, buddies, user */
#define ZQ_IM_PASSWORD 32
#define ZQ_IM_SERVER 128
#define ZQ_IM_BUDDIES 8
#define ZQ_IM_TEXT 2048     /* UTF-16 units of one queued message */

/* The services' own servers, the defaults of the server keys. */
#define ZQ_IM_AOL_SERVER "toc.oscar.aol.com"
#define ZQ_IM_YAHOO_SERVER "scs.msg.yahoo.com"

/* Account-type tags of the protocols. */
#define ZQ_IM_TAG_YAHOO 1
#define ZQ_IM_TAG_MSN 2
#define ZQ_IM_TAG_AOL 3

/* Item ids of the account configuration. */
#define ZQ_IM_ITEM_SERVER 0x4022D000u
#define ZQ_IM_ITEM_USER 0x4022E000u
#define ZQ_IM_ITEM_PASSWORD 0x4022F000u
#define ZQ_IM_ITEM_PORT 0x40230000u
#define ZQ_IM_ITEM_CHARSET 0x40242000u
#define ZQ_IM_ITEM_BUDDY 0x40251000u /* instance n: + 0x10 * n */

struct ZQ_IM_Account;

typedef int (*ZQ_IM_MachineDriver)(int state, int event, void *eventContext, int32_t *resultState);

/* One protocol. */
typedef struct _ZQ_IM_Module {
    ZQ_RS (*initFunc)(struct _ZQ_IM_Module *module);
    char server[ZQ_IM_SERVER];
    uint16_t port;
    ZQ_IM_MachineDriver sm;
    int initState;
    int startEvent;
    int stopEvent;
    int sendEvent;
    const char *accountType;
} _ZQ_IM_Module;

typedef struct ZQ_IM_AccountConfig {
    char server[ZQ_IM_SERVER];
    char user[ZQ_IM_NAME];
    char password[ZQ_IM_PASSWORD];
    char buddy[ZQ_IM_BUDDIES][ZQ_IM_NAME];
    uint32_t buddyCount;
    ZQ_IP_Address address;
    uint16_t port;
    uint32_t retryMinutes;
    uint32_t retryMax;
} ZQ_IM_AccountConfig;

typedef struct ZQ_IM_Buddy {
    ZQ_Res_Handle handle;
    ZQ_ListTag list;
    char alias[ZQ_IM_NAME];
} ZQ_IM_Buddy;

/* One queued outgoing message. The messages of one notification follow
 * each other in the queue and share a group number; the last of them
 * carries the notification's completion, which reports the delivery once
 * all of them were sent (or the first failure among them). */
typedef struct ZQ_IM_Message {
    ZQ_Res_Handle handle;
    ZQ_ListTag list;
    char user[ZQ_IM_NAME];
    uint32_t length; /* text units + 2 */
    char16_t message[ZQ_IM_TEXT];
    uint32_t group;
    ZQ_RS rs; /* first failure of an earlier message of the group */
    ZQ_Engine_OpCompletion compl_;
    void *complTag;
} ZQ_IM_Message;

/* The buffers of one connection: what was read (readBuffPtr is where the
 * next read lands, readBuffParsed where parsing goes on, readBuffFree the
 * room after readBuffPtr) and what is being written. */
typedef struct ZQ_IM_Buffers {
    uint8_t *readBuffPtr;
    uint8_t *readBuffParsed;
    uint32_t readBuffFree;
    uint8_t readBuff[ZQ_IM_BUFF];
    uint32_t writeBuffUsed;
    uint8_t writeBuff[ZQ_IM_BUFF];
} ZQ_IM_Buffers;

/* Moves what is not parsed yet to the start of the read buffer. */
void ZQ_IM_BuffersCompact(ZQ_IM_Buffers *io);

/* A reply parser used once for the next complete frame; answers an event. */
typedef int (*ZQ_IM_TOCParseFunc)(struct ZQ_IM_Account *account, uint8_t frameType, const uint8_t *data,
                                  uint32_t length);

typedef struct ZQ_IM_Account {
    ZQ_Res_Handle handle;
    ZQ_ListTag list;
    ZQ_Time schedule;
    char16_t user[64];
    char accountType[32];
    char address[128];
    ZQ_Res_Handle msg;
    ZQ_Engine_TableAccountEntry info;
    uint32_t itemCount;
    ZQ_Message_Item *items;
    ZQ_IM_AccountConfig config;
    ZQ_Res_Handle socket;
    int32_t state;
    uint32_t failure;
    uint8_t idleTimed;
    ZQ_Res_Handle idleTimer;
    struct {
        ZQ_IM_TOCParseFunc parseFrame;
        uint32_t seq;
    } toc;
    zq_iconv_t toCharset;
    zq_iconv_t fromCharset;
    ZQ_ListTag buddyList;
    ZQ_ListTag messageList;
    ZQ_ListTag sessionList; /* MSN switchboard sessions */
    struct {
        uint32_t tid;
        uint8_t digest[16];
    } msn;
    int (*readParse)(void *context, const char *line, uint32_t length); /* MSN reply parser */
    uint8_t sending; /* a message write is in progress */
    ZQ_IM_Buffers io;
    _ZQ_IM_Module *module;
    const ZQ_Engine_TcpProvider *tcp;
} ZQ_IM_Account;

extern _ZQ_IM_Module moduleAol;
extern _ZQ_IM_Module moduleYahoo;
extern _ZQ_IM_Module moduleMsn;

/* The module's record types. */
uint16_t ZQ_IM_MessageResType(void);
uint16_t ZQ_IM_SessionResType(void);

/* ---- The account core ---- */
ZQ_RS ZQ_IM_AccountTypesRegister(void);
ZQ_RS ZQ_IM_AccountTypesDeregister(void);
ZQ_RS ZQ_IM_AccountsConnect(void);
ZQ_RS ZQ_IM_AccountsDisconnect(void);
ZQ_RS ZQ_IM_ResTypesCreate(void);
void ZQ_IM_ResTypesDestroy(void);

ZQ_RS ZQ_IM_AccountSchedule(ZQ_IM_Account *account, uint32_t seconds);
ZQ_RS ZQ_IM_AccountStart(ZQ_IM_Account *account);
ZQ_RS ZQ_IM_AccountStop(ZQ_IM_Account *account);
ZQ_Res_Handle ZQ_IM_User(void);
ZQ_RS ZQ_IM_AccountBuddyActive(ZQ_IM_Account *account, const char *name, uint32_t length);
ZQ_RS ZQ_IM_AccountBuddyInactive(ZQ_IM_Account *account, const char *name, uint32_t length);
ZQ_RS ZQ_IM_AccountBuddiesDestroy(ZQ_IM_Account *account);
/* Completes every queued message's notification with rs and destroys them. */
ZQ_RS ZQ_IM_AccountMessagesDestroy(ZQ_IM_Account *account, ZQ_RS rs);
/* Takes the first queued message off the queue after its send ended with
 * rs, reports its notification when it was the last of its group, and
 * destroys it. ZQ_RSWrongState when nothing is queued. */
ZQ_RS ZQ_IM_AccountMessageDone(ZQ_IM_Account *account, ZQ_RS rs);
ZQ_IM_Message *ZQ_IM_AccountMessageFirst(ZQ_IM_Account *account);
/* Reports an unlinked message whose send ended with rs (its notification
 * when it carries it, else a failure is kept for the message that does) and
 * destroys it. */
void ZQ_IM_MessageFinish(ZQ_IM_Account *account, ZQ_IM_Message *message, ZQ_RS rs);
ZQ_RS ZQ_IM_ReceivedCharset(ZQ_IM_Account *account, const char *sender, uint32_t length, const char *text,
                            const ZQ_Time *time);
ZQ_RS ZQ_IM_Received(ZQ_IM_Account *account, const char *sender, uint32_t length, const char16_t *text,
                     const ZQ_Time *time);
ZQ_RS ZQ_IM_AccountFind(const char *address, ZQ_IM_Account **account);
/* The tag that completions and timers of a session carry: the account's
 * handle, so that one arriving after the account was closed finds nothing
 * (NULL). */
void *ZQ_IM_AccountTag(const ZQ_IM_Account *account);
ZQ_IM_Account *ZQ_IM_AccountOfTag(void *tag);
/* After a failed session: failure count up to retryMax, next session after
 * retryMinutes x failure minutes. After a session that ended normally:
 * count 0, next after retryMinutes. */
void ZQ_IM_AccountRetry(ZQ_IM_Account *account, bool failed);

/* Copies the input without markup tags ("<" to the next ">"); a "<" without
 * its ">" ends the copy, and so does a full output. */
ZQ_RS ZQ_IM_MarkupStrip(uint32_t inputLength, const char *input, uint32_t outputSize, char *output,
                        uint32_t *used);

/* Converts with cd, writing one "?" for each input unit the converter
 * refuses (one for a whole surrogate pair of UTF-16 input, unitBytes 2),
 * and cuts what does not fit; returns the bytes written. */
uint32_t ZQ_IM_Convert(zq_iconv_t cd, const char *in, size_t inBytes, size_t unitBytes, char *out, size_t outBytes,
                       bool questionAsUtf16);

/* ---- The TOC client ---- */
ZQ_RS ZQ_IM_TOCModuleInit(_ZQ_IM_Module *module);
int _TOC_Start(int state, int event, void *eventContext, int32_t *resultState);
void _TOC_StateMachine(int state, int event, int *action, int *nextState);
extern const ZQ_Machine _TOC_Machine;
/* Ends what a session holds: its socket and keep-alive timer. */
void ZQ_IM_AccountSessionRelease(ZQ_IM_Account *account);
/* Resolves config.server into config.address: a dotted address (shorter
 * than 16 characters, a digit first) is taken as it is. 0, or the lookup's
 * status. */
ZQ_RS ZQ_IM_AccountResolve(ZQ_IM_Account *account);

/* Declares "/module/im/<name>" and reads its "server" and "port" keys
 * (created with the defaults when missing) into the descriptor. */
void ZQ_IM_ModuleKeysRead(_ZQ_IM_Module *module, const char *name, const char *defaultServer, uint16_t defaultPort);

/* The change slot of the account types: the tag names the protocol
 * (ZQ_IM_TAG_*). */
ZQ_RS ZQ_IM_AccountTypeChange(void *tag, uint32_t op, const char16_t *user, const char *address,
                              ZQ_Engine_TableAccountEntry *info, ZQ_Res_Handle items);

/* The notify slot: queues the text for the recipient ("*": every buddy
 * online) and reports the notification once it was sent. */
ZQ_RS ZQ_IM_AccountTypeNotify(void *tag, const char16_t *user, const char *accountType, const char *address,
                              const char *to, const char16_t *subject, const char *contentType,
                              const char16_t *content, ZQ_Engine_OpCompletion completion, void *complTag);

/* ---- The MSN client ---- */
ZQ_RS ZQ_IM_MSNModuleInit(_ZQ_IM_Module *module);
int _MSN_Start(int state, int event, void *eventContext, int32_t *resultState);
/* Closes and destroys every switchboard session of a closed account,
 * reporting the messages still queued on them as failed. */
void ZQ_IM_MSNSessionsDestroy(ZQ_IM_Account *account);
/* Destroys the session records whose destruction was still due (the
 * module stops). */
void ZQ_IM_MSNSessionsPurge(void);
/* The queued message of the group that carries its notification, in the
 * account's switchboard sessions; NULL when none. */
ZQ_IM_Message *ZQ_IM_MSNGroupCarrier(ZQ_IM_Account *account, uint32_t group);

/* ---- The Yahoo stub ---- */
ZQ_RS ZQ_IM_YahooModuleInit(_ZQ_IM_Module *module);
int _Yahoo_Start(int state, int event, void *eventContext, int32_t *resultState);
void _Yahoo_StateMachine(int state, int event, int *action, int *nextState);
extern const ZQ_Machine _Yahoo_Machine;

/* The records behind their list links. */
#define ZQ_IM_FROM_LIST(type, link) reinterpret_cast<type *>(reinterpret_cast<char *>(link) - offsetof(type, list))

#endif
