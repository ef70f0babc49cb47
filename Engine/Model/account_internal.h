/* The engine-internal side of zq_account.h: what the engine's own components
 * share and modules never see. */
#ifndef ACCOUNT_INTERNAL_H
#define ACCOUNT_INTERNAL_H

#include "zq_account.h"

ZQ_BEGIN_C

/* Start creates the type table and the resource types 16, 17, 18 and 46;
 * stop destroys every remaining type, the table and the resource types in
 * reverse order. A second start or stop does nothing. */
ZQ_RS _ZQ_Engine_AccountLibStart(void);
ZQ_RS _ZQ_Engine_AccountLibStop(void);

/* What an account change does to the delivery queues and the event
 * signalling. The queue and event components fill these in when they
 * start and clear them when they stop; a NULL hook is skipped. */
typedef struct ZQ_Engine_AccountHooks {
    /* Switches the account's queue timer on. */
    ZQ_RS (*queueActivate)(const ZQ_WCHAR *user, const char *accountType, const char *address);
    /* Switches it off. */
    ZQ_RS (*queueDeactivate)(const ZQ_WCHAR *user, const char *accountType, const char *address);
    /* Sets whether the account is signalled of events and of incidents. */
    ZQ_RS (*eventSignalAccount)(const ZQ_WCHAR *user, const char *accountType, const char *address,
                                uint8_t signal, uint8_t incident);
} ZQ_Engine_AccountHooks;
extern ZQ_Engine_AccountHooks _ZQ_Engine_AccountHooks;

/* Shared between the type and store halves of the component. */
ZQ_BOOL _ZQ_Engine_AccountInitialized(void);
/* The registered type of the name; NULL when there is none. */
ZQ_Engine_AccountType *_ZQ_Engine_AccountTypeFind(const char *accountType);
/* The user, type name and address of a held account (views into the
 * store's record); ZQ_RSNotInitialized without a store. */
ZQ_RS _ZQ_Engine_AccountLookup(ZQ_Res_Handle accountHandle, const ZQ_WCHAR **user, const char **accountType,
                               const char **address);
/* ZQ_RSNotInitialized while no store is registered (or before the start). */
ZQ_RS _ZQ_Engine_AccountStoreCheck(void);
/* The user was deleted: each of the user's accounts still active is made
 * inactive (stored, and its type told at once), so that none works for
 * anyone again. The records stay. ZQ_RSNoError without a store. */
ZQ_RS _ZQ_Engine_AccountsOfUserStop(const ZQ_WCHAR *user);

ZQ_END_C

#endif
