/* Phones that behave otherwise, over the simulated phone on the virtual
 * clock (which runs no faster than the real one while the phone works on
 * an answer): a set-up that fails once is tried again after the retry
 * delay, and phones that never echo or always echo are set up and read. */
#include <ctype.h>

#include "gsm_channel.h"
#include "gsm_internal.h"
#include "zq_timer.h"

namespace gsmtest {
namespace {

const char *const kIdentityAnswer = "\r\nACME\r\n\r\nG100\r\n\r\n+GCAP: +CGSM,+DS,+FCLASS\r\n\r\nOK\r\n";

class GsmPhones : public GsmChannel {
protected:
    ZQ_Time began{0, 0};

    /* Stores three messages on a storing phone and starts the virtual
     * clock. */
    void startStoring()
    {
        start(GsmPhoneCaps::storing());
        phone->store("SM", 1, kDeliverHowAreYou);
        phone->store("SM", 2, kDeliverHelloHello);
        phone->store("SM", 3, kDeliverUcs2);
        ZQ_Engine_ClockVirtual(TRUE);
        ZQ_Engine_ClockNow(&began);
    }
    /* Opens and receives: every stored message is taken once and the phone
     * is empty, within a minute of the virtual clock. */
    void openAndReadAll(int line)
    {
        ASSERT_NO_FATAL_FAILURE(openAndReceive(
            line, [&] { return inbox.messages.size() == 3 && phone->stored("SM").empty() && phoneFree(); }));
        ZQ_Time now, took;
        ZQ_Engine_ClockNow(&now);
        ZQ_Time_Diff(&now, &began, &took);
        EXPECT_LT(took.secs, 60) << "line " << line;
        std::vector<std::u16string> texts;
        for (const Received &r : inbox.messages)
            texts.push_back(r.text);
        EXPECT_EQ(texts, (std::vector<std::u16string>{kDeliverHowAreYou.text, kDeliverHelloHello.text,
                                                      kDeliverUcs2.text}))
            << "line " << line;
    }
};

/* A set-up command the phone answers with ERROR, or not at all, the first
 * time: the modem layer opens and sets up the phone again after the retry
 * delay (10 s), the open waits for it, and the failure is named once
 * (alert 413), without incident 402. */
struct FailOnce {
    const char *name;
    const char *command;
    bool silent;
    const char *answer; /* the answer the second time */
};

class GsmSetUpFailsOnce : public GsmPhones, public ::testing::WithParamInterface<FailOnce> {};

TEST_P(GsmSetUpFailsOnce, ThePhoneIsSetUpAgainAndItsMessagesRead)
{
    const FailOnce &c = GetParam();
    startStoring();
    bool failed = false;
    sim.on(c.command, {}).answers([&](const std::string &) -> std::vector<std::string> {
        if (failed)
            return {c.answer};
        failed = true;
        return c.silent ? std::vector<std::string>{} : std::vector<std::string>{"\r\nERROR\r\n"};
    });
    openAndReadAll(__LINE__);
    EXPECT_EQ(count(c.command), 2u);
    EXPECT_EQ(moduleAlerts("Modem", 413).size(), 1u);
    EXPECT_TRUE(alertsOf(402).empty());
    EXPECT_TRUE(alertsOf(411).empty());
}

INSTANTIATE_TEST_SUITE_P(
    Commands, GsmSetUpFailsOnce,
    ::testing::Values(FailOnce{"firstCommandUnanswered", "ATQ0V1E1", true, "\r\nOK\r\n"},
                      FailOnce{"defaultsRefused", "AT&FE0V1&D2", false, "\r\nOK\r\n"},
                      FailOnce{"defaultsUnanswered", "AT&FE0V1&D2", true, "\r\nOK\r\n"},
                      FailOnce{"identityRefused", "AT+GMI;+GMM;+GCAP", false, kIdentityAnswer},
                      FailOnce{"identityUnanswered", "AT+GMI;+GMM;+GCAP", true, kIdentityAnswer}),
    [](const ::testing::TestParamInfo<FailOnce> &i) { return std::string(i.param.name); });

/* A command of the module's own set-up dialogue that the phone refuses,
 * twice: each open fails, the failure named once (incident 402), and the
 * phone is free; opened again (as its account does at its next run), the
 * phone is set up and read. */
class GsmDialogueFailsOnce : public GsmPhones, public ::testing::WithParamInterface<const char *> {};

TEST_P(GsmDialogueFailsOnce, TheNextOpenSetsThePhoneUp)
{
    const std::string command = GetParam();
    startStoring();
    auto &refusal = sim.on(command, {"\r\nERROR\r\n"});
    for (int i = 0; i < 2; i++) {
        opened.all.clear();
        ASSERT_EQ(openCall(), ZQ_RSNoError);
        runUntil([&] { return opened.all.size() == 1; }, __LINE__, 20000);
        EXPECT_EQ(opened.all[0], ZQ_RSDeviceError);
    }
    ASSERT_EQ(alertsOf(402).size(), 1u);
    EXPECT_EQ(alertsOf(402)[0].params[1], ZQ_RS_ToString(ZQ_RSDeviceError));
    EXPECT_TRUE(phoneFree());
    refusal.pattern = "no such command"; /* the phone's own answer from now on */
    opened.all.clear();
    openAndReadAll(__LINE__);
    EXPECT_EQ(alertsOf(402).size(), 1u);
}

INSTANTIATE_TEST_SUITE_P(Commands, GsmDialogueFailsOnce,
                         ::testing::Values("AT+CSMS=?", "AT+CSMS=1", "AT+CMGF=?;+CNMI=?;+CSCA?",
                                           "AT+CMGF=0;+CNMI=2,1,0,0,0"),
                         [](const ::testing::TestParamInfo<const char *> &i) {
                             std::string name;
                             for (const char *p = i.param; *p; p++)
                                 if (isalnum(static_cast<unsigned char>(*p)))
                                     name += *p;
                             return name;
                         });

/* Phones and their echo: one that says OK to ATE1 and never echoes, one
 * that echoes whatever it is told (ATE0 too), one that refuses ATE1 with a
 * stale OK before its ERROR in one write. Each is set up at the first try
 * and read, its memory listed once: the ERROR left from ATE1 answers no
 * later command, and every line the phone gets is a command. */
struct EchoCase {
    const char *name;
    bool echo;               /* the phone's echo, which no command changes */
    std::vector<std::string> echoAnswer; /* to ATE1 */
};

class GsmEcho : public GsmPhones, public ::testing::WithParamInterface<EchoCase> {};

TEST_P(GsmEcho, ThePhoneIsSetUpAndRead)
{
    const EchoCase &c = GetParam();
    startStoring();
    sim.echo = c.echo;
    sim.echoFixed = true;
    sim.on("ATE1", c.echoAnswer);
    openAndReadAll(__LINE__);
    EXPECT_EQ(count("AT&FE0V1&D2"), 1u) << "set up at the first try";
    EXPECT_EQ(count(kListing), 1u) << "an answer of the set-up is none of the listing's";
    EXPECT_EQ(count("AT+CMGL=4"), 0u);
    for (const std::string &command : sim.commands)
        EXPECT_EQ(command.compare(0, 2, "AT"), 0) << command;
    EXPECT_TRUE(moduleAlerts("Modem", 413).empty());
    EXPECT_TRUE(alertsOf(402).empty());
    EXPECT_TRUE(alertsOf(411).empty());
    /* A send goes out too. */
    Outcomes sent;
    ASSERT_EQ(send(textMessage("+31641600986", "echo"), &sent), ZQ_RSNoError);
    runUntil([&] { return sent.all.size() == 1 && phoneFree(); }, __LINE__, 20000);
    EXPECT_EQ(sent.all, std::vector<ZQ_RS>{ZQ_RSNoError});
}

INSTANTIATE_TEST_SUITE_P(Phones, GsmEcho,
                         ::testing::Values(EchoCase{"neverEchoes", false, {"\r\nOK\r\n"}},
                                           EchoCase{"alwaysEchoes", true, {"\r\nOK\r\n"}},
                                           EchoCase{"staleOkBeforeItsError", false, {"\r\nOK\r\n", "\r\nERROR\r\n"}},
                                           EchoCase{"refusesTheEcho", false, {"\r\nERROR\r\n"}}),
                         [](const ::testing::TestParamInfo<EchoCase> &i) { return std::string(i.param.name); });

/* A phone whose saved profile gives the result codes as numbers ("0\r"
 * for OK, "4\r" for ERROR: V0) or gives none (Q1): the first command of
 * the set-up brings it to the result codes read here, so that it is set up
 * at the first try and its messages read within a minute. */
struct ResultCodes {
    const char *name;
    bool verbose;
    bool quiet;
};

class GsmResultCodes : public GsmPhones, public ::testing::WithParamInterface<ResultCodes> {};

TEST_P(GsmResultCodes, ThePhoneIsSetUpAndRead)
{
    const ResultCodes &c = GetParam();
    startStoring();
    sim.verbose = c.verbose;
    sim.quiet = c.quiet;
    openAndReadAll(__LINE__);
    EXPECT_EQ(count("AT&FE0V1&D2"), 1u) << "set up at the first try";
    EXPECT_TRUE(sim.verbose);
    EXPECT_FALSE(sim.quiet);
    EXPECT_TRUE(moduleAlerts("Modem", 413).empty());
    EXPECT_TRUE(alertsOf(402).empty());
}

INSTANTIATE_TEST_SUITE_P(Profiles, GsmResultCodes,
                         ::testing::Values(ResultCodes{"numericResultCodes", false, false},
                                           ResultCodes{"noResultCodes", true, true},
                                           ResultCodes{"numbersAndNone", false, true}),
                         [](const ::testing::TestParamInfo<ResultCodes> &i) { return std::string(i.param.name); });

/* A phone that answers the ESC the set-up begins with (in command mode it
 * takes the ESC for a line of its own: ERROR or OK, as its result codes
 * give them, at once or late, the answers to the set-up's commands behind
 * it): no answer to the ESC is taken for another command's. The phone is
 * set up at the first try, the messages it stored are read and a send goes
 * out; so is one that answers it and never echoes, and one that answers it
 * and refuses the probes (it takes at most six commands on a line). */
struct EscCase {
    const char *name;
    const char *answer;
    bool verbose;
    int lateMs;
    bool neverEchoes = false;
    size_t maxCommands = 0;
};

class GsmEscAnswered : public GsmPhones, public ::testing::WithParamInterface<EscCase> {};

TEST_P(GsmEscAnswered, ThePhoneIsSetUpReadAndSends)
{
    const EscCase &c = GetParam();
    startStoring();
    sim.escAnswer = c.answer;
    sim.escAnswerMs = c.lateMs;
    sim.verbose = c.verbose;
    sim.echo = !c.neverEchoes;
    sim.echoFixed = c.neverEchoes;
    sim.maxCommands = c.maxCommands;
    openAndReadAll(__LINE__);
    EXPECT_EQ(count("AT&FE0V1&D2"), 1u) << "set up at the first try";
    EXPECT_EQ(count(kListing), 1u);
    EXPECT_EQ(sim.escapes, 0);
    EXPECT_TRUE(moduleAlerts("Modem", 413).empty());
    EXPECT_TRUE(moduleAlerts("Modem", 425).empty());
    EXPECT_TRUE(alertsOf(402).empty());
    EXPECT_TRUE(alertsOf(411).empty());
    Outcomes sent;
    ASSERT_EQ(send(textMessage("+31641600986", "esc"), &sent), ZQ_RSNoError);
    runUntil([&] { return sent.all.size() == 1 && phoneFree(); }, __LINE__, 20000);
    EXPECT_EQ(sent.all, std::vector<ZQ_RS>{ZQ_RSNoError});
    ASSERT_EQ(sim.data.size(), 1u);
    EXPECT_EQ(sim.data[0].find_first_not_of("0123456789ABCDEF"), std::string::npos) << sim.data[0];
}

const char kEscError[] = "\r\nERROR\r\n";
const char kEscOk[] = "\r\nOK\r\n";

INSTANTIATE_TEST_SUITE_P(Phones, GsmEscAnswered,
                         ::testing::Values(EscCase{"error", kEscError, true, 0}, EscCase{"ok", kEscOk, true, 0},
                                           EscCase{"numericError", kEscError, false, 0},
                                           EscCase{"numericOk", kEscOk, false, 0},
                                           EscCase{"errorLate", kEscError, true, 500},
                                           EscCase{"okLate", kEscOk, true, 500},
                                           EscCase{"numericErrorLate", kEscError, false, 500},
                                           EscCase{"errorNeverEchoing", kEscError, true, 0, true},
                                           EscCase{"errorRefusingProbes", kEscError, true, 0, false, 6},
                                           EscCase{"errorLateRefusingProbes", kEscError, true, 500, false, 6}),
                         [](const ::testing::TestParamInfo<EscCase> &i) { return std::string(i.param.name); });

/* A direct delivery (+CMT and its PDU) the phone gives while an SMS is
 * being sent, before the "> " prompt or anywhere between the PDU and the
 * send's final OK, or two behind it: each is taken once, as anywhere
 * else (acknowledged with AT+CNMA=0 under message service 1, once the send
 * is done), and the send goes out, reported sent once its final answer is
 * read. */
struct DuringSend {
    const char *name;
    std::vector<std::string> prompt;  /* the answer to AT+CMGS=<length> */
    std::vector<std::string> replies; /* after the PDU */
    std::string later;                /* 0.5 s after the send is reported: the rest of a cut +CMT */
    const GsmDeliver *second = nullptr; /* a second direct delivery (its +CMT the one cut) */
};

const std::string kCmt = GsmPhone::cmtLine(kDeliverHowAreYou.pdu) + kDeliverHowAreYou.pdu + "\r\n";

struct DuringSendCase {
    DuringSend where;
    uint32_t service;
};

class GsmCmtDuringSend : public GsmPhones, public ::testing::WithParamInterface<DuringSendCase> {};

TEST_P(GsmCmtDuringSend, IsTakenAndTheSendGoesOut)
{
    const DuringSendCase &c = GetParam();
    GsmPhoneCaps caps;
    if (c.service == 0)
        caps.csms = "(0)";
    start(caps);
    open();
    sim.on("AT+CMGS=*", c.where.prompt).afterCtrlZ(c.where.replies);
    Outcomes sent;
    ASSERT_EQ(send(textMessage("+31641600986", "during"), &sent), ZQ_RSNoError);
    runUntil([&] { return sent.all.size() == 1; }, __LINE__);
    EXPECT_EQ(sent.all, std::vector<ZQ_RS>{ZQ_RSNoError});
    if (!c.where.later.empty())
        sim.later(c.where.later, 500);
    const size_t deliveries = c.where.second != nullptr ? 2 : 1;
    runUntil([&] { return inbox.messages.size() == deliveries && phoneFree(); }, __LINE__);
    runRounds(5);
    EXPECT_EQ(sent.all, std::vector<ZQ_RS>{ZQ_RSNoError});
    EXPECT_EQ(sim.data.size(), 1u);
    ASSERT_EQ(inbox.messages.size(), deliveries);
    EXPECT_EQ(inbox.messages[0].text, kDeliverHowAreYou.text);
    if (c.where.second != nullptr) {
        EXPECT_EQ(inbox.messages[1].text, c.where.second->text);
    }
    /* Service 1: one acknowledgement answers what was delivered. */
    EXPECT_EQ(count("AT+CNMA=0"), c.service == 1 ? 1u : 0u);
    EXPECT_EQ(alertsOf(404).size(), deliveries);
}

const DuringSend kDuringSend[] = {
    {"beforeThePrompt", {kCmt, "\r\n> "}, {"\r\n+CMGS: 12\r\n", "\r\nOK\r\n"}, ""},
    {"rightAfterThePdu", {"\r\n> "}, {kCmt, "\r\n+CMGS: 12\r\n", "\r\nOK\r\n"}, ""},
    {"beforeTheFinalOk", {"\r\n> "}, {"\r\n+CMGS: 12\r\n", kCmt, "\r\nOK\r\n"}, ""},
    {"behindTheFinalOk", {"\r\n> "}, {"\r\n+CMGS: 12\r\n", "\r\nOK\r\n", kCmt}, ""},
    /* In the write of the final OK, a +CMT whose PDU line ends later: the
     * send is settled by its OK, and the +CMT read on its own. */
    {"cutBehindTheFinalOk",
     {"\r\n> "},
     {"\r\n+CMGS: 1\r\n\r\nOK\r\n" + kCmt.substr(0, kCmt.size() - 30)},
     kCmt.substr(kCmt.size() - 30)},
    /* Two behind the final OK, the second's PDU line 0.5 s later: both
     * are read whole. */
    {"twoBehindTheFinalOkTheSecondCut",
     {"\r\n> "},
     {"\r\n+CMGS: 12\r\n", "\r\nOK\r\n", kCmt, GsmPhone::cmtLine(kDeliverHelloHello.pdu)},
     std::string(kDeliverHelloHello.pdu) + "\r\n",
     &kDeliverHelloHello},
};

std::vector<DuringSendCase> duringSendCases()
{
    std::vector<DuringSendCase> out;
    for (uint32_t service : {1u, 0u})
        for (const DuringSend &w : kDuringSend)
            out.push_back({w, service});
    return out;
}

INSTANTIATE_TEST_SUITE_P(Places, GsmCmtDuringSend, ::testing::ValuesIn(duringSendCases()),
                         [](const ::testing::TestParamInfo<DuringSendCase> &i) {
                             return std::string(i.param.where.name) + "Service" + std::to_string(i.param.service);
                         });

}  // namespace
}  // namespace gsmtest
