/* "SMS Modem" as the engine loads it: dialling the SMS centre through a
 * simulated modem on a pseudo-terminal, UCP operation 51 frames checked
 * field by field against the layout and with the system's UCP reader,
 * every kind of answer of the centre, dial failures and lost calls, and
 * nothing held or left behind afterwards. */
#include <algorithm>

#include "modem_channel.h"
#include "sms_frame_check.h"
#include "zq_ucp.h"

namespace modemtest {
namespace {

/* Over a pseudo-terminal the modem cannot see DTR drop: a hang-up waits
 * for the manager's hang-up limit; the simulated modem is then put back
 * into command mode by hand. */
void hungUp(ModemSim &sim)
{
    sim.online = false;
}

TEST_F(ModemChannel, SendsOneFrameTheCentreAcknowledges)
{
    start();
    open();
    EXPECT_EQ(alertsOf(412).size(), 1u);
    EXPECT_EQ(alertsOf(412)[0].params, (std::vector<std::string>{"modem", "ACME", "D56"}));
    ASSERT_FALSE(sim.commands.empty());
    EXPECT_EQ(sim.commands.back().compare(0, 4, "ATDT"), 0);
    EXPECT_NE(sim.commands.back().find("491710760000"), std::string::npos) << sim.commands.back();

    Outcomes sent;
    ASSERT_EQ(send(textMessage("+491701234567", "Hello from Quelvane"), &sent), ZQ_RSNoError);
    runUntil([&] { return sent.all.size() == 1; }, __LINE__);
    EXPECT_EQ(sent.all[0], ZQ_RSNoError);
    ASSERT_EQ(smsc.frames.size(), 1u);
    const SmscFrame &f = smsc.frames[0];
    /* Without a home country in the site's prefixes both numbers keep the
     * international dial form. */
    expectSubmitFrame(f, "00491701234567", "004930123456", "Hello from Quelvane");
    if (HasFatalFailure())
        return;
    EXPECT_EQ(f.trn, "01");
    EXPECT_TRUE(smsc.noise.empty());
    EXPECT_TRUE(alertsOf(423).empty());
    EXPECT_TRUE(alertsOf(424).empty());

    /* The system's own reader sees an operation frame, not a result. */
    std::string framed = "\x02" + f.raw + "\x03";
    uint32_t tid = 0;
    int ok = -1;
    EXPECT_EQ(ZQ_SMS_UCPResponseParse(static_cast<uint32_t>(framed.size()), framed.data(), 1, &tid, &ok, 0, nullptr),
              ZQ_RSUnexpectedResponse);
    EXPECT_EQ(tid, 1u);

    /* Close: the call is hung up and the modem given back. */
    ASSERT_EQ(ZQ_Engine_SMSClose(channel), ZQ_RSNoError);
    silenceFor(ZQ_ENGINE_MODEM_HANGUP_SECS + 1);
    expectAllGone();
}

struct AnswerCase {
    const char *name;
    SmscAnswer answer;
    ZQ_RS status;       /* of the message */
    uint32_t incident;  /* 0, 423 or 424 */
    bool callEnds;      /* the channel hangs up */
};

class ModemAnswers : public ModemChannel, public ::testing::WithParamInterface<AnswerCase> {};

TEST_P(ModemAnswers, EndAsTheCentreAnswered)
{
    const AnswerCase &c = GetParam();
    start(5);
    smsc.answers = {c.answer, SmscAnswer::ack()};
    open();
    Outcomes first, second;
    ASSERT_EQ(send(textMessage("+491701234567", "first"), &first), ZQ_RSNoError);
    ASSERT_EQ(send(textMessage("+491701234568", "second"), &second), ZQ_RSNoError);
    if (c.answer.kind == SmscAnswer::Silence || c.answer.kind == SmscAnswer::HangUp ||
        c.answer.kind == SmscAnswer::OtherTransaction) {
        runUntil([&] { return smsc.frames.size() == 1; }, __LINE__);
        silenceFor(6);
    }
    runUntil([&] { return first.all.size() == 1; }, __LINE__);
    EXPECT_EQ(first.all[0], c.status);
    if (c.incident == 424) {
        auto nack = alertsOf(424);
        ASSERT_EQ(nack.size(), 1u);
        EXPECT_EQ(nack[0].params, (std::vector<std::string>{"00491710760000", "Syntax error"}));
    }
    if (c.incident == 423) {
        auto fault = alertsOf(423);
        ASSERT_EQ(fault.size(), 1u);
        EXPECT_EQ(fault[0].params[0], "00491710760000");
    }
    if (!c.callEnds) {
        /* The second message goes out after the first answer. */
        runUntil([&] { return second.all.size() == 1; }, __LINE__);
        EXPECT_EQ(second.all[0], ZQ_RSNoError);
        ASSERT_EQ(smsc.frames.size(), 2u);
        EXPECT_EQ(smsc.frames[1].trn, "02");
        EXPECT_EQ(smsc.frames[1].text, "second");
        return;
    }
    /* The call is hung up; the queued message fails with the same status. */
    silenceFor(ZQ_ENGINE_MODEM_HANGUP_SECS + 1);
    runUntil([&] { return second.all.size() == 1; }, __LINE__);
    EXPECT_EQ(second.all[0], c.status);
    EXPECT_EQ(smsc.frames.size(), 1u);
    expectAllGone();
}

INSTANTIATE_TEST_SUITE_P(
    Centre, ModemAnswers,
    ::testing::Values(AnswerCase{"ack", SmscAnswer::ack(), ZQ_RSNoError, 0, false},
                      AnswerCase{"nack", SmscAnswer::nack("02", "Syntax error"), ZQ_RSDeviceError, 424, false},
                      AnswerCase{"noise", SmscAnswer::of(SmscAnswer::NoiseThenAck), ZQ_RSNoError, 0, false},
                      AnswerCase{"split", SmscAnswer::of(SmscAnswer::Split), ZQ_RSNoError, 0, false},
                      AnswerCase{"garbage", SmscAnswer::of(SmscAnswer::Garbage), ZQ_RSInvalidPDU, 423, true},
                      AnswerCase{"checksum", SmscAnswer::of(SmscAnswer::BadChecksum), ZQ_RSInvalidPDU, 423, true},
                      AnswerCase{"silence", SmscAnswer::of(SmscAnswer::Silence), ZQ_RSTimedOut, 423, true},
                      AnswerCase{"hangup", SmscAnswer::of(SmscAnswer::HangUp), ZQ_RSTimedOut, 423, true},
                      AnswerCase{"otherthenack", SmscAnswer::of(SmscAnswer::OtherThenAck), ZQ_RSNoError, 0, false},
                      AnswerCase{"otheronly", SmscAnswer::of(SmscAnswer::OtherTransaction), ZQ_RSTimedOut, 423,
                                 true}),
    [](const ::testing::TestParamInfo<AnswerCase> &i) { return std::string(i.param.name); });

struct DialCase {
    const char *name;
    std::string reply;    /* what the modem says to ATDT; empty: nothing */
    const char *response; /* parameter of incident 415 */
    ZQ_RS status;
};

class ModemDial : public ModemChannel, public ::testing::WithParamInterface<DialCase> {};

TEST_P(ModemDial, FailureEndsTheOpenAndFreesTheModem)
{
    const DialCase &c = GetParam();
    start(10, 5);
    if (c.reply.empty())
        sim.on("ATDT*", {}).silent();
    else
        sim.on("ATDT*", {c.reply});
    ASSERT_EQ(openCall(), ZQ_RSNoError);
    if (c.reply.empty()) {
        runUntil([&] { return !sim.commands.empty() && sim.commands.back().compare(0, 4, "ATDT") == 0; }, __LINE__);
        silenceFor(6);
        silenceFor(ZQ_ENGINE_MODEM_HANGUP_SECS + 1);
    }
    runUntil([&] { return opened.all.size() == 1; }, __LINE__);
    EXPECT_EQ(opened.all[0], c.status);
    auto failed = alertsOf(415);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].params, (std::vector<std::string>{"modem", c.response}));
    EXPECT_FALSE(sim.online);
    expectAllGone();
}

INSTANTIATE_TEST_SUITE_P(
    Results, ModemDial,
    ::testing::Values(DialCase{"busy", "\r\nBUSY\r\n", "BUSY", ZQ_RSDisconnected},
                      DialCase{"nocarrier", "\r\nNO CARRIER\r\n", "NO CARRIER", ZQ_RSDisconnected},
                      DialCase{"noanswer", "\r\nNO ANSWER\r\n", "NO ANSWER", ZQ_RSDisconnected},
                      DialCase{"silent", "", "Operation timed-out", ZQ_RSTimedOut}),
    [](const ::testing::TestParamInfo<DialCase> &i) { return std::string(i.param.name); });

/* A modem that takes at most six commands on a line refuses both probes
 * of its line (ten parameter reads, seven identification reads) with
 * ERROR. After a dial answered 35 s late (NO CARRIER, the dial given up at
 * 30 s), each later open sends a probe and fails while the line is out of
 * step, until a probe of each kind was refused: the modem layer names the
 * modem (alert 425), opens it again and sets it up, and the next open
 * dials and sends. */
TEST_F(ModemChannel, AModemRefusingEveryProbeDialsAgainOnALaterOpen)
{
    start();
    sim.maxCommands = 6;
    bool late = false;
    sim.heard = [&](const std::string &command) {
        if (late || command.compare(0, 4, "ATDT") != 0)
            return true;
        late = true;
        sim.later("\r\nNO CARRIER\r\n", 35000);
        return false;
    };
    ZQ_Engine_ClockVirtual(TRUE);
    int failed = 0;
    for (; failed < 8; failed++) {
        opened.all.clear();
        ASSERT_EQ(openCall(), ZQ_RSNoError);
        runUntil([&] { return opened.all.size() == 1; }, __LINE__, 20000);
        if (opened.all[0] == ZQ_RSNoError)
            break;
        runUntil([&] { return modemFree(); }, __LINE__, 20000);
    }
    ASSERT_LT(failed, 8);
    channelOpen = true;
    EXPECT_GE(failed, 3) << "the late dial, then a probe of each kind";
    EXPECT_EQ(alertsOf(425).size(), 1u);
    size_t setUps = 0, dials = 0;
    for (const std::string &c : sim.commands) {
        setUps += c == "ATQ0V1E1";
        dials += c.compare(0, 4, "ATDT") == 0;
    }
    EXPECT_EQ(setUps, 2u) << "opened and set up again";
    EXPECT_EQ(dials, 2u) << "no dial sent out of step";
    Outcomes sent;
    ASSERT_EQ(send(textMessage("+491701234567", "again"), &sent), ZQ_RSNoError);
    runUntil([&] { return sent.all.size() == 1; }, __LINE__, 20000);
    EXPECT_EQ(sent.all[0], ZQ_RSNoError);
    EXPECT_EQ(smsc.frames.size(), 1u);
}

TEST_F(ModemChannel, ModemGoneMidSendEndsEverything)
{
    Outcomes first, second;
    sendTwoToASilentCentre(&first, &second);
    if (HasFatalFailure())
        return;
    pty->hangUp();
    runUntil([&] { return first.all.size() == 1 && second.all.size() == 1; }, __LINE__);
    EXPECT_NE(first.all[0], ZQ_RSNoError);
    EXPECT_EQ(second.all[0], first.all[0]);
    EXPECT_EQ(alertsOf(414).size(), 1u);
    EXPECT_EQ(recordsOf("Modem SMS"), 0u);
    EXPECT_EQ(recordsOf("Modem SMS Message"), 0u);
}

TEST_F(ModemChannel, CloseFailsQueuedMessages)
{
    Outcomes first, second;
    sendTwoToASilentCentre(&first, &second);
    if (HasFatalFailure())
        return;
    ASSERT_EQ(ZQ_Engine_SMSClose(channel), ZQ_RSNoError);
    /* The read in flight ends by its limit; then the hang-up. */
    silenceFor(11);
    silenceFor(ZQ_ENGINE_MODEM_HANGUP_SECS + 1);
    runUntil([&] { return first.all.size() == 1 && second.all.size() == 1; }, __LINE__);
    EXPECT_EQ(second.all[0], ZQ_RSDisconnected);
    expectAllGone();
}

TEST_F(ModemChannel, TransactionNumbersKeepRisingAcrossChannels)
{
    start();
    open();
    Outcomes sent;
    ASSERT_EQ(send(textMessage("+491701234567", "one"), &sent), ZQ_RSNoError);
    runUntil([&] { return sent.all.size() == 1; }, __LINE__);
    ASSERT_EQ(ZQ_Engine_SMSClose(channel), ZQ_RSNoError);
    silenceFor(ZQ_ENGINE_MODEM_HANGUP_SECS + 1);
    ZQ_Engine_ClockVirtual(FALSE);
    runUntil([&] { return recordsOf("Modem SMS") == 0; }, __LINE__);
    hungUp(sim);
    opened.all.clear();
    open();
    ASSERT_EQ(send(textMessage("+491701234567", "two"), &sent), ZQ_RSNoError);
    runUntil([&] { return sent.all.size() == 2; }, __LINE__);
    ASSERT_EQ(smsc.frames.size(), 2u);
    EXPECT_EQ(smsc.frames[0].trn, "01");
    EXPECT_EQ(smsc.frames[1].trn, "02");
}

struct ItemCase {
    const char *name;
    uint32_t id;
    const char *value; /* nullptr: the item is left out */
    ZQ_RS status;      /* of the open call */
};

class ModemItems : public ModemChannel, public ::testing::WithParamInterface<ItemCase> {};

TEST_P(ModemItems, OpenChecksItems)
{
    const ItemCase &c = GetParam();
    start();
    Items items;
    for (auto &it : defaultItems()) {
        if (it.first != c.id)
            items.push_back(it);
        else if (c.value != nullptr)
            items.push_back({it.first, c.value});
    }
    EXPECT_EQ(openCall(items), c.status);
    if (c.status == ZQ_RSNoError) {
        channelOpen = true;
        runUntil([&] { return opened.all.size() == 1; }, __LINE__);
        EXPECT_EQ(opened.all[0], ZQ_RSNoError);
    } else {
        EXPECT_TRUE(opened.all.empty());
        expectAllGone();
    }
}

INSTANTIATE_TEST_SUITE_P(
    Items, ModemItems,
    ::testing::Values(ItemCase{"nomodem", 0x40229000u, nullptr, ZQ_RSInvalidParameter},
                      ItemCase{"nosmsc", 0x4022C000u, nullptr, ZQ_RSInvalidParameter},
                      ItemCase{"nosender", 0x4024D000u, nullptr, ZQ_RSInvalidParameter},
                      ItemCase{"noprotocol", 0x4024C000u, nullptr, ZQ_RSInvalidParameter},
                      ItemCase{"longprotocol", 0x4024C000u, "UCP-0123456789012345678901234567", ZQ_RSInvalidParameter},
                      ItemCase{"zerobits", 0x4024E000u, "0", ZQ_RSInvalidParameter},
                      ItemCase{"zerostop", 0x40250000u, "0", ZQ_RSInvalidParameter},
                      ItemCase{"nobits", 0x4024E000u, nullptr, ZQ_RSNoError},
                      ItemCase{"noparity", 0x4024F000u, nullptr, ZQ_RSNoError},
                      ItemCase{"nostop", 0x40250000u, nullptr, ZQ_RSNoError}),
    [](const ::testing::TestParamInfo<ItemCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace modemtest

namespace modemtest {
namespace {

TEST_F(ModemChannel, StopWithAnOpenChannelDropsIt)
{
    start();
    open();
    Outcomes sent;
    ASSERT_EQ(send(textMessage("+491701234567", "last"), &sent), ZQ_RSNoError);
    runUntil([&] { return sent.all.size() == 1; }, __LINE__);
    channelOpen = false; /* left open for the engine's stop */
}

}  // namespace
}  // namespace modemtest

namespace modemtest {
namespace {

/* A line whose modem sees DTR (the in-process front): the hang-up is
 * answered and the modem leaves the call by itself. */
TEST_F(ModemChannel, HangUpOnALineWithDtrIsAnswered)
{
    start();
    ASSERT_EQ(openCall(onLine2()), ZQ_RSNoError);
    channelOpen = true;
    runUntil([&] { return opened.all.size() == 1; }, __LINE__);
    ASSERT_EQ(opened.all[0], ZQ_RSNoError);
    EXPECT_TRUE(sim.dtr);
    Outcomes sent;
    ASSERT_EQ(send(textMessage("+491701234567", "over a line with DTR"), &sent), ZQ_RSNoError);
    runUntil([&] { return sent.all.size() == 1; }, __LINE__);
    EXPECT_EQ(sent.all[0], ZQ_RSNoError);
    ASSERT_EQ(smsc.frames.size(), 1u);
    EXPECT_EQ(smsc.frames[0].text, "over a line with DTR");
    ASSERT_EQ(ZQ_Engine_SMSClose(channel), ZQ_RSNoError);
    runUntil([&] { return recordsOf("Modem SMS") == 0; }, __LINE__);
    EXPECT_FALSE(sim.dtr);
    EXPECT_FALSE(sim.online);
    EXPECT_TRUE(lineFree("line2"));
}

}  // namespace
}  // namespace modemtest

namespace modemtest {
namespace {

/* A channel closed before its open completed ends; the engine tells its
 * opener nothing more. */
TEST_F(ModemChannel, CloseWhileWaitingForTheModemEndsTheChannel)
{
    start();
    ASSERT_EQ(openCall(), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_SMSClose(channel), ZQ_RSNoError);
    runUntil([&] { return recordsOf("Modem SMS") == 0; }, __LINE__);
    expectAllGone();
    EXPECT_EQ(std::count_if(sim.commands.begin(), sim.commands.end(),
                            [](const std::string &c) { return c.compare(0, 4, "ATDT") == 0; }),
              0)
        << "nothing dialled";
}

/* On a line that sees DTR, so that the hang-up is answered at once. */
TEST_F(ModemChannel, CloseWhileDiallingHangsUpOnceConnected)
{
    start();
    const Items items = onLine2();
    sim.on("ATDT*", {"\r\nCONNECT 9600\r\n"}).delay(200).connects();
    ASSERT_EQ(openCall(items), ZQ_RSNoError);
    runUntil([&] { return !sim.commands.empty() && sim.commands.back().compare(0, 4, "ATDT") == 0; }, __LINE__);
    ASSERT_EQ(ZQ_Engine_SMSClose(channel), ZQ_RSNoError);
    EXPECT_EQ(recordsOf("Modem SMS"), 1u) << "the dial runs to its end first";
    /* CONNECT comes 200 ms later; then the hang-up, which the modem answers. */
    runUntil([&] { return recordsOf("Modem SMS") == 0; }, __LINE__);
    EXPECT_EQ(sim.calls, 1) << "the modem answered the dial";
    EXPECT_FALSE(sim.online);
    EXPECT_FALSE(sim.dtr);
    EXPECT_TRUE(opened.all.empty());
    EXPECT_EQ(recordsOf("Modem SMS Message"), 0u);
    EXPECT_TRUE(lineFree("line2"));
}

}  // namespace
}  // namespace modemtest
