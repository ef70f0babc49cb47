/* The IM module loaded by the engine library with the user, account,
 * contact, rule, queue and journal stores on the in-memory back-end, its
 * "AOL" accounts signing on to the scripted TOC peer on loopback, on the
 * virtual clock. */
#include <gtest/gtest.h>

#include <string.h>

#include <map>
#include <string>
#include <vector>

#include "fake_toc_peer.h"
#include "im_test_support.h"
#include "store_engine.h"
#include "zq_account.h"
#include "zq_facade.h"
#include "zq_message.h"
#include "zq_queue.h"
#include "zq_session.h"
#include "zq_table.h"
#include "zq_timer.h"

namespace {

using namespace store_test;
using im_test::ClientItem;
using im_test::FakeTocPeer;
using im_test::flap;
using im_test::tocData;

// Drives the loaded module from both ends: through the engine's account, journal and queue calls
// on the user's side, and through the scripted peer on the server's side. A test commits an
// account, lets virtual time pass and then compares the frames the peer recorded, the alerts, the
// journal and the statuses in the shared completion list. A notification is judged by its return
// value and by its later completion. The run times follow from the first session's 15-second delay
// and the scheduler's 10-second tick, so 30 seconds cover a sign-on.
const uint32_t kUser = 0x4022E000u, kPassword = 0x4022F000u, kServer = 0x4022D000u, kPort = 0x40230000u,
               kBuddy = 0x40251000u, kCharset = 0x40242000u;

// Holds its own copies of the journal fields the tests compare, so that nothing points back into
// an entry.
struct Received {
    std::string originator, accountType, address;
    int32_t originatorType;
    std::u16string subject;
};

using im_test::alertsOf;
// Another name for the function, not for the list: completions() returns the one list that
// onNotified appends to and startAsAlice empties.
const auto &completions = im_test::reports;
const auto onNotified = im_test::onReport;

// Owns the peer, whose constructor opens the listener, so the port is known before SetUp writes it
// into the configuration.
class ImAccounts : public im_test::ImEngine {
protected:
    ImAccounts()
        : ImEngine({ZQ_USER_MODULE, ZQ_ACCOUNT_MODULE, ZQ_CONTACT_MODULE, ZQ_RULE_MODULE, ZQ_QUEUE_MODULE,
                       ZQ_JOURNAL_MODULE, ZQ_IM_MODULE})
    {
    }
    void SetUp() override
    {
        StoreEngine::SetUp();
        /* The module's keys name the peer too, for accounts without SERVER
         * and PORT items. */
        configure("<im><aol><server type='string' value='127.0.0.1'/><port type='int' value='" +
                  std::to_string(peer.port()) + "'/></aol></im>");
        // The configuration has to be in place before the engine starts, and the peer can join the
        // dispatcher's wait only after that.
        startAsAlice();
        peer.attach();
    }
    void TearDown() override
    {
        // Comes first because detach deregisters its descriptors through the engine, which must
        // still be running.
        peer.detach();
        StoreEngine::TearDown();
    }

    /* An AOL account of alice's on the peer; extra items by id. */
    ZQ_RS addAccount(const char *address, std::map<uint32_t, std::string> extra = {})
    {
        // Defaults that extra replaces by id. An empty string in extra leaves the item out
        // altogether, as the loop that adds the items skips it.
        std::map<uint32_t, std::string> items = {{kUser, "My Name"},
                                                 {kPassword, "password"},
                                                 {kServer, "127.0.0.1"},
                                                 {kPort, std::to_string(peer.port())},
                                                 {kBuddy, "Carol"}};
        for (const auto &e : extra)
            items[e.first] = e.second;
        ZQ_Res_Handle h{0, 0}, msg{0, 0};
        ZQ_Engine_TableAccountEntry *info = nullptr;
        // The new entry is filled in through info and msg. The release with COMMIT decides whether
        // it is accepted, and its status is what the caller gets.
        ZQ_RS rs = ZQ_Engine_AccountFind(alice, nullptr, "AOL", address, ZQ_ENGINE_FIND_NEW, nullptr, nullptr,
                                         nullptr, &info, &msg, &h);
        if (rs != ZQ_RSNoError)
            return rs;
        info->flags = 0x0A;
        for (const auto &i : items)
            if (!i.second.empty()) {
                EXPECT_EQ(ZQ_Engine_MessageStringAdd(msg, i.first, i.second.c_str()), ZQ_RSNoError);
            }
        return ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT);
    }

    /* A notification through the engine to the account. */
    ZQ_RS notify(const char *address, const char *to, const std::u16string &text)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_RS rs = ZQ_Engine_AccountFind(alice, nullptr, "AOL", address, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr,
                                         nullptr, nullptr, nullptr, &h);
        if (rs != ZQ_RSNoError)
            return rs;
        // This status says only whether the account took the notification. How the sending went is
        // reported through onNotified, which can be long after the handle is released.
        rs = ZQ_Engine_AccountNotify(h, to, u"subject", "text/plain", text.c_str(), onNotified, nullptr);
        EXPECT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
        return rs;
    }

    /* Runs until the first session of a new account is online. */
    void signOn(const char *address = "myname")
    {
        ASSERT_EQ(addAccount(address), ZQ_RSNoError);
        runFor(30);
        // The peer counts commands over all its connections, so this helper fits only a test's
        // first sign-on. A failed ASSERT leaves the helper, not the test that called it.
        ASSERT_EQ(peer.commands().size(), 4u) << "toc_signon, toc_add_buddy, toc_init_done, toc_set_caps";
    }

    /* Alice's received messages from her journal, oldest first. */
    std::vector<Received> received()
    {
        std::vector<Received> out;
        for (const ZQ_Engine_TableJournalEntry &e : alice_engine::receivedMessages(alice))
            out.push_back({e.originator, e.accountType, e.address, e.originatorType, e.subject});
        return out;
    }

    FakeTocPeer peer;
};

TEST_F(ImAccounts, SignsOnWithTheFramesOfTheProtocol)
{
    ASSERT_EQ(addAccount("myname"), ZQ_RSNoError);
    runFor(14);
    EXPECT_EQ(peer.connections, 0) << "the first session is due 15 seconds after the add";
    runFor(16);
    ASSERT_EQ(peer.items.size(), 6u);
    EXPECT_TRUE(peer.items[0].flapon);
    EXPECT_EQ(peer.items[0].raw, "FLAPON\r\n\r\n");
    EXPECT_EQ(peer.items[1].type, 1);
    EXPECT_EQ(peer.items[1].seq, 1);
    // The length is given because the text holds NULs, at which a plain literal would end: four
    // bytes for the 1, two pairs of bytes, then the six letters of the name make 14.
    EXPECT_EQ(peer.items[1].raw, std::string("\0\0\0\1\0\1\0\6myname", 14));
    const char *expected[] = {
        "toc_signon login.oscar.aol.com 5190 myname 0x2408105c23001130 english \"Ostrel Tic Client V0.1\"",
        "toc_add_buddy myname carol",
        "toc_init_done",
        "toc_set_caps 09461343-4C7F-11D1-8222-444553540000 09461348-4C7F-11D1-8222-444553540000",
    };
    for (size_t i = 0; i < 4; i++) {
        EXPECT_EQ(peer.items[2 + i].type, 2);
        // The type 1 frame had number 1, so the four commands must carry 2 to 5 without a gap.
        EXPECT_EQ(peer.items[2 + i].seq, 2 + i);
        EXPECT_EQ(peer.items[2 + i].data, expected[i]);
        EXPECT_EQ(peer.items[2 + i].raw.back(), '\0') << "each command ends with its NUL";
    }
    ASSERT_EQ(alertsOf("IM-TOC", 823).size(), 1u);
    EXPECT_EQ(peer.connections, 1);
}

TEST_F(ImAccounts, WithoutServerItemsTheModuleKeysServe)
{
    // Empty strings take out the server, the port and the first buddy, so the address can only
    // come from the configuration. Buddy ids go up in steps of 0x10; the gap between 0x20 and 0x70
    // must not end the list. The unknown charset must not stop the sign-on either.
    ASSERT_EQ(addAccount("myname", {{kServer, ""}, {kPort, ""}, {kBuddy, ""}, {kBuddy + 0x10, "B1"},
                                    {kBuddy + 0x20, "B2"}, {kBuddy + 0x70, "B7"}, {kCharset, "NO-SUCH-CHARSET"}}),
              ZQ_RSNoError);
    runFor(30);
    ASSERT_EQ(peer.connections, 1);
    ASSERT_GE(peer.commands().size(), 2u);
    // Items 0 to 2 are the preamble, the type 1 frame and toc_signon, so the buddy list is item 3.
    EXPECT_EQ(peer.items[3].data, "toc_add_buddy myname b1 b2 b7");
}

TEST_F(ImAccounts, BuddiesComeAndGoAndMessagesBecomeEvents)
{
    signOn();
    // The field after the name tells whether the buddy is online: the first T raises alert 801,
    // and the F further down raises 802.
    peer.send(tocData("UPDATE_BUDDY:Carol:T:0:1700000000:0: O"));
    peer.send(tocData("UPDATE_BUDDY:Carol:T:0:1700000000:0: O")); /* already online: nothing */
    runFor(1);
    ASSERT_EQ(alertsOf("IM", 801).size(), 1u);
    EXPECT_EQ(alertsOf("IM", 801)[0].params[0], u"Carol");
    /* An IM_IN in two pieces, and HTML that is stripped; Latin-1 text. */
    const std::string im = tocData("IM_IN:Carol:F:<HTML><B>caf\xe9</B> at 5</HTML>");
    // Eleven bytes are the 6-byte frame header and "IM_IN", so the client first holds a header
    // that announces more data than has come. The rest follows a virtual second later, within the
    // three seconds run next.
    peer.sendSplit(im, 11);
    runFor(3);
    peer.send(tocData("UPDATE_BUDDY:Carol:F:0:0:0: "));
    runFor(1);
    EXPECT_EQ(alertsOf("IM", 802).size(), 1u);
    auto got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].originator, "Carol");
    EXPECT_EQ(got[0].originatorType, 9);
    EXPECT_EQ(got[0].accountType, "AOL");
    EXPECT_EQ(got[0].address, "myname");
    EXPECT_EQ(got[0].subject, u"caf\u00e9 at 5");
}

TEST_F(ImAccounts, BytesTheAccountCharsetRefusesArriveAsQuestionMarks)
{
    ASSERT_EQ(addAccount("myname", {{kCharset, "UTF-8"}}), ZQ_RSNoError);
    runFor(30);
    // FF cannot begin a UTF-8 sequence and becomes one question mark. C3 A9 right behind it must
    // still decode to U+00E9, so only the refused byte is lost. The last four bytes are U+1F389.
    peer.send(tocData("IM_IN:Carol:T:a\xff\xc3\xa9z \xf0\x9f\x8e\x89"));
    runFor(1);
    auto got = received();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].subject, u"a?\u00e9z \U0001F389"); /* beyond the first plane: a surrogate pair */
}

TEST_F(ImAccounts, NotificationsGoOutAsMessagesAndReportWhenSent)
{
    signOn();
    /* No buddy online: "*" has no recipient. */
    EXPECT_EQ(notify("myname", "*", u"hello"), ZQ_RSNoError);
    runFor(1);
    // The call itself returned success; that nobody was there to receive the text shows only in
    // the completion.
    ASSERT_EQ(completions(), std::vector<ZQ_RS>{ZQ_RSNoRecipients});
    completions().clear();
    // Both frames go out in one write, so the client has to part them by their lengths.
    peer.send(tocData("UPDATE_BUDDY:Carol:T:0:0:0: O") + tocData("UPDATE_BUDDY:Dave X:T:0:0:0: O"));
    runFor(1);
    /* Every buddy online gets the text, quoted; one report for all. */
    EXPECT_EQ(notify("myname", "*", u"cost $5 \"now\"\r\nbye"), ZQ_RSNoError);
    EXPECT_EQ(notify("myname", "Eve", u""), ZQ_RSNoError) << "empty content: the subject goes";
    runFor(2);
    const std::vector<std::string> sent = peer.sentIms();
    ASSERT_EQ(sent.size(), 3u);
    // The recipient is written in lower case, and "Dave X" below loses its space too. Dollar signs
    // and quotes get a backslash, and CR LF becomes one break tag.
    EXPECT_EQ(sent[0], "carol \"cost \\$5 \\\"now\\\"<BR>bye\"");
    EXPECT_EQ(sent[1], "davex \"cost \\$5 \\\"now\\\"<BR>bye\"");
    EXPECT_EQ(sent[2], "eve \"subject\"");
    EXPECT_EQ(completions(), (std::vector<ZQ_RS>{ZQ_RSNoError, ZQ_RSNoError}));
    /* Sequence numbers go on after the sign-on's five. */
    EXPECT_EQ(peer.items.back().seq, 8);
}

TEST_F(ImAccounts, RecipientsAndTextsAreBounded)
{
    ASSERT_EQ(addAccount("myname"), ZQ_RSNoError);
    runFor(1);
    // The bounds are checked while the account is still offline, so a refusal comes from the call
    // and needs no session. A name of 64 characters is refused, and so is one with a line break in
    // it.
    EXPECT_EQ(notify("myname", std::string(64, 'x').c_str(), u"hi"), ZQ_RSInvalidParameter);
    EXPECT_EQ(notify("myname", "bob\r\ntoc_evil", u"hi"), ZQ_RSInvalidParameter);
    // The two lengths sit on either side of the limit: 2046 characters are taken, 2047 are not.
    EXPECT_EQ(notify("myname", "bob", std::u16string(2047, u'a')), ZQ_RSBufferOverflow);
    EXPECT_EQ(notify("myname", "bob", std::u16string(2046, u'a')), ZQ_RSNoError);
    runFor(1);
    // The refused calls gave their error as the return value and leave no completion behind; the
    // accepted one is still waiting for a session.
    EXPECT_TRUE(completions().empty()) << "not sent yet";
}

TEST_F(ImAccounts, MessagesQueuedOfflineAreSentOnceOnline)
{
    ASSERT_EQ(addAccount("myname"), ZQ_RSNoError);
    runFor(1);
    EXPECT_EQ(notify("myname", "Bob", u"one"), ZQ_RSNoError);
    EXPECT_EQ(notify("myname", "Bob", u"two"), ZQ_RSNoError);
    // Together with the second before, this makes 11 seconds, short of the 15 after which the
    // first session is due. The 20 seconds run later take it past the sign-on.
    runFor(10);
    EXPECT_TRUE(completions().empty()) << "a notification is reported only once sent";
    runFor(20);
    EXPECT_EQ(peer.sentIms(), (std::vector<std::string>{"bob \"one\"", "bob \"two\""}));
    EXPECT_EQ(completions(), (std::vector<ZQ_RS>{ZQ_RSNoError, ZQ_RSNoError}));
}

TEST_F(ImAccounts, FramesBehindTheSignOnReplyAreProcessed)
{
    // A script replaces the standard server, so it hands everything but the sign-on to serve,
    // which still answers the preamble. The sign-on gets three frames in one write: what arrives
    // together with the awaited reply must not be lost.
    peer.onItem = [](FakeTocPeer &p, const ClientItem &item) {
        if (item.data.rfind("toc_signon ", 0) == 0)
            p.send(tocData("SIGN_ON:TOC1.0") + tocData("CONFIG:m 1") + tocData("UPDATE_BUDDY:Carol:T:0:0:0: O"));
        else
            p.serve(item);
    };
    signOn();
    runFor(1);
    EXPECT_EQ(alertsOf("IM", 801).size(), 1u);
    EXPECT_EQ(alertsOf("IM-TOC", 826).size(), 0u);
}

TEST_F(ImAccounts, AnOversizedFrameEndsTheSessionAndItIsRetried)
{
    signOn();
    // The given length keeps the NUL in the header: type 2, sequence 9 (octal 11), size 0B B8,
    // which is 11 * 256 + 184 = 3000. Only 100 data bytes follow, so the session has to end on the
    // header and not wait for the rest.
    peer.send(std::string("*\2\0\11\x0b\xb8", 6) + std::string(100, 'x')); /* 3000 data bytes announced */
    runFor(1);
    auto failed = alertsOf("IM-TOC", 826);
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].params[0], u"Invalid PDU");
    EXPECT_TRUE(peer.clientClosed);
    /* A failed session: the next one after 3 minutes, then 6. */
    runFor(170);
    EXPECT_EQ(peer.connections, 1);
    // So far 171 seconds have passed since the bad frame, short of the 180-second wait. At 191
    // both the wait and a tick of up to 10 seconds are over.
    runFor(20);
    EXPECT_EQ(peer.connections, 2);
}

TEST_F(ImAccounts, APeerThatDropsTheSessionIsSignedOnAgainAfterThreeMinutes)
{
    signOn();
    // The peer closes first here. clientClosed is set only when the peer reads the end of the
    // client's stream, so the test looks for the alert instead.
    peer.drop();
    runFor(1);
    EXPECT_EQ(alertsOf("IM-TOC", 826).size(), 1u);
    runFor(170);
    EXPECT_EQ(peer.connections, 1);
    runFor(20);
    EXPECT_EQ(peer.connections, 2);
    // Items are kept across connections: four commands from each of the two sign-ons.
    EXPECT_EQ(peer.commands().size(), 8u);
}

TEST_F(ImAccounts, ARefusedSignOnBacksOff)
{
    // Every sign-on is answered with an error, so each session fails and the waits between them
    // can be measured.
    peer.onItem = [](FakeTocPeer &p, const ClientItem &item) {
        if (item.data.rfind("toc_signon ", 0) == 0)
            p.send(tocData("ERROR:980"));
        else
            p.serve(item);
    };
    ASSERT_EQ(addAccount("myname"), ZQ_RSNoError);
    runFor(30);
    ASSERT_EQ(alertsOf("IM-TOC", 825).size(), 1u);
    EXPECT_EQ(alertsOf("IM-TOC", 825)[0].params[1], u"Incorrect nickname or password");
    EXPECT_EQ(alertsOf("IM-TOC", 824).size(), 1u);
    /* 3 minutes, then 6, then 9 and 9 (a session starts at the scheduler's
     * first 10-second tick after it is due). */
    runFor(180 + 360 + 540 + 540 + 20);
    const int waits[] = {180, 360, 540, 540};
    // The first connection and four retries, one after each wait.
    ASSERT_EQ(peer.connectedAt.size(), 5u);
    for (int i = 0; i < 4; i++) {
        // Dividing by 1e6 takes msecs as millionths of a second. The difference may be negative:
        // from 10.9 to 191.1 seconds it is 181 - 0.8 = 180.2.
        const double gap = (peer.connectedAt[i + 1].secs - peer.connectedAt[i].secs) +
                           (peer.connectedAt[i + 1].msecs - peer.connectedAt[i].msecs) / 1e6;
        EXPECT_GE(gap, waits[i]) << i;
        EXPECT_LE(gap, waits[i] + 10) << i;
    }
    EXPECT_EQ(alertsOf("IM-TOC", 824).size(), 5u);
}

TEST_F(ImAccounts, AMissedKeepAliveEndsTheSession)
{
    signOn();
    // The data is 60 as a four-byte number, high byte first. The peer then stays silent: after 60
    // seconds there must be no alert yet, and by 62 the session must have ended with alert 828.
    peer.send(flap(5, 9, std::string("\0\0\0\x3c", 4)));
    runFor(60);
    EXPECT_EQ(alertsOf("IM-TOC", 828).size(), 0u);
    runFor(2);
    EXPECT_EQ(alertsOf("IM-TOC", 828).size(), 1u);
    EXPECT_TRUE(peer.clientClosed);
}

TEST_F(ImAccounts, APeerThatStallsAtSignOnFailsTheSession)
{
    // An empty script also replaces the standard server, so even the preamble goes unanswered. The
    // client waits for the reply and sends nothing more, which leaves a single item.
    peer.onItem = [](FakeTocPeer &, const ClientItem &) {};
    ASSERT_EQ(addAccount("myname"), ZQ_RSNoError);
    runFor(30);
    EXPECT_EQ(peer.items.size(), 1u);
    // The session began 15 to 25 seconds after the add, so by now, at 95 seconds, it has been
    // stalled for at least 70.
    runFor(65);
    EXPECT_EQ(alertsOf("IM-TOC", 826).size(), 1u);
    EXPECT_TRUE(peer.clientClosed);
}

TEST_F(ImAccounts, ContentTypesAndDeletion)
{
    ASSERT_EQ(addAccount("myname"), ZQ_RSNoError);
    ZQ_Res_Handle h{0, 0};
    ASSERT_EQ(ZQ_Engine_AccountFind(alice, nullptr, "AOL", "myname", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, &h),
              ZQ_RSNoError);
    const char *types = nullptr;
    uint32_t max = 0;
    EXPECT_EQ(ZQ_Engine_AccountContentType(h, &types, &max), ZQ_RSNoError);
    EXPECT_STREQ(types, "text/plain;q=0.9, text/html");
    EXPECT_EQ(max, 2048u);
    // No session has started yet, so the message is still queued when the release with DELETE
    // removes the account.
    EXPECT_EQ(ZQ_Engine_AccountNotify(h, "bob", u"s", "text/plain", u"queued", onNotified, nullptr), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_DELETE), ZQ_RSNoError);
    runFor(1);
    EXPECT_EQ(completions(), std::vector<ZQ_RS>{ZQ_RSAborted}) << "a message never sent is reported failed";
    // Counts of zero show that the deletion gave back both the account and its queued message.
    EXPECT_EQ(moduleResUsed("IM Account"), 0u);
    EXPECT_EQ(moduleResUsed("IM Message"), 0u);
    // Runs past the time at which the deleted account's first session would have been due.
    runFor(30);
    EXPECT_EQ(peer.connections, 0);
}

/* An account the module does not run (inactive) is its owner's to change:
 * the change is stored and nothing signs on; activated, the account signs
 * on to the server it was given meanwhile. Another user's account of the
 * same screen name leaves alice's alone while inactive, and finds the
 * name taken when activated. */
TEST_F(ImAccounts, AnInactiveAccountIsChangedAndSignsOnWithTheChangeOnceActive)
{
    // Creates or changes the account in one step, for the caller or for the user named. It returns
    // the status instead of asserting it, because one of the calls below is meant to be refused.
    auto commit = [&](ZQ_Res_Handle caller, const char16_t *user, uint32_t mode, uint16_t port, bool inactive) {
        ZQ_Res_Handle h{0, 0}, msg{0, 0};
        ZQ_Engine_TableAccountEntry *info = nullptr;
        ZQ_RS rs = ZQ_Engine_AccountFind(caller, user, "AOL", "myname", mode, nullptr, nullptr, nullptr, &info, &msg,
                                         &h);
        if (rs != ZQ_RSNoError)
            return rs;
        info->flags = 0x0A;
        info->inactive = inactive ? 1 : 0;
        for (const auto &i : std::map<uint32_t, std::string>{{kUser, "My Name"},
                                                             {kPassword, "password"},
                                                             {kServer, "127.0.0.1"},
                                                             {kPort, std::to_string(port)}})
            EXPECT_EQ(ZQ_Engine_MessageStringAdd(msg, i.first, i.second.c_str()), ZQ_RSNoError);
        return ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT);
    };
    // Port 1 is not the peer's. The next commit gives the right one while the account is still
    // inactive, so the later sign-on proves that the change was stored.
    ASSERT_EQ(commit(alice, nullptr, ZQ_ENGINE_FIND_NEW, 1, true), ZQ_RSNoError);
    ASSERT_EQ(commit(alice, nullptr, ZQ_ENGINE_FIND_EXACT, peer.port(), true), ZQ_RSNoError);
    EXPECT_EQ(moduleResUsed("IM Account"), 0u) << "not run";
    runFor(30);
    EXPECT_EQ(peer.connections, 0);
    ASSERT_EQ(commit(alice, nullptr, ZQ_ENGINE_FIND_EXACT, peer.port(), false), ZQ_RSNoError);
    runFor(30);
    ASSERT_EQ(peer.commands().size(), 4u) << "signed on with the port given while inactive";
    /* bob's account of the same screen name. */
    addUser(admin, u"bob", u"b");
    EXPECT_EQ(commit(admin, u"bob", ZQ_ENGINE_FIND_NEW, 1, true), ZQ_RSNoError);
    EXPECT_EQ(commit(admin, u"bob", ZQ_ENGINE_FIND_EXACT, 2, true), ZQ_RSNoError);
    // The name is contested only on activation: bob's two inactive commits passed, but alice's
    // running account already holds the screen name, so this one is refused.
    EXPECT_EQ(commit(admin, u"bob", ZQ_ENGINE_FIND_EXACT, 2, false), ZQ_RSAlreadyExists);
    ASSERT_EQ(moduleResUsed("IM Account"), 1u) << "alice's runs on";
    EXPECT_EQ(notify("myname", "Carol", u"still alice's"), ZQ_RSNoError);
}

/* A queue worker as the default one works: each due record of the account
 * is delivered as a notification of its journal entry (the entry's subject,
 * to its sender), and the record is deleted once the account reports the
 * delivery. */
struct QueueRun {
    // Kept from the worker's call, because QueueWorkerDone needs it when the delivery is reported.
    ZQ_Res_Handle timer{0, 0};
    ZQ_Res_Handle user{0, 0};
    // The record's due time as the first lookup returned it; queueDelivered uses it to find the
    // same record again.
    ZQ_Time due{};
    std::string type, address;
    std::vector<ZQ_RS> delivered;
};

// Completes the notification that deliverQueued started, with the run as its tag. Only a success
// deletes the record; after a failure it stays in the queue. The worker is reported done in both
// cases, which ends the pending state that deliverQueued returned.
void queueDelivered(void *tag, ZQ_RS rs)
{
    auto *run = static_cast<QueueRun *>(tag);
    run->delivered.push_back(rs);
    ZQ_Res_Handle h{0, 0};
    if (rs == ZQ_RSNoError &&
        ZQ_Engine_QueueFind(run->user, nullptr, run->type.c_str(), run->address.c_str(), &run->due,
                            ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, &h) == ZQ_RSNoError) {
        EXPECT_EQ(ZQ_Engine_QueueRelease(h, ZQ_ENGINE_RELEASE_DELETE, nullptr), ZQ_RSNoError);
    }
    EXPECT_EQ(ZQ_Engine_QueueWorkerDone(run->timer), ZQ_RSNoError);
}

// Goes from the queue record to the journal entry with the same time, then to the account, and
// hands the entry over as a notification. If the account takes it, the answer is OperationPending,
// since the work ends only in queueDelivered; a refusal is returned as it is.
ZQ_RS deliverQueued(ZQ_Res_Handle timer, void *tag, const ZQ_WCHAR *, const char *type, const char *address,
                    const ZQ_Time *, ZQ_Res_Handle session)
{
    auto *run = static_cast<QueueRun *>(tag);
    run->timer = timer;
    run->type = type;
    run->address = address;
    EXPECT_EQ(ZQ_Engine_SessionInfo(session, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &run->user),
              ZQ_RSNoError);
    const ZQ_Time zero = {0, 0};
    ZQ_Res_Handle q{0, 0}, j{0, 0}, acct{0, 0};
    ZQ_Engine_TableQueueEntry *record = nullptr;
    // FIRST from time zero gives the first record of this account, and its due time is stored in
    // run->due. Finding none counts as success: there is nothing to deliver.
    if (ZQ_Engine_QueueFind(run->user, nullptr, type, address, &zero, ZQ_ENGINE_FIND_FIRST, &run->due, &record, &q) !=
        ZQ_RSNoError)
        return ZQ_RSNoError;
    // Copied while the record is still held, as the journal lookup that needs it comes after the
    // release.
    const ZQ_Time when = record->time;
    EXPECT_EQ(ZQ_Engine_QueueRelease(q, ZQ_ENGINE_RELEASE_ABANDON, nullptr), ZQ_RSNoError);
    ZQ_Engine_TableJournalEntry *entry = nullptr;
    EXPECT_EQ(ZQ_Engine_JournalFind(run->user, nullptr, &when, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, &entry,
                                    nullptr, &j),
              ZQ_RSNoError);
    if (entry == nullptr)
        return ZQ_RSNotFound;
    EXPECT_EQ(ZQ_Engine_AccountFind(run->user, nullptr, type, address, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr,
                                    nullptr, nullptr, nullptr, &acct),
              ZQ_RSNoError);
    // Recipient and text are read from the journal entry, so its handle is released only after the
    // call. The subject is passed as the content too.
    ZQ_RS rs = ZQ_Engine_AccountNotify(acct, entry->originator, entry->subject, "text/plain", entry->subject,
                                       queueDelivered, run);
    ZQ_Engine_AccountRelease(acct, ZQ_ENGINE_RELEASE_ABANDON);
    ZQ_Engine_JournalRelease(j, ZQ_ENGINE_RELEASE_ABANDON);
    return rs == ZQ_RSNoError ? ZQ_RSOperationPending : rs;
}

TEST_F(ImAccounts, AQueuedEventIsDeliveredAsAMessage)
{
    // The worker gets a pointer to this local variable as its tag, so the worker is removed before
    // the test returns.
    QueueRun run;
    ZQ_Res_Handle worker{0, 0};
    ASSERT_EQ(ZQ_Engine_QueueWorkerAdd("im test worker", "AOL", "", deliverQueued, &run, &worker), ZQ_RSNoError);
    signOn();
    peer.send(tocData("IM_IN:Carol:F:call me back"));
    runFor(1);
    /* The received message's event is queued for delivery by the account. */
    ZQ_Res_Handle acct{0, 0}, j{0, 0};
    ASSERT_EQ(ZQ_Engine_AccountFind(alice, nullptr, "AOL", "myname", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr,
                                    nullptr, nullptr, &acct),
              ZQ_RSNoError);
    const ZQ_Time zero = {0, 0};
    ZQ_Engine_TableJournalEntry *entry = nullptr;
    ZQ_Time when{};
    // FIRST starts at time zero, and NEXT goes on from the time the last find stored in when.
    // Entries passed over are released, while the wanted one stays held in j for the queue call.
    // If there is none, the failing find ends the test.
    for (uint32_t mode = ZQ_ENGINE_FIND_FIRST;; mode = ZQ_ENGINE_FIND_NEXT) {
        ASSERT_EQ(ZQ_Engine_JournalFind(alice, nullptr, mode == ZQ_ENGINE_FIND_FIRST ? &zero : &when, mode, nullptr,
                                        &when, &entry, nullptr, &j),
                  ZQ_RSNoError);
        // Only the low 24 bits are compared, so 0x01000002 would match just as 2 does.
        if ((entry->type & 0xFFFFFF) == 2)
            break;
        ZQ_Engine_JournalRelease(j, ZQ_ENGINE_RELEASE_ABANDON);
    }
    // The record is due at once, so the worker can take it as soon as the queue starts its work.
    ZQ_Time due;
    ZQ_Engine_ClockWall(&due);
    ASSERT_EQ(ZQ_Engine_Queue(alice, acct, j, &due, 2), ZQ_RSNoError);
    ZQ_Engine_JournalRelease(j, ZQ_ENGINE_RELEASE_ABANDON);
    ZQ_Engine_AccountRelease(acct, ZQ_ENGINE_RELEASE_ABANDON);
    runFor(ZQ_ENGINE_QUEUE_START_SECS + 5);
    // The journal entry names the sender as "Carol"; the reply goes out to the lower-case form.
    EXPECT_EQ(peer.sentIms(), std::vector<std::string>{"carol \"call me back\""});
    EXPECT_EQ(run.delivered, std::vector<ZQ_RS>{ZQ_RSNoError});
    EXPECT_EQ(ZQ_Engine_QueueWorkerRemove(worker), ZQ_RSNoError);
}

}  // namespace
