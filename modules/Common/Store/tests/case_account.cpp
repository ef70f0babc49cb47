/* The account store in the pattern suite, on the in-memory back-end and on
 * the database module: accounts of a search user, keyed by type and
 * address; the suite's name is the address under one account type, and
 * mode 1 starts at the user's first account. */
#include <string>

#include "store_pattern.h"
#include "zq_account.h"
#include "zq_table.h"

namespace store_pattern {

namespace {

const char kType[] = "SMS";

void fill(Held *held, const ZQ_WCHAR *user, const char *address, ZQ_Res_Handle items)
{
    held->user = user ? user : u"";
    held->name = address ? address : "";
    held->items = items;
}

ZQ_RS find(ZQ_Res_Handle caller, const ZQ_WCHAR *user, const char *name, uint32_t flags, Held *held)
{
    const ZQ_WCHAR *outUser = nullptr;
    const char *outType = nullptr, *outAddress = nullptr;
    ZQ_Engine_TableAccountEntry *info = nullptr;
    ZQ_Res_Handle items{0, 0};
    ZQ_RS rs = ZQ_Engine_AccountFind(caller, user, kType, name, flags, &outUser, &outType, &outAddress, &info, &items,
                                     &held->handle);
    if (rs == ZQ_RSNoError)
        fill(held, outUser, outAddress, items);
    return rs;
}

ZQ_RS query(ZQ_Res_Handle handle, Held *held)
{
    const ZQ_WCHAR *user = nullptr;
    const char *type = nullptr, *address = nullptr;
    ZQ_Engine_TableAccountEntry *info = nullptr;
    ZQ_Res_Handle items{0, 0};
    ZQ_RS rs = ZQ_Engine_AccountQuery(handle, &user, &type, &address, &info, &items, nullptr);
    if (rs == ZQ_RSNoError) {
        held->handle = handle;
        fill(held, user, address, items);
    }
    return rs;
}

}  // namespace

const StoreCase &accountCase()
{
    static const StoreCase c = [] {
        StoreCase s = {
            "Account",
            ZQ_ACCOUNT_MODULE,
            "Account",
            "Account Table",
            true,
            false,
            false,
            false,
            ZQ_ENGINE_ADDRESS_LEN,
            ZQ_ENGINE_VAR_MAX_ACCOUNT,
            find,
            query,
            ZQ_Engine_AccountRelease,
            "",
        };
        /* Find flags keep the mode in the low byte and take the all-users
         * flag; the engine abandons the delete of a record never stored and
         * answers an unknown release code with "Wrong state". */
        s.flagsBeyondModeIgnored = true;
        s.deleteNewAbandons = true;
        s.unknownCommit = ZQ_RSWrongState;
        s.partType = "Account Reference";
        return s;
    }();
    return c;
}

/* The same on the database module. */
const StoreCase &accountSqliteCase()
{
    static const StoreCase c = [] {
        StoreCase s = accountCase();
        s.name = "AccountSQLite";
        s.moduleConfig = "<database><file type='string' value='accounts.db'/></database>";
        s.database = ZQ_SQLITE_MODULE;
        return s;
    }();
    return c;
}

}  // namespace store_pattern
