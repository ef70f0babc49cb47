/* The Yahoo stub, which no registered account type reaches: the module's
 * account core is linked into this program and given a Yahoo account
 * through its change slot (tag 1), with the engine library and the user
 * store running; the peer is the fake server, which only counts the
 * connections. */
#include <gtest/gtest.h>

#include <string>

#include "fake_toc_peer.h"
#include "im_internal.h"
#include "im_test_support.h"
#include "store_engine.h"
#include "zq_message.h"

namespace {

using namespace store_test;
using im_test::FakeTocPeer;

// Unlike the MSN fixture this one needs no alerts or journal, so it builds on StoreEngine directly
// and loads the user module alone.
class YahooStub : public StoreEngine {
protected:
    YahooStub() : StoreEngine({ZQ_USER_MODULE}) {}
    void SetUp() override
    {
        StoreEngine::SetUp();
        // Switched on before the engine starts, so the long waits in the retry test run on the
        // virtual clock from the beginning.
        ZQ_Engine_ClockVirtual(TRUE);
        startEngine();
        peer.attach();
        im_test::linkedModuleStart();
    }
    void TearDown() override
    {
        im_test::linkedModuleStop();
        peer.detach();
        StoreEngine::TearDown();
    }

    // Operation 1 adds the account and 2 removes it; both get the same message items, and the
    // message is released here in either case.
    ZQ_RS change(uint32_t op, const char *address, const std::string &server)
    {
        ZQ_Res_Handle msg{0, 0};
        EXPECT_EQ(ZQ_Engine_MessageCreate(&msg, 0, nullptr), ZQ_RSNoError);
        EXPECT_EQ(ZQ_Engine_MessageStringAdd(msg, ZQ_IM_ITEM_SERVER, server.c_str()), ZQ_RSNoError);
        EXPECT_EQ(ZQ_Engine_MessageStringAdd(msg, ZQ_IM_ITEM_PORT, std::to_string(peer.port()).c_str()),
                  ZQ_RSNoError);
        ZQ_Engine_TableAccountEntry info{};
        ZQ_RS rs = ZQ_IM_AccountTypeChange(reinterpret_cast<void *>(uintptr_t{ZQ_IM_TAG_YAHOO}), op, u"alice",
                                           address, &info, msg);
        ZQ_Engine_MessageDestroy(msg);
        return rs;
    }

    FakeTocPeer peer;
};

TEST_F(YahooStub, ConnectsDropsAndRetriesWithGrowingDelays)
{
    ASSERT_EQ(change(1, "yahooname", "127.0.0.1"), ZQ_RSNoError);
    EXPECT_EQ(change(1, "yahooname", "127.0.0.1"), ZQ_RSAlreadyExists);
    ZQ_IM_Account *a = nullptr;
    ASSERT_EQ(ZQ_IM_AccountFind("yahooname", &a), ZQ_RSNoError);
    EXPECT_STREQ(a->accountType, "Yahoo");
    // The sum covers the first connection, within 30 seconds, and four waits that grow by 180
    // seconds up to a ceiling of 540, with 10 to spare. That makes five connections.
    runFor(30 + 180 + 360 + 540 + 540 + 10);
    ASSERT_EQ(peer.connectedAt.size(), 5u);
    const int waits[] = {180, 360, 540, 540};
    for (int i = 0; i < 4; i++) {
        // The msecs field is divided by a million, so it counts microseconds despite its name.
        const double gap = (peer.connectedAt[i + 1].secs - peer.connectedAt[i].secs) +
                           (peer.connectedAt[i + 1].msecs - peer.connectedAt[i].msecs) / 1e6;
        // A retry may come up to 10 seconds late but not early.
        EXPECT_GE(gap, waits[i]) << i;
        EXPECT_LE(gap, waits[i] + 10) << i;
    }
    EXPECT_TRUE(peer.items.empty()) << "no protocol data";
    EXPECT_EQ(a->state, 1);
    // The pointer from the earlier find must not be used once the account is removed; the find
    // below expects no account under that name.
    EXPECT_EQ(change(2, "yahooname", "127.0.0.1"), ZQ_RSNoError);
    EXPECT_EQ(ZQ_IM_AccountFind("yahooname", &a), ZQ_RSNotFound);
}

TEST_F(YahooStub, AStopWhileIdleChangesNothing)
{
    ASSERT_EQ(change(1, "yahooname", "127.0.0.1"), ZQ_RSNoError);
    ZQ_IM_Account *a = nullptr;
    ASSERT_EQ(ZQ_IM_AccountFind("yahooname", &a), ZQ_RSNoError);
    // Copied by value, because the account's own field is what the stop might change. No time has
    // run since the account was added, so it is still waiting for its first connection.
    const ZQ_Time due = a->schedule;
    EXPECT_EQ(ZQ_IM_AccountStop(a), ZQ_RSNoError);
    EXPECT_EQ(a->state, 1);
    EXPECT_EQ(a->failure, 0u);
    EXPECT_EQ(ZQ_Time_Compare(&a->schedule, &due), 0);
}

}  // namespace
