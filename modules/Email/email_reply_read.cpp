/* Reading the replies of the line-based mail clients (POP3, NNTP): the
 * run's line reader over its connection, and the reply that carries a
 * message, read in chunks: its status line first, then the message fed to
 * the parser, which finds its end. */
#include "email_internal.h"
#include "zq_line.h"
#include "zq_status.h"
#include "zq_trace.h"

ZQ_RS ZQ_Email_LinesOpen(ZQ_Email_Account *a, uint32_t waitSecs, uint32_t maxLine)
{
    a->source = {a->tcp, a->socket, waitSecs};
    const ZQ_Engine_ByteSource source = {ZQ_Engine_TransportByteRecv, &a->source};
    ZQ_RS rs = ZQ_Engine_LineReaderCreate(&source, maxLine, FALSE, &a->lines);
    if (rs != ZQ_RSNoError)
        a->lines = nullptr;
    return rs;
}

ZQ_RS ZQ_Email_MessageReceive(ZQ_Email_Account *a, uint32_t waitSecs, ZQ_Engine_IOCompletion completion)
{
    return a->tcp->recv(&a->socket, waitSecs, sizeof a->readBuff - a->readBuffUsed, a->readBuff + a->readBuffUsed,
                        completion, a);
}

ZQ_RS ZQ_Email_MessageReadStart(ZQ_Email_Account *a, uint32_t waitSecs, ZQ_Engine_IOCompletion completion)
{
    a->statusDone = 0;
    a->readBuffUsed = 0;
    /* Nothing may follow a reply before the next command. */
    if (a->lines == nullptr || ZQ_Engine_LineReaderPending(a->lines) != 0)
        return ZQ_RSUnexpectedResponse;
    return ZQ_Email_MessageReceive(a, waitSecs, completion);
}

ZQ_RS ZQ_Email_MessageReadChunk(ZQ_Email_Account *a, ZQ_RS rs, uint32_t bytes,
                                int (*positive)(const char *line, size_t length), const char *prefix)
{
    if (rs == ZQ_RSNoError && bytes == 0)
        rs = ZQ_RSDisconnected;
    if (rs != ZQ_RSNoError)
        return rs;
    a->readBuffUsed += bytes;
    uint32_t from = 0;
    if (!a->statusDone) {
        const int32_t end = ZQ_Line_FindCRLF(a->readBuff, a->readBuffUsed, 0);
        if (end < 0)
            return a->readBuffUsed >= sizeof a->readBuff ? ZQ_RSBufferOverflow : ZQ_RSIncomplete;
        const char *status = reinterpret_cast<const char *>(a->readBuff);
        if (!positive(status, static_cast<size_t>(end))) {
            ZQ_TRACE_FAIL("EMAIL", "%s %s: %.*s", a->accountType, a->address, static_cast<int>(end), status);
            return ZQ_RSUnexpectedResponse;
        }
        a->statusDone = 1;
        rs = ZQ_Email_MessagePrepare(a, prefix);
        if (rs != ZQ_RSNoError)
            return rs;
        from = static_cast<uint32_t>(end) + 2;
    }
    uint32_t used = 0;
    rs = from < a->readBuffUsed ? ZQ_Email_MessageFeed(a, a->readBuffUsed - from,
                                                       reinterpret_cast<const char *>(a->readBuff) + from, &used)
                                : ZQ_RSIncomplete;
    a->readBuffUsed = 0;
    return rs;
}
