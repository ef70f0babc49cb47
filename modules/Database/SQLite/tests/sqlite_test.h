/* Fixtures of the database module's tests: a temporary directory that is
 * the current directory, holding the configuration, the database and a link
 * to the module; the engine library started from there loads the module as
 * the service host would. */
#ifndef SQLITE_TEST_H
#define SQLITE_TEST_H

#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "file_size_limit.h"
#include "store_engine.h"
#include "zq_free_port.h"
#include "zq_http_server.h"
#include "zq_alert.h"
#include "zq_process.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_timer.h"

namespace sqlite_test {

namespace fs = std::filesystem;

/* The alerts are captured as in the store tests. */
using store_test::Alert;
using store_test::alerts;
using store_test::finishTimer;
using store_test::onAlert;
using store_test::enterTestDirectory;
using store_test::leaveTestDirectory;

inline const Alert *findAlert(uint32_t id)
{
    for (const Alert &a : alerts())
        if (a.module == "SQLite" && a.id == id)
            return &a;
    return nullptr;
}

inline std::string narrow(const std::u16string &s)
{
    std::string out;
    for (char16_t c : s)
        out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

/* A directory of its own for each test, as the current directory. */
class SqliteDir : public ::testing::Test {
protected:
    void SetUp() override
    {
        dir = enterTestDirectory("zq_sqlite_", {ZQ_SQLITE_MODULE}, &saved);
        configure("test.db", 1);
        alerts().clear();
    }
    /* Writes the configuration: the database file and how long a lock
     * held at start is waited for. */
    void configure(const std::string &file, int lockWaitSecs)
    {
        std::ofstream(dir / "qvl.cfg", std::ios::trunc)
            << "<?xml version='1.0' encoding='UTF-8' ?>\n<configuration>\n"
               "<engine>"
            << zqTestHttpXml() << "<modules><directory type='string' value='"
            << (dir / "mods").string()
            << "/'/></modules>"
               "<alerts><log_to_file type='bool' value='0'/><log_level type='int' value='1'/></alerts></engine>\n"
               "<module><database><file type='string' value='"
            << file << "'/><lock_wait_secs type='int' value='" << lockWaitSecs
            << "'/></database></module>\n</configuration>\n";
    }
    void TearDown() override
    {
        if (running)
            stopEngine();
        leaveTestDirectory(dir, saved);
    }

    /* Starts the engine and runs its start-up (the module's start) to the
     * end. */
    void startEngine()
    {
        ASSERT_FALSE(running);
        ASSERT_EQ(ZQ_Engine_PreProcess("qvl.cfg"), ZQ_RSNoError);
        running = true;
        ASSERT_EQ(ZQ_Engine_AlertHandlerAdd("sqlite test", 1, onAlert, &alertHandler), ZQ_RSNoError);
        ZQ_Engine_ClockVirtual(TRUE);
        ZQ_Res_Handle timer;
        ASSERT_EQ(ZQ_Engine_TimerCreate(1, 0, finishTimer, nullptr, &timer), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
    }
    void stopEngine()
    {
        running = false;
        ZQ_Engine_ProcessShutdown();
        EXPECT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
        ZQ_Engine_AlertHandlerRemove(alertHandler);
        EXPECT_EQ(ZQ_Engine_PostProcess(), ZQ_RSNoError);
        ZQ_Engine_ClockVirtual(FALSE);
    }

    /* Starts the engine on a database the module refuses: the start-up
     * ends with the module's status (returned), no table has a back-end,
     * and the engine is stopped again. *reason: why, as the host is told. */
    ZQ_RS startRefused(std::string *reason, rlim_t fileSizeLimit = 0)
    {
        EXPECT_FALSE(running);
        EXPECT_EQ(ZQ_Engine_PreProcess("qvl.cfg"), ZQ_RSNoError);
        EXPECT_EQ(ZQ_Engine_AlertHandlerAdd("sqlite test", 1, onAlert, &alertHandler), ZQ_RSNoError);
        ZQ_Engine_ClockVirtual(TRUE);
        ZQ_Res_Handle timer;
        EXPECT_EQ(ZQ_Engine_TimerCreate(1, 0, finishTimer, nullptr, &timer), ZQ_RSNoError);
        ZQ_RS rs;
        {
            /* The file system refuses to write past fileSizeLimit bytes
             * while the modules start. */
            FileSizeLimit limit(fileSizeLimit);
            rs = ZQ_Engine_Process();
        }
        const char *why = nullptr;
        EXPECT_EQ(ZQ_Engine_ProcessStartFailure(&why), rs);
        *reason = why != nullptr ? why : "";
        ZQ_Res_Handle table;
        if (rs == ZQ_RSNoError) {
            /* Not refused: running, and stopped as usual. */
            ZQ_Engine_ProcessShutdown();
            EXPECT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
        } else {
            EXPECT_EQ(ZQ_Engine_TableOpen(ZQ_ENGINE_TABLE_JOURNAL, &table), ZQ_RSNotInitialized);
        }
        ZQ_Engine_AlertHandlerRemove(alertHandler);
        EXPECT_EQ(ZQ_Engine_PostProcess(), ZQ_RSNoError);
        ZQ_Engine_ClockVirtual(FALSE);
        return rs;
    }

    fs::path dir, saved;
    bool running = false;
    ZQ_Res_Handle alertHandler{0, 0};
};

/* The engine running with the module started. */
class SqliteBackend : public SqliteDir {
protected:
    void SetUp() override
    {
        SqliteDir::SetUp();
        startEngine();
    }
};

}  // namespace sqlite_test

#endif
