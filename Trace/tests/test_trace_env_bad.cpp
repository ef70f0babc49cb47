// Environment: TRACEINFO=(Engine
#include <gtest/gtest.h>

#include <string>

#include "zq_trace.h"

namespace {

void fail_point() { ZQ_TRACE_FAIL("Engine:Run", "fail"); }

TEST(TraceEnvBad, PatternThatDoesNotCompileLeavesTraceOff) {
    testing::internal::CaptureStderr();
    // A failed initialisation leaves the library uninitialised, so each call reads the environment
    // anew and reports the pattern again.
    fail_point();
    fail_point(); // tries again
    std::string err = testing::internal::GetCapturedStderr();
    // The regexp library's error text follows the comma and is left open.
    const std::string bad = "Bad TRACEINFO value: (Engine, ";
    size_t first = err.find(bad);
    ASSERT_NE(first, std::string::npos) << err;
    // Searching from one past the first hit demands the second message.
    EXPECT_NE(err.find(bad, first + 1), std::string::npos) << err;
    EXPECT_EQ(err.find("Engine:Run fail"), std::string::npos) << err;
    // Not initialised: the setters refuse.
    EXPECT_EQ(ZQ_Trace_PatternSet(0, "x"), -1);
    EXPECT_EQ(ZQ_Trace_FormatSet("#m"), -1);
    EXPECT_EQ(ZQ_Trace_Initialize(), -1);
}

} // namespace
