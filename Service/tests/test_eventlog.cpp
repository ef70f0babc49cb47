/*
 * Tests the event log: the message table, the rendering of a message with its inserted strings,
 * the choice of a syslog priority, and reporting through a log handle. Rendering runs over a table
 * of cases, while the report test puts a collecting function in place of the real output and
 * checks what arrives there. That sink is set apart from any log handle, so the test that sets it
 * must also take it out.
 */
#include <errno.h>
#include <syslog.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "zq_eventlog.h"
#include "zq_messages.h"

namespace {

// Holds copies of the strings, so the entries can be checked after the report call has returned
// and the log is closed.
struct Report {
    int priority;
    std::string source;
    std::string text;
};

void Collect(void *context, int priority, const char *source, const char *text)
{
    static_cast<std::vector<Report> *>(context)->push_back(Report{priority, source, text});
}

TEST(MessageTable, HoldsTheEventTexts)
{
    EXPECT_STREQ("Subsystem %1, event %2: %3.\r\n", ZQ_Msg_Text(0x40000001));
    EXPECT_STREQ("Started\r\n", ZQ_Msg_Text(0x40000005));
    EXPECT_STREQ("Stopped\r\n", ZQ_Msg_Text(0x40000006));
    EXPECT_STREQ("Subsystem %1, event %2: %3.\r\n", ZQ_Msg_Text(0x80000002));
    EXPECT_STREQ("Subsystem %1, event %2: %3.\r\n", ZQ_Msg_Text(0xC0000003));
    EXPECT_STREQ("Subsystem %1, event %2: %3.\r\n", ZQ_Msg_Text(0xC0000004));
    // These ids lie beside the valid ones or pair a valid low part with another severity, such as
    // 0x80000001 beside 0x40000001; the whole id has to match.
    for (uint32_t id : {0u, 0x40000002u, 0x40000004u, 0x40000007u, 0x80000001u, 0xC0000005u})
        EXPECT_EQ(nullptr, ZQ_Msg_Text(id)) << std::hex << id;
}

struct FormatCase {
    uint32_t id;
    std::vector<const char *> strings;
    const char *text;
    int priority;
};

class EventLogFormatTest : public ::testing::TestWithParam<FormatCase> {};

TEST_P(EventLogFormatTest, RendersTheTableText)
{
    const FormatCase &c = GetParam();
    char buff[256];
    EXPECT_EQ(0, ZQ_OS_EventLogFormat(c.id, static_cast<uint16_t>(c.strings.size()), c.strings.data(), buff,
                                      sizeof buff));
    EXPECT_STREQ(c.text, buff);
    // The type passed is an error in every case, so a result such as LOG_INFO shows that an id
    // with a text sets the priority itself. Only id 0 falls back on the type.
    EXPECT_EQ(c.priority, ZQ_OS_EventLogPriority(ZQ_EVENTLOG_ERROR_TYPE, c.id));
}

// The line end of the table text is dropped, surplus strings are ignored, and "50%% done" comes
// out unchanged because inserted strings are not expanded again.
INSTANTIATE_TEST_SUITE_P(
    Cases, EventLogFormatTest,
    ::testing::Values(
        FormatCase{0x40000001, {"Engine:TCP", "ListenFailed", "port 8080 in use"},
                   "Subsystem Engine:TCP, event ListenFailed: port 8080 in use.", LOG_INFO},
        FormatCase{0x80000002, {"Process", "Shutdown", "50%% done"}, "Subsystem Process, event Shutdown: 50%% done.",
                   LOG_WARNING},
        FormatCase{0xC0000003, {"M", "L", "t"}, "Subsystem M, event L: t.", LOG_ERR},
        FormatCase{0xC0000004, {"M", "L", "t"}, "Subsystem M, event L: t.", LOG_CRIT},
        FormatCase{0x40000005, {}, "Started", LOG_INFO},
        FormatCase{0x40000006, {"ignored"}, "Stopped", LOG_INFO},
        /* Missing and NULL strings are empty. */
        FormatCase{0x40000001, {"M", nullptr}, "Subsystem M, event : .", LOG_INFO},
        /* An id without a text: its strings; the priority from the type. */
        FormatCase{0, {"config", "file missing"}, "config file missing", LOG_ERR}));

TEST(EventLogFormat, CutsLongTextsAndSaysSo)
{
    const char *strings[] = {"Module", "Label", "a long message"};
    // Room for 19 characters and the terminator, so the text ends after the "e" of "event".
    char buff[20];
    EXPECT_EQ(ERANGE, ZQ_OS_EventLogFormat(0x40000001, 3, strings, buff, sizeof buff));
    EXPECT_STREQ("Subsystem Module, e", buff);
    /* A cut keeps whole characters of a UTF-8 text. */
    const char *names[] = {"Module", "Label", "x\xC3\xA4"};
    char room[33];
    EXPECT_EQ(ERANGE, ZQ_OS_EventLogFormat(0x40000001, 3, names, room, sizeof room));
    EXPECT_STREQ("Subsystem Module, event Label: x", room);
    // A null array is refused when the count says 3, and a buffer of size 0 is refused even when
    // there is nothing to insert.
    EXPECT_EQ(EINVAL, ZQ_OS_EventLogFormat(0x40000001, 3, nullptr, buff, sizeof buff));
    EXPECT_EQ(EINVAL, ZQ_OS_EventLogFormat(0x40000001, 0, nullptr, buff, 0));
}

TEST(EventLogPriority, ByTypeForIdsWithoutText)
{
    EXPECT_EQ(LOG_WARNING, ZQ_OS_EventLogPriority(ZQ_EVENTLOG_WARNING_TYPE, 0));
    EXPECT_EQ(LOG_INFO, ZQ_OS_EventLogPriority(ZQ_EVENTLOG_INFORMATION_TYPE, 0));
    // Id 7 has no text in the table either, so the type decides here as it does for id 0.
    EXPECT_EQ(LOG_INFO, ZQ_OS_EventLogPriority(ZQ_EVENTLOG_SUCCESS, 7));
}

TEST(EventLogReport, GoesToTheInjectedSinkUnderItsSource)
{
    std::vector<Report> reports;
    ZQ_OS_EventLogSinkSet(Collect, &reports);
    ZQ_OS_EventLog *log = nullptr;
    ASSERT_EQ(0, ZQ_OS_EventLogOpen("QVL", &log));
    const char *strings[] = {"Engine:Main", "ConfigMissing", "no qvl.cfg"};
    EXPECT_EQ(0, ZQ_OS_EventLogReport(log, ZQ_EVENTLOG_ERROR_TYPE, 0xC0000004, 3, strings));
    EXPECT_EQ(0, ZQ_OS_EventLogReport(log, ZQ_EVENTLOG_INFORMATION_TYPE, 0x40000005, 0, nullptr));
    /* A text beyond the limit still goes out, cut. */
    std::string big(ZQ_EVENTLOG_TEXT_MAX * 2, 'x');
    const char *one[] = {big.c_str()};
    EXPECT_EQ(0, ZQ_OS_EventLogReport(log, ZQ_EVENTLOG_WARNING_TYPE, 0, 1, one));
    // Neither refused call may reach the sink, which is why five reports leave just three entries.
    EXPECT_EQ(EINVAL, ZQ_OS_EventLogReport(log, ZQ_EVENTLOG_ERROR_TYPE, 0xC0000004, 2, nullptr));
    EXPECT_EQ(EINVAL, ZQ_OS_EventLogReport(nullptr, ZQ_EVENTLOG_ERROR_TYPE, 0xC0000004, 0, nullptr));
    ZQ_OS_EventLogClose(log);
    // The sink is taken out before the ASSERT below, which could leave the test while the sink
    // still pointed at a vector about to be destroyed.
    ZQ_OS_EventLogSinkSet(nullptr, nullptr);

    ASSERT_EQ(3u, reports.size());
    EXPECT_EQ(LOG_CRIT, reports[0].priority);
    EXPECT_EQ("QVL", reports[0].source);
    EXPECT_EQ("Subsystem Engine:Main, event ConfigMissing: no qvl.cfg.", reports[0].text);
    EXPECT_EQ(LOG_INFO, reports[1].priority);
    EXPECT_EQ("Started", reports[1].text);
    EXPECT_EQ(LOG_WARNING, reports[2].priority);
    // The text was twice the limit; the part sent is exactly as long as the limit.
    EXPECT_EQ(static_cast<size_t>(ZQ_EVENTLOG_TEXT_MAX), reports[2].text.size());
}

TEST(EventLogOpen, RefusesBadSources)
{
    // Starts as a non-null value so that the check after the refusal can see the pointer being
    // cleared.
    ZQ_OS_EventLog *log = reinterpret_cast<ZQ_OS_EventLog *>(1);
    EXPECT_EQ(EINVAL, ZQ_OS_EventLogOpen("", &log));
    EXPECT_EQ(nullptr, log);
    EXPECT_EQ(EINVAL, ZQ_OS_EventLogOpen(nullptr, &log));
    EXPECT_EQ(EINVAL, ZQ_OS_EventLogOpen(std::string(256, 'Q').c_str(), &log));
    ZQ_OS_EventLogClose(nullptr);
}

}  // namespace
