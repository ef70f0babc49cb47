/* Shared fixture of the engine core tests: every component started, alerts
 * captured. */
#ifndef ENGINE_TEST_H
#define ENGINE_TEST_H

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

#include "zq_free_port.h"
#include "engine_internal.h"
#include "zq_http_server.h"
#include "zq_module.h"
#include "zq_process.h"
#include "zq_status.h"
#include "zq_timer.h"
#include "module_internal.h"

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

/* Test programs run side by side: unless a test program brings its own
 * configuration, the HTTP server is configured for a port that is free now
 * on the loopback address, so that no two programs fight over the default
 * (the fixture below has the server pass over it for a port of the
 * system's choice, which no other test can hold). */
inline void writeTestConfig(const char *path = "qvl.cfg")
{
    if (access(path, F_OK) == 0)
        return;
    std::ofstream(path) << "<?xml version='1.0' encoding='UTF-8' ?>\n<configuration><engine>" << zqTestHttpXml()
                        << "</engine></configuration>\n";
}

/* The components above the engine core. The fixture starts without them;
 * a test that needs one wires it in its SetUp before EngineTest::SetUp. The
 * routines the engine itself names are put back when the test ends. */
class CoreOnly {
public:
    CoreOnly()
    {
        for (const char *name : kLater) {
            ZQ_Engine_Component *c = _ZQ_Engine_ComponentFind(name);
            saved.push_back(*c);
            c->start = nullptr;
            c->stop = nullptr;
        }
        /* The engine's own connect steps of those components. */
        savedSteps = _ZQ_Engine_OwnSteps;
        _ZQ_Engine_OwnSteps.ruleCacheLoad = nullptr;
        _ZQ_Engine_OwnSteps.queueStartProcessing = nullptr;
    }
    ~CoreOnly()
    {
        for (const ZQ_Engine_Component &c : saved)
            *_ZQ_Engine_ComponentFind(c.name) = c;
        _ZQ_Engine_OwnSteps = savedSteps;
    }

private:
    static constexpr const char *kLater[] = {"Table", "Event",   "Device",  "Journal", "DNS",  "Tcp",  "SSL",  "User",
                                             "Contact", "Session", "Command", "Shared", "File", "HTTP", "Rule", "Queue"};
    std::vector<ZQ_Engine_Component> saved;
    ZQ_Engine_OwnSteps savedSteps;
};

class EngineTest : public ::testing::Test {
    CoreOnly coreOnly;

protected:
    void SetUp() override
    {
        capturedAlerts().clear();
        _ZQ_Engine_AlertRaiseSet(captureAlert);
        ZQ_Engine_ClockVirtual(FALSE);
        ZQ_Engine_HTTPAnyPort(TRUE); /* when a test starts the server: on a port no other test holds */
        writeTestConfig();
        ASSERT_EQ(_ZQ_Engine_LibStart("qvl.cfg"), ZQ_RSNoError);
    }
    void TearDown() override
    {
        EXPECT_EQ(_ZQ_Engine_LibStop(), ZQ_RSNoError);
        _ZQ_Engine_AlertRaiseSet(nullptr);
        ZQ_Engine_ClockVirtual(FALSE);
        ZQ_Engine_HTTPAnyPort(FALSE);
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
