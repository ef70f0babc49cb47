// Environment: TRACEFAIL=Engine TRACEFORMAT=#x TRACENEWLINE=no
#include <gtest/gtest.h>

#include <string>

#include "zq_trace.h"

namespace {

void info_point() { ZQ_TRACE_INFO("Engine:Run", "info %d", 1); }
void warn_point() { ZQ_TRACE_WARN("Engine:Run", "warn %d", 2); }
void fail_point() { ZQ_TRACE_FAIL("Engine:Run", "fail %d", 3); }
// Its line for matching is "F Net fail %s", which does not contain Engine.
void other_fail_point() { ZQ_TRACE_FAIL("Net", "fail %s", "Engine"); }
void multiline_point() { ZQ_TRACE_FAIL("Engine:Main", "first\n    second\nthird"); }

TEST(TraceEnvFail, RejectedFormatFallsBackToDefault) {
    testing::internal::CaptureStderr();
    fail_point(); // the first output reads the environment
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("FAIL trace pattern: Engine\n"), std::string::npos) << err;
    EXPECT_NE(err.find("wrong trace format: #x\n"), std::string::npos) << err;
    EXPECT_NE(err.find("F Engine:Run fail 3\n"), std::string::npos) << err;
    // The fallback sets the default text explicitly, so the getter returns it and not the rejected
    // #x.
    EXPECT_STREQ(ZQ_Trace_FormatGet(), "#c #s #m");
}

// Relies on the test above having run: the messages of initialisation are already out, so only the
// trace line is left to capture.
TEST(TraceEnvFail, OnlyFailurePointsOfTheSubsystem) {
    testing::internal::CaptureStderr();
    info_point();
    warn_point();
    fail_point();
    other_fail_point(); // the argument is not part of the selection
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "F Engine:Run fail 3\n");
}

TEST(TraceEnvFail, NewlinesBecomeSpaces) {
    // "no" does not begin with one of T, t, Y, y or 1, so the switch is off.
    EXPECT_EQ(ZQ_Trace_NewlineGet(), 0);
    testing::internal::CaptureStderr();
    multiline_point();
    std::string err = testing::internal::GetCapturedStderr();
    // The indent after the first newline is swallowed, leaving one space.
    EXPECT_EQ(err, "F Engine:Main first second third\n");
}

} // namespace
