/* The service host as a program, installed with the engine library and
 * copies of the loader's test module into a directory of its own: its
 * command line, its install and remove against a unit directory and a
 * stand-in systemctl, a run in the console and a run as systemd starts it. */
#include <errno.h>
#include <expat.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include "zq_free_port.h"

extern char **environ;

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

bool EndsWith(const std::string &text, const std::string &end)
{
    return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

bool Exists(const std::string &path)
{
    struct stat st;
    return stat(path.c_str(), &st) == 0;
}

/* The keys of a configuration file: path -> "type:value". */
std::map<std::string, std::string> ConfigKeys(const std::string &text)
{
    struct State {
        std::vector<std::string> path;
        std::map<std::string, std::string> keys;
    } state;
    XML_Parser p = XML_ParserCreate("UTF-8");
    XML_SetUserData(p, &state);
    XML_SetElementHandler(
        p,
        [](void *data, const XML_Char *name, const XML_Char **atts) {
            auto *s = static_cast<State *>(data);
            s->path.push_back(name);
            std::string type = "none", value;
            for (int i = 0; atts[i]; i += 2) {
                if (strcmp(atts[i], "type") == 0)
                    type = atts[i + 1];
                else if (strcmp(atts[i], "value") == 0)
                    value = atts[i + 1];
            }
            std::string key;
            for (size_t i = 1; i < s->path.size(); i++)  // below <configuration>
                key += "/" + s->path[i];
            if (!key.empty())
                s->keys[key] = type == "none" ? type : type + ":" + value;
        },
        [](void *data, const XML_Char *) { static_cast<State *>(data)->path.pop_back(); });
    EXPECT_EQ(XML_STATUS_OK, XML_Parse(p, text.data(), static_cast<int>(text.size()), 1)) << text;
    XML_ParserFree(p);
    return state.keys;
}

/* Every engine key with its default, as a first run writes them. */
const std::map<std::string, std::string> kEngineKeys = {
    {"/engine", "none"},
    {"/engine/alerts", "none"},
    {"/engine/alerts/log_level", "int:2"},
    {"/engine/alerts/log_to_stderr", "bool:0"},
    {"/engine/alerts/log_to_file", "bool:1"},
    {"/engine/alerts/log_to_system", "bool:0"},
    {"/engine/alerts/log_file_directory", "string:."},
    {"/engine/alerts/log_file_prefix", "string:qvl_"},
    {"/engine/alerts/log_file_suffix", "string:log"},
    {"/engine/alerts/log_format_file", "string:qvl.fmt"},
    {"/engine/dictionary", "none"},
    {"/engine/dictionary/dictionary_file", "string:qvl.dic"},
    {"/engine/dictionary/default_language", "string:en"},
    {"/engine/telephony", "none"},
    {"/engine/telephony/country_code_file", "string:qvl.tel"},
    {"/engine/telephony/country_code", "string:31"},
    {"/engine/telephony/area_code", "string:30"},
    {"/engine/telephony/international_prefix", "string:00"},
    {"/engine/telephony/national_prefix", "string:0"},
    {"/engine/telephony/local_prefix", "string:"},
    {"/engine/modules", "none"},
    {"/engine/modules/directory", "string:./"},
    {"/engine/modules/pattern", "string:zq_*_mod.so"},
    {"/engine/signals", "none"},
    {"/engine/signals/session_expiry_secs", "int:300"},
    {"/engine/notifications", "none"},
    {"/engine/notifications/session_expiry_secs", "int:300"},
    {"/engine/notifications/notify_delay_minimum_secs", "int:10"},
    {"/engine/modems", "none"},
    {"/engine/modems/retry_delay_secs", "int:10"},
    {"/engine/tcp", "none"},
    {"/engine/tcp/monitor_address", "bool:0"},
    {"/engine/tcp/last_known_address", "string:"},
    {"/engine/tcp/monitor_address_secs", "int:600"},
    {"/engine/ssl", "none"},
    {"/engine/ssl/certficate_file", "string:"},
    {"/engine/ssl/privatekey_file", "string:"},
    {"/engine/ssl/handshake_timeout_secs", "int:5"},
    {"/engine/http", "none"},
    {"/engine/http/listen_port", "int:8080"},
    {"/engine/http/secure_listen_port", "int:8443"},
    {"/engine/http/listen_address", "string:0.0.0.0"},
    {"/engine/http/secure_listen_address", "string:0.0.0.0"},
    {"/engine/http/session_expiry_secs", "int:300"},
    {"/engine/http/connection_timeout_secs", "int:5"},
    {"/engine/http/connections_max", "int:0"},
    {"/engine/http/sessions_max", "int:10000"},
    {"/engine/http/default_charset", "string:UTF-8"},
    {"/engine/shared_files", "none"},
    {"/engine/shared_files/directory", "string:shared"},
    {"/module", "none"},
};

/* The module loader's entries of an alert log, "<label> <module file>", for
 * the labels of finding, loading, starting, connecting, disconnecting and
 * stopping. */
std::vector<std::string> LoaderEntries(const std::string &log)
{
    static const std::regex entry(
        "<entry type=\"[^\"]*\" time=\"[^\"]*\" module=\"Module Loader\" id=\"(Module[A-Za-z]+)\">"
        "(found )?module ([^ ,<]+)");
    std::vector<std::string> out;
    for (std::sregex_iterator i(log.begin(), log.end(), entry), end; i != end; ++i) {
        std::string label = (*i)[1], file = fs::path((*i)[3].str()).filename();
        if (label == "ModuleInfo" || label == "ModuleLoaded" || label == "ModuleStarted" ||
            label == "ModuleConnected" || label == "ModuleDisconnected" || label == "ModuleStopped")
            out.push_back(label + " " + file);
    }
    return out;
}

class QvlTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        char name[] = "/tmp/qvl_system_XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(name));
        dir = name;
        install = dir + "/opt";
        program = install + "/qvl";
        fs::create_directories(install);
        fs::copy_file(QVL_PROGRAM, program);
        fs::copy_file(QVL_ENGINE_LIBRARY, install + "/libzq_engine.so");
        usage = "Usage: " + program + " [-iardhq] [-m <messages>] [-c <config>]\n";
        registry = dir + "/registry.xml";
        units = dir + "/systemd";
        mkdir(units.c_str(), 0755);
        /* A systemctl that logs its calls and answers is-active from a
         * file. */
        systemctl = dir + "/systemctl";
        WriteFile(systemctl, "#!/bin/sh\nd='" + dir + "'\necho \"$*\" >> \"$d/systemctl.log\"\n"
                             "if [ \"$1\" = is-active ]; then s=$(cat \"$d/state\" 2>/dev/null || echo inactive);"
                             " echo \"$s\"; [ \"$s\" = active ]; exit $?; fi\nexit 0\n");
        chmod(systemctl.c_str(), 0755);
        env["QVL_REGISTRY"] = registry;
        env["QVL_SYSTEMD_DIR"] = units;
        env["QVL_SYSTEMCTL"] = systemctl;
        env["INVOCATION_ID"] = "";  // removed
        env["NOTIFY_SOCKET"] = "";
        env["TRACEINFO"] = "";
        env["TRACEWARN"] = "";
        env["TRACEFAIL"] = "";
    }
    void TearDown() override
    {
        for (pid_t pid : running) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        fs::remove_all(dir);
    }
    /* Two copies of the test module: alpha in class 6, beta in class 5. */
    void InstallModules()
    {
        fs::copy_file(QVL_TEST_MODULE, install + "/zq_alpha_mod.so");
        fs::copy_file(QVL_TEST_MODULE, install + "/zq_beta_mod.so");
        env["ZQ_TEST_MOD_zq_alpha_mod"] = "type=6";
        env["ZQ_TEST_MOD_zq_beta_mod"] = "type=5";
    }
    /* A configuration that logs every alert, with the HTTP listener on a
     * free port of the loopback address. */
    std::string Config()
    {
        port = zqFreePort();
        std::string path = dir + "/qvl.cfg";
        WriteFile(path, "<?xml version='1.0' encoding='UTF-8' ?>\n<configuration>\n <engine>\n"
                        "  <alerts>\n   <log_level type='int' value='1'/>\n  </alerts>\n"
                        "  <http>\n   <listen_port type='int' value='" + std::to_string(port) + "'/>\n"
                        "   <listen_address type='string' value='127.0.0.1'/>\n  </http>\n"
                        " </engine>\n</configuration>\n");
        return path;
    }
    /* The alert log the engine writes beside the program. */
    std::string AlertLog()
    {
        for (const auto &e : fs::directory_iterator(install)) {
            std::string name = e.path().filename();
            if (name.rfind("qvl_", 0) == 0 && e.path().extension() == ".log")
                return ReadFile(e.path());
        }
        return "";
    }

    /* Starts the program with args; its output goes to files. */
    pid_t Start(const std::vector<std::string> &args)
    {
        std::vector<std::string> envText;
        for (char **e = environ; *e; e++) {
            std::string s = *e;
            if (env.count(s.substr(0, s.find('='))) == 0)
                envText.push_back(s);
        }
        for (const auto &kv : env)
            if (!kv.second.empty())
                envText.push_back(kv.first + "=" + kv.second);
        std::vector<char *> argv{const_cast<char *>(program.c_str())};
        for (const auto &a : args)
            argv.push_back(const_cast<char *>(a.c_str()));
        argv.push_back(nullptr);
        std::vector<char *> envp;
        for (auto &s : envText)
            envp.push_back(&s[0]);
        envp.push_back(nullptr);
        std::string tag = std::to_string(++runs);
        std::string out = dir + "/stdout" + tag, err = dir + "/stderr" + tag;
        pid_t pid = fork();
        if (pid == 0) {
            int o = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            int e = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(o, 1);
            dup2(e, 2);
            execve(program.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        outputOf[pid] = tag;
        running.push_back(pid);
        return pid;
    }
    /* Waits at most 30 seconds for the program's end; its exit status, or
     * -1 when it did not end (it is killed) or ended by a signal. */
    int Wait(pid_t pid)
    {
        int status = 0;
        pid_t done = 0;
        for (int i = 0; i < 3000 && done == 0; i++) {
            done = waitpid(pid, &status, WNOHANG);
            if (done == 0) {
                struct timespec ts = {0, 10 * 1000 * 1000};
                nanosleep(&ts, nullptr);
            }
        }
        if (done == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "did not end";
        }
        running.erase(std::remove(running.begin(), running.end(), pid), running.end());
        stdoutText = ReadFile(dir + "/stdout" + outputOf[pid]);
        stderrText = ReadFile(dir + "/stderr" + outputOf[pid]);
        EXPECT_TRUE(done != 0 && WIFEXITED(status)) << "status " << status << "\n" << stderrText;
        return done != 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    int Run(const std::vector<std::string> &args) { return Wait(Start(args)); }
    /* Waits at most 30 seconds until the alert log holds text. */
    bool LogHolds(const std::string &text)
    {
        for (int i = 0; i < 3000; i++) {
            if (AlertLog().find(text) != std::string::npos)
                return true;
            struct timespec ts = {0, 10 * 1000 * 1000};
            nanosleep(&ts, nullptr);
        }
        return false;
    }

    std::string dir, install, program, usage, registry, units, systemctl, stdoutText, stderrText;
    std::map<std::string, std::string> env;
    std::map<pid_t, std::string> outputOf;
    std::vector<pid_t> running;
    int runs = 0;
    int port = 0;
};

TEST_F(QvlTest, WithoutOptionsOutsideTheServiceManagerItPrintsTheUsage)
{
    EXPECT_EQ(0, Run({}));
    EXPECT_EQ("", stdoutText);
    EXPECT_EQ(usage, stderrText);
}

TEST_F(QvlTest, OnlyOneMode)
{
    for (const auto &args : std::vector<std::vector<std::string>>{{"-i", "-d"}, {"-i", "-a"}, {"-r", "-d", "-q"}}) {
        EXPECT_EQ(0, Run(args));
        EXPECT_EQ("", stdoutText);
        EXPECT_EQ(program + ": only one of -i, -r and -d can be used\n" + usage, stderrText);
    }
    EXPECT_FALSE(Exists(registry));
    EXPECT_FALSE(Exists(dir + "/systemctl.log"));
}

TEST_F(QvlTest, UnknownOption)
{
    EXPECT_EQ(1, Run({"-x"}));
    EXPECT_EQ("", stdoutText);
    EXPECT_EQ(program + ": unknown option 'x'\n" + usage, stderrText);
    EXPECT_EQ(1, Run({"-d", "-c"}));
    EXPECT_EQ(program + ": option 'c' needs an argument\n" + usage, stderrText);
}

TEST_F(QvlTest, HelpWinsOverEveryMode)
{
    for (const auto &args : std::vector<std::vector<std::string>>{{"-h", "-i"}, {"-i", "-h"}, {"-h"}}) {
        EXPECT_EQ(0, Run(args));
        EXPECT_EQ("", stderrText);
        EXPECT_EQ(0u, stdoutText.find("\n   qvl v1.0\n"));
        EXPECT_NE(std::string::npos, stdoutText.find("\n\n" + usage + "\nThe available options are:\n"
                                                     "  -i       install Quelvane as a service (manual start)\n"));
        EXPECT_NE(std::string::npos, stdoutText.find("  -q       quiet operation\n  -h       prints out this text\n\n"));
        EXPECT_TRUE(EndsWith(stdoutText, "are assumed to reside in the same directory as the executable.\n"))
            << stdoutText;
        /* The event-log messages are built in: no message library is
         * named that does not exist. */
        EXPECT_EQ(std::string::npos, stdoutText.find("qvl_msg_res")) << stdoutText;
        EXPECT_EQ(std::string::npos, stdoutText.find(".dll")) << stdoutText;
    }
    EXPECT_FALSE(Exists(registry));
    EXPECT_FALSE(Exists(units + "/qvl.service"));
}

TEST_F(QvlTest, InstallAndRemove)
{
    EXPECT_EQ(0, Run({"-i", "-c", dir + "/qvl.cfg"}));
    EXPECT_EQ("", stderrText);
    EXPECT_EQ(0u, stdoutText.find("\n   qvl v1.0\n"));
    EXPECT_NE(std::string::npos, stdoutText.find("\n\n" + program + ": Quelvane service installed.\n"));
    EXPECT_NE(std::string::npos, ReadFile(registry).find(dir + "/qvl.cfg"));
    struct stat st;
    ASSERT_EQ(0, stat(registry.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    std::string unit = ReadFile(units + "/qvl.service");
    EXPECT_NE(std::string::npos, unit.find("\nType=notify\nExecStart=" + program + "\n")) << unit;
    EXPECT_EQ("daemon-reload\n", ReadFile(dir + "/systemctl.log"));

    /* A second install changes nothing and says what to do. */
    const std::string recorded = ReadFile(registry);
    EXPECT_EQ(1, Run({"-a", "-q"}));
    EXPECT_EQ("", stdoutText);
    EXPECT_EQ(program + ": Quelvane service is already installed; nothing was changed. To install it again, remove "
                        "it first with \"" + program + " -r\" (its recorded configuration stays).\n",
              stderrText);
    EXPECT_EQ(recorded, ReadFile(registry));
    EXPECT_EQ(unit, ReadFile(units + "/qvl.service"));

    EXPECT_EQ(0, Run({"-r", "-q"}));
    EXPECT_EQ(program + ": Quelvane service removed.\n", stdoutText);
    EXPECT_FALSE(Exists(units + "/qvl.service"));
    EXPECT_EQ(1, Run({"-r", "-q"}));
    EXPECT_EQ(program + ": could not open service - No such file or directory (0x2)\n", stderrText);

    EXPECT_EQ(0, Run({"-a", "-q"}));
    EXPECT_EQ("daemon-reload\nis-active qvl.service\ndisable qvl.service\ndaemon-reload\n"
              "daemon-reload\nenable qvl.service\n",
              ReadFile(dir + "/systemctl.log"));
}

/* The wizard recorded the configuration it wrote (the service had made
 * qvl.cfg before): a second qvl -i leaves it as it was, and an install
 * after a remove keeps it unless -c names another. */
TEST_F(QvlTest, ASecondInstallLeavesTheRecordedConfigurationAsItWas)
{
    ASSERT_EQ(0, Run({"-i", "-q"}));
    /* The key store as the wizard leaves it: ConfigFile names its file. */
    const std::string wizards = install + "/qvl_00.cfg";
    std::string recorded = ReadFile(registry);
    const size_t at = recorded.find("'" + install + "/qvl.cfg'");
    ASSERT_NE(std::string::npos, at) << recorded;
    recorded.replace(at + 1, install.size() + 8, wizards);
    WriteFile(registry, recorded);
    const std::string unit = ReadFile(units + "/qvl.service");

    EXPECT_EQ(1, Run({"-i"}));
    EXPECT_EQ(program + ": Quelvane service is already installed; nothing was changed. To install it again, remove "
                        "it first with \"" + program + " -r\" (its recorded configuration stays).\n",
              stderrText);
    EXPECT_EQ(recorded, ReadFile(registry));
    EXPECT_EQ(unit, ReadFile(units + "/qvl.service"));

    ASSERT_EQ(0, Run({"-r", "-q"}));
    EXPECT_EQ(0, Run({"-i", "-q"}));
    EXPECT_EQ(program + ": Quelvane service installed.\n" + program +
                  ": its configuration is the one recorded before, " + wizards + " (-c names another).\n",
              stdoutText);
    EXPECT_NE(std::string::npos, ReadFile(registry).find("'" + wizards + "'")) << ReadFile(registry);
    EXPECT_EQ(std::string::npos, ReadFile(registry).find("/qvl.cfg'")) << ReadFile(registry);
}

TEST_F(QvlTest, AnEngineThatCannotStartIsAFailure)
{
    /* No module beside the program: the engine does not start, and says
     * so in the console too. */
    EXPECT_EQ(1, Run({"-d", "-q", "-c", Config()}));
    EXPECT_EQ("", stdoutText);
    EXPECT_NE(std::string::npos, stderrText.find("Module Loader NoModulesFound: no modules matching " + install +
                                                 "/zq_*_mod.so were found, missing functionality\n"))
        << stderrText;
    EXPECT_TRUE(EndsWith(stderrText, program + ": Quelvane could not start: Not found (the messages above say why)\n"))
        << stderrText;
    EXPECT_NE(std::string::npos, AlertLog().find("id=\"NoModulesFound\"")) << AlertLog();
    /* Stopped all the same: the configuration is written back. */
    EXPECT_NE(std::string::npos, ReadFile(dir + "/qvl.cfg").find("<modules>"));
}

TEST_F(QvlTest, ConsoleRunLoadsTheModulesAndEndsOnCtrlC)
{
    InstallModules();
    std::string config = Config();
    pid_t pid = Start({"-d", "-q", "-c", config});
    /* The engine's own connect is the last step of the start-up. */
    ASSERT_TRUE(LogHolds("id=\"ModuleConnected\">module zq_engine")) << AlertLog();
    kill(pid, SIGINT);
    EXPECT_EQ(0, Wait(pid)) << stderrText;
    EXPECT_EQ("", stdoutText);  // nothing of the host's own with -q
    /* The console hears the warnings of the stop, and nothing worse. */
    EXPECT_NE(std::string::npos, stderrText.find("--- Warning ---\n")) << stderrText;
    EXPECT_EQ(std::string::npos, stderrText.find("--- Failure ---")) << stderrText;
    EXPECT_EQ(std::string::npos, stderrText.find("--- Fatal Error ---")) << stderrText;

    /* Written back with every engine key: the defaults, and the values the
     * file had. */
    std::map<std::string, std::string> keys = ConfigKeys(ReadFile(config));
    std::map<std::string, std::string> expected = kEngineKeys;
    expected["/engine/alerts/log_level"] = "int:1";
    expected["/engine/http/listen_port"] = "int:" + std::to_string(port);
    expected["/engine/http/listen_address"] = "string:127.0.0.1";
    for (const auto &kv : expected)
        EXPECT_EQ(kv.second, keys.count(kv.first) ? keys[kv.first] : "<missing>") << kv.first;
    struct stat st;
    ASSERT_EQ(0, stat(config.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    /* Found and loaded in file order, started and connected class by class
     * upwards, disconnected and stopped downwards. */
    std::string log = AlertLog();
    EXPECT_EQ((std::vector<std::string>{
                  "ModuleLoaded zq_alpha_mod.so",         "ModuleLoaded zq_beta_mod.so",
                  "ModuleInfo zq_engine",                 "ModuleInfo zq_alpha_mod.so",
                  "ModuleInfo zq_beta_mod.so",            "ModuleStarted zq_beta_mod.so",
                  "ModuleStarted zq_alpha_mod.so",        "ModuleStarted zq_engine",
                  "ModuleConnected zq_beta_mod.so",       "ModuleConnected zq_alpha_mod.so",
                  "ModuleConnected zq_engine",            "ModuleDisconnected zq_engine",
                  "ModuleDisconnected zq_alpha_mod.so",   "ModuleDisconnected zq_beta_mod.so",
                  "ModuleStopped zq_engine",              "ModuleStopped zq_alpha_mod.so",
                  "ModuleStopped zq_beta_mod.so"}),
              LoaderEntries(log))
        << log;
    EXPECT_NE(std::string::npos, log.find("</log>\n"));  // closed at the stop
    /* Ctrl-C ends the console program: not a shut-down of the system, nor a
     * log-off. */
    EXPECT_NE(std::string::npos, log.find("id=\"ControlC\">control C received</entry>")) << log;
    EXPECT_EQ(std::string::npos, log.find("id=\"SystemShutdown\"")) << log;
    EXPECT_EQ(std::string::npos, log.find("id=\"SystemLogoff\"")) << log;
}

/* A configuration file that cannot be made or read ends the start before
 * the engine starts: the path is named, nothing else is reported. */
TEST_F(QvlTest, AConfigurationFileThatCannotBeMadeOrReadEndsTheStart)
{
    InstallModules();
    WriteFile(dir + "/plain", "a file, not a directory\n");
    mkdir((dir + "/folder.cfg").c_str(), 0755);
    struct {
        std::string path, said;
    } cases[] = {
        {dir + "/missing/qvl.cfg", "' cannot be created: No such file or directory\n"},
        {dir + "/plain/qvl.cfg", "' cannot be read: Not a directory\n"},
        {dir + "/folder.cfg", "' cannot be read: Is a directory\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(1, Run({"-d", "-c", c.path}));
        EXPECT_EQ(program + ": Quelvane could not start: the configuration file '" + c.path + c.said, stderrText);
        EXPECT_EQ(std::string::npos, stdoutText.find("listens on")) << stdoutText;
        EXPECT_EQ("", AlertLog());  // the engine never started
    }
    EXPECT_FALSE(Exists(dir + "/missing"));
}

TEST_F(QvlTest, TheRuleAndQueueStoresConnectWithTheEngine)
{
    /* The stores with the user store and the database beside the program:
     * each registers with the engine as it connects, and the engine's own
     * connect loads the rule cache and starts the queue processing. */
    for (const char *module : {QVL_USER_MODULE, QVL_SQLITE_MODULE, QVL_RULE_MODULE, QVL_QUEUE_MODULE})
        fs::copy_file(module, install + "/" + fs::path(module).filename().string());
    pid_t pid = Start({"-d", "-q", "-c", Config()});
    ASSERT_TRUE(LogHolds("id=\"ModuleConnected\">module zq_engine")) << AlertLog();
    kill(pid, SIGINT);
    EXPECT_EQ(0, Wait(pid)) << stderrText;
    std::vector<std::string> entries = LoaderEntries(AlertLog());
    for (const char *expected : {"ModuleConnected zq_rule_mod.so", "ModuleConnected zq_queue_mod.so",
                                 "ModuleDisconnected zq_rule_mod.so", "ModuleDisconnected zq_queue_mod.so"})
        EXPECT_NE(std::find(entries.begin(), entries.end(), expected), entries.end()) << expected << "\n"
                                                                                       << AlertLog();
}

/* The scripting module beside the program runs the scripts of js/ there;
 * a folder without scripts, or a script that does not compile, keeps the
 * module out and the service running. */
TEST_F(QvlTest, TheScriptingModuleRunsTheSiteScripts)
{
    struct Case {
        const char *label;
        const char *script; /* js/a.js, or none */
        const char *expected;
    };
    const Case cases[] = {
        {"a script", "trace('hello');\nfunction page() { return 1; }\n",
         "id=\"ScriptStarted\">script in file js/a.js started successfully"},
        {"no script", nullptr, "id=\"NoScriptsFound\">no scripts were found, missing functionality"},
        {"a syntax error", "var x = ;\n", "id=\"ScriptCompileFailed\">script in file js/a.js did not compile"},
    };
    fs::copy_file(ZQ_JS_MODULE, install + "/zq_js_mod.so");
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        for (const auto &e : fs::directory_iterator(install))
            if (e.path().filename().string().rfind("qvl_", 0) == 0)
                fs::remove(e.path());
        fs::remove_all(install + "/js");
        fs::create_directories(install + "/js");
        if (c.script)
            WriteFile(install + "/js/a.js", c.script);
        pid_t pid = Start({"-d", "-q", "-c", Config()});
        ASSERT_TRUE(LogHolds("id=\"ModuleConnected\">module zq_engine")) << AlertLog();
        EXPECT_NE(std::string::npos, AlertLog().find(c.expected)) << AlertLog();
        kill(pid, SIGINT);
        EXPECT_EQ(0, Wait(pid)) << stderrText;
    }
}

/* A configuration for the user store on the database module: the file,
 * a wait of one second for a lock held at start, a free HTTP port and the
 * alert log beside the program (or none). */
std::string DatabaseConfig(const std::string &path, const std::string &file, bool logToFile)
{
    WriteFile(path, "<?xml version='1.0' encoding='UTF-8' ?>\n<configuration>\n <engine>\n"
                    "  <alerts><log_level type='int' value='1'/><log_to_file type='bool' value='" +
                        std::string(logToFile ? "1" : "0") +
                        "'/></alerts>\n"
                        "  <http><listen_port type='int' value='" + std::to_string(zqFreePort()) + "'/>"
                        "<listen_address type='string' value='127.0.0.1'/></http>\n"
                        " </engine>\n <module><database><file type='string' value='" + file +
                        "'/><lock_wait_secs type='int' value='1'/></database></module>\n</configuration>\n");
    return path;
}

/* A database the engine cannot use ends the run: the host says why on
 * standard error and exits with 1, instead of running on without stores. */
TEST_F(QvlTest, ADatabaseThatCannotBeUsedEndsTheRunWithTheReason)
{
    for (const char *module : {QVL_USER_MODULE, QVL_SQLITE_MODULE})
        fs::copy_file(module, install + "/" + fs::path(module).filename().string());
    struct {
        const char *name;
        const char *file; /* beside the program */
        const char *contents; /* NULL: none; "sql:" statements of another program */
        const char *reason;
    } cases[] = {
        {"not a database", "qvl.db", "This is a text file, not a database.\n",
         "could not open database qvl.db; the file is not an SQLite database"},
        {"another program's database", "qvl.db", "sql:CREATE TABLE orders (id INTEGER); INSERT INTO orders VALUES (7)",
         "could not open database qvl.db; the file is a database of another program"},
        {"missing directory", "missing/qvl.db", nullptr,
         "could not open database missing/qvl.db; cannot open the file: No such file or directory"},
        {"a users table of other columns", "qvl.db",
         "sql:PRAGMA journal_mode = WAL; PRAGMA application_id = 1364610116; PRAGMA user_version = 2;"
         "CREATE TABLE meta (name TEXT PRIMARY KEY NOT NULL, value INTEGER NOT NULL) WITHOUT ROWID;"
         "CREATE TABLE users (k BLOB PRIMARY KEY NOT NULL, entry BLOB NOT NULL, v BLOB NOT NULL) WITHOUT ROWID",
         "could not open database qvl.db; table users has the columns (k BLOB PRIMARY KEY NOT NULL, entry BLOB NOT "
         "NULL, v BLOB NOT NULL), this program uses (k BLOB PRIMARY KEY NOT NULL, e BLOB NOT NULL, v BLOB NOT NULL)"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(install + "/qvl.db");
        std::string before;
        if (c.contents != nullptr && strncmp(c.contents, "sql:", 4) == 0) {
            sqlite3 *db = nullptr;
            ASSERT_EQ(SQLITE_OK, sqlite3_open((install + "/" + c.file).c_str(), &db));
            ASSERT_EQ(SQLITE_OK, sqlite3_exec(db, c.contents + 4, nullptr, nullptr, nullptr));
            sqlite3_close(db);
        } else if (c.contents != nullptr) {
            WriteFile(install + "/" + c.file, c.contents);
        }
        if (c.contents != nullptr)
            before = ReadFile(install + "/" + c.file);
        EXPECT_EQ(1, Run({"-d", "-c", DatabaseConfig(dir + "/qvl.cfg", c.file, true)}));
        /* The engine never started: nothing said it listens. */
        EXPECT_EQ(std::string::npos, stdoutText.find("listens on")) << stdoutText;
        EXPECT_NE(std::string::npos, stderrText.find(": the engine could not start: " + std::string(c.reason)))
            << stderrText;
        if (c.contents != nullptr) {
            EXPECT_EQ(before, ReadFile(install + "/" + c.file)) << "the file was changed";
        }
        /* Nothing above the database started. */
        std::vector<std::string> entries = LoaderEntries(AlertLog());
        EXPECT_EQ(std::find(entries.begin(), entries.end(), "ModuleStarted zq_user_mod.so"), entries.end())
            << AlertLog();
        EXPECT_EQ(std::find(entries.begin(), entries.end(), "ModuleConnected zq_engine"), entries.end());
        for (const auto &e : fs::directory_iterator(install))
            if (e.path().extension() == ".log")
                fs::remove(e.path());
    }
}

/* One engine per database: a second host on the same file is refused with
 * the reason, and the first runs on. */
TEST_F(QvlTest, ASecondEngineOnTheDatabaseIsRefused)
{
    for (const char *module : {QVL_USER_MODULE, QVL_SQLITE_MODULE})
        fs::copy_file(module, install + "/" + fs::path(module).filename().string());
    pid_t first = Start({"-d", "-q", "-c", DatabaseConfig(dir + "/first.cfg", "qvl.db", true)});
    ASSERT_TRUE(LogHolds("id=\"ModuleConnected\">module zq_engine")) << AlertLog();
    EXPECT_EQ(1, Run({"-d", "-q", "-c", DatabaseConfig(dir + "/second.cfg", "qvl.db", false)}));
    EXPECT_NE(std::string::npos, stderrText.find(": the engine could not start: could not open database qvl.db; "
                                                 "the database is in use by another engine"))
        << stderrText;
    kill(first, SIGINT);
    EXPECT_EQ(0, Wait(first)) << stderrText;
}

TEST_F(QvlTest, ServiceRunReportsToSystemdAndStopsOnSigterm)
{
    InstallModules();
    ASSERT_EQ(0, Run({"-i", "-q", "-c", Config()}));

    std::string socketPath = dir + "/notify";
    int sock = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(sock, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socketPath.c_str());
    ASSERT_EQ(0, bind(sock, reinterpret_cast<struct sockaddr *>(&addr), sizeof addr));
    auto next = [&] {
        struct pollfd p = {sock, POLLIN, 0};
        char buff[256];
        if (poll(&p, 1, 30000) != 1)
            return std::string("<nothing>");
        ssize_t n = recv(sock, buff, sizeof buff, 0);
        return n > 0 ? std::string(buff, static_cast<size_t>(n)) : std::string("<nothing>");
    };

    /* Started as systemd starts the unit: no options, an invocation id. */
    env["INVOCATION_ID"] = "5d4a6b0c6f2e4f6f9a1b2c3d4e5f6a7b";
    env["NOTIFY_SOCKET"] = socketPath;
    pid_t service = Start({});
    EXPECT_EQ("STATUS=Starting", next());
    EXPECT_EQ("STATUS=Starting", next());
    EXPECT_EQ("READY=1\nSTATUS=Running", next());

    /* systemd's stop. */
    kill(service, SIGTERM);
    EXPECT_EQ("STOPPING=1\nSTATUS=Stopping", next());
    EXPECT_EQ("STATUS=Stopped", next());
    EXPECT_EQ(0, Wait(service));
    EXPECT_EQ("", stdoutText);
    EXPECT_EQ("", stderrText);
    close(sock);
    /* The configuration named at installation was used and written back. */
    EXPECT_NE(std::string::npos, ReadFile(dir + "/qvl.cfg").find("<certficate_file type='string' value=''/>"));
}

/* Replaces every $NAME of text by its value. */
std::string Filled(std::string text, const std::map<std::string, std::string> &values)
{
    for (const auto &kv : values)
        for (size_t at; (at = text.find(kv.first)) != std::string::npos;)
            text.replace(at, kv.first.size(), kv.second);
    return text;
}

const char kXmlHead[] = "<?xml version='1.0' encoding='UTF-8' ?>\n";
/* The HTTP server on a free port of 127.0.0.1. */
const char kHttp[] = "<http><listen_port type='int' value='$PORT'/>"
                     "<listen_address type='string' value='127.0.0.1'/></http>";

/* A start that cannot succeed says in the console what is wrong, with the
 * file, key or path concerned, and the program ends with 1. */
TEST_F(QvlTest, BrokenStartsSayWhatIsWrong)
{
    struct Case {
        std::string name;
        std::string config;            /* the configuration file's text */
        std::vector<std::string> said; /* on standard error, in this order */
        bool fileKept;                 /* the file is left as it was */
        bool busyPort = false;         /* something else listens on $PORT */
        bool damagedModule = false;    /* a module file that is no library */
    } cases[] = {
        {"empty file", "", {"Configuration Unspecified: Could not read configuration file '$CFG'; the file is empty\n"},
         true},
        {"truncated file", std::string(kXmlHead) + "<configuration>\n <engine>\n  <http>\n",
         {"Syntax error in configuration file '$CFG', line 5, column 0: no element found\n",
          "Could not read configuration file '$CFG'; Syntax error\n"},
         true},
        {"another root element", std::string(kXmlHead) + "<settings>\n <engine/>\n</settings>\n",
         {"Syntax error in configuration file '$CFG', line 2, column 0: the root element is 'settings', not "
          "'configuration'\n"},
         true},
        {"port abc", std::string(kXmlHead) +
                         "<configuration><engine><http><listen_port type='int' value='abc'/></http></engine>"
                         "</configuration>\n",
         {"Invalid value 'abc' of /engine/http/listen_port in configuration file '$CFG': a port is a number from 1 "
          "to 65535\n"},
         true},
        {"port 0", std::string(kXmlHead) +
                       "<configuration><engine><http><listen_port type='int' value='0'/></http></engine>"
                       "</configuration>\n",
         {"Invalid value '0' of /engine/http/listen_port in configuration file '$CFG'"}, true},
        {"port 70000", std::string(kXmlHead) +
                           "<configuration><engine><http><listen_port type='int' value='70000'/></http></engine>"
                           "</configuration>\n",
         {"Invalid value '70000' of /engine/http/listen_port in configuration file '$CFG'"}, true},
        {"port 1e3", std::string(kXmlHead) +
                         "<configuration><engine><http><listen_port type='int' value='1e3'/></http></engine>"
                         "</configuration>\n",
         {"Invalid value '1e3' of /engine/http/listen_port in configuration file '$CFG'"}, true},
        {"missing module directory",
         std::string(kXmlHead) + "<configuration><engine>" + kHttp +
             "<modules><directory type='string' value='$DIR/nomods'/></modules></engine></configuration>\n",
         {"Module Loader ModuleDirFailed: could not read module directory '$DIR/nomods/'; No such file or "
          "directory\n"},
         false},
        {"module directory that is a file",
         std::string(kXmlHead) + "<configuration><engine>" + kHttp +
             "<modules><directory type='string' value='$DIR/opt/qvl'/></modules></engine></configuration>\n",
         {"Module Loader ModuleDirFailed: could not read module directory '$DIR/opt/qvl/'; Not a directory\n"},
         false},
        {"damaged module file", std::string(kXmlHead) + "<configuration><engine>" + kHttp + "</engine></configuration>\n",
         {"--- Warning ---\n", "Module Loader ModuleLoadFailed: module ./zq_bad_mod.so failed to load; "
                               "./zq_bad_mod.so: ",
          "--- Failure ---\n", "Module Loader NoModulesLoaded: no modules were loaded, missing functionality\n"},
         false, false, true},
        {"port in use", std::string(kXmlHead) + "<configuration><engine>" + kHttp + "</engine></configuration>\n",
         {"TCP TCPBindFailed: could not bind to 127.0.0.1:$PORT; Address already in use\n"}, false, true},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        int busy = -1;
        port = zqFreePort();
        if (c.busyPort) {
            busy = socket(AF_INET, SOCK_STREAM, 0);
            struct sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port));
            ASSERT_EQ(0, bind(busy, reinterpret_cast<sockaddr *>(&a), sizeof a));
            ASSERT_EQ(0, listen(busy, 1));
        }
        std::string bad = install + "/zq_bad_mod.so";
        if (c.damagedModule)
            WriteFile(bad, std::string(4096, 'x'));
        std::string cfg = dir + "/qvl.cfg";
        std::map<std::string, std::string> values = {
            {"$CFG", cfg}, {"$DIR", dir}, {"$PORT", std::to_string(port)}};
        std::string text = Filled(c.config, values);
        WriteFile(cfg, text);

        EXPECT_EQ(1, Run({"-d", "-q", "-c", cfg}));
        EXPECT_EQ("", stdoutText);
        size_t at = 0;
        for (const std::string &said : c.said) {
            at = stderrText.find(Filled(said, values), at);
            ASSERT_NE(std::string::npos, at) << Filled(said, values) << "\nin\n" << stderrText;
        }
        EXPECT_NE(std::string::npos, stderrText.find(program + ": Quelvane could not start: ", at)) << stderrText;
        if (c.fileKept) {
            EXPECT_EQ(text, ReadFile(cfg));
        }
        if (busy >= 0)
            close(busy);
        unlink(bad.c_str());
    }
}

/* Values of the wrong type are told with their key, on the console and in
 * the alert log (also those read before the log is open), the readers go on
 * with their defaults, and the file written back keeps the user's text. */
TEST_F(QvlTest, UnusableValuesAreToldAndKept)
{
    std::string cfg = dir + "/qvl.cfg";
    port = zqFreePort();
    WriteFile(cfg, Filled(std::string(kXmlHead) + "<configuration><engine>" + kHttp +
                              "<alerts><log_to_file type='bool' value='yes'/></alerts>"
                              "<signals><session_expiry_secs type='string' value='5 minutes'/></signals>"
                              "</engine></configuration>\n",
                          {{"$PORT", std::to_string(port)}}));
    EXPECT_EQ(1, Run({"-d", "-q", "-c", cfg}));  // no module: the start fails later
    for (const char *said : {"Configuration ConfigInvalid: parameter /engine/alerts/log_to_file has invalid value 'yes'",
                             "Configuration ConfigInvalid: parameter /engine/signals/session_expiry_secs has invalid "
                             "value '5 minutes'"}) {
        EXPECT_NE(std::string::npos, stderrText.find(said)) << stderrText;
        std::string logged = Filled(std::string(said).substr(std::string("Configuration ConfigInvalid: ").size()),
                                    {{"'", "&apos;"}});
        EXPECT_NE(std::string::npos, AlertLog().find("module=\"Configuration\" id=\"ConfigInvalid\">" + logged))
            << AlertLog();
    }
    /* Written back at the stop with every key, the user's texts kept. */
    std::map<std::string, std::string> keys = ConfigKeys(ReadFile(cfg));
    EXPECT_EQ("bool:yes", keys["/engine/alerts/log_to_file"]);
    EXPECT_EQ("string:5 minutes", keys["/engine/signals/session_expiry_secs"]);
    EXPECT_EQ("int:" + std::to_string(port), keys["/engine/http/listen_port"]);
}

/* Every start writes a log of its own: a log of an earlier start in the
 * same second is never overwritten. */
TEST_F(QvlTest, EveryStartKeepsItsOwnAlertLog)
{
    std::string cfg = Config();
    /* Logs that seem to be of this second and the next ones. */
    std::map<std::string, std::string> earlier;
    time_t now = time(nullptr);
    for (int i = 0; i < 30; i++) {
        time_t t = now + i;
        struct tm tmv;
        gmtime_r(&t, &tmv);
        char stamp[32];
        strftime(stamp, sizeof stamp, "%Y%m%d_%H%M%S", &tmv);
        std::string name = install + "/qvl_" + stamp + ".log";
        earlier[name] = "earlier start " + std::to_string(i) + "\n";
        WriteFile(name, earlier[name]);
    }
    for (int run = 0; run < 3; run++)
        EXPECT_EQ(1, Run({"-d", "-q", "-c", cfg}));
    for (const auto &kv : earlier)
        EXPECT_EQ(kv.second, ReadFile(kv.first)) << kv.first;
    int logs = 0;
    for (const auto &e : fs::directory_iterator(install)) {
        std::string name = e.path().filename();
        if (name.rfind("qvl_", 0) == 0 && e.path().extension() == ".log" && earlier.count(e.path().string()) == 0) {
            logs++;
            EXPECT_NE(std::string::npos, ReadFile(e.path()).find("id=\"NoModulesFound\"")) << name;
        }
    }
    EXPECT_EQ(3, logs);
}

/* A fresh installation: the country-code table ships beside the program; a
 * missing one is said to be missing. */
TEST_F(QvlTest, TheCountryCodeTableShipsBesideTheProgram)
{
    fs::copy_file(QVL_COUNTRY_CODES, install + "/qvl.tel");
    std::string cfg = Config();
    EXPECT_EQ(1, Run({"-d", "-q", "-c", cfg}));
    EXPECT_EQ(std::string::npos, AlertLog().find("module=\"Areacodes\"")) << AlertLog();

    fs::remove(install + "/qvl.tel");
    for (const auto &e : fs::directory_iterator(install))
        if (e.path().extension() == ".log")
            fs::remove(e.path());
    EXPECT_EQ(1, Run({"-d", "-q", "-c", cfg}));
    EXPECT_NE(std::string::npos,
              stderrText.find("Areacodes CodeFileUnreadable: could not read country code file qvl.tel; No such file "
                              "or directory\n"))
        << stderrText;
    EXPECT_EQ(std::string::npos, stderrText.find("syntax error")) << stderrText;
}

/* In the console without -q the host says where it listens. */
TEST_F(QvlTest, TheConsoleSaysWhereTheServiceListens)
{
    InstallModules();
    std::string cfg = Config();
    pid_t pid = Start({"-d", "-c", cfg});
    ASSERT_TRUE(LogHolds("id=\"ModuleConnected\">module zq_engine")) << AlertLog();
    kill(pid, SIGINT);
    EXPECT_EQ(0, Wait(pid)) << stderrText;
    std::string p = std::to_string(port);
    EXPECT_NE(std::string::npos, stdoutText.find(program + ": Quelvane listens on 127.0.0.1, port " + p +
                                                 ": http://127.0.0.1:" + p + "/ (Ctrl-C stops it)\n"))
        << stdoutText;
    /* And it does. */
    EXPECT_NE(std::string::npos, AlertLog().find("</log>\n"));
}

}  // namespace
