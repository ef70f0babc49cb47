/* The fax writer's state: the per-page JPEG compressor, its error manager
 * and its base64 destination. */
#ifndef ZQ_ISDN_FAX_INTERNAL_H
#define ZQ_ISDN_FAX_INTERNAL_H

#include <csetjmp>
#include <cstdio>

#include <jpeglib.h>

#include "zq_isdn_fax.h"

/* Compressed bytes handed to the encoder at a time, and the bytes of one
 * base64 line. */
#define ZQ_ISDN_FAX_OUT_BUFF 2048
#define ZQ_ISDN_FAX_LINE_BYTES 48

/* Error manager: libjpeg's, with a way back to the caller. */
struct ZQ_ISDN_FaxError {
    jpeg_error_mgr pub;
    jmp_buf back;
    char message[JMSG_LENGTH_MAX];
};

/* Destination: compressed bytes go out base64-encoded in 64-character
 * lines; a remainder under 48 bytes is carried over to the next flush. */
struct ZQ_ISDN_FaxOutput {
    jpeg_destination_mgr pub;
    ZQ_Res_Handle fileHandle;
    ZQ_RS status; /* the first write failure */
    uint32_t outSize;
    uint8_t outLine[ZQ_ISDN_FAX_LINE_BYTES];
    uint8_t outBuff[ZQ_ISDN_FAX_OUT_BUFF];
};

struct ZQ_ISDN_FaxState {
    ZQ_ISDN_FaxCall *call;
    jpeg_compress_struct jpeg;
    ZQ_ISDN_FaxError jerr;
    ZQ_ISDN_FaxOutput out;
    bool compressing; /* the compressor holds a page */
    uint32_t pagesDone;
    ZQ_RS status;     /* the first failure of a page */
};

/* Points the compressor at the state's destination (carry-over empty). */
void ZQ_ISDN_FaxOutputSet(ZQ_ISDN_FaxState *state);
/* Encodes and writes n bytes of the output buffer. */
void ZQ_ISDN_FaxOutputFlushBytes(j_compress_ptr jpeg, uint32_t count);
/* Writes one piece of text to the call's file; traces failures. */
ZQ_RS ZQ_ISDN_FaxWrite(ZQ_Res_Handle file, const char *where, const void *bytes, uint32_t size);

#endif
