#include <errno.h>
#include <string.h>
#include <sys/stat.h>

#include <dirent.h>

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "temp_dir.h"
#include "zq_registry.h"

namespace {

class RegistryTest : public StoreEnv {
protected:
    ZQ_OS_RegKey *Create(const char *path)
    {
        ZQ_OS_RegKey *key = nullptr;
        EXPECT_EQ(0, ZQ_OS_RegKeyCreate(path, &key)) << path;
        return key;
    }
    std::string Text(ZQ_OS_RegKey *key, const char *name, uint32_t *type = nullptr)
    {
        char buff[512];
        uint32_t size = sizeof buff;
        EXPECT_EQ(0, ZQ_OS_RegValueQuery(key, name, type, buff, &size)) << name;
        return std::string(buff, size);
    }
};

TEST_F(RegistryTest, TypedValuesRoundTripThroughTheFileWithOwnerOnlyMode)
{
    ZQ_OS_RegKey *key = Create("SOFTWARE\\Ostrel\\Quelvane");
    const char cfg[] = "/opt/quelvane/qvl.cfg";
    const char home[] = "$HOME/q";
    uint32_t flag = 0xFFFFFFFFu;
    const char list[] = "Eventlog\0RasMan\0";
    ASSERT_EQ(0, ZQ_OS_RegValueSet(key, "ConfigFile", ZQ_REG_EXPAND_SZ, cfg, sizeof cfg));
    ASSERT_EQ(0, ZQ_OS_RegValueSet(key, "Install_Dir", ZQ_REG_SZ, home, sizeof home));
    ASSERT_EQ(0, ZQ_OS_RegValueSet(key, "ShowDialogOnStartup", ZQ_REG_DWORD, &flag, sizeof flag));
    ASSERT_EQ(0, ZQ_OS_RegValueSet(key, "List", ZQ_REG_MULTI_SZ, list, sizeof list));
    ZQ_OS_RegKeyClose(key);

    struct stat st;
    ASSERT_EQ(0, stat(registry.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);

    /* A fresh handle reads everything back from the file. */
    ZQ_OS_RegKey *again = nullptr;
    ASSERT_EQ(0, ZQ_OS_RegKeyOpen("software\\OSTREL\\quelvane", &again));
    uint32_t type = 0;
    EXPECT_EQ(std::string(cfg, sizeof cfg), Text(again, "configfile", &type));
    EXPECT_EQ(ZQ_REG_EXPAND_SZ, type);
    EXPECT_EQ(std::string(home, sizeof home), Text(again, "Install_Dir", &type));
    EXPECT_EQ(ZQ_REG_SZ, type);
    EXPECT_EQ(std::string(list, sizeof list), Text(again, "List", &type));
    EXPECT_EQ(ZQ_REG_MULTI_SZ, type);
    uint32_t number = 0, size = sizeof number;
    ASSERT_EQ(0, ZQ_OS_RegValueQuery(again, "ShowDialogOnStartup", &type, &number, &size));
    EXPECT_EQ(ZQ_REG_DWORD, type);
    EXPECT_EQ(0xFFFFFFFFu, number);
    EXPECT_EQ(4u, size);
    ZQ_OS_RegKeyClose(again);

    /* Parents exist once a child was created; no temporary file is left. */
    ASSERT_EQ(0, ZQ_OS_RegKeyOpen("SOFTWARE", &again));
    ZQ_OS_RegKeyClose(again);
    std::vector<std::string> names;
    DIR *d = opendir((dir / "etc").c_str());
    ASSERT_NE(nullptr, d);
    while (struct dirent *e = readdir(d))
        if (e->d_name[0] != '.')
            names.push_back(e->d_name);
    closedir(d);
    std::sort(names.begin(), names.end());
    EXPECT_EQ((std::vector<std::string>{"registry.xml", "registry.xml.lock"}), names);
}

TEST_F(RegistryTest, MarkupCharactersAndLineEndsSurvive)
{
    ZQ_OS_RegKey *key = Create("K\\<a & \"b\">");
    const char text[] = "x<y>&\"z\"\t\r\n\r end \xC3\xA4\xE2\x82\xAC";
    ASSERT_EQ(0, ZQ_OS_RegValueSet(key, "n<&>\"\n", ZQ_REG_SZ, text, sizeof text));
    ZQ_OS_RegKeyClose(key);
    ZQ_OS_RegKey *again = nullptr;
    ASSERT_EQ(0, ZQ_OS_RegKeyOpen("K\\<A & \"B\">", &again));
    EXPECT_EQ(std::string(text, sizeof text), Text(again, "N<&>\"\n"));
    ZQ_OS_RegKeyClose(again);
}

TEST_F(RegistryTest, SizesAndSmallBuffers)
{
    ZQ_OS_RegKey *key = Create("K");
    ASSERT_EQ(0, ZQ_OS_RegValueSet(key, "v", ZQ_REG_SZ, "abcdef", 7));
    uint32_t type = 0, size = 0;
    EXPECT_EQ(0, ZQ_OS_RegValueQuery(key, "v", &type, nullptr, &size));
    EXPECT_EQ(7u, size);
    char small[6];
    size = sizeof small;
    EXPECT_EQ(ERANGE, ZQ_OS_RegValueQuery(key, "v", &type, small, &size));
    EXPECT_EQ(7u, size);
    /* A text is taken up to its zero, whatever size the caller gives. */
    ASSERT_EQ(0, ZQ_OS_RegValueSet(key, "w", ZQ_REG_SZ, "ab\0cd", 6));
    EXPECT_EQ(std::string("ab\0", 3), Text(key, "w"));
    ASSERT_EQ(0, ZQ_OS_RegValueSet(key, "e", ZQ_REG_SZ, nullptr, 0));
    EXPECT_EQ(std::string("\0", 1), Text(key, "e"));
    ZQ_OS_RegKeyClose(key);
}

TEST_F(RegistryTest, MissingKeysAndValues)
{
    ZQ_OS_RegKey *key = nullptr;
    EXPECT_EQ(ENOENT, ZQ_OS_RegKeyOpen("SOFTWARE\\Ostrel", &key));  // no file yet
    EXPECT_EQ(nullptr, key);
    key = Create("A\\B");
    uint32_t size = 4;
    char buff[4];
    EXPECT_EQ(ENOENT, ZQ_OS_RegValueQuery(key, "none", nullptr, buff, &size));
    EXPECT_EQ(ENOENT, ZQ_OS_RegValueDelete(key, "none"));
    ASSERT_EQ(0, ZQ_OS_RegValueSet(key, "x", ZQ_REG_SZ, "1", 2));
    EXPECT_EQ(0, ZQ_OS_RegValueDelete(key, "X"));
    EXPECT_EQ(ENOENT, ZQ_OS_RegValueQuery(key, "x", nullptr, buff, &size));
    ZQ_OS_RegKeyClose(key);
}

TEST_F(RegistryTest, DeletingAKeyTakesItsSubkeysButNotItsSiblings)
{
    ZQ_OS_RegKey *held = Create("S\\Services\\QVL\\Sub");
    ZQ_OS_RegKeyClose(Create("S\\Services\\QVLX"));
    ASSERT_EQ(0, ZQ_OS_RegKeyDelete("s\\services\\qvl"));
    ZQ_OS_RegKey *key = nullptr;
    EXPECT_EQ(ENOENT, ZQ_OS_RegKeyOpen("S\\Services\\QVL", &key));
    EXPECT_EQ(ENOENT, ZQ_OS_RegKeyOpen("S\\Services\\QVL\\Sub", &key));
    ASSERT_EQ(0, ZQ_OS_RegKeyOpen("S\\Services\\QVLX", &key));
    ZQ_OS_RegKeyClose(key);
    /* A handle of a deleted key does not bring it back. */
    uint32_t one = 1;
    EXPECT_EQ(ENOENT, ZQ_OS_RegValueSet(held, "State", ZQ_REG_DWORD, &one, sizeof one));
    EXPECT_EQ(ENOENT, ZQ_OS_RegKeyOpen("S\\Services\\QVL", &key));
    ZQ_OS_RegKeyClose(held);
    EXPECT_EQ(ENOENT, ZQ_OS_RegKeyDelete("S\\Services\\QVL"));
}

TEST_F(RegistryTest, BadArgumentsAreRefused)
{
    ZQ_OS_RegKey *key = nullptr;
    for (const char *path : std::vector<const char *>{"", "\\A", "A\\", "A\\\\B", "A\x01", "A\xC3", nullptr})
        EXPECT_EQ(EINVAL, ZQ_OS_RegKeyCreate(path, &key)) << (path ? path : "NULL");
    EXPECT_EQ(EINVAL, ZQ_OS_RegKeyCreate(std::string(256, 'a').c_str(), &key));
    EXPECT_FALSE(Exists(registry));  // nothing was written

    key = Create("K");
    uint32_t n = 0;
    EXPECT_EQ(EINVAL, ZQ_OS_RegValueSet(key, "n", ZQ_REG_DWORD, &n, 3));
    EXPECT_EQ(EINVAL, ZQ_OS_RegValueSet(key, "n", 3 /* binary */, &n, 4));
    EXPECT_EQ(EINVAL, ZQ_OS_RegValueSet(key, "t", ZQ_REG_SZ, "bell\a", 6));
    EXPECT_EQ(EINVAL, ZQ_OS_RegValueSet(key, "t", ZQ_REG_SZ, "\xFF\xFE", 3));
    EXPECT_EQ(EINVAL, ZQ_OS_RegValueSet(key, "t", ZQ_REG_SZ, "\xED\xA0\x80", 4));  // a surrogate
    EXPECT_EQ(EINVAL, ZQ_OS_RegValueSet(key, "t\x02", ZQ_REG_SZ, "ok", 3));
    EXPECT_EQ(EINVAL, ZQ_OS_RegValueSet(key, "t", ZQ_REG_SZ, nullptr, 3));
    std::string big(ZQ_REG_DATA_MAX + 1, 'x');
    EXPECT_EQ(EINVAL, ZQ_OS_RegValueSet(key, "t", ZQ_REG_SZ, big.c_str(), static_cast<uint32_t>(big.size() + 1)));
    ZQ_OS_RegKeyClose(key);
}

struct BadStore {
    const char *name;
    std::string text;
};

class MalformedStoreTest : public RegistryTest, public ::testing::WithParamInterface<BadStore> {};

TEST_P(MalformedStoreTest, IsReportedNotUsed)
{
    mkdir((dir / "etc").c_str(), 0700);
    WriteFile(registry, GetParam().text);
    ZQ_OS_RegKey *key = nullptr;
    EXPECT_EQ(EBADMSG, ZQ_OS_RegKeyOpen("K", &key));
    EXPECT_EQ(EBADMSG, ZQ_OS_RegKeyCreate("K", &key));
    EXPECT_EQ(GetParam().text, ReadFile(registry));  // left as it was
}

const std::string kHead = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";
INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedStoreTest,
    ::testing::Values(BadStore{"NotXml", "registry"}, BadStore{"Unclosed", "<registry><key path=\"K\">"},
                      BadStore{"OtherRoot", "<config/>"},
                      BadStore{"KeyWithoutPath", "<registry><key/></registry>"},
                      BadStore{"EmptyComponent", "<registry><key path=\"K\\\\L\"/></registry>"},
                      BadStore{"UnknownType", "<registry><key path=\"K\"><value name=\"v\" type=\"bin\">1</value></key></registry>"},
                      BadStore{"NumberText", "<registry><key path=\"K\"><value name=\"v\" type=\"dword\">abc</value></key></registry>"},
                      BadStore{"NumberTooBig", "<registry><key path=\"K\"><value name=\"v\" type=\"dword\">4294967296</value></key></registry>"},
                      BadStore{"NegativeNumber", "<registry><key path=\"K\"><value name=\"v\" type=\"dword\">-1</value></key></registry>"},
                      BadStore{"EmptyListText", "<registry><key path=\"K\"><value name=\"v\" type=\"multi_sz\"><string/></value></key></registry>"},
                      BadStore{"ValueOutsideKey", "<registry><value name=\"v\" type=\"sz\"/></registry>"},
                      BadStore{"ElementInText", "<registry><key path=\"K\"><value name=\"v\" type=\"sz\"><b/></value></key></registry>"},
                      BadStore{"InvalidUtf8", kHead + "<registry><key path=\"K\xC3\"/></registry>"}),
    [](const ::testing::TestParamInfo<BadStore> &info) { return std::string(info.param.name); });

TEST_F(RegistryTest, OversizedStoreIsRefused)
{
    mkdir((dir / "etc").c_str(), 0700);
    WriteFile(registry, "<registry>" + std::string(ZQ_REG_FILE_MAX, ' ') + "</registry>");
    ZQ_OS_RegKey *key = nullptr;
    EXPECT_EQ(EFBIG, ZQ_OS_RegKeyOpen("K", &key));
}

TEST_F(RegistryTest, HandWrittenStoreIsRead)
{
    mkdir((dir / "etc").c_str(), 0700);
    WriteFile(registry, kHead + "\n<registry>\n <key path=\"A\\B\">\n  <value name=\"n\" type=\"dword\">42</value>\n"
                                "  <value name=\"l\" type=\"multi_sz\">\n   <string>x</string>\n   <string>y z</string>\n"
                                "  </value>\n </key>\n</registry>\n");
    ZQ_OS_RegKey *key = nullptr;
    ASSERT_EQ(0, ZQ_OS_RegKeyOpen("a\\b", &key));
    uint32_t n = 0, size = sizeof n;
    ASSERT_EQ(0, ZQ_OS_RegValueQuery(key, "N", nullptr, &n, &size));
    EXPECT_EQ(42u, n);
    EXPECT_EQ(std::string("x\0y z\0\0", 7), Text(key, "l"));
    ZQ_OS_RegKeyClose(key);
}

TEST(RegistryPath, DefaultAndOverride)
{
    unsetenv("QVL_REGISTRY");
    EXPECT_STREQ("/etc/quelvane/registry.xml", ZQ_OS_RegStorePath());
    setenv("QVL_REGISTRY", "/tmp/x.xml", 1);
    EXPECT_STREQ("/tmp/x.xml", ZQ_OS_RegStorePath());
    unsetenv("QVL_REGISTRY");
}

}  // namespace
