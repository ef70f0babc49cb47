/* Phones that answer otherwise, over the simulated phone: one that slipped
 * back to text mode, bytes of an earlier user waiting on the line, a direct
 * delivery right behind a listing whatever the boundaries of the reads,
 * the spellings of listing lines that phones send, a phone that refuses
 * AT+CPMS or a listing, one that answers a delete late, one that lists an
 * index it can never read; and alert 416 written with the format file of
 * an earlier installation. */
#include <algorithm>
#include <fstream>
#include <iterator>

#include "gsm_channel.h"
#include "gsm_internal.h"
#include "zq_timer.h"

namespace gsmtest {
namespace {

/* A phone in text mode answers a read with the text: nothing is deleted,
 * no PDU is refused; the phone is set up again (AT+CMGF=0) and the message
 * is taken in PDU mode. The same for a listing in text form. */
TEST_F(GsmChannel, AnAnswerInTextFormDeletesNothing)
{
    start(GsmPhoneCaps::storing());
    open();
    const std::string setup = phone->capabilities().setup;
    phone->textMode = true;
    ASSERT_TRUE(phone->receive(kDeliverHowAreYou));
    runUntil([&] { return count(setup) == 2 && inbox.messages.size() == 1 && phoneFree(); }, __LINE__);
    EXPECT_EQ(inbox.messages[0].text, u"How are you?");
    EXPECT_TRUE(alertsOf(416).empty());
    EXPECT_EQ(count("AT+CMGD=1"), 1u) << "deleted once read in PDU mode";
    EXPECT_TRUE(phone->stored("SM").empty());

    phone->textMode = true;
    phone->store("SM", 4, kDeliverHelloHello);
    ASSERT_EQ(ZQ_Engine_SMSReceive(channel, Inbox::on, &inbox), ZQ_RSNoError);
    runUntil([&] { return count(setup) == 3 && inbox.messages.size() == 2 && phoneFree(); }, __LINE__);
    EXPECT_TRUE(alertsOf(416).empty());
    EXPECT_TRUE(phone->stored("SM").empty());
}

/* A phone that stays in text mode whatever it is told keeps its message,
 * and is set up again only after a while, not over and over. */
TEST_F(GsmChannel, APhoneThatStaysInTextFormKeepsItsMessage)
{
    start(GsmPhoneCaps::storing());
    open();
    const std::string setup = phone->capabilities().setup;
    sim.on(setup, {GsmPhone::kOk}); /* stays in text mode */
    phone->textMode = true;
    ASSERT_TRUE(phone->receive(kDeliverHowAreYou));
    runUntil([&] { return count(setup) == 3 && phoneFree(); }, __LINE__);
    runRounds(20);
    EXPECT_EQ(count(setup), 3u) << "the set-up and two again, then a pause";
    EXPECT_EQ(phone->stored("SM").size(), 1u);
    EXPECT_EQ(count("AT+CMGD=1"), 0u);
    EXPECT_TRUE(alertsOf(416).empty());
}

/* Bytes of an earlier user on the line (the end of an answer to an engine
 * that was killed): waiting when the line is opened, or still on their
 * way then. The set-up goes through, no incident 402. */
struct StaleCase {
    const char *name;
    std::string waiting, onTheWay;
};

class GsmStale : public GsmChannel, public ::testing::WithParamInterface<StaleCase> {};

TEST_P(GsmStale, BytesOfAnEarlierUserDoNotStopTheSetUp)
{
    const StaleCase &c = GetParam();
    start(GsmPhoneCaps::storing());
    phone->store("SM", 1, kDeliverHelloHello);
    if (!c.waiting.empty()) {
        pty->rawMode();
        pty->write(c.waiting);
    }
    if (!c.onTheWay.empty()) {
        sim.echo = false; /* as the earlier user left it */
        sim.on("ATE1", {}).answers([&](const std::string &) {
            sim.unsolicited(c.onTheWay);
            return std::vector<std::string>{"\r\nOK\r\n"};
        });
    }
    open();
    EXPECT_TRUE(alertsOf(402).empty());
    ASSERT_EQ(inbox.messages.size(), 1u);
    EXPECT_EQ(inbox.messages[0].text, u"hellohello");
}

INSTANTIATE_TEST_SUITE_P(
    Lines, GsmStale,
    ::testing::Values(
        StaleCase{"loneOkWaiting", "\r\nOK\r\n", ""},
        StaleCase{"listingWaiting",
                  "\r\n+CMGL: 1,1,,24\r\n" + std::string(kDeliverHowAreYou.pdu) + "\r\n\r\nOK\r\n", ""},
        StaleCase{"loneOkOnItsWay", "", "\r\nOK\r\n"},
        StaleCase{"endOfAListingOnItsWay", "", "F977FD07\r\n\r\nOK\r\n"},
        StaleCase{"errorOnItsWay", "", "\r\n+CMS ERROR: 314\r\n"}),
    [](const ::testing::TestParamInfo<StaleCase> &i) { return std::string(i.param.name); });

/* An answer left over from a command that came in one write behind that
 * command's own (an ERROR behind the answer to AT+CPMS?): it is read
 * before the listing command is written, and so taken for no answer of
 * the listing, which goes on with AT+CPMS. */
TEST_F(GsmChannel, AnAnswerLeftFromACommandIsNoneOfTheListings)
{
    start(GsmPhoneCaps::storing());
    phone->store("SM", 1, kDeliverHelloHello);
    sim.on("AT+CPMS?", {"\r\n+CPMS: \"SM\",1,30,\"SM\",1,30,\"SM\",1,30\r\n", "\r\nOK\r\n", "\r\nERROR\r\n"});
    open();
    ASSERT_EQ(inbox.messages.size(), 1u);
    EXPECT_TRUE(phone->stored("SM").empty());
    EXPECT_EQ(count(kListing), 1u);
    EXPECT_EQ(count("AT+CMGL=4"), 0u) << "the listing was not refused";
    for (const std::string &command : sim.commands)
        EXPECT_EQ(command.compare(0, 2, "AT"), 0) << command;
    /* And the phone is read with AT+CPMS from then on. */
    phone->store("SM", 2, kDeliverHowAreYou);
    phone->indicate("SM", 2);
    runUntil([&] { return inbox.messages.size() == 2 && phoneFree(); }, __LINE__);
    EXPECT_EQ(count(GsmPhone::readCommand("SM", 2)), 1u);
}

/* The answer to a listing with a direct delivery right behind its final
 * OK, cut into two reads at every point from the last entry on: the
 * stored message and the direct one are both taken, whatever the cut. A
 * listing longer than the module's reads (511 bytes) is cut by them too. */
TEST_F(GsmChannel, ADirectDeliveryRightBehindAListingIsTaken)
{
    start(GsmPhoneCaps());
    open();
    const std::string cmt = GsmPhone::cmtLine(kDeliverHowAreYou.pdu) + kDeliverHowAreYou.pdu + "\r\n";
    const std::string pdu = kDeliverHelloHello.pdu;
    const std::string head = "\r\n+CPMS: 1,30,1,30,1,30\r\n\r\n+CMGL: 1,0,,24\r\n" + pdu + "\r\n";
    const std::string listing = head + "\r\nOK\r\n" + cmt;
    struct Later {
        ModemSim *sim;
        std::string bytes;
        static void send(void *tag)
        {
            std::unique_ptr<Later> l(static_cast<Later *>(tag));
            l->sim->unsolicited(l->bytes);
        }
    };
    std::vector<size_t> cuts;
    for (size_t at = head.size() - 4; at < listing.size(); at += at < head.size() + 12 ? 1 : 5)
        cuts.push_back(at);
    cuts.push_back(listing.size() - 1);
    size_t taken = 0;
    for (size_t cut : cuts) {
        SCOPED_TRACE(cut);
        phone->store("SM", 1, kDeliverHelloHello);
        sim.on(kListing, {}).answers([&, cut](const std::string &) {
            ZQ_Res_Handle timer;
            EXPECT_EQ(ZQ_Engine_TimerCreate(0, 30000, Later::send, new Later{&sim, listing.substr(cut)}, &timer),
                      ZQ_RSNoError);
            return std::vector<std::string>{listing.substr(0, cut)};
        });
        const size_t acks = count("AT+CNMA=0");
        ASSERT_EQ(ZQ_Engine_SMSReceive(channel, Inbox::on, &inbox), ZQ_RSNoError);
        runUntil([&] { return inbox.messages.size() == taken + 2 && count("AT+CNMA=0") == acks + 1 && phoneFree(); },
                 __LINE__);
        taken += 2;
        EXPECT_TRUE(phone->stored("SM").empty());
    }
    std::vector<std::u16string> texts;
    for (const Received &r : inbox.messages)
        texts.push_back(r.text);
    EXPECT_EQ(std::count(texts.begin(), texts.end(), u"How are you?"), static_cast<long>(cuts.size()));

    /* Twelve entries: more than one read of the module; the direct
     * delivery right behind. */
    std::string longer = "\r\n+CPMS: 12,30,12,30,12,30\r\n";
    for (unsigned i = 1; i <= 12; i++) {
        phone->store("SM", i, kDeliverHelloHello);
        longer += "\r\n+CMGL: " + std::to_string(i) + ",0,,24\r\n" + pdu + "\r\n";
    }
    ASSERT_GT(longer.size(), 2u * ZQ_GSM_READ_BUFF);
    sim.on(kListing, {longer + "\r\nOK\r\n" + cmt});
    ASSERT_EQ(ZQ_Engine_SMSReceive(channel, Inbox::on, &inbox), ZQ_RSNoError);
    runUntil([&] { return inbox.messages.size() == taken + 13 && phoneFree(); }, __LINE__);
    EXPECT_TRUE(phone->stored("SM").empty());
}

/* The spellings of listing lines that 3GPP TS 27.005 allows and phones
 * send: no space after the colon, two, spaces after the commas. Each
 * message is taken and deleted. */
TEST_F(GsmChannel, ListingLinesAsPhonesSpellThem)
{
    start(GsmPhoneCaps::storing());
    const GsmDeliver kinds[] = {kDeliverHowAreYou, kDeliverHelloHello, kDeliverUcs2};
    const char *spellings[] = {"+CMGL:1,0,,", "+CMGL:  2,0,,", "+CMGL: 3, 0, , "};
    std::string answer = "\r\n+CPMS: 3,30,3,30,3,30\r\n";
    for (unsigned i = 0; i < 3; i++) {
        phone->store("SM", i + 1, kinds[i]);
        answer += std::string("\r\n") + spellings[i] + std::to_string(GsmPhone::tpduLength(kinds[i].pdu)) + "\r\n" +
                  kinds[i].pdu + "\r\n";
    }
    sim.on(kListing, {answer, GsmPhone::kOk});
    open();
    ASSERT_EQ(inbox.messages.size(), 3u);
    EXPECT_EQ(inbox.messages[2].text, kDeliverUcs2.text);
    EXPECT_TRUE(phone->stored("SM").empty());
}

/* A phone that answers AT+CPMS? with ERROR is listed all the same; one
 * that refuses AT+CPMS altogether is listed, read and deleted without it,
 * on the memory it has. */
TEST_F(GsmChannel, APhoneThatRefusesCpmsIsListedAllTheSame)
{
    start(GsmPhoneCaps::storing());
    sim.on("AT+CPMS?", {"\r\nERROR\r\n"});
    phone->store("SM", 1, kDeliverHowAreYou);
    open();
    ASSERT_EQ(inbox.messages.size(), 1u);
    EXPECT_TRUE(phone->stored("SM").empty());

    phone->cpmsRefused = true;
    phone->store("SM", 2, kDeliverHelloHello);
    ASSERT_EQ(ZQ_Engine_SMSReceive(channel, Inbox::on, &inbox), ZQ_RSNoError);
    runUntil([&] { return inbox.messages.size() == 2 && phoneFree(); }, __LINE__);
    EXPECT_EQ(count("AT+CMGL=4"), 1u);
    EXPECT_EQ(count("AT+CMGR=2"), 1u);
    EXPECT_TRUE(phone->stored("SM").empty());
    /* A new message is read without AT+CPMS from then on. */
    ASSERT_TRUE(phone->receive(kDeliverUcs2));
    runUntil([&] { return inbox.messages.size() == 3 && phoneFree(); }, __LINE__);
    EXPECT_EQ(count("AT+CMGR=1"), 1u);
    EXPECT_TRUE(phone->stored("SM").empty());
}

/* A listing the phone answers with an error (+CMS ERROR 322, or SIM busy)
 * is tried again after a while. */
TEST_F(GsmChannel, AListingThatFailedIsTriedAgain)
{
    start(GsmPhoneCaps::storing());
    phone->store("SM", 1, kDeliverHowAreYou);
    auto &refusal = sim.on(kListing, {"\r\n+CPMS: 1,30,1,30,1,30\r\n\r\n+CMS ERROR: 322\r\n"});
    open();
    EXPECT_TRUE(inbox.messages.empty());
    EXPECT_EQ(phone->stored("SM").size(), 1u);
    refusal.pattern = "no such command";
    silenceFor(ZQ_GSM_RETRY_SECS + 1);
    runUntil([&] { return inbox.messages.size() == 1 && phoneFree(); }, __LINE__);
    EXPECT_EQ(count(kListing), 2u);
    EXPECT_TRUE(phone->stored("SM").empty());
}

/* An installation made by an earlier build has a format file whose row of
 * alert 416 is that build's text, with three parameters: the PDU of a
 * refused message reaches the log all the same. */
TEST_F(GsmChannel, TheRefusedPduReachesTheLogWithAnOldFormatFile)
{
    std::ofstream(dir / "qvl.fmt") << "<?xml version='1.0' encoding='UTF-8' ?>\n<formats>\n"
                                      "   <alert id='416'>could not read an SMS message via &apos;%1&apos; from %2; "
                                      "%3</alert>\n</formats>\n";
    logToFile = true;
    start(GsmPhoneCaps::storing());
    open();
    ASSERT_TRUE(phone->receive(kDeliverEightBit));
    runUntil([&] { return alertsOf(416).size() == 1 && phoneFree(); }, __LINE__);
    std::string log;
    for (const auto &e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("qvl_", 0) == 0) {
            std::ifstream in(e.path());
            log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
    EXPECT_NE(log.find(std::string("could not read an SMS message via &apos;phone&apos; from +31641600986; "
                                   "Unsupported PDU; PDU ") +
                       kDeliverEightBit.pdu),
              std::string::npos)
        << log;
}

/* Five stored SMS, the first delete answered late, after the module's
 * read time-out or within it: the line is brought back in step before the
 * next command (the late answer is none of its), so that each SMS is read
 * from its own index, journalled once, deleted only once it was read, and
 * none is left on the phone. */
struct LateDelete {
    const char *name;
    int readTimeoutSecs;
    int lateMs;
};

class GsmLateDelete : public GsmChannel, public ::testing::WithParamInterface<LateDelete> {};

TEST_P(GsmLateDelete, EachSmsIsJournalledOnceFromItsIndex)
{
    const LateDelete &c = GetParam();
    start(GsmPhoneCaps::storing(), c.readTimeoutSecs);
    inbox.recognise = true;
    const GsmDeliver *five[] = {&kDeliverHowAreYou, &kDeliverHelloHello, &kDeliverUcs2, &kDeliverAlphanumeric,
                                &kDeliverAliceSecond};
    for (unsigned i = 0; i < 5; i++)
        phone->store("SM", i + 1, *five[i]);
    bool late = false;
    phone->afterDelete = [&](const std::string &) {
        if (late)
            return true;
        late = true;
        sim.later(GsmPhone::kOk, c.lateMs);
        return false;
    };
    ZQ_Engine_ClockVirtual(TRUE);
    ASSERT_NO_FATAL_FAILURE(openAndReceive(
        __LINE__, [&] { return inbox.messages.size() >= 5 && phone->stored("SM").empty() && phoneFree(); }));
    runRounds(10);
    ASSERT_TRUE(late);
    ASSERT_EQ(inbox.messages.size(), 5u);
    std::vector<std::string> slots;
    expectEachFromItsSlot({{1, five[0]}, {2, five[1]}, {3, five[2]}, {4, five[3]}, {5, five[4]}}, &slots);
    std::sort(slots.begin(), slots.end());
    EXPECT_EQ(slots, (std::vector<std::string>{"SM 1", "SM 2", "SM 3", "SM 4", "SM 5"}));
    EXPECT_TRUE(phone->stored("SM").empty());
    EXPECT_EQ(deleteWithoutItsRead(), "") << "deleted without its read";
}

INSTANTIATE_TEST_SUITE_P(Phones, GsmLateDelete,
                         ::testing::Values(LateDelete{"sevenSecondsAtAFiveSecondTimeOut", 5, 7000},
                                           LateDelete{"sevenSecondsAtTheDefaultTimeOut", 10, 7000},
                                           LateDelete{"sevenBeyondAFiveSecondTimeOut", 5, 12000},
                                           LateDelete{"sevenBeyondTheDefaultTimeOut", 10, 17000}),
                         [](const ::testing::TestParamInfo<LateDelete> &i) { return std::string(i.param.name); });

/* A listed index the phone can never read (+CMS ERROR: 321 for ever) and
 * three SMS behind it: with nothing deleted before, nothing moved, and the
 * rest of the listing is read: the three are journalled by the first
 * listing, within the first couple of minutes; the unreadable one stays. */
TEST_F(GsmChannel, SmsBehindAnIndexThatIsNeverReadAreTaken)
{
    start(GsmPhoneCaps::storing());
    phone->store("SM", 1, kDeliverStranger);
    phone->unreadable = {1};
    const GsmDeliver *three[] = {&kDeliverHowAreYou, &kDeliverHelloHello, &kDeliverUcs2};
    for (unsigned i = 0; i < 3; i++)
        phone->store("SM", i + 2, *three[i]);
    ZQ_Engine_ClockVirtual(TRUE);
    ZQ_Time began, now, took;
    ZQ_Engine_ClockNow(&began);
    ASSERT_NO_FATAL_FAILURE(openAndReceive(
        __LINE__, [&] { return inbox.messages.size() == 3 && phone->stored("SM").size() == 1 && phoneFree(); }));
    ZQ_Engine_ClockNow(&now);
    ZQ_Time_Diff(&now, &began, &took);
    EXPECT_LT(took.secs, 150);
    EXPECT_EQ(count(kListing), 1u);
    for (unsigned i = 0; i < 3; i++) {
        EXPECT_EQ(inbox.messages[i].text, three[i]->text);
    }
    EXPECT_EQ(phone->stored("SM").count(1), 1u);
    EXPECT_EQ(count("AT+CMGD=1"), 0u);
}

}  // namespace
}  // namespace gsmtest
