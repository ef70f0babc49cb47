/*
 * Keeps a registry of keys and values in one configuration file and offers it through functions
 * that return 0 or an errno value. A call that reads or changes the store builds a Store, which
 * first takes a lock on a file beside the store and then opens the store itself; nodes are looked
 * up by slash path, and a change is saved while the lock is still held. No contents are cached
 * between calls, so what other processes wrote is seen at the next call. Caller paths and names
 * are checked before a Store is built, so bad arguments never touch the disk.
 */
#include "zq_registry.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>

#include "zq_config.h"
#include "zq_status.h"

// A handle is just a path, without a lock or an open file. The key may be deleted while the handle
// lives, so the value functions look the key up again and answer ENOENT when it has gone.
struct ZQ_OS_RegKey {
    std::string path;  // the key's configuration path, "/A/B"
};

namespace {

/* Text that the store file can hold: UTF-8 without control characters
 * other than tab, line feed and carriage return. */
bool storable(const char *s, size_t n)
{
    const auto *p = reinterpret_cast<const unsigned char *>(s);
    for (size_t i = 0; i < n;) {
        unsigned c = p[i];
        if (c < 0x80) {
            if (c < 0x20 && c != '\t' && c != '\n' && c != '\r')
                return false;
            i++;
            continue;
        }
        // The lead byte gives the length. 0x80 to 0xBF are continuation bytes and 0xC0 and 0xC1
        // could only start overlong forms, so both groups give 0 and are refused.
        size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (len == 0 || c > 0xF4 || i + len > n)
            return false;
        // The mask keeps the payload bits of the lead byte: 0x1F for two bytes, 0x0F for three,
        // 0x07 for four. For C3 A4 this gives 3, and the loop makes it (3 << 6) | 0x24 = 0xE4.
        uint32_t cp = c & (0x7F >> len);
        for (size_t k = 1; k < len; k++) {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        // Refuses overlong forms, surrogates, values above 0x10FFFF and two noncharacters. E0 80
        // 80, for example, decodes to 0, below the 0x800 that needs three bytes. Two-byte forms
        // need no check here, as leads below 0xC2 are already out.
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF)
            return false;
        i += len;
    }
    return true;
}

/* A name the store file can hold as an element name. */
bool validName(const char *name, size_t n)
{
    if (n == 0 || n > ZQ_CONFIG_NAME_MAX)
        return false;
    for (size_t i = 0; i < n; i++) {
        char c = name[i];
        // The ranges are spelled out so that the locale has no say. As neither slash nor backslash
        // passes, a name joined to a key's path adds exactly one step to it.
        bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
        bool other = (c >= '0' && c <= '9') || c == '-' || c == '.';
        if (!letter && (i == 0 || !other))
            return false;
    }
    return true;
}

bool validName(const char *name)
{
    // Looking one byte past the limit is enough: a longer name yields the limit plus one, which
    // the other overload refuses.
    return name != nullptr && validName(name, strnlen(name, ZQ_CONFIG_NAME_MAX + 1));
}

/* "A\\B\\C" as "/A/B/C"; false for a bad path. */
bool configPath(const char *path, std::string &out)
{
    if (path == nullptr || strnlen(path, ZQ_REG_PATH_MAX + 1) > ZQ_REG_PATH_MAX)
        return false;
    out.clear();
    // Each round takes one step up to the next backslash: "A\B" appends "/A", then "/B", and ends
    // there. An empty path, a doubled backslash or one at either end yields a step of length 0 and
    // fails. After a failure out may hold the steps before the bad one.
    for (const char *p = path;;) {
        const char *end = strchr(p, '\\');
        size_t n = end ? static_cast<size_t>(end - p) : strlen(p);
        if (!validName(p, n))
            return false;
        out.append("/").append(p, n);
        if (end == nullptr)
            return true;
        p = end + 1;
    }
}

std::string lockPath()
{
    // A separate file is locked because it can be created before there is any store file.
    return std::string(ZQ_OS_RegStorePath()) + ".lock";
}

/* Holds the store's lock: shared for reading, exclusive for a change. */
class Lock {
public:
    // An flock belongs to the open file, not to the process, so a second Lock made while this one
    // lives would wait for ever if either is exclusive. Functions here must therefore never nest
    // Stores.
    explicit Lock(bool exclusive)
    {
        std::string p = lockPath();
        fd_ = open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // Only a change makes the missing directory; a read leaves it missing and goes on without
        // a lock.
        if (fd_ < 0 && exclusive && errno == ENOENT) {
            makeParent();
            fd_ = open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        }
        if (fd_ < 0) {
            /* A reader that may not create the lock file reads unlocked. */
            error_ = exclusive ? errno : 0;
            return;
        }
        // A signal can interrupt the wait, which is then taken up again. Any other failure counts
        // for readers too.
        while (flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
            if (errno != EINTR) {
                error_ = errno;
                break;
            }
        }
    }
    ~Lock()
    {
        // Closing drops the lock. The lock file stays: if it were unlinked, two processes could
        // hold locks on different files of the same name.
        if (fd_ >= 0)
            close(fd_);
    }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    int error() const { return error_; }

    static int makeParent()
    {
        std::string dir = ZQ_OS_RegStorePath();
        size_t slash = dir.rfind('/');
        // Makes one level only: for "/etc/q/r.xml" it is "/etc/q", and "/etc" must exist. A bare
        // file name or one directly under the root needs no directory.
        if (slash == std::string::npos || slash == 0)
            return 0;
        dir.resize(slash);
        return mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST ? 0 : errno;
    }

private:
    int fd_ = -1;
    int error_ = 0;
};

/* One look at the store, or one change of it: the lock, and the store as
 * the file holds it now. */
class Store {
public:
    // The lock member is declared first, so it is taken before the file is read and released after
    // the destructor has closed the configuration. After an error there is no configuration, so
    // callers must check error() before anything else.
    explicit Store(bool change) : lock_(change)
    {
        if ((error_ = lock_.error()) != 0)
            return;
        const char *file = ZQ_OS_RegStorePath();
        if (strlen(file) > ZQ_CONFIG_FILE_NAME_MAX) {
            error_ = ENAMETOOLONG;
            return;
        }
        // Cleared so that a failure that sets no errno becomes EIO instead of some older error.
        errno = 0;
        ZQ_RS rs = ZQ_Config_Open(&cfg_, file, nullptr);
        if (rs != ZQ_RSNoError) {
            cfg_ = nullptr;
            error_ = rs == ZQ_RSSyntaxError ? EBADMSG
                     : rs == ZQ_RSBufferOverflow || rs == ZQ_RSTooMany ? EFBIG
                     : rs == ZQ_RSOutOfMemory ? ENOMEM
                     : errno != 0 ? errno : EIO;
        }
    }
    ~Store()
    {
        if (cfg_ != nullptr)
            ZQ_Config_Close(cfg_, FALSE);
    }
    Store(const Store &) = delete;
    Store &operator=(const Store &) = delete;
    int error() const { return error_; }
    ZQ_Config *cfg() const { return cfg_; }
    /* The node's type, or -1 when it is missing. */
    int32_t type(const std::string &path) const
    {
        int32_t t;
        ZQ_Config_Value v;
        return ZQ_Config_GetGeneric(cfg_, path.c_str(), &t, &v) ? t : -1;
    }
    /* Writes the changes. */
    int save()
    {
        // Without changes the file is left alone, so creating a key that already exists writes
        // nothing.
        if (!ZQ_Config_Changed(cfg_))
            return 0;
        int err = Lock::makeParent();
        if (err != 0)
            return err;
        // An existing directory leaves EEXIST in errno even though makeParent() succeeded; without
        // the reset a failed write could be reported as "File exists".
        errno = 0;
        ZQ_RS rs = ZQ_Config_Safe(cfg_, nullptr);
        if (rs == ZQ_RSNoError)
            return 0;
        return rs == ZQ_RSBufferOverflow ? EFBIG : rs == ZQ_RSOutOfMemory ? ENOMEM : errno != 0 ? errno : EIO;
    }

private:
    Lock lock_;
    ZQ_Config *cfg_ = nullptr;
    int error_ = 0;
};

int openKey(const char *path, bool create, ZQ_OS_RegKey **key)
{
    if (key == nullptr)
        return EINVAL;
    *key = nullptr;
    std::string full;
    if (!configPath(path, full))
        return EINVAL;
    Store store(create);
    if (store.error() != 0)
        return store.error();
    /* Every step of the path is a key; a value on the way ends it. */
    for (size_t end = full.find('/', 1);; end = full.find('/', end + 1)) {
        // For "/A/B" the steps are "/A" and then, with end at npos, the whole path. Going from the
        // root down means a parent is there before its child is added.
        std::string step = full.substr(0, end);
        int32_t t = store.type(step);
        if (t == -1) {
            if (!create)
                return ENOENT;
            if (!ZQ_Config_AddNone(store.cfg(), step.c_str()))
                return EFBIG;
        } else if (t != ZQ_CONFIG_TYPE_NONE) {
            return EINVAL;
        }
        if (end == std::string::npos)
            break;
    }
    int err = create ? store.save() : 0;
    if (err != 0)
        return err;
    *key = new (std::nothrow) ZQ_OS_RegKey;
    // The new keys are already saved here, so a failure loses only the handle; calling again finds
    // them.
    if (*key == nullptr)
        return ENOMEM;
    (*key)->path = full;
    return 0;
}

}  // namespace

const char *ZQ_OS_RegStorePath(void)
{
    const char *env = getenv(ZQ_REG_PATH_ENV);
    // An empty variable counts as unset. The environment is read at every call, so a change takes
    // effect at the next one.
    return env != nullptr && env[0] != '\0' ? env : ZQ_REG_DEFAULT_PATH;
}

int ZQ_OS_RegKeyCreate(const char *path, ZQ_OS_RegKey **key)
{
    // String operations may throw; callers expect an errno value, so any exception ends here as
    // ENOMEM.
    try {
        return openKey(path, true, key);
    } catch (...) {
        return ENOMEM;
    }
}

int ZQ_OS_RegKeyOpen(const char *path, ZQ_OS_RegKey **key)
{
    try {
        return openKey(path, false, key);
    } catch (...) {
        return ENOMEM;
    }
}

void ZQ_OS_RegKeyClose(ZQ_OS_RegKey *key)
{
    delete key;
}

int ZQ_OS_RegKeyDelete(const char *path)
{
    try {
        std::string full;
        if (!configPath(path, full))
            return EINVAL;
        Store store(true);
        if (store.error() != 0)
            return store.error();
        int32_t t = store.type(full);
        if (t == -1)
            return ENOENT;
        if (t != ZQ_CONFIG_TYPE_NONE)
            return EINVAL;
        ZQ_Config_Remove(store.cfg(), full.c_str());
        return store.save();
    } catch (...) {
        return ENOMEM;
    }
}

int ZQ_OS_RegValueSet(ZQ_OS_RegKey *key, const char *name, uint32_t type, const void *data, uint32_t size)
{
    // Null data is accepted with size 0, which stores an empty string; a number still fails on its
    // size below.
    if (key == nullptr || !validName(name) || (data == nullptr && size > 0))
        return EINVAL;
    try {
        std::string text;
        int32_t number = 0;
        if (type == ZQ_REG_SZ || type == ZQ_REG_EXPAND_SZ) {
            const char *s = static_cast<const char *>(data);
            // The text ends at the first NUL or at size, so "ab" stores the same with size 2 or 3.
            text.assign(s != nullptr ? s : "", s != nullptr ? strnlen(s, size) : 0);
            // The added 1 is the terminator that a query hands back with the text.
            if (text.size() + 1 > ZQ_REG_DATA_MAX || !storable(text.data(), text.size()))
                return EINVAL;
        } else if (type == ZQ_REG_DWORD) {
            if (size != sizeof number)
                return EINVAL;
            memcpy(&number, data, sizeof number);
        } else {
            return EINVAL;
        }
        Store store(true);
        if (store.error() != 0)
            return store.error();
        if (store.type(key->path) != ZQ_CONFIG_TYPE_NONE)
            return ENOENT;
        std::string path = key->path + "/" + name;
        int32_t old = store.type(path);
        // Keys and values share one set of names below a key, so a value cannot replace a subkey.
        if (old == ZQ_CONFIG_TYPE_NONE)
            return EINVAL;  // a key of that name
        ZQ_Config *cfg = store.cfg();
        if (old == ZQ_CONFIG_TYPE_INT && type == ZQ_REG_DWORD) {
            ZQ_Config_SetInt(cfg, path.c_str(), number);
        } else if (old == ZQ_CONFIG_TYPE_STRING && type != ZQ_REG_DWORD) {
            ZQ_Config_SetString(cfg, path.c_str(), text.c_str());
        } else {
            // A value of another type is removed and added anew. If adding fails, the return comes
            // before save().
            if (old != -1)
                ZQ_Config_Remove(cfg, path.c_str());
            bool added = type == ZQ_REG_DWORD ? ZQ_Config_AddInt(cfg, path.c_str(), number)
                                              : ZQ_Config_AddString(cfg, path.c_str(), text.c_str());
            if (!added)
                return EFBIG;
        }
        return store.save();
    } catch (...) {
        return ENOMEM;
    }
}

int ZQ_OS_RegValueQuery(ZQ_OS_RegKey *key, const char *name, uint32_t *type, void *data, uint32_t *size)
{
    if (key == nullptr || !validName(name) || (data != nullptr && size == nullptr))
        return EINVAL;
    try {
        Store store(false);
        if (store.error() != 0)
            return store.error();
        if (store.type(key->path) != ZQ_CONFIG_TYPE_NONE)
            return ENOENT;
        std::string path = key->path + "/" + name;
        int32_t t;
        ZQ_Config_Value v;
        if (!ZQ_Config_GetGeneric(store.cfg(), path.c_str(), &t, &v))
            return ENOENT;
        uint32_t valueType;
        std::string bytes;
        if (t == ZQ_CONFIG_TYPE_STRING) {
            valueType = ZQ_REG_SZ;
            bytes.assign(v.string != nullptr ? v.string : "");
            // The terminator is part of the value, so "abc" has size 4.
            bytes.push_back('\0');
        } else if (t == ZQ_CONFIG_TYPE_INT || t == ZQ_CONFIG_TYPE_BOOL) {
            valueType = ZQ_REG_DWORD;
            int32_t number = t == ZQ_CONFIG_TYPE_INT ? v.integer : v.bool_;
            bytes.assign(reinterpret_cast<const char *>(&number), sizeof number);
        } else {
            return ENOENT;  // a key, or a kind of value the registry does not know
        }
        if (type != nullptr)
            *type = valueType;
        // The caller's room is read before the size needed overwrites it. With room 3 for "abc",
        // *size becomes 4, the result is ERANGE and data is untouched; null data just asks for the
        // size.
        uint32_t room = size != nullptr ? *size : 0;
        if (size != nullptr)
            *size = static_cast<uint32_t>(bytes.size());
        if (data == nullptr)
            return 0;
        if (room < bytes.size())
            return ERANGE;
        memcpy(data, bytes.data(), bytes.size());
        return 0;
    } catch (...) {
        return ENOMEM;
    }
}

int ZQ_OS_RegValueDelete(ZQ_OS_RegKey *key, const char *name)
{
    if (key == nullptr || !validName(name))
        return EINVAL;
    try {
        Store store(true);
        if (store.error() != 0)
            return store.error();
        std::string path = key->path + "/" + name;
        int32_t t = store.type(path);
        // A missing key and a missing value give the same ENOENT.
        if (store.type(key->path) != ZQ_CONFIG_TYPE_NONE || t == -1)
            return ENOENT;
        if (t == ZQ_CONFIG_TYPE_NONE)
            return EINVAL;
        ZQ_Config_Remove(store.cfg(), path.c_str());
        return store.save();
    } catch (...) {
        return ENOMEM;
    }
}
