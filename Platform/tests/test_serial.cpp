/* Serial ports through a pseudo-terminal: the layer's end is the slave, the
 * test plays the modem on the master. */
#include <gtest/gtest.h>

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <unistd.h>

#include <string>

#include "zq_fd_drain.h"
#include "zq_osserial.h"

namespace {

// Gives each test a fresh pseudo-terminal. The port is a second descriptor on the slave's device,
// opened by path through the layer, while the slave from openpty stays open beside it until
// TearDown.
class SerialPty : public ::testing::Test {
protected:
    int master = -1, slave = -1, port = -1;
    std::string path;

    void SetUp() override
    {
        char name[128];
        ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
        path = name;
        ASSERT_EQ(ZQ_OS_SerialOpen(path.c_str(), &port), 0) << strerror(errno);
    }
    void TearDown() override
    {
        ZQ_OS_SerialClose(port);
        close(slave);
        close(master);
    }
    static std::string drain(int fd, int firstWaitMs = 2000) { return zqDrain(fd, firstWaitMs); }
    static void writeAll(int fd, const std::string &s)
    {
        // A failed assertion returns from this helper only; the calling test goes on.
        ASSERT_EQ(write(fd, s.data(), s.size()), static_cast<ssize_t>(s.size()));
    }
};

/* Every byte, the controls a terminal would act on among them. */
std::string everyByte()
{
    std::string all;
    // The counter is an int because an 8-bit one would wrap from 255 to 0 and never end the loop.
    for (int c = 0; c < 256; c++)
        all += static_cast<char>(c);
    return all;
}

TEST_F(SerialPty, RawBytesPassUnchangedBothWays)
{
    ZQ_OS_SerialConfig none{115200, 1, 1, 1, 8};
    ASSERT_EQ(ZQ_OS_SerialConfigure(port, &none), 0);
    const std::string bytes = everyByte();
    // With output processing on, a terminal would turn the byte 0x0a into 0x0d 0x0a, and the
    // master would read more than 256 bytes.
    writeAll(port, bytes);
    EXPECT_EQ(drain(master), bytes);
    // In line mode the slave would act on controls such as 0x03 and 0x04 and hold input back until
    // a line ended.
    writeAll(master, bytes);
    EXPECT_EQ(drain(port), bytes);
}

TEST_F(SerialPty, NothingIsEchoed)
{
    writeAll(master, "AT\r");
    EXPECT_EQ(drain(port), "AT\r");
    // Silence is the expected result, so a first wait of 100 ms replaces the default of 2000.
    EXPECT_EQ(drain(master, 100), "");
}

TEST_F(SerialPty, FlushDiscardsUnreadInput)
{
    // The length is given because the text begins with a null byte, at which a plain C string
    // would end.
    writeAll(master, std::string("\0\x1a stale\r\n", 10));
    struct pollfd p = {port, POLLIN, 0};
    // Waits until the bytes have reached the port. A flush made earlier could miss them, and they
    // would turn up in the read below.
    ASSERT_EQ(poll(&p, 1, 2000), 1);
    ASSERT_EQ(ZQ_OS_SerialFlush(port), 0);
    char b[16];
    errno = 0;
    // The port does not block: reading an empty queue fails with EAGAIN instead of hanging the
    // test.
    EXPECT_EQ(read(port, b, sizeof b), -1);
    EXPECT_EQ(errno, EAGAIN);
    writeAll(master, "fresh");
    EXPECT_EQ(drain(port), "fresh");
}

TEST_F(SerialPty, SpeedsIncludingThoseTermiosLacks)
{
    // Termios has no constants for 14400, 56000, 128000 and 256000. They too must read back
    // exactly, not as the nearest standard speed.
    const uint32_t speeds[] = {110,   300,   600,   1200,  2400,   4800,   9600,
                               14400, 19200, 38400, 56000, 115200, 128000, 256000};
    for (uint32_t speed : speeds) {
        ZQ_OS_SerialConfig c{speed, 0, 0, 0, 0};
        ASSERT_EQ(ZQ_OS_SerialConfigure(port, &c), 0) << speed;
        uint32_t now = 0;
        ASSERT_EQ(ZQ_OS_SerialSpeed(port, &now), 0);
        EXPECT_EQ(now, speed);
    }
    /* Zero keeps the speed. */
    ZQ_OS_SerialConfig keep{0, 0, 0, 0, 0};
    ASSERT_EQ(ZQ_OS_SerialConfigure(port, &keep), 0);
    uint32_t now = 0;
    ASSERT_EQ(ZQ_OS_SerialSpeed(port, &now), 0);
    // 256000 is the last speed the loop set.
    EXPECT_EQ(now, 256000u);
}

TEST_F(SerialPty, BadSettingsAreRefused)
{
    // Each row spoils one member and leaves the others zero, so a refusal can be traced to that
    // member. The sizes 4 and 9 lie just outside the range 5 to 8 accepted below.
    const ZQ_OS_SerialConfig bad[] = {{0, 4, 0, 0, 0}, {0, 0, 6, 0, 0}, {0, 0, 0, 3, 0}, {0, 0, 0, 0, 4},
                                      {0, 0, 0, 0, 9}};
    for (const ZQ_OS_SerialConfig &c : bad) {
        errno = 0;
        EXPECT_EQ(ZQ_OS_SerialConfigure(port, &c), -1);
        EXPECT_EQ(errno, EINVAL);
    }
    for (uint8_t size = 5; size <= 8; size++) {
        ZQ_OS_SerialConfig c{0, 3, 4, 2, size};
        EXPECT_EQ(ZQ_OS_SerialConfigure(port, &c), 0) << int(size);
    }
}

TEST_F(SerialPty, SecondOpenIsRefused)
{
    int other = -1;
    errno = 0;
    // The fixture already holds this path open through the layer. The plain slave descriptor does
    // not count, or SetUp's own open would have failed.
    EXPECT_EQ(ZQ_OS_SerialOpen(path.c_str(), &other), -1);
    EXPECT_EQ(errno, EBUSY);
}

TEST_F(SerialPty, ModemLinesAndBreakOnADeviceWithoutThem)
{
    EXPECT_EQ(ZQ_OS_SerialLines(port, ZQ_OS_SERIAL_DTR | ZQ_OS_SERIAL_RTS, TRUE), 0);
    EXPECT_EQ(ZQ_OS_SerialLines(port, ZQ_OS_SERIAL_DTR, FALSE), 0);
    EXPECT_EQ(ZQ_OS_SerialBreak(port, TRUE), 0);
    EXPECT_EQ(ZQ_OS_SerialBreak(port, FALSE), 0);
}

TEST(Serial, NotATerminalIsRefused)
{
    int fd = -1;
    EXPECT_EQ(ZQ_OS_SerialOpen("/dev/null", &fd), -1);
    // Only this second open has its errno checked, so it must stay the last call before the check.
    EXPECT_EQ(ZQ_OS_SerialOpen("/nonexistent/tty", &fd), -1);
    EXPECT_EQ(errno, ENOENT);
}

}  // namespace
