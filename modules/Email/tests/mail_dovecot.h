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

/* The mail with a Date field no date reader takes. */
inline std::string mailUndated(int n)
{
    std::string text = mail(n);
    const size_t at = text.find("Date: ");
    text.replace(at, text.find("\r\n", at) - at, "Date: the day before yesterday");
    return text;
}

class MailDovecot : public store_test::StoreEngine {
protected:
    /* type: the account type ("POP3"); alertModule: its incidents' module. */
    MailDovecot(const char *type, const char *alertModule)
        : StoreEngine({ZQ_SQLITE_MODULE, ZQ_USER_MODULE, ZQ_ACCOUNT_MODULE, ZQ_RULE_MODULE, ZQ_JOURNAL_MODULE,
                       ZQ_QUEUE_MODULE, ZQ_FILE_MODULE, ZQ_EMAIL_MODULE}),
          type_(type), alertModule_(alertModule)
    {
    }

    void SetUp() override
    {
        StoreEngine::SetUp();
        server = std::make_unique<Dovecot>(dir / "dovecot", "alice", "secret");
    }
    void TearDown() override
    {
        if (running)
            stopEngine();
        server.reset();
        StoreEngine::TearDown();
    }

    /* Starts the engine on the database file; caFile: the CA trusted. */
    void start(const std::string &caFile = "")
    {
        if (!caFile.empty())
            /* No handshake time-out: the virtual clock would pass it while
             * a busy machine's server does its part. */
            engineXml += "<ssl><ca_file type='string' value='" + caFile +
                         "'/><handshake_timeout_secs type='int' value='0'/></ssl>";
        configure("<database><file type='string' value='mail.db'/></database>"
                  "<users><admin_password type='wstring' value='secret'/></users>"
                  "<email><" + lower() + "><connection_timeout_secs type='int' value='0'/></" + lower() +
                  "></email>");
        startEngine(false);
        admin = signedOn(u"Administrator", u"secret");
    }

    void addAlice()
    {
        addUser(admin, u"alice", u"a");
    }

    /* Creates (or, with update, changes) Alice's account. */
    void account(const std::map<uint32_t, std::string> &extra = {}, bool update = false,
                 const std::string &password = "secret", const ZQ_WCHAR *user = u"alice")
    {
        ZQ_Res_Handle h{0, 0}, items{0, 0};
        ZQ_Engine_TableAccountEntry *info = nullptr;
        ASSERT_EQ(ZQ_Engine_AccountFind(admin, user, type_.c_str(), kAddress,
                                        update ? ZQ_ENGINE_FIND_EXACT : ZQ_ENGINE_FIND_NEW, nullptr, nullptr, nullptr,
                                        &info, &items, &h),
                  ZQ_RSNoError);
        info->flags = ZQ_ENGINE_ACCOUNT_RECEIVES;
        std::map<uint32_t, std::string> values = {{0x4022D000u, "127.0.0.1"},
                                                  {0x40230000u, std::to_string(server->port())},
                                                  {0x4022E000u, "alice"},
                                                  {0x4022F000u, password},
                                                  {0x40232000u, "yes"}};
        for (auto &e : extra)
            values[e.first] = e.second;
        for (auto &e : values)
            ASSERT_EQ(ZQ_Engine_MessageStringAdd(items, e.first, e.second.c_str()), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    }

    template <typename F>
    bool runUntil(F done, int32_t secs, int32_t step = 1000)
    {
        return email_test::runUntil(done, secs, step);
    }

    /* Alice's events of the type, oldest first (the journal walks from the
     * newest). */
    std::vector<Event> events(const std::u16string &who = u"alice") { return email_test::events(admin, who, type_.c_str()); }

    /* The content of Alice's stored file. */
    std::string fileContent(const std::string &key, std::string *mimeType = nullptr)
    {
        return email_test::fileContent(admin, key, mimeType);
    }

    /* The incidents of the type's module with the id, and the wall time at
     * which each was raised. */
    std::vector<Alert> incidents(uint32_t id)
    {
        std::vector<Alert> out;
        for (const Alert &a : alerts())
            if (a.module == alertModule_ && a.id == id)
                out.push_back(a);
        return out;
    }

    size_t incidentCount(uint32_t id) { return incidents(id).size(); }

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

    std::string lower() const
    {
        std::string t = type_;
        for (char &c : t)
            c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
        return t;
    }

    std::unique_ptr<Dovecot> server;
    ZQ_Res_Handle admin{0, 0};
    std::string type_, alertModule_;
};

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

}  // namespace email_test

#endif
