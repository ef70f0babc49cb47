/* Serial connections through the engine, against a pseudo-terminal. */
#include <errno.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include "com_internal.h"
#include "zq_fd_drain.h"
#include "modem_test.h"
#include "zq_alert.h"
#include "zq_com.h"
#include "zq_modem.h"
#include "zq_res.h"
#include "zq_timer.h"

namespace {

// Relative to the working directory. SetUp makes the link only when lines is "link"; TearDown
// unlinks it after every test, which simply fails when there is none.
const char kLink[] = "modem-link";

// The test plays the modem on master while the engine opens the slave side by its path. A derived
// fixture chooses the configured line by setting lines before calling this SetUp: "pty" becomes
// "pty=" plus the slave's path, "link" becomes "pty=modem-link", and any other value is passed on
// unchanged.
class ComTest : public ModemLinesTest {
protected:
    // -1 marks a side as closed. unplug() puts it back, so that TearDown does not close a
    // descriptor number twice.
    int master = -1, slave = -1;
    std::string path;
    // Both halves zero mean no connection, and TearDown then skips the close. A test whose
    // connection ended with its line sets this back to zero itself.
    ZQ_Res_Handle com{0, 0};

    void SetUp() override
    {
        char name[128];
        // The pseudo-terminal comes first because its name is known only now, and lines must hold
        // its final name=path text before the base SetUp runs.
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        path = name;
        if (lines == "pty")
            lines = "pty=" + path;
        if (lines == "link") {
            // A link left by an interrupted run would make symlink fail with EEXIST.
            unlink(kLink);
            ASSERT_EQ(symlink(path.c_str(), kLink), 0);
            lines = std::string("pty=") + kLink;
        }
        ModemLinesTest::SetUp();
    }
    /* What one receive of up to size bytes from the port gets once the
     * dispatcher has run. */
    std::string receiveOnce(size_t size)
    {
        // Callers write the bytes to master beforehand: buff and got are locals, so the receive
        // has to complete before this returns.
        std::vector<char> buff(size);
        Done got;
        EXPECT_EQ(ZQ_Engine_ComRecv(&com, static_cast<uint32_t>(size), buff.data(), Done::io, &got), ZQ_RSNoError);
        EXPECT_EQ(runUntilIdle(), ZQ_RSNoError);
        return std::string(buff.data(), got.bytes);
    }
    void TearDown() override
    {
        if (com.l1 != 0 || com.l2 != 0)
            ZQ_Engine_ComClose(&com);
        // Counted after com is closed, so a remainder points to a handle the test opened
        // elsewhere, such as a local h.
        uint32_t used = 0;
        ZQ_Res_TypeQuery(ZQ_RES_TYPE_COM, nullptr, nullptr, &used);
        EXPECT_EQ(used, 0u) << "connections left open";
        ModemLinesTest::TearDown();
        if (slave >= 0)
            close(slave);
        if (master >= 0)
            close(master);
        unlink(kLink);
    }
    // Opens into com and checks that completion comes through the queue: no call when ComOpen
    // returns, exactly one after runQueued. An ASSERT failing in here leaves this helper but not
    // the calling test.
    void open(const char *name)
    {
        Done opened;
        ASSERT_EQ(ZQ_Engine_ComOpen(name, &com, Done::op, &opened), ZQ_RSNoError);
        EXPECT_EQ(opened.calls, 0) << "completed inside the call";
        ASSERT_EQ(runQueued(), ZQ_RSNoError);
        EXPECT_EQ(opened.calls, 1);
        EXPECT_EQ(opened.rs, ZQ_RSNoError);
    }
    /* The device goes away: both sides of the pseudo-terminal close. */
    void unplug()
    {
        close(slave);
        slave = -1;
        // Closing the master is what hangs up the terminal, so the descriptor the engine still
        // holds on the slave side sees the device go.
        close(master);
        master = -1;
    }
    std::string fromMaster() { return zqDrain(master); }
};

TEST_F(ComTest, SendAndReceiveRawBytes)
{
    open(path.c_str());
    ZQ_Engine_ComPortConfig c{1, 1, 1, 8, 115200};
    ASSERT_EQ(ZQ_Engine_ComConfigure(&com, &c), ZQ_RSNoError);
    // The explicit length carries the string past its NUL. The control characters include XON and
    // XOFF (\x11, \x13), which a terminal with software flow control would act on instead of
    // passing through.
    const std::string out("AT+CMGS=23\r\0\x1a\x11\x13\n", 15);
    Done sent;
    ASSERT_EQ(ZQ_Engine_ComSend(&com, static_cast<uint32_t>(out.size()), out.data(), Done::io, &sent), ZQ_RSNoError);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(sent.calls, 1);
    EXPECT_EQ(sent.bytes, out.size());
    EXPECT_EQ(fromMaster(), out);

    // Eight bytes that default terminal settings would alter: \r would become \n, \x03 would raise
    // an interrupt and \x7f would erase. Getting all eight back shows that the port is in raw
    // mode.
    const std::string in("\r\n> \0\x1a\x03\x7f", 8);
    ASSERT_EQ(write(master, in.data(), in.size()), static_cast<ssize_t>(in.size()));
    char buff[64];
    Done got;
    ASSERT_EQ(ZQ_Engine_ComRecv(&com, sizeof buff, buff, Done::io, &got), ZQ_RSNoError);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    ASSERT_EQ(got.calls, 1);
    EXPECT_EQ(std::string(buff, got.bytes), in);
    /* Nothing came back to the modem: no echo. */
    struct pollfd p = {master, POLLIN, 0};
    // fromMaster has already drained what was sent, so the received bytes echoed back would show
    // up here within the 50 ms.
    EXPECT_EQ(poll(&p, 1, 50), 0);
}

TEST_F(ComTest, SecondReceiveIsRefusedAndTheFirstCompletesOnce)
{
    open(path.c_str());
    char a[8], b[8];
    Done first, second;
    ASSERT_EQ(ZQ_Engine_ComRecv(&com, sizeof a, a, Done::io, &first), ZQ_RSNoError);
    // Refused by the return value alone: the callback for second does not run, even after the data
    // has arrived.
    EXPECT_EQ(ZQ_Engine_ComRecv(&com, sizeof b, b, Done::io, &second), ZQ_RSAlreadyInProgress);
    ASSERT_EQ(write(master, "OK", 2), 2);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(first.calls, 1);
    EXPECT_EQ(std::string(a, first.bytes), "OK");
    EXPECT_EQ(second.calls, 0);
    /* Done: the direction is free again. */
    EXPECT_EQ(ZQ_Engine_ComRecv(&com, sizeof b, b, Done::io, &second), ZQ_RSNoError);
}

TEST_F(ComTest, DataWaitingBeforeTheReceiveCompletesItOnce)
{
    open(path.c_str());
    ASSERT_EQ(write(master, "RING\r\n", 6), 6);
    struct pollfd p = {slave, POLLIN, 0};
    // Waits up to two seconds on the test's own slave descriptor, so that the bytes are certainly
    // queued before the receive is issued.
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    char buff[32];
    Done got;
    ASSERT_EQ(ZQ_Engine_ComRecv(&com, sizeof buff, buff, Done::io, &got), ZQ_RSNoError);
    // Even with data ready, the callback waits for the dispatcher and does not run inside ComRecv.
    EXPECT_EQ(got.calls, 0);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(got.calls, 1);
    EXPECT_EQ(std::string(buff, got.bytes), "RING\r\n");
}

struct ConfigCase {
    // The initialisers run in the order flow control, parity, stop bits, byte size, baud rate, as
    // the alert names in the table show.
    ZQ_Engine_ComPortConfig config;
    ZQ_RS rs;
    // Independent of rs: a setting can be accepted and still raise the alert, as stop bits 2 does.
    const char *alertParam; /* alert 64's setting, or NULL for none */
};

TEST_F(ComTest, ConfigurationValues)
{
    open(path.c_str());
    // Each case varies one field and leaves the others zero, which is accepted without an alert.
    // The pairs mark the limits: flow control 3 passes and 4 fails, parity 5 and 6, stop bits 3
    // and 4, byte size 5 to 8 with 4 and 9 refused. Baud rates are not a plain range: 57600 is
    // refused although 14400 and 256000 on either side of it are accepted.
    const ConfigCase cases[] = {
        {{0, 0, 0, 0, 0}, ZQ_RSNoError, nullptr},
        {{0, 0, 0, 0, 57600}, ZQ_RSInvalidParameter, "baud-rate"},
        {{0, 0, 0, 0, 14400}, ZQ_RSNoError, nullptr},
        {{0, 0, 0, 0, 256000}, ZQ_RSNoError, nullptr},
        {{4, 0, 0, 0, 0}, ZQ_RSInvalidParameter, "flow-control"},
        {{3, 0, 0, 0, 0}, ZQ_RSNoError, nullptr},
        {{0, 6, 0, 0, 0}, ZQ_RSInvalidParameter, "parity"},
        {{0, 5, 0, 0, 0}, ZQ_RSNoError, nullptr},
        {{0, 0, 4, 0, 0}, ZQ_RSInvalidParameter, "stop-bits"},
        {{0, 0, 2, 0, 0}, ZQ_RSNoError, "stop-bits"}, /* one and a half: two are used, and said so */
        {{0, 0, 3, 0, 0}, ZQ_RSNoError, nullptr},
        {{0, 0, 0, 4, 0}, ZQ_RSInvalidParameter, "byte-size"},
        {{0, 0, 0, 5, 0}, ZQ_RSNoError, nullptr},
        {{0, 0, 0, 8, 0}, ZQ_RSNoError, nullptr},
        {{0, 0, 0, 9, 0}, ZQ_RSInvalidParameter, "byte-size"},
    };
    for (const ConfigCase &c : cases) {
        // Without this, an alert from an earlier case would satisfy or break the check of this
        // one.
        capturedAlerts().clear();
        EXPECT_EQ(ZQ_Engine_ComConfigure(&com, &c.config), c.rs);
        const CapturedAlert *a = findAlert("Serial", 64);
        if (c.alertParam == nullptr) {
            EXPECT_EQ(a, nullptr);
        } else {
            ASSERT_NE(a, nullptr) << c.alertParam;
            EXPECT_EQ(a->params, (std::vector<std::string>{path, c.alertParam}));
        }
    }
}

TEST_F(ComTest, ConfigurationDiscardsPendingInput)
{
    open(path.c_str());
    ASSERT_EQ(write(master, "stale", 5), 5);
    struct pollfd p = {slave, POLLIN, 0};
    // "stale" must be in the input queue before the port is configured; arriving later, it would
    // survive the discard and be read below.
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    ZQ_Engine_ComPortConfig keep{0, 0, 0, 0, 0};
    ASSERT_EQ(ZQ_Engine_ComConfigure(&com, &keep), ZQ_RSNoError);
    ASSERT_EQ(write(master, "new", 3), 3);
    // Room for 16 bytes, so a surviving "stale" would show as "stalenew" and not be cut off.
    EXPECT_EQ(receiveOnce(16), "new");
}

TEST_F(ComTest, EscapeActions)
{
    open(path.c_str());
    for (int32_t action = 0; action <= 5; action++)
        EXPECT_EQ(ZQ_Engine_ComEscape(&com, action), ZQ_RSNoError) << action;
    EXPECT_EQ(ZQ_Engine_ComEscape(&com, 6), ZQ_RSInvalidParameter);
    EXPECT_EQ(ZQ_Engine_ComEscape(&com, -1), ZQ_RSInvalidParameter);
}

TEST_F(ComTest, OpenFaults)
{
    // Shared by all the failing opens here; open() uses a Done of its own, so the count must still
    // be zero at the end.
    Done opened;
    ZQ_Res_Handle h{0, 0};
    EXPECT_EQ(ZQ_Engine_ComOpen(nullptr, &h, Done::op, &opened), ZQ_RSInvalidParameter);
    EXPECT_EQ(ZQ_Engine_ComOpen(std::string(260, 'x').c_str(), &h, Done::op, &opened), ZQ_RSInvalidParameter);
    EXPECT_EQ(ZQ_Engine_ComOpen("/nonexistent/ttyUSB9", &h, Done::op, &opened), ZQ_RSInvalidParameter);
    const CapturedAlert *a = findAlert("Serial", 66);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->params.at(0), "/nonexistent/ttyUSB9");
    /* Opened already: exclusive. */
    open(path.c_str());
    // The missing device above raised alert 66 too, and would otherwise answer for this open.
    capturedAlerts().clear();
    EXPECT_EQ(ZQ_Engine_ComOpen(path.c_str(), &h, Done::op, &opened), ZQ_RSInvalidParameter);
    EXPECT_NE(findAlert("Serial", 66), nullptr);
    // Runs the queue so that a completion queued by one of the failed opens would be counted.
    ASSERT_EQ(runQueued(), ZQ_RSNoError);
    EXPECT_EQ(opened.calls, 0);
}

TEST_F(ComTest, ComNamesAreSerialPorts)
{
    /* COM3 is /dev/ttyS2 whether or not this machine has it; COM0 is no
     * port name and is taken as a path. */
    Done opened;
    ZQ_Res_Handle h{0, 0};
    ZQ_RS rs = ZQ_Engine_ComOpen("COM3", &h, Done::op, &opened);
    if (rs == ZQ_RSNoError) {
        // TearDown closes com but not h, and its count of open connections must come to zero.
        ZQ_Engine_ComClose(&h);
    } else {
        EXPECT_EQ(rs, ZQ_RSInvalidParameter);
        const CapturedAlert *a = findAlert("Serial", 66);
        ASSERT_NE(a, nullptr);
        // The alert carries the name as the caller gave it, not the device path it stands for.
        EXPECT_EQ(a->params.at(0), "COM3");
    }
    EXPECT_EQ(ZQ_Engine_ComOpen("COM0", &h, Done::op, &opened), ZQ_RSInvalidParameter);
}

TEST_F(ComTest, CloseRegisterOnAPortIsWrongState)
{
    open(path.c_str());
    Done removed;
    // This port was opened by its device path and is not a configured line. The same call succeeds
    // in ComLineTest, where the connection is opened by the line's name.
    EXPECT_EQ(ZQ_Engine_ComCloseRegister(&com, [](void *) {}, &removed), ZQ_RSWrongState);
}

class ComLineTest : public ComTest {
protected:
    void SetUp() override
    {
        lines = "pty";
        ComTest::SetUp();
    }
};

TEST_F(ComLineTest, ConfiguredLineIsListedAndOpenedByName)
{
    const char *names[4];
    uint32_t count = 0;
    // The configured line must appear under its name both here and in the modem manager's list,
    // with no connection open yet.
    ASSERT_EQ(ZQ_Engine_ComDevices(4, &count, names), ZQ_RSNoError);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(names[0], "pty");
    ASSERT_EQ(ZQ_Engine_ModemDevices(4, &count, names), ZQ_RSNoError);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(names[0], "pty");
    open("pty");
    ASSERT_EQ(write(master, "OK", 2), 2);
    EXPECT_EQ(receiveOnce(8), "OK");
}

TEST_F(ComLineTest, LineWhoseDeviceHangsUpIsRemoved)
{
    open("pty");
    Done removed;
    // The close callback takes only a tag, so the lambda adds a result code to let Done count the
    // call.
    ASSERT_EQ(ZQ_Engine_ComCloseRegister(&com, [](void *tag) { Done::op(tag, ZQ_RSNoError); },
                                         &removed),
              ZQ_RSNoError);
    char buff[8];
    Done got;
    // Left pending on purpose: the hang-up has to complete it with ZQ_RSDisconnected, besides
    // calling the close callback and dropping the line from both lists.
    ASSERT_EQ(ZQ_Engine_ComRecv(&com, sizeof buff, buff, Done::io, &got), ZQ_RSNoError);
    unplug();
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(got.calls, 1);
    EXPECT_EQ(got.rs, ZQ_RSDisconnected);
    EXPECT_EQ(removed.calls, 1);
    EXPECT_EQ(comCount(), 0u);
    EXPECT_EQ(modemCount(), 0u);
    /* The connection went with its line. */
    EXPECT_EQ(ZQ_Engine_ComClose(&com), ZQ_RSNotFound);
    com = ZQ_Res_Handle{0, 0};
}

/* The line is a link the test points at a new pseudo-terminal: the device
 * plugged in again at the configured path. */
class ComLinkTest : public ComTest {
protected:
    void SetUp() override
    {
        // The configured path stays "modem-link" throughout, so a new device can be put behind the
        // same line by changing the link's target.
        lines = "link";
        ComTest::SetUp();
    }
    uint32_t comLines()
    {
        const char *names[4];
        // Starts at a value no test expects, so a result of 0 must have been written by the call.
        uint32_t count = 9;
        ZQ_Engine_ComDevices(4, &count, names);
        return count;
    }
    uint32_t modemLines()
    {
        const char *names[4];
        uint32_t count = 9;
        ZQ_Engine_ModemDevices(4, &count, names);
        return count;
    }
};

TEST_F(ComLinkTest, LineThatHungUpComesBackOnceItsPathNamesADevice)
{
    open("pty");
    char buff[8];
    Done got;
    ASSERT_EQ(ZQ_Engine_ComRecv(&com, sizeof buff, buff, Done::io, &got), ZQ_RSNoError);
    unplug();
    // The link goes before the dispatcher runs, so that a retry finds no path, not a terminal
    // number the system may have given out again.
    ASSERT_EQ(unlink(kLink), 0);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(got.rs, ZQ_RSDisconnected);
    EXPECT_EQ(comLines(), 0u);
    EXPECT_EQ(modemLines(), 0u);
    com = ZQ_Res_Handle{0, 0};
    /* Nothing at the path: the line stays away. */
    ASSERT_EQ(runFor(35), ZQ_RSNoError);
    // 35 s covers three retries at 10 s each, so the absence is not just a retry that has yet to
    // come.
    EXPECT_EQ(comLines(), 0u);
    /* Plugged in again: back within the retry delay (10 s), under its name,
     * to the modem manager too, and it carries bytes. */
    char name[128];
    // Stored in the fixture's master and slave, so the writes below reach the new device and
    // TearDown closes it.
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    ASSERT_EQ(symlink(name, kLink), 0);
    ASSERT_EQ(runFor(10), ZQ_RSNoError);
    ASSERT_EQ(comLines(), 1u);
    const char *names[2];
    uint32_t count = 0;
    ASSERT_EQ(ZQ_Engine_ModemDevices(2, &count, names), ZQ_RSNoError);
    ASSERT_EQ(count, 1u);
    EXPECT_STREQ(names[0], "pty");
    open("pty");
    ASSERT_EQ(write(master, "OK", 2), 2);
    // A fresh Done, since got already holds the disconnected receive.
    Done again;
    ASSERT_EQ(ZQ_Engine_ComRecv(&com, sizeof buff, buff, Done::io, &again), ZQ_RSNoError);
    ASSERT_EQ(runUntilIdle(), ZQ_RSNoError);
    EXPECT_EQ(std::string(buff, again.bytes), "OK");
}

/* A line removed by name (not by a hang-up) does not come back. */
TEST_F(ComLinkTest, LineRemovedByNameStaysAway)
{
    // The link still names a live pseudo-terminal, so a retry would find the device. Three retry
    // delays of 10 s pass below without the line returning, unlike after a hang-up.
    ASSERT_EQ(_ZQ_Engine_ComLineRemoved("pty"), ZQ_RSNoError);
    ASSERT_EQ(runFor(30), ZQ_RSNoError);
    EXPECT_EQ(comLines(), 0u);
}

}  // namespace
