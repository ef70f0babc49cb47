/* HTTP/1.x head codec: request and status lines, headers, content
 * description, Basic credentials, cookies, query parameters and Accept-list
 * matching.
 *
 * The codec allocates nothing. Text it produces is appended to a values
 * buffer owned by the caller, a pair (valuesBytes, valuesBuff) passed by
 * address: storing n bytes copies them, writes a 0 byte behind them, points
 * the record field at the copy and advances valuesBuff by n + 1 (valuesBytes
 * shrinks by as much). Too little room gives ZQ_RSBufferOverflow and leaves
 * what was stored before in place. The records only point into that buffer;
 * discarding it frees everything at once. Not re-entrant: one thread. */
#ifndef ZQ_HTTP_H
#define ZQ_HTTP_H

#include "zq_defs.h"
#include "zq_time.h"

ZQ_BEGIN_C

/* ---- Tables ---- */

#define ZQ_HTTP_HEADER_COUNT 72
#define ZQ_HTTP_METHOD_COUNT 8

/* Header ids: the WSP well-known field codes. Ids 59-62, 68, 69 and 71
 * repeat earlier names; parsing produces only the lower id of a name. */
enum {
    ZQ_HTTP_HDR_ACCEPT = 0,
    ZQ_HTTP_HDR_ACCEPT_CHARSET = 1,
    ZQ_HTTP_HDR_ACCEPT_ENCODING = 2,
    ZQ_HTTP_HDR_ACCEPT_LANGUAGE = 3,
    ZQ_HTTP_HDR_ACCEPT_RANGES = 4,
    ZQ_HTTP_HDR_AGE = 5,
    ZQ_HTTP_HDR_ALLOW = 6,
    ZQ_HTTP_HDR_AUTHORIZATION = 7,
    ZQ_HTTP_HDR_CACHE_CONTROL = 8,
    ZQ_HTTP_HDR_CONNECTION = 9,
    ZQ_HTTP_HDR_CONTENT_BASE = 10,
    ZQ_HTTP_HDR_CONTENT_ENCODING = 11,
    ZQ_HTTP_HDR_CONTENT_LANGUAGE = 12,
    ZQ_HTTP_HDR_CONTENT_LENGTH = 13,
    ZQ_HTTP_HDR_CONTENT_LOCATION = 14,
    ZQ_HTTP_HDR_CONTENT_MD5 = 15,
    ZQ_HTTP_HDR_CONTENT_RANGE = 16,
    ZQ_HTTP_HDR_CONTENT_TYPE = 17,
    ZQ_HTTP_HDR_DATE = 18,
    ZQ_HTTP_HDR_ETAG = 19,
    ZQ_HTTP_HDR_EXPIRES = 20,
    ZQ_HTTP_HDR_FROM = 21,
    ZQ_HTTP_HDR_HOST = 22,
    ZQ_HTTP_HDR_IF_MODIFIED_SINCE = 23,
    ZQ_HTTP_HDR_IF_MATCH = 24,
    ZQ_HTTP_HDR_IF_NONE_MATCH = 25,
    ZQ_HTTP_HDR_IF_RANGE = 26,
    ZQ_HTTP_HDR_IF_UNMODIFIED_SINCE = 27,
    ZQ_HTTP_HDR_LOCATION = 28,
    ZQ_HTTP_HDR_LAST_MODIFIED = 29,
    ZQ_HTTP_HDR_MAX_FORWARDS = 30,
    ZQ_HTTP_HDR_PRAGMA = 31,
    ZQ_HTTP_HDR_PROXY_AUTHENTICATE = 32,
    ZQ_HTTP_HDR_PROXY_AUTHORIZATION = 33,
    ZQ_HTTP_HDR_PUBLIC = 34,
    ZQ_HTTP_HDR_RANGE = 35,
    ZQ_HTTP_HDR_REFERER = 36,
    ZQ_HTTP_HDR_RETRY_AFTER = 37,
    ZQ_HTTP_HDR_SERVER = 38,
    ZQ_HTTP_HDR_TRANSFER_ENCODING = 39,
    ZQ_HTTP_HDR_UPGRADE = 40,
    ZQ_HTTP_HDR_USER_AGENT = 41,
    ZQ_HTTP_HDR_VARY = 42,
    ZQ_HTTP_HDR_VIA = 43,
    ZQ_HTTP_HDR_WARNING = 44,
    ZQ_HTTP_HDR_WWW_AUTHENTICATE = 45,
    ZQ_HTTP_HDR_CONTENT_DISPOSITION = 46,
    ZQ_HTTP_HDR_X_WAP_APPLICATION_ID = 47,
    ZQ_HTTP_HDR_X_WAP_CONTENT_URI = 48,
    ZQ_HTTP_HDR_X_WAP_INITIATOR_URI = 49,
    ZQ_HTTP_HDR_ACCEPT_APPLICATION = 50,
    ZQ_HTTP_HDR_BEARER_INDICATION = 51,
    ZQ_HTTP_HDR_PUSH_FLAG = 52,
    ZQ_HTTP_HDR_PROFILE = 53,
    ZQ_HTTP_HDR_PROFILE_DIFF = 54,
    ZQ_HTTP_HDR_PROFILE_WARNING = 55,
    ZQ_HTTP_HDR_EXPECT = 56,
    ZQ_HTTP_HDR_TE = 57,
    ZQ_HTTP_HDR_TRAILER = 58,
    ZQ_HTTP_HDR_X_WAP_TOD = 63,
    ZQ_HTTP_HDR_CONTENT_ID = 64,
    ZQ_HTTP_HDR_SET_COOKIE = 65,
    ZQ_HTTP_HDR_COOKIE = 66,
    ZQ_HTTP_HDR_ENCODING_VERSION = 67,
    ZQ_HTTP_HDR_X_WAP_SECURITY = 70
};

/* Method ids. */
enum {
    ZQ_HTTP_METHOD_GET = 0,
    ZQ_HTTP_METHOD_OPTIONS = 1,
    ZQ_HTTP_METHOD_HEAD = 2,
    ZQ_HTTP_METHOD_DELETE = 3,
    ZQ_HTTP_METHOD_TRACE = 4,
    ZQ_HTTP_METHOD_POST = 5,
    ZQ_HTTP_METHOD_PUT = 6,
    ZQ_HTTP_METHOD_CONNECT = 7
};

/* State of the WSP header encoder (defined with the encoder). */
struct ZQ_HTTP_EncodeState;

/* A WSP value coder: writes (or reads) one value given as trimmed text. */
typedef ZQ_RS (*ZQ_HTTP_ValueCoder)(struct ZQ_HTTP_EncodeState *state, uint32_t len,
                                    const char *value);

/* One row of the header table; row i describes header id i. */
typedef struct ZQ_HTTP_HeaderInfo {
    const char *name;           /* as written in heads */
    uint8_t isList;             /* repeated values are joined with ", " */
    uint8_t request;            /* written into request heads */
    uint8_t response;           /* written into response heads */
    uint8_t oneHop;             /* hop-by-hop header */
    uint8_t code;               /* WSP field code, equal to the id */
    uint8_t version;            /* WSP version that introduced it, 0x11..0x14 */
    ZQ_HTTP_ValueCoder encoder; /* WSP value encoder (null until linked) */
    ZQ_HTTP_ValueCoder decoder; /* WSP value decoder (none) */
} ZQ_HTTP_HeaderInfo;

/* One row of the method table; row i describes method id i. */
typedef struct ZQ_HTTP_MethodInfo {
    int id;
    const char *name;
    uint8_t code;    /* WSP PDU type */
    uint8_t hasBody; /* requests of this method carry a body */
} ZQ_HTTP_MethodInfo;

/* WSP value encoders referred to by the header table. They belong to the WSP
 * header encoder; a table entry is null while that encoder is not linked. */
#define ZQ_HTTP_ENCODER(name) \
    ZQ_API ZQ_RS name(struct ZQ_HTTP_EncodeState *state, uint32_t len, const char *value);
ZQ_HTTP_ENCODER(ZQ_HTTP_EncodeAccept)
ZQ_HTTP_ENCODER(ZQ_HTTP_EncodeAcceptCharset)
ZQ_HTTP_ENCODER(ZQ_HTTP_EncodeAcceptEncoding)
ZQ_HTTP_ENCODER(ZQ_HTTP_EncodeAcceptLanguage)
ZQ_HTTP_ENCODER(ZQ_HTTP_EncodeAcceptRanges)
ZQ_HTTP_ENCODER(ZQ_HTTP_EncodeAcceptAppl)
ZQ_HTTP_ENCODER(ZQ_HTTP_EncodeAny)
ZQ_HTTP_ENCODER(ZQ_HTTP_EncodeApplicationId)
ZQ_HTTP_ENCODER(ZQ_HTTP_EncodeCacheControl)
ZQ_HTTP_ENCODER(ZQ_HTTP_EncodeChallenge)
ZQ_HTTP_ENCODER(ZQ_HTTP_EncodeConnection)
ZQ_HTTP_ENCODER(ZQ_HTTP_EncodeContentType)
ZQ_HTTP_ENCODER(ZQ_HTTP_EncodeCookie)
ZQ_HTTP_ENCODER(ZQ_HTTP_EncodeCredentials)
ZQ_HTTP_ENCODER(ZQ_HTTP_EncodeDate)
ZQ_HTTP_ENCODER(ZQ_HTTP_EncodeDisposition)
ZQ_HTTP_ENCODER(ZQ_HTTP_EncodeEncoding)
ZQ_HTTP_ENCODER(ZQ_HTTP_EncodeExpect)
ZQ_HTTP_ENCODER(ZQ_HTTP_EncodeFieldName)
ZQ_HTTP_ENCODER(ZQ_HTTP_EncodeIfRange)
ZQ_HTTP_ENCODER(ZQ_HTTP_EncodeInteger)
ZQ_HTTP_ENCODER(ZQ_HTTP_EncodeKnownMethod)
ZQ_HTTP_ENCODER(ZQ_HTTP_EncodeLanguage)
ZQ_HTTP_ENCODER(ZQ_HTTP_EncodeMd5)
ZQ_HTTP_ENCODER(ZQ_HTTP_EncodePragma)
ZQ_HTTP_ENCODER(ZQ_HTTP_EncodeProfileDiff)
ZQ_HTTP_ENCODER(ZQ_HTTP_EncodeProfileWarning)
ZQ_HTTP_ENCODER(ZQ_HTTP_EncodeRange)
ZQ_HTTP_ENCODER(ZQ_HTTP_EncodeSetCookie)
ZQ_HTTP_ENCODER(ZQ_HTTP_EncodeShortInteger)
ZQ_HTTP_ENCODER(ZQ_HTTP_EncodeTE)
ZQ_HTTP_ENCODER(ZQ_HTTP_EncodeText)
ZQ_HTTP_ENCODER(ZQ_HTTP_EncodeTransferEncoding)
ZQ_HTTP_ENCODER(ZQ_HTTP_EncodeUri)
ZQ_HTTP_ENCODER(ZQ_HTTP_EncodeVersion)
ZQ_HTTP_ENCODER(ZQ_HTTP_EncodeWarning)
ZQ_HTTP_ENCODER(ZQ_HTTP_EncodeXWapSecurity)
#undef ZQ_HTTP_ENCODER

/* Table rows; ZQ_RSNotFound outside 0..71 / 0..7 or for an unknown name or
 * code. The code search of the methods is linear. */
ZQ_API ZQ_RS ZQ_HTTP_HeaderFindById(int id, const ZQ_HTTP_HeaderInfo **row);
ZQ_API ZQ_RS ZQ_HTTP_HeaderFindByCode(int code, const ZQ_HTTP_HeaderInfo **row);
/* Case-insensitive; a name of 64 characters or more gives
 * ZQ_RSBufferOverflow. */
ZQ_API ZQ_RS ZQ_HTTP_HeaderFindByName(uint32_t len, const char *name,
                                      const ZQ_HTTP_HeaderInfo **row);
ZQ_API ZQ_RS ZQ_HTTP_MethodFindById(int id, const ZQ_HTTP_MethodInfo **row);
ZQ_API ZQ_RS ZQ_HTTP_MethodFindByCode(int code, const ZQ_HTTP_MethodInfo **row);
/* Exact, case-sensitive, whole length. */
ZQ_API ZQ_RS ZQ_HTTP_MethodFindByName(uint32_t len, const char *name,
                                      const ZQ_HTTP_MethodInfo **row);

/* The same as plain values; every out pointer may be null. */
ZQ_API ZQ_RS ZQ_HTTP_HeaderInfoById(int id, const char **name, uint8_t *request,
                                    uint8_t *response);
ZQ_API ZQ_RS ZQ_HTTP_HeaderInfoByName(const char *name, int *id, uint8_t *request,
                                      uint8_t *response);
ZQ_API ZQ_RS ZQ_HTTP_MethodInfoById(int method, const char **name, uint8_t *hasBody);
ZQ_API ZQ_RS ZQ_HTTP_MethodInfoByName(const char *name, int *method, uint8_t *hasBody);

/* ---- Records ---- */

/* Content description of a head; texts are null when absent. */
typedef struct ZQ_HTTP_Content {
    uint32_t length;      /* body length, 0 = not given */
    const char *type;     /* Content-Type text before the first ';', as sent */
    const char *encoding; /* Content-Encoding value */
    const char *charset;  /* charset parameter of Content-Type */
    const char *boundary; /* boundary parameter of Content-Type, unquoted */
} ZQ_HTTP_Content;

typedef struct ZQ_HTTP_Request {
    int method;
    const char *url;           /* the target as received */
    const char *proxyProtocol; /* scheme of an absolute URL */
    const char *proxyDomain;   /* host of an absolute URL or CONNECT target */
    uint16_t proxyPort;        /* its port, 0 when none given */
    const char *path;          /* URL-decoded path; "*" for OPTIONS * */
    const char *search;        /* raw text after the first '?' */
    const char *user;          /* Basic credentials */
    const char *password;
    ZQ_HTTP_Content content;
    uint16_t versionMajor;
    uint16_t versionMinor;
} ZQ_HTTP_Request;

typedef struct ZQ_HTTP_Response {
    uint16_t versionMajor;
    uint16_t versionMinor;
    uint16_t resCode;
    const char *resText;
    ZQ_HTTP_Content content;
} ZQ_HTTP_Response;

/* Room for the headers every page gets, the policy of stored files and a
 * stored part's file name. */
#define ZQ_HTTP_EXTRA_COUNT 8

/* A header that the table does not name (for example
 * "Content-Security-Policy"): its name as written and its value. */
typedef struct ZQ_HTTP_Extra {
    const char *name;
    const char *value;
} ZQ_HTTP_Extra;

/* Header values by id; null = absent. The caller zeroes it before use. A
 * list header holds all its values joined by ", ". The writers put the
 * extra headers behind the table's, in their order up to the first null
 * name; the parsers never fill them (unknown names are skipped). */
typedef struct ZQ_HTTP_Headers {
    const char *hdr[ZQ_HTTP_HEADER_COUNT];
    ZQ_HTTP_Extra extra[ZQ_HTTP_EXTRA_COUNT];
} ZQ_HTTP_Headers;

/* One entry of a MIME-type list. */
typedef struct ZQ_HTTP_MimeTypes {
    char mimeLeft[128];  /* before '/' */
    char mimeRight[128]; /* after '/' up to ';' or white space */
    float quality;
} ZQ_HTTP_MimeTypes;

/* Longest decoded request path, bytes. */
#define ZQ_HTTP_PATH_MAX 256

/* At most this many entries of a MIME-type list are used. */
#define ZQ_HTTP_MIME_TYPES_MAX 127

/* ---- Values and headers ---- */

/* Stores len bytes as text in the values buffer and points *out at it. */
ZQ_API ZQ_RS ZQ_HTTP_ValueSet(const char **out, uint32_t len, const char *bytes,
                              uint32_t *valuesBytes, char **valuesBuff);

/* The value of header id (null when absent); ZQ_RSIndexOutOfBounds outside
 * 0..71. */
ZQ_API ZQ_RS ZQ_HTTP_HeaderGet(const ZQ_HTTP_Headers *headers, int id, const char **value);
/* Sets an unset header; a set list header gets ", " and the value appended
 * (as a new text); a set single header is ZQ_RSInvalidRequest. A value with
 * CR, LF or a 0 byte is ZQ_RSInvalidRequest. */
ZQ_API ZQ_RS ZQ_HTTP_HeaderSet(ZQ_HTTP_Headers *headers, int id, uint32_t len,
                               const char *bytes, uint32_t *valuesBytes, char **valuesBuff);
/* Decimal value of a header: optional sign, digits, trailing spaces or tabs.
 * ZQ_RSNotFound when the header is not set, ZQ_RSInvalidRequest when its
 * value is not such a number or lies outside the int range. */
ZQ_API ZQ_RS ZQ_HTTP_HeaderNumberGet(const ZQ_HTTP_Headers *headers, int id, int *number);
/* Sets a header to the number written with "%d". */
ZQ_API ZQ_RS ZQ_HTTP_HeaderNumberSet(ZQ_HTTP_Headers *headers, int id, int number,
                                     uint32_t *valuesBytes, char **valuesBuff);
/* Sets a header to the time in UTC, "Sun, 06 Nov 1994 08:49:37 GMT" (the
 * English names whatever the process locale). */
ZQ_API ZQ_RS ZQ_HTTP_HeaderDateSet(ZQ_HTTP_Headers *headers, int id, const ZQ_Time *time,
                                   uint32_t *valuesBytes, char **valuesBuff);

/* Looks the cookie up by its whole name in the Cookie header (pairs are
 * separated by ';' or ','). The value runs to the next separator, without
 * trailing white space; *value points into the header text. ZQ_RSNotFound
 * without the header or the cookie; ZQ_RSInvalidRequest when the named
 * cookie has no '=' or an empty value. */
ZQ_API ZQ_RS ZQ_HTTP_CookieGet(const ZQ_HTTP_Headers *headers, const char *name, uint32_t *len,
                               const char **value);
/* Adds "name=value; path=/" (at most 64 characters, else
 * ZQ_RSBufferOverflow) to Set-Cookie. */
ZQ_API ZQ_RS ZQ_HTTP_CookieSet(ZQ_HTTP_Headers *headers, const char *name, const char *value,
                               uint32_t *valuesBytes, char **valuesBuff);
/* Query parameter of the request's search text: pairs are split at '&',
 * then at their first '='; a pair without '=' has an empty value. Names
 * match exactly; *value points at the raw (still encoded) value.
 * ZQ_RSInvalidParameter for a null or empty name, ZQ_RSNotFound without a
 * search text or a match. */
ZQ_API ZQ_RS ZQ_HTTP_ParamGet(const ZQ_HTTP_Request *request, const char *name, uint32_t *len,
                              const char **value);

/* ---- Parsing ---- */

/* Fills url, proxyProtocol, proxyDomain, proxyPort, path and search of a
 * request whose method is set. ZQ_RSInvalidRequest for a malformed target
 * (a malformed '%' escape or a decoded path holding a 0 byte included),
 * ZQ_RSBufferOverflow. A decoded path longer than ZQ_HTTP_PATH_MAX bytes
 * is ZQ_RSBufferOverflow with url stored and path left null; a values
 * buffer that runs out leaves url null (it is stored last), so the two
 * can be told apart (a CONNECT target never has a path). */
ZQ_API ZQ_RS ZQ_HTTP_UrlParse(uint32_t len, const char *url, ZQ_HTTP_Request *request,
                              uint32_t *valuesBytes, char **valuesBuff);
/* Fills type, charset and boundary from a Content-Type value. */
ZQ_API ZQ_RS ZQ_HTTP_ContentTypeParse(uint32_t len, const char *value, ZQ_HTTP_Content *content,
                                      uint32_t *valuesBytes, char **valuesBuff);
/* Sets every known header of the header lines; unknown names are skipped. */
ZQ_API ZQ_RS ZQ_HTTP_HeadersParse(uint32_t len, const char *lines, ZQ_HTTP_Headers *headers,
                                  uint32_t *valuesBytes, char **valuesBuff);
/* Parses a request head from the start of buffer. ZQ_RSIncomplete until the
 * blank line (CR LF CR LF, LF LF, CR CR or CR LF LF) has arrived; then
 * *bodyStart points behind it. The request line is a method token, a
 * target and "HTTP/1.0" or "HTTP/1.1", separated by spaces or tabs;
 * anything else there (an empty line, a missing or extra word, another
 * version) is ZQ_RSInvalidRequest, and so is any other malformed head. A
 * well-formed line whose method the table lacks (methods are
 * case-sensitive) is ZQ_RSNotFound. ZQ_RSBufferOverflow for a full values
 * buffer, an over-long target (see ZQ_HTTP_UrlParse) or credentials of
 * more than 1023 bytes. */
ZQ_API ZQ_RS ZQ_HTTP_RequestParse(uint32_t size, const char *buffer, ZQ_HTTP_Request *request,
                                  ZQ_HTTP_Headers *headers, const char **bodyStart,
                                  uint32_t *valuesBytes, char **valuesBuff);
/* The same for a response head. */
ZQ_API ZQ_RS ZQ_HTTP_ResponseParse(uint32_t size, const char *buffer,
                                   ZQ_HTTP_Response *response, ZQ_HTTP_Headers *headers,
                                   const char **bodyStart, uint32_t *valuesBytes,
                                   char **valuesBuff);

/* ---- Writing ---- */

/* Write a head at *out, moving *out and shrinking *freeBytes as they go;
 * ZQ_RSBufferOverflow as soon as the next piece does not fit (what was
 * written stays). No terminating 0. ZQ_RSInvalidRequest for a text holding
 * CR or LF, ZQ_RSInvalidParameter for an unknown method, a missing url or a
 * status code above 999. */
ZQ_API ZQ_RS ZQ_HTTP_RequestSerialize(const ZQ_HTTP_Request *request,
                                      const ZQ_HTTP_Headers *headers, uint32_t *freeBytes,
                                      char **out);
ZQ_API ZQ_RS ZQ_HTTP_ResponseSerialize(const ZQ_HTTP_Response *response,
                                       const ZQ_HTTP_Headers *headers, uint32_t *freeBytes,
                                       char **out);

/* ---- MIME-type lists ---- */

/* Parses up to maxEntries (at most 127) entries of a ','-separated list;
 * *count gets their number. A null list has no entries; empty entries and
 * entries with a part longer than 127 characters are left out. */
ZQ_API ZQ_RS ZQ_HTTP_MimeTypesParse(const char *list, uint32_t maxEntries,
                                    ZQ_HTTP_MimeTypes *entries, uint32_t *count);
/* True when some accepted and offered entry match with a quality above 0;
 * *quality (may be null) gets the best product of their qualities. */
ZQ_API uint8_t ZQ_HTTP_MimeTypesMatch(const char *accept, const char *offered, float *quality);
/* The list that accepts any type. */
#define ZQ_HTTP_ACCEPT_ANY "*/*"
/* The Accept list of a request: its Accept header, or ZQ_HTTP_ACCEPT_ANY
 * when it has none (no Accept header means any type). */
ZQ_API const char *ZQ_HTTP_AcceptList(const ZQ_HTTP_Headers *headers);

ZQ_END_C

#endif
