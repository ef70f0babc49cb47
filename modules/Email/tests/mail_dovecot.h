/* The fixture of the mail tests against a Dovecot of the test's own: the
 * mail module loaded by the engine with the real stores on a database
 * file, on the virtual clock (the account's runs, back-off and delete delay
 * happen in test time; each receive waits without a time-out, so the clock
 * never overtakes the server), for one account type. */
#ifndef EMAIL_TEST_MAIL_DOVECOT_H
#define EMAIL_TEST_MAIL_DOVECOT_H

#include <ctype.h>
#include <string.h>

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dovecot.h"
#include "mail_clock.h"
#include "mail_engine.h"
#include "mail_events.h"
#include "store_engine.h"
#include "zq_account.h"
#include "zq_event.h"
#include "zq_file.h"
#include "zq_message.h"
#include "zq_table.h"
#include "zq_time.h"
#include "zq_timer.h"

namespace email_test {

using namespace store_test;



constexpr char kAddress[] = "alice@mail.test";
constexpr uint32_t kToEmail = 0x30A01000u;
/* Seconds the virtual clock may run on while the server works in real
 * time (each idle step of the dispatcher moves it on): the slack of the
 * timing checks. */
constexpr int kDrift = 20;

/* A mail with CR LF line ends. */
inline std::string mail(int n, const std::string &body = "", const std::string &extraHeader = "")
{
    return "Return-Path: <bob@example.org>\r\nFrom: Bob Sender <bob@example.org>\r\nTo: Alice <alice@example.org>\r\n"
           "Subject: Message " +
           std::to_string(n) + "\r\nDate: Mon, 14 Dec 2026 10:00:" + (n % 60 < 10 ? "0" : "") +
           std::to_string(n % 60) + " +0000\r\nMessage-ID: <" + std::to_string(n) + "@example.org>\r\n" +
           extraHeader + "\r\n" + (body.empty() ? "Text " + std::to_string(n) + "\r\n" : body);
}

/* A number as the text of an incident's parameter. */
inline std::u16string u16(int n)
{
    const std::string text = std::to_string(n);
    return std::u16string(text.begin(), text.end());
}

/* The mail with its Date field's value replaced by date. */
inline std::string withDate(std::string text, const std::string &date)
{
    const size_t at = text.find("Date: ") + 6;
    text.replace(at, text.find("\r\n", at) - at, date);
    return text;
}

/* The mail with a Date field no date reader takes. */
inline std::string mailUndated(int n)
{
    return withDate(mail(n), "the day before yesterday");
}

/* Kills the server from a thread of its own at the first event. */
struct Killer {
    Dovecot *server;
    std::thread thread;
};

inline ZQ_RS killLater(ZQ_Res_Handle, void *tag, const ZQ_WCHAR *, const char *, const char *, const ZQ_Time *,
                const ZQ_Engine_TableJournalEntry *, ZQ_Res_Handle, ZQ_Res_Handle)
{
    Killer *k = static_cast<Killer *>(tag);
    if (!k->thread.joinable())
        k->thread = std::thread([k] { k->server->stop(true); });
    return ZQ_RSNoError;
}

class MailDovecot : public MailEngine {
protected:
    /* type: the account type ("POP3"); alertModule: its incidents' module. */
    MailDovecot(const char *type, const char *alertModule) : MailEngine(type, alertModule) {}

    void SetUp() override
    {
        StoreEngine::SetUp();
        server = std::make_unique<Dovecot>(dir / "dovecot", "alice", "secret");
    }
    void serverReset() override { server.reset(); }

    /* Starts the server for the account type (with TLS, on the port). */
    bool startServer(bool tls = false, uint16_t port = 0) { return server->start(tls, port, lower()); }

    /* Starts the engine on the database file; caFile: the CA trusted. */
    void start(const std::string &caFile = "")
    {
        startMail("<" + lower() + "><connection_timeout_secs type='int' value='0'/></" + lower() + ">", caFile);
    }

    void addAlice()
    {
        addUser(admin, u"alice", u"a");
    }

    /* Creates (or, with update, changes) Alice's account. */
    void account(const std::map<uint32_t, std::string> &extra = {}, bool update = false,
                 const std::string &password = "secret", const ZQ_WCHAR *user = u"alice")
    {
        accountItems(user, kAddress,
                     {{0x4022D000u, "127.0.0.1"},
                      {0x40230000u, std::to_string(server->port())},
                      {0x4022E000u, "alice"},
                      {0x4022F000u, password},
                      {0x40232000u, "yes"}},
                     extra, update);
    }

    template <typename F>
    bool runUntil(F done, int32_t secs, int32_t step = 1000)
    {
        return email_test::runUntil(done, secs, step);
    }

    /* Mails 1, 2 (with a Date no reader takes) and 3 on the server: the
     * first run fetches all three, the second journalled at its receipt,
     * and the next run goes on past it. ok: the run's success incident;
     * failed: its failure incidents. */
    void undatedMailIsJournalledAtItsReceipt(uint32_t ok, const std::vector<uint32_t> &failed)
    {
        const std::string undated = mailUndated(2);
        server->deliver(mail(1));
        server->deliver(undated);
        server->deliver(mail(3));
        auto ended = [&] {
            size_t n = incidentCount(ok);
            for (uint32_t id : failed)
                n += incidentCount(id);
            return n >= 1;
        };
        const ZQ_Time before = wallNow();
        account();
        ASSERT_TRUE(runUntil(ended, 3600));
        const ZQ_Time after = wallNow();
        ASSERT_EQ(incidentCount(ok), 1u);
        EXPECT_EQ(incidents(ok)[0].params, (std::vector<std::u16string>{u"3", u"3"}));
        std::map<std::string, Event> bySubject;
        for (const Event &e : events())
            bySubject[narrow(e.entry.subject)] = e;
        ASSERT_EQ(bySubject.size(), 3u);
        EXPECT_EQ(bySubject["Message 1"].time.secs, 1797242401);
        EXPECT_EQ(bySubject["Message 3"].time.secs, 1797242403);
        const Event &e = bySubject["Message 2"];
        EXPECT_GE(e.time.secs, before.secs);
        EXPECT_LE(e.time.secs, after.secs);
        EXPECT_EQ(fileContent(e.entry.file), undated);
        alerts().clear();
        server->deliver(mail(4));
        ASSERT_TRUE(runUntil(ended, 3600));
        ASSERT_EQ(incidentCount(ok), 1u);
        EXPECT_EQ(incidents(ok)[0].params, (std::vector<std::u16string>{u"4", u"1"}));
    }

    /* Mails whose subjects and sender names hold characters beyond the
     * first plane (raw UTF-8, encoded words in UTF-8 and GB18030, a
     * character split between two words), base64 words with characters
     * outside the alphabet, and dates with a fraction of a second, of more
     * than 80 characters and with a day that has a sign. The texts are
     * those Python's email package reads (the values lose their blanks at
     * both ends); the undated mail is journalled at its receipt. ok and
     * failed as above. */
    void textBeyondTheFirstPlaneIsKept(uint32_t ok, const std::vector<uint32_t> &failed)
    {
        struct Sample {
            std::string header;
            std::u16string subject, name;
            int32_t date; /* 0: the time received */
        } samples[] = {
            {"From: Zo\xC3\xAB \xF0\x9F\x8E\x89 <zoe@example.org>\r\n"
             "Subject: Party \xF0\x9F\x8E\x89 tonight \xF0\xA0\x80\x80\r\n"
             "Date: Tue, 15 Dec 2026 10:00:00.123 +0000\r\n",
             u"Party \U0001F389 tonight \U00020000", u"Zo\u00eb \U0001F389", 1797328800},
            {"From: =?utf-8?B?8J+OiSBQYXJ0eQ==?= <p@example.org>\r\n"
             "Subject: =?utf-8?Q?caf=C3?= =?utf-8?Q?=A9_=F0=9F?=\r\n =?utf-8?Q?=8E=89?=\r\n"
             "Date: Tue, 15 Dec 2026 11:00:00" + std::string(60, ' ') + "+0100\r\n",
             u"caf\u00e9 \U0001F389", u"\U0001F389 Party", 1797328800},
            {"From: =?gb18030?B?lTKCNg==?= <g@example.org>\r\nSubject: =?gb18030?B?0MLOxSCVMoI2?=\r\n"
             "Date: Tue, 15 Dec 2026 10:00:02 +0000\r\n",
             u"\u65b0\u95fb \U00020000", u"\U00020000", 1797328802},
            {"From: =?utf-8?B?####?= Alice <alice@example.com>\r\n"
             "Subject: =?utf-8?B?####?= ok =?utf-8?Q?caf=C3=A9?=\r\nDate: Sun, -6 Nov 1994 08:49:37 GMT\r\n",
             u"ok caf\u00e9", u"Alice", 0},
        };
        std::map<std::u16string, std::string> texts;
        int n = 0;
        for (const Sample &m : samples) {
            const std::string text = m.header + "To: alice@example.org\r\nMessage-ID: <wide" + std::to_string(++n) +
                                     "@example.org>\r\nMIME-Version: 1.0\r\n"
                                     "Content-Type: text/plain; charset=utf-8\r\n\r\nText\r\n";
            texts[m.subject] = text;
            server->deliver(text);
        }
        auto ended = [&] {
            size_t count = incidentCount(ok);
            for (uint32_t id : failed)
                count += incidentCount(id);
            return count >= 1;
        };
        const ZQ_Time before = wallNow();
        account();
        ASSERT_TRUE(runUntil(ended, 3600));
        const ZQ_Time after = wallNow();
        ASSERT_EQ(incidentCount(ok), 1u);
        std::map<std::u16string, Event> bySubject;
        for (const Event &e : events())
            bySubject[e.entry.subject] = e;
        ASSERT_EQ(bySubject.size(), 4u);
        for (const Sample &m : samples) {
            SCOPED_TRACE(m.header);
            ASSERT_EQ(bySubject.count(m.subject), 1u);
            const Event &e = bySubject[m.subject];
            EXPECT_EQ(std::u16string(e.entry.originatorName), m.name);
            if (m.date != 0) {
                EXPECT_EQ(e.time.secs, m.date);
            } else {
                EXPECT_GE(e.time.secs, before.secs);
                EXPECT_LE(e.time.secs, after.secs);
            }
            EXPECT_EQ(fileContent(e.entry.file), texts[m.subject]);
        }
    }

    /* The first run fetched the mails texts (messages 1 to n): their
     * events, oldest first, with their fields, dates and stored files. */
    void expectMailEvents(const std::vector<std::string> &texts)
    {
        std::vector<Event> ev = events();
        ASSERT_EQ(ev.size(), texts.size());
        for (size_t i = 0; i < texts.size(); i++) {
            SCOPED_TRACE(i);
            const ZQ_Engine_TableJournalEntry &e = ev[i].entry;
            EXPECT_EQ(narrow(e.subject), "Message " + std::to_string(i + 1));
            EXPECT_EQ(narrow(e.originatorName), "Bob Sender");
            EXPECT_STREQ(e.originator, "bob@example.org");
            EXPECT_STREQ(e.address, kAddress);
            EXPECT_EQ(ev[i].items[kToEmail], "alice@example.org");
            /* Mon, 14 Dec 2026 10:00:0n +0000 */
            EXPECT_EQ(ev[i].time.secs, 1797242400 + static_cast<int32_t>(i) + 1);
            std::string type;
            EXPECT_EQ(fileContent(e.file, &type), texts[i]);
            EXPECT_EQ(type, "message/rfc822");
        }
    }

    /* After a first run that fetched known mails (all on the server): the
     * next run finds nothing new; one more mail alone is fetched by the run
     * after it, and nothing is deleted without a delay. ok: the run's
     * success incident. */
    void nextRunsFetchOnlyNewMail(uint32_t ok, int known)
    {
        const std::u16string count = u16(known), more = u16(known + 1);
        alerts().clear();
        ASSERT_TRUE(runUntil([&] { return incidentCount(ok) == 1; }, 3600));
        EXPECT_EQ(incidents(ok)[0].params, (std::vector<std::u16string>{count, u"0"}));
        server->deliver(mail(known + 1));
        ASSERT_TRUE(runUntil([&] { return incidentCount(ok) == 2; }, 3600));
        EXPECT_EQ(incidents(ok)[1].params, (std::vector<std::u16string>{more, u"1"}));
        EXPECT_EQ(events().size(), static_cast<size_t>(known + 1));
        EXPECT_EQ(server->count(), static_cast<size_t>(known + 1)) << "nothing is deleted without a delay";
    }

    /* After a restart the mail seen before is not fetched again: a second
     * mail alone is. */
    void afterARestartOnlyNewMailIsFetched(uint32_t ok)
    {
        restart();
        alerts().clear();
        server->deliver(mail(2));
        ASSERT_TRUE(runUntil([&] { return incidentCount(ok) == 1; }, 3600));
        EXPECT_EQ(incidents(ok)[0].params, (std::vector<std::u16string>{u"2", u"1"}));
        EXPECT_EQ(events().size(), 2u);
    }

    /* A mail is deleted by the first run after the account's delete delay
     * of 10 minutes (runs every 2 minutes); runs within the delay leave
     * it. ok: the run's success incident. */
    void mailIsDeletedAfterTheAccountsDelay(uint32_t ok)
    {
        ASSERT_TRUE(startServer());
        start();
        addAlice();
        server->deliver(mail(1));
        account({{0x40246000u, "10"}, {0x40247000u, "120"}}); /* DELETEDELAY 10 minutes, INTERVAL 2 */
        ASSERT_TRUE(runUntil([&] { return incidentCount(ok) == 1; }, 3600));
        const ZQ_Time fetched = wallNow();
        ASSERT_EQ(server->count(), 1u);
        ASSERT_TRUE(runUntil([&] { return server->count() == 0; }, 1200, 5000));
        EXPECT_GT(wallNow().secs - fetched.secs, 600);
        EXPECT_LT(wallNow().secs - fetched.secs, 600 + 120 + 60 + 15 + kDrift);
        EXPECT_EQ(events().size(), 1u);
    }

    /* SECURE against a server whose certificate the client trusts: the
     * mail is fetched whole. ok: the run's success incident. */
    void tlsWithACertificateTheClientTrusts(uint32_t ok)
    {
        const std::string cert = server->makeCertificate();
        ASSERT_FALSE(cert.empty());
        ASSERT_TRUE(startServer(true));
        start(cert);
        addAlice();
        const std::string text = mail(1);
        server->deliver(text);
        account({{0x40238000u, "Yes"}});
        ASSERT_TRUE(runUntil([&] { return incidentCount(ok) >= 1; }, 3600));
        std::vector<Event> ev = events();
        ASSERT_EQ(ev.size(), 1u);
        EXPECT_EQ(fileContent(ev[0].entry.file), text);
    }

    /* The server goes away in the middle of a message: nothing of that
     * message is reported or recorded, and the next run fetches it whole.
     * The first mail's event starts a thread that kills the server, which
     * meets the reply to the big second mail. A client quick enough may
     * still get that mail whole before the server is gone (the system's
     * loopback buffers hold several mebibytes): then it is recorded whole,
     * once, and the next run finds nothing new. Either way nothing is lost,
     * cut short or fetched twice. ok: the run's success incident; broken:
     * the protocol failure's. */
    void serverClosingMidMessageLosesNothing(uint32_t ok, uint32_t broken)
    {
        ASSERT_TRUE(startServer());
        const uint16_t port = server->port();
        start();
        addAlice();
        server->deliver(mail(1));
        std::string big;
        while (big.size() < 8u * 1024 * 1024)
            big += std::string(76, 'c') + "\r\n";
        const std::string bigMail = mail(2, big);
        server->deliver(bigMail);
        Killer killer{server.get(), {}};
        ZQ_Res_Handle handler{0, 0};
        ASSERT_EQ(ZQ_Engine_EventHandlerAdd("killer", 0x2, type_.c_str(), "", killLater, &killer, &handler),
                  ZQ_RSNoError);
        account({{0x40247000u, "60"}});
        ASSERT_EQ(ZQ_Engine_EventSignalAccount(u"alice", type_.c_str(), kAddress, 1, 0), ZQ_RSNoError);
        ASSERT_TRUE(runUntil([&] { return incidentCount(broken) + incidentCount(ok) >= 1; }, 3600));
        ZQ_Engine_EventHandlerRemove(handler);
        ASSERT_TRUE(killer.thread.joinable());
        killer.thread.join();
        EXPECT_EQ(incidentCount(broken), 1u) << "the server was gone before the end of the run";
        EXPECT_EQ(incidentCount(ok), 0u);
        std::vector<Event> ev = events();
        ASSERT_GE(ev.size(), 1u);
        ASSERT_LE(ev.size(), 2u);
        const bool cut = ev.size() == 1;
        if (!cut) {
            EXPECT_EQ(fileContent(ev[1].entry.file), bigMail) << "recorded whole or not at all";
        }
        ASSERT_TRUE(startServer(false, port));
        ASSERT_TRUE(runUntil([&] { return incidentCount(ok) == 1; }, 3600));
        EXPECT_EQ(incidents(ok)[0].params, (std::vector<std::u16string>{u"2", cut ? u"1" : u"0"}));
        ev = events();
        ASSERT_EQ(ev.size(), 2u);
        EXPECT_EQ(fileContent(ev[1].entry.file), bigMail);
    }

    std::string lower() const
    {
        std::string t = type_;
        for (char &c : t)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return t;
    }

    std::unique_ptr<Dovecot> server;
};

}  // namespace email_test

#endif
