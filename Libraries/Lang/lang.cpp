/* The language dictionary: languages, modules and string ids, its XML file
 * and the composition of texts from templates. */
#include <expat.h>
#include <stdio.h>
#include <string.h>

#include <string>

#include "lang_internal.h"
#include "zq_mem.h"
#include "zq_status.h"

namespace {

/* Size of the pieces the loader reads. */
constexpr size_t kReadPiece = 2048;
/* UTF-8 bytes collected for one string: enough for ZQ_LANG_STRING_MAX units
 * whatever the characters (at most three bytes make one unit). */
constexpr size_t kCollectMax = 4 * (ZQ_LANG_STRING_MAX + 1);
/* Parameters a template can address ("%1" to "%9"). */
constexpr int kParamsUsed = 9;
/* Most parameters of ZQ_Lang_WCompose. */
constexpr uint32_t kWParamsMax = 26;

bool AsciiEqualNoCase(const char *a, const char *b)
{
    for (;; a++, b++) {
        char ca = (*a >= 'A' && *a <= 'Z') ? (char)(*a + 32) : *a;
        char cb = (*b >= 'A' && *b <= 'Z') ? (char)(*b + 32) : *b;
        if (ca != cb)
            return false;
        if (!ca)
            return true;
    }
}

size_t WLen(const ZQ_WCHAR *s)
{
    size_t n = 0;
    while (s[n])
        n++;
    return n;
}

ZQ_WCHAR *WDup(const ZQ_WCHAR *s, size_t len)
{
    ZQ_WCHAR *d = (ZQ_WCHAR *)ZQ_Mem_Alloc((len + 1) * sizeof(ZQ_WCHAR));
    if (d) {
        memcpy(d, s, len * sizeof(ZQ_WCHAR));
        d[len] = 0;
    }
    return d;
}

/* Decimal number of an attribute; no digits give 0, overlong numbers
 * saturate (so they are refused as out of range, never wrapped). */
uint32_t Decimal(const char *s)
{
    if (!s)
        return 0;
    while (*s == ' ' || *s == '\t' || *s == '\n' || *s == '\r')
        s++;
    if (*s == '+')
        s++;
    uint64_t v = 0;
    for (; *s >= '0' && *s <= '9'; s++) {
        v = v * 10 + (uint64_t)(*s - '0');
        if (v > UINT32_MAX)
            return UINT32_MAX;
    }
    return (uint32_t)v;
}

const char *Attribute(const XML_Char **atts, const char *name)
{
    for (; atts && atts[0]; atts += 2)
        if (strcmp(atts[0], name) == 0)
            return atts[1];
    return NULL;
}

ZQ_Lang_Language *FindLanguage(ZQ_Lang_Table *table, const char *code)
{
    for (ZQ_ListTag *l = table->languages.fwd; l != &table->languages; l = l->fwd) {
        ZQ_Lang_Language *lang = (ZQ_Lang_Language *)l;
        if (AsciiEqualNoCase(lang->lang, code))
            return lang;
    }
    return NULL;
}

ZQ_Lang_Language *AddLanguage(ZQ_Lang_Table *table, const char *code)
{
    ZQ_Lang_Language *lang = (ZQ_Lang_Language *)ZQ_Mem_Alloc(sizeof(ZQ_Lang_Language));
    if (!lang)
        return NULL;
    memset(lang, 0, sizeof(*lang));
    ZQ_List_Init(&lang->list);
    strcpy(lang->lang, code);
    ZQ_List_EnQueue(&table->languages, &lang->list);
    return lang;
}

void FreeLanguage(ZQ_Lang_Language *lang)
{
    for (ZQ_Lang_Module &m : lang->module) {
        for (uint32_t i = 0; i < m.stringsAvail; i++)
            ZQ_Mem_Free(m.strings[i]);
        ZQ_Mem_Free(m.strings);
    }
    ZQ_Mem_Free(lang);
}

const ZQ_WCHAR *StringOf(const ZQ_Lang_Language *lang, uint32_t mod, uint32_t id)
{
    if (!lang || mod >= ZQ_LANG_MODULES)
        return NULL;
    const ZQ_Lang_Module &m = lang->module[mod];
    return id < m.stringsAvail ? m.strings[id] : NULL;
}

/* ---- Loading ---- */

struct ZQ_Lang_Parser {
    XML_Parser parser;
    ZQ_Lang_Table *table;
    ZQ_Lang_Language *lang; /* current language, NULL outside a valid one */
    uint32_t mod;           /* current module */
    uint32_t id;            /* current string id */
    std::string string;     /* collected character data (UTF-8) */
    ZQ_RS rs;               /* first failure of a handler */
};

void XMLCALL ZQ_Lang_StartElemHandler(void *userData, const XML_Char *name, const XML_Char **atts)
{
    ZQ_Lang_Parser *p = (ZQ_Lang_Parser *)userData;
    if (strcmp(name, "dictionary") == 0)
        return;
    if (strcmp(name, "language") == 0) {
        const char *code = Attribute(atts, "code");
        p->lang = NULL;
        if (!code || strlen(code) > ZQ_LANG_CODE_MAX)
            return;
        ZQ_Lang_Language *lang = FindLanguage(p->table, code);
        if (!lang && !(lang = AddLanguage(p->table, code))) {
            p->rs = ZQ_RSOutOfMemory;
            XML_StopParser(p->parser, XML_FALSE);
            return;
        }
        if (!p->table->def)
            p->table->def = lang;
        p->lang = lang;
        return;
    }
    if (strcmp(name, "module") == 0) {
        p->mod = Decimal(Attribute(atts, "id"));
        return;
    }
    p->string.clear();
    if (strcmp(name, "string") == 0)
        p->id = Decimal(Attribute(atts, "id"));
}

void XMLCALL ZQ_Lang_DataHandler(void *userData, const XML_Char *s, int len)
{
    ZQ_Lang_Parser *p = (ZQ_Lang_Parser *)userData;
    size_t room = kCollectMax - p->string.size();
    p->string.append(s, (size_t)len < room ? (size_t)len : room);
}

void XMLCALL ZQ_Lang_EndElemHandler(void *userData, const XML_Char *name)
{
    ZQ_Lang_Parser *p = (ZQ_Lang_Parser *)userData;
    if (strcmp(name, "language") == 0) {
        p->lang = NULL;
        return;
    }
    if (strcmp(name, "string") != 0)
        return;
    if (p->id == 0 || p->id > ZQ_LANG_ID_MAX || !p->lang || p->mod >= ZQ_LANG_MODULES)
        return;
    size_t bytes = 0;
    ZQ_WCHAR *text = (ZQ_WCHAR *)zq_iconv_convert(p->table->fromUtf8, p->string.data(), p->string.size(), 1,
                                                  sizeof(ZQ_WCHAR), &bytes);
    if (!text) {
        p->rs = ZQ_RSOutOfMemory;
        XML_StopParser(p->parser, XML_FALSE);
        return;
    }
    if (bytes / sizeof(ZQ_WCHAR) > ZQ_LANG_STRING_MAX)
        text[ZQ_LANG_STRING_MAX] = 0;
    ZQ_RS rs = ZQ_Lang_StringIdSet(p->lang, p->mod, p->id, text);
    ZQ_Mem_Free(text);
    if (rs == ZQ_RSOutOfMemory) {
        p->rs = rs;
        XML_StopParser(p->parser, XML_FALSE);
    }
}

/* ---- Saving ---- */

/* Appends UTF-8 text as XML character data or attribute text. */
void AppendEscaped(std::string &out, const char *s)
{
    for (; *s; s++) {
        unsigned char c = (unsigned char)*s;
        switch (c) {
        case '"': out += "&quot;"; break;
        case '&': out += "&amp;"; break;
        case '\'': out += "&apos;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        /* A carriage return would be read back as a line feed; other
         * control characters cannot stand in an XML document at all. */
        case '\r': out += "&#13;"; break;
        case '\t':
        case '\n': out += (char)c; break;
        default: out += c < 0x20 ? '?' : (char)c; break;
        }
    }
}

bool WriteFile(const char *file, const std::string &text)
{
    FILE *f = fopen(file, "wb");
    if (!f)
        return false;
    bool ok = fwrite(text.data(), 1, text.size(), f) == text.size();
    if (fclose(f) != 0)
        ok = false;
    return ok;
}

/* ---- Composition ---- */

void AppendLimited(std::u16string &out, const std::u16string &s)
{
    size_t room = ZQ_LANG_STRING_MAX - out.size();
    out.append(s, 0, s.size() < room ? s.size() : room);
}

ZQ_WCHAR *ComposeParams(const ZQ_WCHAR *tmpl, const std::u16string *params, int count)
{
    std::u16string out;
    for (const ZQ_WCHAR *t = tmpl; *t && out.size() < ZQ_LANG_STRING_MAX; t++) {
        if (*t != u'%') {
            out += *t;
            continue;
        }
        if (!t[1])
            break;
        t++;
        if (*t >= u'1' && *t <= u'9') {
            int n = *t - u'1';
            if (n < count)
                AppendLimited(out, params[n]);
            else
                out += u'?';
        } else {
            out += *t;
        }
    }
    ZQ_WCHAR *r = WDup(out.data(), out.size());
    ZQ_Lang_CheckResult(r);
    return r;
}

std::u16string Widen(const char *s)
{
    std::u16string w;
    for (; s && *s; s++)
        w += (char16_t)(unsigned char)*s;
    return w;
}

std::u16string WString(const ZQ_WCHAR *s)
{
    return s ? std::u16string(s) : std::u16string();
}

} // namespace

ZQ_RS ZQ_Lang_Create(ZQ_Lang_Table **table)
{
    if (!table)
        return ZQ_RSInvalidParameter;
    *table = NULL;
    ZQ_Lang_Table *t = (ZQ_Lang_Table *)ZQ_Mem_Alloc(sizeof(ZQ_Lang_Table));
    if (!t)
        return ZQ_RSOutOfMemory;
    memset(t, 0, sizeof(*t));
    ZQ_List_Init(&t->languages);
    t->fromUtf8 = zq_iconv_open("UCS-2LE", "UTF-8");
    t->toUtf8 = zq_iconv_open("UTF-8", "UCS-2LE");
    if (!t->fromUtf8 || !t->toUtf8) {
        ZQ_Lang_Destroy(t);
        return ZQ_RSInvalidCharset;
    }
    *table = t;
    return ZQ_RSNoError;
}

void ZQ_Lang_Destroy(ZQ_Lang_Table *table)
{
    if (!table)
        return;
    while (ZQ_ListTag *l = ZQ_List_DeQueue(&table->languages))
        FreeLanguage((ZQ_Lang_Language *)l);
    zq_iconv_close(table->fromUtf8);
    zq_iconv_close(table->toUtf8);
    ZQ_Mem_Free(table);
}

ZQ_RS ZQ_Lang_Load(ZQ_Lang_Table *table, const char *file, ZQ_Lang_ErrorFunc error)
{
    if (!table || !file)
        return ZQ_RSInvalidParameter;
    if (strlen(file) > ZQ_LANG_FILE_MAX)
        return ZQ_RSInvalidParameter;
    if (table->file != file)
        strcpy(table->file, file);
    FILE *f = fopen(file, "rb");
    if (!f)
        return ZQ_RSNotFound;

    ZQ_Lang_Parser p{};
    p.table = table;
    p.parser = XML_ParserCreate(NULL);
    if (!p.parser) {
        fclose(f);
        return ZQ_RSOutOfMemory;
    }
    XML_SetUserData(p.parser, &p);
    XML_SetElementHandler(p.parser, ZQ_Lang_StartElemHandler, ZQ_Lang_EndElemHandler);
    XML_SetCharacterDataHandler(p.parser, ZQ_Lang_DataHandler);

    ZQ_RS rs = ZQ_RSNoError;
    char buff[kReadPiece];
    size_t total = 0;
    for (;;) {
        size_t n = fread(buff, 1, sizeof(buff), f);
        if (n == 0 && (ferror(f) || total == 0)) {
            rs = ZQ_RSOSCallFailed;
            break;
        }
        total += n;
        /* The end of the file is always passed as a final, empty piece, so
         * the document is finished whatever its length. */
        if (XML_Parse(p.parser, buff, (int)n, n == 0) != XML_STATUS_OK) {
            if (p.rs != ZQ_RSNoError) {
                rs = p.rs;
            } else {
                if (error)
                    error(file, (int)XML_GetCurrentLineNumber(p.parser),
                          (int)XML_GetCurrentColumnNumber(p.parser),
                          XML_ErrorString(XML_GetErrorCode(p.parser)));
                rs = ZQ_RSSyntaxError;
            }
            break;
        }
        if (n == 0)
            break;
    }
    XML_ParserFree(p.parser);
    fclose(f);
    return rs;
}

ZQ_RS ZQ_Lang_Safe(ZQ_Lang_Table *table, const char *file)
{
    if (!table)
        return ZQ_RSInvalidParameter;
    if (file) {
        if (strlen(file) > ZQ_LANG_FILE_MAX)
            return ZQ_RSInvalidParameter;
        if (table->file != file)
            strcpy(table->file, file);
    }
    std::string out = "<?xml version='1.0' encoding='UTF-8' ?>\n<dictionary>\n";
    char line[64];
    for (ZQ_ListTag *l = table->languages.fwd; l != &table->languages; l = l->fwd) {
        ZQ_Lang_Language *lang = (ZQ_Lang_Language *)l;
        out += "   <language code='";
        AppendEscaped(out, lang->lang);
        out += "'>\n";
        for (uint32_t mod = 0; mod < ZQ_LANG_MODULES; mod++) {
            const ZQ_Lang_Module &m = lang->module[mod];
            if (!m.strings)
                continue;
            snprintf(line, sizeof(line), "      <module id='%u'>\n", mod);
            out += line;
            for (uint32_t id = 0; id < m.stringsAvail; id++) {
                if (!m.strings[id])
                    continue;
                char *utf8 = (char *)zq_iconv_convert(table->toUtf8, m.strings[id],
                                                      WLen(m.strings[id]) * sizeof(ZQ_WCHAR),
                                                      sizeof(ZQ_WCHAR), 1, NULL);
                if (!utf8)
                    return ZQ_RSOutOfMemory;
                snprintf(line, sizeof(line), "         <string id='%u'>", id);
                out += line;
                AppendEscaped(out, utf8);
                out += "</string>\n";
                ZQ_Mem_Free(utf8);
            }
            out += "      </module>\n";
        }
        out += "   </language>\n";
    }
    out += "</dictionary>\n";
    return WriteFile(table->file, out) ? ZQ_RSNoError : ZQ_RSOSCallFailed;
}

ZQ_RS ZQ_Lang_StringIdSet(ZQ_Lang_Language *lang, uint32_t mod, uint32_t id, const ZQ_WCHAR *str)
{
    if (!lang || !str || mod >= ZQ_LANG_MODULES || id > ZQ_LANG_ID_MAX)
        return ZQ_RSInvalidParameter;
    ZQ_Lang_Module &m = lang->module[mod];
    if (id < m.stringsAvail && m.strings[id])
        return ZQ_RSNoError;
    if (id >= m.stringsAvail) {
        uint32_t avail = (id / 256 + 1) * 256;
        ZQ_WCHAR **strings = (ZQ_WCHAR **)ZQ_Mem_Realloc(m.strings, avail * sizeof(ZQ_WCHAR *));
        if (!strings)
            return ZQ_RSOutOfMemory;
        memset(strings + m.stringsAvail, 0, (avail - m.stringsAvail) * sizeof(ZQ_WCHAR *));
        m.strings = strings;
        m.stringsAvail = avail;
    }
    ZQ_WCHAR *copy = WDup(str, WLen(str));
    if (!copy)
        return ZQ_RSOutOfMemory;
    m.strings[id] = copy;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Lang_AddDefault(ZQ_Lang_Table *table, const char *language, uint32_t mod, uint32_t id,
                         const ZQ_WCHAR *str)
{
    if (!table)
        return ZQ_RSInvalidParameter;
    ZQ_Lang_Language *lang = table->def;
    if (language) {
        if (strlen(language) > ZQ_LANG_CODE_MAX)
            return ZQ_RSInvalidParameter;
        lang = FindLanguage(table, language);
        if (!lang && mod < ZQ_LANG_MODULES && id <= ZQ_LANG_ID_MAX && !(lang = AddLanguage(table, language)))
            return ZQ_RSOutOfMemory;
    }
    return ZQ_Lang_StringIdSet(lang, mod, id, str);
}

ZQ_RS ZQ_Lang_SetDefaultLanguage(ZQ_Lang_Table *table, const char *language)
{
    if (!table)
        return ZQ_RSInvalidParameter;
    if (!language)
        return table->def ? ZQ_RSNoError : ZQ_RSNotFound;
    if (strlen(language) > ZQ_LANG_CODE_MAX)
        return ZQ_RSInvalidParameter;
    ZQ_Lang_Language *lang = FindLanguage(table, language);
    if (!lang)
        return ZQ_RSNotFound;
    table->def = lang;
    return ZQ_RSNoError;
}

ZQ_RS ZQ_Lang_Codes(ZQ_Lang_Table *table, uint32_t codesMax, const char **codes)
{
    if (!table || !codes || codesMax == 0)
        return ZQ_RSBufferOverflow;
    uint32_t n = 0;
    for (ZQ_ListTag *l = table->languages.fwd; l != &table->languages; l = l->fwd) {
        if (n + 1 >= codesMax) {
            codes[n] = NULL;
            return ZQ_RSBufferOverflow;
        }
        codes[n++] = ((ZQ_Lang_Language *)l)->lang;
    }
    codes[n] = NULL;
    return ZQ_RSNoError;
}

const ZQ_WCHAR *ZQ_Lang_Get(ZQ_Lang_Table *table, const char *language, uint32_t mod, uint32_t id)
{
    if (!table || mod >= ZQ_LANG_MODULES)
        return NULL;
    ZQ_Lang_Language *lang = NULL;
    if (language && strlen(language) <= ZQ_LANG_CODE_MAX)
        lang = FindLanguage(table, language);
    if (!lang)
        lang = table->def;
    const ZQ_WCHAR *s = StringOf(lang, mod, id);
    return s ? s : StringOf(table->def, mod, id);
}

ZQ_WCHAR *ZQ_Lang_VCompose(ZQ_Lang_Table *table, const char *language, uint32_t mod, uint32_t id,
                           const char *paramTypes, va_list args)
{
    const ZQ_WCHAR *tmpl = ZQ_Lang_Get(table, language, mod, id);
    if (!tmpl)
        return NULL;
    std::u16string params[kParamsUsed];
    int count = 0;
    for (const char *t = paramTypes ? paramTypes : ""; *t && count < kParamsUsed; t++, count++) {
        switch (*t) {
        case 'i': {
            char num[16];
            snprintf(num, sizeof(num), "%d", va_arg(args, int));
            params[count] = Widen(num);
            break;
        }
        case 's': params[count] = Widen(va_arg(args, const char *)); break;
        case 'w': params[count] = WString(va_arg(args, const ZQ_WCHAR *)); break;
        default: return NULL;
        }
    }
    return ComposeParams(tmpl, params, count);
}

ZQ_WCHAR *ZQ_Lang_Compose(ZQ_Lang_Table *table, const char *language, uint32_t mod, uint32_t id,
                          const char *paramTypes, ...)
{
    va_list args;
    va_start(args, paramTypes);
    ZQ_WCHAR *r = ZQ_Lang_VCompose(table, language, mod, id, paramTypes, args);
    va_end(args);
    return r;
}

ZQ_WCHAR *ZQ_Lang_NCompose(ZQ_Lang_Table *table, const char *language, uint32_t mod, uint32_t id,
                           uint32_t paramCount, const ZQ_WCHAR *const *params)
{
    const ZQ_WCHAR *tmpl = ZQ_Lang_Get(table, language, mod, id);
    if (!tmpl)
        return NULL;
    std::u16string p[kParamsUsed];
    int count = 0;
    for (; params && count < kParamsUsed && (uint32_t)count < paramCount; count++)
        p[count] = WString(params[count]);
    return ComposeParams(tmpl, p, count);
}

ZQ_WCHAR *ZQ_Lang_WCompose(ZQ_Lang_Table *table, const char *language, uint32_t mod, uint32_t id,
                           uint32_t paramCount, ...)
{
    if (paramCount > kWParamsMax)
        return NULL;
    const ZQ_WCHAR *params[kWParamsMax];
    va_list args;
    va_start(args, paramCount);
    for (uint32_t i = 0; i < paramCount; i++)
        params[i] = va_arg(args, const ZQ_WCHAR *);
    va_end(args);
    return ZQ_Lang_NCompose(table, language, mod, id, paramCount, params);
}
