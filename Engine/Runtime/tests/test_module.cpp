/* The module loader's steps, with built-in fake modules driven through the
 * real dispatcher, and with files in a temporary directory. */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine_test.h"
#include "zq_facade.h"
#include "zq_module.h"
#include "zq_res.h"
#include "zq_thread.h"
#include "module_internal.h"

namespace {

/* The loader as the life cycle runs it. */
ZQ_RS startModules(const char *)
{
    // The component table calls a start function with a string argument while the loader's own
    // start takes none, so this wrapper drops the argument.
    return _ZQ_Engine_ModulesLibStart();
}

// A namespace-scope initializer, so the hooks are in place before main and hence before the first
// fixture starts the engine. The lambda runs for its side effects; the bool only gives it
// something to initialize.
const bool wired = [] {
    ZQ_Engine_Component *c = _ZQ_Engine_ComponentFind("Modules");
    c->start = startModules;
    c->stop = _ZQ_Engine_ModulesLibStop;
    // The order is positional: prepare, startup, shutdown, unload. The dispatcher reaches the
    // loader through this table.
    _ZQ_Engine_Modules = ZQ_Engine_ModuleSteps{_ZQ_Engine_ModulesPrepare, _ZQ_Engine_ModulesStartup,
                                               _ZQ_Engine_ModulesShutdown, _ZQ_Engine_ModulesUnload};
    return true;
}();

// Null hands out no function at all. Fail returns an error at once. Pending and PendingFail return
// "operation pending" and report success or an error later. Stray returns success and reports all
// the same. Suspend succeeds but leaves a waiting thread behind.
enum Answer { Ok, Null, Fail, Pending, PendingFail, Stray, Suspend };
// Phases count from 1 to 4; slot 0 is a filler, here as in Fake::answers, reports and the function
// tables below.
const char *const phaseNames[] = {"", "start", "connect", "disconnect", "stop"};

/* A fake module: its identity and what each phase answers. */
struct Fake {
    std::string name;
    int32_t type;
    Answer answers[5];
    // Anything but ZQ_RSNoError makes the discovery function return it before it has filled in a
    // single output.
    ZQ_RS discovery;
    bool noIdentity;
    // Kept in the fake because discovery hands out a pointer to it, and its name in turn points
    // into the string above. The fake must therefore stay where it is once it has been queried.
    ZQ_Module_Identity identity;
};
// The index here is the template argument N of the functions below, so fakes[2] is served by
// discovery<2> and lifeCycle<2, ...>.
std::vector<Fake> fakes;
// Calls and late reports in the order they happened; most life cycle tests compare this whole
// list.
std::vector<std::string> trail;

struct Report {
    ZQ_Res_Handle handle;
    int phase;
    ZQ_RS rs;
    // How many more times the task goes back to the end of the queue before it reports.
    int hops;
    std::string name;
};
// One slot per module and phase, with static storage, because the queued task holds a bare pointer
// to its slot long after call() has returned.
Report reports[8][5];

void reportTask(void *data)
{
    auto *r = static_cast<Report *>(data);
    if (r->hops > 0) {  // let work queued behind the call run first
        r->hops--;
        // With hops at 3 the task runs four times: three runs only queue it again, the fourth
        // reports. Calls that the loader queued in the meantime get their turn first, which is
        // what makes wrong ordering visible in the trail.
        ZQ_Engine_ProcessQueueTask(reportTask, r, 0);
        return;
    }
    // Written before the report is made, so whatever the loader does in response comes after this
    // entry.
    trail.push_back(r->name + " " + phaseNames[r->phase] + " reported");
    void (*const report[])(ZQ_Res_Handle, ZQ_RS) = {nullptr, ZQ_Module_Started, ZQ_Module_Connected,
                                                     ZQ_Module_Disconnected, ZQ_Module_Stopped};
    report[r->phase](r->handle, r->rs);
}

ZQ_RS call(int n, int phase, ZQ_Res_Handle *handle)
{
    // Shared body of all fake phases: it notes the call first, so that a phase which fails still
    // shows up in the trail.
    Fake &f = fakes[n];
    trail.push_back(f.name + " " + phaseNames[phase]);
    Answer a = f.answers[phase];
    if (a == Fail)
        return ZQ_RSDeviceError;
    if (a == Suspend) {
        /* Leaves an engine thread waiting for good. */
        static ZQ_Res_Handle never;
        EXPECT_EQ(ZQ_Engine_SemaphoreCreate(&never), ZQ_RSNoError);
        // A lambda without captures converts to the plain function pointer wanted here; it can
        // still name the semaphore because that is static. Nothing ever signals it, so the thread
        // stays suspended. The phase itself then goes on to return success.
        EXPECT_EQ(ZQ_Engine_ThreadCreate([](void *) { ZQ_Engine_SemaphoreWait(never); }, nullptr, nullptr),
                  ZQ_RSNoError);
    }
    if (a == Pending || a == PendingFail || a == Stray) {
        // The handle is copied by value, since the pointer is only the caller's argument. A Stray
        // report carries success, like a Pending one.
        reports[n][phase] = Report{*handle, phase, a == PendingFail ? ZQ_RSDeviceError : ZQ_RSNoError, 3, f.name};
        EXPECT_EQ(ZQ_Engine_ProcessQueueTask(reportTask, &reports[n][phase], 0), ZQ_RSNoError);
        return a == Stray ? ZQ_RSNoError : ZQ_RSOperationPending;
    }
    return ZQ_RSNoError;
}

// The loader passes a phase function nothing but a handle, so the module number and the phase are
// baked into the type: each pair gives a distinct function address.
template <int N, int Phase>
ZQ_RS lifeCycle(ZQ_Res_Handle *handle)
{
    return call(N, Phase, handle);
}

template <int N>
ZQ_RS discovery(const ZQ_Module_Identity **identity, ZQ_Module_Func *start, ZQ_Module_Func *connect,
                ZQ_Module_Func *disconnect, ZQ_Module_Func *stop)
{
    Fake &f = fakes[N];
    if (f.discovery != ZQ_RSNoError)
        return f.discovery;
    // Rebuilt at every query, so that the name pointer refers to the string of the fake now at
    // this index.
    f.identity = ZQ_Module_Identity{f.name.c_str(), f.type, 1, 0, 1, "fake"};
    *identity = f.noIdentity ? nullptr : &f.identity;
    // Index 0 is empty in both arrays, so that p can run from 1 to 4 and match the phases in
    // answers.
    ZQ_Module_Func funcs[] = {nullptr, lifeCycle<N, 1>, lifeCycle<N, 2>, lifeCycle<N, 3>, lifeCycle<N, 4>};
    ZQ_Module_Func *out[] = {nullptr, start, connect, disconnect, stop};
    for (int p = 1; p <= 4; p++)
        *out[p] = f.answers[p] == Null ? nullptr : funcs[p];
    return ZQ_RSNoError;
}

// Eight entries, as many as reports has rows: a test that wants more fakes must extend both.
const ZQ_Module_DiscoveryFunc discoveries[] = {discovery<0>, discovery<1>, discovery<2>, discovery<3>,
                                               discovery<4>, discovery<5>, discovery<6>, discovery<7>};

struct FakeSpec {
    const char *name;
    int32_t type;
    // Must hold at least four characters, since add() reads positions 0 to 3 without looking for
    // the end.
    const char *answers;  // start, connect, disconnect, stop: o k n f p P s w
    ZQ_RS discovery = ZQ_RSNoError;
    bool noIdentity = false;
};

// Letters without a case of their own, such as o and k, mean Ok. Case matters: p reports success
// later, P an error.
Answer answerOf(char c)
{
    switch (c) {
    case 'n':
        return Null;
    case 'f':
        return Fail;
    case 'p':
        return Pending;
    case 'P':
        return PendingFail;
    case 's':
        return Stray;
    case 'w':
        return Suspend;
    default:
        return Ok;
    }
}

class ModuleTest : public EngineTest {
protected:
    void SetUp() override
    {
        // The process id keeps test processes that run side by side out of each other's directory;
        // a leftover from an earlier process with the same id is cleared first.
        dir = std::filesystem::temp_directory_path() / ("zq_module_test_" + std::to_string(getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        // Must be read before the change of directory, as TearDown goes back to it.
        saved = std::filesystem::current_path();
        std::filesystem::current_path(dir);
        fakes.clear();
        trail.clear();
        // The engine comes up last, when the working directory is already the empty one: the
        // default module directory "./" is relative to it.
        EngineTest::SetUp();
    }
    void TearDown() override
    {
        EngineTest::TearDown();
        uint32_t used = 99;
        // After the engine has stopped, the resource type itself must be gone, not merely empty.
        // Every test of this fixture thus also checks that the loader cleaned up, whatever state
        // the test left it in.
        EXPECT_EQ(ZQ_Res_TypeQuery(ZQ_RES_TYPE_MODULES, nullptr, nullptr, &used), ZQ_RSNoSuchType);
        // The working directory is left before it is deleted.
        std::filesystem::current_path(saved);
        std::filesystem::remove_all(dir);
    }
    /* Adds built-in fakes in this order of discovery. */
    void add(std::vector<FakeSpec> specs)
    {
        for (const auto &s : specs) {
            Fake f{s.name, s.type, {}, s.discovery, s.noIdentity, {}};
            // The letters count from 0, the phases from 1: "onoo" gives answers[2], connect, the
            // value Null.
            for (int p = 1; p <= 4; p++)
                f.answers[p] = answerOf(s.answers[p - 1]);
            fakes.push_back(f);
        }
        // A separate loop, because push_back may move the strings; the names are taken only when
        // the vector has its final size. It starts at 0 each time, so a second add() without
        // clearing fakes would register the earlier ones again.
        for (size_t i = 0; i < fakes.size(); i++)
            ASSERT_EQ(_ZQ_Engine_ModuleAdd(fakes[i].name.c_str(), discoveries[i], nullptr), ZQ_RSNoError);
    }
    /* Starts and connects every class, then shuts down; the loop ends when
     * class 0 has stopped. */
    void runLifeCycle()
    {
        // The steps depend on each other in this order: modules are queried for their type, sorted
        // by it, and only then started. Startup merely sets things going; the phases proceed while
        // ZQ_Engine_Process runs the queue. An ASSERT here leaves this helper, not the test that
        // called it.
        ASSERT_EQ(_ZQ_Engine_ModulesQuery(), ZQ_RSNoError);
        ASSERT_EQ(_ZQ_Engine_ModulesPrioritize(), ZQ_RSNoError);
        _ZQ_Engine_ProcessStartupBegin();
        ASSERT_EQ(_ZQ_Engine_ModulesStartup(), ZQ_RSNoError);
        ZQ_Engine_ProcessShutdown();  // carried out once every class has connected
        ASSERT_EQ(ZQ_Engine_Process(), ZQ_RSNoError);
        EXPECT_EQ(_ZQ_Engine_ModulesUnload(), ZQ_RSNoError);
    }
    static std::vector<std::string> alertsOf(uint32_t id)
    {
        std::vector<std::string> files;
        // Keeps the first parameter, which for the loader's alerts used here is the module name,
        // in the order the alerts were raised.
        for (const auto &a : capturedAlerts())
            if (a.module == "Module Loader" && a.id == id)
                files.push_back(a.params.empty() ? "" : a.params[0]);
        return files;
    }
    static uint32_t records()
    {
        // The count includes the engine's own record, so a freshly started loader gives 1, not 0.
        uint32_t used = 0;
        EXPECT_EQ(ZQ_Res_TypeQuery(ZQ_RES_TYPE_MODULES, nullptr, nullptr, &used), ZQ_RSNoError);
        return used;
    }
    std::filesystem::path dir, saved;
};

using Trail = std::vector<std::string>;

TEST(ModuleNames, TypeToString)
{
    // Types 2 and 11 and the negative one check the gap in the range and both of its ends.
    const std::pair<int32_t, const char *> cases[] = {
        {0, "Alert module"},          {1, "Configuration module"}, {2, "<invalid module-type>"},
        {3, "Database module"},       {4, "User module"},          {5, "Records module"},
        {6, "Communication module"},  {7, "Converter module"},     {8, "Notify module"},
        {9, "Browse module"},         {10, "Engine module"},       {11, "<invalid module-type>"},
        {-1, "<invalid module-type>"}};
    for (const auto &c : cases)
        EXPECT_STREQ(ZQ_Module_TypeToString(c.first), c.second) << c.first;
}

TEST(ModuleNames, ResourceTypesCountFrom96)
{
    // Each call hands out the next number, so the order of these lines is part of the check.
    EXPECT_EQ(ZQ_Module_ResTypeGet(), 96);
    EXPECT_EQ(ZQ_Module_ResTypeGet(), 97);
    EXPECT_EQ(ZQ_Module_ResTypeGet(), 98);
}

TEST(ModuleNames, SearchPath)
{
    // A separator is added only where one is missing, and a backslash counts as one. An empty
    // directory means the current one.
    struct {
        const char *directory, *expected;
    } cases[] = {{"./", "./zq_*_mod.so"},          {".", "./zq_*_mod.so"},
                 {"", "./zq_*_mod.so"},            {"/opt/qvl", "/opt/qvl/zq_*_mod.so"},
                 {"/opt/qvl/", "/opt/qvl/zq_*_mod.so"}, {"mods\\", "mods\\zq_*_mod.so"}};
    for (const auto &c : cases) {
        char path[260];
        ASSERT_EQ(_ZQ_Engine_ModulesSearchPath(c.directory, "zq_*_mod.so", path, sizeof path), ZQ_RSNoError);
        EXPECT_STREQ(path, c.expected) << c.directory;
    }
    // 250 characters, a slash and the 11 of the pattern make 262, more than the 260 byte buffer
    // holds.
    std::string longDir(250, 'd');
    char path[260];
    EXPECT_EQ(_ZQ_Engine_ModulesSearchPath(longDir.c_str(), "zq_*_mod.so", path, sizeof path), ZQ_RSBufferOverflow);
}

TEST_F(ModuleTest, NoMatchingFileFailsWithAlert32)
{
    // The name starts like a module but lacks the "_mod" before the extension, so the pattern
    // matches nothing.
    std::ofstream(dir / "zq_other.so") << "not a match";
    EXPECT_EQ(_ZQ_Engine_ModulesPrepare(), ZQ_RSNotFound);
    EXPECT_NE(findAlert("Module Loader", 32), nullptr);
    // Alert 33 belongs to the other case, where files match but none can be loaded.
    EXPECT_EQ(findAlert("Module Loader", 33), nullptr);
}

TEST_F(ModuleTest, SettingsNameTheDirectoryAndPattern)
{
    /* Defaults first: the keys and sections are created. */
    const char *value = nullptr;
    ASSERT_TRUE(ZQ_Engine_ConfigGetString("/engine/modules/directory", &value));
    EXPECT_STREQ(value, "./");
    ASSERT_TRUE(ZQ_Engine_ConfigGetString("/engine/modules/pattern", &value));
    EXPECT_STREQ(value, "zq_*_mod.so");
    // Starts at a value that is no valid answer here, so the check below proves that the call
    // wrote it.
    int32_t type = -1;
    ZQ_Config_Value none;
    ASSERT_TRUE(ZQ_Engine_ConfigGetGeneric("/module", &type, &none));
    EXPECT_EQ(type, ZQ_CONFIG_TYPE_NONE);

    std::filesystem::create_directory(dir / "mods");
    // b is created before a, yet a is expected first: the result must not depend on the order of
    // creation. The third file fits only the default pattern, so its absence shows that the
    // configured one is used.
    std::ofstream(dir / "mods" / "b.plug") << "x";
    std::ofstream(dir / "mods" / "a.plug") << "x";
    std::ofstream(dir / "mods" / "zq_c_mod.so") << "x";
    for (const char *directory : {"mods", "mods/"}) {
        SCOPED_TRACE(directory);
        ZQ_Engine_ConfigSetString("/engine/modules/directory", directory);
        ZQ_Engine_ConfigSetString("/engine/modules/pattern", "*.plug");
        // Restarting applies the new settings and drops the records of the previous round;
        // otherwise the second pass would find the files of the first as well.
        ASSERT_EQ(_ZQ_Engine_ModulesLibStop(), ZQ_RSNoError);
        ASSERT_EQ(_ZQ_Engine_ModulesLibStart(), ZQ_RSNoError);
        ASSERT_EQ(_ZQ_Engine_ModulesFind(), ZQ_RSNoError);
        std::vector<std::string> names;
        // The callback cannot capture, so the list travels through the context pointer.
        ZQ_Res_Iterate(
            ZQ_RES_TYPE_MODULES,
            [](ZQ_Res_Handle, void *payload, void *context) -> ZQ_RS {
                static_cast<std::vector<std::string> *>(context)->push_back(
                    static_cast<ZQ_Engine_Module *>(payload)->fileName);
                return ZQ_RSNoError;
            },
            &names);
        // The engine's own record comes first because the start creates it, before any search.
        // Both spellings of the directory must give the same paths, with a single slash.
        EXPECT_EQ(names, (Trail{"zq_engine", "mods/a.plug", "mods/b.plug"}));
    }
}

TEST_F(ModuleTest, APathOf260CharactersIsRefused)
{
    /* The search path fits, the path of the file found does not. */
    std::filesystem::path deep = dir;
    // Each step adds 11 characters. From a directory of 25, twenty steps give 245: the search path
    // then has 257 characters, while the file's path, with a slash and a name of 30, has 276.
    while (deep.string().size() < 240)
        deep /= "d123456789";
    std::filesystem::create_directories(deep);
    std::string name = "zq_" + std::string(20, 'n') + "_mod.so";
    std::ofstream(deep / name) << "x";
    ASSERT_GE((deep / name).string().size(), 260u);
    ZQ_Engine_ConfigSetString("/engine/modules/directory", deep.c_str());
    ASSERT_EQ(_ZQ_Engine_ModulesLibStop(), ZQ_RSNoError);
    ASSERT_EQ(_ZQ_Engine_ModulesLibStart(), ZQ_RSNoError);
    EXPECT_EQ(_ZQ_Engine_ModulesFind(), ZQ_RSBufferOverflow);
    // The refused file leaves no record behind; only the engine's own remains.
    EXPECT_EQ(records(), 1u);
}

TEST_F(ModuleTest, FilesThatAreNoLibrariesAreSkipped)
{
    std::ofstream(dir / "zq_junk_mod.so") << "not a library";
    std::filesystem::create_directory(dir / "zq_dir_mod.so");
    // The search goes by name alone, so even a directory gets a record. Whether a match can be
    // opened is decided in the load step, which drops those that cannot.
    EXPECT_EQ(_ZQ_Engine_ModulesFind(), ZQ_RSNoError);
    EXPECT_EQ(records(), 3u);  // the engine and the two matches
    EXPECT_EQ(_ZQ_Engine_ModulesLoad(), ZQ_RSNotFound);
    EXPECT_NE(findAlert("Module Loader", 33), nullptr);
    EXPECT_EQ(findAlert("Module Loader", 11), nullptr);
    EXPECT_EQ(records(), 1u);  // both dropped
}

TEST_F(ModuleTest, QueryRefusesBadModules)
{
    // 11 and -1 lie just outside the accepted types. An error from discovery is passed on
    // unchanged, while a success without an identity counts as an invalid value.
    struct {
        FakeSpec spec;
        ZQ_RS expected;
    } cases[] = {
        {{"above", 11, "oooo"}, ZQ_RSInvalidValue},
        {{"below", -1, "oooo"}, ZQ_RSInvalidValue},
        {{"failing", 5, "oooo", ZQ_RSDeviceError}, ZQ_RSDeviceError},
        {{"anonymous", 5, "oooo", ZQ_RSNoError, true}, ZQ_RSInvalidValue},
    };
    for (const auto &c : cases) {
        // Each case has to be fake 0 of a newly started loader, so that the result comes from this
        // one bad module alone.
        fakes.clear();
        add({c.spec});
        EXPECT_EQ(_ZQ_Engine_ModulesQuery(), c.expected) << c.spec.name;
        EXPECT_EQ(_ZQ_Engine_ModulesUnload(), ZQ_RSNoError);
        ASSERT_EQ(_ZQ_Engine_ModulesLibStop(), ZQ_RSNoError);
        ASSERT_EQ(_ZQ_Engine_ModulesLibStart(), ZQ_RSNoError);
    }
}

TEST_F(ModuleTest, QueryReportsEveryModule)
{
    add({{"records", 5, "oooo"}});
    ASSERT_EQ(_ZQ_Engine_ModulesQuery(), ZQ_RSNoError);
    std::vector<std::vector<std::string>> found;
    for (const auto &a : capturedAlerts())
        if (a.module == "Module Loader" && a.id == 13)
            found.push_back(a.params);
    // The first parameter is the name the module was added under, the second the one in its
    // identity. They differ for the engine and are equal for a fake.
    EXPECT_EQ(found, (std::vector<std::vector<std::string>>{{"zq_engine", "Engine", "1", "0", "engine core 1.0.1"},
                                                            {"records", "records", "1", "0", "fake"}}));
}

TEST_F(ModuleTest, ClassesRunInOrderAndFailuresDropOut)
{
    /* Discovery order a7 b5 c5 d6 e5 f8: the classes sort them. */
    add({{"a7", 7, "oooo"},
         {"b5", 5, "oooo"},
         {"c5", 5, "onoo"},     // no connect function: counted as connected
         {"d6", 6, "pooo"},     // start reported later: holds back class 7
         {"e5", 5, "fooo"},     // fails to start: never called again
         {"f8", 8, "ooPf"}});  // disconnect fails later, stop at once
    runLifeCycle();
    // Start and connect go up through the classes, disconnect and stop come down, and inside a
    // class the order of discovery holds in both directions. a7 was found first but waits for the
    // report of d6. f8 is still stopped although its disconnect failed; e5 is missing after its
    // start.
    EXPECT_EQ(trail, (Trail{"b5 start",      "c5 start",          "e5 start",   "d6 start",   "d6 start reported",
                            "a7 start",      "f8 start",          "b5 connect", "d6 connect", "a7 connect",
                            "f8 connect",    "f8 disconnect",     "f8 disconnect reported",   "a7 disconnect",
                            "d6 disconnect", "b5 disconnect",     "c5 disconnect",            "f8 stop",
                            "a7 stop",       "d6 stop",           "b5 stop",    "c5 stop"}));
    // The engine itself is a module of class 10, so it is last on the way up and first on the way
    // down.
    EXPECT_EQ(alertsOf(24), (Trail{"b5", "c5", "d6", "a7", "f8", "zq_engine"}));
    EXPECT_EQ(alertsOf(25), (Trail{"e5"}));
    EXPECT_EQ(alertsOf(26), (Trail{"b5", "c5", "d6", "a7", "f8", "zq_engine"}));
    EXPECT_EQ(alertsOf(28), (Trail{"zq_engine", "a7", "d6", "b5", "c5"}));
    // c5 is listed although it has no connect function and so no trail entry.
    EXPECT_EQ(alertsOf(29), (Trail{"f8"}));
    EXPECT_EQ(alertsOf(30), (Trail{"zq_engine", "a7", "d6", "b5", "c5"}));
    EXPECT_EQ(alertsOf(31), (Trail{"f8"}));
    const CapturedAlert *startFailed = findAlert("Module Loader", 25);
    ASSERT_NE(startFailed, nullptr);
    EXPECT_EQ(startFailed->params, (std::vector<std::string>{"e5", ZQ_RS_ToString(ZQ_RSDeviceError)}));
    /* The loop ends right after class 0 has stopped. */
    ASSERT_FALSE(capturedAlerts().empty());
    EXPECT_EQ(capturedAlerts().back().module, "Engine");
    EXPECT_EQ(capturedAlerts().back().id, 52u);
    // After the unload even the engine's own record is gone.
    EXPECT_EQ(records(), 0u);
}

TEST_F(ModuleTest, APendingStartThatFailsLetsTheNextClassStart)
{
    add({{"p5", 5, "Pooo"}, {"q6", 6, "oooo"}});
    runLifeCycle();
    // The failure arrives by report, yet the effect is that of a failure at once: p5 is dropped,
    // and q6 starts instead of waiting forever.
    EXPECT_EQ(trail, (Trail{"p5 start", "p5 start reported", "q6 start", "q6 connect", "q6 disconnect", "q6 stop"}));
    EXPECT_EQ(alertsOf(25), (Trail{"p5"}));
}

/* The table back-end and the user store are modules the engine cannot run
 * without: one that fails to start ends the start with the reason, and
 * nothing above it starts. */
class EssentialModuleTest : public ModuleTest {
protected:
    void expectStartEnds(int type)
    {
        const std::string name = "m" + std::to_string(type);
        // r5 is of a higher class and would start without trouble; its absence from the trail
        // shows that the start really ended.
        add({{name.c_str(), type, "fooo"}, {"r5", 5, "oooo"}});
        ASSERT_EQ(_ZQ_Engine_ModulesQuery(), ZQ_RSNoError);
        ASSERT_EQ(_ZQ_Engine_ModulesPrioritize(), ZQ_RSNoError);
        _ZQ_Engine_ProcessStartupBegin();
        // The step itself still succeeds. The module's failure surfaces as the result of
        // ZQ_Engine_Process.
        ASSERT_EQ(_ZQ_Engine_ModulesStartup(), ZQ_RSNoError);
        EXPECT_EQ(ZQ_Engine_Process(), ZQ_RSDeviceError);
        const char *reason = nullptr;
        EXPECT_EQ(ZQ_Engine_ProcessStartFailure(&reason), ZQ_RSDeviceError);
        // The reason joins module name and error text, for example "m3: " and the text for type 3.
        // The null check is needed because a std::string must not be built from a null pointer.
        EXPECT_EQ(std::string(reason != nullptr ? reason : ""), name + ": " + ZQ_RS_ToString(ZQ_RSDeviceError));
        EXPECT_EQ(trail, (Trail{name + " start"}));
        // Not even the engine's own module, in class 10, gets as far as starting.
        EXPECT_EQ(alertsOf(24), (Trail{})) << "nothing started";
        EXPECT_EQ(_ZQ_Engine_ModulesUnload(), ZQ_RSNoError);
    }
};

TEST_F(EssentialModuleTest, ATableBackEndThatFailsToStartEndsTheStart)
{
    expectStartEnds(ZQ_MODULE_TYPE_DATABASE);
}

TEST_F(EssentialModuleTest, AUserStoreThatFailsToStartEndsTheStart)
{
    expectStartEnds(ZQ_MODULE_TYPE_USER);
}

TEST_F(ModuleTest, PendingCallsInEveryPhaseHoldBackTheNextClass)
{
    // Modules of one class do not wait for each other: p5 and r5 are both called before either
    // reports. q6 must wait for both reports on the way up; on the way down it goes first.
    add({{"p5", 5, "pppp"}, {"r5", 5, "pppp"}, {"q6", 6, "oooo"}});
    runLifeCycle();
    EXPECT_EQ(trail, (Trail{"p5 start",      "r5 start",         "p5 start reported",      "r5 start reported",
                            "q6 start",      "p5 connect",       "r5 connect",             "p5 connect reported",
                            "r5 connect reported",               "q6 connect",             "q6 disconnect",
                            "p5 disconnect", "r5 disconnect",    "p5 disconnect reported", "r5 disconnect reported",
                            "q6 stop",       "p5 stop",          "r5 stop",                "p5 stop reported",
                            "r5 stop reported"}));
    EXPECT_EQ(alertsOf(30), (Trail{"zq_engine", "q6", "p5", "r5"}));
}

TEST_F(ModuleTest, StrayReportsAreIgnored)
{
    /* s5 answers at once and still reports: the report must not move the
     * start-up on a second time. */
    add({{"s5", 5, "sooo"}, {"q6", 6, "oooo"}, {"t7", 7, "oooo"}});
    // runLifeCycle repeats these two steps. Doing them twice must not start or list a module
    // twice, as the trail below confirms.
    ASSERT_EQ(_ZQ_Engine_ModulesQuery(), ZQ_RSNoError);
    ASSERT_EQ(_ZQ_Engine_ModulesPrioritize(), ZQ_RSNoError);
    ZQ_Engine_ModuleStarted(ZQ_Res_Handle{0, 0}, ZQ_RSNoError);      // no module
    ZQ_Engine_ModuleStopped(ZQ_Res_Handle{77, 1234}, ZQ_RSNoError);  // no module
    runLifeCycle();
    // The report of s5 arrives when t7 has already been called. Taken at face value it would count
    // as a second completion; instead every module connects exactly once.
    EXPECT_EQ(trail, (Trail{"s5 start", "q6 start", "t7 start", "s5 start reported", "s5 connect", "q6 connect",
                            "t7 connect", "t7 disconnect", "q6 disconnect", "s5 disconnect", "t7 stop", "q6 stop",
                            "s5 stop"}));
    // s5 appears once, although it both returned success and reported it.
    EXPECT_EQ(alertsOf(24), (Trail{"s5", "q6", "t7", "zq_engine"}));
}

TEST_F(ModuleTest, ADisconnectThatFailsAtOnceIsOnlyTraced)
{
    add({{"d5", 5, "oofo"}});
    runLifeCycle();
    EXPECT_EQ(trail, (Trail{"d5 start", "d5 connect", "d5 disconnect", "d5 stop"}));
    // Alert 29 is raised for a disconnect that fails by report, as with f8 above, but not for one
    // that fails on return. d5 gets no success alert 28 either, yet it is stopped as usual.
    EXPECT_TRUE(alertsOf(29).empty());
    EXPECT_EQ(alertsOf(28), (Trail{"zq_engine"}));
    EXPECT_EQ(alertsOf(30), (Trail{"zq_engine", "d5"}));
}

TEST_F(ModuleTest, StoppingWithThreadsStillSuspendedIsAlerted)
{
    // w5 leaves its waiting thread behind during connect, so every stop that follows finds one
    // suspended.
    add({{"w5", 5, "owoo"}, {"q6", 6, "oooo"}});
    runLifeCycle();
    // The complete parameters are collected because alertsOf keeps only the first, and here the
    // second, the number of threads, matters too.
    std::vector<std::vector<std::string>> suspended;
    for (const auto &a : capturedAlerts())
        if (a.module == "Module Loader" && a.id == 35)
            suspended.push_back(a.params);
    /* Every module stopped after the thread began waiting: the engine's
     * own (class 10), q6, then w5. */
    ASSERT_EQ(suspended.size(), 3u);
    EXPECT_EQ(suspended[0], (std::vector<std::string>{"zq_engine", "1"}));
    EXPECT_EQ(suspended[1], (std::vector<std::string>{"q6", "1"}));
    EXPECT_EQ(suspended[2], (std::vector<std::string>{"w5", "1"}));
}

TEST_F(ModuleTest, StopReleasesWhatIsLeft)
{
    std::ofstream(dir / "zq_junk_mod.so") << "not a library";
    ASSERT_EQ(_ZQ_Engine_ModulesFind(), ZQ_RSNoError);
    add({{"left", 5, "oooo"}});
    // The engine, the file that was found but never loaded, and the fake that was never queried.
    EXPECT_EQ(records(), 3u);
    /* No unload: the component's stop (in TearDown) releases them. */
}

TEST_F(ModuleTest, StepsNeedTheComponent)
{
    // With the component stopped, each step must refuse with an error instead of touching records
    // that no longer exist.
    ASSERT_EQ(_ZQ_Engine_ModulesLibStop(), ZQ_RSNoError);
    EXPECT_EQ(_ZQ_Engine_ModulesFind(), ZQ_RSNotInitialized);
    EXPECT_EQ(_ZQ_Engine_ModulesStartup(), ZQ_RSNotInitialized);
    EXPECT_EQ(_ZQ_Engine_ModulesShutdown(), ZQ_RSNotInitialized);
    EXPECT_EQ(_ZQ_Engine_ModulesUnload(), ZQ_RSNotInitialized);
    // Started again so that TearDown finds the component running, as after any other test.
    ASSERT_EQ(_ZQ_Engine_ModulesLibStart(), ZQ_RSNoError);
    EXPECT_EQ(_ZQ_Engine_ModulesLibStart(), ZQ_RSNoError);  // a second start changes nothing
    // A repeated start that set everything up anew would have added a second record for the
    // engine.
    EXPECT_EQ(records(), 1u);
}

}  // namespace
