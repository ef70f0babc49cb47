/* WSP header encoder and connectionless Push PDU head. */
#include "http_tables.h"
#include "zq_timeparse.h"
#include "zq_wsp.h"

#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <strings.h>

namespace {

/* Room for one value with its parameters, and for the headers of a push. */
const uint32_t kScratch = 256;

// Only blank and tab count; a line break stays part of the value.
bool IsSpace(char c)
{
    return c == ' ' || c == '\t';
}

// Narrows the view from both ends without touching the text: " a " with length 3 becomes "a" with
// length 1. A value of blanks only ends with length 0, which the callers still pass on.
void Trim(uint32_t *len, const char **value)
{
    while (*len && IsSpace(**value)) {
        ++*value;
        --*len;
    }
    while (*len && IsSpace((*value)[*len - 1]))
        --*len;
}

/* A decimal number of 1 to 10 digits that fits 32 bits. */
bool Decimal(uint32_t len, const char *value, uint32_t *number)
{
    // Ten digits stay below 10^10, so the 64-bit sum can't overflow. Leading zeros count towards
    // the limit.
    if (len == 0 || len > 10)
        return false;
    uint64_t n = 0;
    for (uint32_t i = 0; i < len; i++) {
        if (!isdigit((unsigned char)value[i]))
            return false;
        n = n * 10 + (uint32_t)(value[i] - '0');
    }
    // Ten digits can still exceed 32 bits: 4294967295 is accepted and 4294967296 is not. number is
    // left alone on failure.
    if (n > 0xFFFFFFFFu)
        return false;
    *number = (uint32_t)n;
    return true;
}

/* The value as a 0-terminated text for the table lookups; names of 64
 * characters or more are too long for any table. */
bool Name(uint32_t len, const char *value, char (&out)[64])
{
    if (len >= sizeof(out))
        return false;
    memcpy(out, value, len);
    out[len] = 0;
    return true;
}

// Writes all of the bytes or none, and moves out and outLeft together so that they keep describing
// the free rest of the buffer. Parts written by earlier calls remain when a later one fails.
ZQ_RS Put(ZQ_HTTP_EncodeState *state, uint32_t len, const void *bytes)
{
    if (state->outLeft < len)
        return ZQ_RSBufferOverflow;
    memcpy(state->out, bytes, len);
    state->out += len;
    state->outLeft -= len;
    return ZQ_RSNoError;
}

ZQ_RS PutOctet(ZQ_HTTP_EncodeState *state, unsigned char octet)
{
    return Put(state, 1, &octet);
}

// The place in names decides the octet, 0x80 for the first, so the order of these lists is part of
// the coding. A value not listed goes out as text.
ZQ_RS Tokens(ZQ_HTTP_EncodeState *state, uint32_t len, const char *value,
             std::initializer_list<const char *> names)
{
    return ZQ_HTTP_EncToken(state, len, value, (uint32_t)names.size(), names.begin(), 1);
}

/* A lookup hit as an Integer; a miss as a Text-string when text is
 * allowed; any other lookup error as it is. */
template <typename Lookup>
ZQ_RS CodeOrText(ZQ_HTTP_EncodeState *state, uint32_t len, const char *value, bool textAllowed,
                 Lookup lookup)
{
    char name[64];
    // A name too long for the copy can't be in a table either, so it counts as a miss: text where
    // that is allowed, an error otherwise.
    if (!Name(len, value, name))
        return textAllowed ? ZQ_HTTP_EncString(state, len, value) : ZQ_RSBufferOverflow;
    uint32_t code = 0;
    ZQ_RS rs = lookup(name, &code);
    if (rs == ZQ_RSNoError)
        return ZQ_HTTP_EncInt(state, code);
    if (rs == ZQ_RSNotFound && textAllowed)
        return ZQ_HTTP_EncString(state, len, value);
    return rs;
}

/* The wildcard "*" of the Accept headers as its short octet, any other
 * value through encode(state, len, value). */
template <typename Encode>
ZQ_RS AnyOr(ZQ_HTTP_EncodeState *state, uint32_t len, const char *value, Encode encode)
{
    // Parameters are split off before the coder is called, so the value of "*;q=0.5" still arrives
    // here as a lone "*".
    if (len == 1 && value[0] == '*')
        return PutOctet(state, 0x80);
    return encode(state, len, value);
}

// Brings the table search into the (name, code) form that CodeOrText calls; LanguageCode and
// ApplicationCode do the same for their tables.
ZQ_RS CharsetCode(const char *name, uint32_t *code)
{
    const ZQ_HTTP_CharsetInfo *row;
    ZQ_RS rs = ZQ_HTTP_CharsetFindByName(name, &row);
    if (rs == ZQ_RSNoError)
        *code = row->code;
    return rs;
}

ZQ_RS LanguageCode(const char *name, uint32_t *code)
{
    const ZQ_HTTP_LanguageInfo *row;
    ZQ_RS rs = ZQ_HTTP_LanguageFindByName(name, &row);
    if (rs == ZQ_RSNoError)
        *code = row->code;
    return rs;
}

ZQ_RS ApplicationCode(const char *name, uint32_t *code)
{
    const ZQ_HTTP_ApplicationIdInfo *row;
    ZQ_RS rs = ZQ_HTTP_ApplicationIdFindByName(name, &row);
    if (rs == ZQ_RSNoError)
        *code = row->code;
    return rs;
}

ZQ_RS ContentTypeCode(const char *name, uint32_t *code, bool wildcardAllowed)
{
    const ZQ_HTTP_ContentTypeInfo *row;
    ZQ_RS rs = ZQ_HTTP_ContentTypeFindByName(name, &row);
    if (rs != ZQ_RSNoError)
        return rs;
    // This is deliberately not ZQ_RSNotFound: CodeOrText would turn a miss into text, whereas this
    // error goes through to the caller.
    if (row->wildcard && !wildcardAllowed)
        return ZQ_RSInvalidPDU;
    *code = row->code;
    return ZQ_RSNoError;
}

/* One header field per value, or per ','-separated element of a list
 * header. */
ZQ_RS EncodeField(ZQ_HTTP_EncodeState *state, const ZQ_HTTP_HeaderInfo &row, const char *value)
{
    // Checked before the field code is written, so a header without a coder leaves no output.
    if (!row.encoder)
        return ZQ_RSUnsupportedPDU;
    const char *p = value;
    const char *end = value + strlen(value);
    while (true) {
        // In a list header "a, b" becomes two complete fields, each with the header code in front.
        // An empty value still gives one field with an empty element.
        const char *stop = row.isList ? (const char *)memchr(p, ',', end - p) : nullptr;
        if (!stop)
            stop = end;
        uint32_t len = (uint32_t)(stop - p);
        const char *element = p;
        Trim(&len, &element);
        ZQ_RS rs = ZQ_HTTP_EncInt(state, row.code);
        if (rs == ZQ_RSNoError)
            rs = ZQ_HTTP_EncodeValueWithParams(state, row.encoder, len, element);
        if (rs != ZQ_RSNoError)
            return rs;
        // After a trailing comma p equals end, the search covers no octets, and one last field
        // with an empty element is written before the loop ends here.
        if (stop == end)
            return ZQ_RSNoError;
        p = stop + 1;
    }
}

// Fields go out in the order of their ids, not in the order the caller set them. The id also
// indexes httpHeaderInfo, so that table has to follow the same numbering. Ids start at 0, so a
// skip of -1 leaves none out.
ZQ_RS EncodeFields(ZQ_HTTP_EncodeState *state, const ZQ_HTTP_Headers *hdrs, int skip)
{
    for (int id = 0; id < ZQ_HTTP_HEADER_COUNT; id++) {
        if (id == skip || !hdrs->hdr[id])
            continue;
        ZQ_RS rs = EncodeField(state, httpHeaderInfo[id], hdrs->hdr[id]);
        if (rs != ZQ_RSNoError)
            return rs;
    }
    return ZQ_RSNoError;
}

struct ErrorSlot {
    // Set by ZQ_HTTP_ErrorText and handed back by ZQ_HTTP_ErrorSet; a reset does not clear it.
    ZQ_RS rs = ZQ_RSNoError;
    // Holds the message of ZQ_HTTP_ErrorText with its arguments already filled in, not the
    // pattern.
    char format[256] = {0};
    char text[256] = {0};
    // Tells whether text holds an error; ZQ_HTTP_Error goes by this flag and not by the text being
    // empty.
    bool set = false;
};
// One slot for the whole program, not one per thread or per encode state.
ErrorSlot errorSlot;

} // namespace

extern "C" {

/* ---- Primitives ---- */

ZQ_RS ZQ_HTTP_EncInt(ZQ_HTTP_EncodeState *state, uint32_t value)
{
    // Short-integer: one octet with the high bit set, so 5 becomes 0x85.
    if (value < 128)
        return PutOctet(state, (unsigned char)(value | 0x80));
    unsigned char octets[5];
    uint32_t n = 0;
    // Counts the octets the number needs, at least one since value is 128 or more here. 300 is
    // 0x012C and gives 02 01 2C: the count, then the high octet first.
    for (uint32_t v = value; v; v >>= 8)
        ++n;
    octets[0] = (unsigned char)n;
    for (uint32_t i = 0; i < n; i++)
        octets[n - i] = (unsigned char)(value >> (8 * i));
    return Put(state, n + 1, octets);
}

ZQ_RS ZQ_HTTP_EncString(ZQ_HTTP_EncodeState *state, uint32_t len, const char *text)
{
    ZQ_RS rs = ZQ_RSNoError;
    // A quoted text keeps only its opening quote, so "abc" in quotes goes out as the quote, abc
    // and the final 0.
    if (len >= 2 && text[0] == '"' && text[len - 1] == '"') {
        rs = PutOctet(state, '"');
        ++text;
        len -= 2;
    } else if (len == 0) {
        // An empty text gets a quote so that it is not a lone 0, the octet ZQ_HTTP_EncodeNoValue
        // writes.
        rs = PutOctet(state, '"');
    } else if ((unsigned char)text[0] & 0x80) {
        // A first octet of 128 or more would be read as a Short-integer; the octet 127 in front
        // marks it as text.
        rs = PutOctet(state, 127);
    }
    if (rs == ZQ_RSNoError)
        rs = Put(state, len, text);
    if (rs == ZQ_RSNoError)
        rs = PutOctet(state, 0);
    return rs;
}

ZQ_RS ZQ_HTTP_EncVarInt(ZQ_HTTP_EncodeState *state, uint32_t value)
{
    unsigned char octets[5];
    uint32_t n = 0;
    // Fills the array from its end, seven bits at a time, with the high bit set on all octets but
    // the last: 300 gives 0x82 0x2C. The loop runs at least once, so 0 still gets an octet, and
    // five octets are enough for 32 bits.
    do {
        octets[4 - n] = (unsigned char)((value & 0x7F) | (n ? 0x80 : 0));
        value >>= 7;
        ++n;
    } while (value);
    return Put(state, n, octets + 5 - n);
}

ZQ_RS ZQ_HTTP_EncToken(ZQ_HTTP_EncodeState *state, uint32_t len, const char *value,
                       uint32_t count, const char *const *names, int textAllowed)
{
    for (uint32_t i = 0; i < count; i++) {
        // The length is compared first because value is not 0-terminated and a name must not match
        // by its beginning alone.
        if (strlen(names[i]) == len && strncasecmp(names[i], value, len) == 0)
            return PutOctet(state, (unsigned char)(0x80 + i));
    }
    return textAllowed ? ZQ_HTTP_EncString(state, len, value) : ZQ_RSInvalidPDU;
}

/* ---- Value encoders ---- */

ZQ_RS ZQ_HTTP_EncodeAccept(ZQ_HTTP_EncodeState *state, uint32_t len, const char *value)
{
    return CodeOrText(state, len, value, true,
                      [](const char *n, uint32_t *c) { return ContentTypeCode(n, c, true); });
}

// Unlike in Accept, a wildcard type is refused with ZQ_RSInvalidPDU here; a type missing from the
// table is still written as text.
ZQ_RS ZQ_HTTP_EncodeContentType(ZQ_HTTP_EncodeState *state, uint32_t len, const char *value)
{
    return CodeOrText(state, len, value, true,
                      [](const char *n, uint32_t *c) { return ContentTypeCode(n, c, false); });
}

ZQ_RS ZQ_HTTP_EncodeAcceptCharset(ZQ_HTTP_EncodeState *state, uint32_t len, const char *value)
{
    return AnyOr(state, len, value, [](ZQ_HTTP_EncodeState *st, uint32_t n, const char *v) {
        return CodeOrText(st, n, v, true, CharsetCode);
    });
}

// Has no text form: a charset not in the table fails with the error of the lookup.
ZQ_RS ZQ_HTTP_EncodeKnownCharset(ZQ_HTTP_EncodeState *state, uint32_t len, const char *value)
{
    return CodeOrText(state, len, value, false, CharsetCode);
}

ZQ_RS ZQ_HTTP_EncodeAcceptLanguage(ZQ_HTTP_EncodeState *state, uint32_t len, const char *value)
{
    return AnyOr(state, len, value, [](ZQ_HTTP_EncodeState *st, uint32_t n, const char *v) {
        return CodeOrText(st, n, v, true, LanguageCode);
    });
}

// Gives "*" no octet of its own, in contrast to ZQ_HTTP_EncodeAcceptLanguage.
ZQ_RS ZQ_HTTP_EncodeLanguage(ZQ_HTTP_EncodeState *state, uint32_t len, const char *value)
{
    return CodeOrText(state, len, value, true, LanguageCode);
}

// A decimal number is taken as the code itself, so "4" becomes 0x84 without a table lookup. Names
// have to be in the table, as there is no text form.
ZQ_RS ZQ_HTTP_EncodeApplicationId(ZQ_HTTP_EncodeState *state, uint32_t len, const char *value)
{
    uint32_t number;
    if (Decimal(len, value, &number))
        return ZQ_HTTP_EncInt(state, number);
    return CodeOrText(state, len, value, false, ApplicationCode);
}

ZQ_RS ZQ_HTTP_EncodeAcceptAppl(ZQ_HTTP_EncodeState *state, uint32_t len, const char *value)
{
    return AnyOr(state, len, value, ZQ_HTTP_EncodeApplicationId);
}

// Differs from ZQ_HTTP_EncodeApplicationId in two ways: digits are not read as a code but looked
// up like a name, and a miss is written as text.
ZQ_RS ZQ_HTTP_EncodeXWapApplicationId(ZQ_HTTP_EncodeState *state, uint32_t len, const char *value)
{
    return CodeOrText(state, len, value, true, ApplicationCode);
}

ZQ_RS ZQ_HTTP_EncodeAcceptEncoding(ZQ_HTTP_EncodeState *state, uint32_t len, const char *value)
{
    return Tokens(state, len, value, {"Gzip", "Compress", "Deflate", "*"});
}

// The same codes as for Accept-Encoding but without "*", which would go out as text here.
ZQ_RS ZQ_HTTP_EncodeEncoding(ZQ_HTTP_EncodeState *state, uint32_t len, const char *value)
{
    return Tokens(state, len, value, {"Gzip", "Compress", "Deflate"});
}

ZQ_RS ZQ_HTTP_EncodeTransferEncoding(ZQ_HTTP_EncodeState *state, uint32_t len, const char *value)
{
    return Tokens(state, len, value, {"Chunked"});
}

ZQ_RS ZQ_HTTP_EncodeAcceptRanges(ZQ_HTTP_EncodeState *state, uint32_t len, const char *value)
{
    return Tokens(state, len, value, {"None", "Bytes"});
}

ZQ_RS ZQ_HTTP_EncodeConnection(ZQ_HTTP_EncodeState *state, uint32_t len, const char *value)
{
    return Tokens(state, len, value, {"Close"});
}

ZQ_RS ZQ_HTTP_EncodeXWapSecurity(ZQ_HTTP_EncodeState *state, uint32_t len, const char *value)
{
    return Tokens(state, len, value, {"Close-subordinate"});
}

ZQ_RS ZQ_HTTP_EncodeKnownMethod(ZQ_HTTP_EncodeState *state, uint32_t len, const char *value)
{
    const ZQ_HTTP_MethodInfo *row;
    ZQ_RS rs = ZQ_HTTP_MethodFindByName(len, value, &row);
    // The table code is written as the complete octet; no high bit is added as ZQ_HTTP_EncInt
    // would do.
    return rs == ZQ_RSNoError ? PutOctet(state, row->code) : rs;
}

ZQ_RS ZQ_HTTP_EncodeFieldName(ZQ_HTTP_EncodeState *state, uint32_t len, const char *value)
{
    const ZQ_HTTP_HeaderInfo *row;
    ZQ_RS rs = ZQ_HTTP_HeaderFindByName(len, value, &row);
    if (rs == ZQ_RSNoError)
        return ZQ_HTTP_EncInt(state, row->code);
    // A name too long for the search is treated like an unknown one, since both can be sent as
    // text.
    if (rs == ZQ_RSNotFound || rs == ZQ_RSBufferOverflow)
        return ZQ_HTTP_EncString(state, len, value);
    return rs;
}

/* Date-value (WAP-230 8.4.2.3): the seconds since 1970-01-01 00:00:00 UTC
 * always as a Long-integer (Short-length, then the octets of the number,
 * high first, at least one), also for the small numbers of the first two
 * minutes; a date before 1970 has no coding. */
ZQ_RS ZQ_HTTP_EncodeDate(ZQ_HTTP_EncodeState *state, uint32_t len, const char *value)
{
    int64_t secs = 0;
    ZQ_RS rs = ZQ_Time_Parse64((int)len, value, &secs);
    if (rs != ZQ_RSNoError)
        return rs;
    if (secs < 0)
        return ZQ_RSInvalidPDU;
    unsigned char octets[9];
    // Starts at 1 so that second 0 still gets an octet: 01 00. The limit of 8 keeps the shift
    // below 64 bits, beyond which it is undefined.
    uint32_t n = 1;
    while (n < 8 && ((uint64_t)secs >> (8 * n)) != 0)
        ++n;
    octets[0] = (unsigned char)n;
    for (uint32_t i = 0; i < n; i++)
        octets[n - i] = (unsigned char)((uint64_t)secs >> (8 * i));
    return Put(state, n + 1, octets);
}

ZQ_RS ZQ_HTTP_EncodeInteger(ZQ_HTTP_EncodeState *state, uint32_t len, const char *value)
{
    uint32_t number;
    if (!Decimal(len, value, &number))
        return ZQ_RSInvalidPDU;
    return ZQ_HTTP_EncInt(state, number);
}

ZQ_RS ZQ_HTTP_EncodeShortInteger(ZQ_HTTP_EncodeState *state, uint32_t len, const char *value)
{
    uint32_t number;
    // number is read only after Decimal has set it; the order of the two tests matters.
    if (!Decimal(len, value, &number) || number >= 128)
        return ZQ_RSInvalidPDU;
    return PutOctet(state, (unsigned char)(0x80 | number));
}

// Only the leading digits are sent, reduced to their last two: "110 ..." gives 10, written as
// 0x8A. The rest of the value is dropped, and a value without leading digits is refused.
ZQ_RS ZQ_HTTP_EncodeWarning(ZQ_HTTP_EncodeState *state, uint32_t len, const char *value)
{
    uint32_t digits = 0;
    while (digits < len && isdigit((unsigned char)value[digits]))
        ++digits;
    uint32_t code;
    if (!Decimal(digits, value, &code))
        return ZQ_RSInvalidPDU;
    return ZQ_HTTP_EncInt(state, code % 100);
}

// Packs the major number into the bits above the low four and the minor into those four, with 15
// for no minor: "1.1" becomes 0x91 and "1" becomes 0x9F.
ZQ_RS ZQ_HTTP_EncodeVersion(ZQ_HTTP_EncodeState *state, uint32_t len, const char *value)
{
    if (len == 1 && value[0] >= '0' && value[0] <= '6')
        return PutOctet(state, (unsigned char)(0x80 + (value[0] - '0') * 16 + 15));
    // A minor number has one or two digits and reaches 14, as 15 is taken. "1.15" or "10.1" falls
    // through to the text form.
    if ((len == 3 || len == 4) && value[0] >= '0' && value[0] <= '6' && value[1] == '.') {
        uint32_t minor;
        if (Decimal(len - 2, value + 2, &minor) && minor <= 14)
            return PutOctet(state, (unsigned char)(0x80 + (value[0] - '0') * 16 + minor));
    }
    return ZQ_HTTP_EncString(state, len, value);
}

ZQ_RS ZQ_HTTP_EncodeQ(ZQ_HTTP_EncodeState *state, uint32_t len, const char *value)
{
    if (len < 3 || value[0] != '0' || value[1] != '.')
        return ZQ_RSSyntaxError;
    uint32_t digits = len - 2, d;
    if (!Decimal(digits, value + 2, &d))
        return ZQ_RSSyntaxError;
    // Four to ten digits make a proper number that has no coding, hence the different error.
    if (digits > 3)
        return ZQ_RSInvalidPDU;
    // One or two digits count in hundredths plus 1, three in thousandths plus 100: "0.5" gives 51,
    // the same as "0.50", and "0.333" gives 433.
    uint32_t q = digits == 1 ? d * 10 + 1 : digits == 2 ? d + 1 : d + 100;
    return ZQ_HTTP_EncVarInt(state, q);
}

ZQ_RS ZQ_HTTP_EncodeNoValue(ZQ_HTTP_EncodeState *state, uint32_t, const char *)
{
    return PutOctet(state, 0);
}

ZQ_RS ZQ_HTTP_EncodeText(ZQ_HTTP_EncodeState *state, uint32_t len, const char *value)
{
    return ZQ_HTTP_EncString(state, len, value);
}

ZQ_RS ZQ_HTTP_EncodeUri(ZQ_HTTP_EncodeState *state, uint32_t len, const char *value)
{
    return ZQ_HTTP_EncString(state, len, value);
}

// Defines coders that exist as functions but refuse any value. EncodeField has written the header
// code by the time one is called, so the output then ends with a field without a value.
#define UNSUPPORTED(name)                                                   \
    ZQ_RS name(ZQ_HTTP_EncodeState *, uint32_t, const char *)               \
    {                                                                       \
        return ZQ_RSUnsupportedPDU;                                         \
    }
UNSUPPORTED(ZQ_HTTP_EncodeAny)
UNSUPPORTED(ZQ_HTTP_EncodeCacheControl)
UNSUPPORTED(ZQ_HTTP_EncodeChallenge)
UNSUPPORTED(ZQ_HTTP_EncodeCookie)
UNSUPPORTED(ZQ_HTTP_EncodeSetCookie)
UNSUPPORTED(ZQ_HTTP_EncodeCredentials)
UNSUPPORTED(ZQ_HTTP_EncodeDisposition)
UNSUPPORTED(ZQ_HTTP_EncodeExpect)
UNSUPPORTED(ZQ_HTTP_EncodeIfRange)
UNSUPPORTED(ZQ_HTTP_EncodeMd5)
UNSUPPORTED(ZQ_HTTP_EncodePragma)
UNSUPPORTED(ZQ_HTTP_EncodeProfileWarning)
UNSUPPORTED(ZQ_HTTP_EncodeProfileDiff)
UNSUPPORTED(ZQ_HTTP_EncodeRange)
UNSUPPORTED(ZQ_HTTP_EncodeTE)
#undef UNSUPPORTED

/* ---- Values with parameters, headers, push ---- */

ZQ_RS ZQ_HTTP_EncodeValueWithParams(ZQ_HTTP_EncodeState *state, ZQ_HTTP_ValueCoder encoder,
                                    uint32_t len, const char *value)
{
    const char *semi = (const char *)memchr(value, ';', len);
    uint32_t valueLen = semi ? (uint32_t)(semi - value) : len;
    const char *v = value;
    Trim(&valueLen, &v);
    // Without parameters the coder writes straight to the output, with no length in front.
    if (!semi)
        return encoder(state, valueLen, v);

    // The length goes before the value, so value and parameters are first coded here. Together
    // they are limited to kScratch octets, however much room state has.
    unsigned char scratch[kScratch];
    ZQ_HTTP_EncodeState inner = {state->version, state->strict, kScratch, scratch};
    ZQ_RS rs = encoder(&inner, valueLen, v);
    const char *end = value + len;
    const char *p = semi + 1;
    // The comparison includes end, so a ';' at the end of the value leads to one more round with
    // an empty parameter name. After the last parameter p lies past end and the loop stops.
    while (rs == ZQ_RSNoError && p <= end) {
        const char *stop = (const char *)memchr(p, ';', end - p);
        if (!stop)
            stop = end;
        const char *eq = (const char *)memchr(p, '=', stop - p);
        uint32_t nameLen = (uint32_t)((eq ? eq : stop) - p);
        const char *name = p;
        Trim(&nameLen, &name);
        // A parameter without '=' keeps its name and passes an empty argument to its coder.
        uint32_t argLen = eq ? (uint32_t)(stop - eq - 1) : 0;
        const char *arg = eq ? eq + 1 : stop;
        Trim(&argLen, &arg);
        if (eq && memchr(arg, '=', argLen))
            return ZQ_RSSyntaxError;
        char lookup[64];
        const ZQ_HTTP_ParamInfo *row = nullptr;
        if (!Name(nameLen, name, lookup))
            return ZQ_RSBufferOverflow;
        // There is no text form for parameters: a name the table lacks ends the whole value with
        // the error of the lookup.
        rs = ZQ_HTTP_ParamFindByName(lookup, &row);
        if (rs == ZQ_RSNoError)
            rs = ZQ_HTTP_EncInt(&inner, row->code);
        if (rs == ZQ_RSNoError)
            rs = row->encoder(&inner, argLen, arg);
        p = stop + 1;
    }
    if (rs != ZQ_RSNoError)
        return rs;
    uint32_t used = kScratch - inner.outLeft;
    // Up to 30 the length is a single octet. From 31 on, the octet 31 announces a length of
    // variable size, so 40 octets are preceded by 0x1F 0x28.
    if (used <= 30)
        rs = PutOctet(state, (unsigned char)used);
    else if ((rs = PutOctet(state, 31)) == ZQ_RSNoError)
        rs = ZQ_HTTP_EncVarInt(state, used);
    return rs == ZQ_RSNoError ? Put(state, used, scratch) : rs;
}

ZQ_RS ZQ_HTTP_EncodeHeaders(ZQ_HTTP_EncodeState *state, const ZQ_HTTP_Headers *hdrs)
{
    if (!state || !hdrs)
        return ZQ_RSInvalidParameter;
    return EncodeFields(state, hdrs, -1);
}

// Writes the transaction id if there is one, the PDU type, the length of the headers, the content
// type and the other headers. The body is left to the caller, who appends it after them.
ZQ_RS ZQ_HTTP_EncodePush(ZQ_HTTP_EncodeState *state, uint8_t *tid, const ZQ_HTTP_Headers *hdrs)
{
    if (!state || !hdrs)
        return ZQ_RSInvalidParameter;
    ZQ_RS rs = ZQ_RSNoError;
    if (tid) {
        rs = PutOctet(state, *tid);
        // The caller's counter moves on even when the octet did not fit, and wraps from 255 to 0.
        ++*tid;
    }
    if (rs == ZQ_RSNoError)
        rs = PutOctet(state, 0x06);
    if (rs != ZQ_RSNoError)
        return rs;
    const char *type = hdrs->hdr[ZQ_HTTP_HDR_CONTENT_TYPE];
    // The content type is mandatory. The id and type octets are already in the output when this
    // fails.
    if (!type)
        return ZQ_RSInvalidPDU;
    unsigned char scratch[kScratch];
    // The header length comes first in the PDU, so the headers are collected here; the content
    // type and all other headers share kScratch octets.
    ZQ_HTTP_EncodeState inner = {state->version, state->strict, kScratch, scratch};
    uint32_t len = (uint32_t)strlen(type);
    Trim(&len, &type);
    rs = ZQ_HTTP_EncodeValueWithParams(&inner, ZQ_HTTP_EncodeContentType, len, type);
    // The content type has a fixed place and no field code in front, so it is left out of the
    // ordinary fields.
    if (rs == ZQ_RSNoError)
        rs = EncodeFields(&inner, hdrs, ZQ_HTTP_HDR_CONTENT_TYPE);
    if (rs != ZQ_RSNoError)
        return rs;
    uint32_t used = kScratch - inner.outLeft;
    rs = ZQ_HTTP_EncVarInt(state, used);
    return rs == ZQ_RSNoError ? Put(state, used, scratch) : rs;
}

ZQ_RS ZQ_HTTP_HeadersEncode(const ZQ_HTTP_Headers *hdrs, uint32_t buffSize, unsigned char *buff,
                            uint32_t *buffUsed)
{
    if (!buff || !buffUsed)
        return ZQ_RSInvalidParameter;
    // Version and strict are 0 in this entry point. buffUsed is set on failure too and then counts
    // the octets written before the error.
    ZQ_HTTP_EncodeState state = {0, 0, buffSize, buff};
    ZQ_RS rs = ZQ_HTTP_EncodeHeaders(&state, hdrs);
    *buffUsed = buffSize - state.outLeft;
    return rs;
}

ZQ_RS ZQ_HTTP_PushEncode(uint8_t *tid, const ZQ_HTTP_Headers *hdrs, uint32_t buffSize,
                         unsigned char *buff, uint32_t *buffUsed)
{
    if (!buff || !buffUsed)
        return ZQ_RSInvalidParameter;
    ZQ_HTTP_EncodeState state = {0, 0, buffSize, buff};
    ZQ_RS rs = ZQ_HTTP_EncodePush(&state, tid, hdrs);
    *buffUsed = buffSize - state.outLeft;
    return rs;
}

/* ---- Error text ---- */

ZQ_RS ZQ_HTTP_ErrorText(ZQ_RS rs, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    // A message longer than 255 characters is cut and still ends with a 0.
    vsnprintf(errorSlot.format, sizeof(errorSlot.format), format, args);
    va_end(args);
    errorSlot.rs = rs;
    // Returning rs lets a caller record the message and return the error in one statement. The
    // flag stays as it was, so ZQ_HTTP_Error does not show this message.
    return rs;
}

ZQ_RS ZQ_HTTP_ErrorSet(const char *text)
{
    // The first text stays until ZQ_HTTP_ErrorReset; later ones are ignored, so the earliest cause
    // is kept.
    if (!errorSlot.set && text) {
        snprintf(errorSlot.text, sizeof(errorSlot.text), "%s", text);
        errorSlot.set = true;
    }
    return errorSlot.rs;
}

// The pointer leads into the slot itself, so its text changes with a reset and the next
// ZQ_HTTP_ErrorSet. Copy it to keep it.
const char *ZQ_HTTP_Error(void)
{
    return errorSlot.set ? errorSlot.text : nullptr;
}

void ZQ_HTTP_ErrorReset(void)
{
    // Clears only the text and its flag, which lets the next ZQ_HTTP_ErrorSet store a text again.
    errorSlot.set = false;
    errorSlot.text[0] = 0;
}

} // extern "C"
