/* A user's rule that notifies one account at once, written through the
 * administrator: the road tests' rule from a received message to a
 * notification. */
#ifndef ZQ_NOTIFY_RULE_H
#define ZQ_NOTIFY_RULE_H

#include <gtest/gtest.h>

#include <string.h>

#include "zq_rule_store.h"
#include "zq_table.h"

namespace notify_rule {

/* The user's rule (key 1) that notifies the account of the type and
 * address at once; the release's change is left in *change when asked. */
inline void add(ZQ_Res_Handle admin, const ZQ_WCHAR *user, const char *type, const char *address,
                int32_t *change = nullptr)
{
    ZQ_Rule_Owner owner;
    memset(&owner, 0, sizeof owner);
    owner.type = ZQ_RULE_OWNER_USER;
    const ZQ_Time key = {1, 0};
    ZQ_Res_Handle h{0, 0};
    ZQ_Rule *info = nullptr;
    ASSERT_EQ(ZQ_Engine_RuleFind(admin, user, &owner, &key, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, nullptr, &info, &h),
              ZQ_RSNoError);
    /* The whole entry is the rule's: every field it does not name is 0. */
    memset(info, 0, sizeof *info);
    info->action = ZQ_RULE_ACTION_NOTIFY;
    info->timing = ZQ_RULE_TIMING_IMMEDIATE;
    strcpy(info->accountType, type);
    strcpy(info->address, address);
    ASSERT_EQ(ZQ_Engine_RuleRelease(h, ZQ_ENGINE_RELEASE_COMMIT, change), ZQ_RSNoError);
}

}  // namespace notify_rule

#endif
