/* The main of every test program: GoogleTest's, with each test run in a
 * fresh directory of its own as the current directory. A program holds the
 * tests of a whole component, and the engine writes its configuration,
 * dictionary, alert logs and databases into the current directory: no test
 * may see what another left there. The directories are made under the
 * directory the program was started in and named after their test; one is
 * removed when its test passed, and a failed test's stays for a look.
 * Temporary files (TMPDIR, and GoogleTest's TempDir()) go to a directory
 * of the program's own under the system's, removed when the program ends:
 * keys, certificates and peers' spools never stay behind in /tmp. */
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

class FreshDirectory : public testing::EmptyTestEventListener {
public:
    explicit FreshDirectory(fs::path base) : base_(std::move(base)) {}

    void OnTestStart(const testing::TestInfo &test) override
    {
        std::string name = std::string(test.test_suite_name()) + "." + test.name();
        for (char &c : name)
            if (c == '/' || c == ' ')
                c = '_';
        if (name.size() > 120)
            name.resize(120);
        dir_ = base_ / name;
        std::error_code ec;
        fs::remove_all(dir_, ec);
        fs::create_directories(dir_, ec);
        if (ec || chdir(dir_.c_str()) != 0)
            ADD_FAILURE() << "cannot make or enter the test's directory " << dir_;
    }

    void OnTestEnd(const testing::TestInfo &test) override
    {
        /* Back to the start, even if the test left the directory. */
        if (chdir(base_.c_str()) != 0)
            ADD_FAILURE() << "cannot return to " << base_;
        if (!test.result()->Failed()) {
            std::error_code ec;
            fs::remove_all(dir_, ec);
        }
    }

private:
    fs::path base_;
    fs::path dir_;
};

}  // namespace

int main(int argc, char **argv)
{
    testing::InitGoogleTest(&argc, argv);
    std::error_code ec;
    fs::path base = fs::current_path(ec);
    if (ec) {
        fprintf(stderr, "cannot read the current directory: %s\n", ec.message().c_str());
        return 1;
    }
    testing::UnitTest::GetInstance()->listeners().Append(new FreshDirectory(base));
    const char *systemTmp = getenv("TMPDIR");
    std::string tmp = std::string(systemTmp != nullptr && *systemTmp != '\0' ? systemTmp : "/tmp") + "/zq_test_XXXXXX";
    if (mkdtemp(tmp.data()) == nullptr) {
        fprintf(stderr, "cannot make a temporary directory under %s\n", tmp.c_str());
        return 1;
    }
    /* Peers that tests start as another user (a mail server's login
     * processes, a news server run as nobody) pass through it to the
     * directories made for them, as they would through /tmp; it lists
     * nothing to them. */
    chmod(tmp.c_str(), 0711);
    setenv("TMPDIR", tmp.c_str(), 1);
    setenv("TEST_TMPDIR", (tmp + "/").c_str(), 1);
    const int rc = RUN_ALL_TESTS();
    fs::remove_all(tmp, ec);
    return rc;
}
