/* POP3 accounts against a real Dovecot: the mail module loaded by the
 * engine with the real stores on a database file, on the virtual clock
 * (the account's runs, back-off and delete delay happen in test time;
 * each receive waits without a time-out, so the clock never overtakes the
 * server). */
#include <string.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <time.h>
#include <map>
#include <set>

#include "email_internal.h"
#include "killing_relay.h"
#include "mail_dovecot.h"
#include "scripted_peer.h"
#include "zq_account.h"
#include "zq_event.h"
#include "zq_file.h"
#include "zq_message.h"
#include "zq_table.h"
#include "zq_time.h"
#include "zq_timer.h"

namespace {

using namespace email_test;

class Pop3Dovecot : public MailDovecot {
protected:
    Pop3Dovecot() : MailDovecot("POP3", "Email-POP3") {}

    /* Starts the server and the engine with Alice's account (its items
     * beyond the fixture's), the mail given on the server, and runs until
     * the account's first run has ended well. */
    void firstRun(const std::map<uint32_t, std::string> &items, const std::vector<int> &mails = {1})
    {
        ASSERT_TRUE(server->start());
        start();
        addAlice();
        for (int n : mails)
            server->deliver(mail(n));
        account(items);
        ASSERT_TRUE(runUntil([&] { return incidentCount(651) == 1; }, 3600));
    }

    /* Runs the dispatcher for secs seconds of the virtual clock. */
    void runOn(int32_t secs)
    {
        const int32_t until = wallNow().secs + secs;
        ASSERT_TRUE(runUntil([&] { return wallNow().secs >= until; }, secs + 60, 5000));
    }

    /* Alice's account references by id, read as the administrator. */
    std::map<std::string, ZQ_Engine_TableReferenceEntry> refs()
    {
        std::map<std::string, ZQ_Engine_TableReferenceEntry> out;
        ZQ_Res_Handle acct = accountHandle();
        std::string key;
        for (uint32_t mode = ZQ_ENGINE_FIND_FIRST;; mode = ZQ_ENGINE_FIND_NEXT) {
            const char *id = nullptr;
            ZQ_Engine_TableReferenceEntry *entry = nullptr;
            ZQ_Res_Handle ref{0, 0};
            if (ZQ_Engine_AccountRefFind(acct, key.c_str(), mode, &id, &entry, &ref) != ZQ_RSNoError)
                break;
            key = id;
            out[key] = *entry;
            ZQ_Engine_AccountRefRelease(ref, ZQ_ENGINE_RELEASE_ABANDON);
        }
        ZQ_Engine_AccountRelease(acct, ZQ_ENGINE_RELEASE_ABANDON);
        return out;
    }

    /* The ids of the mails among them. */
    std::set<std::string> mailIds()
    {
        std::set<std::string> out;
        for (auto &e : refs())
            if (e.first[0] != ZQ_EMAIL_REF_RESERVED)
                out.insert(e.first);
        return out;
    }

    /* Overwrites the time of a reference (set) or deletes it. */
    void refChange(const std::string &id, const ZQ_Time *time)
    {
        ZQ_Res_Handle acct = accountHandle();
        ZQ_Engine_TableReferenceEntry *entry = nullptr;
        ZQ_Res_Handle ref{0, 0};
        ASSERT_EQ(ZQ_Engine_AccountRefFind(acct, id.c_str(), ZQ_ENGINE_FIND_EXACT, nullptr, &entry, &ref),
                  ZQ_RSNoError);
        if (time != nullptr)
            entry->time = *time;
        EXPECT_EQ(ZQ_Engine_AccountRefRelease(ref, time != nullptr ? ZQ_ENGINE_RELEASE_COMMIT
                                                                   : ZQ_ENGINE_RELEASE_DELETE),
                  ZQ_RSNoError);
        ZQ_Engine_AccountRelease(acct, ZQ_ENGINE_RELEASE_ABANDON);
    }

private:
    ZQ_Res_Handle accountHandle()
    {
        ZQ_Res_Handle h{0, 0}, items{0, 0};
        ZQ_Engine_TableAccountEntry *info = nullptr;
        EXPECT_EQ(ZQ_Engine_AccountFind(admin, u"alice", "POP3", kAddress, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr,
                                        nullptr, &info, &items, &h),
                  ZQ_RSNoError);
        return h;
    }
};

/* A POP3 server played by a scripted peer that writes each reply in pieces
 * with a pause between them: mails 1 to 3, each RETR answered with its
 * mail. */
struct Pop3Peer : ScriptedPeer {
    Pop3Peer()
        : ScriptedPeer({{"USER alice", "+OK\r\n"},
                        {"PASS secret", "+OK\r\n"},
                        {"STAT", "+OK 3 600\r\n"},
                        {"UIDL", "+OK\r\n1 u1\r\n2 u2\r\n3 u3\r\n.\r\n"},
                        {"RETR 1", retr(1)},
                        {"RETR 2", retr(2)},
                        {"RETR 3", retr(3)}},
                       "+OK scripted peer ready\r\n", "+OK bye\r\n", std::chrono::milliseconds(20))
    {
    }
    static std::string retr(int n) { return "+OK\r\n" + mail(n) + ".\r\n"; }
};

bool later(const ZQ_Time &a, const ZQ_Time &b)
{
    return ZQ_Time_Compare(&a, &b) > 0;
}

/* Listing lines a POP3 server may write that the client cannot use as
 * they stand (a scripted server: Dovecot writes none of them; see
 * test_pop3_mailutils.cpp for those GNU Mailutils writes): each costs at
 * most its own mail, and the other mails are fetched, once. A line without
 * a message number, and one longer than the client reads, are named in
 * incident 655; an id the client cannot keep is taken as its digest; an
 * empty id too. */
TEST_F(Pop3Dovecot, ListingLinesWithoutAUsableIdCostNoOtherMail)
{
    Pop3Peer peer;
    peer.reply("STAT", "+OK 5 1000\r\n");
    peer.reply("UIDL", "+OK\r\n1 u1\r\nx no number\r\n2 a \x7f b\r\n3\r\n5 " + std::string(5000, 'c') +
                           "\r\n4 u4\r\n.\r\n");
    peer.reply("RETR 4", Pop3Peer::retr(4));
    peer.reply("RETR 5", Pop3Peer::retr(5));
    start();
    addAlice();
    account({{0x40230000u, std::to_string(peer.port())}, {0x40247000u, "60"}});
    ASSERT_TRUE(runUntil([&] { return incidentCount(622) + incidentCount(651) >= 1; }, 3600));
    ASSERT_EQ(incidentCount(651), 1u);
    EXPECT_EQ(incidents(651)[0].params, (std::vector<std::u16string>{u"5", u"4"}));
    ASSERT_EQ(incidentCount(655), 2u);
    EXPECT_EQ(incidents(655)[0].params, (std::vector<std::u16string>{u"alice", u"x no number"}));
    EXPECT_EQ(incidents(655)[1].params, (std::vector<std::u16string>{u"alice", u"(a line of more than 4096 bytes)"}));
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 4u);
    for (int i = 0; i < 4; i++)
        EXPECT_EQ(narrow(ev[i].entry.subject), "Message " + std::to_string(i + 1));
    const std::set<std::string> ids = mailIds();
    EXPECT_EQ(ids.size(), 4u);
    EXPECT_EQ(ids.count("u1") + ids.count("u4"), 2u);
    alerts().clear();
    ASSERT_TRUE(runUntil([&] { return incidentCount(622) + incidentCount(651) >= 1; }, 3600));
    ASSERT_EQ(incidentCount(651), 1u);
    EXPECT_EQ(incidents(651)[0].params, (std::vector<std::u16string>{u"5", u"0"}));
    EXPECT_EQ(events().size(), 4u);
    EXPECT_EQ(peer.received().find("RETR 5"), std::string::npos);
}

/* A listing line refused at every run: the references of mails that
 * another client took away are kept through one run (the refused line
 * may stand for one of them) and forgotten at the next, so they do not
 * pile up; the mail still listed stays known and is not fetched again. */
TEST_F(Pop3Dovecot, ReferencesOfGoneMailsAreForgottenBesideARefusedLine)
{
    Pop3Peer peer;
    peer.reply("UIDL", "+OK\r\n1 u1\r\n2 u2\r\n3 u3\r\nx refused\r\n.\r\n");
    start();
    addAlice();
    account({{0x40230000u, std::to_string(peer.port())}, {0x40247000u, "60"}});
    const struct {
        const char *listing;
        size_t ids;
    } runs[] = {{nullptr, 3}, {"+OK\r\n1 u3\r\nx refused\r\n.\r\n", 3}, {nullptr, 1}, {nullptr, 1}};
    int n = 0;
    for (const auto &run : runs) {
        SCOPED_TRACE(++n);
        if (run.listing != nullptr)
            peer.reply("UIDL", run.listing);
        alerts().clear();
        ASSERT_TRUE(runUntil([&] { return incidentCount(622) + incidentCount(651) >= 1; }, 3600));
        ASSERT_EQ(incidentCount(651), 1u);
        EXPECT_EQ(incidentCount(655), 1u);
        EXPECT_EQ(mailIds().size(), run.ids);
    }
    EXPECT_EQ(mailIds().count("u3"), 1u);
    EXPECT_EQ(events().size(), 3u);
}

/* A mail whose listing line is refused in one run (no message number, a
 * line longer than the client reads, every line of the listing refused) is
 * not known in that run but not forgotten either: when the server lists it
 * right again, nothing is fetched or journalled a second time. */
TEST_F(Pop3Dovecot, AMailWhoseLineWasRefusedOnceIsNotFetchedAgain)
{
    const std::string right = "+OK\r\n1 u1\r\n2 u2\r\n3 u3\r\n.\r\n";
    const struct {
        const char *what;
        std::string listing;
        size_t refused;
    } cases[] = {
        {"a line without a number", "+OK\r\n1 u1\r\nx u2\r\n3 u3\r\n.\r\n", 1},
        {"a line too long", "+OK\r\n1 u1\r\n2 u2 " + std::string(5000, 'c') + "\r\n3 u3\r\n.\r\n", 1},
        {"every line refused", "+OK\r\nx u1\r\ny u2\r\n3 u3 " + std::string(5000, 'c') + "\r\n.\r\n", 3},
    };
    Pop3Peer peer;
    start();
    addAlice();
    account({{0x40230000u, std::to_string(peer.port())}, {0x40247000u, "60"}});
    ASSERT_TRUE(runUntil([&] { return incidentCount(622) + incidentCount(651) >= 1; }, 3600));
    ASSERT_EQ(incidentCount(651), 1u);
    ASSERT_EQ(events().size(), 3u);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        /* The run with the refused lines, then one with the listing right. */
        for (int refusedRun = 1; refusedRun >= 0; refusedRun--) {
            peer.reply("UIDL", refusedRun ? c.listing : right);
            alerts().clear();
            ASSERT_TRUE(runUntil([&] { return incidentCount(622) + incidentCount(651) >= 1; }, 3600));
            ASSERT_EQ(incidentCount(651), 1u);
            EXPECT_EQ(incidents(651)[0].params[1], u"0");
            EXPECT_EQ(incidentCount(655), refusedRun ? c.refused : 0u);
            EXPECT_EQ(events().size(), 3u);
            EXPECT_EQ(mailIds().size(), 3u);
        }
    }
    /* Each mail was fetched once, in the first run. */
    const std::string sent = peer.received();
    size_t retrs = 0;
    for (size_t at = sent.find("RETR"); at != std::string::npos; at = sent.find("RETR", at + 1))
        retrs++;
    EXPECT_EQ(retrs, 3u) << sent;
}

TEST_F(Pop3Dovecot, NewMailBecomesEventsWithItsFileAndIsFetchedOnce)
{
    ASSERT_TRUE(server->start());
    start();
    addAlice();
    /* A dot-stuffed line, and a line of 3000 bytes. */
    const std::string first = mail(1, "Hello\r\n.leading dot\r\n..two\r\n" + std::string(3000, 'x') + "\r\nEnd\r\n");
    const std::string second = mail(2);
    server->deliver(first);
    server->deliver(second);
    account();
    ASSERT_TRUE(runUntil([&] { return incidentCount(651) == 1; }, 3600));
    expectMailEvents({first, second});
    for (const Event &e : events())
        EXPECT_EQ(e.entry.originatorType, 1);
    const Alert ok = incidents(651)[0];
    EXPECT_EQ(ok.params, (std::vector<std::u16string>{u"2", u"2"}));

    /* The next run finds nothing new; a third mail alone is fetched. */
    nextRunsFetchOnlyNewMail(651, 2);
}

TEST_F(Pop3Dovecot, AMailWhoseDateCannotBeReadIsJournalledAtItsReceipt)
{
    ASSERT_TRUE(server->start());
    start();
    addAlice();
    undatedMailIsJournalledAtItsReceipt(651, {620, 621, 622});
}

TEST_F(Pop3Dovecot, SubjectsAndNamesKeepEveryCharacter)
{
    ASSERT_TRUE(startServer());
    start();
    addAlice();
    textBeyondTheFirstPlaneIsKept(651, {620, 621, 622});
}

TEST_F(Pop3Dovecot, MailSeenBeforeIsNotFetchedAfterARestart)
{
    ASSERT_TRUE(server->start());
    start();
    addAlice();
    server->deliver(mail(1));
    account();
    ASSERT_TRUE(runUntil([&] { return incidentCount(651) == 1; }, 3600));
    ASSERT_EQ(events().size(), 1u);
    afterARestartOnlyNewMailIsFetched(651);
}

TEST_F(Pop3Dovecot, MailIsDeletedAfterTheAccountsDelay)
{
    mailIsDeletedAfterTheAccountsDelay(651);
}

/* Each run ends by moving the account's sync mark, a reference that is no
 * message: never counted, listed, deleted or forgotten with the vanished
 * mail. */
TEST_F(Pop3Dovecot, TheSyncMarkMovesWithEachRunAndIsNoMessage)
{
    firstRun({{0x40247000u, "120"}}, {1, 2});
    if (HasFatalFailure())
        return;
    std::map<std::string, ZQ_Engine_TableReferenceEntry> r = refs();
    ASSERT_EQ(r.size(), 3u);
    ASSERT_EQ(r.count(ZQ_EMAIL_REF_SYNCED), 1u);
    const ZQ_Time mark = r[ZQ_EMAIL_REF_SYNCED].time;
    for (auto &e : r)
        EXPECT_FALSE(later(e.second.time, mark)) << "stored before the run's sync";
    /* Both mails vanish from the server: the next run forgets them, and
     * only the moved mark is left. */
    for (const char *d : {"new", "cur"})
        for (auto &e : fs::directory_iterator(server->maildir() / d))
            fs::remove(e.path());
    ASSERT_TRUE(runUntil([&] { return incidentCount(651) == 2; }, 3600));
    EXPECT_EQ(incidents(651)[1].params, (std::vector<std::u16string>{u"0", u"0"}));
    r = refs();
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r.count(ZQ_EMAIL_REF_SYNCED), 1u);
    EXPECT_TRUE(later(r[ZQ_EMAIL_REF_SYNCED].time, mark));
    /* Nor does a restart load it as a message. */
    restart();
    alerts().clear();
    server->deliver(mail(3));
    ASSERT_TRUE(runUntil([&] { return incidentCount(651) == 1; }, 3600));
    EXPECT_EQ(incidents(651)[0].params, (std::vector<std::u16string>{u"1", u"1"}));
    EXPECT_EQ(events().size(), 3u);
}

/* The state a power failure in the middle of a run can leave: references
 * on the disk later than the account's sync mark, the content file of one
 * missing, of another cut short. The first run after the restart fetches
 * those two again (their old events go, an incident counts them) and
 * syncs; from then on all are ordinary mail, deleted after the delay. */
TEST_F(Pop3Dovecot, MailRecordedAfterTheSyncMarkIsCheckedAtTheNextStart)
{
    firstRun({{0x40246000u, "10"}, {0x40247000u, "120"}}); /* DELETEDELAY 10 minutes, INTERVAL 2 */
    if (HasFatalFailure())
        return;
    const ZQ_Time mark = refs()[ZQ_EMAIL_REF_SYNCED].time;
    for (int n = 2; n <= 4; n++)
        server->deliver(mail(n));
    ASSERT_TRUE(runUntil([&] { return incidentCount(651) == 2; }, 3600));
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 4u);
    /* The second run's mark never reached the disk, nor did the file of
     * mail 3, nor all of mail 4's; the rows of mail 2's file have gone
     * without its event and reference (as a check interrupted by a crash
     * left them in earlier builds). */
    refChange(ZQ_EMAIL_REF_SYNCED, &mark);
    const std::string lost = diskFile(admin, ev[2].entry.file), cut = diskFile(admin, ev[3].entry.file);
    ASSERT_TRUE(fs::remove(lost));
    fs::resize_file(cut, fs::file_size(cut) / 2);
    ZQ_Res_Handle file{0, 0};
    ASSERT_EQ(ZQ_Engine_FileFind(admin, u"alice", ev[1].entry.file, ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr,
                                 &file),
              ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_FileRelease(file, ZQ_ENGINE_RELEASE_DELETE), ZQ_RSNoError);
    restart();
    alerts().clear();
    ASSERT_TRUE(runUntil([&] { return incidentCount(651) == 1; }, 3600));
    ASSERT_EQ(incidentCount(653), 1u);
    EXPECT_EQ(incidents(653)[0].params, (std::vector<std::u16string>{u"3"}));
    EXPECT_EQ(incidents(651)[0].params, (std::vector<std::u16string>{u"4", u"3"}));
    /* The missing disk file's rows went with its event, under the file
     * store's own warning. */
    EXPECT_EQ(incidentsOf("File", 216).size(), 1u);
    EXPECT_EQ(incidentsOf("File", 203).size(), 0u);
    ev = events();
    ASSERT_EQ(ev.size(), 4u);
    std::set<std::string> subjects;
    for (const Event &e : ev) {
        subjects.insert(narrow(e.entry.subject));
        const int n = std::stoi(narrow(e.entry.subject).substr(8));
        EXPECT_EQ(fileContent(e.entry.file), mail(n)) << n;
    }
    EXPECT_EQ(subjects.size(), 4u);
    std::map<std::string, ZQ_Engine_TableReferenceEntry> r = refs();
    for (auto &e : r)
        EXPECT_FALSE(later(e.second.time, r[ZQ_EMAIL_REF_SYNCED].time)) << "synced since";
    /* Every mail goes after the delay, none is fetched again. */
    ASSERT_TRUE(runUntil([&] { return server->count() == 0; }, 3600, 5000));
    EXPECT_EQ(events().size(), 4u);
    restart();
    runOn(600);
    EXPECT_EQ(events().size(), 4u);
}

/* The session ends after DELE was answered, before QUIT (the link drops,
 * and the engine is restarted): Dovecot keeps the mail, and it is neither
 * fetched again nor forgotten; the next session deletes it for good. */
TEST_F(Pop3Dovecot, MailDeletedInASessionEndingBeforeQuitIsNotFetchedAgain)
{
    ASSERT_TRUE(server->start());
    KillingRelay relay(server->port());
    relay.arm(-1, Step{"QUIT", false, true});
    start();
    addAlice();
    for (int n = 1; n <= 3; n++)
        server->deliver(mail(n));
    account({{0x40230000u, std::to_string(relay.port())}, {0x40246000u, "1"}, {0x40247000u, "120"}});
    ASSERT_TRUE(runUntil([&] { return relay.killed(); }, 3600, 5000));
    EXPECT_EQ(server->count(), 3u);
    EXPECT_EQ(mailIds().size(), 3u);
    restart();
    alerts().clear();
    ASSERT_TRUE(runUntil([&] { return incidentCount(651) == 1; }, 3600, 5000));
    EXPECT_EQ(server->count(), 0u);
    EXPECT_TRUE(mailIds().empty());
    EXPECT_EQ(events().size(), 3u);
}

/* A server whose QUIT answers "-ERR" (RFC 1939: the mail marked with DELE
 * is not removed): the mail stays known, is not fetched again and is
 * deleted again by the next session; it is forgotten only after a QUIT
 * answered "+OK". */
TEST_F(Pop3Dovecot, MailOfASessionWhoseQuitFailsIsNotFetchedAgain)
{
    Pop3Peer peer;
    peer.reply("QUIT", "-ERR some deleted messages not removed\r\n");
    for (const char *dele : {"DELE 1", "DELE 2", "DELE 3"})
        peer.reply(dele, "+OK marked\r\n");
    start();
    addAlice();
    account({{0x40230000u, std::to_string(peer.port())}, {0x40246000u, "1"}, {0x40247000u, "120"}});
    ASSERT_TRUE(runUntil([&] { return incidentCount(621) == 3; }, 7200));
    const auto count = [&](const std::string &what) {
        const std::string r = peer.received();
        size_t n = 0;
        for (size_t at = r.find(what); at != std::string::npos; at = r.find(what, at + 1))
            n++;
        return n;
    };
    EXPECT_EQ(count("RETR "), 3u);
    EXPECT_EQ(count("DELE 1\n"), 2u) << peer.received();
    EXPECT_EQ(mailIds().size(), 3u);
    EXPECT_EQ(events().size(), 3u);
    peer.reply("QUIT", "+OK bye\r\n");
    ASSERT_TRUE(runUntil([&] { return incidentCount(651) == 1; }, 7200));
    EXPECT_TRUE(mailIds().empty());
    peer.reply("STAT", "+OK 0 0\r\n");
    ASSERT_TRUE(runUntil([&] { return incidentCount(651) == 2; }, 7200));
    EXPECT_EQ(count("RETR "), 3u);
    EXPECT_EQ(events().size(), 3u);
}

/* A database of a release that synced every mail has references but no
 * sync mark: its mail is deleted after the delay as before, and the first
 * run after the start records a mark. */
TEST_F(Pop3Dovecot, MailOfAnAccountWithoutSyncMarkIsDeleted)
{
    firstRun({{0x40246000u, "10"}, {0x40247000u, "120"}});
    if (HasFatalFailure())
        return;
    refChange(ZQ_EMAIL_REF_SYNCED, nullptr);
    ASSERT_EQ(refs().size(), 1u);
    const ZQ_Time restarted = wallNow();
    restart();
    /* Its reference goes once QUIT is answered, after the server removed it. */
    ASSERT_TRUE(runUntil([&] { return server->count() == 0 && mailIds().empty(); }, 1200, 5000));
    std::map<std::string, ZQ_Engine_TableReferenceEntry> r = refs();
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r.count(ZQ_EMAIL_REF_SYNCED), 1u);
    EXPECT_TRUE(later(r[ZQ_EMAIL_REF_SYNCED].time, restarted));
    EXPECT_EQ(events().size(), 1u);
}

TEST_F(Pop3Dovecot, WrongPasswordIsReportedAndRetriedWithBackOff)
{
    ASSERT_TRUE(server->start());
    start();
    addAlice();
    server->deliver(mail(1));
    account({}, false, "wrong");
    /* The server answers a failed sign-on after a second of real time,
     * in which the virtual clock runs on. */
    ASSERT_TRUE(runUntil([&] { return incidentCount(621) == 2; }, 20000, 20000));
    std::vector<Alert> a = incidents(621);
    EXPECT_EQ(narrow(a[0].params[0].c_str()), "alice");
    EXPECT_EQ(narrow(a[0].params[1].c_str()).rfind("-ERR ", 0), 0u);
    EXPECT_TRUE(events().empty());
}

/* The server is down for five runs and more, then comes up: the runs back
 * off as interval x failures^2 up to five failures, and a success returns
 * to the interval. */
TEST_F(Pop3Dovecot, BackOffGrowsToItsLimitAndResetsOnSuccess)
{
    const uint16_t port = zqFreePort();
    start();
    addAlice();
    /* The account points at a port where nothing listens. */
    account({{0x40230000u, std::to_string(port)}, {0x40247000u, "60"}});
    const ZQ_Time added = wallNow();
    std::vector<ZQ_Time> failures;
    auto failed = [&] {
        if (incidentCount(624) > failures.size())
            failures.push_back(wallNow());
        return failures.size() == 7;
    };
    ASSERT_TRUE(runUntil(failed, 60 * 200, 200000));
    /* The first run 30 to 89 seconds after the add, found by a 15-second
     * poll. */
    EXPECT_GE(failures[0].secs - added.secs, 30);
    EXPECT_LE(failures[0].secs - added.secs, 89 + 15 + kDrift);
    const int expected[] = {60, 240, 540, 960, 1500, 1500};
    for (int i = 0; i < 6; i++) {
        const int gap = failures[i + 1].secs - failures[i].secs;
        EXPECT_GE(gap, expected[i]) << "after failure " << i + 1;
        EXPECT_LE(gap, expected[i] + 59 + 15 + kDrift) << "after failure " << i + 1;
    }
    /* Up comes the server: the next run succeeds, and the one after it
     * follows one interval later. */
    server->deliver(mail(1));
    ASSERT_TRUE(server->start(false, port));
    std::vector<ZQ_Time> oks;
    auto succeeded = [&] {
        if (incidentCount(651) > oks.size())
            oks.push_back(wallNow());
        return oks.size() == 2;
    };
    ASSERT_TRUE(runUntil(succeeded, 3000));
    EXPECT_EQ(events().size(), 1u);
    EXPECT_GE(oks[1].secs - oks[0].secs, 60);
    EXPECT_LE(oks[1].secs - oks[0].secs, 60 + 59 + 15 + kDrift);
}

TEST_F(Pop3Dovecot, TlsWithACertificateTheClientTrusts)
{
    tlsWithACertificateTheClientTrusts(651);
}

TEST_F(Pop3Dovecot, TlsRefusesAServerItCannotTrust)
{
    ASSERT_FALSE(server->makeCertificate().empty());
    ASSERT_TRUE(server->start(true));
    start(); /* the system's CA store does not know the test's certificate */
    addAlice();
    server->deliver(mail(1));
    account({{0x40238000u, "on"}});
    ASSERT_TRUE(runUntil([&] { return incidentCount(624) == 1; }, 3600));
    EXPECT_TRUE(events().empty());
}

TEST_F(Pop3Dovecot, AThousandMailsAndOneOfTenMebibytes)
{
    ASSERT_TRUE(server->start());
    start();
    addAlice();
    for (int n = 1; n <= 1000; n++)
        server->deliver(mail(n));
    std::string big;
    const std::string line = std::string(76, 'b') + "\r\n";
    while (big.size() < 10u * 1024 * 1024)
        big += line;
    const std::string bigMail = mail(1001, big);
    server->deliver(bigMail);
    account();
    ASSERT_TRUE(runUntil([&] { return incidentCount(651) + incidentCount(620) + incidentCount(622) >= 1; }, 3000));
    ASSERT_EQ(incidentCount(651), 1u);
    EXPECT_EQ(incidents(651)[0].params, (std::vector<std::u16string>{u"1001", u"1001"}));
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 1001u);
    std::set<std::string> subjects;
    const Event *bigEvent = nullptr;
    for (const Event &e : ev) {
        subjects.insert(narrow(e.entry.subject));
        if (narrow(e.entry.subject) == "Message 1001")
            bigEvent = &e;
    }
    EXPECT_EQ(subjects.size(), 1001u);
    ASSERT_NE(bigEvent, nullptr);
    EXPECT_EQ(fileContent(bigEvent->entry.file), bigMail);
}

/* Headers only: the event without a file. A mail this installation sent
 * (its source header names the account's user and this computer) and a
 * mail older than MAXAGE are recorded without an event and never deleted;
 * a source header that differs in case is an ordinary mail. Cc and list
 * headers become address items. */
TEST_F(Pop3Dovecot, HeadersOnlySelfSentAndOldMail)
{
    char host[256] = {0};
    gethostname(host, sizeof host - 1);
    ASSERT_TRUE(server->start());
    start();
    addAlice();
    /* The new mails are an hour old on the virtual clock, the old one two
     * days. */
    const time_t now = static_cast<time_t>(wallNow().secs);
    const std::string recent = rfcDate(now - 3600);
    server->deliver(withDate(mail(1, "", "Cc: Carol <carol@example.org>, dave@example.org\r\nList-Post: <mailto:l@example.org>\r\n"), recent));
    server->deliver(withDate(mail(2, "", std::string("X-Ostrel-Source: alice@") + host + "\r\n"), recent));
    server->deliver(withDate(mail(3, "", std::string("X-Ostrel-Source: Alice@") + host + "\r\n"), recent));
    server->deliver("From: x@example.org\r\nSubject: Old\r\nDate: " + rfcDate(now - 2 * 86400) + "\r\n\r\nold\r\n");
    account({{0x40232000u, "no"}, {0x40237000u, "86400"}, {0x40246000u, "1"}, {0x40247000u, "120"}});
    ASSERT_TRUE(runUntil([&] { return incidentCount(651) == 1; }, 3600));
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(narrow(ev[0].entry.subject), "Message 1");
    EXPECT_EQ(narrow(ev[1].entry.subject), "Message 3");
    for (const Event &e : ev)
        EXPECT_STREQ(e.entry.file, "") << "headers only";
    EXPECT_EQ(ev[0].items[0x30B01000u], "carol@example.org");
    EXPECT_EQ(ev[0].items[0x30B01010u], "dave@example.org");
    EXPECT_EQ(ev[0].items[0x31028000u], "mailto:l@example.org");
    /* With a delete delay of a minute the two reported mails go; the
     * ignored ones stay. */
    ASSERT_TRUE(runUntil([&] { return server->count() == 2; }, 3600, 5000));
    ASSERT_TRUE(runUntil([&] { return incidentCount(651) >= 4; }, 3600, 5000));
    EXPECT_EQ(server->count(), 2u);
    EXPECT_EQ(events().size(), 2u);
}

/* Two users read the same mailbox address: each has an account of his
 * own, and each gets the mail. */
TEST_F(Pop3Dovecot, AccountsAreToldApartByUserNotByAddressAlone)
{
    ASSERT_TRUE(server->start());
    start();
    addAlice();
    addUser(admin, u"bob", u"b");
    server->deliver(mail(1));
    account();
    account({}, false, "secret", u"bob");
    ASSERT_TRUE(runUntil([&] { return incidentCount(651) == 2; }, 3600));
    EXPECT_EQ(events(u"alice").size(), 1u);
    EXPECT_EQ(events(u"bob").size(), 1u);
}

/* The server goes away in the middle of a message: nothing of that
 * message is reported or recorded, and the next run fetches it whole. The
 * first mail's event starts a thread that kills the server, which meets
 * the reply to the big second mail. */
TEST_F(Pop3Dovecot, ServerClosingMidMessageLosesNothing)
{
    serverClosingMidMessageLosesNothing(651, 622);
}

/* The next fetch goes out while the mail before it is stored, but only
 * once that mail's reply has come whole: the server sees one command at a
 * time, and each reply is paired with its own command, also a refusal of
 * the fetch that went ahead (the run fails after the mail before it, which
 * stands; the next run fetches the rest). */
TEST_F(Pop3Dovecot, EachFetchWaitsForTheWholeReplyBeforeIt)
{
    Pop3Peer peer;
    peer.reply("RETR 2", "-ERR no such message\r\n");
    start();
    addAlice();
    account({{0x40230000u, std::to_string(peer.port())}, {0x40247000u, "60"}});
    ASSERT_TRUE(runUntil([&] { return incidentCount(622) + incidentCount(651) >= 1; }, 3600));
    EXPECT_EQ(incidentCount(622), 1u);
    EXPECT_EQ(peer.received(), "USER alice\nPASS secret\nSTAT\nUIDL\nRETR 1\nRETR 2\n");
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(narrow(ev[0].entry.subject), "Message 1");

    peer.reply("RETR 2", Pop3Peer::retr(2));
    ASSERT_TRUE(runUntil([&] { return incidentCount(651) == 1; }, 3600));
    EXPECT_EQ(peer.received(), "USER alice\nPASS secret\nSTAT\nUIDL\nRETR 1\nRETR 2\n"
                               "USER alice\nPASS secret\nSTAT\nUIDL\nRETR 2\nRETR 3\nQUIT\n");
    EXPECT_EQ(peer.early(), 0);
    ev = events();
    ASSERT_EQ(ev.size(), 3u);
    for (int n = 1; n <= 3; n++) {
        EXPECT_EQ(narrow(ev[n - 1].entry.subject), "Message " + std::to_string(n));
        EXPECT_EQ(fileContent(ev[n - 1].entry.file), mail(n));
    }
}


/* Mail read whole is recorded in groups: a run that fails in the middle
 * of a group (a fetch refused) keeps every mail read before the failure,
 * each reported once with its file, and the next run fetches only the
 * rest. */
TEST_F(Pop3Dovecot, AFailureInTheMiddleOfAGroupKeepsTheMailReadBeforeIt)
{
    const int total = ZQ_EMAIL_RECORD_GROUP + 4;
    std::map<std::string, std::string> script{{"USER alice", "+OK\r\n"}, {"PASS secret", "+OK\r\n"}};
    std::string listing = "+OK\r\n";
    for (int n = 1; n <= total; n++) {
        listing += std::to_string(n) + " u" + std::to_string(n) + "\r\n";
        script["RETR " + std::to_string(n)] = Pop3Peer::retr(n);
    }
    script["STAT"] = "+OK " + std::to_string(total) + " 6000\r\n";
    script["UIDL"] = listing + ".\r\n";
    const int refused = total - 1;
    script["RETR " + std::to_string(refused)] = "-ERR no such message\r\n";
    ScriptedPeer peer(script, "+OK scripted peer ready\r\n", "+OK bye\r\n", std::chrono::milliseconds(0));
    start();
    addAlice();
    account({{0x40230000u, std::to_string(peer.port())}, {0x40247000u, "60"}});
    ASSERT_TRUE(runUntil([&] { return incidentCount(622) + incidentCount(651) >= 1; }, 3600));
    EXPECT_EQ(incidentCount(622), 1u);
    EXPECT_EQ(events().size(), static_cast<size_t>(refused - 1));

    peer.reply("RETR " + std::to_string(refused), Pop3Peer::retr(refused));
    ASSERT_TRUE(runUntil([&] { return incidentCount(651) == 1; }, 3600));
    const std::string found = std::to_string(total);
    EXPECT_EQ(incidents(651)[0].params,
              (std::vector<std::u16string>{std::u16string(found.begin(), found.end()), u"2"}));
    std::vector<Event> ev = events();
    ASSERT_EQ(ev.size(), static_cast<size_t>(total));
    std::set<std::string> subjects;
    for (const Event &e : ev) {
        subjects.insert(narrow(e.entry.subject));
        const int n = atoi(narrow(e.entry.subject).c_str() + 8);
        EXPECT_EQ(fileContent(e.entry.file), mail(n));
    }
    EXPECT_EQ(subjects.size(), static_cast<size_t>(total));
}

}  // namespace
