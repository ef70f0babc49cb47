/*
 * Keeps a tree of keys with typed values in one XML file, behind functions that return 0 or an
 * errno number. Nothing is cached between calls: modify and inspect take a lock file, parse the
 * whole file into a Store, run the lambda a public function gives them and, after a change, write
 * the whole file again. Names and texts are checked before they enter the store, because one that
 * XML cannot hold would make the whole file unreadable at the next load.
 */
#include "zq_registry.h"

#include <errno.h>
#include <expat.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

// A handle owns a path and no pointer into a Store, since the Store dies with the call that loaded
// it. If the key is deleted meanwhile, value calls on the handle give ENOENT.
struct ZQ_OS_RegKey {
    std::string path;
};

namespace {

struct Value {
    std::string name;
    uint32_t type;
    std::string data;  // text without zero; a number's 4 bytes; a list's texts each with its zero
};

struct Key {
    std::string path;
    std::vector<Value> values;
};

using Store = std::vector<Key>;

// Sizes are compared first, so strncasecmp cannot take a prefix for a match: "Net" equals "NET"
// but not "Network".
bool sameName(const std::string &a, const std::string &b)
{
    return a.size() == b.size() && strncasecmp(a.c_str(), b.c_str(), a.size()) == 0;
}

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
        // 0x80 to 0xBF are continuation bytes, and 0xC0 and 0xC1 could only start overlong forms,
        // so they give 0 and are refused as lead bytes.
        size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
        if (len == 0 || c > 0xF4 || i + len > n)
            return false;
        // The mask leaves the payload bits of the lead byte: 0x1F, 0x0F or 0x07 for 2, 3 or 4
        // bytes. E2 82 AC gives 2, then 2 << 6 | 2 = 130, then 130 << 6 | 0x2C = 0x20AC.
        uint32_t cp = c & (0x7F >> len);
        for (size_t k = 1; k < len; k++) {
            if ((p[i + k] & 0xC0) != 0x80)
                return false;
            cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF) || cp == 0xFFFE || cp == 0xFFFF)
            return false;
        i += len;
    }
    return true;
}

bool validName(const char *name)
{
    return name != nullptr && strnlen(name, ZQ_REG_NAME_MAX + 1) <= ZQ_REG_NAME_MAX && storable(name, strlen(name));
}

// Refuses a leading, trailing or doubled backslash, so each part between backslashes is non-empty.
// ZQ_OS_RegKeyCreate relies on this when it cuts the path into its ancestors.
bool validPath(const char *path)
{
    if (path == nullptr)
        return false;
    size_t n = strnlen(path, ZQ_REG_PATH_MAX + 1);
    if (n == 0 || n > ZQ_REG_PATH_MAX || path[0] == '\\' || path[n - 1] == '\\' || strstr(path, "\\\\"))
        return false;
    return storable(path, n);
}

Key *findKey(Store &store, const std::string &path)
{
    for (Key &k : store)
        if (sameName(k.path, path))
            return &k;
    return nullptr;
}

Value *findValue(Key &key, const std::string &name)
{
    for (Value &v : key.values)
        if (sameName(v.name, name))
            return &v;
    return nullptr;
}

/* ---- the store file ---- */

std::string lockPath()
{
    // The lock is a file of its own because save replaces the store file by rename: a lock on the
    // store file would stay with the replaced file and not hold back whoever opens the new one.
    return std::string(ZQ_OS_RegStorePath()) + ".lock";
}

/* Holds the store's lock: shared for reading, exclusive for a change. */
class Lock {
public:
    explicit Lock(bool exclusive)
    {
        std::string p = lockPath();
        fd_ = open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        // Only a writer creates the missing directory. A reader goes on without a lock, and load
        // then finds no file and gives an empty store.
        if (fd_ < 0 && exclusive && errno == ENOENT) {
            makeParent();
            fd_ = open(p.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        }
        if (fd_ < 0) {
            /* A reader that may not create the lock file reads unlocked. */
            error_ = exclusive ? errno : 0;
            return;
        }
        while (flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
            if (errno != EINTR) {
                error_ = errno;
                break;
            }
        }
    }
    ~Lock()
    {
        if (fd_ >= 0)
            close(fd_);
    }
    Lock(const Lock &) = delete;
    Lock &operator=(const Lock &) = delete;
    int error() const { return error_; }

    // Makes just the last directory of the path: for "/a/b/store" it makes "/a/b", and "/a" must
    // exist. One that is already there counts as success.
    static int makeParent()
    {
        std::string dir = ZQ_OS_RegStorePath();
        size_t slash = dir.rfind('/');
        if (slash == std::string::npos || slash == 0)
            return 0;
        dir.resize(slash);
        return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST ? 0 : errno;
    }

private:
    int fd_ = -1;
    int error_ = 0;
};

// State shared by the expat callbacks during one load. depth is 1 for registry, 2 for key, 3 for
// value and 4 for string. key and value point into the store's vectors; they stay good because
// keys are added only at depth 2 and values only at depth 3, before the pointer is taken.
struct Loader {
    XML_Parser parser;
    Store *store;
    int depth = 0;
    Key *key = nullptr;
    Value *value = nullptr;
    bool inString = false;
    bool bad = false;
    std::string text;
};

const char *attribute(const XML_Char **atts, const char *name)
{
    for (int i = 0; atts[i] != nullptr; i += 2)
        if (strcmp(atts[i], name) == 0)
            return atts[i + 1];
    return nullptr;
}

bool typeFromName(const char *s, uint32_t *type)
{
    static const struct {
        const char *name;
        uint32_t type;
    } types[] = {{"sz", ZQ_REG_SZ}, {"expand_sz", ZQ_REG_EXPAND_SZ}, {"dword", ZQ_REG_DWORD}, {"multi_sz", ZQ_REG_MULTI_SZ}};
    for (const auto &t : types) {
        if (s != nullptr && strcmp(s, t.name) == 0) {
            *type = t.type;
            return true;
        }
    }
    return false;
}

// The default stands for ZQ_REG_MULTI_SZ. A type added to typeFromName needs its case here, or
// save would write it as a list.
const char *typeName(uint32_t type)
{
    switch (type) {
    case ZQ_REG_SZ: return "sz";
    case ZQ_REG_EXPAND_SZ: return "expand_sz";
    case ZQ_REG_DWORD: return "dword";
    default: return "multi_sz";
    }
}

// Ends the parse for good, as XML_FALSE rules out resuming it. load then drops the partly filled
// store and returns EBADMSG.
void fail(Loader *l)
{
    l->bad = true;
    XML_StopParser(l->parser, XML_FALSE);
}

void XMLCALL startElement(void *data, const XML_Char *name, const XML_Char **atts)
{
    auto *l = static_cast<Loader *>(data);
    int depth = ++l->depth;
    // expat is C code, so no exception may leave a callback; running out of memory ends in fail.
    // So does an element that is not accepted at its depth.
    try {
        if (depth == 1 && strcmp(name, "registry") == 0)
            return;
        if (depth == 2 && strcmp(name, "key") == 0) {
            const char *path = attribute(atts, "path");
            if (!validPath(path))
                return fail(l);
            // A path met twice, even in other case, continues the key already loaded; a second
            // entry would be out of findKey's reach.
            l->key = findKey(*l->store, path);
            if (l->key == nullptr) {
                l->store->push_back(Key{path, {}});
                l->key = &l->store->back();
            }
            return;
        }
        if (depth == 3 && strcmp(name, "value") == 0) {
            const char *vname = attribute(atts, "name");
            uint32_t type;
            if (!validName(vname) || !typeFromName(attribute(atts, "type"), &type))
                return fail(l);
            l->value = findValue(*l->key, vname);
            if (l->value == nullptr) {
                l->key->values.push_back(Value{vname, type, {}});
                l->value = &l->key->values.back();
            }
            l->value->type = type;
            l->value->data.clear();
            l->text.clear();
            return;
        }
        if (depth == 4 && strcmp(name, "string") == 0 && l->value->type == ZQ_REG_MULTI_SZ) {
            l->inString = true;
            l->text.clear();
            return;
        }
    } catch (...) {
    }
    fail(l);
}

void XMLCALL endElement(void *data, const XML_Char *)
{
    auto *l = static_cast<Loader *>(data);
    int depth = l->depth--;
    try {
        if (depth == 4) {
            if (l->text.empty())
                return fail(l);  // an empty text would end the list
            l->value->data.append(l->text).push_back('\0');
            l->inString = false;
            l->text.clear();
        } else if (depth == 3) {
            Value &v = *l->value;
            if (v.type == ZQ_REG_DWORD) {
                const char *s = l->text.c_str();
                char *end;
                errno = 0;
                // strtoull alone would take leading blanks and a sign, so the first character must
                // be a digit and nothing may follow the number. 4294967295 passes; 4294967296, -1
                // and an empty text are refused.
                unsigned long long n = strtoull(s, &end, 10);
                if (*s < '0' || *s > '9' || *end != '\0' || errno != 0 || n > 0xFFFFFFFFull)
                    return fail(l);
                uint32_t u = static_cast<uint32_t>(n);
                v.data.assign(reinterpret_cast<const char *>(&u), sizeof u);
            } else if (v.type != ZQ_REG_MULTI_SZ) {
                v.data = l->text;
            }
            l->value = nullptr;
        } else if (depth == 2) {
            l->key = nullptr;
        }
    } catch (...) {
        fail(l);
    }
}

// expat may deliver one text in several pieces, so they are collected here and judged when the
// element ends.
void XMLCALL characters(void *data, const XML_Char *s, int len)
{
    auto *l = static_cast<Loader *>(data);
    if (l->value == nullptr || (l->value->type == ZQ_REG_MULTI_SZ && !l->inString))
        return;  // layout blanks
    try {
        if (l->text.size() + static_cast<size_t>(len) > ZQ_REG_DATA_MAX)
            return fail(l);
        l->text.append(s, static_cast<size_t>(len));
    } catch (...) {
        fail(l);
    }
}

// Fills the store or leaves it empty. A missing or empty file is a store without keys and returns
// 0. On an error the callers neither look at the store nor save it, so an unreadable file is not
// overwritten with an empty one.
int load(Store &store)
{
    store.clear();
    int fd = open(ZQ_OS_RegStorePath(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? 0 : errno;
    std::string text;
    int err = 0;
    struct stat st;
    if (fstat(fd, &st) != 0) {
        err = errno;
    } else if (st.st_size > ZQ_REG_FILE_MAX) {
        err = EFBIG;
    } else {
        try {
            text.resize(static_cast<size_t>(st.st_size));
            size_t got = 0;
            while (got < text.size()) {
                ssize_t n = read(fd, &text[got], text.size() - got);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    err = n < 0 ? errno : EBADMSG;  // shrunk while read
                    break;
                }
                got += static_cast<size_t>(n);
            }
        } catch (...) {
            err = ENOMEM;
        }
    }
    close(fd);
    if (err != 0 || text.empty())
        return err;
    Loader l;
    l.store = &store;
    l.parser = XML_ParserCreate("UTF-8");
    if (l.parser == nullptr)
        return ENOMEM;
    XML_SetUserData(l.parser, &l);
    XML_SetElementHandler(l.parser, startElement, endElement);
    XML_SetCharacterDataHandler(l.parser, characters);
    if (XML_Parse(l.parser, text.data(), static_cast<int>(text.size()), XML_TRUE) != XML_STATUS_OK || l.bad)
        err = EBADMSG;
    XML_ParserFree(l.parser);
    if (err != 0)
        store.clear();
    return err;
}

// Characters without a case go out as they are, so texts have to pass storable before they enter
// the store.
void escape(std::string &out, const std::string &s)
{
    for (char c : s) {
        switch (c) {
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '&': out += "&amp;"; break;
        case '"': out += "&quot;"; break;
        case '\t': out += "&#9;"; break;   // kept through attribute and
        case '\n': out += "&#10;"; break;  // line-end normalisation
        case '\r': out += "&#13;"; break;
        default: out += c;
        }
    }
}

int writeAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno;
        done += static_cast<size_t>(n);
    }
    return 0;
}

// Writes a temporary file beside the store and renames it over the old one, so even a reader
// without the lock sees one whole store, old or new. Callers hold the exclusive lock.
int save(const Store &store)
{
    std::string text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<registry>\n";
    for (const Key &k : store) {
        text += "  <key path=\"";
        escape(text, k.path);
        text += "\">\n";
        for (const Value &v : k.values) {
            text += "    <value name=\"";
            escape(text, v.name);
            text += "\" type=\"";
            text += typeName(v.type);
            text += "\">";
            if (v.type == ZQ_REG_DWORD) {
                uint32_t u;
                memcpy(&u, v.data.data(), sizeof u);
                text += std::to_string(u);
            } else if (v.type == ZQ_REG_MULTI_SZ) {
                // Each text has its zero, so find succeeds in each round: for a, b, 0, c, 0 it
                // finds 2 and then 4, and i goes 0, 3, 5.
                for (size_t i = 0; i < v.data.size();) {
                    size_t end = v.data.find('\0', i);
                    text += "<string>";
                    escape(text, v.data.substr(i, end - i));
                    text += "</string>";
                    i = end + 1;
                }
            } else {
                escape(text, v.data);
            }
            text += "</value>\n";
        }
        text += "  </key>\n";
    }
    text += "</registry>\n";
    // load refuses a bigger file, so one must not be written; the old store is still untouched
    // here.
    if (text.size() > ZQ_REG_FILE_MAX)
        return EFBIG;

    std::string path = ZQ_OS_RegStorePath();
    std::string tmp = path + ".XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0 && errno == ENOENT && Lock::makeParent() == 0)
        fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0)
        return errno;
    int err = fchmod(fd, 0600) == 0 ? 0 : errno;
    if (err == 0)
        err = writeAll(fd, text);
    // The data must be on disk before the rename, or a crash could leave the store's name on an
    // incomplete file.
    if (err == 0 && fsync(fd) != 0)
        err = errno;
    if (close(fd) != 0 && err == 0)
        err = errno;
    if (err == 0 && rename(tmp.c_str(), path.c_str()) != 0)
        err = errno;
    if (err != 0) {
        unlink(tmp.c_str());
        return err;
    }
    // Syncing the directory makes the rename itself durable. The store is already replaced by now,
    // so a failure here is not reported. "/a/store" gives "/a", "/store" gives "/" and "store"
    // gives ".".
    size_t slash = path.rfind('/');
    std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return 0;
}

/* Runs change(store) on the current store under the exclusive lock and
 * writes the result when change returns 0 and `changed` was set. */
template <typename F>
int modify(F change)
{
    // Load, change and save run under one lock, so no other writer's change is lost between them.
    // When change fails, its edits vanish with the local store.
    try {
        Lock lock(true);
        if (lock.error() != 0)
            return lock.error();
        Store store;
        int err = load(store);
        bool changed = false;
        if (err == 0)
            err = change(store, changed);
        if (err == 0 && changed)
            err = save(store);
        return err;
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
}

// Runs look on a freshly loaded store under the shared lock. The store is gone on return, so look
// must copy out what the caller needs.
template <typename F>
int inspect(F look)
{
    try {
        Lock lock(false);
        if (lock.error() != 0)
            return lock.error();
        Store store;
        int err = load(store);
        return err != 0 ? err : look(store);
    } catch (const std::bad_alloc &) {
        return ENOMEM;
    }
}

int newHandle(const char *path, ZQ_OS_RegKey **key)
{
    *key = new (std::nothrow) ZQ_OS_RegKey;
    if (*key == nullptr)
        return ENOMEM;
    try {
        (*key)->path = path;
    } catch (...) {
        delete *key;
        *key = nullptr;
        return ENOMEM;
    }
    return 0;
}

// True at any depth under parent. The backslash test keeps siblings apart: "A\B\C" is below "A\B",
// but "A\BC" is not.
bool below(const std::string &path, const std::string &parent)
{
    return path.size() > parent.size() && path[parent.size()] == '\\' &&
           strncasecmp(path.c_str(), parent.c_str(), parent.size()) == 0;
}

}  // namespace

const char *ZQ_OS_RegStorePath(void)
{
    const char *env = getenv(ZQ_REG_PATH_ENV);
    return env != nullptr && env[0] != '\0' ? env : ZQ_REG_DEFAULT_PATH;
}

int ZQ_OS_RegKeyCreate(const char *path, ZQ_OS_RegKey **key)
{
    if (key == nullptr)
        return EINVAL;
    *key = nullptr;
    if (!validPath(path))
        return EINVAL;
    int err = modify([&](Store &store, bool &changed) {
        std::string p = path;
        // Missing ancestors are created too: "A\B\C" tests "A", "A\B" and "A\B\C", the last when
        // find returns npos. If all exist, changed stays false and the file is not written.
        for (size_t end = p.find('\\'); ; end = p.find('\\', end + 1)) {
            std::string part = p.substr(0, end);
            if (findKey(store, part) == nullptr) {
                store.push_back(Key{part, {}});
                changed = true;
            }
            if (end == std::string::npos)
                break;
        }
        return 0;
    });
    return err != 0 ? err : newHandle(path, key);
}

int ZQ_OS_RegKeyOpen(const char *path, ZQ_OS_RegKey **key)
{
    if (key == nullptr)
        return EINVAL;
    *key = nullptr;
    if (!validPath(path))
        return EINVAL;
    int err = inspect([&](Store &store) { return findKey(store, path) != nullptr ? 0 : ENOENT; });
    return err != 0 ? err : newHandle(path, key);
}

void ZQ_OS_RegKeyClose(ZQ_OS_RegKey *key)
{
    delete key;
}

int ZQ_OS_RegKeyDelete(const char *path)
{
    if (!validPath(path))
        return EINVAL;
    // Keeps the keys that are neither the path nor below it, so the whole subtree goes in one
    // write.
    return modify([&](Store &store, bool &changed) {
        std::string p = path;
        size_t before = store.size();
        Store kept;
        for (Key &k : store)
            if (!sameName(k.path, p) && !below(k.path, p))
                kept.push_back(std::move(k));
        store.swap(kept);
        changed = store.size() != before;
        return changed ? 0 : ENOENT;
    });
}

int ZQ_OS_RegValueSet(ZQ_OS_RegKey *key, const char *name, uint32_t type, const void *data, uint32_t size)
{
    if (key == nullptr || !validName(name) || (data == nullptr && size > 0) || size > ZQ_REG_DATA_MAX)
        return EINVAL;
    const char *bytes = static_cast<const char *>(data);
    std::string stored;
    try {
        switch (type) {
        case ZQ_REG_DWORD:
            if (size != 4)
                return EINVAL;
            stored.assign(bytes, 4);
            break;
        case ZQ_REG_SZ:
        case ZQ_REG_EXPAND_SZ:
            stored.assign(bytes, size > 0 ? strnlen(bytes, size) : 0);
            if (!storable(stored.data(), stored.size()))
                return EINVAL;
            break;
        case ZQ_REG_MULTI_SZ:
            // Copies texts up to the first empty one or the end of data and gives each its zero,
            // even if the last came without. For a, 0, b, 0, 0 it takes the texts at 0 and 2 and
            // stops at 4.
            for (uint32_t i = 0; i < size;) {
                size_t n = strnlen(bytes + i, size - i);
                if (n == 0)
                    break;
                if (!storable(bytes + i, n))
                    return EINVAL;
                stored.append(bytes + i, n).push_back('\0');
                i += static_cast<uint32_t>(n) + 1;
            }
            break;
        default:
            return EINVAL;
        }
    } catch (...) {
        return ENOMEM;
    }
    // A missing key is not created here, and replacing a value keeps the spelling its name already
    // had.
    return modify([&](Store &store, bool &changed) {
        Key *k = findKey(store, key->path);
        if (k == nullptr)
            return ENOENT;
        Value *v = findValue(*k, name);
        if (v == nullptr) {
            k->values.push_back(Value{name, type, stored});
        } else {
            v->type = type;
            v->data = stored;
        }
        changed = true;
        return 0;
    });
}

// size is the room in data on entry and the needed size on return. A null data asks for the size
// alone; too little room gives ERANGE with type and size set and data untouched.
int ZQ_OS_RegValueQuery(ZQ_OS_RegKey *key, const char *name, uint32_t *type, void *data, uint32_t *size)
{
    if (key == nullptr || !validName(name) || size == nullptr)
        return EINVAL;
    return inspect([&](Store &store) {
        Key *k = findKey(store, key->path);
        Value *v = k != nullptr ? findValue(*k, name) : nullptr;
        if (v == nullptr)
            return ENOENT;
        /* Texts come back with their zero, a list with its closing zero. */
        uint32_t need = static_cast<uint32_t>(v->data.size()) + (v->type == ZQ_REG_DWORD ? 0 : 1);
        if (type != nullptr)
            *type = v->type;
        // need is 4 for the text abc, 4 for a number and 5 for the list a, 0, b, 0. The room has
        // to be read before size is overwritten.
        uint32_t room = *size;
        *size = need;
        if (data == nullptr)
            return 0;
        if (room < need)
            return ERANGE;
        memcpy(data, v->data.data(), v->data.size());
        if (v->type != ZQ_REG_DWORD)
            static_cast<char *>(data)[need - 1] = '\0';
        return 0;
    });
}

int ZQ_OS_RegValueDelete(ZQ_OS_RegKey *key, const char *name)
{
    if (key == nullptr || !validName(name))
        return EINVAL;
    return modify([&](Store &store, bool &changed) {
        Key *k = findKey(store, key->path);
        if (k == nullptr)
            return ENOENT;
        for (auto it = k->values.begin(); it != k->values.end(); ++it) {
            if (sameName(it->name, name)) {
                // erase invalidates the iterator, so the loop is left at once.
                k->values.erase(it);
                changed = true;
                return 0;
            }
        }
        return ENOENT;
    });
}
