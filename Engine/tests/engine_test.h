/* Shared fixture of the engine core tests: every component started, alerts
 * captured. */
#ifndef ENGINE_TEST_H
#define ENGINE_TEST_H

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "engine_internal.h"
#include "zq_process.h"
#include "zq_status.h"
#include "zq_timer.h"

struct CapturedAlert {
    std::string module;
    uint32_t id;
    int32_t level;
    std::vector<std::string> params;
};

inline std::vector<CapturedAlert> &capturedAlerts()
{
    static std::vector<CapturedAlert> alerts;
    return alerts;
}

inline void captureAlert(const char *module, uint32_t id, int32_t level, int paramCount, const char *const *params,
                         const char *, int)
{
    CapturedAlert a{module, id, level, {}};
    for (int i = 0; i < paramCount; i++)
        a.params.push_back(params[i] ? params[i] : "");
    capturedAlerts().push_back(a);
}

inline const CapturedAlert *findAlert(const char *module, uint32_t id)
{
    for (const auto &a : capturedAlerts())
        if (a.module == module && a.id == id)
            return &a;
    return nullptr;
}

inline void finishTask(void *)
{
    ZQ_Engine_ProcessFinish();
}

inline void finishTimer(void *)
{
    ZQ_Engine_ProcessFinish();
}

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        capturedAlerts().clear();
        _ZQ_Engine_AlertRaiseSet(captureAlert);
        ZQ_Engine_ClockVirtual(FALSE);
        ASSERT_EQ(_ZQ_Engine_LibStart("qvl.cfg"), ZQ_RSNoError);
    }
    void TearDown() override
    {
        EXPECT_EQ(_ZQ_Engine_LibStop(), ZQ_RSNoError);
        _ZQ_Engine_AlertRaiseSet(nullptr);
        ZQ_Engine_ClockVirtual(FALSE);
    }
    /* Queues the end of the loop behind everything queued now, and runs it. */
    ZQ_RS runQueued()
    {
        EXPECT_EQ(ZQ_Engine_ProcessQueueTask(finishTask, nullptr, 0), ZQ_RSNoError);
        return ZQ_Engine_Process();
    }
    /* Runs until nothing is left to do: a timer one (virtual) second ahead
     * fires only once the loop would otherwise sleep. */
    ZQ_RS runUntilIdle()
    {
        ZQ_Engine_ClockVirtual(TRUE);
        ZQ_Res_Handle end;
        EXPECT_EQ(ZQ_Engine_TimerCreate(1, 0, finishTimer, nullptr, &end), ZQ_RSNoError);
        return ZQ_Engine_Process();
    }
};

#endif
