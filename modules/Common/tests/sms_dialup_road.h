/* The road of a dial-up SMS provider ("SMS ISDN", "SMS Modem") behind an
 * SMS notification account, for the tests of both: a received message goes
 * by the user's rule into the delivery queue, the queue worker notifies the
 * account, the account's machine opens the channel (a call to the simulated
 * SMS centre), sends and closes; a delivery that fails (a busy line, or the
 * centre's answer) stays queued and goes out when the engine offers it
 * again. The provider's test gives the line (its fixture's SetUp, then
 * startRoad) and the checks of its own line after each call. */
#ifndef SMS_DIALUP_ROAD_H
#define SMS_DIALUP_ROAD_H

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "store_engine.h"
#include "zq_sms_road.h"
#include "zq_smsc_sim.h"

namespace sms_road {

/* One way the first delivery goes. */
struct DialupCase {
    const char *name;
    SmscAnswer first;   /* the centre's answer to the first frame */
    uint16_t busy;      /* the first call finds the line busy (ISDN: the reason it is cleared with); 0: answered */
    ZQ_RS firstOutcome; /* of the first delivery */
    uint32_t incident;  /* of the provider's module word, 0: none */
};

/* Every way, for a provider whose busy line is busy (see DialupCase),
 * raises busyIncident, and on a silent centre raises silenceIncident. */
inline std::vector<DialupCase> dialupCases(uint16_t busy, uint32_t busyIncident, uint32_t silenceIncident)
{
    return {DialupCase{"ack", SmscAnswer::ack(), 0, ZQ_RSNoError, 0},
            DialupCase{"split", SmscAnswer::of(SmscAnswer::Split), 0, ZQ_RSNoError, 0},
            DialupCase{"nack", SmscAnswer::nack("02", "Syntax error"), 0, ZQ_RSDeviceError, 424},
            DialupCase{"garbage", SmscAnswer::of(SmscAnswer::Garbage), 0, ZQ_RSInvalidPDU, 423},
            DialupCase{"checksum", SmscAnswer::of(SmscAnswer::BadChecksum), 0, ZQ_RSInvalidPDU, 423},
            DialupCase{"silence", SmscAnswer::of(SmscAnswer::Silence), 0, ZQ_RSTimedOut, silenceIncident},
            DialupCase{"busy", SmscAnswer::ack(), busy, ZQ_RSDisconnected, busyIncident}};
}

inline std::string dialupCaseName(const ::testing::TestParamInfo<DialupCase> &i)
{
    return i.param.name;
}

class DialupRoad : public store_test::StoreEngine, public ::testing::WithParamInterface<DialupCase> {
protected:
    /* The store modules and the SMS notification module, with the
     * provider's module; word is its module word, type its account type
     * and records the name of its channel records ("<records> Message":
     * its messages'). */
    DialupRoad(const char *providerModule, const char *word, const char *type, const char *records)
        : StoreEngine({ZQ_USER_MODULE, ZQ_ACCOUNT_MODULE, ZQ_CONTACT_MODULE, ZQ_RULE_MODULE, ZQ_JOURNAL_MODULE,
                       ZQ_QUEUE_MODULE, ZQ_SMSEVENT_MODULE, providerModule}),
          word_(word),
          type_(type),
          records_(records)
    {
    }

    SmscSim smsc;
    ZQ_Res_Handle admin{0, 0};
    Road road;

    /* With the engine started: the administrator signs on and the road's
     * worker is added. */
    void startRoad()
    {
        admin = signedOn(u"Administrator", u"secret");
        ASSERT_EQ(ZQ_Engine_QueueWorkerAdd("sms road", type_, "", worker, &road, &road.worker), ZQ_RSNoError);
    }
    void TearDown() override
    {
        if (running) {
            EXPECT_EQ(ZQ_Engine_QueueWorkerRemove(road.worker), ZQ_RSNoError);
            lineDown();
        }
        StoreEngine::TearDown();
    }

    /* The line's part: its set-up for the case's first call, its checks
     * once the first call is over (and its set-up for the next), once the
     * second is over, once the frames are checked, and at the end. */
    virtual void arrange(const DialupCase &c) = 0;
    virtual void firstCallOver(const DialupCase &c) = 0;
    virtual void secondCallOver() {}
    virtual void framesChecked() {}
    virtual void roadOver() {}
    /* The line goes (the engine still running). */
    virtual void lineDown() {}

    /* The case: alice's account with the items, one message submitted,
     * delivered (or offered again and delivered), every frame checked. */
    void deliver(const std::vector<std::pair<uint32_t, std::string>> &items)
    {
        const DialupCase &c = GetParam();
        smsc.answers = {c.first, SmscAnswer::ack()};
        arrange(c);
        addUser(admin, u"alice", u"pw");
        setUpAlice(admin, type_, "+491701234567", items);
        runFor(ZQ_ENGINE_QUEUE_START_SECS);
        submit(u"Lunch at noon");
        runFor(30);
        ASSERT_EQ(road.outcomes.size(), 1u);
        EXPECT_EQ(road.outcomes[0], c.firstOutcome);
        size_t incidents = 0;
        for (const store_test::Alert &a : store_test::alerts())
            incidents += a.module == word_ && a.id == c.incident;
        if (c.incident != 0) {
            EXPECT_EQ(incidents, 1u) << "incident " << c.incident;
        }
        firstCallOver(c);
        if (c.firstOutcome != ZQ_RSNoError) {
            runFor(ZQ_ENGINE_QUEUE_RETRY_SECS + 30);
            ASSERT_EQ(road.outcomes.size(), 2u) << "offered again";
            EXPECT_EQ(road.outcomes[1], ZQ_RSNoError);
            secondCallOver();
        }
        ASSERT_EQ(smsc.frames.size(), c.busy ? 1u : road.outcomes.size());
        expectFrames(smsc.frames, "00491701234567", "004930123456", "Lunch at noon");
        framesChecked();
        EXPECT_TRUE(road.failures.empty()) << road.failures[0];
        const size_t delivered = road.outcomes.size();
        runFor(ZQ_ENGINE_QUEUE_RETRY_SECS * 3);
        EXPECT_EQ(road.outcomes.size(), delivered) << "nothing left to deliver";
        EXPECT_EQ(store_test::moduleResUsed(records_.c_str()), 0u);
        EXPECT_EQ(store_test::moduleResUsed((records_ + " Message").c_str()), 0u);
        roadOver();
    }

private:
    std::string word_;
    const char *type_;
    std::string records_;
};

}  // namespace sms_road

#endif
