/* A direct SMS the phone held while a command ran and writes right behind
 * the command's final OK, its +CMT line and the first 40 digits of its PDU
 * in the read of the OK and the rest 20 ms later, on the simulated phone at
 * the default read time-out (10 s) on the virtual clock: behind the OK of
 * a delete, of a read and of a probe, it is journalled once (and
 * acknowledged under message service 1), and so is every stored SMS. A
 * phone that hands its output over in 64-byte packets (a USB serial phone)
 * and reads 20 stored SMS while 6 direct ones come behind its OKs loses
 * none. */
#include "gsm_channel.h"

namespace gsmtest {
namespace {

/* A direct delivery as the phone writes it behind an answer: its +CMT line
 * and the first 40 digits of its PDU at once, the rest 20 ms later. */
std::vector<std::pair<std::string, int>> cutDelivery(const GsmDeliver &d)
{
    const std::string pdu = d.pdu;
    return {{GsmPhone::cmtLine(pdu) + pdu.substr(0, 40), 0}, {pdu.substr(40) + "\r\n", 20}};
}

struct BehindCase {
    const char *name;
    /* Whether a command line is the one the delivery comes behind. */
    std::function<bool(const std::string &)> is;
    bool readLost; /* the read of SM 1 is never answered: a probe follows */
};

class GsmBehindOk : public GsmChannel, public ::testing::WithParamInterface<BehindCase> {};

TEST_P(GsmBehindOk, TheDirectSmsAndEveryStoredOneAreJournalledOnce)
{
    const BehindCase &c = GetParam();
    start();
    const std::map<unsigned, const GsmDeliver *> stored{
        {1, &kDeliverHowAreYou}, {2, &kDeliverHelloHello}, {3, &kDeliverUcs2}};
    for (const auto &s : stored)
        phone->store("SM", s.first, *s.second);
    bool lost = false, delivered = false;
    sim.heard = [&](const std::string &command) {
        if (!c.readLost || lost || command != GsmPhone::readCommand("SM", 1))
            return true;
        lost = true;
        return false;
    };
    sim.behind = [&](const std::string &command) -> std::vector<std::pair<std::string, int>> {
        /* (A probe: the one behind the read that was lost.) */
        if (delivered || (c.readLost && !lost) || !c.is(command))
            return {};
        delivered = true;
        return cutDelivery(kDeliverAliceSecond);
    };
    ZQ_Engine_ClockVirtual(TRUE);
    ZQ_Time began;
    ZQ_Engine_ClockNow(&began);
    ASSERT_NO_FATAL_FAILURE(openAndReceive(
        __LINE__, [&] { return inbox.messages.size() >= 4 && phone->stored("SM").empty() && phoneFree(); }));
    EXPECT_LT(secondsSince(began), 150);
    runRounds(10);
    ASSERT_TRUE(delivered);
    expectEachOnceFromItsSlot(stored, 1);
    EXPECT_TRUE(kept("", kDeliverAliceSecond));
    EXPECT_EQ(count("AT+CNMA=0"), 1u) << "service 1: the direct SMS is acknowledged";
    EXPECT_TRUE(alertsOf(416).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Answers, GsmBehindOk,
    ::testing::Values(BehindCase{"ofADelete", [](const std::string &c) { return c == "AT+CMGD=1"; }, false},
                      BehindCase{"ofARead",
                                 [](const std::string &c) { return c == GsmPhone::readCommand("SM", 1); }, false},
                      BehindCase{"ofAProbe", [](const std::string &c) { return c.compare(0, 4, "ATS3") == 0; },
                                 true}),
    [](const ::testing::TestParamInfo<BehindCase> &i) { return std::string(i.param.name); });

/* A phone in message service 0 (nothing acknowledged: it delivers one
 * direct SMS after the other) handing its output over in 64-byte packets:
 * 20 stored SMS are listed and read while 6 direct ones come, each behind
 * the OK of a read or a delete, cut there and ended 20 ms later. Each of
 * the 26 is journalled once, every stored one from its own slot. */
TEST_F(GsmChannel, TwentyStoredSmsReadWhileSixDirectOnesComeInPacketsLoseNone)
{
    GsmPhoneCaps caps;
    caps.name = "serviceZero";
    caps.csms = "(0)";
    start(caps);
    pty->packet = 64;
    const GsmDeliver *const texts[] = {&kDeliverHowAreYou,   &kDeliverHelloHello, &kDeliverUcs2,
                                       &kDeliverAlphanumeric, &kDeliverAliceSecond, &kDeliverAliceThird,
                                       &kDeliverBobFirst,    &kDeliverBobSecond};
    std::map<unsigned, const GsmDeliver *> stored;
    for (unsigned i = 1; i <= 20; i++) {
        stored[i] = texts[i % 8];
        phone->store("SM", i, *stored[i]);
    }
    /* Behind the reads of SM 2, 5 and 8 and the deletes of SM 11, 14 and
     * 17. */
    const std::vector<std::string> behindOf{GsmPhone::readCommand("SM", 2), GsmPhone::readCommand("SM", 5),
                                            GsmPhone::readCommand("SM", 8), "AT+CMGD=11",
                                            "AT+CMGD=14",                   "AT+CMGD=17"};
    std::vector<const GsmDeliver *> direct;
    sim.behind = [&](const std::string &command) -> std::vector<std::pair<std::string, int>> {
        if (direct.size() >= behindOf.size() || command != behindOf[direct.size()])
            return {};
        direct.push_back(texts[(direct.size() * 3 + 1) % 8]);
        return cutDelivery(*direct.back());
    };
    ZQ_Engine_ClockVirtual(TRUE);
    ZQ_Time began;
    ZQ_Engine_ClockNow(&began);
    ASSERT_NO_FATAL_FAILURE(openAndReceive(
        __LINE__, [&] { return inbox.messages.size() >= 26 && phone->stored("SM").empty() && phoneFree(); }));
    EXPECT_LT(secondsSince(began), 150);
    runRounds(10);
    ASSERT_EQ(direct.size(), 6u);
    expectEachOnceFromItsSlot(stored, 6);
    std::vector<std::u16string> directTexts, expected;
    for (size_t i = 0; i < inbox.messages.size(); i++)
        if (inbox.slots[i].empty())
            directTexts.push_back(inbox.messages[i].text);
    for (const GsmDeliver *d : direct)
        expected.push_back(d->text);
    /* In the order taken: one the packets cut right behind an OK comes
     * whole inside the next command's answer, taken from there. */
    std::sort(directTexts.begin(), directTexts.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(directTexts, expected);
    EXPECT_TRUE(alertsOf(416).empty());
}

}  // namespace
}  // namespace gsmtest
