/* IMAP accounts against a real Dovecot (see mail_dovecot.h). */
#include <arpa/inet.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include "killing_relay.h"
#include "mail_dovecot.h"
#include "scripted_peer.h"

namespace {

using namespace email_test;

class ImapDovecot : public MailDovecot {
protected:
    ImapDovecot() : MailDovecot("IMAP", "Email-IMAP") {}

    /* Mails of the Maildir that the server has flagged as seen. */
    size_t seenOnServer() const
    {
        size_t n = 0;
        for (auto &e : std::filesystem::directory_iterator(server->maildir() / "cur")) {
            const std::string name = e.path().filename().string();
            const size_t flags = name.find(":2,");
            if (flags != std::string::npos && name.find('S', flags) != std::string::npos)
                n++;
        }
        return n;
    }

    void messageIdArrivesAgain(bool runBetween);
};

TEST_F(ImapDovecot, NewMailBecomesEventsWithItsFileAndIsFetchedOnce)
{
    ASSERT_TRUE(startServer());
    start();
    addAlice();
    /* A line of 3000 bytes; a folded Message-ID; no Message-ID at all. */
    const std::string first = mail(1, "Hello\r\n.leading dot\r\n" + std::string(3000, 'x') + "\r\nEnd\r\n");
    std::string second = mail(2);
    const size_t at = second.find("Message-ID: <2@");
    second.replace(at, 12, "Message-ID:\r\n ");
    std::string third = mail(3);
    third.erase(third.find("Message-ID: <3@"), strlen("Message-ID: <3@example.org>\r\n"));
    for (const std::string &m : {first, second, third})
        server->deliver(m);
    account();
    ASSERT_TRUE(runUntil([&] { return incidentCount(650) + incidentCount(602) + incidentCount(601) >= 1; }, 3600));
    ASSERT_EQ(incidentCount(650), 1u);
    expectMailEvents({first, second, third});
    EXPECT_EQ(incidents(650)[0].params, (std::vector<std::u16string>{u"3", u"3"}));
    EXPECT_EQ(seenOnServer(), 0u) << "fetching leaves the mail unseen";

    /* The next run finds nothing new (the mail without Message-ID
     * included); a fourth mail alone is fetched. */
    nextRunsFetchOnlyNewMail(650, 3);
}

TEST_F(ImapDovecot, AMailWhoseDateCannotBeReadIsJournalledAtItsReceipt)
{
    ASSERT_TRUE(startServer());
    start();
    addAlice();
    undatedMailIsJournalledAtItsReceipt(650, {600, 601, 602});
}

TEST_F(ImapDovecot, SubjectsAndNamesKeepEveryCharacter)
{
    ASSERT_TRUE(startServer());
    start();
    addAlice();
    textBeyondTheFirstPlaneIsKept(650, {600, 601, 602});
}

/* A signed mail (its signature part of an application type in 7bit), a single-part
 * octet-stream in 8bit, and two mails of one Message-ID: each is fetched
 * and stored as the server holds it. */
TEST_F(ImapDovecot, EveryMailIsStoredAsTheServerHoldsIt)
{
    ASSERT_TRUE(startServer());
    start();
    addAlice();
    const std::string signedMail =
        "From: Bob Sender <bob@example.org>\r\nTo: alice@example.org\r\nSubject: Signed\r\n"
        "Date: Mon, 14 Dec 2026 10:00:01 +0000\r\nMessage-ID: <signed@example.org>\r\nMIME-Version: 1.0\r\n"
        "Content-Type: multipart/signed; micalg=pgp-sha256;\r\n protocol=\"application/pgp-signature\";"
        " boundary=\"sig\"\r\n\r\nThis is an OpenPGP/MIME signed message.\r\n--sig\r\n"
        "Content-Type: text/plain; charset=us-ascii\r\n\r\nSigned text.\r\n\r\n--sig\r\n"
        "Content-Type: application/pgp-signature; name=\"signature.asc\"\r\n"
        "Content-Disposition: attachment; filename=\"signature.asc\"\r\n\r\n"
        "-----BEGIN PGP SIGNATURE-----\r\n\r\niHUEARYIAB0WIQQ2c2lnbmF0dXJlIGJ5dGVzIGhlcmU=\r\n=AbCd\r\n"
        "-----END PGP SIGNATURE-----\r\n\r\n--sig--\r\n";
    std::string octets;
    for (int i = 1; i < 256; i++)
        if (i != '\r' && i != '\n')
            octets += static_cast<char>(i);
    const std::string octetMail =
        "From: Bob Sender <bob@example.org>\r\nTo: alice@example.org\r\nSubject: Octets\r\n"
        "Date: Mon, 14 Dec 2026 10:00:02 +0000\r\nMessage-ID: <octets@example.org>\r\nMIME-Version: 1.0\r\n"
        "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: 8bit\r\n\r\n" +
        octets + "\r\n" + octets + "\r\n";
    std::string again = mail(4);
    again.replace(again.find("<4@"), 3, "<3@");
    for (const std::string &m : {signedMail, octetMail, mail(3), again})
        server->deliver(m);
    account();
    ASSERT_TRUE(runUntil([&] { return incidentCount(650) + incidentCount(602) + incidentCount(601) >= 1; }, 3600));
    ASSERT_EQ(incidentCount(650), 1u);
    EXPECT_EQ(incidents(650)[0].params, (std::vector<std::u16string>{u"4", u"4"}));
    std::map<std::string, std::string> files;
    for (const Event &e : events())
        files[narrow(e.entry.subject)] = fileContent(e.entry.file);
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files["Signed"], signedMail);
    EXPECT_EQ(files["Octets"], octetMail);
    EXPECT_EQ(files["Message 3"], mail(3));
    EXPECT_EQ(files["Message 4"], again);
    alerts().clear();
    ASSERT_TRUE(runUntil([&] { return incidentCount(650) == 1; }, 3600));
    EXPECT_EQ(incidents(650)[0].params, (std::vector<std::u16string>{u"4", u"0"}));
}

TEST_F(ImapDovecot, HeadersOnlyAndNothingFetchedAgainAfterARestart)
{
    ASSERT_TRUE(startServer());
    start();
    addAlice();
    server->deliver(mail(1));
    account({{0x40232000u, "no"}});
    ASSERT_TRUE(runUntil([&] { return incidentCount(650) == 1; }, 3600));
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(narrow(ev[0].entry.subject), "Message 1");
    EXPECT_STREQ(ev[0].entry.file, "") << "headers only: no file";
    afterARestartOnlyNewMailIsFetched(650);
}

TEST_F(ImapDovecot, MailIsDeletedAfterTheAccountsDelay)
{
    mailIsDeletedAfterTheAccountsDelay(650);
    EXPECT_EQ(incidentCount(602), 0u);
}

/* The session ends after STORE \\Deleted was answered but before the
 * expunge (CLOSE): the mail stays on the server, flagged, and known, so it
 * is not fetched again; the next session deletes it, and once its CLOSE
 * was answered it is forgotten. */
TEST_F(ImapDovecot, MailIsForgottenOnlyAfterTheExpunge)
{
    ASSERT_TRUE(startServer());
    KillingRelay relay(server->port());
    relay.arm(-1, Step{"CLOSE", false, true});
    start();
    addAlice();
    server->deliver(mail(1));
    account({{0x40230000u, std::to_string(relay.port())}, {0x40246000u, "1"}, {0x40247000u, "120"}});
    ASSERT_TRUE(runUntil([&] { return relay.killed(); }, 3600, 5000));
    ASSERT_TRUE(runUntil([&] { return incidentCount(650) == 2; }, 3600, 5000));
    EXPECT_EQ(server->count(), 0u);
    EXPECT_EQ(events().size(), 1u);
    restart();
    alerts().clear();
    server->deliver(mail(2));
    ASSERT_TRUE(runUntil([&] { return incidentCount(650) == 1; }, 3600, 5000));
    EXPECT_EQ(events().size(), 2u) << "only the new mail";
}

/* A mail fetched and then deleted on the server by another client; a new
 * mail with its Message-ID arrives: it is fetched, once. runBetween: a run
 * sees the first one gone before the new one arrives. */
void ImapDovecot::messageIdArrivesAgain(bool runBetween)
{
    ASSERT_TRUE(startServer());
    start();
    addAlice();
    server->deliver(mail(1));
    server->deliver(mail(2));
    account();
    ASSERT_TRUE(runUntil([&] { return incidentCount(650) >= 1; }, 3600));
    ASSERT_EQ(events().size(), 2u);
    server->remove(1);
    ASSERT_EQ(server->count(), 1u);
    if (runBetween) {
        alerts().clear();
        ASSERT_TRUE(runUntil([&] { return incidentCount(650) >= 1; }, 3600));
        EXPECT_EQ(incidents(650)[0].params, (std::vector<std::u16string>{u"1", u"0"}));
    }
    std::string again = mail(3);
    again.replace(again.find("<3@"), 3, "<1@");
    server->deliver(again);
    alerts().clear();
    ASSERT_TRUE(runUntil([&] { return incidentCount(650) >= 1; }, 3600));
    EXPECT_EQ(incidents(650)[0].params, (std::vector<std::u16string>{u"2", u"1"}));
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 3u);
    EXPECT_EQ(narrow(ev[2].entry.subject), "Message 3");
    EXPECT_EQ(fileContent(ev[2].entry.file), again);
    alerts().clear();
    ASSERT_TRUE(runUntil([&] { return incidentCount(650) >= 1; }, 3600));
    EXPECT_EQ(incidents(650)[0].params, (std::vector<std::u16string>{u"2", u"0"})) << "fetched once";
    EXPECT_EQ(events().size(), 3u);
}

TEST_F(ImapDovecot, AMessageIdOfAMailSeenDeletedArrivesAgain)
{
    messageIdArrivesAgain(true);
}

/* No run in between: the Message-ID comes back under another UID. */
TEST_F(ImapDovecot, AMessageIdOfAMailDeletedBetweenTwoRunsArrivesAgain)
{
    messageIdArrivesAgain(false);
}

/* Two mails of one Message-ID, both fetched (the second recorded under
 * its UID); the first is deleted: the second is not fetched again. */
TEST_F(ImapDovecot, TheSecondOfTwoMailsOfOneMessageIdIsNotFetchedAgain)
{
    ASSERT_TRUE(startServer());
    start();
    addAlice();
    std::string again = mail(2);
    again.replace(again.find("<2@"), 3, "<1@");
    server->deliver(mail(1));
    server->deliver(again);
    account();
    ASSERT_TRUE(runUntil([&] { return incidentCount(650) >= 1; }, 3600));
    ASSERT_EQ(events().size(), 2u);
    server->remove(1);
    for (int run = 0; run < 2; run++) {
        alerts().clear();
        ASSERT_TRUE(runUntil([&] { return incidentCount(650) >= 1; }, 3600));
        EXPECT_EQ(incidents(650)[0].params, (std::vector<std::u16string>{u"1", u"0"}));
    }
    EXPECT_EQ(events().size(), 2u);
}

/* LOGIN sends its arguments as quoted strings: a password with a blank, a
 * quote and a backslash logs in; a wrong one is the server's NO. */
TEST_F(ImapDovecot, LoginQuotesItsArgumentsAndReportsARefusal)
{
    server = std::make_unique<Dovecot>(dir / "dovecot-q", "alice", "a b\"c\\d");
    ASSERT_TRUE(startServer());
    start();
    addAlice();
    server->deliver(mail(1));
    account({}, false, "a b\"c\\d");
    ASSERT_TRUE(runUntil([&] { return incidentCount(650) + incidentCount(601) >= 1; }, 3600));
    EXPECT_EQ(incidentCount(650), 1u);
    EXPECT_EQ(events().size(), 1u);
    alerts().clear();
    account({}, true, "wrong");
    ASSERT_TRUE(runUntil([&] { return incidentCount(601) >= 1; }, 3600));
    const std::u16string response = incidents(601)[0].params.at(1);
    EXPECT_EQ(response.compare(0, 2, u"NO"), 0);
}

TEST_F(ImapDovecot, TlsWithACertificateTheClientTrusts)
{
    tlsWithACertificateTheClientTrusts(650);
}

/* A thousand mails: their Message-IDs come in 32 FETCH commands of 32
 * messages at most, and the run's more than a thousand commands take the
 * tags past A999 back to A000. */
TEST_F(ImapDovecot, AThousandMails)
{
    ASSERT_TRUE(startServer());
    start();
    addAlice();
    for (int n = 1; n <= 1000; n++)
        server->deliver(mail(n));
    account();
    ASSERT_TRUE(runUntil([&] { return incidentCount(650) + incidentCount(600) + incidentCount(602) >= 1; }, 3000));
    ASSERT_EQ(incidentCount(650), 1u);
    EXPECT_EQ(incidents(650)[0].params, (std::vector<std::u16string>{u"1000", u"1000"}));
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 1000u);
    std::set<std::string> subjects;
    for (const Event &e : ev)
        subjects.insert(narrow(e.entry.subject));
    EXPECT_EQ(subjects.size(), 1000u);
}

/* A peer that greets with BYE instead of OK: the run fails with the
 * server's response, its trailing CR LF removed. */
TEST_F(ImapDovecot, AGreetingOtherThanOkIsReported)
{
    uint16_t port = 0;
    const int fd = zqLoopbackListener(&port);
    ASSERT_GE(fd, 0);
    std::thread peer([fd] {
        const int c = accept(fd, nullptr, nullptr);
        const char bye[] = "* BYE going away\r\n";
        if (c >= 0 && write(c, bye, sizeof bye - 1) > 0)
            close(c);
    });
    start();
    addAlice();
    account({{0x40230000u, std::to_string(port)}});
    const bool reported = runUntil([&] { return incidentCount(601) >= 1; }, 3600);
    peer.join();
    close(fd);
    ASSERT_TRUE(reported);
    EXPECT_EQ(incidents(601)[0].params.at(1), u"* BYE going away");
    EXPECT_EQ(incidentCount(650), 0u);
}

/* The server goes away in the middle of a literal: nothing of that
 * message is reported or recorded, and the next run fetches it whole. */
TEST_F(ImapDovecot, ServerClosingMidLiteralLosesNothing)
{
    serverClosingMidMessageLosesNothing(650, 602);
}

/* The account is made inactive while the reply to SELECT is awaited (the
 * peer never gives it, keeps the connection open, and receives wait
 * without a time-out): the run ends at once, reported as aborted. */
TEST_F(ImapDovecot, ClosingTheAccountWhileAReplyIsAwaitedAbortsTheRun)
{
    ScriptedPeer peer({{"A000 LOGIN \"alice\" \"secret\"", "A000 OK logged in\r\n"}},
                      "* OK scripted peer ready\r\n", "* BYE\r\n");
    start();
    addAlice();
    account({{0x40230000u, std::to_string(peer.port())}});
    ASSERT_TRUE(runUntil([&] { return peer.received().find("SELECT") != std::string::npos; }, 3600));
    EXPECT_EQ(peer.received(), "A000 LOGIN \"alice\" \"secret\"\nA001 SELECT INBOX\n");
    ZQ_Res_Handle h{0, 0}, items{0, 0};
    ZQ_Engine_TableAccountEntry *info = nullptr;
    ASSERT_EQ(ZQ_Engine_AccountFind(admin, u"alice", "IMAP", kAddress, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr,
                                    nullptr, &info, &items, &h),
              ZQ_RSNoError);
    info->inactive = 1;
    ASSERT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    ASSERT_TRUE(runUntil([&] { return incidentCount(600) + incidentCount(650) >= 1; }, 60));
    EXPECT_EQ(incidentCount(600), 1u);
    EXPECT_EQ(incidentCount(650), 0u);
}

}  // namespace
