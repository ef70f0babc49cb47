/* The parser record. */
#ifndef ZQ_FAX_INTERNAL_H
#define ZQ_FAX_INTERNAL_H

#include "zq_fax.h"

/* Length of the SFF document header. */
#define ZQ_FAX_DOC_HEADER 20u

struct ZQ_Fax_Parser {
    void *userTag;
    ZQ_Fax_PageStartFunc pageStartFunc;
    ZQ_Fax_PageEndFunc pageEndFunc;
    ZQ_Fax_LineFunc lineFunc;
    uint32_t paperSize;
    bool headerDone;
    bool pageOpen;  /* a page has started and not yet ended */
    bool ended;     /* the end-of-document record has been handled */
    ZQ_RS failure;  /* the status of the first failure, answered again */
    uint32_t pageCount, lineCount;
    uint32_t horizontalRes, verticalRes, horizontalPixels, verticalPixels;
    uint32_t recordCount;
    uint32_t recordSize, recordNeeded;
    uint8_t record[ZQ_FAX_RECORD_MAX];
    uint8_t pixels[ZQ_FAX_PIXELS_MAX];
};

/* The little-endian word at p. */
static inline uint16_t ZQ_Fax_Word(const uint8_t *p)
{
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}

/* A line of white pixels, ZQ_FAX_PIXELS_MAX long. */
extern const uint8_t ZQ_Fax_WhiteLine[ZQ_FAX_PIXELS_MAX];

#endif
