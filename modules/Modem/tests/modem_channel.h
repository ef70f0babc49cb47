/* The fixture of the "SMS Modem" tests (sms_line_channel.h): the
 * data-modem module with one modem line "modem" on the pseudo-terminal of
 * a simulated modem, behind which a simulated SMS centre answers the data
 * call. */
#ifndef MODEM_CHANNEL_H
#define MODEM_CHANNEL_H

#include <string>
#include <utility>
#include <vector>

#include "sms_line_channel.h"
#include "zq_smsc_sim.h"

namespace modemtest {

using namespace sms_test;

using Items = std::vector<std::pair<uint32_t, std::string>>;

inline Items defaultItems()
{
    return {{0x40229000u, "modem"},  {0x4022C000u, "+491710760000"}, {0x4024D000u, "+4930123456"},
            {0x4024C000u, "UCP"},    {0x4024E000u, "8"},             {0x4024F000u, "0"},
            {0x40250000u, "1"},      {0x4024A000u, "0"}};
}

class ModemChannel : public sms_test::SmsLineChannel {
protected:
    ModemChannel() : SmsLineChannel("modem", "Modem", ZQ_MODEM_MODULE_PATH, "modem", "bob-sms") {}

    SmscSim smsc;
    std::unique_ptr<FakeLine> line2;
    ZQ_Res_Handle line2Handle{0, 0};

    void SetUp() override
    {
        SmsLineChannel::SetUp();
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
        if (line2) {
            ZQ_Engine_ModemDeregister(line2Handle);
            line2.reset();
        }
        SmsLineChannel::TearDown();
    }
    void closeChannel() override
    {
        if (channelOpen && recordsOf("Modem SMS") > 0)
            ZQ_Engine_SMSClose(channel);
    }

    /* A second line "line2" on the simulated modem, in-process: its modem
     * sees DTR, so a hang-up is answered. Registered until the test ends;
     * the items of a channel on it. */
    Items onLine2()
    {
        line2 = std::make_unique<FakeLine>(sim, "line2");
        EXPECT_EQ(ZQ_Engine_ModemRegister("line2", FakeLine::provider(), &line2Handle), ZQ_RSNoError);
        Items items = defaultItems();
        items[0].second = "line2";
        return items;
    }

    void start(int readTimeoutSecs = 10, int connectTimeoutSecs = 30)
    {
        startEngine("<modem><read_timeout_secs type='int' value='" + std::to_string(readTimeoutSecs) +
                        "'/><connect_timeout_secs type='int' value='" + std::to_string(connectTimeoutSecs) +
                        "'/></modem>",
                    [] {
                        uint32_t flags = 1;
                        return ZQ_Engine_SMSProviderQuery("SMS Modem", &flags, nullptr, nullptr) == ZQ_RSNoError &&
                               flags == 0;
                    },
                    __LINE__);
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
    /* Whether the modem is free now (nobody holds or waits for it). */
    bool modemFree() { return lineFree(); }
    /* Opens a channel whose centre stays silent and sends two messages:
     * the first in flight (its frame at the centre), the second queued. */
    void sendTwoToASilentCentre(Outcomes *first, Outcomes *second)
    {
        start();
        smsc.answers = {SmscAnswer::of(SmscAnswer::Silence)};
        open();
        ASSERT_EQ(send(textMessage("+491701234567", "first"), first), ZQ_RSNoError);
        ASSERT_EQ(send(textMessage("+491701234567", "second"), second), ZQ_RSNoError);
        runUntil([&] { return smsc.frames.size() == 1; }, __LINE__);
    }
    /* The channel and its messages are gone and the modem is free. */
    void expectAllGone()
    {
        EXPECT_EQ(recordsOf("Modem SMS"), 0u);
        EXPECT_EQ(recordsOf("Modem SMS Message"), 0u);
        EXPECT_TRUE(modemFree());
    }
};

}  // namespace modemtest

#endif
