/* The GSM module as the engine loads it, over a pseudo-terminal and the
 * real serial layer to a simulated phone: the set-up dialogue with phones
 * of different capabilities, receiving direct and stored SMS, a phone that
 * stores what it receives (listings of its memory, messages the receiver
 * cannot keep, a memory full), sending with every final reply, a phone
 * that goes away or falls silent, queued sends. */
#include "gsm_channel.h"

namespace gsmtest {
namespace {

/* Filled in below once checked. */
const char *kSubmitHowAreYou = "0001000B911346610089F600000CC8F71D14969741F977FD07";
const char *kCentreField = "06A16042000000";

/* The modem layer's set-up (its probe brings the line back in step behind
 * the ESC that ends a text input the phone may be in), then the module's. */
const char *kSetupStart[] = {"ATQ0V1E1", "ATS3?S3?S3?S3?S3?S3?S3?S3?S3?S3?", "AT&FE0V1&D2", "AT+GMI;+GMM;+GCAP",
                             "AT+CSMS=?"};

struct SetupCase {
    GsmPhoneCaps caps;
    const char *service; /* the AT+CSMS command chosen */
};

class GsmSetup : public GsmChannel, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(GsmSetup, ChoosesFromWhatThePhoneOffers)
{
    const SetupCase &c = GetParam();
    start(c.caps);
    open();
    std::vector<std::string> expected(std::begin(kSetupStart), std::end(kSetupStart));
    expected.insert(expected.end(), {c.service, "AT+CMGF=?;+CNMI=?;+CSCA?", c.caps.setup, "AT+CPMS?", kListing});
    EXPECT_EQ(sim.commands, expected);
    auto identified = alertsOf(401);
    ASSERT_EQ(identified.size(), 1u);
    EXPECT_EQ(identified[0].params, (std::vector<std::string>{"phone", "ACME", "G100"}));
    EXPECT_TRUE(phoneFree()) << "the set-up gives the phone back";
}

SetupCase setupCase(const char *name, const char *csms, const char *cnmi, const char *setup, const char *service)
{
    GsmPhoneCaps caps;
    caps.name = name;
    caps.csms = csms;
    caps.cnmi = cnmi;
    caps.setup = setup;
    return {caps, service};
}

INSTANTIATE_TEST_SUITE_P(
    Phones, GsmSetup,
    ::testing::Values(setupCase("full", "(0,1)", "(0-2),(0-3),(0,2),(0-2),(0,1)", "AT+CMGF=0;+CNMI=2,2,0,0,0", "AT+CSMS=1"),
                      setupCase("phase0", "(0)", "(0-2),(0-3),(0,2),(0-2),(0,1)", "AT+CMGF=0;+CNMI=2,2,0,0,0",
                                "AT+CSMS=0"),
                      setupCase("nodirect", "(0-1)", "(0-2),(0,1),(0),(0),(0,1)", "AT+CMGF=0;+CNMI=2,1,0,0,0",
                                "AT+CSMS=1"),
                      setupCase("storageonly", "(0)", "(0,1),(0,1),(0),(0),(0)", "AT+CMGF=0;+CNMI=1,1,0,0,0",
                                "AT+CSMS=0")),
    [](const ::testing::TestParamInfo<SetupCase> &i) { return i.param.caps.name; });

struct RefusalCase {
    const char *name;
    bool gsm;
    const char *cmgf;
    const char *cnmi;
    ZQ_RS rs;
    uint32_t incident; /* besides 402 */
};

class GsmSetupRefused : public GsmChannel, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(GsmSetupRefused, EndsTheOpenAndFreesThePhone)
{
    const RefusalCase &c = GetParam();
    GsmPhoneCaps caps;
    caps.gsm = c.gsm;
    caps.cmgf = c.cmgf;
    caps.cnmi = c.cnmi;
    start(caps);
    ASSERT_EQ(openCall(), ZQ_RSNoError);
    runUntil([&] { return opened.all.size() == 1; }, __LINE__);
    EXPECT_EQ(opened.all[0], c.rs);
    if (c.incident != 0) {
        EXPECT_EQ(alertsOf(c.incident).size(), 1u);
    }
    EXPECT_TRUE(phoneFree());
    EXPECT_EQ(recordsOf("GSM"), 0u) << "the channel's record is gone";
}

INSTANTIATE_TEST_SUITE_P(Phones, GsmSetupRefused,
                         ::testing::Values(RefusalCase{"notgsm", false, "(0,1)", "(0-2),(0-3),(0,2),(0-2),(0,1)",
                                                       ZQ_RSDeviceError, 411},
                                           RefusalCase{"textonly", true, "(1)", "(0-2),(0-3),(0,2),(0-2),(0,1)",
                                                       ZQ_RSDeviceError, 408},
                                           RefusalCase{"twolists", true, "(0,1)", "(0-2),(0-3)", ZQ_RSInvalidPDU, 0},
                                           RefusalCase{"nolist", true, "0", "(0-2),(0-3),(0,2),(0-2),(0,1)",
                                                       ZQ_RSInvalidPDU, 0}),
                         [](const ::testing::TestParamInfo<RefusalCase> &i) { return std::string(i.param.name); });

TEST_F(GsmChannel, NotGsmRaisesBothIncidents)
{
    GsmPhoneCaps caps;
    caps.gsm = false;
    start(caps);
    ASSERT_EQ(openCall(), ZQ_RSNoError);
    runUntil([&] { return opened.all.size() == 1; }, __LINE__);
    ASSERT_EQ(alertsOf(411).size(), 1u);
    EXPECT_EQ(alertsOf(411)[0].params, (std::vector<std::string>{"phone", "ACME", "G100"}));
    ASSERT_EQ(alertsOf(402).size(), 1u);
    EXPECT_EQ(alertsOf(402)[0].params[0], "phone");
}

TEST_F(GsmChannel, OpenWithoutModemFailsAtOnce)
{
    start();
    EXPECT_EQ(openCall(nullptr), ZQ_RSInvalidParameter);
    ASSERT_EQ(alertsOf(402).size(), 1u);
    EXPECT_EQ(alertsOf(402)[0].params[0], "?");
    EXPECT_TRUE(opened.all.empty());
    EXPECT_EQ(recordsOf("GSM"), 0u);
    /* A device name of 259 bytes or more with its NUL is no device. */
    const std::string longName(259, 'p');
    EXPECT_EQ(openCall(longName.c_str()), ZQ_RSInvalidParameter);
    /* A centre that is no telephone number fails the open too. */
    EXPECT_NE(openCall("phone", "no number"), ZQ_RSNoError);
    EXPECT_EQ(alertsOf(402).size(), 3u);
    EXPECT_EQ(alertsOf(402)[2].params[0], "phone");
    EXPECT_TRUE(opened.all.empty());
    EXPECT_EQ(recordsOf("GSM"), 0u);
    EXPECT_TRUE(phoneFree());
}

TEST_F(GsmChannel, PhoneThatNeverAnswersEndsTheOpenByTimeOut)
{
    start(GsmPhoneCaps(), 3);
    sim.on("AT+CSMS=?", {}).silent();
    ASSERT_EQ(openCall(), ZQ_RSNoError);
    runUntil([&] { return count("AT+CSMS=?") == 1; }, __LINE__);
    silenceFor(4);
    ASSERT_EQ(opened.all.size(), 1u);
    EXPECT_EQ(opened.all[0], ZQ_RSTimedOut);
    EXPECT_EQ(recordsOf("GSM"), 0u);
}

/* ---- Receiving ---- */

class GsmDirect : public GsmChannel, public ::testing::WithParamInterface<GsmDeliver> {};

TEST_P(GsmDirect, DeliveredMessagesReachTheCallbackAndAreAcknowledged)
{
    const GsmDeliver &d = GetParam();
    start();
    open();
    phone->deliver(d);
    runUntil([&] { return inbox.messages.size() == 1 && count("AT+CNMA=0") == 1; }, __LINE__);
    EXPECT_EQ(inbox.messages[0].from, d.from);
    EXPECT_EQ(inbox.messages[0].text, d.text);
    EXPECT_EQ(inbox.messages[0].time, d.time);
    auto received = alertsOf(404);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].params, (std::vector<std::string>{"phone", d.from}));
    runUntil([&] { return phoneFree(); }, __LINE__);
}

INSTANTIATE_TEST_SUITE_P(Pdus, GsmDirect,
                         ::testing::Values(kDeliverHowAreYou, kDeliverHelloHello, kDeliverUcs2, kDeliverAlphanumeric));

TEST_F(GsmChannel, ServiceZeroDoesNotAcknowledge)
{
    GsmPhoneCaps caps;
    caps.csms = "(0)";
    start(caps);
    open();
    phone->deliver(kDeliverHowAreYou);
    runUntil([&] { return inbox.messages.size() == 1; }, __LINE__);
    runUntil([&] { return phoneFree(); }, __LINE__);
    phone->deliver(kDeliverHelloHello);
    runUntil([&] { return inbox.messages.size() == 2; }, __LINE__);
    EXPECT_EQ(inbox.messages[1].text, u"hellohello");
    runUntil([&] { return phoneFree(); }, __LINE__);
    EXPECT_EQ(count("AT+CNMA=0"), 0u);
}

/* A PDU the reader refuses is never dropped silently: alert 416 names its
 * sender and the reason. It is still acknowledged: a negative
 * acknowledgement (+CNMA=2, RP-ERROR) would only make the centre deliver
 * the same PDU again. */
TEST_F(GsmChannel, RefusedPduRaisesAnAlertAndIsAcknowledged)
{
    start();
    open();
    phone->deliver(kDeliverEightBit);
    runUntil([&] { return count("AT+CNMA=0") == 1; }, __LINE__);
    runUntil([&] { return phoneFree(); }, __LINE__);
    EXPECT_TRUE(inbox.messages.empty());
    EXPECT_TRUE(alertsOf(404).empty());
    auto refused = alertsOf(416);
    ASSERT_EQ(refused.size(), 1u);
    EXPECT_EQ(refused[0].params,
              (std::vector<std::string>{"phone", "+31641600986", "Unsupported PDU", kDeliverEightBit.pdu}));
    /* The next one comes through. */
    phone->deliver(kDeliverUcs2);
    runUntil([&] { return inbox.messages.size() == 1; }, __LINE__);
}

/* A direct delivery the receiver cannot keep raises incident 419 and,
 * where the service acknowledges, is refused to the centre (+CNMA=2), which
 * delivers it again. */
TEST_F(GsmChannel, DirectDeliveryThatCannotBeKeptIsRefusedToTheCentre)
{
    start();
    open();
    inbox.failing = 1;
    phone->deliver(kDeliverHowAreYou);
    runUntil([&] { return count("AT+CNMA=2") == 1 && phoneFree(); }, __LINE__);
    EXPECT_EQ(count("AT+CNMA=0"), 0u);
    ASSERT_EQ(alertsOf(419).size(), 1u);
    phone->deliver(kDeliverHowAreYou);
    runUntil([&] { return inbox.messages.size() == 1 && count("AT+CNMA=0") == 1; }, __LINE__);
}

/* A direct delivery that comes once the phone is set up but before any
 * receiver listens on it (an account's channel waiting out its send delay)
 * is refused to the centre where the service acknowledges, never
 * acknowledged unkept; delivered again once a receiver listens, it is kept
 * and acknowledged. */
TEST_F(GsmChannel, DirectDeliveryBeforeAnyReceiverIsRefusedToTheCentre)
{
    start();
    ASSERT_EQ(openCall("phone"), ZQ_RSNoError);
    runUntil([&] { return opened.all.size() == 1; }, __LINE__);
    ASSERT_EQ(opened.all[0], ZQ_RSNoError);
    channelOpen = true;
    runUntil([&] { return phoneFree(); }, __LINE__);
    phone->deliver(kDeliverHowAreYou);
    runUntil([&] { return count("AT+CNMA=2") == 1 && phoneFree(); }, __LINE__);
    EXPECT_EQ(count("AT+CNMA=0"), 0u);
    ASSERT_EQ(ZQ_Engine_SMSReceive(channel, Inbox::on, &inbox), ZQ_RSNoError);
    runUntil([&] { return count(kListing) == 1 && phoneFree(); }, __LINE__);
    EXPECT_TRUE(inbox.messages.empty());
    phone->deliver(kDeliverHowAreYou);
    runUntil([&] { return inbox.messages.size() == 1 && count("AT+CNMA=0") == 1 && phoneFree(); }, __LINE__);
    EXPECT_EQ(inbox.messages[0].text, kDeliverHowAreYou.text);
    EXPECT_EQ(count("AT+CNMA=2"), 1u);
}

TEST_F(GsmChannel, PduLineThatNeverEndsIsBounded)
{
    start();
    open();
    sim.unsolicited(GsmPhone::cmtLine(kDeliverHowAreYou.pdu) + std::string(700, 'A'));
    runUntil([&] { return sim.commands.size() > 7 || phoneFree(); }, __LINE__);
    EXPECT_TRUE(inbox.messages.empty());
    runUntil([&] { return phoneFree(); }, __LINE__);
    sim.unsolicited("\r\n");
    runRounds(5);
    phone->deliver(kDeliverUcs2);
    runUntil([&] { return inbox.messages.size() == 1; }, __LINE__);
}

TEST_F(GsmChannel, StoredMessagesAreReadAndDeleted)
{
    start();
    open();
    phone->store("SM", 3, kDeliverHowAreYou);
    phone->store("ME", 123, kDeliverUcs2);
    phone->indicate("SM", 3);
    runUntil([&] { return inbox.messages.size() == 1; }, __LINE__);
    runUntil([&] { return phoneFree(); }, __LINE__);
    phone->indicate("ME", 123);
    runUntil([&] { return inbox.messages.size() == 2; }, __LINE__);
    EXPECT_EQ(count(GsmPhone::readCommand("SM", 3)), 1u);
    EXPECT_EQ(count(GsmPhone::readCommand("ME", 123)), 1u);
    /* each deleted once it was read (the second after it was handed on) */
    runUntil([&] { return count("AT+CMGD=123") == 1; }, __LINE__);
    EXPECT_EQ(count("AT+CMGD=3"), 1u);
    runUntil([&] { return phoneFree(); }, __LINE__);
    EXPECT_EQ(inbox.messages[0].from, "+31641600986");
    EXPECT_EQ(inbox.messages[0].text, u"How are you?");
    EXPECT_EQ(inbox.messages[0].time, kDeliverHowAreYou.time);
    EXPECT_EQ(inbox.messages[1].text, kDeliverUcs2.text);
    EXPECT_EQ(count("AT+CNMA=0"), 0u) << "stored messages are not acknowledged";
}

TEST_F(GsmChannel, TwoStoredMessageIndicationsInOneWriteAreBothFetched)
{
    start();
    open();
    phone->store("SM", 3, kDeliverHowAreYou);
    phone->store("SM", 4, kDeliverHelloHello);
    sim.unsolicited("\r\n+CMTI: \"SM\",3\r\n\r\n+CMTI: \"SM\",4\r\n");
    runUntil([&] { return inbox.messages.size() == 2; }, __LINE__);
    EXPECT_EQ(count(GsmPhone::readCommand("SM", 3)), 1u);
    EXPECT_EQ(count(GsmPhone::readCommand("SM", 4)), 1u);
    EXPECT_EQ(inbox.messages[0].text, u"How are you?");
    EXPECT_EQ(inbox.messages[1].text, u"hellohello");
    runUntil([&] { return phoneFree(); }, __LINE__);
}

TEST_F(GsmChannel, IndicationRightBehindTheFetchReplyIsFetchedToo)
{
    start();
    open();
    phone->store("SM", 4, kDeliverHelloHello);
    const std::string pdu = kDeliverHowAreYou.pdu;
    phone->store("SM", 3, pdu);
    sim.on("AT+CMGD=3", {GsmPhone::kOk, "\r\n+CMTI: \"SM\",4\r\n"});
    phone->indicate("SM", 3);
    runUntil([&] { return inbox.messages.size() == 2; }, __LINE__);
    EXPECT_EQ(inbox.messages[0].text, u"How are you?");
    EXPECT_EQ(inbox.messages[1].text, u"hellohello");
    EXPECT_EQ(count(GsmPhone::readCommand("SM", 4)), 1u);
    runUntil([&] { return phoneFree(); }, __LINE__);
}

/* A stored message the reader refuses goes whole into alert 416 (its PDU
 * as the phone gave it, the sender and the reason) and is then deleted, so
 * that it does not fill the phone's memory. */
TEST_F(GsmChannel, StoredMessageTheReaderRefusesGoesToItsAlertAndLeavesThePhone)
{
    start(GsmPhoneCaps::storing());
    open();
    ASSERT_TRUE(phone->receive(kDeliverEightBit));
    runUntil([&] { return alertsOf(416).size() == 1 && count("AT+CMGD=1") == 1; }, __LINE__);
    runUntil([&] { return phoneFree(); }, __LINE__);
    EXPECT_EQ(alertsOf(416)[0].params,
              (std::vector<std::string>{"phone", "+31641600986", "Unsupported PDU", kDeliverEightBit.pdu}));
    EXPECT_TRUE(inbox.messages.empty());
    EXPECT_EQ(inbox.refused, 0) << "never handed to the receiver";
    EXPECT_TRUE(phone->stored("SM").empty());
    /* the next one comes through and is deleted */
    ASSERT_TRUE(phone->receive(kDeliverHowAreYou));
    runUntil([&] { return inbox.messages.size() == 1; }, __LINE__);
    runUntil([&] { return phoneFree(); }, __LINE__);
    EXPECT_EQ(count("AT+CMGD=1"), 2u);
    EXPECT_TRUE(phone->stored("SM").empty());
}

TEST_F(GsmChannel, StoredMessageThePhoneCannotReadStaysThere)
{
    start();
    open();
    sim.on(GsmPhone::readCommand("SM", 9), {"\r\n+CMS ERROR: 321\r\n"});
    phone->indicate("SM", 9);
    runUntil([&] { return count(GsmPhone::readCommand("SM", 9)) == 1; }, __LINE__);
    runUntil([&] { return phoneFree(); }, __LINE__);
    EXPECT_TRUE(inbox.messages.empty());
    EXPECT_EQ(count("AT+CMGD=9"), 0u);
    sim.unsolicited("\r\n+CMTI: SM,4\r\n"); /* no quoted memory: ignored */
    runRounds(5);
    phone->indicate("SM", 3);
    phone->store("SM", 3, kDeliverHelloHello);
    runUntil([&] { return inbox.messages.size() == 1; }, __LINE__);
    EXPECT_EQ(count(GsmPhone::readCommand("SM", 4)), 0u);
}

/* ---- A phone that stores what it receives ---- */

/* Messages the phone stored while nobody listened (more than the reply
 * buffers hold in one piece) are listed when the receiver is set and each
 * taken as a new one, the unreadable one into its alert; the phone is
 * empty afterwards. */
TEST_F(GsmChannel, MessagesStoredBeforeTheStartAreReadAtStart)
{
    start(GsmPhoneCaps::storing());
    const GsmDeliver kinds[] = {kDeliverHowAreYou, kDeliverHelloHello, kDeliverUcs2, kDeliverAlphanumeric};
    std::vector<std::u16string> texts;
    for (unsigned i = 1; i <= 24; i++) {
        const GsmDeliver &d = i == 7 ? kDeliverEightBit : kinds[i % 4];
        phone->store("SM", i, d);
        if (i != 7)
            texts.push_back(d.text);
    }
    /* An outgoing message the phone keeps is none of the system's. */
    phone->storeOutgoing("SM", 30, kSubmitHowAreYou);
    open();
    std::vector<std::u16string> got;
    for (const Received &r : inbox.messages)
        got.push_back(r.text);
    EXPECT_EQ(got, texts);
    EXPECT_EQ(count(kListing), 1u);
    EXPECT_EQ(count(GsmPhone::readCommand("SM", 24)), 1u);
    EXPECT_EQ(count("AT+CMGD=7"), 1u);
    ASSERT_EQ(alertsOf(416).size(), 1u);
    EXPECT_EQ(alertsOf(416)[0].params[3], kDeliverEightBit.pdu);
    EXPECT_EQ(phone->stored("SM"), (std::map<unsigned, std::string>{{30, kSubmitHowAreYou}}));
    EXPECT_EQ(count(GsmPhone::readCommand("SM", 30)), 0u);
    EXPECT_TRUE(alertsOf(417).empty());
}

/* A message whose event cannot be written stays on the phone (no
 * AT+CMGD), incident 419 says why, and the next listing (here: the
 * receiver set again) takes it. */
TEST_F(GsmChannel, MessageThatCannotBeKeptStaysOnThePhoneForTheNextListing)
{
    start(GsmPhoneCaps::storing());
    open();
    inbox.failing = 1;
    ASSERT_TRUE(phone->receive(kDeliverHowAreYou));
    runUntil([&] { return inbox.refused == 1; }, __LINE__);
    runUntil([&] { return phoneFree(); }, __LINE__);
    EXPECT_EQ(count("AT+CMGD=1"), 0u);
    EXPECT_EQ(phone->stored("SM").size(), 1u);
    auto notKept = alertsOf(419);
    ASSERT_EQ(notKept.size(), 1u);
    EXPECT_EQ(notKept[0].params, (std::vector<std::string>{"phone", "+31641600986", ZQ_RS_ToString(ZQ_RSOSCallFailed)}));
    EXPECT_TRUE(inbox.messages.empty());
    ASSERT_EQ(ZQ_Engine_SMSReceive(channel, Inbox::on, &inbox), ZQ_RSNoError);
    runUntil([&] { return inbox.messages.size() == 1 && phoneFree(); }, __LINE__);
    EXPECT_EQ(inbox.messages[0].text, u"How are you?");
    EXPECT_EQ(count("AT+CMGD=1"), 1u);
    EXPECT_TRUE(phone->stored("SM").empty());
}

/* Two users on one phone, each with a channel of their own: both channels
 * hear every indication; the phone is busy with the fetch of one when the
 * other asks for it, so the other drops its indication and lists the phone
 * once it is free. The fetching channel hands each message to the
 * receivers of both in turn: each message reaches its owner, whichever
 * channel fetched it, and is deleted once; one from nobody's number is
 * refused by both and deleted (it was unread); the other channel's
 * listing finds the phone empty. */
TEST_F(GsmChannel, TwoUsersOnOnePhoneEachGetTheirOwn)
{
    start(GsmPhoneCaps::storing());
    inbox.owners = {kDeliverHowAreYou.from};
    open();
    Outcomes secondOpened;
    ZQ_Res_Handle second;
    const char *modem = "phone";
    const ZQ_Message_Item item{0x40229000u, 6, modem};
    ASSERT_EQ(ZQ_Engine_SMSOpen(u"bob", "SMS GSM", "+4915100000002", 1, &item, &second, Outcomes::op, &secondOpened),
              ZQ_RSNoError);
    runUntil([&] { return secondOpened.all.size() == 1 && phoneFree(); }, __LINE__);
    Inbox bobs;
    bobs.owners = {kDeliverHelloHello.from};
    ASSERT_EQ(ZQ_Engine_SMSReceive(second, Inbox::on, &bobs), ZQ_RSNoError);
    runUntil([&] { return count(kListing) == 2 && phoneFree(); }, __LINE__);
    for (const GsmDeliver &d : {kDeliverHelloHello, kDeliverHowAreYou, kDeliverAlphanumeric}) {
        ASSERT_TRUE(phone->receive(d));
        runUntil([&] { return phone->stored("SM").empty() && phoneFree(); }, __LINE__);
    }
    ASSERT_EQ(inbox.messages.size(), 1u);
    EXPECT_EQ(inbox.messages[0].text, u"How are you?");
    ASSERT_EQ(bobs.messages.size(), 1u);
    EXPECT_EQ(bobs.messages[0].text, u"hellohello");
    EXPECT_EQ(inbox.unwanted + bobs.unwanted, 3) << "each refused the other's, both the stranger's";
    EXPECT_EQ(count("AT+CMGD=1"), 3u);
    EXPECT_GE(count(kListing), 3u) << "listed by the channel that dropped its indication";
    EXPECT_TRUE(alertsOf(419).empty());
    EXPECT_EQ(ZQ_Engine_SMSClose(second), ZQ_RSNoError);
}

struct MemoryCase {
    const char *name;
    unsigned capacity;
    unsigned stored;
    uint32_t alert; /* 0: none */
};

class GsmMemory : public GsmChannel, public ::testing::WithParamInterface<MemoryCase> {};

/* The phone's memory as the session's listing finds it: full or nearly
 * full (nine tenths) is reported, naming the phone; the listing empties
 * it. */
TEST_P(GsmMemory, FullOrNearlyFullIsReported)
{
    const MemoryCase &c = GetParam();
    GsmPhoneCaps caps = GsmPhoneCaps::storing();
    caps.capacity = c.capacity;
    start(caps);
    for (unsigned i = 1; i <= c.stored; i++)
        phone->store("SM", i, kDeliverHowAreYou);
    open();
    EXPECT_EQ(inbox.messages.size(), c.stored);
    EXPECT_TRUE(phone->stored("SM").empty());
    for (uint32_t id : {417u, 418u}) {
        auto raised = alertsOf(id);
        if (id != c.alert) {
            EXPECT_TRUE(raised.empty()) << id;
            continue;
        }
        ASSERT_EQ(raised.size(), 1u);
        EXPECT_EQ(raised[0].params,
                  (std::vector<std::string>{"phone", std::to_string(c.stored), std::to_string(c.capacity)}));
    }
}

INSTANTIATE_TEST_SUITE_P(Phones, GsmMemory,
                         ::testing::Values(MemoryCase{"full", 3, 3, 417}, MemoryCase{"nearlyfull", 10, 9, 418},
                                           MemoryCase{"room", 10, 8, 0}, MemoryCase{"empty", 30, 0, 0}),
                         [](const ::testing::TestParamInfo<MemoryCase> &i) { return std::string(i.param.name); });

/* A fetch whose answer reports the memory full raises the alert and lists
 * the phone: the message that could not be kept before is taken then, and
 * the network can deliver again. */
TEST_F(GsmChannel, MemoryReportedFullByAFetchIsListed)
{
    GsmPhoneCaps caps = GsmPhoneCaps::storing();
    caps.capacity = 2;
    start(caps);
    open();
    inbox.failing = 1;
    ASSERT_TRUE(phone->receive(kDeliverHowAreYou));
    runUntil([&] { return inbox.refused == 1 && phoneFree(); }, __LINE__);
    ASSERT_TRUE(phone->receive(kDeliverHelloHello));
    runUntil([&] { return inbox.messages.size() == 2 && phoneFree(); }, __LINE__);
    EXPECT_EQ(inbox.messages[0].text, u"hellohello");
    EXPECT_EQ(inbox.messages[1].text, u"How are you?");
    auto full = alertsOf(417);
    ASSERT_EQ(full.size(), 1u);
    EXPECT_EQ(full[0].params, (std::vector<std::string>{"phone", "2", "2"}));
    EXPECT_EQ(count(kListing), 2u);
    EXPECT_TRUE(phone->stored("SM").empty());
    EXPECT_TRUE(phone->receive(kDeliverUcs2)) << "room again";
    runUntil([&] { return inbox.messages.size() == 3 && phoneFree(); }, __LINE__);
}

/* A phone that delivers directly may do so while the module holds it for
 * a listing: the +CMT and its PDU then come inside the replies (here
 * behind the answer to AT+CPMS? and inside the listing) and are taken and
 * acknowledged all the same. */
TEST_F(GsmChannel, DirectDeliveriesDuringAListingAreTakenToo)
{
    start();
    phone->store("SM", 1, kDeliverHelloHello);
    const std::string cmt = GsmPhone::cmtLine(kDeliverHowAreYou.pdu) + kDeliverHowAreYou.pdu + "\r\n";
    sim.on("AT+CPMS?", {"\r\n+CPMS: \"SM\",1,30,\"SM\",1,30,\"SM\",1,30\r\n", GsmPhone::kOk, cmt});
    sim.on(kListing, {"\r\n+CPMS: 1,30,1,30,1,30\r\n", GsmPhone::cmtLine(kDeliverUcs2.pdu) + kDeliverUcs2.pdu,
                      "\r\n+CMGL: 1,0,,24\r\n" + std::string(kDeliverHelloHello.pdu) + "\r\n", GsmPhone::kOk});
    open();
    ASSERT_EQ(inbox.messages.size(), 3u);
    EXPECT_EQ(inbox.messages[0].text, u"How are you?");
    EXPECT_EQ(inbox.messages[1].text, kDeliverUcs2.text);
    EXPECT_EQ(inbox.messages[2].text, u"hellohello");
    EXPECT_EQ(count("AT+CNMA=0"), 1u) << "acknowledged before the phone goes back (in service 1 a phone sends "
                                         "no further +CMT before that)";
    EXPECT_TRUE(phone->stored("SM").empty());
}

/* An indication that comes inside the reply to a send is not lost: the
 * phone is listed once the send is done. */
TEST_F(GsmChannel, IndicationInsideASendReplyIsListedAfterTheSend)
{
    start(GsmPhoneCaps::storing());
    open();
    phone->store("SM", 1, kDeliverUcs2);
    phone->sendReplies({"\r\n+CMTI: \"SM\",1\r\n", "\r\n+CMGS: 12\r\n", GsmPhone::kOk});
    Outcomes sent;
    ASSERT_EQ(send(textMessage("+31641600986", "How are you?"), &sent), ZQ_RSNoError);
    runUntil([&] { return sent.all.size() == 1 && inbox.messages.size() == 1 && phoneFree(); }, __LINE__);
    EXPECT_EQ(sent.all[0], ZQ_RSNoError);
    EXPECT_EQ(inbox.messages[0].text, kDeliverUcs2.text);
    EXPECT_EQ(count(kListing), 2u);
    EXPECT_TRUE(phone->stored("SM").empty());
}

/* A receiver that is taken away leaves the stored messages on the phone;
 * a phone that cannot list answers ERROR and the channel goes on. */
TEST_F(GsmChannel, NoReceiverOrNoListingLeavesTheMessagesThere)
{
    start(GsmPhoneCaps::storing());
    open();
    ASSERT_EQ(ZQ_Engine_SMSReceive(channel, nullptr, nullptr), ZQ_RSNoError);
    ASSERT_TRUE(phone->receive(kDeliverHowAreYou));
    runRounds(10);
    EXPECT_EQ(count(GsmPhone::readCommand("SM", 1)), 0u);
    EXPECT_EQ(phone->stored("SM").size(), 1u);
    sim.on(kListing, {"\r\n+CMS ERROR: 302\r\n"});
    sim.on("AT+CMGL=4", {"\r\n+CMS ERROR: 302\r\n"});
    ASSERT_EQ(ZQ_Engine_SMSReceive(channel, Inbox::on, &inbox), ZQ_RSNoError);
    runUntil([&] { return count(kListing) == 2 && phoneFree(); }, __LINE__);
    EXPECT_TRUE(inbox.messages.empty());
    EXPECT_EQ(phone->stored("SM").size(), 1u);
    /* A new indication is fetched all the same. */
    ASSERT_TRUE(phone->receive(kDeliverHelloHello));
    runUntil([&] { return inbox.messages.size() == 1 && phoneFree(); }, __LINE__);
    EXPECT_EQ(inbox.messages[0].text, u"hellohello");
    Outcomes sent;
    ASSERT_EQ(send(textMessage("+31641600986", "still sends"), &sent), ZQ_RSNoError);
    runUntil([&] { return sent.all.size() == 1; }, __LINE__);
    EXPECT_EQ(sent.all[0], ZQ_RSNoError);
}

/* ---- Sending ---- */

struct ReplyCase {
    const char *name;
    std::vector<std::string> replies;
    ZQ_RS rs;
    const char *reason; /* of incident 406, or none */
};

class GsmSendReply : public GsmChannel, public ::testing::WithParamInterface<ReplyCase> {};

TEST_P(GsmSendReply, FinalRepliesJudged)
{
    const ReplyCase &c = GetParam();
    start();
    open();
    phone->sendReplies(c.replies);
    Outcomes sent;
    ASSERT_EQ(send(textMessage("+31641600986", "How are you?"), &sent), ZQ_RSNoError);
    runUntil([&] { return sent.all.size() == 1; }, __LINE__);
    EXPECT_EQ(sent.all[0], c.rs);
    auto failed = alertsOf(406);
    if (c.reason == nullptr) {
        EXPECT_TRUE(failed.empty());
    } else {
        ASSERT_EQ(failed.size(), 1u);
        EXPECT_EQ(failed[0].params[0], "phone");
        EXPECT_EQ(failed[0].params[1], "+31641600986");
        EXPECT_EQ(failed[0].params[3], c.reason);
    }
    runUntil([&] { return phoneFree(); }, __LINE__);
    EXPECT_EQ(recordsOf("GSM Message"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, GsmSendReply,
    ::testing::Values(ReplyCase{"sent", {"\r\n+CMGS: 12\r\n", "\r\nOK\r\n"}, ZQ_RSNoError, nullptr},
                      ReplyCase{"cmserror", {"\r\n+CMS ERROR: 38\r\n"}, ZQ_RSDeviceError, "Network out of order"},
                      ReplyCase{"unknowncode", {"\r\n+CMS ERROR: 77\r\n"}, ZQ_RSDeviceError, "Unknown error code"},
                      ReplyCase{"error", {"\r\nERROR\r\n"}, ZQ_RSDeviceError, nullptr},
                      ReplyCase{"okalone", {"\r\nOK\r\n"}, ZQ_RSDeviceError, nullptr}),
    [](const ::testing::TestParamInfo<ReplyCase> &i) { return std::string(i.param.name); });

TEST_F(GsmChannel, SubmitPduAsTheIndependentDecoderReadsIt)
{
    start();
    open();
    Outcomes sent;
    ASSERT_EQ(send(textMessage("+31641600986", "How are you?"), &sent), ZQ_RSNoError);
    runUntil([&] { return sent.all.size() == 1; }, __LINE__);
    ASSERT_EQ(sim.data.size(), 1u);
    /* No centre given: an empty centre field "00"; the length counts the
     * TPDU alone. The text was read back with python3-gammu: to
     * +31641600986, "How are you?" in the default alphabet. */
    EXPECT_EQ(sim.data[0], kSubmitHowAreYou);
    EXPECT_EQ(count("AT+CMGS=" + std::to_string(strlen(kSubmitHowAreYou) / 2 - 1)), 1u);
}

TEST_F(GsmChannel, SubmitPduCarriesTheGivenCentre)
{
    start();
    open("+31624000000");
    Outcomes sent;
    ASSERT_EQ(send(textMessage("+31641600986", "How are you?"), &sent), ZQ_RSNoError);
    runUntil([&] { return sent.all.size() == 1; }, __LINE__);
    ASSERT_EQ(sim.data.size(), 1u);
    EXPECT_EQ(sim.data[0], std::string(kCentreField) + (kSubmitHowAreYou + 2));
    EXPECT_EQ(count("AT+CMGS=" + std::to_string(strlen(kSubmitHowAreYou) / 2 - 1)), 1u);
}

/* A centre of the home country (31 by default) goes out in national form,
 * any other in international form; both read back with python3-gammu as
 * centre 0624000000 and +491720000. */
TEST_F(GsmChannel, ForeignCentreStaysInternational)
{
    start();
    open("+49 172 0000");
    Outcomes sent;
    ASSERT_EQ(send(textMessage("+31641600986", "How are you?"), &sent), ZQ_RSNoError);
    runUntil([&] { return sent.all.size() == 1; }, __LINE__);
    ASSERT_EQ(sim.data.size(), 1u);
    EXPECT_EQ(sim.data[0], std::string("069194710200F0") + (kSubmitHowAreYou + 2));
}

TEST_F(GsmChannel, TwoSendersQueueAndThePhoneIsFreedAfterTheLast)
{
    start();
    open();
    Outcomes first, second;
    ASSERT_EQ(send(textMessage("+31641600986", "one"), &first), ZQ_RSNoError);
    ASSERT_EQ(send(textMessage("+31641600986", "two"), &second), ZQ_RSNoError);
    runUntil([&] { return second.all.size() == 1; }, __LINE__);
    EXPECT_EQ(first.all, std::vector<ZQ_RS>{ZQ_RSNoError});
    EXPECT_EQ(second.all, std::vector<ZQ_RS>{ZQ_RSNoError});
    EXPECT_EQ(sim.data.size(), 2u);
    runUntil([&] { return phoneFree(); }, __LINE__);
}

TEST_F(GsmChannel, PhoneThatStopsAnsweringMidSendTimesOut)
{
    start(GsmPhoneCaps(), 3);
    open();
    phone->sendReplies({}); /* takes the PDU, says nothing */
    Outcomes first, second;
    ASSERT_EQ(send(textMessage("+31641600986", "one"), &first), ZQ_RSNoError);
    ASSERT_EQ(send(textMessage("+31641600986", "two"), &second), ZQ_RSNoError);
    runUntil([&] { return sim.data.size() == 1; }, __LINE__);
    sim.mute = true;
    silenceFor(4);
    EXPECT_EQ(first.all, std::vector<ZQ_RS>{ZQ_RSTimedOut});
    silenceFor(4);
    EXPECT_EQ(second.all, std::vector<ZQ_RS>{ZQ_RSTimedOut}) << "no prompt for the second";
    EXPECT_EQ(recordsOf("GSM Message"), 0u);
}

TEST_F(GsmChannel, PhoneThatDisappears)
{
    start();
    open();
    EXPECT_EQ(inbox.ended, 0);
    pty->hangUp();
    runRounds(20);
    /* The receiver hears once that nothing more comes on the channel. */
    EXPECT_EQ(inbox.ended, 1);
    EXPECT_TRUE(inbox.messages.empty());
    /* The line is gone: the send waits for the phone as long as configured
     * ("/module/sms/gsm/wait_for_device_secs", 120) and is refused. */
    Outcomes sent;
    ASSERT_EQ(send(textMessage("+31641600986", "gone"), &sent), ZQ_RSNoError);
    silenceFor(121);
    EXPECT_EQ(sent.all, std::vector<ZQ_RS>{ZQ_RSTimedOut});
    EXPECT_EQ(recordsOf("GSM Message"), 0u);
    EXPECT_EQ(ZQ_Engine_SMSClose(channel), ZQ_RSNoError);
    channelOpen = false;
    EXPECT_EQ(recordsOf("GSM"), 0u);
}

/* The phone is pulled out while a send waits for its answer, and plugged
 * in again at its line's path half a minute later, holding an SMS it
 * stored meanwhile: the send is reported as it went, the channel asks for
 * the phone again (incident 403) and sets it up once it is back, and the
 * SMS is journalled once from its slot and deleted. */
TEST_F(GsmChannel, PhonePulledDuringASendIsSetUpAgainWhenBack)
{
    start();
    phone->sendReplies({}); /* takes the PDU, says nothing */
    ZQ_Engine_ClockVirtual(TRUE);
    open();
    Outcomes sent;
    ASSERT_EQ(send(textMessage("+31641600986", "pulled"), &sent), ZQ_RSNoError);
    runUntil([&] { return sim.data.size() == 1; }, __LINE__);
    const std::string line = pty->line();
    pty->hangUp();
    runUntil([&] { return sent.all.size() == 1; }, __LINE__);
    EXPECT_EQ(sent.all[0], ZQ_RSDisconnected);
    pty.reset();
    silenceFor(30);
    phone->store("SM", 1, kDeliverHowAreYou);
    pty = std::make_unique<PtyModem>(sim);
    pty->readerHere = true;
    ASSERT_TRUE(pty->ok());
    ASSERT_EQ(symlink(pty->path().c_str(), line.c_str()), 0);
    ASSERT_EQ(pty->attach(), ZQ_RSNoError);
    runUntil([&] { return inbox.messages.size() == 1 && phone->stored("SM").empty() && phoneFree(); }, __LINE__,
             20000);
    EXPECT_EQ(count(phone->capabilities().setup), 2u) << "set up again";
    expectEachOnceFromItsSlot({{1, &kDeliverHowAreYou}});
    EXPECT_EQ(alertsOf(403).size(), 1u);
    EXPECT_TRUE(alertsOf(402).empty());
}

/* A phone pulled out while the channel held it: the channel asks for it
 * again, and its receiver goes on listening. Plugged back, it is set up
 * again and heard: a direct SMS after the set-up reaches the receiver.
 * Plugged back once more, it cannot be set up (the phone never answers
 * AT+CSMS=?): the receiver then hears, once, that nothing more comes on
 * the channel. */
TEST_F(GsmChannel, ReceiverOfAPhonePulledOutListensOnUntilTheSetUpFails)
{
    start();
    phone->sendReplies({}); /* takes the PDU, says nothing */
    ZQ_Engine_ClockVirtual(TRUE);
    open();
    const std::string line = pty->line();
    bool answers = true;
    sim.heard = [&](const std::string &command) { return answers || command != "AT+CSMS=?"; };
    for (int round = 1; round <= 2; round++) {
        Outcomes sent;
        ASSERT_EQ(send(textMessage("+31641600986", "pulled"), &sent), ZQ_RSNoError);
        runUntil([&] { return sim.data.size() == static_cast<size_t>(round); }, __LINE__);
        pty->hangUp();
        runUntil([&] { return sent.all.size() == 1 && alertsOf(403).size() == static_cast<size_t>(round); },
                 __LINE__);
        pty.reset();
        silenceFor(30);
        EXPECT_EQ(inbox.ended, 0) << "asked for again: the receiver listens on";
        answers = round == 1;
        pty = std::make_unique<PtyModem>(sim);
        pty->readerHere = true;
        ASSERT_TRUE(pty->ok());
        unlink(line.c_str()); /* the link of the round before */
        ASSERT_EQ(symlink(pty->path().c_str(), line.c_str()), 0);
        ASSERT_EQ(pty->attach(), ZQ_RSNoError);
        if (round == 1) {
            runUntil([&] { return count(phone->capabilities().setup) == 2 && phoneFree(); }, __LINE__, 20000);
            phone->deliver(kDeliverHowAreYou);
            runUntil([&] { return inbox.messages.size() == 1 && phoneFree(); }, __LINE__, 20000);
            EXPECT_EQ(inbox.ended, 0);
        }
    }
    runUntil([&] { return inbox.ended > 0; }, __LINE__, 20000);
    silenceFor(30);
    EXPECT_EQ(inbox.ended, 1) << "told once";
    EXPECT_EQ(count(phone->capabilities().setup), 2u);
    EXPECT_EQ(alertsOf(402).size(), 1u);
}

TEST_F(GsmChannel, CloseCompletesQueuedAndInFlightMessages)
{
    start();
    open();
    phone->sendReplies({});
    Outcomes first, second;
    ASSERT_EQ(send(textMessage("+31641600986", "one"), &first), ZQ_RSNoError);
    ASSERT_EQ(send(textMessage("+31641600986", "two"), &second), ZQ_RSNoError);
    runUntil([&] { return sim.data.size() == 1; }, __LINE__);
    ASSERT_EQ(ZQ_Engine_SMSClose(channel), ZQ_RSNoError);
    channelOpen = false;
    runUntil([&] { return first.all.size() == 1 && second.all.size() == 1; }, __LINE__);
    EXPECT_EQ(first.all[0], ZQ_RSDisconnected);
    EXPECT_EQ(second.all[0], ZQ_RSDisconnected);
    EXPECT_EQ(recordsOf("GSM Message"), 0u);
    runUntil([&] { return phoneFree(); }, __LINE__);
}

TEST_F(GsmChannel, ReplyInPiecesIsReadOn)
{
    start();
    open();
    phone->sendReplies({});
    Outcomes sent;
    ASSERT_EQ(send(textMessage("+31641600986", "pieces"), &sent), ZQ_RSNoError);
    runUntil([&] { return sim.data.size() == 1; }, __LINE__);
    pty->write("\r\n+");
    runRounds(3);
    EXPECT_TRUE(sent.all.empty());
    pty->write("CMGS: 5\r\n\r\nOK\r\n");
    runUntil([&] { return sent.all.size() == 1; }, __LINE__);
    EXPECT_EQ(sent.all[0], ZQ_RSNoError);
}

TEST_F(GsmChannel, RepliesLongerThanTheBufferAreRefused)
{
    start();
    open();
    phone->sendReplies({"\r\n" + std::string(600, 'x') + "\r\n"});
    Outcomes sent;
    ASSERT_EQ(send(textMessage("+31641600986", "long"), &sent), ZQ_RSNoError);
    runUntil([&] { return sent.all.size() == 1; }, __LINE__);
    EXPECT_EQ(sent.all[0], ZQ_RSBufferOverflow);
    runUntil([&] { return phoneFree(); }, __LINE__);

    sim.on(GsmPhone::readCommand("SM", 5), {"\r\n+CMGR: 0,,24\r\n" + std::string(600, '0') + "\r\n\r\nOK\r\n"});
    sim.unsolicited("\r\n"); /* ends what is left of the long line */
    runRounds(5);
    phone->indicate("SM", 5);
    runUntil([&] { return count(GsmPhone::readCommand("SM", 5)) == 1; }, __LINE__);
    runUntil([&] { return phoneFree(); }, __LINE__);
    EXPECT_TRUE(inbox.messages.empty());
}

TEST_F(GsmChannel, SendDuringSetUpFollowsIt)
{
    start();
    ASSERT_EQ(openCall(), ZQ_RSNoError);
    channelOpen = true;
    Outcomes sent;
    ASSERT_EQ(send(textMessage("+31641600986", "early"), &sent), ZQ_RSNoError);
    runUntil([&] { return sent.all.size() == 1; }, __LINE__);
    EXPECT_EQ(opened.all, std::vector<ZQ_RS>{ZQ_RSNoError});
    EXPECT_EQ(sent.all[0], ZQ_RSNoError);
    EXPECT_EQ(sim.commands.back().compare(0, 8, "AT+CMGS="), 0) << "after the set-up";
}

TEST_F(GsmChannel, PhoneGoneDuringSetUp)
{
    start();
    sim.on("AT+CSMS=?", {}).silent();
    ASSERT_EQ(openCall(), ZQ_RSNoError);
    channelOpen = true;
    runUntil([&] { return count("AT+CSMS=?") == 1; }, __LINE__);
    pty->hangUp();
    /* Asked for again: the line is gone, so the opener hears the failure
     * and the channel ends. */
    runUntil([&] { return opened.all.size() == 1; }, __LINE__);
    channelOpen = false;
    EXPECT_NE(opened.all[0], ZQ_RSNoError);
    ASSERT_EQ(alertsOf(403).size(), 1u);
    EXPECT_EQ(alertsOf(403)[0].params[0], "phone");
    EXPECT_EQ(alertsOf(402).size(), 1u);
    EXPECT_EQ(recordsOf("GSM"), 0u);
}

}  // namespace
}  // namespace gsmtest
