/* The module's start and connect: scripts found by the pattern, compiled at
 * start, their top-level code run at connect, and the alerts of scripts
 * that do not compile or whose top-level code throws. */
#include "js_engine.h"

namespace {

using namespace js_test;

class JsLifecycle : public JsEngine {};

/* The parameters of an alert as 8-bit text. */
std::vector<std::string> params(const Alert &a)
{
    std::vector<std::string> out;
    // Each UTF-16 unit is narrowed to one char, so a parameter compares correctly only while its
    // characters fit in 8 bits, as the ASCII paths, line numbers and messages expected here do.
    for (const std::u16string &p : a.params)
        out.emplace_back(p.begin(), p.end());
    return out;
}

TEST_F(JsLifecycle, CompilesAtStartAndRunsTopLevelCodeAtConnect)
{
    // The variable ran gets its text only when the top-level code has run, so topLevel() returning
    // it proves that this happened, while handler() proves that a function can be called from
    // outside.
    script("a.js", "var ran = 'top level ran';\nfunction handler(n) { return n + 1; }\n"
                   "function topLevel() { return ran; }\n");
    ASSERT_TRUE(start());
    EXPECT_TRUE(moduleStarted());
    // Alert 505 comes once per compiled script and 507 once per script whose top-level code
    // completed, so one script gives one of each, both naming the file relative to the engine's
    // directory.
    ASSERT_EQ(jsAlerts(505).size(), 1u);
    EXPECT_EQ(params(jsAlerts(505)[0]), std::vector<std::string>{"js/a.js"});
    EXPECT_EQ(jsAlerts(505)[0].level, 1);
    ASSERT_EQ(jsAlerts(507).size(), 1u);
    EXPECT_EQ(params(jsAlerts(507)[0]), std::vector<std::string>{"js/a.js"});

    Finished f = call("a.js", "handler", 41);
    EXPECT_EQ(f.rs, ZQ_RSNoError);
    EXPECT_EQ(f.result, 42);
    EXPECT_EQ(call("a.js", "topLevel").text, "top level ran");
}

TEST_F(JsLifecycle, ConfiguredPattern)
{
    fs::create_directories(dir / "site");
    std::ofstream(dir / "site" / "x.jsx") << "function f() { return 5; }\n";
    // This script lands in js/, where the unconfigured pattern looks, and does not compile. If
    // that folder were still searched, the start would fail, so a started module shows that the
    // configured pattern replaces the default.
    script("ignored.js", "syntax error here(\n");
    configure("<javascript><script_pattern type='string' value='site/*.jsx'/></javascript>");
    startEngine();
    EXPECT_TRUE(moduleStarted());
    ASSERT_EQ(jsAlerts(505).size(), 1u);
    EXPECT_EQ(params(jsAlerts(505)[0]), std::vector<std::string>{"site/x.jsx"});
}

TEST_F(JsLifecycle, APathOf260CharactersStopsTheStart)
{
    /* 200 + 1 + 55 + 3 = 259 characters pass, one more does not. */
    const std::string folder(200, 'd');
    fs::create_directories(dir / folder);
    configure("<javascript><script_pattern type='string' value='" + folder + "/*.js'/></javascript>");
    std::ofstream(dir / folder / (std::string(55, 'f') + ".js")) << "function f() { return 1; }\n";
    startEngine();
    EXPECT_TRUE(moduleStarted());
    // The engine is stopped and the alerts are emptied so that the search below sees only what the
    // second start reports. The 55-character file stays in place, which leaves the longer name as
    // the only difference between the two starts.
    stopEngine();
    alerts().clear();
    std::ofstream(dir / folder / (std::string(56, 'g') + ".js")) << "function g() { return 1; }\n";
    startEngine();
    EXPECT_FALSE(moduleStarted());
    const std::string overflow = ZQ_RS_ToString(ZQ_RSBufferOverflow);
    bool refused = false;
    // The size is tested before params[1] is read, since other alerts may carry fewer parameters.
    // The second parameter has to be the status text of the overflow, so a start that fails for
    // another reason does not count.
    for (const Alert &a : alerts())
        refused |= a.id == 25 && a.params.size() == 2 && a.params[1] == std::u16string(overflow.begin(), overflow.end());
    EXPECT_TRUE(refused) << "the start fails with 420003";
}

TEST_F(JsLifecycle, NoScriptsStopsTheStartWithAlert105)
{
    startEngine();
    ASSERT_EQ(jsAlerts(105).size(), 1u);
    EXPECT_EQ(jsAlerts(105)[0].level, 3);
    EXPECT_FALSE(moduleStarted());
    runFor(2); /* the engine runs on */
}

TEST_F(JsLifecycle, SyntaxErrorEndsTheStartWithFileAndLine)
{
    script("a.js", "function good() { return 1; }\n");
    script("b.js", "var x = 1;\n\nvar y = = 2;\n");
    startEngine();
    EXPECT_FALSE(moduleStarted());
    ASSERT_EQ(jsAlerts(502).size(), 1u);
    const std::vector<std::string> p = params(jsAlerts(502)[0]);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0], "js/b.js");
    EXPECT_EQ(p[1], "3");
    EXPECT_NE(p[2].find("SyntaxError"), std::string::npos) << p[2];
    ASSERT_EQ(jsAlerts(506).size(), 1u);
    EXPECT_EQ(params(jsAlerts(506)[0]), std::vector<std::string>{"js/b.js"});
    EXPECT_EQ(jsAlerts(506)[0].level, 3);
    // Compiling comes before any top-level code runs, so even a.js, which has no error, must not
    // report completion once b.js has stopped the start.
    EXPECT_TRUE(jsAlerts(507).empty());
    runFor(2);
}

TEST_F(JsLifecycle, TopLevelThrowEndsTheConnectAndLaterScriptsDoNotRun)
{
    script("a.js", "var a = 1;\n");
    script("b.js", "var b = 1;\n\nthrow new Error('no way');\n");
    script("c.js", "trace('c ran');\n");
    // The start succeeds although b.js throws: all three scripts compile, and the exception only
    // comes up later, when the connect runs their top-level code in turn.
    ASSERT_TRUE(start());
    EXPECT_EQ(jsAlerts(505).size(), 3u) << "all three compiled";
    ASSERT_EQ(jsAlerts(502).size(), 1u);
    const std::vector<std::string> p = params(jsAlerts(502)[0]);
    ASSERT_EQ(p.size(), 3u);
    EXPECT_EQ(p[0], "js/b.js");
    EXPECT_EQ(p[1], "3");
    EXPECT_NE(p[2].find("no way"), std::string::npos) << p[2];
    ASSERT_EQ(jsAlerts(508).size(), 1u);
    EXPECT_EQ(params(jsAlerts(508)[0]), std::vector<std::string>{"js/b.js"});
    ASSERT_EQ(jsAlerts(507).size(), 1u) << "only a.js completed";
    EXPECT_EQ(params(jsAlerts(507)[0]), std::vector<std::string>{"js/a.js"});
    bool connectFailed = false;
    for (const Alert &a : alerts())
        connectFailed |= a.id == 27 && a.module == "Module Loader";
    EXPECT_TRUE(connectFailed);
    runFor(2);
}

TEST_F(JsLifecycle, WaitingAtTopLevelFailsWithBadThread)
{
    // At top level test_wait() returns an error status instead of suspending. The script keeps
    // that status in a variable, and get() hands it out later from an ordinary call, where it can
    // be compared.
    script("a.js", "var topWait = test_wait(5);\nfunction get() { return topWait; }\n");
    ASSERT_TRUE(start());
    EXPECT_EQ(call("a.js", "get").result, ZQ_RSBadThread);
}

TEST_F(JsLifecycle, RestartsInOneProcess)
{
    script("a.js", "function f(n) { return n * 2; }\n");
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(start());
        // The argument changes with the round, giving 0, 2 and 4, so a result left over from an
        // earlier run would not pass in the later rounds.
        EXPECT_EQ(call("a.js", "f", round).result, round * 2);
        stopEngine();
    }
}

/* The engine hands the module type numbers out afresh in every run, and
 * the stores before this module take their share first: the module, which
 * stays loaded, takes this run's numbers, whichever modules came with it
 * before. Alone it has the first number. */
TEST_F(JsLifecycle, RestartsWithOtherModulesInOneProcess)
{
    script("a.js", "function f(n) { return n * 2; }\n");
    const std::vector<std::string> stores = {ZQ_USER_MODULE, ZQ_FILE_MODULE};
    // Alternating covers both directions: the module's number has to rise when the stores come in
    // and fall back when they go. A number kept from the run before would fail from the second
    // round on.
    for (bool withStores : {true, false, true, false}) {
        SCOPED_TRACE(withStores ? "with the stores" : "alone");
        for (const std::string &m : stores) {
            const fs::path link = dir / "mods" / fs::path(m).filename();
            // The link is removed in every round because create_symlink() throws when the path
            // exists, while remove() accepts a missing one. Without the stores, the removal alone
            // is what takes them out of the run.
            fs::remove(link);
            if (withStores)
                fs::create_symlink(m, link);
        }
        ASSERT_TRUE(start());
        EXPECT_EQ(call("a.js", "f", 21).result, 42);
        // The number is looked up again while this run's engine is up, as it holds for this run
        // only.
        const uint16_t first = moduleResType("JS Script");
        if (withStores)
            EXPECT_GT(first, ZQ_RES_TYPE_MODULE_FIRST);
        else
            EXPECT_EQ(first, ZQ_RES_TYPE_MODULE_FIRST);
        stopEngine();
    }
}

}  // namespace

namespace {

using namespace js_test;

class JsHeap : public JsEngine {};

TEST_F(JsHeap, RunningOutOfHeapIsAnErrorInTheAlertLog)
{
    /* A small heap limit, filled with objects (counted against it). */
    configure("<javascript><heap_limit_bytes type='int' value='16777216'/></javascript>");
    script("a.js", "function fill() {\n    var all = [];\n"
                   "    for (;;) all.push({ a: all.length, b: 'x' + all.length });\n}\n"
                   "function small(n) { return n + 1; }\n");
    ASSERT_TRUE(start());
    Finished f = call("a.js", "fill");
    EXPECT_EQ(f.rs, ZQ_RSJavascriptCallFailed);
    /* Out of memory has no place of its own: the function's is given. */
    expectOneScriptError("js/a.js", "1", u"out of memory");
    // The array is unreachable once fill() has failed, so a later call in the same heap can
    // succeed again.
    EXPECT_EQ(call("a.js", "small", 1).result, 2) << "the module goes on";
}

}  // namespace
