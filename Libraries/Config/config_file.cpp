/* The configuration file: reading it into a store and writing a store. */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config_internal.h"
#include "zq_file_replace.h"
#include "zq_mem.h"
#include "zq_status.h"
#include "zq_xml.h"

namespace {

/* ---- Reading ---- */

struct Loader : zq_xml::Reader {
    ZQ_Config *config = nullptr;
    bool rootSeen = false;
    std::string path;                /* full path of the enclosing key, "" at the top */
    std::vector<size_t> stack;       /* path length before each open key element */
    size_t skipFrom = 0;             /* depth of an ignored element, 0 when none */

    void OnStart(const char *name, const char **atts) override;
    void OnEnd(const char *name) override;
};

/* Decimal text: white space around an optional sign and at least one
 * digit, within the 32-bit range. */
bool Decimal(const char *s, int32_t *value)
{
    auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (space(*s))
        s++;
    bool negative = *s == '-';
    if (*s == '-' || *s == '+')
        s++;
    if (*s < '0' || *s > '9')
        return false;
    int64_t v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        v = v * 10 + (*s - '0');
        if (v > (int64_t)INT32_MAX + 1)
            return false;
    }
    while (space(*s))
        s++;
    if (*s)
        return false;
    v = negative ? -v : v;
    if (v > INT32_MAX)
        return false;
    *value = (int32_t)v;
    return true;
}

int32_t TypeOf(const char *type)
{
    if (!type)
        return ZQ_CONFIG_TYPE_NONE;
    if (strcmp(type, "bool") == 0)
        return ZQ_CONFIG_TYPE_BOOL;
    if (strcmp(type, "int") == 0)
        return ZQ_CONFIG_TYPE_INT;
    if (strcmp(type, "string") == 0)
        return ZQ_CONFIG_TYPE_STRING;
    if (strcmp(type, "wstring") == 0)
        return ZQ_CONFIG_TYPE_WSTRING;
    return -1;
}

void Loader::OnStart(const char *name, const char **atts)
{
    if (!rootSeen) {
        /* Anything else is not a configuration file: taking it in would
         * write the user's tree back inside one. */
        rootSeen = true;
        if (strcmp(name, "configuration") != 0) {
            std::string message = std::string("the root element is '") + name + "', not 'configuration'";
            Stop(ZQ_RSSyntaxError, message.c_str());
            return;
        }
    }
    if (skipFrom > 0)
        return;
    if (strcmp(name, "configuration") == 0)
        return;
    int32_t type = TypeOf(Attribute(atts, "type"));
    if (type < 0 || strlen(name) > ZQ_CONFIG_NAME_MAX) {
        /* Ignored together with everything inside it. */
        skipFrom = Depth();
        return;
    }
    std::string full = path + "/" + name;
    ZQ_Config_Value value{};
    const char *given = Attribute(atts, "value");
    const char *text = given ? given : "";
    /* A value that does not read as its type is kept as the file has it. */
    bool raw = false;
    switch (type) {
    case ZQ_CONFIG_TYPE_NONE: raw = given != NULL; break;
    case ZQ_CONFIG_TYPE_BOOL:
        raw = !Decimal(text, &value.integer) || (value.integer != 0 && value.integer != 1);
        value.integer = raw ? 0 : value.integer;
        value.bool_ = (uint8_t)value.integer;
        break;
    case ZQ_CONFIG_TYPE_INT:
        raw = !Decimal(text, &value.integer);
        if (raw)
            value.integer = 0;
        break;
    case ZQ_CONFIG_TYPE_STRING: value.string = (char *)text; break;
    case ZQ_CONFIG_TYPE_WSTRING:
        value.wstring = (ZQ_WCHAR *)zq_iconv_convert(config->fromUtf8, text, strlen(text), 1, sizeof(ZQ_WCHAR),
                                                     NULL);
        if (!value.wstring) {
            Stop(ZQ_RSOutOfMemory);
            return;
        }
        break;
    default: break;
    }
    _ZQ_Config_Node *node = ZQ_Config_Find(config, full.c_str());
    if (node && raw) {
        if (node->type == type && (!node->raw || node->rawGiven != (given != NULL) || node->rawText != text))
            ZQ_Config_SetRaw(config, node, full.c_str(), given);
    } else if (node) {
        ZQ_Config_SetValue(config, node, full.c_str(), type, value);
    } else {
        node = ZQ_Config_Add(config, type, full.c_str());
        if (node && raw) {
            ZQ_Config_MakeRaw(node, given);
        } else if (node) {
            ZQ_Config_StoreCopy(node, value);
        } else {
            ZQ_HashTableTag *elems = config->elems;
            Stop(ZQ_HashTable_ElementCount(elems) >= ZQ_HashTable_Size(elems) ? ZQ_RSTooMany : ZQ_RSOutOfMemory);
        }
    }
    if (type == ZQ_CONFIG_TYPE_WSTRING)
        ZQ_Mem_Free(value.wstring);
    if (!node)
        return;
    stack.push_back(path.size());
    path = full;
}

void Loader::OnEnd(const char *name)
{
    if (skipFrom > 0) {
        if (Depth() == skipFrom)
            skipFrom = 0;
        return;
    }
    if (strcmp(name, "configuration") == 0 || stack.empty())
        return;
    path.resize(stack.back());
    stack.pop_back();
}

/* ---- Writing ---- */

/* Values are single-quoted attributes that read back unchanged: tab, line
 * feed and carriage return as character references, bytes that are not
 * valid UTF-8 and other control characters as '?'. */
const zq_xml::Style kFileStyle{'\'', "   ", "\n", zq_xml::kEscapeCr | zq_xml::kEscapeTabLf | zq_xml::kEscapeUtf8};

/* The text of a node's value as the file holds it; false when the node has
 * none to write (no value, or a wide string that cannot be converted). */
bool ValueText(ZQ_Config *config, const _ZQ_Config_Node *node, std::string &out)
{
    if (node->raw) {
        out = node->rawText;
        return node->rawGiven;
    }
    switch (node->type) {
    case ZQ_CONFIG_TYPE_BOOL: out = std::to_string(node->value.bool_); return true;
    case ZQ_CONFIG_TYPE_INT: out = std::to_string(node->value.integer); return true;
    case ZQ_CONFIG_TYPE_STRING: out = node->value.string ? node->value.string : ""; return true;
    case ZQ_CONFIG_TYPE_WSTRING: {
        const ZQ_WCHAR *w = node->value.wstring;
        size_t len = 0;
        while (w && w[len])
            len++;
        char *utf8 = (char *)zq_iconv_convert(config->toUtf8, w, len * sizeof(ZQ_WCHAR), sizeof(ZQ_WCHAR), 1,
                                              NULL);
        if (!utf8)
            return false;
        out = utf8;
        ZQ_Mem_Free(utf8);
        return true;
    }
    default: return false;
    }
}

void Write(ZQ_Config *config, const _ZQ_Config_Node *node, zq_xml::Writer &out)
{
    static const char *const typeNames[] = {nullptr, "bool", "int", "string", "wstring"};
    out.Begin(node->name);
    if (node->type > ZQ_CONFIG_TYPE_NONE && node->type <= ZQ_CONFIG_TYPE_WSTRING)
        out.Attribute("type", typeNames[node->type]);
    std::string text;
    if (ValueText(config, node, text))
        out.Attribute("value", text.c_str());
    for (const _ZQ_Config_Node *child : node->children)
        Write(config, child, out);
    out.End();
}

/* Takes the file name when one is given; the store must have one. */
ZQ_RS TakeFileName(ZQ_Config *config, const char *file)
{
    if (file) {
        if (strlen(file) > ZQ_CONFIG_FILE_NAME_MAX)
            return ZQ_RSInvalidParameter;
        if (config->file != file)
            strcpy(config->file, file);
    }
    return config->file[0] ? ZQ_RSNoError : ZQ_RSWrongState;
}

/* Replaces the file as a whole (readable by the owner only). */
ZQ_RS ReplaceFile(const char *file, const std::string &text)
{
    return ZQ_File_Replace(file, text.data(), text.size());
}

} // namespace

ZQ_RS ZQ_Config_Load(ZQ_Config *config, const char *file, ZQ_Config_ErrorFunc error)
{
    if (!config)
        return ZQ_RSInvalidParameter;
    ZQ_RS rs = TakeFileName(config, file);
    if (rs != ZQ_RSNoError)
        return rs;
    Loader l;
    l.config = config;
    rs = l.ParseFile(config->file, ZQ_CONFIG_FILE_SIZE_MAX);
    if (rs == ZQ_RSNotFound)
        /* A missing file: nothing to merge. */
        return l.LastError().sysError == ENOENT ? ZQ_RSNoError : ZQ_RSOSCallFailed;
    if (rs == ZQ_RSSyntaxError && error)
        error(config->file, l.LastError().line, l.LastError().column, l.LastError().text.c_str());
    return rs;
}

ZQ_RS ZQ_Config_Safe(ZQ_Config *config, const char *file)
{
    if (!config)
        return ZQ_RSInvalidParameter;
    if (!config->changed)
        return ZQ_RSNoError;
    ZQ_RS rs = TakeFileName(config, file);
    if (rs != ZQ_RSNoError)
        return rs;
    zq_xml::Writer out(kFileStyle);
    try {
        out.Declaration();
        out.Begin("configuration");
        for (const _ZQ_Config_Node *child : config->root->children)
            Write(config, child, out);
        out.End();
    } catch (const std::bad_alloc &) {
        return ZQ_RSOutOfMemory;
    }
    /* Never write a file that the reader would refuse at the next start. */
    if (out.Out().size() > ZQ_CONFIG_FILE_SIZE_MAX)
        return ZQ_RSBufferOverflow;
    rs = ReplaceFile(config->file, out.Out());
    if (rs == 0)
        config->changed = 0;
    return rs;
}

ZQ_BOOL ZQ_Config_Mismatch(ZQ_Config *config, const char *name, int32_t type, char *text, size_t textSize)
{
    _ZQ_Config_Node *node = ZQ_Config_Find(config, name);
    if (!node || (node->type == type && !node->raw))
        return FALSE;
    if (text && textSize > 0) {
        std::string value;
        try {
            ValueText(config, node, value);
        } catch (const std::bad_alloc &) {
            value.clear();
        }
        snprintf(text, textSize, "%s", value.c_str());
    }
    return TRUE;
}
