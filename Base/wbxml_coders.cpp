/* Value coders of the WBXML document types: WML variable references and
 * the SI dates. */
#include "zq_wbxml.h"

#include <cctype>
#include <cstring>
#include <ctime>
#include <strings.h>

namespace {

// Longest variable name that either form of reference may carry; WmlText answers a longer one with
// ZQ_RSBufferOverflow.
const uint32_t kNameMax = 63;
// The longest known conversion, "escape", has 6 letters, so a word of 7 passes this limit and then
// fails in Conversion as a syntax error.
const uint32_t kConversionMax = 7;
/* "$(" name ':' conversion ')' */
const uint32_t kReferenceMax = 2 + kNameMax + 1 + kConversionMax + 1;

bool NameChar(char c)
{
    // Without the cast a char above 127 could reach isalnum as a negative number, for which its
    // behaviour is undefined.
    return isalnum((unsigned char)c) || c == '_';
}

/* The extension token of a conversion: escape, unesc, noesc or their
 * initials. */
bool Conversion(const char *conv, uint32_t len, unsigned char *ext)
{
    static const struct {
        const char *name;
        unsigned char ext;
    } kConversions[] = {{"escape", ZQ_WBXML_EXT_T_0}, {"e", ZQ_WBXML_EXT_T_0},
                        {"unesc", ZQ_WBXML_EXT_T_1},  {"u", ZQ_WBXML_EXT_T_1},
                        {"noesc", ZQ_WBXML_EXT_T_2},  {"n", ZQ_WBXML_EXT_T_2}};
    for (const auto &c : kConversions) {
        // conv is not 0-terminated, so the lengths are compared first: "esc" does not pass as
        // "escape", and the empty conversion of "$(x:)" matches nothing.
        if (strlen(c.name) == len && strncasecmp(c.name, conv, len) == 0) {
            *ext = c.ext;
            return true;
        }
    }
    return false;
}

ZQ_RS Syntax(ZQ_WBXML_EncodeState *s)
{
    return ZQ_WBXML_ErrorReport(s, ZQ_RSSyntaxError, "invalid variable syntax");
}

// Writes one variable as the extension token followed by a string table reference to its name. The
// inline string is closed first, since the token octet would otherwise be read as one of its
// characters.
ZQ_RS Reference(ZQ_WBXML_EncodeState *s, unsigned char ext, uint32_t len, const char *name)
{
    ZQ_RS rs = ZQ_WBXML_EncInlineClose(s);
    if (rs == ZQ_RSNoError)
        rs = ZQ_WBXML_EncBytes(s, 1, &ext);
    return rs == ZQ_RSNoError ? ZQ_WBXML_EncTableRef(s, len, name) : rs;
}

/* Text with variable references; a reference cut by the end of a
 * non-final piece stays unconsumed. */
ZQ_RS WmlText(ZQ_WBXML_EncodeState *s, uint32_t len, const char *text, bool final,
              unsigned char defaultExt, uint32_t *used)
{
    // i counts the consumed octets and moves only past a whole run, "$$" or reference. A break
    // therefore leaves it on the '$' that has to come again with the next piece. The early error
    // returns leave *used unset.
    uint32_t i = 0;
    ZQ_RS rs = ZQ_RSNoError;
    while (rs == ZQ_RSNoError && i < len) {
        const char *dollar = (const char *)memchr(text + i, '$', len - i);
        uint32_t j = dollar ? (uint32_t)(dollar - text) : len;
        // Plain text up to the next '$' goes out as it is: "ab$x" writes "ab" and comes round
        // again with i = 2.
        if (j > i) {
            rs = ZQ_WBXML_EncInline(s, j - i, text + i);
            i = j;
            continue;
        }
        // The character after '$' decides between "$$", "$(" and a bare name, so a '$' at the very
        // end can't be judged yet.
        if (i + 1 >= len) {
            if (!final)
                break;
            return Syntax(s);
        }
        if (text[i + 1] == '$') {
            rs = ZQ_WBXML_EncInline(s, 1, "$");
            i += 2;
            continue;
        }
        unsigned char ext = defaultExt;
        const char *name;
        uint32_t nameLen;
        if (text[i + 1] == '(') {
            const char *close = (const char *)memchr(text + i + 2, ')', len - i - 2);
            if (!close) {
                // The longest valid reference takes 2 + 63 + 1 + 7 + 1 = 74 octets. Beyond that no
                // ')' can make it valid, so it fails here instead of being held back for ever
                // longer pieces.
                if (len - i > kReferenceMax)
                    return ZQ_WBXML_ErrorReport(s, ZQ_RSBufferOverflow, "variable name too long");
                if (!final)
                    break;
                return Syntax(s);
            }
            name = text + i + 2;
            uint32_t inner = (uint32_t)(close - name);
            const char *colon = (const char *)memchr(name, ':', inner);
            nameLen = colon ? (uint32_t)(colon - name) : inner;
            if (nameLen > kNameMax)
                return ZQ_WBXML_ErrorReport(s, ZQ_RSBufferOverflow, "variable name too long");
            if (colon) {
                // For "$(url:e)" inner is 5 and nameLen 3, which leaves 5 - 3 - 1 = 1 for the
                // conversion.
                uint32_t convLen = inner - nameLen - 1;
                if (convLen > kConversionMax)
                    return ZQ_WBXML_ErrorReport(s, ZQ_RSBufferOverflow, "invalid variable");
                if (!Conversion(colon + 1, convLen, &ext))
                    return Syntax(s);
            }
            i = (uint32_t)(close - text) + 1;
        } else {
            name = text + i + 1;
            nameLen = 0;
            // A bare name ends at the first character that can't belong to it: "$ab-c" refers to
            // "ab" and "-c" follows as plain text.
            while (i + 1 + nameLen < len && NameChar(name[nameLen]))
                ++nameLen;
            if (nameLen > kNameMax)
                return ZQ_WBXML_ErrorReport(s, ZQ_RSBufferOverflow, "variable name too long");
            // A name that touches the end of a non-final piece may go on in the next one. The
            // length check stands before this, so an overlong name fails rather than waits.
            if (!final && i + 1 + nameLen == len)
                break;
            i += 1 + nameLen;
        }
        // Catches "$()", "$(:e)" and a '$' before a character that starts no name.
        if (nameLen == 0)
            return Syntax(s);
        // Needed for the form in parentheses, whose name was only cut out between the marks so
        // far.
        for (uint32_t k = 0; k < nameLen; k++) {
            if (!NameChar(name[k]))
                return Syntax(s);
        }
        rs = Reference(s, ext, nameLen, name);
    }
    *used = i;
    return rs;
}

/* Whether year, month, day, hour, minute and second name a time that
 * exists: a day the month has, hours to 23, minutes and seconds to 59
 * (timegm moves any other onto a neighbouring time). */
bool RealTime(const int v[6])
{
    struct tm t = {};
    t.tm_year = v[0] - 1900;
    t.tm_mon = v[1] - 1;
    t.tm_mday = v[2];
    t.tm_hour = v[3];
    t.tm_min = v[4];
    t.tm_sec = v[5];
    // timegm normalises t in place and only that effect is used: 30 February 2023 becomes 2 March,
    // so month and day no longer match.
    timegm(&t);
    return t.tm_year == v[0] - 1900 && t.tm_mon == v[1] - 1 && t.tm_mday == v[2] && t.tm_hour == v[3] &&
           t.tm_min == v[4] && t.tm_sec == v[5];
}

} // namespace

extern "C" {

ZQ_RS ZQ_WML_EncContent(ZQ_WBXML_EncodeState *s, uint32_t len, const char *text, int final,
                        uint32_t *used)
{
    ZQ_RS rs = WmlText(s, len, text, final != 0, ZQ_WBXML_EXT_T_2, used);
    // The inline string stays open after a non-final piece and is closed only once the content
    // ends.
    if (rs == ZQ_RSNoError && final)
        rs = ZQ_WBXML_EncInlineClose(s);
    return rs;
}

ZQ_RS ZQ_WML_EncValue(ZQ_WBXML_EncodeState *s, uint32_t len, const char *value)
{
    /* The attributes of type %HREF (WML 1.3 DTD) escape by default. */
    const char *name = ZQ_WBXML_AttributeName(s);
    // The prefix "on" takes in onpick, ontimer and the onenter attributes. A conversion written in
    // the reference itself still overrides this default.
    bool address = strcmp(name, "href") == 0 || strcmp(name, "src") == 0 ||
                   strncmp(name, "on", 2) == 0;
    uint32_t used = 0;
    ZQ_RS rs = WmlText(s, len, value, true, address ? ZQ_WBXML_EXT_T_0 : ZQ_WBXML_EXT_T_2, &used);
    return rs == ZQ_RSNoError ? ZQ_WBXML_EncInlineClose(s) : rs;
}

ZQ_RS ZQ_WAPPush_DateEncoder(ZQ_WBXML_EncodeState *s, uint32_t len, const char *value)
{
    // A 'd' stands for one digit; the other characters must match exactly, including the capitals
    // T and Z.
    static const char kPattern[] = "dddd-dd-ddTdd:dd:ddZ";
    if (len != sizeof(kPattern) - 1)
        return ZQ_RSSyntaxError;
    unsigned char octets[7] = {0};
    /* Year, month, day, hour, minute, second. */
    int fields[6] = {0};
    uint32_t digits = 0;
    for (uint32_t i = 0; i < len; i++) {
        if (kPattern[i] == 'd') {
            if (!isdigit((unsigned char)value[i]))
                return ZQ_RSSyntaxError;
            unsigned char d = (unsigned char)(value[i] - '0');
            // Two digits share an octet, the first in the high half: "2024-05-01T10:30:00Z" gives
            // 20 24 05 01 10 30 00.
            octets[digits / 2] |= (digits % 2) ? d : (unsigned char)(d << 4);
            // Digits 0 to 3 build the year; after them each pair has its own field, so digits 4
            // and 5 go to field 1 and digits 12 and 13 to field 5.
            int &field = fields[digits < 4 ? 0 : digits / 2 - 1];
            field = field * 10 + d;
            ++digits;
        } else if (value[i] != kPattern[i]) {
            return ZQ_RSSyntaxError;
        }
    }
    /* Day 00 or month 00 would also leave fewer octets than a reader
     * takes for a date. */
    if (!RealTime(fields))
        return ZQ_RSSyntaxError;
    uint32_t n = 7;
    // Trailing zero octets are left out, so a time of 10:30:00 takes 6 octets and midnight 4. The
    // day is at least 1 after RealTime, so n can't fall below 4.
    while (n && octets[n - 1] == 0)
        --n;
    unsigned char opaque = ZQ_WBXML_OPAQUE;
    ZQ_RS rs = ZQ_WBXML_EncBytes(s, 1, &opaque);
    if (rs == ZQ_RSNoError)
        rs = ZQ_WBXML_EncUInt32(s, n);
    return rs == ZQ_RSNoError ? ZQ_WBXML_EncBytes(s, n, octets) : rs;
}

} // extern "C"
