/* A temporary directory for one test, removed with everything in it, and
 * the environment pointing the registry and the unit directory into it. */
#ifndef QVL_TEST_TEMP_DIR_H
#define QVL_TEST_TEMP_DIR_H

#include <stdlib.h>
#include <sys/stat.h>

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

class TempDir {
public:
    TempDir()
    {
        char name[] = "/tmp/qvl_test_XXXXXX";
        if (mkdtemp(name) != nullptr)
            path_ = name;
    }
    ~TempDir()
    {
        if (!path_.empty())
            (void)!system(("rm -rf '" + path_ + "'").c_str());
    }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    const std::string &path() const { return path_; }
    std::string operator/(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

inline std::string ReadFile(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void WriteFile(const std::string &path, const std::string &text)
{
    std::ofstream(path, std::ios::binary) << text;
}

inline bool Exists(const std::string &path)
{
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

/* Registry store and unit directory of a test, in a temporary directory. */
class StoreEnv : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_FALSE(dir.path().empty());
        registry = dir / "etc/registry.xml";
        units = dir / "systemd";
        mkdir(units.c_str(), 0755);
        setenv("QVL_REGISTRY", registry.c_str(), 1);
        setenv("QVL_SYSTEMD_DIR", units.c_str(), 1);
        unsetenv("NOTIFY_SOCKET");
        unsetenv("QVL_SERVICE");
    }
    void TearDown() override
    {
        unsetenv("QVL_REGISTRY");
        unsetenv("QVL_SYSTEMD_DIR");
    }
    TempDir dir;
    std::string registry;
    std::string units;
};

#endif
