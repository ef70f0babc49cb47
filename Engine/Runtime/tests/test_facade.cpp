/* The engine's configuration, dictionary, prefix and random components. */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "zq_alert.h"
#include "zq_config.h"
#include "zq_eventlog.h"
#include "zq_facade.h"
#include "zq_res.h"
#include "zq_status.h"
#include "alert_internal.h"
#include "facade_internal.h"

using ::testing::HasSubstr;

namespace {

// Reads in binary so that comparisons are byte for byte. A file that cannot be opened gives "",
// the same as an empty one, so use exists() where the difference matters.
std::string readFile(const std::string &name)
{
    std::ifstream f(name, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

// Replaces what the file held. The stream closes on return, so the text is in the file before the
// next engine call reads it.
void writeFile(const std::string &name, const std::string &text)
{
    std::ofstream f(name, std::ios::binary);
    f << text;
}

// True for a directory too; a stat that fails for whatever reason counts as absent.
bool exists(const std::string &name)
{
    struct stat sb;
    return stat(name.c_str(), &sb) == 0;
}

// Cuts each 16-bit unit to a char, so it suits ASCII texts; a null pointer gives "".
std::string narrow(const ZQ_WCHAR *w)
{
    std::string s;
    for (; w && *w; w++)
        s += (char)*w;
    return s;
}

// Shared by the sink and the tests, and emptied in SetUp. Tests that count events clear it again
// before each step.
std::vector<std::string> events;
// The tag goes unused, so the texts land in the global vector. push_back makes a std::string of
// the text, so nothing here depends on the caller's buffer after the call.
void eventSink(void *, int, const char *, const char *text)
{
    events.push_back(text);
}

// One alert as the handler got it, with module and parameters copied into strings so that they can
// be compared after the call.
struct Seen {
    uint32_t id;
    std::string module;
    std::vector<std::string> params;
};
std::vector<Seen> seen;
// Runs for alerts between startBase, which registers it, and stopBase, which removes it. It keeps
// the id, the module and the parameters in order; the other arguments are dropped.
void handler(ZQ_Res_Handle, ZQ_Time, const char *module, const char *, uint32_t, uint32_t id, int32_t, uint32_t count,
             const ZQ_WCHAR *const *params)
{
    Seen s{id, module, {}};
    for (uint32_t i = 0; i < count; i++)
        s.params.push_back(narrow(params[i]));
    seen.push_back(s);
}

class FacadeTest : public ::testing::Test {
protected:
    std::string dir, cfgFile;
    // Filled in by startBase and given back by stopBase.
    ZQ_Res_Handle handlerHandle{0, 0};

    void SetUp() override
    {
        // mkdtemp writes the chosen name over the six X's, so this must be a writable array and
        // not a string literal.
        char tmpl[] = "/tmp/zq_facade_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir = tmpl;
        // Just the name: the file does not exist until a test or the engine writes it, and the
        // first-run test relies on that.
        cfgFile = dir + "/qvl.cfg";
        // Both vectors outlive a test, so they are emptied before the sink can add to them.
        events.clear();
        seen.clear();
        ZQ_OS_EventLogSinkSet(eventSink, nullptr);
    }
    void TearDown() override
    {
        // The sink goes first, so nothing is added to events during the clean-up.
        ZQ_OS_EventLogSinkSet(nullptr, nullptr);
        std::string cmd = "rm -rf '" + dir + "'";
        EXPECT_EQ(system(cmd.c_str()), 0);
    }

    /* Configuration and alerts, with every file in the temporary directory. */
    void startBase(const std::string &extraKeys = "")
    {
        // The paths are absolute, so the log, format, dictionary and prefix files stay out of the
        // working directory. extraKeys is placed inside the engine element, after the telephony
        // element, and must be whole elements.
        writeFile(cfgFile, "<?xml version='1.0' encoding='UTF-8' ?>\n<configuration><engine>"
                           "<alerts><log_file_directory type='string' value='" + dir + "'/>"
                           "<log_format_file type='string' value='" + dir + "/qvl.fmt'/></alerts>"
                           "<dictionary><dictionary_file type='string' value='" + dir + "/qvl.dic'/></dictionary>"
                           "<telephony><country_code_file type='string' value='" + dir + "/qvl.tel'/></telephony>" +
                               extraKeys + "</engine></configuration>\n");
        // The configuration starts first, because it holds the alerts' file names. A failed ASSERT
        // leaves this helper but not the test that called it.
        ASSERT_EQ(_ZQ_Engine_ConfigLibStart(cfgFile.c_str()), ZQ_RSNoError);
        ASSERT_EQ(_ZQ_Engine_AlertLibStart(nullptr), ZQ_RSNoError);
        ASSERT_EQ(ZQ_Engine_AlertHandlerAdd("test", 1, handler, &handlerHandle), ZQ_RSNoError);
    }
    void stopBase()
    {
        // The reverse of startBase: the handler goes while the alerts still run, and the
        // configuration stops last. Libraries a test started on top must be stopped before this.
        EXPECT_EQ(ZQ_Engine_AlertHandlerRemove(handlerHandle), ZQ_RSNoError);
        EXPECT_EQ(_ZQ_Engine_AlertLibStop(), ZQ_RSNoError);
        EXPECT_EQ(_ZQ_Engine_ConfigLibStop(), ZQ_RSNoError);
    }
};

TEST_F(FacadeTest, FirstRunWritesEveryEngineKey)
{
    ASSERT_EQ(_ZQ_Engine_ConfigLibStart(cfgFile.c_str()), ZQ_RSNoError);
    // Starting without a file succeeds and creates none; the defaults live in memory until they
    // are saved.
    EXPECT_FALSE(exists(cfgFile));
    EXPECT_EQ(ZQ_Engine_ConfigSafe(nullptr), ZQ_RSNoError);
    ASSERT_EQ(_ZQ_Engine_ConfigLibStop(), ZQ_RSNoError);

    ZQ_Config *cfg = nullptr;
    // Opens the file with the plain configuration reader, after the engine's library has stopped,
    // so the checks below see what was written and not the engine's own store.
    ASSERT_EQ(ZQ_Config_Open(&cfg, cfgFile.c_str(), nullptr), ZQ_RSNoError);
    // A row with text expects a string; a row with a null text expects number, as a boolean or as
    // an integer.
    struct Key {
        const char *name;
        int32_t number; /* -1: a string */
        const char *text;
    } keys[] = {
        {"/engine/alerts/log_level", 2, nullptr},
        {"/engine/alerts/log_to_stderr", 0, nullptr},
        {"/engine/alerts/log_to_file", 1, nullptr},
        {"/engine/alerts/log_to_system", 0, nullptr},
        {"/engine/alerts/log_file_directory", -1, "."},
        {"/engine/alerts/log_file_prefix", -1, "qvl_"},
        {"/engine/alerts/log_file_suffix", -1, "log"},
        {"/engine/alerts/log_format_file", -1, "qvl.fmt"},
        {"/engine/dictionary/dictionary_file", -1, "qvl.dic"},
        {"/engine/dictionary/default_language", -1, "en"},
        {"/engine/telephony/country_code_file", -1, "qvl.tel"},
        {"/engine/telephony/country_code", -1, "31"},
        {"/engine/telephony/area_code", -1, "30"},
        {"/engine/telephony/international_prefix", -1, "00"},
        {"/engine/telephony/national_prefix", -1, "0"},
        {"/engine/telephony/local_prefix", -1, ""},
        {"/engine/modules/directory", -1, "./"},
        {"/engine/modules/pattern", -1, "zq_*_mod.so"},
        {"/engine/signals/session_expiry_secs", 300, nullptr},
        {"/engine/notifications/session_expiry_secs", 300, nullptr},
        {"/engine/notifications/notify_delay_minimum_secs", 10, nullptr},
        {"/engine/modems/retry_delay_secs", 10, nullptr},
        {"/engine/tcp/monitor_address", 0, nullptr},
        {"/engine/tcp/last_known_address", -1, ""},
        {"/engine/tcp/monitor_address_secs", 600, nullptr},
        {"/engine/ssl/certficate_file", -1, ""},
        {"/engine/ssl/privatekey_file", -1, ""},
        {"/engine/ssl/handshake_timeout_secs", 5, nullptr},
        {"/engine/http/listen_port", 8080, nullptr},
        {"/engine/http/secure_listen_port", 8443, nullptr},
        {"/engine/http/listen_address", -1, "0.0.0.0"},
        {"/engine/http/secure_listen_address", -1, "0.0.0.0"},
        {"/engine/http/session_expiry_secs", 300, nullptr},
        {"/engine/http/connection_timeout_secs", 5, nullptr},
        {"/engine/http/connections_max", 0, nullptr},
        {"/engine/http/sessions_max", 10000, nullptr},
        {"/engine/http/default_charset", -1, "UTF-8"},
        {"/engine/shared_files/directory", -1, "shared"},
    };
    // The row decides whether a string is due, but the type found decides between boolean and
    // integer. So log_to_file with number 1 passes as a true boolean and as the integer 1 alike.
    for (const Key &k : keys) {
        int32_t type = -1;
        ZQ_Config_Value v;
        // An ASSERT, because without the key there would be no value in v to look at.
        ASSERT_TRUE(ZQ_Config_GetGeneric(cfg, k.name, &type, &v)) << k.name;
        if (k.text) {
            ASSERT_EQ(type, ZQ_CONFIG_TYPE_STRING) << k.name;
            EXPECT_STREQ(v.string, k.text) << k.name;
        } else if (type == ZQ_CONFIG_TYPE_BOOL) {
            EXPECT_EQ(v.bool_, k.number) << k.name;
        } else {
            ASSERT_EQ(type, ZQ_CONFIG_TYPE_INT) << k.name;
            EXPECT_EQ(v.integer, k.number) << k.name;
        }
    }
    int32_t type;
    ZQ_Config_Value v;
    // /module lies outside the engine's own keys but is made as well, while index_url must be
    // absent from the file.
    EXPECT_TRUE(ZQ_Config_GetGeneric(cfg, "/module", &type, &v));
    EXPECT_FALSE(ZQ_Config_GetGeneric(cfg, "/engine/shared_files/index_url", &type, &v));
    ZQ_Config_Close(cfg, FALSE);
}

TEST_F(FacadeTest, MistypedKeyYieldsDefaultAndCallsBeforeStart)
{
    // Before the start the reader hands back the default it was given, whereas saving reports that
    // nothing is started.
    EXPECT_EQ(ZQ_Engine_ConfigInt("/engine/http/session_expiry_secs", 300), 300);
    EXPECT_EQ(ZQ_Engine_ConfigSafe(nullptr), ZQ_RSNotInitialized);
    // The number is stored with type string. The integer reader does not convert it and gives 300,
    // while the string reader still finds "900".
    writeFile(cfgFile, "<configuration><engine><http><session_expiry_secs type='string' value='900'/></http>"
                       "</engine></configuration>");
    ASSERT_EQ(_ZQ_Engine_ConfigLibStart(cfgFile.c_str()), ZQ_RSNoError);
    EXPECT_EQ(_ZQ_Engine_ConfigLibStart(cfgFile.c_str()), ZQ_RSNoError); /* second start: nothing */
    EXPECT_EQ(ZQ_Engine_ConfigInt("/engine/http/session_expiry_secs", 300), 300);
    const char *s = nullptr;
    EXPECT_TRUE(ZQ_Engine_ConfigGetString("/engine/http/session_expiry_secs", &s));
    EXPECT_STREQ(s, "900");
    ASSERT_EQ(_ZQ_Engine_ConfigLibStop(), ZQ_RSNoError);
}

/* A value the readers cannot use is told once, with its key and the text
 * the file has, and the reader gets its default; a password is not shown. */
TEST_F(FacadeTest, UnusableValuesAreToldWithTheirKey)
{
    // Neither "5m" as an integer nor "yes" as a boolean stops the start; the complaint comes when
    // the key is read.
    startBase("<http><session_expiry_secs type='int' value='5m'/></http>"
              "<tcp><monitor_address type='bool' value='yes'/></tcp>");
    // The parents are made before the password below them, /module first and then /module/users.
    ZQ_Engine_ConfigNone("/module");
    ZQ_Engine_ConfigAddNone("/module/users");
    ZQ_Engine_ConfigAddString("/module/users/admin_password", "secret");
    // Drops whatever the start reported, so the count below covers just the reads that follow.
    seen.clear();
    EXPECT_EQ(ZQ_Engine_ConfigInt("/engine/http/session_expiry_secs", 300), 300);
    // The same key a second time: the default again, but no second alert.
    EXPECT_EQ(ZQ_Engine_ConfigInt("/engine/http/session_expiry_secs", 300), 300);
    EXPECT_EQ(ZQ_Engine_ConfigBool("/engine/tcp/monitor_address", 0), 0);
    // Stored as a plain string but read as a wide one, so the type does not fit and the default
    // u"x" comes back.
    EXPECT_EQ(std::u16string(ZQ_Engine_ConfigWString("/module/users/admin_password", u"x")), u"x");
    EXPECT_STREQ(ZQ_Engine_ConfigString("/engine/telephony/country_code", "31"), "31"); /* a good value */
    // Five reads give three alerts: one for the expiry read twice, one for monitor_address and one
    // for the password. The country code is fine and adds none.
    ASSERT_EQ(seen.size(), 3u);
    for (const Seen &s : seen) {
        EXPECT_EQ(s.id, 104u);
        EXPECT_EQ(s.module, "Configuration");
    }
    EXPECT_EQ(seen[0].params, (std::vector<std::string>{"/engine/http/session_expiry_secs", "5m"}));
    EXPECT_EQ(seen[1].params, (std::vector<std::string>{"/engine/tcp/monitor_address", "yes"}));
    // The key is still named, but its text is replaced, so "secret" does not reach the alert.
    EXPECT_EQ(seen[2].params, (std::vector<std::string>{"/module/users/admin_password", "(not shown)"}));
    stopBase();
    /* The file keeps what the user wrote. */
    std::string back = readFile(cfgFile);
    // The default 300 was handed to the reader but not put in the store, so the user's "5m"
    // survives the save.
    EXPECT_THAT(back, HasSubstr("<session_expiry_secs type='int' value='5m'/>"));
    EXPECT_THAT(back, HasSubstr("<monitor_address type='bool' value='yes'/>"));
}

/* A listen port must be a number from 1 to 65535: anything else would make
 * the server listen elsewhere (0: on a port of the system's choice), so the
 * start fails with the key, the value and the file, and the file stays as
 * it was. */
TEST_F(FacadeTest, ListenPortsOutsideTheRangeFailTheStart)
{
    // element goes into the http element of a file of its own; shown is how the message must
    // begin, up to the file name.
    struct Case {
        const char *element;
        const char *shown;
    } cases[] = {
        {"<listen_port type='int' value='abc'/>", "Invalid value 'abc' of /engine/http/listen_port"},
        {"<listen_port type='int' value='0'/>", "Invalid value '0' of /engine/http/listen_port"},
        {"<listen_port type='int' value='70000'/>", "Invalid value '70000' of /engine/http/listen_port"},
        {"<listen_port type='int' value='-1'/>", "Invalid value '-1' of /engine/http/listen_port"},
        {"<listen_port type='int' value='1e3'/>", "Invalid value '1e3' of /engine/http/listen_port"},
        {"<listen_port type='string' value='8081'/>", "Invalid value '8081' of /engine/http/listen_port"},
        {"<secure_listen_port type='int' value='65536'/>",
         "Invalid value '65536' of /engine/http/secure_listen_port"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.element);
        // Each case must give exactly one event, so those of the case before are dropped.
        events.clear();
        std::string text = std::string("<configuration><engine><http>") + c.element + "</http></engine></configuration>";
        writeFile(cfgFile, text);
        // Needs no stop afterwards: a failed start leaves the library unstarted, which the
        // ConfigSafe call below confirms.
        EXPECT_EQ(_ZQ_Engine_ConfigLibStart(cfgFile.c_str()), ZQ_RSInvalidValue);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_THAT(events[0], HasSubstr(std::string(c.shown) + " in configuration file '" + cfgFile +
                                         "': a port is a number from 1 to 65535"));
        EXPECT_EQ(ZQ_Engine_ConfigSafe(nullptr), ZQ_RSNotInitialized);
        // Compared whole, so even adding the missing default keys to the file would fail here.
        EXPECT_EQ(readFile(cfgFile), text);
    }
    // Both ends of the range are allowed, and so are blanks around the number.
    for (const char *port : {"1", "65535", " 8081 "}) {
        writeFile(cfgFile, std::string("<configuration><engine><http><listen_port type='int' value='") + port +
                               "'/></http></engine></configuration>");
        EXPECT_EQ(_ZQ_Engine_ConfigLibStart(cfgFile.c_str()), ZQ_RSNoError) << port;
        // Must follow each start. A start while the library runs returns ZQ_RSNoError without
        // reading the file, so the next port would pass untested.
        EXPECT_EQ(_ZQ_Engine_ConfigLibStop(), ZQ_RSNoError);
    }
}

TEST_F(FacadeTest, ConfigFileFailures)
{
    // The elements are not closed. This gives two events: the first has the position, the second
    // says that the file could not be read.
    writeFile(cfgFile, "<configuration><engine>");
    EXPECT_EQ(_ZQ_Engine_ConfigLibStart(cfgFile.c_str()), ZQ_RSSyntaxError);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_THAT(events[0], HasSubstr("Syntax error in configuration file '" + cfgFile + "', line 1, column"));
    EXPECT_THAT(events[1], HasSubstr("Could not read configuration file '" + cfgFile + "'; Syntax error"));

    /* An empty file and a directory are said to be what they are. */
    events.clear();
    // A file of no bytes is a failed read and not a syntax error, so there is one event and no
    // position.
    writeFile(cfgFile, "");
    EXPECT_EQ(_ZQ_Engine_ConfigLibStart(cfgFile.c_str()), ZQ_RSOSCallFailed);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_THAT(events[0], HasSubstr("Could not read configuration file '" + cfgFile + "'; the file is empty"));
    events.clear();
    EXPECT_EQ(_ZQ_Engine_ConfigLibStart(dir.c_str()), ZQ_RSOSCallFailed);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_THAT(events[0], HasSubstr("Could not read configuration file '" + dir + "'; it is a directory"));

    /* Another root element: refused, and the file is not rewritten. */
    events.clear();
    writeFile(cfgFile, "<config><engine/></config>");
    EXPECT_EQ(_ZQ_Engine_ConfigLibStart(cfgFile.c_str()), ZQ_RSSyntaxError);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_THAT(events[0], HasSubstr("Syntax error in configuration file '" + cfgFile +
                                     "', line 1, column 0: the root element is 'config', not 'configuration'"));
    // A start that took the root element for an empty configuration could replace the user's file
    // with defaults at the next save.
    EXPECT_EQ(readFile(cfgFile), "<config><engine/></config>");

    /* A store that cannot be written stays open. */
    events.clear();
    // The directory "missing" does not exist. The start treats the file as simply absent and
    // succeeds; the stop is the first to fail, when it has to write.
    std::string lost = dir + "/missing/qvl.cfg";
    ASSERT_EQ(_ZQ_Engine_ConfigLibStart(lost.c_str()), ZQ_RSNoError);
    EXPECT_NE(_ZQ_Engine_ConfigLibStop(), ZQ_RSNoError);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_THAT(events[0], HasSubstr("Could not close/safe the configuration; "));
    // Works because the failed stop kept the store. Saving to a path that can be written lets the
    // second stop succeed; a store left open would make the next test's start do nothing.
    EXPECT_EQ(ZQ_Engine_ConfigSafe(cfgFile.c_str()), ZQ_RSNoError);
    EXPECT_EQ(_ZQ_Engine_ConfigLibStop(), ZQ_RSNoError);
}

TEST_F(FacadeTest, RandomBytesOnlyWhileStarted)
{
    unsigned char buff[16];
    // A known filling shows that the refused call below leaves the buffer untouched.
    memset(buff, 0xAB, sizeof buff);
    EXPECT_EQ(ZQ_Engine_RandomBytes(sizeof buff, buff), ZQ_RSNotInitialized);
    for (unsigned char c : buff)
        EXPECT_EQ(c, 0xAB);
    EXPECT_EQ(_ZQ_Engine_RandomLibStop(), ZQ_RSNotInitialized);
    ASSERT_EQ(_ZQ_Engine_RandomLibStart(), ZQ_RSNoError);
    // The bytes themselves are not compared: random output may hold any value, 0xAB included.
    EXPECT_EQ(ZQ_Engine_RandomBytes(sizeof buff, buff), ZQ_RSNoError);
    EXPECT_EQ(_ZQ_Engine_RandomLibStop(), ZQ_RSNoError);
    EXPECT_EQ(ZQ_Engine_RandomBytes(sizeof buff, buff), ZQ_RSNotInitialized);
}

TEST_F(FacadeTest, DictionarySyntaxErrorStopsTheStart)
{
    // The dictionary's errors arrive as alerts, so the handler must be registered before the
    // dictionary starts.
    startBase();
    writeFile(dir + "/qvl.dic", "<dictionary>\n<language code='en'>\n</dictionary>");
    EXPECT_EQ(_ZQ_Engine_LangLibStart(), ZQ_RSSyntaxError);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, 103u);
    EXPECT_EQ(seen[0].module, "Dictionary");
    // Checked before indexing. The parameters are the file, the line, the column and a fourth that
    // is not compared.
    ASSERT_EQ(seen[0].params.size(), 4u);
    EXPECT_EQ(seen[0].params[0], dir + "/qvl.dic");
    EXPECT_EQ(seen[0].params[1], "3");
    EXPECT_EQ(seen[0].params[2], "2");
    // The failed start left nothing to stop.
    EXPECT_EQ(_ZQ_Engine_LangLibStop(), ZQ_RSNotInitialized);
    stopBase();
}

TEST_F(FacadeTest, MissingDictionaryIsWrittenAtStop)
{
    startBase();
    ASSERT_EQ(_ZQ_Engine_LangLibStart(), ZQ_RSNoError);
    // No dictionary file exists yet, so this puts the string in memory, where the two calls below
    // find it. It reaches the file at the stop.
    EXPECT_EQ(ZQ_Engine_LangDefaultString("en", 3, 7, u"Hello %1"), ZQ_RSNoError);
    EXPECT_EQ(narrow(ZQ_Engine_LangStringGet("en", 3, 7)), "Hello %1");
    // "s" describes one char string argument, which takes the place of %1. The result belongs to
    // the caller, who gives it back with ZQ_Engine_LangStringFree.
    ZQ_WCHAR *s = ZQ_Engine_LangStringCompose("en", 3, 7, "s", "world");
    EXPECT_EQ(narrow(s), "Hello world");
    ZQ_Engine_LangStringFree(s);
    ASSERT_EQ(_ZQ_Engine_LangLibStop(), ZQ_RSNoError);
    EXPECT_THAT(readFile(dir + "/qvl.dic"), HasSubstr("<string id='7'>Hello %1</string>"));

    /* Read back on the next start. */
    ASSERT_EQ(_ZQ_Engine_LangLibStart(), ZQ_RSNoError);
    // Without a language code the string is still found, here in en. As the library was restarted,
    // the text can come from the file alone.
    EXPECT_EQ(narrow(ZQ_Engine_LangStringGet(nullptr, 3, 7)), "Hello %1");
    const char *codes[4];
    EXPECT_EQ(ZQ_Engine_LangAvailable(4, codes), ZQ_RSNoError);
    EXPECT_STREQ(codes[0], "en");
    ASSERT_EQ(_ZQ_Engine_LangLibStop(), ZQ_RSNoError);
    stopBase();
}

TEST_F(FacadeTest, MissingPrefixFileStillSetsTheDefaults)
{
    // This is a second telephony element beside the one startBase writes. Keys of both are used:
    // the file name from the first and the codes from this one.
    startBase("<telephony><country_code type='string' value='49'/><area_code type='string' value='89'/>"
              "</telephony>");
    // A missing prefix file is an alert and not a failure, so the number analysis works with the
    // configured codes.
    ASSERT_EQ(_ZQ_Engine_PrefixLibStart(), ZQ_RSNoError);
    /* Told as missing, not as a syntax error on line 0. */
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].id, 107u);
    EXPECT_EQ(seen[0].module, "Areacodes");
    EXPECT_EQ(seen[0].params, (std::vector<std::string>{dir + "/qvl.tel", "No such file or directory"}));
    const char *country = nullptr, *area = nullptr, *local = nullptr;
    // The number names no country, so the country must come from the configured 49. The area and
    // local parts are asked for but not compared.
    EXPECT_EQ(ZQ_Engine_PrefixAnalyze(0, "0891234567", nullptr, &country, nullptr, &area, nullptr, &local),
              ZQ_RSNoError);
    EXPECT_STREQ(country, "49");
    ASSERT_EQ(_ZQ_Engine_PrefixLibStop(), ZQ_RSNoError);
    EXPECT_EQ(_ZQ_Engine_PrefixLibStop(), ZQ_RSNotInitialized);
    EXPECT_EQ(ZQ_Engine_PrefixAnalyze(0, "0891234567", nullptr, &country, nullptr, &area, nullptr, &local),
              ZQ_RSNotInitialized);

    /* A code of more than five digits fails the start. */
    ZQ_Engine_ConfigSetString("/engine/telephony/country_code", "123456");
    EXPECT_EQ(_ZQ_Engine_PrefixLibStart(), ZQ_RSInvalidParameter);
    stopBase();
}

}  // namespace
