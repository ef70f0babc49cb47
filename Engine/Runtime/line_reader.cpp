/* Lines from asynchronous byte sources. */
#include "zq_line.h"
#include "zq_line_reader.h"
#include "zq_mem.h"
#include "zq_status.h"
#include "zq_trace.h"

// Hands out one line per ZQ_Engine_LineRead from a source that receives bytes asynchronously. The
// read queues stepTask, which asks the framer for a line it already holds; without one, step
// receives into the framer's free space and received tries again, until a line, a failure or the
// end of the source reaches the completion. A completion that is set marks a read in progress, so
// there is one at a time.
struct ZQ_Engine_LineReader {
    ZQ_Engine_ByteSource source;
    ZQ_LineFramer framer;
    ZQ_Engine_LineCompletion completion;
    void *tag;
    uint8_t *buff;
    bool queued; /* a step waits in the task ring */
    bool dead;   /* destroyed while it waited: the step frees it */
};

namespace {

void deliver(ZQ_Engine_LineReader *r, ZQ_RS rs, const char *line, uint32_t length)
{
    ZQ_Engine_LineCompletion completion = r->completion;
    // Cleared before the call so that the completion can ask for the next line at once. The reader
    // is not touched after the call.
    r->completion = nullptr;
    completion(r->tag, rs, line, length);
}

void received(void *tag, ZQ_RS rs, uint32_t bytes);

/* Hands out a held line, or receives more. Runs as a task or completion. */
void step(ZQ_Engine_LineReader *r)
{
    char *line = nullptr;
    uint32_t length = 0;
    ZQ_RS rs = ZQ_LineFramer_Next(&r->framer, &line, &length);
    // An overflow goes to the caller with its own status instead of leading to another receive.
    if (rs == ZQ_RSNoError || rs == ZQ_RSBufferOverflow) {
        deliver(r, rs, line, length);
        return;
    }
    uint32_t space = 0;
    uint8_t *at = ZQ_LineFramer_Space(&r->framer, &space);
    rs = r->source.recv(r->source.source, space, at, received, r);
    // A refused receive will not call received, so the read is ended here.
    if (rs != ZQ_RSNoError) {
        ZQ_TRACE_FAIL("Engine:Line", "LineRead: receive failed (%s)", ZQ_RS_ToString(rs));
        deliver(r, rs, nullptr, 0);
    }
}

void received(void *tag, ZQ_RS rs, uint32_t bytes)
{
    auto *r = static_cast<ZQ_Engine_LineReader *>(tag);
    // A successful receive of no bytes means the source has ended.
    if (rs == ZQ_RSNoError && bytes == 0)
        rs = ZQ_RSDisconnected;
    if (rs != ZQ_RSNoError) {
        deliver(r, rs, nullptr, 0);
        return;
    }
    ZQ_LineFramer_Added(&r->framer, bytes);
    step(r);
}

void freeReader(ZQ_Engine_LineReader *r)
{
    ZQ_Mem_Free(r->buff);
    ZQ_Mem_Free(r);
}

void stepTask(void *data)
{
    ZQ_Engine_LineReader *r = *static_cast<ZQ_Engine_LineReader **>(data);
    // Cleared first, so that a destroy from inside the completion frees the reader at once instead
    // of waiting for a task that has already run.
    r->queued = false;
    if (r->dead)
        freeReader(r);
    else
        step(r);
}

}  // namespace

ZQ_RS ZQ_Engine_TransportByteRecv(void *source, uint32_t size, void *buffer, ZQ_Engine_IOCompletion completion,
                                  void *tag)
{
    auto *t = static_cast<ZQ_Engine_TransportSource *>(source);
    if (t == nullptr || t->table == nullptr || t->table->recv == nullptr)
        return ZQ_RSInvalidParameter;
    return t->table->recv(&t->handle, t->waitSecs, size, buffer, completion, tag);
}

// The ZQ_Engine_ByteSource is copied, but what its source pointer names must stay valid while
// reads run.
ZQ_RS ZQ_Engine_LineReaderCreate(const ZQ_Engine_ByteSource *source, uint32_t maxLine, ZQ_BOOL dotUnstuff,
                                 ZQ_Engine_LineReader **reader)
{
    // The upper bound also keeps maxLine + 2 from wrapping; a maxLine of 80 gives a buffer of 82
    // bytes.
    if (source == nullptr || source->recv == nullptr || reader == nullptr || maxLine < 1 || maxLine > (1u << 24))
        return ZQ_RSInvalidParameter;
    auto *r = static_cast<ZQ_Engine_LineReader *>(ZQ_Mem_Alloc(sizeof(ZQ_Engine_LineReader)));
    if (r == nullptr)
        return ZQ_RSOutOfMemory;
    *r = ZQ_Engine_LineReader{*source, ZQ_LineFramer{}, nullptr, nullptr, nullptr, false, false};
    r->buff = static_cast<uint8_t *>(ZQ_Mem_Alloc(maxLine + 2));
    if (r->buff == nullptr) {
        ZQ_Mem_Free(r);
        return ZQ_RSOutOfMemory;
    }
    ZQ_LineFramer_Init(&r->framer, r->buff, maxLine + 2, dotUnstuff);
    *reader = r;
    return ZQ_RSNoError;
}

void ZQ_Engine_LineReaderDotUnstuff(ZQ_Engine_LineReader *reader, ZQ_BOOL on)
{
    reader->framer.dotUnstuff = on ? 1 : 0;
}

uint32_t ZQ_Engine_LineReaderPending(const ZQ_Engine_LineReader *reader)
{
    return ZQ_LineFramer_Pending(&reader->framer);
}

ZQ_RS ZQ_Engine_LineRead(ZQ_Engine_LineReader *reader, ZQ_Engine_LineCompletion completion, void *tag)
{
    if (reader == nullptr || completion == nullptr)
        return ZQ_RSInvalidParameter;
    if (reader->completion != nullptr)
        return ZQ_RSAlreadyInProgress;
    // Queued before the fields are set: a refused task leaves the reader idle, and the completion
    // is not called.
    ZQ_RS rs = ZQ_Engine_ProcessQueueTask(stepTask, &reader, sizeof reader);
    if (rs != ZQ_RSNoError)
        return rs;
    reader->completion = completion;
    reader->tag = tag;
    reader->queued = true;
    return ZQ_RSNoError;
}

void ZQ_Engine_LineReaderDestroy(ZQ_Engine_LineReader *reader)
{
    if (reader == nullptr)
        return;
    // The queued task still holds the pointer, so it does the freeing; the completion of that read
    // is then not called.
    if (reader->queued)
        reader->dead = true;
    else
        freeReader(reader);
}
