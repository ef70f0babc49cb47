/* Accounts through the engine library with a channel module loaded: the
 * engine's connect activates every stored account with the module's type,
 * and a send to a notify-only type reaches the module's notify. The
 * account store and the user store are in-memory fakes registered before
 * the modules start. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zq_free_port.h"
#include "fake_account_store.h"
#include "zq_account.h"
#include "zq_alert.h"
#include "zq_process.h"
#include "zq_status.h"
#include "zq_http_server.h"
#include "zq_timer.h"
#include "zq_user.h"

namespace {

namespace fs = std::filesystem;

ZQ_RS userSystem(ZQ_Res_Handle *handle)
{
    *handle = ZQ_Res_Handle{5, 5};
    return ZQ_RSNoError;
}
// Shared because userQuery hands out a pointer to it; SetUp zeroes it and makes it an
// administrator before each test.
ZQ_Engine_TableUserEntry systemEntry;
// Ignores the handle: every user asked about is SYSTEM, signed on, with the entry above.
ZQ_RS userQuery(ZQ_Res_Handle, const ZQ_WCHAR **name, uint8_t *signedOn, ZQ_Engine_TableUserEntry **info,
                ZQ_Res_Handle *)
{
    if (name)
        *name = u"SYSTEM";
    if (signedOn)
        *signedOn = 1;
    if (info)
        *info = &systemEntry;
    return ZQ_RSNoError;
}
ZQ_RS userSignOff(ZQ_Res_Handle)
{
    return ZQ_RSNoError;
}

std::vector<std::pair<uint32_t, int32_t>> alerts;
// Keeps alerts of the module "Accounts" only, so an empty list says nothing about alerts from
// elsewhere.
void onAlert(ZQ_Res_Handle, ZQ_Time, const char *module, const char *, uint32_t, uint32_t id, int32_t level, uint32_t,
             const ZQ_WCHAR *const *)
{
    if (std::string(module) == "Accounts")
        alerts.emplace_back(id, level);
}

// Ends the ZQ_Engine_Process call that runAWhile is waiting in.
void finishTimer(void *)
{
    ZQ_Engine_ProcessFinish();
}

std::vector<std::pair<std::string, ZQ_RS>> completions;
// The tag is the step's name as a C string, so completions records which step ended, with what
// status and in what order.
void completion(void *tag, ZQ_RS rs)
{
    completions.emplace_back(static_cast<const char *>(tag), rs);
}

// Each test gets its own directory, configuration and engine run. SetUp only prepares these; a
// test calls startEngine itself, so that it can first set what the module should fail.
class AccountModule : public ::testing::Test {
protected:
    void SetUp() override
    {
        saved = fs::current_path();
        // The process id keeps test processes running side by side apart; the removal below clears
        // what an earlier process with the same id may have left.
        dir = fs::temp_directory_path() / ("zq_acctmod_" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir / "mods");
        fs::create_symlink(ZQ_ACCT_TEST_MODULE, dir / "mods" / "zq_acct_test_mod.so");
        fs::current_path(dir);
        // The stream is a temporary, so the file is flushed and closed at the end of this
        // statement, before the engine reads it.
        std::ofstream(dir / "qvl.cfg")
            << "<?xml version='1.0' encoding='UTF-8' ?>\n<configuration>\n<engine>" << zqTestHttpXml()
            << "<modules><directory type='string' value='"
            << (dir / "mods").string()
            << "/'/></modules><alerts><log_to_file type='bool' value='0'/></alerts></engine>\n</configuration>\n";
        ZQ_Engine_HTTPAnyPort(TRUE); /* the HTTP server on a port no other test holds */
        // The module runs in this process and reads its settings with getenv; calls() reads the
        // same file back.
        setenv("ZQ_ACCT_TEST_LOG", (dir / "calls.log").c_str(), 1);
        unsetenv("ZQ_ACCT_TEST_FAIL");
        alerts.clear();
        completions.clear();
        memset(&systemEntry, 0, sizeof systemEntry);
        systemEntry.administrator = 1;
    }
    void TearDown() override
    {
        // Set once ZQ_Engine_PreProcess has succeeded, so a failed start is not shut down.
        if (running) {
            ZQ_Engine_ProcessShutdown();
            // Runs the dispatcher once more so that the requested shutdown is carried out; the
            // fakes stay registered until it returns.
            EXPECT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
            /* What the stores would remove at their disconnect. */
            EXPECT_EQ(ZQ_Engine_AccountHandlerRemove(fake_accounts::store().registration), ZQ_RSNoError);
            EXPECT_EQ(ZQ_Engine_UserHandlerRemove(userStore), ZQ_RSNoError);
            EXPECT_EQ(ZQ_Engine_AlertHandlerRemove(alertHandler), ZQ_RSNoError);
            EXPECT_EQ(ZQ_Engine_PostProcess(), ZQ_RSNoError);
        }
        // The clock, the port setting, the environment and the working directory belong to the
        // whole process and would carry over into the next test. The directory is left before it
        // is removed.
        ZQ_Engine_ClockVirtual(FALSE);
        ZQ_Engine_HTTPAnyPort(FALSE);
        unsetenv("ZQ_ACCT_TEST_FAIL");
        fs::current_path(saved);
        fs::remove_all(dir);
    }
    /* Starts the engine with the stores registered and runs the modules'
     * start-up, the engine's own connect included. */
    void startEngine()
    {
        ASSERT_EQ(ZQ_Engine_PreProcess("qvl.cfg"), ZQ_RSNoError);
        // Set before the remaining assertions, so that TearDown still shuts the engine down if one
        // of them returns early.
        running = true;
        ASSERT_EQ(ZQ_Engine_AlertHandlerAdd("account module test", 1, onAlert, &alertHandler), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_UserHandlerAdd(u"", nullptr, nullptr, userSystem, nullptr, userQuery, nullptr,
                                           userSignOff, &userStore),
                  ZQ_RSNoError);
        // Registering empties the store, so the accounts are put in after it, and before
        // runAWhile, in which the connect looks for them.
        ASSERT_EQ(fake_accounts::registerStore(), ZQ_RSNoError);
        fake_accounts::put(u"alice", "TESTNOTE", "+3120", ZQ_ENGINE_ACCOUNT_NOTIFIES);
        fake_accounts::put(u"bob", "TESTNOTE", "+3199", ZQ_ENGINE_ACCOUNT_NOTIFIES, 1);
        fake_accounts::put(u"carol", "OTHER", "x", 0);
        runAWhile();
    }
    // Runs the dispatcher until the timer's routine ends it, which also delivers completions
    // queued before the call. It can be called repeatedly within one test.
    void runAWhile()
    {
        ZQ_Engine_ClockVirtual(TRUE);
        ZQ_Res_Handle timer;
        ASSERT_EQ(ZQ_Engine_TimerCreate(1, 0, finishTimer, nullptr, &timer), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
    }
    // Returns the whole log since SetUp, oldest line first, or nothing if the module has not
    // written yet.
    std::vector<std::string> calls()
    {
        std::ifstream in(dir / "calls.log");
        std::vector<std::string> lines;
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    // Finds a stored account and leaves it held: the caller must release it. On failure the test
    // is marked failed and the handle stays {0, 0}.
    ZQ_Res_Handle account(const ZQ_WCHAR *user, const char *type, const char *address)
    {
        ZQ_Res_Handle h{0, 0};
        EXPECT_EQ(ZQ_Engine_AccountFind(ZQ_Res_Handle{0, 0}, user, type, address, 5, nullptr, nullptr, nullptr,
                                        nullptr, nullptr, &h),
                  ZQ_RSNoError);
        return h;
    }

    fs::path dir, saved;
    bool running = false;
    ZQ_Res_Handle alertHandler{0, 0}, userStore{0, 0};
};

TEST_F(AccountModule, ConnectActivatesEveryStoredAccount)
{
    startEngine();
    uint32_t flags = 0;
    ASSERT_EQ(ZQ_Engine_AccountTypeQuery("TESTNOTE", &flags, nullptr, nullptr, nullptr, nullptr, nullptr),
              ZQ_RSNoError);
    EXPECT_EQ(flags, ZQ_ENGINE_ACCOUNT_TYPE_NOTIFIES);
    // Bob is called although his account is inactive; carol is not, as her type is not the
    // module's. The order is the store's, by user.
    EXPECT_EQ(calls(), (std::vector<std::string>{"change 1 alice +3120", "change 1 bob +3199"}));
    EXPECT_TRUE(alerts.empty());
    // Each account the connect found was released again.
    EXPECT_TRUE(fake_accounts::store().held.empty());
}

TEST_F(AccountModule, AFailingAccountDoesNotStopTheConnect)
{
    // Must be set before the start, because the change routine already runs during the connect.
    setenv("ZQ_ACCT_TEST_FAIL", "change", 1);
    startEngine();
    EXPECT_EQ(calls(), (std::vector<std::string>{"change 1 alice +3120", "change 1 bob +3199"}));
    // One alert for each refused account: alice's failure did not keep bob from being tried.
    EXPECT_EQ(alerts, (std::vector<std::pair<uint32_t, int32_t>>{{59, ZQ_ALERT_FAILURE}, {59, ZQ_ALERT_FAILURE}}));
    /* The engine is up: a commit the type refuses is not stored. */
    ZQ_Res_Handle h{0, 0};
    ASSERT_EQ(ZQ_Engine_AccountFind(ZQ_Res_Handle{0, 0}, u"alice", "TESTNOTE", "+3121", ZQ_ENGINE_FIND_NEW, nullptr,
                                    nullptr, nullptr, nullptr, nullptr, &h),
              ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSDeviceError);
    EXPECT_EQ(fake_accounts::store().rows.count(fake_accounts::Key{u"alice", "TESTNOTE", "+3121"}), 0u);
}

TEST_F(AccountModule, SendsReachTheModulesNotify)
{
    startEngine();
    // finishAnswer is what the finish call returns, completed is the status its completion brings
    // later. In the "notify" row the call itself fails, no finish completion follows, and
    // completed is not looked at.
    struct Case {
        const char *fail;
        ZQ_RS finishAnswer;
        ZQ_RS completed;
    } const cases[] = {
        {"", ZQ_RSNoError, ZQ_RSNoError},
        {"deliver", ZQ_RSNoError, ZQ_RSDeviceError},
        {"notify", ZQ_RSDeviceError, ZQ_RSNoError},
    };
    char start[] = "start", text[] = "text", finish[] = "finish";
    for (const Case &c : cases) {
        SCOPED_TRACE(c.fail);
        setenv("ZQ_ACCT_TEST_FAIL", c.fail, 1);
        completions.clear();
        ZQ_Res_Handle send{0, 0};
        ZQ_Res_Handle acct = account(u"alice", "TESTNOTE", "+3120");
        // The module takes text/plain only. The refusal leaves acct usable for the next start and
        // adds no completion.
        EXPECT_EQ(ZQ_Engine_AccountSendStart(acct, "+3155", u"Hi", "image/gif", &send, completion, start),
                  ZQ_RSDataNotDisplayable);
        ASSERT_EQ(ZQ_Engine_AccountSendStart(acct, "+3155", u"Hi", "text/plain", &send, completion, start),
                  ZQ_RSNoError);
        // The send carries on without the account handle, which is released before any text is
        // added.
        EXPECT_EQ(ZQ_Engine_AccountRelease(acct, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
        EXPECT_EQ(ZQ_Engine_AccountSendText(send, 5, u"hello", completion, text), ZQ_RSNoError);
        // The limit of 160 holds for the whole message: 5 characters are already in, and 5 + 156 =
        // 161 is one too many. The refused text is neither completed nor part of the notification,
        // which ends in "hello".
        std::u16string tooMuch(156, u'x');
        EXPECT_EQ(ZQ_Engine_AccountSendText(send, 156, tooMuch.c_str(), completion, text), ZQ_RSBufferOverflow);
        EXPECT_EQ(ZQ_Engine_AccountSendFinish(send, completion, finish), c.finishAnswer);
        // No completion runs inside the calls above; they arrive once the dispatcher runs.
        EXPECT_TRUE(completions.empty());
        runAWhile();
        std::vector<std::pair<std::string, ZQ_RS>> expected = {{"start", ZQ_RSNoError}, {"text", ZQ_RSNoError}};
        if (c.finishAnswer == ZQ_RSNoError)
            expected.emplace_back("finish", c.completed);
        EXPECT_EQ(completions, expected);
        std::vector<std::string> lines = calls();
        ASSERT_FALSE(lines.empty());
        // Searched for rather than compared as a whole, since the log also holds the connect's
        // change lines and those of earlier cases.
        EXPECT_NE(std::find(lines.begin(), lines.end(), "notify alice +3120 +3155 Hi: hello"), lines.end());
    }
}

}  // namespace
