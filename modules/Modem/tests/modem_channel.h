/* The fixture of the "SMS Modem" tests: the engine started from a
 * configuration as the host starts it, with the data-modem module and one
 * modem line "modem" on the pseudo-terminal of a simulated modem, behind
 * which a simulated SMS centre answers the data call; incidents and
 * completions recorded. */
#ifndef MODEM_CHANNEL_H
#define MODEM_CHANNEL_H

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
#include "zq_smsc_sim.h"
#include "zq_status.h"
#include "zq_timer.h"

namespace modemtest {

namespace fs = std::filesystem;

using sms_test::Alert;
using sms_test::alerts;
using sms_test::onAlert;

/* The data-modem module's alerts of the id. */
inline std::vector<Alert> modemAlerts(uint32_t id)
{
    return sms_test::moduleAlerts("Modem", id);
}

using sms_test::Outcomes;
using sms_test::recordsOf;
using sms_test::textMessage;

inline void finish(void *)
{
    ZQ_Engine_ProcessFinish();
}



using Items = std::vector<std::pair<uint32_t, std::string>>;

inline Items defaultItems()
{
    return {{0x40229000u, "modem"},  {0x4022C000u, "+491710760000"}, {0x4024D000u, "+4930123456"},
            {0x4024C000u, "UCP"},    {0x4024E000u, "8"},             {0x4024F000u, "0"},
            {0x40250000u, "1"},      {0x4024A000u, "0"}};
}

class ModemChannel : public ::testing::Test {
protected:
    ModemSim sim;
    SmscSim smsc;
    std::unique_ptr<PtyModem> pty;
    ZQ_Res_Handle channel{0, 0};
    bool channelOpen = false;
    Outcomes opened;
    fs::path dir, saved;
    bool running = false;
    ZQ_Res_Handle alertHandler{0, 0};

    void SetUp() override
    {
        static int serial = 0;
        saved = fs::current_path();
        dir = fs::temp_directory_path() / ("zq_modem_" + std::to_string(getpid()) + "_" + std::to_string(++serial));
        fs::remove_all(dir);
        fs::create_directories(dir / "mods");
        fs::create_symlink(ZQ_MODEM_MODULE_PATH, dir / "mods" / "zq_modem_mod.so");
        fs::current_path(dir);
        ZQ_Engine_HTTPAnyPort(TRUE);
        alerts().clear();
        sim.on("AT&FE0V1&D2", {"\r\nOK\r\n"});
        sim.on("AT+GMI;+GMM;+GCAP", {"\r\nACME\r\n\r\nD56\r\n\r\n+GCAP: +FCLASS\r\n", "\r\nOK\r\n"});
        sim.on("ATDT*", {"\r\nCONNECT 9600\r\n"}).connects();
        sim.dataPeer = [this](const std::string &bytes) { smsc.input(bytes); };
        /* Pieces of an answer come in reads of their own. */
        smsc.output = [this](const std::vector<std::string> &pieces) {
            for (size_t i = 0; i < pieces.size(); i++)
                sim.fromPeer(pieces[i], static_cast<int>(i) * 30);
        };
        smsc.hangUp = [this] { sim.remoteHangUp(); };
    }
    void TearDown() override
    {
        if (running) {
            if (channelOpen && recordsOf("Modem SMS") > 0)
                ZQ_Engine_SMSClose(channel);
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

    void start(int readTimeoutSecs = 10, int connectTimeoutSecs = 30)
    {
        pty = std::make_unique<PtyModem>(sim);
        ASSERT_TRUE(pty->ok());
        std::ofstream(dir / "qvl.cfg")
            << "<?xml version='1.0' encoding='UTF-8' ?>\n<configuration><engine>" << zqTestHttpXml()
            << "<modules><directory type='string' value='" << (dir / "mods").string()
            << "/'/></modules><modems><lines type='string' value='modem=" << pty->line()
            << "'/></modems><alerts><log_to_file type='bool' value='0'/><log_level type='int' value='1'/></alerts>"
               "</engine><module><modem><read_timeout_secs type='int' value='"
            << readTimeoutSecs << "'/><connect_timeout_secs type='int' value='" << connectTimeoutSecs
            << "'/></modem></module></configuration>\n";
        ASSERT_EQ(ZQ_Engine_PreProcess("qvl.cfg"), ZQ_RSNoError);
        running = true;
        ASSERT_EQ(ZQ_Engine_AlertHandlerAdd("modem test", 1, onAlert, &alertHandler), ZQ_RSNoError);
        ASSERT_EQ(pty->attach(), ZQ_RSNoError);
        runUntil(
            [] {
                uint32_t flags = 1;
                return ZQ_Engine_SMSProviderQuery("SMS Modem", &flags, nullptr, nullptr) == ZQ_RSNoError &&
                       flags == 0;
            },
            __LINE__);
    }

    void runUntil(const std::function<bool()> &done, int line = 0, int rounds = 500)
    {
        for (int i = 0; i < rounds && !done(); i++) {
            ZQ_Res_Handle end;
            ASSERT_EQ(ZQ_Engine_TimerCreate(0, 10000, finish, nullptr, &end), ZQ_RSNoError);
            ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
        }
        if (!done()) {
            ADD_FAILURE() << "waited in vain (line " << line << ")";
            throw std::runtime_error("waited in vain");
        }
    }
    /* Lets secs pass on the virtual clock once the line is quiet. */
    void silenceFor(int32_t secs)
    {
        ZQ_Engine_ClockVirtual(TRUE);
        ZQ_Res_Handle end;
        ASSERT_EQ(ZQ_Engine_TimerCreate(secs, 0, finish, nullptr, &end), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
    }

    ZQ_RS openCall(const Items &items = defaultItems())
    {
        std::vector<ZQ_Message_Item> list;
        for (const auto &it : items)
            list.push_back({it.first, static_cast<uint16_t>(it.second.size() + 1), it.second.c_str()});
        return ZQ_Engine_SMSOpen(u"alice", "SMS Modem", "alice-sms", static_cast<uint32_t>(list.size()), list.data(),
                                 &channel, Outcomes::op, &opened);
    }
    void open()
    {
        ASSERT_EQ(openCall(), ZQ_RSNoError);
        channelOpen = true;
        runUntil([&] { return opened.all.size() == 1; }, __LINE__);
        ASSERT_EQ(opened.all[0], ZQ_RSNoError);
    }
    ZQ_RS send(const ZQ_SMS_Message &m, Outcomes *out)
    {
        ZQ_SMS_Message copy = m;
        return ZQ_Engine_SMSSend(channel, u"bob", "bob-sms", &copy, Outcomes::op, out);
    }
    /* Whether the modem is free now (nobody holds or waits for it). */
    bool modemFree()
    {
        ZQ_Res_Handle h;
        if (ZQ_Engine_ModemGrab("modem", 0, &h, Outcomes::op, Outcomes::op, &probe) != ZQ_RSNoError)
            return false;
        ZQ_Engine_ModemRelease(h);
        return true;
    }
    /* The channel and its messages are gone and the modem is free. */
    void expectAllGone()
    {
        EXPECT_EQ(recordsOf("Modem SMS"), 0u);
        EXPECT_EQ(recordsOf("Modem SMS Message"), 0u);
        EXPECT_TRUE(modemFree());
    }

private:
    Outcomes probe;
};

}  // namespace modemtest

#endif
