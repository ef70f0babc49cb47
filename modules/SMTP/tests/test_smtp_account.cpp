/* SMTP accounts through the engine: the content type, configurations the
 * module refuses, overlapping sends, closing an account with held and
 * active connections, and a server that never answers. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/socket.h>
#include <unistd.h>


#include "smtp_engine.h"
#include "scripted_peer.h"
#include "smtp_peer.h"
#include "zq_free_port.h"

namespace smtp_test {
namespace {

class SmtpAccount : public SmtpPeerEngine {
protected:
    /* Deactivates Alice's account (its type closes it). */
    void deactivate()
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_Engine_TableAccountEntry *info = nullptr;
        ASSERT_EQ(ZQ_Engine_AccountFind(admin, u"alice", "SMTP", kAddress, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr,
                                        nullptr, &info, nullptr, &h),
                  ZQ_RSNoError);
        info->inactive = 1;
        ASSERT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    }
    ZQ_Res_Handle held()
    {
        ZQ_Res_Handle h{0, 0};
        EXPECT_EQ(ZQ_Engine_AccountFind(admin, u"alice", "SMTP", kAddress, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr,
                                        nullptr, nullptr, nullptr, &h),
                  ZQ_RSNoError);
        return h;
    }
};

TEST_F(SmtpAccount, ContentTypeAndRefusedConfigurations)
{
    ASSERT_TRUE(peer->start());
    start();
    ASSERT_EQ(account(peer->port()), ZQ_RSNoError);
    ZQ_Res_Handle h = held();
    const char *type = nullptr;
    uint32_t max = 1;
    ASSERT_EQ(ZQ_Engine_AccountContentType(h, &type, &max), ZQ_RSNoError);
    EXPECT_STREQ(type, "text/plain");
    EXPECT_EQ(max, 0u);
    ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
    ASSERT_EQ(account(peer->port(), {{kHtml, "ON"}}, true), ZQ_RSNoError);
    h = held();
    ASSERT_EQ(ZQ_Engine_AccountContentType(h, &type, &max), ZQ_RSNoError);
    EXPECT_STREQ(type, "text/plain;q=0.9, text/html");
    ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
    /* Refused changes leave the account as it was. */
    EXPECT_EQ(account(peer->port(), {{kCharset, "NO-SUCH-SET"}}, true), ZQ_RSInvalidCharset);
    EXPECT_EQ(account(peer->port(), {{kServer, ""}}, true), ZQ_RSInvalidParameter);
    EXPECT_EQ(send("bob@example.net", u"still", {text(u"x")}), ZQ_RSNoError);
    EXPECT_EQ(peer->count(), 1u);
}

TEST_F(SmtpAccount, OverlappingSendsUseTwoConnections)
{
    ASSERT_TRUE(peer->start());
    start();
    ASSERT_EQ(account(peer->port()), ZQ_RSNoError);
    ZQ_Res_Handle h = held();
    Step a, b;
    ZQ_Res_Handle sa{0, 0}, sb{0, 0};
    ASSERT_EQ(ZQ_Engine_AccountSendStart(h, "bob@example.net", u"a", "text/plain", &sa, stepDone, &a), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_AccountSendStart(h, "carol@example.net", u"b", "text/plain", &sb, stepDone, &b),
              ZQ_RSNoError);
    ASSERT_TRUE(runUntil([&] { return a.done && b.done; }));
    EXPECT_EQ(a.rs, ZQ_RSNoError);
    EXPECT_EQ(b.rs, ZQ_RSNoError);
    EXPECT_EQ(step([&](Step *s) { return ZQ_Engine_AccountSendFinish(sb, stepDone, s); }), ZQ_RSNoError);
    EXPECT_EQ(step([&](Step *s) { return ZQ_Engine_AccountSendFinish(sa, stepDone, s); }), ZQ_RSNoError);
    ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
    EXPECT_EQ(peer->count(), 2u);
    EXPECT_EQ(peer->connections(), 2u);
}

TEST_F(SmtpAccount, ClosingTheAccountAbortsAnActiveConnection)
{
    ASSERT_TRUE(peer->start());
    start();
    ASSERT_EQ(account(peer->port()), ZQ_RSNoError);
    ASSERT_EQ(send("bob@example.net", u"one", {text(u"x")}), ZQ_RSNoError);
    /* A second send under way on the held connection (its MAIL FROM
     * awaited) when the account closes. */
    ZQ_Res_Handle h = held();
    Step pending;
    ZQ_Res_Handle s{0, 0};
    ASSERT_EQ(ZQ_Engine_AccountSendStart(h, "carol@example.net", u"two", "text/plain", &s, stepDone, &pending),
              ZQ_RSNoError);
    ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
    deactivate();
    ASSERT_TRUE(runUntil([&] { return pending.done; }));
    EXPECT_EQ(pending.rs, ZQ_RSAborted);
    /* Aborted while busy: incident 701, no QUIT. */
    EXPECT_EQ(incidents(701).size(), 1u);
    EXPECT_EQ(peer->count(), 1u);
    EXPECT_EQ(send("bob@example.net", u"gone", {}), ZQ_RSNotFound);
}

/* An account the module does not run (inactive) is its owner's to change:
 * the change is stored and nothing runs; activated, the account sends
 * through the server it was given meanwhile. Another user's account of
 * the same address leaves alice's running account alone while it is
 * inactive, and finds the address taken when it is activated. */
TEST_F(SmtpAccount, AnInactiveAccountIsChangedAndSendsWithTheChangeOnceActive)
{
    ASSERT_TRUE(peer->start());
    start();
    /* Made, and changed, while inactive. */
    auto commit = [&](const char16_t *user, uint32_t mode, uint16_t port, bool inactive) {
        ZQ_Res_Handle h{0, 0}, items{0, 0};
        ZQ_Engine_TableAccountEntry *info = nullptr;
        ZQ_RS rs = ZQ_Engine_AccountFind(admin, user, "SMTP", kAddress, mode, nullptr, nullptr, nullptr, &info,
                                         &items, &h);
        if (rs != ZQ_RSNoError)
            return rs;
        info->flags = ZQ_ENGINE_ACCOUNT_SENDS;
        info->inactive = inactive ? 1 : 0;
        for (const auto &e : std::map<uint32_t, std::string>{{kServer, "127.0.0.1"},
                                                             {kPort, std::to_string(port)},
                                                             {kSenderEmail, "alice@example.org"},
                                                             {kHtml, "no"}})
            ZQ_Engine_MessageStringAdd(items, e.first, e.second.c_str());
        ZQ_Engine_MessageUnicodeAdd(items, kSenderName, u"Alice Example");
        return ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT);
    };
    ASSERT_EQ(commit(u"alice", ZQ_ENGINE_FIND_NEW, 1, true), ZQ_RSNoError);
    ASSERT_EQ(commit(u"alice", ZQ_ENGINE_FIND_EXACT, peer->port(), true), ZQ_RSNoError);
    EXPECT_EQ(send("bob@example.net", u"inactive", {text(u"x")}), ZQ_RSNotFound) << "not run";
    ASSERT_EQ(commit(u"alice", ZQ_ENGINE_FIND_EXACT, peer->port(), false), ZQ_RSNoError);
    ASSERT_EQ(send("bob@example.net", u"active", {text(u"x")}), ZQ_RSNoError);
    EXPECT_EQ(peer->count(), 1u);
    /* bob's account of the same address. */
    addUser(admin, u"bob", u"b");
    EXPECT_EQ(commit(u"bob", ZQ_ENGINE_FIND_NEW, 1, true), ZQ_RSNoError);
    EXPECT_EQ(commit(u"bob", ZQ_ENGINE_FIND_EXACT, 2, true), ZQ_RSNoError);
    EXPECT_EQ(commit(u"bob", ZQ_ENGINE_FIND_EXACT, 2, false), ZQ_RSAlreadyExists);
    ASSERT_EQ(send("bob@example.net", u"still alice's", {text(u"x")}), ZQ_RSNoError);
    EXPECT_EQ(peer->count(), 2u);
}

TEST_F(SmtpAccount, ClosingTheAccountClosesAHeldConnectionWithoutQuit)
{
    ASSERT_TRUE(peer->start());
    start();
    ASSERT_EQ(account(peer->port()), ZQ_RSNoError);
    ASSERT_EQ(send("bob@example.net", u"one", {text(u"x")}), ZQ_RSNoError);
    deactivate();
    ASSERT_EQ(incidents(707).size(), 1u);
    EXPECT_EQ(incidents(707)[0].params.back(), u"1");
    EXPECT_TRUE(incidents(701).empty());
}

TEST_F(SmtpAccount, AServerThatNeverAnswersTimesOut)
{
    /* A listening socket that takes connections into its backlog and says
     * nothing. */
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a), 0);
    ASSERT_EQ(listen(fd, 4), 0);
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len), 0);
    start(30, "", 5);
    ASSERT_EQ(account(ntohs(a.sin_port)), ZQ_RSNoError);
    ZQ_Res_Handle h = held();
    Step st;
    ZQ_Res_Handle s{0, 0};
    ASSERT_EQ(ZQ_Engine_AccountSendStart(h, "bob@example.net", u"s", "text/plain", &s, stepDone, &st), ZQ_RSNoError);
    runFor(4);
    EXPECT_FALSE(st.done);
    runFor(2);
    ASSERT_TRUE(runUntil([&] { return st.done; }));
    EXPECT_EQ(st.rs, ZQ_RSTimedOut);
    /* No line of the greeting was read: 704, never 702 or 703. */
    EXPECT_EQ(incidents(704).size(), 1u);
    EXPECT_TRUE(incidents(702).empty());
    EXPECT_TRUE(incidents(703).empty());
    ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_ABANDON);
    close(fd);
}

}  // namespace
}  // namespace smtp_test

namespace smtp_test {
namespace {

/* Without a port the account connects to 25, or with SECURE to 465 (implicit
 * TLS); the connect incident names the port tried. Nothing listens there
 * on a test machine: the connect is refused. */
TEST_F(SmtpAccount, DefaultPortsArePlain25AndSecure465)
{
    if (zqPortAccepts(25) || zqPortAccepts(465))
        GTEST_SKIP() << "a server listens on port 25 or 465 here";
    start(30, "", 2);
    for (const char *secure : {"no", "yes"}) {
        ASSERT_EQ(account(0, {{kPort, "0"}, {kSecure, secure}}, std::string(secure) == "yes"), ZQ_RSNoError);
        store_test::alerts().clear();
        EXPECT_NE(send("bob@example.net", u"s", {text(u"x")}), ZQ_RSNoError);
        ASSERT_EQ(incidents(706).size(), 1u) << secure;
        EXPECT_EQ(incidents(706)[0].params.back(), std::string(secure) == "yes" ? u"465" : u"25");
        EXPECT_EQ(incidents(706)[0].params[incidents(706)[0].params.size() - 2], u"127.0.0.1");
    }
}

}  // namespace
}  // namespace smtp_test

namespace smtp_test {
namespace {

TEST_F(SmtpAccount, GreetingsThatEndTheSession)
{
    struct Case {
        const char *greeting;
        ZQ_RS rs;
        uint32_t incident;
        std::u16string last; /* the incident's last parameter */
    } cases[] = {
        {"421 4.3.2 too busy\r\n", ZQ_RSServerNotReady, 702, u"4.3.2 too busy"},
        {"554\r\n", ZQ_RSRejected, 703, u"554"},
        {"22\r\n", ZQ_RSInvalidPDU, 704, u"Invalid PDU"},
        /* A reply whose second line never ends: the read time runs out. */
        {"220-mail.test\r\n220-wait", ZQ_RSTimedOut, 704, u"Operation timed-out"},
    };
    /* A read time of a minute: the virtual clock moves on with each idle
     * step, so a short one could pass before a busy machine's peer thread
     * has written its greeting. */
    start(30, "", 60);
    bool first = true;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.greeting);
        /* The scripted greeting, then nothing: it reads until the client
         * closes. */
        email_test::ScriptedPeer scripted({}, c.greeting, "");
        ASSERT_NE(scripted.port(), 0);
        ASSERT_EQ(account(scripted.port(), {}, !first), ZQ_RSNoError);
        first = false;
        store_test::alerts().clear();
        EXPECT_EQ(send("bob@example.net", u"s", {text(u"x")}), c.rs);
        ASSERT_EQ(incidents(c.incident).size(), 1u);
        EXPECT_EQ(incidents(c.incident)[0].params.back(), c.last);
    }
}

}  // namespace
}  // namespace smtp_test
