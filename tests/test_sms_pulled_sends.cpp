/* A phone pulled out in a read-out: alice's SMS account of type "SMS GSM"
 * receives on the phone and notifies through it. While the phone reads out
 * a stored SMS, notifications are asked (the first with the channel, the
 * others queued on the account), and the phone is pulled out and plugged
 * in again at its line's path half a minute later.
 *
 * Every notification the phone took (+CMGS) is reported sent, once; one it
 * did not take is reported failed and, offered again as the delivery queue
 * offers it, goes out then: none goes out twice, and the stored SMS is
 * journalled.
 *
 * The phone, set up for direct delivery again once it is back, delivers
 * what the network held while it was out (+CMT and its PDU) a while after
 * the plug: it is journalled, and under message service 1 acknowledged
 * (AT+CNMA=0), as the account goes on listening.
 *
 * The engine runs in this process with the stores, the GSM module and the
 * SMS accounts, the simulated phone on a pseudo-terminal through the real
 * serial layer, the clock virtual. */
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "zq_account.h"
#include "zq_alice_engine.h"
#include "zq_message.h"
#include "zq_modem_sim_gsm.h"
#include "zq_queue.h"
#include "zq_timer.h"

namespace {

using namespace store_test;

const char kOwner[] = "+31641600986"; /* alice's number, the sender of kDeliverHowAreYou */
const uint32_t kModemItem = 0x40229000u;

/* A notifier as the delivery queue is one: a notification that failed is
 * asked again ZQ_ENGINE_QUEUE_RETRY_SECS later, until it goes out. */
struct Notifier {
    struct Ask {
        Notifier *notifier;
        std::u16string text;
    };
    ZQ_Res_Handle account{0, 0};
    std::vector<std::unique_ptr<Ask>> asks;
    std::map<std::u16string, std::vector<ZQ_RS>> outcomes; /* of each text, in order */

    void notify(const std::u16string &text)
    {
        asks.push_back(std::make_unique<Ask>(Ask{this, text}));
        ask(asks.back().get());
    }
    static void ask(Ask *a)
    {
        ZQ_RS rs = ZQ_Engine_AccountNotify(a->notifier->account, "", a->text.c_str(), "text/plain", a->text.c_str(),
                                           done, a);
        if (rs != ZQ_RSNoError)
            done(a, rs);
    }
    static void done(void *tag, ZQ_RS rs)
    {
        auto *a = static_cast<Ask *>(tag);
        a->notifier->outcomes[a->text].push_back(rs);
        ZQ_Res_Handle timer;
        if (rs != ZQ_RSNoError)
            ZQ_Engine_TimerCreate(ZQ_ENGINE_QUEUE_RETRY_SECS, 0, again, a, &timer);
    }
    static void again(void *tag) { ask(static_cast<Ask *>(tag)); }
    /* Whether every text asked was reported sent. */
    bool allSent() const
    {
        for (const auto &a : asks) {
            auto o = outcomes.find(a->text);
            if (o == outcomes.end() || o->second.empty() || o->second.back() != ZQ_RSNoError)
                return false;
        }
        return true;
    }
};

class PulledPhone : public alice_engine::AliceEngine {
protected:
    PulledPhone()
        : AliceEngine({ZQ_USER_MODULE, ZQ_ACCOUNT_MODULE, ZQ_CONTACT_MODULE, ZQ_RULE_MODULE, ZQ_JOURNAL_MODULE,
                       ZQ_QUEUE_MODULE, ZQ_GSM_MODULE, ZQ_SMSEVENT_MODULE})
    {
    }
    void TearDown() override
    {
        if (running) {
            if (!ZQ_Res_HandleIsNull(notifier.account))
                ZQ_Engine_AccountRelease(notifier.account, ZQ_ENGINE_RELEASE_ABANDON);
            stopEngine();
        }
        if (pty)
            pty->hangUp();
        AliceEngine::TearDown();
    }

    /* A phone on a new pseudo-terminal, served from this thread. */
    void plugIn()
    {
        pty.reset(); /* the one before lets go of the phone first */
        pty = std::make_unique<PtyModem>(sim);
        pty->readerHere = true;
        ASSERT_TRUE(pty->ok());
    }
    size_t count(const std::string &command) const
    {
        size_t n = 0;
        for (const std::string &c : sim.commands)
            n += c == command;
        return n;
    }
    std::string commands() const
    {
        std::string all;
        for (const std::string &c : sim.commands)
            all += c + "\n";
        for (const auto &o : notifier.outcomes) {
            all += std::string(o.first.begin(), o.first.end()) + ":";
            for (ZQ_RS rs : o.second)
                all += " " + std::to_string(rs);
            all += "\n";
        }
        return all;
    }
    /* Runs second by second (virtual) until done holds, at most secs. */
    bool runUntil(const std::function<bool()> &done, int secs)
    {
        for (int i = 0; i < secs && !done(); i++)
            runFor(1);
        return done();
    }

    /* The phone (of caps) plugged in, the engine started, and alice's
     * account receiving and notifying through it, listening. */
    void listening(const GsmPhoneCaps &caps = GsmPhoneCaps())
    {
        phone = std::make_unique<GsmPhone>(sim, caps);
        ASSERT_NO_FATAL_FAILURE(plugIn());
        line = pty->line();
        engineXml += "<modems><lines type='string' value='phone=" + line + "'/></modems>";
        configure("<users><admin_password type='wstring' value='secret'/></users>");
        startEngine(true);
        ASSERT_EQ(pty->attach(), ZQ_RSNoError);
        signOnAlice();
        {
            ZQ_Res_Handle h{0, 0}, msg{0, 0};
            ZQ_Engine_TableAccountEntry *info = nullptr;
            ASSERT_EQ(ZQ_Engine_AccountFind(admin, u"alice", "SMS GSM", kOwner, ZQ_ENGINE_FIND_NEW, nullptr, nullptr,
                                            nullptr, &info, &msg, &h),
                      ZQ_RSNoError);
            info->flags = ZQ_ENGINE_ACCOUNT_RECEIVES | ZQ_ENGINE_ACCOUNT_NOTIFIES;
            ASSERT_EQ(ZQ_Engine_MessageStringAdd(msg, kModemItem, "phone"), ZQ_RSNoError);
            ASSERT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
        }
        const std::string listing = "AT+CPMS=\"SM\";+CMGL=4";
        ASSERT_TRUE(runUntil([&] { return count(listing) == 1; }, 120)) << "alice's account listens";
        runFor(1);
        ASSERT_EQ(ZQ_Engine_AccountFind(alice, u"alice", "SMS GSM", kOwner, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, &notifier.account),
                  ZQ_RSNoError);
    }
    /* A stored SMS is read out; the phone is pulled out before it answers,
     * with the notifications waiting, and is away for half a minute. */
    void pulledInAReadOut(int notifications)
    {
        const std::string read = GsmPhone::readCommand("SM", 1);
        readStalls = true;
        sim.heard = [this](const std::string &command) {
            return !(readStalls && command == GsmPhone::readCommand("SM", 1));
        };
        phone->store("SM", 1, kDeliverHowAreYou);
        phone->indicate("SM", 1);
        ASSERT_TRUE(runUntil([&] { return count(read) == 1; }, 5));
        for (int i = 1; i <= notifications; i++)
            notifier.notify(u"Notification " + std::u16string(1, static_cast<char16_t>('0' + i)));
        pty->hangUp();
        runFor(30);
        EXPECT_TRUE(sim.data.empty());
        readStalls = false;
    }
    /* Plugged in again at its line's path. */
    void pluggedBack()
    {
        ASSERT_NO_FATAL_FAILURE(plugIn());
        ASSERT_EQ(symlink(pty->path().c_str(), line.c_str()), 0);
        ASSERT_EQ(pty->attach(), ZQ_RSNoError);
    }
    /* Each notification asked was reported sent once, and nothing after
     * that. */
    void expectEachSentOnce(size_t notifications)
    {
        for (const auto &o : notifier.outcomes) {
            size_t sent = 0;
            for (ZQ_RS rs : o.second)
                sent += rs == ZQ_RSNoError;
            EXPECT_EQ(sent, 1u) << "reported sent once";
            EXPECT_EQ(o.second.back(), ZQ_RSNoError) << "nothing reported after it was sent";
        }
        EXPECT_EQ(sim.data.size(), notifications) << "the phone took each once\n" << commands();
        EXPECT_EQ(std::set<std::string>(sim.data.begin(), sim.data.end()).size(), sim.data.size())
            << "none went out twice";
    }
    /* The subjects of alice's received messages, oldest first. */
    std::vector<std::u16string> received() const
    {
        std::vector<std::u16string> subjects;
        for (const auto &e : alice_engine::receivedMessages(alice))
            subjects.emplace_back(e.subject);
        return subjects;
    }

    ModemSim sim;
    std::unique_ptr<GsmPhone> phone;
    std::unique_ptr<PtyModem> pty;
    std::string line; /* the phone's line path */
    Notifier notifier;
    /* The phone gives no answer to the read-out of its SM 1. */
    bool readStalls = false;
};

class SmsPulledSends : public PulledPhone, public ::testing::WithParamInterface<int> {};

TEST_P(SmsPulledSends, EverySendThePhoneTookIsReportedSentOnce)
{
    const int notifications = GetParam();
    ASSERT_NO_FATAL_FAILURE(listening());
    ASSERT_NO_FATAL_FAILURE(pulledInAReadOut(notifications));
    ASSERT_NO_FATAL_FAILURE(pluggedBack());
    ASSERT_TRUE(runUntil([&] { return notifier.allSent(); }, 900)) << sim.data.size() << " sent\n" << commands();
    runFor(3 * ZQ_ENGINE_QUEUE_RETRY_SECS);

    expectEachSentOnce(static_cast<size_t>(notifications));
    const auto events = received();
    ASSERT_EQ(events.size(), 1u) << "the SMS read out after the phone came back";
    EXPECT_EQ(events[0], u"How are you?");
}

INSTANTIATE_TEST_SUITE_P(Queued, SmsPulledSends, ::testing::Values(1, 2, 3),
                         [](const ::testing::TestParamInfo<int> &i) { return std::to_string(i.param) + "Sends"; });

/* A direct delivery after the plug: the message service the phone offers
 * and when the SMS comes. */
struct HearCase {
    const char *name;
    int service;   /* the message service the phone offers (AT+CSMS=?): 0, or 1 with 0 */
    int afterSecs; /* seconds after the plug */
};

void PrintTo(const HearCase &c, std::ostream *os)
{
    *os << c.name;
}

class SmsPulledHears : public PulledPhone, public ::testing::WithParamInterface<HearCase> {};

TEST_P(SmsPulledHears, DirectSmsAfterThePlugIsJournalled)
{
    const HearCase &c = GetParam();
    GsmPhoneCaps caps;
    caps.csms = c.service == 0 ? "(0)" : "(0,1)";
    ASSERT_NO_FATAL_FAILURE(listening(caps));
    ASSERT_NO_FATAL_FAILURE(pulledInAReadOut(1));
    ASSERT_NO_FATAL_FAILURE(pluggedBack());
    const std::string pdu = kDeliverAliceSecond.pdu;
    sim.unsolicitedLater(GsmPhone::cmtLine(pdu) + pdu + "\r\n", c.afterSecs * 1000);
    runFor(c.afterSecs + 5);

    const auto events = received();
    EXPECT_EQ(std::count(events.begin(), events.end(), u"Second from alice"), 1)
        << "the direct SMS journalled once\n" << commands();
    EXPECT_EQ(count("AT+CNMA=0"), c.service == 1 ? 1u : 0u) << "acknowledged under service 1 only\n" << commands();
    EXPECT_EQ(count("AT+CSMS=" + std::to_string(c.service)), 2u) << "set up at the start and once back";
    EXPECT_EQ(std::count(events.begin(), events.end(), u"How are you?"), 1) << "the SMS read out";
    ASSERT_TRUE(runUntil([&] { return notifier.allSent(); }, 300)) << commands();
    expectEachSentOnce(1);
}

INSTANTIATE_TEST_SUITE_P(Plugged, SmsPulledHears,
                         ::testing::Values(HearCase{"Service0After10s", 0, 10}, HearCase{"Service0After25s", 0, 25},
                                           HearCase{"Service1After10s", 1, 10}, HearCase{"Service1After25s", 1, 25}),
                         [](const ::testing::TestParamInfo<HearCase> &i) { return std::string(i.param.name); });

}  // namespace
