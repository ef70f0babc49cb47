#include <gtest/gtest.h>

#include <sys/stat.h>

#include "common_env.h"
#include "fake_service_layer.h"
#include "zq_status.h"
#include "qvl_pages.h"

namespace {

TEST(ConfigName, NextNumberedName)
{
    struct Case {
        const char *current, *next;
    } cases[] = {
        {"/q/cfg/config_07.xml", "/q/cfg/config_08.xml"},
        {"/q/cfg/config_99.xml", "/q/cfg/config_10.xml"},  // as many digits as before
        {"/q/cfg/config_00.xml", "/q/cfg/config_01.xml"},
        {"/q/cfg/c9.xml", "/q/cfg/c1.xml"},
        {"/q/cfg/settings.xml", "/q/cfg/settings_00.xml"},
        {"/q/cfg/settings", "/q/cfg/settings_00.xml"},
        {"/q.d/cfg/settings", "/q.d/cfg/settings_00.xml"},  // a dot of a directory is no extension
        {"/q/cfg/a1234567890.xml", "/q/cfg/a1234567890.xml"},  // ten digits: kept
        {"/q/cfg/a123456789.xml", "/q/cfg/a123456790.xml"},
        {"7.xml", "7_00.xml"},  // the name's first character is never a digit of the number
        {"77.xml", "78.xml"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.next, QVL_ConfigNextName(c.current)) << c.current;
    std::string longName = "/" + std::string(254, 'a') + ".xml";  // 259 characters
    EXPECT_EQ(longName, QVL_ConfigNextName(longName));
}

class ConfigCore : public CommonEnv {};

TEST_F(ConfigCore, DefaultsNeedTheInstallationDirectory)
{
    DeleteValue("Install_Dir");
    EXPECT_EQ(0, QVL_ConfigInit());
    EXPECT_EQ(nullptr, QVL_Config());
}

TEST_F(ConfigCore, DefaultsAreMadeUnderTheInstallationDirectory)
{
    ASSERT_EQ(1, QVL_ConfigInit());
    ZQ_Config *c = QVL_Config();
    const char *s = nullptr;
    ASSERT_TRUE(ZQ_Config_GetString(c, "/engine/modules/directory", &s));
    EXPECT_EQ(install + "/", s);  // the modules are beside the host
    ASSERT_TRUE(ZQ_Config_GetString(c, "/engine/telephony/country_code_file", &s));
    EXPECT_EQ(install + "/qvl.tel", s);
    ASSERT_TRUE(ZQ_Config_GetString(c, "/module/csv/map_pattern", &s));
    EXPECT_EQ(install + "/*.map", s);
    ASSERT_TRUE(ZQ_Config_GetString(c, "/engine/modules/pattern", &s));
    EXPECT_STREQ("zq_*_mod.so", s);
    ASSERT_TRUE(ZQ_Config_GetString(c, "/module/javascript/script_pattern", &s));
    EXPECT_EQ(install + "/js/*.js", s);
    int32_t port = 0;
    EXPECT_TRUE(ZQ_Config_GetInt(c, "/engine/http/listen_port", &port));
    EXPECT_EQ(8080, port);
    const ZQ_WCHAR *w = nullptr;
    ASSERT_TRUE(ZQ_Config_GetWString(c, "/module/users/admin_password", &w));
    EXPECT_EQ(u"quarzelpinbow", std::u16string(w));
    EXPECT_TRUE(ZQ_Config_Changed(c));
}

TEST_F(ConfigCore, ReadingAddsOnlyTheMissingKeys)
{
    std::string file = dir / "mine.xml";
    WriteFile(file, "<?xml version='1.0' encoding='UTF-8' ?>\n<configuration><engine><http>"
                    "<listen_port type='int' value='9000'/><server_name type='string' value='q.example'/>"
                    "</http></engine></configuration>\n");
    ASSERT_EQ(1, QVL_ConfigFileRead(file.c_str()));
    ZQ_Config *c = QVL_Config();
    int32_t port = 0;
    EXPECT_TRUE(ZQ_Config_GetInt(c, "/engine/http/listen_port", &port));
    EXPECT_EQ(9000, port);
    const char *s = nullptr;
    ASSERT_TRUE(ZQ_Config_GetString(c, "/engine/http/listen_address", &s));
    EXPECT_STREQ("0.0.0.0", s);
    char url[64];
    ASSERT_EQ(1, QVL_ConfigUrl(sizeof url, url));
    EXPECT_STREQ("http://q.example:9000", url);

    EXPECT_EQ(0, QVL_ConfigFileRead((dir / "missing.xml").c_str()));
    WriteFile(dir / "bad.xml", "<configuration><engine>");
    EXPECT_EQ(0, QVL_ConfigFileRead((dir / "bad.xml").c_str()));
}

TEST_F(ConfigCore, TheUrlOfTheWebInterface)
{
    ASSERT_EQ(1, QVL_ConfigInit());
    ZQ_Config *c = QVL_Config();
    struct Case {
        bool monitor;
        const char *server, *listen;
        const char *url;
    } cases[] = {
        {false, "", "0.0.0.0", "http://localhost:8080"},
        {false, "", "192.0.2.7", "http://192.0.2.7:8080"},
        {false, "q.example", "192.0.2.7", "http://q.example:8080"},
        {true, "q.example", "192.0.2.7", "http://localhost:8080"},
    };
    char url[64];
    for (const Case &k : cases) {
        ZQ_Config_SetBool(c, "/engine/tcp/monitor_address", k.monitor);
        ZQ_Config_SetString(c, "/engine/http/server_name", k.server);
        ZQ_Config_SetString(c, "/engine/http/listen_address", k.listen);
        ASSERT_EQ(1, QVL_ConfigUrl(sizeof url, url));
        EXPECT_STREQ(k.url, url);
    }
    ZQ_Config_Remove(c, "/engine/http/listen_port");
    ZQ_Config_Remove(c, "/engine/http/listen_address");
    ZQ_Config_SetBool(c, "/engine/tcp/monitor_address", 0);
    ZQ_Config_SetString(c, "/engine/http/server_name", "");
    ASSERT_EQ(1, QVL_ConfigUrl(sizeof url, url));
    EXPECT_STREQ("http://localhost:8080", url);
    EXPECT_EQ(0, QVL_ConfigUrl(strlen("localhost") + 8, url));  // the host and 9 more are needed
    EXPECT_EQ(1, QVL_ConfigUrl(strlen("localhost") + 14, url));
}

TEST_F(ConfigCore, SavesAreNumberedAndNamedInTheKeyStore)
{
    ASSERT_EQ(1, QVL_ConfigInit());
    ASSERT_EQ(1, QVL_ConfigFileSafe());
    std::string first = install + "/cfg/config_00.xml";
    EXPECT_EQ(first, ConfigFile());
    EXPECT_NE(std::string::npos, ReadFile(first).find("<listen_port type='int' value='8080'/>"));

    ZQ_Config_SetInt(QVL_Config(), "/engine/http/listen_port", 9001);
    ASSERT_EQ(1, QVL_ConfigFileSafe());
    EXPECT_EQ(install + "/cfg/config_01.xml", ConfigFile());
    EXPECT_NE(std::string::npos, ReadFile(ConfigFile()).find("<listen_port type='int' value='9001'/>"));
    EXPECT_TRUE(Exists(first));  // the older file stays

    ASSERT_EQ(1, QVL_ConfigFileSafe());  // unchanged: nothing written, the name stays
    EXPECT_EQ(install + "/cfg/config_01.xml", ConfigFile());
    EXPECT_FALSE(Exists(install + "/cfg/config_02.xml"));
}

/* qvl -i names the file the service makes on its first start: until it
 * exists it is no configuration, and the first save writes it. */
TEST_F(ConfigCore, AnInstalledConfigFileIsWrittenUnderItsOwnNameUntilItExists)
{
    std::string installed = install + "/qvl.cfg";
    SetValue("ConfigFile", installed);
    char buff[QVL_PATH_BUFFER];
    EXPECT_EQ(0, QVL_ConfigFileExisting(sizeof buff, buff));
    ASSERT_EQ(1, QVL_ConfigInit());
    ASSERT_EQ(1, QVL_ConfigFileSafe());
    EXPECT_EQ(installed, ConfigFile());
    EXPECT_NE(std::string::npos, ReadFile(installed).find("<listen_port type='int' value='8080'/>"));
    ASSERT_EQ(1, QVL_ConfigFileExisting(sizeof buff, buff));
    EXPECT_EQ(installed, buff);

    ZQ_Config_SetInt(QVL_Config(), "/engine/http/listen_port", 9003);
    ASSERT_EQ(1, QVL_ConfigFileSafe());
    EXPECT_EQ(install + "/qvl_00.cfg", ConfigFile());
    EXPECT_NE(std::string::npos, ReadFile(installed).find("<listen_port type='int' value='8080'/>"));
}

TEST_F(ConfigCore, AFailedWriteIsReportedAndTheKeyStoreKeepsItsFile)
{
    SetValue("ConfigFile", dir / "gone/config_03.xml");
    ASSERT_EQ(1, QVL_ConfigInit());
    std::string error;
    EXPECT_EQ(0, QVL_ConfigFileSafe(&error));
    EXPECT_NE(std::string::npos, error.find("gone/config_03.xml")) << error;
    EXPECT_EQ(dir / "gone/config_03.xml", ConfigFile());
}

/* Without Install_Dir a program finds the installation it is part of. */
TEST_F(ConfigCore, TheInstallationBesideAProgramIsTheFolderThatHoldsTheHost)
{
    char buff[QVL_PATH_BUFFER];
    EXPECT_EQ(0, QVL_InstallBeside(install.c_str(), sizeof buff, buff));
    WriteFile(install + "/qvl", "#!/bin/sh\n");
    EXPECT_EQ(0, QVL_InstallBeside(install.c_str(), sizeof buff, buff));  // not a program
    ASSERT_EQ(0, chmod((install + "/qvl").c_str(), 0755));
    ASSERT_EQ(1, QVL_InstallBeside(install.c_str(), sizeof buff, buff));
    EXPECT_EQ(install, buff);
    EXPECT_EQ(0, QVL_InstallBeside(install.c_str(), install.size(), buff));  // too small
    EXPECT_EQ(0, QVL_InstallBeside(nullptr, sizeof buff, buff));
    /* The recorded folder comes first. */
    SetValue("Install_Dir", "/opt/quelvane");
    ASSERT_EQ(1, QVL_InstallDir(sizeof buff, buff));
    EXPECT_STREQ("/opt/quelvane", buff);
}

TEST_F(ConfigCore, Apply)
{
    FakeServiceLayer services;
    RecordingHooks hooks;
    ASSERT_EQ(1, QVL_ConfigInit());
    services.managerError = EACCES;
    EXPECT_EQ(0, QVL_ConfigApply(services, hooks));
    EXPECT_EQ("error You need to be an administrator to change the configuration\n", hooks.log);
    EXPECT_EQ("", ConfigFile());

    services.managerError = 0;
    hooks.log.clear();
    EXPECT_EQ(1, QVL_ConfigApply(services, hooks));
    EXPECT_EQ("start dialog\n", hooks.log);
    EXPECT_EQ(install + "/cfg/config_00.xml", ConfigFile());

    services.log.clear();
    hooks.log.clear();
    EXPECT_EQ(1, QVL_ConfigApply(services, hooks));  // unchanged: nothing, no rights asked for
    EXPECT_EQ("", hooks.log);
    EXPECT_EQ("", services.log);

    SetValue("ConfigFile", dir / "gone/config_00.xml");
    ZQ_Config_SetInt(QVL_Config(), "/engine/http/listen_port", 9002);
    EXPECT_EQ(0, QVL_ConfigApply(services, hooks));
    EXPECT_EQ(0u, hooks.log.find("error Could not write the configuration file"));
    EXPECT_EQ(std::string::npos, hooks.log.find("start dialog"));
}

/* The record of the administrator password the service took goes into
 * every save as the current file holds it at that moment (the service
 * writes it there at its starts), not as it was when the program read the
 * configuration; a password typed on the Administrator page gets an empty
 * record, which the service takes at its next start. */
TEST_F(ConfigCore, ASaveWritesTheTakenPasswordAsTheCurrentFileHoldsIt)
{
    const std::string first = install + "/qvl.cfg";
    SetValue("ConfigFile", first);
    auto configuration = [](const std::string &taken) {
        return "<?xml version='1.0' encoding='UTF-8' ?>\n<configuration><module><users>"
               "<admin_password type='wstring' value='first-pass'/>" +
               (taken.empty() ? "" : "<admin_password_taken type='string' value='" + taken + "'/>") +
               "</users></module></configuration>\n";
    };
    auto taken = [&](std::string *value) {
        ZQ_Config *c = nullptr;
        EXPECT_EQ(ZQ_RSNoError, ZQ_Config_Open(&c, ConfigFile().c_str(), nullptr));
        const char *text = nullptr;
        bool has = c != nullptr && ZQ_Config_GetString(c, QVL_ADMIN_PASSWORD_TAKEN, &text);
        *value = has && text != nullptr ? text : "";
        if (c != nullptr)
            ZQ_Config_Close(c, FALSE);
        return has;
    };
    std::string value;

    /* Read while the service had taken H0; it took H1 since. */
    WriteFile(first, configuration("H0"));
    ASSERT_EQ(1, QVL_ConfigFileRead(first.c_str()));
    WriteFile(first, configuration("H1"));
    QVL_AlertsPage(QVL_Config()).SetLevelButton(1012);
    ASSERT_EQ(1, QVL_ConfigFileSafe());
    ASSERT_EQ(install + "/qvl_00.cfg", ConfigFile());
    ASSERT_TRUE(taken(&value));
    EXPECT_EQ("H1", value);

    /* A typed password: an empty record, taken at the next start; the
     * service then writes H2 into the file it started with. */
    QVL_AdminPage admin(QVL_Config());
    ASSERT_EQ(QVL_Leave::Ok, admin.Leave("second-pass", "second-pass").kind);
    ASSERT_EQ(1, QVL_ConfigFileSafe());
    ASSERT_EQ(install + "/qvl_01.cfg", ConfigFile());
    ASSERT_TRUE(taken(&value));
    EXPECT_EQ("", value);
    std::string written = ReadFile(ConfigFile());
    written.replace(written.find("value=''/>"), 10, "value='H2'/>");
    WriteFile(ConfigFile(), written);

    /* The same window saves again, its password fields as shown: H2 stays. */
    ASSERT_EQ(QVL_Leave::Ok, admin.Leave("second-pass", "second-pass", false).kind);
    QVL_AlertsPage(QVL_Config()).SetLevelButton(1010);
    ASSERT_EQ(1, QVL_ConfigFileSafe());
    ASSERT_EQ(install + "/qvl_02.cfg", ConfigFile());
    ASSERT_TRUE(taken(&value));
    EXPECT_EQ("H2", value);
    EXPECT_NE(std::string::npos, ReadFile(ConfigFile()).find("value='second-pass'"));

    /* A file without the record (an earlier installation's): none is
     * written, as the service would find it. */
    WriteFile(ConfigFile(), configuration(""));
    QVL_AlertsPage(QVL_Config()).SetLevelButton(1011);
    ASSERT_EQ(1, QVL_ConfigFileSafe());
    EXPECT_FALSE(taken(&value)) << value;

    /* The typed mark goes with the configuration: a new one is not typed. */
    QVL_AdminPage(QVL_Config()).Leave("third-pass", "third-pass");
    QVL_ConfigFree();
    WriteFile(ConfigFile(), configuration("H3"));
    ASSERT_EQ(1, QVL_ConfigFileRead(ConfigFile().c_str()));
    QVL_AlertsPage(QVL_Config()).SetLevelButton(1012);
    ASSERT_EQ(1, QVL_ConfigFileSafe());
    ASSERT_TRUE(taken(&value));
    EXPECT_EQ("H3", value);
}

/* The wizard's new configuration from scratch: a file the service never
 * made gives no record; a typed password an empty one. */
TEST_F(ConfigCore, ANewConfigurationTakesItsTypedPassword)
{
    SetValue("ConfigFile", install + "/qvl.cfg");
    ASSERT_EQ(1, QVL_ConfigInit());
    ASSERT_EQ(1, QVL_ConfigFileSafe());
    EXPECT_EQ(std::string::npos, ReadFile(ConfigFile()).find("admin_password_taken"));
    ZQ_Config_SetString(QVL_Config(), QVL_ADMIN_PASSWORD_TAKEN, "stale");
    ZQ_Config_SetInt(QVL_Config(), "/engine/http/listen_port", 9004);
    ASSERT_EQ(1, QVL_ConfigFileSafe());
    EXPECT_EQ(std::string::npos, ReadFile(ConfigFile()).find("admin_password_taken")) << "as the file had it";
    ASSERT_EQ(QVL_Leave::Ok, QVL_AdminPage(QVL_Config()).Leave("first-pass", "first-pass").kind);
    ASSERT_EQ(1, QVL_ConfigFileSafe());
    EXPECT_NE(std::string::npos, ReadFile(ConfigFile()).find("<admin_password_taken type='string' value=''/>"));
}

TEST(Utf16, RoundTrip)
{
    EXPECT_EQ(u"Gr\u00fc\u00dfe \u20ac", QVL_Utf16("Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac"));
    EXPECT_EQ("Gr\xc3\xbc\xc3\x9f" "e \xe2\x82\xac", QVL_Utf8(u"Gr\u00fc\u00dfe \u20ac"));
    EXPECT_EQ(u"a?b", QVL_Utf16("a\xff" "b"));
}

}  // namespace

namespace {

// The configuration a desktop program writes is its user's alone: the file
// 0600 and the folder it makes for it 0700.
TEST_F(ConfigCore, WrittenConfigurationsAreTheOwnersAlone)
{
    ASSERT_EQ(1, QVL_ConfigInit());
    ASSERT_EQ(1, QVL_ConfigFileSafe());
    struct stat st;
    ASSERT_EQ(0, stat((install + "/cfg").c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 07777u);
    ASSERT_EQ(0, stat(ConfigFile().c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 07777u);
}

}  // namespace
