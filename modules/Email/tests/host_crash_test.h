/* The fixture of the tests that kill a qvl running the mail module: an
 * engine in the test's own process sets up users and accounts on one
 * database file, and qvl (a console program on the real clock) works on
 * the same file. The stored files' folder is the test's own: a host works
 * in its program's folder, where the hosts of other tests would share one,
 * and each start removes the stored files no row of its database names. */
#ifndef EMAIL_HOST_CRASH_TEST_H
#define EMAIL_HOST_CRASH_TEST_H

#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>

#include "journal_rows.h"
#include "qvl_host.h"
#include "store_engine.h"

namespace email_test {

class HostCrashTest : public store_test::StoreEngine {
protected:
    HostCrashTest()
        : StoreEngine({ZQ_SQLITE_MODULE, ZQ_USER_MODULE, ZQ_ACCOUNT_MODULE, ZQ_RULE_MODULE, ZQ_JOURNAL_MODULE,
                       ZQ_QUEUE_MODULE, ZQ_FILE_MODULE, ZQ_EMAIL_MODULE})
    {
    }
    void TearDown() override
    {
        stopQvl(qvl);
        if (running)
            stopEngine();
        stopServers();
        StoreEngine::TearDown();
    }
    /* Ends the test's servers, after the hosts and the engine. */
    virtual void stopServers() {}

    std::string database() const { return (dir / "mail.db").string(); }

    void startInProcess()
    {
        configure("<database><file type='string' value='" + database() +
                  "'/></database><personal_files><directory type='string' value='" + (dir / "file").string() +
                  "'/></personal_files><users><admin_password type='wstring' value='secret'/></users>");
        startEngine(false);
        admin = signedOn(u"Administrator", u"secret");
    }

    /* The host as a console program on this configuration. */
    pid_t startQvl() { return email_test::startQvl(dir, dir / "qvl.cfg"); }

    /* Journal rows in the database file (read beside the running host). */
    int journalRows() { return journalRowsIn(database()); }

    /* Waits (real time: the host runs on the real clock) until the journal
     * holds at least n rows, looking every 10 ms; false after secs
     * seconds. */
    bool waitRows(int n, int secs)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
        while (journalRows() < n) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return true;
    }

    ZQ_Res_Handle admin{0, 0};
    pid_t qvl = -1;
};

}  // namespace email_test

#endif
