/* Reads answered late or never, over the simulated phone at the default
 * read time-out (10 s), on the virtual clock: the line is back in step
 * only once a probe's own answer is read, so that no late answer is taken
 * for a later read's and no SMS is deleted on a guess, and it comes back
 * in step after a phone forgot what it was asked, probes too; a direct SMS that
 * comes meanwhile is taken with its PDU; and a listing cut by a read is
 * read on, its SMS all journalled within a couple of minutes. Phones that
 * answer the probes' parameter reads and phones that refuse them. */
#include "gsm_channel.h"
#include "gsm_internal.h"
#include "zq_timer.h"

namespace gsmtest {
namespace {

class GsmInStep : public GsmChannel {
protected:
    /* The phone refuses the V.250 parameter reads the probes begin with. */
    void refuseParameterReads()
    {
        for (const char *read : {"ATS3?", "ATS4?", "ATS5?"})
            sim.on(read, {"\r\nERROR\r\n"});
    }
};

/* A phone that answers nothing for 35 s (three read time-outs and more),
 * keeps the commands, then answers all it owed in order: the read of SMS 1
 * it stalls at, the probes of the reads of SMS 2, 3 and 4, which arrive
 * meanwhile (their notices are not held back), and so the read of SMS 4.
 * The late answer of the read of SMS 1 is never taken for another's: each
 * SMS is journalled once from its own index, deleted after its own read,
 * none lost; the reads the stall cut are listed again a while later. The
 * same with a phone that refuses the parameter reads with ERROR: its
 * identification answers the probe, and its SMS are taken within a few
 * minutes. */
struct StallCase {
    const char *name;
    bool parameterReadsRefused;
};

class GsmStall : public GsmInStep, public ::testing::WithParamInterface<StallCase> {};

TEST_P(GsmStall, APhoneThatAnswersAllItOwedLosesNoSms)
{
    const StallCase &c = GetParam();
    start(GsmPhoneCaps::storing());
    if (c.parameterReadsRefused)
        refuseParameterReads();
    inbox.recognise = true;
    std::map<unsigned, const GsmDeliver *> stored{{1, &kDeliverHowAreYou}};
    phone->store("SM", 1, kDeliverHowAreYou);
    bool stalled = false;
    sim.heard = [&](const std::string &command) {
        if (!stalled && command == GsmPhone::readCommand("SM", 1)) {
            stalled = true;
            sim.stall(35000);
        }
        return true;
    };
    ZQ_Engine_ClockVirtual(TRUE);
    ZQ_Time began;
    ZQ_Engine_ClockNow(&began);
    ASSERT_NO_FATAL_FAILURE(openAndReceive(__LINE__, [&] { return stalled && phoneFree(); }));
    /* SMS 2, 3 and 4 arrive, each once the read before timed out. */
    const GsmDeliver *arriving[] = {&kDeliverHelloHello, &kDeliverUcs2, &kDeliverAlphanumeric};
    int32_t asked = 0;
    for (const GsmDeliver *d : arriving) {
        const size_t heard = sim.commands.size();
        const unsigned index = phone->arrive(*d);
        stored[index] = d;
        phone->indicate("SM", index);
        runUntil([&] { return sim.commands.size() > heard; }, __LINE__, 20000);
        asked = secondsSince(began);
        runUntil([&] { return phoneFree(); }, __LINE__, 20000);
    }
    EXPECT_LT(asked, 35) << "the last read was asked before the phone answered";
    runUntil([&] { return inbox.messages.size() >= 4 && phone->stored("SM").empty() && phoneFree(); }, __LINE__,
             20000);
    runRounds(10);
    EXPECT_LT(secondsSince(began), 300);
    ASSERT_EQ(inbox.messages.size(), 4u);
    std::vector<std::string> slots;
    expectEachFromItsSlot(stored, &slots);
    std::sort(slots.begin(), slots.end());
    EXPECT_EQ(slots, (std::vector<std::string>{"SM 1", "SM 2", "SM 3", "SM 4"}));
    EXPECT_EQ(deleteWithoutItsRead(), "");
    EXPECT_TRUE(phone->stored("SM").empty());
}

/* A phone that takes in commands and forgets them for a minute (a phone
 * rebooting behind a serial line that stays open, a USB-serial adapter
 * reset that keeps the device node, an input buffer that overflowed): what
 * it is asked meanwhile, the probes too, is never answered, while new SMS
 * it stores are announced. The module keeps trying (the rest of the
 * listing, a read of each new SMS, each behind a probe that the phone
 * forgets: more probes than the phone could be asked before, and a read
 * of a new SMS once the phone is back, the listing again a while later):
 * the first probe the phone answers after the minute brings the line back
 * in step, and every SMS is journalled once from its own slot and deleted
 * after its own read. On a phone that answers the probes' parameter reads
 * and on one that refuses them. */
TEST_P(GsmStall, APhoneThatForgetsCommandsForAMinuteIsTakenAgain)
{
    const StallCase &c = GetParam();
    start(GsmPhoneCaps::storing());
    if (c.parameterReadsRefused)
        refuseParameterReads();
    inbox.recognise = true;
    std::map<unsigned, const GsmDeliver *> stored{{1, &kDeliverHowAreYou}, {2, &kDeliverHelloHello}};
    for (const auto &s : stored)
        phone->store("SM", s.first, *s.second);
    bool forgetting = false;
    size_t forgot = 0; /* the first command the phone forgot */
    ZQ_Time began, lost;
    sim.heard = [&](const std::string &command) {
        if (forgetting || command != GsmPhone::readCommand("SM", 1))
            return true;
        forgetting = true;
        forgot = sim.commands.size() - 1;
        ZQ_Engine_ClockNow(&lost);
        sim.mute = true;
        ZQ_Res_Handle back;
        EXPECT_EQ(ZQ_Engine_TimerCreate(
                      60, 0, [](void *tag) { static_cast<ModemSim *>(tag)->mute = false; }, &sim, &back),
                  ZQ_RSNoError);
        return false;
    };
    ZQ_Engine_ClockVirtual(TRUE);
    ZQ_Engine_ClockNow(&began);
    ASSERT_NO_FATAL_FAILURE(openAndReceive(__LINE__, [&] { return forgetting && phoneFree(); }));
    /* New SMS arrive while the phone forgets, each announced once the read
     * before timed out. */
    const GsmDeliver *arriving[] = {&kDeliverUcs2, &kDeliverAlphanumeric, &kDeliverAliceSecond, &kDeliverBobFirst};
    for (const GsmDeliver *d : arriving) {
        const unsigned index = phone->arrive(*d);
        stored[index] = d;
        phone->indicate("SM", index);
        runUntil([&] { return !phoneFree(); }, __LINE__, 20000);
        runUntil([&] { return phoneFree(); }, __LINE__, 20000);
    }
    runUntil([&] { return !sim.mute; }, __LINE__, 20000);
    const size_t swallowed = sim.commands.size() - forgot;
    /* Back after the minute, the phone gets another SMS and announces it. */
    runUntil([&] { return secondsSince(lost) >= 90; }, __LINE__, 20000);
    const unsigned index = phone->arrive(kDeliverBobSecond);
    stored[index] = &kDeliverBobSecond;
    phone->indicate("SM", index);
    runUntil([&] { return inbox.messages.size() >= stored.size() && phone->stored("SM").empty() && phoneFree(); },
             __LINE__, 50000);
    runRounds(10);
    EXPECT_LT(secondsSince(began), 300);
    EXPECT_GE(swallowed, 6u) << "the read of SMS 1 and a probe behind each later read";
    ASSERT_EQ(inbox.messages.size(), stored.size());
    std::vector<std::string> slots;
    expectEachFromItsSlot(stored, &slots);
    std::sort(slots.begin(), slots.end());
    EXPECT_EQ(slots, (std::vector<std::string>{"SM 1", "SM 2", "SM 3", "SM 4", "SM 5", "SM 6", "SM 7"}));
    EXPECT_EQ(deleteWithoutItsRead(), "");
    EXPECT_TRUE(phone->stored("SM").empty());
}

INSTANTIATE_TEST_SUITE_P(Phones, GsmStall,
                         ::testing::Values(StallCase{"answeringTheParameterReads", false},
                                           StallCase{"refusingTheParameterReads", true}),
                         [](const ::testing::TestParamInfo<StallCase> &i) { return std::string(i.param.name); });

/* A direct SMS (+CMT) that comes while a read waits for the answer of its
 * probe, its PDU line in a later read than its +CMT line, on a phone under
 * message service 0 (nothing is acknowledged, so the centre never delivers
 * it again): it is taken with its PDU. */
TEST_F(GsmInStep, ADirectSmsWhileAProbeIsAwaitedIsTakenWithItsPdu)
{
    GsmPhoneCaps caps;
    caps.name = "serviceZero";
    caps.csms = "(0)";
    start(caps);
    std::map<unsigned, const GsmDeliver *> stored{{1, &kDeliverHowAreYou}, {2, &kDeliverHelloHello}};
    for (const auto &s : stored)
        phone->store("SM", s.first, *s.second);
    bool lost = false, probed = false;
    sim.heard = [&](const std::string &command) {
        if (!lost && command == GsmPhone::readCommand("SM", 1)) {
            lost = true;
            return false;
        }
        if (lost && !probed && command.compare(0, 3, "ATS") == 0) {
            probed = true;
            sim.stall(3000);
            sim.unsolicitedLater(GsmPhone::cmtLine(kDeliverAliceSecond.pdu), 1000);
            sim.unsolicitedLater(std::string(kDeliverAliceSecond.pdu) + "\r\n", 1500);
        }
        return true;
    };
    ZQ_Engine_ClockVirtual(TRUE);
    ASSERT_NO_FATAL_FAILURE(openAndReceive(
        __LINE__, [&] { return inbox.messages.size() >= 3 && phone->stored("SM").empty() && phoneFree(); }));
    runRounds(10);
    ASSERT_TRUE(probed);
    EXPECT_EQ(inbox.messages.size(), 3u);
    EXPECT_TRUE(kept("", kDeliverAliceSecond));
    expectEachFromItsSlot(stored);
    EXPECT_EQ(count("AT+CNMA=0"), 0u);
    EXPECT_TRUE(alertsOf(416).empty());
}

/* A listing of four SMS whose first read is answered 12 s late (beyond
 * the read time-out) or never: the rest of the listing is read, and the
 * memory listed again after a while: every SMS is journalled once, within
 * 150 s. On a phone that answers the probes' parameter reads and on one
 * that refuses them. */
struct CutCase {
    const char *name;
    int lateMs; /* 0: never answered */
    bool parameterReadsRefused;
};

class GsmReadCut : public GsmInStep, public ::testing::WithParamInterface<CutCase> {};

TEST_P(GsmReadCut, EverySmsOfTheListingIsJournalledWithin150Seconds)
{
    const CutCase &c = GetParam();
    start(GsmPhoneCaps::storing());
    if (c.parameterReadsRefused)
        refuseParameterReads();
    inbox.recognise = true;
    const std::map<unsigned, const GsmDeliver *> stored{
        {1, &kDeliverHowAreYou}, {2, &kDeliverHelloHello}, {3, &kDeliverUcs2}, {4, &kDeliverAlphanumeric}};
    for (const auto &s : stored)
        phone->store("SM", s.first, *s.second);
    bool cut = false;
    sim.heard = [&](const std::string &command) {
        if (cut || command != GsmPhone::readCommand("SM", 1))
            return true;
        cut = true;
        if (c.lateMs == 0)
            return false;
        sim.stall(c.lateMs);
        return true;
    };
    ZQ_Engine_ClockVirtual(TRUE);
    ZQ_Time began;
    ZQ_Engine_ClockNow(&began);
    ASSERT_NO_FATAL_FAILURE(openAndReceive(
        __LINE__, [&] { return inbox.messages.size() >= 4 && phone->stored("SM").empty() && phoneFree(); }));
    EXPECT_LT(secondsSince(began), 150);
    runRounds(10);
    ASSERT_TRUE(cut);
    expectEachOnceFromItsSlot(stored);
}

INSTANTIATE_TEST_SUITE_P(Reads, GsmReadCut,
                         ::testing::Values(CutCase{"answeredTwelveSecondsLate", 12000, false},
                                           CutCase{"neverAnswered", 0, false},
                                           CutCase{"answeredLateByAPhoneRefusingParameterReads", 12000, true},
                                           CutCase{"neverAnsweredByAPhoneRefusingParameterReads", 0, true}),
                         [](const ::testing::TestParamInfo<CutCase> &i) { return std::string(i.param.name); });

/* A send the phone is still waiting for: its prompt 15 s late (the phone
 * busy past the read time-out), or asked while an earlier command's
 * +CMS ERROR is still due (a delete the phone answers 15 s late with SIM
 * busy, the send asked once the delete timed out). AT+CMGS waits for the
 * line to be in step like every command, and a send that gives up on its
 * prompt ends the phone's text input with ESC before anything else is
 * written: the first is reported timed out and takes nothing as its PDU,
 * the second goes out and is reported sent, its PDU the only text the
 * phone took; a direct SMS and a stored one that come 40 s later are
 * journalled. */
struct SendCase {
    const char *name;
    bool promptLate; /* else an earlier command's error is due */
};

class GsmSendInStep : public GsmInStep, public ::testing::WithParamInterface<SendCase> {};

TEST_P(GsmSendInStep, ThePhoneIsLeftOutOfItsTextInput)
{
    const SendCase &c = GetParam();
    start();
    if (!c.promptLate) {
        phone->store("SM", 1, kDeliverHowAreYou);
        phone->refusedDeletes = 1;
    }
    inbox.recognise = true;
    bool stalled = false;
    ZQ_Time stallBegan{0, 0};
    sim.heard = [&](const std::string &command) {
        const bool at = c.promptLate ? command.compare(0, 8, "AT+CMGS=") == 0 : command == "AT+CMGD=1";
        if (!stalled && at) {
            stalled = true;
            ZQ_Engine_ClockNow(&stallBegan);
            sim.stall(15000);
        }
        return true;
    };
    ZQ_Engine_ClockVirtual(TRUE);
    ASSERT_NO_FATAL_FAILURE(
        openAndReceive(__LINE__, [&] { return (c.promptLate || stalled) && phoneFree(); }));
    if (!c.promptLate) {
        EXPECT_LT(secondsSince(stallBegan), 15) << "asked once the phone answered the delete";
    }
    ZQ_Time asked;
    ZQ_Engine_ClockNow(&asked);
    Outcomes sent;
    ASSERT_EQ(send(textMessage("+31641600986", "in step"), &sent), ZQ_RSNoError);
    runUntil([&] { return sent.all.size() == 1 && phoneFree(); }, __LINE__, 20000);
    ASSERT_TRUE(stalled);
    EXPECT_EQ(sent.all, std::vector<ZQ_RS>{c.promptLate ? ZQ_RSTimedOut : ZQ_RSNoError});
    /* 40 s later, a direct SMS and a stored one. */
    runUntil([&] { return secondsSince(asked) >= 40; }, __LINE__, 20000);
    EXPECT_EQ(sim.escapes, c.promptLate ? 1 : 0);
    if (c.promptLate) {
        EXPECT_TRUE(sim.data.empty()) << "text taken as the PDU";
    } else {
        ASSERT_EQ(sim.data.size(), 1u);
        EXPECT_EQ(sim.data[0].find_first_not_of("0123456789ABCDEF"), std::string::npos) << sim.data[0];
    }
    const size_t before = inbox.messages.size();
    phone->deliver(kDeliverAliceSecond);
    runUntil([&] { return inbox.messages.size() == before + 1 && phoneFree(); }, __LINE__, 20000);
    ASSERT_TRUE(phone->receive(kDeliverBobFirst));
    runUntil([&] { return inbox.messages.size() == before + 2 && phoneFree(); }, __LINE__, 20000);
    EXPECT_TRUE(kept("", kDeliverAliceSecond));
    EXPECT_TRUE(kept("SM 1", kDeliverBobFirst) || kept("SM 2", kDeliverBobFirst));
    EXPECT_EQ(sim.data.size(), c.promptLate ? 0u : 1u) << "a command taken as text";
}

INSTANTIATE_TEST_SUITE_P(Sends, GsmSendInStep,
                         ::testing::Values(SendCase{"promptFifteenSecondsLate", true},
                                           SendCase{"anEarlierErrorStillDue", false}),
                         [](const ::testing::TestParamInfo<SendCase> &i) { return std::string(i.param.name); });

/* Two sends queued at once on a phone whose prompt for the first one's text
 * fails: AT+CMGS refused with ERROR or +CMS ERROR, never answered, or its
 * prompt 12 s late (past the read time-out). The first is reported as it
 * went; the ESC that ends the phone's text input does not stand in the way
 * of the second, which goes out once the line is in step and is reported
 * sent, its PDU the only text the phone took. */
enum class PromptFail { Error, CmsError, Never, Late };

struct PromptFailCase {
    const char *name;
    PromptFail how;
    ZQ_RS first; /* the first send's outcome */
};

class GsmPromptFail : public GsmInStep, public ::testing::WithParamInterface<PromptFailCase> {};

TEST_P(GsmPromptFail, TheNextQueuedSendReachesTheNetwork)
{
    const PromptFailCase &c = GetParam();
    start();
    bool failed = false, restored = false;
    sim.heard = [&](const std::string &command) {
        if (failed) {
            /* The phone prompts for the text of every later send. */
            if (!restored)
                phone->sendReplies({"\r\n+CMGS: 12\r\n", GsmPhone::kOk});
            restored = true;
            return true;
        }
        if (command.compare(0, 8, "AT+CMGS=") != 0)
            return true;
        failed = true;
        switch (c.how) {
        case PromptFail::Error:
            sim.on("AT+CMGS=*", {"\r\nERROR\r\n"});
            return true;
        case PromptFail::CmsError:
            sim.on("AT+CMGS=*", {"\r\n+CMS ERROR: 304\r\n"});
            return true;
        case PromptFail::Never:
            return false;
        case PromptFail::Late:
            sim.stall(12000);
            return true;
        }
        return true;
    };
    ZQ_Engine_ClockVirtual(TRUE);
    open();
    Outcomes first, second;
    ASSERT_EQ(send(textMessage("+31641600986", "one"), &first), ZQ_RSNoError);
    ASSERT_EQ(send(textMessage("+31641600986", "two"), &second), ZQ_RSNoError);
    runUntil([&] { return first.all.size() == 1 && second.all.size() == 1 && phoneFree(); }, __LINE__, 20000);
    ASSERT_TRUE(failed);
    EXPECT_EQ(first.all, std::vector<ZQ_RS>{c.first});
    EXPECT_EQ(second.all, std::vector<ZQ_RS>{ZQ_RSNoError});
    ASSERT_EQ(sim.data.size(), 1u) << "the second's PDU only";
    EXPECT_EQ(sim.data[0].find_first_not_of("0123456789ABCDEF"), std::string::npos) << sim.data[0];
    EXPECT_EQ(count(sim.commands.back()), 2u) << "the second's AT+CMGS, of the same length as the first's";
    EXPECT_EQ(recordsOf("GSM Message"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Prompts, GsmPromptFail,
    ::testing::Values(PromptFailCase{"refusedWithError", PromptFail::Error, ZQ_RSUnexpectedResponse},
                      PromptFailCase{"refusedWithCmsError", PromptFail::CmsError, ZQ_RSUnexpectedResponse},
                      PromptFailCase{"neverAnswered", PromptFail::Never, ZQ_RSTimedOut},
                      PromptFailCase{"twelveSecondsLate", PromptFail::Late, ZQ_RSTimedOut}),
    [](const ::testing::TestParamInfo<PromptFailCase> &i) { return std::string(i.param.name); });

/* A phone that takes at most six commands on a line refuses both probes
 * (ten parameter reads, seven identification reads) with ERROR: after a
 * read of its listing answered 12 s late the line comes back another way.
 * The modem layer names it (alert 425), opens the phone again and sets it
 * up, the channel sets it up again (incident 403), and every SMS of the
 * listing is journalled once, from its own slot. */
TEST_F(GsmInStep, APhoneRefusingEveryProbeIsOpenedAgainAndItsSmsTaken)
{
    start(GsmPhoneCaps::storing());
    sim.maxCommands = 6;
    inbox.recognise = true;
    const std::map<unsigned, const GsmDeliver *> stored{
        {1, &kDeliverHowAreYou}, {2, &kDeliverHelloHello}, {3, &kDeliverUcs2}, {4, &kDeliverAlphanumeric}};
    for (const auto &s : stored)
        phone->store("SM", s.first, *s.second);
    bool late = false;
    sim.heard = [&](const std::string &command) {
        if (!late && command == GsmPhone::readCommand("SM", 1)) {
            late = true;
            sim.stall(12000);
        }
        return true;
    };
    ZQ_Engine_ClockVirtual(TRUE);
    ZQ_Time began;
    ZQ_Engine_ClockNow(&began);
    ASSERT_NO_FATAL_FAILURE(openAndReceive(
        __LINE__, [&] { return inbox.messages.size() >= 4 && phone->stored("SM").empty() && phoneFree(); }));
    EXPECT_LT(secondsSince(began), 300);
    runRounds(10);
    ASSERT_TRUE(late);
    expectEachOnceFromItsSlot(stored);
    EXPECT_EQ(moduleAlerts("Modem", 425).size(), 1u);
    EXPECT_EQ(count("ATQ0V1E1"), 2u) << "opened and set up again";
    EXPECT_EQ(alertsOf(403).size(), 1u);
}

}  // namespace
}  // namespace gsmtest
