/* Helpers of the profile tests: element references, and profiles and
 * elements made through the engine's calls. */
#ifndef PROFILE_TEST_H
#define PROFILE_TEST_H

#include <gtest/gtest.h>

#include <string.h>

#include <string>
#include <vector>

#include "zq_profile.h"
#include "zq_rule.h"
#include "zq_status.h"
#include "zq_table.h"

namespace profile_test {

inline ZQ_Engine_TableProfileRef accountRef(const char *type, const char *address)
{
    ZQ_Engine_TableProfileRef r{};
    r.type = ZQ_ENGINE_PROFILE_REF_ACCOUNT;
    strncpy(r.elem.account.accountType, type, sizeof r.elem.account.accountType - 1);
    strncpy(r.elem.account.address, address, sizeof r.elem.account.address - 1);
    return r;
}

inline ZQ_Engine_TableProfileRef ruleRef(const ZQ_Rule_Owner &owner, ZQ_Time time)
{
    ZQ_Engine_TableProfileRef r{};
    r.type = ZQ_ENGINE_PROFILE_REF_RULE;
    r.elem.rule.owner = owner;
    r.elem.rule.time = time;
    return r;
}

/* A short text naming a reference, for comparisons. */
inline std::string refText(const ZQ_Engine_TableProfileRef &r)
{
    if (r.type == ZQ_ENGINE_PROFILE_REF_ACCOUNT)
        return std::string("account ") + r.elem.account.accountType + ":" + r.elem.account.address;
    return std::string("rule ") + ZQ_Rule_OwnerToString(&r.elem.rule.owner) + " " +
           std::to_string(r.elem.rule.time.secs);
}

/* Creates and commits a profile of the caller (or of the user an
 * administrator names) listing the references. */
inline void makeProfile(ZQ_Res_Handle caller, const ZQ_WCHAR *user, const ZQ_WCHAR *name,
                        const std::vector<ZQ_Engine_TableProfileRef> &refs)
{
    ZQ_Res_Handle profile{0, 0};
    ZQ_Engine_TableProfileEntry *info = nullptr;
    ASSERT_EQ(ZQ_Engine_ProfileFind(caller, user, name, ZQ_ENGINE_FIND_NEW, nullptr, nullptr, &info, &profile),
              ZQ_RSNoError);
    info->comment[0] = u'c';
    for (const ZQ_Engine_TableProfileRef &r : refs) {
        ZQ_Res_Handle elem{0, 0};
        ZQ_Engine_TableProfElemEntry *e = nullptr;
        ASSERT_EQ(ZQ_Engine_ProfileElemFind(profile, &r, ZQ_ENGINE_FIND_NEW, nullptr, &e, &elem), ZQ_RSNoError)
            << refText(r);
        e->active = 1;
        ASSERT_EQ(ZQ_Engine_ProfileElemRelease(elem, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    }
    ASSERT_EQ(ZQ_Engine_ProfileRelease(profile, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
}

}  // namespace profile_test

#endif
