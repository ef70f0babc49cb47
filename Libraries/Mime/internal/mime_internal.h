/* Internal steps of the MIME parser, shared by its source files. */
#ifndef ZQ_MIME_INTERNAL_H
#define ZQ_MIME_INTERNAL_H

#include "zq_mime.h"
#include "zq_text.h"

/* Pairs of an address list (the rest of a longer list is not reported). */
#define ZQ_MIME_LIST_MAX 4096

/* Decoded body bytes are collected here and handed to the body callback
 * when the buffer is full and before any other callback. */
#define ZQ_MIME_OUT_SIZE 16384

/* Decoding buffers of one parser, allocated with it. */
struct ZQ_Mime_Work {
    char header[ZQ_MIME_HEADER_MAX + 1];    /* the header field being collected */
    ZQ_WCHAR wide[ZQ_MIME_TEXT_MAX + 1];    /* the decoded header field (UTF-16) */
    char text[3 * ZQ_MIME_TEXT_MAX + 8];    /* the same in UTF-8 */
    char params[3 * ZQ_MIME_TEXT_MAX + 8];  /* RFC 2231 parameter values in UTF-8 */
    /* The subject of the part whose header is being read, for its summary
     * (a part's header is complete before the next one begins). */
    ZQ_WCHAR subject[ZQ_MIME_SUBJECT_MAX + 1];
    const char *list[2 * ZQ_MIME_LIST_MAX + 2]; /* parameter or address list */
    char out[ZQ_MIME_OUT_SIZE];             /* decoded body bytes not yet delivered */
    uint32_t outLen;
    uint32_t b64Bits;                       /* base64: sextets of an unfinished group */
    uint32_t b64Count;                      /* ... and their number (0 to 3) */
    char qp[2];                             /* quoted-printable: "=" and what followed, cut */
    uint32_t qpLen;                         /* ... by the end of the data so far */
    zq_iconv_t plain;                       /* header charset -> "UTF-16LE" */
    zq_iconv_t utf8;                        /* "UTF-8" -> "UTF-16LE" */
    uint8_t ended;                          /* the message ended in this chunk */
    uint8_t dotEnd;                         /* ... at a "." line */
};

inline char ZQ_Mime_LowerChar(char c)
{
    return (c >= 'A' && c <= 'Z') ? (char)(c - 'A' + 'a') : c;
}

/* Lower-cases ASCII letters in place. */
inline void ZQ_Mime_Lower(char *s, uint32_t len)
{
    for (uint32_t i = 0; i < len; ++i)
        s[i] = ZQ_Mime_LowerChar(s[i]);
}

/* Writes the terminator behind a view of a writable buffer and returns its
 * start; an empty view gives a constant empty string (its position may be
 * another view's). */
inline const char *ZQ_Mime_Terminate(const ZQ_Text &t)
{
    if (t.len == 0)
        return "";
    const_cast<char *>(t.val)[t.len] = '\0';
    return t.val;
}

/* The current (innermost) part, NULL when none is open. */
ZQ_Mime_Part *ZQ_Mime_PartPeek(ZQ_Mime_Parser *p);
/* The part that encloses `part`, NULL for the message itself. */
ZQ_Mime_Part *ZQ_Mime_PartParent(ZQ_Mime_Parser *p, ZQ_Mime_Part *part);
/* Opens a part with the given counter and makes it current; its label must
 * fit (420003), its memory be there (420001). No callback. */
ZQ_RS ZQ_Mime_PartPush(ZQ_Mime_Parser *p, uint32_t counter, ZQ_BOOL isContent);
/* Closes the current part (no callback). */
void ZQ_Mime_PartPop(ZQ_Mime_Parser *p);
/* Splits a chunk into lines (or scans body bytes for delimiters). 0 when
 * the message ended (*consumed: chunk bytes that belonged to it), 420025
 * when more input is needed, else an error. */
ZQ_RS ZQ_Mime_PartParse(ZQ_Mime_Parser *p, uint32_t len, const char *chunk, uint32_t *consumed);
/* Handles the header field collected in p->header for the current part. */
ZQ_RS ZQ_Mime_HeaderParse(ZQ_Mime_Parser *p);
/* Decodes raw header text (encoded words; raw UTF-8 as UTF-8, other bytes
 * in the header charset) into work->wide, NUL-terminated; *wideLen: its
 * units (cut at ZQ_MIME_TEXT_MAX, never through a surrogate pair). */
ZQ_RS ZQ_Mime_HeaderDecodeWide(ZQ_Mime_Parser *p, const char *raw, uint32_t len, uint32_t *wideLen);

/* ---- Structured fields (mime_address.cpp) ---- */

/* Reads the raw value of an address field into work->list: display name,
 * address, ..., NULL, the texts in work->text (work->params and
 * work->wide are used on the way). Quoted strings, comments, angle
 * addresses and domain literals are read as RFC 5322 writes them; with
 * `groups`, the name of a group (the text before a ":") gives no address
 * and its members do. Display names are decoded (encoded words, header
 * charset) after the addresses were found; addresses are lower-cased and
 * never decoded. A pair goes in whole or not at all: the list ends at the
 * first one that does not fit, and at the last entry of a field that was
 * `cut`. Fails only when decoding does (420001). */
ZQ_RS ZQ_Mime_AddressList(ZQ_Mime_Parser *p, const char *value, uint32_t len, bool groups, bool cut);
/* Copies the raw value of a structured field without its comments (nested
 * ones too), each run of white space and comments as one blank, without
 * blanks at either end, into out (size bytes; what does not fit is
 * dropped). Returns the bytes written (no terminator). */
uint32_t ZQ_Mime_Uncomment(const char *value, uint32_t len, char *out, uint32_t size);

/* ---- Parameters and charsets (mime_param.cpp) ---- */

/* Splits the value of a "content-" field into its main value (returned)
 * and its parameters, written into `list` as name, value, ..., NULL (RFC
 * 2231 parameters joined and decoded). The texts are NUL-terminated in
 * place inside `value` or in `decoded` (size bytes). */
ZQ_Text ZQ_Mime_ParamSplit(ZQ_Text value, const char **list, char *decoded,
                           uint32_t size);

/* Converts with `question` (qLen bytes) for every character that cannot be
 * converted (skipping inUnit input bytes for it); stops when `out` (outSize
 * bytes) is full. Returns the number of bytes written. */
size_t ZQ_Mime_ConvertLossy(zq_iconv_t cd, const char *in, size_t inLeft, size_t inUnit, char *out,
                            size_t outSize, const char *question, size_t qLen);
/* True when the bytes are valid UTF-8 (no overlong forms, no surrogates). */
bool ZQ_Mime_IsUtf8(const char *s, uint32_t len);

/* ---- Body decoding (mime_body.cpp) ---- */

/* The value of a hexadecimal digit (either case), -1 for another byte. */
int ZQ_Mime_HexValue(char c);

/* Decodes body bytes of the current part by its transfer encoding and
 * delivers them (nothing when no body callback is set). */
ZQ_RS ZQ_Mime_BodyParse(ZQ_Mime_Parser *p, uint32_t len, const char *data);
/* The part's body is complete: what the decoders hold back is decoded
 * (a quoted-printable "=" at the very end is a soft line break and
 * dropped) and everything collected is delivered. */
ZQ_RS ZQ_Mime_BodyEnd(ZQ_Mime_Parser *p);
/* Delivers the decoded bytes collected so far; called before every other
 * callback, so that the order of the callbacks is the order of the input. */
void ZQ_Mime_BodyFlush(ZQ_Mime_Parser *p);
/* Forgets the decoders' state (a new part's body begins). */
void ZQ_Mime_BodyReset(ZQ_Mime_Parser *p);

#endif
