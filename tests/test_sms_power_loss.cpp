/* An SMS deleted from the phone is on the disk, even while a mail run holds
 * the stores' batch open (commits then reach the disk only at a sync): the
 * program runs itself again as a child with the power-loss stand-in
 * preloaded (only what the child syncs is kept in a shadow of its data
 * directory). The child is the service's engine with the stores on the
 * database module, the GSM module and the SMS accounts, serving a simulated
 * phone of its own: alice's account listens on it, a store batch is opened
 * as a mail run opens one, the phone receives alice's SMS, and the power
 * goes (the child kills itself) the moment the phone is told to delete it
 * (AT+CMGD) or a direct one is acknowledged (AT+CNMA=0). The shadow, what
 * a power loss there leaves, holds the SMS's event. */
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "store_engine.h"
#include "zq_account.h"
#include "zq_alice_engine.h"
#include "zq_message.h"
#include "zq_modem_sim_gsm.h"
#include "zq_sync_shadow.h"
#include "zq_table.h"

namespace {

using namespace store_test;

const char kOwner[] = "+31641600986"; /* the sender of kDeliverHowAreYou */
const uint32_t kModemItem = 0x40229000u;
const char kChildTest[] = "SmsPowerLossChild.ReceivesUntilThePhoneLetsGo";

std::vector<std::string> storeModules()
{
    return {ZQ_SQLITE_MODULE, ZQ_USER_MODULE,    ZQ_ACCOUNT_MODULE, ZQ_CONTACT_MODULE, ZQ_RULE_MODULE,
            ZQ_JOURNAL_MODULE, ZQ_QUEUE_MODULE, ZQ_GSM_MODULE,     ZQ_SMSEVENT_MODULE};
}

std::string databaseXml(const fs::path &file)
{
    return "<database><file type='string' value='" + file.string() +
           "'/></database><users><admin_password type='wstring' value='secret'/></users>";
}

class SmsPowerLoss : public alice_engine::AliceEngine {
protected:
    SmsPowerLoss() : AliceEngine(storeModules()) {}
    void TearDown() override
    {
        if (child > 0) {
            kill(child, SIGKILL);
            waitpid(child, nullptr, 0);
        }
        AliceEngine::TearDown();
    }

    /* The child on the data directory; how the phone lets go ("CMGD" or
     * "CNMA"). */
    pid_t startChild(const fs::path &data, const fs::path &shadow, const char *letGo)
    {
        const pid_t pid = fork();
        if (pid != 0)
            return pid;
        zqSyncShadowOver(ZQ_SYNC_SHADOW, data.string(), shadow.string());
        setenv("ZQ_SMS_CHILD_DATA", data.c_str(), 1);
        setenv("ZQ_SMS_CHILD_LET_GO", letGo, 1);
        unsetenv("GTEST_TOTAL_SHARDS");
        unsetenv("GTEST_SHARD_INDEX");
        /* Its report is kept for the parent to show when it ends
         * otherwise. */
        const int out = open((dir / (std::string("child-") + letGo + ".out")).c_str(),
                             O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (out >= 0)
            dup2(out, 1);
        const std::string filter = std::string("--gtest_filter=") + kChildTest;
        execl("/proc/self/exe", "system_test", filter.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }

    pid_t child = -1;
};

/* The child: serves its phone until the module lets go of alice's SMS. */
class SmsPowerLossChild : public alice_engine::AliceEngine {
protected:
    SmsPowerLossChild() : AliceEngine(storeModules()) {}
};

TEST_F(SmsPowerLossChild, ReceivesUntilThePhoneLetsGo)
{
    const char *data = getenv("ZQ_SMS_CHILD_DATA"), *letGo = getenv("ZQ_SMS_CHILD_LET_GO");
    if (data == nullptr || letGo == nullptr)
        GTEST_SKIP() << "run by SmsPowerLoss";
    const bool direct = std::string(letGo) == "CNMA";
    ModemSim sim;
    GsmPhone phone(sim, direct ? GsmPhoneCaps() : GsmPhoneCaps::storing());
    PtyModem pty(sim);
    ASSERT_TRUE(pty.ok());
    engineXml = "<modems><lines type='string' value='phone=" + pty.line() + "'/></modems>";
    configure(databaseXml(fs::path(data) / "road.db"));
    startEngine(false);
    /* The phone is served over a real line: from here on the engine runs
     * on the real clock, so that no time-out runs ahead while the line
     * carries the phone's answers. */
    ZQ_Engine_ClockVirtual(FALSE);
    ASSERT_EQ(pty.attach(), ZQ_RSNoError);
    /* The power goes the moment the phone is told to let go. */
    sim.on(direct ? "AT+CNMA=0" : "AT+CMGD=*", {}).answers([](const std::string &) -> std::vector<std::string> {
        kill(getpid(), SIGKILL);
        return {};
    });
    auto count = [&](const std::string &command) {
        return std::count(sim.commands.begin(), sim.commands.end(), command);
    };
    for (int i = 0; i < 120 && count("AT+CPMS=\"SM\";+CMGL=4") == 0; i++)
        runFor(1);
    ASSERT_EQ(count("AT+CPMS=\"SM\";+CMGL=4"), 1) << "alice's account listens";
    runFor(1);
    /* A mail run's batch. */
    ASSERT_EQ(ZQ_Engine_StoreBatchBegin(), ZQ_RSNoError);
    if (direct)
        phone.deliver(kDeliverHowAreYou);
    else
        phone.receive(kDeliverHowAreYou);
    for (int i = 0; i < 120; i++)
        runFor(1);
    ADD_FAILURE() << "the module never let go of the SMS";
}

TEST_F(SmsPowerLoss, AnSmsThePhoneLetGoOfIsOnTheDisk)
{
    for (const char *letGo : {"CMGD", "CNMA"}) {
        SCOPED_TRACE(letGo);
        /* The database is there before the child starts, with alice and
         * her receiving account; the shadow starts as its copy. */
        const fs::path data = dir / (std::string("data-") + letGo), shadow = dir / (std::string("shadow-") + letGo);
        fs::create_directories(data);
        configure(databaseXml(data / "road.db"));
        startEngine(false);
        signOnAlice();
        ZQ_Res_Handle h{0, 0}, msg{0, 0};
        ZQ_Engine_TableAccountEntry *info = nullptr;
        ASSERT_EQ(ZQ_Engine_AccountFind(admin, u"alice", "SMS GSM", kOwner, ZQ_ENGINE_FIND_NEW, nullptr, nullptr,
                                        nullptr, &info, &msg, &h),
                  ZQ_RSNoError);
        info->flags = ZQ_ENGINE_ACCOUNT_RECEIVES;
        ASSERT_EQ(ZQ_Engine_MessageStringAdd(msg, kModemItem, "phone"), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_AccountRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
        stopEngine();
        fs::copy(data, shadow, fs::copy_options::recursive);

        child = startChild(data, shadow, letGo);
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        child = -1;
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL)
            << "the child ended otherwise: " << status << "\n"
            << std::ifstream(dir / (std::string("child-") + letGo + ".out")).rdbuf();

        /* What the power loss left. */
        fs::remove(shadow / "road.db-shm");
        configure(databaseXml(shadow / "road.db"));
        startEngine(false);
        const auto events = alice_engine::receivedMessages(signedOn(u"alice", u"a"));
        ASSERT_EQ(events.size(), 1u) << "the SMS the phone let go of is on the disk";
        EXPECT_EQ(std::u16string(events[0].subject), u"How are you?");
        stopEngine();
    }
}

}  // namespace
