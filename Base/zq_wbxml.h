/* WBXML encoder (WAP Binary XML 1.1-1.3): XML text into WBXML, driven by a
 * registry of document types, each a token table loaded from a map. The
 * tables of the documents the system pushes are loaded by ZQ_WAPPush_Load
 * (SI, SL, CO), ZQ_WML_Load (WML 1.0-1.3) and ZQ_OTA_Load (over-the-air
 * browser settings and bookmarks, synchronisation settings).
 *
 * Encoding runs expat twice over the document: the first pass collects the
 * string table, the second writes. The document type comes from the
 * document type declaration (root name and public identifier); a document
 * without one, or of a type the registry lacks, is ZQ_RSInvalidDocumentType.
 * Markup errors are reported once through the error routine and returned
 * (ZQ_RSSyntaxError unless said otherwise); the first error ends the
 * encoding. One encoding at a time (the error text is process-wide).
 *
 * Entity references: besides XML's own five and character references,
 * the character entities of the WAP content formats (nbsp and shy, which
 * the WML DTDs declare and SI takes over) and those declared in the
 * document's internal subset are resolved, in text and in attribute
 * values. Any other entity reference fails the encoding with the error
 * "unknown entity '&name;'" (never dropped silently); an external entity
 * is not loaded (an error as well). */
#ifndef ZQ_WBXML_H
#define ZQ_WBXML_H

#include "zq_defs.h"
#include "zq_parse_error.h"
#include "zq_status.h"

ZQ_BEGIN_C

/* Global tokens. */
#define ZQ_WBXML_END 0x01
#define ZQ_WBXML_STR_I 0x03
#define ZQ_WBXML_LITERAL 0x04
#define ZQ_WBXML_EXT_T_0 0x80
#define ZQ_WBXML_EXT_T_1 0x81
#define ZQ_WBXML_EXT_T_2 0x82
#define ZQ_WBXML_OPAQUE 0xC3
/* Tag bits. */
#define ZQ_WBXML_TAG_CONTENT 0x40
#define ZQ_WBXML_TAG_ATTRIBUTES 0x80
/* The charset written in every header: UTF-8 (IANA MIBenum 106). */
#define ZQ_WBXML_CHARSET_UTF8 106

typedef struct ZQ_WBXML_Codec ZQ_WBXML_Codec;
typedef struct ZQ_WBXML_EncodeState ZQ_WBXML_EncodeState;

/* Text of an element: consumes a prefix of the text and sets *used; with
 * final 0 it may leave an unfinished piece for the next call. */
typedef ZQ_RS (*ZQ_WBXML_TextEncoder)(ZQ_WBXML_EncodeState *state, uint32_t len,
                                      const char *text, int final, uint32_t *used);
/* A whole attribute value (or the rest behind a matched value prefix). */
typedef ZQ_RS (*ZQ_WBXML_ValueEncoder)(ZQ_WBXML_EncodeState *state, uint32_t len,
                                       const char *value);

/* Row types of a token map. */
#define ZQ_WBXML_MAP_END 0
#define ZQ_WBXML_MAP_ELEMENT 2
#define ZQ_WBXML_MAP_ATTRIBUTE 3
#define ZQ_WBXML_MAP_VALUE 4 /* carried, not loaded */

typedef struct ZQ_WBXML_Map {
    uint8_t page;
    uint8_t code;
    uint8_t type;
    const char *name;
    const char *prefix; /* attribute value prefix, or null */
    ZQ_WBXML_ValueEncoder encoder; /* codes the value behind the prefix, or null */
    ZQ_WBXML_ValueEncoder decoder; /* none */
} ZQ_WBXML_Map;

/* An empty registry; ZQ_RSOutOfMemory. */
ZQ_API ZQ_RS ZQ_WBXML_Create(ZQ_WBXML_Codec **codec);
/* Frees the registry and every document type; *codec becomes null. */
ZQ_API ZQ_RS ZQ_WBXML_Destroy(ZQ_WBXML_Codec **codec);
/* Registers one document type (dtdId "" for none) from a map ended by a
 * row of type 0. Null encoders select the defaults (inline strings). A
 * page above 1 is ZQ_RSInvalidParameter; a second row for one attribute
 * code, or a second type of the same name and identifier,
 * ZQ_RSAlreadyExists. On failure nothing of the type stays. */
ZQ_API ZQ_RS ZQ_WBXML_Load(ZQ_WBXML_Codec *codec, const char *dtdName, const char *dtdId,
                           uint8_t dtdVersion, uint32_t dtdCode, const char *dtdMimeType,
                           ZQ_WBXML_TextEncoder contentEnc, ZQ_WBXML_ValueEncoder valueEnc,
                           const ZQ_WBXML_Map *map, int strict);
ZQ_API ZQ_RS ZQ_WAPPush_Load(ZQ_WBXML_Codec *codec);
ZQ_API ZQ_RS ZQ_WML_Load(ZQ_WBXML_Codec *codec);
ZQ_API ZQ_RS ZQ_OTA_Load(ZQ_WBXML_Codec *codec);

/* Encodes one UTF-8 XML document. *contentType (may be null) receives the
 * MIME type of the result; *buffUsed is written on success only. */
ZQ_API ZQ_RS ZQ_WBXML_Encode(ZQ_WBXML_Codec *codec, uint32_t sourceLen, const char *source,
                             const char **contentType, uint32_t buffSize, unsigned char *buff,
                             uint32_t *buffUsed, ZQ_ParseErrorFunc error, void *errorTag);

/* ---- Coding blocks for encoders ---- */

/* Raw octets into the output (nothing in the first pass). */
ZQ_API ZQ_RS ZQ_WBXML_EncBytes(ZQ_WBXML_EncodeState *state, uint32_t len, const void *bytes);
/* A multi-byte integer: 7 bits an octet, high group first. */
ZQ_API ZQ_RS ZQ_WBXML_EncUInt32(ZQ_WBXML_EncodeState *state, uint32_t value);
/* Text into the open inline string (opened when none is); close writes
 * its 0 octet when one is open. */
ZQ_API ZQ_RS ZQ_WBXML_EncInline(ZQ_WBXML_EncodeState *state, uint32_t len, const char *text);
ZQ_API ZQ_RS ZQ_WBXML_EncInlineClose(ZQ_WBXML_EncodeState *state);
/* The string-table reference of a name (added in the first pass). */
ZQ_API ZQ_RS ZQ_WBXML_EncTableRef(ZQ_WBXML_EncodeState *state, uint32_t len, const char *name);
/* The name of the attribute whose value is being coded; empty while
 * element text is coded. */
ZQ_API const char *ZQ_WBXML_AttributeName(const ZQ_WBXML_EncodeState *state);
/* Reports a markup error through the error routine; returns rs. */
ZQ_API ZQ_RS ZQ_WBXML_ErrorReport(ZQ_WBXML_EncodeState *state, ZQ_RS rs, const char *format,
                                  ...) __attribute__((format(printf, 3, 4)));

/* Default coders: inline strings. */
ZQ_API ZQ_RS ZQ_WBXML_EncDefaultContent(ZQ_WBXML_EncodeState *state, uint32_t len,
                                        const char *text, int final, uint32_t *used);
ZQ_API ZQ_RS ZQ_WBXML_EncDefaultValue(ZQ_WBXML_EncodeState *state, uint32_t len,
                                      const char *value);
/* WML coders: variable references $name, $(name) and $(name:conv). A
 * reference without a conversion is written as the conversion WML gives
 * it by default: escape (EXT_T_0) in the values of href, src and the event
 * attributes (on...), which hold addresses; no conversion (EXT_T_2)
 * elsewhere, in element text and in other attribute values (setvar,
 * postfield and input values, titles). */
ZQ_API ZQ_RS ZQ_WML_EncContent(ZQ_WBXML_EncodeState *state, uint32_t len, const char *text,
                               int final, uint32_t *used);
ZQ_API ZQ_RS ZQ_WML_EncValue(ZQ_WBXML_EncodeState *state, uint32_t len, const char *value);
/* SI dates (created, si-expires): exactly YYYY-MM-DDThh:mm:ssZ, written as
 * OPAQUE with the 14 digits packed two an octet and trailing zero octets
 * dropped; else ZQ_RSSyntaxError. */
ZQ_API ZQ_RS ZQ_WAPPush_DateEncoder(ZQ_WBXML_EncodeState *state, uint32_t len,
                                    const char *value);

ZQ_END_C

#endif
