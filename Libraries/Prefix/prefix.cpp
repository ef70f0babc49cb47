/* Telephone prefix analysis: the table of countries and areas, its file and
 * the analysis of numbers. */
#include <string.h>

#include <string>

#include "zq_address.h"
#include "zq_hash.h"
#include "zq_iconv.h"
#include "zq_mem.h"
#include "zq_prefix.h"
#include "zq_status.h"
#include "zq_xml.h"

namespace {

/* Capacity requests: countries of a table, areas of a country read from a
 * file, areas of a country made by the defaults. */
constexpr uint32_t kCountries = 512;
constexpr uint32_t kAreas = 1031;
constexpr uint32_t kDefaultAreas = 39;
constexpr size_t kFileMax = 259;

// One area code of a country. The entry owns its UTF-16 name, which is NULL when none was given;
// FreeArea releases both.
struct ZQ_Prefix_Area {
    char prefix[ZQ_PREFIX_CODE_MAX + 1];
    ZQ_WCHAR *name;
};

// One country code with its areas. It owns the area table and the name; FreeCountry releases them
// together with the entry.
struct ZQ_Prefix_Country {
    ZQ_HashTableTag *areas;  /* NULL while the country has none */
    char prefix[ZQ_PREFIX_CODE_MAX + 1];
    ZQ_WCHAR *name;
    uint32_t areaDefault;    /* digits of an area code when no area matches */
    // Shortest and longest area code stored for this country, in digits. Both start as areaDefault
    // and are replaced when the first area goes in; the analysis tries only lengths within this
    // range.
    uint32_t areaMin;
    uint32_t areaMax;
};

} // namespace

// Holds the countries, the defaults for numbers dialled without a country or area, and the buffers
// that the results of an analysis point into. Because those buffers belong to the table, two
// analyses on one table must not overlap.
struct ZQ_Prefix_Table {
    ZQ_HashTableTag *countries;
    char file[kFileMax + 1];
    // Borrowed pointers to entries inside the country and area tables, NULL when not set. They are
    // not freed on their own, and the analysis compares them by address.
    ZQ_Prefix_Country *defaultCountry;
    ZQ_Prefix_Area *defaultArea;
    uint32_t intlPrefixLen;
    char intlPrefix[ZQ_PREFIX_CODE_MAX + 1];
    uint32_t natPrefixLen;
    char natPrefix[ZQ_PREFIX_CODE_MAX + 1];
    uint32_t flags;
    zq_iconv_t fromUtf8;
    // Shortest and longest country code in the table, kept by AddCountry. With the codes "1", "49"
    // and "358" they are 1 and 3.
    uint32_t countryMin;
    uint32_t countryMax;
    // Area digits split off by length because no stored area matched; empty otherwise. It is
    // rewritten by each analysis that gets past normalising.
    char dialArea[ZQ_PREFIX_CODE_MAX + 1];
    char dialResult[ZQ_PREFIX_DIAL_MAX + 1];
    char number[ZQ_PREFIX_NUMBER_MAX + 1]; /* the last normalised number */
};

namespace {

// Hash and equality look at the prefix alone, so a search key needs nothing but its prefix filled
// in. The two must keep using the same field, or stored entries are no longer found.
uint32_t CountryCode(const void *elem)
{
    const char *p = ((const ZQ_Prefix_Country *)elem)->prefix;
    return ZQ_HashTable_StringCodeCompute(p, strlen(p));
}

ZQ_BOOL CountryEqual(const void *stored, const void *key)
{
    return strcmp(((const ZQ_Prefix_Country *)stored)->prefix, ((const ZQ_Prefix_Country *)key)->prefix) == 0;
}

uint32_t AreaCode(const void *elem)
{
    const char *p = ((const ZQ_Prefix_Area *)elem)->prefix;
    return ZQ_HashTable_StringCodeCompute(p, strlen(p));
}

ZQ_BOOL AreaEqual(const void *stored, const void *key)
{
    return strcmp(((const ZQ_Prefix_Area *)stored)->prefix, ((const ZQ_Prefix_Area *)key)->prefix) == 0;
}

bool ValidCode(const char *code)
{
    // NULL counts as length 0 and is refused. The upper limit is what lets AddCountry and AddArea
    // use strcpy on the fixed prefix buffers.
    size_t len = code ? strlen(code) : 0;
    return len >= 1 && len <= ZQ_PREFIX_CODE_MAX;
}

/* Looks a code of len characters up; NULL when absent (or no table). */
ZQ_Prefix_Country *FindCountry(ZQ_Prefix_Table *table, const char *code, size_t len)
{
    // The zeroed key supplies the terminator behind the copied characters, so code may point into
    // the middle of a longer number. The caller must keep len within ZQ_PREFIX_CODE_MAX, since it
    // is not checked here.
    ZQ_Prefix_Country key{};
    memcpy(key.prefix, code, len);
    void *found = NULL;
    return ZQ_HashTable_Find(table->countries, &key, &found) == 0 ? (ZQ_Prefix_Country *)found : NULL;
}

ZQ_Prefix_Area *FindArea(ZQ_Prefix_Country *country, const char *code, size_t len)
{
    // A country without areas has no table to search, so this is simply "not found".
    if (!country || !country->areas)
        return NULL;
    ZQ_Prefix_Area key{};
    memcpy(key.prefix, code, len);
    void *found = NULL;
    return ZQ_HashTable_Find(country->areas, &key, &found) == 0 ? (ZQ_Prefix_Area *)found : NULL;
}

ZQ_WCHAR *Name(ZQ_Prefix_Table *table, const char *utf8)
{
    // A missing name is no error. Callers test the name before the call, so that a NULL result can
    // only mean a failed conversion to them.
    if (!utf8)
        return NULL;
    return (ZQ_WCHAR *)zq_iconv_convert(table->fromUtf8, utf8, strlen(utf8), 1, sizeof(ZQ_WCHAR), NULL);
}

/* Adds a new country; its status otherwise (nothing kept). */
ZQ_RS AddCountry(ZQ_Prefix_Table *table, const char *code, const char *name, uint32_t areaDefault,
                 ZQ_Prefix_Country **out)
{
    if (!ValidCode(code))
        return ZQ_RSInvalidParameter;
    ZQ_Prefix_Country *c = (ZQ_Prefix_Country *)ZQ_Mem_Alloc(sizeof(ZQ_Prefix_Country));
    if (!c)
        return ZQ_RSOutOfMemory;
    memset(c, 0, sizeof(*c));
    strcpy(c->prefix, code);
    // All three lengths start equal; the minimum and maximum only gain meaning with the first
    // area.
    c->areaDefault = c->areaMin = c->areaMax = areaDefault;
    if (name && !(c->name = Name(table, name))) {
        ZQ_Mem_Free(c);
        return ZQ_RSOutOfMemory;
    }
    // The prefix has to be in place before the insert, because the hash is computed from it. From
    // here on the table owns the entry; on failure it is still ours to free.
    ZQ_RS rs = ZQ_HashTable_Insert(table->countries, c);
    if (rs != 0) {
        ZQ_Mem_Free(c->name);
        ZQ_Mem_Free(c);
        return rs;
    }
    uint32_t len = (uint32_t)strlen(code);
    // The first entry sets both limits. Taking the minimum against the initial 0 would leave
    // countryMin at 0 for good.
    if (ZQ_HashTable_ElementCount(table->countries) == 1) {
        table->countryMin = table->countryMax = len;
    } else {
        table->countryMin = len < table->countryMin ? len : table->countryMin;
        table->countryMax = len > table->countryMax ? len : table->countryMax;
    }
    *out = c;
    return ZQ_RSNoError;
}

ZQ_RS AddArea(ZQ_Prefix_Table *table, ZQ_Prefix_Country *country, const char *code, const char *name,
              uint32_t capacity, ZQ_Prefix_Area **out)
{
    if (!ValidCode(code))
        return ZQ_RSInvalidParameter;
    // The area table is made on first use with the capacity the caller asks for. If a later step
    // fails it stays behind empty, which is why users of it check the element count as well as the
    // pointer.
    if (!country->areas) {
        ZQ_RS rs = ZQ_HashTable_Create(AreaCode, AreaEqual, capacity, &country->areas);
        if (rs != 0)
            return rs;
    }
    ZQ_Prefix_Area *a = (ZQ_Prefix_Area *)ZQ_Mem_Alloc(sizeof(ZQ_Prefix_Area));
    if (!a)
        return ZQ_RSOutOfMemory;
    memset(a, 0, sizeof(*a));
    strcpy(a->prefix, code);
    if (name && !(a->name = Name(table, name))) {
        ZQ_Mem_Free(a);
        return ZQ_RSOutOfMemory;
    }
    ZQ_RS rs = ZQ_HashTable_Insert(country->areas, a);
    if (rs != 0) {
        ZQ_Mem_Free(a->name);
        ZQ_Mem_Free(a);
        return rs;
    }
    uint32_t len = (uint32_t)strlen(code);
    // The first area replaces the limits AddCountry derived from the default length, which need
    // not match any real area code.
    if (ZQ_HashTable_ElementCount(country->areas) == 1) {
        country->areaMin = country->areaMax = len;
    } else {
        country->areaMin = len < country->areaMin ? len : country->areaMin;
        country->areaMax = len > country->areaMax ? len : country->areaMax;
    }
    *out = a;
    return ZQ_RSNoError;
}

// Iteration callback: frees the entry and then asks for its removal, so the table keeps no pointer
// to freed memory.
int FreeArea(void *, void *elem)
{
    ZQ_Prefix_Area *a = (ZQ_Prefix_Area *)elem;
    ZQ_Mem_Free(a->name);
    ZQ_Mem_Free(a);
    return ZQ_HASHTABLE_ITERATE_DELETE;
}

int FreeCountry(void *, void *elem)
{
    ZQ_Prefix_Country *c = (ZQ_Prefix_Country *)elem;
    // The areas go first, as their table is reachable only through the country.
    if (c->areas) {
        ZQ_HashTable_Iterate(c->areas, FreeArea, NULL);
        ZQ_HashTable_Destroy(&c->areas);
    }
    ZQ_Mem_Free(c->name);
    ZQ_Mem_Free(c);
    return ZQ_HASHTABLE_ITERATE_DELETE;
}

/* ---- Loading ---- */

struct ZQ_Prefix_Parser : zq_xml::Reader {
    ZQ_Prefix_Table *table = nullptr;
    ZQ_Prefix_Country *country = nullptr; /* current country, NULL when skipped */
    ZQ_Prefix_Area *area = nullptr;       /* current area */
    ZQ_Prefix_ErrorFunc error = nullptr;
    const char *file = nullptr;

    void OnStart(const char *name, const char **atts) override;
    void OnEnd(const char *name) override;
    /* A country or area that cannot be added: the load goes on. */
    void Report(ZQ_RS rs);
};

/* "area_length": decimal, held to what an area code can have. */
uint32_t AreaLength(const char *s)
{
    // Without the attribute an area code is taken to have two digits; text that does not begin
    // with a digit gives 0.
    if (!s)
        return 2;
    while (*s == ' ' || *s == '\t')
        s++;
    uint32_t v = 0;
    // Reading stops as soon as the value passes the limit, so a long row of digits cannot overflow
    // v; the return then holds it to the limit.
    for (; *s >= '0' && *s <= '9' && v <= ZQ_PREFIX_CODE_MAX; s++)
        v = v * 10 + (uint32_t)(*s - '0');
    return v > ZQ_PREFIX_CODE_MAX ? ZQ_PREFIX_CODE_MAX : v;
}

void ZQ_Prefix_Parser::Report(ZQ_RS rs)
{
    if (error)
        error(file, Line(), Column(), ZQ_RS_ToString(rs));
}

void ZQ_Prefix_Parser::OnStart(const char *name, const char **atts)
{
    if (strcmp(name, "country") == 0) {
        // Cleared first, so that the areas inside a country that is refused are skipped instead of
        // landing in the previous one.
        country = NULL;
        const char *code = Attribute(atts, "code");
        // ValidCode must come first: FindCountry copies the code into a fixed buffer. An invalid
        // code gives 0 here and is refused by AddCountry. A country already in the table, also one
        // made by ZQ_Prefix_SetDefaults, is reported and its areas in the file are skipped.
        ZQ_RS rs = ValidCode(code) && FindCountry(table, code, strlen(code)) ? ZQ_RSAlreadyExists : 0;
        if (rs == 0)
            rs = AddCountry(table, code, Attribute(atts, "name"), AreaLength(Attribute(atts, "area_length")),
                            &country);
        if (rs != 0)
            Report(rs);
    } else if (strcmp(name, "area") == 0 && country) {
        area = NULL;
        ZQ_RS rs = AddArea(table, country, Attribute(atts, "code"), Attribute(atts, "name"), kAreas, &area);
        if (rs != 0)
            Report(rs);
    }
}

// At the end of a country its default area length is moved into the range of the areas really
// read: an "area_length" of 2 with areas of 3 to 5 digits becomes 3. A country without areas keeps
// the length from the file.
void ZQ_Prefix_Parser::OnEnd(const char *name)
{
    if (strcmp(name, "country") != 0)
        return;
    ZQ_Prefix_Country *c = country;
    if (c && c->areas && ZQ_HashTable_ElementCount(c->areas) > 0) {
        if (c->areaDefault < c->areaMin)
            c->areaDefault = c->areaMin;
        if (c->areaDefault > c->areaMax)
            c->areaDefault = c->areaMax;
    }
    country = NULL;
    area = NULL;
}

/* ---- Analysis ---- */

bool StartsWith(const char *s, const char *prefix, size_t len)
{
    // An empty prefix never matches, and something must follow the prefix: with "00", the number
    // "0049" matches but "00" alone does not.
    return len > 0 && strlen(s) > len && strncmp(s, prefix, len) == 0;
}

} // namespace

ZQ_RS ZQ_Prefix_Create(ZQ_Prefix_Table **table)
{
    if (!table)
        return ZQ_RSInvalidParameter;
    *table = NULL;
    ZQ_Prefix_Table *t = (ZQ_Prefix_Table *)ZQ_Mem_Alloc(sizeof(ZQ_Prefix_Table));
    if (!t)
        return ZQ_RSOutOfMemory;
    // Zeroing leaves the defaults unset and the prefixes empty, so a table can be analysed before
    // ZQ_Prefix_SetDefaults is called.
    memset(t, 0, sizeof(*t));
    ZQ_RS rs = ZQ_HashTable_Create(CountryCode, CountryEqual, kCountries, &t->countries);
    if (rs != 0) {
        ZQ_Mem_Free(t);
        return rs;
    }
    t->fromUtf8 = zq_iconv_open("UTF-16LE", "UTF-8");
    if (!t->fromUtf8) {
        ZQ_Prefix_Destroy(t);
        return ZQ_RSInvalidCharset;
    }
    *table = t;
    return ZQ_RSNoError;
}

void ZQ_Prefix_Destroy(ZQ_Prefix_Table *table)
{
    if (!table)
        return;
    if (table->countries) {
        // The entries are freed by the callback before the table itself goes; this also ends the
        // life of every name and code pointer handed out by an analysis.
        ZQ_HashTable_Iterate(table->countries, FreeCountry, NULL);
        ZQ_HashTable_Destroy(&table->countries);
    }
    zq_iconv_close(table->fromUtf8);
    ZQ_Mem_Free(table);
}

ZQ_RS ZQ_Prefix_Load(ZQ_Prefix_Table *table, const char *file, ZQ_Prefix_ErrorFunc error)
{
    if (!table || !file || strlen(file) > kFileMax)
        return ZQ_RSInvalidParameter;
    // The caller may pass the table's own buffer, and strcpy on overlapping strings is undefined.
    // The path is stored before parsing and stays even when the parse fails.
    if (table->file != file)
        strcpy(table->file, file);
    ZQ_Prefix_Parser p;
    p.table = table;
    p.error = error;
    p.file = file;
    ZQ_RS rs = p.ParseFile(file);
    // Refused countries and areas were already reported one by one and do not change the status;
    // this reports the error that ended the parse. Entries added up to then remain in the table.
    const zq_xml::Error &e = p.LastError();
    if (rs != ZQ_RSNoError && error && !e.text.empty())
        error(file, e.line, e.column, e.text.c_str());
    return rs;
}

ZQ_RS ZQ_Prefix_SetDefaults(ZQ_Prefix_Table *table, uint32_t flags, const char *country, const char *area,
                            const char *intlPrefix, const char *natPrefix)
{
    if (!table)
        return ZQ_RSInvalidParameter;
    // All lengths are checked before anything is changed, so an overlong argument leaves the old
    // settings as they were.
    for (const char *s : {country, area, intlPrefix, natPrefix})
        if (s && strlen(s) > ZQ_PREFIX_CODE_MAX)
            return ZQ_RSInvalidParameter;
    table->defaultCountry = NULL;
    table->defaultArea = NULL;
    table->intlPrefix[0] = table->natPrefix[0] = '\0';
    table->intlPrefixLen = table->natPrefixLen = 0;
    table->flags = flags;
    if (intlPrefix) {
        strcpy(table->intlPrefix, intlPrefix);
        table->intlPrefixLen = (uint32_t)strlen(intlPrefix);
    }
    if (natPrefix) {
        strcpy(table->natPrefix, natPrefix);
        table->natPrefixLen = (uint32_t)strlen(natPrefix);
    }
    // An area has no meaning without its country, so it is ignored here.
    if (!country || !*country)
        return ZQ_RSNoError;
    ZQ_Prefix_Country *c = FindCountry(table, country, strlen(country));
    if (!c) {
        // A default country missing from the table is added without a name, and the length of the
        // given area serves as its area length.
        ZQ_RS rs = AddCountry(table, country, NULL, area ? (uint32_t)strlen(area) : 0, &c);
        if (rs != 0)
            return rs;
    }
    table->defaultCountry = c;
    if (!area || !*area)
        return ZQ_RSNoError;
    ZQ_Prefix_Area *a = FindArea(c, area, strlen(area));
    if (!a) {
        ZQ_RS rs = AddArea(table, c, area, NULL, kDefaultAreas, &a);
        if (rs != 0)
            return rs;
    }
    table->defaultArea = a;
    return ZQ_RSNoError;
}

// Works in four steps: normalise the number, classify it, split off country and area, then build
// the dial string. Results point into the table and hold only until its next analysis or its end;
// the local part is the tail of table->number. On an error the output pointers are not written.
ZQ_RS ZQ_Prefix_Analyze(ZQ_Prefix_Table *table, uint32_t flags, const char *phoneNr, const char **dialPtr,
                        const char **countryCodePtr, const ZQ_WCHAR **countryNamePtr, const char **areaCodePtr,
                        const ZQ_WCHAR **areaNamePtr, const char **localPtr)
{
    if (!table || !phoneNr)
        return ZQ_RSInvalidParameter;
    int32_t type = 0;
    char *number = table->number;
    ZQ_RS rs = ZQ_Address_Normalize(ZQ_ADDRESS_PHONE, phoneNr, &type, sizeof(table->number), number);
    if (rs != 0) {
        number[0] = '\0';
        return rs;
    }

    /* Classify: '+', the international or national prefix, else the
     * reading mode. */
    enum { International, National, Local } kind;
    const char *p = number;
    if (p[0] == '+' && p[1] >= '0' && p[1] <= '9') {
        p++;
        kind = International;
    } else if (StartsWith(p, table->intlPrefix, table->intlPrefixLen)) {
        p += table->intlPrefixLen;
        kind = International;
    } else if (StartsWith(p, table->natPrefix, table->natPrefixLen)) {
        p += table->natPrefixLen;
        kind = National;
    } else {
        // A reading mode in the call's flags wins over the one in the table's flags.
        uint32_t mode = (flags & ZQ_PREFIX_MODE_MASK) >> 8;
        if (mode == 0)
            mode = (table->flags & ZQ_PREFIX_MODE_MASK) >> 8;
        if (mode == 1)
            kind = International;
        else if (mode == 2)
            kind = National;
        else if (mode != 0)
            kind = Local;
        else {
            // With no mode set the length decides: 10 or more characters are read as
            // international, 8 or 9 as national, fewer as local.
            size_t len = strlen(p);
            kind = len > 9 ? International : len >= 8 ? National : Local;
        }
    }

    ZQ_Prefix_Country *country = NULL;
    ZQ_Prefix_Area *area = NULL;
    bool areaCut = false;
    table->dialArea[0] = '\0';
    if (kind == International && ZQ_HashTable_ElementCount(table->countries) > 0) {
        // Longest code first, so that with "1" and "1242" in the table, "12425551234" goes to
        // "1242". Requiring more characters than the code leaves a local part and keeps the lookup
        // from copying past the end of the number.
        for (size_t len = table->countryMax; len >= table->countryMin && len > 0; len--) {
            if (strlen(p) <= len)
                continue;
            if ((country = FindCountry(table, p, len)) != NULL) {
                p += len;
                break;
            }
        }
    }
    if (kind == National)
        country = table->defaultCountry;
    // An international number whose country was not recognised is not split further; all its
    // digits stay in the local part.
    if (kind == National || (kind == International && country)) {
        if (country && country->areas && ZQ_HashTable_ElementCount(country->areas) > 0) {
            // Same longest-first search among the country's areas, again leaving at least one
            // digit behind.
            for (size_t len = country->areaMax; len >= country->areaMin && len > 0; len--) {
                if (strlen(p) <= len)
                    continue;
                if ((area = FindArea(country, p, len)) != NULL) {
                    p += len;
                    break;
                }
            }
        }
        if (!area) {
            /* The next digits by the country's area length, keeping at
             * least one digit for the local part. */
            size_t rest = strlen(p);
            size_t cut = country ? country->areaDefault : 0;
            if (cut > ZQ_PREFIX_CODE_MAX)
                cut = ZQ_PREFIX_CODE_MAX;
            // With an area length of 3, five remaining digits split into 3 and 2, but three split
            // into 2 and 1.
            if (cut >= rest)
                cut = rest > 0 ? rest - 1 : 0;
            memcpy(table->dialArea, p, cut);
            table->dialArea[cut] = '\0';
            p += cut;
            // Set even when no digit was cut, so that the number still gets the national prefix
            // below.
            areaCut = true;
        }
    }
    // A local number is kept whole; the defaults only supply what the dial string and the results
    // need around it.
    if (kind == Local) {
        country = table->defaultCountry;
        area = table->defaultArea;
    }

    /* The dial string. */
    bool sep = !(flags & ZQ_PREFIX_NO_SEPARATORS);
    const char *intl = (flags & ZQ_PREFIX_PLUS) ? "+" : table->intlPrefix;
    // A stored area wins over cut digits; NULL when there is neither.
    const char *areaCode = area ? area->prefix : areaCut && table->dialArea[0] ? table->dialArea : NULL;
    std::string dial;
    // Full international form, for a foreign country or on request. With country "49", area "30"
    // and prefix "00", "1234567" becomes "0049(30)1234567", or "+49301234567" with plus and no
    // separators.
    if (country && ((kind == International && country != table->defaultCountry) ||
                    (flags & ZQ_PREFIX_INTERNATIONAL))) {
        dial = std::string(intl) + country->prefix;
        if (areaCode)
            dial += sep ? std::string("(") + areaCode + ")" : std::string(areaCode);
        else if (sep)
            dial += ' ';
        dial += p;
    } else if ((kind == International && !country) || (flags & ZQ_PREFIX_INTERNATIONAL)) {
        dial = intl;
        if (!(flags & ZQ_PREFIX_PLUS) && sep)
            dial += ' ';
        dial += p;
    } else if (area && (area != table->defaultArea || (flags & ZQ_PREFIX_NATIONAL))) {
        // National form for another area of the default country: with national prefix "0",
        // "+4989123456" becomes "089-123456" if "49" is the default country and "89" a stored
        // area. The default area itself takes this form only when the flag asks for it.
        dial = std::string(table->natPrefix) + area->prefix + (sep ? "-" : "") + p;
    } else if (areaCut) {
        dial = table->natPrefix;
        if (table->dialArea[0])
            dial += std::string(table->dialArea) + (sep ? "-" : "");
        else if (sep)
            dial += ' ';
        dial += p;
    } else {
        // Within the default area, or for a local number without one, the local part is enough.
        dial = p;
    }
    if (dial.size() > ZQ_PREFIX_DIAL_MAX) {
        table->dialResult[0] = '\0';
        return ZQ_RSBufferOverflow;
    }
    // The extra byte is the terminator; the check above ensures that it fits.
    memcpy(table->dialResult, dial.c_str(), dial.size() + 1);

    if (dialPtr)
        *dialPtr = table->dialResult;
    if (countryCodePtr)
        *countryCodePtr = country ? country->prefix : NULL;
    if (countryNamePtr)
        *countryNamePtr = country ? country->name : NULL;
    if (areaCodePtr)
        *areaCodePtr = areaCode;
    if (areaNamePtr)
        *areaNamePtr = area ? area->name : NULL;
    if (localPtr)
        *localPtr = p;
    return ZQ_RSNoError;
}
