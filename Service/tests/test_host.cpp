/*
 * Tests the host program's command line, path and error helpers, and the installing and removing
 * of the service. The option tests run over a table of argument lists. The install tests use the
 * temporary registry, unit directory and fake systemctl of StoreEnv, then check the printed text,
 * the registry values, the unit file and the log of systemctl calls. The order of steps inside a
 * test matters, since each one builds on what the earlier ones left in that directory.
 */
#include <errno.h>
#include <string.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "qvl.h"
#include "temp_dir.h"
#include "zq_program.h"
#include "zq_registry.h"

namespace {

// The fields after result count only as far as the result allows: nothing more is checked for
// help, and just badOption for an unknown option.
struct OptionCase {
    std::vector<const char *> args;
    QVL_ParseResult result;
    int modeCount;
    int install, autoStart, remove, debug, quiet;
    const char *config;
    const char *messages;
    int badOption;
};

class OptionTest : public ::testing::TestWithParam<OptionCase> {};

TEST_P(OptionTest, Parses)
{
    const OptionCase &c = GetParam();
    std::vector<char *> argv;
    // The parser gets a normal argument vector: a program name first and a closing null that the
    // count leaves out.
    argv.push_back(const_cast<char *>("qvl"));
    for (const char *a : c.args)
        argv.push_back(const_cast<char *>(a));
    argv.push_back(nullptr);
    QVL_Options o;
    testing::internal::CaptureStderr();
    EXPECT_EQ(c.result, QVL_ParseOptions(static_cast<int>(argv.size() - 1), argv.data(), &o));
    // A getopt-style parser may print its own complaint; captured stderr must stay empty so that
    // the user does not get two messages.
    EXPECT_EQ("", testing::internal::GetCapturedStderr());  // the host reports itself
    if (c.result == QVL_PARSE_HELP)
        return;
    EXPECT_EQ(c.badOption, o.badOption);
    /* -c and -m without their argument are not unknown. */
    EXPECT_EQ(c.badOption == 'c' || c.badOption == 'm', o.missingArgument != 0);
    if (c.result == QVL_PARSE_UNKNOWN)
        return;
    EXPECT_EQ(c.modeCount, o.modeCount);
    EXPECT_EQ(c.install, o.install);
    EXPECT_EQ(c.autoStart, o.autoStart);
    EXPECT_EQ(c.remove, o.remove);
    EXPECT_EQ(c.debug, o.debug);
    EXPECT_EQ(c.quiet, o.quiet);
    EXPECT_STREQ(c.config, o.config);
    EXPECT_STREQ(c.messages, o.messages);
}

constexpr QVL_ParseResult OK = QVL_PARSE_OK, HELP = QVL_PARSE_HELP, BAD = QVL_PARSE_UNKNOWN;

// modeCount counts each mode option given, so "-d -d" gives 2 although only one flag is set, and
// the caller can refuse more than one. "-a" sets install as well as autoStart. The last "-c" wins,
// "--" ends the options, and of "-x" and "-h" the first one met decides the result.
INSTANTIATE_TEST_SUITE_P(
    Cases, OptionTest,
    ::testing::Values(
        OptionCase{{}, OK, 0, 0, 0, 0, 0, 0, nullptr, nullptr, 0},
        OptionCase{{"-c", "a.cfg", "-q", "-m", "m.so"}, OK, 0, 0, 0, 0, 0, 1, "a.cfg", "m.so", 0},
        OptionCase{{"-i"}, OK, 1, 1, 0, 0, 0, 0, nullptr, nullptr, 0},
        OptionCase{{"-a"}, OK, 1, 1, 1, 0, 0, 0, nullptr, nullptr, 0},
        OptionCase{{"-r"}, OK, 1, 0, 0, 1, 0, 0, nullptr, nullptr, 0},
        OptionCase{{"-dq"}, OK, 1, 0, 0, 0, 1, 1, nullptr, nullptr, 0},
        OptionCase{{"-i", "-d"}, OK, 2, 1, 0, 0, 1, 0, nullptr, nullptr, 0},
        OptionCase{{"-i", "-a"}, OK, 2, 1, 1, 0, 0, 0, nullptr, nullptr, 0},
        OptionCase{{"-d", "-d"}, OK, 2, 0, 0, 0, 1, 0, nullptr, nullptr, 0},
        OptionCase{{"-cone.cfg", "-c", "two.cfg", "-d"}, OK, 1, 0, 0, 0, 1, 0, "two.cfg", nullptr, 0},
        OptionCase{{"-d", "--", "-i"}, OK, 1, 0, 0, 0, 1, 0, nullptr, nullptr, 0},
        OptionCase{{"-h", "-i"}, HELP, 0, 0, 0, 0, 0, 0, nullptr, nullptr, 0},
        OptionCase{{"-i", "-h"}, HELP, 0, 0, 0, 0, 0, 0, nullptr, nullptr, 0},
        OptionCase{{"-x"}, BAD, 0, 0, 0, 0, 0, 0, nullptr, nullptr, 'x'},
        OptionCase{{"-x", "-h"}, BAD, 0, 0, 0, 0, 0, 0, nullptr, nullptr, 'x'},
        OptionCase{{"-dX"}, BAD, 0, 0, 0, 0, 0, 0, nullptr, nullptr, 'X'},
        OptionCase{{"-d", "-c"}, BAD, 0, 0, 0, 0, 0, 0, nullptr, nullptr, 'c'},
        OptionCase{{"-m"}, BAD, 0, 0, 0, 0, 0, 0, nullptr, nullptr, 'm'}));

// Only a leading slash makes a name absolute. Other names are appended to the program's directory
// as they stand: "./" is not folded, and a drive letter or backslash has no special meaning.
TEST(PathResolve, AbsoluteNamesStayOthersGoBesideTheProgram)
{
    std::string dir = ZQ_Program_Dir();
    char buff[512];
    const struct {
        const char *name;
        std::string expected;
    } cases[] = {{"/etc/quelvane/qvl.cfg", "/etc/quelvane/qvl.cfg"},
                 {"qvl.cfg", dir + "/qvl.cfg"},
                 {"conf/qvl.cfg", dir + "/conf/qvl.cfg"},
                 {"C:\\qvl.cfg", dir + "/C:\\qvl.cfg"},
                 {"./qvl.cfg", dir + "/./qvl.cfg"}};
    for (const auto &c : cases) {
        QVL_PathResolve(c.name, buff, sizeof buff);
        EXPECT_EQ(c.expected, buff) << c.name;
    }
}

TEST(ErrorText, SystemTextAndCodeInHex)
{
    char buff[QVL_ERROR_TEXT_SIZE];
    EXPECT_STREQ("No such file or directory (0x2)", QVL_ErrorText(ENOENT, buff));
    EXPECT_STREQ("Permission denied (0xd)", QVL_ErrorText(EACCES, buff));
    // The code is printed in hex without padding: 17 becomes 0x11.
    EXPECT_STREQ("File exists (0x11)", QVL_ErrorText(EEXIST, buff));
}

class HostInstallTest : public StoreEnv {
protected:
    std::string Value(const char *path, const char *name)
    {
        ZQ_OS_RegKey *key;
        char buff[512] = {};
        // One byte of the zeroed buffer is held back, so the result ends in a NUL whatever the
        // value holds.
        uint32_t size = sizeof buff - 1;
        if (ZQ_OS_RegKeyOpen(path, &key) != 0)
            return "<no key>";
        int err = ZQ_OS_RegValueQuery(key, name, nullptr, buff, &size);
        ZQ_OS_RegKeyClose(key);
        return err == 0 ? std::string(buff) : "<none>";
    }
    // Both output streams are captured around the call, so a test can also check that nothing went
    // to the other stream.
    int Install(int autoStart, const char *messages, const char *config, std::string *out, std::string *err)
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int result = QVL_ServiceInstall("qvl", autoStart, messages, config);
        *out = testing::internal::GetCapturedStdout();
        *err = testing::internal::GetCapturedStderr();
        return result;
    }
    int Remove(std::string *out, std::string *err)
    {
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        int result = QVL_ServiceRemove("qvl");
        *out = testing::internal::GetCapturedStdout();
        *err = testing::internal::GetCapturedStderr();
        return result;
    }
    std::string programDir = ZQ_Program_Dir();
};

TEST_F(HostInstallTest, InstallWritesTheEventSourceTheConfigurationAndTheUnit)
{
    std::string out, err;
    EXPECT_EQ(0, Install(0, nullptr, nullptr, &out, &err));
    EXPECT_EQ("qvl: Quelvane service installed.\n", out);
    EXPECT_EQ("", err);
    const char *source = "SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\QVL";
    EXPECT_EQ(programDir + "/qvl_msg_res.so", Value(source, "EventMessageFile"));
    ZQ_OS_RegKey *key;
    ASSERT_EQ(0, ZQ_OS_RegKeyOpen(source, &key));
    // size goes in as the room in types; a query with less than the four bytes of a number would
    // fail with ERANGE.
    uint32_t types = 0, size = 4, type = 0;
    ASSERT_EQ(0, ZQ_OS_RegValueQuery(key, "TypesSupported", &type, &types, &size));
    EXPECT_EQ(ZQ_REG_DWORD, type);
    EXPECT_EQ(7u, types);
    ZQ_OS_RegKeyClose(key);
    EXPECT_EQ(programDir + "/qvl.cfg", Value("SOFTWARE\\Ostrel\\Quelvane", "ConfigFile"));
    /* The installation is the program's folder. */
    EXPECT_EQ(programDir, Value("SOFTWARE\\Ostrel\\Quelvane", "Install_Dir"));
    std::string unit = ReadFile(units + "/qvl.service");
    EXPECT_NE(std::string::npos, unit.find("\nType=notify\nExecStart=" + std::string(ZQ_Program_File()) + "\n"))
        << unit;
    /* The service finds the installer's key store. */
    EXPECT_NE(std::string::npos, unit.find("\nEnvironment=QVL_REGISTRY=" + registry + "\n")) << unit;
    // Without automatic start there is a reload but no enable.
    EXPECT_EQ("daemon-reload\n", Calls());

    /* A second install says the service is there and what to do, and
     * changes nothing. */
    const std::string store = ReadFile(registry);
    // Every argument differs from the first install, so anything written by mistake would show in
    // the registry, the unit or the call log compared below.
    EXPECT_EQ(1, Install(1, "/usr/lib/quelvane/msg.so", "/etc/quelvane/qvl.cfg", &out, &err));
    EXPECT_EQ("", out);
    EXPECT_EQ("qvl: Quelvane service is already installed; nothing was changed. To install it again, remove it "
              "first with \"qvl -r\" (its recorded configuration stays).\n",
              err);
    EXPECT_EQ(store, ReadFile(registry));
    EXPECT_EQ(unit, ReadFile(units + "/qvl.service"));
    EXPECT_EQ("daemon-reload\n", Calls());
}

TEST_F(HostInstallTest, AnInstallKeepsTheRecordedConfigurationUnlessToldAnother)
{
    std::string out, err;
    const char *product = "SOFTWARE\\Ostrel\\Quelvane";
    /* The wizard recorded the configuration it wrote. */
    ZQ_OS_RegKey *key;
    ASSERT_EQ(0, ZQ_OS_RegKeyCreate(product, &key));
    // The size 18 is the 17 characters of the path and its terminator.
    ASSERT_EQ(0, ZQ_OS_RegValueSet(key, "ConfigFile", ZQ_REG_SZ, "/srv/q/qvl_00.cfg", 18));
    ZQ_OS_RegKeyClose(key);
    ASSERT_EQ(0, Install(0, nullptr, nullptr, &out, &err));
    EXPECT_EQ("qvl: Quelvane service installed.\nqvl: its configuration is the one recorded before, "
              "/srv/q/qvl_00.cfg (-c names another).\n",
              out);
    EXPECT_EQ("/srv/q/qvl_00.cfg", Value(product, "ConfigFile"));
    // The recorded ConfigFile is kept, yet Install_Dir is still written.
    EXPECT_EQ(programDir, Value(product, "Install_Dir"));
    /* Removed and installed again with -c: the named one. */
    ASSERT_EQ(0, Remove(&out, &err));
    // Removing left the recorded file in place, so the new value can only come from the name given
    // here.
    ASSERT_EQ(0, Install(0, nullptr, "/etc/quelvane/qvl.cfg", &out, &err));
    EXPECT_EQ("qvl: Quelvane service installed.\n", out);
    EXPECT_EQ("/etc/quelvane/qvl.cfg", Value(product, "ConfigFile"));
}

TEST_F(HostInstallTest, AutomaticStartEnablesAndRelativeNamesGoBesideTheProgram)
{
    std::string out, err;
    EXPECT_EQ(0, Install(1, "msg/m.so", "c:qvl.cfg", &out, &err));
    EXPECT_EQ("qvl: Quelvane service installed.\n", out);
    // "c:qvl.cfg" has no leading slash and so counts as a relative name.
    EXPECT_EQ(programDir + "/c:qvl.cfg", Value("SOFTWARE\\Ostrel\\Quelvane", "ConfigFile"));
    EXPECT_EQ(programDir + "/msg/m.so",
              Value("SYSTEM\\CurrentControlSet\\Services\\EventLog\\Application\\QVL", "EventMessageFile"));
    // The reload comes first, so systemd knows the new unit by the time it is enabled.
    EXPECT_EQ("daemon-reload\nenable qvl.service\n", Calls());
}

TEST_F(HostInstallTest, FailuresAreReported)
{
    std::string out, err;
    /* No unit directory: nothing is recorded. */
    setenv("QVL_SYSTEMD_DIR", (dir / "none").c_str(), 1);
    EXPECT_EQ(1, Install(0, nullptr, nullptr, &out, &err));
    EXPECT_EQ("qvl: could not open service manager - No such file or directory (0x2)\n", err);
    EXPECT_EQ("<no key>", Value("SOFTWARE\\Ostrel\\Quelvane", "ConfigFile"));
    EXPECT_EQ(1, Remove(&out, &err));
    EXPECT_EQ("qvl: could not open service manager - No such file or directory (0x2)\n", err);
    setenv("QVL_SYSTEMD_DIR", units.c_str(), 1);

    /* systemd refuses to enable it. */
    WriteFile(dir / "fail", "enable\n");
    // The fake systemctl fails only the verbs listed in dir/fail, so the reload passes and enable
    // exits 1. By then the unit and the values exist, and the install has to take them back.
    EXPECT_EQ(1, Install(1, nullptr, nullptr, &out, &err));
    EXPECT_EQ("", out);
    EXPECT_EQ("qvl: Quelvane service installation failed - Input/output error (0x5)\n", err);
    EXPECT_FALSE(Exists(units + "/qvl.service"));
    /* What it had recorded is gone again (the keys stay, empty). */
    EXPECT_EQ("<none>", Value("SOFTWARE\\Ostrel\\Quelvane", "ConfigFile"));
    EXPECT_EQ("<none>", Value("SOFTWARE\\Ostrel\\Quelvane", "Install_Dir"));

    /* The store's directory is a file: nothing can be created there. */
    WriteFile(dir / "file", "x");
    // A path that runs through a plain file gives ENOTDIR, 20 or 0x14. The registry makes a
    // missing directory only on ENOENT, so this error comes through to the message.
    setenv("QVL_REGISTRY", (dir / "file/registry.xml").c_str(), 1);
    EXPECT_EQ(1, Install(0, nullptr, nullptr, &out, &err));
    EXPECT_EQ("qvl: unable to install Quelvane service - Not a directory (0x14)\n", err);
}

TEST_F(HostInstallTest, RemovingAStoppedServiceDeletesItQuietly)
{
    std::string out, err;
    ASSERT_EQ(0, Install(0, nullptr, nullptr, &out, &err));
    EXPECT_EQ(0, Remove(&out, &err));
    EXPECT_EQ("qvl: Quelvane service removed.\n", out);
    EXPECT_EQ("", err);
    EXPECT_FALSE(Exists(units + "/qvl.service"));
    // The first reload belongs to the install. With no states file the fake answers "inactive", so
    // no stop is sent before the disable.
    EXPECT_EQ("daemon-reload\nis-active qvl.service\ndisable qvl.service\ndaemon-reload\n", Calls());
    /* The event source and the configuration file stay. */
    EXPECT_EQ(programDir + "/qvl.cfg", Value("SOFTWARE\\Ostrel\\Quelvane", "ConfigFile"));

    // The unit has gone, so a second removal fails and says so, even though the registry values
    // are still there.
    EXPECT_EQ(1, Remove(&out, &err));
    EXPECT_EQ("", out);
    EXPECT_EQ("qvl: could not open service - No such file or directory (0x2)\n", err);
}

// A global because the wait hook is a plain function without a context argument; each test that
// counts sets it to 0 first.
int waits;

// Counts instead of sleeping, so tests of the stop loop take no real time.
void CountedWait()
{
    waits++;
}

TEST_F(HostInstallTest, RemovingARunningServiceStopsItFirst)
{
    std::string out, err;
    ASSERT_EQ(0, Install(0, nullptr, nullptr, &out, &err));
    /* Before the stop, after it, then at each look once a second. */
    States("active\ndeactivating\ndeactivating\ndeactivating\ninactive\n");
    waits = 0;
    QVL_WaitSecond = CountedWait;
    EXPECT_EQ(0, Remove(&out, &err));
    EXPECT_EQ("qvl: stopping Quelvane...\nqvl: Quelvane stopped.\nqvl: Quelvane service removed.\n", out);
    EXPECT_EQ("", err);
    // "active" leads to the stop; each of the three "deactivating" answers costs one wait, and
    // "inactive" ends the loop. Each wait also prints one dot, hence the three dots in the output.
    EXPECT_EQ(3, waits);
    // With --no-block systemctl returns at once, so the waiting is left to the loop counted here.
    EXPECT_NE(std::string::npos, Calls().find("stop --no-block qvl.service\n"));
    EXPECT_FALSE(Exists(units + "/qvl.service"));
}

TEST_F(HostInstallTest, AServiceThatNeverStopsIsGivenUpOnAndRemoved)
{
    std::string out, err;
    ASSERT_EQ(0, Install(0, nullptr, nullptr, &out, &err));
    // The fake keeps its last line, so every look after the first says "deactivating" and the loop
    // runs to its limit.
    States("active\ndeactivating\n");
    waits = 0;
    QVL_WaitSecond = CountedWait;
    // The result is 1 because the stop failed, although the unit is removed all the same.
    EXPECT_EQ(1, Remove(&out, &err));
    EXPECT_EQ(QVL_STOP_WAIT_SECONDS, waits);
    EXPECT_EQ("qvl: stopping Quelvane" + std::string(QVL_STOP_WAIT_SECONDS, '.') +
                  "\nqvl: Quelvane failed to stop.\nqvl: Quelvane service removed.\n",
              out);
    EXPECT_FALSE(Exists(units + "/qvl.service"));
}

TEST_F(HostInstallTest, AStartingServiceIsRemovedWithoutAStop)
{
    std::string out, err;
    ASSERT_EQ(0, Install(0, nullptr, nullptr, &out, &err));
    // "activating" is not "active", so the removal neither sends a stop nor waits, and still
    // succeeds.
    States("activating\n");
    EXPECT_EQ(0, Remove(&out, &err));
    EXPECT_EQ("qvl: Quelvane service removed.\n", out);
    EXPECT_EQ(std::string::npos, Calls().find("stop --no-block"));
}

}  // namespace
