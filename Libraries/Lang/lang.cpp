/* The language dictionary: languages, modules and string ids, its XML file
 * and the composition of texts from templates. */
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "lang_internal.h"
#include "zq_mem.h"
#include "zq_status.h"
#include "zq_text.h"
#include "zq_xml.h"

namespace {

/* UTF-8 bytes collected for one string: enough for ZQ_LANG_STRING_MAX units
 * whatever the characters (at most three bytes make one unit). */
constexpr size_t kCollectMax = 4 * (ZQ_LANG_STRING_MAX + 1);
/* Parameters a template can address ("%1" to "%9"). */
constexpr int kParamsUsed = 9;
/* Most parameters of ZQ_Lang_WCompose. */
constexpr uint32_t kWParamsMax = 26;

// Compares language codes with only A to Z folded, so the result does not depend on the locale.
// Strings of different length differ at the terminator of the shorter one, so neither is read past
// its end.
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

// Copies len units and adds a terminator. The block comes from ZQ_Mem_Alloc, so it must go back
// through ZQ_Mem_Free or ZQ_Lang_Release. NULL means out of memory.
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
        // The 64-bit value is checked after each digit, so it is at most UINT32_MAX before the
        // next multiplication and cannot overflow. "99999999999999999999" therefore returns
        // UINT32_MAX.
        v = v * 10 + (uint64_t)(*s - '0');
        if (v > UINT32_MAX)
            return UINT32_MAX;
    }
    return (uint32_t)v;
}

// Walks the ring from the head's first link until it is back at the head, so an empty list gives
// NULL at once.
ZQ_Lang_Language *FindLanguage(ZQ_Lang_Table *table, const char *code)
{
    for (ZQ_ListTag *l = table->languages.fwd; l != &table->languages; l = l->fwd) {
        // The cast holds only while the list tag is the first member of ZQ_Lang_Language.
        ZQ_Lang_Language *lang = (ZQ_Lang_Language *)l;
        if (AsciiEqualNoCase(lang->lang, code))
            return lang;
    }
    return NULL;
}

// Appends an empty language at the end of the list. The caller must have checked that the code is
// at most ZQ_LANG_CODE_MAX long, as strcpy has no bound, and that FindLanguage does not know it
// yet. The default language is left alone; the loader sets it itself.
ZQ_Lang_Language *AddLanguage(ZQ_Lang_Table *table, const char *code)
{
    ZQ_Lang_Language *lang = (ZQ_Lang_Language *)ZQ_Mem_Alloc(sizeof(ZQ_Lang_Language));
    if (!lang)
        return NULL;
    // Zeroed modules have no array and stringsAvail 0, which StringIdSet, StringOf and
    // FreeLanguage rely on.
    memset(lang, 0, sizeof(*lang));
    ZQ_List_Init(&lang->list);
    strcpy(lang->lang, code);
    ZQ_List_EnQueue(&table->languages, &lang->list);
    return lang;
}

// Frees the strings, their arrays and the record. The language must already be off the list, as
// ZQ_List_DeQueue leaves it in ZQ_Lang_Destroy.
void FreeLanguage(ZQ_Lang_Language *lang)
{
    for (ZQ_Lang_Module &m : lang->module) {
        for (uint32_t i = 0; i < m.stringsAvail; i++)
            ZQ_Mem_Free(m.strings[i]);
        ZQ_Mem_Free(m.strings);
    }
    ZQ_Mem_Free(lang);
}

// Looks up one string without any fallback. An unknown language, a module out of range, an id
// beyond the array and an unset slot all give NULL.
const ZQ_WCHAR *StringOf(const ZQ_Lang_Language *lang, uint32_t mod, uint32_t id)
{
    if (!lang || mod >= ZQ_LANG_MODULES)
        return NULL;
    const ZQ_Lang_Module &m = lang->module[mod];
    return id < m.stringsAvail ? m.strings[id] : NULL;
}

/* ---- Loading ---- */

struct ZQ_Lang_Parser : zq_xml::Reader {
    ZQ_Lang_Table *table = nullptr;
    ZQ_Lang_Language *lang = nullptr; /* current language, NULL outside a valid one */
    uint32_t mod = 0;                 /* current module */
    uint32_t id = 0;                  /* current string id */
    std::string string;               /* collected character data (UTF-8) */

    void OnStart(const char *name, const char **atts) override;
    void OnEnd(const char *name) override;
    void OnText(const char *text, size_t len) override;
};

// Tracks where the parser stands: a language start selects or creates the record, a module start
// sets the module number, and a string start sets the id that OnEnd later stores under.
void ZQ_Lang_Parser::OnStart(const char *name, const char **atts)
{
    if (strcmp(name, "dictionary") == 0)
        return;
    if (strcmp(name, "language") == 0) {
        const char *code = Attribute(atts, "code");
        // Cleared before the code is checked, so the strings of a language with a missing or
        // overlong code are skipped instead of landing in the previous language.
        lang = NULL;
        if (!code || strlen(code) > ZQ_LANG_CODE_MAX)
            return;
        ZQ_Lang_Language *found = FindLanguage(table, code);
        if (!found && !(found = AddLanguage(table, code))) {
            Stop(ZQ_RSOutOfMemory);
            return;
        }
        // The first valid language met becomes the default, unless the table already has one from
        // an earlier load.
        if (!table->def)
            table->def = found;
        lang = found;
        return;
    }
    if (strcmp(name, "module") == 0) {
        // A missing id counts as module 0. A number out of range is kept here and makes OnEnd skip
        // the strings.
        mod = Decimal(Attribute(atts, "id"));
        return;
    }
    // Drops the white space and text gathered between elements, so that a string starts empty.
    string.clear();
    if (strcmp(name, "string") == 0)
        id = Decimal(Attribute(atts, "id"));
}

// Character data can arrive in several pieces, so they are joined here. What exceeds kCollectMax
// is dropped; the size never passes that limit, so the subtraction cannot wrap.
void ZQ_Lang_Parser::OnText(const char *text, size_t len)
{
    size_t room = kCollectMax - string.size();
    string.append(text, len < room ? len : room);
}

// Stores the collected text when a string ends. Strings with id 0 or an id too high, in a bad
// module or outside a valid language are skipped without an error, so the rest of the file still
// loads.
void ZQ_Lang_Parser::OnEnd(const char *name)
{
    if (strcmp(name, "language") == 0) {
        lang = NULL;
        return;
    }
    if (strcmp(name, "string") != 0)
        return;
    if (id == 0 || id > ZQ_LANG_ID_MAX || !lang || mod >= ZQ_LANG_MODULES)
        return;
    size_t bytes = 0;
    ZQ_WCHAR *text = (ZQ_WCHAR *)zq_iconv_convert(table->fromUtf8, string.data(), string.size(), 1,
                                                  sizeof(ZQ_WCHAR), &bytes);
    if (!text) {
        Stop(ZQ_RSOutOfMemory);
        return;
    }
    // Cuts an overlong text by moving its terminator forward, as StringIdSet measures the string
    // up to there.
    if (bytes / sizeof(ZQ_WCHAR) > ZQ_LANG_STRING_MAX)
        text[ZQ_LANG_STRING_MAX] = 0;
    ZQ_RS rs = ZQ_Lang_StringIdSet(lang, mod, id, text);
    ZQ_Mem_Free(text);
    // Only lack of memory ends the parse. An id that is already set returns success, so the first
    // definition stays.
    if (rs == ZQ_RSOutOfMemory)
        Stop(rs);
}

/* ---- Saving ---- */

/* Text and attribute values as UTF-8. A carriage return is written as a
 * character reference, as a reader would make it a line feed; other
 * control characters than tab and line feed cannot stand in an XML document
 * at all and become '?'. */
const zq_xml::Style kFileStyle{'\'', "   ", "\n", zq_xml::kEscapeCr};

// Writes the finished document to the file, replacing its content. Returns false if opening,
// writing or closing fails.
bool WriteFile(const char *file, zq_xml::Writer &out)
{
    /* The owner's alone (0600), as everything the service writes. */
    const int fd = open(file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    FILE *f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
    if (!f) {
        // Without a stream nothing else owns the descriptor; once fdopen succeeds, fclose closes
        // it.
        if (fd >= 0)
            close(fd);
        return false;
    }
    bool ok = out.Flush(f);
    // Buffered bytes may reach the disk only at this point, so a full disk can show up here first.
    if (fclose(f) != 0)
        ok = false;
    return ok;
}

/* ---- Composition ---- */

void AppendLimited(std::u16string &out, const std::u16string &s)
{
    // Needs out to be no longer than ZQ_LANG_STRING_MAX, or the subtraction would wrap;
    // ComposeParams checks this before each character.
    size_t room = ZQ_LANG_STRING_MAX - out.size();
    out.append(s, 0, s.size() < room ? s.size() : room);
}

// Replaces "%1" to "%9" by the parameters, and "%" before another character by that character.
// "%a%1%" with "x" gives "ax", and "100%%" gives "100%". Parameter text is inserted as it is and
// not searched for further marks. The result is a new block that the caller releases.
ZQ_WCHAR *ComposeParams(const ZQ_WCHAR *tmpl, const std::u16string *params, int count)
{
    std::u16string out;
    for (const ZQ_WCHAR *t = tmpl; *t && out.size() < ZQ_LANG_STRING_MAX; t++) {
        if (*t != u'%') {
            out += *t;
            continue;
        }
        // A single "%" at the end of the template is dropped; stepping over it would pass the
        // terminator.
        if (!t[1])
            break;
        t++;
        // Just one digit is read, so "%10" is parameter 1 followed by "0".
        if (*t >= u'1' && *t <= u'9') {
            int n = *t - u'1';
            // A parameter the caller did not pass shows as "?", while one passed as NULL is an
            // empty string and leaves nothing.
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

// Takes each byte as one character, as in ISO-8859-1. The cast through unsigned char keeps byte
// 0xE9 at U+00E9; a signed char would extend it to 0xFFE9.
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

// Makes an empty table with no default language and opens the two converters it keeps for its
// lifetime. On failure *table stays NULL.
ZQ_RS ZQ_Lang_Create(ZQ_Lang_Table **table)
{
    if (!table)
        return ZQ_RSInvalidParameter;
    *table = NULL;
    ZQ_Lang_Table *t = (ZQ_Lang_Table *)ZQ_Mem_Alloc(sizeof(ZQ_Lang_Table));
    if (!t)
        return ZQ_RSOutOfMemory;
    memset(t, 0, sizeof(*t));
    // The zeroed record and the initialised list come before the converters, so that
    // ZQ_Lang_Destroy can clean up if one of them fails to open.
    ZQ_List_Init(&t->languages);
    t->fromUtf8 = zq_iconv_open("UTF-16LE", "UTF-8");
    t->toUtf8 = zq_iconv_open("UTF-8", "UTF-16LE");
    if (!t->fromUtf8 || !t->toUtf8) {
        ZQ_Lang_Destroy(t);
        return ZQ_RSInvalidCharset;
    }
    *table = t;
    return ZQ_RSNoError;
}

// Frees all languages with their strings, so pointers from ZQ_Lang_Get and ZQ_Lang_Codes end here.
// Composed texts are separate blocks and stay valid.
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

// Merges a file into the table: strings already present are kept, and only missing ones are added.
// What was stored before a failure remains. The error handler is called for syntax errors only.
ZQ_RS ZQ_Lang_Load(ZQ_Lang_Table *table, const char *file, ZQ_Lang_ErrorFunc error)
{
    if (!table || !file)
        return ZQ_RSInvalidParameter;
    if (strlen(file) > ZQ_LANG_FILE_MAX)
        return ZQ_RSInvalidParameter;
    // The name is stored before parsing, so a later save can create a file that could not be
    // found. The test avoids strcpy onto itself when the caller passes the table's own buffer.
    if (table->file != file)
        strcpy(table->file, file);
    ZQ_Lang_Parser p;
    p.table = table;
    ZQ_RS rs = p.ParseFile(file);
    if (rs == ZQ_RSSyntaxError && error)
        error(file, p.LastError().line, p.LastError().column, p.LastError().text.c_str());
    return rs;
}

// Builds the whole document first and opens the file only at the end, so running out of memory
// leaves an existing file untouched. A NULL name means the one last used by a load or save.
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
    zq_xml::Writer out(kFileStyle);
    out.Declaration();
    out.Begin("dictionary");
    out.Children();
    for (ZQ_ListTag *l = table->languages.fwd; l != &table->languages; l = l->fwd) {
        ZQ_Lang_Language *lang = (ZQ_Lang_Language *)l;
        out.Begin("language");
        out.Attribute("code", lang->lang);
        out.Children();
        for (uint32_t mod = 0; mod < ZQ_LANG_MODULES; mod++) {
            const ZQ_Lang_Module &m = lang->module[mod];
            // Modules that never received a string have no array and are left out.
            if (!m.strings)
                continue;
            out.Begin("module");
            out.Attribute("id", mod);
            out.Children();
            for (uint32_t id = 0; id < m.stringsAvail; id++) {
                if (!m.strings[id])
                    continue;
                char *utf8 = (char *)zq_iconv_convert(table->toUtf8, m.strings[id],
                                                      ZQ_WChar_Length(m.strings[id]) * sizeof(ZQ_WCHAR), sizeof(ZQ_WCHAR), 1,
                                                      NULL);
                if (!utf8)
                    return ZQ_RSOutOfMemory;
                out.Begin("string");
                out.Attribute("id", id);
                out.Text(utf8);
                out.End();
                ZQ_Mem_Free(utf8);
            }
            out.End();
        }
        out.End();
    }
    out.End();
    return WriteFile(table->file, out) ? ZQ_RSNoError : ZQ_RSOSCallFailed;
}

// Stores a copy of the string unless the id already has one; in that case it returns success and
// changes nothing.
ZQ_RS ZQ_Lang_StringIdSet(ZQ_Lang_Language *lang, uint32_t mod, uint32_t id, const ZQ_WCHAR *str)
{
    if (!lang || !str || mod >= ZQ_LANG_MODULES || id > ZQ_LANG_ID_MAX)
        return ZQ_RSInvalidParameter;
    ZQ_Lang_Module &m = lang->module[mod];
    if (id < m.stringsAvail && m.strings[id])
        return ZQ_RSNoError;
    if (id >= m.stringsAvail) {
        // Rounds up to the next multiple of 256 above the id: id 300 gives (1 + 1) * 256 = 512
        // slots, and id 65535 gives 65536.
        uint32_t avail = (id / 256 + 1) * 256;
        ZQ_WCHAR **strings = (ZQ_WCHAR **)ZQ_Mem_Realloc(m.strings, avail * sizeof(ZQ_WCHAR *));
        if (!strings)
            return ZQ_RSOutOfMemory;
        // The new slots must be NULL, since NULL marks an id without a string.
        memset(strings + m.stringsAvail, 0, (avail - m.stringsAvail) * sizeof(ZQ_WCHAR *));
        m.strings = strings;
        m.stringsAvail = avail;
    }
    ZQ_WCHAR *copy = WDup(str, ZQ_WChar_Length(str));
    if (!copy)
        return ZQ_RSOutOfMemory;
    m.strings[id] = copy;
    return ZQ_RSNoError;
}

// Adds a built-in text that a loaded file can already have overridden. Without a language code it
// goes to the default language; if there is none, StringIdSet refuses the NULL language.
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
        // Module and id are checked first, so a call with a bad number does not leave an empty
        // language behind.
        if (!lang && mod < ZQ_LANG_MODULES && id <= ZQ_LANG_ID_MAX && !(lang = AddLanguage(table, language)))
            return ZQ_RSOutOfMemory;
    }
    return ZQ_Lang_StringIdSet(lang, mod, id, str);
}

// Selects a language that is already in the table. With NULL it changes nothing and only tells
// whether a default exists.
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

// Lists the codes in list order, ended by NULL, so n languages need n + 1 slots. If the space is
// short, the codes that fit are still returned with their NULL. The pointers lead into the table's
// records.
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

// Falls back twice: an unknown or missing language becomes the default, and a string the language
// lacks is taken from the default. The result belongs to the table and must not be released.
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

// Reads one argument per type letter: 'i' for int, 's' for a byte string, 'w' for a wide string.
// Letters after the ninth are ignored, as no template can address them.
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
            // The longest int, "-2147483648", takes 12 bytes with its terminator.
            char num[16];
            snprintf(num, sizeof(num), "%d", va_arg(args, int));
            params[count] = Widen(num);
            break;
        }
        case 's': params[count] = Widen(va_arg(args, const char *)); break;
        case 'w': params[count] = WString(va_arg(args, const ZQ_WCHAR *)); break;
        // The size of an unknown argument is not known, so those after it could not be read
        // either.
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

// Takes the parameters as an array. A NULL array counts as no parameters, and entries after the
// ninth are not read.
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
    // Checked before any argument is read, since the array below has a fixed size.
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
