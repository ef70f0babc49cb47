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

TEST_F(RegistryTest, ValuesLiveInTheConfigurationFormatWithOwnerOnlyMode)
{
    ZQ_OS_RegKey *key = Create("SOFTWARE\\Ostrel\\Quelvane");
    const char cfg[] = "/opt/quelvane/qvl.cfg";
    const char home[] = "$HOME/q";
    uint32_t flag = 0xFFFFFFFFu;
    ASSERT_EQ(0, ZQ_OS_RegValueSet(key, "ConfigFile", ZQ_REG_EXPAND_SZ, cfg, sizeof cfg));
    ASSERT_EQ(0, ZQ_OS_RegValueSet(key, "Install_Dir", ZQ_REG_SZ, home, sizeof home));
    ASSERT_EQ(0, ZQ_OS_RegValueSet(key, "ShowDialogOnStartup", ZQ_REG_DWORD, &flag, sizeof flag));
    ZQ_OS_RegKeyClose(key);

    struct stat st;
    ASSERT_EQ(0, stat(registry.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    std::string file = ReadFile(registry);
    EXPECT_NE(std::string::npos, file.find("<configuration>")) << file;
    EXPECT_NE(std::string::npos, file.find("<ConfigFile type='string' value='/opt/quelvane/qvl.cfg'/>")) << file;
    EXPECT_NE(std::string::npos, file.find("<ShowDialogOnStartup type='int' value='-1'/>")) << file;

    /* A fresh handle reads everything back from the file. */
    ZQ_OS_RegKey *again = nullptr;
    ASSERT_EQ(0, ZQ_OS_RegKeyOpen("SOFTWARE\\Ostrel\\Quelvane", &again));
    uint32_t type = 0;
    EXPECT_EQ(std::string(cfg, sizeof cfg), Text(again, "ConfigFile", &type));
    EXPECT_EQ(ZQ_REG_SZ, type);
    EXPECT_EQ(std::string(home, sizeof home), Text(again, "Install_Dir", &type));
    uint32_t number = 0, size = sizeof number;
    ASSERT_EQ(0, ZQ_OS_RegValueQuery(again, "ShowDialogOnStartup", &type, &number, &size));
    EXPECT_EQ(ZQ_REG_DWORD, type);
    EXPECT_EQ(0xFFFFFFFFu, number);
    EXPECT_EQ(4u, size);
    /* Names compare exactly. */
    EXPECT_EQ(ENOENT, ZQ_OS_RegValueQuery(again, "configfile", &type, nullptr, &size));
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

TEST_F(RegistryTest, MarkupCharactersAndTypeChangesSurvive)
{
    ZQ_OS_RegKey *key = Create("K");
    const char text[] = "x<y>&\"z\"' end \xC3\xA4\xE2\x82\xAC";
    ASSERT_EQ(0, ZQ_OS_RegValueSet(key, "v", ZQ_REG_SZ, text, sizeof text));
    EXPECT_EQ(std::string(text, sizeof text), Text(key, "v"));
    uint32_t n = 7;
    ASSERT_EQ(0, ZQ_OS_RegValueSet(key, "v", ZQ_REG_DWORD, &n, sizeof n));
    uint32_t type = 0, got = 0, size = sizeof got;
    ASSERT_EQ(0, ZQ_OS_RegValueQuery(key, "v", &type, &got, &size));
    EXPECT_EQ(ZQ_REG_DWORD, type);
    EXPECT_EQ(7u, got);
    ASSERT_EQ(0, ZQ_OS_RegValueSet(key, "v", ZQ_REG_SZ, "back", 5));
    EXPECT_EQ(std::string("back\0", 5), Text(key, "v"));
    ZQ_OS_RegKeyClose(key);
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
    EXPECT_FALSE(Exists(registry));
    key = Create("A\\B");
    uint32_t size = 4;
    char buff[4];
    EXPECT_EQ(ENOENT, ZQ_OS_RegValueQuery(key, "none", nullptr, buff, &size));
    EXPECT_EQ(ENOENT, ZQ_OS_RegValueDelete(key, "none"));
    ASSERT_EQ(0, ZQ_OS_RegValueSet(key, "x", ZQ_REG_SZ, "1", 2));
    EXPECT_EQ(0, ZQ_OS_RegValueDelete(key, "x"));
    EXPECT_EQ(ENOENT, ZQ_OS_RegValueQuery(key, "x", nullptr, buff, &size));
    ZQ_OS_RegKeyClose(key);
}

TEST_F(RegistryTest, KeysAndValuesDoNotStandInForEachOther)
{
    ZQ_OS_RegKey *key = Create("A\\B");
    uint32_t n = 1, size = sizeof n;
    ASSERT_EQ(0, ZQ_OS_RegValueSet(key, "v", ZQ_REG_DWORD, &n, sizeof n));
    ZQ_OS_RegKey *other = nullptr;
    EXPECT_EQ(EINVAL, ZQ_OS_RegKeyOpen("A\\B\\v", &other));
    EXPECT_EQ(EINVAL, ZQ_OS_RegKeyCreate("A\\B\\v\\C", &other));
    EXPECT_EQ(EINVAL, ZQ_OS_RegKeyDelete("A\\B\\v"));
    ZQ_OS_RegKeyClose(Create("A\\B\\Sub"));
    EXPECT_EQ(EINVAL, ZQ_OS_RegValueSet(key, "Sub", ZQ_REG_DWORD, &n, sizeof n));
    EXPECT_EQ(ENOENT, ZQ_OS_RegValueQuery(key, "Sub", nullptr, &n, &size));
    EXPECT_EQ(EINVAL, ZQ_OS_RegValueDelete(key, "Sub"));
    ZQ_OS_RegKeyClose(key);
}

TEST_F(RegistryTest, DeletingAKeyTakesItsSubkeysButNotItsSiblings)
{
    ZQ_OS_RegKey *held = Create("S\\Services\\QVL\\Sub");
    ZQ_OS_RegKeyClose(Create("S\\Services\\QVLX"));
    ASSERT_EQ(0, ZQ_OS_RegKeyDelete("S\\Services\\QVL"));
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
    for (const char *path :
         std::vector<const char *>{"", "\\A", "A\\", "A\\\\B", "A\x01", "A\xC3", "A B", "A/B", "1A", "A<", nullptr})
        EXPECT_EQ(EINVAL, ZQ_OS_RegKeyCreate(path, &key)) << (path ? path : "NULL");
    EXPECT_EQ(EINVAL, ZQ_OS_RegKeyCreate(std::string(64, 'a').c_str(), &key));
    EXPECT_EQ(EINVAL, ZQ_OS_RegKeyCreate(("A\\" + std::string(254, 'a')).c_str(), &key));
    EXPECT_FALSE(Exists(registry));  // nothing was written

    key = Create("K");
    uint32_t n = 0;
    EXPECT_EQ(EINVAL, ZQ_OS_RegValueSet(key, "n", ZQ_REG_DWORD, &n, 3));
    EXPECT_EQ(EINVAL, ZQ_OS_RegValueSet(key, "n", 3 /* binary */, &n, 4));
    EXPECT_EQ(EINVAL, ZQ_OS_RegValueSet(key, "t", ZQ_REG_SZ, "bell\a", 6));
    EXPECT_EQ(EINVAL, ZQ_OS_RegValueSet(key, "t", ZQ_REG_SZ, "\xFF\xFE", 3));
    EXPECT_EQ(EINVAL, ZQ_OS_RegValueSet(key, "t", ZQ_REG_SZ, "\xED\xA0\x80", 4));  // a surrogate
    EXPECT_EQ(EINVAL, ZQ_OS_RegValueSet(key, "t\x02", ZQ_REG_SZ, "ok", 3));
    EXPECT_EQ(EINVAL, ZQ_OS_RegValueSet(key, "", ZQ_REG_SZ, "ok", 3));
    EXPECT_EQ(EINVAL, ZQ_OS_RegValueSet(key, "t", ZQ_REG_SZ, nullptr, 3));
    std::string big(ZQ_REG_DATA_MAX, 'x');
    EXPECT_EQ(EINVAL, ZQ_OS_RegValueSet(key, "t", ZQ_REG_SZ, big.c_str(), static_cast<uint32_t>(big.size() + 1)));
    ZQ_OS_RegKeyClose(key);
}

struct BadStore {
    const char *name;
    std::string text;
    int error;
};

class MalformedStoreTest : public RegistryTest, public ::testing::WithParamInterface<BadStore> {};

TEST_P(MalformedStoreTest, IsReportedNotUsed)
{
    mkdir((dir / "etc").c_str(), 0700);
    WriteFile(registry, GetParam().text);
    ZQ_OS_RegKey *key = nullptr;
    EXPECT_EQ(GetParam().error, ZQ_OS_RegKeyOpen("K", &key));
    EXPECT_EQ(GetParam().error, ZQ_OS_RegKeyCreate("K", &key));
    EXPECT_EQ(GetParam().text, ReadFile(registry));  // left as it was
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MalformedStoreTest,
    ::testing::Values(BadStore{"NotXml", "registry", EBADMSG},
                      BadStore{"Unclosed", "<configuration><K>", EBADMSG},
                      BadStore{"InvalidUtf8", "<configuration><K\xC3/></configuration>", EBADMSG},
                      BadStore{"Oversized", "<configuration>" + std::string(1024 * 1024, ' ') + "</configuration>",
                               EFBIG}),
    [](const ::testing::TestParamInfo<BadStore> &p) { return std::string(p.param.name); });

TEST_F(RegistryTest, HandWrittenStoreIsRead)
{
    mkdir((dir / "etc").c_str(), 0700);
    WriteFile(registry, "<?xml version='1.0' encoding='UTF-8' ?>\n<configuration>\n <A>\n  <B>\n"
                        "   <n type='int' value='42'/>\n   <f type='bool' value='1'/>\n"
                        "   <s type='string' value='x &amp; y'/>\n  </B>\n </A>\n</configuration>\n");
    ZQ_OS_RegKey *key = nullptr;
    ASSERT_EQ(0, ZQ_OS_RegKeyOpen("A\\B", &key));
    uint32_t n = 0, size = sizeof n;
    ASSERT_EQ(0, ZQ_OS_RegValueQuery(key, "n", nullptr, &n, &size));
    EXPECT_EQ(42u, n);
    ASSERT_EQ(0, ZQ_OS_RegValueQuery(key, "f", nullptr, &n, &size));
    EXPECT_EQ(1u, n);
    EXPECT_EQ(std::string("x & y\0", 6), Text(key, "s"));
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
