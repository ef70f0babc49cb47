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
#include <functional>
#include <string>
#include <vector>

#include "zq_free_port.h"
#include "zq_http_server.h"
#include "zq_alert.h"
#include "zq_facade.h"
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

/* Calls row(key, entry) for every row of the table tableId, in key order,
 * read through a table of its own opened for the walk. */
template <class Key, class Entry, class Row>
void forEachRow(uint16_t tableId, Row row)
{
    ZQ_Res_Handle table;
    EXPECT_EQ(ZQ_Engine_TableOpen(tableId, &table), ZQ_RSNoError);
    Key key;
    Entry entry;
    memset(&key, 0, sizeof key);
    uint32_t mode = ZQ_ENGINE_FIND_FIRST;
    while (ZQ_Engine_TableFind(table, mode, nullptr, &key, &entry, 0, nullptr, nullptr) == ZQ_RSNoError) {
        row(key, entry);
        mode = ZQ_ENGINE_FIND_NEXT;
    }
    EXPECT_EQ(ZQ_Engine_TableClose(table), ZQ_RSNoError);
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

/* The records in use of the module resource type with the name; 0 without
 * such a type, which is a test failure unless the type may be missing. */
inline uint32_t moduleResUsed(const char *name, bool mayBeMissing = false)
{
    const uint16_t t = moduleResType(name);
    if (t == 0) {
        if (!mayBeMissing)
            ADD_FAILURE() << "no resource type \"" << name << "\"";
        return 0;
    }
    uint32_t used = 0;
    ZQ_Res_TypeQuery(t, nullptr, nullptr, &used);
    return used;
}

inline void finishTimer(void *)
{
    ZQ_Engine_ProcessFinish();
}

/* A new empty directory of one test with an empty "mods" directory in it,
 * named by the prefix, the process and a serial number. */
inline fs::path testDirectory(const std::string &prefix)
{
    static int serial = 0;
    const fs::path dir =
        fs::temp_directory_path() / (prefix + std::to_string(getpid()) + "_" + std::to_string(++serial));
    fs::remove_all(dir);
    fs::create_directories(dir / "mods");
    return dir;
}

/* Makes a test directory (testDirectory) with links to the modules (paths
 * of the built libraries) in its mods/ and makes it the current directory,
 * the HTTP server listening on a port no other test holds; *saved receives
 * the directory before. */
inline fs::path enterTestDirectory(const std::string &prefix, const std::vector<std::string> &modules, fs::path *saved)
{
    *saved = fs::current_path();
    const fs::path dir = testDirectory(prefix);
    for (const std::string &m : modules)
        fs::create_symlink(m, dir / "mods" / fs::path(m).filename());
    fs::current_path(dir);
    ZQ_Engine_HTTPAnyPort(TRUE);
    return dir;
}

/* Leaves the test directory again (the engine stopped) and removes it. */
inline void leaveTestDirectory(const fs::path &dir, const fs::path &saved)
{
    ZQ_Engine_HTTPAnyPort(FALSE);
    fs::current_path(saved);
    fs::remove_all(dir);
}

/* ---- Change codes of the stores that report them (rule and queue) ---- */

/* One release of a held record, and what it answers. */
struct ChangeCase {
    const char *label;
    bool existing;   /* found with mode 5 (else made with mode 7) */
    uint16_t commit; /* release code */
    bool signedOff;  /* the holder's handle is not signed on */
    ZQ_RS status;
    int32_t change;  /* -1: left untouched */
    bool storedAfter;
};

/* Every kind of release and what it answers. */
inline const std::vector<ChangeCase> &changeCases()
{
    static const std::vector<ChangeCase> cases = {
        {"new record committed", false, ZQ_ENGINE_RELEASE_COMMIT, false, ZQ_RSNoError, 1, true},
        {"new record abandoned", false, ZQ_ENGINE_RELEASE_ABANDON, false, ZQ_RSNoError, 0, false},
        {"existing record committed", true, ZQ_ENGINE_RELEASE_COMMIT, false, ZQ_RSNoError, 3, true},
        {"existing record deleted", true, ZQ_ENGINE_RELEASE_DELETE, false, ZQ_RSNoError, 2, false},
        {"existing record abandoned", true, ZQ_ENGINE_RELEASE_ABANDON, false, ZQ_RSNoError, 0, true},
        {"commit without credentials", false, ZQ_ENGINE_RELEASE_COMMIT, true, ZQ_RSNotAuthorized, 0, false},
        {"delete without credentials", true, ZQ_ENGINE_RELEASE_DELETE, true, ZQ_RSNotAuthorized, 0, true},
        {"delete of a record never stored", false, ZQ_ENGINE_RELEASE_DELETE, false, ZQ_RSNotFound, -1, false},
        {"unknown release code", true, 4, false, ZQ_RSInvalidParameter, -1, true},
    };
    return cases;
}

/* A store's operations for expectChangeCodes, on Alice's record number n
 * (each n a key of its own). */
struct ChangeStore {
    std::function<ZQ_RS(int32_t n)> put; /* Alice makes record n and commits it */
    /* The caller finds record n (naming no user) with the mode. */
    std::function<ZQ_RS(ZQ_Res_Handle caller, int32_t n, uint32_t mode, ZQ_Res_Handle *handle)> find;
    std::function<ZQ_RS(ZQ_Res_Handle handle, uint16_t commit, int32_t *change)> release;
    std::function<ZQ_RS(int32_t n)> look; /* Alice finds record n exactly and abandons it */
    std::function<uint32_t()> held;       /* records held now */
};

/* Runs every change case, once with a change out-parameter and once
 * without; admin finds the handle of Alice that is not signed on. */
inline void expectChangeCodes(ZQ_Res_Handle admin, ZQ_Res_Handle alice, const ChangeStore &store)
{
    int32_t serial = 0;
    for (const ChangeCase &c : changeCases()) {
        SCOPED_TRACE(c.label);
        for (bool report : {true, false}) {
            const int32_t n = ++serial;
            if (c.existing) {
                ASSERT_EQ(store.put(n), ZQ_RSNoError);
            }
            ZQ_Res_Handle caller = alice;
            if (c.signedOff) {
                ASSERT_EQ(ZQ_Engine_UserFind(admin, u"alice", ZQ_ENGINE_FIND_EXACT, nullptr, nullptr, nullptr, &caller),
                          ZQ_RSNoError);
            }
            ZQ_Res_Handle h{0, 0};
            ASSERT_EQ(store.find(caller, n, c.existing ? ZQ_ENGINE_FIND_EXACT : ZQ_ENGINE_FIND_NEW, &h), ZQ_RSNoError);
            int32_t change = -1;
            EXPECT_EQ(store.release(h, c.commit, report ? &change : nullptr), c.status);
            EXPECT_EQ(change, report ? c.change : -1);
            EXPECT_EQ(store.held(), 0u) << "the handle ends whatever the result";
            EXPECT_EQ(store.look(n), c.storedAfter ? ZQ_RSNoError : ZQ_RSNotFound);
            if (c.signedOff) {
                EXPECT_EQ(ZQ_Engine_UserRelease(caller, ZQ_ENGINE_RELEASE_ABANDON), ZQ_RSNoError);
            }
        }
    }
}

class StoreEngine : public ::testing::Test {
protected:
    /* The modules to load (paths of the built libraries). */
    explicit StoreEngine(std::vector<std::string> modules) : modules_(std::move(modules)) {}

    void SetUp() override
    {
        dir = enterTestDirectory("zq_stores_", modules_, &saved);
        alerts().clear();
        configure("");
    }
    void TearDown() override
    {
        if (running)
            stopEngine();
        leaveTestDirectory(dir, saved);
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

    /* Signs the administrator on with the configured password, adds the
     * users alice (password "a") and bob ("b") and signs them on. */
    void signOnUsers(ZQ_Res_Handle *admin, ZQ_Res_Handle *alice, ZQ_Res_Handle *bob)
    {
        const ZQ_WCHAR *password = nullptr;
        ASSERT_TRUE(ZQ_Engine_ConfigGetWString("/module/users/admin_password", &password));
        *admin = signedOn(u"Administrator", password);
        addUser(*admin, u"alice", u"a");
        addUser(*admin, u"bob", u"b");
        *alice = signedOn(u"alice", u"a");
        *bob = signedOn(u"bob", u"b");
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
