/* Records of the configuration store, shared by its sources. */
#ifndef ZQ_CONFIG_INTERNAL_H
#define ZQ_CONFIG_INTERNAL_H

#include <string>
#include <unordered_set>
#include <vector>

#include "zq_config.h"
#include "zq_hash.h"
#include "zq_iconv.h"

/* What the path index hashes and compares: a full path. */
struct ZQ_Config_Key {
    const char *path;
    size_t pathLen;
};

struct ZQ_Config_CallbackEntry {
    uint32_t id;
    ZQ_Config_CallbackFunc callback;
    void *tag;
};

/* A node of the tree; its key is its full path ("/" for the root, whose
 * name is empty). Children are kept in insertion order. */
struct _ZQ_Config_Node : ZQ_Config_Key {
    std::string fullName;
    char name[ZQ_CONFIG_NAME_MAX + 1] = {0};
    int32_t type = ZQ_CONFIG_TYPE_NONE;
    ZQ_Config_Value value{};
    /* A value whose text in the file does not read as the node's type (or
     * that the file gives without a type): the node holds no value of its
     * own, and the text (or the absence of a value) is written back as it
     * stood. */
    bool raw = false;
    bool rawGiven = false; /* the file had a value attribute */
    std::string rawText;
    std::vector<ZQ_Config_CallbackEntry> callbacks; /* registration order */
    _ZQ_Config_Node *parent = nullptr;
    std::vector<_ZQ_Config_Node *> children;
};

struct ZQ_Config {
    ZQ_HashTableTag *elems = nullptr;  /* every node by full path */
    _ZQ_Config_Node *root = nullptr;
    char file[ZQ_CONFIG_FILE_NAME_MAX + 1] = {0};
    uint8_t changed = 0;
    zq_iconv_t toUtf8 = nullptr;       /* UCS-2LE -> UTF-8 */
    zq_iconv_t fromUtf8 = nullptr;     /* UTF-8 -> UCS-2LE */
    std::unordered_set<uint32_t> liveIds; /* registered callback ids */
};

/* The node of a full path; NULL when absent or the path lacks its '/'. */
_ZQ_Config_Node *ZQ_Config_Find(ZQ_Config *config, const char *name);
/* Adds a node of the type with an empty value under its existing parent and
 * runs the callbacks of its parent chain; NULL when the parent is missing,
 * the name taken or invalid, or the store full. */
_ZQ_Config_Node *ZQ_Config_Add(ZQ_Config *config, int32_t type, const char *name);
/* Gives a node of the same type a copy of the value and runs the callbacks
 * when it differs; nothing for another type. */
void ZQ_Config_SetValue(ZQ_Config *config, _ZQ_Config_Node *node, const char *name, int32_t type,
                        ZQ_Config_Value value);
/* Makes the node hold the file's text in place of a value of its type (text
 * NULL: the file gave no value) and runs the callbacks. */
void ZQ_Config_SetRaw(ZQ_Config *config, _ZQ_Config_Node *node, const char *name, const char *text);
/* The same for a new node, before anyone has seen it: no callbacks. text
 * NULL: the file gave no value. */
void ZQ_Config_MakeRaw(_ZQ_Config_Node *node, const char *text);
/* Stores a value of the node's type into a node without value: a copy of
 * a string, the value itself otherwise. */
void ZQ_Config_StoreCopy(_ZQ_Config_Node *node, ZQ_Config_Value value);
/* Calls the callbacks of the node and its parents with the node's state. */
void ZQ_Config_RunCallbacks(ZQ_Config *config, _ZQ_Config_Node *node, const char *name);

#endif
