/* Modems plugged in while the engine runs: with "/engine/modems/serial_by_id"
 * set, an entry that appears in the serial-by-id directory (here one the
 * test makes) becomes a line, and a modem listener waiting for it is
 * served; an entry that goes while its line is closed withdraws the
 * line. */
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include "modem_test.h"
#include "zq_com.h"
#include "zq_modem.h"

namespace {

namespace fs = std::filesystem;

const char *kIdentity = "\r\nACME\r\n\r\nM100\r\n\r\n+GCAP: +CGSM,+DS\r\n\r\nOK\r\n";
const char kName[] = "usb-ACME_M100_0001-if00-port0";

class ComByIdTest : public ModemLinesTest {
protected:
    std::string dir;   /* the test's own directory */
    std::string byId;  /* the serial-by-id directory in it */
    bool byIdAtStart = true;
    ModemSim sim;
    std::vector<std::unique_ptr<PtyModem>> modems;

    void SetUp() override
    {
        char name[] = "/tmp/zq_by_id_XXXXXX";
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
        byId = dir + "/serial/by-id";
        if (byIdAtStart)
            fs::create_directories(byId);
        sim.on("AT&FE0V1&D2", {"\r\nOK\r\n"});
        sim.on("AT+GMI;+GMM;+GCAP", {kIdentity});
        std::ofstream("qvl.cfg") << "<?xml version='1.0' encoding='UTF-8' ?>\n<configuration><engine>"
                                 << zqTestHttpXml()
                                 << "<modems><serial_by_id type='bool' value='1'/>"
                                    "<serial_by_id_directory type='string' value='"
                                 << byId << "'/><retry_delay_secs type='int' value='5'/></modems>"
                                 << "</engine></configuration>\n";
        ModemLinesTest::SetUp();
    }
    void TearDown() override
    {
        for (auto &m : modems)
            m->hangUp();
        ModemLinesTest::TearDown();
        modems.clear();
        unlink("qvl.cfg");
        fs::remove_all(dir);
    }
    /* A modem plugged in: a pseudo-terminal served by the simulator, linked
     * into the directory under name (through a temporary name and a rename,
     * as udev makes its links, when renamed is set). */
    void plugIn(const std::string &name, bool renamed = false)
    {
        modems.push_back(std::make_unique<PtyModem>(sim));
        ASSERT_TRUE(modems.back()->ok());
        ASSERT_EQ(modems.back()->attach(), ZQ_RSNoError);
        const std::string link = byId + "/" + name, temp = byId + "/.#" + name + "Xy12";
        ASSERT_EQ(symlink(modems.back()->path().c_str(), renamed ? temp.c_str() : link.c_str()), 0);
        if (renamed) {
            ASSERT_EQ(rename(temp.c_str(), link.c_str()), 0);
        }
    }
    std::vector<std::string> comLines()
    {
        const char *names[8];
        uint32_t count = 0;
        ZQ_Engine_ComDevices(8, &count, names);
        return std::vector<std::string>(names, names + count);
    }
    std::vector<std::string> modemLines()
    {
        const char *names[8];
        uint32_t count = 0;
        ZQ_Engine_ModemDevices(8, &count, names);
        return std::vector<std::string>(names, names + count);
    }
};

TEST_F(ComByIdTest, ModemPluggedInAfterStartBecomesALineAndServesItsListener)
{
    EXPECT_TRUE(comLines().empty());
    /* Something waits for the modem before it is there. */
    Done listened;
    ZQ_Res_Handle listener;
    ASSERT_EQ(ZQ_Engine_ModemListen(kName, &listener, Done::listen, &listened), ZQ_RSNoError);
    plugIn(kName);
    runUntil([&] { return !comLines().empty(); });
    EXPECT_EQ(comLines(), std::vector<std::string>{kName});
    EXPECT_EQ(modemLines(), std::vector<std::string>{kName});
    /* Opened and initialised through the new line. */
    runUntil([&] { return sim.commands.size() == modemSetUp().size(); });
    EXPECT_EQ(sim.commands, modemSetUp());
    sim.unsolicited("\r\n+CMTI: \"SM\",1\r\n");
    runUntil([&] { return listened.calls == 1; });
    EXPECT_EQ(listened.data, std::vector<std::string>{"\r\n+CMTI: \"SM\",1\r\n"});
    /* Pulled out again: the listener is told, and the line goes. */
    modems.back()->hangUp();
    ASSERT_EQ(unlink((byId + "/" + kName).c_str()), 0);
    runUntil([&] { return listened.calls == 2; });
    EXPECT_EQ(listened.rs, ZQ_RSDisconnected);
}

TEST_F(ComByIdTest, LinkMadeUnderATemporaryNameCountsOnceRenamed)
{
    plugIn("usb-first-if00");
    plugIn("usb-second-if00", true);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(comLines(), (std::vector<std::string>{"usb-first-if00", "usb-second-if00"}));
    /* An entry renamed over one that is a line already adds nothing. */
    plugIn("usb-first-if00", true);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(comLines(), (std::vector<std::string>{"usb-first-if00", "usb-second-if00"}));
}

/* An entry removed while its line is closed withdraws the line from the
 * serial layer and the modem manager, so that a device plugged in later
 * under that name is a new line; an entry renamed away does the same. */
TEST_F(ComByIdTest, EntryRemovedWhileTheLineIsClosedWithdrawsTheLine)
{
    plugIn("usb-first-if00");
    plugIn("usb-second-if00");
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    ASSERT_EQ(modemLines(), (std::vector<std::string>{"usb-first-if00", "usb-second-if00"}));
    ASSERT_EQ(unlink((byId + "/usb-first-if00").c_str()), 0);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(comLines(), std::vector<std::string>{"usb-second-if00"});
    EXPECT_EQ(modemLines(), std::vector<std::string>{"usb-second-if00"});
    ASSERT_EQ(rename((byId + "/usb-second-if00").c_str(), (dir + "/elsewhere").c_str()), 0);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_TRUE(comLines().empty());
    EXPECT_TRUE(modemLines().empty());
    /* Plugged in again: a line again, opened and initialised afresh. */
    modems.front()->hangUp();
    plugIn("usb-first-if00");
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(comLines(), std::vector<std::string>{"usb-first-if00"});
    EXPECT_EQ(modemLines(), std::vector<std::string>{"usb-first-if00"});
    Done listened;
    ZQ_Res_Handle listener;
    ASSERT_EQ(ZQ_Engine_ModemListen("usb-first-if00", &listener, Done::listen, &listened), ZQ_RSNoError);
    runUntil([&] { return sim.commands.size() == modemSetUp().size(); });
    EXPECT_EQ(sim.commands, modemSetUp());
    ASSERT_EQ(ZQ_Engine_ModemRelease(listener), ZQ_RSNoError);
}

/* A modem pulled out and plugged in again comes back as soon as its entry
 * does, not only at the next look of the retry delay. Its entry may go
 * before the device hangs up: the open line stays until the hang-up. */
TEST_F(ComByIdTest, LineThatHungUpComesBackWithItsEntry)
{
    plugIn(kName);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    ZQ_Res_Handle com;
    Done opened, got;
    ASSERT_EQ(ZQ_Engine_ComOpen(kName, &com, Done::op, &opened), ZQ_RSNoError);
    char buff[8];
    ASSERT_EQ(ZQ_Engine_ComRecv(&com, sizeof buff, buff, Done::io, &got), ZQ_RSNoError);
    ASSERT_EQ(unlink((byId + "/" + kName).c_str()), 0);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(comLines(), std::vector<std::string>{kName}) << "still open";
    EXPECT_EQ(got.calls, 0);
    modems.back()->hangUp();
    runUntil([&] { return got.calls == 1; });
    EXPECT_EQ(got.rs, ZQ_RSDisconnected);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_TRUE(comLines().empty());
    plugIn(kName);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(comLines(), std::vector<std::string>{kName});
}

/* udev makes the directory with the first device and removes it with the
 * last: until it is there it is looked for every retry delay. */
class ComByIdLaterTest : public ComByIdTest {
protected:
    void SetUp() override
    {
        byIdAtStart = false;
        ComByIdTest::SetUp();
    }
};

TEST_F(ComByIdLaterTest, DirectoryMadeAfterStartIsFoundAndWatched)
{
    EXPECT_TRUE(comLines().empty());
    fs::create_directories(byId);
    plugIn("usb-first-if00");
    ASSERT_EQ(runFor(1), ZQ_RSNoError);
    EXPECT_TRUE(comLines().empty()) << "before the retry delay";
    ASSERT_EQ(runFor(5), ZQ_RSNoError);
    EXPECT_EQ(comLines(), std::vector<std::string>{"usb-first-if00"});
    /* Watched from then on. */
    plugIn("usb-second-if00");
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(comLines().size(), 2u);
    /* The directory goes with its entries, and their lines with them; a
     * new one is found and watched again. */
    fs::remove_all(byId);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_TRUE(comLines().empty());
    fs::create_directories(byId);
    plugIn("usb-third-if00");
    ASSERT_EQ(runFor(6), ZQ_RSNoError);
    EXPECT_EQ(comLines(), std::vector<std::string>{"usb-third-if00"});
    plugIn("usb-fourth-if00");
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(comLines(), (std::vector<std::string>{"usb-third-if00", "usb-fourth-if00"}));
}

}  // namespace
