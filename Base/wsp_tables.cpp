/* The WSP assigned numbers (WAP-230-WSP, appendix A; the content-type and
 * push application-id registries; IANA character sets). */
#include "zq_wsp.h"

#include <cstring>
#include <strings.h>

namespace {

// Limit for a name lookup, counted with the terminating NUL: 63 characters are still searched, 64
// are refused. The longest row name in the tables below is shorter than this; a new row with a
// name of 64 characters or more could never be found by name.
const uint32_t kNameBuffer = 64;

// Takes the code first so the rows read in code order, then puts the fields in the order the
// struct needs and pastes the encoder's name together. P(0x0E, "Max-Age", 0x13, Integer) becomes
// {"Max-Age", 0x0E, 0x13, ZQ_HTTP_EncodeInteger, nullptr}.
#define P(code, name, ver, enc) {name, code, ver, ZQ_HTTP_Encode##enc, nullptr}
// Row order matters: Type, Name, Filename, Start, Start-info, Comment, Domain and Path stand here
// twice with different codes, and a search by name stops at the first. "Type" therefore gives 0x03
// with the integer encoder, and 0x09 is reached by its code only. Code 0x04 has no row.
const ZQ_HTTP_ParamInfo kParams[] = {
    P(0x00, "Q", 0x11, Q),
    P(0x01, "Charset", 0x11, KnownCharset),
    P(0x02, "Level", 0x11, Version),
    P(0x03, "Type", 0x11, Integer),
    P(0x05, "Name", 0x11, Text),
    P(0x06, "Filename", 0x11, Text),
    P(0x07, "Differences", 0x11, FieldName),
    P(0x08, "Padding", 0x11, ShortInteger),
    P(0x09, "Type", 0x12, ContentType),
    P(0x0A, "Start", 0x12, Text),
    P(0x0B, "Start-info", 0x12, Text),
    P(0x0C, "Comment", 0x13, Text),
    P(0x0D, "Domain", 0x13, Text),
    P(0x0E, "Max-Age", 0x13, Integer),
    P(0x0F, "Path", 0x13, Text),
    P(0x10, "Secure", 0x13, NoValue),
    P(0x11, "SEC", 0x14, ShortInteger),
    P(0x12, "MAC", 0x14, Text),
    P(0x13, "Creation-date", 0x14, Date),
    P(0x14, "Modification-date", 0x14, Date),
    P(0x15, "Read-date", 0x14, Date),
    P(0x16, "Size", 0x14, Integer),
    P(0x17, "Name", 0x14, Text),
    P(0x18, "Filename", 0x14, Text),
    P(0x19, "Start", 0x14, Text),
    P(0x1A, "Start-info", 0x14, Text),
    P(0x1B, "Comment", 0x14, Text),
    P(0x1C, "Domain", 0x14, Text),
    P(0x1D, "Path", 0x14, Text),
};
#undef P

const ZQ_HTTP_ContentTypeInfo kContentTypes[] = {
    {0x00, 0x11, 1, "*/*"},
    {0x01, 0x11, 1, "text/*"},
    {0x02, 0x11, 0, "text/html"},
    {0x03, 0x11, 0, "text/plain"},
    {0x04, 0x11, 0, "text/x-hdml"},
    {0x05, 0x11, 0, "text/x-ttml"},
    {0x06, 0x11, 0, "text/x-vCalendar"},
    {0x07, 0x11, 0, "text/x-vCard"},
    {0x08, 0x11, 0, "text/vnd.wap.wml"},
    {0x09, 0x11, 0, "text/vnd.wap.wmlscript"},
    {0x0A, 0x11, 0, "text/vnd.wap.wta-event"},
    {0x0B, 0x11, 1, "multipart/*"},
    {0x0C, 0x11, 0, "multipart/mixed"},
    {0x0D, 0x11, 0, "multipart/form-data"},
    {0x0E, 0x11, 0, "multipart/byteranges"},
    {0x0F, 0x11, 0, "multipart/alternative"},
    {0x10, 0x11, 1, "application/*"},
    {0x11, 0x11, 0, "application/java-vm"},
    {0x12, 0x11, 0, "application/x-www-form-urlencoded"},
    {0x13, 0x11, 0, "application/x-hdmlc"},
    {0x14, 0x11, 0, "application/vnd.wap.wmlc"},
    {0x15, 0x11, 0, "application/vnd.wap.wmlscriptc"},
    {0x16, 0x11, 0, "application/vnd.wap.wta-eventc"},
    {0x17, 0x11, 0, "application/vnd.wap.uaprof"},
    {0x18, 0x11, 0, "application/vnd.wap.wtls-ca-certificate"},
    {0x19, 0x11, 0, "application/vnd.wap.wtls-user-certificate"},
    {0x1A, 0x11, 0, "application/x-x509-ca-cert"},
    {0x1B, 0x11, 0, "application/x-x509-user-cert"},
    {0x1C, 0x11, 1, "image/*"},
    {0x1D, 0x11, 0, "image/gif"},
    {0x1E, 0x11, 0, "image/jpeg"},
    {0x1F, 0x11, 0, "image/tiff"},
    {0x20, 0x11, 0, "image/png"},
    {0x21, 0x11, 0, "image/vnd.wap.wbmp"},
    {0x22, 0x11, 1, "application/vnd.wap.multipart.*"},
    {0x23, 0x11, 0, "application/vnd.wap.multipart.mixed"},
    {0x24, 0x11, 0, "application/vnd.wap.multipart.form-data"},
    {0x25, 0x11, 0, "application/vnd.wap.multipart.byteranges"},
    {0x26, 0x11, 0, "application/vnd.wap.multipart.alternative"},
    {0x27, 0x11, 0, "application/xml"},
    {0x28, 0x11, 0, "text/xml"},
    {0x29, 0x11, 0, "application/vnd.wap.wbxml"},
    {0x2A, 0x11, 0, "application/x-x968-cross-cert"},
    {0x2B, 0x11, 0, "application/x-x968-ca-cert"},
    {0x2C, 0x11, 0, "application/x-x968-user-cert"},
    {0x2D, 0x11, 0, "text/vnd.wap.si"},
    {0x2E, 0x12, 0, "application/vnd.wap.sic"},
    {0x2F, 0x12, 0, "text/vnd.wap.sl"},
    {0x30, 0x12, 0, "application/vnd.wap.slc"},
    {0x31, 0x12, 0, "text/vnd.wap.co"},
    {0x32, 0x12, 0, "application/vnd.wap.coc"},
    {0x33, 0x13, 0, "application/vnd.wap.multipart.related"},
    {0x34, 0x13, 0, "application/vnd.wap.sia"},
    {0x35, 0x13, 0, "text/vnd.wap.connectivity-xml"},
    {0x36, 0x13, 0, "application/vnd.wap.connectivity-wbxml"},
    {0x37, 0x14, 0, "application/pkcs7-mime"},
    {0x38, 0x14, 0, "application/vnd.wap.hashed-certificate"},
    {0x39, 0x14, 0, "application/vnd.wap.signed-certificate"},
    {0x3A, 0x14, 0, "application/vnd.wap.cert-response"},
    {0x3B, 0x14, 0, "application/xhtml+xml"},
    {0x3C, 0x14, 0, "application/wml+xml"},
    {0x3D, 0x14, 0, "text/css"},
    {0x3E, 0x14, 0, "application/vnd.wap.mms-message"},
    {0x3F, 0x14, 0, "application/vnd.wap.rollover-certificate"},
    {0x40, 0x14, 0, "application/vnd.wap.locc+wbxml"},
    {0x41, 0x14, 0, "application/vnd.wap.loc+xml"},
    {0x42, 0x14, 0, "application/vnd.syncml.dm+wbxml"},
    {0x43, 0x14, 0, "application/vnd.syncml.dm+xml"},
    {0x44, 0x14, 0, "application/vnd.syncml.notification"},
    {0x45, 0x14, 0, "application/vnd.wap.xhtml+xml"},
    {0x46, 0x14, 0, "application/vnd.wv.csp.cir"},
    {0x47, 0x14, 0, "application/vnd.oma.dd+xml"},
    {0x48, 0x14, 0, "application/vnd.oma.drm.message"},
    {0x49, 0x14, 0, "application/vnd.oma.drm.content"},
    {0x4A, 0x14, 0, "application/vnd.oma.drm.rights+xml"},
    {0x4B, 0x14, 0, "application/vnd.oma.drm.rights+wbxml"},
    // Registered beyond the WSP table (OMNA).
    {0x0201, 0x14, 0, "application/vnd.uplanet.cacheop-wbxml"},
    {0x0202, 0x14, 0, "application/vnd.uplanet.signal"},
    {0x0203, 0x14, 0, "application/vnd.uplanet.alert-wbxml"},
    {0x0204, 0x14, 0, "application/vnd.uplanet.list-wbxml"},
    {0x0205, 0x14, 0, "application/vnd.uplanet.listcmd-wbxml"},
    {0x0206, 0x14, 0, "application/vnd.uplanet.channel-wbxml"},
    {0x0207, 0x14, 0, "application/vnd.uplanet.provisioning-status-uri"},
    {0x0208, 0x14, 0, "x-wap.multipart/vnd.uplanet.header-set"},
    {0x0209, 0x14, 0, "application/vnd.uplanet.bearer-choice-wbxml"},
    {0x020A, 0x14, 0, "application/vnd.phonecom.mmc-wbxml"},
    {0x020B, 0x14, 0, "application/vnd.nokia.syncset+wbxml"},
    {0x020C, 0x14, 0, "image/x-up-wpng"},
};

/* IANA character sets with their MIBenum. */
const ZQ_HTTP_CharsetInfo kCharsets[] = {
    {0, 0, "*"},
    {1, 3, "us-ascii"},
    {2, 4, "iso-8859-1"},
    {3, 5, "iso-8859-2"},
    {4, 6, "iso-8859-3"},
    {5, 7, "iso-8859-4"},
    {6, 8, "iso-8859-5"},
    {7, 9, "iso-8859-6"},
    {8, 10, "iso-8859-7"},
    {9, 11, "iso-8859-8"},
    {10, 12, "iso-8859-9"},
    {11, 13, "iso-8859-10"},
    {12, 17, "shift_jis"},
    {13, 18, "euc-jp"},
    {14, 37, "iso-2022-kr"},
    {15, 38, "euc-kr"},
    {16, 39, "iso-2022-jp"},
    {17, 40, "iso-2022-jp-2"},
    {18, 81, "iso-8859-6-e"},
    {19, 82, "iso-8859-6-i"},
    {20, 84, "iso-8859-8-e"},
    {21, 85, "iso-8859-8-i"},
    {22, 104, "iso-2022-cn"},
    {23, 105, "iso-2022-cn-ext"},
    {24, 106, "utf-8"},
    {25, 109, "iso-8859-13"},
    {26, 110, "iso-8859-14"},
    {27, 111, "iso-8859-15"},
    {28, 112, "iso-8859-16"},
    {29, 113, "gbk"},
    {30, 114, "gb18030"},
    {31, 1000, "iso-10646-ucs-2"},
    {32, 1001, "iso-10646-ucs-4"},
    {33, 1012, "utf-7"},
    {34, 1013, "utf-16be"},
    {35, 1014, "utf-16le"},
    {36, 1015, "utf-16"},
    {37, 1017, "utf-32"},
    {38, 1018, "utf-32be"},
    {39, 1019, "utf-32le"},
    {40, 2004, "hp-roman8"},
    {41, 2009, "ibm850"},
    {42, 2010, "ibm852"},
    {43, 2011, "ibm437"},
    {44, 2025, "gb2312"},
    {45, 2026, "big5"},
    {46, 2027, "macintosh"},
    {47, 2084, "koi8-r"},
    {48, 2086, "ibm866"},
    {49, 2088, "koi8-u"},
    {50, 2101, "big5-hkscs"},
    {51, 2250, "windows-1250"},
    {52, 2251, "windows-1251"},
    {53, 2252, "windows-1252"},
    {54, 2253, "windows-1253"},
    {55, 2254, "windows-1254"},
    {56, 2255, "windows-1255"},
    {57, 2256, "windows-1256"},
    {58, 2257, "windows-1257"},
    {59, 2258, "windows-1258"},
    {60, 2259, "tis-620"},
};

/* The WSP language assignments whose numbers follow the ISO 639 order
 * without exception. */
const ZQ_HTTP_LanguageInfo kLanguages[] = {
    {0x00, "*", "*"},
    {0x01, "Afar", "aa"},
    {0x02, "Abkhazian", "ab"},
    {0x03, "Afrikaans", "af"},
    {0x04, "Amharic", "am"},
    {0x05, "Arabic", "ar"},
    {0x06, "Assamese", "as"},
    {0x07, "Aymara", "ay"},
    {0x08, "Azerbaijani", "az"},
    {0x09, "Bashkir", "ba"},
    {0x0A, "Byelorussian", "be"},
    {0x0B, "Bulgarian", "bg"},
    {0x0C, "Bihari", "bh"},
    {0x0D, "Bislama", "bi"},
    {0x0E, "Bengali", "bn"},
    {0x0F, "Tibetan", "bo"},
    {0x10, "Breton", "br"},
    {0x11, "Catalan", "ca"},
    {0x12, "Corsican", "co"},
    {0x13, "Czech", "cs"},
    {0x14, "Welsh", "cy"},
    {0x15, "Danish", "da"},
    {0x16, "German", "de"},
    {0x17, "Bhutani", "dz"},
    {0x18, "Greek", "el"},
    {0x19, "English", "en"},
    {0x1A, "Esperanto", "eo"},
    {0x1B, "Spanish", "es"},
    {0x1C, "Estonian", "et"},
    {0x1D, "Basque", "eu"},
    {0x1E, "Persian", "fa"},
    {0x1F, "Finnish", "fi"},
    {0x20, "Fiji", "fj"},
    {0x22, "French", "fr"},
    {0x24, "Irish", "ga"},
};

// The names are kept bare, without a prefix; the lookup by name cuts a prefix off before it
// compares.
const ZQ_HTTP_ApplicationIdInfo kApplicationIds[] = {
    {0x00, 0x12, "*"},          {0x01, 0x12, "push.sia"},   {0x02, 0x12, "wml.ua"},
    {0x03, 0x12, "wta.ua"},     {0x04, 0x12, "mms.ua"},     {0x05, 0x12, "push.syncml"},
    {0x06, 0x12, "loc.ua"},     {0x07, 0x12, "syncml.dm"},  {0x08, 0x12, "drm.ua"},
    {0x09, 0x12, "emn.ua"},     {0x0A, 0x12, "wv.ua"},
};

// One search for all tables: the array reference lets the compiler deduce N, so a new row is
// covered without a count to maintain, and nameOf picks the field to compare. On success *row
// points into the constant table, so the caller must not free it. On a failure *row is left as it
// was, so the caller has to test the result first.
template <typename Row, size_t N, typename Name>
ZQ_RS FindByName(const Row (&rows)[N], const char *name, Name nameOf, const Row **row)
{
    // Must come before strlen, which may not be given a null pointer.
    if (!name || !row)
        return ZQ_RSInvalidParameter;
    // The length is tested before any row, so an overlong name gives a result of its own and not
    // ZQ_RSNotFound.
    if (strlen(name) >= kNameBuffer)
        return ZQ_RSBufferOverflow;
    for (const Row &r : rows) {
        // Case is ignored but the whole text must match: "TEXT/HTML" finds text/html, while
        // "text/html; charset=utf-8" finds nothing. The caller has to cut off parameters and
        // surrounding spaces.
        if (strcasecmp(nameOf(r), name) == 0) {
            *row = &r;
            return ZQ_RSNoError;
        }
    }
    return ZQ_RSNotFound;
}

// The counterpart of FindByName for numbers, with the same rules for *row: a pointer into the
// constant table on success, untouched otherwise. The row's version plays no part, so a caller
// that talks to an older peer has to compare it itself.
template <typename Row, size_t N, typename Code>
ZQ_RS FindByCode(const Row (&rows)[N], int code, Code codeOf, const Row **row)
{
    if (!row)
        return ZQ_RSInvalidParameter;
    // The rows are searched and not indexed because the codes have gaps: parameter 0x05 is at
    // index 4, and content type 0x0201 follows directly on 0x4B.
    for (const Row &r : rows) {
        if (codeOf(r) == code) {
            *row = &r;
            return ZQ_RSNoError;
        }
    }
    return ZQ_RSNotFound;
}

} // namespace

extern "C" {

ZQ_RS ZQ_HTTP_ContentTypeFindByName(const char *name, const ZQ_HTTP_ContentTypeInfo **row)
{
    return FindByName(kContentTypes, name, [](const ZQ_HTTP_ContentTypeInfo &r) { return r.name; },
                      row);
}

// Codes from 0x4C to 0x0200 lie between the two blocks of the table and give ZQ_RSNotFound, as
// does anything above 0x020C.
ZQ_RS ZQ_HTTP_ContentTypeFindByCode(int code, const ZQ_HTTP_ContentTypeInfo **row)
{
    return FindByCode(kContentTypes, code, [](const ZQ_HTTP_ContentTypeInfo &r) { return r.code; },
                      row);
}

// Only the spelling in the table is known, apart from case: "UTF-8" is found, "utf8" is not, since
// no aliases are listed.
ZQ_RS ZQ_HTTP_CharsetFindByName(const char *name, const ZQ_HTTP_CharsetInfo **row)
{
    return FindByName(kCharsets, name, [](const ZQ_HTTP_CharsetInfo &r) { return r.name; }, row);
}

// Each row carries two numbers, such as 24 and 106 for utf-8. Only the id field is compared, so
// passing the other number may find a different row or none.
ZQ_RS ZQ_HTTP_CharsetFindById(int id, const ZQ_HTTP_CharsetInfo **row)
{
    return FindByCode(kCharsets, id, [](const ZQ_HTTP_CharsetInfo &r) { return r.id; }, row);
}

// Accepts the English name as well as the short code: "English" and "en" both lead to row 0x19.
// The name is matched whole, so "en-US" is not found.
ZQ_RS ZQ_HTTP_LanguageFindByName(const char *name, const ZQ_HTTP_LanguageInfo **row)
{
    ZQ_RS rs =
        FindByName(kLanguages, name, [](const ZQ_HTTP_LanguageInfo &r) { return r.name; }, row);
    // Only a name that was not found is worth a second pass. A hit is final, and a null or
    // overlong argument would fail in the same way again.
    if (rs != ZQ_RSNotFound)
        return rs;
    return FindByName(kLanguages, name, [](const ZQ_HTTP_LanguageInfo &r) { return r.mnemonic; },
                      row);
}

// The table has no rows for 0x21 and 0x23, and it ends at 0x24; those gaps and higher codes give
// ZQ_RSNotFound.
ZQ_RS ZQ_HTTP_LanguageFindByCode(int code, const ZQ_HTTP_LanguageInfo **row)
{
    return FindByCode(kLanguages, code, [](const ZQ_HTTP_LanguageInfo &r) { return r.code; }, row);
}

// For a name listed twice this returns the row with the lower code, which is also the one with the
// lower version: "Path" gives 0x0F (0x13), not 0x1D (0x14).
ZQ_RS ZQ_HTTP_ParamFindByName(const char *name, const ZQ_HTTP_ParamInfo **row)
{
    return FindByName(kParams, name, [](const ZQ_HTTP_ParamInfo &r) { return r.name; }, row);
}

// Codes are unique in the table, so this also reaches the second row of a repeated name, such as
// 0x17 for "Name".
ZQ_RS ZQ_HTTP_ParamFindByCode(int code, const ZQ_HTTP_ParamInfo **row)
{
    return FindByCode(kParams, code, [](const ZQ_HTTP_ParamInfo &r) { return r.code; }, row);
}

// Accepts a name with or without a prefix: "x-wap-application:mms.ua" and "mms.ua" both find 0x04.
// The prefix itself is not compared, so any text before the colon gives the same row.
ZQ_RS ZQ_HTTP_ApplicationIdFindByName(const char *name, const ZQ_HTTP_ApplicationIdInfo **row)
{
    // FindByName tests for null too, but strchr runs before it. A null row is left for FindByName
    // to refuse.
    if (!name)
        return ZQ_RSInvalidParameter;
    // The first colon counts: "a:b:wml.ua" is searched as "b:wml.ua" and not found. A text that
    // ends in its only colon leaves an empty name, which matches no row.
    const char *colon = strchr(name, ':');
    // The length limit applies to the part after the colon, so a long prefix does not use it up.
    return FindByName(kApplicationIds, colon ? colon + 1 : name,
                      [](const ZQ_HTTP_ApplicationIdInfo &r) { return r.name; }, row);
}

// The codes run from 0x00 to 0x0A without a gap; any other gives ZQ_RSNotFound.
ZQ_RS ZQ_HTTP_ApplicationIdFindByCode(int code, const ZQ_HTTP_ApplicationIdInfo **row)
{
    return FindByCode(kApplicationIds, code,
                      [](const ZQ_HTTP_ApplicationIdInfo &r) { return r.code; }, row);
}

} // extern "C"
