/* "SMS Modem" behind an SMS notification account (sms_dialup_road.h): the
 * modem dials the simulated SMS centre; a delivery that fails (a busy line,
 * or the centre's answer) stays queued and goes out when the engine offers
 * it again. The modem is on an in-process line that sees DTR, so every
 * hang-up is answered. */
#include <gtest/gtest.h>

#include "sms_dialup_road.h"
#include "zq_modem.h"
#include "zq_modem_sim.h"
#include "zq_sms_test.h"

namespace {

using sms_road::DialupCase;
using sms_test::Outcomes;

class ModemRoadCases : public sms_road::DialupRoad {
protected:
    ModemRoadCases() : DialupRoad(ZQ_MODEM_MODULE, "Modem", "SMS Modem", "Modem SMS") {}

    ModemSim sim;
    std::unique_ptr<FakeLine> line;
    ZQ_Res_Handle lineHandle{0, 0};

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
        startRoad();
    }
    void TearDown() override
    {
        DialupRoad::TearDown();
        line.reset();
    }
    void lineDown() override { ZQ_Engine_ModemDeregister(lineHandle); }

    void arrange(const DialupCase &c) override
    {
        if (c.busy)
            sim.on("ATDT*", {"\r\nBUSY\r\n"});
    }
    void firstCallOver(const DialupCase &c) override
    {
        EXPECT_FALSE(sim.online) << "the call is over";
        if (c.busy)
            sim.on("ATDT*", {"\r\nCONNECT 9600\r\n"}).connects();
    }
    void framesChecked() override
    {
        EXPECT_EQ(sim.calls, static_cast<int>(smsc.frames.size())) << "one call per delivery";
        EXPECT_FALSE(sim.online);
    }
    void roadOver() override
    {
        ZQ_Res_Handle grab;
        static Outcomes unused;
        ASSERT_EQ(ZQ_Engine_ModemGrab("modem", 0, &grab, Outcomes::op, Outcomes::op, &unused), ZQ_RSNoError)
            << "the modem is free";
        ZQ_Engine_ModemRelease(grab);
    }
};

TEST_P(ModemRoadCases, AFailedDeliveryIsOfferedAgainAndGoesOut)
{
    deliver({{0x40229000u, "modem"}, {0x4022C000u, "+491710760000"}, {0x4024D000u, "+4930123456"},
             {0x4024C000u, "UCP"}, {0x4024E000u, "8"}, {0x4024F000u, "0"}, {0x40250000u, "1"}, {0x4024A000u, "0"}});
}

/* The modem answers BUSY to the dial (incident 415); the silent centre's
 * time-out is incident 423. */
INSTANTIATE_TEST_SUITE_P(Centre, ModemRoadCases, ::testing::ValuesIn(sms_road::dialupCases(1, 415, 423)),
                         sms_road::dialupCaseName);

}  // namespace
