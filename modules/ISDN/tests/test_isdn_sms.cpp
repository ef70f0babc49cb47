/* "SMS ISDN" as the engine loads it: calls to a simulated SMS centre
 * placed through the CAPI layer on the scripted controller, the centre's
 * UCP answers carried as B3 data; frames checked field by field against
 * the operation 51 layout; every kind of answer, refused and unanswered
 * calls, a centre that hangs up, analog calls, and no channel or call
 * left behind. */
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <string>
#include <vector>

#include "capi_fake.h"
#include "isdn_alerts.h"
#include "isdn_smsc.h"
#include "sms_frame_check.h"
#include "store_engine.h"
#include "zq_sms.h"
#include "zq_sms_provider.h"
#include "zq_sms_test.h"
#include "zq_smsc_sim.h"

namespace {

using namespace store_test;
using capi_fake::Fake;
using capi_fake::Sent;

// Drives the SMS channel through the engine's open, send and close calls and compares what reaches
// the scripted controller and the simulated centre with what the callbacks report. Each test
// starts the engine itself, scripts the call for the PLCI, opens the channel, and then has to let
// time pass with runFor, because results arrive in Outcomes objects and not as return values. The
// fixture holds the one channel, the centre and the outcome of the open; the Fake is a single
// shared instance, so its script has to be set before the call is opened. Parameterized fixtures
// vary the centre's answer, the way dialling fails and the analog settings.
const uint32_t kPlci = 0x0101;

using Items = std::vector<std::pair<uint32_t, std::string>>;

// The first number is the one dialled and the second the sender placed in the frames. Both are
// given with a plus sign, which the tests expect back as 00, so +491710760000 is called as
// 00491710760000.
Items smsItems()
{
    return {{0x4022C000u, "+491710760000"}, {0x4024D000u, "+4930123456"}, {0x4024C000u, "UCP"}};
}

using sms_test::Outcomes;
using sms_test::textMessage;


class IsdnSms : public StoreEngine {
protected:
    IsdnSms()
        : StoreEngine({ZQ_USER_MODULE, ZQ_ACCOUNT_MODULE, ZQ_FILE_MODULE, ZQ_JOURNAL_MODULE, ZQ_SQLITE_MODULE,
                       ZQ_ISDN_MODULE})
    {
    }

    // A member of the fixture, so tests can set its answers before a message is sent and read its
    // recorded frames after the channel has closed.
    SmscSim smsc;
    ZQ_Res_Handle channel{0, 0};
    // Passed by address to the open call, so it has to live until the callback has run; exactly
    // one entry is expected for each open.
    Outcomes opened;
    void *lib = nullptr;

    // The engine is configured here but not started, which leaves each test free to change the
    // controller's profiles or protocol support first. The 5 second read and 8 second connect
    // time-outs set the waiting times used further down.
    void SetUp() override
    {
        StoreEngine::SetUp();
        configure("<database><file type='string' value='isdn.db'/></database>"
                  "<users><admin_password type='wstring' value='secret'/></users>"
                  "<sms><isdn><read_timeout_secs type='int' value='5'/>"
                  "<connect_timeout_secs type='int' value='8'/></isdn></sms>");
        lib = isdnWithSmsc(ZQ_ISDN_MODULE, smsc, &kPlci);
        ASSERT_NE(lib, nullptr) << dlerror();
        // Lets the simulated centre end the call from its own side, which the hangup answer needs;
        // the call is cleared with reason 0x3490.
        smsc.hangUp = [] { Fake::instance().hangUp(kPlci, 0x3490); };
    }
    // The engine stops first, while the library is still loaded, and only then can the count of
    // channel resources show a leak. The data peer is dropped because the Fake outlives this
    // fixture and its centre.
    void TearDown() override
    {
        if (running) {
            stopEngine();
            EXPECT_EQ(moduleResUsed("ISDN SMS", true), 0u);
        }
        Fake::instance().dataPeer = nullptr;
        if (lib)
            dlclose(lib);
        StoreEngine::TearDown();
    }

    // Returns only the immediate status of the request; whether the call came up is reported later
    // in opened. A refusal at this point, as for an analog call no controller can place, is seen
    // in the return value.
    ZQ_RS openCall(const Items &items = smsItems())
    {
        std::vector<ZQ_Message_Item> list;
        // The length includes the terminating null, so "UCP" is passed as 4. The entry points into
        // the caller's string, which therefore has to outlive the open call.
        for (const auto &it : items)
            list.push_back({it.first, static_cast<uint16_t>(it.second.size() + 1), it.second.c_str()});
        return ZQ_Engine_SMSOpen(u"alice", "SMS ISDN", "alice-sms", static_cast<uint32_t>(list.size()), list.data(),
                                 &channel, Outcomes::op, &opened);
    }
    // The answered call is scripted before the open, and one second of running is enough for it to
    // connect, well inside the connect time-out.
    void open()
    {
        Fake::instance().expectCall(kPlci, capi_fake::answeredCall());
        ASSERT_EQ(openCall(), ZQ_RSNoError);
        runFor(1);
        ASSERT_EQ(opened.all.size(), 1u);
        ASSERT_EQ(opened.all[0], ZQ_RSNoError);
    }
    ZQ_RS send(const ZQ_SMS_Message &m, Outcomes *out)
    {
        // The engine call takes a pointer to a modifiable message, so it gets a copy. That copy
        // ends with this function, before the outcome arrives, so nothing may refer to it
        // afterwards.
        ZQ_SMS_Message copy = m;
        return ZQ_Engine_SMSSend(channel, u"bob", "bob-sms", &copy, Outcomes::op, out);
    }
    /* The call is cleared and the channel with its messages gone. */
    void expectAllGone()
    {
        EXPECT_GE(Fake::instance().count(kPlci, CAPI_DISCONNECT, CAPI_RESP), 1u) << "the call ended";
        EXPECT_EQ(moduleResUsed("ISDN SMS"), 0u);
        EXPECT_EQ(moduleResUsed("ISDN SMS Message"), 0u);
    }
    /* The B1, B2 and B3 protocols a request asks for. */
    static std::vector<uint16_t> protocols(const Sent &req) { return {req.b1, req.b2, req.b3}; }
    // Finds the first connect request, or null when nothing was dialled. The pointer leads into
    // the Fake's own list, so the tests fetch it after running and use it before they close the
    // channel.
    const Sent *connectRequest()
    {
        for (const Sent &s : Fake::instance().sent)
            if (s.command == CAPI_CONNECT && s.sub == CAPI_REQ)
                return &s;
        return nullptr;
    }
};

TEST_F(IsdnSms, DataCallCarriesTheFrameTheCentreAcknowledges)
{
    startEngine(false);
    open();
    const Sent *req = connectRequest();
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->cip, 2u) << "unrestricted digital information";
    // Protocol 0 at all three levels is what a digital call asks for; the analog tests expect
    // other numbers here.
    EXPECT_EQ(protocols(*req), (std::vector<uint16_t>{0, 0, 0}));
    EXPECT_EQ(req->called, "00491710760000");
    // The sender number is not used as the calling number of the ISDN call; it appears only inside
    // the submit frame checked below.
    EXPECT_EQ(req->calling, "");
    EXPECT_EQ(Fake::instance().count(kPlci, CAPI_CONNECT_B3, CAPI_REQ), 1u);

    Outcomes sent;
    ASSERT_EQ(send(textMessage("+491701234567", "Hello over ISDN"), &sent), ZQ_RSNoError);
    runFor(1);
    ASSERT_EQ(sent.all.size(), 1u);
    EXPECT_EQ(sent.all[0], ZQ_RSNoError);
    ASSERT_EQ(smsc.frames.size(), 1u);
    expectSubmitFrame(smsc.frames[0], "00491701234567", "004930123456", "Hello over ISDN");
    EXPECT_TRUE(smsc.noise.empty());

    ASSERT_EQ(ZQ_Engine_SMSClose(channel), ZQ_RSNoError);
    runFor(1);
    // An orderly close takes down the B3 connection and then the call itself, one request for
    // each.
    EXPECT_EQ(Fake::instance().count(kPlci, CAPI_DISCONNECT_B3, CAPI_REQ), 1u);
    EXPECT_EQ(Fake::instance().count(kPlci, CAPI_DISCONNECT, CAPI_REQ), 1u);
    EXPECT_TRUE(isdnAlerts(421).empty()) << "a normal clearing is no incident";
    expectAllGone();
}

struct AnswerCase {
    const char *name;
    SmscAnswer answer;
    ZQ_RS first, second; /* what the two messages end with */
    uint32_t incident;   /* 0, 423 or 424 */
};

class IsdnSmsAnswers : public IsdnSms, public ::testing::WithParamInterface<AnswerCase> {};

// Two messages are queued on one call, the first meeting the answer under test and the second an
// acknowledgement. This shows whether an answer costs only its own message or the whole call.
TEST_P(IsdnSmsAnswers, EndAsTheCentreAnswered)
{
    const AnswerCase &c = GetParam();
    startEngine(false);
    smsc.answers = {c.answer, SmscAnswer::ack()};
    open();
    Outcomes first, second;
    ASSERT_EQ(send(textMessage("+491701234567", "first"), &first), ZQ_RSNoError);
    ASSERT_EQ(send(textMessage("+491701234568", "second"), &second), ZQ_RSNoError);
    // Six seconds outlast the 5 second read time-out, so the silent cases also finish within this
    // wait.
    runFor(6);
    ASSERT_EQ(first.all.size(), 1u);
    EXPECT_EQ(first.all[0], c.first);
    ASSERT_EQ(second.all.size(), 1u);
    EXPECT_EQ(second.all[0], c.second);
    if (c.incident != 0) {
        auto found = isdnAlerts(c.incident);
        ASSERT_EQ(found.size(), 1u);
        EXPECT_EQ(found[0].params[0], u"00491710760000");
        if (c.incident == 424) {
            EXPECT_EQ(found[0].params[1], u"Syntax error");
        }
    }
    if (c.second == ZQ_RSNoError) {
        ASSERT_EQ(smsc.frames.size(), 2u);
        EXPECT_EQ(smsc.frames[1].text, "second");
        // Transaction numbers are text in the frame, so they are compared as integers; the second
        // message has to carry the next number after the first.
        EXPECT_EQ(std::stoi(smsc.frames[1].trn), std::stoi(smsc.frames[0].trn) + 1);
        EXPECT_EQ(moduleResUsed("ISDN SMS"), 1u) << "the call goes on";
        return;
    }
    // Once the call is lost the second message must fail without ever being sent, so the centre
    // has seen just the first frame.
    EXPECT_EQ(smsc.frames.size(), 1u);
    expectAllGone();
}

// A negative answer fails its message but keeps the call, while an unreadable answer, a time-out
// or a hang-up ends it and the waiting message gets ZQ_RSDisconnected. An answer for another
// transaction is passed over: followed by the right one the message succeeds, alone it ends in a
// time-out.
INSTANTIATE_TEST_SUITE_P(
    Centre, IsdnSmsAnswers,
    ::testing::Values(
        AnswerCase{"ack", SmscAnswer::ack(), ZQ_RSNoError, ZQ_RSNoError, 0},
        AnswerCase{"nack", SmscAnswer::nack("02", "Syntax error"), ZQ_RSDeviceError, ZQ_RSNoError, 424},
        AnswerCase{"noise", SmscAnswer::of(SmscAnswer::NoiseThenAck), ZQ_RSNoError, ZQ_RSNoError, 0},
        AnswerCase{"split", SmscAnswer::of(SmscAnswer::Split), ZQ_RSNoError, ZQ_RSNoError, 0},
        AnswerCase{"garbage", SmscAnswer::of(SmscAnswer::Garbage), ZQ_RSInvalidPDU, ZQ_RSDisconnected, 423},
        AnswerCase{"checksum", SmscAnswer::of(SmscAnswer::BadChecksum), ZQ_RSInvalidPDU, ZQ_RSDisconnected, 423},
        AnswerCase{"silence", SmscAnswer::of(SmscAnswer::Silence), ZQ_RSTimedOut, ZQ_RSDisconnected, 0},
        AnswerCase{"hangup", SmscAnswer::of(SmscAnswer::HangUp), ZQ_RSDisconnected, ZQ_RSDisconnected, 0},
        AnswerCase{"otherthenack", SmscAnswer::of(SmscAnswer::OtherThenAck), ZQ_RSNoError, ZQ_RSNoError, 0},
        AnswerCase{"otheronly", SmscAnswer::of(SmscAnswer::OtherTransaction), ZQ_RSTimedOut, ZQ_RSDisconnected, 0}),
    [](const ::testing::TestParamInfo<AnswerCase> &i) { return std::string(i.param.name); });

struct DialCase {
    const char *name;
    bool answers;      /* the call is confirmed */
    uint16_t info;     /* CONNECT_CONF info when refused */
    uint16_t reason;   /* DISCONNECT_IND reason when cleared; 0: never answered */
    int waitSecs;
};

class IsdnSmsDial : public IsdnSms, public ::testing::WithParamInterface<DialCase> {};

// The open is accepted at first in every case, and the failure follows through the callback as
// ZQ_RSDisconnected together with one incident 420.
TEST_P(IsdnSmsDial, FailureEndsTheOpenWithNoCallOpen)
{
    const DialCase &c = GetParam();
    startEngine(false);
    // Three scripts are possible: confirmed and then cleared with a reason, confirmed with no
    // further step so that the call rings on, or refused in the confirmation itself.
    if (c.answers)
        Fake::instance().expectCall(kPlci, c.reason != 0 ? capi_fake::clearedCall(c.reason)
                                                         : std::vector<capi_fake::Step>{});
    else
        Fake::instance().expectCall(kPlci, {}, c.info);
    ASSERT_EQ(openCall(), ZQ_RSNoError);
    runFor(c.waitSecs);
    ASSERT_EQ(opened.all.size(), 1u);
    EXPECT_EQ(opened.all[0], ZQ_RSDisconnected);
    auto failed = isdnAlerts(420);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, 3);
    EXPECT_EQ(failed[0].params[0], u"00491710760000");
    EXPECT_EQ(moduleResUsed("ISDN SMS"), 0u);
    // Only the call nobody answers has to be cleared from this side; a call the network cleared
    // needs just the response.
    if (c.answers && c.reason == 0) {
        EXPECT_EQ(Fake::instance().count(kPlci, CAPI_DISCONNECT, CAPI_REQ), 1u) << "the unanswered call is cleared";
    }
    // A refused request never became a call, so there is no disconnect to respond to.
    if (c.answers) {
        EXPECT_EQ(Fake::instance().count(kPlci, CAPI_DISCONNECT, CAPI_RESP), 1u);
    }
}

// The unanswered call waits 9 seconds to get past the 8 second connect time-out; the others fail
// within one.
INSTANTIATE_TEST_SUITE_P(Calls, IsdnSmsDial,
                         ::testing::Values(DialCase{"busy", true, 0, 0x3491, 1},
                                           DialCase{"nocircuit", true, 0, 0x34A2, 1},
                                           DialCase{"refused", false, 0x2003, 0, 1},
                                           DialCase{"noanswer", true, 0, 0, 9}),
                         [](const ::testing::TestParamInfo<DialCase> &i) { return std::string(i.param.name); });

// The silent centre keeps the first message waiting and the second queued behind it. The check
// comes after one second, long before the 5 second read time-out, so the status has to come from
// the close.
TEST_F(IsdnSms, CloseFailsQueuedMessagesOnceTheCallIsDown)
{
    startEngine(false);
    smsc.answers = {SmscAnswer::of(SmscAnswer::Silence)};
    open();
    Outcomes first, second;
    ASSERT_EQ(send(textMessage("+491701234567", "first"), &first), ZQ_RSNoError);
    ASSERT_EQ(send(textMessage("+491701234567", "second"), &second), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_SMSClose(channel), ZQ_RSNoError);
    runFor(1);
    EXPECT_EQ(first.all, std::vector<ZQ_RS>{ZQ_RSDisconnected});
    EXPECT_EQ(second.all, std::vector<ZQ_RS>{ZQ_RSDisconnected});
    expectAllGone();
}

// A refused block fails both messages with ZQ_RSOSCallFailed but leaves the call up, which the
// third message proves by going out on the same channel.
TEST_F(IsdnSms, RefusedDataBlockEndsItsMessageAndTheNextGoesOut)
{
    startEngine(false);
    open();
    Fake::instance().dataConfInfo = 0x300E; /* "B3 protocol not supported"-like refusal of the block */
    Outcomes first, second;
    ASSERT_EQ(send(textMessage("+491701234567", "first"), &first), ZQ_RSNoError);
    ASSERT_EQ(send(textMessage("+491701234567", "second"), &second), ZQ_RSNoError);
    runFor(1);
    EXPECT_EQ(first.all, std::vector<ZQ_RS>{ZQ_RSOSCallFailed});
    EXPECT_EQ(second.all, std::vector<ZQ_RS>{ZQ_RSOSCallFailed});
    EXPECT_EQ(moduleResUsed("ISDN SMS Message"), 0u);
    // The Fake refuses every block while this is set, so it is cleared before the third message.
    Fake::instance().dataConfInfo = 0;
    Outcomes third;
    ASSERT_EQ(send(textMessage("+491701234567", "third"), &third), ZQ_RSNoError);
    runFor(1);
    EXPECT_EQ(third.all, std::vector<ZQ_RS>{ZQ_RSNoError});
}

struct AnalogCase {
    const char *name;
    const char *analog;   /* ANALOG item */
    bool capable;         /* a controller can place modem calls */
    ZQ_RS status;         /* of the open call */
};

class IsdnSmsAnalog : public IsdnSms, public ::testing::WithParamInterface<AnalogCase> {};

TEST_P(IsdnSmsAnalog, ModemCallsNeedACapableController)
{
    const AnalogCase &c = GetParam();
    Fake &fake = Fake::instance();
    if (c.capable) {
        // Support is a bit mask indexed by protocol number: bit 7 at each level is what allows the
        // request for 7, 7, 7 expected below.
        fake.b1Support |= 1u << 7;
        fake.b2Support |= 1u << 7;
        fake.b3Support |= 1u << 7;
    }
    startEngine(false);
    Items items = smsItems();
    items.push_back({0x4024B000u, c.analog});
    items.push_back({0x4024E000u, "7"});
    items.push_back({0x4024F000u, "2"});
    items.push_back({0x40250000u, "2"});
    fake.expectCall(kPlci, capi_fake::answeredCall());
    ASSERT_EQ(openCall(items), c.status);
    // Without a capable controller the open is refused at once, so nothing is dialled, the
    // scripted call stays unused and no channel remains.
    if (c.status != ZQ_RSNoError) {
        EXPECT_EQ(connectRequest(), nullptr);
        EXPECT_EQ(moduleResUsed("ISDN SMS"), 0u);
        return;
    }
    runFor(1);
    ASSERT_EQ(opened.all, std::vector<ZQ_RS>{ZQ_RSNoError});
    const Sent *req = connectRequest();
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->cip, 1u) << "speech";
    // In the configuration below each value is a 16-bit word with the low byte first, so the item
    // "7" appears as the bytes 7, 0.
    EXPECT_EQ(protocols(*req), (std::vector<uint16_t>{7, 7, 7}));
    /* maximum speed 0, 7 data bits, parity 2, stop-bit code 1 (two), options 0, negotiation 3 */
    EXPECT_EQ(req->b1Config, (std::vector<uint8_t>{0, 0, 7, 0, 2, 0, 1, 0, 0, 0, 3, 0}));
    ASSERT_EQ(ZQ_Engine_SMSClose(channel), ZQ_RSNoError);
    runFor(1);
}

// The spellings "yes", "TRUE" and "On" all switch analog on, so letter case does not matter.
INSTANTIATE_TEST_SUITE_P(Items, IsdnSmsAnalog,
                         ::testing::Values(AnalogCase{"yes", "yes", true, ZQ_RSNoError},
                                           AnalogCase{"upper", "TRUE", true, ZQ_RSNoError},
                                           AnalogCase{"mixed", "On", true, ZQ_RSNoError},
                                           AnalogCase{"incapable", "yes", false, ZQ_RSUnsupportedOperation}),
                         [](const ::testing::TestParamInfo<AnalogCase> &i) { return std::string(i.param.name); });

TEST_F(IsdnSms, AnalogCallWithoutLineItemsTakesTheDefaults)
{
    Fake &fake = Fake::instance();
    // This controller offers B1 protocol 8 and B2 protocol 1 instead of 7, so the channel has to
    // settle for 8, 1, 7 and not the combination of the test above.
    fake.b1Support |= 1u << 8;
    fake.b2Support |= 1u << 1;
    fake.b3Support |= 1u << 7;
    startEngine(false);
    Items items = smsItems();
    items.push_back({0x4024B000u, "ON"});
    fake.expectCall(kPlci, capi_fake::answeredCall());
    ASSERT_EQ(openCall(items), ZQ_RSNoError);
    runFor(1);
    const Sent *req = connectRequest();
    ASSERT_NE(req, nullptr);
    /* asynchronous start/stop, transparent */
    EXPECT_EQ(protocols(*req), (std::vector<uint16_t>{8, 1, 7}));
    /* 8 data bits, no parity, one stop bit (code 0) */
    EXPECT_EQ(req->b1Config, (std::vector<uint8_t>{0, 0, 8, 0, 0, 0, 0, 0, 0, 0, 3, 0}));
    ASSERT_EQ(ZQ_Engine_SMSClose(channel), ZQ_RSNoError);
    runFor(1);
}

/* Two cards, the first without analog modem protocols: the modem call is
 * dialled on the second, which can make it, though the first is free. */
TEST_F(IsdnSms, AnalogCallIsDialledOnTheCardThatCanMakeIt)
{
    Fake &fake = Fake::instance();
    // 0x93 is 0x13 with bit 7 added, and 0x91 is 0x11 with the same bit, so only the second card
    // supports protocol 7 at all three levels.
    fake.profiles = {{2, 0x13, 0x13, 0x11}, {2, 0x93, 0x93, 0x91}};
    startEngine(false);
    Items items = smsItems();
    items.push_back({0x4024B000u, "yes"});
    // The low byte of the PLCI is the controller number, hence 0x0102 for a call on the second
    // card.
    fake.expectCall(0x0102, capi_fake::answeredCall());
    ASSERT_EQ(openCall(items), ZQ_RSNoError);
    runFor(1);
    ASSERT_EQ(opened.all, std::vector<ZQ_RS>{ZQ_RSNoError});
    const Sent *req = connectRequest();
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->address, 2u);
    EXPECT_EQ(req->b1, 7u);
    ASSERT_EQ(ZQ_Engine_SMSClose(channel), ZQ_RSNoError);
    runFor(1);
}

TEST_F(IsdnSms, DigitalWhenAnalogIsNotSet)
{
    startEngine(false);
    Items items = smsItems();
    // An ANALOG item that is present but says "no" gives the same digital call as leaving it out,
    // with no B1 configuration sent.
    items.push_back({0x4024B000u, "no"});
    Fake::instance().expectCall(kPlci, capi_fake::answeredCall());
    ASSERT_EQ(openCall(items), ZQ_RSNoError);
    runFor(1);
    ASSERT_NE(connectRequest(), nullptr);
    EXPECT_EQ(connectRequest()->cip, 2u);
    EXPECT_TRUE(connectRequest()->b1Config.empty());
    ASSERT_EQ(ZQ_Engine_SMSClose(channel), ZQ_RSNoError);
    runFor(1);
}

}  // namespace
