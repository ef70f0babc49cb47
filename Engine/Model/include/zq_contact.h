/* Contacts: the engine side of the contact stores.
 *
 * Contacts live in store modules; the rest of the system reaches them only
 * through these calls. Several stores may be registered at once, each under
 * a name prefix: a find goes to the registration whose prefix is the
 * longest one that starts the contact name (equal lengths: the one
 * registered first); a cross-reference asks every registration in turn. The
 * engine wraps every store handle in an engine contact handle of its own.
 * The user key and the flags follow the store conventions (zq_table.h).
 *
 * Every call answers ZQ_RSNotInitialized before the component is started.
 * Only the dispatcher thread calls these. */
#ifndef ZQ_CONTACT_H
#define ZQ_CONTACT_H

#include "zq_defs.h"
#include "zq_list.h"
#include "zq_records.h"
#include "zq_res_types.h"
#include "zq_user.h"

ZQ_BEGIN_C

/* ---- The store's function table ----
 * User handles are the caller's engine user handles, passed on unchanged;
 * contact handles are the store's own. */
typedef ZQ_RS (*ZQ_Engine_ContactFindFunc)(ZQ_Res_Handle userHandle, const ZQ_WCHAR *userKey,
                                           const ZQ_WCHAR *contactKey, uint32_t flags, const ZQ_WCHAR **userName,
                                           const ZQ_WCHAR **contactName, ZQ_Engine_TableContactEntry **contactInfo,
                                           ZQ_Res_Handle *contactItems, ZQ_Res_Handle *contactHandle);
typedef ZQ_RS (*ZQ_Engine_ContactQueryFunc)(ZQ_Res_Handle contactHandle, const ZQ_WCHAR **user,
                                            const ZQ_WCHAR **contactName, ZQ_Engine_TableContactEntry **contactInfo,
                                            ZQ_Res_Handle *contactItems);
typedef ZQ_RS (*ZQ_Engine_ContactXRefFunc)(ZQ_Res_Handle userHandle, const ZQ_WCHAR *userKey, int32_t addressTypeKey,
                                           const char *addressKey, const ZQ_WCHAR **contactName,
                                           ZQ_Engine_TableContactEntry **contactInfo, ZQ_Res_Handle *contactItems,
                                           ZQ_Res_Handle *contactHandle);
typedef ZQ_RS (*ZQ_Engine_ContactReleaseFunc)(ZQ_Res_Handle contactHandle, uint16_t commit);

typedef struct ZQ_Engine_ContactFunctions {
    ZQ_Engine_ContactFindFunc find;
    ZQ_Engine_ContactQueryFunc query;
    ZQ_Engine_ContactXRefFunc xref;
    ZQ_Engine_ContactReleaseFunc release;
} ZQ_Engine_ContactFunctions;

/* A contact store registration (resource type 40, "Contact Handler"). */
typedef struct ZQ_Engine_ContactHandler {
    ZQ_Res_Handle handle;
    ZQ_WCHAR prefix[ZQ_ENGINE_HANDLER_PREFIX_MAX + 1];
    ZQ_Engine_ContactFunctions functions;
    ZQ_ListTag contacts; /* its engine contact handles */
    uint32_t prefixLength;
} ZQ_Engine_ContactHandler;

/* An engine contact handle (resource type 39, "Contact"). */
typedef struct ZQ_Engine_Contact {
    ZQ_Res_Handle handle;
    ZQ_ListTag list; /* link in its registration's contacts */
    ZQ_Engine_ContactFunctions functions;
    ZQ_Res_Handle contactHandle; /* the store's handle */
} ZQ_Engine_Contact;

/* Registers a contact store. Slots may be NULL: a registration without a
 * slot is passed over by the calls that need it. A NULL prefix is the empty
 * one; one of more than ZQ_ENGINE_HANDLER_PREFIX_MAX units gives
 * ZQ_RSInvalidParameter. */
ZQ_API ZQ_RS ZQ_Engine_ContactHandlerAdd(const ZQ_WCHAR *prefix, ZQ_Engine_ContactFindFunc find,
                                         ZQ_Engine_ContactQueryFunc query, ZQ_Engine_ContactXRefFunc xref,
                                         ZQ_Engine_ContactReleaseFunc release, ZQ_Res_Handle *handle);
/* ZQ_RSInUse while contact handles of the registration exist. */
ZQ_API ZQ_RS ZQ_Engine_ContactHandlerRemove(ZQ_Res_Handle handle);

/* Routes by the contact key's prefix (a NULL key counts as empty) to the
 * store's find and wraps the result. ZQ_RSNotFound when no registration
 * fits. */
ZQ_API ZQ_RS ZQ_Engine_ContactFind(ZQ_Res_Handle userHandle, const ZQ_WCHAR *userKey, const ZQ_WCHAR *contactKey,
                                   uint32_t flags, const ZQ_WCHAR **userName, const ZQ_WCHAR **contactName,
                                   ZQ_Engine_TableContactEntry **contactInfo, ZQ_Res_Handle *contactItems,
                                   ZQ_Res_Handle *contactHandle);
/* The contact that owns an address: the registrations are asked in turn
 * and the first that succeeds answers. When none does, the last one's
 * status is the result (ZQ_RSNotFound without registrations). */
ZQ_API ZQ_RS ZQ_Engine_ContactXRef(ZQ_Res_Handle userHandle, const ZQ_WCHAR *userKey, int32_t addressTypeKey,
                                   const char *addressKey, const ZQ_WCHAR **contactName,
                                   ZQ_Engine_TableContactEntry **contactInfo, ZQ_Res_Handle *contactItems,
                                   ZQ_Res_Handle *contactHandle);
/* Each out pointer may be NULL. */
ZQ_API ZQ_RS ZQ_Engine_ContactQuery(ZQ_Res_Handle contactHandle, const ZQ_WCHAR **user,
                                    const ZQ_WCHAR **contactName, ZQ_Engine_TableContactEntry **contactInfo,
                                    ZQ_Res_Handle *contactItems);
/* Forwards to the store's release and ends the handle whatever the store
 * answers; the store's status is the result. */
ZQ_API ZQ_RS ZQ_Engine_ContactRelease(ZQ_Res_Handle contactHandle, uint16_t commit);
/* How many contacts the user has (as ZQ_Engine_ContactFind finds the
 * first of them), counted in one step of the contact table's back-end no
 * further than most: an answer of most means that many or more. 0 when
 * the user has none; ZQ_RSUnsupportedOperation when the back-end counts no
 * range (the caller then walks the contacts). */
ZQ_API ZQ_RS ZQ_Engine_ContactCount(ZQ_Res_Handle userHandle, const ZQ_WCHAR *userKey, uint32_t most,
                                    uint32_t *count);

ZQ_END_C

#endif
