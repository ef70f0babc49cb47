/* Directory paths, file data and sorted wildcard listings. */
#include "zq_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fnmatch.h>
#include <string.h>
#include <sys/stat.h>

#include <algorithm>
#include <new>
#include <string>
#include <vector>

#include "zq_status.h"

namespace {

// Creates directory paths, narrows permissions to the owner, reads file data and walks the files
// that match a wildcard. A search starts in ZQ_Dir_FileNameFindFirst, which reads and sorts all
// matching names at once and keeps them in a Listing behind the context's NTHandle. That call and
// each ZQ_Dir_FileNameFindNext then go through deliver, which reads the file data only when a
// name's turn comes. A successful search must be ended with ZQ_Dir_FileNameFindDestroy. These two
// bytes mark a context as live, and valid tests them before a handle is used.
const char kEyeCatcher[2] = {'S', 'T'};

/* The matches of one search, sorted by name, and the next to deliver. */
struct Listing {
    std::vector<std::string> names;
    size_t next = 0;
};

void to_slashes(char *s) {
    for (; *s; ++s)
        if (*s == '\\') *s = '/';
}

/* File data from stat: the real epoch seconds of the last write, which
 * must fit the signed 32-bit field. */
ZQ_RS file_data(const struct stat &st, ZQ_Dir_FileData *data) {
    if (st.st_mtime > INT32_MAX || st.st_mtime < INT32_MIN) return ZQ_RSBadTimestamp;
    if (data) {
        data->lastModified = (int32_t)st.st_mtime;
        // Only the low 32 bits of the size are kept: a file of 4 GiB plus 5 bytes reports 5.
        data->fileSizeBytes = (uint32_t)((uint64_t)st.st_size & 0xFFFFFFFFu);
    }
    return ZQ_RSNoError;
}

bool valid(const ZQ_Dir_Context *ctx) {
    return ctx != nullptr && memcmp(ctx->eyeCatcher, kEyeCatcher, 2) == 0;
}

/* Delivers the next match that can still be read: fills the context's
 * current data and full name. Vanished files, and files whose time does
 * not fit, are passed over. */
ZQ_RS deliver(ZQ_Dir_Context *ctx, const char **fileName, ZQ_Dir_FileData *fileData) {
    Listing *list = static_cast<Listing *>(ctx->NTHandle);
    while (list->next < list->names.size()) {
        // The position moves on before the file is read, so a skipped or failing name is not tried
        // again by the next call.
        const std::string &name = list->names[list->next++];
        std::string full = std::string(ctx->dirName) + name;
        struct stat st;
        // When stat fails, lstat is tried, so a link whose target is gone is still delivered with
        // the data of the link itself.
        if (stat(full.c_str(), &st) != 0 && lstat(full.c_str(), &st) != 0) {
            if (errno == ENOENT) continue;
            return ZQ_RSOSCallFailed;
        }
        ZQ_Dir_FileData data;
        if (file_data(st, &data) != ZQ_RSNoError) continue;
        memset(&ctx->ntData, 0, sizeof ctx->ntData);
        // The structure was just zeroed and at most its size less one is copied, so a name cut to
        // fit still ends in a terminator.
        memcpy(ctx->ntData.name, name.c_str(), std::min(name.size(), sizeof ctx->ntData.name - 1));
        ctx->ntData.data = data;
        memcpy(ctx->fullName, full.c_str(), std::min(full.size() + 1, sizeof ctx->fullName));
        ctx->fullName[sizeof ctx->fullName - 1] = '\0';
        // The caller gets a pointer into the context, not a copy: the next delivery overwrites it
        // and destroying the handle frees it.
        if (fileName) *fileName = ctx->fullName;
        if (fileData) *fileData = data;
        return ZQ_RSNoError;
    }
    return ZQ_RSNotFound;
}

} // namespace

extern "C" {

// Makes each missing directory on the path with mode 0700 and leaves the mode of existing ones
// alone. For "a/b//c" it handles "a", "a/b" and "a/b//c" in turn. If a step fails, the directories
// made before it remain.
ZQ_RS ZQ_Dir_Create(const char *fileName) {
    if (fileName == nullptr || fileName[0] == '\0') return ZQ_RSInvalidParameter;
    size_t len = strlen(fileName);
    if (len > ZQ_DIR_PATH_MAX) return ZQ_RSBufferOverflow;
    char path[ZQ_DIR_PATH_MAX + 1];
    memcpy(path, fileName, len + 1);
    to_slashes(path);
    // Every prefix ending before a separator, then the whole path.
    for (size_t i = 1; i <= len; ++i) {
        if (i < len && path[i] != '/') continue;
        if (path[i - 1] == '/') continue; // empty component or trailing separator
        char saved = path[i];
        path[i] = '\0';
        struct stat st;
        ZQ_RS rs = ZQ_RSNoError;
        if (stat(path, &st) == 0) {
            if (!S_ISDIR(st.st_mode)) rs = ZQ_RSOSCallFailed;
        } else if (errno != ENOENT || mkdir(path, 0700) != 0) {
            // Lost a race with another creator: fine when a directory is there now.
            if (!(errno == EEXIST && stat(path, &st) == 0 && S_ISDIR(st.st_mode)))
                rs = ZQ_RSOSCallFailed;
        }
        // The separator cut out above has to go back before the next round, or longer prefixes
        // would end here.
        path[i] = saved;
        if (rs != ZQ_RSNoError) return rs;
    }
    return ZQ_RSNoError;
}

// Takes group and other access away from a path and, for a directory, from everything below it.
// Links are left alone and not followed, and a path that does not exist counts as done.
ZQ_RS ZQ_Dir_OwnerOnly(const char *path) {
    if (path == nullptr) return ZQ_RSInvalidParameter;
    struct stat st;
    if (lstat(path, &st) != 0) return errno == ENOENT || errno == ENOTDIR ? ZQ_RSNoError : ZQ_RSOSCallFailed;
    if (S_ISLNK(st.st_mode)) return ZQ_RSNoError;
    ZQ_RS rs = ZQ_RSNoError;
    // The mask keeps the owner's bits and the set-id and sticky bits: 0755 becomes 0700 and 02750
    // becomes 02700.
    if ((st.st_mode & (S_IRWXG | S_IRWXO)) != 0 && chmod(path, st.st_mode & 07700) != 0) rs = ZQ_RSOSCallFailed;
    if (!S_ISDIR(st.st_mode)) return rs;
    DIR *dir = opendir(path);
    if (dir == nullptr) return ZQ_RSOSCallFailed;
    while (const dirent *e = readdir(dir)) {
        if (strcmp(e->d_name, ".") == 0 || strcmp(e->d_name, "..") == 0) continue;
        const std::string inner = std::string(path) + "/" + e->d_name;
        // A failure is remembered but does not end the walk, so the remaining entries are still
        // narrowed.
        if (ZQ_Dir_OwnerOnly(inner.c_str()) != ZQ_RSNoError) rs = ZQ_RSOSCallFailed;
    }
    closedir(dir);
    return rs;
}

// Does the same for a single regular file; directories, links and other kinds are left as they are
// and reported as success.
ZQ_RS ZQ_Dir_FileOwnerOnly(const char *path) {
    if (path == nullptr) return ZQ_RSInvalidParameter;
    struct stat st;
    if (lstat(path, &st) != 0) return errno == ENOENT || errno == ENOTDIR ? ZQ_RSNoError : ZQ_RSOSCallFailed;
    if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IRWXG | S_IRWXO)) == 0) return ZQ_RSNoError;
    return chmod(path, st.st_mode & 07700) == 0 ? ZQ_RSNoError : ZQ_RSOSCallFailed;
}

ZQ_RS ZQ_Dir_FileInfo(const char *fileName, ZQ_Dir_FileData *fileData) {
    if (fileName == nullptr || fileData == nullptr) return ZQ_RSInvalidParameter;
    char path[ZQ_DIR_PATH_MAX + 1];
    size_t len = strlen(fileName);
    if (len > ZQ_DIR_PATH_MAX) return ZQ_RSBufferOverflow;
    memcpy(path, fileName, len + 1);
    to_slashes(path);
    struct stat st;
    if (stat(path, &st) != 0)
        return (errno == ENOENT || errno == ENOTDIR) ? ZQ_RSNotFound : ZQ_RSOSCallFailed;
    return file_data(st, fileData);
}

ZQ_RS ZQ_Dir_FileNameFindFirst(const char *pattern, ZQ_Dir_Context **handle,
                               const char **fileName, ZQ_Dir_FileData *fileData) {
    if (handle == nullptr) return ZQ_RSInvalidParameter;
    *handle = nullptr;
    if (pattern == nullptr) return ZQ_RSInvalidParameter;
    size_t len = strlen(pattern);
    if (len > ZQ_DIR_PATH_MAX) return ZQ_RSBufferOverflow;

    // Both objects are allocated without exceptions, so that a failure of either can be returned
    // as a status after freeing the other.
    ZQ_Dir_Context *ctx = new (std::nothrow) ZQ_Dir_Context();
    Listing *list = new (std::nothrow) Listing();
    if (ctx == nullptr || list == nullptr) {
        delete ctx;
        delete list;
        return ZQ_RSOutOfMemory;
    }
    // Has to be set before the first path that calls ZQ_Dir_FileNameFindDestroy, which refuses a
    // context without the mark and would leave it allocated.
    memcpy(ctx->eyeCatcher, kEyeCatcher, 2);
    ctx->NTHandle = list;

    char pat[ZQ_DIR_PATH_MAX + 1];
    memcpy(pat, pattern, len + 1);
    to_slashes(pat);
    const char *slash = strrchr(pat, '/');
    // Splits after the last separator: "logs\a*.txt" gives the directory "logs/" and the pattern
    // "a*.txt". Without a separator dirName stays empty and the current directory is searched.
    size_t dirLen = slash ? (size_t)(slash - pat) + 1 : 0;
    memcpy(ctx->dirName, pat, dirLen);
    ctx->dirName[dirLen] = '\0';
    const char *filePattern = pat + dirLen;

    ZQ_RS rs = ZQ_RSNoError;
    DIR *dir = opendir(dirLen ? ctx->dirName : ".");
    if (dir == nullptr) {
        rs = (errno == ENOENT || errno == ENOTDIR) ? ZQ_RSNotFound : ZQ_RSOSCallFailed;
    } else {
        try {
            errno = 0;
            while (struct dirent *ent = readdir(dir)) {
                if (strcmp(ent->d_name, ".") == 0 || strcmp(ent->d_name, "..") == 0) continue;
                // With no flags set, '*' also matches names that begin with a dot.
                if (fnmatch(filePattern, ent->d_name, 0) == 0) list->names.emplace_back(ent->d_name);
                // readdir returns null both at the end and on an error, and only errno tells them
                // apart, so it is cleared before each call.
                errno = 0;
            }
            if (errno != 0) rs = ZQ_RSOSCallFailed;
            std::sort(list->names.begin(), list->names.end());
        } catch (const std::bad_alloc &) {
            rs = ZQ_RSOutOfMemory;
        }
        closedir(dir);
    }
    // The first match is delivered right away. If there is none, the context is destroyed and the
    // caller's handle stays null.
    if (rs == ZQ_RSNoError) rs = deliver(ctx, fileName, fileData);
    if (rs != ZQ_RSNoError) {
        ZQ_Dir_FileNameFindDestroy(ctx);
        return rs;
    }
    *handle = ctx;
    return ZQ_RSNoError;
}

// Returns ZQ_RSNotFound once the names run out. The handle stays valid then and still has to be
// destroyed.
ZQ_RS ZQ_Dir_FileNameFindNext(ZQ_Dir_Context *handle, const char **fileName,
                              ZQ_Dir_FileData *fileData) {
    if (!valid(handle)) return ZQ_RSInvalidHandle;
    return deliver(handle, fileName, fileData);
}

ZQ_RS ZQ_Dir_FileNameFindDestroy(ZQ_Dir_Context *handle) {
    if (handle == nullptr) return ZQ_RSNoError;
    if (!valid(handle)) return ZQ_RSInvalidHandle;
    delete static_cast<Listing *>(handle->NTHandle);
    handle->NTHandle = nullptr;
    memset(handle->eyeCatcher, 0, sizeof handle->eyeCatcher);
    delete handle;
    return ZQ_RSNoError;
}

} // extern "C"
