/* Header and method tables of the HTTP head codec and their lookups. */
#include <assert.h>
#include <ctype.h>
#include <string.h>

#include "zq_http.h"
#include "http_tables.h"
#include "zq_status.h"

/* The value encoders live with the WSP header encoder. The table refers to
 * them weakly so that the head codec links on its own; an encoder that is
 * not linked reads as null. */
#pragma weak ZQ_HTTP_EncodeAccept
#pragma weak ZQ_HTTP_EncodeAcceptCharset
#pragma weak ZQ_HTTP_EncodeAcceptEncoding
#pragma weak ZQ_HTTP_EncodeAcceptLanguage
#pragma weak ZQ_HTTP_EncodeAcceptRanges
#pragma weak ZQ_HTTP_EncodeAcceptAppl
#pragma weak ZQ_HTTP_EncodeAny
#pragma weak ZQ_HTTP_EncodeApplicationId
#pragma weak ZQ_HTTP_EncodeCacheControl
#pragma weak ZQ_HTTP_EncodeChallenge
#pragma weak ZQ_HTTP_EncodeConnection
#pragma weak ZQ_HTTP_EncodeContentType
#pragma weak ZQ_HTTP_EncodeCookie
#pragma weak ZQ_HTTP_EncodeCredentials
#pragma weak ZQ_HTTP_EncodeDate
#pragma weak ZQ_HTTP_EncodeDisposition
#pragma weak ZQ_HTTP_EncodeEncoding
#pragma weak ZQ_HTTP_EncodeExpect
#pragma weak ZQ_HTTP_EncodeFieldName
#pragma weak ZQ_HTTP_EncodeIfRange
#pragma weak ZQ_HTTP_EncodeInteger
#pragma weak ZQ_HTTP_EncodeKnownMethod
#pragma weak ZQ_HTTP_EncodeLanguage
#pragma weak ZQ_HTTP_EncodeMd5
#pragma weak ZQ_HTTP_EncodePragma
#pragma weak ZQ_HTTP_EncodeProfileDiff
#pragma weak ZQ_HTTP_EncodeProfileWarning
#pragma weak ZQ_HTTP_EncodeRange
#pragma weak ZQ_HTTP_EncodeSetCookie
#pragma weak ZQ_HTTP_EncodeShortInteger
#pragma weak ZQ_HTTP_EncodeTE
#pragma weak ZQ_HTTP_EncodeText
#pragma weak ZQ_HTTP_EncodeTransferEncoding
#pragma weak ZQ_HTTP_EncodeUri
#pragma weak ZQ_HTTP_EncodeVersion
#pragma weak ZQ_HTTP_EncodeWarning
#pragma weak ZQ_HTTP_EncodeXWapSecurity

#define H(id, name, list, req, res, hop, ver, enc) \
    {name, list, req, res, hop, id, ver, ZQ_HTTP_Encode##enc, nullptr}

// Each row must stand at the index given as its id, because the id and code lookups index the
// array directly; add rows at the end in step with ZQ_HTTP_HEADER_COUNT. Some names occur more
// than once with different ver values, such as Cache-Control at 8, 61 and 71, and a lookup by name
// settles on the lowest. The encoder pointer is a weak reference, so it has to be tested for null
// before it is called.
extern "C" const ZQ_HTTP_HeaderInfo httpHeaderInfo[ZQ_HTTP_HEADER_COUNT] = {
    H(0, "Accept", 1, 1, 0, 0, 0x11, Accept),
    H(1, "Accept-Charset", 1, 1, 0, 0, 0x11, AcceptCharset),
    H(2, "Accept-Encoding", 1, 1, 0, 0, 0x11, AcceptEncoding),
    H(3, "Accept-Language", 1, 1, 0, 0, 0x11, AcceptLanguage),
    H(4, "Accept-Ranges", 1, 0, 1, 0, 0x11, AcceptRanges),
    H(5, "Age", 0, 0, 1, 0, 0x11, Integer),
    H(6, "Allow", 1, 1, 1, 0, 0x11, KnownMethod),
    H(7, "Authorization", 0, 1, 0, 0, 0x11, Credentials),
    H(8, "Cache-Control", 1, 1, 1, 0, 0x11, CacheControl),
    H(9, "Connection", 1, 1, 1, 1, 0x11, Connection),
    H(10, "Content-Base", 0, 1, 1, 0, 0x11, Uri),
    H(11, "Content-Encoding", 0, 1, 1, 0, 0x11, Encoding),
    H(12, "Content-Language", 0, 1, 1, 0, 0x11, Language),
    H(13, "Content-Length", 0, 1, 1, 0, 0x11, Integer),
    H(14, "Content-Location", 0, 1, 1, 0, 0x11, Uri),
    H(15, "Content-MD5", 0, 1, 1, 0, 0x11, Md5),
    H(16, "Content-Range", 0, 1, 1, 0, 0x11, Any),
    H(17, "Content-Type", 0, 1, 1, 0, 0x11, ContentType),
    H(18, "Date", 0, 1, 1, 0, 0x11, Date),
    H(19, "ETag", 0, 0, 1, 0, 0x11, Text),
    H(20, "Expires", 0, 1, 1, 0, 0x11, Date),
    H(21, "From", 0, 1, 0, 0, 0x11, Text),
    H(22, "Host", 0, 1, 0, 0, 0x11, Text),
    H(23, "If-Modified-Since", 0, 1, 0, 0, 0x11, Date),
    H(24, "If-Match", 1, 1, 0, 0, 0x11, Text),
    H(25, "If-None-Match", 1, 1, 0, 0, 0x11, Text),
    H(26, "If-Range", 0, 1, 0, 0, 0x11, IfRange),
    H(27, "If-Unmodified-Since", 0, 1, 0, 0, 0x11, Date),
    H(28, "Location", 0, 0, 1, 0, 0x11, Uri),
    H(29, "Last-Modified", 0, 1, 1, 0, 0x11, Date),
    H(30, "Max-Forwards", 0, 1, 0, 0, 0x11, Integer),
    H(31, "Pragma", 1, 1, 1, 0, 0x11, Pragma),
    H(32, "Proxy-Authenticate", 0, 0, 1, 1, 0x11, Challenge),
    H(33, "Proxy-Authorization", 0, 1, 0, 1, 0x11, Credentials),
    H(34, "Public", 0, 1, 1, 0, 0x11, Text),
    H(35, "Range", 0, 1, 0, 0, 0x11, Range),
    H(36, "Referer", 0, 1, 0, 0, 0x11, Uri),
    H(37, "Retry-After", 0, 0, 1, 0, 0x11, Date),
    H(38, "Server", 0, 0, 1, 0, 0x11, Text),
    H(39, "Transfer-Encoding", 0, 1, 1, 1, 0x11, TransferEncoding),
    H(40, "Upgrade", 1, 1, 1, 1, 0x11, Text),
    H(41, "User-Agent", 0, 1, 0, 0, 0x11, Text),
    H(42, "Vary", 1, 0, 1, 0, 0x11, FieldName),
    H(43, "Via", 1, 1, 1, 0, 0x11, Text),
    H(44, "Warning", 1, 1, 1, 0, 0x11, Warning),
    H(45, "WWW-Authenticate", 0, 0, 1, 0, 0x11, Challenge),
    H(46, "Content-Disposition", 0, 0, 0, 0, 0x11, Disposition),
    H(47, "X-Wap-Application-Id", 0, 0, 0, 0, 0x12, ApplicationId),
    H(48, "X-Wap-Content-Uri", 0, 0, 0, 0, 0x12, Uri),
    H(49, "X-Wap-Initiator-Uri", 0, 0, 0, 0, 0x12, Uri),
    H(50, "Accept-Application", 0, 0, 0, 0, 0x12, AcceptAppl),
    H(51, "Bearer-Indication", 0, 0, 0, 0, 0x12, Integer),
    H(52, "Push-Flag", 0, 0, 0, 0, 0x12, ShortInteger),
    H(53, "Profile", 0, 1, 0, 0, 0x12, Uri),
    H(54, "Profile-Diff", 0, 1, 0, 0, 0x12, ProfileDiff),
    H(55, "Profile-Warning", 0, 0, 1, 0, 0x12, ProfileWarning),
    H(56, "Expect", 1, 1, 0, 0, 0x13, Expect),
    H(57, "TE", 1, 1, 0, 1, 0x13, TE),
    H(58, "Trailer", 1, 1, 1, 1, 0x13, FieldName),
    H(59, "Accept-Charset", 1, 1, 0, 0, 0x13, AcceptCharset),
    H(60, "Accept-Encoding", 1, 1, 0, 0, 0x13, AcceptEncoding),
    H(61, "Cache-Control", 1, 1, 1, 0, 0x13, CacheControl),
    H(62, "Content-Range", 0, 1, 1, 0, 0x13, Any),
    H(63, "X-Wap-Tod", 0, 1, 0, 1, 0x13, Date),
    H(64, "Content-Id", 0, 0, 0, 0, 0x13, Text),
    H(65, "Set-Cookie", 1, 0, 1, 0, 0x13, SetCookie),
    H(66, "Cookie", 1, 1, 0, 0, 0x13, Cookie),
    H(67, "Encoding-Version", 0, 0, 0, 1, 0x13, Version),
    H(68, "Profile-Warning", 0, 0, 1, 0, 0x14, ProfileWarning),
    H(69, "Content-Disposition", 0, 0, 0, 0, 0x14, Disposition),
    H(70, "X-Wap-Security", 0, 1, 1, 0, 0x14, XWapSecurity),
    H(71, "Cache-Control", 1, 1, 1, 0, 0x14, CacheControl),
};

#undef H

// Here too the id equals the position, but the code is a separate number: POST is id 5 with code
// 0x60. That is why the lookup by code scans the rows while the lookup by id indexes them.
extern "C" const ZQ_HTTP_MethodInfo httpMethodInfo[ZQ_HTTP_METHOD_COUNT] = {
    {0, "GET", 0x40, 0},    {1, "OPTIONS", 0x41, 0}, {2, "HEAD", 0x42, 0},
    {3, "DELETE", 0x43, 0}, {4, "TRACE", 0x44, 0},   {5, "POST", 0x60, 1},
    {6, "PUT", 0x61, 1},    {7, "CONNECT", 0xFF, 0},
};

namespace {

/* Header names accepted by the name index: 2 to 20 characters. */
const uint32_t kNameMin = 2;
// These limits match the table's shortest and longest names, "TE" with 2 characters and
// "X-Wap-Application-Id" with 20. A header outside them needs the limits changed as well, or it
// could never be found by name.
const uint32_t kNameMax = 20;
/* Names this long or longer are refused as oversized. */
const uint32_t kNameBuffer = 64;

/* The name index: the row of an already lower-cased name, the lowest id
 * where a name occurs twice; null when there is none. */
const ZQ_HTTP_HeaderInfo *header_find(const char *lower, uint32_t len)
{
    // Length alone settles these cases, including 0, so the table is not scanned for them.
    if (len < kNameMin || len > kNameMax)
        return nullptr;
    // Scanning in ascending order and stopping at the first match is what yields the lowest id for
    // repeated names: "accept-charset" gives row 1, not row 59.
    for (const ZQ_HTTP_HeaderInfo &row : httpHeaderInfo) {
        // Equal length keeps the loop below inside row.name and stops a prefix from matching, as
        // "accept" would otherwise match "Accept-Charset".
        if (strlen(row.name) != len)
            continue;
        uint32_t i = 0;
        // Only the table's side is folded here; the caller must already have lowered its own text,
        // or a capital letter in it would never match.
        while (i < len && tolower((unsigned char)row.name[i]) == lower[i])
            ++i;
        if (i == len)
            return &row;
    }
    return nullptr;
}

} // namespace

// Stores a pointer into the constant table, so the caller has nothing to free. The row argument
// must not be null, and *row keeps its old value on failure.
extern "C" ZQ_RS ZQ_HTTP_HeaderFindById(int id, const ZQ_HTTP_HeaderInfo **row)
{
    // The id is signed, so negative values need their own test before it is used as an index.
    if (id < 0 || id >= ZQ_HTTP_HEADER_COUNT)
        return ZQ_RSNotFound;
    // Catches a row placed out of order, but only in builds where assert is active; with NDEBUG
    // the position alone decides.
    assert(httpHeaderInfo[id].code == id);
    *row = &httpHeaderInfo[id];
    return ZQ_RSNoError;
}

// For headers, id and code are the same number, held in one field, so this works exactly like the
// lookup by id. Methods differ in this respect.
extern "C" ZQ_RS ZQ_HTTP_HeaderFindByCode(int code, const ZQ_HTTP_HeaderInfo **row)
{
    if (code < 0 || code >= ZQ_HTTP_HEADER_COUNT)
        return ZQ_RSNotFound;
    assert(httpHeaderInfo[code].code == code);
    *row = &httpHeaderInfo[code];
    return ZQ_RSNoError;
}

// Matches without regard to case by lowering a local copy first. The name needs no terminator,
// since only len bytes are read.
extern "C" ZQ_RS ZQ_HTTP_HeaderFindByName(uint32_t len, const char *name,
                                          const ZQ_HTTP_HeaderInfo **row)
{
    // A null name with length 0 passes this test and ends as not found, without being read.
    if (name == nullptr && len != 0)
        return ZQ_RSInvalidParameter;
    // Must come before the copy, as it keeps the loop within the buffer. Lengths 21 to 63 still
    // get through and are reported as not found, while 64 and up give the overflow status.
    if (len >= kNameBuffer)
        return ZQ_RSBufferOverflow;
    // Holds no terminator, so only the first len characters are valid and the length has to travel
    // with it.
    char lower[kNameBuffer];
    for (uint32_t i = 0; i < len; ++i)
        lower[i] = (char)tolower((unsigned char)name[i]);
    const ZQ_HTTP_HeaderInfo *found = header_find(lower, len);
    if (found == nullptr)
        return ZQ_RSNotFound;
    *row = found;
    return ZQ_RSNoError;
}

extern "C" ZQ_RS ZQ_HTTP_MethodFindById(int id, const ZQ_HTTP_MethodInfo **row)
{
    if (id < 0 || id >= ZQ_HTTP_METHOD_COUNT)
        return ZQ_RSNotFound;
    assert(httpMethodInfo[id].id == id);
    *row = &httpMethodInfo[id];
    return ZQ_RSNoError;
}

// Codes are unique in the table, so at most one row can match.
extern "C" ZQ_RS ZQ_HTTP_MethodFindByCode(int code, const ZQ_HTTP_MethodInfo **row)
{
    for (const ZQ_HTTP_MethodInfo &m : httpMethodInfo) {
        if (m.code == code) {
            *row = &m;
            return ZQ_RSNoError;
        }
    }
    return ZQ_RSNotFound;
}

// Unlike header names, method names are compared with case: "GET" is found, "get" is not.
extern "C" ZQ_RS ZQ_HTTP_MethodFindByName(uint32_t len, const char *name,
                                          const ZQ_HTTP_MethodInfo **row)
{
    if (name == nullptr && len != 0)
        return ZQ_RSInvalidParameter;
    for (const ZQ_HTTP_MethodInfo &m : httpMethodInfo) {
        // The length test runs first, so memcmp never reads past the end of m.name and is never
        // reached with a null name, as no table name is empty.
        if (strlen(m.name) == len && memcmp(m.name, name, len) == 0) {
            *row = &m;
            return ZQ_RSNoError;
        }
    }
    return ZQ_RSNotFound;
}

// Each output pointer may be null if the caller does not want that value. On failure none of them
// is written.
extern "C" ZQ_RS ZQ_HTTP_HeaderInfoById(int id, const char **name, uint8_t *request,
                                        uint8_t *response)
{
    const ZQ_HTTP_HeaderInfo *row;
    // row is set only on success, so the status must be checked before it is used.
    ZQ_RS rs = ZQ_HTTP_HeaderFindById(id, &row);
    if (rs != ZQ_RSNoError)
        return rs;
    if (name)
        *name = row->name;
    if (request)
        *request = row->request;
    if (response)
        *response = row->response;
    return ZQ_RSNoError;
}

extern "C" ZQ_RS ZQ_HTTP_HeaderInfoByName(const char *name, int *id, uint8_t *request,
                                          uint8_t *response)
{
    if (name == nullptr)
        return ZQ_RSInvalidParameter;
    size_t len = strlen(name);
    const ZQ_HTTP_HeaderInfo *row;
    // Clamping before the narrowing cast stops a huge length from wrapping to a small one that
    // could match. A clamped length of 64 is refused with the overflow status before any character
    // is copied.
    ZQ_RS rs = ZQ_HTTP_HeaderFindByName(len >= kNameBuffer ? kNameBuffer : (uint32_t)len, name,
                                        &row);
    if (rs != ZQ_RSNoError)
        return rs;
    // For a repeated name this is the lowest id, so "Cache-Control" reports 8.
    if (id)
        *id = row->code;
    if (request)
        *request = row->request;
    if (response)
        *response = row->response;
    return ZQ_RSNoError;
}

extern "C" ZQ_RS ZQ_HTTP_MethodInfoById(int method, const char **name, uint8_t *hasBody)
{
    const ZQ_HTTP_MethodInfo *row;
    ZQ_RS rs = ZQ_HTTP_MethodFindById(method, &row);
    if (rs != ZQ_RSNoError)
        return rs;
    if (name)
        *name = row->name;
    if (hasBody)
        *hasBody = row->hasBody;
    return ZQ_RSNoError;
}

extern "C" ZQ_RS ZQ_HTTP_MethodInfoByName(const char *name, int *method, uint8_t *hasBody)
{
    if (name == nullptr)
        return ZQ_RSInvalidParameter;
    const ZQ_HTTP_MethodInfo *row;
    // Longer names are cut to length 16, which matches no row because the longest method name,
    // "OPTIONS" or "CONNECT", has 7 characters. Table names must stay below 16 characters, or a
    // longer input could match on its first 16.
    ZQ_RS rs = ZQ_HTTP_MethodFindByName((uint32_t)strnlen(name, 16), name, &row);
    if (rs != ZQ_RSNoError)
        return rs;
    // Reports the table id, not the code: "PUT" gives 6, not 0x61.
    if (method)
        *method = row->id;
    if (hasBody)
        *hasBody = row->hasBody;
    return ZQ_RSNoError;
}
