/* Read answers a phone lays out otherwise, over the simulated phone: a new
 * SMS's +CMTI or a direct SMS's +CMT (with its PDU) written between a
 * +CMGR line and its PDU, an empty line there, or an empty line around
 * every line of the phone's answers. Every SMS is journalled once from its
 * own PDU, the new one and the direct one too, and no SMS is deleted
 * before it was journalled. */
#include "gsm_channel.h"
#include "gsm_internal.h"

namespace gsmtest {
namespace {

enum class Layout { NewSmsIndicated, DirectSms, EmptyLine, Spaced };

struct LayoutCase {
    const char *name;
    Layout layout;
};

class GsmReadLayout : public GsmChannel, public ::testing::WithParamInterface<LayoutCase> {};

TEST_P(GsmReadLayout, EverySmsIsJournalledOnceBeforeItsDelete)
{
    const LayoutCase &c = GetParam();
    start();
    inbox.recognise = true;
    std::map<unsigned, const GsmDeliver *> stored{
        {1, &kDeliverHowAreYou}, {2, &kDeliverHelloHello}, {3, &kDeliverUcs2}};
    for (const auto &s : stored)
        phone->store("SM", s.first, *s.second);
    /* At each delete, the SMS stored there was journalled before. */
    std::vector<std::string> early;
    phone->beforeDelete = [&](const std::string &command) {
        const unsigned index = static_cast<unsigned>(std::stoul(command.substr(8)));
        const auto at = stored.find(index);
        if (at == stored.end() || !kept("SM " + std::to_string(index), *at->second))
            early.push_back(command);
        return true;
    };
    size_t expected = stored.size();
    bool written = false;
    switch (c.layout) {
    case Layout::NewSmsIndicated:
        /* A new SMS arrives during the first read: its notice stands
         * between the read's +CMGR line and its PDU. */
        expected++;
        phone->inRead = [&](unsigned) {
            if (written)
                return std::string();
            written = true;
            const unsigned index = phone->arrive(kDeliverAlphanumeric);
            stored[index] = &kDeliverAlphanumeric;
            return "\r\n+CMTI: \"SM\"," + std::to_string(index) + "\r\n";
        };
        break;
    case Layout::DirectSms:
        expected++;
        phone->inRead = [&](unsigned) {
            if (written)
                return std::string();
            written = true;
            return GsmPhone::cmtLine(kDeliverAliceSecond.pdu) + kDeliverAliceSecond.pdu + "\r\n";
        };
        break;
    case Layout::EmptyLine:
        phone->inRead = [](unsigned) { return std::string("\r\n"); };
        break;
    case Layout::Spaced:
        phone->spaced = true;
        break;
    }
    ASSERT_NO_FATAL_FAILURE(openAndReceive(
        __LINE__, [&] { return inbox.messages.size() >= expected && phone->stored("SM").empty() && phoneFree(); }));
    runRounds(10);
    EXPECT_EQ(inbox.messages.size(), expected);
    expectEachFromItsSlot(stored);
    for (const auto &s : stored)
        EXPECT_TRUE(kept("SM " + std::to_string(s.first), *s.second)) << s.first;
    if (c.layout == Layout::DirectSms) {
        EXPECT_TRUE(kept("", kDeliverAliceSecond));
        EXPECT_EQ(count("AT+CNMA=0"), 1u) << "acknowledged once";
    }
    EXPECT_EQ(inbox.again, 0);
    EXPECT_TRUE(early.empty()) << early[0] << " before its SMS was journalled";
    EXPECT_EQ(deleteWithoutItsRead(), "");
    EXPECT_TRUE(alertsOf(416).empty()) << "no SMS taken for one the reader refused";
    EXPECT_TRUE(phone->stored("SM").empty());
}

INSTANTIATE_TEST_SUITE_P(Phones, GsmReadLayout,
                         ::testing::Values(LayoutCase{"newSmsIndicatedInARead", Layout::NewSmsIndicated},
                                           LayoutCase{"directSmsInARead", Layout::DirectSms},
                                           LayoutCase{"emptyLineBeforeEveryPdu", Layout::EmptyLine},
                                           LayoutCase{"emptyLinesAroundEveryLine", Layout::Spaced}),
                         [](const ::testing::TestParamInfo<LayoutCase> &i) { return std::string(i.param.name); });

/* An answer to a read whose PDU cannot be made out: behind the +CMGR line
 * a line of the phone's own and a PDU cut short within an octet, or a PDU
 * cut short at an octet (the reader refuses it, but it is not the whole
 * PDU the +CMGR line announces). Nothing of it is taken or deleted, no
 * alert says it was refused: the SMS stays on the phone and is read again a
 * while later. */
struct BrokenCase {
    const char *name;
    std::string answer;
};

class GsmBrokenRead : public GsmChannel, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(GsmBrokenRead, DeletesNothing)
{
    start(GsmPhoneCaps::storing());
    open();
    phone->store("SM", 1, kDeliverHowAreYou);
    auto &broken = sim.on(GsmPhone::readCommand("SM", 1), {"\r\n+CPMS: 1,30,1,30,1,30\r\n\r\n+CMGR: 0,," +
                                                                std::to_string(GsmPhone::tpduLength(
                                                                    kDeliverHowAreYou.pdu)) +
                                                                "\r\n" + GetParam().answer,
                                                            GsmPhone::kOk});
    phone->indicate("SM", 1);
    runUntil([&] { return count(GsmPhone::readCommand("SM", 1)) == 1 && phoneFree(); }, __LINE__);
    runRounds(10);
    EXPECT_EQ(count("AT+CMGD=1"), 0u);
    EXPECT_EQ(phone->stored("SM").size(), 1u);
    EXPECT_TRUE(alertsOf(416).empty());
    EXPECT_TRUE(inbox.messages.empty());
    broken.pattern = "no such command";
    silenceFor(ZQ_GSM_RETRY_SECS + 1);
    runUntil([&] { return inbox.messages.size() == 1 && phone->stored("SM").empty() && phoneFree(); }, __LINE__);
    EXPECT_EQ(inbox.messages[0].text, kDeliverHowAreYou.text);
}

INSTANTIATE_TEST_SUITE_P(
    Answers, GsmBrokenRead,
    ::testing::Values(BrokenCase{"aLineOfThePhonesOwnAndAPduCutShort",
                                 "^RSSI: 18\r\n" + std::string(kDeliverHowAreYou.pdu).substr(0, 21) + "\r\n"},
                      BrokenCase{"aPduCutShortAtAnOctet", std::string(kDeliverHowAreYou.pdu).substr(0, 40) + "\r\n"}),
    [](const ::testing::TestParamInfo<BrokenCase> &i) { return std::string(i.param.name); });

}  // namespace
}  // namespace gsmtest
