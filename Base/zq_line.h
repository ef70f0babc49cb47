/* CR LF line framing of a byte stream that arrives in pieces.
 *
 * The framer works in a buffer of the caller's: bytes are read into the
 * free room it names (ZQ_LineFramer_Space, ZQ_LineFramer_Added), and
 * ZQ_LineFramer_Next hands out one whole line at a time, in place, with its
 * CR LF cut off and a 0 behind it. A partial line stays held across reads.
 * A line that does not fit the buffer is reported once with
 * ZQ_RSBufferOverflow and its bytes are dropped up to and including its
 * CR LF; the line behind it is read normally. Nothing is ever written
 * outside the buffer. A lone CR or LF is data. */
#ifndef ZQ_LINE_H
#define ZQ_LINE_H

#include "zq_defs.h"

ZQ_BEGIN_C

typedef struct ZQ_LineFramer {
    uint8_t *buff;      /* the caller's storage */
    uint32_t size;      /* its size: the longest line is size - 2 bytes, CR LF excluded */
    uint32_t start;     /* first byte not handed out */
    uint32_t used;      /* end of the bytes held */
    uint32_t scanned;   /* bytes from start already searched for CR LF */
    uint8_t dotUnstuff; /* a line beginning ".." loses its first dot */
    uint8_t skipping;   /* inside an over-long line */
} ZQ_LineFramer;

/* Sets the framer up over buff (size at least 3). */
ZQ_API ZQ_RS ZQ_LineFramer_Init(ZQ_LineFramer *framer, uint8_t *buff, uint32_t size, ZQ_BOOL dotUnstuff);
/* Where the next bytes go; *space receives the free room (always at least
 * 1 byte after ZQ_LineFramer_Next has answered ZQ_RSIncomplete). */
ZQ_API uint8_t *ZQ_LineFramer_Space(ZQ_LineFramer *framer, uint32_t *space);
/* n bytes were written at the place ZQ_LineFramer_Space gave (at most the
 * room it gave). */
ZQ_API void ZQ_LineFramer_Added(ZQ_LineFramer *framer, uint32_t n);
/* The next line: 0 with *line (valid until the next call on the framer)
 * and *length (without CR LF and terminator); ZQ_RSIncomplete when no whole
 * line is held; ZQ_RSBufferOverflow once for each over-long line. */
ZQ_API ZQ_RS ZQ_LineFramer_Next(ZQ_LineFramer *framer, char **line, uint32_t *length);
/* Bytes held that are not handed out (a partial line). */
ZQ_API uint32_t ZQ_LineFramer_Pending(const ZQ_LineFramer *framer);
/* Offset of the first CR LF in data[from..size), or -1. */
ZQ_API int32_t ZQ_Line_FindCRLF(const uint8_t *data, uint32_t size, uint32_t from);

ZQ_END_C

#endif
