/* The fax file: the document head, one JPEG part per page, the trailer. */
#include <cstdio>
#include <cstring>
#include <string>

#include "isdn_fax_internal.h"
#include "zq_file.h"
#include "zq_mem.h"
#include "zq_status.h"
#include "zq_text.h"
#include "zq_trace.h"

namespace {

// Turns the page and line callbacks of the fax parser into a MIME file with a text part, one
// base64 JPEG per page and a closing boundary. ZQ_ISDN_FaxParserInit ties a ZQ_ISDN_FaxState to
// the parser; PageStart, Line and PageEnd then drive the libjpeg compressor in it, whose output
// reaches the file through the destination set by ZQ_ISDN_FaxOutputSet. The compressing flag says
// whether a page is open, so the rest of a failed page is skipped while the next one starts
// afresh. The file header has to come before the first page and the trailer after the last.
const char kTrace[] = "ISDN";

void OnError(j_common_ptr info)
{
    // pub is the first member of ZQ_ISDN_FaxError, so the pointer libjpeg holds also leads to the
    // jump buffer and the message. libjpeg does not expect error_exit to return, hence the jump.
    auto *err = reinterpret_cast<ZQ_ISDN_FaxError *>(info->err);
    info->err->format_message(info, err->message);
    longjmp(err->back, 1);
}

void OnMessage(j_common_ptr, int)
{
    // Warnings are not traced line by line.
}

// Records the first failure of a page and drops the compressor.
void PageFailed(ZQ_ISDN_FaxState *s, const char *where, ZQ_RS rs)
{
    if (s->jerr.message[0])
        ZQ_TRACE_FAIL(kTrace, "%s: failed (%s: %s)", where, ZQ_RS_ToString(rs), s->jerr.message);
    else
        ZQ_TRACE_FAIL(kTrace, "%s: failed (%s)", where, ZQ_RS_ToString(rs));
    // Later failures are traced but do not replace the first, which ZQ_ISDN_FaxParserFinish
    // returns.
    if (!s->status)
        s->status = rs;
    jpeg_destroy_compress(&s->jpeg);
    s->compressing = false;
}

// The libjpeg calls of a page, each returning false when the library
// reported an error. No object with a destructor lives in these frames.
bool JpegStart(ZQ_ISDN_FaxState *s, uint32_t hdpi, uint32_t vdpi, uint32_t width, uint32_t height)
{
    // A jump buffer is valid only while the function that called setjmp is still running, so each
    // wrapper sets it again before calling libjpeg.
    if (setjmp(s->jerr.back))
        return false;
    jpeg_compress_struct *j = &s->jpeg;
    j->image_width = width;
    j->image_height = height;
    j->input_components = 1;
    j->in_color_space = JCS_GRAYSCALE;
    // The defaults depend on the colour space set above and overwrite density and quality, so
    // those follow. Density unit 1 means dots per inch; both axes are given because fax pixels
    // need not be square.
    jpeg_set_defaults(j);
    j->density_unit = 1;
    j->X_density = static_cast<UINT16>(hdpi);
    j->Y_density = static_cast<UINT16>(vdpi);
    jpeg_set_quality(j, static_cast<int>(s->call->quality), FALSE);
    jpeg_start_compress(j, TRUE);
    return true;
}

bool JpegLine(ZQ_ISDN_FaxState *s, const uint8_t *pixels)
{
    if (setjmp(s->jerr.back))
        return false;
    JSAMPROW row = const_cast<JSAMPROW>(pixels);
    jpeg_write_scanlines(&s->jpeg, &row, 1);
    return true;
}

bool JpegFinish(ZQ_ISDN_FaxState *s)
{
    if (setjmp(s->jerr.back))
        return false;
    jpeg_finish_compress(&s->jpeg);
    return true;
}

bool JpegCreate(ZQ_ISDN_FaxState *s)
{
    // jpeg_std_error fills in the handlers, so the two replacements come after it, and all of this
    // precedes jpeg_create_compress, which can itself fail. The message is emptied so that
    // PageFailed does not report an older page's text.
    s->jpeg.err = jpeg_std_error(&s->jerr.pub);
    s->jerr.pub.error_exit = OnError;
    s->jerr.pub.emit_message = OnMessage;
    s->jerr.message[0] = 0;
    if (setjmp(s->jerr.back))
        return false;
    jpeg_create_compress(&s->jpeg);
    return true;
}

ZQ_RS PartAdd(ZQ_ISDN_FaxCall *call, const char *label, const char *type, uint32_t nameType, const void *name)
{
    ZQ_Engine_TableFilePartEntry part;
    memset(&part, 0, sizeof part);
    snprintf(part.mimeType, sizeof part.mimeType, "%s", type);
    part.nameType = nameType;
    if (nameType == 0 && name)
        snprintf(part.name.fileName, sizeof part.name.fileName, "%s", static_cast<const char *>(name));
    else if (name) {
        const auto *subject = static_cast<const ZQ_WCHAR *>(name);
        size_t n = ZQ_WChar_Length(subject);
        // One unit is held back: the entry was zeroed, so a subject cut to this length still ends
        // in a zero.
        const size_t room = sizeof part.name.subject / sizeof(ZQ_WCHAR) - 1;
        memcpy(part.name.subject, subject, (n < room ? n : room) * sizeof(ZQ_WCHAR));
    }
    return ZQ_Engine_FilePartAdd(call->fileHandle, label, &part);
}

void PageStart(void *tag, uint32_t n, uint32_t hdpi, uint32_t vdpi, uint32_t width, uint32_t height)
{
    auto *s = static_cast<ZQ_ISDN_FaxState *>(tag);
    ZQ_ISDN_FaxCall *call = s->call;
    // A page still open here never got its PageEnd; it is dropped as failed before the new one
    // starts.
    if (s->compressing)
        PageFailed(s, "FaxPageStart", ZQ_RSWrongState);
    if (!JpegCreate(s)) {
        PageFailed(s, "FaxPageStart", ZQ_RSOutOfMemory);
        return;
    }
    s->compressing = true;
    // jpeg_create_compress clears the structure, destination included, so this has to follow it,
    // and jpeg_start_compress already uses the destination. The old write status is cleared too,
    // or WriteLines would write nothing for this page.
    ZQ_ISDN_FaxOutputSet(s);
    s->out.status = ZQ_RSNoError;
    char name[32], label[16], head[512];
    snprintf(name, sizeof name, "fax_page_%u.jpg", n);
    // Part 0 is the whole message and 0.1 its text, so page 1 becomes 0.2.
    snprintf(label, sizeof label, "0.%u", n + 1);
    const int len = snprintf(head, sizeof head,
                             "\r\n--%s\r\nContent-Type: image/jpeg\r\nContent-Disposition: attachment; "
                             "filename=%s\r\nContent-Transfer-Encoding: base64\r\n\r\n",
                             call->boundary, name);
    ZQ_RS rs = ZQ_ISDN_FaxWrite(call->fileHandle, "FaxPageStart", head, static_cast<uint32_t>(len));
    if (!rs)
        rs = PartAdd(call, label, "image/jpeg", ZQ_ENGINE_PART_NAME_FILE, name);
    if (rs) {
        PageFailed(s, "FaxPageStart", rs);
        return;
    }
    if (!JpegStart(s, hdpi, vdpi, width, height))
        PageFailed(s, "FaxPageStart", ZQ_RSUnsupportedFormat);
}

void Line(void *tag, uint32_t, const uint8_t *pixels)
{
    auto *s = static_cast<ZQ_ISDN_FaxState *>(tag);
    if (!s->compressing)
        return;
    // A failed write does not make libjpeg fail; it only shows in out.status, which is therefore
    // checked after each line.
    if (!JpegLine(s, pixels))
        PageFailed(s, "FaxLine", ZQ_RSUnsupportedFormat);
    else if (s->out.status)
        PageFailed(s, "FaxLine", s->out.status);
}

void PageEnd(void *tag, uint32_t)
{
    auto *s = static_cast<ZQ_ISDN_FaxState *>(tag);
    if (!s->compressing)
        return;
    // libjpeg reports an error here if fewer lines came than the height given in PageStart.
    // Finishing also writes the last buffered bytes, so the write status is checked once more
    // before the page counts.
    if (!JpegFinish(s)) {
        PageFailed(s, "FaxPageEnd", ZQ_RSUnsupportedFormat);
        return;
    }
    if (s->out.status) {
        PageFailed(s, "FaxPageEnd", s->out.status);
        return;
    }
    jpeg_destroy_compress(&s->jpeg);
    s->compressing = false;
    s->pagesDone++;
}

} // namespace

ZQ_RS ZQ_ISDN_FaxFileHeader(ZQ_ISDN_FaxCall *call, ZQ_Engine_TableFileEntry *entry, const ZQ_WCHAR *subject,
                            const char *text)
{
    char encoded[512];
    uint32_t used = 0;
    ZQ_RS rs = ZQ_Printable_HeaderEncode(static_cast<uint32_t>(ZQ_WChar_Length(subject)), subject, call->charset,
                                         sizeof encoded - 1, encoded, &used);
    if (!rs) {
        encoded[used] = 0;
        std::string head = "Content-Type: multipart/mixed;\r\n boundary=\"" + std::string(call->boundary) +
                           "\";\r\n charset=\"" + call->charset + "\";\r\nSubject: " + encoded +
                           "\r\n\r\nThis is a message in multipart format\r\n";
        rs = ZQ_ISDN_FaxWrite(call->fileHandle, "FaxFileHeader", head.data(), static_cast<uint32_t>(head.size()));
    }
    if (!rs)
        rs = PartAdd(call, "0", "multipart/mixed", ZQ_ENGINE_PART_NAME_SUBJECT, subject);
    if (!rs) {
        std::string body = "\r\n--" + std::string(call->boundary) + "\r\nContent-Type: text/plain\r\n\r\n" +
                           text + "\r\n";
        rs = ZQ_ISDN_FaxWrite(call->fileHandle, "FaxFileHeader", body.data(), static_cast<uint32_t>(body.size()));
    }
    if (!rs)
        rs = PartAdd(call, "0.1", "text/plain", ZQ_ENGINE_PART_NAME_FILE, nullptr);
    if (rs) {
        ZQ_TRACE_FAIL(kTrace, "FaxFileHeader: failed (%s)", ZQ_RS_ToString(rs));
        return rs;
    }
    if (entry) {
        snprintf(entry->boundary, sizeof entry->boundary, "%s", call->boundary);
        snprintf(entry->charSet, sizeof entry->charSet, "%s", call->charset);
    }
    return ZQ_RSNoError;
}

ZQ_RS ZQ_ISDN_FaxFileTrailer(ZQ_ISDN_FaxCall *call)
{
    // With the boundary "-----AB" this gives "-------AB--": the two dashes in front mark a
    // delimiter, the two behind mark the last one.
    const std::string end = "\r\n--" + std::string(call->boundary) + "--\r\n";
    return ZQ_ISDN_FaxWrite(call->fileHandle, "FaxFileTrailer", end.data(), static_cast<uint32_t>(end.size()));
}

ZQ_RS ZQ_ISDN_FaxParserInit(ZQ_ISDN_FaxCall *call)
{
    auto *s = static_cast<ZQ_ISDN_FaxState *>(ZQ_Mem_Alloc(sizeof(ZQ_ISDN_FaxState)));
    if (!s)
        return ZQ_RSOutOfMemory;
    memset(static_cast<void *>(s), 0, sizeof *s);
    s->call = call;
    ZQ_RS rs = ZQ_Fax_ParserCreate(ZQ_FAX_INPUT_SFF, ZQ_FAX_PAPER_A4, &call->recFaxParser);
    if (rs) {
        // The call takes ownership only when recFaxState is set below; until then the state is
        // freed here.
        ZQ_Mem_Free(s);
        return rs;
    }
    call->recFaxState = s;
    ZQ_Fax_UserDataSet(call->recFaxParser, s);
    ZQ_Fax_PageHandlerSet(call->recFaxParser, PageStart, PageEnd);
    ZQ_Fax_LineHandlerSet(call->recFaxParser, Line);
    return ZQ_RSNoError;
}

ZQ_RS ZQ_ISDN_FaxParserFinish(ZQ_ISDN_FaxCall *call)
{
    ZQ_RS rs = ZQ_RSNoError;
    ZQ_ISDN_FaxState *s = call->recFaxState;
    if (s) {
        // A page cut off by the end of the call is dropped, not finished: ZQ_ISDN_FaxEnd has
        // released the file by then, so the buffered bytes have nowhere to go.
        if (s->compressing)
            jpeg_destroy_compress(&s->jpeg);
        rs = s->status;
        ZQ_Mem_Free(s);
    }
    ZQ_Fax_ParserDestroy(call->recFaxParser);
    call->recFaxParser = nullptr;
    call->recFaxState = nullptr;
    return rs;
}

uint32_t ZQ_ISDN_FaxPagesDone(const ZQ_ISDN_FaxCall *call)
{
    // Zero again once ZQ_ISDN_FaxParserFinish has run, so the count has to be read before it.
    return call->recFaxState ? call->recFaxState->pagesDone : 0;
}
