/* The rule store in the pattern suite: rules of a search user, reached
 * through the engine's rule operations, which forward to the store. The suite's name is the
 * address of an address owner, the rules' time 0; mode 1 of one's own rules
 * scans from the given owner. The store takes owner keys whole, so a name
 * that does not fit an owner's address is refused here, as a key built for
 * the store would be. */
#include <string.h>

#include <string>

#include "store_pattern.h"
#include "zq_rule_store.h"
#include "zq_table.h"

namespace store_pattern {

namespace {

void fill(Held *held, const ZQ_WCHAR *user, const ZQ_Rule_Owner &owner)
{
    held->user = user ? user : u"";
    held->name.assign(owner.key.address.address, strnlen(owner.key.address.address, sizeof owner.key.address.address));
    held->items = ZQ_Res_Handle{0, 0};
}

ZQ_RS find(ZQ_Res_Handle caller, const ZQ_WCHAR *user, const char *name, uint32_t flags, Held *held)
{
    ZQ_Rule_Owner owner{};
    owner.type = ZQ_RULE_OWNER_ADDRESS;
    owner.key.address.addressType = 1;
    if (name != nullptr) {
        if (strlen(name) >= sizeof owner.key.address.address)
            return ZQ_RSBufferOverflow;
        strcpy(owner.key.address.address, name);
    }
    const ZQ_Time time{0, 0};
    const ZQ_WCHAR *outUser = nullptr;
    ZQ_Rule_Owner outOwner{};
    ZQ_RS rs = ZQ_Engine_RuleFind(caller, user, name ? &owner : nullptr, &time, flags, &outUser,
                                                   &outOwner, nullptr, nullptr, &held->handle);
    if (rs == ZQ_RSNoError)
        fill(held, outUser, outOwner);
    return rs;
}

ZQ_RS query(ZQ_Res_Handle handle, Held *held)
{
    const ZQ_WCHAR *user = nullptr;
    ZQ_Rule_Owner owner{};
    ZQ_RS rs = ZQ_Engine_RuleQuery(handle, &user, &owner, nullptr, nullptr);
    if (rs == ZQ_RSNoError) {
        held->handle = handle;
        fill(held, user, owner);
    }
    return rs;
}

ZQ_RS release(ZQ_Res_Handle handle, uint16_t commit)
{
    return ZQ_Engine_RuleRelease(handle, commit, nullptr);
}

}  // namespace

const StoreCase &ruleCase()
{
    static const StoreCase c = {
        "Rule",
        ZQ_RULE_MODULE,
        "Rule",
        "Rule Table",
        true,
        false,
        false,
        true,
        ZQ_ENGINE_ADDRESS_LEN,
        0,
        find,
        query,
        release,
        "",
        13,
    };
    return c;
}

}  // namespace store_pattern
