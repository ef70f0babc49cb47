/* Sends while the phone is away: the phone is pulled out while the channel
 * holds it (a read-out of a stored SMS, a send waiting for its answer), so
 * that the channel asks for it again without a limit. A send that waits
 * meanwhile, queued before the pull or asked after it, ends within the wait
 * for the device ("/module/sms/gsm/wait_for_device_secs", 120 s here) when
 * the phone does not come back at its line's path (it never comes back, or
 * comes back at another path, as a USB phone that returns as ttyACM1), and
 * the channel goes on asking: plugged in at its path later, it is set up
 * again and sends. Plugged back at its path in time, the waiting sends go
 * out. */
#include "gsm_channel.h"

namespace gsmtest {
namespace {

const int32_t kWaitSecs = 120; /* the module's default wait for the device */

enum class Back { Never, Elsewhere, AtItsPath };

struct AwayCase {
    const char *name;
    bool inSend; /* pulled while a send waits for its answer; else during a read-out */
    Back back;   /* where the phone comes back half a minute after the pull */
};

void PrintTo(const AwayCase &c, std::ostream *os)
{
    *os << c.name;
}

/* The outcomes of a send and when each came (seconds of virtual time since
 * began). */
struct Timed {
    const ZQ_Time *began;
    std::vector<ZQ_RS> all;
    std::vector<int32_t> at;
    static void op(void *tag, ZQ_RS rs)
    {
        auto *t = static_cast<Timed *>(tag);
        t->all.push_back(rs);
        t->at.push_back(secondsSince(*t->began));
    }
};

class GsmAway : public GsmChannel, public ::testing::WithParamInterface<AwayCase> {
protected:
    ZQ_Time began{};
    /* The read-out of SM 1 gets no answer. */
    bool readStalls = false;
    /* The sends (members: a channel closed at the end still reports). */
    Outcomes inFlight;
    Timed queued{&began, {}, {}}, asked{&began, {}, {}}, later{&began, {}, {}}, again{&began, {}, {}};

    /* Sends text from bob, its outcomes timed. */
    ZQ_RS sendTimed(const char *text, Timed *out)
    {
        ZQ_SMS_Message m = textMessage("+31641600986", text);
        return ZQ_Engine_SMSSend(channel, u"bob", "+4915100000001", &m, Timed::op, out);
    }
    /* A phone on a new pseudo-terminal; at the line's path when line is
     * given. */
    void plugIn(const std::string &line)
    {
        pty = std::make_unique<PtyModem>(sim);
        pty->readerHere = true;
        ASSERT_TRUE(pty->ok());
        if (!line.empty()) {
            ASSERT_EQ(symlink(pty->path().c_str(), line.c_str()), 0);
        }
        ASSERT_EQ(pty->attach(), ZQ_RSNoError);
    }
};

TEST_P(GsmAway, ASendWaitsForThePhoneNoLongerThanTheWaitForTheDevice)
{
    const AwayCase &c = GetParam();
    start();
    ZQ_Engine_ClockVirtual(TRUE);
    open();
    const std::string read = GsmPhone::readCommand("SM", 1);
    if (c.inSend) {
        phone->sendReplies({}); /* takes the PDU, says nothing */
        ASSERT_EQ(send(textMessage("+31641600986", "in flight"), &inFlight), ZQ_RSNoError);
        runUntil([&] { return sim.data.size() == 1; }, __LINE__);
    } else {
        /* A stored SMS indicated: its read-out gets no answer. */
        readStalls = true;
        sim.heard = [this](const std::string &command) {
            return !(readStalls && command == GsmPhone::readCommand("SM", 1));
        };
        phone->store("SM", 1, kDeliverHowAreYou);
        phone->indicate("SM", 1);
        runUntil([&] { return count(read) == 1; }, __LINE__);
    }
    ZQ_Engine_ClockNow(&began);
    ASSERT_EQ(sendTimed("queued", &queued), ZQ_RSNoError); /* behind what holds the phone */
    const std::string line = pty->line();
    pty->hangUp();
    runUntil([&] { return alertsOf(403).size() == 1; }, __LINE__);
    pty.reset();
    silenceFor(30);
    ASSERT_EQ(sendTimed("asked", &asked), ZQ_RSNoError); /* while the phone is away */
    const int32_t askedAt = secondsSince(began);
    if (c.inSend) {
        EXPECT_EQ(inFlight.all, std::vector<ZQ_RS>{ZQ_RSDisconnected}) << "reported as it went";
        phone->sendReplies({"\r\n+CMGS: 12\r\n", GsmPhone::kOk});
    }
    readStalls = false;

    if (c.back == Back::AtItsPath) {
        ASSERT_NO_FATAL_FAILURE(plugIn(line));
        runUntil([&] { return queued.all.size() == 1 && asked.all.size() == 1; }, __LINE__, 20000);
        EXPECT_EQ(queued.all[0], ZQ_RSNoError);
        EXPECT_EQ(asked.all[0], ZQ_RSNoError);
        EXPECT_EQ(sim.data.size(), c.inSend ? 3u : 2u) << "each waiting send went out once";
        EXPECT_EQ(count(phone->capabilities().setup), 2u) << "set up again";
        return;
    }
    if (c.back == Back::Elsewhere) {
        ASSERT_NO_FATAL_FAILURE(plugIn(""));
    }
    silenceFor(kWaitSecs);
    ASSERT_EQ(queued.all.size(), 1u) << "the send queued before the pull ended";
    ASSERT_EQ(asked.all.size(), 1u) << "the send asked while the phone is away ended";
    EXPECT_EQ(queued.all[0], ZQ_RSTimedOut);
    EXPECT_EQ(asked.all[0], ZQ_RSTimedOut);
    EXPECT_GE(queued.at[0], kWaitSecs - 1) << "it waited for the phone";
    EXPECT_LE(queued.at[0], kWaitSecs + 1);
    EXPECT_LE(asked.at[0] - askedAt, kWaitSecs + 1);
    EXPECT_EQ(recordsOf("GSM Message"), 0u);

    /* A send asked after those ended waits for the phone as long again. */
    ASSERT_EQ(sendTimed("later", &later), ZQ_RSNoError);
    const int32_t laterAt = secondsSince(began);
    silenceFor(kWaitSecs - 10);
    EXPECT_TRUE(later.all.empty()) << "it waits for the phone";
    silenceFor(11);
    ASSERT_EQ(later.all.size(), 1u);
    EXPECT_EQ(later.all[0], ZQ_RSTimedOut);
    EXPECT_LE(later.at[0] - laterAt, kWaitSecs + 1);
    EXPECT_EQ(sim.data.size(), c.inSend ? 1u : 0u) << "nothing was sent";

    /* The channel still asks for the phone: plugged in at its path, it is
     * set up again and sends. */
    pty.reset();
    ASSERT_NO_FATAL_FAILURE(plugIn(line));
    runUntil([&] { return count(phone->capabilities().setup) == 2 && phoneFree(); }, __LINE__, 20000);
    ASSERT_EQ(sendTimed("again", &again), ZQ_RSNoError);
    runUntil([&] { return again.all.size() == 1; }, __LINE__, 20000);
    EXPECT_EQ(again.all[0], ZQ_RSNoError);
    EXPECT_EQ(alertsOf(403).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Pulled, GsmAway,
                         ::testing::Values(AwayCase{"ReadOutNeverBack", false, Back::Never},
                                           AwayCase{"ReadOutBackElsewhere", false, Back::Elsewhere},
                                           AwayCase{"ReadOutBackInTime", false, Back::AtItsPath},
                                           AwayCase{"SendNeverBack", true, Back::Never},
                                           AwayCase{"SendBackElsewhere", true, Back::Elsewhere},
                                           AwayCase{"SendBackInTime", true, Back::AtItsPath}),
                         [](const ::testing::TestParamInfo<AwayCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace gsmtest
