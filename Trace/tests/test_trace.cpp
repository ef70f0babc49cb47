// The trace library through its interface; no trace variable is set here.
#include <gtest/gtest.h>

#include <stdarg.h>
#include <stdio.h>

#include <string>
#include <vector>

#include "zq_program.h"
#include "zq_trace.h"
#include "zq_trace_capture.h"

namespace {

// Initialises the library once for the suite and then puts printer, format, newline switch and
// patterns back before each test, since all of them are process-wide state that the previous test
// may have changed.
class Trace : public testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_EQ(ZQ_Trace_Initialize(), 0);
        // Must follow the initialisation, which puts the default printer back.
        ZQ_Trace_PrinterSet(zqTraceCapture);
    }
    void SetUp() override {
        ZQ_Trace_PrinterSet(zqTraceCapture);
        ASSERT_EQ(ZQ_Trace_FormatSet(nullptr), 0);
        ZQ_Trace_NewlineSet(1);
        // Clearing a pattern prints a "trace suppressed" line, so the captured text is emptied
        // only after this loop.
        for (int s = 0; s < 3; ++s) ZQ_Trace_PatternSet(s, nullptr);
        zqTraceTake();
    }
};

void silent_point(int *evaluated) {
    // The increment in the argument counts how often the message is really formatted.
    ZQ_TRACE_FAIL("Engine:Run", "failed %d", ++*evaluated);
}

TEST_F(Trace, WithoutPatternsEveryPointIsSilent) {
    int evaluated = 0;
    silent_point(&evaluated);
    silent_point(&evaluated);
    EXPECT_EQ(zqTraceTake(), "");
    // The first call formats (the point is not known yet); later calls test
    // the flag only.
    EXPECT_EQ(evaluated, 1);
    // Neither 0 nor 1, so a point missing from the list would show.
    int disabled = -1;
    ZQ_Trace_Points(&disabled, [](void *ctx, int d, const char *, const char *subsys,
                                  const char *, int, const char *) {
        if (std::string(subsys) == "Engine:Run") *static_cast<int *>(ctx) = d;
    });
    EXPECT_EQ(disabled, 1);
}

// Three points with one subsystem and different severities, so that a pattern on the subsystem
// shows the effect of severity alone.
void info_point() { ZQ_TRACE_INFO("Engine:Queue", "info"); }
void warn_point() { ZQ_TRACE_WARN("Engine:Queue", "warn"); }
void fail_point() { ZQ_TRACE_FAIL("Engine:Queue", "fail"); }
void emit_all() {
    info_point();
    warn_point();
    fail_point();
}

// A pattern set for severity s switches on points of severity s and higher: with s = 1 the info
// point tests only the empty pattern 0 and stays off, while the warn and fail points reach pattern
// 1.
TEST_F(Trace, SeverityPatternsSelectTheirSeverityAndAbove) {
    struct Case {
        int severity;
        const char *expected;
    } cases[] = {
        {0, "I Engine:Queue info\nW Engine:Queue warn\nF Engine:Queue fail\n"},
        {1, "W Engine:Queue warn\nF Engine:Queue fail\n"},
        {2, "F Engine:Queue fail\n"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.severity);
        for (int s = 0; s < 3; ++s) ZQ_Trace_PatternSet(s, nullptr);
        ASSERT_EQ(ZQ_Trace_PatternSet(c.severity, "Queue"), 0);
        zqTraceTake();
        emit_all();
        EXPECT_EQ(zqTraceTake(), c.expected);
    }
    // Points found silent come back when a pattern selects them later.
    for (int s = 0; s < 3; ++s) ZQ_Trace_PatternSet(s, nullptr);
    zqTraceTake();
    emit_all();
    EXPECT_EQ(zqTraceTake(), "");
    // The three points are already registered and off; setting the pattern evaluates them again,
    // so the fail point needs no new registration.
    ZQ_Trace_PatternSet(2, "Engine:Q");
    zqTraceTake();
    emit_all();
    EXPECT_EQ(zqTraceTake(), "F Engine:Queue fail\n");
}

TEST_F(Trace, PatternMessagesAndErrors) {
    EXPECT_EQ(ZQ_Trace_PatternSet(1, "Eng.ne"), 0);
    EXPECT_EQ(zqTraceTake(), "WARN trace pattern: Eng.ne\n");
    char pattern[ZQ_TRACE_PATTERN_MAX + 1];
    ASSERT_EQ(ZQ_Trace_PatternGet(1, pattern), 0);
    EXPECT_STREQ(pattern, "Eng.ne");

    EXPECT_EQ(ZQ_Trace_PatternSet(1, "(open"), -1);
    // rfind with position 0 tests for a prefix; the rest is the regexp library's own wording.
    EXPECT_EQ(zqTraceTake().rfind("Bad TRACEWARN value: (open, ", 0), 0u);
    ASSERT_EQ(ZQ_Trace_PatternGet(1, pattern), 0);
    EXPECT_STREQ(pattern, ""); // a rejected pattern leaves none

    EXPECT_EQ(ZQ_Trace_PatternSet(0, std::string(257, 'a').c_str()), -1);
    EXPECT_EQ(ZQ_Trace_PatternSet(0, std::string(256, 'a').c_str()), 0);
    EXPECT_EQ(ZQ_Trace_PatternSet(3, "x"), -1);
    EXPECT_EQ(ZQ_Trace_PatternSet(-1, "x"), -1);
    EXPECT_EQ(ZQ_Trace_PatternGet(3, pattern), -1);
}

int format_line;
// Both statements stand on one line so that __LINE__ equals the line stored for the point; keep
// them together.
void format_point() { format_line = __LINE__; ZQ_TRACE_WARN("Fmt", "value %d", 42); }

TEST_F(Trace, FormatTokens) {
    ZQ_Trace_PatternSet(0, "Fmt");
    ZQ_Trace_ProcessIdSet("proc7");
    // #n and #p both print the process id, hence proc7 twice in the expected line.
    ASSERT_EQ(ZQ_Trace_FormatSet("[#c|#s|#m|#f|#n|#p|#h]"), 0);
    zqTraceTake();
    format_point();
    std::string expected = "[W|Fmt|value 42|test_trace.cpp(" + std::to_string(format_line) +
                           ")|proc7|proc7|" + ZQ_Program_Machine() + "]\n";
    EXPECT_EQ(zqTraceTake(), expected);

    // The pattern sees the line of the format in force.
    ASSERT_EQ(ZQ_Trace_FormatSet("#d #t"), 0);
    // The line now holds only date and time, so the pattern Fmt no longer matches and setting the
    // format has turned the point off.
    format_point();
    EXPECT_EQ(zqTraceTake(), "");
    ZQ_Trace_PatternSet(0, ".");
    zqTraceTake();
    format_point();
    std::string out = zqTraceTake();
    int y, mo, d, h, mi, s;
    char end;
    // The %c takes the final newline: six numbers and one character make 7 conversions, and 8 + 1
    // + 8 + 1 bytes make the 18 below.
    EXPECT_EQ(sscanf(out.c_str(), "%2d/%2d/%2d %2d:%2d:%2d%c", &y, &mo, &d, &h, &mi, &s, &end), 7)
        << out;
    EXPECT_EQ(out.size(), 18u) << out;
    ZQ_Trace_ProcessIdSet(ZQ_Program_Invocation());
}

TEST_F(Trace, FormatBackslashHashStaysLiteral) {
    ZQ_Trace_PatternSet(0, "value");
    // The C literal is the text a\#c #m: the backslash keeps #c from being a token and is printed
    // itself.
    ASSERT_EQ(ZQ_Trace_FormatSet("a\\#c #m"), 0);
    zqTraceTake();
    format_point();
    EXPECT_EQ(zqTraceTake(), "a\\#c value 42\n");
}

TEST_F(Trace, FormatErrorsKeepThePreviousFormat) {
    ZQ_Trace_PatternSet(0, "value");
    ASSERT_EQ(ZQ_Trace_FormatSet("<#m>"), 0);
    zqTraceTake();
    // The cases are an unknown letter, a # with nothing after it, a text over 256 bytes, and 85
    // times "#cx", which is only 255 bytes but 170 tokens, so the token limit and not the length
    // limit rejects it.
    struct Case {
        std::string format;
        const char *message;
    } cases[] = {
        {"#c #x", "wrong trace format: #c #x\n"},
        {"trailing #", "wrong trace format: trailing #\n"},
        {std::string(257, 'a'), "TRACEFORMAT string too long\n"},
        {[] { std::string f; for (int i = 0; i < 85; ++i) f += "#cx"; return f; }(),
         "trace format string too long\n"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(ZQ_Trace_FormatSet(c.format.c_str()), -1);
        EXPECT_EQ(zqTraceTake(), c.message);
        EXPECT_STREQ(ZQ_Trace_FormatGet(), "<#m>");
    }
    format_point();
    EXPECT_EQ(zqTraceTake(), "<value 42>\n");

    // 128 tokens are allowed.
    std::string many;
    // Each "#cx" is a printer and a literal, so 64 of them give exactly 128 tokens.
    for (int i = 0; i < 64; ++i) many += "#cx";
    EXPECT_EQ(ZQ_Trace_FormatSet(many.c_str()), 0);
}

TEST_F(Trace, DefaultFormatWords) {
    ZQ_Trace_PatternSet(0, "Fmt");
    for (const char *f : {"<default>", "", static_cast<const char *>(nullptr)}) {
        ASSERT_EQ(ZQ_Trace_FormatSet("#m"), 0);
        ASSERT_EQ(ZQ_Trace_FormatSet(f), 0);
        // The getter returns what was given, not the format it stands for.
        if (f) EXPECT_STREQ(ZQ_Trace_FormatGet(), f);
        else EXPECT_EQ(ZQ_Trace_FormatGet(), nullptr);
        zqTraceTake();
        format_point();
        EXPECT_EQ(zqTraceTake(), "W Fmt value 42\n");
    }
}

void multiline_point() { ZQ_TRACE_INFO("Lines", "one\n   two\n\nthree"); }

TEST_F(Trace, NewlineSwitch) {
    ZQ_Trace_PatternSet(0, "one");
    ASSERT_EQ(ZQ_Trace_FormatSet("#m"), 0);
    zqTraceTake();
    multiline_point();
    EXPECT_EQ(zqTraceTake(), "one\n   two\n\nthree\n");
    // With the switch off a newline becomes a space and the spaces after it are dropped; the empty
    // line leaves two spaces because each newline gives its own.
    ZQ_Trace_NewlineSet(0);
    EXPECT_EQ(ZQ_Trace_NewlineGet(), 0);
    multiline_point();
    EXPECT_EQ(zqTraceTake(), "one two  three\n");
}

void long_point(const char *text) { ZQ_TRACE_INFO("Long", "%s", text); }

TEST_F(Trace, LongLinesAreCut) {
    ZQ_Trace_PatternSet(0, "^[^:]*$"); // every point without ':' in its line
    std::string msg(20000, 'm');
    zqTraceTake();
    long_point(msg.c_str());
    // "I Long " takes 7 bytes of the budget, the rest is filled from the message.
    std::string expected = "I Long " + std::string(ZQ_TRACE_LINE_MAX - 7, 'm') + "...\n";
    EXPECT_EQ(zqTraceTake(), expected);

    // A line that uses the budget exactly is marked as cut as well.
    ASSERT_EQ(ZQ_Trace_FormatSet("#m"), 0);
    zqTraceTake();
    long_point(std::string(ZQ_TRACE_LINE_MAX, 'x').c_str());
    EXPECT_EQ(zqTraceTake(), std::string(ZQ_TRACE_LINE_MAX, 'x') + "...\n");
    long_point(std::string(ZQ_TRACE_LINE_MAX - 1, 'y').c_str());
    EXPECT_EQ(zqTraceTake(), std::string(ZQ_TRACE_LINE_MAX - 1, 'y') + "\n");

    // The cut leaves no UTF-8 character in part: the last "\u00E9" would
    // have its second byte beyond the budget, the emoji three.
    for (const std::string tail : {"\xC3\xA9", "\xF0\x9F\xA6\x8A"}) {
        long_point((std::string(ZQ_TRACE_LINE_MAX - 1, 'z') + tail).c_str());
        EXPECT_EQ(zqTraceTake(), std::string(ZQ_TRACE_LINE_MAX - 1, 'z') + "...\n");
    }
}

// A trace line is UTF-8: UTF-8 text stays as it is (a character beyond the
// first plane too), a byte that is no part of a UTF-8 character (Latin-1,
// as earlier builds stored an address) is its Latin-1 character.
TEST_F(Trace, LinesAreUtf8) {
    ZQ_Trace_PatternSet(0, "^[^:]*$");
    ASSERT_EQ(ZQ_Trace_FormatSet("#m"), 0);
    zqTraceTake();
    // The lone bytes EB and FC become two bytes each; ED A0 80 would be a surrogate, so its three
    // bytes are converted one by one; the C3 at the end lacks its second byte. The literal is
    // split after \xFC because the c of "cher" would be read as another hex digit.
    long_point("zo\xEB@b\xFC" "cher \xC3\xA9 \xF0\x9F\xA6\x8A \xED\xA0\x80 \xC3");
    EXPECT_EQ(zqTraceTake(), "zo\xC3\xAB@b\xC3\xBC" "cher \xC3\xA9 \xF0\x9F\xA6\x8A \xC3\xAD\xC2\xA0\xC2\x80 \xC3\x83\n");
}

// The source order of the points is the reverse of the order in which the test calls them, so a
// list in call order would fail.
void order_point(int which) {
    if (which == 2) ZQ_TRACE_INFO("Order", "second");
    if (which == 1) ZQ_TRACE_INFO("Order", "first");
    if (which == 0) ZQ_TRACE_INFO("Order", "zeroth");
}

TEST_F(Trace, PointsListInOrder) {
    order_point(0);
    order_point(1);
    order_point(2);
    struct Seen {
        std::vector<int> lines;
        std::vector<std::string> texts;
        std::string file;
        int disabled = 0;
    } seen;
    EXPECT_EQ(ZQ_Trace_Points(&seen, [](void *ctx, int disabled, const char *sev,
                                        const char *subsys, const char *file, int line,
                                        const char *text) {
                  if (std::string(subsys) != "Order") return;
                  Seen *s = static_cast<Seen *>(ctx);
                  s->lines.push_back(line);
                  s->texts.push_back(text);
                  s->file = file;
                  s->disabled += disabled;
                  EXPECT_STREQ(sev, "INFO");
              }),
              0);
    ASSERT_EQ(seen.lines.size(), 3u);
    EXPECT_LT(seen.lines[0], seen.lines[1]);
    EXPECT_LT(seen.lines[1], seen.lines[2]);
    EXPECT_EQ(seen.texts, (std::vector<std::string>{"second", "first", "zeroth"}));
    EXPECT_EQ(seen.file, "test_trace.cpp");
    // No pattern is set in this test, so all three are off yet still listed.
    EXPECT_EQ(seen.disabled, 3);
}

TEST(TraceFormatting, SnprintfTerminatesAndReportsCuts) {
    char buf[10];
    EXPECT_EQ(ZQ_Trace_Snprintf(buf, sizeof buf, "%s", "012345678"), 9);
    EXPECT_STREQ(buf, "012345678");
    EXPECT_EQ(ZQ_Trace_Snprintf(buf, sizeof buf, "%s", "0123456789"), -1);
    EXPECT_STREQ(buf, "012345678");
    EXPECT_EQ(ZQ_Trace_Snprintf(buf, sizeof buf, "%d-%s", 42, "abcdefghijkl"), -1);
    EXPECT_STREQ(buf, "42-abcdef");
    EXPECT_EQ(ZQ_Trace_Snprintf(buf, 0, "x"), -1);
}

TEST(TracePrinter, SetAndRestoreDefault) {
    EXPECT_EQ(ZQ_Trace_PrinterSet(zqTraceCapture), 0);
    EXPECT_EQ(ZQ_Trace_PrinterGet(), zqTraceCapture);
    EXPECT_EQ(ZQ_Trace_PrinterSet(nullptr), 0);
    EXPECT_EQ(ZQ_Trace_PrinterGet(), default_printer);
}

// Last: the library ends and later starts over from the environment.
TEST(TraceFinish, EndsTheLibrary) {
    ZQ_Trace_Finish();
    char pattern[ZQ_TRACE_PATTERN_MAX + 1];
    // Finish clears the initialised flag, so getter and setters refuse.
    EXPECT_EQ(ZQ_Trace_PatternGet(0, pattern), -1);
    EXPECT_EQ(ZQ_Trace_PatternSet(0, "x"), -1);
    EXPECT_EQ(ZQ_Trace_FormatSet("#m"), -1);
    // Initialising again also puts the default printer back, so output would now go to stderr and
    // not to the capture printer.
    testing::internal::CaptureStderr();
    fail_point(); // re-initialised from the (empty) environment: silent
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

} // namespace
