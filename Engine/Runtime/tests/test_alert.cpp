/* Alerts: levels, formatting, entries, sinks, handlers, incidents and the
 * format file. */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <signal.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <expat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zq_alert.h"
#include "zq_eventlog.h"
#include "zq_facade.h"
#include "zq_mem.h"
#include "zq_res.h"
#include "zq_status.h"
#include "zq_text.h"
#include "alert_internal.h"
#include "facade_internal.h"

using ::testing::HasSubstr;
using ::testing::Not;

namespace {

// A null pointer becomes an empty string, so callers can compare the result without a check of
// their own.
std::string utf8(const ZQ_WCHAR *w)
{
    return w != nullptr ? ZQ_WChar_ToUtf8String(w) : "";
}


// Reads in binary, so byte counts match the file on disk. A file that cannot be opened yields an
// empty string and no error. A test that expects some text then fails at its own check.
std::string readFile(const std::string &name)
{
    std::ifstream f(name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Replaces what the file held. The stream is closed on return, so the text is on disk before a
// following start() reads it.
void writeFile(const std::string &name, const std::string &text)
{
    std::ofstream f(name, std::ios::binary);
    f << text;
}

// One handler call, copied into strings of its own. The tests look at it after the raise has
// returned, when the alert and its parameters may be gone.
struct Seen {
    std::string module;
    uint32_t id;
    int32_t level;
    std::vector<std::string> params;
    std::string handler;
};
// Shared by the three handlers and filled in call order, so an index tells which handler ran
// first. SetUp empties it.
std::vector<Seen> seen;
// Switches for record(). lockNext works once, as record() clears it; lockAndUnlock stays on for
// each call until the next SetUp.
bool lockNext = false;
bool lockAndUnlock = false;
// The alert that record() left locked for lockNext. Whoever set lockNext has to unlock it, or the
// component cannot be stopped.
ZQ_Res_Handle lockedAlert{0, 0};

// The common body of the handlers, run while the alert is being delivered. It notes the call
// first, then tries the locks. The balanced pair comes before the lock that is kept: in the other
// order the first unlock would find that lock and succeed.
void record(const char *name, ZQ_Res_Handle alert, const char *module, uint32_t id, int32_t level,
            uint32_t paramCount, const ZQ_WCHAR *const *params)
{
    Seen s{module, id, level, {}, name};
    for (uint32_t i = 0; i < paramCount; i++)
        s.params.push_back(utf8(params[i]));
    seen.push_back(s);
    if (lockAndUnlock) {
        // The handler has taken no lock yet, so there is nothing for it to give back. The hold
        // that keeps the alert alive during delivery must not be released from here.
        EXPECT_EQ(ZQ_Engine_AlertUnlock(alert), ZQ_RSNotLocked);
        EXPECT_EQ(ZQ_Engine_AlertLock(alert), ZQ_RSNoError);
        EXPECT_EQ(ZQ_Engine_AlertUnlock(alert), ZQ_RSNoError);
    }
    if (lockNext) {
        // Cleared before locking, so with several handlers one lock is taken and not one for each.
        lockNext = false;
        EXPECT_EQ(ZQ_Engine_AlertLock(alert), ZQ_RSNoError);
        lockedAlert = alert;
    }
}

// The handler signature carries no tag, so the tests need one function for each name they want to
// tell apart. The arguments left unnamed are not recorded.
void handler1(ZQ_Res_Handle alert, ZQ_Time, const char *module, const char *, uint32_t, uint32_t id, int32_t level,
              uint32_t paramCount, const ZQ_WCHAR *const *params)
{
    record("h1", alert, module, id, level, paramCount, params);
}

void handler2(ZQ_Res_Handle alert, ZQ_Time, const char *module, const char *, uint32_t, uint32_t id, int32_t level,
              uint32_t paramCount, const ZQ_WCHAR *const *params)
{
    record("h2", alert, module, id, level, paramCount, params);
}

void handler3(ZQ_Res_Handle alert, ZQ_Time, const char *module, const char *, uint32_t, uint32_t id, int32_t level,
              uint32_t paramCount, const ZQ_WCHAR *const *params)
{
    record("h3", alert, module, id, level, paramCount, params);
}

// One line that would have gone to the system log, with the priority it was given.
struct Event {
    int priority;
    std::string text;
};
std::vector<Event> events;

// Takes the place of the system log while a test runs; SetUp installs it and TearDown takes it out
// again. The text is copied, as the tests read it later.
void eventSink(void *, int priority, const char *, const char *text)
{
    events.push_back({priority, text});
}

// One incident as handed to the journal. fileIncident() fills it by position, so the order of the
// fields must match its brace list.
struct Filed {
    std::string user, type, address, subject;
    uint32_t eventType;
    int32_t level;
};
std::vector<Filed> filed;

// Stands in for the journal. It reports success each time, so no test here covers a filing that
// fails.
ZQ_RS fileIncident(const ZQ_WCHAR *user, const char *accountType, const char *address, uint32_t type,
                   int32_t level, const ZQ_Time *, const ZQ_WCHAR *subject)
{
    filed.push_back({utf8(user), accountType, address, utf8(subject), type, level});
    return ZQ_RSNoError;
}

// Gives each test a directory of its own, a running configuration and recording sinks, but leaves
// the alert component stopped. A test first sets its options or writes a format file, then calls
// start(), raises alerts and reads seen, events, filed or the log.
class AlertTest : public ::testing::Test {
protected:
    std::string dir;
    // Handlers still to be removed. The component refuses to stop while one is registered, so
    // TearDown and stopAndReadLog() go through this list first.
    std::vector<ZQ_Res_Handle> handlers;

    // For handlers that live until the end of the test. A test that removes its handler itself
    // registers it directly, so that it is not removed a second time. A failed assertion leaves
    // this function, not the calling test.
    void addHandler(const char *name, int32_t level, ZQ_Engine_AlertHandlerFunc f)
    {
        ZQ_Res_Handle h;
        ASSERT_EQ(ZQ_Engine_AlertHandlerAdd(name, level, f, &h), ZQ_RSNoError);
        handlers.push_back(h);
    }

    // The sinks are in place before anything can report, and the configuration runs before its
    // values are set. Both paths point into the fresh directory, so no test finds a log or a
    // format file of another.
    void SetUp() override
    {
        // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/zq_alert_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        seen.clear();
        events.clear();
        filed.clear();
        lockNext = false;
        lockAndUnlock = false;
        ZQ_OS_EventLogSinkSet(eventSink, nullptr);
        _ZQ_Engine_IncidentFileSet(fileIncident);
        ASSERT_EQ(_ZQ_Engine_ConfigLibStart((dir + "/qvl.cfg").c_str()), ZQ_RSNoError);
        ZQ_Engine_ConfigSetString("/engine/alerts/log_file_directory", (dir + "/logs").c_str());
        ZQ_Engine_ConfigSetString("/engine/alerts/log_format_file", (dir + "/qvl.fmt").c_str());
    }
    // Undoes SetUp in reverse: handlers, alerts, configuration, then the two hooks. The hooks go
    // last so that a report made while stopping still lands in the recorders. The directory goes
    // once nothing writes to it.
    void TearDown() override
    {
        for (ZQ_Res_Handle h : handlers)
            ZQ_Engine_AlertHandlerRemove(h);
        EXPECT_EQ(_ZQ_Engine_AlertLibStop(), ZQ_RSNoError);
        EXPECT_EQ(_ZQ_Engine_ConfigLibStop(), ZQ_RSNoError);
        _ZQ_Engine_IncidentFileSet(nullptr);
        ZQ_OS_EventLogSinkSet(nullptr, nullptr);
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    // Not part of SetUp, because the format file is read at the start and the sinks are chosen
    // there.
    void start() { ASSERT_EQ(_ZQ_Engine_AlertLibStart(nullptr), ZQ_RSNoError); }

    /* The text of the one log file, read after the component stopped. */
    std::string logFileName()
    {
        std::string found;
        DIR *d = opendir((dir + "/logs").c_str());
        if (!d)
            return found;
        // Skips "." and "..". With more than one file the last one listed would win, so callers
        // rely on there being one. With no directory or no file the result is empty.
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.')
                found = dir + "/logs/" + e->d_name;
        closedir(d);
        return found;
    }
    // The handlers are removed first, or the stop would return ZQ_RSInUse. Clearing the list keeps
    // TearDown from removing the same handles again.
    std::string stopAndReadLog()
    {
        for (ZQ_Res_Handle h : handlers)
            ZQ_Engine_AlertHandlerRemove(h);
        handlers.clear();
        EXPECT_EQ(_ZQ_Engine_AlertLibStop(), ZQ_RSNoError);
        return readFile(logFileName());
    }
};

// Raises an alert with two text parameters from a fixed source position. Most callers use id 12,
// whose text is "module %1 failed to load; %2", so a and b can be found again in the log.
ZQ_RS raise2(int32_t level, uint32_t id, const char *a, const char *b)
{
    return ZQ_Engine_Alert(level, "here.cpp", 7,
                           ZQ_Engine_AlertParamsFunc("Test", id, ZQ_Engine_AlertParamString(a),
                                                     ZQ_Engine_AlertParamString(b)));
}

TEST_F(AlertTest, LevelFiltersSinksAndHandlers)
{
    start();
    addHandler("one", 1, handler1);
    // A handler's level is the lowest it is called for. The warning, level 2, reaches the handlers
    // at 1 and 2 but not the one at 3; the info alert reaches none of them.
    addHandler("two", 2, handler2);
    addHandler("three", 3, handler3);

    EXPECT_EQ(raise2(ZQ_ALERT_INFO, 12, "info.so", "quiet"), ZQ_RSNoError);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(raise2(ZQ_ALERT_WARNING, 12, "warn.so", "loud"), ZQ_RSNoError);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].handler, "h1"); /* registration order */
    EXPECT_EQ(seen[1].handler, "h2");
    EXPECT_EQ(seen[0].params, (std::vector<std::string>{"warn.so", "loud"}));

    std::string log = stopAndReadLog();
    EXPECT_THAT(log, Not(HasSubstr("info.so")));
    EXPECT_THAT(log, HasSubstr("type=\"warning\""));
    EXPECT_THAT(log, HasSubstr("module=\"Test\" id=\"ModuleLoadFailed\">module warn.so failed to load; loud</entry>"));
    /* Stopped already: TearDown's stop returns at once. */
}

TEST_F(AlertTest, HandlerRemovedAndBadNames)
{
    start();
    ZQ_Res_Handle h;
    EXPECT_EQ(ZQ_Engine_AlertHandlerAdd(nullptr, 1, handler1, &h), ZQ_RSInvalidParameter);
    // The longest name accepted has 127 characters: 128 is refused and 127 on the next line is
    // taken.
    EXPECT_EQ(ZQ_Engine_AlertHandlerAdd(std::string(128, 'n').c_str(), 1, handler1, &h), ZQ_RSInvalidParameter);
    ASSERT_EQ(ZQ_Engine_AlertHandlerAdd(std::string(127, 'n').c_str(), 1, handler1, &h), ZQ_RSNoError);
    /* A handler that is still registered keeps the component from stopping. */
    EXPECT_EQ(_ZQ_Engine_AlertLibStop(), ZQ_RSInUse);
    EXPECT_EQ(ZQ_Engine_AlertHandlerRemove(h), ZQ_RSNoError);
    // The handle is dead after the first removal. Which error comes back is left open.
    EXPECT_NE(ZQ_Engine_AlertHandlerRemove(h), ZQ_RSNoError);
    raise2(ZQ_ALERT_FATAL, 12, "a", "b");
    EXPECT_TRUE(seen.empty());
}

TEST_F(AlertTest, FormatPlaceholders)
{
    // Written before start(), which reads it. Row 503 gathers the odd uses of the percent sign,
    // 504 a two-byte character and an entity, 505 a character that takes two UTF-16 units.
    writeFile(dir + "/qvl.fmt", "<?xml version='1.0' encoding='UTF-8' ?>\n<formats>\n"
                                "<alert id='503'>50%% %x %3 [%1|%2] %</alert>\n"
                                "<alert id='504'>caf\xC3\xA9 &amp; more</alert>\n"
                                "<alert id='505'>Party \xF0\x9F\x8E\x89 %1</alert>\n</formats>\n");
    start();
    std::u16string p1 = u"one", p2 = u"two";
    const ZQ_WCHAR *params[2] = {p1.c_str(), p2.c_str()};
    ZQ_WCHAR buff[64];
    ASSERT_EQ(ZQ_Engine_AlertFormat(503, 2, params, 64, buff), ZQ_RSNoError);
    // "%%" gives one percent sign; "%x" names no parameter and stays as it is; "%3" asks for a
    // third parameter where two were passed and becomes "<unknown>"; the single "%" at the end
    // stays.
    EXPECT_EQ(utf8(buff), "50% %x <unknown> [one|two] %");
    ASSERT_EQ(ZQ_Engine_AlertFormat(504, 0, nullptr, 64, buff), ZQ_RSNoError);
    EXPECT_EQ(std::u16string(buff), u"caf\u00e9 & more");

    /* Plain text is cut; a parameter that does not fit is an overflow. */
    ASSERT_EQ(ZQ_Engine_AlertFormat(504, 0, nullptr, 5, buff), ZQ_RSNoError);
    // The size counts the terminator: 5 units hold the four of the word and the closing zero.
    EXPECT_EQ(std::u16string(buff), u"caf\u00e9");
    // "50% %x <unknown>" alone is 16 units, so a buffer of 16 has no room left for its terminator,
    // let alone for "one".
    EXPECT_EQ(ZQ_Engine_AlertFormat(503, 2, params, 16, buff), ZQ_RSBufferOverflow);
    /* Characters beyond the first plane, in the format and in a
     * parameter; a cut never splits their surrogate pair. */
    std::u16string wide = u"\U00020000";
    const ZQ_WCHAR *wideParam[1] = {wide.c_str()};
    ASSERT_EQ(ZQ_Engine_AlertFormat(505, 1, wideParam, 64, buff), ZQ_RSNoError);
    EXPECT_EQ(std::u16string(buff), u"Party \U0001F389 \U00020000");
    ASSERT_EQ(ZQ_Engine_AlertFormat(505, 1, wideParam, 8, buff), ZQ_RSNoError);
    // "Party " takes 6 of the 8 units. The emoji needs 2 and the terminator 1, which makes 9, so
    // the pair is left out whole. The call still succeeds, as the cut falls in plain text, ahead
    // of %1.
    EXPECT_EQ(std::u16string(buff), u"Party ");
    EXPECT_EQ(ZQ_Engine_AlertFormat(77777, 0, nullptr, 64, buff), ZQ_RSNotFound);
    // Id 0 marks the end of the label table, so it must not be found as a row.
    EXPECT_EQ(ZQ_Engine_AlertFormat(0, 0, nullptr, 64, buff), ZQ_RSNotFound);

    /* Rows the file does not name keep their built-in format. */
    ASSERT_EQ(ZQ_Engine_AlertFormat(51, 0, nullptr, 64, buff), ZQ_RSNoError);
    EXPECT_EQ(utf8(buff), "control C received");
}

TEST_F(AlertTest, SeventhParameterDroppedAndOversizeSkipped)
{
    start();
    addHandler("one", 1, handler1);
    ZQ_Engine_Alert(2, __FILE__, __LINE__,
                    ZQ_Engine_AlertParamsFunc("Test", 13, ZQ_Engine_AlertParamString("1"),
                                              ZQ_Engine_AlertParamULong(4000000000u), ZQ_Engine_AlertParamSLong(-3),
                                              ZQ_Engine_AlertParamUShort(65535), ZQ_Engine_AlertParamSShort(-5),
                                              ZQ_Engine_AlertParamOctet(255), ZQ_Engine_AlertParamChar('x')));
    ASSERT_EQ(seen.size(), 1u);
    // Six of the seven arrive; the 'x' is the one dropped. 4000000000 is above the largest signed
    // 32-bit value and 65535 above the largest signed 16-bit one, so a mix-up of signed and
    // unsigned would show as a negative number.
    EXPECT_EQ(seen[0].params, (std::vector<std::string>{"1", "4000000000", "-3", "65535", "-5", "255"}));

    /* A parameter that no longer fits the entry's store is dropped; the
     * next one moves up. */
    std::string big(1500, 'B');
    ZQ_Engine_Alert(2, __FILE__, __LINE__,
                    ZQ_Engine_AlertParamsFunc("Test", 12, ZQ_Engine_AlertParamString(big.c_str()),
                                              ZQ_Engine_AlertParamString("second")));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[1].params, (std::vector<std::string>{"second"}));
    /* Nothing leaked: every parameter was freed with its entry. */
}

TEST_F(AlertTest, ParameterConstructors)
{
    start();
    addHandler("one", 1, handler1);
    // An error number without a text and a null string both give no parameter. They run ahead of
    // the raise on purpose: had they been counted, the params function would read more arguments
    // than the five it is given.
    EXPECT_EQ(ZQ_Engine_AlertParamWindowsError(987654), nullptr);
    EXPECT_EQ(ZQ_Engine_AlertParamString(nullptr), nullptr);
    /* Only the constructors that made a parameter were counted: the params
     * function reads exactly these five. */
    ZQ_Engine_Alert(2, __FILE__, __LINE__,
                    ZQ_Engine_AlertParamsFunc("Test", 12, ZQ_Engine_AlertParamStringN("abcdef", 3),
                                              ZQ_Engine_AlertParamWString(u"wide"),
                                              ZQ_Engine_AlertParamWStringN(u"wide", 2),
                                              ZQ_Engine_AlertParamWChar(u'Q'),
                                              ZQ_Engine_AlertParamWindowsError(ENOENT)));
    ASSERT_EQ(seen.size(), 1u);
    // The N forms take a length: 3 of "abcdef" and 2 of "wide". The error number arrives as its
    // system text.
    EXPECT_EQ(seen[0].params, (std::vector<std::string>{"abc", "wide", "wi", "Q", "No such file or directory"}));
}

TEST_F(AlertTest, UnspecifiedAndUnknownIds)
{
    start();
    EXPECT_EQ(ZQ_Engine_Alert(3, __FILE__, __LINE__, ZQ_Engine_AlertParamsFunc("Test", 0)), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_Alert(3, __FILE__, __LINE__, ZQ_Engine_AlertParamsFunc("Test", 4242)), ZQ_RSNoError);
    std::string log = stopAndReadLog();
    // Id 0 and an id outside the table are logged all the same, each under a label of its own and
    // with an empty text.
    EXPECT_THAT(log, HasSubstr("module=\"Test\" id=\"Unspecified\"></entry>"));
    EXPECT_THAT(log, HasSubstr("module=\"Test\" id=\"UnknownAlert\"></entry>"));

    const char *label;
    uint32_t count;
    const char *names[ZQ_ENGINE_ALERT_PARAMS_MAX];
    ZQ_Engine_AlertGetLabel(652, &label, &count, names);
    EXPECT_STREQ(label, "NNTPSessionOk");
    EXPECT_EQ(count, 2u);
    EXPECT_STREQ(names[1], "new");
    ZQ_Engine_AlertGetLabel(0, &label, &count, names);
    EXPECT_STREQ(label, "Unspecified");
    ZQ_Engine_AlertGetLabel(4242, &label, &count, names);
    EXPECT_STREQ(label, "UnknownAlert");
    EXPECT_EQ(count, 0u);
    // The call for 652 had put two names into this array, so the null shows that a later call
    // clears it and does not leave old names behind.
    EXPECT_EQ(names[0], nullptr);
}

// The last argument tells expat that this is the whole document. A log without its closing tag
// therefore fails, and so does an empty string.
bool wellFormed(const std::string &xml)
{
    XML_Parser p = XML_ParserCreate(nullptr);
    bool ok = XML_Parse(p, xml.data(), (int)xml.size(), 1) == XML_STATUS_OK;
    XML_ParserFree(p);
    return ok;
}

TEST_F(AlertTest, LogFileIsEscapedWellFormedXml)
{
    start();
    // The log file is there as soon as the component has started, before the first alert.
    std::string name = logFileName();
    ASSERT_FALSE(name.empty());
    ZQ_Time now;
    ZQ_Time_Now(&now);
    char stamp[32];
    size_t used;
    ZQ_Time_Strftime(stamp, &used, sizeof stamp, FALSE, "%Y%m", &now);
    // The name is the directory, the prefix "qvl_" and a stamp that begins with year and month,
    // then further characters and ".log".
    EXPECT_THAT(name, HasSubstr(dir + "/logs/qvl_" + stamp));
    EXPECT_EQ(name.substr(name.size() - 4), ".log");

    // The module name holds the five characters XML reserves. The first parameter adds the control
    // character 1, which XML 1.0 does not allow and which comes out as "?". The second holds half
    // a surrogate pair; the text of 503 does not show it, but the entry must be written all the
    // same.
    ZQ_Engine_Alert(3, __FILE__, __LINE__,
                    ZQ_Engine_AlertParamsFunc("M<&\"'>", 503, ZQ_Engine_AlertParamString("a<b>&c\x01\"d'"),
                                              ZQ_Engine_AlertParamWString(u"\u20ac\xd800")));
    std::string log = stopAndReadLog();
    // Searching backwards from position 0 can match at the very start and nowhere else, which
    // makes this a test of how the log begins.
    EXPECT_EQ(log.rfind("<?xml version='1.0' encoding='UTF-8' ?>\n<log time=\"", 0), 0u);
    EXPECT_THAT(log, HasSubstr("module=\"M&lt;&amp;&quot;&apos;&gt;\""));
    EXPECT_THAT(log, HasSubstr(">a&lt;b&gt;&amp;c?&quot;d&apos;</entry>"));
    EXPECT_EQ(log.substr(log.size() - 7), "</log>\n");
    EXPECT_TRUE(wellFormed(log)) << log;
}

/* A full disk, made by a file size limit just behind the log's end (with
 * SIGXFSZ ignored, writes beyond it fail with EFBIG): an entry the file
 * cannot take whole is left out, and the file stays a whole document of
 * the entries before it, at once and after the stop. */
TEST_F(AlertTest, AnEntryTheFileCannotTakeWholeIsLeftOut)
{
    start();
    raise2(3, 12, "first.so", "fits");
    std::string name = logFileName();
    struct stat sb;
    ASSERT_EQ(stat(name.c_str(), &sb), 0);
    struct sigaction ignore = {}, before = {};
    ignore.sa_handler = SIG_IGN;
    // This has to come before the limit is lowered: by default the signal ends the process at the
    // first write beyond it.
    ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &before), 0);
    struct rlimit unlimited, full;
    ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &unlimited), 0);
    // The copy keeps the hard limit. With just the soft limit lowered, the process may raise it
    // again without special rights.
    full = unlimited;
    full.rlim_cur = static_cast<rlim_t>(sb.st_size) + 40;
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &full), 0);
    raise2(3, 12, "second.so", std::string(300, 'x').c_str()); /* 40 bytes of it would fit */
    // Short as it is, this entry is longer than 40 bytes too: "module third.so failed to load;
    // short</entry>" alone has 45.
    raise2(3, 12, "third.so", "short");
    // Read while the limit still holds, to see the file as the failed writes left it. The limit
    // covers the whole process, so it is lifted before the checks, whose messages may go to a file
    // as well.
    std::string meanwhile = readFile(name);
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &unlimited), 0);
    sigaction(SIGXFSZ, &before, nullptr);
    // Back at exactly the old length: neither a part of an entry nor a second closing tag was
    // left.
    EXPECT_EQ(meanwhile.size(), static_cast<size_t>(sb.st_size));
    EXPECT_TRUE(wellFormed(meanwhile)) << meanwhile;

    raise2(3, 12, "fourth.so", "after"); /* room again */
    std::string log = stopAndReadLog();
    EXPECT_TRUE(wellFormed(log)) << log;
    EXPECT_THAT(log, HasSubstr("module first.so failed to load; fits</entry>\n"));
    EXPECT_THAT(log, HasSubstr("module fourth.so failed to load; after</entry>\n</log>\n"));
    EXPECT_THAT(log, Not(HasSubstr("second.so")));
    EXPECT_THAT(log, Not(HasSubstr("third.so")));
    // A piece of the second entry cut off in its parameter would show up here even without its
    // module name.
    EXPECT_THAT(log, Not(HasSubstr("xxx")));
}

TEST_F(AlertTest, IncidentBelowLevelStillFiled)
{
    start();
    addHandler("one", 1, handler1);
    addHandler("two", 2, handler2);
    // Level 1 is too low for the log file and for handler2, yet the incident is filed: the journal
    // does not look at the level.
    EXPECT_EQ(ZQ_Engine_AlertIncident(1, __FILE__, __LINE__,
                                      ZQ_Engine_AlertIncidentParamsFunc("Accounts", 59, u"alice", "EMAIL",
                                                                        "a@example.org",
                                                                        ZQ_Engine_AlertParamString("quiet"))),
              ZQ_RSNoError);
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_EQ(filed[0].user, "alice");
    EXPECT_EQ(filed[0].type, "EMAIL");
    EXPECT_EQ(filed[0].address, "a@example.org");
    // The journal's type is the alert id on top of a fixed base: 59 is 0x3B, which gives
    // 0x0800003B.
    EXPECT_EQ(filed[0].eventType, 0x08000000u + 59);
    EXPECT_EQ(filed[0].level, 1);
    // The journal gets the plain text. The words "incident for account ..." are put around it for
    // the log.
    EXPECT_EQ(filed[0].subject, "failed to activate account; quiet");
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].handler, "h1");

    /* At the level it is written wrapped; ZQ_Engine_Alert files it too. */
    EXPECT_EQ(ZQ_Engine_Alert(3, __FILE__, __LINE__,
                              ZQ_Engine_AlertIncidentParamsFunc("Accounts", 59, u"bob", "PHONE", "+3130",
                                                                ZQ_Engine_AlertParamString(std::string(400, 'x').c_str()))),
              ZQ_RSNoError);
    ASSERT_EQ(filed.size(), 2u);
    // The subject is cut at 255 characters. "failed to activate account; " takes 28 of them, so
    // 227 of the 400 x's remain.
    EXPECT_EQ(filed[1].subject.size(), 255u);
    std::string log = stopAndReadLog();
    EXPECT_THAT(log, Not(HasSubstr("quiet")));
    EXPECT_THAT(log, HasSubstr("id=\"AccountActivateFailed\">incident for account PHONE +3130 of user bob: "
                               "failed to activate account; xxx"));
}

TEST_F(AlertTest, LockedAlertOutlivesRaise)
{
    start();
    ZQ_Res_Handle h;
    // Registered directly and not through addHandler(), because the test removes it halfway.
    ASSERT_EQ(ZQ_Engine_AlertHandlerAdd("one", 1, handler1, &h), ZQ_RSNoError);
    lockNext = true;
    raise2(2, 12, "a", "b");
    ASSERT_EQ(ZQ_Engine_AlertHandlerRemove(h), ZQ_RSNoError);
    // The handler is already gone, so it can only be the locked alert that holds up the stop.
    EXPECT_EQ(_ZQ_Engine_AlertLibStop(), ZQ_RSInUse);
    // Locks are counted. The handler's lock and this one make two; the next two unlocks give them
    // back, and the third finds nothing left to release. TearDown's stop then succeeds.
    EXPECT_EQ(ZQ_Engine_AlertLock(lockedAlert), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_AlertUnlock(lockedAlert), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_AlertUnlock(lockedAlert), ZQ_RSNoError);
    EXPECT_NE(ZQ_Engine_AlertUnlock(lockedAlert), ZQ_RSNoError);
}

TEST_F(AlertTest, UnlockInsideHandlerKeepsAlertForOthers)
{
    start();
    addHandler("one", 1, handler1);
    addHandler("two", 1, handler2);
    lockAndUnlock = true;
    raise2(2, 12, "a", "b");
    ZQ_Engine_AlertIncident(2, __FILE__, __LINE__,
                            ZQ_Engine_AlertIncidentParamsFunc("Accounts", 59, u"u", "EMAIL", "x@y",
                                                              ZQ_Engine_AlertParamString("r")));
    // Two raises, each seen by two handlers. Entries 1 and 3 are those of handler2, which runs
    // after handler1 has locked and unlocked the alert; their parameters must still be whole.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_EQ(seen[1].params, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(seen[3].params, (std::vector<std::string>{"r"}));
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_EQ(filed[0].subject, "failed to activate account; r");
}

TEST_F(AlertTest, CoreAlertsRouteThroughComponent)
{
    _ZQ_Engine_AlertCoreRaise("Threading", 53, 3, 0, nullptr, __FILE__, __LINE__); /* not started: traced */
    start();
    addHandler("one", 1, handler1);
    const char *params[] = {"Out of memory"};
    _ZQ_Engine_AlertCoreRaise("Threading", 53, 3, 1, params, __FILE__, __LINE__);
    // One call, not two: the alert raised before the start is not kept and delivered later.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].module, "Threading");
    EXPECT_EQ(seen[0].params, (std::vector<std::string>{"Out of memory"}));
}

TEST_F(AlertTest, SystemLogAndStderr)
{
    ZQ_Engine_ConfigSetBool("/engine/alerts/log_to_system", 1);
    ZQ_Engine_ConfigSetBool("/engine/alerts/log_to_stderr", 1);
    start();
    ZQ_Engine_AlertStarted();
    // The start notice is an event of its own, so the alerts below begin at index 1.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_THAT(events[0].text, HasSubstr("Started"));

    testing::internal::CaptureStderr();
    raise2(2, 12, "mod.so", "why");
    raise2(5, 12, "five.so", "why");
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, HasSubstr("--- Warning ---\n  "));
    EXPECT_THAT(err, HasSubstr(" Test ModuleLoadFailed: module mod.so failed to load; why\n---\n"));
    // Level 5 reaches the system log, where it is the third event, but neither the console nor, as
    // checked below, the log file.
    EXPECT_THAT(err, Not(HasSubstr("five.so")));
    ASSERT_EQ(events.size(), 3u);
    EXPECT_THAT(events[1].text, HasSubstr("Test"));
    EXPECT_THAT(events[1].text, HasSubstr("module mod.so failed to load; why"));
    EXPECT_EQ(events[1].priority, ZQ_OS_EventLogPriority(ZQ_EVENTLOG_WARNING_TYPE, 0x80000002));
    EXPECT_EQ(events[2].priority, ZQ_OS_EventLogPriority(ZQ_EVENTLOG_ERROR_TYPE, 0xC0000003));
    std::string log = stopAndReadLog();
    EXPECT_THAT(log, HasSubstr("mod.so"));
    EXPECT_THAT(log, Not(HasSubstr("five.so")));

    events.clear();
    // The component has stopped by now. These two calls still get through to the system log.
    ZQ_Engine_AlertStopped();
    ZQ_Engine_AlertDirect(4, "Configuration", "Could not read configuration file '%s'; %s", "x.cfg", "Syntax error");
    ASSERT_EQ(events.size(), 2u);
    EXPECT_THAT(events[0].text, HasSubstr("Stopped"));
    EXPECT_THAT(events[1].text, HasSubstr("Could not read configuration file 'x.cfg'; Syntax error"));
    EXPECT_THAT(events[1].text, HasSubstr("Unspecified"));
    EXPECT_EQ(events[1].priority, ZQ_OS_EventLogPriority(ZQ_EVENTLOG_ERROR_TYPE, 0xC0000004));
}

/* An incident of an account whose names are not ASCII (its address in
 * UTF-8, its user's name with a character beyond the first plane, a
 * server's answer in Latin-1) is UTF-8 in every sink: on the console, in
 * the log file and in the system log; the journal gets it whole. */
TEST_F(AlertTest, NamesBeyondAsciiAreUtf8InEverySink)
{
    ZQ_Engine_ConfigSetBool("/engine/alerts/log_to_system", 1);
    ZQ_Engine_ConfigSetBool("/engine/alerts/log_to_stderr", 1);
    start();
    testing::internal::CaptureStderr();
    // The parameter in valid UTF-8 passes unchanged. The byte F6 in the last one cannot begin a
    // UTF-8 character, so that text is taken as Latin-1 and the byte becomes C3 B6. The address
    // literal is split because the "c" that follows would otherwise be read as part of the hex
    // escape.
    EXPECT_EQ(ZQ_Engine_AlertIncident(
                  3, __FILE__, __LINE__,
                  ZQ_Engine_AlertIncidentParamsFunc("Email-POP3", 621, u"zo\u00EB \U0001F98A", "POP3",
                                                    "zo\xC3\xAB@b\xC3\xBC" "cher.example",
                                                    ZQ_Engine_AlertParamString("zo\xC3\xAB\xF0\x9F\xA6\x8A"),
                                                    ZQ_Engine_AlertParamString("-ERR K\xF6ln"))),
              ZQ_RSNoError);
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string said = "zo\xC3\xAB@b\xC3\xBC" "cher.example of user zo\xC3\xAB \xF0\x9F\xA6\x8A: POP3 server for "
                             "mailbox zo\xC3\xAB\xF0\x9F\xA6\x8A responded ";
    EXPECT_THAT(err, HasSubstr(" Email-POP3 POP3ErrorResponse: incident for account POP3 " + said +
                               "'-ERR K\xC3\xB6ln'\n---\n"));
    ASSERT_FALSE(events.empty());
    // The system log closes the text with a full stop, which the console does not.
    EXPECT_THAT(events.back().text, HasSubstr("incident for account POP3 " + said + "'-ERR K\xC3\xB6ln'."));
    ASSERT_EQ(filed.size(), 1u);
    EXPECT_EQ(filed[0].subject, "POP3 server for mailbox zo\xC3\xAB\xF0\x9F\xA6\x8A responded '-ERR K\xC3\xB6ln'");
    EXPECT_EQ(filed[0].address, "zo\xC3\xAB@b\xC3\xBC" "cher.example");
    const std::string log = stopAndReadLog();
    // The same sentence as on the console, but here the quotes are escaped for XML.
    EXPECT_THAT(log, HasSubstr(">incident for account POP3 " + said + "&apos;-ERR K\xC3\xB6ln&apos;</entry>"));
    EXPECT_TRUE(wellFormed(log)) << log;
    /* A direct report's 8-bit text (a file's name in Latin-1) too. */
    ZQ_Engine_AlertDirect(4, "Configuration", "Could not read configuration file '%s'", "K\xF6ln.cfg");
    EXPECT_THAT(events.back().text, HasSubstr("Could not read configuration file 'K\xC3\xB6ln.cfg'"));
}

TEST_F(AlertTest, LogFileProblemsOnlySwitchTheSinkOff)
{
    ZQ_Engine_ConfigSetBool("/engine/alerts/log_to_system", 1);
    // With 250 characters of prefix the file name no longer fits its buffer. start() still has to
    // succeed: the failure costs the file sink and one report in the system log.
    ZQ_Engine_ConfigSetString("/engine/alerts/log_file_prefix", std::string(250, 'p').c_str());
    start();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_THAT(events[0].text, HasSubstr("could not create file '"));
    EXPECT_THAT(events[0].text, HasSubstr("; Buffer overflow"));
    EXPECT_EQ(logFileName(), "");
    // Stopped by hand, as the second half starts the component again with other settings.
    ASSERT_EQ(_ZQ_Engine_AlertLibStop(), ZQ_RSNoError);

    /* A file where the directory should be. */
    events.clear();
    // A directory cannot be made below a plain file, so creating "blocked/logs" fails whatever
    // rights the test runs with.
    writeFile(dir + "/blocked", "in the way");
    ZQ_Engine_ConfigSetString("/engine/alerts/log_file_prefix", "qvl_");
    ZQ_Engine_ConfigSetString("/engine/alerts/log_file_directory", (dir + "/blocked/logs").c_str());
    start();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_THAT(events[0].text, HasSubstr("Could not create log directory '" + dir + "/blocked/logs'"));
    raise2(3, 12, "a", "b"); /* the file sink is off; the system log still works */
    EXPECT_EQ(events.size(), 2u);
}

TEST_F(AlertTest, FormatFileCreatedAndReadBack)
{
    start();
    // Copies, because the wide texts belong to one run of the component and are made anew by the
    // next start.
    std::vector<std::u16string> builtIn;
    for (const ZQ_Engine_AlertLabel *l = alertLabels; l->id != 0; l++)
        builtIn.push_back(l->wFormat);
    // The number of rows in the label table. Adding or removing an alert means changing it here.
    ASSERT_EQ(builtIn.size(), 182u);
    ASSERT_EQ(_ZQ_Engine_AlertLibStop(), ZQ_RSNoError);

    // No format file existed at the first start, so this is the one the component wrote itself
    // from its built-in texts.
    std::string fmt = readFile(dir + "/qvl.fmt");
    EXPECT_EQ(fmt.rfind("<?xml version='1.0' encoding='UTF-8' ?>\n<formats>\n   <alert id='1'>incident for account %2 %3 "
                        "of user %1: %4</alert>\n",
                        0),
              0u);
    /* Change the file on disk; the second start reads it. */
    size_t at = fmt.find("control C received");
    ASSERT_NE(at, std::string::npos);
    // 18 is the length of "control C received".
    fmt.replace(at, 18, "Ctrl-C");
    writeFile(dir + "/qvl.fmt", fmt);
    start();
    size_t i = 0;
    // Both loops walk the table in the same order, so i points to the text the same row had in the
    // first run.
    for (const ZQ_Engine_AlertLabel *l = alertLabels; l->id != 0; l++, i++) {
        if (l->id == 51)
            EXPECT_EQ(std::u16string(l->wFormat), u"Ctrl-C");
        else
            EXPECT_EQ(std::u16string(l->wFormat), builtIn[i]) << l->label;
    }
}

TEST_F(AlertTest, FormatFileElementsThatChangeNothing)
{
    // In turn: an id that is not in the table, no id, the end marker 0, an id that is not a
    // number, and a valid id on an element of another name. Just the last row, 652, is to take
    // effect.
    writeFile(dir + "/qvl.fmt", "<formats><alert id='9999'>nine</alert><alert>none</alert><alert id='0'>zero</alert>"
                                "<alert id='x'>bad</alert><other id='51'>other</other>"
                                "<alert id='652'>second <b>rss</b></alert></formats>");
    start();
    for (const ZQ_Engine_AlertLabel *l = alertLabels; l->id != 0; l++) {
        if (l->id == 652)
            continue;
        // Compares the wide text in use with the narrow built-in one of the same row.
        EXPECT_EQ(utf8(l->wFormat), l->format) << l->label;
    }
    ZQ_WCHAR buff[64];
    ASSERT_EQ(ZQ_Engine_AlertFormat(652, 0, nullptr, 64, buff), ZQ_RSNoError);
    // The tags inside a row are dropped and the text between them is kept.
    EXPECT_EQ(utf8(buff), "second rss");
}

/* A format file written by an earlier build holds that build's built-in
 * texts; one that has gained a parameter since (alert 416 its PDU) would
 * drop it from the log. Such a row stands for today's built-in text; a
 * text somebody chose (even one that leaves a parameter out) is kept. */
TEST_F(AlertTest, FormatFileOfAnEarlierBuildKeepsTheParametersAddedSince)
{
    // Rows 32 and 416 hold earlier built-in texts of their own and are to be replaced. Row 417 is
    // a chosen text that leaves two parameters out. Row 419 holds the earlier text of 416, which
    // counts as chosen there.
    writeFile(dir + "/qvl.fmt",
              "<?xml version='1.0' encoding='UTF-8' ?>\n<formats>\n"
              "   <alert id='32'>no modules were found, missing functionality</alert>\n"
              "   <alert id='416'>could not read an SMS message via &apos;%1&apos; from %2; %3</alert>\n"
              "   <alert id='417'>memory of %1 full</alert>\n"
              "   <alert id='419'>could not read an SMS message via '%1' from %2; %3</alert>\n</formats>\n");
    start();
    addHandler("one", 1, handler1);
    ZQ_Engine_Alert(ZQ_ALERT_WARNING, __FILE__, __LINE__,
                    ZQ_Engine_AlertParamsFunc("GSM", 416, ZQ_Engine_AlertParamString("phone"),
                                              ZQ_Engine_AlertParamString("+31641600986"),
                                              ZQ_Engine_AlertParamString("Unsupported PDU"),
                                              ZQ_Engine_AlertParamString("0791DEADBEEF")));
    ZQ_Engine_Alert(ZQ_ALERT_WARNING, __FILE__, __LINE__,
                    ZQ_Engine_AlertParamsFunc("GSM", 417, ZQ_Engine_AlertParamString("phone"),
                                              ZQ_Engine_AlertParamULong(30), ZQ_Engine_AlertParamULong(30)));
    std::u16string pattern = u"*.so";
    const ZQ_WCHAR *params[1] = {pattern.c_str()};
    ZQ_WCHAR buff[128];
    ASSERT_EQ(ZQ_Engine_AlertFormat(32, 1, params, 128, buff), ZQ_RSNoError);
    // The pattern shows up, which the text in the file had no place for: the built-in text is back
    // in use.
    EXPECT_EQ(utf8(buff), "no modules matching *.so were found, missing functionality");
    ASSERT_EQ(ZQ_Engine_AlertFormat(419, 0, nullptr, 128, buff), ZQ_RSNoError);
    EXPECT_EQ(utf8(buff), "could not read an SMS message via '<unknown>' from <unknown>; <unknown>")
        << "an earlier text of another row is a chosen one";
    const std::string log = stopAndReadLog();
    EXPECT_THAT(log, HasSubstr("id=\"SMSRefused\">could not read an SMS message via &apos;phone&apos; from "
                               "+31641600986; Unsupported PDU; PDU 0791DEADBEEF</entry>"));
    // Three parameters were passed and the chosen text shows the first; the two numbers stay out.
    EXPECT_THAT(log, HasSubstr("id=\"GSMMemoryFull\">memory of phone full</entry>"));
}

TEST_F(AlertTest, FormatFileFailuresStopTheStart)
{
    // An empty file counts as one that could not be read, not as a syntax error. The other two
    // cases are a tag that closes the wrong element and a document that ends before its root is
    // closed.
    struct Case {
        const char *text;
        ZQ_RS rs;
        const char *message;
    } cases[] = {
        {"", ZQ_RSOSCallFailed, "Could not read format file '"},
        {"<formats><alert id='1'>x</formats>", ZQ_RSSyntaxError, "Syntax error in format file '"},
        {"<formats><alert id='1'>x</alert>", ZQ_RSSyntaxError, "line 1 column"},
    };
    for (const Case &c : cases) {
        events.clear();
        writeFile(dir + "/qvl.fmt", c.text);
        // Called directly, as start() would assert success. Each failure must leave the component
        // stopped and ready for the next case, and for TearDown's stop.
        EXPECT_EQ(_ZQ_Engine_AlertLibStart(nullptr), c.rs) << c.text;
        ASSERT_EQ(events.size(), 1u) << c.text;
        EXPECT_THAT(events[0].text, HasSubstr(c.message));
        /* Nothing is left behind: the types can be made again. */
        EXPECT_EQ(ZQ_Res_TypeQuery(ZQ_RES_TYPE_ALERT, nullptr, nullptr, nullptr), ZQ_RSNoSuchType);
        // The wide texts made before the failure are released and their pointers reset, so no row
        // points to freed memory.
        EXPECT_EQ(alertLabels[0].wFormat, nullptr);
    }
}

}  // namespace
