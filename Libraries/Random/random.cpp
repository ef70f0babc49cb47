/* Random bytes from OpenSSL's generator, seeded once at start from a broad
 * sweep of machine state. Every piece of seed material goes through
 * RAND_seed. */
#include "zq_random.h"
#include "zq_status.h"

#include <dirent.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <openssl/rand.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

extern char **environ;

namespace {

bool moduleInitialized = false;

/* Shell commands whose output is mixed in, in this order. They use only
 * what a bare Debian system has. The first is replaced by the caller's
 * extra command when one is given. */
const char *const kCommands[] = {
    "echo Hello world!",
    "ls -la",
    "cat /proc/net/dev",
    "cat /proc/net/route",
    "cat /proc/net/arp",
    "cat /proc/vmstat",
};

/* Directory whose entry names are mixed in; it lists the running
 * processes. */
constexpr const char kSystemDir[] = "/proc";

constexpr size_t kReadPiece = 8192;

void seed(const void *data, size_t length)
{
    while (length > 0) {
        int n = length > static_cast<size_t>(INT_MAX) ? INT_MAX : static_cast<int>(length);
        RAND_seed(data, n);
        data = static_cast<const char *>(data) + n;
        length -= static_cast<size_t>(n);
    }
}

template <typename T> void seedValue(const T &value) { seed(&value, sizeof value); }

/* Feeds everything readable from fd, in pieces of kReadPiece bytes. */
bool seedFromFd(int fd)
{
    char buf[kReadPiece];
    for (;;) {
        ssize_t n = read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        seed(buf, static_cast<size_t>(n));
    }
}

/* A small file of the kernel's; a missing one is skipped. */
void seedFile(const char *path)
{
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    seedFromFd(fd);
    close(fd);
}

uint32_t tickMilliseconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<uint32_t>(static_cast<uint64_t>(ts.tv_sec) * 1000u +
                                 static_cast<uint64_t>(ts.tv_nsec) / 1000000u);
}

/* Process, host and clock state. */
void seedMachineState()
{
    unsigned char kernel[32];
    ssize_t got = getrandom(kernel, sizeof kernel, GRND_NONBLOCK);
    if (got > 0)
        seed(kernel, static_cast<size_t>(got));

    const clockid_t clocks[] = {CLOCK_REALTIME, CLOCK_MONOTONIC, CLOCK_BOOTTIME,
                                CLOCK_PROCESS_CPUTIME_ID, CLOCK_THREAD_CPUTIME_ID};
    for (clockid_t id : clocks) {
        timespec ts{};
        if (clock_gettime(id, &ts) == 0)
            seedValue(ts);
    }

    seedFile("/proc/meminfo");

    char host[513] = {};
    if (gethostname(host, sizeof host - 1) == 0)
        seed(host, std::strlen(host));

    pid_t ids[2] = {getpid(), getppid()};
    seedValue(ids);

    utsname uts{};
    if (uname(&uts) == 0)
        seedValue(uts);
}

/* The names of the entries of the system directory. */
bool seedDirectory(const char *path)
{
    DIR *dir = opendir(path);
    if (dir == nullptr)
        return false;
    errno = 0;
    while (dirent *entry = readdir(dir)) {
        seed(entry->d_name, std::strlen(entry->d_name));
        errno = 0;
    }
    bool ok = errno == 0;
    closedir(dir);
    return ok;
}

std::string shellQuote(const char *text)
{
    std::string quoted = "'";
    for (const char *p = text; *p != '\0'; p++) {
        if (*p == '\'')
            quoted += "'\\''";
        else
            quoted += *p;
    }
    quoted += '\'';
    return quoted;
}

/* An extra command is an absolute path of a file that can be opened. */
bool usableExtraCommand(const char *extraCmd)
{
    if (extraCmd == nullptr || extraCmd[0] != '/' || extraCmd[1] == '\0')
        return false;
    int fd = open(extraCmd, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    close(fd);
    return true;
}

/* A new temporary file, already unlinked so that it is gone on every
 * path; -1 when none can be made. The directory is TEMP, else TMPDIR,
 * else /tmp. */
int makeTempFile()
{
    const char *dir = std::getenv("TEMP");
    if (dir == nullptr || *dir == '\0')
        dir = std::getenv("TMPDIR");
    if (dir == nullptr || *dir == '\0')
        dir = "/tmp";
    std::string name = std::string(dir) + "/random_data." + std::to_string(tickMilliseconds() % 99999999u) +
                       ".XXXXXX";
    int fd = mkostemp(&name[0], O_CLOEXEC);
    if (fd < 0)
        return -1;
    unlink(name.c_str());
    return fd;
}

/* Runs `command` through /bin/sh with standard output and error going to
 * the (empty) temporary file `fd`, then feeds what it wrote. False when
 * the shell cannot be started, reports that the command cannot be run
 * (126, 127) or the output cannot be read. */
bool seedCommandOutput(const std::string &command, int fd)
{
    if (ftruncate(fd, 0) != 0 || lseek(fd, 0, SEEK_SET) != 0)
        return false;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    if (posix_spawn_file_actions_init(&actions) != 0)
        return false;
    if (posix_spawnattr_init(&attr) != 0) {
        posix_spawn_file_actions_destroy(&actions);
        return false;
    }
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    bool ready = posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0) == 0 &&
                 posix_spawn_file_actions_adddup2(&actions, fd, 1) == 0 &&
                 posix_spawn_file_actions_adddup2(&actions, fd, 2) == 0 &&
                 posix_spawnattr_setsigmask(&attr, &none) == 0 &&
                 posix_spawnattr_setsigdefault(&attr, &all) == 0 &&
                 posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;

    pid_t pid = -1;
    int spawned = -1;
    if (ready) {
        char arg0[] = "sh";
        char arg1[] = "-c";
        char *argv[] = {arg0, arg1, const_cast<char *>(command.c_str()), nullptr};
        spawned = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0)
        return false;

    int status = 0;
    pid_t waited;
    do {
        waited = waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid)
        return false;
    if (WIFEXITED(status) && (WEXITSTATUS(status) == 126 || WEXITSTATUS(status) == 127))
        return false;

    if (lseek(fd, 0, SEEK_SET) != 0)
        return false;
    return seedFromFd(fd);
}

class Fd {
public:
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

} // namespace

ZQ_BEGIN_C

ZQ_RS ZQ_Random_LibStart(ZQ_BOOL execCmds, const char *extraCmd)
{
    if (moduleInitialized)
        return 0;

    seedValue(std::time(nullptr));

    /* A local generator, so that the program's own rand() sequence is
     * left alone. */
    unsigned state = tickMilliseconds();
    for (int i = 0; i < 1000; i++)
        seedValue(rand_r(&state));

    seedMachineState();
    seedFile("/proc/stat");

    if (!seedDirectory(kSystemDir))
        return ZQ_RSOSCallFailed;

    std::string first = kCommands[0];
    if (usableExtraCommand(extraCmd))
        first = shellQuote(extraCmd);

    Fd temp(makeTempFile());
    if (temp.get() < 0)
        return ZQ_RSOSCallFailed;

    if (execCmds) {
        for (size_t i = 0; i < sizeof kCommands / sizeof kCommands[0]; i++) {
            if (!seedCommandOutput(i == 0 ? first : std::string(kCommands[i]), temp.get()))
                return ZQ_RSOSCallFailed;
        }
    }

    moduleInitialized = true;
    return 0;
}

ZQ_RS ZQ_Random_LibStop(void)
{
    if (!moduleInitialized)
        return ZQ_RSNotInitialized;
    /* OpenSSL keeps its generator state until the library itself is
     * released at exit; there is nothing to free here. */
    moduleInitialized = false;
    return 0;
}

ZQ_RS ZQ_Random_Bytes(uint32_t size, void *buffer)
{
    if (!moduleInitialized)
        return ZQ_RSNotInitialized;
    if (size == 0)
        return 0;
    if (buffer == nullptr)
        return ZQ_RSInvalidParameter;
    auto *out = static_cast<unsigned char *>(buffer);
    while (size > 0) {
        int n = size > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(size);
        if (RAND_bytes(out, n) != 1)
            return ZQ_RSOSCallFailed;
        out += n;
        size -= static_cast<uint32_t>(n);
    }
    return 0;
}

ZQ_END_C
