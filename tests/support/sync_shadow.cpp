/* A stand-in for the disk under a power loss, preloaded by crash tests
 * into a process of theirs (qvl, or a test program run again as a child):
 * what the process hands to the disk (fsync, fdatasync, sync_file_range,
 * syncfs, sync) of the files under ZQ_SHADOW_FROM is copied to the same
 * place under ZQ_SHADOW_TO, so that the shadow holds only what was
 * synced. A synced file's name is taken as synced with it
 * (lenient: a real disk also needs its directory synced); files ending in
 * "-shm" (SQLite's shared memory, rebuilt after a restart) are left out.
 * Once the file ZQ_SHADOW_LOSE_AFTER_SYNCFS names exists, the power goes
 * (the process kills itself) right after its next syncfs. With
 * ZQ_SHADOW_KILL_AFTER_UNLINKS set to n, the process kills itself right
 * after its n-th unlink of a file under ZQ_SHADOW_FROM (a crash at a
 * chosen step of deleting stored files; ZQ_SHADOW_TO may be left unset).
 * With ZQ_SHADOW_KILL_BEFORE_RENAME naming a file (its last part), the
 * process kills itself right before it renames anything over a file of
 * that name (a whole-file rewrite cut short before its rename). With
 * ZQ_SHADOW_SYNC_LOG naming a file, each sync of a file under
 * ZQ_SHADOW_FROM that succeeds adds a line "<call> <path under FROM>" to it
 * (a syncfs: "syncfs"), so that a bench can count them. While the file
 * ZQ_SHADOW_FULL names exists, every write (write, pwrite, pwrite64) to a
 * file under ZQ_SHADOW_FROM fails with ENOSPC (the disk is full; stdio's
 * own writes are not seen); with ZQ_SHADOW_FULL_AFTER_UNLINKS set to n,
 * the process makes that file itself right after its n-th unlink of a file
 * under ZQ_SHADOW_FROM (the disk fills at a chosen step). The writes to
 * files under ZQ_SHADOW_FROM made while the file ZQ_SHADOW_WRITES_ARMED
 * names exists are counted: with ZQ_SHADOW_KILL_AFTER_WRITES set to n the
 * process kills itself right after the n-th of them, with
 * ZQ_SHADOW_FULL_AFTER_WRITES set to n it makes the ZQ_SHADOW_FULL file
 * right after it (a crash or a full disk at a chosen write of a request:
 * the caller makes the armed file just before sending it). */
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace {

pthread_mutex_t lock = PTHREAD_MUTEX_INITIALIZER;

const char *env(const char *name)
{
    const char *v = getenv(name);
    return v != nullptr && *v != 0 ? v : nullptr;
}

void makeParents(const std::string &path)
{
    for (size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1))
        mkdir(path.substr(0, at).c_str(), 0700);
}

/* Copies the file at rel under FROM to TO (whole, then renamed). */
void copyOne(const std::string &rel)
{
    const char *from = env("ZQ_SHADOW_FROM"), *to = env("ZQ_SHADOW_TO");
    if (from == nullptr || to == nullptr || (rel.size() >= 4 && rel.compare(rel.size() - 4, 4, "-shm") == 0))
        return;
    const std::string src = std::string(from) + "/" + rel, dst = std::string(to) + "/" + rel, tmp = dst + ".shadow";
    const int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return;
    makeParents(dst);
    const int out = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    bool whole = out >= 0;
    char buff[65536];
    for (ssize_t n; whole && (n = read(in, buff, sizeof buff)) != 0;)
        whole = n > 0 && write(out, buff, static_cast<size_t>(n)) == n;
    close(in);
    if (out >= 0)
        close(out);
    static auto realRename = reinterpret_cast<int (*)(const char *, const char *)>(dlsym(RTLD_NEXT, "rename"));
    if (whole)
        realRename(tmp.c_str(), dst.c_str());
    else
        unlink(tmp.c_str());
}

/* Every regular file under FROM's subdirectory rel ("" for all). */
void copyTree(const std::string &rel)
{
    const char *from = env("ZQ_SHADOW_FROM");
    if (from == nullptr)
        return;
    DIR *d = opendir((std::string(from) + "/" + rel).c_str());
    if (d == nullptr)
        return;
    for (dirent *e; (e = readdir(d)) != nullptr;) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0)
            continue;
        const std::string r = rel.empty() ? e->d_name : rel + "/" + e->d_name;
        struct stat st;
        if (lstat((std::string(from) + "/" + r).c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            copyTree(r);
        else if (S_ISREG(st.st_mode))
            copyOne(r);
    }
    closedir(d);
}

/* The path under FROM of the descriptor's plain file ("" when it is none
 * of FROM's). */
std::string underFrom(int fd)
{
    const char *from = env("ZQ_SHADOW_FROM");
    char link[64], path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (from == nullptr || n <= 0)
        return "";
    path[n] = 0;
    const size_t len = strlen(from);
    if (strncmp(path, from, len) != 0 || path[len] != '/')
        return "";
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode))
        return "";
    return path + len + 1;
}

/* Adds the line to the sync log, if there is one. */
void syncLogged(const std::string &line)
{
    const char *log = env("ZQ_SHADOW_SYNC_LOG");
    if (log == nullptr)
        return;
    static auto realWrite = reinterpret_cast<ssize_t (*)(int, const void *, size_t)>(dlsym(RTLD_NEXT, "write"));
    const int fd = open(log, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0)
        return;
    const std::string text = line + "\n";
    realWrite(fd, text.data(), text.size());
    close(fd);
}

/* The synced descriptor's file, if it lies under FROM. */
void fileSynced(int fd, const char *call)
{
    const std::string rel = underFrom(fd);
    if (rel.empty())
        return;
    pthread_mutex_lock(&lock);
    syncLogged(std::string(call) + " " + rel);
    copyOne(rel);
    pthread_mutex_unlock(&lock);
}

void allSynced()
{
    pthread_mutex_lock(&lock);
    syncLogged("syncfs");
    copyTree("");
    pthread_mutex_unlock(&lock);
}

/* Makes the file (the full disk's flag). */
void touch(const char *path)
{
    const int fd = open(path, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd >= 0)
        close(fd);
}

/* Whether a write to the descriptor finds the disk full. */
bool diskFull(int fd)
{
    const char *full = env("ZQ_SHADOW_FULL");
    return full != nullptr && access(full, F_OK) == 0 && !underFrom(fd).empty();
}

/* Counts a write to the descriptor that was made (rc not negative) while
 * armed, and acts at the chosen count. */
void written(int fd, ssize_t rc)
{
    static int writes = 0;
    const char *armed = env("ZQ_SHADOW_WRITES_ARMED");
    if (rc < 0 || armed == nullptr || access(armed, F_OK) != 0 || underFrom(fd).empty())
        return;
    const int count = __atomic_add_fetch(&writes, 1, __ATOMIC_SEQ_CST);
    const char *killAfter = env("ZQ_SHADOW_KILL_AFTER_WRITES"), *fullAfter = env("ZQ_SHADOW_FULL_AFTER_WRITES");
    const char *full = env("ZQ_SHADOW_FULL");
    if (killAfter != nullptr && count == atoi(killAfter))
        kill(getpid(), SIGKILL);
    if (fullAfter != nullptr && full != nullptr && count == atoi(fullAfter))
        touch(full);
}

template <typename F>
F next(const char *name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

__attribute__((visibility("default"))) int fsync(int fd)
{
    static auto real = next<int (*)(int)>("fsync");
    const int rc = real(fd);
    if (rc == 0)
        fileSynced(fd, "fsync");
    return rc;
}

__attribute__((visibility("default"))) int fdatasync(int fd)
{
    static auto real = next<int (*)(int)>("fdatasync");
    const int rc = real(fd);
    if (rc == 0)
        fileSynced(fd, "fdatasync");
    return rc;
}

__attribute__((visibility("default"))) int sync_file_range(int fd, off64_t offset, off64_t nbytes, unsigned int flags)
{
    static auto real = next<int (*)(int, off64_t, off64_t, unsigned int)>("sync_file_range");
    const int rc = real(fd, offset, nbytes, flags);
    if (rc == 0)
        fileSynced(fd, "sync_file_range");
    return rc;
}

__attribute__((visibility("default"))) int syncfs(int fd)
{
    static auto real = next<int (*)(int)>("syncfs");
    const int rc = real(fd);
    if (rc == 0)
        allSynced();
    const char *lose = env("ZQ_SHADOW_LOSE_AFTER_SYNCFS");
    if (lose != nullptr && access(lose, F_OK) == 0)
        kill(getpid(), SIGKILL);
    return rc;
}

__attribute__((visibility("default"))) int unlink(const char *path)
{
    static auto real = next<int (*)(const char *)>("unlink");
    static int unlinks = 0;
    const int rc = real(path);
    const char *from = env("ZQ_SHADOW_FROM"), *after = env("ZQ_SHADOW_KILL_AFTER_UNLINKS");
    const char *fullAfter = env("ZQ_SHADOW_FULL_AFTER_UNLINKS"), *full = env("ZQ_SHADOW_FULL");
    if (rc != 0 || from == nullptr)
        return rc;
    /* A relative path from the working directory. */
    char cwd[PATH_MAX];
    const std::string whole =
        path[0] == '/' || getcwd(cwd, sizeof cwd) == nullptr ? std::string(path) : std::string(cwd) + "/" + path;
    if (strncmp(whole.c_str(), from, strlen(from)) != 0 || whole[strlen(from)] != '/')
        return rc;
    const int count = __atomic_add_fetch(&unlinks, 1, __ATOMIC_SEQ_CST);
    if (after != nullptr && count == atoi(after))
        kill(getpid(), SIGKILL);
    if (fullAfter != nullptr && full != nullptr && count == atoi(fullAfter))
        touch(full);
    return rc;
}

__attribute__((visibility("default"))) ssize_t write(int fd, const void *buf, size_t n)
{
    static auto real = next<ssize_t (*)(int, const void *, size_t)>("write");
    if (diskFull(fd)) {
        errno = ENOSPC;
        return -1;
    }
    const ssize_t rc = real(fd, buf, n);
    written(fd, rc);
    return rc;
}

__attribute__((visibility("default"))) ssize_t pwrite(int fd, const void *buf, size_t n, off_t at)
{
    static auto real = next<ssize_t (*)(int, const void *, size_t, off_t)>("pwrite");
    if (diskFull(fd)) {
        errno = ENOSPC;
        return -1;
    }
    const ssize_t rc = real(fd, buf, n, at);
    written(fd, rc);
    return rc;
}

__attribute__((visibility("default"))) ssize_t pwrite64(int fd, const void *buf, size_t n, off64_t at)
{
    static auto real = next<ssize_t (*)(int, const void *, size_t, off64_t)>("pwrite64");
    if (diskFull(fd)) {
        errno = ENOSPC;
        return -1;
    }
    const ssize_t rc = real(fd, buf, n, at);
    written(fd, rc);
    return rc;
}

__attribute__((visibility("default"))) int rename(const char *from, const char *to)
{
    static auto real = next<int (*)(const char *, const char *)>("rename");
    const char *name = env("ZQ_SHADOW_KILL_BEFORE_RENAME");
    if (name != nullptr && to != nullptr) {
        const size_t n = strlen(name), m = strlen(to);
        if (m >= n && strcmp(to + m - n, name) == 0 && (m == n || to[m - n - 1] == '/'))
            kill(getpid(), SIGKILL);
    }
    return real(from, to);
}

__attribute__((visibility("default"))) void sync(void)
{
    static auto real = next<void (*)(void)>("sync");
    real();
    allSynced();
}
}
