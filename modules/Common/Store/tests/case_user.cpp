/* The user store in the pattern suite. Its key is the user alone: no search
 * user, and only signed-on administrators find, commit and delete. */
#include <string>

#include "store_pattern.h"
#include "zq_table.h"
#include "zq_user.h"

namespace store_pattern {

namespace {

// One key fills both fields: user keeps it in full UTF-16, while name is the narrowed form, where
// a unit such as 0x00E9 reads '?'.
void fill(Held *held, const ZQ_WCHAR *name, ZQ_Res_Handle items)
{
    held->user = name ? name : u"";
    held->name = narrow(name);
    held->items = items;
}

// The search user is left unnamed and ignored; the parameter stays so that the function fits
// StoreCase's find pointer.
ZQ_RS find(ZQ_Res_Handle caller, const ZQ_WCHAR *, const char *name, uint32_t flags, Held *held)
{
    const std::u16string key = widen(name);
    const ZQ_WCHAR *outName = nullptr;
    ZQ_Engine_TableUserEntry *info = nullptr;
    ZQ_Res_Handle items{0, 0};
    ZQ_RS rs = ZQ_Engine_UserFind(caller, name ? key.c_str() : nullptr, flags, &outName, &info, &items, &held->handle);
    if (rs == ZQ_RSNoError)
        fill(held, outName, items);
    return rs;
}

ZQ_RS query(ZQ_Res_Handle handle, Held *held)
{
    const ZQ_WCHAR *name = nullptr;
    ZQ_Engine_TableUserEntry *info = nullptr;
    ZQ_Res_Handle items{0, 0};
    ZQ_RS rs = ZQ_Engine_UserQuery(handle, &name, nullptr, &info, &items);
    if (rs == ZQ_RSNoError) {
        held->handle = handle;
        fill(held, name, items);
    }
    return rs;
}

}  // namespace

const StoreCase &userCase()
{
    // The four flags are positional, so swapping two still compiles: no search user, find for
    // administrators only, commit and delete likewise, mode 1 not from the given name. Members
    // after the empty configuration keep their defaults, such as lastMode 7 and a null database.
    static const StoreCase c = {
        "User",
        ZQ_USER_MODULE,
        "User",
        "User Table",
        false,
        true,
        true,
        false,
        ZQ_ENGINE_USER_LEN,
        ZQ_ENGINE_VAR_MAX_USER,
        find,
        query,
        ZQ_Engine_UserRelease,
        "",
    };
    return c;
}

}  // namespace store_pattern
