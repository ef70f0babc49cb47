/* Invocations on engine threads: calls suspended in script code that are
 * resumed in the wrong order, garbage collection between nested calls,
 * recursion that runs out of stack, the unwinding of suspended calls at
 * disconnect, and a long run that leaves the record counts and the memory
 * flat. */
#include <stdio.h>
#include <unistd.h>

#include "js_engine.h"
#include "zq_mem.h"
#include "zq_res_types.h"

#if defined(__SANITIZE_ADDRESS__)
#define JS_TEST_ASAN 1
#endif
#ifdef JS_TEST_ASAN
/* The sanitizer runtime's count of heap bytes in use. */
extern "C" size_t __sanitizer_get_current_allocated_bytes(void);
#endif

namespace {

using namespace js_test;

const char kNested[] =
    "function nested(key) {\n"
    "    var mine = { key: key, list: [key, key * 2, 'k' + key] };\n"
    "    var rs = test_wait(key);\n"
    "    var junk = [];\n"
    "    for (var i = 0; i < 2000; i++) junk.push({ i: i, s: 'x' + i });\n"
    "    peek.javascript.gc();\n"
    "    return rs == 0 && mine.list[1] == key * 2 && mine.list[2] == 'k' + key ? key : -1;\n"
    "}\n"
    "function collect() { peek.javascript.gc(); return 7; }\n"
    "function deep(n) { return deep(n + 1) + 1; }\n"
    "function work(n) {\n"
    "    var a = [];\n"
    "    for (var i = 0; i < 20; i++) a.push({ n: n, i: i, s: 'v' + i });\n"
    "    return a.length + n - n;\n"
    "}\n";

class JsThreads : public JsEngine {
protected:
    void SetUp() override
    {
        JsEngine::SetUp();
        script("t.js", kNested);
        ASSERT_TRUE(start());
    }

    uint32_t used(uint16_t type)
    {
        uint32_t n = 0;
        ZQ_Res_TypeQuery(type, nullptr, nullptr, &n);
        return n;
    }
};

TEST_F(JsThreads, ResumptionsOutOfOrderWaitUntilInnermost)
{
    ASSERT_EQ(invoke("t.js", "nested", 1), ZQ_RSNoError);
    runFor(1);
    ASSERT_EQ(invoke("t.js", "nested", 2), ZQ_RSNoError);
    runFor(1);
    ASSERT_EQ(invocationsAlive(), 2u);
    /* The outer call is resumed first: it must wait for the inner one. */
    ASSERT_EQ(post(1), ZQ_RSNoError);
    runFor(1);
    EXPECT_TRUE(finished.empty());
    /* Another call runs to its end on top, collecting garbage meanwhile. */
    ASSERT_EQ(invoke("t.js", "collect"), ZQ_RSNoError);
    runFor(1);
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0].result, 7);
    ASSERT_EQ(post(2), ZQ_RSNoError);
    runFor(1);
    ASSERT_EQ(finished.size(), 3u);
    EXPECT_EQ(finished[1].arg, 2);
    EXPECT_EQ(finished[1].result, 2);
    EXPECT_EQ(finished[2].arg, 1);
    EXPECT_EQ(finished[2].result, 1);
    EXPECT_EQ(finished[2].rs, ZQ_RSNoError);
    EXPECT_EQ(invocationsAlive(), 0u);
}

TEST_F(JsThreads, ResumptionsInOrderRunAtOnce)
{
    for (int32_t key = 1; key <= 3; key++) {
        ASSERT_EQ(invoke("t.js", "nested", key), ZQ_RSNoError);
        runFor(1);
    }
    for (int32_t key = 3; key >= 1; key--) {
        ASSERT_EQ(post(key), ZQ_RSNoError);
        runFor(1);
        ASSERT_EQ(finished.size(), static_cast<size_t>(4 - key));
        EXPECT_EQ(finished.back().result, key);
    }
}

TEST_F(JsThreads, DeepRecursionAnswersAStackError)
{
    Finished f = call("t.js", "deep", 0);
    EXPECT_EQ(f.rs, ZQ_RSJavascriptCallFailed);
    expectOneScriptError("js/t.js", "10", u"too much recursion");
    /* The process and the module go on. */
    EXPECT_EQ(call("t.js", "work", 1).result, 20);
    /* Also while another call is suspended beneath. */
    ASSERT_EQ(invoke("t.js", "nested", 1), ZQ_RSNoError);
    runFor(1);
    EXPECT_EQ(call("t.js", "deep", 0).rs, ZQ_RSJavascriptCallFailed);
    ASSERT_EQ(post(1), ZQ_RSNoError);
    runFor(1);
    EXPECT_EQ(finished.back().result, 1);
}

TEST_F(JsThreads, DisconnectUnwindsSuspendedCallsInnermostFirst)
{
    for (int32_t key = 1; key <= 3; key++) {
        ASSERT_EQ(invoke("t.js", "nested", key), ZQ_RSNoError);
        runFor(1);
    }
    /* One resumed out of order, waiting to be innermost. */
    ASSERT_EQ(post(1), ZQ_RSNoError);
    runFor(1);
    ASSERT_TRUE(finished.empty());
    stopEngine();
    ASSERT_EQ(finished.size(), 3u);
    for (size_t i = 0; i < 3; i++) {
        EXPECT_EQ(finished[i].arg, static_cast<int32_t>(3 - i));
        EXPECT_EQ(finished[i].rs, ZQ_RSJavascriptCallFailed);
    }
    for (const Alert &a : alerts())
        EXPECT_FALSE(a.module == "Module Loader" && (a.id == 29 || a.id == 31))
            << "disconnect or stop failed: " << a.id;
}

TEST_F(JsThreads, AnInvocationThatCannotStartIsAnsweredAndFreed)
{
    /* Each allocation of the start refused in turn (the record and the two
     * semaphores at least) until the start goes through. */
    const uint32_t semaphores = used(ZQ_RES_TYPE_SEMAPHORE), threads = used(ZQ_RES_TYPE_THREAD);
    int failures = 0;
    for (uint32_t nth = 1; nth < 20; nth++) {
        SCOPED_TRACE(nth);
        finished.clear();
        ZQ_Mem_FaultInject(nth, FALSE);
        const ZQ_RS rs = invoke("t.js", "work", 1);
        const bool refused = ZQ_Mem_FaultsInjected() > 0;
        ZQ_Mem_FaultInject(0, FALSE);
        if (!refused) {
            EXPECT_EQ(rs, ZQ_RSNoError);
            runFor(1);
            ASSERT_EQ(finished.size(), 1u);
            EXPECT_EQ(finished[0].result, 20);
            break;
        }
        failures++;
        EXPECT_NE(rs, ZQ_RSNoError);
        ASSERT_EQ(finished.size(), 1u) << "answered at once";
        EXPECT_NE(finished[0].rs, ZQ_RSNoError);
        EXPECT_EQ(invocationsAlive(), 0u);
        EXPECT_EQ(used(ZQ_RES_TYPE_SEMAPHORE), semaphores);
        EXPECT_EQ(used(ZQ_RES_TYPE_THREAD), threads);
    }
    EXPECT_GE(failures, 3);
}

/* Resident set of the process in bytes. */
size_t residentBytes()
{
    long pages = 0, resident = 0;
    FILE *f = fopen("/proc/self/statm", "r");
    if (f) {
        if (fscanf(f, "%ld %ld", &pages, &resident) != 2)
            resident = 0;
        fclose(f);
    }
    return static_cast<size_t>(resident) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

/* Heap bytes in use: the sanitizer's count (its quarantine keeps freed
 * blocks resident), else the resident set. */
size_t memoryInUse()
{
#ifdef JS_TEST_ASAN
    return __sanitizer_get_current_allocated_bytes();
#else
    return residentBytes();
#endif
}

TEST_F(JsThreads, TenThousandInvocationsLeaveCountsAndMemoryFlat)
{
    auto batch = [&](int n) {
        for (int i = 0; i < n; i++)
            ASSERT_EQ(invoke("t.js", "work", i), ZQ_RSNoError);
        runFor(1);
    };
    auto counts = [&]() {
        std::vector<uint32_t> all;
        for (uint16_t t = 0; t < 255; t++)
            all.push_back(used(t));
        return all;
    };
    batch(500);
    batch(500);
    const std::vector<uint32_t> before = counts();
    const size_t memoryBefore = memoryInUse();
    const size_t residentBefore = residentBytes();
    for (int round = 0; round < 18; round++)
        batch(500);
    ASSERT_EQ(finished.size(), 10000u);
    for (const Finished &f : finished)
        ASSERT_EQ(f.result, 20);
    EXPECT_EQ(invocationsAlive(), 0u);
    const std::vector<uint32_t> after = counts();
    for (uint16_t t = 0; t < 255; t++)
        EXPECT_EQ(after[t], before[t]) << "records of type " << t;
    const size_t memoryAfter = memoryInUse();
    EXPECT_LT(memoryAfter, memoryBefore + 4 * 1024 * 1024) << memoryBefore << " -> " << memoryAfter;
    const size_t residentAfter = residentBytes();
    EXPECT_LT(residentAfter, residentBefore + 64 * 1024 * 1024) << residentBefore << " -> " << residentAfter;
}

}  // namespace
