/* "SMS Modem" behind an SMS notification account: a received message goes
 * by the user's rule into the delivery queue, the queue worker notifies the
 * account, the account's machine opens the channel (the modem dials the
 * simulated SMS centre), sends and closes; a delivery the centre refuses
 * stays queued and goes out when the engine offers it again. The modem is
 * on an in-process line that sees DTR, so every hang-up is answered. */
#include <gtest/gtest.h>

#include "store_engine.h"
#include "zq_modem.h"
#include "zq_modem_sim.h"
#include "zq_sms_road.h"
#include "zq_sms_test.h"
#include "zq_smsc_sim.h"

namespace {

using namespace store_test;

using sms_test::Outcomes;

constexpr char kType[] = "SMS Modem";
constexpr char kPhone[] = "+491701234567";

class ModemRoad : public StoreEngine {
protected:
    ModemRoad()
        : StoreEngine({ZQ_USER_MODULE, ZQ_ACCOUNT_MODULE, ZQ_CONTACT_MODULE, ZQ_RULE_MODULE, ZQ_JOURNAL_MODULE,
                       ZQ_QUEUE_MODULE, ZQ_SMSEVENT_MODULE, ZQ_MODEM_MODULE})
    {
    }

    ModemSim sim;
    SmscSim smsc;
    std::unique_ptr<FakeLine> line;
    ZQ_Res_Handle lineHandle{0, 0}, admin{0, 0};
    sms_road::Road road;

    void SetUp() override
    {
        StoreEngine::SetUp();
        configure("<users><admin_password type='wstring' value='secret'/></users>");
        sim.on("AT&FE0V1&D2", {"\r\nOK\r\n"});
        sim.on("AT+GMI;+GMM;+GCAP", {"\r\nACME\r\n\r\nD56\r\n\r\n+GCAP: +FCLASS\r\n", "\r\nOK\r\n"});
        sim.on("ATDT*", {"\r\nCONNECT 9600\r\n"}).connects();
        line = std::make_unique<FakeLine>(sim, "modem");
        sim.dataPeer = [this](const std::string &bytes) { smsc.input(bytes); };
        smsc.output = [this](const std::vector<std::string> &pieces) {
            for (const std::string &p : pieces)
                sim.fromPeer(p);
        };
        startEngine(true);
        ASSERT_EQ(ZQ_Engine_ModemRegister("modem", FakeLine::provider(), &lineHandle), ZQ_RSNoError);
        admin = signedOn(u"Administrator", u"secret");
        ASSERT_EQ(ZQ_Engine_QueueWorkerAdd("sms road", kType, "", sms_road::worker, &road, &road.worker),
                  ZQ_RSNoError);
    }
    void TearDown() override
    {
        if (running) {
            EXPECT_EQ(ZQ_Engine_QueueWorkerRemove(road.worker), ZQ_RSNoError);
            ZQ_Engine_ModemDeregister(lineHandle);
        }
        StoreEngine::TearDown();
        line.reset();
    }
};

struct RoadCase {
    const char *name;
    SmscAnswer first;    /* the centre's answer to the first frame */
    bool busy;           /* the first dial gets BUSY instead */
    ZQ_RS firstOutcome;  /* of the first delivery */
    uint32_t incident;   /* of the module word "Modem", 0: none */
};

class ModemRoadCases : public ModemRoad, public ::testing::WithParamInterface<RoadCase> {};

TEST_P(ModemRoadCases, AFailedDeliveryIsOfferedAgainAndGoesOut)
{
    const RoadCase &c = GetParam();
    smsc.answers = {c.first, SmscAnswer::ack()};
    if (c.busy)
        sim.on("ATDT*", {"\r\nBUSY\r\n"});
    addUser(admin, u"alice", u"pw");
    sms_road::setUpAlice(admin, kType, kPhone,
                         {{0x40229000u, "modem"}, {0x4022C000u, "+491710760000"}, {0x4024D000u, "+4930123456"},
                          {0x4024C000u, "UCP"}, {0x4024E000u, "8"}, {0x4024F000u, "0"}, {0x40250000u, "1"},
                          {0x4024A000u, "0"}});
    runFor(ZQ_ENGINE_QUEUE_START_SECS);
    sms_road::submit(u"Lunch at noon");
    runFor(30);
    ASSERT_EQ(road.outcomes.size(), 1u);
    EXPECT_EQ(road.outcomes[0], c.firstOutcome);
    size_t incidents = 0;
    for (const Alert &a : alerts())
        incidents += a.module == "Modem" && a.id == c.incident;
    if (c.incident != 0) {
        EXPECT_EQ(incidents, 1u) << "incident " << c.incident;
    }
    EXPECT_FALSE(sim.online) << "the call is over";
    if (c.busy)
        sim.on("ATDT*", {"\r\nCONNECT 9600\r\n"}).connects();
    if (c.firstOutcome != ZQ_RSNoError) {
        runFor(ZQ_ENGINE_QUEUE_RETRY_SECS + 30);
        ASSERT_EQ(road.outcomes.size(), 2u) << "offered again";
        EXPECT_EQ(road.outcomes[1], ZQ_RSNoError);
    }
    ASSERT_EQ(smsc.frames.size(), c.busy ? 1u : road.outcomes.size());
    sms_road::expectFrames(smsc.frames, "00491701234567", "004930123456", "Lunch at noon");
    EXPECT_EQ(sim.calls, static_cast<int>(smsc.frames.size())) << "one call per delivery";
    EXPECT_FALSE(sim.online);
    EXPECT_TRUE(road.failures.empty()) << road.failures[0];
    const size_t delivered = road.outcomes.size();
    runFor(ZQ_ENGINE_QUEUE_RETRY_SECS * 3);
    EXPECT_EQ(road.outcomes.size(), delivered) << "nothing left to deliver";
    EXPECT_EQ(moduleResUsed("Modem SMS"), 0u);
    EXPECT_EQ(moduleResUsed("Modem SMS Message"), 0u);
    ZQ_Res_Handle grab;
    static Outcomes unused;
    ASSERT_EQ(ZQ_Engine_ModemGrab("modem", 0, &grab, Outcomes::op, Outcomes::op, &unused), ZQ_RSNoError)
        << "the modem is free";
    ZQ_Engine_ModemRelease(grab);
}

INSTANTIATE_TEST_SUITE_P(
    Centre, ModemRoadCases,
    ::testing::Values(RoadCase{"ack", SmscAnswer::ack(), false, ZQ_RSNoError, 0},
                      RoadCase{"split", SmscAnswer::of(SmscAnswer::Split), false, ZQ_RSNoError, 0},
                      RoadCase{"nack", SmscAnswer::nack("02", "Syntax error"), false, ZQ_RSDeviceError, 424},
                      RoadCase{"garbage", SmscAnswer::of(SmscAnswer::Garbage), false, ZQ_RSInvalidPDU, 423},
                      RoadCase{"checksum", SmscAnswer::of(SmscAnswer::BadChecksum), false, ZQ_RSInvalidPDU, 423},
                      RoadCase{"silence", SmscAnswer::of(SmscAnswer::Silence), false, ZQ_RSTimedOut, 423},
                      RoadCase{"busy", SmscAnswer::ack(), true, ZQ_RSDisconnected, 415}),
    [](const ::testing::TestParamInfo<RoadCase> &i) { return std::string(i.param.name); });

}  // namespace
