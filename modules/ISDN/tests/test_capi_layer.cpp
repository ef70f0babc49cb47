/* The CAPI layer against the scripted controller: the answers it sends to
 * indications, the states it reports, its seven send slots, its data
 * handles and its kept error text. */
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "capi_fake.h"
#include "zq_capi.h"
#include "zq_status.h"

namespace {

using capi_fake::Fake;
using capi_fake::Step;

// In a CAPI PLCI the low byte is the controller and the next byte the connection, so 0x0101 is
// connection 1 on controller 1; an NCCI adds the B3 connection above these 16 bits.
const uint32_t kPlci = 0x0101, kNcci = 0x10101;

// Collects what the upcalls below report, in order of arrival, for a test to compare after it has
// pumped the messages. With answer set to false, onIncoming leaves a call ringing.
struct Log {
    std::vector<uint32_t> states;
    std::vector<uint32_t> dataSizes;
    std::vector<ZQ_RS> sends;
    std::vector<ZQ_CAPI_Connection *> incoming;
    bool answer = true;
};
// The upcalls are plain functions that ignore their context pointer, so they reach the running
// test's Log through this pointer. SetUp must set it before a message is processed.
Log *logp = nullptr;

void onState(void *, uint32_t s, const uint8_t *, uint32_t)
{
    logp->states.push_back(s);
}
void onData(void *, uint32_t size, const uint8_t *)
{
    logp->dataSizes.push_back(size);
}
void onSent(void *, void *, ZQ_RS rs)
{
    logp->sends.push_back(rs);
}
// Records the connection before answering it, so log.incoming holds rung calls whether or not they
// are answered. The answer is given inside the upcall, while the layer is still handling the
// indication.
void onIncoming(void *, const char *, const char *, ZQ_CAPI_Connection *conn)
{
    logp->incoming.push_back(conn);
    if (logp->answer) {
        const ZQ_CAPI_ConnectionUpcalls up = {onData, onState};
        ZQ_CAPI_Answer(conn, 0, 1, 1, 0, nullptr, conn, &up);
    }
}

class CapiLayer : public ::testing::Test {
protected:
    // The fake has to be in place before Register, which already talks to the driver. The error
    // text is reset because it outlives a single test. Up to 2 calls, 7 unconfirmed data blocks
    // and blocks of 2048 bytes are registered.
    void SetUp() override
    {
        logp = &log;
        Fake::inProcess();
        ZQ_CAPI_ErrorReset();
        ASSERT_EQ(ZQ_CAPI_Register(2, 7, 2048, nullptr, nullptr, &app), ZQ_RSNoError);
        ASSERT_EQ(ZQ_CAPI_Listen(app, -1, 0x1FFF03FF, onIncoming), ZQ_RSNoError);
    }
    // Runs even when SetUp stopped at a failed assertion, and WithoutDriverRegistrationFails
    // clears app itself, hence the null check. The backend is taken away last, so that
    // deregistering still meets the fake.
    void TearDown() override
    {
        if (app)
            ZQ_CAPI_Deregister(app);
        ZQ_CAPI_BackendSet(nullptr);
    }
    static Fake &fake() { return Fake::instance(); }
    void drain()
    {
        // Answers sent while processing can queue further messages, so this repeats until the
        // queue is empty. The limit of 100 rounds keeps an endless exchange from hanging the test.
        for (int i = 0; i < 100 && fake().queued(); i++)
            ZQ_CAPI_Process(app);
    }
    /* A call answered and up to B3 connected, steps after that appended. */
    void connected(std::vector<Step> more = {})
    {
        // Builds on the voice call script and cuts it after its fourth step, so the call stays up
        // with neither data nor a hang-up unless the caller passes steps of its own.
        std::vector<Step> steps = capi_fake::voiceCall(1, "123", "456", 0, {});
        steps.resize(4); /* up to CONNECT_B3_ACTIVE_IND */
        steps.insert(steps.end(), more.begin(), more.end());
        fake().play(kPlci, steps);
        drain();
        // ASSERT macros return without a value, so this helper has to stay void. Tests that use
        // log.incoming[0] rely on this check.
        ASSERT_EQ(log.incoming.size(), 1u);
    }

    // Google Test makes a new fixture object for each test, so the log starts empty and answer
    // starts as true.
    Log log;
    ZQ_CAPI_Application *app = nullptr;
};

// Controller -1 in SetUp's Listen call turns into one LISTEN_REQ, addressed to controller 1. The
// mask 0x1FFF03FF has bits 0 to 9 and 16 to 28 set and must arrive unchanged.
TEST_F(CapiLayer, ListensOnEveryControllerForEveryService)
{
    ASSERT_EQ(fake().sent.size(), 1u);
    EXPECT_EQ(fake().sent[0].command, CAPI_LISTEN);
    EXPECT_EQ(fake().sent[0].cipMask, 0x1FFF03FFu);
    EXPECT_EQ(fake().sent[0].address, 1u);
}

// CAPI expects a response to each indication, so the counts of exactly 1 catch a missing answer as
// well as a doubled one. The states must come in rising order without repeats.
TEST_F(CapiLayer, IncomingCallIsAlertedAnsweredAndReachesB3)
{
    connected();
    EXPECT_EQ(fake().count(kPlci, CAPI_ALERT, CAPI_REQ), 1u);
    EXPECT_EQ(fake().count(kPlci, CAPI_CONNECT_ACTIVE, CAPI_RESP), 1u);
    EXPECT_EQ(fake().count(kPlci, CAPI_CONNECT_B3, CAPI_RESP), 1u);
    EXPECT_EQ(fake().count(kPlci, CAPI_CONNECT_B3_ACTIVE, CAPI_RESP), 1u);
    EXPECT_EQ(log.states, (std::vector<uint32_t>{1, 2, 3, 4}));
}

// A DATA_B3_RESP gives the receive buffer back to the controller, so a block without bytes needs
// one too. Two blocks therefore give two responses but a single upcall, with size 10.
TEST_F(CapiLayer, EmptyDataIsAnsweredButNotHandedUp)
{
    Step empty{Step::Data}, full{Step::Data};
    full.bytes.assign(10, 0x42);
    connected({empty, full});
    EXPECT_EQ(fake().count(kPlci, CAPI_DATA_B3, CAPI_RESP), 2u);
    EXPECT_EQ(log.dataSizes, (std::vector<uint32_t>{10}));
}

// Seven sends fill the slots and the eighth is refused. Six confirmations leave one slot taken, so
// one more send fits. In the end onSent has run 7 + 1 = 8 times, and not for the refused send.
TEST_F(CapiLayer, SevenSendsAtATimeAndEachConfirmationFreesASlot)
{
    connected();
    ZQ_CAPI_Connection *conn = log.incoming[0];
    // CAPI passes data by pointer and wants it unchanged until DATA_B3_CONF. A static block
    // outlives the confirmations that are still to come.
    static const uint8_t block[16] = {};
    for (int i = 0; i < ZQ_CAPI_SEND_SLOTS; i++)
        ASSERT_EQ(ZQ_CAPI_DataSend(conn, sizeof block, block, onSent, nullptr), ZQ_RSNoError);
    EXPECT_EQ(ZQ_CAPI_DataSend(conn, sizeof block, block, onSent, nullptr), ZQ_RSTooMany);
    ZQ_CAPI_Process(app); /* six confirmations */
    EXPECT_EQ(log.sends.size(), 6u);
    EXPECT_EQ(ZQ_CAPI_DataSend(conn, sizeof block, block, onSent, nullptr), ZQ_RSNoError);
    drain();
    EXPECT_EQ(log.sends, std::vector<ZQ_RS>(8, ZQ_RSNoError));
}

// A 16-bit handle has 65535 values other than zero, so 65540 sends must go past the wrap wherever
// the counting starts. The final count shows that confirmations still find their sends after it.
TEST_F(CapiLayer, DataHandlesSkipZeroWhenTheyWrap)
{
    connected();
    ZQ_CAPI_Connection *conn = log.incoming[0];
    static const uint8_t block[1] = {};
    for (int i = 0; i < 65540; i++) {
        ASSERT_EQ(ZQ_CAPI_DataSend(conn, sizeof block, block, onSent, nullptr), ZQ_RSNoError);
        // Read before drain(), while the request just made is still the last message in the fake's
        // list.
        const uint16_t handle = fake().sent.back().handle;
        ASSERT_NE(handle, 0) << "send " << i;
        drain();
        // The fake keeps what it was sent; emptying the list now and then stops it from growing
        // through 65540 rounds.
        if (fake().sent.size() > 64)
            fake().sent.clear();
    }
    EXPECT_EQ(log.sends.size(), 65540u);
}

// A single ZQ_CAPI_Disconnect leads to both requests, DISCONNECT_B3 for the data connection and
// DISCONNECT for the call itself. The states from the call's setup are cleared first, so the list
// holds the teardown alone. State 0 comes last, and the connection no longer counts then.
TEST_F(CapiLayer, ThisSideClearingPassesEveryState)
{
    connected();
    log.states.clear();
    ASSERT_EQ(ZQ_CAPI_Disconnect(log.incoming[0]), ZQ_RSNoError);
    drain();
    EXPECT_EQ(fake().count(kPlci, CAPI_DISCONNECT_B3, CAPI_REQ), 1u);
    EXPECT_EQ(fake().count(kPlci, CAPI_DISCONNECT, CAPI_REQ), 1u);
    EXPECT_EQ(fake().count(kPlci, CAPI_DISCONNECT, CAPI_RESP), 1u);
    EXPECT_EQ(log.states, (std::vector<uint32_t>{5, 5, 2, 6, 0}));
    EXPECT_EQ(ZQ_CAPI_Connections(app), 0u);
}

// The two unanswered calls keep their places, so the third finds none. It is turned down without
// an alert and without reaching onIncoming. Reject value 2 is CAPI's normal call clearing.
TEST_F(CapiLayer, ACallBeyondTheBChannelsIsRejected)
{
    log.answer = false;
    // Only the first step of the script is played, the incoming call itself. With the hang-up
    // included, the earlier calls would free their places again.
    for (uint32_t plci : {0x0101u, 0x0201u, 0x0301u})
        fake().play(plci, {capi_fake::hangUpWhileRinging(1, "1", "2")[0]});
    drain();
    EXPECT_EQ(log.incoming.size(), 2u);
    EXPECT_EQ(fake().count(0x0301, CAPI_ALERT, CAPI_REQ), 0u);
    const auto reject = fake().of(0x0301, CAPI_CONNECT, CAPI_RESP);
    ASSERT_EQ(reject.size(), 1u);
    EXPECT_EQ(reject[0].reject, 2);
    EXPECT_EQ(ZQ_CAPI_Connections(app), 2u);
}

TEST_F(CapiLayer, KeptErrorTextIsResetByTheNextSuccess)
{
    std::vector<uint8_t> bogus(12, 0);
    // A CAPI message starts with its total length as a little-endian word, here 12 and 0, and has
    // the command in byte 4 and the subcommand in byte 5. The 12 bytes are the 8-byte header and a
    // 4-byte address.
    bogus[0] = 12;
    bogus[4] = 0x77; /* no such command */
    bogus[5] = CAPI_IND;
    fake().queueRaw(bogus);
    ZQ_CAPI_Process(app);
    ASSERT_NE(ZQ_CAPI_Error(), nullptr);
    EXPECT_STREQ(ZQ_CAPI_Error(), "unexpected CAPI message");
    connected();
    EXPECT_EQ(ZQ_CAPI_Error(), nullptr);
}

TEST_F(CapiLayer, WithoutDriverRegistrationFails)
{
    ZQ_CAPI_Deregister(app);
    // Keeps TearDown from deregistering the same application a second time.
    app = nullptr;
    fake().installed = false;
    ZQ_CAPI_Application *other = nullptr;
    EXPECT_EQ(ZQ_CAPI_Register(2, 7, 2048, nullptr, nullptr, &other), ZQ_RSOSCallFailed);
    EXPECT_STREQ(ZQ_CAPI_Error(), "CAPI driver not installed");
}

/* ISDN is there with a driver that has a controller. */
TEST_F(CapiLayer, PresentWithADriverAndAController)
{
    EXPECT_EQ(ZQ_CAPI_Present(), 1);
    fake().controllers = 0;
    EXPECT_EQ(ZQ_CAPI_Present(), 0);
    // The controller is put back before the driver goes, so the last result depends on the missing
    // driver alone.
    fake().controllers = 1;
    fake().installed = false;
    EXPECT_EQ(ZQ_CAPI_Present(), 0);
}

// 0x3490 holds the network's cause 16 with the top bit set (0x80 + 16 = 0x90), which is normal
// clearing. Its neighbour 0x3491 holds cause 17, user busy, and counts as an error, so the range
// 0x34xx cannot be judged as a whole.
TEST_F(CapiLayer, ReasonsThatEndACallNormally)
{
    for (uint32_t v : {0x0000u, 0x3490u, 0x3500u, 0x3509u, 0xFFFFu})
        EXPECT_EQ(ZQ_CAPI_ReasonIsError(v), 0) << v;
    for (uint32_t v : {0x3491u, 0x3301u, 0x1104u})
        EXPECT_EQ(ZQ_CAPI_ReasonIsError(v), 1) << v;
    EXPECT_STREQ(ZQ_CAPI_ErrorToString(0x3490), "Normal call clearing");
}

}  // namespace

namespace {

/* ---- Calls this side places ---- */

TEST_F(CapiLayer, PlacedCallIsConfirmedAndAsksForB3)
{
    // The script has to be registered before ZQ_CAPI_Connect, because the fake uses it to answer
    // the CONNECT_REQ and to pick the call's PLCI.
    fake().expectCall(kPlci, capi_fake::answeredCall());
    ZQ_CAPI_Connection *conn = nullptr;
    const ZQ_CAPI_ConnectionUpcalls up = {onData, onState};
    ASSERT_EQ(ZQ_CAPI_Connect(app, "0301234", "0309876", 4, 0, 0, 0, nullptr, nullptr, nullptr, &up, nullptr, &conn),
              ZQ_RSNoError);
    ASSERT_NE(conn, nullptr);
    EXPECT_TRUE(log.states.empty()) << "state 0 until the confirmation";
    drain();
    EXPECT_EQ(log.states, (std::vector<uint32_t>{1, 2, 3, 4}));
    // Entry 0 is the LISTEN_REQ from SetUp. The reference points into the fake's list, so it must
    // not be used after more messages are sent.
    const capi_fake::Sent &req = fake().sent[1];
    EXPECT_EQ(req.command, CAPI_CONNECT);
    EXPECT_EQ(req.sub, CAPI_REQ);
    EXPECT_EQ(req.address, 1u) << "controller 1";
    // The service mask passed to Connect is 4, which is 1 << 2, hence CIP value 2.
    EXPECT_EQ(req.cip, 2u) << "the lowest bit of the service mask";
    EXPECT_EQ(req.called, "0301234");
    EXPECT_EQ(req.calling, "0309876");
    EXPECT_EQ(fake().count(kPlci, CAPI_CONNECT_ACTIVE, CAPI_RESP), 1u);
    // For a placed call this side asks for the B3 connection. For an incoming call it answers
    // CONNECT_B3_IND instead.
    ASSERT_EQ(fake().count(kPlci, CAPI_CONNECT_B3, CAPI_REQ), 1u);
    EXPECT_EQ(fake().count(kPlci, CAPI_CONNECT_B3_ACTIVE, CAPI_RESP), 1u);

    /* This side clears: 5 (DISCONNECT_B3_CONF), 5 and 2, then 6 and 0. */
    log.states.clear();
    ASSERT_EQ(ZQ_CAPI_Disconnect(conn), ZQ_RSNoError);
    drain();
    EXPECT_EQ(log.states, (std::vector<uint32_t>{5, 5, 2, 6, 0}));
    EXPECT_EQ(ZQ_CAPI_Connections(app), 0u);
}

// The nonzero info value in the confirmation refuses the call. It still reports state 1 before 0
// and is then released without ZQ_CAPI_Disconnect. A null calling number goes out as an empty one.
TEST_F(CapiLayer, RefusedCallGivesOneThenZero)
{
    fake().expectCall(kPlci, {}, 0x2003);
    ZQ_CAPI_Connection *conn = nullptr;
    const ZQ_CAPI_ConnectionUpcalls up = {onData, onState};
    ASSERT_EQ(ZQ_CAPI_Connect(app, "0301234", nullptr, 4, 0, 0, 0, nullptr, nullptr, nullptr, &up, nullptr, &conn),
              ZQ_RSNoError);
    EXPECT_TRUE(fake().sent.back().calling.empty());
    drain();
    EXPECT_EQ(log.states, (std::vector<uint32_t>{1, 0}));
    EXPECT_EQ(ZQ_CAPI_Connections(app), 0u);
}

// Until CONNECT_CONF arrives there is no PLCI to address a DISCONNECT_REQ to, so the wish to clear
// must be remembered. The states in between are left open and only the final 0 is required.
TEST_F(CapiLayer, CallClearedBeforeItsConfirmationIsClearedWhenItComes)
{
    fake().expectCall(kPlci, capi_fake::answeredCall());
    ZQ_CAPI_Connection *conn = nullptr;
    const ZQ_CAPI_ConnectionUpcalls up = {onData, onState};
    ASSERT_EQ(ZQ_CAPI_Connect(app, "0301234", nullptr, 4, 0, 0, 0, nullptr, nullptr, nullptr, &up, nullptr, &conn),
              ZQ_RSNoError);
    ASSERT_EQ(ZQ_CAPI_Disconnect(conn), ZQ_RSNoError);
    drain();
    EXPECT_EQ(fake().count(kPlci, CAPI_DISCONNECT, CAPI_REQ), 1u);
    ASSERT_FALSE(log.states.empty());
    EXPECT_EQ(log.states.back(), 0u);
    EXPECT_EQ(ZQ_CAPI_Connections(app), 0u);
}

// No message is processed between the three calls, so a placed call takes its B channel before it
// is confirmed. The third is refused at once by the return value and needs no script.
TEST_F(CapiLayer, EveryBChannelTakenRefusesAnotherCall)
{
    ZQ_CAPI_Connection *a = nullptr, *b = nullptr, *c = nullptr;
    const ZQ_CAPI_ConnectionUpcalls up = {onData, onState};
    fake().expectCall(kPlci, capi_fake::answeredCall());
    fake().expectCall(0x0201, capi_fake::answeredCall());
    ASSERT_EQ(ZQ_CAPI_Connect(app, "1", nullptr, 4, 0, 0, 0, nullptr, nullptr, nullptr, &up, nullptr, &a), ZQ_RSNoError);
    ASSERT_EQ(ZQ_CAPI_Connect(app, "2", nullptr, 4, 0, 0, 0, nullptr, nullptr, nullptr, &up, nullptr, &b), ZQ_RSNoError);
    EXPECT_EQ(ZQ_CAPI_Connect(app, "3", nullptr, 4, 0, 0, 0, nullptr, nullptr, nullptr, &up, nullptr, &c),
              ZQ_RSNoLineFree);
    drain();
    // The two calls may advance in any interleaving, so only the number of times each state occurs
    // is compared.
    std::sort(log.states.begin(), log.states.end());
    EXPECT_EQ(log.states, (std::vector<uint32_t>{1, 1, 2, 2, 3, 3, 4, 4})) << "both calls come up";
}

}  // namespace

namespace {

/* ---- Which controller a call goes to ---- */

/* Two cards: controller 1 with one B channel and no analog modem
 * protocols, controller 2 with two B channels and full modem negotiation
 * (B1, B2 and B3 protocol 7). The application may hold three calls. */
class CapiControllers : public CapiLayer {
protected:
    // Replaces the base SetUp rather than extending it: this application registers for three calls
    // and does not listen, as these tests only place calls.
    void SetUp() override
    {
        logp = &log;
        fake().reset();
        // Each profile is the number of B channels, then the B1, B2 and B3 masks, where bit n
        // stands for protocol n. 0x93 has bit 7 set and 0x13 does not, which makes controller 2
        // the modem card. Set after reset(), so that the reset cannot undo it.
        fake().profiles = {{1, 0x13, 0x13, 0x11}, {2, 0x93, 0x93, 0x91}};
        ZQ_CAPI_BackendSet(fake().backend());
        ZQ_CAPI_ErrorReset();
        uint32_t count = 0;
        ASSERT_EQ(ZQ_CAPI_Register(3, 7, 2048, &count, nullptr, &app), ZQ_RSNoError);
        ASSERT_EQ(count, 2u);
    }
    /* Places a call (analog: speech with the modem protocols) and gives the
     * controller its CONNECT_REQ went to. */
    uint32_t place(bool analog)
    {
        ZQ_CAPI_Connection *conn = nullptr;
        const ZQ_CAPI_ConnectionUpcalls up = {onData, onState};
        const uint16_t b = analog ? 7 : 0;
        // EXPECT is used because ASSERT cannot return from a function with a result. Service mask
        // 2 gives CIP value 1, speech, and 4 gives 2, digital data.
        EXPECT_EQ(ZQ_CAPI_Connect(app, "0301234", nullptr, analog ? 2 : 4, b, b, b, nullptr, nullptr, nullptr, &up,
                                  nullptr, &conn),
                  ZQ_RSNoError);
        // Nothing is drained here, so the last message sent is still this call's CONNECT_REQ.
        return fake().sent.back().address;
    }
    // Controllers count from 1, which leaves 0 free to mean none.
    uint32_t findFree()
    {
        uint32_t c = 0;
        return ZQ_CAPI_ControllerFindFree(app, &c) == ZQ_RSNoError ? c : 0;
    }
};

TEST_F(CapiControllers, CallsGoToAFreeControllerThatOffersTheirProtocols)
{
    struct Turn {
        bool analog;
        uint32_t plci;       /* the network's PLCI of the call */
        uint32_t controller; /* its CONNECT_REQ goes to */
        uint32_t freeAfter;  /* ZQ_CAPI_ControllerFindFree then (0: none) */
    };
    // The low byte of each PLCI equals the expected controller. The order matters, since each row
    // starts from the channels its predecessors took.
    const Turn turns[] = {
        {true, 0x0102, 2, 1},  /* analog: past the free controller 1, which has no modem */
        {false, 0x0101, 1, 2}, /* digital: the first free one; controller 1 is full then */
        {false, 0x0202, 2, 0}, /* controller 1 busy: the next; every B channel taken then */
    };
    EXPECT_EQ(findFree(), 1u);
    for (const Turn &t : turns) {
        fake().expectCall(t.plci, capi_fake::answeredCall());
        EXPECT_EQ(place(t.analog), t.controller) << (t.analog ? "analog" : "digital") << " call " << t.plci;
        EXPECT_EQ(findFree(), t.freeAfter);
    }
    EXPECT_EQ(ZQ_CAPI_ConnectionsForController(app, 1), 1u);
    EXPECT_EQ(ZQ_CAPI_ConnectionsForController(app, 2), 2u);
    uint32_t none = 7;
    EXPECT_EQ(ZQ_CAPI_ControllerFindFree(app, &none), ZQ_RSNotFound);
    EXPECT_EQ(none, 7u) << "left alone";
    drain();
    std::sort(log.states.begin(), log.states.end());
    EXPECT_EQ(log.states, (std::vector<uint32_t>{1, 1, 1, 2, 2, 2, 3, 3, 3, 4, 4, 4})) << "all three come up";
}

// The application may hold three calls, so the third one is not stopped by that limit. It still
// goes to controller 2, whose two channels are taken, because the protocols count before a free
// channel.
TEST_F(CapiControllers, BusyModemControllerIsStillTheOneForAnalogCalls)
{
    fake().expectCall(0x0102, capi_fake::answeredCall());
    fake().expectCall(0x0202, capi_fake::answeredCall());
    fake().expectCall(0x0302, capi_fake::answeredCall());
    EXPECT_EQ(place(true), 2u);
    EXPECT_EQ(place(true), 2u);
    EXPECT_EQ(findFree(), 1u) << "only the card without a modem is free";
    EXPECT_EQ(place(true), 2u) << "not to the free card that cannot make it";
}

// Bit 8 is set in neither B1 mask, so the choice falls back to controller 1. The refusal then
// arrives with the confirmation, as states 1 and 0, and not as the result of ZQ_CAPI_Connect.
TEST_F(CapiControllers, CallNoControllerOffersGoesToControllerOneAndIsRefused)
{
    ZQ_CAPI_Connection *conn = nullptr;
    const ZQ_CAPI_ConnectionUpcalls up = {onData, onState};
    /* B1 protocol 8 (asynchronous modem) is on neither card. */
    ASSERT_EQ(ZQ_CAPI_Connect(app, "0301234", nullptr, 2, 8, 1, 7, nullptr, nullptr, nullptr, &up, nullptr, &conn),
              ZQ_RSNoError);
    EXPECT_EQ(fake().sent.back().address, 1u);
    drain();
    EXPECT_EQ(log.states, (std::vector<uint32_t>{1, 0})) << "the controller refuses it";
    EXPECT_EQ(ZQ_CAPI_Connections(app), 0u);
}

}  // namespace
