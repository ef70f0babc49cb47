/* The fixture of the GSM channel tests: the engine started from a
 * configuration as the host starts it, with the GSM module from its
 * directory and one modem line "phone" on the pseudo-terminal of a
 * simulated GSM phone; alerts and completions recorded. */
#ifndef GSM_CHANNEL_H
#define GSM_CHANNEL_H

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
#include "zq_modem_sim_gsm.h"
#include "zq_process.h"
#include "zq_res.h"
#include "zq_sms.h"
#include "zq_sms_provider.h"
#include "zq_sms_test.h"
#include "zq_status.h"
#include "zq_timer.h"

namespace gsmtest {

namespace fs = std::filesystem;

using sms_test::Alert;
using sms_test::alerts;
using sms_test::onAlert;

/* The GSM module's alerts of the id. */
inline std::vector<Alert> gsmAlerts(uint32_t id)
{
    return sms_test::moduleAlerts("GSM", id);
}

using sms_test::Outcomes;
using sms_test::recordsOf;
using sms_test::textMessage;

struct Received {
    std::string from;
    std::u16string text;
    int32_t time;
};
struct Inbox {
    std::vector<Received> messages;
    int ended = 0; /* times the channel said nothing more comes */
    static void on(void *tag, ZQ_SMS_Message *sms)
    {
        if (sms == nullptr) {
            static_cast<Inbox *>(tag)->ended++;
            return;
        }
        ZQ_WCHAR buff[200];
        uint32_t used = 0;
        ZQ_SMS_WTextGet(sms, 200, buff, &used);
        static_cast<Inbox *>(tag)->messages.push_back({sms->address, std::u16string(buff, used), sms->timestamp.secs});
    }
};

inline void finish(void *)
{
    ZQ_Engine_ProcessFinish();
}


class GsmChannel : public ::testing::Test {
protected:
    ModemSim sim;
    std::unique_ptr<GsmPhone> phone;
    std::unique_ptr<PtyModem> pty;
    ZQ_Res_Handle channel{0, 0};
    bool channelOpen = false;
    Outcomes opened;
    Inbox inbox;
    fs::path dir, saved;
    bool running = false;
    ZQ_Res_Handle alertHandler{0, 0};

    void SetUp() override
    {
        static int serial = 0;
        saved = fs::current_path();
        dir = fs::temp_directory_path() / ("zq_gsm_" + std::to_string(getpid()) + "_" + std::to_string(++serial));
        fs::remove_all(dir);
        fs::create_directories(dir / "mods");
        fs::create_symlink(ZQ_GSM_MODULE_PATH, dir / "mods" / "zq_gsm_mod.so");
        fs::current_path(dir);
        ZQ_Engine_HTTPAnyPort(TRUE);
        alerts().clear();
    }
    void TearDown() override
    {
        if (running) {
            if (channelOpen) {
                EXPECT_EQ(ZQ_Engine_SMSClose(channel), ZQ_RSNoError);
            }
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

    /* Starts the engine with a phone of those capabilities on the line. */
    void start(const GsmPhoneCaps &caps = GsmPhoneCaps(), int readTimeoutSecs = 10)
    {
        phone = std::make_unique<GsmPhone>(sim, caps);
        pty = std::make_unique<PtyModem>(sim);
        ASSERT_TRUE(pty->ok());
        std::ofstream(dir / "qvl.cfg")
            << "<?xml version='1.0' encoding='UTF-8' ?>\n<configuration><engine>" << zqTestHttpXml()
            << "<modules><directory type='string' value='" << (dir / "mods").string()
            << "/'/></modules><modems><lines type='string' value='phone=" << pty->line()
            << "'/></modems><alerts><log_to_file type='bool' value='0'/><log_level type='int' value='1'/></alerts>"
               "</engine><module><sms><gsm><read_timeout_secs type='int' value='"
            << readTimeoutSecs << "'/></gsm></sms></module></configuration>\n";
        ASSERT_EQ(ZQ_Engine_PreProcess("qvl.cfg"), ZQ_RSNoError);
        running = true;
        ASSERT_EQ(ZQ_Engine_AlertHandlerAdd("gsm test", 1, onAlert, &alertHandler), ZQ_RSNoError);
        ASSERT_EQ(pty->attach(), ZQ_RSNoError);
        runUntil([] {
            const char *names[8];
            uint32_t n = 0;
            ZQ_Engine_SMSProviders(8, &n, names);
            return n == 1;
        });
    }

    /* Runs the dispatcher on the real clock until the predicate holds (the
     * descriptors wake it; each round ends after 10 ms). */
    void runUntil(const std::function<bool()> &done, int rounds = 500, int line = 0)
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
    /* Lets secs pass on the virtual clock: only once the phone has fallen
     * silent, since the clock jumps whenever nothing is ready. */
    void silenceFor(int32_t secs)
    {
        ZQ_Engine_ClockVirtual(TRUE);
        ZQ_Res_Handle end;
        ASSERT_EQ(ZQ_Engine_TimerCreate(secs, 0, finish, nullptr, &end), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
    }

    /* Opens a channel on "phone"; returns what the open call said. */
    ZQ_RS openCall(const char *modem = "phone", const char *smsc = nullptr)
    {
        std::vector<ZQ_Message_Item> items;
        if (modem != nullptr)
            items.push_back({0x40229000u, static_cast<uint16_t>(strlen(modem) + 1), modem});
        if (smsc != nullptr)
            items.push_back({0x4022C000u, static_cast<uint16_t>(strlen(smsc) + 1), smsc});
        return ZQ_Engine_SMSOpen(u"alice", "SMS GSM", "+4915112345678", static_cast<uint32_t>(items.size()),
                                 items.data(), &channel, Outcomes::op, &opened);
    }
    /* Opens, waits for the set-up and asks for received messages. */
    void open(const char *smsc = nullptr)
    {
        ASSERT_EQ(openCall("phone", smsc), ZQ_RSNoError);
        runUntil([&] { return opened.all.size() == 1; });
        ASSERT_EQ(opened.all[0], ZQ_RSNoError);
        channelOpen = true;
        ASSERT_EQ(ZQ_Engine_SMSReceive(channel, Inbox::on, &inbox), ZQ_RSNoError);
    }
    /* Whether the phone is free now (nobody holds or waits for it). */
    bool phoneFree()
    {
        ZQ_Res_Handle h;
        if (ZQ_Engine_ModemGrab("phone", 0, &h, Outcomes::op, Outcomes::op, &probe) != ZQ_RSNoError)
            return false;
        ZQ_Engine_ModemRelease(h);
        return true;
    }
    ZQ_RS send(const ZQ_SMS_Message &m, Outcomes *out)
    {
        ZQ_SMS_Message copy = m;
        return ZQ_Engine_SMSSend(channel, u"bob", "+4915100000001", &copy, Outcomes::op, out);
    }
    size_t count(const std::string &command) const
    {
        size_t n = 0;
        for (const std::string &c : sim.commands)
            n += c == command;
        return n;
    }

private:
    Outcomes probe;
};

}  // namespace gsmtest

#endif
