/* "SMS ISDN" behind an SMS notification account: a received message goes
 * by the user's rule into the delivery queue, the queue worker notifies the
 * account, the account's machine opens the channel (a data call to the
 * simulated SMS centre on the scripted controller), sends and closes; a
 * delivery that fails (a busy line, or the centre's answer) stays queued
 * and goes out when the engine offers it again. */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "capi_fake.h"
#include "isdn_smsc.h"
#include "store_engine.h"
#include "zq_sms_road.h"
#include "zq_smsc_sim.h"

namespace {

using namespace store_test;
using capi_fake::Fake;

constexpr char kType[] = "SMS ISDN";
constexpr char kPhone[] = "+491701234567";

class IsdnRoad : public StoreEngine {
protected:
    IsdnRoad()
        : StoreEngine({ZQ_USER_MODULE, ZQ_ACCOUNT_MODULE, ZQ_CONTACT_MODULE, ZQ_RULE_MODULE, ZQ_JOURNAL_MODULE,
                       ZQ_QUEUE_MODULE, ZQ_SMSEVENT_MODULE, ZQ_ISDN_MODULE})
    {
    }

    SmscSim smsc;
    ZQ_Res_Handle admin{0, 0};
    sms_road::Road road;
    void *lib = nullptr;
    uint32_t plci = 0x0101;

    void SetUp() override
    {
        StoreEngine::SetUp();
        configure("<users><admin_password type='wstring' value='secret'/></users>"
                  "<sms><isdn><read_timeout_secs type='int' value='5'/></isdn></sms>");
        lib = isdnWithSmsc(ZQ_ISDN_MODULE, smsc, &plci);
        ASSERT_NE(lib, nullptr) << dlerror();
        startEngine(true);
        admin = signedOn(u"Administrator", u"secret");
        ASSERT_EQ(ZQ_Engine_QueueWorkerAdd("sms road", kType, "", sms_road::worker, &road, &road.worker),
                  ZQ_RSNoError);
    }
    void TearDown() override
    {
        if (running) {
            EXPECT_EQ(ZQ_Engine_QueueWorkerRemove(road.worker), ZQ_RSNoError);
        }
        StoreEngine::TearDown();
        Fake::instance().dataPeer = nullptr;
        if (lib)
            dlclose(lib);
    }
};

struct RoadCase {
    const char *name;
    SmscAnswer first;   /* the centre's answer to the first frame */
    uint16_t busy;      /* the first call is cleared with this reason instead; 0: answered */
    ZQ_RS firstOutcome; /* of the first delivery */
    uint32_t incident;  /* of the module word "ISDN", 0: none */
};

class IsdnRoadCases : public IsdnRoad, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(IsdnRoadCases, AFailedDeliveryIsOfferedAgainAndGoesOut)
{
    const RoadCase &c = GetParam();
    smsc.answers = {c.first, SmscAnswer::ack()};
    Fake::instance().expectCall(0x0101, c.busy ? capi_fake::clearedCall(c.busy) : capi_fake::answeredCall());
    Fake::instance().expectCall(0x0201, capi_fake::answeredCall());
    addUser(admin, u"alice", u"pw");
    sms_road::setUpAlice(admin, kType, kPhone,
                         {{0x4022C000u, "+491710760000"}, {0x4024D000u, "+4930123456"}, {0x4024C000u, "UCP"}});
    runFor(ZQ_ENGINE_QUEUE_START_SECS);
    sms_road::submit(u"Lunch at noon");
    runFor(30);
    ASSERT_EQ(road.outcomes.size(), 1u);
    EXPECT_EQ(road.outcomes[0], c.firstOutcome);
    size_t incidents = 0;
    for (const Alert &a : alerts())
        incidents += a.module == "ISDN" && a.id == c.incident;
    if (c.incident != 0) {
        EXPECT_EQ(incidents, 1u) << "incident " << c.incident;
    }
    EXPECT_EQ(Fake::instance().count(0x0101, CAPI_DISCONNECT, CAPI_RESP), 1u) << "the first call is over";
    plci = 0x0201;
    if (c.firstOutcome != ZQ_RSNoError) {
        runFor(ZQ_ENGINE_QUEUE_RETRY_SECS + 30);
        ASSERT_EQ(road.outcomes.size(), 2u) << "offered again";
        EXPECT_EQ(road.outcomes[1], ZQ_RSNoError);
        EXPECT_EQ(Fake::instance().count(0x0201, CAPI_DISCONNECT, CAPI_RESP), 1u) << "the second call is over";
    }
    ASSERT_EQ(smsc.frames.size(), c.busy ? 1u : road.outcomes.size());
    sms_road::expectFrames(smsc.frames, "00491701234567", "004930123456", "Lunch at noon");
    EXPECT_TRUE(road.failures.empty()) << road.failures[0];
    const size_t delivered = road.outcomes.size();
    runFor(ZQ_ENGINE_QUEUE_RETRY_SECS * 3);
    EXPECT_EQ(road.outcomes.size(), delivered) << "nothing left to deliver";
    EXPECT_EQ(moduleResUsed("ISDN SMS"), 0u);
    EXPECT_EQ(moduleResUsed("ISDN SMS Message"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Centre, IsdnRoadCases,
    ::testing::Values(RoadCase{"ack", SmscAnswer::ack(), 0, ZQ_RSNoError, 0},
                      RoadCase{"split", SmscAnswer::of(SmscAnswer::Split), 0, ZQ_RSNoError, 0},
                      RoadCase{"nack", SmscAnswer::nack("02", "Syntax error"), 0, ZQ_RSDeviceError, 424},
                      RoadCase{"garbage", SmscAnswer::of(SmscAnswer::Garbage), 0, ZQ_RSInvalidPDU, 423},
                      RoadCase{"checksum", SmscAnswer::of(SmscAnswer::BadChecksum), 0, ZQ_RSInvalidPDU, 423},
                      RoadCase{"silence", SmscAnswer::of(SmscAnswer::Silence), 0, ZQ_RSTimedOut, 0},
                      RoadCase{"busy", SmscAnswer::ack(), 0x3491, ZQ_RSDisconnected, 420}),
    [](const ::testing::TestParamInfo<RoadCase> &i) { return std::string(i.param.name); });

}  // namespace
