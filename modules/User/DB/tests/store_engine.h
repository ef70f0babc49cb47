/* Fixture of the user and contact store tests: a temporary directory that
 * is the current directory, holding the configuration and links to the
 * modules under test; the engine library started from there loads them as
 * the service host would, on the in-memory table back-end or on the
 * database module. */
#ifndef STORE_ENGINE_H
#define STORE_ENGINE_H

#include <gtest/gtest.h>

#include <dlfcn.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "zq_free_port.h"
#include "zq_http_server.h"
#include "zq_alert.h"
#include "zq_module.h"
#include "zq_res.h"
#include "zq_process.h"
#include "zq_status.h"
#include "zq_table.h"
#include "zq_timer.h"
#include "zq_user.h"

namespace store_test {

namespace fs = std::filesystem;

struct Alert {
    std::string module;
    uint32_t id;
    int32_t level;
    std::vector<std::u16string> params;
};

inline std::vector<Alert> &alerts()
{
    static std::vector<Alert> list;
    return list;
}

inline void onAlert(ZQ_Res_Handle, ZQ_Time, const char *module, const char *, uint32_t, uint32_t id, int32_t level,
                    uint32_t paramCount, const ZQ_WCHAR *const *params)
{
    Alert a{module ? module : "", id, level, {}};
    for (uint32_t i = 0; i < paramCount; i++)
        a.params.push_back(params[i] ? params[i] : u"");
    alerts().push_back(a);
}

/* The alerts of the user store with the id. */
inline std::vector<Alert> userAlerts(uint32_t id)
{
    std::vector<Alert> out;
    for (const Alert &a : alerts())
        if (a.module == "Users" && a.id == id)
            out.push_back(a);
    return out;
}

/* Loads the store module at path for its discovery alone and checks what it
 * says of itself: the name, the records class and version 1.0.1. */
inline void expectRecordsModule(const char *path, const char *name)
{
    void *lib = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    auto discovery = reinterpret_cast<ZQ_Module_DiscoveryFunc>(dlsym(lib, "ZQ_Discovery"));
    ASSERT_NE(discovery, nullptr);
    const ZQ_Module_Identity *identity = nullptr;
    ZQ_Module_Func start, connect, disconnect, stop;
    ASSERT_EQ(discovery(&identity, &start, &connect, &disconnect, &stop), ZQ_RSNoError);
    EXPECT_STREQ(identity->name, name);
    EXPECT_EQ(identity->type, ZQ_MODULE_TYPE_RECORDS);
    EXPECT_EQ(identity->versionMajor * 100 + identity->versionMinor * 10 + identity->versionBuild, 101u);
    dlclose(lib);
}

/* The number of the module resource type with the name; 0 without one. */
inline uint16_t moduleResType(const char *name)
{
    for (uint16_t t = 96; t < ZQ_RES_TYPES; t++) {
        const char *n = nullptr;
        if (ZQ_Res_TypeQuery(t, &n, nullptr, nullptr) == ZQ_RSNoError && n && strcmp(n, name) == 0)
            return t;
    }
    return 0;
}

inline void finishTimer(void *)
{
    ZQ_Engine_ProcessFinish();
}

class StoreEngine : public ::testing::Test {
protected:
    /* The modules to load (paths of the built libraries). */
    explicit StoreEngine(std::vector<std::string> modules) : modules_(std::move(modules)) {}

    void SetUp() override
    {
        static int serial = 0;
        saved = fs::current_path();
        dir = fs::temp_directory_path() / ("zq_stores_" + std::to_string(getpid()) + "_" + std::to_string(++serial));
        fs::remove_all(dir);
        fs::create_directories(dir / "mods");
        for (const std::string &m : modules_)
            fs::create_symlink(m, dir / "mods" / fs::path(m).filename());
        fs::current_path(dir);
        ZQ_Engine_HTTPAnyPort(TRUE); /* the HTTP server on a port no other test holds */
        alerts().clear();
        configure("");
    }
    void TearDown() override
    {
        if (running)
            stopEngine();
        ZQ_Engine_HTTPAnyPort(FALSE);
        fs::current_path(saved);
        fs::remove_all(dir);
    }

    /* Writes the configuration with extra XML inside <module>. */
    void configure(const std::string &moduleXml)
    {
        std::ofstream(dir / "qvl.cfg", std::ios::trunc)
            << "<?xml version='1.0' encoding='UTF-8' ?>\n<configuration>\n"
               "<engine>"
            << engineXml << "<modules><directory type='string' value='"
            << (dir / "mods").string()
            << "/'/></modules><alerts><log_to_file type='bool' value='0'/><log_level type='int' value='1'/>"
               "</alerts></engine>\n<module>"
            << moduleXml << "</module>\n</configuration>\n";
    }

    /* Starts the engine and runs its start-up (the modules' start and
     * connect) to the end; memory: on the in-memory back-end. */
    void startEngine(bool memory = true)
    {
        ASSERT_FALSE(running);
        ASSERT_EQ(ZQ_Engine_PreProcess("qvl.cfg"), ZQ_RSNoError);
        running = true;
        memoryBackend = memory;
        ASSERT_EQ(ZQ_Engine_AlertHandlerAdd("store test", 1, onAlert, &alertHandler), ZQ_RSNoError);
        if (memory) {
            ASSERT_EQ(ZQ_Engine_TableMemoryStart(), ZQ_RSNoError);
        }
        ZQ_Engine_ClockVirtual(TRUE);
        ZQ_Res_Handle timer;
        ASSERT_EQ(ZQ_Engine_TimerCreate(1, 0, finishTimer, nullptr, &timer), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
    }
    /* Shuts the engine down; keepClock leaves the virtual clock running
     * (for a restart within one test). */
    void stopEngine(bool keepClock = false)
    {
        running = false;
        ZQ_Engine_ProcessShutdown();
        EXPECT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
        ZQ_Engine_AlertHandlerRemove(alertHandler);
        if (memoryBackend) {
            EXPECT_EQ(ZQ_Engine_TableMemoryStop(), ZQ_RSNoError);
        }
        EXPECT_EQ(ZQ_Engine_PostProcess(), ZQ_RSNoError);
        if (!keepClock)
            ZQ_Engine_ClockVirtual(FALSE);
    }
    /* Stops the engine and starts it again on the same configuration and
     * back-end (on the database module: the same database file), the
     * virtual clock running on. */
    void restartEngine()
    {
        stopEngine(true);
        startEngine(memoryBackend);
    }

    /* Runs the dispatcher for secs seconds of the virtual clock. */
    void runFor(int32_t secs)
    {
        ZQ_Res_Handle timer;
        ASSERT_EQ(ZQ_Engine_TimerCreate(secs, 0, finishTimer, nullptr, &timer), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
    }

    /* ---- Users ---- */

    ZQ_RS signOn(const std::u16string &name, const ZQ_WCHAR *password, ZQ_Res_Handle *handle,
                 ZQ_Res_Handle onBehalfOf = ZQ_Res_Handle{0, 0})
    {
        return ZQ_Engine_UserSignOn(onBehalfOf, name.c_str(), password, handle, nullptr);
    }

    /* Signs the user on and expects success. */
    ZQ_Res_Handle signedOn(const std::u16string &name, const ZQ_WCHAR *password)
    {
        ZQ_Res_Handle h{0, 0};
        EXPECT_EQ(signOn(name, password, &h), ZQ_RSNoError);
        return h;
    }

    /* Creates a user through the administrator's find and commit. */
    void addUser(ZQ_Res_Handle admin, const std::u16string &name, const ZQ_WCHAR *password, uint8_t administrator = 0)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_Engine_TableUserEntry *info = nullptr;
        ASSERT_EQ(ZQ_Engine_UserFind(admin, name.c_str(), ZQ_ENGINE_FIND_NEW, nullptr, &info, nullptr, &h),
                  ZQ_RSNoError);
        info->administrator = administrator;
        ASSERT_EQ(ZQ_Engine_UserPassword(h, password), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_UserRelease(h, ZQ_ENGINE_RELEASE_COMMIT), ZQ_RSNoError);
    }

    /* A copy of a stored user's entry, read through the administrator. */
    ZQ_RS userEntry(ZQ_Res_Handle admin, const std::u16string &name, ZQ_Engine_TableUserEntry *entry)
    {
        ZQ_Res_Handle h{0, 0};
        ZQ_Engine_TableUserEntry *info = nullptr;
        ZQ_RS rs = ZQ_Engine_UserFind(admin, name.c_str(), ZQ_ENGINE_FIND_EXACT, nullptr, &info, nullptr, &h);
        if (rs != ZQ_RSNoError)
            return rs;
        *entry = *info;
        EXPECT_EQ(ZQ_Engine_UserRelease(h, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
        return ZQ_RSNoError;
    }

    /* Further XML inside <engine>: by default the HTTP listener on
     * 127.0.0.1, on a port that is free now. */
    std::string engineXml = zqTestHttpXml();
    fs::path dir, saved;
    bool running = false;
    bool memoryBackend = true;
    ZQ_Res_Handle alertHandler{0, 0};

private:
    std::vector<std::string> modules_;
};

}  // namespace store_test

#endif
