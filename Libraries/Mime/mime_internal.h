/* Internal steps of the MIME parser, shared by its source files. */
#ifndef ZQ_MIME_INTERNAL_H
#define ZQ_MIME_INTERNAL_H

#include "zq_mime.h"

/* Pairs of an address list: every entry of a header field of at most 8191
 * bytes holds at least one byte and is followed by a separator. */
#define ZQ_MIME_LIST_MAX 4096

/* Decoding buffers of one parser, allocated with it. */
struct ZQ_Mime_Work {
    ZQ_WCHAR wide[ZQ_MIME_HEADER_MAX + 1];  /* the decoded header field */
    char text[3 * ZQ_MIME_HEADER_MAX + 8];  /* the same in UTF-8 */
    const char *list[2 * ZQ_MIME_LIST_MAX + 2]; /* parameter or address list */
    char decoded[1024];                     /* decoded body bytes */
    char stage[1024];                       /* body bytes of binary mode */
    uint32_t stageLen;
    char b64[4];                            /* base64 characters of a cut group */
    uint32_t b64Len;
    uint32_t fail[4 + ZQ_MIME_BOUNDARY_MAX]; /* prefix table of `match` */
    uint32_t matchTotal;                    /* length of `match`; 0 matches nothing */
    zq_iconv_t plain;                       /* header charset -> "UCS-2LE" */
    uint8_t ended;                          /* the message ended in this chunk */
    uint8_t dotEnd;                         /* ... at a "." line */
};

/* Frees the work area the thread keeps for its next parser (the engine's
 * stop, before it lists the memory still in use). */
void ZQ_Mime_SpareFree(void);
/* The current (innermost) part, NULL when none is open. */
ZQ_Mime_Part *ZQ_Mime_PartPeek(ZQ_Mime_Parser *p);
/* Opens a part with the given counter and makes it current; its label must
 * fit (420003), its memory be there (420001). No callback. */
ZQ_RS ZQ_Mime_PartPush(ZQ_Mime_Parser *p, uint32_t counter, ZQ_BOOL isContent);
/* Closes the current part (no callback) and puts the boundary that was in
 * force when the new current part opened back in force. */
void ZQ_Mime_PartPop(ZQ_Mime_Parser *p);
/* Splits a chunk into lines (or scans it in binary mode). 0 when the
 * message ended (*consumed: chunk bytes that belonged to it), 420025 when
 * more input is needed, else an error. */
ZQ_RS ZQ_Mime_PartParse(ZQ_Mime_Parser *p, uint32_t len, const char *chunk, uint32_t *consumed);
/* Handles one line of len bytes whose last term bytes are its terminator. */
ZQ_RS ZQ_Mime_PartLine(ZQ_Mime_Parser *p, const char *line, uint32_t len, uint32_t term);
/* Handles the header field collected in p->header for the current part. */
ZQ_RS ZQ_Mime_HeaderParse(ZQ_Mime_Parser *p);
/* Decodes and delivers body bytes of the current part. */
ZQ_RS ZQ_Mime_BodyParse(ZQ_Mime_Parser *p, uint32_t len, const char *data);

#endif
