/* The files that "qvl -d" takes as its own at the start, and only those:
 * the old logs in a configured log folder (given as an absolute and as a
 * relative path) lose the other users' access, while a folder that a
 * setting names as a file (the database) is never walked, nothing in it
 * changes, and the start is refused with the reason. */
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <fstream>
#include <regex>
#include <string>
#include <thread>

#include "qvl_host.h"

namespace {

using namespace store_test;

class QvlOwnFiles : public QvlHost {
protected:
    QvlOwnFiles() : QvlHost({ZQ_SQLITE_MODULE, ZQ_USER_MODULE, ZQ_FILE_MODULE}) {}

    /* The configuration with the database at the path and the alerts
     * logged into the folder ("" for no log file). */
    void configureWith(const std::string &database, const std::string &logFolder)
    {
        configure("<database><file type='string' value='" + database +
                  "'/></database><users><admin_password type='wstring' value='secret'/></users>");
        if (logFolder.empty())
            return;
        std::string cfg = readFile(dir / "qvl.cfg");
        cfg = std::regex_replace(cfg, std::regex("<log_to_file type='bool' value='0'/>"),
                                 "<log_to_file type='bool' value='1'/><log_file_directory type='string' value='" +
                                     logFolder + "'/>");
        std::ofstream(dir / "qvl.cfg", std::ios::trunc) << cfg;
    }

    /* Runs "qvl -d" until it ends by itself; its exit status, -1 when it
     * was still running after kPatience (then it is killed). */
    int runToItsEnd()
    {
        const pid_t child = fork();
        if (child == 0) {
            int out = open((dir / "host.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            dup2(out, 1);
            dup2(out, 2);
            setenv("QVL_REGISTRY", (dir / "registry.xml").c_str(), 1);
            execl((dir / "qvl").c_str(), "qvl", "-d", "-q", "-c", (dir / "qvl.cfg").c_str(), nullptr);
            _exit(127);
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kPatience);
        int status = 0;
        while (waitpid(child, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill(child, SIGKILL);
                waitpid(child, nullptr, 0);
                return -1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }

    static int modeOf(const fs::path &p)
    {
        struct stat st;
        return lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
    }
    static void make(const fs::path &p, int mode)
    {
        std::ofstream(p) << "earlier";
        fs::permissions(p, fs::perms(mode));
    }
};

/* The old logs in the configured folder become 0600 (and so does the log
 * of this run); what merely lies beside them, and a folder whose name looks
 * like a log, keep their modes. */
TEST_F(QvlOwnFiles, OldLogsInAConfiguredFolderBecomeTheOwners)
{
    struct Case {
        const char *label;
        std::string setting; /* the folder as the configuration names it */
        fs::path folder;
    } cases[] = {
        {"absolute", (dir / "absolute_logs").string(), dir / "absolute_logs"},
        {"relative", "relative_logs", dir / "relative_logs"},
        {"relative with a step", "./stepped/../stepped_logs", dir / "stepped_logs"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        fs::create_directories(c.folder);
        fs::create_directories(dir / "stepped");
        make(c.folder / "qvl_20200101_000000.log", 0644);
        make(c.folder / "qvl_20200101_000000_1.log", 0640);
        make(c.folder / "notes.txt", 0644);
        fs::create_directories(c.folder / "qvl_folder.log");
        fs::permissions(c.folder / "qvl_folder.log", fs::perms(0755));
        make(c.folder / "qvl_folder.log" / "inside.txt", 0644);
        configureWith("own.db", c.setting);
        startHost();
        stopHost();
        EXPECT_EQ(modeOf(c.folder / "qvl_20200101_000000.log"), 0600);
        EXPECT_EQ(modeOf(c.folder / "qvl_20200101_000000_1.log"), 0600);
        EXPECT_EQ(readFile(c.folder / "qvl_20200101_000000.log"), "earlier");
        EXPECT_EQ(modeOf(c.folder / "notes.txt"), 0644);
        EXPECT_EQ(modeOf(c.folder / "qvl_folder.log"), 0755);
        EXPECT_EQ(modeOf(c.folder / "qvl_folder.log" / "inside.txt"), 0644);
        size_t logs = 0;
        for (const auto &f : fs::directory_iterator(c.folder)) {
            const std::string name = f.path().filename().string();
            if (name.rfind("qvl_2", 0) != 0 || name.rfind("qvl_20200101", 0) == 0)
                continue;
            logs++;
            EXPECT_EQ(modeOf(f.path()), 0600) << name;
        }
        EXPECT_EQ(logs, 1u) << "this run's log";
    }
}

/* A database setting that names a folder: the start is refused with the
 * reason (exit 1) and nothing in that folder, or beneath it, changes its
 * mode. */
TEST_F(QvlOwnFiles, ADatabasePathNamingAFolderChangesNothingThere)
{
    const fs::path tree = dir / "tree";
    fs::create_directories(tree / "sub");
    make(tree / "inside.db", 0644);
    make(tree / "sub" / "deeper.txt", 0664);
    fs::permissions(tree / "sub", fs::perms(0775));
    fs::permissions(tree, fs::perms(0755));
    for (const std::string &setting : {tree.string(), std::string("tree")}) {
        SCOPED_TRACE(setting);
        configureWith(setting, "");
        EXPECT_EQ(runToItsEnd(), 1) << readFile(dir / "host.out");
        EXPECT_NE(readFile(dir / "host.out").find("directory"), std::string::npos) << readFile(dir / "host.out");
        EXPECT_EQ(modeOf(tree), 0755);
        EXPECT_EQ(modeOf(tree / "inside.db"), 0644);
        EXPECT_EQ(modeOf(tree / "sub"), 0775);
        EXPECT_EQ(modeOf(tree / "sub" / "deeper.txt"), 0664);
        EXPECT_EQ(readFile(tree / "inside.db"), "earlier");
    }
}

}  // namespace
