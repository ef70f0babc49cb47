/* A test fixture with a directory of its own under /tmp, named from a prefix
 * and removed with all it holds after the test, and the reading and writing
 * of whole files in it. A derived fixture that adds to SetUp calls this one
 * first; one that adds to TearDown calls it last. */
#ifndef ZQ_TEMP_DIR_TEST_H
#define ZQ_TEMP_DIR_TEST_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

class ZqTempDirTest : public ::testing::Test {
protected:
    explicit ZqTempDirTest(const char *prefix) : prefix_(prefix) {}

    void SetUp() override
    {
        std::string tmpl = std::string("/tmp/") + prefix_ + "_XXXXXX";
        ASSERT_NE(mkdtemp(&tmpl[0]), nullptr);
        dir = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir); }

    /* The path of name inside the directory. */
    std::string Path(const char *name) const { return (std::filesystem::path(dir) / name).string(); }
    static void WriteText(const std::string &file, const std::string &text)
    {
        std::ofstream(file, std::ios::binary) << text;
    }
    static std::string ReadText(const std::string &file)
    {
        std::ifstream in(file, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }

    std::string dir;

private:
    const char *prefix_;
};

#endif
