/* The profile store in the pattern suite: profiles of a search user, the
 * suite's name being the profile's name; mode 1 scans from the name given.
 * On the in-memory back-end and on the database module. */
#include <string>

#include "store_pattern.h"
#include "zq_profile.h"

namespace store_pattern {

namespace {

void fill(Held *held, const ZQ_WCHAR *user, const ZQ_WCHAR *profile)
{
    held->user = user ? user : u"";
    held->name = narrow(profile);
    held->items = ZQ_Res_Handle{0, 0};
}

ZQ_RS find(ZQ_Res_Handle caller, const ZQ_WCHAR *user, const char *name, uint32_t flags, Held *held)
{
    const std::u16string profile = widen(name);
    const ZQ_WCHAR *outUser = nullptr, *outProfile = nullptr;
    ZQ_RS rs = ZQ_Engine_ProfileFind(caller, user, name ? profile.c_str() : nullptr, flags, &outUser, &outProfile,
                                     nullptr, &held->handle);
    if (rs == ZQ_RSNoError)
        fill(held, outUser, outProfile);
    return rs;
}

ZQ_RS query(ZQ_Res_Handle handle, Held *held)
{
    const ZQ_WCHAR *user = nullptr, *profile = nullptr;
    ZQ_RS rs = ZQ_Engine_ProfileQuery(handle, &user, &profile, nullptr);
    if (rs == ZQ_RSNoError) {
        held->handle = handle;
        fill(held, user, profile);
    }
    return rs;
}

}  // namespace

const StoreCase &profileCase()
{
    static const StoreCase c = [] {
        StoreCase s = {
            "Profile",
            ZQ_PROFILE_MODULE,
            "Profile",
            "Profile Table",
            true,
            false,
            false,
            true,
            ZQ_ENGINE_USER_LEN,
            0,
            find,
            query,
            ZQ_Engine_ProfileRelease,
            "",
        };
        s.partType = "Profile Element";
        return s;
    }();
    return c;
}

/* The same on the database module. */
const StoreCase &profileSqliteCase()
{
    static const StoreCase c = [] {
        StoreCase s = profileCase();
        s.name = "ProfileSQLite";
        s.moduleConfig = "<database><file type='string' value='profiles.db'/></database>";
        s.database = ZQ_SQLITE_MODULE;
        return s;
    }();
    return c;
}

}  // namespace store_pattern
