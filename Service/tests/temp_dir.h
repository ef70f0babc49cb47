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

/* A stand-in for systemctl, in dir: every call appends its arguments as a
 * line to dir/systemctl.log; "is-active" prints the first line of
 * dir/states (default "inactive"), dropping it while more lines follow, and
 * exits 0 only for "active"; any other verb listed in dir/fail exits 1. */
inline std::string MakeFakeSystemctl(const std::string &dir)
{
    std::string path = dir + "/systemctl";
    WriteFile(path, "#!/bin/sh\n"
                    "d='" + dir + "'\n"
                    "echo \"$*\" >> \"$d/systemctl.log\"\n"
                    "if [ \"$1\" = is-active ]; then\n"
                    "  s=inactive\n"
                    "  if [ -s \"$d/states\" ]; then\n"
                    "    s=$(head -n 1 \"$d/states\")\n"
                    "    if [ $(wc -l < \"$d/states\") -gt 1 ]; then sed -i 1d \"$d/states\"; fi\n"
                    "  fi\n"
                    "  echo \"$s\"\n"
                    "  [ \"$s\" = active ]\n"
                    "  exit $?\n"
                    "fi\n"
                    "if [ -f \"$d/fail\" ] && grep -qx \"$1\" \"$d/fail\"; then exit 1; fi\n"
                    "exit 0\n");
    chmod(path.c_str(), 0755);
    return path;
}

/* Registry store, unit directory and systemctl of a test, in a temporary
 * directory. */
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
        setenv("QVL_SYSTEMCTL", MakeFakeSystemctl(dir.path()).c_str(), 1);
        unsetenv("NOTIFY_SOCKET");
        unsetenv("INVOCATION_ID");
    }
    void TearDown() override
    {
        unsetenv("QVL_REGISTRY");
        unsetenv("QVL_SYSTEMD_DIR");
        unsetenv("QVL_SYSTEMCTL");
    }
    /* The systemctl calls so far, one line each. */
    std::string Calls() { return ReadFile(dir / "systemctl.log"); }
    /* The states "is-active" answers, one per call, the last one kept. */
    void States(const std::string &lines) { WriteFile(dir / "states", lines); }
    TempDir dir;
    std::string registry;
    std::string units;
};

#endif
