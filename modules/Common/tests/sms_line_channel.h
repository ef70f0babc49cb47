/* The fixture the channel tests of the SMS providers on a modem line (the
 * GSM module's "SMS GSM", the data-modem module's "SMS Modem") build on:
 * the engine started from a configuration as the host starts it, with the
 * provider's module from its directory and one modem line on the
 * pseudo-terminal of a simulated modem; alerts and completions recorded.
 * The provider's fixture opens its channels and says how it closes one. */
#ifndef SMS_LINE_CHANNEL_H
#define SMS_LINE_CHANNEL_H

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "zq_alert.h"
#include "zq_free_port.h"
#include "zq_http_server.h"
#include "zq_modem.h"
#include "zq_modem_sim.h"
#include "zq_process.h"
#include "zq_res.h"
#include "zq_sms.h"
#include "zq_sms_provider.h"
#include "zq_sms_test.h"
#include "zq_status.h"
#include "zq_timer.h"

namespace sms_test {

namespace fs = std::filesystem;

/* Ends one round of the dispatcher. */
inline void finish(void *)
{
    ZQ_Engine_ProcessFinish();
}

class SmsLineChannel : public ::testing::Test {
protected:
    /* The module named name (zq_<name>_mod.so, found at modulePath, its
     * module word word) with the modem line lineName; sends come from bob
     * at sender. */
    SmsLineChannel(const char *name, const char *word, const char *modulePath, const char *lineName,
                   const char *sender)
        : name_(name), word_(word), modulePath_(modulePath), lineName_(lineName), sender_(sender)
    {
    }

    ModemSim sim;
    std::unique_ptr<PtyModem> pty;
    ZQ_Res_Handle channel{0, 0};
    bool channelOpen = false;
    Outcomes opened;
    fs::path dir, saved;
    /* The alert log as the engine is started with it: none, or (true) a
     * log file in the test's directory. */
    bool logToFile = false;
    bool running = false;
    ZQ_Res_Handle alertHandler{0, 0};

    void SetUp() override
    {
        static int serial = 0;
        saved = fs::current_path();
        dir = fs::temp_directory_path() /
              ("zq_" + name_ + "_" + std::to_string(getpid()) + "_" + std::to_string(++serial));
        fs::remove_all(dir);
        fs::create_directories(dir / "mods");
        fs::create_symlink(modulePath_, dir / "mods" / ("zq_" + name_ + "_mod.so"));
        fs::current_path(dir);
        ZQ_Engine_HTTPAnyPort(TRUE);
        alerts().clear();
    }
    void TearDown() override
    {
        if (running) {
            closeChannel();
            ZQ_Engine_ProcessShutdown();
            EXPECT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
            if (pty)
                pty->hangUp();
            ZQ_Engine_AlertHandlerRemove(alertHandler);
            EXPECT_EQ(ZQ_Engine_PostProcess(), ZQ_RSNoError);
        }
        ZQ_Engine_ClockVirtual(FALSE);
        ZQ_Engine_HTTPAnyPort(FALSE);
        pty.reset();
        fs::current_path(saved);
        fs::remove_all(dir);
    }
    /* The open channel, if any, at the end of a test that still runs. */
    virtual void closeChannel() = 0;

    /* Starts the engine with the line on a new pseudo-terminal and the
     * module's configuration moduleXml (what goes into <module>), and runs
     * until ready holds. */
    void startEngine(const std::string &moduleXml, const std::function<bool()> &ready, int line = 0)
    {
        pty = std::make_unique<PtyModem>(sim);
        pty->readerHere = true;
        ASSERT_TRUE(pty->ok());
        std::ofstream(dir / "qvl.cfg")
            << "<?xml version='1.0' encoding='UTF-8' ?>\n<configuration><engine>" << zqTestHttpXml()
            << "<modules><directory type='string' value='" << (dir / "mods").string()
            << "/'/></modules><modems><lines type='string' value='" << lineName_ << "=" << pty->line()
            << "'/></modems><alerts><log_to_file type='bool' value='" << (logToFile ? 1 : 0)
            << "'/><log_level type='int' value='1'/></alerts>"
               "</engine><module>"
            << moduleXml << "</module></configuration>\n";
        ASSERT_EQ(ZQ_Engine_PreProcess("qvl.cfg"), ZQ_RSNoError);
        running = true;
        ASSERT_EQ(ZQ_Engine_AlertHandlerAdd((name_ + " test").c_str(), 1, onAlert, &alertHandler), ZQ_RSNoError);
        ASSERT_EQ(pty->attach(), ZQ_RSNoError);
        runUntil(ready, line);
    }

    /* Runs the dispatcher on the real clock until the predicate holds (the
     * descriptors wake it; each round ends after 10 ms); line names the
     * caller when it waits in vain. */
    void runUntil(const std::function<bool()> &done, int line = 0, int rounds = 500)
    {
        for (int i = 0; i < rounds && !done(); i++) {
            ZQ_Res_Handle end;
            ASSERT_EQ(ZQ_Engine_TimerCreate(0, 10000, finish, nullptr, &end), ZQ_RSNoError);
            ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
        }
        if (!done()) {
            ADD_FAILURE() << "waited in vain (line " << line << ")";
            throw std::runtime_error("waited in vain"); /* ends the test */
        }
    }
    void runRounds(int rounds)
    {
        for (int i = 0; i < rounds; i++) {
            ZQ_Res_Handle end;
            ASSERT_EQ(ZQ_Engine_TimerCreate(0, 10000, finish, nullptr, &end), ZQ_RSNoError);
            ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
        }
    }
    /* Lets secs pass on the virtual clock: only once the line has fallen
     * silent, since the clock jumps whenever nothing is ready. The clock
     * stays virtual afterwards; it runs no faster than the real one while
     * the phone works on an answer the module waits for. */
    void silenceFor(int32_t secs)
    {
        ZQ_Engine_ClockVirtual(TRUE);
        ZQ_Res_Handle end;
        ASSERT_EQ(ZQ_Engine_TimerCreate(secs, 0, finish, nullptr, &end), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
    }

    /* Sends a copy of m from bob on the channel. */
    ZQ_RS send(const ZQ_SMS_Message &m, Outcomes *out)
    {
        ZQ_SMS_Message copy = m;
        return ZQ_Engine_SMSSend(channel, u"bob", sender_, &copy, Outcomes::op, out);
    }
    /* Whether the line (the fixture's, or the one named) is free now
     * (nobody holds or waits for it). */
    bool lineFree(const char *name = nullptr)
    {
        ZQ_Res_Handle h;
        if (ZQ_Engine_ModemGrab(name != nullptr ? name : lineName_, 0, &h, Outcomes::op, Outcomes::op, &probe_) !=
            ZQ_RSNoError)
            return false;
        ZQ_Engine_ModemRelease(h);
        return true;
    }

    /* The module's alerts of the id. */
    std::vector<Alert> alertsOf(uint32_t id) const { return moduleAlerts(word_, id); }

private:
    std::string name_;
    const char *word_;
    const char *modulePath_;
    const char *lineName_;
    const char *sender_;
    Outcomes probe_;
};

}  // namespace sms_test

#endif
