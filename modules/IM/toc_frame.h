/* FLAP framing and the TOC commands as text: reading frames out of received
 * bytes, taking a server command apart, and writing a client command. No
 * engine state: the session (toc_acts.cpp) and the fuzz target use these. */
#ifndef TOC_FRAME_H
#define TOC_FRAME_H

#include <stdint.h>

#include "zq_defs.h"

#define ZQ_IM_TOC_HEADER 6
#define ZQ_IM_TOC_FRAME_SIGNON 1
#define ZQ_IM_TOC_FRAME_DATA 2
#define ZQ_IM_TOC_FRAME_KEEP_ALIVE 5
/* Longest server name an UPDATE_BUDDY may carry (a buddy record holds it). */
#define ZQ_IM_TOC_NAME_MAX 63
/* Longest sender of an IM_IN that is kept. */
#define ZQ_IM_TOC_SENDER_MAX 127

/* One frame inside a receive buffer. */
typedef struct ZQ_IM_TOCFrameView {
    uint8_t type;
    uint16_t sequence;
    const uint8_t *data;
    uint32_t length; /* of data */
    uint32_t size;   /* header and data */
} ZQ_IM_TOCFrameView;

/* Reads the frame at the start of avail bytes: 0 with the frame when it is
 * whole; ZQ_RSOperationPending when more bytes are needed;
 * ZQ_RSInvalidPDU when the bytes do not start with "*" or the frame is
 * larger than limit. */
ZQ_RS ZQ_IM_TOCFrameRead(const uint8_t *bytes, uint32_t avail, uint32_t limit, ZQ_IM_TOCFrameView *frame);

typedef enum ZQ_IM_TOCKind {
    ZQ_IM_TOC_OTHER = 0, /* any command this client does not act on */
    ZQ_IM_TOC_SIGN_ON,
    ZQ_IM_TOC_ERROR,        /* code; param/paramLength: the text after the code's colon */
    ZQ_IM_TOC_IM_IN,        /* name: the sender; text: the message */
    ZQ_IM_TOC_UPDATE_BUDDY, /* name; online */
    ZQ_IM_TOC_PAUSE,
} ZQ_IM_TOCKind;

typedef struct ZQ_IM_TOCCommand {
    ZQ_IM_TOCKind kind;
    const char *name;
    uint32_t nameLength;
    const char *text; /* the message of IM_IN, or the parameter of ERROR */
    uint32_t textLength;
    uint8_t online;
    int code;
    uint8_t hasParam;
} ZQ_IM_TOCCommand;

/* Takes the data of a DATA frame apart (a terminating NUL byte may end it;
 * nothing after a NUL counts). ZQ_RSInvalidPDU for a malformed IM_IN,
 * UPDATE_BUDDY or ERROR, a buddy name longer than ZQ_IM_TOC_NAME_MAX, or
 * data without a colon other than "PAUSE". */
ZQ_RS ZQ_IM_TOCCommandParse(const uint8_t *data, uint32_t length, ZQ_IM_TOCCommand *command);

/* The text of an error code; "Unknown error code" for others. */
const char *ZQ_IM_TOCErrorText(int code);

/* Writing into a frame buffer. Every call answers ZQ_RSBufferOverflow when
 * the result does not fit, leaving used as it was. */
typedef struct ZQ_IM_TOCWriter {
    uint8_t *buffer;
    uint32_t used;
    uint32_t size;
} ZQ_IM_TOCWriter;

ZQ_RS ZQ_IM_TOCPutRaw(ZQ_IM_TOCWriter *w, const void *bytes, uint32_t length);
/* Spaces and tabs left out, A to Z lowered. ZQ_RSInvalidParameter for a
 * name holding CR or LF. */
ZQ_RS ZQ_IM_TOCPutName(ZQ_IM_TOCWriter *w, const char *name);
/* "0x" and two lower-case hex digits per byte of the password exclusive-or'ed
 * with the roasting string; ZQ_RSBufferOverflow for more than 31 bytes,
 * ZQ_RSInvalidParameter for CR or LF. */
ZQ_RS ZQ_IM_TOCPutRoasted(ZQ_IM_TOCWriter *w, const char *password);
/* The text in double quotes: every line end (CR LF, CR or LF) as "<BR>",
 * and a backslash before each of $ { } [ ] ( ) " \. The text ends at its
 * length or at a NUL byte. */
ZQ_RS ZQ_IM_TOCPutQuoted(ZQ_IM_TOCWriter *w, const char *text, uint32_t length);
/* The text as it is; ZQ_RSInvalidParameter for CR or LF. */
ZQ_RS ZQ_IM_TOCPutUnchanged(ZQ_IM_TOCWriter *w, const char *text);
/* A frame header (the length is written by ZQ_IM_TOCFinishFrame). */
ZQ_RS ZQ_IM_TOCStartFrame(ZQ_IM_TOCWriter *w, uint8_t type, uint16_t sequence);
/* Writes the data length of the frame that fills the writer. */
void ZQ_IM_TOCFinishFrame(ZQ_IM_TOCWriter *w);

#endif
