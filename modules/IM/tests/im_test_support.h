/* What the IM module's tests share: the recorded notification reports, the
 * alerts of one module and id, the engine started with alice signed on,
 * and the module's account core linked into the test program (for the
 * protocols that no registered account type reaches) started and stopped
 * beside the engine. */
#ifndef IM_TEST_SUPPORT_H
#define IM_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <vector>

#include "im_internal.h"
#include "store_engine.h"
#include "zq_alice_engine.h"

namespace im_test {

/* The statuses that notification completions reported, in order. */
inline std::vector<ZQ_RS> &reports()
{
    static std::vector<ZQ_RS> list;
    return list;
}

inline void onReport(void *, ZQ_RS rs)
{
    reports().push_back(rs);
}

inline std::vector<store_test::Alert> alertsOf(const char *module, uint32_t id)
{
    std::vector<store_test::Alert> out;
    for (const store_test::Alert &a : store_test::alerts())
        if (a.module == module && a.id == id)
            out.push_back(a);
    return out;
}

/* The engine with the stores (and the module, when the program loads it)
 * on the virtual clock, alice signed on; the reports start empty. */
class ImEngine : public alice_engine::AliceEngine {
protected:
    using AliceEngine::AliceEngine;

    void startAsAlice()
    {
        reports().clear();
        ZQ_Engine_ClockVirtual(TRUE);
        startEngine();
        signOnAlice();
    }
};

/* The linked account core: its start and connect, and its disconnect and
 * stop, as the engine would run them for the module. */
inline void linkedModuleStart()
{
    ASSERT_EQ(ZQ_IM_ResTypesCreate(), ZQ_RSNoError);
    ASSERT_EQ(ZQ_IM_AccountTypesRegister(), ZQ_RSNoError);
    ASSERT_EQ(ZQ_IM_AccountsConnect(), ZQ_RSNoError);
}

inline void linkedModuleStop()
{
    EXPECT_EQ(ZQ_IM_AccountsDisconnect(), ZQ_RSNoError);
    EXPECT_EQ(ZQ_IM_AccountTypesDeregister(), ZQ_RSNoError);
    ZQ_IM_ResTypesDestroy();
}

}  // namespace im_test

#endif
