/* The libjpeg destination of fax pages: base64 lines into the file. */
#include <cstring>

#include "isdn_fax_internal.h"
#include "zq_file.h"
#include "zq_status.h"
#include "zq_text.h"
#include "zq_trace.h"

namespace {

// Takes the compressed bytes that libjpeg leaves in outBuff and writes them to the call's file as
// base64 lines. A full buffer passes through OutputFlush, the last, partly filled one through
// OutputFinish. Bytes that do not fill a 48-byte line wait in outLine for the next flush, so
// padding can occur only at the end of a page. The first write failure stays in status and stops
// further writes of that page.
const char kTrace[] = "ISDN";

ZQ_ISDN_FaxOutput *Output(j_compress_ptr jpeg)
{
    return reinterpret_cast<ZQ_ISDN_FaxOutput *>(jpeg->dest);
}

// Encodes whole 48-byte groups (at most 2016 bytes a call) and writes them.
void WriteLines(ZQ_ISDN_FaxOutput *out, const uint8_t *bytes, uint32_t size, const char *where)
{
    const uint32_t kStep = 42 * ZQ_ISDN_FAX_LINE_BYTES;
    // 42 lines of 64 characters plus line end make 2772 bytes.
    char text[42 * 66 + 2];
    while (size && !out->status) {
        const uint32_t n = size < kStep ? size : kStep;
        uint32_t used = 0;
        ZQ_RS rs = ZQ_UU_Encode(n, bytes, sizeof text, text, &used);
        if (!rs)
            rs = ZQ_ISDN_FaxWrite(out->fileHandle, where, text, used);
        if (rs)
            out->status = rs;
        bytes += n;
        size -= n;
    }
}

void OutputInit(j_compress_ptr jpeg)
{
    ZQ_ISDN_FaxOutput *out = Output(jpeg);
    out->pub.next_output_byte = out->outBuff;
    out->pub.free_in_buffer = ZQ_ISDN_FAX_OUT_BUFF;
}

boolean OutputFlush(j_compress_ptr jpeg)
{
    // libjpeg wants the whole buffer written here, whatever free_in_buffer says. TRUE is returned
    // after a failed write too, since FALSE would mean suspension; Line and PageEnd see the
    // failure in status.
    ZQ_ISDN_FaxOutputFlushBytes(jpeg, ZQ_ISDN_FAX_OUT_BUFF);
    return TRUE;
}

void OutputFinish(j_compress_ptr jpeg)
{
    ZQ_ISDN_FaxOutput *out = Output(jpeg);
    ZQ_ISDN_FaxOutputFlushBytes(jpeg, static_cast<uint32_t>(ZQ_ISDN_FAX_OUT_BUFF - out->pub.free_in_buffer));
    if (out->outSize && !out->status) {
        // At most 47 bytes are left, giving up to 64 characters; two bytes are held back for the
        // line end.
        char text[68];
        uint32_t used = 0;
        ZQ_RS rs = ZQ_UU_EncodeLine(out->outSize, out->outLine, sizeof text - 2, text, &used);
        if (!rs) {
            text[used++] = '\r';
            text[used++] = '\n';
            rs = ZQ_ISDN_FaxWrite(out->fileHandle, "FaxOutputFinish", text, used);
        }
        out->status = rs;
    }
    out->outSize = 0;
}

} // namespace

void ZQ_ISDN_FaxOutputSet(ZQ_ISDN_FaxState *state)
{
    ZQ_ISDN_FaxOutput &out = state->out;
    out.pub.init_destination = OutputInit;
    out.pub.empty_output_buffer = OutputFlush;
    out.pub.term_destination = OutputFinish;
    out.fileHandle = state->call->fileHandle;
    out.outSize = 0;
    state->jpeg.dest = &out.pub;
}

void ZQ_ISDN_FaxOutputFlushBytes(j_compress_ptr jpeg, uint32_t count)
{
    ZQ_ISDN_FaxOutput *out = Output(jpeg);
    const uint8_t *bytes = out->outBuff;
    // Complete the carried-over line first.
    if (out->outSize) {
        uint32_t n = ZQ_ISDN_FAX_LINE_BYTES - out->outSize;
        if (n > count)
            n = count;
        memcpy(out->outLine + out->outSize, bytes, n);
        out->outSize += n;
        bytes += n;
        count -= n;
        if (out->outSize == ZQ_ISDN_FAX_LINE_BYTES) {
            WriteLines(out, out->outLine, ZQ_ISDN_FAX_LINE_BYTES, "FaxOutputFlush");
            out->outSize = 0;
        }
    }
    // Bytes remain here only if outLine is empty, so the rest, at most 47 bytes, fits. Successive
    // full buffers of 2048 leave 32, then 16, then 0 bytes.
    const uint32_t whole = count - count % ZQ_ISDN_FAX_LINE_BYTES;
    WriteLines(out, bytes, whole, "FaxOutputFlush");
    memcpy(out->outLine + out->outSize, bytes + whole, count - whole);
    out->outSize += count - whole;
    out->pub.next_output_byte = out->outBuff;
    out->pub.free_in_buffer = ZQ_ISDN_FAX_OUT_BUFF;
}

ZQ_RS ZQ_ISDN_FaxWrite(ZQ_Res_Handle file, const char *where, const void *bytes, uint32_t size)
{
    ZQ_RS rs = ZQ_Engine_FileWrite(file, size, bytes);
    if (rs)
        ZQ_TRACE_FAIL(kTrace, "%s: failed (%s)", where, ZQ_RS_ToString(rs));
    return rs;
}
