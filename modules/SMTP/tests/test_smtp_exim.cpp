/* The SMTP module against exim4: AUTH PLAIN and LOGIN, a wrong password, a
 * refused recipient, a server that goes away in the middle of a mail, and
 * a held connection reused and closed after its idle time. */
#include <gtest/gtest.h>

#include "exim_peer.h"
#include "smtp_engine.h"

namespace smtp_test {
namespace {

// Runs the SMTP module against a real exim process, so that an outcome can be seen from both ends:
// status and incidents on the engine's side, mail count and log on exim's. The fixture only
// constructs the peer; a test starts exim with the mechanisms it wants, then the engine, then
// writes the account, which needs exim's port. TearDown stops a running engine before the peer is
// destroyed.
class SmtpExim : public SmtpEngine {
protected:
    void SetUp() override
    {
        SmtpEngine::SetUp();
        exim = std::make_unique<EximPeer>();
    }
    void TearDown() override
    {
        // A test that fails an ASSERT before start() arrives here without an engine, hence the
        // check.
        if (running)
            stopEngine();
        exim.reset();
        SmtpEngine::TearDown();
    }
    ZQ_RS credentials(const std::string &password = "secret", bool update = false)
    {
        return account(exim->port(), {{kUser, "alice"}, {kPassword, password}}, update);
    }
    /* Waits (real time: another process) until exim has logged the text. */
    bool logged(const std::string &text, size_t times = 1)
    {
        // At most 500 waits of 10 ms, about 5 seconds; the count below is taken afresh, so text
        // logged during the last wait still counts.
        for (int i = 0; i < 500 && exim->logCount(text) < times; i++)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return exim->logCount(text) >= times;
    }
    std::unique_ptr<EximPeer> exim;
};

TEST_F(SmtpExim, AuthPlainWhenOffered)
{
    // With both offered, PLAIN wins: the client asks for LOGIN only when the EHLO reply lacks
    // PLAIN.
    ASSERT_TRUE(exim->start("PLAIN LOGIN"));
    start();
    ASSERT_EQ(credentials(), ZQ_RSNoError);
    ASSERT_EQ(send("bob@example.net", u"plain", {text(u"hello")}), ZQ_RSNoError);
    EXPECT_EQ(exim->count(), 1u);
    EXPECT_TRUE(logged("A=plain:alice")) << exim->log();
}

TEST_F(SmtpExim, AuthLoginWhenOnlyLoginIsOffered)
{
    ASSERT_TRUE(exim->start("LOGIN"));
    start();
    ASSERT_EQ(credentials(), ZQ_RSNoError);
    ASSERT_EQ(send("bob@example.net", u"login", {text(u"hello")}), ZQ_RSNoError);
    EXPECT_EQ(exim->count(), 1u);
    EXPECT_TRUE(logged("A=login:alice")) << exim->log();
}

TEST_F(SmtpExim, WrongPasswordIsRejected)
{
    for (const char *mechanisms : {"PLAIN", "LOGIN"}) {
        SCOPED_TRACE(mechanisms);
        exim->stop();
        ASSERT_TRUE(exim->start(mechanisms));
        if (!running)
            start();
        // The first pass creates the account; the second must update it, because it already exists
        // and exim has been started again.
        ASSERT_EQ(credentials("wrong", std::string(mechanisms) == "LOGIN"), ZQ_RSNoError);
        // Without this the second pass would find the first pass's incident too, and the count of
        // one would fail.
        store_test::alerts().clear();
        EXPECT_EQ(send("bob@example.net", u"s", {text(u"x")}), ZQ_RSRejected);
        ASSERT_EQ(incidents(702).size(), 1u);
        // Incident 702 ends with the reply code and then the reply text, so the code is the last
        // parameter but one.
        EXPECT_EQ(incidents(702)[0].params[incidents(702)[0].params.size() - 2], u"535");
        EXPECT_EQ(exim->count(), 0u);
    }
}

TEST_F(SmtpExim, WithoutCredentialsTheServerRefusesTheRecipient)
{
    ASSERT_TRUE(exim->start());
    start();
    // No user or password: after EHLO the client goes on to the mail without AUTH.
    ASSERT_EQ(account(exim->port()), ZQ_RSNoError);
    EXPECT_EQ(send("bob@example.net", u"s", {text(u"x")}), ZQ_RSRejected);
    ASSERT_EQ(incidents(702).size(), 1u);
    EXPECT_EQ(incidents(702)[0].params.back(), u"authentication required");
}

TEST_F(SmtpExim, RefusedRecipient)
{
    ASSERT_TRUE(exim->start());
    start();
    ASSERT_EQ(credentials(), ZQ_RSNoError);
    EXPECT_EQ(send("refused@example.net", u"s", {text(u"x")}), ZQ_RSRejected);
    ASSERT_EQ(incidents(702).size(), 1u);
    EXPECT_EQ(incidents(702)[0].params[incidents(702)[0].params.size() - 2], u"550");
    EXPECT_EQ(incidents(702)[0].params.back(), u"no such user here");
    EXPECT_EQ(exim->count(), 0u);
    /* The next mail, to a recipient the server takes, goes through. */
    EXPECT_EQ(send("bob@example.net", u"s", {text(u"x")}), ZQ_RSNoError);
    EXPECT_EQ(exim->count(), 1u);
}

TEST_F(SmtpExim, ServerClosingInTheMiddleOfAMailFailsIt)
{
    ASSERT_TRUE(exim->start());
    start();
    ASSERT_EQ(credentials(), ZQ_RSNoError);
    ZQ_Res_Handle acct{0, 0};
    // The mail is sent in separate steps instead of through send(), so that the server can be
    // stopped between the start and the text.
    ASSERT_EQ(ZQ_Engine_AccountFind(admin, u"alice", "SMTP", kAddress, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, &acct),
              ZQ_RSNoError);
    ZQ_Res_Handle sendHandle{0, 0};
    ASSERT_EQ(step([&](Step *s) {
                  return ZQ_Engine_AccountSendStart(acct, "bob@example.net", u"cut", "text/plain", &sendHandle,
                                                    stepDone, s);
              }),
              ZQ_RSNoError);
    /* The headers are sent; the server goes away. */
    exim->stop();
    const std::u16string big(100000, u'y');
    ZQ_RS rs = step([&](Step *s) {
        return ZQ_Engine_AccountSendText(sendHandle, static_cast<uint32_t>(big.size()), big.c_str(), stepDone, s);
    });
    // The loss may show while the text is sent or not before the finish; either is accepted, but a
    // handle whose text failed is aborted, not finished.
    if (rs == ZQ_RSNoError)
        rs = step([&](Step *s) { return ZQ_Engine_AccountSendFinish(sendHandle, stepDone, s); });
    else
        ZQ_Engine_AccountSendAbort(sendHandle);
    EXPECT_NE(rs, ZQ_RSNoError);
    EXPECT_NE(rs, ZQ_RSTimedOut);
    EXPECT_EQ(incidents(704).size(), 1u);
    ZQ_Engine_AccountRelease(acct, ZQ_ENGINE_RELEASE_ABANDON);
    EXPECT_EQ(exim->count(), 0u);
    /* The connection is gone: a new server takes the next mail. */
    ASSERT_TRUE(exim->start());
    ASSERT_EQ(account(exim->port(), {{kUser, "alice"}, {kPassword, "secret"}}, true), ZQ_RSNoError);
    EXPECT_EQ(send("bob@example.net", u"again", {text(u"x")}), ZQ_RSNoError);
    EXPECT_EQ(exim->count(), 1u);
}

TEST_F(SmtpExim, IdleConnectionIsReusedAndClosedAfterItsIdleTime)
{
    ASSERT_TRUE(exim->start());
    start(20);
    ASSERT_EQ(credentials(), ZQ_RSNoError);
    ASSERT_EQ(send("bob@example.net", u"one", {text(u"1")}), ZQ_RSNoError);
    ASSERT_EQ(send("carol@example.net", u"two", {text(u"2")}), ZQ_RSNoError);
    EXPECT_EQ(exim->count(), 2u);
    // Exim notes the authenticated user with each mail it takes, so one login gives two entries.
    EXPECT_TRUE(logged("A=plain:alice", 2)) << exim->log();
    /* Nothing happens before the idle time is over. */
    runFor(19);
    EXPECT_TRUE(incidents(707).empty());
    runFor(2);
    // The closing is an exchange with another process, so the incident may come a little after the
    // timer.
    ASSERT_TRUE(runUntil([&] { return !incidents(707).empty(); }));
    // 707 carries the connection's own count of finished mails; two connections would have
    // reported 1 each.
    EXPECT_EQ(incidents(707)[0].params.back(), u"2");
    /* Both mails went on the one connection that QUIT closed. */
    EXPECT_TRUE(logged("closed by QUIT")) << exim->log();
    EXPECT_EQ(exim->logCount("closed by QUIT"), 1u);
}

}  // namespace
}  // namespace smtp_test
