/* Files written whole: a temporary file beside the target, renamed over
 * it. */
#include "zq_file_replace.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include "zq_status.h"

namespace {

/* What a temporary file's name adds to its target's: a mark and the six
 * characters mkostemp fills in. */
const char kMark[] = ".rewrite.";
constexpr size_t kRandom = 6;

/* The folder of path and the name in it. */
void split(const char *path, std::string *dir, std::string *base)
{
    const std::string p(path);
    const size_t slash = p.rfind('/');
    *dir = slash == std::string::npos ? "." : slash == 0 ? "/" : p.substr(0, slash);
    *base = slash == std::string::npos ? p : p.substr(slash + 1);
}

/* The six letters or digits mkostemp fills in. */
bool randomPart(const char *s)
{
    if (strlen(s) != kRandom)
        return false;
    for (const char *c = s; *c; c++)
        if (!(*c >= 'a' && *c <= 'z') && !(*c >= 'A' && *c <= 'Z') && !(*c >= '0' && *c <= '9'))
            return false;
    return true;
}

}  // namespace

ZQ_RS ZQ_File_Replace(const char *path, const void *data, size_t size)
{
    if (path == nullptr || (data == nullptr && size != 0))
        return ZQ_RSInvalidParameter;
    std::string tmp = std::string(path) + kMark + std::string(kRandom, 'X');
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0)
        return ZQ_RSNotFound;
    const char *bytes = static_cast<const char *>(data);
    bool ok = fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    size_t done = 0;
    while (ok && done < size) {
        ssize_t n = write(fd, bytes + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<size_t>(n);
    }
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(tmp.c_str(), path) == 0;
    if (!ok) {
        unlink(tmp.c_str());
        return ZQ_RSOSCallFailed;
    }
    /* The rename itself made durable. */
    std::string dir, base;
    split(path, &dir, &base);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return ZQ_RSNoError;
}

ZQ_RS ZQ_File_ReplaceLeftoversRemove(const char *path, uint32_t *removed)
{
    if (removed != nullptr)
        *removed = 0;
    if (path == nullptr)
        return ZQ_RSInvalidParameter;
    std::string dir, base;
    split(path, &dir, &base);
    if (base.empty())
        return ZQ_RSInvalidParameter;
    DIR *d = opendir(dir.c_str());
    if (d == nullptr)
        return errno == ENOENT || errno == ENOTDIR ? ZQ_RSNoError : ZQ_RSOSCallFailed;
    const std::string mine = base + kMark;
    ZQ_RS rs = ZQ_RSNoError;
    while (const dirent *e = readdir(d)) {
        const char *name = e->d_name;
        /* Only this build's temporary files: a name of another form (an
         * administrator's copy such as "qvl.cfg.BACKUP" or "qvl.cfg.261216")
         * is not known to be one. */
        if (strncmp(name, mine.c_str(), mine.size()) != 0 || !randomPart(name + mine.size()))
            continue;
        const std::string full = dir + "/" + name;
        struct stat st;
        /* Only a plain file of this user's, made owner-only as every
         * temporary file of a rewrite is. */
        if (lstat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() ||
            (st.st_mode & 07777) != (S_IRUSR | S_IWUSR))
            continue;
        if (unlink(full.c_str()) != 0) {
            rs = ZQ_RSOSCallFailed;
            continue;
        }
        if (removed != nullptr)
            ++*removed;
    }
    closedir(d);
    return rs;
}
