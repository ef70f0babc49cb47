/* Events: what happens to a user enters the engine here.
 *
 * An event is a journal entry (ZQ_Engine_TableJournalEntry) with an item
 * message as payload, submitted for one user. Submission journals it and
 * applies the user's rules (which queue deliveries), or files an incident
 * into the account's history, and then calls the registered event handlers
 * once for each of the user's accounts that is set up to be signalled.
 *
 * Event type (the entry's type field): the low 24 bits are the event kind,
 * a set of bits chosen by the submitter (2 a received message, 8 a system
 * event); handler registrations select events by these bits. On top:
 * ZQ_ENGINE_EVENT_NO_JOURNAL (only handlers), ZQ_ENGINE_EVENT_NO_HANDLERS,
 * ZQ_ENGINE_EVENT_INCIDENT (the low 24 bits are then the incident number).
 * Submission rewrites the caller's type: to exactly ZQ_ENGINE_EVENT_INCIDENT
 * for an incident, otherwise to its low 24 bits.
 *
 * The engine keeps, per user, which accounts are signalled of ordinary
 * events and which of incidents (set by account activation and every
 * account commit), and one event session under which handlers run.
 *
 * Every call answers ZQ_RSNotInitialized before the component is started.
 * Only the dispatcher thread calls these; handlers run inside the
 * submission. */
#ifndef ZQ_EVENT_H
#define ZQ_EVENT_H

#include "zq_defs.h"
#include "zq_list.h"
#include "zq_records.h"
#include "zq_res_types.h"
#include "zq_time.h"

ZQ_BEGIN_C

/* Event type bits. */
#define ZQ_ENGINE_EVENT_KIND_MASK 0x00FFFFFFu
#define ZQ_ENGINE_EVENT_RECEIVED 0x2u    /* a received message */
#define ZQ_ENGINE_EVENT_SYSTEM 0x8u      /* a system event */
#define ZQ_ENGINE_EVENT_NO_JOURNAL 0x80000000u  /* no journal, rules or incident filing */
#define ZQ_ENGINE_EVENT_NO_HANDLERS 0x40000000u /* no handlers */
#define ZQ_ENGINE_EVENT_INCIDENT 0x08000000u    /* an incident; its number in the low 24 bits */

/* Sizes (terminator included). */
#define ZQ_ENGINE_EVENT_NAME_LEN 64
/* Users the event table is made for at first (a capacity of 67); it grows
 * with the users. */
#define ZQ_ENGINE_EVENT_USERS 64

/* A handler call: evtHandle names the invocation (for
 * ZQ_Engine_EventHandlerDone); user, accountType, address, when and event
 * point into the invocation and stay valid while it lives; session is the
 * user's event session; msg the payload, locked while the invocation lives.
 * 0: done. ZQ_RSOperationPending: the handler ends the invocation later with
 * ZQ_Engine_EventHandlerDone. Anything else: a failure (traced). */
typedef ZQ_RS (*ZQ_Engine_EventHandlerFunc)(ZQ_Res_Handle evtHandle, void *handlerTag, const ZQ_WCHAR *user,
                                            const char *accountType, const char *address, const ZQ_Time *when,
                                            const ZQ_Engine_TableJournalEntry *event, ZQ_Res_Handle session,
                                            ZQ_Res_Handle msg);

/* One handler registration (resource type 8, "Handlers"). */
typedef struct ZQ_Engine_EventRegistration {
    ZQ_Res_Handle handle;
    char name[ZQ_ENGINE_EVENT_NAME_LEN];
    ZQ_ListTag list; /* link in the registration list, in add order */
    uint32_t eventTypes;
    char accountType[ZQ_ENGINE_ACCOUNT_TYPE_LEN]; /* empty: any */
    char address[ZQ_ENGINE_ADDRESS_LEN];          /* empty: any */
    ZQ_Engine_EventHandlerFunc handler;
    void *handlerTag;
} ZQ_Engine_EventRegistration;

/* One handler call in progress (resource type 5, "Events"). */
typedef struct ZQ_Engine_EventInvocation {
    ZQ_Res_Handle handle;
    ZQ_Engine_EventHandlerFunc handler;
    void *handlerTag;
    ZQ_Engine_TableJournalEntry event; /* as rewritten */
    ZQ_WCHAR user[ZQ_ENGINE_USER_LEN];
    char accountType[ZQ_ENGINE_ACCOUNT_TYPE_LEN];
    char address[ZQ_ENGINE_ADDRESS_LEN];
    ZQ_Time when;
    ZQ_Res_Handle session;
    ZQ_Res_Handle msg; /* locked while the invocation lives */
} ZQ_Engine_EventInvocation;

/* The event state of one user (resource type 6, "Event User"). */
typedef struct ZQ_Engine_EventUser {
    ZQ_Res_Handle handle;
    ZQ_WCHAR user[ZQ_ENGINE_USER_LEN];
    ZQ_ListTag accounts; /* ZQ_Engine_EventAccount, in the order first set */
    uint8_t haveSession;
    ZQ_Res_Handle sesHandle;
} ZQ_Engine_EventUser;

/* The signalling of one account (resource type 7, "Event Account"). */
typedef struct ZQ_Engine_EventAccount {
    ZQ_Res_Handle handle;
    ZQ_ListTag list;
    char accountType[ZQ_ENGINE_ACCOUNT_TYPE_LEN];
    char address[ZQ_ENGINE_ADDRESS_LEN];
    uint8_t signal;   /* signalled of ordinary events */
    uint8_t incident; /* signalled of incidents */
} ZQ_Engine_EventAccount;

/* Appends a registration for the events sharing a bit with eventTypes, on
 * the accounts of that type and address (NULL or empty: any).
 * ZQ_RSInvalidParameter for a NULL name or handler, a name of 64, a type of
 * 32 or an address of 128 characters or more. */
ZQ_API ZQ_RS ZQ_Engine_EventHandlerAdd(const char *handlerName, uint32_t eventTypes, const char *accountType,
                                       const char *address, ZQ_Engine_EventHandlerFunc handler, void *handlerTag,
                                       ZQ_Res_Handle *handle);
ZQ_API ZQ_RS ZQ_Engine_EventHandlerRemove(ZQ_Res_Handle handle);
/* Ends an invocation its handler left pending: unlocks the payload and
 * destroys the invocation. */
ZQ_API ZQ_RS ZQ_Engine_EventHandlerDone(ZQ_Res_Handle evtHandle);

/* Submits one event for one user. The type field of event is rewritten.
 * tim may be NULL; a zero time is replaced by now, and the time the event
 * was journalled at is written back. The journal entry and the queue
 * records of the rules are written in one table transaction: a failure of
 * any of them fails the submission and leaves none of them. */
ZQ_API ZQ_RS ZQ_Engine_EventSubmit(const ZQ_WCHAR *user, ZQ_Engine_TableJournalEntry *event, ZQ_Res_Handle msgHandle,
                                   ZQ_Time *tim);
/* Submits the event for every user, each with its own copy of the event as
 * given and the same time (a zero time becomes now and is written back);
 * a user's failure does not stop the walk. The caller's type is rewritten
 * as by ZQ_Engine_EventSubmit. */
ZQ_API ZQ_RS ZQ_Engine_EventSubmitToAll(ZQ_Engine_TableJournalEntry *event, ZQ_Res_Handle msgHandle, ZQ_Time *tim);
/* Sets whether the account is signalled of ordinary events and of
 * incidents, creating the user's and the account's entries when missing. */
ZQ_API ZQ_RS ZQ_Engine_EventSignalAccount(const ZQ_WCHAR *user, const char *accountType, const char *address,
                                          uint8_t signal, uint8_t incident);
/* The user's event session and the signed-on user handle it carries; a
 * session is opened when the user has none (signed on through the system
 * user). update renews an existing session's expiry. Either out pointer may
 * be NULL. */
ZQ_API ZQ_RS ZQ_Engine_EventSession(const ZQ_WCHAR *user, ZQ_Res_Handle *userHandle, ZQ_Res_Handle *sesHandle,
                                    uint8_t update);
/* The user-handle notification of an event session: the session's user has
 * ended, so the next event opens a new session. tag is the event user. */
ZQ_API void ZQ_Engine_EventSessionNotify(void *tag);

ZQ_END_C

#endif
