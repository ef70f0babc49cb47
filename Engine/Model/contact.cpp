/* Contacts: the contact store registrations and the engine contact handles
 * that wrap the stores' handles. */
#include <stddef.h>
#include <string.h>

#include "engine_internal.h"
#include "store_facade.h"
#include "zq_contact.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_text.h"
#include "zq_trace.h"
#include "contact_internal.h"

namespace {

// Routes contact calls to the stores that modules register, and wraps what a store returns in an
// engine handle. A find goes to one registration chosen by the contact key, while a cross
// reference asks the registrations in turn until one succeeds. Both end in wrap, which links the
// new contact to its registration; query and release then work through the functions copied into
// the contact. A registration cannot be removed while contacts are linked to it, so callers have
// to release their handles first. Counting bypasses the stores after one find and reads the
// contacts table directly.
const char kTrace[] = "Engine:Contact";

// Tells the shared routed store template how contacts are laid out: which list in a registration
// holds its open contacts, and where a contact keeps its functions and the store's own handle.
struct ContactStore {
    using Handler = ZQ_Engine_ContactHandler;
    using Object = ZQ_Engine_Contact;
    using Functions = ZQ_Engine_ContactFunctions;
    static constexpr ZQ_ListTag Handler::*objects = &Handler::contacts;
    static const Functions &functions(const Object &contact) { return contact.functions; }
    static ZQ_Res_Handle storeHandle(const Object &contact) { return contact.contactHandle; }
};
/* The contact store registrations and the engine contact handles. */
ZqEngineRoutedStore<ContactStore> contacts{kTrace, ZQ_RES_TYPE_CONTACT_HANDLER, ZQ_RES_TYPE_CONTACT,
                                          ZQ_RSUnsupportedOperation};

const char *printable(const ZQ_WCHAR *text)
{
    return text != nullptr ? ZQ_WChar_ToUtf8String(text) : "(none)";
}

ZQ_RS failed(const char *operation, ZQ_RS rs)
{
    return contacts.fail(operation, rs);
}

/* Wraps a store handle in a new engine contact handle of the registration;
 * when that fails the store's record is abandoned. */
ZQ_RS wrap(const char *operation, ZQ_Engine_ContactHandler *handler, ZQ_Res_Handle storeHandle,
           ZQ_Res_Handle *contactHandle)
{
    // The store has already opened its record when this runs, so the failure path has to give that
    // record back; otherwise nobody would hold a handle to release it with.
    ZQ_Engine_Contact *contact = nullptr;
    ZQ_RS rs = contacts.wrap(handler, &contact);
    if (rs != ZQ_RSNoError) {
        // A store may register without a release function; then there is nothing to call and the
        // failure is just reported.
        if (handler->functions.release != nullptr)
            handler->functions.release(storeHandle, ZQ_ENGINE_RELEASE_ABANDON);
        return failed(operation, rs);
    }
    // The functions are copied into the contact, so ContactRelease can reach the store's release
    // function without going through the registration.
    contact->functions = handler->functions;
    contact->contactHandle = storeHandle;
    *contactHandle = contact->handle;
    ZQ_TRACE_INFO(kTrace, "%s: success", operation);
    return ZQ_RSNoError;
}

}  // namespace

ZQ_RS _ZQ_Engine_ContactLibStart(void)
{
    return contacts.start("ContactLibStart",
                          {{ZQ_RES_TYPE_CONTACT, "Contact", sizeof(ZQ_Engine_Contact)},
                           {ZQ_RES_TYPE_CONTACT_HANDLER, "Contact Handler", sizeof(ZQ_Engine_ContactHandler)}});
}

ZQ_RS _ZQ_Engine_ContactLibStop(void)
{
    /* The stores are gone by now: what they left is dropped without calls. */
    return contacts.stop("ContactLibStop", {ZQ_RES_TYPE_CONTACT_HANDLER, ZQ_RES_TYPE_CONTACT});
}

ZQ_RS ZQ_Engine_ContactHandlerAdd(const ZQ_WCHAR *prefix, ZQ_Engine_ContactFindFunc find,
                                  ZQ_Engine_ContactQueryFunc query, ZQ_Engine_ContactXRefFunc xref,
                                  ZQ_Engine_ContactReleaseFunc release, ZQ_Res_Handle *handle)
{
    return contacts.addNamed("ContactHandlerAdd", prefix, ZQ_Engine_ContactFunctions{find, query, xref, release},
                             handle);
}

ZQ_RS ZQ_Engine_ContactHandlerRemove(ZQ_Res_Handle handle)
{
    ZQ_Engine_ContactHandler *handler = nullptr;
    ZQ_RS rs = contacts.removing("ContactHandlerRemove", handle, &handler);
    if (rs != ZQ_RSNoError)
        return rs;
    // Contacts still linked here were handed out by wrap and not yet released. Removal is refused
    // with "In use" and the registration stays as it was, so the caller can release them and try
    // again.
    if (!ZQ_List_Empty(&handler->contacts))
        return failed("ContactHandlerRemove", ZQ_RSInUse);
    contacts.remove(handler);
    ZQ_TRACE_INFO(kTrace, "ContactHandlerRemove: success");
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_ContactFind(ZQ_Res_Handle userHandle, const ZQ_WCHAR *userKey, const ZQ_WCHAR *contactKey,
                            uint32_t flags, const ZQ_WCHAR **userName, const ZQ_WCHAR **contactName,
                            ZQ_Engine_TableContactEntry **contactInfo, ZQ_Res_Handle *contactItems,
                            ZQ_Res_Handle *contactHandle)
{
    ZQ_TRACE_INFO(kTrace, "ContactFind: %s", printable(contactKey));
    ZQ_RS rs = contacts.entered("ContactFind", contactHandle != nullptr);
    if (rs != ZQ_RSNoError)
        return rs;
    // Registrations without a find function are passed over by the filter, so the call through
    // functions.find below cannot meet a null pointer.
    ZQ_Engine_ContactHandler *handler = contacts.route(
        contactKey, [](const ZQ_Engine_ContactHandler &h) { return h.functions.find != nullptr; });
    if (handler == nullptr)
        return failed("ContactFind", ZQ_RSNotFound);
    // Receives the store's own handle. The caller never sees it; wrap puts it into the engine
    // contact whose handle is returned instead.
    ZQ_Res_Handle storeHandle{0, 0};
    rs = handler->functions.find(userHandle, userKey, contactKey, flags, userName, contactName, contactInfo,
                                 contactItems, &storeHandle);
    if (rs != ZQ_RSNoError)
        return failed("ContactFind", rs);
    return wrap("ContactFind", handler, storeHandle, contactHandle);
}

ZQ_RS ZQ_Engine_ContactXRef(ZQ_Res_Handle userHandle, const ZQ_WCHAR *userKey, int32_t addressTypeKey,
                            const char *addressKey, const ZQ_WCHAR **contactName,
                            ZQ_Engine_TableContactEntry **contactInfo, ZQ_Res_Handle *contactItems,
                            ZQ_Res_Handle *contactHandle)
{
    ZQ_TRACE_INFO(kTrace, "ContactXRef: %d %s", addressTypeKey, addressKey != nullptr ? addressKey : "(none)");
    ZQ_RS entry = contacts.entered("ContactXRef", contactHandle != nullptr);
    if (entry != ZQ_RSNoError)
        return entry;
    /* The registrations in creation order; the first that knows the
     * address answers. */
    ZQ_Engine_ContactHandler *found = nullptr;
    ZQ_Res_Handle storeHandle{0, 0};
    // Stays "Not found" when no registration has an xref function. Otherwise it holds the status
    // of the latest failure: "Not found" followed by another error reports that error, and the
    // reverse order reports "Not found".
    ZQ_RS last = ZQ_RSNotFound;
    // Returning true moves on to the next registration and false ends the walk. A failing store
    // therefore does not keep later ones from being asked.
    contacts.each([&](ZQ_Engine_ContactHandler &handler) {
        if (handler.functions.xref == nullptr)
            return true;
        ZQ_RS rs = handler.functions.xref(userHandle, userKey, addressTypeKey, addressKey, contactName, contactInfo,
                                          contactItems, &storeHandle);
        if (rs != ZQ_RSNoError) {
            ZQ_TRACE_INFO(kTrace, "ContactXRef: handler %s: %s", ZQ_Res_HandleToString(handler.handle),
                          ZQ_RS_ToString(rs));
            last = rs;
            return true;
        }
        // Kept for wrap, which needs the registration that answered in order to link the contact
        // to it and copy its functions.
        found = &handler;
        return false;
    });
    if (found == nullptr)
        return failed("ContactXRef", last);
    return wrap("ContactXRef", found, storeHandle, contactHandle);
}

ZQ_RS ZQ_Engine_ContactQuery(ZQ_Res_Handle contactHandle, const ZQ_WCHAR **user, const ZQ_WCHAR **contactName,
                             ZQ_Engine_TableContactEntry **contactInfo, ZQ_Res_Handle *contactItems)
{
    return contacts.call("ContactQuery", contactHandle, &ZQ_Engine_ContactFunctions::query, user, contactName,
                         contactInfo, contactItems);
}

ZQ_RS ZQ_Engine_ContactRelease(ZQ_Res_Handle contactHandle, uint16_t commit)
{
    ZQ_TRACE_INFO(kTrace, "ContactRelease %s", ZQ_Res_HandleToString(contactHandle));
    ZQ_Engine_Contact *contact = nullptr;
    ZQ_RS rs = contacts.lookup("ContactRelease", contactHandle, &contact);
    if (rs != ZQ_RSNoError)
        return rs;
    /* Unlinked first: the registration may be removed as soon as the store
     * has let go of the record. */
    ZQ_List_Delete(&contact->list);
    // Both values are copied out because the contact record is destroyed before the store is
    // called.
    const ZQ_Engine_ContactReleaseFunc release = contact->functions.release;
    const ZQ_Res_Handle storeHandle = contact->contactHandle;
    ZQ_Res_Destroy(ZQ_RES_TYPE_CONTACT, &contactHandle);
    if (release != nullptr)
        rs = release(storeHandle, commit);
    // The engine handle is already gone here, even when the store reports a failure, so the caller
    // cannot repeat the release with the same handle.
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_WARN(kTrace, "ContactRelease: module returned '%s'", ZQ_RS_ToString(rs));
        return rs;
    }
    ZQ_TRACE_INFO(kTrace, "ContactRelease: success");
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Engine_ContactCount(ZQ_Res_Handle userHandle, const ZQ_WCHAR *userKey, uint32_t most, uint32_t *count)
{
    if (count == nullptr)
        return failed("ContactCount", ZQ_RSInvalidParameter);
    *count = 0;
    /* The user's key as the store has it, from the user's first contact. */
    const ZQ_WCHAR *user = nullptr;
    ZQ_Res_Handle first{0, 0};
    // An empty key with the find-first flag opens the user's first contact. It is opened just to
    // learn the user key, so the other results are not asked for.
    ZQ_RS rs = ZQ_Engine_ContactFind(userHandle, userKey, u"", ZQ_ENGINE_FIND_FIRST, &user, nullptr, nullptr, nullptr,
                                     &first);
    // A user without contacts is not an error: the count stays 0 and the call succeeds.
    if (rs == ZQ_RSNotFound)
        return ZQ_RSNoError;
    if (rs != ZQ_RSNoError)
        return rs;
    ZQ_Engine_TableContactKey from, to;
    // Zeroing the whole key makes the contact part empty, the low end of the range, and leaves the
    // user text terminated after the copy below.
    memset(&from, 0, sizeof from);
    size_t n = 0;
    // Stops one unit short of the field, so a longer name is cut and the last unit stays zero.
    while (user != nullptr && n < ZQ_ENGINE_USER_LEN - 1 && user[n] != 0)
        n++;
    // The name is copied before the contact is released, since the text behind the pointer may end
    // with the store's record.
    memcpy(from.user, user, n * sizeof(ZQ_WCHAR));
    ZQ_Engine_ContactRelease(first, ZQ_ENGINE_RELEASE_ABANDON);
    // The upper bound is the same user with each contact unit set to 0xFFFF, the largest 16-bit
    // value. The two keys thus enclose the contacts of this one user.
    to = from;
    for (ZQ_WCHAR &unit : to.contact)
        unit = 0xFFFF;
    ZQ_Res_Handle table{0, 0};
    rs = ZQ_Engine_TableOpen(ZQ_ENGINE_TABLE_CONTACTS, &table);
    // A table layer that is not started is reported as an unsupported operation; other failures
    // pass through unchanged.
    if (rs != ZQ_RSNoError)
        return rs == ZQ_RSNotInitialized ? ZQ_RSUnsupportedOperation : rs;
    rs = ZQ_Engine_TableCount(table, &from, &to, most, count);
    ZQ_Engine_TableClose(table);
    return rs;
}
