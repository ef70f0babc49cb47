/* The configuration file: reading it into a store and writing a store. */
#include <errno.h>
#include <expat.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include "config_internal.h"
#include "zq_mem.h"
#include "zq_status.h"

namespace {

/* ---- Reading ---- */

struct Loader {
    ZQ_Config *config;
    ZQ_Config_ErrorFunc error;
    XML_Parser parser;
    bool rootSeen = false;
    std::string path;                /* full path of the enclosing key, "" at the top */
    std::vector<size_t> stack;       /* path length before each open key element */
    int skipDepth = 0;               /* depth inside an ignored element */
    ZQ_RS rs = ZQ_RSNoError;         /* first failure of a handler */
};

const char *Attribute(const XML_Char **atts, const char *name)
{
    for (; atts && atts[0]; atts += 2)
        if (strcmp(atts[0], name) == 0)
            return atts[1];
    return NULL;
}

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

void Fail(Loader *l, ZQ_RS rs)
{
    l->rs = rs;
    XML_StopParser(l->parser, XML_FALSE);
}

void XMLCALL ZQ_Config_StartElemHandler(void *userData, const XML_Char *name, const XML_Char **atts)
{
    Loader *l = (Loader *)userData;
    if (!l->rootSeen) {
        /* Anything else is not a configuration file: taking it in would
         * write the user's tree back inside one. */
        l->rootSeen = true;
        if (strcmp(name, "configuration") != 0) {
            if (l->error) {
                std::string message = std::string("the root element is '") + name + "', not 'configuration'";
                l->error(l->config->file, (int)XML_GetCurrentLineNumber(l->parser),
                         (int)XML_GetCurrentColumnNumber(l->parser), message.c_str());
            }
            Fail(l, ZQ_RSSyntaxError);
            return;
        }
    }
    if (l->skipDepth > 0) {
        l->skipDepth++;
        return;
    }
    if (strcmp(name, "configuration") == 0)
        return;
    int32_t type = TypeOf(Attribute(atts, "type"));
    if (type < 0 || strlen(name) > ZQ_CONFIG_NAME_MAX) {
        /* Ignored together with everything inside it. */
        l->skipDepth = 1;
        return;
    }
    std::string full = l->path + "/" + name;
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
        value.wstring = (ZQ_WCHAR *)zq_iconv_convert(l->config->fromUtf8, text, strlen(text), 1,
                                                     sizeof(ZQ_WCHAR), NULL);
        if (!value.wstring) {
            Fail(l, ZQ_RSOutOfMemory);
            return;
        }
        break;
    default: break;
    }
    _ZQ_Config_Node *node = ZQ_Config_Find(l->config, full.c_str());
    if (node && raw) {
        if (node->type == type && (!node->raw || node->rawGiven != (given != NULL) || node->rawText != text))
            ZQ_Config_SetRaw(l->config, node, full.c_str(), given);
    } else if (node) {
        ZQ_Config_SetValue(l->config, node, full.c_str(), type, value);
    } else {
        node = ZQ_Config_Add(l->config, type, full.c_str());
        if (node && raw) {
            ZQ_Config_MakeRaw(node, given);
        } else if (node) {
            ZQ_Config_StoreCopy(node, value);
        } else {
            ZQ_HashTableTag *elems = l->config->elems;
            Fail(l, ZQ_HashTable_ElementCount(elems) >= ZQ_HashTable_Size(elems) ? ZQ_RSTooMany
                                                                                   : ZQ_RSOutOfMemory);
        }
    }
    if (type == ZQ_CONFIG_TYPE_WSTRING)
        ZQ_Mem_Free(value.wstring);
    if (!node)
        return;
    l->stack.push_back(l->path.size());
    l->path = full;
}

void XMLCALL ZQ_Config_EndElemHandler(void *userData, const XML_Char *name)
{
    Loader *l = (Loader *)userData;
    if (l->skipDepth > 0) {
        l->skipDepth--;
        return;
    }
    if (strcmp(name, "configuration") == 0 || l->stack.empty())
        return;
    l->path.resize(l->stack.back());
    l->stack.pop_back();
}

/* Reads at most ZQ_CONFIG_FILE_SIZE_MAX + 1 bytes of the file. */
ZQ_RS ReadFile(const char *file, std::string &text)
{
    int fd = open(file, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return errno == ENOENT ? ZQ_RSNotFound : ZQ_RSOSCallFailed;
    const size_t limit = (size_t)ZQ_CONFIG_FILE_SIZE_MAX + 1;
    ZQ_RS rs = ZQ_RSNoError;
    try {
        for (;;) {
            size_t have = text.size();
            if (have >= limit)
                break;
            size_t want = limit - have < 65536 ? limit - have : 65536;
            text.resize(have + want);
            ssize_t n = read(fd, &text[have], want);
            if (n < 0 && errno == EINTR) {
                text.resize(have);
                continue;
            }
            text.resize(have + (n > 0 ? (size_t)n : 0));
            if (n < 0)
                rs = ZQ_RSOSCallFailed;
            if (n <= 0)
                break;
        }
    } catch (const std::bad_alloc &) {
        rs = ZQ_RSOutOfMemory;
    }
    close(fd);
    return rs;
}

/* ---- Writing ---- */

/* Appends text as a single-quoted attribute value. Bytes that are not valid
 * UTF-8 and control characters that XML cannot carry become '?'; tab, line
 * feed and carriage return are written as character references so that
 * they read back unchanged. */
void AppendEscaped(std::string &out, const char *s)
{
    const unsigned char *p = (const unsigned char *)s;
    while (*p) {
        unsigned char c = *p;
        if (c < 0x80) {
            switch (c) {
            case '"': out += "&quot;"; break;
            case '&': out += "&amp;"; break;
            case '\'': out += "&apos;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '\t': out += "&#9;"; break;
            case '\n': out += "&#10;"; break;
            case '\r': out += "&#13;"; break;
            default: out += c < 0x20 ? '?' : (char)c; break;
            }
            p++;
            continue;
        }
        /* A multi-byte sequence: lead byte, continuation bytes, no overlong
         * forms, no surrogates, nothing above U+10FFFF. */
        int len = c >= 0xC2 && c <= 0xDF ? 2 : c >= 0xE0 && c <= 0xEF ? 3 : c >= 0xF0 && c <= 0xF4 ? 4 : 0;
        bool ok = len > 0;
        for (int i = 1; ok && i < len; i++)
            ok = (p[i] & 0xC0) == 0x80;
        if (ok && len == 3)
            ok = !(c == 0xE0 && p[1] < 0xA0) && !(c == 0xED && p[1] >= 0xA0);
        if (ok && len == 4)
            ok = !(c == 0xF0 && p[1] < 0x90) && !(c == 0xF4 && p[1] >= 0x90);
        if (ok && len == 3 && c == 0xEF && p[1] == 0xBF && (p[2] == 0xBE || p[2] == 0xBF))
            ok = false; /* U+FFFE and U+FFFF are not XML characters */
        if (!ok) {
            out += '?';
            p++;
            continue;
        }
        out.append((const char *)p, (size_t)len);
        p += len;
    }
}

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

void Write(ZQ_Config *config, const _ZQ_Config_Node *node, int depth, std::string &out)
{
    static const char *const typeNames[] = {nullptr, "bool", "int", "string", "wstring"};
    out.append((size_t)depth * 3, ' ');
    out += '<';
    out += node->name;
    if (node->type > ZQ_CONFIG_TYPE_NONE && node->type <= ZQ_CONFIG_TYPE_WSTRING) {
        out += " type='";
        out += typeNames[node->type];
        out += '\'';
    }
    std::string text;
    if (ValueText(config, node, text)) {
        out += " value='";
        AppendEscaped(out, text.c_str());
        out += '\'';
    }
    if (node->children.empty()) {
        out += "/>\n";
        return;
    }
    out += ">\n";
    for (const _ZQ_Config_Node *child : node->children)
        Write(config, child, depth + 1, out);
    out.append((size_t)depth * 3, ' ');
    out += "</";
    out += node->name;
    out += ">\n";
}

/* Replaces the file as a whole: a temporary file beside it, readable by the
 * owner only, synced and renamed over the old one. */
ZQ_RS ReplaceFile(const char *file, const std::string &text)
{
    std::string tmp = std::string(file) + ".XXXXXX";
    int fd = mkostemp(&tmp[0], O_CLOEXEC);
    if (fd < 0)
        return ZQ_RSNotFound;
    bool ok = fchmod(fd, S_IRUSR | S_IWUSR) == 0;
    size_t done = 0;
    while (ok && done < text.size()) {
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += (size_t)n;
    }
    ok = ok && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    ok = ok && rename(tmp.c_str(), file) == 0;
    if (!ok) {
        unlink(tmp.c_str());
        return ZQ_RSOSCallFailed;
    }
    /* Make the rename itself durable. */
    std::string dir(file);
    size_t slash = dir.rfind('/');
    dir = slash == std::string::npos ? "." : slash == 0 ? "/" : dir.substr(0, slash);
    int dfd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dfd >= 0) {
        fsync(dfd);
        close(dfd);
    }
    return ZQ_RSNoError;
}

} // namespace

ZQ_RS ZQ_Config_Load(ZQ_Config *config, const char *file, ZQ_Config_ErrorFunc error)
{
    if (!config)
        return ZQ_RSInvalidParameter;
    if (file) {
        if (strlen(file) > ZQ_CONFIG_FILE_NAME_MAX)
            return ZQ_RSInvalidParameter;
        if (config->file != file)
            strcpy(config->file, file);
    }
    if (!config->file[0])
        return ZQ_RSWrongState;

    Loader l;
    l.config = config;
    l.error = error;
    l.parser = XML_ParserCreate(NULL);
    if (!l.parser)
        return ZQ_RSOutOfMemory;
    std::string text;
    ZQ_RS rs = ReadFile(config->file, text);
    if (rs == ZQ_RSNotFound)
        rs = ZQ_RSNoError; /* a missing file: nothing to merge */
    else if (rs == 0 && text.empty())
        rs = ZQ_RSOSCallFailed;
    else if (rs == 0 && text.size() > ZQ_CONFIG_FILE_SIZE_MAX)
        rs = ZQ_RSBufferOverflow;
    else if (rs == 0) {
        XML_SetUserData(l.parser, &l);
        XML_SetElementHandler(l.parser, ZQ_Config_StartElemHandler, ZQ_Config_EndElemHandler);
        if (XML_Parse(l.parser, text.data(), (int)text.size(), XML_TRUE) != XML_STATUS_OK) {
            if (l.rs != 0) {
                rs = l.rs;
            } else {
                if (error)
                    error(config->file, (int)XML_GetCurrentLineNumber(l.parser),
                          (int)XML_GetCurrentColumnNumber(l.parser),
                          XML_ErrorString(XML_GetErrorCode(l.parser)));
                rs = ZQ_RSSyntaxError;
            }
        }
    }
    XML_ParserFree(l.parser);
    return rs;
}

ZQ_RS ZQ_Config_Safe(ZQ_Config *config, const char *file)
{
    if (!config)
        return ZQ_RSInvalidParameter;
    if (!config->changed)
        return ZQ_RSNoError;
    if (file) {
        if (strlen(file) > ZQ_CONFIG_FILE_NAME_MAX)
            return ZQ_RSInvalidParameter;
        if (config->file != file)
            strcpy(config->file, file);
    }
    if (!config->file[0])
        return ZQ_RSWrongState;
    std::string out;
    try {
        out = "<?xml version='1.0' encoding='UTF-8' ?>\n";
        if (config->root->children.empty()) {
            out += "<configuration/>\n";
        } else {
            out += "<configuration>\n";
            for (const _ZQ_Config_Node *child : config->root->children)
                Write(config, child, 1, out);
            out += "</configuration>\n";
        }
    } catch (const std::bad_alloc &) {
        return ZQ_RSOutOfMemory;
    }
    /* Never write a file that the reader would refuse at the next start. */
    if (out.size() > ZQ_CONFIG_FILE_SIZE_MAX)
        return ZQ_RSBufferOverflow;
    ZQ_RS rs = ReplaceFile(config->file, out);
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
