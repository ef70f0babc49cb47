/* What the GSM module lets go of a phone's message, over the simulated
 * phone: a message is deleted (AT+CMGD) or acknowledged (AT+CNMA=0) only
 * once a receiver kept it and the stores synced it to the disk, or once
 * every receiver refused it; a message read on the phone before that
 * nobody wants stays; one that could not be kept, or whose delete the
 * phone refused, is taken again after a while and, known by the digest of
 * its PDU, journalled once. */
#include "gsm_channel.h"
#include "gsm_internal.h"
#include "zq_table.h"

namespace gsmtest {
namespace {

/* The stores' sync as the module calls it: how many AT+CMGD and AT+CNMA=0
 * the phone had got at each call, and what it answers. */
struct Syncs {
    const ModemSim *sim = nullptr;
    std::vector<size_t> letGoAt;
    ZQ_RS answer = ZQ_RSNoError;
    size_t letGo() const
    {
        size_t n = 0;
        for (const std::string &c : sim->commands)
            n += c.compare(0, 8, "AT+CMGD=") == 0 || c == "AT+CNMA=0";
        return n;
    }
};
Syncs *syncs = nullptr;

ZQ_RS recordSync(uint8_t deferred)
{
    if (syncs == nullptr)
        return ZQ_RSNoError;
    if (!deferred)
        syncs->letGoAt.push_back(syncs->letGo());
    return deferred ? ZQ_RSNoError : syncs->answer;
}

class GsmKeep : public GsmChannel {
protected:
    Syncs seen;

    void SetUp() override
    {
        GsmChannel::SetUp();
        seen.sim = &sim;
        syncs = &seen;
    }
    void TearDown() override
    {
        if (running)
            ZQ_Engine_StoreSyncHandler(0, recordSync);
        GsmChannel::TearDown();
        syncs = nullptr;
    }
    /* The engine with the stores' sync recorded. */
    void startRecording(const GsmPhoneCaps &caps)
    {
        start(caps);
        ASSERT_EQ(ZQ_Engine_StoreSyncHandler(ZQ_ENGINE_STORE_ROWS, recordSync), ZQ_RSNoError);
    }
    /* Waits until the module has listed the phone again after a while. */
    void retried(size_t listings)
    {
        silenceFor(ZQ_GSM_RETRY_SECS + 1);
        runUntil([&] { return count(kListing) >= listings && phoneFree(); }, __LINE__);
    }
};

/* A stored message from nobody's number that was read on the phone before
 * the service took it stays there; an unread one, which every receiver
 * refused, is deleted; the owner's is taken. */
TEST_F(GsmKeep, AMessageReadBeforeThatNobodyWantsStays)
{
    start(GsmPhoneCaps::storing());
    inbox.owners = {kDeliverHelloHello.from};
    phone->storeRead("SM", 1, kDeliverHowAreYou.pdu);
    phone->store("SM", 2, kDeliverAlphanumeric);
    phone->store("SM", 3, kDeliverHelloHello);
    open();
    ASSERT_EQ(inbox.messages.size(), 1u);
    EXPECT_EQ(inbox.messages[0].text, u"hellohello");
    EXPECT_EQ(inbox.unwanted, 2);
    EXPECT_EQ(phone->stored("SM"), (std::map<unsigned, std::string>{{1, kDeliverHowAreYou.pdu}}));
    EXPECT_EQ(count("AT+CMGD=1"), 0u);
}

/* Nothing leaves the phone before the stores have synced what it became:
 * the sync comes before each delete and each positive acknowledgement of
 * a kept message. */
TEST_F(GsmKeep, SyncedBeforeItLeavesThePhone)
{
    startRecording(GsmPhoneCaps());
    phone->store("SM", 1, kDeliverHelloHello);
    open();
    ASSERT_EQ(inbox.messages.size(), 1u);
    EXPECT_EQ(count("AT+CMGD=1"), 1u);
    phone->deliver(kDeliverHowAreYou);
    runUntil([&] { return inbox.messages.size() == 2 && count("AT+CNMA=0") == 1 && phoneFree(); }, __LINE__);
    EXPECT_EQ(seen.letGoAt, (std::vector<size_t>{0, 1})) << "each sync before the message it makes safe leaves";
}

/* The stores cannot sync: nothing is deleted, a direct message is refused
 * to the centre. Once they can again, the stored one is taken again after a
 * while, known as kept, and deleted: journalled once. */
TEST_F(GsmKeep, NothingLeavesThePhoneWhenTheSyncFails)
{
    startRecording(GsmPhoneCaps());
    inbox.recognise = true;
    open();
    seen.answer = ZQ_RSOSCallFailed;
    phone->store("SM", 1, kDeliverHelloHello);
    phone->indicate("SM", 1);
    runUntil([&] { return inbox.messages.size() == 1 && phoneFree(); }, __LINE__);
    phone->deliver(kDeliverHowAreYou);
    runUntil([&] { return count("AT+CNMA=2") == 1 && phoneFree(); }, __LINE__);
    EXPECT_EQ(count("AT+CMGD=1"), 0u);
    EXPECT_EQ(count("AT+CNMA=0"), 0u);
    EXPECT_EQ(phone->stored("SM").size(), 1u);
    seen.answer = ZQ_RSNoError;
    retried(2);
    EXPECT_EQ(count("AT+CMGD=1"), 1u);
    EXPECT_TRUE(phone->stored("SM").empty());
    EXPECT_EQ(inbox.again, 1);
    EXPECT_EQ(inbox.messages.size(), 2u) << "each journalled once";
}

/* A message the receiver could not keep stays on the phone and is taken
 * again after a while, without a new session or arrival. */
TEST_F(GsmKeep, AMessageThatCouldNotBeKeptIsTakenAgainAfterAWhile)
{
    start(GsmPhoneCaps::storing());
    open();
    inbox.failing = 1;
    ASSERT_TRUE(phone->receive(kDeliverHowAreYou));
    runUntil([&] { return inbox.refused == 1 && phoneFree(); }, __LINE__);
    EXPECT_EQ(phone->stored("SM").size(), 1u);
    EXPECT_EQ(alertsOf(419).size(), 1u);
    retried(2);
    ASSERT_EQ(inbox.messages.size(), 1u);
    EXPECT_EQ(inbox.messages[0].text, u"How are you?");
    EXPECT_TRUE(phone->stored("SM").empty());
}

/* The phone refuses a delete (+CMS ERROR 314, SIM busy): the message,
 * kept already, is taken again after a while, known by its PDU's digest,
 * and deleted; it reached the receiver once. The same when the channel is
 * opened anew (the service started again after it was killed between the
 * journal and the delete). */
TEST_F(GsmKeep, AMessageWhoseDeleteFailedIsKnownAndOnlyDeleted)
{
    start(GsmPhoneCaps::storing());
    inbox.recognise = true;
    open();
    phone->refusedDeletes = 1;
    ASSERT_TRUE(phone->receive(kDeliverHowAreYou));
    runUntil([&] { return inbox.messages.size() == 1 && count("AT+CMGD=1") == 1 && phoneFree(); }, __LINE__);
    EXPECT_EQ(phone->stored("SM").size(), 1u);
    retried(2);
    EXPECT_EQ(count("AT+CMGD=1"), 2u);
    EXPECT_TRUE(phone->stored("SM").empty());
    EXPECT_EQ(inbox.messages.size(), 1u);
    EXPECT_EQ(inbox.again, 1);
    ASSERT_EQ(inbox.ids.size(), 1u);
    EXPECT_EQ(inbox.ids[0].size(), 64u) << "the SHA-256 digest of the TPDU";

    /* Killed before its delete: the next session's listing knows it. */
    phone->refusedDeletes = 1;
    ASSERT_TRUE(phone->receive(kDeliverHelloHello));
    runUntil([&] { return inbox.messages.size() == 2 && count("AT+CMGD=1") == 3 && phoneFree(); }, __LINE__);
    ASSERT_EQ(ZQ_Engine_SMSClose(channel), ZQ_RSNoError);
    channelOpen = false;
    opened.all.clear();
    open();
    EXPECT_TRUE(phone->stored("SM").empty());
    EXPECT_EQ(inbox.messages.size(), 2u);
    EXPECT_EQ(inbox.again, 2);
}

/* Two messages of the same content (the same text sent twice within the
 * centre's second) are two: each is handed over with the slot it was read
 * from, and as unread the first time, so that neither is taken for the
 * other handed over again; both are kept and neither stays on the phone.
 * One whose delete the phone refused is still known, by its slot, and only
 * deleted; and an index the phone gives again to a new message of the
 * same content makes a new message. */
TEST_F(GsmKeep, TwoMessagesOfTheSameContentAreTwo)
{
    start(GsmPhoneCaps::storing());
    inbox.recognise = true;
    phone->store("SM", 1, kDeliverHowAreYou);
    phone->store("SM", 2, kDeliverHowAreYou);
    phone->refusedDeletes = 1; /* the first delete, of index 1 */
    open();
    runUntil([&] { return inbox.messages.size() == 2 && phoneFree(); }, __LINE__);
    EXPECT_EQ(inbox.slots, (std::vector<std::string>{"SM 1", "SM 2"}));
    EXPECT_EQ(inbox.ids[0], inbox.ids[1]);
    EXPECT_EQ(inbox.flags, (std::vector<uint32_t>{ZQ_ENGINE_SMS_HELD | ZQ_ENGINE_SMS_UNREAD,
                                                   ZQ_ENGINE_SMS_HELD | ZQ_ENGINE_SMS_UNREAD}));
    EXPECT_EQ(phone->stored("SM").size(), 1u);
    retried(2);
    EXPECT_TRUE(phone->stored("SM").empty());
    EXPECT_EQ(inbox.again, 1) << "index 1 known and only deleted";
    EXPECT_EQ(inbox.messages.size(), 2u);
    /* The same content again, in index 1 again: a new message. */
    ASSERT_TRUE(phone->receive(kDeliverHowAreYou));
    runUntil([&] { return inbox.messages.size() == 3 && phone->stored("SM").empty() && phoneFree(); }, __LINE__);
    EXPECT_EQ(inbox.slots.back(), "SM 1");
    EXPECT_EQ(inbox.again, 1);
}

/* Two messages of the same PDU arriving a few seconds apart, the first
 * taken and deleted before the second is: the phone's confirmed delete
 * lets go of the first's slot, so that the second, stored there, is a new
 * message even where the phone reports it read: on a phone that reports
 * every message read, on one that packs its memory after a delete (the
 * second, which came during the first's delete, moves to its index), and
 * on an ordinary phone where the service was stopped right after it read
 * the second (it is read then, and is taken at the next session). */
struct SameAgain {
    const char *name;
    bool allRead;
    bool packs;
    bool duringDelete; /* the second comes while the first is being deleted */
    bool stopped;      /* the service stops right after reading the second */
};

class GsmSameAgain : public GsmKeep, public ::testing::WithParamInterface<SameAgain> {};

TEST_P(GsmSameAgain, IsANewMessage)
{
    const SameAgain &c = GetParam();
    start(GsmPhoneCaps::storing());
    phone->allRead = c.allRead;
    phone->packs = c.packs;
    inbox.recognise = true;
    open();
    bool second = false;
    if (c.duringDelete)
        phone->beforeDelete = [&](const std::string &) {
            if (!second)
                second = phone->receive(kDeliverHowAreYou);
            return true;
        };
    ASSERT_TRUE(phone->receive(kDeliverHowAreYou));
    if (!c.duringDelete) {
        runUntil([&] { return inbox.messages.size() == 1 && count("AT+CMGD=1") == 1 && phoneFree(); }, __LINE__);
        if (c.stopped)
            inbox.failing = 1;
        ASSERT_TRUE(phone->receive(kDeliverHowAreYou));
    }
    if (c.stopped) {
        runUntil([&] { return inbox.refused == 1 && phoneFree(); }, __LINE__);
        ASSERT_EQ(phone->stored("SM").size(), 1u);
        ASSERT_EQ(ZQ_Engine_SMSClose(channel), ZQ_RSNoError);
        channelOpen = false;
        opened.all.clear();
        open();
    }
    runUntil([&] { return inbox.messages.size() == 2 && phone->stored("SM").empty() && phoneFree(); }, __LINE__);
    EXPECT_EQ(inbox.slots, (std::vector<std::string>{"SM 1", "SM 1"}));
    EXPECT_EQ(inbox.again, 0);
    EXPECT_EQ(inbox.released, 2);
}

INSTANTIATE_TEST_SUITE_P(Phones, GsmSameAgain,
                         ::testing::Values(SameAgain{"readPhone", true, false, false, false},
                                           SameAgain{"packingPhone", false, true, true, false},
                                           SameAgain{"packingReadPhone", true, true, true, false},
                                           SameAgain{"stoppedAfterTheRead", false, false, false, true}),
                         [](const ::testing::TestParamInfo<SameAgain> &i) { return std::string(i.param.name); });

/* The delete of an SMS carried out by the phone, and its twin (the same
 * PDU) stored at once in the slot it freed, on a phone that reports every
 * SMS read: the delete's answer comes too late, is lost, or the phone is
 * pulled, or the service stopped, before it is read. The slot was let go of
 * before the delete went out, so that the twin is a new SMS: two events,
 * none left on the phone. */
enum class Unconfirmed { Late, Lost, Pulled, Stopped };

struct UnconfirmedCase {
    const char *name;
    Unconfirmed how;
};

class GsmUnconfirmedDelete : public GsmKeep, public ::testing::WithParamInterface<UnconfirmedCase> {};

TEST_P(GsmUnconfirmedDelete, TheTwinInItsSlotIsANewSms)
{
    const UnconfirmedCase &c = GetParam();
    start(GsmPhoneCaps::storing());
    phone->allRead = true;
    inbox.recognise = true;
    open();
    bool carried = false;
    phone->afterDelete = [&](const std::string &) {
        if (carried)
            return true;
        carried = true;
        phone->receive(kDeliverHowAreYou);
        if (c.how == Unconfirmed::Late)
            sim.later(GsmPhone::kOk, 12000);
        return false;
    };
    ASSERT_TRUE(phone->receive(kDeliverHowAreYou));
    runUntil([&] { return carried; }, __LINE__);
    ASSERT_EQ(inbox.messages.size(), 1u);
    ASSERT_EQ(phone->stored("SM").size(), 1u) << "the twin, in the first one's slot";
    ASSERT_EQ(phone->stored("SM").count(1), 1u);
    switch (c.how) {
    case Unconfirmed::Late:
    case Unconfirmed::Lost:
        /* The time-out, then the listing a while later. */
        silenceFor(ZQ_GSM_RETRY_SECS + 12);
        break;
    case Unconfirmed::Pulled: {
        const std::string line = pty->line();
        pty->hangUp();
        runUntil([&] { return alertsOf(403).size() == 1; }, __LINE__);
        pty.reset();
        pty = std::make_unique<PtyModem>(sim);
        pty->readerHere = true;
        ASSERT_TRUE(pty->ok());
        ASSERT_EQ(symlink(pty->path().c_str(), line.c_str()), 0);
        ASSERT_EQ(pty->attach(), ZQ_RSNoError);
        /* Plugged in again: the channel, which asked for the phone again,
         * sets it up once the line is back and lists it; its receiver
         * goes on listening meanwhile. */
        ZQ_Engine_ClockVirtual(TRUE);
        runUntil([&] { return count(phone->capabilities().setup) == 2; }, __LINE__, 20000);
        break;
    }
    case Unconfirmed::Stopped:
        ASSERT_EQ(ZQ_Engine_SMSClose(channel), ZQ_RSNoError);
        channelOpen = false;
        opened.all.clear();
        runRounds(5);
        open();
        break;
    }
    runUntil([&] { return inbox.messages.size() == 2 && phone->stored("SM").empty() && phoneFree(); }, __LINE__);
    EXPECT_EQ(inbox.slots, (std::vector<std::string>{"SM 1", "SM 1"}));
    EXPECT_EQ(inbox.again, 0);
    EXPECT_EQ(inbox.ended, 0) << "the channel listens on";
}

INSTANTIATE_TEST_SUITE_P(Ways, GsmUnconfirmedDelete,
                         ::testing::Values(UnconfirmedCase{"lateAnswer", Unconfirmed::Late},
                                           UnconfirmedCase{"lostAnswer", Unconfirmed::Lost},
                                           UnconfirmedCase{"phonePulled", Unconfirmed::Pulled},
                                           UnconfirmedCase{"serviceStopped", Unconfirmed::Stopped}),
                         [](const ::testing::TestParamInfo<UnconfirmedCase> &i) { return std::string(i.param.name); });

/* A phone that packs its memory after a delete answers a read of an index
 * the listing found with +CMS ERROR: 321 once the messages moved down: the
 * memory is listed again, and four messages stored before the session are
 * all taken within a couple of minutes, without a new session. */
TEST_F(GsmKeep, APackingPhoneIsListedAgain)
{
    start(GsmPhoneCaps::storing());
    phone->packs = true;
    const GsmDeliver *four[] = {&kDeliverHowAreYou, &kDeliverHelloHello, &kDeliverUcs2, &kDeliverAlphanumeric};
    for (unsigned i = 0; i < 4; i++)
        phone->store("SM", i + 1, *four[i]);
    ZQ_Engine_ClockVirtual(TRUE);
    ZQ_Time began, now, took;
    ZQ_Engine_ClockNow(&began);
    ASSERT_NO_FATAL_FAILURE(openAndReceive(
        __LINE__, [&] { return inbox.messages.size() == 4 && phone->stored("SM").empty() && phoneFree(); }));
    ZQ_Engine_ClockNow(&now);
    ZQ_Time_Diff(&now, &began, &took);
    EXPECT_LT(took.secs, 150);
    std::vector<std::u16string> texts, sent;
    for (const Received &r : inbox.messages)
        texts.push_back(r.text);
    for (const GsmDeliver *d : four)
        sent.push_back(d->text);
    std::sort(texts.begin(), texts.end());
    std::sort(sent.begin(), sent.end());
    EXPECT_EQ(texts, sent);
}

/* Direct deliveries are named by their digest only where the centre
 * delivers one again until it is acknowledged (service 1); under service
 * 0 each is a new message. */
TEST_F(GsmKeep, DirectDeliveriesOfTheSameContentUnderServiceZeroAreTwo)
{
    GsmPhoneCaps caps;
    caps.csms = "(0)";
    start(caps);
    inbox.recognise = true;
    open();
    phone->deliver(kDeliverHowAreYou);
    runUntil([&] { return inbox.messages.size() == 1 && phoneFree(); }, __LINE__);
    phone->deliver(kDeliverHowAreYou);
    runUntil([&] { return inbox.messages.size() == 2 && phoneFree(); }, __LINE__);
    EXPECT_EQ(inbox.ids, (std::vector<std::string>{"", ""}));
    EXPECT_EQ(inbox.again, 0);
}

/* Stored messages are handed over as held by the phone; a part of a longer
 * message that the receiver takes in (ZQ_RSIncomplete) stays on the phone
 * without an incident and is handed over again after a while. Direct ones
 * are not held. */
TEST_F(GsmKeep, APartTakenInStaysUntilTheWholeIsKept)
{
    start(GsmPhoneCaps());
    open();
    phone->store("SM", 1, kDeliverHowAreYou);
    struct Parts {
        int offered = 0;
        std::vector<uint32_t> flags;
        static ZQ_RS on(void *tag, ZQ_SMS_Message *sms, const ZQ_Engine_SMSReceived *r)
        {
            auto *p = static_cast<Parts *>(tag);
            if (sms == nullptr || (r->flags & (ZQ_ENGINE_SMS_RELEASED | ZQ_ENGINE_SMS_RESTORED)) != 0)
                return ZQ_RSNoError;
            p->flags.push_back(r->flags & ~ZQ_ENGINE_SMS_SLOTTED);
            return ++p->offered == 1 ? ZQ_RSIncomplete : ZQ_RSNoError;
        }
    } parts;
    ASSERT_EQ(ZQ_Engine_SMSReceive(channel, Parts::on, &parts), ZQ_RSNoError);
    runUntil([&] { return parts.offered == 1 && phoneFree(); }, __LINE__);
    EXPECT_EQ(phone->stored("SM").size(), 1u);
    EXPECT_TRUE(alertsOf(419).empty());
    retried(3);
    EXPECT_EQ(parts.offered, 2);
    EXPECT_TRUE(phone->stored("SM").empty());
    phone->deliver(kDeliverHelloHello);
    runUntil([&] { return parts.offered == 3 && count("AT+CNMA=0") == 1; }, __LINE__);
    EXPECT_EQ(parts.flags, (std::vector<uint32_t>{ZQ_ENGINE_SMS_HELD | ZQ_ENGINE_SMS_UNREAD, ZQ_ENGINE_SMS_HELD, 0}))
        << "unread as the phone first listed it";
}

}  // namespace
}  // namespace gsmtest
