/* The modem manager driven through the modem simulator: the in-process line
 * for the dialogue, a pseudo-terminal through the real serial layer for a
 * line that disappears. */
#include <algorithm>
#include <memory>
#include <set>

#include <unistd.h>

#include "modem_internal.h"
#include "modem_test.h"
#include "zq_facade.h"
#include "zq_modem.h"
#include "zq_res.h"

namespace {

const char *kIdentity = "\r\nACME\r\n\r\nM100\r\n\r\n+GCAP: +CGSM,+DS\r\n\r\nOK\r\n";

/* A listener that takes the device on the line that announces more, as
 * the GSM module does on +CMT and +CMTI. */
struct Grabbing {
    Done lines;
    Done granted;
    ZQ_Res_Handle owner{0, 0};
    int depth = 0, deepest = 0;
    static void on(void *tag, ZQ_RS rs, uint32_t size, const uint8_t *bytes)
    {
        auto *g = static_cast<Grabbing *>(tag);
        g->deepest = std::max(g->deepest, ++g->depth);
        Done::listen(&g->lines, rs, size, bytes);
        if (bytes != nullptr && g->owner.l1 == 0 && g->owner.l2 == 0) {
            EXPECT_EQ(ZQ_Engine_ModemGrab("GSM1", 0, &g->owner, Done::op, Done::op, &g->granted), ZQ_RSNoError);
        }
        g->depth--;
    }
};

class ModemTest : public ModemLinesTest {
protected:
    ModemSim sim;
    std::unique_ptr<FakeLine> line;
    ZQ_Res_Handle reg{0, 0};
    Done listened, granted, ended;
    ZQ_Res_Handle listener{0, 0}, owner{0, 0};
    Grabbing g; /* outlives the engine's last calls */

    void SetUp() override
    {
        ModemLinesTest::SetUp();
        sim.on("AT&FE0V1&D2", {"\r\nOK\r\n"});
        /* The set-up's identification (kIdentity) is answered read by
         * read, as the probes ask them. */
        sim.on("AT+GMI", {"\r\nACME\r\n", "\r\nOK\r\n"});
        sim.on("AT+GMM", {"\r\nM100\r\n", "\r\nOK\r\n"});
        sim.on("AT+GCAP", {"\r\n+GCAP: +CGSM,+DS\r\n", "\r\nOK\r\n"});
        line = std::make_unique<FakeLine>(sim, "GSM1");
        ASSERT_EQ(ZQ_Engine_ModemRegister("GSM1", FakeLine::provider(), &reg), ZQ_RSNoError);
    }
    void TearDown() override
    {
        ModemLinesTest::TearDown();
        line.reset();
    }
    int state()
    {
        void *payload = nullptr;
        EXPECT_EQ(ZQ_Res_Find(ZQ_RES_TYPE_MODEM_DEVICE, reg, &payload), ZQ_RSNoError);
        return payload ? static_cast<ZQ_Engine_ModemDevice *>(payload)->state : -1;
    }
    uint32_t users()
    {
        uint32_t used = 0;
        ZQ_Res_TypeQuery(ZQ_RES_TYPE_MODEM_USER, nullptr, nullptr, &used);
        return used;
    }
    void listen()
    {
        ASSERT_EQ(ZQ_Engine_ModemListen("GSM1", &listener, Done::listen, &listened), ZQ_RSNoError);
        ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    }
    void grab(int32_t waitSecs = 0)
    {
        ASSERT_EQ(ZQ_Engine_ModemGrab("GSM1", waitSecs, &owner, Done::op, Done::op, &granted), ZQ_RSNoError);
        ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
        ASSERT_EQ(granted.calls, 1);
        ASSERT_EQ(granted.rs, ZQ_RSNoError);
        ASSERT_EQ(state(), ModemStateGrabbed);
    }
};

TEST_F(ModemTest, ListeningOpensAndInitialisesTheModem)
{
    EXPECT_EQ(state(), ModemStateClosed);
    listen();
    EXPECT_EQ(state(), ModemStateListening);
    EXPECT_EQ(line->opens, 1);
    EXPECT_EQ(sim.commands, modemSetUp());
    sim.unsolicited("\r\n+CMTI: \"SM\",3\r\n");
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(listened.data, std::vector<std::string>{"\r\n+CMTI: \"SM\",3\r\n"});
    EXPECT_EQ(listened.rs, ZQ_RSNoError);
}

/* What a modem still sends from an earlier user when it is opened (the end
 * of an answer to an engine that was killed) arrives before the answer to
 * the first command, or with it. The echo turned on first, the defaults are
 * answered behind their echo: every answer goes to its own command, and
 * the identification is read whole. The modem starts with its echo off,
 * as the killed engine left it; the stale bytes come in a read of their
 * own, the echo command's own OK in the next, after the next command went
 * out. */
TEST_F(ModemTest, BytesOfAnEarlierUserDoNotAnswerTheInitialisation)
{
    const struct {
        const char *name;
        std::string stale;
    } cases[] = {
        {"lone OK", "\r\nOK\r\n"},
        {"end of a listing", "\r\n+CMGL: 2,1,,24\r\n07911326040000F0040B911346610089F600002080629173140"
                             "80CC8F71D14969741F977FD07\r\n\r\nOK\r\n"},
        {"an error", "\r\n+CMS ERROR: 314\r\n"},
        {"a line cut", "F977FD07\r\n\r\nOK\r\n\r\n+CMTI: \"SM\",4\r\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        sim.echo = false;
        sim.commands.clear();
        sim.on("ATE1", {}).answers([&](const std::string &) {
            sim.unsolicited(c.stale);
            sim.unsolicited("\r\nOK\r\n");
            return std::vector<std::string>{};
        });
        grab();
        char manuf[64], model[64], capab[64];
        ASSERT_EQ(ZQ_Engine_ModemQuery(owner, sizeof manuf, manuf, sizeof model, model, sizeof capab, capab),
                  ZQ_RSNoError);
        EXPECT_STREQ(manuf, "ACME");
        EXPECT_STREQ(model, "M100");
        EXPECT_STREQ(capab, "+GCAP: +CGSM,+DS");
        EXPECT_EQ(sim.commands, modemSetUp());
        /* The modem's answers go on matching their commands. */
        sim.on("AT+CSQ", {"\r\n+CSQ: 20,0\r\n", "\r\nOK\r\n"});
        char reply[64];
        Done answered;
        ASSERT_EQ(ZQ_Engine_ModemCommand(owner, "AT+CSQ", 5, nullptr, sizeof reply, reply, Done::io, &answered),
                  ZQ_RSNoError);
        ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
        ASSERT_EQ(answered.calls, 1);
        EXPECT_EQ(answered.rs, ZQ_RSNoError);
        EXPECT_EQ(std::string(reply), "\r\n+CSQ: 20,0\r\n");
        /* Closed and announced again, so that the next case opens and
         * initialises anew. */
        ASSERT_EQ(ZQ_Engine_ModemClose(owner), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_ModemRelease(owner), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_ModemRegister("GSM1", FakeLine::provider(), &reg), ZQ_RSNoError);
        ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
        granted = Done();
    }
}

/* A modem that refuses the echo is set up without it. */
TEST_F(ModemTest, ModemWithoutEchoIsInitialisedAllTheSame)
{
    sim.on("ATE1", {"\r\nERROR\r\n"});
    sim.echo = false;
    grab();
    char manuf[64];
    ASSERT_EQ(ZQ_Engine_ModemQuery(owner, sizeof manuf, manuf, 0, nullptr, 0, nullptr), ZQ_RSNoError);
    EXPECT_STREQ(manuf, "ACME");
}

/* A modem left in a text input (it took AT+CMGS=24 and waits for the text
 * of a message: the host that asked stopped before the prompt) is set up at
 * the first open, whatever its result codes: an ESC ends the input unsent
 * before the first command, and a probe's own answer brings the line back
 * in step, however the modem answered the ESC (OK, 0 under V0, nothing
 * under Q1). A modem in command mode discards the ESC, or answers it (OK
 * or ERROR as its result codes give them, at once or late, the answers to
 * the set-up's commands behind it): no answer to the ESC is taken for that
 * of a later command, and the modem is set up at the first open all the
 * same, also one that never echoes or refuses the probes (it takes at most
 * six commands on a line). Nothing written is taken as the text of a
 * message. */
struct LeftCase {
    const char *name;
    bool textInput;
    bool verbose;
    bool quiet;
    const char *escAnswer = ""; /* in command mode; "": none */
    int escAnswerMs = 0;
    bool neverEchoes = false;
    size_t maxCommands = 0;
};

class ModemLeftTest : public ModemTest, public ::testing::WithParamInterface<LeftCase> {};

TEST_P(ModemLeftTest, TheModemIsSetUpAtTheFirstOpen)
{
    const LeftCase &c = GetParam();
    sim.on("AT+CMGS=*", {"\r\n> "}).afterCtrlZ({"\r\n+CMGS: 7\r\n", "\r\nOK\r\n"});
    sim.verbose = c.verbose;
    sim.quiet = c.quiet;
    sim.escAnswer = c.escAnswer;
    sim.escAnswerMs = c.escAnswerMs;
    sim.echo = !c.neverEchoes;
    sim.echoFixed = c.neverEchoes;
    sim.maxCommands = c.maxCommands;
    if (c.textInput) {
        /* Its prompt went nowhere: the line is not open. */
        const std::string command = "AT+CMGS=24\r";
        sim.input(reinterpret_cast<const uint8_t *>(command.data()), command.size());
    }
    sim.commands.clear();
    listen();
    EXPECT_EQ(state(), ModemStateListening);
    EXPECT_EQ(line->opens, 1);
    EXPECT_EQ(sim.commands, modemSetUp());
    EXPECT_EQ(sim.escapes, c.textInput ? 1 : 0);
    EXPECT_TRUE(sim.data.empty());
    EXPECT_TRUE(sim.verbose);
    EXPECT_FALSE(sim.quiet);
    /* No answer of the set-up reached the listener. */
    EXPECT_TRUE(listened.data.empty()) << listened.data[0];
    /* In step: a command gets its own answer. */
    ASSERT_EQ(ZQ_Engine_ModemRelease(listener), ZQ_RSNoError);
    grab();
    char manuf[64];
    ASSERT_EQ(ZQ_Engine_ModemQuery(owner, sizeof manuf, manuf, 0, nullptr, 0, nullptr), ZQ_RSNoError);
    EXPECT_STREQ(manuf, "ACME");
    sim.on("AT+CSQ", {"\r\n+CSQ: 20,0\r\n", "\r\nOK\r\n"});
    char reply[64];
    Done answered;
    ASSERT_EQ(ZQ_Engine_ModemCommand(owner, "AT+CSQ", 5, nullptr, sizeof reply, reply, Done::io, &answered),
              ZQ_RSNoError);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    ASSERT_EQ(answered.calls, 1);
    EXPECT_EQ(answered.rs, ZQ_RSNoError);
    EXPECT_EQ(std::string(reply), "\r\n+CSQ: 20,0\r\n");
}

const char kEscError[] = "\r\nERROR\r\n";
const char kEscOk[] = "\r\nOK\r\n";

INSTANTIATE_TEST_SUITE_P(
    Modems, ModemLeftTest,
    ::testing::Values(LeftCase{"inTextInput", true, true, false},
                      LeftCase{"inTextInputNumericResultCodes", true, false, false},
                      LeftCase{"inTextInputNoResultCodes", true, true, true},
                      LeftCase{"inCommandMode", false, true, false},
                      LeftCase{"inCommandModeNumericResultCodes", false, false, false},
                      LeftCase{"answeringTheEscWithError", false, true, false, kEscError},
                      LeftCase{"answeringTheEscWithOk", false, true, false, kEscOk},
                      LeftCase{"answeringTheEscWith4", false, false, false, kEscError},
                      LeftCase{"answeringTheEscWith0", false, false, false, kEscOk},
                      LeftCase{"answeringTheEscLateWithError", false, true, false, kEscError, 300},
                      LeftCase{"answeringTheEscLateWithOk", false, true, false, kEscOk, 300},
                      LeftCase{"answeringTheEscLateWith4", false, false, false, kEscError, 300},
                      LeftCase{"answeringTheEscLateWith0", false, false, false, kEscOk, 300},
                      LeftCase{"answeringTheEscLateNeverEchoing", false, true, false, kEscError, 300, true},
                      LeftCase{"answeringTheEscLateRefusingProbes", false, true, false, kEscError, 300, false, 6},
                      LeftCase{"answeringTheEscLateWithOkRefusingProbes", false, true, false, kEscOk, 300, false, 6},
                      LeftCase{"inTextInputRefusingProbes", true, true, false, "", 0, false, 6},
                      LeftCase{"inCommandModeRefusingProbes", false, true, false, "", 0, false, 6}),
    [](const ::testing::TestParamInfo<LeftCase> &i) { return std::string(i.param.name); });

/* Where the answer to a command begins behind the command's echo. */
TEST(ModemEcho, AnswerBeginsBehindTheEcho)
{
    const char *echo = "AT&FE0V1&D2\r";
    const struct {
        std::string data;
        uint32_t drop;
        int found;
    } cases[] = {
        {"AT&FE0V1&D2\r\r\nOK\r\n", 12, 1},
        {"\r\nOK\r\nAT&FE0V1&D2\r\r\nOK\r\n", 18, 1},
        {"\r\nOK\r\n", 6, 0},
        {"\r\nOK\r\nAT&FE0", 6, 0}, /* the echo begun stays */
        {"AT&FE0V1&D2", 0, 0},
        {"", 0, 0},
        {"xAT&FE0V1&D", 1, 0},
    };
    for (const auto &c : cases) {
        int found = -1;
        EXPECT_EQ(_ZQ_Engine_ModemEchoSkip(reinterpret_cast<const uint8_t *>(c.data.data()),
                                           static_cast<uint32_t>(c.data.size()), echo, &found),
                  c.drop)
            << c.data;
        EXPECT_EQ(found, c.found) << c.data;
    }
}

/* What a modem out of step says up to the answer of a probe (ATS3?,
 * answered "013" and OK as V.250 writes a parameter; ATS5?S3?S3?S4?,
 * answered 008 013 013 010 and OK): late answers of earlier commands in
 * the forms of TS 27.005 are dropped, the indications among them kept
 * whole for the listeners (a +CMT's unit waited for when it is still to
 * come), and the lines read wait for their OK when a read ends between
 * them. With several probes waiting (oldest first), the answer of one
 * settles it and those before it, whichever begins like it; the answer of
 * a probe no longer waited for settles none, and lines of earlier answers
 * that begin like an awaited one make no part of it. */
TEST(ModemProbe, EarlierAnswersAreDroppedUpToTheProbesOwn)
{
    const size_t kAll = SIZE_MAX;
    const std::string pdu = "07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07";
    const std::vector<const char *> s3{"13"};
    const std::vector<const char *> two{"13", "10"};
    const std::vector<const char *> identity{"13", "ACME\nM100\n+GCAP: +CGSM,+DS"};
    const std::vector<const char *> code{"8\n13\n13\n10"};
    const std::vector<const char *> sharing{"13\n13\n10", "13\n13\n8"}; /* their first lines alike */
    const std::string stale = "\r\n013\r\n\r\n013\r\n\r\n010\r\n\r\nOK\r\n"; /* sharing[0]'s answer */
    const struct {
        const char *what;
        std::vector<const char *> answers;
        std::string data;
        int answered;
        size_t used; /* bytes dropped (kAll: all of them) */
        std::string kept;
    } cases[] = {
        {"its answer alone", s3, "\r\n013\r\n\r\nOK\r\n", 1, kAll, ""},
        {"a late delete's OK first", s3, "\r\nOK\r\n\r\n013\r\n\r\nOK\r\n", 1, kAll, ""},
        {"a late read's answer first", s3, "\r\n+CMGR: 0,,24\r\n" + pdu + "\r\n\r\nOK\r\n\r\n13\r\n\r\nOK\r\n", 1, kAll,
         ""},
        {"an error first", s3, "\r\n+CMS ERROR: 321\r\n\r\n013\r\n\r\nOK\r\n", 1, kAll, ""},
        {"its echo first", s3, "ATS3?\r\r\n013\r\n\r\nOK\r\n", 1, kAll, ""},
        {"a stored message's indication among them", s3,
         "\r\nOK\r\n\r\n+CMTI: \"SM\",3\r\n\r\n013\r\n\r\nOK\r\n", 1, kAll, "\r\n+CMTI: \"SM\",3\r\n"},
        {"a direct one with its PDU", s3, "\r\n+CMT: ,24\r\n" + pdu + "\r\n\r\n013\r\n\r\nOK\r\n", 1, kAll,
         "\r\n+CMT: ,24\r\n" + pdu + "\r\n"},
        {"a direct one, an empty line before its PDU", s3,
         "\r\n+CMT: ,24\r\n\r\n" + pdu + "\r\n\r\n013\r\n\r\nOK\r\n", 1, kAll, "\r\n+CMT: ,24\r\n" + pdu + "\r\n"},
        {"a direct one whose PDU is to come", s3, "\r\nOK\r\n\r\n+CMT: ,24\r\n", 0, 8, ""},
        {"a direct one whose PDU is begun", s3, "\r\nOK\r\n\r\n+CMT: ,24\r\n" + pdu.substr(0, 10), 0, 8, ""},
        {"an indication between the value and its OK", s3, "\r\n013\r\n\r\n+CMTI: \"SM\",3\r\n\r\nOK\r\n", 1, kAll,
         "\r\n+CMTI: \"SM\",3\r\n"},
        {"another probe's answer", s3, "\r\n010\r\n\r\nOK\r\n", 0, 13, ""},
        {"the value, its OK to come", s3, "\r\nOK\r\n\r\n013\r\n", 0, 8, ""},
        {"the value, an indication, its OK to come", s3, "\r\nOK\r\n\r\n013\r\n\r\n+CMTI: \"SM\",3\r\n", 0, 8, ""},
        {"a line begun", s3, "\r\nOK\r\n\r\n01", 0, 8, ""},
        {"nothing", s3, "", 0, 0, ""},
        {"the older of two answered", two, "\r\nOK\r\n\r\n013\r\n\r\nOK\r\n", 1, kAll, ""},
        {"both answered in order", two, "\r\n013\r\n\r\nOK\r\n\r\n010\r\n\r\nOK\r\n", 2, kAll, ""},
        {"the newer answered, the older never", two, "\r\nOK\r\n\r\n010\r\n\r\nOK\r\n", 2, kAll, ""},
        {"the older's answer after the newer's is none", two, "\r\n010\r\n\r\nOK\r\n\r\n013\r\n\r\nOK\r\n", 2, 13,
         ""},
        {"the identification for a modem that refuses the parameter", identity,
         "\r\nERROR\r\n\r\nACME\r\n\r\nM100\r\n\r\n+GCAP: +CGSM,+DS\r\n\r\nOK\r\n", 2, kAll, ""},
        {"the identification begun", identity, "\r\nERROR\r\n\r\nACME\r\n\r\nM100\r\n", 0, 11, ""},
        {"lines like the identification's in another answer", identity,
         "\r\nACME\r\n\r\nM100\r\n\r\nOK\r\n", 0, kAll, ""},
        {"a code's answer", code, "\r\n008\r\n\r\n013\r\n\r\n013\r\n\r\n010\r\n\r\nOK\r\n", 1, kAll, ""},
        {"a code's answer behind its echo", code,
         "ATS5?S3?S3?S4?\r\r\n008\r\n\r\n013\r\n\r\n013\r\n\r\n010\r\n\r\nOK\r\n", 1, kAll, ""},
        {"a stale code's answer settles no newer code", {sharing[1]}, stale, 0, kAll, ""},
        {"a newer code's answer behind a stale one's", {sharing[1]},
         stale + "\r\n013\r\n\r\n013\r\n\r\n008\r\n\r\nOK\r\n", 1, kAll, ""},
        {"the older of two codes alike at first", sharing, stale, 1, kAll, ""},
        {"the newer of two codes alike at first", sharing, "\r\n013\r\n\r\n013\r\n\r\n008\r\n\r\nOK\r\n", 2,
         kAll, ""},
        {"a code's answer behind earlier answers whose tails begin it", code,
         "\r\n008\r\n\r\nOK\r\n\r\n008\r\n\r\n013\r\n\r\nOK\r\n\r\n008\r\n\r\n013\r\n\r\n013\r\n\r\n010\r\n\r\nOK\r\n",
         1, kAll, ""},
        {"an earlier answer whose tail begins a code, its end to come", code, "\r\n010\r\n\r\n008\r\n\r\n013\r\n", 0, 9,
         ""},
        {"an earlier answer's lines before a code's begun", code, "\r\n008\r\n\r\n008\r\n\r\n013\r\n", 0, 9, ""},
        {"lines that begin a code, then another's OK", code, "\r\n008\r\n\r\n013\r\n\r\nOK\r\n", 0, kAll, ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t kept[3 * (ZQ_ENGINE_MODEM_BUFFER + 1)];
        uint32_t keptLen = 0, used = 0, finals = 0;
        EXPECT_EQ(_ZQ_Engine_ModemProbeEnd(reinterpret_cast<const uint8_t *>(c.data.data()),
                                           static_cast<uint32_t>(c.data.size()), c.answers.data(),
                                           static_cast<uint32_t>(c.answers.size()), kept, &keptLen, &used, &finals),
                  c.answered);
        EXPECT_EQ(used, c.used == kAll ? c.data.size() : c.used);
        EXPECT_EQ(std::string(reinterpret_cast<char *>(kept), keptLen), c.kept);
    }
}

/* The final results passed over while no probe's own answer came (the
 * answers of earlier commands, or the probes' refusals): only whole lines
 * read, neither an indication nor the lines that begin an awaited answer;
 * and the errors among them (ERROR, +CME ERROR, +CMS ERROR). */
TEST(ModemProbe, FinalResultsPassedOverAreCounted)
{
    const std::string pdu = "07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07";
    const char *const answers[] = {"13"};
    const struct {
        const char *what;
        std::string data;
        uint32_t finals;
        uint32_t errors;
    } cases[] = {
        {"an ERROR", "\r\nERROR\r\n", 1, 1},
        {"a late OK and an ERROR", "\r\nOK\r\n\r\nERROR\r\n", 2, 1},
        {"a late OK", "\r\nOK\r\n", 1, 0},
        {"a late error and a call's end", "\r\n+CMS ERROR: 314\r\n\r\nNO CARRIER\r\n", 2, 1},
        {"a phone's error", "\r\n+CME ERROR: 10\r\n", 1, 1},
        {"an answer's information text", "\r\n+CSQ: 20,0\r\n", 0, 0},
        {"information text that begins like an error", "\r\nERRORS: 2\r\n", 0, 0},
        {"an ERROR and a line that begins the answer", "\r\nERROR\r\n\r\n013\r\n", 1, 1},
        {"an indication with its unit, then an ERROR", "\r\n+CMT: ,24\r\n" + pdu + "\r\n\r\nERROR\r\n", 1, 1},
        {"an OK, then an indication whose unit is to come", "\r\nOK\r\n\r\n+CMT: ,24\r\n", 1, 0},
        {"an ERROR not ended", "\r\nERR", 0, 0},
        {"a numeric ERROR, then a verbose OK", "4\r\r\nOK\r\n", 1, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        uint8_t kept[3 * (ZQ_ENGINE_MODEM_BUFFER + 1)];
        uint32_t keptLen = 0, used = 0, finals = 0;
        EXPECT_EQ(_ZQ_Engine_ModemProbeEnd(reinterpret_cast<const uint8_t *>(c.data.data()),
                                           static_cast<uint32_t>(c.data.size()), answers, 1, kept, &keptLen, &used,
                                           &finals),
                  0);
        EXPECT_EQ(finals, c.finals);
        EXPECT_EQ(_ZQ_Engine_ModemErrorsIn(reinterpret_cast<const uint8_t *>(c.data.data()), used), c.errors);
    }
}

/* A probe's answer, earlier answers and indications around it, read in
 * two reads cut anywhere, or a byte at a time, as the manager reads them
 * (what is used dropped, the rest held for the next read): the answer is
 * read whole, and the indications kept once each. */
TEST(ModemProbe, AnAnswerSplitAcrossReadsIsReadWhole)
{
    const std::string pdu = "07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07";
    const char *const answers[] = {"8\n13\n13\n10"};
    const std::string stream = "\r\n+CMGR: 0,,24\r\n" + pdu + "\r\n\r\nOK\r\n" +
                               "\r\n008\r\n\r\n013\r\n\r\n+CMTI: \"SM\",3\r\n\r\n013\r\n\r\n008\r\n\r\nOK\r\n" +
                               "\r\n008\r\n\r\n013\r\n\r\n+CMT: ,24\r\n" + pdu + "\r\n\r\n013\r\n\r\n010\r\n\r\nOK\r\n";
    const std::string indications = "\r\n+CMTI: \"SM\",3\r\n\r\n+CMT: ,24\r\n" + pdu + "\r\n";
    /* Reads of the stream, cut at the given places; the answered count at
     * the end, what was kept across the reads, and whether all was used. */
    auto readAll = [&](const std::vector<size_t> &cuts, std::string *kept) {
        std::string held;
        int answered = 0;
        size_t from = 0;
        for (size_t i = 0; i <= cuts.size() && answered == 0; i++) {
            const size_t to = i < cuts.size() ? cuts[i] : stream.size();
            held += stream.substr(from, to - from);
            from = to;
            uint8_t out[3 * (ZQ_ENGINE_MODEM_BUFFER + 1)];
            uint32_t outLen = 0, used = 0, finals = 0;
            answered = _ZQ_Engine_ModemProbeEnd(reinterpret_cast<const uint8_t *>(held.data()),
                                                static_cast<uint32_t>(held.size()), answers, 1, out, &outLen, &used,
                                                &finals);
            kept->append(reinterpret_cast<char *>(out), outLen);
            held.erase(0, used);
        }
        EXPECT_TRUE(held.empty());
        EXPECT_EQ(from, stream.size());
        return answered;
    };
    for (size_t cut = 0; cut <= stream.size(); cut++) {
        SCOPED_TRACE(cut);
        std::string kept;
        EXPECT_EQ(readAll({cut}, &kept), 1);
        EXPECT_EQ(kept, indications);
    }
    std::vector<size_t> bytes;
    for (size_t at = 1; at < stream.size(); at++)
        bytes.push_back(at);
    std::string kept;
    EXPECT_EQ(readAll(bytes, &kept), 1);
    EXPECT_EQ(kept, indications);
}

/* The probes of a family, numbered: each command line within the 40
 * characters every V.250 modem takes behind AT, each answered otherwise
 * than every other probe (of either family), and none once the numbers
 * are used up. The identification lines make the probes only as far as
 * they differ from one another and from the parameters' values. */
TEST(ModemProbe, EveryProbeIsAnsweredOtherwise)
{
    const struct {
        const char *what;
        int family;
        std::vector<const char *> identity;
        uint32_t numbers; /* how many probes the family has */
        const char *first, *second;
        bool sameModem; /* the probes of one modem: answered otherwise than those of the other family */
    } cases[] = {
        {"parameter reads", ModemProbeParameters, {"ACME", "M100", "+GCAP: +CGSM,+DS"}, 59049,
         "ATS3?S3?S3?S3?S3?S3?S3?S3?S3?S3?\r\n", "ATS3?S3?S3?S3?S3?S3?S3?S3?S3?S4?\r\n", true},
        {"identification", ModemProbeIdentity, {"ACME", "M100", "+GCAP: +CGSM,+DS"}, 2186,
         "AT+GMI;+GMI;+GMI;+GMI;+GMI;+GMI;+GMI\r\n", "AT+GMI;+GMI;+GMI;+GMI;+GMI;+GMI;+GMM\r\n", true},
        {"identification, maker and model alike", ModemProbeIdentity, {"G100", "G100", "+GCAP: +CGSM"}, 127,
         "AT+GMI;+GMI;+GMI;+GMI;+GMI;+GMI;+GMI\r\n", "AT+GMI;+GMI;+GMI;+GMI;+GMI;+GMI;+GCAP\r\n", false},
        {"identification, a model read as a parameter", ModemProbeIdentity, {"ACME", "010", "+GCAP: +CGSM"}, 127,
         "AT+GMI;+GMI;+GMI;+GMI;+GMI;+GMI;+GMI\r\n", "AT+GMI;+GMI;+GMI;+GMI;+GMI;+GMI;+GCAP\r\n", false},
        {"identification, all alike", ModemProbeIdentity, {"ACME", "ACME", "ACME"}, 0, "", "", false},
        {"identification not given", ModemProbeIdentity, {"", "", ""}, 0, "", "", false},
    };
    std::set<std::string> answered;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        std::set<std::string> own;
        for (uint32_t number = 0; number <= c.numbers; number++) {
            char command[ZQ_ENGINE_MODEM_PROBE_COMMAND_MAX], answer[ZQ_ENGINE_MODEM_PROBE_ANSWER_MAX];
            const int made = _ZQ_Engine_ModemProbeCode(c.family, c.identity.data(), number, command, answer);
            ASSERT_EQ(made, number < c.numbers ? 1 : 0) << number;
            if (!made)
                break;
            const std::string line(command);
            ASSERT_GE(line.size(), 4u);
            EXPECT_EQ(line.substr(0, 2), "AT");
            EXPECT_EQ(line.substr(line.size() - 2), "\r\n");
            EXPECT_LE(line.size() - 4, 40u) << line;
            if (number == 0) {
                EXPECT_EQ(line, c.first);
            } else if (number == 1) {
                EXPECT_EQ(line, c.second);
            }
            EXPECT_TRUE(own.insert(answer).second) << number;
            if (c.sameModem) {
                EXPECT_TRUE(answered.insert(answer).second) << number;
            }
        }
    }
}

/* Bytes that come while the owner asks for nothing (a message delivered
 * right behind an answer, or its end) answer no command: when the owner
 * sends the next, they are kept for the listeners, who get them once the
 * modem is given back. */
TEST_F(ModemTest, LinesThatCameBetweenCommandsReachTheListeners)
{
    listen();
    grab(5);
    sim.unsolicited("\r\n+CMTI: \"SM\",7\r\n");
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    char reply[64];
    Done answered;
    ASSERT_EQ(ZQ_Engine_ModemCommand(owner, "AT", 5, nullptr, sizeof reply, reply, Done::io, &answered),
              ZQ_RSNoError);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    ASSERT_EQ(answered.calls, 1);
    EXPECT_EQ(answered.rs, ZQ_RSNoError);
    EXPECT_TRUE(listened.data.empty());
    ASSERT_EQ(ZQ_Engine_ModemRelease(owner), ZQ_RSNoError);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(listened.data, std::vector<std::string>{"\r\n+CMTI: \"SM\",7\r\n"});
}

TEST_F(ModemTest, OwnerQueriesTheIdentification)
{
    grab();
    char manuf[64], model[64], capab[8];
    ASSERT_EQ(ZQ_Engine_ModemQuery(owner, sizeof manuf, manuf, sizeof model, model, sizeof capab, capab),
              ZQ_RSNoError);
    EXPECT_STREQ(manuf, "ACME");
    EXPECT_STREQ(model, "M100");
    EXPECT_STREQ(capab, "+GCAP: ");
    listen();
    EXPECT_EQ(ZQ_Engine_ModemQuery(listener, sizeof manuf, manuf, 0, nullptr, 0, nullptr), ZQ_RSWrongState);
}

TEST_F(ModemTest, LineAndPduInOneReadReachListenerAndReader)
{
    ASSERT_EQ(ZQ_Engine_ModemListen("GSM1", &listener, Grabbing::on, &g), ZQ_RSNoError);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    /* An SMS-DELIVER in PDU mode (3GPP TS 27.005 +CMT). */
    const std::string pdu = "07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07\r\n";
    sim.unsolicited("\r\n+CMT: ,24\r\n" + pdu);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(g.lines.data, std::vector<std::string>{"\r\n+CMT: ,24\r\n"});
    ASSERT_EQ(g.granted.calls, 1);
    char buff[128];
    Done read;
    ASSERT_EQ(ZQ_Engine_ModemRead(g.owner, 5, sizeof buff, buff, Done::io, &read), ZQ_RSNoError);
    ASSERT_EQ(runQueued(), ZQ_RSNoError);
    ASSERT_EQ(read.calls, 1);
    EXPECT_EQ(std::string(buff, read.bytes), pdu);
}

TEST_F(ModemTest, EveryLineOfOneReadReachesTheListenersOneByOne)
{
    listen();
    sim.unsolicited("\r\n+CMTI: \"SM\",1\r\n\r\n+CMTI: \"SM\",2\r\n\r\nRING\r\n");
    ASSERT_EQ(runQueued(), ZQ_RSNoError);
    /* One line per dispatcher task. */
    EXPECT_EQ(listened.data, std::vector<std::string>{"\r\n+CMTI: \"SM\",1\r\n"});
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(listened.data, (std::vector<std::string>{"\r\n+CMTI: \"SM\",1\r\n", "\r\n+CMTI: \"SM\",2\r\n",
                                                       "\r\nRING\r\n"}));
    /* A block that arrives while lines wait goes behind them. */
    sim.unsolicited("\r\n+CMTI: \"SM\",3\r\n\r\n+CMTI: \"SM\",4\r\n");
    ASSERT_EQ(runQueued(), ZQ_RSNoError);
    sim.unsolicited("\r\n+CMTI: \"SM\",5\r\n");
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(std::vector<std::string>(listened.data.begin() + 3, listened.data.end()),
              (std::vector<std::string>{"\r\n+CMTI: \"SM\",3\r\n", "\r\n+CMTI: \"SM\",4\r\n",
                                        "\r\n+CMTI: \"SM\",5\r\n"}));
}

TEST_F(ModemTest, LinesBehindALineTheListenerGrabsOnWaitForTheRelease)
{
    ASSERT_EQ(ZQ_Engine_ModemListen("GSM1", &listener, Grabbing::on, &g), ZQ_RSNoError);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    sim.on("AT+CMGR=1", {"\r\n+CMGR: 0,,24\r\n0791\r\n", "\r\nOK\r\n"});
    sim.unsolicited("\r\n+CMTI: \"SM\",1\r\n\r\n+CMTI: \"SM\",2\r\n");
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    ASSERT_EQ(g.granted.calls, 1);
    EXPECT_EQ(g.lines.data, std::vector<std::string>{"\r\n+CMTI: \"SM\",1\r\n"});
    /* The owner's command does not take the waiting indication. */
    char reply[64];
    Done done;
    ASSERT_EQ(ZQ_Engine_ModemCommand(g.owner, "AT+CMGR=1", 5, nullptr, sizeof reply, reply, Done::io, &done),
              ZQ_RSNoError);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    ASSERT_EQ(done.calls, 1);
    EXPECT_STREQ(reply, "\r\n+CMGR: 0,,24\r\n0791\r\n");
    EXPECT_EQ(g.lines.calls, 1);
    /* Released: the second indication follows from the dispatcher, not
     * from inside the release; the listener takes the device again. */
    ZQ_Res_Handle held = g.owner;
    g.owner = ZQ_Res_Handle{0, 0};
    ASSERT_EQ(ZQ_Engine_ModemRelease(held), ZQ_RSNoError);
    EXPECT_EQ(g.lines.calls, 1);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(g.lines.data,
              (std::vector<std::string>{"\r\n+CMTI: \"SM\",1\r\n", "\r\n+CMTI: \"SM\",2\r\n"}));
    EXPECT_EQ(g.granted.calls, 2);
    EXPECT_EQ(g.deepest, 1);
}

TEST_F(ModemTest, IndicationGluedBehindAFinalResultReachesTheListenerAfterTheRelease)
{
    listen();
    grab();
    sim.on("AT+CSQ", {"\r\n+CSQ: 20,0\r\n", "\r\nOK\r\n", "\r\n+CMTI: \"SM\",5\r\n"});
    char reply[64];
    Done done;
    ASSERT_EQ(ZQ_Engine_ModemCommand(owner, "AT+CSQ", 5, nullptr, sizeof reply, reply, Done::io, &done),
              ZQ_RSNoError);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    ASSERT_EQ(done.calls, 1) << "the command waits behind its own final result";
    EXPECT_EQ(done.rs, ZQ_RSNoError);
    EXPECT_STREQ(reply, "\r\n+CSQ: 20,0\r\n");
    EXPECT_EQ(listened.calls, 0);
    ASSERT_EQ(ZQ_Engine_ModemRelease(owner), ZQ_RSNoError);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(listened.data, std::vector<std::string>{"\r\n+CMTI: \"SM\",5\r\n"});
}

/* Whether what a modem wrote behind an answer's final result ends inside
 * an indication, which the answer is not closed in front of. */
TEST(ModemReply, AnIndicationBehindAnAnswerIsReadToItsEnd)
{
    const std::string pdu = "07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07";
    const struct {
        const char *what;
        std::string behind;
        int open;
    } cases[] = {
        {"nothing", "", 0},
        {"line ends", "\r\n", 0},
        {"a +CMT line, its PDU to come", "\r\n+CMT: ,24\r\n", 1},
        {"a +CMT line and its PDU begun", "\r\n+CMT: ,24\r\n" + pdu.substr(0, 40), 1},
        {"its PDU without its LF", "\r\n+CMT: ,24\r\n" + pdu + "\r", 1},
        {"a +CMT whole", "\r\n+CMT: ,24\r\n" + pdu + "\r\n", 0},
        {"a +CMT whole, a second begun", "\r\n+CMT: ,24\r\n" + pdu + "\r\n\r\n+CMT: ,24\r\n" + pdu.substr(0, 8),
         1},
        {"a +CMT line cut", "\r\n+CM", 1},
        {"a +CMT line before its line end", "\r\n+CMT: ,24", 1},
        {"a +CMTI whole", "\r\n+CMTI: \"SM\",3\r\n", 0},
        {"a +CMTI cut", "\r\n+CMTI: \"S", 1},
        {"a status report's line, its unit to come", "\r\n+CDS: 25\r\n", 1},
        {"a cell broadcast begun", "\r\n+CBM: 88\r\n00", 1},
        {"RING cut", "\r\nRI", 1},
        {"RING whole", "\r\nRING\r\n", 0},
        {"another line begun", "\r\n+CSQ: 2", 0},
        {"another line whole", "\r\n+CSQ: 20,0\r\n", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(_ZQ_Engine_ModemUnitOpen(reinterpret_cast<const uint8_t *>(c.behind.data()),
                                           static_cast<uint32_t>(c.behind.size())),
                  c.open);
    }
}

/* A direct SMS the modem held while a command ran, written behind the
 * command's OK: its +CMT line and the first 40 PDU digits in the read of
 * the OK (the modem hands its output over in 64-byte packets), the rest
 * 20 ms later. The command's answer is not closed in front of it: the
 * owner's next read gets the indication whole, and the next command's
 * answer is its own. */
TEST_F(ModemTest, AnAnswerIsNotClosedInFrontOfAnIndicationCutByARead)
{
    const std::string pdu = "07911326040000F0040B911346610089F60000208062917314080CC8F71D14969741F977FD07";
    line->packet = 64;
    grab();
    sim.on("AT+CMGD=1", {"\r\nOK\r\n"});
    sim.on("AT+CSQ", {"\r\n+CSQ: 20,0\r\n", "\r\nOK\r\n"});
    sim.behind = [&](const std::string &command) -> std::vector<std::pair<std::string, int>> {
        if (command != "AT+CMGD=1")
            return {};
        return {{"\r\n+CMT: ,24\r\n" + pdu.substr(0, 40), 0}, {pdu.substr(40) + "\r\n", 20}};
    };
    char reply[64];
    Done deleted, answered, read;
    ASSERT_EQ(ZQ_Engine_ModemCommand(owner, "AT+CMGD=1", 10, nullptr, sizeof reply, reply, Done::io, &deleted),
              ZQ_RSNoError);
    ASSERT_EQ(runFor(1), ZQ_RSNoError);
    ASSERT_EQ(deleted.calls, 1);
    EXPECT_EQ(deleted.rs, ZQ_RSNoError);
    char buff[256];
    ASSERT_EQ(ZQ_Engine_ModemRead(owner, 5, sizeof buff, buff, Done::io, &read), ZQ_RSNoError);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    ASSERT_EQ(read.calls, 1);
    EXPECT_EQ(std::string(buff, read.bytes), "\r\n+CMT: ,24\r\n" + pdu + "\r\n");
    ASSERT_EQ(ZQ_Engine_ModemCommand(owner, "AT+CSQ", 10, nullptr, sizeof reply, reply, Done::io, &answered),
              ZQ_RSNoError);
    ASSERT_EQ(runFor(1), ZQ_RSNoError);
    ASSERT_EQ(answered.calls, 1);
    EXPECT_STREQ(reply, "\r\n+CSQ: 20,0\r\n");
}

/* A command answered by a prompt for text (AT+CMGS): the prompt ends it;
 * an answer without the prompt (a refusal) or none in time (the prompt
 * comes 15 s late) ends the modem's text input with ESC before anything
 * else is written, and the modem's answer to that, and the late prompt,
 * answer no later command: the next waits for a probe's own answer. */
TEST_F(ModemTest, APromptGivenUpOrRefusedEndsTheTextInput)
{
    grab();
    sim.commands.clear();
    sim.on("AT+CSQ", {"\r\n+CSQ: 20,0\r\n", "\r\nOK\r\n"});
    const char *const terms[] = {"+CMS ERROR: ", nullptr};
    char reply[64];
    Done prompted, sent, answered;
    /* Prompted: the text goes out and is answered. */
    sim.on("AT+CMGS=*", {"\r\n> "}).afterCtrlZ({"\r\n+CMGS: 3\r\n", "\r\nOK\r\n"});
    ASSERT_EQ(ZQ_Engine_ModemPrompt(owner, "AT+CMGS=5", 10, terms, sizeof reply, reply, Done::io, &prompted),
              ZQ_RSNoError);
    ASSERT_EQ(runFor(1), ZQ_RSNoError);
    ASSERT_EQ(prompted.calls, 1);
    EXPECT_EQ(prompted.rs, ZQ_RSNoError);
    EXPECT_EQ(prompted.bytes, 2u) << "what came before the prompt";
    ASSERT_EQ(ZQ_Engine_ModemWrite(owner, 11, "0011223344\x1a", Done::io, &sent), ZQ_RSNoError);
    char buff[64];
    ASSERT_EQ(ZQ_Engine_ModemRead(owner, 5, sizeof buff, buff, Done::io, &answered), ZQ_RSNoError);
    ASSERT_EQ(runFor(1), ZQ_RSNoError);
    EXPECT_EQ(std::string(buff, answered.bytes), "\r\n+CMGS: 3\r\n\r\nOK\r\n");
    EXPECT_EQ(sim.data, std::vector<std::string>{"0011223344"});
    /* Refused, and given up. */
    const struct {
        const char *name;
        std::vector<std::string> answer;
        int delayMs;
        ZQ_RS rs;
    } cases[] = {
        {"refused", {"\r\n+CMS ERROR: 330\r\n"}, 0, ZQ_RSUnexpectedResponse},
        {"prompt 15 s late", {"\r\n> "}, 15000, ZQ_RSTimedOut},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto &rule = sim.on("AT+CMGS=*", c.answer).delay(c.delayMs);
        if (c.delayMs > 0)
            rule.afterCtrlZ({"\r\n+CMGS: 4\r\n", "\r\nOK\r\n"});
        const int escapes = sim.escapes;
        const size_t before = sim.commands.size();
        prompted = Done();
        ASSERT_EQ(ZQ_Engine_ModemPrompt(owner, "AT+CMGS=5", 10, terms, sizeof reply, reply, Done::io, &prompted),
                  ZQ_RSNoError);
        ASSERT_EQ(runFor(11), ZQ_RSNoError);
        ASSERT_EQ(prompted.calls, 1);
        EXPECT_EQ(prompted.rs, c.rs);
        if (c.rs == ZQ_RSUnexpectedResponse) {
            EXPECT_EQ(std::string(reply, prompted.bytes), c.answer[0]);
        }
        ASSERT_EQ(runFor(6), ZQ_RSNoError);
        EXPECT_EQ(sim.escapes - escapes, c.delayMs > 0 ? 1 : 0) << "a text input to end";
        answered = Done();
        ASSERT_EQ(ZQ_Engine_ModemCommand(owner, "AT+CSQ", 10, nullptr, sizeof reply, reply, Done::io, &answered),
                  ZQ_RSNoError);
        ASSERT_EQ(runFor(2), ZQ_RSNoError);
        ASSERT_EQ(answered.calls, 1);
        EXPECT_EQ(answered.rs, ZQ_RSNoError);
        EXPECT_STREQ(reply, "\r\n+CSQ: 20,0\r\n");
        ASSERT_EQ(sim.commands.size(), before + 3);
        EXPECT_EQ(sim.commands[before + 1].compare(0, 3, "ATS"), 0) << "a probe first";
        EXPECT_EQ(sim.data.size(), 1u) << "a command taken as text";
    }
}

/* A modem that takes at most six commands on a line refuses both probes
 * (ten parameter reads, seven identification reads) with ERROR. After a
 * command answered late, the commands that wait for the line are never
 * sent; once a probe of each kind was refused the line comes back another
 * way: the owner hears that its hold ended, the alert log names the modem,
 * and after the retry delay it is opened and set up again for the grabber
 * that waits, the listener kept. */
TEST_F(ModemTest, AModemRefusingEveryProbeIsOpenedAgain)
{
    listen();
    grab(5);
    sim.maxCommands = 6;
    sim.commands.clear();
    capturedAlerts().clear();
    const int opens = line->opens;
    int asked = 0;
    sim.on("AT+CSQ", {}).answers([&](const std::string &) {
        return std::vector<std::string>{"\r\n+CSQ: " + std::to_string(++asked) + ",0\r\n", "\r\nOK\r\n"};
    });
    sim.heard = [&](const std::string &command) {
        if (command == "AT+CSQ" && asked == 0)
            sim.stall(12000);
        return true;
    };
    char reply[64];
    Done first;
    ASSERT_EQ(ZQ_Engine_ModemCommand(owner, "AT+CSQ", 10, nullptr, sizeof reply, reply, Done::io, &first),
              ZQ_RSNoError);
    ASSERT_EQ(runFor(11), ZQ_RSNoError);
    EXPECT_EQ(first.rs, ZQ_RSTimedOut);
    Done waiting;
    ZQ_Res_Handle next;
    ASSERT_EQ(ZQ_Engine_ModemGrab("GSM1", -1, &next, Done::op, Done::op, &waiting), ZQ_RSNoError);
    int commands = 0;
    for (; commands < 4 && granted.calls == 1; commands++) {
        Done done;
        ASSERT_EQ(ZQ_Engine_ModemCommand(owner, "AT+CSQ", 10, nullptr, sizeof reply, reply, Done::io, &done),
                  ZQ_RSNoError);
        ASSERT_EQ(runFor(11), ZQ_RSNoError);
        if (done.calls > 0) {
            EXPECT_EQ(done.rs, ZQ_RSTimedOut);
        }
    }
    EXPECT_EQ(commands, 2) << "a probe of each kind refused";
    ASSERT_EQ(granted.calls, 2) << "the hold ended";
    EXPECT_EQ(granted.rs, ZQ_RSUnexpectedResponse);
    EXPECT_EQ(ZQ_Engine_ModemRelease(owner), ZQ_RSNotFound);
    EXPECT_EQ(std::count(sim.commands.begin(), sim.commands.end(), "AT+CSQ"), 1) << "none sent out of step";
    size_t named = 0;
    for (const auto &a : capturedAlerts())
        named += a.id == 425 && a.params == std::vector<std::string>{"GSM1"};
    EXPECT_EQ(named, 1u);
    /* Opened and set up again for the grabber; the listener stays. */
    ASSERT_EQ(runFor(11), ZQ_RSNoError);
    ASSERT_EQ(waiting.calls, 1);
    EXPECT_EQ(waiting.rs, ZQ_RSNoError);
    EXPECT_EQ(line->opens - opens, 1);
    EXPECT_EQ(std::count(sim.commands.begin(), sim.commands.end(), "ATQ0V1E1"), 1);
    Done again;
    ASSERT_EQ(ZQ_Engine_ModemCommand(next, "AT+CSQ", 10, nullptr, sizeof reply, reply, Done::io, &again),
              ZQ_RSNoError);
    ASSERT_EQ(runFor(1), ZQ_RSNoError);
    EXPECT_EQ(again.rs, ZQ_RSNoError);
    EXPECT_EQ(std::string(reply), "\r\n+CSQ: 2,0\r\n");
    EXPECT_EQ(listened.calls, 0) << "the listener was not told";
    ASSERT_EQ(ZQ_Engine_ModemRelease(next), ZQ_RSNoError);
    sim.unsolicited("\r\n+CMTI: \"SM\",3\r\n");
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(listened.data, std::vector<std::string>{"\r\n+CMTI: \"SM\",3\r\n"});
}

TEST_F(ModemTest, GrabWhileListeningAndGiveBack)
{
    listen();
    grab(5);
    EXPECT_EQ(listened.calls, 0);
    /* Owned: what the modem says is the owner's. */
    sim.unsolicited("\r\nRING\r\n");
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(listened.calls, 0);
    char buff[32];
    Done read;
    ASSERT_EQ(ZQ_Engine_ModemRead(owner, 5, sizeof buff, buff, Done::io, &read), ZQ_RSNoError);
    ASSERT_EQ(runQueued(), ZQ_RSNoError);
    EXPECT_EQ(std::string(buff, read.bytes), "\r\nRING\r\n");
    ASSERT_EQ(ZQ_Engine_ModemRelease(owner), ZQ_RSNoError);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(state(), ModemStateListening);
    EXPECT_EQ(granted.calls, 1);
    sim.unsolicited("\r\n+CMTI: \"SM\",4\r\n");
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(line->pendingOutput(), "");
    EXPECT_EQ(listened.data, std::vector<std::string>{"\r\n+CMTI: \"SM\",4\r\n"});
}

TEST_F(ModemTest, GrabWithoutWaitingOnABusyModemLeavesNoUser)
{
    grab();
    uint32_t before = users();
    ZQ_Res_Handle other;
    Done second;
    EXPECT_EQ(ZQ_Engine_ModemGrab("GSM1", 0, &other, Done::op, Done::op, &second), ZQ_RSDeviceNotAvailable);
    EXPECT_EQ(users(), before);
}

TEST_F(ModemTest, NewestGrabberIsServedFirstAndAWaitEnds)
{
    grab();
    Done b, c, d;
    ZQ_Res_Handle hb, hc, hd;
    ASSERT_EQ(ZQ_Engine_ModemGrab("GSM1", 30, &hb, Done::op, Done::op, &b), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_ModemGrab("GSM1", 30, &hc, Done::op, Done::op, &c), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_ModemGrab("GSM1", 2, &hd, Done::op, Done::op, &d), ZQ_RSNoError);
    ASSERT_EQ(runFor(3), ZQ_RSNoError);
    EXPECT_EQ(d.calls, 1);
    EXPECT_EQ(d.rs, ZQ_RSTimedOut);
    EXPECT_EQ(ZQ_Engine_ModemRelease(hd), ZQ_RSNotFound);
    ASSERT_EQ(ZQ_Engine_ModemRelease(owner), ZQ_RSNoError);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(c.calls, 1);
    EXPECT_EQ(c.rs, ZQ_RSNoError);
    EXPECT_EQ(b.calls, 0);
    ASSERT_EQ(ZQ_Engine_ModemRelease(hc), ZQ_RSNoError);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(b.calls, 1);
    EXPECT_EQ(b.rs, ZQ_RSNoError);
}

struct CommandCase {
    const char *name;
    std::vector<std::string> replies; /* empty: the modem stays silent */
    uint32_t replySize;
    ZQ_RS rs;
    std::string reply;
};

class ModemCommandTest : public ModemTest, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(ModemCommandTest, FinalResult)
{
    const CommandCase &c = GetParam();
    grab();
    if (c.replies.empty())
        sim.on("AT+X", {}).silent();
    else
        sim.on("AT+X", c.replies);
    const char *terms[] = {"+CMS ERROR", nullptr};
    std::vector<char> reply(c.replySize + 1, '#');
    Done done;
    ASSERT_EQ(ZQ_Engine_ModemCommand(owner, "AT+X", 5, terms, c.replySize, reply.data(), Done::io, &done),
              ZQ_RSNoError);
    ASSERT_EQ(runFor(6), ZQ_RSNoError);
    ASSERT_EQ(done.calls, 1);
    EXPECT_EQ(done.rs, c.rs);
    EXPECT_EQ(done.bytes, c.reply.size());
    if (done.rs == c.rs && (c.rs == ZQ_RSNoError || c.rs == ZQ_RSDeviceError)) {
        EXPECT_EQ(std::string(reply.data()), c.reply);
    }
    EXPECT_EQ(reply[c.replySize], '#') << "written behind the reply buffer";
    EXPECT_EQ(state(), ModemStateGrabbed);
    /* The next command may start. */
    sim.on("AT+Y", {"\r\nOK\r\n"});
    ASSERT_EQ(ZQ_Engine_ModemCommand(owner, "AT+Y", 5, nullptr, c.replySize, reply.data(), Done::io, &done),
              ZQ_RSNoError);
}

INSTANTIATE_TEST_SUITE_P(
    Replies, ModemCommandTest,
    ::testing::Values(
        CommandCase{"Ok", {"\r\n+CSQ: 20,0\r\n", "\r\nOK\r\n"}, 64, ZQ_RSNoError, "\r\n+CSQ: 20,0\r\n"},
        CommandCase{"OkInPieces", {"\r\n+CSQ: 2", "0,0\r\n\r\nO", "K\r\n"}, 64, ZQ_RSNoError, "\r\n+CSQ: 20,0\r\n"},
        CommandCase{"Error", {"\r\nERROR\r\n"}, 64, ZQ_RSDeviceError, ""},
        CommandCase{"CmsErrorByTerminator", {"\r\n+CMS ERROR: 500\r\n"}, 64, ZQ_RSNoError, "\r\n+CMS ERROR: 500\r\n"},
        CommandCase{"OkWithIndicationBehind", {"\r\n+CSQ: 20,0\r\n", "\r\nOK\r\n", "\r\n+CMTI: \"SM\",1\r\n"}, 64,
                    ZQ_RSNoError, "\r\n+CSQ: 20,0\r\n"},
        CommandCase{"ErrorWithIndicationBehind", {"\r\nERROR\r\n", "\r\n+CMTI: \"SM\",1\r\n"}, 64, ZQ_RSDeviceError,
                    ""},
        CommandCase{"TerminatorWithIndicationBehind", {"\r\n+CMS ERROR: 500\r\n", "\r\n+CMTI: \"SM\",1\r\n"}, 64,
                    ZQ_RSNoError, "\r\n+CMS ERROR: 500\r\n"},
        CommandCase{"PromptWaits", {"\r\n> "}, 64, ZQ_RSTimedOut, ""},
        CommandCase{"Silence", {}, 64, ZQ_RSTimedOut, ""},
        CommandCase{"ReplyTooLong", {"\r\n+CPBR: 1,\"0123456789\",129,\"Someone\"\r\n", "\r\nOK\r\n"}, 16,
                    ZQ_RSBufferOverflow, ""}),
    [](const ::testing::TestParamInfo<CommandCase> &i) { return std::string(i.param.name); });

TEST_F(ModemTest, CommandFaults)
{
    listen();
    grab(5);
    char reply[64];
    Done done;
    std::string longest = "AT" + std::string(59, 'Z');
    sim.on(longest, {"\r\nOK\r\n"});
    EXPECT_EQ(ZQ_Engine_ModemCommand(owner, (longest + "Z").c_str(), 5, nullptr, sizeof reply, reply, Done::io,
                                     &done),
              ZQ_RSInvalidParameter);
    ASSERT_EQ(ZQ_Engine_ModemCommand(owner, longest.c_str(), 5, nullptr, sizeof reply, reply, Done::io, &done),
              ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_ModemCommand(owner, "AT", 5, nullptr, sizeof reply, reply, Done::io, &done),
              ZQ_RSAlreadyInProgress);
    EXPECT_EQ(ZQ_Engine_ModemCommand(listener, "AT", 5, nullptr, sizeof reply, reply, Done::io, &done),
              ZQ_RSWrongState);
    EXPECT_EQ(ZQ_Engine_ModemCommand(ZQ_Res_Handle{99, 99}, "AT", 5, nullptr, sizeof reply, reply, Done::io, &done),
              ZQ_RSNotFound);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(done.calls, 1);
    EXPECT_EQ(done.rs, ZQ_RSNoError);
    EXPECT_EQ(sim.commands.back(), longest);
}

struct DialCase {
    const char *name;
    const char *reply;
    ZQ_RS rs;
};

class ModemDialTest : public ModemTest, public ::testing::WithParamInterface<DialCase> {};

TEST_P(ModemDialTest, DialEndsOnEveryFinalResult)
{
    const DialCase &c = GetParam();
    grab();
    sim.on("ATDT*", {c.reply});
    char reply[64] = {0};
    Done done;
    ASSERT_EQ(ZQ_Engine_ModemDial(owner, "+49 (30) 1234-567", 60, sizeof reply, reply, Done::io, &done), ZQ_RSNoError);
    EXPECT_TRUE(sim.dtr);
    /* Well before the time-out. */
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    ASSERT_EQ(done.calls, 1);
    EXPECT_EQ(done.rs, c.rs);
    if (c.rs == ZQ_RSNoError) {
        EXPECT_EQ(std::string(reply), c.reply);
    }
    ASSERT_FALSE(sim.commands.empty());
    EXPECT_EQ(sim.commands.back().compare(0, 4, "ATDT"), 0);
    EXPECT_NE(sim.commands.back().find("1234567"), std::string::npos) << sim.commands.back();
}

INSTANTIATE_TEST_SUITE_P(Results, ModemDialTest,
                         ::testing::Values(DialCase{"Connect", "\r\nCONNECT 9600\r\n", ZQ_RSNoError},
                                           DialCase{"NoCarrier", "\r\nNO CARRIER\r\n", ZQ_RSNoError},
                                           DialCase{"Busy", "\r\nBUSY\r\n", ZQ_RSNoError},
                                           DialCase{"NoAnswer", "\r\nNO ANSWER\r\n", ZQ_RSNoError},
                                           DialCase{"NoDialtone", "\r\nNO DIALTONE\r\n", ZQ_RSNoError},
                                           DialCase{"Error", "\r\nERROR\r\n", ZQ_RSDeviceError}),
                         [](const ::testing::TestParamInfo<DialCase> &i) { return std::string(i.param.name); });

struct HangUpCase {
    const char *name;
    std::vector<std::string> replies;
    ZQ_RS rs;
};

class ModemHangUpTest : public ModemTest, public ::testing::WithParamInterface<HangUpCase> {};

TEST_P(ModemHangUpTest, HangUpEnds)
{
    const HangUpCase &c = GetParam();
    grab();
    sim.dtr = true;
    sim.hangUpReplies = c.replies;
    Done done;
    ASSERT_EQ(ZQ_Engine_ModemDisconnect(owner, Done::op, &done), ZQ_RSNoError);
    EXPECT_FALSE(sim.dtr);
    ASSERT_EQ(runFor(ZQ_ENGINE_MODEM_HANGUP_SECS + 1), ZQ_RSNoError);
    ASSERT_EQ(done.calls, 1);
    EXPECT_EQ(done.rs, c.rs);
}

INSTANTIATE_TEST_SUITE_P(Answers, ModemHangUpTest,
                         ::testing::Values(HangUpCase{"Ok", {"\r\nOK\r\n"}, ZQ_RSNoError},
                                           HangUpCase{"NoCarrier", {"\r\nNO CARRIER\r\n"}, ZQ_RSNoError},
                                           HangUpCase{"OkWithIndicationBehind",
                                                      {"\r\nOK\r\n", "\r\n+CMTI: \"SM\",1\r\n"},
                                                      ZQ_RSNoError},
                                           HangUpCase{"Error", {"\r\nERROR\r\n"}, ZQ_RSDeviceError},
                                           HangUpCase{"Silence", {}, ZQ_RSTimedOut}),
                         [](const ::testing::TestParamInfo<HangUpCase> &i) { return std::string(i.param.name); });

/* ---- Resets ---- */

TEST_F(ModemTest, OpenRefusedAtOnceResetsToClosed)
{
    line->openResult = ZQ_RSOSCallFailed;
    listen();
    EXPECT_EQ(state(), ModemStateClosed);
    EXPECT_EQ(listened.calls, 1);
    EXPECT_EQ(listened.rs, ZQ_RSOSCallFailed);
    EXPECT_EQ(users(), 0u);
}

TEST_F(ModemTest, OpenFailingInItsCompletionResetsToClosed)
{
    line->openCompletes = ZQ_RSDeviceError;
    listen();
    EXPECT_EQ(state(), ModemStateClosed);
    EXPECT_EQ(listened.rs, ZQ_RSDeviceError);
    EXPECT_EQ(users(), 0u);
}

/* A set-up that fails (an ERROR or no answer to a set-up command) parks
 * the modem; its users wait, and after the retry delay it is opened and
 * set up again, as often as it takes. The failure is named in the alert
 * log once, not again at each retry that fails, the same way or by turns
 * (ERROR, no answer, ERROR). */
TEST_F(ModemTest, AFailedSetUpIsTriedAgainAfterTheRetryDelay)
{
    const struct {
        const char *name;
        const char *command;
        bool silent; /* no answer; else ERROR */
        ZQ_RS named;
        bool byTurns; /* the second failure the other way */
    } cases[] = {
        {"first command unanswered", "ATQ0V1E1", true, ZQ_RSTimedOut, false},
        {"defaults refused", "AT&FE0V1&D2", false, ZQ_RSDeviceError, false},
        {"defaults unanswered", "AT&FE0V1&D2", true, ZQ_RSTimedOut, false},
        {"identity refused", "AT+GMI;+GMM;+GCAP", false, ZQ_RSDeviceError, false},
        {"identity unanswered", "AT+GMI;+GMM;+GCAP", true, ZQ_RSTimedOut, false},
        {"two identity lines", "AT+GMI;+GMM;+GCAP", false, ZQ_RSDeviceError, false},
        {"defaults refused and unanswered by turns", "AT&FE0V1&D2", false, ZQ_RSDeviceError, true},
        {"identity unanswered and refused by turns", "AT+GMI;+GMM;+GCAP", true, ZQ_RSTimedOut, true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        capturedAlerts().clear();
        sim.commands.clear();
        const std::string command = c.command;
        const bool twoLines = std::string(c.name) == "two identity lines";
        int failures = 3; /* the first three tries fail */
        const int opens = line->opens;
        sim.on(command, {}).answers([&](const std::string &) -> std::vector<std::string> {
            if (failures > 0) {
                failures--;
                if (twoLines)
                    return {"\r\nACME\r\n\r\nM100\r\n\r\nOK\r\n"};
                if (c.silent != (c.byTurns && failures == 1))
                    return {};
                return {"\r\nERROR\r\n"};
            }
            if (command == "AT+GMI;+GMM;+GCAP")
                return {kIdentity};
            return {"\r\nOK\r\n"};
        });
        Done waiting;
        ZQ_Res_Handle h;
        ASSERT_EQ(ZQ_Engine_ModemGrab("GSM1", -1, &h, Done::op, Done::op, &waiting), ZQ_RSNoError);
        ASSERT_EQ(runFor(11), ZQ_RSNoError);
        if (!c.byTurns) {
            EXPECT_EQ(state(), ModemStateFailed);
        }
        EXPECT_EQ(waiting.calls, 0) << "the grabber waits for the retry";
        /* Three tries and their retries, one alert for them. */
        ASSERT_EQ(runFor(3 * 21), ZQ_RSNoError);
        ASSERT_EQ(waiting.calls, 1);
        EXPECT_EQ(waiting.rs, ZQ_RSNoError);
        EXPECT_EQ(state(), ModemStateGrabbed);
        EXPECT_EQ(line->opens - opens, 4);
        size_t named = 0;
        for (const auto &a : capturedAlerts())
            if (a.id == 413) {
                named++;
                EXPECT_EQ(a.params, (std::vector<std::string>{"GSM1", ZQ_RS_ToString(c.named)}));
            }
        EXPECT_EQ(named, 1u);
        char manuf[64];
        ASSERT_EQ(ZQ_Engine_ModemQuery(h, sizeof manuf, manuf, 0, nullptr, 0, nullptr), ZQ_RSNoError);
        EXPECT_STREQ(manuf, "ACME");
        /* Closed and announced again for the next case. */
        ASSERT_EQ(ZQ_Engine_ModemClose(h), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_ModemRelease(h), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_ModemRegister("GSM1", FakeLine::provider(), &reg), ZQ_RSNoError);
        sim.on(command, {}).answers([command](const std::string &) -> std::vector<std::string> {
            return {command == "AT+GMI;+GMM;+GCAP" ? kIdentity : "\r\nOK\r\n"};
        });
    }
}

/* A retry delay beyond five minutes (as large as the configuration holds)
 * is taken as five minutes: a modem whose set-up failed is opened again
 * after them. */
TEST_F(ModemTest, AHugeRetryDelayIsBounded)
{
    for (int32_t configured : {100000000, INT32_MAX}) {
        SCOPED_TRACE(configured);
        ZQ_Engine_ConfigSetInt("/engine/modems/retry_delay_secs", configured);
        ASSERT_EQ(_ZQ_Engine_ModemLibStop(), ZQ_RSNoError);
        ASSERT_EQ(_ZQ_Engine_ModemLibStart(), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_ModemRegister("GSM1", FakeLine::provider(), &reg), ZQ_RSNoError);
        EXPECT_EQ(_ZQ_Engine_ModemRetryDelaySecs(), ZQ_ENGINE_MODEM_RETRY_DELAY_MAX);
        int failures = 1;
        sim.on("AT&FE0V1&D2", {}).answers([&](const std::string &) -> std::vector<std::string> {
            return {failures-- > 0 ? "\r\nERROR\r\n" : "\r\nOK\r\n"};
        });
        Done waiting;
        ZQ_Res_Handle h;
        ASSERT_EQ(ZQ_Engine_ModemGrab("GSM1", -1, &h, Done::op, Done::op, &waiting), ZQ_RSNoError);
        ASSERT_EQ(runFor(ZQ_ENGINE_MODEM_RETRY_DELAY_MAX - 1), ZQ_RSNoError);
        EXPECT_EQ(waiting.calls, 0);
        ASSERT_EQ(runFor(5), ZQ_RSNoError);
        ASSERT_EQ(waiting.calls, 1);
        EXPECT_EQ(waiting.rs, ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_ModemRelease(h), ZQ_RSNoError);
    }
}

/* A failed modem whose line is withdrawn tells its users and waits for
 * the line to come back; the retry finds nothing to do. */
TEST_F(ModemTest, AFailedModemWithoutItsLineWaitsForTheLine)
{
    sim.on("AT&FE0V1&D2", {"\r\nERROR\r\n"});
    listen();
    EXPECT_EQ(state(), ModemStateFailed);
    EXPECT_EQ(listened.calls, 0);
    EXPECT_EQ(line->closes, 1);
    ASSERT_EQ(ZQ_Engine_ModemDeregister(reg), ZQ_RSNoError);
    EXPECT_EQ(state(), ModemStateUnregistered);
    EXPECT_EQ(listened.calls, 1);
    EXPECT_NE(listened.rs, ZQ_RSNoError);
    ASSERT_EQ(runFor(11), ZQ_RSNoError);
    EXPECT_EQ(state(), ModemStateUnregistered) << "the retry finds no line";
    EXPECT_EQ(line->opens, 1);
    sim.on("AT&FE0V1&D2", {"\r\nOK\r\n"});
    ASSERT_EQ(ZQ_Engine_ModemRegister("GSM1", FakeLine::provider(), &reg), ZQ_RSNoError);
    listen();
    EXPECT_EQ(state(), ModemStateListening);
    EXPECT_EQ(line->opens, 2);
}

TEST_F(ModemTest, IdentificationOfTwoLinesFailsInitialisation)
{
    sim.on("AT+GMI;+GMM;+GCAP", {"\r\nACME\r\n\r\nM100\r\n\r\nOK\r\n"});
    listen();
    EXPECT_EQ(state(), ModemStateFailed);
    EXPECT_EQ(listened.calls, 0) << "the listener waits for the retry";
}

TEST_F(ModemTest, ModemThatNeverAnswersFailsInitialisation)
{
    sim.mute = true;
    ASSERT_EQ(ZQ_Engine_ModemListen("GSM1", &listener, Done::listen, &listened), ZQ_RSNoError);
    ASSERT_EQ(runFor(11), ZQ_RSNoError);
    EXPECT_EQ(state(), ModemStateFailed);
    EXPECT_EQ(listened.calls, 0);
}

TEST_F(ModemTest, ModemThatStopsAnsweringTimesTheOwnersCommandOut)
{
    grab();
    sim.mute = true;
    char reply[32];
    Done done;
    ASSERT_EQ(ZQ_Engine_ModemCommand(owner, "AT", 3, nullptr, sizeof reply, reply, Done::io, &done), ZQ_RSNoError);
    ASSERT_EQ(runFor(4), ZQ_RSNoError);
    EXPECT_EQ(done.rs, ZQ_RSTimedOut);
    EXPECT_EQ(state(), ModemStateGrabbed);
}

/* A modem that answers nothing for a minute, keeps what it is asked and
 * then answers it all in order, one answer a moment after the other. After
 * the first command timed out, every later one waits for a probe's own
 * answer and is not sent before it: the probes, parameter reads and
 * identification by turns, are numbered within the spell, each answered
 * otherwise than every other; the first four go with the commands as they
 * come. Probes not answered never bring the line back in step. */
class ModemStallTest : public ModemTest {
protected:
    int asked = 0; /* AT+CSQ answered */
    char reply[64] = "";
    const std::vector<std::string> probes{"AT+CSQ", "ATS3?S3?S3?S3?S3?S3?S3?S3?S3?S3?",
                                          "AT+GMI;+GMI;+GMI;+GMI;+GMI;+GMI;+GMI", "ATS3?S3?S3?S3?S3?S3?S3?S3?S3?S4?",
                                          "AT+GMI;+GMI;+GMI;+GMI;+GMI;+GMI;+GMM"};

    /* The modem stalls at the first AT+CSQ: it and the next four time out,
     * each of those sending a probe. */
    void stalledCommands()
    {
        grab();
        sim.commands.clear(); /* the set-up's */
        sim.on("AT+CSQ", {}).answers([this](const std::string &) {
            return std::vector<std::string>{"\r\n+CSQ: " + std::to_string(++asked) + ",0\r\n", "\r\nOK\r\n"};
        });
        sim.heard = [this](const std::string &command) {
            if (command == "AT+CSQ" && asked == 0)
                sim.stall(60000);
            return true;
        };
        for (int i = 0; i < 5; i++) {
            Done done;
            ASSERT_EQ(command(&done, 10), ZQ_RSNoError);
            ASSERT_EQ(runFor(11), ZQ_RSNoError);
            EXPECT_EQ(done.rs, ZQ_RSTimedOut) << i;
        }
        EXPECT_EQ(sim.commands, probes);
    }
    ZQ_RS command(Done *done, int32_t waitSecs)
    {
        return ZQ_Engine_ModemCommand(owner, "AT+CSQ", waitSecs, nullptr, sizeof reply, reply, Done::io, done);
    }
    const ZQ_Engine_ModemDevice *device()
    {
        void *payload = nullptr;
        EXPECT_EQ(ZQ_Res_Find(ZQ_RES_TYPE_MODEM_DEVICE, reg, &payload), ZQ_RSNoError);
        return static_cast<const ZQ_Engine_ModemDevice *>(payload);
    }
};

/* The modem answers the probes: the command that waited sends nothing but
 * the next probe (the fourth has waited its ten seconds) until the answer
 * of the last probe came, and then gets its own answer, not the late one of
 * the first. */
TEST_F(ModemStallTest, ACommandWaitsForAProbesOwnAnswer)
{
    ASSERT_NO_FATAL_FAILURE(stalledCommands());
    Done done;
    ASSERT_EQ(command(&done, 30), ZQ_RSNoError);
    ASSERT_EQ(runFor(2), ZQ_RSNoError);
    std::vector<std::string> sent = probes;
    sent.push_back("ATS3?S3?S3?S3?S3?S3?S3?S3?S3?S5?");
    EXPECT_EQ(sim.commands, sent) << "nothing but a probe is sent while the probes wait";
    ASSERT_EQ(runFor(20), ZQ_RSNoError);
    ASSERT_EQ(done.calls, 1);
    EXPECT_EQ(done.rs, ZQ_RSNoError);
    EXPECT_EQ(std::string(reply), "\r\n+CSQ: 2,0\r\n");
    sent.push_back("AT+CSQ");
    EXPECT_EQ(sim.commands, sent);
    EXPECT_EQ(device()->outOfStep, 0);
    /* In step again: the next command goes out at once. */
    Done next;
    ASSERT_EQ(command(&next, 10), ZQ_RSNoError);
    ASSERT_EQ(runFor(1), ZQ_RSNoError);
    EXPECT_EQ(next.rs, ZQ_RSNoError);
    EXPECT_EQ(std::string(reply), "\r\n+CSQ: 3,0\r\n");
    EXPECT_EQ(sim.commands.size(), sent.size() + 1);
}

/* The modem refuses the parameter reads with ERROR: the ERRORs, and the
 * identification probes that settle those before them, do not bring the
 * line in step while a newer parameter read waits; the command that waited
 * times out unsent, and the next is sent behind the probe the modem
 * answers, the identification (the family it answered before), once the
 * newest probe has waited its interval. */
TEST_F(ModemStallTest, ErrorsToTheProbesAreNoneOfTheirOwnAnswers)
{
    for (const char *read : {"ATS3?", "ATS4?", "ATS5?"})
        sim.on(read, {"\r\nERROR\r\n"});
    ASSERT_NO_FATAL_FAILURE(stalledCommands());
    Done done;
    ASSERT_EQ(command(&done, 30), ZQ_RSNoError);
    ASSERT_EQ(runFor(31), ZQ_RSNoError);
    EXPECT_EQ(done.rs, ZQ_RSTimedOut);
    std::vector<std::string> sent = probes;
    sent.push_back("ATS3?S3?S3?S3?S3?S3?S3?S3?S3?S5?");
    EXPECT_EQ(sim.commands, sent);
    EXPECT_EQ(device()->outOfStep, 1);
    Done next;
    ASSERT_EQ(command(&next, 10), ZQ_RSNoError);
    ASSERT_EQ(runFor(2), ZQ_RSNoError);
    ASSERT_EQ(next.calls, 1);
    EXPECT_EQ(next.rs, ZQ_RSNoError);
    EXPECT_EQ(std::string(reply), "\r\n+CSQ: 2,0\r\n");
    sent.insert(sent.end(), {"AT+GMI;+GMI;+GMI;+GMI;+GMI;+GMI;+GCAP", "AT+CSQ"});
    EXPECT_EQ(sim.commands, sent);
}

/* A modem that takes in commands and drops them for 23 minutes (a phone
 * rebooting behind a line that stays open), a command every minute
 * meanwhile, each timing out: after the first four, the probes go
 * once the newest has waited 10, 20, 40, 80, 160 and then 300 seconds,
 * none twice, a bounded number of them waited for; once the modem answers
 * again, the next probe's answer brings the line back in step and the
 * command gets its own answer. On a modem that answers the parameter reads
 * and on one that refuses them. */
class ModemLostTest : public ModemStallTest, public ::testing::WithParamInterface<bool> {};

TEST_P(ModemLostTest, AModemThatLosesCommandsIsProbedUntilItAnswers)
{
    const int32_t waitSecs = 60, period = waitSecs + 1;
    if (GetParam())
        for (const char *read : {"ATS3?", "ATS4?", "ATS5?"})
            sim.on(read, {"\r\nERROR\r\n"});
    grab();
    sim.commands.clear();
    sim.on("AT+CSQ", {"\r\n+CSQ: 7,0\r\n", "\r\nOK\r\n"});
    sim.heard = [this](const std::string &) {
        sim.mute = true;
        return false;
    };
    std::vector<int32_t> at; /* when each probe went, from the first command */
    ZQ_Time began;
    ZQ_Engine_ClockNow(&began);
    auto since = [&] {
        ZQ_Time now, took;
        ZQ_Engine_ClockNow(&now);
        ZQ_Time_Diff(&now, &began, &took);
        return took.secs;
    };
    Done done;
    for (int i = 0; since() < 23 * 60; i++) {
        const size_t heard = sim.commands.size();
        done = Done();
        ASSERT_EQ(command(&done, waitSecs), ZQ_RSNoError);
        if (i > 0 && sim.commands.size() > heard)
            at.push_back(since());
        ASSERT_EQ(runFor(period), ZQ_RSNoError);
        ASSERT_EQ(done.rs, ZQ_RSTimedOut);
        EXPECT_LE(device()->probeCount, ZQ_ENGINE_MODEM_PROBES);
    }
    ASSERT_GE(at.size(), 11u);
    for (size_t i = 1; i < 4; i++)
        EXPECT_EQ(at[i] - at[i - 1], period) << i;
    int32_t interval = 10;
    for (size_t i = 4; i < at.size(); i++) {
        EXPECT_GE(at[i] - at[i - 1], interval) << i;
        EXPECT_LT(at[i] - at[i - 1], interval + period) << i;
        interval = interval * 2 < 300 ? interval * 2 : 300;
    }
    const std::set<std::string> sent(sim.commands.begin() + 1, sim.commands.end());
    EXPECT_EQ(sent.size(), sim.commands.size() - 1) << "a probe sent twice";
    /* The modem answers again. */
    sim.mute = false;
    sim.heard = nullptr;
    const size_t before = sim.commands.size();
    for (int i = 0; i < 10 && done.rs != ZQ_RSNoError; i++) {
        done = Done();
        ASSERT_EQ(command(&done, waitSecs), ZQ_RSNoError);
        ASSERT_EQ(runFor(period), ZQ_RSNoError);
    }
    EXPECT_EQ(done.rs, ZQ_RSNoError);
    EXPECT_EQ(std::string(reply), "\r\n+CSQ: 7,0\r\n");
    ASSERT_EQ(sim.commands.size(), before + 2);
    EXPECT_EQ(sim.commands.back(), "AT+CSQ");
    EXPECT_EQ(device()->outOfStep, 0);
}

INSTANTIATE_TEST_SUITE_P(Modems, ModemLostTest, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &i) {
                             return std::string(i.param ? "refusingTheParameterReads" : "answeringTheParameterReads");
                         });

TEST_F(ModemTest, ReadFailureWhileListeningResets)
{
    listen();
    line->hangUp();
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(state(), ModemStateFailed);
    EXPECT_EQ(listened.rs, ZQ_RSDisconnected);
    EXPECT_EQ(users(), 0u);
}

TEST_F(ModemTest, ReadFailureWhileOwnedEndsTheOwner)
{
    grab();
    line->hangUp();
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(state(), ModemStateFailed);
    EXPECT_EQ(granted.calls, 2); /* the grant, then the forced end */
    EXPECT_EQ(granted.rs, ZQ_RSDisconnected);
    EXPECT_EQ(ZQ_Engine_ModemRelease(owner), ZQ_RSNotFound);
}

TEST_F(ModemTest, ReadFailureWhenReadyWithNobodyResets)
{
    /* The grabber gives up while the modem initialises: it is ready with
     * nobody to serve. */
    sim.on("AT+GMI;+GMM;+GCAP", {kIdentity}).delay(3000);
    Done gone;
    ZQ_Res_Handle h;
    ASSERT_EQ(ZQ_Engine_ModemGrab("GSM1", 1, &h, Done::op, Done::op, &gone), ZQ_RSNoError);
    ASSERT_EQ(runFor(4), ZQ_RSNoError);
    EXPECT_EQ(gone.rs, ZQ_RSTimedOut);
    EXPECT_EQ(state(), ModemStateReady);
    line->hangUp();
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(state(), ModemStateFailed);
}

TEST_F(ModemTest, ResetCallbackMayCallTheManagerAgain)
{
    /* The listener asks to listen again when told: the reset has emptied
     * its lists first, so the new listener waits for the next round. */
    struct Again {
        Done d;
        ZQ_Res_Handle h{0, 0};
        int relistens = 0;
    } again;
    auto relisten = [](void *tag, ZQ_RS rs, uint32_t, const uint8_t *) {
        auto *a = static_cast<Again *>(tag);
        a->d.calls++;
        a->d.rs = rs;
        if (rs != ZQ_RSNoError && a->relistens++ == 0) {
            EXPECT_EQ(ZQ_Engine_ModemRelease(a->h), ZQ_RSNotFound);
        }
    };
    ASSERT_EQ(ZQ_Engine_ModemListen("GSM1", &again.h, relisten, &again), ZQ_RSNoError);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    line->hangUp();
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(again.d.calls, 1);
    EXPECT_EQ(state(), ModemStateFailed);
}

TEST_F(ModemTest, DeregisteringAGrabbedModemEndsTheOwnerListenersStay)
{
    listen();
    grab(5);
    ASSERT_EQ(ZQ_Engine_ModemDeregister(reg), ZQ_RSNoError);
    EXPECT_EQ(state(), ModemStateUnregistered);
    EXPECT_EQ(granted.calls, 2);
    EXPECT_EQ(granted.rs, ZQ_RSAborted);
    EXPECT_EQ(listened.calls, 0);
    EXPECT_EQ(modemCount(), 0u);
    /* Back again: the listener is served anew. */
    ASSERT_EQ(ZQ_Engine_ModemRegister("GSM1", FakeLine::provider(), &reg), ZQ_RSNoError);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(state(), ModemStateListening);
    EXPECT_EQ(line->opens, 2);
}

TEST_F(ModemTest, FullBufferWithoutLineEndIsDiscarded)
{
    listen();
    sim.unsolicited(std::string(1100, 'x') + "\r\nRING\r\n");
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(listened.data,
              (std::vector<std::string>{std::string(1100 - ZQ_ENGINE_MODEM_BUFFER, 'x') + "\r\n", "RING\r\n"}));
    EXPECT_EQ(state(), ModemStateListening);
}

TEST_F(ModemTest, LibraryStopTellsListenersAndGrabbers)
{
    grab();
    listen();
    Done waiting;
    ZQ_Res_Handle h;
    ASSERT_EQ(ZQ_Engine_ModemGrab("GSM1", -1, &h, Done::op, Done::op, &waiting), ZQ_RSNoError);
    ASSERT_EQ(_ZQ_Engine_ModemLibStop(), ZQ_RSNoError);
    EXPECT_EQ(listened.rs, ZQ_RSDisconnected);
    EXPECT_EQ(waiting.rs, ZQ_RSDisconnected);
    EXPECT_EQ(granted.calls, 1) << "the owner goes without a call";
    EXPECT_EQ(line->isOpen, false);
    ASSERT_EQ(_ZQ_Engine_ModemLibStart(), ZQ_RSNoError);
}

/* ---- Through the real serial layer ---- */

const char kLink[] = "modem-link";

class ModemPtyTest : public ModemLinesTest {
protected:
    ModemSim sim;
    std::unique_ptr<PtyModem> pty;
    /* The listeners' records: the library stop at TearDown still calls a
     * listener that is registered then, so they outlive the test body. */
    Done listened;
    Done again;
    void SetUp() override
    {
        sim.on("AT&FE0V1&D2", {"\r\nOK\r\n"});
        sim.on("AT+GMI;+GMM;+GCAP", {kIdentity});
        pty = std::make_unique<PtyModem>(sim);
        ASSERT_TRUE(pty->ok());
        /* Through a link, so that the modem can be plugged in again. */
        unlink(kLink);
        ASSERT_EQ(symlink(pty->path().c_str(), kLink), 0);
        lines = std::string("sim=") + kLink;
        retryDelaySecs = "1";
        ModemLinesTest::SetUp();
        ASSERT_EQ(pty->attach(), ZQ_RSNoError);
    }
    void TearDown() override
    {
        pty->hangUp();
        ModemLinesTest::TearDown();
        unlink(kLink);
    }
};

TEST_F(ModemPtyTest, ListenOverAPseudoTerminalUntilTheLineDisappears)
{
    ZQ_Res_Handle listener;
    ASSERT_EQ(ZQ_Engine_ModemListen("sim", &listener, Done::listen, &listened), ZQ_RSNoError);
    runUntil([&] { return sim.commands.size() == modemSetUp().size(); });
    sim.unsolicited("\r\n+CMTI: \"SM\",1\r\n");
    runUntil([&] { return listened.calls == 1; });
    EXPECT_EQ(listened.data, std::vector<std::string>{"\r\n+CMTI: \"SM\",1\r\n"});
    pty->hangUp();
    runUntil([&] { return listened.calls == 2; });
    EXPECT_EQ(listened.rs, ZQ_RSDisconnected);
    EXPECT_EQ(modemCount(), 0u);
    EXPECT_EQ(comCount(), 0u);
}

/* A modem that answers the ESC the set-up begins with, over a
 * pseudo-terminal: the ESC and the first command reach it together, and
 * their answers come back in one read. Each answer is passed over where it
 * belongs: the listener hears the modem's indications only. */
TEST_F(ModemPtyTest, AnswersToTheSetUpReachNoListener)
{
    sim.escAnswer = "\r\nERROR\r\n";
    ZQ_Res_Handle listener;
    ASSERT_EQ(ZQ_Engine_ModemListen("sim", &listener, Done::listen, &listened), ZQ_RSNoError);
    runUntil([&] { return sim.commands.size() == modemSetUp().size(); });
    EXPECT_EQ(sim.commands, modemSetUp());
    sim.unsolicited("\r\n+CMTI: \"SM\",1\r\n");
    runUntil([&] { return listened.calls >= 1; });
    EXPECT_EQ(listened.data, std::vector<std::string>{"\r\n+CMTI: \"SM\",1\r\n"});
    ASSERT_EQ(ZQ_Engine_ModemRelease(listener), ZQ_RSNoError);
}

/* The modem pulled out and plugged in again at the same path: a listener
 * that listens again is served by the new device once the line is back
 * (the modem is opened and initialised anew). */
TEST_F(ModemPtyTest, ListenerIsServedAgainWhenTheModemIsPluggedBackIn)
{
    ZQ_Res_Handle listener;
    ASSERT_EQ(ZQ_Engine_ModemListen("sim", &listener, Done::listen, &listened), ZQ_RSNoError);
    runUntil([&] { return sim.commands.size() == modemSetUp().size(); });
    pty->hangUp();
    ASSERT_EQ(unlink(kLink), 0);
    runUntil([&] { return listened.calls == 1; });
    EXPECT_EQ(listened.rs, ZQ_RSDisconnected);
    ASSERT_EQ(ZQ_Engine_ModemListen("sim", &listener, Done::listen, &again), ZQ_RSNoError);
    pty.reset();
    pty = std::make_unique<PtyModem>(sim);
    ASSERT_TRUE(pty->ok());
    ASSERT_EQ(pty->attach(), ZQ_RSNoError);
    ASSERT_EQ(symlink(pty->path().c_str(), kLink), 0);
    runUntil([&] { return sim.commands.size() == 2 * modemSetUp().size(); });
    EXPECT_EQ(std::vector<std::string>(sim.commands.begin() + static_cast<std::ptrdiff_t>(modemSetUp().size()),
                                       sim.commands.end()),
              modemSetUp());
    sim.unsolicited("\r\n+CMTI: \"SM\",2\r\n");
    runUntil([&] { return again.calls == 1; });
    EXPECT_EQ(again.data, std::vector<std::string>{"\r\n+CMTI: \"SM\",2\r\n"});
    EXPECT_EQ(listened.calls, 1);
}

}  // namespace
