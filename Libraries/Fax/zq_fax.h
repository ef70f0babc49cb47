/* Fax reception: a streaming parser of SFF (the Structured Fax File format
 * of COMMON-ISDN-API fax B3 protocol 4) with its modified-Huffman line
 * decoder (ITU-T T.4, one-dimensional coding).
 *
 * The parser takes the stream in blocks of any size and keeps only the
 * record being collected. It reports pages and decoded lines to handlers:
 * a decoded line holds one byte per pixel, 0xFF white and 0x00 black.
 *
 * Status codes: 420066 bad magic, resolution, coding, geometry, code word
 * or an unfinished document at the final block; 420003 a record longer
 * than ZQ_FAX_RECORD_MAX; 420024 lines before the first page header;
 * 420025 (Incomplete) the block was taken and a record is not yet whole.
 * After a failure the parser answers every further block with the same
 * status; pages ended before it stay ended. */
#ifndef ZQ_FAX_H
#define ZQ_FAX_H

#include "zq_defs.h"

ZQ_BEGIN_C

/* The only input type: SFF. */
#define ZQ_FAX_INPUT_SFF 3
/* Paper sizes, used only for pages without a length; others mean A4. */
#define ZQ_FAX_PAPER_A4 0
#define ZQ_FAX_PAPER_LETTER 1
#define ZQ_FAX_PAPER_LEGAL 2
/* Pixels of the widest page (A3). */
#define ZQ_FAX_PIXELS_MAX 2432u
/* Longest record collected: the longest coded line of the widest page
 * (about 1370 bytes) with room to spare. */
#define ZQ_FAX_RECORD_MAX 4096u

typedef struct ZQ_Fax_Parser ZQ_Fax_Parser;

typedef void (*ZQ_Fax_PageStartFunc)(void *tag, uint32_t page, uint32_t horizontalDpi, uint32_t verticalDpi,
                                     uint32_t pixelsPerLine, uint32_t linesPerPage);
typedef void (*ZQ_Fax_PageEndFunc)(void *tag, uint32_t page);
typedef void (*ZQ_Fax_LineFunc)(void *tag, uint32_t pixelCount, const uint8_t *pixels);

/* Creates a parser for the input type (ZQ_FAX_INPUT_SFF only, else
 * 420066); 420001 out of memory. */
ZQ_API ZQ_RS ZQ_Fax_ParserCreate(uint32_t inputType, uint32_t paperSize, ZQ_Fax_Parser **parser);
ZQ_API ZQ_RS ZQ_Fax_ParserDestroy(ZQ_Fax_Parser *parser);
ZQ_API ZQ_RS ZQ_Fax_PageHandlerSet(ZQ_Fax_Parser *parser, ZQ_Fax_PageStartFunc pageStart,
                                   ZQ_Fax_PageEndFunc pageEnd);
ZQ_API ZQ_RS ZQ_Fax_LineHandlerSet(ZQ_Fax_Parser *parser, ZQ_Fax_LineFunc line);
ZQ_API ZQ_RS ZQ_Fax_UserDataSet(ZQ_Fax_Parser *parser, void *tag);
ZQ_API void *ZQ_Fax_UserDataGet(ZQ_Fax_Parser *parser);

/* Feeds the next bytes of the stream; 0 or 420025 mean they were taken.
 * With the final flag, a document that has not reached its end mark (a
 * record cut short, or no end-of-document record) gives 420066; the page
 * then open is not ended. Bytes after the end-of-document record are
 * ignored. */
ZQ_API ZQ_RS ZQ_Fax_Parse(ZQ_Fax_Parser *parser, uint32_t length, const uint8_t *data, ZQ_BOOL final);
/* Collects and handles one record from the cursor (420025 while it is not
 * whole). */
ZQ_API ZQ_RS ZQ_Fax_ParseContent(ZQ_Fax_Parser *parser, uint32_t *length, const uint8_t **data, ZQ_BOOL final);
/* Decodes one coded line of the current page and hands it to the line
 * handler. Every code up to the padding (0 bits, or the start of an EOL
 * code, at the end of the last byte) is decoded; more pixels than the
 * page's width, an unknown code or a code cut off by the end fail with
 * 420066. */
ZQ_API ZQ_RS ZQ_Fax_DecodeLine(ZQ_Fax_Parser *parser, uint32_t encodedSize, const uint8_t *encoded);

ZQ_END_C

#endif
