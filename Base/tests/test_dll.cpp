/*
 * Checks loading a shared library, looking up a function in it and unloading it, and how failures
 * are reported. The first test calls a function it has looked up, using the C library as one that
 * is there on Linux with glibc. The second loads missing files and checks both ways to learn the
 * reason: the trace and the kept error text.
 */
#include <gtest/gtest.h>

#include <string.h>

#include <string>

#include "zq_dll.h"
#include "zq_status.h"
#include "zq_trace.h"
#include "zq_trace_capture.h"

namespace {

TEST(Dll, LoadBindUnload) {
    ZQ_Dll_Handle lib = nullptr;
    ASSERT_EQ(ZQ_Dll_LoadLibrary("libc.so.6", &lib), ZQ_RSNoError);
    void *proc = nullptr;
    ASSERT_EQ(ZQ_Dll_ProcAddress(lib, "strlen", &proc), ZQ_RSNoError);
    // The lookup gives an untyped pointer; the cast must match the real signature of strlen.
    auto len = reinterpret_cast<size_t (*)(const char *)>(proc);
    EXPECT_EQ(len("four"), 4u);
    EXPECT_EQ(ZQ_Dll_ProcAddress(lib, "no_such_function_here", &proc), ZQ_RSBadEntryPoint);
    EXPECT_EQ(ZQ_Dll_UnloadLibrary(lib), ZQ_RSNoError);
}

TEST(Dll, Failures) {
    ASSERT_EQ(ZQ_Trace_Initialize(), 0);
    ZQ_Trace_PrinterSet(zqTraceCapture);
    ASSERT_EQ(ZQ_Trace_PatternSet(ZQ_TRACE_SEV_WARN, "Dll"), 0);
    // Drops what was captured so far, so the text taken next comes from the failed load.
    zqTraceTake();
    ZQ_Dll_Handle lib = nullptr;
    EXPECT_EQ(ZQ_Dll_LoadLibrary("/nonexistent/zq_missing_mod.so", &lib), ZQ_RSBadLibrary);
    EXPECT_EQ(lib, nullptr);
    const std::string traced = zqTraceTake();
    // The loader's own reason is in the warning.
    EXPECT_EQ(traced.rfind("W Dll LoadLibrary: loading /nonexistent/zq_missing_mod.so failed (", 0), 0u)
        << traced;
    EXPECT_NE(traced.find("No such file"), std::string::npos) << traced;
    // And kept for the caller, tracing or not.
    ZQ_Trace_PatternSet(ZQ_TRACE_SEV_WARN, nullptr);
    // Uses another file name, so an error text left over from the first failure would not pass.
    EXPECT_EQ(ZQ_Dll_LoadLibrary("/nonexistent/zq_other_mod.so", &lib), ZQ_RSBadLibrary);
    EXPECT_EQ(std::string(ZQ_Dll_ErrorText()).rfind("/nonexistent/zq_other_mod.so: ", 0), 0u) << ZQ_Dll_ErrorText();
    EXPECT_NE(std::string(ZQ_Dll_ErrorText()).find("No such file"), std::string::npos);
    EXPECT_EQ(ZQ_Dll_LoadLibrary(nullptr, &lib), ZQ_RSInvalidParameter);
    EXPECT_EQ(ZQ_Dll_UnloadLibrary(nullptr), ZQ_RSInvalidParameter);
}

} // namespace
