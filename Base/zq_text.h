/* Text codecs and string helpers: UCS-2 narrowing and widening, hexadecimal
 * text and dumps, XML/WML entities, URL coding, quoted-printable and RFC 2047
 * encoded words, base64 and counted text views.
 *
 * Every function writes into the caller's buffer (its size given) or into a
 * static buffer of its own that stays valid until the next call of the same
 * function; none allocates a result for the caller. Sizes are counted in
 * bytes for 8-bit text and binary data and in units for UCS-2 text. No
 * locking: the static buffers assume one thread at a time. */
#ifndef ZQ_TEXT_H
#define ZQ_TEXT_H

#include "zq_defs.h"

ZQ_BEGIN_C

/* ---- UCS-2 <-> 8-bit (no charset conversion: low byte / same value) ---- */

/* Units of a NUL-terminated UCS-2 string before its terminator. */
static inline size_t ZQ_WChar_Length(const ZQ_WCHAR *ws)
{
    size_t n = 0;
    while (ws[n] != 0)
        n++;
    return n;
}

/* Units of the UTF-16 character at `at`, of `left` units (at least 1): 2
 * for a surrogate pair, else 1 (also for half a pair without its other
 * half, which a converter rejects on its own). */
static inline size_t ZQ_WChar_CharUnits(const ZQ_WCHAR *at, size_t left)
{
    return left >= 2 && at[0] >= 0xD800 && at[0] <= 0xDBFF && at[1] >= 0xDC00 && at[1] <= 0xDFFF ? 2 : 1;
}

/* Capacity of the static result buffers, terminator included. */
#define ZQ_WCHAR_STRING_MAX 4096

/* Narrows a NUL-terminated UCS-2 string (at most 4095 units); NULL gives
 * NULL. */
ZQ_API const char *ZQ_WChar_ToString(const ZQ_WCHAR *ws);
/* Narrows exactly len units (at most 4095), NUL units included. */
ZQ_API const char *ZQ_WChar_ToStringN(const ZQ_WCHAR *ws, uint32_t len);
/* The widening counterparts. */
ZQ_API const ZQ_WCHAR *ZQ_WChar_ToWString(const char *s);
ZQ_API const ZQ_WCHAR *ZQ_WChar_ToWStringN(const char *s, uint32_t len);

/* ---- UTF-16 <-> UTF-8 (what the service shows and logs) ---- */

/* 8-bit text as UTF-16: the len bytes read as UTF-8, a byte that is no part
 * of a well-formed UTF-8 character standing for the Latin-1 character of
 * its value (as text of earlier builds and of other programs has it).
 * Writes at most destSize - 1 units and a terminator into dest (nothing
 * when destSize is 0), never half a surrogate pair; returns the units of
 * the whole text (more than destSize - 1: it was cut). */
ZQ_API uint32_t ZQ_WChar_FromUtf8(const char *s, uint32_t len, ZQ_WCHAR *dest, uint32_t destSize);
/* UTF-16 text of len units as UTF-8, half a surrogate pair as '?'. Writes
 * at most destSize - 1 bytes, whole characters only, and a terminator into
 * dest (nothing when destSize is 0); returns the bytes of the whole text
 * (more than destSize - 1: it was cut). */
ZQ_API uint32_t ZQ_WChar_ToUtf8(const ZQ_WCHAR *ws, uint32_t len, char *dest, uint32_t destSize);
/* A NUL-terminated UTF-16 string (at most 4095 units) as UTF-8 in a static
 * buffer, as ZQ_WChar_ToString narrows it: the text of traces and of the
 * console. NULL gives NULL. */
ZQ_API const char *ZQ_WChar_ToUtf8String(const ZQ_WCHAR *ws);

/* Maps a conversion error number (errno of the charset facade) to a status:
 * E2BIG -> 420003, EINVAL and EILSEQ -> 420063, anything else -> 420024. */
ZQ_API ZQ_RS ZQ_WChar_ErrToRS(int err);

/* ---- Hexadecimal ---- */

/* Two hex digits per byte, high nibble first, NUL-terminated; 420003 when
 * outSize is below 2 * inSize + 1. */
ZQ_API ZQ_RS ZQ_Hex_StringCase(uint32_t inSize, const void *inBuff, uint32_t outSize,
                               char *outBuff, ZQ_BOOL lower);
ZQ_API ZQ_RS ZQ_Hex_StringLower(uint32_t inSize, const void *inBuff, uint32_t outSize,
                                char *outBuff);

/* Converts NUL-terminated hex text (digits and capitals A-F) to bytes, pair
 * by pair, up to the first pair whose first character is not a hex digit
 * (success). A pair cut by the end of the text or with a non-hex second
 * character gives 420002; at most outSize - 1 bytes are written (420003
 * beyond). *outUsed receives the number of bytes written. */
ZQ_API ZQ_RS ZQ_Hex_Buffer(const char *in, uint32_t outSize, uint32_t *outUsed, void *outBuff);

/* Hex dump in lines of 16 bytes:
 *   "%.3d %.5x " line number and offset, "%.2x " per byte, "- " the bytes as
 *   characters (below 32 or above 127 as '.') and "\n".
 * Stops after the last whole line when the next one would not fit (420003);
 * the text always ends with a NUL when outSize is not 0. */
ZQ_API ZQ_RS ZQ_Hex_Print(uint32_t inSize, const void *inBuff, uint32_t outSize, char *outBuff);
/* ZQ_Hex_Print into a static buffer of 1024 bytes (for traces). */
ZQ_API const char *ZQ_Hex_Show(uint32_t inSize, const void *inBuff);

/* ---- XML / WML entities ---- */

/* & < > " ' become "&amp;" "&lt;" "&gt;" "&#x22;" "&#x27;"; in WML mode '$'
 * is doubled. 8-bit output, not NUL-terminated, always below destSize
 * (420003 for a piece that would reach it). *destUsed gets the length. */
ZQ_API ZQ_RS ZQ_Entity_EncodeS(uint32_t sourceSize, const char *source, ZQ_BOOL wml,
                               uint32_t destSize, char *dest, uint32_t *destUsed);
/* UCS-2 source: characters above 255 are written as "&#%d;", others as the
 * byte of the same value. */
ZQ_API ZQ_RS ZQ_Entity_Encode(uint32_t sourceSize, const ZQ_WCHAR *source, ZQ_BOOL wml,
                              uint32_t destSize, char *dest, uint32_t *destUsed);
/* UCS-2 source and output (sizes in units); the output may fill destSize. */
ZQ_API ZQ_RS ZQ_Entity_EncodeW(uint32_t sourceSize, const ZQ_WCHAR *source, ZQ_BOOL wml,
                               uint32_t destSize, ZQ_WCHAR *dest, uint32_t *destUsed);

/* ---- URL text (8-bit, no terminator; *destUsed gets the length) ---- */

/* "%xx" (either case) becomes the byte, '+' a space. A '%' without two hex
 * digits, or input left when destSize bytes are written, gives 420003. */
ZQ_API ZQ_RS ZQ_Url_Decode(uint32_t sourceSize, const char *source, uint32_t destSize,
                           char *dest, uint32_t *destUsed);
/* Keeps letters, digits and ! & ' ( ) * + , - . / : ; = ? @ _ ; every other
 * byte becomes '%' and two lower-case hex digits. The output stays below
 * destSize (else 420003). */
ZQ_API ZQ_RS ZQ_Url_Encode(uint32_t sourceSize, const char *source, uint32_t destSize,
                           char *dest, uint32_t *destUsed);
/* The same for one component: keeps letters, digits and ! * , - . / : ; _ */
ZQ_API ZQ_RS ZQ_Url_EncodePart(uint32_t sourceSize, const char *source, uint32_t destSize,
                               char *dest, uint32_t *destUsed);

/* ---- Quoted-printable and RFC 2047 ---- */

/* Quoted-printable body encoding; soft break "=\r\n" before a byte when the
 * output line holds more than 68 characters; control bytes, bytes from 128
 * and '=' become "=XX"; in mail mode a '.' starting a line is doubled.
 * 420003 when destSize runs out (*destUsed holds what was written). */
ZQ_API ZQ_RS ZQ_Printable_BodyEncode(uint32_t sourceSize, const char *source, ZQ_BOOL mail,
                                     uint32_t destSize, char *dest, uint32_t *destUsed);
/* Quoted-printable decoding; with header set, '_' becomes a space. "=\r\n"
 * is removed, "=XX" (either case) becomes the byte, any other '=' is
 * copied. Input left when destSize bytes are written gives 420003. */
ZQ_API ZQ_RS ZQ_Printable_BodyDecodeInt(uint32_t sourceSize, const char *source, ZQ_BOOL header,
                                        uint32_t destSize, char *destBuff, uint32_t *destUsed);
ZQ_API ZQ_RS ZQ_Printable_BodyDecode(uint32_t sourceSize, const char *source, uint32_t destSize,
                                     char *destBuff, uint32_t *destUsed);
/* One encoded word "=?charset?B?...?=" of UTF-16 text converted to
 * destCharset (420062 when it cannot be opened; unconvertible characters
 * become '?'). destSize must exceed the whole word (420003 otherwise); the
 * word is NUL-terminated, *destUsed excludes the NUL. */
ZQ_API ZQ_RS ZQ_Printable_HeaderEncode(uint32_t sourceSize, const ZQ_WCHAR *source,
                                       const char *destCharset, uint32_t destSize, char *dest,
                                       uint32_t *destUsed);
/* Decodes a header value with encoded words into UTF-16 (destSize and
 * *destUsed in units, no terminator). Plain text is read in defaultCharset
 * ("WINDOWS-1252" when NULL or empty); white space between two encoded
 * words is dropped (RFC 2047), and the bytes of adjacent words in one
 * charset are converted together (a character split between them is
 * whole). Base64 text is read as Python's email package reads it:
 * characters outside the alphabet are passed over and the first complete
 * padding ends it. An encoded word that is malformed or whose text does
 * not decode (a base64 group of one character) is text as it was written;
 * the words around it are decoded. An encoded word labelled ISO-8859-1 or
 * US-ASCII is read as WINDOWS-1252 (ZQ_Charset_ReadAsWindows1252); one in
 * a charset that cannot be opened is read in defaultCharset. Characters
 * that cannot be converted, and NUL, become '?': the output never holds a
 * NUL. 420062 when defaultCharset cannot be opened, 420003 when the output
 * is full with input left, 420001 without memory. */
ZQ_API ZQ_RS ZQ_Printable_HeaderDecode(uint32_t sourceSize, const char *source,
                                       const char *defaultCharset, uint32_t destSize,
                                       ZQ_WCHAR *destBuff, uint32_t *destUsed);
/* Whether text labelled with the charset name is read as WINDOWS-1252: the
 * label names ISO-8859-1 or US-ASCII, by any of their names (IANA's and
 * the system converter's aliases: latin1, l1, iso_8859-1, cp819, ascii,
 * ANSI_X3.4-1968 ..., compared without regard to case and punctuation).
 * WINDOWS-1252 is their superset, and text so labelled is mostly written
 * in it (quotes, dashes and the euro sign in 0x80-0x9F, which are control
 * characters in ISO-8859-1); browsers read such labels so too (the WHATWG
 * Encoding standard). FALSE for NULL and every other name. The names of
 * the foundation's own table (IANA's) are answered by it; only another
 * name has the system converter's lists read (once a process). */
ZQ_API ZQ_BOOL ZQ_Charset_ReadAsWindows1252(const char *label);

/* ---- Base64 (RFC 4648 alphabet; the ZQ_UU_ names are historical) ---- */

/* One run of characters with '=' padding, no line breaks, no NUL; outSize
 * must exceed the encoded length (420003 otherwise). */
ZQ_API ZQ_RS ZQ_UU_EncodeLine(uint32_t inSize, const void *inBuff, uint32_t outSize, char *out,
                              uint32_t *outUsed);
/* Lines of at most 48 input bytes (64 characters), each followed by CR LF;
 * 420003 when a line or its CR LF does not fit. */
ZQ_API ZQ_RS ZQ_UU_Encode(uint32_t inSize, const void *inBuff, uint32_t outSize, char *out,
                          uint32_t *outUsed);
/* Decodes base64, skipping white space; characters outside the alphabet
 * count as zero bits, the padding at the end removes one or two bytes.
 * Before each group of four characters the output must have room for four
 * bytes (420003 otherwise). */
ZQ_API ZQ_RS ZQ_UU_Decode(uint32_t inSize, const char *inBuff, uint32_t outSize, void *outBuff,
                          uint32_t *outUsed);

/* ---- Counted text views ---- */

/* A view of 8-bit text: not NUL-terminated; the operations move val and
 * change len without copying. */
typedef struct ZQ_Text {
    uint32_t len;
    const char *val;
} ZQ_Text;

/* Removes tab, line feed, carriage return and space at both ends. */
ZQ_API void ZQ_Text_Strip(ZQ_Text *text);
/* Removes a pair of matching double quotes or apostrophes around a text of
 * more than one character. */
ZQ_API void ZQ_Text_StripQuotes(ZQ_Text *text);
/* out becomes the text up to the first separator (or all of it, leaving
 * text empty); text moves past that separator and the separators after it. */
ZQ_API void ZQ_Text_Part(ZQ_Text *text, const char *separators, ZQ_Text *out);
/* As ZQ_Text_Part, but separators inside "...", '...', <...>, (...), [...]
 * and {...} do not count. */
ZQ_API void ZQ_Text_PartQuoteSafe(ZQ_Text *text, const char *separators, ZQ_Text *out);
/* out becomes the text between the first quote character found and its next
 * occurrence (length 0 when there is none); text is not changed. */
ZQ_API void ZQ_Text_QuotedPart(const ZQ_Text *text, const char *quotes, ZQ_Text *out);
/* quotes holds an opening and a closing character; splits the text at the
 * first opening one and at the last closing one after it into before,
 * quoted and after, each stripped. FALSE (all three empty) when either is
 * missing or the text is shorter than two characters. */
ZQ_API ZQ_BOOL ZQ_Text_FindQuoted(const ZQ_Text *text, const char *quotes, ZQ_Text *before,
                                  ZQ_Text *quoted, ZQ_Text *after);
/* TRUE for length 0. */
ZQ_API ZQ_BOOL ZQ_Text_Empty(const ZQ_Text *text);
/* TRUE when every character is a decimal digit (an empty text too). */
ZQ_API ZQ_BOOL ZQ_Text_Numeric(const ZQ_Text *text);
/* The value of the decimal number at the start of the view, as atoi reads
 * it (leading white space, optional sign; clamped to the int range). */
ZQ_API int ZQ_Text_Value(const ZQ_Text *text);

ZQ_END_C

#endif
