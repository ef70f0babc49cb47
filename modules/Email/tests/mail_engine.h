/* The engine fixture the mail tests share: the mail module loaded by the
 * engine with the real stores on a database file (mail.db), the
 * administrator signed on, for one account type whose incidents are raised
 * under one module's word. The fixture of each server kind derives from it
 * and releases its server in serverReset(), after the engine has stopped. */
#ifndef EMAIL_TEST_MAIL_ENGINE_H
#define EMAIL_TEST_MAIL_ENGINE_H

#include <map>
#include <string>
#include <vector>

#include "mail_clock.h"
#include "mail_events.h"
#include "store_engine.h"
#include "zq_account.h"
#include "zq_message.h"
#include "zq_table.h"

namespace email_test {

/* Creates (or, with update, changes) the user's account of the type at
 * address with the items, as admin. */
inline void accountAdd(ZQ_Res_Handle admin, const ZQ_WCHAR *user, const char *type, const char *address,
                       const std::map<uint32_t, std::string> &items, bool update = false)
{
    ZQ_Res_Handle h{0, 0}, msg{0, 0};
    ZQ_Engine_TableAccountEntry *info = nullptr;
    ASSERT_EQ(ZQ_Engine_AccountFind(admin, user, type, address, update ? ZQ_ENGINE_FIND_EXACT : ZQ_ENGINE_FIND_NEW,
                                    nullptr, nullptr, nullptr, &info, &msg, &h),
              ZQ_RSNoError);
    info->flags = ZQ_ENGINE_ACCOUNT_RECEIVES;
    for (auto &e : items)
        ASSERT_EQ(ZQ_Engine_MessageStringAdd(msg, e.first, e.second.c_str()), ZQ_RSNoError);
    ASSERT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
}

class MailEngine : public store_test::StoreEngine {
protected:
    /* type: the account type ("POP3"); alertModule: its incidents' module. */
    MailEngine(const char *type, const char *alertModule)
        : StoreEngine({ZQ_SQLITE_MODULE, ZQ_USER_MODULE, ZQ_ACCOUNT_MODULE, ZQ_RULE_MODULE, ZQ_JOURNAL_MODULE,
                       ZQ_QUEUE_MODULE, ZQ_FILE_MODULE, ZQ_EMAIL_MODULE}),
          type_(type), alertModule_(alertModule)
    {
    }

    void TearDown() override
    {
        if (running)
            stopEngine();
        serverReset();
        StoreEngine::TearDown();
    }

    /* Releases the fixture's server (the engine has stopped). */
    virtual void serverReset() {}

    /* Starts the engine on the database file with emailXml inside the
     * email module's node; caFile: the CA trusted. */
    void startMail(const std::string &emailXml, const std::string &caFile = "")
    {
        if (!caFile.empty())
            /* No handshake time-out: the virtual clock would pass it while
             * a busy machine's server does its part. */
            engineXml += "<ssl><ca_file type='string' value='" + caFile +
                         "'/><handshake_timeout_secs type='int' value='0'/></ssl>";
        configure("<database><file type='string' value='mail.db'/></database>"
                  "<users><admin_password type='wstring' value='secret'/></users>"
                  "<email>" + emailXml + "</email>");
        startEngine(false);
        admin = signedOn(u"Administrator", u"secret");
    }

    /* Restarts the engine and signs the administrator on again. */
    void restart()
    {
        restartEngine();
        admin = signedOn(u"Administrator", u"secret");
    }

    /* Creates (or, with update, changes) the user's account of the type
     * at address, with the items values and extra over them. */
    void accountItems(const ZQ_WCHAR *user, const char *address, std::map<uint32_t, std::string> values,
                      const std::map<uint32_t, std::string> &extra, bool update)
    {
        for (auto &e : extra)
            values[e.first] = e.second;
        accountAdd(admin, user, type_.c_str(), address, values, update);
    }

    /* The user's events of the type, oldest first (the journal walks from
     * the newest). */
    std::vector<Event> events(const std::u16string &who = u"alice")
    {
        return email_test::events(admin, who, type_.c_str());
    }

    /* The content of Alice's stored file. */
    std::string fileContent(const std::string &key, std::string *mimeType = nullptr)
    {
        return email_test::fileContent(admin, key, mimeType);
    }

    /* The incidents of the type's module with the id, and the wall time at
     * which each was raised. */
    std::vector<store_test::Alert> incidents(uint32_t id) { return incidentsOf(alertModule_.c_str(), id); }
    size_t incidentCount(uint32_t id) { return incidents(id).size(); }

    ZQ_Res_Handle admin{0, 0};
    std::string type_, alertModule_;
};

}  // namespace email_test

#endif
