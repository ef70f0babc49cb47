/* An account store for the account tests: records in memory, ordered by
 * (user, type, address), with the find modes the engine uses (first, next,
 * exact, new; the all-users flag), held records, and a log of what reached
 * it. Registered with ZQ_Engine_AccountHandlerAdd like the real store. */
#ifndef FAKE_ACCOUNT_STORE_H
#define FAKE_ACCOUNT_STORE_H

#include <string.h>

#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "zq_account.h"
#include "zq_status.h"
#include "zq_table.h"

namespace fake_accounts {

using Key = std::tuple<std::u16string, std::string, std::string>;

// A record that find handed out and release has not yet taken back. It holds a copy of the row, so
// what a caller writes through info stays out of rows until a commit.
struct Held {
    ZQ_Field_AccountKey key;
    ZQ_Engine_TableAccountEntry info;
    bool isNew;
};

struct Store {
    std::map<Key, ZQ_Engine_TableAccountEntry> rows;
    // Map nodes do not move, so the pointers find and query give into one Held stay valid while
    // other handles come and go, until release erases that entry.
    std::map<uint32_t, Held> held; /* by handle l1 */
    // Starts at 1 so that a held record differs from the {0, 0} handle that a failed find leaves.
    uint32_t nextHandle = 1;
    std::vector<uint32_t> findFlags;
    std::vector<uint16_t> releases; /* release codes in order */
    ZQ_Res_Handle registration{0, 0};
};

inline Store &store()
{
    static Store s;
    return s;
}

// A null part becomes an empty string, so null and "" name the same key. The user comes first in
// the tuple, which keeps one user's accounts next to each other in rows.
inline Key keyOf(const ZQ_WCHAR *user, const char *type, const char *address)
{
    return Key{user ? user : u"", type ? type : "", address ? address : ""};
}

// Writes straight into rows, past find and release, so neither log sees it; an existing row with
// the same key is replaced.
inline void put(const std::u16string &user, const std::string &type, const std::string &address, uint32_t flags,
                uint8_t inactive = 0)
{
    ZQ_Engine_TableAccountEntry e;
    memset(&e, 0, sizeof e);
    e.flags = flags;
    e.inactive = inactive;
    store().rows[Key{user, type, address}] = e;
}

inline ZQ_RS find(ZQ_Res_Handle, const ZQ_WCHAR *userKey, const char *typeKey, const char *addressKey,
                  uint32_t flags, const ZQ_WCHAR **userName, const char **typeName, const char **addressName,
                  ZQ_Engine_TableAccountEntry **info, ZQ_Res_Handle *items, ZQ_Res_Handle *handle)
{
    Store &s = store();
    // Logged before any check, so finds that fail are in the log too.
    s.findFlags.push_back(flags);
    *handle = ZQ_Res_Handle{0, 0};
    Key key = keyOf(userKey, typeKey, addressKey);
    uint32_t mode = flags & ZQ_ENGINE_FIND_MODE_MASK;
    bool allUsers = (flags & ZQ_ENGINE_FIND_ALL_USERS) != 0;
    Held h;
    memset(&h, 0, sizeof h);
    Key found;
    // A new record is only held here; rows gets it when release commits it.
    if (mode == ZQ_ENGINE_FIND_NEW) {
        if (s.rows.count(key))
            return ZQ_RSAlreadyExists;
        found = key;
        h.isNew = true;
    } else {
        auto it = s.rows.end();
        if (mode == ZQ_ENGINE_FIND_FIRST)
            it = s.rows.begin();
        else if (mode == ZQ_ENGINE_FIND_NEXT)
            it = s.rows.upper_bound(key);
        else if (mode == ZQ_ENGINE_FIND_EXACT)
            it = s.rows.find(key);
        else
            return ZQ_RSInvalidParameter;
        if (it == s.rows.end())
            return ZQ_RSNotFound;
        // Stepping past the user's last row ends the search. With rows for alice and bob, a next
        // from alice's only row lands on bob: not found, unless the all-users flag is set.
        if (!allUsers && std::get<0>(it->first) != std::get<0>(key))
            return ZQ_RSNotFound;
        found = it->first;
        h.info = it->second;
    }
    std::u16string u = std::get<0>(found);
    memcpy(h.key.user, u.c_str(), (u.size() + 1) * sizeof(ZQ_WCHAR));
    strcpy(h.key.accountType, std::get<1>(found).c_str());
    strcpy(h.key.address, std::get<2>(found).c_str());
    uint32_t id = s.nextHandle++;
    // The pointers given out below must point into this stored copy, as h is gone once find
    // returns.
    Held &kept = s.held[id] = h;
    *handle = ZQ_Res_Handle{id, 1};
    if (userName)
        *userName = kept.key.user;
    if (typeName)
        *typeName = kept.key.accountType;
    if (addressName)
        *addressName = kept.key.address;
    if (info)
        *info = &kept.info;
    if (items)
        *items = ZQ_Res_Handle{0, 0};
    return ZQ_RSNoError;
}

// Gives the same pointers as find did for this handle, so a change made through either is what a
// commit stores.
inline ZQ_RS query(ZQ_Res_Handle handle, const ZQ_WCHAR **name, const char **type, const char **address,
                   ZQ_Engine_TableAccountEntry **info, ZQ_Res_Handle *msg, uint8_t *isNew)
{
    auto it = store().held.find(handle.l1);
    if (it == store().held.end())
        return ZQ_RSNotFound;
    Held &h = it->second;
    if (name)
        *name = h.key.user;
    if (type)
        *type = h.key.accountType;
    if (address)
        *address = h.key.address;
    if (info)
        *info = &h.info;
    if (msg)
        *msg = ZQ_Res_Handle{0, 0};
    if (isNew)
        *isNew = h.isNew ? 1 : 0;
    return ZQ_RSNoError;
}

inline ZQ_RS release(ZQ_Res_Handle handle, uint16_t commit)
{
    Store &s = store();
    auto it = s.held.find(handle.l1);
    if (it == s.held.end())
        return ZQ_RSNotFound;
    s.releases.push_back(commit);
    // Copied before the erase, which destroys the entry; the key and the commit below still need
    // it. The handle is spent whatever the release code, an invalid one included.
    Held h = it->second;
    s.held.erase(it);
    Key key = keyOf(h.key.user, h.key.accountType, h.key.address);
    switch (commit) {
    case ZQ_ENGINE_RELEASE_COMMIT:
        s.rows[key] = h.info;
        return ZQ_RSNoError;
    case ZQ_ENGINE_RELEASE_ABANDON:
        return ZQ_RSNoError;
    case ZQ_ENGINE_RELEASE_DELETE:
        // Deleting a new record that was never committed answers not found, since rows never had
        // it.
        return s.rows.erase(key) ? ZQ_RSNoError : ZQ_RSNotFound;
    }
    return ZQ_RSInvalidParameter;
}

/* Clears the store and registers it. */
inline ZQ_RS registerStore()
{
    // The reset comes first because the registration handle is written into the store itself;
    // clearing afterwards would wipe it.
    store() = Store();
    return ZQ_Engine_AccountHandlerAdd(find, query, release, nullptr, nullptr, &store().registration);
}

}  // namespace fake_accounts

#endif
