/* The contact store in the pattern suite: contacts of a search user, mode 1
 * from the user's first contact. */
#include <string>

#include "store_pattern.h"
#include "zq_contact.h"
#include "zq_table.h"

namespace store_pattern {

namespace {

// Copies the views into strings the Held owns; a null user becomes an empty string, and narrow
// turns a null contact into "" and each unit from 0x80 up into '?'.
void fill(Held *held, const ZQ_WCHAR *user, const ZQ_WCHAR *contact, ZQ_Res_Handle items)
{
    held->user = user ? user : u"";
    held->name = narrow(contact);
    held->items = items;
}

ZQ_RS find(ZQ_Res_Handle caller, const ZQ_WCHAR *user, const char *name, uint32_t flags, Held *held)
{
    // Kept in a named local so that key.c_str() stays valid throughout the engine call.
    const std::u16string key = widen(name);
    const ZQ_WCHAR *outUser = nullptr, *outContact = nullptr;
    ZQ_Engine_TableContactEntry *info = nullptr;
    ZQ_Res_Handle items{0, 0};
    // widen gives "" for a null name, so the null is passed on separately to keep "no name"
    // distinct from an empty one. The engine writes the handle straight into held; fill leaves it
    // alone.
    ZQ_RS rs = ZQ_Engine_ContactFind(caller, user, name ? key.c_str() : nullptr, flags, &outUser, &outContact, &info,
                                     &items, &held->handle);
    if (rs == ZQ_RSNoError)
        fill(held, outUser, outContact, items);
    return rs;
}

ZQ_RS query(ZQ_Res_Handle handle, Held *held)
{
    const ZQ_WCHAR *user = nullptr, *contact = nullptr;
    ZQ_Engine_TableContactEntry *info = nullptr;
    ZQ_Res_Handle items{0, 0};
    ZQ_RS rs = ZQ_Engine_ContactQuery(handle, &user, &contact, &info, &items);
    if (rs == ZQ_RSNoError) {
        // The query call hands back no handle, so the one asked about is recorded, and only on
        // success.
        held->handle = handle;
        fill(held, user, contact, items);
    }
    return rs;
}

}  // namespace

const StoreCase &contactCase()
{
    static const StoreCase c = {
        "Contact",
        ZQ_CONTACT_MODULE,
        "Contact",
        "Contact Table",
        true,
        false,
        false,
        false,
        ZQ_ENGINE_USER_LEN,
        ZQ_ENGINE_VAR_MAX_CONTACT,
        find,
        query,
        ZQ_Engine_ContactRelease,
        "",
    };
    return c;
}

}  // namespace store_pattern
