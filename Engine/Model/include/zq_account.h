/* Accounts: account types, sending, the account store and incidents.
 *
 * Account types are registered at run time by the channel modules that
 * serve them; the engine keeps them in a table keyed by name (at most 39,
 * names of at most 31 characters, compared byte for byte) and reaches a
 * channel only through the operations its type registered. A type that can
 * only deliver short notifications registers a notify operation alone; the
 * engine then gives it send operations of its own (the notify adapter) that
 * collect the sent text and hand it to notify when the send finishes.
 *
 * Accounts themselves are records of the account store module, reached
 * through one registration (ZQ_Engine_AccountHandlerAdd). The engine keeps
 * a live account in step with its record: on every commit or delete
 * through ZQ_Engine_AccountRelease, and for every stored account when the
 * engine connects, the account's type is told, the account's delivery-queue
 * timer is switched and its event signalling set.
 *
 * Completion routines given to these calls never run inside the call: they
 * run later as dispatcher tasks. Every call answers ZQ_RSNotInitialized
 * before the component is started; the account-handle and send-handle calls
 * also while no account store is registered. Only the dispatcher thread
 * calls these. */
#ifndef ZQ_ACCOUNT_H
#define ZQ_ACCOUNT_H

#include "zq_defs.h"
#include "zq_list.h"
#include "zq_process.h"
#include "zq_records.h"
#include "zq_res_types.h"
#include "zq_time.h"

ZQ_BEGIN_C

/* Type flags. SENDS and NOTIFIES are set by registration from the
 * operations given; other bits stay as the module gives them. */
#define ZQ_ENGINE_ACCOUNT_TYPE_SENDS 0x1u
#define ZQ_ENGINE_ACCOUNT_TYPE_NOTIFIES 0x8u

/* Most required and most optional item ids of a type. */
#define ZQ_ENGINE_ACCOUNT_TYPE_IDS_MAX 16

/* Change operations passed to a type's change routine. */
#define ZQ_ENGINE_ACCOUNT_CHANGE_CREATED 1 /* created, or activated at engine connect */
#define ZQ_ENGINE_ACCOUNT_CHANGE_DELETED 2
#define ZQ_ENGINE_ACCOUNT_CHANGE_CHANGED 3

/* Sizes of the notify adapter's fields (units, terminator included). */
#define ZQ_ENGINE_ACCOUNT_NOTIFY_USER 64
#define ZQ_ENGINE_ACCOUNT_NOTIFY_TYPE 32
#define ZQ_ENGINE_ACCOUNT_NOTIFY_ADDRESS 128
#define ZQ_ENGINE_ACCOUNT_NOTIFY_TO 128
#define ZQ_ENGINE_ACCOUNT_NOTIFY_SUBJECT 256
#define ZQ_ENGINE_ACCOUNT_NOTIFY_CONTENT_TYPE 64
#define ZQ_ENGINE_ACCOUNT_NOTIFY_BUFF 4096

/* ---- The operations of an account type ----
 * tag is the type's accountTypeTag. User and subject are UTF-16; account
 * type, address, to and content type 8-bit. completion is called with complTag
 * and the step's status once the step is done (as a dispatcher task). */

/* Told of an account change (op ZQ_ENGINE_ACCOUNT_CHANGE_*); a failure
 * vetoes a commit or delete. */
typedef ZQ_RS (*ZQ_Engine_AccountTypeChangeFunc)(void *tag, uint32_t op, const ZQ_WCHAR *user, const char *address,
                                                 ZQ_Engine_TableAccountEntry *info, ZQ_Res_Handle items);
/* What content an account of the type takes: an accept list with
 * qualities (text the type keeps) and the largest size. */
typedef ZQ_RS (*ZQ_Engine_AccountTypeContentFunc)(void *tag, const ZQ_WCHAR *user, const char *address,
                                                  const char **contentType, uint32_t *maxSize);

typedef ZQ_RS (*ZQ_Engine_AccountSendStartFunc)(void *tag, const ZQ_WCHAR *user, const char *accountType,
                                                const char *address, const char *to, const ZQ_WCHAR *subject,
                                                const char *contentType, ZQ_Res_Handle *sendHandle,
                                                ZQ_Engine_OpCompletion completion, void *complTag);
/* UTF-16 text, dataSize in 16-bit units. */
typedef ZQ_RS (*ZQ_Engine_AccountSendTextFunc)(ZQ_Res_Handle sendHandle, uint32_t dataSize, const ZQ_WCHAR *data,
                                               ZQ_Engine_OpCompletion completion, void *complTag);
/* Bytes. */
typedef ZQ_RS (*ZQ_Engine_AccountSendDataFunc)(ZQ_Res_Handle sendHandle, uint32_t dataSize, const void *data,
                                               ZQ_Engine_OpCompletion completion, void *complTag);
/* A stored file's handle. */
typedef ZQ_RS (*ZQ_Engine_AccountSendFileFunc)(ZQ_Res_Handle sendHandle, ZQ_Res_Handle fileHandle,
                                               ZQ_Engine_OpCompletion completion, void *complTag);
typedef ZQ_RS (*ZQ_Engine_AccountSendFinishFunc)(ZQ_Res_Handle sendHandle, ZQ_Engine_OpCompletion completion,
                                                 void *complTag);
typedef ZQ_RS (*ZQ_Engine_AccountSendAbortFunc)(ZQ_Res_Handle sendHandle);

typedef struct ZQ_Engine_AccountTypeSend {
    ZQ_Engine_AccountSendStartFunc start;
    ZQ_Engine_AccountSendTextFunc text;
    ZQ_Engine_AccountSendDataFunc data;
    ZQ_Engine_AccountSendFileFunc file;
    ZQ_Engine_AccountSendFinishFunc finish;
    ZQ_Engine_AccountSendAbortFunc abort;
} ZQ_Engine_AccountTypeSend;

/* Delivers one notification; content is UTF-16 text. */
typedef ZQ_RS (*ZQ_Engine_AccountTypeNotifyFunc)(void *tag, const ZQ_WCHAR *user, const char *accountType,
                                                 const char *address, const char *to, const ZQ_WCHAR *subject,
                                                 const char *contentType, const ZQ_WCHAR *content,
                                                 ZQ_Engine_OpCompletion completion, void *complTag);

/* One registered type (resource type 16, "Account Type"). */
typedef struct ZQ_Engine_AccountType {
    ZQ_Res_Handle handle;
    char accountType[ZQ_ENGINE_ACCOUNT_TYPE_LEN];
    void *accountTypeTag;
    uint8_t active;
    ZQ_Engine_AccountTypeChangeFunc change;
    ZQ_Engine_AccountTypeContentFunc content;
    ZQ_Engine_AccountTypeSend send;
    ZQ_Engine_AccountTypeNotifyFunc notify;
    uint32_t flags;
    uint32_t addressTypes; /* bit n - 1: address type n is served */
    uint32_t requiredCount;
    uint32_t required[ZQ_ENGINE_ACCOUNT_TYPE_IDS_MAX];
    uint32_t optionalCount;
    uint32_t optional[ZQ_ENGINE_ACCOUNT_TYPE_IDS_MAX];
} ZQ_Engine_AccountType;

/* One send in progress (resource type 17, "Account Send"). */
typedef struct ZQ_Engine_AccountSendState {
    ZQ_Res_Handle handle;
    ZQ_ListTag list;
    ZQ_Res_Handle sendHandle; /* the type's own handle */
    ZQ_Engine_AccountTypeSend send;
} ZQ_Engine_AccountSendState;

/* One send through the notify adapter (resource type 18, "Account
 * Notify"). */
typedef struct ZQ_Engine_AccountNotifyState {
    ZQ_Res_Handle handle;
    ZQ_Engine_AccountType *type;
    ZQ_WCHAR user[ZQ_ENGINE_ACCOUNT_NOTIFY_USER];
    char accountType[ZQ_ENGINE_ACCOUNT_NOTIFY_TYPE];
    char address[ZQ_ENGINE_ACCOUNT_NOTIFY_ADDRESS];
    char to[ZQ_ENGINE_ACCOUNT_NOTIFY_TO];
    ZQ_WCHAR subject[ZQ_ENGINE_ACCOUNT_NOTIFY_SUBJECT];
    char contentType[ZQ_ENGINE_ACCOUNT_NOTIFY_CONTENT_TYPE];
    uint32_t buffFree; /* characters still free */
    ZQ_WCHAR *buffPtr; /* write position */
    ZQ_WCHAR buff[ZQ_ENGINE_ACCOUNT_NOTIFY_BUFF];
    ZQ_Engine_OpCompletion finishCompl;
    void *finishComplTag;
} ZQ_Engine_AccountNotifyState;

/* ---- The account store's function table ----
 * userHandle is the caller's engine user handle, passed on unchanged; an
 * account handle is the store's own handle of a held record. flags: the
 * find mode in the low 8 bits, ZQ_ENGINE_FIND_ALL_USERS. Out views point
 * into the held record and stay valid until its release; each may be NULL,
 * the handle is always written. commit is a release code. */
typedef ZQ_RS (*ZQ_Engine_AccountFindFunc)(ZQ_Res_Handle userHandle, const ZQ_WCHAR *userKey,
                                           const char *accountTypeKey, const char *addressKey, uint32_t flags,
                                           const ZQ_WCHAR **userName, const char **accountTypeName,
                                           const char **addressName, ZQ_Engine_TableAccountEntry **accountInfo,
                                           ZQ_Res_Handle *accountItems, ZQ_Res_Handle *accountHandle);
/* isNew: 1 while the held record has not been stored yet. */
typedef ZQ_RS (*ZQ_Engine_AccountQueryFunc)(ZQ_Res_Handle accountHandle, const ZQ_WCHAR **name,
                                            const char **accountType, const char **address,
                                            ZQ_Engine_TableAccountEntry **info, ZQ_Res_Handle *msg,
                                            uint8_t *isNew);
/* The handle is invalid afterwards whatever the result. */
typedef ZQ_RS (*ZQ_Engine_AccountReleaseFunc)(ZQ_Res_Handle accountHandle, uint16_t commit);
/* Message references (table 11) of a held account. */
typedef ZQ_RS (*ZQ_Engine_AccountRefFindFunc)(ZQ_Res_Handle acctHandle, const char *msgIdKey, uint32_t flags,
                                              const char **msgIdValue, ZQ_Engine_TableReferenceEntry **refInfo,
                                              ZQ_Res_Handle *refHandle);
typedef ZQ_RS (*ZQ_Engine_AccountRefReleaseFunc)(ZQ_Res_Handle refHandle, uint16_t commit);

typedef struct ZQ_Engine_AccountFunctions {
    ZQ_Engine_AccountFindFunc find;
    ZQ_Engine_AccountQueryFunc query;
    ZQ_Engine_AccountReleaseFunc release;
    ZQ_Engine_AccountRefFindFunc findRef;
    ZQ_Engine_AccountRefReleaseFunc releaseRef;
} ZQ_Engine_AccountFunctions;

/* The account store's registration (resource type 46, "Account
 * Handler"). */
typedef struct ZQ_Engine_AccountHandler {
    ZQ_Res_Handle handle;
    ZQ_Engine_AccountFunctions functions;
} ZQ_Engine_AccountHandler;

/* ---- Account types ---- */

/* send may be NULL (the type does not send); requiredIds and optionalIds
 * are lists ending at the first 0 (NULL: none), at most 16 ids each (a
 * 17th gives ZQ_RSBufferOverflow). addressTypes is kept only for a type
 * that sends or notifies. ZQ_RSInvalidParameter for a NULL name or one of
 * 32 bytes or more, ZQ_RSAlreadyExists for a name already registered,
 * ZQ_RSTooMany when the table is full. */
ZQ_API ZQ_RS ZQ_Engine_AccountTypeRegister(const char *accountType, void *accountTypeTag,
                                           ZQ_Engine_AccountTypeChangeFunc change,
                                           ZQ_Engine_AccountTypeContentFunc content,
                                           const ZQ_Engine_AccountTypeSend *send,
                                           ZQ_Engine_AccountTypeNotifyFunc notify, uint32_t flags,
                                           uint32_t addressTypes, const uint32_t *requiredIds,
                                           const uint32_t *optionalIds, ZQ_Res_Handle *regHandle);
/* While deactivated, account changes are not passed to the type. */
ZQ_API ZQ_RS ZQ_Engine_AccountTypeDeactivate(ZQ_Res_Handle regHandle);
ZQ_API ZQ_RS ZQ_Engine_AccountTypeActivate(ZQ_Res_Handle regHandle);
ZQ_API ZQ_RS ZQ_Engine_AccountTypeDeregister(ZQ_Res_Handle regHandle);
/* Sets the typesMax pointers to NULL, then writes at most typesMax - 2
 * names (pointers into the registrations), so the list always ends in
 * NULL; ZQ_RSIncomplete when more types are registered than written. */
ZQ_API ZQ_RS ZQ_Engine_AccountTypeList(uint32_t typesMax, const char **types);
/* A type's registration data; every out pointer may be NULL, the id lists
 * point into the registration. */
ZQ_API ZQ_RS ZQ_Engine_AccountTypeQuery(const char *accountType, uint32_t *flags, uint32_t *addressTypes,
                                        uint32_t *requiredCount, const uint32_t **requiredIds,
                                        uint32_t *optionalCount, const uint32_t **optionalIds);

/* ---- Sending ----
 * An account whose type is not registered gives ZQ_RSNotFound; a type
 * without the needed operation ZQ_RSWrongState. */

ZQ_API ZQ_RS ZQ_Engine_AccountContentType(ZQ_Res_Handle accountHandle, const char **contentType, uint32_t *maxSize);
/* ZQ_RSDataNotDisplayable when the type's content list does not accept the
 * content type. Later steps use the operations the send started with. */
ZQ_API ZQ_RS ZQ_Engine_AccountSendStart(ZQ_Res_Handle accountHandle, const char *to, const ZQ_WCHAR *subject,
                                        const char *contentType, ZQ_Res_Handle *sendHandle,
                                        ZQ_Engine_OpCompletion completion, void *complTag);
/* A failing text, data or file step leaves the send alive. */
ZQ_API ZQ_RS ZQ_Engine_AccountSendText(ZQ_Res_Handle sendHandle, uint32_t dataSize, const ZQ_WCHAR *data,
                                       ZQ_Engine_OpCompletion completion, void *complTag);
ZQ_API ZQ_RS ZQ_Engine_AccountSendData(ZQ_Res_Handle sendHandle, uint32_t dataSize, const void *data,
                                       ZQ_Engine_OpCompletion completion, void *complTag);
ZQ_API ZQ_RS ZQ_Engine_AccountSendFile(ZQ_Res_Handle sendHandle, ZQ_Res_Handle fileHandle,
                                       ZQ_Engine_OpCompletion completion, void *complTag);
/* Finish and abort end the send whatever the result. */
ZQ_API ZQ_RS ZQ_Engine_AccountSendFinish(ZQ_Res_Handle sendHandle, ZQ_Engine_OpCompletion completion, void *complTag);
ZQ_API ZQ_RS ZQ_Engine_AccountSendAbort(ZQ_Res_Handle sendHandle);
/* Calls the type's notify for the account. */
ZQ_API ZQ_RS ZQ_Engine_AccountNotify(ZQ_Res_Handle accountHandle, const char *to, const ZQ_WCHAR *subject,
                                     const char *contentType, const ZQ_WCHAR *content,
                                     ZQ_Engine_OpCompletion completion, void *complTag);

/* ---- The account store ---- */

/* ZQ_RSAlreadyExists when a store is registered already. */
ZQ_API ZQ_RS ZQ_Engine_AccountHandlerAdd(ZQ_Engine_AccountFindFunc find, ZQ_Engine_AccountQueryFunc query,
                                         ZQ_Engine_AccountReleaseFunc release, ZQ_Engine_AccountRefFindFunc findRef,
                                         ZQ_Engine_AccountRefReleaseFunc releaseRef, ZQ_Res_Handle *handle);
ZQ_API ZQ_RS ZQ_Engine_AccountHandlerRemove(ZQ_Res_Handle handle);

/* Forwarded to the store. The all-users flag is passed on only for a
 * caller that is a signed-on administrator (or the system user); for
 * anyone else it is cleared. */
ZQ_API ZQ_RS ZQ_Engine_AccountFind(ZQ_Res_Handle userHandle, const ZQ_WCHAR *userKey, const char *accountTypeKey,
                                   const char *addressKey, uint32_t flags, const ZQ_WCHAR **userName,
                                   const char **accountTypeName, const char **addressName,
                                   ZQ_Engine_TableAccountEntry **accountInfo, ZQ_Res_Handle *accountItems,
                                   ZQ_Res_Handle *accountHandle);
ZQ_API ZQ_RS ZQ_Engine_AccountQuery(ZQ_Res_Handle accountHandle, const ZQ_WCHAR **name, const char **accountType,
                                    const char **address, ZQ_Engine_TableAccountEntry **info, ZQ_Res_Handle *msg,
                                    uint8_t *isNew);
/* Ends a held account: a commit or the delete of a stored account first
 * tells its type (whose failure vetoes the write), switches its queue
 * timer and sets its signalling; then the store releases it. Deleting a
 * record never stored is an abandon. On failure the record is abandoned. */
ZQ_API ZQ_RS ZQ_Engine_AccountRelease(ZQ_Res_Handle accountHandle, uint16_t commit);
ZQ_API ZQ_RS ZQ_Engine_AccountRefFind(ZQ_Res_Handle acctHandle, const char *msgIdKey, uint32_t flags,
                                      const char **msgIdValue, ZQ_Engine_TableReferenceEntry **refInfo,
                                      ZQ_Res_Handle *refHandle);
ZQ_API ZQ_RS ZQ_Engine_AccountRefRelease(ZQ_Res_Handle refHandle, uint16_t commit);

/* Tells the account's type of a change (op ZQ_ENGINE_ACCOUNT_CHANGE_*):
 * an unregistered or deactivated type is not told (0). A type name of 32
 * bytes or more gives ZQ_RSInvalidParameter. */
ZQ_API ZQ_RS ZQ_Engine_AccountActivate(uint32_t op, const ZQ_WCHAR *user, const char *acctType, const char *address,
                                       ZQ_Engine_TableAccountEntry *info, ZQ_Res_Handle msg);
/* Activates every stored account of every user (the engine's connect
 * step). An account whose type fails is raised as an incident alert and
 * the walk goes on. Without an account store there is nothing to do (0). */
ZQ_API ZQ_RS ZQ_Engine_AccountActivateAll(void);

/* ---- Incidents ---- */

/* Merges an incident into the entry's history (newest first): the id of
 * slot 0 again counts up, any other id becomes a new slot 0 with count 1.
 * count (may be NULL) gets slot 0's count. description may be NULL (an
 * empty subject), time NULL (now). */
ZQ_API ZQ_RS ZQ_Engine_AccountIncidentMerge(ZQ_Engine_TableAccountEntry *info, uint32_t id, int32_t level,
                                            const ZQ_Time *time, const ZQ_WCHAR *description, uint32_t *count);
/* Finds the account (exact), merges and commits it through the store
 * (the type, queue and signalling are not involved). */
ZQ_API ZQ_RS ZQ_Engine_AccountIncidentFile(ZQ_Res_Handle userHandle, const ZQ_WCHAR *user, const char *accountType,
                                           const char *address, uint32_t id, int32_t level, const ZQ_Time *time,
                                           const ZQ_WCHAR *description, uint32_t *count);

ZQ_END_C

#endif
