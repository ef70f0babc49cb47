/* The engine's own connect step and the stop of all components. */
#include <stdio.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "engine_test.h"
#include "zq_facade.h"
#include "zq_module.h"
#include "module_internal.h"

namespace {

// A file that cannot be opened gives an empty string, and the failing connect test relies on this
// to show that nothing was written.
std::string ReadFile(const char *path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::vector<std::string> calls;
ZQ_RS failAt = ZQ_RSNoError;
std::string failStep;

template <const char *Name>
ZQ_RS step()
{
    calls.push_back(Name);
    // Logs the name before deciding the result, so a failing step appears in calls too. The names
    // are compared as text.
    return failStep == Name ? failAt : ZQ_RSNoError;
}

// Named arrays are needed because a string literal cannot be a template argument.
constexpr char kAccounts[] = "accounts", kRules[] = "rules", kQueues[] = "queues", kMonitor[] = "monitor",
               kSessions[] = "sessions";

class EngineOwnModule : public ::testing::Test {
protected:
    void SetUp() override
    {
        /* The configuration starts from its defaults, so the HTTP server
         * would listen on the default port, which another program may hold:
         * these tests run without it. */
        ZQ_Engine_Component *http = _ZQ_Engine_ComponentFind("HTTP");
        savedHttp = *http;
        http->start = nullptr;
        http->stop = nullptr;
        // A file left by an earlier run would change the defaults and could pass for one written
        // by this test.
        remove("qvl.cfg");
        calls.clear();
        failStep.clear();
        _ZQ_Engine_AlertRaiseSet(captureAlert);
        savedSteps = _ZQ_Engine_OwnSteps;
        // The steps are replaced before the engine starts, and the real ones are kept for
        // TearDown.
        _ZQ_Engine_OwnSteps = {step<kAccounts>, step<kRules>, step<kQueues>, step<kMonitor>, step<kSessions>};
        ASSERT_EQ(_ZQ_Engine_LibStart("qvl.cfg"), ZQ_RSNoError);
    }
    void TearDown() override
    {
        // Stops the engine while the replaced steps and the disabled HTTP component are still in
        // place, then restores them.
        _ZQ_Engine_LibStop();
        _ZQ_Engine_OwnSteps = savedSteps;
        _ZQ_Engine_AlertRaiseSet(nullptr);
        *_ZQ_Engine_ComponentFind("HTTP") = savedHttp;
    }
    ZQ_Engine_Component savedHttp{};
    ZQ_Engine_OwnSteps savedSteps{};
};

TEST_F(EngineOwnModule, ConnectRunsTheServicesInOrderThenWritesTheConfiguration)
{
    ZQ_Res_Handle h{0, 0};
    EXPECT_EQ(ZQ_Engine_Connect(&h), ZQ_RSNoError);
    // The fifth step, "sessions", is not part of the connect. It runs when the module is stopped.
    EXPECT_EQ(calls, (std::vector<std::string>{"accounts", "rules", "queues", "monitor"}));
    EXPECT_NE(ReadFile("qvl.cfg").find("<listen_port type='int' value='8080'/>"), std::string::npos);
    EXPECT_EQ(ZQ_Engine_Stop(&h), ZQ_RSNoError);
    EXPECT_EQ(calls.back(), "sessions");
}

TEST_F(EngineOwnModule, AFailingServiceEndsTheConnect)
{
    failStep = kRules;
    failAt = ZQ_RSDeviceError;
    ZQ_Res_Handle h{0, 0};
    EXPECT_EQ(ZQ_Engine_Connect(&h), ZQ_RSDeviceError);
    // "rules" logs itself and then fails, so "queues" and "monitor" are not reached.
    EXPECT_EQ(calls, (std::vector<std::string>{"accounts", "rules"}));
    EXPECT_EQ(ReadFile("qvl.cfg"), "");  // not written
}

ZQ_RS failingStop()
{
    return ZQ_RSDeviceError;
}

TEST_F(EngineOwnModule, AFailingComponentStopDoesNotSkipTheOthers)
{
    ZQ_Engine_Component *signal = _ZQ_Engine_ComponentFind("Signal");
    ASSERT_NE(signal, nullptr);
    ZQ_RS (*realStop)(void) = signal->stop;
    signal->stop = failingStop;
    // Differs from the default 8080, so finding 8081 in the file proves that this stop wrote it.
    ZQ_Engine_ConfigSetInt("/engine/http/listen_port", 8081);
    // The first failure is returned even though the remaining components are still stopped.
    EXPECT_EQ(_ZQ_Engine_LibStop(), ZQ_RSDeviceError);
    signal->stop = realStop;
    /* The components after it stopped: the configuration was written and
     * its store released. */
    EXPECT_NE(ReadFile("qvl.cfg").find("<listen_port type='int' value='8081'/>"), std::string::npos);
    EXPECT_EQ(ZQ_Engine_ConfigSafe(nullptr), ZQ_RSNotInitialized);
    // The replacement did no work, so the real stop is made up for here.
    EXPECT_EQ(realStop(), ZQ_RSNoError);
}

}  // namespace
