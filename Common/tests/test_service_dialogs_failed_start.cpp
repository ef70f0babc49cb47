/* The start dialog of a service that stops again while it starts (its host
 * ends with status 1 when a module it cannot do without fails): the dialog
 * says so and never that the service runs. */
#include <gtest/gtest.h>

#include "common_env.h"
#include "fake_service_layer.h"
#include "qvl_service_dialogs.h"
#include "zq_service.h"

namespace {

const uint32_t Stopped = ZQ_SERVICE_STOPPED, StartPending = ZQ_SERVICE_START_PENDING,
               StopPending = ZQ_SERVICE_STOP_PENDING, Running = ZQ_SERVICE_RUNNING;

class FailedStartTest : public CommonEnv {
protected:
    void SetUp() override
    {
        CommonEnv::SetUp();
        ASSERT_EQ(1, QVL_ConfigInit());
        SetValue("ConfigFile", install + "/cfg/config_00.xml");
    }
};

TEST_F(FailedStartTest, AServiceThatStopsWhileItStartsIsSaidToHaveStopped)
{
    const struct {
        const char *name;
        std::deque<uint32_t> states; /* Init's look, then one per tick */
        int ticks;                   /* until the dialog says it */
    } cases[] = {
        {"start, starting, stopped", {Stopped, StartPending, StartPending, Stopped}, 3},
        {"start, never seen starting", {Stopped, Stopped}, QVL_StoppedLooks},
        {"restart, starting, stopped", {Running, StopPending, Stopped, StartPending, Stopped}, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServiceLayer services;
        services.States(c.states);
        QVL_StartDialog d(services, QVL_Config());
        d.Init();
        d.Button1();
        for (int i = 0; i < c.ticks; i++) {
            EXPECT_NE(QVL_StartFailedText, d.View().text) << "too early, at tick " << i;
            d.Tick();
        }
        EXPECT_EQ(QVL_StartFailedText, d.View().text);
        EXPECT_FALSE(d.View().timerArmed);
        EXPECT_FALSE(d.View().button1Visible);
        EXPECT_FALSE(d.View().progressVisible);
        EXPECT_EQ("Cancel", d.View().button2);
        /* Nothing more happens: no running, no second start. */
        for (int i = 0; i < 5; i++)
            d.Tick();
        EXPECT_EQ(QVL_StartFailedText, d.View().text);
        size_t starts = 0;
        for (size_t at = 0; (at = services.log.find("start -c", at)) != std::string::npos; at++)
            starts++;
        EXPECT_EQ(starts, 1u) << services.log;
    }
}

}  // namespace
