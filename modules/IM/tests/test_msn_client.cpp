/* The MSN client, which no registered account type reaches: the module's
 * account core is linked into this program and given an MSN account
 * through its change slot (tag 2), with the engine library and the stores
 * running; a scripted notification server and a scripted switchboard play
 * the service on loopback. */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_msn_peer.h"
#include "im_internal.h"
#include "im_test_support.h"
#include "store_engine.h"
#include "zq_message.h"
#include "zq_table.h"

namespace {

using namespace store_test;
using im_test::FakeMsnPeer;
using im_test::MsnLine;

// serveNs sends this challenge in reply to the second connection's "MD5 I" command and accepts a
// sign-on whose last word equals kAnswer. The two constants and the password "secret" in
// addAccount belong together: changing one without recomputing kAnswer makes the server reply 911
// instead of OK.
const char kChallenge[] = "1013928519.693957190";
/* MD5 over the challenge and the password "secret", as RFC 1321 gives it
 * (computed with an independent implementation). */
const char kAnswer[] = "0dc38e0c96e5ef37eb9451a0b2d5aaf9";

using im_test::alertsOf;
using im_test::onReport;
using im_test::reports;

// Both peers answer from the scripts installed in SetUp, and a test may replace a script before it
// adds the account. The tests then check what the client sent, the alerts raised, the journal
// entries, and the delivery results that onReport collects.
class MsnClient : public im_test::ImEngine {
protected:
    MsnClient()
        : ImEngine({ZQ_USER_MODULE, ZQ_ACCOUNT_MODULE, ZQ_CONTACT_MODULE, ZQ_RULE_MODULE, ZQ_QUEUE_MODULE,
                       ZQ_JOURNAL_MODULE})
    {
    }
    void SetUp() override
    {
        // The base is named as StoreEngine, not ImEngine, so the direct parent's own SetUp is
        // bypassed and the remaining steps are spelled out here. The peers are attached and
        // scripted before the module starts, so no line from the client can arrive without a
        // handler.
        StoreEngine::SetUp();
        startAsAlice();
        ns.attach();
        sb.attach();
        ns.onLine = [this](FakeMsnPeer &p, const MsnLine &l) { serveNs(p, l); };
        sb.onLine = [this](FakeMsnPeer &p, const MsnLine &l) { serveSb(p, l); };
        im_test::linkedModuleStart();
    }
    void TearDown() override
    {
        // The module stops first, while both peers are still attached, and the store engine goes
        // last because the module works on top of it. This is the reverse of the order in SetUp.
        im_test::linkedModuleStop();
        ns.detach();
        sb.detach();
        StoreEngine::TearDown();
    }

    /* The notification server: a transfer on the first connection, then
     * the sign-on; the switchboard address for every XFR SB. */
    void serveNs(FakeMsnPeer &p, const MsnLine &l)
    {
        // Each reply repeats the transaction id of the command it answers; a reply with another id
        // ends the sign-on, as the last test shows. The branch order matters too: the "MD5 I" test
        // must come before the general USR branch, which would otherwise treat the user name as a
        // wrong answer. The MSG sent behind the OK has a 5-byte payload, "hello", with no line
        // end, so the client must count those bytes to find where the CHG reply begins.
        const std::string t = FakeMsnPeer::tid(l.line);
        if (l.line.rfind("VER ", 0) == 0)
            p.send(l.conn, "VER " + t + " MSNP2\r\n");
        else if (l.line.rfind("INF ", 0) == 0)
            p.send(l.conn, "INF " + t + " MD5\r\n");
        else if (l.line.rfind("USR ", 0) == 0 && l.line.find(" MD5 I ") != std::string::npos)
            p.send(l.conn, l.conn == 1 ? "XFR " + t + " NS 127.0.0.1:1 0\r\n"
                                       : "USR " + t + " MD5 S " + kChallenge + "\r\n");
        else if (l.line.rfind("USR ", 0) == 0)
            p.send(l.conn, l.line.substr(l.line.rfind(' ') + 1) == kAnswer
                               ? "USR " + t + " OK me@x Me\r\nMSG Hotmail Hotmail 5\r\nhello"
                               : "911 " + t + "\r\n");
        else if (l.line.rfind("CHG ", 0) == 0)
            p.send(l.conn, "CHG " + t + " NLN\r\nILN 9 NLN carol@x Carol\r\n");
        else if (l.line.rfind("XFR ", 0) == 0)
            p.send(l.conn, "XFR " + t + " SB 127.0.0.1:" + std::to_string(sb.port()) +
                               " CKI 17262740.1050826919.32308\r\n");
    }
    /* The switchboard: the cookie signs in; a call to bob@x finds him,
     * any other call fails. */
    void serveSb(FakeMsnPeer &p, const MsnLine &l)
    {
        // The id is part of the exact comparison for bob@x below, so "CAL 2 bob@x" rings and
        // joins, while "CAL 2 dave@x" falls through to the 217 error.
        const std::string t = FakeMsnPeer::tid(l.line);
        if (l.line.rfind("USR ", 0) == 0)
            p.send(l.conn, "USR " + t + " OK me@x Me\r\n");
        else if (l.line == "CAL " + t + " bob@x")
            p.send(l.conn, "CAL " + t + " RINGING 11752013\r\nJOI bob@x Bob\r\n");
        else if (l.line.rfind("CAL ", 0) == 0)
            p.send(l.conn, "217 " + t + "\r\n");
    }

    // Creates the account the way the module receives it, as a message of string items passed with
    // operation 1. The port is the one the fake notification server listens on, so the peers must
    // be attached before this is called. The status is returned unchecked for the test to judge.
    ZQ_RS addAccount()
    {
        ZQ_Res_Handle msg{0, 0};
        EXPECT_EQ(ZQ_Engine_MessageCreate(&msg, 0, nullptr), ZQ_RSNoError);
        const std::pair<uint32_t, std::string> items[] = {{ZQ_IM_ITEM_SERVER, "127.0.0.1"},
                                                          {ZQ_IM_ITEM_PORT, std::to_string(ns.port())},
                                                          {ZQ_IM_ITEM_USER, "me@x"},
                                                          {ZQ_IM_ITEM_PASSWORD, "secret"}};
        for (const auto &i : items)
            EXPECT_EQ(ZQ_Engine_MessageStringAdd(msg, i.first, i.second.c_str()), ZQ_RSNoError);
        ZQ_Engine_TableAccountEntry info{};
        // The first argument is a pointer-sized context that carries the account type tag itself,
        // not an address, hence the double cast.
        ZQ_RS rs = ZQ_IM_AccountTypeChange(reinterpret_cast<void *>(uintptr_t{ZQ_IM_TAG_MSN}), 1, u"alice", "me@x",
                                           &info, msg);
        // The message handle belongs to this helper and is released whether or not the change
        // succeeded.
        ZQ_Engine_MessageDestroy(msg);
        return rs;
    }
    // The returned status tells only that the message was accepted. The outcome of the delivery
    // comes later through onReport and is read with reports(), so a test has to call runFor in
    // between.
    ZQ_RS notify(const char *to, const std::u16string &text)
    {
        return ZQ_IM_AccountTypeNotify(nullptr, u"alice", "MSN", "me@x", to, u"s", "text/plain", text.c_str(),
                                       onReport, nullptr);
    }
    // Flattens the lines of all connections in the order they arrived and drops the connection
    // number, so a transfer shows up as a second VER in the same list.
    std::vector<std::string> nsCommands() const
    {
        std::vector<std::string> out;
        for (const MsnLine &l : ns.lines)
            out.push_back(l.line);
        return out;
    }

    FakeMsnPeer ns, sb;
};

TEST_F(MsnClient, SignsOnThroughATransferWithTheChallengeAnswer)
{
    ASSERT_EQ(addAccount(), ZQ_RSNoError);
    // Sent before any time has run, so there is no session yet: the message has to wait until the
    // sign-on is complete.
    EXPECT_EQ(notify("bob@x", u"queued while signing on"), ZQ_RSNoError);
    runFor(30);
    ASSERT_EQ(ns.connections, 2);
    // The transaction ids run on over the transfer: the second connection begins with VER 4 and
    // not with VER 1. The closing XFR 9 asks for a switchboard on behalf of the waiting message.
    const std::vector<std::string> expected = {
        "VER 1 MSNP2", "INF 2", "USR 3 MD5 I me@x",                       /* transferred */
        "VER 4 MSNP2", "INF 5", "USR 6 MD5 I me@x", std::string("USR 7 MD5 S ") + kAnswer,
        "CHG 8 NLN",   "XFR 9 SB",
    };
    EXPECT_EQ(nsCommands(), expected);
    EXPECT_EQ(alertsOf("IM-MSN", 813).size(), 1u);
    ASSERT_EQ(alertsOf("IM", 801).size(), 1u) << "the ILN behind the CHG reply";
    EXPECT_EQ(alertsOf("IM", 801)[0].params[0], u"carol@x");
    /* The message went through a switchboard once bob joined. */
    std::vector<std::string> sbLines;
    std::string payload;
    // The payload is overwritten on each turn, so after the loop it is that of the last line,
    // which the checks below require to be the MSG.
    for (const MsnLine &l : sb.lines) {
        sbLines.push_back(l.line);
        payload = l.payload;
    }
    ASSERT_EQ(sbLines.size(), 3u);
    // The cookie is the one serveNs put behind CKI in its XFR reply, so this proves it was carried
    // from one server to the other.
    EXPECT_EQ(sbLines[0], "USR 1 me@x 17262740.1050826919.32308");
    EXPECT_EQ(sbLines[1], "CAL 2 bob@x");
    const std::string head = "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                             "X-MMS-IM-Format: FN=Microsoft%20Sans%20Serif; EF=I; CO=ff; CS=0; PF=22\r\n\r\n";
    // The announced size covers headers and body in bytes: "queued while signing on" has 23
    // characters, and the terminating NUL sent with it makes 24.
    EXPECT_EQ(sbLines[2], "MSG 3 N " + std::to_string(head.size() + 24));
    EXPECT_EQ(payload, head + "queued while signing on" + std::string(1, '\0'));
    EXPECT_EQ(reports(), std::vector<ZQ_RS>{ZQ_RSNoError});
}

TEST_F(MsnClient, BuddiesAndReceivedMessages)
{
    ASSERT_EQ(addAccount(), ZQ_RSNoError);
    runFor(30);
    // Connection 2 is the signed-on one, as connection 1 ended with the transfer. Dave's NLN adds
    // to the 801 alert carol's ILN already raised, giving two, and carol's FLN gives the single
    // 802.
    ns.send(2, "NLN NLN dave@x Dave\r\nFLN carol@x\r\n");
    runFor(1);
    EXPECT_EQ(alertsOf("IM", 801).size(), 2u);
    EXPECT_EQ(alertsOf("IM", 802).size(), 1u);
    /* An invitation: the client answers on the switchboard and takes the
     * text message as an event; a typing notice is no event. */
    ns.send(2, "RNG 11752099 127.0.0.1:" + std::to_string(sb.port()) + " CKI 849102291.520491932 erin@x Erin\r\n");
    runFor(1);
    // Nothing was sent to a contact in this test, so the invitation is the sole reason for a
    // switchboard connection and ANS is its first line.
    ASSERT_EQ(sb.lines.size(), 1u);
    EXPECT_EQ(sb.lines[0].line, "ANS 1 me@x 849102291.520491932 11752099");
    const std::string typing = "MIME-Version: 1.0\r\nContent-Type: text/x-msmsgscontrol\r\nTypingUser: erin@x\r\n\r\n";
    // The body is 11 bytes of UTF-8 but 8 UTF-16 units in the journal: the accented letter shrinks
    // from two bytes to one unit, and the last character turns from four bytes into a surrogate
    // pair.
    const std::string text = "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n\r\ncaf\xc3\xa9! \xf0\x9f\x8e\x89";
    // Both messages go out in one send with no line end after the text, so the client has to
    // separate them by the sizes in the MSG lines.
    sb.send(1, "MSG erin@x Erin " + std::to_string(typing.size()) + "\r\n" + typing + "MSG erin@x Erin " +
                   std::to_string(text.size()) + "\r\n" + text);
    runFor(1);
    std::vector<std::u16string> subjects;
    std::vector<std::string> senders;
    for (const ZQ_Engine_TableJournalEntry &e : alice_engine::receivedMessages(alice)) {
        subjects.push_back(e.subject);
        senders.push_back(e.originator);
        EXPECT_EQ(e.originatorType, 8);
    }
    EXPECT_EQ(subjects, std::vector<std::u16string>{u"caf\u00e9! \U0001F389"});
    EXPECT_EQ(senders, std::vector<std::string>{"erin@x"});
}

TEST_F(MsnClient, AMessageForASwitchboardThatFailsIsReportedFailed)
{
    ASSERT_EQ(addAccount(), ZQ_RSNoError);
    runFor(30);
    // Accepting the message succeeds even though the call to dave@x will get a 217; the failure
    // appears in the report alone.
    EXPECT_EQ(notify("dave@x", u"nobody answers"), ZQ_RSNoError);
    runFor(2);
    ASSERT_EQ(reports().size(), 1u);
    EXPECT_NE(reports()[0], ZQ_RSNoError);
    /* The account session goes on. */
    EXPECT_EQ(notify("bob@x", u"hi"), ZQ_RSNoError);
    runFor(2);
    // The reports accumulate, so the second entry belongs to the message for bob@x.
    ASSERT_EQ(reports().size(), 2u);
    EXPECT_EQ(reports()[1], ZQ_RSNoError);
}

TEST_F(MsnClient, AnErrorReplyOrAForeignTransactionFailsTheSignOn)
{
    // Replaces the script from SetUp before the account exists. The client's first VER carries id
    // 1, so a reply with id 99 answers no command it has sent.
    ns.onLine = [](FakeMsnPeer &p, const MsnLine &l) {
        if (l.line.rfind("VER ", 0) == 0)
            p.send(l.conn, "VER 99 MSNP2\r\n");
    };
    ASSERT_EQ(addAccount(), ZQ_RSNoError);
    runFor(30);
    EXPECT_EQ(ns.connections, 1);
    // The first 30 seconds must show no early retry; together with these 180 the run passes the
    // three-minute wait counted from the failure.
    runFor(180);
    EXPECT_EQ(ns.connections, 2) << "retried after 3 minutes";
}

}  // namespace
