/* Incremental MIME parser.
 *
 * Reads one Internet message (RFC 822 header, MIME parts, multipart nesting,
 * enclosed "message/rfc822" messages) chunk by chunk and reports what it
 * finds through callbacks. It keeps no copy of the message: memory is fixed
 * per parser plus one record per open part.
 *
 * Part labels: the message itself is "0"; the parts of a multipart count
 * from 1 behind their parent's label and a "." ("0.1", "0.2.3"); the body
 * of an enclosed message is its part's label followed by ".0". A label has
 * at most 63 characters.
 *
 * Lines end at CR LF, at a LF alone or at a CR alone. A line of any length
 * is read; one longer than ZQ_MIME_LINE_MAX bytes is handled in pieces.
 * A delimiter line is "--" and a boundary of one of the open multiparts
 * followed only by white space; it ends every part opened inside that
 * multipart. A line that starts with "--", the boundary and "--" is the
 * close delimiter whatever follows on it (as other mail readers take it,
 * so that no text behind it is read into the last part). The line end in
 * front of a delimiter belongs to it and is not body.
 *
 * Callback texts are NUL-terminated UTF-8 unless said otherwise; they point
 * into the parser's buffers and are valid only during the call. Callbacks
 * may be changed at any time, also from inside a callback. A parser is used
 * by one thread at a time. */
#ifndef ZQ_MIME_H
#define ZQ_MIME_H

#include "zq_defs.h"
#include "zq_iconv.h"
#include "zq_list.h"
#include "zq_time.h"

ZQ_BEGIN_C

#define ZQ_MIME_LABEL_MAX 64       /* label buffer, terminator included */
#define ZQ_MIME_LINE_MAX 1023      /* a line (or a piece of a longer one) with its terminator */
#define ZQ_MIME_HEADER_MAX 65535   /* one header field as read, folded lines joined; the rest
                                      is cut (at a UTF-8 character boundary) */
#define ZQ_MIME_TEXT_MAX 16383     /* one header field decoded, UTF-16 units; the rest is cut
                                      at a character boundary */
#define ZQ_MIME_BOUNDARY_MAX 70    /* a multipart boundary (RFC 2046) */
#define ZQ_MIME_CHARSET_MAX 15     /* the header charset name given at creation */
#define ZQ_MIME_PARAMS_MAX 511     /* name/value pairs of a parameter list */

/* Fields of a part (terminator not included). A value that does not fit
 * is dropped (type, charset, boundary, Content-ID, disposition, transfer
 * encoding: a cut value would be a wrong one) or cut at a character
 * boundary (subject; a file name before its extension, see
 * ZQ_Mime_FileNameCut); the parse goes on either way. */
#define ZQ_MIME_TYPE_MAX 255       /* type "/" subtype, 127 characters each (RFC 6838) */
#define ZQ_MIME_PART_CHARSET_MAX 40 /* a charset name (RFC 2978) */
#define ZQ_MIME_ID_MAX 255         /* Content-ID, or the name of a form-data field */
#define ZQ_MIME_DISPOSITION_MAX 15
#define ZQ_MIME_ENCODING_MAX 19
#define ZQ_MIME_FILENAME_CHARS 255 /* characters of a file name */
#define ZQ_MIME_FILENAME_MAX 1020  /* UTF-8 bytes: 255 characters of up to 4 bytes */
#define ZQ_MIME_SUBJECT_MAX ZQ_MIME_TEXT_MAX /* UTF-16 units */

/* Transfer encodings (ZQ_Mime_Part.encType). */
#define ZQ_MIME_ENC_NONE 0
#define ZQ_MIME_ENC_7BIT 1
#define ZQ_MIME_ENC_8BIT 2
#define ZQ_MIME_ENC_BINARY 3
#define ZQ_MIME_ENC_BASE64 4
#define ZQ_MIME_ENC_QP 5

/* Start and end of a part: its label. */
typedef void (*ZQ_Mime_PartFunc)(void *tag, const char *label);
/* A header field: lower-case name (the raw text before the colon: an
 * encoded word never makes one; a line whose text before the colon is no
 * field name is no field), value (for "content-" fields the part before
 * the first ";"; for "date" the value without its comments, each run of
 * white space as one blank) and the parameter list name, value, ..., NULL
 * (names lower-case, values unquoted; empty except for "content-" fields).
 * RFC 2231 parameters (name*, name*0, name*1*, ...) are given joined and
 * decoded to UTF-8 under their plain name, in place of a plain parameter of
 * that name. */
typedef void (*ZQ_Mime_HeaderFunc)(void *tag, const char *name, const char *value,
                                   const char *const *params);
/* An address field ("from", "to", "cc", "bcc", "sender", "reply-to",
 * "errors-to", "return-path" and every "list-" field): lower-case name and
 * the pairs display name, address (lower-case), ..., NULL. The addresses
 * are found in the field as written and only then are the display names
 * decoded, so that an encoded word never makes, eats or changes an
 * address; an encoded word in an address stays as written. A group's
 * name gives no pair, its members do (not in "list-" fields, whose ":"
 * belong to links). A display name is the phrase before an angle address
 * (quoted strings unquoted, quoted pairs unescaped, comments and blanks as
 * one blank), else a comment of the entry. A list too long for the
 * parser's room ends at an address, never inside one. */
typedef void (*ZQ_Mime_AddressFunc)(void *tag, const char *name, const char *const *list);
/* The "date" field, parsed (any date from the year 1900 to 9999; one
 * outside the range of ZQ_Time is given as the nearest end of that
 * range) after its comments and folding were removed (see
 * ZQ_Time_Parse). A date that cannot be read (no time, a day the month
 * does not have, hour 24, 80 characters or more, nothing at all) makes no
 * call here: the field goes to the header callback, and the parse goes
 * on. */
typedef void (*ZQ_Mime_DateFunc)(void *tag, const char *name, const ZQ_Time *time);
/* The header of a part is complete; empty strings for what it did not give.
 * The file name is the Content-Disposition's "filename", else the
 * Content-Type's "name". The parts of a multipart/digest without a type
 * are "message/rfc822". The subject is UTF-16. */
typedef void (*ZQ_Mime_SummaryFunc)(void *tag, const char *label, const char *type,
                                    const char *charset, const char *disposition,
                                    const char *id, const ZQ_WCHAR *subject,
                                    const char *fileName);
/* Decoded body bytes of the current part. */
typedef void (*ZQ_Mime_BodyFunc)(void *tag, uint32_t length, const char *bytes);
/* One raw line with its terminator (in dot-stuffed mode already unstuffed);
 * a longer line comes in pieces of at most ZQ_MIME_LINE_MAX bytes, the last
 * one with the terminator. The body of a non-text part without base64 or
 * quoted-printable encoding is not split into lines: outside dot-stuffed
 * mode it is scanned for its delimiter and goes to the body callback only. */
typedef void (*ZQ_Mime_LineFunc)(void *tag, uint32_t length, const char *line);

typedef struct ZQ_Mime_Work ZQ_Mime_Work;

typedef struct ZQ_Mime_Parser {
    void *userTag;
    ZQ_Mime_PartFunc partStartFunc;
    ZQ_Mime_PartFunc partEndFunc;
    ZQ_Mime_HeaderFunc headerFunc;
    ZQ_Mime_AddressFunc addressFunc;
    ZQ_Mime_DateFunc dateFunc;
    ZQ_Mime_SummaryFunc summaryFunc;
    ZQ_Mime_BodyFunc bodyFunc;
    ZQ_Mime_LineFunc lineFunc;
    zq_iconv_t headerConverter; /* "UTF-16LE" -> "UTF-8" */
    char headerCharset[ZQ_MIME_CHARSET_MAX + 1];
    uint8_t email; /* dot-stuffed input ending with a "." line */
    ZQ_ListTag stack; /* open parts, outermost first */
    uint32_t headerSize; /* bytes of the header field being collected (in the work area) */
    uint8_t headerCut;   /* ... and it was cut: the rest of the field is dropped */
    uint8_t lineLf;   /* `line` ends with a CR that ended the last chunk */
    uint8_t lineCont; /* the start of the current line was handled already */
    uint32_t lineSize;
    char line[ZQ_MIME_LINE_MAX + 1];
    uint32_t heldLen; /* the last body line end, held back: a delimiter may follow */
    char held[2];
    ZQ_Mime_Work *work; /* decoding buffers */
} ZQ_Mime_Parser;

typedef struct ZQ_Mime_Part {
    ZQ_Mime_Parser *parser;
    ZQ_ListTag list;
    uint32_t counter;
    char label[ZQ_MIME_LABEL_MAX];
    char type[ZQ_MIME_TYPE_MAX + 1];
    char charset[ZQ_MIME_PART_CHARSET_MAX + 1];
    /* A multipart's own boundary while its list of parts is open (from the
     * end of its header to its close delimiter); empty otherwise. */
    char boundary[ZQ_MIME_BOUNDARY_MAX + 1];
    char encoding[ZQ_MIME_ENCODING_MAX + 1];
    char id[ZQ_MIME_ID_MAX + 1];
    char disposition[ZQ_MIME_DISPOSITION_MAX + 1];
    char fileName[ZQ_MIME_FILENAME_MAX + 1];
    int encType;
    uint32_t boundaryLen;
    uint8_t headerDone;
    uint8_t isBinary;
    uint8_t isContent;
    uint8_t nameFromType; /* fileName is the Content-Type's "name" */
} ZQ_Mime_Part;

/* Creates a parser without callbacks. headerCharset (NULL or empty:
 * "WINDOWS-1252") is the charset of header bytes outside encoded words;
 * email selects dot-stuffed input. 420002 for a charset over 15 characters
 * or a NULL out pointer, 420001 out of memory, 420062 when a converter
 * cannot be opened. */
ZQ_API ZQ_RS ZQ_Mime_ParserCreate(ZQ_Mime_Parser **parser, const char *headerCharset,
                                  ZQ_BOOL email);
/* Drops the open parts without callbacks and frees the parser. */
ZQ_API ZQ_RS ZQ_Mime_ParserDestroy(ZQ_Mime_Parser *parser);

ZQ_API ZQ_RS ZQ_Mime_UserDataSet(ZQ_Mime_Parser *parser, void *tag);
ZQ_API ZQ_RS ZQ_Mime_PartHandlerSet(ZQ_Mime_Parser *parser, ZQ_Mime_PartFunc partStart,
                                    ZQ_Mime_PartFunc partEnd);
ZQ_API ZQ_RS ZQ_Mime_HeaderHandlerSet(ZQ_Mime_Parser *parser, ZQ_Mime_HeaderFunc func);
ZQ_API ZQ_RS ZQ_Mime_AddressHandlerSet(ZQ_Mime_Parser *parser, ZQ_Mime_AddressFunc func);
ZQ_API ZQ_RS ZQ_Mime_DateHandlerSet(ZQ_Mime_Parser *parser, ZQ_Mime_DateFunc func);
ZQ_API ZQ_RS ZQ_Mime_SummaryHandlerSet(ZQ_Mime_Parser *parser, ZQ_Mime_SummaryFunc func);
ZQ_API ZQ_RS ZQ_Mime_BodyHandlerSet(ZQ_Mime_Parser *parser, ZQ_Mime_BodyFunc func);
ZQ_API ZQ_RS ZQ_Mime_LineHandlerSet(ZQ_Mime_Parser *parser, ZQ_Mime_LineFunc func);

/* Feeds one chunk of any size (down to one byte). Returns 0 when the
 * message has ended (inside this chunk, or because `final` is set),
 * 420025 when more input is needed, any other status on a parse error (the
 * parser stays as it was; destroy it). *used (may be NULL) is set to 0, or,
 * when the message ends inside the chunk, to the number of chunk bytes
 * behind the message's last line, plus 5 when the end was a "." line. A
 * parser whose message has ended starts a new message on the next call. */
ZQ_API ZQ_RS ZQ_Mime_Parse(ZQ_Mime_Parser *parser, uint32_t length, const char *chunk,
                           ZQ_BOOL final, uint32_t *used);

/* Resets the current part for its next sibling: counter + 1, header
 * values, transfer encoding, id and subject emptied, label rebuilt; 420003
 * when the label would not fit. */
ZQ_API ZQ_RS ZQ_Mime_PartNext(ZQ_Mime_Part *part);

/* Cuts a UTF-8 file name of len bytes to at most maxChars characters and
 * maxBytes bytes into out (maxBytes + 1 bytes, NUL-terminated): a name
 * that fits is copied whole; a longer one keeps its extension (the last
 * "." and up to 16 bytes behind it) and loses characters before it,
 * never part of a UTF-8 sequence. Returns the bytes written. */
ZQ_API uint32_t ZQ_Mime_FileNameCut(const char *name, uint32_t len, uint32_t maxChars,
                                    uint32_t maxBytes, char *out);

/* Frees the work area the calling thread keeps for its next parser. Not
 * exported: the engine calls it when it stops, before it lists the memory
 * still in use. */
void ZQ_Mime_SpareFree(void);

ZQ_END_C

#endif
