/* The key store of a test in a temporary directory, with Install_Dir set
 * to a directory there. */
#ifndef QVL_COMMON_ENV_H
#define QVL_COMMON_ENV_H

#include <string.h>

#include "qvl.h"
#include "qvl_common.h"
#include "temp_dir.h"
#include "zq_registry.h"

/* Gives a test its own key store and an installation directory inside the temporary directory.
   StoreEnv has to set up first, because the directory is made below dir and its path is then
   written into the store. The static helpers change or read the product key during a test.
   TearDown frees the configuration while the store still exists. */
class CommonEnv : public StoreEnv {
protected:
    void SetUp() override
    {
        StoreEnv::SetUp();
        install = dir / "opt";
        mkdir(install.c_str(), 0755);
        SetValue("Install_Dir", install);
    }
    void TearDown() override
    {
        QVL_ConfigFree();
        StoreEnv::TearDown();
    }
    static void SetValue(const char *name, const std::string &value)
    {
        ZQ_OS_RegKey *key;
        ASSERT_EQ(0, ZQ_OS_RegKeyCreate(QVL_PRODUCT_KEY, &key));
        /* The + 1 counts the terminating zero as part of the value. */
        EXPECT_EQ(0, ZQ_OS_RegValueSet(key, name, ZQ_REG_SZ, value.c_str(), static_cast<uint32_t>(value.size() + 1)));
        ZQ_OS_RegKeyClose(key);
    }
    static void DeleteValue(const char *name)
    {
        ZQ_OS_RegKey *key;
        ASSERT_EQ(0, ZQ_OS_RegKeyCreate(QVL_PRODUCT_KEY, &key));
        ZQ_OS_RegValueDelete(key, name);
        ZQ_OS_RegKeyClose(key);
    }
    static std::string ConfigFile()
    {
        char buff[QVL_PATH_BUFFER];
        return QVL_ConfigFileName(sizeof buff, buff) ? buff : "";
    }
    std::string install;
};

#endif
