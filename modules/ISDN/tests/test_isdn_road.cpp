/* "SMS ISDN" behind an SMS notification account (sms_dialup_road.h): the
 * channel is a data call to the simulated SMS centre on the scripted
 * controller; a delivery that fails (a busy line, or the centre's answer)
 * stays queued and goes out when the engine offers it again. */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include "capi_fake.h"
#include "isdn_smsc.h"
#include "sms_dialup_road.h"

namespace {

using capi_fake::Fake;
using sms_road::DialupCase;

class IsdnRoadCases : public sms_road::DialupRoad {
protected:
    IsdnRoadCases() : DialupRoad(ZQ_ISDN_MODULE, "ISDN", "SMS ISDN", "ISDN SMS") {}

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
        startRoad();
    }
    void TearDown() override
    {
        DialupRoad::TearDown();
        Fake::instance().dataPeer = nullptr;
        if (lib)
            dlclose(lib);
    }

    void arrange(const DialupCase &c) override
    {
        Fake::instance().expectCall(0x0101, c.busy ? capi_fake::clearedCall(c.busy) : capi_fake::answeredCall());
        Fake::instance().expectCall(0x0201, capi_fake::answeredCall());
    }
    void firstCallOver(const DialupCase &) override
    {
        EXPECT_EQ(Fake::instance().count(0x0101, CAPI_DISCONNECT, CAPI_RESP), 1u) << "the first call is over";
        plci = 0x0201;
    }
    void secondCallOver() override
    {
        EXPECT_EQ(Fake::instance().count(0x0201, CAPI_DISCONNECT, CAPI_RESP), 1u) << "the second call is over";
    }
};

TEST_P(IsdnRoadCases, AFailedDeliveryIsOfferedAgainAndGoesOut)
{
    deliver({{0x4022C000u, "+491710760000"}, {0x4024D000u, "+4930123456"}, {0x4024C000u, "UCP"}});
}

/* A busy line clears the call with reason 0x3491 (incident 420); the
 * silent centre's time-out is no incident. */
INSTANTIATE_TEST_SUITE_P(Centre, IsdnRoadCases, ::testing::ValuesIn(sms_road::dialupCases(0x3491, 420, 0)),
                         sms_road::dialupCaseName);

}  // namespace
