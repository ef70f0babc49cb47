/* WSP binary headers (WAP-230-WSP): the encoder of a parsed header set
 * (ZQ_HTTP_Headers, zq_http.h) into WSP header fields, the head of a
 * connectionless Push PDU, and the tables of WSP assigned numbers
 * (parameters, content types, character sets, languages, push application
 * ids).
 *
 * Only the encoding direction exists. Every write checks the room left and
 * fails with ZQ_RSBufferOverflow; the first error ends an encoding and is
 * returned, the output holding what was written before it. The scratch
 * buffers and the error slot are process-wide: one encoding at a time. */
#ifndef ZQ_WSP_H
#define ZQ_WSP_H

#include "zq_defs.h"
#include "zq_http.h"
#include "zq_status.h"

ZQ_BEGIN_C

/* Encoder state: the caller sets outLeft and out; both advance. */
typedef struct ZQ_HTTP_EncodeState {
    uint8_t version; /* WSP encoding version (not consulted) */
    uint8_t strict;  /* not consulted */
    uint32_t outLeft;
    unsigned char *out;
} ZQ_HTTP_EncodeState;

/* ---- Tables ---- */

typedef struct ZQ_HTTP_ParamInfo {
    const char *name;
    uint8_t code;
    uint8_t version; /* 0x11..0x14: WSP 1.1 to 1.4 */
    ZQ_HTTP_ValueCoder encoder;
    ZQ_HTTP_ValueCoder decoder; /* none */
} ZQ_HTTP_ParamInfo;

typedef struct ZQ_HTTP_ContentTypeInfo {
    uint16_t code;
    uint8_t version;
    uint8_t wildcard; /* a type with "*" in it */
    const char *name;
} ZQ_HTTP_ContentTypeInfo;

typedef struct ZQ_HTTP_CharsetInfo {
    uint8_t id;    /* row number */
    uint16_t code; /* IANA MIBenum; 0 for "*" */
    const char *name;
} ZQ_HTTP_CharsetInfo;

typedef struct ZQ_HTTP_LanguageInfo {
    uint8_t code;
    const char *name;
    const char *mnemonic; /* ISO 639 two-letter code */
} ZQ_HTTP_LanguageInfo;

typedef struct ZQ_HTTP_ApplicationIdInfo {
    uint8_t code;
    uint8_t version;
    const char *name;
} ZQ_HTTP_ApplicationIdInfo;

/* Lookups: ZQ_RSNotFound when there is no row. By-name lookups ignore case
 * and refuse names of 64 characters or more with ZQ_RSBufferOverflow. A
 * content type or language is found by its full name; a language also by
 * its ISO 639 code. Where a parameter name has two codes, the older one is
 * found. An application id is found by the text after its first ':' (or
 * by the whole text when it has none). Character sets are found by row id. */
ZQ_API ZQ_RS ZQ_HTTP_ContentTypeFindByName(const char *name, const ZQ_HTTP_ContentTypeInfo **row);
ZQ_API ZQ_RS ZQ_HTTP_ContentTypeFindByCode(int code, const ZQ_HTTP_ContentTypeInfo **row);
ZQ_API ZQ_RS ZQ_HTTP_CharsetFindByName(const char *name, const ZQ_HTTP_CharsetInfo **row);
ZQ_API ZQ_RS ZQ_HTTP_CharsetFindById(int id, const ZQ_HTTP_CharsetInfo **row);
ZQ_API ZQ_RS ZQ_HTTP_LanguageFindByName(const char *name, const ZQ_HTTP_LanguageInfo **row);
ZQ_API ZQ_RS ZQ_HTTP_LanguageFindByCode(int code, const ZQ_HTTP_LanguageInfo **row);
ZQ_API ZQ_RS ZQ_HTTP_ParamFindByName(const char *name, const ZQ_HTTP_ParamInfo **row);
ZQ_API ZQ_RS ZQ_HTTP_ParamFindByCode(int code, const ZQ_HTTP_ParamInfo **row);
ZQ_API ZQ_RS ZQ_HTTP_ApplicationIdFindByName(const char *name,
                                             const ZQ_HTTP_ApplicationIdInfo **row);
ZQ_API ZQ_RS ZQ_HTTP_ApplicationIdFindByCode(int code, const ZQ_HTTP_ApplicationIdInfo **row);

/* ---- Primitive codings ---- */

/* Short-integer below 128, else Long-integer (length, 1-4 octets). */
ZQ_API ZQ_RS ZQ_HTTP_EncInt(ZQ_HTTP_EncodeState *state, uint32_t value);
/* Text-string: Quote (127) before a first octet >= 128; a text in double
 * quotes as Quoted-string; then the text and a 0 octet. */
ZQ_API ZQ_RS ZQ_HTTP_EncString(ZQ_HTTP_EncodeState *state, uint32_t len, const char *text);
/* uintvar: 7 bits an octet, high group first, at most 5 octets. */
ZQ_API ZQ_RS ZQ_HTTP_EncVarInt(ZQ_HTTP_EncodeState *state, uint32_t value);
/* The name at index i of names (ignoring case) as 0x80 + i; no match gives
 * a Text-string when textAllowed, else ZQ_RSInvalidPDU. */
ZQ_API ZQ_RS ZQ_HTTP_EncToken(ZQ_HTTP_EncodeState *state, uint32_t len, const char *value,
                              uint32_t count, const char *const *names, int textAllowed);

/* The XWapApplicationId coder has no header row (the header uses
 * ZQ_HTTP_EncodeApplicationId); the rest are declared in zq_http.h. */
ZQ_API ZQ_RS ZQ_HTTP_EncodeXWapApplicationId(ZQ_HTTP_EncodeState *state, uint32_t len,
                                             const char *value);
ZQ_API ZQ_RS ZQ_HTTP_EncodeKnownCharset(ZQ_HTTP_EncodeState *state, uint32_t len,
                                        const char *value);
ZQ_API ZQ_RS ZQ_HTTP_EncodeQ(ZQ_HTTP_EncodeState *state, uint32_t len, const char *value);
ZQ_API ZQ_RS ZQ_HTTP_EncodeNoValue(ZQ_HTTP_EncodeState *state, uint32_t len, const char *value);
/* One value with its ';' parameters (Value-length form when it has any). */
ZQ_API ZQ_RS ZQ_HTTP_EncodeValueWithParams(ZQ_HTTP_EncodeState *state, ZQ_HTTP_ValueCoder encoder,
                                           uint32_t len, const char *value);

/* ---- Headers and push head ---- */

/* Every set header in id order as fields (a list header: one field per
 * ','-separated element). */
ZQ_API ZQ_RS ZQ_HTTP_EncodeHeaders(ZQ_HTTP_EncodeState *state, const ZQ_HTTP_Headers *hdrs);
/* Connectionless Push PDU head: the transaction id octet when tid is not
 * null (*tid is then increased by one), type 0x06, HeadersLen (uintvar),
 * the Content-Type value (required, else ZQ_RSInvalidPDU) and the other
 * set headers as fields. The content is the caller's to append. */
ZQ_API ZQ_RS ZQ_HTTP_EncodePush(ZQ_HTTP_EncodeState *state, uint8_t *tid,
                                const ZQ_HTTP_Headers *hdrs);
/* The same into a caller's buffer; *buffUsed receives the length. */
ZQ_API ZQ_RS ZQ_HTTP_HeadersEncode(const ZQ_HTTP_Headers *hdrs, uint32_t buffSize,
                                   unsigned char *buff, uint32_t *buffUsed);
ZQ_API ZQ_RS ZQ_HTTP_PushEncode(uint8_t *tid, const ZQ_HTTP_Headers *hdrs, uint32_t buffSize,
                                unsigned char *buff, uint32_t *buffUsed);

/* ---- Error text ---- */

/* Formats a text into the 256-byte error buffer and remembers rs; returns rs. */
ZQ_API ZQ_RS ZQ_HTTP_ErrorText(ZQ_RS rs, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
/* Copies text into the error slot unless one is set; returns the
 * remembered status. */
ZQ_API ZQ_RS ZQ_HTTP_ErrorSet(const char *text);
/* The set text, or null. */
ZQ_API const char *ZQ_HTTP_Error(void);
ZQ_API void ZQ_HTTP_ErrorReset(void);

ZQ_END_C

#endif
