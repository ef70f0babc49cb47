/* Reading CR LF lines from any asynchronous byte source: a transport
 * table's handle (TCP now, TLS later), a serial connection, or anything
 * that offers one receive routine of the same shape.
 *
 * The reader holds a partial line across receives and hands out one line
 * per ZQ_Engine_LineRead, without its CR LF; an over-long line is reported
 * (ZQ_RSBufferOverflow) and skipped, never overrun. Completions always run
 * as dispatcher tasks, never inside ZQ_Engine_LineRead. */
#ifndef ZQ_LINE_READER_H
#define ZQ_LINE_READER_H

#include "zq_defs.h"
#include "zq_process.h"
#include "zq_res_types.h"
#include "zq_tcp.h"

ZQ_BEGIN_C

/* Starts one receive of up to size bytes into buffer; completion(tag, rs,
 * bytes) follows (0 bytes: the stream has ended). */
typedef ZQ_RS (*ZQ_Engine_ByteRecvFunc)(void *source, uint32_t size, void *buffer, ZQ_Engine_IOCompletion completion,
                                        void *tag);

typedef struct ZQ_Engine_ByteSource {
    ZQ_Engine_ByteRecvFunc recv;
    void *source; /* handed to recv; the caller keeps it valid */
} ZQ_Engine_ByteSource;

/* A transport table's connection as a byte source: source points to this. */
typedef struct ZQ_Engine_TransportSource {
    const ZQ_Engine_TcpProvider *table;
    ZQ_Res_Handle handle;
    uint32_t waitSecs; /* each receive's time-out; 0 none */
} ZQ_Engine_TransportSource;
ZQ_API ZQ_RS ZQ_Engine_TransportByteRecv(void *source, uint32_t size, void *buffer, ZQ_Engine_IOCompletion completion,
                                         void *tag);
/* A serial connection as a byte source: source points to its ZQ_Res_Handle. */
ZQ_API ZQ_RS ZQ_Engine_ComByteRecv(void *source, uint32_t size, void *buffer, ZQ_Engine_IOCompletion completion,
                                   void *tag);

typedef struct ZQ_Engine_LineReader ZQ_Engine_LineReader;

/* rs 0: line (terminated, valid until the next read or the destroy) and its
 * length; ZQ_RSBufferOverflow: a line longer than maxLine was skipped
 * (line NULL); ZQ_RSDisconnected: the stream ended (a partial line is
 * dropped); else the source's failure. */
typedef void (*ZQ_Engine_LineCompletion)(void *tag, ZQ_RS rs, const char *line, uint32_t length);

/* A reader of lines of at most maxLine bytes (CR LF not counted) from
 * source; dotUnstuff takes the first dot off lines that begin "..". */
ZQ_API ZQ_RS ZQ_Engine_LineReaderCreate(const ZQ_Engine_ByteSource *source, uint32_t maxLine, ZQ_BOOL dotUnstuff,
                                        ZQ_Engine_LineReader **reader);
/* Switches dot-unstuffing for the lines not yet handed out. */
ZQ_API void ZQ_Engine_LineReaderDotUnstuff(ZQ_Engine_LineReader *reader, ZQ_BOOL on);
/* Bytes held that are not handed out yet. */
ZQ_API uint32_t ZQ_Engine_LineReaderPending(const ZQ_Engine_LineReader *reader);
/* Reads the next line: completion(tag, ...) once. ZQ_RSAlreadyInProgress
 * while a read runs. */
ZQ_API ZQ_RS ZQ_Engine_LineRead(ZQ_Engine_LineReader *reader, ZQ_Engine_LineCompletion completion, void *tag);
/* Frees the reader (NULL is ignored); a pending read is not completed. A
 * receive of the source into the reader's buffer may be running: close the
 * source first, so that it is dropped. */
ZQ_API void ZQ_Engine_LineReaderDestroy(ZQ_Engine_LineReader *reader);

ZQ_END_C

#endif
