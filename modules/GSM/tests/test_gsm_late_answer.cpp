/* A direct SMS (+CMT and its PDU) the phone writes while a send waits for
 * the answer to its PDU, and that answer never comes or comes 15 s late (a
 * slow network, past the read time-out of 10 s), on the simulated phone on
 * the virtual clock, under message service 0 and 1: the send is reported
 * timed out and the SMS is journalled once; under service 1 it is
 * acknowledged (AT+CNMA=0) once a probe's own answer brought the line back
 * in step, so that the phone goes on delivering: a second direct SMS is
 * journalled (and acknowledged) too. The late answer is taken for no later
 * command's: a second send that the phone refuses is reported refused. */
#include "gsm_channel.h"

namespace gsmtest {
namespace {

struct LateCase {
    const char *name;
    uint32_t service;
    int lateMs; /* when the answer to the PDU comes; 0: never */
};

class GsmCmtBeforeALateAnswer : public GsmChannel, public ::testing::WithParamInterface<LateCase> {};

/* The index of the first command from from on that is no probe of the
 * line ("ATS..." or "AT+GMI;..."), and whether a probe came before it. */
size_t afterProbes(const std::vector<std::string> &commands, size_t from, bool *probed)
{
    *probed = false;
    for (; from < commands.size(); from++) {
        const std::string &c = commands[from];
        if (c.compare(0, 3, "ATS") != 0 && c.compare(0, 7, "AT+GMI;") != 0)
            return from;
        *probed = true;
    }
    return from;
}

TEST_P(GsmCmtBeforeALateAnswer, TheSmsIsJournalledAndThePhoneGoesOnDelivering)
{
    const LateCase &c = GetParam();
    GsmPhoneCaps caps;
    if (c.service == 0)
        caps.csms = "(0)";
    start(caps);
    ZQ_Engine_ClockVirtual(TRUE);
    open();
    if (c.lateMs > 0)
        phone->sendReplies({"\r\n+CMGS: 12\r\n", GsmPhone::kOk}).dataDelay(c.lateMs);
    else
        phone->sendReplies({});
    /* 2 s after AT+CMGS (the PDU written behind its prompt), the phone
     * delivers an SMS. */
    bool asked = false, acked = false;
    ZQ_Time sentAt{0, 0}, ackedAt{0, 0};
    sim.heard = [&](const std::string &command) {
        if (!acked && command == "AT+CNMA=0") {
            acked = true;
            ZQ_Engine_ClockNow(&ackedAt);
        }
        if (!asked && command.compare(0, 8, "AT+CMGS=") == 0) {
            asked = true;
            ZQ_Engine_ClockNow(&sentAt);
            sim.unsolicitedLater(GsmPhone::cmtLine(kDeliverHowAreYou.pdu) + kDeliverHowAreYou.pdu + "\r\n", 2000);
        }
        return true;
    };
    const size_t before = sim.commands.size();
    Outcomes first;
    ASSERT_EQ(send(textMessage("+31641600986", "late"), &first), ZQ_RSNoError);
    const size_t acks = c.service == 1 ? 1 : 0;
    runUntil([&] { return first.all.size() == 1 && inbox.messages.size() == 1 && count("AT+CNMA=0") == acks &&
                          phoneFree(); },
             __LINE__, 20000);
    ASSERT_TRUE(asked);
    EXPECT_EQ(first.all, std::vector<ZQ_RS>{ZQ_RSTimedOut});
    ASSERT_EQ(inbox.messages.size(), 1u);
    EXPECT_EQ(inbox.messages[0].text, kDeliverHowAreYou.text);
    EXPECT_EQ(inbox.messages[0].from, kDeliverHowAreYou.from);
    EXPECT_EQ(sim.data.size(), 1u);
    if (c.service == 1) {
        /* The acknowledgement went out behind a probe whose own answer was
         * read, the late answer (if any) before it. */
        const size_t cmgs = static_cast<size_t>(
            std::find_if(sim.commands.begin() + static_cast<std::ptrdiff_t>(before), sim.commands.end(),
                         [](const std::string &s) { return s.compare(0, 8, "AT+CMGS=") == 0; }) -
            sim.commands.begin());
        bool probed = false;
        const size_t next = afterProbes(sim.commands, cmgs + 1, &probed);
        ASSERT_LT(next, sim.commands.size());
        EXPECT_EQ(sim.commands[next], "AT+CNMA=0");
        EXPECT_TRUE(probed) << "acknowledged with the line out of step";
        ZQ_Time waited;
        ZQ_Time_Diff(&ackedAt, &sentAt, &waited);
        EXPECT_GE(waited.secs, c.lateMs / 1000) << "acknowledged before the late answer came";
    }
    /* Once the late answer has come, the phone delivers another SMS. */
    runUntil([&] { return secondsSince(sentAt) >= c.lateMs / 1000 + 1; }, __LINE__, 20000);
    phone->deliver(kDeliverHelloHello);
    runUntil([&] { return inbox.messages.size() == 2 && count("AT+CNMA=0") == 2 * acks && phoneFree(); }, __LINE__,
             20000);
    EXPECT_EQ(inbox.messages[1].text, kDeliverHelloHello.text);
    EXPECT_EQ(alertsOf(404).size(), 2u);
    /* A second send the phone refuses: the late "+CMGS: 12" and its OK
     * answer none of its commands. */
    phone->sendReplies({"\r\n+CMS ERROR: 38\r\n"});
    Outcomes second;
    ASSERT_EQ(send(textMessage("+31641600986", "refused"), &second), ZQ_RSNoError);
    runUntil([&] { return second.all.size() == 1 && phoneFree(); }, __LINE__, 20000);
    runRounds(10);
    EXPECT_EQ(second.all, std::vector<ZQ_RS>{ZQ_RSDeviceError});
    EXPECT_EQ(sim.data.size(), 2u);
    EXPECT_EQ(inbox.messages.size(), 2u);
    EXPECT_EQ(count("AT+CNMA=0"), 2 * acks);
    EXPECT_TRUE(alertsOf(416).empty());
}

INSTANTIATE_TEST_SUITE_P(Answers, GsmCmtBeforeALateAnswer,
                         ::testing::Values(LateCase{"neverService0", 0, 0}, LateCase{"neverService1", 1, 0},
                                           LateCase{"fifteenSecondsLateService0", 0, 15000},
                                           LateCase{"fifteenSecondsLateService1", 1, 15000}),
                         [](const ::testing::TestParamInfo<LateCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace gsmtest
