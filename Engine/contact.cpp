/* Contacts: the contact store registrations and the engine contact handles
 * that wrap the stores' handles. */
#include <stddef.h>
#include <string.h>

#include "engine_internal.h"
#include "zq_contact.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_text.h"
#include "zq_trace.h"

namespace {

// Routes contact lookups to the registered contact stores and gives callers engine handles in
// place of the stores' own. A find goes to the one registration whose prefix fits best, while a
// cross-reference asks the registrations in turn; both end in wrap, which copies the
// registration's functions into a new engine contact and links it into the registration's list.
// Query and release then work from the engine contact alone. ContactLibStart must have created the
// two resource types first, and a registration cannot be removed while its list still holds
// contacts.
const char kTrace[] = "Engine:Contact";

// Set once both resource types exist and cleared before they are destroyed; the entry points test
// it before they touch the resource table.
bool contactInitialized = false;

const char *printable(const ZQ_WCHAR *text)
{
    return text != nullptr ? ZQ_WChar_ToString(text) : "(none)";
}

// Returns rs unchanged, so a caller can trace and return an error in one statement.
ZQ_RS failed(const char *operation, ZQ_RS rs)
{
    ZQ_TRACE_FAIL(kTrace, "%s: failed (%s)", operation, ZQ_RS_ToString(rs));
    return rs;
}

// Traces its own failures under the caller's operation name, so callers return the code without
// calling failed again. *contact is written only on success.
ZQ_RS lookupContact(const char *operation, ZQ_Res_Handle handle, ZQ_Engine_Contact **contact)
{
    if (!contactInitialized)
        return failed(operation, ZQ_RSNotInitialized);
    void *payload = nullptr;
    ZQ_RS rs = ZQ_Res_Find(ZQ_RES_TYPE_CONTACT, handle, &payload);
    if (rs != ZQ_RSNoError)
        return failed(operation, rs);
    *contact = static_cast<ZQ_Engine_Contact *>(payload);
    return ZQ_RSNoError;
}

/* The fitting registration with a find slot and the longest prefix; the
 * first walked on equal lengths. */
struct Route {
    const ZQ_WCHAR *name;
    // Null until a registration fits; still null after the walk means that no store takes the
    // name.
    ZQ_Engine_ContactHandler *best;
};

// Returns ZQ_RSNoError even after a fit, because a later registration may have a longer prefix.
// With fitting prefixes of lengths 3, 5 and 5, the first is taken, the second replaces it and the
// third does not, as 5 > 5 is false.
ZQ_RS routeStep(ZQ_Res_Handle, void *payload, void *context)
{
    auto *route = static_cast<Route *>(context);
    auto *handler = static_cast<ZQ_Engine_ContactHandler *>(payload);
    // Registrations without a find slot are passed over here, which lets ContactFind call
    // best->functions.find without a null test.
    if (handler->functions.find != nullptr &&
        _ZQ_Engine_HandlerPrefixFits(handler->prefix, handler->prefixLength, route->name) &&
        (route->best == nullptr || handler->prefixLength > route->best->prefixLength))
        route->best = handler;
    return ZQ_RSNoError;
}

/* Wraps a store handle in a new engine contact handle of the registration;
 * when that fails the store's record is abandoned. */
ZQ_RS wrap(const char *operation, ZQ_Engine_ContactHandler *handler, ZQ_Res_Handle storeHandle,
           ZQ_Res_Handle *contactHandle)
{
    ZQ_Res_Handle handle;
    void *payload = nullptr;
    ZQ_RS rs = ZQ_Res_Create(ZQ_RES_TYPE_CONTACT, &handle, &payload);
    if (rs != ZQ_RSNoError) {
        // The store has already handed out its record and the caller will get no handle to release
        // it with, so it has to be given back here.
        if (handler->functions.release != nullptr)
            handler->functions.release(storeHandle, ZQ_ENGINE_RELEASE_ABANDON);
        return failed(operation, rs);
    }
    auto *contact = static_cast<ZQ_Engine_Contact *>(payload);
    contact->handle = handle;
    // Copied by value, so query and release need not look up the registration again.
    contact->functions = handler->functions;
    contact->contactHandle = storeHandle;
    ZQ_List_Init(&contact->list);
    // This link is what makes ContactHandlerRemove answer ZQ_RSInUse until the contact is
    // released.
    ZQ_List_EnQueue(&handler->contacts, &contact->list);
    *contactHandle = handle;
    ZQ_TRACE_INFO(kTrace, "%s: success", operation);
    return ZQ_RSNoError;
}

/* One cross-reference walk over the registrations in creation order. */
struct XRef {
    ZQ_Res_Handle userHandle;
    const ZQ_WCHAR *userKey;
    int32_t addressTypeKey;
    const char *addressKey;
    const ZQ_WCHAR **contactName;
    ZQ_Engine_TableContactEntry **contactInfo;
    ZQ_Res_Handle *contactItems;
    // Meaningful only when found is set; both are filled in the same step.
    ZQ_Res_Handle storeHandle;
    ZQ_Engine_ContactHandler *found;
    // Starts as ZQ_RSNotFound and is overwritten by each store that fails, so the most recent
    // failure is the one reported.
    ZQ_RS last;
};

// One store's failure does not end the search. If the first registration has no xref slot, the
// second fails and the third succeeds, the third becomes found and the second's code in last is
// not used.
ZQ_RS xrefStep(ZQ_Res_Handle, void *payload, void *context)
{
    auto *x = static_cast<XRef *>(context);
    auto *handler = static_cast<ZQ_Engine_ContactHandler *>(payload);
    if (handler->functions.xref == nullptr)
        return ZQ_RSNoError;
    // A fresh zero handle for each store, so whatever a failing store wrote there does not reach
    // x->storeHandle.
    ZQ_Res_Handle storeHandle{0, 0};
    ZQ_RS rs = handler->functions.xref(x->userHandle, x->userKey, x->addressTypeKey, x->addressKey, x->contactName,
                                       x->contactInfo, x->contactItems, &storeHandle);
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_INFO(kTrace, "ContactXRef: handler %s: %s", ZQ_Res_HandleToString(handler->handle),
                      ZQ_RS_ToString(rs));
        x->last = rs;
        return ZQ_RSNoError;
    }
    x->storeHandle = storeHandle;
    x->found = handler;
    return 1; /* stops the walk */
}

// Destroys the very entry the walk stands on, so ZQ_Res_Iterate has to allow that. The payload is
// ignored and no store function is called.
ZQ_RS dropStep(ZQ_Res_Handle handle, void *, void *context)
{
    const uint16_t resType = *static_cast<const uint16_t *>(context);
    ZQ_TRACE_WARN(kTrace, "ContactLibStop: %u:%s still present", resType, ZQ_Res_HandleToString(handle));
    ZQ_Res_Destroy(resType, &handle);
    return ZQ_RSNoError;
}

}  // namespace

ZQ_RS _ZQ_Engine_ContactLibStart(void)
{
    if (contactInitialized)
        return ZQ_RSNoError;
    ZQ_TRACE_INFO(kTrace, "ContactLibStart");
    ZQ_RS rs = zqEngineResTypesCreate({
        {ZQ_RES_TYPE_CONTACT, "Contact", sizeof(ZQ_Engine_Contact)},
        {ZQ_RES_TYPE_CONTACT_HANDLER, "Contact Handler", sizeof(ZQ_Engine_ContactHandler)},
    });
    // The flag stays false on this path, so a later start tries again instead of returning early.
    if (rs != ZQ_RSNoError)
        return failed("ContactLibStart", rs);
    contactInitialized = true;
    ZQ_TRACE_INFO(kTrace, "ContactLibStart: success");
    return ZQ_RSNoError;
}

ZQ_RS _ZQ_Engine_ContactLibStop(void)
{
    if (!contactInitialized)
        return ZQ_RSNoError;
    ZQ_TRACE_INFO(kTrace, "ContactLibStop");
    // Cleared before anything is dropped, so that entry points called from here on answer
    // ZQ_RSNotInitialized.
    contactInitialized = false;
    /* The stores are gone by now: what they left is dropped without calls. */
    ZQ_RS result = ZQ_RSNoError;
    const uint16_t types[] = {ZQ_RES_TYPE_CONTACT_HANDLER, ZQ_RES_TYPE_CONTACT};
    for (uint16_t type : types) {
        ZQ_Res_Iterate(type, dropStep, &type);
        ZQ_RS rs = ZQ_Res_TypeDestroy(type);
        // Keeps the first error but still handles the second type: if destroying the handler type
        // fails, the contact type is dropped all the same and the handler type's error is
        // returned.
        if (rs != ZQ_RSNoError && result == ZQ_RSNoError)
            result = rs;
    }
    if (result != ZQ_RSNoError)
        return failed("ContactLibStop", result);
    ZQ_TRACE_INFO(kTrace, "ContactLibStop: success");
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_ContactHandlerAdd(const ZQ_WCHAR *prefix, ZQ_Engine_ContactFindFunc find,
                                  ZQ_Engine_ContactQueryFunc query, ZQ_Engine_ContactXRefFunc xref,
                                  ZQ_Engine_ContactReleaseFunc release, ZQ_Res_Handle *handle)
{
    ZQ_TRACE_INFO(kTrace, "ContactHandlerAdd");
    if (!contactInitialized)
        return failed("ContactHandlerAdd", ZQ_RSNotInitialized);
    if (handle == nullptr)
        return failed("ContactHandlerAdd", ZQ_RSInvalidParameter);
    // The prefix is checked into a local copy before the resource is created, so a refused prefix
    // leaves nothing to undo.
    ZQ_WCHAR copy[ZQ_ENGINE_HANDLER_PREFIX_MAX + 1];
    uint32_t length = 0;
    ZQ_RS rs = _ZQ_Engine_HandlerPrefixSet(prefix, copy, &length);
    if (rs != ZQ_RSNoError)
        return failed("ContactHandlerAdd", rs);
    ZQ_Res_Handle own;
    void *payload = nullptr;
    rs = ZQ_Res_Create(ZQ_RES_TYPE_CONTACT_HANDLER, &own, &payload);
    if (rs != ZQ_RSNoError)
        return failed("ContactHandlerAdd", rs);
    auto *handler = static_cast<ZQ_Engine_ContactHandler *>(payload);
    handler->handle = own;
    // Copies the whole array, not just length characters, so handler->prefix must be at least as
    // large as copy.
    memcpy(handler->prefix, copy, sizeof copy);
    handler->prefixLength = length;
    // Each slot may be null: a missing find or xref takes the registration out of that search, a
    // missing query makes ContactQuery answer ZQ_RSUnsupportedOperation, and a missing release is
    // skipped.
    handler->functions = ZQ_Engine_ContactFunctions{find, query, xref, release};
    ZQ_List_Init(&handler->contacts);
    *handle = own;
    ZQ_TRACE_INFO(kTrace, "ContactHandlerAdd: success '%s'", ZQ_WChar_ToString(handler->prefix));
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_ContactHandlerRemove(ZQ_Res_Handle handle)
{
    ZQ_TRACE_INFO(kTrace, "ContactHandlerRemove %s", ZQ_Res_HandleToString(handle));
    if (!contactInitialized)
        return failed("ContactHandlerRemove", ZQ_RSNotInitialized);
    void *payload = nullptr;
    ZQ_RS rs = ZQ_Res_Find(ZQ_RES_TYPE_CONTACT_HANDLER, handle, &payload);
    if (rs != ZQ_RSNoError)
        return failed("ContactHandlerRemove", rs);
    auto *handler = static_cast<ZQ_Engine_ContactHandler *>(payload);
    // Contacts that are still open belong to this list, and releasing one unlinks it from the list
    // head inside this payload. The head must therefore outlive them.
    if (!ZQ_List_Empty(&handler->contacts))
        return failed("ContactHandlerRemove", ZQ_RSInUse);
    ZQ_Res_Destroy(ZQ_RES_TYPE_CONTACT_HANDLER, &handle);
    ZQ_TRACE_INFO(kTrace, "ContactHandlerRemove: success");
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_ContactFind(ZQ_Res_Handle userHandle, const ZQ_WCHAR *userKey, const ZQ_WCHAR *contactKey,
                            uint32_t flags, const ZQ_WCHAR **userName, const ZQ_WCHAR **contactName,
                            ZQ_Engine_TableContactEntry **contactInfo, ZQ_Res_Handle *contactItems,
                            ZQ_Res_Handle *contactHandle)
{
    ZQ_TRACE_INFO(kTrace, "ContactFind: %s", printable(contactKey));
    if (!contactInitialized)
        return failed("ContactFind", ZQ_RSNotInitialized);
    if (contactHandle == nullptr)
        return failed("ContactFind", ZQ_RSInvalidParameter);
    Route route{contactKey, nullptr};
    ZQ_Res_Iterate(ZQ_RES_TYPE_CONTACT_HANDLER, routeStep, &route);
    if (route.best == nullptr)
        return failed("ContactFind", ZQ_RSNotFound);
    ZQ_Res_Handle storeHandle{0, 0};
    // The store gets the full contactKey with the prefix still on it, and it fills the caller's
    // result pointers directly.
    ZQ_RS rs = route.best->functions.find(userHandle, userKey, contactKey, flags, userName, contactName,
                                          contactInfo, contactItems, &storeHandle);
    if (rs != ZQ_RSNoError)
        return failed("ContactFind", rs);
    return wrap("ContactFind", route.best, storeHandle, contactHandle);
}

ZQ_RS ZQ_Engine_ContactXRef(ZQ_Res_Handle userHandle, const ZQ_WCHAR *userKey, int32_t addressTypeKey,
                            const char *addressKey, const ZQ_WCHAR **contactName,
                            ZQ_Engine_TableContactEntry **contactInfo, ZQ_Res_Handle *contactItems,
                            ZQ_Res_Handle *contactHandle)
{
    ZQ_TRACE_INFO(kTrace, "ContactXRef: %d %s", addressTypeKey, addressKey != nullptr ? addressKey : "(none)");
    if (!contactInitialized)
        return failed("ContactXRef", ZQ_RSNotInitialized);
    if (contactHandle == nullptr)
        return failed("ContactXRef", ZQ_RSInvalidParameter);
    // With no registration, or none that has an xref slot, the initial ZQ_RSNotFound is what the
    // caller gets.
    XRef x{userHandle, userKey, addressTypeKey, addressKey, contactName, contactInfo, contactItems, {0, 0},
           nullptr, ZQ_RSNotFound};
    ZQ_Res_Iterate(ZQ_RES_TYPE_CONTACT_HANDLER, xrefStep, &x);
    if (x.found == nullptr)
        return failed("ContactXRef", x.last);
    return wrap("ContactXRef", x.found, x.storeHandle, contactHandle);
}

ZQ_RS ZQ_Engine_ContactQuery(ZQ_Res_Handle contactHandle, const ZQ_WCHAR **user, const ZQ_WCHAR **contactName,
                             ZQ_Engine_TableContactEntry **contactInfo, ZQ_Res_Handle *contactItems)
{
    ZQ_Engine_Contact *contact = nullptr;
    ZQ_RS rs = lookupContact("ContactQuery", contactHandle, &contact);
    if (rs != ZQ_RSNoError)
        return rs;
    if (contact->functions.query == nullptr)
        return failed("ContactQuery", ZQ_RSUnsupportedOperation);
    // The store is given its own handle from the engine contact; the caller's engine handle means
    // nothing to it.
    rs = contact->functions.query(contact->contactHandle, user, contactName, contactInfo, contactItems);
    if (rs != ZQ_RSNoError)
        return failed("ContactQuery", rs);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_ContactRelease(ZQ_Res_Handle contactHandle, uint16_t commit)
{
    ZQ_TRACE_INFO(kTrace, "ContactRelease %s", ZQ_Res_HandleToString(contactHandle));
    ZQ_Engine_Contact *contact = nullptr;
    ZQ_RS rs = lookupContact("ContactRelease", contactHandle, &contact);
    if (rs != ZQ_RSNoError)
        return rs;
    /* Unlinked first: the registration may be removed as soon as the store
     * has let go of the record. */
    ZQ_List_Delete(&contact->list);
    // The function and the store's handle are taken out before the destroy, since contact points
    // into the resource's payload and must not be read after it.
    const ZQ_Engine_ContactReleaseFunc release = contact->functions.release;
    const ZQ_Res_Handle storeHandle = contact->contactHandle;
    ZQ_Res_Destroy(ZQ_RES_TYPE_CONTACT, &contactHandle);
    // Without a release slot rs is still ZQ_RSNoError from the lookup, so the release counts as a
    // success.
    if (release != nullptr)
        rs = release(storeHandle, commit);
    // The engine handle is already gone when the store reports an error, so the caller gets the
    // code but cannot repeat the release with the same handle.
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_WARN(kTrace, "ContactRelease: module returned '%s'", ZQ_RS_ToString(rs));
        return rs;
    }
    ZQ_TRACE_INFO(kTrace, "ContactRelease: success");
    return ZQ_RSNoError;
}
