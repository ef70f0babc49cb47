/* Power events from systemd-logind: a private dbus-daemon started by the
 * test carries the PrepareForSleep signal of a fake logind (a python3-dbus
 * program that owns org.freedesktop.login1) to the engine. */
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine_test.h"
#include "peer_process.h"
#include "power_internal.h"
#include "session_internal.h"
#include "zq_alert.h"
#include "zq_io.h"
#include "zq_session.h"

namespace {

namespace fs = std::filesystem;

// Filled by onPower while the dispatcher runs and cleared in SetUp before the engine starts, so a
// test sees only its own notifications.
std::vector<uint32_t> notified;

void onPower(void *, uint32_t type)
{
    notified.push_back(type);
}

// Counts instead of looking up, so that a test can assert both that an alert is absent and that it
// was not repeated. Each comparison adds 0 or 1.
size_t alertCount(uint32_t id)
{
    size_t n = 0;
    for (const CapturedAlert &a : capturedAlerts())
        n += a.module == "Process" && a.id == id;
    return n;
}

class PowerTest : public EngineTest {
protected:
    std::string dir;
    std::string address;
    // Read by SetUp, so a derived fixture has to change it before it calls PowerTest::SetUp.
    bool withBus = true;
    std::unique_ptr<PeerProcess> daemon, logind;

    void SetUp() override
    {
        // mkdtemp replaces the X's in place, which needs a writable array and not a string
        // literal.
        char name[] = "/tmp/zq_power_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        address = "unix:path=" + dir + "/bus";
        if (withBus) {
            // The temporary stream closes at the end of the statement, so the file is complete
            // before dbus-daemon reads it. The policy lets any client own any name, which the fake
            // logind needs to own org.freedesktop.login1.
            std::ofstream(dir + "/bus.conf") << "<busconfig><type>custom</type><listen>" << address
                                             << "</listen><auth>EXTERNAL</auth><policy context='default'>"
                                                "<allow send_destination='*' eavesdrop='true'/>"
                                                "<allow eavesdrop='true'/><allow own='*'/></policy></busconfig>\n";
            daemon = std::make_unique<PeerProcess>(std::vector<std::string>{
                "dbus-daemon", "--config-file=" + dir + "/bus.conf", "--nofork", "--print-address"});
            const std::string printed = daemon->readLine();
            // A prefix test: the daemon may print more after the address, such as ",guid=...".
            ASSERT_EQ(printed.rfind(address, 0), 0u) << "dbus-daemon (package dbus-daemon) did not start: " << printed;
            /* Debian's python3-dbus belongs to Debian's python3. */
            logind = std::make_unique<PeerProcess>(std::vector<std::string>{
                "/usr/bin/python3", std::string(ZQ_TEST_DATA_DIR) + "/fake_logind.py", address});
            ASSERT_EQ(logind->readLine(), "ready") << "the fake logind (package python3-dbus) did not start";
        }
        std::ofstream("qvl.cfg") << "<?xml version='1.0' encoding='UTF-8' ?>\n<configuration><engine>"
                                 << zqTestHttpXml() << "<power><bus_address type='string' value='" << address
                                 << "'/></power></engine></configuration>\n";
        // The lambda drops the argument that a component start receives, since the session
        // library's start takes none. Both steps are set before EngineTest::SetUp starts the
        // engine.
        _ZQ_Engine_ComponentFind("Session")->start = [](const char *) { return _ZQ_Engine_SessionLibStart(); };
        _ZQ_Engine_ComponentFind("Session")->stop = _ZQ_Engine_SessionLibStop;
        notified.clear();
        EngineTest::SetUp();
        ASSERT_EQ(ZQ_Engine_SuspendRegister(7, onPower, nullptr), ZQ_RSNoError);
    }
    void TearDown() override
    {
        // Undoes SetUp backwards: the callback goes while the engine still runs, the engine stops
        // before its bus does, and the directory with the socket goes last.
        ZQ_Engine_SuspendDeregister(onPower);
        EngineTest::TearDown();
        unlink("qvl.cfg");
        logind.reset();
        daemon.reset();
        fs::remove_all(dir);
    }
    /* Runs the dispatcher on the real clock until the predicate holds (the
     * bus is a real peer), at most about ten seconds. */
    void runUntil(const std::function<bool()> &done)
    {
        // The predicate is looked at only between passes. Each pass gets a fresh timer that ends
        // the loop, so a silent bus cannot block beyond the deadline. A failed ASSERT leaves this
        // function only, and the calling test goes on.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (!done() && std::chrono::steady_clock::now() < deadline) {
            ZQ_Res_Handle end;
            ZQ_Engine_ClockVirtual(FALSE);
            ASSERT_EQ(ZQ_Engine_TimerCreate(0, 10000, finishTimer, nullptr, &end), ZQ_RSNoError);
            ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
        }
        ASSERT_TRUE(done());
    }
    void logindSays(const char *word)
    {
        logind->write(std::string(word) + "\n");
        // Waiting for "sent" keeps successive words in order. The engine may not have read the
        // signal yet, so callers follow up with runUntil.
        ASSERT_EQ(logind->readLine(), "sent");
    }
    static bool exists(ZQ_Res_Handle session)
    {
        return ZQ_Engine_SessionInfo(session, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) ==
               ZQ_RSNoError;
    }
};

TEST_F(PowerTest, SleepIsASuspendThatEndsTheSessionsAndWakingAResume)
{
    // A bus keeps no signals for clients that subscribe later, so nothing may be sent before the
    // engine is watching.
    runUntil([] { return _ZQ_Engine_PowerWatched() == TRUE; });
    EXPECT_EQ(alertCount(83), 0u);
    ZQ_Res_Handle session;
    const char *id = nullptr;
    ASSERT_EQ(ZQ_Engine_SessionCreate(nullptr, 300, 0, &session, &id), ZQ_RSNoError);

    logindSays("sleep");
    runUntil([] { return !notified.empty(); });
    EXPECT_EQ(notified, std::vector<uint32_t>{ZQ_ENGINE_SUSPEND_SUSPEND});
    EXPECT_EQ(alertCount(81), 1u);
    EXPECT_FALSE(exists(session)) << "sessions end as the machine goes to sleep";

    logindSays("wake");
    runUntil([] { return alertCount(82) == 1; });
    EXPECT_EQ(notified.size(), 1u) << "a resume notifies nobody";
    EXPECT_EQ(alertCount(81), 1u);
}

TEST_F(PowerTest, SignalFromAnotherSenderOrOfAnotherShapeIsIgnored)
{
    runUntil([] { return _ZQ_Engine_PowerWatched() == TRUE; });
    ZQ_Res_Handle session;
    ASSERT_EQ(ZQ_Engine_SessionCreate(nullptr, 300, 0, &session, nullptr), ZQ_RSNoError);
    /* The bus routes these before logind's wake. */
    logindSays("impostor");
    logindSays("odd");
    logindSays("wake");
    // The wake serves as a fence: once its alert is there, the two signals sent earlier have been
    // through the dispatcher, and the absence of alert 81 means they were ignored, not late.
    runUntil([] { return alertCount(82) == 1; });
    EXPECT_EQ(alertCount(81), 0u);
    EXPECT_TRUE(notified.empty());
    EXPECT_TRUE(exists(session));
}

TEST_F(PowerTest, BusThatGoesAwayIsSaidOnce)
{
    runUntil([] { return _ZQ_Engine_PowerWatched() == TRUE; });
    logind.reset();
    daemon.reset();
    runUntil([] { return alertCount(83) == 1; });
    EXPECT_FALSE(_ZQ_Engine_PowerWatched());
    const CapturedAlert *a = findAlert("Process", 83);
    ASSERT_EQ(a->params.size(), 1u);
    EXPECT_EQ(a->params[0].rfind("the bus: ", 0), 0u) << a->params[0];
    /* The engine runs on. */
    ZQ_Res_Handle session;
    EXPECT_EQ(ZQ_Engine_SessionCreate(nullptr, 300, 0, &session, nullptr), ZQ_RSNoError);
    // Runs the loop again after the loss, to show that the alert is not raised a second time.
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(alertCount(83), 1u);
}

class PowerNoBusTest : public PowerTest {
protected:
    void SetUp() override
    {
        // Has to come before the base SetUp. The configuration still names the address, but no
        // daemon creates the socket there, so the connection fails with "No such file or
        // directory".
        withBus = false;
        PowerTest::SetUp();
    }
};

TEST_F(PowerNoBusTest, EngineStartsAndSaysOnceThatPowerEventsAreNotWatched)
{
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_FALSE(_ZQ_Engine_PowerWatched());
    ASSERT_EQ(alertCount(83), 1u);
    const CapturedAlert *a = findAlert("Process", 83);
    EXPECT_EQ(a->level, 2);
    ASSERT_EQ(a->params.size(), 1u);
    EXPECT_EQ(a->params[0], address + ": No such file or directory");
    // Widens byte by byte, which is right only for ASCII; the address and the error text are both
    // ASCII.
    const std::u16string reason(a->params[0].begin(), a->params[0].end());
    const ZQ_WCHAR *params[] = {reason.c_str()};
    ZQ_WCHAR text[256];
    ASSERT_EQ(ZQ_Engine_AlertFormat(83, 1, params, 256, text), ZQ_RSNoError);
    EXPECT_EQ(std::u16string(text), u"power events are not watched; " + reason);
}

}  // namespace
