/* The engine's life cycle with real module libraries: copies of the test
 * module, each told through the environment what to answer, loaded from a
 * temporary directory that is the engine's current directory. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zq_free_port.h"
#include "zq_http_server.h"
#include "zq_process.h"
#include "zq_status.h"

namespace {

namespace fs = std::filesystem;
using Trail = std::vector<std::string>;

class ModuleLifeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("zq_module_life_" + std::to_string(getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
        saved = fs::current_path();
        fs::current_path(dir);
        log = dir / "calls.log";
        setenv("ZQ_TEST_MOD_LOG", log.c_str(), 1);
        /* Test programs run side by side: no fixed HTTP port, and the
         * server on a port no other test holds. */
        ZQ_Engine_HTTPAnyPort(TRUE);
        std::ofstream(dir / "qvl.cfg") << "<?xml version='1.0' encoding='UTF-8' ?>\n<configuration><engine>"
                                       << zqTestHttpXml() << "</engine></configuration>\n";
    }
    void TearDown() override
    {
        for (const auto &name : variables)
            unsetenv(name.c_str());
        unsetenv("ZQ_TEST_MOD_LOG");
        ZQ_Engine_HTTPAnyPort(FALSE);
        fs::current_path(saved);
        fs::remove_all(dir);
    }
    /* A copy of the test module as <stem>.so: a file of its own, so that
     * every copy is loaded as a library of its own. */
    void install(const std::string &stem, const char *settings)
    {
        fs::copy_file(ZQ_TEST_MODULE, dir / (stem + ".so"));
        std::string name = "ZQ_TEST_MOD_" + stem;
        setenv(name.c_str(), settings, 1);
        variables.push_back(name);
    }
    Trail calls() const
    {
        Trail lines;
        std::ifstream in(log);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }
    fs::path dir, saved, log;
    std::vector<std::string> variables;
};

TEST_F(ModuleLifeTest, ClassesStartInOrderAndStopInReverse)
{
    std::ofstream(dir / "zq_junk_mod.so") << "not a library";  // skipped
    fs::copy_file(ZQ_NOENTRY_MODULE, dir / "zq_noentry_mod.so");  // skipped: no entry
    install("zq_a7_mod", "type=7");
    install("zq_b5_mod", "type=5");
    install("zq_c5_mod", "type=5,connect=null");
    install("zq_d6_mod", "type=6,start=pending");  // holds back class 7
    install("zq_e5_mod", "type=5,start=fail");     // never called again
    install("zq_f8_mod", "type=8,disconnect=pendingfail,stop=pending");

    ASSERT_EQ(ZQ_Engine_PreProcess(nullptr), ZQ_RSNoError);
    ZQ_Engine_ProcessShutdown();  // carried out once every class has connected
    ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_PostProcess(), ZQ_RSNoError);

    EXPECT_EQ(calls(), (Trail{"zq_b5_mod start",
                              "zq_c5_mod start",
                              "zq_e5_mod start",
                              "zq_d6_mod start",
                              "zq_d6_mod start reported",
                              "zq_a7_mod start",
                              "zq_f8_mod start",
                              "zq_b5_mod connect",
                              "zq_d6_mod connect",
                              "zq_a7_mod connect",
                              "zq_f8_mod connect",
                              "zq_f8_mod disconnect",
                              "zq_f8_mod disconnect reported",
                              "zq_a7_mod disconnect",
                              "zq_d6_mod disconnect",
                              "zq_b5_mod disconnect",
                              "zq_c5_mod disconnect",
                              "zq_f8_mod stop",
                              "zq_f8_mod stop reported",
                              "zq_a7_mod stop",
                              "zq_d6_mod stop",
                              "zq_b5_mod stop",
                              "zq_c5_mod stop"}));
}

TEST_F(ModuleLifeTest, AStrayReportDoesNotRunAClassTwice)
{
    install("zq_s5_mod", "type=5,start=stray");
    install("zq_t6_mod", "type=6");
    ASSERT_EQ(ZQ_Engine_PreProcess(nullptr), ZQ_RSNoError);
    ZQ_Engine_ProcessShutdown();
    ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_PostProcess(), ZQ_RSNoError);
    Trail c = calls();
    EXPECT_EQ(std::count(c.begin(), c.end(), "zq_t6_mod start"), 1);
    EXPECT_EQ(std::count(c.begin(), c.end(), "zq_s5_mod start reported"), 1);
    EXPECT_EQ(std::count(c.begin(), c.end(), "zq_t6_mod stop"), 1);
}

TEST_F(ModuleLifeTest, PreparationFailures)
{
    struct {
        const char *name;
        const char *settings;  // nullptr: no module at all
        bool unusable;         // a junk file and a library without entry
        ZQ_RS expected;
    } cases[] = {
        {"nothing matches", nullptr, false, ZQ_RSNotFound},
        {"nothing loadable", nullptr, true, ZQ_RSNotFound},
        {"type above 10", "type=11", false, ZQ_RSInvalidValue},
        {"type below 0", "type=-1", false, ZQ_RSInvalidValue},
        {"discovery fails", "discovery=420023", false, ZQ_RSInternalInconsistency},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto &entry : fs::directory_iterator(dir))
            if (entry.path().filename() != "qvl.cfg")
                fs::remove_all(entry.path());
        if (c.unusable) {
            std::ofstream(dir / "zq_junk_mod.so") << "not a library";
            fs::copy_file(ZQ_NOENTRY_MODULE, dir / "zq_noentry_mod.so");
        }
        if (c.settings)
            install("zq_bad_mod", c.settings);
        EXPECT_EQ(ZQ_Engine_PreProcess(nullptr), c.expected);
        /* Nothing was started: the stop releases what is left. */
        EXPECT_EQ(ZQ_Engine_PostProcess(), ZQ_RSNoError);
        EXPECT_TRUE(calls().empty());
    }
}

}  // namespace
