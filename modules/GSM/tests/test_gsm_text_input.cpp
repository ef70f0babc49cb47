/* The host stops (a restart, a crash, a power cut) while a send waits for
 * the phone's "> " prompt, and the phone gives it after: the phone then
 * waits for the text of a PDU, and whatever the next start writes is that
 * text until an ESC ends it. On the simulated phone, over a new engine on
 * the virtual clock: the next start sets the phone up at the first try, reads
 * the SMS it stored meanwhile and sends; so it does a phone that lost the
 * AT+CMGS and is in command mode, where the ESC is no command. Also on a
 * phone that refuses the probes of its line (it takes at most six commands
 * on a line). */
#include "gsm_channel.h"

namespace gsmtest {
namespace {

struct LeftCase {
    const char *name;
    bool textInput;     /* the phone took the AT+CMGS; else it lost it */
    size_t maxCommands; /* 0: any number on a line */
};

class GsmLeftInTextInput : public GsmChannel, public ::testing::WithParamInterface<LeftCase> {
protected:
    /* The host stops as it does at a restart (its channels closed, its
     * engine stopped) and a new one starts on the same phone. */
    void restart()
    {
        closeChannel();
        channelOpen = false;
        ZQ_Engine_ProcessShutdown();
        ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
        pty->hangUp();
        ZQ_Engine_AlertHandlerRemove(alertHandler);
        running = false;
        ASSERT_EQ(ZQ_Engine_PostProcess(), ZQ_RSNoError);
        pty.reset();
        startEngine("<sms><gsm><read_timeout_secs type='int' value='10'/></gsm></sms>", [] {
            const char *names[8];
            uint32_t n = 0;
            ZQ_Engine_SMSProviders(8, &n, names);
            return n == 1;
        });
    }
};

TEST_P(GsmLeftInTextInput, TheNextStartSetsThePhoneUpAndReadsIt)
{
    const LeftCase &c = GetParam();
    start();
    sim.maxCommands = c.maxCommands;
    ZQ_Engine_ClockVirtual(TRUE);
    open();
    /* The send's AT+CMGS: taken into the phone's text input, its prompt
     * not given before the host stops; or lost. */
    if (c.textInput)
        sim.on("AT+CMGS=*", {}).afterCtrlZ({"\r\n+CMGS: 12\r\n", GsmPhone::kOk});
    else
        sim.heard = [](const std::string &command) { return command.compare(0, 8, "AT+CMGS=") != 0; };
    Outcomes first;
    ASSERT_EQ(send(textMessage("+31641600986", "before"), &first), ZQ_RSNoError);
    runUntil([&] {
        return std::any_of(sim.commands.begin(), sim.commands.end(),
                           [](const std::string &command) { return command.compare(0, 8, "AT+CMGS=") == 0; });
    }, __LINE__);
    ASSERT_NO_FATAL_FAILURE(restart());
    /* Meanwhile the phone stored an SMS; it prompts for the text of every
     * later send. */
    sim.heard = nullptr;
    phone->sendReplies({"\r\n+CMGS: 13\r\n", GsmPhone::kOk});
    ASSERT_NE(phone->arrive(kDeliverHowAreYou), 0u);
    ZQ_Engine_ClockVirtual(TRUE);
    ZQ_Time began;
    ZQ_Engine_ClockNow(&began);
    opened.all.clear();
    ASSERT_NO_FATAL_FAILURE(openAndReceive(
        __LINE__, [&] { return inbox.messages.size() == 1 && phone->stored("SM").empty() && phoneFree(); }));
    EXPECT_LT(secondsSince(began), 60);
    EXPECT_EQ(opened.all, std::vector<ZQ_RS>{ZQ_RSNoError});
    EXPECT_TRUE(kept("SM 1", kDeliverHowAreYou));
    EXPECT_EQ(sim.escapes, c.textInput ? 1 : 0);
    EXPECT_TRUE(sim.data.empty()) << "taken as the text of a PDU: " << sim.data[0];
    EXPECT_EQ(count("AT&FE0V1&D2"), 2u) << "set up at the first try";
    EXPECT_TRUE(moduleAlerts("Modem", 413).empty());
    EXPECT_TRUE(moduleAlerts("Modem", 425).empty());
    EXPECT_TRUE(alertsOf(402).empty());
    /* And a send goes out, its PDU the only text the phone took. */
    Outcomes second;
    ASSERT_EQ(send(textMessage("+31641600986", "after"), &second), ZQ_RSNoError);
    runUntil([&] { return second.all.size() == 1 && phoneFree(); }, __LINE__, 20000);
    EXPECT_EQ(second.all, std::vector<ZQ_RS>{ZQ_RSNoError});
    ASSERT_EQ(sim.data.size(), 1u);
    EXPECT_EQ(sim.data[0].find_first_not_of("0123456789ABCDEF"), std::string::npos) << sim.data[0];
}

INSTANTIATE_TEST_SUITE_P(Phones, GsmLeftInTextInput,
                         ::testing::Values(LeftCase{"leftInTextInput", true, 0},
                                           LeftCase{"inCommandMode", false, 0},
                                           LeftCase{"leftInTextInputRefusingProbes", true, 6},
                                           LeftCase{"inCommandModeRefusingProbes", false, 6}),
                         [](const ::testing::TestParamInfo<LeftCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace gsmtest
