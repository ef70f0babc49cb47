/* The configuration store: the node tree, its path index, values and change
 * callbacks. Loading and saving are in config_file.cpp. */
#include <string.h>

#include <new>

#include "config_internal.h"
#include "zq_mem.h"
#include "zq_status.h"

namespace {

/* Ids of callback registrations, shared by every store of the process. */
uint32_t cbId = 0;

// Hashes only the path bytes, so the temporary key of ZQ_Config_Find and a stored node with that
// path get the same code. The table holds ZQ_Config_Key pointers, which is why nodes are cast to
// that base before they go in.
uint32_t ZQ_Config_Code(const void *elem)
{
    const ZQ_Config_Key *k = (const ZQ_Config_Key *)elem;
    return ZQ_HashTable_StringCodeCompute(k->path, k->pathLen);
}

// Compares the lengths first, so memcmp never reads past the shorter path.
ZQ_BOOL ZQ_Config_Equal(const void *stored, const void *key)
{
    const ZQ_Config_Key *a = (const ZQ_Config_Key *)stored;
    const ZQ_Config_Key *b = (const ZQ_Config_Key *)key;
    return a->pathLen == b->pathLen && memcmp(a->path, b->path, a->pathLen) == 0;
}

// Registered on "/" by ZQ_Config_Open and ZQ_Config_Create. Callbacks run from the changed node up
// to the root, so a change anywhere that runs them marks the store.
void ZQ_Config_Monitor(const char *, int32_t, ZQ_Config_Value, void *tag)
{
    ((ZQ_Config *)tag)->changed = 1;
}

// Counts ZQ_WCHAR units, not bytes; NULL counts as 0.
size_t WLen(const ZQ_WCHAR *s)
{
    size_t n = 0;
    while (s && s[n])
        n++;
    return n;
}

// Returns NULL both for a NULL source and for a failed allocation. The copy belongs to the node,
// and FreeValue releases it.
ZQ_WCHAR *WDup(const ZQ_WCHAR *s)
{
    if (!s)
        return NULL;
    size_t len = WLen(s);
    ZQ_WCHAR *d = (ZQ_WCHAR *)ZQ_Mem_Alloc((len + 1) * sizeof(ZQ_WCHAR));
    if (d)
        memcpy(d, s, (len + 1) * sizeof(ZQ_WCHAR));
    return d;
}

// NULL and "" count as equal, so replacing one by the other is no change for ZQ_Config_SetValue.
bool StrEqual(const char *a, const char *b)
{
    return strcmp(a ? a : "", b ? b : "") == 0;
}

bool WStrEqual(const ZQ_WCHAR *a, const ZQ_WCHAR *b)
{
    static const ZQ_WCHAR empty[1] = {0};
    a = a ? a : empty;
    b = b ? b : empty;
    // Stops at the first difference or at the end of a. The last comparison then holds only if
    // both ended: "ab" against "abc" stops at 0 against 'c' and is unequal.
    while (*a && *a == *b)
        a++, b++;
    return *a == *b;
}

// Only the two string types own memory; for the others the union holds no pointer to free.
// Clearing the pointer keeps a later call from freeing it again.
void FreeValue(_ZQ_Config_Node *node)
{
    if (node->type == ZQ_CONFIG_TYPE_STRING || node->type == ZQ_CONFIG_TYPE_WSTRING)
        ZQ_Mem_Free(node->value.generic);
    node->value.generic = NULL;
}

/* Takes a node and its subtree out of the index and frees them. */
void FreeSubtree(ZQ_Config *config, _ZQ_Config_Node *node)
{
    // The recursion does not touch this node's child list, so the loop stays valid. For the same
    // reason the caller must first take the top node out of its parent's list.
    for (_ZQ_Config_Node *child : node->children)
        FreeSubtree(config, child);
    // Must come before the delete, as the index key points into the node's own fullName.
    ZQ_HashTable_DeleteDuplicate(config->elems, static_cast<ZQ_Config_Key *>(node));
    // A ZQ_Config_RunCallbacks in progress checks these ids, so it skips the callbacks of a node
    // removed meanwhile.
    for (const ZQ_Config_CallbackEntry &cb : node->callbacks)
        config->liveIds.erase(cb.id);
    FreeValue(node);
    delete node;
}

// Needs a node with a parent, so not the root, which ZQ_Config_Remove handles apart. Keeps the
// order of the other siblings and leaves the node itself allocated.
void Unlink(_ZQ_Config_Node *node)
{
    std::vector<_ZQ_Config_Node *> &siblings = node->parent->children;
    for (auto it = siblings.begin(); it != siblings.end(); ++it) {
        if (*it == node) {
            siblings.erase(it);
            return;
        }
    }
}

} // namespace

// Overwrites the value without freeing the old one, so FreeValue must have run or the node be new.
// The node's type, not the caller's, picks the union member, and strings are duplicated so that
// the node owns them.
void ZQ_Config_StoreCopy(_ZQ_Config_Node *node, ZQ_Config_Value value)
{
    switch (node->type) {
    case ZQ_CONFIG_TYPE_STRING: node->value.string = value.string ? ZQ_Mem_Strdup(value.string) : NULL; break;
    case ZQ_CONFIG_TYPE_WSTRING: node->value.wstring = WDup(value.wstring); break;
    default: node->value = value; break;
    }
}

namespace {

// Compares the union member that belongs to the type. Nodes without a value always count as equal,
// so setting one of them is no change.
bool ValueEqual(int32_t type, ZQ_Config_Value a, ZQ_Config_Value b)
{
    switch (type) {
    case ZQ_CONFIG_TYPE_BOOL: return a.bool_ == b.bool_;
    case ZQ_CONFIG_TYPE_INT: return a.integer == b.integer;
    case ZQ_CONFIG_TYPE_STRING: return StrEqual(a.string, b.string);
    case ZQ_CONFIG_TYPE_WSTRING: return WStrEqual(a.wstring, b.wstring);
    default: return true;
    }
}

/* Reading with a default: the node's value, the default for another type,
 * or a new node holding a copy of the default. */
ZQ_Config_Value ReadDefault(ZQ_Config *config, const char *name, int32_t type, ZQ_Config_Value value)
{
    _ZQ_Config_Node *node = ZQ_Config_Find(config, name);
    if (node)
        return node->type == type && !node->raw ? node->value : value;
    // Reading a missing name therefore alters the tree and runs callbacks. If the node cannot be
    // added, for example because its parent is missing, the caller still gets the default.
    node = ZQ_Config_Add(config, type, name);
    if (node)
        ZQ_Config_StoreCopy(node, value);
    return value;
}

// Creates a missing node, otherwise leaves the decision to ZQ_Config_SetValue, which ignores a
// type other than the node's. A failed creation is not reported.
void Set(ZQ_Config *config, const char *name, int32_t type, ZQ_Config_Value value)
{
    _ZQ_Config_Node *node = ZQ_Config_Find(config, name);
    if (!node) {
        node = ZQ_Config_Add(config, type, name);
        if (node)
            ZQ_Config_StoreCopy(node, value);
        return;
    }
    ZQ_Config_SetValue(config, node, name, type, value);
}

// Unlike Set, this never touches an existing node: ZQ_Config_Add refuses a name that is taken, and
// the result is FALSE.
ZQ_BOOL AddValue(ZQ_Config *config, const char *name, int32_t type, ZQ_Config_Value value)
{
    _ZQ_Config_Node *node = ZQ_Config_Add(config, type, name);
    if (!node)
        return FALSE;
    ZQ_Config_StoreCopy(node, value);
    return TRUE;
}

// Wraps a string pointer of either width. The callers cast const away for this, but the text is
// only read and copied.
ZQ_Config_Value Val(void *p)
{
    ZQ_Config_Value v;
    v.generic = p;
    return v;
}

} // namespace

_ZQ_Config_Node *ZQ_Config_Find(ZQ_Config *config, const char *name)
{
    if (!config || !name || name[0] != '/')
        return NULL;
    // Borrows the caller's string for the lookup only; nothing of this key is stored.
    ZQ_Config_Key key;
    key.path = name;
    key.pathLen = strlen(name);
    void *found = NULL;
    if (ZQ_HashTable_Find(config->elems, &key, &found) != 0)
        return NULL;
    return static_cast<_ZQ_Config_Node *>((ZQ_Config_Key *)found);
}

void ZQ_Config_RunCallbacks(ZQ_Config *config, _ZQ_Config_Node *node, const char *name)
{
    /* The callbacks of the node and of its parents up to the root, each in
     * registration order. A callback may deregister any callback (itself
     * included): a deregistered one is not called any more. */
    std::vector<ZQ_Config_CallbackEntry> calls;
    // Works on a copy of the lists, so callbacks may register or deregister others without
    // upsetting the loop. A change of "/a/b" collects those of "/a/b", then "/a", then "/".
    for (_ZQ_Config_Node *n = node; n; n = n->parent)
        calls.insert(calls.end(), n->callbacks.begin(), n->callbacks.end());
    // Taken once before the loop, which then reads nothing more from the node.
    int32_t type = node->type;
    ZQ_Config_Value value = node->value;
    for (const ZQ_Config_CallbackEntry &cb : calls)
        if (config->liveIds.count(cb.id))
            cb.callback(name, type, value, cb.tag);
}

// Adds a node without a value and returns NULL if the name is malformed or taken or the parent is
// missing. Parents are not created on the way: "/a/b" needs "/a" first.
_ZQ_Config_Node *ZQ_Config_Add(ZQ_Config *config, int32_t type, const char *name)
{
    if (!config || !name || name[0] != '/')
        return NULL;
    const char *slash = strrchr(name, '/');
    const char *leaf = slash + 1;
    size_t leafLen = strlen(leaf);
    // Refuses "/" itself and names ending in a slash, as both have an empty last part.
    if (leafLen == 0 || leafLen > ZQ_CONFIG_NAME_MAX)
        return NULL;
    _ZQ_Config_Node *parent;
    // For "/a" the only slash is the first character. The text before it is empty, which
    // ZQ_Config_Find would reject, so the root is taken directly.
    if (slash == name) {
        parent = config->root;
    } else {
        // The part before the last slash: "/a/b/c" gives "/a/b".
        std::string parentPath(name, (size_t)(slash - name));
        parent = ZQ_Config_Find(config, parentPath.c_str());
    }
    if (!parent)
        return NULL;
    for (_ZQ_Config_Node *child : parent->children)
        if (strcmp(child->name, leaf) == 0)
            return NULL;

    _ZQ_Config_Node *node = new (std::nothrow) _ZQ_Config_Node();
    if (!node)
        return NULL;
    memcpy(node->name, leaf, leafLen + 1);
    node->type = type;
    node->value.generic = NULL;
    node->parent = parent;
    // The root's fullName is "/", so using it as the prefix would give "//a"; its children start
    // from an empty string instead.
    node->fullName = (parent == config->root ? std::string() : parent->fullName) + "/" + leaf;
    // The index key borrows the buffer of fullName, so fullName must not change while the node is
    // in the index.
    node->path = node->fullName.c_str();
    node->pathLen = node->fullName.size();
    // Indexed before it is linked to the parent, so that a failure leaves only the node itself to
    // delete.
    if (ZQ_HashTable_Insert(config->elems, static_cast<ZQ_Config_Key *>(node)) != 0) {
        delete node;
        return NULL;
    }
    parent->children.push_back(node);
    // The callbacks see the new node with an empty value, as ReadDefault, Set and AddValue store
    // theirs only after this function returns.
    ZQ_Config_RunCallbacks(config, node, name);
    return node;
}

void ZQ_Config_SetValue(ZQ_Config *config, _ZQ_Config_Node *node, const char *name, int32_t type,
                        ZQ_Config_Value value)
{
    // Another type is ignored, and an equal value runs no callbacks, so the store is not marked
    // changed for it. A raw node has no usable value to compare and is always replaced.
    if (node->type != type || (!node->raw && ValueEqual(type, node->value, value)))
        return;
    FreeValue(node);
    node->raw = node->rawGiven = false;
    node->rawText.clear();
    ZQ_Config_StoreCopy(node, value);
    ZQ_Config_RunCallbacks(config, node, name);
}

// Keeps the text in place of a typed value and runs no callbacks, which ZQ_Config_SetRaw adds.
// rawGiven tells a missing text from an empty one, since rawText is "" for both.
void ZQ_Config_MakeRaw(_ZQ_Config_Node *node, const char *text)
{
    FreeValue(node);
    node->raw = true;
    node->rawGiven = text != NULL;
    node->rawText = text ? text : "";
}

void ZQ_Config_SetRaw(ZQ_Config *config, _ZQ_Config_Node *node, const char *name, const char *text)
{
    ZQ_Config_MakeRaw(node, text);
    ZQ_Config_RunCallbacks(config, node, name);
}

// Builds a store that holds only the root and has no change monitor yet; ZQ_Config_Open and
// ZQ_Config_Create add that.
ZQ_RS ZQ_Config_New(ZQ_Config **cfg)
{
    if (!cfg)
        return ZQ_RSInvalidParameter;
    *cfg = NULL;
    ZQ_Config *config = new (std::nothrow) ZQ_Config();
    if (!config)
        return ZQ_RSOutOfMemory;
    ZQ_RS rs = ZQ_HashTable_Create(ZQ_Config_Code, ZQ_Config_Equal, ZQ_CONFIG_NODES_MAX, &config->elems);
    if (rs != 0) {
        // Without an index there is nothing else to release. The later failures go through
        // ZQ_Config_Close, which copes with a missing root.
        delete config;
        return rs;
    }
    config->root = new (std::nothrow) _ZQ_Config_Node();
    if (!config->root) {
        ZQ_Config_Close(config, FALSE);
        return ZQ_RSOutOfMemory;
    }
    config->root->fullName = "/";
    config->root->path = config->root->fullName.c_str();
    config->root->pathLen = 1;
    ZQ_HashTable_Insert(config->elems, static_cast<ZQ_Config_Key *>(config->root));
    config->toUtf8 = zq_iconv_open("UTF-8", "UTF-16LE");
    config->fromUtf8 = zq_iconv_open("UTF-16LE", "UTF-8");
    if (!config->toUtf8 || !config->fromUtf8) {
        ZQ_Config_Close(config, FALSE);
        return ZQ_RSInvalidCharset;
    }
    *cfg = config;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Config_Open(ZQ_Config **cfg, const char *file, ZQ_Config_ErrorFunc error)
{
    ZQ_RS rs = ZQ_Config_New(cfg);
    if (rs != 0)
        return rs;
    if (file)
        rs = ZQ_Config_Load(*cfg, file, error);
    // Registered only after loading, so that the loaded values do not mark the store as changed.
    // Without a file the store starts empty and unchanged.
    if (rs == 0)
        rs = ZQ_Config_RegisterCallback(*cfg, "/", ZQ_Config_Monitor, *cfg, NULL);
    if (rs != 0) {
        ZQ_Config_Close(*cfg, FALSE);
        *cfg = NULL;
    }
    return rs;
}

// Unlike ZQ_Config_Open, marks the new store changed from the start, so that a closing save is
// attempted even if nothing was set.
ZQ_RS ZQ_Config_Create(ZQ_Config **cfg)
{
    ZQ_RS rs = ZQ_Config_New(cfg);
    if (rs != 0)
        return rs;
    rs = ZQ_Config_RegisterCallback(*cfg, "/", ZQ_Config_Monitor, *cfg, NULL);
    if (rs != 0) {
        ZQ_Config_Close(*cfg, FALSE);
        *cfg = NULL;
        return rs;
    }
    (*cfg)->changed = 1;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Config_Close(ZQ_Config *config, ZQ_BOOL safe)
{
    if (!config)
        return ZQ_RSNoError;
    if (safe && config->changed) {
        ZQ_RS rs = ZQ_Config_Safe(config, NULL);
        // A failed save returns before anything is freed: the store stays usable and the caller
        // still owns it.
        if (rs != 0)
            return rs;
    }
    // The nodes go before the index, because FreeSubtree deletes each of them from it.
    if (config->root)
        FreeSubtree(config, config->root);
    ZQ_HashTable_Destroy(&config->elems);
    zq_iconv_close(config->toUtf8);
    zq_iconv_close(config->fromUtf8);
    delete config;
    return ZQ_RSNoError;
}

ZQ_BOOL ZQ_Config_Changed(ZQ_Config *config)
{
    return config && config->changed ? TRUE : FALSE;
}

uint8_t ZQ_Config_Bool(ZQ_Config *config, const char *name, uint8_t value)
{
    ZQ_Config_Value v;
    v.bool_ = value;
    return ReadDefault(config, name, ZQ_CONFIG_TYPE_BOOL, v).bool_;
}

int32_t ZQ_Config_Int(ZQ_Config *config, const char *name, int32_t value)
{
    ZQ_Config_Value v;
    v.integer = value;
    return ReadDefault(config, name, ZQ_CONFIG_TYPE_INT, v).integer;
}

// Returns the store's own string, which lasts until the value is replaced or the node removed.
// When the default applies, the caller's pointer comes back instead, even if a copy of it was just
// stored.
const char *ZQ_Config_String(ZQ_Config *config, const char *name, const char *value)
{
    return ReadDefault(config, name, ZQ_CONFIG_TYPE_STRING, Val((void *)value)).string;
}

const ZQ_WCHAR *ZQ_Config_WString(ZQ_Config *config, const char *name, const ZQ_WCHAR *value)
{
    return ReadDefault(config, name, ZQ_CONFIG_TYPE_WSTRING, Val((void *)value)).wstring;
}

// An existing node stays as it is, whatever its type.
void ZQ_Config_None(ZQ_Config *config, const char *name)
{
    if (!ZQ_Config_Find(config, name))
        ZQ_Config_Add(config, ZQ_CONFIG_TYPE_NONE, name);
}

// Finds nodes of any type, raw ones included, where the typed getters report FALSE. A string stays
// owned by the store, and type and value may each be NULL.
ZQ_BOOL ZQ_Config_GetGeneric(ZQ_Config *config, const char *name, int32_t *type, ZQ_Config_Value *value)
{
    _ZQ_Config_Node *node = ZQ_Config_Find(config, name);
    if (!node)
        return FALSE;
    if (type)
        *type = node->type;
    if (value)
        *value = node->value;
    return TRUE;
}

// Treats a missing node, one of another type and a raw one alike, so the getters below leave
// *value untouched in these cases.
static _ZQ_Config_Node *FindTyped(ZQ_Config *config, const char *name, int32_t type)
{
    _ZQ_Config_Node *node = ZQ_Config_Find(config, name);
    return node && node->type == type && !node->raw ? node : NULL;
}

// With value NULL this only tests whether a usable node of this type exists.
ZQ_BOOL ZQ_Config_GetBool(ZQ_Config *config, const char *name, uint8_t *value)
{
    _ZQ_Config_Node *node = FindTyped(config, name, ZQ_CONFIG_TYPE_BOOL);
    if (node && value)
        *value = node->value.bool_;
    return node ? TRUE : FALSE;
}

ZQ_BOOL ZQ_Config_GetInt(ZQ_Config *config, const char *name, int32_t *value)
{
    _ZQ_Config_Node *node = FindTyped(config, name, ZQ_CONFIG_TYPE_INT);
    if (node && value)
        *value = node->value.integer;
    return node ? TRUE : FALSE;
}

// Hands out the store's own pointer, not a copy, so the caller must not free it.
ZQ_BOOL ZQ_Config_GetString(ZQ_Config *config, const char *name, const char **value)
{
    _ZQ_Config_Node *node = FindTyped(config, name, ZQ_CONFIG_TYPE_STRING);
    if (node && value)
        *value = node->value.string;
    return node ? TRUE : FALSE;
}

ZQ_BOOL ZQ_Config_GetWString(ZQ_Config *config, const char *name, const ZQ_WCHAR **value)
{
    _ZQ_Config_Node *node = FindTyped(config, name, ZQ_CONFIG_TYPE_WSTRING);
    if (node && value)
        *value = node->value.wstring;
    return node ? TRUE : FALSE;
}

void ZQ_Config_SetBool(ZQ_Config *config, const char *name, uint8_t value)
{
    ZQ_Config_Value v;
    v.bool_ = value;
    Set(config, name, ZQ_CONFIG_TYPE_BOOL, v);
}

void ZQ_Config_SetInt(ZQ_Config *config, const char *name, int32_t value)
{
    ZQ_Config_Value v;
    v.integer = value;
    Set(config, name, ZQ_CONFIG_TYPE_INT, v);
}

void ZQ_Config_SetString(ZQ_Config *config, const char *name, const char *value)
{
    Set(config, name, ZQ_CONFIG_TYPE_STRING, Val((void *)value));
}

void ZQ_Config_SetWString(ZQ_Config *config, const char *name, const ZQ_WCHAR *value)
{
    Set(config, name, ZQ_CONFIG_TYPE_WSTRING, Val((void *)value));
}

// Takes over a string value instead of copying it, so the string must come from the ZQ_Mem
// allocator. Unlike the typed setters it may change the node's type, runs the callbacks even for
// an equal value and does not create a missing node.
void ZQ_Config_SetGeneric(ZQ_Config *config, const char *name, int32_t type, ZQ_Config_Value value)
{
    bool isString = type == ZQ_CONFIG_TYPE_STRING || type == ZQ_CONFIG_TYPE_WSTRING;
    _ZQ_Config_Node *node = ZQ_Config_Find(config, name);
    if (!node || type < ZQ_CONFIG_TYPE_NONE || type > ZQ_CONFIG_TYPE_WSTRING) {
        // Ownership has passed with the call, so a refused string is freed here; the caller must
        // not use it afterwards either way.
        if (isString)
            ZQ_Mem_Free(value.generic);
        return;
    }
    FreeValue(node);
    node->raw = node->rawGiven = false;
    node->rawText.clear();
    node->type = type;
    node->value = value;
    ZQ_Config_RunCallbacks(config, node, name);
}

ZQ_BOOL ZQ_Config_AddNone(ZQ_Config *config, const char *name)
{
    return AddValue(config, name, ZQ_CONFIG_TYPE_NONE, Val(NULL));
}

ZQ_BOOL ZQ_Config_AddBool(ZQ_Config *config, const char *name, uint8_t value)
{
    ZQ_Config_Value v;
    v.bool_ = value;
    return AddValue(config, name, ZQ_CONFIG_TYPE_BOOL, v);
}

ZQ_BOOL ZQ_Config_AddInt(ZQ_Config *config, const char *name, int32_t value)
{
    ZQ_Config_Value v;
    v.integer = value;
    return AddValue(config, name, ZQ_CONFIG_TYPE_INT, v);
}

// The string is copied, so the caller keeps its own.
ZQ_BOOL ZQ_Config_AddString(ZQ_Config *config, const char *name, const char *value)
{
    return AddValue(config, name, ZQ_CONFIG_TYPE_STRING, Val((void *)value));
}

ZQ_BOOL ZQ_Config_AddWString(ZQ_Config *config, const char *name, const ZQ_WCHAR *value)
{
    return AddValue(config, name, ZQ_CONFIG_TYPE_WSTRING, Val((void *)value));
}

void ZQ_Config_Remove(ZQ_Config *config, const char *name)
{
    if (!config)
        return;
    if (!name || strcmp(name, "/") == 0) {
        std::vector<_ZQ_Config_Node *> children;
        // Empties the root's list first, so the tree never refers to freed nodes. The root stays
        // with its callbacks, the change monitor among them.
        children.swap(config->root->children);
        for (_ZQ_Config_Node *child : children)
            FreeSubtree(config, child);
        if (!children.empty())
            config->changed = 1;
        return;
    }
    _ZQ_Config_Node *node = ZQ_Config_Find(config, name);
    if (!node)
        return;
    // Has to precede FreeSubtree, as it reads the node's parent.
    Unlink(node);
    FreeSubtree(config, node);
    /* A removal must reach the file like any other change. */
    config->changed = 1;
}

// An unknown name or a NULL function is no error: the result is 0 and *id stays 0, so the id shows
// whether something was registered.
ZQ_RS ZQ_Config_RegisterCallback(ZQ_Config *config, const char *name, ZQ_Config_CallbackFunc func, void *data,
                                 uint32_t *id)
{
    if (id)
        *id = 0;
    _ZQ_Config_Node *node = ZQ_Config_Find(config, name);
    if (!node || !func)
        return ZQ_RSNoError;
    ZQ_Config_CallbackEntry cb;
    // Counts up before use, so the first id is 1 and 0 can stand for no registration.
    cb.id = ++cbId;
    cb.callback = func;
    cb.tag = data;
    try {
        node->callbacks.push_back(cb);
        config->liveIds.insert(cb.id);
    } catch (const std::bad_alloc &) {
        // The list and liveIds must agree. If the insertion threw after push_back, the entry is
        // taken back; if push_back itself threw, the last id differs and nothing is removed.
        if (!node->callbacks.empty() && node->callbacks.back().id == cb.id)
            node->callbacks.pop_back();
        return ZQ_RSOutOfMemory;
    }
    if (id)
        *id = cb.id;
    return ZQ_RSNoError;
}

// Searches the node and then its children depth-first, and stops at the first match, as an id
// belongs to one registration.
static bool Deregister(_ZQ_Config_Node *node, uint32_t id)
{
    for (auto it = node->callbacks.begin(); it != node->callbacks.end(); ++it) {
        if (it->id == id) {
            node->callbacks.erase(it);
            return true;
        }
    }
    for (_ZQ_Config_Node *child : node->children)
        if (Deregister(child, id))
            return true;
    return false;
}

void ZQ_Config_DeregisterCallback(ZQ_Config *config, uint32_t id)
{
    // Covers ids that were never given out, were deregistered before or went with a removed node,
    // and so spares the walk through the tree.
    if (!config || !config->liveIds.count(id))
        return;
    Deregister(config->root, id);
    // This erase makes a ZQ_Config_RunCallbacks in progress skip the callback, which may still be
    // in its copied list.
    config->liveIds.erase(id);
}
