// Environment: TRACEINFO=Engine TRACEWARN= TRACEFORMAT=<default>
#include <gtest/gtest.h>

#include <string>

#include "zq_trace.h"

namespace {

void info_point() { ZQ_TRACE_INFO("Engine:Run", "info %d", 1); }
void warn_point() { ZQ_TRACE_WARN("Engine:Run", "warn %d", 2); }
void fail_point() { ZQ_TRACE_FAIL("Engine:Run", "fail %d", 3); }
void by_format_point() { ZQ_TRACE_INFO("Net", "Engine says %d", 4); }
void by_argument_point() { ZQ_TRACE_INFO("Net", "value %s", "Engine"); }
void multiline_point() { ZQ_TRACE_INFO("Engine:Main", "a\n  b"); }

TEST(TraceEnvInfo, InfoPatternEnablesEverySeverity) {
    testing::internal::CaptureStderr();
    info_point();
    warn_point();
    fail_point();
    std::string err = testing::internal::GetCapturedStderr();
    // Initialisation prints first, by severity: TRACEWARN is set but empty and gives the
    // suppressed line, TRACEFAIL is unset and gives none. The warn and fail points are then on
    // through the info pattern.
    EXPECT_EQ(err,
              "INFO trace pattern: Engine\n"
              "WARN trace suppressed\n"
              "I Engine:Run info 1\n"
              "W Engine:Run warn 2\n"
              "F Engine:Run fail 3\n");
    // The word is kept as given although the default format is in use.
    EXPECT_STREQ(ZQ_Trace_FormatGet(), "<default>");
    char pattern[ZQ_TRACE_PATTERN_MAX + 1];
    ASSERT_EQ(ZQ_Trace_PatternGet(0, pattern), 0);
    EXPECT_STREQ(pattern, "Engine");
    ASSERT_EQ(ZQ_Trace_PatternGet(1, pattern), 0);
    EXPECT_STREQ(pattern, "");
}

// The points are judged by "I Net Engine says %d" and "I Net value %s", so only the first contains
// Engine.
TEST(TraceEnvInfo, PatternsSeeTheFormatNotTheArguments) {
    testing::internal::CaptureStderr();
    by_format_point();
    by_argument_point();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "I Net Engine says 4\n");
}

TEST(TraceEnvInfo, NewlinesStayWithoutTheVariable) {
    // TRACENEWLINE is unset here, which leaves the line break and the indent as written.
    EXPECT_EQ(ZQ_Trace_NewlineGet(), 1);
    testing::internal::CaptureStderr();
    multiline_point();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "I Engine:Main a\n  b\n");
}

} // namespace
