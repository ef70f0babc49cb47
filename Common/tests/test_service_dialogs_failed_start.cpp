/* A start of the service that fails, as the desktop programs tell it: the
 * start dialog and the tray follow the start until it runs or stops again
 * (its host ends with status 1 when a module it cannot do without fails),
 * never say that such a service runs, and say why from the alert log of
 * that start, with the log's place. The alert log is read as the service
 * writes it (the samples are logs of real failed starts). */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common_env.h"
#include "fake_service_layer.h"
#include "zq_status.h"
#include "qvl_service_dialogs.h"
#include "qvl_start_failure.h"
#include "qvl_tray.h"
#include "zq_service.h"

namespace {

// Short names for the state lists below, which are read as the course of a service over time.
const uint32_t Stopped = ZQ_SERVICE_STOPPED, StartPending = ZQ_SERVICE_START_PENDING,
               StopPending = ZQ_SERVICE_STOP_PENDING, Running = ZQ_SERVICE_RUNNING;

bool Has(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

/* Logs of failed starts as the service wrote them: the HTTP port held by
 * another program, and an administrator password the user store refuses. */
const char kPortHeld[] =
    "<?xml version='1.0' encoding='UTF-8' ?>\n"
    "<log time=\"2026-12-16 09:20:37.327000\">\n"
    "  <entry type=\"warning\" time=\"2026-12-16 09:20:37.362000\" module=\"Process\" id=\"PowerNotWatched\">power "
    "events are not watched; the system bus: No such file or directory</entry>\n"
    "  <entry type=\"failure\" time=\"2026-12-16 09:20:37.364000\" module=\"TCP\" id=\"TCPBindFailed\">could not "
    "bind to 127.0.0.1:18431; Address already in use</entry>\n"
    "</log>\n";
// Two failures followed by a warning: both failures have to be told, in this order, and the
// warning left out. The &apos; references must come out as plain quotes.
const char kPasswordRefused[] =
    "<?xml version='1.0' encoding='UTF-8' ?>\n"
    "<log time=\"2026-12-16 09:20:40.244000\">\n"
    "  <entry type=\"failure\" time=\"2026-12-16 09:20:40.435000\" module=\"Users\" id=\"ConfigInvalid\">parameter "
    "/module/users/admin_password has invalid value &apos;(not shown; longer than 256 characters)&apos;</entry>\n"
    "  <entry type=\"failure\" time=\"2026-12-16 09:20:40.435000\" module=\"Module Loader\" "
    "id=\"ModuleStartFailed\">module ./zq_user_mod.so failed to start; Invalid parameter</entry>\n"
    "  <entry type=\"warning\" time=\"2026-12-16 09:20:40.435000\" module=\"Engine\" "
    "id=\"ShutdownInitiated\">initiating shutdown</entry>\n"
    "</log>\n";

// Builds one log entry. The text goes in unescaped, so a caller can pass a character reference
// such as &#9; or a raw line break and have the parser meet it.
std::string Entry(const char *type, const std::string &module, const std::string &text)
{
    return std::string("  <entry type=\"") + type + "\" time=\"t\" module=\"" + module + "\" id=\"X\">" + text +
           "</entry>\n";
}

std::string Repeated(const std::string &piece, size_t times)
{
    std::string out;
    for (size_t i = 0; i < times; i++)
        out += piece;
    return out;
}

// Tells whether a string is made of whole UTF-8 sequences. It checks lead bytes, lengths and
// continuation bytes, not the range of the code points. An empty string passes.
bool Utf8(const std::string &s)
{
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        // The top bits of the lead byte give the length: 0xC3 >> 5 is 6, so two bytes. A
        // continuation byte or an impossible lead byte gives 0 and is refused below.
        size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
        // A sequence that runs past the end is what a cut inside a character leaves behind.
        // Refusing it here also keeps the loop below within the string.
        if (n == 0 || i + n > s.size())
            return false;
        for (size_t k = 1; k < n; k++)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += n;
    }
    return true;
}

TEST(AlertLog, TheFailuresOfALogAreReadAsTheServiceWritesThem)
{
    const std::string head = "<?xml version='1.0' encoding='UTF-8' ?>\n<log time=\"t\">\n";
    // Seven failures, the fourth of them fatal. Five are kept and M6 and M7 are only counted, so
    // the expected count of further ones is 2.
    std::string seven;
    for (int i = 1; i <= 7; i++)
        seven += Entry(i == 4 ? "fatal" : "failure", "M" + std::to_string(i), "text " + std::to_string(i));
    // The expected text of the Latin-1 case is UTF-8: 0xFC becomes C3 BC and 0xDF becomes C3 9F.
    // Its literals are split before the "e" because a hex escape takes every hex digit that
    // follows, and "\xDFe" would be one escape. In the control character case a tab turns into a
    // space while a line break stays.
    const struct {
        const char *name;
        std::string doc;
        // A log that breaks off is still readable. False is for what is no alert log at all:
        // another root element, a document type, no XML, or no bytes.
        bool readable;
        std::string failures; /* "module|text" lines */
        size_t more;
    } cases[] = {
        {"port held", kPortHeld, true, "TCP|could not bind to 127.0.0.1:18431; Address already in use\n", 0},
        {"password refused", kPasswordRefused, true,
         "Users|parameter /module/users/admin_password has invalid value '(not shown; longer than 256 "
         "characters)'\nModule Loader|module ./zq_user_mod.so failed to start; Invalid parameter\n",
         0},
        {"no failure", head + Entry("info", "A", "x") + Entry("warning", "B", "y") + "</log>\n", true, "", 0},
        {"only the first five kept, fatal ones too", head + seven + "</log>\n", true,
         "M1|text 1\nM2|text 2\nM3|text 3\nM4|text 4\nM5|text 5\n", 2},
        /* A log whose writer ended in the middle of an entry: what came
         * before. */
        {"cut short", head + Entry("failure", "A", "first") + "  <entry type=\"failure\" module=\"B\">sec", true,
         "A|first\n", 0},
        {"empty log", head + "</log>\n", true, "", 0},
        {"Latin-1 declared", "<?xml version='1.0' encoding='ISO-8859-1'?><log><entry type='failure' module='M'>"
                             "Gr\xFC\xDF" "e</entry></log>",
         true, "M|Gr\xC3\xBC\xC3\x9F" "e\n", 0},
        {"control characters", head + Entry("failure", "M", "a&#9;b\nc") + "</log>", true, "M|a b\nc\n", 0},
        {"other root", "<configuration><entry type='failure'>x</entry></configuration>", false, "", 0},
        {"a document type", "<!DOCTYPE log [<!ENTITY e 'boom'>]><log><entry type='failure'>&e;</entry></log>",
         false, "", 0},
        {"no XML", "could not bind", false, "", 0},
        {"nothing", "", false, "", 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QVL_AlertLog log = QVL_AlertLogParse(c.doc.data(), c.doc.size());
        EXPECT_EQ(c.readable, log.readable);
        std::string lines;
        // Joined into one string, so that a single comparison covers number, order, module and
        // text.
        for (const auto &e : log.failures)
            lines += e.module + "|" + e.text + "\n";
        EXPECT_EQ(c.failures, lines);
        EXPECT_EQ(c.more, log.moreFailures);
    }
}

TEST(AlertLog, ALongMessageIsCutBetweenCharacters)
{
    // The module is 1000 one-byte characters, the text 1000 two-byte ones, so the limit can fall
    // inside a character of the text but not of the module.
    const std::string doc = "<log>" + Entry("failure", Repeated("m", 1000), Repeated("\xC3\xBC", 1000)) + "</log>";
    // The second round passes only the first half of the bytes, which ends inside the text. An
    // entry without its end tag is dropped whole and not shown as a shortened message.
    for (size_t cut : {doc.size(), doc.size() / 2}) {
        QVL_AlertLog log = QVL_AlertLogParse(doc.data(), cut);
        if (cut < doc.size()) {
            EXPECT_TRUE(log.failures.empty());  // its end did not come
            continue;
        }
        ASSERT_EQ(1u, log.failures.size());
        const std::string &text = log.failures[0].text;
        // The 3 is for the dots. The text may come out a byte shorter than the limit, when cutting
        // there would split a character, hence the upper bound. The module has one-byte characters
        // only and must hit the length exactly.
        EXPECT_LE(text.size(), QVL_AlertTextMax + 3);
        EXPECT_TRUE(Utf8(text));
        EXPECT_EQ("...", text.substr(text.size() - 3));
        EXPECT_EQ(QVL_AlertTextMax + 3, log.failures[0].module.size());
    }
}

TEST(AlertLog, ThePlaceOfTheLogsByTheConfiguration)
{
    ZQ_Config *c = nullptr;
    ASSERT_EQ(ZQ_RSNoError, ZQ_Config_Create(&c));
    // Without a configuration the defaults apply. The slash at the end of the given directory is
    // dropped, so that a file name can be joined on with one slash.
    QVL_AlertPlace place = QVL_AlertPlaceOf(nullptr, "/opt/q/");
    EXPECT_TRUE(place.toFile);
    EXPECT_FALSE(place.toSystem);
    EXPECT_EQ("/opt/q", place.dir);  // the service's own default: where it works
    EXPECT_EQ("qvl_", place.prefix);
    EXPECT_EQ("log", place.suffix);
    // A relative directory is taken from the given base, an absolute one stands alone. "./" in
    // front and slashes at the end vanish: "./log/" on "/opt/q" gives "/opt/q/log".
    const struct {
        const char *configured, *dir;
    } dirs[] = {{"log", "/opt/q/log"}, {"./log/", "/opt/q/log"}, {".", "/opt/q"}, {"/var/log/q//", "/var/log/q"}};
    ZQ_Config_None(c, "/engine");
    ZQ_Config_None(c, "/engine/alerts");
    for (const auto &d : dirs) {
        ZQ_Config_SetString(c, "/engine/alerts/log_file_directory", d.configured);
        EXPECT_EQ(d.dir, QVL_AlertPlaceOf(c, "/opt/q").dir) << d.configured;
    }
    ZQ_Config_SetBool(c, "/engine/alerts/log_to_file", 0);
    ZQ_Config_SetBool(c, "/engine/alerts/log_to_system", 1);
    ZQ_Config_SetString(c, "/engine/alerts/log_file_prefix", "alerts-");
    place = QVL_AlertPlaceOf(c, "/opt/q");
    EXPECT_FALSE(place.toFile);
    EXPECT_TRUE(place.toSystem);
    EXPECT_EQ("alerts-", place.prefix);
    ZQ_Config_Close(c, FALSE);
}

// Gives each test a log directory of its own and a configuration that points the alert log there.
// The tests play the service's part: they write log files named by Stamp and look at what is told
// about them.
class StartFailure : public CommonEnv {
protected:
    void SetUp() override
    {
        CommonEnv::SetUp();
        logs = install + "/log";
        mkdir(logs.c_str(), 0700);
    }
    /* The configuration the service starts with, logging into `logs`. */
    void Configure(const std::string &alerts)
    {
        // The file is written first and then named in the ConfigFile value. Calling this again
        // replaces the whole configuration, so settings of an earlier call do not stay.
        config = install + "/qvl.cfg";
        WriteFile(config, "<?xml version='1.0' encoding='UTF-8' ?>\n<configuration><engine><alerts>"
                          "<log_file_directory type='string' value='" + logs + "'/>" + alerts +
                              "</alerts></engine></configuration>\n");
        SetValue("ConfigFile", config);
    }
    /* The log name of a start at `t`. */
    static std::string Stamp(time_t t)
    {
        char buff[32];
        struct tm tmv;
        // The names of the logs are in UTC. With local time the stamp would be hours off in most
        // zones, and the log would be taken for one of another start. The result has 15
        // characters, as in 20261216_092037.
        strftime(buff, sizeof buff, "%Y%m%d_%H%M%S", gmtime_r(&t, &tmv));
        return buff;
    }
    std::string logs, config;
};

// Picks by the time in the file name. The .txt file, the one with another prefix and the one
// ending in _x carry later times than the rest and would win if the name were not checked in full.
TEST_F(StartFailure, TheLogOfAStartIsTheLatestOneNotBeforeIt)
{
    const time_t t = 1797412837;  // 2026-12-16 09:20:37 UTC
    ASSERT_EQ("20261216_092037", Stamp(t));
    for (const char *name : {"qvl_20261216_092030.log", "qvl_20261216_092035.log", "qvl_20261216_092036_1.log",
                             "qvl_20261216_092036.log", "qvl_20261216_092040.txt", "qvl_2026.log",
                             "other_20261216_092041.log", "qvl_20261216_092041_x.log"})
        WriteFile(logs + "/" + name, kPortHeld);
    QVL_AlertPlace place = QVL_AlertPlaceOf(nullptr, install);
    place.dir = logs;
    EXPECT_EQ(logs + "/qvl_20261216_092036_1.log", QVL_AlertLogOfStart(place, t));  // a second's leeway
    // Asked for second 38, a log of second 37 would still do, but the latest one here is of 36.
    EXPECT_EQ("", QVL_AlertLogOfStart(place, t + 1));
    EXPECT_EQ(logs + "/qvl_20261216_092036_1.log", QVL_AlertLogOfStart(place, t - 1));
    for (const char *name : {"qvl_20261216_092037.log", "qvl_20261216_092037_2.log", "qvl_20261216_092037_10.log"})
        WriteFile(logs + "/" + name, kPortHeld);
    // The number behind the stamp counts as a number: 10 is later than 2, though it sorts before
    // it as text.
    EXPECT_EQ(logs + "/qvl_20261216_092037_10.log", QVL_AlertLogOfStart(place, t));
    EXPECT_EQ(logs + "/qvl_20261216_092037_10.log", QVL_AlertLogOfStart(place, t + 1));
    // Asked for second 39, the logs of 37 are two seconds old and out of the leeway.
    EXPECT_EQ("", QVL_AlertLogOfStart(place, t + 2));
    place.dir = logs + "/missing";
    EXPECT_EQ("", QVL_AlertLogOfStart(place, t));
}

TEST_F(StartFailure, TheTextSaysThatTheStartFailedWhyAndWhereTheLogIs)
{
    // One time serves for the whole test, so that the stamps written below and the start asked
    // about cannot drift apart while it runs.
    const time_t since = time(nullptr);
    Configure("");
    /* No log of this start: an older one is not it. */
    WriteFile(logs + "/qvl_" + Stamp(since - 2) + ".log", kPortHeld);
    // The older log lies two seconds back, one more than the leeway. Its reason must not appear,
    // or the user would be told of an earlier failure. The text offers the command to run by hand
    // instead, with the configuration in use.
    std::string text = QVL_StartFailureText(since);
    EXPECT_EQ(0u, text.find(QVL_StartFailedText)) << text;
    EXPECT_TRUE(Has(text, "It wrote no alert log into " + logs + ": it stopped before it could write one.")) << text;
    EXPECT_TRUE(Has(text, "run it in a terminal: " + install + "/qvl -d -c " + config + ".")) << text;
    EXPECT_FALSE(Has(text, "could not bind")) << text;

    const std::string file = logs + "/qvl_" + Stamp(since) + ".log";
    WriteFile(file, kPortHeld);
    text = QVL_StartFailureText(since);
    // The whole text is compared once to fix its layout: the headline, the reasons as "module:
    // text", then the place of the log. The later checks look at parts only.
    EXPECT_EQ(std::string(QVL_StartFailedText) + "\n\nIts alert log says why:\nTCP: could not bind to "
                                                 "127.0.0.1:18431; Address already in use\n\nThe alert log: " + file,
              text);

    WriteFile(file, kPasswordRefused);
    text = QVL_StartFailureText(since);
    EXPECT_TRUE(Has(text, "Its alert log says why:\nUsers: parameter /module/users/admin_password has invalid "
                          "value '(not shown; longer than 256 characters)'\nModule Loader: module ./zq_user_mod.so "
                          "failed to start; Invalid parameter\n\nThe alert log: " + file))
        << text;

    // A well-formed log without failures still counts as the log of this start, so its place is
    // told, together with the command to run by hand.
    WriteFile(file, "<?xml version='1.0' encoding='UTF-8' ?>\n<log time=\"t\">\n</log>\n");
    text = QVL_StartFailureText(since);
    EXPECT_TRUE(Has(text, "Its alert log names no failure. To see why, run it in a terminal")) << text;
    EXPECT_TRUE(Has(text, "The alert log: " + file)) << text;

    WriteFile(file, "not a log");
    EXPECT_TRUE(Has(QVL_StartFailureText(since), "Its alert log is no alert log document: " + file));
    if (getuid() != 0) {  // root reads it all the same
        ASSERT_EQ(0, chmod(file.c_str(), 0));
        EXPECT_TRUE(Has(QVL_StartFailureText(since), "Its alert log cannot be read here (Permission denied): " + file));
    }

    // With the file switched off, the file still lying in the directory must be left alone. The
    // user is sent to the system log, which is switched on here.
    Configure("<log_to_file type='bool' value='0'/><log_to_system type='bool' value='1'/>");
    text = QVL_StartFailureText(since);
    EXPECT_TRUE(Has(text, "It writes its alerts into no file (\"Log alerts to a file\" is off on the Alerts page). "
                          "The system log has them: journalctl -t qvl. To see why, run it in a terminal"))
        << text;
}

/* The start dialog: the service stops again while it starts, for a start
 * and for a restart; the dialog says so with the reason of its log. */
TEST_F(StartFailure, TheStartDialogSaysWhyAStartFailed)
{
    Configure("");
    // The ticks follow from the states. In the restart Init takes Running, the second tick sees
    // Stopped and starts the service, and the fourth finds it stopped again. A service never seen
    // starting gets QVL_StoppedLooks looks before it counts as failed, since a slow start looks
    // the same at first.
    const struct {
        const char *name;
        std::deque<uint32_t> states; /* Init's look, then one per tick */
        int ticks;                   /* until the dialog says it */
    } cases[] = {
        {"start, starting, stopped", {Stopped, StartPending, StartPending, Stopped}, 3},
        {"start, never seen starting", {Stopped, Stopped}, QVL_StoppedLooks},
        {"restart, starting, stopped", {Running, StopPending, Stopped, StartPending, Stopped}, 4},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServiceLayer services;
        services.States(c.states);
        QVL_StartDialog d(services, QVL_Config());
        d.Init();
        const time_t before = time(nullptr);
        d.Button1();
        std::string file;
        for (int i = 0; i < c.ticks; i++) {
            // Checked before every tick, so the failure must come with the last tick of the case
            // and not sooner.
            EXPECT_EQ(std::string::npos, d.View().text.find(QVL_StartFailedText)) << "too early, at tick " << i;
            d.Tick();
            /* The service writes its log once it was asked to start. */
            if (file.empty() && Has(services.log, "start -c")) {
                file = logs + "/qvl_" + Stamp(time(nullptr)) + ".log";
                WriteFile(file, kPortHeld);
            }
        }
        if (file.empty()) {  // asked at once
            file = logs + "/qvl_" + Stamp(before) + ".log";
            WriteFile(file, kPortHeld);
        }
        // A copy, to compare with after the further ticks: they must not change the text.
        const std::string text = d.View().text;
        EXPECT_EQ(0u, text.find(QVL_StartFailedText)) << text;
        EXPECT_TRUE(Has(text, "TCP: could not bind to 127.0.0.1:18431; Address already in use")) << text;
        EXPECT_TRUE(Has(text, "The alert log: " + logs + "/qvl_")) << text;
        EXPECT_FALSE(d.View().timerArmed);
        EXPECT_FALSE(d.View().button1Visible);
        EXPECT_FALSE(d.View().progressVisible);
        EXPECT_EQ("Cancel", d.View().button2);
        /* Nothing more happens: no running, no second start. */
        for (int i = 0; i < 5; i++)
            d.Tick();
        EXPECT_EQ(text, d.View().text);
        size_t starts = 0;
        // Going on one character behind each hit finds every start in the log; the dialog must not
        // try again on its own.
        for (size_t at = 0; (at = services.log.find("start -c", at)) != std::string::npos; at++)
            starts++;
        EXPECT_EQ(starts, 1u) << services.log;
        // The next case runs within the same second or so and could take this log for its own.
        unlink(file.c_str());
    }
}

/* The tray's Start: a start that fails is told once, with its reason; one
 * that runs, or a stop, tells nothing; a start that cannot be asked for
 * says why. */
TEST_F(StartFailure, TheTraysStartSaysWhyItFailed)
{
    Configure("");
    // After the first poll each case is polled three times, once inside Status and twice by hand.
    // This gives the four states of each list.
    const struct {
        const char *name;
        std::deque<uint32_t> states; /* the first poll, then one per poll */
        int startError;
        std::string told; /* at the last poll; empty: nothing */
    } cases[] = {
        {"starting, stopped", {Stopped, StartPending, StartPending, Stopped}, 0, QVL_StartFailedText},
        {"stopped at once", {Stopped, Stopped, Stopped, Stopped}, 0, QVL_StartFailedText},
        {"runs", {Stopped, StartPending, Running, Running}, 0, ""},
        {"cannot be asked for", {Stopped, Stopped, Stopped, Stopped}, EACCES,
         "Could not start the Quelvane service!\n\nPermission denied."},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        FakeServiceLayer services;
        services.States(c.states);
        services.startError = c.startError;
        QVL_TrayState tray(services);
        ASSERT_TRUE(tray.Open(true));
        tray.Poll();
        // The start is asked for only from a stopped service, so the case makes sense only if the
        // first poll has seen that.
        ASSERT_EQ(Stopped, tray.State());
        tray.Status();  // Start, and a poll
        // A refused start is told at once, with the system's reason. For a start that was accepted
        // nothing may be said yet, as it could still succeed.
        std::string told = tray.Failure();
        if (c.startError == 0) {
            EXPECT_EQ("", told) << "nothing yet";
            const std::string file = logs + "/qvl_" + Stamp(time(nullptr)) + ".log";
            WriteFile(file, kPortHeld);
            tray.Poll();
            told = tray.Failure();
            tray.Poll();
            // The answers of both polls are joined, so the test does not care which of them brings
            // the failure.
            told += tray.Failure();
            unlink(file.c_str());
        }
        if (c.told.empty()) {
            EXPECT_EQ("", told);
        } else {
            EXPECT_EQ(0u, told.find(c.told)) << told;
            // Only a start that was accepted has an alert log to quote. A refused one must not be
            // explained by a log.
            EXPECT_EQ(c.startError == 0, Has(told, "TCP: could not bind")) << told;
        }
        for (int i = 0; i < 3; i++)
            tray.Poll();
        // Failure() hands its text out once. Further polls of the stopped service must not bring
        // it back, or the user would be told again and again.
        EXPECT_EQ("", tray.Failure()) << "told once";
    }
}

}  // namespace
