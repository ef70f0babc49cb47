/* The default site's home page "/" through the running host: "qvl -d"
 * with the stores, the database module, the test account type and the
 * scripting module with the scripts of js/ in the source tree. A user's
 * message is journalled beforehand through the engine library in this
 * process (without the scripting module). The page asks for Basic
 * credentials, signs the session on with them and keeps it through the
 * session cookie, and lists the user's journal and accounts; a real
 * browser (chromium, headless) shows the same. */
#include <string.h>
#include <sys/wait.h>

#include "qvl_host.h"
#include "zq_account.h"
#include "zq_address.h"
#include "zq_event.h"
#include "zq_message.h"
#include "zq_received_event.h"
#include "zq_table.h"

namespace {

using namespace store_test;

const char kModules[] = "<database><file type='string' value='home.db'/></database>"
                        "<users><admin_password type='wstring' value='secret'/></users>";
const char kAlice[] = "YWxpY2U6cHc="; /* alice:pw */

class QvlHome : public QvlHost {
protected:
    QvlHome()
        : QvlHost({ZQ_SQLITE_MODULE, ZQ_USER_MODULE, ZQ_ACCOUNT_MODULE, ZQ_CONTACT_MODULE, ZQ_RULE_MODULE,
                   ZQ_JOURNAL_MODULE, ZQ_QUEUE_MODULE, ZQ_ACCT_TEST_MODULE})
    {
    }
    void SetUp() override
    {
        QvlHost::SetUp();
        configure(kModules);
        /* alice, her account and a message for her, on the database file. */
        const ZQ_Res_Handle admin = startWithAlice();
        addNotifyingAccount(admin, u"alice", "TESTNOTE", "555-0100");
        ZQ_Engine_TableJournalEntry event = received_event::mail("MAIL", u"Lunch <at> noon");
        ASSERT_NO_FATAL_FAILURE(received_event::submit(u"alice", &event));
        stopEngine();
        defaultSite();
    }
    static std::string header(const std::string &r, const std::string &name)
    {
        size_t at = r.find("\r\n" + name + ": ");
        if (at == std::string::npos)
            return "";
        at += name.size() + 4;
        return r.substr(at, r.find("\r\n", at) - at);
    }
};

TEST_F(QvlHome, BasicSignOnTheSessionCookieAndTheJournal)
{
    startHost();
    std::string r = get("/");
    EXPECT_EQ(code(r), "401") << r;
    EXPECT_EQ(header(r, "WWW-Authenticate"), "Basic realm=\"qvl\", charset=\"UTF-8\"");

    r = get("/", std::string("Authorization: Basic ") + kAlice + "\r\n");
    ASSERT_EQ(statusLine(r).substr(9), "200 OK") << r << readFile(dir / "host.out");
    const std::string cookie = header(r, "Set-Cookie");
    ASSERT_EQ(cookie.rfind("VKSE=", 0), 0u) << r;
    EXPECT_NE(r.find("<p id='user'>Signed on as alice.</p>"), std::string::npos) << r;
    EXPECT_NE(r.find("<td>carol@example.org</td><td>Lunch &lt;at&gt; noon</td><td>MAIL</td>"), std::string::npos)
        << r;
    EXPECT_NE(r.find("<td>TESTNOTE</td><td>555-0100</td>"), std::string::npos) << r;

    /* The cookie alone keeps the session signed on. */
    r = get("/", "Cookie: " + cookie.substr(0, cookie.find(';')) + "\r\n");
    EXPECT_EQ(code(r), "200") << r;
    EXPECT_NE(r.find("Lunch &lt;at&gt; noon"), std::string::npos) << r;
    stopHost();
}

/* The page in chromium: the credentials in the address sign it on, and
 * the document it builds holds the journal and the accounts. */
TEST_F(QvlHome, AHeadlessBrowserShowsTheJournal)
{
    startHost();
    std::string dom;
    EXPECT_TRUE(browserDom("/", "alice:pw", &dom)) << readFile(dir / "browser.err");
    EXPECT_NE(dom.find("<p id=\"user\">Signed on as alice.</p>"), std::string::npos) << dom << readFile(dir / "browser.err");
    EXPECT_NE(dom.find("<td>Lunch &lt;at&gt; noon</td>"), std::string::npos) << dom;
    EXPECT_NE(dom.find("<td>555-0100</td>"), std::string::npos) << dom;
    stopHost();
}

}  // namespace
