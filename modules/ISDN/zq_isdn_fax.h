/* The ISDN module's fax file writer: a received fax stored through the
 * engine's file store as one MIME multipart document, a text part and one
 * base64 JPEG image (grayscale, libjpeg) per page.
 *
 * The call owns a new engine file (held, not yet committed) and its MIME
 * boundary. FaxFileHeader writes the head and the text part; FaxParserInit
 * makes the SFF parser whose page and line handlers compress each page
 * into its part as the lines arrive (nothing of a page is held but the
 * compressor's state); FaxFileTrailer closes the document; FaxParserFinish
 * frees the parser and the writer's state.
 *
 * Failures are traced. A page whose set-up fails, or on which libjpeg
 * reports an error, is not compressed further; the first such failure is
 * what FaxParserFinish returns (the library's errors never end the
 * process). Dispatcher thread only. */
#ifndef ZQ_ISDN_FAX_H
#define ZQ_ISDN_FAX_H

#include "zq_defs.h"
#include "zq_fax.h"
#include "zq_records.h"

ZQ_BEGIN_C

/* JPEG quality of fax pages unless configured ("/module/isdn/fax_quality"). */
#define ZQ_ISDN_FAX_QUALITY 65
/* Room of a MIME boundary, its terminator included. */
#define ZQ_ISDN_FAX_BOUNDARY 70

struct ZQ_ISDN_FaxState;

/* The fax fields of a call. */
typedef struct ZQ_ISDN_FaxCall {
    ZQ_Res_Handle fileHandle;              /* the new engine file */
    char boundary[ZQ_ISDN_FAX_BOUNDARY];   /* at most 69 characters */
    char charset[16];                      /* of the subject and the text */
    uint32_t quality;                      /* JPEG quality 1..100 */
    ZQ_Fax_Parser *recFaxParser;
    struct ZQ_ISDN_FaxState *recFaxState;
} ZQ_ISDN_FaxCall;

/* Writes the document head (Content-Type with the boundary and charset,
 * the subject as one RFC 2047 word in the call's charset) and the text
 * part, and records the parts "0" (multipart/mixed, named by the subject)
 * and "0.1" (text/plain). text is already in the call's charset. The
 * entry, when given, gets the boundary and the charset. */
ZQ_RS ZQ_ISDN_FaxFileHeader(ZQ_ISDN_FaxCall *call, ZQ_Engine_TableFileEntry *entry, const ZQ_WCHAR *subject,
                            const char *text);
/* Writes the closing boundary. */
ZQ_RS ZQ_ISDN_FaxFileTrailer(ZQ_ISDN_FaxCall *call);
/* Makes the SFF parser (A4 paper for pages without a length) and the
 * writer state; 420001 out of memory. */
ZQ_RS ZQ_ISDN_FaxParserInit(ZQ_ISDN_FaxCall *call);
/* Frees the parser and the state (a page still being compressed is
 * dropped); returns the first failure of a page, else 0. */
ZQ_RS ZQ_ISDN_FaxParserFinish(ZQ_ISDN_FaxCall *call);
/* Pages written completely so far. */
uint32_t ZQ_ISDN_FaxPagesDone(const ZQ_ISDN_FaxCall *call);

ZQ_END_C

#endif
